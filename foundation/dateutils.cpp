/*
 * Does date arithmetic in whole numbers: SplitDateTime turns a floating-point date-time into a day
 * number and milliseconds since midnight, and everything after that is integer work. The interval
 * functions divide one millisecond difference by the unit wanted. The calendar functions go from
 * day number to year, month and day with CivilOf and back with DayNumberOf, and take weekdays from
 * the day number alone. The last group splits a plain millisecond count and uses no dates.
 */
#include "foundation/dateutils.h"

#include <cmath>

namespace qorvel {

namespace {

constexpr int64_t MSecsPerYear = 31536000000LL;  // 365 days
constexpr int64_t MSecsPerDay64 = 86400000LL;
constexpr int64_t DayNumberOf1970 = 719163;  // 1970-01-01, 0001-01-01 being day 1

struct TDayAndTime {
  int64_t Day;   // 0001-01-01 = 1
  int64_t MSec;  // since midnight
};

// The pair a stored timestamp is made of: the day from the truncated value,
// the time from the fraction's magnitude. Values outside any representable
// date are clamped, so that the integer conversion is always defined.
TDayAndTime SplitDateTime(TDateTime Value) {
  // NaN and infinity cannot be converted to an integer, so they are read as date-time 0, at
  // midnight.
  if (!std::isfinite(Value)) return {DateDelta, 0};
  if (Value > 1e9) Value = 1e9;
  if (Value < -1e9) Value = -1e9;
  // The fraction counts forward from midnight even for negative values: -1.25 is day -1 at 06:00,
  // not 18:00 of the day before.
  const double Whole = std::trunc(Value);
  return {static_cast<int64_t>(Whole) + DateDelta,
          static_cast<int64_t>(std::llround(std::fabs(Value - Whole) * MSecsPerDay))};
}

int64_t MSecsBetween(TDateTime A, TDateTime B) {
  // Subtracting the doubles directly would be wrong below zero: from -1.25 (day -1, 06:00) to
  // -0.75 (day 0, 18:00) is 36 hours, not 12.
  const TDayAndTime X = SplitDateTime(A), Y = SplitDateTime(B);
  return (Y.Day - X.Day) * MSecsPerDay64 + (Y.MSec - X.MSec);
}

// Integer division truncates toward zero; this rounds down, so year -1 falls in era -1 instead of
// era 0.
int64_t FloorDiv(int64_t A, int64_t B) { return A / B - ((A % B != 0) && ((A < 0) != (B < 0))); }

// Proleptic Gregorian calendar on day numbers, for any year (the ISO week of
// a date in year 1 or 9999 needs the years around it).
int64_t DayNumberOf(int64_t Year, int64_t Month, int64_t Day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  Year -= Month <= 2;
  const int64_t Era = FloorDiv(Year, 400);
  const int64_t YoE = Year - Era * 400;
  // Days before each month, counted from March: 0 for March, 155 / 5 = 31 for April, 308 / 5 = 61
  // for May.
  const int64_t DoY = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  const int64_t DoE = YoE * 365 + YoE / 4 - YoE / 100 + DoY;
  // An era of 400 years has 146097 days. For 1970-01-01 the first two terms add up to 719468,
  // leaving exactly DayNumberOf1970.
  return Era * 146097 + DoE - 719468 + DayNumberOf1970;
}

void CivilOf(int64_t DayNumber, int64_t& Year, int64_t& Month, int64_t& Day) {
  const int64_t Z = DayNumber - DayNumberOf1970 + 719468;
  const int64_t Era = FloorDiv(Z, 146097);
  const int64_t DoE = Z - Era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399 and not 400.
  const int64_t YoE = (DoE - DoE / 1460 + DoE / 36524 - DoE / 146096) / 365;
  const int64_t DoY = DoE - (365 * YoE + YoE / 4 - YoE / 100);
  const int64_t MP = (5 * DoY + 2) / 153;
  Day = DoY - (153 * MP + 2) / 5 + 1;
  Month = MP < 10 ? MP + 3 : MP - 9;
  Year = YoE + Era * 400 + (Month <= 2);
}

// 1 Monday .. 7 Sunday; day number 1 was a Monday.
int64_t IsoWeekDayOf(int64_t DayNumber) { return FloorDiv(DayNumber - 1, 7) * -7 + (DayNumber - 1) + 1; }

// 1 Sunday .. 7 Saturday.
int64_t WeekDayOf(int64_t DayNumber) { return IsoWeekDayOf(DayNumber) % 7 + 1; }

int64_t StartOfIsoWeek1(int64_t Year) {
  const int64_t Jan1 = DayNumberOf(Year, 1, 1);
  // First Monday on or after 1 January. Week 1 must contain 4 January, so a later Monday moves
  // back a week: with 1 January a Thursday, 5 January becomes 29 December.
  int64_t Monday = Jan1 + (8 - IsoWeekDayOf(Jan1)) % 7;
  if (Monday > Jan1 + 3) Monday -= 7;
  return Monday;
}

}  // namespace

int64_t GetMilliSecondsBetween(TDateTime A, TDateTime B) { return MSecsBetween(A, B); }
int64_t GetSecondsBetween(TDateTime A, TDateTime B) { return MSecsBetween(A, B) / 1000; }
int64_t GetMinutesBetween(TDateTime A, TDateTime B) { return MSecsBetween(A, B) / 60000; }
int64_t GetHoursBetween(TDateTime A, TDateTime B) { return MSecsBetween(A, B) / 3600000; }
// Counts full 24-hour stretches, not midnights passed: 23:00 to 01:00 the next day is 0.
int64_t GetDaysBetween(TDateTime A, TDateTime B) { return MSecsBetween(A, B) / MSecsPerDay64; }
int64_t GetWeeksBetween(TDateTime A, TDateTime B) { return MSecsBetween(A, B) / (7 * MSecsPerDay64); }

std::string TextTimeInterval(int64_t Seconds) {
  static const char* const Names[6] = {"Month", " Week", "Day", "Hour", "Minute", "Second"};
  // A month counts as 31 days here.
  static const int64_t Lengths[6] = {2678400, 604800, 86400, 3600, 60, 1};
  std::string Result;
  int64_t Rest = Seconds;
  bool Started = false;
  for (int I = 0; I < 6; ++I) {
    const int64_t Part = Rest / Lengths[I];
    Rest -= Part * Lengths[I];
    // Only leading zero units are left out: 3600 gives "1 Hour, 0 Minutes, 0 Seconds".
    if (!Started && Part == 0) continue;
    Started = true;
    Result += std::to_string(Part);
    Result += ' ';
    Result += Names[I];
    if (Part != 1) Result += 's';
    if (I < 5) Result += ", ";
  }
  return Result;
}

bool IsDayofMonth(TDateTime Date, int32_t Occurrence, int32_t WeekDay) {
  if (Occurrence < OccurrenceFirst || Occurrence > OccurrenceLast) return false;
  if (WeekDay < 1 || WeekDay > 7) return false;
  int64_t Year, Month, Day;
  const int64_t DayNumber = SplitDateTime(Date).Day;
  CivilOf(DayNumber, Year, Month, Day);
  const int64_t First = DayNumber - Day + 1;
  // The month's length is the distance to the first of the next month; December needs January of
  // the following year.
  const int64_t Length = DayNumberOf(Month == 12 ? Year + 1 : Year, Month == 12 ? 1 : Month + 1, 1) - First;
  int64_t Found = 0;
  if (Occurrence == OccurrenceLast) {
    for (int64_t D = Length; D >= 1 && Found == 0; --D)
      if (WeekDayOf(First + D - 1) == WeekDay) Found = D;
  } else {
    int32_t Seen = 0;
    // Maps the codes 32 to 35 to the counts 1 to 4.
    const int32_t Wanted = Occurrence - OccurrenceFirst + 1;
    for (int64_t D = 1; D <= Length && Found == 0; ++D)
      if (WeekDayOf(First + D - 1) == WeekDay && ++Seen == Wanted) Found = D;
  }
  return Found != 0 && Found == Day;
}

int32_t ISODayOfWeek(TDateTime Date) { return static_cast<int32_t>(IsoWeekDayOf(SplitDateTime(Date).Day)); }

int32_t ISODayOfYear(TDateTime Date) {
  int64_t Year, Month, Day;
  const int64_t DayNumber = SplitDateTime(Date).Day;
  CivilOf(DayNumber, Year, Month, Day);
  return static_cast<int32_t>(DayNumber - DayNumberOf(Year, 1, 1) + 1);
}

int32_t ISOWeekNumber(TDateTime Date) {
  int64_t Year, Month, Day;
  const int64_t DayNumber = SplitDateTime(Date).Day;
  CivilOf(DayNumber, Year, Month, Day);
  // Days around New Year may belong to a neighbouring year's weeks. 2021-01-01 lies before that
  // year's week 1 (4 January), so it is counted from 2019-12-30: day 369, week 53.
  const int64_t This = StartOfIsoWeek1(Year), Next = StartOfIsoWeek1(Year + 1);
  int64_t Base = This;
  if (DayNumber >= Next)
    Base = Next;
  else if (DayNumber < This)
    Base = StartOfIsoWeek1(Year - 1);
  const int64_t N = DayNumber - Base + 1;
  // Rounds up, so days 1 to 7 are week 1 and day 8 starts week 2.
  return static_cast<int32_t>(N / 7 + (N % 7 != 0 ? 1 : 0));
}

int64_t GetYearsFromMilliseconds(int64_t MSecs) { return MSecs / MSecsPerYear; }

// Each function strips the larger units by remainder before dividing, so 366 days give 1 year and
// 1 day. The remainder keeps the sign of MSecs, so the parts of a negative count are negative or
// zero and still add up to it.
int64_t GetDaysFromMilliseconds(int64_t MSecs) { return MSecs % MSecsPerYear / MSecsPerDay64; }

int64_t GetHoursFromMilliseconds(int64_t MSecs) { return MSecs % MSecsPerYear % MSecsPerDay64 / 3600000; }

int64_t GetMinutesFromMilliseconds(int64_t MSecs) { return MSecs % MSecsPerYear % MSecsPerDay64 % 3600000 / 60000; }

int64_t GetSecondsFromMilliseconds(int64_t MSecs) {
  return MSecs % MSecsPerYear % MSecsPerDay64 % 3600000 % 60000 / 1000;
}

int64_t GetMilliSecondsFromMilliseconds(int64_t MSecs) {
  return MSecs % MSecsPerYear % MSecsPerDay64 % 3600000 % 60000 % 1000;
}

}  // namespace qorvel
