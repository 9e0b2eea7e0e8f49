// Function nodes over the fake record: text, conversion and date, numeric,
// conditional and aggregate functions by family, the empty-text and NULL
// rules, the size mends, and custom functions with their parameter blocks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/dataengine.h"
#include "evaltest.h"

namespace qorvel {
namespace {

using test::Evaluate;
using test::TFakeRecord;

// One expression with the exact text Evaluate must return: a type name and value, "NULL" and a
// type, "error 10051:" for a failure during evaluation, or the verifier's message ending in line
// and column.
struct TCase {
  const char* Text;
  const char* Expected;
};

class Functions : public ::testing::Test {
protected:
  // EXPECT_EQ does not stop the loop, so one run reports every failing row, and the expression
  // streamed after it tells which row it was.
  void Run(const std::vector<TCase>& Cases) {
    for (const TCase& C : Cases) EXPECT_EQ(Evaluate(C.Text, Record), C.Expected) << C.Text;
  }
  // The test framework builds a fresh fixture for each test, so a change to the record in one test
  // cannot reach the next.
  TFakeRecord Record = TFakeRecord::Standard();
};

TEST_F(Functions, Text) {
  // A text function whose result is empty gives NULL, while CONCAT of two NULLs gives an empty
  // string. A NULL argument makes UPPER and SUBSTRING return NULL, but LENGTH and POS count it as
  // 0. SUBSTRING from 0 for 2 still gives 'ab', the same as from 1.
  Run({
      {"UPPER(Name)", "String 'ABCDEF'"},
      {"LOWER('AbC')", "String 'abc'"},
      {"UPPER(NullName)", "NULL String"},
      {"SUBSTRING('abcdef' FROM 0 FOR 2)", "String 'ab'"},
      {"SUBSTRING('abcdef' FROM 3)", "String 'cdef'"},
      {"SUBSTRING('abc' FROM 5)", "NULL String"},
      {"SUBSTRING('abc' FROM 2 FOR -1)", "NULL String"},
      {"SUBSTRING(NullName FROM 1)", "NULL String"},
      {"REPLACE('b' WITH 'xyz' IN 'abcb')", "String 'axyzcxyz'"},
      {"REPLACE('abc' WITH '' IN 'abc')", "NULL String"},
      {"POS('c' IN Name)", "Integer 3"},
      {"POS('b' IN NullName)", "Integer 0"},
      {"OCCURS('a' IN 'banana')", "Integer 3"},
      {"TRIM(BOTH ' ' FROM '  ab  ')", "String 'ab'"},
      {"TRIM(LEADING 'x' FROM 'xxab')", "String 'ab'"},
      {"TRIM(TRAILING 'b' FROM 'abb')", "String 'a'"},
      {"TRIM(BOTH ' ' FROM '   ')", "NULL String"},
      {"RTRIM(Blank)", "NULL String"},
      {"LENGTH(Name)", "Integer 6"},
      {"LENGTH(NullName)", "Integer 0"},
      {"LEFT('abc', 5)", "String 'abc'"},
      {"LEFT('abc', 2)", "String 'ab'"},
      {"LEFT('abc', -2)", "NULL String"},
      {"RIGHT('abc', 2)", "String 'bc'"},
      {"REPEAT('ab', 3)", "String 'ababab'"},
      {"REPEAT('ab', 0)", "NULL String"},
      {"CONCAT(NullName, NullName2)", "String ''"},
      {"CONCAT(Name, 'x')", "String 'abcdefx'"},
  });
}

// Counts from the caller never size a result: the result's own length does,
// in 64 bits, and a result past the limit is an error, not a crash.
TEST_F(Functions, SizesComeFromTheResultNotTheCount) {
  // The numbers are picked to overflow 32 bits. 'ab' repeated 2147483647 times is 4294967294
  // bytes, which would wrap to -2, and 2 + 2147483647 passes the largest signed value. With Qty at
  // 7 the last row asks for 700000000 copies of six characters: the count fits 32 bits, but the
  // 4200000000 bytes are far over the limit.
  Run({
      {"LEFT(Name, 2147483647)", "String 'abcdef'"},
      {"RIGHT(Name, 2147483647)", "NULL String"},
      {"SUBSTRING(Name FROM 2 FOR 2147483647)", "String 'bcdef'"},
      {"SUBSTRING(Name FROM 2147483647 FOR 2147483647)", "NULL String"},
      {"LENGTH(REPEAT('ab', 1000))", "Integer 2000"},
      // A constant count that makes the result too large is refused when
      // the expression is verified; a count from the record when the value
      // would be produced, with the expression error.
      {"REPEAT('ab', 2147483647)", "Expression result larger than 67108864 bytes in filter expression @1:1"},
      {"REPEAT(Name, 2147483647)", "Expression result larger than 67108864 bytes in filter expression @1:1"},
      {"REPEAT(Name, Qty * 100000000)", "error 10051: Expression result larger than 67108864 bytes"},
  });
}

// A count that does not fit 32 bits is refused, never cut to its low bits.
TEST_F(Functions, RepeatCountsBeyond32BitsAreRefused) {
  // Both 4294967297 and -4294967295 have 1 as their low 32 bits, so a cut count would quietly
  // return 'ab'. Only the final count has to fit: Big is 5000000000, and Big - 4999999998 is 2. In
  // the last row both operands are out of range, but the difference is -2, which gives NULL like
  // any count that leaves no text.
  Run({
      {"REPEAT('ab', 4294967297)", "REPEAT count must fit a 32-bit integer in filter expression @1:14"},
      {"REPEAT('ab', -4294967295)", "error 10051: REPEAT count must fit a 32-bit integer"},
      {"REPEAT(Name, Big)", "error 10051: REPEAT count must fit a 32-bit integer"},
      {"REPEAT('ab', Big - 4999999998)", "String 'abab'"},
      {"REPEAT('ab', 2147483648 - 2147483650)", "NULL String"},
  });
}

TEST_F(Functions, ConversionAndDates) {
  // A failed conversion gives NULL of the target type, not an error. Born is 29 February 2020: day
  // 60 is 31 + 29, and that Saturday counts as 6, so the week starts with Monday as 1. Asking a
  // date for its hour, or a time for its year, gives 0 and not NULL.
  Run({
      {"CAST('12' AS INTEGER)", "Integer 12"},
      {"CAST('abc' AS INTEGER)", "NULL Integer"},
      {"CAST('2020-13-01' AS DATE)", "NULL Date"},
      {"CAST(Qty AS CHAR(5))", "String '7'"},
      {"CAST(Amount AS INTEGER)", "Integer 12"},
      {"CAST(NullQty AS CHAR(5))", "NULL String"},
      {"CAST(NULL AS INTEGER)", "NULL Integer"},
      {"CAST(1 AS BOOLEAN)", "Boolean TRUE"},
      {"CAST(Name AS CHAR(3))", "String 'abc'"},
      {"EXTRACT(YEAR FROM Born)", "Integer 2020"},
      {"EXTRACT(MONTH FROM Born)", "Integer 2"},
      {"EXTRACT(DAY FROM Stamp)", "Integer 29"},
      {"EXTRACT(HOUR FROM Born)", "Integer 0"},
      {"EXTRACT(YEAR FROM At)", "Integer 0"},
      {"EXTRACT(MINUTE FROM At)", "Integer 45"},
      {"EXTRACT(MSECOND FROM Stamp)", "Integer 250"},
      {"EXTRACT(WEEK FROM Born)", "Integer 9"},
      {"EXTRACT(DAYOFWEEK FROM Born)", "Integer 6"},
      {"EXTRACT(DAYOFYEAR FROM Born)", "Integer 60"},
      {"EXTRACT(YEAR FROM NullBorn)", "NULL Integer"},
      {"EXTRACT(YEAR FROM '2021-05-06')", "Integer 2021"},
      {"HOURSFROMMSECS(7200000)", "Integer 2"},
      {"HOURSFROMMSECS(NullQty)", "NULL Integer"},
  });
  // The GUID and the current date differ between runs, so only a stable property is checked. The
  // length 38 is 32 hex digits, four hyphens and two braces.
  EXPECT_EQ(Evaluate("LENGTH(CURRENT_GUID)", Record), "Integer 38");
  EXPECT_EQ(Evaluate("CURRENT_DATE > Born", Record), "Boolean TRUE");
}

TEST_F(Functions, Numeric) {
  // Results keep the argument's type, so ABS(MinInt) stays negative: 2147483648 does not fit a
  // signed 32-bit integer. Bad input splits into two groups. MOD by 0, LOG(0), ACOS(2), COT(0) and
  // EXP(100000) give NULL, while SQRT(-1) and an overflowing multiplication give error 10051. The
  // row with the leading minus shows that the error also passes through an enclosing operator.
  Run({
      {"ABS(Small)", "SmallInt 1"},
      {"ABS(Rate)", "Float 0.5"},
      {"ABS(-Amount)", "BCD 12.34"},
      {"ABS(W)", "Word 65535"},
      {"ABS(MinInt)", "Integer -2147483648"},
      {"ABS(NullQty)", "NULL Integer"},
      {"ROUND(Qty, 3)", "Integer 7"},
      {"ROUND(2.345, 2)", "Float 2.35"},
      {"ROUND(Amount, 1)", "BCD 12.3"},
      {"TRUNCATE(2.349, 2)", "Float 2.34"},
      {"MOD(7, 3)", "Integer 1"},
      {"MOD(7, 0)", "NULL Integer"},
      {"LOG(0)", "NULL Float"},
      {"LOG10(100)", "Float 2"},
      {"ACOS(2)", "NULL Float"},
      {"ASIN(1) * 2 = PI", "Boolean TRUE"},
      {"COT(0)", "NULL Float"},
      {"EXP(100000)", "NULL Float"},
      {"SQRT(-1)", "error 10051: Invalid floating point operation"},
      {"Qty * 1E308 * 1E308 > 1", "error 10051: Floating point overflow"},
      {"-(Qty * 1E308 * 1E308)", "error 10051: Floating point overflow"},
      {"SQRT(16)", "Float 4"},
      {"POWER(2, 10)", "Float 1024"},
      {"POWER(NullQty, 2)", "NULL Float"},
      {"ATAN2(1, 1) * 4 = PI", "Boolean TRUE"},
      {"CEILING(2.1)", "LargeInt 3"},
      {"FLOOR(-2.1)", "LargeInt -3"},
      {"SIGN(Rate)", "Integer -1"},
      {"SIGN(0)", "Integer 0"},
      {"DEGREES(PI)", "Float 180"},
      {"RAND(1)", "Float 0"},
  });
  // A single random value says little about a range, so the bounds are checked over 20
  // evaluations.
  for (int I = 0; I < 20; ++I) {
    const std::string R = Evaluate("RAND() >= 0 AND RAND() < 1", Record);
    EXPECT_EQ(R, "Boolean TRUE");
  }
}

TEST_F(Functions, Conditional) {
  // Qty is 7 in the record, which decides most branches here. NULL = NULL counts as true, so that
  // IF takes its THEN value. A CASE without ELSE that matches nothing gives NULL in the type of
  // its THEN value, and NULLIF(Qty, 7) gives NULL because the two are equal.
  Run({
      {"IF(Qty > 1, 'big', 'small')", "String 'big'"},
      {"IF(Qty > 10 THEN 'big' ELSE 'small')", "String 'small'"},
      {"IF(NULL = NULL THEN 1 ELSE 2)", "Integer 1"},
      {"IFNULL(NullQty, 1, 2)", "Integer 1"},
      {"IFNULL(Qty, 1, 2)", "Integer 2"},
      {"COALESCE(NullQty, NullQty2, Qty)", "Integer 7"},
      {"COALESCE(NullQty, NullQty2)", "NULL Integer"},
      {"NULLIF(NullQty, NullQty2)", "NULL Integer"},
      {"NULLIF(1, 2)", "Integer 1"},
      {"NULLIF(Qty, 7)", "NULL Integer"},
      {"CASE WHEN Qty = 1 THEN 'one' WHEN Qty = 7 THEN 'seven' ELSE 'other' END", "String 'seven'"},
      {"CASE Qty WHEN 1 THEN 'one' ELSE 'other' END", "String 'other'"},
      {"CASE Qty WHEN 1 THEN 'one' END", "NULL String"},
      {"CASE WHEN Flag THEN 10 END", "Integer 10"},
  });
}

// The conditional functions copy results of any size whole (the work buffer
// of the conversion is sized by the larger value).
TEST_F(Functions, ConditionalResultsAreNotCutToAWorkBuffer) {
  // Long holds 400 characters, so Long + Long is 800. Each row pairs it with a one-character or
  // NULL alternative, so a buffer sized by the wrong operand would show up as a shorter length.
  Run({
      {"LENGTH(IF(Qty = 7, Long + Long, 'x'))", "Integer 800"},
      {"LENGTH(IFNULL(NullQty, Long + Long, 'x'))", "Integer 800"},
      {"LENGTH(COALESCE(NullName, Long + Long))", "Integer 800"},
      {"LENGTH(CASE WHEN Qty = 7 THEN Long + Long ELSE 'x' END)", "Integer 800"},
  });
}

TEST_F(Functions, AggregatesTakeTheirArgumentPerRow) {
  // Evaluating an aggregate for one record yields that record's argument, not a running total:
  // SUM(Qty) is 7, and COUNT(NullQty) is NULL, not 0. The two text searches have no table to ask
  // here and fall back to FALSE and 0.
  Run({
      {"SUM(Qty)", "Integer 7"},
      {"COUNT(NullQty)", "NULL Integer"},
      {"MAX(Name)", "String 'abcdef'"},
      {"AVG(Price)", "Float 2.5"},
      {"TEXTSEARCH('abc' IN Name)", "Boolean FALSE"},
      {"TEXTOCCURS('abc' IN Name)", "Integer 0"},
  });
}

// ---------------------------------------------------------------------------
// Custom functions

struct TCall {
  std::string Name;
  uint16_t Count = 0;
  // Copies, not the pointers Handler receives, so the test can inspect them after the call has
  // returned.
  std::vector<TFieldDefinition> Definitions;
  // The raw parameter block: for each parameter a flag byte, then its DataSize bytes.
  std::vector<uint8_t> Record;
  // Makes Handler throw before it records anything.
  bool Raise = false;
} Call;

// Offers one function with four parameters. The name is in mixed case on purpose: the tests call
// it as both echo and Echo, and Handler is given ECHO.
bool Functions2(void*, uint16_t& Count, TFunctionDefinitions& Definitions) {
  TFunctionDefinition* F = NewFunctionDefinition();
  F->FunctionName = "Echo";
  F->ResultType = QORVEL_INTEGER;
  F->ParamCount = 4;
  F->ParamDefinitions[0].DataType = QORVEL_STRING;
  F->ParamDefinitions[1].DataType = QORVEL_STRING;
  F->ParamDefinitions[2].DataType = QORVEL_INTEGER;
  F->ParamDefinitions[3].DataType = QORVEL_STRING;
  Definitions[0] = F;
  Count = 1;
  return true;
}

bool Handler(void*, const std::string& Name, uint16_t Count, const TFieldDefinition* const* Definitions,
             const uint8_t* Record, uint8_t, uint8_t, int32_t& ResultSize, void*& ResultBuffer) {
  // The exception must not escape the evaluation; FailuresGiveNull expects it to end as a NULL
  // result.
  if (Call.Raise) throw Exception("handler failed");
  Call.Name = Name;
  Call.Count = Count;
  Call.Definitions.clear();
  size_t Size = 0;
  for (uint16_t I = 0; I < Count; ++I) {
    Call.Definitions.push_back(*Definitions[I]);
    // The extra byte is the parameter's flag, which DataSize does not include.
    Size += Definitions[I]->DataSize + 1u;
  }
  // The list carries one entry more than Count, a null pointer that marks its end.
  EXPECT_EQ(Definitions[Count], nullptr);
  Call.Record.assign(Record, Record + Size);
  ResultSize = 4;
  // The buffer leaves through ResultBuffer and is not freed here, and ResultSize must match its
  // four bytes.
  ResultBuffer = std::malloc(4);
  const int32_t V = 99;
  std::memcpy(ResultBuffer, &V, 4);
  return true;
}

class CustomFunctionCalls : public Functions {
protected:
  // The callbacks go in before GetFunctions, so that Functions2 is already in place when the
  // definitions are requested. Call is a global and would otherwise keep the values of the
  // preceding test.
  void SetUp() override {
    DataEngine()->SetGetCustomFunctionsCallback(nullptr, Functions2);
    DataEngine()->SetCustomFunctionCallback(nullptr, Handler);
    DataEngine()->GetFunctions();
    Call = TCall{};
  }
  // The engine outlives the fixture, so the definitions and both callbacks are removed to keep
  // Echo out of tests that follow.
  void TearDown() override {
    DataEngine()->FreeFunctions();
    DataEngine()->SetGetCustomFunctionsCallback(nullptr, nullptr);
    DataEngine()->SetCustomFunctionCallback(nullptr, nullptr);
  }
};

TEST_F(CustomFunctionCalls, ParameterBlock) {
  EXPECT_EQ(Evaluate("echo(Name, Blank, Qty, Long + Long)", Record), "Integer 99");
  EXPECT_EQ(Call.Name, "ECHO");
  ASSERT_EQ(Call.Count, 4);
  const auto& D = Call.Definitions;
  // A parameter that is a plain column is named after the column and its position, counted from 1.
  // A computed argument has no column and becomes Param_4.
  EXPECT_EQ(D[0].FieldName.Str(), "_Name_1");
  EXPECT_EQ(D[1].FieldName.Str(), "_Blank_2");
  EXPECT_EQ(D[2].FieldName.Str(), "_Qty_3");
  EXPECT_EQ(D[3].FieldName.Str(), "Param_4");
  for (int I = 0; I < 4; ++I) EXPECT_EQ(D[I].FieldNum, I + 1);
  // Name takes 20 characters and a terminator. With the flag byte that makes 22, which is where
  // the next parameter starts. Blank then takes 12 bytes and the integer 5, which puts the last
  // parameter at 39.
  EXPECT_EQ(D[0].DataSize, 21);
  EXPECT_EQ(D[0].Offset, 0);
  EXPECT_EQ(D[1].Offset, 22);
  EXPECT_EQ(D[2].Offset, 22 + 12);
  EXPECT_EQ(D[3].Offset, 22 + 12 + 5);
  // An 800-character text travels as a BLOB parameter by reference.
  EXPECT_EQ(D[3].DataType, QORVEL_BLOB);
  EXPECT_EQ(D[3].SubType, QORVEL_MEMO);
  EXPECT_EQ(D[3].DataSize, sizeof(TBlobParam));
  const uint8_t* R = Call.Record.data();
  // A flag of 1 means a value follows and 0 means NULL. The flags sit at the offsets checked
  // above: 0, 22, 34 and 39.
  EXPECT_EQ(R[0], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(R + 1), "abcdef");
  EXPECT_EQ(R[22], 0);  // blanks only: null
  EXPECT_EQ(R[34], 1);
  int32_t Qty;
  // The integer starts at the odd position 35, so it is copied out and not read through a cast
  // pointer.
  std::memcpy(&Qty, R + 35, 4);
  EXPECT_EQ(Qty, 7);
  EXPECT_EQ(R[39], 1);
  int32_t BlobLength;
  std::memcpy(&BlobLength, R + 40, 4);
  // The length is the parameter view's: the text node's size, terminator included.
  EXPECT_EQ(BlobLength, 801);
}

TEST_F(CustomFunctionCalls, FailuresGiveNull) {
  // Both failures must give NULL in the declared result type. In the second, Echo is still
  // defined, so the expression is accepted and only the call finds no handler.
  Call.Raise = true;
  EXPECT_EQ(Evaluate("Echo('a', 'b', 1, 'c')", Record), "NULL Integer");
  Call.Raise = false;
  DataEngine()->SetCustomFunctionCallback(nullptr, nullptr);
  EXPECT_EQ(Evaluate("Echo('a', 'b', 1, 'c')", Record), "NULL Integer");
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// A table behind a column: TEXTSEARCH, TEXTOCCURS and LASTAUTOINC ask it.
class TFakeTable : public TObject, public TExpressionDataSource {
public:
  std::string Searched;
  int32_t TextLength = 0;
  // Notes what it was asked for, so the test can check which column and text reached the table.
  bool TextSearch(uint16_t, const std::string& FieldName, const char* SearchText, int32_t, const char*,
                  int32_t Length) override {
    Searched = FieldName + ":" + SearchText;
    TextLength = Length;
    return true;
  }
  int32_t TextOccurs(uint16_t, const std::string&, const char*, int32_t, const char*, int32_t Length) override {
    TextLength = Length;
    return 3;
  }
  int32_t GetLastAutoIncID() override { return 17; }
  std::string DataSourceTableName() override { return "Orders"; }
};

TFakeTable Table;

// ClientData already carries the fake record, so the table comes from a global. It is attached
// each time a field is fetched, before the fake record supplies the value.
bool EvaluateWithTable(void* ClientData, uint8_t* Record, TExpToken* Field) {
  Field->FDataSource = &Table;
  return TFakeRecord::Evaluate(ClientData, Record, Field);
}

TEST(TextSearch, AsksTheColumnsTable) {
  TFakeRecord R = TFakeRecord::Standard();
  std::string Error;
  TExpToken* T = test::Prepare("TEXTSEARCH('abc' IN Name)", R, Error);
  ASSERT_NE(T, nullptr) << Error;
  EvaluateExpressionToken(T, nullptr, &R, EvaluateWithTable, 0);
  EXPECT_EQ(test::ValueText(T), "Boolean TRUE");
  EXPECT_EQ(Table.Searched, "Name:abc");
  // TEXTSEARCH passes 20, the size of the column, while TEXTOCCURS below passes 6, the length of
  // the value 'abcdef'.
  EXPECT_EQ(Table.TextLength, 20);
  FreeExpressionTokens(T);
  T = test::Prepare("TEXTOCCURS('abc' IN Name)", R, Error);
  ASSERT_NE(T, nullptr) << Error;
  EvaluateExpressionToken(T, nullptr, &R, EvaluateWithTable, 0);
  EXPECT_EQ(test::ValueText(T), "Integer 3");
  EXPECT_EQ(Table.TextLength, 6);
  FreeExpressionTokens(T);
}

// A sub-query that holds the values 1 and 7.
class TFakeSubQuery : public TObject, public TExpressionSubQuery {
public:
  int64_t Count = 0;
  // Stands in for filtering the query by the outer value. It reads four bytes from argument 0, so
  // that argument must hold a 32-bit integer.
  void BuildSubSelectFilter(TExpToken* Node) override {
    int32_t V;
    std::memcpy(&V, Node->GetArgumentExpToken(0)->FValue, 4);
    Count = V == 1 || V == 7 ? 1 : 0;
  }
  int64_t GetRecordCount() override { return Count; }
};

TEST(SubSelect, MembershipIsTheFilteredCount) {
  TFakeSubQuery Query;
  for (int32_t Value : {7, 8}) {
    for (TExpOperator Op : {eoSUBIN, eoNOTSUBIN}) {
      // The tree is built by hand, without the parser. Argument 0 must be the outer value, because
      // BuildSubSelectFilter reads it there, and argument 1 leads to the sub-query.
      TExpToken* Node = new TExpToken;
      Node->FTokenType = etEXTBINARY;
      Node->FTokenOperator = Op;
      Node->FDataType = QORVEL_BOOLEAN;
      TExpToken* Outer = new TExpToken;
      Outer->FTokenType = etCONST;
      Outer->FDataType = QORVEL_INTEGER;
      std::memcpy(Outer->FValue, &Value, 4);
      TExpToken* Sub = new TExpToken;
      Sub->FTokenType = etFIELD;
      Sub->FSourceObject = &Query;
      Node->SetArgumentExpToken(0, Outer);
      Node->SetArgumentExpToken(1, Sub);
      EvaluateExpressionToken(Node, nullptr, nullptr, nullptr, 0);
      const bool In = Value == 7;
      // True when the operator agrees with membership. For 8 with eoNOTSUBIN both sides of the
      // comparison are false, so TRUE is expected.
      EXPECT_EQ(test::ValueText(Node), (Op == eoSUBIN) == In ? "Boolean TRUE" : "Boolean FALSE");
      FreeExpressionTokens(Node);
    }
  }
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// Trees as deep as the parser builds verify and evaluate within the stack.
TEST(DeepTrees, NestedFunctionsAndOperatorsAtTheParserLimit) {
  TFakeRecord R = TFakeRecord::Standard();
  for (const char* Open : {"UPPER(", "ABS(", "IF(Qty > 1, ", "-("}) {
    std::string Text;
    int32_t Depth = 0;
    std::string Error;
    // The deepest nesting the parser accepts.
    for (int32_t N = MaxExpressionDepth; N > 0; N -= 50) {
      Text.clear();
      for (int32_t I = 0; I < N; ++I) Text += Open;
      Text += std::string(Open) == "UPPER(" ? "Name" : "Qty";
      // Each opening needs its own ending. Two levels of IF read "IF(Qty > 1, IF(Qty > 1, Qty, 0),
      // 0)".
      for (int32_t I = 0; I < N; ++I) Text += std::string(Open).rfind("IF", 0) == 0 ? ", 0)" : ")";
      TExpToken* T = test::Prepare(Text, R, Error);
      if (T) {
        FreeExpressionTokens(T);
        Depth = N;
        break;
      }
    }
    // Depth stays 0 if nothing was accepted. The lower bound also keeps the test from passing on a
    // shallow tree that proves nothing about the stack.
    ASSERT_GT(Depth, 100) << Open << " " << Error;
    const std::string V = Evaluate(Text, R);
    // Only the type at the front matters: an error message or a NULL would start differently. The
    // output is cut to 80 characters to keep a failure readable.
    EXPECT_TRUE(V.rfind("String", 0) == 0 || V.rfind("Integer", 0) == 0) << Open << " " << V.substr(0, 80);
  }
}

}  // namespace
}  // namespace qorvel
