// The page-level steps of the cursor's B-tree work: searches inside one
// page that choose an entry and keep the running sequence number, single
// steps to the next or prior key (across to the neighbour leaf), sweeps of a
// key range into a bitmap, counts of consecutive records for read-ahead,
// the verification of keys and subtrees, and the key-violation test.
#include <cstring>

#include "cursor/btree/pagesearch.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/errors.h"

namespace qorvel {

namespace {

// The page's entries searched for the key over Length bytes; raises 8965 on
// a page without keys.
TEntrySearch SearchPage(const TDataCursor& Cursor, TPage* Page, const uint8_t* Key, uint16_t Length) {
  const int32_t Count = Page->GetNumberOfKeys();
  if (Count == 0) Cursor.RaiseCursorError(QORVEL_INDEXCORRUPT);
  Page->GetKey(Count);
  return SearchEntries(*Page, Cursor.KeyComparator(), Key, Length, 1, Count);
}

// The equal entry, else the last entry below the key (entry 1 when none).
int32_t LastBelow(const TEntrySearch& Found) { return Found.Entry == 0 ? 1 : Found.Entry; }

// The equal entry, else the first entry above the key (the last entry when
// every entry is below).
int32_t FirstAbove(const TEntrySearch& Found, int32_t Count) {
  // With five entries, a key falling between entries 3 and 4 gives 4, a key below entry 1 (Entry
  // 0) gives 1, and a key above entry 5 stays at 5. In that last case the chosen entry is still
  // below the key.
  return Found.Equal || Found.Entry == Count ? Found.Entry : Found.Entry + 1;
}

}  // namespace

// An equal entry on an interior page still returns false: KeyCounter then names the child to
// descend into, and the match is settled on the leaf. A Length shorter than the key size searches
// by key prefix.
bool TDataCursor::SearchScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter, uint16_t Length) {
  const TEntrySearch Found = SearchPage(*this, Page, KeyBuffer, Length);
  KeyCounter = LastBelow(Found);
  return Found.Equal && Page->IsLeaf();
}

// A soft seek moves up to the next greater entry on the leaf alone. Interior pages must keep the
// last entry at or below the key, because an entry carries the first key of its child. Unlike
// SearchScan, an equal entry returns true on interior pages too.
bool TDataCursor::FindScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& SequenceNumber, int32_t& KeyCounter,
                           bool SoftSeek) {
  const TEntrySearch Found = SearchPage(*this, Page, KeyBuffer, FKeySize);
  if (Page->IsLeaf() && SoftSeek)
    KeyCounter = FirstAbove(Found, Page->GetNumberOfKeys());
  else
    KeyCounter = LastBelow(Found);
  SequenceNumber = WrapAdd(SequenceNumber, Page->GetPageKeyCount(KeyCounter));
  return Found.Equal;
}

// Walks entry by entry instead of searching, adding the key count of each entry it passes. With
// counts 10, 12 and 8 and a sequence of 1 on entry, the entries stand at 1, 11 and 23; stepping
// back from entry 3 to entry 2 subtracts 12 and gives 11 again.
bool TDataCursor::FindRangeScan(TPage* Page, const uint8_t* KeyBuffer, const uint8_t* EndKey,
                                int32_t& SequenceNumber, int32_t& KeyCounter, bool SoftSeek) {
  const int32_t Count = Page->GetNumberOfKeys();
  if (Count == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  KeyCounter = 1;
  const bool Leaf = Page->IsLeaf();
  for (;;) {
    const uint8_t* Entry = Page->GetKey(KeyCounter);
    // Tested before the sought key, so an entry past the end key can't be reported as a match even
    // when it equals KeyBuffer.
    if (CompareKeys(Entry, EndKey, FKeySize) > 0) break;
    const int32_t C = CompareKeys(Entry, KeyBuffer, FKeySize);
    if (C == 0) return Leaf;
    if (C > 0) {
      // The greater entry is kept only for a soft seek on a leaf. Otherwise the position returns
      // to the entry below, which on an interior page is the child whose key span covers the key.
      if (!Leaf || !SoftSeek) {
        if (KeyCounter > 1) {
          --KeyCounter;
          SequenceNumber = WrapSub(SequenceNumber, Page->GetLowerKeyCount(KeyCounter));
        }
      }
      return false;
    }
    // Every entry is below the key: the position stays on the last one, and its own count is not
    // added, so SequenceNumber still belongs to that entry.
    if (KeyCounter == Count) return false;
    SequenceNumber = WrapAdd(SequenceNumber, Page->GetLowerKeyCount(KeyCounter));
    ++KeyCounter;
  }
  // An entry above the end key: back onto the one before it.
  if (KeyCounter > 1) {
    --KeyCounter;
    SequenceNumber = WrapSub(SequenceNumber, Page->GetLowerKeyCount(KeyCounter));
  }
  return false;
}

// Value is a position relative to the start of the range. With FBeginSequenceNumber 101, a
// sequence of 101 on entry and counts 10, 12 and 8, the entries begin at logical 1, 11 and 23;
// Value 15 passes entry 2, meets 23 and steps back to entry 2 with sequence 111.
bool TDataCursor::GotoRecordScan(TPage* Page, int32_t Value, int32_t& SequenceNumber, int32_t& KeyCounter) {
  const int32_t Count = Page->GetNumberOfKeys();
  if (Count == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  KeyCounter = 1;
  for (;;) {
    // Widened to 64 bits so that the subtraction can't overflow.
    const int64_t Logical = int64_t(SequenceNumber) - FBeginSequenceNumber + 1;
    if (Value < Logical) {
      if (KeyCounter > 1) {
        --KeyCounter;
        SequenceNumber = WrapSub(SequenceNumber, Page->GetLowerKeyCount(KeyCounter));
      }
      return false;
    }
    if (Logical == Value) return true;
    if (KeyCounter == Count) return false;
    SequenceNumber = WrapAdd(SequenceNumber, Page->GetLowerKeyCount(KeyCounter));
    ++KeyCounter;
  }
}

void TDataCursor::FirstScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter) {
  if (Page->GetNumberOfKeys() == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  KeyCounter = 1;
  // Set outright rather than added to, as the first key has number 1 at whatever level this is
  // called; LastScan instead adds up its share on each level of the descent.
  SequenceNumber = 1;
}

void TDataCursor::LastScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter) {
  if (Page->GetNumberOfKeys() == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  KeyCounter = Page->GetNumberOfKeys();
  SequenceNumber = WrapAdd(SequenceNumber, Page->GetPageKeyCount(KeyCounter));
}

// On a leaf whose entries are all below BeginKey, KeyCounter rests on the last entry, which lies
// before the range.
void TDataCursor::BeginScan(TPage* Page, int32_t& KeyCounter, const uint8_t* BeginKey) {
  const TEntrySearch Found = SearchPage(*this, Page, BeginKey, FKeySize);
  KeyCounter = Page->IsLeaf() ? FirstAbove(Found, Page->GetNumberOfKeys()) : LastBelow(Found);
}

// When every entry is above EndKey the result is entry 1, which lies outside the range;
// FilterSetIndexedBits rules this case out before it calls.
void TDataCursor::EndScan(TPage* Page, int32_t& KeyCounter, const uint8_t* EndKey) {
  KeyCounter = LastBelow(SearchPage(*this, Page, EndKey, FKeySize));
}

void TDataCursor::FirstRangeScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter,
                                 const uint8_t* BeginKey) {
  BeginScan(Page, KeyCounter, BeginKey);
  SequenceNumber = WrapAdd(SequenceNumber, Page->GetPageKeyCount(KeyCounter));
}

void TDataCursor::LastRangeScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter, const uint8_t* EndKey) {
  EndScan(Page, KeyCounter, EndKey);
  SequenceNumber = WrapAdd(SequenceNumber, Page->GetPageKeyCount(KeyCounter));
}

// -- Steps ---------------------------------------------------------------------------------------

bool TDataCursor::ScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                              bool& Moved) {
  // Both flags are cleared first, since GotoRightPage is called only from the last entry. It may
  // replace Page and KeyCounter. The sequence number changes after the move has succeeded, so a
  // failed step leaves it as it was.
  Restart = false;
  Moved = false;
  if (KeyCounter < Page->GetNumberOfKeys()) {
    ++KeyCounter;
  } else if (!GotoRightPage(Page, Restart, KeyCounter)) {
    return false;
  }
  SequenceNumber = WrapAdd(SequenceNumber, 1);
  Moved = true;
  return true;
}

// Mirror of ScanForward: entry 1 leads to the left neighbour, and the sequence number drops by one
// only after a successful move.
bool TDataCursor::ScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                               bool& Moved) {
  Restart = false;
  Moved = false;
  if (KeyCounter > 1) {
    --KeyCounter;
  } else if (!GotoLeftPage(Page, Restart, KeyCounter)) {
    return false;
  }
  SequenceNumber = WrapSub(SequenceNumber, 1);
  Moved = true;
  return true;
}

// The end key itself belongs to the range: an equal key is not above it.
bool TDataCursor::KeyAboveEnd(TPage* Page, int32_t KeyCounter) const {
  return CompareKeys(Page->GetKey(KeyCounter), FEndBuffer.data(), FKeySize) > 0;
}

bool TDataCursor::KeyBelowBegin(TPage* Page, int32_t KeyCounter) const {
  return CompareKeys(Page->GetKey(KeyCounter), FBeginBuffer.data(), FKeySize) < 0;
}

bool TDataCursor::RecordPasses(TPage* Page, int32_t KeyCounter) const {
  // A pending key range tells its members by their keys.
  if (PendingKeysInEffect()) return PendingKeyPasses(Page->GetKey(KeyCounter));
  const int32_t Record = Page->GetRecordNumber(KeyCounter);
  // Without a filter bitmap no record passes. The bounds are tested before BitSet, so a record
  // number outside the bitmap counts as not passing.
  return FFilterBitmap && Record >= 1 && Record <= FFilterBitmap->BitCount() && FFilterBitmap->BitSet(Record);
}

// False with Moved set means that the step was made and landed past the end key: Page, KeyCounter
// and SequenceNumber already describe that outside entry. False with Moved clear means that no
// step was made.
bool TDataCursor::RangeScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                                   bool& Moved) {
  if (!ScanForward(Page, SequenceNumber, KeyCounter, Restart, Moved)) return false;
  return !KeyAboveEnd(Page, KeyCounter);
}

bool TDataCursor::RangeScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                                    bool& Moved) {
  if (!ScanBackward(Page, SequenceNumber, KeyCounter, Restart, Moved)) return false;
  return !KeyBelowBegin(Page, KeyCounter);
}

bool TDataCursor::FilterScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                                    bool& Moved) {
  // ScanForward clears its own flag on every call, so it gets Step. Moved thus stays true when,
  // say, two entries were skipped and the third step finds no neighbour.
  bool Step = false;
  Moved = false;
  // A pending key range has no member past its last key.
  const bool Bounded = PendingKeysInEffect();
  do {
    if (!ScanForward(Page, SequenceNumber, KeyCounter, Restart, Step)) return false;
    Moved = true;
    // Stops at the first key past the pending range; without this the loop would read on to the
    // end of the index, as no later key can pass.
    if (Bounded && CompareKeys(Page->GetKey(KeyCounter), FPendingHigh.data(), FKeySize) > 0) return false;
  } while (!RecordPasses(Page, KeyCounter));
  return true;
}

bool TDataCursor::FilterScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                                     bool& Moved) {
  bool Step = false;
  Moved = false;
  // Going backward, the lowest pending key is the bound.
  const bool Bounded = PendingKeysInEffect();
  do {
    if (!ScanBackward(Page, SequenceNumber, KeyCounter, Restart, Step)) return false;
    Moved = true;
    if (Bounded && CompareKeys(Page->GetKey(KeyCounter), FPendingLow.data(), FKeySize) < 0) return false;
  } while (!RecordPasses(Page, KeyCounter));
  return true;
}

bool TDataCursor::FilterRangeScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter,
                                         bool& Restart, bool& Moved) {
  bool Step = false;
  Moved = false;
  do {
    if (!ScanForward(Page, SequenceNumber, KeyCounter, Restart, Step)) return false;
    Moved = true;
    // The range end is tested before the filter, so the sweep stops at the first key outside
    // instead of skipping over it as a record that doesn't pass.
    if (KeyAboveEnd(Page, KeyCounter)) return false;
  } while (!RecordPasses(Page, KeyCounter));
  return true;
}

bool TDataCursor::FilterRangeScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter,
                                          bool& Restart, bool& Moved) {
  bool Step = false;
  Moved = false;
  do {
    if (!ScanBackward(Page, SequenceNumber, KeyCounter, Restart, Step)) return false;
    Moved = true;
    if (KeyBelowBegin(Page, KeyCounter)) return false;
  } while (!RecordPasses(Page, KeyCounter));
  return true;
}

// Starts at KeyCounter on a leaf and follows the right neighbours up to and including EndKey. Bits
// are only added, and those set before an early return remain in Bitmap.
void TDataCursor::FilterSetIndexedBits(TPage*& Page, TDataBitmap& Bitmap, const uint8_t* EndKey,
                                       int32_t& KeyCounter, bool& Restart) {
  Restart = false;
  // A leaf chain that runs longer than the index file has pages is a cycle.
  int64_t PagesLeft = int64_t(FDataTable->GetPhysicalPagesUsed()) + 1;
  for (;;) {
    const int32_t Count = Page->GetNumberOfKeys();
    if (Count == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
    if (KeyCounter < 1) KeyCounter = 1;
    // Once this entry is known to be within the range, EndScan below finds an entry at or after
    // it, and its fallback to entry 1 can't mark a record outside.
    if (KeyCounter > Count || CompareKeys(Page->GetKey(KeyCounter), EndKey, FKeySize) > 0) return;
    int32_t Last = Count;
    // A leaf whose last key is within the range needs no search. If EndKey falls between entries
    // 20 and 21 of 50, Last becomes 20 and the sweep ends on this leaf.
    if (CompareKeys(Page->GetKey(Count), EndKey, FKeySize) > 0) EndScan(Page, Last, EndKey);
    for (; KeyCounter <= Last; ++KeyCounter) {
      const int32_t Record = Page->GetRecordNumber(KeyCounter);
      if (Record >= 1 && Record <= Bitmap.BitCount()) Bitmap.SetBit(Record);
    }
    if (Last != Count) return;
    // With 10 pages in use the counter starts at 11, so finishing an eleventh leaf brings it to 0
    // and raises the error instead of looping forever.
    if (--PagesLeft <= 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
    if (!GotoRightPage(Page, Restart, KeyCounter)) return;
  }
}

// Counts the run of adjacent record numbers from KeyCounter, within this page only. Records 7, 8,
// 9, 12 read forward from entry 1 give 3; read backward from entry 3 they are 9, 8, 7 and also
// give 3. A KeyCounter outside the page gives 0.
int32_t TDataCursor::CountSequentialRecords(TPage* Page, int32_t MaxCount, uint8_t Direction, int32_t KeyCounter) {
  const int32_t Count = Page->GetNumberOfKeys();
  if (Count == 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
  const int32_t Step = Direction == DirectionForward ? 1 : -1;
  int32_t Result = 0;
  int32_t Previous = 0;
  for (int32_t K = KeyCounter; Result < MaxCount && K >= 1 && K <= Count; K += Step) {
    const int32_t Record = Page->GetRecordNumber(K);
    // The first record has no predecessor to compare with. The 64-bit sum keeps a record number at
    // the limit of its type from overflowing.
    if (Result > 0 && int64_t(Record) != int64_t(Previous) + Step) break;
    Previous = Record;
    ++Result;
  }
  return Result;
}

void TDataCursor::RaiseKeyViolationError() const {
  RaiseCursorError(QORVEL_KEYVIOL, FIndexName.empty() ? std::string("Primary") : FIndexName);
}

// -- Verification ------------------------------------------------------------------------------------

bool TDataCursor::VerifyIndexKey(const uint8_t* KeyBuffer, int32_t RecordNumber) {
  // Descends from the root to one leaf and checks that the key there carries RecordNumber, testing
  // each parent-child link on the way.
  TPageHold Hold(*this);
  bool Restart = false;
  if (!GetRootPage(Hold.Page, Restart)) return false;
  for (int Level = 1;; ++Level) {
    int32_t KeyCounter = 1;
    const bool Found = SearchScan(Hold.Page, KeyBuffer, KeyCounter, FKeySize);
    if (Hold.Page->IsLeaf()) return Found && Hold.Page->GetRecordNumber(KeyCounter) == RecordNumber;
    // Bounds the descent, so child links that form a loop end in false.
    if (Level >= MaxIndexLevels) return false;
    const int32_t Child = Hold.Page->GetRecordNumber(KeyCounter);
    if (Child < 1 || Child > FDataTable->GetPhysicalPagesUsed()) return false;
    // Copied because the parent page is released before the child is read, and its buffer may then
    // be reused.
    std::vector<uint8_t> ParentKey(Hold.Page->GetKey(KeyCounter), Hold.Page->GetKey(KeyCounter) + FKeySize);
    Hold.Release();
    if (!GetPage(Child, Hold.Page)) return false;
    const uint8_t Type = Hold.Page->GetPageType();
    // An empty child is answered with false here; otherwise SearchScan would raise an error on the
    // next round.
    if ((Type != PageTypeInterior && Type != PageTypeLeaf) || Hold.Page->GetNumberOfKeys() == 0) return false;
    if (CompareKeys(Hold.Page->GetKey(1), ParentKey.data(), FKeySize) != 0) return false;
  }
}

namespace {

bool VerifySubtree(TDataCursor& Cursor, int32_t PageNumber, const uint8_t* ParentKey, int32_t ExpectedCount,
                   int Depth) {
  // Depth begins at 1 and grows with each level, which also ends the recursion when a child link
  // leads back to a page above.
  if (Depth > MaxIndexLevels) return false;
  if (PageNumber < 1 || PageNumber > Cursor.DataTable()->GetPhysicalPagesUsed()) return false;
  TPageHold Hold(Cursor);
  if (!Cursor.GetPage(PageNumber, Hold.Page)) return false;
  TPage* Page = Hold.Page;
  const int32_t Count = Page->GetNumberOfKeys();
  if (Count == 0) return false;
  const uint8_t Type = Page->GetPageType();
  if (Type == PageTypeData) return false;
  // A null ParentKey skips this test, for a page that has no parent entry to match.
  if (ParentKey != nullptr && Cursor.CompareKeys(Page->GetKey(1), ParentKey, Cursor.KeySize()) != 0) return false;
  int64_t Total = 0;
  if (Page->IsLeaf()) {
    const int32_t Used = Cursor.DataTable()->GetPhysicalRecordsUsed();
    for (int32_t K = 1; K <= Count; ++K) {
      const int32_t Record = Page->GetRecordNumber(K);
      if (Record < 1 || Record > Used) return false;
      ++Total;
    }
  } else {
    // The entries are copied first: the cache may reuse this page's buffer
    // while the children are read.
    std::vector<std::vector<uint8_t>> Keys;
    // Child page number first, then the key count that the parent records for it.
    std::vector<std::pair<int32_t, int32_t>> Children;
    for (int32_t K = 1; K <= Count; ++K) {
      Keys.emplace_back(Page->GetKey(K), Page->GetKey(K) + Cursor.KeySize());
      Children.emplace_back(Page->GetRecordNumber(K), Page->GetLowerKeyCount(K));
    }
    // Released before the recursion, so that one page is held at a time and not one for each
    // level.
    Hold.Release();
    for (size_t I = 0; I < Children.size(); ++I) {
      if (!VerifySubtree(Cursor, Children[I].first, Keys[I].data(), Children[I].second, Depth + 1)) return false;
      // The recorded count can stand for the real one, as the call above has just compared it with
      // the child's own total, unless key statistics are off.
      Total += Children[I].second;
    }
  }
  // Children recorded with 10, 12 and 8 keys must add up to an ExpectedCount of 30; a leaf must
  // hold exactly that many entries. Without key statistics the counts are ignored.
  return Cursor.NoKeyStatistics() || Total == ExpectedCount;
}

}  // namespace

bool TDataCursor::VerifyNextIndexPage(int32_t PageNumber, const uint8_t* ParentKey, int32_t ExpectedCount) {
  return VerifySubtree(*this, PageNumber, ParentKey, ExpectedCount, 1);
}

}  // namespace qorvel
