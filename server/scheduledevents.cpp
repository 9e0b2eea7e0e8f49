/*
 * Launches configured events when they fall due and sees each run through to its log entry. A
 * timer check picks the due events, and each gets a thread that calls the runner and records the
 * result. The in-progress mark in the configuration ties both ends together: the launch sets it,
 * the event's thread clears it, and checks skip the event in between. The mutex guards the thread
 * list, but joins happen outside it.
 */
#include "server/scheduledevents.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "server/eventschedule.h"

namespace qorvel {

namespace {

// Events run a little below the threads that serve clients; a thread may
// always lower its own priority, so a refusal is only ignored.
void LowerThisThread() {
  const auto Tid = static_cast<id_t>(syscall(SYS_gettid));
  // getpriority can rightly return -1, so only errno tells an error apart, and it must be cleared
  // first.
  errno = 0;
  const int Current = getpriority(PRIO_PROCESS, Tid);
  // Adds 2 up to the limit of 19: 0 becomes 2, and 18 becomes 19.
  if (errno == 0) (void)setpriority(PRIO_PROCESS, Tid, Current + 2 > 19 ? 19 : Current + 2);
}

std::string EventText(const std::string& Name, const char* What) {
  return "Scheduled event " + Name + " " + What;
}

}  // namespace

TScheduledEvents::TScheduledEvents(TServerConfiguration& Configuration, TScheduledEventRunner Runner,
                                   TServerLogSink Log, TScheduledEventClock Clock)
    : FConfiguration(Configuration), FRunner(std::move(Runner)), FLog(std::move(Log)), FClock(std::move(Clock)) {}

TScheduledEvents::~TScheduledEvents() { Stop(); }

void TScheduledEvents::Start(uint32_t Interval) {
  // Cleared so that a scheduler that was stopped can start again.
  FStopping = false;
  FTimer.SetInterval(Interval);
  FTimer.SetOnTimer([this](TThreadTimer*) { CheckForScheduledEvents(); });
  FTimer.SetEnabled(true);
}

void TScheduledEvents::Stop() {
  // Set first, so a running check gives up at its next event.
  FStopping = true;
  // Waits for a check in progress, so no launch follows the join below.
  FTimer.SetEnabled(false);
  WaitForEvents();
}

TDateTime TScheduledEvents::Clock() { return FClock ? FClock() : Now(); }

void TScheduledEvents::Log(TLogCategory Category, const std::string& Text) {
  if (FLog) FLog(Category, TLogEventType::leScheduledEvent, Text);
}

void TScheduledEvents::CheckForScheduledEvents() {
  std::vector<std::string> Names;
  FConfiguration.GetEventList(Names);
  for (const std::string& Name : Names) {
    if (FStopping) return;
    TConfigEvent E;
    bool InProgress = false;
    if (!FConfiguration.GetEvent(Name, E.FDescription, E.FRunType, E.FStartDate, E.FEndDate, E.FStartTime,
                                 E.FEndTime, E.FInterval, E.FDays, E.FDayOfMonth, E.FDayOfWeek, E.FMonths,
                                 E.FLastRun, InProgress))
      continue;
    if (InProgress) continue;
    if (IsEventDue(E, Clock())) LaunchScheduledEvent(Name);
  }
}

void TScheduledEvents::LaunchScheduledEvent(const std::string& EventName) {
  std::list<std::unique_ptr<TEventThread>> Done;
  {
    std::lock_guard Guard(FThreadsSection);
    // Tested under the lock: a launch either adds its thread before WaitForEvents takes the list,
    // or sees the flag set by Stop.
    if (FStopping) return;
    for (auto It = FThreads.begin(); It != FThreads.end();) {
      // Taken before the splice, after which It belongs to Done.
      auto Next = std::next(It);
      if ((*It)->Finished) Done.splice(Done.end(), FThreads, It);
      It = Next;
    }
    // The event is marked before its thread exists, so that a check that
    // follows at once cannot launch it a second time.
    if (!FConfiguration.ModifyEventInProgress(EventName, true, Clock())) return;
    auto T = std::make_unique<TEventThread>();
    TEventThread* Raw = T.get();
    FThreads.push_back(std::move(T));
    try {
      Raw->Thread = std::thread([this, Raw, EventName] {
        LowerThisThread();
        Execute(EventName);
        Raw->Finished = true;
      });
    } catch (...) {
      // An entry without a running thread cannot be joined, so it goes, and the mark is cleared to
      // let a later check try again.
      FThreads.pop_back();
      FConfiguration.ModifyEventInProgress(EventName, false);
      throw;
    }
  }
  for (auto& T : Done) T->Thread.join();
}

void TScheduledEvents::WaitForEvents() {
  std::list<std::unique_ptr<TEventThread>> All;
  {
    std::lock_guard Guard(FThreadsSection);
    All.swap(FThreads);
  }
  for (auto& T : All) T->Thread.join();
}

void TScheduledEvents::Execute(const std::string& EventName) {
  Log(TLogCategory::lcInformation, EventText(EventName, "started"));
  try {
    bool Completed = false;
    if (FRunner) FRunner(EventName, Completed);
    if (Completed) {
      FConfiguration.ModifyEventLastRun(EventName);
      Log(TLogCategory::lcInformation, EventText(EventName, "completed"));
    } else {
      Log(TLogCategory::lcWarning, EventText(EventName, "did not complete"));
    }
  } catch (const std::exception& E) {
    Log(TLogCategory::lcError, EventText(EventName, "error") + " [" + E.what() + "]");
  } catch (...) {
    Log(TLogCategory::lcError, EventText(EventName, "error") + " [unknown exception]");
  }
  // Reached after success, an incomplete run or a caught exception; a mark left set would keep
  // later checks from launching the event.
  FConfiguration.ModifyEventInProgress(EventName, false);
}

}  // namespace qorvel
