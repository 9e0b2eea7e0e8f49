// Translation between the host framework's field types (one-byte ordinals)
// and the engine's native types, and the encoders and decoders between the
// component-level description of a field or index and the engine's 768-byte
// definition records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "host/fieldtypes.h"

namespace qorvel {

// Native type by platform type (0-51).
extern const uint8_t FldTypeMap[FieldTypeCount];
// Native sub-type by platform type (the low byte is used).
extern const uint16_t FldSubTypeMap[FieldTypeCount];
// Platform type by native type (0-23).
extern const uint8_t DataTypeMap[24];
// Platform type by native BLOB sub-type 22-36 (index 0 is sub-type 22).
extern const uint8_t BlobTypeMap[15];
// The size a field of that type gets when its type is set.
extern const uint16_t DefaultFieldSizes[FieldTypeCount];

// Raises EDatabaseError (SInvalidFieldSize) unless Size fits the type:
// 1-512 for the string and byte kinds and GUID, at most 32 for BCD, 0 else.
void CheckFieldSize(TFieldType DataType, uint16_t Size);

// The platform-level description of one field.
struct TFieldDescription {
  int32_t FieldNo = 0;
  std::string Name;
  TFieldType DataType = ftUnknown;
  uint16_t Size = 0;
  bool Required = false;
  std::string DefaultValue, MinValue, MaxValue, Description;
  TFieldCharCase CharCase = TFieldCharCase::fcNoChange;
  uint8_t Compression = 0;
};

// Zero-filled definition with the name (60 bytes), number, native type and
// sub-type, length or decimals, flags and the texts (100 bytes each); the
// engine fills sizes and offsets.
void EncodeFieldDefinition(TFieldDefinition& Definition, const TFieldDescription& Field);
TFieldDescription DecodeFieldDefinition(const TFieldDefinition& Definition);

// The platform-level description of one index.
struct TIndexDescription {
  std::string Name;
  std::string Fields;      // ";"-separated key field names
  uint8_t Options = 0;     // ix* bits
  std::string DescFields;  // ";"-separated names of the descending key fields
  uint8_t Compression = 0; // icNone, icDuplicateByte, icTrailingByte, icFull
  bool NoKeyStatistics = false;
};

inline constexpr uint16_t RecordIDFieldNo = 65535;
inline constexpr uint16_t RecordHashFieldNo = 65534;

// FieldNoOf gives the field number of a name (raising when there is none);
// "RecordID" and "RecordHash" are answered here. At most 128 key fields.
void EncodeIndexDefinition(TIndexDefinition& Definition, const TIndexDescription& Index,
                           const std::function<uint16_t(const std::string&)>& FieldNoOf);
// FieldNames[n - 1] names field n; a key field beyond them is left out.
TIndexDescription DecodeIndexDefinition(const TIndexDefinition& Definition, uint8_t Slot,
                                        const std::vector<std::string>& FieldNames);

// The ";"-separated names of a field list, blanks around each name dropped.
std::vector<std::string> SplitFieldNames(const std::string& Fields);

}  // namespace qorvel
