// The byte-range lock map of a database and what every lock of it shares:
// the lock states of a table entry, the random slot of a read lock,
// and the loop that tries a lock a bounded number of times without ever
// waiting inside the operating system.
//
// Lock file: [F - 65535, F) holds the lock-file read slots (the write lock
// covers them all); the 4096 bytes below hold one transaction byte per table
// ID (the directory transaction lock covers them all); below those, every
// table has a 65535-byte region that its readers take one byte of and its
// writer takes whole, tables side by side downwards, and the directory
// transaction-write lock covers the regions of all 4096 tables. Data file: one
// byte per record below the top (the table lock covers them all), then the
// semaphore bytes. The tops are the engine's lock layout values.
#pragma once

#include <cstdint>

#include "engine/dataengine.h"
#include "foundation/platform.h"
#include "foundation/records.h"

namespace qorvel {

// A database holds at most this many tables: one transaction byte each in the
// directory transaction range.
inline constexpr int32_t MaxDataTables = 4096;

// Retries and wait (milliseconds) of the lock-file read and write locks.
inline constexpr uint16_t LockFileLockRetries = 32768;
inline constexpr uint16_t LockFileLockWaitTime = 3;

// The lock states of a table entry: TLockState and TLockStates (one byte)
// come with the shared record definitions.

// A locked range: Length bytes from Offset.
struct TLockRange {
  int64_t Offset = 0;
  int64_t Length = 0;
  constexpr bool operator==(const TLockRange&) const = default;
};

// Positions of the lock map for the engine's current lock layout. TableID k is
// 1-based, as are record number n and semaphore number m. A read lock takes
// the one byte Base + Slot - 1 of its base.
namespace LockMap {

inline int64_t LockFileReadBase(const TDataEngine& E) { return E.FFileLockByte - E.FFileLockRange; }
inline TLockRange LockFileWriteRegion(const TDataEngine& E) {
  return {E.FFileLockByte - E.FFileLockRange, E.FFileLockRange};
}
inline int64_t TableReadBase(const TDataEngine& E, uint32_t TableID) {
  return E.FReadLockByte - static_cast<int64_t>(TableID) * E.FReadLockRange;
}
inline TLockRange TableWriteRegion(const TDataEngine& E, uint32_t TableID) {
  return {E.FWriteLockByte - static_cast<int64_t>(TableID) * E.FWriteLockRange, E.FWriteLockRange};
}
inline TLockRange TableTransByte(const TDataEngine& E, uint32_t TableID) {
  return {E.FTransLockByte - static_cast<int64_t>(TableID), 1};
}
inline TLockRange DirectoryTransRegion(const TDataEngine& E) {
  return {E.FTransLockByte - E.FTransLockRange, E.FTransLockRange};
}
inline TLockRange DirectoryTransWriteRegion(const TDataEngine& E) {
  return {E.FWriteLockByte - E.FTransWriteLockRange, E.FTransWriteLockRange};
}
inline TLockRange RecordLockByte(const TDataEngine& E, uint32_t RecordNum) {
  return {E.FRecordLockByte - static_cast<int64_t>(RecordNum), 1};
}
inline TLockRange TableLockRegion(const TDataEngine& E) {
  return {E.FRecordLockByte - E.FRecordLockRange, E.FRecordLockRange};
}
inline TLockRange SemaphoreLockByte(const TDataEngine& E, uint32_t SemaphoreNum) {
  return {E.FSemaphoreLockByte - static_cast<int64_t>(SemaphoreNum), 1};
}

}  // namespace LockMap

// A read-lock slot: 1 to MaxLockSlot, drawn from the process's generator (0
// is raised to 1).
inline constexpr int64_t MaxLockSlot = 65534;
uint16_t DrawLockSlot();

// Calls Attempt until it answers true, at most Retries + 1 times, sleeping
// Wait milliseconds after each failure but the last. True when an attempt
// succeeded.
template <class TAttempt>
bool RetryLock(uint16_t Retries, uint16_t Wait, TAttempt&& Attempt) {
  for (uint32_t Failures = 0;; ++Failures) {
    if (Attempt()) return true;
    if (Failures >= Retries) return false;
    OSSleep(Wait);
  }
}

}  // namespace qorvel
