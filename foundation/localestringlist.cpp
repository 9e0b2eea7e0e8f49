/*
 * Binary searches over items held in locale order, sharing one loop and differing in the
 * comparison they pass to it. The comparison takes the item first and the sought text second, so a
 * negative result moves the search upwards. Results hold only while the items are in the order of
 * FLocaleID, so a locale change re-sorts a sorted list.
 */
#include "foundation/localestringlist.h"

#include <algorithm>

#include "foundation/localecompare.h"

namespace qorvel {

TLocaleStringList::TLocaleStringList() {
  SetSorted(true);
  SetDuplicates(TDuplicates::dupIgnore);
}

void TLocaleStringList::SetLocaleID(int32_t Value) {
  FLocaleID = Value;
  if (Sorted()) Sort();
}

int32_t TLocaleStringList::CompareStrings(const std::string& A, const std::string& B) const {
  return OSCompareStrings(static_cast<uint32_t>(FLocaleID), A.c_str(), B.c_str(), 0, true);
}

template <typename TCompare>
bool TLocaleStringList::Search(int32_t Low, int32_t& Index, TCompare Compare) {
  bool Found = false;
  int32_t High = Count() - 1;
  while (Low <= High) {
    int32_t Middle = Low + (High - Low) / 2;
    int32_t C = Compare(FItems[static_cast<size_t>(Middle)].S);
    if (C < 0) {
      Low = Middle + 1;
    } else {
      High = Middle - 1;
      // A match puts Low above High and ends the loop, so Index need not be the lowest match: when
      // all of five items match from 0, it is 2.
      if (C == 0) {
        Found = true;
        Low = Middle;
      }
    }
  }
  Index = Low;
  return Found;
}

bool TLocaleStringList::Find(const std::string& S, int32_t& Index) {
  return Search(0, Index, [&](const std::string& Item) { return CompareStrings(Item, S); });
}

void TLocaleStringList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const TItem& A, const TItem& B) { return CompareStrings(A.S, B.S) < 0; });
}

bool TLocaleStringList::FindUsingPartials(const std::string& S, int32_t& Index) {
  const uint32_t Locale = static_cast<uint32_t>(FLocaleID);
  return Search(0, Index, [&](const std::string& Item) -> int32_t {
    size_t Len = std::char_traits<char>::length(Item.c_str());
    if (Len == 0 || Item[Len - 1] != '*') return OSCompareStrings(Locale, Item.c_str(), S.c_str(), 0, true);
    // "*" alone stands for every text.
    if (Len == 1) return 0;
    // Len - 1 leaves the star out: "ab*" compares two characters, so "abc" matches.
    return OSCompareStrings(Locale, Item.c_str(), S.c_str(), static_cast<uint32_t>(Len - 1), true);
  });
}

bool TLocaleStringList::FindPartial(const std::string& S, int32_t& Index, uint16_t PartialLength) {
  const uint32_t Locale = static_cast<uint32_t>(FLocaleID);
  // A start equal to Count leaves an empty range: nothing is found and Index is Count.
  int32_t Start = std::clamp(Index, 0, Count());
  return Search(Start, Index, [&](const std::string& Item) {
    return OSCompareStrings(Locale, Item.c_str(), S.c_str(), PartialLength, true);
  });
}

}  // namespace qorvel
