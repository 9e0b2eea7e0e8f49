// The B-tree of one index of a table, over its index file and the
// comparator of its keys: the search of a page, the descent from the root
// to a leaf with the path it took, and the full check of the tree. It
// needs no cursor: the cursor's own B-tree methods, and anything else that
// holds the table, build one for the index they work on.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/btree/keycomparator.h"
#include "cursor/btree/pagesearch.h"

namespace qorvel {

class TDataTable;

inline constexpr int BTreeMaxLevels = 64;

class TBTree {
public:
  // Index IndexPos of Table, its keys KeySize bytes ordered by Comparator
  // (which must outlive the object); Statistics tells that its pages keep
  // the lower-key counts.
  TBTree(TDataTable& Table, uint8_t IndexPos, const TKeyComparator& Comparator, uint16_t KeySize,
         bool Statistics);

  int32_t RootPageNumber() const;

  // The entries of Page searched for Key over Length bytes; a page without
  // keys raises the index corruption error.
  TEntrySearch SearchPage(const TPage& Page, const uint8_t* Key, uint16_t Length) const;

  // Descends from the root to the leaf where Key (Length bytes) belongs,
  // taking on each page the equal entry, else the last entry below the key
  // (entry 1 when every entry is above it). Answers whether the leaf holds
  // the key; an empty index holds nothing and leaves no path. Every page
  // number, page type and level is checked before it is followed: a damaged
  // tree raises the index corruption error.
  bool Find(const uint8_t* Key, uint16_t Length);
  // The path of the last Find: per level from the root the page and entry.
  uint8_t PathLevels() const { return FPathLevels; }
  std::pair<int32_t, int32_t> PathLevel(uint8_t Level) const {
    return {FPathPages[Level], FPathEntries[Level]};
  }

  // Walks the tree level by level under the caller's table lock. With
  // Entries the leaves' keys (KeySize bytes each) and record numbers are
  // collected in order.
  TBTreeCheck Check(std::vector<std::pair<std::vector<uint8_t>, int32_t>>* Entries = nullptr) const;

private:
  // Page Number of the index, checked to lie in the file; the caller gives
  // it back with PutPage.
  TPage* TakePage(int32_t Number) const;
  [[noreturn]] void RaiseCorrupt() const;

  TDataTable& FTable;
  uint8_t FIndexPos;
  const TKeyComparator& FComparator;
  uint16_t FKeySize;
  bool FStatistics;
  uint8_t FPathLevels = 0;
  std::array<int32_t, BTreeMaxLevels> FPathPages{}, FPathEntries{};
};

}  // namespace qorvel
