// Helpers every layer uses on field values: the key form of one value and
// the test of a constant text as a field's default, minimum or maximum. The
// size rules of the native types live with the field definitions
// (foundation/records.h: UpdateFieldSize, UpdateFieldDecimals,
// GetDefaultDataSize, GetIndexedSize).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/records.h"

namespace qorvel {

// Writes the key form of one stored value (DataSize bytes at Value) at
// KeyBuffer + 1; the byte at KeyBuffer belongs to the caller. KeyBuffer must
// hold DataSize + 1 bytes. A string is copied up to and including its
// terminator (never more than DataSize bytes) and upper-cased when
// CaseInsensitive.
void PrepareDataForIndex(const TFieldDefinition& Definition, const void* Value, uint8_t* KeyBuffer,
                         bool CaseInsensitive, int32_t LocaleID);

// True when the text may stand as a constant of a field of that type.
bool VerifyBasicExpression(const std::string& Text, uint8_t DataType);

}  // namespace qorvel
