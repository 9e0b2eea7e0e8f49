// Cached updates of a dataset and its update object.
#include "components/dataset.h"
#include "components/recorddataset.h"
#include "components/updatesql.h"

namespace qorvel {

// Switches a dataset between the table's cursor and an in-memory copy, so that edits gather in the
// copy until they are applied or dropped. Beginning parks the table's cursor in FCachedHandle,
// points FHandle at the copy and sets the filter, range and key state aside. Applying writes the
// copy's changes to the parked cursor and then goes through the same cancel path, which swaps the
// cursors back and restores that state. Each swap ends in a buffer rebuild, where the old buffers
// are freed before the geometry is computed for the new cursor.
void TQORVELDataSet::RebuildBuffers() {
  // The copy and the table may order by indexes of other bookmark sizes.
  FreeBuffers();
  ComputeGeometry();
  FOldRecordBuffer.assign(FRecBufSize, 0);
  AllocateBuffers();
  GetIndexInfo();
  First();
}

void TQORVELDataSet::BeginCachedUpdates() {
  CheckActive();
  if (FCachingUpdates) return;
  CheckBrowseMode();
  FCachedHandle = FHandle;
  try {
    FHandle = FCachedHandle->GetCachedUpdatesCursor();
    FCachingUpdates = true;
    SaveRangeAndFilterData();
    RebuildBuffers();
  } catch (...) {
    // A failure on the way in puts the table's cursor back, so the dataset is never left pointing
    // at a half-prepared copy.
    FHandle = FCachedHandle;
    FCachedHandle = nullptr;
    FCachingUpdates = false;
    throw;
  }
}

void TQORVELDataSet::ApplyCachedUpdates() {
  if (!FCachingUpdates) return;
  CheckBrowseMode();
  // The callback sits on the table's cursor, which receives the writes, while FHandle stays the
  // copy during the apply; CacheErrorCallback takes its record object from there.
  if (OnCachedUpdateError) FCachedHandle->SetCacheErrorCallback(this, &CacheErrorCallback);
  try {
    FHandle->ApplyCachedUpdatesToCursor(*FCachedHandle, true);
  } catch (...) {
    FCachedHandle->SetCacheErrorCallback(nullptr, nullptr);
    // Caching ends before the rethrow, so the caller sees the exception with the dataset already
    // back on the table.
    CancelCachedUpdates();
    throw;
  }
  FCachedHandle->SetCacheErrorCallback(nullptr, nullptr);
  CancelCachedUpdates();
}

void TQORVELDataSet::CancelCachedUpdates() {
  if (!FCachingUpdates) return;
  // A pending edit belongs to the copy, so it is cancelled while FHandle still points there.
  if (State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert || State() == TDataSetState::dsSetKey)
    Cancel();
  // Must precede the swap: the filters and range dropped here are those set on the copy, and after
  // EndCachedUpdates the same calls would hit the table's cursor.
  ClearRangeAndFilterData();
  EndCachedUpdates();
  RestoreRangeAndFilterData();
  FHandle->ForceRefresh();
  RebuildBuffers();
}

// Swaps the pointers only; record buffers, filters and ranges still describe the copy until the
// caller restores and rebuilds them.
void TQORVELDataSet::EndCachedUpdates() {
  if (!FCachingUpdates) return;
  FHandle = FCachedHandle;
  FCachedHandle = nullptr;
  FCachingUpdates = false;
}

void TQORVELDataSet::SaveRangeAndFilterData() {
  FSaveFiltered = Filtered();
  FSaveInternalFiltered = FInternalFiltered;
  FSaveFilterText = Filter();
  FSaveFilterOptions = FilterOptions();
  FSaveExprFilter = FExprFilter;
  FSaveFuncFilter = FFuncFilter;
  FSaveFilterExecutionTime = FFilterExecutionTime;
  // The table's cursor keeps its filters; the copy holds what they let
  // through and needs none of its own.
  FExprFilter = 0;
  FFuncFilter = 0;
  FFilterExecutionTime = 0;
  FInternalFiltered = false;
  // Stored past this class's setters, which would rebuild the filters.
  TDataSet::SetFiltered(false);
  TDataSet::SetFilterText("");
  TDataSet::SetFilterOptions(0);
  for (int I = 0; I < KeyIndexCount; ++I) {
    FSaveKeyBuffers[size_t(I)] = FKeyBuffers[size_t(I)];
    InitKeyBuffer(FKeyBuffers[size_t(I)]);
  }
}

void TQORVELDataSet::ClearRangeAndFilterData() {
  if (FExprFilter != 0 || FFuncFilter != 0) DeactivateFilters();
  TDataSet::SetFiltered(false);
  FInternalFiltered = false;
  TDataSet::SetOnFilterRecord(nullptr);
  TDataSet::SetFilterText("");
  TDataSet::SetFilterOptions(0);
  ResetCursorRange();
}

void TQORVELDataSet::RestoreRangeAndFilterData() {
  // These handles belong to filters the table's cursor kept throughout, so they are put back
  // without creating the filters again.
  FExprFilter = FSaveExprFilter;
  FFuncFilter = FSaveFuncFilter;
  FInternalFiltered = FSaveInternalFiltered;
  FFilterExecutionTime = FSaveFilterExecutionTime;
  TDataSet::SetFilterText(FSaveFilterText);
  TDataSet::SetFilterOptions(FSaveFilterOptions);
  TDataSet::SetFiltered(FSaveFiltered);
  for (int I = 0; I < KeyIndexCount; ++I) FKeyBuffers[size_t(I)] = FSaveKeyBuffers[size_t(I)];
  // A difference from the current range makes SetCursorRange apply the
  // saved one again.
  std::fill(FKeyBuffers[kiCurRangeStart].begin(), FKeyBuffers[kiCurRangeStart].end(), 0);
  std::fill(FKeyBuffers[kiCurRangeEnd].begin(), FKeyBuffers[kiCurRangeEnd].end(), 0);
  SetCursorRange();
}

// Skip and applied share byte 3; uaFail and whatever else is not listed give 0.
uint8_t TQORVELDataSet::UpdateActionToByte(TUpdateAction Action) {
  switch (Action) {
    case TUpdateAction::uaAbort: return 1;
    case TUpdateAction::uaRetry: return 2;
    case TUpdateAction::uaSkip:
    case TUpdateAction::uaApplied: return 3;
    default: return 0;
  }
}

void TQORVELDataSet::CacheErrorCallback(void* ClientData, int32_t RecordNumber, uint16_t, uint8_t* RecordBuffer,
                                        uint8_t* OldRecordBuffer, const std::exception& E, uint8_t OperationType,
                                        bool Retrying, uint8_t& Response) {
  auto& D = *static_cast<TQORVELDataSet*>(ClientData);
  Response = 0;
  if (!D.OnCachedUpdateError || D.FHandle == nullptr) return;
  TDataCursor& Current = *D.FHandle;
  auto* Record = dynamic_cast<TQORVELRecord*>(Current.CacheCallbackRecordObject());
  if (Record == nullptr) {
    auto Made = std::make_unique<TQORVELRecord>();
    Record = Made.get();
    Current.SetCacheCallbackRecordObject(std::move(Made));
  }
  // On a retry the record object keeps its contents, so values the handler changed are not
  // overwritten.
  if (!Retrying) {
    Record->EndUpdateableTrigger();
    if (OldRecordBuffer != nullptr && Current.GetBlobFieldCount() > 0) Current.CreateBlobCopies(OldRecordBuffer, false);
    Record->Initialize(&Current, RecordNumber, RecordBuffer, OldRecordBuffer, false);
    Record->StartUpdateableTrigger();
  }
  TUpdateAction Action = TUpdateAction::uaFail;
  // Operation bytes 0 to 2 match TUpdateType, so 1 arrives as utUpdate; a larger one, say 5, is
  // reported as utInsert.
  D.OnCachedUpdateError(D, *Record, E, TUpdateType(OperationType <= 2 ? OperationType : 0), Action);
  Response = UpdateActionToByte(Action);
}

// Keeps the link one to one from both sides: the old object lets go of this dataset, and a dataset
// that held the new object loses it.
void TQORVELDataSet::SetUpdateObject(TQORVELDataSetUpdateObject* Value) {
  if (Value == FUpdateObject) return;
  if (FUpdateObject != nullptr && FUpdateObject->GetDataSet() == this) FUpdateObject->SetDataSet(nullptr);
  FUpdateObject = Value;
  if (Value == nullptr) return;
  if (TQORVELDataSet* Other = Value->GetDataSet(); Other != nullptr && Other != this) Other->FUpdateObject = nullptr;
  Value->SetDataSet(this);
}

}  // namespace qorvel
