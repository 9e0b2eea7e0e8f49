// A test helper over the platform layer's system-call table: fails the Nth
// call of a kind with a chosen errno, and keeps an undo record of every write
// not yet made durable by a sync, so that a test can drop (or garble) them as
// a crash would. One injector at a time; it restores the table it found when
// destroyed. For tests only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/syscalls.h"

namespace qorvel {

enum class TSysCallKind : int {
  Open, Close, Read, Write, Seek, Sync, Truncate, Stat, Lock, Rename, Link, Unlink, Count
};

class TFaultInjector {
public:
  TFaultInjector() : FSaved(SysCalls) {
    Active() = this;
    SysCalls.Open = [](const char* P, int F, mode_t M) { return Gate(TSysCallKind::Open) ? Active()->FSaved.Open(P, F, M) : -1; };
    // A failing close releases the descriptor all the same, as the system does.
    SysCalls.Close = [](int Fd) {
      if (Gate(TSysCallKind::Close)) return Active()->FSaved.Close(Fd);
      const int Errno = errno;
      Active()->FSaved.Close(Fd);
      errno = Errno;
      return -1;
    };
    SysCalls.Read = [](int Fd, void* B, size_t N) -> ssize_t {
      return Gate(TSysCallKind::Read) ? Active()->FSaved.Read(Fd, B, N) : -1;
    };
    SysCalls.PRead = [](int Fd, void* B, size_t N, off_t O) -> ssize_t {
      return Gate(TSysCallKind::Read) ? Active()->FSaved.PRead(Fd, B, N, O) : -1;
    };
    SysCalls.Write = [](int Fd, const void* B, size_t N) -> ssize_t {
      if (!Gate(TSysCallKind::Write)) return -1;
      TFaultInjector* I = Active();
      off_t Pos = I->FSaved.LSeek(Fd, 0, SEEK_CUR);
      if (Pos >= 0) I->RecordWrite(Fd, Pos, static_cast<off_t>(N));
      return I->FSaved.Write(Fd, B, N);
    };
    SysCalls.PWrite = [](int Fd, const void* B, size_t N, off_t O) -> ssize_t {
      if (!Gate(TSysCallKind::Write)) return -1;
      Active()->RecordWrite(Fd, O, static_cast<off_t>(N));
      return Active()->FSaved.PWrite(Fd, B, N, O);
    };
    // A copy inside the kernel counts as a write of the target.
    SysCalls.CopyFileRange = [](int In, off_t* OIn, int Out, off_t* OOut, size_t N) -> ssize_t {
      if (!Gate(TSysCallKind::Write)) return -1;
      Active()->RecordWrite(Out, *OOut, static_cast<off_t>(N));
      return Active()->FSaved.CopyFileRange(In, OIn, Out, OOut, N);
    };
    // Starting a write-out makes nothing durable: the unsynced writes stay
    // recorded, and the call is neither counted nor failed.
    SysCalls.StartWriteBack = [](int Fd, off_t O, off_t N) { return Active()->FSaved.StartWriteBack(Fd, O, N); };
    SysCalls.LSeek = [](int Fd, off_t O, int W) -> off_t {
      return Gate(TSysCallKind::Seek) ? Active()->FSaved.LSeek(Fd, O, W) : -1;
    };
    SysCalls.FSync = [](int Fd) {
      if (!Gate(TSysCallKind::Sync)) return -1;
      int R = Active()->FSaved.FSync(Fd);
      if (R == 0) Active()->Synced(Fd);
      return R;
    };
    SysCalls.FTruncate = [](int Fd, off_t L) {
      if (!Gate(TSysCallKind::Truncate)) return -1;
      Active()->RecordTruncate(Fd, L);
      return Active()->FSaved.FTruncate(Fd, L);
    };
    SysCalls.FStat = [](int Fd, struct stat* S) { return Gate(TSysCallKind::Stat) ? Active()->FSaved.FStat(Fd, S) : -1; };
    SysCalls.Lock = [](int Fd, int C, struct flock* L) { return Gate(TSysCallKind::Lock) ? Active()->FSaved.Lock(Fd, C, L) : -1; };
    SysCalls.RenameNoReplace = [](const char* A, const char* B) {
      return Gate(TSysCallKind::Rename) ? Active()->FSaved.RenameNoReplace(A, B) : -1;
    };
    SysCalls.Rename = [](const char* A, const char* B) { return Gate(TSysCallKind::Rename) ? Active()->FSaved.Rename(A, B) : -1; };
    SysCalls.Link = [](const char* A, const char* B) { return Gate(TSysCallKind::Link) ? Active()->FSaved.Link(A, B) : -1; };
    SysCalls.Unlink = [](const char* P) { return Gate(TSysCallKind::Unlink) ? Active()->FSaved.Unlink(P) : -1; };
  }

  ~TFaultInjector() {
    SysCalls = FSaved;
    Active() = nullptr;
    for (auto& [Key, F] : FFiles) ::close(F.Fd);
  }

  TFaultInjector(const TFaultInjector&) = delete;
  TFaultInjector& operator=(const TFaultInjector&) = delete;

  // The Nth call of Kind from now (1: the next one) fails with Errno; with
  // Sticky every call from then on fails.
  void FailNth(TSysCallKind Kind, uint32_t N, int Errno, bool Sticky = false) {
    std::lock_guard<std::mutex> G(FMutex);
    TRule& R = FRules[static_cast<int>(Kind)];
    R.Countdown = N;
    R.Errno = Errno;
    R.Sticky = Sticky;
  }
  // Cancels every pending failure.
  void Clear() {
    std::lock_guard<std::mutex> G(FMutex);
    for (TRule& R : FRules) R = TRule();
  }
  // The calls of Kind seen since the injector was made.
  uint32_t Calls(TSysCallKind Kind) const {
    std::lock_guard<std::mutex> G(FMutex);
    return FCalls[static_cast<int>(Kind)];
  }

  // From now on, writes and truncations are recorded until their file is
  // synced (through any descriptor).
  void HoldUnsyncedWrites() {
    std::lock_guard<std::mutex> G(FMutex);
    FHold = true;
  }
  // Puts back every file's content and size as of its last sync (or of the
  // moment holding began): what survives a crash.
  void DropUnsyncedWrites() { Undo(false); }
  // Overwrites every unsynced written range with garbage instead: a torn
  // write after a crash.
  void GarbleUnsyncedWrites() { Undo(true); }

private:
  struct TRule {
    uint32_t Countdown = 0;
    int Errno = 0;
    bool Sticky = false;
  };
  struct TChange {
    off_t Offset;
    off_t Length;      // of the write (for garbling)
    std::string Old;   // the bytes it covered that existed before
  };
  struct TFile {
    int Fd = -1;  // our own descriptor, kept for the undo after the file is closed
    off_t SyncedSize = 0;
    std::vector<TChange> Changes;
  };

  static TFaultInjector*& Active() {
    static TFaultInjector* A = nullptr;
    return A;
  }

  // Counts the call; false (errno set) when it must fail.
  static bool Gate(TSysCallKind Kind) {
    TFaultInjector* I = Active();
    std::lock_guard<std::mutex> G(I->FMutex);
    int K = static_cast<int>(Kind);
    ++I->FCalls[K];
    TRule& R = I->FRules[K];
    if (R.Countdown == 0) return true;
    if (R.Countdown > 1) {
      --R.Countdown;
      return true;
    }
    if (!R.Sticky) R.Countdown = 0;
    errno = R.Errno;
    return false;
  }

  TFile* FileOf(int Fd, off_t* Size) {
    struct stat St;
    if (FSaved.FStat(Fd, &St) != 0) return nullptr;
    *Size = St.st_size;
    auto Key = std::make_pair(St.st_dev, St.st_ino);
    auto It = FFiles.find(Key);
    if (It != FFiles.end()) return &It->second;
    int Own = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
    if (Own < 0) return nullptr;
    TFile& F = FFiles[Key];
    F.Fd = Own;
    F.SyncedSize = St.st_size;
    return &F;
  }

  void SaveRange(TFile& F, off_t Size, off_t Offset, off_t Length) {
    TChange C{Offset, Length, {}};
    if (Offset < Size) {
      off_t N = Offset + Length < Size ? Length : Size - Offset;
      C.Old.resize(static_cast<size_t>(N));
      ssize_t Got = FSaved.PRead(F.Fd, C.Old.data(), C.Old.size(), Offset);
      C.Old.resize(Got > 0 ? static_cast<size_t>(Got) : 0);
    }
    F.Changes.push_back(std::move(C));
  }

  void RecordWrite(int Fd, off_t Offset, off_t Length) {
    std::lock_guard<std::mutex> G(FMutex);
    if (!FHold || Length <= 0) return;
    off_t Size;
    if (TFile* F = FileOf(Fd, &Size)) SaveRange(*F, Size, Offset, Length);
  }

  void RecordTruncate(int Fd, off_t NewLength) {
    std::lock_guard<std::mutex> G(FMutex);
    if (!FHold) return;
    off_t Size;
    TFile* F = FileOf(Fd, &Size);
    if (F != nullptr && NewLength < Size) SaveRange(*F, Size, NewLength, Size - NewLength);
  }

  void Synced(int Fd) {
    std::lock_guard<std::mutex> G(FMutex);
    struct stat St;
    if (FSaved.FStat(Fd, &St) != 0) return;
    auto It = FFiles.find(std::make_pair(St.st_dev, St.st_ino));
    if (It == FFiles.end()) return;
    ::close(It->second.Fd);
    FFiles.erase(It);
  }

  void Undo(bool Garble) {
    std::lock_guard<std::mutex> G(FMutex);
    for (auto& [Key, F] : FFiles) {
      if (Garble) {
        uint32_t Seed = 0x9E3779B9u;
        for (const TChange& C : F.Changes) {
          std::string Junk(static_cast<size_t>(C.Length), '\0');
          for (char& Ch : Junk) {
            Seed = Seed * 1664525u + 1013904223u;
            Ch = static_cast<char>(Seed >> 24);
          }
          (void)!FSaved.PWrite(F.Fd, Junk.data(), Junk.size(), C.Offset);
        }
      } else {
        for (auto C = F.Changes.rbegin(); C != F.Changes.rend(); ++C)
          if (!C->Old.empty()) (void)!FSaved.PWrite(F.Fd, C->Old.data(), C->Old.size(), C->Offset);
        (void)!FSaved.FTruncate(F.Fd, F.SyncedSize);
      }
      ::close(F.Fd);
    }
    FFiles.clear();
    FHold = false;
  }

  TSysCalls FSaved;
  mutable std::mutex FMutex;
  TRule FRules[static_cast<int>(TSysCallKind::Count)];
  uint32_t FCalls[static_cast<int>(TSysCallKind::Count)] = {};
  bool FHold = false;
  std::map<std::pair<dev_t, ino_t>, TFile> FFiles;
};

}  // namespace qorvel
