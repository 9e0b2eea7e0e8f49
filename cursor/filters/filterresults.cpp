// The record sets of filters: bitmaps with one bit per record slot, filled
// from a range of index keys or by a scan that evaluates a filter tree or
// a callback per record, and the sorted list of the filtered records' keys
// that navigation walks for a very selective filter.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "expr/exptoken.h"
#include "foundation/convert.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

bool FilterFieldData(void* ClientData, uint8_t* RecordBuffer, TExpToken* Node) {
  return static_cast<TDataCursor*>(ClientData)->EvaluateFilterFieldData(RecordBuffer, Node);
}

// A scan that keeps finding the table changed after it gave up the read
// lock finishes its last attempt under the lock instead.
constexpr int MaxScanRestarts = 3;

// Moves Slot to the next set bit above it, as NextBitSet does, but skips
// empty words eight at a time: the walk over a few records' bits spread
// through a large table is mostly a walk over empty words.
bool NextSetSlot(const TDataBitmap& Bitmap, int32_t& Slot) {
  if (!Bitmap.IsDense()) return Bitmap.NextBitSet(Slot);
  const int32_t Count = Bitmap.BitCount();
  const int32_t Start = Slot < 0 ? 0 : Slot;  // 0-based index of bit Slot + 1
  if (Start >= Count) return false;
  const uint32_t* Words = Bitmap.Words();
  const size_t N = size_t(Bitmap.NumOfWords());
  size_t I = size_t(Start) / 32;
  uint32_t Word = Words[I] & (~0u << (Start % 32));
  while (Word == 0) {
    ++I;
    for (; I + 8 <= N; I += 8) {
      uint32_t Any = 0;
      for (size_t J = 0; J < 8; ++J) Any |= Words[I + J];
      if (Any != 0) break;
    }
    if (I >= N) return false;
    Word = Words[I];
  }
  const int64_t Position = int64_t(I) * 32 + std::countr_zero(Word);
  if (Position >= Count) return false;
  Slot = int32_t(Position + 1);
  return true;
}

// A record written or deleted makes the keys an evaluation collected stale.
void ForgetCollectedKeys(std::vector<TFilter*>& Filters) {
  for (TFilter* Filter : Filters)
    if (Filter != nullptr) Filter->FBoundKeysFresh = false;
}

// Walks LowKey..HighKey of the cursor's current index and hands Take each
// key with its record number, in index order, until Take says stop. False
// when the tree changed under the walk (the caller starts over).
template <class TTake>
bool WalkRangeKeys(TDataCursor& C, const uint8_t* LowKey, const uint8_t* HighKey, TTake&& Take) {
  TPageHold Hold(C);
  bool Restart = false;
  if (!C.GetRootPage(Hold.Page, Restart)) return !Restart;
  C.SetCurIndexLevel(1);
  int32_t KeyCounter = 1;
  for (int Level = 1;; ++Level) {
    C.BeginScan(Hold.Page, KeyCounter, LowKey);
    if (Hold.Page->IsLeaf()) break;
    if (!C.DescendToChild(Hold.Page, KeyCounter, Level)) return false;
  }
  if (C.CompareKeys(Hold.Page->GetKey(KeyCounter), LowKey, C.KeySize()) < 0) {
    // Every key of the leaf lies below: the range starts on the next leaf.
    if (!C.GotoRightPage(Hold.Page, Restart, KeyCounter)) return !Restart;
    if (C.CompareKeys(Hold.Page->GetKey(KeyCounter), LowKey, C.KeySize()) < 0) return true;
  }
  // A leaf chain that runs longer than the index file has pages is a cycle.
  int64_t PagesLeft = int64_t(C.DataTable()->GetPhysicalPagesUsed()) + 1;
  for (;;) {
    TPage* Page = Hold.Page;
    const int32_t Count = Page->GetNumberOfKeys();
    if (Count == 0) C.RaiseCursorError(QORVEL_INDEXCORRUPT);
    if (KeyCounter < 1) KeyCounter = 1;
    if (KeyCounter > Count || C.CompareKeys(Page->GetKey(KeyCounter), HighKey, C.KeySize()) > 0) return true;
    int32_t Last = Count;
    if (C.CompareKeys(Page->GetKey(Count), HighKey, C.KeySize()) > 0) C.EndScan(Page, Last, HighKey);
    for (; KeyCounter <= Last; ++KeyCounter)
      if (!Take(Page->GetKey(KeyCounter), Page->GetRecordNumber(KeyCounter))) return true;
    if (Last != Count) return true;
    if (--PagesLeft <= 0) C.RaiseCursorError(QORVEL_INDEXCORRUPT);
    if (!C.GotoRightPage(Hold.Page, Restart, KeyCounter)) return !Restart;
  }
}

}  // namespace

// -- Index ranges into bitmaps -------------------------------------------------------------------

void TDataCursor::NavigateIndexedRecords(const uint8_t* LowKey, const uint8_t* HighKey, TDataBitmap& Bitmap,
                                         std::vector<uint8_t>* Keys, size_t MaxKeys) {
  if (GetIsRemote()) RemoteNotAvailable("Filtering by an index");
  if (Keys != nullptr) Keys->clear();
  // Each attempt below starts from a clear bitmap: clearing it here too
  // would be one more pass over every record's bit.
  if (GetIsPhysicalNavigation() || FKeySize == 0 || CompareKeys(LowKey, HighKey, FKeySize) > 0) {
    Bitmap.ClearBits();
    return;
  }
  if (Keys != nullptr) {
    const size_t KeySize = FKeySize, Entry = sizeof(int32_t) + KeySize;
    int KeyAttempts = 0;
    for (;;) {
      NoteAttempt(KeyAttempts);
      Bitmap.ClearBits();
      Keys->clear();
      // Room for as many as may be kept, up to a megabyte ahead.
      Keys->reserve(std::min<size_t>(MaxKeys * Entry, size_t(1) << 20));
      bool Over = false;
      if (WalkRangeKeys(*this, LowKey, HighKey, [&](const uint8_t* Key, int32_t Record) {
            if (Record >= 1 && Record <= Bitmap.BitCount()) Bitmap.SetBit(Record);
            if (Over) return true;
            if (Keys->size() / Entry >= MaxKeys) {
              Over = true;
              Keys->clear();
              return true;
            }
            const size_t At = Keys->size();
            Keys->resize(At + Entry);
            std::memcpy(Keys->data() + At, &Record, sizeof Record);
            std::memcpy(Keys->data() + At + sizeof Record, Key, KeySize);
            return true;
          }))
        return;
    }
  }
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    Bitmap.ClearBits();
    TPageHold Hold(*this);
    bool Restart = false;
    if (!GetRootPage(Hold.Page, Restart)) {
      if (Restart) continue;
      return;
    }
    FCurIndexLevel = 1;
    int32_t KeyCounter = 1;
    for (int Level = 1;; ++Level) {
      BeginScan(Hold.Page, KeyCounter, LowKey);
      if (Hold.Page->IsLeaf()) break;
      if (!DescendToChild(Hold.Page, KeyCounter, Level)) {
        Restart = true;
        break;
      }
    }
    if (Restart) continue;
    if (CompareKeys(Hold.Page->GetKey(KeyCounter), LowKey, FKeySize) < 0) {
      // Every key of the leaf lies below: the range starts on the next leaf.
      if (!GotoRightPage(Hold.Page, Restart, KeyCounter)) {
        if (Restart) continue;
        return;
      }
      if (CompareKeys(Hold.Page->GetKey(KeyCounter), LowKey, FKeySize) < 0) return;
    }
    FilterSetIndexedBits(Hold.Page, Bitmap, HighKey, KeyCounter, Restart);
    if (Restart) continue;
    return;
  }
}

// -- Record scans --------------------------------------------------------------------------------

namespace {

// Physical order for the scan, the index position back at the end.
class TScanFrame {
public:
  explicit TScanFrame(TDataCursor& Cursor)
      : FCursor(Cursor), FIndexPos(Cursor.IndexPos()), FFilters(Cursor.FiltersInEffect()) {
    Cursor.InternalSetIndexPos(PhysicalIndexPos);
  }
  ~TScanFrame() {
    FCursor.InternalSetIndexPos(FIndexPos);
    FCursor.SetFiltersInEffect(FFilters);
  }
  TScanFrame(const TScanFrame&) = delete;
  TScanFrame& operator=(const TScanFrame&) = delete;

private:
  TDataCursor& FCursor;
  uint8_t FIndexPos;
  bool FFilters;
};

// Read-ahead in physical order guesses the next records to read from the
// cursor's position and its record set, neither of which a scan that walks
// the slots itself keeps: the scan lends the cursor the set of slots it
// will read and stands it on each slot as it reads it, so that a miss
// brings in the run of candidates that follows (one read per run instead
// of one per record, and a bounded count of the run).
class TScanReadAhead {
public:
  // Candidates may be the cursor's own set, which then needs no copy.
  TScanReadAhead(TDataCursor& Cursor, const TDataBitmap& Candidates)
      : FCursor(Cursor), FRecord(Cursor.CurRecordNumber()) {
    if (&Candidates == FCursor.FilterBitmap().get()) return;
    FLent = std::make_unique<TDataBitmap>();
    FLent->Assign(Candidates);
    FCursor.FilterBitmap().swap(FLent);
  }
  ~TScanReadAhead() {
    FCursor.SetCurRecordNumber(FRecord);
    if (FLent) FCursor.FilterBitmap().swap(FLent);
  }
  TScanReadAhead(const TScanReadAhead&) = delete;
  TScanReadAhead& operator=(const TScanReadAhead&) = delete;
  void At(int32_t Slot) { FCursor.SetCurRecordNumber(Slot); }

private:
  TDataCursor& FCursor;
  int32_t FRecord;
  std::unique_ptr<TDataBitmap> FLent;
};

// Gives up the table read lock and takes it again, so that writers of
// other sessions get in; whether the table changed since the stamps were
// taken (what they changed makes the bits found so far stale, and the
// scan starts over).
bool RetakeReadLockChanged(TDataCursor& Cursor, bool& HoldsReadLock, int32_t DataStamp, int32_t IndexStamp) {
  Cursor.ReadUnlockTable();
  const bool Dropped = Cursor.DataTable()->ReadLockTable();
  HoldsReadLock = true;
  return Dropped || Cursor.DataTable()->GetLastDataUpdateStamp() != DataStamp ||
         Cursor.DataTable()->GetLastIndexUpdateStamp() != IndexStamp;
}

}  // namespace

void TDataCursor::NavigateNonIndexedRecords(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator,
                                            void* ClientData, pFilterCallback CallbackFunction) {
  if (GetIsRemote()) RemoteNotAvailable("Filtering by a record scan");
  const bool Held = FHoldsReadLock;
  try {
    TScanFrame Frame(*this);
    const bool AndMode = UpperOperator == eoAND;
    const TDataBitmap Given = [&] {
      TDataBitmap Copy;
      Copy.Assign(Bitmap);
      return Copy;
    }();
    const int32_t MaxLocks = std::max<int32_t>(DataEngine()->FMaxReadLockCount, 1);
    for (int Restarts = 0;; ++Restarts) {
      // Each attempt starts from the bitmap the caller gave.
      Bitmap.Assign(Given);
      const int32_t Slots = std::max(FDataTable->GetPhysicalRecordsUsed(), 0);
      if (Bitmap.BitCount() != Slots) Bitmap.SetBitCount(Slots);
      if (!AndMode) Bitmap.SetBits();
      const int32_t N = AndMode ? Bitmap.TotalBitsSet() : Bitmap.BitCount();
      const int32_t Period = std::max(1, N / MaxLocks);
      const bool MayRelease = Held && Restarts < MaxScanRestarts && !FExclusive && !FMarkedReadOnly;
      const int32_t DataStamp = FDataTable->GetLastDataUpdateStamp();
      const int32_t IndexStamp = FDataTable->GetLastIndexUpdateStamp();
      bool Changed = false;
      int32_t Visited = 0;
      int32_t Slot = 0;
      TScanReadAhead ReadAhead(*this, Bitmap);
      for (;;) {
        if (AndMode) {
          if (!Bitmap.NextBitSet(Slot)) break;
        } else if (++Slot > Bitmap.BitCount()) {
          break;
        }
        ReadAhead.At(Slot);
        TRecord* Record = nullptr;
        if (!FDataTable->GetRecord(this, Slot, true, ReadAheadForward, Record) &&
            !FDataTable->GetRecord(this, Slot, true, ReadAheadForward, Record)) {
          Changed = true;
          break;
        }
        try {
          if (Record->GetStatus() != RecordLive)
            Bitmap.ClearBit(Slot);
          else
            EvaluateFilterForRecord(Record->Data(), Slot, Bitmap, Node, ClientData, CallbackFunction);
        } catch (...) {
          PutRecord(Record);
          throw;
        }
        // Given back before the lock: a change found on retaking it drops
        // the cached blocks.
        PutRecord(Record);
        if (MayRelease && ++Visited % Period == 0 &&
            RetakeReadLockChanged(*this, FHoldsReadLock, DataStamp, IndexStamp)) {
          Changed = true;
          break;
        }
      }
      if (!Changed) break;
    }
  } catch (...) {
    if (Held && FHoldsReadLock) ReadUnlockTable();
    throw;
  }
}

void TDataCursor::NavigateNonDeletedRecords(TDataBitmap& Bitmap) {
  if (GetIsRemote()) RemoteNotAvailable("Filtering by a record scan");
  // The frame of the filter scans: the read lock goes back every Period
  // records, and a table changed meanwhile starts the scan over from the
  // bitmap the caller gave.
  const bool Held = FHoldsReadLock;
  try {
    TScanFrame Frame(*this);
    const TDataBitmap Given = [&] {
      TDataBitmap Copy;
      Copy.Assign(Bitmap);
      return Copy;
    }();
    const int32_t MaxLocks = std::max<int32_t>(DataEngine()->FMaxReadLockCount, 1);
    int Attempts = 0;
    for (int Restarts = 0;; ++Restarts) {
      NoteAttempt(Attempts);
      if (Restarts > 0) Bitmap.Assign(Given);
      const int32_t Period = std::max(1, Bitmap.TotalBitsSet() / MaxLocks);
      const bool MayRelease = Held && Restarts < MaxScanRestarts && !FExclusive && !FMarkedReadOnly;
      const int32_t DataStamp = FDataTable->GetLastDataUpdateStamp();
      const int32_t IndexStamp = FDataTable->GetLastIndexUpdateStamp();
      bool Restart = false;
      int32_t Visited = 0;
      int32_t Slot = 0;
      TScanReadAhead ReadAhead(*this, Bitmap);
      while (Bitmap.NextBitSet(Slot)) {
        ReadAhead.At(Slot);
        TRecord* Record = nullptr;
        if (!FDataTable->GetRecord(this, Slot, true, ReadAheadForward, Record) &&
            !FDataTable->GetRecord(this, Slot, true, ReadAheadForward, Record)) {
          Restart = true;
          break;
        }
        const bool Deleted = Record->GetStatus() != RecordLive;
        PutRecord(Record);
        if (Deleted) Bitmap.ClearBit(Slot);
        if (MayRelease && ++Visited % Period == 0 &&
            RetakeReadLockChanged(*this, FHoldsReadLock, DataStamp, IndexStamp)) {
          Restart = true;
          break;
        }
      }
      if (!Restart) return;
    }
  } catch (...) {
    if (Held && FHoldsReadLock) ReadUnlockTable();
    throw;
  }
}

bool TDataCursor::EvaluateFilterForRecord(uint8_t* RecordBuffer, int32_t RecordNumber, TDataBitmap& Bitmap,
                                          TExpToken* Node, void* ClientData, pFilterCallback CallbackFunction) {
  bool Result = false;
  if (CallbackFunction != nullptr) {
    Result = CallbackFunction(ClientData, this, FRecordSize, RecordBuffer, RecordNumber);
  } else if (Node != nullptr) {
    TExpressionEvaluation* Evaluation = GetExpressionEvaluation();
    if (Evaluation == nullptr) RaiseCursorError(QORVEL_FILECORRUPT);
    try {
      Evaluation->EvaluateExpressionToken(Node, RecordBuffer, this, FilterFieldData, FLocaleID);
    } catch (const EQORVELEngineError&) {
      RaiseEvaluationErrorFor(GetProperDataDirectoryName(), FTableName);
    }
    uint16_t Value = 0;
    if (!Node->FIsNull && Node->Value() != nullptr) std::memcpy(&Value, Node->Value(), sizeof(Value));
    Result = VerifyWordBool(Value) != 0;
  }
  if (!Result && RecordNumber >= 1 && RecordNumber <= Bitmap.BitCount()) Bitmap.ClearBit(RecordNumber);
  return Result;
}

bool TDataCursor::EvaluateFilterFieldData(uint8_t* RecordBuffer, TExpToken* Node) {
  // The fill is the one of computed fields: strings with their terminator,
  // BLOBs read whole (memos with a closing 0 byte), other types as stored.
  return EvaluateCalculatedFieldData(RecordBuffer, Node);
}

// -- Filter keys -------------------------------------------------------------------------------------

void TDataCursor::RebuildFilterKeys() {
  // The keys a filter's evaluation collected serve this rebuild only (they
  // go stale as records change): taken from every filter here.
  std::vector<uint8_t> Collected;
  const TFilter* CollectedFrom = nullptr;
  for (TFilter* Filter : FFilters) {
    if (Filter == nullptr || !Filter->FBoundKeysFresh) continue;
    Filter->FBoundKeysFresh = false;
    if (CollectedFrom == nullptr && Filter->FIsActive && Filter->FHasKeyBound && Filter->FKeyBoundIndexPos == FIndexPos &&
        Filter->FBoundDataStamp == FDataTable->GetLastDataUpdateStamp() &&
        Filter->FBoundIndexStamp == FDataTable->GetLastIndexUpdateStamp()) {
      Collected.swap(Filter->FBoundKeys);
      CollectedFrom = Filter;
    }
    Filter->FBoundKeys.clear();
  }
  if (!FFiltersInEffect) return;
  // The entries of the last list are written over rather than given back
  // and taken anew, where they are large enough for this index's key.
  std::vector<std::unique_ptr<TFilterKeyBuffer>> Spare;
  if (FFilterKeys) Spare.swap(*FFilterKeys);
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (Slots <= 0 || GetIsPhysicalNavigation() || FRangeInEffect || FFilterRecordCount <= 0) return;
  const double Percent = double(FFilterRecordCount) / double(Slots) * 100.0;
  if (double(DataEngine()->FFilterIndexThreshhold) < Percent) return;
  if (!FFilterKeys) FFilterKeys = std::make_unique<std::vector<std::unique_ptr<TFilterKeyBuffer>>>();
  FFilterKeyIndexPos = FIndexPos;
  std::vector<std::unique_ptr<TFilterKeyBuffer>>& Keys = *FFilterKeys;
  auto TakeEntry = [&]() {
    std::unique_ptr<TFilterKeyBuffer> Entry;
    if (!Spare.empty() && Spare.back()->KeySize == FKeySize) {
      Entry = std::move(Spare.back());
      Spare.pop_back();
    } else {
      Entry = std::make_unique<TFilterKeyBuffer>(FKeySize);
    }
    Entry->Cursor = this;
    return Entry;
  };
  // The count is that of the bitmap just rebuilt: the walk ends at the
  // last record instead of running through the rest of the table's bits.
  const size_t Wanted = size_t(FFilterRecordCount);
  // A filter answered by a key range of this index holds all the set's
  // records in that range: its keys, read there, come sorted and without
  // reading a record. Every record has one key, so finding as many keys
  // as the set has records proves none lies outside; else the records
  // are read after all.
  const TFilter* Bounding = nullptr;
  for (const TFilter* Filter : FFilters)
    if (Filter != nullptr && Filter->FIsActive && Filter->FHasKeyBound && Filter->FKeyBoundIndexPos == FIndexPos) {
      Bounding = Filter;
      break;
    }
  const size_t KeySize = FKeySize;
  auto Take = [&](const uint8_t* Key) {
    std::unique_ptr<TFilterKeyBuffer> Entry = TakeEntry();
    std::memcpy(Entry->KeyBuffer, Key, KeySize);
    Keys.push_back(std::move(Entry));
  };
  // The keys the bounding walk collected, when the table is as it was
  // then: the set's are picked out without walking the index again.
  if (Bounding != nullptr && !Collected.empty() && CollectedFrom == Bounding) {
    Keys.reserve(Wanted);
    const size_t Entry = sizeof(int32_t) + KeySize;
    for (size_t At = 0; At + Entry <= Collected.size() && Keys.size() < Wanted; At += Entry) {
      int32_t Record = 0;
      std::memcpy(&Record, Collected.data() + At, sizeof Record);
      if (FFilterBitmap->BitSet(Record)) Take(Collected.data() + At + sizeof Record);
    }
    if (Keys.size() == Wanted) return;
  }
  if (Bounding != nullptr) {
    int KeyAttempts = 0;
    for (;;) {
      NoteAttempt(KeyAttempts);
      while (!Keys.empty()) {
        Spare.push_back(std::move(Keys.back()));
        Keys.pop_back();
      }
      Keys.reserve(Wanted);
      if (WalkRangeKeys(*this, Bounding->FKeyBoundLow.data(), Bounding->FKeyBoundHigh.data(),
                        [&](const uint8_t* Key, int32_t Record) {
                          if (!FFilterBitmap->BitSet(Record)) return true;
                          Take(Key);
                          return Keys.size() < Wanted;
                        }))
        break;
    }
    if (Keys.size() == Wanted) return;
  }
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    while (!Keys.empty()) {
      Spare.push_back(std::move(Keys.back()));
      Keys.pop_back();
    }
    Keys.reserve(Wanted);
    bool Restart = false;
    int32_t Slot = 0;
    TScanReadAhead ReadAhead(*this, *FFilterBitmap);
    while (Keys.size() < Wanted && NextSetSlot(*FFilterBitmap, Slot)) {
      ReadAhead.At(Slot);
      TRecord* Record = nullptr;
      if (!FDataTable->GetRecord(this, Slot, true, ReadAheadForward, Record) &&
          !FDataTable->GetRecord(this, Slot, true, ReadAheadForward, Record)) {
        Restart = true;
        break;
      }
      std::unique_ptr<TFilterKeyBuffer> Entry = TakeEntry();
      try {
        GetKeyValues(Record->Data(), Entry->KeyBuffer);
      } catch (...) {
        PutRecord(Record);
        Keys.clear();
        throw;
      }
      PutRecord(Record);
      Keys.push_back(std::move(Entry));
    }
    if (Restart) continue;
    break;
  }
  Spare.clear();
  // Sorted through a packed copy of the keys: the entries lie apart on the
  // heap, which made every comparison two cache misses. Records read
  // in physical order often come in key order already.
  std::vector<uint8_t> Packed(Keys.size() * KeySize);
  for (size_t I = 0; I < Keys.size(); ++I) std::memcpy(&Packed[I * KeySize], Keys[I]->KeyBuffer, KeySize);
  bool InOrder = true;
  for (size_t I = 1; I < Keys.size() && InOrder; ++I)
    InOrder = CompareKeys(&Packed[(I - 1) * KeySize], &Packed[I * KeySize], FKeySize) <= 0;
  if (InOrder) return;
  std::vector<uint32_t> Order(Keys.size());
  if (FKeyComparator.PlainBytes()) {
    // Keys that compare byte by byte sort by their first eight bytes read
    // as one number, the rest and then the read order breaking ties.
    struct TSortKey {
      uint64_t Head;
      uint32_t Index;
    };
    const size_t HeadSize = std::min<size_t>(KeySize, 8);
    std::vector<TSortKey> Heads(Keys.size());
    for (size_t I = 0; I < Heads.size(); ++I) {
      uint64_t Head = 0;
      for (size_t B = 0; B < 8; ++B) Head = (Head << 8) | (B < HeadSize ? Packed[I * KeySize + B] : 0u);
      Heads[I] = TSortKey{Head, uint32_t(I)};
    }
    std::sort(Heads.begin(), Heads.end(), [&](const TSortKey& A, const TSortKey& B) {
      if (A.Head != B.Head) return A.Head < B.Head;
      if (KeySize > 8) {
        const int R = std::memcmp(&Packed[A.Index * KeySize + 8], &Packed[B.Index * KeySize + 8], KeySize - 8);
        if (R != 0) return R < 0;
      }
      return A.Index < B.Index;
    });
    for (size_t I = 0; I < Order.size(); ++I) Order[I] = Heads[I].Index;
  } else {
    for (size_t I = 0; I < Order.size(); ++I) Order[I] = uint32_t(I);
    std::stable_sort(Order.begin(), Order.end(), [&](uint32_t A, uint32_t B) {
      return CompareKeys(&Packed[A * KeySize], &Packed[B * KeySize], FKeySize) < 0;
    });
  }
  std::vector<std::unique_ptr<TFilterKeyBuffer>> Sorted;
  Sorted.reserve(Keys.size());
  for (uint32_t I : Order) Sorted.push_back(std::move(Keys[I]));
  Keys.swap(Sorted);
}

// -- The combined set ---------------------------------------------------------------------------------

namespace {

void SizeTo(TDataBitmap& Bitmap, int32_t Count) {
  if (Bitmap.BitCount() != Count) Bitmap.SetBitCount(Count);
}

// The number of set bits; empty words are skipped eight at a time.
int32_t CountSetBits(const TDataBitmap& Bitmap) { return Bitmap.TotalBitsSet(); }

}  // namespace

void TDataCursor::UpdateRangeBitmap() {
  if (!FRangeInEffect) return;
  if (!FRangeBitmap) FRangeBitmap = std::make_unique<TDataBitmap>();
  SizeTo(*FRangeBitmap, FFilterBitmap->BitCount());
  NavigateIndexedRecords(FBeginBuffer.data(), FEndBuffer.data(), *FRangeBitmap);
}

void TDataCursor::UpdateAllFilters() {
  // Every active filter is evaluated anew, a pending one's included.
  DiscardPendingFilterSet(nullptr);
  if (!FFiltersInEffect) return;
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (Slots <= 0) return;
  SizeTo(*FFilterBitmap, Slots);
  UpdateRangeBitmap();
  std::vector<TFilter*> Before;
  for (TFilter* Filter : FFilters) {
    if (Filter == nullptr || !Filter->FIsActive) continue;
    TDataBitmap& Bitmap = *Filter->FFilterBitmap;
    bool AndMode = false;
    if (FRangeInEffect) {
      Bitmap.Assign(*FRangeBitmap);
      AndMode = true;
    } else {
      SizeTo(Bitmap, Slots);
      Bitmap.SetBits();
    }
    if (Filter->FOptimizeLevel != olFull && Filter->FUseExistingBitmaps && !Before.empty()) {
      for (size_t I = 0; I < Before.size(); ++I) {
        if (I == 0 && !FRangeInEffect)
          Bitmap.Assign(*Before[I]->FFilterBitmap);
        else
          Bitmap.AndBits(*Before[I]->FFilterBitmap);
      }
      AndMode = true;
    }
    Filter->Update(AndMode ? eoAND : eoNOTDEFINED);
    Before.push_back(Filter);
  }
}

void TDataCursor::RebuildFilterBitmap() {
  CompleteFilterSet();
  if (!FFiltersInEffect) return;
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (Slots <= 0) {
    FFilterRecordCount = 0;
    return;
  }
  SizeTo(*FFilterBitmap, Slots);
  if (FRangeInEffect) {
    if (!FRangeBitmap) UpdateRangeBitmap();
    FFilterBitmap->Assign(*FRangeBitmap);
    for (TFilter* Filter : FFilters)
      if (Filter != nullptr && Filter->FIsActive) FFilterBitmap->AndBits(*Filter->FFilterBitmap);
    FFilterRecordCount = std::min(CountSetBits(*FFilterBitmap), GetTotalRecordCount());
    return;
  }
  // The first active filter's bitmap is copied over the set as a whole:
  // filling it first would be one more pass over every record's bit.
  bool First = true;
  for (TFilter* Filter : FFilters) {
    if (Filter == nullptr || !Filter->FIsActive) continue;
    if (First)
      FFilterBitmap->Assign(*Filter->FFilterBitmap);
    else
      FFilterBitmap->AndBits(*Filter->FFilterBitmap);
    First = false;
  }
  if (First) {
    FFilterBitmap->SetBits();
    if (FFilters.empty()) {
      FFilterRecordCount = GetTotalRecordCount();
      return;
    }
  }
  SizeTo(*FFilterBitmap, Slots);
  FFilterRecordCount = CountSetBits(*FFilterBitmap);
}

bool TDataCursor::VerifyRecordInSet(int32_t RecordNumber, uint8_t* RecordBuffer) {
  CompleteFilterSet();
  ForgetCollectedKeys(FFilters);
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (Slots <= 0) return false;
  if (GetIsPhysicalNavigation()) return true;
  const bool InSlots = RecordNumber >= 1 && RecordNumber <= Slots;
  if (GetRecordStatus(RecordBuffer) == RecordFree) {
    if (!FFiltersInEffect) return false;
    if (FRangeInEffect && FRangeBitmap) {
      SizeTo(*FRangeBitmap, Slots);
      if (InSlots) FRangeBitmap->ClearBit(RecordNumber);
    }
    SizeTo(*FFilterBitmap, Slots);
    for (TFilter* Filter : FFilters)
      if (Filter != nullptr && Filter->FIsActive) Filter->DeleteRecord(RecordNumber);
    return false;
  }
  bool Result = true;
  if (FRangeInEffect) {
    std::vector<uint8_t> Key(MaxKeySize);
    GetKeyValues(RecordBuffer, Key.data());
    const bool Inside = CompareKeys(Key.data(), FBeginBuffer.data(), FKeySize) >= 0 &&
                        CompareKeys(Key.data(), FEndBuffer.data(), FKeySize) <= 0;
    if (FFiltersInEffect && FRangeBitmap && InSlots) {
      SizeTo(*FRangeBitmap, Slots);
      if (Inside)
        FRangeBitmap->SetBit(RecordNumber);
      else
        FRangeBitmap->ClearBit(RecordNumber);
    }
    Result = Inside;
  }
  if (!FFiltersInEffect) return Result;
  for (TFilter* Filter : FFilters)
    if (Filter != nullptr && Filter->FIsActive && !Filter->VerifyRecord(RecordNumber, RecordBuffer)) Result = false;
  return Result;
}

void TDataCursor::UpdateRecordInBitmap(int32_t RecordNumber, uint8_t* RecordBuffer) {
  // A pending set is built here, after the write: it holds the written
  // record as it is now, and its key list needs no upkeep for it.
  FFilterKeysSawWrite = false;
  if (FPendingFilter != nullptr) {
    CompleteFilterSet();
    FFilterKeysSawWrite = true;
  }
  ForgetCollectedKeys(FFilters);
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (!FFiltersInEffect || Slots <= 0) return;
  SizeTo(*FFilterBitmap, Slots);
  if (FRangeInEffect) {
    if (!FRangeBitmap) FRangeBitmap = std::make_unique<TDataBitmap>();
    SizeTo(*FRangeBitmap, Slots);
    std::vector<uint8_t> Key(MaxKeySize);
    GetKeyValues(RecordBuffer, Key.data());
    const bool Inside = CompareKeys(Key.data(), FBeginBuffer.data(), FKeySize) >= 0 &&
                        CompareKeys(Key.data(), FEndBuffer.data(), FKeySize) <= 0;
    if (RecordNumber >= 1 && RecordNumber <= Slots) {
      if (Inside)
        FRangeBitmap->SetBit(RecordNumber);
      else
        FRangeBitmap->ClearBit(RecordNumber);
    }
  }
  for (TFilter* Filter : FFilters)
    if (Filter != nullptr && Filter->FIsActive) Filter->UpdateRecord(RecordNumber, RecordBuffer);
}

void TDataCursor::UpdateRecordFilterKey(int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer) {
  if (FFilterKeysSawWrite) {
    FFilterKeysSawWrite = false;
    return;
  }
  if (!FFiltersInEffect || !FFilterKeys || FFilterKeys->empty()) return;
  std::vector<uint8_t> Key(MaxKeySize);
  GetKeyValues(OldRecordBuffer, Key.data());
  int32_t Position = 0;
  std::unique_ptr<TFilterKeyBuffer> Entry;
  if (SearchFilterKeys(Key.data(), Position)) {
    Entry = std::move((*FFilterKeys)[size_t(Position)]);
    FFilterKeys->erase(FFilterKeys->begin() + Position);
  } else {
    Entry = std::make_unique<TFilterKeyBuffer>(FKeySize);
    Entry->Cursor = this;
  }
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (Slots > 0 && FFilterRecordCount > 0 && RecordNumber >= 1 && RecordNumber <= FFilterBitmap->BitCount() &&
      FFilterBitmap->BitSet(RecordNumber)) {
    GetKeyValues(RecordBuffer, Entry->KeyBuffer);
    SearchFilterKeys(Entry->KeyBuffer, Position);
    Position = std::clamp<int32_t>(Position, 0, int32_t(FFilterKeys->size()));
    FFilterKeys->insert(FFilterKeys->begin() + Position, std::move(Entry));
  }
}

void TDataCursor::DeleteRecordInBitmap(int32_t RecordNumber) {
  // Built after the delete, a pending set no longer holds the record; the
  // count below is taken again from the bitmap by RebuildFilterBitmap.
  CompleteFilterSet();
  ForgetCollectedKeys(FFilters);
  if (!FFiltersInEffect || FDataTable->GetPhysicalRecordsUsed() <= 0) return;
  if (FRangeInEffect && FRangeBitmap && RecordNumber >= 1 && RecordNumber <= FRangeBitmap->BitCount())
    FRangeBitmap->ClearBit(RecordNumber);
  for (TFilter* Filter : FFilters)
    if (Filter != nullptr && Filter->FIsActive) Filter->DeleteRecord(RecordNumber);
  if (FFilterRecordCount > 0) --FFilterRecordCount;
}

void TDataCursor::DeleteRecordFilterKey(uint8_t* RecordBuffer) {
  if (!FFilterKeys || FFilterKeys->empty()) return;
  std::vector<uint8_t> Key(MaxKeySize);
  GetKeyValues(RecordBuffer, Key.data());
  int32_t Position = 0;
  if (SearchFilterKeys(Key.data(), Position)) FFilterKeys->erase(FFilterKeys->begin() + Position);
}

}  // namespace qorvel
