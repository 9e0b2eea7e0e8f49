// A table component over an engine table of a few hundred records:
// navigation through rings of several sizes, bookmarks, editing while
// positioned, failed posts, and the record-buffer layout.
#include <gtest/gtest.h>

#include "components/params.h"
#include "components/tests/datasetfixture.h"
#include "engine/errors.h"

namespace qorvel {
namespace {

// Well above the largest buffer count used below, 64, so walking the table has to refill the ring
// many times.
constexpr int Rows = 300;

// The test parameter is the buffer count, which each test sets before opening the table. Results
// must not depend on it.
class DataSetNavigation : public TDataSetTest, public ::testing::WithParamInterface<int> {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", Rows);
  }
};

TEST_P(DataSetNavigation, WalksBothWaysAndMovesBy) {
  TQORVELTable& T = NewTable();
  T.SetBufferCount(GetParam());
  T.Open();
  EXPECT_EQ(T.RecordCount(), Rows);
  EXPECT_EQ(WalkForward(T), Range(1, Rows));
  EXPECT_TRUE(T.Eof());
  EXPECT_EQ(WalkBackward(T), Reversed(Range(1, Rows)));
  EXPECT_TRUE(T.Bof());

  T.First();
  // MoveBy returns the distance really travelled. From 1, 149 steps reach 150; from there -200
  // stops at the first record after 149 steps and sets Bof; from the last record +10 moves by 0.
  EXPECT_EQ(T.MoveBy(149), 149);
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 150);
  EXPECT_EQ(T.RecNo(), 150);
  EXPECT_EQ(T.MoveBy(-200), -149);
  EXPECT_TRUE(T.Bof());
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 1);
  T.Last();
  EXPECT_EQ(T.MoveBy(10), 0);
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), Rows);
  T.SetRecNo(42);
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 42);
}

TEST_P(DataSetNavigation, BookmarksReturnAndOrder) {
  TQORVELTable& T = NewTable();
  T.SetBufferCount(GetParam());
  T.Open();
  T.MoveBy(149);
  const TBookmark Middle = T.GetBookmark();
  T.Next();
  const TBookmark After = T.GetBookmark();
  T.Last();
  // The jump comes from the far end of the table, so record 150 has to be fetched again where the
  // ring is small. Next then gives 151, and two steps back give 149.
  T.GotoBookmark(Middle);
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 150);
  // Navigation from a bookmark carries on in order both ways.
  T.Next();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 151);
  T.MoveBy(-2);
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 149);

  EXPECT_EQ(T.CompareBookmarks(&Middle, &After), -1);
  EXPECT_EQ(T.CompareBookmarks(&After, &Middle), 1);
  EXPECT_EQ(T.CompareBookmarks(&Middle, &Middle), 0);
  const TBookmark Missing;
  // A missing bookmark orders after a present one.
  EXPECT_EQ(T.CompareBookmarks(&Missing, &Middle), 1);
  EXPECT_EQ(T.CompareBookmarks(&Middle, &Missing), -1);
  EXPECT_EQ(T.CompareBookmarks(&Missing, &Missing), 0);

  EXPECT_TRUE(T.BookmarkValid(&Middle));
  T.GotoBookmark(Middle);
  // After a delete the following record becomes current, here 151, and a bookmark to the deleted
  // record is no longer valid.
  T.Delete();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 151);
  EXPECT_FALSE(T.BookmarkValid(&Middle));
}

TEST_P(DataSetNavigation, InsertsAndDeletesWhilePositioned) {
  TQORVELTable& T = NewTable();
  T.SetBufferCount(GetParam());
  T.Open();
  T.MoveBy(99);
  ASSERT_EQ(T.FieldByName("ID")->AsInteger(), 100);
  // Insert opens the new record in front of 100, but records are read in ID order, so after the
  // post 1000 stands behind 300 and Prior leads to 300.
  T.Insert();
  EXPECT_EQ(T.State(), TDataSetState::dsInsert);
  T.FieldByName("ID")->SetAsInteger(1000);
  T.FieldByName("Name")->SetAsString("new");
  T.Post();
  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 1000);
  EXPECT_EQ(T.RecordCount(), Rows + 1);
  T.Prior();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), Rows);

  T.First();
  // Nine steps from the first record reach ID 10. Deleting it shows 11, and Prior then skips the
  // gap to 9.
  T.MoveBy(9);
  T.Delete();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 11);
  T.Prior();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 9);

  // A cancelled insert leaves the position and the table as they were.
  T.Insert();
  T.FieldByName("ID")->SetAsInteger(2000);
  T.Cancel();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 9);
  T.Last();
  // The last record is 1000, added above. With nothing after it, the delete falls back to the
  // record before, 300.
  T.Delete();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), Rows);
  EXPECT_TRUE(T.Eof() || T.FieldByName("ID")->AsInteger() == Rows);

  std::vector<int32_t> Expected = Range(1, Rows);
  // Index 9 is ID 10. Since 1000 was added and deleted again, 10 is the one difference from the
  // starting rows, both in the component and in the stored table.
  Expected.erase(Expected.begin() + 9);
  EXPECT_EQ(WalkForward(T), Expected);
  EXPECT_EQ(StoredIds(), Expected);
}

// From a single buffer up to 64, so that refilling at the ring's edges happens at different
// records in each run.
INSTANTIATE_TEST_SUITE_P(Rings, DataSetNavigation, ::testing::Values(1, 2, 7, 64));

class DataSetEditing : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 20);
  }
};

TEST_F(DataSetEditing, EditPostsAndTheCursorReadsItBack) {
  TQORVELTable& T = NewTable();
  T.Open();
  T.MoveBy(4);
  T.Edit();
  EXPECT_EQ(T.State(), TDataSetState::dsEdit);
  // Changing the key from 5 to 500 moves the record to the end of the order. The dataset follows
  // it after the post, and Last finds the same record.
  T.FieldByName("ID")->SetAsInteger(500);
  EXPECT_TRUE(T.Modified());
  T.Post();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 500);
  T.Last();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 500);
  std::vector<int32_t> Expected = Range(1, 20);
  // Index 4 is ID 5, the record that became 500.
  Expected.erase(Expected.begin() + 4);
  Expected.push_back(500);
  EXPECT_EQ(StoredIds(), Expected);

  // Cancel of an edit restores the shown values.
  T.First();
  T.Edit();
  T.FieldByName("Name")->SetAsString("changed");
  T.Cancel();
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n1");
}

TEST_F(DataSetEditing, FailedPostLeavesTheRecordInEdit) {
  TQORVELTable& T = NewTable();
  T.Open();
  T.Append();
  T.FieldByName("ID")->SetAsInteger(3);  // the unique index has it already
  // A key violation leaves the dataset in its insert state with the typed values intact, so the
  // same record can be corrected to 21 and posted without a new Append.
  EXPECT_EQ(EngineCode([&] { T.Post(); }), QORVEL_KEYVIOL);
  EXPECT_EQ(T.State(), TDataSetState::dsInsert);
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 3);
  T.FieldByName("ID")->SetAsInteger(21);
  T.Post();
  EXPECT_EQ(T.RecordCount(), 21);

  T.First();
  T.Edit();
  // The same rule for an edit: ID 1 changed to 2 clashes, the state stays dsEdit, and Cancel
  // brings 1 back.
  T.FieldByName("ID")->SetAsInteger(2);
  EXPECT_EQ(EngineCode([&] { T.Post(); }), QORVEL_KEYVIOL);
  EXPECT_EQ(T.State(), TDataSetState::dsEdit);
  T.Cancel();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 1);
}

TEST_F(DataSetEditing, ChangedByAnotherCursorFailsAtEdit) {
  TQORVELTable& A = NewTable();
  TQORVELTable& B = NewTable();
  A.Open();
  B.Open();
  B.Edit();
  B.FieldByName("Name")->SetAsString("other");
  B.Post();
  // A still holds the record as it was before B's post. The conflict is reported when A starts to
  // edit, before anything can be typed, and A stays in browse state until Refresh reads the new
  // values.
  EXPECT_EQ(EngineCode([&] { A.Edit(); }), QORVEL_KEYORRECDELETED);
  EXPECT_EQ(A.State(), TDataSetState::dsBrowse);
  A.Refresh();
  EXPECT_EQ(A.FieldByName("Name")->AsString(), "other");
}

TEST_F(DataSetEditing, WritesRefusedOutsideEditing) {
  TQORVELTable& T = NewTable();
  T.Open();
  EXPECT_EQ(DatabaseMessage([&] { T.FieldByName("ID")->SetAsInteger(7); }), SNotEditing);
  // The read-only setting is changed while the table is closed and takes effect at the next open.
  T.Close();
  T.SetReadOnly(true);
  T.Open();
  EXPECT_EQ(DatabaseMessage([&] { T.Edit(); }), SDataSetReadOnly);
}

TEST_F(DataSetEditing, CalculatedFieldsLiveBehindTheRecordImage) {
  TQORVELTable& T = NewTable();
  auto* Calc = new TIntegerField(nullptr, ftInteger);
  Calc->SetFieldName("Twice");
  Calc->SetFieldKind(TFieldKind::fkCalculated);
  // The field is created without an owner, so this pointer frees it. The fields in Data are held
  // the same way, and the table has to be closed before they go out of scope.
  std::unique_ptr<TField> Owned(Calc);
  // Persistent fields: the data fields are named by the program too.
  std::vector<std::unique_ptr<TField>> Data;
  for (const char* Name : {"ID", "Name"}) {
    Data.emplace_back(CreateFieldOfType(nullptr, std::string(Name) == "ID" ? ftInteger : ftString));
    Data.back()->SetFieldName(Name);
    Data.back()->SetDataSet(&T);
  }
  Calc->SetDataSet(&T);
  // While this event runs, calculated fields may be written but table fields may not: setting ID
  // is refused even when the dataset itself is in edit state.
  T.OnCalcFields = [](TDataSet& D) {
    D.FieldByName("Twice")->SetAsInteger(D.FieldByName("ID")->AsInteger() * 2);
    EXPECT_EQ(DatabaseMessage([&] { D.FieldByName("ID")->SetAsInteger(1); }), SNotEditing);
  };
  T.Open();
  T.MoveBy(6);
  // Six steps from the first record reach ID 7, so Twice is 14.
  EXPECT_EQ(T.FieldByName("Twice")->AsInteger(), 14);
  EXPECT_EQ(T.CalcFieldsSize(), 5);
  T.Edit();
  T.FieldByName("ID")->SetAsInteger(100);
  // Setting ID recalculates at once, without a post: 100 gives 200.
  EXPECT_EQ(T.FieldByName("Twice")->AsInteger(), 200);
  T.Cancel();
  // A field without a table field behind it takes no key value.
  T.SetKey();
  EXPECT_EQ(DatabaseMessage([&] { Calc->SetAsInteger(3); }), FormatName(SNotIndexField, "Twice"));
  // Name does belong to the table, but it is not part of the index, so it is refused like the
  // calculated field.
  EXPECT_EQ(DatabaseMessage([&] { T.FieldByName("Name")->SetAsString("x"); }), FormatName(SNotIndexField, "Name"));
  T.Cancel();
  T.Close();
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

TEST_F(DataSetEditing, CopyOnAppendStartsFromTheCurrentRecord) {
  TQORVELTable& T = NewTable();
  T.SetExclusive(true);
  T.Open();
  T.MoveBy(3);
  T.Edit();
  T.FieldByName("Notes")->SetAsString("memo of four");
  T.Post();
  T.SetCopyOnAppend(true);
  // The new record starts with the values of ID 4, its memo included. The ID has to be changed
  // before the post, since the unique index already holds 4.
  T.Insert();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 4);
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n4");
  EXPECT_EQ(T.FieldByName("Notes")->AsString(), "memo of four");
  T.FieldByName("ID")->SetAsInteger(40);
  T.Post();
  EXPECT_EQ(T.FieldByName("Notes")->AsString(), "memo of four");
  // The copy has a value of its own: changing it leaves the original.
  T.Edit();
  T.FieldByName("Notes")->SetAsString("copy");
  T.Post();
  // Back on the original record, to see that editing the copy's memo did not reach it.
  T.FindKey({Variant::FromInteger(4)});
  EXPECT_EQ(T.FieldByName("Notes")->AsString(), "memo of four");

  T.EmptyTable();
  // CopyOnAppend is still on, but the emptied table has no current record to copy, so the new one
  // starts with nulls.
  T.Append();
  EXPECT_TRUE(T.FieldByName("ID")->IsNull());
  T.Cancel();
}

TEST_F(DataSetEditing, ReadSizesRecordIdAndHash) {
  TQORVELTable& T = NewTable();
  // A remote read size of 0 is raised to 1.
  T.SetRemoteReadSize(0);
  EXPECT_EQ(T.RemoteReadSize(), 1);
  T.SetRemoteReadSize(25);
  T.SetLocalReadSize(8);
  // Sizes set beforehand are handed to the cursor when the table opens. The negative size set
  // afterwards leaves the cursor's 8 unchanged.
  T.Open();
  EXPECT_EQ(T.Handle()->RecordsToRead(), 25);
  EXPECT_EQ(T.Handle()->ReadAheadRecords(), 8);
  T.SetLocalReadSize(-1);
  EXPECT_EQ(T.Handle()->ReadAheadRecords(), 8);

  T.MoveBy(2);
  EXPECT_EQ(T.RecordID(), 3);
  const std::string Hash = T.RecordHash();
  EXPECT_EQ(Hash.size(), 32u);
  T.Next();
  EXPECT_NE(T.RecordHash(), Hash);
  EXPECT_EQ(T.FieldDefs().size(), 3u);
  EXPECT_EQ(T.FieldByName("Notes")->FieldNo(), 3);
}

// A parameter takes a field's type, value and name and becomes bound; a
// null field clears it; a memo of up to 512 bytes keeps its type.
TEST_F(DataSetEditing, ParametersTakeTheirFieldsTypeValueAndName) {
  TQORVELTable& T = NewTable();
  T.Open();
  T.MoveBy(2);
  TQORVELParams Params;
  TQORVELParam& P = Params.Add();
  P.AssignField(*T.FieldByName("ID"));
  EXPECT_EQ(P.Name(), "ID");
  EXPECT_EQ(P.DataType(), T.FieldByName("ID")->DataType());
  EXPECT_EQ(P.Value().AsInt64(), 3);
  EXPECT_TRUE(P.Bound());
  // Cleared so that the check below shows AssignFieldValue binding the parameter again. That call
  // takes over type and value but keeps the name, which is still "ID".
  P.SetBound(false);
  P.AssignFieldValue(*T.FieldByName("Name"), Variant::FromString("x"));
  EXPECT_EQ(P.Name(), "ID");
  EXPECT_EQ(P.DataType(), ftString);
  EXPECT_EQ(P.Value().AsString(), "x");
  EXPECT_TRUE(P.Bound());
  // Notes was never filled in this record: the parameter becomes null and yet counts as bound.
  P.AssignField(*T.FieldByName("Notes"));
  EXPECT_TRUE(P.IsNull());
  EXPECT_TRUE(P.Bound());
  // Guards the type check below, which holds for memos up to this size.
  ASSERT_LE(T.FieldByName("Notes")->Size(), 512);
  EXPECT_EQ(P.DataType(), T.FieldByName("Notes")->DataType());
}

// -- The binding to the database component -----------------------------------------------

class DataSetBinding : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 5);
  }
};

TEST_F(DataSetBinding, OpenTableJoinsTheDatabaseAndClosingTheDatabaseClosesIt) {
  TQORVELTable& T = NewTable();
  // Setting a database name alone binds nothing; the component is looked up when the table opens.
  EXPECT_EQ(T.Database(), nullptr);
  EXPECT_EQ(T.DBHandle(), nullptr);
  T.Open();
  EXPECT_EQ(T.Database(), DbComponent);
  EXPECT_EQ(T.DBHandle(), Db);
  EXPECT_EQ(T.DBSession(), ComponentSession.get());
  ASSERT_EQ(DbComponent->DataSetCount(), 1);
  EXPECT_EQ(DbComponent->DataSets(0), static_cast<TDatabaseClient*>(&T));
  EXPECT_EQ(DbComponent->RefCount(), 1);
  // A flag set twice or cleared while unset takes or gives nothing.
  EXPECT_TRUE(T.SetDBFlag(dbfOpened, true));
  EXPECT_FALSE(T.SetDBFlag(dbfTable, false));
  EXPECT_EQ(DbComponent->RefCount(), 1);
  // Renaming the database under an open dataset is refused.
  T.Close();
  EXPECT_EQ(DbComponent->DataSetCount(), 0);
  EXPECT_EQ(DbComponent->RefCount(), 0);
  // The table is closed here, but one flag is enough to keep the database in use, so the rename is
  // refused. The flag is cleared again before the table reopens.
  EXPECT_FALSE(T.SetDBFlag(dbfTable, true));
  EXPECT_EQ(DatabaseMessage([&] { T.SetDatabaseName("other"); }), SOpenDatabaseRename);
  T.SetDBFlag(dbfTable, false);

  T.Open();
  ASSERT_TRUE(T.FindKey({Variant::FromInteger(3)}));
  // Closing the database closes its open tables and unbinds them, so no table keeps a pointer to
  // it.
  DbComponent->Close();
  EXPECT_FALSE(T.Active());
  EXPECT_EQ(T.Database(), nullptr);
  EXPECT_EQ(DbComponent->DataSetCount(), 0);
}

TEST_F(DataSetBinding, DatabaseNamedByFolderIsSharedAndLetGoAsTheSessionSays) {
  for (const bool Keep : {false, true}) {
    SCOPED_TRACE(Keep);
    ComponentSession->SetKeepConnections(Keep);
    TQORVELTable& A = NewTable();
    TQORVELTable& B = NewTable();
    A.SetDatabaseName(Dir);
    B.SetDatabaseName(Dir);
    A.Open();
    B.Open();
    TQORVELDatabase* Shared = A.Database();
    ASSERT_NE(Shared, nullptr);
    EXPECT_NE(Shared, DbComponent);
    EXPECT_TRUE(Shared->Temporary());
    EXPECT_EQ(B.Database(), Shared);
    // Both tables name the same folder and share one temporary database, each counting as one
    // user.
    EXPECT_EQ(Shared->RefCount(), 2);
    EXPECT_EQ(WalkForward(B), Range(1, 5));
    A.Close();
    // B still uses the database, so A's close must not remove it in either mode.
    EXPECT_EQ(ComponentSession->FindDatabase(Dir), Shared);
    B.Close();
    TQORVELDatabase* After = ComponentSession->FindDatabase(Dir);
    if (Keep) {
      ASSERT_EQ(After, Shared);
      EXPECT_TRUE(After->Connected());
      // A kept database stays connected after its last table closes, so the test frees it here.
      delete After;
    } else {
      EXPECT_EQ(After, nullptr);
    }
    // Destroys A and B; the next round creates new tables, and these references must not be used
    // again.
    Tables.clear();
  }
}

TEST_F(DataSetBinding, ClosingOrFreeingATemporaryDatabaseUnderItsTablesIsSafe) {
  ComponentSession->SetKeepConnections(false);
  TQORVELTable& A = NewTable();
  TQORVELTable& B = NewTable();
  A.SetDatabaseName(Dir);
  B.SetDatabaseName(Dir);
  A.Open();
  B.Open();
  // The last table's release happens inside the database's own close.
  A.Database()->Close();
  EXPECT_FALSE(A.Active());
  EXPECT_FALSE(B.Active());
  // Opening again binds the table to a temporary database anew, so the pointer is read afresh
  // instead of being kept from before the close.
  A.Open();
  TQORVELDatabase* D = A.Database();
  ASSERT_NE(D, nullptr);
  // Destroying the database component closes the table and clears its link.
  delete D;
  EXPECT_FALSE(A.Active());
  EXPECT_EQ(A.Database(), nullptr);
}

TEST_F(DataSetBinding, UnknownSessionNameIsRefusedAtOpen) {
  TQORVELTable& T = NewTable();
  T.SetSessionName("nowhere");
  EXPECT_EQ(DatabaseMessage([&] { T.Open(); }), "Session name 'nowhere' is not valid");
  EXPECT_FALSE(T.Active());
  // A refused open leaves no flag set, so the failed attempt does not count as a use of a
  // database.
  EXPECT_EQ(T.DBFlags(), 0);
}

}  // namespace
}  // namespace qorvel
