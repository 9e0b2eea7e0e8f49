// A node of an expression tree (filters, computed fields, SQL conditions,
// select lists, UPDATE values, column types) and the operations that work on
// whole trees: deep copy, structural comparison, freeing and the searches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/literalsearch.h"
#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

// The deepest tree any producer builds and any walk over a tree accepts:
// the parser, the verifier, the evaluator and the unpacker all stop at it
// with their normal error, so that no input can exhaust the stack.
inline constexpr int32_t MaxExpressionDepth = 1000;

// Bytes a value buffer never shrinks below.
inline constexpr int32_t MinValueBufferSize = 1024;

struct TEvalContext;
class TExpToken;

// A node's evaluation step, chosen once for a verified tree (see
// PlanExpressionTokens): the node's operation with its operand types
// resolved. Depth is the node's depth in the walk. It answers the first two
// bytes of the value it leaves in the node (a Boolean's word).
using TEvalStep = uint16_t (*)(TExpToken* Node, const TEvalContext& Context, int32_t Depth);

class TExpToken : public TObject {
public:
  TExpToken();
  ~TExpToken() override;
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  // 0 frees the buffer; 1 to 1024 makes it exactly 1024 bytes; more grows it
  // (keeping the bytes, zero-filling the rest) and never shrinks it.
  void ResizeValueBuffer(int32_t Size);
  // Makes room for a value of Size bytes and stores the size. Inline for
  // the common case of a value read per record: a size within the minimal
  // buffer that buffer already has. An unchanged size that the buffer does
  // not hold yet (one only declared, below) grows the buffer.
  void SetDataSize(int32_t Size) {
    if (Size == FDataSize && Size <= FValueBufferSize) return;
    if (Size > 0 && Size <= MinValueBufferSize && FValueBufferSize == MinValueBufferSize) {
      FDataSize = Size;
      return;
    }
    SetDataSizeResized(Size);
  }
  void SetDataSizeResized(int32_t Size);
  // The size a node's values may reach, as the verifier computes it: stored
  // without taking the memory beyond the minimal buffer. The evaluation
  // grows the buffer when it produces a value of that size.
  void DeclareDataSize(int32_t Size) {
    if (Size <= MinValueBufferSize)
      SetDataSize(Size);
    else
      FDataSize = Size;
  }
  int32_t DataSize() const { return FDataSize; }
  uint8_t* Value() const { return FValue; }

  // The node's own fields from another node; links and arguments are shared.
  void Copy(const TExpToken& ExpTokenToCopy);
  void CopyValue(const TExpToken& ExpTokenToCopy);
  // Node fields only; links and arguments are not looked at.
  bool Compare(const TExpToken& ExpTokenToCompare) const;

  TExpToken* GetArgumentExpToken(int32_t Index) const;
  void SetArgumentExpToken(int32_t Index, TExpToken* Node);
  int32_t ArgumentCount() const { return static_cast<int32_t>(FArgumentExpTokens.size()); }

  // The view a custom function gets of the node's value: strings longer than
  // 512 characters and BLOBs travel as a TBlobParam.
  uint8_t GetParamDataType() const;
  uint8_t GetParamSubType() const;
  int32_t GetParamDataSize() const;
  void GetParamData(void* Dest) const;

  // ---- Packed form (packedtokens.cpp) ------------------------------------------
  // Each item is a 32-bit length followed by that many bytes. The readers
  // check every length against the received buffer and return -1 when an
  // item does not fit or has the wrong width.
  void BeginPack(int32_t Position) { FPackPos = Position; }
  static int32_t GetPackSize(int32_t Size) { return Size + 4; }
  int32_t GetTotalPackSize() const;
  void Pack(std::vector<uint8_t>& Buffer, const void* Data, int32_t Size);
  int32_t CopyToBuffer(std::vector<uint8_t>& DestBuffer, int32_t DestBufferPos);
  void BeginUnpack(int32_t Position) { FUnpackPos = Position; }
  int32_t Unpack(const uint8_t* Buffer, int32_t BufferSize, void* Dest, int32_t Width);
  bool UnpackString(const uint8_t* Buffer, int32_t BufferSize, std::string& Text);
  int32_t CopyFromBuffer(const uint8_t* SourceBuffer, int32_t SourceBufferSize, int32_t SourceBufferPos);

  int32_t FValueBufferSize = 0;
  std::string FTokenLiteral;
  TExpTokenType FTokenType = etNULL;
  TExpOperator FTokenOperator = eoNOTDEFINED;
  TOptimizeLevel FOptimizeLevel = olNone;
  int32_t FOptimizeCount = 0;
  int64_t FOptimizeCost = 0;
  int32_t FLevel = 0;
  std::string FFieldName;
  uint16_t FFieldNumber = 0;
  std::string FSourceAlias;
  TObject* FDataSource = nullptr;    // not owned
  TObject* FSourceObject = nullptr;  // not owned
  uint8_t* FValue = nullptr;         // owned
  bool FIsNull = false;
  bool FInvalidValue = false;
  int32_t FPartialLength = 0;
  bool FCaseInsensitive = false;
  bool FDescending = false;
  uint8_t FDataType = 0;
  uint8_t FSubType = 0;
  int32_t FDataSize = 0;
  uint8_t FDataDecimals = 0;
  int32_t FLine = 0;
  int32_t FColumn = 0;
  TExpToken* FUpperExpToken = nullptr;
  TExpToken* FLeftExpToken = nullptr;   // owned
  TExpToken* FRightExpToken = nullptr;  // owned
  TExpToken* FParamExpToken = nullptr;  // not owned
  // A SQL parameter listed once for all its copies (the operand copies of
  // CASE): the next copy of the same "?", in the same tree; not owned and
  // not carried by Copy.
  TExpToken* FNextParameterCopy = nullptr;
  std::vector<TExpToken*> FArgumentExpTokens;  // entries owned
  int32_t FLeftPackOffset = 0;
  int32_t FRightPackOffset = 0;
  int32_t FExtraPackOffset = 0;
  int32_t FArgumentsPackOffset = 0;
  int32_t FPackPos = 0;
  int32_t FUnpackPos = 0;
  const TFunctionDefinition* FFunctionDefinition = nullptr;
  // The evaluation plan: nullptr takes the general walk. A step checks that
  // the node still has the shape it was chosen for and otherwise takes the
  // general walk, so a tree changed after planning evaluates as before.
  // Copies start without a step.
  TEvalStep FEvalStep = nullptr;
  // LIKE with a constant literal-prefix pattern: the prefix's length and
  // the pattern's first bytes (prefix, "%" and terminator) as one word.
  int32_t FEvalPrefixLength = 0;
  uint64_t FEvalPattern = 0;
  // LIKE with a constant '%literal%' pattern: the literal, prepared.
  std::unique_ptr<TLiteralSearch> FEvalSearch;
  // A column bound to a table's record layout for one record scan (see
  // TFieldReadBinding): while FEvalFieldOwner is set, a planned evaluation
  // whose client data is that owner reads the value straight from the
  // record, as the owner's field callback would: the null flag at
  // FEvalFieldAt (none for a flagless column), then FEvalFieldSize bytes.
  const void* FEvalFieldOwner = nullptr;
  int32_t FEvalFieldAt = 0;
  int32_t FEvalFieldSize = 0;
  bool FEvalFieldFlagged = true;
};

// Deep copy (nullptr for nullptr); parent links keep pointing into the
// source tree until the copy is verified.
TExpToken* CopyExpressionTokens(const TExpToken* Root);
bool CompareExpressionTokens(const TExpToken* A, const TExpToken* B);
// Frees the whole tree and clears the variable; nullptr is ignored.
void FreeExpressionTokens(TExpToken*& Root);

TExpToken* GetFieldToken(TExpToken* Node);
TExpToken* GetAggregateToken(TExpToken* Node);
// The leaf whose position an error about Node reports (the later operand of
// a binary node).
TExpToken* GetLeftMostToken(TExpToken* Node);
TExpOperator GetOperatorForAggregate(const std::string& Name);
bool IsCaseInsensitiveToken(const TExpToken* Node);
bool IsCaseInsensitiveField(const TExpToken* Node);
bool IsTextSearchFunc(const TExpToken* Node);

// Gives every copy chained behind a listed SQL parameter (FNextParameterCopy)
// the value, null flag and type bound to it.
void ShareParameterValue(TExpToken* Parameter);

// Locale-0 case-insensitive equality of two names (the keyword comparison).
bool SameExpressionText(std::string_view A, std::string_view B);

}  // namespace qorvel
