// The cursor's life: construction, naming, open, close, reset, the field
// definitions it copies from its table, its callbacks and how it notices
// that other cursors, sessions or processes changed its table.
#include <algorithm>
#include <cstring>
#include <exception>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "expr/exptoken.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/oserror.h"
#include "foundation/platform.h"

namespace qorvel {

namespace {

// The table name of a request without its folder and data-file extension.
// A name that climbs out of the database folder, or that is empty once its
// folder is gone, names no table of this database.
std::string BareTableName(const std::string& Name, bool& Valid) {
  // Valid and the returned name are separate results: for "a/../b" the name is "b" but Valid is
  // false, so a caller that cares must test the flag.
  Valid = true;
  size_t Start = 0;
  // The loop runs one past the end so that the last part is cut off like the others. A ".." counts
  // here only when a separator follows it; a trailing one is caught by the final test.
  for (size_t I = 0; I <= Name.size(); ++I) {
    if (I == Name.size() || Name[I] == '/' || Name[I] == '\\') {
      const std::string Part = Name.substr(Start, I - Start);
      if (Part == ".." && I < Name.size()) Valid = false;
      Start = I + 1;
    }
  }
  const size_t Separator = Name.find_last_of("/\\");
  std::string Bare = Separator == std::string::npos ? Name : Name.substr(Separator + 1);
  const std::string& Extension = DataEngine()->FDataExtension;
  // The extension is compared by the platform's file name rules and removed once. A name made up
  // of nothing but the extension becomes empty and is refused below.
  if (Bare.size() >= Extension.size() &&
      OSCompareFileNames(Bare.substr(Bare.size() - Extension.size()), Extension) == 0)
    Bare.resize(Bare.size() - Extension.size());
  // A name that is too long is cut to the limit, not refused.
  if (Bare.size() > MaxTableName) Bare.resize(MaxTableName);
  if (Bare.empty() || Bare == "." || Bare == ".." || Bare.find('\0') != std::string::npos) Valid = false;
  return Bare;
}

}  // namespace

// A remote cursor gets no bitmaps, filter keys or record list, so code shared by both kinds must
// test those members before using them. NoRemoteCall sets up the remote cursor's local side
// without the create request.
TDataCursor::TDataCursor(TDataDirectory* Owner, bool NoRemoteCall) : FDataDirectory(Owner) {
  FRecordsToRead = 1;
  FReadAheadRecords = 1;
  if (!GetIsRemote()) {
    FTextParamsDirty = false;
    FTextParamsRead = false;
    FFilterBitmap = std::make_unique<TDataBitmap>();
    FRangeBitmap = std::make_unique<TDataBitmap>();
    FFilterKeys = std::make_unique<std::vector<std::unique_ptr<TFilterKeyBuffer>>>();
    FRecordIDList = std::make_unique<std::vector<int32_t>>();
    FBlockOffsetBitmap = std::make_unique<TDataBitmap>();
  } else if (!NoRemoteCall) {
    RemoteCreateCursor();
  }
  FFilterHandles = std::make_unique<THandleObjects>(64, false);
  FFilterExpressionParser = std::make_unique<TExpressionParser>(nullptr);
  FFilterExpressionVerifier = std::make_unique<TExpressionVerifier>(nullptr);
  FTextStopWords = std::make_unique<TLocaleStringList>();
  FBlobBuffers = std::make_unique<THandleObjects>(256, false);
  InstallCalculatedBlobReader();
  // Registration comes last, so a constructor that throws earlier leaves no pointer to a
  // half-built cursor in the directory.
  FDataDirectory->AddDataCursor(this);
}

TDataCursor::~TDataCursor() {
  // The directory forgets the cursor before the teardown starts, so it holds no pointer to one
  // being destroyed.
  FDataDirectory->RemoveDataCursor(this);
  try {
    Reset();
  } catch (...) {
    // A destructor must not throw; what closing could not release the
    // database releases when it closes.
  }
}

void TDataCursor::Reset() {
  // Runs once: after a complete reset, the destructor's own call finds the flag set and does
  // nothing.
  if (FReset) return;
  // Closing comes first because it still uses the filter keys, BLOB handles and filters released
  // below. If it raises a kept failure, FReset stays false but the cursor is already closed, so a
  // second Reset passes this line and frees the rest.
  CloseCursor(true);
  if (GetIsRemote()) RemoteFreeCursor();
  FFilterBitmap.reset();
  FRangeBitmap.reset();
  FFilterKeys.reset();
  FRecordIDList.reset();
  FBlockOffsetBitmap.reset();
  FBlobBuffers.reset();
  FTextStopWords.reset();
  FFilterExpressionParser.reset();
  FFilterExpressionVerifier.reset();
  FFilterHandles.reset();
  FFilters.clear();
  FLocalReceiveBuffer.clear();
  FLocalReceiveBuffer.shrink_to_fit();
  FLocalReceiveBufferSize = 0;
  FReset = true;
}

void TDataCursor::RaiseCursorError(uint16_t Code, const std::string& IndexName, const std::string& Message) const {
  DataEngine()->RaiseError(Code, {.DatabaseName = GetProperDataDirectoryName(),
                                  .TableName = GetProperTableName(),
                                  .IndexName = IndexName,
                                  .Message = Message});
}

void TDataCursor::RemoteNotAvailable(const char* Operation) const {
  RaiseCursorError(QORVEL_REMOTEINVREQUEST, "",
                   std::string(Operation) + " is not yet available for remote databases");
}

void TDataCursor::SetTableName(const std::string& Name) {
  // The table name is fixed while the cursor is open, as the field origins and the open table were
  // taken from it.
  if (FIsOpen) RaiseCursorError(QORVEL_TABLEOPEN);
  bool Valid = false;
  const std::string Bare = BareTableName(Name, Valid);
  // The error carries the name as the caller gave it, since the stripped one may be empty or look
  // harmless.
  if (!Valid)
    DataEngine()->RaiseError(QORVEL_OSEACCES,
                             {.DatabaseName = GetProperDataDirectoryName(), .TableName = Name});
  if (Bare != FTableName) FTableName = Bare;
}

// The name is stripped as in SetTableName, but the validity flag is not consulted and an open
// cursor is no obstacle. An empty name clears the setting.
void TDataCursor::SetErrorTableName(const std::string& Name) {
  bool Valid = false;
  FErrorTableName = Name.empty() ? std::string() : BareTableName(Name, Valid);
}

std::string TDataCursor::GetProperDataDirectoryName() const { return FDataDirectory->GetProperDataDirectoryName(); }
bool TDataCursor::GetIsEncrypted() const { return FDataDirectory->IsEncrypted(); }
bool TDataCursor::GetConnected() const { return FDataDirectory->Connected(); }

// Opening an open cursor does nothing. With InitializeOnly no table is opened here, so a local
// cursor must already have FDataTable set, because the lines below read from it.
void TDataCursor::OpenCursor(bool NoRemoteCall, bool InitializeOnly) {
  if (FIsOpen) return;
  for (auto& Definition : FFieldDefinitions) Definition.reset();
  FIndexPos = NoIndexDefinitionPos;
  if (!InitializeOnly)
    FDataTable = FDataDirectory->OpenDataTable(FTableName, FErrorTableName, FExclusive, FTemporary, FResultSet,
                                               FSourceTable, FSystemOpen, !FRepairing && !FAlteringStructure);
  // Set before the try block because CloseCursor returns at once on a cursor that is not open; the
  // cleanup in the catch depends on it. A failure in OpenDataTable above leaves the cursor closed.
  FIsOpen = true;
  try {
    if (GetIsRemote()) {
      RemoteOpenCursor(NoRemoteCall);
      return;
    }
    // FReadOnly is raised here but not lowered, so a read-only setting made before opening
    // survives on a writable table.
    if (FDataTable->ReadOnly()) FReadOnly = true;
    FMarkedReadOnly = FDataTable->MarkedReadOnly();
    // A table marked read-only also makes the cursor skip read locks and change detection, as
    // ReadLockTable and PerformChangeDetection show.
    if (FMarkedReadOnly) FReadOnly = true;
    FLocaleID = FDataTable->GetLocaleID();
    FCharMap = &DataEngine()->FLocaleList.GetLocaleCharMap(static_cast<uint32_t>(FLocaleID));
    FFieldCount = FDataTable->GetFieldCount();
    FRecordSize = static_cast<uint16_t>(FDataTable->GetRecordSize());
    // The stamps are taken as the starting point, so that later checks report what changed after
    // the open.
    SynchLastUpdateStamps();
    GetPhysicalFields();
    FCurrentRecord = CreateRecord();
    FLastRecord = CreateRecord();
    FScratchRecord = CreateRecord();
    FHashRecord = CreateRecord();
    FCurrentPage = FDataTable->CreatePage(FIndexPos);
    FCurKeyCounter = 1;
    FSequenceNumber = 1;
    // Without a range the visible span is the whole table, from sequence number 1 to the record
    // count.
    FBeginSequenceNumber = 1;
    FEndSequenceNumber = GetTotalRecordCount();
    FRangeInEffect = false;
    std::fill(FBeginBuffer.begin(), FBeginBuffer.end(), 0);
    std::fill(FEndBuffer.begin(), FEndBuffer.end(), 0);
    FFiltersInEffect = false;
    FFilterRecordCount = 0;
    FFilterKeyPos = 0;
    FBOF = false;
    FEOF = false;
    // A missing index file was recreated empty by the table: its automatic
    // primary index is rebuilt over the records.
    if (FDataTable->MissingIndex()) {
      RebuildMissingIndex();
      // The bounds were taken before the rebuild, so they are set again from the table as it now
      // stands.
      FBeginSequenceNumber = 1;
      FEndSequenceNumber = GetTotalRecordCount();
    }
    // A cursor opened for repair stops here, with its buffers made but no index selected, no range
    // or filters applied and no move to a first record.
    if (FRepairing) return;
    // A cursor with FSourceTable set starts in physical order, others at index position 0.
    InternalSetIndexPos(FSourceTable ? PhysicalIndexPos : 0);
    // Range and filters are settled before the move to the beginning, since they decide which
    // record comes first.
    RefreshRangeAndFilters();
    SetToBegin();
  } catch (...) {
    // Whatever was set up so far is undone through the ordinary close, and the original error goes
    // on to the caller.
    CloseCursor(true);
    throw;
  }
}

// The order matters: steps that need the open table come first, then the buffers and the lock,
// then the table itself, then the field definitions. FreeIfTemporary is handed on to the directory
// with the table.
void TDataCursor::CloseCursor(bool FreeIfTemporary) {
  if (!FIsOpen) return;
  // Changed text-index parameters go back into the index file; the cursor
  // closes also when that fails, and the failure is raised afterwards.
  std::exception_ptr TextParamsFailure;
  if (!GetIsRemote() && FTextParamsDirty && FDataTable != nullptr) {
    try {
      WriteTextIndexParams();
    } catch (...) {
      TextParamsFailure = std::current_exception();
    }
  }
  // The parameters belong to the table: a reopened cursor loads them anew.
  FTextParamsDirty = false;
  // Both flags are cleared even after a failed write, so a later close does not try to write the
  // same parameters again.
  FTextParamsRead = false;
  // The copy of cached updates (a cursor of its own on a temporary table)
  // goes first; the cursor closes also when that fails.
  if (FCacheDataCursor != nullptr || FCacheDataDirectory != nullptr || FCacheDataSession != nullptr) {
    try {
      FreeCachedUpdates();
    } catch (...) {
      // The first failure is the one reported; a second one is dropped in its favour.
      if (!TextParamsFailure) TextParamsFailure = std::current_exception();
    }
  }
  if (GetIsRemote()) RemoteCloseCursor();
  if (!GetIsRemote()) {
    // Open BLOBs point at the field definitions freed below, and filters
    // describe this table's records: neither outlives the close.
    FreeAllBlobs(true, true);
    DropAllFilters();
    // The key list is absent on a remote cursor, and FreeFilterKeys does not test for that itself.
    if (FFilterKeys) FreeFilterKeys();
    FPendingFilter = nullptr;
    FRangeInEffect = false;
    std::fill(FBeginBuffer.begin(), FBeginBuffer.end(), 0);
    std::fill(FEndBuffer.begin(), FEndBuffer.end(), 0);
    FCurrentRecord.reset();
    FLastRecord.reset();
    FScratchRecord.reset();
    FHashRecord.reset();
    FCurrentPage.reset();
    FSparePage.reset();
    // Zero counters mark the cursor as having no position; OpenCursor sets the sequence numbers
    // back to 1.
    FCurKeyCounter = FSequenceNumber = FBeginSequenceNumber = FEndSequenceNumber = FFilterRecordCount = 0;
    FBOF = FEOF = false;
    FCallbackRecordObject.reset();
    FCacheCallbackRecordObject.reset();
  }
  FFiltersInEffect = false;
  if (FHoldsReadLock && FDataTable != nullptr) {
    // The flag goes down before the release is tried, so a failed release is not repeated.
    FHoldsReadLock = false;
    // Held only where an operation failed before its release (every
    // operation gives it back at its end) and reported its error then: a
    // failure of this late release is dropped, as the cursor closes anyway.
    try {
      FDataTable->ReadUnlockTable();
    } catch (...) {
    }
  }
  if (FDataTable != nullptr) {
    TDataTable* Table = FDataTable;
    // The member is cleared before the table is handed back, so if that call fails, a further
    // close finds no table to give back twice.
    FDataTable = nullptr;
    FDataDirectory->CloseDataTable(Table, FreeIfTemporary, FResultSet, FSourceTable, FSystemOpen);
  }
  FLocaleID = 0;
  FCharMap = nullptr;
  // This has to follow FreeAllBlobs, as open BLOBs point into these definitions.
  FreeFieldDefinitions();
  FKeyFieldDefinitions.fill(nullptr);
  FFieldCount = 0;
  FRecordSize = 0;
  FHasValidityChecks = FHasDefaultValues = FHasExpressionFields = FHasAutoIncFields = false;
  // Callbacks do not outlive the close: a caller that reopens the cursor has to install them
  // again.
  FSteppedProgressCallback = nullptr;
  FSteppedProgressClientData = nullptr;
  FLogCallback = nullptr;
  FLogClientData = nullptr;
  FProgressCallback = nullptr;
  FProgressClientData = nullptr;
  FDataLostCallback = nullptr;
  FDataLostClientData = nullptr;
  // The cursor counts as closed before the kept failure is raised, so a caller that catches it can
  // open the cursor again.
  FIsOpen = false;
  if (TextParamsFailure) std::rethrow_exception(TextParamsFailure);
}

void TDataCursor::Refresh() {
  if (GetIsRemote()) {
    RemoteRefresh();
    return;
  }
  // Taking the read lock re-reads the headers; the stamps then tell. (Not
  // UnderReadLock: the lock is taken whatever the change detection mode.)
  InternalReadLockTable();
  // A failed check must still give the lock back, so the release stands on both ways out. With
  // FNoCursorChangeDetection set, the headers are re-read but the cursor's view stays as it was.
  try {
    CheckForCursorChanges();
  } catch (...) {
    ReadUnlockTable();
    throw;
  }
  ReadUnlockTable();
}

void TDataCursor::ForceRefresh() {
  // Stamps are taken first, so a change check made during the steps below compares against the new
  // state instead of starting another refresh. The record is repositioned last, within the rebuilt
  // range and filters.
  SynchLastUpdateStamps();
  RefreshRangeAndFilters();
  RepositionCurrentRecord();
}

// Gives the cursor its own copies of the table's field definitions and derives the feature flags
// from them. FHasBlobFields is not reset here; FreeFieldDefinitions clears it on close.
void TDataCursor::GetPhysicalFields() {
  FHasValidityChecks = FHasDefaultValues = FHasExpressionFields = FHasAutoIncFields = false;
  // Fields past MaxCursorFields are left out, which keeps the index into FFieldDefinitions within
  // its bounds.
  const uint16_t Count = std::min<uint16_t>(FDataTable->GetFieldCount(), MaxCursorFields);
  const bool InServer = GetDataSession() != nullptr && GetDataSession()->GetIsServer();
  for (uint16_t Pos = 1; Pos <= Count; ++Pos) {
    const TFieldDefinition* Source = FDataTable->GetFieldDefinitionByPos(Pos);
    // A position without a definition leaves its slot empty, so readers of the array must expect
    // null entries.
    if (Source == nullptr) continue;
    auto Copy = std::make_unique<TFieldDefinition>(*Source);
    if (Copy->DataType == QORVEL_INTEGER && Copy->SubType == QORVEL_AUTOINC) FHasAutoIncFields = true;
    // A required field, a minimum or a maximum is each enough to make the record need validity
    // checks.
    if (Copy->Required != 0 || !Copy->Minimum.Empty() || !Copy->Maximum.Empty()) FHasValidityChecks = true;
    if (!Copy->Default.Empty()) FHasDefaultValues = true;
    if (Copy->ExpressionField != 0) FHasExpressionFields = true;
    // Computed BLOB fields do not count here: the flag stands for BLOBs that the table itself
    // stores.
    if (Copy->DataType == QORVEL_BLOB && Copy->ExpressionField == 0) FHasBlobFields = true;
    // A plain table's fields name themselves as origin, in the form table.field cut to 100 bytes.
    // A result set keeps the origin copied from its table; without a source table, its fields take
    // their own numbers as origin numbers.
    if (!FResultSet) {
      std::string Origin = FTableName + "." + Copy->FieldName.Str();
      if (Origin.size() > 100) Origin.resize(100);
      Copy->FieldOrigin = Origin;
      Copy->OriginFieldNum = Copy->FieldNum;
      std::string Database = InServer ? FDataDirectory->FName : FDataDirectory->GetDirectory();
      if (Database.size() > 100) Database.resize(100);
      Copy->FieldDatabaseOrigin = Database;
    } else if (!FSourceTable) {
      Copy->OriginFieldNum = Copy->FieldNum;
    }
    FFieldDefinitions[Pos - 1] = std::move(Copy);
  }
}

void TDataCursor::FreeFieldDefinitions() {
  // A remote result set's computed fields own the trees unpacked for them.
  if (GetIsRemote())
    for (auto& Definition : FFieldDefinitions)
      if (Definition && Definition->ExpressionTokens != nullptr) FreeExpressionTokens(Definition->ExpressionTokens);
  // On a local cursor the definitions are copies from the table, and their expression trees are
  // not released here.
  for (auto& Definition : FFieldDefinitions) Definition.reset();
  FHasBlobFields = false;
}

// Empties the list but keeps it for reuse. FFilterKeys must not be null.
void TDataCursor::FreeFilterKeys() {
  while (!FFilterKeys->empty()) FFilterKeys->pop_back();
}

// Binary search over keys kept in CompareFilterKeys order. True puts Position on a match; false
// puts it where the key would have to be inserted, which is 0 for an empty list.
bool TDataCursor::SearchFilterKeys(const uint8_t* KeyBuffer, int32_t& Position) {
  Position = 0;
  if (!FFilterKeys || FFilterKeys->empty()) return false;
  // The caller's bytes are wrapped in a temporary key so that both sides of the comparison have
  // the same type. KeyBuffer must hold at least FKeySize bytes.
  auto Key = std::make_unique<TFilterKeyBuffer>(FKeySize);
  Key->Cursor = this;
  std::memcpy(Key->KeyBuffer, KeyBuffer, FKeySize);
  int32_t Low = 0, High = static_cast<int32_t>(FFilterKeys->size()) - 1, Last = 0;
  while (Low <= High) {
    Position = (Low + High) / 2;
    Last = CompareFilterKeys(*(*FFilterKeys)[size_t(Position)], *Key);
    if (Last < 0)
      Low = Position + 1;
    else if (Last > 0)
      High = Position - 1;
    else
      return true;
  }
  // Position is the last key compared, so it moves on by one if that key was smaller. Among 10, 20
  // and 30, a search for 25 ends on 30 and gives 2, 15 ends on 10 and gives 1, and 35 gives 3, the
  // end of the list.
  if (Last < 0) ++Position;
  return false;
}

// -- Change detection ----------------------------------------------------------------------

void TDataCursor::SynchLastUpdateStamps() {
  FLastDataUpdateStamp = FDataTable->GetLastDataUpdateStamp();
  FLastIndexUpdateStamp = FDataTable->GetLastIndexUpdateStamp();
  FLastBlobUpdateStamp = FDataTable->GetLastBlobUpdateStamp();
}

// Compares without storing, so the answer stays true until SynchLastUpdateStamps runs. An
// exclusive cursor has no other users to notice, and a table marked read-only is not expected to
// change.
bool TDataCursor::PerformChangeDetection() {
  if (FExclusive || FMarkedReadOnly) return false;
  // The test is for difference, not for a larger value, so a stamp that went backwards counts as a
  // change too.
  return FLastDataUpdateStamp != FDataTable->GetLastDataUpdateStamp() ||
         FLastIndexUpdateStamp != FDataTable->GetLastIndexUpdateStamp() ||
         FLastBlobUpdateStamp != FDataTable->GetLastBlobUpdateStamp();
}

void TDataCursor::CheckForCursorChanges() {
  if (FNoCursorChangeDetection) return;
  if (PerformChangeDetection()) ForceRefresh();
}

// In strict mode this returns with the read lock held and the caller must release it; otherwise it
// compares the stamps and takes no lock.
void TDataCursor::CheckForChangeDetection() {
  TDataSession* S = GetDataSession();
  if (S != nullptr && S->FStrictChangeDetection)
    ReadLockTable();
  else
    CheckForCursorChanges();
}

void TDataCursor::ReadLockTable() {
  if (FExclusive || FMarkedReadOnly) return;
  const bool Changed = FDataTable->ReadLockTable();
  // Recorded before the refresh below, so that if the refresh throws, CloseCursor still knows
  // there is a lock to give back.
  FHoldsReadLock = true;
  if (FNoCursorChangeDetection) return;
  // Callback filters force a refresh at each lock, because what a callback accepts can change
  // without the table's stamps moving.
  if (Changed || PerformChangeDetection() || HasCallbackFilters()) ForceRefresh();
}

void TDataCursor::ReadUnlockTable() {
  FHoldsReadLock = false;
  // The same conditions as in ReadLockTable, so a lock that was skipped there is not released
  // here. The table may already be gone.
  if (FExclusive || FMarkedReadOnly || FDataTable == nullptr) return;
  FDataTable->ReadUnlockTable();
}

// -- Callbacks ------------------------------------------------------------------------------

void TDataCursor::CheckCallbacks(void* NewClientData) {
  if (FSteppedProgressCallback != nullptr) FSteppedProgressClientData = NewClientData;
  if (FLogCallback != nullptr) FLogClientData = NewClientData;
  if (FProgressCallback != nullptr) FProgressClientData = NewClientData;
  if (FDataLostCallback != nullptr) FDataLostClientData = NewClientData;
  for (TFilter* Filter : FFilters)
    if (Filter != nullptr && Filter->FIsCallbackFilter) Filter->FClientData = NewClientData;
}

void TDataCursor::DoProgress(uint16_t PercentDone) {
  if (FProgressCallback != nullptr) FProgressCallback(FProgressClientData, PercentDone);
}
void TDataCursor::DoSteppedProgress(const std::string& Step, uint16_t PercentDone) {
  if (FSteppedProgressCallback != nullptr) FSteppedProgressCallback(FSteppedProgressClientData, Step, PercentDone);
}
void TDataCursor::DoLog(const std::string& LogMessage) {
  if (FLogCallback != nullptr) FLogCallback(FLogClientData, LogMessage);
}
// Without a callback, Continue and StopAsking keep the values the caller put in, so they must hold
// the wanted default beforehand.
void TDataCursor::DoDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking) {
  if (FDataLostCallback != nullptr) FDataLostCallback(FDataLostClientData, Cause, ContextInfo, Continue, StopAsking);
}
// A null Callback turns the notification off, here and in the three setters below, because the
// matching Do method tests for it before calling.
void TDataCursor::SetSteppedProgressCallback(void* ClientData, pCursorSteppedProgressCallback Callback) {
  FSteppedProgressClientData = ClientData;
  FSteppedProgressCallback = Callback;
}
void TDataCursor::SetLogCallback(void* ClientData, pCursorLogCallback Callback) {
  FLogClientData = ClientData;
  FLogCallback = Callback;
}
void TDataCursor::SetProgressCallback(void* ClientData, pCursorProgressCallback Callback) {
  FProgressClientData = ClientData;
  FProgressCallback = Callback;
}
void TDataCursor::SetDataLostCallback(void* ClientData, pCursorDataLostCallback Callback) {
  FDataLostClientData = ClientData;
  FDataLostCallback = Callback;
}

}  // namespace qorvel
