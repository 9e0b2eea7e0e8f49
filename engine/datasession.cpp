// The engine session: settings, table passwords, the open databases, the
// private directory and the host callbacks every session has. The remote
// connection is in engine/remoteconnection.cpp.
#include "engine/datasession.h"

#include <algorithm>
#include <memory>

#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/passwords.h"
#include "engine/wire/requestnames.h"
#include "foundation/localecompare.h"
#include "foundation/platform.h"

namespace qorvel {

namespace {

// Null until SetDataDirectoryFactory runs; until then, an OpenDataDirectory call that needs a new
// object raises QORVEL_OSUNKNOWN. One pointer serves every session and has no lock, so it should
// be set before sessions start opening databases.
TDataDirectoryFactory GDataDirectoryFactory = nullptr;

// "/data" becomes "/data/" and "/data/" stays as it is. An empty path becomes "/", which is why
// OpenDataDirectory tests for a blank path before calling this.
std::string AddBS(const std::string& Path) {
  if (!Path.empty() && Path.back() == '/') return Path;
  return Path + '/';
}

// The current directory, trimmed, with a trailing separator.
std::string CurrentDirectory() { return AddBS(TrimBlanks(OSGetCurrentDirectory())); }

// Database names: trimmed, without regard to letter case (locale 0).
bool SameName(const std::string& Name1, const std::string& Name2) {
  const std::string A = TrimBlanks(Name1), B = TrimBlanks(Name2);
  return CompareLocaleText(0, A.data(), A.size(), B.data(), B.size(), true) == 0;
}

// Folders: trimmed, by the platform's file-name comparison.
bool SameFolder(const std::string& Folder1, const std::string& Folder2) {
  return OSCompareFileNames(TrimBlanks(Folder1), TrimBlanks(Folder2)) == 0;
}

// Trimming and case folding apply here too, so " memory " also counts.
bool IsMemoryName(const std::string& Name) { return SameName(Name, "Memory"); }

// A remote request without reply items: under the request lock, with a
// connection check.
template <typename TPackItems>
void SimpleRemoteRequest(TDataSession& Session, uint16_t Code, TPackItems PackItems) {
  // Started outside the try: if this call throws, no request is open and EndRemoteRequest must not
  // run.
  Session.StartRemoteRequest();
  try {
    Session.CheckForConnection(true);
    Session.SetRequestCode(Code);
    Session.BeginPack();
    PackItems();
    Session.EndPack();
    Session.SendReceive();
    // Has to follow SendReceive, since it looks at the outcome of the exchange. An error raised
    // here still passes through the catch, which ends the request.
    Session.CheckForException();
  } catch (...) {
    Session.EndRemoteRequest();
    throw;
  }
  Session.EndRemoteRequest();
}

}  // namespace

void SetDataDirectoryFactory(TDataDirectoryFactory Factory) { GDataDirectoryFactory = Factory; }

// Owner may be null; the wire then gets no signature digests from here, and GetIsServer returns
// false.
TDataSession::TDataSession(TDataEngine* Owner) : FDataEngine(Owner), FPingTimer(std::make_unique<TThreadTimer>()) {
  FEncryptDigest = MD5String(FEncryptPassword);
  if (FDataEngine) FWire.SetSignatureDigests(FDataEngine->FSignatureDigest, MD5String(DefaultEngineSignature));
}

// The order matters: databases are reset first, while the connection and the passwords still
// exist, then the session logs out or retires its passwords, and only then are the objects freed
// and the secrets wiped.
TDataSession::~TDataSession() {
  // An exception leaving a destructor would end the program, so failures of the resets are dropped
  // here.
  try {
    ResetDataDirectories(false);
    ResetDataDirectories(true);
  } catch (...) {
  }
  FCallbackSessionObject.reset();
  if (FIsRemote) {
    StopPinging();
    // A freed session object can never reconnect to its server session, so
    // that session is ended now: left as a dead one it would keep an open
    // transaction, with its locks, until the server's dead-session check.
    if (FConnected) {
      // The application's progress and timeout handlers may be gone by now.
      FSendCallback = nullptr;
      FReceiveCallback = nullptr;
      FTimeoutCallback = nullptr;
      SendLogout(false);
    }
    Disconnect();
  } else {
    // Called for local sessions only; in a remote session this method would send a request to the
    // server.
    DeleteAllPasswords();
  }
  // A remote session never fills the lists; a local one has moved every
  // active password to the stack by now.
  for (TDataPassword* P : FPasswordList) FPasswordStack.push_back(P);
  // The stack now holds every pointer. FreeAllPasswords deletes from the stack alone, so each
  // object is freed exactly once.
  FPasswordList.clear();
  FreeAllPasswords();
  FPingTimer.reset();
  FDataDirectories.FreeObjects();
  FEncryptData.reset();
  // Unlike a plain memset, explicit_bzero is not optimized away when the memory is about to be
  // released.
  explicit_bzero(&FEncryptDigest, sizeof(FEncryptDigest));
  if (!FPassword.empty()) explicit_bzero(FPassword.data(), FPassword.size());
  if (!FEncryptPassword.empty()) explicit_bzero(FEncryptPassword.data(), FEncryptPassword.size());
}

// --- Settings ---

void TDataSession::SetProgress(uint16_t Value) {
  if (Value == FProgress) return;
  FProgress = Value;
  // Before login the new value is only stored. The early return above spares a logged-in session a
  // needless SetSessionParams call when nothing changes.
  if (FIsRemote && FLoggedIn) SetSessionParams();
}

void TDataSession::SetForceBufferFlush(bool Value) {
  if (Value == FForceBufferFlush) return;
  FForceBufferFlush = Value;
  if (FIsRemote && FLoggedIn) SetSessionParams();
}

void TDataSession::SetStrictChangeDetection(bool Value) {
  if (Value == FStrictChangeDetection) return;
  FStrictChangeDetection = Value;
  if (FIsRemote && FLoggedIn) SetSessionParams();
}

void TDataSession::SetLockRetries(uint8_t Value) {
  if (Value == FLockRetries) return;
  FLockRetries = Value;
  if (FIsRemote && FLoggedIn) SetSessionParams();
}

void TDataSession::SetLockWait(uint16_t Value) {
  if (Value == FLockWait) return;
  FLockWait = Value;
  if (FIsRemote && FLoggedIn) SetSessionParams();
}

void TDataSession::SetLockProtocol(uint8_t Value) {
  if (Value == FLockProtocol) return;
  FLockProtocol = Value;
  if (FIsRemote && FLoggedIn) SetSessionParams();
}

void TDataSession::SetIsRemote(bool Value) {
  // A change while connected is ignored without an error, so callers must set this before
  // connecting. The other methods choose their local or remote branch by FIsRemote, which
  // therefore must not flip under an open connection.
  if (FConnected || Value == FIsRemote) return;
  FIsRemote = Value;
}

void TDataSession::SetIsEncrypted(bool Value) {
  if (FConnected || Value == FIsEncrypted) return;
  FIsEncrypted = Value;
}

void TDataSession::SetEncryptPassword(const std::string& Value) {
  // As with the remote flag, the password is fixed while connected, and the caller is not told
  // that the new value was ignored.
  if (FConnected || Value == FEncryptPassword) return;
  // The replaced secret leaves no copy behind in the string's memory.
  if (!FEncryptPassword.empty()) explicit_bzero(FEncryptPassword.data(), FEncryptPassword.size());
  FEncryptPassword = Value;
}

void TDataSession::SetPrivateDirectory(const std::string& Value) {
  if (Value.empty()) {
    FPrivateDirectory.clear();
    return;
  }
  // Normalized before the comparison: " /tmp/work " is stored as "/tmp/work/", and setting
  // "/tmp/work" afterwards changes nothing.
  const std::string Folder = AddBS(TrimBlanks(Value));
  if (Folder != FPrivateDirectory) FPrivateDirectory = Folder;
}

// The fallback is worked out at each call, so with no private directory set the result follows the
// process's current directory.
std::string TDataSession::GetPrivateDirectory() const {
  return FPrivateDirectory.empty() ? CurrentDirectory() : FPrivateDirectory;
}

// The percentage between two progress reports, by integer division: 20 reports give 5, 30 give 3,
// and more than 100 give 0. Zero reports give 100, which also avoids the division by zero.
int32_t TDataSession::GetProgressPercent() const { return FProgress == 0 ? 100 : 100 / FProgress; }

// --- Table passwords ---

void TDataSession::AddPassword(const std::string& Value) {
  if (FIsRemote) {
    SimpleRemoteRequest(*this, REQUEST_ADDPASSWORD, [&] { PackString(Value); });
    return;
  }
  // Empty and already active passwords are ignored, which keeps the active list free of
  // duplicates.
  if (Value.empty() || CheckForPassword(Value)) return;
  // A password deleted earlier is moved back from the stack instead of being built again, so one
  // text never has two objects.
  if (TDataPassword* Stacked = GetStackPassword(Value)) {
    FPasswordStack.erase(std::find(FPasswordStack.begin(), FPasswordStack.end(), Stacked));
    FPasswordList.push_back(Stacked);
    return;
  }
  // The unique_ptr owns the object until the list has taken the pointer; if Initialize or
  // push_back throws, nothing leaks.
  auto Password = std::make_unique<TDataPassword>(this);
  Password->Initialize(Value);
  FPasswordList.push_back(Password.get());
  Password.release();
}

void TDataSession::DeletePassword(const std::string& Value) {
  if (FIsRemote) {
    SimpleRemoteRequest(*this, REQUEST_DELPASSWORD, [&] { PackString(Value); });
    return;
  }
  TDataPassword* Found = GetDataPassword(Value);
  if (!Found) return;
  FPasswordList.erase(std::find(FPasswordList.begin(), FPasswordList.end(), Found));
  // The object is retired, not freed, so pointers handed out by GetDataPassword or CheckForDigest
  // stay valid until FreeAllPasswords.
  FPasswordStack.push_back(Found);
}

void TDataSession::DeleteAllPasswords() {
  if (FIsRemote) {
    SimpleRemoteRequest(*this, REQUEST_DELALLPASSWORDS, [] {});
    return;
  }
  // Moves from the end, so active passwords A, B, C land on the stack as C, B, A.
  while (!FPasswordList.empty()) {
    FPasswordStack.push_back(FPasswordList.back());
    FPasswordList.pop_back();
  }
}

// Looks at active passwords only; one that was deleted and sits on the stack does not count.
bool TDataSession::CheckForPassword(const std::string& Value) const { return GetDataPassword(Value) != nullptr; }

TDataPassword* TDataSession::GetDataPassword(const std::string& Value) const {
  for (TDataPassword* P : FPasswordList)
    if (P->ComparePassword(Value)) return P;
  return nullptr;
}

// Returns null when no active password has this digest. The session keeps ownership of the result.
TDataPassword* TDataSession::CheckForDigest(const TMD5Digest& Value) const {
  for (TDataPassword* P : FPasswordList)
    if (P->CompareDigest(Value)) return P;
  return nullptr;
}

TDataPassword* TDataSession::GetStackPassword(const std::string& Value) const {
  for (TDataPassword* P : FPasswordStack)
    if (P->ComparePassword(Value)) return P;
  return nullptr;
}

// Frees the stack alone. Active passwords must be moved there first, as the destructor does.
void TDataSession::FreeAllPasswords() {
  while (!FPasswordStack.empty()) {
    delete FPasswordStack.back();
    FPasswordStack.pop_back();
  }
}

bool TDataSession::AskForPassword() {
  // Without a callback the answer is false, the same as when the callback itself returns false.
  if (!FPasswordCallback) return false;
  return FPasswordCallback(FPasswordClientData);
}

// --- Databases ---

TSessionDataDirectory* TDataSession::OpenDataDirectory(const std::string& DataDirectoryName,
                                                       const std::string& DataDirectoryPath,
                                                       bool KeepSharedTablesOpen, bool NoRemoteCall,
                                                       bool CompareNames) {
  auto FindByName = [&]() -> TSessionDataDirectory* {
    // A zero handle and a null object start the scan at the beginning; NextObject advances both.
    int32_t Handle = 0;
    THandleObject* Object = nullptr;
    while (FDataDirectories.NextObject(Handle, Object)) {
      auto* D = static_cast<TSessionDataDirectory*>(Object);
      if (SameName(D->FName, DataDirectoryName)) return D;
    }
    return nullptr;
  };
  auto Create = [&](const std::string& Directory) -> TSessionDataDirectory* {
    // RaiseError never returns, so the factory call below is not reached with a null pointer.
    if (!GDataDirectoryFactory) FDataEngine->RaiseError(QORVEL_OSUNKNOWN, {.DatabaseName = DataDirectoryName});
    // Held by the unique_ptr until the handle list has accepted it, so a throwing AddObject does
    // not leak the object.
    std::unique_ptr<TSessionDataDirectory> D(GDataDirectoryFactory(this, DataDirectoryName, Directory));
    FDataDirectories.AddObject(D.get(), false);
    return D.release();
  };

  if (!FIsRemote) {
    // Path "/data" gives "/data/". A blank path gives the current directory, except for the name
    // "Memory", whose folder stays empty.
    std::string Directory;
    if (!TrimBlanks(DataDirectoryPath).empty())
      Directory = AddBS(TrimBlanks(DataDirectoryPath));
    else if (!IsMemoryName(DataDirectoryName))
      Directory = CurrentDirectory();
    int32_t Handle = 0;
    THandleObject* Object = nullptr;
    while (FDataDirectories.NextObject(Handle, Object)) {
      auto* D = static_cast<TSessionDataDirectory*>(Object);
      if (!SameFolder(D->FDirectory, Directory)) continue;
      // Without CompareNames the folder alone decides, so two names for one folder share a single
      // object and its use count.
      if (CompareNames && !SameName(D->FName, DataDirectoryName)) continue;
      D->IncUseCount();
      return D;
    }
    TSessionDataDirectory* D = Create(Directory);
    D->IncUseCount();
    // Set for a new object only; a reused one above keeps the setting of its first open.
    D->FKeepTablesOpen = KeepSharedTablesOpen;
    return D;
  }

  // Works on the local list alone: nothing is sent, and FRemoteID and FReadOnly are not filled in
  // here.
  if (NoRemoteCall) {
    if (TSessionDataDirectory* D = FindByName()) {
      D->IncUseCount();
      return D;
    }
    TSessionDataDirectory* D = Create("");
    D->IncUseCount();
    D->FKeepTablesOpen = KeepSharedTablesOpen;
    return D;
  }

  StartRemoteRequest();
  try {
    CheckForConnection(true);
    SetRequestCode(REQUEST_OPENDATADIR);
    BeginPack();
    PackString(DataDirectoryName);
    // A server engine below 41700 gets the request without this item, so the packed layout depends
    // on the version.
    if (FRemoteEngineVersion >= 41700) FWire.PackBoolean(KeepSharedTablesOpen);
    EndPack();
    SendReceive();
    CheckForException();
    // The server is asked even when the name is already listed; only a new object takes its ID and
    // read-only flag from the reply.
    TSessionDataDirectory* D = FindByName();
    if (!D) {
      // The reply is read in sequence: the ID first, then the flag. Swapping the two reads would
      // misread both.
      const int32_t RemoteID = FWire.UnpackValue<int32_t>();
      const bool ReadOnly = FWire.UnpackBoolean();
      D = Create("");
      D->FRemoteID = RemoteID;
      D->FReadOnly = ReadOnly;
      D->FKeepTablesOpen = KeepSharedTablesOpen;
    }
    D->IncUseCount();
    EndRemoteRequest();
    return D;
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
}

void TDataSession::CloseDataDirectory(TSessionDataDirectory* ExistingDataDirectory, bool NoRemoteCall) {
  // The check for a zero use count keeps a surplus close from counting below zero.
  if (!ExistingDataDirectory || ExistingDataDirectory->Handle() == 0 || ExistingDataDirectory->FUseCount == 0)
    return;
  --ExistingDataDirectory->FUseCount;
  // Opened three times, a database needs three closes before it goes. One that is being reset
  // stays listed even with its count at zero.
  if (ExistingDataDirectory->FUseCount > 0 || ExistingDataDirectory->FResetting) return;
  // Taken off the list before the server is told, so a later open by name cannot find an object
  // about to be freed.
  FDataDirectories.RemoveObject(ExistingDataDirectory, false);
  // From here the object is freed on every way out, also when StartRemoteRequest throws.
  std::unique_ptr<TSessionDataDirectory> Owned(ExistingDataDirectory);
  if (FIsRemote && !NoRemoteCall) {
    StartRemoteRequest();
    try {
      CheckForConnection(true);
      SetRequestCode(REQUEST_CLOSEDATADIR);
      BeginPack();
      FWire.PackValue<int32_t>(ExistingDataDirectory->FRemoteID);
      EndPack();
      SendReceive();
      CheckForException();
    } catch (...) {
      // The local object goes regardless; the server drops its side with
      // the session.
    }
    EndRemoteRequest();
  }
  Owned->Reset(false);
}

void TDataSession::ResetDataDirectories(bool ResetCursors) {
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (FDataDirectories.NextObject(Handle, Object)) static_cast<TSessionDataDirectory*>(Object)->Reset(ResetCursors);
}

bool TDataSession::GetHasOpenDirectories() const {
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  // One step of the scan is enough: it succeeds when the list has at least one entry.
  return FDataDirectories.NextObject(Handle, Object);
}

// --- Server role and host code ---

void TDataSession::SetInsideEngine(bool Value) {
  // This check protects the saved pair: a second call with true would otherwise save again over
  // the first values.
  if (Value == FInsideEngine) return;
  FInsideEngine = Value;
  if (Value) {
    FSavedPasswordClientData = FPasswordClientData;
    FSavedPasswordCallback = FPasswordCallback;
  } else {
    // Leaving the engine brings back the saved handler, so one set through SetPasswordCallback in
    // between is lost.
    FPasswordClientData = FSavedPasswordClientData;
    FPasswordCallback = FSavedPasswordCallback;
    FSavedPasswordClientData = nullptr;
    FSavedPasswordCallback = nullptr;
  }
}

// A server's session stops counting as one while FInsideEngine is set.
bool TDataSession::GetIsServer() const { return FDataEngine && FDataEngine->FIsServer && !FInsideEngine; }

void TDataSession::SetGetPathCallback(void* ClientData, pGetPathCallback Callback) {
  FGetPathClientData = ClientData;
  FGetPathCallback = Callback;
}

void TDataSession::SetGetRightsCallback(void* ClientData, pGetRightsCallback Callback) {
  FGetRightsClientData = ClientData;
  FGetRightsCallback = Callback;
}

void TDataSession::SetCheckRightsCallback(void* ClientData, pCheckRightsCallback Callback) {
  FCheckRightsClientData = ClientData;
  FCheckRightsCallback = Callback;
}

void TDataSession::DoGetPath(const std::string& DataDirectoryName, std::string& Path) {
  // Without a callback Path keeps the value the caller passed in, so it must be initialized
  // beforehand; DoGetRights treats Rights the same way.
  if (FGetPathCallback) FGetPathCallback(FGetPathClientData, DataDirectoryName, Path);
}

void TDataSession::DoGetRights(const std::string& DataDirectoryName, uint32_t& Rights) {
  if (FGetRightsCallback) FGetRightsCallback(FGetRightsClientData, DataDirectoryName, Rights);
}

void TDataSession::DoCheckRights(TDataDirectory* DataDirectory, uint8_t RightToCheck) {
  if (FCheckRightsCallback) FCheckRightsCallback(FCheckRightsClientData, DataDirectory, RightToCheck);
}

void TDataSession::SetPasswordCallback(void* ClientData, pPasswordCallback Callback) {
  FPasswordClientData = ClientData;
  FPasswordCallback = Callback;
}

void TDataSession::SetProcedureProgressCallback(void* ClientData, pProcedureProgressCallback Callback) {
  FProcedureProgressClientData = ClientData;
  FProcedureProgressCallback = Callback;
}

void TDataSession::DoProcedureProgress(const std::string& Status, uint16_t PercentDone, bool& Abort) {
  // Abort is left untouched when no callback is set, so the caller must give it a starting value.
  if (FProcedureProgressCallback) FProcedureProgressCallback(FProcedureProgressClientData, Status, PercentDone, Abort);
}

std::string TDataSession::GetRemoteLocation() const {
  if (!FIsRemote) return "";
  // The host name wins over the address when both are set.
  return FHost.empty() ? FAddress : FHost;
}

}  // namespace qorvel
