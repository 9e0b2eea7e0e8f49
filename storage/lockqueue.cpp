#include "storage/lockqueue.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace qorvel {

struct TLockQueueEntry {
  TLockRange Range;
  bool Shared = false;
  // No earlier waiter of the file wants a range that this one must wait
  // behind; once set it stays set (waiters only leave the queue before it).
  bool MayTry = false;
  // A release (or the turn) came since the waiter last looked.
  bool Woken = false;
  // Periods spent on another process's lock by the waiters ahead.
  uint32_t Credits = 0;
  std::condition_variable Wake;
  std::list<TLockQueueEntry*>::iterator Place;
  std::map<TLockQueueFile, std::list<TLockQueueEntry*>>::iterator Queue;
};

namespace {

// Every queue of the process under one mutex: the work under it is a walk
// of one file's waiters, and it is taken only while somebody waits.
struct TLockQueues {
  std::mutex Mutex;
  std::map<TLockQueueFile, std::list<TLockQueueEntry*>> Files;
  std::atomic<int32_t> Waiters{0};
};

TLockQueues& Queues() {
  // Never destroyed: threads may still be leaving a queue at exit.
  static auto* Q = new TLockQueues();
  return *Q;
}

bool Overlaps(const TLockRange& A, const TLockRange& B) {
  return A.Offset <= B.Offset + (B.Length - 1) && B.Offset <= A.Offset + (A.Length - 1);
}

// Whether a waiter for (Range, Shared) must let the earlier waiter E go first.
bool HeldUpBy(const TLockQueueEntry& E, const TLockRange& Range, bool Shared) {
  return Overlaps(E.Range, Range) && !(E.Shared && Shared);
}

bool NothingAhead(const std::list<TLockQueueEntry*>& List, std::list<TLockQueueEntry*>::iterator Place) {
  const TLockQueueEntry& W = **Place;
  for (auto It = List.begin(); It != Place; ++It)
    if (HeldUpBy(**It, W.Range, W.Shared)) return false;
  return true;
}

}  // namespace

TLockQueueTurn::TLockQueueTurn(const TLockQueueFile& File, TLockRange Range, bool Shared) {
  auto Entry = std::make_unique<TLockQueueEntry>();
  Entry->Range = Range;
  Entry->Shared = Shared;
  TLockQueues& Q = Queues();
  std::lock_guard<std::mutex> Guard(Q.Mutex);
  auto Queue = Q.Files.try_emplace(File).first;
  auto& List = Queue->second;
  try {
    Entry->Place = List.insert(List.end(), Entry.get());
  } catch (...) {
    if (List.empty()) Q.Files.erase(Queue);
    throw;
  }
  Entry->Queue = Queue;
  Entry->MayTry = NothingAhead(List, Entry->Place);
  Q.Waiters.fetch_add(1);
  FEntry = Entry.release();
}

TLockQueueTurn::~TLockQueueTurn() {
  TLockQueues& Q = Queues();
  {
    std::lock_guard<std::mutex> Guard(Q.Mutex);
    auto& List = FEntry->Queue->second;
    auto Next = List.erase(FEntry->Place);
    // Those behind that this waiter held up may now be free to try.
    for (auto It = Next; It != List.end(); ++It) {
      TLockQueueEntry& W = **It;
      if (W.MayTry || !HeldUpBy(*FEntry, W.Range, W.Shared) || !NothingAhead(List, It)) continue;
      W.MayTry = true;
      W.Woken = true;
      W.Wake.notify_one();
    }
    if (List.empty()) Q.Files.erase(FEntry->Queue);
    Q.Waiters.fetch_sub(1);
  }
  delete FEntry;
}

bool TLockQueueTurn::AwaitTurn(uint16_t Retries, uint32_t& Periods) {
  TLockQueues& Q = Queues();
  std::unique_lock<std::mutex> Guard(Q.Mutex);
  while (!FEntry->MayTry) {
    if (FEntry->Credits > Retries) {
      Periods = FEntry->Credits;
      return false;
    }
    FEntry->Wake.wait(Guard);
  }
  Periods = FEntry->Credits;
  FEntry->Woken = false;
  return true;
}

bool TLockQueueTurn::Pause(std::chrono::steady_clock::time_point Until) {
  TLockQueues& Q = Queues();
  std::unique_lock<std::mutex> Guard(Q.Mutex);
  FEntry->Wake.wait_until(Guard, Until, [&] { return FEntry->Woken; });
  const bool Woken = FEntry->Woken;
  FEntry->Woken = false;
  return !Woken;
}

void TLockQueueTurn::CreditWaitersBehind() {
  TLockQueues& Q = Queues();
  std::lock_guard<std::mutex> Guard(Q.Mutex);
  auto& List = FEntry->Queue->second;
  for (auto It = std::next(FEntry->Place); It != List.end(); ++It) {
    TLockQueueEntry& W = **It;
    if (W.MayTry || !HeldUpBy(*FEntry, W.Range, W.Shared)) continue;
    ++W.Credits;
    W.Wake.notify_one();
  }
}

bool LockQueueHoldsUp(const TLockQueueFile& File, TLockRange Range, bool Shared) {
  TLockQueues& Q = Queues();
  if (Q.Waiters.load() == 0) return false;
  std::lock_guard<std::mutex> Guard(Q.Mutex);
  auto Found = Q.Files.find(File);
  if (Found == Q.Files.end()) return false;
  for (const TLockQueueEntry* E : Found->second)
    if (HeldUpBy(*E, Range, Shared)) return true;
  return false;
}

void LockQueueReleased(const TLockQueueFile& File, TLockRange Range) {
  TLockQueues& Q = Queues();
  if (Q.Waiters.load() == 0) return;
  std::lock_guard<std::mutex> Guard(Q.Mutex);
  auto Found = Q.Files.find(File);
  if (Found == Q.Files.end()) return;
  for (TLockQueueEntry* E : Found->second) {
    if (!E->MayTry || !Overlaps(E->Range, Range)) continue;
    E->Woken = true;
    E->Wake.notify_one();
  }
}

int32_t LockQueueWaiters() { return Queues().Waiters.load(); }

}  // namespace qorvel
