/*
 * Runs tables of inputs and expected results through rounding, decimal records, number text,
 * literal checks, character classes and a reversible byte scramble. Currency values are integers
 * counting ten-thousandths, so 12345 stands for 1.2345. Many cases sit on exact halves, sign
 * changes and the limits of a type. The tests share no data, but number text follows the global
 * format settings, which one test changes and then restores.
 */
#include "foundation/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/numconv.h"

namespace qorvel {
namespace {

TEST(RoundingTest, FloatsRoundHalfAwayAndTruncateTowardZero) {
  const struct { double X; uint8_t D; double Round, Trunc; } Cases[] = {
      {2.5, 0, 3.0, 2.0},       {-2.5, 0, -3.0, -2.0},      {2.567, 2, 2.57, 2.56}, {-2.567, 2, -2.57, -2.56},
      {0.125, 2, 0.13, 0.12},   {-0.125, 2, -0.13, -0.12},  {0.0, 3, 0.0, 0.0},     {1.5, 255, 1.5, 1.5},
      {1.23456789, 4, 1.2346, 1.2345},
  };
  for (const auto& C : Cases) {
    // The digit count is cast to int because a uint8_t streams as a character, which would make
    // the failure text unreadable.
    EXPECT_DOUBLE_EQ(RoundFloat(C.X, C.D), C.Round) << C.X << " " << int(C.D);
    EXPECT_DOUBLE_EQ(TruncateFloat(C.X, C.D), C.Trunc) << C.X << " " << int(C.D);
  }
  // d above 20 behaves as 20.
  EXPECT_EQ(RoundFloat(1.0 / 3, 255), RoundFloat(1.0 / 3, 20));
  EXPECT_EQ(TruncateFloat(1.0 / 3, 255), TruncateFloat(1.0 / 3, 20));
}

TEST(RoundingTest, CurrencyRoundsExactlyAroundHalves) {
  const struct { Currency V; uint8_t D; Currency Round, Trunc; } Cases[] = {
      {12345, 2, 12300, 12300},          {12350, 2, 12400, 12300},      {-12350, 2, -12400, -12300},
      {12399, 2, 12400, 12300},          {-12399, 2, -12400, -12300},   {14999, 0, 10000, 10000},
      {15000, 0, 20000, 10000},          {-15000, 0, -20000, -10000},   {-14999, 0, -10000, -10000},
      {12345, 4, 12345, 12345},          {12345, 9, 12345, 12345},      {0, 2, 0, 0},
      // Large values, where a scaled product no longer fits 64 bits or a
      // double: the half-way test stays exact.
      {9007199254745000, 0, 9007199254750000, 9007199254740000},
      {9007199254744999, 0, 9007199254740000, 9007199254740000},
      {INT64_MAX, 2, 9223372036854775800, 9223372036854775800},
      {INT64_MIN + 8, 3, INT64_MIN + 8, INT64_MIN + 8},
  };
  for (const auto& C : Cases) {
    // Digits beyond D are weighed as an integer remainder: for 12350 at 2 decimals the unit is 100
    // and the remainder 50 is exactly half, so it goes away from zero to 12400, while 12345 leaves
    // 45 and drops to 12300.
    EXPECT_EQ(RoundCurr(C.V, C.D), C.Round) << C.V << " " << int(C.D);
    EXPECT_EQ(TruncateCurr(C.V, C.D), C.Trunc) << C.V << " " << int(C.D);
  }
  // Only a result past the currency range cannot be given.
  EXPECT_THROW(RoundCurr(INT64_MAX, 0), EOverflow);
  EXPECT_THROW(RoundCurr(INT64_MIN, 0), EOverflow);
  // The minimum ends in 5808, so at 3 decimals it would round away from zero to an ending of 5810,
  // below the range. Truncation moves toward zero to 5800, which is the minimum plus 8 and fits.
  EXPECT_THROW(RoundCurr(INT64_MIN, 3), EOverflow);
  EXPECT_EQ(TruncateCurr(INT64_MIN, 3), INT64_MIN + 8);
  EXPECT_TRUE(WithinBounds(5, 5, 5));
  EXPECT_FALSE(WithinBounds(4, 5, 6));
}

TEST(BCDTest, RecordsFromAndToCurrency) {
  // Fraction packs two digits per byte, so 32 digits fill bytes 0 to 15. With 2 decimals kept the
  // digits are 123, which end in byte 15 behind leading zeros.
  TBcd B = CurrToTBCD(12345, 2);  // 1.2345 kept to 2 decimals
  EXPECT_EQ(B.Precision, 32);
  EXPECT_EQ(B.SignSpecialPlaces, 2);
  for (int I = 0; I < 14; ++I) EXPECT_EQ(B.Fraction[I], 0) << I;
  EXPECT_EQ(B.Fraction[14], 0x01);  // digits 123 right-aligned to 32 places
  EXPECT_EQ(B.Fraction[15], 0x23);
  for (int I = 16; I < 32; ++I) EXPECT_EQ(B.Fraction[I], 0) << I;
  EXPECT_EQ(TBCDToCurr(B), 12300);
  TBcd N = CurrToTBCD(-15000, 4);
  // The high bit 0x80 carries the sign and the low bits the number of decimals, here 4.
  EXPECT_EQ(N.SignSpecialPlaces, 0x84);
  EXPECT_EQ(TBCDToCurr(N), -15000);
  EXPECT_EQ(TBCDToCurr(TBcd{}), 0);
  // Four decimals match the currency scale, so the round trip must be exact. INT64_MIN is the hard
  // case, since its magnitude does not fit a signed 64-bit integer.
  for (Currency V : {INT64_MAX, INT64_MIN, Currency(1), Currency(-9999)}) EXPECT_EQ(TBCDToCurr(CurrToTBCD(V, 4)), V);
  // Scale 6: two more digits; a record with more than 4 decimals rounds.
  TBcd S = CurrToTBCD(15, 6);
  // 0.0015 at 6 decimals is the digits 1500, hence 0x15 followed by 0x00.
  EXPECT_EQ(S.Fraction[14], 0x15);
  EXPECT_EQ(S.Fraction[15], 0x00);
  TBcd R{};
  R.Precision = 6;
  R.SignSpecialPlaces = 5;
  R.Fraction[0] = 0x12;  // 1.23455
  R.Fraction[1] = 0x34;
  R.Fraction[2] = 0x55;
  // 1.23455 is 12345.5 ten-thousandths, and the half rounds away from zero to 12346.
  EXPECT_EQ(TBCDToCurr(R), 12346);
  R.Fraction[0] = 0xA2;  // not a digit
  EXPECT_THROW(TBCDToCurr(R), EOverflow);
  TBcd Big{};
  Big.Precision = 20;
  // Ten bytes of 0x99 give twenty nines with no decimals, far above the largest currency value.
  std::memset(Big.Fraction, 0x99, 10);
  EXPECT_THROW(TBCDToCurr(Big), EOverflow);
  EXPECT_EQ(MakeBCDDisplayFormat(0), "##############0");
  EXPECT_EQ(MakeBCDDisplayFormat(3), "##############0.000");
}

TEST(LegacyDecimalTest, EncodesDigitsAndDecimals) {
  // The last decimal digit of the encoded number holds the count of decimals and the digits before
  // it hold the scaled value: 12.5 at 2 decimals is 1250 followed by 2. The sign applies to the
  // whole number.
  EXPECT_EQ(FloatToComp(12.5, 2), 12502);
  EXPECT_EQ(FloatToComp(-12.5, 2), -12502);
  EXPECT_EQ(FloatToComp(3.0, 0), 30);
  EXPECT_EQ(CurrToComp(125000, 2), 12502);
  // -1.2345 is rounded to -1.235 first, then 1235 is followed by the count 3.
  EXPECT_EQ(CurrToComp(-12345, 3), -12353);
  EXPECT_DOUBLE_EQ(CompToFloat(12502), 12.5);
  EXPECT_DOUBLE_EQ(CompToFloat(-12502), -12.5);
  EXPECT_DOUBLE_EQ(CompToFloat(52), 0.05);
  // A lone 5 means five decimals of the value zero.
  EXPECT_EQ(CompToCurr(5), 0);
  EXPECT_EQ(CompToCurr(12502), 125000);
  EXPECT_EQ(CompToCurr(-1233), -1230);
}

TEST(NumberTextTest, IntegersAndFloats) {
  // Written as a subtraction because 2147483648 does not fit a 32-bit int before the minus is
  // applied.
  EXPECT_EQ(IntToString(int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(IntToString(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(StrToInteger("-42"), -42);
  for (const char* Bad : {"", "abc", "2147483648", "12a", "-", "1.5"}) {
    try {
      StrToInteger(Bad);
      // Reached only when the bad text was accepted without an exception.
      ADD_FAILURE() << Bad;
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), std::string("'") + Bad + "' is not a valid integer value");
    }
  }
  const struct { double V; const char* Text; } Floats[] = {
      {1.5, "1.5"},        {-2.0, "-2"},   {0.1, "0.1"},        {1e15, "1E15"}, {123456789012345.0, "123456789012345"},
      {0.00001, "1E-5"},   {0.0001, "0.0001"}, {1.0 / 3, "0.333333333333333"}, {2.0 / 3, "0.666666666666667"},
      {1e300, "1E300"},    {-1.25e-7, "-1.25E-7"}, {0.1 + 0.2, "0.3"},
  };
  // Text carries at most 15 significant digits, which is why 0.1 + 0.2 prints as 0.3. The exponent
  // form starts at 1E15 and, for small values, below 0.0001.
  for (const auto& F : Floats) EXPECT_EQ(FloatToString(F.V), F.Text);
  // The settings are shared by later conversions, so a copy is kept and written back. A failed
  // EXPECT_EQ does not leave the function, so the restore still runs.
  TFormatSettings Saved = FormatSettings();
  FormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(FloatToString(1.5), "1,5");
  FormatSettings() = Saved;
}

TEST(TypeTestTest, LiteralsOfEachType) {
  const struct { bool (*Test)(const std::string&); const char* Text; bool Valid; } Cases[] = {
      {IsAChar, "-127", true},        {IsAChar, "-128", false},         {IsAByte, "255", true},
      {IsAByte, "256", false},        {IsAWord, "65535", true},         {IsAWord, "65536", false},
      {IsAWord, "-1", false},         {IsASmallInt, "-32768", true},    {IsASmallInt, "32768", false},
      {IsAnInteger, "2147483647", true}, {IsAnInteger, "2147483648", false},
      {IsALargeInt, "-9223372036854775808", true}, {IsALargeInt, "9223372036854775808", false},
      {IsABoolean, "tRuE", true},     {IsABoolean, "yes", false},       {IsAFloat, "1.5e3", true},
      {IsAFloat, "1.5.3", false},     {IsABCD, "12.3456", true},        {IsABCD, "x", false},
      {IsADate, "2024-3-7", true},    {IsADate, "2024-02-30", false},   {IsATime, "12:30 PM", true},
      {IsATime, "1230", false},       {IsADateTime, "2024-03-07 10:30", true},
      {IsADateTime, "2024-03-07 25:00", false},
      {IsADateNonAnsi, "3/7/2024", true}, {IsADateNonAnsi, "2024-03-07", false},
      {IsATimeNonAnsi, "1:15:20 PM", true}, {IsATimeNonAnsi, "1:15 PM", true}, {IsATimeNonAnsi, "x", false},
      {IsADateTimeNonAnsi, "3/7/2024 1:15 PM", true}, {IsADateTimeNonAnsi, "3/7/2024 x", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Test(C.Text), C.Valid) << C.Text;
}

TEST(CharacterClassTest, Members) {
  const char* Spaces = "*+,-./:;<=>\\`";
  for (int C = 0; C < 256; ++C) {
    // strchr also finds the terminating zero, so C == 0 must be excluded by hand.
    bool Space = C != 0 && std::strchr(Spaces, C) != nullptr;
    EXPECT_EQ(IsSpace(static_cast<unsigned char>(C)), Space) << C;
  }
  EXPECT_FALSE(IsSpace(' '));
  EXPECT_FALSE(IsSpace('\t'));
  EXPECT_TRUE(IsAlpha('_'));
  EXPECT_TRUE(IsAlpha(128));
  EXPECT_TRUE(IsAlpha(254));
  EXPECT_FALSE(IsAlpha(255));
  EXPECT_FALSE(IsAlpha('1'));
  EXPECT_TRUE(IsAlphaNumeric('1'));
  EXPECT_TRUE(IsNonLeading('@'));
  EXPECT_FALSE(IsNonLeading('#'));
  const char* Text = "a";
  const char* P = Text;
  MBCSInc(true, P);
  EXPECT_EQ(P, Text + 1);
  MBCSInc(true, P);  // stays on the terminator
  EXPECT_EQ(P, Text + 1);
  // Without the flag the step ignores the terminator. The result is one past the array, which may
  // be compared but not read.
  MBCSInc(false, P);
  EXPECT_EQ(P, Text + 2);
}

TEST(MinMaxTest, SmallerAndLarger) {
  EXPECT_EQ(MinimumInteger(-1, 1), -1);
  // The extremes catch a comparison done by subtraction, which would overflow.
  EXPECT_EQ(MaximumLargeInt(INT64_MIN, INT64_MAX), INT64_MAX);
  EXPECT_EQ(MaximumWord(65535, 0), 65535);
  EXPECT_EQ(MinimumSmallInt(-32768, 0), -32768);
  EXPECT_EQ(MaximumByte(1, 255), 255);
  EXPECT_EQ(MinimumFloat(-0.5, 0.5), -0.5);
  EXPECT_EQ(MaximumBCD(10000, 20000), 20000);
  EXPECT_EQ(MinimumComp(3, 3), 3);
}

TEST(ScrambleTest, EachUndoesTheOther) {
  uint8_t Data[300];
  for (int I = 0; I < 300; ++I) Data[I] = static_cast<uint8_t>(I * 7);
  uint8_t Copy[300];
  std::memcpy(Copy, Data, 300);
  // The length exceeds 256 so that both running key bytes wrap around.
  V123EncryptBuffer(Data, 300, 0x5A, 0xC3);
  EXPECT_EQ(Data[0], Copy[0] ^ 0x5A ^ 0xC3);
  EXPECT_EQ(Data[1], Copy[1] ^ 0x5B ^ 0xC2);
  // The first key counts up and the second down, modulo 256: at index 299 they are 0x85 and 0x98.
  EXPECT_EQ(Data[299], Copy[299] ^ uint8_t(0x5A + 299) ^ uint8_t(0xC3 - 299));
  V123DecryptBuffer(Data, 300, 0x5A, 0xC3);
  EXPECT_EQ(std::memcmp(Data, Copy, 300), 0);
}

}  // namespace
}  // namespace qorvel
