/*
 * Checks the conversions between text and dates, times, booleans, floats and currency, in the
 * fixed ANSI forms and in forms given by the caller. Tables of inputs run through the parsers and
 * writers, often there and back, and rejected text is checked by the exact message of the
 * EConvertError. The buffer tests convert a value in place, so the same bytes hold text before a
 * call and a binary value after it, or the reverse. The tests share the thread's format settings,
 * which the fixture puts back after each one.
 */
#include "foundation/textformats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "foundation/datatypes.h"
#include "foundation/numbers.h"

namespace qorvel {
namespace {

TDateTime Time(int H, int M, int S, int Ms) { return EncodeTime(H, M, S, Ms); }

// Restores the thread's format settings after a test changes them.
class TextFormatsTest : public ::testing::Test {
protected:
  void TearDown() override { FormatSettings() = FSaved; }
  // Copied when the fixture object is built, before the test body can change a setting; TearDown
  // relies on that order.
  TFormatSettings FSaved = FormatSettings();
};

TEST_F(TextFormatsTest, AnsiTimeWritesEveryNonZeroPart) {
  // Zero seconds and milliseconds are left out, but hours and minutes stay. The digits after the
  // dot are a plain count of milliseconds, not a decimal fraction: 7 ms is written ".7", and ".7"
  // reads back as 7 ms rather than 700.
  const struct { TDateTime T; bool H24; const char* Text; } Cases[] = {
      {Time(13, 5, 0, 250), true, "13:05:00.250"},  // milliseconds kept when the seconds are 0
      {Time(13, 5, 9, 7), true, "13:05:09.7"},      {Time(13, 5, 0, 0), true, "13:05"},
      {Time(0, 30, 0, 0), false, "12:30 AM"},       {Time(12, 0, 0, 0), false, "12:00 PM"},
      {Time(23, 59, 59, 999), false, "11:59:59.999 PM"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(AnsiTimeToStr(C.T, C.H24), C.Text);
    EXPECT_DOUBLE_EQ(StrToAnsiTime(C.Text), C.T) << C.Text;  // reads back the same time
  }
  EXPECT_EQ(AnsiDateToStr(EncodeDate(2024, 3, 7)), "2024-03-07");
  EXPECT_EQ(AnsiDateToStr(EncodeDate(12, 1, 2)), "0012-01-02");
  // NaN stands for a missing date here and is written as zeros in each field instead of raising an
  // error.
  EXPECT_EQ(AnsiDateTimeToStr(NAN, true), "0000-00-00 00:00");
  EXPECT_EQ(AnsiDateTimeToStr(EncodeDate(2024, 3, 7) + Time(1, 2, 3, 0), true), "2024-03-07 01:02:03");
}

TEST_F(TextFormatsTest, AnsiParsers) {
  // On the 12-hour clock 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. Outer blanks
  // and the case of the marker do not matter.
  const struct { const char* Text; TDateTime Want; } Times[] = {
      {"12:30 AM", Time(0, 30, 0, 0)},     {"12:30 PM", Time(12, 30, 0, 0)},
      {"1:15:20.5 pm", Time(13, 15, 20, 5)}, {" 7:08 ", Time(7, 8, 0, 0)},
      {"23:59:59.999", Time(23, 59, 59, 999)},
  };
  for (const auto& C : Times) EXPECT_DOUBLE_EQ(StrToAnsiTime(C.Text), C.Want) << C.Text;
  EXPECT_EQ(StrToAnsiDate("2024-3-7"), EncodeDate(2024, 3, 7));
  EXPECT_DOUBLE_EQ(StrToAnsiDateTime("10:30"), Time(10, 30, 0, 0));
  EXPECT_EQ(StrToAnsiDateTime("2024-03-07"), EncodeDate(2024, 3, 7));
  // 6 PM is 18 of 24 hours, so the time adds 0.75 to the whole day number.
  EXPECT_DOUBLE_EQ(StrToAnsiDateTime("2024-03-07 6:00 PM"), EncodeDate(2024, 3, 7) + 0.75);
  // Before 1899-12-30 the time of day counts away from zero.
  EXPECT_DOUBLE_EQ(StrToAnsiDateTime("1899-12-29 06:00"), -1.25);
  // The three parsers share one signature, so a function pointer per row lets one loop cover them.
  // A time needs at least hours and minutes, which is why "1230" and a lone "10" fail, and ".1000"
  // fails because milliseconds end at 999.
  const struct { TDateTime (*Parse)(std::string_view); const char* Text; const char* Message; } Bad[] = {
      {StrToAnsiDate, "2024/03/07", "'2024/03/07' is not a valid date"},
      {StrToAnsiDate, "-2024-03-07", "'-2024-03-07' is not a valid date"},
      {StrToAnsiDate, "2023-02-29", "'2023-02-29' is not a valid date"},
      {StrToAnsiTime, "1230", "'1230' is not a valid time"},
      {StrToAnsiTime, "13:30 PM", "'13:30 PM' is not a valid time"},
      {StrToAnsiTime, "10:60", "'10:60' is not a valid time"},
      {StrToAnsiTime, "10:00:00.1000", "'10:00:00.1000' is not a valid time"},
      {StrToAnsiDateTime, "2024-03-07 10", "'2024-03-07 10' is not a valid date and time"},
      {StrToAnsiDateTime, "x:y", "'x:y' is not a valid date and time"},
  };
  for (const auto& C : Bad) {
    try {
      C.Parse(C.Text);
      // Reached only when the parser returned normally; the loop then goes on, so one bad row does
      // not hide the others.
      ADD_FAILURE() << C.Text;
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
}

TEST_F(TextFormatsTest, BooleansAndNumbers) {
  EXPECT_TRUE(StrToAnsiBoolean("tRUE"));
  EXPECT_FALSE(StrToAnsiBoolean("False"));
  EXPECT_THROW(StrToAnsiBoolean("1"), EConvertError);
  EXPECT_EQ(AnsiBooleanToStr(true), "True");
  EXPECT_EQ(AnsiBooleanToStr(false), "False");
  // With a comma as the setting, the ANSI readers take both separators, yet the writers below
  // still produce a dot.
  FormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(StrToAnsiFloat("1.5"), 1.5);
  EXPECT_EQ(StrToAnsiFloat("1,5"), 1.5);
  EXPECT_EQ(AnsiFloatToStr(-1234.5678), "-1234.5678");
  // Currency is an integer count of ten-thousandths, so -12345 is -1.2345 and 2.5 is 25000.
  EXPECT_EQ(AnsiCurrToStr(-12345), "-1.2345");
  EXPECT_EQ(StrToAnsiCurr("2.5"), 25000);
  // -0.00005 is half a unit of currency; it rounds away from zero to -1.
  EXPECT_EQ(StrToAnsiCurr("-0,00005"), -1);
  // The texts are compared, not the doubles, because the writer keeps 15 significant digits and
  // may drop the last bits of a value.
  for (double V : {0.1, -2.5e-10, 123456.789, 1e20, 5e-324})
    EXPECT_EQ(AnsiFloatToStr(StrToAnsiFloat(AnsiFloatToStr(V))), AnsiFloatToStr(V)) << V;
  EXPECT_EQ(AnsiFloatToStr(5e-324), "4.94065645841247E-324");
  // Too small a number becomes 0, while too large a one is an error.
  EXPECT_EQ(StrToAnsiFloat("1e-400"), 0.0);
  EXPECT_THROW(StrToAnsiFloat("1e400"), EConvertError);
  // The separator passed in wins over the comma still set for the thread, and the reader then
  // refuses a dot.
  EXPECT_EQ(FloatToFormatStr(2.25, ';'), "2;25");
  EXPECT_EQ(CurrToFormatStr(22500, '.'), "2.25");
  EXPECT_EQ(FormatStrToFloat("2;25", ';'), 2.25);
  EXPECT_EQ(FormatStrToCurr("2;25", ';'), 22500);
  EXPECT_THROW(FormatStrToFloat("2.25", ';'), EConvertError);
}

// Letter groups beyond the fields a format can hold are ignored, however
// many there are (they once ran past the field order).
TEST_F(TextFormatsTest, UserFormatsWithMoreLetterGroupsThanFields) {
  EXPECT_EQ(FormatStrToDate("07/03/2024", "d/m/y/d/m"), EncodeDate(2024, 3, 7));
  EXPECT_EQ(FormatStrToDate("07/03/2024", "dmy/dm"), EncodeDate(2024, 3, 7));
  std::string Long = "d/m/yyyy";
  // Each change of letter starts a new group, so this adds 100000 groups after the three that
  // count.
  for (int I = 0; I < 50000; ++I) Long += "dm";
  EXPECT_EQ(FormatStrToDate("07/03/2024", Long), EncodeDate(2024, 3, 7));
  EXPECT_DOUBLE_EQ(FormatStrToTime("10:30:15:5", "h:m:s:z:h:m"), Time(10, 30, 15, 5));
  std::string LongTime = "hh:mm:ss:zzz";
  for (int I = 0; I < 50000; ++I) LongTime += "hmsz";
  EXPECT_DOUBLE_EQ(FormatStrToTime("10:30:15:5", LongTime), Time(10, 30, 15, 5));
}

TEST_F(TextFormatsTest, UserDateAndTimeFormats) {
  EXPECT_EQ(FormatStrToDate("07/03/2024", "dd/mm/yyyy"), EncodeDate(2024, 3, 7));
  EXPECT_EQ(FormatStrToDate("2024.3.7", "yyyy.m.d"), EncodeDate(2024, 3, 7));
  FormatSettings().TwoDigitYearCenturyWindow = 50;
  const int Year = GetCurrentYear();
  // Works out the expected year for the 50-year window. In 2024 the base is 1974 and its century
  // 1900: 80 gives 1980, which is kept, and 20 gives 1920, which lies before the base and becomes
  // 2020.
  auto Window = [&](int YY) {
    int Base = Year - 50, Y = Base / 100 * 100 + YY;
    return Y < Base ? Y + 100 : Y;
  };
  EXPECT_EQ(FormatStrToDate("03-07-80", "mm-dd-yy"), EncodeDate(Window(80), 3, 7));
  EXPECT_EQ(FormatStrToDate("03-07-20", "mm-dd-yy"), EncodeDate(Window(20), 3, 7));
  // In these years the base lies between 1950 and 1979, so 80 must mean 1980. This checks a
  // literal year without the lambda above.
  if (Year >= 2000 && Year < 2030) {
    EXPECT_EQ(FormatStrToDate("03-07-80", "mm-dd-yy"), EncodeDate(1980, 3, 7));
  }
  // In turn: a missing field, the wrong separator, a day the month does not have, and letters in
  // place of digits.
  for (const char* Bad : {"07/03", "07-03-2024", "31/02/2024", "aa/03/2024"}) {
    try {
      FormatStrToDate(Bad, "dd/mm/yyyy");
      ADD_FAILURE() << Bad;
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), std::string("'") + Bad + "' is not a valid date");
    }
  }
  EXPECT_THROW(FormatStrToDate("07/03", "dd/mm"), EConvertError);  // no year field: year 0

  EXPECT_DOUBLE_EQ(FormatStrToTime("01:02:03.004 PM", "hh:mm:ss.zzz am/pm"), Time(13, 2, 3, 4));
  EXPECT_DOUBLE_EQ(FormatStrToTime("12:10 am", "hh:mm ampm"), Time(0, 10, 0, 0));
  EXPECT_DOUBLE_EQ(FormatStrToTime("10:30", "hh:nn"), Time(10, 0, 30, 0));  // n is no field
  // The fourth number is read as milliseconds although the format names only three fields.
  EXPECT_DOUBLE_EQ(FormatStrToTime("10.30.15.5", "hh.mm.ss"), Time(10, 30, 15, 5));
  EXPECT_THROW(FormatStrToTime("10:61", "hh:mm"), EConvertError);
  EXPECT_DOUBLE_EQ(FormatStrToDateTime("07/03/2024 10:30", "dd/mm/yyyy", "hh:mm"),
                   EncodeDate(2024, 3, 7) + Time(10, 30, 0, 0));
  try {
    // Without a space there is no time part, so the message quotes the whole text; with one, as in
    // the next case, only the failing part is quoted.
    FormatStrToDateTime("07/03/2024", "dd/mm/yyyy", "hh:mm");
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'07/03/2024' is not a valid date and time");
  }
  try {
    FormatStrToDateTime("07/03/2024 x", "dd/mm/yyyy", "hh:mm");
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'x' is not a valid time");
  }
}

TEST_F(TextFormatsTest, ValueBuffers) {
  // The buffer is aligned for the 8-byte values that replace the text, and the results are read
  // with memcpy to avoid type-punned access.
  alignas(8) char B[64] = "2024-02-30";
  EXPECT_FALSE(ConvertStringToDateTime(B, QORVEL_DATE));
  int32_t Day;
  std::memcpy(&Day, B, 4);
  // A rejected date still overwrites the text, leaving this day number behind; the user-format
  // path below does the same.
  EXPECT_EQ(Day, 693594);
  std::strcpy(B, "13:05:00.250");
  EXPECT_TRUE(ConvertStringToDateTime(B, QORVEL_TIME));
  int32_t Ms;
  std::memcpy(&Ms, B, 4);
  // 13 hours are 46800000 ms and 5 minutes 300000, plus 250.
  EXPECT_EQ(Ms, 47100250);
  std::strcpy(B, "2024-03-07 00:00:01");
  EXPECT_TRUE(ConvertStringToDateTime(B, QORVEL_TIMESTAMP));
  double TS;
  std::memcpy(&TS, B, 8);
  EXPECT_EQ(TS, DateTimeToStoredDate(EncodeDate(2024, 3, 7)) * 86400000.0 + 1000);
  std::strcpy(B, "x");
  // A type that is neither date nor time counts as success and leaves the buffer untouched.
  EXPECT_TRUE(ConvertStringToDateTime(B, QORVEL_INTEGER));
  EXPECT_STREQ(B, "x");

  // Export and import through the same user formats read back the value.
  const struct { uint8_t Type; const char* Df; const char* Tf; const char* Text; } Round[] = {
      {QORVEL_DATE, "dd/mm/yyyy", "", "07/03/2024"},
      {QORVEL_TIME, "", "hh:mm:ss.zzz am/pm", "01:02:03.004 pm"},
      {QORVEL_TIMESTAMP, "mm-dd-yyyy", "hh:mm:ss", "03-07-2024 13:02:03"},
  };
  // Each conversion overwrites its own input, so the text is copied in afresh for every row.
  for (const auto& C : Round) {
    std::strcpy(B, C.Text);
    ASSERT_TRUE(ConvertFormatToDateTime(B, C.Type, C.Df, C.Tf)) << C.Text;
    ASSERT_TRUE(ConvertDateTimeToFormat(B, C.Type, C.Df, C.Tf)) << C.Text;
    EXPECT_STREQ(B, C.Text);
  }
  std::strcpy(B, "31/31/2024");
  EXPECT_FALSE(ConvertFormatToDateTime(B, QORVEL_DATE, "dd/mm/yyyy", ""));
  std::memcpy(&Day, B, 4);
  EXPECT_EQ(Day, 693594);

  std::strcpy(B, "12;345");
  // Two decimals are asked for, so 12.345 is stored as 12.35, which is 123500 in ten-thousandths.
  ASSERT_TRUE(ConvertFormatToNumber(B, QORVEL_BCD, 2, ';'));
  TBcd Bcd;
  std::memcpy(&Bcd, B, sizeof Bcd);
  EXPECT_EQ(TBCDToCurr(Bcd), 123500);
  ASSERT_TRUE(ConvertNumberToFormat(B, QORVEL_BCD, ';'));
  EXPECT_STREQ(B, "12;35");
  std::strcpy(B, "-0;5");
  ASSERT_TRUE(ConvertFormatToNumber(B, QORVEL_FLOAT, 0, ';'));
  double F;
  std::memcpy(&F, B, 8);
  EXPECT_EQ(F, -0.5);
  ASSERT_TRUE(ConvertNumberToFormat(B, QORVEL_FLOAT, ';'));
  EXPECT_STREQ(B, "-0;5");
  std::strcpy(B, "bad");
  EXPECT_FALSE(ConvertFormatToNumber(B, QORVEL_FLOAT, 0, ';'));
  std::memcpy(&F, B, 8);
  // A number that cannot be read leaves 0 in the buffer along with the false result.
  EXPECT_EQ(F, 0.0);
  // A malformed BCD record exports as an empty text.
  std::memset(B, 0xEE, sizeof B);
  EXPECT_FALSE(ConvertNumberToFormat(B, QORVEL_BCD, '.'));
  EXPECT_STREQ(B, "");
}

TEST_F(TextFormatsTest, BytesToStrAndHelpers) {
  // Sizes step up by 1024 and keep at most two decimals without trailing zeros: 1234567 / 1048576
  // is 1.177, written 1.18, and 1536 / 1024 is 1.5.
  const struct { int64_t N; const char* Text; } Cases[] = {
      {512, "512B"}, {1023, "1023B"}, {1024, "1KB"}, {1536, "1.5KB"}, {1048576, "1MB"},
      {1073741824, "1GB"}, {1099511627776LL, "1TB"}, {1234567, "1.18MB"},
  };
  for (const auto& C : Cases) EXPECT_EQ(BytesToStr(C.N), C.Text);
  try {
    ConvertErrorFmt("'%s' is not a valid date", "x");
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_EQ(E.Message(), "'x' is not a valid date");
  }
  void* P = std::malloc(10);
  // The caller's pointer is set to null, which makes the second call below a harmless repeat.
  DeAllocMem(P);
  EXPECT_EQ(P, nullptr);
  DeAllocMem(P);
}

}  // namespace
}  // namespace qorvel
