// Key searches, ranges, index switches, repositioning onto another table's
// record and the master-detail link of the table component.
#include <gtest/gtest.h>

#include "components/tests/datasetfixture.h"
#include "engine/errors.h"
#include "host/datalink.h"

namespace qorvel {
namespace {

class TableKeys : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 200);
  }
  static int32_t Id(TQORVELTable& T) { return T.FieldByName("ID")->AsInteger(); }
};

TEST_F(TableKeys, FindKeyGotoKeyAndNearest) {
  TQORVELTable& T = NewTable();
  T.Open();
  EXPECT_TRUE(T.FindKey({Variant::FromInteger(123)}));
  EXPECT_EQ(Id(T), 123);
  T.Next();
  EXPECT_EQ(Id(T), 124);
  EXPECT_FALSE(T.FindKey({Variant::FromInteger(999)}));
  EXPECT_EQ(Id(T), 124);  // a search that finds nothing stays

  T.SetKey();
  T.FieldByName("ID")->SetAsInteger(50);
  T.Post();
  EXPECT_TRUE(T.GotoKey());
  EXPECT_EQ(Id(T), 50);

  // Cancel during key entry restores the key as it was.
  T.EditKey();
  T.FieldByName("ID")->SetAsInteger(77);
  T.Cancel();
  EXPECT_TRUE(T.GotoKey());
  EXPECT_EQ(Id(T), 50);

  T.SetIndexName("ByName");
  EXPECT_EQ(T.IndexFieldCount(), 1);
  EXPECT_EQ(T.GetIndexField(0)->FieldName(), "Name");
  EXPECT_EQ(DatabaseMessage([&] { T.GetIndexField(1); }), SFieldIndexError);
  T.FindNearest({Variant::FromString("n45")});
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n5");
  EXPECT_TRUE(T.FindKey({Variant::FromString("N3")}));  // the index ignores case
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n3");
  EXPECT_EQ(DatabaseMessage([&] { T.FindKey({Variant::FromString("a"), Variant::FromString("b")}); }),
            SFieldIndexError);
}

TEST_F(TableKeys, RangesNarrowTheViewAndCancel) {
  TQORVELTable& T = NewTable();
  T.SetBufferCount(5);
  T.Open();
  T.SetRange({Variant::FromInteger(100)}, {Variant::FromInteger(120)});
  EXPECT_TRUE(T.Ranged());
  EXPECT_EQ(WalkForward(T), Range(100, 120));
  EXPECT_EQ(WalkBackward(T), Reversed(Range(100, 120)));
  EXPECT_EQ(T.RecordCount(), 21);

  // The same range again changes nothing: the record stays.
  T.First();
  T.MoveBy(3);
  T.ApplyRange();
  EXPECT_EQ(Id(T), 103);

  // Only a start bound: the end stays open.
  T.SetRangeStart();
  T.FieldByName("ID")->SetAsInteger(190);
  T.Post();
  T.SetRangeEnd();
  T.Post();
  T.ApplyRange();
  EXPECT_EQ(WalkForward(T), Range(190, 200));

  T.CancelRange();
  EXPECT_FALSE(T.Ranged());
  EXPECT_EQ(T.RecordCount(), 200);
  EXPECT_EQ(WalkForward(T).size(), 200u);

  // A range on the name index, and an index switch drops it.
  T.SetIndexName("ByName");
  T.SetRange({Variant::FromString("n3")}, {Variant::FromString("n3")});
  EXPECT_EQ(T.RecordCount(), 20);
  for (T.First(); !T.Eof(); T.Next()) EXPECT_EQ(T.FieldByName("Name")->AsString(), "n3");
  T.SetIndexName("ByID");
  EXPECT_FALSE(T.Ranged());
  EXPECT_EQ(WalkForward(T), Range(1, 200));
}

TEST_F(TableKeys, IndexFieldNamesResolveToAnIndex) {
  TQORVELTable& T = NewTable("people", "");
  T.SetIndexFieldNames("Name");
  T.Open();
  EXPECT_EQ(T.IndexName(), "");
  EXPECT_EQ(T.GetIndexField(0)->FieldName(), "Name");
  T.First();
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n0");
  EXPECT_EQ(DatabaseMessage([&] { T.SetIndexFieldNames("Notes"); }), FormatName(SNoIndexForFields, "Notes"));
  EXPECT_EQ(T.IndexFieldNames(), "Name");
  EXPECT_EQ(EngineCode([&] { T.SetIndexName("NoSuchIndex"); }), 10022);
  EXPECT_EQ(T.IndexFieldNames(), "Name");
}

TEST_F(TableKeys, GotoCurrentNeedsTheSameSharedTable) {
  TQORVELTable& A = NewTable();
  TQORVELTable& B = NewTable("people", "ByName");
  A.Open();
  B.Open();
  B.FindKey({Variant::FromString("n7")});
  const int32_t Target = Id(B);
  A.GotoCurrent(B);
  EXPECT_EQ(Id(A), Target);

  // A table of the same name and database name in another folder is
  // another table: names alone must not let the move happen.
  const std::string Other = Dir + "other/";
  std::filesystem::create_directories(Other);
  TDataDirectory* OtherDb = OpenDatabase(NewSession(), "db", Other);
  CreatePeople(OtherDb, "people", 5);
  TQORVELTable& C = NewTable("people", "ByID", OtherDb);
  C.Open();
  C.Last();
  A.First();
  EXPECT_EQ(DatabaseMessage([&] { A.GotoCurrent(C); }), SIncompatibleTables);
  EXPECT_EQ(Id(A), 1);
}

// A master table of groups and a detail table of people linked by a field,
// edited through the components and read back through a cursor.
TEST_F(TableKeys, MasterDetailFollowsAndFillsNewDetails) {
  CreatePeople(Db, "groups", 3);
  TQORVELTable& Master = NewTable("groups", "ByID");
  TQORVELTable& Detail = NewTable("people", "ByName");
  TDataSource Source;
  Source.SetDataSet(&Master);
  Master.Open();
  Master.First();
  Master.Edit();
  Master.FieldByName("Name")->SetAsString("n2");
  Master.Post();
  Detail.SetMasterSource(&Source);
  Detail.SetMasterFields("Name");
  Detail.Open();
  EXPECT_EQ(Detail.RecordCount(), 20);
  for (Detail.First(); !Detail.Eof(); Detail.Next()) EXPECT_EQ(Detail.FieldByName("Name")->AsString(), "n2");

  Master.Next();  // "n2" again
  Master.Next();  // "n3"
  EXPECT_EQ(Master.FieldByName("Name")->AsString(), "n3");
  EXPECT_EQ(Detail.RecordCount(), 20);
  EXPECT_EQ(Detail.FieldByName("Name")->AsString(), "n3");
  EXPECT_EQ(Detail.FieldByName("ID")->AsInteger(), 3);

  // A new detail record starts with the master's link value.
  Detail.Append();
  EXPECT_EQ(Detail.FieldByName("Name")->AsString(), "n3");
  Detail.FieldByName("ID")->SetAsInteger(1000);
  Detail.Post();
  EXPECT_EQ(Detail.RecordCount(), 21);

  // A provider learns the pair: the master's field and the detail index's.
  std::vector<TField*> MasterLinks, DetailLinks;
  Detail.GetDetailLinkFields(MasterLinks, DetailLinks);
  EXPECT_EQ(MasterLinks, (std::vector<TField*>{Master.FieldByName("Name")}));
  EXPECT_EQ(DetailLinks, (std::vector<TField*>{Detail.FieldByName("Name")}));

  EXPECT_EQ(DatabaseMessage([&] { TDataSource Self; Self.SetDataSet(&Detail); Detail.SetMasterSource(&Self); }),
            SCircularTableLink);

  Master.Close();
  EXPECT_FALSE(Detail.Ranged());
  EXPECT_EQ(Detail.RecordCount(), 201);
  Detail.SetMasterSource(nullptr);
  const std::vector<int32_t> Ids = StoredIds();
  EXPECT_EQ(Ids.back(), 1000);
  EXPECT_EQ(Ids.size(), 201u);
}

}  // namespace
}  // namespace qorvel
