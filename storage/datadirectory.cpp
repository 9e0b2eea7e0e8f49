// The database object: its registry of tables, cursors and statements, and
// the table operations. Transactions are in storage/transactions.cpp, the
// remote forwarding in storage/remotedirectory.cpp.
#include "storage/datadirectory.h"

#include <algorithm>
#include <atomic>

#include "engine/files/basefile.h"
#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "foundation/localecompare.h"
#include "foundation/oserror.h"
#include "foundation/platform.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

// The size test must come before substr: with a Suffix longer than Name the unsigned subtraction
// would wrap. An empty Suffix matches nothing, so callers that cut the suffix off rely on a real
// match.
bool EndsWithFileName(const std::string& Name, const std::string& Suffix) {
  return !Suffix.empty() && Name.size() >= Suffix.size() &&
         OSCompareFileNames(Name.substr(Name.size() - Suffix.size()), Suffix) == 0;
}

// Cuts after the last slash of either kind, whatever the platform: "a/b\c.x" gives "c.x", and a
// name ending in a slash gives an empty string.
std::string WithoutFolder(const std::string& Name) {
  const size_t Slash = Name.find_last_of("/\\");
  return Slash == std::string::npos ? Name : Name.substr(Slash + 1);
}

// The order of FDataTableList. FindDataTable's binary search and InsertDataTable's position both
// depend on it, so a change here must suit both. Names that differ just in surrounding blanks
// compare as equal.
int CompareTableNames(const std::string& Name1, const std::string& Name2) {
  return OSCompareFileNames(TrimBlanks(Name1), TrimBlanks(Name2));
}

TSessionDataDirectory* MakeDataDirectory(TDataSession* Owner, const std::string& NewName,
                                         const std::string& NewDirectory) {
  return new TDataDirectory(Owner, NewName, NewDirectory);
}

}  // namespace

// Reduces a requested name to the bare name the registry and the file names are built from. Folder
// and blanks go first, so that trailing blanks cannot hide the extension; then one extension is
// cut off and the rest limited to MaxDataDirectoryName. An empty result means that the request
// names no table.
std::string RequestTableName(const std::string& Name, const std::string& DataExtension) {
  std::string Plain = TrimBlanks(WithoutFolder(Name));
  if (EndsWithFileName(Plain, DataExtension)) Plain.resize(Plain.size() - DataExtension.size());
  if (Plain.size() > MaxDataDirectoryName) Plain.resize(MaxDataDirectoryName);
  // Tested after the cuts, since they can produce such a name: with the extension ".dat", "...dat"
  // becomes ".." here and is cleared. The result is later appended to FDirectory, where a dot name
  // would mean a folder and not a table.
  if (Plain == "." || Plain == ".." || Plain.find('\0') != std::string::npos) Plain.clear();
  return Plain;
}

void InstallDataDirectoryFactory() { SetDataDirectoryFactory(MakeDataDirectory); }

namespace {
// Every program that links the databases opens them through its sessions.
const bool GFactoryInstalled = (InstallDataDirectoryFactory(), true);
}  // namespace

// A remote database does no local work here. A local one needs an initialized engine and, unless
// it is in memory, an existing folder before its locks are opened; a failure leaves no object
// behind.
TDataDirectory::TDataDirectory(TDataSession* Owner, const std::string& NewName, const std::string& NewDirectory)
    : TSessionDataDirectory(Owner, NewName.substr(0, std::min(NewName.size(), MaxDataDirectoryName)), NewDirectory) {
  if (!IsRemote()) {
    TDataEngine* E = DataEngine();
    // The file limits and the lock layout exist only once the engine is
    // initialised: without them no table could be made or locked.
    if (!E->FInitialized)
      throw EDatabaseError("Cannot open the database '" + GetProperDataDirectoryName() +
                           "': the engine is not initialized");
    // A folder that is not there is told at once, rather than found out
    // later as a database that nothing may be written to.
    if (!GetInMemory() && OSFileAttr(FDirectory) < 0)
      RaiseDatabaseError(static_cast<uint16_t>(E->OSError()), GetProperDataDirectoryName());
    // The locks must be open before ReadOnly is asked. FReadOnly is then handed to tables as
    // OpenDataTable makes them and tested by CheckNotReadOnly before a create, rename or delete.
    FLocks = std::make_unique<TDataDirectoryLocks>(this);
    FLocks->Open();
    FReadOnly = FLocks->ReadOnly();
  }
}

// Rolls back first, while the lists are still maintained normally, and swallows a failure because
// a destructor must not throw. Then statements, cursors and tables are freed in that order, so
// that a cursor can still reach its table while it goes.
TDataDirectory::~TDataDirectory() {
  try {
    Reset(false);
  } catch (...) {
  }
  // From here on the Remove methods and FreeDataTable return at once, and the loops below do the
  // popping. Without the flag, an object that took itself off its list while being deleted would
  // make pop_back drop a second entry, which would then not be freed.
  FFreeing = true;
  while (!FQueryStatementList.empty()) {
    delete FQueryStatementList.back();
    FQueryStatementList.pop_back();
  }
  while (!FDataCursorList.empty()) {
    delete FDataCursorList.back();
    FDataCursorList.pop_back();
  }
  // Emptied before the tables are deleted, since it points to the same objects and does not own
  // them.
  FTransactionDataTableList.clear();
  while (!FDataTableList.empty()) {
    delete FDataTableList.back();
    FDataTableList.pop_back();
  }
  FLocks.reset();
}

// A failed rollback does not stop the rest: the exception is kept until the statements, and with
// ResetCursors the cursors and tables, have been reset and FResetting is off again, and is then
// thrown on.
void TDataDirectory::Reset(bool ResetCursors) {
  FResetting = true;
  std::exception_ptr Failure;
  try {
    FCallbackDatabaseObject.reset();
    if (!IsRemote()) RollbackTransaction(true);
  } catch (...) {
    Failure = std::current_exception();
  }
  for (TDirectoryStatement* S : FQueryStatementList) S->Reset();
  if (ResetCursors) {
    for (TDirectoryCursor* C : FDataCursorList) C->Reset();
    for (TDataTable* T : FDataTableList) T->Reset();
  }
  FResetting = false;
  if (Failure) std::rethrow_exception(Failure);
}

void TDataDirectory::CheckCallbacks(void* NewClientData) {
  // The client data is replaced just where a callback is installed; the cursors and statements
  // decide the same for themselves.
  if (FSteppedProgressCallback != nullptr) FSteppedProgressClientData = NewClientData;
  for (TDirectoryCursor* C : FDataCursorList) C->CheckCallbacks(NewClientData);
  for (TDirectoryStatement* S : FQueryStatementList) S->CheckCallbacks(NewClientData);
}

void TDataDirectory::AddDataCursor(TDirectoryCursor* Cursor) { FDataCursorList.push_back(Cursor); }

// Takes the cursor off the list without deleting it; a cursor that is not listed is ignored.
void TDataDirectory::RemoveDataCursor(TDirectoryCursor* Cursor) {
  if (FFreeing) return;
  auto It = std::find(FDataCursorList.begin(), FDataCursorList.end(), Cursor);
  if (It != FDataCursorList.end()) FDataCursorList.erase(It);
}

void TDataDirectory::AddQueryStatement(TDirectoryStatement* Statement) { FQueryStatementList.push_back(Statement); }

void TDataDirectory::RemoveQueryStatement(TDirectoryStatement* Statement) {
  if (FFreeing) return;
  auto It = std::find(FQueryStatementList.begin(), FQueryStatementList.end(), Statement);
  if (It != FQueryStatementList.end()) FQueryStatementList.erase(It);
}

// A linear search that answers the first cursor with this ID, or null when none has it.
TDirectoryCursor* TDataDirectory::FindCursorByRemoteID(int32_t ID) const {
  for (TDirectoryCursor* C : FDataCursorList)
    if (C->GetRemoteID() == ID) return C;
  return nullptr;
}

// The database name alone decides this, not the folder: the trimmed name is compared with the six
// characters of "Memory".
bool TDataDirectory::GetInMemory() {
  const std::string Name = TrimBlanks(FName);
  return CompareLocaleText(0, Name.data(), Name.size(), "Memory", 6, true) == 0;
}

std::string TDataDirectory::GetProperDataDirectoryName() { return std::string(ProperDataDirectoryName()); }

// The name that error messages show: the database name for a remote database or a server's
// session, otherwise the folder without its trailing slash, so "/data/db/" shows as "/data/db"
// while "/" stays whole. The view points into FName or FDirectory and is valid until that string
// changes.
std::string_view TDataDirectory::ProperDataDirectoryName() const {
  if (IsRemote() || (FDataSession != nullptr && FDataSession->GetIsServer())) return FName;
  std::string_view Folder = FDirectory;
  if (Folder.size() > 1 && Folder.back() == '/') Folder.remove_suffix(1);
  return Folder;
}

// These getters also answer without a session: false, or 0 for the numbers.
bool TDataDirectory::IsEncrypted() const { return FDataSession != nullptr && FDataSession->FIsEncrypted; }
bool TDataDirectory::Connected() const { return FDataSession != nullptr && FDataSession->FConnected; }
int64_t TDataDirectory::RemoteEngineVersion() const {
  return FDataSession != nullptr ? FDataSession->FRemoteEngineVersion : 0;
}
int32_t TDataDirectory::RemoteEngineBuildNumber() const {
  return FDataSession != nullptr ? FDataSession->FRemoteEngineBuildNumber : 0;
}
uint16_t TDataDirectory::ProgressPercent() const {
  return FDataSession != nullptr ? static_cast<uint16_t>(FDataSession->GetProgressPercent()) : 0;
}

void TDataDirectory::RaiseDatabaseError(uint16_t Code, const std::string& TableName) {
  DataEngine()->RaiseError(Code, {.DatabaseName = GetProperDataDirectoryName(), .TableName = TableName});
}

// Binary search over the tables sorted by CompareTableNames. On a miss Index is where the name
// belongs: with Customers, Orders and Stock listed, a search for Parts goes right of Orders, then
// left of Stock, and ends with Index 2.
bool TDataDirectory::FindDataTable(const std::string& TableName, size_t& Index) const {
  size_t Low = 0, High = FDataTableList.size();
  while (Low < High) {
    const size_t Mid = Low + (High - Low) / 2;
    const int C = CompareTableNames(FDataTableList[Mid]->TableName(), TableName);
    if (C == 0) {
      Index = Mid;
      return true;
    }
    if (C < 0) Low = Mid + 1;
    else High = Mid;
  }
  Index = Low;
  return false;
}

// The result of the search is not needed, as Index is set either way. The list owns the table from
// here on; callers have made sure that the name is not yet registered.
void TDataDirectory::InsertDataTable(TDataTable* Table) {
  size_t Index;
  FindDataTable(Table->TableName(), Index);
  FDataTableList.insert(FDataTableList.begin() + static_cast<std::ptrdiff_t>(Index), Table);
}

// Searches by address rather than by name, and also clears the table from the transaction list,
// which would otherwise keep a pointer to a table about to be deleted. It does not free the table
// itself.
void TDataDirectory::RemoveDataTable(TDataTable* Table) {
  if (FFreeing) return;
  auto It = std::find(FDataTableList.begin(), FDataTableList.end(), Table);
  if (It != FDataTableList.end()) FDataTableList.erase(It);
  FTransactionDataTableList.erase(
      std::remove(FTransactionDataTableList.begin(), FTransactionDataTableList.end(), Table),
      FTransactionDataTableList.end());
}

void TDataDirectory::FreeDataTable(TDataTable* Table) {
  // While the database frees its lists, a cursor that closes its table on
  // the way leaves the table to the database, which frees it last.
  if (FFreeing) return;
  // Off the lists first, then owned by the pointer: if the close below throws, the table is still
  // deleted and no list refers to it.
  RemoveDataTable(Table);
  std::unique_ptr<TDataTable> Owned(Table);
  // A table still open (kept for a transaction) closes here rather than in
  // its destructor, so that a failure to write it is reported.
  if (Table->IsOpen() && Table->UseCount() == 0 && !Table->InTransaction()) Table->CloseTable(true, true);
}

// Answers the name under which the file really exists, which may differ from FileName in letter
// case, or an empty string when there is none. Callers compare the answer with the name they asked
// for to detect such a difference.
std::string TDataDirectory::FindTableFile(const std::string& FileName) {
  if (!GetInMemory()) return OSFindFileIgnoringCase(FileName);
  // The in-memory registry holds each name once, found case-insensitively:
  // its entry tells the name the file was created with.
  TDataEngine* E = DataEngine();
  // Held until the name has been copied out: Pos is an index into the shared list and would no
  // longer be reliable once another thread changed it.
  std::lock_guard<std::recursive_mutex> Guard(E->FMemoryFileListSection);
  int32_t Pos = 0;
  if (!E->FindFile(FileName, true, Pos)) return "";
  return static_cast<const TBaseFile*>(E->FMemoryFileList[static_cast<size_t>(Pos)])->FFileName;
}

// Replaces each name in place by the one found. Deciding matters just to the search on disk; in
// memory each name is looked up by itself and becomes empty when not found.
void TDataDirectory::FindTableFiles(std::vector<std::string>& FileNames, size_t Deciding) {
  if (!GetInMemory()) {
    OSFindFilesIgnoringCase(FileNames, Deciding);
    return;
  }
  for (std::string& Name : FileNames) Name = FindTableFile(Name);
}

void TDataDirectory::CheckNoOtherTable(const std::string& FileName, const std::string& Own,
                                       const std::string& TableName) {
  const std::string Found = FindTableFile(FileName);
  // Three cases pass: nothing found, exactly the table's own file, or the file that Own itself
  // resolves to. The last lets a table change its letter case: for Orders becoming ORDERS, both
  // lookups find the same file.
  if (Found.empty() || Found == Own || Found == FindTableFile(Own)) return;
  RaiseDatabaseError(QORVEL_TABLEEXISTS, TableName);
}

void TDataDirectory::CheckNotReadOnly(const std::string& TableName) {
  if (FReadOnly) RaiseDatabaseError(QORVEL_OSEACCES, TableName);
}

// The plain name is dropped; the call matters for the error it raises when the name denotes no
// table.
void TDataDirectory::CheckTableName(const std::string& TableName) { PlainTableName(TableName, false); }

// IsTemporary selects the extension to cut off, so it must fit the name: with the wrong flag the
// extension stays part of the table name. The error shows the name as the caller gave it.
std::string TDataDirectory::PlainTableName(const std::string& TableName, bool IsTemporary) {
  TDataEngine* E = DataEngine();
  const std::string Name = RequestTableName(TableName, IsTemporary ? E->FDataTempExtension : E->FDataExtension);
  if (Name.empty()) RaiseDatabaseError(QORVEL_OSEACCES, TableName);
  return Name;
}

// -- Tables ----------------------------------------------------------------------------------------

void TDataDirectory::ListTableNames(std::vector<std::string>& TableNameList, bool PartialDirectory) {
  TableNameList.clear();
  if (IsRemote()) {
    // Each StartRemoteRequest needs its EndRemoteRequest, on the failing path too, hence the catch
    // that ends the request and throws on.
    StartRemoteRequest();
    try {
      BeginRequest(REQUEST_GETTABLENAMES);
      EndPack();
      SendReceive();
      CheckForException();
      int32_t Count = 0;
      Unpack(&Count, sizeof(Count));
      TWireMessage& Reply = FDataSession->Wire();
      // Each name takes at least its length item: a count beyond what the
      // reply holds is refused before anything is reserved.
      if (Count < 0 || Count > Reply.RemainingReplySize()) {
        // A reply out of step with its own sizes: the stream cannot be
        // trusted any further.
        FDataSession->Disconnect();
        DataEngine()->RaiseError(QORVEL_REMOTECOMMLOST, {.RemoteName = FDataSession->GetRemoteLocation(),
                                                         .DatabaseName = GetProperDataDirectoryName()});
      }
      for (int32_t I = 0; I < Count; ++I) {
        std::string Name;
        UnpackString(Name);
        TableNameList.push_back(Name);
      }
    } catch (...) {
      EndRemoteRequest();
      throw;
    }
    EndRemoteRequest();
    return;
  }
  TDataEngine* E = DataEngine();
  std::string Mask;
  if (PartialDirectory) {
    std::string Folder = FDirectory;
    if (!Folder.empty() && Folder.back() == '/') Folder.pop_back();
    Mask = Folder + "*/*" + E->FDataExtension;
  } else {
    Mask = FDirectory + "*" + E->FDataExtension;
  }
  E->GetFileNames(GetInMemory(), Mask, false, false, TableNameList);
}

// Opens a registered table again or registers a new one. The caller gets a pointer that the
// database owns and gives it back through CloseDataTable with the same result-set, source and
// system flags.
TDataTable* TDataDirectory::OpenDataTable(const std::string& ExistingTableName,
                                          const std::string& ExistingErrorTableName, bool IsExclusive,
                                          bool IsTemporary, bool IsResultSet, bool IsSourceTable, bool IsSystemOpen,
                                          bool DoHeaderChecks) {
  const std::string Name = PlainTableName(ExistingTableName, IsTemporary);
  // True when both flags are set or both are clear: an ordinary table counts as a client use, and
  // so does a result set opened as a source, but a result set by itself does not. CloseDataTable
  // applies the same test to count down.
  const bool Counts = IsResultSet == IsSourceTable;
  const bool JoinTransaction = FInTransaction && !FRestrictedTransaction && !IsResultSet;
  size_t Index;
  if (FindDataTable(Name, Index)) {
    TDataTable* T = FDataTableList[Index];
    // A system open of a registered table answers it as it stands, neither opening it nor counting
    // a use.
    if (IsSystemOpen) return T;
    if (T->UseCount() > 0 || T->InTransaction() || T->IsOpen()) {
      // Exclusive use clashes with any table already open, whichever side asks for it. The one
      // exception is a table without users that a transaction still holds: it may be taken up
      // again.
      if ((T->Exclusive() || IsExclusive) && (T->UseCount() > 0 || !T->InTransaction()))
        RaiseDatabaseError(QORVEL_OSEACCES, ExistingErrorTableName.empty() ? Name : ExistingErrorTableName);
      T->OpenTable(false, DoHeaderChecks);
      if (Counts) T->IncClientUseCount();
      return T;
    }
    // The entry is registered but closed, so nobody depends on its old mode and the flags of this
    // request replace it.
    T->SetExclusive(IsExclusive);
    T->SetTemporary(IsTemporary);
    T->SetErrorTableName(ExistingErrorTableName);
    T->OpenTable(false, DoHeaderChecks);
    if (Counts) T->IncClientUseCount();
    if (JoinTransaction) T->StartTransaction();
    return T;
  }
  // Registered last: if opening or joining the transaction throws, the unique_ptr deletes the
  // object and the registry has no entry for it.
  auto T = std::make_unique<TDataTable>(this);
  T->SetTableName(Name);
  T->SetErrorTableName(ExistingErrorTableName);
  T->SetExclusive(IsExclusive);
  T->SetTemporary(IsTemporary);
  T->SetReadOnly(FReadOnly);
  T->OpenTable(IsSystemOpen, DoHeaderChecks);
  if (!IsSystemOpen && Counts) T->IncClientUseCount();
  if (JoinTransaction) T->StartTransaction();
  InsertDataTable(T.get());
  return T.release();
}

TDataTable* TDataDirectory::CreateDataTable(
    const std::string& NewTableName, int32_t NewLocaleID, uint16_t NewUserMajorVersion,
    uint16_t NewUserMinorVersion, bool NewEncrypted, const std::string& NewPassword,
    const std::string& NewDescription, int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncID,
    uint16_t NumberOfFields, const TFieldDefinition* FieldDefinitions, uint8_t NumberOfIndexes,
    std::span<const TIndexDefinition> IndexDefinitions, bool IsTemporary, bool UseTemporaryFlag, bool IsResultSet,
    const TDataPassword* Key) {
  CheckNotReadOnly(NewTableName);
  const std::string Name = PlainTableName(NewTableName, IsTemporary);
  if (!IsRemote()) {
    // The same name in another letter case is another table's: creating
    // would overwrite it, or leave two tables that no lookup tells apart.
    const std::string File =
        FDirectory + Name + (IsTemporary ? DataEngine()->FDataTempExtension : DataEngine()->FDataExtension);
    // With Orders on disk, creating ORDERS finds a file spelled differently and is refused. The
    // identical spelling passes this test and is left to CreateTable.
    const std::string Found = FindTableFile(File);
    if (!Found.empty() && Found != File) RaiseDatabaseError(QORVEL_TABLEEXISTS, Name);
  }
  // Shared by both paths below, so that a reused object and a new one are created with the same
  // settings; a table being created is always exclusive.
  auto Create = [&](TDataTable* T) {
    T->SetExclusive(true);
    T->SetTemporary(IsTemporary);
    T->CreateTable(NewLocaleID, NewUserMajorVersion, NewUserMinorVersion, NewEncrypted, NewPassword,
                   NewDescription, NewIndexPageSize, NewBlobBlockSize, NewLastAutoIncID, NumberOfFields,
                   FieldDefinitions, NumberOfIndexes, IndexDefinitions, UseTemporaryFlag, IsResultSet, Key);
  };
  size_t Index;
  if (FindDataTable(Name, Index)) {
    TDataTable* T = FDataTableList[Index];
    if (T->UseCount() > 0 || T->InTransaction()) RaiseDatabaseError(QORVEL_OSEACCES, Name);
    // An unused table may still have its files open because of FKeepTablesOpen; they are closed
    // before new ones are created in their place.
    CloseKeptOpenTable(T);
    Create(T);
    return T;
  }
  auto T = std::make_unique<TDataTable>(this);
  T->SetTableName(Name);
  Create(T.get());
  InsertDataTable(T.get());
  return T.release();
}

void TDataDirectory::CloseDataTable(TDataTable* ExistingDataTable, bool FreeIfTemporary, bool IsResultSet,
                                    bool IsSourceTable, bool IsSystemOpen) {
  size_t Index;
  // The pointer must be the registered object itself; another object with the same table name is
  // refused like an unknown one.
  if (ExistingDataTable == nullptr || !FindDataTable(ExistingDataTable->TableName(), Index) ||
      FDataTableList[Index] != ExistingDataTable) {
    RaiseDatabaseError(QORVEL_OSENOENT, ExistingDataTable != nullptr ? ExistingDataTable->ProperTableName() : "");
  }
  TDataTable* T = ExistingDataTable;
  if (IsSystemOpen) {
    T->CloseTable(FreeIfTemporary, true);
    if (T->UseCount() == 0 && !T->InTransaction()) FreeDataTable(T);
    return;
  }
  if (T->UseCount() > 0) {
    try {
      T->CloseTable(FreeIfTemporary, false);
    } catch (...) {
      // A close whose writes failed still closes the table's files: the
      // table leaves the list, so that no later transaction or open takes
      // up a table that is closed.
      if (T->UseCount() == 0 && !T->IsOpen() && !T->InTransaction()) FreeDataTable(T);
      throw;
    }
  }
  // Evaluated after the close above, so it sees the remaining users. An unused table stays while a
  // transaction holds it or FKeepTablesOpen is set, but an exclusive one is not kept for the
  // latter, as it would go on shutting others out. The return is essential: the table is deleted
  // by then.
  if (T->UseCount() == 0 && !T->InTransaction() && (!FKeepTablesOpen || T->Exclusive())) {
    FreeDataTable(T);
    return;
  }
  if (IsResultSet == IsSourceTable) T->DecClientUseCount();
}

// Runs backwards because closing can erase the entry, which shifts just those already visited; the
// index is tested again in case more than one went. Tables in a transaction stay, as do shared
// ones while FKeepTablesOpen is set.
void TDataDirectory::CloseUnusedDataTables() {
  for (size_t I = FDataTableList.size(); I-- > 0;) {
    if (I >= FDataTableList.size()) continue;
    TDataTable* T = FDataTableList[I];
    if (T->UseCount() == 0) CloseDataTable(T, true, false, false, false);
  }
}

// Closes the files but leaves the object registered, for callers about to create, rename or delete
// them. They have checked that the table has no users and no transaction. FKeepTablesOpen is off
// for the close and gets its old value back even when the close fails.
void TDataDirectory::CloseKeptOpenTable(TDataTable* Table) {
  if (!Table->IsOpen()) return;
  const bool Keep = FKeepTablesOpen;
  FKeepTablesOpen = false;
  try {
    // An unused open table: one system close closes its files.
    Table->CloseTable(true, true);
  } catch (...) {
    FKeepTablesOpen = Keep;
    throw;
  }
  FKeepTablesOpen = Keep;
}

// A null NewDataDirectory means a rename within this database. Both databases must be writable,
// since files leave one and arrive in the other.
void TDataDirectory::RenameDataTable(const std::string& ExistingTableName, TDataDirectory* NewDataDirectory,
                                     const std::string& NewTableName, bool BackupExtensions) {
  CheckNotReadOnly(ExistingTableName);
  const std::string Name = PlainTableName(ExistingTableName, false);
  if (NewDataDirectory == nullptr) NewDataDirectory = this;
  const std::string NewName = NewDataDirectory->PlainTableName(NewTableName, false);
  NewDataDirectory->CheckNotReadOnly(NewTableName);
  size_t Index;
  if (FindDataTable(Name, Index)) {
    TDataTable* T = FDataTableList[Index];
    if (T->UseCount() > 0 || T->InTransaction()) RaiseDatabaseError(QORVEL_OSEACCES, Name);
    CloseKeptOpenTable(T);
    T->RenameTable(NewDataDirectory, NewName, BackupExtensions);
    // The object still carries the old name: it leaves the registry, and the
    // next open under the new name registers a fresh one.
    FreeDataTable(T);
    return;
  }
  // An unregistered table needs an object just for this call; it stays out of the registry and
  // goes when the method returns.
  TDataTable T(this);
  T.SetTableName(Name);
  T.RenameTable(NewDataDirectory, NewName, BackupExtensions);
}

void TDataDirectory::DeleteDataTable(const std::string& ExistingTableName) {
  CheckNotReadOnly(ExistingTableName);
  const std::string Name = PlainTableName(ExistingTableName, false);
  size_t Index;
  if (FindDataTable(Name, Index)) {
    TDataTable* T = FDataTableList[Index];
    if (T->UseCount() > 0 || T->InTransaction()) RaiseDatabaseError(QORVEL_OSEACCES, Name);
    CloseKeptOpenTable(T);
    // If this throws, the table is still registered but closed, and a later OpenDataTable can open
    // it again through its entry.
    T->DeleteTable();
    FreeDataTable(T);
    return;
  }
  TDataTable T(this);
  T.SetTableName(Name);
  T.DeleteTable();
}

bool TDataDirectory::DataTableExists(const std::string& SearchTableName, bool OpenOnly, bool IsTemporary) {
  TDataEngine* E = DataEngine();
  const std::string& Extension = IsTemporary ? E->FDataTempExtension : E->FDataExtension;
  // A name that names no table is not open; asked beyond the open tables,
  // it is refused like any request for it.
  if (OpenOnly && RequestTableName(SearchTableName, Extension).empty()) return false;
  const std::string Name = PlainTableName(SearchTableName, IsTemporary);
  size_t Index;
  // A registered name answers without a look at the disk or a request to the server.
  if (FindDataTable(Name, Index)) return true;
  if (OpenOnly) return false;
  if (IsRemote()) {
    bool Exists = false;
    StartRemoteRequest();
    try {
      BeginRequest(REQUEST_TABLEEXISTS);
      // The server looks in its database's folder alone, as this side does.
      PackString(WithoutFolder(TrimBlanks(SearchTableName)));
      EndPack();
      SendReceive();
      CheckForException();
      // Read inside the try, so that a reply that cannot be unpacked ends the request as well.
      Exists = FDataSession->Wire().UnpackBoolean();
    } catch (...) {
      EndRemoteRequest();
      throw;
    }
    EndRemoteRequest();
    return Exists;
  }
  return !FindTableFile(FDirectory + Name + Extension).empty();
}

// The name comes back with the temporary extension and without a folder, the form that
// PlainTableName accepts when IsTemporary is set.
std::string TDataDirectory::GetTempDataTableName() {
  TDataEngine* E = DataEngine();
  const std::string& Extension = E->FDataTempExtension;
  if (!GetInMemory() && !IsRemote()) {
    // The name holds the process id and is handed out once within the
    // process, and the temporary table is created exclusively: no other
    // thread or process gets the same table, and an unused name leaves no
    // file behind.
    const std::string File = E->GetTempFileName(FDirectory, Extension, false, false);
    if (File.empty()) RaiseDatabaseError(static_cast<uint16_t>(E->OSError()));
    return WithoutFolder(File);
  }
  // In-memory files belong to this process: a process-wide counter keeps
  // threads apart.
  static std::atomic<uint32_t> Counter{0};
  // With process 4120, counter 7 and the extension ".tmp" the name is "T4120_7.tmp".
  const std::string Prefix = "T" + std::to_string(OSGetProcessID()) + "_";
  // Tries at most 65536 names before giving up. The existence test is needed although the counter
  // moves on each time, because the counter can wrap and a remote database may hold names from
  // elsewhere; there each try costs a request.
  for (uint32_t Attempt = 0; Attempt <= 0xFFFF; ++Attempt) {
    const std::string Name = Prefix + std::to_string(Counter.fetch_add(1)) + Extension;
    if (!DataTableExists(Name, false, true)) return Name;
  }
  RaiseDatabaseError(QORVEL_OSEACCES);
}

// -- Callbacks -------------------------------------------------------------------------------------

void TDataDirectory::SetSteppedProgressCallback(void* ClientData, pSteppedProgressCallback Callback) {
  // Passing a null callback turns the reports off, since DoSteppedProgress tests for it first.
  FSteppedProgressClientData = ClientData;
  FSteppedProgressCallback = Callback;
}

void TDataDirectory::SetLogCallback(void* ClientData, pLogCallback Callback) {
  FLogClientData = ClientData;
  FLogCallback = Callback;
}

// Remote step texts are passed on unchanged. A local step text is a file name and is turned into
// the table name and the kind of file: "/data/db/Orders.dat" is reported as "Orders (data)" if
// ".dat" is the data extension. A text with none of the three extensions is not reported.
void TDataDirectory::DoSteppedProgress(const std::string& StepText, uint16_t PercentDone) {
  if (FSteppedProgressCallback == nullptr) return;
  if (IsRemote()) {
    FSteppedProgressCallback(FSteppedProgressClientData, StepText, PercentDone);
    return;
  }
  TDataEngine* E = DataEngine();
  const std::string File = WithoutFolder(StepText);
  const std::pair<const std::string*, const char*> Kinds[3] = {
      {&E->FDataExtension, " (data)"}, {&E->FIndexExtension, " (indexes)"}, {&E->FBlobExtension, " (BLOBs)"}};
  for (const auto& [Extension, Suffix] : Kinds) {
    if (EndsWithFileName(File, *Extension)) {
      FSteppedProgressCallback(FSteppedProgressClientData, File.substr(0, File.size() - Extension->size()) + Suffix,
                               PercentDone);
      return;
    }
  }
}

void TDataDirectory::DoLog(const std::string& LogMessage) {
  // Without a callback the message is dropped.
  if (FLogCallback != nullptr) FLogCallback(FLogClientData, LogMessage);
}

}  // namespace qorvel
