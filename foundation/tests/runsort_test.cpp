#include "foundation/runsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace qorvel {
namespace {

using TItems = std::vector<std::pair<int32_t, int>>;

// The numbers of each shape, with the position each came from as payload.
TItems Shape(const std::string& Name, int N) {
  std::vector<int32_t> Numbers;
  std::mt19937 Random(7);
  for (int I = 0; I < N; ++I) Numbers.push_back(I + 1);
  if (Name == "falling") std::reverse(Numbers.begin(), Numbers.end());
  if (Name == "random") std::shuffle(Numbers.begin(), Numbers.end(), Random);
  if (Name == "sawtooth") {
    // Falling runs of 100, each above the last (blocks gathered newest
    // first, in rounds).
    for (int I = 0; I < N; ++I) Numbers[size_t(I)] = (I / 100) * 100 + (100 - I % 100);
  }
  if (Name == "mixed") {
    // Rising and falling runs of different lengths over two ranges, a few
    // strays and equal numbers among them.
    Numbers.clear();
    for (int I = N / 2; I > 0; --I) Numbers.push_back(I);
    for (int I = 0; I < N / 4; ++I) Numbers.push_back(100000 + I);
    Numbers.push_back(50);
    Numbers.push_back(50);
    Numbers.push_back(7);
    while (int(Numbers.size()) < N) Numbers.push_back(int32_t(Random() % 1000));
  }
  if (Name == "two falling") {
    Numbers.clear();
    for (int I = N / 2; I > 0; --I) Numbers.push_back(2 * I);
    for (int I = N - N / 2; I > 0; --I) Numbers.push_back(2 * I - 1);
  }
  TItems Items;
  for (size_t I = 0; I < Numbers.size(); ++I) Items.emplace_back(Numbers[I], int(I));
  return Items;
}

TEST(RunSortTest, OrdersEveryShapeAsTheSortDoesAndKeepsEachPayload) {
  for (const char* Name : {"rising", "falling", "random", "sawtooth", "mixed", "two falling"}) {
    for (int N : {0, 1, 2, 3, 17, 1000, 5001}) {
      SCOPED_TRACE(std::string(Name) + " " + std::to_string(N));
      TItems Items = Shape(Name, N), Scratch;
      const TItems Original = Items;
      SortByNumberRuns(Items, Scratch);
      ASSERT_EQ(Items.size(), Original.size());
      EXPECT_TRUE(std::is_sorted(Items.begin(), Items.end(),
                                 [](const auto& A, const auto& B) { return A.first < B.first; }));
      // Every pair is still there with its number.
      TItems Sorted = Items, Expected = Original;
      std::sort(Sorted.begin(), Sorted.end());
      std::sort(Expected.begin(), Expected.end());
      EXPECT_EQ(Sorted, Expected);
    }
  }
}

}  // namespace
}  // namespace qorvel
