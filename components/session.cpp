/*
 * Ties a session component to the engine session that does its work and to the databases opened
 * under it. Settings live in the component: some setters also pass a change to a live handle,
 * others are refused while the session is active and reach the engine through ActivateHandle.
 * SetActive leads to StartSession, which obtains the handle, has it configured and, for a remote
 * session, connected and logged in, and which also takes everything down again. The engine calls
 * back through free functions that receive the component as client data. OpenDatabase and
 * CloseDatabase work as a pair on a reference count and create or delete temporary databases as
 * needed.
 */
#include "components/session.h"

#include <algorithm>

#include "components/database.h"
#include "components/enginewarnings.h"
#include "engine/dataengine.h"
#include "foundation/platform.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Folds only the ASCII letters, whatever the locale: 'A' (65) becomes 'a' (97), while bytes above
// 127 stay as they are and must match exactly.
unsigned char Lower(unsigned char C) { return C >= 'A' && C <= 'Z' ? static_cast<unsigned char>(C + 32) : C; }

bool SameText(const std::string& A, const std::string& B) {
  // The sizes are compared first because std::equal takes its length from A and would otherwise
  // read past a shorter B.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return Lower(static_cast<unsigned char>(X)) == Lower(static_cast<unsigned char>(Y));
         });
}

TQORVELSession* Of(void* ClientData) { return static_cast<TQORVELSession*>(ClientData); }

// The engine session's callbacks, with the session component as client data.
bool LoginCallback(void* ClientData, std::string& UserName, std::string& Password) {
  TQORVELSession* S = Of(ClientData);
  // Starts as true, so a handler that only fills in the name and password lets the login go ahead;
  // it must clear the flag to stop it. Without a handler the dialog decides.
  bool Continue = true;
  if (S->OnRemoteLogin) S->OnRemoteLogin(S, UserName, Password, Continue);
  else Continue = ShowRemoteLoginDialog(UserName, Password);
  return Continue;
}

// Without a handler StayConnected keeps the value the engine passed in.
void TimeoutCallback(void* ClientData, bool& StayConnected) {
  TQORVELSession* S = Of(ClientData);
  if (S->OnRemoteTimeout) S->OnRemoteTimeout(S, StayConnected);
}

// Clamps before narrowing, since a plain cast would turn -5 into 65531. Here -5 gives 0 and 150
// gives 100.
uint16_t Percent(int32_t Value) { return static_cast<uint16_t>(std::clamp<int32_t>(Value, 0, 100)); }

void SendCallback(void* ClientData, int32_t NumBytes, int32_t PercentDone) {
  TQORVELSession* S = Of(ClientData);
  if (S->OnRemoteSendProgress) S->OnRemoteSendProgress(S, NumBytes, Percent(PercentDone));
}

void ReceiveCallback(void* ClientData, int32_t NumBytes, int32_t PercentDone) {
  TQORVELSession* S = Of(ClientData);
  if (S->OnRemoteReceiveProgress) S->OnRemoteReceiveProgress(S, NumBytes, Percent(PercentDone));
}

void TraceCallback(void* ClientData, const TDataTraceRecord& Record) {
  TQORVELSession* S = Of(ClientData);
  if (S->OnRemoteTrace) S->OnRemoteTrace(S, Record);
}

void ReconnectCallback(void* ClientData, bool& Continue, bool& StopAsking) {
  TQORVELSession* S = Of(ClientData);
  if (S->OnRemoteReconnect) S->OnRemoteReconnect(S, Continue, StopAsking);
}

void ProcedureProgressCallback(void* ClientData, const std::string& Status, uint16_t PercentDone, bool& Abort) {
  TQORVELSession* S = Of(ClientData);
  if (S->OnRemoteProcedureProgress) S->OnRemoteProcedureProgress(S, Status, PercentDone, Abort);
}

bool PasswordCallback(void* ClientData) { return Of(ClientData)->GetPassword(); }

// Gives null when no session is found or the one found is not a TQORVELSession, so the caller has
// to test it.
TQORVELSession* DefaultSession() {
  return dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(""));
}

}  // namespace

TQORVELSession::TQORVELSession(TComponent* Owner) : TComponent(Owner) {
  // Comes before AddSession: if it throws, the destructor does not run, and the engine must not be
  // left with a pointer to a session that was never built.
  ValidateAutoSession(Owner, false);
  FPrivateDir = OSGetTempDirectory();
  FRemoteParams = std::make_unique<TQORVELParams>();
  EngineInstance()->AddSession(this);
}

TQORVELSession::~TQORVELSession() {
  try {
    SetActive(false);
  } catch (...) {
    // A failing logout or close must not stop the component going away.
  }
  // Databases still bound are told now, while this object is whole: the
  // temporary ones it owns go, the placed ones move to the default session.
  EngineInstance()->RemoveSession(this);
  // Each pass deals with the last entry. Deleting or notifying a database may already take it off
  // the list; if it is still there it is popped, so the loop always gets shorter. After a delete D
  // is only compared as an address.
  while (!FDatabases.empty()) {
    TQORVELDatabase* D = FDatabases.back();
    if (D->Temporary() && D->Owner() == this) delete D;
    else D->SessionRemoved(this);
    if (!FDatabases.empty() && FDatabases.back() == D) FDatabases.pop_back();
  }
  if (FAutoSessionName) EngineInstance()->PutSessionNumber(FSessionNumber);
}

void TQORVELSession::SetName(const std::string& NewName) {
  TComponent::SetName(NewName);
  // An automatic session name is built from the component name, so it has to follow a rename.
  if (FAutoSessionName) UpdateAutoSessionName();
}

void TQORVELSession::SetActive(bool Value) {
  if (Loading()) {
    // While the component is being loaded the request is only noted, since other properties may
    // still be to come; Loaded carries it out.
    FStreamedActive = Value;
    return;
  }
  if (Value != Active()) StartSession(Value);
}

void TQORVELSession::Loaded() {
  TComponent::Loaded();
  // The owner's databases get the session name before the session is started on the next line.
  if (FAutoSessionName) SetSessionNames();
  if (FStreamedActive) SetActive(true);
}

void TQORVELSession::CheckActive() const {
  if (!Active()) throw EDatabaseError(SSessionInactive);
}

void TQORVELSession::CheckInactive() const {
  if (Active()) throw EDatabaseError(SSessionActive);
}

// Looser than CheckInactive: a component that is still loading may change these settings even when
// active.
void TQORVELSession::CheckInactiveToChange() const {
  if (Active() && !Loading()) throw EDatabaseError(SSessionActive);
}

// ---------------------------------------------------------------------------
// Names

void TQORVELSession::SetSessionName(const std::string& Value) {
  // Setting the present name again passes without any check, even on an active session.
  if (Value == FSessionName) return;
  // An automatic name can change only from within UpdateAutoSessionName, which raises
  // FUpdatingAutoSessionName around its call.
  if (FAutoSessionName && !FUpdatingAutoSessionName)
    throw EDatabaseError("Cannot perform this operation on the active auto-session");
  CheckInactive();
  if (!Value.empty()) {
    TRegisteredSession* Other = EngineInstance()->FindSession(Value);
    // Finding this very session under the name is no clash.
    if (Other && Other != this) throw EDatabaseError("Session name '" + Value + "' already exists");
  }
  FSessionName = Value;
}

// Turning the option on reserves a number and builds a name from it; if that fails, both the flag
// and the number are given back. Turning it off returns the number but leaves the generated name
// in FSessionName.
void TQORVELSession::SetAutoSessionName(bool Value) {
  if (Value == FAutoSessionName) return;
  if (Value) {
    CheckInactive();
    ValidateAutoSession(Owner(), true);
    FSessionNumber = EngineInstance()->GetSessionNumber();
    FAutoSessionName = true;
    try {
      UpdateAutoSessionName();
    } catch (...) {
      FAutoSessionName = false;
      EngineInstance()->PutSessionNumber(FSessionNumber);
      throw;
    }
  } else {
    EngineInstance()->PutSessionNumber(FSessionNumber);
    FAutoSessionName = false;
  }
}

void TQORVELSession::UpdateAutoSessionName() {
  // Opens the guard in SetSessionName for this one call. It is closed on both paths, or outside
  // callers could rename an auto-session after a failure.
  FUpdatingAutoSessionName = true;
  try {
    // A component named Session1 with number 0 becomes Session1_1. The name still passes the
    // checks for an inactive session and for duplicates.
    SetSessionName(Name() + "_" + std::to_string(FSessionNumber + 1));
  } catch (...) {
    FUpdatingAutoSessionName = false;
    throw;
  }
  FUpdatingAutoSessionName = false;
  SetSessionNames();
}

// Gives the session name to every database component of the same owner, including those that named
// another session. Without an owner there is nothing to walk. Names that differ only in letter
// case are left alone.
void TQORVELSession::SetSessionNames() {
  if (!Owner()) return;
  for (int I = 0; I < Owner()->ComponentCount(); ++I) {
    auto* D = dynamic_cast<TQORVELDatabase*>(Owner()->Components(I));
    if (D && !SameText(D->SessionName(), FSessionName)) D->SetSessionName(FSessionName);
  }
}

// Keeps two rules among the sessions of one owner. When the option is being turned on, any other
// session there is refused; when a session is being constructed, only an existing auto-session is.
// Sessions of other owners are not looked at, and a null owner passes.
void TQORVELSession::ValidateAutoSession(TComponent* AOwner, bool Enabling) const {
  if (!AOwner) return;
  for (int I = 0; I < AOwner->ComponentCount(); ++I) {
    auto* S = dynamic_cast<TQORVELSession*>(AOwner->Components(I));
    if (!S || S == this) continue;
    if (Enabling) throw EDatabaseError("The active auto-session can be the only active session");
    if (S->FAutoSessionName) throw EDatabaseError("This auto-session already exists");
  }
}

// ---------------------------------------------------------------------------
// Settings

void TQORVELSession::SetForceBufferFlush(bool Value) {
  if (Value == FForceBufferFlush) return;
  FForceBufferFlush = Value;
  if (FHandle) FHandle->SetForceBufferFlush(Value);
}

void TQORVELSession::SetLockRetryCount(uint8_t Value) {
  if (Value == FLockRetryCount) return;
  FLockRetryCount = Value;
  if (FHandle) FHandle->SetLockRetries(Value);
}

void TQORVELSession::SetLockWaitTime(uint16_t Value) {
  if (Value == FLockWaitTime) return;
  FLockWaitTime = Value;
  if (FHandle) FHandle->SetLockWait(Value);
}

void TQORVELSession::SetLockProtocol(TLockProtocol Value) {
  if (Value == FLockProtocol) return;
  FLockProtocol = Value;
  if (FHandle) FHandle->SetLockProtocol(Value);
}

void TQORVELSession::SetPrivateDir(const std::string& Value) {
  if (Value == FPrivateDir) return;
  FPrivateDir = Value;
  if (FHandle) FHandle->SetPrivateDirectory(Value);
}

void TQORVELSession::SetProgressSteps(uint16_t Value) {
  // A value above 100 is ignored and not clamped: after 20, setting 150 leaves 20.
  if (Value == FProgressSteps || Value > 100) return;
  FProgressSteps = Value;
  if (FHandle) FHandle->SetProgress(Value);
}

void TQORVELSession::SetStrictChangeDetection(bool Value) {
  if (Value == FStrictChangeDetection) return;
  FStrictChangeDetection = Value;
  if (FHandle) FHandle->SetStrictChangeDetection(Value);
}

// For settings that take effect when the session starts, so changing them on an active session
// throws. The equality test comes first, which lets an active session be given the value it
// already has.
#define QORVEL_INACTIVE_SETTER(Name, Type, Field)      \
  void TQORVELSession::Set##Name(Type Value) {         \
    if (Value == Field) return;                        \
    CheckInactiveToChange();                           \
    Field = Value;                                     \
  }
QORVEL_INACTIVE_SETTER(SessionType, TSessionType, FSessionType)
QORVEL_INACTIVE_SETTER(RemoteEncryption, bool, FRemoteEncryption)
QORVEL_INACTIVE_SETTER(RemoteEncryptionPassword, const std::string&, FRemoteEncryptionPassword)
QORVEL_INACTIVE_SETTER(RemoteHost, const std::string&, FRemoteHost)
QORVEL_INACTIVE_SETTER(RemoteAddress, const std::string&, FRemoteAddress)
QORVEL_INACTIVE_SETTER(RemotePort, int32_t, FRemotePort)
QORVEL_INACTIVE_SETTER(RemoteService, const std::string&, FRemoteService)
QORVEL_INACTIVE_SETTER(RemoteUser, const std::string&, FRemoteUser)
QORVEL_INACTIVE_SETTER(RemotePassword, const std::string&, FRemotePassword)
#undef QORVEL_INACTIVE_SETTER

bool TQORVELSession::UsesDefaultEncryptionPassword() const {
  return FRemoteEncryptionPassword == WireDefaultEncryptPassword;
}

void TQORVELSession::SetRemoteCompression(uint8_t Value) {
  if (Value == FRemoteCompression) return;
  FRemoteCompression = Value;
  if (FHandle) FHandle->SetCompression(Value);
}

void TQORVELSession::SetRemoteTrace(bool Value) {
  if (Value == FRemoteTrace) return;
  FRemoteTrace = Value;
  if (FHandle) FHandle->FTracing = Value;
}

void TQORVELSession::SetRemoteTimeout(uint16_t Value) {
  // Raised to the minimum before the comparison, so asking for 10 while the value is 60 counts as
  // no change.
  Value = std::max<uint16_t>(Value, 60);
  if (Value == FRemoteTimeout) return;
  FRemoteTimeout = Value;
  if (FHandle) FHandle->SetTimeOut(Value);
}

void TQORVELSession::SetRemotePing(bool Value) {
  if (Value == FRemotePing) return;
  FRemotePing = Value;
  if (FHandle) FHandle->SetPing(Value);
}

void TQORVELSession::SetRemotePingInterval(uint16_t Value) {
  // The same order as for the timeout, with 30 as the lowest value: 10 is stored as 30.
  Value = std::max<uint16_t>(Value, 30);
  if (Value == FRemotePingInterval) return;
  FRemotePingInterval = Value;
  if (FHandle) FHandle->SetPingInterval(Value);
}

// ---------------------------------------------------------------------------
// Activation

void TQORVELSession::StartSession(bool Start) {
  if (Start) {
    EngineInstance()->SetActive(true);
    // Runs before the name is checked, so a handler can still supply a session name.
    if (OnStartup) OnStartup(this);
    if (FSessionName.empty()) throw EDatabaseError("Session name is missing");
    if (!FDefault) {
      // The default session is started ahead of the others. The FDefault and D != this tests keep
      // a session from starting itself again from here.
      if (TQORVELSession* D = DefaultSession(); D && D != this) D->SetActive(true);
    }
    // Local databases are made by table storage.
    InstallDataDirectoryFactory();
    FHandle = DataEngine()->StartDataSession();
    try {
      ActivateHandle();
    } catch (...) {
      // Takes the shutdown branch below to release the half-configured handle and clear FHandle,
      // which also fires OnShutdown; the caller then gets the error.
      StartSession(false);
      throw;
    }
    return;
  }

  // Counts down and checks the bound again, because closing or deleting one database may remove
  // others. With three entries, if handling index 2 takes two off the list, index 1 no longer
  // exists and is skipped.
  for (size_t I = FDatabases.size(); I-- > 0;) {
    if (I >= FDatabases.size()) continue;
    TQORVELDatabase* D = FDatabases[I];
    // A database working on an acquired handle is neither closed nor deleted here.
    if (D->FAcquiredHandle) continue;
    if (D->Temporary()) delete D;
    else D->Close();
  }
  if (FHandle) {
    // A handle received through SetHandle is only let go: no logout and no close, since this
    // component did not start it.
    if (FAcquiredHandle) {
      FAcquiredHandle = false;
    } else {
      if (FHandle->FIsRemote) {
        // The callbacks are still in place during the logout and are removed before the handle is
        // closed, so closing it cannot call back into the component through them.
        FHandle->Logout();
        RemoveRemoteCallbacks();
      }
      DataEngine()->CloseDataSession(FHandle);
    }
  }
  FHandle = nullptr;
  // Fired after FHandle is cleared, so the handler sees a session without a handle.
  if (OnShutdown) OnShutdown(this);
}

void TQORVELSession::ActivateHandle() {
  TDataSession* H = FHandle;
  // The number is added to the component's session name: an auto-session with number 0 and the
  // name Session1_1 gives its handle the name Session1_1_0.
  H->FName = FSessionName + "_" + std::to_string(FSessionNumber);
  H->SetPrivateDirectory(FPrivateDir);
  H->SetStrictChangeDetection(FStrictChangeDetection);
  H->SetForceBufferFlush(FForceBufferFlush);
  H->SetLockRetries(FLockRetryCount);
  H->SetLockWait(FLockWaitTime);
  H->SetLockProtocol(FLockProtocol);
  H->SetProgress(FProgressSteps);
  // Set for local and remote sessions alike, so it has to stand before the early return for local
  // ones.
  H->SetPasswordCallback(this, PasswordCallback);
  H->SetInsideEngine(true);
  if (FSessionType == stLocal) {
    H->SetIsRemote(false);
    return;
  }
  if (FRemoteEncryption && UsesDefaultEncryptionPassword())
    WarnOnce(TEngineWarning::DefaultTrafficPassword,
             "a remote session encrypts its traffic with the built-in default password; set "
             "RemoteEncryptionPassword (and the server's) to a secret of your own");
  // Encryption, compression, address and user are all in place before Connect, so the connection
  // is made with them.
  H->SetIsEncrypted(FRemoteEncryption);
  H->SetEncryptPassword(FRemoteEncryptionPassword);
  H->SetCompression(FRemoteCompression);
  H->FHost = FRemoteHost;
  H->FAddress = FRemoteAddress;
  H->FPort = FRemotePort;
  H->FService = FRemoteService;
  H->FTracing = FRemoteTrace;
  H->SetUserName(FRemoteUser);
  H->SetPassword(FRemotePassword);
  H->SetTimeOut(FRemoteTimeout);
  H->SetPing(FRemotePing);
  H->SetPingInterval(FRemotePingInterval);
  H->SetIsRemote(true);
  H->Connect();
  // The remote callbacks are set only once Connect has succeeded; a failing Connect throws with
  // none of them set.
  H->SetSendCallback(this, SendCallback);
  H->SetReceiveCallback(this, ReceiveCallback);
  H->SetTraceCallback(this, TraceCallback);
  H->SetTimeoutCallback(this, TimeoutCallback);
  H->SetReconnectCallback(this, ReconnectCallback);
  H->SetLoginCallback(this, LoginCallback);
  H->SetProcedureProgressCallback(this, ProcedureProgressCallback);
  // The login callback serves this one login and is removed on both paths. The session parameters
  // are sent inside the same guard, so a failure there removes it too.
  try {
    H->Login();
    H->SetSessionParams();
  } catch (...) {
    H->SetLoginCallback(nullptr, nullptr);
    throw;
  }
  H->SetLoginCallback(nullptr, nullptr);
}

// Uses FHandle unchecked, so it must run before the handle is cleared. The password callback is
// not among those removed.
void TQORVELSession::RemoveRemoteCallbacks() {
  FHandle->SetSendCallback(nullptr, nullptr);
  FHandle->SetReceiveCallback(nullptr, nullptr);
  FHandle->SetTraceCallback(nullptr, nullptr);
  FHandle->SetTimeoutCallback(nullptr, nullptr);
  FHandle->SetReconnectCallback(nullptr, nullptr);
  FHandle->SetLoginCallback(nullptr, nullptr);
  FHandle->SetProcedureProgressCallback(nullptr, nullptr);
}

// Takes over a handle started elsewhere. The settings flow the other way round from
// ActivateHandle: the component copies what the handle has. FSessionName is assigned directly and
// so skips the checks in SetSessionName. Passing null drops the pointer and leaves the copied
// settings as they are.
void TQORVELSession::SetHandle(TDataSession* Value) {
  FHandle = Value;
  FAcquiredHandle = Value != nullptr;
  if (!Value) return;
  FSessionName = Value->FName;
  FPrivateDir = Value->GetPrivateDirectory();
  FStrictChangeDetection = Value->FStrictChangeDetection;
  FForceBufferFlush = Value->FForceBufferFlush;
  FLockRetryCount = Value->FLockRetries;
  FLockWaitTime = Value->FLockWait;
  FLockProtocol = static_cast<TLockProtocol>(Value->FLockProtocol);
  FProgressSteps = Value->FProgress;
  Value->SetPasswordCallback(this, PasswordCallback);
}

// Asking for the handle starts an inactive session, so the call can raise login or connection
// errors. During loading SetActive only notes the request, and the result can then be null.
TDataSession* TQORVELSession::Handle() {
  if (!Active()) SetActive(true);
  return FHandle;
}

std::string TQORVELSession::CurrentRemoteUser() const { return FHandle ? FHandle->FUserName : std::string(); }

int32_t TQORVELSession::CurrentRemoteID() const { return FHandle ? FHandle->FRemoteID : 0; }

std::string TQORVELSession::CurrentServerUser() const {
  return FHandle && FHandle->GetInsideEngine() ? FHandle->FUserName : std::string();
}

std::string TQORVELSession::CurrentServerUserAddress() const {
  return FHandle && FHandle->GetInsideEngine() ? FHandle->FAddress : std::string();
}

// ---------------------------------------------------------------------------
// Databases

TQORVELDatabase* TQORVELSession::Databases(int Index) const {
  if (Index < 0 || Index >= DatabaseCount())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FDatabases[static_cast<size_t>(Index)];
}

void TQORVELSession::AddDatabase(TQORVELDatabase* Database) {
  // Adding a database twice keeps one entry.
  if (std::find(FDatabases.begin(), FDatabases.end(), Database) == FDatabases.end()) FDatabases.push_back(Database);
}

void TQORVELSession::RemoveDatabase(TQORVELDatabase* Database) {
  FDatabases.erase(std::remove(FDatabases.begin(), FDatabases.end(), Database), FDatabases.end());
}

namespace {

// Folder names compare as the file system does (byte for byte here); other
// names ignoring letter case.
bool SameDatabaseName(const std::string& A, const std::string& B) {
  // The second name, the one searched for, decides how both are compared. A search for /data/Sales
  // does not find /data/sales, while Sales finds sales. Memory database names ignore letter case
  // even with a folder part.
  const std::string NA = NormalizeDatabasePath(A), NB = NormalizeDatabasePath(B);
  if (HasDirectoryPart(NB) && !IsMemoryDatabaseName(NB)) return NA == NB;
  return SameText(NA, NB);
}

TQORVELDatabase* Lookup(const std::vector<TQORVELDatabase*>& List, const std::string& Name, bool SkipNameless) {
  for (TQORVELDatabase* D : List) {
    // With SkipNameless a database component that has no name yet cannot be found; temporary ones
    // are still considered. FindDatabase asks for this, OpenDatabase does not.
    if (SkipNameless && D->DatabaseName().empty() && !D->Temporary()) continue;
    if (SameDatabaseName(D->DatabaseName(), Name)) return D;
  }
  return nullptr;
}

}  // namespace

TQORVELDatabase* TQORVELSession::FindDatabase(const std::string& DatabaseName) const {
  return Lookup(FDatabases, DatabaseName, true);
}

TQORVELDatabase* TQORVELSession::OpenDatabase(const std::string& DatabaseName) {
  SetActive(true);
  TQORVELDatabase* D = Lookup(FDatabases, DatabaseName, false);
  // Set only when the database is created here, so that a failure deletes that one and leaves a
  // database found in the list alone; deleting null does nothing.
  TQORVELDatabase* Made = nullptr;
  try {
    if (!D) {
      D = Made = new TQORVELDatabase(this);
      D->SetTemporary(true);
      D->SetDatabaseName(DatabaseName);
      // The name plays a different part by session type: a remote session passes it on as the
      // remote database, and a local one uses it as the directory if it has a folder part and is
      // not a memory name.
      if (FSessionType == stRemote) D->SetRemoteDatabase(DatabaseName);
      else if (HasDirectoryPart(NormalizeDatabasePath(DatabaseName)) && !IsMemoryDatabaseName(DatabaseName))
        D->SetDirectory(DatabaseName);
      D->SetKeepConnection(FKeepConnections);
    }
    D->Open();
  } catch (...) {
    delete Made;
    throw;
  }
  // Counted only after Open has succeeded, so a failed call needs no matching CloseDatabase.
  ++D->FRefCount;
  return D;
}

void TQORVELSession::CloseDatabase(TQORVELDatabase* Database) {
  // A count of 0 is left alone, so extra calls cannot make it negative.
  if (!Database || Database->FRefCount <= 0) return;
  // After two opens the first close brings the count from 2 to 1 and stops here; the second
  // reaches 0 and goes on, unless the connection is to be kept.
  if (--Database->FRefCount > 0 || Database->KeepConnection()) return;
  if (!Database->Temporary()) Database->Close();
  else if (!Database->Destroying()) delete Database;
}

// Frees the temporary databases that no one holds, such as those CloseDatabase left open because
// of KeepConnection. The index is checked again for the same reason as in StartSession.
void TQORVELSession::DropConnections() {
  for (size_t I = FDatabases.size(); I-- > 0;) {
    if (I >= FDatabases.size()) continue;
    TQORVELDatabase* D = FDatabases[I];
    if (D->Temporary() && D->FRefCount == 0) delete D;
  }
}

void TQORVELSession::GetDatabaseNames(TStringList& List) const {
  std::vector<std::string> Names;
  // Temporary databases are left out, so only the placed components are listed.
  for (TQORVELDatabase* D : FDatabases)
    if (!D->Temporary()) Names.push_back(D->DatabaseName());
  std::sort(Names.begin(), Names.end(), [](const std::string& A, const std::string& B) {
    return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end(), [](char X, char Y) {
      return Lower(static_cast<unsigned char>(X)) < Lower(static_cast<unsigned char>(Y));
    });
  });
  List.Clear();
  for (const std::string& N : Names) List.Add(N);
}

void TQORVELSession::GetTableNames(const std::string& DatabaseName, TStringList& List) {
  // Cleared before the open, so a failed open leaves an empty list and not the old names.
  List.Clear();
  TQORVELDatabase* D = OpenDatabase(DatabaseName);
  try {
    if (D->Handle()) {
      std::vector<std::string> Names;
      D->Handle()->ListTableNames(Names, false);
      for (const std::string& N : Names) List.Add(N);
    }
  } catch (...) {
    // The reference taken by OpenDatabase is given back on both paths, or a temporary database
    // would stay open after an error.
    CloseDatabase(D);
    throw;
  }
  CloseDatabase(D);
}

// ---------------------------------------------------------------------------
// Passwords

void TQORVELSession::AddPassword(const std::string& Password) {
  // Passwords are handed to the engine handle and not kept in the component, so adding or removing
  // them needs an active session.
  CheckActive();
  FHandle->AddPassword(Password);
}

void TQORVELSession::RemovePassword(const std::string& Password) {
  CheckActive();
  FHandle->DeletePassword(Password);
}

void TQORVELSession::RemoveAllPasswords() {
  CheckActive();
  FHandle->DeleteAllPasswords();
}

bool TQORVELSession::GetPassword() {
  if (OnPassword) {
    // Starts as false, the opposite of the login callback: a handler has to set it to have the
    // engine go on.
    bool Continue = false;
    OnPassword(this, Continue);
    return Continue;
  }
  // With a server engine and no handler the answer is no, and no dialog is shown.
  if (EngineInstance()->FEngineType == TEngineType::etServer) return false;
  return ShowPasswordDialog(*this);
}

// ---------------------------------------------------------------------------
// Form images

void TQORVELSession::WriteProperties(TFormProperties& P) const {
  // Only values that differ from the defaults are written, so a missing property means the
  // default. The numbers tested here must therefore match the fields' starting values: a
  // LockRetryCount of 15 is left out, and a reader whose field started at another number would end
  // up with that one.
  if (Active()) P.AddBoolean("Active", true);
  if (FAutoSessionName) P.AddBoolean("AutoSessionName", true);
  if (FForceBufferFlush) P.AddBoolean("ForceBufferFlush", true);
  if (!FKeepConnections) P.AddBoolean("KeepConnections", false);
  if (FLockRetryCount != 15) P.AddInteger("LockRetryCount", FLockRetryCount);
  if (FLockWaitTime != 100) P.AddInteger("LockWaitTime", FLockWaitTime);
  if (FLockProtocol != lpPessimistic) P.AddInteger("LockProtocol", FLockProtocol);
  if (FPrivateDir != OSGetTempDirectory()) P.AddString("PrivateDir", FPrivateDir);
  if (FProgressSteps != 20) P.AddInteger("ProgressSteps", FProgressSteps);
  // An automatic name is rebuilt from the component name and number, so it is not written. Writing
  // both properties would also fail on reading, since SetSessionName refuses a new name once the
  // automatic one is on.
  if (!FAutoSessionName && !FSessionName.empty()) P.AddString("SessionName", FSessionName);
  if (FStrictChangeDetection) P.AddBoolean("StrictChangeDetection", true);
  if (FSessionType != stLocal) P.AddInteger("SessionType", FSessionType);
  if (FRemoteEncryption) P.AddBoolean("RemoteEncryption", true);
  if (FRemoteCompression) P.AddInteger("RemoteCompression", FRemoteCompression);
  if (!FRemoteHost.empty()) P.AddString("RemoteHost", FRemoteHost);
  if (FRemoteAddress != "127.0.0.1") P.AddString("RemoteAddress", FRemoteAddress);
  if (FRemotePort != 12005) P.AddInteger("RemotePort", FRemotePort);
  if (!FRemoteService.empty()) P.AddString("RemoteService", FRemoteService);
  if (FRemoteTrace) P.AddBoolean("RemoteTrace", true);
  if (!FRemoteUser.empty()) P.AddString("RemoteUser", FRemoteUser);
  if (FRemoteTimeout != 300) P.AddInteger("RemoteTimeout", FRemoteTimeout);
  if (FRemotePing) P.AddBoolean("RemotePing", true);
  if (FRemotePingInterval != 60) P.AddInteger("RemotePingInterval", FRemotePingInterval);
}

void TQORVELSession::ReadProperty(const TFormProperty& P) {
  // Every value goes through its setter, so the setters' own rules still hold: a RemoteTimeout of
  // 0 is within the range given here but is stored as 60. The ranges match the types the values
  // are cast to. A property with an unknown name is passed over silently.
  const std::string& N = P.Name;
  if (N == "Active") SetActive(P.AsBoolean());
  else if (N == "AutoSessionName") SetAutoSessionName(P.AsBoolean());
  else if (N == "ForceBufferFlush") SetForceBufferFlush(P.AsBoolean());
  else if (N == "KeepConnections") SetKeepConnections(P.AsBoolean());
  else if (N == "LockRetryCount") SetLockRetryCount(static_cast<uint8_t>(P.AsIntegerIn(0, UINT8_MAX)));
  else if (N == "LockWaitTime") SetLockWaitTime(static_cast<uint16_t>(P.AsIntegerIn(0, UINT16_MAX)));
  else if (N == "LockProtocol") SetLockProtocol(static_cast<TLockProtocol>(P.AsIntegerIn(0, 1)));
  else if (N == "PrivateDir") SetPrivateDir(P.AsString());
  else if (N == "ProgressSteps") SetProgressSteps(static_cast<uint16_t>(P.AsIntegerIn(0, 100)));
  else if (N == "SessionName") SetSessionName(P.AsString());
  else if (N == "StrictChangeDetection") SetStrictChangeDetection(P.AsBoolean());
  else if (N == "SessionType") SetSessionType(static_cast<TSessionType>(P.AsIntegerIn(0, 1)));
  else if (N == "RemoteEncryption") SetRemoteEncryption(P.AsBoolean());
  else if (N == "RemoteCompression") SetRemoteCompression(static_cast<uint8_t>(P.AsIntegerIn(0, 9)));
  else if (N == "RemoteHost") SetRemoteHost(P.AsString());
  else if (N == "RemoteAddress") SetRemoteAddress(P.AsString());
  else if (N == "RemotePort") SetRemotePort(static_cast<int32_t>(P.AsIntegerIn(0, 65535)));
  else if (N == "RemoteService") SetRemoteService(P.AsString());
  else if (N == "RemoteTrace") SetRemoteTrace(P.AsBoolean());
  else if (N == "RemoteUser") SetRemoteUser(P.AsString());
  else if (N == "RemoteTimeout") SetRemoteTimeout(static_cast<uint16_t>(P.AsIntegerIn(0, UINT16_MAX)));
  else if (N == "RemotePing") SetRemotePing(P.AsBoolean());
  else if (N == "RemotePingInterval") SetRemotePingInterval(static_cast<uint16_t>(P.AsIntegerIn(0, UINT16_MAX)));
  // Passwords are never read from an image either: an old image that
  // carries one does not get to set it.
}

}  // namespace qorvel
