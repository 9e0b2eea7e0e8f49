// The B-tree of one index of a table, over its index file and the
// comparator of its keys: the search of a page, the descent from the root
// to a leaf with the path it took, the insertion and removal of keys with
// every split, merge, balance and change of root they bring, and the full
// check of the tree. It needs no cursor: the cursor's own B-tree methods,
// and anything else that holds the table under its write lock, build one
// for the index they work on.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/btree/keycomparator.h"
#include "cursor/btree/pagesearch.h"
#include "storage/datatable.h"
#include "storage/indexfile.h"

namespace qorvel {

class TCacheClient;
class TDataTable;
class TInsertPath;

inline constexpr int BTreeMaxLevels = 64;

// A path through the tree offered to a descent (one a write found shortly
// before): per level from the root the page and the entry chosen. The
// arrays belong to whoever offers it.
struct TBTreeHint {
  uint8_t Levels = 0;
  const int32_t* Pages = nullptr;
  const int32_t* Counters = nullptr;
};

// The one rule for taking an offered entry: the entry of Page (at Level
// from the root) that Hint names, when it is exactly the entry a search of
// the page for Key would choose; 0 otherwise. FirstNotBelow asks for the
// soft seek's leaf rule (the equal entry, else the first above, else the
// last), NoneIsFirst lets entry 1 stand for a key below every entry.
// Compared tells how that entry compares with the key.
inline int32_t HintedEntry(const TBTreeHint& Hint, TPage* Page, int Level, const uint8_t* Key,
                           const TKeyComparator& Comparator, uint16_t KeySize, bool FirstNotBelow,
                           bool NoneIsFirst, int32_t& Compared) {
  if (Level < 1 || Level > Hint.Levels || Hint.Pages[size_t(Level - 1)] != Page->Number()) return 0;
  const int32_t Count = Page->GetNumberOfKeys();
  // A removal may have taken the last entry the path named.
  const int32_t Entry = std::min(Hint.Counters[size_t(Level - 1)], Count);
  if (Entry < 1) return 0;
  const int32_t C = Comparator.Compare(Page->GetKey(Entry), Key, KeySize);
  bool Fits;
  if (FirstNotBelow)
    Fits = C == 0 || (C > 0 && (Entry == 1 || Comparator.Compare(Page->GetKey(Entry - 1), Key, KeySize) < 0)) ||
           (C < 0 && Entry == Count);
  else if (C <= 0)
    Fits = Entry == Count || Comparator.Compare(Page->GetKey(Entry + 1), Key, KeySize) > 0;
  else
    Fits = NoneIsFirst && Entry == 1;
  if (!Fits) return 0;
  Compared = C;
  return Entry;
}

// A path remembered from one write to the next: its first levels from the
// root, per level the page number and the entry chosen there. It is only
// ever offered as a hint, which is taken where it is exactly what a search
// would choose (HintedEntry), so a path the tree has since left costs a
// comparison or two and nothing else.
struct TBTreePath {
  static constexpr size_t LevelCount = 16;
  uint8_t Levels = 0;
  std::array<int32_t, LevelCount> Pages{}, Counters{};
  // The first LevelCount of Count levels.
  void Keep(size_t Count, const int32_t* FromPages, const int32_t* FromCounters) {
    const size_t Kept = Count < LevelCount ? Count : LevelCount;
    for (size_t L = 0; L < Kept; ++L) {
      Pages[L] = FromPages[L];
      Counters[L] = FromCounters[L];
    }
    Levels = uint8_t(Kept);
  }
  TBTreeHint Hint() const { return {Levels, Pages.data(), Counters.data()}; }
};

// What the tree of one index remembers of a cursor's writes, in one place:
// the paths of the last append and the last removal, and the buffers of
// the first levels of the last insertion path searched. The paths are
// checked at every use as hints are; the buffers are used only while the
// index file's hand-out token of their time stands (then each is still the
// cached buffer of its page number), and what they hold is read and
// checked as always.
struct TBTreeMemory {
  static constexpr size_t KeptLevelCount = 4;
  // Where the last append's key went: keys appended in order take it again.
  TBTreePath Append;
  // Where the last removal found its key: the entry it named on the leaf
  // now holds the key after the removed one, so keys removed in order take
  // that path again.
  TBTreePath Removal;
  uint64_t Token = 0;
  uint8_t KeptLevels = 0;
  // The path ran down the right edge to after the last key (each level's
  // last entry, all levels kept): only then is the tail path tried, so that
  // keys that do not go in last do not pay for the check.
  bool Edge = false;
  std::array<TPage*, KeptLevelCount> Pages{};
  // The one rule for a kept buffer: the one of page Number at Level (from
  // 0 the root) of File, taken as a cache hit, where it was kept, the token
  // of its time still stands and it holds that page; null otherwise.
  TPage* TakeKept(TIndexFile& File, size_t Level, int32_t Number) const {
    if (Level >= KeptLevels || Token != File.HandOutToken()) return nullptr;
    // The token first: while it stands the kept buffer is still cached.
    TPage* const Page = Pages[Level];
    if (Page->Number() != Number) return nullptr;
    File.TakeHandedOut(Page);
    return Page;
  }
};

class TBTree {
public:
  // Index IndexPos of Table, its keys KeySize bytes ordered by Comparator
  // (which must outlive the object); Statistics tells that its pages keep
  // the lower-key counts.
  TBTree(TDataTable& Table, uint8_t IndexPos, const TKeyComparator& Comparator, uint16_t KeySize,
         bool Statistics)
      : FTable(Table), FIndexPos(IndexPos), FComparator(Comparator), FKeySize(KeySize), FStatistics(Statistics) {}

  // Who works on the tree: Client is the cache client its reads of free
  // pages are made for, Raise raises an error for Holder as the holder
  // names the table (it does not return). Without one the index file
  // raises the error.
  using TRaise = void (*)(const void* Holder, uint16_t Code);
  void SetHolder(TCacheClient* Client, const void* Holder, TRaise Raise) {
    FClient = Client;
    FHolder = Holder;
    FRaise = Raise;
  }
  // What the tree remembers between writes (none: nothing is remembered).
  void SetMemory(TBTreeMemory* Memory) { FMemory = Memory; }
  // A path the next descents of an insertion or removal try first.
  void Offer(const TBTreeHint& Hint) { FHint = Hint; }

  int32_t RootPageNumber() const { return FTable.GetRootPageNumber(FIndexPos); }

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
  // The path of the last descent (Find, or a write's): per level from the
  // root the page and entry.
  uint8_t PathLevels() const { return FPathLevels; }
  std::pair<int32_t, int32_t> PathLevel(uint8_t Level) const {
    return {FPathPages[Level], FPathEntries[Level]};
  }

  // Walks the tree level by level under the caller's table lock. With
  // Entries the leaves' keys (KeySize bytes each) and record numbers are
  // collected in order.
  TBTreeCheck Check(std::vector<std::pair<std::vector<uint8_t>, int32_t>>* Entries = nullptr) const;
  // The same walk handing each leaf entry to Visit (may be empty).
  TBTreeCheck Check(const TBTreeLeafVisitor& Visit) const;

  // -- Writes: the caller holds the table write lock. ----------------------------------------------
  // Inserts Key for record Number, splitting pages up to a new root as
  // needed. A unique index's duplicates are refused beforehand.
  void Insert(const uint8_t* Key, int32_t Number);
  // Removes Key, merging and balancing pages and shrinking the root as
  // needed; a key that is not there raises the index corruption error
  // before any change. With a Replacement the key is replaced by it (for
  // Number): where it falls between the removed key's neighbours on its
  // leaf it takes the removed key's slot there, else it goes in after the
  // removal, which still holds its pages. The answer tells whether a
  // replacement was made.
  bool Remove(const uint8_t* Key, const uint8_t* Replacement = nullptr, int32_t Number = 0);
  // Remove without a replacement, offered the remembered path of the last
  // removal when no other path is offered.
  void RemoveKey(const uint8_t* Key);

  // The steps of a write, on the path its descent left (see SetPath).
  void InsertEntry(TPage* Page, const uint8_t* Key, int32_t Number, int32_t LowerKeyCount);
  void SplitPage(TPage* Page, TPage* NewPage);
  void UpdateUpperKeys(const uint8_t* Key);
  void DeleteEntry(TPage* Page);
  void MergeLeftPage(TPage* Page, TPage* LeftPage);
  void MergeRightPage(TPage* Page, TPage* RightPage);
  void BalanceLeftPage(TPage* Page, TPage* LeftPage);
  void BalanceRightPage(TPage* Page, TPage* RightPage);
  // The insertion's entry: the last entry not above the key, 0 on a leaf
  // and 1 on an interior page when every entry is above it.
  int32_t InsertScan(TPage* Page, const uint8_t* Key) const;
  // The last entry not above the key among entries Low to High of Page,
  // else Last (0 for entry 1); Exact tells that it equals the key.
  int32_t SearchRemovalRange(TPage* Page, const uint8_t* Key, int32_t Low, int32_t High, int32_t Last,
                             bool& Exact) const;

  // The write path: Levels from the root, per level the page and the entry
  // chosen there, and the level the write works on (1 the root).
  uint8_t Level() const { return FLevel; }
  void SetPath(uint8_t Levels, const int32_t* Pages, const int32_t* Entries, uint8_t Level);
  int32_t Entry() const { return FPathEntries[size_t(FLevel - 1)]; }
  int32_t ParentNumber() const { return FLevel > 1 ? FPathPages[size_t(FLevel - 2)] : 0; }

  // A page of the index for the write, read without the change check (the
  // write lock excludes other writers); the index corruption error for a
  // number outside the file.
  TPage* WritePage(int32_t Number);
  void PutPage(TPage* Page) const;

  // The search of an insertion path: as SearchInsertPath of the cursor
  // (see there), over the tree's memory.
  bool SearchInsertPath(const uint8_t* Key, TInsertPath& Path);
  void InsertAlongPath(const uint8_t* Key, int32_t Number, TInsertPath& Path);

private:
  class THeld;
  class TLevelUp;
  class TPathHold;
  [[noreturn]] void Raise(uint16_t Code) const;
  bool TakeFreePage(TPage*& Page);
  void FreePage(TPage* Page);
  void SetRoot(int32_t Number);
  void UnlinkPage(TPage* Page);
  void UpdateUpperKeysOnPath(const uint8_t* Key);
  TPage* HeldRemovalPage(int Level, int32_t Number) const;
  TPage* RemovalRootPage(int32_t Number);
  int32_t RemovalEntry(TPage* Page, int Level, const uint8_t* Key, bool& Exact) const;
  int32_t OfferedEntry(TPage* Page, int Level, const uint8_t* Key, bool NoneIsFirst, int32_t& Compared) const {
    return FHint.Levels == 0 ? 0
                             : HintedEntry(FHint, Page, Level, Key, FComparator, FKeySize, false, NoneIsFirst,
                                           Compared);
  }
  bool TailInsertPath(const uint8_t* Key, int32_t Root, TInsertPath& Path);
  TPage* InsertPathPage(size_t Level, int32_t Number);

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
  TCacheClient* FClient = nullptr;
  const void* FHolder = nullptr;
  TRaise FRaise = nullptr;
  TBTreeMemory* FMemory = nullptr;
  TBTreeHint FHint;
  // The path of the last descent: per level from the root the page and the
  // entry chosen; a write works on level FLevel of it. Only the first
  // FPathLevels are set (a write does not pay for clearing room for the
  // deepest possible tree).
  uint8_t FPathLevels = 0;
  uint8_t FLevel = 1;
  std::array<int32_t, BTreeMaxLevels> FPathPages, FPathEntries;
  // The pages a removal holds from the root down while it runs (none
  // outside one).
  TPage* const* FRemovalPages = nullptr;
  int FRemovalPageCount = 0;
  // The pages a removal offers its replacement's descent.
  std::array<int32_t, BTreeMaxLevels> FOfferPages, FOfferCounters;
};

// The path of one key's descent with its pages kept in use, so that the
// insertion that follows a key check neither looks the pages up nor
// searches them again. The pages go back on Release and with the object.
class TInsertPath {
public:
  TInsertPath() = default;
  ~TInsertPath() { Release(); }
  TInsertPath(const TInsertPath&) = delete;
  TInsertPath& operator=(const TInsertPath&) = delete;
  void Release() {
    // The index file's own release, inline, for each page.
    if (Levels > 0) {
      TIndexFile& File = FTable->IndexFile();
      for (uint8_t L = 0; L < Levels; ++L) File.PutBuffer(Pages[L]);
    }
    Levels = 0;
    Usable = false;
  }
  // Levels from the root; per level the page, its number and the entry an
  // insertion takes there (on the leaf 0 for a key below every entry).
  uint8_t Levels = 0;
  bool Usable = false;
  uint8_t IndexPos = 0;
  int32_t Root = 0;
  std::array<TPage*, BTreeMaxLevels> Pages;
  std::array<int32_t, BTreeMaxLevels> Numbers, Counters;

private:
  friend class TBTree;
  // The table whose index file holds the pages, with the tree that took them.
  TDataTable* FTable = nullptr;
};

}  // namespace qorvel
