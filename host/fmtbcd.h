// The host runtime's 34-byte BCD record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorvel {

// Byte 0 precision (digits), byte 1 bit 7 sign and bits 0-5 scale, then 32
// bytes of packed digits, high nibble first, right-aligned to the precision.
struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34);
static_assert(offsetof(TBcd, Fraction) == 2);

}  // namespace qorvel
