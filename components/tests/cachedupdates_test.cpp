// Cached updates of a table component: changes kept in the copy until
// applied, and a record that fails to apply handled each way.
#include <gtest/gtest.h>

#include "components/recorddataset.h"
#include "components/tests/datasetfixture.h"
#include "engine/engineerror.h"
#include "host/sysutils.h"

namespace qorvel {
namespace {

// Each test starts with three records in "people" and compares two views of the data: WalkForward
// reads through the component and so sees the cached copy, while StoredIds shows what the table
// itself holds.
class CachedUpdatesTest : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 3);
  }
  // A record written to the table behind the cached dataset's back.
  void WriteRecord(const std::string& Table, int32_t Id) {
    // A cursor of its own on the same engine database goes around the component, so a caching
    // dataset does not see the new record. The buffer is sized after the cursor is open and
    // initialised before field 1, the ID, is put.
    TDataCursor C(Db, false);
    C.SetTableName(Table);
    C.OpenCursor(false, false);
    std::vector<uint8_t> Rec(C.RecordSize());
    C.InitRecord(Rec.data());
    C.PutField(1, Rec.data(), &Id, false, false);
    C.AppendRecord(Rec.data(), false, true, false, false, false);
    C.CloseCursor(true);
  }
  static void AppendId(TQORVELTable& T, int32_t Id) {
    T.Append();
    T.FieldByName("ID")->SetAsInteger(Id);
    T.Post();
  }
};

TEST_F(CachedUpdatesTest, ChangesReachTheTableOnlyWhenApplied) {
  TQORVELTable& T = NewTable();
  T.Open();
  T.BeginCachedUpdates();
  EXPECT_TRUE(T.CachingUpdates());
  EXPECT_EQ(WalkForward(T), Range(1, 3));
  AppendId(T, 7);
  T.First();
  T.Delete();
  EXPECT_EQ(WalkForward(T), (std::vector<int32_t>{2, 3, 7}));
  // The copy already shows 2, 3, 7 here, yet the table still holds 1 to 3.
  EXPECT_EQ(StoredIds(), Range(1, 3));
  T.ApplyCachedUpdates();
  EXPECT_FALSE(T.CachingUpdates());
  EXPECT_EQ(StoredIds(), (std::vector<int32_t>{2, 3, 7}));
  EXPECT_EQ(WalkForward(T), (std::vector<int32_t>{2, 3, 7}));

  T.BeginCachedUpdates();
  AppendId(T, 8);
  T.CancelCachedUpdates();
  EXPECT_FALSE(T.CachingUpdates());
  EXPECT_EQ(WalkForward(T), (std::vector<int32_t>{2, 3, 7}));
  // Closing while caching drops the changes.
  T.BeginCachedUpdates();
  AppendId(T, 9);
  T.Close();
  EXPECT_FALSE(T.CachingUpdates());
  EXPECT_EQ(StoredIds(), (std::vector<int32_t>{2, 3, 7}));
}

TEST_F(CachedUpdatesTest, ApplyErrorHandledEachWay) {
  // ID 10 is cached as new and meanwhile written to the table, so applying
  // it breaks the unique index; ID 12 applies cleanly after it.
  struct Case {
    TUpdateAction Action;
    const char* Outcome;
    std::vector<int32_t> Stored;
  };
  // 10 is in each list because WriteRecord stored it. Fail and abort stop there, so 12 is missing;
  // skip goes on to 12; retry stores the cached record as 11.
  const Case Cases[] = {
      {TUpdateAction::uaFail, "engine", {1, 2, 3, 10}},
      {TUpdateAction::uaAbort, "abort", {1, 2, 3, 10}},
      {TUpdateAction::uaSkip, "ok", {1, 2, 3, 10, 12}},
      {TUpdateAction::uaRetry, "ok", {1, 2, 3, 10, 11, 12}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Outcome + std::string(" ") + std::to_string(int(C.Action)));
    // Each action gets a table of its own, so records left by one case cannot disturb the next.
    const std::string Table = "people" + std::to_string(int(C.Action));
    CreatePeople(Db, Table, 3);
    TQORVELTable& T = NewTable(Table);
    T.Open();
    int Calls = 0;
    T.OnCachedUpdateError = [&](TQORVELDataSet& Sender, TQORVELRecord& R, const std::exception&, TUpdateType Type,
                                TUpdateAction& Action) {
      EXPECT_EQ(&Sender, &T);
      EXPECT_EQ(Type, TUpdateType::utInsert);
      EXPECT_EQ(R.GetFieldValue("ID").AsInt64(), Calls == 0 ? 10 : 11);
      ++Calls;
      // Retrying with ID 10 would break the index again, so the handler renumbers the record
      // first.
      if (C.Action == TUpdateAction::uaRetry && Calls == 1) R.SetFieldValue("ID", Variant::FromInteger(11));
      // A second call answers with fail, which keeps a retry that fails again from looping.
      Action = Calls == 1 ? C.Action : TUpdateAction::uaFail;
    };
    T.BeginCachedUpdates();
    AppendId(T, 10);
    AppendId(T, 12);
    // Must come after caching has begun and before the apply; otherwise the clash would not arise
    // while applying.
    WriteRecord(Table, 10);
    std::string Outcome = "ok";
    try {
      T.ApplyCachedUpdates();
    } catch (const EQORVELEngineError&) {
      Outcome = "engine";
    } catch (const EAbort&) {
      Outcome = "abort";
    }
    EXPECT_EQ(Outcome, C.Outcome);
    EXPECT_EQ(Calls, 1);
    EXPECT_FALSE(T.CachingUpdates());
    EXPECT_EQ(StoredIds(Table), C.Stored);
    T.Close();
  }
}

TEST_F(CachedUpdatesTest, DetailTableRestsItsMasterLinkWhileCaching) {
  CreatePeople(Db, "groups", 3);
  TQORVELTable& Master = NewTable("groups", "ByID");
  TQORVELTable& Detail = NewTable("people", "ByID");
  TDataSource Source;
  Source.SetDataSet(&Master);
  Master.Open();
  Detail.SetMasterSource(&Source);
  Detail.SetMasterFields("ID");
  Detail.Open();
  Master.Last();
  EXPECT_EQ(WalkForward(Detail), (std::vector<int32_t>{3}));
  Detail.BeginCachedUpdates();
  // Caching takes the master link off, and cancelling puts back both source and fields. The master
  // stands on 1 by then, so the detail changes from 3 to 1.
  EXPECT_EQ(Detail.MasterSource(), nullptr);
  // The master moves, the cached copy of its details stays.
  Master.First();
  EXPECT_EQ(WalkForward(Detail), (std::vector<int32_t>{3}));
  Detail.CancelCachedUpdates();
  EXPECT_EQ(Detail.MasterSource(), &Source);
  EXPECT_EQ(Detail.MasterFields(), "ID");
  EXPECT_EQ(WalkForward(Detail), (std::vector<int32_t>{1}));
  Detail.Close();
  // The fixture's table outlives the local Source, so the link is removed first.
  Detail.SetMasterSource(nullptr);
}

}  // namespace
}  // namespace qorvel
