// A timer whose ticks come from a thread of its own, for processes without a
// message loop (the remote session's ping, the server's sweeps).
//
// Every stop waits for the ticking thread to end, so that no tick and no
// handler runs once Stop, a setter or the destructor has returned. The
// exception is a stop from inside the handler (the timer's own thread): that
// thread cannot wait for itself, so it is told to end and let go, and it
// touches neither the timer nor the handler again once the handler returns;
// the timer may even be freed from inside its own handler.
//
// A handler must not wait for its owner while the owner stops the timer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qorvel {

class TThreadTimer;

using TTimerEvent = std::function<void(TThreadTimer* Sender)>;

// The worker: once started, waits FInterval milliseconds on its event, ticks
// the timer on a timeout and ends when signalled.
class TTimerThread {
public:
  TTimerThread(TThreadTimer* Timer, uint32_t Interval);
  ~TTimerThread();  // Stop
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  TThreadTimer* Timer() const { return FTimer; }
  uint32_t Interval() const { return FInterval; }
  // Starts the thread; its first tick may come before Start returns.
  void Start();
  // Signals the thread and waits for it to end; from the thread itself it
  // only signals and lets the thread finish on its own.
  void Stop();

private:
  // The part the thread shares with its owner; it lives until both are done.
  struct TEvent {
    std::mutex Lock;
    std::condition_variable Signal;
    bool Stopped = false;
  };
  static void Execute(std::shared_ptr<TEvent> Event, TThreadTimer* Timer, uint32_t Interval);

  std::shared_ptr<TEvent> FEvent;
  TThreadTimer* FTimer;
  uint32_t FInterval;
  std::thread FThread;
};

class TThreadTimer {
public:
  TThreadTimer() = default;
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  uint32_t Interval() const { return FInterval; }
  void SetInterval(uint32_t Value);
  const TTimerEvent& OnTimer() const { return FOnTimer; }
  // Restarts the timer even when the handler is the same.
  void SetOnTimer(TTimerEvent Value);
  // Calls the handler with this timer as sender, when one is set.
  void FireTimer();

private:
  void StopThread();
  void UpdateTimer();

  uint32_t FInterval = 1000;
  std::unique_ptr<TTimerThread> FThread;
  TTimerEvent FOnTimer;
  bool FEnabled = false;
};

}  // namespace qorvel
