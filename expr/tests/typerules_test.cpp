// The type rules: operand sets, result types and the exact wording of the
// type, kind and general errors.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"

namespace qorvel {
namespace {

using namespace typesets;

// A stand-in for the owner's column lookup: a few typed columns.
struct TColumns {
  // Each column maps to a data type and a subtype, where 0 means no subtype. Name, Code and Id are
  // all strings, and Notes and Pic are both BLOBs, so the rules can tell them apart only by
  // subtype.
  std::map<std::string, std::pair<uint8_t, uint8_t>> Types{
      {"Name", {QORVEL_STRING, 0}},   {"Code", {QORVEL_STRING, QORVEL_FIXEDCHAR}},
      {"Id", {QORVEL_STRING, QORVEL_GUID}}, {"Notes", {QORVEL_BLOB, QORVEL_MEMO}},
      {"Pic", {QORVEL_BLOB, QORVEL_GRAPHIC}}, {"Qty", {QORVEL_INTEGER, 0}},
      {"Price", {QORVEL_FLOAT, QORVEL_MONEY}}, {"Rate", {QORVEL_FLOAT, 0}},
      {"Amount", {QORVEL_BCD, 0}},    {"Born", {QORVEL_DATE, 0}},
      {"At", {QORVEL_TIME, 0}},       {"Stamp", {QORVEL_TIMESTAMP, 0}},
      {"Flag", {QORVEL_BOOLEAN, 0}},  {"Raw", {QORVEL_BYTES, 0}},
      {"Big", {QORVEL_LARGEINT, 0}},  {"Auto", {QORVEL_INTEGER, QORVEL_AUTOINC}},
  };
};

// ClientData is the TColumns that the fixture handed to SetFieldCallback. A known name gets its
// type and subtype written into the token, and no size. An unknown name returns false and leaves
// the token as it was.
bool LookUp(void* ClientData, TExpToken* Field) {
  auto& C = *static_cast<TColumns*>(ClientData);
  auto It = C.Types.find(Field->FFieldName);
  if (It == C.Types.end()) return false;
  Field->FDataType = It->second.first;
  Field->FSubType = It->second.second;
  return true;
}

// The fixture keeps Columns beside V because the verifier is given the address of Columns as
// client data, so both must live equally long. Setting the callback in the constructor body is
// late enough for both members to exist.
class TypeRules : public ::testing::Test {
protected:
  TypeRules() : V(nullptr) {
    V.FErrorCode = QORVEL_INVALIDFILTER;
    // This text ends the messages, which is why the expected strings contain "in filter
    // expression". The parser in Binary gets the same code and context.
    V.FErrorContext = "filter expression";
    V.SetFieldCallback(&Columns, LookUp);
  }
  // Parses "left op right" and types the two columns or constants.
  TExpToken* Binary(const std::string& Text) {
    // The parser is local while the tree is returned, so the tree outlives it. The caller owns the
    // tree and releases it with FreeExpressionTokens.
    TExpressionParser P(nullptr);
    P.FErrorCode = QORVEL_INVALIDFILTER;
    P.FErrorContext = "filter expression";
    P.SetExpression(Text, 1, 1);
    P.NextToken();
    TExpToken* T = P.ParseExpression1(TParseOptions{pmAllowExtPredicates});
    // Only the two direct operands are looked up, and no verifier walk runs, so an operand that is
    // itself an operation would stay untyped. The test texts therefore use plain columns and
    // constants.
    for (TExpToken* Side : {T->FLeftExpToken, T->FRightExpToken})
      if (Side && Side->FTokenType == etFIELD) V.FFieldCallback(V.FFieldClientData, Side);
    return T;
  }
  // Runs only the operand check on a parsed text and flattens the outcome into one string: "ok",
  // or the message followed by "@line:column". A single comparison then covers both wording and
  // position.
  std::string Check(const std::string& Text, bool AllowUnknown = true) {
    TExpToken* T = Binary(Text);
    std::string R = "ok";
    try {
      V.CheckBinaryTypes(T->FTokenOperator, T->FLeftExpToken, T->FRightExpToken, AllowUnknown);
    } catch (const EQORVELEngineError& E) {
      R = E.ErrorMessage + " @" + std::to_string(E.ErrorLine) + ":" + std::to_string(E.ErrorColumn);
    }
    // Freed after the try block, so the tree is released whether the check passed or raised an
    // engine error.
    FreeExpressionTokens(T);
    return R;
  }
  TColumns Columns;
  TExpressionVerifier V;
};

TEST_F(TypeRules, OperandRules) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  // Several rows come in pairs that show a rule depends on order or kind. "Stamp - Born" passes
  // while "Born - Stamp" fails, and "Qty = Flag" passes while "Rate = Flag" fails. "Qty AND Flag"
  // is reported at column 1 because the left operand is checked before the right.
  const TCase Cases[] = {
      {"Name > 5",
       "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in filter expression "
       "@1:8"},
      {"Name = 'x'", "ok"},
      {"Notes = 'x'", "ok"},
      {"Code = Notes", "ok"},
      {"Pic = 'x'", "Expected NULL expression but instead found 'x' in filter expression @1:7"},
      {"Pic = NULL", "ok"},
      {"Flag AND Qty", "Expected NULL, Boolean expression but instead found Qty in filter expression @1:10"},
      {"Qty AND Flag", "Expected NULL, Boolean expression but instead found Qty in filter expression @1:1"},
      {"Qty MOD Rate",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found Rate in filter "
       "expression @1:9"},
      {"Qty = Flag", "ok"},
      {"Rate = Flag",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but instead "
       "found Flag in filter expression @1:8"},
      {"Born = Stamp", "ok"},
      {"Born - Stamp",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, or Date expression but instead found Stamp in "
       "filter expression @1:8"},
      {"Stamp - Born", "ok"},
      {"Born + Qty", "ok"},
      {"Born + Rate",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found Rate in filter "
       "expression @1:8"},
      {"At - At", "ok"},
      {"Raw = Raw", "ok"},
      {"Raw > Raw", "ok"},
      {"Raw > 1", "Expected NULL, Bytes, or VarBytes expression but instead found 1 in filter expression @1:7"},
      {"Flag + 1",
       "Expected NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, BCD, "
       "Date, Time, Timestamp, Memo, or BLOB expression but instead found Flag in filter expression @1:1"},
      // An untyped left operand selects no rule for the right.
      {"NULL = Pic", "ok"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Check(C.Text), C.Expected) << C.Text;
  // With unknown types refused, the untyped NULL has to be in the right-hand set. For a Graphic
  // column that set is empty, so even NULL fails, and the message still names NULL because each
  // type list begins with it.
  EXPECT_EQ(Check("Pic = NULL", false), "Expected NULL expression but instead found NULL in filter expression @1:7");
}

TEST_F(TypeRules, ResultTypes) {
  using R = TExpressionVerifier;
  // L and LS are the left type and subtype, Rt and RS the right ones, and Type and Sub the
  // expected result. The functions under test take bare codes, so no tokens are needed.
  struct TCase {
    TExpOperator Op;
    uint8_t L, LS, Rt, RS;
    uint8_t Type, Sub;
  };
  // Rows such as BCD times Float and Float times BCD check that a rule holds in both orders. The
  // last row, Boolean plus Boolean, has no rule and must give 0 for both type and subtype.
  const TCase Cases[] = {
      {eoMUL, QORVEL_FLOAT, QORVEL_MONEY, QORVEL_INTEGER, 0, QORVEL_FLOAT, QORVEL_MONEY},
      {eoDIV, QORVEL_INTEGER, 0, QORVEL_INTEGER, 0, QORVEL_FLOAT, 0},
      {eoSUB, QORVEL_DATE, 0, QORVEL_DATE, 0, QORVEL_INTEGER, 0},
      {eoSUB, QORVEL_TIMESTAMP, 0, QORVEL_DATE, 0, QORVEL_FLOAT, 0},
      {eoMUL, QORVEL_BCD, 0, QORVEL_FLOAT, 0, QORVEL_FLOAT, 0},
      {eoMUL, QORVEL_FLOAT, 0, QORVEL_BCD, 0, QORVEL_FLOAT, 0},
      {eoADD, QORVEL_SMALLINT, 0, QORVEL_WORD, 0, QORVEL_INTEGER, 0},
      {eoADD, QORVEL_INTEGER, 0, QORVEL_DATE, 0, QORVEL_DATE, 0},
      {eoADD, QORVEL_DATE, 0, QORVEL_LARGEINT, 0, QORVEL_DATE, 0},
      {eoADD, QORVEL_STRING, 0, QORVEL_BLOB, QORVEL_MEMO, QORVEL_BLOB, QORVEL_MEMO},
      {eoADD, QORVEL_STRING, 0, QORVEL_STRING, 0, QORVEL_STRING, 0},
      {eoSUB, QORVEL_TIME, 0, QORVEL_TIME, 0, QORVEL_INTEGER, 0},
      {eoSUB, QORVEL_FLOAT, 0, QORVEL_FLOAT, QORVEL_MONEY, QORVEL_FLOAT, QORVEL_MONEY},
      {eoMOD, QORVEL_LARGEINT, 0, QORVEL_SMALLINT, 0, QORVEL_LARGEINT, 0},
      {eoMOD, QORVEL_INTEGER, 0, QORVEL_LARGEINT, 0, QORVEL_LARGEINT, 0},
      {eoLE, QORVEL_BYTES, 0, QORVEL_BYTES, 0, QORVEL_BOOLEAN, 0},
      {eoADD, QORVEL_BOOLEAN, 0, QORVEL_BOOLEAN, 0, 0, 0},
  };
  for (const TCase& C : Cases) {
    // The casts to int make a failure print numbers, as a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(R::GetBinaryResultDataType(C.Op, C.L, C.Rt), C.Type) << int(C.Op) << " " << int(C.L);
    EXPECT_EQ(R::GetBinaryResultSubType(C.Op, C.L, C.LS, C.Rt, C.RS), C.Sub) << int(C.Op) << " " << int(C.L);
  }
  // NOT gives Boolean even for an Integer operand, because judging the operand is left to
  // CheckUnaryTypes.
  EXPECT_EQ(R::GetUnaryResultDataType(eoNOT, QORVEL_INTEGER), QORVEL_BOOLEAN);
  EXPECT_EQ(R::GetUnaryResultDataType(eoMINUS, QORVEL_BCD), QORVEL_BCD);
  EXPECT_EQ(R::GetUnaryResultSubType(eoMINUS, QORVEL_FLOAT, QORVEL_MONEY), QORVEL_MONEY);
  // A nonzero subtype goes in to prove that NOT drops it rather than passing it through.
  EXPECT_EQ(R::GetUnaryResultSubType(eoNOT, QORVEL_BOOLEAN, 5), 0);
}

// Does for any call what Check does for binary operators, so the hand-built tokens below can be
// tested with the same "message @line:column" strings.
std::string Raised(const std::function<void()>& Body) {
  try {
    Body();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorMessage + " @" + std::to_string(E.ErrorLine) + ":" + std::to_string(E.ErrorColumn);
  }
  return "ok";
}

TEST_F(TypeRules, UnaryCastArgumentAndKindChecks) {
  // This token is built by hand, with its literal and position filled in because the error
  // messages quote both.
  TExpToken Five;
  Five.FTokenType = etCONST;
  Five.FDataType = QORVEL_INTEGER;
  Five.FTokenLiteral = "5";
  Five.FLine = 1;
  Five.FColumn = 5;
  EXPECT_EQ(Raised([&] { V.CheckUnaryTypes(eoNOT, &Five, true); }),
            "Expected NULL, Boolean expression but instead found 5 in filter expression @1:5");
  EXPECT_EQ(Raised([&] { V.CheckUnaryTypes(eoMINUS, &Five, true); }), "ok");
  EXPECT_EQ(Raised([&] { V.CheckIntegerTypes(&Five, false); }), "ok");

  TExpToken Dest, Source;
  Dest.FDataType = QORVEL_DATE;
  Source.FTokenLiteral = "x";
  // The same Source token is retyped on each pass. Only whether an error was raised is compared
  // here, not its wording.
  for (auto [Type, Sub, Ok] : {std::tuple{QORVEL_STRING, 0, true}, std::tuple{QORVEL_TIMESTAMP, 0, true},
                               std::tuple{QORVEL_BYTES, 0, true}, std::tuple{QORVEL_INTEGER, 0, false}}) {
    Source.FDataType = Type;
    Source.FSubType = static_cast<uint8_t>(Sub);
    EXPECT_EQ(Raised([&] { V.CheckCastTypes(&Source, &Dest, true); }) == "ok", Ok) << int(Type);
  }
  // For a numeric target the subtype of a string decides: FixedChar may be cast to LargeInt, a
  // GUID may not.
  Dest.FDataType = QORVEL_LARGEINT;
  Source.FDataType = QORVEL_STRING;
  Source.FSubType = QORVEL_FIXEDCHAR;
  EXPECT_EQ(Raised([&] { V.CheckCastTypes(&Source, &Dest, true); }), "ok");
  Source.FSubType = QORVEL_GUID;
  EXPECT_NE(Raised([&] { V.CheckCastTypes(&Source, &Dest, true); }), "ok");

  TExpToken Memo, Str;
  Memo.FDataType = QORVEL_BLOB;
  Memo.FSubType = QORVEL_MEMO;
  Str.FDataType = QORVEL_STRING;
  Str.FTokenLiteral = "s";
  // Memo and String accept each other as arguments in either order, so both directions are
  // checked.
  EXPECT_EQ(Raised([&] { V.CheckArgumentTypes(&Memo, &Str, false); }), "ok");
  EXPECT_EQ(Raised([&] { V.CheckArgumentTypes(&Str, &Memo, false); }), "ok");
  // Str was given no line or column, so its errors are reported at 0:0.
  EXPECT_EQ(Raised([&] { V.CheckArgumentTypes(&Five, &Str, false); }),
            "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression "
            "but instead found s in filter expression @0:0");
  EXPECT_EQ(Raised([&] { V.CheckBlobTypes(&Str, false); }),
            "Expected NULL, Memo, Graphic, or BLOB expression but instead found s in filter expression @0:0");
  EXPECT_EQ(Raised([&] { V.CheckDateTimeTypes(&Str, false); }),
            "Expected NULL, Date, Time, or Timestamp expression but instead found s in filter expression @0:0");

  TExpToken Func;
  Func.FTokenType = etFUNC;
  Func.FTokenLiteral = "UPPER";
  Func.FLine = 2;
  Func.FColumn = 3;
  EXPECT_EQ(Raised([&] { V.CheckFieldConstantTokenType(&Func); }),
            "Expected column name, or constant value but instead found UPPER in filter expression @2:3");
  EXPECT_EQ(Raised([&] { V.CheckFieldTokenType(&Func); }),
            "Expected column name but instead found UPPER in filter expression @2:3");
  EXPECT_EQ(Raised([&] { V.CheckConstantTokenType(&Five); }), "ok");
  EXPECT_EQ(Raised([&] { V.ExpectedExpressionError(&Func, "aggregate"); }),
            "Expected aggregate but instead found UPPER in filter expression @2:3");
  // The names follow the fixed order of the table inside GetTokenTypeLiterals, with "or" before
  // the last one.
  EXPECT_EQ(TExpressionVerifier::GetTokenTypeLiterals(TExpTokenTypeSet{etUNARY, etBINARY, etFUNC}),
            "unary operator, binary operator, or function name");
  EXPECT_EQ(TExpressionVerifier::AddLiteral("", "a"), "a");
  EXPECT_EQ(TExpressionVerifier::AddLiteral("a", "b"), "a, b");
}

TEST_F(TypeRules, GeneralErrorsStandAtTheLaterOperand) {
  TExpToken* T = Binary("Qty +\n   Rate");
  // The second operand follows three spaces on the second line, so the error for the whole sum
  // stands at 2:4, not at Qty or the operator.
  EXPECT_EQ(Raised([&] { V.GeneralError(T, "Overflow"); }), "Overflow in filter expression @2:4");
  // This overload reports the position it is given, without a token.
  EXPECT_EQ(Raised([&] { V.GeneralError(7, 8, "Bad"); }), "Bad in filter expression @7:8");
  FreeExpressionTokens(T);
}

}  // namespace
}  // namespace qorvel
