// The update SQL object: parameters from a record's new and old values,
// its queries' text, and a failed apply that leaves the tables unchanged.
#include <gtest/gtest.h>

#include "components/tests/datasetfixture.h"
#include "components/query.h"
#include "components/updatesql.h"
#include "engine/engineerror.h"

namespace qorvel {
namespace {

class UpdateSQLTest : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 3);
  }
  void TearDown() override {
    Updates.reset();
    if (Db->InTransaction()) Db->RollbackTransaction(false);
    TDataSetTest::TearDown();
  }
  // Appends a record with the given ID through a cursor of its own.
  void WriteRecord(int32_t Id) {
    TDataCursor C(Db, false);
    C.SetTableName("people");
    C.OpenCursor(false, false);
    std::vector<uint8_t> Rec(C.RecordSize());
    C.InitRecord(Rec.data());
    C.PutField(1, Rec.data(), &Id, false, false);
    C.AppendRecord(Rec.data(), false, true, false, false, false);
    C.CloseCursor(true);
  }
  std::unique_ptr<TQORVELUpdateSQL> Updates = std::make_unique<TQORVELUpdateSQL>();
};

TEST_F(UpdateSQLTest, ParamsTakeNewValuesOldValuesWithThePrefixAndKeepUnknownNames) {
  TQORVELTable& T = NewTable();
  T.Open();
  T.First();
  Updates->SetDataSet(&T);
  Updates->SetModifySQL("UPDATE people SET Name = :Name, ID = :ID WHERE ID = :old_id AND Name = :OLD_Name AND :other");
  TQORVELQuery& Q = Updates->Query(TUpdateKind::ukModify);
  ASSERT_EQ(Q.ParamCount(), 5);
  Q.ParamByName("other").SetAsInteger(42);
  T.Edit();
  T.FieldByName("Name")->SetAsString("edited");
  Updates->SetParams(TUpdateKind::ukModify);
  EXPECT_EQ(Q.ParamByName("Name").Value().AsString(), "edited");
  EXPECT_EQ(Q.ParamByName("ID").Value().AsInt64(), 1);  // unchanged: the old value
  EXPECT_EQ(Q.ParamByName("old_id").Value().AsInt64(), 1);
  EXPECT_EQ(Q.ParamByName("OLD_Name").Value().AsString(), "n1");
  EXPECT_TRUE(Q.ParamByName("Name").Bound());
  EXPECT_EQ(Q.ParamByName("other").Value().AsInt64(), 42);
  T.Cancel();

  // A new text reaches the made query; a later database name does not.
  Updates->SetModifySQL("DELETE FROM people WHERE ID = :k");
  EXPECT_EQ(Q.ParamCount(), 1);
  EXPECT_EQ(Q.Text(), "DELETE FROM people WHERE ID = ?");
  T.Close();
  T.SetDatabaseName("other");
  EXPECT_EQ(Q.DatabaseName(), "db");
}

TEST_F(UpdateSQLTest, BindingFollowsTheLastDataSetAndEndsWithEitherSide) {
  TQORVELTable& A = NewTable();
  TQORVELTable& B = NewTable();
  A.SetUpdateObject(Updates.get());
  EXPECT_EQ(Updates->GetDataSet(), &A);
  B.SetUpdateObject(Updates.get());
  EXPECT_EQ(Updates->GetDataSet(), &B);
  EXPECT_EQ(A.UpdateObject(), nullptr);
  Updates.reset();
  EXPECT_EQ(B.UpdateObject(), nullptr);
  {
    auto Other = std::make_unique<TQORVELUpdateSQL>();
    auto C = std::make_unique<TQORVELTable>();
    C->SetUpdateObject(Other.get());
    C.reset();
    EXPECT_EQ(Other->GetDataSet(), nullptr);
  }
}

TEST_F(UpdateSQLTest, FailedApplyChangesNothing) {
  // A record is written before the statement, which then changes no
  // record: "Update failed", and the record written is gone.
  TQORVELTable& T = NewTable();
  T.Open();
  Updates->SetDataSet(&T);
  Updates->SetDeleteSQL("DELETE FROM people WHERE ID = -1");
  TQORVELQuery& Q = Updates->Query(TUpdateKind::ukDelete);
  Q.BeforeExecute = [&](TQORVELQuery&) { WriteRecord(50); };
  EXPECT_EQ(DatabaseMessage([&] { Updates->Apply(TUpdateKind::ukDelete); }), SUpdateFailed);
  EXPECT_EQ(StoredIds(), Range(1, 3));
  EXPECT_FALSE(Db->InTransaction());

  // Inside a transaction the caller started, the caller decides.
  Db->StartTransaction(false, nullptr);
  EXPECT_EQ(DatabaseMessage([&] { Updates->Apply(TUpdateKind::ukDelete); }), SUpdateFailed);
  EXPECT_TRUE(Db->InTransaction());
  Db->RollbackTransaction(false);
  EXPECT_EQ(StoredIds(), Range(1, 3));
}

TEST_F(UpdateSQLTest, OnAJoinResultWithCachedUpdatesTheObjectWritesTheOneTableItNames) {
  // The result of a join is not a table the engine could write back; the
  // update object carries each edit to the table its statement names.
  std::vector<std::unique_ptr<TQORVELQuery>> Made;
  const auto Run = [&](const std::string& SQL) {
    Made.push_back(std::make_unique<TQORVELQuery>());
    TQORVELQuery& Q = *Made.back();
    Q.SetDirectDatabase(Db);
    Q.SetDatabaseName("db");
    Q.SetSQL(SQL);
    return &Q;
  };
  const auto StoredNames = [&] {
    TQORVELQuery& N = *Run("SELECT ID, Name FROM people ORDER BY ID");
    N.Open();
    std::vector<std::string> Names;
    for (N.First(); !N.Eof(); N.Next()) Names.push_back(N.FieldByName("Name")->AsString());
    N.Close();
    return Names;
  };
  Run("CREATE TABLE tags (ID INTEGER, Tag VARCHAR(10)); INSERT INTO tags VALUES (2, 'two'); "
      "INSERT INTO tags VALUES (3, 'three')")->ExecSQL();
  TQORVELQuery& Q = *Run("SELECT p.ID, p.Name, t.Tag FROM people p INNER JOIN tags t ON t.ID = p.ID ORDER BY p.ID");
  Q.Open();
  ASSERT_EQ(Q.RecordCount(), 2);
  Q.SetUpdateObject(Updates.get());
  Updates->SetModifySQL("UPDATE people SET Name = :Name WHERE ID = :OLD_ID");
  Q.BeforePost = [&](TDataSet&) { Updates->Apply(TUpdateKind::ukModify); };
  Q.BeginCachedUpdates();
  Q.First();
  Q.Edit();
  Q.FieldByName("Name")->SetAsString("second");
  Q.Post();
  Q.CancelCachedUpdates();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"n1", "second", "n3"}));
  EXPECT_FALSE(Db->InTransaction());

  // A statement that matches no row fails the post and changes nothing.
  Updates->SetModifySQL("UPDATE people SET Name = :Name WHERE ID = :OLD_ID AND Name = 'none'");
  Q.BeginCachedUpdates();
  Q.Last();
  Q.Edit();
  Q.FieldByName("Name")->SetAsString("third");
  EXPECT_EQ(DatabaseMessage([&] { Q.Post(); }), SUpdateFailed);
  Q.Cancel();
  Q.CancelCachedUpdates();
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"n1", "second", "n3"}));
}

}  // namespace
}  // namespace qorvel
