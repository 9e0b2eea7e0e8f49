// A filter's set found as navigation reaches it. Activating a filter used
// to build its whole record set (a bitmap over every record slot, a count
// and, for a selective filter, the sorted key list) before the first
// record could be read. A filter activated alone whose members can be
// told one at a time leaves its set pending instead:
// - in physical order a filter answered by a record scan: the records are
//   evaluated from the first slot on, only as far as the steps ask; the
//   cursor's bitmap holds the members up to that frontier and nothing
//   past it, and the count the members found so far;
// - in an index order a filter answered by one key range of that very
//   index: a key is a member when it lies in the range, so every step in
//   either direction tells its members without a bitmap.
// The forward steps, the first record, the repositioning after the
// activation and the bookmark's nearest record work on that state; every
// other reader of the set (the count, the last record, record numbers, a
// find, a write's upkeep, another filter) completes it first, through
// CompleteFilterSet, which builds what the activation would have built.
#include <algorithm>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "engine/errors.h"

namespace qorvel {

bool TDataCursor::BeginPendingFilterSet(TFilter* Filter) {
  FPendingFilter = nullptr;
  if (GetIsRemote() || Filter == nullptr || !Filter->FIsActive || FRangeInEffect || !FFiltersInEffect) return false;
  for (const TFilter* Other : FFilters)
    if (Other != nullptr && Other != Filter && Other->FIsActive) return false;
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (Slots <= 0) return false;
  if (GetIsPhysicalNavigation()) {
    if (!Filter->EvaluatesRecordByRecord()) return false;
    FPendingByKeys = false;
    if (FFilterBitmap->BitCount() != Slots) FFilterBitmap->SetBitCount(Slots);
    FFilterBitmap->ClearBits();
  } else {
    if (!Filter->OwnIndexKeyRange(FPendingLow, FPendingHigh)) return false;
    FPendingByKeys = true;
  }
  // What the filter's last evaluation left describes another table state.
  Filter->FHasKeyBound = false;
  Filter->FBoundKeysFresh = false;
  Filter->FBoundKeys.clear();
  FPendingIndexPos = FIndexPos;
  FPendingFrontier = 0;
  FPendingFirstKnown = false;
  FFilterRecordCount = 0;
  // The key list of the last set stays for its entries to be reused, but
  // names another index position than the cursor's until it is rebuilt.
  FFilterKeyIndexPos = -1;
  FFilterKeyPos = 0;
  FPendingDataStamp = FDataTable->GetLastDataUpdateStamp();
  FPendingIndexStamp = FDataTable->GetLastIndexUpdateStamp();
  FPendingFilter = Filter;
  return true;
}

void TDataCursor::DiscardPendingFilterSet(const TFilter* Filter) {
  if (FPendingFilter != nullptr && (Filter == nullptr || Filter == FPendingFilter)) FPendingFilter = nullptr;
}

bool TDataCursor::VisibleSetEmpty() const { return FPendingFilter == nullptr && GetRecordCount() == 0; }

void TDataCursor::CompleteFilterSet() {
  TFilter* Filter = FPendingFilter;
  if (Filter == nullptr) return;
  // A caller outside every operation (a count asked for on its own, a
  // write about to start) takes the table read lock that strict change
  // detection wants for the scan; inside an operation the lock is already
  // held. Taking it may find the table changed and refresh the cursor,
  // which builds the set anew. Without strict change detection the reads
  // take the lock on their way to the disk, and it is given back here as
  // every operation gives it back at its end (a lock left behind would
  // keep the next write out).
  const bool Strict = GetStrictChangeDetection();
  const bool TakeLock = Strict && !FHoldsReadLock && !FExclusive && !FMarkedReadOnly;
  const bool GiveBack = TakeLock || !Strict;
  if (TakeLock) {
    ReadLockTable();
    if (FPendingFilter == nullptr) {
      ReadUnlockTable();
      return;
    }
  }
  FPendingFilter = nullptr;
  try {
    UpdateFilter(Filter);
    RebuildFilterBitmap();
    RebuildFilterKeys();
  } catch (...) {
    // The set is in no known state: the next access refreshes the cursor.
    FLastDataUpdateStamp = int32_t(uint32_t(FLastDataUpdateStamp) - 1u);
    if (GiveBack) ReadUnlockTable();
    throw;
  }
  // The position stands on a member; with a key list it needs its place
  // in the list as well.
  if (!GetIsPhysicalNavigation() && FFiltersInEffect && FFilterKeys && !FFilterKeys->empty() &&
      FFilterKeyIndexPos == FIndexPos && !(FBOF && FEOF) && FCurrentPage && FCurKeyCounter >= 1 &&
      FCurKeyCounter <= FCurrentPage->GetNumberOfKeys()) {
    int32_t Position = 0;
    SearchFilterKeys(FCurrentPage->GetKey(FCurKeyCounter), Position);
    FFilterKeyPos = std::clamp<int32_t>(Position, 0, int32_t(FFilterKeys->size()) - 1);
  }
  if (GiveBack) ReadUnlockTable();
}

bool TDataCursor::NextPendingSlot(int32_t& Slot) {
  if (FPendingFilter == nullptr || FPendingByKeys) return FFilterBitmap->NextBitSet(Slot);
  // Members up to the frontier are in the bitmap, and only they.
  int32_t Known = Slot;
  if (FFilterBitmap->NextBitSet(Known)) {
    Slot = Known;
    return true;
  }
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  // The records evaluated so far describe the table as it was: a change
  // since (a write of this cursor's that left the filter alone, or of
  // another session's) makes the set be built for the table as it is.
  if (FDataTable->GetLastDataUpdateStamp() != FPendingDataStamp ||
      FDataTable->GetLastIndexUpdateStamp() != FPendingIndexStamp || Slots != FFilterBitmap->BitCount() ||
      FIndexPos != FPendingIndexPos) {
    CompleteFilterSet();
    return FFilterBitmap->NextBitSet(Slot);
  }
  TFilter& Filter = *FPendingFilter;
  while (FPendingFrontier < Slots) {
    const int32_t Next = FPendingFrontier + 1;
    TRecord* Record = nullptr;
    if (!FDataTable->GetRecord(this, Next, true, ReadAheadForward, Record) &&
        !FDataTable->GetRecord(this, Next, true, ReadAheadForward, Record)) {
      // The table changed under the read: built whole, as it is now.
      CompleteFilterSet();
      return FFilterBitmap->NextBitSet(Slot);
    }
    bool Passes = false;
    try {
      if (Record->GetStatus() == RecordLive) {
        FFilterBitmap->SetBit(Next);
        Passes = EvaluateFilterForRecord(Record->Data(), Next, *FFilterBitmap, Filter.FFilterTokens, nullptr, nullptr);
      }
    } catch (...) {
      PutRecord(Record);
      if (Next <= FFilterBitmap->BitCount()) FFilterBitmap->ClearBit(Next);
      throw;
    }
    PutRecord(Record);
    FPendingFrontier = Next;
    if (Passes) {
      ++FFilterRecordCount;
      if (Next > Slot) {
        Slot = Next;
        return true;
      }
    }
  }
  // Every slot is evaluated: the bitmap is the set, as the activation's
  // scan would have made it.
  FPendingFilter = nullptr;
  Filter.FFilterBitmap->Assign(*FFilterBitmap);
  FFilterRecordCount = FFilterBitmap->TotalBitsSet();
  RebuildFilterKeys();
  return false;
}

bool TDataCursor::PendingKeyPasses(const uint8_t* Key) const {
  return CompareKeys(Key, FPendingLow.data(), FKeySize) >= 0 && CompareKeys(Key, FPendingHigh.data(), FKeySize) <= 0;
}

}  // namespace qorvel
