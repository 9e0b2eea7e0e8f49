// INSERT, UPDATE, DELETE, data definition, maintenance and transaction
// statements: what each leaves in the query, and their errors.
#include "sqltestpeer.h"

namespace qorvel {
namespace {

// Runs tables of SQL texts through the parser and compares each outcome with one expected string.
// A valid text goes through FactsOf and yields the line of facts; a faulty one goes through
// ErrorOf and yields code, message and position. The statements are only parsed, so the tables
// they name need not exist. What the facts line leaves out, such as text index options, and the
// limits on names and nesting have tests of their own.
struct TParseCase {
  const char* Text;
  const char* Facts;
};
// Error holds code, message and "@line:column" exactly as ErrorOf joins them, so a change in
// wording or position fails the case.
struct TErrorCase {
  const char* Text;
  const char* Error;
};

class StatementParseTest : public SqlTest {};

TEST_F(StatementParseTest, ModificationStatements) {
  // Reads as type, tables, fields, values: "K2 T[t@1:13] U[*] V2" is an INSERT into the t at
  // column 13, with no field list and two values. In the UPDATE with a join, t is named twice but
  // listed once, at its first position, and "J[1:b]" is the one join, to b. INSERT and UPDATE
  // record table positions, DELETE does not.
  const TParseCase Cases[] = {
      {"INSERT INTO t VALUES (1, 'a')", "K2 T[t@1:13] U[*] V2"},
      {"INSERT INTO t (a, b) SELECT x, y FROM u COMMIT INTERVAL 100 FLUSH",
       "K2 T[t@1:13] U[a,b] S[1] interval=100 flush"},
      {"INSERT INTO t x EXCLUSIVE (a) VALUES (?)", "K2 T[t x!@1:13] U[a] V1"},
      {"UPDATE t SET a = b.x FROM t INNER JOIN b ON t.id = b.id WHERE b.y > 0",
       "K3 T[t@1:8,b@1:40] joined J[1:b] where U[a] V1"},
      {"UPDATE t x SET a = 1, b = x.a NOJOINOPTIMIZE", "K3 T[t x@1:8] nojoinopt U[a,b] V2"},
      {"DELETE FROM t WHERE a = ?", "K4 T[t] where"},
      {"DELETE FROM t x, u WHERE x.a = u.a JOINOPTIMIZECOSTS", "K4 T[t x,u] joined where joincosts"},
      // Words outside the reserved list name the table.
      {"DELETE FROM t JOINOPTIMIZECOSTS", "K4 T[t JOINOPTIMIZECOSTS]"},
  };
  // The statement is added to a failure message, since the facts alone may not tell which case
  // broke; the loop then goes on with the next case.
  for (const TParseCase& C : Cases) EXPECT_EQ(FactsOf(C.Text), C.Facts) << C.Text;
}

TEST_F(StatementParseTest, DefinitionAndMaintenanceStatements) {
  // A PRIMARY KEY gives an index without a name, "(a)", while UNIQUE on a column gives one named
  // after it, "a(a)u". Dropping the primary key leaves neither name nor fields, hence "-()". An
  // index page size written behind a column still applies to the table. The TEXT INDEX case shows
  // just its column, because the facts line has no entry for text indexes or stop words.
  const TParseCase Cases[] = {
      {"CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b VARCHAR(20) DEFAULT 'x' CHARCASE UPPER)",
       "K5 into=t F[a:6 notnull,b:1(20) default=x case=2] I[(a)]"},
      {"CREATE TABLE t (a INTEGER, CONSTRAINT pk PRIMARY KEY (a) COMPRESS FULL NOKEYSTATS INDEX PAGE SIZE 8192)",
       "K5 into=t F[a:6] I[(a)c3n] page=8192"},
      {"CREATE TABLE t (a INTEGER, DESCRIPTION 'orders' LAST AUTOINC 100)",
       "K5 into=t F[a:6] desc=orders lastautoinc=100"},
      {"CREATE TABLE t (a INTEGER INDEX PAGE SIZE 8192)", "K5 into=t F[a:6] page=8192"},
      {"CREATE TABLE t (a INTEGER DEFAULT -5)", "K5 into=t F[a:6 default=-5]"},
      {"CREATE TABLE IF NOT EXISTS Memory\\t (a INTEGER UNIQUE, USER MAJOR VERSION 2 USER MINOR VERSION 3)",
       "K5 into=Memory\\t F[a:6] I[a(a)u] version=2.3 ifnotexists"},
      {"CREATE TABLE t (a VARCHAR(9), TEXT INDEX (a) STOP WORDS 'the ' + 'and')", "K5 into=t F[a:1(9)]"},
      {"CREATE UNIQUE NOCASE INDEX ix ON t (a DESC, b)", "K16 into=t I[ix(a desc b)ui]"},
      {"CREATE INDEX IF NOT EXISTS ix ON t (a) COMPRESS DUPBYTE", "K16 into=t I[ix(a)c1] ifnotexists"},
      {"ALTER TABLE t REDEFINE a b VARCHAR(30) AT 2", "K6 into=t F[~a>b:1(30) at=2]"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS c, DROP PRIMARY KEY", "K6 into=t F[-c ifexists] I[-()]"},
      {"ALTER TABLE IF EXISTS t ADD d INTEGER NOT NULL, ADD PRIMARY KEY (d) NOBACKUP",
       "K6 into=t F[+d:6 notnull] I[+(d)] nobackup ifexists"},
      {"EMPTY TABLE IF EXISTS t", "K7 into=t ifexists"},
      {"OPTIMIZE TABLE t ON ByName NOBACKUP", "K8 into=t nobackup index=ByName"},
      {"EXPORT TABLE t TO \"out.txt\" DELIMITER ';' WITH HEADERS COLUMNS (a, b) DATE 'dd/mm/yyyy'",
       "K9 into=t file=out.txt delim=; headers cols=2 date=dd/mm/yyyy"},
      {"IMPORT TABLE t EXCLUSIVE FROM [in.csv]", "K10 into=t exclusive file=in.csv"},
      {"VERIFY TABLE t", "K11 into=t"},
      {"REPAIR TABLE t FORCEINDEXREBUILD", "K12 into=t rebuild"},
      {"UPGRADE TABLE t;", "K13 into=t"},
      {"DROP TABLE t", "K14 into=t"},
      {"RENAME TABLE t TO u", "K15 into=t to=u"},
      {"DROP INDEX t.ix", "K17 into=t index=ix"},
      {"DROP INDEX t", "K17 into=t"},
      {"START TRANSACTION WITH a, b", "K18 with=2"},
      {"START TRANSACTION", "K18"},
      {"ROLLBACK WORK", "K19"},
      {"COMMIT WORK FLUSH", "K20 flush"},
  };
  for (const TParseCase& C : Cases) EXPECT_EQ(FactsOf(C.Text), C.Facts) << C.Text;
}

TEST_F(StatementParseTest, TextIndexOptionsAreEvaluatedAtOnce) {
  // The expression is joined first, 'the ' + 'and' giving "the and", and then split into two
  // words.
  TQueryStatement* S = Prepare("CREATE TABLE t (a VARCHAR(9), TEXT INDEX (a) STOP WORDS 'the ' + 'and' SPACE CHARS '-')");
  TDataQueryTestPeer Q(*S->DataQuery());
  // Ends the test on a missing text index, which the next check would otherwise dereference.
  ASSERT_NE(Q.TextIndex(), nullptr);
  EXPECT_EQ(Q.TextIndex()->FFieldsList.size(), 1u);
  EXPECT_EQ(Q.StopWords(), (std::vector<std::string>{"the", "and"}));
  delete S;
}

TEST_F(StatementParseTest, FaultyStatements) {
  // The position is that of the token that did not fit; when the text ends too early it is one
  // past the end, as with the 25 characters of "UPDATE t SET a = 1 COMMIT", reported at 26. A word
  // may also be taken for a name first: in "UPDATE t a = 1" the a becomes the correlation name, so
  // the complaint is about "=" at 12, and INDEX before PAGE is read as a column, so PAGE is
  // refused as its type. A file name in single quotes is refused, while double quotes or brackets
  // are accepted.
  const TErrorCase Cases[] = {
      {"INSERT t VALUES (1)", "11949 Expected INTO but instead found t in INSERT SQL statement @1:8"},
      {"INSERT INTO t VALUES (u.a)", "11949 Invalid expression . found  in INSERT SQL statement @1:24"},
      {"INSERT INTO t (a) FROM u", "11949 Expected VALUES or SELECT but instead found FROM in INSERT SQL statement @1:19"},
      {"UPDATE t x SET a = 1 FROM t y",
       "11949 Missing UPDATE table correlation name in UPDATE SQL statement @1:29"},
      {"UPDATE t SET a = 1 FROM u", "11949 Missing UPDATE table name in UPDATE SQL statement @1:25"},
      {"UPDATE t SET a = 1 COMMIT", "11949 Missing INTERVAL and/or FLUSH in UPDATE SQL statement @1:26"},
      {"UPDATE t a = 1", "11949 Expected SET but instead found = in UPDATE SQL statement @1:12"},
      {"DELETE t", "11949 Expected FROM but instead found t in DELETE SQL statement @1:8"},
      {"CREATE VIEW v", "11949 Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found VIEW in SQL statement @1:8"},
      {"CREATE TABLE t (a INTEGER, INDEX PAGE SIZE 8192)",
       "11949 Expected SQL data type but instead found PAGE in CREATE TABLE SQL statement @1:34"},
      {"CREATE TABLE t (a INTEGER DEFAULT NULL)",
       "11949 Expected default expression but instead found NULL in CREATE TABLE SQL statement @1:35"},
      {"CREATE TABLE t (a INTEGER CHARCASE BIG)",
       "11949 Expected UPPER, LOWER, or NOCHANGE but instead found BIG in CREATE TABLE SQL statement @1:36"},
      {"CREATE TABLE t (a INTEGER, PRIMARY (a))",
       "11949 Expected KEY but instead found ( in CREATE TABLE SQL statement @1:36"},
      {"CREATE UNIQUE ix ON t (a)", "11949 Expected INDEX but instead found ix in CREATE UNIQUE SQL statement @1:15"},
      {"CREATE INDEX ix t (a)", "11949 Expected ON but instead found t in CREATE INDEX SQL statement @1:17"},
      {"EXPORT TABLE t TO 'out.txt'", "11949 Expected file name but instead found 'out.txt' in EXPORT TABLE SQL statement @1:19"},
      {"IMPORT TABLE t TO x", "11949 Expected FROM but instead found TO in IMPORT TABLE SQL statement @1:16"},
      {"RENAME TABLE t u", "11949 Expected TO but instead found u in RENAME TABLE SQL statement @1:16"},
      {"START TRANSACTION WITH (a)", "11949 Expected table name but instead found ( in START TRANSACTION SQL statement @1:24"},
      {"START WORK", "11949 Expected TRANSACTION but instead found WORK in SQL statement @1:7"},
      {"DROP TABLE IF t", "11949 Expected EXISTS but instead found t in DROP TABLE SQL statement @1:15"},
      {"OPTIMIZE TABLE t ON 'x'", "11949 Expected index name but instead found 'x' in OPTIMIZE TABLE SQL statement @1:21"},
      {"ALTER TABLE t ADD a INTEGER USER x",
       "11949 Expected MAJOR or MINOR but instead found x in ALTER TABLE SQL statement @1:34"},
      {"COMMIT NOW", "11949 Expected end of statement but instead found NOW in COMMIT SQL statement @1:8"},
  };
  for (const TErrorCase& C : Cases) EXPECT_EQ(ErrorOf(C.Text), C.Error) << C.Text;
}

TEST_F(StatementParseTest, ParsingIsBounded) {
  // A long name is refused, not cut.
  const std::string LongName(300, 'n');
  // "SELECT a FROM " takes 14 characters, so the name starts at column 15, and it is the start
  // that is reported.
  EXPECT_EQ(ErrorOf("SELECT a FROM " + LongName),
            "11949 Name longer than 255 characters in SELECT SQL statement @1:15");
  // Each nested query keeps its own text: nesting is bounded, with the
  // parser's error at the SELECT one level too deep.
  auto Nested = [](int Levels) {
    std::string Text = "SELECT a FROM t";
    for (int I = 0; I < Levels; ++I) Text += " WHERE a IN (SELECT a FROM t";
    return Text + std::string(size_t(Levels), ')');
  };
  // Exactly the maximum depth is still accepted, so the limit is tested from both sides.
  EXPECT_EQ(ErrorOf(Nested(MaxSubQueryDepth)), "no error");
  const std::string TooDeep = Nested(MaxSubQueryDepth + 1);
  // The last SELECT in the text is the deepest one. rfind counts from 0 and columns from 1, hence
  // the added 1: in a text with one level it would be found at 28 and reported as column 29.
  EXPECT_EQ(ErrorOf(TooDeep), "11949 Invalid expression SELECT found  in SELECT SQL statement @1:" +
                                  std::to_string(TooDeep.rfind("SELECT") + 1));
}

}  // namespace
}  // namespace qorvel
