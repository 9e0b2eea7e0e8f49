// Conversion of a typed value held in a buffer from one native type, size
// and number of decimals to another, in place.
#pragma once

#include <cstdint>

namespace qorvel {

// On entry Buffer holds the source value in its stored form, on return the
// destination value. The buffer must hold the larger of the two sizes and
// any text written into it (text results are written whole, with their
// terminator). False only for a pair of types without a conversion (the
// destination size is then zero-filled); text that does not parse raises
// EConvertError before anything is written.
bool ConvertExpression(uint8_t SourceType, uint16_t SourceSize, uint8_t SourceDecimals, uint8_t DestType,
                       uint16_t DestSize, uint8_t DestDecimals, void* Buffer);

// 0 for 0, 1 for every other word.
inline uint16_t VerifyWordBool(uint16_t Value) { return Value != 0 ? 1 : 0; }
// -1, 0 or 1 by the sign.
inline int32_t VerifyCompareResult(int32_t Value) { return Value > 0 ? 1 : (Value < 0 ? -1 : 0); }

}  // namespace qorvel
