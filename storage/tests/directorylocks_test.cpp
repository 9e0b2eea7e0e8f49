#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "engine/engineerror.h"
#include "foundation/faultinjection.h"
#include "foundation/platform.h"
#include "locktest.h"
#include "storage/lockqueue.h"
#include "storage/recordlocks.h"

namespace qorvel {
namespace {

struct TRaised {
  uint16_t Code = 0;
  std::string Database;
  std::string Table;
};

template <class TAction>
TRaised RaisedBy(TAction&& Action) {
  try {
    Action();
  } catch (const EQORVELEngineError& E) {
    return {E.ErrorCode, E.ErrorDatabaseName, E.ErrorTableName};
  }
  return {};
}

// ---------------------------------------------------------------------------
// The table list
// ---------------------------------------------------------------------------

TEST_F(TLockTest, LockFileBytesAfterRegisteringTables) {
  Owner.Tables = {"Customer", "orders"};
  {
    TDataDirectoryLocks Locks(&Owner);
    Locks.Open();
    EXPECT_EQ(LockFileBytes(), LockFileImage(1, {"Customer", "orders"}));

    EXPECT_EQ(Locks.AddDataTable("items")->TableID(), 3u);
    EXPECT_EQ(LockFileBytes(), LockFileImage(2, {"Customer", "orders", "items"}));
    // A known name, in any case, is found without a rewrite.
    EXPECT_EQ(Locks.AddDataTable("CUSTOMER")->TableID(), 1u);
    EXPECT_EQ(Locks.FindDataTable("ITEMS"), 2);
    EXPECT_EQ(Locks.FindDataTable("none"), -1);
    EXPECT_EQ(LockFileBytes(), LockFileImage(2, {"Customer", "orders", "items"}));
  }

  // A later opener reads the list and keeps the IDs; the folder listing no
  // longer matters, and a deleted table keeps its entry.
  Owner.Tables = {"zeta"};
  TDataDirectoryLocks Again(&Owner);
  Again.Open();
  ASSERT_EQ(Again.DataTableLocksList().size(), 3u);
  EXPECT_EQ(Again.DataTableLocksList()[2]->TableName(), "items");
  EXPECT_EQ(Again.DataTableLocksList()[2]->TableID(), 3u);
  EXPECT_EQ(Again.UpdateCount(), 2u);
  EXPECT_EQ(Again.AddDataTable("zeta")->TableID(), 4u);
  EXPECT_EQ(LockFileBytes(), LockFileImage(3, {"Customer", "orders", "items", "zeta"}));
}

TEST_F(TLockTest, StaleBytesPastTheListAreIgnoredAndUpdateCountWraps) {
  // The file is never shortened: bytes past 4 + Size are old data.
  std::vector<uint8_t> Image = LockFileImage(2147483647, {"a"});
  Image.insert(Image.end(), {5, 'o', 'l', 'd', 'e', 'r'});
  WriteBytes(Dir + "qorvel.lck", Image);

  TDataDirectoryLocks Locks(&Owner);
  Locks.Open();
  ASSERT_EQ(Locks.DataTableLocksList().size(), 1u);
  EXPECT_EQ(Locks.AddDataTable("b")->TableID(), 2u);
  std::vector<uint8_t> Expected = LockFileImage(1, {"a", "b"});
  Expected.insert(Expected.end(), Image.begin() + static_cast<ptrdiff_t>(Expected.size()), Image.end());
  EXPECT_EQ(LockFileBytes(), Expected);
}

TEST_F(TLockTest, TheLastTableFitsAndTheNextRaisesDatabaseFull) {
  std::vector<std::string> Names;
  for (int I = 1; I < MaxDataTables; ++I) Names.push_back("t" + std::to_string(I));
  WriteBytes(Dir + "qorvel.lck", LockFileImage(7, Names));
  TDataDirectoryLocks Locks(&Owner);
  Locks.Open();
  EXPECT_EQ(Locks.AddDataTable("last")->TableID(), 4096u);
  const std::vector<uint8_t> Full = LockFileBytes();

  TRaised R = RaisedBy([&] { Locks.AddDataTable("one too many"); });
  EXPECT_EQ(R.Code, QORVEL_DATABASEFULL);
  EXPECT_EQ(R.Database, Owner.GetProperDataDirectoryName());
  EXPECT_EQ(LockFileBytes(), Full);
  EXPECT_EQ(Locks.DataTableLocksList().size(), 4096u);
  // The write lock was given back.
  Locks.WriteLockFile();
  Locks.WriteUnlockFile();
}

// Damaged table lists: an entry past the size, a size past the file, below
// 4 or beyond any list, and a count no write stores.
std::vector<std::pair<const char*, std::vector<uint8_t>>> DamagedLists() {
  std::vector<uint8_t> PastEnd = LockFileImage(9, {"abc"});
  PastEnd[8] = 10;
  std::vector<uint8_t> Short = LockFileImage(9, {"abc", "def"});
  Short.resize(Short.size() - 2);
  std::vector<uint8_t> SmallSize = LockFileImage(9, {});
  SmallSize[4] = 3;
  std::vector<uint8_t> HugeSize = LockFileImage(9, {});
  HugeSize[7] = 0x40;
  std::vector<uint8_t> Negative = LockFileImage(9, {});
  Negative[7] = 0x80;
  return {{"entry past size", PastEnd}, {"size past file", Short},   {"size below 4", SmallSize},
          {"huge size", HugeSize},      {"negative size", Negative}, {"zero count", LockFileImage(0, {"abc"})},
          {"too short for its head", {1, 0, 0}}};
}

// The list only serves the processes that have the lock file open: with no
// other opener a damaged list is written anew, from the entries the object
// knows when it registers a table, from the folder's tables when it opens.
TEST_F(TLockTest, DamagedListIsWrittenAnewWhenNobodyElseHasIt) {
  for (const auto& [Name, Bytes] : DamagedLists()) {
    SCOPED_TRACE(Name);
    Owner.Tables = {"t1", "t2"};
    WriteBytes(Dir + "qorvel.lck", LockFileImage(1, {"abc"}));
    {
      TDataDirectoryLocks Locks(&Owner);
      Locks.Open();
      ASSERT_EQ(Locks.DataTableLocksList().size(), 1u);
      WriteBytes(Dir + "qorvel.lck", Bytes);
      EXPECT_EQ(Locks.AddDataTable("x")->TableID(), 2u);
      EXPECT_EQ(Locks.AddDataTable("abc")->TableID(), 1u);
    }
    {
      TDataDirectoryLocks Again(&Owner);
      Again.Open();
      EXPECT_FALSE(Again.ReadOnly());
      ASSERT_EQ(Again.DataTableLocksList().size(), 2u);
      EXPECT_EQ(Again.FindDataTable("x"), 1);
    }
    WriteBytes(Dir + "qorvel.lck", Bytes);
    TDataDirectoryLocks Fresh(&Owner);
    Fresh.Open();
    EXPECT_FALSE(Fresh.ReadOnly());
    ASSERT_EQ(Fresh.DataTableLocksList().size(), 2u);
    EXPECT_EQ(Fresh.FindDataTable("t2"), 1);
    EXPECT_EQ(Fresh.AddDataTable("y")->TableID(), 3u);
  }
}

// A process that holds the lock file open the way a database does: a read
// lock on its share byte, until told to go.
class THoldingChild {
public:
  explicit THoldingChild(const std::string& FileName) {
    if (pipe(FReady) != 0 || pipe(FGo) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      int Fd = open(FileName.c_str(), O_RDWR | O_CLOEXEC);
      struct flock L {};
      L.l_type = F_RDLCK;
      L.l_whence = SEEK_SET;
      L.l_start = static_cast<off_t>(OSShareLockByte);
      L.l_len = 1;
      const char Held = Fd >= 0 && fcntl(Fd, F_OFD_SETLK, &L) == 0 ? 1 : 0;
      if (write(FReady[1], &Held, 1) != 1) _exit(1);
      char Go = 0;
      if (read(FGo[0], &Go, 1) < 0) _exit(1);
      _exit(0);
    }
    char Held = 0;
    FHeld = read(FReady[0], &Held, 1) == 1 && Held == 1;
  }
  ~THoldingChild() { Release(); }
  bool Held() const { return FHeld; }
  void Release() {
    if (FPid <= 0) return;
    const char Go = 1;
    const bool Told = write(FGo[1], &Go, 1) == 1;
    if (!Told) kill(FPid, SIGKILL);
    int Status = 0;
    waitpid(FPid, &Status, 0);
    FPid = -1;
    for (int Fd : {FReady[0], FReady[1], FGo[0], FGo[1]}) close(Fd);
  }

private:
  int FReady[2] = {-1, -1};
  int FGo[2] = {-1, -1};
  pid_t FPid = -1;
  bool FHeld = false;
};

// While another process (or another database object of this process) has
// the lock file open, a damaged list is reported as the corruption it is,
// naming the lock file, and nothing is written; the lock-file write lock is
// given back. Once the other process is gone the list is written anew.
TEST_F(TLockTest, DamagedListHeldElsewhereIsReported) {
  for (const auto& [Name, Bytes] : DamagedLists()) {
    SCOPED_TRACE(Name);
    WriteBytes(Dir + "qorvel.lck", LockFileImage(1, {"abc"}));
    TDataDirectoryLocks Locks(&Owner);
    Locks.Open();
    WriteBytes(Dir + "qorvel.lck", Bytes);
    {
      TDataDirectoryLocks Other(&Owner);
      TRaised R = RaisedBy([&] { Other.Open(); });
      EXPECT_EQ(R.Code, QORVEL_HEADERCORRUPT) << "another database object of this process has it";
    }
    THoldingChild Child(Dir + "qorvel.lck");
    ASSERT_TRUE(Child.Held());
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
      TRaised R = RaisedBy([&] { Locks.AddDataTable("x"); });
      EXPECT_EQ(R.Code, QORVEL_HEADERCORRUPT);
      EXPECT_EQ(R.Database, Owner.GetProperDataDirectoryName());
      EXPECT_EQ(R.Table, Dir + "qorvel.lck");
      EXPECT_EQ(LockFileBytes(), Bytes);
    }
    Locks.WriteLockFile();
    Locks.WriteUnlockFile();
    {
      TDataDirectoryLocks Fresh(&Owner);
      EXPECT_EQ(RaisedBy([&] { Fresh.Open(); }).Code, QORVEL_HEADERCORRUPT);
    }
    Child.Release();
    EXPECT_EQ(Locks.AddDataTable("x")->TableID(), 2u);
  }
}

TEST_F(TLockTest, FailedListWriteForgetsTheNewEntry) {
  // The first write of a rewrite is the update count, the second the list.
  for (uint32_t Nth : {1u, 2u}) {
    SCOPED_TRACE(Nth);
    Owner.Tables = {"a"};
    std::filesystem::remove(Dir + "qorvel.lck");
    TDataDirectoryLocks Locks(&Owner);
    Locks.Open();
    {
      TFaultInjector Faults;
      Faults.FailNth(TSysCallKind::Write, Nth, ENOSPC);
      EXPECT_EQ(RaisedBy([&] { Locks.AddDataTable("b"); }).Code, QORVEL_WRITEERR);
    }
    EXPECT_EQ(Locks.DataTableLocksList().size(), 1u);
    EXPECT_EQ(Locks.AddDataTable("b")->TableID(), 2u);
    EXPECT_EQ(LockFileBytes(), LockFileImage(Nth == 1 ? 2 : 3, {"a", "b"}));
  }
}

// The list is read and written at fixed offsets: a seek that fails
// cannot send it elsewhere in the file.
TEST_F(TLockTest, ListInputOutputNeedsNoSeek) {
  Owner.Tables = {"a"};
  TDataDirectoryLocks Locks(&Owner);
  Locks.Open();
  {
    TFaultInjector Faults;
    Faults.FailNth(TSysCallKind::Seek, 1, EIO, true);
    EXPECT_EQ(Locks.AddDataTable("b")->TableID(), 2u);
    EXPECT_EQ(Faults.Calls(TSysCallKind::Seek), 0u);
  }
  EXPECT_EQ(LockFileBytes(), LockFileImage(2, {"a", "b"}));
  TDataDirectoryLocks Other(&Owner);
  Other.Open();
  EXPECT_EQ(Other.AddDataTable("b")->TableID(), 2u);
}

TEST_F(TLockTest, NoLockFileMeansReadOnlyAndNothingLocked) {
  Owner.Directory = Dir + "missing/";
  TDataDirectoryLocks Locks(&Owner);
  Locks.Open();
  EXPECT_TRUE(Locks.ReadOnly());
  TDataTableLocks* T = Locks.AddDataTable("t");
  EXPECT_EQ(T->TableID(), 1u);
  EXPECT_EQ(Locks.AddDataTable("u")->TableID(), 2u);
  // Every lock succeeds without a file; the states are still kept.
  EXPECT_TRUE(T->WriteLock(true));
  EXPECT_FALSE(T->ReadLock());
  T->WriteUnlock(true);
  EXPECT_TRUE(T->LockStates().Empty());
  Locks.TransLockDataDirectory();
  Locks.TransUnlockDataDirectory();
}

// ---------------------------------------------------------------------------
// Exclusion: two database objects of one process, on disk and in memory
// ---------------------------------------------------------------------------

class TTwoObjectsTest : public TLockTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    TLockTest::SetUp();
    Owner.InMemory = GetParam();
  }
};

TEST_P(TTwoObjectsTest, ExcludeEachOtherLikeTwoProcesses) {
  TDataDirectoryLocks A(&Owner), B(&Owner);
  A.Open();
  B.Open();
  ASSERT_FALSE(A.ReadOnly());
  ASSERT_FALSE(B.ReadOnly());
  TDataTableLocks* TA = A.AddDataTable("t");
  TDataTableLocks* UA = A.AddDataTable("u");
  // B learns A's entries when it registers.
  TDataTableLocks* UB = B.AddDataTable("U");
  TDataTableLocks* TB = B.AddDataTable("t");
  EXPECT_EQ(TB->TableID(), TA->TableID());
  EXPECT_EQ(UB->TableID(), UA->TableID());
  EXPECT_EQ(B.AddDataTable("v")->TableID(), 3u);

  // Readers share; a writer excludes readers and writers of that table only.
  EXPECT_TRUE(TA->ReadLock());
  EXPECT_TRUE(TB->ReadLock());
  EXPECT_EQ(RaisedBy([&] { UB->WriteLock(true); }).Code, 0);
  UB->WriteUnlock(true);
  EXPECT_EQ(RaisedBy([&] { TA->WriteLock(false); }).Code, QORVEL_WRITELOCK);
  TA->ReadUnlock();
  TB->ReadUnlock();
  EXPECT_TRUE(TA->WriteLock(true));
  EXPECT_EQ(RaisedBy([&] { TB->ReadLock(); }).Code, QORVEL_READLOCK);
  EXPECT_EQ(RaisedBy([&] { TB->TransLock(); }).Code, QORVEL_TRANSLOCK);
  EXPECT_TRUE(UB->ReadLock());
  UB->ReadUnlock();
  TA->WriteUnlock(true);
  EXPECT_TRUE(TB->ReadLock());
  TB->ReadUnlock();

  // The directory transaction lock excludes every table transaction byte;
  // the transaction-write lock excludes every table read and write.
  A.TransLockDataDirectory();
  EXPECT_EQ(RaisedBy([&] { UB->TransLock(); }).Code, QORVEL_TRANSLOCK);
  EXPECT_EQ(RaisedBy([&] { B.TransLockDataDirectory(); }).Code, QORVEL_TRANSLOCK);
  EXPECT_TRUE(UB->ReadLock());
  UB->ReadUnlock();
  A.TransWriteLockDataDirectory();
  EXPECT_EQ(RaisedBy([&] { UB->ReadLock(); }).Code, QORVEL_READLOCK);
  EXPECT_EQ(RaisedBy([&] { B.TransWriteLockDataDirectory(); }).Code, QORVEL_TRANSLOCK);
  // A's own entries are marked as covered, so its table locks take nothing.
  EXPECT_FALSE(TA->ReadLock());
  EXPECT_FALSE(TA->WriteLock(true));
  A.TransWriteUnlockDataDirectory();
  A.TransUnlockDataDirectory();
  EXPECT_TRUE(TA->LockStates().Empty());
  B.TransLockDataDirectory();
  B.TransUnlockDataDirectory();

}

INSTANTIATE_TEST_SUITE_P(Locks, TTwoObjectsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Memory" : "Disk"; });

// ---------------------------------------------------------------------------
// Retries and the errors when they run out
// ---------------------------------------------------------------------------

TEST_F(TLockTest, ExhaustedRetriesRaiseTheirErrorsWithNames) {
  TDataDirectoryLocks A(&Owner), B(&Owner);
  A.Open();
  B.Open();
  TDataTableLocks* TA = A.AddDataTable("t");
  TDataTableLocks* TB = B.AddDataTable("t");
  const std::string Db = Owner.GetProperDataDirectoryName();

  TEngineFile DataFile;
  DataFile.SetFileName(Dir + "t.dat");
  DataFile.CreateFile();
  TDataFileLocks RA(DataFile, Db, "t"), RB(DataFile, Db, "t");

  struct TCase {
    const char* Name;
    std::function<void()> Hold, Release, Attempt, Undo;  // Undo: what a later successful attempt took
    uint16_t Code;
    bool NamesTable;
  };
  const TCase Cases[] = {
      {"read lock", [&] { TA->WriteLock(false); }, [&] { TA->WriteUnlock(false); }, [&] { TB->ReadLock(); },
       [&] { TB->ReadUnlock(); }, QORVEL_READLOCK, true},
      {"write lock", [&] { TA->ReadLock(); }, [&] { TA->ReadUnlock(); }, [&] { TB->WriteLock(false); },
       [&] { TB->WriteUnlock(false); }, QORVEL_WRITELOCK, true},
      {"transaction byte of a write", [&] { TA->TransLock(); }, [&] { TA->TransUnlock(); },
       [&] { TB->WriteLock(true); }, [&] { TB->WriteUnlock(true); }, QORVEL_WRITELOCK, true},
      {"table transaction", [&] { TA->TransLock(); }, [&] { TA->TransUnlock(); }, [&] { TB->TransLock(); },
       [&] { TB->TransUnlock(); }, QORVEL_TRANSLOCK, false},
      {"directory transaction", [&] { TA->TransLock(); }, [&] { TA->TransUnlock(); },
       [&] { B.TransLockDataDirectory(); }, [&] { B.TransUnlockDataDirectory(); }, QORVEL_TRANSLOCK, false},
      {"directory transaction-write", [&] { TA->ReadLock(); }, [&] { TA->ReadUnlock(); },
       [&] { B.TransWriteLockDataDirectory(); }, [&] { B.TransWriteUnlockDataDirectory(); }, QORVEL_TRANSLOCK,
       false},
      {"record", [&] { RA.LockRecord(7, 0, 0); }, [&] { RA.UnlockRecord(7); }, [&] { RB.LockRecord(7, 2, 1); },
       [&] { RB.UnlockRecord(7); }, QORVEL_RECLOCKFAILED, true},
      {"record 0", [] {}, [] {}, [&] { RB.LockRecord(0, 2, 1); }, nullptr, QORVEL_RECLOCKFAILED, true},
      {"table lock", [&] { RA.LockRecord(7, 0, 0); }, [&] { RA.UnlockRecord(7); }, [&] { RB.LockTable(2, 1); },
       [&] { RB.UnlockTable(); }, QORVEL_LOCKED, true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Hold();
    const TLockStates Before = TB->LockStates();
    TRaised R = RaisedBy(C.Attempt);
    EXPECT_EQ(R.Code, C.Code);
    EXPECT_EQ(R.Database, Db);
    EXPECT_EQ(R.Table, C.NamesTable ? "t" : "");
    EXPECT_EQ(TB->LockStates(), Before);  // a failed lock leaves the states alone
    C.Release();
    if (C.Undo) {
      // Once the holder lets go the same attempt succeeds.
      EXPECT_EQ(RaisedBy(C.Attempt).Code, 0);
      C.Undo();
    }
    EXPECT_TRUE(TA->LockStates().Empty());
    EXPECT_TRUE(TB->LockStates().Empty());
  }

  // A semaphore that is held elsewhere answers false.
  ASSERT_TRUE(RA.LockSemaphore(3, 0, 0));
  EXPECT_FALSE(RB.LockSemaphore(3, 2, 1));
  EXPECT_TRUE(RA.UnlockSemaphore(3));
  EXPECT_FALSE(RA.UnlockSemaphore(3));
  EXPECT_TRUE(RB.LockSemaphore(3, 2, 1));
  EXPECT_TRUE(RB.UnlockSemaphore(3));
}

// The lock-file locks give up after their retries with their own errors:
// 10221 for the read lock, 10223 for the write lock, each naming the
// database; registering a table meets the write lock's error.
TEST_F(TLockTest, LockFileLocksRunOutOfRetries) {
  TDataDirectoryLocks A(&Owner), B(&Owner);
  A.Open();
  B.Open();
  B.SetLockFileRetriesForTest(2);
  const std::string Db = Owner.GetProperDataDirectoryName();
  A.WriteLockFile();
  TRaised R = RaisedBy([&] { B.ReadLockFile(); });
  EXPECT_EQ(R.Code, QORVEL_LOCKREADLOCK);
  EXPECT_EQ(R.Database, Db);
  EXPECT_EQ(RaisedBy([&] { B.WriteLockFile(); }).Code, QORVEL_LOCKWRITELOCK);
  EXPECT_EQ(RaisedBy([&] { B.AddDataTable("new"); }).Code, QORVEL_LOCKWRITELOCK);
  A.WriteUnlockFile();
  A.ReadLockFile();  // readers share; a writer waits for them all
  EXPECT_EQ(RaisedBy([&] { B.ReadLockFile(); }).Code, 0);
  B.ReadUnlockFile();
  R = RaisedBy([&] { B.WriteLockFile(); });
  EXPECT_EQ(R.Code, QORVEL_LOCKWRITELOCK);
  EXPECT_EQ(R.Database, Db);
  A.ReadUnlockFile();
  EXPECT_EQ(RaisedBy([&] { B.WriteLockFile(); }).Code, 0);
  B.WriteUnlockFile();
  EXPECT_EQ(B.AddDataTable("new")->TableID(), 1u);
}

// ---------------------------------------------------------------------------
// A failing write lock gives back only what it took
// ---------------------------------------------------------------------------

TEST_F(TLockTest, FailingWriteLockKeepsATransactionByteItDidNotTake) {
  TDataDirectoryLocks A(&Owner), B(&Owner);
  A.Open();
  B.Open();
  TDataTableLocks* TA = A.AddDataTable("t");
  TDataTableLocks* TB = B.AddDataTable("t");
  const TLockStates TransOnly{lsTransLocked};

  // B writes, so A's region is taken (without the byte: false).
  ASSERT_FALSE(TB->WriteLock(false));
  ASSERT_TRUE(TB->LockStates().Contains(lsWriteLocked));

  // A restricted transaction of A holds the byte; the failed write keeps it.
  ASSERT_TRUE(TA->TransLock());
  EXPECT_EQ(RaisedBy([&] { TA->WriteLock(true); }).Code, QORVEL_WRITELOCK);
  EXPECT_EQ(TA->LockStates(), TransOnly);
  EXPECT_EQ(RaisedBy([&] { TB->TransLock(); }).Code, QORVEL_TRANSLOCK);
  TA->TransUnlock();

  // Under A's directory transaction lock the byte is covered, not taken.
  A.TransLockDataDirectory();
  EXPECT_EQ(RaisedBy([&] { TA->WriteLock(true); }).Code, QORVEL_WRITELOCK);
  EXPECT_EQ(TA->LockStates(), TransOnly);
  EXPECT_EQ(RaisedBy([&] { TB->TransLock(); }).Code, QORVEL_TRANSLOCK);
  A.TransUnlockDataDirectory();
  EXPECT_TRUE(TA->LockStates().Empty());

  // Outside a transaction the byte this call took goes back.
  EXPECT_EQ(RaisedBy([&] { TA->WriteLock(true); }).Code, QORVEL_WRITELOCK);
  EXPECT_TRUE(TA->LockStates().Empty());
  EXPECT_TRUE(TB->TransLock());
  TB->TransUnlock();
  TB->WriteUnlock(true);

  // With the region free the call takes both and says it took the byte.
  EXPECT_TRUE(TA->WriteLock(true));
  EXPECT_EQ(TA->LockStates(), (TLockStates{lsTransLocked, lsWriteLocked}));
  TA->WriteUnlock(true);
  ASSERT_TRUE(TA->TransLock());
  EXPECT_FALSE(TA->WriteLock(true));  // the transaction's byte is not this call's
  TA->WriteUnlock(true);
  EXPECT_TRUE(TA->LockStates().Empty());
}

// ---------------------------------------------------------------------------
// Processes that open a new database at once agree on the table IDs
// ---------------------------------------------------------------------------

TEST_F(TLockTest, ProcessesOpeningANewDatabaseAgreeOnTableIDs) {
  Owner.Tables = {"base"};
  const std::vector<std::string> Mine = {"a", "b", "c", "d", "e", "f"};
  const std::vector<std::string> Theirs = {"f", "e", "d", "c", "b", "a"};
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    close(Pipe[0]);
    uint8_t IDs[6] = {};
    {
      TDataDirectoryLocks Locks(&Owner);
      Locks.Open();
      for (size_t I = 0; I < Theirs.size(); ++I) IDs[I] = static_cast<uint8_t>(Locks.AddDataTable(Theirs[I])->TableID());
    }
    _exit(write(Pipe[1], IDs, sizeof IDs) == static_cast<ssize_t>(sizeof IDs) ? 0 : 1);
  }
  close(Pipe[1]);
  std::vector<uint32_t> MyIDs;
  {
    TDataDirectoryLocks Locks(&Owner);
    Locks.Open();
    for (const std::string& N : Mine) MyIDs.push_back(Locks.AddDataTable(N)->TableID());
  }
  uint8_t IDs[6] = {};
  ASSERT_EQ(read(Pipe[0], IDs, sizeof IDs), static_cast<ssize_t>(sizeof IDs));
  close(Pipe[0]);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);

  TDataDirectoryLocks Check(&Owner);
  Check.Open();
  ASSERT_EQ(Check.DataTableLocksList().size(), 7u);
  EXPECT_EQ(Check.FindDataTable("base"), 0);
  for (size_t I = 0; I < Mine.size(); ++I) {
    EXPECT_EQ(static_cast<uint32_t>(Check.FindDataTable(Mine[I]) + 1), MyIDs[I]) << Mine[I];
    EXPECT_EQ(static_cast<uint32_t>(Check.FindDataTable(Theirs[I]) + 1), IDs[I]) << Theirs[I];
  }
}

// ---------------------------------------------------------------------------
// Waiters of one process take turns
// ---------------------------------------------------------------------------

// Many threads, each with its own database object on the folder, take and
// let go a lock in a loop while the others want it too. Lock attempts are
// bounded by a retry count far above what one turn of every other thread
// costs, yet far below what a waiter polling among them all could need:
// every attempt must succeed, and no two threads may hold the lock at once.
TEST_F(TLockTest, WaitersOfOneProcessTakeTurnsWithoutRunningOut) {
  TDataEngine* E = DataEngine();
  E->FReadLockRetries = E->FWriteLockRetries = E->FTransLockRetries = 250;
  constexpr int Threads = 24;
  constexpr int Rounds = 40;
  struct TCase {
    const char* Name;
    // What thread I does in one round (it holds the lock while Hold runs).
    std::function<void(TDataDirectoryLocks&, int, const std::function<void()>&)> Round;
  };
  const auto Directory = [](TDataDirectoryLocks& L, int, const std::function<void()>& Hold) {
    L.TransLockDataDirectory();
    Hold();
    L.TransUnlockDataDirectory();
  };
  const auto Writer = [](TDataDirectoryLocks& L, const std::function<void()>& Hold) {
    TDataTableLocks* T = L.DataTableLocksList()[0];
    T->WriteLock(true);
    Hold();
    T->WriteUnlock(true);
  };
  const TCase Cases[] = {
      {"directory transaction lock", Directory},
      {"directory transaction-write lock",
       [](TDataDirectoryLocks& L, int, const std::function<void()>& Hold) {
         L.TransWriteLockDataDirectory();
         Hold();
         L.TransWriteUnlockDataDirectory();
       }},
      // Writes outside a transaction take the table's transaction byte,
      // which the directory transaction lock covers.
      {"table writes against directory transactions",
       [&](TDataDirectoryLocks& L, int I, const std::function<void()>& Hold) {
         if (I % 2 == 0) Directory(L, I, Hold);
         else Writer(L, Hold);
       }},
      // Readers share the table's region; a writer needs it whole.
      {"table writes against readers",
       [&](TDataDirectoryLocks& L, int I, const std::function<void()>& Hold) {
         if (I % 3 != 0) {
           TDataTableLocks* T = L.DataTableLocksList()[0];
           T->ReadLock();
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
           T->ReadUnlock();
         } else {
           Writer(L, Hold);
         }
       }},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<std::unique_ptr<TDataDirectoryLocks>> Locks;
    for (int I = 0; I < Threads; ++I) {
      Locks.push_back(std::make_unique<TDataDirectoryLocks>(&Owner));
      Locks.back()->Open();
      Locks.back()->AddDataTable("t");
    }
    std::atomic<int> Inside{0}, Overlaps{0}, Failures{0};
    std::atomic<uint16_t> Code{0};
    const std::function<void()> Hold = [&] {
      if (Inside.fetch_add(1) != 0) ++Overlaps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Inside.fetch_sub(1);
    };
    std::vector<std::thread> Workers;
    for (int I = 0; I < Threads; ++I)
      Workers.emplace_back([&, I] {
        for (int R = 0; R < Rounds; ++R) {
          try {
            C.Round(*Locks[static_cast<size_t>(I)], I, Hold);
          } catch (const EQORVELEngineError& Error) {
            ++Failures;
            Code = Error.ErrorCode;
          }
        }
      });
    for (std::thread& W : Workers) W.join();
    EXPECT_EQ(Failures.load(), 0) << "last error " << Code.load();
    EXPECT_EQ(Overlaps.load(), 0);
    EXPECT_EQ(LockQueueWaiters(), 0);
  }
}

// A waiter that gives up, or whose attempt throws, leaves the queue, and the
// one behind it gets its turn; a lock that another process holds is waited
// out within the retries by the waiters of this process, whatever their
// place in the queue.
TEST_F(TLockTest, WaitersLeaveTheQueueWhenTheyGiveUpOrFail) {
  const TLockQueueFile File{~uint64_t{0}, 42};
  const TLockRange Range{100, 10};
  std::atomic<bool> Held{true};
  const auto Attempt = [&] { return !Held.load(); };
  // Foreign: nobody here holds it, so every period counts for everybody.
  EXPECT_FALSE(QueuedRetryLock(File, Range, false, 3, 1, Attempt, [] { return false; }));
  EXPECT_EQ(LockQueueWaiters(), 0);

  // The first waiter fails inside its attempt; the second, queued behind it
  // for an overlapping range, then takes the lock once it is let go.
  std::atomic<bool> FirstQueued{false}, Thrown{false};
  std::thread First([&] {
    try {
      QueuedRetryLock(File, Range, false, 1000, 1,
                      [&] {
                        // The try before queueing sees nobody waiting.
                        if (LockQueueWaiters() >= 1) FirstQueued = true;
                        if (LockQueueWaiters() == 2) throw std::runtime_error("cut");
                        return false;
                      },
                      [] { return true; });
    } catch (const std::runtime_error&) {
      Thrown = true;
    }
  });
  while (!FirstQueued) std::this_thread::yield();
  bool Second = QueuedRetryLock(File, {105, 1}, false, 1000, 1, [&] { return Thrown.load(); }, [] { return true; });
  First.join();
  EXPECT_TRUE(Second);
  EXPECT_TRUE(Thrown);
  EXPECT_EQ(LockQueueWaiters(), 0);

  // Two threads queued on a lock another process holds both give up.
  std::atomic<int> GaveUp{0};
  std::vector<std::thread> Waiters;
  for (int I = 0; I < 2; ++I)
    Waiters.emplace_back([&] {
      if (!QueuedRetryLock(File, Range, false, 5, 1, Attempt, [] { return false; })) ++GaveUp;
    });
  for (std::thread& W : Waiters) W.join();
  EXPECT_EQ(GaveUp.load(), 2);
  EXPECT_EQ(LockQueueWaiters(), 0);
}

// The holder is another process: the directory transaction lock of this
// process's threads gives up with 10229 after its retries, queue or not.
TEST_F(TLockTest, LockHeldByAnotherProcessIsWaitedOutWithinTheRetries) {
  TDataDirectoryLocks A(&Owner), B(&Owner);
  A.Open();
  B.Open();
  const TLockRange Region = LockMap::DirectoryTransRegion(*DataEngine());
  int Ready[2], Done[2];
  ASSERT_EQ(pipe(Ready), 0);
  ASSERT_EQ(pipe(Done), 0);
  pid_t Child = fork();
  if (Child == 0) {
    close(Done[1]);
    int Fd = open((Dir + "qorvel.lck").c_str(), O_RDWR | O_CLOEXEC);
    struct flock L {};
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    L.l_start = static_cast<off_t>(Region.Offset);
    L.l_len = static_cast<off_t>(Region.Length);
    char Byte = Fd >= 0 && fcntl(Fd, F_OFD_SETLK, &L) == 0 ? 'y' : 'n';
    if (write(Ready[1], &Byte, 1) != 1) _exit(1);
    _exit(read(Done[0], &Byte, 1) >= 0 ? 0 : 1);
  }
  char Byte = 0;
  ASSERT_EQ(read(Ready[0], &Byte, 1), 1);
  ASSERT_EQ(Byte, 'y');
  TRaised RA, RB;
  std::thread TA([&] { RA = RaisedBy([&] { A.TransLockDataDirectory(); }); });
  std::thread TB([&] { RB = RaisedBy([&] { B.TransLockDataDirectory(); }); });
  TA.join();
  TB.join();
  close(Done[1]);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  close(Ready[0]);
  close(Ready[1]);
  close(Done[0]);
  EXPECT_EQ(RA.Code, QORVEL_TRANSLOCK);
  EXPECT_EQ(RB.Code, QORVEL_TRANSLOCK);
  EXPECT_EQ(LockQueueWaiters(), 0);
  A.TransLockDataDirectory();  // once the other process is gone
  A.TransUnlockDataDirectory();
}

}  // namespace
}  // namespace qorvel
