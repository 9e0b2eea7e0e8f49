// Registration recorded by the design host, the session-side editors on
// real components, and the editors and helpers the registrations use on
// stand-in components.
#include "design/registration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/database.h"
#include "components/engine.h"
#include "components/session.h"
#include "components/tests/componentfixture.h"
#include "design/browsedatabase.h"
#include "design/registrationparts.h"
#include "host/forms.h"
#include "host/sprigs.h"

namespace qorvel {
namespace {

// One call of Register is checked against everything the host recorded. The lists are compared
// whole, so a missing, extra or reordered entry fails the test.
TEST(DesignRegistration, RecordsSplashAboutPaletteAndCategoriesInOrder) {
  TDesignHost Host;
  Register(Host);

  // ASSERT and not EXPECT, because the next lines index the first entry and must not run on an
  // empty list.
  ASSERT_EQ(Host.SplashEntries().size(), 1u);
  EXPECT_EQ(Host.SplashEntries()[0].Product, "QORVEL");
  EXPECT_EQ(Host.SplashEntries()[0].Version, "4.43 Build 1");
  EXPECT_EQ(Host.SplashEntries()[0].Bitmap, "SPLASH");
  ASSERT_EQ(Host.AboutBoxServices()->Entries().size(), 1u);
  EXPECT_EQ(Host.AboutBoxServices()->Entries()[0].Bitmap, "SPLASH");

  std::vector<std::string> Palette;
  for (const TPaletteRegistration& P : Host.Palette()) Palette.push_back(P.Page + "/" + P.ClassName);
  EXPECT_EQ(Palette, (std::vector<std::string>{"QORVEL/TQORVELTable", "QORVEL/TQORVELQuery",
                                               "QORVEL/TQORVELUpdateSQL", "QORVEL/TQORVELDatabase",
                                               "QORVEL/TQORVELSession", "QORVEL/TQORVELEngine"}));
  // Each palette class makes a component of that class.
  for (const TPaletteRegistration& P : Host.Palette()) {
    // The created component comes back as a raw pointer with no owner given, so the test takes
    // ownership to free it.
    std::unique_ptr<TComponent> Made(Host.CreateComponent(P.ClassName, nullptr));
    ASSERT_NE(Made, nullptr) << P.ClassName;
    EXPECT_EQ(Made->ClassName(), P.ClassName);
  }
  // The bases are known but never made.
  EXPECT_EQ(Host.CreateComponent("TQORVELDBDataSet", nullptr), nullptr);

  std::vector<std::string> Editors;
  // Each registration is flattened to "Class.Property=Editor:Type", so that a mismatch prints as
  // readable text.
  for (const TPropertyEditorRegistration& E : Host.PropertyEditors())
    Editors.push_back(E.ComponentClass + "." + E.PropertyName + "=" + E.EditorClass + ":" + E.PropertyType);
  EXPECT_EQ(Editors, (std::vector<std::string>{
                         "TQORVELDatabase.Directory=TQORVELDatabaseDirectoryProperty:string",
                         "TQORVELDatabase.RemoteDatabase=TQORVELDatabaseRemoteDatabaseProperty:string",
                         "TQORVELDatabase.SessionName=TQORVELSessionNameProperty:string",
                         "TQORVELDBDataSet.SessionName=TQORVELSessionNameProperty:string",
                         "TQORVELDBDataSet.DatabaseName=TQORVELDatabaseNameProperty:string",
                         "TQORVELTable.TableName=TQORVELTableNameProperty:string",
                         "TQORVELTable.IndexName=TQORVELIndexNameProperty:string",
                         "TQORVELTable.IndexFieldNames=TQORVELIndexFieldNamesProperty:string",
                         "TQORVELTable.MasterFields=TQORVELTableFieldLinkProperty:string",
                         "TQORVELQuery.Params=TQORVELQueryParamsProperty:TQORVELParams",
                     }));
  // Base classes come before the classes derived from them. The host lets the last matching
  // registration win, so a table gets its own node and not the one of TQORVELDBDataSet.
  std::vector<std::string> Sprigs;
  for (const TSprigRegistration& S : Host.SprigTypes()) Sprigs.push_back(S.ComponentClass + "=" + S.SprigClass);
  EXPECT_EQ(Sprigs, (std::vector<std::string>{
                        "TQORVELSession=TQORVELSessionSprig", "TQORVELDatabase=TQORVELDatabaseSprig",
                        "TQORVELUpdateSQL=TQORVELUpdateSQLSprig", "TQORVELDataSet=TQORVELDataSetSprig",
                        "TQORVELDBDataSet=TQORVELDBDataSetSprig", "TQORVELTable=TQORVELTableSprig",
                        "TQORVELQuery=TQORVELQuerySprig"}));

  // Every class's categories, in the table's order.
  std::vector<std::string> Categories;
  for (const TCategoryRegistration& C : Host.Categories()) Categories.push_back(C.Category + "/" + C.ComponentClass);
  EXPECT_EQ(Categories, (std::vector<std::string>{
                            "Action/TQORVELDataSet",     "Database/TQORVELDataSet",  "Progress/TQORVELDataSet",
                            "Log/TQORVELDataSet",        "Error/TQORVELDataSet",     "Database/TQORVELDBDataSet",
                            "Database/TQORVELTable",     "Linkage/TQORVELTable",     "Database/TQORVELQuery",
                            "Progress/TQORVELQuery",     "Error/TQORVELQuery",       "Database/TQORVELUpdateSQL",
                            "Action/TQORVELDatabase",    "Database/TQORVELDatabase", "Remote/TQORVELDatabase",
                            "Progress/TQORVELDatabase",  "Log/TQORVELDatabase",      "Action/TQORVELSession",
                            "Database/TQORVELSession",   "Locking/TQORVELSession",   "Remote/TQORVELSession",
                            "Action/TQORVELEngine",      "Database/TQORVELEngine",   "Server/TQORVELEngine",
                            "Locking/TQORVELEngine",     "Tables/TQORVELEngine"}));
  // A property may belong to several categories and is listed under each, in the order they were
  // registered.
  EXPECT_EQ(Host.CategoriesOf("TQORVELDatabase", "RemoteDatabase"), (std::vector<std::string>{"Database", "Remote"}));
  EXPECT_EQ(Host.CategoriesOf("TQORVELSession", "RemotePort"), std::vector<std::string>{"Remote"});
  // Samples of the engine's properties, one row per lookup; "Name" falls in no category and must
  // give an empty list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> Lookups = {
      {"Active", {"Action"}},
      {"EngineSignature", {"Database"}},
      {"OnCryptoInit", {"Database"}},
      {"ServerMainPort", {"Server"}},
      {"OnServerStart", {"Server"}},
      {"TableReadLockWaitTime", {"Locking"}},
      {"LockFileName", {"Locking"}},
      {"MaxTableDataBufferSize", {"Tables"}},
      {"TableDataExtension", {"Tables"}},
      {"LargeFileSupport", {"Tables"}},
      {"Name", {}},
  };
  for (const auto& [Property, Expected] : Lookups)
    EXPECT_EQ(Host.CategoriesOf("TQORVELEngine", Property), Expected) << Property;

  // Takes no host: the registration is remembered outside it, so the entry can be withdrawn
  // without naming the host it went to.
  UnRegisterAboutBox();
  EXPECT_TRUE(Host.AboutBoxServices()->Entries().empty());
}

TEST(DesignRegistration, AboutEntryOutlivesNoHost) {
  auto Host = std::make_unique<TDesignHost>();
  Register(*Host);
  // A weak pointer watches the service without keeping it alive. That it expires with the host
  // shows that the registration holds no owning reference to it.
  std::weak_ptr<TAboutBoxServices> Service = Host->AboutBoxServices();
  Host.reset();
  EXPECT_TRUE(Service.expired());
  UnRegisterAboutBox();  // the host is gone: nothing to release, no crash
  TDesignHost Again;
  Register(Again);
  Register(Again);  // a second registration replaces the entry
  EXPECT_EQ(Again.AboutBoxServices()->Entries().size(), 1u);
  // The remembered entry is state shared by the tests, so it is released before this one ends.
  UnRegisterAboutBox();
}

// The session-side editors and nodes as the host makes them for real
// session and database components.
class DesignSessionSide : public ComponentTest {
protected:
  // The base fixture is set up before the registrations are recorded, and TearDown undoes the
  // steps in reverse.
  void SetUp() override {
    ComponentTest::SetUp();
    Register(Host);
  }
  void TearDown() override {
    UnRegisterAboutBox();
    // The driver may still hold a lambda that refers to locals of the finished test.
    SetModalDriver(nullptr);
    ComponentTest::TearDown();
  }
  TDesignHost Host;
};

TEST_F(DesignSessionSide, DatabaseEditorsWorkThroughTheDatabasesSetters) {
  // Exists next to the fixture's own default session, so the list of names below has two entries.
  TQORVELSession Second;
  Second.SetSessionName("Second");
  TQORVELDatabase Db;
  Db.SetDatabaseName("Sales");

  std::unique_ptr<TPropertyEditor> Sessions = Host.EditorFor(Db, "SessionName");
  ASSERT_NE(dynamic_cast<TQORVELSessionNameProperty*>(Sessions.get()), nullptr);
  std::vector<std::string> Names;
  Sessions->GetValues(Names);
  EXPECT_EQ(Names, (std::vector<std::string>{"Default", "Second"}));

  // The folder browser starts on the current folder; an open database
  // refuses the new one.
  std::unique_ptr<TPropertyEditor> Directory = Host.EditorFor(Db, "Directory");
  ASSERT_NE(Directory, nullptr);
  std::string Start;
  // Records the folder the browser would open on, then answers with the fixture's directory as if
  // the user had picked it.
  Host.FolderBrowser = [&](const TFolderBrowseRequest& R, std::string& Folder) {
    Start = R.OnInitialized();
    Folder = Dir;
    return true;
  };
  Db.SetDirectory("/old");
  Directory->Edit();
  EXPECT_EQ(Start, "/old");
  // Dir ends in a separator, so the expected value is Dir without its last character.
  EXPECT_EQ(Db.Directory(), Dir.substr(0, Dir.size() - 1));  // through the setter, which drops the separator
  // With the database open the setter refuses a new directory, and the editor must pass that error
  // on.
  Db.Open();
  Host.FolderBrowser = [](const TFolderBrowseRequest&, std::string& Folder) {
    Folder = "/elsewhere";
    return true;
  };
  EXPECT_EQ(ErrorOf([&] { Directory->Edit(); }), SDatabaseOpen);
  // The editor disables the windows while it browses; they must be enabled again even though the
  // setter threw.
  EXPECT_TRUE(Host.WindowsEnabled());
  Db.Close();

  // The remote database browser: refused for a local session before any
  // dialog is shown; over an inactive remote session the session's own
  // error, and the session stays inactive.
  bool DialogShown = false;
  SetModalDriver([&](TForm&) { DialogShown = true; });
  std::unique_ptr<TPropertyEditor> Remote = Host.EditorFor(Db, "RemoteDatabase");
  ASSERT_NE(Remote, nullptr);
  EXPECT_EQ(Remote->GetAttributes(), paDialog);
  // Db names no session yet and so belongs to the default one, which is local; the editor refuses
  // before it looks for databases.
  EXPECT_EQ(ErrorOf([&] { Remote->Edit(); }),
            "The TQORVELDatabase component must be connected to a remote session in order to access this property "
            "editor");
  Db.SetSessionName("Second");
  // The session becomes remote but is not activated, so the refusal now comes from the session and
  // not from the editor's own check.
  Second.SetSessionType(stRemote);
  EXPECT_EQ(ErrorOf([&] { Remote->Edit(); }), SSessionInactive);
  // The failed edit must leave nothing behind: the session was not activated, no dialog ran and
  // the property is still empty.
  EXPECT_FALSE(Second.Active());
  EXPECT_FALSE(DialogShown);
  EXPECT_EQ(Db.RemoteDatabase(), "");
}

TEST_F(DesignSessionSide, DatabaseNodeDroppedOnTheDefaultSessionLeavesItsSession) {
  TQORVELSession Second;
  Second.SetName("Session1");
  Second.SetSessionName("Second");
  TQORVELDatabase Db;
  Db.SetName("Database1");
  Db.SetSessionName("Second");
  Db.SetDatabaseName("Sales");
  TRootSprig Root;
  // Both nodes start directly under the root; FigureParent then moves the database below the
  // session that bears the name "Second".
  TSprig* SessionNode = Root.Add(Host.SprigFor(Second));
  auto* DbNode = dynamic_cast<TQORVELDatabaseSprig*>(Root.Add(Host.SprigFor(Db)));
  ASSERT_NE(DbNode, nullptr);
  DbNode->FigureParent();
  EXPECT_EQ(DbNode->Parent(), SessionNode);
  EXPECT_EQ(SessionNode->Caption(), "Second <Session1>");
  EXPECT_EQ(DbNode->Caption(), "Sales <Database1>");
  // An empty name stands for the default session. The tree has no node for it yet, so this call
  // adds one.
  TSprig* DefaultNode = FigureQORVELSessionNode(Root, "", DesignNodeAccessBase());
  ASSERT_NE(DefaultNode, nullptr);
  EXPECT_EQ(DefaultNode->Caption(), "Default <QORVELSession>");
  EXPECT_TRUE(DbNode->DragOverTo(DefaultNode));
  // The database's name "Second" is replaced by the default target's empty name. That counts as a
  // change, so the setter is called with "" and the drop returns true.
  EXPECT_TRUE(DbNode->DragDropTo(DefaultNode));
  EXPECT_EQ(Db.SessionName(), "");
  // The empty name does not leave the database unbound: it resolves to the fixture's default
  // session.
  EXPECT_EQ(Db.Session(), Default.get());
}

// Both "" and any case of the default session's name give the same marker, so databases written
// either way meet under one node. Other names stay as they are, and implied nodes add a prefix to
// them.
TEST(DesignRegistration, NodeNames) {
  EXPECT_EQ(SprigQORVELSessionName("", "Default"), "<DefaultQORVELSession>");
  EXPECT_EQ(SprigQORVELSessionName("DEFAULT", "Default"), "<DefaultQORVELSession>");
  EXPECT_EQ(SprigQORVELSessionName("Remote", "Default"), "Remote");
  EXPECT_EQ(SprigQORVELImpliedSessionName("Remote"), "<ImpliedQORVELSession>.Remote");
  EXPECT_EQ(SprigQORVELImpliedDatabaseName("Sales"), "<ImpliedQORVELDatabase>.Sales");
}

// A component with a string property, standing in for a database.
struct TStandIn : TComponent {
  using TComponent::TComponent;
  std::string ClassName() const override { return "TStandIn"; }
  std::string Directory;
  // Set by a test to make the setter in DirectoryAccess refuse, as a real open database does.
  bool Open = false;
};
// Gives an editor its property name, getter and setter. The casts are unchecked, so it may be used
// only with a TStandIn. Other tests reuse it for editors of other properties, whose values then
// land in Directory.
TPropertyAccess DirectoryAccess() {
  return {"Directory", [](TComponent& C) { return static_cast<TStandIn&>(C).Directory; },
          [](TComponent& C, const std::string& V) {
            auto& S = static_cast<TStandIn&>(C);
            if (S.Open) throw EDatabaseError("Cannot perform this operation on an open database");
            S.Directory = V;
          }};
}

TEST(DesignEditors, DirectoryEditorBrowsesFromTheCurrentFolder) {
  TDesignHost Host;
  // Becomes the owner that the browse request must name.
  Host.ActiveFormName = "Form1";
  TStandIn Db;
  Db.Directory = "/data/old";
  TQORVELDatabaseDirectoryProperty Editor(Host, Db, DirectoryAccess());
  EXPECT_EQ(Editor.GetAttributes(), paDialog);

  struct TAnswer {
    bool Ok;
    std::string Folder;
    std::string Expected;
  };
  // The rows run in order on one component. Only the first changes the folder; the three after it
  // must leave "/data/new" in place. The last path is as long as PathBufferSize, 261, and is
  // already refused.
  const std::vector<TAnswer> Answers = {
      {true, "/data/new", "/data/new"},
      {false, "/data/ignored", "/data/new"},       // cancelled
      {true, "", "/data/new"},                     // no file-system path
      {true, std::string(261, 'x'), "/data/new"},  // longer than the browser's buffer
  };
  std::string SeenStart;
  for (const TAnswer& A : Answers) {
    // Replaced in each round because it captures that round's answer. The checks of the request
    // sit inside it, as the request exists only while the browser is called.
    Host.FolderBrowser = [&](const TFolderBrowseRequest& R, std::string& Folder) {
      EXPECT_EQ(R.Title, "Select Database Directory");
      EXPECT_EQ(R.Owner, "Form1");
      EXPECT_TRUE(R.FileSystemFoldersOnly);
      EXPECT_TRUE(R.ShowEditBox);
      EXPECT_EQ(R.PathBufferSize, 261u);
      // The windows are disabled for as long as the browser is up, and checked again after Edit
      // returns.
      EXPECT_FALSE(Host.WindowsEnabled());
      SeenStart = R.OnInitialized();
      Folder = A.Folder;
      return A.Ok;
    };
    // Saved before the edit because the edit may change it: "/data/old" in the first round and
    // "/data/new" from then on.
    const std::string Before = Db.Directory;
    Editor.Edit();
    EXPECT_EQ(SeenStart, Before);
    EXPECT_EQ(Db.Directory, A.Expected);
    EXPECT_TRUE(Host.WindowsEnabled());
  }
  // The setter's refusal reaches the IDE, and the windows come back.
  Db.Open = true;
  Host.FolderBrowser = [](const TFolderBrowseRequest&, std::string& Folder) {
    Folder = "/x";
    return true;
  };
  EXPECT_THROW(Editor.Edit(), EDatabaseError);
  // The return type has to be spelled out: a body that only throws would be deduced as void, which
  // does not fit a callback returning bool.
  Host.FolderBrowser = [](const TFolderBrowseRequest&, std::string&) -> bool { throw Exception("browser died"); };
  EXPECT_THROW(Editor.Edit(), Exception);
  // Holds after both failures, the setter's and the browser's own, so the windows come back on
  // either path.
  EXPECT_TRUE(Host.WindowsEnabled());
}

TEST(DesignEditors, RemoteDatabaseEditorNeedsARemoteSession) {
  TDesignHost Host;
  TStandIn Db;
  bool DialogShown = false;
  SetModalDriver([&](TForm&) { DialogShown = true; });
  // The last argument finds the remote session for a component; a null result means there is none
  // and makes Edit throw.
  TQORVELDatabaseRemoteDatabaseProperty Editor(Host, Db, DirectoryAccess(),
                                               [](TComponent&) -> TRemoteBrowseSession* { return nullptr; });
  try {
    Editor.Edit();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(),
                 "The TQORVELDatabase component must be connected to a remote session in order to access this "
                 "property editor");
  }
  EXPECT_FALSE(DialogShown);
  // The driver refers to the local DialogShown, so it must be cleared before this function
  // returns.
  SetModalDriver(nullptr);
}

TEST(DesignEditors, ParamsEditorOffersNoActions) {
  TDesignHost Host;
  TStandIn Query;
  // Getter and setter are left empty: the value shown is the fixed text "(TQORVELParams)", and
  // Edit works without reading the property.
  TQORVELQueryParamsProperty Editor(Host, Query, {"Params", {}, {}});
  Editor.Edit();
  ASSERT_TRUE(Editor.Shown());
  EXPECT_FALSE(Editor.ShownOptions().CanAdd);
  EXPECT_FALSE(Editor.ShownOptions().CanDelete);
  EXPECT_FALSE(Editor.ShownOptions().CanMove);
  EXPECT_EQ(Editor.GetValue(), "(TQORVELParams)");
}

TEST(DesignEditors, NameListsAndIndexLists) {
  TDesignHost Host;
  TStandIn Table;
  // The names come from a callback given the edited component, in unsorted order, so that the
  // sorting can be seen.
  TQORVELTableNameProperty Editor(Host, Table, DirectoryAccess(), [](TComponent& C) {
    EXPECT_EQ(C.ClassName(), "TStandIn");
    return std::vector<std::string>{"orders", "customer", "items"};
  });
  EXPECT_EQ(Editor.GetAttributes(), paValueList | paSortList | paMultiSelect);
  // The old entry must vanish, which shows that GetValues replaces the list and does not append to
  // it.
  std::vector<std::string> Values{"stale"};
  Editor.GetValues(Values);
  EXPECT_EQ(Values, (std::vector<std::string>{"customer", "items", "orders"}));
  Editor.SetValue("items");
  EXPECT_EQ(Table.Directory, "items");

  // A descending index or one on an expression is named but offers no
  // field list; an index without fields offers none either.
  const std::vector<TIndexListEntry> Definitions = {
      {"", "ID", false, false},         {"ByName", "Name;City", false, false},
      {"ByDate", "Date", true, false},  {"ByUpper", "UPPER(Name)", false, true},
      {"Empty", "", false, false},
  };
  EXPECT_EQ(IndexNameList(Definitions), (std::vector<std::string>{"", "ByName", "ByDate", "ByUpper", "Empty"}));
  // Of the five, "ByDate" drops out as descending, "ByUpper" as an expression and "Empty" for want
  // of fields, which leaves two.
  EXPECT_EQ(IndexFieldNamesList(Definitions), (std::vector<std::string>{"ID", "Name;City"}));
}

// The host itself: editors and nodes found through class inheritance, the
// last registration winning, and nodes moved only where they may go.
TEST(DesignHost, EditorsAndNodesFollowClassInheritance) {
  TDesignHost Host;
  // TStandIn is declared below TStandInBase, so registrations made for the base apply to it too.
  Host.RegisterClasses({{"TStandInBase", "TComponent", {}}, {"TStandIn", "TStandInBase", {}}});
  // Makes a factory whose editors report the given text as their property name, so the test can
  // tell which registration was used. The lambda keeps only the pointer, which is sound for string
  // literals.
  auto Editor = [](const char* Name) {
    return [Name](TDesignHost& H, TComponent& C) -> std::unique_ptr<TPropertyEditor> {
      return std::make_unique<TStringProperty>(H, C, TPropertyAccess{Name, {}, {}});
    };
  };
  Host.RegisterPropertyEditor({"string", "TStandInBase", "Directory", "First", {}, Editor("first")});
  Host.RegisterPropertyEditor({"string", "TStandIn", "Directory", "Second", {}, Editor("second")});
  // Registered last but for an unrelated class, so it must not win for a TStandIn.
  Host.RegisterPropertyEditor({"string", "TOther", "Directory", "Third", {}, Editor("third")});
  Host.RegisterSprigType("TStandInBase", "TBaseSprig",
                         [](TComponent* C) { return std::make_unique<TComponentSprig>(C); });
  TStandIn Db;
  Db.SetName("Db1");
  auto E = Host.EditorFor(Db, "Directory");
  ASSERT_NE(E, nullptr);
  // The first two registrations both fit a TStandIn, and the later one is used.
  EXPECT_EQ(E->PropertyName(), "second");
  EXPECT_EQ(Host.EditorFor(Db, "Other"), nullptr);

  TRootSprig Root;
  // No node type is registered for TStandIn itself; the host finds the one of its base class.
  TSprig* Node = Root.Add(Host.SprigFor(Db));
  ASSERT_NE(Node, nullptr);
  // The search ignores case: "DB1" finds the node of "Db1".
  EXPECT_EQ(Root.Find("DB1"), Node);
  TSprig* Group = Root.Add(std::make_unique<TTransientSprig>());
  EXPECT_TRUE(Node->MoveTo(Group));
  EXPECT_EQ(Node->Parent(), Group);
  // Node sits below Group at this point, so the move would close a loop. It is refused and Group
  // stays under the root.
  EXPECT_FALSE(Group->MoveTo(Node));  // never below itself
  EXPECT_EQ(Group->Parent(), &Root);
  // With true as second argument the search goes below the direct children, which it must, since
  // Node is now inside Group.
  EXPECT_EQ(Root.Find("Db1", true), Node);
  // The plain component node's FigureParent puts it back directly under the root.
  Node->FigureParent();
  EXPECT_EQ(Node->Parent(), &Root);
  EXPECT_EQ(ComposeCaption("Sales", "Alias"), "Sales <Alias>");
}

}  // namespace
}  // namespace qorvel
