// INSERT, UPDATE and DELETE through the statement handle: rows written,
// rows affected, the implicit transaction with its intermediate commits,
// and the errors of preparation and execution.
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "modifyfixture.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

class ModifyStatementTest : public ModifyTest {
protected:
  void SetUp() override {
    ModifyTest::SetUp();
    Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10), n MEMO, CONSTRAINT pk PRIMARY KEY (a))");
  }
};

TEST_F(ModifyStatementTest, InsertAppendsOneRow) {
  EXPECT_EQ(Exec("INSERT INTO t VALUES (2, 'two', 'memo text')"), 1);
  EXPECT_EQ(Exec("INSERT INTO t (b, a) VALUES ('one', 1)"), 1);
  EXPECT_EQ(Exec("INSERT INTO t (a) VALUES (3)"), 1);
  EXPECT_EQ(Rows("t"), "1,one,- | 2,two,blob | 3,-,-");
  {
    // A memo gets the text without its terminating zero.
    auto C = OpenTable("t");
    std::vector<uint8_t> Record(C->GetPhysicalRecordSize());
    C->SetToBegin();
    ASSERT_EQ(C->GetNextRecord(Record.data()), 0);
    ASSERT_EQ(C->GetNextRecord(Record.data()), 0);
    int32_t Size = -1;
    C->OpenBlob(3, Record.data(), 1, true, false, Size, false);
    C->FreeBlob(3, Record.data(), true, false);
    EXPECT_EQ(Size, 9);
  }
  // A key violation writes nothing.
  EXPECT_EQ(Fail("INSERT INTO t VALUES (2, 'again', NULL)").substr(0, 4), std::to_string(QORVEL_KEYVIOL));
  EXPECT_EQ(Rows("t"), "1,one,- | 2,two,blob | 3,-,-");

  const std::pair<const char*, const char*> Errors[] = {
      {"INSERT INTO t VALUES (1, 'x')", "The number of columns must match match the number of values"},
      {"INSERT INTO t (a, zz) VALUES (1, 2)", "Expected column name but instead found zz"},
      {"INSERT INTO t (a) VALUES (a)", "11949"},
      {"INSERT INTO t (a) VALUES ('x')", "11949"},
      {"INSERT INTO t VALUES (9, 'x', NULL) COMMIT INTERVAL 0", "Missing Integer greater than 0 in INSERT SQL statement at line 1, column 53"},
  };
  for (const auto& [Text, Error] : Errors) EXPECT_NE(Fail(Text).find(Error), std::string::npos) << Fail(Text);
}

TEST_F(ModifyStatementTest, InsertSelectAppendsEveryRowOfTheSubSelect) {
  Append("t", {{"1", "a"}, {"2", "b"}, {"3", "c"}});
  Exec("CREATE TABLE copy (k INTEGER, v VARCHAR(10))");
  // Live and canned sub-select results alike.
  EXPECT_EQ(Exec("INSERT INTO copy SELECT a, b FROM t WHERE a > 1"), 2);
  EXPECT_EQ(Exec("INSERT INTO copy (v, k) SELECT DISTINCT b + '!', a * 10 FROM t"), 3);
  EXPECT_EQ(Rows("copy"), "2,b | 3,c | 10,a! | 20,b! | 30,c!");
  EXPECT_NE(Fail("INSERT INTO copy SELECT a FROM t").find("The number of columns must match match the number of values"),
            std::string::npos);
  // A key violation part way leaves no row of the statement behind.
  EXPECT_NE(Fail("INSERT INTO t SELECT k - 27, v, NULL FROM copy"), "no error");
  EXPECT_EQ(Rows("t"), "1,a,- | 2,b,- | 3,c,-");
}

TEST_F(ModifyStatementTest, UpdateAndDeleteWithAndWithoutWhere) {
  Append("t", {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}});
  EXPECT_EQ(Exec("UPDATE t SET b = 'x' WHERE a > 2"), 2);
  EXPECT_EQ(Rows("t"), "1,a,- | 2,b,- | 3,x,- | 4,x,-");
  EXPECT_EQ(Exec("UPDATE t SET b = b + '!'"), 4);
  EXPECT_EQ(Rows("t"), "1,a!,- | 2,b!,- | 3,x!,- | 4,x!,-");
  // Every value comes from the row as it was.
  Exec("CREATE TABLE s (p INTEGER, q INTEGER)");
  Append("s", {{"1", "2"}});
  Exec("UPDATE s SET p = q, q = p");
  EXPECT_EQ(Rows("s"), "2,1");

  EXPECT_EQ(Exec("DELETE FROM t WHERE b = 'x!'"), 2);
  EXPECT_EQ(Rows("t"), "1,a!,- | 2,b!,-");
  EXPECT_EQ(Exec("DELETE FROM t WHERE a = 99"), 0);
  EXPECT_EQ(Exec("DELETE FROM t"), 2);
  EXPECT_EQ(Rows("t"), "");

  EXPECT_NE(Fail("UPDATE t SET zz = 1").find("Expected column name but instead found zz"), std::string::npos);
  EXPECT_NE(Fail("UPDATE t SET a = 'text'").find("11949"), std::string::npos);
}

// The primary index orders by the key being changed: a walk along it would
// meet each moved row again. Every row changes exactly once.
TEST_F(ModifyStatementTest, UpdateOfTheWalkedKeyChangesEachRowOnce) {
  std::vector<std::vector<std::string>> Records;
  for (int I = 1; I <= 50; ++I) Records.push_back({std::to_string(I), "r"});
  Append("t", Records);
  EXPECT_EQ(Exec("UPDATE t SET a = a + 100"), 50);
  std::string Expected;
  for (int I = 101; I <= 150; ++I) Expected += (Expected.empty() ? "" : " | ") + std::to_string(I) + ",r,-";
  EXPECT_EQ(Rows("t"), Expected);
  // Also where the condition is served by the index of the changed key.
  EXPECT_EQ(Exec("UPDATE t SET a = a + 100 WHERE a > 120"), 30);
  EXPECT_EQ(Exec("UPDATE t SET a = a - 100 WHERE a > 200"), 30);
  EXPECT_EQ(Rows("t"), Expected);
  // Downwards too, through a secondary index on the changed column.
  Exec("CREATE INDEX byb ON t (b)");
  Exec("UPDATE t SET b = 'a' + b");
  Expected.clear();
  for (int I = 101; I <= 150; ++I) Expected += (Expected.empty() ? "" : " | ") + std::to_string(I) + ",ar,-";
  EXPECT_EQ(Rows("t"), Expected);
}

TEST_F(ModifyStatementTest, UpdateMayReadJoinedTablesButWriteOnlyItsTarget) {
  Append("t", {{"1", "a"}, {"2", "b"}});
  Exec("CREATE TABLE u (k INTEGER, v VARCHAR(10))");
  Append("u", {{"2", "from u"}});
  EXPECT_EQ(Exec("UPDATE t SET b = u.v FROM t INNER JOIN u ON t.a = u.k"), 1);
  EXPECT_EQ(Rows("t"), "1,a,- | 2,from u,-");
  EXPECT_NE(Fail("UPDATE t SET u.v = 'x' FROM t INNER JOIN u ON t.a = u.k")
                .find("Only columns from the table being updated can be assigned a value"),
            std::string::npos);
  EXPECT_EQ(Exec("DELETE FROM t x, u WHERE x.a = u.k"), 1);
  EXPECT_EQ(Rows("t"), "1,a,-");
}

TEST_F(ModifyStatementTest, ACallersTransactionDecidesTheFate) {
  Append("t", {{"1", "a"}, {"2", "b"}, {"3", "c"}});
  Exec("START TRANSACTION");
  EXPECT_EQ(Exec("UPDATE t SET b = 'x'"), 3);
  EXPECT_EQ(Exec("DELETE FROM t WHERE a = 1"), 1);
  EXPECT_EQ(Exec("INSERT INTO t (a) VALUES (9)"), 1);
  EXPECT_TRUE(Db->InTransaction());
  Exec("ROLLBACK");
  EXPECT_EQ(Rows("t"), "1,a,- | 2,b,- | 3,c,-");

  // Intermediate commits inside it leave the transaction open.
  Exec("START TRANSACTION");
  EXPECT_EQ(Exec("UPDATE t SET b = 'y' COMMIT INTERVAL 2"), 3);
  EXPECT_TRUE(Db->InTransaction());
  Exec("COMMIT");
  EXPECT_EQ(Rows("t"), "1,y,- | 2,y,- | 3,y,-");
}

// Outside a transaction a failure loses only the rows since the last
// intermediate commit, and rows affected counts what stayed.
TEST_F(ModifyStatementTest, AFailureKeepsTheCommittedRows) {
  Exec("CREATE UNIQUE INDEX byb ON t (b)");
  Append("t", {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}});
  std::unique_ptr<TQueryStatement> S(Prepare("UPDATE t SET b = 'z' + b COMMIT INTERVAL 2", 1, 1, true));
  EXPECT_EQ(ExecPrepared(*S), 4);
  EXPECT_EQ(Rows("t"), "1,za,- | 2,zb,- | 3,zc,- | 4,zd,-");
  S.reset(Prepare("UPDATE t SET b = IF(a < 3, 'k' + b, 'same') COMMIT INTERVAL 2", 1, 1, true));
  EXPECT_THROW(ExecPrepared(*S), EQORVELEngineError);  // rows 3 and 4 collide
  EXPECT_EQ(S->DataQuery()->RowsAffected(), 2);
  EXPECT_EQ(Rows("t"), "1,kza,- | 2,kzb,- | 3,zc,- | 4,zd,-");
  EXPECT_FALSE(Db->InTransaction());
}

// An abort through progress keeps the rows of the intermediate commits:
// the interval is the data buffers' room in records.
TEST_F(ModifyStatementTest, AnAbortKeepsTheCommittedRows) {
  Exec("CREATE TABLE big (a INTEGER, pad VARCHAR(100))");
  std::vector<std::vector<std::string>> Records;
  for (int I = 1; I <= 1000; ++I) Records.push_back({std::to_string(I), "p"});
  Append("big", Records);
  const int32_t Interval = std::min(65536 / OpenTable("big")->GetPhysicalRecordSize(), 8192);
  ASSERT_LT(Interval, 700);
  struct TSeen {
    std::vector<int> Percents;
  } Seen;
  std::unique_ptr<TQueryStatement> S(Prepare("UPDATE big SET pad = 'q'", 1, 1, true));
  S->SetAbortProgressCallback(&Seen, [](void* P, uint16_t Percent, bool& Abort) {
    static_cast<TSeen*>(P)->Percents.push_back(Percent);
    Abort = Percent >= 70;
  });
  ExecPrepared(*S);
  EXPECT_EQ(S->RowsAffected(), Interval);
  EXPECT_EQ(Seen.Percents.back(), 70);
  EXPECT_FALSE(Db->InTransaction());
  const std::string All = Rows("big");
  size_t Changed = 0;
  for (size_t At = All.find(",q"); At != std::string::npos; At = All.find(",q", At + 1)) ++Changed;
  EXPECT_EQ(Changed, size_t(Interval));

  // Run to its end it reports 100 last.
  Seen.Percents.clear();
  S->SetAbortProgressCallback(&Seen, [](void* P, uint16_t Percent, bool&) {
    static_cast<TSeen*>(P)->Percents.push_back(Percent);
  });
  EXPECT_EQ(ExecPrepared(*S), 1000);
  EXPECT_EQ(Seen.Percents.back(), 100);
}


// Two database objects of one folder, each in a session with strict change
// detection: a statement reads its tables as one commit left them, sees
// every commit made before it starts, and gives its read locks back when
// it ends, so that the other object's writes go through again.
class SharedStatementTest : public ModifyTest {
protected:
  void SetUp() override {
    ModifyTest::SetUp();
    Session->SetStrictChangeDetection(true);
    TDataSession* S2 = NewSession();
    S2->SetStrictChangeDetection(true);
    Other = OpenDatabase(S2, "other");
    Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
    Exec("CREATE TABLE u (a INTEGER, b VARCHAR(10))");
    for (int I = 1; I <= 10; ++I) Exec("INSERT INTO t VALUES (" + std::to_string(I) + ", 'r')");
  }
  // Runs Text on the other database object: "ok" or the error's code.
  std::string OtherExec(const std::string& Text) {
    try {
      std::unique_ptr<TQueryStatement> S(new TQueryStatement(Other));
      S->PrepareStatement(Text.c_str(), 1, 1);
      TDataCursor* Result = nullptr;
      std::string Plan;
      S->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
    } catch (const EQORVELEngineError& E) {
      return std::to_string(E.ErrorCode);
    }
    return "ok";
  }
  // The rows of a SELECT on this database object; During runs at the
  // statement's first progress report, in the middle of its scan.
  int32_t SelectCount(const std::string& Text, std::function<void()> During = nullptr) {
    std::unique_ptr<TQueryStatement> S(Prepare(Text, 1, 1, true));
    if (During)
      S->SetAbortProgressCallback(&During, [](void* P, uint16_t, bool&) {
        auto& Run = *static_cast<std::function<void()>*>(P);
        if (Run) std::exchange(Run, nullptr)();
      });
    TDataCursor* Result = nullptr;
    std::string Plan;
    S->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
    return Result != nullptr ? Result->GetRecordCount() : -1;
  }
  TDataDirectory* Other = nullptr;
};

TEST_F(SharedStatementTest, AStatementReadsOneCommitAndSeesEveryEarlierOne) {
  EXPECT_EQ(SelectCount("SELECT a FROM t WHERE a > 0"), 10);
  // Committed before the statement starts, with t's blocks cached here.
  ASSERT_EQ(OtherExec("INSERT INTO t VALUES (11, 'o')"), "ok");
  EXPECT_EQ(SelectCount("SELECT a FROM t WHERE a > 0"), 11);
  // Committed while the statement scans: the writer waits for the read
  // lock as for any (its retries run out here), and the result is the
  // commit the statement started on.
  std::string During;
  EXPECT_EQ(SelectCount("SELECT a FROM t WHERE a > 0", [&] { During = OtherExec("INSERT INTO t VALUES (12, 'o')"); }),
            11);
  EXPECT_EQ(During, std::to_string(QORVEL_WRITELOCK));
  // The lock went with the statement's end.
  EXPECT_EQ(OtherExec("INSERT INTO t VALUES (12, 'o')"), "ok");
  EXPECT_EQ(SelectCount("SELECT a FROM t WHERE a > 0"), 12);
  // A join holds both of its tables.
  ASSERT_EQ(OtherExec("INSERT INTO u VALUES (1, 'u')"), "ok");
  EXPECT_EQ(SelectCount("SELECT t.a, u.b FROM t INNER JOIN u ON t.a = u.a",
                        [&] { During = OtherExec("INSERT INTO u VALUES (2, 'u')"); }),
            1);
  EXPECT_EQ(During, std::to_string(QORVEL_WRITELOCK));
  EXPECT_EQ(SelectCount("SELECT t.a, u.b FROM t INNER JOIN u ON t.a = u.a"), 1);
  EXPECT_EQ(OtherExec("INSERT INTO u VALUES (2, 'u')"), "ok");
  EXPECT_EQ(SelectCount("SELECT t.a, u.b FROM t INNER JOIN u ON t.a = u.a"), 2);
  // A statement that fails gives its locks back as well.
  EXPECT_THROW(SelectCount("SELECT a FROM t WHERE a > 0", [] { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(OtherExec("INSERT INTO t VALUES (13, 'o')"), "ok");
  EXPECT_EQ(SelectCount("SELECT a FROM t WHERE a > 0"), 13);
}

TEST_F(SharedStatementTest, WritesUnderTheHoldCommitAndGiveTheLocksBack) {
  // Each statement reads a table before or while it writes one (its commit
  // takes the write lock over the read byte it holds); after each the other
  // object writes both tables. A transaction's statements read under its
  // locks; its commit lets the other object in again.
  const std::vector<std::vector<const char*>> Steps = {
      {"INSERT INTO u SELECT a, b FROM t WHERE a <= 3"},
      {"UPDATE t SET b = 'x' WHERE a IN (SELECT a FROM u)"},
      {"UPDATE t SET b = 'y'"},
      {"DELETE FROM t WHERE a IN (SELECT a FROM u WHERE a >= 2 AND a < 100)"},
      {"START TRANSACTION", "SELECT a FROM t", "UPDATE u SET b = 'z'", "COMMIT"},
  };
  int32_t Next = 100;
  for (const auto& Step : Steps) {
    for (const char* Text : Step) Exec(Text);
    EXPECT_EQ(OtherExec("INSERT INTO t VALUES (" + std::to_string(++Next) + ", 'o')"), "ok") << Step[0];
    EXPECT_EQ(OtherExec("INSERT INTO u VALUES (" + std::to_string(++Next) + ", 'o')"), "ok") << Step[0];
  }
  EXPECT_EQ(Rows("t"), "1,y | 4,y | 5,y | 6,y | 7,y | 8,y | 9,y | 10,y | 101,y | 103,y | 105,o | 107,o | 109,o");
  EXPECT_EQ(SelectCount("SELECT a FROM u WHERE b = 'z'"), 7);
}

}  // namespace
}  // namespace qorvel
