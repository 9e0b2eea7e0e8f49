/*
 * Opens one engine table through a TDataCursor and positions it by index, key, range or master
 * record. Name, index and access settings are held as plain fields, and CreateHandle applies them
 * when it builds the cursor. Searches and ranges first fill a key buffer, then act on FHandle, and
 * finally bring the dataset's records back in line with Resync or First. Changes in the master
 * arrive through the FMasterLink callbacks and take the same range path. Index descriptions and
 * header values can also be read while the table is closed.
 */
#include "components/table.h"

#include <algorithm>
#include <cctype>

#include "components/indexlookup.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "host/dbconsts.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Works on its own copy of the string. The cast matters because std::tolower is undefined for
// negative char values.
std::string Lower(std::string S) {
  for (char& C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// The table name as the data file is named: with the engine's data-file
// extension when it has none.
std::string WithDataExtension(const std::string& Name) {
  // A dot counts as an extension only after the last slash: "data.old\orders" still gets the
  // extension appended, while "data\orders.x" is just lowercased.
  const size_t Slash = Name.find_last_of("/\\");
  const size_t Dot = Name.find_last_of('.');
  if (Dot != std::string::npos && (Slash == std::string::npos || Dot > Slash)) return Lower(Name);
  return Lower(Name + EngineInstance()->FTableDataExtension);
}

}  // namespace

TQORVELTable::TQORVELTable(TComponent* Owner) : TQORVELDBDataSet(Owner), FMasterLink(this) {
  FMasterLink.OnMasterChange = [this] { MasterChanged(); };
  FMasterLink.OnMasterDisable = [this] { MasterDisabled(); };
  FFieldDefs.OnChange = [this] { DefChanged(); };
  FIndexDefs.OnChange = [this] { DefChanged(); };
}

TQORVELTable::~TQORVELTable() {
  // The callbacks go first, so that dropping the data source cannot call MasterDisabled, and
  // through it CancelRange, on a table being destroyed.
  FMasterLink.OnMasterChange = nullptr;
  FMasterLink.OnMasterDisable = nullptr;
  FMasterLink.SetDataSource(nullptr);
  FFieldDefs.OnChange = nullptr;
  FIndexDefs.OnChange = nullptr;
  // An exception leaving a destructor would end the program, so a failing Close is swallowed.
  try {
    Close();
  } catch (...) {
  }
}

void TQORVELTable::SetTableName(const std::string& Value) {
  // While loading, the name is stored exactly as given: no slash conversion, no database split and
  // no check that the table is closed.
  if (Loading()) {
    FTableName = Value;
    return;
  }
  std::string Name = Value;
  std::replace(Name.begin(), Name.end(), '/', '\\');
  if (Name == FTableName) return;
  CheckInactive();
  // A name with a folder names the database too.
  const size_t Split = Name.find_last_of("\\:");
  // "data/orders" has become "data\orders" by now and splits into database "data\" and table
  // "orders". The separator stays with the database part, which also keeps the colon of
  // "C:orders".
  if (Split != std::string::npos) {
    SetDatabaseName(Name.substr(0, Split + 1));
    Name.erase(0, Split + 1);
  }
  FTableName = Name;
  DataEvent(TDataEvent::dePropertyChange);
}

void TQORVELTable::InternalOpen() {
  TQORVELDBDataSet::InternalOpen();
  // Read-only files make a read-only table whatever was asked.
  if (FHandle != nullptr && FHandle->ReadOnlyCursor()) FReadOnly = true;
}

// These getters go through AskHeader, which lets WithCursor supply the cursor and asks it not to
// open one, so they also serve a closed table. The three methods after them read FHandle directly
// and need the table open.
int32_t TQORVELTable::IndexPageSize() { return AskHeader(&TDataCursor::GetIndexPageSize); }
int32_t TQORVELTable::BlobBlockSize() { return AskHeader(&TDataCursor::GetBlobBlockSize); }
int32_t TQORVELTable::LastAutoIncValue() { return AskHeader(&TDataCursor::GetLastAutoIncID); }
std::string TQORVELTable::VersionNum() { return AskHeader(&TDataCursor::GetVersionNum); }
uint16_t TQORVELTable::UserMajorVersion() { return AskHeader(&TDataCursor::GetUserMajorVersion); }
uint16_t TQORVELTable::UserMinorVersion() { return AskHeader(&TDataCursor::GetUserMinorVersion); }
int32_t TQORVELTable::LocaleID() { return AskHeader(&TDataCursor::GetLocaleID); }
std::string TQORVELTable::Description() { return AskHeader(&TDataCursor::GetDescription); }
TDateTime TQORVELTable::LastUpdated() { return AskHeader(&TDataCursor::GetLastUpdated); }
bool TQORVELTable::Encrypted() { return AskHeader(&TDataCursor::GetEncrypted); }

int32_t TQORVELTable::PhysicalRecordCount() {
  CheckActive();
  return FHandle->GetTotalRecordCount();
}

int64_t TQORVELTable::TableSize() {
  CheckActive();
  return FHandle->GetTableSize();
}

std::string TQORVELTable::FullTableName() {
  CheckActive();
  std::string Path = FHandle->GetProperDataDirectoryName();
  // For a local database its own directory replaces the name the cursor reported; a remote one
  // keeps the cursor's. A backslash is added only if the path is not empty and lacks a closing
  // separator.
  if (TDataDirectory* D = DBHandle(); D != nullptr && !D->IsRemote()) Path = D->GetDirectory();
  if (!Path.empty() && Path.back() != '\\' && Path.back() != '/') Path += '\\';
  return Path + FTableName;
}

void TQORVELTable::SetExclusive(bool Value) {
  // Setting the value already held returns before CheckInactive, so it is accepted on an open
  // table too.
  if (Value == FExclusive) return;
  CheckInactive();
  FExclusive = Value;
}

void TQORVELTable::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  CheckInactive();
  FReadOnly = Value;
}

// Builds the cursor from the stored settings and hands ownership to the caller through release.
TDataCursor* TQORVELTable::CreateHandle() {
  if (FTableName.empty()) throw EDatabaseError(SNoTableName);
  CheckForMemoryTable(true);
  FIndexDefsUpdated = false;
  auto C = std::make_unique<TDataCursor>(DBHandle(), false);
  C->SetTableName(FTableName);
  C->SetExclusive(FExclusive);
  C->SetReadOnlyCursor(FReadOnly);
  C->OpenCursor(false, false);
  // The index is chosen after opening because a field list is resolved against the index
  // definitions of the open cursor. If that fails, the cursor is closed before the exception goes
  // on and the unique_ptr frees it.
  try {
    const std::string Index = FIndexName.empty() ? std::string() : GetIndexParamsFor(*C, FIndexName, FFieldsIndex);
    if (!Index.empty()) C->SetIndexName(Index);
  } catch (...) {
    C->CloseCursor(true);
    throw;
  }
  return C.release();
}

std::vector<TIndexDescription> TQORVELTable::IndexDescriptions() {
  std::unique_ptr<TDataCursor> Temp;
  TDataCursor* C = FHandle;
  if (C == nullptr) {
    // A true result is taken to mean that the flag was already set; the flag is then left for its
    // earlier holder to clear.
    const bool Held = SetDBFlag(dbfIndexList, true);
    try {
      Temp = TemporaryCursor(false);
    } catch (...) {
      if (!Held) SetDBFlag(dbfIndexList, false);
      throw;
    }
    C = Temp.get();
    auto Result = DescribeIndexes(*C);
    Temp->CloseCursor(true);
    Temp.reset();
    if (!Held) SetDBFlag(dbfIndexList, false);
    return Result;
  }
  return DescribeIndexes(*C);
}

std::vector<TIndexDescription> TQORVELTable::DescribeIndexes(TDataCursor& C) {
  std::vector<std::string> Names;
  // Field positions start at 1. A position without a definition still adds an empty name, so that
  // Names[Pos - 1] keeps matching its field.
  for (uint16_t Pos = 1; Pos <= C.GetPhysicalFieldCount(); ++Pos) {
    TFieldDefinition* D = C.GetPhysicalFieldDefinitionByPos(Pos);
    Names.push_back(D != nullptr ? D->FieldName.Str() : std::string());
  }
  std::vector<TIndexDescription> Result;
  // The upper bound is inclusive: an index count of 2 yields three descriptions, for slots 0, 1
  // and 2.
  for (uint8_t Slot = 0; Slot <= C.GetIndexCount(); ++Slot)
    Result.push_back(DecodeIndexDefinition(C.GetIndexDefinition(Slot), Slot, Names));
  return Result;
}

std::string TQORVELTable::GetIndexParamsFor(TDataCursor& C, const std::string& Value, bool FieldsIndex) {
  // An index name, or an empty selection, passes through unchecked; a field list is matched
  // against the table's indexes and raises an error when none fits.
  if (Value.empty() || !FieldsIndex) return Value;
  const std::vector<TIndexDescription> Indexes = DescribeIndexes(C);
  const TIndexDescription* Found = GetIndexForFields(Indexes, Value, false);
  if (Found == nullptr) throw EDatabaseError(FormatName(SNoIndexForFields, Value));
  return Found->Name;
}

// The cursor comes back open and owned by the caller, independent of FHandle and of the table's
// own exclusive and read-only settings.
std::unique_ptr<TDataCursor> TQORVELTable::TemporaryCursor(bool Exclusive) {
  if (FTableName.empty()) throw EDatabaseError(SNoTableName);
  auto C = std::make_unique<TDataCursor>(DBHandle(), false);
  C->SetTableName(FTableName);
  C->SetExclusive(Exclusive);
  C->OpenCursor(false, false);
  return C;
}

void TQORVELTable::SetIndex(const std::string& Value, bool FieldsIndex) {
  if (Active()) CheckBrowseMode();
  if (Value == FIndexName && FieldsIndex == FFieldsIndex) return;
  if (Active()) {
    // Resolving comes first, so a field list without a matching index throws while the cursor and
    // the stored selection are still unchanged. The master range is set again after the switch
    // because its values belong to the fields of the new index.
    const std::string Index = GetIndexParamsFor(*FHandle, Value, FieldsIndex);
    SwitchToIndex(Index);
    CheckMasterRange();
  }
  FIndexName = Value;
  FFieldsIndex = FieldsIndex;
  if (Active()) Resync(false, false);
}

void TQORVELTable::PrepareCursor() { CheckMasterRange(); }

// -- Keys -----------------------------------------------------------------------------------

bool TQORVELTable::GotoKey() {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  CursorPosChanged();
  bool Found = false;
  if (FHandle != nullptr) {
    // The lookup buffer holds a TKeyBuffer header with the field values directly behind it, hence
    // the sizeof offset. FieldCount goes to Find along with the key, so a search can use fewer
    // fields than the index has.
    const auto& Header = *reinterpret_cast<const TKeyBuffer*>(GetKeyBuffer(kiLookup));
    std::vector<uint8_t> Key(MaxKeySize);
    FHandle->GetKeyValues(GetKeyBuffer(kiLookup) + sizeof(TKeyBuffer), Key.data());
    Found = FHandle->Find(true, Key.data(), Header.FieldCount, false, 0, nullptr);
  }
  if (Found) {
    // Find may succeed and the record still be gone when Resync reads it. Those two errors turn
    // into a plain "not found"; every other one is passed on.
    try {
      Resync(true, true);
    } catch (const EQORVELEngineError& E) {
      if (E.ErrorCode != QORVEL_NOCURRREC) throw;
      Found = false;
    } catch (const EDatabaseError& E) {
      if (E.Message() != SRecordNotFound) throw;
      Found = false;
    }
    if (AfterScroll) AfterScroll(*this);
  }
  return Found;
}

void TQORVELTable::GotoNearest() {
  CheckBrowseMode();
  CursorPosChanged();
  if (FHandle != nullptr) {
    const auto& Header = *reinterpret_cast<const TKeyBuffer*>(GetKeyBuffer(kiLookup));
    std::vector<uint8_t> Key(MaxKeySize);
    FHandle->GetKeyValues(GetKeyBuffer(kiLookup) + sizeof(TKeyBuffer), Key.data());
    // Unlike GotoKey, this asks for a near match and ignores the result: the dataset is
    // resynchronized wherever the cursor ended up.
    FHandle->Find(true, Key.data(), Header.FieldCount, true, 0, nullptr);
  }
  Resync(false, true);
  if (AfterScroll) AfterScroll(*this);
}

bool TQORVELTable::FindKey(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  // Fills the same kiLookup buffer that SetKey and EditKey work on, so a key prepared there does
  // not survive this call.
  SetKeyFields(kiLookup, KeyValues);
  return GotoKey();
}

void TQORVELTable::FindNearest(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, KeyValues);
  GotoNearest();
}

// -- Ranges ---------------------------------------------------------------------------------

void TQORVELTable::SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, StartValues);
  SetKeyFields(kiRangeEnd, EndValues);
  ApplyRange();
}

void TQORVELTable::ApplyRange() {
  CheckBrowseMode();
  // Moves to the first record of the range only when SetCursorRange returns true; otherwise the
  // position is left alone.
  if (SetCursorRange()) First();
}

void TQORVELTable::CancelRange() {
  CheckBrowseMode();
  // Puts the cursor on the dataset's current record before the range is dropped, so that Resync
  // starts from that record.
  UpdateCursorPos();
  if (ResetCursorRange()) Resync(false, false);
}

// -- Repositioning --------------------------------------------------------------------------

void TQORVELTable::GotoCurrent(TQORVELTable& Table) {
  CheckActive();
  CheckBrowseMode();
  Table.CheckBrowseMode();
  // Names alone can match two different tables (two databases of one name,
  // one table reopened elsewhere): the shared table object decides.
  const bool SameNames = Lower(DatabaseName()) == Lower(Table.DatabaseName()) &&
                         WithDataExtension(FTableName) == WithDataExtension(Table.FTableName);
  const bool SameTable = FHandle != nullptr && Table.FHandle != nullptr &&
                         FHandle->DataTable() == Table.FHandle->DataTable();
  if (!SameNames || !SameTable) throw EDatabaseError(SIncompatibleTables);
  // The other table's cursor may stand apart from the record its dataset shows, so it is aligned
  // before its position is copied.
  Table.UpdateCursorPos();
  FHandle->SetToDataCursor(*Table.FHandle);
  if (BeforeScroll) BeforeScroll(*this);
  Resync(true, true);
  if (AfterScroll) AfterScroll(*this);
}

// -- Master-detail --------------------------------------------------------------------------

void TQORVELTable::SetMasterSource(TDataSource* Value) {
  // A table that was its own master would have its range reset by its own scrolling. Null is
  // accepted and removes the link.
  if (Value != nullptr && Value->DataSet() == this) throw EDatabaseError(SCircularTableLink);
  FMasterLink.SetDataSource(Value);
}

// Sets the range without moving to its first record, which is left to the caller; SetIndex, for
// one, ends with a Resync. Does nothing without a cursor, an active master or link fields.
void TQORVELTable::CheckMasterRange() {
  if (FHandle == nullptr || !FMasterLink.Active() || FMasterLink.Fields().empty()) return;
  SetLinkRanges(FMasterLink.Fields());
  SetCursorRange();
}

void TQORVELTable::MasterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  if (FMasterLink.Fields().empty()) return;
  SetLinkRanges(FMasterLink.Fields());
  // Goes through ApplyRange, so each master change also moves this table to the first matching
  // record.
  ApplyRange();
}

void TQORVELTable::MasterDisabled() {
  if (Active()) CancelRange();
}

void TQORVELTable::SaveRangeAndFilterData() {
  TQORVELDBDataSet::SaveRangeAndFilterData();
  // Both values must be saved before the link is cleared, since they are read from the link
  // itself.
  FSaveMasterFields = FMasterLink.FieldNames();
  FSaveMasterSource = FMasterLink.DataSource();
  FMasterLink.SetFieldNames("");
  FMasterLink.SetDataSource(nullptr);
}

void TQORVELTable::RestoreRangeAndFilterData() {
  TQORVELDBDataSet::RestoreRangeAndFilterData();
  // Field names go back before the source, so the link already knows its fields when the master is
  // attached again.
  FMasterLink.SetFieldNames(FSaveMasterFields);
  FMasterLink.SetDataSource(FSaveMasterSource);
  FSaveMasterSource = nullptr;
  FSaveMasterFields.clear();
}

void TQORVELTable::DoOnNewRecord() {
  // Pairs master fields with index fields by position and stops at the shorter list: two link
  // fields on a three-field index fill the first two. The inherited step runs last and so finds
  // the link values in place.
  if (FMasterLink.Active() && !FMasterLink.Fields().empty()) {
    const auto& Master = FMasterLink.Fields();
    for (size_t I = 0; I < Master.size() && int32_t(I) < IndexFieldCount(); ++I)
      GetIndexField(int32_t(I))->SetAsVariant(Master[I]->AsVariant());
  }
  TQORVELDBDataSet::DoOnNewRecord();
}

}  // namespace qorvel
