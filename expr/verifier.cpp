// The verifier's walk: bottom-up typing of a parsed tree, the checks of every
// operator, predicate and function, the sizes of the results, date literals,
// CAST type sizes and the rewrite of Boolean conditions.
#include <cstring>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "expr/evaluator.h"
#include "expr/evalvalues.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "foundation/textformats.h"

namespace qorvel {

using namespace typesets;
using evalvalues::MaxWalkDepth;

namespace {

// The limit VerifyDataTypeToken sets on a CAST length. It counts bytes, so a wide string may have
// at most 256 characters.
constexpr int32_t MaxCastLength = 512;

// BOOLEAN is not counted as an integer here, so TransformBooleanExpression tests for it
// separately.
bool IsIntegerType(uint8_t T) {
  return T == QORVEL_SMALLINT || T == QORVEL_INTEGER || T == QORVEL_WORD || T == QORVEL_LARGEINT;
}

bool IsTextType(uint8_t T) { return T == QORVEL_STRING || T == QORVEL_BLOB; }

// Gives the bytes of fixed-width types. Types such as STRING and BYTES have no size of their own
// and give 0, which callers must handle as "not known from the type".
int32_t SizeOfType(uint8_t T) {
  switch (T) {
    case QORVEL_DATE:
    case QORVEL_INTEGER:
    case QORVEL_TIME:
      return 4;
    case QORVEL_BLOB:
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP:
    case QORVEL_LARGEINT:
      return 8;
    case QORVEL_BOOLEAN:
    case QORVEL_SMALLINT:
    case QORVEL_WORD:
      return 2;
    case QORVEL_BCD:
      return 34;
    default:
      return 0;
  }
}

// The size is only declared here. Code that writes a value into a node at once, as
// TransformBooleanExpression does for its TRUE constant, calls SetDataSize instead.
void SetResult(TExpToken* Node, uint8_t DataType, uint8_t SubType, int32_t Size, uint8_t Decimals) {
  Node->FDataType = DataType;
  Node->FSubType = SubType;
  Node->DeclareDataSize(Size);
  Node->FDataDecimals = Decimals;
}

void TakeType(TExpToken* Node, const TExpToken* From) {
  SetResult(Node, From->FDataType, From->FSubType, From->FDataSize, From->FDataDecimals);
}

// The type of UPPER and its siblings: the argument's, a BLOB giving Memo.
void TakeTextType(TExpToken* Node, const TExpToken* From) {
  SetResult(Node, From->FDataType, From->FDataType == QORVEL_BLOB ? QORVEL_MEMO : From->FSubType, From->FDataSize,
            0);
}

const std::string TooLargeMessage = "Expression result larger than " + std::to_string(MaxValueSize) + " bytes";

// A size computed in 64-bit arithmetic: a result that may be larger than a
// value can hold is refused at the node.
int32_t ResultSize(TExpressionVerifier& Verifier, TExpToken* Node, int64_t Size) {
  // Text sizes include the terminating zero, so the smallest result, an empty string, still takes
  // 1 byte.
  if (Size < 1) return 1;
  // The cast to 32 bits below relies on GeneralError not returning.
  if (Size > MaxValueSize) Verifier.GeneralError(Node, TooLargeMessage);
  return static_cast<int32_t>(Size);
}

// The sizes all nodes of a verified tree may hold together.
int64_t DeclaredTotal(const TExpToken* Root) {
  int64_t Total = 0;
  // An explicit stack replaces recursion, and the sum is kept in 64 bits. Nodes without a positive
  // size add nothing.
  std::vector<const TExpToken*> Pending{Root};
  while (!Pending.empty()) {
    const TExpToken* Node = Pending.back();
    Pending.pop_back();
    if (Node->FDataSize > 0) Total += Node->FDataSize;
    if (Node->FLeftExpToken) Pending.push_back(Node->FLeftExpToken);
    if (Node->FRightExpToken) Pending.push_back(Node->FRightExpToken);
    for (const TExpToken* A : Node->FArgumentExpTokens)
      if (A) Pending.push_back(A);
  }
  return Total;
}

}  // namespace

// Runs three steps in a fixed order: the walk types and sizes the nodes and may rewrite some of
// them, the total is then taken from those sizes, and the evaluation plan comes last because it
// depends on the final types. A null expression is accepted and left alone.
void TExpressionVerifier::VerifyExpression(TExpToken* Expression, bool TransformBooleans, bool AllowUnknownTypes) {
  if (!Expression) return;
  VerifyNextToken(Expression, nullptr, TransformBooleans, AllowUnknownTypes, 0);
  // The evaluation takes the memory as it produces values; what all of them
  // may hold together is bounded here, before any record is read.
  if (DeclaredTotal(Expression) > MaxExpressionValuesSize)
    GeneralError(Expression, "Expression results larger than " + std::to_string(MaxExpressionValuesSize) +
                                 " bytes in total");
  // The types are final now: choose each node's evaluation step once.
  PlanExpressionTokens(Expression);
}

// Turns the string constant Right into a date, time or timestamp constant when Left has such a
// type. It works in one direction only, so callers run it twice with the sides swapped, and before
// their type check, which would otherwise still see a string. NULL constants and non-constant
// strings stay as they are; text that cannot be converted is reported at the literal.
void TExpressionVerifier::VerifyDateTimeLiteral(TExpToken* Left, TExpToken* Right) {
  if (!Left || !Right) return;
  const uint8_t T = Left->FDataType;
  if (T != QORVEL_DATE && T != QORVEL_TIME && T != QORVEL_TIMESTAMP) return;
  if (Right->FTokenType != etCONST || Right->FDataType != QORVEL_STRING || Right->FIsNull) return;
  // The conversion overwrites the text in the node's own buffer with the value. The type and size
  // are changed only afterwards, so a failed literal still counts as a string when the error is
  // raised.
  char* Buffer = reinterpret_cast<char*>(Right->FValue);
  if (!ConvertStringToDateTime(Buffer, T)) ExpectedTypesError(Right, DateTimeTypes, DateTimeSubTypes);
  Right->FDataType = T;
  Right->SetDataSize(Left->FDataSize > 0 ? Left->FDataSize : SizeOfType(T));
  Right->FDataDecimals = Left->FDataDecimals;
}

// Rewrites a bare condition X as X = TRUE if it is Boolean or integer and stands at the root or
// directly under NOT, AND or OR. In "Flag AND A = 1" only Flag is rewritten, since the parent of A
// is "=". Verifying the tree again adds no second comparison, because the copy of X then has "="
// as its parent. Needs FDataType and FUpperExpToken to be set already.
void TExpressionVerifier::TransformBooleanExpression(TExpToken* Node, bool TransformBooleans) {
  if (!TransformBooleans) return;
  const uint8_t T = Node->FDataType;
  if (T != QORVEL_BOOLEAN && !IsIntegerType(T)) return;
  const TExpToken* Parent = Node->FUpperExpToken;
  if (Parent && Parent->FTokenOperator != eoNOT && Parent->FTokenOperator != eoAND &&
      Parent->FTokenOperator != eoOR)
    return;
  TExpToken* Copy = new TExpToken;
  TExpToken* True = new TExpToken;
  // Node keeps its address and becomes the comparison, so links from its parent or from the caller
  // stay valid. Its former content moves to Copy.
  Copy->Copy(*Node);
  Copy->FUpperExpToken = Node;
  // The children now hang under Copy, so their parent links must follow. A later rewrite decides
  // by the operator found through that link.
  for (TExpToken* A : Copy->FArgumentExpTokens)
    if (A) A->FUpperExpToken = Copy;
  if (Copy->FLeftExpToken) Copy->FLeftExpToken->FUpperExpToken = Copy;
  if (Copy->FRightExpToken) Copy->FRightExpToken->FUpperExpToken = Copy;
  True->FTokenType = etCONST;
  True->FTokenLiteral = "TRUE";
  True->FDataType = QORVEL_BOOLEAN;
  True->SetDataSize(2);
  // A BOOLEAN value is held in two bytes, with TRUE stored as 1.
  const uint16_t One = 1;
  std::memcpy(True->FValue, &One, 2);
  True->FLine = Node->FLine;
  True->FColumn = Node->FColumn;
  True->FUpperExpToken = Node;
  Node->FTokenType = etBINARY;
  Node->FTokenOperator = eoEQ;
  Node->FTokenLiteral = "=";
  Node->FDataType = QORVEL_BOOLEAN;
  Node->FSubType = 0;
  Node->SetDataSize(2);
  Node->FDataDecimals = 0;
  Node->FIsNull = false;
  // The arguments now belong to Copy. Leaving them here as well would make them reachable by two
  // paths.
  Node->FArgumentExpTokens.clear();
  Node->FLeftExpToken = Copy;
  Node->FRightExpToken = True;
}

// Finds one common type for the arguments from Index on. Callers pass 1 to leave out a leading
// condition or tested value, and must have verified the arguments first. If there is no argument
// at Index, the node is left unchanged.
void TExpressionVerifier::VerifyMultipleExpressions(const std::string& Name, int32_t Index, TExpToken* Node,
                                                    bool TransformBooleans) {
  const int32_t Count = Node->ArgumentCount();
  if (Index >= Count) return;
  // A list of NULLs alone gives no type to choose, so at least one argument must not be a NULL
  // constant.
  bool AllNull = true;
  for (int32_t I = Index; I < Count; ++I)
    if (!Node->GetArgumentExpToken(I)->FIsNull) AllNull = false;
  if (AllNull)
    GeneralError(Node->GetArgumentExpToken(Index),
                 "At least one of the " + Name + " expression arguments must be a non-NULL value");
  // Compatibility is checked between neighbours. Date literals are converted first, in both
  // directions, so a string constant next to a date column passes the check as a date.
  for (int32_t I = Index; I + 1 < Count; ++I) {
    TExpToken* A = Node->GetArgumentExpToken(I);
    TExpToken* B = Node->GetArgumentExpToken(I + 1);
    VerifyDateTimeLiteral(A, B);
    VerifyDateTimeLiteral(B, A);
    CheckArgumentTypes(A, B, true);
  }
  // Starts from the first argument and moves to a later one that is larger or has more decimals,
  // taking over its whole type. Sizes 10, 25 and 15 end at 25; on a tie the earlier argument
  // stays.
  TakeType(Node, Node->GetArgumentExpToken(Index));
  for (int32_t I = Index; I < Count; ++I) {
    const TExpToken* A = Node->GetArgumentExpToken(I);
    if (A->FDataSize > Node->FDataSize || A->FDataDecimals > Node->FDataDecimals) TakeType(Node, A);
  }
  TransformBooleanExpression(Node, TransformBooleans);
}

// Sets the size, and for BCD the decimals, of a CAST whose target type is already on the node.
// Argument 0 is the value, 1 the length and 2 the scale; the last two are optional. Their values
// are read here, during verification, so they must have been verified before this call.
void TExpressionVerifier::VerifyDataTypeToken(TExpToken* E) {
  TExpToken* Value = E->GetArgumentExpToken(0);
  TExpToken* Length = E->GetArgumentExpToken(1);
  TExpToken* Scale = E->GetArgumentExpToken(2);
  auto ReadInteger = [&](TExpToken* A) {
    CheckIntegerTypes(A, false);
    return ConvertToInteger(A->FDataType, A->FValue);
  };
  const std::string LengthMessage =
      "Length argument must be greater than 0 and less than or equal to " + std::to_string(MaxCastLength);
  switch (E->FDataType) {
    case QORVEL_STRING:
      if (E->FSubType == QORVEL_GUID) {
        E->SetDataSize(39);
      } else if (Length) {
        const int64_t N = ReadInteger(Length);
        // The limit applies to bytes while N counts characters. For a wide string, 256 gives 512
        // and passes, 257 gives 514 and is refused.
        const int64_t Chars = E->FSubType == QORVEL_WIDECHAR ? 2 * N : N;
        if (Chars < 1 || Chars > MaxCastLength) GeneralError(Length, LengthMessage);
        // One more than the length, for the terminating zero: a length of 20 declares 21.
        E->DeclareDataSize(static_cast<int32_t>(N + 1));
      } else if (Value) {
        // Without a length the target takes the size of the value being cast.
        E->DeclareDataSize(Value->FDataSize);
      } else {
        E->SetDataSize(10);
      }
      break;
    case QORVEL_DATE:
    case QORVEL_INTEGER:
    case QORVEL_TIME:
      E->SetDataSize(4);
      break;
    case QORVEL_BOOLEAN:
    case QORVEL_SMALLINT:
    case QORVEL_WORD:
      E->SetDataSize(2);
      break;
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP:
    case QORVEL_LARGEINT:
      E->SetDataSize(8);
      break;
    case QORVEL_BCD:
      E->SetDataSize(34);
      // The scale is used only when a length is given too; otherwise the node's decimals stay as
      // they were. The size is the same in both cases.
      if (Length && Scale) {
        const uint8_t D = static_cast<uint8_t>(ReadInteger(Scale));
        if (D >= 5)
          GeneralError(Scale, "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0");
        E->FDataDecimals = D;
      }
      break;
    case QORVEL_BYTES:
    case QORVEL_VARBYTES: {
      // Byte values have no terminator, so N is the size itself: the given length, else the
      // value's size, else 10.
      int64_t N = 10;
      if (Length)
        N = ReadInteger(Length);
      else if (Value)
        N = Value->FDataSize;
      // An implied length is checked too, so a value of 600 bytes needs an explicit shorter
      // length. The error then points at the cast, as there is no length argument to name.
      if (N < 1 || N > MaxCastLength) GeneralError(Length ? Length : E, LengthMessage);
      E->DeclareDataSize(static_cast<int32_t>(N));
      break;
    }
    case QORVEL_BLOB:
      if (Value) E->DeclareDataSize(Value->FDataSize);
      break;
    default:
      break;
  }
}

// Types a node after its children, since its checks and result type are worked out from theirs. A
// child may be rewritten in place as a comparison during its own call, so its fields are to be
// read only after that call returns.
void TExpressionVerifier::VerifyNextToken(TExpToken* Node, TExpToken* Parent, bool TB, bool AU, int32_t Depth) {
  // The link must be set before anything else: the Boolean rewrite looks at the parent's operator,
  // and this walk is what keeps the links right after a rewrite.
  Node->FUpperExpToken = Parent;
  // Stops the recursion before it goes deeper. The root counts as depth 0.
  if (Depth > MaxWalkDepth) GeneralError(Node, "Expression nested too deeply");
  switch (Node->FTokenType) {
    case etUNARY: {
      TExpToken* Operand = Node->FLeftExpToken;
      if (!Operand) return;
      VerifyNextToken(Operand, Node, TB, AU, Depth + 1);
      CheckUnaryTypes(Node->FTokenOperator, Operand, AU);
      Node->FDataType = GetUnaryResultDataType(Node->FTokenOperator, Operand->FDataType);
      Node->FSubType = GetUnaryResultSubType(Node->FTokenOperator, Operand->FDataType, Operand->FSubType);
      // NOT gives a two-byte Boolean whatever its operand is, such as an integer. The other unary
      // operators keep the operand's size.
      if (Node->FTokenOperator == eoNOT)
        Node->SetDataSize(2);
      else
        Node->DeclareDataSize(Operand->FDataSize);
      Node->FDataDecimals = Operand->FDataDecimals;
      return;
    }
    case etBINARY:
    case etCOMPARE: {
      TExpToken* L = Node->FLeftExpToken;
      TExpToken* R = Node->FRightExpToken;
      if (!L || !R) return;
      VerifyNextToken(L, Node, TB, AU, Depth + 1);
      VerifyNextToken(R, Node, TB, AU, Depth + 1);
      // Either side may be the literal, so both directions are tried, before CheckBinaryTypes sees
      // the types.
      VerifyDateTimeLiteral(L, R);
      VerifyDateTimeLiteral(R, L);
      const TExpOperator Op = Node->FTokenOperator;
      CheckBinaryTypes(Op, L, R, AU);
      const uint8_t T = GetBinaryResultDataType(Op, L->FDataType, R->FDataType);
      Node->FDataType = T;
      Node->FSubType = GetBinaryResultSubType(Op, L->FDataType, L->FSubType, R->FDataType, R->FSubType);
      Node->FDataDecimals = 0;
      // Joined texts share one terminator: operands of 11 and 21 bytes give 11 + 21 - 1 = 31. The
      // sum is formed in 64 bits so that it cannot overflow before ResultSize tests it.
      if (Op == eoADD && IsTextType(L->FDataType) && IsTextType(R->FDataType)) {
        Node->DeclareDataSize(ResultSize(*this, Node, static_cast<int64_t>(L->FDataSize) + R->FDataSize - 1));
      } else if (T == QORVEL_STRING) {
        Node->DeclareDataSize(L->FDataSize > R->FDataSize ? L->FDataSize : R->FDataSize);
      } else if (T != 0) {
        // Other known types take their fixed size. An unknown result type, 0, leaves the node's
        // size alone.
        Node->SetDataSize(SizeOfType(T));
        if (T == QORVEL_BCD)
          Node->FDataDecimals = L->FDataDecimals > R->FDataDecimals ? L->FDataDecimals : R->FDataDecimals;
      }
      return;
    }
    case etEXTBINARY: {
      const TExpOperator Op = Node->FTokenOperator;
      const int32_t Count = Node->ArgumentCount();
      TExpToken* A0 = Node->GetArgumentExpToken(0);
      if (!A0) return;
      // These two operators need text in up to three arguments, so no date literal is converted
      // for them.
      if (Op == eoLIKE || Op == eoNOTLIKE) {
        for (int32_t I = 0; I < Count && I < 3; ++I) {
          TExpToken* A = Node->GetArgumentExpToken(I);
          VerifyNextToken(A, Node, TB, AU, Depth + 1);
          CheckStringTypes(A, AU);
        }
      } else {
        // The first argument is checked against each later one as if the two were compared with
        // "=". A date column tested against several string constants thus turns each of them into
        // a date.
        VerifyNextToken(A0, Node, TB, AU, Depth + 1);
        for (int32_t I = 1; I < Count; ++I) {
          TExpToken* A = Node->GetArgumentExpToken(I);
          if (!A) continue;
          VerifyNextToken(A, Node, TB, AU, Depth + 1);
          VerifyDateTimeLiteral(A0, A);
          VerifyDateTimeLiteral(A, A0);
          CheckBinaryTypes(eoEQ, A0, A, AU);
        }
      }
      SetResult(Node, QORVEL_BOOLEAN, 0, 2, 0);
      return;
    }
    case etFIELD:
      // A "*" names no single field and is not looked up. For other names the callback comes
      // before the rewrite, which depends on the node's type.
      if (Node->FFieldName != "*" && FFieldCallback) {
        if (FFieldCallback(FFieldClientData, Node))
          TransformBooleanExpression(Node, TB);
        else
          ExpectedTokenTypesError(Node, TExpTokenTypeSet{etFIELD});
      }
      return;
    case etCONST:
      TransformBooleanExpression(Node, TB);
      return;
    case etFUNC:
      VerifyFunction(Node, TB, AU, Depth);
      return;
    default:
      return;
  }
}

// Most cases follow one order: verify the arguments, check their types, then set the result from
// them. Where a case also calls TransformBooleanExpression, that call comes last, because it moves
// the operator and arguments into a new child and leaves Node as the "=" comparison.
void TExpressionVerifier::VerifyFunction(TExpToken* Node, bool TB, bool AU, int32_t Depth) {
  const int32_t Count = Node->ArgumentCount();
  auto Arg = [&](int32_t I) { return Node->GetArgumentExpToken(I); };
  // Returns null for a missing argument, so a case can verify and test for an optional argument in
  // one step.
  auto Verify = [&](int32_t I) {
    TExpToken* A = Arg(I);
    if (A) VerifyNextToken(A, Node, TB, AU, Depth + 1);
    return A;
  };
  auto VerifyAll = [&] {
    for (int32_t I = 0; I < Count; ++I) Verify(I);
  };
  // The result of SUM and its siblings by the argument's type.
  auto SumResult = [&](const TExpToken* A) {
    if (!A || A->FDataType == 0)
      SetResult(Node, QORVEL_FLOAT, 0, 8, 0);
    else if (A->FDataType == QORVEL_SMALLINT || A->FDataType == QORVEL_WORD)
      SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
    else if (A->FDataType == QORVEL_INTEGER)
      SetResult(Node, QORVEL_LARGEINT, 0, 8, 0);
    else
      TakeType(Node, A);
  };
  switch (Node->FTokenOperator) {
    case eoSUM:
    case eoRUNSUM:
    case eoAVG: {
      TExpToken* A = Verify(0);
      if (A) {
        // AVG also accepts dates and times, which the two sums refuse.
        if (Node->FTokenOperator == eoAVG)
          CheckNumericDateTimeTypes(A, AU);
        else
          CheckNumericTypes(A, AU);
      }
      SumResult(A);
      return;
    }
    case eoCOUNT:
      VerifyAll();
      SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
      return;
    case eoMIN:
    case eoMAX: {
      TExpToken* A = Verify(0);
      if (A) CheckStringNumericDateTimeTypes(A, AU);
      if (!A || A->FDataType == 0) {
        SetResult(Node, QORVEL_FLOAT, 0, 8, 0);
      } else {
        TakeType(Node, A);
        // The result is a plain number, so the auto-increment subtype of the column is not carried
        // over.
        if (Node->FSubType == QORVEL_AUTOINC) Node->FSubType = 0;
      }
      return;
    }
    case eoSTDDEV:
      if (TExpToken* A = Verify(0)) CheckNumericTypes(A, AU);
      SetResult(Node, QORVEL_FLOAT, 0, 8, 0);
      return;
    case eoLIST:
      for (int32_t I = 0; I < Count && I < 2; ++I)
        if (TExpToken* X = Verify(I)) CheckStringTypes(X, AU);
      Node->FDataType = QORVEL_BLOB;
      Node->FSubType = QORVEL_MEMO;
      return;
    case eoUPPER:
    case eoLOWER:
      if (TExpToken* A = Verify(0)) {
        CheckStringTypes(A, AU);
        TakeTextType(Node, A);
      }
      return;
    case eoSUBSTRING:
    case eoLEFT:
    case eoRIGHT:
    case eoREPEAT: {
      TExpToken* A = Verify(0);
      if (!A) return;
      CheckStringTypes(A, AU);
      for (int32_t I = 1; I < Count && I < 3; ++I)
        if (TExpToken* X = Verify(I)) CheckIntegerTypes(X, AU);
      // The argument's size serves as the declared size of the result. Only REPEAT adjusts it
      // below, and only for a constant count.
      TakeTextType(Node, A);
      if (Node->FTokenOperator == eoREPEAT) {
        // A constant count sizes the result; a count that does not fit 32
        // bits is refused, and the product is formed in 64 bits.
        TExpToken* N = Arg(1);
        if (N && N->FTokenType == etCONST && !N->FIsNull && IsIntegerType(N->FDataType)) {
          int64_t Times = evalvalues::ReadInteger(N->FDataType, N->FValue);
          if (Times < INT32_MIN || Times > INT32_MAX) GeneralError(N, RepeatCountMessage);
          // A negative count is sized like 0, giving an empty string of 1 byte.
          if (Times < 0) Times = 0;
          // Only the characters repeat, not the terminator: text of size 6 repeated 3 times needs
          // 5 * 3 + 1 = 16 bytes.
          const int64_t Text = A->FDataSize > 1 ? A->FDataSize - 1 : 0;
          Node->DeclareDataSize(ResultSize(*this, Node, Text * Times + 1));
        }
      }
      return;
    }
    case eoREPLACE:
      for (int32_t I = 0; I < Count; ++I)
        if (TExpToken* X = Verify(I)) CheckStringTypes(X, AU);
      // REPLACE takes its type and size from the third argument, and the TRIM forms below from the
      // second.
      if (Arg(2)) TakeTextType(Node, Arg(2));
      return;
    case eoTRIMLEADING:
    case eoTRIMTRAILING:
    case eoTRIMBOTH:
      for (int32_t I = 0; I < Count; ++I)
        if (TExpToken* X = Verify(I)) CheckStringTypes(X, AU);
      if (Arg(1)) TakeTextType(Node, Arg(1));
      return;
    case eoCONCAT: {
      TExpToken* A = Verify(0);
      TExpToken* B = Verify(1);
      if (!A || !B) return;
      CheckStringTypes(A, AU);
      CheckStringTypes(B, AU);
      // Typed by the same rules as "+" on two texts, so both spellings give the same type and
      // size.
      Node->FDataType = GetBinaryResultDataType(eoADD, A->FDataType, B->FDataType);
      Node->FSubType = GetBinaryResultSubType(eoADD, A->FDataType, A->FSubType, B->FDataType, B->FSubType);
      Node->DeclareDataSize(ResultSize(*this, Node, static_cast<int64_t>(A->FDataSize) + B->FDataSize - 1));
      Node->FDataDecimals = 0;
      return;
    }
    case eoPOS:
    case eoOCCURS:
    case eoLENGTH:
      for (int32_t I = 0; I < Count; ++I)
        if (TExpToken* X = Verify(I)) CheckStringTypes(X, AU);
      SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
      return;
    case eoCAST: {
      TExpToken* A = Verify(0);
      // Length and scale arguments are constants of their own.
      for (int32_t I = 1; I < Count; ++I) Verify(I);
      // An untyped NULL constant has no source type to check and may be cast to any target.
      if (A && !(A->FTokenType == etCONST && A->FIsNull && A->FDataType == 0)) {
        if (Node->FDataType == QORVEL_STRING && Node->FSubType == QORVEL_WIDECHAR) {
          // Wide strings are in no type set, yet a cast to one is allowed:
          // it is checked as a cast to a string.
          TExpToken Dest;
          Dest.FTokenLiteral = Node->FTokenLiteral;
          Dest.FLine = Node->FLine;
          Dest.FColumn = Node->FColumn;
          Dest.FDataType = QORVEL_STRING;
          CheckCastTypes(A, &Dest, AU);
        } else {
          CheckCastTypes(A, Node, AU);
        }
      }
      // Runs after the loop above because it reads the length and scale values.
      VerifyDataTypeToken(Node);
      TransformBooleanExpression(Node, TB);
      return;
    }
    case eoEXTRACTYEAR:
    case eoEXTRACTMONTH:
    case eoEXTRACTWEEK:
    case eoEXTRACTDAY:
    case eoEXTRACTDAYOFWEEK:
    case eoEXTRACTDAYOFYEAR:
    case eoEXTRACTHOUR:
    case eoEXTRACTMINUTE:
    case eoEXTRACTSECOND:
    case eoEXTRACTMSECOND: {
      TExpToken* A = Verify(0);
      if (!A) return;
      // A string constant has no date type yet, so DATE, TIME and TIMESTAMP are tried in this
      // order and the first that converts is kept. The constant itself then becomes a value of
      // that type.
      if (A->FDataType == QORVEL_STRING && A->FTokenType == etCONST && !A->FIsNull) {
        // A conversion attempt may change the buffer, so the text is kept aside and put back
        // before each try. It fits because it was read from that same buffer.
        const std::string Text(reinterpret_cast<const char*>(A->FValue));
        bool Done = false;
        for (uint8_t T : {QORVEL_DATE, QORVEL_TIME, QORVEL_TIMESTAMP}) {
          std::memset(A->FValue, 0, static_cast<size_t>(A->FValueBufferSize));
          std::memcpy(A->FValue, Text.c_str(), Text.size() + 1);
          if (ConvertStringToDateTime(reinterpret_cast<char*>(A->FValue), T)) {
            SetResult(A, T, 0, T == QORVEL_TIMESTAMP ? 8 : 4, 0);
            Done = true;
            break;
          }
        }
        if (!Done) {
          // Restores the text once more, so the error is raised on the literal as it was written.
          std::memset(A->FValue, 0, static_cast<size_t>(A->FValueBufferSize));
          std::memcpy(A->FValue, Text.c_str(), Text.size() + 1);
          ExpectedTypesError(A, DateTimeTypes, DateTimeSubTypes);
        }
      }
      CheckDateTimeTypes(A, AU);
      SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
      return;
    }
    case eoMSECSYEARS:
    case eoMSECSDAYS:
    case eoMSECSHOURS:
    case eoMSECSMINS:
    case eoMSECSSECS:
    case eoMSECSMSECS:
      if (TExpToken* A = Verify(0)) CheckNumericTypes(A, AU);
      SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
      return;
    case eoABS:
      if (TExpToken* A = Verify(0)) {
        CheckNumericTypes(A, AU);
        TakeType(Node, A);
      }
      return;
    case eoROUND:
    case eoTRUNCATE:
      if (TExpToken* A = Verify(0)) {
        CheckNumericTypes(A, AU);
        // The second argument is optional, and must be an integer when given.
        if (TExpToken* D = Count > 1 ? Verify(1) : nullptr) CheckIntegerTypes(D, AU);
        TakeType(Node, A);
      }
      return;
    case eoMOD: {
      TExpToken* A = Verify(0);
      TExpToken* B = Verify(1);
      if (!A || !B) return;
      CheckIntegerTypes(A, AU);
      CheckIntegerTypes(B, AU);
      const uint8_t T = GetBinaryResultDataType(eoMOD, A->FDataType, B->FDataType);
      // If the result type has no fixed size, the node keeps the size it had.
      SetResult(Node, T, 0, SizeOfType(T) ? SizeOfType(T) : Node->FDataSize, 0);
      return;
    }
    case eoACOS:
    case eoASIN:
    case eoATAN:
    case eoCOS:
    case eoCOT:
    case eoDEGREES:
    case eoEXP:
    case eoLOG:
    case eoLOG10:
    case eoRADIANS:
    case eoSIN:
    case eoSQRT:
    case eoTAN:
    case eoATAN2:
    case eoPOWER:
      for (int32_t I = 0; I < Count; ++I)
        if (TExpToken* X = Verify(I)) CheckNumericTypes(X, AU);
      SetResult(Node, QORVEL_FLOAT, 0, 8, 0);
      return;
    case eoCEILING:
    case eoFLOOR:
      if (TExpToken* A = Verify(0)) CheckNumericTypes(A, AU);
      // The result is LARGEINT whatever numeric type the argument has.
      SetResult(Node, QORVEL_LARGEINT, 0, 8, 0);
      return;
    case eoPI:
      SetResult(Node, QORVEL_FLOAT, 0, 8, 0);
      return;
    case eoRAND:
      if (TExpToken* A = Verify(0)) CheckIntegerTypes(A, AU);
      SetResult(Node, QORVEL_FLOAT, 0, 8, 0);
      return;
    case eoSIGN:
      if (TExpToken* A = Verify(0)) CheckNumericTypes(A, AU);
      SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
      return;
    case eoTEXTSEARCH:
    case eoTEXTOCCURS: {
      for (int32_t I = 0; I < Count; ++I)
        if (TExpToken* X = Verify(I)) CheckStringTypes(X, AU);
      if (TExpToken* Column = Arg(1)) CheckFieldTokenType(Column);
      // Only the search form gives a Boolean and can stand alone as a condition, so only it goes
      // through the rewrite.
      if (Node->FTokenOperator == eoTEXTSEARCH) {
        SetResult(Node, QORVEL_BOOLEAN, 0, 2, 0);
        TransformBooleanExpression(Node, TB);
      } else {
        SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
      }
      return;
    }
    case eoLASTAUTOINC:
    case eoIDENTCURRENT: {
      TExpToken* A = Verify(0);
      if (A) {
        CheckStringTypes(A, AU);
        // The name must be a constant because the table is looked up during verification, before
        // there is a record to take a value from.
        CheckConstantTokenType(A);
      }
      SetResult(Node, QORVEL_INTEGER, 0, 4, 0);
      // The named table becomes the node's source once, on the first
      // verification.
      if (A && !Node->FDataSource && FTableCallback && A->FDataType == QORVEL_STRING && !A->FIsNull)
        Node->FDataSource = FTableCallback(FFieldClientData, std::string(evalvalues::TextOf(A)), Node);
      return;
    }
    case eoCUSTOMFUNC: {
      // An unknown name raises no error here; its arguments are verified without being checked
      // against parameters. In both cases the result type already on the node stays.
      const TFunctionDefinition* Definition = DataEngine()->GetFunctionDefinitionByName(Node->FTokenLiteral);
      if (Definition) {
        for (int32_t I = 0; I < Count; ++I) {
          TExpToken* A = Verify(I);
          // Arguments beyond the declared parameters are verified but have no type to be checked
          // against. This test also keeps the index within ParamDefinitions.
          if (!A || I >= Definition->ParamCount) continue;
          // Stands for the declared parameter, so the ordinary argument check can be used. It
          // takes the argument's position for error reports.
          TExpToken Scratch;
          Scratch.FDataType = Definition->ParamDefinitions[I].DataType;
          Scratch.FSubType = Definition->ParamDefinitions[I].SubType;
          Scratch.FLine = A->FLine;
          Scratch.FColumn = A->FColumn;
          CheckArgumentTypes(&Scratch, A, AU);
        }
      } else {
        VerifyAll();
      }
      TransformBooleanExpression(Node, TB);
      return;
    }
    case eoIF:
      for (int32_t I = 0; I < 3 && I < Count; ++I) Verify(I);
      // The condition is checked apart, and Index 1 below keeps its type out of the result.
      if (Arg(0)) CheckBooleanTypes(Arg(0), AU);
      VerifyMultipleExpressions("IF", 1, Node, TB);
      return;
    case eoIFNULL:
      for (int32_t I = 0; I < 3 && I < Count; ++I) Verify(I);
      VerifyMultipleExpressions("IFNULL", 1, Node, TB);
      return;
    case eoCOALESCE:
      VerifyAll();
      VerifyMultipleExpressions("COALESCE", 0, Node, TB);
      return;
    case eoNULLIF: {
      Verify(0);
      Verify(1);
      if (Count < 2) return;
      // The two values alone decide the type; a working node from an earlier
      // verification is replaced.
      while (Node->ArgumentCount() > 2) {
        TExpToken* Extra = Node->FArgumentExpTokens.back();
        Node->FArgumentExpTokens.pop_back();
        FreeExpressionTokens(Extra);
      }
      // The rewrite is held back with false until the working node is attached. Done here, it
      // would move the two values into a copy, and the working node would end up on the "=" node
      // instead.
      VerifyMultipleExpressions("NULLIF", 0, Node, false);
      // A two-byte Boolean in argument 2, added only after the common type is found so that it has
      // no part in it.
      TExpToken* Work = new TExpToken;
      Work->FTokenType = etCONST;
      Work->FDataType = QORVEL_BOOLEAN;
      Work->SetDataSize(2);
      Work->FUpperExpToken = Node;
      Node->SetArgumentExpToken(2, Work);
      TransformBooleanExpression(Node, TB);
      return;
    }
    case eoCASE: {
      Verify(0);
      TExpToken* Results = Verify(1);
      // The type comes from the results branch, which has found the common type of its own
      // arguments by the time Verify returns.
      if (Results) TakeType(Node, Results);
      return;
    }
    case eoCASEOPTION:
      // Each WHEN condition must be Boolean. The node itself gets no type, since the enclosing
      // CASE reads only its results branch.
      for (int32_t I = 0; I < Count; ++I)
        if (TExpToken* X = Verify(I)) CheckBooleanTypes(X, AU);
      return;
    case eoCASERESULT:
      VerifyAll();
      VerifyMultipleExpressions("CASE..THEN", 0, Node, false);
      return;
    default:
      // Functions without a case here keep the type they came with; only their arguments are
      // verified.
      VerifyAll();
      return;
  }
}

}  // namespace qorvel
