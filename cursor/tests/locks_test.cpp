// Record, table and semaphore locks through the cursor, buffer flushing and
// the table's information.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "foundation/syscalls.h"

namespace qorvel {
namespace {

// Whether record R is locked against Other: Other tries to lock it and
// gives back at once what it got.
bool LockedElsewhere(TDataCursor& Other, int32_t R) {
  const bool Locked = ErrorOf([&] { Other.LockRecord(R); }) == QORVEL_RECLOCKFAILED;
  if (!Locked) Other.UnlockRecord(R, false);
  return Locked;
}

class CursorLocksTest : public TCursorTest {
protected:
  void SetUp() override {
    TCursorTest::SetUp();
    CreateTable(Db, "l", {});
    Fill(Db, "l", Numbers(10));
  }
};

TEST_F(CursorLocksTest, RecordAndTableLocksFollowTheTablesRules) {
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l"));
  ASSERT_TRUE(C->SetToRecordNumber(3));
  C->LockRecord(0);
  EXPECT_TRUE(C->RecordIsLocked());
  EXPECT_EQ(ErrorOf([&] { C->LockRecord(0); }), QORVEL_RECLOCKFAILED);
  // The table lock waits for no record lock of its own.
  EXPECT_EQ(ErrorOf([&] { C->LockTable(); }), QORVEL_LOCKED);
  C->UnlockRecord(C->GetPhysicalRecordNumber(), false);
  EXPECT_FALSE(C->RecordIsLocked());
  EXPECT_EQ(ErrorOf([&] { C->UnlockRecord(5, false); }), QORVEL_UNLOCKFAILED);
  C->LockTable();
  EXPECT_TRUE(C->TableIsLocked());
  // Under the table lock a record lock does nothing and succeeds.
  EXPECT_EQ(ErrorOf([&] { C->LockRecord(4); }), 0);
  C->UnlockTable();
  EXPECT_FALSE(C->TableIsLocked());
  EXPECT_FALSE(C->LockSemaphore(0));
  EXPECT_FALSE(C->LockSemaphore(1025));
  EXPECT_TRUE(C->LockSemaphore(1024));
  EXPECT_TRUE(C->UnlockSemaphore(1024));
  EXPECT_FALSE(C->UnlockSemaphore(1024));
}

// Record locks of a transaction, taken in scattered order, stay what
// another process sees until the commit, which releases exactly them (and
// no lock the cursor still holds for itself).
TEST_F(CursorLocksTest, TransactionRecordLocksSeenByAnotherProcessUntilCommit) {
  constexpr int32_t Count = 300;
  Fill(Db, "l", Numbers(Count - 10));
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l"));
  // Every third record in a scattered order, so that most held bytes lie
  // apart, then every record of 100 to 160 (one run of neighbours); two
  // stay locked past the commit, one of them inside the run. Both processes
  // know the lists before the fork.
  std::vector<int32_t> Order;
  for (int32_t I = 0; I < Count; I += 3) Order.push_back((I * 97) % Count + 1);
  for (int32_t R = 100; R <= 160; ++R)
    if (R % 3 != 1) Order.push_back(R);
  const int32_t Kept[] = {Order[5], 130};
  std::vector<bool> InTransaction(Count + 1, false), AfterCommit(Count + 1, false);
  for (int32_t R : Order) InTransaction[size_t(R)] = true;
  for (int32_t R : Kept) AfterCommit[size_t(R)] = true;
  // The number of records the other process finds otherwise than Held.
  auto Probe = [&](TDataCursor& Other, const std::vector<bool>& Held) {
    int32_t Wrong = 0;
    for (int32_t R = 1; R <= Count; ++R) {
      const bool Locked = LockedElsewhere(Other, R);
      if (Locked != Held[size_t(R)]) ++Wrong;
    }
    return Wrong;
  };
  std::unique_ptr<TChildDatabase> Child;
  std::unique_ptr<TDataCursor> Other;
  TChildScript Script({[&] {
                         Child = std::make_unique<TChildDatabase>(Dir);
                         Other.reset(NewCursor(Child->Db, "l"));
                         return 1;
                       },
                       [&] { return Probe(*Other, InTransaction); }, [&] { return Probe(*Other, AfterCommit); }});
  ASSERT_EQ(Script.Next(), 1);
  Db->StartTransaction(false, nullptr);
  for (size_t I = 0; I < Order.size(); ++I) {
    C->LockRecord(Order[I]);
    if (Order[I] != Kept[0] && Order[I] != Kept[1]) C->UnlockRecord(Order[I], false);
    if (I == 10) {  // a record the transaction holds, locked again
      C->LockRecord(Order[I]);
      C->UnlockRecord(Order[I], false);
    }
  }
  EXPECT_EQ(Script.Next(), 0);
  Db->CommitTransaction(false, true, false);
  EXPECT_EQ(Script.Next(), 0);
  for (int32_t R : Kept) C->UnlockRecord(R, false);
}

// Appends in a transaction hold their records' locks against another
// process until the transaction ends, however their bytes were taken; at
// the end every byte goes (also those of records never appended) except
// that of a record the cursor still holds for itself. A rollback frees
// them all.
TEST_F(CursorLocksTest, AppendedRecordLocksLastTheTransactionAndNoMore) {
  constexpr int32_t Appended = 70, Probed = 200, Kept = 40;
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l"));
  // The records of 1 .. Upto that the other process finds otherwise than
  // locked exactly from From to To. The bytes beyond the last record are
  // probed only once no transaction runs: no record has them yet.
  auto Probe = [](TDataCursor& Other, int32_t From, int32_t To, int32_t Upto) {
    int32_t Wrong = 0;
    for (int32_t R = 1; R <= Upto; ++R) {
      const bool Locked = LockedElsewhere(Other, R);
      if (Locked != (R >= From && R <= To)) ++Wrong;
    }
    return Wrong;
  };
  std::unique_ptr<TChildDatabase> Child;
  std::unique_ptr<TDataCursor> Other;
  TChildScript Script({[&] {
                         Child = std::make_unique<TChildDatabase>(Dir);
                         Other.reset(NewCursor(Child->Db, "l"));
                         return 1;
                       },
                       [&] { return Probe(*Other, 11, 10 + Appended, 10 + Appended); },
                       [&] { return Probe(*Other, Kept, Kept, Probed); },
                       [&] { return Probe(*Other, 11 + Appended, 10 + 2 * Appended, 10 + 2 * Appended); },
                       [&] { return Probe(*Other, 1, 0, Probed); }});
  ASSERT_EQ(Script.Next(), 1);
  std::vector<uint8_t> B(size_t(TDataCursorTestPeer::RecordSize(*C)));
  auto AppendRows = [&] {
    for (int32_t I = 0; I < Appended; ++I) {
      C->InitRecord(B.data());
      WriteRow(B.data(), {false, 1000 + I, "a" + std::to_string(I)});
      C->AppendRecord(B.data(), true, true, false, false, false);
    }
  };
  Db->StartTransaction(false, nullptr);
  AppendRows();
  ASSERT_EQ(C->GetTotalRecordCount(), 10 + Appended);
  C->LockRecord(Kept);  // an appended record the cursor goes on holding
  EXPECT_EQ(Script.Next(), 0);
  Db->CommitTransaction(false, true, false);
  EXPECT_EQ(Script.Next(), 0);
  C->UnlockRecord(Kept, false);

  // More appends, rolled back.
  Db->StartTransaction(false, nullptr);
  AppendRows();
  EXPECT_EQ(Script.Next(), 0);
  Db->RollbackTransaction(false);
  EXPECT_EQ(Script.Next(), 0);
  EXPECT_EQ(C->GetTotalRecordCount(), 10 + Appended);
}

// A record lock beyond the table's records in a transaction takes the
// bytes of the next ones with it; a record it passes over (locked out of
// order) is one any lock can take again, by this object or another, and
// none stays held once the transaction is over.
TEST_F(CursorLocksTest, RecordsPassedOverBeyondTheTableCanBeLockedAgain) {
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l"));
  TDataDirectory* OtherDb = OpenDatabase(NewSession(), "other");
  std::unique_ptr<TDataCursor> Other(NewCursor(OtherDb, "l"));
  Db->StartTransaction(false, nullptr);
  C->LockRecord(11);
  C->LockRecord(14);
  EXPECT_EQ(ErrorOf([&] { Other->LockRecord(12); }), 0);
  Other->UnlockRecord(12, false);
  for (int32_t R : {12, 13, 15}) EXPECT_EQ(ErrorOf([&] { C->LockRecord(R); }), 0) << R;
  EXPECT_EQ(ErrorOf([&] { C->LockRecord(14); }), QORVEL_RECLOCKFAILED);
  for (int32_t R : {11, 12, 13, 14, 15}) EXPECT_EQ(ErrorOf([&] { Other->LockRecord(R); }), QORVEL_RECLOCKFAILED) << R;
  for (int32_t R : {11, 12, 13, 14, 15}) C->UnlockRecord(R, false);
  Db->CommitTransaction(false, true, false);
  for (int32_t R = 1; R <= 100; ++R) {
    EXPECT_EQ(ErrorOf([&] { Other->LockRecord(R); }), 0) << R;
    Other->UnlockRecord(R, false);
  }
  Other.reset();
}

// A write refused before it changed anything (here a duplicate of a unique
// key) gives back at once the record lock this transaction took for it,
// under either lock protocol: another process can lock the record before
// the commit, with the caller still seeing the key violation. A record the
// transaction changed, or held before the refused write, stays locked
// until the commit.
TEST_F(CursorLocksTest, RefusedWriteInTransactionReleasesItsNewLock) {
  CreateTable(Db, "u", {MakeIndex("ByID", {{1}}, true)});
  Fill(Db, "u", Numbers(10));
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "u"));
  auto IDOf = [&](int32_t Record) {
    int32_t ID = 0;
    EXPECT_TRUE(C->SetToRecordNumber(Record));
    std::memcpy(&ID, TDataCursorTestPeer::CurrentRecord(*C)->Data() + IntOffset + 1, 4);
    return ID;
  };
  // An edit of Record whose ID becomes NewID; the error code it raised.
  auto Edit = [&](int32_t Record, int32_t NewID, bool Pessimistic) -> uint16_t {
    Session->SetLockProtocol(Pessimistic ? lpPessimistic : lpOptimistic);
    std::vector<uint8_t> B(size_t(TDataCursorTestPeer::RecordSize(*C)));
    EXPECT_TRUE(C->SetToRecordNumber(Record));
    C->GetCurrentRecord(B.data(), false);
    C->GetCurrentRecord(B.data(), true);
    std::memcpy(B.data() + IntOffset + 1, &NewID, 4);
    try {
      C->ModifyRecord(B.data(), true, true, false);
      return 0;
    } catch (const EQORVELEngineError& E) {
      EXPECT_NE(std::string(E.what()).find("Duplicate key found in the index 'ByID' of the table 'u'"),
                std::string::npos)
          << E.what();
      C->CancelRecord();
      return E.ErrorCode;
    }
  };
  // Records 1 and 2 refused (pessimistic, optimistic), 3 changed, 4 refused
  // after the transaction locked and released it, 5 changed and refused
  // later.
  const int32_t Records[] = {1, 2, 3, 4, 5};
  const int32_t Taken = IDOf(10);
  // Bit N - 1 for each of Records the other process can not lock.
  auto Probe = [&](TDataCursor& Other) {
    int32_t Locked = 0;
    for (int32_t R : Records) {
      if (LockedElsewhere(Other, R)) Locked |= 1 << (R - 1);
    }
    return Locked;
  };
  std::unique_ptr<TChildDatabase> Child;
  std::unique_ptr<TDataCursor> Other;
  TChildScript Script({[&] {
                         Child = std::make_unique<TChildDatabase>(Dir);
                         Other.reset(NewCursor(Child->Db, "u"));
                         return 1;
                       },
                       [&] { return Probe(*Other); }, [&] { return Probe(*Other); }});
  ASSERT_EQ(Script.Next(), 1);
  Db->StartTransaction(false, nullptr);
  EXPECT_EQ(Edit(1, Taken, true), QORVEL_KEYVIOL);
  EXPECT_EQ(Edit(2, Taken, false), QORVEL_KEYVIOL);
  EXPECT_EQ(Edit(3, 100, true), 0);
  ASSERT_TRUE(C->SetToRecordNumber(4));
  C->LockRecord(4);
  C->UnlockRecord(4, false);
  EXPECT_EQ(Edit(4, Taken, true), QORVEL_KEYVIOL);
  EXPECT_EQ(Edit(5, 101, false), 0);
  EXPECT_EQ(Edit(5, Taken, true), QORVEL_KEYVIOL);
  EXPECT_EQ(Script.Next(), (1 << 2) | (1 << 3) | (1 << 4));
  Db->CommitTransaction(false, true, false);
  EXPECT_EQ(Script.Next(), 0);
  EXPECT_EQ(IDOf(1) + IDOf(3) + IDOf(5), IDOf(1) + 100 + 101);
  Session->SetLockProtocol(lpPessimistic);
}

TEST_F(CursorLocksTest, ExclusiveCursorsSkipLocksAndFlushOnlyStamps) {
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l", true));
  C->LockTable();
  EXPECT_FALSE(C->TableIsLocked());
  C->LockRecord(2);
  EXPECT_EQ(ErrorOf([&] { C->UnlockRecord(2, false); }), 0);
  const int32_t Stamp = TDataCursorTestPeer::DataTable(*C)->GetLastDataUpdateStamp();
  C->FlushBuffers(false, false, true, false, false);
  EXPECT_NE(TDataCursorTestPeer::DataTable(*C)->GetLastDataUpdateStamp(), Stamp);
  EXPECT_EQ(TDataCursorTestPeer::LastDataUpdateStamp(*C), TDataCursorTestPeer::DataTable(*C)->GetLastDataUpdateStamp());
}

TEST_F(CursorLocksTest, TableInformationOpenAndClosed) {
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l"));
  EXPECT_EQ(C->GetTableSize(), C->GetDataFileSize() + C->GetIndexFileSize());
  EXPECT_GT(C->GetTableSize(), 0);
  EXPECT_EQ(C->GetPhysicalRecordsUsed(), 10);
  EXPECT_EQ(C->GetDescription(), "cursor table");
  const TDateTime Open = C->GetLastUpdated();
  EXPECT_FALSE(C->GetEncrypted());
  EXPECT_EQ(C->GetCurrentRecordBuffer(), TDataCursorTestPeer::CurrentRecord(*C)->Data());
  C->CloseCursor(true);
  EXPECT_EQ(C->GetTableSize(), 0);
  EXPECT_EQ(C->GetDescription(), "cursor table");
  EXPECT_NEAR(C->GetLastUpdated(), Open, 1e-6);
  EXPECT_FALSE(C->GetEncrypted());
}

// Another process taking the table the moment a commit's first block
// reaches the data file (or before the commit starts): from then on every
// lock this process asks for is refused, while its releases pass.
class TLockRefusal {
public:
  explicit TLockRefusal(const std::string& DataFile) : FSaved(SysCalls) {
    struct stat St;
    DataInode() = ::stat(DataFile.c_str(), &St) == 0 ? St.st_ino : 0;
    Refusing() = false;
    SysCalls.PWrite = [](int Fd, const void* B, size_t N, off_t O) -> ssize_t {
      Wrote(Fd);
      return DefaultSysCalls().PWrite(Fd, B, N, O);
    };
    SysCalls.Write = [](int Fd, const void* B, size_t N) -> ssize_t {
      Wrote(Fd);
      return DefaultSysCalls().Write(Fd, B, N);
    };
    SysCalls.Lock = [](int Fd, int Cmd, struct flock* L) {
      if (Refusing() && Cmd == F_OFD_SETLK && L->l_type != F_UNLCK) {
        errno = EAGAIN;
        return -1;
      }
      return DefaultSysCalls().Lock(Fd, Cmd, L);
    };
  }
  ~TLockRefusal() { SysCalls = FSaved; }
  TLockRefusal(const TLockRefusal&) = delete;
  TLockRefusal& operator=(const TLockRefusal&) = delete;

  static bool& Refusing() {
    static bool R = false;
    return R;
  }

private:
  static ino_t& DataInode() {
    static ino_t I = 0;
    return I;
  }
  static void Wrote(int Fd) {
    struct stat St;
    if (DefaultSysCalls().FStat(Fd, &St) == 0 && St.st_ino == DataInode()) Refusing() = true;
  }
  TSysCalls FSaved;
};

// A commit either reports success and its appends are there for everyone,
// or reports a failure and the rollback leaves nothing of them: a lock
// refused once the changes are in the files must not turn a done commit
// into a reported failure that no rollback can take back.
TEST_F(CursorLocksTest, CommitRefusedALockReportsWhatTheTableHolds) {
  const std::vector<std::string> Tables = {"l"};
  struct TCase {
    bool Restricted;
    bool RefuseFromStart;  // else from the commit's first data write on
  };
  for (const TCase& Case : {TCase{true, false}, TCase{false, false}, TCase{true, true}, TCase{false, true}}) {
    SCOPED_TRACE(std::string(Case.Restricted ? "restricted" : "unrestricted") +
                 (Case.RefuseFromStart ? ", refused from the start" : ", refused once written"));
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "l"));
    const int32_t Before = C->GetTotalRecordCount();
    Db->StartTransaction(false, Case.Restricted ? &Tables : nullptr);
    std::vector<uint8_t> B(size_t(TDataCursorTestPeer::RecordSize(*C)));
    for (int32_t I = 0; I < 2; ++I) {
      C->InitRecord(B.data());
      WriteRow(B.data(), {false, 500 + I, "c" + std::to_string(I)});
      C->AppendRecord(B.data(), true, true, false, false, false);
    }
    uint16_t Code = 0;
    {
      TLockRefusal Refusal(Dir + "l.dat");
      TLockRefusal::Refusing() = Case.RefuseFromStart;
      Code = ErrorOf([&] { Db->CommitTransaction(false, true, false); });
    }
    if (Code != 0) Db->RollbackTransaction(false);
    EXPECT_FALSE(Db->InTransaction());
    EXPECT_EQ(Code != 0, Case.RefuseFromStart) << Code;
    const int32_t Expected = Before + (Code == 0 ? 2 : 0);
    C->CloseCursor(false);
    C.reset();

    // What another process sees, and that it can write the table now.
    TDataSession* OtherSession = NewSession();
    TDataDirectory* OtherDb = OpenDatabase(OtherSession, "other");
    {
      std::unique_ptr<TDataCursor> Other(NewCursor(OtherDb, "l"));
      EXPECT_EQ(Other->GetTotalRecordCount(), Expected);
      OtherDb->StartTransaction(false, &Tables);
      EXPECT_EQ(ErrorOf([&] { Other->LockRecord(Before + 1); }), 0);
      OtherDb->CommitTransaction(false, true, false);
      Other->UnlockRecord(Before + 1, false);
      Other->CloseCursor(false);
    }
    OtherSession->CloseDataDirectory(OtherDb, false);
  }
}

}  // namespace
}  // namespace qorvel
