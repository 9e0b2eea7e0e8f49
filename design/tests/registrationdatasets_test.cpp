// The registered editors and nodes of the datasets on real components: the
// value lists drawn from sessions, databases, tables and indexes, the
// master-detail link designer on a temporary copy, and the nodes the host
// makes for each class.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/query.h"
#include "components/table.h"
#include "components/updatesql.h"
#include "design/registration.h"
#include "design/registrationparts.h"
#include "designcomponents.h"
#include "engine/tests/filetest.h"
#include "host/sprigs.h"
#include "storage/indexfile.h"
#include "storage/tests/databasefixture.h"

namespace qorvel {
namespace {

// Each test gets a freshly registered host, a default session and two table files in Dir. Tests
// add named components through Add, then read an editor's value list through Values or ask Host
// for nodes. Sessions and databases made inside a test body are its locals, so they are destroyed
// before TearDown runs, while components from Add live until TearDown.
class DesignDataSets : public TFileTest {
protected:
  void SetUp() override {
    TFileTest::SetUp();
    Default = MakeSession("Default");
    Register(Host);
    // "people" (ID, Name) with the primary index on ID, "ByName" and the
    // descending "ByNameDesc"; "stock" with the primary index only.
    TDesignDatabase Folder = OpenDesignDatabase("", Dir);
    ASSERT_NE(Folder.Handle, nullptr);
    CreateTable(Folder.Handle, "people", true);
    CreateTable(Folder.Handle, "stock", false);
    Folder.Close();
  }
  // Undoes SetUp in reverse: the added components go first, then the default session, and only
  // then is the engine reset. Resetting earlier would leave live components over an engine already
  // cleared.
  void TearDown() override {
    UnRegisterAboutBox();
    Components.clear();
    Default.reset();
    ResetEngine();
    TFileTest::TearDown();
  }
  // Describes an index with one key field. KeyFields holds field numbers, so 2 means Name, which
  // CreateTable makes as field 2; renumbering the fields there requires a change here.
  static TIndexDefinition NameIndex(const std::string& Name, bool Descending) {
    TIndexDefinition D;
    D.IndexName = Name;
    D.KeyCaseInsensitive = 1;
    D.KeyDescending = Descending ? 1 : 0;
    D.KeyFieldCount = 1;
    D.KeyFields[0] = 2;
    D.KeySize = 4 + 12;
    return D;
  }
  // The cursor is set to exclusive before it creates the table. Indexes always has IndexSlotCount
  // entries, and the count passed beside it, 2 or 0, tells how many named indexes are filled in.
  // These start at slot 1, and slot 0 keeps its default value.
  static void CreateTable(TDataDirectory* Where, const std::string& Name, bool NameIndexes) {
    TDataCursor C(Where, false);
    C.SetTableName(Name);
    C.SetExclusive(true);
    TFieldDefinition Fields[2] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 0),
                                  MakeTableField(2, "Name", QORVEL_STRING, 11, 0)};
    Fields[1].Length = 10;
    std::vector<TIndexDefinition> Indexes(IndexSlotCount);
    if (NameIndexes) {
      Indexes[1] = NameIndex("ByName", false);
      Indexes[2] = NameIndex("ByNameDesc", true);
    }
    C.CreateTable(0, 1, 0, false, "", Name, 1024, 512, 0, nullptr, {}, {}, true, 2, Fields,
                  NameIndexes ? 2 : 0, Indexes, true);
    C.CloseCursor(true);
  }
  // Components owns the new object. The returned reference stays valid while the vector grows,
  // because only the owning pointers move, not the components.
  template <typename T>
  T& Add(const std::string& Name) {
    auto* C = new T();
    C->SetName(Name);
    Components.emplace_back(C);
    return *C;
  }
  // A missing editor yields the marker "<no editor>", so a lost registration shows up as a failed
  // comparison instead of a null dereference. An exception from GetValues passes through to the
  // caller, which the error checks rely on, and the editor is still released.
  std::vector<std::string> Values(TComponent& C, const std::string& Property) {
    std::unique_ptr<TPropertyEditor> E = Host.EditorFor(C, Property);
    if (!E) return {"<no editor>"};
    std::vector<std::string> V;
    E->GetValues(V);
    return V;
  }

  TDesignHost Host;
  std::unique_ptr<TComponent> Default;
  std::vector<std::unique_ptr<TComponent>> Components;
};

TEST_F(DesignDataSets, NameListsComeFromSessionsDatabasesTablesAndIndexes) {
  // These locals must stay in scope for the whole test, since the lists are drawn from live
  // sessions and databases. Other belongs to Second and is declared after it, so it is destroyed
  // first.
  auto Second = MakeSession("Second");
  auto Sales = MakeDatabase("", "Sales", Dir);
  auto Other = MakeDatabase("Second", "Other", Dir);
  auto& T = Add<TQORVELTable>("Table1");
  auto& Q = Add<TQORVELQuery>("Query1");

  EXPECT_EQ(Values(T, "SessionName"), (std::vector<std::string>{"Default", "Second"}));
  EXPECT_EQ(Values(Q, "SessionName"), (std::vector<std::string>{"Default", "Second"}));
  // The dataset's session's databases: the default one for no name or an
  // unknown one.
  EXPECT_EQ(Values(Q, "DatabaseName"), std::vector<std::string>{"Sales"});
  // The lower-case spelling still finds the session named "Second", so the lookup ignores case,
  // and the list changes from Sales to Other.
  T.SetSessionName("second");
  EXPECT_EQ(Values(T, "DatabaseName"), std::vector<std::string>{"Other"});
  T.SetSessionName("Nowhere");
  EXPECT_EQ(Values(T, "DatabaseName"), std::vector<std::string>{"Sales"});
  T.SetSessionName("");

  // Tables of a folder named directly and of a database component.
  const int Bound = BoundDatabaseCount("");
  T.SetDatabaseName(Dir);
  EXPECT_EQ(Values(T, "TableName"), (std::vector<std::string>{"people", "stock"}));
  EXPECT_EQ(BoundDatabaseCount(""), Bound);  // the temporary database went again
  T.SetDatabaseName("Sales");
  EXPECT_EQ(Values(T, "TableName"), (std::vector<std::string>{"people", "stock"}));

  // A descending index is named but offers no field list.
  T.SetTableName("people");
  EXPECT_EQ(Values(T, "IndexName"), (std::vector<std::string>{"", "ByName", "ByNameDesc"}));
  // Three indexes give two entries: Name comes from ByName, and RecordID from the unnamed index.
  EXPECT_EQ(Values(T, "IndexFieldNames"), (std::vector<std::string>{"Name", "RecordID"}));
  EXPECT_EQ(BoundDatabaseCount(""), Bound);
  // Filling the lists must leave the edited table as it was, closed and without a database of its
  // own.
  EXPECT_FALSE(T.Active());
  EXPECT_EQ(T.DirectDatabase(), nullptr);

  // Errors of the components reach the IDE; nothing stays bound.
  T.SetTableName("missing");
  // Two failures are tried: a table missing from an existing database, then a folder that does not
  // exist. The count must return to Bound after each, which shows that the cleanup also runs when
  // an exception leaves GetValues.
  EXPECT_ANY_THROW(Values(T, "IndexName"));
  EXPECT_EQ(T.DirectDatabase(), nullptr);
  EXPECT_EQ(BoundDatabaseCount(""), Bound);
  T.SetDatabaseName(Dir + "no-such-folder");
  EXPECT_ANY_THROW(Values(T, "TableName"));
  EXPECT_EQ(BoundDatabaseCount(""), Bound);
}

// Edit hands the editor to the LinkDesigner callback while Table() is a temporary open copy of
// Detail. A true result writes the copy's index and master fields back; false or an exception
// discards them. In each case Table() is null again afterwards.
TEST_F(DesignDataSets, LinkDesignerWorksOnACopyAndWritesBackOnlyAChange) {
  auto& Master = Add<TQORVELTable>("Master");
  auto& Detail = Add<TQORVELTable>("Detail");
  Master.SetDatabaseName(Dir);
  Master.SetTableName("stock");
  Detail.SetDatabaseName(Dir);
  Detail.SetTableName("people");
  Detail.SetIndexFieldNames("Name");
  std::unique_ptr<TPropertyEditor> Editor = Host.EditorFor(Detail, "MasterFields");
  auto* Link = dynamic_cast<TQORVELTableFieldLinkProperty*>(Editor.get());
  ASSERT_NE(Link, nullptr);
  EXPECT_TRUE(Link->GetIndexBased());

  std::vector<std::string> SeenNames, SeenFields;
  std::string SeenStart;
  // The callback slot is reached through the class, so it is not tied to this one editor. The
  // lambda captures locals by reference and must not stay installed after the test, hence the
  // reset to nullptr further down.
  TFieldLinkProperty::LinkDesigner() = [&](TFieldLinkProperty& E) {
    auto& L = dynamic_cast<TQORVELTableFieldLinkProperty&>(E);
    EXPECT_TRUE(L.Table()->Active());
    EXPECT_NE(L.Table(), &Detail);
    SeenStart = L.GetIndexFieldNames();
    SeenNames = L.GetIndexNames();
    EXPECT_EQ(IndexDefNames(*L.IndexDefs()), SeenNames);
    // Selected by name, the descending index does report its field, Name, although the
    // IndexFieldNames value list leaves it out.
    L.SetIndexName("ByNameDesc");
    SeenFields = L.GetIndexFieldList();
    L.SetIndexName(SPrimaryIndexLabel);  // the designer's label picks the primary index
    EXPECT_EQ(L.GetIndexName(), "");
    EXPECT_EQ(L.Table()->IndexFieldCount(), 1);
    L.SetMasterFields("ID");
    return true;
  };
  Link->Edit();
  EXPECT_EQ(SeenStart, "Name");
  EXPECT_EQ(SeenNames, (std::vector<std::string>{"", "ByName", "ByNameDesc"}));
  EXPECT_EQ(SeenFields, std::vector<std::string>{"Name"});
  // Detail began with IndexFieldNames "Name" and no master fields. Picking the primary index on
  // the copy emptied both index properties, and the write-back carries that over together with
  // "ID".
  EXPECT_EQ(Detail.MasterFields(), "ID");
  EXPECT_EQ(Detail.IndexFieldNames(), "");
  EXPECT_EQ(Detail.IndexName(), "");
  EXPECT_EQ(Link->Table(), nullptr);
  EXPECT_EQ(Link->IndexDefs(), nullptr);
  EXPECT_EQ(Detail.DirectDatabase(), nullptr);

  // No change reported, or a designer that fails: the edited table keeps
  // its link and the copy goes.
  const int Bound = BoundDatabaseCount("");
  // Gives Detail an index name that a wrong write-back would disturb. Both designers below also
  // set MasterFields to "Name" on the copy, so still finding "ID" proves that the copy was
  // dropped.
  Detail.SetIndexName("ByName");
  TFieldLinkProperty::LinkDesigner() = [](TFieldLinkProperty& E) {
    E.SetMasterFields("Name");
    return false;
  };
  Link->Edit();
  TFieldLinkProperty::LinkDesigner() = [](TFieldLinkProperty& E) -> bool {
    E.SetMasterFields("Name");
    throw Exception("designer failed");
  };
  EXPECT_THROW(Link->Edit(), Exception);
  EXPECT_EQ(Detail.MasterFields(), "ID");
  EXPECT_EQ(Detail.IndexName(), "ByName");
  EXPECT_EQ(Link->Table(), nullptr);
  EXPECT_EQ(BoundDatabaseCount(""), Bound);
  TFieldLinkProperty::LinkDesigner() = nullptr;
  // Outside an edit the designer's questions have no table to ask.
  EXPECT_THROW(Link->GetIndexNames(), Exception);
}

TEST_F(DesignDataSets, NodesGroupRealComponentsAndMarkTheirProblems) {
  auto Sales = MakeDatabase("", "Sales", Dir);
  Sales->SetName("Database1");
  auto& T1 = Add<TQORVELTable>("Table1");
  T1.SetDatabaseName("Sales");
  T1.SetTableName("people");
  auto& T2 = Add<TQORVELTable>("Table2");  // no table name
  T2.SetSessionName("Remote");
  T2.SetDatabaseName("Hub");
  auto& Q1 = Add<TQORVELQuery>("Query1");  // no SQL
  Q1.SetDatabaseName("Sales");
  auto& U1 = Add<TQORVELUpdateSQL>("Update1");

  // Root owns the nodes, and Nodes keeps plain pointers in the order Sales, T1, T2, Q1, U1. Root
  // is declared after Sales, so the nodes are destroyed before the components they stand for.
  TRootSprig Root;
  std::vector<TSprig*> Nodes;
  for (TComponent* C : std::vector<TComponent*>{Sales.get(), &T1, &T2, &Q1, &U1}) {
    std::unique_ptr<TSprig> N = Host.SprigFor(*C);
    ASSERT_NE(N, nullptr) << C->Name();
    Nodes.push_back(Root.Add(std::move(N)));
  }
  EXPECT_NE(dynamic_cast<TQORVELDatabaseSprig*>(Nodes[0]), nullptr);
  EXPECT_NE(dynamic_cast<TQORVELTableSprig*>(Nodes[1]), nullptr);
  EXPECT_NE(dynamic_cast<TQORVELQuerySprig*>(Nodes[3]), nullptr);
  EXPECT_NE(dynamic_cast<TQORVELUpdateSQLSprig*>(Nodes[4]), nullptr);
  // The bound of 4 leaves out the update object's node, which is only checked for problems.
  for (size_t I = 0; I < 4; ++I) Nodes[I]->FigureParent();

  ASSERT_EQ(Root.Find("<DefaultQORVELSession>"), Nodes[0]->Parent());
  EXPECT_EQ(Nodes[0]->Parent()->Caption(), "Default <QORVELSession>");
  EXPECT_EQ(Nodes[1]->Parent(), Nodes[0]);
  EXPECT_EQ(Nodes[3]->Parent(), Nodes[0]);
  EXPECT_EQ(Nodes[1]->Caption(), "people <Table1>");
  // No component declares the session Remote or the database Hub, so Table2 sits under two implied
  // nodes, the database and above it the session.
  EXPECT_EQ(Nodes[2]->Parent()->Parent()->Caption(), "Remote <Implied Session>");

  EXPECT_FALSE(Nodes[1]->AnyProblems());
  EXPECT_TRUE(Nodes[2]->AnyProblems());
  EXPECT_TRUE(Nodes[3]->AnyProblems());
  // Problems are worked out at each call: the same node turns clean once the SQL is set, without
  // figuring its parent again.
  Q1.SetSQL("SELECT * FROM people");
  EXPECT_FALSE(Nodes[3]->AnyProblems());
  EXPECT_TRUE(Nodes[4]->AnyProblems());
  U1.SetDeleteSQL("DELETE FROM people WHERE ID = :OLD_ID");
  EXPECT_FALSE(Nodes[4]->AnyProblems());

  // Dropped on the database node, a dataset takes its names.
  EXPECT_TRUE(Nodes[2]->DragOverTo(Nodes[0]));
  EXPECT_TRUE(Nodes[2]->DragDropTo(Nodes[0]));
  // Table2 moves from Remote and Hub to the empty session name and "Sales", the values Sales was
  // made with.
  EXPECT_EQ(T2.SessionName(), "");
  EXPECT_EQ(T2.DatabaseName(), "Sales");
}

TEST_F(DesignDataSets, DataSetBasesCarryTheirEditorsAndCategories) {
  auto& T = Add<TQORVELTable>("Table1");
  EXPECT_TRUE(Host.InheritsFrom("TQORVELTable", "TQORVELDataSet"));
  EXPECT_TRUE(Host.InheritsFrom("TQORVELQuery", "TQORVELDBDataSet"));
  EXPECT_EQ(Host.CategoriesOf("TQORVELTable", "Active"), std::vector<std::string>{"Action"});
  EXPECT_EQ(Host.CategoriesOf("TQORVELTable", "MasterFields"), std::vector<std::string>{"Linkage"});
  EXPECT_EQ(Host.CategoriesOf("TQORVELQuery", "OnRepairLog"), std::vector<std::string>{"Log"});
  EXPECT_EQ(Host.CategoriesOf("TQORVELQuery", "OnQueryError"), std::vector<std::string>{"Error"});
  // The editors write through the component's setters, which keep their
  // checks.
  std::unique_ptr<TPropertyEditor> Name = Host.EditorFor(T, "TableName");
  ASSERT_NE(Name, nullptr);
  Name->SetValue("people");
  EXPECT_EQ(T.TableName(), "people");
  // The query is handed to Components at once, so it outlives the editor made for it. The table
  // has no editor for Params, and EditorFor answers that with null.
  std::unique_ptr<TPropertyEditor> Params = Host.EditorFor(*Components.emplace_back(new TQORVELQuery()), "Params");
  ASSERT_NE(dynamic_cast<TQORVELQueryParamsProperty*>(Params.get()), nullptr);
  EXPECT_EQ(Host.EditorFor(T, "Params"), nullptr);
}

}  // namespace
}  // namespace qorvel
