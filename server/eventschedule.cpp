#include "server/eventschedule.h"

#include <cmath>

#include "foundation/dateutils.h"

namespace qorvel {

namespace {

constexpr double FirstCalendarDay = -693593.0;  // 0001-01-01
constexpr double LastCalendarDay = 2958465.0;   // 9999-12-31

// Values beyond any calendar date are clamped so that the integer
// conversions stay defined; such an event simply never falls due.
double Clamped(TDateTime Value) {
  if (!std::isfinite(Value)) return 0.0;
  if (Value > 1e9) return 1e9;
  if (Value < -1e9) return -1e9;
  return Value;
}

// Weekdays 1 Sunday .. 7 Saturday on the whole day count, which is
// meaningful for every date (DayOfWeek of the host wants a valid calendar
// date).
int32_t WeekDayOfDay(int64_t Day) {
  // Day 0 (1899-12-30) was a Saturday.
  int64_t R = (Day + 6) % 7;
  if (R < 0) R += 7;
  return static_cast<int32_t>(R) + 1;
}

bool MonthlyDayHolds(const TConfigEvent& Event, TDateTime Now) {
  if (Now < FirstCalendarDay || Now >= LastCalendarDay + 1.0) return false;
  if (Event.FDayOfMonth >= 1 && Event.FDayOfMonth <= 31) {
    int Year = 0, Month = 0, Day = 0;
    DecodeDate(Now, Year, Month, Day);
    return Day == Event.FDayOfMonth;
  }
  if (Event.FDayOfWeek < 1 || Event.FDayOfWeek > 7) return false;
  return IsDayofMonth(Now, Event.FDayOfMonth, Event.FDayOfWeek);
}

bool DatesHold(const TConfigEvent& Event, int64_t Today) {
  return Today >= EventDayOf(Event.FStartDate) && Today <= EventDayOf(Event.FEndDate);
}

bool TimesHold(const TConfigEvent& Event, int64_t TimeOfDay) {
  return TimeOfDay >= EventTimeOf(Event.FStartTime) && TimeOfDay <= EventTimeOf(Event.FEndTime);
}

}  // namespace

int64_t EventDayOf(TDateTime Value) { return static_cast<int64_t>(std::trunc(Clamped(Value))); }

int64_t EventTimeOf(TDateTime Value) {
  const double V = Clamped(Value);
  const int64_t MSec = std::llround(std::fabs(V - std::trunc(V)) * MSecsPerDay);
  // A fraction that rounds up to a whole day is the day's last millisecond.
  return MSec >= MSecsPerDay ? MSecsPerDay - 1 : MSec;
}

bool EventWindowHolds(const TConfigEvent& Event, TDateTime Now) {
  return TimesHold(Event, EventTimeOf(Now)) && DatesHold(Event, EventDayOf(Now));
}

bool IsEventDue(const TConfigEvent& Event, TDateTime Now) {
  const int64_t Interval = Event.FInterval;
  switch (static_cast<TEventRunType>(Event.FRunType)) {
    case TEventRunType::rtOnce:
      return Event.FLastRun == 0.0 && EventWindowHolds(Event, Now);
    case TEventRunType::rtHourly:
      return GetHoursBetween(Event.FLastRun, Now) >= Interval && EventWindowHolds(Event, Now);
    case TEventRunType::rtDaily:
      return GetDaysBetween(Event.FLastRun, Now) >= Interval && EventWindowHolds(Event, Now);
    case TEventRunType::rtWeekly: {
      if (GetWeeksBetween(Event.FLastRun, Now) < Interval) return false;
      if (!Event.FDays[static_cast<size_t>(WeekDayOfDay(EventDayOf(Now)) - 1)]) return false;
      return EventWindowHolds(Event, Now);
    }
    case TEventRunType::rtMonthly: {
      const int64_t Today = EventDayOf(Now);
      if (Today <= EventDayOf(Event.FLastRun)) return false;
      if (!DatesHold(Event, Today)) return false;
      // Outside the calendar there is no month to test.
      if (Now < FirstCalendarDay || Now >= LastCalendarDay + 1.0) return false;
      int Year = 0, Month = 0, Day = 0;
      DecodeDate(Now, Year, Month, Day);
      if (!Event.FMonths[static_cast<size_t>(Month - 1)]) return false;
      return MonthlyDayHolds(Event, Now) && TimesHold(Event, EventTimeOf(Now));
    }
    case TEventRunType::rtMinute:
      return GetMinutesBetween(Event.FLastRun, Now) >= Interval && EventWindowHolds(Event, Now);
  }
  return false;
}

}  // namespace qorvel
