// The record write path: appending, modifying and deleting the cursor's
// records and ending an edit. Every write runs inside the engine's error
// event: the preparation with the before-trigger, then the guarded steps
// (locks, checks, every B-tree, the word index, the BLOB blocks, the record
// itself, the flush and the after-trigger). A failure of the guarded steps
// takes back what they changed, releases the locks and restores the index
// position before the error event decides between failing, a silent abort
// and a full retry.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "cursor/blobundo.h"
#include "cursor/datacursor.h"
#include "cursor/remote/remotewrite.h"
#include "cursor/filters/filter.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "engine/hooks.h"
#include "host/sysutils.h"
#include "storage/blobbuffer.h"

namespace qorvel {

namespace {

using TKeyBuffer = std::array<uint8_t, MaxKeySize>;

bool SameHash(const uint8_t* A, const uint8_t* B) {
  return std::memcmp(A + RecordHashOffset, B + RecordHashOffset, RecordHashSize) == 0;
}

bool Pessimistic(const TDataCursor& C) {
  const TDataSession* S = C.GetDataSession();
  return S == nullptr || S->FLockProtocol == lpPessimistic;
}

bool AnyActiveFilter(const TDataCursor& C) {
  return std::any_of(C.Filters().begin(), C.Filters().end(),
                     [](const TFilter* F) { return F != nullptr && F->FIsActive; });
}

// A clean-up step never hides the error of the write it cleans up after
// (it runs only while that error passes: its own failure is dropped).
template <class TStep>
void Quietly(TStep&& Step) {
  try {
    Step();
  } catch (...) {
  }
}

// A BLOB buffer as it was before its value was written, so that a failed
// write leaves it to be written again.
struct TBufferState {
  int32_t Handle;
  TBlobBuffer* Buffer;
  int32_t BlockNumber;
  bool Dirty;
};

// A copy a write keeps for its take-back: in place up to a size that
// covers most records, so that a write pays for no allocation to keep it.
class TUndoBytes {
public:
  TUndoBytes() = default;
  TUndoBytes(const TUndoBytes&) = delete;
  TUndoBytes& operator=(const TUndoBytes&) = delete;
  void assign(const uint8_t* First, const uint8_t* Last) {
    FSize = size_t(Last - First);
    FZeros = false;
    if (FSize > Inline)
      FHeap.assign(First, Last);
    else if (FSize > 0)
      std::memcpy(FInline.data(), First, FSize);
  }
  // Size zero bytes, noted without copying them (data() is then not to be
  // read).
  void assignZeros(size_t Size) {
    FSize = Size;
    FZeros = true;
  }
  bool zeros() const { return FZeros; }
  const uint8_t* data() const { return FSize > Inline ? FHeap.data() : FInline.data(); }
  size_t size() const { return FSize; }

private:
  static constexpr size_t Inline = 512;
  std::array<uint8_t, Inline> FInline;
  std::vector<uint8_t> FHeap;
  size_t FSize = 0;
  bool FZeros = false;
};

// What a write changed so far, so that a failure can take it back: the
// table then stands as before the write (a failed append leaves no key and
// no record behind, a failed modify its old keys and values, a failed
// delete its record, and the BLOB file its chains and free chain).
struct TWriteUndo {
  int32_t RecordNumber = 0;
  bool SlotTaken = false;
  TUndoBytes OldSlot;
  TUndoBytes OldCurrent;
  int32_t OldLastRecordID = 0;
  int32_t OldLastAutoIncID = 0;
  bool CountChanged = false;
  // The index positions whose key is done (bit N for position N; append,
  // delete); for a modify
  // the positions whose key changed are listed instead. KeyInProgress is
  // the one under way when the failure came.
  uint32_t KeysDone = 0;
  std::array<uint8_t, TextIndexSlot> ChangedKeys;
  size_t ChangedCount = 0;
  int KeyInProgress = -1;
  // Set before the word-index upkeep: its take-back also mends one that
  // stopped part-way.
  bool TextBegun = false;
  bool SlotFreed = false;
  TBlobWriteUndo* Blobs = nullptr;
  std::vector<TBufferState> Buffers;
};

// Names the record whose BLOB values the write steps store, for as long as
// they run.
class TBlobWriteRecordScope {
public:
  TBlobWriteRecordScope(const uint8_t*& Slot, const uint8_t* Record) : FSlot(Slot) { FSlot = Record; }
  ~TBlobWriteRecordScope() { FSlot = nullptr; }
  TBlobWriteRecordScope(const TBlobWriteRecordScope&) = delete;
  TBlobWriteRecordScope& operator=(const TBlobWriteRecordScope&) = delete;

private:
  const uint8_t*& FSlot;
};

std::vector<TBufferState> BufferStates(TDataCursor& C) {
  std::vector<TBufferState> States;
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (C.BlobBuffers()->NextObject(Handle, Object)) {
    auto* Buffer = static_cast<TBlobBuffer*>(Object);
    States.push_back({Handle, Buffer, Buffer->FBlockNumber, Buffer->FIsDirty});
  }
  return States;
}

// The BLOB file as before the write, and the buffers as before their values
// were written (the word-index take-back reads the values from them).
void UndoBlobs(TDataCursor& C, TWriteUndo& Undo) {
  if (Undo.Blobs != nullptr) Quietly([&] { Undo.Blobs->TakeBack(); });
  for (const TBufferState& State : Undo.Buffers) {
    if (C.FindBlobBuffer(State.Handle) != State.Buffer) continue;
    State.Buffer->FBlockNumber = State.BlockNumber;
    State.Buffer->FIsDirty = State.Dirty;
  }
}

// Makes the key that Record has in the index at Pos present or absent.
// Known tells that the caller knows it is there (Present's opposite);
// otherwise the tree is asked.
void SetKeyPresence(TDataCursor& C, uint8_t Pos, const uint8_t* Record, int32_t RecordNumber, bool Present,
                    bool Known) {
  C.InternalSetIndexPos(Pos);
  TKeyBuffer Key;
  C.GetKeyValues(Record, Key.data());
  const bool There = Known ? !Present : C.VerifyIndexKey(Key.data(), RecordNumber);
  if (There == Present) return;
  if (Present)
    C.AddIndexKey(Key.data(), RecordNumber);
  else
    C.RemoveIndexKey(Key.data());
}

// Whether every field of the index at Pos holds the same bytes in both
// records (the record ID and hash as the header holds them): its key is
// then the same, which needs no switch to the index to tell. The hash of
// the new record is made on the way where the key holds it and Hashed
// tells it is not made yet (a key that holds it changes with any value).
// Whether N bytes match: a key field is mostly a number with its flag (five
// bytes) or the record ID (four), which two words tell without a call.
[[gnu::always_inline]] inline bool SameBytes(const uint8_t* A, const uint8_t* B, size_t N) {
  if (N >= 4 && N <= 8) {
    uint32_t A1, B1, A2, B2;
    std::memcpy(&A1, A, 4);
    std::memcpy(&B1, B, 4);
    std::memcpy(&A2, A + N - 4, 4);
    std::memcpy(&B2, B + N - 4, 4);
    return A1 == B1 && A2 == B2;
  }
  return std::memcmp(A, B, N) == 0;
}

bool SameKeyFields(TDataCursor& C, uint8_t Pos, uint8_t* New, const uint8_t* Old, bool& Hashed) {
  const TIndexDefinition& Definition = C.DataTable()->GetIndexDefinition(Pos);
  const int Count = Definition.KeyFieldCount;
  if (Count <= 0 || Count > MaxKeyFields) return false;
  const auto Hash = [&](int From) {
    for (int I = From; I < Count && !Hashed; ++I)
      if (uint16_t(Definition.KeyFields[I]) == RecordHashFieldNum) {
        C.PutRecordHash(C.CalcRecordHash(New), New);
        Hashed = true;
      }
  };
  for (int I = 0; I < Count; ++I) {
    const uint16_t Number = uint16_t(Definition.KeyFields[I]);
    size_t Begin = 0, Length = 0;
    if (Number == RecordIDFieldNum) {
      Begin = RecordIDOffset, Length = RecordIDSize;
    } else if (Number == RecordHashFieldNum) {
      Hash(I);
      Begin = RecordHashOffset, Length = RecordHashSize;
    } else {
      // A field's number is mostly its position: the inline lookup by
      // position first, the search by number where it does not match.
      const TFieldDefinition* Field = C.DataTable()->GetFieldDefinitionByPos(Number);
      if (Field == nullptr || Field->FieldNum != Number) Field = C.DataTable()->GetFieldDefinitionByNumber(Number);
      if (Field == nullptr) return false;
      Begin = size_t(uint16_t(Field->Offset)), Length = size_t(uint16_t(Field->DataSize)) + 1;
    }
    if (Begin + Length > C.RecordSize() || !SameBytes(New + Begin, Old + Begin, Length)) {
      // The key is made next: with the hash where it holds it.
      Hash(I + 1);
      return false;
    }
  }
  return true;
}

// Puts the slot's bytes back as they were before the write.
void RestoreSlot(TDataCursor& C, const TWriteUndo& Undo, TRecord*& Slot) {
  // Under the write lock, without the change check of the read road.
  if (Slot == nullptr && !C.DataTable()->GetRecord(nullptr, Undo.RecordNumber, false, ReadAheadNone, Slot))
    Slot = nullptr;
  if (Slot == nullptr) return;
  const size_t Bytes = std::min<size_t>(Undo.OldSlot.size(), size_t(Slot->Size()));
  if (Undo.OldSlot.zeros()) {
    // A slot made new at the end of the file: zeros, stamped with its
    // number as the slot was when it was taken.
    std::memset(Slot->Data(), 0, Bytes);
    Slot->SetOriginalNumber(Undo.RecordNumber);
  } else {
    std::memcpy(Slot->Data(), Undo.OldSlot.data(), Bytes);
  }
  Slot->SetDirty(true);
}

// After a take-back the cache holds the table as it was; a write that
// failed in its flush has left part of it on disk, which this flush
// replaces (the slot is given back first: a buffer in use is not written).
void FlushAfterUndo(TDataCursor& C, TRecord*& Slot) {
  if (Slot != nullptr) Quietly([&] { C.PutRecord(Slot); });
  Slot = nullptr;
  Quietly([&] { C.FlushBuffers(false, false, true, true, true); });
}

void UndoAppend(TDataCursor& C, TWriteUndo& Undo, const uint8_t* NewRecord, TRecord*& Slot) {
  const int32_t Number = Undo.RecordNumber;
  UndoBlobs(C, Undo);
  Quietly([&] {
    if (Undo.KeyInProgress >= 0) SetKeyPresence(C, uint8_t(Undo.KeyInProgress), NewRecord, Number, false, false);
    for (int Pos = 31; Pos >= 0; --Pos)
      if ((Undo.KeysDone & (1u << Pos)) != 0) SetKeyPresence(C, uint8_t(Pos), NewRecord, Number, false, true);
  });
  Quietly([&] {
    if (Undo.TextBegun) C.UndoTextIndexes(const_cast<uint8_t*>(NewRecord), nullptr);
  });
  if (Undo.CountChanged) C.DecTotalRecordCount();
  C.SetLastRecordID(Undo.OldLastRecordID);
  C.SetLastAutoIncID(Undo.OldLastAutoIncID);
  Quietly([&] {
    RestoreSlot(C, Undo, Slot);
    if (Slot == nullptr) return;
    // A reused slot goes back to the head of the free chain it was taken
    // from; a slot new at the end of the file becomes a free one. The
    // copy of a reused slot was taken after the slot was stamped with its
    // own number, where a free record keeps its link: the link comes from
    // the chain's head, which taking the slot moved on to it (kept, the
    // stamp would link the slot to itself and a later append would take a
    // live record as free).
    if (TDataCursor::GetRecordStatus(Slot->Data()) == RecordFree) {
      if (!C.CachedUpdates()) {
        const int32_t Rest = C.GetNextFreeRecordNumber();
        Slot->SetNextFreeNumber(Rest == C.DataTable()->GetPhysicalRecordsUsed() + 1 ? 0 : Rest);
      }
      C.SetNextFreeRecordNumber(Number);
    } else {
      C.SetNextFreeRecord(Slot);
    }
  });
  FlushAfterUndo(C, Slot);
}

void UndoModify(TDataCursor& C, TWriteUndo& Undo, const uint8_t* NewRecord, TRecord*& Slot) {
  const int32_t Number = Undo.RecordNumber;
  const uint8_t* OldRecord = Undo.OldCurrent.data();
  UndoBlobs(C, Undo);
  Quietly([&] {
    if (Undo.KeyInProgress >= 0) {
      SetKeyPresence(C, uint8_t(Undo.KeyInProgress), NewRecord, Number, false, false);
      SetKeyPresence(C, uint8_t(Undo.KeyInProgress), OldRecord, Number, true, false);
    }
    for (size_t K = Undo.ChangedCount; K-- > 0;) {
      SetKeyPresence(C, Undo.ChangedKeys[K], NewRecord, Number, false, true);
      SetKeyPresence(C, Undo.ChangedKeys[K], OldRecord, Number, true, true);
    }
  });
  Quietly([&] {
    if (Undo.TextBegun) C.UndoTextIndexes(const_cast<uint8_t*>(NewRecord), const_cast<uint8_t*>(OldRecord));
  });
  C.SetLastRecordID(Undo.OldLastRecordID);
  if (Undo.SlotTaken) Quietly([&] { RestoreSlot(C, Undo, Slot); });
  std::memcpy(C.CurrentRecord()->Data(), OldRecord, std::min<size_t>(Undo.OldCurrent.size(), C.RecordSize()));
  FlushAfterUndo(C, Slot);
}

void UndoDelete(TDataCursor& C, TWriteUndo& Undo, TRecord*& Slot) {
  const int32_t Number = Undo.RecordNumber;
  const uint8_t* OldRecord = Undo.OldCurrent.data();
  UndoBlobs(C, Undo);
  // The memos' words come from the BLOB buffers' saved copies: before they go.
  Quietly([&] {
    if (Undo.TextBegun) C.UndoTextIndexes(nullptr, const_cast<uint8_t*>(OldRecord));
  });
  if (C.GetBlobFieldCount() > 0) Quietly([&] { C.FreeAllBlobs(false, false); });
  Quietly([&] {
    if (Undo.KeyInProgress >= 0) SetKeyPresence(C, uint8_t(Undo.KeyInProgress), OldRecord, Number, true, false);
    for (int Pos = 31; Pos >= 0; --Pos)
      if ((Undo.KeysDone & (1u << Pos)) != 0) SetKeyPresence(C, uint8_t(Pos), OldRecord, Number, true, true);
  });
  if (Undo.CountChanged) C.IncTotalRecordCount();
  Quietly([&] {
    if (Slot == nullptr && !C.DataTable()->GetRecord(nullptr, Number, false, ReadAheadNone, Slot)) Slot = nullptr;
    if (Slot == nullptr) return;
    // The freed slot took the chain's old head as its next: that is the
    // head again.
    if (Undo.SlotFreed && !C.CachedUpdates()) C.SetNextFreeRecordNumber(Slot->GetNextFreeNumber());
    RestoreSlot(C, Undo, Slot);
  });
  std::memcpy(C.CurrentRecord()->Data(), OldRecord, std::min<size_t>(Undo.OldCurrent.size(), C.RecordSize()));
  FlushAfterUndo(C, Slot);
}

// The locks and the position of one write, given back in the order of the
// clean-up steps; each only when its step was reached.
struct TWriteHold {
  bool TableLocked = false;
  int32_t LockedRecord = 0;
  bool RecordLocked = false;
  bool PositionSaved = false;
  // The page number of the current leaf when no copy of it is kept.
  int32_t LeafNumber = 0;
  // The index position and what a change of index forgets: the current
  // leaf and the place in it, and whether filters are in effect. Set by
  // SavePosition and read only after it (the arrays are left unset until
  // then: a write does not pay for clearing them).
  uint8_t SavedIndexPos = 0;
  std::unique_ptr<TPage> Leaf;
  // A parked leaf's copy still to be made (it goes back with the leaf).
  TCurrentPage::TDeferred LeafDeferred;
  // Parked: the cursor's own leaf was set aside in Leaf (the write works on
  // the cursor's spare page meanwhile) and goes back by pointer. Without
  // LeafWanted it stands for the position only where the write changed
  // nothing.
  bool Parked = false, LeafWanted = false;
  bool FiltersInEffect = false;
  bool BOF = false, EOF_ = false;
  int32_t KeyCounter = 0, SequenceNumber = 0;
  uint8_t IndexLevel = 1;
  std::array<int32_t, MaxIndexLevels> ParentPages, IndexKeyCounters;
};

// The entries of the first Levels levels of a path. A tree has a few
// levels: up to four go as one fixed block of four entries (every path
// array holds at least that many), which costs less than a loop or a call
// sized to the count; the entries past Levels are copied along unread.
template <size_t FromSize, size_t ToSize>
[[gnu::always_inline]] inline void CopyLevels(const std::array<int32_t, FromSize>& From, size_t Levels,
                                              std::array<int32_t, ToSize>& To) {
  static_assert(FromSize >= 4 && ToSize >= 4);
  if (Levels <= 4) [[likely]] {
    std::memcpy(To.data(), From.data(), 4 * sizeof(int32_t));
    return;
  }
  std::memcpy(To.data(), From.data(), std::min({Levels, FromSize, ToSize}) * sizeof(int32_t));
}

// With Leaf the current leaf is kept as well; a write that refreshes the
// cursor afterwards finds its place anew and needs no copy. (This and the
// other small steps every write takes once are inline: a call with its saved
// registers costs about what their copying does.)
[[gnu::always_inline]] inline void SavePosition(TDataCursor& C, TWriteHold& Hold, bool Leaf) {
  Hold.SavedIndexPos = C.IndexPos();
  Hold.FiltersInEffect = C.FiltersInEffect();
  Hold.BOF = C.BOF();
  Hold.EOF_ = C.EOF_();
  Hold.KeyCounter = C.CurKeyCounter();
  Hold.SequenceNumber = C.SequenceNumber();
  Hold.IndexLevel = C.CurIndexLevel();
  // Only the levels of the path count (a descent sets each level before
  // anything reads it): a write does not copy the whole arrays twice.
  const size_t Levels = std::min<size_t>(C.CurIndexLevel(), MaxIndexLevels);
  CopyLevels(C.ParentPages(), Levels, Hold.ParentPages);
  CopyLevels(C.IndexKeyCounters(), Levels, Hold.IndexKeyCounters);
  if (Leaf && C.CurrentPage()) {
    Hold.Leaf = C.CreatePage();
    Hold.Leaf->Copy(*C.CurrentPage());
  } else if (C.CurrentPage() && !C.GetIsPhysicalNavigation() && !(C.BOF() || C.EOF_())) {
    Hold.LeafNumber = C.CurrentPage().Number();
  }
  Hold.PositionSaved = true;
}

[[gnu::always_inline]] inline void RestorePosition(TDataCursor& C, TWriteHold& Hold) {
  if (!Hold.PositionSaved) return;
  Hold.PositionSaved = false;
  // Every switch on the way forgot them, also one back to this index.
  if (Hold.SavedIndexPos != C.IndexPos()) C.InternalSetIndexPos(Hold.SavedIndexPos);
  C.SetFiltersInEffect(Hold.FiltersInEffect);
  C.SetBOF(Hold.BOF);
  C.SetEOF(Hold.EOF_);
  C.SetCurKeyCounter(Hold.KeyCounter);
  C.SetSequenceNumber(Hold.SequenceNumber);
  C.SetCurIndexLevel(Hold.IndexLevel);
  const size_t Levels = std::min<size_t>(Hold.IndexLevel, MaxIndexLevels);
  CopyLevels(Hold.ParentPages, Levels, C.ParentPages());
  CopyLevels(Hold.IndexKeyCounters, Levels, C.IndexKeyCounters());
  if (Hold.Parked) {
    Hold.Parked = false;
    C.SparePage() = C.CurrentPage().ReleaseUnread();
    C.CurrentPage().PutBack(std::move(Hold.Leaf), Hold.LeafDeferred);
  } else if (Hold.Leaf) {
    C.CurrentPage().CopyFrom(*Hold.Leaf);
  }
}

// As SavePosition, with the current leaf set aside rather than copied: the
// position comes back without a copy of the leaf or a new search of it.
void ParkPosition(TDataCursor& C, TWriteHold& Hold, bool Leaf) {
  SavePosition(C, Hold, false);
  if (!C.CurrentPage()) return;
  std::unique_ptr<TPage> Spare = std::move(C.SparePage());
  if (!Spare) Spare = C.CreatePage();
  Spare->Initialize(C.GetIsPhysicalNavigation() ? NullIndexDefinitionPos : C.IndexPos());
  // A leaf that stands for the position after the write is copied before
  // the write changes the cache's page; otherwise its copy, still to be
  // made, is read only where the write changed nothing.
  if (Leaf) C.CurrentPage().get();
  Hold.Leaf = C.CurrentPage().SetAside(Hold.LeafDeferred);
  C.CurrentPage() = std::move(Spare);
  Hold.Parked = true;
  Hold.LeafWanted = Leaf;
}

// The saved leaf read again from the cache into the cursor's copy: for a
// write that changed nothing, under the write lock or its transaction's
// locks (the page is as it was when the position was saved).
bool ReloadLeaf(TDataCursor& C, int32_t LeafNumber) {
  if (LeafNumber <= 0 || !C.CurrentPage()) return false;
  try {
    TPage* Page = nullptr;
    if (!C.GetPage(LeafNumber, Page) || Page == nullptr) return false;
    C.CurrentPage().CopyFrom(*Page);
    C.PutPage(Page);
    return true;
  } catch (...) {
    return false;
  }
}

// After a failed write: the position back, found anew when the leaf was not
// kept (the table stands as before, so its range and filters do as well).
// A write that changed nothing (Unchanged) takes its leaf back from the
// cache.
void RestoreAfterFailure(TDataCursor& C, TWriteHold& Hold, bool Unchanged = false) {
  const bool Saved = Hold.PositionSaved, Parked = Hold.Parked;
  const bool Leaf = Hold.Leaf != nullptr && (!Parked || Hold.LeafWanted);
  const int32_t LeafNumber = Hold.LeafNumber;
  Quietly([&] { RestorePosition(C, Hold); });
  // A parked leaf is the one the cache holds when nothing changed.
  if (Saved && !Leaf && !(Unchanged && LeafNumber > 0 && (Parked || ReloadLeaf(C, LeafNumber))))
    Quietly([&] { C.RepositionCurrentRecord(); });
}

// After a failed write its own error is the one reported. After one that is
// in the table (Written) a release that fails is kept for the database's
// next operation: reported as the write's failure, a retry would write
// twice. Either way the other lock is still given back.
void ReleaseLocks(TDataCursor& C, TWriteHold& Hold, bool Written = false) {
  const auto Release = [&](auto&& Step) {
    try {
      Step();
    } catch (...) {
      if (Written) C.DataDirectory()->KeepFailure(std::current_exception());
    }
  };
  if (Hold.RecordLocked) {
    Hold.RecordLocked = false;
    Release([&] { C.UnlockRecord(Hold.LockedRecord, false); });
  }
  if (Hold.TableLocked) {
    Hold.TableLocked = false;
    Release([&] { C.WriteUnlockTable(); });
  }
}

void TakeWriteLock(TDataCursor& C, TWriteHold& Hold) {
  if (C.GetInTransaction()) {
    C.CheckForCursorChanges();
  } else {
    C.WriteLockTable();
    Hold.TableLocked = true;
  }
}

// Runs one write in the error event's loop. Prepare runs the preparation
// (the before-trigger included, whose failure reaches the caller directly)
// and answers the record number for the error event; Guarded runs the
// guarded steps and has taken back its changes and cleaned up when it
// throws.
template <class TPrepare, class TGuarded>
void RunWrite(TDataCursor& C, uint8_t ErrorType, uint8_t* RecordBuffer, TPrepare&& Prepare, TGuarded&& Guarded) {
  // What an earlier write or commit of the database failed to give back
  // after its changes were written is this write's to report, before it
  // does anything.
  C.DataDirectory()->RaiseKeptCommitFailure();
  // The set a filter left pending is built as the table stands before the
  // write, so that the write's upkeep (or its absence) treats it as any.
  // (Asked here first: most writes find no set pending.)
  if (C.GetFilterSetPending()) C.CompleteFilterSet();
  uint8_t Answer = ErrorResponseRetry;
  while (Answer == ErrorResponseRetry) {
    Answer = ErrorResponseFail;
    const int32_t RecordNumber = Prepare();
    try {
      Guarded();
    } catch (const std::exception& E) {
      if (!C.SuppressTriggers())
        DataEngine()->Error(ErrorType, C.GetDataSession(), C.DataDirectory(), &C, RecordNumber, RecordBuffer, E,
                            Answer);
      if (Answer == ErrorResponseAbort) Abort();
      if (Answer != ErrorResponseRetry) throw;
    }
  }
}

// Whether a trigger ran: without one nothing outside the write saw or
// changed its buffers.
bool Fire(TDataCursor& C, TDataEngine* Engine, uint8_t Kind, int32_t RecordNumber, uint8_t* RecordBuffer,
          uint8_t* OldRecordBuffer) {
  if (C.SuppressTriggers() || Engine->FTriggerCallback == nullptr) return false;
  Engine->Trigger(Kind, C.GetDataSession(), C.DataDirectory(), &C, RecordNumber, RecordBuffer, OldRecordBuffer);
  return true;
}

// Inline: every write fires twice, mostly with no trigger to run.
[[gnu::always_inline]] inline bool Fire(TDataCursor& C, uint8_t Kind, int32_t RecordNumber, uint8_t* RecordBuffer,
                                        uint8_t* OldRecordBuffer) {
  if (C.SuppressTriggers()) return false;
  TDataEngine* Engine = DataEngine();
  if (Engine->FTriggerCallback == nullptr) return false;
  return Fire(C, Engine, Kind, RecordNumber, RecordBuffer, OldRecordBuffer);
}

// The range, filter and position upkeep after a write that is already in
// the table: its failure must not report the write as failed (a retry would
// write twice). The cursor is left to refresh itself on its next access.
template <class TStep>
void AfterWrite(TDataCursor& C, TStep&& Step) {
  try {
    Step();
  } catch (...) {
    C.SetLastDataUpdateStamp(int32_t(uint32_t(C.LastDataUpdateStamp()) - 1u));
  }
}

void ClearLastRecord(TDataCursor& C) { std::memset(C.LastRecord()->Data(), 0, size_t(C.LastRecord()->Size())); }

// After a write that leaves the cursor where it stood (no refresh asked
// for): the range and the filter results still take the written record in
// (or leave it out), so that the cursor's count and its walks show its own
// writes. OldRecord is the record before the write (null for an append).
void KeepVisibleSet(TDataCursor& C, int32_t Number, uint8_t* Record, uint8_t* OldRecord) {
  if (C.FiltersInEffect())
    C.RefreshRangeAndFilterUpdate(Number, Record, OldRecord != nullptr ? OldRecord : Record);
  else
    C.UpdateRange();
}

// One index's path from the root to a leaf: per level the page and the
// entry a descent chose there.
struct TKeyPath {
  uint8_t Levels = 0;
  std::array<int32_t, MaxIndexLevels> Pages, Counters;
};

// The paths of one append's keys by index position. The whole set is large
// (a path per possible index) and an append uses the few positions the
// table has: only those are set up, so that the write does not touch the
// rest of it.
class TKeyPaths {
public:
  TKeyPaths() {}
  // An empty path at Pos; before any other use of it.
  void Start(size_t Pos) { new (&FSlots[Pos].Path) TKeyPath; }
  TKeyPath& operator[](size_t Pos) { return FSlots[Pos].Path; }

private:
  union TSlot {
    TSlot() {}
    TKeyPath Path;
  };
  std::array<TSlot, TextIndexSlot> FSlots;
};

// The insertion paths of one append's keys by index position, set up as
// TKeyPaths are (only at the positions the table has); the pages of every
// path set up go back with the object.
class TInsertPaths {
public:
  TInsertPaths() {}
  ~TInsertPaths() {
    // Destroying a path gives its pages back.
    for (uint32_t Left = FStarted; Left != 0; Left &= Left - 1)
      FSlots[size_t(std::countr_zero(Left))].Path.~TInsertPath();
  }
  TInsertPaths(const TInsertPaths&) = delete;
  TInsertPaths& operator=(const TInsertPaths&) = delete;
  void Start(size_t Pos) {
    if ((FStarted & (1u << Pos)) != 0) return;
    new (&FSlots[Pos].Path) TInsertPath;
    FStarted |= 1u << Pos;
  }
  TInsertPath& operator[](size_t Pos) { return FSlots[Pos].Path; }
  // Only the positions set up are visited: a table has a few of the many.
  void ReleaseAll() {
    for (uint32_t Left = FStarted; Left != 0; Left &= Left - 1) FSlots[size_t(std::countr_zero(Left))].Path.Release();
  }

private:
  union TSlot {
    TSlot() {}
    ~TSlot() {}
    TInsertPath Path;
  };
  std::array<TSlot, TextIndexSlot> FSlots;
  uint32_t FStarted = 0;
};

// The page numbers and entries of a kept insertion path.
void KeepInsertPath(const TInsertPath& Held, TKeyPath& Path) {
  Path.Levels = Held.Levels;
  CopyLevels(Held.Numbers, Held.Levels, Path.Pages);
  CopyLevels(Held.Counters, Held.Levels, Path.Counters);
}

// The path to where the cursor stands, as its saved position has it: the
// descent that found the record, with the leaf and entry it stands on now.
void KeepPositionPath(const TDataCursor& C, const TWriteHold& Hold, TKeyPath& Path) {
  Path.Levels = std::min<uint8_t>(Hold.IndexLevel, uint8_t(MaxIndexLevels));
  for (size_t L = 0; L < Path.Levels; ++L) {
    Path.Pages[L] = Hold.ParentPages[L];
    Path.Counters[L] = Hold.IndexKeyCounters[L];
  }
  if (Path.Levels == 0 || !C.CurrentPage()) return;
  Path.Pages[Path.Levels - 1] = C.CurrentPage().Number();
  Path.Counters[Path.Levels - 1] = Hold.KeyCounter;
}

// The cursor keeps the first levels of the path an append's key took in
// the index at Pos; a key appended after it in order takes the same path.
void KeepAppendPath(TDataCursor& C, uint8_t Pos, const TKeyPath& Path) {
  C.RememberAppendPath(Pos, Path.Levels, Path.Pages.data(), Path.Counters.data());
}

// Page Number of the cursor's index into Hold, when it is one of its pages.
// The page the last insertion search kept at this Level of the path is
// taken without the lookup while the index file's token stands (the write
// that searched it usually asks for it again).
[[gnu::always_inline]] inline bool FetchPathPage(TDataCursor& C, TPageHold& Hold, int32_t Number, size_t Level) {
  if (Number < 1 || Number > C.GetPhysicalPagesUsed()) return false;
  if (C.IndexPos() < TextIndexSlot) {
    Hold.Page = C.TreeMemory()[C.IndexPos()].TakeKept(C.DataTable()->IndexFile(), Level, Number);
    if (Hold.Page != nullptr) return true;
  }
  return C.DataTable()->GetPage(&C, C.IndexPos(), Number, Hold.Page) && Hold.Page != nullptr;
}

// Adds to Sequence the keys before the path's leaf on each level above it,
// when the path still runs from the root page by page down to the leaf.
bool CountAlongPath(TDataCursor& C, const TKeyPath& Path, size_t Leaf, int32_t& Sequence) {
  for (size_t L = 0; L < Leaf; ++L) {
    TPageHold Hold(C);
    if (!FetchPathPage(C, Hold, Path.Pages[L], L)) return false;
    const uint8_t Kind = Hold.Page->GetPageType();
    const int32_t Chosen = Path.Counters[L];
    if ((Kind != PageTypeRoot && Kind != PageTypeInterior) || (Kind == PageTypeRoot) != (L == 0) || Chosen < 1 ||
        Chosen > Hold.Page->GetNumberOfKeys() || Hold.Page->GetRecordNumber(Chosen) != Path.Pages[L + 1])
      return false;
    Sequence = int32_t(uint32_t(Sequence) + uint32_t(Hold.Page->GetPageKeyCount(Chosen)));
  }
  return true;
}

// The cursor onto entry Entry of Page, the leaf at the end of Path. With
// Keys and Record (what the caller read of the leaf: its key count and the
// entry's record number) the position is taken as TakePosition takes it
// without reading them again.
[[gnu::always_inline]] inline void TakePathPosition(TDataCursor& C, const TKeyPath& Path, TPage* Page, int32_t Entry,
                                                    int32_t Sequence, int32_t Keys = -1, int32_t Record = 0) {
  if (Keys < 0) {
    C.TakePosition(Page, Entry, Sequence, false);
  } else {
    C.CurrentPage().DeferRead(Page->Number(), Keys, Entry, Record, C.DataTable()->GetLastIndexUpdateStamp());
    C.SetCurKeyCounter(Entry);
    C.SetSequenceNumber(Sequence);
    C.SetBOF(false);
    C.SetEOF(false);
  }
  C.SetCurIndexLevel(Path.Levels);
  // Exactly the path's levels: the cursor's entries below them stay as
  // they were (a path's own arrays are unset past its levels). A path of up
  // to four levels goes entry by entry without a loop.
  const auto Copy = [&](size_t L) __attribute__((always_inline)) {
    C.ParentPages()[L] = Path.Pages[L];
    C.IndexKeyCounters()[L] = Path.Counters[L];
  };
  switch (Path.Levels) {
    case 4: Copy(3); [[fallthrough]];
    case 3: Copy(2); [[fallthrough]];
    case 2: Copy(1); [[fallthrough]];
    case 1: Copy(0); [[fallthrough]];
    case 0: break;
    default:
      for (size_t L = 0; L < Path.Levels; ++L) Copy(L);
  }
}

// After an append the cursor stands on the new key of its index, which
// went in where its path named (Landing) unless a split moved it. When the
// path still runs from the root page by page to that key, it is the one a
// descent would take (each page has one parent entry): the position comes
// from it without a search. A key that went in last in the index (the usual
// append: in the order of record IDs or of a growing key) needs only its
// leaf: the last of the index while it did not split, at the sequence
// number of the last key.
bool TakeLandingPosition(TDataCursor& C, const TKeyPath& Landing, int32_t RecordNumber) {
  if (Landing.Levels == 0 || C.GetIsPhysicalNavigation() || C.RangeInEffect() || C.FiltersInEffect() ||
      C.GetRootPageNumber() != Landing.Pages[0])
    return false;
  const size_t Leaf = size_t(Landing.Levels - 1);
  TPageHold LeafHold(C);
  if (!FetchPathPage(C, LeafHold, Landing.Pages[Leaf], Leaf)) return false;
  TPage* Page = LeafHold.Page;
  const uint8_t Type = Page->GetPageType();
  const int32_t Entry = Landing.Counters[Leaf];
  const int32_t Keys = Page->GetNumberOfKeys();
  if (!Page->IsLeaf() || (Type == PageTypeRootLeaf) != (Leaf == 0) ||
      Entry < 1 || Entry > Keys || Page->GetRecordNumber(Entry) != RecordNumber)
    return false;
  int32_t Sequence = 0;
  if (Entry == Keys && Page->GetRightNumber() == 0) {
    Sequence = C.GetTotalRecordCount();
  } else {
    Sequence = Entry;
    if (!CountAlongPath(C, Landing, Leaf, Sequence)) return false;
  }
  TakePathPosition(C, Landing, Page, Entry, Sequence, Keys, RecordNumber);
  return true;
}

// Offers a path to the cursor's descents for the life of the object. A
// hint is only ever taken where it is exactly what a search would find, so
// one the tree has left behind (a split, a merge) costs a comparison or two.
class THintUse {
public:
  THintUse(TDataCursor& Cursor, const TKeyPath& Path) : FCursor(Cursor) {
    FCursor.OfferPath({Path.Levels, Path.Pages.data(), Path.Counters.data()});
  }
  // The path the last append's key took in the index at Pos.
  THintUse(TDataCursor& Cursor, uint8_t Pos) : FCursor(Cursor) {
    FCursor.OfferPath(FCursor.TreeMemory()[Pos].Append.Hint());
  }
  ~THintUse() { FCursor.SetHintLevels(0); }
  THintUse(const THintUse&) = delete;
  THintUse& operator=(const THintUse&) = delete;

private:
  TDataCursor& FCursor;
};

// The key that took a deleted key's place, found from the path to the
// deleted key where that path still runs from the root page by page to a
// leaf (each page has one parent entry, so it is the path a descent would
// take) and the entry it named now holds the first key above the deleted
// one, between a lower key and itself on the same leaf: exactly what a
// search for the deleted key would land on. Anything else (a leaf emptied
// or merged, the first or last entry of a leaf, a range or pending keys)
// is left to the search.
bool TakeFollowingPosition(TDataCursor& C, const TKeyPath& Path, const uint8_t* Deleted) {
  if (Path.Levels == 0 || C.RangeInEffect() || C.FiltersInEffect() || C.PendingKeysInEffect() ||
      C.GetRootPageNumber() != Path.Pages[0])
    return false;
  const size_t Leaf = size_t(Path.Levels - 1);
  TPageHold LeafHold(C);
  if (!FetchPathPage(C, LeafHold, Path.Pages[Leaf], Leaf)) return false;
  TPage* Page = LeafHold.Page;
  const uint8_t Type = Page->GetPageType();
  const int32_t Entry = Path.Counters[Leaf];
  if (!Page->IsLeaf() || (Type == PageTypeRootLeaf) != (Leaf == 0) ||
      Entry < 2 || Entry > Page->GetNumberOfKeys() ||
      C.CompareKeys(Page->GetKey(Entry - 1), Deleted, C.KeySize()) >= 0 ||
      C.CompareKeys(Page->GetKey(Entry), Deleted, C.KeySize()) <= 0)
    return false;
  int32_t Sequence = Entry;
  if (!CountAlongPath(C, Path, Leaf, Sequence)) return false;
  TakePathPosition(C, Path, Page, Entry, Sequence);
  return true;
}

// The number an append stamps on its cached record ahead of the refresh
// whose read would stamp it there (see the append), and the bytes it
// replaced: given back wherever that refresh does not come as foreseen.
struct TEarlyStamp {
  bool Done = false;
  int32_t Number = 0, Replaced = 0;
  void TakeBack(TDataCursor& C) {
    if (!Done) return;
    Done = false;
    // Also after a write that got through: the record is the cache's, dirty
    // since the write, whose disk writes wait for the next flush; nothing
    // here reaches a file.
    Quietly([&] {
      TRecord* Record = nullptr;
      if (!C.DataTable()->GetRecord(nullptr, Number, false, ReadAheadNone, Record) || Record == nullptr) return;
      Record->SetOriginalNumber(Replaced);
      C.PutRecord(Record);
    });
  }
};

// The refresh of the record an append left the cursor on, landed on by
// its path (no range, no filter, index order). The cursor's copy already
// holds the bytes written, with the record's number: unless a trigger ran
// (it may have changed the record) or computed fields need working out,
// the cached record is only stamped with its number, as a read does (or
// was, ahead), and gives the cursor's copy its flags; its bytes are not
// copied again.
void RefreshAppendedRecord(TDataCursor& C, int32_t Number, bool Triggered, TEarlyStamp& Stamp) {
  TRecord* Current = C.CurrentRecord().get();
  const int32_t Count = C.EndSequenceNumber();
  if (Triggered || C.HasExpressionFields() || C.CachedUpdates() || C.BOF() || C.EOF_() ||
      C.BeginSequenceNumber() != 1 || Count < 1 || Number < 1 || Number > C.DataTable()->GetPhysicalRecordsUsed() ||
      Current->Size() > C.RecordSize() || TDataCursor::GetRecordStatus(Current->Data()) == RecordFree ||
      (Stamp.Done && Stamp.Number != Number)) {
    Stamp.TakeBack(C);
    C.RefreshCurrentRecord(DirectionNone);
    return;
  }
  if (Stamp.Done) {
    // Nothing has read or written the data file since the stamp, whose
    // writes wait for the end: the cached record is still dirty.
    Stamp.Done = false;
#ifndef NDEBUG
    TRecord* Cached = nullptr;
    if (C.DataTable()->GetRecord(nullptr, Number, false, ReadAheadNone, Cached) && Cached != nullptr) {
      assert(Cached->IsDirty() && Cached->Size() >= Current->Size() &&
             std::memcmp(Current->Data(), Cached->Data(), size_t(Current->Size())) == 0);
      C.PutRecord(Cached);
    }
#endif
    C.CurrentRecord().ForWrite();
    Current->SetDirty(true);
    Current->SetNumber(Number);
    return;
  }
  TRecord* Record = nullptr;
  if (!C.GetRecord(Number, true, DirectionNone, Record, true) &&
      !C.GetRecord(Number, true, DirectionNone, Record, true))
    return;
  assert(Record->Size() >= Current->Size() &&
         std::memcmp(Current->Data(), Record->Data(), size_t(Current->Size())) == 0);
  C.CurrentRecord().ForWrite();
  Current->SetDirty(Record->IsDirty());
  Current->SetNumber(Record->Number());
  C.PutRecord(Record);
}

// The record the cursor now stands on, left to be read on first use; read
// now when its number lies outside the records in use.
void DeferCurrentRecord(TDataCursor& C) {
  if (C.BOF() && C.EOF_()) return;
  const int32_t Number = C.GetPhysicalRecordNumber();
  if (Number <= 0 || Number > C.DataTable()->GetPhysicalRecordsUsed())
    C.RefreshCurrentRecord(DirectionNone);
  else
    C.CurrentRecord().Defer(Number);
}

// After a delete: the cursor onto the key that took the deleted one's
// place. Its record is left to be read on first use, as the next step
// usually moves the cursor on; with filters, whose check reads it, or
// outside the locks that keep the table as it is, it is read now.
void RepositionAfterDelete(TDataCursor& C, const TKeyPath& Path) {
  if (C.FiltersInEffect() || C.GetIsRemote() || !(C.Exclusive() || C.GetInTransaction())) {
    C.RepositionCurrentRecord();
    return;
  }
  if (C.GetIsPhysicalNavigation()) {
    C.SetSequenceNumber(0);
    C.VerifyPhysicalRecordPosition();
  } else if (C.VisibleSetEmpty()) {
    C.VerifyRecordPosition();
  } else {
    TKeyBuffer Key;
    C.GetKeyValues(C.CurrentRecord()->Data(), Key.data());
    if (!TakeFollowingPosition(C, Path, Key.data())) C.FindIndexKey(Key.data(), true, false);
  }
  DeferCurrentRecord(C);
}

// After a modify: in physical order the cursor stays on the record (its
// number is its place), which the cursor holds as written; under the locks
// that keep the table as it is, and without a filter or computed fields
// that read it, it is read anew only when first used (a walk steps on
// without it).
void RepositionAfterModify(TDataCursor& C) {
  if (!C.GetIsPhysicalNavigation() || C.HasExpressionFields() || AnyActiveFilter(C) || C.GetIsRemote() ||
      !(C.Exclusive() || C.GetInTransaction())) {
    C.RepositionCurrentRecord();
    return;
  }
  C.SetSequenceNumber(0);
  // The written record mostly stays one of the visible set: the cursor then
  // stays on it, which is what the search for the nearest member finds.
  const int32_t At = C.CurRecordNumber();
  if (C.GetFilterSetPending() || At < 1 || At > C.FilterBitmap()->BitCount() || !C.FilterBitmap()->BitSet(At) ||
      C.VisibleSetEmpty())
    C.VerifyPhysicalRecordPosition();
  DeferCurrentRecord(C);
}

}  // namespace

// -- Current record read on first use ------------------------------------------------------------

void TCurrentRecord::ReadPending() const {
  const int32_t Number = FPending;
  FPending = 0;
  FOwner->ReadDeferredCurrentRecord(Number);
}

void TDataCursor::ReadDeferredCurrentRecord(int32_t RecordNumber) {
  // As the repositioning would have read it. A failure leaves the values the
  // record had before, as a failed repositioning does, and the cursor to
  // refresh itself on its next access: a read through the holder never
  // throws. A table cut short since (emptied, packed) has no such record
  // left to read.
  if (RecordNumber < 1 || RecordNumber > FDataTable->GetPhysicalRecordsUsed()) return;
  TRecord* Record = nullptr;
  try {
    if (!GetRecord(RecordNumber, true, DirectionNone, Record, true) &&
        !GetRecord(RecordNumber, true, DirectionNone, Record, true))
      return;
    TRecord* Current = FCurrentRecord.ForWrite();
    Current->Copy(*Record);
    PutRecord(Record);
    Record = nullptr;
    if (FHasExpressionFields) CalculateExpressionFields(Current->Data());
  } catch (...) {
    if (Record != nullptr) Quietly([&] { PutRecord(Record); });
    FLastDataUpdateStamp = int32_t(uint32_t(FLastDataUpdateStamp) - 1u);
  }
}

// -- Path hints -----------------------------------------------------------------------------------

int32_t TDataCursor::HintedEntry(TPage* Page, int Level, const uint8_t* KeyBuffer, bool FirstNotBelow,
                                 bool NoneIsFirst, int32_t& Compared) const {
  return qorvel::HintedEntry({FHintLevels, FHintPages.data(), FHintCounters.data()}, Page, Level, KeyBuffer,
                             FKeyComparator, FKeySize, FirstNotBelow, NoneIsFirst, Compared);
}

// -- Range and filter upkeep ----------------------------------------------------------------------

void TDataCursor::RefreshRangeAndFilterUpdate(int32_t RecordUpdated, uint8_t* RecordBuffer,
                                              uint8_t* OldRecordBuffer) {
  UpdateRange();
  if (!FFiltersInEffect) return;
  if (AnyActiveFilter(*this)) {
    UpdateRecordInBitmap(RecordUpdated, RecordBuffer);
    RebuildFilterBitmap();
    UpdateRecordFilterKey(RecordUpdated, RecordBuffer, OldRecordBuffer);
    return;
  }
  // Without an active filter the bitmap is the set of live records
  // (physical order): the written record is one of them.
  const int32_t Slots = std::max(FDataTable->GetPhysicalRecordsUsed(), 0);
  if (FFilterBitmap->BitCount() != Slots) FFilterBitmap->SetBitCount(Slots);
  if (RecordUpdated < 1 || RecordUpdated > Slots) return;
  const bool Live = GetRecordStatus(RecordBuffer) != RecordFree;
  if (Live == FFilterBitmap->BitSet(RecordUpdated)) return;
  if (Live) {
    FFilterBitmap->SetBit(RecordUpdated);
    ++FFilterRecordCount;
  } else {
    FFilterBitmap->ClearBit(RecordUpdated);
    if (FFilterRecordCount > 0) --FFilterRecordCount;
  }
}

void TDataCursor::RefreshRangeAndFilterDelete(int32_t RecordDeleted, uint8_t* RecordBuffer) {
  UpdateRange();
  if (!FFiltersInEffect) return;
  if (AnyActiveFilter(*this)) {
    DeleteRecordInBitmap(RecordDeleted);
    RebuildFilterBitmap();
    DeleteRecordFilterKey(RecordBuffer);
    return;
  }
  if (RecordDeleted >= 1 && RecordDeleted <= FFilterBitmap->BitCount() && FFilterBitmap->BitSet(RecordDeleted)) {
    FFilterBitmap->ClearBit(RecordDeleted);
    if (FFilterRecordCount > 0) --FFilterRecordCount;
  }
}

// -- Append ---------------------------------------------------------------------------------------

void TDataCursor::AppendRecord(uint8_t* RecordBuffer, bool RefreshFilter, bool SetRecordHash, bool SkipKeyChecks,
                               bool SkipAutoInc, bool CopyRecordNo) {
  CheckNotReadOnly();
  if (RecordBuffer == nullptr) RaiseCursorError(QORVEL_NOCURRREC);
  if (GetIsRemote()) {
    RemoteAppendRecord(*this, RecordBuffer, RefreshFilter);
    return;
  }
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  // Whether a trigger ran in this attempt (it may have written to the last
  // record's buffer, which the write otherwise changes in its number only).
  bool Triggered = false;
  TDataEngine* const Engine = DataEngine();
  RunWrite(
      *this, ErrorTypeInsert, RecordBuffer,
      [&] {
        ClearLastRecord(*this);
        Triggered = Fire(*this, Engine, TriggerBeforeInsert, -1, RecordBuffer, FLastRecord->Data());
        return int32_t(-1);
      },
      [&] {
        TWriteHold Hold;
        TWriteUndo Undo;
        // The BLOB file's blocks are noted for a take-back where there is one.
        std::optional<TBlobWriteUndo> BlobUndo;
        // The table's structure stands while it is open: asked once.
        const bool HasBlobs = GetBlobFieldCount() > 0;
        if (HasBlobs) Undo.Blobs = &BlobUndo.emplace(*this);
        TRecord* Slot = nullptr;
        uint8_t* Scratch = FScratchRecord->Data();
        TEarlyStamp Stamp;
        bool StampAhead = false;
        // The cursor's index, and per index the path its key takes. Held
        // keeps each key check's descent (its pages in use) for the key's
        // insertion: under the write lock only this write changes the
        // indexes, and each key changes only its own index.
        int Current = PhysicalIndexPos;
        TKeyPaths Paths;
        TInsertPaths Held;
        std::array<uint32_t, TextIndexSlot> KeyAt;
        const auto ReleaseHeld = [&] { Held.ReleaseAll(); };
        try {
          TakeWriteLock(*this, Hold);
          const int32_t Number = GetNextFreeRecordNumber();
          PutRecordNo(Number, FLastRecord->Data());
          LockRecord(Number);
          Hold.LockedRecord = Number;
          Hold.RecordLocked = true;
          SavePosition(*this, Hold, !RefreshFilter);
          Current = FIndexPos;
          // Whether the refresh after the write will read the new record
          // wherever its key lands (index order, nothing hidden) from a
          // cache that is written only at the end, without computing
          // anything on it: see the stamp before the slot goes back.
          StampAhead = RefreshFilter && (FExclusive || GetInTransaction()) && !FHasExpressionFields &&
                       !FCachedUpdates && !FRangeInEffect && !FFiltersInEffect && !GetIsPhysicalNavigation();

          FScratchRecord->SetSize(FRecordSize);
          Scratch = FScratchRecord->Data();
          std::memcpy(Scratch, RecordBuffer, FRecordSize);
          FScratchRecord->SetNumber(Number);
          if (!CopyRecordNo) PutRecordNo(0, Scratch);
          if (FHasAutoIncFields && !SkipAutoInc) SetAutoIncFields(Scratch, false);
          if (FHasValidityChecks) CheckRecordValidity(Scratch);
          SetRecordID(Scratch, false);
          if (SetRecordHash) PutRecordHash(CalcRecordHash(Scratch), Scratch);

          const uint8_t IndexCount = GetIndexCount();
          if (IndexCount >= TextIndexSlot) RaiseCursorError(QORVEL_INDEXCORRUPT);
          for (size_t Pos = 0; Pos <= IndexCount; ++Pos) {
            Paths.Start(Pos);
            Held.Start(Pos);
          }
          if (Current > IndexCount && Current < TextIndexSlot) Paths.Start(size_t(Current));
          TKeyBuffer Key;
          // The unique-key checks, and the paths of the other keys searched;
          // each path is kept so that the insertion need not descend again.
          // The cursor's own index goes first, so that the cursor changes
          // index only twice a write (to the others here, back for its own
          // key); a violation is reported for the lowest index that has one,
          // as in index order. The checked keys are kept beside the paths:
          // a path serves only the key it was searched for.
          uint32_t KeysUsed = 0;
          // Inline, as AddKey below: a table with one index or none calls
          // each once, and a call would pass every captured local.
          const auto Check = [&](uint8_t Pos) __attribute__((always_inline)) {
            // Already on the index: no call.
            if (Pos != FIndexPos) InternalSetIndexPos(Pos);
            if (FCheckedKeys.size() < size_t(KeysUsed) + FKeySize) FCheckedKeys.resize(size_t(KeysUsed) + FKeySize);
            KeyAt[Pos] = KeysUsed;
            uint8_t* Checked = FCheckedKeys.data() + KeysUsed;
            KeysUsed += FKeySize;
            GetKeyValues(Scratch, Checked);
            bool Found = false;
            {
              THintUse Hint(*this, Pos);
              Found = SearchInsertPath(Checked, Held[Pos]);
            }
            TInsertPath& Path = Held[Pos];
            // No path: the index is empty, or the table changed under the
            // search and the cache let go of its pages, those of the paths
            // kept so far included.
            if (Path.Levels == 0) ReleaseHeld();
            KeepInsertPath(Path, Paths[Pos]);
            return Found && !SkipKeyChecks && IsUniqueIndex(Pos);
          };
          int Violated = Current <= IndexCount && Check(uint8_t(Current)) ? Current : -1;
          for (int Pos = 0; Pos <= IndexCount && (Violated < 0 || Pos < Violated); ++Pos)
            if (Pos != Current && Check(uint8_t(Pos))) Violated = Pos;
          if (Violated >= 0) {
            InternalSetIndexPos(uint8_t(Violated));
            RaiseKeyViolationError();
          }

          Undo.OldLastRecordID = GetLastRecordID();
          // The table is open here: its header is asked directly.
          Undo.OldLastAutoIncID = FDataTable->GetLastAutoIncID();
          bool FreshSlot = false;
          if (!GetNextFreeRecord(Slot, &FreshSlot) || Slot == nullptr) {
            Slot = nullptr;
            RaiseCursorError(QORVEL_FILECORRUPT);
          }
          Undo.RecordNumber = Slot->Number();
          // A slot new at the end of the file holds only zeros and its
          // number's stamp: nothing to copy for the take-back.
          if (FreshSlot)
            Undo.OldSlot.assignZeros(size_t(Slot->Size()));
          else
            Undo.OldSlot.assign(Slot->Data(), Slot->Data() + Slot->Size());
          Undo.SlotTaken = true;
          if (Slot->Number() != Number) RaiseCursorError(QORVEL_FILECORRUPT);
          if (Slot->Size() < FRecordSize) Slot->SetSize(FRecordSize);
          uint8_t* Record = Slot->Data();
          // The new record takes over the BLOB chains that the slot's former
          // record left, so that a reused slot reuses its blocks.
          if (FHasBlobFields) CopyBlobBlocks(Record, Scratch, false);
          std::memcpy(Record, Scratch, FRecordSize);
          if (size_t(Slot->Size()) > FRecordSize)
            std::memset(Record + FRecordSize, 0, size_t(Slot->Size()) - FRecordSize);
          if (FCachedUpdates) PutRecordStatus(RecordCached, Record);
          Slot->SetDirty(true);

          IncTotalRecordCount();
          Undo.CountChanged = true;
          if (FHasAutoIncFields) SetAutoIncFields(Record, true);
          SetRecordID(Record, true);

          // A key is made of the record's bytes alone: where the record holds
          // the bytes the checks made the keys from (no BLOB chain taken
          // over since, no status set), the checked keys are its keys. The
          // record is a copy of the scratch bytes; only the status of a
          // cached update may differ.
          const bool AsChecked = !HasBlobs &&
                                 (!FCachedUpdates || std::memcmp(Record, Scratch, FRecordSize) == 0);
          // From the last index back (the checks above left the cursor
          // there), the cursor's own index last, so that the cursor ends on
          // it.
          const auto AddKey = [&](int Pos) __attribute__((always_inline)) {
            Undo.KeyInProgress = Pos;
            if (uint8_t(Pos) != FIndexPos) InternalSetIndexPos(uint8_t(Pos));
            TInsertPath& Path = Held[size_t(Pos)];
            const uint8_t* Checked = FCheckedKeys.data() + KeyAt[size_t(Pos)];
            const uint8_t* Made = Checked;
            if (!AsChecked) {
              GetKeyValues(Record, Key.data());
              Made = Key.data();
            }
            if (Path.Usable && (AsChecked || std::memcmp(Made, Checked, FKeySize) == 0)) {
              InsertAlongPath(Made, Number, Path);
            } else {
              Path.Release();
              THintUse Hint(*this, Paths[size_t(Pos)]);
              AddIndexKey(Made, Number);
            }
            Undo.KeysDone |= 1u << Pos;
            KeepAppendPath(*this, uint8_t(Pos), Paths[size_t(Pos)]);
          };
          for (int Pos = IndexCount; Pos >= 0; --Pos)
            if (Pos != Current) AddKey(Pos);
          if (Current <= IndexCount) AddKey(Current);
          Undo.KeyInProgress = -1;
          Undo.TextBegun = true;
          if (HasTextIndex()) AddTextIndexes(Record);

          bool BlobsWritten = false;
          if (HasBlobs) {
            // The caller's buffer still names the values by handle; the
            // slot's copy holds the chains of the slot's former record.
            const TBlobWriteRecordScope Own(FBlobWriteRecord, RecordBuffer);
            UpdateBlobBlocks(Record, true, false);
            UpdateBlobSignatures(Record, false);
            Undo.Buffers = BufferStates(*this);
            BlobsWritten = FlushBlobBuffers();
            UpdateBlobBlocks(Record, false, false);
          }

          // Overwritten whole: a read of it still pending is not made.
          TRecord* const Written = FCurrentRecord.ForWrite();
          Written->SetSize(FRecordSize);
          std::memcpy(Written->Data(), Record, FRecordSize);
          // The current record carries its number, as one read does.
          if (!FCachedUpdates) PutRecordNo(Number, Written->Data());
          FCurRecordNumber = Number;
          PutRecordNo(Number, RecordBuffer);
          // The number that the refresh's read stamps on the cached record
          // goes on it now, while it is at hand: without a trigger nothing
          // reads or writes the data file before that refresh, and its
          // writes wait for the end, so the same bytes are stored.
          if (StampAhead && !Triggered && Current <= IndexCount && GetRecordStatus(Record) != RecordFree &&
              (FSuppressTriggers || Engine->FTriggerCallback == nullptr)) {
            Stamp = {true, Number, GetRecordNo(Record)};
            Slot->SetOriginalNumber(Number);
          }
          // The data file's own release, inline.
          FDataTable->DataFile().PutBuffer(Slot);
          Slot = nullptr;

          FlushBuffers(false, false, true, true, BlobsWritten);
          if (Fire(*this, Engine, TriggerAfterInsert, Number, FCurrentRecord->Data(), FLastRecord->Data()))
            Triggered = true;
          // The engine's own BLOB buffers go once nothing can fail: a failed
          // write's take-back reads the values from them.
          if (HasBlobs) FreeAllBlobs(false, false);
          if (BlobUndo) BlobUndo->Stop();
        } catch (...) {
          ReleaseHeld();
          if (Undo.SlotTaken) UndoAppend(*this, Undo, Scratch, Slot);
          if (Slot != nullptr) Quietly([&] { PutRecord(Slot); });
          RestoreAfterFailure(*this, Hold);
          ReleaseLocks(*this, Hold);
          ClearLastRecord(*this);
          throw;
        }
        RestorePosition(*this, Hold);
        if (RefreshFilter)
          AfterWrite(*this, [&] {
            try {
              // Without filters the refresh is the range's alone, inline.
              if (FFiltersInEffect)
                RefreshRangeAndFilterUpdate(FCurRecordNumber, FCurrentRecord->Data(), FCurrentRecord->Data());
              else
                UpdateRange();
              // Unless the leaf split, the new key stands right after the
              // entry its path named (the path, read no more after this,
              // becomes that landing path in place).
              TKeyPath NoPath;
              TKeyPath& Landing = Current < TextIndexSlot ? Paths[size_t(Current)] : NoPath;
              if (Landing.Levels > 0) Landing.Counters[Landing.Levels - 1] += 1;
              if (Current == FIndexPos && TakeLandingPosition(*this, Landing, FCurRecordNumber)) {
                RefreshAppendedRecord(*this, FCurRecordNumber, Triggered, Stamp);
                return;
              }
              Stamp.TakeBack(*this);
              THintUse Hint(*this, Landing);
              RepositionCurrentRecord();
            } catch (...) {
              Stamp.TakeBack(*this);
              throw;
            }
          });
        else
          AfterWrite(*this, [&] { KeepVisibleSet(*this, FCurRecordNumber, FCurrentRecord->Data(), nullptr); });
        ReleaseLocks(*this, Hold, true);
        // Without a trigger the write set only the number in the cleared
        // buffer.
        if (Triggered)
          ClearLastRecord(*this);
        else
          PutRecordNo(0, FLastRecord->Data());
      });
}

// -- Modify ---------------------------------------------------------------------------------------

void TDataCursor::ModifyRecord(uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter, bool SkipKeyChecks) {
  CheckNotReadOnly();
  if (RecordBuffer == nullptr) RaiseCursorError(QORVEL_NOCURRREC);
  if (GetIsRemote()) {
    RemoteModifyRecord(*this, RecordBuffer, UnlockIt, RefreshFilter);
    return;
  }
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  RunWrite(
      *this, ErrorTypeUpdate, RecordBuffer,
      [&] {
        // The record's number is looked up only for a trigger to be told it.
        if (!FSuppressTriggers && DataEngine()->FTriggerCallback != nullptr)
          Fire(*this, TriggerBeforeUpdate, GetPhysicalRecordNumber(), RecordBuffer, FLastRecord->Data());
        return GetRecordNo(FLastRecord->Data());
      },
      [&] {
        TWriteHold Hold;
        TWriteUndo Undo;
        // Only a table with BLOB fields has blocks to note.
        std::optional<TBlobWriteUndo> BlobUndo;
        if (GetBlobFieldCount() > 0) Undo.Blobs = &BlobUndo.emplace(*this);
        TRecord* Slot = nullptr;
        uint8_t* Scratch = FScratchRecord->Data();
        const bool Optimistic = !Pessimistic(*this);
        // The record the edit began on (and locked): a cached-updates copy
        // keeps no record numbers in its records.
        const int32_t Edited = FCachedUpdates ? 0 : GetRecordNo(FLastRecord->Data());
        int32_t Number = 0;
        // What a failure leaves to do: the take-back, the position, the
        // locks and the BLOB copies.
        auto CleanUp = [&] {
          // Refused before it changed anything: a lock taken for this edit
          // inside a transaction goes with its release, not at the end.
          if (!Undo.SlotTaken && !FCachedUpdates) {
            const int32_t Locked = Hold.RecordLocked ? Hold.LockedRecord : Edited;
            if (Locked != 0) Quietly([&] { FDataTable->RefuseRecordLock(Locked); });
          }
          if (Undo.SlotTaken) UndoModify(*this, Undo, Scratch, Slot);
          if (Slot != nullptr) Quietly([&] { PutRecord(Slot); });
          RestoreAfterFailure(*this, Hold, !Undo.SlotTaken);
          ReleaseLocks(*this, Hold);
          if (!FSuppressTriggers && GetBlobFieldCount() > 0)
            Quietly([&] { FreeBlobCopies(FLastRecord->Data(), false); });
        };
        try {
          TakeWriteLock(*this, Hold);
          // Off either end the cursor stands beside a record, not on one:
          // there is nothing read to write over.
          if (FBOF || FEOF) CheckError(QORVEL_NOCURRREC, "");
          Number = GetPhysicalRecordNumber();
          if (Number == 0) CheckError(QORVEL_NOCURRREC, "");
          // The values go only to the record that the edit began on: a
          // change reaction on taking the lock may have moved the cursor.
          if (Edited != 0 && Number != Edited) RaiseCursorError(QORVEL_KEYORRECDELETED);
          if (Optimistic && !FExclusive) {
            if (!SameHash(FCurrentRecord->Data(), FLastRecord->Data()) ||
                GetRecordStatus(FCurrentRecord->Data()) == RecordFree)
              RaiseCursorError(QORVEL_KEYORRECDELETED);
            Hold.LockedRecord = Edited != 0 ? Edited : Number;
            LockRecord(Hold.LockedRecord);
            Hold.RecordLocked = true;
          }
          ParkPosition(*this, Hold, !RefreshFilter);
          FScratchRecord->SetSize(FRecordSize);
          Scratch = FScratchRecord->Data();
          std::memcpy(Scratch, RecordBuffer, FRecordSize);
          FScratchRecord->SetNumber(Number);
          if (FHasValidityChecks) CheckRecordValidity(Scratch);
          if (!FSuppressRecordIDs) PutRecordID(GetRecordID(FCurrentRecord->Data()), Scratch);

          // One pass finds the keys that change and checks them; only those
          // indexes are maintained below.
          const uint8_t* Current = FCurrentRecord->Data();
          const uint8_t IndexCount = GetIndexCount();
          if (IndexCount >= TextIndexSlot) RaiseCursorError(QORVEL_INDEXCORRUPT);
          // The hash covers the values only: it waits until the checks have
          // passed, unless a key holds it.
          bool Hashed = FCachedUpdates;
          TKeyBuffer NewKey, OldKey;
          uint32_t KeyChanged = 0;
          // The index whose keys the buffers still hold for the maintenance
          // below (the last one made, where it changed).
          int Kept = -1;
          for (uint8_t Pos = 0; Pos <= IndexCount; ++Pos) {
            if (SameKeyFields(*this, Pos, Scratch, Current, Hashed)) continue;
            InternalSetIndexPos(Pos);
            GetKeyValues(Scratch, NewKey.data());
            GetKeyValues(Current, OldKey.data());
            Kept = -1;
            // Keys that order as their bytes (plain, or runs of bytes without
            // locale text) are the same key exactly where the bytes are.
            const bool ByBytes = FKeyComparator.OrdersAsBytes();
            if (ByBytes ? std::memcmp(OldKey.data(), NewKey.data(), FKeySize) == 0
                        : CompareKeys(OldKey.data(), NewKey.data(), FKeySize) == 0)
              continue;
            KeyChanged |= 1u << Pos;
            Kept = Pos;
            // The insertion reads its path before it changes a count: a
            // key without a check needs no search here.
            // The index's key information, set by the switch above, tells
            // whether it is unique.
            if (!SkipKeyChecks && FKeyUnique && CheckForKeyViolation(NewKey.data())) RaiseKeyViolationError();
          }
          if (!Hashed) PutRecordHash(CalcRecordHash(Scratch), Scratch);

          Undo.RecordNumber = Number;
          Undo.OldCurrent.assign(Current, Current + FRecordSize);
          Undo.OldLastRecordID = GetLastRecordID();
          if (!GetRecord(Number, false, DirectionNone, Slot, false) || Slot == nullptr) {
            Slot = nullptr;
            RaiseCursorError(QORVEL_FILECORRUPT);
          }
          Undo.OldSlot.assign(Slot->Data(), Slot->Data() + Slot->Size());
          Undo.SlotTaken = true;
          // From here the transaction depends on the record's lock.
          FDataTable->KeepRecordLock(Number);
          uint8_t* Record = Slot->Data();
          std::memcpy(Record, Scratch, FRecordSize);
          if (FCachedUpdates) PutRecordStatus(RecordCached, Record);
          Slot->SetDirty(true);
          SetRecordID(Record, true);

          const uint8_t* Old = Undo.OldCurrent.data();
          bool IndexChanged = false;
          for (uint8_t Pos = 0; Pos <= IndexCount; ++Pos) {
            if ((KeyChanged & (1u << Pos)) == 0) continue;
            InternalSetIndexPos(Pos);
            // The record is the one the check read with its hash, which
            // only a key that holds it reads, and that key saw it: its keys
            // are the ones made there, while the buffers hold them (one
            // changed index, the common case).
            if (Pos != Kept || KeyChanged != 1u << Pos) {
              GetKeyValues(Record, NewKey.data());
              GetKeyValues(Old, OldKey.data());
            }
            Undo.KeyInProgress = Pos;
            UpdateIndexKey(OldKey.data(), NewKey.data(), Number);
            Undo.ChangedKeys[Undo.ChangedCount++] = Pos;
            Undo.KeyInProgress = -1;
            IndexChanged = true;
          }
          Undo.TextBegun = true;
          // The slot's record is the scratch copy unless something after
          // the copy changes it (the cached-updates status, the word index's
          // upkeep, the BLOB blocks): only then is it copied back. A table
          // without a word index (nearly every one) has no fields to look at
          // there: the call and its setup are left out.
          bool SameAsScratch = !FCachedUpdates;
          if (GetIndexDefinition(TextIndexSlot).KeyFields[0] != 0) {
            SameAsScratch = false;
            if (ModifyTextIndexes(Record, FCurrentRecord->Data())) IndexChanged = true;
          }

          bool BlobsWritten = false;
          if (GetBlobFieldCount() > 0) {
            SameAsScratch = false;
            const TBlobWriteRecordScope Own(FBlobWriteRecord, Record);
            UpdateBlobSignatures(Record, false);
            Undo.Buffers = BufferStates(*this);
            BlobsWritten = FlushBlobBuffers();
            UpdateBlobBlocks(Record, false, false);
          }

          std::memcpy(FCurrentRecord->Data(), Record, FRecordSize);
          if (!FCachedUpdates) PutRecordNo(Number, FCurrentRecord->Data());
          if (!SameAsScratch) std::memcpy(Scratch, Record, FRecordSize);
          PutRecord(Slot);
          Slot = nullptr;

          FlushBuffers(false, false, true, IndexChanged, BlobsWritten);
          Fire(*this, TriggerAfterUpdate, Number, Scratch, FLastRecord->Data());
          // Only a lock that the edit took is given back: a write without
          // one has nothing to release.
          if (UnlockIt && !Optimistic && FDataTable->RecordIsLocked(Number)) UnlockRecord(Number, false);
          // The engine's own BLOB buffers go once nothing can fail: a failed
          // write's take-back reads the values from them.
          if (GetBlobFieldCount() > 0) FreeAllBlobs(false, false);
          if (BlobUndo) BlobUndo->Stop();
        } catch (...) {
          CleanUp();
          throw;
        }
        RestorePosition(*this, Hold);
        if (RefreshFilter)
          AfterWrite(*this, [&] {
            RefreshRangeAndFilterUpdate(Number, FCurrentRecord->Data(), FLastRecord->Data());
            RepositionAfterModify(*this);
          });
        else
          AfterWrite(*this, [&] { KeepVisibleSet(*this, Number, FCurrentRecord->Data(), FLastRecord->Data()); });
        ReleaseLocks(*this, Hold, true);
        if (!FSuppressTriggers && GetBlobFieldCount() > 0) FreeBlobCopies(FLastRecord->Data(), false);
        ClearLastRecord(*this);
      });
}

// -- Delete ---------------------------------------------------------------------------------------

void TDataCursor::DeleteRecord(uint8_t* RecordBuffer, bool RefreshFilter) {
  CheckNotReadOnly();
  if (RecordBuffer == nullptr) RaiseCursorError(QORVEL_NOCURRREC);
  if (GetIsRemote()) {
    RemoteDeleteRecord(*this, RecordBuffer, RefreshFilter);
    return;
  }
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  RunWrite(
      *this, ErrorTypeDelete, RecordBuffer,
      [&] {
        FLastRecord->Copy(*FCurrentRecord);
        // A cached-updates copy keeps no record numbers in its records.
        if (FCachedUpdates) PutRecordNo(FBOF && FEOF ? 0 : GetPhysicalRecordNumber(), FLastRecord->Data());
        Fire(*this, TriggerBeforeDelete, GetPhysicalRecordNumber(), FCurrentRecord->Data(), FLastRecord->Data());
        return GetRecordNo(FLastRecord->Data());
      },
      [&] {
        TWriteHold Hold;
        TWriteUndo Undo;
        TBlobWriteUndo BlobUndo(*this);
        Undo.Blobs = &BlobUndo;
        TRecord* Slot = nullptr;
        const int32_t Deleted = GetRecordNo(FLastRecord->Data());
        // The cursor's index and the path to the key it stands on.
        int Current = PhysicalIndexPos;
        TKeyPath Here;
        try {
          TakeWriteLock(*this, Hold);
          // No current record is told as such, before the lock and the
          // hash would report something else.
          if ((FBOF && FEOF) || Deleted == 0) {
            ClearRecord(RecordBuffer);
            CheckError(QORVEL_NOCURRREC, "");
          }
          LockRecord(Deleted);
          Hold.LockedRecord = Deleted;
          Hold.RecordLocked = true;
          if (!FExclusive) {
            const bool Changed = !SameHash(FCurrentRecord->Data(), RecordBuffer);
            if (Changed || GetRecordStatus(FCurrentRecord->Data()) == RecordFree ||
                GetPhysicalRecordNumber() != Deleted) {
              Hold.RecordLocked = false;
              UnlockRecord(Deleted, false);
              RaiseCursorError(QORVEL_KEYORRECDELETED);
            }
          }
          SavePosition(*this, Hold, !RefreshFilter);
          Current = FIndexPos;
          if (!GetIsPhysicalNavigation()) KeepPositionPath(*this, Hold, Here);
          const uint8_t IndexCount = GetIndexCount();
          if (IndexCount >= TextIndexSlot) RaiseCursorError(QORVEL_INDEXCORRUPT);
          TKeyBuffer Key;
          if (!GetRecord(Deleted, false, DirectionNone, Slot, false) || Slot == nullptr) {
            Slot = nullptr;
            RaiseCursorError(QORVEL_FILECORRUPT);
          }
          Undo.RecordNumber = Deleted;
          Undo.OldSlot.assign(Slot->Data(), Slot->Data() + Slot->Size());
          Undo.OldCurrent.assign(FCurrentRecord->Data(), FCurrentRecord->Data() + FRecordSize);
          Undo.SlotTaken = true;
          uint8_t* Record = Slot->Data();
          std::memcpy(Record, FCurrentRecord->Data(), FRecordSize);
          Slot->SetDirty(true);

          // The cursor's own index last: the path to its key is known, and
          // the cursor ends on that index.
          const auto RemoveKey = [&](int Pos) {
            Undo.KeyInProgress = Pos;
            InternalSetIndexPos(uint8_t(Pos));
            GetKeyValues(Record, Key.data());
            if (Pos == Current) {
              THintUse Hint(*this, Here);
              RemoveIndexKey(Key.data());
            } else {
              RemoveIndexKey(Key.data());
            }
            Undo.KeysDone |= 1u << Pos;
          };
          for (int Pos = 0; Pos <= IndexCount; ++Pos)
            if (Pos != Current) RemoveKey(Pos);
          if (Current <= IndexCount) RemoveKey(Current);
          Undo.KeyInProgress = -1;
          DecTotalRecordCount();
          Undo.CountChanged = true;

          bool BlobsWritten = false;
          if (GetBlobFieldCount() > 0) {
            DeleteAllBlobs(Record);
            Undo.TextBegun = true;
            RemoveTextIndexes(Record);
            const TBlobWriteRecordScope Own(FBlobWriteRecord, Record);
            UpdateBlobSignatures(Record, true);
            Undo.Buffers = BufferStates(*this);
            BlobsWritten = FlushBlobBuffers();
            UpdateBlobBlocks(Record, false, true);
          } else {
            Undo.TextBegun = true;
            RemoveTextIndexes(Record);
          }
          SetNextFreeRecord(Slot);
          Undo.SlotFreed = true;
          std::memcpy(FCurrentRecord->Data(), Record, FRecordSize);
          PutRecord(Slot);
          Slot = nullptr;

          FlushBuffers(false, false, true, true, BlobsWritten);
          FScratchRecord->SetSize(FRecordSize);
          std::memset(FScratchRecord->Data(), 0, FRecordSize);
          FScratchRecord->SetNumber(Deleted);
          Fire(*this, TriggerAfterDelete, Deleted, FScratchRecord->Data(), FLastRecord->Data());
          // The engine's own BLOB buffers go once nothing can fail: a failed
          // write's take-back reads the values from them.
          if (GetBlobFieldCount() > 0) FreeAllBlobs(false, false);
          BlobUndo.Stop();
        } catch (...) {
          if (Undo.SlotTaken) UndoDelete(*this, Undo, Slot);
          if (Slot != nullptr) Quietly([&] { PutRecord(Slot); });
          RestoreAfterFailure(*this, Hold);
          ReleaseLocks(*this, Hold);
          if (!FSuppressTriggers && GetBlobFieldCount() > 0)
            Quietly([&] { FreeBlobCopies(FLastRecord->Data(), true); });
          ClearLastRecord(*this);
          throw;
        }
        RestorePosition(*this, Hold);
        if (RefreshFilter)
          AfterWrite(*this, [&] {
            RefreshRangeAndFilterDelete(Deleted, RecordBuffer);
            // The key's old place now holds the key after it, where the
            // cursor goes.
            THintUse Hint(*this, Here);
            RepositionAfterDelete(*this, Here);
          });
        else
          AfterWrite(*this, [&] { RefreshRangeAndFilterDelete(Deleted, RecordBuffer); });
        ReleaseLocks(*this, Hold, true);
        if (!FSuppressTriggers && GetBlobFieldCount() > 0) FreeBlobCopies(FLastRecord->Data(), true);
        ClearLastRecord(*this);
      });
}

// -- Cancel ---------------------------------------------------------------------------------------

void TDataCursor::CancelRecord() {
  if (GetIsRemote()) {
    RemoteCancelRecord(*this);
    return;
  }
  if (!FIsOpen) return;
  if (Pessimistic(*this)) {
    // The lock of an open edit is on the record it began on (a
    // cached-updates copy keeps no record numbers in its records: there it
    // is the current record). Without a lock there is nothing to give back.
    const int32_t Edited = FCachedUpdates ? GetPhysicalRecordNumber() : GetRecordNo(FLastRecord->Data());
    if (Edited != 0 && FDataTable->RecordIsLocked(Edited)) UnlockRecord(Edited, false);
  }
  ClearLastRecord(*this);
}

}  // namespace qorvel
