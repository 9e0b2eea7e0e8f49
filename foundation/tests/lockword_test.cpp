/*
 * Checks a lock held in one atomic integer, which is 0 when free and counts the readers; unlocking
 * what is not held returns false and changes nothing.
 */
#include "foundation/lockword.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qorvel {
namespace {

TEST(LockWordTest, ReadersAndWriterExcludeEachOther) {
  TLockWord W{0};
  EXPECT_FALSE(ReadLock(W, 0, 0));  // no try with Count 0
  EXPECT_TRUE(ReadLock(W, 1, 0));
  EXPECT_TRUE(ReadLock(W, 1, 0));
  EXPECT_EQ(W.load(), 2);
  EXPECT_FALSE(WriteLock(W, 3, 1));
  EXPECT_TRUE(ReadUnlock(W));
  EXPECT_TRUE(ReadUnlock(W));
  EXPECT_FALSE(ReadUnlock(W));
  EXPECT_FALSE(WriteUnlock(W));
  EXPECT_TRUE(WriteLock(W, 1, 0));
  EXPECT_FALSE(ReadLock(W, 2, 1));
  EXPECT_TRUE(WriteUnlock(W));
  EXPECT_EQ(W.load(), 0);
}

TEST(LockWordTest, ConcurrentWritersNeverOverlap) {
  TLockWord W{0};
  int Counter = 0;
  std::vector<std::thread> T;
  for (int I = 0; I < 4; ++I)
    T.emplace_back([&] {
      for (int J = 0; J < 2000; ++J) {
        while (!WriteLock(W, 1000, 0)) {}
        // Counter is a plain int guarded only by the lock; overlapping writers could lose
        // increments and miss 4 * 2000 = 8000.
        ++Counter;
        WriteUnlock(W);
      }
    });
  for (auto& X : T) X.join();
  EXPECT_EQ(Counter, 8000);
}

}  // namespace
}  // namespace qorvel
