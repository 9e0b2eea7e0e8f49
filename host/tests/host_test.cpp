#include <gtest/gtest.h>

#include "host/classes.h"
#include "host/datetime.h"
#include "host/dtformat.h"
#include "host/shortstring.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace qorvel {
namespace {

TEST(HostDateTime, EncodeDecodeRoundTrip) {
  const struct { int Y, M, D; double Value; } Cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2}, {2000, 2, 29, 36585}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(EncodeDate(C.Y, C.M, C.D), C.Value);
    int Y, M, D;
    DecodeDate(C.Value, Y, M, D);
    EXPECT_EQ(Y * 10000 + M * 100 + D, C.Y * 10000 + C.M * 100 + C.D);
  }
  TDateTime R;
  EXPECT_FALSE(TryEncodeDate(2001, 2, 29, R));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, R));
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 18)), 6);  // a Friday
  // Before 1899-12-30 the integral part is still the date: -1.25 is 12-29 06:00.
  int Y, M, D, H, N, S, Ms;
  DecodeDate(-1.25, Y, M, D);
  DecodeTime(-1.25, H, N, S, Ms);
  EXPECT_EQ(Y * 10000 + M * 100 + D, 18991229);
  EXPECT_EQ(H, 6);
  DecodeDate(std::nan(""), Y, M, D);
  EXPECT_EQ(Y, 0);
}

TEST(HostStreams, MemoryStreamReadWriteSeek) {
  TMemoryStream S;
  S.WriteBuffer("abcdef", 6);
  EXPECT_EQ(S.GetSize(), 6);
  S.SetPosition(2);
  char B[8] = {};
  EXPECT_EQ(S.Read(B, 8), 4);
  EXPECT_STREQ(B, "cdef");
  EXPECT_THROW(S.ReadBuffer(B, 1), EReadError);
}

// A date beyond the calendar (a damaged stored date of a table being
// exported) has no weekday: its day names are empty, never read from
// outside the name tables.
TEST(HostDateTime, FormatDayNamesOutsideTheCalendar) {
  for (double Value : {3.0e6, 5.0e6, -2.0e9}) {
    EXPECT_EQ(FormatDateTime("[ddd][dddd]", Value), "[][]") << Value;
  }
  EXPECT_EQ(FormatDateTime("ddd dddd", EncodeDate(2026, 12, 18)), "Fri Friday");
}

// Positions far out, from a caller's offset: seeks saturate instead of
// overflowing, and a write that the stream cannot hold moves nothing and
// raises, on 32-bit builds as on 64-bit ones.
TEST(HostStreams, MemoryStreamFarPositions) {
  TMemoryStream S;
  S.WriteBuffer("abcdef", 6);
  EXPECT_EQ(S.Seek(INT64_MAX - 2, TSeekOrigin::soBeginning), INT64_MAX - 2);
  EXPECT_EQ(S.Seek(100, TSeekOrigin::soCurrent), INT64_MAX);
  EXPECT_EQ(S.Seek(INT64_MIN, TSeekOrigin::soCurrent), 0);
  // Beyond what a vector can hold: everywhere near the top, and from 2 GB on
  // in a 32-bit build (where the size would otherwise be cut to 32 bits).
  std::vector<int64_t> Far = {INT64_MAX - 2};
  if (sizeof(size_t) == 4) Far.insert(Far.end(), {(int64_t(1) << 32) - 2, int64_t(1) << 31});
  for (int64_t Pos : Far) {
    S.SetPosition(Pos);
    EXPECT_EQ(S.Write("xyz", 3), 0) << Pos;
    EXPECT_THROW(S.WriteBuffer("xyz", 3), EWriteError);
    EXPECT_EQ(S.GetSize(), 6);
    if (sizeof(size_t) == 4) {
      EXPECT_THROW(S.SetSize(Pos), EStreamError);
    }
    EXPECT_EQ(S.GetSize(), 6);
  }
  S.SetPosition(0);
  char B[7] = {};
  S.ReadBuffer(B, 6);
  EXPECT_STREQ(B, "abcdef");
}

TEST(HostShortString, TruncatesAndZeroFills) {
  TShortString<4> S;
  S = "abcdefg";
  EXPECT_EQ(S.Str(), "abcd");
  S = "x";
  EXPECT_EQ(S.Len, 1);
  EXPECT_EQ(S.Chars[1], 0);
}

}  // namespace
}  // namespace qorvel
