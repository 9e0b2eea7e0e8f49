// Record, table and semaphore locks through the cursor, buffer flushing and
// the table's information.
#include <memory>
#include <vector>

#include "cursor/tests/cursorfixture.h"

namespace qorvel {
namespace {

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
      const bool Locked = ErrorOf([&] { Other.LockRecord(R); }) == QORVEL_RECLOCKFAILED;
      if (!Locked) Other.UnlockRecord(R, false);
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

TEST_F(CursorLocksTest, ExclusiveCursorsSkipLocksAndFlushOnlyStamps) {
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l", true));
  C->LockTable();
  EXPECT_FALSE(C->TableIsLocked());
  C->LockRecord(2);
  EXPECT_EQ(ErrorOf([&] { C->UnlockRecord(2, false); }), 0);
  const int32_t Stamp = C->FDataTable->GetLastDataUpdateStamp();
  C->FlushBuffers(false, false, true, false, false);
  EXPECT_NE(C->FDataTable->GetLastDataUpdateStamp(), Stamp);
  EXPECT_EQ(C->FLastDataUpdateStamp, C->FDataTable->GetLastDataUpdateStamp());
}

TEST_F(CursorLocksTest, TableInformationOpenAndClosed) {
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "l"));
  EXPECT_EQ(C->GetTableSize(), C->GetDataFileSize() + C->GetIndexFileSize());
  EXPECT_GT(C->GetTableSize(), 0);
  EXPECT_EQ(C->GetPhysicalRecordsUsed(), 10);
  EXPECT_EQ(C->GetDescription(), "cursor table");
  const TDateTime Open = C->GetLastUpdated();
  EXPECT_FALSE(C->GetEncrypted());
  EXPECT_EQ(C->GetCurrentRecordBuffer(), C->FCurrentRecord->Data());
  C->CloseCursor(true);
  EXPECT_EQ(C->GetTableSize(), 0);
  EXPECT_EQ(C->GetDescription(), "cursor table");
  EXPECT_NEAR(C->GetLastUpdated(), Open, 1e-6);
  EXPECT_FALSE(C->GetEncrypted());
}

}  // namespace
}  // namespace qorvel
