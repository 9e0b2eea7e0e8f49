/*
 * Turns a stored field value into its index key bytes and tests constant texts against a field's
 * type. Both functions are a switch over the data type that hands the work to per-type routines,
 * and neither keeps state between calls. The header check and repair run the text test on each
 * field's default, minimum and maximum.
 */
#include "storage/fieldhelpers.h"
#include "foundation/localecompare.h"

#include <cstring>

#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/numbers.h"
#include "storage/tablefileowner.h"

namespace qorvel {

namespace {

// Copies the bytes out instead of casting the pointer, because fields are packed DataSize + 1
// bytes apart in a record and a value may start at an unaligned address.
template <class T>
T Load(const void* Value) {
  T V;
  std::memcpy(&V, Value, sizeof(T));
  return V;
}

}  // namespace

void PrepareDataForIndex(const TFieldDefinition& Definition, const void* Value, uint8_t* KeyBuffer,
                         bool CaseInsensitive, int32_t LocaleID) {
  uint8_t* Key = KeyBuffer + 1;
  const size_t Size = Definition.DataSize;
  switch (Definition.DataType) {
    case QORVEL_STRING: {
      const void* End = std::memchr(Value, 0, Size);
      // The terminator counts: "ABC" in an 11-byte field gives 4, and key bytes past those 4 keep
      // what the caller left there. Without a terminator the whole field is taken.
      const size_t Length = End != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(End) -
                                                                 static_cast<const uint8_t*>(Value)) + 1
                                           : Size;
      std::memcpy(Key, Value, Length);
      if (CaseInsensitive) {
        // Upper-cased in the table's locale; the mapping keeps the length.
        std::string Text(reinterpret_cast<char*>(Key), Length);
        OSUpperString(static_cast<uint32_t>(LocaleID), Text);
        std::memcpy(Key, Text.data(), Length);
      }
      break;
    }
    case QORVEL_DATE:
    case QORVEL_INTEGER:
    case QORVEL_TIME: FlipIntegerBits(Load<int32_t>(Value), Key); break;
    case QORVEL_BOOLEAN:
    case QORVEL_WORD: FlipWordBits(Load<uint16_t>(Value), Key); break;
    case QORVEL_SMALLINT: FlipSmallIntBits(Load<int16_t>(Value), Key); break;
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP: FlipFloatBits(Load<double>(Value), Key); break;
    case QORVEL_BCD: FlipBCDBits(Load<TBcd>(Value), Key); break;
    case QORVEL_LARGEINT: FlipLargeIntBits(Load<int64_t>(Value), Key); break;
    default: std::memcpy(Key, Value, Size); break;
  }
}

bool VerifyBasicExpression(const std::string& Text, uint8_t DataType) {
  // Empty means no constant is set, so it passes even for a BLOB; the header repair relies on this
  // when it clears a bad constant.
  if (Text.empty()) return true;
  const std::string Upper = UpperName(Text);
  switch (DataType) {
    case QORVEL_BLOB: return false;
    case QORVEL_BOOLEAN: return IsABoolean(Text);
    case QORVEL_SMALLINT: return IsASmallInt(Text);
    case QORVEL_INTEGER: return IsAnInteger(Text);
    case QORVEL_FLOAT: return IsAFloat(Text);
    case QORVEL_BCD: return IsABCD(Text);
    case QORVEL_WORD: return IsAWord(Text);
    case QORVEL_LARGEINT: return IsALargeInt(Text);
    case QORVEL_DATE: return Upper == "CURRENT_DATE" || IsADate(Text);
    case QORVEL_TIME: return Upper == "CURRENT_TIME" || IsATime(Text);
    case QORVEL_TIMESTAMP:
      // A date or a time alone is enough for a timestamp.
      return Upper == "CURRENT_TIMESTAMP" || Upper == "CURRENT_DATE" || Upper == "CURRENT_TIME" || IsADate(Text) ||
             IsADateTime(Text) || IsATime(Text);
    default: return true;
  }
}

}  // namespace qorvel
