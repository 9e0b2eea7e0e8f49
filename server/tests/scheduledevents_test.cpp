/*
 * Checks when an event may run and what the scheduler does with it once it has run. The
 * EventSchedule tests call IsEventDue directly on hand-made events and fixed times; RunDaily turns
 * that into a simulation by feeding each started run back as the last run. The ScheduledEventsTest
 * tests store events in a real configuration, drive TScheduledEvents with a clock they set
 * themselves, and read the outcome back from that configuration and from the captured log. Runs
 * happen on other threads, so these tests wait for them or stop the scheduler before judging the
 * result.
 */
#include "server/scheduledevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/dateutils.h"
#include "server/eventschedule.h"
#include "server/tests/configfixture.h"

namespace qorvel {

namespace {

// A date is a whole number of days and a time a fraction of one, so the two simply add up. The
// default, noon, is exactly half a day and adds and compares without rounding.
TDateTime At(int Y, int M, int D, int H = 12, int Min = 0, int S = 0) {
  return EncodeDate(Y, M, D) + EncodeTime(H, Min, S, 0);
}

// Open every day of this century, all day long.
TConfigEvent OpenEvent(TEventRunType Type, uint16_t Interval = 0) {
  TConfigEvent E;
  E.FRunType = static_cast<uint8_t>(Type);
  E.FStartDate = EncodeDate(2000, 1, 1);
  E.FEndDate = EncodeDate(2099, 12, 31);
  E.FStartTime = 0;
  // The window reaches the last millisecond of the day, so it hides no check and a test sees only
  // the rule it is after.
  E.FEndTime = EncodeTime(23, 59, 59, 999);
  E.FInterval = Interval;
  E.FDays.fill(true);
  E.FMonths.fill(true);
  return E;
}

// Days 1 to 31 are plain dates and need no weekday, hence the default 0. The tests below also pass
// 33 with 3 for the second Tuesday and 36 with 6 for the last Friday; weekdays count from 1 for
// Sunday.
TConfigEvent Monthly(uint8_t DayOfMonth, uint8_t DayOfWeek = 0) {
  TConfigEvent E = OpenEvent(TEventRunType::rtMonthly);
  E.FDayOfMonth = DayOfMonth;
  E.FDayOfWeek = DayOfWeek;
  return E;
}

// Checks once a day at noon from First to Last inclusive, completing every
// run it starts; the days on which one started.
std::vector<TDateTime> RunDaily(TConfigEvent E, TDateTime First, TDateTime Last) {
  std::vector<TDateTime> Runs;
  // Day keeps the time of day of First, so a Last with an earlier time would lose its final check.
  // Whole steps from noon stay exact, which lets the tests compare runs for equality.
  for (TDateTime Day = First; Day <= Last; Day += 1.0)
    if (IsEventDue(E, Day)) {
      Runs.push_back(Day);
      // E is a copy, so recording the run here postpones the next one without changing the
      // caller's event.
      E.FLastRun = Day;
    }
  return Runs;
}

int DayOf(TDateTime T) {
  int Y, M, D;
  DecodeDate(T, Y, M, D);
  return D;
}

}  // namespace

TEST(EventSchedule, IntervalRulesCountWholeUnitsAcrossMonthAndYearEnds) {
  struct TCase {
    const char* Name;
    TEventRunType Type;
    uint16_t Interval;
    TDateTime LastRun;
    TDateTime Now;
    bool Due;
  };
  // A LastRun of 0 means never run. What counts is elapsed time, not a new hour or date: from
  // 10:00:30 to 11:00:29 is one second short of an hour. Two days after February 28 is March 1 in
  // 2024, but in 2023 March 1 is only one day later. A last run that lies after Now is not due.
  const TCase Cases[] = {
      {"once never run", TEventRunType::rtOnce, 0, 0, At(2026, 5, 1), true},
      {"once run", TEventRunType::rtOnce, 0, At(2026, 4, 1), At(2026, 5, 1), false},
      {"hourly interval 0", TEventRunType::rtHourly, 0, At(2026, 5, 1, 12, 0, 0), At(2026, 5, 1, 12, 0, 1), true},
      {"hourly just short", TEventRunType::rtHourly, 1, At(2026, 5, 1, 10, 0, 30), At(2026, 5, 1, 11, 0, 29), false},
      {"hourly a full hour", TEventRunType::rtHourly, 1, At(2026, 5, 1, 10, 0, 30), At(2026, 5, 1, 11, 0, 30), true},
      {"hourly across midnight", TEventRunType::rtHourly, 2, At(2026, 4, 30, 23, 0), At(2026, 5, 1, 1, 0), true},
      {"daily over a month end", TEventRunType::rtDaily, 1, At(2026, 1, 31, 8), At(2026, 2, 1, 7, 59), false},
      {"daily a full day", TEventRunType::rtDaily, 1, At(2026, 1, 31, 8), At(2026, 2, 1, 8), true},
      {"daily over Feb 29", TEventRunType::rtDaily, 2, At(2024, 2, 28), At(2024, 2, 29), false},
      {"daily leap year", TEventRunType::rtDaily, 2, At(2024, 2, 28), At(2024, 3, 1), true},
      {"daily common year", TEventRunType::rtDaily, 2, At(2023, 2, 28), At(2023, 3, 1, 11, 59), false},
      {"minutes over new year", TEventRunType::rtMinute, 5, At(2026, 12, 31, 23, 58), At(2027, 1, 1, 0, 2, 59),
       false},
      {"minutes full", TEventRunType::rtMinute, 5, At(2026, 12, 31, 23, 58), At(2027, 1, 1, 0, 3), true},
      {"clock set back", TEventRunType::rtMinute, 1, At(2026, 6, 1), At(2026, 5, 31), false},
  };
  for (const TCase& C : Cases) {
    TConfigEvent E = OpenEvent(C.Type, C.Interval);
    E.FLastRun = C.LastRun;
    EXPECT_EQ(IsEventDue(E, C.Now), C.Due) << C.Name;
  }
  // A run type the check does not know must leave the event idle, even with its window wide open.
  TConfigEvent Unknown = OpenEvent(static_cast<TEventRunType>(6));
  EXPECT_FALSE(IsEventDue(Unknown, At(2026, 5, 1)));
}

TEST(EventSchedule, WindowBoundsAreInclusiveAndAnEmptyWindowNeverOpens) {
  TConfigEvent E = OpenEvent(TEventRunType::rtOnce);
  E.FStartDate = EncodeDate(2026, 3, 1) + 0.9;  // only the date part counts
  E.FEndDate = EncodeDate(2026, 3, 31);
  E.FStartTime = EncodeDate(1990, 1, 1) + EncodeTime(9, 0, 0, 0);  // only the time of day counts
  E.FEndTime = EncodeTime(17, 0, 0, 0);
  // The first moment of the first day and the last moment of the last day both count; one second
  // or one day beyond either bound does not.
  EXPECT_TRUE(IsEventDue(E, At(2026, 3, 1, 9, 0, 0)));
  EXPECT_TRUE(IsEventDue(E, At(2026, 3, 31, 17, 0, 0)));
  EXPECT_FALSE(IsEventDue(E, At(2026, 3, 31, 17, 0, 1)));
  EXPECT_FALSE(IsEventDue(E, At(2026, 3, 1, 8, 59, 59)));
  EXPECT_FALSE(IsEventDue(E, At(2026, 2, 28, 12)));
  EXPECT_FALSE(IsEventDue(E, At(2026, 4, 1, 12)));

  // An end date of 0 does not mean "no end": the window is then closed on each day tried.
  TConfigEvent NoEnd = OpenEvent(TEventRunType::rtMinute);
  NoEnd.FEndDate = 0;
  EXPECT_TRUE(RunDaily(NoEnd, At(2026, 1, 1), At(2026, 12, 31)).empty());
  // A start time after the end time does not wrap past midnight. Neither 20:00 nor 03:00 is inside
  // 18:00 to 06:00, and the loop tries all 24 hours.
  TConfigEvent Backwards = OpenEvent(TEventRunType::rtMinute);
  Backwards.FStartTime = EncodeTime(18, 0, 0, 0);
  Backwards.FEndTime = EncodeTime(6, 0, 0, 0);
  for (int H = 0; H < 24; ++H) EXPECT_FALSE(IsEventDue(Backwards, At(2026, 7, 1, H))) << H;
}

TEST(EventSchedule, WeeklyWaitsAFullWeekEvenOnAnotherChosenDay) {
  TConfigEvent E = OpenEvent(TEventRunType::rtWeekly, 1);
  E.FDays.fill(false);
  E.FDays[0] = true;  // Sunday
  E.FDays[3] = true;  // Wednesday
  // 2026-12-27 is a Sunday; the runs cross the year end.
  const auto Runs = RunDaily(E, At(2026, 12, 27), At(2027, 1, 31));
  // The Sundays are December 27 and January 3, 10, 17, 24 and 31. Each Wednesday comes only three
  // days after a run and is passed over.
  ASSERT_EQ(Runs.size(), 6u);
  EXPECT_EQ(Runs[0], At(2026, 12, 27));
  EXPECT_EQ(Runs[1], At(2027, 1, 3));  // not Wednesday 2026-12-30: a week had not passed
  for (size_t I = 1; I < Runs.size(); ++I) EXPECT_EQ(Runs[I] - Runs[I - 1], 7.0);
  for (TDateTime R : Runs) EXPECT_EQ(DayOfWeek(R), 1);

  // Interval 0 removes the waiting time, so the missing weekdays alone must keep this event from
  // running.
  TConfigEvent NoDays = OpenEvent(TEventRunType::rtWeekly, 0);
  NoDays.FDays.fill(false);
  EXPECT_TRUE(RunDaily(NoDays, At(2026, 1, 1), At(2026, 3, 1)).empty());
}

TEST(EventSchedule, MonthlyDaysThatSomeMonthsLackAreSkippedToTheNextMonthThatHasThem) {
  // The 31st: only the seven long months of 2026.
  const auto Long = RunDaily(Monthly(31), At(2026, 1, 1), At(2026, 12, 31));
  ASSERT_EQ(Long.size(), 7u);
  for (TDateTime R : Long) EXPECT_EQ(DayOf(R), 31);

  // February 29th: the leap years only, and no run on any other day.
  TConfigEvent Leap = Monthly(29);
  Leap.FMonths.fill(false);
  // Months are indexed from 0, so 1 is February.
  Leap.FMonths[1] = true;
  const auto LeapRuns = RunDaily(Leap, At(2023, 1, 1), At(2029, 12, 31));
  ASSERT_EQ(LeapRuns.size(), 2u);
  EXPECT_EQ(LeapRuns[0], At(2024, 2, 29));
  EXPECT_EQ(LeapRuns[1], At(2028, 2, 29));

  // The 30th skips February, leap year or not.
  const auto Thirtieth = RunDaily(Monthly(30), At(2024, 1, 1), At(2024, 12, 31));
  EXPECT_EQ(Thirtieth.size(), 11u);
}

TEST(EventSchedule, MonthlyRelativeDaysAndChosenMonths) {
  // Second Tuesday of each month.
  const auto Second = RunDaily(Monthly(33, 3), At(2026, 1, 1), At(2026, 12, 31));
  ASSERT_EQ(Second.size(), 12u);
  for (TDateTime R : Second) {
    EXPECT_EQ(DayOfWeek(R), 3);
    // The first Tuesday falls on day 1 to 7, so the second must fall on day 8 to 14.
    EXPECT_GE(DayOf(R), 8);
    EXPECT_LE(DayOf(R), 14);
  }
  // Last Friday, in January, February and March of a leap year.
  TConfigEvent Last = Monthly(36, 6);
  Last.FMonths.fill(false);
  Last.FMonths[0] = Last.FMonths[1] = Last.FMonths[2] = true;
  const auto LastRuns = RunDaily(Last, At(2024, 1, 1), At(2024, 12, 31));
  ASSERT_EQ(LastRuns.size(), 3u);
  EXPECT_EQ(LastRuns[0], At(2024, 1, 26));
  EXPECT_EQ(LastRuns[1], At(2024, 2, 23));
  EXPECT_EQ(LastRuns[2], At(2024, 3, 29));

  // One run per day at most, even with checks every minute.
  TConfigEvent First = Monthly(1);
  // The last run is at midnight on the 1st. A minute later the date still matches, so only the
  // recorded run holds the event back, until the next month's 1st.
  First.FLastRun = At(2026, 5, 1, 0, 0);
  EXPECT_FALSE(IsEventDue(First, At(2026, 5, 1, 0, 1)));
  EXPECT_TRUE(IsEventDue(First, At(2026, 6, 1, 0, 1)));

  // Values that name no day never fall due.
  for (auto [Dom, Dow] : {std::pair<uint8_t, uint8_t>{0, 1}, {37, 1}, {33, 0}, {33, 8}, {255, 255}})
    EXPECT_TRUE(RunDaily(Monthly(Dom, Dow), At(2026, 1, 1), At(2026, 12, 31)).empty())
        << int(Dom) << "/" << int(Dow);
}

// The scheduler against a real configuration, with a clock the test sets.
class ScheduledEventsTest : public TConfigTest {
protected:
  void SetUp() override {
    TConfigTest::SetUp();
    Config = MakeAndRead();
  }
  // A failed assertion here only leaves this helper; the test itself goes on.
  void Add(const std::string& Name, const TConfigEvent& E) {
    ASSERT_TRUE(Config->AddEvent(Name, "", E.FRunType, E.FStartDate, E.FEndDate, E.FStartTime, E.FEndTime,
                                 E.FInterval, E.FDays, E.FDayOfMonth, E.FDayOfWeek, E.FMonths));
  }
  // Takes the event from the configuration, not from the scheduler, so it shows what was really
  // recorded. It uses EXPECT because a fatal assertion cannot stand in a function that returns a
  // value.
  TConfigEvent Read(const std::string& Name) {
    TConfigEvent E;
    EXPECT_TRUE(Config->GetEvent(Name, E.FDescription, E.FRunType, E.FStartDate, E.FEndDate, E.FStartTime,
                                 E.FEndTime, E.FInterval, E.FDays, E.FDayOfMonth, E.FDayOfWeek, E.FMonths,
                                 E.FLastRun, E.FInProgress));
    return E;
  }
  std::unique_ptr<TScheduledEvents> Make(TScheduledEventRunner Runner) {
    return std::make_unique<TScheduledEvents>(
        *Config, std::move(Runner),
        [this](TLogCategory C, TLogEventType T, const std::string& Text) {
          // Entries can come from the threads of several runs at once, so writing and searching
          // share this lock.
          std::lock_guard Guard(LogSection);
          EXPECT_EQ(T, TLogEventType::leScheduledEvent);
          Entries.push_back({C, Text});
        },
        [this] { return ClockNow.load(); });
  }
  bool Entry(TLogCategory C, const std::string& Text) {
    std::lock_guard Guard(LogSection);
    for (const auto& E : Entries)
      if (E.first == C && E.second == Text) return true;
    return false;
  }

  std::unique_ptr<TServerConfiguration> Config;
  // Atomic because the test sets the clock while the scheduler's threads may read it, and one
  // runner moves it forward itself.
  std::atomic<TDateTime> ClockNow{At(2026, 3, 10, 10, 0, 30)};
  std::mutex LogSection;
  std::vector<std::pair<TLogCategory, std::string>> Entries;
};

TEST_F(ScheduledEventsTest, ACompletedRunRecordsItsStartAndPostponesTheNext) {
  // "Once" is checked first: "Repeat" moves the clock once it runs.
  Add("Repeat", OpenEvent(TEventRunType::rtHourly, 1));
  Add("Once", OpenEvent(TEventRunType::rtOnce));
  std::atomic<int> Runs{0};
  auto S = Make([&](const std::string& Name, bool& Completed) {
    ++Runs;
    // This run takes twenty minutes on the clock; its start is what counts.
    if (Name == "Repeat") ClockNow = ClockNow + 20.0 / 1440;
    Completed = true;
  });
  // Taken before the check, since the runner of "Repeat" moves the clock.
  const TDateTime Start = ClockNow;
  S->CheckForScheduledEvents();
  S->WaitForEvents();
  EXPECT_EQ(Runs, 2);
  EXPECT_EQ(Read("Repeat").FLastRun, Start);
  EXPECT_EQ(Read("Once").FLastRun, Start);
  EXPECT_FALSE(Read("Repeat").FInProgress);
  EXPECT_TRUE(Entry(TLogCategory::lcInformation, "Scheduled event Once started"));
  EXPECT_TRUE(Entry(TLogCategory::lcInformation, "Scheduled event Once completed"));

  // The start at 10:00:30 makes the next run due at 11:00:30, so this is one second early. Counted
  // from the end of the run, 10:20:30, the check at 11:00:30 would still find nothing due.
  ClockNow = At(2026, 3, 10, 11, 0, 29);
  S->CheckForScheduledEvents();
  S->WaitForEvents();
  EXPECT_EQ(Runs, 2);
  ClockNow = At(2026, 3, 10, 11, 0, 30);
  S->CheckForScheduledEvents();
  S->WaitForEvents();
  EXPECT_EQ(Runs, 3);  // the hourly one; the once event never again
  // The recorded run survives a restart: it is in the file.
  S.reset();
  // The scheduler works on this configuration and has to go first. The old configuration is then
  // freed before the new one reads the file, so the two do not exist side by side.
  Config.reset();
  Config = MakeAndRead();
  EXPECT_EQ(Read("Once").FLastRun, Start);
}

TEST_F(ScheduledEventsTest, RunsThatDoNotCompleteOrFailAreLoggedAndTriedAgain) {
  Add("Quiet", OpenEvent(TEventRunType::rtOnce));
  Add("Thrower", OpenEvent(TEventRunType::rtOnce));
  std::atomic<int> Runs{0};
  // Completed is left untouched here, which is how a run reports that it did not finish.
  auto S = Make([&](const std::string& Name, bool&) {
    ++Runs;
    if (Name == "Thrower") throw std::runtime_error("disk full");
  });
  for (int Minute = 0; Minute < 2; ++Minute) {
    S->CheckForScheduledEvents();
    S->WaitForEvents();
    // One minute on the clock. Neither event has a recorded run, so both are due again and two
    // rounds give four runs.
    ClockNow = ClockNow + 1.0 / 1440;
  }
  EXPECT_EQ(Runs, 4);
  EXPECT_TRUE(Entry(TLogCategory::lcWarning, "Scheduled event Quiet did not complete"));
  EXPECT_TRUE(Entry(TLogCategory::lcError, "Scheduled event Thrower error [disk full]"));
  for (const char* Name : {"Quiet", "Thrower"}) {
    EXPECT_EQ(Read(Name).FLastRun, 0.0) << Name;
    EXPECT_FALSE(Read(Name).FInProgress) << Name;
  }
  // Without a handler nothing completes either.
  auto None = Make({});
  None->CheckForScheduledEvents();
  None->WaitForEvents();
  EXPECT_EQ(Read("Quiet").FLastRun, 0.0);
}

TEST_F(ScheduledEventsTest, AnEventInProgressIsNotLaunchedAgainAndStopJoinsItsThread) {
  Add("Long", OpenEvent(TEventRunType::rtMinute, 0));
  std::mutex M;
  std::condition_variable Cv;
  bool Release = false, Entered = false;
  std::atomic<int> Runs{0};
  std::atomic<bool> Returned{false};
  // The runner blocks until the test sets Release, which keeps the event in progress for as long
  // as the checks below need it.
  auto S = Make([&](const std::string&, bool& Completed) {
    ++Runs;
    std::unique_lock Lock(M);
    Entered = true;
    Cv.notify_all();
    Cv.wait(Lock, [&] { return Release; });
    Lock.unlock();
    // The pause gives Stop time to be called while the run is still going. Returned is set last,
    // so finding it true after Stop shows that Stop waited for the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Completed = true;
    Returned = true;
  });
  S->CheckForScheduledEvents();
  {
    // Without this wait the checks could come before the run has begun, and would prove nothing
    // about a run in progress.
    std::unique_lock Lock(M);
    Cv.wait(Lock, [&] { return Entered; });
  }
  EXPECT_TRUE(Read("Long").FInProgress);
  // With interval 0 there is no time to wait out, so the mark of the running event has to hold
  // these checks back.
  S->CheckForScheduledEvents();
  S->CheckForScheduledEvents();
  EXPECT_EQ(Runs, 1);
  {
    std::lock_guard Lock(M);
    Release = true;
  }
  Cv.notify_all();
  S->Stop();
  EXPECT_TRUE(Returned);
  EXPECT_FALSE(Read("Long").FInProgress);
  // Once stopped, nothing is launched.
  S->CheckForScheduledEvents();
  // A launch by name must be refused after Stop just as a check is.
  S->LaunchScheduledEvent("Long");
  S->WaitForEvents();
  EXPECT_EQ(Runs, 1);
}

TEST_F(ScheduledEventsTest, TheTimerDrivesTheChecks) {
  Add("Tick", OpenEvent(TEventRunType::rtOnce));
  std::mutex M;
  std::condition_variable Cv;
  bool Ran = false;
  auto S = Make([&](const std::string&, bool& Completed) {
    Completed = true;
    std::lock_guard Lock(M);
    Ran = true;
    Cv.notify_all();
  });
  S->Start(5);
  std::unique_lock Lock(M);
  // The limit only ends a failed test; normally the runner wakes this wait as soon as it has run.
  EXPECT_TRUE(Cv.wait_for(Lock, std::chrono::seconds(30), [&] { return Ran; }));
  // A runner needs this mutex to finish, so holding it while Stop joins the threads could block
  // both.
  Lock.unlock();
  S->Stop();
  // Ran is set inside the runner, before the run is recorded. Reading after Stop makes sure the
  // record has been written.
  EXPECT_NE(Read("Tick").FLastRun, 0.0);
}

}  // namespace qorvel
