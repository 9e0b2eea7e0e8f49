// The evaluation plan of a verified tree. Each node of a common shape gets a
// step with its operand types fixed at compile time: numeric comparisons and
// arithmetic for every pair of integer and Float operands, Boolean equality
// (the verifier's "= TRUE" rewrites), AND and OR, and LIKE with a constant
// literal prefix. A step does what the general walk does for that node,
// side effects on the node included; the null cases and anything it was not
// chosen for go to the walk's own routines.
//
// A step trusts nothing it can check cheaply: before evaluating its operands
// it checks the node's kind, operator and operands, afterwards the operands'
// types (a function operand may take over another value's type at run time),
// so a tree changed after planning still evaluates as the walk would.
#include <array>
#include <bit>
#include <cstring>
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

[[gnu::always_inline]] inline uint16_t Answer(TExpToken* E, bool Value) {
  PutBool(E, Value);
  return Value ? 1 : 0;
}

// Evaluates an operand of a node at Depth, as the walk does: constants hold
// their value, columns come from the callback, other nodes run their step.
// The operand's first two bytes as General answers them.
[[gnu::always_inline]] inline uint16_t Run(TExpToken* N, const TEvalContext& C, int32_t Depth) {
  if (N->FTokenType == etCONST) {
    N->FInvalidValue = false;
  } else if (N->FTokenType == etFIELD && C.FieldCallback) {
    N->FInvalidValue = false;
    N->FIsNull = false;
    C.FieldCallback(C.ClientData, C.RecordBuffer, N);
  } else if (N->FEvalStep && Depth < MaxWalkDepth) {
    return N->FEvalStep(N, C, Depth + 1);
  } else {
    EvaluateNextToken(N, C.RecordBuffer, C.ClientData, C.FieldCallback, C.LocaleID, Depth + 1);
  }
  return Get<uint16_t>(N);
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
  else
    return Get<double>(E);
}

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

// The numeric operand types a step is compiled for.
constexpr std::array<uint8_t, 5> Kinds{QORVEL_SMALLINT, QORVEL_WORD, QORVEL_INTEGER, QORVEL_LARGEINT, QORVEL_FLOAT};

int KindIndex(uint8_t T) {
  for (size_t I = 0; I < Kinds.size(); ++I)
    if (Kinds[I] == T) return static_cast<int>(I);
  return -1;
}

// A comparison of two numbers: integers compare as 64-bit integers, any
// Float makes both doubles.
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
    if constexpr (LT != QORVEL_FLOAT && RT != QORVEL_FLOAT)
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

// = and <> of two Booleans (equal when both are zero or both are not).
template <TExpOperator Op>
uint16_t BooleanEqualStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  if (E->FTokenOperator != Op || !IsOperatorNode(E) || !L || !R) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  const uint16_t Left = Run(L, C, Depth);
  const uint16_t Right = Run(R, C, Depth);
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
  const uint16_t Left = Run(L, C, Depth);
  if (Op == eoAND ? Left == 0 : Left != 0) {
    const uint16_t V = VerifyWordBool(Left);
    Put<uint16_t>(E, V);
    return V;
  }
  return Answer(E, Run(R, C, Depth) != 0);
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
[[gnu::always_inline]] inline uint64_t PrefixMask(int32_t N) {
  if (N >= 8) return ~UINT64_C(0);
  const uint64_t Low = (UINT64_C(1) << (8 * N)) - 1;
  if constexpr (std::endian::native == std::endian::little)
    return Low;
  else
    return ~(~UINT64_C(0) >> (8 * N));
}

// LIKE and NOT LIKE against a constant literal prefix of up to six bytes,
// kept in the node when planned (with its "%" and terminator, one word). The pattern is checked against the kept
// prefix each time (one masked word), so a changed constant goes to the
// matcher. Under a locale the matcher decides, as in the walk.
template <TExpOperator Op>
uint16_t LikePrefixStep(TExpToken* E, const TEvalContext& C, int32_t Depth) {
  const size_t Count = E->FArgumentExpTokens.size();
  TExpToken* Value = Count > 0 ? E->FArgumentExpTokens[0] : nullptr;
  TExpToken* Pattern = Count > 1 ? E->FArgumentExpTokens[1] : nullptr;
  if (E->FTokenOperator != Op || E->FTokenType != etEXTBINARY || Count != 2 || !Value || !Pattern ||
      Pattern->FTokenType != etCONST) [[unlikely]]
    return General(E, C, Depth);
  E->FInvalidValue = false;
  E->FIsNull = false;
  Run(Value, C, Depth);
  Run(Pattern, C, Depth);
  bool Matches = false;
  if (!Value->FIsNull && !Pattern->FIsNull) {
    const char* V = TextOf(Value);
    const int32_t N = E->FEvalPrefixLength;
    bool Decided = false;
    if (C.LocaleID == 0 && N >= 0 && N <= 6 && Value->FValueBufferSize >= 8 && Pattern->FValueBufferSize >= 8)
        [[likely]] {
      uint64_t A, B;
      std::memcpy(&A, V, 8);
      std::memcpy(&B, Pattern->FValue, 8);
      // The kept prefix with its "%" and terminator: the pattern is the one
      // measured. The prefix holds no NUL, so a shorter value differs at its
      // end and the bytes after that end cannot make it match.
      if ((B & PrefixMask(N + 2)) == E->FEvalPattern) {
        Matches = ((A ^ B) & PrefixMask(N)) == 0;
        Decided = true;
      }
    }
    if (!Decided) Matches = LikeValue(C.LocaleID, V, TextOf(Pattern), 0);
  }
  if constexpr (Op == eoNOTLIKE) Matches = !Matches;
  return Answer(E, Matches);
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

TEvalStep ChooseStep(TExpToken* E) {
  TExpToken* L = E->FLeftExpToken;
  TExpToken* R = E->FRightExpToken;
  const TExpOperator Op = E->FTokenOperator;
  if (E->FTokenType == etBINARY && L && R && (Op == eoAND || Op == eoOR))
    return Op == eoAND ? &AndOrStep<eoAND> : &AndOrStep<eoOR>;
  if (IsOperatorNode(E) && L && R) {
    if (L->FDataType == QORVEL_BOOLEAN && R->FDataType == QORVEL_BOOLEAN && (Op == eoEQ || Op == eoNE))
      return Op == eoEQ ? &BooleanEqualStep<eoEQ> : &BooleanEqualStep<eoNE>;
    const int LK = KindIndex(L->FDataType), RK = KindIndex(R->FDataType);
    if (LK >= 0 && RK >= 0) return NumericStep(Op, LK * static_cast<int>(Kinds.size()) + RK);
    return nullptr;
  }
  if (E->FTokenType == etEXTBINARY && (Op == eoLIKE || Op == eoNOTLIKE) && E->ArgumentCount() == 2) {
    const TExpToken* Pattern = E->FArgumentExpTokens[1];
    if (!E->FArgumentExpTokens[0] || !Pattern || Pattern->FTokenType != etCONST || Pattern->FIsNull ||
        !IsText(Pattern->FDataType))
      return nullptr;
    const int32_t N = LiteralPrefixLength(Pattern);
    if (N < 0 || N > 6 || Pattern->FValueBufferSize < 8) return nullptr;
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
  // Past the walk's depth limit the walk raises its error.
  E->FEvalStep = Depth <= MaxWalkDepth ? ChooseStep(E) : nullptr;
}

}  // namespace

void PlanExpressionTokens(TExpToken* Root) { PlanNode(Root, 0); }

}  // namespace qorvel
