#include "foundation/threadtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qorvel {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTimerTest, RunsOnlyWhenEnabledWithHandlerAndInterval) {
  std::atomic<int> Ticks{0};
  TThreadTimer T;
  EXPECT_EQ(T.Interval(), 1000u);
  EXPECT_FALSE(T.Enabled());
  T.SetInterval(2);
  T.SetOnTimer([&](TThreadTimer* Sender) {
    EXPECT_EQ(Sender, &T);
    ++Ticks;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Ticks.load(), 0);
  T.SetEnabled(true);
  while (Ticks.load() < 3) std::this_thread::sleep_for(1ms);
  T.SetInterval(0);  // stops, and no tick comes after the setter returns
  const int After = Ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Ticks.load(), After);
  T.SetInterval(2);
  T.SetOnTimer(T.OnTimer());  // the same handler again restarts it
  while (Ticks.load() < After + 3) std::this_thread::sleep_for(1ms);
}

TEST(ThreadTimerTest, StoppedWhileTheHandlerRuns) {
  for (int Round = 0; Round < 20; ++Round) {
    std::atomic<bool> InHandler{false};
    std::atomic<int> Finished{0};
    auto* T = new TThreadTimer;
    T->SetInterval(1);
    T->SetOnTimer([&](TThreadTimer* Sender) {
      InHandler = true;
      std::this_thread::sleep_for(5ms);
      (void)Sender->Interval();  // the timer is still alive here
      ++Finished;
    });
    T->SetEnabled(true);
    while (!InHandler.load()) std::this_thread::yield();
    if (Round % 2 == 0)
      T->SetEnabled(false);  // waits for the running handler
    delete T;  // never while a tick is under way
    EXPECT_GE(Finished.load(), 1);
  }
}

// Timers enabled from several threads at once, each freed by its own first
// tick: under load that tick can come before the setter that started it
// has returned.
TEST(ThreadTimerTest, FreedFromItsOwnHandler) {
  constexpr int Starters = 4, Rounds = 10;
  std::atomic<int> Freed{0};
  std::vector<std::thread> Threads;
  for (int I = 0; I < Starters; ++I)
    Threads.emplace_back([&Freed] {
      for (int Round = 0; Round < Rounds; ++Round) {
        std::atomic<bool> Done{false};
        auto* T = new TThreadTimer;
        T->SetInterval(1);
        T->SetOnTimer([&Done](TThreadTimer* Sender) {
          delete Sender;
          Done = true;
        });
        T->SetEnabled(true);
        while (!Done.load()) std::this_thread::sleep_for(1ms);
        ++Freed;
      }
    });
  for (std::thread& Thread : Threads) Thread.join();
  EXPECT_EQ(Freed.load(), Starters * Rounds);
  std::this_thread::sleep_for(10ms);  // the let-go threads end without touching their timers
}

TEST(ThreadTimerTest, RestartedFromItsOwnHandler) {
  std::atomic<int> Ticks{0};
  TThreadTimer T;
  T.SetInterval(1);
  T.SetOnTimer([&Ticks](TThreadTimer* Sender) {
    if (++Ticks == 2) Sender->SetInterval(2);  // replaces the thread it runs on
  });
  T.SetEnabled(true);
  while (Ticks.load() < 5) std::this_thread::sleep_for(1ms);
  T.SetEnabled(false);
}

}  // namespace
}  // namespace qorvel
