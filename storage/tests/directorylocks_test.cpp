#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "engine/engineerror.h"
#include "foundation/faultinjection.h"
#include "foundation/platform.h"
#include "locktest.h"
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

}  // namespace
}  // namespace qorvel
