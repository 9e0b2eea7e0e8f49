#include "foundation/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace qorvel {
namespace {

TEST(DataBitmapTest, FortyBitsAndTheEdge) {
  TDataBitmap B;
  B.SetBitCount(40);
  EXPECT_EQ(B.NumOfWords(), 2);
  EXPECT_EQ(B.EdgeBits(), 8);
  B.SetBits();
  EXPECT_EQ(B.TotalBitsSet(), 40);
  EXPECT_EQ(B.Words()[1], 0xFFu);
  B.NotBits();
  EXPECT_EQ(B.TotalBitsSet(), 0);
  EXPECT_EQ(B.Words()[1], 0u);
  EXPECT_FALSE(B.BitSet(0));
  B.SetBit(0);
  B.SetBit(-3);
  EXPECT_EQ(B.TotalBitsSet(), 0);
}

TEST(DataBitmapTest, SearchesUpAndDown) {
  TDataBitmap B;
  B.SetBitCount(40);
  for (int32_t N : {3, 5, 40}) B.SetBit(N);
  int32_t V = 0;
  EXPECT_TRUE(B.NextBitsSet(V, 2));
  EXPECT_EQ(V, 5);
  EXPECT_TRUE(B.NextBitSet(V));
  EXPECT_EQ(V, 40);
  EXPECT_FALSE(B.NextBitSet(V));
  EXPECT_EQ(V, 40);
  V = 41;
  EXPECT_TRUE(B.PriorBitsSet(V, 3));
  EXPECT_EQ(V, 3);
  EXPECT_FALSE(B.PriorBitSet(V));
  EXPECT_EQ(V, 3);
  V = 0;
  EXPECT_TRUE(B.NextBitsClear(V, 3));
  EXPECT_EQ(V, 4);
  V = 38;
  EXPECT_TRUE(B.NextBitClear(V));
  EXPECT_EQ(V, 39);
  EXPECT_FALSE(B.NextBitClear(V));  // never beyond the count
}

// Bits at the edges of 32- and 64-bit words, searched one and several at a
// time, against a plain set.
TEST(DataBitmapTest, WordEdgesAgainstAReferenceSet) {
  for (int32_t Count : {31, 32, 33, 63, 64, 65, 96, 200}) {
    TDataBitmap B;
    B.SetBitCount(Count);
    std::set<int32_t> Set;
    for (int32_t N : {1, 31, 32, 33, 63, 64, 65, 96, 97, 128, 129, 199, 200})
      if (N <= Count) {
        B.SetBit(N);
        Set.insert(N);
      }
    EXPECT_EQ(B.TotalBitsSet(), static_cast<int32_t>(Set.size()));
    for (int32_t K = 1; K <= 4; ++K) {
      for (int32_t From = 0; From <= Count + 1; ++From) {
        // Up through set bits.
        auto It = Set.upper_bound(From);
        for (int32_t I = 1; I < K && It != Set.end(); ++I) ++It;
        int32_t V = From;
        const bool Found = B.NextBitsSet(V, K);
        ASSERT_EQ(Found, It != Set.end()) << Count << " " << From << " " << K;
        if (Found) {
          EXPECT_EQ(V, *It);
        }
        // Up through clear bits.
        int32_t Want = 0, Seen = 0;
        for (int32_t N = From + 1; N <= Count && Want == 0; ++N)
          if (!Set.count(N) && ++Seen == K) Want = N;
        V = From;
        ASSERT_EQ(B.NextBitsClear(V, K), Want != 0) << Count << " " << From << " " << K;
        if (Want != 0) {
          EXPECT_EQ(V, Want);
        }
        // Down through set bits.
        Want = 0, Seen = 0;
        for (int32_t N = std::min(From - 1, Count); N >= 1 && Want == 0; --N)
          if (Set.count(N) && ++Seen == K) Want = N;
        V = From;
        ASSERT_EQ(B.PriorBitsSet(V, K), Want != 0) << Count << " " << From << " " << K;
        if (Want != 0) {
          EXPECT_EQ(V, Want);
        }
      }
    }
  }
}

TEST(DataBitmapTest, ShrinkClearsAndGrowthShowsClearBits) {
  TDataBitmap B;
  B.SetBitCount(40);
  B.SetBit(10);
  B.SetBit(35);
  B.SetBitCount(20);
  EXPECT_EQ(B.TotalBitsSet(), 1);
  B.SetBitCount(40);
  EXPECT_FALSE(B.BitSet(35));
  EXPECT_TRUE(B.BitSet(10));
  B.SetBitCount(0);
  EXPECT_EQ(B.NumOfWords(), 0);
  int32_t V = 0;
  EXPECT_FALSE(B.NextBitClear(V));
}

TEST(DataBitmapTest, WholeSetLogicKeepsTheEdgeClear) {
  TDataBitmap A, B;
  A.SetBitCount(70);
  B.SetBitCount(70);
  for (int32_t N : {1, 33, 70}) A.SetBit(N);
  for (int32_t N : {33, 34, 69}) B.SetBit(N);
  TDataBitmap C;
  C.Assign(A);
  C.AndBits(B);
  EXPECT_EQ(C.TotalBitsSet(), 1);
  C.Assign(A);
  C.OrBits(B);
  EXPECT_EQ(C.TotalBitsSet(), 5);
  C.XorBits(B);
  EXPECT_EQ(C.TotalBitsSet(), 2);  // 1 and 70
  C.NotBits();
  EXPECT_EQ(C.TotalBitsSet(), 68);
  EXPECT_EQ(C.Words()[2], 0x3Fu - 0x20u);  // bits 65..70 with 70 cleared
  C.ClearBits();
  EXPECT_EQ(C.TotalBitsSet(), 0);
  EXPECT_EQ(C.BitCount(), 70);
}

}  // namespace
}  // namespace qorvel
