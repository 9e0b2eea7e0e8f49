/*
 * Reader and writer locks kept in one atomic counter. Each change is a compare-exchange against
 * the expected value, so a thread that got in first makes it fail rather than be overwritten.
 * Acquire on locking pairs with release on unlocking, which makes a writer's changes visible to
 * later holders.
 */
#include "foundation/lockword.h"

#include <chrono>
#include <thread>

namespace qorvel {

namespace {
void SleepMs(uint32_t Ms) {
  if (Ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}
}  // namespace

bool ReadLock(TLockWord& Word, uint32_t Count, uint32_t WaitTime) {
  for (uint32_t I = 1; I <= Count && Count != 0; ++I) {
    int32_t V = Word.load(std::memory_order_relaxed);
    if (V >= 0) {
      // A lost exchange uses up the try and is retried at once.
      if (Word.compare_exchange_strong(V, V + 1, std::memory_order_acquire)) return true;
    } else if (Count > 1) {
      SleepMs(WaitTime);
    }
    // With Count at UINT32_MAX the increment would wrap to 0 and the loop would never end.
    if (I == UINT32_MAX) break;
  }
  return false;
}

bool ReadUnlock(TLockWord& Word) {
  for (uint32_t I = 0; I < UINT32_MAX; ++I) {
    int32_t V = Word.load(std::memory_order_relaxed);
    if (V <= 0) return false;
    if (Word.compare_exchange_strong(V, V - 1, std::memory_order_release)) return true;
    SleepMs(0);
  }
  return false;
}

bool WriteLock(TLockWord& Word, uint32_t Count, uint32_t WaitTime) {
  for (uint32_t I = 1; I <= Count && Count != 0; ++I) {
    int32_t V = Word.load(std::memory_order_relaxed);
    if (V == 0) {
      if (Word.compare_exchange_strong(V, -1, std::memory_order_acquire)) return true;
    } else if (Count > 1) {
      // The last try sleeps too: Count 3 and WaitTime 10 on a word that stays held take at least
      // 30 ms.
      SleepMs(WaitTime);
    }
    if (I == UINT32_MAX) break;
  }
  return false;
}

bool WriteUnlock(TLockWord& Word) {
  int32_t Expected = -1;
  return Word.compare_exchange_strong(Expected, 0, std::memory_order_release);
}

}  // namespace qorvel
