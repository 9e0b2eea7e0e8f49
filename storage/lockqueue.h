// Turns for the byte-range locks of this process: threads that wait for
// overlapping ranges of one file take them in the order they came. The
// locks themselves are never taken in the operating system's wait: every
// attempt is tried, and between attempts a waiter sleeps in our own code.
// What the queue adds is who may try, and when.
//
// A waiter joins the queue of its file (by device and inode, or the shared
// object of an in-memory file) with the range it wants. It may try only
// while no earlier waiter of an overlapping range is queued (two shared
// waiters, the readers of one region, do not hold each other up). A waiter
// that may try counts the periods of Wait that run out without the lock; one
// behind others counts nothing, except the periods that those ahead of it
// spend on a range held by another process, which it waits out too. A release
// of an overlapping range in this process wakes the waiters that may try at
// once instead of at the end of their period. Between processes nothing
// changes: the same bytes are locked, with the same bounded tries.
#pragma once

#include <chrono>
#include <cstdint>

#include "storage/lockfile.h"

namespace qorvel {

// The file that a queue belongs to: the device and inode of a disk file, or
// (Device all ones) the address of an in-memory file's shared object.
struct TLockQueueFile {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  constexpr bool operator==(const TLockQueueFile&) const = default;
  constexpr auto operator<=>(const TLockQueueFile&) const = default;
};

struct TLockQueueEntry;

// One thread's place in the queue of a file, from construction (at the end
// of the queue) to destruction (out of it, waking those it held up).
class TLockQueueTurn {
public:
  TLockQueueTurn(const TLockQueueFile& File, TLockRange Range, bool Shared);
  ~TLockQueueTurn();
  TLockQueueTurn(const TLockQueueTurn&) = delete;
  TLockQueueTurn& operator=(const TLockQueueTurn&) = delete;

  // Waits, counting nothing of its own, until this waiter may try; false
  // when the periods that those ahead spent on a range held by another
  // process pass Retries first. Periods then holds those periods.
  bool AwaitTurn(uint16_t Retries, uint32_t& Periods);
  // Sleeps until Until or until a release of an overlapping range in this
  // process; true when Until came.
  bool Pause(std::chrono::steady_clock::time_point Until);
  // After a period ran out on a range held by another process: those behind
  // this waiter that want an overlapping range count it too.
  void CreditWaitersBehind();

private:
  TLockQueueEntry* FEntry;
};

// True when a thread of this process waits for a range of File that
// overlaps Range and that a new waiter for Range (Shared or not) would have
// to wait behind; a waiter that is not held up tries at once, queueing only
// when that try fails.
bool LockQueueHoldsUp(const TLockQueueFile& File, TLockRange Range, bool Shared);
// A range of File was released in this process: the waiters for an
// overlapping range that may try are woken to try at once.
void LockQueueReleased(const TLockQueueFile& File, TLockRange Range);
// The threads now waiting in every queue (for tests).
int32_t LockQueueWaiters();

// The queued form of RetryLock for a lock of File: Attempt is tried at once
// unless waiters of this process for an overlapping range came first; then
// the caller waits for its turn, and from there tries at every release of an
// overlapping range here and at the end of every period of Wait, giving up
// after Retries periods have run out. HeldHere answers whether a range that
// overlaps Range is held in this process (after a failed attempt: when it is
// not, another process holds the lock). A waiter alone with the lock sleeps
// as RetryLock does.
template <class TAttempt, class THeldHere>
bool QueuedRetryLock(const TLockQueueFile& File, TLockRange Range, bool Shared, uint16_t Retries, uint16_t Wait,
                     TAttempt&& Attempt, THeldHere&& HeldHere) {
  if (!LockQueueHoldsUp(File, Range, Shared) && Attempt()) return true;
  TLockQueueTurn Turn(File, Range, Shared);
  uint32_t Periods = 0;
  if (!Turn.AwaitTurn(Retries, Periods)) return false;
  // The turn starts with a try, also right after a try that found nobody
  // ahead: a release between that try and joining woke nobody.
  for (;;) {
    if (Attempt()) return true;
    const bool Foreign = !HeldHere();
    if (Periods >= Retries) return false;
    const auto PeriodEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(Wait);
    while (!Turn.Pause(PeriodEnd))
      if (Attempt()) return true;
    ++Periods;
    if (Foreign) Turn.CreditWaitersBehind();
  }
}

}  // namespace qorvel
