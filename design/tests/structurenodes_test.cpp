// Structure-view nodes on stand-in components that carry the names the
// nodes read and write: grouping under sessions and databases, problems,
// captions, and rebinding by drag and drop.
#include "design/structurenodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qorvel {
namespace {

struct TNamed : TComponent {
  explicit TNamed(const std::string& Name) { SetName(Name); }
  std::string SessionName, DatabaseName, TableName;
  int SqlLines = 1;
};

TQORVELNodeAccess Access() {
  TQORVELNodeAccess A;
  A.SessionName = [](const TComponent& C) { return static_cast<const TNamed&>(C).SessionName; };
  A.SetSessionName = [](TComponent& C, const std::string& V) { static_cast<TNamed&>(C).SessionName = V; };
  A.DatabaseName = [](const TComponent& C) { return static_cast<const TNamed&>(C).DatabaseName; };
  A.SetDatabaseName = [](TComponent& C, const std::string& V) { static_cast<TNamed&>(C).DatabaseName = V; };
  A.TableName = [](const TComponent& C) { return static_cast<const TNamed&>(C).TableName; };
  A.Problems = [](const TComponent& C) { return static_cast<const TNamed&>(C).SqlLines == 0; };
  return A;
}

class StructureNodes : public testing::Test {
protected:
  template <typename T>
  T* Node(TNamed& C) {
    return static_cast<T*>(Root.Add(std::make_unique<T>(&C, Access())));
  }
  // The tree as text: each node's caption, children indented.
  std::string Tree(const TSprig& S, int Depth = 0) const {
    std::string Out;
    for (int I = 0; I < S.Count(); ++I) {
      Out += std::string(size_t(Depth) * 2, ' ') + S.Items(I)->Caption() + "\n";
      Out += Tree(*S.Items(I), Depth + 1);
    }
    return Out;
  }
  TRootSprig Root;
};

TEST_F(StructureNodes, DatasetsGroupUnderTheirDatabaseAndSession) {
  TNamed S1("Session1"), Sales("Database1"), T1("Table1"), T2("Table2"), T3("Table3"), Q1("Query1");
  S1.SessionName = "S1";
  Sales.SessionName = "S1";
  Sales.DatabaseName = "Sales";
  T1.SessionName = "s1";
  T1.DatabaseName = "SALES";
  T1.TableName = "customer";
  T2.DatabaseName = "Stock";  // default session, undeclared database
  T2.TableName = "item";
  T3.SessionName = "Default";
  T3.DatabaseName = "stock";
  Q1.SessionName = "Remote";  // a session no component declares
  Q1.DatabaseName = "Hub";
  std::vector<TSprig*> Nodes = {Node<TQORVELSessionSprig>(S1), Node<TQORVELDatabaseSprig>(Sales),
                                Node<TQORVELTableSprig>(T1), Node<TQORVELTableSprig>(T2),
                                Node<TQORVELTableSprig>(T3), Node<TQORVELQuerySprig>(Q1)};
  for (TSprig* N : Nodes) N->FigureParent();
  EXPECT_EQ(Tree(Root),
            "S1 <Session1>\n"
            "  Sales <Database1>\n"
            "    customer <Table1>\n"
            "Default <QORVELSession>\n"
            "  Stock <Alias>\n"
            "    item <Table2>\n"
            "    <Table3>\n"
            "Remote <Implied Session>\n"
            "  Hub <Alias>\n"
            "    Query1\n");
  EXPECT_EQ(Root.Items(1)->UniqueName(), "<DefaultQORVELSession>");
  EXPECT_EQ(Root.Items(1)->Items(0)->UniqueName(), "<ImpliedQORVELDatabase>.Stock");
  EXPECT_EQ(Root.Items(2)->UniqueName(), "<ImpliedQORVELSession>.Remote");
  EXPECT_EQ(Root.Items(2)->ItemClass(), "TQORVELSession");
  // Figuring again changes nothing, and no component was touched.
  for (TSprig* N : Nodes) N->FigureParent();
  EXPECT_EQ(Root.Count(), 3);
  EXPECT_EQ(T1.SessionName, "s1");
  EXPECT_EQ(T3.SessionName, "Default");
}

TEST_F(StructureNodes, Problems) {
  TNamed S("S"), D("D"), T("T"), Q("Q"), U("U");
  auto* SN = Node<TQORVELSessionSprig>(S);
  auto* DN = Node<TQORVELDatabaseSprig>(D);
  auto* TN = Node<TQORVELTableSprig>(T);
  auto* QN = Node<TQORVELQuerySprig>(Q);
  auto* UN = Node<TQORVELUpdateSQLSprig>(U);
  TImpliedQORVELDatabaseSprig Implied("", "", Access());
  EXPECT_TRUE(SN->AnyProblems());
  EXPECT_TRUE(DN->AnyProblems());
  EXPECT_TRUE(TN->AnyProblems());
  EXPECT_TRUE(QN->AnyProblems());
  EXPECT_TRUE(Implied.AnyProblems());
  S.SessionName = D.DatabaseName = T.DatabaseName = Q.DatabaseName = Implied.FAlias = "X";
  EXPECT_FALSE(SN->AnyProblems());
  EXPECT_FALSE(DN->AnyProblems());
  EXPECT_TRUE(TN->AnyProblems());  // no table name yet
  T.TableName = "t";
  EXPECT_FALSE(TN->AnyProblems());
  EXPECT_FALSE(QN->AnyProblems());
  Q.SqlLines = U.SqlLines = 0;
  EXPECT_TRUE(QN->AnyProblems());
  EXPECT_TRUE(UN->AnyProblems());
  EXPECT_FALSE(Implied.AnyProblems());
  // The host's own dataset check counts too.
  TDataSetSprig::DataSetCheck() = [](const TComponent& C) { return C.Name() == "Q"; };
  Q.SqlLines = 1;
  EXPECT_TRUE(QN->AnyProblems());
  TDataSetSprig::DataSetCheck() = nullptr;
  EXPECT_FALSE(QN->AnyProblems());
}

TEST_F(StructureNodes, DropsRebindDatasetsAndDatabases) {
  TNamed S1("Session1"), Sales("Database1"), Unnamed("Database2"), T1("Table1");
  S1.SessionName = "S1";
  Sales.SessionName = "Old";
  Sales.DatabaseName = "Sales";
  T1.DatabaseName = "Stock";
  T1.TableName = "t";
  auto* SessionNode = Node<TQORVELSessionSprig>(S1);
  auto* SalesNode = Node<TQORVELDatabaseSprig>(Sales);
  auto* UnnamedNode = Node<TQORVELDatabaseSprig>(Unnamed);
  auto* TableNode = Node<TQORVELTableSprig>(T1);
  for (TSprig* N : std::vector<TSprig*>{SessionNode, SalesNode, UnnamedNode, TableNode}) N->FigureParent();

  // A dataset goes only onto a database that has a name, or an alias.
  EXPECT_FALSE(TableNode->DragOverTo(UnnamedNode));
  EXPECT_FALSE(TableNode->DragOverTo(SessionNode));
  EXPECT_TRUE(TableNode->PaletteOverTo(SalesNode, "TQORVELTable"));
  EXPECT_TRUE(TableNode->DragDropTo(SalesNode));
  EXPECT_EQ(T1.DatabaseName, "Sales");
  EXPECT_EQ(T1.SessionName, "Old");
  EXPECT_EQ(TableNode->Parent(), SalesNode);
  EXPECT_FALSE(TableNode->DragDropTo(SalesNode));  // nothing left to change

  // A database dropped on a session takes its name; its datasets follow.
  EXPECT_TRUE(SalesNode->DragOverTo(SessionNode));
  EXPECT_TRUE(SalesNode->DragDropTo(SessionNode));
  EXPECT_EQ(Sales.SessionName, "S1");
  EXPECT_EQ(T1.SessionName, "S1");
  EXPECT_EQ(SalesNode->Parent(), SessionNode);

  // Dropped on the default session node, the name is emptied.
  TSprig* Default = FigureQORVELSessionNode(Root, "", Access());
  EXPECT_TRUE(SalesNode->DragDropTo(Default));
  EXPECT_EQ(Sales.SessionName, "");
  EXPECT_EQ(T1.SessionName, "");

  // An implied database moves between sessions by its own session name,
  // and its datasets take it.
  TNamed T2("Table2");
  T2.SessionName = "Remote";
  T2.DatabaseName = "Hub";
  auto* T2Node = Node<TQORVELTableSprig>(T2);
  T2Node->FigureParent();
  auto* Hub = dynamic_cast<TImpliedQORVELDatabaseSprig*>(T2Node->Parent());
  ASSERT_NE(Hub, nullptr);
  EXPECT_EQ(Hub->FSessionName, "Remote");
  EXPECT_TRUE(Hub->DragOverTo(SessionNode));
  EXPECT_FALSE(Hub->DragOverTo(SalesNode));
  EXPECT_TRUE(Hub->DragDropTo(SessionNode));
  EXPECT_EQ(Hub->FSessionName, "S1");
  EXPECT_EQ(T2.SessionName, "S1");
  EXPECT_EQ(T2.DatabaseName, "Hub");
  // A session without a name accepts no database.
  S1.SessionName = "";
  EXPECT_FALSE(SalesNode->DragOverTo(SessionNode));
  EXPECT_FALSE(SalesNode->DragDropTo(SessionNode));
}

}  // namespace
}  // namespace qorvel
