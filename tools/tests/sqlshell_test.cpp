// qorvelsql: the script splitter, the two row formats, running a script on
// a scratch database (the first error ends it) and the program's arguments
// and exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "storage/tests/databasefixture.h"
#include "tools/sqlshell.h"

namespace qorvel {
namespace {

// Each expected tuple is text, line, column, and the column counts characters from 1. In "START
// TRANSACTION; COMMIT" the ';' is column 18 and the blank after it 19, so COMMIT starts at 20.
// Leading blanks are skipped and a tab counts as one column, but a leading comment stays in the
// text and sets the position, hence 1, 1 for "-- first".
TEST(SqlScript, SplitsAtSemicolonsOutsideStringsNamesAndComments) {
  struct TCase {
    const char* Script;
    std::vector<std::tuple<std::string, int32_t, int32_t>> Statements;
  };
  const TCase Cases[] = {
      {"START TRANSACTION; COMMIT", {{"START TRANSACTION", 1, 1}, {"COMMIT", 1, 20}}},
      {"SELECT 'a;b', \"c;d\", [e;f] FROM t /* ; */;", {{"SELECT 'a;b', \"c;d\", [e;f] FROM t /* ; */", 1, 1}}},
      {"SELECT 'it''s; here' FROM t", {{"SELECT 'it''s; here' FROM t", 1, 1}}},
      {"SELECT a -- no; split\nFROM t;", {{"SELECT a -- no; split\nFROM t", 1, 1}}},
      {"\n\n  COMMIT;\n\tROLLBACK", {{"COMMIT", 3, 3}, {"ROLLBACK", 4, 2}}},
      {" ; ;; -- only a comment;\n /* and; this */ ;", {}},
      {"-- first\nCOMMIT", {{"-- first\nCOMMIT", 1, 1}}},
      // Unclosed: the rest is one statement, which the parser refuses.
      {"SELECT 'open; more", {{"SELECT 'open; more", 1, 1}}},
      {"SELECT a /* open; more", {{"SELECT a /* open; more", 1, 1}}},
      {"", {}},
  };
  for (const TCase& C : Cases) {
    std::vector<std::tuple<std::string, int32_t, int32_t>> Got;
    for (const TSqlScriptStatement& S : SplitSqlScript(C.Script)) Got.emplace_back(S.Text, S.Line, S.Column);
    // The script is printed on a mismatch because the cases carry no names; a failed case doesn't
    // stop the later ones.
    EXPECT_EQ(Got, C.Statements) << C.Script;
  }
}

TEST(SqlScript, FormatsRowsAlignedAndDelimited) {
  using V = TResultValue;
  // An integer that also carries text: both formats must print the text instead of 1, and the
  // aligned one sets it left like a string.
  TResultValue True = V::MakeInt(1);
  True.Str = "TRUE";
  const std::vector<std::string> Names = {"id", "name", "ok"};
  const std::vector<TResultRow> Rows = {
      {V::MakeInt(7), V::MakeText("a, \"b\""), True},
      {V::MakeReal(12.5), V::MakeNull(), V::MakeText("two\nlines")},
  };
  // Widths come from the widest cell or header: 12.5 makes the first column 4 wide, and its rule
  // is 5 dashes with the blank before the '|'. The last column isn't padded, and a line break
  // inside a value becomes a blank so that each row stays on one line.
  EXPECT_EQ(FormatAlignedRows(Names, Rows),
            "id   | name   | ok\n"
            "-----+--------+----------\n"
            "   7 | a, \"b\" | TRUE\n"
            "12.5 | NULL   | two lines\n"
            "(2 rows)\n");
  EXPECT_EQ(FormatDelimitedRows(Names, Rows),
            "id,name,ok\n"
            "7,\"a, \"\"b\"\"\",TRUE\n"
            "12.5,,\"two\nlines\"\n");
  EXPECT_EQ(FormatAlignedRows({"n"}, {{V::MakeInt(1)}}), "n\n-\n1\n(1 row)\n");
}

class SqlScriptRun : public TDatabaseTest {};

TEST_F(SqlScriptRun, RunsEachStatementAndStopsAtTheFirstError) {
  TDataDirectory* Db = OpenDatabase(Session);
  std::ostringstream Out, Err;
  EXPECT_EQ(RunSqlScript(Db, "START TRANSACTION; COMMIT;", {}, Out, Err), 0);
  EXPECT_EQ(Out.str(), "");
  EXPECT_EQ(Err.str(), "");
  EXPECT_FALSE(Db->InTransaction());
  // The error points into the script; the COMMIT after it never runs.
  EXPECT_EQ(RunSqlScript(Db, "START TRANSACTION;\n  SELECT a FROM;\nCOMMIT", {}, Out, Err), 1);
  EXPECT_EQ(Err.str(), "qorvelsql: error 11949 Missing table name in SELECT SQL statement (line 2, column 16)\n");
  // Still being in a transaction proves that COMMIT was not reached; the rollback below then
  // closes it.
  EXPECT_TRUE(Db->InTransaction());
  Db->RollbackTransaction(false);
}

TEST(SqlProgram, ReadsItsArgumentsAndExitsWithTheFirstErrorsStatus) {
  if (std::getenv("QORVEL_TEST_EMULATED") != nullptr) GTEST_SKIP() << "child programs do not run under the emulator";
  const std::string Program = QORVEL_SQL_PROGRAM;
  auto Run = [&](const std::string& Arguments, std::string& Output) {
    // popen reads only standard output, so 2>&1 is needed to catch the error messages. The shell
    // it starts also handles the quotes and the '<' in the arguments.
    FILE* P = popen((Program + " " + Arguments + " 2>&1").c_str(), "r");
    if (P == nullptr) return -1;
    Output.clear();
    char Buffer[256];
    while (std::fgets(Buffer, sizeof(Buffer), P) != nullptr) Output += Buffer;
    const int Status = pclose(P);
    // -1 lies outside the exit statuses 0 to 255, so a program killed by a signal can't match an
    // expected status.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  };
  std::string Output;
  EXPECT_EQ(Run("--memory -e 'START TRANSACTION; ROLLBACK'", Output), 0);
  EXPECT_EQ(Output, "");
  EXPECT_EQ(Run("--memory -e 'START TRANSACTION; CREATE TABLE'", Output), 1);
  EXPECT_EQ(Output, "qorvelsql: error 11949 Missing table name in CREATE TABLE SQL statement (line 1, column 32)\n");
  // Status 2 means refused arguments, while 1 is a failed statement or an unreadable script.
  EXPECT_EQ(Run("--memory --database x -e ROLLBACK", Output), 2);
  EXPECT_EQ(Run("--frobnicate", Output), 2);
  EXPECT_EQ(Run("--memory /nonexistent/script.sql", Output), 1);
  EXPECT_EQ(Output, "qorvelsql: cannot read /nonexistent/script.sql\n");
  // Standard input, when neither a file nor -e is given.
  EXPECT_EQ(Run("--memory < /dev/null", Output), 0);
}

}  // namespace
}  // namespace qorvel
