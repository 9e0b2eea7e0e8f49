/*
 * Connects a database component to a session and, through it, to an open data directory of the
 * engine. Setters only store values while a form loads; Loaded then connects, or just looks up the
 * session. Connecting checks the database name, binds and activates the session, then asks it for
 * the directory handle, which transactions, backups and statements work on. Disconnecting closes
 * the registered datasets before the handle goes. FRefCount counts the uses of the database, and
 * FAcquiredHandle tells a handle supplied from outside from one opened here, which must be closed
 * here.
 */
#include "components/database.h"

#include <algorithm>
#include <memory>

#include "components/session.h"
#include "engine/engineinstance.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Folds ASCII letters only and ignores the locale; bytes of 128 and above compare as they are.
unsigned char Lower(unsigned char C) { return C >= 'A' && C <= 'Z' ? static_cast<unsigned char>(C + 32) : C; }

bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return Lower(static_cast<unsigned char>(X)) == Lower(static_cast<unsigned char>(Y));
         });
}

std::string Trim(const std::string& S) {
  // Control characters count as blank too. The unsigned comparison keeps bytes of 128 and above,
  // which a signed char would make negative and so trim away.
  const auto Blank = [](unsigned char C) { return C <= ' '; };
  size_t B = 0, E = S.size();
  while (B < E && Blank(static_cast<unsigned char>(S[B]))) ++B;
  while (E > B && Blank(static_cast<unsigned char>(S[E - 1]))) --E;
  return S.substr(B, E - B);
}

std::vector<std::string> ToVector(const TStringList& List) {
  std::vector<std::string> V;
  for (int32_t I = 0; I < List.Count(); ++I) V.push_back(List.Strings(I));
  return V;
}

// ClientData is the database pointer that TCallbackScope handed to the engine, so both must keep
// using exactly this type.
TQORVELDatabase* Of(void* ClientData) { return static_cast<TQORVELDatabase*>(ClientData); }

// The handler is looked up at each call, so one removed during the backup is simply skipped. It
// has no means to answer, and the engine gets true in each case.
bool BackupProgress(void* ClientData, const std::string& Step, uint16_t PercentDone) {
  TQORVELDatabase* D = Of(ClientData);
  if (D->OnBackupProgress) D->OnBackupProgress(D, Step, PercentDone);
  return true;
}
bool BackupLog(void* ClientData, const std::string& Line) {
  TQORVELDatabase* D = Of(ClientData);
  if (D->OnBackupLog) D->OnBackupLog(D, Line);
  return true;
}
bool RestoreProgress(void* ClientData, const std::string& Step, uint16_t PercentDone) {
  TQORVELDatabase* D = Of(ClientData);
  if (D->OnRestoreProgress) D->OnRestoreProgress(D, Step, PercentDone);
  return true;
}
bool RestoreLog(void* ClientData, const std::string& Line) {
  TQORVELDatabase* D = Of(ClientData);
  if (D->OnRestoreLog) D->OnRestoreLog(D, Line);
  return true;
}

// Installs the two callbacks of a backup or restore for one call.
class TCallbackScope {
public:
  TCallbackScope(TDataDirectory* H, TQORVELDatabase* D, pSteppedProgressCallback P, pLogCallback L) : FHandle(H) {
    H->SetSteppedProgressCallback(D, P);
    H->SetLogCallback(D, L);
  }
  // Runs on an exception as well, so the handle is not left with a pointer to a component that may
  // be freed before it. The handle itself must outlive the scope.
  ~TCallbackScope() {
    FHandle->SetSteppedProgressCallback(nullptr, nullptr);
    FHandle->SetLogCallback(nullptr, nullptr);
  }
  // A copy would clear the callbacks when it died, while the call was still running.
  TCallbackScope(const TCallbackScope&) = delete;
  TCallbackScope& operator=(const TCallbackScope&) = delete;

private:
  TDataDirectory* FHandle;
};

}  // namespace

std::string NormalizeDatabasePath(const std::string& Value) {
  std::string S = Value;
  std::replace(S.begin(), S.end(), '\\', '/');
  return S;
}

// The colon counts as well, so a drive prefix such as "C:sales" is a directory part even without a
// slash.
bool HasDirectoryPart(const std::string& Name) {
  return Name.find_first_of(":/\\") != std::string::npos;
}

// Cuts separators at both ends and keeps inner ones, turned to forward slashes: "\data\sales\"
// gives "data/sales". A name of separators alone gives an empty string.
std::string StripSeparators(const std::string& Name) {
  const std::string S = NormalizeDatabasePath(Name);
  const size_t B = S.find_first_not_of('/');
  if (B == std::string::npos) return "";
  return S.substr(B, S.find_last_not_of('/') - B + 1);
}

bool IsMemoryDatabaseName(const std::string& Name) { return SameText(StripSeparators(Name), "Memory"); }

TQORVELDatabase::TQORVELDatabase(TComponent* Owner) : TComponent(Owner) {
  // A database placed beside an auto-session belongs to it; one a session
  // owns (a temporary one) to that session; any other to the default one.
  TQORVELSession* S = dynamic_cast<TQORVELSession*>(Owner);
  // The first auto-session among the owner's components wins. Siblings created later are not seen
  // here.
  if (!S && Owner) {
    for (int I = 0; I < Owner->ComponentCount() && !S; ++I) {
      auto* Sibling = dynamic_cast<TQORVELSession*>(Owner->Components(I));
      if (Sibling && Sibling->AutoSessionName()) S = Sibling;
    }
  }
  if (!S) S = dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(""));
  if (S) {
    // The name is stored along with the binding, so that CheckSessionName later looks up this same
    // session.
    FSessionName = S->SessionName();
    BindTo(S);
  }
  FKeepConnection = true;
}

TQORVELDatabase::~TQORVELDatabase() {
  try {
    // Must come before the unbinding: closing the engine handle goes through FSession.
    DoDisconnect();
  } catch (...) {
    // The engine database is gone with its session in any case.
  }
  BindTo(nullptr);
}

// The one place that registers with a session: it keeps FSession, the session's database list and
// the free notification in step. The early return prevents a second registration with the same
// session, and null only unbinds.
void TQORVELDatabase::BindTo(TQORVELSession* NewSession) {
  if (NewSession == FSession) return;
  if (FSession) {
    FSession->RemoveDatabase(this);
    RemoveFreeNotification(FSession);
  }
  FSession = NewSession;
  if (FSession) {
    FreeNotification(FSession);
    FSession->AddDatabase(this);
  }
}

void TQORVELDatabase::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The session tells its databases itself before it goes; this is only the
  // last guard against a dangling pointer.
  if (Operation == TOperation::opRemove && AComponent == FSession) FSession = nullptr;
}

void TQORVELDatabase::SessionRemoved(TQORVELSession* Gone) {
  // The order matters: the handle is closed while the session is still bound, then the binding
  // goes. The emptied name makes CheckSessionName look for the default session, as the constructor
  // does.
  try {
    DoDisconnect();
  } catch (...) {
  }
  if (FSession == Gone) BindTo(nullptr);
  FSessionName.clear();
  try {
    CheckSessionName(false);
  } catch (const EDatabaseError&) {
    // A name that clashes in the default session stays cleared.
  }
}

// ---------------------------------------------------------------------------
// The connection

void TQORVELDatabase::SetConnected(bool Value) {
  // WriteProperties puts Connected first, before the names are known, so the value waits here
  // until Loaded.
  if (Loading()) {
    FStreamedConnected = Value;
    return;
  }
  if (Value == Connected()) return;
  if (Value) {
    // An exception from a Before handler stops the change. The events belong to this setter: the
    // destructor and SessionRemoved call DoDisconnect directly and fire none.
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(this);
  }
}

void TQORVELDatabase::Loaded() {
  // The base call comes first, because SetConnected would merely store the value again if
  // Loading() were still true.
  TComponent::Loaded();
  if (FStreamedConnected) SetConnected(true);
  else CheckSessionName(false);
}

void TQORVELDatabase::RegisterClient(TDatabaseClient* Client) {
  if (std::find(FClients.begin(), FClients.end(), Client) == FClients.end()) FClients.push_back(Client);
}

void TQORVELDatabase::UnRegisterClient(TDatabaseClient* Client) {
  FClients.erase(std::remove(FClients.begin(), FClients.end(), Client), FClients.end());
}

TDatabaseClient* TQORVELDatabase::DataSets(int Index) const {
  if (Index < 0 || Index >= DataSetCount())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FClients[static_cast<size_t>(Index)];
}

// Works from the back and reads the list afresh on each pass, because a client's Disconnect may
// unregister it or others. A client still last in the list afterwards is told to forget the
// database and is removed by force, so it cannot keep the loop running.
void TQORVELDatabase::CloseDataSets() {
  while (!FClients.empty()) {
    TDatabaseClient* Last = FClients.back();
    Last->Disconnect();
    if (!FClients.empty() && FClients.back() == Last) {
      // The dataset still holds some use of this database.
      Last->ForgetDatabase();
      UnRegisterClient(Last);
    }
  }
}

void TQORVELDatabase::DoConnect() {
  if (Connected()) return;
  CheckDatabaseName();
  // Binds and activates the session, so FSession can be used from here on. It may also throw for a
  // name clash before anything is opened.
  CheckSessionName(true);
  TDataSession* S = FSession->Handle();
  TSessionDataDirectory* H;
  if (S->FIsRemote) {
    // In a remote session RemoteDatabase names the database; DatabaseName and Directory are not
    // passed on.
    H = S->OpenDataDirectory(FRemoteDatabase, "", FKeepTablesOpen, false, false);
  } else if (IsMemoryDatabaseName(FDatabaseName)) {
    // The session supplies the path of an in-memory database, so the Directory property plays no
    // part.
    const std::string Name = StripSeparators(FDatabaseName);
    std::string Path;
    S->DoGetPath(Name, Path);
    H = S->OpenDataDirectory(Name, Path, FKeepTablesOpen, false, false);
  } else {
    H = S->OpenDataDirectory(StripSeparators(FDatabaseName), FDirectory, FKeepTablesOpen, false, false);
  }
  FHandle = static_cast<TDataDirectory*>(H);
  FAcquiredHandle = false;
}

void TQORVELDatabase::DoDisconnect() {
  if (!Connected()) return;
  // The datasets give their uses back while they close; the use held here
  // keeps those releases from closing or freeing this database meanwhile.
  ++FRefCount;
  try {
    CloseDataSets();
  } catch (...) {
    // A dataset that failed to close leaves the handle in place: the database stays connected and
    // the caller may try again.
    --FRefCount;
    throw;
  }
  --FRefCount;
  if (FHandle) {
    // An acquired handle belongs to whoever supplied it and is only let go. A handle opened here
    // is closed through the session, provided that is still active.
    if (FAcquiredHandle) {
      FAcquiredHandle = false;
    } else if (FSession && FSession->Active()) {
      FSession->Handle()->CloseDataDirectory(FHandle, false);
    }
  }
  FHandle = nullptr;
  FRefCount = 0;
}

// ---------------------------------------------------------------------------
// Names and binding

void TQORVELDatabase::CheckActive() const {
  if (!Connected()) throw EDatabaseError(SDatabaseClosed);
}

void TQORVELDatabase::CheckInactive() const {
  if (Connected()) throw EDatabaseError(SDatabaseOpen);
}

void TQORVELDatabase::CheckDatabaseName() const {
  // A temporary database may go without a name.
  if (FDatabaseName.empty() && !FTemporary) throw EDatabaseError("Database name is missing");
}

// With Required false, an unknown session name is accepted and the present binding stays. With
// Required true it is an error, and the session found is also activated.
void TQORVELDatabase::CheckSessionName(bool Required) {
  if (Destroying()) {
    BindTo(nullptr);
    return;
  }
  TRegisteredSession* Found =
      Required ? EngineInstance()->GetSessionByName(FSessionName) : EngineInstance()->FindSession(FSessionName);
  auto* S = dynamic_cast<TQORVELSession*>(Found);
  if (Required && !S) throw EDatabaseError("Session name '" + FSessionName + "' is not valid");
  if (S && S != FSession) BindTo(S);
  // Runs after the binding, since names must be unique within the session now bound. On a clash
  // the name is cleared before the error goes on, so the component does not keep a name another
  // database holds.
  try {
    ValidateName(FDatabaseName);
  } catch (...) {
    FDatabaseName.clear();
    throw;
  }
  if (Required) S->SetActive(true);
}

// Makes sure no other database of the session has the name. A temporary one with FRefCount 0 gives
// way and is deleted, its destructor taking it off the session's list; a pointer to an unused
// temporary database therefore may not survive this call.
void TQORVELDatabase::ValidateName(const std::string& Name) {
  if (Name.empty() || !FSession) return;
  TQORVELDatabase* Other = FSession->FindDatabase(Name);
  if (!Other || Other == this) return;
  if (!Other->Temporary() || Other->FRefCount > 0)
    throw EDatabaseError("Database name '" + Name + "' already exists");
  delete Other;
}

void TQORVELDatabase::SetDatabaseName(const std::string& Value) {
  const std::string V = NormalizeDatabasePath(Value);
  if (Loading()) {
    FDatabaseName = V;
    return;
  }
  if (V == FDatabaseName) return;
  CheckInactive();
  // Only a temporary database may be named by a path: "C:/data" is refused for any other.
  if (!FTemporary && HasDirectoryPart(V)) throw EDatabaseError("Database name '" + V + "' is not valid");
  // Checked before the assignment, so a clash leaves the old name in place.
  ValidateName(V);
  FDatabaseName = V;
}

void TQORVELDatabase::SetDirectory(const std::string& Value) {
  std::string V = Trim(NormalizeDatabasePath(Value));
  while (V.size() > 1 && V.back() == '/') V.pop_back();
  if (Loading()) {
    FDirectory = V;
    return;
  }
  if (V == FDirectory) return;
  CheckInactive();
  FDirectory = V;
}

void TQORVELDatabase::SetRemoteDatabase(const std::string& Value) {
  const std::string V = StripSeparators(Value);
  if (Loading()) {
    FRemoteDatabase = V;
    return;
  }
  if (V == FRemoteDatabase) return;
  CheckInactive();
  FRemoteDatabase = V;
}

void TQORVELDatabase::SetSessionName(const std::string& Value) {
  if (Loading()) {
    FSessionName = Value;
    return;
  }
  if (Value == FSessionName) return;
  CheckInactive();
  FSessionName = Value;
  // The named session need not exist yet; connecting looks it up again and then insists on it.
  CheckSessionName(false);
}

void TQORVELDatabase::SetKeepConnection(bool Value) {
  if (Value == FKeepConnection) return;
  FKeepConnection = Value;
  // While uses remain the connection stays open, and this call does not close it.
  if (!Value && FRefCount == 0 && !Loading()) Close();
}

void TQORVELDatabase::SetKeepTablesOpen(bool Value) {
  // The flag is handed over when the directory is opened, so it has to be settled before
  // connecting.
  if (!Loading()) CheckInactive();
  FKeepTablesOpen = Value;
}

// Takes over a handle opened elsewhere; the mark keeps DoDisconnect from closing it. Name and
// directory are copied straight into the fields, because the setters insist on a closed database.
// Null just drops the handle.
void TQORVELDatabase::SetHandle(TDataDirectory* Value) {
  FHandle = Value;
  FAcquiredHandle = Value != nullptr;
  if (!Value) return;
  FDatabaseName = Value->FName;
  FDirectory = Value->FDirectory;
}

// ---------------------------------------------------------------------------
// Transactions, backup and restore, statements

bool TQORVELDatabase::InTransaction() const { return FHandle && FHandle->InTransaction(); }

void TQORVELDatabase::StartTransaction(const std::vector<std::string>* Tables) {
  CheckActive();
  if (FHandle->InTransaction())
    throw EDatabaseError("Database '" + FDatabaseName + "' already has an active transaction");
  // Fires before the engine starts, so a handler that throws prevents the transaction. OnCommit
  // and OnRollback fire after the engine call and are skipped when it throws.
  if (OnStartTransaction) OnStartTransaction(this);
  FHandle->StartTransaction(false, Tables);
}

void TQORVELDatabase::Commit(bool ForceFlush) {
  CheckActive();
  if (!FHandle->InTransaction()) throw EDatabaseError("Database '" + FDatabaseName + "' has no active transaction");
  FHandle->CommitTransaction(ForceFlush, true, false);
  if (OnCommit) OnCommit(this);
}

void TQORVELDatabase::Rollback() {
  CheckActive();
  if (!FHandle->InTransaction()) throw EDatabaseError("Database '" + FDatabaseName + "' has no active transaction");
  FHandle->RollbackTransaction(false);
  if (OnRollback) OnRollback(this);
}

bool TQORVELDatabase::Backup(const std::string& BackupName, const std::string& BackupDescription,
                             uint8_t Compression, const TStringList& BackupTables) {
  // Comes before the scope, which uses the handle at once.
  CheckActive();
  TCallbackScope Scope(FHandle, this, BackupProgress, BackupLog);
  return FHandle->Backup(BackupName, BackupDescription, Compression, ToVector(BackupTables),
                         static_cast<bool>(OnBackupProgress), static_cast<bool>(OnBackupLog));
}

bool TQORVELDatabase::BackupInfo(const std::string& BackupName, std::string& BackupDescription,
                                 TDateTime& BackupDateTime, TStringList& BackupTables) {
  CheckActive();
  std::vector<std::string> Tables;
  const bool Ok = FHandle->BackupInfo(BackupName, BackupDescription, BackupDateTime, Tables);
  // The caller's list is replaced whatever the result, so it may come back empty when this returns
  // false.
  BackupTables.Clear();
  for (const std::string& T : Tables) BackupTables.Add(T);
  return Ok;
}

bool TQORVELDatabase::Restore(const std::string& BackupName, const TStringList& BackupTables) {
  CheckActive();
  TCallbackScope Scope(FHandle, this, RestoreProgress, RestoreLog);
  return FHandle->Restore(BackupName, ToVector(BackupTables), static_cast<bool>(OnRestoreProgress),
                          static_cast<bool>(OnRestoreLog));
}

int32_t TQORVELDatabase::Execute(const std::string& SQL, TQORVELParams* Params) {
  // Opens the database if needed, events included; it is left open afterwards.
  SetConnected(true);
  // Has to live until the statement has run, because the engine is given a pointer into its record
  // buffer.
  TNativeParamBuffer Native;
  const uint16_t Count = Params ? Params->GetNativeBuffer(Native) : 0;
  const std::vector<const TFieldDefinition*> Definitions = Native.DefinitionPointers();
  // The statement owns whatever result set it makes; both go with it.
  auto Statement = std::make_unique<TQueryStatement>(FHandle);
  Statement->PrepareStatement(SQL.c_str(), 0, 0);
  TDataCursor* ResultSet = nullptr;
  std::string Plan;
  Statement->ExecuteStatement(ResultSet, Count, Definitions.data(),
                              Native.RecordBuffer.empty() ? nullptr : Native.RecordBuffer.data(), false, Plan, false,
                              false, false);
  return Statement->RowsAffected();
}

// ---------------------------------------------------------------------------
// Form images

void TQORVELDatabase::WriteProperties(TFormProperties& P) const {
  // Writes just what differs from a new component, which is why KeepConnection, true from the
  // constructor, appears only when false.
  if (Connected()) P.AddBoolean("Connected", true);
  if (!FDatabaseName.empty()) P.AddString("DatabaseName", FDatabaseName);
  if (!FDirectory.empty()) P.AddString("Directory", FDirectory);
  if (!FRemoteDatabase.empty()) P.AddString("RemoteDatabase", FRemoteDatabase);
  if (!FKeepConnection) P.AddBoolean("KeepConnection", false);
  if (FKeepTablesOpen) P.AddBoolean("KeepTablesOpen", true);
  if (!FSessionName.empty()) P.AddString("SessionName", FSessionName);
}

// The names must match those in WriteProperties; an unknown one is ignored. Going through the
// setters gives each value the same clean-up as one set in code.
void TQORVELDatabase::ReadProperty(const TFormProperty& P) {
  const std::string& N = P.Name;
  if (N == "Connected") SetConnected(P.AsBoolean());
  else if (N == "DatabaseName") SetDatabaseName(P.AsString());
  else if (N == "Directory") SetDirectory(P.AsString());
  else if (N == "RemoteDatabase") SetRemoteDatabase(P.AsString());
  else if (N == "KeepConnection") SetKeepConnection(P.AsBoolean());
  else if (N == "KeepTablesOpen") SetKeepTablesOpen(P.AsBoolean());
  else if (N == "SessionName") SetSessionName(P.AsString());
}

}  // namespace qorvel
