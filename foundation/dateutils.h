// Date and interval arithmetic on host date-time values: differences, ISO
// calendar tests, the weekday-of-month test of the scheduler and the split
// of a millisecond count.
#pragma once

#include <cstdint>
#include <string>

#include "host/datetime.h"

namespace qorvel {

// Differences from A to B, truncated toward zero; negative when B is earlier.
int64_t GetMilliSecondsBetween(TDateTime A, TDateTime B);
int64_t GetSecondsBetween(TDateTime A, TDateTime B);
int64_t GetMinutesBetween(TDateTime A, TDateTime B);
int64_t GetHoursBetween(TDateTime A, TDateTime B);
int64_t GetDaysBetween(TDateTime A, TDateTime B);
int64_t GetWeeksBetween(TDateTime A, TDateTime B);

// "1 Day, 1 Hour, 1 Minute, 1 Second"; empty for 0.
std::string TextTimeInterval(int64_t Seconds);

// Occurrence codes of IsDayofMonth.
constexpr int32_t OccurrenceFirst = 32;
constexpr int32_t OccurrenceSecond = 33;
constexpr int32_t OccurrenceThird = 34;
constexpr int32_t OccurrenceFourth = 35;
constexpr int32_t OccurrenceLast = 36;

// True when Date is the given occurrence of WeekDay (1 Sunday .. 7 Saturday)
// in its month.
bool IsDayofMonth(TDateTime Date, int32_t Occurrence, int32_t WeekDay);
// Monday 1 .. Sunday 7.
int32_t ISODayOfWeek(TDateTime Date);
// 1 for 1 January.
int32_t ISODayOfYear(TDateTime Date);
int32_t ISOWeekNumber(TDateTime Date);

// A millisecond count split into years of 365 days, days, hours, minutes,
// seconds and milliseconds (each part truncated toward zero).
int64_t GetYearsFromMilliseconds(int64_t MSecs);
int64_t GetDaysFromMilliseconds(int64_t MSecs);
int64_t GetHoursFromMilliseconds(int64_t MSecs);
int64_t GetMinutesFromMilliseconds(int64_t MSecs);
int64_t GetSecondsFromMilliseconds(int64_t MSecs);
int64_t GetMilliSecondsFromMilliseconds(int64_t MSecs);

}  // namespace qorvel
