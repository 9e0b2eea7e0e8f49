// Host runtime stand-ins: the date-time double and its calendar helpers.
#pragma once

#include <cstdint>

namespace qorvel {

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

constexpr int32_t DateDelta = 693594;  // day number of 1899-12-30 (0001-01-01 is day 1)
constexpr int32_t MSecsPerDay = 86400000;
constexpr int32_t SecsPerDay = 86400;

bool IsLeapYear(int Year);
int DaysInAMonth(int Year, int Month);
// Proleptic Gregorian calendar, years 1-9999.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result);
// Raise EConvertError on an invalid date or time.
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
void DecodeDate(TDateTime Date, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime Time, int& Hour, int& Min, int& Sec, int& MSec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime Date);
// The local date and time now.
TDateTime Now();

}  // namespace qorvel
