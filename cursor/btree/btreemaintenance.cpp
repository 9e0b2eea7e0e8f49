// Inserting, replacing and removing keys of the cursor's current index:
// splits, new roots, merges, balancing and root collapse, with the
// separators and lower-key counts kept exact on every path.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "cursor/btree/pagesearch.h"
#include "cursor/datacursor.h"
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

// One level up for the life of the object, also when an error passes.
class TLevelUp {
public:
  explicit TLevelUp(TDataCursor& Cursor) : FCursor(Cursor) {
    FCursor.SetCurIndexLevel(uint8_t(FCursor.CurIndexLevel() - 1));
  }
  ~TLevelUp() { FCursor.SetCurIndexLevel(uint8_t(FCursor.CurIndexLevel() + 1)); }
  TLevelUp(const TLevelUp&) = delete;
  TLevelUp& operator=(const TLevelUp&) = delete;

private:
  TDataCursor& FCursor;
};

// The pages of a delete descent, kept until the key is known to exist.
// Only the first Count pages are set (the rest is left unset: a descent does
// not pay for clearing room for the deepest possible tree).
class TPathHold {
public:
  explicit TPathHold(TDataCursor& Cursor) : FCursor(Cursor) {}
  ~TPathHold() {
    // Straight to the index file's cache, as GetMaintenancePage took them.
    TIndexFile& File = FCursor.DataTable()->IndexFile();
    for (int I = 0; I < Count; ++I) File.PutBuffer(Pages[size_t(I)]);
  }
  TPathHold(const TPathHold&) = delete;
  TPathHold& operator=(const TPathHold&) = delete;
  std::array<TPage*, MaxIndexLevels> Pages;
  int Count = 0;

private:
  TDataCursor& FCursor;
};

}  // namespace

TPage* TDataCursor::GetMaintenancePage(int32_t PageNumber) {
  // Every level of every maintenance descent takes one: the check and the
  // cache lookup go straight to the index file, inlined here.
  TIndexFile& File = FDataTable->IndexFile();
  if (PageNumber < 1 || PageNumber > File.GetIOBlocksUsed()) [[unlikely]]
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  TBuffer* Buffer = nullptr;
  if (!File.GetBuffer(nullptr, FIndexPos, PageNumber, false, ReadAheadNone, Buffer) || Buffer == nullptr)
    [[unlikely]] RaiseCursorError(QORVEL_INDEXCORRUPT);
  return static_cast<TPage*>(Buffer);
}

// -- Entry points ---------------------------------------------------------------------------------

void TDataCursor::AddIndexKey(const uint8_t* KeyBuffer, int32_t RecordNumber) {
  if (GetIsRemote()) RemoteNotAvailable("Maintaining an index");
  if (GetIsPhysicalNavigation() || FKeySize == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  BeginIndexKeyInsert(KeyBuffer, RecordNumber);
}

void TDataCursor::UpdateIndexKey(const uint8_t* OldKeyBuffer, const uint8_t* NewKeyBuffer, int32_t RecordNumber) {
  if (GetIsRemote()) RemoteNotAvailable("Maintaining an index");
  if (GetIsPhysicalNavigation() || FKeySize == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  // A changed value often keeps its key's place among the others (a small
  // change of the text, a number moved by one): then one descent does.
  BeginIndexKeyDelete(OldKeyBuffer, NewKeyBuffer, RecordNumber);
}

void TDataCursor::RemoveIndexKey(const uint8_t* KeyBuffer) {
  if (GetIsRemote()) RemoteNotAvailable("Maintaining an index");
  if (GetIsPhysicalNavigation() || FKeySize == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  // Without a path offered, the descent tries the one of this index's last
  // removal: keys removed in their order (the oldest records, a run of
  // keys) meet their neighbour's path again.
  if (FHintLevels != 0 || FIndexPos >= TextIndexSlot || FRemovePathLevels[FIndexPos] == 0) {
    BeginIndexKeyDelete(KeyBuffer);
    return;
  }
  struct TOffered {
    TDataCursor& C;
    ~TOffered() { C.SetHintLevels(0); }
  } Offered{*this};
  const uint8_t Levels = FRemovePathLevels[FIndexPos];
  std::copy_n(FRemovePathPages[FIndexPos].begin(), Levels, FHintPages.begin());
  std::copy_n(FRemovePathCounters[FIndexPos].begin(), Levels, FHintCounters.begin());
  FHintLevels = Levels;
  BeginIndexKeyDelete(KeyBuffer);
}

// -- Position scans -------------------------------------------------------------------------------

void TDataCursor::InsertScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter) {
  const int32_t N = Page->GetNumberOfKeys();
  if (N == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  // The last entry not above the key (0 when every entry is above it). The
  // entries lie in order: with the last one checked to lie within the page,
  // every one does.
  Page->GetKey(N);
  const int32_t Last = SearchEntries(*Page, FKeyComparator, KeyBuffer, FKeySize, 1, N).Entry;
  KeyCounter = Last == 0 && IsInteriorType(Page->GetPageType()) ? 1 : Last;
}

int32_t TDataCursor::SearchRemovalRange(TPage* Page, const uint8_t* KeyBuffer, int32_t Low, int32_t High,
                                        int32_t Last, bool& Exact) const {
  if (Low <= High) {
    // The entries lie in order: with the highest one checked to lie within
    // the page, every one the search meets does.
    Page->GetKey(High);
    const TEntrySearch Found = SearchEntries(*Page, FKeyComparator, KeyBuffer, FKeySize, Low, High, Last);
    Last = Found.Entry;
    if (Found.Equal) Exact = true;
  }
  return Last == 0 ? 1 : Last;
}

namespace {

// DeleteScan's entry, the entry of the path offered at Level tried first:
// where it does not fit, its comparisons narrow the search. The keys of an
// index differ from each other, so an entry equal to the key is the one
// without a look at its neighbour. Exact tells that the entry equals the
// key.
int32_t RemovalEntry(const TDataCursor& C, TPage* Page, int Level, const uint8_t* KeyBuffer, bool& Exact) {
  const int32_t N = Page->GetNumberOfKeys();
  if (N == 0) C.RaiseCursorError(QORVEL_INDEXCORRUPT);
  Exact = false;
  // The range left to search (one search, inlined here, for every case).
  int32_t Low = 1, High = N, Last = 0;
  // A removal may have taken the last entry the path named.
  const int32_t Entry = Level >= 1 && Level <= C.HintLevels() && C.HintPages()[size_t(Level - 1)] == Page->Number()
                            ? std::min(C.HintCounters()[size_t(Level - 1)], N)
                            : 0;
  if (Entry >= 1) {
    const int32_t Compared = C.CompareKeys(Page->GetKey(Entry), KeyBuffer, C.KeySize());
    if (Compared > 0) {
      // Keys removed downwards: the key before the named entry.
      if (Entry == 1) return Entry;
      const int32_t Before = C.CompareKeys(Page->GetKey(Entry - 1), KeyBuffer, C.KeySize());
      Exact = Before == 0;
      if (Before <= 0) return Entry - 1;
      High = Entry - 2;
    } else {
      Exact = Compared == 0;
      if (Exact || Entry == N) return Entry;
      const int32_t Next = C.CompareKeys(Page->GetKey(Entry + 1), KeyBuffer, C.KeySize());
      if (Next > 0) return Entry;
      Exact = Next == 0;
      if (Exact) return Entry + 1;
      Low = Entry + 2;
      Last = Entry + 1;
    }
  }
  return C.SearchRemovalRange(Page, KeyBuffer, Low, High, Last, Exact);
}

}  // namespace

void TDataCursor::DeleteScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter) {
  const int32_t N = Page->GetNumberOfKeys();
  if (N == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  bool Exact = false;
  KeyCounter = SearchRemovalRange(Page, KeyBuffer, 1, N, 0, Exact);
}

// -- Insertion ------------------------------------------------------------------------------------

void TDataCursor::BeginIndexKeyInsert(const uint8_t* KeyBuffer, int32_t RecordNumber) {
  if (GetRootPageNumber() == 0) {
    TPageHold Root(*this);
    if (!GetNextFreePage(Root.Page) || Root.Page == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
    Root.Page->SetPageType(PageTypeRootLeaf);
    int32_t KeyCounter = 0;
    Root.Page->InsertKey(KeyBuffer, KeyCounter);
    Root.Page->SetRecordNumber(KeyCounter, RecordNumber);
    Root.Page->CalculateCompressedSize(KeyCounter, true, false);
    SetRootPageNumber(Root.Page->Number());
    return;
  }
  FCurIndexLevel = 1;
  ClearIndexKeyCounters();
  ClearParentNumbers();
  // As in a removal, the path stays held and its counts change only once
  // the leaf is reached: a read that fails on the way down changes nothing.
  // Within a replacement the removal's pages are still held: a level whose
  // page is the one the removal had there takes it without a lookup.
  TPathHold Path(*this);
  std::array<TPage*, MaxIndexLevels> Levels;
  int Depth = 0;
  const auto Take = [&](int32_t Number) {
    TPage* P = HeldRemovalPage(Depth + 1, Number);
    if (P == nullptr) {
      P = GetMaintenancePage(Number);
      Path.Pages[size_t(Path.Count++)] = P;
    }
    Levels[size_t(Depth++)] = P;
    return P;
  };
  TPage* Page = Take(GetRootPageNumber());
  const uint8_t RootType = Page->GetPageType();
  if (RootType != PageTypeRoot && RootType != PageTypeRootLeaf) RaiseCursorError(QORVEL_INDEXCORRUPT);
  for (;;) {
    // A leaf entry 0 (the key below every entry) is left to the search.
    int32_t Compared = 0;
    int32_t KeyCounter = HintedEntry(Page, FCurIndexLevel, KeyBuffer, false, !Page->IsLeaf(), Compared);
    if (KeyCounter == 0) InsertScan(Page, KeyBuffer, KeyCounter);
    SetIndexKeyCounter(KeyCounter);
    if (Page->IsLeaf()) break;
    const int32_t Child = Page->GetRecordNumber(KeyCounter);
    const int32_t Parent = Page->Number();
    if (FCurIndexLevel >= MaxIndexLevels) RaiseCursorError(QORVEL_INDEXCORRUPT);
    Page = Take(Child);
    ++FCurIndexLevel;
    SetParentNumber(Parent);
    const uint8_t Type = Page->GetPageType();
    if (Type != PageTypeInterior && Type != PageTypeLeaf) RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
  for (int I = 0; I + 1 < Depth; ++I) Levels[size_t(I)]->IncLowerKeyCount(FIndexKeyCounters[size_t(I)]);
  InsertIndexKey(Page, KeyBuffer, RecordNumber, 0);
}

int32_t TDataCursor::HintedInsertEntry(const TPage* Page, int Level, const uint8_t* KeyBuffer, bool Interior,
                                       int32_t& Compared) {
  // The one rule for taking an offered entry, as the key search takes it.
  return HintedEntry(const_cast<TPage*>(Page), Level, KeyBuffer, false, Interior, Compared);
}

bool TDataCursor::InsertPathScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter) {
  return SearchScan(Page, KeyBuffer, KeyCounter, FKeySize);
}

TPage* TDataCursor::InsertPathPage(size_t Level, int32_t Number) {
  if (Number < 1 || Number > FDataTable->GetPhysicalPagesUsed()) RaiseCursorError(QORVEL_INDEXCORRUPT);
  if (Level < KeptInsertLevels && FIndexPos < TextIndexSlot) {
    TIndexFile& File = FDataTable->IndexFile();
    const TKeptInsertPages& Kept = FKeptInsertPages[FIndexPos];
    // The token first: while it stands the kept buffer is still cached.
    TPage* const Page = Kept.Pages[Level];
    if (Level < Kept.Levels && Kept.Token == File.HandOutToken() && Page->Number() == Number) {
      File.TakeHandedOut(Page);
      return Page;
    }
  }
  TPage* Page = nullptr;
  if (!FDataTable->GetPage(this, FIndexPos, Number, Page)) return nullptr;
  return Page;
}

void TInsertPath::Release() {
  // The index file's own release, inline, for each page.
  if (Levels > 0) {
    TIndexFile& File = FCursor->DataTable()->IndexFile();
    for (uint8_t L = 0; L < Levels; ++L) File.PutBuffer(Pages[L]);
  }
  Levels = 0;
  Usable = false;
}

bool TDataCursor::TailInsertPath(const uint8_t* KeyBuffer, int32_t Root, TInsertPath& Path) {
  if (FIndexPos >= TextIndexSlot || !FKeyComparator.PlainBytes()) return false;
  const TKeptInsertPages& Kept = FKeptInsertPages[FIndexPos];
  TIndexFile& File = FDataTable->IndexFile();
  const size_t Levels = Kept.Levels;
  if (Levels == 0 || !Kept.Edge || Kept.Token != File.HandOutToken()) return false;
  // Each level as the descent would take it: the page its parent's entry
  // names, of its level's type, and the key not below its last entry (above
  // it on the leaf: an equal key is left to the search). Any doubt gives
  // the search. The checks work on locals, so that the stores into the
  // path cannot make the page's fields be read again.
  const uint16_t Length = FKeySize;
  const int32_t PagesUsed = FDataTable->GetPhysicalPagesUsed();
  std::array<int32_t, KeptInsertLevels> Numbers, Counters;
  int32_t Number = Root;
  for (size_t L = 0; L < Levels; ++L) {
    TPage* const Page = Kept.Pages[L];
    if (Number < 1 || Number > PagesUsed || Page->Number() != Number || Page->FKeySize < Length) return false;
    const bool Leaf = L + 1 == Levels;
    const uint8_t Type = L == 0 ? (Leaf ? PageTypeRootLeaf : PageTypeRoot) : (Leaf ? PageTypeLeaf : PageTypeInterior);
    const int32_t N = Page->GetNumberOfKeys();
    if (Page->GetPageType() != Type || N == 0) return false;
    const uint8_t* const Last = Page->GetKey(N);
    const int32_t Compared = FKeyComparator.Compare(Last, KeyBuffer, Length);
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

bool TDataCursor::SearchInsertPath(const uint8_t* KeyBuffer, TInsertPath& Path) {
  // A write's paths start out empty: the release is then only a test.
  if (Path.Levels != 0 || Path.Usable) Path.Release();
  Path.FCursor = this;
  const int32_t Root = GetRootPageNumber();
  if (Root == 0) return false;
  // Keys that go in last (record IDs, growing keys) take the kept path
  // down the right edge of the index without a search.
  if (TailInsertPath(KeyBuffer, Root, Path)) return false;
  TPage* Page = InsertPathPage(0, Root);
  if (Page == nullptr) return false;
  Path.Pages[0] = Page;
  Path.Levels = 1;
  const uint8_t RootType = Page->GetPageType();
  if ((RootType != PageTypeRoot && RootType != PageTypeRootLeaf) || Page->GetNumberOfKeys() == 0)
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  for (int Level = 1;; ++Level) {
    const bool Leaf = Page->IsLeaf();
    // An interior page: the last entry not above the key, else entry 1. A
    // leaf: the last entry not above the key, else 0 (the insertion's rule;
    // the key search's entry differs from it only there).
    int32_t Compared = 1;
    int32_t KeyCounter = FHintLevels != 0 ? HintedInsertEntry(Page, Level, KeyBuffer, !Leaf, Compared) : 0;
    if (KeyCounter == 0) {
      Compared = InsertPathScan(Page, KeyBuffer, KeyCounter) ? 0 : 1;
      if (Leaf && Compared != 0 && KeyCounter == 1 && CompareKeys(Page->GetKey(1), KeyBuffer, FKeySize) > 0)
        KeyCounter = 0;
    }
    Path.Numbers[size_t(Level - 1)] = Page->Number();
    Path.Counters[size_t(Level - 1)] = KeyCounter;
    if (Leaf) {
      const bool Found = Compared == 0;
      Path.Usable = !Found;
      Path.IndexPos = FIndexPos;
      Path.Root = Path.Numbers[0];
      // Every page of the path is in use, so none left the cache on the
      // way down: they are the cached buffers of their numbers now.
      if (FIndexPos < TextIndexSlot) {
        TKeptInsertPages& Kept = FKeptInsertPages[FIndexPos];
        Kept.Token = FDataTable->IndexFile().HandOutToken();
        const size_t Levels = std::min<size_t>(Path.Levels, KeptInsertLevels);
        bool Edge = Levels == Path.Levels;
        for (size_t L = 0; L < Levels; ++L) {
          Kept.Pages[L] = Path.Pages[L];
          Edge = Edge && Path.Counters[L] == Path.Pages[L]->GetNumberOfKeys();
        }
        Kept.Levels = uint8_t(Levels);
        Kept.Edge = Edge;
      }
      return Found;
    }
    if (Level >= MaxIndexLevels) RaiseCursorError(QORVEL_INDEXCORRUPT);
    // The number is checked against the file before the page is taken.
    const int32_t Child = Page->GetRecordNumber(KeyCounter);
    Page = InsertPathPage(size_t(Level), Child);
    if (Page == nullptr) {
      Path.Release();
      return false;
    }
    Path.Pages[size_t(Level)] = Page;
    Path.Levels = uint8_t(Level + 1);
    const uint8_t Type = Page->GetPageType();
    if ((Type != PageTypeInterior && Type != PageTypeLeaf) || Page->GetNumberOfKeys() == 0)
      RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
}

void TDataCursor::InsertAlongPath(const uint8_t* KeyBuffer, int32_t RecordNumber, TInsertPath& Path) {
  // The pages stay in use until the insertion is done; the path's counts
  // change as in the usual descent, once the leaf is known.
  struct TGiveBack {
    TInsertPath& P;
    ~TGiveBack() { P.Release(); }
  } GiveBack{Path};
  if (GetIsRemote()) RemoteNotAvailable("Maintaining an index");
  if (GetIsPhysicalNavigation() || FKeySize == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  if (!Path.Usable || Path.FCursor != this || Path.Levels == 0 || Path.IndexPos != FIndexPos ||
      Path.Root != GetRootPageNumber()) {
    Path.Release();
    BeginIndexKeyInsert(KeyBuffer, RecordNumber);
    return;
  }
  // The levels of the path as the usual descent leaves them (the
  // maintenance reads none below the leaf).
  const size_t Leaf = size_t(Path.Levels - 1);
  FParentPages[0] = 0;
  for (size_t L = 0; L < Leaf; ++L) {
    FIndexKeyCounters[L] = Path.Counters[L];
    FParentPages[L + 1] = Path.Numbers[L];
    Path.Pages[L]->IncLowerKeyCount(Path.Counters[L]);
  }
  FIndexKeyCounters[Leaf] = Path.Counters[Leaf];
  FCurIndexLevel = uint8_t(Leaf + 1);
  InsertIndexKey(Path.Pages[Leaf], KeyBuffer, RecordNumber, 0);
}

void TDataCursor::InsertIndexKey(TPage* Page, const uint8_t* KeyBuffer, int32_t Number, int32_t LowerKeyCount) {
  int32_t KeyCounter = GetIndexKeyCounter();
  Page->InsertKey(KeyBuffer, KeyCounter, Number);
  SetIndexKeyCounter(KeyCounter);
  Page->SetLowerKeyCount(KeyCounter, LowerKeyCount);
  Page->CalculateCompressedSize(KeyCounter, true, false);
  // Only a new first entry of a page changes a separator above it.
  if (KeyCounter == 1) UpdateUpperIndexKeys(Page, Page->GetKey(KeyCounter));
  if (!Page->PageDataOverflowed()) return;

  const uint8_t Type = Page->GetPageType();
  if (Type == PageTypeRoot || Type == PageTypeRootLeaf) {
    if (FCurIndexLevel != 1) RaiseCursorError(QORVEL_TABLEFULL);
  } else if (GetParentNumber() == 0) {
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
  TPageHold New(*this);
  if (!GetNextFreePage(New.Page) || New.Page == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
  SplitPage(Page, New.Page);
  if (Type == PageTypeInterior || Type == PageTypeLeaf) {
    TPageHold Parent(*this);
    Parent.Page = GetMaintenancePage(GetParentNumber());
    TLevelUp Up(*this);
    Parent.Page->SetLowerKeyCount(GetIndexKeyCounter(), Page->GetTotalLowerKeyCount());
    InsertIndexKey(Parent.Page, New.Page->GetKey(1), New.Page->Number(), New.Page->GetTotalLowerKeyCount());
    return;
  }
  TPageHold Root(*this);
  if (!GetNextFreePage(Root.Page) || Root.Page == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
  Root.Page->SetPageType(PageTypeRoot);
  int32_t Entry = 0;
  Root.Page->InsertKey(Page->GetKey(1), Entry);
  Root.Page->SetRecordNumber(Entry, Page->Number());
  Root.Page->SetLowerKeyCount(Entry, Page->GetTotalLowerKeyCount());
  Root.Page->InsertKey(New.Page->GetKey(1), Entry);
  Root.Page->SetRecordNumber(Entry, New.Page->Number());
  Root.Page->SetLowerKeyCount(Entry, New.Page->GetTotalLowerKeyCount());
  Root.Page->SetDirty(true);
  SetRootPageNumber(Root.Page->Number());
  SetIndexKeyCounter(2);
}

void TDataCursor::SplitPage(TPage* Page, TPage* NewPage) {
  const int32_t N = Page->GetNumberOfKeys();
  if (N < 2) RaiseCursorError(QORVEL_INDEXCORRUPT);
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
    const int32_t Growing = Interior ? GetIndexKeyCounter() - 1 : GetIndexKeyCounter();
    if (Growing <= N / 2) Moved = N - N / 2;
  }
  CopySlots(Page, N - Moved + 1, Moved, NewPage, 0);
  Page->SetNumberOfKeys(uint16_t(N - Moved));

  const int32_t Right = Page->GetRightNumber();
  if (Right != 0) {
    TPageHold Neighbour(*this);
    Neighbour.Page = GetMaintenancePage(Right);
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
    const int32_t Body = GetIndexPageBufferSize();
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
  if (Page->PageDataOverflowed() || NewPage->PageDataOverflowed()) RaiseCursorError(QORVEL_INDEXCORRUPT);
}

void TDataCursor::UpdateUpperIndexKeys(TPage* Page, const uint8_t* KeyBuffer) {
  (void)Page;
  if (GetParentNumber() == 0 || GetIndexKeyCounter() != 1) return;
  TPageHold Parent(*this);
  Parent.Page = GetMaintenancePage(GetParentNumber());
  TLevelUp Up(*this);
  int32_t KeyCounter = GetIndexKeyCounter();
  if (KeyCounter == 0) KeyCounter = 1;
  Parent.Page->UpdateKey(KeyBuffer, KeyCounter);
  UpdateUpperIndexKeys(Parent.Page, KeyBuffer);
}

// -- Removal --------------------------------------------------------------------------------------

bool TDataCursor::BeginIndexKeyDelete(const uint8_t* KeyBuffer, const uint8_t* Replacement, int32_t RecordNumber) {
  if (GetRootPageNumber() == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  // The descent sets each level before the maintenance reads it; only the
  // root's parent is read without being set.
  FCurIndexLevel = 1;
  FParentPages[0] = 0;
  FIndexKeyCounters[0] = 0;
  // The path stays held so that its counts change only once the key is
  // known to exist.
  TPathHold Path(*this);
  TPage* Page = RemovalRootPage(GetRootPageNumber());
  Path.Pages[size_t(Path.Count++)] = Page;
  const uint8_t RootType = Page->GetPageType();
  if (RootType != PageTypeRoot && RootType != PageTypeRootLeaf) RaiseCursorError(QORVEL_INDEXCORRUPT);
  bool Exact = false;
  for (;;) {
    const int32_t KeyCounter = RemovalEntry(*this, Page, FCurIndexLevel, KeyBuffer, Exact);
    SetIndexKeyCounter(KeyCounter);
    if (Page->IsLeaf()) break;
    const int32_t Child = Page->GetRecordNumber(KeyCounter);
    const int32_t Parent = Page->Number();
    if (FCurIndexLevel >= MaxIndexLevels) RaiseCursorError(QORVEL_INDEXCORRUPT);
    Page = GetMaintenancePage(Child);
    Path.Pages[size_t(Path.Count++)] = Page;
    ++FCurIndexLevel;
    SetParentNumber(Parent);
    const uint8_t Type = Page->GetPageType();
    if (Type != PageTypeInterior && Type != PageTypeLeaf) RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
  const int32_t Entry = GetIndexKeyCounter();
  // The checks of the leaf below compare keys whose first run of bytes
  // decides (text keys) by that run inline, as the search does.
  const uint16_t Length = FKeySize;
  const auto Order = [this, Length](const uint8_t* Key1, const uint8_t* Key2) {
    return FKeyComparator.Compare(Key1, Key2, Length);
  };
  if (!Exact && Order(Page->GetKey(Entry), KeyBuffer) != 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  // Between two neighbours of the same leaf the replacement is where an
  // insertion's descent would put it; so it is between the last entry's
  // left neighbour and that entry (below it, it is below every key of the
  // leaves after this one). The leaf keeps its number of keys, so that no
  // count on the path changes, and its first key, so that no separator
  // does; only a split may follow, as after any insertion.
  const int32_t Count = Page->GetNumberOfKeys();
  if (Replacement != nullptr && Entry > 1 && Entry <= Count && Order(Page->GetKey(Entry - 1), Replacement) < 0 &&
      (Entry < Count ? Order(Page->GetKey(Entry + 1), Replacement) > 0 : Order(Replacement, KeyBuffer) < 0)) {
    // The entry takes the replacement where it stands, as a removal and an
    // insertion at its place would leave it, unless the leaf then outgrows
    // its page: the entry is put back and the insertion splits the leaf.
    const auto Put = [&](const uint8_t* Key, int32_t Number) {
      Page->CalculateCompressedSize(Entry, false, false);
      Page->UpdateKey(Key, Entry);
      Page->SetRecordNumber(Entry, Number);
      Page->CalculateCompressedSize(Entry, true, false);
    };
    // A leaf without key compression is as full as its number of keys,
    // which stays: the replacement fits, with nothing to keep for a put
    // back.
    if (Page->FKeyCompressionType == KeyCompressionNone) {
      Put(Replacement, RecordNumber);
      return true;
    }
    std::array<uint8_t, MaxKeySize> Kept;
    std::memcpy(Kept.data(), Page->GetKey(Entry), FKeySize);
    const int32_t KeptNumber = Page->GetRecordNumber(Entry);
    Put(Replacement, RecordNumber);
    if (!Page->PageDataOverflowed()) return true;
    Put(Kept.data(), KeptNumber);
    int32_t KeyCounter = Entry;
    Page->CalculateCompressedSize(KeyCounter, false, false);
    Page->DeleteKey(KeyCounter);
    SetIndexKeyCounter(Entry - 1);
    InsertIndexKey(Page, Replacement, RecordNumber, 0);
    return true;
  }
  // Elsewhere on the same leaf, above its first key and below its last one,
  // the replacement is again where an insertion's descent would put it: the
  // entry leaves and the replacement goes in at its own place, the leaf's
  // number of keys and first key unchanged as above (a split may follow).
  if (Replacement != nullptr && Entry > 1 && Entry <= Count && Order(Page->GetKey(1), Replacement) < 0 &&
      Order(Replacement, Page->GetKey(Count)) < 0) {
    int32_t KeyCounter = Entry;
    Page->CalculateCompressedSize(KeyCounter, false, false);
    Page->DeleteKey(KeyCounter);
    int32_t At = 0;
    InsertScan(Page, Replacement, At);
    SetIndexKeyCounter(At);
    InsertIndexKey(Page, Replacement, RecordNumber, 0);
    return true;
  }
  // A replacement elsewhere goes in while the removal's pages are held, its
  // descent offered the removal's path above the leaf: its key mostly
  // shares the first levels with the removed one, which then cost a
  // comparison or two each (the hint is checked as every hint is, so a
  // merge or balance of the removal leaves no wrong entry behind).
  const bool Offer = Replacement != nullptr && FHintLevels == 0;
  if (Offer) {
    for (int L = 0; L + 1 < Path.Count; ++L) {
      FHintPages[size_t(L)] = Path.Pages[size_t(L)]->Number();
      FHintCounters[size_t(L)] = FIndexKeyCounters[size_t(L)];
    }
  }
  if (Replacement == nullptr && FIndexPos < TextIndexSlot) {
    const size_t Kept = std::min<size_t>(size_t(Path.Count), FRemovePathPages[FIndexPos].size());
    for (size_t L = 0; L < Kept; ++L) {
      FRemovePathPages[FIndexPos][L] = Path.Pages[L]->Number();
      FRemovePathCounters[FIndexPos][L] = FIndexKeyCounters[L];
    }
    FRemovePathLevels[FIndexPos] = uint8_t(Kept);
  }
  for (int I = 0; I + 1 < Path.Count; ++I) Path.Pages[size_t(I)]->DecLowerKeyCount(FIndexKeyCounters[size_t(I)]);
  struct TOffered {
    TDataCursor& C;
    ~TOffered() {
      C.FRemovalPages = nullptr;
      C.FRemovalPageCount = 0;
    }
  } Offered{*this};
  FRemovalPages = Path.Pages.data();
  FRemovalPageCount = Path.Count;
  DeleteIndexKey(Page);
  if (Replacement == nullptr) return false;
  struct THinted {
    TDataCursor& C;
    bool Set;
    ~THinted() {
      if (Set) C.SetHintLevels(0);
    }
  } Hinted{*this, Offer};
  if (Offer) FHintLevels = uint8_t(Path.Count - 1);
  BeginIndexKeyInsert(Replacement, RecordNumber);
  return true;
}

TPage* TDataCursor::RemovalRootPage(int32_t Number) {
  if (FIndexPos >= TextIndexSlot) return GetMaintenancePage(Number);
  // Every removal starts at the root: it is the kept first page of the
  // insertion paths while no page has left the cache since it was kept.
  TIndexFile& File = FDataTable->IndexFile();
  TKeptInsertPages& Kept = FKeptInsertPages[FIndexPos];
  const uint64_t Token = File.HandOutToken();
  if (Kept.Levels > 0 && Kept.Token == Token && Kept.Pages[0]->Number() == Number) {
    File.TakeHandedOut(Kept.Pages[0]);
    return Kept.Pages[0];
  }
  TPage* const Page = GetMaintenancePage(Number);
  // Pages kept under another token may have left the cache: only the root
  // is kept then.
  if (Kept.Token != Token) {
    Kept.Token = Token;
    Kept.Levels = 1;
  }
  Kept.Pages[0] = Page;
  if (Kept.Levels == 0) Kept.Levels = 1;
  return Page;
}

TPage* TDataCursor::HeldRemovalPage(int Level, int32_t Number) const {
  if (Level < 1 || Level > FRemovalPageCount) return nullptr;
  TPage* Page = FRemovalPages[Level - 1];
  return Page->Number() == Number ? Page : nullptr;
}

namespace {

// Takes Page out of its level's chain of neighbours.
void UnlinkPage(TDataCursor& Cursor, TPage* Page) {
  const int32_t Left = Page->GetLeftNumber(), Right = Page->GetRightNumber();
  if (Right != 0) {
    TPageHold Neighbour(Cursor);
    Neighbour.Page = Cursor.GetMaintenancePage(Right);
    Neighbour.Page->SetLeftNumber(Left);
  }
  if (Left != 0) {
    TPageHold Neighbour(Cursor);
    Neighbour.Page = Cursor.GetMaintenancePage(Left);
    Neighbour.Page->SetRightNumber(Right);
  }
  Page->SetLeftNumber(0);
  Page->SetRightNumber(0);
}

// As UpdateUpperIndexKeys, on the levels above the current one: the key
// becomes the separator of each parent whose first entry leads to the page
// below, taking the parents from the removal's held path where they are on
// it.
void UpdateUpperKeysOnPath(TDataCursor& Cursor, const uint8_t* KeyBuffer) {
  for (int Level = Cursor.CurIndexLevel(); Level > 1; --Level) {
    const int32_t ParentNumber = Cursor.ParentPages()[size_t(Level - 1)];
    if (ParentNumber == 0 || Cursor.IndexKeyCounters()[size_t(Level - 1)] != 1) return;
    TPageHold Hold(Cursor);
    TPage* Parent = Cursor.HeldRemovalPage(Level - 1, ParentNumber);
    if (Parent == nullptr) Parent = Hold.Page = Cursor.GetMaintenancePage(ParentNumber);
    const int32_t KeyCounter = Cursor.IndexKeyCounters()[size_t(Level - 2)];
    Parent->UpdateKey(KeyBuffer, KeyCounter == 0 ? 1 : KeyCounter);
  }
}

}  // namespace

void TDataCursor::DeleteIndexKey(TPage* Page) {
  int32_t KeyCounter = GetIndexKeyCounter();
  Page->CalculateCompressedSize(KeyCounter, false, false);
  Page->DeleteKey(KeyCounter);
  SetIndexKeyCounter(KeyCounter);
  const int32_t Count = Page->GetNumberOfKeys();
  if (Count > 0) UpdateUpperKeysOnPath(*this, Page->GetKey(KeyCounter));

  if (Page->IsLeaf()) {
    if (Count > 0) return;
    if (GetParentNumber() == 0) {
      Page->SetLeftNumber(0);
      Page->SetRightNumber(0);
      SetNextFreePage(Page);
      SetRootPageNumber(0);
      return;
    }
    TPageHold Parent(*this);
    Parent.Page = GetMaintenancePage(GetParentNumber());
    TLevelUp Up(*this);
    UnlinkPage(*this, Page);
    SetNextFreePage(Page);
    DeleteIndexKey(Parent.Page);
    return;
  }

  if (GetParentNumber() == 0) {
    // The root: without entries the index is empty; with one its child
    // becomes the root, as often as the new root again has one entry.
    if (Count == 0) {
      Page->SetLeftNumber(0);
      Page->SetRightNumber(0);
      SetNextFreePage(Page);
      SetRootPageNumber(0);
      return;
    }
    TPage* Root = Page;
    TPageHold Child(*this);
    while (IsInteriorType(Root->GetPageType()) && Root->GetNumberOfKeys() == 1) {
      TPageHold Next(*this);
      Next.Page = GetMaintenancePage(Root->GetRecordNumber(1));
      const uint8_t Type = Next.Page->GetPageType();
      if (Type != PageTypeInterior && Type != PageTypeLeaf) RaiseCursorError(QORVEL_INDEXCORRUPT);
      Next.Page->SetPageType(Type == PageTypeLeaf ? PageTypeRootLeaf : PageTypeRoot);
      Next.Page->SetLeftNumber(0);
      Next.Page->SetRightNumber(0);
      SetRootPageNumber(Next.Page->Number());
      Root->SetLeftNumber(0);
      Root->SetRightNumber(0);
      SetNextFreePage(Root);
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
  TPageHold Parent(*this);
  Parent.Page = GetMaintenancePage(GetParentNumber());
  TLevelUp Up(*this);
  TPage* Upper = Parent.Page;
  const int32_t J = GetIndexKeyCounter();
  const int32_t ParentCount = Upper->GetNumberOfKeys();
  if (ParentCount == 1) {
    // No sibling under the same parent: an empty page goes, as an empty
    // leaf does; one with entries stays as it is.
    if (Count > 0) return;
    UnlinkPage(*this, Page);
    SetNextFreePage(Page);
    DeleteIndexKey(Upper);
    return;
  }
  // Two pages merge when their entries fit one page with room to spare, or
  // fill it where a balance would leave a page of one entry.
  const auto Merges = [Count, Maximum](int32_t Sibling) {
    const int32_t Total = Count + Sibling;
    return Total < Maximum || (Total <= Maximum && Total / 2 < 2);
  };
  if (J == ParentCount || J != 1) {
    TPageHold Left(*this);
    Left.Page = GetMaintenancePage(Upper->GetRecordNumber(J - 1));
    if (Left.Page->Number() != Page->GetLeftNumber() || Left.Page->GetRightNumber() != Page->Number())
      RaiseCursorError(QORVEL_INDEXCORRUPT);
    if (Merges(Left.Page->GetNumberOfKeys())) {
      MergeLeftPage(Page, Left.Page);
      SetNextFreePage(Page);
      Upper->SetLowerKeyCount(J - 1, Left.Page->GetTotalLowerKeyCount());
      Left.Release();
      DeleteIndexKey(Upper);
    } else {
      BalanceLeftPage(Page, Left.Page);
      Upper->UpdateKey(Page->GetKey(1), J);
      Upper->SetLowerKeyCount(J, Page->GetTotalLowerKeyCount());
      Upper->SetLowerKeyCount(J - 1, Left.Page->GetTotalLowerKeyCount());
    }
    return;
  }
  TPageHold Right(*this);
  Right.Page = GetMaintenancePage(Upper->GetRecordNumber(J + 1));
  if (Right.Page->Number() != Page->GetRightNumber() || Right.Page->GetLeftNumber() != Page->Number())
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  if (Merges(Right.Page->GetNumberOfKeys())) {
    MergeRightPage(Page, Right.Page);
    SetNextFreePage(Page);
    Upper->UpdateKey(Right.Page->GetKey(1), J + 1);
    Upper->SetLowerKeyCount(J + 1, Right.Page->GetTotalLowerKeyCount());
    Right.Release();
    DeleteIndexKey(Upper);
  } else {
    BalanceRightPage(Page, Right.Page);
    Upper->SetLowerKeyCount(J, Page->GetTotalLowerKeyCount());
    Upper->UpdateKey(Right.Page->GetKey(1), J + 1);
    Upper->SetLowerKeyCount(J + 1, Right.Page->GetTotalLowerKeyCount());
    // A page that had no entries left took its first key from the sibling.
    if (std::memcmp(Upper->GetKey(J), Page->GetKey(1), FKeySize) != 0) {
      Upper->UpdateKey(Page->GetKey(1), J);
      UpdateUpperKeysOnPath(*this, Page->GetKey(1));
    }
  }
}

void TDataCursor::MergeLeftPage(TPage* Page, TPage* LeftPage) {
  CopySlots(Page, 1, Page->GetNumberOfKeys(), LeftPage, LeftPage->GetNumberOfKeys());
  Page->SetNumberOfKeys(0);
  const int32_t Right = Page->GetRightNumber();
  LeftPage->SetRightNumber(Right);
  if (Right != 0) {
    TPageHold Neighbour(*this);
    Neighbour.Page = GetMaintenancePage(Right);
    Neighbour.Page->SetLeftNumber(LeftPage->Number());
  }
  Page->SetLeftNumber(0);
  Page->SetRightNumber(0);
}

void TDataCursor::MergeRightPage(TPage* Page, TPage* RightPage) {
  CopySlots(Page, 1, Page->GetNumberOfKeys(), RightPage, 0);
  Page->SetNumberOfKeys(0);
  const int32_t Left = Page->GetLeftNumber();
  RightPage->SetLeftNumber(Left);
  if (Left != 0) {
    TPageHold Neighbour(*this);
    Neighbour.Page = GetMaintenancePage(Left);
    Neighbour.Page->SetRightNumber(RightPage->Number());
  }
  Page->SetLeftNumber(0);
  Page->SetRightNumber(0);
}

void TDataCursor::BalanceLeftPage(TPage* Page, TPage* LeftPage) {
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

void TDataCursor::BalanceRightPage(TPage* Page, TPage* RightPage) {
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
