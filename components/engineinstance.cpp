// Settings, activation and the session list of the engine instance.
#include "engine/engineinstance.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "components/enginewarnings.h"
#include "engine/dataengine.h"
#include "engine/wire/wiremessage.h"
#include "host/stringlist.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

const char* const SEngineActive = "Cannot perform this operation when the engine is active";
const char* const SEngineInactive = "Cannot perform this operation when the engine is not active";

// The sizes are compared first because std::equal reads as many characters of B as A has; a
// shorter B would be read past its end. The cast to unsigned char is needed because std::tolower
// is undefined for negative values, which a plain char above 127 can have.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

// An extension always begins with the separator; an empty one stays empty
// (no extension at all).
std::string WithSeparator(const std::string& Value) {
  // Setters normalise with this before they compare, so "dat" becomes ".dat" and counts as no
  // change when ".dat" is already stored. The empty test must come first: it keeps Value[0] from
  // being looked at when there is no extension.
  return Value.empty() || Value[0] == '.' ? Value : "." + Value;
}

}  // namespace

// The common shape of a setter of a setting the engine object holds: equal
// values do nothing, a change needs an inactive engine.
#define QORVEL_SETTING(Name, Type, Field, Rule, Push)         \
  void TQORVELEngineInstance::Set##Name(Type Value) {         \
    Rule;                                                    \
    if (Value == Field) return;                               \
    CheckInactive();                                          \
    Field = Value;                                            \
    Push;                                                     \
  }

// Rule runs before the comparison, so limits apply to what is compared and stored: a data buffer
// size of 100 is raised to 8192, and if 8192 is already set the call returns without looking at
// the engine's state. A real change raises on an active engine before either copy is touched.
// Settings with an empty Push, such as the lock file name and the server settings, live only in
// this object until SetActive hands them to the engine object.
QORVEL_SETTING(EngineType, TEngineType, FEngineType, (void)0, FHandle->FIsServer = Value == TEngineType::etServer)
QORVEL_SETTING(EngineSignature, const std::string&, FEngineSignature, (void)0, FHandle->SetSignature(Value))
QORVEL_SETTING(LargeFileSupport, bool, FLargeFileSupport, (void)0, FHandle->FLargeFileSupport = Value)
QORVEL_SETTING(LockFileName, const std::string&, FLockFileName, (void)0, (void)0)
QORVEL_SETTING(MaxTableDataBufferSize, int32_t, FMaxTableDataBufferSize, Value = std::max(Value, 8192),
               FHandle->FMaxDataBufferSize = Value)
QORVEL_SETTING(MaxTableDataBufferCount, int32_t, FMaxTableDataBufferCount, Value = std::max(Value, 16),
               FHandle->FMaxDataBufferCount = Value)
QORVEL_SETTING(MaxTableIndexBufferSize, int32_t, FMaxTableIndexBufferSize, Value = std::max(Value, 32768),
               FHandle->FMaxIndexBufferSize = Value)
QORVEL_SETTING(MaxTableIndexBufferCount, int32_t, FMaxTableIndexBufferCount, Value = std::max(Value, 8),
               FHandle->FMaxIndexBufferCount = Value)
QORVEL_SETTING(MaxTableBlobBufferSize, int32_t, FMaxTableBlobBufferSize, Value = std::max(Value, 8192),
               FHandle->FMaxBlobBufferSize = Value)
QORVEL_SETTING(MaxTableBlobBufferCount, int32_t, FMaxTableBlobBufferCount, Value = std::max(Value, 32),
               FHandle->FMaxBlobBufferCount = Value)
#define QORVEL_EXTENSION(Name, Field, EngineField)                                              \
  void TQORVELEngineInstance::Set##Name(const std::string& Given) {                             \
    const std::string Value = WithSeparator(Given);                                             \
    if (Value == Field) return;                                                                 \
    CheckInactive();                                                                            \
    Field = Value;                                                                              \
    FHandle->EngineField = Value;                                                               \
  }
QORVEL_EXTENSION(TableDataExtension, FTableDataExtension, FDataExtension)
QORVEL_EXTENSION(TableIndexExtension, FTableIndexExtension, FIndexExtension)
QORVEL_EXTENSION(TableBlobExtension, FTableBlobExtension, FBlobExtension)
QORVEL_EXTENSION(TableDataBackupExtension, FTableDataBackupExtension, FDataBackupExtension)
QORVEL_EXTENSION(TableIndexBackupExtension, FTableIndexBackupExtension, FIndexBackupExtension)
QORVEL_EXTENSION(TableBlobBackupExtension, FTableBlobBackupExtension, FBlobBackupExtension)
QORVEL_EXTENSION(TableDataUpgradeExtension, FTableDataUpgradeExtension, FDataUpgradeExtension)
QORVEL_EXTENSION(TableIndexUpgradeExtension, FTableIndexUpgradeExtension, FIndexUpgradeExtension)
QORVEL_EXTENSION(TableBlobUpgradeExtension, FTableBlobUpgradeExtension, FBlobUpgradeExtension)
QORVEL_EXTENSION(TableDataTempExtension, FTableDataTempExtension, FDataTempExtension)
QORVEL_EXTENSION(TableIndexTempExtension, FTableIndexTempExtension, FIndexTempExtension)
QORVEL_EXTENSION(TableBlobTempExtension, FTableBlobTempExtension, FBlobTempExtension)
#undef QORVEL_EXTENSION
QORVEL_SETTING(CreateTempTablesInDatabase, bool, FCreateTempTablesInDatabase, (void)0,
               FHandle->FTempTablesInDataDirectory = Value)
QORVEL_SETTING(TableReadLockWaitTime, uint16_t, FTableReadLockWaitTime, (void)0, FHandle->FReadLockWaitTime = Value)
QORVEL_SETTING(TableReadLockRetryCount, uint16_t, FTableReadLockRetryCount, (void)0,
               FHandle->FReadLockRetries = Value)
QORVEL_SETTING(TableWriteLockWaitTime, uint16_t, FTableWriteLockWaitTime, (void)0,
               FHandle->FWriteLockWaitTime = Value)
QORVEL_SETTING(TableWriteLockRetryCount, uint16_t, FTableWriteLockRetryCount, (void)0,
               FHandle->FWriteLockRetries = Value)
QORVEL_SETTING(TableTransLockWaitTime, uint16_t, FTableTransLockWaitTime, (void)0,
               FHandle->FTransLockWaitTime = Value)
QORVEL_SETTING(TableTransLockRetryCount, uint16_t, FTableTransLockRetryCount, (void)0,
               FHandle->FTransLockRetries = Value)
QORVEL_SETTING(ServerName, const std::string&, FServerName, (void)0, (void)0)
QORVEL_SETTING(ServerDescription, const std::string&, FServerDescription, (void)0, (void)0)
QORVEL_SETTING(ServerMainAddress, const std::string&, FServerMainAddress, (void)0, (void)0)
QORVEL_SETTING(ServerMainPort, int32_t, FServerMainPort, (void)0, (void)0)
QORVEL_SETTING(ServerMainThreadCacheSize, int32_t, FServerMainThreadCacheSize, (void)0, (void)0)
QORVEL_SETTING(ServerAdminAddress, const std::string&, FServerAdminAddress, (void)0, (void)0)
QORVEL_SETTING(ServerAdminPort, int32_t, FServerAdminPort, (void)0, (void)0)
QORVEL_SETTING(ServerAdminThreadCacheSize, int32_t, FServerAdminThreadCacheSize, (void)0, (void)0)
QORVEL_SETTING(ServerEncryptedOnly, bool, FServerEncryptedOnly, (void)0, (void)0)
QORVEL_SETTING(ServerEncryptionPassword, const std::string&, FServerEncryptionPassword, (void)0, (void)0)
QORVEL_SETTING(ServerConfigFileName, const std::string&, FServerConfigFileName, (void)0, (void)0)
QORVEL_SETTING(ServerConfigPassword, const std::string&, FServerConfigPassword, (void)0, (void)0)
#undef QORVEL_SETTING

// A threshold above 100 percent is refused quietly: the old value stays and
// is written to the engine object again.
void TQORVELEngineInstance::SetTableFilterIndexThreshhold(uint8_t Value) {
  if (Value == FTableFilterIndexThreshhold) return;
  // The state is checked before the range, so 150 on an active engine raises an error, while on an
  // inactive one it is dropped.
  CheckInactive();
  if (Value <= 100) FTableFilterIndexThreshhold = Value;
  FHandle->FFilterIndexThreshhold = FTableFilterIndexThreshhold;
}

// A read lock count of 0 would let no reader in: it is ignored.
void TQORVELEngineInstance::SetTableMaxReadLockCount(uint16_t Value) {
  if (Value == FTableMaxReadLockCount) return;
  // Initialize stores 100 and this setter stores no 0, so a 0 differs from the held count and
  // comes this far: on an active engine it raises instead of being ignored.
  CheckInactive();
  if (Value != 0) FTableMaxReadLockCount = Value;
  FHandle->FMaxReadLockCount = FTableMaxReadLockCount;
}

// One password left at the built-in value is enough for true; both must be changed for false.
bool TQORVELEngineInstance::UsesDefaultServerPasswords() const {
  return FServerEncryptionPassword == WireDefaultEncryptPassword || FServerConfigPassword == WireDefaultEncryptPassword;
}

// Puts each setting back to its default by writing the fields directly. The setters would not do:
// they skip equal values, which could leave the engine object without its copy, and they refuse an
// active engine. No such check is made here.
void TQORVELEngineInstance::Initialize() {
  std::lock_guard Guard(FSection);
  FEngineType = TEngineType::etClient;
  FHandle->FIsServer = false;
  FEngineSignature = DefaultEngineSignature;
  FHandle->SetSignature(FEngineSignature);
  FLargeFileSupport = false;
  FHandle->FLargeFileSupport = false;
  FFilterRecordCounts = true;
  FLockFileName = "qorvel.lck";
  // From here on one statement sets both copies. Assignment runs from right to left, so the field
  // takes the default first and the engine object then takes the field's value; keep the pairs
  // together when a default changes, or the two will disagree.
  FHandle->FMaxDataBufferSize = FMaxTableDataBufferSize = 32768;
  FHandle->FMaxDataBufferCount = FMaxTableDataBufferCount = 8192;
  FHandle->FMaxIndexBufferSize = FMaxTableIndexBufferSize = 65536;
  FHandle->FMaxIndexBufferCount = FMaxTableIndexBufferCount = 8192;
  FHandle->FMaxBlobBufferSize = FMaxTableBlobBufferSize = 32768;
  FHandle->FMaxBlobBufferCount = FMaxTableBlobBufferCount = 8192;
  FHandle->FDataExtension = FTableDataExtension = ".dat";
  FHandle->FIndexExtension = FTableIndexExtension = ".idx";
  FHandle->FBlobExtension = FTableBlobExtension = ".blb";
  FHandle->FDataBackupExtension = FTableDataBackupExtension = ".dbk";
  FHandle->FIndexBackupExtension = FTableIndexBackupExtension = ".ibk";
  FHandle->FBlobBackupExtension = FTableBlobBackupExtension = ".bbk";
  FHandle->FDataUpgradeExtension = FTableDataUpgradeExtension = ".dup";
  FHandle->FIndexUpgradeExtension = FTableIndexUpgradeExtension = ".iup";
  FHandle->FBlobUpgradeExtension = FTableBlobUpgradeExtension = ".bup";
  // Temporary tables share the extensions of ordinary tables by default, so the extension does not
  // tell them apart.
  FHandle->FDataTempExtension = FTableDataTempExtension = ".dat";
  FHandle->FIndexTempExtension = FTableIndexTempExtension = ".idx";
  FHandle->FBlobTempExtension = FTableBlobTempExtension = ".blb";
  FHandle->FTempTablesInDataDirectory = FCreateTempTablesInDatabase = false;
  FHandle->FFilterIndexThreshhold = FTableFilterIndexThreshhold = 1;
  FHandle->FReadLockWaitTime = FTableReadLockWaitTime = 3;
  // 32768 fits the unsigned 16-bit type the setter takes, but would not fit a signed one, whose
  // limit is 32767.
  FHandle->FReadLockRetries = FTableReadLockRetryCount = 32768;
  FHandle->FWriteLockWaitTime = FTableWriteLockWaitTime = 3;
  FHandle->FWriteLockRetries = FTableWriteLockRetryCount = 32768;
  FHandle->FTransLockWaitTime = FTableTransLockWaitTime = 3;
  FHandle->FTransLockRetries = FTableTransLockRetryCount = 32768;
  FHandle->FMaxReadLockCount = FTableMaxReadLockCount = 100;
  // The server settings have no counterpart written here; SetActive passes them on as arguments.
  FServerName = "HUBSVC";
  FServerDescription = "QORVEL Database Server";
  FServerMainAddress.clear();
  FServerMainPort = 12005;
  FServerMainThreadCacheSize = 10;
  FServerAdminAddress.clear();
  FServerAdminPort = 12006;
  FServerAdminThreadCacheSize = 1;
  FServerEncryptedOnly = false;
  FServerEncryptionPassword = WireDefaultEncryptPassword;
  FServerConfigFileName = "hubsvc.scf";
  FServerConfigPassword = WireDefaultEncryptPassword;
  // Handlers installed earlier are dropped, so they have to be set after this call.
  FOnStartup = nullptr;
  FOnShutdown = nullptr;
}

// The engine object's own flag is the only record of activity read here, so there is no second
// flag to keep in step. SetActive calls this while it holds FSection, so that lock must allow the
// same thread to take it again.
bool TQORVELEngineInstance::GetActive() {
  std::lock_guard Guard(FSection);
  return FHandle->FInitialized;
}

void TQORVELEngineInstance::CheckActive() {
  if (!GetActive()) throw EDatabaseError(SEngineInactive);
}

// The setters call this after their equality test and before they store anything. Giving a setting
// its current value is therefore accepted on an active engine, and a refused change leaves the old
// value in both copies.
void TQORVELEngineInstance::CheckInactive() {
  if (GetActive()) throw EDatabaseError(SEngineActive);
}

// Switches the engine on or off with FSection held throughout, so another thread asking GetActive
// waits for the whole switch instead of seeing it half done. Asking for the present state returns
// early, and no handler runs a second time.
void TQORVELEngineInstance::SetActive(bool Value) {
  std::lock_guard Guard(FSection);
  if (Value == GetActive()) return;
  if (Value) {
    // The startup handler runs while the engine is still inactive, so it can still use the
    // setters. Whatever it sets is seen by the password test and by the Initialize call below;
    // running it later would make those changes raise.
    if (FOnStartup) FOnStartup(*this);
    // The built-in passwords protect nothing: say so once per process, never
    // naming them.
    if (FEngineType == TEngineType::etServer && UsesDefaultServerPasswords())
      WarnOnce(TEngineWarning::DefaultServerPassword,
               "the server runs with a built-in default encryption or configuration password; set "
               "ServerEncryptionPassword and ServerConfigPassword");
    // This is where the settings that the setters only stored reach the engine object. The
    // arguments are positional and several neighbours share a type, so a swapped pair would
    // compile without complaint.
    FHandle->Initialize(FLockFileName, FServerName, FServerDescription, FServerMainAddress, FServerMainPort,
                        FServerMainThreadCacheSize, FServerAdminAddress, FServerAdminPort,
                        FServerAdminThreadCacheSize, FServerEncryptedOnly, FServerEncryptionPassword,
                        FServerConfigFileName, FServerConfigPassword);
    // The servers are started only after Initialize has returned, the administration server before
    // the main one. The engine type is not tested here, so both calls are made for a client engine
    // too.
    FHandle->StartAdminServer();
    FHandle->StartMainServer();
  } else {
    // Sessions are closed while the engine object is still set up, then it is reset. The shutdown
    // handler comes last, the mirror image of startup, where the handler runs first.
    CloseAllSessions();
    FHandle->Reset();
    if (FOnShutdown) FOnShutdown(*this);
  }
}

// ---------------------------------------------------------------------------
// Session list

void TQORVELEngineInstance::AddSession(TRegisteredSession* Session) {
  std::lock_guard Guard(FSessionSection);
  // The first session to enter an empty list is marked as the default. The list keeps plain
  // pointers and does not own the sessions.
  if (FSessions.empty()) Session->MarkDefault();
  FSessions.push_back(Session);
}

// Takes out each entry for this session and keeps the others in order; an unknown session changes
// nothing. The session itself is not deleted, and it must be removed before it is destroyed, or
// the list would keep a dangling pointer.
void TQORVELEngineInstance::RemoveSession(TRegisteredSession* Session) {
  std::lock_guard Guard(FSessionSection);
  FSessions.erase(std::remove(FSessions.begin(), FSessions.end(), Session), FSessions.end());
}

// The lock is held while sessions close, and a closing session may call RemoveSession on the same
// thread, so FSessionSection must allow repeated locking.
void TQORVELEngineInstance::CloseAllSessions() {
  std::lock_guard Guard(FSessionSection);
  for (size_t I = FSessions.size(); I-- > 0;) {
    if (I >= FSessions.size()) continue;  // a session may leave the list as it closes
    // A session that wraps an acquired one is left as it is and may still be in the list
    // afterwards.
    if (!FSessions[I]->WrapsAcquiredSession()) FSessions[I]->DeactivateSession();
  }
}

int TQORVELEngineInstance::GetSessionCount() {
  std::lock_guard Guard(FSessionSection);
  return static_cast<int>(FSessions.size());
}

// The lock covers only the lookup. The list can change between GetSessionCount and this call, so
// an index that was valid a moment ago may raise; the caller must also see to it that the returned
// session stays alive.
TRegisteredSession* TQORVELEngineInstance::GetSession(int Index) {
  std::lock_guard Guard(FSessionSection);
  if (Index < 0 || static_cast<size_t>(Index) >= FSessions.size())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FSessions[static_cast<size_t>(Index)];
}

TRegisteredSession* TQORVELEngineInstance::FindSession(const std::string& Name) {
  std::lock_guard Guard(FSessionSection);
  // An empty name stands for the session at the front, the earliest added of those still listed,
  // or nullptr when there is none.
  if (Name.empty()) return FSessions.empty() ? nullptr : FSessions.front();
  for (TRegisteredSession* S : FSessions)
    if (SameText(S->RegisteredName(), Name)) return S;
  return nullptr;
}

// The raising form of FindSession. An empty name also works here, and raises only when the list is
// empty.
TRegisteredSession* TQORVELEngineInstance::GetSessionByName(const std::string& Name) {
  TRegisteredSession* S = FindSession(Name);
  if (!S) throw EDatabaseError("Session name '" + Name + "' is not valid");
  return S;
}

void TQORVELEngineInstance::GetSessionNames(TStringList& List) {
  // The lock is held for the whole copy, so the names come from one state of the list.
  std::lock_guard Guard(FSessionSection);
  List.Clear();
  for (TRegisteredSession* S : FSessions) List.Add(S->RegisteredName());
}

// Hands out the lowest free number, counting from 0. With the flags true, false, true it returns
// 1; with true, true it finds none free, adds a third flag and returns 2.
int32_t TQORVELEngineInstance::GetSessionNumber() {
  std::lock_guard Guard(FSessionSection);
  auto Free = std::find(FSessionNumbers.begin(), FSessionNumbers.end(), false);
  // The number is worked out before push_back, which may move the flags and make Free invalid.
  const auto Number = static_cast<int32_t>(Free - FSessionNumbers.begin());
  if (Free == FSessionNumbers.end()) FSessionNumbers.push_back(true);
  else *Free = true;
  return Number;
}

// Frees a number for the next GetSessionNumber, so the holder must be done with it. Numbers that
// lie outside the flags are ignored, and the flags are not shortened.
void TQORVELEngineInstance::PutSessionNumber(int32_t Number) {
  std::lock_guard Guard(FSessionSection);
  if (Number >= 0 && static_cast<size_t>(Number) < FSessionNumbers.size())
    FSessionNumbers[static_cast<size_t>(Number)] = false;
}

}  // namespace qorvel
