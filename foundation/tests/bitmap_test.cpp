#include "foundation/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// The list and full forms against a plain reference through every
// operation, with counts that end inside a word and lists that cross the
// list's limit, so that each form meets each other form.
class TReferenceSet {
public:
  explicit TReferenceSet(int32_t Count) : Bits(size_t(Count) + 1) {}
  int32_t Count() const { return int32_t(Bits.size()) - 1; }
  std::vector<bool> Bits;  // [0] unused
};

void Expect(const TDataBitmap& B, const TReferenceSet& R, std::mt19937& Random, const char* Step) {
  SCOPED_TRACE(Step);
  ASSERT_EQ(B.BitCount(), R.Count());
  int32_t Total = 0;
  for (int32_t N = 1; N <= R.Count(); ++N) Total += R.Bits[size_t(N)] ? 1 : 0;
  ASSERT_EQ(B.TotalBitsSet(), Total);
  for (int Probe = 0; Probe < 6; ++Probe) {
    const int32_t From = int32_t(Random() % uint32_t(R.Count() + 2));
    const int32_t K = 1 + int32_t(Random() % 3);
    for (const bool Set : {true, false}) {
      int32_t Want = 0, Seen = 0;
      for (int32_t N = std::max(From + 1, 1); N <= R.Count() && Want == 0; ++N)
        if (R.Bits[size_t(N)] == Set && ++Seen == K) Want = N;
      int32_t V = From;
      ASSERT_EQ(Set ? B.NextBitsSet(V, K) : B.NextBitsClear(V, K), Want != 0) << From << " " << K << " " << Set;
      ASSERT_EQ(V, Want != 0 ? Want : From);
    }
    int32_t Want = 0, Seen = 0;
    for (int32_t N = std::min(From - 1, R.Count()); N >= 1 && Want == 0; --N)
      if (R.Bits[size_t(N)] && ++Seen == K) Want = N;
    int32_t V = From;
    ASSERT_EQ(B.PriorBitsSet(V, K), Want != 0) << From << " " << K;
    ASSERT_EQ(V, Want != 0 ? Want : From);
    ASSERT_EQ(B.BitSet(From), From >= 1 && From <= R.Count() && R.Bits[size_t(From)]);
  }
}

// A set of Count bits in one of the forms: a few bits, a list past the
// limit, full, full less a few, or random words.
void Fill(TDataBitmap& B, TReferenceSet& R, std::mt19937& Random) {
  const int32_t Count = R.Count();
  B.SetBitCount(Count);
  const int Shape = int(Random() % 5);
  const bool Full = Shape == 2 || Shape == 3;
  if (Full) B.SetBits(); else B.ClearBits();
  for (int32_t N = 1; N <= Count; ++N) R.Bits[size_t(N)] = Full;
  const int32_t Touches = Shape == 0 ? int32_t(Random() % 12) : Shape == 1 ? int32_t(TDataBitmap::SparseLimit) + 5
                          : Shape == 3 ? 3 : Shape == 4 ? Count / 2 : 0;
  // The long list comes in ascending order, as a scan meets it: appends
  // keep it a list up to its limit, where random order leaves it early.
  const int32_t Step = std::max<int32_t>(1, Count / (Touches + 1));
  for (int32_t I = 0; I < Touches && Count > 0; ++I) {
    const int32_t N = Shape == 1 ? 1 + I * Step : 1 + int32_t(Random() % uint32_t(Count));
    if (Full) B.ClearBit(N); else B.SetBit(N);
    if (N <= Count) R.Bits[size_t(N)] = !Full;  // the set ignores bits beyond its count
  }
}

TEST(DataBitmapTest, EveryFormAgainstAReference) {
  std::mt19937 Random(7);
  for (const int32_t Count : {0, 1, 70, 3001, 9000}) {
    TDataBitmap B;
    TReferenceSet R(Count);
    Fill(B, R, Random);
    Expect(B, R, Random, "fill");
    for (int Step = 0; Step < 120; ++Step) {
      TDataBitmap Other;
      TReferenceSet O(Count);
      const int Op = int(Random() % 10);
      if (Op >= 3 && Op <= 6) Fill(Other, O, Random);
      switch (Op) {
        case 0: Fill(B, R, Random); break;
        case 1:
        case 2: {
          const int32_t N = int32_t(Random() % uint32_t(Count + 2)) - (Op == 1 ? 0 : 1);
          if (Op == 1) B.SetBit(N); else B.ClearBit(N);
          if (N >= 1 && N <= Count) R.Bits[size_t(N)] = Op == 1;
          break;
        }
        case 3: B.AndBits(Other); for (int32_t N = 1; N <= Count; ++N) R.Bits[size_t(N)] = R.Bits[size_t(N)] && O.Bits[size_t(N)]; break;
        case 4: B.OrBits(Other); for (int32_t N = 1; N <= Count; ++N) R.Bits[size_t(N)] = R.Bits[size_t(N)] || O.Bits[size_t(N)]; break;
        case 5: B.XorBits(Other); for (int32_t N = 1; N <= Count; ++N) R.Bits[size_t(N)] = R.Bits[size_t(N)] != O.Bits[size_t(N)]; break;
        case 6: B.Assign(Other); R = O; break;
        case 7: B.NotBits(); for (int32_t N = 1; N <= Count; ++N) R.Bits[size_t(N)] = !R.Bits[size_t(N)]; break;
        case 8: {
          // Shrink and grow back: the bits beyond the shrunk count come back clear.
          const int32_t Cut = Count == 0 ? 0 : int32_t(Random() % uint32_t(Count));
          B.SetBitCount(Cut);
          B.SetBitCount(Count);
          for (int32_t N = Cut + 1; N <= Count; ++N) R.Bits[size_t(N)] = false;
          break;
        }
        default: {
          // The words as written out, edge and all.
          const uint32_t* W = B.Words();
          for (int32_t N = 1; N <= B.NumOfWords() * 32; ++N) {
            const bool Bit = (W[(N - 1) / 32] >> ((N - 1) % 32) & 1u) != 0;
            ASSERT_EQ(Bit, N <= Count && R.Bits[size_t(N)]) << N;
          }
          break;
        }
      }
      Expect(B, R, Random, ("step " + std::to_string(Step) + " op " + std::to_string(Op)).c_str());
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qorvel
