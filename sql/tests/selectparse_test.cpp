// SELECT parsing: what each clause leaves in the query, and the errors of
// faulty statements with their exact text and position.
#include "sqltestpeer.h"

namespace qorvel {
namespace {

// A statement and the facts its parse must leave behind. The fixture's FactsOf turns the parsed
// query into one line of text, so a case pins the query by a plain string comparison.
struct TParseCase {
  const char* Text;
  // Source tables carry the line and column of their name, counted from 1: in "select a, b FROM t
  // x" the t stands at 1:18, hence T[t x@1:18]. A column given by number is written with #, so
  // ORDER BY 2 DESC becomes O[#2 desc] and GROUP BY b, 2 becomes G[b,#2].
  const char* Facts;
};

class SelectParseTest : public SqlTest {};

// The cases also fix the codes inside the brackets: J holds 1 for an inner, 2 for a left and 3 for
// a right outer join, and M holds 2 for UNION ALL, 3 for INTERSECT and 5 for EXCEPT DISTINCT. An
// ORDER BY after the last merged SELECT belongs to the first query, and parsing ends at the
// semicolon, so the DELETE behind it leaves no trace.
TEST_F(SelectParseTest, StatementsLeaveTheirClausesInTheQuery) {
  const TParseCase Cases[] = {
      {"SELECT * FROM t", "K1 T[t@1:15] C[*] all"},
      {"select a, b FROM t x WHERE x.a = 1", "K1 T[t x@1:18] C[a,b] where"},
      {"SELECT a FROM t WHERE a > 1", "K1 T[t@1:15] C[a] where"},
      {"SELECT DISTINCT t.a AS k, b + 1 total FROM t", "K1 T[t@1:44] C[t.a->k,{b + 1 total}->total] distinct"},
      {"SELECT COUNT(*), SUM(a) FROM t GROUP BY b, 2 HAVING SUM(a) > 3",
       "K1 T[t@1:30] C[*#8->COUNT(*),a#1->SUM(a)] G[b,#2] having"},
      {"SELECT * FROM t ORDER BY 2 DESC NOCASE", "K1 T[t@1:15] C[*] all O[#2 desc] nocase"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1", "K1 T[t@1:15] C[a] O[#1] M[2]"},
      {"SELECT a FROM t INTERSECT SELECT a FROM u EXCEPT DISTINCT SELECT a FROM v", "K1 T[t@1:15] C[a] M[3,5]"},
      {"SELECT * FROM ((a INNER JOIN b ON a.x = b.x) LEFT JOIN c ON b.y = c.y)",
       "K1 T[a@1:17,b@1:30,c@1:56] C[*] all joined J[1:b,2:c]"},
      {"SELECT * FROM a RIGHT OUTER JOIN b AS bb EXCLUSIVE ON a.x = bb.x, c",
       "K1 T[a@1:15,b bb!@1:34,c@1:67] C[*] all joined J[3:b]"},
      {"SELECT a INTO Memory\\r FROM t TOP 5 ENCRYPTED WITH 'pw' NOJOINOPTIMIZE JOINOPTIMIZECOSTS",
       "K1 T[t@1:29] C[a] top=5 enc=1 nojoinopt joincosts into=Memory\\r"},
      {"SELECT a FROM t ENCRYPTED WITH ''", "K1 T[t@1:15] C[a] enc=0"},
      {"SELECT a FROM t LOCALE CODE 0", "K1 T[t@1:15] C[a] locale=0"},
      {"SELECT a FROM t LOCALE [ANSI Standard]", "K1 T[t@1:15] C[a] locale=0"},
      {"SELECT a FROM t LOCALE \"german (germany)\"", "K1 T[t@1:15] C[a] locale=1031"},
      {"SELECT a FROM t LOCALE CODE 1031", "K1 T[t@1:15] C[a] locale=1031"},
      {"SELECT @@IDENTITY", "K1 identity"},
      {"(SELECT a FROM t)", "K1 T[t@1:16] C[a]"},
      {"SELECT * FROM t; DELETE FROM t", "K1 T[t@1:15] C[*] all"},
      {"SELECT a FROM [my table] \"x y\"", "K1 T[my table x y@1:15] C[a]"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u)", "K1 T[t@1:15] C[a] where S[2]"},
  };
  // EXPECT lets the loop run on after a mismatch, and the streamed text tells which statement
  // failed.
  for (const TParseCase& C : Cases) EXPECT_EQ(FactsOf(C.Text), C.Facts) << C.Text;
}

// A subselect gets an ascending entry on its first column ahead of the ORDER BY it was written
// with, so ORDER BY 1 DESC ends up as #1, then #1 desc. Table positions still count from the start
// of the outer statement, which puts u at 1:43.
TEST_F(SelectParseTest, SubSelectsAreOrderedByTheirFirstColumn) {
  TQueryStatement* S = Prepare("SELECT a FROM t WHERE a IN (SELECT b FROM u UNION SELECT c FROM v ORDER BY 1 DESC)");
  TDataQueryTestPeer Top(*S->DataQuery());
  // The count is asserted because the next line indexes the list.
  ASSERT_EQ(Top.SubQueries().size(), 1u);
  TDataQueryTestPeer Sub(*Top.SubQueries()[0]);
  EXPECT_EQ(Sub.Facts(), "K1 T[u@1:43] C[b] O[#1,#1 desc] autoorder M[1]");
  ASSERT_EQ(Sub.OrderByFields().size(), 2u);
  // The entry put in front carries the literal "1" like a written column number; the two entries
  // differ in their direction.
  EXPECT_EQ(Sub.OrderByFields()[0]->FExpressionLiteral, "1");
  EXPECT_FALSE(Sub.OrderByFields()[0]->FDescending);
  EXPECT_TRUE(Sub.OrderByFields()[1]->FDescending);
  // The subselect's own text leaves out the parentheses around it but takes in the merged SELECT
  // and the ORDER BY.
  EXPECT_EQ(Top.SubQueries()[0]->StatementText(), "SELECT b FROM u UNION SELECT c FROM v ORDER BY 1 DESC");
  // Top and Sub look into queries reached through S, so S has to live until the last check.
  delete S;
}

// A faulty statement and the error it must raise, written as code, message and then line:column
// after the @.
struct TErrorCase {
  const char* Text;
  const char* Error;
};

// The position is that of the token that could not be used: VIEW in "DROP VIEW x" is at 1:6. When
// the text ends too early it is the column after the last character, so the 16 characters of
// "(SELECT * FROM t" give 1:17. A number that does not fit 32 bits, such as 2147483648, counts as
// no Integer, and the string after ENCRYPTED is masked so that a password does not show up in a
// message.
TEST_F(SelectParseTest, FaultyStatementsRaiseTheirTextAtTheirPosition) {
  const TErrorCase Cases[] = {
      {"DROP VIEW x", "11949 Expected TABLE or INDEX but instead found VIEW in SQL statement @1:6"},
      {"SHOW TABLES",
       "11949 Expected SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
       "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT but instead found SHOW in SQL statement @1:1"},
      {"(SELECT * FROM t", "11949 Missing ) in SELECT SQL statement @1:17"},
      {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
       "11949 Expected end of statement but instead found UNION in SELECT SQL statement @1:28"},
      {"SELECT * FROM a INNER JOIN b ON a.x = b.x FULL OUTER JOIN c ON b.y = c.y",
       "11949 Invalid expression FULL found  in SELECT SQL statement @1:43"},
      {"SELECT * FROM (a)", "11949 Expected ) but instead found ) in SELECT SQL statement @1:17"},
      {"SELECT a FROM t t2, u t2", "11949 Duplicate table or table correlation name t2 in SELECT SQL statement @1:21"},
      {"SELECT a FROM 'x'", "11949 Expected table name but instead found 'x' in SELECT SQL statement @1:15"},
      {"SELECT a t", "11949 Missing FROM in SELECT SQL statement @1:11"},
      {"SELECT a FROM t GROUP a", "11949 Expected BY but instead found a in SELECT SQL statement @1:23"},
      {"SELECT a FROM t TOP x", "11949 Expected Integer but instead found x in SELECT SQL statement @1:21"},
      {"SELECT a FROM t TOP 2147483648",
       "11949 Expected Integer but instead found 2147483648 in SELECT SQL statement @1:21"},
      {"SELECT a FROM t ORDER BY 99999999999",
       "11949 Expected Integer but instead found 99999999999 in SELECT SQL statement @1:26"},
      {"SELECT a FROM t LOCALE CODE 77", "11949 Expected locale code but instead found 77 in SELECT SQL statement @1:29"},
      {"SELECT a FROM t LOCALE Klingon", "11949 Expected locale constant but instead found Klingon in SELECT SQL statement @1:24"},
      {"SELECT a FROM t ENCRYPTED 'x'", "11949 Expected WITH but instead found '********' in SELECT SQL statement @1:27"},
      {"SELECT a FROM t INNER a", "11949 Expected JOIN but instead found a in SELECT SQL statement @1:23"},
      {"SELECT a FROM t JOIN u", "11949 Missing ON in SELECT SQL statement @1:23"},
      {"SELECT a FROM t x ORDER BY a + 1", "11949 Expected end of statement but instead found + in SELECT SQL statement @1:30"},
      {"SELECT a AS 1 FROM t", "11949 Expected column name but instead found 1 in SELECT SQL statement @1:13"},
      {"SELECT @x", "11949 Expected @ but instead found x in SELECT SQL statement @1:9"},
      {"SELECT a FROM t WHERE a = 1 OR", "11949 Missing expression in SELECT SQL statement @1:31"},
  };
  for (const TErrorCase& C : Cases) EXPECT_EQ(ErrorOf(C.Text), C.Error) << C.Text;
}

TEST_F(SelectParseTest, ErrorsOfALaterScriptStatementCountFromTheScriptStart) {
  // The third statement of a script starts on line 3 at column 5.
  EXPECT_EQ(ErrorOf("SELECT a\n  FROM t WHERE", 3, 5), "11949 Missing expression in SELECT SQL statement @4:15");
  // On the first line of the statement the start column is added: x is at column 21 of the text,
  // and 5 + 21 - 1 gives 25. On later lines, as in the case above, the line moves on but the
  // column counts from the line's own start.
  EXPECT_EQ(ErrorOf("SELECT a FROM t TOP x", 3, 5),
            "11949 Expected Integer but instead found x in SELECT SQL statement @3:25");
}

// EvaluateAliases compares two alias lists separated by semicolons and reports whether they stand
// for different tables; ContainsJoins uses the same notion of a join on whole conditions.
TEST_F(SelectParseTest, AliasAnalysisTellsJoinConditionsFromFilters) {
  struct TAliasCase {
    const char* Left;
    const char* Right;
    const char* Combined;
    bool Differs;
  };
  // Names compare without regard to case, and the left spelling is kept. A list that contains the
  // other one does not differ from it, whatever the order of its names. Two single names that
  // differ are combined, while "a;b" against "c" leaves the combined list empty.
  const TAliasCase Cases[] = {
      {"", "", "", false},         {"a", "", "a", false},         {"", "b", "b", false},
      {"a", "A", "a", false},      {"a", "b", "a;b", true},       {"a;b", "b;a", "a;b", false},
      {"a;b", "b", "a;b", false},  {"b", "a;b", "a;b", false},    {"a;b", "c", "", true},
  };
  for (const TAliasCase& C : Cases) {
    // Declared inside the loop so that a result left empty cannot be mistaken for the list of the
    // case before.
    std::string Combined;
    EXPECT_EQ(TDataQuery::EvaluateAliases(C.Left, C.Right, Combined), C.Differs) << C.Left << " | " << C.Right;
    EXPECT_EQ(Combined, C.Combined) << C.Left << " | " << C.Right;
  }
  // A condition joins when one comparison within it draws on two tables. Two filters on different
  // tables tied by AND do not join, but one joining comparison beside a filter is enough.
  const std::pair<const char*, bool> Conditions[] = {
      {"a.x = b.y", true},
      {"a.x = a.y", false},
      {"a.x = 1 AND b.y = 2", false},
      {"a.x = 1 OR a.y = c.z", true},
      {"a.x BETWEEN 1 AND c.z", true},
      {"a.x IN (1, a.y)", false},
      {"a.x LIKE c.z", true},
  };
  for (const auto& [Condition, Joins] : Conditions) {
    TQueryStatement* S = Prepare(std::string("SELECT * FROM a, b, c WHERE ") + Condition);
    TDataQuery& Q = *S->DataQuery();
    EXPECT_EQ(Q.ContainsJoins(TDataQueryTestPeer(Q).Where()), Joins) << Condition;
    delete S;
  }
}

}  // namespace
}  // namespace qorvel
