// Filter preparation: tables of filter texts with their prepared trees,
// constants that do not fit the compared type (each checked by running the
// original and the prepared filter over the same records), the wildcard
// test, the rewrites, the searches and the text of a tree.
//
// The verifier and the evaluator are not part of this folder's tests: a
// small typer stands in for the verifier, and a small evaluator of the
// operators used here stands in for the tree walk.
#include "expr/filterprep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/ansicase.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "treeprint.h"

namespace qorvel {
namespace {

// Size counts stored bytes, with the terminator for strings. Decimals matters only for the BCD
// column, where it is 2.
struct TColumn {
  uint8_t Type;
  int32_t Size;
  uint8_t Decimals;
};
// Type looks names up with at(), which throws for an unknown column, so the filter texts may use
// these names only.
const std::map<std::string, TColumn> Columns = {
    {"Name", {QORVEL_STRING, 31, 0}},  {"Amount", {QORVEL_INTEGER, 4, 0}}, {"Small", {QORVEL_SMALLINT, 2, 0}},
    {"W", {QORVEL_WORD, 2, 0}},        {"Big", {QORVEL_LARGEINT, 8, 0}},   {"Price", {QORVEL_FLOAT, 8, 0}},
    {"Born", {QORVEL_DATE, 4, 0}},     {"Stamp", {QORVEL_TIMESTAMP, 8, 0}}, {"Cost", {QORVEL_BCD, 34, 2}},
    {"Flag", {QORVEL_BOOLEAN, 2, 0}}};

// The default covers the 8-byte types: Largeint, Float and Timestamp. Strings have no fixed size
// and are sized by their own nodes.
int32_t TypeSize(uint8_t T) {
  switch (T) {
    case QORVEL_BOOLEAN:
    case QORVEL_SMALLINT:
    case QORVEL_WORD:
      return 2;
    case QORVEL_INTEGER:
    case QORVEL_DATE:
    case QORVEL_TIME:
      return 4;
    case QORVEL_BCD:
      return 34;
    default:
      return 8;
  }
}

// Stands in for the verifier: columns from the table, 'd:N' and 'ts:N'
// texts become Date and Timestamp constants, operators get their types.
void Type(TExpToken* T) {
  // Operands that a node does not have, such as the right side of a NOT, arrive here as null.
  if (!T) return;
  // Operands come first because an operator takes its type from theirs.
  Type(T->FLeftExpToken);
  Type(T->FRightExpToken);
  for (TExpToken* A : T->FArgumentExpTokens) Type(A);
  switch (T->FTokenType) {
    case etFIELD: {
      const TColumn& C = Columns.at(T->FFieldName);
      T->FDataType = C.Type;
      T->SetDataSize(C.Size);
      T->FDataDecimals = C.Decimals;
      break;
    }
    case etCONST: {
      if (T->FDataType != QORVEL_STRING) break;
      // S is a copy, which lets the branches below resize and overwrite the buffer the text came
      // from.
      const std::string S(reinterpret_cast<const char*>(T->FValue));
      // rfind from position 0 is a test for a prefix. 'd:2' turns into a four-byte Date constant
      // for day 2.
      if (S.rfind("d:", 0) == 0) {
        const int32_t Day = std::stoi(S.substr(2));
        T->FDataType = QORVEL_DATE;
        T->SetDataSize(4);
        std::memcpy(T->FValue, &Day, 4);
      } else if (S.rfind("ts:", 0) == 0) {
        // Timestamps are counted in milliseconds on the same scale as the days: 'ts:86400000' is
        // the start of day 1.
        const double Ms = std::stod(S.substr(3));
        T->FDataType = QORVEL_TIMESTAMP;
        T->SetDataSize(8);
        std::memcpy(T->FValue, &Ms, 8);
      } else if (S.rfind("s:", 0) == 0) {
        const int16_t V = static_cast<int16_t>(std::stoi(S.substr(2)));
        T->FDataType = QORVEL_SMALLINT;
        T->SetDataSize(2);
        std::memcpy(T->FValue, &V, 2);
      } else if (S.rfind("bcd:", 0) == 0) {
        // The number is in ten-thousandths, so 'bcd:15000' is 1.5 and 'bcd:-15000' is -1.5.
        const TBcd B = CurrToTBCD(static_cast<Currency>(std::stoll(S.substr(4))), 4);
        T->FDataType = QORVEL_BCD;
        T->SetDataSize(34);
        T->FDataDecimals = 4;
        std::memcpy(T->FValue, &B, 34);
      }
      break;
    }
    case etUNARY:
      // NOT gives a Boolean. A sign keeps its operand's type, so -(5) stays an Integer.
      T->FDataType = T->FTokenOperator == eoNOT ? QORVEL_BOOLEAN : T->FLeftExpToken->FDataType;
      T->SetDataSize(TypeSize(T->FDataType));
      break;
    case etBINARY:
      // Relies on the arithmetic operators lying together in the enum from eoADD to eoDIV. Their
      // result type comes from the real verifier, and other binary operators give a Boolean.
      if (T->FTokenOperator >= eoADD && T->FTokenOperator <= eoDIV)
        T->FDataType = TExpressionVerifier::GetBinaryResultDataType(T->FTokenOperator, T->FLeftExpToken->FDataType,
                                                                    T->FRightExpToken->FDataType);
      else
        T->FDataType = QORVEL_BOOLEAN;
      T->SetDataSize(TypeSize(T->FDataType));
      break;
    case etEXTBINARY:
      T->FDataType = QORVEL_BOOLEAN;
      T->SetDataSize(2);
      break;
    case etFUNC:
      // The result has room for as much text as the argument. Other functions keep the type the
      // parser gave them, which is enough for the searches that use them.
      if (T->FTokenOperator == eoUPPER || T->FTokenOperator == eoLOWER) {
        T->FDataType = QORVEL_STRING;
        T->SetDataSize(T->FArgumentExpTokens[0]->FDataSize);
      }
      break;
    default:
      break;
  }
}

// ---- A small evaluator ----------------------------------------------------

using TRow = std::map<std::string, std::optional<long double>>;  // numbers, days, milliseconds
using TTextRow = std::map<std::string, std::optional<std::string>>;

// Used in two ways. Passed to the preparation by std::ref, it folds constants, and Row and Text
// may then be null as long as no field is evaluated. With rows set, it runs a whole filter.
// Results are left in the nodes, and Calls counts the nodes visited, including those reached by
// recursion.
struct TEval {
  const TRow* Row = nullptr;
  const TTextRow* Text = nullptr;
  int32_t Calls = 0;

  // Brings the numeric and date types to one scale so that operands of different types can be
  // compared directly. The null flag is not looked at, so callers test it first.
  static long double Number(const TExpToken* T) {
    switch (T->FDataType) {
      case QORVEL_BOOLEAN:
      case QORVEL_WORD: {
        uint16_t V;
        std::memcpy(&V, T->FValue, 2);
        return V;
      }
      case QORVEL_SMALLINT: {
        int16_t V;
        std::memcpy(&V, T->FValue, 2);
        return V;
      }
      case QORVEL_INTEGER:
      case QORVEL_DATE: {
        int32_t V;
        std::memcpy(&V, T->FValue, 4);
        // A Date becomes milliseconds to meet a Timestamp: day 1 gives 86400000, and the Timestamp
        // 129600000 then lies halfway between day 1 and day 2.
        return T->FDataType == QORVEL_DATE ? static_cast<long double>(V) * 86400000.0L : V;
      }
      case QORVEL_LARGEINT: {
        int64_t V;
        std::memcpy(&V, T->FValue, 8);
        return static_cast<long double>(V);
      }
      case QORVEL_BCD: {
        TBcd B;
        std::memcpy(&B, T->FValue, 34);
        // Currency holds ten-thousandths, so 15000 reads as 1.5.
        return static_cast<long double>(TBCDToCurr(B)) / 10000.0L;
      }
      default: {
        double V;
        std::memcpy(&V, T->FValue, 8);
        return V;
      }
    }
  }
  // Integer types drop the fraction, and the value must fit the type. What is not listed is
  // written as a double, which is why Date, Word and BCD fields are stored by the field branch of
  // the evaluator instead.
  static void SetNumber(TExpToken* T, long double V) {
    switch (T->FDataType) {
      case QORVEL_INTEGER: {
        const int32_t I = static_cast<int32_t>(V);
        std::memcpy(T->FValue, &I, 4);
        break;
      }
      case QORVEL_LARGEINT: {
        const int64_t I = static_cast<int64_t>(V);
        std::memcpy(T->FValue, &I, 8);
        break;
      }
      case QORVEL_SMALLINT: {
        const int16_t I = static_cast<int16_t>(V);
        std::memcpy(T->FValue, &I, 2);
        break;
      }
      default: {
        const double D = static_cast<double>(V);
        std::memcpy(T->FValue, &D, 8);
      }
    }
  }
  // Clears the null flag: conditions in this evaluator are either true or false, even when an
  // operand is null.
  static void SetBool(TExpToken* T, bool B) {
    const uint16_t V = B;
    std::memcpy(T->FValue, &V, 2);
    T->FIsNull = false;
  }
  static bool Bool(const TExpToken* T) {
    uint16_t V;
    std::memcpy(&V, T->FValue, 2);
    return V != 0;
  }
  static std::string Str(const TExpToken* T) { return reinterpret_cast<const char*>(T->FValue); }
  static std::string Upper(std::string S) {
    // The cast to an unsigned byte keeps characters above 127 from becoming negative on the way
    // into AnsiUpperChar.
    for (char& C : S) C = static_cast<char>(AnsiUpperChar(static_cast<uint8_t>(C)));
    return S;
  }
  static bool Like(const std::string& V, const std::string& P, char Esc) {
    // Simple recursive matcher; the texts of these tests are short.
    if (P.empty()) return V.empty();
    // The escape is tested before the wildcards so that an escaped '%' stands for itself. With the
    // pattern ab\%% and '\' as escape, the name ab%x matches a, b and a literal '%', and the last
    // '%' takes the x. An escape at the very end of the pattern is compared as an ordinary
    // character.
    if (Esc && P[0] == Esc && P.size() > 1) return !V.empty() && V[0] == P[1] && Like(V.substr(1), P.substr(2), Esc);
    // A '%' either matches nothing and is dropped, or takes one character and stays for the next.
    if (P[0] == '%') return Like(V, P.substr(1), Esc) || (!V.empty() && Like(V.substr(1), P, Esc));
    if (V.empty()) return false;
    return (P[0] == '_' || P[0] == V[0]) && Like(V.substr(1), P.substr(1), Esc);
  }

  // The left operand decides whether text or numbers are compared. Partial is a number of
  // characters, with 0 meaning the whole text, and both it and CI affect only equality of texts.
  bool Compare(TExpOperator Op, const TExpToken* L, const TExpToken* R, int32_t Partial, bool CI) {
    const bool Text = L->FDataType == QORVEL_STRING;
    if (Op == eoEQ || Op == eoNE) {
      bool Eq;
      // Two nulls are equal and a null differs from any value, so for a null Amount the condition
      // Amount <> 1 is true.
      if (L->FIsNull || R->FIsNull)
        Eq = L->FIsNull && R->FIsNull;
      else if (Text) {
        std::string A = Str(L), B = Str(R);
        // Both sides are cut: with a partial length of 3, Smith and Smi compare equal. A text
        // shorter than that is left whole and so does not match a full prefix.
        if (Partial) A = A.substr(0, static_cast<size_t>(Partial)), B = B.substr(0, static_cast<size_t>(Partial));
        if (CI) A = Upper(A), B = Upper(B);
        // If either side is a Boolean, only zero or not zero counts, so a Flag of 1 equals the
        // constant 5.
        Eq = A == B;
      } else if (L->FDataType == QORVEL_BOOLEAN || R->FDataType == QORVEL_BOOLEAN)
        Eq = (Number(L) != 0) == (Number(R) != 0);
      else
        Eq = Number(L) == Number(R);
      return Op == eoEQ ? Eq : !Eq;
    }
    int C;
    // Ordering of texts does not look at the null flags. A null field holds the empty text and
    // sorts as such.
    if (Text) {
      const std::string A = Str(L), B = Str(R);
      C = A < B ? -1 : A > B;
    } else {
      // In an ordering of numbers, a null satisfies neither side, except that two nulls pass >=
      // and <=, in keeping with their being equal.
      if (L->FIsNull || R->FIsNull) return (Op == eoGE || Op == eoLE) && L->FIsNull && R->FIsNull;
      const long double A = Number(L), B = Number(R);
      C = A < B ? -1 : A > B;
    }
    switch (Op) {
      case eoGT:
        return C > 0;
      case eoLT:
        return C < 0;
      case eoGE:
        return C >= 0;
      default:
        return C <= 0;
    }
  }

  // Evaluates the operands before the node itself and leaves the result in the node's own value
  // buffer. The tree must have been typed first, because the types decide how many bytes are read
  // and written. Running the same tree again for another row simply replaces the values.
  void operator()(TExpToken* T) {
    ++Calls;
    switch (T->FTokenType) {
      case etFIELD: {
        if (T->FDataType == QORVEL_STRING) {
          const auto& V = Text->at(T->FFieldName);
          T->FIsNull = !V;
          // A null text is stored as the empty string, which the text comparisons and Str rely on.
          // Names have to fit the column's 31 bytes.
          std::strcpy(reinterpret_cast<char*>(T->FValue), V ? V->c_str() : "");
        } else {
          const auto& V = Row->at(T->FFieldName);
          T->FIsNull = !V;
          long double X = V ? *V : 0;
          // Date, Word and BCD are written here because SetNumber would store a double for them. X
          // is in days for a Date.
          if (T->FDataType == QORVEL_DATE) {
            const int32_t Day = static_cast<int32_t>(X);
            std::memcpy(T->FValue, &Day, 4);
          } else if (T->FDataType == QORVEL_WORD) {
            const uint16_t U = static_cast<uint16_t>(X);
            std::memcpy(T->FValue, &U, 2);
          } else if (T->FDataType == QORVEL_BCD) {
            const TBcd B = CurrToTBCD(static_cast<Currency>(X * 10000), 2);
            std::memcpy(T->FValue, &B, 34);
          } else {
            SetNumber(T, X);
          }
        }
        break;
      }
      case etUNARY:
        (*this)(T->FLeftExpToken);
        if (T->FTokenOperator == eoNOT)
          SetBool(T, !Bool(T->FLeftExpToken));
        else {
          // The sign is applied even to a null operand; the flag, not the number, tells the parent
          // that there is no value.
          T->FIsNull = T->FLeftExpToken->FIsNull;
          SetNumber(T, T->FTokenOperator == eoMINUS ? -Number(T->FLeftExpToken) : Number(T->FLeftExpToken));
        }
        break;
      case etBINARY:
      case etCOMPARE: {
        TExpToken *L = T->FLeftExpToken, *R = T->FRightExpToken;
        (*this)(L);
        if (T->FTokenOperator == eoAND || T->FTokenOperator == eoOR) {
          // One test serves both operators: OR is settled by a true left side, AND by a false one.
          // For AND with a false left side both sides of the comparison are false, so the result
          // is false and the right side is not evaluated.
          if (Bool(L) == (T->FTokenOperator == eoOR)) {
            SetBool(T, Bool(L));
            break;
          }
          (*this)(R);
          // The left side did not settle the result, so the right side alone is the answer.
          SetBool(T, Bool(R));
          break;
        }
        (*this)(R);
        // Relies on the comparison operators lying together from eoEQ to eoLE. Partial length and
        // case folding are honoured only on etCOMPARE nodes, the kind the preparation produces for
        // a wildcard or a case-insensitive equality on a plain name.
        if (T->FTokenOperator >= eoEQ && T->FTokenOperator <= eoLE) {
          SetBool(T, Compare(T->FTokenOperator, L, R, T->FTokenType == etCOMPARE ? T->FPartialLength : 0,
                             T->FTokenType == etCOMPARE && T->FCaseInsensitive));
          break;
        }
        // Arithmetic with a null gives a null; the number stored beside it is not meaningful.
        T->FIsNull = L->FIsNull || R->FIsNull;
        const long double A = Number(L), B = Number(R);
        SetNumber(T, T->FTokenOperator == eoADD   ? A + B
                     : T->FTokenOperator == eoSUB ? A - B
                     : T->FTokenOperator == eoMUL ? A * B
                                                  : A / B);
        break;
      }
      case etEXTBINARY: {
        for (TExpToken* A : T->FArgumentExpTokens) (*this)(A);
        const auto& A = T->FArgumentExpTokens;
        bool V = false;
        if (T->FTokenOperator == eoLIKE || T->FTokenOperator == eoNOTLIKE) {
          const char Esc = A.size() > 2 ? static_cast<char>(A[2]->FValue[0]) : 0;
          // A null text or pattern makes LIKE false before the negation, so a null name satisfies
          // NOT LIKE.
          V = !A[0]->FIsNull && !A[1]->FIsNull && Like(Str(A[0]), Str(A[1]), Esc);
          if (T->FTokenOperator == eoNOTLIKE) V = !V;
        } else if (T->FTokenOperator == eoIN || T->FTokenOperator == eoNOTIN) {
          // Argument 0 is the tested value and the list starts at 1. The loop ends at the first
          // match.
          for (size_t I = 1; I < A.size() && !V; ++I) V = Compare(eoEQ, A[0], A[I], 0, false);
          if (T->FTokenOperator == eoNOTIN) V = !V;
        } else {
          // Both bounds belong to the range: Amount BETWEEN 1 AND 5 accepts 1 and 5.
          V = Compare(eoGE, A[0], A[1], 0, false) && Compare(eoLE, A[0], A[2], 0, false);
          if (T->FTokenOperator == eoNOTBETWEEN) V = !V;
        }
        SetBool(T, V);
        break;
      }
      case etFUNC: {
        TExpToken* A = T->FArgumentExpTokens[0];
        (*this)(A);
        std::string S = Str(A);
        for (char& C : S)
          C = static_cast<char>(T->FTokenOperator == eoUPPER ? AnsiUpperChar(static_cast<uint8_t>(C))
                                                             : AnsiLowerChar(static_cast<uint8_t>(C)));
        T->FIsNull = A->FIsNull;
        // The node is sized to the result and its terminator before the copy, so folding
        // UPPER('smi') leaves a 4-byte constant.
        T->SetDataSize(static_cast<int32_t>(S.size()) + 1);
        std::memcpy(T->FValue, S.c_str(), S.size() + 1);
        break;
      }
      default:
        break;
    }
  }
};

// ---- Printing ---------------------------------------------------------------

std::string Show(const TExpToken* T) {
  // A missing node is printed rather than skipped, so a lost operand shows up in the expected
  // text.
  if (!T) return "nil";
  const std::string& Op = test::OperatorNames()[T->FTokenOperator];
  switch (T->FTokenType) {
    case etCONST: {
      std::string S;
      // The type is part of the printed value, so a table entry proves the conversion and not just
      // the number: 5s is a Smallint, 0w a Word, d1 a Date, ts172800000 a Timestamp in
      // milliseconds and bcd10000 a BCD of 1.
      switch (T->FDataType) {
        case QORVEL_SMALLINT: {
          int16_t V;
          std::memcpy(&V, T->FValue, 2);
          S = std::to_string(V) + "s";
          break;
        }
        case QORVEL_WORD: {
          uint16_t V;
          std::memcpy(&V, T->FValue, 2);
          S = std::to_string(V) + "w";
          break;
        }
        case QORVEL_DATE: {
          int32_t V;
          std::memcpy(&V, T->FValue, 4);
          S = "d" + std::to_string(V);
          break;
        }
        case QORVEL_TIMESTAMP: {
          double V;
          std::memcpy(&V, T->FValue, 8);
          S = "ts" + std::to_string(static_cast<int64_t>(V));
          break;
        }
        case QORVEL_BCD: {
          TBcd B;
          std::memcpy(&B, T->FValue, 34);
          S = "bcd" + std::to_string(TBCDToCurr(B));
          break;
        }
        default:
          S = test::PrintConstant(*T);
      }
      // The exclamation mark makes FInvalidValue visible, as in 32767s! for a clamped 40000.
      return T->FInvalidValue ? S + "!" : S;
    }
    case etFIELD:
      return T->FFieldName;
    case etUNARY:
      return "(" + Op + " " + Show(T->FLeftExpToken) + ")";
    case etBINARY:
    case etCOMPARE: {
      std::string Head = Op;
      // Sets the rewritten comparison apart from a plain one: an equality on the first three
      // characters prints as cmp=/3, and /ci follows when case is ignored.
      if (T->FTokenType == etCOMPARE) Head = "cmp" + Head;
      if (T->FPartialLength) Head += "/" + std::to_string(T->FPartialLength);
      if (T->FCaseInsensitive) Head += "/ci";
      return "(" + Head + " " + Show(T->FLeftExpToken) + " " + Show(T->FRightExpToken) + ")";
    }
    // Functions and predicates such as IN keep their operands in the argument list, so they are
    // all printed in order after the operator.
    default: {
      std::string S = "(" + Op + (T->FCaseInsensitive ? "/ci" : "");
      for (const TExpToken* A : T->FArgumentExpTokens) S += " " + Show(A);
      return S + ")";
    }
  }
}

// Owns its tree and frees it at the end of the scope, also when a check throws. A null root is
// fine. It must not be copied, as both copies would free the same nodes.
struct TTree {
  TExpToken* Root = nullptr;
  explicit TTree(TExpToken* R = nullptr) : Root(R) {}
  ~TTree() { FreeExpressionTokens(Root); }
};

// Goes from text to a typed tree that the preparation can take, with the small typer in place of
// the verifier. The caller owns the result and normally wraps it in a TTree.
TExpToken* ParseTyped(const std::string& Text) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  P.SetExpression(Text, 1, 1);
  P.NextToken();
  TExpToken* T = P.ParseExpression1(TParseOptions{pmAllowExtPredicates, pmAllowAggregates});
  Type(T);
  return T;
}

std::string Prepared(const std::string& Text, bool CaseInsensitive = false, bool NoPartial = false) {
  TTree In(ParseTyped(Text));
  // The copy is taken before the preparation so that the check below can tell whether the input
  // tree was modified. Being in this helper, it applies to each table entry that goes through it.
  TTree Before(CopyExpressionTokens(In.Root));
  TEval Eval;
  // std::ref keeps the evaluator itself in use instead of a copy of it.
  TTree Out(BuildNextFilterExpression(In.Root, std::ref(Eval), CaseInsensitive, NoPartial));
  EXPECT_TRUE(CompareExpressionTokens(In.Root, Before.Root)) << "input changed: " << Text;
  return Show(Out.Root);
}

// The two flags come last with defaults, so most entries need only the text and the expected tree.
struct TCase {
  const char* Text;
  const char* Expected;
  bool CaseInsensitive = false;
  bool NoPartial = false;
};

// A trailing run of '*' in an equality, or of '%' in LIKE, becomes a comparison of the leading
// characters: 'ab**' leaves 'ab' and a partial length of 2. A wildcard in the middle or in an
// ordering stays as it is. A pattern made of nothing else becomes a comparison of two true
// constants, which = makes true and <> makes false for each row.
TEST(FilterPrep, PreparedTrees) {
  // UPPER on both sides folds the constant and marks the comparison case-insensitive, while UPPER
  // against LOWER is only folded, since the two cannot be treated as one case rule. For IN, one
  // list item with the other function is enough to drop the mark. Constant parts shrink to one
  // value, as 2 * 3 + 1 does to 7, and a constant takes the type of the column it is compared
  // with.
  const TCase Cases[] = {
      {"Name = 'Smi*'", "(cmp=/3 Name 'Smi')"},
      {"Name = 'Smi*'", "(= Name 'Smi*')", false, true},
      {"Name = 'Smi*'", "(cmp=/ci Name 'Smi*')", true, true},
      {"Name = 'Smith'", "(cmp=/ci Name 'Smith')", true},
      {"Name = 'Smith'", "(= Name 'Smith')"},
      {"Name <> 'ab**'", "(cmp<>/2 Name 'ab')"},
      {"Name = 'a*b'", "(= Name 'a*b')"},
      {"Name > 'Smi*'", "(> Name 'Smi*')"},
      {"Name = '*'", "(= true true)"},
      {"Name <> '**'", "(<> true true)"},
      {"Name LIKE 'Smi%'", "(cmp=/3 Name 'Smi')"},
      {"Name NOT LIKE 'Smi%%'", "(cmp<>/3 Name 'Smi')"},
      {"Name LIKE 'S_i%'", "(LIKE Name 'S_i%')"},
      {"Name LIKE 'ab\\%%' ESCAPE '\\'", "(cmp=/3 Name 'ab%')"},
      {"Name LIKE 'ab\\%' ESCAPE '\\'", "(LIKE Name 'ab\\%' '\\')"},
      {"Name LIKE '\\%' ESCAPE '\\'", "(LIKE Name '\\%' '\\')"},
      {"Name LIKE '%'", "(= true true)"},
      {"Name NOT LIKE '%'", "(<> true true)"},
      {"UPPER(Name) = UPPER('smi')", "(=/ci (UPPER Name) 'SMI')"},
      {"UPPER(Name) = LOWER('SMI')", "(= (UPPER Name) 'smi')"},
      {"UPPER(Name) LIKE UPPER('s%')", "(cmp=/1/ci (UPPER Name) 'S')"},
      {"UPPER(Name) IN (UPPER('a'), UPPER('b'))", "(IN/ci (UPPER Name) 'A' 'B')"},
      {"UPPER(Name) IN (UPPER('a'), LOWER('b'))", "(IN (UPPER Name) 'A' 'b')"},
      {"NOT (1 = 2)", "true"},
      {"-(5) < Amount", "(< -5 Amount)"},
      {"Amount > 2 * 3 + 1", "(> Amount 7)"},
      {"Amount + (2 * 3) > 1", "(> (+ Amount 6) 1)"},
      {"Amount IN (1, 1 + 1)", "(IN Amount 1 2)"},
      {"Amount BETWEEN 1 AND 2 + 3", "(BETWEEN Amount 1 5)"},
      {"Price > 1", "(> Price 1.0)"},
      {"Big = 5", "(= Big 5L)"},
      {"Small = 5", "(= Small 5s)"},
      {"Born = 'ts:86400000'", "(= Born d1)"},
      {"Stamp = 'd:2'", "(= Stamp ts172800000)"},
      {"Cost = 1", "(= Cost bcd10000)"},
      {"Flag = 5", "(= Flag true)"},
      {"NOT (Amount = 1) AND Name = 'x*'", "(AND (NOT (= Amount 1)) (cmp=/1 Name 'x'))"},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(Prepared(C.Text, C.CaseInsensitive, C.NoPartial), C.Expected)
        << C.Text << (C.CaseInsensitive ? " ci" : "") << (C.NoPartial ? " nopartial" : "");
}

// Constants that do not convert exactly to the compared type: the prepared
// filter is its exact bound or constant result, or keeps the mixed
// comparison, and it selects the same rows as the original.
TEST(FilterPrep, ConstantsThatDoNotFit) {
  // An ordering moves to the nearest value the column can hold on the right side: Amount > 1.5
  // needs at least 2, Amount < 1.5 at most 1, and Amount <= -1.5 at most -2, not the -1 that
  // truncation gives. An equality no value can meet becomes a constant result. 129600000 ms is a
  // day and a half, so Born after it starts at day 2. IN and BETWEEN keep their fractional
  // constants.
  const TCase Cases[] = {
      {"Amount = 1.5", "(<> true true)"},
      {"Amount <> 1.5", "(= true true)"},
      {"Amount > 1.5", "(>= Amount 2)"},
      {"Amount >= 1.5", "(>= Amount 2)"},
      {"Amount < 1.5", "(<= Amount 1)"},
      {"Amount <= -1.5", "(<= Amount -2)"},
      {"Amount > -1.5", "(>= Amount -1)"},
      {"Amount = 1.0", "(= Amount 1)"},
      {"Amount > 3000000000", "(<> true true)"},
      {"Amount < 3000000000", "(<= Amount 2147483647)"},
      {"Amount >= -3000000000", "(>= Amount -2147483648)"},
      {"Amount > 1e300", "(<> true true)"},
      {"Small = 40000", "(<> true true)"},
      {"Small <> 40000", "(= true true)"},
      {"Small < 40000", "(<= Small 32767s)"},
      {"Small > 32766.5", "(>= Small 32767s)"},
      {"W = -1", "(<> true true)"},
      {"W > -1", "(>= W 0w)"},
      {"W < 70000", "(<= W 65535w)"},
      {"W = 's:-5'", "(<> true true)"},
      {"Amount > 'bcd:15000'", "(>= Amount 2)"},
      {"Amount = 'bcd:20000'", "(= Amount 2)"},
      {"Amount < 'bcd:-15000'", "(<= Amount -2)"},
      {"Born = 'ts:129600000'", "(<> true true)"},
      {"Born > 'ts:129600000'", "(>= Born d2)"},
      {"Born <= 'ts:129600000'", "(<= Born d1)"},
      {"Born < 'ts:172800000'", "(< Born d2)"},
      {"Amount IN (1.5, 2)", "(IN Amount 1.5 2)"},
      {"Amount BETWEEN 0.5 AND 2.5", "(BETWEEN Amount 0.5 2.5)"},
      {"Cost = 1.23456", "(= Cost 1.23456)"},
      {"Price = 9007199254740993", "(= Price 9007199254740993L)"},
  };
  // The last entry keeps its Largeint because 9007199254740993 is one more than 2 to the power 53
  // and has no exact double. Converting it would make it equal to its neighbour 9007199254740992.
  for (const TCase& C : Cases) EXPECT_EQ(Prepared(C.Text), C.Expected) << C.Text;

  // The same rows from the original and the prepared filter.
  std::vector<TRow> Rows;
  // Includes both ends of the Integer range, since clamped filters such as Amount <= 2147483647
  // must still accept the largest value, and a null, which they must not accept.
  const std::optional<long double> Amounts[] = {std::nullopt, -2147483648.0L, -3, -2, -1, 0, 1, 2, 3,
                                                2147483647.0L};
  // Holds 32766 and 32767, the values on either side of the 32766.5 used in the table.
  const std::optional<long double> Smalls[] = {std::nullopt, -32768, -1, 0, 1, 32766, 32767};
  const std::optional<long double> Words[] = {std::nullopt, 0, 1, 65534, 65535};
  const std::optional<long double> Days[] = {std::nullopt, 0, 1, 2, 3};
  // Ten rows are enough for each listed value to occur at least once in its column. The remainders
  // repeat the shorter lists.
  for (size_t I = 0; I < 10; ++I)
    Rows.push_back(TRow{{"Amount", Amounts[I % 10]},
                        {"Small", Smalls[I % 7]},
                        {"W", Words[I % 5]},
                        {"Born", Days[I % 5]},
                        {"Cost", Amounts[(I + 3) % 10]},
                        {"Price", Amounts[(I + 5) % 10]}});
  // Thirty-five rows, 7 times 5, bring each Small together with each W. The factors 3 and 7 share
  // no divisor with 10, so Amount and Price still run through all ten of their values.
  for (size_t I = 0; I < 35; ++I)
    Rows.push_back(TRow{{"Amount", Amounts[(I * 3) % 10]},
                        {"Small", Smalls[I % 7]},
                        {"W", Words[I % 5]},
                        {"Born", Days[(I * 2) % 5]},
                        {"Cost", Amounts[I % 10]},
                        {"Price", Amounts[(I * 7) % 10]}});
  const TTextRow Texts{{"Name", std::string("x")}};
  for (const TCase& C : Cases) {
    TTree In(ParseTyped(C.Text));
    TEval Fold;
    TTree Out(BuildNextFilterExpression(In.Root, std::ref(Fold), false, false));
    for (const TRow& R : Rows) {
      // The same evaluator and row serve both trees, so a difference in the answer can only come
      // from the rewriting.
      TEval E{&R, &Texts};
      E(In.Root);
      E(Out.Root);
      EXPECT_EQ(TEval::Bool(In.Root), TEval::Bool(Out.Root)) << C.Text;
    }
  }
}

TEST(FilterPrep, WildcardRowsMatchTheOriginal) {
  // ('*' is a wildcard only to prepared filters; '%' is one to both.)
  const char* Filters[] = {"Name LIKE '%'",
                           "Name NOT LIKE '%'",    "Name LIKE 'Sm%'",      "Name NOT LIKE 'Sm%'",
                           "Name LIKE 'ab\\%%' ESCAPE '\\'", "UPPER(Name) LIKE UPPER('sm%')"};
  // Chosen around the patterns: Sm is exactly the prefix and S is shorter than it, smith differs
  // only in case, and ab%x has the literal '%' that the escaped pattern asks for while ab lacks
  // it.
  const std::optional<std::string> Names[] = {std::nullopt, "", "Smith", "Sm", "smith", "ab%x", "ab", "S"};
  for (const char* F : Filters) {
    TTree In(ParseTyped(F));
    TEval Fold;
    TTree Out(BuildNextFilterExpression(In.Root, std::ref(Fold), false, false));
    for (const auto& N : Names) {
      const TTextRow Row{{"Name", N}};
      TEval E{nullptr, &Row};
      E(In.Root);
      E(Out.Root);
      // A null name holds the empty text: '*' and '%' select it as the
      // prepared constant comparison does.
      if (!N && std::string(F).find("LIKE '%'") != std::string::npos) continue;
      // For a null name the other filters agree in both forms. LIKE 'Sm%' is false since a null
      // does not match, and the prepared equality is false since a null differs from a constant;
      // the negated forms are both true.
      EXPECT_EQ(TEval::Bool(In.Root), TEval::Bool(Out.Root)) << F << " on " << N.value_or("null");
    }
  }
}

TEST(FilterPrep, ParentsAreTheNewTreeAndErrorsPass) {
  TTree In(ParseTyped("Amount > 1 AND UPPER(Name) = 'A'"));
  TEval Eval;
  TTree Out(BuildNextFilterExpression(In.Root, std::ref(Eval), false, false));
  // The parent links must lead through the new nodes, down to function arguments. A link left on
  // the input tree would dangle once that tree is freed.
  EXPECT_EQ(Out.Root->FUpperExpToken, nullptr);
  EXPECT_EQ(Out.Root->FLeftExpToken->FUpperExpToken, Out.Root);
  EXPECT_EQ(Out.Root->FRightExpToken->FLeftExpToken->FUpperExpToken, Out.Root->FRightExpToken);
  EXPECT_EQ(Out.Root->FRightExpToken->FLeftExpToken->GetArgumentExpToken(0)->FUpperExpToken,
            Out.Root->FRightExpToken->FLeftExpToken);
  EXPECT_EQ(Eval.Calls, 2);  // the two constants, once each

  TTree Fails(ParseTyped("Amount > 1 + 1"));
  // Stands for an evaluator that fails while folding 1 + 1. The exception has to reach the caller
  // unchanged.
  auto Throwing = [](TExpToken*) { throw EOverflow("Floating point overflow"); };
  EXPECT_THROW(BuildNextFilterExpression(Fails.Root, Throwing, false, false), EOverflow);
  // The throwing evaluator also shows that a null filter returns null without evaluating anything.
  EXPECT_EQ(BuildNextFilterExpression(nullptr, Throwing, false, false), nullptr);
}

// Separates the four outcomes. A value outside the target's range is Clamped to the nearest end
// and marked invalid. One that only loses a fraction is Inexact and not marked. Exact loses
// nothing, and NoRule means the pair of types has no conversion.
TEST(FilterPrep, ConvertConstantRules) {
  struct TConv {
    uint8_t From;
    double Value;  // read in the source type
    uint8_t To;
    TConvertResult Result;
    double Expected;
    bool Invalid;
  };
  // Fractions are cut towards zero, so 1.5 gives 1 and -1.5 gives -1. That alone is not a correct
  // bound for a negative constant, so the filter rewriting has to adjust it by the operator, as it
  // does in turning Amount <= -1.5 into Amount <= -2.
  const TConv Cases[] = {
      {QORVEL_INTEGER, 40000, QORVEL_SMALLINT, TConvertResult::Clamped, 32767, true},
      {QORVEL_INTEGER, -40000, QORVEL_SMALLINT, TConvertResult::Clamped, -32768, true},
      {QORVEL_WORD, 40000, QORVEL_SMALLINT, TConvertResult::Clamped, 32767, true},
      {QORVEL_SMALLINT, -5, QORVEL_WORD, TConvertResult::Clamped, 0, true},
      {QORVEL_INTEGER, 70000, QORVEL_WORD, TConvertResult::Clamped, 65535, true},
      {QORVEL_FLOAT, 1.5, QORVEL_INTEGER, TConvertResult::Inexact, 1, false},
      {QORVEL_FLOAT, -1.5, QORVEL_INTEGER, TConvertResult::Inexact, -1, false},
      {QORVEL_FLOAT, 3e9, QORVEL_INTEGER, TConvertResult::Clamped, 2147483647, true},
      {QORVEL_FLOAT, 1e30, QORVEL_LARGEINT, TConvertResult::Clamped, 9223372036854775807.0, true},
      {QORVEL_LARGEINT, 5e9, QORVEL_INTEGER, TConvertResult::Clamped, 2147483647, true},
      {QORVEL_SMALLINT, -7, QORVEL_LARGEINT, TConvertResult::Exact, -7, false},
      {QORVEL_INTEGER, 3, QORVEL_BOOLEAN, TConvertResult::Exact, 1, false},
      {QORVEL_BOOLEAN, 1, QORVEL_INTEGER, TConvertResult::Exact, 1, false},
      {QORVEL_INTEGER, 3, QORVEL_FLOAT, TConvertResult::Exact, 3, false},
      {QORVEL_TIMESTAMP, 86400000.0 * 5 + 1000, QORVEL_DATE, TConvertResult::Inexact, 5, false},
      {QORVEL_TIMESTAMP, 86400000.0 * 5, QORVEL_DATE, TConvertResult::Exact, 5, false},
      {QORVEL_DATE, 5, QORVEL_TIMESTAMP, TConvertResult::Exact, 86400000.0 * 5, false},
      {QORVEL_INTEGER, 5, QORVEL_TIME, TConvertResult::NoRule, 0, false},
      {QORVEL_BOOLEAN, 1, QORVEL_FLOAT, TConvertResult::NoRule, 0, false},
      {QORVEL_INTEGER, 5, QORVEL_DATE, TConvertResult::NoRule, 0, false},
  };
  for (const TConv& C : Cases) {
    // Both buffers are larger than the 34 bytes of a BCD, the widest fixed-size value used here.
    uint8_t Src[64] = {}, Dst[64] = {};
    // Writes the number in the storage form of the source type, because ConvertConstant reads raw
    // bytes. Float and Timestamp are doubles already and are copied as they are.
    switch (C.From) {
      case QORVEL_SMALLINT: {
        const int16_t V = static_cast<int16_t>(C.Value);
        std::memcpy(Src, &V, 2);
        break;
      }
      case QORVEL_WORD:
      case QORVEL_BOOLEAN: {
        const uint16_t V = static_cast<uint16_t>(C.Value);
        std::memcpy(Src, &V, 2);
        break;
      }
      case QORVEL_INTEGER:
      case QORVEL_DATE: {
        const int32_t V = static_cast<int32_t>(C.Value);
        std::memcpy(Src, &V, 4);
        break;
      }
      case QORVEL_LARGEINT: {
        const int64_t V = static_cast<int64_t>(C.Value);
        std::memcpy(Src, &V, 8);
        break;
      }
      default:
        std::memcpy(Src, &C.Value, 8);
    }
    // Starts as the opposite of the expected flag, so the check passes only if the call writes it,
    // also when there is no rule.
    bool Invalid = !C.Invalid;
    EXPECT_EQ(ConvertConstant(C.From, Src, C.To, 0, Dst, Invalid), C.Result) << int(C.From) << "->" << int(C.To);
    EXPECT_EQ(Invalid, C.Invalid) << int(C.From) << "->" << int(C.To);
    // Without a rule there is no converted value to look at.
    if (C.Result == TConvertResult::NoRule) continue;
    TExpToken T;
    T.FDataType = C.To;
    // A new node already has a buffer of 1024 bytes, so the whole destination fits without sizing
    // it first.
    std::memcpy(T.FValue, Dst, 64);
    // Number returns a Date in milliseconds, so the expected day is scaled to match. The largest
    // Largeint rounds to the same double on both sides.
    EXPECT_EQ(static_cast<double>(TEval::Number(&T)), C.To == QORVEL_DATE ? C.Expected * 86400000.0 : C.Expected)
        << int(C.From) << "->" << int(C.To);
  }
  // BCD destinations are made with the destination's decimals.
  uint8_t Src[8], Dst[64];
  // With two decimals 1.235 is rounded to 1.24, which is 12400 in ten-thousandths, and reported as
  // Inexact. The integer 12 becomes 120000 with nothing lost.
  const double F = 1.235;
  std::memcpy(Src, &F, 8);
  bool Invalid;
  EXPECT_EQ(ConvertConstant(QORVEL_FLOAT, Src, QORVEL_BCD, 2, Dst, Invalid), TConvertResult::Inexact);
  TBcd B;
  std::memcpy(&B, Dst, 34);
  EXPECT_EQ(TBCDToCurr(B), 12400);
  const int32_t I = 12;
  std::memcpy(Src, &I, 4);
  EXPECT_EQ(ConvertConstant(QORVEL_INTEGER, Src, QORVEL_BCD, 2, Dst, Invalid), TConvertResult::Exact);
  std::memcpy(&B, Dst, 34);
  EXPECT_EQ(TBCDToCurr(B), 120000);
}

// The first argument only supplies the target type, here Smallint, and the second supplies the
// value. 40000 comes back as 32767 with the invalid mark, in a node of its own that the caller
// must free. Its literal is empty because the source text no longer describes the value.
TEST(FilterPrep, EvaluateConstantClampsAndMarks) {
  TTree Ref(ParseTyped("Small"));
  TTree Sub(ParseTyped("40000"));
  TEval Eval;
  TConvertResult R;
  TTree C(EvaluateConstant(Ref.Root, Sub.Root, std::ref(Eval), &R));
  EXPECT_EQ(Show(C.Root), "32767s!");
  EXPECT_EQ(R, TConvertResult::Clamped);
  EXPECT_EQ(C.Root->FTokenType, etCONST);
  EXPECT_TRUE(C.Root->FTokenLiteral.empty());
}

// An Escape of 0 means that there is none.
TEST(FilterPrep, EndsWithWildCard) {
  struct TW {
    const char* Text;
    char Escape;
    bool Expected;
  };
  // The wildcards must form one run at the end of the text. In a*b* the first one stands earlier
  // and spoils it, but in a\*b* it is escaped and counts as text. After abc\* no unescaped
  // wildcard is left, while a\** still ends with one.
  const TW Cases[] = {{"abc*", 0, true},    {"ab**", 0, true},    {"a\\*b*", '\\', true}, {"***", 0, true},
                      {"a*b", 0, false},    {"a*b*", 0, false},   {"abc\\*", '\\', false}, {"abc", 0, false},
                      {"", 0, false},       {"a*", 0, true},      {"\\*", '\\', true},    {"*a", 0, false},
                      {"a**b", 0, false},   {"a\\**", '\\', true}};
  for (const TW& C : Cases) EXPECT_EQ(EndsWithWildCard(C.Text, "*", C.Escape), C.Expected) << C.Text;
}

TEST(FilterPrep, RewritesAndSearches) {
  TTree T(ParseTyped("5 < Amount"));
  // Swapping the operands has to mirror the operator as well, or the condition would change its
  // meaning: 5 < Amount turns into Amount > 5.
  ReverseBinaryTokenOperator(T.Root);
  EXPECT_EQ(Show(T.Root), "(> Amount 5)");
  // ReverseBinaryOperator changes the operator alone and needs no operands. Equality and
  // inequality read the same from both sides and map to themselves.
  for (auto [From, To] : {std::pair{eoGE, eoLE}, {eoEQ, eoEQ}, {eoNE, eoNE}, {eoLT, eoGT}}) {
    TExpToken N;
    N.FTokenOperator = From;
    ReverseBinaryOperator(&N);
    EXPECT_EQ(N.FTokenOperator, To);
  }

  // Two conditions under different AND nodes change places.
  TTree A(ParseTyped("(Amount = 1 AND Small = 2) AND (W = 3 AND Price = 4)"));
  TExpToken* L = A.Root->FLeftExpToken;
  TExpToken* R = A.Root->FRightExpToken;
  // SwitchTokens receives only the two conditions, so their parent links are the way to the slots
  // that hold them. They are set here by hand for all four conditions.
  for (TExpToken* P : {L, R}) P->FLeftExpToken->FUpperExpToken = P->FRightExpToken->FUpperExpToken = P;
  TExpToken* Small = L->FRightExpToken;
  TExpToken* W = R->FLeftExpToken;
  SwitchTokens(Small, W);
  EXPECT_EQ(Show(A.Root), "(AND (AND (= Amount 1) (= W 3)) (AND (= Small 2) (= Price 4)))");
  // The links have to follow the move, otherwise a second swap would start from the wrong parent.
  EXPECT_EQ(Small->FUpperExpToken, R);
  EXPECT_EQ(W->FUpperExpToken, L);

  // The chain starts as null. The first condition becomes the chain itself, and the next one is
  // joined to it under a new AND node. The chain takes over the trees it is given, so one call
  // frees them together.
  TExpToken* Chain = nullptr;
  AddTokens(Chain, ParseTyped("Amount = 1"));
  EXPECT_EQ(Show(Chain), "(= Amount 1)");
  AddTokens(Chain, ParseTyped("Small = 2"));
  EXPECT_EQ(Show(Chain), "(AND (= Amount 1) (= Small 2))");
  EXPECT_EQ(Chain->FTokenLiteral, "AND");
  EXPECT_EQ(Chain->FDataType, QORVEL_BOOLEAN);
  FreeExpressionTokens(Chain);

  struct TS {
    const char* Text;
    bool Fields, Outside, Constants, Nots, TextSearch, Aggregates;
  };
  // A field inside an aggregate counts as a field but not as one outside aggregates; SUM(Amount) +
  // Price has both kinds. TEXTSEARCH and UPPER are functions without being aggregates, so their
  // fields count as outside. These trees are searched as parsed, which is why NOT (1 = 2) still
  // has its NOT and its constants.
  const TS Searches[] = {
      {"SUM(Amount)", true, false, false, false, false, true},
      {"SUM(Amount) + Price", true, true, false, false, false, true},
      {"NOT (1 = 2)", false, false, true, true, false, false},
      {"TEXTSEARCH('a' IN Name)", true, true, true, false, true, false},
      {"UPPER(Name) LIKE 'a%'", true, true, true, false, false, false},
  };
  for (const TS& S : Searches) {
    TTree X(ParseTyped(S.Text));
    EXPECT_EQ(ContainsFields(X.Root), S.Fields) << S.Text;
    EXPECT_EQ(ContainsFieldsOutsideAggregates(X.Root), S.Outside) << S.Text;
    EXPECT_EQ(ContainsConstants(X.Root), S.Constants) << S.Text;
    EXPECT_EQ(ContainsNots(X.Root), S.Nots) << S.Text;
    EXPECT_EQ(ContainsTextSearch(X.Root), S.TextSearch) << S.Text;
    EXPECT_EQ(ContainsAggregates(X.Root), S.Aggregates) << S.Text;
  }
}

// The text is rebuilt from the nodes and need not equal the input. Words between function
// arguments, such as FROM and FOR, come out as commas, and LIKE prints its escape character
// without the word ESCAPE.
TEST(FilterPrep, ExpressionLiteral) {
  const std::pair<const char*, const char*> Cases[] = {
      {"EXTRACT(YEAR FROM Born)", "EXTRACT(YEAR,Born)"},
      {"Amount IN (1, 2)", "Amount IN (1 , 2)"},
      {"Amount BETWEEN 1 AND 5", "Amount BETWEEN 1 AND 5"},
      {"Name LIKE 'a%' ESCAPE '\\'", "Name LIKE 'a%' '\\'"},
      {"NOT Amount = 1 AND -Amount > 2", "NOT Amount = 1 AND -Amount > 2"},
      {"TRIM(LEADING 'x' FROM Name)", "TRIM(LEADING 'x',Name)"},
      {"SUBSTRING(Name FROM 1 FOR 2)", "SUBSTRING(Name,1,2)"},
      {"CAST(Amount AS VARCHAR(20))", "CAST(Amount,VARCHAR(20))"},
  };
  for (const auto& [Text, Expected] : Cases) {
    TExpressionParser P(nullptr);
    P.FErrorCode = QORVEL_INVALIDFILTER;
    P.SetExpression(Text, 1, 1);
    P.NextToken();
    // The tree is not typed here, so the literals are built from what the parser alone has stored.
    TTree T(P.ParseExpression1(TParseOptions{pmAllowExtPredicates}));
    // The verifier sizes a CAST to text from its length argument.
    if (T.Root->FTokenOperator == eoCAST) T.Root->SetDataSize(21);
    EXPECT_EQ(BuildExpressionLiteral(T.Root), Expected) << Text;
  }
  // A missing filter gives an empty text, not a failure.
  EXPECT_EQ(BuildExpressionLiteral(nullptr), "");
}

}  // namespace
}  // namespace qorvel
