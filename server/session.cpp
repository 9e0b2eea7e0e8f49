/*
 * Keeps a client's state apart from the connection that currently serves it, and answers the
 * engine's questions about paths and rights from the server configuration. The base class enters
 * the session table on construction, leaves it on destruction, and guards the connection's details
 * with one field mutex; the session lock, held in the table, is separate and covers whole
 * requests. The database session adds an engine session, whose callbacks lead back here with the
 * session as their client data, and two handle tables. Its destructor works in order of use:
 * statements, cursors, engine session.
 */
#include "server/session.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/ansicase.h"
#include "server/configuration.h"
#include "cursor/datacursor.h"
#include "server/sessiontable.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// A new GUID in braced text form: 128 random bits with the version-4 and
// variant bits set. It is what proves a reconnecting client's claim to a
// session, so the bits come from the kernel's generator, never from a
// guessable one.
std::string NewGUIDText() {
  uint64_t Bits[2];
  uint8_t* Bytes = reinterpret_cast<uint8_t*>(Bits);
  size_t Got = 0;
  while (Got < sizeof Bits) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal. If the first
    // call gives 10 bytes, the next asks for the remaining 6 at offset 10.
    const ssize_t N = ::getrandom(Bytes + Got, sizeof Bits - Got, 0);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("No random bytes for a session id");
    }
    Got += static_cast<size_t>(N);
  }
  uint64_t A = Bits[0], B = Bits[1];
  // The third group of the text starts with 4, the version. The top two bits of B become 10, so
  // the fourth group starts with 8, 9, A or B. For example, a low word of 0xB123 in A becomes
  // 0x4123.
  A = (A & ~0xF000ull) | 0x4000ull;
  B = (B & ~(3ull << 62)) | (2ull << 62);
  // The text takes 38 characters with braces and dashes, and 39 with the closing zero.
  char Text[40];
  std::snprintf(Text, sizeof Text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(A >> 32),
                static_cast<unsigned>((A >> 16) & 0xFFFF), static_cast<unsigned>(A & 0xFFFF),
                static_cast<unsigned>(B >> 48), static_cast<unsigned long long>(B & 0xFFFFFFFFFFFFull));
  return Text;
}

bool IsMemoryName(const std::string& Name) { return SameConfigName(Name, "Memory"); }

}  // namespace

// -- TBaseSession ---------------------------------------------------------------

TBaseSession::TBaseSession(TSessionTable& Table, bool AcquireLock, bool IncludeInScans)
    : FTable(Table),
      FCreated(Now()),
      FLastConnected(FCreated),
      FIncludeInScans(IncludeInScans),
      FUserUniqueID(NewGUIDText()) {
  // Done last, when every field has its value, because other threads can find the session from
  // this call on. If making the id throws, the session has never been in the table.
  FTable.AddSession(this, AcquireLock);
}

TBaseSession::~TBaseSession() { FTable.RemoveSession(this, FReleaseLockOnFree); }

void TBaseSession::Connect(TSessionConnection* ConnectThread) {
  ConnectThread->SetSessionHandle(Handle());
  std::lock_guard Guard(FFieldsSection);
  FThread = ConnectThread;
  // Both addresses start out equal. The user address is cleared when the connection goes, while
  // the last address stays to show where the client was.
  FUserAddress = FLastAddress = ConnectThread->ClientAddress();
  FUserProcess = ConnectThread->ClientProcess();
  FUserThread = ConnectThread->ClientThread();
  FUserVersion = ConnectThread->ClientVersion();
  FIsEncrypted = ConnectThread->ClientEncrypted();
  FLastConnected = Now();
}

// The mutex is not recursive and Thread() takes it, so the connection is fetched and closed before
// the guard below. A session without a connection is left as it is, and its last connected time
// does not move.
void TBaseSession::CloseAndClear() {
  TSessionConnection* Bound = Thread();
  if (Bound == nullptr) return;
  Bound->CloseConnection();
  Bound->SetSessionHandle(0);
  std::lock_guard Guard(FFieldsSection);
  FLastConnected = Now();
  FUserAddress.clear();
  FIsEncrypted = false;
  FThread = nullptr;
}

// Without a user there is nothing to come back to, so the end of the connection is reported as a
// logout. A logged-in session reports a disconnect, and only while connected, so a second call
// gives no second notice. The notice goes out before the fields are cleared, so its receiver can
// still read the address.
void TBaseSession::Disconnect() {
  if (UserName().empty()) {
    DisplayLogout();
    CloseAndClear();
  } else if (Connected()) {
    DisplayDisconnect();
    CloseAndClear();
  }
}

void TBaseSession::Lock(uint32_t WaitCount, uint32_t WaitTime) { FTable.LockSession(this, WaitCount, WaitTime); }
bool TBaseSession::TryLock(uint32_t WaitCount, uint32_t WaitTime) {
  return FTable.TryLockSession(this, WaitCount, WaitTime);
}
void TBaseSession::Unlock() { FTable.UnlockSession(this); }

void TBaseSession::CancelProgress() {
  // The lock is held across the close, so FThread cannot be cleared or replaced between the test
  // and the call.
  std::lock_guard Guard(FFieldsSection);
  if (FThread != nullptr) FThread->CloseConnection();
}

bool TBaseSession::Connected() const { return Thread() != nullptr; }
TSessionConnection* TBaseSession::Thread() const {
  std::lock_guard Guard(FFieldsSection);
  return FThread;
}
TDateTime TBaseSession::LastConnected() const {
  std::lock_guard Guard(FFieldsSection);
  return FLastConnected;
}
bool TBaseSession::IsEncrypted() const {
  std::lock_guard Guard(FFieldsSection);
  return FIsEncrypted;
}
std::string TBaseSession::UserName() const {
  std::lock_guard Guard(FFieldsSection);
  return FUserName;
}
void TBaseSession::SetUserName(const std::string& Value) {
  std::lock_guard Guard(FFieldsSection);
  FUserName = Value;
}
std::string TBaseSession::UserAddress() const {
  std::lock_guard Guard(FFieldsSection);
  return FUserAddress;
}
std::string TBaseSession::LastAddress() const {
  std::lock_guard Guard(FFieldsSection);
  return FLastAddress;
}
std::string TBaseSession::UserProcess() const {
  std::lock_guard Guard(FFieldsSection);
  return FUserProcess;
}
int32_t TBaseSession::UserThread() const {
  std::lock_guard Guard(FFieldsSection);
  return FUserThread;
}
int64_t TBaseSession::UserVersion() const {
  std::lock_guard Guard(FFieldsSection);
  return FUserVersion;
}

// -- TServerSession -------------------------------------------------------------

TServerSession::TServerSession(TSessionTable& Table, bool AcquireLock, TServerConfiguration& Configuration,
                               TSessionNotices* Notices)
    : TBaseSession(Table, AcquireLock, true), FConfiguration(Configuration), FNotices(Notices) {
  try {
    FDataSession = DataEngine()->StartDataSession();
    std::error_code Ignored;
    // An absolute path does not depend on later changes of the working directory. On an error the
    // result is empty and stays so; otherwise it ends in one slash, so "/srv/tmp" becomes
    // "/srv/tmp/".
    std::string Private = std::filesystem::absolute(FConfiguration.TemporaryDirectory(), Ignored).string();
    if (!Private.empty() && Private.back() != '/') Private += '/';
    FDataSession->SetPrivateDirectory(Private);
    // The engine hands this pointer back as ClientData. It must be a TServerSession pointer, since
    // the callbacks cast it back unchecked.
    FDataSession->SetGetPathCallback(this, GetPathCallback);
    FDataSession->SetGetRightsCallback(this, GetRightsCallback);
    FDataSession->SetCheckRightsCallback(this, CheckRightsCallback);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the engine session
    // has to be closed here.
    if (FDataSession != nullptr) DataEngine()->CloseDataSession(FDataSession);
    // AcquireLock is passed on so that a lock taken at registration is released with the entry.
    FTable.RemoveSession(this, AcquireLock);
    throw;
  }
}

namespace {

// A statement's result cursor, registered for the cursor requests, leaves
// the cursor table before its statement frees it.
void ForgetResult(TServerSession& Session, const TQueryStatement& Statement) {
  TDataCursor* Result = Statement.GetResultTable();
  // Handle 0 means the result was never registered. Comparing the pointers as well makes sure the
  // entry is this cursor and not another one under the same number.
  if (Result != nullptr && Result->Handle() != 0 && Session.FindDataCursor(Result->Handle()) == Result)
    Session.RemoveDataCursor(Result);
}

}  // namespace

TServerSession::~TServerSession() {
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (FQueryStatements.NextObject(Handle, Object)) ForgetResult(*this, *static_cast<TQueryStatement*>(Object));
  // A statement may hold cursors of its own, and both use the databases.
  FQueryStatements.FreeObjects();
  FDataCursors.FreeObjects();
  if (FDataSession != nullptr) DataEngine()->CloseDataSession(FDataSession);
}

int32_t TServerSession::AddQueryStatement(TQueryStatement* Statement) {
  return FQueryStatements.AddObject(Statement, false);
}
void TServerSession::RemoveQueryStatement(TQueryStatement* Statement) { FQueryStatements.RemoveObject(Statement, false); }
TQueryStatement* TServerSession::FindQueryStatement(int32_t Handle) const {
  return static_cast<TQueryStatement*>(FQueryStatements.FindObject(Handle));
}
int32_t TServerSession::AddDataCursor(TDataCursor* Cursor) { return FDataCursors.AddObject(Cursor, false); }
void TServerSession::RemoveDataCursor(TDataCursor* Cursor) { FDataCursors.RemoveObject(Cursor, false); }
TDataCursor* TServerSession::FindDataCursor(int32_t Handle) const {
  return static_cast<TDataCursor*>(FDataCursors.FindObject(Handle));
}
// Walks all registered statements, so the cost grows with their number; a request that is about to
// free a cursor can ask here first.
bool TServerSession::IsStatementResult(const TDataCursor* Cursor) const {
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (FQueryStatements.NextObject(Handle, Object))
    if (static_cast<TQueryStatement*>(Object)->GetResultTable() == Cursor) return true;
  return false;
}
void TServerSession::AddClientOpen(const TDataDirectory* DataDirectory) { ++FClientOpens[DataDirectory]; }

// Opens are counted for each database. After two opens the first close leaves 1, the second
// removes the entry, and a third finds none and returns false. Because zero counts are erased, an
// entry that exists is at least 1.
bool TServerSession::RemoveClientOpen(const TDataDirectory* DataDirectory) {
  auto It = FClientOpens.find(DataDirectory);
  if (It == FClientOpens.end()) return false;
  if (--It->second == 0) FClientOpens.erase(It);
  return true;
}

TDataDirectory* TServerSession::FindDataDirectory(int32_t Handle) const {
  // The checked cast gives null both for an unknown handle and for an object of another type.
  return dynamic_cast<TDataDirectory*>(FDataSession->FDataDirectories.FindObject(Handle));
}

void TServerSession::Connect(TSessionConnection* ConnectThread) {
  TBaseSession::Connect(ConnectThread);
  // The engine session has its own copy of the address, which must follow each change of
  // connection; after a disconnect that cleared the address it becomes empty.
  FDataSession->FAddress = UserAddress();
}

void TServerSession::Disconnect() {
  TBaseSession::Disconnect();
  FDataSession->FAddress = UserAddress();
}

void TServerSession::DisplayConnect() {
  if (FNotices != nullptr) FNotices->SessionConnect(*this);
}
void TServerSession::DisplayReconnect() {
  if (FNotices != nullptr) FNotices->SessionReconnect(*this);
}
void TServerSession::DisplayLogin() {
  if (FNotices != nullptr) FNotices->SessionLogin(*this);
}
void TServerSession::DisplayLogout() {
  if (FNotices != nullptr) FNotices->SessionLogout(*this);
}
void TServerSession::DisplayDisconnect() {
  if (FNotices != nullptr) FNotices->SessionDisconnect(*this);
}

// A process text "app.exe:12" gives "app_exe_12". An empty text gives "_", so the folder name is
// never empty and file patterns built on it stay inside a folder. The cast to unsigned char is
// needed because isalnum is undefined for negative values.
std::string TServerSession::MemoryFolder() const {
  std::string Folder = UserProcess();
  for (char& C : Folder)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '-' && C != '_') C = '_';
  return Folder.empty() ? std::string("_") : Folder;
}

void TServerSession::RemoveOwnMemoryTables() const {
  TDataEngine* E = DataEngine();
  const std::string Folder = MemoryFolder() + "/";
  // Data, index and blob files each come in four forms: live, temporary, upgrade and backup. A new
  // form needs its extension here, or its files stay behind.
  for (const std::string* Extension :
       {&E->FDataExtension, &E->FDataTempExtension, &E->FDataUpgradeExtension, &E->FDataBackupExtension,
        &E->FIndexExtension, &E->FIndexTempExtension, &E->FIndexUpgradeExtension, &E->FIndexBackupExtension,
        &E->FBlobExtension, &E->FBlobTempExtension, &E->FBlobUpgradeExtension, &E->FBlobBackupExtension}) {
    std::vector<std::string> Files;
    E->GetFileNames(true, Folder + "*" + *Extension, true, true, Files);
    // A file still open stays.
    for (const std::string& File : Files) E->DeleteFile(File, true);
  }
}

void TServerSession::CheckRight(const TDataDirectory& DataDirectory, uint8_t Right) const {
  // Rights is a bit mask with one bit for each right. For right 3 and a mask of 8, 8 >> 3 & 1 is 1
  // and the call returns; with a mask of 7 it is 0 and the error is raised. Numbers above 10 are
  // refused before the shift, whatever the mask.
  if (Right <= 10 && (DataDirectory.ServerRights() >> Right & 1u) != 0) return;
  TErrorContext Context;
  Context.UserName = UserName();
  Context.DatabaseName = DataDirectory.FName;
  DataEngine()->RaiseError(QORVEL_REMOTENOTAUTH, Context);
}

void TServerSession::GetPathCallback(void* ClientData, const std::string& DataDirectoryName, std::string& Path) {
  auto* Session = static_cast<TServerSession*>(ClientData);
  // Every client process keeps in-memory tables of its own.
  if (IsMemoryName(DataDirectoryName)) {
    Path = Session->MemoryFolder();
    return;
  }
  // One error covers every failed lookup, and it carries the name the client used, not a path.
  if (!Session->FConfiguration.CheckForDatabase(Session->UserName(), DataDirectoryName, Path)) {
    TErrorContext Context;
    Context.DatabaseName = DataDirectoryName;
    DataEngine()->RaiseError(QORVEL_REMOTENODB, Context);
  }
}

void TServerSession::GetRightsCallback(void* ClientData, const std::string& DataDirectoryName, uint32_t& Rights) {
  auto* Session = static_cast<TServerSession*>(ClientData);
  // The in-memory database belongs to the client's own process and has no entry in the
  // configuration to consult, so it gets full rights.
  Rights = IsMemoryName(DataDirectoryName)
               ? TServerConfiguration::GetAdminRights()
               : Session->FConfiguration.GetDatabaseRights(Session->UserName(), DataDirectoryName);
}

void TServerSession::CheckRightsCallback(void* ClientData, TDataDirectory* DataDirectory, uint8_t RightToCheck) {
  static_cast<TServerSession*>(ClientData)->CheckRight(*DataDirectory, RightToCheck);
}

}  // namespace qorvel
