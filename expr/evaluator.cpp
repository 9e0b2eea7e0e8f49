// The walk over a verified tree, the NULL rules, the predicates, the unary
// and binary operators and the comparisons for every pair of operand types.
#include "expr/evaluator.h"

#include <cmath>
#include <cstring>
#include <new>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/evalvalues.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "expr/evaltext.h"

namespace qorvel {

using namespace evalvalues;

namespace {

// EvaluateNextToken ends here once Depth passes MaxWalkDepth. Kept out of line and marked cold so
// that the check costs the walk only a compare.
[[noreturn, gnu::cold, gnu::noinline]] void TooDeep() {
  DataEngine()->RaiseError(QORVEL_SQLPARSE, TErrorContext{.Message = "Internal error: expression nested too deeply"});
}

// -1, 0 or 1 of two text values under the locale; a null value reads as the
// empty text.
int32_t CompareTexts(uint32_t LocaleID, TExpToken* L, TExpToken* R, uint32_t Count, bool CaseInsensitive) {
  size_t LL = L->FIsNull ? 0 : TextLength(L);
  size_t RL = R->FIsNull ? 0 : TextLength(R);
  // A Count of 0 compares the whole texts. Otherwise both lengths are capped, so with Count 3
  // "abcdef" and "abcxyz" compare equal, while "ab" still differs from "abc".
  if (Count > 0) {
    if (LL > Count) LL = Count;
    if (RL > Count) RL = Count;
  }
  return CompareLocaleText(LocaleID, reinterpret_cast<const char*>(L->FValue), LL,
                           reinterpret_cast<const char*>(R->FValue), RL, CaseInsensitive);
}

// Turns a three-way result into the operator's answer; an operator that is not a comparison gives
// false.
[[gnu::always_inline]] inline bool Decide(TExpOperator Op, int32_t C) {
  switch (Op) {
    case eoEQ:
      return C == 0;
    case eoNE:
      return C != 0;
    case eoGT:
      return C > 0;
    case eoLT:
      return C < 0;
    case eoGE:
      return C >= 0;
    case eoLE:
      return C <= 0;
    default:
      return false;
  }
}

// The operator applied to two values; with a NaN only <> holds.
template <typename T>
[[gnu::always_inline]] inline bool DecideValues(TExpOperator Op, T A, T B) {
  switch (Op) {
    case eoEQ:
      return A == B;
    case eoNE:
      return !(A == B);
    case eoGT:
      return A > B;
    case eoLT:
      return A < B;
    case eoGE:
      return A >= B;
    case eoLE:
      return A <= B;
    default:
      return false;
  }
}

// A range test: the comparison operators must stay contiguous in the enumeration, with eoEQ first
// and eoLE last.
bool IsComparison(TExpOperator Op) { return Op >= eoEQ && Op <= eoLE; }

// The NULL rules of the comparisons on non-text operands (and of equality
// on all): true when they decide, with the answer in Result.
bool NullDecides(TExpOperator Op, bool LNull, bool RNull, bool& Result) {
  if (!LNull && !RNull) return false;
  // Two nulls count as equal, so =, >= and <= hold for them. With a single null only <> holds. >
  // and < are false in both cases.
  const bool Both = LNull && RNull;
  switch (Op) {
    case eoEQ:
    case eoGE:
    case eoLE:
      Result = Both;
      break;
    case eoNE:
      Result = !Both;
      break;
    default:
      Result = false;
      break;
  }
  return true;
}

[[gnu::noinline]] void CompareGeneral(TExpOperator Op, TExpToken* L, TExpToken* R, TExpToken* Res, uint32_t LocaleID) {
  const uint8_t LT = L->FDataType, RT = R->FDataType;
  const bool Ordering = Op != eoEQ && Op != eoNE;
  bool Answer = false;
  // Ordering of texts ignores the null flags (a null text reads as empty);
  // equality always follows the NULL rules.
  if (IsText(LT) && Ordering) {
    // An untyped null on the right takes part only in >= and <=, again as the empty text: 'abc' >=
    // NULL is true and 'abc' <= NULL is false. A text ordered against any other type is false.
    if (IsText(RT) || (RT == 0 && R->FIsNull && (Op == eoGE || Op == eoLE)))
      Answer = Decide(Op, CompareTexts(LocaleID, L, R, 0, false));
    PutBool(Res, Answer);
    return;
  }
  // Past this point both operands are non-null, so the branches below read the values without
  // testing the flags.
  if (NullDecides(Op, L->FIsNull, R->FIsNull, Answer)) {
    PutBool(Res, Answer);
    return;
  }
  const uint8_t L8 = LT, R8 = RT;
  if (IsInteger(L8) && IsInteger(R8)) {
    Answer = DecideValues(Op, GetInteger(L), GetInteger(R));
  } else if ((IsInteger(L8) || L8 == QORVEL_FLOAT) && (IsInteger(R8) || R8 == QORVEL_FLOAT)) {
    Answer = DecideValues(Op, GetNumber(L), GetNumber(R));
  } else if (IsText(L8) && IsText(R8)) {
    Answer = Decide(Op, CompareTexts(LocaleID, L, R, 0, false));
  } else if (IsInteger(L8) && R8 == QORVEL_BCD) {
    // A currency value is an integer scaled by 10000, so the plain integer is scaled to match: 5
    // against 5.0001 becomes 50000 against 50001. The product is formed in 128 bits because a
    // large 64-bit integer times 10000 would overflow.
    Answer = DecideValues(Op, Int128(GetInteger(L)) * 10000, Int128(GetCurrency(R)));
  } else if (L8 == QORVEL_BCD && IsInteger(R8)) {
    Answer = DecideValues(Op, Int128(GetCurrency(L)), Int128(GetInteger(R)) * 10000);
  } else if (L8 == QORVEL_FLOAT && R8 == QORVEL_BCD) {
    // Here the float is scaled up instead of the currency value being scaled down: 1.5 becomes
    // 15000.0 and is compared with 15000.
    Answer = DecideValues(Op, GetFloat(L) * 10000.0, static_cast<double>(GetCurrency(R)));
  } else if (L8 == QORVEL_BCD && R8 == QORVEL_FLOAT) {
    Answer = DecideValues(Op, static_cast<double>(GetCurrency(L)), GetFloat(R) * 10000.0);
  } else if (L8 == QORVEL_BCD && R8 == QORVEL_BCD) {
    Answer = DecideValues(Op, GetCurrency(L), GetCurrency(R));
  } else if ((L8 == QORVEL_DATE && R8 == QORVEL_DATE) || (L8 == QORVEL_TIME && R8 == QORVEL_TIME)) {
    Answer = DecideValues(Op, Get<int32_t>(L), Get<int32_t>(R));
  } else if (L8 == QORVEL_DATE && R8 == QORVEL_TIMESTAMP) {
    // DateMSecs brings the date to the timestamp's scale; the raw date number cannot be compared
    // with it directly.
    Answer = DecideValues(Op, DateMSecs(Get<int32_t>(L)), GetFloat(R));
  } else if (L8 == QORVEL_TIMESTAMP && R8 == QORVEL_DATE) {
    Answer = DecideValues(Op, GetFloat(L), DateMSecs(Get<int32_t>(R)));
  } else if (L8 == QORVEL_TIMESTAMP && R8 == QORVEL_TIMESTAMP) {
    Answer = DecideValues(Op, GetFloat(L), GetFloat(R));
  } else if ((L8 == QORVEL_BOOLEAN && (R8 == QORVEL_BOOLEAN || IsInteger(R8))) ||
             (IsInteger(L8) && R8 == QORVEL_BOOLEAN)) {
    // Equal when both are zero or both are not; no ordering.
    const bool A = L8 == QORVEL_BOOLEAN ? Get<uint16_t>(L) != 0 : GetInteger(L) != 0;
    const bool B = R8 == QORVEL_BOOLEAN ? Get<uint16_t>(R) != 0 : GetInteger(R) != 0;
    Answer = Op == eoEQ ? A == B : Op == eoNE ? A != B : false;
  } else if (IsBytes(L8) && IsBytes(R8)) {
    // The count starts from the left operand's data size and is cut to both buffers, so neither
    // read runs past its end. The cap at 65535 must come before the cast to uint16_t, which would
    // turn 65536 into 0.
    int32_t N = L->FDataSize;
    if (N > L->FValueBufferSize) N = L->FValueBufferSize;
    if (N > R->FValueBufferSize) N = R->FValueBufferSize;
    if (N > 65535) N = 65535;
    if (N < 0) N = 0;
    Answer = Decide(Op, CompareBytes(L->FValue, R->FValue, static_cast<uint16_t>(N), false));
  }
  // A pair of types with no branch above, such as a date and a time, arrives with Answer still
  // false, for <> as well as for =.
  PutBool(Res, Answer);
}

// Text concatenation: left text, then right text, a null operand reading
// as the empty text.
void Concatenate(TExpToken* L, TExpToken* R, TExpToken* Res) {
  const size_t LL = L->FIsNull ? 0 : TextLength(L);
  const size_t RL = R->FIsNull ? 0 : TextLength(R);
  // The sum is taken in 64 bits and includes the terminator: 'ab' and 'cde' need 2 + 3 + 1 = 6
  // bytes. It must pass the MaxValueSize test before it is narrowed to 32 bits for the resize.
  const int64_t Need = static_cast<int64_t>(LL) + static_cast<int64_t>(RL) + 1;
  if (Need > MaxValueSize) RaiseValueTooLarge(Res);
  if (Need > Res->FValueBufferSize) Res->ResizeValueBuffer(static_cast<int32_t>(Need));
  // The data size is only ever raised here; a larger size already set for the node stays.
  if (Res->FDataSize < Need) Res->FDataSize = static_cast<int32_t>(Need);
  std::memmove(Res->FValue, L->FValue, LL);
  std::memmove(Res->FValue + LL, R->FValue, RL);
  Res->FValue[LL + RL] = 0;
  Res->FIsNull = false;
}

}  // namespace

namespace {

// LIKE with the prefix test inlined into its callers in this file.
[[gnu::always_inline]] inline bool LikeInline(uint32_t LocaleID, const char* Value, const char* Pattern, char Escape) {
  // The commonest pattern, a literal followed by one "%", is a prefix test;
  // it matches exactly what the general matcher would. Under a locale
  // characters match as the locale compares them (accents ignored), which a
  // byte test cannot tell.
  if (Escape == 0 && LocaleID == 0) {
    // Looks for the first wildcard. "ab%" stops at I = 2 with the pattern ending right after it,
    // so two bytes are compared. "a%b", "a_" and a pattern without any wildcard break out to the
    // general matcher. A lone "%" stops at I = 0 and matches every value.
    for (size_t I = 0;; ++I) {
      const char C = Pattern[I];
      if (C == 0 || C == '_') break;
      if (C == '%') {
        if (Pattern[I + 1] != 0) break;
        // Short prefixes: a byte loop is cheaper than a library call. The
        // pattern holds no NUL before I, so a shorter value differs there.
        for (size_t K = 0; K < I; ++K)
          if (Value[K] != Pattern[K]) return false;
        return true;
      }
    }
  }
  return evaltext::Like(LocaleID, Value, Pattern, Escape);
}

}  // namespace

// Gives callers outside this file the same prefix shortcut that the LIKE predicate uses.
bool LikeValue(uint32_t LocaleID, const char* Value, const char* Pattern, char Escape) {
  return LikeInline(LocaleID, Value, Pattern, Escape);
}

// Expects all three operands to be evaluated. E serves as scratch for each comparison, so the
// second overwrites the first and runs only if the first held. For 5 between 1 and 3, 5 >= 1
// leaves true, then 5 <= 3 leaves false, and NOT BETWEEN turns that into true. Nulls follow the
// comparison rules: a non-text value with one null bound is not between, so NOT BETWEEN holds.
void FinishBetween(TExpToken* E, TExpToken* Value, TExpToken* Low, TExpToken* High, uint32_t LocaleID) {
  EvaluateBinary(eoGE, Value, Low, E, LocaleID);
  if (Get<uint16_t>(E) != 0) EvaluateBinary(eoLE, Value, High, E, LocaleID);
  bool Answer = Get<uint16_t>(E) != 0;
  if (E->FTokenOperator == eoNOTBETWEEN) Answer = !Answer;
  PutBool(E, Answer);
}

namespace {

// The value is cleared along with the flag because AND, OR and NOT read an operand's value without
// looking at its null flag.
void SetNullResult(TExpToken* Res) {
  Res->FIsNull = true;
  ZeroValue(Res);
}

// The 128-bit intermediate is brought back to a currency value only here, after all scaling and
// rounding is done.
void PutBCDResult(TExpToken* Res, Int128 Curr, uint8_t Decimals) { PutCurrency(Res, WrapCurrency(Curr), Decimals); }

// Handles every pair of types by a chain of branches whose order matters: a branch may rely on the
// earlier ones having returned. The operand types also decide which representation is stored in
// Res.
[[gnu::noinline]] void ArithmeticGeneral(TExpOperator Op, TExpToken* L, TExpToken* R, TExpToken* Res) {
  const uint8_t LT = L->FDataType, RT = R->FDataType;
  // Concatenation comes before the null test because a null text counts as empty: 'ab' plus a null
  // text is 'ab', while 3 plus a null is null.
  if (Op == eoADD && IsText(LT) && IsText(RT)) {
    Concatenate(L, R, Res);
    return;
  }
  if (L->FIsNull || R->FIsNull) {
    SetNullResult(Res);
    return;
  }
  const bool LInt = IsInteger(LT), RInt = IsInteger(RT);
  // Integer arithmetic wraps in its width.
  if (LInt && RInt && (Op == eoADD || Op == eoSUB || Op == eoMUL || Op == eoMOD)) {
    // One LARGEINT operand makes the result 64 bits wide; otherwise the low 32 bits are kept.
    // Adding 1 to 2147483647 with two INTEGER operands therefore stores -2147483648.
    const bool Wide = LT == QORVEL_LARGEINT || RT == QORVEL_LARGEINT;
    const int64_t A = GetInteger(L), B = GetInteger(R);
    int64_t V = 0;
    if (Op == eoMOD) {
      // A zero divisor gives null, not an error, here and in the divisions below.
      if (B == 0) {
        Res->FIsNull = true;
        return;
      }
      // The remainder of the most negative integer by -1 is 0, without a trap.
      V = B == -1 ? 0 : A % B;
    } else {
      // Computed unsigned because signed overflow is undefined in C++, while unsigned arithmetic
      // wraps.
      const uint64_t UA = static_cast<uint64_t>(A), UB = static_cast<uint64_t>(B);
      V = static_cast<int64_t>(Op == eoADD ? UA + UB : Op == eoSUB ? UA - UB : UA * UB);
    }
    if (Wide)
      Put<int64_t>(Res, V);
    else
      Put<int32_t>(Res, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(V))));
    return;
  }
  const bool LNum = LInt || LT == QORVEL_FLOAT, RNum = RInt || RT == QORVEL_FLOAT;
  // Two integers get here only for division, since the branch above has taken their other
  // operators. The quotient is therefore a float: 7 / 2 gives 3.5.
  if (LNum && RNum) {
    const double A = GetNumber(L), B = GetNumber(R);
    double V = 0;
    switch (Op) {
      case eoADD:
        V = A + B;
        break;
      case eoSUB:
        V = A - B;
        break;
      case eoMUL:
        V = A * B;
        break;
      case eoDIV:
        if (B == 0) {
          Res->FIsNull = true;
          return;
        }
        V = A / B;
        break;
      default:
        return;
    }
    PutFloat(Res, V);
    return;
  }
  // BCD goes through the currency value, exactly in 128 bits.
  if ((LT == QORVEL_BCD && (RInt || RT == QORVEL_BCD)) || (LInt && RT == QORVEL_BCD)) {
    // The left operand's decimals win when both are BCD; next to an integer the BCD side supplies
    // them.
    const uint8_t Decimals = LT == QORVEL_BCD ? L->FDataDecimals : R->FDataDecimals;
    // A BCD operand enters scaled by 10000 and an integer unscaled. Each operator below has to
    // leave V scaled by 10000.
    const Int128 A = LT == QORVEL_BCD ? static_cast<Int128>(GetCurrency(L)) : static_cast<Int128>(GetInteger(L));
    const Int128 B = RT == QORVEL_BCD ? static_cast<Int128>(GetCurrency(R)) : static_cast<Int128>(GetInteger(R));
    const bool ABcd = LT == QORVEL_BCD, BBcd = RT == QORVEL_BCD;
    Int128 V = 0;
    switch (Op) {
      case eoADD:
      case eoSUB: {
        // Both terms need the same scale: 2 + 1.5 is 20000 + 15000 = 35000, which stands for 3.5.
        const Int128 X = ABcd ? A : A * 10000;
        const Int128 Y = BBcd ? B : B * 10000;
        V = Op == eoADD ? X + Y : X - Y;
        break;
      }
      case eoMUL:
        // Two scaled factors carry the scale twice, so one is divided out: 1.5 * 2.5 is 15000 *
        // 25000 / 10000 = 37500, or 3.75. With an integer factor the scale is already right.
        V = ABcd && BBcd ? DivideRounded(A * B, 10000) : A * B;
        break;
      case eoDIV:
        if (B == 0) {
          Res->FIsNull = true;
          return;
        }
        // Each case scales the dividend so that the quotient ends up scaled once. 3 / 1.5 with an
        // integer left is 300000000 / 15000 = 20000; 1.5 / 2 with an integer right is 15000 / 2 =
        // 7500; 3.0 / 1.5 with two BCD values is 300000000 / 15000 = 20000.
        if (!ABcd)
          V = DivideRounded(A * 100000000, B);
        else if (!BBcd)
          V = DivideRounded(A, B);
        else
          V = DivideRounded(A * 10000, B);
        break;
      default:
        return;
    }
    PutBCDResult(Res, V, Decimals);
    return;
  }
  if ((LT == QORVEL_FLOAT && RT == QORVEL_BCD) || (LT == QORVEL_BCD && RT == QORVEL_FLOAT)) {
    const bool LeftBcd = LT == QORVEL_BCD;
    // Curr keeps its factor of 10000, and each operator below removes it at the end. 1.5 + 0.25 is
    // (15000 + 2500) / 10000 = 1.75; a float 3 divided by a BCD 1.5 is 3 / 15000 * 10000 = 2.
    const double Curr = static_cast<double>(GetCurrency(LeftBcd ? L : R));
    const double F = GetFloat(LeftBcd ? R : L);
    double V = 0;
    switch (Op) {
      case eoADD:
        V = (Curr + F * 10000.0) / 10000.0;
        break;
      case eoSUB:
        // Subtraction and division depend on which side the BCD value came from, so LeftBcd
        // restores the operand order.
        V = LeftBcd ? (Curr - F * 10000.0) / 10000.0 : (F * 10000.0 - Curr) / 10000.0;
        break;
      case eoMUL:
        V = Curr * F / 10000.0;
        break;
      case eoDIV:
        // The divisor is the right operand: the float when the BCD is on the left, otherwise the
        // currency value.
        if ((LeftBcd ? F : Curr) == 0) {
          Res->FIsNull = true;
          return;
        }
        V = LeftBcd ? Curr / F / 10000.0 : F / Curr * 10000.0;
        break;
      default:
        return;
    }
    PutFloat(Res, V);
    return;
  }
  // Dates, times and timestamps.
  auto Low32 = [](int64_t N) { return static_cast<uint32_t>(static_cast<uint64_t>(N)); };
  // Dates and times take an integer in their own stored unit, added unsigned so that overflow
  // wraps in 32 bits. A timestamp adds the integer as a double, in the timestamp's unit.
  if (Op == eoADD) {
    if (LT == QORVEL_DATE && RInt)
      Put<int32_t>(Res, static_cast<int32_t>(static_cast<uint32_t>(Get<int32_t>(L)) + Low32(GetInteger(R))));
    else if (LInt && RT == QORVEL_DATE)
      Put<int32_t>(Res, static_cast<int32_t>(Low32(GetInteger(L)) + static_cast<uint32_t>(Get<int32_t>(R))));
    else if (LT == QORVEL_TIME && RInt)
      Put<int32_t>(Res, static_cast<int32_t>(static_cast<uint32_t>(Get<int32_t>(L)) + Low32(GetInteger(R))));
    else if (LInt && RT == QORVEL_TIME)
      Put<int32_t>(Res, static_cast<int32_t>(Low32(GetInteger(L)) + static_cast<uint32_t>(Get<int32_t>(R))));
    else if (LT == QORVEL_TIMESTAMP && RInt)
      PutFloat(Res, GetFloat(L) + static_cast<double>(GetInteger(R)));
    else if (LInt && RT == QORVEL_TIMESTAMP)
      PutFloat(Res, static_cast<double>(GetInteger(L)) + GetFloat(R));
    return;
  }
  if (Op == eoSUB) {
    // Two dates or two times give the difference of their stored numbers as a 32-bit integer.
    // Unlike in addition, an integer is accepted only on the right. From a timestamp, a date is
    // subtracted after conversion by DateMSecs, but a time directly, as it already has the
    // timestamp's unit.
    if ((LT == QORVEL_DATE && RT == QORVEL_DATE) || (LT == QORVEL_TIME && RT == QORVEL_TIME))
      Put<int32_t>(Res, static_cast<int32_t>(static_cast<uint32_t>(Get<int32_t>(L)) -
                                             static_cast<uint32_t>(Get<int32_t>(R))));
    else if ((LT == QORVEL_DATE || LT == QORVEL_TIME) && RInt)
      Put<int32_t>(Res, static_cast<int32_t>(static_cast<uint32_t>(Get<int32_t>(L)) - Low32(GetInteger(R))));
    else if (LT == QORVEL_TIMESTAMP && RT == QORVEL_TIMESTAMP)
      PutFloat(Res, GetFloat(L) - GetFloat(R));
    else if (LT == QORVEL_TIMESTAMP && RT == QORVEL_DATE)
      PutFloat(Res, GetFloat(L) - DateMSecs(Get<int32_t>(R)));
    else if (LT == QORVEL_TIMESTAMP && RT == QORVEL_TIME)
      PutFloat(Res, GetFloat(L) - static_cast<double>(Get<int32_t>(R)));
    else if (LT == QORVEL_TIMESTAMP && RInt)
      PutFloat(Res, GetFloat(L) - static_cast<double>(GetInteger(R)));
  }
}

// The commonest operands, two non-null integers or floats, without the
// general routine's set-up; everything else goes to it.
[[gnu::always_inline]] inline bool IsPlainNumber(uint8_t T) { return IsInteger(T) || T == QORVEL_FLOAT; }

[[gnu::always_inline]] inline void Compare(TExpOperator Op, TExpToken* L, TExpToken* R, TExpToken* Res,
                                           uint32_t LocaleID) {
  const uint8_t LT = L->FDataType, RT = R->FDataType;
  // This shortcut must give the same answers as CompareGeneral for these types, because callers
  // cannot tell which path ran.
  if (!L->FIsNull && !R->FIsNull) {
    // Integers are tested before the mixed case so that they are compared as integers. As doubles,
    // 9007199254740993 and 9007199254740992 would be equal.
    if (IsInteger(LT) && IsInteger(RT)) {
      PutBool(Res, DecideValues(Op, GetInteger(L), GetInteger(R)));
      return;
    }
    if (IsPlainNumber(LT) && IsPlainNumber(RT)) {
      PutBool(Res, DecideValues(Op, GetNumber(L), GetNumber(R)));
      return;
    }
  }
  CompareGeneral(Op, L, R, Res, LocaleID);
}

// Op is one of +, -, *, / and MOD.
[[gnu::always_inline]] inline void Arithmetic(TExpOperator Op, TExpToken* L, TExpToken* R, TExpToken* Res) {
  const uint8_t LT = L->FDataType, RT = R->FDataType;
  // MOD is left to the general routine, which deals with a divisor of 0 or -1. Null operands go
  // there too, since their result depends on the types.
  if (!L->FIsNull && !R->FIsNull && Op != eoMOD && IsPlainNumber(LT) && IsPlainNumber(RT)) {
    // Division is excluded so that two integers divide as doubles below, as they do in the general
    // routine.
    if (IsInteger(LT) && IsInteger(RT) && Op != eoDIV) {
      // Integer arithmetic wraps in its width.
      const uint64_t A = static_cast<uint64_t>(GetInteger(L)), B = static_cast<uint64_t>(GetInteger(R));
      const uint64_t V = Op == eoADD ? A + B : Op == eoSUB ? A - B : A * B;
      if (LT == QORVEL_LARGEINT || RT == QORVEL_LARGEINT)
        Put<int64_t>(Res, static_cast<int64_t>(V));
      else
        Put<int32_t>(Res, static_cast<int32_t>(static_cast<uint32_t>(V)));
      return;
    }
    const double A = GetNumber(L), B = GetNumber(R);
    if (Op == eoDIV) {
      if (B == 0) {
        Res->FIsNull = true;
        return;
      }
      PutFloat(Res, A / B);
    } else {
      PutFloat(Res, Op == eoADD ? A + B : Op == eoSUB ? A - B : A * B);
    }
    return;
  }
  ArithmeticGeneral(Op, L, R, Res);
}

}  // namespace

// Reads a raw field buffer instead of a token, using memcpy because Buffer need not be aligned for
// the type. A BCD 12.5 is read as 125000 and divided by 10000. Types not listed give 0.
double ConvertToExtended(uint8_t DataType, const void* Buffer) {
  switch (DataType) {
    case QORVEL_SMALLINT:
    case QORVEL_INTEGER:
    case QORVEL_WORD:
    case QORVEL_LARGEINT:
      return static_cast<double>(ReadInteger(DataType, Buffer));
    case QORVEL_FLOAT: {
      double D;
      std::memcpy(&D, Buffer, sizeof D);
      return D;
    }
    case QORVEL_BCD: {
      TBcd B;
      std::memcpy(&B, Buffer, sizeof B);
      return static_cast<double>(TBCDToCurr(B)) / 10000.0;
    }
    default:
      return 0;
  }
}

// Keeps the low 32 bits of a wider integer, so 4294967301 becomes 5. A type that is not an integer
// gives 0, a float included.
int32_t ConvertToInteger(uint8_t DataType, const void* Buffer) {
  if (!IsInteger(DataType)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ReadInteger(DataType, Buffer))));
}

// Works on an operand that is already evaluated. NOT tests the stored 16-bit value and not the
// null flag, whereas minus and plus pass a null on. Other operators leave Res as it is.
void EvaluateUnary(TExpOperator Op, TExpToken* Operand, TExpToken* Res) {
  if (Op == eoNOT) {
    PutBool(Res, Get<uint16_t>(Operand) == 0);
    return;
  }
  if (Op != eoMINUS && Op != eoPLUS) return;
  if (Operand->FIsNull) {
    SetNullResult(Res);
    return;
  }
  const bool Minus = Op == eoMINUS;
  switch (Operand->FDataType) {
    case QORVEL_SMALLINT:
    case QORVEL_WORD: {
      // One 16-bit negation serves both types: 5 becomes 65531, which a SMALLINT reads as -5. The
      // most negative value, -32768, negates to itself. The wider integers below work the same way
      // in their own widths.
      const uint16_t V = Get<uint16_t>(Operand);
      Put<uint16_t>(Res, Minus ? static_cast<uint16_t>(0u - V) : V);
      break;
    }
    case QORVEL_INTEGER:
    case QORVEL_DATE:
    case QORVEL_TIME: {
      const uint32_t V = Get<uint32_t>(Operand);
      Put<uint32_t>(Res, Minus ? 0u - V : V);
      break;
    }
    case QORVEL_LARGEINT: {
      const uint64_t V = Get<uint64_t>(Operand);
      Put<uint64_t>(Res, Minus ? 0u - V : V);
      break;
    }
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP: {
      const double V = GetFloat(Operand);
      // Subtracting from 0 turns a zero into +0, where a plain negation would give -0.
      PutFloat(Res, Minus ? 0 - V : V);
      break;
    }
    case QORVEL_BCD: {
      const Currency C = GetCurrency(Operand);
      // Negated as unsigned, so the smallest currency value wraps instead of overflowing a signed
      // type.
      PutCurrency(Res, Minus ? static_cast<Currency>(0u - static_cast<uint64_t>(C)) : C, Operand->FDataDecimals);
      break;
    }
    default:
      break;
  }
}

// Applies one operator to two operands that already hold their values; it never walks the tree, so
// AND and OR have nothing left to skip here. Res may be a scratch result, as in BETWEEN and IN,
// and an unknown operator leaves it untouched.
void EvaluateBinary(TExpOperator Op, TExpToken* L, TExpToken* R, TExpToken* Res, uint32_t LocaleID) {
  if (IsComparison(Op)) {
    Compare(Op, L, R, Res, LocaleID);
  } else if (Op == eoAND) {
    PutBool(Res, Get<uint16_t>(L) != 0 && Get<uint16_t>(R) != 0);
  } else if (Op == eoOR) {
    PutBool(Res, Get<uint16_t>(L) != 0 || Get<uint16_t>(R) != 0);
  } else if (Op == eoADD || Op == eoSUB || Op == eoMUL || Op == eoDIV || Op == eoMOD) {
    Arithmetic(Op, L, R, Res);
    // Arithmetic stores what the operand types call for, so a result node typed as boolean has its
    // first 16 bits put through VerifyWordBool.
    if (Res->FDataType == QORVEL_BOOLEAN) Put<uint16_t>(Res, VerifyWordBool(Get<uint16_t>(Res)));
  }
  // Comparisons, AND and OR write 0 or 1 already.
}

// Partial length and case-insensitivity apply to = and <> alone; an ordering goes to the ordinary
// comparison, which ignores both. Only the right operand's type is tested here, so the caller must
// pass a text on the left, as FinishCompare does.
void EvaluateCompare(TExpOperator Op, uint16_t PartialLength, bool CaseInsensitive, TExpToken* L, TExpToken* R,
                     TExpToken* Res, uint32_t LocaleID) {
  if (Op != eoEQ && Op != eoNE) {
    EvaluateBinary(Op, L, R, Res, LocaleID);
    return;
  }
  bool Answer = false;
  if (!NullDecides(Op, L->FIsNull, R->FIsNull, Answer)) {
    if (!IsText(R->FDataType)) {
      // A non-null right operand that is not text makes both = and <> false.
      Answer = false;
    } else {
      Answer = Decide(Op, CompareTexts(LocaleID, L, R, PartialLength, CaseInsensitive));
    }
  }
  PutBool(Res, Answer);
}


namespace {

// Evaluates an operand of a node at Depth; leaves are handled here without
// a call, since most operands are columns and constants.
[[gnu::always_inline]] inline void WalkOperand(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData,
                                               pEvaluateFieldCallback FieldCallback, uint32_t LocaleID,
                                               int32_t Depth) {
  // A constant already holds its value, so only the invalid mark is reset. Node must not be null;
  // callers test it first.
  if (Node->FTokenType == etCONST) {
    Node->FInvalidValue = false;
  } else if (Node->FTokenType == etFIELD && FieldCallback) {
    Node->FInvalidValue = false;
    // Reset before the callback, which can then mark the column null for this record. Without a
    // callback a field falls through to EvaluateNextToken, which raises the error.
    Node->FIsNull = false;
    FieldCallback(ClientData, RecordBuffer, Node);
  } else {
    // Only this path deepens the walk; a constant or a column read through the callback never
    // counts against MaxWalkDepth.
    EvaluateNextToken(Node, RecordBuffer, ClientData, FieldCallback, LocaleID, Depth + 1);
  }
}

// A binary node's operation once both operands hold their values.
[[gnu::always_inline]] inline void FinishBinary(TExpToken* E, TExpToken* L, TExpToken* R, uint32_t LocaleID) {
  const TExpOperator Op = E->FTokenOperator;
  if (Op == eoADD && IsText(L->FDataType) && IsText(R->FDataType)) {
    // Each data size includes a terminator and the result needs just one: sizes 3 and 4 for 'ab'
    // and 'cde' give 6. This is set before Arithmetic runs, because Concatenate raises the size
    // but never lowers it.
    const int64_t Size = static_cast<int64_t>(L->FDataSize) + R->FDataSize - 1;
    if (Size > MaxValueSize) RaiseValueTooLarge(E);
    E->SetDataSize(static_cast<int32_t>(Size < 1 ? 1 : Size));
    E->FDataDecimals = 0;
  }
  // Comparisons and arithmetic go straight to their routines, without
  // EvaluateBinary's search for the operator's kind.
  if (IsComparison(Op)) {
    Compare(Op, L, R, E, LocaleID);
  } else if (Op == eoADD || Op == eoSUB || Op == eoMUL || Op == eoDIV || Op == eoMOD) {
    Arithmetic(Op, L, R, E);
    if (E->FDataType == QORVEL_BOOLEAN) Put<uint16_t>(E, VerifyWordBool(Get<uint16_t>(E)));
  } else {
    EvaluateBinary(Op, L, R, E, LocaleID);
  }
}

// A comparison node's operation once both operands hold their values.
[[gnu::always_inline]] inline void FinishCompare(TExpToken* E, TExpToken* L, TExpToken* R, uint32_t LocaleID) {
  // Only EvaluateCompare honours the node's partial length and case flag, so a text on the left
  // has to go through it. Other types have no use for either setting.
  if (IsText(L->FDataType))
    EvaluateCompare(E->FTokenOperator, static_cast<uint16_t>(E->FPartialLength), E->FCaseInsensitive, L, R, E,
                    LocaleID);
  else if (IsComparison(E->FTokenOperator))
    Compare(E->FTokenOperator, L, R, E, LocaleID);
  else
    EvaluateBinary(E->FTokenOperator, L, R, E, LocaleID);
}

// Argument I of a node, nullptr past the list.
[[gnu::always_inline]] inline TExpToken* Argument(const TExpToken* E, size_t I) {
  // Lets the predicates treat a missing argument and a null entry alike.
  return I < E->FArgumentExpTokens.size() ? E->FArgumentExpTokens[I] : nullptr;
}

// Raised when the walk meets a column in an expression that is being evaluated without a way to
// read records.
[[noreturn, gnu::cold, gnu::noinline]] void NoFieldCallback(const TExpToken* E) {
  DataEngine()->RaiseError(QORVEL_SQLPARSE,
                           TErrorContext{.Message = "Internal error: Column \"" + E->FFieldName + "\" specified illegally"});
}

// LIKE, IN, BETWEEN and IN (SELECT ...).
[[gnu::noinline]] void EvaluatePredicate(TExpToken* E, uint8_t* RecordBuffer, void* ClientData,
                                         pEvaluateFieldCallback FieldCallback, uint32_t LocaleID, int32_t Depth) {
  auto Walk = [&](TExpToken* Node) { WalkOperand(Node, RecordBuffer, ClientData, FieldCallback, LocaleID, Depth); };
      E->FIsNull = false;
      TExpToken* A0 = Argument(E, 0);
      if (!A0) return;
      bool Answer = false;
      switch (E->FTokenOperator) {
        case eoLIKE:
        case eoNOTLIKE: {
          TExpToken* Pattern = Argument(E, 1);
          if (!Pattern) return;
          Walk(A0);
          Walk(Pattern);
          char Escape = 0;
          // Without a third argument Escape stays 0, which means no escape character and leaves
          // the prefix shortcut open. Otherwise only the first byte of the text counts.
          if (TExpToken* EscapeToken = Argument(E, 2)) {
            // A non-constant escape is evaluated first (constants and folded
            // sub-trees hold their value already).
            if (EscapeToken->FTokenType != etCONST) Walk(EscapeToken);
            Escape = static_cast<char>(EscapeToken->FValue[0]);
          }
          // A null value or pattern leaves Answer false, so LIKE fails and NOT LIKE holds.
          if (!A0->FIsNull && !Pattern->FIsNull) Answer = LikeInline(LocaleID, TextOf(A0), TextOf(Pattern), Escape);
          if (E->FTokenOperator == eoNOTLIKE) Answer = !Answer;
          PutBool(E, Answer);
          return;
        }
        case eoIN:
        case eoNOTIN: {
          Walk(A0);
          // Written before the loop so that a list without usable items yields false and not the
          // answer left from an earlier record.
          PutBool(E, false);
          for (int32_t I = 1; I < E->ArgumentCount(); ++I) {
            TExpToken* Item = Argument(E, I);
            if (!Item) continue;
            Walk(Item);
            // E is the scratch result, and the search stops at the first match: 5 IN (3, 5, 7)
            // never evaluates the 7. Equality follows the NULL rules, so a null value matches a
            // null item.
            EvaluateBinary(eoEQ, A0, Item, E, LocaleID);
            if (Get<uint16_t>(E) != 0) break;
          }
          Answer = Get<uint16_t>(E) != 0;
          if (E->FTokenOperator == eoNOTIN) Answer = !Answer;
          PutBool(E, Answer);
          return;
        }
        case eoBETWEEN:
        case eoNOTBETWEEN: {
          TExpToken* Low = Argument(E, 1);
          TExpToken* High = Argument(E, 2);
          if (!Low || !High) return;
          // All three operands are evaluated up front, even if the lower bound alone would decide,
          // because FinishBetween expects their values in place.
          Walk(A0);
          Walk(Low);
          Walk(High);
          FinishBetween(E, A0, Low, High, LocaleID);
          return;
        }
        case eoSUBIN:
        case eoNOTSUBIN: {
          TExpToken* Sub = Argument(E, 1);
          // The cast yields null when the source object is absent or of another class. Answer then
          // stays false and the negated form becomes true.
          auto* Query = Sub ? dynamic_cast<TExpressionSubQuery*>(Sub->FSourceObject) : nullptr;
          if (Query) {
            // The left value is not evaluated here; the whole node is handed to the subquery. The
            // filter must be built before the count is read, since any remaining record means a
            // match.
            Query->BuildSubSelectFilter(E);
            Answer = Query->GetRecordCount() != 0;
          }
          if (E->FTokenOperator == eoNOTSUBIN) Answer = !Answer;
          PutBool(E, Answer);
          return;
        }
        default:
          return;
      }
    }

}  // namespace

// Evaluates a node for the record in RecordBuffer and leaves the value and null flag in the node
// itself. Operands are walked first, then the parent combines what it finds in them. Because the
// tree holds these intermediate results, one tree cannot serve two walks at the same time, and its
// values last only until the next record is evaluated.
void EvaluateNextToken(TExpToken* E, uint8_t* RecordBuffer, void* ClientData, pEvaluateFieldCallback FieldCallback,
                       uint32_t LocaleID, int32_t Depth) {
  if (!E) return;
  // Tested before descending, so that a deeply nested expression raises an engine error instead of
  // exhausting the stack.
  if (Depth > MaxWalkDepth) TooDeep();
  E->FInvalidValue = false;
  // Leaves are handled here without a call: most operands are columns and
  // constants.
  auto Walk = [&](TExpToken* Node) { WalkOperand(Node, RecordBuffer, ClientData, FieldCallback, LocaleID, Depth); };
  switch (E->FTokenType) {
    case etUNARY:
      // Nodes are reused from record to record, so a null left by the previous one, for instance
      // after a division by zero, is cleared before the operation runs.
      E->FIsNull = false;
      if (!E->FLeftExpToken) return;
      Walk(E->FLeftExpToken);
      EvaluateUnary(E->FTokenOperator, E->FLeftExpToken, E);
      return;
    case etBINARY: {
      E->FIsNull = false;
      TExpToken* L = E->FLeftExpToken;
      TExpToken* R = E->FRightExpToken;
      if (!L || !R) return;
      if (E->FTokenOperator == eoAND || E->FTokenOperator == eoOR) {
        Walk(L);
        const uint16_t Left = Get<uint16_t>(L);
        // A false left side settles AND and a true one settles OR. The right side is then not
        // evaluated at all, so neither its column reads nor its errors occur.
        if ((E->FTokenOperator == eoAND && Left == 0) || (E->FTokenOperator == eoOR && Left != 0)) {
          Put<uint16_t>(E, VerifyWordBool(Left));
          return;
        }
        Walk(R);
        // The left operand did not decide: the answer is the right one's.
        PutBool(E, Get<uint16_t>(R) != 0);
        return;
      }
      // Unlike AND and OR, these operators need both values, so the right operand is evaluated
      // even if the left one is null.
      Walk(L);
      Walk(R);
      FinishBinary(E, L, R, LocaleID);
      return;
    }
    case etCOMPARE: {
      E->FIsNull = false;
      TExpToken* L = E->FLeftExpToken;
      TExpToken* R = E->FRightExpToken;
      if (!L || !R) return;
      Walk(L);
      Walk(R);
      FinishCompare(E, L, R, LocaleID);
      return;
    }
    case etEXTBINARY:
      EvaluatePredicate(E, RecordBuffer, ClientData, FieldCallback, LocaleID, Depth);
      return;
    // Operands read through the callback are dealt with in WalkOperand. This case serves a column
    // that is the whole expression, and any column when there is no callback.
    case etFIELD:
      E->FIsNull = false;
      if (!FieldCallback) NoFieldCallback(E);
      FieldCallback(ClientData, RecordBuffer, E);
      return;
    case etFUNC:
      E->FIsNull = false;
      EvaluateFunction(E, RecordBuffer, ClientData, FieldCallback, LocaleID, Depth);
      return;
    // A constant at the root ends here and keeps the value it already holds.
    default:
      return;
  }
}

// Carries the node's source position into the error; without a node, line and column are 0.
// RaiseEvaluationErrorFor later recognises the error by this code.
void RaiseEvaluationError(const TExpToken* Node, const std::string& Message) {
  DataEngine()->RaiseError(QORVEL_INVALIDFILTER, TErrorContext{.Message = Message,
                                                               .Line = Node ? Node->FLine : 0,
                                                               .Column = Node ? Node->FColumn : 0});
}

// Must be called from inside a catch handler: the bare throw picks up the exception in flight, and
// with none active the program would terminate. Engine errors pass through unchanged, and
// everything but memory exhaustion becomes an evaluation error at the root's position.
void RaiseEvaluationFailure(const TExpToken* Root) {
  std::string Message = "Expression evaluation failed";
  try {
    throw;
  } catch (const EQORVELEngineError&) {
    throw;
  } catch (const std::bad_alloc&) {
    DataEngine()->RaiseError(QORVEL_OSENOMEM, TErrorContext{});
  } catch (const std::exception& E) {
    // The default message stands when the exception has no text or is not a std::exception.
    if (E.what()[0] != 0) Message = E.what();
  } catch (...) {
  }
  RaiseEvaluationError(Root, Message);
}

// Also needs an active exception. It adds the database and table names to a filter error raised
// deeper down, where they are not known.
void RaiseEvaluationErrorFor(const std::string& DatabaseName, const std::string& TableName) {
  TErrorContext Context;
  try {
    throw;
  } catch (const EQORVELEngineError& E) {
    // Errors with another code, or with a table name already set, are rethrown as they are, so the
    // first names given are kept.
    if (E.ErrorCode != QORVEL_INVALIDFILTER || !E.ErrorTableName.empty()) throw;
    Context = TErrorContext{.DatabaseName = DatabaseName,
                            .TableName = TableName,
                            .Message = E.ErrorMessage,
                            .Line = E.ErrorLine,
                            .Column = E.ErrorColumn};
  }
  // Raised outside the handler from the copied fields, as E is no longer in scope; message, line
  // and column stay those of the first error.
  DataEngine()->RaiseError(QORVEL_INVALIDFILTER, Context);
}

// For a caller that has evaluated both operands itself. It neither walks them nor clears the
// node's null flag, so the caller must do both first, as EvaluateNextToken does, and must make
// sure that both operands exist.
void FinishOperatorNode(TExpToken* E, uint32_t LocaleID) {
  if (E->FTokenType == etCOMPARE)
    FinishCompare(E, E->FLeftExpToken, E->FRightExpToken, LocaleID);
  else
    FinishBinary(E, E->FLeftExpToken, E->FRightExpToken, LocaleID);
}

}  // namespace qorvel
