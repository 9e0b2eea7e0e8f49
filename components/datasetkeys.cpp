// Dataset index information, key buffers and ranges.
#include <cstring>

#include "components/dataset.h"
#include "components/typemaps.h"

namespace qorvel {

namespace {

// Enters a temporary state and restores the previous one, also on errors.
class TTempState {
public:
  TTempState(TDataSet& D, TDataSetState S) : FD(D), FSaved(D.SetTempState(S)) {}
  ~TTempState() { FD.RestoreState(FSaved); }
  TTempState(const TTempState&) = delete;
  TTempState& operator=(const TTempState&) = delete;

private:
  TDataSet& FD;
  TDataSetState FSaved;
};

}  // namespace

// Caches the current index's field numbers, key size and case rule. The values are cleared first,
// so a result set or a cursor in physical order reports no index fields, and GetIndexField then
// refuses every index.
void TQORVELDataSet::GetIndexInfo() {
  FIndexFieldCount = 0;
  FKeySize = 0;
  FCaseInsIndex = false;
  FIndexFieldMap.fill(0);
  if (FHandle == nullptr || FHandle->ResultSet() || FHandle->GetIsPhysicalNavigation()) return;
  const TIndexDefinition& D = FHandle->GetIndexDefinition(FHandle->IndexPos());
  FCaseInsIndex = D.KeyCaseInsensitive != 0;
  FIndexFieldCount = std::min<int32_t>(D.KeyFieldCount, MaxKeyFields);
  for (int32_t I = 0; I < FIndexFieldCount; ++I) FIndexFieldMap[size_t(I)] = D.KeyFields[size_t(I)];
  FKeySize = D.KeySize;
}

// Changes the active index and rebuilds what depends on it. The range goes first, as its keys
// belong to the old index. GetIndexInfo comes last, so no index field resolves while the buffers
// are being rebuilt.
void TQORVELDataSet::SwitchToIndex(const std::string& IndexName) {
  ResetCursorRange();
  UpdateCursorPos();
  FHandle->SetIndexName(IndexName);
  FIndexFieldCount = 0;
  FKeySize = 0;
  FCaseInsIndex = false;
  // The bookmark size follows the index, and with it every buffer's size.
  FreeBuffers();
  ComputeGeometry();
  FOldRecordBuffer.assign(FRecBufSize, 0);
  try {
    AllocateBuffers();
  } catch (...) {
    // The old buffers are already freed at this point, so the dataset cannot go on and is closed.
    Close();
    throw;
  }
  GetIndexInfo();
}

TField* TQORVELDataSet::GetIndexField(int32_t Index) {
  if (Index < 0 || Index >= FIndexFieldCount) throw EDatabaseError(SFieldIndexError);
  const uint16_t No = FIndexFieldMap[size_t(Index)];
  if (TField* F = FieldByNumber(No); F != nullptr) return F;
  // From here on only the name for the error message is being found. Field numbers count from 1,
  // so number 3 is FieldDefs()[2]; a number that fits nothing leaves the name empty.
  std::string Name;
  if (No == RecordIDFieldNo) {
    Name = "RecordID";
  } else if (No == RecordHashFieldNo) {
    Name = "RecordHash";
  } else if (No >= 1 && size_t(No) <= FieldDefs().size()) {
    Name = FieldDefs()[size_t(No - 1)].Name;
  }
  throw EDatabaseError(FormatName(SIndexFieldError, Name));
}

void TQORVELDataSet::SetIndexField(int32_t Index, const Variant& Value) { GetIndexField(Index)->SetAsVariant(Value); }

bool TQORVELDataSet::GetIsIndexField(const TField& Field) {
  if (Field.FieldNo() < 1) return false;
  for (int32_t I = 0; I < FIndexFieldCount; ++I)
    if (FIndexFieldMap[size_t(I)] == Field.FieldNo()) return true;
  return false;
}

// Lays out a key buffer as a TKeyBuffer header followed by a record. Zeroing leaves the header
// unmodified with a field count of 0, which SetCursorRange reads as an open bound; the engine then
// clears the record part.
void TQORVELDataSet::InitKeyBuffer(std::vector<uint8_t>& Buffer) {
  Buffer.assign(size_t(FRecordSize) + sizeof(TKeyBuffer), 0);
  if (FHandle != nullptr) FHandle->ClearRecord(Buffer.data() + sizeof(TKeyBuffer));
}

void TQORVELDataSet::CheckSetKeyMode() {
  if (State() != TDataSetState::dsSetKey) throw EDatabaseError(SNotEditing);
}

void TQORVELDataSet::SetKeyBuffer(TKeyIndex KeyIndex, bool Clear) {
  CheckBrowseMode();
  FKeyBuffer = GetKeyBuffer(KeyIndex);
  // Keeps a copy for PostKeyBuffer(false) to put back. It must be taken before the optional
  // clearing.
  FKeyBuffers[kiSave] = FKeyBuffers[KeyIndex];
  if (Clear) InitKeyBuffer(FKeyBuffers[KeyIndex]);
  FKeyBuffer = GetKeyBuffer(KeyIndex);
  SetState(TDataSetState::dsSetKey);
  SetModified(reinterpret_cast<TKeyBuffer*>(FKeyBuffer)->Modified);
  DataEvent(TDataEvent::deDataSetChange);
}

void TQORVELDataSet::PostKeyBuffer(bool Commit) {
  DataEvent(TDataEvent::deCheckBrowseMode);
  auto* Header = reinterpret_cast<TKeyBuffer*>(FKeyBuffer);
  if (Commit) {
    Header->Modified = Modified();
  } else {
    std::memcpy(FKeyBuffer, FKeyBuffers[kiSave].data(), FKeyBuffers[kiSave].size());
  }
  SetState(TDataSetState::dsBrowse);
  DataEvent(TDataEvent::deDataSetChange);
}

int32_t TQORVELDataSet::GetKeyFieldCount() {
  CheckSetKeyMode();
  return reinterpret_cast<TKeyBuffer*>(FKeyBuffer)->FieldCount;
}

void TQORVELDataSet::SetKeyFieldCount(int32_t Value) {
  CheckSetKeyMode();
  reinterpret_cast<TKeyBuffer*>(FKeyBuffer)->FieldCount = Value;
}

// Fills one key buffer from values in index order without leaving the dataset in dsSetKey: the
// state and FKeyBuffer are put back on success and when a field assignment fails. Three values on
// a two-field index raise the error from GetIndexField.
void TQORVELDataSet::SetKeyFields(TKeyIndex KeyIndex, const std::vector<Variant>& Values) {
  if (FIndexFieldCount == 0) throw EDatabaseError(SNoIndexFields);
  uint8_t* Saved = FKeyBuffer;
  TTempState Temp(*this, TDataSetState::dsSetKey);
  InitKeyBuffer(FKeyBuffers[KeyIndex]);
  FKeyBuffer = GetKeyBuffer(KeyIndex);
  try {
    for (size_t I = 0; I < Values.size(); ++I) GetIndexField(int32_t(I))->SetAsVariant(Values[I]);
  } catch (...) {
    FKeyBuffer = Saved;
    throw;
  }
  auto* Header = reinterpret_cast<TKeyBuffer*>(FKeyBuffer);
  Header->FieldCount = int32_t(Values.size());
  Header->Modified = Modified();
  FKeyBuffer = Saved;
}

// Limits the dataset to the records that belong to the master's values: each index field takes the
// master field at the same position, and the end bound is a copy of the start. A master value of
// 42 gives the range 42 to 42. SetCursorRange applies it.
void TQORVELDataSet::SetLinkRanges(const std::vector<TField*>& MasterFields) {
  uint8_t* Saved = FKeyBuffer;
  {
    TTempState Temp(*this, TDataSetState::dsSetKey);
    InitKeyBuffer(FKeyBuffers[kiRangeStart]);
    FKeyBuffer = GetKeyBuffer(kiRangeStart);
    reinterpret_cast<TKeyBuffer*>(FKeyBuffer)->Modified = true;
    try {
      for (size_t I = 0; I < MasterFields.size(); ++I)
        GetIndexField(int32_t(I))->SetAsVariant(MasterFields[I]->AsVariant());
    } catch (...) {
      FKeyBuffer = Saved;
      throw;
    }
    reinterpret_cast<TKeyBuffer*>(FKeyBuffer)->FieldCount = int32_t(MasterFields.size());
  }
  FKeyBuffer = Saved;
  FKeyBuffers[kiRangeEnd] = FKeyBuffers[kiRangeStart];
}

// Applies the requested bounds to the cursor and returns true only if they differ from those in
// force. The current copies are updated after SetRange, so if it throws, the next call tries
// again.
bool TQORVELDataSet::SetCursorRange() {
  if (FHandle == nullptr) return false;
  if (FKeyBuffers[kiRangeStart] == FKeyBuffers[kiCurRangeStart] &&
      FKeyBuffers[kiRangeEnd] == FKeyBuffers[kiCurRangeEnd])
    return false;
  std::vector<uint8_t> StartKey(MaxKeySize), EndKey(MaxKeySize);
  const auto& Start = *reinterpret_cast<const TKeyBuffer*>(FKeyBuffers[kiRangeStart].data());
  const auto& End = *reinterpret_cast<const TKeyBuffer*>(FKeyBuffers[kiRangeEnd].data());
  // An open bound is the lowest or the highest key (the cursor reads a nil
  // bound as an all-zero key, which would close the range at its low end).
  if (Start.Modified) {
    FHandle->GetKeyValues(FKeyBuffers[kiRangeStart].data() + sizeof(TKeyBuffer), StartKey.data());
  } else {
    FHandle->FillAllLowBytes(StartKey.data());
  }
  if (End.Modified) {
    FHandle->GetKeyValues(FKeyBuffers[kiRangeEnd].data() + sizeof(TKeyBuffer), EndKey.data());
  } else {
    FHandle->FillAllHighBytes(EndKey.data());
  }
  const uint8_t* StartPtr = StartKey.data();
  const uint8_t* EndPtr = EndKey.data();
  FHandle->SetRange(true, StartPtr, Start.FieldCount, EndPtr, End.FieldCount);
  FKeyBuffers[kiCurRangeStart] = FKeyBuffers[kiRangeStart];
  FKeyBuffers[kiCurRangeEnd] = FKeyBuffers[kiRangeEnd];
  return true;
}

// Returns true only if a range was in force. All four buffers are emptied together, so the
// requested bounds equal the current ones and SetCursorRange has nothing to do until new ones are
// set.
bool TQORVELDataSet::ResetCursorRange() {
  if (FHandle == nullptr || !FHandle->RangeInEffect()) return false;
  FHandle->ResetRange();
  for (TKeyIndex K : {kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd}) InitKeyBuffer(FKeyBuffers[K]);
  return true;
}

}  // namespace qorvel
