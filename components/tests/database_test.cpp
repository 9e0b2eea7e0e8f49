// The database component: names and folders, binding, connecting a folder
// or the in-memory database, transactions with their events, statements,
// backup and restore.
#include "components/database.h"

#include "componentfixture.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

// Gives each test a database component named "Sales" on the scratch folder, left closed so that a
// test can check the closed state before it opens it. TearDown frees the component before the base
// class destroys the default session it belongs to.
class DatabaseTest : public ComponentTest {
protected:
  void SetUp() override {
    ComponentTest::SetUp();
    Db = std::make_unique<TQORVELDatabase>();
    Db->SetDatabaseName("Sales");
    Db->SetDirectory(Dir);
  }
  void TearDown() override {
    Db.reset();
    ComponentTest::TearDown();
  }
  std::unique_ptr<TQORVELDatabase> Db;
};

TEST_F(DatabaseTest, NamesAndFoldersAreNormalisedAndChecked) {
  TQORVELDatabase D;
  EXPECT_EQ(D.Session(), Default.get());
  EXPECT_TRUE(D.KeepConnection());
  // Backslashes are turned into slashes before the name is checked, so the message shows the
  // converted form.
  EXPECT_EQ(ErrorOf([&] { D.SetDatabaseName("C:\\Data"); }), "Database name 'C:/Data' is not valid");
  EXPECT_EQ(ErrorOf([&] { D.SetDatabaseName("a/b"); }), "Database name 'a/b' is not valid");
  D.SetTemporary(true);
  D.SetDatabaseName("C:\\Data");  // a temporary database may name a folder
  EXPECT_EQ(D.DatabaseName(), "C:/Data");
  D.SetDirectory(" C:\\Data\\\\ ");
  EXPECT_EQ(D.Directory(), "C:/Data");
  D.SetRemoteDatabase("\\sales\\");
  EXPECT_EQ(D.RemoteDatabase(), "sales");
  EXPECT_EQ(ErrorOf([&] { TQORVELDatabase().Open(); }), "Database name is missing");
  // Two placed databases of one session cannot share a name.
  EXPECT_EQ(ErrorOf([&] { D.SetDatabaseName("SALES"); }), "Database name 'SALES' already exists");
  // An unused temporary database gives its name up; a used one does not.
  auto* Temp = new TQORVELDatabase(Default.get());
  Temp->SetTemporary(true);
  Temp->SetDatabaseName("Orders");
  TQORVELDatabase* Used = Default->OpenDatabase(Dir);
  EXPECT_EQ(ErrorOf([&] { TQORVELDatabase().SetDatabaseName(Dir); }),
            "Database name '" + Dir + "' is not valid");
  // The four are Db, D, Temp and Used; the unnamed databases above lived just for their
  // statements. Temp must not be used once Named has taken its name, because that removes it from
  // the session.
  ASSERT_EQ(Default->DatabaseCount(), 4);
  TQORVELDatabase Named;
  Named.SetDatabaseName("orders");
  EXPECT_EQ(Default->FindDatabase("ORDERS"), &Named);
  EXPECT_EQ(Default->DatabaseCount(), 4);  // Named came, the temporary one went
  EXPECT_EQ(Default->FindDatabase(Dir), Used);
  Default->CloseDatabase(Used);
  // Setters that need a closed database.
  Db->Open();
  EXPECT_EQ(ErrorOf([&] { Db->SetDirectory("/x"); }), SDatabaseOpen);
  EXPECT_EQ(ErrorOf([&] { Db->SetKeepTablesOpen(false); }), SDatabaseOpen);
  // Dir ends in a separator, so cutting the last character still names the same folder. A setter
  // that changes nothing is accepted even while the database is open.
  Db->SetDirectory(Dir.substr(0, Dir.size() - 1));  // the same folder: nothing happens
  EXPECT_EQ(ErrorOf([&] { Db->SetSessionName("Nowhere"); }), SDatabaseOpen);
  Db->Close();
  // A closed database accepts an unknown session name; the name is looked up when the database
  // opens.
  Db->SetSessionName("Nowhere");
  EXPECT_EQ(ErrorOf([&] { Db->Open(); }), "Session name 'Nowhere' is not valid");
}

TEST_F(DatabaseTest, ConnectsTheFolderOrTheMemoryDatabase) {
  std::vector<std::string> Events;
  Db->BeforeConnect = [&](TObject*) { Events.push_back("before"); };
  Db->AfterDisconnect = [&](TObject*) { Events.push_back("after"); };
  Db->Open();
  ASSERT_TRUE(Db->Connected());
  // Opening the database also activates its session.
  EXPECT_TRUE(Default->Active());
  EXPECT_EQ(Db->Handle()->GetDirectory(), Dir);
  Db->SetKeepConnection(false);  // nobody uses it: closes at once
  EXPECT_FALSE(Db->Connected());
  EXPECT_EQ(Events, (std::vector<std::string>{"before", "after"}));

  // Neither letter case nor separators around the name matter, and the directory set below has no
  // effect on the choice of the in-memory database.
  for (const char* Name : {"Memory", "\\MEMORY\\", "memory"}) {
    TQORVELDatabase M;
    M.SetTemporary(true);  // a name with separators needs it
    M.SetDatabaseName(Name);
    M.SetDirectory(Dir + "ignored");
    M.Open();
    EXPECT_TRUE(M.Handle()->InMemory()) << Name;
  }
}

TEST_F(DatabaseTest, TransactionsCheckTheirStateAndFireTheirEvents) {
  // The closed state is reported ahead of the missing transaction.
  EXPECT_EQ(ErrorOf([&] { Db->Commit(); }), SDatabaseClosed);
  Db->Open();
  EXPECT_EQ(ErrorOf([&] { Db->Commit(); }), "Database 'Sales' has no active transaction");
  EXPECT_EQ(ErrorOf([&] { Db->Rollback(); }), "Database 'Sales' has no active transaction");
  std::vector<std::string> Events;
  Db->OnStartTransaction = [&](TObject*) { Events.push_back("start"); };
  Db->OnCommit = [&](TObject*) { Events.push_back("commit"); };
  Db->OnRollback = [&](TObject*) { Events.push_back("rollback"); };
  Db->StartTransaction();
  EXPECT_TRUE(Db->InTransaction());
  EXPECT_EQ(ErrorOf([&] { Db->StartTransaction(); }), "Database 'Sales' already has an active transaction");
  Db->Rollback();
  Db->StartTransaction();
  Db->Commit(false);
  // The refused second start fired no event, so two starts with their two endings make four
  // entries.
  EXPECT_EQ(Events, (std::vector<std::string>{"start", "rollback", "start", "commit"}));

  // One-call statements on the same engine database.
  EXPECT_EQ(Db->Execute("START TRANSACTION"), 0);
  EXPECT_TRUE(Db->InTransaction());
  Db->Execute("COMMIT");
  EXPECT_FALSE(Db->InTransaction());
  try {
    // The misspelt keyword must raise a parse error; ADD_FAILURE catches the case where the
    // statement runs through.
    Db->Execute("START TRANSACTIO");
    ADD_FAILURE() << "parsed";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_SQLPARSE);
  }
}

TEST_F(DatabaseTest, BackupAndRestoreReportThroughTheirEventsOnlyWhenAssigned) {
  Db->Open();
  std::vector<std::string> Log;
  Db->OnBackupLog = [&](TObject* Sender, const std::string& Line) {
    EXPECT_EQ(Sender, Db.get());
    Log.push_back(Line);
  };
  TStringList None;
  const std::string Name = Dir + "all.bkp";
  EXPECT_TRUE(Db->Backup(Name, "nightly", 6, None));
  EXPECT_FALSE(Log.empty());
  std::string Description;
  TDateTime When = 0;
  TStringList Tables;
  // A leftover entry shows that BackupInfo clears the list before filling it. This database has no
  // tables, so the count must be 0.
  Tables.Add("stale");
  EXPECT_TRUE(Db->BackupInfo(Name, Description, When, Tables));
  EXPECT_EQ(Description, "nightly");
  EXPECT_GT(When, 0);
  EXPECT_EQ(Tables.Count(), 0);
  EXPECT_FALSE(Db->BackupInfo(Dir + "none.bkp", Description, When, Tables));
  int Restored = 0;
  Db->OnRestoreLog = [&](TObject*, const std::string&) { ++Restored; };
  // A missing backup file gives false instead of an exception, and the log event still fires.
  EXPECT_FALSE(Db->Restore(Dir + "none.bkp", None));
  EXPECT_GT(Restored, 0);
  Db->Close();
  // A closed database, in contrast, raises an error rather than returning false.
  EXPECT_EQ(ErrorOf([&] { Db->Backup(Name, "", 0, None); }), SDatabaseClosed);
}

}  // namespace
}  // namespace qorvel
