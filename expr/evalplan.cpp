// The evaluation plan of a verified tree. Each node of a common shape gets a
// step with its operand types fixed at compile time: numeric comparisons and
// arithmetic for every pair of integer and Float operands, BETWEEN of a
// number and two bounds of one numeric kind, comparisons of two dates,
// times or time stamps, Boolean equality (the verifier's
// "= TRUE" rewrites), AND and OR, and LIKE with a constant literal prefix
// or a constant "%literal%" (a prepared substring search). A
// comparison of arithmetic on two columns or constants with a column or a
// constant ("Price * Qty > 100") is one step for both nodes, its
// intermediate value kept in a register. A step does what the general walk
// does for that node, side effects on the node included; the null cases and
// anything it was not chosen for go to the walk's own routines.
//
// A step trusts nothing it can check cheaply: before evaluating its operands
// it checks the node's kind, operator and operands, afterwards the operands'
// types (a function operand may take over another value's type at run time),
// so a tree changed after planning still evaluates as the walk would.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "expr/evaluator.h"
#include "expr/evalvalues.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"

namespace qorvel {

using namespace evalvalues;

namespace {

// A step answers the first two bytes of the node's value as the walk left
// them (a Boolean's word), so that AND, OR and Boolean equality need not
// read them back from the node.
[[gnu::noinline]] uint16_t General(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  EvaluateNextToken(E, C.RecordBuffer, C.ClientData, C.FieldCallback, C.LocaleID, Depth);
  return Get<uint16_t>(E);
}

[[gnu::noinline]] uint16_t Finish(TExpToken* E, const TEvalContext& C) {
  FinishOperatorNode(E, C.LocaleID);
  return Get<uint16_t>(E);
}

// A Boolean answer stored without a branch on it. The outcome of a filter
// condition is as unpredictable as the data, and left to itself the
// compiler splits the store into two paths, one per answer, and a branch
// between them that mispredicts on every other record; the empty asm makes
// the word a value it cannot split on. Without it (release, expreval_bench
// medians of alternating runs) the worst LIKE shape ran 10 % to 31 % slower.
[[gnu::always_inline]] inline uint16_t AnswerWord(TExpToken* E, uint16_t Word) {
  asm("" : "+r"(Word));
  Put<uint16_t>(E, Word);
  return Word;
}

[[gnu::always_inline]] inline uint16_t Answer(TExpToken* E, bool Value) {
  return AnswerWord(E, static_cast<uint16_t>(Value));
}

// A column's value for the record: straight from the record when the
// column is bound to its layout for this evaluation's owner, else through
// the callback. The bound read is the owner's callback's: text up to its
// first NUL within the column and terminated, other types their bytes as
// stored; a BLOB always goes to the callback.
[[gnu::always_inline]] inline void ReadField(TExpToken* N, const TEvalContext& C) {
  if (N->FEvalFieldOwner == nullptr || N->FEvalFieldOwner != C.ClientData || N->FDataType == QORVEL_BLOB)
      [[unlikely]] {
    C.FieldCallback(C.ClientData, C.RecordBuffer, N);
    return;
  }
  const uint8_t* At = C.RecordBuffer + N->FEvalFieldAt;
  const bool IsNull = N->FEvalFieldFlagged && At[0] == 0;
  const uint8_t* From = N->FEvalFieldFlagged ? At + 1 : At;
  const int32_t Size = N->FEvalFieldSize;
  if (N->FDataType == QORVEL_STRING) {
    const size_t Length = IsNull ? 0 : strnlen(reinterpret_cast<const char*>(From), static_cast<size_t>(Size));
    N->SetDataSize(static_cast<int32_t>(Length) + 1);
    if (Length > 0) std::memcpy(N->FValue, From, Length);
    N->FValue[Length] = 0;
  } else {
    N->SetDataSize(Size);
    switch (Size) {
      case 2:
        std::memcpy(N->FValue, From, 2);
        break;
      case 4:
        std::memcpy(N->FValue, From, 4);
        break;
      case 8:
        std::memcpy(N->FValue, From, 8);
        break;
      default:
        if (Size > 0) std::memcpy(N->FValue, From, static_cast<size_t>(Size));
        break;
    }
  }
  N->FIsNull = IsNull;
}

// Evaluates an operand of a node at Depth, as the walk does: constants hold
// their value, columns come from the callback, other nodes run their step.
// The operand's first two bytes as General answers them. Operands of
// comparisons, arithmetic and LIKE are mostly leaves, so leaves go first.
[[gnu::always_inline]] inline uint16_t Run(TExpToken* N, const TEvalContext& C, int32_t Depth) {
  if (N->FTokenType == etCONST) {
    N->FInvalidValue = false;
  } else if (N->FTokenType == etFIELD && C.FieldCallback) {
    N->FInvalidValue = false;
    N->FIsNull = false;
    ReadField(N, C);
  } else if (N->FEvalStep && Depth < MaxWalkDepth) {
    return N->FEvalStep(N, C, Depth + 1);
  } else {
    EvaluateNextToken(N, C.RecordBuffer, C.ClientData, C.FieldCallback, C.LocaleID, Depth + 1);
  }
  return Get<uint16_t>(N);
}

// Run for an operand of AND, OR and Boolean equality, mostly a planned
// condition: its step first. Only operator nodes get a step, and a node
// made a leaf after planning has its step walk it as the walk would.
[[gnu::always_inline]] inline uint16_t RunCondition(TExpToken* N, const TEvalContext& C, int32_t Depth) {
  if (const TEvalStep Step = N->FEvalStep; Step && Depth < MaxWalkDepth) [[likely]]
    return Step(N, C, Depth + 1);
  return Run(N, C, Depth);
}

[[gnu::always_inline]] inline bool IsOperatorNode(const TExpToken* E) {
  return E->FTokenType == etBINARY || E->FTokenType == etCOMPARE;
}

template <uint8_t T>
[[gnu::always_inline]] inline auto Read(const TExpToken* E) {
  if constexpr (T == QORVEL_SMALLINT)
    return Get<int16_t>(E);
  else if constexpr (T == QORVEL_WORD)
    return Get<uint16_t>(E);
  else if constexpr (T == QORVEL_INTEGER)
    return Get<int32_t>(E);
  else if constexpr (T == QORVEL_LARGEINT)
    return Get<int64_t>(E);
  else if constexpr (T == QORVEL_DATE || T == QORVEL_TIME)
    return Get<int32_t>(E);
  else
    return Get<double>(E);
}

// The kinds whose values are doubles (a time stamp holds milliseconds).
template <uint8_t T>
inline constexpr bool IsDoubleKind = T == QORVEL_FLOAT || T == QORVEL_TIMESTAMP;

template <TExpOperator Op, typename T>
[[gnu::always_inline]] inline bool Decide(T A, T B) {
  if constexpr (Op == eoEQ)
    return A == B;
  else if constexpr (Op == eoNE)
    return !(A == B);
  else if constexpr (Op == eoGT)
    return A > B;
  else if constexpr (Op == eoLT)
    return A < B;
  else if constexpr (Op == eoGE)
    return A >= B;
  else
    return A <= B;
}

// A comparison with its operator read at run time (one of the six): a
// jump on the operator, which is the same on every record, then the
// operands' test as the templated steps do it; the answer is stored
// without a branch on it.
template <typename T>
[[gnu::always_inline]] inline uint16_t AnswerAt(TExpToken* E, TExpOperator Op, T A, T B) {
  bool V;
  switch (Op) {
    case eoEQ:
      V = A == B;
      break;
    case eoNE:
      V = !(A == B);
      break;
    case eoGT:
      V = A > B;
      break;
    case eoLT:
      V = A < B;
      break;
    case eoGE:
      V = A >= B;
      break;
    default:
      V = A <= B;
      break;
  }
  return Answer(E, V);
}

// The numeric operand types a step is compiled for.
constexpr std::array<uint8_t, 5> Kinds{QORVEL_SMALLINT, QORVEL_WORD, QORVEL_INTEGER, QORVEL_LARGEINT, QORVEL_FLOAT};

int KindIndex(uint8_t T) {
  for (size_t I = 0; I < Kinds.size(); ++I)
    if (Kinds[I] == T) return static_cast<int>(I);
  return -1;
}

// A comparison of two numbers: integers compare as 64-bit integers, any
// Float makes both doubles. Also two dates, two times (days and
// milliseconds, as integers) or two time stamps (doubles).
template <TExpOperator Op, uint8_t LT, uint8_t RT>
uint16_t CompareStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  if (E->FTokenOperator != Op || !IsOperatorNode(E) || !L || !R) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  Run(L, C, Depth);
  Run(R, C, Depth);
  if (L->FDataType == LT && R->FDataType == RT && !L->FIsNull && !R->FIsNull) [[likely]] {
    if constexpr (!IsDoubleKind<LT> && !IsDoubleKind<RT>)
      return Answer(E, Decide<Op>(static_cast<int64_t>(Read<LT>(L)), static_cast<int64_t>(Read<RT>(R))));
    else
      return Answer(E, Decide<Op>(static_cast<double>(Read<LT>(L)), static_cast<double>(Read<RT>(R))));
  }
  return Finish(E, C);
}

// +, -, * and / of two numbers: integers wrap in their width (64 bits when
// either is a LargeInt), a division or any Float computes in doubles.
template <TExpOperator Op, uint8_t LT, uint8_t RT>
uint16_t ArithmeticStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  if (E->FTokenOperator != Op || !IsOperatorNode(E) || !L || !R) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  Run(L, C, Depth);
  Run(R, C, Depth);
  if (L->FDataType == LT && R->FDataType == RT && !L->FIsNull && !R->FIsNull) [[likely]] {
    if constexpr (LT != QORVEL_FLOAT && RT != QORVEL_FLOAT && Op != eoDIV) {
      const uint64_t A = static_cast<uint64_t>(static_cast<int64_t>(Read<LT>(L)));
      const uint64_t B = static_cast<uint64_t>(static_cast<int64_t>(Read<RT>(R)));
      const uint64_t V = Op == eoADD ? A + B : Op == eoSUB ? A - B : A * B;
      if constexpr (LT == QORVEL_LARGEINT || RT == QORVEL_LARGEINT)
        Put<int64_t>(E, static_cast<int64_t>(V));
      else
        Put<int32_t>(E, static_cast<int32_t>(static_cast<uint32_t>(V)));
    } else {
      const double A = static_cast<double>(Read<LT>(L)), B = static_cast<double>(Read<RT>(R));
      if constexpr (Op == eoDIV) {
        if (B == 0)
          E->FIsNull = true;
        else
          PutFloat(E, A / B);
      } else {
        PutFloat(E, Op == eoADD ? A + B : Op == eoSUB ? A - B : A * B);
      }
    }
    if (E->FDataType == QORVEL_BOOLEAN) Put<uint16_t>(E, VerifyWordBool(Get<uint16_t>(E)));
    return Get<uint16_t>(E);
  }
  return Finish(E, C);
}

// The node kind an arithmetic operation of two numeric kinds leaves, as
// the general routine computes it: Float for a division or any Float, else
// a LargeInt when either is one, else a 32-bit integer.
constexpr uint8_t ArithmeticKind(TExpOperator Op, uint8_t A, uint8_t B) {
  if (Op == eoDIV || A == QORVEL_FLOAT || B == QORVEL_FLOAT) return QORVEL_FLOAT;
  if (A == QORVEL_LARGEINT || B == QORVEL_LARGEINT) return QORVEL_LARGEINT;
  return QORVEL_INTEGER;
}

// PutFloat with the check inlined and its error out of line.
[[gnu::always_inline]] inline void PutFinite(TExpToken* E, double V) {
  if (!std::isfinite(V)) [[unlikely]]
    CheckFloat(V);
  Put<double>(E, V);
}

// A column or a constant: the operands a fused step evaluates itself (the
// step checks for a field callback once). The two kinds are neighbours.
static_assert(etCONST == etFIELD + 1);
[[gnu::always_inline]] inline bool IsLeaf(const TExpToken* N) {
  return N && static_cast<uint8_t>(N->FTokenType - etFIELD) <= 1;
}
static_assert(eoLE - eoEQ == 5 && eoDIV - eoADD == 3);
[[gnu::always_inline]] inline bool IsComparisonOperator(TExpOperator Op) {
  return static_cast<uint8_t>(Op - eoEQ) <= 5;
}
[[gnu::always_inline]] inline bool IsArithmeticOperator(TExpOperator Op) {
  return static_cast<uint8_t>(Op - eoADD) <= 3;
}

[[gnu::always_inline]] inline void RunLeaf(TExpToken* N, const TEvalContext& C) {
  N->FInvalidValue = false;
  if (N->FTokenType == etFIELD) {
    N->FIsNull = false;
    ReadField(N, C);
  }
}

// A comparison whose left operand is +, -, * or / of two constants or
// columns and whose right operand is a constant or a column, the commonest
// shape of a computed filter condition ("Price * Qty > 100"), in one step:
// the arithmetic node gets its value and flags as its own step would leave
// them, and its value goes on to the comparison in a register. The template
// fixes the three leaves' kinds (Integer, LargeInt or Float), which makes
// the checks single compares; the two operators are read from the nodes.
// Anything else takes the general routines.
template <uint8_t AK, uint8_t BK, uint8_t RK>
uint16_t CompareArithmeticStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  const TExpOperator Op = E->FTokenOperator;
  // The arithmetic node is one level down, where the walk checks the depth.
  if (!IsComparisonOperator(Op) || !IsOperatorNode(E) || !L || !R || !C.FieldCallback || Depth >= MaxWalkDepth)
      [[unlikely]]
    return General(E, C, Depth);
  TExpToken* A = L->FLeftExpToken;
  TExpToken* B = L->FRightExpToken;
  const TExpOperator ArOp = L->FTokenOperator;
  if (!IsArithmeticOperator(ArOp) || !IsOperatorNode(L) || !IsLeaf(A) || !IsLeaf(B) || !IsLeaf(R)) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  L->FInvalidValue = false;
  L->FIsNull = false;
  RunLeaf(A, C);
  RunLeaf(B, C);
  constexpr bool FloatOperand = AK == QORVEL_FLOAT || BK == QORVEL_FLOAT;
  constexpr uint8_t IntegerKind =
      AK == QORVEL_LARGEINT || BK == QORVEL_LARGEINT ? QORVEL_LARGEINT : QORVEL_INTEGER;
  const uint8_t LK = FloatOperand || ArOp == eoDIV ? QORVEL_FLOAT : IntegerKind;
  // The arithmetic's value, kept for the comparison.
  double FloatValue = 0;
  int64_t IntegerValue = 0;
  bool Kept = false;
  if (A->FDataType == AK && B->FDataType == BK && L->FDataType == LK && !A->FIsNull && !B->FIsNull) [[likely]] {
    if (LK == QORVEL_FLOAT) {
      const double X = static_cast<double>(Read<AK>(A)), Y = static_cast<double>(Read<BK>(B));
      if (ArOp == eoDIV && Y == 0) {
        L->FIsNull = true;
      } else {
        FloatValue = ArOp == eoADD ? X + Y : ArOp == eoSUB ? X - Y : ArOp == eoMUL ? X * Y : X / Y;
        PutFinite(L, FloatValue);
        Kept = true;
      }
    } else if constexpr (!FloatOperand) {
      const uint64_t X = static_cast<uint64_t>(static_cast<int64_t>(Read<AK>(A)));
      const uint64_t Y = static_cast<uint64_t>(static_cast<int64_t>(Read<BK>(B)));
      const uint64_t V = ArOp == eoADD ? X + Y : ArOp == eoSUB ? X - Y : X * Y;
      if constexpr (IntegerKind == QORVEL_LARGEINT) {
        IntegerValue = static_cast<int64_t>(V);
        Put<int64_t>(L, IntegerValue);
      } else {
        const int32_t Narrow = static_cast<int32_t>(static_cast<uint32_t>(V));
        IntegerValue = Narrow;
        Put<int32_t>(L, Narrow);
      }
      Kept = true;
    }
  } else {
    FinishOperatorNode(L, C.LocaleID);
  }
  RunLeaf(R, C);
  if (Kept && R->FDataType == RK && !R->FIsNull) [[likely]] {
    // Integers compare as 64-bit integers, any Float makes both doubles.
    if (LK == QORVEL_FLOAT || RK == QORVEL_FLOAT) {
      const double Left = LK == QORVEL_FLOAT ? FloatValue : static_cast<double>(IntegerValue);
      return AnswerAt(E, Op, Left, static_cast<double>(Read<RK>(R)));
    }
    return AnswerAt(E, Op, IntegerValue, static_cast<int64_t>(Read<RK>(R)));
  }
  return Finish(E, C);
}

// = and <> of two Booleans (equal when both are zero or both are not).
template <TExpOperator Op>
uint16_t BooleanEqualStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  if (E->FTokenOperator != Op || !IsOperatorNode(E) || !L || !R) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  const uint16_t Left = RunCondition(L, C, Depth);
  const uint16_t Right = RunCondition(R, C, Depth);
  if (L->FDataType == QORVEL_BOOLEAN && R->FDataType == QORVEL_BOOLEAN && !L->FIsNull && !R->FIsNull) [[likely]] {
    const bool A = Left != 0, B = Right != 0;
    return Answer(E, Op == eoEQ ? A == B : A != B);
  }
  return Finish(E, C);
}

// AND and OR: the left operand decides when it can, as in the walk.
template <TExpOperator Op>
uint16_t AndOrStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  if (E->FTokenOperator != Op || E->FTokenType != etBINARY || !L || !R) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  const uint16_t Left = RunCondition(L, C, Depth);
  if (Op == eoAND ? Left == 0 : Left != 0) {
    const uint16_t V = VerifyWordBool(Left);
    Put<uint16_t>(E, V);
    return V;
  }
  return Answer(E, RunCondition(R, C, Depth) != 0);
}

// BETWEEN and NOT BETWEEN of a number with two bounds of one numeric kind,
// as the walk's two comparisons: each in 64-bit integers when both its
// operands are integers, in doubles otherwise (a NaN is in no range).
template <TExpOperator Op, uint8_t VK, uint8_t BK>
uint16_t BetweenStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  const std::vector<TExpToken*>& Arguments = E->FArgumentExpTokens;
  if (E->FTokenOperator != Op || E->FTokenType != etEXTBINARY || Arguments.size() != 3) [[unlikely]]
    return General(E, C, Depth);
  TExpToken* Value = Arguments[0];
  TExpToken* Low = Arguments[1];
  TExpToken* High = Arguments[2];
  if (!Value || !Low || !High) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  Run(Value, C, Depth);
  Run(Low, C, Depth);
  Run(High, C, Depth);
  if (Value->FDataType == VK && Low->FDataType == BK && High->FDataType == BK && !Value->FIsNull && !Low->FIsNull &&
      !High->FIsNull) [[likely]] {
    // Both tests always run (no branch between them on the data).
    unsigned Above, Below;
    if constexpr (!IsDoubleKind<VK> && !IsDoubleKind<BK>) {
      const int64_t V = static_cast<int64_t>(Read<VK>(Value));
      Above = V >= static_cast<int64_t>(Read<BK>(Low));
      Below = V <= static_cast<int64_t>(Read<BK>(High));
    } else {
      const double V = static_cast<double>(Read<VK>(Value));
      Above = V >= static_cast<double>(Read<BK>(Low));
      Below = V <= static_cast<double>(Read<BK>(High));
    }
    return Answer(E, ((Above & Below) != 0) != (Op == eoNOTBETWEEN));
  }
  FinishBetween(E, Value, Low, High, C.LocaleID);
  return Get<uint16_t>(E);
}

// The length of a literal prefix followed by one final "%" (no escape), or -1
// when the pattern has another shape.
int32_t LiteralPrefixLength(const TExpToken* Pattern) {
  const int32_t Size = Pattern->FValueBufferSize;
  const char* P = reinterpret_cast<const char*>(Pattern->FValue);
  for (int32_t I = 0; I + 1 < Size; ++I) {
    const char Ch = P[I];
    if (Ch == 0 || Ch == '_') return -1;
    if (Ch == '%') return P[I + 1] == 0 ? I : -1;
  }
  return -1;
}

// The bits of a word that hold its first N bytes in memory (N at most 8).
constexpr uint64_t PrefixMask(int32_t N) {
  if (N >= 8) return ~UINT64_C(0);
  const uint64_t Low = (UINT64_C(1) << (8 * N)) - 1;
  if constexpr (std::endian::native == std::endian::little)
    return Low;
  else
    return ~(~UINT64_C(0) >> (8 * N));
}

constexpr std::array<uint64_t, 9> PrefixMasks{PrefixMask(0), PrefixMask(1), PrefixMask(2), PrefixMask(3), PrefixMask(4),
                                              PrefixMask(5), PrefixMask(6), PrefixMask(7), PrefixMask(8)};

// The longest literal prefix the LIKE step keeps: with its "%" and
// terminator it fills one word.
constexpr int32_t MaxKeptPrefix = 6;

// The operands of a planned LIKE step, the value evaluated. False, with the
// answer in Decided, when the node is not of the planned shape (the general
// routine decides) or an operand is null.
template <TExpOperator Op>
bool LikeOperands(TExpToken* E, const TEvalContext& C, int32_t Depth, TExpToken*& Value, TExpToken*& Pattern,
                  uint16_t& Decided) {
  const std::vector<TExpToken*>& Arguments = E->FArgumentExpTokens;
  if (E->FTokenOperator != Op || E->FTokenType != etEXTBINARY || Arguments.size() != 2) [[unlikely]] {
    Decided = General(E, C, Depth);
    return false;
  }
  Value = Arguments[0];
  Pattern = Arguments[1];
  if (!Value || !Pattern || Pattern->FTokenType != etCONST) [[unlikely]] {
    Decided = General(E, C, Depth);
    return false;
  }
  E->FInvalidValue = false;
  E->FIsNull = false;
  Run(Value, C, Depth);
  Pattern->FInvalidValue = false;
  if (Value->FIsNull || Pattern->FIsNull) {
    Decided = Answer(E, Op == eoNOTLIKE);
    return false;
  }
  return true;
}

// LIKE and NOT LIKE against a constant literal prefix of up to six bytes,
// kept in the node when planned (with its "%" and terminator, one word). The
// pattern is checked against the kept prefix each time (one masked word), so
// a changed constant goes to the matcher. Under a locale the matcher
// decides, as in the walk.
template <TExpOperator Op>
uint16_t LikePrefixStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* Value = nullptr;
  TExpToken* Pattern = nullptr;
  uint16_t Decided = 0;
  if (!LikeOperands<Op>(E, C, Depth, Value, Pattern, Decided)) return Decided;
  // The plan keeps the prefix's length within MaxKeptPrefix; the mask keeps
  // the index in the table whatever the node holds.
  const int32_t N = E->FEvalPrefixLength & 7;
  if (C.LocaleID == 0 && N <= MaxKeptPrefix && Value->FValueBufferSize >= 8 && Pattern->FValueBufferSize >= 8)
      [[likely]] {
    uint64_t A, B;
    std::memcpy(&B, Pattern->FValue, 8);
    // The kept prefix with its "%" and terminator: the pattern is the one
    // measured. The prefix holds no NUL, so a shorter value differs at its
    // end and the bytes after that end cannot make it match.
    if ((B & PrefixMasks[static_cast<size_t>(N + 2)]) == E->FEvalPattern) [[likely]] {
      // The walk's text read: it ends the value within its buffer.
      if (Value->FValue[Value->FValueBufferSize - 1] != 0) [[unlikely]]
        TextOf(Value);
      std::memcpy(&A, Value->FValue, 8);
      const uint64_t Differs = (A ^ B) & PrefixMasks[static_cast<size_t>(N)];
      return AnswerWord(E, static_cast<uint16_t>((Differs == 0) != (Op == eoNOTLIKE)));
    }
  }
  const bool Matches = LikeValue(C.LocaleID, TextOf(Value), TextOf(Pattern), 0);
  return Answer(E, Matches != (Op == eoNOTLIKE));
}

// The literal of a "%literal%" pattern (no "_", no further "%", not
// empty), or false for another shape: the general matcher decides such a
// pattern by a plain substring search under locale 0.
bool ContainsLiteral(const TExpToken* Pattern, std::string_view& Literal) {
  const int32_t Size = Pattern->FValueBufferSize;
  const char* P = reinterpret_cast<const char*>(Pattern->FValue);
  if (P == nullptr || Size < 3 || P[0] != '%') return false;
  for (int32_t I = 1; I < Size; ++I) {
    const char Ch = P[I];
    if (Ch == 0 || Ch == '_') return false;
    if (Ch == '%') {
      if (I == 1 || I + 1 >= Size || P[I + 1] != 0) return false;
      Literal = std::string_view(P + 1, static_cast<size_t>(I - 1));
      return true;
    }
  }
  return false;
}

// LIKE and NOT LIKE against a constant "%literal%" pattern, its literal
// prepared when planned. The pattern is checked against the planned
// literal each time (a few bytes), so a changed constant goes to the
// matcher, as does any locale but 0.
template <TExpOperator Op>
uint16_t LikeContainsStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* Value = nullptr;
  TExpToken* Pattern = nullptr;
  uint16_t Decided = 0;
  if (!LikeOperands<Op>(E, C, Depth, Value, Pattern, Decided)) return Decided;
  const TLiteralSearch* Search = E->FEvalSearch.get();
  if (C.LocaleID == 0 && Search) [[likely]] {
    const std::string& Literal = Search->Literal();
    const size_t M = Literal.size();
    const uint8_t* P = Pattern->FValue;
    if (static_cast<size_t>(Pattern->FValueBufferSize) >= M + 3 && P[0] == '%' && P[M + 1] == '%' &&
        P[M + 2] == 0 && std::memcmp(P + 1, Literal.data(), M) == 0) [[likely]] {
      // The walk's text read: it ends the value within its buffer.
      const char* Text = TextOf(Value);
      const size_t Length = strnlen(Text, static_cast<size_t>(Value->FValueBufferSize));
      return Answer(E, Search->In(Text, Length) != (Op == eoNOTLIKE));
    }
  }
  const bool Matches = LikeValue(C.LocaleID, TextOf(Value), TextOf(Pattern), 0);
  return Answer(E, Matches != (Op == eoNOTLIKE));
}

template <TExpOperator Op, size_t... I>
constexpr std::array<TEvalStep, sizeof...(I)> CompareTable(std::index_sequence<I...>) {
  return {&CompareStep<Op, Kinds[I / Kinds.size()], Kinds[I % Kinds.size()]>...};
}
template <TExpOperator Op, size_t... I>
constexpr std::array<TEvalStep, sizeof...(I)> ArithmeticTable(std::index_sequence<I...>) {
  return {&ArithmeticStep<Op, Kinds[I / Kinds.size()], Kinds[I % Kinds.size()]>...};
}

using TPairs = std::make_index_sequence<Kinds.size() * Kinds.size()>;

template <TExpOperator Op, size_t... I>
constexpr std::array<TEvalStep, sizeof...(I)> BetweenTable(std::index_sequence<I...>) {
  return {&BetweenStep<Op, Kinds[I / Kinds.size()], Kinds[I % Kinds.size()]>...};
}

// BETWEEN of a numeric value with two bounds of one numeric kind, or
// nullptr for another shape.
TEvalStep BetweenChoice(const TExpToken* E) {
  const TExpOperator Op = E->FTokenOperator;
  if (E->FTokenType != etEXTBINARY || (Op != eoBETWEEN && Op != eoNOTBETWEEN) || E->ArgumentCount() != 3)
    return nullptr;
  const TExpToken* Value = E->FArgumentExpTokens[0];
  const TExpToken* Low = E->FArgumentExpTokens[1];
  const TExpToken* High = E->FArgumentExpTokens[2];
  if (!Value || !Low || !High || Low->FDataType != High->FDataType) return nullptr;
  const int VK = KindIndex(Value->FDataType), BK = KindIndex(Low->FDataType);
  if (VK < 0 || BK < 0) return nullptr;
  static constexpr auto In = BetweenTable<eoBETWEEN>(TPairs{});
  static constexpr auto Out = BetweenTable<eoNOTBETWEEN>(TPairs{});
  const size_t P = static_cast<size_t>(VK) * Kinds.size() + static_cast<size_t>(BK);
  return Op == eoBETWEEN ? In[P] : Out[P];
}

// The temporal kinds compared with their own kind.
constexpr std::array<uint8_t, 3> TemporalKinds{QORVEL_DATE, QORVEL_TIME, QORVEL_TIMESTAMP};

template <TExpOperator Op>
constexpr std::array<TEvalStep, 3> TemporalTable() {
  return {&CompareStep<Op, QORVEL_DATE, QORVEL_DATE>, &CompareStep<Op, QORVEL_TIME, QORVEL_TIME>,
          &CompareStep<Op, QORVEL_TIMESTAMP, QORVEL_TIMESTAMP>};
}

// The comparison of two values of one temporal kind, or nullptr.
TEvalStep TemporalStep(TExpOperator Op, uint8_t Kind) {
  int K = -1;
  for (size_t I = 0; I < TemporalKinds.size(); ++I)
    if (TemporalKinds[I] == Kind) K = static_cast<int>(I);
  if (K < 0) return nullptr;
  static constexpr auto EQ = TemporalTable<eoEQ>();
  static constexpr auto NE = TemporalTable<eoNE>();
  static constexpr auto GT = TemporalTable<eoGT>();
  static constexpr auto LT = TemporalTable<eoLT>();
  static constexpr auto GE = TemporalTable<eoGE>();
  static constexpr auto LE = TemporalTable<eoLE>();
  const size_t P = static_cast<size_t>(K);
  switch (Op) {
    case eoEQ:
      return EQ[P];
    case eoNE:
      return NE[P];
    case eoGT:
      return GT[P];
    case eoLT:
      return LT[P];
    case eoGE:
      return GE[P];
    case eoLE:
      return LE[P];
    default:
      return nullptr;
  }
}

TEvalStep NumericStep(TExpOperator Op, int Pair) {
  static constexpr auto EQ = CompareTable<eoEQ>(TPairs{});
  static constexpr auto NE = CompareTable<eoNE>(TPairs{});
  static constexpr auto GT = CompareTable<eoGT>(TPairs{});
  static constexpr auto LT = CompareTable<eoLT>(TPairs{});
  static constexpr auto GE = CompareTable<eoGE>(TPairs{});
  static constexpr auto LE = CompareTable<eoLE>(TPairs{});
  static constexpr auto Add = ArithmeticTable<eoADD>(TPairs{});
  static constexpr auto Sub = ArithmeticTable<eoSUB>(TPairs{});
  static constexpr auto Mul = ArithmeticTable<eoMUL>(TPairs{});
  static constexpr auto Div = ArithmeticTable<eoDIV>(TPairs{});
  const size_t P = static_cast<size_t>(Pair);
  switch (Op) {
    case eoEQ:
      return EQ[P];
    case eoNE:
      return NE[P];
    case eoGT:
      return GT[P];
    case eoLT:
      return LT[P];
    case eoGE:
      return GE[P];
    case eoLE:
      return LE[P];
    case eoADD:
      return Add[P];
    case eoSUB:
      return Sub[P];
    case eoMUL:
      return Mul[P];
    case eoDIV:
      return Div[P];
    default:
      return nullptr;
  }
}

// The leaf kinds the fused comparison of arithmetic is compiled for.
constexpr std::array<uint8_t, 3> FusedKinds{QORVEL_INTEGER, QORVEL_LARGEINT, QORVEL_FLOAT};

template <size_t... I>
constexpr std::array<TEvalStep, sizeof...(I)> CompareArithmeticTable(std::index_sequence<I...>) {
  return {&CompareArithmeticStep<FusedKinds[I / 9], FusedKinds[(I / 3) % 3], FusedKinds[I % 3]>...};
}

int FusedKindIndex(uint8_t T) {
  for (size_t I = 0; I < FusedKinds.size(); ++I)
    if (FusedKinds[I] == T) return static_cast<int>(I);
  return -1;
}

[[gnu::always_inline]] inline bool IsLeafToken(const TExpToken* N) {
  return N && (N->FTokenType == etCONST || N->FTokenType == etFIELD);
}

// The fused step for a comparison of arithmetic on two leaves with a leaf,
// or nullptr for another shape.
TEvalStep CompareArithmeticChoice(const TExpToken* E) {
  const TExpToken* L = E->FLeftExpToken;
  const TExpToken* R = E->FRightExpToken;
  const TExpOperator Op = E->FTokenOperator;
  if (Op < eoEQ || Op > eoLE || !IsOperatorNode(L) || L->FTokenOperator < eoADD || L->FTokenOperator > eoDIV ||
      !IsLeafToken(R))
    return nullptr;
  const TExpToken* A = L->FLeftExpToken;
  const TExpToken* B = L->FRightExpToken;
  if (!IsLeafToken(A) || !IsLeafToken(B) ||
      ArithmeticKind(L->FTokenOperator, A->FDataType, B->FDataType) != L->FDataType)
    return nullptr;
  const int AI = FusedKindIndex(A->FDataType), BI = FusedKindIndex(B->FDataType), RI = FusedKindIndex(R->FDataType);
  if (AI < 0 || BI < 0 || RI < 0) return nullptr;
  static constexpr auto Steps = CompareArithmeticTable(std::make_index_sequence<27>{});
  return Steps[static_cast<size_t>(AI * 9 + BI * 3 + RI)];
}

TEvalStep ChooseStep(TExpToken* E) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  const TExpOperator Op = E->FTokenOperator;
  if (E->FTokenType == etBINARY && L && R && (Op == eoAND || Op == eoOR))
    return Op == eoAND ? &AndOrStep<eoAND> : &AndOrStep<eoOR>;
  if (IsOperatorNode(E) && L && R) {
    if (L->FDataType == QORVEL_BOOLEAN && R->FDataType == QORVEL_BOOLEAN && (Op == eoEQ || Op == eoNE))
      return Op == eoEQ ? &BooleanEqualStep<eoEQ> : &BooleanEqualStep<eoNE>;
    if (const TEvalStep Fused = CompareArithmeticChoice(E)) return Fused;
    const int LK = KindIndex(L->FDataType), RK = KindIndex(R->FDataType);
    if (LK >= 0 && RK >= 0) return NumericStep(Op, LK * static_cast<int>(Kinds.size()) + RK);
    if (L->FDataType == R->FDataType) return TemporalStep(Op, L->FDataType);
    return nullptr;
  }
  if (const TEvalStep Between = BetweenChoice(E)) return Between;
  if (E->FTokenType == etEXTBINARY && (Op == eoLIKE || Op == eoNOTLIKE) && E->ArgumentCount() == 2) {
    const TExpToken* Pattern = E->FArgumentExpTokens[1];
    if (!E->FArgumentExpTokens[0] || !Pattern || Pattern->FTokenType != etCONST || Pattern->FIsNull ||
        !IsText(Pattern->FDataType))
      return nullptr;
    if (std::string_view Literal; ContainsLiteral(Pattern, Literal)) {
      E->FEvalSearch = std::make_unique<TLiteralSearch>(Literal);
      return Op == eoLIKE ? &LikeContainsStep<eoLIKE> : &LikeContainsStep<eoNOTLIKE>;
    }
    const int32_t N = LiteralPrefixLength(Pattern);
    if (N < 0 || N > MaxKeptPrefix || Pattern->FValueBufferSize < 8) return nullptr;
    uint64_t B;
    std::memcpy(&B, Pattern->FValue, 8);
    E->FEvalPrefixLength = N;
    E->FEvalPattern = B & PrefixMask(N + 2);
    return Op == eoLIKE ? &LikePrefixStep<eoLIKE> : &LikePrefixStep<eoNOTLIKE>;
  }
  return nullptr;
}

void PlanNode(TExpToken* E, int32_t Depth) {
  if (!E) return;
  if (E->FLeftExpToken) PlanNode(E->FLeftExpToken, Depth + 1);
  if (E->FRightExpToken) PlanNode(E->FRightExpToken, Depth + 1);
  for (TExpToken* A : E->FArgumentExpTokens)
    if (A) PlanNode(A, Depth + 1);
  E->FEvalSearch.reset();
  // Past the walk's depth limit the walk raises its error.
  E->FEvalStep = Depth <= MaxWalkDepth ? ChooseStep(E) : nullptr;
}

}  // namespace

void PlanExpressionTokens(TExpToken* Root) { PlanNode(Root, 0); }

}  // namespace qorvel
