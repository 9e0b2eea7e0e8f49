// The one search of a B-tree page's entries for a key: every descent, scan,
// insertion and removal finds its entry with it.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "cursor/btree/keycomparator.h"
#include "storage/page.h"

namespace qorvel {

struct TEntrySearch {
  // The entry equal to the key where the halving met one, else the last
  // entry below the key; the given Last where every entry searched is above.
  int32_t Entry = 0;
  bool Equal = false;
};

// Halves entries Low to High of Page, ordered as Comparator orders their
// first Length bytes, for Key. The caller has checked that entry High lies
// within the page (GetKey), and so every entry before it does: the probes
// read the entries unchecked. The keys of one page differ from each other
// over the whole key, so there the equal entry is the last one not above.
// A plain key of up to eight bytes as one number that orders as its bytes
// do. An entry on a page has ten bytes past its key (its record number and
// counts), so the entry side is read as eight bytes, masked to the key: one
// load per probe.
inline uint64_t EntryWord(const uint8_t* Entry, uint64_t Mask) {
  uint64_t V;
  std::memcpy(&V, Entry, 8);
  if constexpr (std::endian::native == std::endian::little) V = __builtin_bswap64(V);
  return V & Mask;
}

inline TEntrySearch SearchEntries(const TPage& Page, const TKeyComparator& Comparator, const uint8_t* Key,
                                  uint16_t Length, int32_t Low, int32_t High, int32_t Last = 0) {
  // The search works on locals only (no store in the loop), so that the
  // bounds and the page's layout stay in registers across the comparisons.
  const TPage::TCheckedKeys Keys = Page.CheckedKeys();
  if (Comparator.PlainBytes() && Length >= 1 && Length <= 8) {
    const uint64_t Mask = ~uint64_t(0) << (64 - 8 * unsigned(Length));
    uint8_t Searched[8] = {};
    std::memcpy(Searched, Key, Length);
    const uint64_t Target = EntryWord(Searched, Mask);
    int32_t L = Low, H = High;
    TEntrySearch Found{Last, false};
    while (L <= H) {
      const int32_t Middle = (L + H) / 2;
      const uint64_t Word = EntryWord(Keys.Key(Middle), Mask);
      assert((Word < Target) == (Comparator.Compare(Keys.Key(Middle), Key, Length) < 0) &&
             (Word == Target) == (Comparator.Compare(Keys.Key(Middle), Key, Length) == 0));
      if (Word <= Target) {
        Found.Entry = Middle;
        if (Word == Target) {
          Found.Equal = true;
          break;
        }
        L = Middle + 1;
      } else {
        H = Middle - 1;
      }
    }
    return Found;
  }
  return Comparator.WithKey(Key, Length, [Keys, Low, High, Last](auto&& Order) {
    const TPage::TCheckedKeys Entries = Keys;
    int32_t L = Low, H = High;
    TEntrySearch Found{Last, false};
    while (L <= H) {
      const int32_t Middle = (L + H) / 2;
      const int32_t Compared = Order(Entries.Key(Middle));
      if (Compared <= 0) {
        Found.Entry = Middle;
        if (Compared == 0) {
          Found.Equal = true;
          break;
        }
        L = Middle + 1;
      } else {
        H = Middle - 1;
      }
    }
    return Found;
  });
}

}  // namespace qorvel
