/*
 * Turns a filter expression tree into a second tree meant to be evaluated record after record.
 * BuildNextFilterExpression marks the sub-trees that hold a column, then copies the tree top down:
 * column-free operands are computed on a scratch copy and become constants, which take the type of
 * the value they are compared with when nothing is lost. Otherwise a comparison becomes a whole
 * bound, a fixed result or stays mixed, and patterns with trailing wildcards become prefix
 * comparisons. Nodes under construction sit in a TOwned until they are linked or returned. The
 * remaining functions edit trees in place, search them or render them as text.
 */
#include "expr/filterprep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "expr/evaluator.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"

namespace qorvel {

namespace {

constexpr double MSecsPerDayF = 86400000.0;

// A node that frees its tree unless released.
struct TOwned {
  // The one owning pointer. Release empties it, so the destructor then has nothing to free; on any
  // other exit, an exception from the evaluator included, the partly built tree goes with it.
  TExpToken* P = nullptr;
  explicit TOwned(TExpToken* Node = nullptr) : P(Node) {}
  ~TOwned() { FreeExpressionTokens(P); }
  TOwned(const TOwned&) = delete;
  TOwned& operator=(const TOwned&) = delete;
  TExpToken* Release() { return std::exchange(P, nullptr); }
  TExpToken* operator->() const { return P; }
};

template <typename T>
T Read(const void* P) {
  // Copying bytes avoids a cast to T*, which would need an aligned buffer and break the aliasing
  // rules, since values are kept in plain byte buffers.
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

template <typename T>
void Write(void* P, T V) {
  std::memcpy(P, &V, sizeof V);
}

bool IsIntegerType(uint8_t T) {
  return T == QORVEL_SMALLINT || T == QORVEL_WORD || T == QORVEL_INTEGER || T == QORVEL_LARGEINT;
}

// Relies on the enumerators from eoEQ to eoLE being contiguous and all comparisons: an operator
// inserted between them would count as one here. IsAggregate depends on the order from eoSUM to
// eoSTDDEV in the same way.
bool IsComparison(TExpOperator Op) { return Op >= eoEQ && Op <= eoLE; }

bool IsAggregate(TExpOperator Op) { return (Op >= eoSUM && Op <= eoSTDDEV) || Op == eoLIST; }

// The range of an integer destination, as long doubles (which hold every
// 64-bit integer exactly).
void IntegerRange(uint8_t T, long double& Lo, long double& Hi) {
  switch (T) {
    case QORVEL_SMALLINT:
      Lo = -32768, Hi = 32767;
      return;
    case QORVEL_WORD:
      Lo = 0, Hi = 65535;
      return;
    case QORVEL_INTEGER:
      Lo = std::numeric_limits<int32_t>::min(), Hi = std::numeric_limits<int32_t>::max();
      return;
    // Any type not named above gets the 64-bit range, so callers pass integer types only.
    // WriteInteger has the same default and would write eight bytes.
    default:
      Lo = static_cast<long double>(std::numeric_limits<int64_t>::min());
      Hi = static_cast<long double>(std::numeric_limits<int64_t>::max());
      return;
  }
}

// The casts narrow without a check, so V must already lie within the range IntegerRange gives for
// T. ToInteger and RewriteToBound bring it there first.
void WriteInteger(uint8_t T, void* Dest, int64_t V) {
  switch (T) {
    case QORVEL_SMALLINT:
      Write<int16_t>(Dest, static_cast<int16_t>(V));
      return;
    case QORVEL_WORD:
      Write<uint16_t>(Dest, static_cast<uint16_t>(V));
      return;
    case QORVEL_INTEGER:
      Write<int32_t>(Dest, static_cast<int32_t>(V));
      return;
    default:
      Write<int64_t>(Dest, V);
      return;
  }
}

// A numeric source value: an integer (Boolean as 0 or 1), a float or a
// currency value.
struct TNumber {
  enum { None, Int, Flt, Cur } Kind = None;
  int64_t I = 0;
  double F = 0;
  // Scaled by 10 000, so 1.5 is held as 15000 and C % 10000 is the fraction.
  Currency C = 0;
};

// Brings each numeric type to one of three kinds. A type without a case, such as a string, leaves
// Kind at None, which callers turn into NoRule or a refusal. A BCD value goes through Currency and
// so carries four decimals at most from here on.
TNumber ReadNumber(uint8_t Type, const void* Buffer) {
  TNumber N;
  switch (Type) {
    case QORVEL_BOOLEAN:
      N.Kind = TNumber::Int, N.I = Read<uint16_t>(Buffer) != 0;
      break;
    case QORVEL_SMALLINT:
      N.Kind = TNumber::Int, N.I = Read<int16_t>(Buffer);
      break;
    case QORVEL_WORD:
      N.Kind = TNumber::Int, N.I = Read<uint16_t>(Buffer);
      break;
    case QORVEL_INTEGER:
      N.Kind = TNumber::Int, N.I = Read<int32_t>(Buffer);
      break;
    case QORVEL_LARGEINT:
      N.Kind = TNumber::Int, N.I = Read<int64_t>(Buffer);
      break;
    case QORVEL_FLOAT:
      N.Kind = TNumber::Flt, N.F = Read<double>(Buffer);
      break;
    case QORVEL_BCD:
      N.Kind = TNumber::Cur, N.C = TBCDToCurr(Read<TBcd>(Buffer));
      break;
    default:
      break;
  }
  return N;
}

// The value's whole part toward zero and whether it was whole; false for
// NaN.
bool WholePart(const TNumber& N, long double& Whole, bool& IsWhole) {
  switch (N.Kind) {
    case TNumber::Int:
      Whole = static_cast<long double>(N.I), IsWhole = true;
      return true;
    case TNumber::Flt:
      if (std::isnan(N.F)) return false;
      // Truncation drops the sign of small fractions: -2.7 gives -2, and -0.5 gives zero, which is
      // inside the range of an unsigned WORD.
      Whole = std::trunc(static_cast<long double>(N.F)), IsWhole = Whole == static_cast<long double>(N.F);
      return true;
    case TNumber::Cur:
      // Integer division also rounds toward zero, so this agrees with the float case: -25000
      // (-2.5) gives -2 with remainder -5000, hence not whole.
      Whole = static_cast<long double>(N.C / 10000), IsWhole = N.C % 10000 == 0;
      return true;
    default:
      return false;
  }
}

TConvertResult ToInteger(const TNumber& N, uint8_t DestType, void* Dest, bool& Invalid) {
  long double Whole = 0, Lo, Hi;
  bool IsWhole = false;
  IntegerRange(DestType, Lo, Hi);
  if (!WholePart(N, Whole, IsWhole)) {
    WriteInteger(DestType, Dest, 0);
    Invalid = true;
    return TConvertResult::Clamped;
  }
  // The range is tested on the long double before any cast, because casting a floating value that
  // int64_t cannot hold is undefined. Infinities are caught here as well. For example 70000 into a
  // SMALLINT stores 32767 and reports Clamped, while 2.7 passes, stores 2 and reports Inexact.
  if (Whole < Lo || Whole > Hi) {
    WriteInteger(DestType, Dest, static_cast<int64_t>(Whole < Lo ? Lo : Hi));
    Invalid = true;
    return TConvertResult::Clamped;
  }
  WriteInteger(DestType, Dest, static_cast<int64_t>(Whole));
  return IsWhole ? TConvertResult::Exact : TConvertResult::Inexact;
}

// Currency from a float times 10 000 (in doubles, as the evaluator compares
// a float with a currency value), ties to even; false outside the range.
bool FloatToCurrency(double F, Currency& C, bool& IsExact) {
  const double X = F * 10000.0;
  // The upper test is >= because 2^63 itself is a double but one more than the largest int64_t,
  // while -2^63 is still representable. The cast below depends on both tests.
  if (std::isnan(X) || X < -9223372036854775808.0 || X >= 9223372036854775808.0) return false;
  const double R = std::nearbyint(X);
  C = static_cast<Currency>(R);
  IsExact = R == X;
  return true;
}

}  // namespace

// Writes the converted value to DestBuffer and tells how much of it survived. Clamped always comes
// with Invalid set; NoRule means DestBuffer was not written, so the caller must go on using the
// source value. DestBuffer needs room for the destination type, up to a whole TBcd.
TConvertResult ConvertConstant(uint8_t SourceType, const void* SourceBuffer, uint8_t DestType, uint8_t DestDecimals,
                               void* DestBuffer, bool& Invalid) {
  Invalid = false;
  switch (DestType) {
    case QORVEL_DATE: {
      if (SourceType != QORVEL_TIMESTAMP) return TConvertResult::NoRule;
      const double TS = Read<double>(SourceBuffer);
      const long double Rounded = std::nearbyint(static_cast<long double>(TS));
      // Floor, not truncation, puts moments before day zero on the day they belong to: -1
      // millisecond is day -1, where truncation would give day 0.
      const long double Day = std::floor(Rounded / static_cast<long double>(MSecsPerDayF));
      // NaN needs its own test because both range comparisons are false for it; without it the
      // cast further down would be undefined.
      if (std::isnan(TS) || Day < std::numeric_limits<int32_t>::min() || Day > std::numeric_limits<int32_t>::max()) {
        Write<int32_t>(DestBuffer, std::isnan(TS) ? 0
                                   : Day < 0  ? std::numeric_limits<int32_t>::min()
                                              : std::numeric_limits<int32_t>::max());
        Invalid = true;
        return TConvertResult::Clamped;
      }
      Write<int32_t>(DestBuffer, static_cast<int32_t>(Day));
      // Compared with the unrounded timestamp, so a time of day or a fraction of a millisecond
      // makes the result Inexact: 86400000 is exactly day 1, 129600000 (noon) also stores day 1
      // but is Inexact.
      return Day * static_cast<long double>(MSecsPerDayF) == static_cast<long double>(TS) ? TConvertResult::Exact
                                                                                           : TConvertResult::Inexact;
    }
    case QORVEL_TIMESTAMP:
      if (SourceType != QORVEL_DATE) return TConvertResult::NoRule;
      Write<double>(DestBuffer, static_cast<double>(Read<int32_t>(SourceBuffer)) * MSecsPerDayF);
      return TConvertResult::Exact;
    case QORVEL_BOOLEAN: {
      const TNumber N = ReadNumber(SourceType, SourceBuffer);
      if (N.Kind != TNumber::Int || SourceType == QORVEL_BOOLEAN) return TConvertResult::NoRule;
      // Booleans compare with integers by being zero or not: nothing is lost.
      Write<uint16_t>(DestBuffer, N.I != 0 ? 1 : 0);
      return TConvertResult::Exact;
    }
    case QORVEL_SMALLINT:
    case QORVEL_WORD:
    case QORVEL_INTEGER:
    case QORVEL_LARGEINT: {
      const TNumber N = ReadNumber(SourceType, SourceBuffer);
      if (N.Kind == TNumber::None) return TConvertResult::NoRule;
      return ToInteger(N, DestType, DestBuffer, Invalid);
    }
    case QORVEL_FLOAT: {
      const TNumber N = ReadNumber(SourceType, SourceBuffer);
      if (N.Kind == TNumber::Int && SourceType != QORVEL_BOOLEAN) {
        Write<double>(DestBuffer, static_cast<double>(N.I));
        // A double holds the integer exactly when its significant bits fit
        // 53; decided in integers, so that no wider register of the 32-bit
        // build can stand in for the stored double.
        uint64_t M = N.I < 0 ? uint64_t(0) - static_cast<uint64_t>(N.I) : static_cast<uint64_t>(N.I);
        while (M != 0 && (M & 1) == 0) M >>= 1;
        // Dropping trailing zero bits leaves the significant ones: 2^60 shrinks to 1 and is exact,
        // while 2^53 + 1 is odd, keeps its size and is not. The magnitude is built in unsigned
        // arithmetic, so the smallest int64_t does not overflow on negation.
        return M < (uint64_t(1) << 53) ? TConvertResult::Exact : TConvertResult::Inexact;
      }
      if (N.Kind == TNumber::Cur) {
        const double F = static_cast<double>(N.C) / 10000.0;
        Write<double>(DestBuffer, F);
        // Exact when the evaluator's own comparison of the two would find
        // them equal.
        return F * 10000.0 == static_cast<double>(N.C) ? TConvertResult::Exact : TConvertResult::Inexact;
      }
      return TConvertResult::NoRule;
    }
    case QORVEL_BCD: {
      const TNumber N = ReadNumber(SourceType, SourceBuffer);
      Currency C = 0;
      bool IsExact = true;
      if (N.Kind == TNumber::Int && SourceType != QORVEL_BOOLEAN) {
        // Checked before multiplying, since the product would overflow: integers beyond about 922
        // 337 203 685 477 in either direction do not fit once scaled by 10 000.
        if (N.I > std::numeric_limits<int64_t>::max() / 10000 || N.I < std::numeric_limits<int64_t>::min() / 10000) {
          C = N.I > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
          Invalid = true;
        } else {
          C = N.I * 10000;
        }
      } else if (N.Kind == TNumber::Flt) {
        if (!FloatToCurrency(N.F, C, IsExact)) {
          C = N.F > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
          Invalid = true;
        }
      } else {
        return TConvertResult::NoRule;
      }
      // The BCD record rounds to the destination's decimals.
      const Currency Kept = RoundCurr(Invalid ? C / 10000 * 10000 : C, DestDecimals);
      // For a clamped value the fraction was cut off before rounding, so Kept starts from a whole
      // number instead of the uneven digits at the end of the int64_t range.
      const TBcd Bcd = CurrToTBCD(Kept, DestDecimals);
      std::memcpy(DestBuffer, &Bcd, sizeof Bcd);
      if (Invalid) return TConvertResult::Clamped;
      // Two losses are possible: the scaling of a float to four decimals (IsExact) and the
      // rounding to DestDecimals. The float 1.25 scales exactly to 12500, but with one decimal
      // Kept differs from C and the result is Inexact.
      return IsExact && Kept == C ? TConvertResult::Exact : TConvertResult::Inexact;
    }
    default:
      return TConvertResult::NoRule;
  }
}

namespace {

// Converts a constant node in place to Reference's type; keeps it as it is
// when it needs no conversion or none exists.
TConvertResult ConvertConstantToken(TExpToken& Const, const TExpToken& Reference) {
  // Strings are never converted, and a value already of the right type is left alone. Both report
  // Exact, so callers treat the constant as ready to use.
  if (Const.FDataType == QORVEL_STRING || Const.FDataType == Reference.FDataType) return TConvertResult::Exact;
  TConvertResult Result = TConvertResult::Exact;
  bool Invalid = false;
  if (!Const.FIsNull) {
    // The result goes to a separate buffer because the source is Const's own value, which must
    // survive untouched when there is no rule. On Inexact and Clamped it is overwritten, so a
    // caller that may still need the original value keeps a second copy of it.
    uint8_t Work[64] = {};
    Result = ConvertConstant(Const.FDataType, Const.FValue, Reference.FDataType, Reference.FDataDecimals, Work,
                             Invalid);
    // Without a rule the value keeps its own bytes and type: a comparison
    // of mixed types, which the evaluator decides.
    if (Result == TConvertResult::NoRule) return Result;
    Const.SetDataSize(Reference.FDataSize);
    const int32_t N = Reference.FDataSize < static_cast<int32_t>(sizeof Work) ? Reference.FDataSize
                                                                             : static_cast<int32_t>(sizeof Work);
    if (N > 0) std::memcpy(Const.FValue, Work, static_cast<size_t>(N));
  }
  // A null constant arrives here without any conversion and only takes over the type, so it counts
  // as Exact.
  Const.FDataType = Reference.FDataType;
  Const.FSubType = Reference.FSubType;
  Const.SetDataSize(Reference.FDataSize);
  Const.FDataDecimals = Reference.FDataDecimals;
  Const.FInvalidValue = Invalid;
  return Result;
}

// The constant of a column-free sub-tree in its own type. The sub-tree is
// computed on a copy: preparation never writes into its input.
TExpToken* EvaluateCopy(const TExpToken* SubTree, const TConstantEvaluator& Evaluate) {
  // Evaluation writes into the nodes it visits, hence the copy. It is freed on return; the caller
  // gets a new constant node, which it owns.
  TOwned Copy(CopyExpressionTokens(SubTree));
  return EvaluateConstant(nullptr, Copy.P, Evaluate);
}

TExpToken* NewConstant(const TExpToken& From) {
  TExpToken* C = new TExpToken;
  C->FTokenType = etCONST;
  C->CopyValue(From);
  return C;
}

TExpToken* NewTrue() {
  TExpToken* T = new TExpToken;
  T->FTokenType = etCONST;
  T->FDataType = QORVEL_BOOLEAN;
  T->SetDataSize(2);
  Write<uint16_t>(T->FValue, 1);
  return T;
}

// The comparison whose result is Result for every record, nulls included:
// TRUE = TRUE or TRUE <> TRUE.
void MakeConstantComparison(TExpToken* Node, bool Result) {
  // Reuses Node itself, so the links to it from its parent stay valid. Both old operands are
  // freed, so callers must not touch pointers to them afterwards. A comparison is built, not a
  // lone constant, so the node is still a condition of the same kind.
  Node->FTokenType = etBINARY;
  Node->FTokenOperator = Result ? eoEQ : eoNE;
  Node->FPartialLength = 0;
  Node->FCaseInsensitive = false;
  FreeExpressionTokens(Node->FLeftExpToken);
  FreeExpressionTokens(Node->FRightExpToken);
  Node->FLeftExpToken = NewTrue();
  Node->FRightExpToken = NewTrue();
  Node->FLeftExpToken->FUpperExpToken = Node;
  Node->FRightExpToken->FUpperExpToken = Node;
}

// A comparison of a value of an integer type (or a date, a day number)
// with a constant Raw that does not convert exactly: rewrites Node to the
// comparison with the nearest whole bound inside the type's range, or to
// its constant result. False when no such form exists (the caller keeps the
// mixed comparison).
bool RewriteToBound(TExpToken* Node, const TExpToken& Raw, const TExpToken& Reference) {
  const uint8_t Type = Reference.FDataType;
  // No bound can stand for a null, so the comparison stays as it was.
  if (Raw.FIsNull) return false;
  long double Floor = 0, Ceil = 0, Lo = 0, Hi = 0;
  if (IsIntegerType(Type)) {
    const TNumber N = ReadNumber(Raw.FDataType, Raw.FValue);
    switch (N.Kind) {
      case TNumber::Int:
        Floor = Ceil = static_cast<long double>(N.I);
        break;
      case TNumber::Flt:
        if (std::isnan(N.F)) return false;
        Floor = std::floor(static_cast<long double>(N.F));
        Ceil = std::ceil(static_cast<long double>(N.F));
        break;
      case TNumber::Cur: {
        // The remainder has the sign of the value, so the quotient needs correcting on one side
        // only: -25000 (-2.5) has Q = -2 and R = -5000, giving Floor -3 and Ceil -2.
        const int64_t Q = N.C / 10000, R = N.C % 10000;
        Floor = static_cast<long double>(R < 0 ? Q - 1 : Q);
        Ceil = static_cast<long double>(R > 0 ? Q + 1 : Q);
        break;
      }
      default:
        return false;
    }
    IntegerRange(Type, Lo, Hi);
  } else if (Type == QORVEL_DATE && Raw.FDataType == QORVEL_TIMESTAMP) {
    const double TS = Read<double>(Raw.FValue);
    if (std::isnan(TS)) return false;
    const long double Days = static_cast<long double>(TS) / static_cast<long double>(MSecsPerDayF);
    Floor = std::floor(Days);
    // Correct a quotient that rounded across a day boundary.
    while (Floor * static_cast<long double>(MSecsPerDayF) > TS) Floor -= 1;
    while ((Floor + 1) * static_cast<long double>(MSecsPerDayF) <= TS) Floor += 1;
    // For noon on day 1 Floor is 1 and Ceil is 2, so a date column > that moment becomes >= 2 and
    // <= it becomes <= 1. At midnight both are the same day.
    Ceil = Floor * static_cast<long double>(MSecsPerDayF) == TS ? Floor : Floor + 1;
    Lo = std::numeric_limits<int32_t>::min(), Hi = std::numeric_limits<int32_t>::max();
  } else {
    return false;
  }
  const bool Whole = Floor == Ceil;
  const TExpOperator Op = Node->FTokenOperator;
  if (Op == eoEQ || Op == eoNE) {
    // Equal to no value of the type: = is never true, <> always (a null
    // column differs from every value).
    if (!Whole || Floor < Lo || Floor > Hi) {
      MakeConstantComparison(Node, Op == eoNE);
      return true;
    }
    return false;
  }
  // Strict operators are turned into inclusive ones. Against 2.5, > and >= both give >= 3, and <
  // and <= both give <= 2. Against a whole number the strict forms step one further: > 40000 gives
  // 40001 and < 40000 gives 39999.
  long double Bound;
  bool AtLeast;
  switch (Op) {
    case eoGT:
      Bound = Whole ? Floor + 1 : Ceil, AtLeast = true;
      break;
    case eoGE:
      Bound = Ceil, AtLeast = true;
      break;
    case eoLT:
      Bound = Whole ? Ceil - 1 : Floor, AtLeast = false;
      break;
    case eoLE:
      Bound = Floor, AtLeast = false;
      break;
    default:
      return false;
  }
  // No value of the type can reach the bound: a SMALLINT > 40000 would need 40001, above 32767, so
  // the result is false for every record. In the other direction, < 40000 gives 39999, which is
  // cut below to <= 32767.
  if (AtLeast ? Bound > Hi : Bound < Lo) {
    MakeConstantComparison(Node, false);
    return true;
  }
  // Every value of the type passes: the bound at the type's end still
  // rejects a null column, as the original comparison does.
  if (AtLeast ? Bound < Lo : Bound > Hi) Bound = AtLeast ? Lo : Hi;
  TExpToken* C = new TExpToken;
  C->FTokenType = etCONST;
  C->FDataType = Type;
  C->FSubType = Reference.FSubType;
  C->SetDataSize(Reference.FDataSize);
  C->FDataDecimals = Reference.FDataDecimals;
  if (Type == QORVEL_DATE)
    Write<int32_t>(C->FValue, static_cast<int32_t>(Bound));
  else
    WriteInteger(Type, C->FValue, static_cast<int64_t>(Bound));
  // PrepareComparison passes this very operand as Raw, so Raw is gone after this line. Everything
  // needed from it is already in Bound.
  FreeExpressionTokens(Node->FRightExpToken);
  Node->FRightExpToken = C;
  C->FUpperExpToken = Node;
  Node->FTokenOperator = AtLeast ? eoGE : eoLE;
  return true;
}

class TPreparer {
public:
  TPreparer(const TExpToken* Root, const TConstantEvaluator& Evaluate, bool CaseInsensitive, bool NoPartialCompare)
      : FEvaluate(Evaluate), FCaseInsensitive(CaseInsensitive), FNoPartialCompare(NoPartialCompare) {
    MarkFields(Root);
  }

  // Returns a new tree for X that the caller owns, with Parent as its parent link. X is only read.
  // Parents create their own node first, so that each child can be given its address.
  TExpToken* Prepare(const TExpToken* X, TExpToken* Parent) {
    if (!X) return nullptr;
    switch (X->FTokenType) {
      case etUNARY: {
        // With no column below, the whole operation becomes one constant: a minus over 5 is stored
        // as -5.
        if (!HasFields(X->FLeftExpToken)) return Attach(Fold(X, X), Parent);
        TOwned N(NewCopy(*X, Parent));
        N->FLeftExpToken = Prepare(X->FLeftExpToken, N.P);
        return N.Release();
      }
      case etBINARY:
        if (IsComparison(X->FTokenOperator)) return PrepareComparison(X, Parent);
        {
          TOwned N(NewCopy(*X, Parent));
          // Each side is judged by itself: in A = 1 AND 2 > 1 the left side is prepared as a
          // comparison and the right side becomes the constant TRUE. Passing the operand as its
          // own reference keeps its declared type.
          N->FLeftExpToken = PrepareOrFold(X->FLeftExpToken, X->FLeftExpToken, N.P);
          N->FRightExpToken = PrepareOrFold(X->FRightExpToken, X->FRightExpToken, N.P);
          return N.Release();
        }
      case etEXTBINARY:
        if (X->FTokenOperator == eoLIKE || X->FTokenOperator == eoNOTLIKE) return PrepareLike(X, Parent);
        return PrepareList(X, Parent);
      case etFIELD:
      case etCONST:
        return NewCopy(*X, Parent);
      case etFUNC: {
        TOwned N(NewCopy(*X, Parent));
        for (int32_t I = 0; I < X->ArgumentCount(); ++I) {
          const TExpToken* A = X->GetArgumentExpToken(I);
          N->SetArgumentExpToken(I, PrepareOrFold(A, A, N.P));
        }
        return N.Release();
      }
      // Other token types have no prepared form and give nullptr. That includes etCOMPARE, which
      // this class itself produces, so its output must not be prepared a second time.
      default:
        return nullptr;
    }
  }

private:
  // Which sub-trees hold a column, found in one pass, so that preparing a
  // deep tree does not search the same sub-trees again at every level.
  bool MarkFields(const TExpToken* X) {
    if (!X) return false;
    bool Has = X->FTokenType == etFIELD;
    if (X->FTokenType == etUNARY || X->FTokenType == etBINARY || X->FTokenType == etCOMPARE) {
      // The recursive call stands before || on purpose: with Has first, a column found earlier
      // would skip the rest, and those sub-trees would never be marked and be folded as if they
      // were constant.
      Has = MarkFields(X->FLeftExpToken) || Has;
      if (X->FTokenType != etUNARY) Has = MarkFields(X->FRightExpToken) || Has;
    } else if (X->FTokenType == etEXTBINARY || X->FTokenType == etFUNC) {
      for (const TExpToken* A : X->FArgumentExpTokens) Has = MarkFields(A) || Has;
    }
    if (Has) FWithFields.insert(X);
    return Has;
  }
  // The set holds addresses of input nodes, so ask only about nodes of the input tree. A copied
  // node is never found in it and would look column-free.
  bool HasFields(const TExpToken* X) const { return X && FWithFields.count(X) != 0; }

  static TExpToken* Attach(TExpToken* Node, TExpToken* Parent) {
    if (Node) Node->FUpperExpToken = Parent;
    return Node;
  }

  // A fresh node with X's own fields; its links are filled by the caller,
  // and its parent is its parent in the new tree.
  static TExpToken* NewCopy(const TExpToken& X, TExpToken* Parent) {
    TExpToken* N = new TExpToken;
    N->Copy(X);
    // Copy shares the links of X. Left in place, both trees would own the same children and free
    // them twice.
    N->FLeftExpToken = nullptr;
    N->FRightExpToken = nullptr;
    N->FArgumentExpTokens.clear();
    N->FUpperExpToken = Parent;
    return N;
  }

  // Takes the converted value whatever was lost, unlike FoldExactOrOwnType, which falls back to
  // the unconverted value.
  TExpToken* Fold(const TExpToken* X, const TExpToken* Reference, TConvertResult* Result = nullptr) {
    TOwned Raw(EvaluateCopy(X, FEvaluate));
    TOwned Converted(NewConstant(*Raw.P));
    const TConvertResult R = ConvertConstantToken(*Converted.P, *Reference);
    if (Result) *Result = R;
    return Converted.Release();
  }

  // The usual way to handle an operand: with a column below it is prepared node by node, otherwise
  // it is computed now and fitted to Reference's type.
  TExpToken* PrepareOrFold(const TExpToken* X, const TExpToken* Reference, TExpToken* Parent) {
    if (!X) return nullptr;
    if (HasFields(X)) return Prepare(X, Parent);
    return Attach(FoldExactOrOwnType(X, Reference), Parent);
  }

  // Folds X against Reference when the value converts exactly, else keeps
  // the value in its own type.
  TExpToken* FoldExactOrOwnType(const TExpToken* X, const TExpToken* Reference) {
    TOwned Raw(EvaluateCopy(X, FEvaluate));
    TOwned Converted(NewConstant(*Raw.P));
    if (ConvertConstantToken(*Converted.P, *Reference) == TConvertResult::Exact) return Converted.Release();
    return Raw.Release();
  }

  // Needs both operands. Only the right side is fitted to the type of the left, so a constant is
  // expected on the right; a constant on the left is copied in its own type.
  TExpToken* PrepareComparison(const TExpToken* X, TExpToken* Parent) {
    TOwned N(NewCopy(*X, Parent));
    // Read from the input tree, because folding may replace the right side by a plain constant.
    if (IsCaseInsensitiveField(X->FLeftExpToken) && IsCaseInsensitiveToken(X->FRightExpToken) &&
        X->FLeftExpToken->FTokenOperator == X->FRightExpToken->FTokenOperator)
      N->FCaseInsensitive = true;
    N->FLeftExpToken = Prepare(X->FLeftExpToken, N.P);
    if (HasFields(X->FRightExpToken)) {
      N->FRightExpToken = Prepare(X->FRightExpToken, N.P);
      return N.Release();
    }
    // The constant takes the left side's type when it converts exactly;
    // otherwise the comparison becomes its exact bound or constant result,
    // or compares the two types as they are.
    TOwned Raw(EvaluateCopy(X->FRightExpToken, FEvaluate));
    TOwned Converted(NewConstant(*Raw.P));
    const TConvertResult R = ConvertConstantToken(*Converted.P, *X->FLeftExpToken);
    if (R == TConvertResult::Exact) {
      N->FRightExpToken = Attach(Converted.Release(), N.P);
    } else {
      // Attached before the rewrite is tried: if RewriteToBound finds no form, the node is already
      // complete as a mixed comparison.
      N->FRightExpToken = Attach(Raw.Release(), N.P);
      if (RewriteToBound(N.P, *N->FRightExpToken, *X->FLeftExpToken)) return N.Release();
    }
    TExpToken* C = N->FRightExpToken;
    const TExpOperator Op = N->FTokenOperator;
    if (C->FTokenType == etCONST && (Op == eoEQ || Op == eoNE) && C->FDataType == QORVEL_STRING) {
      // The text ends at the first zero byte or at the end of the buffer. The size is clamped
      // because FDataSize can be merely declared and larger than the memory behind it.
      const std::string Text(reinterpret_cast<const char*>(C->FValue), strnlen(reinterpret_cast<const char*>(C->FValue), static_cast<size_t>(std::clamp(C->FDataSize, 0, C->FValueBufferSize))));
      const bool Wild = EndsWithWildCard(Text, "*", 0);
      // Two independent reasons lead to etCOMPARE: a trailing '*' while partial comparison is
      // allowed, or a filter that ignores case. Any other string equality stays an etBINARY node.
      if ((Wild && !FNoPartialCompare) || FCaseInsensitive) {
        N->FTokenType = etCOMPARE;
        N->FCaseInsensitive = FCaseInsensitive;
      }
      N->FPartialLength = 0;
      if (Wild && !FNoPartialCompare) {
        size_t Count = Text.size();
        while (Count > 0 && Text[Count - 1] == '*') --Count;
        // A text of nothing but '*' matches everything, so = is always true and <> always false. C
        // is freed by this call, hence the immediate return.
        if (Count == 0) {
          MakeConstantComparison(N.P, Op == eoEQ);
          return N.Release();
        }
        // For 'ab*' the length is 2, the stored size 3, and the zero byte overwrites the star.
        N->FPartialLength = static_cast<int32_t>(Count);
        C->SetDataSize(static_cast<int32_t>(Count) + 1);
        C->FValue[Count] = 0;
      }
    }
    return N.Release();
  }

  TExpToken* PrepareLike(const TExpToken* X, TExpToken* Parent) {
    TOwned N(NewCopy(*X, Parent));
    const TExpToken* A0 = X->GetArgumentExpToken(0);
    const TExpToken* A1 = X->GetArgumentExpToken(1);
    const TExpToken* A2 = X->GetArgumentExpToken(2);
    if (IsCaseInsensitiveField(A0) && IsCaseInsensitiveToken(A1) && A0->FTokenOperator == A1->FTokenOperator)
      N->FCaseInsensitive = true;
    N->SetArgumentExpToken(0, Prepare(A0, N.P));
    if (A1) N->SetArgumentExpToken(1, PrepareOrFold(A1, A0, N.P));
    // The escape is computed once when it holds no column, so that its value
    // is there when the pattern is matched.
    if (A2) N->SetArgumentExpToken(2, PrepareOrFold(A2, A2, N.P));
    TExpToken* Pattern = N->GetArgumentExpToken(1);
    const TExpToken* Escape = N->GetArgumentExpToken(2);
    const char Esc = Escape && Escape->FTokenType == etCONST && !Escape->FIsNull && Escape->FDataSize > 0
                         ? static_cast<char>(Escape->FValue[0])
                         : '\0';
    if (!Pattern || Pattern->FTokenType != etCONST || Pattern->FDataType != QORVEL_STRING || Pattern->FIsNull)
      return N.Release();
    const std::string Text(reinterpret_cast<const char*>(Pattern->FValue), strnlen(reinterpret_cast<const char*>(Pattern->FValue), static_cast<size_t>(std::clamp(Pattern->FDataSize, 0, Pattern->FValueBufferSize))));
    // A '_' anywhere rules out a plain prefix, as does a '%' before the trailing run unless it is
    // escaped. Such patterns remain a LIKE node.
    if (!EndsWithWildCard(Text, "%", Esc) || Text.find('_') != std::string::npos) return N.Release();
    // A last '%' that the escape makes literal ('\%' with the escape first,
    // where the wildcard test does not see it) is no prefix search.
    if (Esc != '\0' && Text.size() >= 2 && Text[Text.size() - 2] == Esc) return N.Release();
    // Collects the escaped '%' characters met while stripping from the end; they belong to the
    // prefix. With '\' as escape, 'a\%%' first loses its last '%', then '\%' goes to Kept as '%',
    // and the prefix is 'a%'.
    std::string Kept;
    size_t End = Text.size();
    while (End > 0 && Text[End - 1] == '%') {
      if (Esc != '\0' && End >= 2 && Text[End - 2] == Esc) {
        Kept.insert(Kept.begin(), '%');
        End -= 2;
      } else {
        End -= 1;
      }
    }
    const std::string Prefix = Text.substr(0, End) + Kept;
    // The compare node: argument 0 on the left, the pattern on the right.
    TExpToken* Left = N->GetArgumentExpToken(0);
    // The two operands to keep are taken out of the list first, so the loop frees only what is
    // left, such as the escape. Escape dangles after that, which is why its character was copied
    // into Esc earlier.
    N->FArgumentExpTokens[0] = nullptr;
    N->FArgumentExpTokens[1] = nullptr;
    for (TExpToken*& A : N->FArgumentExpTokens) FreeExpressionTokens(A);
    N->FArgumentExpTokens.clear();
    N->FLeftExpToken = Left;
    N->FRightExpToken = Pattern;
    N->FTokenType = etCOMPARE;
    N->FTokenOperator = X->FTokenOperator == eoLIKE ? eoEQ : eoNE;
    if (Prefix.empty()) {
      MakeConstantComparison(N.P, N->FTokenOperator == eoEQ);
      return N.Release();
    }
    N->FPartialLength = static_cast<int32_t>(Prefix.size());
    // At least one '%' was dropped, so the prefix and its terminator fit where the pattern was:
    // 'abc%' becomes 'abc' with size 4.
    Pattern->SetDataSize(static_cast<int32_t>(Prefix.size()) + 1);
    std::memcpy(Pattern->FValue, Prefix.data(), Prefix.size());
    Pattern->FValue[Prefix.size()] = 0;
    return N.Release();
  }

  TExpToken* PrepareList(const TExpToken* X, TExpToken* Parent) {
    TOwned N(NewCopy(*X, Parent));
    const TExpToken* A0 = X->GetArgumentExpToken(0);
    const TExpOperator Op = X->FTokenOperator;
    // These arguments are prepared but not folded or fitted to the type of the first one.
    if (Op == eoSUBIN || Op == eoNOTSUBIN) {
      for (int32_t I = 0; I < X->ArgumentCount(); ++I)
        N->SetArgumentExpToken(I, Prepare(X->GetArgumentExpToken(I), N.P));
      return N.Release();
    }
    if (IsCaseInsensitiveField(A0)) {
      // One flag serves the whole list, so a single entry that does not ignore case in the same
      // way as the first argument makes every comparison of the node case-sensitive.
      bool All = true;
      for (int32_t I = 1; I < X->ArgumentCount(); ++I) {
        const TExpToken* A = X->GetArgumentExpToken(I);
        if (!IsCaseInsensitiveToken(A) || A->FTokenOperator != A0->FTokenOperator) All = false;
      }
      N->FCaseInsensitive = All;
    }
    N->SetArgumentExpToken(0, Prepare(A0, N.P));
    // Entries convert one by one and only when exact. For an INTEGER column IN (1, 2.5), the 2.5
    // keeps its own type; there is no rewrite to bounds as in a simple comparison.
    for (int32_t I = 1; I < X->ArgumentCount(); ++I)
      N->SetArgumentExpToken(I, PrepareOrFold(X->GetArgumentExpToken(I), A0, N.P));
    return N.Release();
  }

  // A reference, so the evaluator must outlive the preparer. BuildNextFilterExpression uses the
  // preparer as a temporary within one statement.
  const TConstantEvaluator& FEvaluate;
  std::unordered_set<const TExpToken*> FWithFields;
  bool FCaseInsensitive;
  bool FNoPartialCompare;
};

}  // namespace

// Evaluates SubTree in place, so its nodes change; callers that must keep them pass a copy, as
// EvaluateCopy does. SubTree stays with the caller, who also owns the returned node. A nullptr
// Reference keeps the value's own type.
TExpToken* EvaluateConstant(const TExpToken* Reference, TExpToken* SubTree, const TConstantEvaluator& Evaluate,
                            TConvertResult* Result) {
  Evaluate(SubTree);
  TOwned Const(NewConstant(*SubTree));
  const TConvertResult R = Reference ? ConvertConstantToken(*Const.P, *Reference) : TConvertResult::Exact;
  if (Result) *Result = R;
  return Const.Release();
}

TExpToken* BuildNextFilterExpression(const TExpToken* ExpToken, const TConstantEvaluator& Evaluate,
                                     bool CaseInsensitive, bool NoPartialCompare) {
  TExpToken* Prepared = TPreparer(ExpToken, Evaluate, CaseInsensitive, NoPartialCompare).Prepare(ExpToken, nullptr);
  // The prepared tree is what filtering evaluates record after record: its
  // own evaluation plan (a copy starts without one).
  PlanExpressionTokens(Prepared);
  return Prepared;
}

// True when the wildcards form one unbroken run at the end: 'abc*' and 'ab**' pass, 'a*b*' fails
// at the first star, which has an ordinary character after it.
bool EndsWithWildCard(const std::string& Text, const std::string& WildCard, char Escape) {
  if (Text.empty() || WildCard.empty()) return false;
  const char W = WildCard[0];
  const size_t Last = Text.size() - 1;
  // An escape is recognised only after the first character.
  auto Escaped = [&](size_t I) { return Escape != '\0' && I >= 2 && Text[I - 1] == Escape; };
  // A text that starts with the wildcard passes only if it holds nothing else: '**' does, '*a*'
  // does not.
  if (Text[0] == W && Text[0] != Escape) {
    for (char C : Text)
      if (C != W) return false;
    return true;
  }
  size_t I = Text.find(W);
  if (I == std::string::npos) return false;
  for (;;) {
    if (I == Last) return !Escaped(I);
    const bool Doubled = Text[I + 1] == W;
    // An escaped wildcard in the middle is ordinary text and the search goes on: with '\' as
    // escape, 'a\%b%' still passes because of its last character.
    if (!Doubled && !Escaped(I)) return false;
    I = Text.find(W, I + 1);
    if (I == std::string::npos) return false;
  }
}

// Mirrors the operator only, which changes the meaning unless the operands are exchanged too.
// Operators not listed, such as = and <>, stay as they are.
void ReverseBinaryOperator(TExpToken* Node) {
  switch (Node->FTokenOperator) {
    case eoGT:
      Node->FTokenOperator = eoLT;
      break;
    case eoLT:
      Node->FTokenOperator = eoGT;
      break;
    case eoGE:
      Node->FTokenOperator = eoLE;
      break;
    case eoLE:
      Node->FTokenOperator = eoGE;
      break;
    default:
      break;
  }
}

void ReverseBinaryTokens(TExpToken* Node) { std::swap(Node->FLeftExpToken, Node->FRightExpToken); }

// Keeps the meaning while moving the right operand to the left: 5 < A becomes A > 5, which puts a
// constant where PrepareComparison converts it. Parent links need no change, as both operands keep
// their parent.
void ReverseBinaryTokenOperator(TExpToken* Node) {
  ReverseBinaryOperator(Node);
  ReverseBinaryTokens(Node);
}

// Exchanges two nodes, with everything below them, between their parents. Neither may lie inside
// the other, or the links would form a cycle.
void SwitchTokens(TExpToken* A, TExpToken* B) {
  TExpToken* PA = A->FUpperExpToken;
  TExpToken* PB = B->FUpperExpToken;
  if (!PA || !PB || A == B) return;
  TExpToken** SlotA = PA->FLeftExpToken == A ? &PA->FLeftExpToken : &PA->FRightExpToken;
  TExpToken** SlotB = PB->FLeftExpToken == B ? &PB->FLeftExpToken : &PB->FRightExpToken;
  // A node that its parent holds as an argument is in neither slot. This is checked before the
  // first write, so a refused exchange leaves both trees as they were.
  if (*SlotA != A || *SlotB != B) return;
  *SlotA = B;
  *SlotB = A;
  A->FUpperExpToken = PB;
  B->FUpperExpToken = PA;
}

// Takes over Condition and grows the chain to the left: a, b and c become (a AND b) AND c. Chain
// is updated through the reference and ends up at the new top node. Each addition after the first
// makes the tree one level deeper.
void AddTokens(TExpToken*& Chain, TExpToken* Condition) {
  if (!Chain) {
    Chain = Condition;
    return;
  }
  TExpToken* And = new TExpToken;
  And->FTokenType = etBINARY;
  And->FTokenOperator = eoAND;
  And->FTokenLiteral = "AND";
  And->FDataType = QORVEL_BOOLEAN;
  And->FLeftExpToken = Chain;
  And->FRightExpToken = Condition;
  And->FUpperExpToken = Chain->FUpperExpToken;
  Chain->FUpperExpToken = And;
  if (Condition) Condition->FUpperExpToken = And;
  Chain = And;
}

namespace {

// Tests a node before its children and stops at the first match.
template <typename Pred>
bool Contains(const TExpToken* Node, Pred Match, bool SkipAggregateArguments = false) {
  if (!Node) return false;
  if (Match(Node)) return true;
  switch (Node->FTokenType) {
    case etUNARY:
      return Contains(Node->FLeftExpToken, Match, SkipAggregateArguments);
    case etBINARY:
    case etCOMPARE:
      return Contains(Node->FLeftExpToken, Match, SkipAggregateArguments) ||
             Contains(Node->FRightExpToken, Match, SkipAggregateArguments);
    case etEXTBINARY:
    case etFUNC:
      // The aggregate itself has been tested by now; only its arguments are passed over. In SUM(A)
      // + B the search for a column therefore finds B and never looks at A.
      if (SkipAggregateArguments && IsAggregate(Node->FTokenOperator)) return false;
      for (const TExpToken* A : Node->FArgumentExpTokens)
        if (Contains(A, Match, SkipAggregateArguments)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace

bool ContainsFields(const TExpToken* Node) {
  return Contains(Node, [](const TExpToken* N) { return N->FTokenType == etFIELD; });
}

bool ContainsFieldsOutsideAggregates(const TExpToken* Node) {
  return Contains(Node, [](const TExpToken* N) { return N->FTokenType == etFIELD; }, true);
}

bool ContainsConstants(const TExpToken* Node) {
  return Contains(Node, [](const TExpToken* N) { return N->FTokenType == etCONST; });
}

bool ContainsNots(const TExpToken* Node) {
  return Contains(Node, [](const TExpToken* N) { return N->FTokenType == etUNARY && N->FTokenOperator == eoNOT; });
}

bool ContainsTextSearch(const TExpToken* Node) {
  return Contains(Node,
                  [](const TExpToken* N) { return N->FTokenType == etFUNC && N->FTokenOperator == eoTEXTSEARCH; });
}

bool ContainsAggregates(const TExpToken* Node) {
  return Contains(Node, [](const TExpToken* N) { return N->FTokenType == etFUNC && IsAggregate(N->FTokenOperator); });
}

// Joins the literals of the nodes in reading order without adding parentheses around nested
// operands. A null node gives an empty text.
std::string BuildExpressionLiteral(const TExpToken* T) {
  if (!T) return "";
  const TExpOperator Op = T->FTokenOperator;
  switch (T->FTokenType) {
    case etUNARY:
      // A sign node gives its own literal and its operand is not visited.
      if (Op == eoMINUS || Op == eoPLUS) return T->FTokenLiteral;
      return T->FTokenLiteral + " " + BuildExpressionLiteral(T->FLeftExpToken);
    case etBINARY:
    case etCOMPARE:
      return BuildExpressionLiteral(T->FLeftExpToken) + " " + T->FTokenLiteral + " " +
             BuildExpressionLiteral(T->FRightExpToken);
    case etEXTBINARY: {
      std::string S = BuildExpressionLiteral(T->GetArgumentExpToken(0)) + " " + T->FTokenLiteral;
      const int32_t Count = T->ArgumentCount();
      if (Op == eoLIKE || Op == eoNOTLIKE || Op == eoSUBIN || Op == eoNOTSUBIN) {
        for (int32_t I = 1; I < Count; ++I) S += " " + BuildExpressionLiteral(T->GetArgumentExpToken(I));
      } else if (Op == eoIN || Op == eoNOTIN) {
        // Gives, for example, A IN (1 , 2); BETWEEN below joins its bounds as A BETWEEN 1 AND 5.
        S += " (" + BuildExpressionLiteral(T->GetArgumentExpToken(1));
        for (int32_t I = 2; I < Count; ++I) S += " , " + BuildExpressionLiteral(T->GetArgumentExpToken(I));
        S += ")";
      } else if (Op == eoBETWEEN || Op == eoNOTBETWEEN) {
        S += " " + BuildExpressionLiteral(T->GetArgumentExpToken(1));
        for (int32_t I = 2; I < Count; ++I) S += " AND " + BuildExpressionLiteral(T->GetArgumentExpToken(I));
      }
      return S;
    }
    case etFUNC: {
      // Indexed by the distance from eoEXTRACTYEAR, so the order must match the enumerators up to
      // eoEXTRACTMSECOND; adding or moving one there means changing this table too.
      static const char* const Parts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                          "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};
      std::string S = T->FTokenLiteral + "(";
      if (Op == eoTRIMLEADING || Op == eoTRIMTRAILING || Op == eoTRIMBOTH) {
        S += Op == eoTRIMLEADING ? "LEADING" : Op == eoTRIMTRAILING ? "TRAILING" : "BOTH";
        S += " " + BuildExpressionLiteral(T->GetArgumentExpToken(0)) + "," +
             BuildExpressionLiteral(T->GetArgumentExpToken(1));
      } else if (Op == eoCAST) {
        S += BuildExpressionLiteral(T->GetArgumentExpToken(0)) + "," +
             FilterSQLTypeText(T->FDataType, T->FSubType, T->FDataSize, T->FDataDecimals);
      } else if (Op >= eoEXTRACTYEAR && Op <= eoEXTRACTMSECOND) {
        S += std::string(Parts[Op - eoEXTRACTYEAR]) + "," + BuildExpressionLiteral(T->GetArgumentExpToken(0));
      } else {
        for (int32_t I = 0; I < T->ArgumentCount(); ++I) {
          if (I) S += ",";
          S += BuildExpressionLiteral(T->GetArgumentExpToken(I));
        }
      }
      return S + ")";
    }
    default:
      return T->FTokenLiteral;
  }
}

}  // namespace qorvel
