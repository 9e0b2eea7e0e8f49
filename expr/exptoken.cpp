/*
 * Manages expression tree nodes: their value buffers, the copying, comparing and freeing of whole
 * trees, and the search of a tree for a column or an aggregate. Methods of TExpToken work on a
 * single node, and the tree functions call them while following the child links. A node's
 * destructor releases its value buffer but not its children, so a tree has to be released through
 * FreeExpressionTokens. The GetParam methods share one test for long strings, which keeps the
 * type, size and data handed out for a parameter in agreement.
 */
#include "expr/exptoken.h"

#include <cstring>
#include <utility>

#include "foundation/ansicase.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/platform.h"

namespace qorvel {

// Bytes are compared by their ANSI upper-case forms, so Total equals TOTAL. The length test comes
// first because the loop indexes B by A's length; two empty texts are equal.
bool SameExpressionText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AnsiUpperChar(static_cast<uint8_t>(A[I])) != AnsiUpperChar(static_cast<uint8_t>(B[I]))) return false;
  return true;
}

// 513 bytes hold 512 characters and a terminator, the longest text IsLongString still leaves a
// plain string.
TExpToken::TExpToken() { ResizeValueBuffer(513); }

TExpToken::~TExpToken() { ResizeValueBuffer(0); }

// A size of zero or less releases the buffer. A request above MinValueBufferSize but within the
// present size changes nothing, so repeated evaluation can reuse the buffer. FValue is stored back
// because a resize may move the buffer; pointers taken earlier must not be used afterwards.
void TExpToken::ResizeValueBuffer(int32_t Size) {
  void* Buffer = FValue;
  if (Size <= 0) {
    ResizeBuffer(0, Buffer, FValueBufferSize, true);
  } else if (Size <= MinValueBufferSize) {
    ResizeBuffer(MinValueBufferSize, Buffer, FValueBufferSize, true);
  } else if (Size > FValueBufferSize) {
    ResizeBuffer(Size, Buffer, FValueBufferSize, false);
  }
  FValue = static_cast<uint8_t*>(Buffer);
}

// The buffer is resized before the size is recorded, so a resize that throws leaves FDataSize as
// it was.
void TExpToken::SetDataSizeResized(int32_t Size) {
  ResizeValueBuffer(Size);
  FDataSize = Size;
}

// The copy is shallow: afterwards both nodes point to the same children, so one set of links must
// be replaced before either tree is freed. The evaluation step, line, column and parameter chain
// are not taken over.
void TExpToken::Copy(const TExpToken& Other) {
  FTokenLiteral = Other.FTokenLiteral;
  FTokenType = Other.FTokenType;
  FTokenOperator = Other.FTokenOperator;
  FOptimizeLevel = Other.FOptimizeLevel;
  FOptimizeCount = Other.FOptimizeCount;
  FOptimizeCost = Other.FOptimizeCost;
  FLevel = Other.FLevel;
  FFieldName = Other.FFieldName;
  FFieldNumber = Other.FFieldNumber;
  FSourceAlias = Other.FSourceAlias;
  FDataSource = Other.FDataSource;
  FSourceObject = Other.FSourceObject;
  CopyValue(Other);
  FPartialLength = Other.FPartialLength;
  FCaseInsensitive = Other.FCaseInsensitive;
  FDescending = Other.FDescending;
  FUpperExpToken = Other.FUpperExpToken;
  FLeftExpToken = Other.FLeftExpToken;
  FRightExpToken = Other.FRightExpToken;
  FArgumentExpTokens = Other.FArgumentExpTokens;
}

// Takes the whole buffer, not just FDataSize bytes. This node's buffer may stay larger than
// Other's, hence the smaller of the two sizes below.
void TExpToken::CopyValue(const TExpToken& Other) {
  ResizeValueBuffer(Other.FValueBufferSize);
  if (Other.FValue && FValue) {
    int32_t N = Other.FValueBufferSize < FValueBufferSize ? Other.FValueBufferSize : FValueBufferSize;
    std::memcpy(FValue, Other.FValue, static_cast<size_t>(N));
  }
  FIsNull = Other.FIsNull;
  FInvalidValue = Other.FInvalidValue;
  FDataType = Other.FDataType;
  FSubType = Other.FSubType;
  FDataSize = Other.FDataSize;
  FDataDecimals = Other.FDataDecimals;
}

// Children are left to CompareExpressionTokens. The value counts for constants only, because the
// buffers of other nodes hold results of evaluation.
bool TExpToken::Compare(const TExpToken& Other) const {
  if (FTokenType != Other.FTokenType || FTokenOperator != Other.FTokenOperator) return false;
  if (!SameExpressionText(FFieldName, Other.FFieldName)) return false;
  if (OSCompareFileNames(FSourceAlias, Other.FSourceAlias) != 0) return false;
  if (FPartialLength != Other.FPartialLength || FCaseInsensitive != Other.FCaseInsensitive ||
      FDescending != Other.FDescending || FDataType != Other.FDataType || FSubType != Other.FSubType ||
      FDataSize != Other.FDataSize || FDataDecimals != Other.FDataDecimals)
    return false;
  if (FTokenType == etCONST) {
    if (FIsNull != Other.FIsNull) return false;
    // The size is bounded by both buffers: a size never exceeds its buffer.
    int32_t N = FDataSize;
    if (N > FValueBufferSize || N > Other.FValueBufferSize) return false;
    int32_t Pos = 0;
    while (Pos < N) {
      // The length is 16 bits wide, so a long constant is compared in pieces: 70000 bytes go as
      // 65535 and then 4465.
      const uint16_t Chunk = static_cast<uint16_t>(N - Pos > 65535 ? 65535 : N - Pos);
      if (CompareBytes(FValue + Pos, Other.FValue + Pos, Chunk, false) != 0) return false;
      Pos += Chunk;
    }
  }
  return true;
}

// Reaches only the copies linked after Parameter, so a call has to start at the head of the chain,
// and the last copy must link to null.
void ShareParameterValue(TExpToken* Parameter) {
  if (!Parameter) return;
  for (TExpToken* Copy = Parameter->FNextParameterCopy; Copy; Copy = Copy->FNextParameterCopy)
    Copy->CopyValue(*Parameter);
}

TExpToken* TExpToken::GetArgumentExpToken(int32_t Index) const {
  if (Index < 0 || Index >= ArgumentCount()) return nullptr;
  return FArgumentExpTokens[static_cast<size_t>(Index)];
}

// Storing past the end fills the gap with null: index 2 on an empty list gives three entries, the
// first two null. A node already at Index is overwritten, not freed.
void TExpToken::SetArgumentExpToken(int32_t Index, TExpToken* Node) {
  if (Index < 0) return;
  if (Index >= ArgumentCount()) FArgumentExpTokens.resize(static_cast<size_t>(Index) + 1, nullptr);
  FArgumentExpTokens[static_cast<size_t>(Index)] = Node;
}

namespace {
// FDataSize includes the terminator: 513 means 512 characters and stays a string, while 514 is
// handed out as a memo blob.
bool IsLongString(const TExpToken& T) { return T.FDataType == QORVEL_STRING && T.FDataSize - 1 > 512; }
}  // namespace

uint8_t TExpToken::GetParamDataType() const { return IsLongString(*this) ? QORVEL_BLOB : FDataType; }

uint8_t TExpToken::GetParamSubType() const { return IsLongString(*this) ? QORVEL_MEMO : FSubType; }

// For a blob this is the size of the TBlobParam record, not of its contents; GetParamData writes
// that record to Dest.
int32_t TExpToken::GetParamDataSize() const {
  if (IsLongString(*this) || FDataType == QORVEL_BLOB) return static_cast<int32_t>(sizeof(TBlobParam));
  return FDataSize;
}

void TExpToken::GetParamData(void* Dest) const {
  if (IsLongString(*this) || FDataType == QORVEL_BLOB) {
    // Never past the buffer: a null value may keep a size it never filled.
    const int32_t Size = FDataSize < FValueBufferSize ? FDataSize : FValueBufferSize;
    TBlobParam P;
    P.BlobLength = FSubType == QORVEL_MEMO && Size > 0 ? Size - 1 : Size;
    // The record borrows the node's buffer, so it must not be used once the node is resized or
    // freed.
    P.BlobBuffer = FValue;
    std::memcpy(Dest, &P, sizeof(P));
    return;
  }
  if (FDataSize > 0 && FValue) {
    int32_t N = FDataSize < FValueBufferSize ? FDataSize : FValueBufferSize;
    std::memcpy(Dest, FValue, static_cast<size_t>(N));
  }
}

// ---------------------------------------------------------------------------

TExpToken* CopyExpressionTokens(const TExpToken* Root) {
  if (!Root) return nullptr;
  TExpToken* Node = new TExpToken;
  try {
    Node->Copy(*Root);
    // Until the copies are made the links still share the source's nodes.
    Node->FLeftExpToken = nullptr;
    Node->FRightExpToken = nullptr;
    // Only the entries are cleared. The list keeps its length, which the loop below needs to store
    // by index.
    for (auto& A : Node->FArgumentExpTokens) A = nullptr;
    Node->FLeftExpToken = CopyExpressionTokens(Root->FLeftExpToken);
    Node->FRightExpToken = CopyExpressionTokens(Root->FRightExpToken);
    for (size_t I = 0; I < Root->FArgumentExpTokens.size(); ++I)
      Node->FArgumentExpTokens[I] = CopyExpressionTokens(Root->FArgumentExpTokens[I]);
  } catch (...) {
    FreeExpressionTokens(Node);
    throw;
  }
  return Node;
}

// Operand order matters: A + B does not match B + A. Two missing children match, a missing one and
// a present one do not.
bool CompareExpressionTokens(const TExpToken* A, const TExpToken* B) {
  if (!A && !B) return true;
  if (!A || !B) return false;
  if (!CompareExpressionTokens(A->FLeftExpToken, B->FLeftExpToken)) return false;
  if (!CompareExpressionTokens(A->FRightExpToken, B->FRightExpToken)) return false;
  if (A->FArgumentExpTokens.size() != B->FArgumentExpTokens.size()) return false;
  for (size_t I = 0; I < A->FArgumentExpTokens.size(); ++I)
    if (!CompareExpressionTokens(A->FArgumentExpTokens[I], B->FArgumentExpTokens[I])) return false;
  return A->Compare(*B);
}

// Each node must be reachable through one link only, since a shared node would be deleted twice.
// The caller's pointer is cleared as well.
void FreeExpressionTokens(TExpToken*& Root) {
  if (!Root) return;
  // Without recursion, so that a tree of any shape is freed.
  std::vector<TExpToken*> Pending{Root};
  Root = nullptr;
  while (!Pending.empty()) {
    TExpToken* Node = Pending.back();
    Pending.pop_back();
    if (Node->FLeftExpToken) Pending.push_back(std::exchange(Node->FLeftExpToken, nullptr));
    if (Node->FRightExpToken) Pending.push_back(std::exchange(Node->FRightExpToken, nullptr));
    for (auto& A : Node->FArgumentExpTokens)
      if (A) Pending.push_back(std::exchange(A, nullptr));
    delete Node;
  }
}

// Returns the first column found depth first, left before right and arguments in order: UPPER(A) +
// B gives A.
TExpToken* GetFieldToken(TExpToken* Node) {
  if (!Node) return nullptr;
  switch (Node->FTokenType) {
    case etUNARY:
      return GetFieldToken(Node->FLeftExpToken);
    case etBINARY:
    case etCOMPARE: {
      if (TExpToken* T = GetFieldToken(Node->FLeftExpToken)) return T;
      return GetFieldToken(Node->FRightExpToken);
    }
    case etEXTBINARY:
    case etFUNC:
      for (TExpToken* A : Node->FArgumentExpTokens)
        if (TExpToken* T = GetFieldToken(A)) return T;
      return nullptr;
    case etFIELD:
      return Node;
    default:
      return nullptr;
  }
}

TExpToken* GetAggregateToken(TExpToken* Node) {
  if (!Node) return nullptr;
  switch (Node->FTokenType) {
    case etUNARY:
      return GetAggregateToken(Node->FLeftExpToken);
    case etBINARY: {
      if (TExpToken* T = GetAggregateToken(Node->FLeftExpToken)) return T;
      return GetAggregateToken(Node->FRightExpToken);
    }
    case etFUNC:
      // The range test relies on the declaration order of the operators: one inserted between
      // eoSUM and eoSTDDEV would count as an aggregate.
      if ((Node->FTokenOperator >= eoSUM && Node->FTokenOperator <= eoSTDDEV) || Node->FTokenOperator == eoLIST)
        return Node;
      // Other functions are searched through their arguments, so UPPER(MIN(A)) gives the MIN node.
      [[fallthrough]];
    case etEXTBINARY:
      for (TExpToken* A : Node->FArgumentExpTokens)
        if (TExpToken* T = GetAggregateToken(A)) return T;
      return nullptr;
    default:
      return nullptr;
  }
}

TExpToken* GetLeftMostToken(TExpToken* Node) {
  if (!Node) return nullptr;
  switch (Node->FTokenType) {
    case etUNARY:
      return Node->FLeftExpToken ? GetLeftMostToken(Node->FLeftExpToken) : Node;
    case etBINARY:
    case etCOMPARE: {
      TExpToken* L = Node->FLeftExpToken ? GetLeftMostToken(Node->FLeftExpToken) : nullptr;
      TExpToken* R = Node->FRightExpToken ? GetLeftMostToken(Node->FRightExpToken) : nullptr;
      // A side is null here only when that operand is missing; with both missing the node answers
      // for itself.
      if (!L) return R ? R : Node;
      if (!R) return L;
      if (L->FLine > R->FLine) return L;
      if (L->FLine == R->FLine && L->FColumn > R->FColumn) return L;
      return R;
    }
    default:
      return Node;
  }
}

// Case is ignored but nothing is trimmed: sum gives eoSUM, and a name with a trailing blank gives
// eoNOTDEFINED.
TExpOperator GetOperatorForAggregate(const std::string& Name) {
  static constexpr std::pair<const char*, TExpOperator> Names[] = {
      {"SUM", eoSUM}, {"RUNSUM", eoRUNSUM}, {"COUNT", eoCOUNT},   {"MIN", eoMIN},
      {"MAX", eoMAX}, {"AVG", eoAVG},       {"STDDEV", eoSTDDEV}, {"LIST", eoLIST}};
  for (const auto& [Text, Op] : Names)
    if (SameExpressionText(Name, Text)) return Op;
  return eoNOTDEFINED;
}

bool IsCaseInsensitiveToken(const TExpToken* Node) {
  return Node && Node->FTokenType == etFUNC &&
         (Node->FTokenOperator == eoUPPER || Node->FTokenOperator == eoLOWER);
}

// The column must be the direct and sole argument: UPPER(A) qualifies, UPPER(A + B) does not.
bool IsCaseInsensitiveField(const TExpToken* Node) {
  return IsCaseInsensitiveToken(Node) && Node->FArgumentExpTokens.size() == 1 && Node->FArgumentExpTokens[0] &&
         Node->FArgumentExpTokens[0]->FTokenType == etFIELD;
}

bool IsTextSearchFunc(const TExpToken* Node) {
  return Node && Node->FTokenType == etFUNC && Node->FTokenOperator == eoTEXTSEARCH;
}

}  // namespace qorvel
