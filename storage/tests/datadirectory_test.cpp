// Databases: the table registry, table names, in-memory databases, and
// restricted and unrestricted transactions seen from another process.
#include <algorithm>
#include <filesystem>

#include "databasefixture.h"
#include "engine/hooks.h"
#include "foundation/faultinjection.h"
#include "host/sysutils.h"
#include "storage/page.h"

namespace qorvel {
namespace {

// Drives databases of a scratch folder through TDataDirectory and checks each outcome through the
// table objects, the files in Dir, or readers with state of their own: a second session's database
// or a forked child. The fixture makes "customer" and "orders" and closes both, so a test begins
// with no table open. Tests with a child build its script before they open a table or start a
// transaction, because the fork copies the process as it stands. From there the path is open,
// append, then commit or roll back, with counts compared against the one read at the start.
class DataDirectoryTest : public TDatabaseTest {
protected:
  void SetUp() override {
    TDatabaseTest::SetUp();
    Db = OpenDatabase(Session);
    // The 10 is the last auto-increment ID given to the new table; the rollback test expects to
    // get exactly this value back.
    Close(Db, CreateTable(Db, "customer", false, 10));
    // With Blobs set the table gets the Notes field, so "orders" also covers the BLOB file when
    // tables are renamed, backed up or deleted.
    Close(Db, CreateTable(Db, "orders", true));
  }
  // A child that opens its own database and answers the record count it
  // reads from disk for the table, once per step.
  TChildScript CountingChild(const std::string& Table, int Steps) {
    // A shared holder that is still empty at the fork. The steps hold copies of the outer pointer,
    // so the database that the first step opens inside the child is there for the later ones,
    // while the parent's holder stays empty.
    auto Child = std::make_shared<std::unique_ptr<TChildDatabase>>();
    std::vector<TChildScript::TStep> Script;
    // A copy for the steps to capture by value, so that they do not reach back into the fixture
    // through its this pointer.
    const std::string Folder = Dir;
    for (int I = 0; I < Steps; ++I)
      Script.push_back([Child, Folder, Table] {
        // Runs in the child, at its first step: the session, the database and their file handles
        // must belong to the child, since locks and open files of the parent would make the
        // reading worthless.
        if (!*Child) *Child = std::make_unique<TChildDatabase>(Folder);
        TDataTable* T = Open((*Child)->Db, Table);
        const int32_t Count = T->GetRecordCount();
        Close((*Child)->Db, T);
        return Count;
      });
    // Built in place at the caller, without a copy. A copied TChildScript would hold the same pipe
    // ends, and the first destructor to run would close them under the other.
    return TChildScript(std::move(Script));
  }
  // Opened through Session and not owned here. A test that passes it to CloseDataDirectory must
  // not use it afterwards.
  TDataDirectory* Db = nullptr;
};

// Opening a database tells what stands in its way: an engine that was never
// initialised (it has no file limits and no lock layout yet), or a folder
// that is not there; neither leaves anything behind.
using DatabaseOpenTest = TDatabaseTest;

// Uses the bare database fixture, because DataDirectoryTest opens a database and makes tables in
// its SetUp, and the folder has to be empty for the check below.
TEST_F(DatabaseOpenTest, UninitialisedEngineAndMissingFolderAreTold) {
  TDataEngine* E = DataEngine();
  // Undoes the Initialize of SetUp. The engine must be initialised again further down before a
  // database can be opened, both for the rest of the test and to show that the refusal was not
  // lasting.
  E->Reset();
  EXPECT_THROW(OpenDatabase(Session), EDatabaseError);
  // The path " " asks for an in-memory database, which is refused in the same way although it
  // needs no folder.
  EXPECT_THROW(OpenDatabase(Session, "Memory", " "), EDatabaseError);
  EXPECT_FALSE(Session->GetHasOpenDirectories());
  EXPECT_TRUE(std::filesystem::is_empty(Dir));
  E->Initialize("qorvel.lck");

  EXPECT_EQ(ErrorOf([&] { OpenDatabase(Session, "db", Dir + "missing/"); }), QORVEL_OSENOENT);
  // The error names the folder without its closing separator: Dir + "missing/" was asked for, Dir
  // + "missing" is told.
  EXPECT_EQ(E->FLastErrorTableName, Dir + "missing");
  EXPECT_FALSE(std::filesystem::exists(Dir + "missing"));
  EXPECT_FALSE(Session->GetHasOpenDirectories());
  // The same session opens a good folder right after the failures, so these left neither the
  // session nor the engine in a state that blocks it.
  TDataDirectory* Db = OpenDatabase(Session);
  EXPECT_FALSE(Db->ReadOnly());
  Close(Db, CreateTable(Db, "customer"));
}

TEST_F(DataDirectoryTest, SessionOpensRealDatabases) {
  EXPECT_EQ(Db->DataSession(), Session);
  EXPECT_FALSE(Db->ReadOnly());
  EXPECT_NE(Db->Locks(), nullptr);
  // The name comes without a closing separator, which Dir has.
  EXPECT_EQ(Db->GetProperDataDirectoryName() + "/", Dir);
  std::vector<std::string> Names;
  Db->ListTableNames(Names, false);
  // The test does not depend on the order in which the tables are listed.
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"customer", "orders"}));
  EXPECT_TRUE(Db->DataTableExists("customer", false, false));
  // An extension is dropped before the lookup, so "orders.dat" asks for the table "orders".
  EXPECT_TRUE(Db->DataTableExists("orders.dat", false, false));
  EXPECT_FALSE(Db->DataTableExists("customer", true, false)) << "open tables only";
  EXPECT_FALSE(Db->DataTableExists("nothing", false, false));
}

// A table name may carry a folder, with either separator: only its last part
// counts, and it names the table of the database's own folder. What remains
// must still name a file there.
TEST_F(DataDirectoryTest, TableNamesWithAFolderNameTheTableOfTheDatabase) {
  // The folder has to exist: if the folder part of a name were followed, "sub/customer" could then
  // really lead there, and the checks that "sub" stays empty would show it.
  std::filesystem::create_directories(Dir + "sub");
  // The last entry also has blanks around the name, which are trimmed once the folder is cut off:
  // "sub/ customer " becomes "customer".
  for (const std::string Name : {"sub/customer", "../customer", "a\\customer", "..\\..\\customer", "/x/customer.dat",
                                 "sub/ customer "}) {
    SCOPED_TRACE(Name);
    TDataTable* T = Open(Db, Name);
    EXPECT_EQ(T->TableName(), "customer");
    EXPECT_EQ(T->DataFile().FileName(), Dir + "customer.dat");
    // Asks among open tables, so it must come before the Close; the lookup after it goes to the
    // folder instead.
    EXPECT_TRUE(Db->DataTableExists(Name, true, false));
    Close(Db, T);
    EXPECT_TRUE(Db->DataTableExists(Name, false, false));
    // The list carries the name as given, folder included, so the transaction and the backup have
    // to reduce it themselves.
    const std::vector<std::string> List = {Name};
    Db->StartTransaction(false, &List);
    ASSERT_EQ(Db->TransactionDataTableList().size(), 1u);
    EXPECT_EQ(Db->TransactionDataTableList()[0]->TableName(), "customer");
    Db->CommitTransaction(true, true, false);
    // Each pass writes the same backup file, and the one that is read back after the loop comes
    // from the last name.
    EXPECT_TRUE(Db->Backup(Dir + "all.bak", "", 0, List, false, false));
  }
  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Listed;
  ASSERT_TRUE(Db->BackupInfo(Dir + "all.bak", Description, When, Listed));
  EXPECT_EQ(Listed, std::vector<std::string>{"customer"});

  // Creation, renaming (both the old and the new name) and deletion reduce their names too: the
  // table is made as "made", becomes "renamed" in Dir, and is deleted from there.
  Close(Db, CreateTable(Db, "sub\\made"));
  Db->RenameDataTable("../made", Db, "sub/renamed", false);
  EXPECT_TRUE(std::filesystem::exists(Dir + "renamed.dat"));
  Db->DeleteDataTable("a\\renamed.dat");
  EXPECT_FALSE(std::filesystem::exists(Dir + "renamed.dat"));
  EXPECT_TRUE(std::filesystem::is_empty(Dir + "sub"));

  // Nothing usable is left of these: "sub/" has no last part, "a\." leaves ".", and ".dat" is
  // empty without its extension. The names with a zero byte need the constructor with a length,
  // because the plain one would stop at that byte and give "cu".
  for (const std::string& Name : {std::string(), std::string(".."), std::string("."), std::string("sub/"),
                                 std::string("sub/.."), std::string("a\\."), std::string(".dat"),
                                 std::string("cu\0st", 5), std::string("sub/cu\0st", 9)}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ErrorOf([&] { Open(Db, Name); }), QORVEL_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { CreateTable(Db, Name); }), QORVEL_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { Db->DeleteDataTable(Name); }), QORVEL_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { Db->RenameDataTable("customer", Db, Name, false); }), QORVEL_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { Db->RenameDataTable(Name, Db, "other", false); }), QORVEL_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { Db->DataTableExists(Name, false, false); }), QORVEL_OSEACCES);
    // A lookup among open tables answers false for a bad name, where the lookup on disk above
    // raises.
    EXPECT_FALSE(Db->DataTableExists(Name, true, false));
    // The good name comes first, so the bad one is met after a valid entry; the start must still
    // leave no transaction behind.
    const std::vector<std::string> List = {"customer", Name};
    EXPECT_EQ(ErrorOf([&] { Db->StartTransaction(false, &List); }), QORVEL_OSEACCES);
    EXPECT_FALSE(Db->InTransaction());
    // Backup tells of the failure by its result, not by an error, and the check after the loop
    // shows that no backup file remains.
    EXPECT_FALSE(Db->Backup(Dir + "bad.bak", "", 0, List, false, false));
  }
  EXPECT_FALSE(std::filesystem::exists(Dir + "bad.bak"));
  EXPECT_TRUE(std::filesystem::exists(Dir + "customer.dat"));
  EXPECT_TRUE(std::filesystem::is_empty(Dir + "sub"));
}

TEST_F(DataDirectoryTest, RenameAndDeleteTables) {
  Db->RenameDataTable("customer", Db, "client", false);
  EXPECT_FALSE(std::filesystem::exists(Dir + "customer.dat"));
  TDataTable* T = Open(Db, "client");
  // The description was given when the table was made as "customer", so it shows that the renamed
  // files are the same table.
  EXPECT_EQ(T->GetDescription(), "test table");
  EXPECT_EQ(ErrorOf([&] { Db->DeleteDataTable("client"); }), QORVEL_OSEACCES) << "in use";
  EXPECT_EQ(ErrorOf([&] { Db->RenameDataTable("client", Db, "x", false); }), QORVEL_OSEACCES) << "in use";
  Close(Db, T);
  // A table renamed to itself with the last argument true leaves copies under backup extensions,
  // .dbk for the data and .bbk for the BLOBs.
  Db->RenameDataTable("orders", Db, "orders", true);
  EXPECT_TRUE(std::filesystem::exists(Dir + "orders.dbk"));
  EXPECT_TRUE(std::filesystem::exists(Dir + "orders.bbk"));
  Db->DeleteDataTable("client");
  EXPECT_FALSE(std::filesystem::exists(Dir + "client.dat"));
  EXPECT_FALSE(std::filesystem::exists(Dir + "client.idx"));
  // The files went with the first deletion, so a second one reports a missing file instead of
  // passing silently.
  EXPECT_EQ(ErrorOf([&] { Db->DeleteDataTable("client"); }), QORVEL_OSENOENT);
}

// Table names compare case-insensitively, whatever the letter case of the
// files on disk.
TEST_F(DataDirectoryTest, TableNamesIgnoreLetterCase) {
  // The pass on disk works on the fixture's tables and deletes them at its end; the pass in memory
  // makes its own pair of the same names.
  for (const bool InMemory : {false, true}) {
    SCOPED_TRACE(InMemory ? "in memory" : "on disk");
    TDataDirectory* Mine = InMemory ? OpenDatabase(Session, "Memory", " ") : Db;
    if (InMemory) {
      Close(Mine, CreateTable(Mine, "customer", false, 10));
      Close(Mine, CreateTable(Mine, "orders", true));
    }
    auto OnDisk = [&](const std::string& File) { return std::filesystem::exists(Dir + File); };
    EXPECT_TRUE(Mine->DataTableExists("Customer", false, false));
    EXPECT_TRUE(Mine->DataTableExists("CUSTOMER.DAT", false, false));
    EXPECT_FALSE(Mine->DataTableExists("Customers", false, false));

    TDataTable* T = Open(Mine, "CUSTOMER");
    EXPECT_EQ(T->GetDescription(), "test table");
    EXPECT_FALSE(T->MissingIndex()) << "the index file is found, not made anew";
    // One record as a marker: had the refused creation below replaced the table, its count would
    // be 0 instead of 1.
    Append(T, 1);
    Close(Mine, T);
    // Opening under another case must use customer.idx; a second index file in capitals would mean
    // that the name on disk was not matched.
    EXPECT_FALSE(OnDisk("CUSTOMER.idx"));

    // A new table may not take an existing table's name in another case,
    // neither by creation nor by renaming.
    EXPECT_EQ(ErrorOf([&] { CreateTable(Mine, "Customer"); }), QORVEL_TABLEEXISTS);
    // The old name is valid here, and the refusal comes from the new one, which differs from the
    // existing "orders" in case alone.
    EXPECT_EQ(ErrorOf([&] { Mine->RenameDataTable("customer", Mine, "ORDERS", false); }), QORVEL_TABLEEXISTS);
    EXPECT_FALSE(OnDisk("Customer.dat"));
    T = Open(Mine, "customer");
    EXPECT_EQ(T->GetRecordCount(), 1) << "the refused creation left the table as it was";
    Close(Mine, T);

    // The old name is matched without regard to case, while the new files take the new name's case
    // as written.
    Mine->RenameDataTable("Customer", Mine, "Client", false);
    EXPECT_FALSE(Mine->DataTableExists("customer", false, false));
    EXPECT_TRUE(Mine->DataTableExists("client", false, false));
    if (!InMemory) {
      EXPECT_TRUE(OnDisk("Client.dat"));
      EXPECT_TRUE(OnDisk("Client.idx"));
      EXPECT_FALSE(OnDisk("customer.idx"));
    }
    // The new name does match an existing table, but that table is the one being renamed, so it is
    // no clash.
    Mine->RenameDataTable("ORDERS", Mine, "Orders", false);
    EXPECT_TRUE(Mine->DataTableExists("orders", false, false)) << "a table may change the case of its own name";
    Mine->DeleteDataTable("CLIENT");
    Mine->DeleteDataTable("oRdErS");
    EXPECT_FALSE(Mine->DataTableExists("client", false, false));
    EXPECT_FALSE(Mine->DataTableExists("orders", false, false));
    if (!InMemory) {
      // Collects whatever is in the folder besides the lock file, so a forgotten index, BLOB or
      // differently cased file would show up by name.
      std::vector<std::string> Left;
      for (const auto& Entry : std::filesystem::directory_iterator(Dir))
        if (Entry.path().filename() != "qorvel.lck") Left.push_back(Entry.path().filename());
      EXPECT_EQ(Left, std::vector<std::string>{}) << "every file of both tables is gone";
    }
  }
}

TEST_F(DataDirectoryTest, TemporaryTableNamesAreTakenOnce) {
  const std::string A = Db->GetTempDataTableName();
  const std::string B = Db->GetTempDataTableName();
  EXPECT_NE(A, B);
  // With the process ID in the name, two processes that share a folder do not arrive at the same
  // one.
  EXPECT_NE(A.find(std::to_string(getpid())), std::string::npos);
  EXPECT_FALSE(Db->DataTableExists(A, false, true)) << "a name leaves no file behind until its table is made";
  const TFieldDefinition Field = MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25);
  // Calls CreateDataTable directly, because the fixture's CreateTable passes false for all three
  // closing flags and so cannot make a temporary table.
  TDataTable* T =
      Db->CreateDataTable(A, 0, 1, 0, false, "", "", 1024, 512, 0, 1, &Field, 0, {}, true, true, false);
  EXPECT_TRUE(T->Temporary());
  Close(Db, T);

  TDataDirectory* Memory = OpenDatabase(Session, "Memory", " ");
  const std::string M1 = Memory->GetTempDataTableName(), M2 = Memory->GetTempDataTableName();
  EXPECT_NE(M1, M2);
}

TEST_F(DataDirectoryTest, InMemoryDatabasesOfTwoSessionsShareTables) {
  TDataDirectory* First = OpenDatabase(Session, "Memory", " ");
  ASSERT_TRUE(First->GetInMemory());
  // Another session and another case of the name: the result is a database object of its own that
  // still sees the same tables.
  TDataDirectory* Second = OpenDatabase(NewSession(), "memory", " ");
  ASSERT_NE(First, Second);
  TDataTable* Mine = CreateTable(First, "scratch");
  Append(Mine, 7);
  EXPECT_TRUE(Second->DataTableExists("scratch", false, false));
  std::vector<std::string> Names;
  Second->ListTableNames(Names, false);
  EXPECT_EQ(Names, std::vector<std::string>{"scratch"});
  EXPECT_FALSE(std::filesystem::exists(Dir + "scratch.dat"));
  Close(First, Mine);
  TDataTable* Theirs = Open(Second, "scratch");
  // Nobody had the table open between the two opens, so an in-memory table and its records outlive
  // their last user.
  EXPECT_EQ(Theirs->GetRecordCount(), 1);
  EXPECT_EQ(ValueOf(Theirs, 1), 7);
  TDataTable* Again = Open(First, "scratch");
  Append(Again, 8);
  // The read lock is where Theirs takes up the other object's append: the count goes from 1 to 2
  // without the table being opened again.
  EXPECT_TRUE(Theirs->ReadLockTable());
  EXPECT_EQ(Theirs->GetRecordCount(), 2);
  Theirs->ReadUnlockTable();
  Close(Second, Theirs);
  Close(First, Again);
}

TEST_F(DataDirectoryTest, KeptOpenTablesStayUntilTheDatabaseCloses) {
  Db->FKeepTablesOpen = true;
  TDataTable* T = Open(Db, "customer");
  Close(Db, T);
  ASSERT_TRUE(Db->HasOpenTables());
  EXPECT_TRUE(T->IsOpen());
  // The same object comes back, so the Close before it ended a use of the table but did not free
  // it.
  EXPECT_EQ(Open(Db, "customer"), T);
  Close(Db, T);
  TDataTable* X = Open(Db, "orders", true);
  Close(Db, X);
  EXPECT_EQ(Db->DataTableList().size(), 1u) << "an exclusive table is never kept";
  // A kept table without users does not count as in use. The deletion closes it first, where a
  // table still held by a user is refused.
  Db->DeleteDataTable("customer");
  EXPECT_FALSE(Db->HasOpenTables());
}

TEST_F(DataDirectoryTest, TransactionsWriteNothingUntilCommit) {
  struct TCase {
    const char* Name;
    bool Restricted;
  };
  for (const TCase& C : {TCase{"unrestricted", false}, TCase{"restricted", true}}) {
    SCOPED_TRACE(C.Name);
    // One child per pass, forked while the table is closed. The number of steps has to match the
    // Next calls below.
    TChildScript Child = CountingChild("customer", 3);
    TDataTable* T = Open(Db, "customer");
    // The passes build on each other: the first starts at 0 records and the second at the 2 that
    // the first one committed.
    const int32_t Start = T->GetRecordCount();
    const std::vector<std::string> List = {"customer"};
    // A null list starts an unrestricted transaction; a list restricts it to the tables named
    // there.
    Db->StartTransaction(false, C.Restricted ? &List : nullptr);
    ASSERT_TRUE(Db->InTransaction());
    EXPECT_EQ(Db->RestrictedTransaction(), C.Restricted);
    Append(T, 1);
    Append(T, 2);
    EXPECT_EQ(T->GetRecordCount(), Start + 2);
    EXPECT_EQ(Child.Next(), Start) << "nothing on disk before the commit";
    Close(Db, T);
    EXPECT_TRUE(Db->HasOpenTables()) << "a table in a transaction stays registered";
    EXPECT_TRUE(T->IsOpen());
    // The second argument ends the transaction. As the last user closed the table above, the
    // commit also closes it, and T must not be used from here on.
    Db->CommitTransaction(false, true, false);
    EXPECT_FALSE(Db->InTransaction());
    EXPECT_FALSE(Db->HasOpenTables()) << "unused tables close after the commit";
    EXPECT_EQ(Child.Next(), Start + 2);
    EXPECT_EQ(Child.Next(), Start + 2);
  }
}

TEST_F(DataDirectoryTest, RollbackRestoresCountAndAutoIncrement) {
  TChildScript Child = CountingChild("customer", 1);
  TDataTable* T = Open(Db, "customer");
  // Written at once, outside the transaction, so it is the one record that the rollback has to
  // leave in place.
  Append(T, 1);
  Db->StartTransaction(false, nullptr);
  Append(T, 2);
  // Goes from 10 to 15 inside the transaction, and the rollback must bring it back to 10.
  T->SetLastAutoIncID(T->GetLastAutoIncID() + 5);
  T->LockRecord(1);
  T->UnlockRecord(1);
  EXPECT_TRUE(T->CheckForTransactionRecordLock(1)) << "released inside the transaction, kept until its end";
  Db->RollbackTransaction(false);
  EXPECT_FALSE(T->CheckForTransactionRecordLock(1));
  EXPECT_EQ(T->GetRecordCount(), 1);
  EXPECT_EQ(T->GetLastAutoIncID(), 10);
  EXPECT_EQ(Child.Next(), 1);
  Close(Db, T);
}

TEST_F(DataDirectoryTest, CommitWithoutReleaseKeepsTheTransaction) {
  TDataTable* T = Open(Db, "customer");
  Db->StartTransaction(false, nullptr);
  Append(T, 1);
  T->LockRecord(1);
  T->UnlockRecord(1);
  // With the second argument false the changes are written but the transaction and its locks go
  // on, so a rollback afterwards returns to this point and not to the start.
  Db->CommitTransaction(false, false, false);
  EXPECT_TRUE(Db->InTransaction());
  EXPECT_TRUE(T->CheckForTransactionRecordLock(1));
  // A second session with its own database object is needed here: the lock conflict is between
  // objects, and the first one would meet its own lock.
  TDataTable* Theirs = Open(OpenDatabase(NewSession(), "other"), "customer");
  EXPECT_EQ(ErrorOf([&] { Theirs->LockRecord(1); }), QORVEL_RECLOCKFAILED) << "the byte stays held";
  EXPECT_EQ(CountSeenByOther("customer"), 1) << "the changes so far are on disk";
  // The count is now 2 in memory and 1 on disk; the rollback goes back to the 1 of the commit
  // before.
  Append(T, 2);
  Db->RollbackTransaction(false);
  EXPECT_EQ(T->GetRecordCount(), 1) << "only what changed after that commit is dropped";
  Theirs->LockRecord(1);
  Theirs->UnlockRecord(1);
  Theirs->ReadUnlockTable();
  Close(Db, T);
}

// A restricted transaction opens the listed tables that nobody has open
// itself, with the header checks, and closes them again at its end.
TEST_F(DataDirectoryTest, RestrictedTransactionOpensUnopenedTablesWithChecks) {
  for (const bool InMemory : {false, true}) {
    SCOPED_TRACE(InMemory ? "in memory" : "on disk");
    TDataDirectory* Mine = InMemory ? OpenDatabase(Session, "Memory", " ") : Db;
    // On disk the name only has to differ from "db"; in memory both must be "Memory", since the
    // name is what joins the two to the same tables.
    TDataDirectory* Theirs = OpenDatabase(NewSession(), InMemory ? "Memory" : "theirs", InMemory ? " " : "");
    if (InMemory) {
      Close(Mine, CreateTable(Mine, "customer", false, 10));
      Close(Mine, CreateTable(Mine, "orders", true));
    }
    {
      // A table with a primary and a secondary index of its own and the
      // text-index slot as a cursor fills it.
      const TFieldDefinition Field = MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25);
      // Value-initialised, so the slots not filled below are empty definitions.
      TIndexDefinition Indexes[IndexSlotCount] = {};
      Indexes[0].KeyFieldCount = 1;
      Indexes[0].KeyFields[0] = 1;
      Indexes[0].KeySize = 5;
      Indexes[1].IndexName = "ByID";
      Indexes[1].KeyFieldCount = 1;
      Indexes[1].KeyFields[0] = 1;
      Indexes[1].KeySize = 9;
      Indexes[TextIndexSlot].IndexName = "Sys Text";
      Indexes[TextIndexSlot].KeySize = 68;
      Indexes[TextIndexSlot].KeyCompressionType = 3;
      Indexes[TextIndexSlot].NoKeyStatistics = 1;
      Close(Mine, Mine->CreateDataTable("keyed", 0, 1, 0, false, "", "", 1024, 512, 0, 1, &Field, 1, Indexes, false,
                                        false, false));
    }
    // Counts through the other session's database and opens the table afresh each time, so the
    // answer does not come from the transaction's own buffers.
    auto CountOf = [&](const std::string& Name) {
      TDataTable* T = Open(Theirs, Name);
      const int32_t Count = T->GetRecordCount();
      Close(Theirs, T);
      return Count;
    };
    // A missing index file is made anew by the transaction's open, whose
    // check then leaves the index header alone.
    if (!InMemory) std::filesystem::remove(Dir + "orders.idx");
    const std::vector<std::string> List = {"orders", "customer", "keyed"};
    Mine->StartTransaction(false, &List);
    ASSERT_TRUE(Mine->InTransaction());
    ASSERT_EQ(Mine->TransactionDataTableList().size(), 3u);
    for (TDataTable* T : Mine->TransactionDataTableList()) {
      // True for "orders" on disk alone, whose index file was removed above; in memory there was
      // no file to remove.
      EXPECT_EQ(T->MissingIndex(), !InMemory && T->TableName() == "orders") << T->TableName();
      EXPECT_TRUE(T->IsOpen());
      EXPECT_EQ(T->UseCount(), 0) << "opened by the transaction, not by a user";
      Append(T, 1);
    }
    EXPECT_EQ(CountOf("customer"), 0) << "nothing on disk before the commit";
    Mine->CommitTransaction(false, true, false);
    EXPECT_FALSE(Mine->HasOpenTables()) << "the transaction's own opens close at its end";
    for (const char* Name : {"customer", "orders", "keyed"}) EXPECT_EQ(CountOf(Name), 1) << Name;

    // A second round with the same list shows that the tables, closed by the commit, can be taken
    // into a transaction again, and that its rollback closes them as well.
    Mine->StartTransaction(false, &List);
    ASSERT_EQ(Mine->TransactionDataTableList().size(), 3u);
    for (TDataTable* T : Mine->TransactionDataTableList()) Append(T, 2);
    Mine->RollbackTransaction(false);
    EXPECT_FALSE(Mine->HasOpenTables());
    // The tables still pass a checked open by a user.
    for (const char* Name : {"customer", "orders", "keyed"}) {
      // The last argument asks for the header checks, which the fixture's Open leaves out. The
      // count is still 1, since the second append was rolled back.
      TDataTable* T = Mine->OpenDataTable(Name, Name, false, false, false, false, false, true);
      EXPECT_EQ(T->GetRecordCount(), 1) << Name;
      Close(Mine, T);
    }
  }
}

TEST_F(DataDirectoryTest, AnotherProcessesWriterWaitsForTheTransaction) {
  for (bool Restricted : {false, true}) {
    SCOPED_TRACE(Restricted ? "restricted" : "unrestricted");
    auto Child = std::make_shared<std::unique_ptr<TChildDatabase>>();
    const std::string Folder = Dir;
    // Outside a transaction a writer takes the table's transaction byte.
    auto TryWrite = [Child, Folder] {
      if (!*Child) *Child = std::make_unique<TChildDatabase>(Folder);
      TDataTable* T = Open((*Child)->Db, "customer");
      // The error code is the step's normal result, 0 on success. An error that escaped the step
      // would reach the parent as minus its code.
      const int Result = ErrorOf([&] {
        T->WriteLockTable();
        T->WriteUnlockTable();
      });
      Close((*Child)->Db, T);
      return Result;
    };
    TChildScript Script({TryWrite, TryWrite});
    TDataTable* T = Open(Db, "customer");
    const std::vector<std::string> List = {"customer"};
    Db->StartTransaction(false, Restricted ? &List : nullptr);
    // The child fails soon instead of waiting for the transaction's end, because it inherits the
    // low retry counts of SetUp through the fork.
    EXPECT_EQ(Script.Next(), QORVEL_WRITELOCK);
    Db->RollbackTransaction(false);
    EXPECT_EQ(Script.Next(), 0);
    Close(Db, T);
  }
}

TEST_F(DataDirectoryTest, FailedCommitKeepsEverythingAndCanBeRetried) {
  for (bool Restricted : {false, true}) {
    SCOPED_TRACE(Restricted ? "restricted" : "unrestricted");
    TDataTable* Customer = Open(Db, "customer");
    TDataTable* Orders = Open(Db, "orders");
    // Serves both tables: each gets one record per pass, so their counts are equal when a pass
    // begins, first 0 and then 1.
    const int32_t Start = Customer->GetRecordCount();
    const std::vector<std::string> List = {"orders", "customer"};
    Db->StartTransaction(false, Restricted ? &List : nullptr);
    Append(Customer, 1);
    Append(Orders, 2);
    {
      TFaultInjector Faults;
      // Fails the first write call with an I/O error, as long as the injector lives. The block
      // ends before the retry, which then writes undisturbed.
      Faults.FailNth(TSysCallKind::Write, 1, EIO);
      EXPECT_EQ(ErrorOf([&] { Db->CommitTransaction(true, true, false); }), QORVEL_WRITEERR);
    }
    // Not just the database but both tables must still be in the transaction; a table let go here
    // would lose its record or be skipped by the retry.
    EXPECT_TRUE(Db->InTransaction());
    EXPECT_TRUE(Customer->InTransaction());
    EXPECT_TRUE(Orders->InTransaction());
    Db->CommitTransaction(true, true, false);
    EXPECT_FALSE(Db->InTransaction());
    EXPECT_EQ(CountSeenByOther("customer"), Start + 1);
    EXPECT_EQ(CountSeenByOther("orders"), Start + 1);
    Close(Db, Customer);
    Close(Db, Orders);
  }
}

// Once every table is written a commit has succeeded: a lock it fails to
// let go afterwards is raised by the next operation of the database, once,
// never as the commit's result (a caller that retried would write twice).
// And nothing a failed unlock left held gets in the way later: not of this
// database object's next transactions, not of another one's.
TEST_F(DataDirectoryTest, UnlockFailingAfterTheWritesKeepsTheCommit) {
  TDataEngine* E = DataEngine();
  E->FReadLockRetries = E->FWriteLockRetries = E->FTransLockRetries = 2;
  for (const bool Restricted : {false, true}) {
    const std::vector<std::string> List = {"customer"};
    const std::vector<std::string>* Tables = Restricted ? &List : nullptr;
    // Counts the passes in which a failed unlock was raised by the next start, so the test cannot
    // pass without having met that case at all.
    uint32_t Kept = 0;
    // Each pass breaks a later lock call of the commit. If a commit makes 4 such calls, passes 1
    // to 4 break one each, and pass 5 finds 4 < 5, runs without a fault and ends the loop.
    for (uint32_t N = 1;; ++N) {
      SCOPED_TRACE(std::string(Restricted ? "restricted" : "unrestricted") + ", lock call " + std::to_string(N));
      TDataTable* T = Open(Db, "customer");
      const int32_t Start = T->GetRecordCount();
      Db->StartTransaction(false, Tables);
      Append(T, 1);
      // A record lock released inside the transaction is let go at its end.
      T->LockRecord(1);
      T->UnlockRecord(1);
      uint16_t Code = 0;
      uint32_t Calls = 0;
      {
        TFaultInjector Faults;
        Faults.FailNth(TSysCallKind::Lock, N, EIO);
        Code = ErrorOf([&] { Db->CommitTransaction(false, true, false); });
        // Read while the injector still exists, as the number decides below whether the loop goes
        // on.
        Calls = Faults.Calls(TSysCallKind::Lock);
      }
      EXPECT_EQ(Code, 0);
      EXPECT_FALSE(Db->InTransaction());
      EXPECT_EQ(CountSeenByOther("customer"), Start + 1);
      // The kept error comes out here, and the start that raises it begins no transaction. It is
      // raised once, so the start after it has to succeed.
      const uint16_t Next = ErrorOf([&] { Db->StartTransaction(false, Tables); });
      if (Next != 0) {
        ++Kept;
        EXPECT_TRUE(Next == QORVEL_TRANSUNLOCK || Next == QORVEL_WRITEUNLOCK || Next == QORVEL_UNLOCKFAILED) << Next;
        EXPECT_FALSE(Db->InTransaction());
        Db->StartTransaction(false, Tables);
      }
      EXPECT_TRUE(Db->InTransaction());
      Append(T, 2);
      EXPECT_EQ(ErrorOf([&] { Db->CommitTransaction(false, true, false); }), 0);
      EXPECT_EQ(CountSeenByOther("customer"), Start + 2);
      // Another database object takes every lock the commit let go.
      TDataSession* S = NewSession();
      TDataDirectory* Theirs = OpenDatabase(S, "other");
      TDataTable* Other = Open(Theirs, "customer");
      // Both kinds of transaction are tried by the other object, and a record lock too, since any
      // of these locks may be the one that was left held.
      EXPECT_EQ(ErrorOf([&] {
        Theirs->StartTransaction(false, nullptr);
        Other->LockRecord(1);
        Other->UnlockRecord(1);
        Theirs->CommitTransaction(false, true, false);
      }), 0);
      EXPECT_EQ(ErrorOf([&] {
        Theirs->StartTransaction(false, &List);
        Theirs->CommitTransaction(false, true, false);
      }), 0);
      Close(Theirs, Other);
      S->CloseDataDirectory(Theirs, false);
      Close(Db, T);
      // The check for a failure keeps a broken run from going on with ever higher N. It stands at
      // the end so that the tables of the pass are closed before the loop is left.
      if (HasFailure() || Calls < N) break;
    }
    EXPECT_GT(Kept, 0u) << "no unlock of the commit failed";
  }
}

// An unlock of the directory's transaction range that keeps failing at a
// rollback is reported, and the range, which the system still holds, is
// let go by the next lock attempt: the database object's later
// transactions, its writes outside them and other objects' transactions
// work.
TEST_F(DataDirectoryTest, FailedUnlockOfTheTransactionRangeIsLetGoLater) {
  TDataEngine* E = DataEngine();
  E->FReadLockRetries = E->FWriteLockRetries = E->FTransLockRetries = 2;
  TDataTable* T = Open(Db, "customer");
  const int32_t Start = T->GetRecordCount();
  Db->StartTransaction(false, nullptr);
  Append(T, 1);
  {
    TFaultInjector Faults;
    // The last argument makes every lock call from the first on fail, not one alone, so repeating
    // the unlock inside the rollback does not help.
    Faults.FailNth(TSysCallKind::Lock, 1, EIO, true);
    EXPECT_EQ(ErrorOf([&] { Db->RollbackTransaction(false); }), QORVEL_TRANSUNLOCK);
  }
  // The error is about the lock alone: the transaction itself is over and its record is dropped.
  EXPECT_FALSE(Db->InTransaction());
  // The first round has to get past the range left held; the second shows that normal locking is
  // back.
  for (int I = 0; I < 2; ++I) {
    EXPECT_EQ(ErrorOf([&] {
      Db->StartTransaction(false, nullptr);
      Append(T, 2);
      Db->CommitTransaction(false, true, false);
    }), 0);
  }
  // A write outside a transaction takes a byte inside that range.
  EXPECT_EQ(ErrorOf([&] { Append(T, 3); }), 0);
  TDataSession* S = NewSession();
  TDataDirectory* Theirs = OpenDatabase(S, "other");
  EXPECT_EQ(ErrorOf([&] {
    Theirs->StartTransaction(false, nullptr);
    Theirs->CommitTransaction(false, true, false);
  }), 0);
  S->CloseDataDirectory(Theirs, false);
  Close(Db, T);
  // The rolled back record does not count: two committed rounds and one append outside a
  // transaction make Start + 3.
  EXPECT_EQ(CountSeenByOther("customer"), Start + 3);
}

TEST_F(DataDirectoryTest, TransactionStartsAndTriggers) {
  // Static because the callback is a lambda without captures and can reach nothing local. It is
  // cleared since it would keep its content when the test is repeated in one process.
  static std::vector<int> Triggers;
  Triggers.clear();
  DataEngine()->SetTransactionTriggerCallback(nullptr, [](void*, uint8_t Type, TDataSession*, TDataDirectory*,
                                                          const std::vector<std::string>* Tables) {
    // Packs the type and the number of tables into one value: type 0 with two tables gives 2, type
    // 1 without a list gives 10.
    Triggers.push_back(Type * 10 + (Tables != nullptr ? static_cast<int>(Tables->size()) : 0));
    return true;
  });
  TDataTable* T = Open(Db, "customer");
  // The same table twice, the second time in another case and with its extension.
  const std::vector<std::string> Twice = {"customer", "CUSTOMER.dat"};
  Db->StartTransaction(false, &Twice);
  EXPECT_EQ(Db->TransactionDataTableList().size(), 2u) << "a table named twice is listed twice";
  Db->StartTransaction(false, nullptr);
  EXPECT_TRUE(Db->RestrictedTransaction()) << "a second start does nothing";
  Db->CommitTransaction(false, true, false);
  // From here on neither the start nor the rollback adds an entry.
  Db->SetSuppressTriggers(true);
  Db->StartTransaction(false, nullptr);
  Db->RollbackTransaction(false);
  // The engine is shared with the tests that follow, so the callback has to be taken off again.
  DataEngine()->SetTransactionTriggerCallback(nullptr, nullptr);
  // Two entries in all: the restricted start and its commit. The second start, which did nothing,
  // left no trace.
  EXPECT_EQ(Triggers, (std::vector<int>{2, 10}));
  Close(Db, T);
}

// Cursors and statements register themselves and unregister in their
// destructors, as the real ones do; the database frees what is left.
struct TRegistryLog {
  // Calls in the order they happened. The fakes keep a reference to it, so it has to outlive them,
  // also those that the database frees.
  std::vector<std::string> Calls;
};
// Holds "customer" open for as long as it lives, so the table's use count shows how many of these
// exist. The destructor logs, closes the table and then unregisters, which makes it fit for a
// plain delete as well as for being freed by the database.
class TFakeCursor : public TDirectoryCursor {
public:
  TFakeCursor(TDataDirectory* Db, TRegistryLog& Log, int32_t RemoteID) : FDb(Db), FLog(Log), FRemoteID(RemoteID) {
    FDb->AddDataCursor(this);
    FTable = TDatabaseTest::Open(FDb, "customer");
  }
  ~TFakeCursor() override {
    FLog.Calls.push_back("free cursor " + std::to_string(FRemoteID));
    TDatabaseTest::Close(FDb, FTable);
    FDb->RemoveDataCursor(this);
  }
  void Reset() override { FLog.Calls.push_back("reset cursor " + std::to_string(FRemoteID)); }
  // Takes the client data for a C string, so the test has to pass a text that ends in zero.
  void CheckCallbacks(void* NewClientData) override {
    FLog.Calls.push_back(std::string("cursor callbacks ") + static_cast<const char*>(NewClientData));
  }
  int32_t GetRemoteID() const override { return FRemoteID; }

private:
  TDataDirectory* FDb;
  TRegistryLog& FLog;
  int32_t FRemoteID;
  TDataTable* FTable = nullptr;
};
// The counterpart without a table: it is registered and logged, and so shows the order in which
// the database treats statements and cursors.
class TFakeStatement : public TDirectoryStatement {
public:
  TFakeStatement(TDataDirectory* Db, TRegistryLog& Log) : FDb(Db), FLog(Log) { FDb->AddQueryStatement(this); }
  ~TFakeStatement() override {
    FLog.Calls.push_back("free statement");
    FDb->RemoveQueryStatement(this);
  }
  void Reset() override { FLog.Calls.push_back("reset statement"); }
  void CheckCallbacks(void* NewClientData) override {
    FLog.Calls.push_back(std::string("statement callbacks ") + static_cast<const char*>(NewClientData));
  }

private:
  TDataDirectory* FDb;
  TRegistryLog& FLog;
};

TEST_F(DataDirectoryTest, CursorsAndStatementsAreKeptAndFreed) {
  TRegistryLog Log;
  auto* Gone = new TFakeCursor(Db, Log, 3);
  // Neither this cursor nor the statement is kept in a variable: the database frees them when it
  // is closed.
  new TFakeCursor(Db, Log, 4);
  new TFakeStatement(Db, Log);
  EXPECT_EQ(Db->FindCursorByRemoteID(3), Gone);
  EXPECT_EQ(Db->FindCursorByRemoteID(9), nullptr);
  delete Gone;
  EXPECT_EQ(Db->FindCursorByRemoteID(3), nullptr) << "a freed cursor unregisters itself";
  ASSERT_EQ(Db->DataTableList().size(), 1u);
  // Both cursors shared one table object, so the use count went to 2 and is back at 1 now that the
  // first is deleted.
  EXPECT_EQ(Db->DataTableList()[0]->UseCount(), 1);
  char Client[] = "new";
  Db->CheckCallbacks(Client);
  Db->Reset(true);
  // Frees the database with what is registered in it; Db must not be used after this.
  Session->CloseDataDirectory(Db, false);
  // The log ends with the statement freed before the cursor. The statement is reset three times
  // along the way and cursor 4 once.
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"free cursor 3", "cursor callbacks new", "statement callbacks new",
                                                 "reset statement", "reset cursor 4", "reset statement",
                                                 "reset statement", "free statement", "free cursor 4"}))
      << "the session resets a database it closes, and the database resets itself once more as it goes";
}

TEST_F(DataDirectoryTest, IndexCopiesAroundMaintenanceAndEmptying) {
  TDataTable* T = Open(Db, "orders", true);
  Append(T, 1);
  T->InternalBackupIndex(Db);
  EXPECT_TRUE(std::filesystem::exists(Dir + "orders.ibk"));
  TPage* Page = nullptr;
  // The index file has no pages yet, so asking for page 1 adds the first one. Marked dirty and
  // flushed, it makes the file differ from the copy taken above.
  ASSERT_TRUE(T->GetPage(nullptr, 0, 1, Page));
  Page->SetDirty(true);
  T->PutPage(Page);
  T->FlushBuffers(false, false, false, false, false);
  EXPECT_EQ(T->GetPhysicalPagesUsed(), 1);
  // Puts the copy back in place and uses it up, as the check for orders.ibk below shows.
  T->InternalRestoreIndex(Db, false, true);
  // The buffers still describe the file with its page, so they are dropped before the page count
  // is asked for again.
  T->FreeBuffers(true, true, true);
  EXPECT_EQ(T->GetPhysicalPagesUsed(), 0) << "the index file as it was at the backup";
  EXPECT_TRUE(T->GetAutoPrimaryIndex());
  EXPECT_FALSE(std::filesystem::exists(Dir + "orders.ibk"));
  T->EmptyTable();
  EXPECT_EQ(T->GetRecordCount(), 0);
  EXPECT_EQ(T->GetPhysicalRecordsUsed(), 0);
  Close(Db, T);
  // Opened again to read the emptied state from the files instead of from the object that emptied
  // them.
  T = Open(Db, "orders");
  EXPECT_EQ(T->GetRecordCount(), 0);
  Close(Db, T);
}

TEST_F(DataDirectoryTest, ReadOnlyDatabaseChangesNothing) {
  // Whether a database is read-only is settled when it is opened, so the fixture's one is closed
  // before the lock file loses its write permission.
  Session->CloseDataDirectory(Db, false);
  std::filesystem::permissions(Dir + "qorvel.lck", std::filesystem::perms::owner_read);
  TDataDirectory* ReadOnly = OpenDatabase(Session, "readonly");
  ASSERT_TRUE(ReadOnly->ReadOnly());
  EXPECT_EQ(ErrorOf([&] { CreateTable(ReadOnly, "new"); }), QORVEL_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { ReadOnly->DeleteDataTable("customer"); }), QORVEL_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { ReadOnly->RenameDataTable("customer", ReadOnly, "x", false); }), QORVEL_OSEACCES);
  TDataTable* T = Open(ReadOnly, "customer");
  EXPECT_TRUE(T->ReadOnly());
  // Does nothing on a read-only database: no error is raised and no transaction begins.
  ReadOnly->StartTransaction(false, nullptr);
  EXPECT_FALSE(ReadOnly->InTransaction());
  Close(ReadOnly, T);
  EXPECT_TRUE(std::filesystem::exists(Dir + "customer.dat"));
}

struct TStepLog {
  std::vector<std::string> Steps;
};
// Gets back the TStepLog that was handed over with the callback and notes each step as "name
// percent".
bool OnStep(void* ClientData, const std::string& Step, uint16_t Percent) {
  static_cast<TStepLog*>(ClientData)->Steps.push_back(Step + " " + std::to_string(Percent));
  return true;
}

TEST_F(DataDirectoryTest, ProgressStepsNameTheTableAndTheFileKind) {
  TStepLog Log;
  // No callback is set yet, so this step goes nowhere; an entry with 10 in the log would show
  // otherwise.
  Db->DoSteppedProgress("customer.dat", 10);
  Db->SetSteppedProgressCallback(&Log, OnStep);
  // Five files give three entries: the folder of "/x/orders.idx" is cut off, and the backup copy
  // and the lock file are not reported.
  for (const char* File : {"customer.dat", "/x/orders.idx", "orders.blb", "orders.dbk", "qorvel.lck"})
    Db->DoSteppedProgress(File, 50);
  EXPECT_EQ(Log.Steps, (std::vector<std::string>{"customer (data) 50", "orders (indexes) 50", "orders (BLOBs) 50"}));
}

}  // namespace
}  // namespace qorvel
