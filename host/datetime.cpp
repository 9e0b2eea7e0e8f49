/*
 * Converts between calendar fields and a double that counts days from 1899-12-30, with the time of
 * day as its fraction. Encoding builds a day number that is 1 on 0001-01-01 and subtracts
 * DateDelta; decoding adds it back and peels off cycles of 400, 100, 4 and 1 years. The Try
 * functions report bad input by returning false, which EncodeDate and EncodeTime turn into
 * EConvertError. Now takes date and time from a single clock reading.
 */
#include "host/datetime.h"

#include <sys/time.h>

#include <cmath>
#include <ctime>

#include "host/sysutils.h"

namespace qorvel {

namespace {
constexpr int MonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                  {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
}

bool IsLeapYear(int Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

int DaysInAMonth(int Year, int Month) {
  if (Month < 1 || Month > 12) return 0;
  return MonthDays[IsLeapYear(Year) ? 1 : 0][Month - 1];
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInAMonth(Year, Month)) return false;
  const int* Days = MonthDays[IsLeapYear(Year) ? 1 : 0];
  int32_t D = Day;
  for (int M = 0; M < Month - 1; ++M) D += Days[M];
  int32_t Y = Year - 1;
  // For 1899-12-30, D is 364 and Y is 1898, so 692770 + 474 - 18 + 4 brings D to 693594 and Result
  // to 0.
  D += Y * 365 + Y / 4 - Y / 100 + Y / 400;  // day number, 0001-01-01 = 1
  Result = static_cast<double>(D - DateDelta);
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999) return false;
  Result = (Hour * 3600000.0 + Min * 60000.0 + Sec * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime R;
  if (!TryEncodeDate(Year, Month, Day, R)) throw EConvertError("Invalid argument to date encode");
  return R;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime R;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, R)) throw EConvertError("Invalid argument to time encode");
  return R;
}

void DecodeDate(TDateTime Date, int& Year, int& Month, int& Day) {
  // Day number with 0001-01-01 = 1. The integral part is the date also for
  // negative values: -1.25 is 1899-12-29 06:00.
  if (!(std::fabs(Date) < 3.0e6)) {
    Year = Month = Day = 0;
    return;
  }
  int64_t T = static_cast<int64_t>(std::trunc(Date)) + DateDelta;
  if (T <= 0) {
    Year = Month = Day = 0;
    return;
  }
  constexpr int64_t D1 = 365, D4 = D1 * 4 + 1, D100 = D4 * 25 - 1, D400 = D100 * 4 + 1;
  --T;
  int64_t Y = 1;
  Y += (T / D400) * 400;
  T %= D400;
  int64_t I = T / D100;
  int64_t D = T % D100;
  // The last day of a 400-year cycle divides to I = 4, D = 0; stepping back keeps it in the fourth
  // century, as day 36524.
  if (I == 4) { --I; D += D100; }
  Y += I * 100;
  Y += (D / D4) * 4;
  D %= D4;
  I = D / D1;
  D %= D1;
  // Likewise the last day of a leap year: day 1460 of a four-year cycle becomes year index 3, day
  // 365, which is 31 December.
  if (I == 4) { --I; D += D1; }
  Y += I;
  const int* Days = MonthDays[IsLeapYear(static_cast<int>(Y)) ? 1 : 0];
  int M = 0;
  while (D >= Days[M]) { D -= Days[M]; ++M; }
  Year = static_cast<int>(Y);
  Month = M + 1;
  Day = static_cast<int>(D) + 1;
}

void DecodeTime(TDateTime Time, int& Hour, int& Min, int& Sec, int& MSec) {
  if (!std::isfinite(Time)) {
    Hour = Min = Sec = MSec = 0;
    return;
  }
  double Frac = std::fabs(Time - std::trunc(Time));
  int64_t Ms = static_cast<int64_t>(std::llround(Frac * MSecsPerDay));
  // Rounding can reach a full day, which would decode as hour 24.
  if (Ms >= MSecsPerDay) Ms = MSecsPerDay - 1;
  Hour = static_cast<int>(Ms / 3600000);
  Min = static_cast<int>(Ms / 60000 % 60);
  Sec = static_cast<int>(Ms / 1000 % 60);
  MSec = static_cast<int>(Ms % 1000);
}

int DayOfWeek(TDateTime Date) {
  if (!(std::fabs(Date) < 3.0e6)) return 0;
  int64_t D = static_cast<int64_t>(std::trunc(Date)) + DateDelta;  // 0001-01-01 was a Monday
  // The second % keeps the result in 1..7 for a negative D.
  return static_cast<int>(((D % 7) + 7) % 7) + 1;
}

TDateTime Now() {
  timeval Tv{};
  gettimeofday(&Tv, nullptr);
  std::tm Tm{};
  time_t S = Tv.tv_sec;
  localtime_r(&S, &Tm);
  TDateTime D = EncodeDate(Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday);
  TDateTime T;
  // A leap second arrives as 60, which TryEncodeTime would reject, leaving T unset.
  TryEncodeTime(Tm.tm_hour, Tm.tm_min, Tm.tm_sec > 59 ? 59 : Tm.tm_sec, static_cast<int>(Tv.tv_usec / 1000), T);
  return D + T;
}

}  // namespace qorvel
