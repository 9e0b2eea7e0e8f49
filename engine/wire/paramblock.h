// The parameter block of server procedure calls and statement parameters:
// the parameter count, each parameter's 768-byte field definition, then each
// parameter's value slot (its flag byte and DataSize bytes of value from the
// record buffer), a BLOB parameter's slot followed by one more item with the
// BLOB's bytes.
//
// In a record buffer a BLOB parameter's slot holds, after the flag byte, the
// BLOB's length (4 bytes) and the address of its bytes (a pointer). The
// address never goes on the wire: the sender writes zeros in its place and
// the receiver points the slot at a buffer of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/records.h"

namespace qorvel {

class TWireMessage;

// Definitions and BLOB buffers of an unpacked block; the record buffer's
// BLOB slots point into the BLOB buffers.
using TParamDefinitionList = std::vector<std::unique_ptr<TFieldDefinition>>;
using TParamBlobList = std::vector<std::unique_ptr<uint8_t[]>>;

// The value bytes of a BLOB slot in a record buffer: length and address.
inline constexpr int32_t ParamBlobSlotSize = 4 + static_cast<int32_t>(sizeof(void*));

// Appends the block. A BLOB slot's address must point to its length in
// bytes (it may be null only for a length of 0); a negative length raises
// 15002.
void PackParameters(TWireMessage& Wire, uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                    const uint8_t* RecordBuffer);

// Reads a block into new outputs, which replace the old ones only when the
// whole block read well. Each parameter's Offset becomes its place in the
// new record buffer (laid out from 0, DataSize + 1 bytes each; a BLOB
// parameter's DataSize becomes ParamBlobSlotSize). Every count and length is
// checked against the message: a block that does not fit it, a definition
// that is not 768 bytes, a value slot of another size than its definition
// says, or a BLOB whose length differs from its item raises 15002, and
// nothing is written past a slot.
void UnpackParameters(TWireMessage& Wire, uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                      std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                      TParamBlobList& OutBlobBuffers);

// The raw pointers of a definition list, for the calls that take an array.
std::vector<const TFieldDefinition*> ParamDefinitionPointers(const TParamDefinitionList& List);

}  // namespace qorvel
