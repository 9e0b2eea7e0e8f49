#include "foundation/threadtimer.h"

#include <chrono>

namespace qorvel {

TTimerThread::TTimerThread(TThreadTimer* Timer, uint32_t Interval)
    : FEvent(std::make_shared<TEvent>()), FTimer(Timer), FInterval(Interval) {}

void TTimerThread::Start() {
  // The thread waits for this lock before its first tick, so it sees its
  // own std::thread object in place; the local reference keeps the lock
  // alive for the unlock even when the first tick frees this object.
  const std::shared_ptr<TEvent> Event = FEvent;
  std::lock_guard<std::mutex> Guard(Event->Lock);
  FThread = std::thread(&TTimerThread::Execute, Event, FTimer, FInterval);
}

TTimerThread::~TTimerThread() { Stop(); }

void TTimerThread::Stop() {
  {
    std::lock_guard<std::mutex> Guard(FEvent->Lock);
    FEvent->Stopped = true;
  }
  FEvent->Signal.notify_all();
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id())
    FThread.detach();  // stopped from its own handler: it ends when the handler returns
  else
    FThread.join();
}

void TTimerThread::Execute(std::shared_ptr<TEvent> Event, TThreadTimer* Timer, uint32_t Interval) {
  const auto Wait = std::chrono::milliseconds(Interval);
  std::unique_lock<std::mutex> Guard(Event->Lock);
  for (;;) {
    auto Deadline = std::chrono::steady_clock::now() + Wait;
    if (Event->Signal.wait_until(Guard, Deadline, [&] { return Event->Stopped; })) return;
    Guard.unlock();
    // Once the handler returns, the timer is touched again only through the
    // stop flag: a stop from inside the handler may have freed the timer.
    Timer->FireTimer();
    Guard.lock();
    if (Event->Stopped) return;
  }
}

TThreadTimer::~TThreadTimer() {
  FEnabled = false;
  StopThread();
}

void TThreadTimer::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  StopThread();
  FEnabled = Value;
  UpdateTimer();
}

void TThreadTimer::SetInterval(uint32_t Value) {
  if (Value == FInterval) return;
  StopThread();
  FInterval = Value;
  UpdateTimer();
}

void TThreadTimer::SetOnTimer(TTimerEvent Value) {
  // The running thread is stopped before the handler changes, so that a
  // tick never reads the handler while it is being replaced.
  StopThread();
  FOnTimer = std::move(Value);
  UpdateTimer();
}

void TThreadTimer::FireTimer() {
  // A copy, because the handler may replace itself or free the timer.
  TTimerEvent Handler = FOnTimer;
  if (Handler) Handler(this);
}

void TThreadTimer::StopThread() {
  if (FThread) {
    std::unique_ptr<TTimerThread> Old = std::move(FThread);
    Old->Stop();
  }
}

void TThreadTimer::UpdateTimer() {
  StopThread();
  if (FInterval == 0 || !FEnabled || !FOnTimer) return;
  // Started only once the timer holds it: a first tick whose handler frees
  // or stops the timer then finds the thread to let go, and nothing here
  // touches the timer after the start.
  FThread = std::make_unique<TTimerThread>(this, FInterval);
  FThread->Start();
}

}  // namespace qorvel
