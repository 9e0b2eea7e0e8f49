// Record, table and semaphore locks through the cursor, buffer flushing and
// the table's information.
#include <memory>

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
