// Byte-comparable index key forms of the fixed-width native types: the
// unsigned lexicographic order of the bytes is the numeric order of the
// values. These bytes are stored in index pages and never change.
#pragma once

#include <cstdint>

#include "host/fmtbcd.h"
#include "host/numconv.h"

namespace qorvel {

// Each writer puts exactly its width at Dest (the caller provides the room).
void FlipIntegerBits(int32_t Value, void* Dest);    // 4 bytes: date, integer, time
void FlipSmallIntBits(int16_t Value, void* Dest);   // 2 bytes
void FlipWordBits(uint16_t Value, void* Dest);      // 2 bytes: word, boolean
void FlipLargeIntBits(int64_t Value, void* Dest);   // 8 bytes
void FlipCurrencyBits(Currency Value, void* Dest);  // 8 bytes, as a 64-bit integer
void FlipFloatBits(double Value, void* Dest);       // 8 bytes: float, timestamp
// The key form of a BCD record: its currency value (precision 0 counts as
// 0) in the 64-bit form. Raises EOverflow for a malformed record.
void FlipBCDBits(const TBcd& Value, void* Dest);

// Negation: -2147483648 stays itself.
int32_t FlipIntegerSign(int32_t Value);
// Negation in double precision (exact up to 2^53 units).
Currency FlipCurrencySign(Currency Value);

// -1, 0 or 1 by the first differing byte (unsigned); swapped when
// Descending. A null First gives 1.
int32_t CompareBytes(const void* First, const void* Second, uint16_t Length, bool Descending);
// Equal leading bytes, at most 254 and at most Length.
uint8_t GetDuplicateCount(const void* First, const void* Second, uint16_t Length);
// Zero bytes running backward from Last (the last byte of a run), at most
// 254 and at most Length.
uint8_t GetTrailingCount(const void* Last, uint16_t Length);
void FillTrail(void* Dest, uint8_t Count);

}  // namespace qorvel
