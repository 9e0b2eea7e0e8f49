#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/basefile.h"
#include "engine/files/enginefile.h"
#include "engine/files/physicalfile.h"
#include "filetest.h"
#include "foundation/faultinjection.h"
#include "foundation/platform.h"

namespace qorvel {
namespace {

void WriteDiskFile(const std::string& Name, const std::string& Contents) {
  std::ofstream(Name, std::ios::binary) << Contents;
}

using TFilesTest = TFileTest;

// ---------------------------------------------------------------------------
// In-memory file contents
// ---------------------------------------------------------------------------

TEST_F(TFilesTest, MemoryFileSparseWritesShortReadsAndCuts) {
  TDataEngine* E = DataEngine();
  TBaseFile* F = nullptr;
  int32_t H = E->CreateFile("mem/sparse.dat", true, F, false, false);
  ASSERT_EQ(H, 1);
  auto* M = static_cast<TMemoryFile*>(F);

  // A write far past the end: the gap reads as zeros, two blocks cover it.
  ASSERT_EQ(M->Seek(H, 70000, 0), 70000);
  ASSERT_EQ(M->Write(H, "0123456789", 10), 10);
  EXPECT_EQ(M->GetFileSize(), 70010);
  EXPECT_EQ(M->FFileBufferSize, 131072);
  std::vector<char> Buf(100, 'x');
  M->Seek(H, 70005, 0);
  EXPECT_EQ(M->Read(H, Buf.data(), 100), 5);
  EXPECT_EQ(std::string(Buf.data(), 5), "56789");
  EXPECT_EQ(M->Seek(H, 0, 1), 70010);
  M->Seek(H, 65530, 0);
  ASSERT_EQ(M->Read(H, Buf.data(), 10), 10);
  EXPECT_EQ(std::string(Buf.data(), 10), std::string(10, '\0'));
  // Beyond the end and before the start nothing is read and nothing moves.
  EXPECT_EQ(M->Seek(H, 80000, 0), 80000);
  EXPECT_EQ(M->Read(H, Buf.data(), 10), 0);
  EXPECT_EQ(M->Seek(H, -5, 0), -5);
  EXPECT_EQ(M->Read(H, Buf.data(), 10), 0);
  EXPECT_EQ(M->Write(H, "x", 1), -1);

  // A 100-byte file: From 2 with -8 is 92; a 0-byte write cuts there, and the
  // cut bytes read as zeros when the file grows again.
  TBaseFile* Again = nullptr;
  ASSERT_EQ(E->CreateFile("mem/sparse.dat", true, Again, false, false), -11013);
  EXPECT_EQ(Again, nullptr);
  E->CloseFile(F, true, H);
  H = E->CreateFile("mem/sparse.dat", true, F, false, false);
  ASSERT_GT(H, 0);
  EXPECT_EQ(F->GetFileSize(), 0);
  std::string Hundred(100, 'a');
  ASSERT_EQ(F->Write(H, Hundred.data(), 100), 100);
  EXPECT_EQ(F->Seek(H, -8, 2), 92);
  EXPECT_EQ(F->Write(H, nullptr, 0), 0);
  EXPECT_EQ(F->GetFileSize(), 92);
  F->Seek(H, 100, 0);
  F->Write(H, nullptr, 0);
  F->Seek(H, 90, 0);
  ASSERT_EQ(F->Read(H, Buf.data(), 10), 10);
  EXPECT_EQ(std::string(Buf.data(), 10), std::string("aa") + std::string(8, '\0'));
  E->CloseFile(F, true, H);
}

TEST_F(TFilesTest, MemoryRegistryLifetimeAndNames) {
  TDataEngine* E = DataEngine();
  TBaseFile* F = nullptr;
  bool Marked = false, ReadOnly = false;
  // Not registered: an in-memory open finds nothing.
  EXPECT_EQ(E->OpenFile("/db/a.dat", true, F, Marked, ReadOnly, false, false, false), -11010);

  // A non-temporary file keeps its contents after its last close.
  int32_t H = E->CreateFile("/db/a.dat", true, F, false, false);
  ASSERT_EQ(H, 1);
  F->Write(H, "kept", 4);
  EXPECT_EQ(E->CloseFile(F, true, H), 0);
  EXPECT_EQ(E->CloseFile(F, true, H), -11010);
  H = E->OpenFile(" /DB/A.DAT ", true, F, Marked, ReadOnly, false, false, false);
  EXPECT_EQ(H, 2);
  EXPECT_EQ(F->GetFileSize(), 4);
  E->CloseFile(F, true, H);

  // A temporary one is gone after its last close.
  H = E->CreateFile("/db/t.dat", true, F, true, false);
  ASSERT_GT(H, 0);
  E->CloseFile(F, true, H);
  EXPECT_FALSE(E->FileExists("/db/t.dat", true, false));

  TBaseFile* G = nullptr;
  ASSERT_GT(E->CreateFile("/db/b.dat", true, G, false, false), 0);
  E->CloseFile(G, true, 1);
  ASSERT_GT(E->CreateFile("/db/c.idx", true, G, false, false), 0);
  E->CloseFile(G, true, 1);

  struct TCase {
    bool IncludePath, IncludeExtensions;
    std::vector<std::string> Expected;
  };
  const TCase Cases[] = {
      {false, false, {"a", "b"}},
      {false, true, {"a.dat", "b.dat"}},
      {true, false, {"/db/a", "/db/b"}},
      {true, true, {"/db/a.dat", "/db/b.dat"}},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> List{"stale"};
    E->GetFileNames(true, "*.DAT", C.IncludePath, C.IncludeExtensions, List);
    EXPECT_EQ(List, C.Expected) << C.IncludePath << C.IncludeExtensions;
  }

  // Rename and delete refuse files in use and names already taken.
  EXPECT_EQ(E->RenameFile("/db/a.dat", true, "/db/b.dat"), -11013);
  EXPECT_EQ(E->RenameFile("/db/a.dat", true, "/db/z.dat"), 0);
  EXPECT_TRUE(E->FileExists("/db/z.dat", true, false));
  EXPECT_FALSE(E->FileExists("/db/a.dat", true, false));
  H = E->OpenFile("/db/z.dat", true, F, Marked, ReadOnly, false, false, false);
  EXPECT_EQ(E->DeleteFile("/db/z.dat", true), -11013);
  E->CloseFile(F, true, H);
  EXPECT_EQ(E->DeleteFile("/db/z.dat", true), 0);
  EXPECT_EQ(E->DeleteFile("/db/z.dat", true), -11010);

  std::string Temp = E->GetTempFileName("/db", ".dat", true, false);
  EXPECT_EQ(Temp.rfind("/db/", 0), 0u);
  EXPECT_FALSE(E->FileExists(Temp, true, false));
}

// ---------------------------------------------------------------------------
// Byte-range locks: the same table for in-memory and disk files
// ---------------------------------------------------------------------------

struct TLockCase {
  int64_t Offset, Length;
  bool Granted;
};
// With 100..199 locked.
const TLockCase LockCases[] = {
    {150, 11, false}, {50, 51, false}, {100, 100, false}, {0, 1000, false},
    {200, 11, true},  {90, 10, true},  {0, 1, true},
};

class TLockTest : public TFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TLockTest, OverlapTableAcrossTwoHandlesAndExactUnlock) {
  const bool IsMemory = GetParam();
  std::string Name = IsMemory ? "mem/locks.dat" : Dir + "locks.dat";
  if (!IsMemory) WriteDiskFile(Name, "x");
  TEngineFile Creator;
  Creator.SetFileName(Name);
  Creator.SetInMemory(IsMemory);
  if (IsMemory) {
    Creator.CreateFile();
    Creator.CloseFile();
  }
  TEngineFile A, B;
  for (TEngineFile* F : {&A, &B}) {
    F->SetFileName(Name);
    F->SetInMemory(IsMemory);
    F->OpenFile();
  }
  ASSERT_EQ(A.BaseFile(), B.BaseFile());
  // Handle numbers are never reused while the object lives.
  EXPECT_EQ(A.Handle(), IsMemory ? 2 : 1);
  EXPECT_EQ(B.Handle(), A.Handle() + 1);

  ASSERT_TRUE(A.LockRegion(100, 100, true));
  for (const TLockCase& C : LockCases) {
    // Locks have no owner: the other handle and the same one are refused.
    EXPECT_EQ(B.LockRegion(C.Offset, C.Length, true), C.Granted) << C.Offset << "+" << C.Length;
    if (C.Granted) {
      EXPECT_TRUE(B.LockRegion(C.Offset, C.Length, false));
    }
  }
  EXPECT_FALSE(A.LockRegion(100, 100, true));

  if (!IsMemory) {
    // Another process sees the same ranges.
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      TPhysicalFile Other(nullptr);
      Other.FFileName = Name;
      int Bits = 0;
      if (Other.Open() > 0) {
        for (size_t I = 0; I < std::size(LockCases); ++I) {
          bool Got = Other.Lock(LockCases[I].Offset, LockCases[I].Length);
          if (Got != LockCases[I].Granted) Bits |= 1 << I;
          if (Got) Other.Unlock(LockCases[I].Offset, LockCases[I].Length);
        }
      } else {
        Bits = 0x80;
      }
      _exit(Bits);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "rows that differ in the child (bit per row)";
  }

  // Only the exact range is released; the offset alone is not enough.
  EXPECT_FALSE(B.LockRegion(150, 10, false));
  EXPECT_FALSE(B.LockRegion(100, 50, false));
  EXPECT_TRUE(B.LockRegion(100, 100, false));
  EXPECT_FALSE(B.LockRegion(100, 100, false));
  EXPECT_TRUE(A.LockRegion(150, 11, true));

  // Closing one handle keeps the object; closing the other drops a disk file.
  TBaseFile* Shared = A.BaseFile();
  A.CloseFile();
  EXPECT_TRUE(Shared->IsOpen());
  B.CloseFile();
  int32_t Pos;
  std::lock_guard<std::recursive_mutex> Guard(IsMemory ? DataEngine()->FMemoryFileListSection
                                                       : DataEngine()->FPhysicalFileListSection);
  EXPECT_EQ(DataEngine()->FindFile(Name, IsMemory, Pos), IsMemory);
}

INSTANTIATE_TEST_SUITE_P(Files, TLockTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Memory" : "Disk"; });

// ---------------------------------------------------------------------------
// Disk registry
// ---------------------------------------------------------------------------

TEST_F(TFilesTest, DiskRegistrySharingAndIdentity) {
  TDataEngine* E = DataEngine();
  std::string Name = Dir + "shared.dat";
  WriteDiskFile(Name, "0123456789");
  TBaseFile *F1 = nullptr, *F2 = nullptr, *F3 = nullptr;
  bool Marked = false, ReadOnly = false;

  int32_t H1 = E->OpenFile(Name, false, F1, Marked, ReadOnly, false, false, false);
  int32_t H2 = E->OpenFile(Name, false, F2, Marked, ReadOnly, false, false, false);
  EXPECT_EQ(H1, 1);
  EXPECT_EQ(H2, 2);
  EXPECT_EQ(F1, F2);
  // The same file under other spellings and through a hard link.
  ASSERT_EQ(link(Name.c_str(), (Dir + "linked.dat").c_str()), 0);
  int32_t H3 = E->OpenFile(Dir + "./shared.dat", false, F3, Marked, ReadOnly, false, false, false);
  EXPECT_EQ(F3, F1);
  E->CloseFile(F3, false, H3);
  H3 = E->OpenFile(Dir + "linked.dat", false, F3, Marked, ReadOnly, false, false, false);
  EXPECT_EQ(F3, F1);
  E->CloseFile(F3, false, H3);
  EXPECT_EQ(E->FPhysicalFileList.size(), 1u);

  // Exclusive against shared, both ways; create, rename and delete in use.
  EXPECT_EQ(E->OpenFile(Name, false, F3, Marked, ReadOnly, true, false, false), -11013);
  EXPECT_EQ(E->CreateFile(Name, false, F3, false, false), -11013);
  EXPECT_EQ(E->RenameFile(Name, false, Dir + "other.dat"), -11013);
  EXPECT_EQ(E->DeleteFile(Name, false), -11013);

  EXPECT_EQ(E->CloseFile(F1, false, H1), 0);
  EXPECT_TRUE(F2->IsOpen());
  EXPECT_EQ(E->CloseFile(F2, false, H2), 0);
  EXPECT_TRUE(E->FPhysicalFileList.empty());

  H1 = E->OpenFile(Name, false, F1, Marked, ReadOnly, true, false, false);
  ASSERT_GT(H1, 0);
  EXPECT_EQ(E->OpenFile(Name, false, F2, Marked, ReadOnly, false, false, false), -11013);
  E->CloseFile(F1, false, H1);

  // Unregistered names fall back to the disk.
  EXPECT_EQ(E->RenameFile(Name, false, Dir + "renamed.dat"), 0);
  EXPECT_FALSE(E->FileExists(Name, false, false));
  EXPECT_TRUE(E->FileExists(Dir + "renamed.dat", false, false));
  EXPECT_EQ(E->RenameFile(Dir + "renamed.dat", false, Dir + "linked.dat"), -11013);
  EXPECT_EQ(E->DeleteFile(Dir + "renamed.dat", false), 0);
  EXPECT_EQ(E->DeleteFile(Dir + "renamed.dat", false), -11010);
  EXPECT_EQ(E->OpenFile(Name, false, F1, Marked, ReadOnly, false, false, false), -11010);
  EXPECT_TRUE(E->FPhysicalFileList.empty());

  // A temporary disk file goes with its last close.
  H1 = E->CreateFile(Dir + "temp.dat", false, F1, true, false);
  ASSERT_GT(H1, 0);
  E->CloseFile(F1, false, H1);
  EXPECT_FALSE(E->FileExists(Dir + "temp.dat", false, false));
}

// Threads opening, writing and closing one name share one object at a time;
// the registry and the file sections keep it consistent.
TEST_F(TFilesTest, ThreadsShareRegisteredFiles) {
  for (bool IsMemory : {true, false}) {
    std::string Name = IsMemory ? "mem/threads.dat" : Dir + "threads.dat";
    TEngineFile Creator;
    Creator.SetFileName(Name);
    Creator.SetInMemory(IsMemory);
    Creator.CreateFile();
    Creator.CloseFile();
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T) {
      Threads.emplace_back([&, T] {
        for (int I = 0; I < 100; ++I) {
          TEngineFile F;
          F.SetFileName(Name);
          F.SetInMemory(IsMemory);
          F.OpenFile();
          F.LockFile();
          F.Seek(T * 4, 0);
          F.Write(&I, 4);
          F.UnlockFile();
        }
      });
    }
    for (std::thread& T : Threads) T.join();
    TEngineFile Check;
    Check.SetFileName(Name);
    Check.SetInMemory(IsMemory);
    Check.OpenFile();
    EXPECT_EQ(Check.GetSize(), 16);
    int Last[4];
    Check.Read(Last, 16);
    for (int V : Last) EXPECT_EQ(V, 99);
  }
}

TEST_F(TFilesTest, ReadOnlyIsReportedAsOpened) {
  TDataEngine* E = DataEngine();
  std::string Name = Dir + "ro.dat";
  WriteDiskFile(Name, "abc");
  TBaseFile *F1 = nullptr, *F2 = nullptr;
  bool Marked = true;
  // The first opener asks for reading only: the one system handle is
  // read-only, and a later opener that wants to write is told so.
  bool ReadOnly = true;
  int32_t H1 = E->OpenFile(Name, false, F1, Marked, ReadOnly, false, false, false);
  ASSERT_GT(H1, 0);
  EXPECT_TRUE(ReadOnly);
  EXPECT_FALSE(Marked);
  ReadOnly = false;
  int32_t H2 = E->OpenFile(Name, false, F2, Marked, ReadOnly, false, false, false);
  ASSERT_GT(H2, 0);
  EXPECT_TRUE(ReadOnly);
  EXPECT_EQ(F2->Write(H2, "x", 1), -1);
  E->CloseFile(F2, false, H2);
  E->CloseFile(F1, false, H1);

  // A file carrying the read-only attribute.
  ASSERT_EQ(chmod(Name.c_str(), 0444), 0);
  if (OSFileAttr(Name) != 1) GTEST_SKIP() << "the read-only attribute is not visible to this user";
  ReadOnly = false;
  H1 = E->OpenFile(Name, false, F1, Marked, ReadOnly, false, false, false);
  ASSERT_GT(H1, 0);
  EXPECT_TRUE(ReadOnly);
  EXPECT_TRUE(Marked);
  E->CloseFile(F1, false, H1);
}

TEST_F(TFilesTest, DiskTemporaryNamesLeaveNoFileAndCanBeCreated) {
  TDataEngine* E = DataEngine();
  std::string A = E->GetTempFileName(Dir, ".tmp", false, false);
  std::string B = E->GetTempFileName(Dir, ".tmp", false, false);
  ASSERT_FALSE(A.empty());
  EXPECT_NE(A, B);
  EXPECT_EQ(A.rfind(Dir, 0), 0u);
  EXPECT_NE(A.find(std::to_string(getpid())), std::string::npos);
  // No file is left behind, and the caller can create the file there.
  EXPECT_FALSE(OSFileExists(A));
  EXPECT_FALSE(OSFileExists(B));
  TEngineFile T;
  T.SetFileName(A);
  T.SetTemporary(true);
  T.CreateFile();
  T.Write("t", 1);
  T.CloseFile();
  EXPECT_FALSE(OSFileExists(A));
  TEngineFile Plain;  // a file that stays, created the ordinary way
  Plain.SetFileName(B);
  Plain.CreateFile();
  Plain.CloseFile();
  EXPECT_TRUE(OSFileExists(B));

  // A name the registry holds (the next one, open and gone from the disk)
  // is passed over without a file left under it.
  const std::string Pid = std::to_string(getpid());
  const size_t At = B.rfind(Pid + "_") + Pid.size() + 1;
  const int Number = std::stoi(B.substr(At));
  const std::string Held = Dir + Pid + "_" + std::to_string(Number + 1) + ".tmp";
  TEngineFile Holder;
  Holder.SetFileName(Held);
  Holder.CreateFile();
  ASSERT_TRUE(OSFileDelete(Held) || ::unlink(Held.c_str()) == 0);
  const std::string C = E->GetTempFileName(Dir, ".tmp", false, false);
  EXPECT_EQ(C, Dir + Pid + "_" + std::to_string(Number + 2) + ".tmp");
  EXPECT_FALSE(OSFileExists(Held));
  EXPECT_FALSE(OSFileExists(C));
  Holder.CloseFile();
}

// A close the system refuses is the write error, with the file's name, for
// a file that may have been written; the descriptor and its share lock are
// released all the same, so the file opens exclusively afterwards.
TEST_F(TFilesTest, RefusedCloseOfAWrittenFileRaisesTheWriteError) {
  const std::string Name = Dir + "close.dat";
  for (bool ReadOnly : {false, true}) {
    SCOPED_TRACE(ReadOnly);
    WriteDiskFile(Name, "abc");
    TEngineFile F;
    F.SetFileName(Name);
    F.SetReadOnly(ReadOnly);
    F.OpenFile();
    if (!ReadOnly) F.Write("x", 1);
    {
      TFaultInjector Faults;
      Faults.FailNth(TSysCallKind::Close, 1, EIO, true);
      try {
        F.CloseFile();
        EXPECT_TRUE(ReadOnly);
      } catch (const EQORVELEngineError& E) {
        EXPECT_FALSE(ReadOnly);
        EXPECT_EQ(E.ErrorCode, 9218);
        EXPECT_EQ(E.ErrorTableName, Name);
      }
      EXPECT_GE(Faults.Calls(TSysCallKind::Close), 1u);
    }
    EXPECT_FALSE(F.IsOpen());
    F.CloseFile();  // closed already: nothing to report
    TEngineFile Other;
    Other.SetFileName(Name);
    Other.SetExclusive(true);
    Other.OpenFile();
    Other.CloseFile();
  }
}

// A flush that the system refuses (the disk lost the writes) is the write
// error, never a silent success.
TEST_F(TFilesTest, FailedFlushRaisesTheWriteError) {
  TEngineFile F;
  F.SetFileName(Dir + "flush.dat");
  F.CreateFile();
  F.Write("abc", 3);
  F.Flush();
  {
    TFaultInjector Faults;
    Faults.FailNth(TSysCallKind::Sync, 1, EIO);
    EXPECT_EQ(ErrorOf([&] { F.Flush(); }), 9218);
    EXPECT_EQ(Faults.Calls(TSysCallKind::Sync), 1u);
  }
  F.Flush();
  F.CloseFile();
  // Not open: nothing to flush, nothing raised.
  F.Flush();
}

// Positioned transfers and the size query never use the shared position,
// so a failing seek cannot misdirect them; a refused seek itself is the read
// error, never a position of -1 that a transfer then uses.
TEST_F(TFilesTest, PositionedTransfersAndSizeNeedNoSeek) {
  for (bool IsMemory : {false, true}) {
    SCOPED_TRACE(IsMemory);
    TEngineFile F;
    F.SetFileName(IsMemory ? "mem/at.dat" : Dir + "at.dat");
    F.SetInMemory(IsMemory);
    F.CreateFile();
    F.Write("0123456789", 10);
    {
      TFaultInjector Faults;
      Faults.FailNth(TSysCallKind::Seek, 1, EIO, true);
      char Buf[4] = {};
      F.ReadAt(6, Buf, 4);
      EXPECT_EQ(std::string(Buf, 4), "6789");
      F.WriteAt(2, "ab", 2);
      EXPECT_EQ(F.GetSize(), 10);
      F.WriteAt(8, nullptr, 0);
      EXPECT_EQ(F.GetSize(), 8);
      EXPECT_EQ(ErrorOf([&] { F.ReadAt(6, Buf, 4); }), 9217);  // past the end
      EXPECT_EQ(F.ReadAt(6, Buf, 4, true), 2);
      EXPECT_EQ(Faults.Calls(TSysCallKind::Seek), 0u);
      if (!IsMemory) {
        EXPECT_EQ(ErrorOf([&] { F.Seek(0, FileSeekFromStart); }), 9217);
      }
    }
    // The position the sequential transfers use is where they left it.
    EXPECT_EQ(F.GetPos(), 10);
    char All[8];
    F.Seek(0, FileSeekFromStart);
    F.Read(All, 8);
    EXPECT_EQ(std::string(All, 8), "01ab4567");
    F.CloseFile();
    if (IsMemory) F.DeleteFile();
  }
}

// An exclusive opener asks for the size once and follows it through its
// own positioned writes and cuts; a sequential write, a write capture or a
// shared opener has it asked again.
TEST_F(TFilesTest, AnExclusiveOpenerFollowsItsFilesSize) {
  TEngineFile F;
  F.SetFileName(Dir + "size.dat");
  F.CreateFile();
  F.Write("0123456789", 10);
  TFaultInjector Faults;
  const auto Asked = [&] { return Faults.Calls(TSysCallKind::Stat); };
  const std::pair<std::function<void()>, int64_t> Steps[] = {
      {[] {}, 10},
      {[&] { F.WriteAt(20, "ab", 2); }, 22},
      {[&] { F.WriteAt(4, "cd", 2); }, 22},
      {[&] { F.WriteAt(6, nullptr, 0); }, 6},
      {[&] { F.WriteAt(30, nullptr, 0); }, 30},
  };
  for (const auto& [Step, Size] : Steps) {
    Step();
    EXPECT_EQ(F.FileSizeNow(), Size);
  }
  // A debug build asks as well at each of the four calls above that follow
  // a known size, to check it.
#ifdef NDEBUG
  const uint32_t Checks = 0;
#else
  const uint32_t Checks = 4;
#endif
  EXPECT_EQ(Asked(), 1u + Checks);
  F.Seek(0, FileSeekFromEnd);
  F.Write("x", 1);
  EXPECT_EQ(F.FileSizeNow(), 31);
  EXPECT_EQ(Asked(), 2u + Checks);
  EXPECT_EQ(F.GetSize(), 31);
  struct TDrop : TWriteCapture {
    void Capture(TEngineFile&, int64_t, const void*, int32_t) override {}
  } Drop;
  F.SetWriteCapture(&Drop);
  F.WriteAt(50, "z", 1);
  EXPECT_EQ(F.FileSizeNow(), 31);
  EXPECT_EQ(F.FileSizeNow(), 31);
  EXPECT_EQ(Asked(), 5u + Checks);
  F.SetWriteCapture(nullptr);
  F.CloseFile();

  TEngineFile Shared;
  Shared.SetFileName(Dir + "size.dat");
  Shared.OpenFile();
  Shared.WriteAt(40, "y", 1);
  const uint32_t Before = Asked();
  EXPECT_EQ(Shared.FileSizeNow(), 41);
  EXPECT_EQ(Shared.FileSizeNow(), 41);
  EXPECT_EQ(Asked(), Before + 2);
  Shared.CloseFile();
}

// ---------------------------------------------------------------------------
// The engine file
// ---------------------------------------------------------------------------

class TEngineFileTest : public TFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TEngineFileTest, ReadsWritesAndErrors) {
  const bool IsMemory = GetParam();
  TEngineFile F;
  F.SetFileName(IsMemory ? "mem/ef.dat" : Dir + "ef.dat");
  F.SetInMemory(IsMemory);
  EXPECT_EQ(ErrorOf([&] { F.OpenFile(); }), 11010);
  EXPECT_EQ(ErrorOf([&] { F.Write("x", 1); }), 9218);
  char Buf[16];
  EXPECT_EQ(ErrorOf([&] { F.Read(Buf, 1); }), 9217);
  EXPECT_EQ(F.GetSize(), 0);

  F.CreateFile();
  EXPECT_TRUE(F.IsOpen());
  std::string Long(300, 'q');
  Long[254] = 'e';
  F.WriteString(Long);
  F.Write("0123456789", 10);
  EXPECT_EQ(F.GetPos(), 266);
  F.Seek(3, 0);
  EXPECT_EQ(F.GetSize(), 266);
  EXPECT_EQ(F.GetPos(), 3);

  F.Seek(0, 0);
  std::string S;
  EXPECT_EQ(F.ReadString(S), 255);
  EXPECT_EQ(S, Long.substr(0, 255));
  F.Seek(-4, 2);
  uint16_t Code = ErrorOf([&] { F.Read(Buf, 10); });
  EXPECT_EQ(Code, 9217);
  F.Seek(-4, 2);
  EXPECT_EQ(F.Read(Buf, 10, true), 4);
  EXPECT_EQ(std::string(Buf, 4), "6789");
  F.Seek(-1, 2);
  EXPECT_EQ(ErrorOf([&] { F.ReadString(S); }), 9217);

  // The error names the file.
  try {
    F.Seek(0, 2);
    F.Read(Buf, 1);
    FAIL();
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorTableName, F.FileName());
  }

  // A second engine file on an exclusively created file is refused.
  TEngineFile G;
  G.SetFileName(F.FileName());
  G.SetInMemory(IsMemory);
  EXPECT_EQ(ErrorOf([&] { G.OpenFile(); }), 11013);
  F.CloseFile();
  G.OpenFile();
  EXPECT_EQ(G.GetSize(), 266);
  EXPECT_EQ(ErrorOf([&] { G.RenameFile(F.FileName() + ".new"); }), 11013);
  EXPECT_EQ(ErrorOf([&] { G.DeleteFile(); }), 11013);
  G.CloseFile();
  G.RenameFile(F.FileName() + ".new");
  G.OpenFile();
  EXPECT_EQ(G.FileName(), F.FileName() + ".new");
  G.CloseFile();
  G.DeleteFile();
  EXPECT_FALSE(G.Exists());

  // An engine reset frees every file object; an engine file still holding
  // one closes without touching it.
  G.CreateFile();
  TDataEngine* E = DataEngine();
  {
    std::lock_guard<std::recursive_mutex> Guard(IsMemory ? E->FMemoryFileListSection : E->FPhysicalFileListSection);
    IsMemory ? E->FreeMemoryFiles() : E->FreePhysicalFiles();
  }
  G.CloseFile();
  EXPECT_FALSE(G.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Files, TEngineFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Memory" : "Disk"; });

}  // namespace
}  // namespace qorvel
