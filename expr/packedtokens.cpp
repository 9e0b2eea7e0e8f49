/*
 * Turns an expression tree into one flat buffer and back, and checks a received tree before it is
 * handed on. Packing lays each node in front of its left, right and argument subtrees and stores
 * where they start; unpacking reads in the same order and requires those offsets to match its
 * position. UnpackCheckedExpressionTokens ties the steps together: read, compare the length, bring
 * old node kinds up to date, check the structure, run the hook. Reading and checking throw
 * TPackedFault internally, and the outer functions turn it into an engine error.
 */
#include "expr/packedtokens.h"

#include <cstring>
#include <limits>
#include <string>

#include "engine/dataengine.h"
#include "foundation/datatypes.h"

namespace qorvel {

namespace {

// A fault found while reading or checking; turned into the engine error at
// the top, after the partial tree is freed.
struct TPackedFault {
  std::string Reason;
  // Start of the faulty record, not of the field within it. The tree checks have no buffer
  // position and pass 0, which CheckExpressionTokens leaves out of its message.
  int32_t Offset;
};

[[noreturn]] void Fault(const std::string& Reason, int32_t Offset) { throw TPackedFault{Reason, Offset}; }

[[noreturn]] void RaisePacked(uint16_t ErrorCode, const std::string& Message) {
  DataEngine()->RaiseError(ErrorCode, TErrorContext{.Message = Message});
}

// Copies in the machine's own byte order. memcpy is needed because texts of any length precede the
// numbers, so P is often not aligned for an int32_t.
void PutInt32(uint8_t* P, int32_t V) { std::memcpy(P, &V, 4); }

int32_t GetInt32(const uint8_t* P) {
  int32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

}  // namespace

// ---------------------------------------------------------------------------
// Node records

int32_t TExpToken::GetTotalPackSize() const {
  // Must agree with what CopyToBuffer writes, since child offsets are computed from it. A record
  // has 19 length prefixes of 4 bytes and 35 bytes of fixed-width values, 111 in all, plus the two
  // texts and the value: a literal and field name of 3 characters each, without a value, make 117.
  const int32_t Value = FDataSize > 0 ? FDataSize : 0;
  return PackedRecordFixedSize + static_cast<int32_t>(FTokenLiteral.size()) + static_cast<int32_t>(FFieldName.size()) +
         Value;
}

// Writes one item at FPackPos as a 4-byte length and then its bytes, and moves FPackPos past it.
// Data is not read when Size is 0. It must not point into Buffer, because the resize can move the
// contents.
void TExpToken::Pack(std::vector<uint8_t>& Buffer, const void* Data, int32_t Size) {
  const size_t Needed = static_cast<size_t>(FPackPos) + static_cast<size_t>(GetPackSize(Size));
  if (Buffer.size() < Needed) Buffer.resize(Needed);  // grows, never shrinks
  PutInt32(Buffer.data() + FPackPos, Size);
  if (Size > 0) std::memcpy(Buffer.data() + FPackPos + 4, Data, static_cast<size_t>(Size));
  FPackPos += GetPackSize(Size);
}

int32_t TExpToken::CopyToBuffer(std::vector<uint8_t>& DestBuffer, int32_t DestBufferPos) {
  BeginPack(DestBufferPos);
  const int32_t Size = FDataSize > 0 ? FDataSize : 0;
  // The value is packed with Size bytes, so the buffer is first made large enough for the copy to
  // stay inside it.
  if (Size > FValueBufferSize) ResizeValueBuffer(Size);
  // Enumerations and flags go through one-byte locals so that a record's layout does not depend on
  // their size in memory.
  const uint8_t Type = FTokenType, Operator = FTokenOperator, Level = FOptimizeLevel;
  const uint8_t IsNull = FIsNull, CaseInsensitive = FCaseInsensitive, Descending = FDescending;
  const int32_t Count = ArgumentCount();
  Pack(DestBuffer, FTokenLiteral.data(), static_cast<int32_t>(FTokenLiteral.size()));
  Pack(DestBuffer, &Type, 1);
  Pack(DestBuffer, &Operator, 1);
  Pack(DestBuffer, &Level, 1);
  Pack(DestBuffer, FFieldName.data(), static_cast<int32_t>(FFieldName.size()));
  Pack(DestBuffer, &FFieldNumber, 2);
  // Stored as an item of its own although the value's prefix repeats it: the reader must know the
  // size to prepare FValue before it copies the value.
  Pack(DestBuffer, &Size, 4);
  Pack(DestBuffer, FValue, Size);
  Pack(DestBuffer, &IsNull, 1);
  Pack(DestBuffer, &FPartialLength, 4);
  Pack(DestBuffer, &CaseInsensitive, 1);
  Pack(DestBuffer, &Descending, 1);
  Pack(DestBuffer, &FDataType, 1);
  Pack(DestBuffer, &FSubType, 1);
  Pack(DestBuffer, &FDataDecimals, 1);
  Pack(DestBuffer, &FLeftPackOffset, 4);
  Pack(DestBuffer, &FRightPackOffset, 4);
  Pack(DestBuffer, &Count, 4);
  Pack(DestBuffer, &FArgumentsPackOffset, 4);
  return FPackPos;
}

// Reads one item of a known width. A prefix that differs from Width, or an item that runs past the
// buffer, gives -1 and leaves FUnpackPos where it was. The limits are tested by subtraction, so a
// huge length cannot overflow a sum.
int32_t TExpToken::Unpack(const uint8_t* Buffer, int32_t BufferSize, void* Dest, int32_t Width) {
  if (FUnpackPos < 0 || BufferSize - FUnpackPos < 4) return -1;
  const int32_t N = GetInt32(Buffer + FUnpackPos);
  if (N != Width || BufferSize - FUnpackPos - 4 < N) return -1;
  if (N > 0) std::memcpy(Dest, Buffer + FUnpackPos + 4, static_cast<size_t>(N));
  FUnpackPos += 4 + N;
  return N;
}

bool TExpToken::UnpackString(const uint8_t* Buffer, int32_t BufferSize, std::string& Text) {
  if (FUnpackPos < 0 || BufferSize - FUnpackPos < 4) return false;
  const int32_t N = GetInt32(Buffer + FUnpackPos);
  if (N < 0 || BufferSize - FUnpackPos - 4 < N) return false;
  Text.assign(reinterpret_cast<const char*>(Buffer + FUnpackPos + 4), static_cast<size_t>(N));
  FUnpackPos += 4 + N;
  return true;
}

// Reads the items in the order CopyToBuffer writes them and returns the position after the record,
// or -1. A failed read can leave the node partly filled. The child links are not read here, just
// their offsets and the argument count.
int32_t TExpToken::CopyFromBuffer(const uint8_t* SourceBuffer, int32_t SourceBufferSize, int32_t SourceBufferPos) {
  BeginUnpack(SourceBufferPos);
  const uint8_t* B = SourceBuffer;
  const int32_t S = SourceBufferSize;
  uint8_t Type = 0, Operator = 0, Level = 0, IsNull = 0, CaseInsensitive = 0, Descending = 0;
  int32_t Size = 0, Count = 0;
  auto Flag = [](uint8_t V) { return V <= 1; };
  if (!UnpackString(B, S, FTokenLiteral) || Unpack(B, S, &Type, 1) < 0 || Unpack(B, S, &Operator, 1) < 0 ||
      Unpack(B, S, &Level, 1) < 0 || !UnpackString(B, S, FFieldName) || Unpack(B, S, &FFieldNumber, 2) < 0 ||
      Unpack(B, S, &Size, 4) < 0)
    return -1;
  // Operator and level are tested before they are cast to their enumerations, and Size before
  // memory is set aside for it. The node kind is not tested yet, since it may still be in the old
  // numbering; TTreeCheck judges it later.
  if (Operator >= ExpOperatorCount || Level > olFull || Size < 0 || Size > S) return -1;
  SetDataSize(Size);
  if (Unpack(B, S, FValue, Size) < 0 || Unpack(B, S, &IsNull, 1) < 0 || Unpack(B, S, &FPartialLength, 4) < 0 ||
      Unpack(B, S, &CaseInsensitive, 1) < 0 || Unpack(B, S, &Descending, 1) < 0 ||
      Unpack(B, S, &FDataType, 1) < 0 || Unpack(B, S, &FSubType, 1) < 0 || Unpack(B, S, &FDataDecimals, 1) < 0 ||
      Unpack(B, S, &FLeftPackOffset, 4) < 0 || Unpack(B, S, &FRightPackOffset, 4) < 0 ||
      Unpack(B, S, &Count, 4) < 0 || Unpack(B, S, &FArgumentsPackOffset, 4) < 0)
    return -1;
  // A flag byte other than 0 or 1 means a damaged record and is refused, not read as true.
  if (!Flag(IsNull) || !Flag(CaseInsensitive) || !Flag(Descending) || FPartialLength < 0) return -1;
  // Every argument is a record of its own: more than the rest of the buffer
  // can hold is refused before the list is sized.
  if (Count < 0 || Count > (S - FUnpackPos) / PackedRecordFixedSize) return -1;
  FTokenType = static_cast<TExpTokenType>(Type);
  FTokenOperator = static_cast<TExpOperator>(Operator);
  FOptimizeLevel = static_cast<TOptimizeLevel>(Level);
  FIsNull = IsNull != 0;
  FCaseInsensitive = CaseInsensitive != 0;
  FDescending = Descending != 0;
  // The slots stay null until their records are read, so a fault halfway through the arguments
  // leaves nothing undefined for the cleanup to follow.
  FArgumentExpTokens.assign(static_cast<size_t>(Count), nullptr);
  return FUnpackPos;
}

// ---------------------------------------------------------------------------
// Trees

int32_t PackNextExpressionToken(TExpToken* Node, std::vector<uint8_t>& Buffer, int32_t Position) {
  // The node's own space is reserved first and its children follow it. A root with the literal >
  // and no field or value takes 112 bytes, so its left child starts at 112; if that one takes 117,
  // the right child starts at 229.
  int32_t Free = Position + Node->GetTotalPackSize();
  Node->FLeftPackOffset = 0;
  Node->FRightPackOffset = 0;
  Node->FArgumentsPackOffset = 0;
  // Offset 0 can stand for no child because position 0 belongs to the root.
  if (Node->FLeftExpToken) {
    Node->FLeftPackOffset = Free;
    Free = PackNextExpressionToken(Node->FLeftExpToken, Buffer, Free);
  }
  if (Node->FRightExpToken) {
    Node->FRightPackOffset = Free;
    Free = PackNextExpressionToken(Node->FRightExpToken, Buffer, Free);
  }
  if (Node->ArgumentCount() > 0) {
    // One offset serves the whole list: it names the first argument, and each further one starts
    // where the subtree before it ends.
    Node->FArgumentsPackOffset = Free;
    for (TExpToken* Argument : Node->FArgumentExpTokens) {
      if (!Argument)
        RaisePacked(QORVEL_INVALIDFILTER, "Invalid expression " + Node->FTokenLiteral +
                                              " found  in packed expression tokens (empty argument)");
      Free = PackNextExpressionToken(Argument, Buffer, Free);
    }
  }
  // Written last, when the offsets are known. The children have already grown the buffer beyond
  // this gap, and the record fills exactly the space reserved for it.
  Node->CopyToBuffer(Buffer, Position);
  return Free;
}

// Replaces the contents of Buffer and returns the packed size. A null Root gives 0 and leaves
// Buffer as it was. The packing also sets the offset fields in the nodes themselves.
int32_t PackExpressionTokens(TExpToken* Root, std::vector<uint8_t>& Buffer) {
  if (!Root) return 0;
  Buffer.clear();
  const int32_t Size = PackNextExpressionToken(Root, Buffer, 0);
  Buffer.resize(static_cast<size_t>(Size));
  return Size;
}

int32_t UnpackNextExpressionToken(const uint8_t* Buffer, int32_t BufferSize, int32_t Position, TExpToken*& Node,
                                  int32_t Depth) {
  // Tested before the node is created and before the next recursion, so a deeply nested buffer
  // cannot exhaust the stack.
  if (Depth > MaxExpressionDepth) Fault("tree deeper than " + std::to_string(MaxExpressionDepth), Position);
  // Node is the parent's own link, or Tree at the top. The new node is thus attached before
  // anything is read into it, and a fault further down can free it through the root.
  Node = new TExpToken;
  int32_t Pos = Node->CopyFromBuffer(Buffer, BufferSize, Position);
  if (Pos < 0) Fault("damaged node record", Position);
  // The writer places every child directly after what precedes it, so an
  // offset names exactly the position the reader has reached.
  if (Node->FLeftPackOffset != 0) {
    if (Node->FLeftPackOffset != Pos) Fault("left operand offset out of place", Position);
    Pos = UnpackNextExpressionToken(Buffer, BufferSize, Pos, Node->FLeftExpToken, Depth + 1);
  }
  if (Node->FRightPackOffset != 0) {
    if (Node->FRightPackOffset != Pos) Fault("right operand offset out of place", Position);
    Pos = UnpackNextExpressionToken(Buffer, BufferSize, Pos, Node->FRightExpToken, Depth + 1);
  }
  const int32_t Count = Node->ArgumentCount();
  // Count and offset must both be zero or both be set. Otherwise arguments would be read without a
  // place, or a place given for none.
  if ((Count == 0) != (Node->FArgumentsPackOffset == 0)) Fault("argument count without arguments", Position);
  if (Count > 0) {
    if (Node->FArgumentsPackOffset != Pos) Fault("arguments offset out of place", Position);
    for (int32_t I = 0; I < Count; ++I)
      Pos = UnpackNextExpressionToken(Buffer, BufferSize, Pos, Node->FArgumentExpTokens[static_cast<size_t>(I)],
                                      Depth + 1);
  }
  return Pos;
}

// Returns the position after the last record and leaves bytes beyond it to the caller to judge. A
// null Buffer gives 0. Root is set on success alone, so after an error it keeps its old value.
int32_t UnpackExpressionTokens(const uint8_t* Buffer, int32_t BufferSize, TExpToken*& Root, uint16_t ErrorCode) {
  if (!Buffer) return 0;
  TExpToken* Tree = nullptr;
  try {
    const int32_t End = UnpackNextExpressionToken(Buffer, BufferSize, 0, Tree, 1);
    Root = Tree;
    return End;
  } catch (const TPackedFault& F) {
    // An error raised in this handler does not enter the catch below it, so the tree is freed
    // once.
    FreeExpressionTokens(Tree);
    RaisePacked(ErrorCode, "Invalid packed expression tokens: " + F.Reason + " at offset " + std::to_string(F.Offset));
  } catch (...) {
    FreeExpressionTokens(Tree);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Old numbering

TExpTokenType TranslateTokenType(TExpTokenType Type) {
  // Gives the number the old scheme uses for these five kinds; other kinds pass through. The
  // result is meant for a packed record, not for comparison with the et names.
  switch (Type) {
    case etEXTBINARY:
      return static_cast<TExpTokenType>(12);
    case etFIELD:
      return static_cast<TExpTokenType>(4);
    case etCONST:
      return static_cast<TExpTokenType>(5);
    case etTUPLE:
      return static_cast<TExpTokenType>(6);
    case etFUNC:
      return static_cast<TExpTokenType>(10);
    default:
      return Type;
  }
}

TExpTokenType UntranslateTokenType(TExpTokenType Type) {
  // The switch is on the raw byte because the labels are old numbers, not current kinds. A number
  // not listed is returned unchanged and left for TTreeCheck to accept or refuse.
  switch (static_cast<uint8_t>(Type)) {
    case 12:
      return etEXTBINARY;
    case 4:
      return etFIELD;
    case 5:
      return etCONST;
    case 6:
      return etTUPLE;
    case 10:
      return etFUNC;
    default:
      return Type;
  }
}

namespace {
// Changes the kinds in place and passes over null links. Map must be applied once per direction,
// so a tree translated for packing needs the way back before it is used here again.
template <typename F>
void RenumberTree(TExpToken* Node, F Map) {
  if (!Node) return;
  RenumberTree(Node->FLeftExpToken, Map);
  RenumberTree(Node->FRightExpToken, Map);
  for (TExpToken* A : Node->FArgumentExpTokens) RenumberTree(A, Map);
  Node->FTokenType = Map(Node->FTokenType);
}
}  // namespace

void TranslateExpressionTokens(TExpToken* Root) { RenumberTree(Root, TranslateTokenType); }

void UntranslateExpressionTokens(TExpToken* Root) { RenumberTree(Root, UntranslateTokenType); }

// ---------------------------------------------------------------------------
// Checks of a received tree

namespace {

struct TArity {
  int32_t Min, Max;  // Max -1: no limit
};
// Told apart by its negative Min; a Max of -1 alone means no upper limit, as for COALESCE.
constexpr TArity Refused{-1, -1};

// Arguments each function operator takes, as the parser builds them.
TArity FunctionArity(TExpOperator Op) {
  switch (Op) {
    case eoSUM:
    case eoRUNSUM:
    case eoCOUNT:
    case eoMIN:
    case eoMAX:
    case eoAVG:
    case eoSTDDEV:
      return {1, 1};
    case eoLIST:
      return {1, 2};
    case eoUPPER:
    case eoLOWER:
    case eoLENGTH:
    case eoABS:
    case eoSIGN:
    case eoACOS:
    case eoASIN:
    case eoATAN:
    case eoCEILING:
    case eoCOS:
    case eoCOT:
    case eoDEGREES:
    case eoEXP:
    case eoFLOOR:
    case eoLOG:
    case eoLOG10:
    case eoRADIANS:
    case eoSIN:
    case eoSQRT:
    case eoTAN:
      return {1, 1};
    case eoLEFT:
    case eoRIGHT:
    case eoREPEAT:
    case eoCONCAT:
    case eoPOS:
    case eoOCCURS:
    case eoPOWER:
    case eoMOD:
    case eoATAN2:
    case eoTEXTSEARCH:
    case eoTEXTOCCURS:
    case eoNULLIF:
    case eoTRIMLEADING:
    case eoTRIMTRAILING:
    case eoTRIMBOTH:
      return {2, 2};
    case eoSUBSTRING:
      return {2, 3};
    case eoREPLACE:
    case eoIF:
    case eoIFNULL:
      return {3, 3};
    case eoCAST:
      return {1, 3};
    case eoROUND:
    case eoTRUNCATE:
      return {1, 2};
    case eoCOALESCE:
      return {1, -1};
    case eoPI:
    case eoCURDATE:
    case eoCURTIME:
    case eoCURTIMESTAMP:
    case eoCURGUID:
      return {0, 0};
    case eoRAND:
      return {0, 1};
    case eoCUSTOMFUNC:
      return {0, -1};
    case eoCASE:
      return {2, 2};
    default:
      // These two tests and the operator predicates below compare positions in the enumeration, so
      // a new operator placed inside one of the ranges is accepted along with its neighbours.
      if (Op >= eoEXTRACTYEAR && Op <= eoEXTRACTMSECOND) return {1, 1};
      if (Op >= eoMSECSYEARS && Op <= eoMSECSMSECS) return {1, 1};
      // LASTAUTOINC and IDENT_CURRENT read a SQL source table, which does
      // not travel; CASE parts stand only under CASE; the rest are no
      // function operators at all.
      return Refused;
  }
}

bool IsAggregateOperator(TExpOperator Op) { return (Op >= eoSUM && Op <= eoSTDDEV) || Op == eoLIST; }

bool IsComparisonOperator(TExpOperator Op) { return Op >= eoEQ && Op <= eoLE; }

// Type 0 is accepted as well, so a node without a type of its own can pass.
bool IsKnownDataType(uint8_t DataType) {
  return DataType == 0 || (DataType >= QORVEL_STRING && DataType <= QORVEL_WORD) || DataType == QORVEL_VARBYTES ||
         DataType == QORVEL_LARGEINT;
}

class TTreeCheck {
public:
  explicit TTreeCheck(TParseOptions Options) : FOptions(Options) {}

  // Tests one node's links, operator and argument count by its kind and then goes down to its
  // children. Bad does not return, so code after a test can rely on it. The first fault found ends
  // the whole check.
  void Check(const TExpToken* Node, int32_t Depth) {
    if (!Node) Fault("missing operand", 0);
    if (Depth > MaxExpressionDepth) Bad(Node, "tree too deep");
    if (!IsKnownDataType(Node->FDataType)) Bad(Node, "unknown data type");
    const bool HasLeft = Node->FLeftExpToken, HasRight = Node->FRightExpToken;
    const int32_t Count = Node->ArgumentCount();
    const TExpOperator Op = Node->FTokenOperator;
    switch (Node->FTokenType) {
      case etUNARY:
        if (!HasLeft || HasRight || Count != 0) Bad(Node, "unary node without its operand");
        if (Op != eoNOT && Op != eoMINUS && Op != eoPLUS) Bad(Node, "unary operator");
        break;
      case etBINARY:
        if (!HasLeft || !HasRight || Count != 0) Bad(Node, "binary node without both operands");
        if (!IsComparisonOperator(Op) && Op != eoAND && Op != eoOR && (Op < eoADD || Op > eoDIV) && Op != eoMOD)
          Bad(Node, "binary operator");
        break;
      case etCOMPARE:
        if (!HasLeft || !HasRight || Count != 0) Bad(Node, "compare node without both operands");
        if (!IsComparisonOperator(Op)) Bad(Node, "compare operator");
        break;
      case etEXTBINARY: {
        // A predicate keeps its operands in the argument list, the tested one included: BETWEEN
        // needs three, and IN at least two, so x IN (1, 2) has a count of 3.
        if (HasLeft || HasRight) Bad(Node, "predicate with operands");
        bool Fits = false;
        if (Op == eoLIKE || Op == eoNOTLIKE)
          Fits = Count == 2 || Count == 3;
        else if (Op == eoBETWEEN || Op == eoNOTBETWEEN)
          Fits = Count == 3;
        else if (Op == eoIN || Op == eoNOTIN)
          Fits = Count >= 2;
        else if (Op == eoSUBIN || Op == eoNOTSUBIN)
          Bad(Node, "sub-select");
        else
          Bad(Node, "predicate operator");
        if (!Fits) Bad(Node, "predicate argument count");
        break;
      }
      case etFIELD:
        if (HasLeft || HasRight || Count != 0 || Op != eoNOTDEFINED) Bad(Node, "column node with links");
        if (Node->FFieldName.empty()) Bad(Node, "sub-select");
        if (Node->FFieldName == "*" && !FOptions.Contains(pmAllowAllFields)) Bad(Node, "*");
        break;
      case etCONST:
        if (HasLeft || HasRight || Count != 0 || Op != eoNOTDEFINED) Bad(Node, "constant node with links");
        CheckValue(Node);
        break;
      case etFUNC:
        // CheckFunction visits the arguments itself, so the return keeps them from being checked a
        // second time below.
        CheckFunction(Node, Depth);
        return;
      // Tuples end here too, along with numbers that belong to no kind.
      default:
        Bad(Node, "node kind " + std::to_string(static_cast<int>(Node->FTokenType)));
    }
    if (HasLeft) Check(Node->FLeftExpToken, Depth + 1);
    if (HasRight) Check(Node->FRightExpToken, Depth + 1);
    for (const TExpToken* A : Node->FArgumentExpTokens) Check(A, Depth + 1);
  }

private:
  [[noreturn]] static void Bad(const TExpToken* Node, const std::string& What) {
    Fault(What + " (" + Node->FTokenLiteral + ")", 0);
  }

  // Value buffers are never smaller than 1024 bytes, so fixed-width values
  // always lie inside them; a text must end inside its buffer.
  static void CheckValue(const TExpToken* Node) {
    if (Node->FDataType == QORVEL_STRING &&
        !std::memchr(Node->FValue, 0, static_cast<size_t>(Node->FValueBufferSize)))
      Bad(Node, "unterminated text constant");
  }

  void CheckFunction(const TExpToken* Node, int32_t Depth) {
    const TExpOperator Op = Node->FTokenOperator;
    const int32_t Count = Node->ArgumentCount();
    if (Node->FLeftExpToken || Node->FRightExpToken) Bad(Node, "function with operands");
    // Tested ahead of the argument count, so an aggregate where none is allowed is reported as
    // such.
    if (IsAggregateOperator(Op) && !FOptions.Contains(pmAllowAggregates)) Bad(Node, "aggregate");
    const TArity A = FunctionArity(Op);
    if (A.Min < 0) Bad(Node, "function operator");
    if (Count < A.Min || (A.Max >= 0 && Count > A.Max)) Bad(Node, "function argument count");
    if (Op == eoCASE) {
      // CASE holds its WHEN conditions and its results (one more: ELSE).
      const TExpToken* Options = Node->FArgumentExpTokens[0];
      const TExpToken* Results = Node->FArgumentExpTokens[1];
      auto IsPart = [](const TExpToken* P, TExpOperator PartOp) {
        return P && P->FTokenType == etFUNC && P->FTokenOperator == PartOp && !P->FLeftExpToken &&
               !P->FRightExpToken;
      };
      // Two WHEN branches need two conditions and three results. The parts are tested here and not
      // through Check, where FunctionArity would refuse them as functions of their own.
      if (!IsPart(Options, eoCASEOPTION) || !IsPart(Results, eoCASERESULT) || Options->ArgumentCount() < 1 ||
          Results->ArgumentCount() != Options->ArgumentCount() + 1)
        Bad(Node, "CASE parts");
      // The parts are a level of the tree themselves, so with CASE at depth 3 their arguments are
      // at depth 5.
      for (const TExpToken* P : {Options, Results})
        for (const TExpToken* Arg : P->FArgumentExpTokens) Check(Arg, Depth + 2);
      return;
    }
    for (const TExpToken* Arg : Node->FArgumentExpTokens) Check(Arg, Depth + 1);
  }

  TParseOptions FOptions;
};

}  // namespace

// Reports the first fault as an engine error and does not free Root, which stays with the caller.
// A null Root is reported as a missing operand.
void CheckExpressionTokens(const TExpToken* Root, TParseOptions Options, uint16_t ErrorCode) {
  try {
    TTreeCheck(Options).Check(Root, 1);
  } catch (const TPackedFault& F) {
    RaisePacked(ErrorCode, "Invalid packed expression tokens: " + F.Reason);
  }
}

TExpToken* UnpackCheckedExpressionTokens(const uint8_t* Buffer, int32_t BufferSize, int64_t PeerVersion,
                                         TParseOptions Options, const TVerifyExpressionHook& Verify,
                                         uint16_t ErrorCode) {
  if (!Buffer || BufferSize <= 0) RaisePacked(ErrorCode, "Invalid packed expression tokens: empty buffer");
  TExpToken* Root = nullptr;
  // Stands outside the try block: if it fails, it has already freed its partial tree and Root is
  // still null.
  const int32_t End = UnpackExpressionTokens(Buffer, BufferSize, Root, ErrorCode);
  try {
    // The tree must fill the buffer exactly. With 120 bytes given and the last record ending at
    // 117, the message reports 3 bytes left over.
    if (End != BufferSize)
      RaisePacked(ErrorCode, "Invalid packed expression tokens: " + std::to_string(BufferSize - End) +
                                 " bytes after the last record");
    // Has to come before the check, which compares against the current kinds. Peers up to and
    // including this version send the old numbers.
    if (PeerVersion <= OldTokenNumberingVersion) UntranslateExpressionTokens(Root);
    CheckExpressionTokens(Root, Options, ErrorCode);
    // Runs last, on a tree whose structure has been checked. The hook may throw to refuse it; the
    // tree is then freed here, so the hook must not free it.
    if (Verify) Verify(Root);
  } catch (...) {
    FreeExpressionTokens(Root);
    throw;
  }
  return Root;
}

TExpToken* UnpackFilterExpression(const uint8_t* Buffer, int32_t BufferSize, int64_t PeerVersion,
                                  const TVerifyExpressionHook& Verify) {
  // Aggregates and * are refused in a filter because their options are not in this set.
  return UnpackCheckedExpressionTokens(Buffer, BufferSize, PeerVersion, TParseOptions{pmAllowExtPredicates}, Verify,
                                       QORVEL_INVALIDFILTER);
}

}  // namespace qorvel
