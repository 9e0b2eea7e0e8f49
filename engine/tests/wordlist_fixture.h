// A small word list for the tests of word splitting: sorted, ignoring
// duplicates without regard to case (locale 0, ASCII letters suffice here).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qorvel::testing {

// Keeps pairs of string and integer in one vector sorted by Less, which ignores ASCII case, so a
// binary search finds both duplicates and insertion points. An index is a position in that vector:
// inserting "a" before "b" moves "b" from 0 to 1, so an index holds only until the next insertion.
class TTestWordList {
public:
  void Clear() { FItems.clear(); }
  int32_t AddObject(const std::string& S, intptr_t Object) {
    auto It = std::lower_bound(FItems.begin(), FItems.end(), S,
                               [](const auto& Item, const std::string& Key) { return Less(Item.first, Key); });
    // Neither string is less than the other, so they count as equal: adding "the" after "The"
    // answers the old index and keeps the first spelling and object.
    if (It != FItems.end() && !Less(S, It->first)) return static_cast<int32_t>(It - FItems.begin());
    It = FItems.insert(It, {S, Object});
    return static_cast<int32_t>(It - FItems.begin());
  }
  intptr_t GetObject(int32_t Index) const { return FItems.at(static_cast<size_t>(Index)).second; }
  void SetObject(int32_t Index, intptr_t Object) { FItems.at(static_cast<size_t>(Index)).second = Object; }

  // Items in insertion-independent (sorted) order.
  const std::vector<std::pair<std::string, intptr_t>>& Items() const { return FItems; }
  intptr_t ObjectOf(const std::string& S) const {
    for (const auto& Item : FItems)
      if (!Less(Item.first, S) && !Less(S, Item.first)) return Item.second;
    return -999;
  }

private:
  static unsigned char Up(char C) {
    // Unsigned, so bytes from 128 up sort after ASCII even where char is signed.
    const unsigned char U = static_cast<unsigned char>(C);
    return (U >= 'a' && U <= 'z') ? static_cast<unsigned char>(U - 32) : U;
  }
  static bool Less(const std::string& A, const std::string& B) {
    return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(),
                                        [](char X, char Y) { return Up(X) < Up(Y); });
  }
  std::vector<std::pair<std::string, intptr_t>> FItems;
};

}  // namespace qorvel::testing
