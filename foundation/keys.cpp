/*
 * Turns native numbers into bytes that memcmp orders as the numbers themselves, and compares such
 * bytes or counts their shared leading and trailing zero bytes. Signed integers have their sign
 * bit inverted, then go out most significant byte first. Currency and BCD values pass through the
 * 64-bit integer form.
 */
#include "foundation/keys.h"

#include <cstring>

#include "foundation/numbers.h"

namespace qorvel {

namespace {

// Big-endian bytes of an unsigned value with the top bit inverted.
template <typename U>
void PutBigEndian(U V, uint8_t* D) {
  for (size_t I = 0; I < sizeof(U); ++I) D[I] = static_cast<uint8_t>(V >> (8 * (sizeof(U) - 1 - I)));
}

}  // namespace

void FlipIntegerBits(int32_t Value, void* Dest) {
  // -1 becomes 7F FF FF FF and 0 becomes 80 00 00 00, so negative values sort first.
  PutBigEndian(static_cast<uint32_t>(Value) ^ 0x80000000U, static_cast<uint8_t*>(Dest));
}

void FlipSmallIntBits(int16_t Value, void* Dest) {
  PutBigEndian(static_cast<uint16_t>(static_cast<uint16_t>(Value) ^ 0x8000U), static_cast<uint8_t*>(Dest));
}

void FlipWordBits(uint16_t Value, void* Dest) { PutBigEndian(Value, static_cast<uint8_t*>(Dest)); }

void FlipLargeIntBits(int64_t Value, void* Dest) {
  PutBigEndian(static_cast<uint64_t>(Value) ^ 0x8000000000000000ULL, static_cast<uint8_t*>(Dest));
}

void FlipCurrencyBits(Currency Value, void* Dest) { FlipLargeIntBits(Value, Dest); }

// The bits of negative doubles grow with their magnitude, so inverting them reverses that order:
// -2.0 keys as 3F FF FF and so on, below -1.0 at 40 0F FF. NaN fails both comparisons and lands
// above positive infinity.
void FlipFloatBits(double Value, void* Dest) {
  uint64_t Bits;
  std::memcpy(&Bits, &Value, 8);
  // Negative values: every bit inverted. Zero of either sign, positive
  // values and NaN: the sign bit set over the value's own bits, except that
  // -0.0 keys as 0.0.
  if (Value < 0.0) Bits = ~Bits;
  else if (Value == 0.0) Bits = 0x8000000000000000ULL;
  else Bits |= 0x8000000000000000ULL;
  PutBigEndian(Bits, static_cast<uint8_t*>(Dest));
}

void FlipBCDBits(const TBcd& Value, void* Dest) { FlipCurrencyBits(TBCDToCurr(Value), Dest); }

int32_t FlipIntegerSign(int32_t Value) { return static_cast<int32_t>(0U - static_cast<uint32_t>(Value)); }

Currency FlipCurrencySign(Currency Value) {
  double V = static_cast<double>(Value);
  return RoundToInt64(V - 2 * V);
}

int32_t CompareBytes(const void* First, const void* Second, uint16_t Length, bool Descending) {
  if (!First) return 1;
  if (Length == 0) return 0;
  int R = std::memcmp(First, Second, Length);
  if (R == 0) return 0;
  // memcmp promises only the sign of its result, so it is reduced to 1 or -1 before any negation.
  R = R > 0 ? 1 : -1;
  return Descending ? -R : R;
}

uint8_t GetDuplicateCount(const void* First, const void* Second, uint16_t Length) {
  const auto* A = static_cast<const uint8_t*>(First);
  const auto* B = static_cast<const uint8_t*>(Second);
  unsigned N = Length < 254 ? Length : 254;
  unsigned I = 0;
  while (I < N && A[I] == B[I]) ++I;
  return static_cast<uint8_t>(I);
}

uint8_t GetTrailingCount(const void* Last, uint16_t Length) {
  const auto* P = static_cast<const uint8_t*>(Last);
  unsigned N = Length < 254 ? Length : 254;
  // For bytes 41 00 00 with Last on the final one and Length 3, the count is 2.
  unsigned I = 0;
  while (I < N && *(P - I) == 0) ++I;
  return static_cast<uint8_t>(I);
}

void FillTrail(void* Dest, uint8_t Count) { std::memset(Dest, 0, Count); }

}  // namespace qorvel
