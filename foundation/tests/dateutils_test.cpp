/*
 * Checks the calendar helpers and the bit-mask rights helpers against fixed dates and numbers.
 * Nearly all cases are table rows run through one loop, with the input streamed into the failure
 * message where the row would otherwise be hard to find. The rows sit on boundaries: a millisecond
 * short of a full unit, the ends of months and years, and negative spans. No state is shared
 * between the tests.
 */
#include "foundation/dateutils.h"

#include <gtest/gtest.h>

#include "foundation/rights.h"

namespace qorvel {
namespace {

// Adds the day fraction to the whole day number, so omitted time arguments mean midnight.
TDateTime At(int Y, int M, int D, int H = 0, int N = 0, int S = 0, int MS = 0) {
  return EncodeDate(Y, M, D) + EncodeTime(H, N, S, MS);
}

// The spans are 1200 ms apart, so the seconds come out as 1 and, reversed, as -1; flooring would
// give -2.
TEST(DateUtilsTest, DifferencesTruncateTowardZero) {
  const TDateTime A = At(2022, 3, 7, 10, 0, 0, 900), B = At(2022, 3, 7, 10, 0, 2, 100);
  EXPECT_EQ(GetSecondsBetween(A, B), 1);
  EXPECT_EQ(GetSecondsBetween(B, A), -1);
  EXPECT_EQ(GetMilliSecondsBetween(A, B), 1200);

  // 15 days, 23:59:59.999 apart: every unit just short of the next value.
  const TDateTime C = At(2022, 1, 1), D = At(2022, 1, 16, 23, 59, 59, 999);
  struct Case {
    int64_t (*Fn)(TDateTime, TDateTime);
    int64_t Expected;
  } Cases[] = {
      {GetMilliSecondsBetween, 16LL * 86400000 - 1},
      {GetSecondsBetween, 16LL * 86400 - 1},
      {GetMinutesBetween, 16LL * 1440 - 1},
      {GetHoursBetween, 16LL * 24 - 1},
      {GetDaysBetween, 15},
      {GetWeeksBetween, 2},
  };
  for (const Case& X : Cases) {
    EXPECT_EQ(X.Fn(C, D), X.Expected);
    EXPECT_EQ(X.Fn(D, C), -X.Expected);
  }
  // Longer than 2^31 ms: computed in 64 bits.
  EXPECT_EQ(GetMilliSecondsBetween(At(2000, 1, 1), At(2001, 1, 1)), 366LL * 86400000);
}

// Output starts at the largest nonzero unit and then lists each smaller one even when it is zero,
// so 3600 still names minutes and seconds, while 0 gives an empty text. A month counts as 31 days,
// 2678400 seconds. The double space before "Week" and "Weeks" is part of the expected text.
TEST(DateUtilsTest, TextTimeInterval) {
  const struct {
    int64_t Seconds;
    const char* Text;
  } Cases[] = {
      {0, ""},
      {1, "1 Second"},
      {61, "1 Minute, 1 Second"},
      {90061, "1 Day, 1 Hour, 1 Minute, 1 Second"},
      {3600, "1 Hour, 0 Minutes, 0 Seconds"},
      {1209600, "2  Weeks, 0 Days, 0 Hours, 0 Minutes, 0 Seconds"},
      {604800, "1  Week, 0 Days, 0 Hours, 0 Minutes, 0 Seconds"},
      {2678400 * 2 + 5, "2 Months, 0  Weeks, 0 Days, 0 Hours, 0 Minutes, 5 Seconds"},
  };
  for (const auto& C : Cases) EXPECT_EQ(TextTimeInterval(C.Seconds), C.Text) << C.Seconds;
}

// Weekdays here run from 1 for Sunday to 7 for Saturday. The last occurrence is one whose date
// plus seven days leaves the month: 28 March is both the fourth and the last Monday, while 24
// March is not the last Thursday because the 31st follows. Unknown codes and weekdays outside 1 to
// 7 give false.
TEST(DateUtilsTest, IsDayofMonth) {
  const struct {
    TDateTime Date;
    int32_t Code, WeekDay;
    bool Expected;
  } Cases[] = {
      {At(2022, 3, 7), OccurrenceFirst, 2, true},    // Monday 7 March 2022
      {At(2022, 3, 7), OccurrenceSecond, 2, false},
      {At(2022, 3, 14), OccurrenceSecond, 2, true},
      {At(2022, 3, 28), OccurrenceFourth, 2, true},
      {At(2022, 3, 28), OccurrenceLast, 2, true},
      {At(2022, 3, 31), OccurrenceLast, 5, true},    // Thursday 31 March 2022
      {At(2022, 3, 31), 37, 5, false},
      {At(2022, 3, 24), OccurrenceLast, 5, false},
      {At(2022, 12, 31), OccurrenceLast, 7, true},   // December rolls into January
      {At(2024, 2, 29), OccurrenceLast, 5, true},    // leap day, a Thursday
      {At(2022, 3, 7), OccurrenceFirst, 0, false},
      {At(2022, 3, 7), OccurrenceFirst, 8, false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IsDayofMonth(C.Date, C.Code, C.WeekDay), C.Expected) << C.Date << " " << C.Code;
}

// Weekdays here run from 1 for Monday to 7 for Sunday, unlike in IsDayofMonth. A week belongs to
// the year that holds its Thursday, so 31 December 2024, a Tuesday, falls in week 1.
TEST(DateUtilsTest, IsoCalendar) {
  const struct {
    TDateTime Date;
    int32_t Week, WeekDay, DayOfYear;
  } Cases[] = {
      {At(2021, 1, 1), 53, 5, 1},   // a Friday: last week of 2020
      {At(2021, 1, 4), 1, 1, 4},
      {At(2024, 12, 31), 1, 2, 366},  // first week of 2025
      {At(2026, 12, 31), 53, 4, 365},
      {At(2027, 1, 3), 53, 7, 3},
      {At(1, 1, 1), 1, 1, 1},        // the calendar's edges
      {At(9999, 12, 31), 52, 5, 365},
      {At(2021, 1, 4, 18), 1, 1, 4},  // the time of day does not count
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(ISOWeekNumber(C.Date), C.Week) << C.Date;
    EXPECT_EQ(ISODayOfWeek(C.Date), C.WeekDay) << C.Date;
    EXPECT_EQ(ISODayOfYear(C.Date), C.DayOfYear) << C.Date;
  }
}

// Each function returns what is left for its unit after the larger ones are taken out, so the days
// are 3 and not 733. A year is a flat 365 days, 31536000000 ms. Both arrays must keep the same
// order, as they are paired by index.
TEST(DateUtilsTest, SplitMilliseconds) {
  const int64_t MS = 2 * 31536000000LL + 3 * 86400000LL + 4 * 3600000LL + 5 * 60000LL + 6 * 1000LL + 7;
  const int64_t Parts[] = {2, 3, 4, 5, 6, 7};
  int64_t (*Fns[])(int64_t) = {GetYearsFromMilliseconds,   GetDaysFromMilliseconds,
                               GetHoursFromMilliseconds,   GetMinutesFromMilliseconds,
                               GetSecondsFromMilliseconds, GetMilliSecondsFromMilliseconds};
  for (int I = 0; I < 6; ++I) {
    EXPECT_EQ(Fns[I](MS), Parts[I]) << I;
    EXPECT_EQ(Fns[I](-MS), -Parts[I]) << I;
  }
}

TEST(RightsTest, SetAndTest) {
  int32_t R = 0;
  SetRight(R, 0, true);
  SetRight(R, 31, true);
  SetRight(R, 37, true);  // right 37 is bit 5
  // Bit 31 is the sign bit of the int32_t, so the comparison is made unsigned: bits 31, 5 and 0
  // give 0x80000021.
  EXPECT_EQ(static_cast<uint32_t>(R), 0x80000021u);
  EXPECT_TRUE(IsRightSet(R, 5));
  EXPECT_TRUE(IsRightSet(R, 31));
  EXPECT_FALSE(IsRightSet(R, 1));
  SetRight(R, 31, false);
  // Clearing one right leaves the others, bits 5 and 0, as they were.
  EXPECT_EQ(R, 0x21);
}

}  // namespace
}  // namespace qorvel
