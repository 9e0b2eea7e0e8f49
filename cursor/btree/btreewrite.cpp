// Inserting, replacing and removing keys of one index: the descents with
// their held paths, splits, new roots, merges, balancing and root collapse,
// with the separators and lower-key counts kept exact on every path.
#include <algorithm>
#include <array>
#include <cstring>

#include "cursor/btree/btree.h"
#include "engine/errors.h"
#include "storage/datatable.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

bool IsInteriorType(uint8_t Type) { return Type == PageTypeRoot || Type == PageTypeInterior; }
size_t SlotSize(const TPage* Page) { return size_t(Page->FKeySize) + 10; }

// Copies Count whole slots of From, starting at entry First, into To after
// its entry After.
void CopySlots(TPage* From, int32_t First, int32_t Count, TPage* To, int32_t After) {
  if (Count <= 0) return;
  const int32_t N = To->GetNumberOfKeys();
  const size_t E = SlotSize(To);
  // Every byte of the added entries is written below.
  To->GrowEntriesUnset(uint16_t(N + Count));
  From->JoinEntries();
  uint8_t* Base = To->GetKey(1);
  std::memmove(Base + size_t(After + Count) * E, Base + size_t(After) * E, size_t(N - After) * E);
  std::memcpy(Base + size_t(After) * E, From->GetKey(First), size_t(Count) * E);
  To->SetDirty(true);
}

// Removes Count slots starting at entry First.
void DropSlots(TPage* Page, int32_t First, int32_t Count) {
  if (Count <= 0) return;
  const int32_t N = Page->GetNumberOfKeys();
  const size_t E = SlotSize(Page);
  Page->JoinEntries();
  uint8_t* Base = Page->GetKey(1);
  std::memmove(Base + size_t(First - 1) * E, Base + size_t(First - 1 + Count) * E, size_t(N - First + 1 - Count) * E);
  Page->SetNumberOfKeys(uint16_t(N - Count));
  Page->SetDirty(true);
}

}  // namespace

// A page of the tree given back in every case, errors included.
class TBTree::THeld {
public:
  explicit THeld(const TBTree& Tree) : FTree(Tree) {}
  ~THeld() { Release(); }
  THeld(const THeld&) = delete;
  THeld& operator=(const THeld&) = delete;
  void Release() {
    if (Page != nullptr) FTree.PutPage(Page);
    Page = nullptr;
  }
  TPage* Page = nullptr;

private:
  const TBTree& FTree;
};

// One level up for the life of the object, also when an error passes.
class TBTree::TLevelUp {
public:
  explicit TLevelUp(TBTree& Tree) : FTree(Tree) { --FTree.FLevel; }
  ~TLevelUp() { ++FTree.FLevel; }
  TLevelUp(const TLevelUp&) = delete;
  TLevelUp& operator=(const TLevelUp&) = delete;

private:
  TBTree& FTree;
};

// The pages of a descent, kept until the key is known to exist. Only the
// first Count pages are set (the rest is left unset: a descent does not pay
// for clearing room for the deepest possible tree).
class TBTree::TPathHold {
public:
  explicit TPathHold(TIndexFile& File) : FFile(File) {}
  ~TPathHold() {
    // Straight to the index file's cache, as WritePage took them.
    for (int I = 0; I < Count; ++I) FFile.PutBuffer(Pages[size_t(I)]);
  }
  TPathHold(const TPathHold&) = delete;
  TPathHold& operator=(const TPathHold&) = delete;
  std::array<TPage*, BTreeMaxLevels> Pages;
  int Count = 0;

private:
  TIndexFile& FFile;
};

void TBTree::Raise(uint16_t Code) const {
  if (FRaise != nullptr) FRaise(FHolder, Code);
  FTable.IndexFile().RaiseTableError(Code);
}

TPage* TBTree::WritePage(int32_t Number) {
  // Every level of every write's descent takes one: the check and the
  // cache lookup go straight to the index file.
  TIndexFile& File = FTable.IndexFile();
  if (Number < 1 || Number > File.GetIOBlocksUsed()) [[unlikely]]
    Raise(QORVEL_INDEXCORRUPT);
  TBuffer* Buffer = nullptr;
  if (!File.GetBuffer(nullptr, FIndexPos, Number, false, ReadAheadNone, Buffer) || Buffer == nullptr) [[unlikely]]
    Raise(QORVEL_INDEXCORRUPT);
  return static_cast<TPage*>(Buffer);
}

void TBTree::PutPage(TPage* Page) const { FTable.PutPage(Page); }

bool TBTree::TakeFreePage(TPage*& Page) {
  const int32_t Head = FTable.GetNextFreePageNumber();
  if (!FTable.GetPage(FClient, FIndexPos, Head, Page)) return false;
  FTable.SetNextFreePageNumber(Page->GetRightNumber());
  Page->Initialize(FIndexPos);
  return true;
}

void TBTree::FreePage(TPage* Page) {
  const int32_t Head = FTable.GetNextFreePageNumber();
  Page->SetRightNumber(Head == FTable.GetPhysicalPagesUsed() + 1 ? 0 : Head);
  Page->SetNumberOfKeys(0);
  FTable.SetNextFreePageNumber(Page->Number());
}

void TBTree::SetRoot(int32_t Number) { FTable.SetRootPageNumber(FIndexPos, Number); }

void TBTree::SetPath(uint8_t Levels, const int32_t* Pages, const int32_t* Entries, uint8_t Level) {
  FPathLevels = Levels;
  std::copy_n(Pages, Levels, FPathPages.begin());
  std::copy_n(Entries, Levels, FPathEntries.begin());
  FLevel = Level;
}

// -- Page scans -----------------------------------------------------------------------------------

int32_t TBTree::InsertScan(TPage* Page, const uint8_t* Key) const {
  const int32_t N = Page->GetNumberOfKeys();
  if (N == 0) Raise(QORVEL_INDEXCORRUPT);
  // The last entry not above the key (0 when every entry is above it). The
  // entries lie in order: with the last one checked to lie within the page,
  // every one does.
  Page->GetKey(N);
  const int32_t Last = SearchEntries(*Page, FComparator, Key, FKeySize, 1, N).Entry;
  return Last == 0 && IsInteriorType(Page->GetPageType()) ? 1 : Last;
}

int32_t TBTree::SearchRemovalRange(TPage* Page, const uint8_t* Key, int32_t Low, int32_t High, int32_t Last,
                                   bool& Exact) const {
  if (Low <= High) {
    // The entries lie in order: with the highest one checked to lie within
    // the page, every one the search meets does.
    Page->GetKey(High);
    const TEntrySearch Found = SearchEntries(*Page, FComparator, Key, FKeySize, Low, High, Last);
    Last = Found.Entry;
    if (Found.Equal) Exact = true;
  }
  return Last == 0 ? 1 : Last;
}

// The removal's entry, the entry of the path offered at Level tried first:
// where it does not fit, its comparisons narrow the search. The keys of an
// index differ from each other, so an entry equal to the key is the one
// without a look at its neighbour. Exact tells that the entry equals the
// key.
int32_t TBTree::RemovalEntry(TPage* Page, int Level, const uint8_t* Key, bool& Exact) const {
  const int32_t N = Page->GetNumberOfKeys();
  if (N == 0) Raise(QORVEL_INDEXCORRUPT);
  Exact = false;
  // The range left to search (one search, inlined here, for every case).
  int32_t Low = 1, High = N, Last = 0;
  // A removal may have taken the last entry the path named.
  const int32_t Entry = Level >= 1 && Level <= FHint.Levels && FHint.Pages[size_t(Level - 1)] == Page->Number()
                            ? std::min(FHint.Counters[size_t(Level - 1)], N)
                            : 0;
  if (Entry >= 1) {
    const int32_t Compared = FComparator.Compare(Page->GetKey(Entry), Key, FKeySize);
    if (Compared > 0) {
      // Keys removed downwards: the key before the named entry.
      if (Entry == 1) return Entry;
      const int32_t Before = FComparator.Compare(Page->GetKey(Entry - 1), Key, FKeySize);
      Exact = Before == 0;
      if (Before <= 0) return Entry - 1;
      High = Entry - 2;
    } else {
      Exact = Compared == 0;
      if (Exact || Entry == N) return Entry;
      const int32_t Next = FComparator.Compare(Page->GetKey(Entry + 1), Key, FKeySize);
      if (Next > 0) return Entry;
      Exact = Next == 0;
      if (Exact) return Entry + 1;
      Low = Entry + 2;
      Last = Entry + 1;
    }
  }
  return SearchRemovalRange(Page, Key, Low, High, Last, Exact);
}

// -- Insertion ------------------------------------------------------------------------------------

void TBTree::Insert(const uint8_t* Key, int32_t Number) {
  if (RootPageNumber() == 0) {
    THeld Root(*this);
    if (!TakeFreePage(Root.Page) || Root.Page == nullptr) Raise(QORVEL_INDEXCORRUPT);
    Root.Page->SetPageType(PageTypeRootLeaf);
    int32_t Entry = 0;
    Root.Page->InsertKey(Key, Entry);
    Root.Page->SetRecordNumber(Entry, Number);
    Root.Page->CalculateCompressedSize(Entry, true, false);
    SetRoot(Root.Page->Number());
    return;
  }
  FLevel = 1;
  // As in a removal, the path stays held and its counts change only once
  // the leaf is reached: a read that fails on the way down changes nothing.
  // Within a replacement the removal's pages are still held: a level whose
  // page is the one the removal had there takes it without a lookup.
  TPathHold Path(FTable.IndexFile());
  std::array<TPage*, BTreeMaxLevels> Levels;
  int Depth = 0;
  const auto Take = [&](int32_t PageNumber) {
    TPage* P = HeldRemovalPage(Depth + 1, PageNumber);
    if (P == nullptr) {
      P = WritePage(PageNumber);
      Path.Pages[size_t(Path.Count++)] = P;
    }
    Levels[size_t(Depth++)] = P;
    return P;
  };
  TPage* Page = Take(RootPageNumber());
  const uint8_t RootType = Page->GetPageType();
  if (RootType != PageTypeRoot && RootType != PageTypeRootLeaf) Raise(QORVEL_INDEXCORRUPT);
  for (;;) {
    // A leaf entry 0 (the key below every entry) is left to the search.
    int32_t Compared = 0;
    int32_t Entry = OfferedEntry(Page, FLevel, Key, !Page->IsLeaf(), Compared);
    if (Entry == 0) Entry = InsertScan(Page, Key);
    FPathPages[size_t(FLevel - 1)] = Page->Number();
    FPathEntries[size_t(FLevel - 1)] = Entry;
    FPathLevels = FLevel;
    if (Page->IsLeaf()) break;
    const int32_t Child = Page->GetRecordNumber(Entry);
    if (FLevel >= BTreeMaxLevels) Raise(QORVEL_INDEXCORRUPT);
    Page = Take(Child);
    ++FLevel;
    const uint8_t Type = Page->GetPageType();
    if (Type != PageTypeInterior && Type != PageTypeLeaf) Raise(QORVEL_INDEXCORRUPT);
  }
  for (int I = 0; I + 1 < Depth; ++I) Levels[size_t(I)]->IncLowerKeyCount(FPathEntries[size_t(I)]);
  InsertEntry(Page, Key, Number, 0);
}

void TBTree::InsertEntry(TPage* Page, const uint8_t* Key, int32_t Number, int32_t LowerKeyCount) {
  int32_t Entry = FPathEntries[size_t(FLevel - 1)];
  Page->InsertKey(Key, Entry, Number);
  FPathEntries[size_t(FLevel - 1)] = Entry;
  Page->SetLowerKeyCount(Entry, LowerKeyCount);
  Page->CalculateCompressedSize(Entry, true, false);
  // Only a new first entry of a page changes a separator above it.
  if (Entry == 1) UpdateUpperKeys(Page->GetKey(Entry));
  if (!Page->PageDataOverflowed()) return;

  const uint8_t Type = Page->GetPageType();
  if (Type == PageTypeRoot || Type == PageTypeRootLeaf) {
    if (FLevel != 1) Raise(QORVEL_TABLEFULL);
  } else if (ParentNumber() == 0) {
    Raise(QORVEL_INDEXCORRUPT);
  }
  THeld New(*this);
  if (!TakeFreePage(New.Page) || New.Page == nullptr) Raise(QORVEL_INDEXCORRUPT);
  SplitPage(Page, New.Page);
  if (Type == PageTypeInterior || Type == PageTypeLeaf) {
    THeld Parent(*this);
    Parent.Page = WritePage(ParentNumber());
    TLevelUp Up(*this);
    Parent.Page->SetLowerKeyCount(this->Entry(), Page->GetTotalLowerKeyCount());
    InsertEntry(Parent.Page, New.Page->GetKey(1), New.Page->Number(), New.Page->GetTotalLowerKeyCount());
    return;
  }
  THeld Root(*this);
  if (!TakeFreePage(Root.Page) || Root.Page == nullptr) Raise(QORVEL_INDEXCORRUPT);
  Root.Page->SetPageType(PageTypeRoot);
  int32_t RootEntry = 0;
  Root.Page->InsertKey(Page->GetKey(1), RootEntry);
  Root.Page->SetRecordNumber(RootEntry, Page->Number());
  Root.Page->SetLowerKeyCount(RootEntry, Page->GetTotalLowerKeyCount());
  Root.Page->InsertKey(New.Page->GetKey(1), RootEntry);
  Root.Page->SetRecordNumber(RootEntry, New.Page->Number());
  Root.Page->SetLowerKeyCount(RootEntry, New.Page->GetTotalLowerKeyCount());
  Root.Page->SetDirty(true);
  SetRoot(Root.Page->Number());
  FPathEntries[size_t(FLevel - 1)] = 2;
}

void TBTree::SplitPage(TPage* Page, TPage* NewPage) {
  const int32_t N = Page->GetNumberOfKeys();
  if (N < 2) Raise(QORVEL_INDEXCORRUPT);
  const bool Interior = IsInteriorType(Page->GetPageType());
  const uint8_t Type = Interior ? PageTypeInterior : PageTypeLeaf;
  Page->SetPageType(Type);
  NewPage->SetPageType(Type);
  // The page keeps the first n - n div 2 entries and the new page takes the
  // last n div 2, wherever the new key went in: the layout of every page
  // follows from that. Only where a page holds at most three keys does the
  // extra entry of an odd count go to the half that does not hold the place
  // the keys go on into (the new key's on a leaf, the split child's on an
  // interior page): with so few keys a page, keys going in at the front
  // would otherwise leave a trail of pages of one entry each, interior ones
  // included, and the tree would grow a level every few keys until it ran
  // out of levels.
  int32_t Moved = N / 2;
  if (N % 2 != 0 && Page->GetMaximumKeys() <= 3) {
    const int32_t Growing = Interior ? Entry() - 1 : Entry();
    if (Growing <= N / 2) Moved = N - N / 2;
  }
  CopySlots(Page, N - Moved + 1, Moved, NewPage, 0);
  Page->SetNumberOfKeys(uint16_t(N - Moved));

  const int32_t Right = Page->GetRightNumber();
  if (Right != 0) {
    THeld Neighbour(*this);
    Neighbour.Page = WritePage(Right);
    Neighbour.Page->SetLeftNumber(NewPage->Number());
    NewPage->SetRightNumber(Right);
  }
  Page->SetRightNumber(NewPage->Number());
  NewPage->SetLeftNumber(Page->Number());
  Page->SetDirty(true);
  NewPage->SetDirty(true);

  // The new page's first entry lost its predecessor.
  NewPage->CalculateCompressedSize(1, true, true);
  Page->RecalculateTotalCompressedSize();
  NewPage->RecalculateTotalCompressedSize();
  if (!Interior && Page->FKeyCompressionType != KeyCompressionNone) {
    const int32_t Body = FTable.GetIndexPageSize() - 13;
    while (Page->GetCompressedSize() > Body && Page->GetNumberOfKeys() > 1) {
      int32_t Last = Page->GetNumberOfKeys();
      CopySlots(Page, Last, 1, NewPage, 0);
      NewPage->CalculateCompressedSize(1, true, false);
      Page->CalculateCompressedSize(Last, false, false);
      Page->DeleteKey(Last);
    }
    while (NewPage->GetCompressedSize() > Body && NewPage->GetNumberOfKeys() > 1) {
      int32_t Last = Page->GetNumberOfKeys();
      CopySlots(NewPage, 1, 1, Page, Last);
      Page->CalculateCompressedSize(Last + 1, true, false);
      int32_t First = 1;
      NewPage->CalculateCompressedSize(First, false, false);
      NewPage->DeleteKey(First);
    }
  }
  if (Page->PageDataOverflowed() || NewPage->PageDataOverflowed()) Raise(QORVEL_INDEXCORRUPT);
}

void TBTree::UpdateUpperKeys(const uint8_t* Key) {
  if (ParentNumber() == 0 || Entry() != 1) return;
  THeld Parent(*this);
  Parent.Page = WritePage(ParentNumber());
  TLevelUp Up(*this);
  int32_t At = Entry();
  if (At == 0) At = 1;
  Parent.Page->UpdateKey(Key, At);
  UpdateUpperKeys(Key);
}

// -- Insertion paths ------------------------------------------------------------------------------

TPage* TBTree::InsertPathPage(size_t Level, int32_t Number) {
  if (Number < 1 || Number > FTable.GetPhysicalPagesUsed()) Raise(QORVEL_INDEXCORRUPT);
  if (FMemory != nullptr) {
    if (TPage* const Kept = FMemory->TakeKept(FTable.IndexFile(), Level, Number)) return Kept;
  }
  TPage* Page = nullptr;
  if (!FTable.GetPage(FClient, FIndexPos, Number, Page)) return nullptr;
  return Page;
}

bool TBTree::TailInsertPath(const uint8_t* Key, int32_t Root, TInsertPath& Path) {
  if (FMemory == nullptr || !FComparator.PlainBytes()) return false;
  const TBTreeMemory& Kept = *FMemory;
  TIndexFile& File = FTable.IndexFile();
  const size_t Levels = Kept.KeptLevels;
  if (Levels == 0 || !Kept.Edge || Kept.Token != File.HandOutToken()) return false;
  // Each level as the descent would take it: the page its parent's entry
  // names, of its level's type, and the key not below its last entry (above
  // it on the leaf: an equal key is left to the search). Any doubt gives
  // the search. The checks work on locals, so that the stores into the
  // path cannot make the page's fields be read again.
  const uint16_t Length = FKeySize;
  const int32_t PagesUsed = FTable.GetPhysicalPagesUsed();
  std::array<int32_t, TBTreeMemory::KeptLevelCount> Numbers, Counters;
  int32_t Number = Root;
  for (size_t L = 0; L < Levels; ++L) {
    TPage* const Page = Kept.Pages[L];
    if (Number < 1 || Number > PagesUsed || Page->Number() != Number || Page->FKeySize < Length) return false;
    const bool Leaf = L + 1 == Levels;
    const uint8_t Type = L == 0 ? (Leaf ? PageTypeRootLeaf : PageTypeRoot) : (Leaf ? PageTypeLeaf : PageTypeInterior);
    const int32_t N = Page->GetNumberOfKeys();
    if (Page->GetPageType() != Type || N == 0) return false;
    const uint8_t* const Last = Page->GetKey(N);
    const int32_t Compared = FComparator.Compare(Last, Key, Length);
    if (Leaf ? Compared >= 0 : Compared > 0) return false;
    Numbers[L] = Number;
    Counters[L] = N;
    // The entry's child page number follows its key (GetKey has checked
    // that the whole entry lies within the page).
    if (!Leaf) std::memcpy(&Number, Last + Page->FKeySize, sizeof(Number));
  }
  for (size_t L = 0; L < Levels; ++L) {
    File.TakeHandedOut(Kept.Pages[L]);
    Path.Pages[L] = Kept.Pages[L];
    Path.Numbers[L] = Numbers[L];
    Path.Counters[L] = Counters[L];
  }
  Path.Levels = uint8_t(Levels);
  Path.Usable = true;
  Path.IndexPos = FIndexPos;
  Path.Root = Root;
  return true;
}

bool TBTree::SearchInsertPath(const uint8_t* Key, TInsertPath& Path) {
  // A write's paths start out empty: the release is then only a test.
  if (Path.Levels != 0 || Path.Usable) Path.Release();
  Path.FTable = &FTable;
  const int32_t Root = RootPageNumber();
  if (Root == 0) return false;
  // Keys that go in last (record IDs, growing keys) take the kept path
  // down the right edge of the index without a search.
  if (TailInsertPath(Key, Root, Path)) return false;
  TPage* Page = InsertPathPage(0, Root);
  if (Page == nullptr) return false;
  Path.Pages[0] = Page;
  Path.Levels = 1;
  const uint8_t RootType = Page->GetPageType();
  if ((RootType != PageTypeRoot && RootType != PageTypeRootLeaf) || Page->GetNumberOfKeys() == 0)
    Raise(QORVEL_INDEXCORRUPT);
  for (int Level = 1;; ++Level) {
    const bool Leaf = Page->IsLeaf();
    // An interior page: the last entry not above the key, else entry 1. A
    // leaf: the last entry not above the key, else 0 (the insertion's rule;
    // the key search's entry differs from it only there).
    int32_t Compared = 1;
    int32_t Entry = OfferedEntry(Page, Level, Key, !Leaf, Compared);
    if (Entry == 0) {
      const int32_t Count = Page->GetNumberOfKeys();
      if (Count == 0) Raise(QORVEL_INDEXCORRUPT);
      Page->GetKey(Count);
      const TEntrySearch Found = SearchEntries(*Page, FComparator, Key, FKeySize, 1, Count);
      Entry = Found.Entry == 0 ? 1 : Found.Entry;
      Compared = Found.Equal && Leaf ? 0 : 1;
      if (Leaf && Compared != 0 && Entry == 1 && FComparator.Compare(Page->GetKey(1), Key, FKeySize) > 0) Entry = 0;
    }
    Path.Numbers[size_t(Level - 1)] = Page->Number();
    Path.Counters[size_t(Level - 1)] = Entry;
    if (Leaf) {
      const bool Found = Compared == 0;
      Path.Usable = !Found;
      Path.IndexPos = FIndexPos;
      Path.Root = Path.Numbers[0];
      // Every page of the path is in use, so none left the cache on the
      // way down: they are the cached buffers of their numbers now.
      if (FMemory != nullptr) {
        TBTreeMemory& Kept = *FMemory;
        Kept.Token = FTable.IndexFile().HandOutToken();
        const size_t Levels = std::min<size_t>(Path.Levels, TBTreeMemory::KeptLevelCount);
        bool Edge = Levels == Path.Levels;
        for (size_t L = 0; L < Levels; ++L) {
          Kept.Pages[L] = Path.Pages[L];
          Edge = Edge && Path.Counters[L] == Path.Pages[L]->GetNumberOfKeys();
        }
        Kept.KeptLevels = uint8_t(Levels);
        Kept.Edge = Edge;
      }
      return Found;
    }
    if (Level >= BTreeMaxLevels) Raise(QORVEL_INDEXCORRUPT);
    // The number is checked against the file before the page is taken.
    const int32_t Child = Page->GetRecordNumber(Entry);
    Page = InsertPathPage(size_t(Level), Child);
    if (Page == nullptr) {
      Path.Release();
      return false;
    }
    Path.Pages[size_t(Level)] = Page;
    Path.Levels = uint8_t(Level + 1);
    const uint8_t Type = Page->GetPageType();
    if ((Type != PageTypeInterior && Type != PageTypeLeaf) || Page->GetNumberOfKeys() == 0)
      Raise(QORVEL_INDEXCORRUPT);
  }
}

void TBTree::InsertAlongPath(const uint8_t* Key, int32_t Number, TInsertPath& Path) {
  // The pages stay in use until the insertion is done; the path's counts
  // change as in the usual descent, once the leaf is known.
  struct TGiveBack {
    TInsertPath& P;
    ~TGiveBack() { P.Release(); }
  } GiveBack{Path};
  if (!Path.Usable || Path.FTable != &FTable || Path.Levels == 0 || Path.IndexPos != FIndexPos ||
      Path.Root != RootPageNumber()) {
    Path.Release();
    Insert(Key, Number);
    return;
  }
  // The levels of the path as the usual descent leaves them (the write
  // reads none below the leaf).
  const size_t Leaf = size_t(Path.Levels - 1);
  for (size_t L = 0; L < Leaf; ++L) {
    FPathEntries[L] = Path.Counters[L];
    FPathPages[L] = Path.Numbers[L];
    Path.Pages[L]->IncLowerKeyCount(Path.Counters[L]);
  }
  FPathEntries[Leaf] = Path.Counters[Leaf];
  FPathPages[Leaf] = Path.Numbers[Leaf];
  FPathLevels = Path.Levels;
  FLevel = uint8_t(Leaf + 1);
  InsertEntry(Path.Pages[Leaf], Key, Number, 0);
}

// -- Removal --------------------------------------------------------------------------------------

void TBTree::RemoveKey(const uint8_t* Key) {
  // Without a path offered, the descent tries the one of this index's last
  // removal: keys removed in their order (the oldest records, a run of
  // keys) meet their neighbour's path again.
  if (FHint.Levels != 0 || FMemory == nullptr || FMemory->Removal.Levels == 0) {
    Remove(Key);
    return;
  }
  struct TOffered {
    TBTree& T;
    ~TOffered() { T.FHint = {}; }
  } Offered{*this};
  FHint = FMemory->Removal.Hint();
  Remove(Key);
}

bool TBTree::Remove(const uint8_t* Key, const uint8_t* Replacement, int32_t Number) {
  if (RootPageNumber() == 0) Raise(QORVEL_INDEXCORRUPT);
  FLevel = 1;
  // The path stays held so that its counts change only once the key is
  // known to exist.
  TPathHold Path(FTable.IndexFile());
  TPage* Page = RemovalRootPage(RootPageNumber());
  Path.Pages[size_t(Path.Count++)] = Page;
  const uint8_t RootType = Page->GetPageType();
  if (RootType != PageTypeRoot && RootType != PageTypeRootLeaf) Raise(QORVEL_INDEXCORRUPT);
  bool Exact = false;
  for (;;) {
    const int32_t Chosen = RemovalEntry(Page, FLevel, Key, Exact);
    FPathPages[size_t(FLevel - 1)] = Page->Number();
    FPathEntries[size_t(FLevel - 1)] = Chosen;
    FPathLevels = FLevel;
    if (Page->IsLeaf()) break;
    const int32_t Child = Page->GetRecordNumber(Chosen);
    if (FLevel >= BTreeMaxLevels) Raise(QORVEL_INDEXCORRUPT);
    Page = WritePage(Child);
    Path.Pages[size_t(Path.Count++)] = Page;
    ++FLevel;
    const uint8_t Type = Page->GetPageType();
    if (Type != PageTypeInterior && Type != PageTypeLeaf) Raise(QORVEL_INDEXCORRUPT);
  }
  const int32_t At = Entry();
  // The checks of the leaf below compare keys whose first run of bytes
  // decides (text keys) by that run inline, as the search does.
  const uint16_t Length = FKeySize;
  const auto Order = [this, Length](const uint8_t* Key1, const uint8_t* Key2) {
    return FComparator.Compare(Key1, Key2, Length);
  };
  if (!Exact && Order(Page->GetKey(At), Key) != 0) Raise(QORVEL_INDEXCORRUPT);
  // Between two neighbours of the same leaf the replacement is where an
  // insertion's descent would put it; so it is between the last entry's
  // left neighbour and that entry (below it, it is below every key of the
  // leaves after this one). The leaf keeps its number of keys, so that no
  // count on the path changes, and its first key, so that no separator
  // does; only a split may follow, as after any insertion.
  const int32_t Count = Page->GetNumberOfKeys();
  if (Replacement != nullptr && At > 1 && At <= Count && Order(Page->GetKey(At - 1), Replacement) < 0 &&
      (At < Count ? Order(Page->GetKey(At + 1), Replacement) > 0 : Order(Replacement, Key) < 0)) {
    // The entry takes the replacement where it stands, as a removal and an
    // insertion at its place would leave it, unless the leaf then outgrows
    // its page: the entry is put back and the insertion splits the leaf.
    const auto Put = [&](const uint8_t* NewKey, int32_t NewNumber) {
      Page->CalculateCompressedSize(At, false, false);
      Page->UpdateKey(NewKey, At);
      Page->SetRecordNumber(At, NewNumber);
      Page->CalculateCompressedSize(At, true, false);
    };
    // A leaf without key compression is as full as its number of keys,
    // which stays: the replacement fits, with nothing to keep for a put
    // back.
    if (Page->FKeyCompressionType == KeyCompressionNone) {
      Put(Replacement, Number);
      return true;
    }
    std::array<uint8_t, MaxKeySize> Kept;
    std::memcpy(Kept.data(), Page->GetKey(At), FKeySize);
    const int32_t KeptNumber = Page->GetRecordNumber(At);
    Put(Replacement, Number);
    if (!Page->PageDataOverflowed()) return true;
    Put(Kept.data(), KeptNumber);
    int32_t Gone = At;
    Page->CalculateCompressedSize(Gone, false, false);
    Page->DeleteKey(Gone);
    FPathEntries[size_t(FLevel - 1)] = At - 1;
    InsertEntry(Page, Replacement, Number, 0);
    return true;
  }
  // Elsewhere on the same leaf, above its first key and below its last one,
  // the replacement is again where an insertion's descent would put it: the
  // entry leaves and the replacement goes in at its own place, the leaf's
  // number of keys and first key unchanged as above (a split may follow).
  if (Replacement != nullptr && At > 1 && At <= Count && Order(Page->GetKey(1), Replacement) < 0 &&
      Order(Replacement, Page->GetKey(Count)) < 0) {
    int32_t Gone = At;
    Page->CalculateCompressedSize(Gone, false, false);
    Page->DeleteKey(Gone);
    FPathEntries[size_t(FLevel - 1)] = InsertScan(Page, Replacement);
    InsertEntry(Page, Replacement, Number, 0);
    return true;
  }
  // A replacement elsewhere goes in while the removal's pages are held, its
  // descent offered the removal's path above the leaf: its key mostly
  // shares the first levels with the removed one, which then cost a
  // comparison or two each (the hint is checked as every hint is, so a
  // merge or balance of the removal leaves no wrong entry behind).
  const bool Offer = Replacement != nullptr && FHint.Levels == 0;
  if (Offer) {
    for (int L = 0; L + 1 < Path.Count; ++L) {
      FOfferPages[size_t(L)] = Path.Pages[size_t(L)]->Number();
      FOfferCounters[size_t(L)] = FPathEntries[size_t(L)];
    }
  }
  if (Replacement == nullptr && FMemory != nullptr)
    FMemory->Removal.Keep(size_t(Path.Count), FPathPages.data(), FPathEntries.data());
  for (int I = 0; I + 1 < Path.Count; ++I) Path.Pages[size_t(I)]->DecLowerKeyCount(FPathEntries[size_t(I)]);
  struct THolding {
    TBTree& T;
    ~THolding() {
      T.FRemovalPages = nullptr;
      T.FRemovalPageCount = 0;
    }
  } Holding{*this};
  FRemovalPages = Path.Pages.data();
  FRemovalPageCount = Path.Count;
  DeleteEntry(Page);
  if (Replacement == nullptr) return false;
  struct THinted {
    TBTree& T;
    bool Set;
    ~THinted() {
      if (Set) T.FHint = {};
    }
  } Hinted{*this, Offer};
  if (Offer) FHint = {uint8_t(Path.Count - 1), FOfferPages.data(), FOfferCounters.data()};
  Insert(Replacement, Number);
  return true;
}

TPage* TBTree::RemovalRootPage(int32_t Number) {
  if (FMemory == nullptr) return WritePage(Number);
  // Every removal starts at the root: it is the kept first page of the
  // insertion paths while no page has left the cache since it was kept.
  TIndexFile& File = FTable.IndexFile();
  TBTreeMemory& Kept = *FMemory;
  if (TPage* const Root = Kept.TakeKept(File, 0, Number)) return Root;
  const uint64_t Token = File.HandOutToken();
  TPage* const Page = WritePage(Number);
  // Pages kept under another token may have left the cache: only the root
  // is kept then.
  if (Kept.Token != Token) {
    Kept.Token = Token;
    Kept.KeptLevels = 1;
  }
  Kept.Pages[0] = Page;
  if (Kept.KeptLevels == 0) Kept.KeptLevels = 1;
  return Page;
}

TPage* TBTree::HeldRemovalPage(int Level, int32_t Number) const {
  if (Level < 1 || Level > FRemovalPageCount) return nullptr;
  TPage* Page = FRemovalPages[Level - 1];
  return Page->Number() == Number ? Page : nullptr;
}

// Takes Page out of its level's chain of neighbours.
void TBTree::UnlinkPage(TPage* Page) {
  const int32_t Left = Page->GetLeftNumber(), Right = Page->GetRightNumber();
  if (Right != 0) {
    THeld Neighbour(*this);
    Neighbour.Page = WritePage(Right);
    Neighbour.Page->SetLeftNumber(Left);
  }
  if (Left != 0) {
    THeld Neighbour(*this);
    Neighbour.Page = WritePage(Left);
    Neighbour.Page->SetRightNumber(Right);
  }
  Page->SetLeftNumber(0);
  Page->SetRightNumber(0);
}

// As UpdateUpperKeys, on the levels above the current one: the key becomes
// the separator of each parent whose first entry leads to the page below,
// taking the parents from the removal's held path where they are on it.
void TBTree::UpdateUpperKeysOnPath(const uint8_t* Key) {
  for (int Level = FLevel; Level > 1; --Level) {
    const int32_t ParentNumber = FPathPages[size_t(Level - 2)];
    if (ParentNumber == 0 || FPathEntries[size_t(Level - 1)] != 1) return;
    THeld Hold(*this);
    TPage* Parent = HeldRemovalPage(Level - 1, ParentNumber);
    if (Parent == nullptr) Parent = Hold.Page = WritePage(ParentNumber);
    const int32_t At = FPathEntries[size_t(Level - 2)];
    Parent->UpdateKey(Key, At == 0 ? 1 : At);
  }
}

void TBTree::DeleteEntry(TPage* Page) {
  int32_t At = Entry();
  Page->CalculateCompressedSize(At, false, false);
  Page->DeleteKey(At);
  FPathEntries[size_t(FLevel - 1)] = At;
  const int32_t Count = Page->GetNumberOfKeys();
  if (Count > 0) UpdateUpperKeysOnPath(Page->GetKey(At));

  if (Page->IsLeaf()) {
    if (Count > 0) return;
    if (ParentNumber() == 0) {
      Page->SetLeftNumber(0);
      Page->SetRightNumber(0);
      FreePage(Page);
      SetRoot(0);
      return;
    }
    THeld Parent(*this);
    Parent.Page = WritePage(ParentNumber());
    TLevelUp Up(*this);
    UnlinkPage(Page);
    FreePage(Page);
    DeleteEntry(Parent.Page);
    return;
  }

  if (ParentNumber() == 0) {
    // The root: without entries the index is empty; with one its child
    // becomes the root, as often as the new root again has one entry.
    if (Count == 0) {
      Page->SetLeftNumber(0);
      Page->SetRightNumber(0);
      FreePage(Page);
      SetRoot(0);
      return;
    }
    TPage* Root = Page;
    THeld Child(*this);
    while (IsInteriorType(Root->GetPageType()) && Root->GetNumberOfKeys() == 1) {
      THeld Next(*this);
      Next.Page = WritePage(Root->GetRecordNumber(1));
      const uint8_t Type = Next.Page->GetPageType();
      if (Type != PageTypeInterior && Type != PageTypeLeaf) Raise(QORVEL_INDEXCORRUPT);
      Next.Page->SetPageType(Type == PageTypeLeaf ? PageTypeRootLeaf : PageTypeRoot);
      Next.Page->SetLeftNumber(0);
      Next.Page->SetRightNumber(0);
      SetRoot(Next.Page->Number());
      Root->SetLeftNumber(0);
      Root->SetRightNumber(0);
      FreePage(Root);
      Child.Release();
      Child.Page = Next.Page;
      Next.Page = nullptr;
      Root = Child.Page;
    }
    return;
  }

  // An interior page of one entry is underfull even where half a page is
  // one entry (two or three keys a page): such pages side by side, or one
  // above another, add levels without adding keys.
  const int32_t Maximum = Page->GetMaximumKeys();
  if (Count >= std::max(Maximum / 2, 2)) return;
  THeld Parent(*this);
  Parent.Page = WritePage(ParentNumber());
  TLevelUp Up(*this);
  TPage* Upper = Parent.Page;
  const int32_t J = Entry();
  const int32_t ParentCount = Upper->GetNumberOfKeys();
  if (ParentCount == 1) {
    // No sibling under the same parent: an empty page goes, as an empty
    // leaf does; one with entries stays as it is.
    if (Count > 0) return;
    UnlinkPage(Page);
    FreePage(Page);
    DeleteEntry(Upper);
    return;
  }
  // Two pages merge when their entries fit one page with room to spare, or
  // fill it where a balance would leave a page of one entry.
  const auto Merges = [Count, Maximum](int32_t Sibling) {
    const int32_t Total = Count + Sibling;
    return Total < Maximum || (Total <= Maximum && Total / 2 < 2);
  };
  if (J == ParentCount || J != 1) {
    THeld Left(*this);
    Left.Page = WritePage(Upper->GetRecordNumber(J - 1));
    if (Left.Page->Number() != Page->GetLeftNumber() || Left.Page->GetRightNumber() != Page->Number())
      Raise(QORVEL_INDEXCORRUPT);
    if (Merges(Left.Page->GetNumberOfKeys())) {
      MergeLeftPage(Page, Left.Page);
      FreePage(Page);
      Upper->SetLowerKeyCount(J - 1, Left.Page->GetTotalLowerKeyCount());
      Left.Release();
      DeleteEntry(Upper);
    } else {
      BalanceLeftPage(Page, Left.Page);
      Upper->UpdateKey(Page->GetKey(1), J);
      Upper->SetLowerKeyCount(J, Page->GetTotalLowerKeyCount());
      Upper->SetLowerKeyCount(J - 1, Left.Page->GetTotalLowerKeyCount());
    }
    return;
  }
  THeld Right(*this);
  Right.Page = WritePage(Upper->GetRecordNumber(J + 1));
  if (Right.Page->Number() != Page->GetRightNumber() || Right.Page->GetLeftNumber() != Page->Number())
    Raise(QORVEL_INDEXCORRUPT);
  if (Merges(Right.Page->GetNumberOfKeys())) {
    MergeRightPage(Page, Right.Page);
    FreePage(Page);
    Upper->UpdateKey(Right.Page->GetKey(1), J + 1);
    Upper->SetLowerKeyCount(J + 1, Right.Page->GetTotalLowerKeyCount());
    Right.Release();
    DeleteEntry(Upper);
  } else {
    BalanceRightPage(Page, Right.Page);
    Upper->SetLowerKeyCount(J, Page->GetTotalLowerKeyCount());
    Upper->UpdateKey(Right.Page->GetKey(1), J + 1);
    Upper->SetLowerKeyCount(J + 1, Right.Page->GetTotalLowerKeyCount());
    // A page that had no entries left took its first key from the sibling.
    if (std::memcmp(Upper->GetKey(J), Page->GetKey(1), FKeySize) != 0) {
      Upper->UpdateKey(Page->GetKey(1), J);
      UpdateUpperKeysOnPath(Page->GetKey(1));
    }
  }
}

void TBTree::MergeLeftPage(TPage* Page, TPage* LeftPage) {
  CopySlots(Page, 1, Page->GetNumberOfKeys(), LeftPage, LeftPage->GetNumberOfKeys());
  Page->SetNumberOfKeys(0);
  const int32_t Right = Page->GetRightNumber();
  LeftPage->SetRightNumber(Right);
  if (Right != 0) {
    THeld Neighbour(*this);
    Neighbour.Page = WritePage(Right);
    Neighbour.Page->SetLeftNumber(LeftPage->Number());
  }
  Page->SetLeftNumber(0);
  Page->SetRightNumber(0);
}

void TBTree::MergeRightPage(TPage* Page, TPage* RightPage) {
  CopySlots(Page, 1, Page->GetNumberOfKeys(), RightPage, 0);
  Page->SetNumberOfKeys(0);
  const int32_t Left = Page->GetLeftNumber();
  RightPage->SetLeftNumber(Left);
  if (Left != 0) {
    THeld Neighbour(*this);
    Neighbour.Page = WritePage(Left);
    Neighbour.Page->SetRightNumber(RightPage->Number());
  }
  Page->SetLeftNumber(0);
  Page->SetRightNumber(0);
}

void TBTree::BalanceLeftPage(TPage* Page, TPage* LeftPage) {
  const int32_t N = Page->GetNumberOfKeys(), L = LeftPage->GetNumberOfKeys();
  const int32_t Keep = (N + L) - (N + L) / 2;
  if (L > Keep) {
    CopySlots(LeftPage, Keep + 1, L - Keep, Page, 0);
    DropSlots(LeftPage, Keep + 1, L - Keep);
  } else if (L < Keep) {
    CopySlots(Page, 1, Keep - L, LeftPage, L);
    DropSlots(Page, 1, Keep - L);
  }
}

void TBTree::BalanceRightPage(TPage* Page, TPage* RightPage) {
  const int32_t N = Page->GetNumberOfKeys(), R = RightPage->GetNumberOfKeys();
  const int32_t Keep = (N + R) / 2;
  if (N > Keep) {
    CopySlots(Page, Keep + 1, N - Keep, RightPage, 0);
    DropSlots(Page, Keep + 1, N - Keep);
  } else if (N < Keep) {
    CopySlots(RightPage, 1, Keep - N, Page, N);
    DropSlots(RightPage, 1, Keep - N);
  }
}

}  // namespace qorvel
