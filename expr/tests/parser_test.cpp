// The parser: one table of texts and their trees, one of bad texts and their
// exact errors, options, parameters, sub-selects, custom functions and the
// depth limit.
#include "expr/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "treeprint.h"

namespace qorvel {
namespace {

using test::PrintTree;

// Turns short expression texts into trees with TExpressionParser and compares the printed tree, or
// the formatted error, with an exact string. Parse is the common route: Load sets the error
// wording and reads the first token, ParseExpression1 builds the tree, PrintTree flattens it and
// FreeExpressionTokens releases it. Tests that look inside nodes call Load and ParseExpression1
// themselves and must free the tree on their own. Statement tests pass a TFakeStatement as owner,
// which holds the parameter list and the sub-selects. The custom function tests change state held
// by the data engine and undo it afterwards.
const TParseOptions Filter{pmAllowExtPredicates};
// Parse compares its options with exactly this set to choose the "SQL statement" wording, so a
// smaller set such as TParseOptions{pmAllowAggregates} still reports its errors "in filter
// expression".
const TParseOptions SQL{pmAllowAggregates,  pmAllowAllFields,  pmAllowExtPredicates,
                        pmAllowParameters, pmAllowSubSelects, pmAllowTableQualifier};
// Under the empty set even LIKE and IS NULL are refused, which shows that they depend on
// pmAllowExtPredicates.
const TParseOptions None{};

// Must run before ParseExpression1, which starts from the current token. The same parser can be
// loaded again with a new text, as some tests below do.
void Load(TExpressionParser& P, const std::string& Text, bool Sql) {
  P.FErrorCode = Sql ? QORVEL_SQLPARSE : QORVEL_INVALIDFILTER;
  P.FErrorContext = Sql ? "SQL statement" : "filter expression";
  P.SetExpression(Text, 1, 1);
  P.NextToken();
}

// The tree of a whole text, or the error as "message @line:column".
std::string Parse(const std::string& Text, TParseOptions O, TObject* Owner = nullptr) {
  TExpressionParser P(Owner);
  Load(P, Text, O == SQL);
  TExpToken* T = nullptr;
  try {
    T = P.ParseExpression1(O);
    // ParseExpression1 stops at the first token it cannot use and does not complain about it, so
    // the end must be checked here. Otherwise "a = b = c" would pass as "(= a b)".
    if (!P.CheckToken(tkEnd)) {
      FreeExpressionTokens(T);
      return "left over: " + P.TokenLiteralString();
    }
  } catch (const EQORVELEngineError& E) {
    return E.ErrorMessage + " @" + std::to_string(E.ErrorLine) + ":" + std::to_string(E.ErrorColumn);
  }
  std::string R = PrintTree(T);
  FreeExpressionTokens(T);
  return R;
}

// One row of either table. Expected is compared with whatever Parse returns, so it can hold a
// printed tree or an error with its position.
struct TCase {
  const char* Text;
  TParseOptions Options;
  const char* Expected;
};

TEST(Parser, TextsGiveTrees) {
  // Rows follow the precedence levels, loosest first. In the first row AND binds tighter than OR,
  // and NOT covers the whole comparison c = 3. Spellings that mean the same print the same:
  // LTRIM(a) becomes TRIMLEADING with a ' ' argument. A CASE with an operand is rewritten into
  // comparisons, so CASE x WHEN 1 gives (= x 1), and a missing ELSE adds a null result. Integers
  // widen as needed: 2147483648 no longer fits 32 bits and prints with an L, and twenty nines
  // become a float.
  const TCase Cases[] = {
      // Levels 1 to 3: OR, AND, NOT.
      {"a = 1 OR b = 2 AND NOT c = 3", Filter, "(OR (= a 1) (AND (= b 2) (NOT (= c 3))))"},
      {"a or b OR c and d", Filter, "(OR (OR a b) (AND c d))"},
      // Level 4: one comparison or predicate.
      {"a < > b", Filter, "(<> a b)"},
      {"a <> b", Filter, "(<> a b)"},
      {"a >< b", Filter, "(<> a b)"},
      {"a <= b", Filter, "(<= a b)"},
      {"a >= b", Filter, "(>= a b)"},
      {"a < b", Filter, "(< a b)"},
      {"a > -b", Filter, "(> a (- b))"},
      {"a IS NULL", Filter, "(= a null)"},
      {"a is not null", Filter, "(<> a null)"},
      {"a LIKE 'x%' ESCAPE '\\'", Filter, "(LIKE a 'x%' '\\')"},
      {"a NOT LIKE 'x'", Filter, "(NOTLIKE a 'x')"},
      {"a BETWEEN 1 AND 2", Filter, "(BETWEEN a 1 2)"},
      {"a NOT BETWEEN 1 AND 2 AND b", Filter, "(AND (NOTBETWEEN a 1 2) b)"},
      {"a IN (1, 2, 3)", Filter, "(IN a 1 2 3)"},
      {"a NOT IN ('x')", Filter, "(NOTIN a 'x')"},
      {"Name = ''", Filter, "(= Name null)"},
      // Levels 5 and 6: additive and multiplicative, left-associative.
      {"a + b - c || d", Filter, "(+ (- (+ a b) c) d)"},
      {"a * b / c MOD d", Filter, "(MOD (/ (* a b) c) d)"},
      {"1 + 2 * 3 = 7", Filter, "(= (+ 1 (* 2 3)) 7)"},
      // Level 7: one sign over a primary.
      {"-5", Filter, "(- 5)"},
      {"-a * +2", Filter, "(* (- a) (+ 2))"},
      // Level 8: primaries.
      {"(a + b) * c", Filter, "(* (+ a b) c)"},
      {"2147483647 + 2147483648", Filter, "(+ 2147483647 2147483648L)"},
      {"99999999999999999999", Filter, "1e+20"},
      {"1.5 + .5 + 1e3", Filter, "(+ (+ 1.5 0.5) 1000.0)"},
      {"#65 + 'it''s'", Filter, "(+ 'A' 'it's')"},
      {"TRUE AND false OR NULL", Filter, "(OR (AND true false) null)"},
      {"[Order Details] = \"a\"\"b\"", Filter, "(= Order Details a\"b)"},
      {"[ Left ] = 1", Filter, "(= Left 1)"},
      // Strings and text.
      {"UPPER(a) = LCASE(b)", Filter, "(= (UPPER a) (LOWER b))"},
      {"SUBSTRING(Name FROM 2) + SUBSTRING(Name, 2, 3)", Filter,
       "(+ (SUBSTRING Name 2) (SUBSTRING Name 2 3))"},
      {"TRIM(BOTH ' ' FROM Name) + LTRIM(a) + RTRIM(b)", Filter,
       "(+ (+ (TRIMBOTH ' ' Name) (TRIMLEADING ' ' a)) (TRIMTRAILING ' ' b))"},
      {"REPLACE('a' WITH 'b' IN c) + LEFT(a FOR 2) + CONCAT(a, b)", Filter,
       "(+ (+ (REPLACE 'a' 'b' c) (LEFT a 2)) (CONCAT a b))"},
      {"POSITION('a' IN b) + OCCURS('a', b) + LENGTH(c)", Filter, "(+ (+ (POS 'a' b) (OCCURS 'a' b)) (LENGTH c))"},
      {"TEXTSEARCH('x y' IN Notes)", Filter, "(TEXTSEARCH 'x y' Notes)"},
      // Numbers.
      {"ROUND(a TO 2) + TRUNC(b) + MOD(a, 2) + ABS(c)", Filter,
       "(+ (+ (+ (ROUND a 2) (TRUNCATE b)) (MOD a 2)) (ABS c))"},
      {"PI + PI() + RAND + RAND() + RAND(10) + RAND(RANGE 10)", Filter,
       "(+ (+ (+ (+ (+ (PI) (PI)) (RAND)) (RAND)) (RAND 10)) (RAND 10))"},
      {"POWER(2 TO 3) + ATAN2(1, 2) + CEIL(x) + SQRT(y)", Filter,
       "(+ (+ (+ (POWER 2 3) (ATAN2 1 2)) (CEILING x)) (SQRT y))"},
      // Dates and times.
      {"EXTRACT(DAYOFWEEK FROM d) + YEARSFROMMSECS(x)", Filter, "(+ (EXTRACTDAYOFWEEK d) (MSECSYEARS x))"},
      {"CURRENT_DATE + CURRENT_TIMESTAMP()", Filter, "(+ (CURDATE) (CURTIMESTAMP))"},
      // Conditionals.
      {"IF(a = 1 THEN 'x' ELSE 'y')", Filter, "(IF (= a 1) 'x' 'y')"},
      {"IFNULL(a, 0, 1) + NULLIF(a, 1) + COALESCE(a, b, 0)", Filter,
       "(+ (+ (IFNULL a 0 1) (NULLIF a 1)) (COALESCE a b 0))"},
      {"CASE x WHEN 1 THEN 'a' END", Filter, "(CASE (OPTIONS (= x 1)) (RESULTS 'a' null))"},
      {"CASE WHEN a = 1 THEN 2 WHEN b THEN 3 ELSE 4 END", Filter,
       "(CASE (OPTIONS (= a 1) b) (RESULTS 2 3 4))"},
      {"CAST(a AS CHAR(10)) + CAST(b, DECIMAL(10, 2)) + CAST(c AS DATE)", Filter,
       "(+ (+ (CAST a 10) (CAST b 10 2)) (CAST c))"},
      // SQL: aggregates, "*", qualifiers, parameters.
      {"COUNT(*)", SQL, "(COUNT *)"},
      {"COUNT(*) > 1", TParseOptions{pmAllowAggregates}, "(> (COUNT *) 1)"},
      {"SUM(x) + LIST(a, ';') + AVG(DISTINCT)", SQL, "(+ (+ (SUM x) (LIST a ';')) (AVG DISTINCT))"},
      {"*", SQL, "*"},
      {"T.Name = 1 AND T.x IS NULL", SQL, "(AND (= T.Name 1) (= T.x null))"},
      {"T.*", SQL, "T.*"},
      {"[data/Cust.dat].Name", SQL, "Cust.Name"},
      {"a = ?", SQL, "(= a null)"},
      {"LASTAUTOINC(Cust) + IDENT_CURRENT(Cust)", SQL, "(+ (LASTAUTOINC Cust) (IDENTCURRENT Cust))"},
  };
  // The text is added to the failure message because the rows share this one line.
  for (const TCase& C : Cases) EXPECT_EQ(Parse(C.Text, C.Options), C.Expected) << C.Text;
}

TEST(Parser, BadTextsGiveExactErrors) {
  // "Missing" is the wording when the text ends too early, "Expected ... but instead found" when
  // another token stands there. The position is that of the offending token, or one past the last
  // character at the end: "(a = 1" has 6 characters and fails at 1:7. The row "a || b" does parse
  // and stands next to "a | b" to show that a single bar is not an operator.
  const TCase Cases[] = {
      {"Name = ", Filter, "Missing expression in filter expression @1:8"},
      {"a = 1 AND", Filter, "Missing expression in filter expression @1:10"},
      {"a = b\n  AND c = ", Filter, "Missing expression in filter expression @2:11"},
      {"(a = 1", Filter, "Missing ) in filter expression @1:7"},
      {"SUM(x) > 1", Filter, "Invalid expression SUM found  in filter expression @1:1"},
      {"T.Name = 1", Filter, "Invalid expression . found  in filter expression @1:2"},
      {"a NOT b", Filter, "Expected expression but instead found b in filter expression @1:7"},
      {"#300", Filter, "Expected character constant but instead found #300 in filter expression @1:1"},
      {"#", Filter, "Expected character constant but instead found # in filter expression @1:1"},
      {"1.2.3", Filter, "Expected numeric expression but instead found 1.2.3 in filter expression @1:1"},
      {"1e", Filter, "Expected numeric expression but instead found 1e in filter expression @1:1"},
      {"1e999", Filter, "Expected numeric expression but instead found 1e999 in filter expression @1:1"},
      {"Left = 1", Filter, "Expected ( but instead found = in filter expression @1:6"},
      {"CAST(a AS DECIMAL(10))", Filter, "Expected , but instead found ) in filter expression @1:21"},
      {"CAST(a AS STRING)", Filter, "Expected SQL data type but instead found STRING in filter expression @1:11"},
      {"TRIM(BOTH FROM Name)", Filter, "Expected FROM or , but instead found Name in filter expression @1:16"},
      {"TRIM(Name)", Filter,
       "Expected LEADING, TRAILING, or BOTH but instead found Name in filter expression @1:6"},
      {"EXTRACT(CENTURY FROM d)", Filter,
       "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND but instead "
       "found CENTURY in filter expression @1:9"},
      {"MOD(a; b)", Filter, "Expected , but instead found ; in filter expression @1:6"},
      {"NULLIF(a b)", Filter, "Expected , but instead found b in filter expression @1:10"},
      {"a IS b", Filter, "Expected NULL or NOT but instead found b in filter expression @1:6"},
      {"a IS NOT b", Filter, "Expected NULL but instead found b in filter expression @1:10"},
      {"a BETWEEN 1 OR 2", Filter, "Expected AND but instead found OR in filter expression @1:13"},
      {"a IN (1, 2", Filter, "Missing ) in filter expression @1:11"},
      {"a || b", Filter, "(+ a b)"},
      {"a | b", Filter, "Expected | but instead found b in filter expression @1:5"},
      {"CASE x WHEN 1 'a' END", Filter, "Expected THEN but instead found 'a' in filter expression @1:15"},
      {"CASE x THEN 1 END", Filter, "Expected WHEN but instead found THEN in filter expression @1:8"},
      {"CASE WHEN 1 THEN 2", Filter, "Missing END in filter expression @1:19"},
      {"* = 1", Filter, "Invalid expression * found  in filter expression @1:1"},
      {"a = ?", Filter, "Invalid expression ? found  in filter expression @1:5"},
      {"a IN (SELECT b FROM t)", Filter, "Invalid expression SELECT found  in filter expression @1:7"},
      // Without the extended predicates.
      {"a NOT LIKE 'x'", None, "Invalid expression NOT LIKE found  in filter expression @1:3"},
      {"a LIKE 'x'", None, "Invalid expression LIKE found  in filter expression @1:3"},
      {"a IS NULL", None, "Invalid expression IS found  in filter expression @1:3"},
      // "*" only as a whole expression, a qualifier's column or inside COUNT.
      {"SUM(*)", SQL, "Invalid expression * found  in SQL statement @1:5"},
      {"SUM(*)", TParseOptions{pmAllowAggregates}, "Invalid expression * found  in filter expression @1:5"},
      {"* + 1", SQL, "Invalid expression * + found  in SQL statement @1:1"},
      {"a + *", SQL, "Invalid expression * found  in SQL statement @1:5"},
      {"T.", SQL, "Missing identifier in SQL statement @1:3"},
      {"T.'x'", SQL, "Expected identifier but instead found 'x' in SQL statement @1:3"},
      {"COUNT(", SQL, "Missing expression in SQL statement @1:7"},
      // Without an owning statement there is nobody to parse a sub-select.
      {"a IN (SELECT b FROM t)", SQL, "Invalid expression SELECT found  in SQL statement @1:7"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Parse(C.Text, C.Options), C.Expected) << C.Text;
}

// Checks what the printed form hides: positions, literals as written, data types and sizes, and
// the object a column belongs to.
TEST(Parser, NodesCarryLiteralsPositionsAndPresetTypes) {
  TObject Context;
  TExpressionParser P(nullptr);
  // Columns parsed from here on take this object as their FSourceObject.
  P.FObjectContext = &Context;
  Load(P, "Name =\n  'abc' AND a < > b AND x NOT BETWEEN 1 AND 2 AND y IS NOT NULL AND -5 = T.z || w", false);
  TParseOptions O = Filter;
  // T.z needs the qualifier option; with Filter alone the dot is an invalid expression.
  O.Include(pmAllowTableQualifier);
  TExpToken* T = P.ParseExpression1(O);
  ASSERT_TRUE(P.CheckToken(tkEnd));
  // (AND (AND (AND (AND (= Name 'abc') (<> a b)) (NOTBETWEEN ...)) (<> y null)) (= (- 5) (+ T.z w)))
  TExpToken* Eq = T->FLeftExpToken->FLeftExpToken->FLeftExpToken->FLeftExpToken;
  // The comparison has its boolean type as soon as it is parsed, without a later typing step.
  EXPECT_EQ(Eq->FDataType, QORVEL_BOOLEAN);
  EXPECT_EQ(Eq->FLeftExpToken->FSourceObject, &Context);
  // Three characters of 'abc' plus the terminating zero.
  EXPECT_EQ(Eq->FRightExpToken->FDataSize, 4);
  EXPECT_EQ(Eq->FRightExpToken->FLine, 2);
  EXPECT_EQ(Eq->FRightExpToken->FColumn, 3);
  // The operator is the same as for "<>", but the literal keeps the two-part spelling. The next
  // two checks show the same for predicates made of several words.
  EXPECT_EQ(T->FLeftExpToken->FLeftExpToken->FLeftExpToken->FRightExpToken->FTokenLiteral, "< >");
  EXPECT_EQ(T->FLeftExpToken->FLeftExpToken->FRightExpToken->FTokenLiteral, "NOT BETWEEN");
  EXPECT_EQ(T->FLeftExpToken->FRightExpToken->FTokenLiteral, "IS NOT NULL");
  TExpToken* Last = T->FRightExpToken;
  // The sign node joins its own text with that of its operand and takes over the operand's integer
  // type, though the tree still prints as (- 5).
  EXPECT_EQ(Last->FLeftExpToken->FTokenLiteral, "-5");
  EXPECT_EQ(Last->FLeftExpToken->FDataType, QORVEL_INTEGER);
  EXPECT_EQ(Last->FRightExpToken->FTokenLiteral, "||");
  // The literal holds the qualified name, while the qualifier is also stored apart in
  // FSourceAlias.
  EXPECT_EQ(Last->FRightExpToken->FLeftExpToken->FTokenLiteral, "T.z");
  EXPECT_EQ(Last->FRightExpToken->FLeftExpToken->FSourceAlias, "T");
  FreeExpressionTokens(T);

  Load(P, "CAST(a AS CHAR(10)) + LENGTH(b) + CURRENT_GUID + TRUE", false);
  T = P.ParseExpression1(Filter);
  // The chain leans left, so three steps left from the last "+" lead to CAST. LENGTH, CURRENT_GUID
  // and TRUE are the right operands met on the way back up.
  TExpToken* Cast = T->FLeftExpToken->FLeftExpToken->FLeftExpToken;
  EXPECT_EQ(Cast->FDataType, QORVEL_STRING);
  EXPECT_EQ(Cast->FSubType, QORVEL_FIXEDCHAR);
  EXPECT_EQ(T->FLeftExpToken->FLeftExpToken->FRightExpToken->FDataSize, 4);
  EXPECT_EQ(T->FLeftExpToken->FRightExpToken->FDataSize, 39);
  // A boolean takes two bytes, which is also what PrintConstant reads.
  EXPECT_EQ(T->FRightExpToken->FDataSize, 2);
  EXPECT_EQ(T->FDataType, QORVEL_STRING);  // copied from the left operand
  FreeExpressionTokens(T);
}

// A comparison does not chain: after "a = b" the parser returns and the second "=" stays the
// current token. A caller that wants the whole text used must check for tkEnd.
TEST(Parser, AComparisonLeavesASecondOneToTheCaller) {
  TExpressionParser P(nullptr);
  Load(P, "a = b = c", false);
  TExpToken* T = P.ParseExpression1(Filter);
  EXPECT_EQ(PrintTree(T), "(= a b)");
  EXPECT_TRUE(P.CheckToken('='));
  FreeExpressionTokens(T);
}

// ParseDataTypeExpression fills in a node supplied by the caller: type, subtype and, as arguments,
// the length or the precision and scale.
TEST(Parser, DataTypeNames) {
  struct TType {
    const char* Text;
    uint8_t DataType, SubType;
    const char* Args;
  };
  const TType Types[] = {
      {"INTEGER IDENTITY", 6, 29, ""}, {"int", 6, 0, ""},         {"AUTOINC", 6, 29, ""},
      {"NUMERIC(10, 2)", 8, 0, "10 2"}, {"FLOAT", 7, 0, ""},       {"MONEY", 7, 21, ""},
      {"VARCHAR(20)", 1, 0, "20"},     {"WIDECHAR(5)", 1, 32, "5"}, {"GUID", 1, 50, ""},
      {"VARBINARY(8)", 15, 0, "8"},    {"BIT", 4, 0, ""},          {"MEMO", 3, 22, ""},
      {"GRAPHIC", 3, 26, ""},          {"TIMESTAMP", 11, 0, ""},   {"LARGEINT", 18, 0, ""},
  };
  for (const TType& C : Types) {
    TExpressionParser P(nullptr);
    Load(P, C.Text, true);
    TExpToken Field;
    ASSERT_TRUE(P.ParseDataTypeExpression(&Field, SQL, false)) << C.Text;
    EXPECT_TRUE(P.CheckToken(tkEnd)) << C.Text;
    EXPECT_EQ(Field.FDataType, C.DataType) << C.Text;
    EXPECT_EQ(Field.FSubType, C.SubType) << C.Text;
    std::string Args;
    // Starts at 1 because slot 0 is not part of the type; in a CAST it holds the operand, as in
    // (CAST b 10 2). NUMERIC(10, 2) therefore gives "10 2".
    for (int I = 1; I < Field.ArgumentCount(); ++I) Args += (Args.empty() ? "" : " ") + PrintTree(Field.FArgumentExpTokens[I]);
    EXPECT_EQ(Args, C.Args) << C.Text;
    // Field lives on the stack and is not itself given to FreeExpressionTokens, so its argument
    // trees are freed one by one.
    for (TExpToken*& A : Field.FArgumentExpTokens) FreeExpressionTokens(A);
  }
  TExpressionParser P(nullptr);
  Load(P, "NAME", true);
  TExpToken Field;
  // With true as the last argument, a word that names no type gives false instead of an error, and
  // the token is not consumed, so the caller can still read it as something else.
  EXPECT_FALSE(P.ParseDataTypeExpression(&Field, SQL, true));
  EXPECT_TRUE(P.CheckTokenSymbol("NAME"));
}

// ---------------------------------------------------------------------------
// Custom functions

bool TwoFunctions(void*, uint16_t& Count, TFunctionDefinitions& Definitions) {
  // Callback that hands the engine its function definitions. It does not free them; the fixture's
  // TearDown leaves that to FreeFunctions.
  TFunctionDefinition* F = NewFunctionDefinition();
  F->FunctionName = "MyFunc";
  F->ResultType = QORVEL_INTEGER;
  F->ParamCount = 2;
  TFunctionDefinition* G = NewFunctionDefinition();
  // No ParamCount is set here, and the tests expect Now2 to be called with empty parentheses.
  G->FunctionName = "Now2";
  G->ResultType = QORVEL_STRING;
  Definitions[0] = F;
  Definitions[1] = G;
  // Must equal the number of slots filled above, here 0 and 1.
  Count = 2;
  return true;
}

// Registers the two functions around each test. The definitions live in the engine and not in the
// fixture, so without the cleanup later tests would still find MyFunc and Now2.
class CustomFunctions : public ::testing::Test {
protected:
  void SetUp() override {
    // The callback has to be in place before GetFunctions, which gets the definitions through it.
    DataEngine()->SetGetCustomFunctionsCallback(nullptr, TwoFunctions);
    DataEngine()->GetFunctions();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: first the loaded definitions, then the callback.
    DataEngine()->FreeFunctions();
    DataEngine()->SetGetCustomFunctionsCallback(nullptr, nullptr);
  }
};

TEST_F(CustomFunctions, ArgumentsMustMatchTheDefinition) {
  // Names are found whatever their case, and the node keeps the spelling of the text: myfunc
  // prints as fn:myfunc. Brackets turn the name into a column. With two parameters defined, a
  // comma must follow the first argument and ")" the second, so MyFunc(1) fails at its ")" and
  // MyFunc(1, 2, 3) at its second comma. Unlike PI or RAND, Now2 cannot drop its parentheses.
  const TCase Cases[] = {
      {"myfunc(1, a + 2) = NOW2()", Filter, "(= (fn:myfunc 1 (+ a 2)) (fn:NOW2))"},
      {"[MyFunc] = 1", Filter, "(= MyFunc 1)"},
      {"MyFunc(1)", Filter, "Expected , but instead found ) in filter expression @1:9"},
      {"MyFunc(1, 2, 3)", Filter, "Expected ) but instead found , in filter expression @1:12"},
      {"Now2", Filter, "Missing ( in filter expression @1:5"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Parse(C.Text, C.Options), C.Expected) << C.Text;
  TExpressionParser P(nullptr);
  Load(P, "MyFunc(1, 2)", false);
  TExpToken* T = P.ParseExpression1(Filter);
  EXPECT_EQ(T->FTokenOperator, eoCUSTOMFUNC);
  // The type comes from ResultType in the definition, and the size of 4 follows from that type.
  EXPECT_EQ(T->FDataType, QORVEL_INTEGER);
  EXPECT_EQ(T->FDataSize, 4);
  FreeExpressionTokens(T);
}

// ---------------------------------------------------------------------------
// A prepared statement: parameters and sub-selects

struct TFakeQuery : TObject {
  // The object context handed to NewSubQuery, kept apart from Calling, which comes later through
  // ParseSubQuery, so that a test can check both.
  TObject* Parent = nullptr;
  TObject* Calling = nullptr;
  std::string Text;
  // Owned here and freed by the destructor: the selected expression first, then the WHERE
  // condition if there is one.
  std::vector<TExpToken*> Trees;
  ~TFakeQuery() override {
    for (TExpToken*& T : Trees) FreeExpressionTokens(T);
  }
};

// Parses "SELECT expr FROM name [WHERE expr]" as the SQL engine would.
class TFakeStatement : public TObject, public TExpressionStatement {
public:
  // Points at nodes inside the trees and owns none of them. An entry is valid only while its tree
  // exists.
  std::vector<TExpToken*> Params;
  // Held by pointer so that a query keeps its address when the vector grows; tree nodes refer to
  // it through FSourceObject.
  std::vector<std::unique_ptr<TFakeQuery>> Queries;
  // Returns a reference, so the parser adds to and clears this very list.
  std::vector<TExpToken*>& ConstantParameters() override { return Params; }
  TObject* NewSubQuery(TObject* Context) override {
    Queries.push_back(std::make_unique<TFakeQuery>());
    Queries.back()->Parent = Context;
    return Queries.back().get();
  }
  // Entered with SELECT as the current token and left at the first token after the sub-select,
  // normally the ")" that the caller expects.
  void ParseSubQuery(TExpressionParser& P, TObject* SubQuery, TObject* CallingQuery) override {
    auto* Q = static_cast<TFakeQuery*>(SubQuery);
    Q->Calling = CallingQuery;
    // Marks the start before moving on; after NextToken the saved text would lack the word SELECT.
    P.MarkStatement();
    P.NextToken();
    // The tree goes into the query at once, so it is still freed if a later step, such as the
    // check for FROM, throws.
    Q->Trees.push_back(P.ParseExpression1(SQL));
    P.ErrorIfNotSymbol("FROM");
    P.NextToken();
    if (!P.TokenIsSymbol()) P.ExpectedExpressionError("table name", false);
    P.NextToken();
    if (P.CheckTokenSymbol("WHERE")) {
      P.NextToken();
      Q->Trees.push_back(P.ParseExpression1(SQL));
    }
    // Taken last, when the current token is the one after the sub-select. The text then runs from
    // SELECT to the end of the condition, without the ")".
    Q->Text = P.StatementAsString();
  }
  std::string SubQueryStatementText(TObject* SubQuery) override { return static_cast<TFakeQuery*>(SubQuery)->Text; }
};

// Compares addresses, not contents, over both operands and the arguments. It does not enter a
// sub-select, whose trees hang on its query, so those have to be searched separately.
bool InTree(const TExpToken* Root, const TExpToken* Node) {
  if (!Root) return false;
  if (Root == Node) return true;
  if (InTree(Root->FLeftExpToken, Node) || InTree(Root->FRightExpToken, Node)) return true;
  for (const TExpToken* A : Root->FArgumentExpTokens)
    if (InTree(A, Node)) return true;
  return false;
}

TEST(ParserStatement, ParametersAreListedInTextOrderFromTheFinishedTrees) {
  // Declared before the parser that points to it, and therefore destroyed after it.
  TFakeStatement Stmt;
  TObject Outer;
  TExpressionParser P(&Stmt);
  P.FObjectContext = &Outer;
  Load(P, "a = ? AND b IN (SELECT c FROM t WHERE d = ?) AND e = ?", true);
  TExpToken* T = P.ParseExpression1(SQL);
  // Parameters have no value yet and print as null.
  EXPECT_EQ(PrintTree(T), "(AND (AND (= a null) (SUBIN b (select:SELECT c FROM t WHERE d = ?))) (= e null))");
  // The context was switched to the sub-select while it was parsed and must be back afterwards, or
  // e would belong to the wrong query.
  EXPECT_EQ(P.FObjectContext, &Outer);
  ASSERT_EQ(Stmt.Queries.size(), 1u);
  TFakeQuery* Q = Stmt.Queries[0].get();
  EXPECT_EQ(Q->Parent, &Outer);
  EXPECT_EQ(Q->Calling, &Outer);
  // Argument 0 of SUBIN is the tested column b, argument 1 the sub-select, which refers to its
  // query.
  EXPECT_EQ(T->FLeftExpToken->FRightExpToken->FArgumentExpTokens[1]->FSourceObject, Q);
  ASSERT_EQ(Stmt.Params.size(), 3u);
  EXPECT_EQ(Stmt.Params[0], T->FLeftExpToken->FLeftExpToken->FRightExpToken);
  // The second "?" stands inside the sub-select, so it is found in the WHERE tree of Q and has Q
  // as its source.
  EXPECT_TRUE(InTree(Q->Trees[1], Stmt.Params[1]));
  EXPECT_EQ(Stmt.Params[1]->FSourceObject, Q);
  EXPECT_EQ(Stmt.Params[2], T->FRightExpToken->FRightExpToken);
  // FLevel is the parameter's number, counted from 1 across the sub-select: 1 outside, 2 inside, 3
  // outside again.
  for (int I = 0; I < 3; ++I) EXPECT_EQ(Stmt.Params[I]->FLevel, I + 1);
  // Frees the outer tree only; the trees of the sub-select go with Stmt.
  FreeExpressionTokens(T);
}

TEST(ParserStatement, CaseOperandParametersLiveInTheCopies) {
  TFakeStatement Stmt;
  TExpressionParser P(&Stmt);
  // The operand is parameter 1 and the first THEN is parameter 2. Each WHEN gets its own copy of
  // the operand.
  Load(P, "CASE ? WHEN 1 THEN ? WHEN 2 THEN 3 END", true);
  TExpToken* T = P.ParseExpression1(SQL);
  // The nulls have two meanings: those in OPTIONS and the first in RESULTS are unbound parameters,
  // while the last stands for the missing ELSE.
  EXPECT_EQ(PrintTree(T), "(CASE (OPTIONS (= null 1) (= null 2)) (RESULTS null 3 null))");
  // Both copies of the operand's "?" stand for parameter 1, which is listed
  // once, with the second copy chained behind the first; the operand itself
  // is gone.
  ASSERT_EQ(Stmt.Params.size(), 2u);
  EXPECT_EQ(Stmt.Params[0]->FLevel, 1);
  EXPECT_EQ(Stmt.Params[1]->FLevel, 2);
  for (TExpToken* Param : Stmt.Params) EXPECT_TRUE(InTree(T, Param));
  const TExpToken* Options = T->FArgumentExpTokens[0];
  TExpToken* First = Options->FArgumentExpTokens[0]->FLeftExpToken;
  TExpToken* Second = Options->FArgumentExpTokens[1]->FLeftExpToken;
  EXPECT_EQ(Stmt.Params[0], First);
  EXPECT_EQ(First->FNextParameterCopy, Second);
  EXPECT_EQ(Second->FNextParameterCopy, nullptr);
  EXPECT_EQ(Stmt.Params[1]->FNextParameterCopy, nullptr);

  // A value bound once reaches every copy.
  TExpToken* Bound = Stmt.Params[0];
  // Plays the part of the caller that binds a value: type, size and null flag are set along with
  // the bytes, since all four have to reach the copies.
  Bound->FDataType = QORVEL_INTEGER;
  Bound->SetDataSize(4);
  Bound->FIsNull = false;
  const int32_t Two = 2;
  std::memcpy(Bound->FValue, &Two, 4);
  // Called on the listed node, because the chain starts there and runs one way, ending in null.
  ShareParameterValue(Bound);
  EXPECT_EQ(Second->FDataType, QORVEL_INTEGER);
  EXPECT_EQ(Second->FDataSize, 4);
  EXPECT_FALSE(Second->FIsNull);
  EXPECT_EQ(std::memcmp(Second->FValue, &Two, 4), 0);
  FreeExpressionTokens(T);
}

TEST(ParserStatement, EachParameterIsListedOnceWhateverTheCaseCopies) {
  TFakeStatement Stmt;
  TExpressionParser P(&Stmt);
  // Parameter 1 stands before the CASE, 2 and 3 form its operand and 4 follows the END. Three WHEN
  // branches need three copies of the operand.
  Load(P, "? + CASE ? + ? WHEN 1 THEN 'a' WHEN 2 THEN 'b' WHEN 3 THEN 'c' END = ?", true);
  TExpToken* T = P.ParseExpression1(SQL);
  ASSERT_EQ(Stmt.Params.size(), 4u);
  for (int I = 0; I < 4; ++I) {
    EXPECT_EQ(Stmt.Params[I]->FLevel, I + 1);
    int Copies = 0;
    for (const TExpToken* C = Stmt.Params[I]->FNextParameterCopy; C; C = C->FNextParameterCopy) {
      EXPECT_EQ(C->FLevel, I + 1);
      EXPECT_TRUE(InTree(T, C));
      ++Copies;
    }
    EXPECT_EQ(Copies, I == 1 || I == 2 ? 2 : 0) << I;
  }
  FreeExpressionTokens(T);
}

TEST(ParserStatement, AFailedParseEmptiesTheList) {
  TFakeStatement Stmt;
  TObject Outer;
  TExpressionParser P(&Stmt);
  P.FObjectContext = &Outer;
  // Two expressions parsed one after the other with the same list: the first stops at the comma,
  // the second fails because nothing follows AND.
  Load(P, "a = ? , b = ? AND", true);
  TExpToken* First = P.ParseExpression1(SQL);
  ASSERT_EQ(Stmt.Params.size(), 1u);
  ASSERT_TRUE(P.SkipToken(','));
  EXPECT_THROW(P.ParseExpression1(SQL), EQORVELEngineError);
  // The entry of the first, successful parse is gone too, not just those of the failed one.
  EXPECT_TRUE(Stmt.Params.empty());
  // The failure did not touch the first tree, which still belongs to the test.
  FreeExpressionTokens(First);

  // A failing sub-select restores the object context.
  Load(P, "a IN (SELECT ? FROM)", true);
  EXPECT_THROW(P.ParseExpression1(SQL), EQORVELEngineError);
  EXPECT_EQ(P.FObjectContext, &Outer);
  EXPECT_TRUE(Stmt.Params.empty());
}

// ---------------------------------------------------------------------------
// Depth

std::string Repeat(const std::string& S, int N) {
  std::string R;
  for (int I = 0; I < N; ++I) R += S;
  return R;
}

TEST(ParserDepth, DeepTextsRaiseTheNormalErrorAtTheOffendingToken) {
  // Nesting just below the limit works, and parentheses leave no node behind. With 1200 of them
  // the first 1000 are accepted and the next one, at column 1001, is refused.
  EXPECT_EQ(Parse(Repeat("(", 999) + "a" + Repeat(")", 999), Filter), "a");
  EXPECT_EQ(Parse(Repeat("(", 1200) + "a" + Repeat(")", 1200), Filter),
            "Invalid expression ( found  in filter expression @1:1001");
  // Just the start of the message is compared, without the position. Where the token is left out
  // as well, different tokens could be the one that meets the limit.
  EXPECT_EQ(Parse(Repeat("NOT (", 5000) + "a", Filter).substr(0, 28), "Invalid expression ( found  ");
  EXPECT_EQ(Parse(Repeat("-(", 5000) + "a", Filter).substr(0, 28), "Invalid expression ( found  ");
  EXPECT_EQ(Parse(Repeat("CASE WHEN a THEN ", 5000) + "1", Filter).substr(0, 19), "Invalid expression ");
  EXPECT_EQ(Parse(Repeat("UPPER(", 5000) + "a", Filter).substr(0, 19), "Invalid expression ");
  // A long chain is deep too: its tree is as high as it is long.
  const std::string Chain = "a" + Repeat(" + a", 998);
  EXPECT_EQ(Parse(Chain, Filter).substr(0, 4), "(+ (");
  // The first "+" is at column 3 and each further one 4 columns on. The error at 2 + 4 * 999 + 1 =
  // 3999 is thus the thousandth "+".
  EXPECT_EQ(Parse("a" + Repeat(" + a", 1200), Filter),
            "Invalid expression + found  in filter expression @1:" + std::to_string(2 + 4 * 999 + 1));
  EXPECT_EQ(Parse("a = 1" + Repeat(" OR a = 1", 5000), Filter).substr(0, 29), "Invalid expression OR found  ");
}

// Each thread has its own parsers, so a wrong tree here would point to state shared between them.
TEST(ParserDepth, TwoParsersOnTwoThreads) {
  // Stores the first wrong tree, or "ok" after 300 rounds. The checks themselves are made on the
  // main thread.
  auto Work = [](std::string* Result) {
    for (int I = 0; I < 300; ++I) {
      std::string R = Parse("a = " + std::to_string(I) + " AND UPPER(b) LIKE 'x%'", Filter);
      if (R != "(AND (= a " + std::to_string(I) + ") (LIKE (UPPER b) 'x%'))") {
        *Result = R;
        return;
      }
    }
    *Result = "ok";
  };
  std::string R1, R2;
  std::thread T1(Work, &R1), T2(Work, &R2);
  // Both threads must have ended before their results are read.
  T1.join();
  T2.join();
  EXPECT_EQ(R1, "ok");
  EXPECT_EQ(R2, "ok");
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

TEST(ParserDepth, CaseCopiesOfABigOperandStayInProportionToTheText) {
  std::string Operand = "a";
  // Gives 301 columns and 300 "+", 601 nodes in all, and stays well below the depth limit, so the
  // error has to come from the copying.
  for (int I = 0; I < 300; ++I) Operand += " + a";
  std::string Text = "CASE " + Operand;
  // 400 branches would copy the 601 nodes into more than 240,000, from a text of under 7,000
  // characters. The parser stops at a WHEN instead.
  for (int I = 0; I < 400; ++I) Text += " WHEN 1 THEN 1";
  Text += " END";
  EXPECT_EQ(Parse(Text, Filter).substr(0, 31), "Invalid expression WHEN found  ");
  // A column operand with many branches is fine.
  std::string Small = "CASE a";
  // The same number of branches, but each copy is a single node, so the tree stays about as large
  // as the text.
  for (int I = 0; I < 400; ++I) Small += " WHEN 1 THEN 1";
  EXPECT_EQ(Parse(Small + " END", Filter).substr(0, 15), "(CASE (OPTIONS ");
}

}  // namespace
}  // namespace qorvel
