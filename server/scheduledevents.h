// The server's scheduled events: a check once a minute that launches every
// due event on a thread of its own, which asks the application to run it
// and records the outcome in the log and, on completion, the event's last
// run.
//
// Event threads are kept and joined: finished ones at the next launch, the
// rest when the scheduler stops, so nothing an event thread uses is freed
// under it. The clock is injected so that tests can walk through months of
// checks without waiting for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/threadtimer.h"
#include "server/configuration.h"
#include "server/serverlog.h"

namespace qorvel {

// Runs the named event for the application; Completed starts false and
// stays false when nobody handles it.
using TScheduledEventRunner = std::function<void(const std::string& EventName, bool& Completed)>;
// The local date and time now.
using TScheduledEventClock = std::function<TDateTime()>;

inline constexpr uint32_t ScheduledEventCheckInterval = 60000;  // ms

class TScheduledEvents {
public:
  // Clock empty: the host's local time. The timer stays off until Start.
  TScheduledEvents(TServerConfiguration& Configuration, TScheduledEventRunner Runner, TServerLogSink Log,
                   TScheduledEventClock Clock = {});
  ~TScheduledEvents();  // Stop
  TScheduledEvents(const TScheduledEvents&) = delete;
  TScheduledEvents& operator=(const TScheduledEvents&) = delete;

  // Checks every Interval milliseconds from now on.
  void Start(uint32_t Interval = ScheduledEventCheckInterval);
  // Ends the checks, launches no more events and waits for every running
  // event's thread.
  void Stop();

  // Checks every configured event once, in name order, and launches each
  // due one that is not in progress; an event deleted meanwhile is skipped.
  void CheckForScheduledEvents();
  // Starts one event's run on a new thread (none once stopping).
  void LaunchScheduledEvent(const std::string& EventName);
  // Waits for every event thread launched so far.
  void WaitForEvents();

private:
  struct TEventThread {
    std::thread Thread;
    std::atomic<bool> Finished{false};
  };
  void Execute(const std::string& EventName);
  void Log(TLogCategory Category, const std::string& Text);
  TDateTime Clock();

  TServerConfiguration& FConfiguration;
  TScheduledEventRunner FRunner;
  TServerLogSink FLog;
  TScheduledEventClock FClock;
  TThreadTimer FTimer;
  std::mutex FThreadsSection;
  std::list<std::unique_ptr<TEventThread>> FThreads;
  std::atomic<bool> FStopping{false};
};

}  // namespace qorvel
