// Helpers of the lock tests: a database folder that the lock objects can own,
// an engine with short lock retries, the bytes of a lock file, and a child
// process that reports the locks it sees on a file.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/tests/filetest.h"
#include "storage/directorylocks.h"

namespace qorvel {

class TTestDirectory : public TDataDirectoryLocksOwner {
public:
  std::string GetDirectory() override { return Directory; }
  bool GetInMemory() override { return InMemory; }
  std::string GetProperDataDirectoryName() override { return Directory.substr(0, Directory.size() - 1); }
  void ListTableNames(std::vector<std::string>& TableNames) override { TableNames = Tables; }

  std::string Directory;
  bool InMemory = false;
  std::vector<std::string> Tables;
};

class TLockTest : public TFileTest {
protected:
  void SetUp() override {
    TFileTest::SetUp();
    Owner.Directory = Dir;
    UseLayout(false);
  }
  void TearDown() override {
    UseLayout(false);
    TDataEngine* E = DataEngine();
    E->FReadLockRetries = E->FWriteLockRetries = E->FTransLockRetries = 32768;
    E->FReadLockWaitTime = E->FWriteLockWaitTime = E->FTransLockWaitTime = 3;
    TFileTest::TearDown();
  }
  // The lock layout of one large-file setting, and table locks that give up
  // after a few quick attempts.
  static void UseLayout(bool LargeFiles) {
    TDataEngine* E = DataEngine();
    E->FLargeFileSupport = LargeFiles;
    E->Initialize("qorvel.lck");
    E->FReadLockRetries = E->FWriteLockRetries = E->FTransLockRetries = 2;
    E->FReadLockWaitTime = E->FWriteLockWaitTime = E->FTransLockWaitTime = 1;
  }
  std::vector<uint8_t> LockFileBytes() const {
    std::ifstream In(Dir + "qorvel.lck", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }

  TTestDirectory Owner;
};

// A lock file image: UpdateCount, Size, then the entries.
inline std::vector<uint8_t> LockFileImage(int32_t UpdateCount, const std::vector<std::string>& Names) {
  std::vector<uint8_t> Out;
  auto Put32 = [&Out](uint32_t V) {
    for (int I = 0; I < 4; ++I) Out.push_back(static_cast<uint8_t>(V >> (8 * I)));
  };
  uint32_t Size = 4;
  for (const std::string& N : Names) Size += static_cast<uint32_t>(N.size() + 1);
  Put32(static_cast<uint32_t>(UpdateCount));
  Put32(Size);
  for (const std::string& N : Names) {
    Out.push_back(static_cast<uint8_t>(N.size()));
    Out.insert(Out.end(), N.begin(), N.end());
  }
  return Out;
}

inline void WriteBytes(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// What another process sees for each probe: the lock that conflicts with a
// write lock on the probe range ({-1, -1} when none does). The child opens the
// file itself, so its open file description is not the parent's.
inline std::vector<TLockRange> ProbeFromChild(const std::string& FileName, const std::vector<TLockRange>& Probes) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return {};
  pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    int Fd = open(FileName.c_str(), O_RDWR | O_CLOEXEC);
    for (const TLockRange& P : Probes) {
      int64_t Seen[2] = {-2, -2};
      struct flock L {};
      L.l_type = F_WRLCK;
      L.l_whence = SEEK_SET;
      L.l_start = static_cast<off_t>(P.Offset);
      L.l_len = static_cast<off_t>(P.Length);
      if (Fd >= 0 && fcntl(Fd, F_OFD_GETLK, &L) == 0) {
        Seen[0] = L.l_type == F_UNLCK ? -1 : static_cast<int64_t>(L.l_start);
        Seen[1] = L.l_type == F_UNLCK ? -1 : static_cast<int64_t>(L.l_len);
      }
      if (write(Pipe[1], Seen, sizeof Seen) != static_cast<ssize_t>(sizeof Seen)) _exit(1);
    }
    _exit(0);
  }
  close(Pipe[1]);
  std::vector<TLockRange> Result;
  int64_t Seen[2];
  while (Result.size() < Probes.size() && read(Pipe[0], Seen, sizeof Seen) == static_cast<ssize_t>(sizeof Seen))
    Result.push_back({Seen[0], Seen[1]});
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  return Result;
}

}  // namespace qorvel
