// The logic-test runner: its reader, the checker's format, sort and hash
// rules on canned rows, the runner's record kinds against a scripted
// database and against the statement handle, and every file of
// sql/tests/logic run as a test of its own.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "logictest.h"
#include "sqltestpeer.h"

namespace qorvel {
namespace {

// ---- Reader ----------------------------------------------------------------------------

TEST(LogicReader, ReadsEveryRecordKindWithItsLine) {
  const char* Text =
      "# a comment\n"
      "hash-threshold 8\n"
      "\n"
      "statement ok\n"
      "CREATE TABLE t\n"
      "  (a INTEGER)\r\n"
      "\n"
      "skipif qorvel\n"
      "statement error 11949 Missing\n"
      "SELECT\n"
      "\n"
      "onlyif qorvel\n"
      "query ITR rowsort same\n"
      "SELECT a, b, c\n"
      "FROM t\n"
      "----\n"
      "1\n"
      "(empty)\n"
      "\n"
      "query T\n"
      "SELECT 1\n"
      "\n"
      "halt\n";
  const std::vector<TLogicRecord> R = ReadLogicRecords(Text);
  // Comments and conditions make no record of their own: what remains is the threshold, two
  // statements, two queries and the halt. The assertion ends the test before a shorter list is
  // indexed past its end.
  ASSERT_EQ(R.size(), 6u);
  EXPECT_EQ(R[0].Kind, TLogicRecord::HashThreshold);
  EXPECT_EQ(R[0].Threshold, 8);
  EXPECT_EQ(R[0].Line, 2);
  EXPECT_EQ(R[1].Kind, TLogicRecord::StatementOk);
  // SQL lines are joined by a line feed with their indentation kept. The carriage return goes, and
  // so does the last line's ending.
  EXPECT_EQ(R[1].SQL, "CREATE TABLE t\n  (a INTEGER)");
  EXPECT_EQ(R[1].Line, 4);
  EXPECT_EQ(R[2].Kind, TLogicRecord::StatementError);
  EXPECT_EQ(R[2].ErrorText, "11949 Missing");
  // A condition that rules a record out marks it and leaves it in the list, so the runner can
  // still count it as skipped.
  EXPECT_TRUE(R[2].Skip);
  EXPECT_EQ(R[2].Line, 9);
  EXPECT_EQ(R[3].Kind, TLogicRecord::Query);
  EXPECT_FALSE(R[3].Skip);
  EXPECT_EQ(R[3].Types, "ITR");
  EXPECT_EQ(R[3].Sort, TLogicSort::Rows);
  EXPECT_EQ(R[3].Label, "same");
  EXPECT_EQ(R[3].SQL, "SELECT a, b, c\nFROM t");
  EXPECT_TRUE(R[3].HasExpected);
  // The reader hands over "(empty)" as written. It is the checker's spelling of an empty text, so
  // the two sides meet as plain strings.
  EXPECT_EQ(R[3].Expected, (std::vector<std::string>{"1", "(empty)"}));
  EXPECT_EQ(R[3].Line, 13);
  EXPECT_FALSE(R[4].HasExpected);
  EXPECT_EQ(R[4].SQL, "SELECT 1");
  EXPECT_EQ(R[5].Kind, TLogicRecord::Halt);
}

TEST(LogicReader, BadRecordsSayWhy) {
  // Each text must give exactly one Bad record. The SQL under an unknown or faulty head therefore
  // belongs to that record and is not read as another one: "SELECT 1" after the loop line adds
  // nothing.
  const std::pair<const char*, const char*> Cases[] = {
      {"query IX\nSELECT 1", "column types are I, R and T, not 'IX'"},
      {"query\nSELECT 1", "query needs its column types"},
      {"query I rowsort lab extra\nSELECT 1", "unexpected 'extra' after the query's label"},
      {"statement ok\n", "the record has no SQL"},
      {"statement ok\nCOMMIT\n----\nx", "only statement error takes a ---- block"},
      {"hash-threshold many", "hash-threshold needs a count"},
      {"skipif\nstatement ok\nCOMMIT", "skipif needs an engine name"},
      {"onlyif qorvel\n", "a condition without a record"},
      {"loop i 1 10\nSELECT 1", "unknown record 'loop'"},
  };
  for (const auto& [Text, Problem] : Cases) {
    const std::vector<TLogicRecord> R = ReadLogicRecords(Text);
    ASSERT_EQ(R.size(), 1u) << Text;
    EXPECT_EQ(R[0].Kind, TLogicRecord::Bad) << Text;
    EXPECT_EQ(R[0].Problem, Problem) << Text;
  }
}

// ---- Checker ---------------------------------------------------------------------------

TLogicValue Boolean(bool On) {
  TLogicValue V = TLogicValue::MakeInt(On ? 1 : 0);
  V.Str = On ? "TRUE" : "FALSE";
  return V;
}

TEST(LogicChecker, FormatsEachValueAsItsColumnTypeSays) {
  const std::tuple<TLogicValue, char, const char*> Cases[] = {
      {TLogicValue::MakeNull(), 'I', "NULL"},
      {TLogicValue::MakeNull(), 'T', "NULL"},
      {TLogicValue::MakeInt(-42), 'I', "-42"},
      {TLogicValue::MakeInt(7), 'R', "7.000"},
      {TLogicValue::MakeInt(7), 'T', "7"},
      {TLogicValue::MakeReal(2.5), 'R', "2.500"},
      {TLogicValue::MakeReal(1.0 / 3), 'R', "0.333"},
      {TLogicValue::MakeReal(-0.0001), 'R', "0.000"},
      {TLogicValue::MakeReal(-2.9), 'I', "-2"},
      {TLogicValue::MakeReal(1e300), 'I', "9223372036854775807"},
      {TLogicValue::MakeReal(2.0), 'T', "2.000"},
      {TLogicValue::MakeText(""), 'T', "(empty)"},
      {TLogicValue::MakeText("a\tb\nc"), 'T', "a@b@c"},
      {TLogicValue::MakeText("12abc"), 'I', "12"},
      {TLogicValue::MakeText("abc"), 'I', "0"},
      {TLogicValue::MakeText("1.25"), 'R', "1.250"},
      {Boolean(true), 'T', "TRUE"},
      {Boolean(false), 'I', "0"},
  };
  for (const auto& [Value, Type, Text] : Cases)
    EXPECT_EQ(FormatLogicValue(Value, Type), Text) << Type << " " << Text;
}

std::vector<TLogicRow> CannedRows() {
  using V = TLogicValue;
  // Two rows share the first value 2, so a row sort has to go on to the second column to put (2,
  // a) before (2, b).
  return {{V::MakeInt(2), V::MakeText("b")}, {V::MakeInt(10), V::MakeText("a")}, {V::MakeInt(2), V::MakeText("a")}};
}

TEST(LogicChecker, SortsRowsOrValuesByTheirText) {
  const auto Rows = CannedRows();
  using S = std::vector<std::string>;
  // Without sorting, the rows are flattened one after the other in the order they came.
  EXPECT_EQ(LogicResultValues(Rows, "IT", TLogicSort::None), (S{"2", "b", "10", "a", "2", "a"}));
  // By text: "10" sorts before "2".
  EXPECT_EQ(LogicResultValues(Rows, "IT", TLogicSort::Rows), (S{"10", "a", "2", "a", "2", "b"}));
  // A value sort ignores which row a value came from: both 2s come before the letters, and no pair
  // stays together.
  EXPECT_EQ(LogicResultValues(Rows, "IT", TLogicSort::Values), (S{"10", "2", "2", "a", "a", "b"}));
  // The digest of "1\n2\nx\n" and of nothing at all.
  EXPECT_EQ(LogicValuesHash({"1", "2", "x"}), "4e21a467c5747c7866f14624026ae647");
  EXPECT_EQ(LogicValuesHash({}), "d41d8cd98f00b204e9800998ecf8427e");
}

// Columns is given apart from the rows, because the checker compares it with the number of types
// in the query's head.
TLogicOutcome Result(std::vector<TLogicRow> Rows, int32_t Columns) {
  TLogicOutcome O;
  O.HasResult = true;
  O.Columns = Columns;
  O.Rows = std::move(Rows);
  return O;
}

// Builds the record through the real reader. The ---- line is written even when Expected is empty.
// "SELECT x" is filler that never runs, as the checker is given its outcome directly.
TLogicRecord QueryRecord(const std::string& Head, std::vector<std::string> Expected) {
  std::string Text = Head + "\nSELECT x\n----\n";
  for (const std::string& E : Expected) Text += E + "\n";
  return ReadLogicRecords(Text).at(0);
}

TEST(LogicChecker, ComparesValuesHashesAndLabels) {
  const TLogicOutcome Canned = Result(CannedRows(), 2);
  std::map<std::string, TLogicLabel> Labels;
  // The digest is taken over the values in row-sorted order, so it fits only the rowsort cases.
  const std::string Hash = LogicValuesHash({"10", "a", "2", "a", "2", "b"});
  struct TCase {
    std::string Head;
    std::vector<std::string> Expected;
    int32_t Threshold;
    std::string Failure;
  };
  // An empty Failure means the query passes. With threshold 0 values are compared one by one, so
  // the nosort case can name value 1, where '2' comes first unsorted. With threshold 5 the six
  // values are compared by digest, and a mismatch can only report the digest. A "values hashing
  // to" line is compared by digest under threshold 0 too.
  const TCase Cases[] = {
      {"query IT rowsort", {"10", "a", "2", "a", "2", "b"}, 0, ""},
      // A row a line, its values separated by spaces.
      {"query IT rowsort", {"10 a", "2 a", "2 b"}, 0, ""},
      {"query IT rowsort", {"6 values hashing to " + Hash}, 0, ""},
      {"query IT rowsort", {"10", "a", "2", "a", "2", "b"}, 5, ""},
      {"query IT rowsort", {"6 values hashing to " + std::string(32, '0')}, 0,
       "expected 6 values hashing to 00000000000000000000000000000000, got 6 values hashing to " + Hash},
      {"query IT rowsort", {"10", "a", "2", "b", "2", "b"}, 5, "expected 6 values, got 6 values hashing to " + Hash},
      {"query IT nosort", {"10", "a", "2", "a", "2", "b"}, 0, "value 1: expected '10', got '2'"},
      {"query IT rowsort", {"10", "a"}, 0, "expected 2 values, got 6"},
      {"query I", {}, 0, "query has 2 columns, its types say 1"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(CheckLogicQuery(QueryRecord(C.Head, C.Expected), Canned, C.Threshold, Labels), C.Failure) << C.Head;

  TLogicOutcome Failed;
  Failed.Failed = true;
  Failed.Error = "11949 bad";
  EXPECT_EQ(CheckLogicQuery(QueryRecord("query I", {"1"}), Failed, 0, Labels), "query failed: 11949 bad");
  // A default outcome has neither failed nor brought a result, like a statement that returns no
  // rows. A query does not accept it.
  EXPECT_EQ(CheckLogicQuery(QueryRecord("query I", {"1"}), TLogicOutcome{}, 0, Labels), "query returned no result");

  // A label: the first query sets its digest, the next must match it; the
  // expected values of either may be left out.
  TLogicRecord First = ReadLogicRecords("query IT rowsort L\nSELECT x").at(0);
  First.Line = 3;
  EXPECT_EQ(CheckLogicQuery(First, Canned, 0, Labels), "");
  EXPECT_EQ(CheckLogicQuery(First, Canned, 0, Labels), "");
  // One row of two values, so the digest in the message's brackets is that of this new result and
  // not the one kept for the label.
  TLogicOutcome Other = Result({{TLogicValue::MakeInt(1), TLogicValue::MakeText("z")}}, 2);
  EXPECT_EQ(CheckLogicQuery(First, Other, 0, Labels),
            "result differs from that of label 'L' at line 3 (2 values hashing to " + LogicValuesHash({"1", "z"}) +
                ")");
}

// ---- Runner ----------------------------------------------------------------------------

// Answers each SQL text with a canned outcome and records what ran.
class TScriptedDatabase : public TLogicDatabase {
public:
  // The text is recorded before the lookup, so Ran also shows statements without an answer. Those
  // get a default outcome, which counts as success for a statement: GOOD needs no entry.
  TLogicOutcome Run(const std::string& SQL) override {
    Ran.push_back(SQL);
    auto It = Answers.find(SQL);
    return It == Answers.end() ? TLogicOutcome{} : It->second;
  }
  // Keyed by the exact SQL text the reader produces.
  std::map<std::string, TLogicOutcome> Answers;
  std::vector<std::string> Ran;
};

TEST(LogicRunner, RunsRecordsAndReportsEachFailureWithItsLine) {
  TScriptedDatabase Db;
  TLogicOutcome Refused;
  Refused.Failed = true;
  Refused.Error = "11949 Missing table name";
  Db.Answers["BAD"] = Refused;
  std::vector<TLogicRow> Many;
  for (int I = 1; I <= 3; ++I) Many.push_back({TLogicValue::MakeInt(I)});
  Db.Answers["THREE"] = Result(Many, 1);
  // The numbers beside the records are their lines in this text, and the failures below quote
  // them, so adding a line shifts every later one. A failed record does not end the script; only
  // the halt does.
  const char* Text =
      "statement ok\nGOOD\n\n"                       // 1: passes
      "statement ok\nBAD\n\n"                        // 4: fails
      "statement error Missing\nBAD\n\n"             // 7: passes
      "statement error Other\nBAD\n\n"               // 10: fails, wrong text
      "statement error\nGOOD\n\n"                    // 13: fails, no error
      "hash-threshold 2\n\n"                         // 16
      "query I\nTHREE\n----\n3 values hashing to 0e4a6ab2a7d0a3ad4a0f34e2e0a6b4a7\n\n"  // 18: fails
      "query I valuesort\nTHREE\n----\n1\n2\n3\n\n"  // 23: passes (hashed, same values)
      "skipif qorvel\nstatement ok\nSKIPPED\n\n"     // 31: skipped
      "query Q\nTHREE\n\n"                           // 34: bad record
      "onlyif qorvel\nhalt\n\n"                      // 38
      "statement ok\nAFTER\n";
  const TLogicReport R = RunLogicScript(Text, "f.test", Db);
  EXPECT_EQ(R.Passed, 3);
  EXPECT_EQ(R.Failed, 5);
  EXPECT_EQ(R.Skipped, 1);
  EXPECT_TRUE(R.Halted);
  ASSERT_EQ(R.Failures.size(), 5u);
  EXPECT_EQ(R.Failures[0], "f.test:4: statement failed: 11949 Missing table name");
  EXPECT_EQ(R.Failures[1], "f.test:10: error '11949 Missing table name' does not contain 'Other'");
  EXPECT_EQ(R.Failures[2], "f.test:13: statement succeeded, an error was expected");
  // A search limited to position 0 tests how the message begins; the digests after that are left
  // out.
  EXPECT_EQ(R.Failures[3].rfind("f.test:18: expected 3 values hashing to 0e4a", 0), 0u) << R.Failures[3];
  EXPECT_EQ(R.Failures[4], "f.test:34: column types are I, R and T, not 'Q'");
  EXPECT_EQ(Db.Ran, (std::vector<std::string>{"GOOD", "BAD", "BAD", "BAD", "GOOD", "THREE", "THREE"}));
}

// ---- Against the statement handle ------------------------------------------------------

class LogicStatementTest : public SqlTest {};

TEST_F(LogicStatementTest, StatementErrorsAndTransactionsRunThroughTheHandle) {
  // The runner works on the fixture's own Db, so a transaction left open by the script can be seen
  // there afterwards.
  TStatementLogicDatabase Runner(Db);
  const char* Text =
      "statement ok\nSTART TRANSACTION\n\n"
      "statement ok\nROLLBACK\n\n"
      "statement error 11949 Missing table name in SELECT SQL statement\nSELECT a FROM\n\n"
      "statement ok\nSELECT a FROM\n\n"
      "statement error\nSTART TRANSACTION\n\n"
      "query I\nSELECT FROM\n----\n1\n";
  const TLogicReport R = RunLogicScript(Text, "t.test", Runner);
  EXPECT_EQ(R.Passed, 3);
  EXPECT_EQ(R.Failures, (std::vector<std::string>{
                            "t.test:10: statement failed: 11949 Missing table name in SELECT SQL statement",
                            "t.test:13: statement succeeded, an error was expected",
                            "t.test:16: query failed: 11949 Missing FROM in SELECT SQL statement",
                        }));
  EXPECT_TRUE(Db->InTransaction());
  Db->RollbackTransaction(false);
  // An error without a message of its own reads as its code's text.
  EXPECT_EQ(Runner.Run("START TRANSACTION WITH nosuchtable").Error,
            "11010 Table or backup file 'nosuchtable' does not exist");
}

TEST_F(LogicStatementTest, AFileRunsInAScratchFolderThatIsRemovedAfterwards) {
  const std::string File = Dir + "one.test";
  {
    // The inner block closes the stream, so the whole text is on disk before the file is run.
    std::ofstream Out(File);
    Out << "statement ok\nSTART TRANSACTION\n\nstatement ok\nCOMMIT\n";
  }
  const std::string Root = Dir + "scratch";
  const TLogicReport R = RunLogicFile(File, Root);
  EXPECT_EQ(R.Passed, 2);
  EXPECT_TRUE(R.Failures.empty());
  // is_empty throws for a path that does not exist, so Root itself must remain and only what the
  // run put inside it is gone.
  EXPECT_TRUE(std::filesystem::is_empty(Root));
  const TLogicReport Missing = RunLogicFile(Dir + "none.test", Root);
  EXPECT_EQ(Missing.Failures, (std::vector<std::string>{Dir + "none.test:0: cannot read the file"}));
}

// ---- Every logic file ------------------------------------------------------------------

std::vector<std::string> LogicFiles() {
  std::vector<std::string> Files;
  std::error_code Ignored;
  // With an error code, a missing folder gives an empty list instead of an exception while the
  // tests are being registered. Subfolders are not entered.
  for (const auto& Entry : std::filesystem::directory_iterator(QORVEL_LOGIC_TEST_DIR, Ignored))
    if (Entry.path().extension() == ".test") Files.push_back(Entry.path().string());
  // Directory order is unspecified; sorting keeps the order of the tests stable.
  std::sort(Files.begin(), Files.end());
  return Files;
}

// SqlTest already brings the test base class, so only the parameter interface is added.
class LogicFileTest : public SqlTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(LogicFileTest, Passes) {
  const TLogicReport R = RunLogicFile(GetParam(), Dir + "logic");
  // ADD_FAILURE does not stop the test, so one run shows every failed record of the file.
  for (const std::string& Line : R.Failures) ADD_FAILURE() << Line;
  // A file whose records are all skipped, or that halts at once, has no failures either and would
  // otherwise count as a success.
  EXPECT_GT(R.Passed, 0) << GetParam() << " ran no record";
}

INSTANTIATE_TEST_SUITE_P(Logic, LogicFileTest, ::testing::ValuesIn(LogicFiles()),
                         [](const ::testing::TestParamInfo<std::string>& Info) {
                           // GoogleTest takes only letters, digits and underscores here, so
                           // "join-1.test" becomes "join_1". Names must also be unique: two files
                           // that differ only in punctuation would collide.
                           std::string Name = std::filesystem::path(Info.param).stem().string();
                           for (char& C : Name)
                             if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

}  // namespace
}  // namespace qorvel
