/*
 * Runs filter texts through parsing, verification, preparation, packing and unpacking, and checks
 * that the resulting trees agree on a set of rows. VerifyField types the columns from Cols, and
 * EvalField feeds them from a TRow, so both must know the same names. Preparation gets the
 * evaluator as a callback for folding constants, and unpacking gets the verifier to type the
 * restored nodes. RunF evaluates a tree for one row and reads the answer from the root,
 * overwriting the values of the previous row.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <optional>
#include "engine/engineerror.h"
#include "expr/evaluator.h"
#include "expr/filterprep.h"
#include "expr/packedtokens.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
namespace qorvel {
namespace {
// Size is the stored size in bytes. For a string it includes the terminator, so 31 leaves 30
// characters for Name.
struct TCol { uint16_t No; uint8_t Type; int32_t Size; };
const std::map<std::string, TCol> Cols = {{"Name", {1, QORVEL_STRING, 31}}, {"Amount", {2, QORVEL_INTEGER, 4}},
  {"Small", {3, QORVEL_SMALLINT, 2}}, {"W", {4, QORVEL_WORD, 2}}, {"Born", {5, QORVEL_DATE, 4}}, {"Price", {6, QORVEL_FLOAT, 8}}};
// Used for the parsed tree and again for the unpacked one. The field number is set here, but
// EvalField finds its column by name.
bool VerifyField(void*, TExpToken* F) {
  auto It = Cols.find(F->FFieldName);
  if (It == Cols.end()) return false;
  F->FFieldNumber = It->second.No; F->FDataType = It->second.Type; F->SetDataSize(It->second.Size);
  return true;
}
// An empty optional is a null column.
struct TRow { std::optional<std::string> Name; std::optional<int64_t> Amount, Small, W, Born; std::optional<double> Price; };
// Writes into the buffer that verification has already sized, so a tree must be verified before it
// is run. A name not listed falls through to Price.
bool EvalField(void* Client, uint8_t*, TExpToken* F) {
  const TRow& R = *static_cast<const TRow*>(Client);
  auto SetI = [&](const std::optional<int64_t>& V, int Bytes) {
    // Copies the low bytes of a 64-bit integer, which takes a little-endian machine: -3 in 4 bytes
    // is still -3. A null gets zero bytes and the flag.
    F->FIsNull = !V; int64_t X = V.value_or(0); std::memcpy(F->FValue, &X, Bytes); };
  if (F->FFieldName == "Name") { F->FIsNull = !R.Name; std::strcpy((char*)F->FValue, R.Name.value_or("").c_str()); }
  else if (F->FFieldName == "Amount") SetI(R.Amount, 4);
  else if (F->FFieldName == "Small") SetI(R.Small, 2);
  else if (F->FFieldName == "W") SetI(R.W, 2);
  else if (F->FFieldName == "Born") SetI(R.Born, 4);
  else { F->FIsNull = !R.Price; double D = R.Price.value_or(0); std::memcpy(F->FValue, &D, 8); }
  return true;
}
// NextToken loads the first token and has to run before parsing starts. The caller owns the tree.
TExpToken* ParseVerify(const std::string& Text) {
  TExpressionParser P(nullptr); P.FErrorCode = 10051; P.FErrorContext = "filter expression";
  P.SetExpression(Text, 1, 1); P.NextToken();
  TExpToken* T = P.ParseExpression1(TParseOptions{pmAllowExtPredicates});
  TExpressionVerifier V(nullptr); V.FErrorCode = 10051; V.FErrorContext = "filter expression";
  V.SetFieldCallback(nullptr, VerifyField);
  V.VerifyExpression(T, true, false);
  return T;
}
bool RunF(TExpToken* T, const TRow& R) {
  EvaluateExpressionToken(T, nullptr, const_cast<TRow*>(&R), EvalField, 0);
  // A condition leaves its answer as a 16-bit Boolean in the root's value.
  uint16_t V; std::memcpy(&V, T->FValue, 2); return V != 0;
}
// Prepared, packed and unpacked filters select the same rows as the filter
// as written, with the real verifier and evaluator doing the typing and the
// folding. A trailing "*" in an equality and LIKE '%' change meaning on
// purpose when prepared (partial comparison), so only their packed form is
// compared with the prepared one.
TEST(FilterPreparationWithEvaluator, PreparedAndPackedFiltersSelectTheSameRows) {
  // Many constants do not fit their column on purpose: 1.5 against an Integer, 40000 against a
  // Smallint that ends at 32767, -1 and 70000 against a Word.
  const char* Texts[] = {"Amount = 1.5", "Amount > 1.5", "Amount <= -1.5", "Small = 40000", "Small < 40000",
    "W > -1", "W = 70000", "Amount IN (1.5, 2)", "Amount BETWEEN 0.5 AND 2.5", "NOT (1 = 2)", "-(5) < Amount",
    "Amount > 2 * 3 + 1", "Name = 'Sm*'", "Name LIKE 'Sm%'", "Name LIKE 'ab\\%%' ESCAPE '\\'", "UPPER(Name) = UPPER('smith')",
    "Price > 1", "Amount + 1 > 2.5", "Born > CAST('2020-01-01 12:00' AS TIMESTAMP)", "Born = CAST('2020-01-01' AS TIMESTAMP)",
    "Name LIKE '%'", "Amount > 3000000000", "Amount < 3000000000", "Name IN ('a', 'Smith')", "Amount > 1 AND Name <> 'x'"};
  std::vector<TRow> Rows;
  for (int I = -3; I <= 3; ++I) {
    // The factors keep each value inside its column type: Small runs from -30000 to 30000 and W
    // from 0 to 60000, with negative steps held at 0.
    TRow R; R.Amount = I; R.Small = I * 10000; R.W = I < 0 ? 0 : I * 20000; R.Born = 737425 + I; R.Price = I * 0.75;
    R.Name = I == 0 ? std::string("Smith") : I == 1 ? std::string("ab%x") : std::string("sm") ; Rows.push_back(R);
  }
  // One row has nulls everywhere but in Name, to compare how the forms treat null.
  Rows.push_back(TRow{}); Rows.back().Name = "x";
  for (const char* Text : Texts) {
    SCOPED_TRACE(Text);
    TExpToken* In = nullptr;
    try { In = ParseVerify(Text); } catch (const EQORVELEngineError& E) { ADD_FAILURE() << E.ErrorMessage; continue; }
    TRow Empty;
    TExpToken* Out = BuildNextFilterExpression(In, [&](TExpToken* T) { EvaluateExpressionToken(T, nullptr, &Empty, EvalField, 0); }, false, false);
    std::vector<uint8_t> B; PackExpressionTokens(Out, B);
    TExpToken* Un = nullptr;
    try {
      Un = UnpackFilterExpression(B.data(), (int32_t)B.size(), 44300, [](TExpToken* T) {
        TExpressionVerifier V(nullptr); V.FErrorCode = 10051; V.FErrorContext = "filter expression";
        V.SetFieldCallback(nullptr, VerifyField); V.VerifyExpression(T, false, false); });
    } catch (const EQORVELEngineError& E) { ADD_FAILURE() << "unpack: " << E.ErrorMessage; }
    for (const TRow& R : Rows) {
      const bool A = RunF(In, R), P = RunF(Out, R);
      const std::string T(Text);
      if (T.find("'Sm*'") == std::string::npos && T.find("LIKE '%'") == std::string::npos) {
        EXPECT_EQ(A, P) << BuildExpressionLiteral(Out);
      }
      // The unpacked filter is compared with the prepared one, not with the original, so the texts
      // skipped above are covered here.
      if (Un) {
        EXPECT_EQ(P, RunF(Un, R));
      }
    }
    FreeExpressionTokens(In); FreeExpressionTokens(Out); FreeExpressionTokens(Un);
  }
}
}  // namespace
}  // namespace qorvel
