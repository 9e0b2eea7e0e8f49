// The evaluator: tables of (expression, expected value and type) over the
// fake record, grouped by operator family and NULL rule; short-circuits,
// the column-without-callback error, and a differential test of integer,
// currency and BCD arithmetic against 128-bit reference arithmetic.
#include "expr/evaluator.h"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <stdexcept>

#include "evaltest.h"
#include "expr/evaltext.h"
#include "expr/evalvalues.h"

namespace qorvel {
namespace {

using test::Evaluate;
using test::TFakeRecord;

// The table tests hand each text to test::Evaluate and compare the returned string, so a right
// value of the wrong type fails too. Tests that must look into a tree, spoil its buffers or inject
// a failing callback call test::Prepare and EvaluateExpressionToken themselves and free the tree
// afterwards. The arithmetic tests skip the parser and give bare tokens to EvaluateBinary, then
// compare with results computed in 128 bits. The random generators have fixed seeds, so a failing
// round comes back on the next run.
struct TCase {
  const char* Text;
  const char* Expected;
};

// GoogleTest builds a new fixture object for each test, so the record and its fetch counter start
// afresh and changes made by one test do not reach the next.
class Evaluator : public ::testing::Test {
protected:
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed text names the row
  // that failed.
  void Run(const std::vector<TCase>& Cases) {
    for (const TCase& C : Cases) EXPECT_EQ(Evaluate(C.Text, Record), C.Expected) << C.Text;
  }
  TFakeRecord Record = TFakeRecord::Standard();
};

// A bare column is the smallest tree: its root is the column token itself, so these rows show what
// the callback delivers before any operator touches it.
TEST_F(Evaluator, ColumnsOfEveryType) {
  Run({
      {"Name", "String 'abcdef'"},
      {"NullName", "NULL String"},
      {"Notes", "Memo 'memo text'"},
      {"Qty", "Integer 7"},
      {"Small", "SmallInt -1"},
      {"W", "Word 65535"},
      {"Big", "LargeInt 5000000000"},
      {"Price", "Float 2.5"},
      {"Amount", "BCD 12.34"},
      {"Born", "Date 2020-02-29"},
      {"At", "Time 49530250"},
      {"Flag", "Boolean TRUE"},
      {"Raw", "Bytes 01020304"},
  });
}

// Comparisons here answer TRUE or FALSE even for nulls, not NULL as in standard SQL. Two nulls are
// equal, so >= and <= between them hold while > and < do not. A null and a value are unequal,
// which makes NOT (NullQty = 1) TRUE. In AND and OR a null Boolean counts as false.
TEST_F(Evaluator, NullRulesOfComparisons) {
  Run({
      {"NullQty = NULL", "Boolean TRUE"},
      {"Qty = NULL", "Boolean FALSE"},
      {"NullQty IS NULL", "Boolean TRUE"},
      {"Qty IS NULL", "Boolean FALSE"},
      {"Qty <> NULL", "Boolean TRUE"},
      {"NullQty <> NULL", "Boolean FALSE"},
      {"NullQty >= NullQty2", "Boolean TRUE"},
      {"NullQty <= NullQty2", "Boolean TRUE"},
      {"NullQty > NullQty2", "Boolean FALSE"},
      {"NullQty < NullQty2", "Boolean FALSE"},
      {"Qty >= NullQty", "Boolean FALSE"},
      {"NullQty = NullQty2", "Boolean TRUE"},
      {"NullQty <> Qty", "Boolean TRUE"},
      {"NullName = 'stale'", "Boolean FALSE"},
      {"NullName = NullName2", "Boolean TRUE"},
      // A null text reads as the empty text in ordering comparisons, not as
      // the stale bytes of its buffer.
      {"NullName >= 'a'", "Boolean FALSE"},
      {"NullName < 'a'", "Boolean TRUE"},
      {"NullName >= NULL", "Boolean TRUE"},
      {"Name > NULL", "Boolean FALSE"},
      {"NOT (NullQty = 1)", "Boolean TRUE"},
      {"NullFlag AND TRUE", "Boolean FALSE"},
      {"NullFlag OR TRUE", "Boolean TRUE"},
  });
}

// The predicates follow the null rules of the comparisons. A null finds the NULL in an IN list,
// and lies between two null bounds because >= and <= both hold for two nulls. LIKE on a null value
// is FALSE even for '%', so NOT LIKE is TRUE. With ESCAPE '!' the pattern 'a!%c' wants a literal
// percent sign, which 'abc' lacks.
TEST_F(Evaluator, NullRulesOfPredicates) {
  Run({
      {"NullQty IN (1, NULL)", "Boolean TRUE"},
      {"NullQty IN (1, 2)", "Boolean FALSE"},
      {"5 NOT IN (NULL)", "Boolean TRUE"},
      {"Qty IN (1, 7, 9)", "Boolean TRUE"},
      {"Qty NOT IN (1, 7)", "Boolean FALSE"},
      {"NullName NOT LIKE 'a%'", "Boolean TRUE"},
      {"NullName LIKE '%'", "Boolean FALSE"},
      {"5 BETWEEN NullQty AND 10", "Boolean FALSE"},
      {"NullQty BETWEEN NullQty AND NullQty2", "Boolean TRUE"},
      {"Qty BETWEEN 1 AND 7", "Boolean TRUE"},
      {"Qty NOT BETWEEN 1 AND 6", "Boolean TRUE"},
      {"Name LIKE 'ab%'", "Boolean TRUE"},
      {"Name LIKE '_bc%f'", "Boolean TRUE"},
      {"Name LIKE 'AB%'", "Boolean FALSE"},
      {"'a%c' LIKE 'a!%c' ESCAPE '!'", "Boolean TRUE"},
      {"'abc' LIKE 'a!%c' ESCAPE '!'", "Boolean FALSE"},
  });
}

// The pairs mix types so that each side must be widened by its own rules. Word 65535 and SmallInt
// -1 have the same sixteen bits, so W > Small holds only when one is read unsigned and the other
// signed. A number compared with a Boolean counts as true when it is not zero, hence Flag = 5 is
// TRUE.
TEST_F(Evaluator, ComparisonsByOperandPair) {
  Run({
      {"W > Small", "Boolean TRUE"},
      {"W = 65535", "Boolean TRUE"},
      {"Big > Qty", "Boolean TRUE"},
      {"Price > 2", "Boolean TRUE"},
      {"Qty < Price", "Boolean FALSE"},
      {"Amount = 12.34", "Boolean TRUE"},
      {"Amount > 12", "Boolean TRUE"},
      {"12 < Amount", "Boolean TRUE"},
      {"Amount < Price", "Boolean FALSE"},
      {"Born = '2020-02-29'", "Boolean TRUE"},
      {"Born < Stamp", "Boolean TRUE"},
      {"Stamp > Born", "Boolean TRUE"},
      {"At = '13:45:30.250'", "Boolean TRUE"},
      {"Flag = 1", "Boolean TRUE"},
      {"Flag = 5", "Boolean TRUE"},
      {"Flag = 0", "Boolean FALSE"},
      {"Raw = Raw2", "Boolean TRUE"},
      {"Name = 'abcdef'", "Boolean TRUE"},
      {"Name = 'ABCDEF'", "Boolean FALSE"},
      {"Name < 'abd'", "Boolean TRUE"},
      {"Notes = 'memo text'", "Boolean TRUE"},
      {"Code = 'AB'", "Boolean TRUE"},
      {"Big = 5000000000", "Boolean TRUE"},
      {"MinBig < Big", "Boolean TRUE"},
  });
}

// Integer results wrap in their own width: MinInt - 1 gives 2147483647, and -W gives 65536 - 65535
// = 1. Division of integers yields Float, so MinInt / -1 does not wrap, and a zero divisor yields
// NULL. BCD results come out at two decimals here: 12.34 * 12.34 = 152.2756 becomes 152.28. A null
// text adds nothing to a concatenation, whereas a null number makes the sum NULL. Time stamps
// count milliseconds, so Stamp - Born leaves the time of day, 49530250.
TEST_F(Evaluator, Arithmetic) {
  Run({
      {"7 / 2", "Float 3.5"},
      {"7 / 0", "NULL Float"},
      {"7 MOD 0", "NULL Integer"},
      {"7 MOD 3", "Integer 1"},
      {"-7 MOD 3", "Integer -1"},
      {"MinInt MOD -1", "Integer 0"},
      {"MinBig MOD -1", "LargeInt 0"},
      {"MinInt / -1", "Float 2147483648"},
      {"MinInt - 1", "Integer 2147483647"},
      {"-MinInt", "Integer -2147483648"},
      {"3 + NULL", "NULL Untyped"},
      {"Qty + NullQty", "NULL Integer"},
      {"Qty * 3 + Small", "Integer 20"},
      {"W + 1", "Integer 65536"},
      {"Big * 2", "LargeInt 10000000000"},
      {"Qty + Big", "LargeInt 5000000007"},
      {"Price * Qty", "Float 17.5"},
      {"Price * 2 - 1", "Float 4"},
      {"Amount + 1", "BCD 13.34"},
      {"1 - Amount", "BCD -11.34"},
      {"Amount * 2", "BCD 24.68"},
      {"Amount * Amount", "BCD 152.28"},
      {"Amount / 4", "BCD 3.09"},
      {"100 / Amount", "BCD 8.1"},
      {"Amount / Amount", "BCD 1"},
      {"Amount - Price", "Float 9.84"},
      {"Price - Amount", "Float -9.84"},
      {"Amount * Price", "Float 30.85"},
      {"Amount / 0", "NULL BCD"},
      {"NullAmount + 1", "NULL BCD"},
      {"-Amount", "BCD -12.34"},
      {"-Small", "SmallInt 1"},
      {"-W", "Word 1"},
      {"+Amount", "BCD 12.34"},
      {"-NullQty", "NULL Integer"},
      {"'ab' + 'cde'", "String 'abcde'"},
      {"'ab' + NullName", "String 'ab'"},
      {"NullName + NullName2", "String ''"},
      {"Name + Notes", "Memo 'abcdefmemo text'"},
      {"Born + 1", "Date 2020-03-01"},
      {"Born - 29", "Date 2020-01-31"},
      {"Born - '2020-01-01'", "Integer 59"},
      {"At + 750", "Time 49531000"},
      {"At - At", "Integer 0"},
      {"Stamp - Born", "Float 49530250"},
      {"Stamp - At", "Float 63718617600000"},
      {"Stamp - Stamp", "Float 0"},
      {"TRUE AND (1 = 1)", "Boolean TRUE"},
      {"NOT Flag", "Boolean FALSE"},
  });
}

// The record counts its callback calls in Fetches, which shows whether the right operand was
// evaluated at all; the result alone could not tell.
TEST_F(Evaluator, AndOrSkipTheRightSideWhenTheLeftDecides) {
  for (const char* Text : {"(1 = 0) AND (Qty = 7)", "(1 = 1) OR (Qty = 7)"}) {
    Record.Fetches = 0;
    Evaluate(Text, Record);
    EXPECT_EQ(Record.Fetches, 0) << Text;
  }
  // The counterpart: a TRUE left side does not decide an AND, so the column is fetched once. This
  // also proves that the counter moves.
  Record.Fetches = 0;
  EXPECT_EQ(Evaluate("(1 = 1) AND (Qty = 7)", Record), "Boolean TRUE");
  EXPECT_EQ(Record.Fetches, 1);
  // IN stops at the first match.
  Record.Fetches = 0;
  EXPECT_EQ(Evaluate("1 IN (1, Qty, Small)", Record), "Boolean TRUE");
  EXPECT_EQ(Record.Fetches, 0);
}

// The value is read back as raw bytes because any nonzero pattern might pass for true elsewhere.
// Storing only the low byte over the stale 0xFFFF would leave 0xFF01, not 1.
TEST_F(Evaluator, BooleanResultsAreStoredAsOne) {
  std::string Error;
  TExpToken* T = test::Prepare("Qty = 7", Record, Error);
  ASSERT_NE(T, nullptr) << Error;
  // A stale buffer of all bits set must not survive.
  std::memset(T->FValue, 0xFF, 2);
  EvaluateExpressionToken(T, nullptr, &Record, TFakeRecord::Evaluate, 0);
  uint16_t V;
  std::memcpy(&V, T->FValue, 2);
  EXPECT_EQ(V, 1);
  FreeExpressionTokens(T);
}

// The marks are set by hand on the root and on its constant operand. The constant has nothing to
// recompute, yet evaluation must still clear its mark.
TEST_F(Evaluator, EveryVisitedNodeLosesItsInvalidMark) {
  std::string Error;
  TExpToken* T = test::Prepare("Qty > 1", Record, Error);
  ASSERT_NE(T, nullptr) << Error;
  T->FInvalidValue = T->FRightExpToken->FInvalidValue = true;
  EvaluateExpressionToken(T, nullptr, &Record, TFakeRecord::Evaluate, 0);
  EXPECT_FALSE(T->FInvalidValue);
  EXPECT_FALSE(T->FRightExpToken->FInvalidValue);
  FreeExpressionTokens(T);
}

// Prepare resolves the column through the record, so the tree itself is valid and only the
// evaluation lacks a callback. The error carries QORVEL_SQLPARSE, not the filter code that Prepare
// gave to parser and verifier.
TEST_F(Evaluator, AColumnWithoutCallbackIsAnInternalError) {
  std::string Error;
  TExpToken* T = test::Prepare("Qty > 1", Record, Error);
  ASSERT_NE(T, nullptr) << Error;
  try {
    EvaluateExpressionToken(T, nullptr, nullptr, nullptr, 0);
    // Reached only when nothing was thrown; without it the test would pass silently.
    ADD_FAILURE();
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_SQLPARSE);
    EXPECT_EQ(E.ErrorMessage, "Internal error: Column \"Qty\" specified illegally");
  }
  FreeExpressionTokens(T);
}

// The tokens live on the stack and are compared directly, without a tree. The first three
// characters, "Abc" and "aBC", differ only in case; the fourth, 'd' against 'x', differs in any
// case. So length 3 matches when case is ignored and length 4 does not.
TEST_F(Evaluator, CompareNodesWithPartialLengthAndCase) {
  TExpToken L, R, Res;
  L.FDataType = R.FDataType = QORVEL_STRING;
  Res.FDataType = QORVEL_BOOLEAN;
  std::strcpy(reinterpret_cast<char*>(L.FValue), "Abcdef");
  std::strcpy(reinterpret_cast<char*>(R.FValue), "aBCx");
  auto Result = [&](TExpOperator Op, uint16_t Partial, bool CaseInsensitive) {
    EvaluateCompare(Op, Partial, CaseInsensitive, &L, &R, &Res, 0);
    uint16_t V;
    std::memcpy(&V, Res.FValue, 2);
    return V;
  };
  EXPECT_EQ(Result(eoEQ, 3, true), 1);
  EXPECT_EQ(Result(eoEQ, 3, false), 0);
  EXPECT_EQ(Result(eoEQ, 4, true), 0);
  EXPECT_EQ(Result(eoNE, 4, true), 1);
  // The text buffers stay as they were, so the flags alone must decide: one null is unequal to a
  // text, two nulls are equal.
  L.FIsNull = true;
  EXPECT_EQ(Result(eoEQ, 3, true), 0);
  R.FIsNull = true;
  EXPECT_EQ(Result(eoEQ, 3, true), 1);
}

// Evaluation and verification must both stop with an engine error at the depth limit instead of
// recursing until the stack runs out.
TEST_F(Evaluator, TheDepthLimitHolds) {
  // A chain built by hand, deeper than any parser tree.
  TExpToken* Root = new TExpToken;
  Root->FTokenType = etCONST;
  Root->FDataType = QORVEL_INTEGER;
  Root->SetDataSize(4);
  // The chain grows upwards: each new minus takes the tree so far as its left operand, so Root
  // ends up owning every node and one call frees them all.
  for (int32_t I = 0; I < 3 * MaxExpressionDepth; ++I) {
    TExpToken* U = new TExpToken;
    U->FTokenType = etUNARY;
    U->FTokenOperator = eoMINUS;
    U->FDataType = QORVEL_INTEGER;
    U->SetDataSize(4);
    U->FLeftExpToken = Root;
    Root = U;
  }
  EXPECT_THROW(EvaluateExpressionToken(Root, nullptr, nullptr, nullptr, 0), EQORVELEngineError);
  TExpressionVerifier V(nullptr);
  EXPECT_THROW(V.VerifyExpression(Root, false, true), EQORVELEngineError);
  FreeExpressionTokens(Root);
}

// Whatever fails while a tree is evaluated reaches the caller as the
// engine's error: the evaluator's own failures as the expression error,
// lack of memory as the engine's memory error, engine errors unchanged.
TEST_F(Evaluator, FailuresReachTheCallerAsEngineErrors) {
  // Stands in for the record's callback; the client data points to an int that chooses the kind of
  // failure.
  struct TFailing {
    static bool Field(void* ClientData, uint8_t*, TExpToken*) {
      switch (*static_cast<int*>(ClientData)) {
        case 0:
          throw std::runtime_error("column unreadable");
        case 1:
          throw std::bad_alloc();
        case 2:
          throw EOverflow("BCD value out of range");
        default:
          DataEngine()->RaiseError(QORVEL_READERR, TErrorContext{.TableName = "t"});
      }
    }
  };
  std::string Error;
  TExpToken* T = test::Prepare("Qty + 1 > 2", Record, Error);
  ASSERT_NE(T, nullptr) << Error;
  // Indexed by Kind, in the order of the switch above. Foreign exceptions keep their message under
  // the filter code, while the memory and read errors arrive with their own codes and no message.
  const struct {
    uint16_t Code;
    const char* Message;
  } Expected[] = {{QORVEL_INVALIDFILTER, "column unreadable"},
                  {QORVEL_OSENOMEM, ""},
                  {QORVEL_INVALIDFILTER, "BCD value out of range"},
                  {QORVEL_READERR, ""}};
  // The same tree serves all four rounds, so a failed evaluation must leave it fit to be evaluated
  // again.
  for (int Kind = 0; Kind < 4; ++Kind) {
    try {
      EvaluateExpressionToken(T, nullptr, &Kind, TFailing::Field, 0);
      ADD_FAILURE() << Kind;
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, Expected[Kind].Code) << Kind;
      EXPECT_EQ(E.ErrorMessage, Expected[Kind].Message) << Kind;
    }
  }
  FreeExpressionTokens(T);
}

// ---------------------------------------------------------------------------
// Differential test: integer, currency and BCD arithmetic against exact
// 128-bit reference arithmetic on random operands.

using evalvalues::Int128;

// B must not be zero; the division cases below are left before the call when the divisor is.
Int128 RoundHalfEven(Int128 A, Int128 B) { return evalvalues::DivideRounded(A, B); }

// Keeps the low 64 bits as a signed value, so 2^63 becomes INT64_MIN, just as 64-bit arithmetic
// wraps.
int64_t Wrap64(Int128 V) { return static_cast<int64_t>(Low64(V)); }

TEST(EvaluatorArithmetic, MatchesExact128BitReference) {
  std::mt19937_64 Random(20);
  // Kind 0 covers the whole 64-bit range, where products usually wrap; kind 1 stays within
  // -1000000 to 1000000, where they do not; the rest are edge values such as INT64_MIN and -1.
  auto Operand = [&](int Kind) -> int64_t {
    switch (Kind) {
      case 0:
        return static_cast<int64_t>(Random());  // any 64-bit value
      case 1:
        return static_cast<int64_t>(Random() % 2000001) - 1000000;
      default: {
        const int64_t Edge[] = {0, 1, -1, INT64_MAX, INT64_MIN, INT32_MAX, INT32_MIN, 10000, -10000};
        return Edge[Random() % 9];
      }
    }
  };
  // The helpers set type, size and null flag each time because L and R change between integer and
  // BCD within one round.
  auto MakeInt = [](TExpToken& T, int64_t V) {
    T.FDataType = QORVEL_LARGEINT;
    T.SetDataSize(8);
    T.FIsNull = false;
    std::memcpy(T.FValue, &V, 8);
  };
  auto MakeInt32 = [](TExpToken& T, int32_t V) {
    T.FDataType = QORVEL_INTEGER;
    T.SetDataSize(4);
    T.FIsNull = false;
    std::memcpy(T.FValue, &V, 4);
  };
  // Curr is the amount times 10,000, so 123400 stands for 12.34. Four decimals keep all of its
  // digits.
  auto MakeBcd = [](TExpToken& T, int64_t Curr) {
    T.FDataType = QORVEL_BCD;
    T.SetDataSize(34);
    T.FDataDecimals = 4;
    T.FIsNull = false;
    const TBcd B = CurrToTBCD(Curr, 4);
    std::memcpy(T.FValue, &B, sizeof B);
  };
  auto ReadBool = [](const TExpToken& T) {
    uint16_t V;
    std::memcpy(&V, T.FValue, 2);
    return V;
  };
  const TExpOperator Ops[] = {eoADD, eoSUB, eoMUL, eoDIV, eoMOD};
  for (int I = 0; I < 20000; ++I) {
    const int64_t A = Operand(static_cast<int>(Random() % 3));
    const int64_t B = Operand(static_cast<int>(Random() % 3));
    const TExpOperator Op = Ops[Random() % 5];
    TExpToken L, R, Res;
    // No verifier runs on these tokens, so the result type and size are set by hand before the
    // call.
    Res.FDataType = QORVEL_LARGEINT;
    Res.SetDataSize(8);

    // LargeInt op LargeInt: wraps in 64 bits, MOD truncates, DIV is Float.
    MakeInt(L, A);
    MakeInt(R, B);
    // Integer division yields Float and has no integer reference to compare with, so it is left
    // out here.
    if (Op != eoDIV) {
      EvaluateBinary(Op, &L, &R, &Res, 0);
      // Tested before the reference is computed, which would otherwise divide by zero itself.
      if (Op == eoMOD && B == 0) {
        EXPECT_TRUE(Res.FIsNull);
      } else {
        int64_t Got;
        std::memcpy(&Got, Res.FValue, 8);
        // In 128 bits the product of two 64-bit values fits, and INT64_MIN % -1 is plainly 0 where
        // the 64-bit operation would overflow.
        const Int128 X = A, Y = B;
        const Int128 Exact = Op == eoADD ? X + Y : Op == eoSUB ? X - Y : Op == eoMUL ? X * Y : X % Y;
        EXPECT_EQ(Got, Wrap64(Exact)) << A << " op " << static_cast<int>(Op) << " " << B;
      }
    }
    // Integer op Integer: wraps in 32 bits.
    const int32_t A32 = static_cast<int32_t>(A), B32 = static_cast<int32_t>(B);
    MakeInt32(L, A32);
    MakeInt32(R, B32);
    Res.FDataType = QORVEL_INTEGER;
    Res.FIsNull = false;
    if (Op != eoDIV && !(Op == eoMOD && B32 == 0)) {
      EvaluateBinary(Op, &L, &R, &Res, 0);
      int32_t Got;
      std::memcpy(&Got, Res.FValue, 4);
      const Int128 X = A32, Y = B32;
      const Int128 Exact = Op == eoADD ? X + Y : Op == eoSUB ? X - Y : Op == eoMUL ? X * Y : X % Y;
      // The cast keeps the low 32 bits: 2147483647 + 1 gives -2147483648.
      EXPECT_EQ(Got, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Wrap64(Exact)))));
    }

    // BCD against integer and BCD: exact results rounded half-even where a
    // division is involved, wrapped once at the end.
    if (Op == eoMOD) continue;
    // Only kinds 1 and 2, a small number or an edge value; the currency operands below may take
    // any 64 bits.
    const int64_t Int = Operand(static_cast<int>(1 + Random() % 2));
    const int64_t Curr = Operand(static_cast<int>(Random() % 3));
    const int64_t Curr2 = Operand(static_cast<int>(Random() % 3));
    Res.FDataType = QORVEL_BCD;
    Res.FDataDecimals = 4;
    struct TPair {
      bool LeftBcd, RightBcd;
    };
    for (TPair P : {TPair{true, false}, TPair{false, true}, TPair{true, true}}) {
      if (P.LeftBcd)
        MakeBcd(L, Curr);
      else
        MakeInt(L, Int);
      if (P.RightBcd)
        MakeBcd(R, P.LeftBcd ? Curr2 : Curr);
      else
        MakeInt(R, Int);
      // X and Y must repeat the choice of operands made just above: a BCD on the right is Curr2
      // when the left side is BCD too, otherwise Curr.
      const Int128 X = P.LeftBcd ? Int128(Curr) : Int128(Int);
      const Int128 Y = P.RightBcd ? Int128(P.LeftBcd ? Curr2 : Curr) : Int128(Int);
      // Clears the null that a division by zero may have left from the previous pair.
      Res.FIsNull = false;
      EvaluateBinary(Op, &L, &R, &Res, 0);
      if (Op == eoDIV && Y == 0) {
        EXPECT_TRUE(Res.FIsNull);
        continue;
      }
      Int128 Exact = 0;
      // Brings both sides to the currency scale: an integer 3 becomes 30000, a BCD value already
      // is.
      const Int128 XC = P.LeftBcd ? X : X * 10000, YC = P.RightBcd ? Y : Y * 10000;
      switch (Op) {
        case eoADD:
          Exact = XC + YC;
          break;
        case eoSUB:
          Exact = XC - YC;
          break;
        case eoMUL:
          // Two scaled factors carry 10,000 twice, so one is divided out: 2.5 * 2.5 is 25000 *
          // 25000 / 10000 = 62500, or 6.25. With one integer factor the scale is already right.
          Exact = P.LeftBcd && P.RightBcd ? RoundHalfEven(X * Y, 10000) : X * Y;
          break;
        default:
          // The quotient must again be scaled by 10,000. An integer over BCD needs the factor
          // twice, once for itself and once for the divisor's scale: 100 / 12.34 is 100 *
          // 100000000 / 123400, about 81037, or 8.1037. BCD over an integer needs none, and BCD
          // over BCD needs it once.
          Exact = !P.LeftBcd ? RoundHalfEven(X * 100000000, Y)
                  : !P.RightBcd ? RoundHalfEven(X, Y)
                                : RoundHalfEven(X * 10000, Y);
          break;
      }
      ASSERT_FALSE(Res.FIsNull);
      EXPECT_EQ(evalvalues::GetCurrency(&Res), Wrap64(Exact))
          << static_cast<int64_t>(X) << " op " << static_cast<int>(Op) << " " << static_cast<int64_t>(Y);

      // Comparisons of currency against integer x 10,000 are exact.
      TExpToken Cmp;
      Cmp.FDataType = QORVEL_BOOLEAN;
      // L and R still hold this pair's operands, and the expected order comes from the values at a
      // common scale.
      EvaluateBinary(eoLT, &L, &R, &Cmp, 0);
      EXPECT_EQ(ReadBool(Cmp), XC < YC ? 1 : 0);
      EvaluateBinary(eoEQ, &L, &R, &Cmp, 0);
      EXPECT_EQ(ReadBool(Cmp), XC == YC ? 1 : 0);
    }
  }
}

TEST(EvaluatorArithmetic, CurrencyAgainstLargeIntegersDoesNotOverflow) {
  TFakeRecord R = TFakeRecord::Standard();
  // Big x 10,000 would leave 64 bits at 922337203685478.
  R.Add<int64_t>("Huge", QORVEL_LARGEINT, 0, INT64_C(1000000000000000));
  // Scaled in 64 bits, 10^15 would become 10^19 and wrap to a negative number, turning all of
  // these orderings round.
  EXPECT_EQ(Evaluate("Huge > Amount", R), "Boolean TRUE");
  EXPECT_EQ(Evaluate("Amount < Huge", R), "Boolean TRUE");
  EXPECT_EQ(Evaluate("Amount = Huge", R), "Boolean FALSE");
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

#if defined(__SIZEOF_INT128__)
// The two-word form used where the compiler has no 128-bit type.
TEST(EvaluatorArithmetic, PortableInt128MatchesTheCompilersType) {
  std::mt19937_64 Random(128);
  // About one value in three is an edge value, the others are any 64 bits.
  auto Value = [&]() -> int64_t {
    const int64_t Edge[] = {0, 1, -1, INT64_MAX, INT64_MIN, 10000, -10000, 100000000};
    return Random() % 3 == 0 ? Edge[Random() % 8] : static_cast<int64_t>(Random());
  };
  // Compares the low word, the sign and whether the value is zero. The zero test tells 2^64 from
  // 0, since both have a low word of 0.
  auto Same = [](TPortableInt128 P, __int128 N) {
    return Low64(P) == static_cast<uint64_t>(N) && (P < 0) == (N < 0) && (P == 0) == (N == 0);
  };
  for (int I = 0; I < 20000; ++I) {
    const int64_t A = Value(), B = Value(), C = Value();
    // Multiplying first gives operands that need more than 64 bits. The product is at most 2^126
    // in size, so adding or subtracting B, or dividing by -1, cannot overflow the compiler's type.
    const TPortableInt128 PA = TPortableInt128(A) * TPortableInt128(C), PB = B;
    const __int128 NA = static_cast<__int128>(A) * C, NB = B;
    EXPECT_TRUE(Same(PA, NA));
    EXPECT_TRUE(Same(PA + PB, NA + NB));
    EXPECT_TRUE(Same(PA - PB, NA - NB));
    EXPECT_EQ(PA < PB, NA < NB);
    if (B != 0) {
      EXPECT_TRUE(Same(PA / PB, NA / NB)) << A << " * " << C << " / " << B;
      EXPECT_TRUE(Same(PA % PB, NA % NB));
    }
  }
}
#endif

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// The prefix shortcut of LIKE answers as the general matcher does, also
// under a locale, where an accented value character matches its plain
// pattern character.
TEST(EvaluatorLike, PrefixPatternsMatchTheGeneralMatcher) {
  std::mt19937 Random(5);
  // Four letters and short texts make matches frequent and put both wildcards at any position.
  const char Letters[] = "ab%_";
  for (const uint32_t Locale : {0u, 0x0409u}) {
    for (int I = 0; I < 20000; ++I) {
      std::string Value, Pattern;
      // Values have zero to four characters, so the empty text occurs too; the accented byte is
      // what makes the two locales answer differently.
      for (int K = static_cast<int>(Random() % 5); K > 0; --K) Value += "ab\xE1"[Random() % 3];
      for (int K = static_cast<int>(Random() % 5); K > 0; --K) Pattern += Letters[Random() % 4];
      // Half of the patterns get a closing percent sign, so that the prefix form turns up often
      // among the random ones.
      if (Random() % 2) Pattern += '%';
      EXPECT_EQ(LikeValue(Locale, Value.c_str(), Pattern.c_str(), 0),
                evaltext::Like(Locale, Value.c_str(), Pattern.c_str(), 0))
          << Locale << ": " << Value << " LIKE " << Pattern;
    }
  }
  // One fixed pair shows the difference directly: the accented byte matches 'a' under locale
  // 0x0409 but not under locale 0.
  EXPECT_TRUE(LikeValue(0x0409, "\xE1" "bc", "ab%", 0));
  EXPECT_FALSE(LikeValue(0, "\xE1" "bc", "ab%", 0));
}

}  // namespace
}  // namespace qorvel
