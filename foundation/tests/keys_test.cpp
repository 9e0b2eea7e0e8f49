/*
 * Tests the conversion of numbers into key bytes whose unsigned byte order matches numeric order,
 * and the helpers that compare, count and fill such bytes. Fixed tables pin the exact bytes at the
 * range edges, then neighbours in ascending sequences are converted and must compare as smaller to
 * larger.
 */
#include "foundation/keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/numbers.h"

namespace qorvel {
namespace {

std::string Hex(const uint8_t* B, size_t N) {
  static const char* Digits = "0123456789ABCDEF";
  std::string S;
  for (size_t I = 0; I < N; ++I) {
    if (I) S += ' ';
    S += Digits[B[I] >> 4];
    S += Digits[B[I] & 15];
  }
  return S;
}

// Width must match the number of bytes Flip writes, at most 8; beyond that the buffer is
// uninitialized.
template <typename F, typename V>
std::string Key(F Flip, V Value, size_t Width) {
  uint8_t B[8];
  Flip(Value, B);
  return Hex(B, Width);
}

TEST(KeyBytesTest, EdgesOfEachType) {
  // The sign bit is inverted and the high byte comes first, so negatives sort below zero: -1 is FF
  // FF FF FF and becomes 7F FF FF FF. The minimum is written as a subtraction because 2147483648
  // does not fit an int.
  const struct { int32_t V; const char* Key; } Ints[] = {
      {0, "80 00 00 00"}, {1, "80 00 00 01"}, {-1, "7F FF FF FF"},
      {2147483647, "FF FF FF FF"}, {-2147483647 - 1, "00 00 00 00"},
  };
  for (const auto& C : Ints) EXPECT_EQ(Key(FlipIntegerBits, C.V, 4), C.Key) << C.V;
  const struct { int16_t V; const char* Key; } Smalls[] = {
      {-2, "7F FE"}, {300, "81 2C"}, {0, "80 00"}, {-32768, "00 00"}, {32767, "FF FF"},
  };
  for (const auto& C : Smalls) EXPECT_EQ(Key(FlipSmallIntBits, C.V, 2), C.Key) << C.V;
  // Unsigned values need no sign change, only the high byte first.
  const struct { uint16_t V; const char* Key; } Words[] = {{0, "00 00"}, {1, "00 01"}, {0x1234, "12 34"}, {65535, "FF FF"}};
  for (const auto& C : Words) EXPECT_EQ(Key(FlipWordBits, C.V, 2), C.Key) << C.V;
  const struct { int64_t V; const char* Key; } Larges[] = {
      {0, "80 00 00 00 00 00 00 00"},
      {-1, "7F FF FF FF FF FF FF FF"},
      {INT64_MAX, "FF FF FF FF FF FF FF FF"},
      {INT64_MIN, "00 00 00 00 00 00 00 00"},
      {0x0102030405060708LL, "81 02 03 04 05 06 07 08"},
  };
  for (const auto& C : Larges) {
    EXPECT_EQ(Key(FlipLargeIntBits, C.V, 8), C.Key) << C.V;
    EXPECT_EQ(Key(FlipCurrencyBits, C.V, 8), C.Key) << C.V;
  }
  EXPECT_EQ(Key(FlipCurrencyBits, Currency(15000), 8), "80 00 00 00 00 00 3A 98");
  // A non-negative double gets its sign bit set: 1.0 is 3F F0 and becomes BF F0. A negative one
  // has all its bits inverted, so larger magnitudes sort lower: -1.0 is BF F0 and becomes 40 0F.
  // Negative zero must share the key of zero, and NaN of either sign gets one key above infinity.
  const struct { double V; const char* Key; } Floats[] = {
      {1.0, "BF F0 00 00 00 00 00 00"},  {-1.0, "40 0F FF FF FF FF FF FF"},
      {2.5, "C0 04 00 00 00 00 00 00"},  {-2.5, "3F FB FF FF FF FF FF FF"},
      {0.0, "80 00 00 00 00 00 00 00"},  {-0.0, "80 00 00 00 00 00 00 00"},
      {std::numeric_limits<double>::infinity(), "FF F0 00 00 00 00 00 00"},
      {-std::numeric_limits<double>::infinity(), "00 0F FF FF FF FF FF FF"},
      {std::numeric_limits<double>::quiet_NaN(), "FF F8 00 00 00 00 00 00"},
      {-std::numeric_limits<double>::quiet_NaN(), "FF F8 00 00 00 00 00 00"},
  };
  for (const auto& C : Floats) EXPECT_EQ(Key(FlipFloatBits, C.V, 8), C.Key) << C.V;
  // BCD keys are the currency value's 64-bit form; precision 0 is zero.
  auto BcdKey = [](const TBcd& B) {
    uint8_t K[8];
    FlipBCDBits(B, K);
    return Hex(K, 8);
  };
  // Same key as Currency(15000) above, since 15000 is 0x3A98; the precision of 2 leaves the key
  // unchanged.
  EXPECT_EQ(BcdKey(CurrToTBCD(15000, 2)), "80 00 00 00 00 00 3A 98");
  EXPECT_EQ(BcdKey(TBcd{}), "80 00 00 00 00 00 00 00");
  EXPECT_EQ(BcdKey(CurrToTBCD(INT64_MIN, 4)), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(BcdKey(CurrToTBCD(INT64_MAX, 4)), "FF FF FF FF FF FF FF FF");
}

TEST(KeyBytesTest, ByteOrderIsValueOrder) {
  const double Doubles[] = {-std::numeric_limits<double>::infinity(), -1e300, -1.0, -0.5, -1e-300, 0.0,
                            1e-300, 0.5, 1.0, 1e300, std::numeric_limits<double>::infinity()};
  for (size_t I = 1; I < std::size(Doubles); ++I) {
    uint8_t A[8], B[8];
    FlipFloatBits(Doubles[I - 1], A);
    FlipFloatBits(Doubles[I], B);
    EXPECT_EQ(CompareBytes(A, B, 8, false), -1) << Doubles[I];
  }
  // The step from 255 to 256 carries into the next byte, so it would fail if the low byte came
  // first.
  const int64_t Larges[] = {INT64_MIN, -1000000000000LL, -256, -1, 0, 1, 255, 256, 1LL << 40, INT64_MAX};
  for (size_t I = 1; I < std::size(Larges); ++I) {
    uint8_t A[8], B[8];
    FlipLargeIntBits(Larges[I - 1], A);
    FlipLargeIntBits(Larges[I], B);
    EXPECT_EQ(CompareBytes(A, B, 8, false), -1) << Larges[I];
  }
  for (int32_t V = -70000; V < 70000; V += 97) {
    uint8_t A[4], B[4];
    FlipIntegerBits(V, A);
    FlipIntegerBits(V + 97, B);
    ASSERT_EQ(CompareBytes(A, B, 4, false), -1) << V;
  }
}

TEST(KeyBytesTest, SignFlips) {
  EXPECT_EQ(FlipIntegerSign(5), -5);
  // The smallest value has no positive counterpart in 32 bits and comes back unchanged.
  EXPECT_EQ(FlipIntegerSign(-2147483647 - 1), -2147483647 - 1);
  EXPECT_EQ(FlipCurrencySign(15000), -15000);
  EXPECT_EQ(FlipCurrencySign(-1), 1);
}

TEST(KeyCompareTest, CompareBytesAndCounters) {
  const uint8_t A[] = {1, 2, 3}, B[] = {1, 2, 4}, C[] = {1, 0x82, 0};
  EXPECT_EQ(CompareBytes(A, B, 3, false), -1);
  EXPECT_EQ(CompareBytes(B, A, 3, false), 1);
  EXPECT_EQ(CompareBytes(A, B, 3, true), 1);
  EXPECT_EQ(CompareBytes(A, A, 3, true), 0);
  EXPECT_EQ(CompareBytes(A, B, 2, false), 0);
  EXPECT_EQ(CompareBytes(A, B, 0, false), 0);
  // A null first argument gives 1 whatever the length, and the descending flag does not reverse
  // it.
  EXPECT_EQ(CompareBytes(nullptr, B, 3, false), 1);
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 0, true), 1);
  EXPECT_EQ(CompareBytes(C, A, 3, false), 1);  // bytes compare unsigned

  std::vector<uint8_t> X(300, 7), Y(300, 7), Z(300, 0);
  // Counts stop at 254 even when more bytes match, so a result fits in one byte.
  EXPECT_EQ(GetDuplicateCount(X.data(), Y.data(), 300), 254);
  EXPECT_EQ(GetDuplicateCount(X.data(), Y.data(), 10), 10);
  Y[0] = 8;
  EXPECT_EQ(GetDuplicateCount(X.data(), Y.data(), 300), 0);
  Y[0] = 7;
  Y[5] = 1;
  EXPECT_EQ(GetDuplicateCount(X.data(), Y.data(), 300), 5);
  // Takes a pointer to the last byte and counts zeros backwards, up to the given length or 254.
  EXPECT_EQ(GetTrailingCount(&Z[299], 300), 254);
  X[297] = 0;
  X[298] = 0;
  X[299] = 0;
  EXPECT_EQ(GetTrailingCount(&X[299], 300), 3);
  EXPECT_EQ(GetTrailingCount(&X[299], 2), 2);
  // Zeroes exactly bytes 10 to 13; the neighbours on both sides must keep their 7.
  FillTrail(&X[10], 4);
  EXPECT_EQ(X[9], 7);
  EXPECT_EQ(X[10] | X[11] | X[12] | X[13], 0);
  EXPECT_EQ(X[14], 7);
}

}  // namespace
}  // namespace qorvel
