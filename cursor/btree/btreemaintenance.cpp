// The cursor's index upkeep: inserting, replacing and removing keys of its
// current index. The work is the B-tree's (btreewrite.cpp); the cursor
// checks that it may write, offers its path hint and keeps what the tree
// remembers of each index between writes.
#include <algorithm>

#include "cursor/btree/btree.h"
#include "cursor/datacursor.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

void RaiseForCursor(const void* Holder, uint16_t Code) {
  static_cast<const TDataCursor*>(Holder)->RaiseCursorError(Code);
}

}  // namespace

// Every write of every index builds one: inline, so that the forwarding
// costs no call of its own.
inline TBTree TDataCursor::WriteTree() {
  TBTree Tree(*FDataTable, FIndexPos, FKeyComparator, FKeySize, !FNoKeyStatistics);
  Tree.SetHolder(this, this, RaiseForCursor);
  Tree.SetMemory(FIndexPos < TextIndexSlot ? &FTreeMemory[FIndexPos] : nullptr);
  if (FHintLevels != 0) Tree.Offer({FHintLevels, FHintPages.data(), FHintCounters.data()});
  return Tree;
}

TBTree TDataCursor::PathTree(TPage* Page) {
  TBTree Tree = WriteTree();
  // The cursor's path names each level's parent; the tree's names each
  // level's page, the current one Page.
  std::array<int32_t, MaxIndexLevels> Pages;
  const uint8_t Levels = FCurIndexLevel;
  for (size_t L = 0; L + 1 < Levels; ++L) Pages[L] = FParentPages[L + 1];
  Pages[size_t(Levels - 1)] = Page->Number();
  Tree.SetPath(Levels, Pages.data(), FIndexKeyCounters.data(), Levels);
  return Tree;
}

void TDataCursor::KeepPathEntries(const TBTree& Tree) {
  for (uint8_t L = 0; L < Tree.PathLevels(); ++L) FIndexKeyCounters[L] = Tree.PathLevel(L).second;
}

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
  WriteTree().RemoveKey(KeyBuffer);
}

void TDataCursor::BeginIndexKeyInsert(const uint8_t* KeyBuffer, int32_t RecordNumber) {
  WriteTree().Insert(KeyBuffer, RecordNumber);
}

bool TDataCursor::BeginIndexKeyDelete(const uint8_t* KeyBuffer, const uint8_t* Replacement, int32_t RecordNumber) {
  return WriteTree().Remove(KeyBuffer, Replacement, RecordNumber);
}

// -- Steps on the cursor's path -------------------------------------------------------------------

void TDataCursor::InsertIndexKey(TPage* Page, const uint8_t* KeyBuffer, int32_t Number, int32_t LowerKeyCount) {
  TBTree Tree = PathTree(Page);
  Tree.InsertEntry(Page, KeyBuffer, Number, LowerKeyCount);
  KeepPathEntries(Tree);
}

void TDataCursor::SplitPage(TPage* Page, TPage* NewPage) { PathTree(Page).SplitPage(Page, NewPage); }

void TDataCursor::UpdateUpperIndexKeys(TPage* Page, const uint8_t* KeyBuffer) {
  PathTree(Page).UpdateUpperKeys(KeyBuffer);
}

void TDataCursor::DeleteIndexKey(TPage* Page) {
  TBTree Tree = PathTree(Page);
  Tree.DeleteEntry(Page);
  KeepPathEntries(Tree);
}

void TDataCursor::MergeLeftPage(TPage* Page, TPage* LeftPage) { WriteTree().MergeLeftPage(Page, LeftPage); }
void TDataCursor::MergeRightPage(TPage* Page, TPage* RightPage) { WriteTree().MergeRightPage(Page, RightPage); }
void TDataCursor::BalanceLeftPage(TPage* Page, TPage* LeftPage) { WriteTree().BalanceLeftPage(Page, LeftPage); }
void TDataCursor::BalanceRightPage(TPage* Page, TPage* RightPage) { WriteTree().BalanceRightPage(Page, RightPage); }

void TDataCursor::InsertScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter) {
  KeyCounter = WriteTree().InsertScan(Page, KeyBuffer);
}

void TDataCursor::DeleteScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter) {
  const int32_t N = Page->GetNumberOfKeys();
  if (N == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  bool Exact = false;
  KeyCounter = WriteTree().SearchRemovalRange(Page, KeyBuffer, 1, N, 0, Exact);
}

// -- Insertion paths ------------------------------------------------------------------------------

bool TDataCursor::InsertPathScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter) {
  return SearchScan(Page, KeyBuffer, KeyCounter, FKeySize);
}

bool TDataCursor::SearchInsertPath(const uint8_t* KeyBuffer, TInsertPath& Path) {
  return WriteTree().SearchInsertPath(KeyBuffer, Path);
}

void TDataCursor::InsertAlongPath(const uint8_t* KeyBuffer, int32_t RecordNumber, TInsertPath& Path) {
  // The pages go back in every case, a refused write included.
  struct TGiveBack {
    TInsertPath& P;
    ~TGiveBack() { P.Release(); }
  } GiveBack{Path};
  if (GetIsRemote()) RemoteNotAvailable("Maintaining an index");
  if (GetIsPhysicalNavigation() || FKeySize == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  WriteTree().InsertAlongPath(KeyBuffer, RecordNumber, Path);
}

}  // namespace qorvel
