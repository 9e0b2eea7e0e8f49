// Data definition, maintenance and transaction statements run through the
// statement handle; their effect is read back through a cursor.
#include <filesystem>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "modifyfixture.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

namespace fs = std::filesystem;

// Adds no members to ModifyTest, so the tests work through what they inherit. A statement goes
// through Exec, which returns a row count, or through Fail, which returns the error text or "no
// error". The stored table is then read back with Rows, Fields or OpenTable. Within a test the
// steps build on one another, so moving one changes what the later ones find.
class DdlTest : public ModifyTest {};

TEST_F(DdlTest, CreateTableMakesFieldsAndItsPrimaryIndex) {
  Exec("CREATE TABLE plain (id INTEGER, name VARCHAR(10) NOT NULL DEFAULT 'n')");
  // Fields prints name#number in column order, so this checks positions and stored field numbers
  // together.
  EXPECT_EQ(Fields("plain"), "id#1 name#2");
  {
    // The cursor goes out of scope at the end of this block, before the next statement runs.
    auto C = OpenTable("plain");
    EXPECT_TRUE(C->GetAutoPrimaryIndex());
    EXPECT_FALSE(C->HasTextIndex());
    // Positions count from 1, so 2 is the name column.
    const TFieldDefinition* Name = C->GetPhysicalFieldDefinitionByPos(2);
    EXPECT_EQ(Name->Length, 10);
    EXPECT_EQ(Name->Required, 1);
    // The default is stored as its value, without the quotes of the SQL literal.
    EXPECT_EQ(Name->Default.Str(), "n");
  }
  Exec("CREATE TABLE keyed (id INTEGER, name VARCHAR(10), CONSTRAINT pk PRIMARY KEY (name DESC, id) "
       "TEXT INDEX (name))");
  {
    auto C = OpenTable("keyed");
    EXPECT_FALSE(C->GetAutoPrimaryIndex());
    // Slot 0 holds the primary index; secondary indexes follow it.
    const TIndexDefinition& P = C->GetIndexDefinition(0);
    ASSERT_EQ(P.KeyFieldCount, 2);
    // KeyFields holds field numbers in key order, not column order: (name DESC, id) becomes 2, 1.
    // KeyDescendingFields runs parallel to it, so its entry 0 belongs to name.
    EXPECT_EQ(P.KeyFields[0], 2);
    EXPECT_EQ(P.KeyFields[1], 1);
    EXPECT_EQ(P.KeyDescendingFields[0], 1);
    EXPECT_TRUE(C->HasTextIndex());
  }
  Append("keyed", {{"1", "b"}, {"2", "a"}});
  EXPECT_EQ(Rows("keyed"), "1,b | 2,a");  // name descending
  // Repeats both key columns of the first row. The declared key is unique, and Append reports the
  // clash by throwing.
  EXPECT_THROW(Append("keyed", {{"1", "b"}}), EQORVELEngineError);

  // An existing table: refused, unless IF NOT EXISTS.
  EXPECT_EQ(Fail("CREATE TABLE plain (x INTEGER)").substr(0, 5), std::to_string(QORVEL_TABLEEXISTS));
  Exec("CREATE TABLE IF NOT EXISTS plain (x INTEGER)");
  EXPECT_EQ(Fields("plain"), "id#1 name#2");
  // A key column the list lacks is refused before anything is created.
  EXPECT_EQ(Fail("CREATE TABLE bad (id INTEGER, PRIMARY KEY (nope))").substr(0, 5), "11949");
  EXPECT_FALSE(Db->DataTableExists("bad", false, false));
}

TEST_F(DdlTest, AlterTableMergesItsChangesIntoTheTable) {
  Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  Append("t", {{"1", "x"}, {"2", "y"}});
  // The backup that a rewrite leaves beside the table. Its presence or absence is used below to
  // tell whether a rewrite with a backup took place.
  const std::string Backup = Dir + "t.dbk";

  // A new column at 1 gets a new number: no old data is carried into it
  // (the stored table numbers its fields by position again).
  Exec("ALTER TABLE t ADD c INTEGER AT 1");
  EXPECT_EQ(Fields("t"), "c#1 a#2 b#3");
  // Rows shows NULL as "-": the old rows have no value for c, while a and b kept theirs despite
  // their new numbers.
  EXPECT_EQ(Rows("t"), "-,1,x | -,2,y");
  ASSERT_TRUE(fs::exists(Backup));

  // Nothing to change: the table is not rewritten (no new backup).
  fs::remove(Backup);
  // Neither clause has work to do, because a exists and zz does not. With the old backup just
  // deleted, a file found afterwards could come only from a rewrite.
  Exec("ALTER TABLE t ADD COLUMN IF NOT EXISTS a INTEGER, DROP COLUMN IF EXISTS zz");
  EXPECT_FALSE(fs::exists(Backup));
  Exec("ALTER TABLE IF EXISTS missing ADD x INTEGER");

  // Dropped and added again: a new, empty column.
  Exec("ALTER TABLE t DROP b, ADD b VARCHAR(10) NOBACKUP");
  EXPECT_EQ(Fields("t"), "c#1 a#2 b#3");
  // Names and numbers are the same as before the statement, so the lost x and y are what shows
  // that b is a new column.
  EXPECT_EQ(Rows("t"), "-,1,- | -,2,-");
  EXPECT_FALSE(fs::exists(Backup));

  // A redefined column keeps its number and so its data.
  Exec("ALTER TABLE t REDEFINE a first INTEGER AT 1");
  // One clause renames a to first and moves it to the front, which pushes c to position 2.
  EXPECT_EQ(Fields("t"), "first#1 c#2 b#3");
  EXPECT_EQ(Rows("t"), "1,-,- | 2,-,-");

  // Each text is searched for inside the message, since the error code comes before it. The
  // reported position counts characters from 1: "ALTER TABLE t ADD " is 18 long, so the offending
  // c stands at column 19.
  const std::pair<const char*, const char*> Errors[] = {
      {"ALTER TABLE t ADD c INTEGER", "Duplicate c column not allowed in ALTER TABLE SQL statement at line 1, column 19"},
      {"ALTER TABLE t DROP zz", "Expected column name but instead found zz"},
      {"ALTER TABLE t REDEFINE zz INTEGER", "Expected column name but instead found zz"},
      {"ALTER TABLE t ADD PRIMARY KEY (zz)", "Expected column name but instead found zz"},
  };
  for (const auto& [Text, Error] : Errors) EXPECT_NE(Fail(Text).find(Error), std::string::npos) << Fail(Text);

  // The primary key: ADD only over the automatic one, or after a DROP.
  Exec("ALTER TABLE t ADD PRIMARY KEY (first)");
  EXPECT_FALSE(OpenTable("t")->GetAutoPrimaryIndex());
  EXPECT_NE(Fail("ALTER TABLE t ADD PRIMARY KEY (c)")
                .find("Cannot REDEFINE an existing primary index using the ADD keyword in ALTER TABLE SQL statement "
                      "at line 1, column 19"),
            std::string::npos);
  // The drop and the add are taken together, so the existing key is no obstacle here. The
  // descending key then turns the rows round to 2, 1.
  Exec("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (first DESC)");
  EXPECT_EQ(Rows("t"), "2,-,- | 1,-,-");
  Exec("ALTER TABLE t DROP PRIMARY KEY");
  // Dropping a declared key does not leave the table without a primary index; the automatic one
  // takes its place.
  EXPECT_TRUE(OpenTable("t")->GetAutoPrimaryIndex());
}

TEST_F(DdlTest, MaintenanceStatementsRunTheirOperation) {
  Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  std::vector<std::vector<std::string>> Ten;
  // Ten rows make a returned row count of 10 easy to tell from the 0 of statements that report no
  // rows.
  for (int I = 1; I <= 10; ++I) Ten.push_back({std::to_string(I), "v"});
  Append("t", Ten);

  // Collects what the callbacks deliver. It is declared before Verify, so it outlives the
  // statement that holds its address.
  struct TSeen {
    std::vector<std::string> Log;
    int Steps = 0;
  } Seen;
  std::unique_ptr<TQueryStatement> Verify(Prepare("VERIFY TABLE t", 1, 1, true));
  // The lambdas capture nothing and get Seen back through the void pointer. Both are set before
  // execution, as the log and progress come while the statement runs.
  Verify->SetLogCallback(&Seen, [](void* S, const std::string& M) { static_cast<TSeen*>(S)->Log.push_back(M); });
  Verify->SetSteppedProgressCallback(&Seen, [](void* S, const std::string&, uint16_t) { ++static_cast<TSeen*>(S)->Steps; });
  ExecPrepared(*Verify);
  EXPECT_FALSE(Seen.Log.empty());
  EXPECT_GT(Seen.Steps, 0);
  Verify.reset();

  EXPECT_EQ(Exec("REPAIR TABLE t FORCEINDEXREBUILD"), 0);
  // OPTIMIZE and EMPTY return the number of rows they handled, REPAIR and UPGRADE return 0.
  EXPECT_EQ(Exec("OPTIMIZE TABLE t NOBACKUP"), 10);
  EXPECT_EQ(Exec("UPGRADE TABLE t"), 0);
  EXPECT_EQ(Exec("EMPTY TABLE t"), 10);
  EXPECT_EQ(Rows("t"), "");

  Exec("RENAME TABLE t TO u");
  EXPECT_FALSE(Db->DataTableExists("t", false, false));
  EXPECT_TRUE(Db->DataTableExists("u", false, false));
  Exec("DROP TABLE u");
  EXPECT_FALSE(Db->DataTableExists("u", false, false));

  // IF EXISTS on a table that is not there: nothing happens.
  for (const char* Text : {"EMPTY TABLE IF EXISTS t", "OPTIMIZE TABLE IF EXISTS t", "VERIFY TABLE IF EXISTS t",
                           "REPAIR TABLE IF EXISTS t", "UPGRADE TABLE IF EXISTS t", "DROP TABLE IF EXISTS t",
                           "RENAME TABLE IF EXISTS t TO v", "EXPORT TABLE IF EXISTS t TO \"x.txt\""})
    EXPECT_EQ(Fail(Text), "no error") << Text;
  // Without IF EXISTS the missing table is an error. Fail's text starts with the numeric code, so
  // the first five characters are enough to identify it.
  EXPECT_EQ(Fail("DROP TABLE t").substr(0, 5), "11010");
}

TEST_F(DdlTest, IndexesAreCreatedAndDropped) {
  Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  Append("t", {{"1", "x"}, {"2", "z"}, {"3", "y"}});
  Exec("CREATE INDEX byb ON t (b DESC)");
  // The second argument picks the index to read by. Index 1 is byb, whose descending b gives z, y,
  // x.
  EXPECT_EQ(Rows("t", 1), "2,z | 3,y | 1,x");
  Exec("CREATE INDEX IF NOT EXISTS byb ON t (a)");
  // IF NOT EXISTS goes by the name alone: byb exists, so the different column is ignored. The
  // count leaves out the automatic primary index.
  EXPECT_EQ(OpenTable("t")->GetIndexCount(), 1);
  EXPECT_NE(Fail("CREATE INDEX byb ON t (a)"), "no error");
  EXPECT_EQ(Fail("CREATE INDEX bad ON t (zz)").substr(0, 5), "11949");
  Exec("CREATE UNIQUE INDEX bya ON t (a)");
  EXPECT_EQ(OpenTable("t")->GetIndexCount(), 2);

  Exec("DROP INDEX t.byb");
  EXPECT_FALSE(OpenTable("t")->IndexExists("byb"));
  Exec("DROP INDEX IF EXISTS t.byb");
  EXPECT_NE(Fail("DROP INDEX t.byb"), "no error");
  // The automatic primary index: IF EXISTS leaves it, a plain DROP rebuilds it.
  Exec("DROP INDEX IF EXISTS t.PRIMARY");
  Exec("ALTER TABLE t ADD PRIMARY KEY (b)");
  // The name PRIMARY stands for the primary index, in either case of letters.
  Exec("DROP INDEX t.primary");
  EXPECT_TRUE(OpenTable("t")->GetAutoPrimaryIndex());
  // Ordered by the dropped key on b the rows would read x, y, z. The order 1, 2, 3 shows that the
  // automatic index is back in charge.
  EXPECT_EQ(Rows("t"), "1,x | 2,z | 3,y");

  // A change that would drop records (duplicates of a new unique key) is
  // refused, every record kept, unless the application accepts the loss.
  Exec("DROP INDEX t.bya");
  // This second row with a = 1 is possible because the unique index bya has just been dropped.
  Append("t", {{"1", "dup"}});
  EXPECT_EQ(Fail("ALTER TABLE t ADD PRIMARY KEY (a)").substr(0, 4), std::to_string(QORVEL_KEYVIOL));
  EXPECT_EQ(Rows("t"), "1,x | 2,z | 3,y | 1,dup");
  // Prepared by hand instead of through Exec, so that the callback can be attached before
  // execution.
  std::unique_ptr<TQueryStatement> S(Prepare("ALTER TABLE t ADD PRIMARY KEY (a)", 1, 1, true));
  int Asked = 0;
  // Setting Continue accepts the loss of the record. The counter arrives through the void pointer,
  // as the lambda captures nothing.
  S->SetDataLostCallback(&Asked, [](void* A, uint8_t, const std::string&, bool& Continue, bool&) {
    ++*static_cast<int*>(A);
    Continue = true;
  });
  ExecPrepared(*S);
  EXPECT_EQ(Asked, 1);
  // Of the two rows with a = 1 the earlier one stays and "dup" is lost, which matches the single
  // call counted above.
  EXPECT_EQ(Rows("t"), "1,x | 2,z | 3,y");

  // A unique secondary index over duplicates likewise.
  Append("t", {{"4", "x"}});
  EXPECT_EQ(Fail("CREATE UNIQUE INDEX byb ON t (b)").substr(0, 4), std::to_string(QORVEL_KEYVIOL));
  EXPECT_FALSE(OpenTable("t")->IndexExists("byb"));
  EXPECT_EQ(Rows("t"), "1,x | 2,z | 3,y | 4,x");
  std::unique_ptr<TQueryStatement> U(Prepare("CREATE UNIQUE INDEX byb ON t (b)", 1, 1, true));
  // Both callbacks count into the same variable, so it starts again from 0.
  Asked = 0;
  U->SetDataLostCallback(&Asked, [](void* A, uint8_t, const std::string&, bool& Continue, bool&) {
    ++*static_cast<int*>(A);
    Continue = true;
  });
  ExecPrepared(*U);
  EXPECT_EQ(Asked, 1);
  EXPECT_TRUE(OpenTable("t")->IndexExists("byb"));
  // The later of the two rows with b = x is the one given up, although its primary key 4 was
  // unique.
  EXPECT_EQ(Rows("t"), "1,x | 2,z | 3,y");
}

TEST_F(DdlTest, ImportReadsWhatExportWrote) {
  Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  Append("t", {{"1", "x"}, {"2", "y,z"}});
  const std::string File = Dir + "t.txt";
  // The count covers the two data rows and leaves out the header line. The value "y,z" contains a
  // comma and must come back as part of one value.
  EXPECT_EQ(Exec("EXPORT TABLE t TO \"" + File + "\" WITH HEADERS"), 2);
  Exec("CREATE TABLE u (a INTEGER, b VARCHAR(10))");
  EXPECT_EQ(Exec("IMPORT TABLE u FROM \"" + File + "\" WITH HEADERS"), 2);
  EXPECT_EQ(Rows("u"), Rows("t"));
  // Named columns in the statement's order.
  EXPECT_EQ(Exec("EXPORT TABLE t TO \"" + File + "\" COLUMNS (b)"), 2);
  Exec("CREATE TABLE w (b VARCHAR(10), a INTEGER)");
  EXPECT_EQ(Exec("IMPORT TABLE w FROM \"" + File + "\" COLUMNS (b)"), 2);
  // Only b is read from the file, so a stays NULL. The second row is the value "y,z" followed by
  // that NULL.
  EXPECT_EQ(Rows("w"), "x,- | y,z,-");
  EXPECT_EQ(Fail("EXPORT TABLE t TO \"" + File + "\" COLUMNS (a, zz)"),
            "9985 Invalid field number or name 'zz' specified for the table 't'");
}

// A server's engine session takes the file name from a client: the same
// confinement to the database's folder as the cursor's own interchange.
TEST_F(DdlTest, ServerSessionConfinesExportAndImportFiles) {
  Exec("CREATE TABLE t (a INTEGER)");
  Append("t", {{"7"}});
  // Grants all rights, so that a refusal below comes from the file name and not from a missing
  // right.
  Session->SetGetRightsCallback(nullptr, [](void*, const std::string&, uint32_t& R) { R = 0xFFFFFFFF; });
  // The flag belongs to the engine object, so it reaches beyond this session. The three results
  // are collected first and checked after the flag is false again.
  DataEngine()->FIsServer = true;
  const std::string Escaped = Fail("EXPORT TABLE t TO \"../escaped.txt\"");
  const std::string Absolute = Fail("IMPORT TABLE t FROM \"/etc/hostname\"");
  const int32_t Inside = Exec("EXPORT TABLE t TO \"inside.txt\"");
  DataEngine()->FIsServer = false;
  EXPECT_EQ(Escaped.substr(0, 5), std::to_string(QORVEL_OSEACCES));
  EXPECT_EQ(Absolute.substr(0, 5), std::to_string(QORVEL_OSEACCES));
  // Dir ends in a separator, so the first parent_path merely strips that and the second one
  // climbs: "/a/b/" gives "/a/b", then "/a". That is where "../escaped.txt" would have landed.
  EXPECT_FALSE(fs::exists(fs::path(Dir).parent_path().parent_path() / "escaped.txt"));
  EXPECT_EQ(Inside, 1);
  EXPECT_TRUE(fs::exists(Dir + "inside.txt"));
}

TEST_F(DdlTest, TransactionStatementsNameTheirDatabase) {
  TDataDirectory* Memory = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", "", false, false, false));
  for (TDataDirectory* Database : {Db, Memory}) {
    // The error messages name the database, and the in-memory one goes by "Memory" instead of a
    // folder.
    const std::string Name = Database == Memory ? "Memory" : Database->GetProperDataDirectoryName();
    SCOPED_TRACE(Name);
    // A new statement is made for each call, so the transaction state that carries over from one
    // call to the next lives in the database, not in the statement.
    auto Run = [&](const char* Text) {
      auto S = std::make_unique<TQueryStatement>(Database);
      S->PrepareStatement(Text, 1, 1);
      try {
        ExecPrepared(*S);
      } catch (const EQORVELEngineError& E) {
        return std::string(E.what());
      }
      return std::string("ok");
    };
    EXPECT_EQ(Run("COMMIT"), "QORVEL Engine Error # 11950 SQL execution error - No transaction in progress for " + Name + " database");
    EXPECT_EQ(Run("ROLLBACK"), "QORVEL Engine Error # 11950 SQL execution error - No transaction in progress for " + Name + " database");
    EXPECT_EQ(Run("START TRANSACTION"), "ok");
    EXPECT_EQ(Run("START TRANSACTION"),
              "QORVEL Engine Error # 11950 SQL execution error - Transaction already in progress for " + Name + " database");
    // The refused second START leaves the first transaction open, so the COMMIT below still has
    // one to end.
    EXPECT_TRUE(Database->InTransaction());
    EXPECT_EQ(Run("COMMIT"), "ok");
    EXPECT_FALSE(Database->InTransaction());
  }
}

}  // namespace
}  // namespace qorvel
