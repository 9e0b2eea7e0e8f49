// Index keys and their order, and the descents from an index's root to a
// leaf: onto a key (exactly or the nearest), a key of the sorted filter-key
// list, or a logical record number. Every page number, entry and level read
// from the index file is checked before it is followed, so a damaged index
// raises the index corruption error instead of looping or reading astray.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cursor/datacursor.h"
#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "storage/fieldhelpers.h"
#include "storage/indexfile.h"

namespace qorvel {

// -- Definitions -----------------------------------------------------------------------------------

void TDataCursor::SetIndexDefinition(uint8_t CurIndexPos, const TIndexDefinition& Definition) {
  FDataTable->SetIndexDefinition(CurIndexPos, Definition);
  // The cursor's key information belongs to its current index, so other indexes need no refresh.
  // It is renewed after the table has taken the new definition.
  if (CurIndexPos == FIndexPos) InternalUpdateKeyInformation();
}

void TDataCursor::UpdateIndexDefinition(uint8_t CurIndexPos, const TIndexDefinition& Definition) {
  FDataTable->UpdateIndexDefinition(CurIndexPos, Definition);
  if (CurIndexPos == FIndexPos) InternalUpdateKeyInformation();
}

bool TDataCursor::IsUniqueIndex(uint8_t CurIndexPos) const {
  return FDataTable->GetIndexDefinition(CurIndexPos).KeyUnique != 0;
}

// -- Comparison ------------------------------------------------------------------------------------

int32_t TDataCursor::CompareFilterKeys(const TFilterKeyBuffer& Key1, const TFilterKeyBuffer& Key2) const {
  // Key1 alone decides whose comparison and key size apply; the cursor of Key2 is not looked at.
  const TDataCursor* Cursor = Key1.Cursor != nullptr ? Key1.Cursor : this;
  return Cursor->CompareKeys(Key1.KeyBuffer, Key2.KeyBuffer, Cursor->FKeySize);
}

namespace {
// The engine's comparison of filter keys (for its sorted lists) is the
// owning cursor's key comparison.
const bool FilterKeyComparisonInstalled = [] {
  // This runs while the program's static objects are built; the constant exists only to give the
  // installation a place to run.
  InstallFilterKeyComparison([](const TFilterKeyBuffer& Key1, const TFilterKeyBuffer& Key2) -> int32_t {
    // The installed function has no cursor to fall back on, unlike CompareFilterKeys, so a key
    // without one cannot be ordered.
    if (Key1.Cursor == nullptr) throw std::logic_error("a filter key without its cursor");
    return Key1.Cursor->CompareFilterKeys(Key1, Key2);
  });
  return true;
}();
}  // namespace

// -- Descents ----------------------------------------------------------------------------------------

bool TDataCursor::DescendToChild(TPage*& Page, int32_t Entry, int Level) {
  // Levels below the deepest one an index can have, a child outside the
  // file, or a child that is a root or data page again: a damaged tree
  // (a cycle back up the tree shows as one of these).
  if (Level >= MaxIndexLevels) RaiseCursorError(QORVEL_INDEXCORRUPT);
  // The child number and the path entry are taken while the page is still held, because its buffer
  // may serve another page once it is given back. Level counts from 1 and the path arrays from 0.
  const int32_t Child = Page->GetRecordNumber(Entry);
  FParentPages[size_t(Level - 1)] = Page->Number();
  FIndexKeyCounters[size_t(Level - 1)] = Entry;
  CheckPageNumber(Child);
  PutPage(Page);
  // Page is the caller's held page; clearing it keeps a page already given back from being
  // released again if the fetch or a check below fails.
  Page = nullptr;
  // No page here means the descent has to begin again at the root, which Descend reports as
  // Restart.
  if (!GetPage(Child, Page)) return false;
  const uint8_t Type = Page->GetPageType();
  if ((Type != PageTypeInterior && Type != PageTypeLeaf) || Page->GetNumberOfKeys() == 0)
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  FCurIndexLevel = uint8_t(Level + 1);
  return true;
}

namespace {

// Empty means there is no root page, Restart that a page could not be had and nothing was decided,
// and Leaf that the held page and its entry are ready to use.
enum class TDescent { Empty, Restart, Leaf };

// Runs Scan (page, sequence number, key counter) -> found on each page from
// the root down; at the leaf Hold has the page and Found the leaf scan's
// result.
template <class TScan>
TDescent Descend(TDataCursor& Cursor, TPageHold& Hold, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Found,
                 TScan&& Scan) {
  Hold.Release();
  bool Restart = false;
  // A false answer has two meanings, and only the Restart flag tells an empty index from a descent
  // to repeat.
  if (!Cursor.GetRootPage(Hold.Page, Restart)) return Restart ? TDescent::Restart : TDescent::Empty;
  Cursor.SetCurIndexLevel(1);
  for (int Level = 1;; ++Level) {
    // The sequence number is one running total carried through all levels, while the key counter
    // names the entry chosen on this page. Found is overwritten on every level, so the leaf's
    // result is the one that remains.
    Found = Scan(Hold.Page, SequenceNumber, KeyCounter);
    if (Hold.Page->IsLeaf()) {
      // DescendToChild records the levels it leaves; the leaf is never left that way, so its level
      // is recorded here.
      Cursor.ParentPages()[size_t(Level - 1)] = Hold.Page->Number();
      Cursor.IndexKeyCounters()[size_t(Level - 1)] = KeyCounter;
      return TDescent::Leaf;
    }
    if (!Cursor.DescendToChild(Hold.Page, KeyCounter, Level)) return TDescent::Restart;
  }
}

}  // namespace

// Sets page, entry, sequence number and flags together so that they describe one key. Eof is true
// when a search ran past the last visible key and settled on a key before the end.
void TDataCursor::TakePosition(TPage* Page, int32_t KeyCounter, int32_t SequenceNumber, bool Eof) {
  FCurrentPage.Defer(*Page, KeyCounter, FDataTable->GetLastIndexUpdateStamp());
  FCurKeyCounter = KeyCounter;
  FSequenceNumber = SequenceNumber;
  FBOF = false;
  FEOF = Eof;
}

// Answers true only for the exact key when it is visible; a soft seek that answers false still
// leaves the cursor on the nearest visible key if there is one. The sorted filter-key list is used
// when it belongs to this index, then the range's ends are tried, and only then the tree is
// descended, again from the root after each restart.
bool TDataCursor::FindIndexKey(const uint8_t* KeyBuffer, bool SoftSeek, bool KeepEnds) {
  if (VisibleSetEmpty()) {
    ResetIndexPosition();
    return false;
  }
  // Kept now because the search itself changes both flags.
  const bool WasBOF = FBOF, WasEOF = FEOF;
  bool Result = false;
  // The nearest member of a pending key range to a key outside it is the
  // nearest to the range's end on that side: the search starts there
  // rather than stepping over every key in between.
  bool Clamped = false;
  if (SoftSeek && PendingKeysInEffect()) {
    // With pending keys from 100 to 200, a soft seek for 50 searches for 100. Even if 100 is there
    // the answer is false at the end, as 50 was not found.
    if (CompareKeys(KeyBuffer, FPendingLow.data(), FKeySize) < 0) {
      KeyBuffer = FPendingLow.data();
      Clamped = true;
    } else if (CompareKeys(KeyBuffer, FPendingHigh.data(), FKeySize) > 0) {
      KeyBuffer = FPendingHigh.data();
      Clamped = true;
    }
  }
  if (FFiltersInEffect && FFilterKeys && !FFilterKeys->empty() && FFilterKeyIndexPos == FIndexPos) {
    // A local copy, so that a hard seek that finds nothing leaves the list position as it was.
    int32_t Position = FFilterKeyPos;
    Result = SearchFilterKeys(KeyBuffer, Position);
    bool Eof = false;
    if (!Result) {
      if (!SoftSeek) return false;
      // A key above the whole list takes its last member with the end flag: position 5 in a list
      // of 5 becomes 4.
      if (Position >= int32_t(FFilterKeys->size())) {
        Position = int32_t(FFilterKeys->size()) - 1;
        Eof = true;
      }
    }
    FFilterKeyPos = Position;
    bool Restart = false;
    if (!FindFilterKey((*FFilterKeys)[size_t(Position)]->KeyBuffer, Restart)) {
      ResetIndexPosition();
      return false;
    }
    FBOF = false;
    // Set after FindFilterKey, which clears the flag when it takes the position.
    FEOF = Eof;
    return Result;
  }
  if (FRangeInEffect) {
    // A key outside the range cannot be found, so the cursor goes to the end of the range on that
    // side, with or without SoftSeek.
    if (CompareKeys(KeyBuffer, FBeginBuffer.data(), FKeySize) < 0) {
      GotoFirstIndexPosition();
      return false;
    }
    if (CompareKeys(KeyBuffer, FEndBuffer.data(), FKeySize) > 0) {
      GotoLastIndexPosition();
      return false;
    }
  }
  const bool Filtered = FFiltersInEffect;
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    // Made anew on each pass, so a restart drops the page it held and counts again from 1.
    TPageHold Hold(*this);
    int32_t SequenceNumber = 1, KeyCounter = 1;
    bool Found = false;
    int Level = 0;
    // A path hint stands in for the search of a page where it names the
    // entry the search would choose (the write path's own descent).
    const auto Scan = [&](TPage* P, int32_t& S, int32_t& K) {
      // Scan is not told its level, so it counts its own calls, one for each level from the root.
      ++Level;
      if (FHintLevels != 0) {
        int32_t Compared = 0;
        // The soft seek's rule of the first entry not below the key holds on the leaf only. With
        // separators 10 and 20, key 15 lies under 10, and that rule would lead to the child of 20.
        const int32_t Hinted = HintedEntry(P, Level, KeyBuffer, SoftSeek && P->IsLeaf(), true, Compared);
        if (Hinted != 0) {
          K = Hinted;
          // A full scan adds this page's share to the sequence number; a hinted entry skips the
          // scan and must add it here, or the number would come out short.
          S = WrapAdd(S, P->GetPageKeyCount(K));
          return Compared == 0;
        }
      }
      return FindScan(P, KeyBuffer, S, K, SoftSeek);
    };
    // Path hints are tried only when no range is in effect, since the range scan also has to
    // respect the end key.
    const TDescent Outcome =
        FRangeInEffect ? Descend(*this, Hold, SequenceNumber, KeyCounter, Found,
                                 [&](TPage* P, int32_t& S, int32_t& K) {
                                   return FindRangeScan(P, KeyBuffer, FEndBuffer.data(), S, K, SoftSeek);
                                 })
                       : Descend(*this, Hold, SequenceNumber, KeyCounter, Found, Scan);
    if (Outcome == TDescent::Restart) continue;
    if (Outcome == TDescent::Empty) {
      ResetIndexPosition();
      return false;
    }
    // A key found on an interior page is found again at its leaf.
    Found = Found && CompareKeys(Hold.Page->GetKey(KeyCounter), KeyBuffer, FKeySize) == 0;
    if (Found && (!Filtered || RecordPasses(Hold.Page, KeyCounter))) {
      TakePosition(Hold.Page, KeyCounter, SequenceNumber, false);
      Result = true;
      break;
    }
    // A failed hard seek leaves the current page, entry and flags alone, though the path arrays
    // already describe this descent.
    if (!SoftSeek) return false;
    bool Restart = false, Moved = false, Eof = false;
    // The leaf reached may hold only smaller keys: with leaves 10, 20 and 30, 40, key 25 stops at
    // 20 and has to step on to 30.
    const bool Below = CompareKeys(Hold.Page->GetKey(KeyCounter), KeyBuffer, FKeySize) < 0;
    const bool Passes = !Filtered || RecordPasses(Hold.Page, KeyCounter);
    // Only the range's end needs a test. The key sought is not below the range's begin, so an
    // entry before the begin is already covered by Below.
    const bool InRange = !FRangeInEffect || !KeyAboveEnd(Hold.Page, KeyCounter);
    if (Below || !Passes || !InRange) {
      bool Forward;
      if (FRangeInEffect)
        Forward = Filtered ? FilterRangeScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                           : RangeScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      else
        Forward = Filtered ? FilterScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                           : ScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      // Looked at before Forward, because a false step after a restart does not mean that no later
      // key exists.
      if (Restart) continue;
      if (!Forward) {
        // With keys 10 and 20, a soft seek for 25 finds nothing further on and stays on 20 with
        // the end flag set.
        Eof = true;
        // Back onto the nearest earlier visible key when the step left the
        // visible set (or the key reached was never visible).
        if (Moved || !Passes || !InRange) {
          bool Back;
          if (FRangeInEffect)
            Back = Filtered ? FilterRangeScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                            : RangeScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
          else
            Back = Filtered ? FilterScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                            : ScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
          if (Restart) continue;
          if (!Back) {
            ResetIndexPosition();
            return false;
          }
        }
      }
    }
    // The page was lost while stepping, so there is nothing to take a position on and the search
    // starts over.
    if (Hold.Page == nullptr) continue;
    TakePosition(Hold.Page, KeyCounter, SequenceNumber, Eof);
    Result = false;
    break;
  }
  // A key searched in place of the one asked for was never that key.
  if (Clamped) Result = false;
  // An end flag that was set survives only if it is still true of the new position. A step beyond
  // the key tests this: if the flag comes up it stays, otherwise the opposite step returns to the
  // key. The earlier returns do not pass through here.
  if (KeepEnds) {
    if (WasBOF) {
      SkipIndexKeys(-1);
      if (!FBOF) SkipIndexKeys(1);
    } else {
      FBOF = false;
    }
    if (WasEOF) {
      SkipIndexKeys(1);
      if (!FEOF) SkipIndexKeys(-1);
    } else {
      FEOF = false;
    }
  }
  return Result;
}

bool TDataCursor::FindExactIndexKey(const uint8_t* KeyBuffer) {
  // In an index that is not unique the last 4 bytes of the key are left out of the comparison, so
  // a key size of 24 compares 20 bytes and matches any entry that shares them.
  const uint16_t Length = FKeyUnique ? FKeySize : uint16_t(FKeySize - 4);
  TPageHold Hold(*this);
  int32_t SequenceNumber = 1, KeyCounter = 1;
  bool Found = false;
  const TDescent Outcome = Descend(*this, Hold, SequenceNumber, KeyCounter, Found,
                                   [&](TPage* P, int32_t&, int32_t& K) { return SearchScan(P, KeyBuffer, K, Length); });
  if (Outcome == TDescent::Empty) {
    ResetIndexPosition();
    return false;
  }
  if (Outcome == TDescent::Restart || !Found) return false;
  // The scan counts no keys, so this does not go through TakePosition and FSequenceNumber stays as
  // it was.
  FCurrentPage->Copy(*Hold.Page);
  FCurKeyCounter = KeyCounter;
  FBOF = false;
  FEOF = false;
  return true;
}

// False with Restart set means nothing was decided and the same key may be tried again; false
// without it means the key is not in the index.
bool TDataCursor::FindFilterKey(const uint8_t* KeyBuffer, bool& Restart) {
  Restart = false;
  if (GetRecordCount() == 0) {
    ResetIndexPosition();
    return false;
  }
  TPageHold Hold(*this);
  int32_t SequenceNumber = 1, KeyCounter = 1;
  bool Found = false;
  const TDescent Outcome =
      Descend(*this, Hold, SequenceNumber, KeyCounter, Found,
              [&](TPage* P, int32_t& S, int32_t& K) { return FindScan(P, KeyBuffer, S, K, false); });
  if (Outcome == TDescent::Restart) {
    Restart = true;
    return false;
  }
  if (Outcome == TDescent::Empty) {
    ResetIndexPosition();
    return false;
  }
  Found = Found && CompareKeys(Hold.Page->GetKey(KeyCounter), KeyBuffer, FKeySize) == 0;
  if (Found) TakePosition(Hold.Page, KeyCounter, SequenceNumber, false);
  return Found;
}

// Leaves the path of the descent in the parent pages and key counters without moving the current
// page, entry or end flags. A restart or an empty index answers false.
bool TDataCursor::SearchIndexKeys(const uint8_t* KeyBuffer) {
  TPageHold Hold(*this);
  int32_t SequenceNumber = 1, KeyCounter = 1;
  bool Found = false;
  int Level = 0;
  const TDescent Outcome = Descend(*this, Hold, SequenceNumber, KeyCounter, Found, [&](TPage* P, int32_t&, int32_t& K) {
    ++Level;
    if (FHintLevels != 0) {
      int32_t Compared = 0;
      const int32_t Hinted = HintedEntry(P, Level, KeyBuffer, false, true, Compared);
      if (Hinted != 0) {
        K = Hinted;
        // An equal separator is no find yet; only an equal entry on the leaf is.
        return Compared == 0 && P->IsLeaf();
      }
    }
    return SearchScan(P, KeyBuffer, K, FKeySize);
  });
  return Outcome == TDescent::Leaf && Found;
}

// Turns a logical record number into a position in one of three ways: by counting set bits in
// physical navigation, by halving the sorted filter-key list, or by descending the index on its
// key counts.
void TDataCursor::GotoRecordNumber(int32_t Value) {
  // Record numbers count the whole set.
  CompleteFilterSet();
  if (GetIsPhysicalNavigation()) {
    if (GetRecordCount() == 0) {
      ResetIndexPosition();
      return;
    }
    FBOF = FEOF = false;
    FSequenceNumber = 0;
    if (Value < 1) {
      FBOF = true;
      return;
    }
    int32_t Record = 0;
    // Moving on by Value set bits from 0 gives the physical record: with bits 2, 5 and 9 set,
    // Value 3 gives record 9.
    if (FFilterBitmap->NextBitsSet(Record, Value))
      FCurRecordNumber = Record;
    else
      FEOF = true;
    return;
  }
  if (FFiltersInEffect && FFilterKeys && !FFilterKeys->empty() && FFilterKeyIndexPos == FIndexPos) {
    int32_t Low = 0, High = int32_t(FFilterKeys->size()) - 1;
    int Attempts = 0;
    while (Low <= High) {
      // Each probe puts the cursor on the middle key and compares its record number with Value. Of
      // 7 keys the first probe is position 3, and a Value above its number leaves 4 to 6.
      const int32_t Middle = (Low + High) / 2;
      bool Restart = false;
      if (!FindFilterKey((*FFilterKeys)[size_t(Middle)]->KeyBuffer, Restart)) {
        // Low and High are unchanged, so the same middle key is tried again.
        if (Restart) {
          NoteAttempt(Attempts);
          continue;
        }
        ResetIndexPosition();
        return;
      }
      FFilterKeyPos = Middle;
      const int32_t C = CompareNumbers(GetRecordNumber(), Value);
      if (C < 0)
        Low = Middle + 1;
      else if (C > 0)
        High = Middle - 1;
      else
        return;
    }
    return;
  }
  if (GetRecordCount() == 0) {
    ResetIndexPosition();
    return;
  }
  // Both ends are visited first to learn the lowest and highest record numbers. A Value beyond one
  // of them leaves the cursor on that end with its flag set, and the descent below only deals with
  // numbers in between.
  GotoFirstIndexPosition();
  // Both flags at once mean that there is no visible key to stand on.
  if (FBOF && FEOF) return;
  if (Value < GetRecordNumber()) {
    FBOF = true;
    FEOF = false;
    return;
  }
  GotoLastIndexPosition();
  if (FBOF && FEOF) return;
  if (Value > GetRecordNumber()) {
    FBOF = false;
    FEOF = true;
    return;
  }
  const bool Filtered = FFiltersInEffect;
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    TPageHold Hold(*this);
    int32_t SequenceNumber = 1, KeyCounter = 1;
    bool Found = false;
    const TDescent Outcome =
        Descend(*this, Hold, SequenceNumber, KeyCounter, Found,
                [&](TPage* P, int32_t& S, int32_t& K) { return GotoRecordScan(P, Value, S, K); });
    if (Outcome == TDescent::Restart) continue;
    if (Outcome == TDescent::Empty) {
      ResetIndexPosition();
      return;
    }
    // Both ends are tested here, unlike in a key search, because a descent by number does not
    // start from a key known to lie past the begin.
    const bool InRange = !FRangeInEffect || (!KeyAboveEnd(Hold.Page, KeyCounter) &&
                                             !KeyBelowBegin(Hold.Page, KeyCounter));
    bool Eof = false;
    if (!(Found && InRange && (!Filtered || RecordPasses(Hold.Page, KeyCounter)))) {
      bool Restart = false, Moved = false, Step;
      if (FRangeInEffect)
        Step = Filtered ? FilterRangeScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                        : RangeScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      else
        Step = Filtered ? FilterScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                        : ScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      if (Restart) continue;
      if (!Step) {
        Eof = true;
        // Tested before stepping back, which needs a page to start from.
        if (Hold.Page == nullptr) continue;
        if (FRangeInEffect)
          Step = Filtered ? FilterRangeScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                          : RangeScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
        else
          Step = Filtered ? FilterScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                          : ScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
        if (Restart) continue;
        // No visible key lies in either direction, so there is no position to take.
        if (!Step) {
          ResetIndexPosition();
          return;
        }
      }
    }
    if (Hold.Page == nullptr) continue;
    TakePosition(Hold.Page, KeyCounter, SequenceNumber, Eof);
    return;
  }
}

void TDataCursor::GotoPhysicalRecordNumber(int32_t Value) {
  if (!GetIsPhysicalNavigation() || Value == 0) return;
  FBOF = FEOF = false;
  FSequenceNumber = 0;
  const int32_t Used = FDataTable->GetPhysicalRecordsUsed();
  // Brings the number into the file: with 500 records used, -3 becomes 1, 900 becomes 500 and 120
  // stays.
  FCurRecordNumber = Value < 0 ? 1 : std::min(Value, Used);
  VerifyPhysicalRecordPosition();
}

}  // namespace qorvel
