// Spin locks on a lock word: 0 free, n > 0 readers, -1 one writer. They never
// wait without bound: acquisition gives up after Count tries.
#pragma once

#include <atomic>
#include <cstdint>

namespace qorvel {

using TLockWord = std::atomic<int32_t>;

// Adds one reader within Count tries, sleeping WaitTime ms while a writer holds it.
bool ReadLock(TLockWord& Word, uint32_t Count, uint32_t WaitTime);
// Removes one reader; false when the word held none.
bool ReadUnlock(TLockWord& Word);
// Takes the word from 0 to -1 within Count tries, sleeping WaitTime ms while it is held.
bool WriteLock(TLockWord& Word, uint32_t Count, uint32_t WaitTime);
// Releases the writer: false and no change when the word is not -1.
bool WriteUnlock(TLockWord& Word);

}  // namespace qorvel
