// The packed form of expression trees that travels inside wire messages: a
// filter a remote cursor adds (client to server) and the tree of a computed
// result column (server to client). One flat buffer of node records in
// pre-order with absolute offsets; every number little-endian.
//
// The reader is the engine's gate for trees from a peer: every length,
// offset and count is checked against the received buffer, the depth is
// bounded like the parser's, and the checked reader below validates each
// node's kind, operator and arguments before anything evaluates the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/errors.h"
#include "expr/exptoken.h"
#include "foundation/records.h"

namespace qorvel {

// Bytes of a node record without its literal, field name and value: 19
// length prefixes and 35 bytes of fixed items.
inline constexpr int32_t PackedRecordFixedSize = 111;

// Peers of this version or lower number the node kinds the old way.
inline constexpr int64_t OldTokenNumberingVersion = 40500;

// Packs the tree into Buffer (resized to the packed size) and returns that
// size; nullptr gives 0 and leaves the buffer untouched. Argument lists with
// empty entries cannot be packed (the expression error 10051).
int32_t PackExpressionTokens(TExpToken* Root, std::vector<uint8_t>& Buffer);
// Packs one subtree with its record at Position; returns the subtree's end.
int32_t PackNextExpressionToken(TExpToken* Node, std::vector<uint8_t>& Buffer, int32_t Position);

// Rebuilds the tree of Buffer[0, BufferSize) into Root and returns the
// position after the last record read; a null buffer gives 0 and leaves
// Root untouched. A record that does not fit the buffer, an item of the
// wrong width, a flag that is neither 0 nor 1, an operator out of range, an
// offset that is not where the record follows, a count that more records
// than the buffer holds would need, or a tree deeper than the parser builds
// raises ErrorCode with nothing handed back.
int32_t UnpackExpressionTokens(const uint8_t* Buffer, int32_t BufferSize, TExpToken*& Root,
                               uint16_t ErrorCode = QORVEL_INVALIDFILTER);
int32_t UnpackNextExpressionToken(const uint8_t* Buffer, int32_t BufferSize, int32_t Position, TExpToken*& Node,
                                  int32_t Depth);

// Renumber the node kinds of a whole tree in place: current to the
// numbering of peers of version 4.05 or lower, and back. nullptr is ignored;
// kinds outside the table stay as they are.
void TranslateExpressionTokens(TExpToken* Root);
void UntranslateExpressionTokens(TExpToken* Root);
TExpTokenType TranslateTokenType(TExpTokenType Type);
TExpTokenType UntranslateTokenType(TExpTokenType Type);

// Raises ErrorCode unless every node of an unpacked tree (current
// numbering) has a kind a producer makes, an operator of that kind, the
// operands and argument count the operator takes and a constant value that
// fits its type. Sub-selects, LASTAUTOINC and IDENT_CURRENT never travel
// (their query and source table do not), aggregates only with
// pmAllowAggregates and "*" only with pmAllowAllFields.
void CheckExpressionTokens(const TExpToken* Root, TParseOptions Options, uint16_t ErrorCode = QORVEL_INVALIDFILTER);

// Re-verifies an unpacked tree against the table that receives it (the
// verifier with the table's field callback); raises the verifier's error.
using TVerifyExpressionHook = std::function<void(TExpToken* Root)>;

// The receiving side in one call: unpacks a buffer that must end exactly
// with its last record, renumbers the kinds when the peer's version is 4.05
// or lower, checks the tree and re-verifies it through Verify (when set).
// Returns the tree, which the caller owns; on any error nothing is handed
// back and the error reaches the caller.
TExpToken* UnpackCheckedExpressionTokens(const uint8_t* Buffer, int32_t BufferSize, int64_t PeerVersion,
                                         TParseOptions Options, const TVerifyExpressionHook& Verify,
                                         uint16_t ErrorCode = QORVEL_INVALIDFILTER);
// A filter added by a remote cursor: extended predicates, no aggregates.
TExpToken* UnpackFilterExpression(const uint8_t* Buffer, int32_t BufferSize, int64_t PeerVersion,
                                  const TVerifyExpressionHook& Verify);

}  // namespace qorvel
