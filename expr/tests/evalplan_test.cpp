// The evaluation plan: every planned shape answers as the general walk does
// (value, type, null flag, error and the columns fetched), the shapes it is
// made for get a step, and a tree changed after planning still evaluates as
// the walk would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaltest.h"

namespace qorvel {
namespace {

using test::TFakeRecord;

struct TOutcome {
  std::string Value;
  int32_t Fetches = 0;
  bool operator==(const TOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& S, const TOutcome& O) { return S << O.Value << " (" << O.Fetches << ")"; }

// One evaluation through the plan or through the general walk.
TOutcome Evaluate(TExpToken* T, TFakeRecord& R, uint32_t Locale, bool Planned) {
  TOutcome O;
  R.Fetches = 0;
  try {
    if (Planned)
      EvaluateExpressionToken(T, nullptr, &R, TFakeRecord::Evaluate, Locale);
    else
      try {
        EvaluateNextToken(T, nullptr, &R, TFakeRecord::Evaluate, Locale, 0);
      } catch (...) {
        RaiseEvaluationFailure(T);  // as the planned entry reports failures
      }
    O.Value = test::ValueText(T);
  } catch (const EQORVELEngineError& E) {
    O.Value = "error " + std::to_string(E.ErrorCode) + ": " + E.ErrorMessage;
  } catch (const Exception& E) {
    O.Value = std::string("exception: ") + E.what();
  }
  O.Fetches = R.Fetches;
  return O;
}

// The plan and the walk agree on Text; false when it does not verify.
bool Agree(const std::string& Text, TFakeRecord& R, uint32_t Locale, bool TransformBooleans) {
  std::string Error;
  TExpToken* T = test::Prepare(Text, R, Error, TransformBooleans);
  if (!T) return false;
  // The walk first, so that the plan starts from the walk's leftovers and
  // the other way round on the second pass.
  for (int Pass = 0; Pass < 2; ++Pass) {
    const TOutcome Walked = Evaluate(T, R, Locale, false);
    EXPECT_EQ(Evaluate(T, R, Locale, true), Walked) << Text << " (locale " << Locale << ")";
  }
  FreeExpressionTokens(T);
  return true;
}

TEST(EvaluationPlan, NumericOperatorsOfEveryOperandPairMatchTheWalk) {
  TFakeRecord R = TFakeRecord::Standard();
  // Every integer width, Float, nulls, zero, the most negative values (wrap)
  // and a Float that overflows.
  const std::vector<std::string> Operands{"Qty", "Small", "W",  "Big", "MinBig", "MinInt",
                                          "Price", "Rate", "NullQty", "0", "3", "1E308"};
  const std::vector<std::string> Operators{"=", "<>", ">", "<", ">=", "<=", "+", "-", "*", "/", "MOD"};
  int Verified = 0;
  for (const std::string& L : Operands)
    for (const std::string& Op : Operators)
      for (const std::string& Rt : Operands) {
        Verified += Agree(L + " " + Op + " " + Rt, R, 0, false);
        Verified += Agree("(" + L + " " + Op + " " + Rt + ") * 4 > " + Rt, R, 0, true);
      }
  EXPECT_GT(Verified, 2000);
}

// A comparison of arithmetic on two leaves with a leaf runs as one step:
// every leaf kind it is made for and some it is not, nulls, a division by
// zero, integer wrap and a Float overflow (its error).
TEST(EvaluationPlan, ComparisonsOfArithmeticMatchTheWalk) {
  TFakeRecord R = TFakeRecord::Standard();
  const std::vector<std::string> Leaves{"Qty", "Big", "Price", "NullQty", "MinInt", "Small", "0", "1E308"};
  const std::vector<std::string> Rights{"Qty", "Price", "Big", "NullQty", "3", "W"};
  const std::vector<std::string> Arithmetic{"+", "-", "*", "/"};
  const std::vector<std::string> Comparisons{"=", "<>", ">", "<", ">=", "<="};
  int Verified = 0;
  for (const std::string& A : Leaves)
    for (const std::string& Ar : Arithmetic)
      for (const std::string& B : Leaves)
        for (size_t I = 0; I < Rights.size(); ++I) {
          // Each comparison for some right operand, all of them over the set.
          const std::string& Cmp = Comparisons[(I + A.size() + B.size()) % Comparisons.size()];
          Verified += Agree(A + " " + Ar + " " + B + " " + Cmp + " " + Rights[I], R, 0, false);
        }
  for (const std::string& Cmp : Comparisons)
    for (const std::string& Rt : Rights) Verified += Agree("Price * Qty " + Cmp + " " + Rt, R, 0, true);
  EXPECT_GT(Verified, 1500);
}

// Dates, times and time stamps against their own kind (and, not planned,
// against each other), nulls included.
TEST(EvaluationPlan, TemporalComparisonsMatchTheWalk) {
  TFakeRecord R = TFakeRecord::Standard();
  const std::vector<std::string> Operands{"Born", "NullBorn", "At", "Stamp", "CAST('2020-03-01' AS DATE)",
                                          "CAST('2020-02-29 13:45:30' AS TIMESTAMP)"};
  const std::vector<std::string> Comparisons{"=", "<>", ">", "<", ">=", "<="};
  int Verified = 0;
  for (const std::string& L : Operands)
    for (const std::string& Cmp : Comparisons)
      for (const std::string& Rt : Operands) Verified += Agree(L + " " + Cmp + " " + Rt, R, 0, true);
  EXPECT_GT(Verified, 100);
}

TEST(EvaluationPlan, BooleansAndPredicatesMatchTheWalk) {
  TFakeRecord R = TFakeRecord::Standard();
  const char* const Cases[] = {
      "Flag = TRUE", "NullFlag = TRUE", "Flag <> NullFlag", "NullFlag = NullFlag", "Flag <> FALSE",
      "Qty > 5 AND Price < 3", "Qty > 50 AND Price < 3", "Qty > 50 OR NullQty > 1", "Qty > 5 OR Price > 1",
      "NOT (Qty > 5) OR Flag", "NullQty > 1 AND NullQty < 9",
      "Price * Qty > 10 AND Name LIKE 'ab%'", "Name LIKE 'ab%'", "Name LIKE 'abd%'", "Name NOT LIKE 'ab%'",
      "NullName LIKE 'st%'", "NullName NOT LIKE 'st%'", "Name LIKE '%'", "Name LIKE 'abcdef%'",
      "Name LIKE 'abcdefg%'", "Name LIKE 'abcdefgh%'", "Long LIKE 'xxxxxxxxxxxx%'",
      "Long LIKE 'xxxxxxxxxxxy%'", "Code LIKE 'A%'", "Notes LIKE 'memo%'", "Name LIKE NullName",
      "Name LIKE 'a_%'", "Name LIKE '%b%'", "Name LIKE 'ab%%'", "Name LIKE 'ab\\%' ESCAPE '\\'",
      "Name LIKE Code || '%'",
  };
  for (const uint32_t Locale : {0u, 0x0409u})
    for (const bool Transform : {false, true})
      for (const char* Text : Cases) EXPECT_TRUE(Agree(Text, R, Locale, Transform)) << Text;
  // Under a locale an accented value character matches its plain pattern
  // character; the plan leaves that to the matcher.
  R.SetText("Name", "\xE1" "bcdef");
  for (const uint32_t Locale : {0u, 0x0409u}) EXPECT_TRUE(Agree("Name LIKE 'ab%'", R, Locale, true));
  EXPECT_EQ(test::Evaluate("Name LIKE 'ab%'", R, 0x0409), "Boolean TRUE");
  EXPECT_EQ(test::Evaluate("Name LIKE 'ab%'", R, 0), "Boolean FALSE");
}

// BETWEEN of every numeric value kind with bounds of every numeric kind,
// nulls, a NaN-free Float edge and bounds the wrong way round.
TEST(EvaluationPlan, NumericRangesMatchTheWalk) {
  TFakeRecord R = TFakeRecord::Standard();
  const std::vector<std::string> Values{"Qty", "Small", "W", "Big", "MinBig", "Price", "NullQty", "7", "Amount"};
  const std::vector<std::pair<std::string, std::string>> Bounds{
      {"1", "9"},       {"7", "7"},          {"9", "1"},         {"Small", "Qty"},     {"MinInt", "W"},
      {"2.5", "7.0"},   {"Rate", "Price"},   {"NullQty", "9"},   {"1", "NullQty2"},    {"MinBig", "Big"},
      {"Qty", "Price"}, {"-1E308", "1E308"}, {"Amount", "Amount"}};
  int Verified = 0;
  for (const std::string& V : Values)
    for (const auto& [Low, High] : Bounds)
      for (const char* Op : {" BETWEEN ", " NOT BETWEEN "}) {
        Verified += Agree(V + Op + Low + " AND " + High, R, 0, false);
        Verified += Agree("(" + V + Op + Low + " AND " + High + ") OR Qty < 0", R, 0, true);
      }
  EXPECT_GT(Verified, 150);
}

// LIKE '%literal%' through its prepared search: literals at the start, the
// end, in the middle and nowhere, longer than the value, in a long value
// of one repeated letter, nulls and locales.
TEST(EvaluationPlan, ContainsPatternsMatchTheWalk) {
  TFakeRecord R = TFakeRecord::Standard();
  const char* const Cases[] = {
      "Name LIKE '%a%'",          "Name LIKE '%f%'",         "Name LIKE '%cd%'",      "Name LIKE '%abcdef%'",
      "Name LIKE '%abcdefg%'",    "Name LIKE '%dc%'",        "Name NOT LIKE '%cd%'",  "Name NOT LIKE '%q%'",
      "NullName LIKE '%ta%'",     "NullName NOT LIKE '%ta%'", "Blank LIKE '% %'",      "Code LIKE '%B%'",
      "Notes LIKE '%o t%'",       "Long LIKE '%xxxxxxxxxxxxxxxxxxxx%'",                "Long LIKE '%xxxxy%'",
      "Long LIKE '%xxyxx%'",      "Long NOT LIKE '%yxxxx%'", "Name LIKE '%B%'",       "Name LIKE '%' || 'c' || '%'",
  };
  for (const uint32_t Locale : {0u, 0x0409u})
    for (const bool Transform : {false, true})
      for (const char* Text : Cases) EXPECT_TRUE(Agree(Text, R, Locale, Transform)) << Text;
  // Under a locale an accented value character matches its plain pattern
  // character; the plan leaves that to the matcher.
  R.SetText("Name", "x\xE1" "bc");
  EXPECT_EQ(test::Evaluate("Name LIKE '%ab%'", R, 0x0409), "Boolean TRUE");
  EXPECT_EQ(test::Evaluate("Name LIKE '%ab%'", R, 0), "Boolean FALSE");
  R.SetText("Name", "");
  EXPECT_TRUE(Agree("Name LIKE '%a%'", R, 0, false));
  EXPECT_TRUE(Agree("Name NOT LIKE '%a%'", R, 0, false));
}

TEST(EvaluationPlan, CommonShapesGetAStep) {
  TFakeRecord R = TFakeRecord::Standard();
  const struct {
    const char* Text;
    bool Planned;
  } Cases[] = {
      {"Qty > 5", true},           {"Price * Qty", true},         {"Big - Small", true},
      {"Flag = TRUE", true},       {"Qty > 5 AND Price < 3", true}, {"Qty > 5 OR Price < 3", true},
      {"Name LIKE 'ab%'", true},   {"Name NOT LIKE 'ab%'", true},  {"Name LIKE '%b%'", true},
      {"Name NOT LIKE '%bc%'", true}, {"Name LIKE '%b_%'", false},  {"Name LIKE '%%'", false},
      {"Name LIKE '%b%' ESCAPE '\\'", false},
      {"Qty BETWEEN 1 AND 9", true}, {"Price NOT BETWEEN Qty AND Big", false},
      {"Price NOT BETWEEN Small AND Small", true}, {"Born BETWEEN Born AND Born", false},
      {"Name LIKE 'abcdefgh%'", false}, {"Name = 'abc'", false},    {"Qty MOD 2", false},
      {"Amount > 12", false},      {"UPPER(Name)", false},      {"Price * Qty > 100", true},
      {"Big - 3 <= Qty", true},    {"Small * 2 > 1", true},      {"Born < NullBorn", true},
      {"Stamp >= Stamp", true},    {"At = At", true},             {"Born > Stamp", false},
  };
  for (const auto& C : Cases) {
    std::string Error;
    TExpToken* T = test::Prepare(C.Text, R, Error);
    ASSERT_NE(T, nullptr) << C.Text << ": " << Error;
    EXPECT_EQ(T->FEvalStep != nullptr, C.Planned) << C.Text;
    FreeExpressionTokens(T);
  }
}

// The evaluation of Text after Change, through the plan chosen before it,
// against the walk (and against Expected when given).
void ChangedAfterPlanning(const char* Text, void (*Change)(TExpToken*), const char* Expected) {
  TFakeRecord R = TFakeRecord::Standard();
  std::string Error;
  TExpToken* T = test::Prepare(Text, R, Error);
  ASSERT_NE(T, nullptr) << Text << ": " << Error;
  ASSERT_NE(T->FEvalStep, nullptr) << Text;
  Change(T);
  const TOutcome Walked = Evaluate(T, R, 0, false);
  if (Expected) {
    EXPECT_EQ(Walked.Value, Expected) << Text;
  }
  EXPECT_EQ(Evaluate(T, R, 0, true), Walked) << Text;
  FreeExpressionTokens(T);
}

TEST(EvaluationPlan, ATreeChangedAfterPlanningEvaluatesAsTheWalk) {
  // Operands swapped: the types no longer are those planned for.
  ChangedAfterPlanning("Qty > Price", [](TExpToken* T) { std::swap(T->FLeftExpToken, T->FRightExpToken); },
                       "Boolean FALSE");
  // Another operator, and another node kind.
  ChangedAfterPlanning("Qty > Price", [](TExpToken* T) { T->FTokenOperator = eoLT; }, "Boolean FALSE");
  ChangedAfterPlanning("Qty * Price", [](TExpToken* T) { T->FTokenOperator = eoSUB; }, "Float 4.5");
  ChangedAfterPlanning("Qty > 5 AND Price > 3", [](TExpToken* T) { T->FTokenOperator = eoOR; }, "Boolean TRUE");
  ChangedAfterPlanning(
      "Qty + 1",
      [](TExpToken* T) {
        T->FTokenType = etUNARY;
        T->FTokenOperator = eoMINUS;
      },
      "Integer -7");
  // The fused comparison of arithmetic: its inner operator, its leaves'
  // kinds and a leaf made an operator node.
  ChangedAfterPlanning("Price * Qty > 4", [](TExpToken* T) { T->FLeftExpToken->FTokenOperator = eoSUB; },
                       "Boolean FALSE");
  ChangedAfterPlanning("Price * Qty > 4", [](TExpToken* T) { T->FLeftExpToken->FTokenOperator = eoMOD; }, nullptr);
  ChangedAfterPlanning(
      "Price * Qty > 4", [](TExpToken* T) { std::swap(T->FLeftExpToken->FLeftExpToken, T->FRightExpToken); },
      nullptr);
  ChangedAfterPlanning("Qty * 2 > 4", [](TExpToken* T) { T->FRightExpToken->FDataType = QORVEL_FLOAT; }, nullptr);
  ChangedAfterPlanning("Qty * 2 > 4", [](TExpToken* T) { T->FTokenOperator = eoLE; }, "Boolean FALSE");
  ChangedAfterPlanning(
      "Qty * 2 > 4",
      [](TExpToken* T) {
        TExpToken* Leaf = T->FLeftExpToken->FRightExpToken;
        Leaf->FTokenType = etUNARY;
        Leaf->FTokenOperator = eoMINUS;
        TExpToken* Operand = new TExpToken;
        Operand->FTokenType = etCONST;
        Operand->FTokenOperator = eoCONST;
        Operand->FDataType = QORVEL_INTEGER;
        Operand->SetDataSize(4);
        const int32_t Two = 2;
        std::memcpy(Operand->FValue, &Two, 4);
        Operand->FUpperExpToken = Leaf;
        Leaf->FLeftExpToken = Operand;
      },
      "Boolean FALSE");
  // The LIKE pattern's constant rewritten in place.
  ChangedAfterPlanning(
      "Name LIKE 'xb%'", [](TExpToken* T) { std::memcpy(T->FArgumentExpTokens[1]->FValue, "%c%", 4); },
      "Boolean TRUE");
  ChangedAfterPlanning(
      "Name LIKE 'ab%'", [](TExpToken* T) { std::memcpy(T->FArgumentExpTokens[1]->FValue, "xb%", 4); },
      "Boolean FALSE");
  // The contains pattern rewritten in place: another literal, a longer
  // one, another shape.
  ChangedAfterPlanning(
      "Name LIKE '%q%'", [](TExpToken* T) { std::memcpy(T->FArgumentExpTokens[1]->FValue, "%c%", 4); },
      "Boolean TRUE");
  ChangedAfterPlanning(
      "Name LIKE '%c%'", [](TExpToken* T) { std::memcpy(T->FArgumentExpTokens[1]->FValue, "%cq%", 5); },
      "Boolean FALSE");
  ChangedAfterPlanning(
      "Name LIKE '%c%'", [](TExpToken* T) { std::memcpy(T->FArgumentExpTokens[1]->FValue, "%c", 3); },
      "Boolean FALSE");
  ChangedAfterPlanning(
      "Name LIKE '%c%'", [](TExpToken* T) { std::memcpy(T->FArgumentExpTokens[1]->FValue, "a%", 3); },
      "Boolean TRUE");
  // A range's bound made a Float, and its operator changed.
  ChangedAfterPlanning("Qty BETWEEN 1 AND 9", [](TExpToken* T) { T->FTokenOperator = eoNOTBETWEEN; },
                       "Boolean FALSE");
  ChangedAfterPlanning(
      "Qty BETWEEN 1 AND 9",
      [](TExpToken* T) {
        TExpToken* High = T->FArgumentExpTokens[2];
        High->FDataType = QORVEL_FLOAT;
        High->SetDataSize(8);
        const double Bound = 6.5;
        std::memcpy(High->FValue, &Bound, 8);
      },
      "Boolean FALSE");
  // An operand replaced by a column of another type.
  ChangedAfterPlanning(
      "Qty * 2",
      [](TExpToken* T) {
        TExpToken* Column = new TExpToken;
        Column->FTokenType = etFIELD;
        Column->FTokenOperator = eoFIELD;
        Column->FFieldName = "Price";
        Column->FDataType = QORVEL_FLOAT;
        Column->SetDataSize(8);
        Column->FUpperExpToken = T;
        FreeExpressionTokens(T->FLeftExpToken);
        T->FLeftExpToken = Column;
      },
      nullptr);
}

}  // namespace
}  // namespace qorvel
