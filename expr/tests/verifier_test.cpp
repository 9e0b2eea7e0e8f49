// The verifier's walk: result types and sizes, the Boolean rewrite, date
// literals, the sizes of CAST types and the exact messages of its checks.
#include "expr/verifier.h"

#include <gtest/gtest.h>

#include "engine/dataengine.h"
#include "evaltest.h"
#include "treeprint.h"

namespace qorvel {
namespace {

using test::TFakeRecord;

// "Type size" of the verified root, or the error.
std::string Typed(const std::string& Text, bool TransformBooleans = false) {
  // Each call prepares its text against a new standard record, so one case cannot affect the next.
  // A null tree means that Prepare failed and Error holds the message, which lets tables of types
  // and tables of messages share this helper.
  TFakeRecord R = TFakeRecord::Standard();
  std::string Error;
  TExpToken* T = test::Prepare(Text, R, Error, TransformBooleans);
  if (!T) return Error;
  std::string S = test::TypeName(T->FDataType, T->FSubType) + " " + std::to_string(T->FDataSize);
  // BCD alone shows its decimals after the size, as in "BCD 34.2".
  if (T->FDataType == QORVEL_BCD) S += "." + std::to_string(T->FDataDecimals);
  FreeExpressionTokens(T);
  return S;
}

struct TCase {
  const char* Text;
  const char* Expected;
};

TEST(Verifier, ResultTypesAndSizes) {
  // A string size is one more than its characters: 'ab' (3) plus 'cde' (4) shares one extra byte
  // and gives 6. CASE takes its longest result, 'bcd', hence 4. REPEAT multiplies by a constant
  // count, so 2 * 3 + 1 is 7, but a negative count or a column as count leaves the operand's own
  // size. SUM widens SmallInt to Integer and Integer to LargeInt.
  const TCase Cases[] = {
      {"'ab' + 'cde'", "String 6"},
      {"Name + Notes", "Memo 51"},
      {"Price * 2", "Float 8"},
      {"Qty / 2", "Float 8"},
      {"Born - Born", "Integer 4"},
      {"Stamp - Born", "Float 8"},
      {"Amount * Rate", "Float 8"},
      {"Rate * Amount", "Float 8"},
      {"Amount + Qty", "BCD 34.2"},
      {"Qty + Small", "Integer 4"},
      {"Qty + Big", "LargeInt 8"},
      {"NOT Flag", "Boolean 2"},
      {"-Small", "SmallInt 2"},
      {"UPPER(Name)", "String 21"},
      {"UPPER(Notes)", "Memo 31"},
      {"SUBSTRING(Name FROM 2)", "String 21"},
      {"REPEAT('ab', 3)", "String 7"},
      {"REPEAT('ab', -3)", "String 3"},
      {"REPEAT(Name, Qty)", "String 21"},
      {"CONCAT(Name, Code)", "String 26"},
      {"LENGTH(Name)", "Integer 4"},
      {"SUM(Small)", "Integer 4"},
      {"SUM(Qty)", "LargeInt 8"},
      {"SUM(Price)", "Float 8"},
      {"MAX(Auto)", "Integer 4"},
      {"COUNT(Name)", "Integer 4"},
      {"STDDEV(Qty)", "Float 8"},
      {"EXTRACT(YEAR FROM '2020-01-02')", "Integer 4"},
      {"EXTRACT(HOUR FROM '10:11:12')", "Integer 4"},
      {"MOD(Big, 2)", "LargeInt 8"},
      {"CEILING(Price)", "LargeInt 8"},
      {"ROUND(Amount, 1)", "BCD 34.2"},
      {"IF(Qty > 1, Name, Long)", "String 401"},
      {"COALESCE(NULL, Qty, Big)", "LargeInt 8"},
      {"NULLIF(Qty, 3)", "Integer 4"},
      {"CASE Qty WHEN 1 THEN 'a' WHEN 2 THEN 'bcd' END", "String 4"},
      {"CAST(Qty AS CHAR(12))", "String 13"},
      {"CAST(Name AS VARCHAR(3))", "String 4"},
      {"CAST('1' AS DECIMAL(10,3))", "BCD 34.3"},
      {"CAST(NULL AS INTEGER)", "Integer 4"},
      {"CAST(Name AS WIDECHAR(256))", "String 257"},
      {"Born = '2020-03-01'", "Boolean 2"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Typed(C.Text), C.Expected) << C.Text;
}

TEST(Verifier, Messages) {
  // '2020-02-30' is no calendar date, so it is refused as an operand for Born. The arguments of IF
  // are matched against each other, so 5 is wrong after 'a'. CHAR lengths are tried just outside
  // both ends, at 0 and 513. WIDECHAR(257) is refused here, while 256 passes in the table of sizes
  // above.
  const TCase Cases[] = {
      {"Born = '2020-02-30'",
       "Expected NULL, Date, Time, or Timestamp expression but instead found '2020-02-30' in filter expression @1:8"},
      {"IF(Qty > 1, NULL, NULL)",
       "At least one of the IF expression arguments must be a non-NULL value in filter expression @1:13"},
      {"IF(Qty > 1, 'a', 5)",
       "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in filter expression "
       "@1:18"},
      {"CAST(Qty AS CHAR(0))",
       "Length argument must be greater than 0 and less than or equal to 512 in filter expression @1:18"},
      {"CAST(Qty AS CHAR(513))",
       "Length argument must be greater than 0 and less than or equal to 512 in filter expression @1:18"},
      {"CAST(Name AS WIDECHAR(257))",
       "Length argument must be greater than 0 and less than or equal to 512 in filter expression @1:23"},
      {"CAST(Qty AS DECIMAL(10,5))",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 in filter "
       "expression @1:24"},
      {"CAST(Qty AS DATE)",
       "Expected NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression but instead found Qty in "
       "filter expression @1:6"},
      {"UPPER(5)", "Expected NULL, Memo expression but instead found 5 in filter expression @1:7"},
      {"Missing = 1", "Expected column name but instead found Missing in filter expression @1:1"},
      {"EXTRACT(DAY FROM 'soon')",
       "Expected NULL, Date, Time, or Timestamp expression but instead found 'soon' in filter expression @1:18"},
      {"NOT 5", "Expected NULL, Boolean expression but instead found 5 in filter expression @1:5"},
      {"LEFT(Name, 'x')",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 'x' in filter "
       "expression @1:12"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Typed(C.Text), C.Expected) << C.Text;
}

TEST(Verifier, BooleanConditionsBecomeComparisonsWithTrue) {
  TFakeRecord R = TFakeRecord::Standard();
  std::string Error;
  // One Boolean and one Integer column, since a bare column of either type may stand as a
  // condition.
  for (const char* Text : {"Flag", "Qty"}) {
    TExpToken* T = test::Prepare(Text, R, Error, true);
    // ASSERT rather than EXPECT, because the lines below dereference the tree.
    ASSERT_NE(T, nullptr) << Error;
    EXPECT_EQ(T->FTokenType, etBINARY);
    EXPECT_EQ(T->FTokenOperator, eoEQ);
    EXPECT_EQ(T->FTokenLiteral, "=");
    EXPECT_EQ(T->FDataType, QORVEL_BOOLEAN);
    ASSERT_NE(T->FLeftExpToken, nullptr);
    EXPECT_EQ(T->FLeftExpToken->FTokenType, etFIELD);
    EXPECT_EQ(T->FLeftExpToken->FFieldName, Text);
    // The rewrite puts a new node above the column, so the column's upper link must move to that
    // node as well as the downward link being set.
    EXPECT_EQ(T->FLeftExpToken->FUpperExpToken, T);
    EXPECT_EQ(T->FRightExpToken->FTokenLiteral, "TRUE");
    EXPECT_EQ(test::PrintTree(T), std::string("(= ") + Text + " true)");
    // Evaluating shows that the inserted comparison works as part of the tree and is not merely
    // shaped correctly.
    EvaluateExpressionToken(T, nullptr, &R, TFakeRecord::Evaluate, 0);
    EXPECT_EQ(test::ValueText(T), "Boolean TRUE") << Text;
    FreeExpressionTokens(T);
  }
  // Conditions under NOT, AND and OR are rewritten; operands of other
  // operators are not.
  TExpToken* T = test::Prepare("NOT Flag AND (Qty + 1 > 2)", R, Error, true);
  ASSERT_NE(T, nullptr) << Error;
  // Flag is wrapped beneath NOT, but Qty is an operand of + and stays bare. The > already yields a
  // Boolean, so it is not compared with TRUE again.
  EXPECT_EQ(test::PrintTree(T), "(AND (NOT (= Flag true)) (> (+ Qty 1) 2))");
  FreeExpressionTokens(T);
}

TEST(Verifier, DateLiteralsTakeTheColumnsType) {
  TFakeRecord R = TFakeRecord::Standard();
  std::string Error;
  // The literal stands on the left and the column on the right, so the type has to travel from
  // right to left. The leap day makes sure that a valid 29 February is accepted.
  TExpToken* T = test::Prepare("'2020-02-29' = Born", R, Error);
  ASSERT_NE(T, nullptr) << Error;
  EXPECT_EQ(T->FLeftExpToken->FDataType, QORVEL_DATE);
  // The size becomes that of a date, 4, instead of the length of the quoted text.
  EXPECT_EQ(T->FLeftExpToken->FDataSize, 4);
  FreeExpressionTokens(T);
}

// Sizes a verified tree only declares: the memory is taken when a value of
// that size is produced, and what all values may hold together is bounded.
TEST(Verifier, LargeResultsAreDeclaredNotAllocated) {
  TFakeRecord R = TFakeRecord::Standard();
  std::string Error;
  // The sizes follow from the text: 3000000 characters plus one is 3000001 for REPEAT, and one
  // more character makes 3000002 for the sum.
  TExpToken* T = test::Prepare("LENGTH(REPEAT('x', 3000000) + 'y')", R, Error);
  ASSERT_NE(T, nullptr) << Error;
  TExpToken* Concatenation = T->FArgumentExpTokens[0];
  TExpToken* Repeat = Concatenation->FLeftExpToken;
  EXPECT_EQ(Repeat->FDataSize, 3000001);
  EXPECT_EQ(Concatenation->FDataSize, 3000002);
  // After verification both nodes still have the minimum buffer, although their declared sizes are
  // in the millions.
  EXPECT_EQ(Repeat->FValueBufferSize, MinValueBufferSize);
  EXPECT_EQ(Concatenation->FValueBufferSize, MinValueBufferSize);
  EvaluateExpressionToken(T, nullptr, &R, TFakeRecord::Evaluate, 0);
  EXPECT_EQ(test::ValueText(T), "Integer 3000001");
  // Only now, after evaluation, has the buffer of REPEAT grown to hold the value.
  EXPECT_GE(Repeat->FValueBufferSize, 3000001);
  FreeExpressionTokens(T);

  // A short text with many large terms is refused before anything is
  // evaluated.
  std::string Eight = "REPEAT('abcdefghij', 2000000000)";
  for (int I = 0; I < 7; ++I) Eight += " + REPEAT('abcdefghij', 2000000000)";
  // Each term would be 10 * 2000000000 bytes, which does not fit in 32 bits. The size must be
  // worked out without wrapping, or it could slip under the limit. The first term already fails,
  // so the position is 1:1.
  EXPECT_EQ(Typed(Eight + " = 'x'"), "Expression result larger than 67108864 bytes in filter expression @1:1");
  // One term of 60000000 is below the limit for a single result. Four make 240000000, still under
  // the total of 268435456, and the fifth passes it. Each term with its " + " takes 32 characters,
  // so the fifth starts at column 4 * 32 + 1 = 129.
  std::string Five = "LENGTH(REPEAT('x', 60000000))";
  for (int I = 0; I < 4; ++I) Five += " + LENGTH(REPEAT('x', 60000000))";
  EXPECT_EQ(Typed(Five), "Expression results larger than 268435456 bytes in total in filter expression @1:129");
  // Both operands fit by themselves, but 60000000 + 7200000 is 67200000, over 67108864. The error
  // stands at the second operand, column 25.
  EXPECT_EQ(Typed("REPEAT('x', 60000000) + REPEAT('x', 7200000)"),
            "Expression result larger than 67108864 bytes in filter expression @1:25");
}

// A stand-in for the query source table that LASTAUTOINC names.
class TFakeSourceTable : public TObject, public TExpressionDataSource {
public:
  explicit TFakeSourceTable(int32_t Last) : FLast(Last) {}
  // The two text functions are stubs that the interface requires; the test below uses only the
  // last identity value and the resolver.
  bool TextSearch(uint16_t, const std::string&, const char*, int32_t, const char*, int32_t) override { return false; }
  int32_t TextOccurs(uint16_t, const std::string&, const char*, int32_t, const char*, int32_t) override { return 0; }
  int32_t GetLastAutoIncID() override { return FLast; }
  std::string DataSourceTableName() override { return "Orders"; }
  int32_t FLast;
};

// Bundles all that the two callbacks need. SetTableCallback takes no client data of its own, and
// Table casts what it receives to the same TFakeQuery that Field does.
struct TFakeQuery {
  TFakeRecord Record = TFakeRecord::Standard();
  TFakeSourceTable Orders{41};
  // Keeps the names in the order they were asked for, so the test can count the calls to the
  // resolver as well as check their results.
  std::vector<std::string> Asked;
  static bool Field(void* ClientData, TExpToken* Node) {
    // Passes on the address of the inner record, because TFakeRecord::Verify works on a
    // TFakeRecord and not on the whole query.
    return TFakeRecord::Verify(&static_cast<TFakeQuery*>(ClientData)->Record, Node);
  }
  static TObject* Table(void* ClientData, const std::string& Name, TExpToken*) {
    auto* Q = static_cast<TFakeQuery*>(ClientData);
    Q->Asked.push_back(Name);
    return Name == "Orders" ? &Q->Orders : nullptr;
  }
};

TEST(Verifier, LastAutoIncReadsTheTableTheResolverAttaches) {
  TFakeQuery Query;
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_SQLPARSE;
  P.FErrorContext = "SQL statement";
  TExpressionVerifier V(nullptr);
  V.FErrorCode = QORVEL_SQLPARSE;
  V.FErrorContext = "SQL statement";
  V.SetFieldCallback(&Query, TFakeQuery::Field);
  // Parses, verifies twice and evaluates one text. The parser and verifier are shared by all
  // calls, so the table callback is set anew each time, to null when no resolver is wanted.
  auto Value = [&](const std::string& Text, bool WithResolver) {
    V.SetTableCallback(WithResolver ? TFakeQuery::Table : nullptr);
    P.SetExpression(Text, 1, 1);
    P.NextToken();
    TExpToken* T = P.ParseExpression1(test::EvalOptions);
    V.VerifyExpression(T, false, true);
    V.VerifyExpression(T, false, true);  // a node keeps the table it has
    EvaluateExpressionToken(T, nullptr, &Query.Record, TFakeRecord::Evaluate, 0);
    const std::string S = test::ValueText(T);
    FreeExpressionTokens(T);
    return S;
  };
  // The fake table reports 41 as its last value, so adding 1 gives 42.
  EXPECT_EQ(Value("LASTAUTOINC('Orders') + 1", true), "Integer 42");
  EXPECT_EQ(Value("IDENT_CURRENT('Orders')", true), "Integer 41");
  // A name the resolver does not know leaves the node without a table, and the function then gives
  // 0 rather than an error.
  EXPECT_EQ(Value("IDENT_CURRENT('Missing')", true), "Integer 0");
  EXPECT_EQ(Value("LASTAUTOINC('Orders')", false), "Integer 0");
  // Orders appears once for each of the first two texts despite the double verification, because
  // the node already had its table. Missing appears twice, as nothing was attached and the second
  // pass asked again. The text without a resolver adds nothing.
  EXPECT_EQ(Query.Asked, (std::vector<std::string>{"Orders", "Orders", "Missing", "Missing"}));
}

// A custom function whose parameter is declared Integer.
bool OneFunction(void*, uint16_t& Count, TFunctionDefinitions& Definitions) {
  TFunctionDefinition* F = NewFunctionDefinition();
  F->FunctionName = "Twice";
  F->ResultType = QORVEL_INTEGER;
  F->ParamCount = 1;
  F->ParamDefinitions[0].DataType = QORVEL_INTEGER;
  Definitions[0] = F;
  // Count tells the engine how many entries of Definitions were filled, here only the first.
  Count = 1;
  return true;
}

TEST(Verifier, CustomFunctionArgumentsMatchTheirParameters) {
  DataEngine()->SetGetCustomFunctionsCallback(nullptr, OneFunction);
  // The definitions are loaded through the callback set just before, and this must happen before
  // the first text that names Twice is parsed.
  DataEngine()->GetFunctions();
  EXPECT_EQ(Typed("Twice(Qty)"), "Integer 4");
  // An Integer parameter takes any numeric or Boolean argument, not just Integer, which is why the
  // message lists them all. Only the string column is refused.
  EXPECT_EQ(Typed("Twice(Name)"),
            "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression "
            "but instead found Name in filter expression @1:7");
  // The engine object is shared by the tests in this program, so the function and its callback are
  // removed again to keep Twice out of later tests.
  DataEngine()->FreeFunctions();
  DataEngine()->SetGetCustomFunctionsCallback(nullptr, nullptr);
}

}  // namespace
}  // namespace qorvel
