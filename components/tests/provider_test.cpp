// The provider interface of the datasets and the table component: changes
// applied by OnUpdateRecord or by the update SQL object's statements with
// the key's old values, the database's transactions and statements under
// the provider flag, key fields, parameters as ranges, update errors.
#include <gtest/gtest.h>

#include "components/tests/datasetfixture.h"
#include "components/updatesql.h"
#include "engine/errors.h"

namespace qorvel {
namespace {

class ProviderTest : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 5);
    // The changes come from another table of the same layout, as a
    // provider's delta would.
    CreatePeople(Db, "delta", 5);
  }
  void TearDown() override {
    if (Db->InTransaction()) Db->RollbackTransaction(false);
    Updates.reset();
    TDataSetTest::TearDown();
  }
  std::string NameOf(int32_t Id) {
    TQORVELTable& T = NewTable();
    T.Open();
    const std::string Name = T.FindKey({Variant::FromInteger(Id)}) ? T.FieldByName("Name")->AsString() : "";
    T.Close();
    return Name;
  }
  std::unique_ptr<TQORVELUpdateSQL> Updates = std::make_unique<TQORVELUpdateSQL>();
};

TEST_F(ProviderTest, UpdateObjectStatementsApplyInsertUpdateAndDeleteByKey) {
  TQORVELTable& T = NewTable();
  T.SetUpdateObject(Updates.get());
  Updates->SetInsertSQL("INSERT INTO people (ID, Name) VALUES (:ID, :Name)");
  Updates->SetModifySQL("UPDATE people SET ID = :ID, Name = :Name WHERE ID = :OLD_ID");
  Updates->SetDeleteSQL("DELETE FROM people WHERE ID = :OLD_ID");
  TQORVELTable& Delta = NewTable("delta");
  Delta.Open();

  // Modify: the key's old value finds the row, the new values change it.
  ASSERT_TRUE(Delta.FindKey({Variant::FromInteger(3)}));
  Delta.Edit();
  Delta.FieldByName("ID")->SetAsInteger(30);
  Delta.FieldByName("Name")->SetAsString("changed");
  EXPECT_TRUE(T.PSUpdateRecord(TUpdateKind::ukModify, Delta));
  Delta.Cancel();
  EXPECT_EQ(NameOf(30), "changed");

  // Insert.
  Delta.Insert();
  Delta.FieldByName("ID")->SetAsInteger(77);
  Delta.FieldByName("Name")->SetAsString("new");
  EXPECT_TRUE(T.PSUpdateRecord(TUpdateKind::ukInsert, Delta));
  Delta.Cancel();

  // Delete.
  ASSERT_TRUE(Delta.FindKey({Variant::FromInteger(2)}));
  Delta.Edit();
  EXPECT_TRUE(T.PSUpdateRecord(TUpdateKind::ukDelete, Delta));
  Delta.Cancel();
  EXPECT_EQ(StoredIds(), (std::vector<int32_t>{1, 4, 5, 30, 77}));

  // A statement that finds no row reports a changed record; the database
  // was held only while the statements ran.
  ASSERT_TRUE(Delta.FindKey({Variant::FromInteger(3)}));
  Delta.Edit();
  EXPECT_EQ(DatabaseMessage([&] { T.PSUpdateRecord(TUpdateKind::ukModify, Delta); }), SRecordChanged);
  Delta.Cancel();
  EXPECT_EQ(T.DBFlags(), 0);
  EXPECT_EQ(DbComponent->RefCount(), 1);  // the delta table's

  // Without a statement for the kind nothing is applied here.
  Updates->SetDeleteSQL("");
  EXPECT_FALSE(T.PSUpdateRecord(TUpdateKind::ukDelete, Delta));
}

TEST_F(ProviderTest, OnUpdateRecordComesFirstAndDecidesByItsAction) {
  TQORVELTable& T = NewTable();
  TQORVELTable& Delta = NewTable("delta");
  Delta.Open();
  EXPECT_FALSE(T.PSUpdateRecord(TUpdateKind::ukModify, Delta));

  std::vector<TUpdateKind> Seen;
  TUpdateAction Answer = TUpdateAction::uaApplied;
  T.OnUpdateRecord = [&](TDataSet& D, TUpdateKind Kind, TUpdateAction& Action) {
    EXPECT_EQ(&D, &Delta);
    EXPECT_EQ(Action, TUpdateAction::uaFail);
    Seen.push_back(Kind);
    Action = Answer;
  };
  T.SetUpdateObject(Updates.get());
  Updates->SetDeleteSQL("DELETE FROM people WHERE ID = :ID");
  EXPECT_TRUE(T.PSUpdateRecord(TUpdateKind::ukDelete, Delta));
  EXPECT_EQ(StoredIds(), Range(1, 5));  // the handler applied it
  // A handler that does not apply the change leaves it to the update object.
  Answer = TUpdateAction::uaSkip;
  EXPECT_TRUE(T.PSUpdateRecord(TUpdateKind::ukDelete, Delta));
  EXPECT_EQ(StoredIds(), Range(2, 5));
  EXPECT_EQ(Seen, (std::vector<TUpdateKind>{TUpdateKind::ukDelete, TUpdateKind::ukDelete}));
}

TEST_F(ProviderTest, TransactionsAndStatementsHoldTheDatabase) {
  TQORVELTable& T = NewTable();
  EXPECT_FALSE(T.PSInTransaction());
  T.PSStartTransaction();
  EXPECT_TRUE(T.PSInTransaction());
  EXPECT_NE(T.DBFlags() & (1u << dbfProvider), 0u);
  // A second start is refused and the running transaction keeps the
  // database held.
  EXPECT_EQ(DatabaseMessage([&] { T.PSStartTransaction(); }), "Database 'db' already has an active transaction");
  EXPECT_NE(T.DBFlags() & (1u << dbfProvider), 0u);
  EXPECT_EQ(DbComponent->RefCount(), 1);
  EXPECT_EQ(T.PSExecuteStatement("DELETE FROM people WHERE ID = ?", {{"", ftInteger, Variant::FromInteger(1)}}), 1);
  EXPECT_EQ(T.PSExecuteStatement("DELETE FROM people WHERE ID > 3", {}), 2);
  T.PSEndTransaction(false);
  EXPECT_FALSE(T.PSInTransaction());
  EXPECT_EQ(T.DBFlags(), 0);
  EXPECT_EQ(StoredIds(), Range(1, 5));

  T.PSStartTransaction();
  T.PSExecuteStatement("DELETE FROM people WHERE ID = 5", {});
  T.PSEndTransaction(true);
  EXPECT_EQ(StoredIds(), Range(1, 4));
  // A transaction that ended underneath is the database's error; the flag
  // goes all the same.
  T.PSStartTransaction();
  Db->RollbackTransaction(false);
  EXPECT_EQ(DatabaseMessage([&] { T.PSEndTransaction(true); }), "Database 'db' has no active transaction");
  EXPECT_EQ(T.DBFlags(), 0);
  // A failing start leaves the flag clear.
  Db->StartTransaction(false, nullptr);
  EXPECT_NE(DatabaseMessage([&] { T.PSStartTransaction(); }), "");
  EXPECT_EQ(T.DBFlags(), 0);
  Db->RollbackTransaction(false);

  std::unique_ptr<TDataSet> Result;
  T.PSExecuteStatement("SELECT * FROM people WHERE ID > 2", {}, Result);
  ASSERT_NE(Result, nullptr);
  EXPECT_TRUE(Result->Active());
  EXPECT_EQ(Result->RecordCount(), 2);
  Result.reset();
  TQORVELTable& Other = NewTable();
  Other.SetSessionName("nowhere");
  EXPECT_EQ(DatabaseMessage([&] { Other.PSInTransaction(); }), "Session name 'nowhere' is not valid");
}

TEST_F(ProviderTest, TableNameKeyFieldsOrderAndParams) {
  TQORVELTable& T = NewTable("", "");
  T.PSSetCommandText("");
  EXPECT_EQ(T.PSGetTableName(), "");
  T.PSSetCommandText("people");
  EXPECT_EQ(T.PSGetTableName(), "people");
  EXPECT_FALSE(T.PSIsSQLBased());
  EXPECT_TRUE(T.PSIsSQLSupported());
  EXPECT_EQ(T.PSGetQuoteChar(), "\"");
  // The first unique index whose fields the dataset has gives the key (the
  // engine's own primary index is on the record ID); a marked field comes
  // first.
  T.Open();
  EXPECT_EQ(T.PSGetKeyFields(), "ID");
  T.FieldByName("Name")->SetProviderFlags(pfInKey);
  EXPECT_EQ(T.PSGetKeyFields(), "Name");
  T.FieldByName("Name")->SetProviderFlags(0);
  EXPECT_EQ(T.PSGetDefaultOrder()->Fields(), "ID");
  T.SetIndexName("ByName");
  EXPECT_EQ(T.PSGetDefaultOrder()->Name(), "ByName");
  EXPECT_EQ(T.PSGetIndexDefs(ixUnique).size(), 2u);  // the primary index and ByID
  T.Close();
  T.SetIndexName("ByID");

  // Empty parameters leave a closed table closed; given ones open it on
  // their range, by position or by name.
  T.PSSetParams({});
  EXPECT_FALSE(T.Active());
  T.PSSetParams({{"", ftInteger, Variant::FromInteger(4)}});
  ASSERT_TRUE(T.Active());
  EXPECT_TRUE(T.Ranged());
  EXPECT_EQ(WalkForward(T), (std::vector<int32_t>{4}));
  T.PSSetParams({{"ID", ftInteger, Variant::FromInteger(2)}});
  EXPECT_EQ(WalkForward(T), (std::vector<int32_t>{2}));
  T.PSSetParams({});
  EXPECT_FALSE(T.Ranged());
  EXPECT_EQ(WalkForward(T), Range(1, 5));
  EXPECT_TRUE(T.IsSequenced());
}

TEST_F(ProviderTest, UpdateErrorsCarryTheEngineCode) {
  TQORVELTable& T = NewTable();
  const auto Engine = T.PSGetUpdateException(std::make_exception_ptr(EQORVELEngineError(QORVEL_KEYVIOL)), nullptr);
  EXPECT_EQ(Engine->ErrorCode(), QORVEL_KEYVIOL);
  EXPECT_EQ(Engine->PreviousError(), 0);
  EXPECT_TRUE(Engine->OriginalException());
  const auto Other = T.PSGetUpdateException(std::make_exception_ptr(EDatabaseError("plain")), Engine.get());
  EXPECT_EQ(Other->Message(), "plain");
  EXPECT_EQ(Other->ErrorCode(), 0);
  EXPECT_EQ(Other->PreviousError(), QORVEL_KEYVIOL);
}

}  // namespace
}  // namespace qorvel
