// Dataset filters, record search, progress relays and the interchange
// helpers.
#include <cstdlib>
#include <cstring>

#include "components/dataset.h"
#include "engine/errors.h"
#include "engine/engineerror.h"
#include "host/dbconsts.h"

namespace qorvel {

namespace {

// Holds a dataset in a temporary state for the length of a block. The destructor hands back the
// state that SetTempState returned, so an early return or an exception restores it too. Copying is
// barred, since a second destructor would restore the state twice.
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

// -- Filter handles -------------------------------------------------------------------------

int32_t TQORVELDataSet::CreateExprFilter(const std::string& Text, uint8_t Options) {
  int32_t Handle = 0;
  FHandle->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, (Options & foCaseInsensitive) != 0,
                     (Options & foNoPartialCompare) != 0, Handle);
  return Handle;
}

int32_t TQORVELDataSet::CreateFuncFilter() {
  int32_t Handle = 0;
  FHandle->AddFilter(this, nullptr, nullptr, false, &TQORVELDataSet::RecordFilter, true, true, false, false, Handle);
  return Handle;
}

// Builds the expression filter and the callback filter afresh. Call it after Filtered or
// FInternalFiltered has been set, because SetFilterHandle activates a handle only when one of them
// is true.
void TQORVELDataSet::ActivateFilters() {
  FFilterExecutionTime = 0;
  if (FHandle == nullptr) return;
  SetFilterHandle(FExprFilter, Filter().empty() ? 0 : CreateExprFilter(Filter(), FilterOptions()));
  FFilterExecutionTime += FHandle->LastFilterExecutionTime();
  SetFilterHandle(FFuncFilter, OnFilterRecord() ? CreateFuncFilter() : 0);
  FFilterExecutionTime += FHandle->LastFilterExecutionTime();
}

// Switches the filters off but keeps their handles. These stay non-zero, so the next
// ActivateFilters drops them through SetFilterHandle before it stores new ones.
void TQORVELDataSet::DeactivateFilters() {
  if (FHandle == nullptr) return;
  if (FExprFilter != 0) FHandle->DeactivateFilter(FExprFilter);
  if (FFuncFilter != 0) FHandle->DeactivateFilter(FFuncFilter);
}

// Takes over Value and drops the filter held before, so each handle field holds at most one engine
// filter. Passing 0 just removes the old one. With filtering off, the new handle is stored without
// being activated.
void TQORVELDataSet::SetFilterHandle(int32_t& Handle, int32_t Value) {
  if (Filtered() || FInternalFiltered) {
    CursorPosChanged();
    if (Handle != 0) FHandle->DropFilter(Handle);
    Handle = Value;
    if (Handle != 0) FHandle->ActivateFilter(Handle);
  } else {
    if (Handle != 0) FHandle->DropFilter(Handle);
    Handle = Value;
  }
}

// -- Filter properties ----------------------------------------------------------------------

void TQORVELDataSet::SetFilterText(const std::string& Value) {
  if (Active() && Filtered()) {
    CheckBrowseMode();
    if (Value != Filter()) {
      // A text that does not parse leaves the previous filter in force.
      const int32_t New = Value.empty() ? 0 : CreateExprFilter(Value, FilterOptions());
      SetFilterHandle(FExprFilter, New);
      FFilterExecutionTime = FHandle->LastFilterExecutionTime();
    }
  }
  // The text is stored only after the new filter exists, so an exception from CreateExprFilter
  // leaves the property at its old value.
  SetFilterTextValue(Value);
  if (Active() && Filtered()) First();
}

void TQORVELDataSet::SetFilterOptions(uint8_t Value) {
  if (Active() && Filtered()) {
    CheckBrowseMode();
    if (Value != FilterOptions()) {
      const int32_t New = Filter().empty() ? 0 : CreateExprFilter(Filter(), Value);
      SetFilterHandle(FExprFilter, New);
      FFilterExecutionTime = FHandle->LastFilterExecutionTime();
    }
  }
  SetFilterOptionsValue(Value);
  if (Active() && Filtered()) First();
}

// Turns the user's filtering on or off. While FInternalFiltered is set, turning it off leaves the
// filters active, because the internal filtering still needs them. An active dataset goes to the
// first record even if the value did not change.
void TQORVELDataSet::SetFiltered(bool Value) {
  if (!Active()) return SetFilteredValue(Value);
  CheckBrowseMode();
  if (Value != Filtered()) {
    SetFilteredValue(Value);
    if (Value) {
      ActivateFilters();
    } else if (!FInternalFiltered) {
      DeactivateFilters();
    }
    CursorPosChanged();
  }
  First();
}

void TQORVELDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  if (Active() && Filtered()) {
    CheckBrowseMode();
    const bool Assigned = static_cast<bool>(Value);
    SetOnFilterRecordValue(std::move(Value));
    SetFilterHandle(FFuncFilter, Assigned ? CreateFuncFilter() : 0);
    FFilterExecutionTime = FHandle->LastFilterExecutionTime();
    First();
    return;
  }
  SetOnFilterRecordValue(std::move(Value));
}

// Switches filtering on without changing the Filtered property, as FindRecord does for one search.
// The engine filters are touched only when Filtered() is false, since otherwise they are already
// active and must stay so.
void TQORVELDataSet::InternalSetFiltered(bool Value) {
  if (!Active()) return;
  CheckBrowseMode();
  if (Value == FInternalFiltered) return;
  FInternalFiltered = Value;
  if (Value) {
    if (!Filtered()) ActivateFilters();
  } else if (!Filtered()) {
    DeactivateFilters();
  }
}

TFilterOptimizeLevel TQORVELDataSet::FilterOptimizeLevel() {
  CheckActive();
  if (FHandle == nullptr) return TFilterOptimizeLevel::foNone;
  switch (FHandle->GetFilterOptimizeLevel()) {
    case TOptimizeLevel::olPartial: return TFilterOptimizeLevel::foPartial;
    case TOptimizeLevel::olFull: return TFilterOptimizeLevel::foFull;
    default: return TFilterOptimizeLevel::foNone;
  }
}

// Judges one record for the cursor. The handler sees it through FFilterBuffer in the dsFilter
// state, and both are put back afterwards. Accept starts true, so a record passes if there is no
// handler, or if the handler throws before changing it and InternalHandleException returns.
bool TQORVELDataSet::RecordFilter(void* ClientData, TDataCursor*, uint16_t, const uint8_t* RecordBuffer, int32_t) {
  auto* Self = static_cast<TQORVELDataSet*>(ClientData);
  bool Accept = true;
  TRecordBuffer Saved = Self->FFilterBuffer;
  // The handler only reads the judged record; the filter state refuses
  // writes to data fields.
  Self->FFilterBuffer = const_cast<uint8_t*>(RecordBuffer);
  {
    TTempState Temp(*Self, TDataSetState::dsFilter);
    try {
      if (Self->OnFilterRecord()) Self->OnFilterRecord()(*Self, Accept);
    } catch (const std::exception& E) {
      Self->InternalHandleException(E);
    }
  }
  Self->FFilterBuffer = Saved;
  return Accept;
}

// -- Search ---------------------------------------------------------------------------------

bool TQORVELDataSet::ResyncOnFound() {
  // Brings the dataset onto the record the cursor found. If that record is gone, the engine's
  // no-current-record code or the record-not-found message becomes false, and the callers report
  // nothing found. Other errors go on to the caller.
  try {
    Resync(true, true);
  } catch (const EDatabaseError& E) {
    const auto* Engine = dynamic_cast<const EQORVELEngineError*>(&E);
    if ((Engine != nullptr && Engine->ErrorCode == QORVEL_NOCURRREC) || E.Message() == SRecordNotFound) return false;
    throw;
  }
  return true;
}

bool TQORVELDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  bool Found = false;
  UpdateCursorPos();
  CursorPosChanged();
  // A search must see only filtered records even when Filtered is off, so the filters are switched
  // on for its duration and off again on both the normal and the exception path.
  const bool Switch = !Filtered();
  if (Switch) InternalSetFiltered(true);
  try {
    uint16_t Code;
    if (GoForward) {
      if (Restart) FHandle->SetToBegin();
      Code = FHandle->GetNextRecord(nullptr);
    } else {
      if (Restart) FHandle->SetToEnd();
      Code = FHandle->GetPriorRecord(nullptr);
    }
    if (Code == 0) Found = ResyncOnFound();
  } catch (...) {
    if (Switch) InternalSetFiltered(false);
    throw;
  }
  if (Switch) InternalSetFiltered(false);
  if (Found && AfterScroll) AfterScroll(*this);
  return Found;
}

// Finds a record by field values for Locate and Lookup. The values are assembled as a record in
// the temp buffer, the field names become physical field numbers, and the cursor searches with
// both. On success the same buffer holds the found record, which Lookup reads.
bool TQORVELDataSet::LocateRecord(const std::string& KeyFields, const std::vector<Variant>& KeyValues,
                                  uint8_t Options) {
  CheckBrowseMode();
  CursorPosChanged();
  std::vector<TField*> List;
  for (const std::string& Name : SplitFieldList(KeyFields)) List.push_back(FieldByName(Name));
  if (List.empty()) throw EDatabaseError(SNoLocateFields);
  if (List.size() > MaxKeyFields) throw EDatabaseError(STooManyLocateFields);
  TRecordBuffer Temp = TempBuffer();
  uint16_t PartialLength = 0;
  {
    TRecordBuffer SavedFilter = FFilterBuffer;
    FFilterBuffer = Temp;
    TTempState State(*this, TDataSetState::dsFilter);
    try {
      FHandle->ClearRecord(Temp);
      for (size_t I = 0; I < List.size(); ++I) {
        TField* F = List[I];
        if (F->IsBlob()) throw EDatabaseError(FormatName(SBlobLocateField, F->FieldName()));
        // Missing values count as null: two key fields with one value look for a null in the
        // second field.
        const Variant V = I < KeyValues.size() ? KeyValues[I] : Variant::Null();
        if (F->FieldNo() < 1) continue;  // refused below, by name
        F->SetAsVariant(V);
      }
      TField* Last = List.back();
      // Only the last key field can match partially, and only if it is a non-null string. A last
      // value of "Smi" with loPartialKey gives a length of 3; otherwise the length stays 0.
      if ((Options & loPartialKey) != 0 && Last->DataType() == ftString && !Last->IsNull())
        PartialLength = uint16_t(Last->AsString().size());
    } catch (...) {
      FFilterBuffer = SavedFilter;
      throw;
    }
    FFilterBuffer = SavedFilter;
  }
  std::vector<uint16_t> Numbers;
  for (TField* F : List) {
    TFieldDefinition* D = F->FieldNo() > 0 ? FHandle->GetPhysicalFieldDefinitionForFieldName(F->FieldName()) : nullptr;
    if (D == nullptr) throw EDatabaseError(FormatName(SFieldNotFound, F->FieldName()));
    Numbers.push_back(D->FieldNum);
  }
  return FHandle->Locate(uint16_t(Numbers.size()), Numbers.data(), Temp, (Options & loCaseInsensitive) != 0,
                         PartialLength, Temp);
}

bool TQORVELDataSet::Locate(const std::string& KeyFields, const std::vector<Variant>& KeyValues, uint8_t Options) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  bool Found = LocateRecord(KeyFields, KeyValues, Options);
  if (Found) Found = ResyncOnFound();
  if (Found && AfterScroll) AfterScroll(*this);
  return Found;
}

// Reads fields of a matching record without the resync and the scroll events that Locate has. The
// options are 0, so neither case-insensitive nor partial matching is asked for. Returns null if
// nothing matches.
Variant TQORVELDataSet::Lookup(const std::string& KeyFields, const std::vector<Variant>& KeyValues,
                               const std::string& ResultFields) {
  Variant Result = Variant::Null();
  if (!LocateRecord(KeyFields, KeyValues, 0)) return Result;
  TRecordBuffer Temp = TempBuffer();
  GetCalcFields(Temp);
  // The values are read from the found record in the calculation state,
  // whose buffer is the one GetCalcFields left.
  TTempState State(*this, TDataSetState::dsCalcFields);
  const std::vector<std::string> Names = SplitFieldList(ResultFields);
  // A single field keeps its own type; several become text, so the values "Rome" and 5 come back
  // as "Rome;5".
  if (Names.size() == 1) return FieldByName(Names[0])->AsVariant();
  // Several fields: their texts joined by ";" (the variant has no arrays).
  std::string Joined;
  for (size_t I = 0; I < Names.size(); ++I) {
    if (I > 0) Joined += ';';
    Joined += FieldByName(Names[I])->AsString();
  }
  return Variant::FromString(Joined);
}

// -- Relays ---------------------------------------------------------------------------------

void TQORVELDataSet::InstallRelays(TDataCursor& Cursor, TProgressEvent* Progress, TDataSetSteppedProgressEvent* Stepped,
                                   TDataSetLogEvent* Log, bool DataLost) {
  // The targets are pointers to the caller's events, not copies, so those events must live for as
  // long as the cursor can call back. An empty event counts as none, and its callback is then set
  // to null.
  FProgressTarget = Progress != nullptr && *Progress ? Progress : nullptr;
  FSteppedTarget = Stepped != nullptr && *Stepped ? Stepped : nullptr;
  FLogTarget = Log != nullptr && *Log ? Log : nullptr;
  Cursor.SetProgressCallback(this, FProgressTarget != nullptr ? &RelayProgress : nullptr);
  Cursor.SetSteppedProgressCallback(this, FSteppedTarget != nullptr ? &RelaySteppedProgress : nullptr);
  Cursor.SetLogCallback(this, FLogTarget != nullptr ? &RelayLog : nullptr);
  Cursor.SetDataLostCallback(this, DataLost && OnDataLost ? &RelayDataLost : nullptr);
}

void TQORVELDataSet::RelayProgress(void* ClientData, uint16_t PercentDone) {
  auto* Self = static_cast<TQORVELDataSet*>(ClientData);
  if (Self->FProgressTarget != nullptr) (*Self->FProgressTarget)(*Self, PercentDone);
}

void TQORVELDataSet::RelaySteppedProgress(void* ClientData, const std::string& Step, uint16_t PercentDone) {
  auto* Self = static_cast<TQORVELDataSet*>(ClientData);
  if (Self->FSteppedTarget != nullptr) (*Self->FSteppedTarget)(*Self, Step, PercentDone);
}

void TQORVELDataSet::RelayLog(void* ClientData, const std::string& LogMessage) {
  auto* Self = static_cast<TQORVELDataSet*>(ClientData);
  if (Self->FLogTarget != nullptr) (*Self->FLogTarget)(*Self, LogMessage);
}

// Continue and StopAsking are passed by reference, so the handler's answers go straight back to
// the caller; without a handler they keep the values they came with.
void TQORVELDataSet::RelayDataLost(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                                   bool& StopAsking) {
  auto* Self = static_cast<TQORVELDataSet*>(ClientData);
  if (Self->OnDataLost) Self->OnDataLost(*Self, TDataLossCause(Cause), ContextInfo, Continue, StopAsking);
}

}  // namespace qorvel
