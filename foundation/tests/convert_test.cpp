/*
 * Checks ConvertExpression, which rewrites one value in place from a source type to a destination
 * type inside a single buffer. Each case loads a TValue with the source's raw bytes, runs the
 * conversion through Convert or directly when the sizes matter, then reads the same bytes back as
 * the destination type. Three outcomes are told apart: true with the converted bytes, false with a
 * zero-filled destination when the pair has no rule, and an EConvertError with the buffer
 * untouched when text cannot be parsed. The cases are independent, except that one changes the
 * shared FormatSettings() and has to restore it.
 */
#include "foundation/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "foundation/textformats.h"

namespace qorvel {
namespace {

// A conversion buffer the size the evaluator uses.
struct TValue {
  // Zero-initialised, so whatever a factory does not write reads as zero. The alignment suits the
  // widest scalars, in case a conversion reads the buffer directly as a double or a 64-bit
  // integer.
  alignas(8) uint8_t Bytes[513] = {};

  // Stores exactly sizeof V bytes from offset 0, so the template argument decides the stored
  // width. Callers write Of<int16_t> or Of<uint16_t> explicitly where a plain literal would be
  // stored as a four-byte int.
  template <typename T>
  static TValue Of(T V) {
    TValue R;
    std::memcpy(R.Bytes, &V, sizeof V);
    return R;
  }
  static TValue Text(const std::string& S) {
    TValue R;
    // The extra byte copies the terminating zero, which marks the end of the text for Str().
    std::memcpy(R.Bytes, S.c_str(), S.size() + 1);
    return R;
  }
  // Builds the BCD from a Currency, an integer count of ten-thousandths: 125000 with D = 2 is
  // 12.50.
  static TValue Bcd(Currency V, uint8_t D) { return Of(CurrToTBCD(V, D)); }
  // Copies the leading bytes out instead of casting the pointer, which avoids aliasing trouble. T
  // has to match the type just converted to, since nothing records what the buffer holds.
  template <typename T>
  T As() const {
    T V;
    std::memcpy(&V, Bytes, sizeof V);
    return V;
  }
  std::string Str() const { return reinterpret_cast<const char*>(Bytes); }
  Currency Curr() const { return TBCDToCurr(As<TBcd>()); }
};

// Gives the declared field size for each type. The string size of 40 includes the terminator, and
// the default of 16 serves the byte and blob types, so a test that depends on cutting calls
// ConvertExpression with its own sizes.
uint16_t SizeOf(uint8_t Type) {
  switch (Type) {
    case QORVEL_STRING: return 40;
    case QORVEL_DATE: case QORVEL_INTEGER: case QORVEL_TIME: return 4;
    case QORVEL_BOOLEAN: case QORVEL_SMALLINT: case QORVEL_WORD: return 2;
    case QORVEL_FLOAT: case QORVEL_TIMESTAMP: case QORVEL_LARGEINT: return 8;
    case QORVEL_BCD: return 34;
    default: return 16;
  }
}

// Overwrites V with the result, so a test must load the value again before the next conversion.
// The decimals matter only when a BCD is involved and otherwise stay 0.
bool Convert(TValue& V, uint8_t From, uint8_t To, uint8_t FromDec = 0, uint8_t ToDec = 0) {
  return ConvertExpression(From, SizeOf(From), FromDec, To, SizeOf(To), ToDec, V.Bytes);
}

// Integer text that exceeds a 16-bit destination is cut to its low bits instead of being refused:
// 70000 - 65536 = 4464, and -1 becomes 65535 as a word. The 32-bit minimum is written as
// -2147483647 - 1 because 2147483648 does not fit an int literal.
TEST(ConvertExpressionTest, FromString) {
  const struct { const char* Text; uint8_t To; int64_t Int; } Ints[] = {
      {"123", QORVEL_SMALLINT, 123},  {"70000", QORVEL_SMALLINT, 4464}, {"-1", QORVEL_WORD, 65535},
      {"-2147483648", QORVEL_INTEGER, -2147483647 - 1}, {"9223372036854775807", QORVEL_LARGEINT, INT64_MAX},
  };
  for (const auto& C : Ints) {
    TValue V = TValue::Text(C.Text);
    ASSERT_TRUE(Convert(V, QORVEL_STRING, C.To)) << C.Text;
    // Each type is read at its own width and signedness before widening to int64_t, so bytes left
    // over from the source text do not enter the comparison.
    int64_t Got = C.To == QORVEL_SMALLINT ? V.As<int16_t>()
                  : C.To == QORVEL_WORD   ? V.As<uint16_t>()
                  : C.To == QORVEL_INTEGER ? V.As<int32_t>()
                                           : V.As<int64_t>();
    EXPECT_EQ(Got, C.Int) << C.Text;
  }
  TValue V = TValue::Text("2024-03-07");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_DATE));
  EXPECT_EQ(V.As<int32_t>(), DateTimeToStoredDate(EncodeDate(2024, 3, 7)));
  V = TValue::Text("13:05:09.7");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_TIME));
  // The digits after the point are a count of milliseconds, not a decimal fraction: ".7" gives 7
  // ms, not 700.
  EXPECT_EQ(V.As<int32_t>(), 13 * 3600000 + 5 * 60000 + 9000 + 7);
  V = TValue::Text("1899-12-30 00:00:01");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_TIMESTAMP));
  // A timestamp is a double counting milliseconds, with the stored day number times 86400000 as
  // its date part. Day 693594 is 1899-12-30, and one second adds 1000.
  EXPECT_EQ(V.As<double>(), 693594.0 * 86400000 + 1000);
  V = TValue::Text("true");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_BOOLEAN));
  EXPECT_EQ(V.As<uint16_t>(), 1);
  V = TValue::Text("-1.5e2");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_FLOAT));
  EXPECT_EQ(V.As<double>(), -150.0);
  V = TValue::Text("12.345");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_BCD, 0, 2));
  // 12.345 is 123450 ten-thousandths. Rounding to two decimals takes the half upward to 12.35,
  // hence 123500.
  EXPECT_EQ(V.Curr(), 123500);
  V = TValue::Text("ab");
  V.Bytes[5] = 'z';
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_BYTES));
  EXPECT_EQ(V.Bytes[0], 'a');
  // The marker placed beyond the terminator survives, so text to bytes leaves the buffer as it was
  // and does not clear the tail.
  EXPECT_EQ(V.Bytes[5], 'z');
  // Cut to a shorter string: destination size 5.
  V = TValue::Text("abcdefgh");
  ASSERT_TRUE(ConvertExpression(QORVEL_STRING, 10, 0, QORVEL_STRING, 5, 0, V.Bytes));
  // A size of 5 leaves room for four characters and the terminator.
  EXPECT_EQ(V.Str(), "abcd");
  // No rule: zero-filled, false.
  V = TValue::Text("abc");
  EXPECT_FALSE(Convert(V, QORVEL_STRING, QORVEL_BLOB));
  // Byte 15 is the last one of the 16-byte destination, so the clearing must span the declared
  // size and not just the old text.
  EXPECT_EQ(V.Bytes[0] | V.Bytes[1] | V.Bytes[15], 0);
}

// The 32-bit and 64-bit rows are one past the largest value, so here overflow is an error, unlike
// the 16-bit types, which cut. A failed parse must throw before anything is written, because the
// buffer still has to hold the original text afterwards.
TEST(ConvertExpressionTest, BadTextRaisesAndLeavesTheBuffer) {
  const struct { const char* Text; uint8_t To; const char* Message; } Cases[] = {
      {"abc", QORVEL_SMALLINT, "'abc' is not a valid integer value"},
      {"2147483648", QORVEL_INTEGER, "'2147483648' is not a valid integer value"},
      {"9223372036854775808", QORVEL_LARGEINT, "'9223372036854775808' is not a valid integer value"},
      {"2024-02-30", QORVEL_DATE, "'2024-02-30' is not a valid date"},
      {"25:00", QORVEL_TIME, "'25:00' is not a valid time"},
      {"2024-03-07 x", QORVEL_TIMESTAMP, "'2024-03-07 x' is not a valid date and time"},
      {"yes", QORVEL_BOOLEAN, "'yes' is not a valid boolean"},
      {"1.5x", QORVEL_FLOAT, "'1.5x' is not a valid floating point value"},
      {"1,5", QORVEL_BCD, "'1,5' is not a valid floating point value"},
  };
  for (const auto& C : Cases) {
    TValue V = TValue::Text(C.Text);
    try {
      Convert(V, QORVEL_STRING, C.To, 0, 2);
      // Reached only if no exception came, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << C.Text;
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
    EXPECT_EQ(V.Str(), C.Text);
  }
}

TEST(ConvertExpressionTest, DatesTimesAndTimestamps) {
  TValue V = TValue::Of<int32_t>(693594);
  ASSERT_TRUE(Convert(V, QORVEL_DATE, QORVEL_STRING));
  EXPECT_EQ(V.Str(), "1899-12-30");
  V = TValue::Of<int32_t>(693594);
  ASSERT_TRUE(Convert(V, QORVEL_DATE, QORVEL_TIMESTAMP));
  EXPECT_EQ(V.As<double>(), 59926521600000.0);
  V = TValue::Of<int32_t>(13 * 3600000 + 5 * 60000 + 250);
  ASSERT_TRUE(Convert(V, QORVEL_TIME, QORVEL_STRING));
  // The milliseconds are printed only when they are not zero, and always as three digits here: 250
  // gives ".250".
  EXPECT_EQ(V.Str(), "13:05:00.250");
  V = TValue::Of<int32_t>(1000);
  ASSERT_TRUE(Convert(V, QORVEL_TIME, QORVEL_TIMESTAMP));
  const double Today = DateTimeToStoredDate(std::floor(Now())) * 86400000.0;
  // A time converted to a timestamp takes the current date. Now() is read after the conversion, so
  // if midnight falls between the two, the result belongs to the day before Today; the second
  // alternative accepts that.
  EXPECT_TRUE(V.As<double>() == Today + 1000 || V.As<double>() == Today + 1000 - 86400000.0);
  const double TS = 739000.0 * 86400000 + 45296789.6;  // rounds to ...789 + 1 ms
  V = TValue::Of(TS);
  ASSERT_TRUE(Convert(V, QORVEL_TIMESTAMP, QORVEL_STRING));
  EXPECT_EQ(V.Str(), AnsiDateToStr(StoredDateToDateTime(739000)) + " 12:34:56.790");
  V = TValue::Of(TS);
  ASSERT_TRUE(Convert(V, QORVEL_TIMESTAMP, QORVEL_DATE));
  EXPECT_EQ(V.As<int32_t>(), 739000);
  V = TValue::Of(TS);
  ASSERT_TRUE(Convert(V, QORVEL_TIMESTAMP, QORVEL_TIME));
  // The same rounding applies when only the time is taken: 45296789.6 becomes 45296790, which is
  // 12:34:56.790.
  EXPECT_EQ(V.As<int32_t>(), 45296790);
  // Before 1899-12-30 as well.
  V = TValue::Of(693593.0 * 86400000 + 21600000);
  ASSERT_TRUE(Convert(V, QORVEL_TIMESTAMP, QORVEL_STRING));
  // Day 693593 precedes the zero day of TDateTime, yet its 21600000 ms still count forward from
  // midnight to 06:00. Zero seconds are left out of the text, and the next conversion shows that
  // the short form parses back to the same number.
  EXPECT_EQ(V.Str(), "1899-12-29 06:00");
  V = TValue::Text("1899-12-29 06:00");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_TIMESTAMP));
  EXPECT_EQ(V.As<double>(), 693593.0 * 86400000 + 21600000);
  // Pairs without a rule.
  const struct { uint8_t From, To; } None[] = {
      {QORVEL_DATE, QORVEL_TIME},    {QORVEL_TIME, QORVEL_DATE},      {QORVEL_INTEGER, QORVEL_DATE},
      {QORVEL_FLOAT, QORVEL_TIME},   {QORVEL_LARGEINT, QORVEL_TIMESTAMP}, {QORVEL_DATE, QORVEL_FLOAT},
      {QORVEL_TIMESTAMP, QORVEL_INTEGER}, {QORVEL_BOOLEAN, QORVEL_DATE}, {QORVEL_BCD, QORVEL_TIME},
      {QORVEL_BYTES, QORVEL_BLOB},   {QORVEL_VARBYTES, QORVEL_BLOB},  {QORVEL_DATE, QORVEL_BLOB},
  };
  for (const auto& C : None) {
    TValue W = TValue::Of<int64_t>(0x0102030405060708LL);
    EXPECT_FALSE(Convert(W, C.From, C.To)) << int(C.From) << "->" << int(C.To);
    // The pattern 0x0102030405060708 has no zero byte, so zeros across the destination's size show
    // that the source was really cleared.
    for (int I = 0; I < SizeOf(C.To); ++I) ASSERT_EQ(W.Bytes[I], 0) << int(C.From) << "->" << int(C.To);
  }
}

// Booleans are 16-bit words in which a nonzero value counts as true. Going out to a number yields
// 1, not the stored 0xFFFF, while an integer coming in as true is stored as 0xFFFF.
TEST(ConvertExpressionTest, BooleansAndIntegers) {
  const struct { uint8_t To; int64_t Want; } FromTrue[] = {
      {QORVEL_SMALLINT, 1}, {QORVEL_INTEGER, 1}, {QORVEL_WORD, 1}, {QORVEL_LARGEINT, 1}};
  for (const auto& C : FromTrue) {
    TValue V = TValue::Of<uint16_t>(0xFFFF);
    ASSERT_TRUE(Convert(V, QORVEL_BOOLEAN, C.To));
    EXPECT_EQ(V.Bytes[0], 1);
    EXPECT_EQ(V.Bytes[1], 0);
  }
  TValue V = TValue::Of<uint16_t>(2);
  ASSERT_TRUE(Convert(V, QORVEL_BOOLEAN, QORVEL_STRING));
  EXPECT_EQ(V.Str(), "True");
  V = TValue::Of<uint16_t>(0);
  ASSERT_TRUE(Convert(V, QORVEL_BOOLEAN, QORVEL_STRING));
  EXPECT_EQ(V.Str(), "False");
  V = TValue::Of<uint16_t>(1);
  ASSERT_TRUE(Convert(V, QORVEL_BOOLEAN, QORVEL_FLOAT));
  EXPECT_EQ(V.As<double>(), 1.0);
  V = TValue::Of<uint16_t>(1);
  ASSERT_TRUE(Convert(V, QORVEL_BOOLEAN, QORVEL_BCD, 0, 2));
  EXPECT_EQ(V.Curr(), 10000);

  const struct { uint8_t From; int64_t Value; const char* Text; } ToText[] = {
      {QORVEL_SMALLINT, -32768, "-32768"}, {QORVEL_WORD, 65535, "65535"},
      {QORVEL_INTEGER, -2147483647 - 1, "-2147483648"}, {QORVEL_LARGEINT, INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& C : ToText) {
    // The value is stored as 64 bits whatever the source type; on a little-endian machine the low
    // bytes come first, so a narrower source reads the right number from the front.
    TValue W = TValue::Of<int64_t>(C.Value);
    ASSERT_TRUE(Convert(W, C.From, QORVEL_STRING));
    EXPECT_EQ(W.Str(), C.Text);
  }
  // Widening and cutting keep the low bits.
  const struct { uint8_t From; int64_t Value; uint8_t To; int64_t Want; } Casts[] = {
      {QORVEL_SMALLINT, -1, QORVEL_LARGEINT, -1},   {QORVEL_WORD, 65535, QORVEL_INTEGER, 65535},
      {QORVEL_INTEGER, 70000, QORVEL_SMALLINT, 4464}, {QORVEL_LARGEINT, 0x100000001LL, QORVEL_INTEGER, 1},
      {QORVEL_SMALLINT, -2, QORVEL_WORD, 65534},   {QORVEL_LARGEINT, INT64_MIN, QORVEL_WORD, 0},
  };
  for (const auto& C : Casts) {
    TValue W = TValue::Of<int64_t>(C.Value);
    ASSERT_TRUE(Convert(W, C.From, C.To));
    int64_t Got = C.To == QORVEL_SMALLINT ? W.As<int16_t>()
                  : C.To == QORVEL_WORD   ? W.As<uint16_t>()
                  : C.To == QORVEL_INTEGER ? W.As<int32_t>()
                                           : W.As<int64_t>();
    EXPECT_EQ(Got, C.Want) << C.Value;
  }
  for (int64_t I : {0, 5, -5}) {
    TValue W = TValue::Of<int32_t>(static_cast<int32_t>(I));
    ASSERT_TRUE(Convert(W, QORVEL_INTEGER, QORVEL_BOOLEAN));
    // Numbers give 0xFFFF for true while the text "true" gives 1, so code comparing booleans has
    // to normalise them first, as VerifyWordBool does on the next line.
    EXPECT_EQ(W.As<uint16_t>(), I ? 0xFFFF : 0);
    EXPECT_EQ(VerifyWordBool(W.As<uint16_t>()), I ? 1 : 0);
  }
  V = TValue::Of<int64_t>(-3);
  ASSERT_TRUE(Convert(V, QORVEL_LARGEINT, QORVEL_FLOAT));
  EXPECT_EQ(V.As<double>(), -3.0);
  V = TValue::Of<int16_t>(-12);
  ASSERT_TRUE(Convert(V, QORVEL_SMALLINT, QORVEL_BCD, 0, 2));
  EXPECT_EQ(V.Curr(), -120000);
  // The currency product of a huge integer wraps in 64 bits.
  V = TValue::Of<int64_t>(INT64_MAX / 10000 + 1);
  ASSERT_TRUE(Convert(V, QORVEL_LARGEINT, QORVEL_BCD, 0, 4));
  // The multiplication is unsigned so that the expected value wraps without signed overflow:
  // 922337203685478 * 10000 is 4193 above INT64_MAX and comes out as -9223372036854771616.
  EXPECT_EQ(V.Curr(), static_cast<Currency>(static_cast<uint64_t>(INT64_MAX / 10000 + 1) * 10000U));
}

TEST(ConvertExpressionTest, FloatsAndBCD) {
  // Fractions are dropped toward zero, then the low bits are kept: 70000.9 gives 70000 and then
  // 4464. Values beyond 64 bits and NaN give INT64_MIN, whose low 32 bits are zero, which is why
  // -1e300 becomes 0 as an integer.
  const struct { double V; uint8_t To; int64_t Want; } Truncs[] = {
      {2.7, QORVEL_INTEGER, 2},  {-2.7, QORVEL_INTEGER, -2}, {70000.9, QORVEL_SMALLINT, 4464},
      {1e19, QORVEL_LARGEINT, INT64_MIN}, {NAN, QORVEL_LARGEINT, INT64_MIN}, {-1e300, QORVEL_INTEGER, 0},
  };
  for (const auto& C : Truncs) {
    TValue W = TValue::Of(C.V);
    ASSERT_TRUE(Convert(W, QORVEL_FLOAT, C.To));
    int64_t Got = C.To == QORVEL_SMALLINT ? W.As<int16_t>() : C.To == QORVEL_INTEGER ? W.As<int32_t>() : W.As<int64_t>();
    EXPECT_EQ(Got, C.Want) << C.V;
  }
  // Two roundings show here. Reaching ten-thousandths takes a half to the even neighbour, so 312.5
  // gives 312 and 937.5 gives 938; cutting to fewer decimals takes the half away from zero, so
  // 12.345 gives 12.35.
  const struct { double V; uint8_t D; Currency Want; } ToBcd[] = {
      {0.03125, 4, 312}, {0.09375, 4, 938}, {12.345, 2, 123500}, {-1.5, 0, -20000},
  };
  for (const auto& C : ToBcd) {
    TValue W = TValue::Of(C.V);
    ASSERT_TRUE(Convert(W, QORVEL_FLOAT, QORVEL_BCD, 0, C.D));
    EXPECT_EQ(W.Curr(), C.Want) << C.V;
    // The low six bits hold the number of decimals. The mask removes the sign, which is set for
    // the -1.5 row.
    EXPECT_EQ(W.As<TBcd>().SignSpecialPlaces & 0x3F, C.D);
  }
  TValue V = TValue::Of(12.5);
  ASSERT_TRUE(Convert(V, QORVEL_FLOAT, QORVEL_STRING));
  EXPECT_EQ(V.Str(), "12.5");
  V = TValue::Of(-0.0);
  ASSERT_TRUE(Convert(V, QORVEL_FLOAT, QORVEL_BOOLEAN));
  // Negative zero has its sign bit set, so the test for true must compare the number and not look
  // for nonzero bytes.
  EXPECT_EQ(V.As<uint16_t>(), 0);

  // A copy, not a reference, because the settings are shared and the separator is changed below;
  // the copy is put back once the separator cases are done.
  TFormatSettings Saved = FormatSettings();
  V = TValue::Bcd(125000, 2);
  ASSERT_TRUE(Convert(V, QORVEL_BCD, QORVEL_STRING, 2));
  EXPECT_EQ(V.Str(), "12.50");
  FormatSettings().DecimalSeparator = ',';
  V = TValue::Bcd(125000, 2);
  ASSERT_TRUE(Convert(V, QORVEL_BCD, QORVEL_STRING, 2));
  EXPECT_EQ(V.Str(), "12,50");
  V = TValue::Of(12.5);
  ASSERT_TRUE(Convert(V, QORVEL_FLOAT, QORVEL_STRING));
  // The decimal separator governs BCD text in both directions, but a float still prints with a
  // point.
  EXPECT_EQ(V.Str(), "12.5");
  V = TValue::Text("12,5");
  ASSERT_TRUE(Convert(V, QORVEL_STRING, QORVEL_BCD, 0, 1));
  EXPECT_EQ(V.Curr(), 125000);
  FormatSettings() = Saved;

  // The fraction is dropped toward zero and the integer part then cut to width: -27000 is -2.7 and
  // gives -2, while 655360000 is 65536 and leaves 0 in a word.
  const struct { Currency C; uint8_t To; int64_t Want; } FromBcd[] = {
      {-27000, QORVEL_INTEGER, -2}, {27000, QORVEL_SMALLINT, 2}, {655360000, QORVEL_WORD, 0},
      {INT64_MAX, QORVEL_LARGEINT, INT64_MAX / 10000},
  };
  for (const auto& C : FromBcd) {
    TValue W = TValue::Bcd(C.C, 4);
    ASSERT_TRUE(Convert(W, QORVEL_BCD, C.To, 4));
    int64_t Got = C.To == QORVEL_SMALLINT ? W.As<int16_t>()
                  : C.To == QORVEL_WORD   ? W.As<uint16_t>()
                  : C.To == QORVEL_INTEGER ? W.As<int32_t>()
                                           : W.As<int64_t>();
    EXPECT_EQ(Got, C.Want);
  }
  V = TValue::Bcd(12345, 4);
  ASSERT_TRUE(Convert(V, QORVEL_BCD, QORVEL_FLOAT, 4));
  EXPECT_EQ(V.As<double>(), 1.2345);
  V = TValue::Bcd(1, 4);
  ASSERT_TRUE(Convert(V, QORVEL_BCD, QORVEL_BOOLEAN, 4));
  // The smallest amount, 0.0001, is already true, so the value is not truncated to an integer
  // before the test.
  EXPECT_EQ(V.As<uint16_t>(), 0xFFFF);
  // BCD to BCD with other decimals takes the destination's scale.
  V = TValue::Bcd(12355, 4);
  ASSERT_TRUE(Convert(V, QORVEL_BCD, QORVEL_BCD, 4, 2));
  // 1.2355 becomes 1.24 at two decimals. With equal decimals, as in the last case below, the value
  // stays unchanged.
  EXPECT_EQ(V.Curr(), 12400);
  EXPECT_EQ(V.As<TBcd>().SignSpecialPlaces, 2);
  V = TValue::Bcd(12355, 4);
  ASSERT_TRUE(Convert(V, QORVEL_BCD, QORVEL_BCD, 4, 4));
  EXPECT_EQ(V.Curr(), 12355);
}

TEST(ConvertExpressionTest, RawBytes) {
  // A value to bytes keeps its stored bytes; bytes to a value reinterpret.
  const uint8_t Sources[] = {QORVEL_DATE, QORVEL_BOOLEAN, QORVEL_SMALLINT, QORVEL_INTEGER, QORVEL_FLOAT, QORVEL_BCD,
                             QORVEL_TIME, QORVEL_TIMESTAMP, QORVEL_WORD, QORVEL_LARGEINT};
  for (uint8_t S : Sources) {
    TValue V = TValue::Of<int64_t>(0x1122334455667788LL);
    TValue Before = V;
    ASSERT_TRUE(Convert(V, S, QORVEL_VARBYTES)) << int(S);
    // Compares the whole buffer, so a stray write beyond the value would show as well.
    EXPECT_EQ(std::memcmp(V.Bytes, Before.Bytes, sizeof V.Bytes), 0);
  }
  TValue V = TValue::Of<int32_t>(42);
  ASSERT_TRUE(ConvertExpression(QORVEL_BYTES, 16, 0, QORVEL_INTEGER, 4, 0, V.Bytes));
  EXPECT_EQ(V.Bytes[3], 0);  // cut: a zero at destination size - 1
  EXPECT_EQ(V.Bytes[0], 42);
  V = TValue::Text("abcdef");
  ASSERT_TRUE(ConvertExpression(QORVEL_VARBYTES, 6, 0, QORVEL_STRING, 40, 0, V.Bytes));
  EXPECT_EQ(V.Str(), "abcdef");
  V = TValue::Text("abcdef");
  ASSERT_TRUE(ConvertExpression(QORVEL_BYTES, 6, 0, QORVEL_VARBYTES, 4, 0, V.Bytes));
  // The zero lands at index 3, the destination size minus one, and replaces the 'd'. Six bytes
  // into the 40-byte string above need no cut, so that text survives whole.
  EXPECT_EQ(V.Str(), "abc");
  // A source not converted here stays as it is.
  V = TValue::Text("blob");
  EXPECT_TRUE(Convert(V, QORVEL_BLOB, QORVEL_STRING));
  EXPECT_EQ(V.Str(), "blob");
}

TEST(ConvertExpressionTest, Normalisers) {
  EXPECT_EQ(VerifyWordBool(0), 0);
  EXPECT_EQ(VerifyWordBool(1), 1);
  EXPECT_EQ(VerifyWordBool(0xFFFF), 1);
  EXPECT_EQ(VerifyCompareResult(0), 0);
  // The smallest int has no positive counterpart, so the sign must be found by comparing and not
  // by negating.
  EXPECT_EQ(VerifyCompareResult(-2147483647 - 1), -1);
  EXPECT_EQ(VerifyCompareResult(77), 1);
}

}  // namespace
}  // namespace qorvel
