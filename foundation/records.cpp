/*
 * Maps a field's native type code to byte counts: the width of the value in a record, the buffer
 * for a value with no declared length, and the width in an index key. The first is cached in the
 * definition's DataSize, which the key rule reads back for strings and bytes, so UpdateFieldSize
 * must follow a change of type or length.
 */
#include "foundation/records.h"

namespace qorvel {

void UpdateFieldSize(TFieldDefinition& Definition) {
  // Computed in unsigned arithmetic; the 16-bit field keeps the low bits.
  unsigned Length = Definition.Length;
  unsigned Size;
  switch (Definition.DataType) {
    case QORVEL_STRING:
      // The extra byte is added once, after doubling: Length 20 gives 21, or 41 when wide.
      Size = Definition.SubType == QORVEL_WIDECHAR ? 2 * Length + 1 : Length + 1;
      break;
    case QORVEL_DATE:
    case QORVEL_INTEGER:
    case QORVEL_TIME:
      Size = 4;
      break;
    case QORVEL_BLOB:
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP:
    case QORVEL_LARGEINT:
      Size = 8;
      break;
    case QORVEL_BOOLEAN:
    case QORVEL_SMALLINT:
    case QORVEL_WORD:
      Size = 2;
      break;
    case QORVEL_BCD:
      Size = sizeof(TBcd);
      break;
    default:  // bytes, variable bytes and codes without a stored form
      Size = Length;
      break;
  }
  // A narrow string of Length 65535 computes 65536 and is stored as 0.
  Definition.DataSize = static_cast<uint16_t>(Size);
}

void UpdateFieldDecimals(TFieldDefinition& Definition) {
  Definition.DataDecimals = Definition.Decimals;
}

int32_t GetDefaultDataSize(uint8_t DataType, uint8_t SubType) {
  switch (DataType) {
    case QORVEL_STRING:
      if (SubType == QORVEL_WIDECHAR) return 256;
      if (SubType == QORVEL_GUID) return 39;
      return 513;
    // A BLOB gets 513 here, although UpdateFieldSize gives its field 8.
    case QORVEL_BLOB:
    case QORVEL_BYTES:
    case QORVEL_VARBYTES:
      return 513;
    case QORVEL_DATE:
    case QORVEL_INTEGER:
    case QORVEL_TIME:
      return 4;
    case QORVEL_BOOLEAN:
    case QORVEL_SMALLINT:
    case QORVEL_WORD:
      return 2;
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP:
    case QORVEL_LARGEINT:
      return 8;
    case QORVEL_BCD:
      return sizeof(TBcd);
    default:
      return 0;
  }
}

int32_t GetIndexedSize(const TFieldDefinition& Definition) {
  switch (Definition.DataType) {
    case QORVEL_STRING:
    case QORVEL_BYTES:
    case QORVEL_VARBYTES:
      // Includes the string's extra byte, so Length 20 takes 21 key bytes.
      return Definition.DataSize;
    case QORVEL_DATE:
    case QORVEL_INTEGER:
    case QORVEL_TIME:
      return 4;
    case QORVEL_BOOLEAN:
    case QORVEL_SMALLINT:
    case QORVEL_WORD:
      return 2;
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP:
    case QORVEL_LARGEINT:
    // Differs from the sizeof(TBcd) held in DataSize, so that field cannot be returned here.
    case QORVEL_BCD:  // keyed as a 64-bit fixed-point number
      return 8;
    default:  // BLOBs are not indexable
      return 0;
  }
}

}  // namespace qorvel
