/*
 * Passes an engine's administration calls to its TDataServer and carries the server's calls back
 * to the host's callbacks. An administration call first asks Server() for the server and, when
 * that is null, does nothing or returns zero, false or an empty list. Otherwise it goes to the
 * server or its TConfiguration, and a false result from the configuration is turned into an error
 * by RaiseServerError. Calls to the host run only for a server engine with the callback set, and
 * hand back the client data stored beside it. Both directions depend on the engine's FIsServer
 * flag.
 */
#include "engine/wire/serveradmin.h"

#include <algorithm>
#include <cstring>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/localecompare.h"
#include "foundation/threadtimer.h"

namespace qorvel {

namespace {

// Procedure and event refusals (these codes have no constant names).
constexpr uint16_t ErrorInvalidProcedure = 11299;
// Raised when a named procedure is missing, also by the rights operations, which look for the
// procedure before its user entry.
constexpr uint16_t ErrorNoProcedure = 11300;
// Raised when AddProcedure refuses the name; an empty name is caught earlier and gets
// ErrorInvalidProcedure instead.
constexpr uint16_t ErrorDuplicateProcedure = 11301;
// Raised when the procedure exists but has no rights entry for the user, so its context carries
// both names.
constexpr uint16_t ErrorNoProcedureUser = 11303;
// Raised when rights are added for a user who already has an entry; changing them goes through
// ModifyServerProcedureUser.
constexpr uint16_t ErrorDuplicateProcedureUser = 11304;
// Raised for an empty event name only; the schedule values are not checked in this layer.
constexpr uint16_t ErrorInvalidEvent = 11305;
// Raised when an event to be read, changed or deleted is not in the configuration.
constexpr uint16_t ErrorNoEvent = 11306;
// Raised when AddEvent refuses a name that passed the empty check.
constexpr uint16_t ErrorDuplicateEvent = 11307;

// The shortest connect timeout a server accepts, in seconds.
constexpr uint16_t MinConnectTimeout = 60;

// Names a server database may not take: the in-memory database and the
// name of remote query results.
bool IsReservedDatabaseName(const std::string& Name) {
  // Each reserved name is compared in turn, and the first match ends the search.
  for (const char* Reserved : {"Memory", "Remote_Query"}) {
    const std::string R = Reserved;
    // Names go through the locale comparison rather than ==, with explicit lengths; a result of 0
    // counts as a match.
    if (CompareLocaleText(0, Name.data(), Name.size(), R.data(), R.size(), true) == 0) return true;
  }
  // An empty name also ends here as not reserved, which is why AddServerDatabase tests for it
  // separately.
  return false;
}

// Marks the session as running host code while it lives.
struct TInsideEngineScope {
  // A null session is accepted and makes the whole scope do nothing, so ServerProcedure need not
  // test its argument.
  explicit TInsideEngineScope(TDataSession* Session) : FSession(Session) {
    if (FSession) FSession->SetInsideEngine(true);
  }
  // Runs on every way out of the block, an exception from the callback included, so the mark
  // cannot outlast the call. It sets false rather than an earlier value, so a session should have
  // one scope at a time.
  ~TInsideEngineScope() {
    if (FSession) FSession->SetInsideEngine(false);
  }
  // A copy would clear the mark when it is destroyed, while the first scope is still running.
  TInsideEngineScope(const TInsideEngineScope&) = delete;
  TInsideEngineScope& operator=(const TInsideEngineScope&) = delete;
  // Not owned; the session has to outlive the scope, because the destructor still calls it.
  TDataSession* FSession;
};

}  // namespace

// The cast is unchecked, so it holds only when this object is the base part of a TDataEngine. A
// TServerAdministration created on its own must not reach this method.
TDataEngine& TServerAdministration::Engine() { return static_cast<TDataEngine&>(*this); }

// Tells only what kind of engine this is; a server engine can still have an empty FServer, which
// Server() reports as null.
bool TServerAdministration::IsServerEngine() { return Engine().FIsServer; }

// The gate for the administration calls. The pointer is borrowed from FServer, so callers fetch it
// afresh in each call and do not keep it.
TDataServer* TServerAdministration::Server() { return IsServerEngine() ? Engine().FServer.get() : nullptr; }

// Adds the server's name to the caller's context and raises through the engine. Callers put no
// return after it, so they count on RaiseError not coming back: after an empty user name, for
// example, AddServerUser would otherwise go on to add the user.
void TServerAdministration::RaiseServerError(uint16_t ErrorCode, const TErrorContext& Context) {
  // The context arrives const, often as a temporary naming just the user or database, so the
  // remote name is added to a copy.
  TErrorContext Full = Context;
  // Without a server the remote name stays as the caller gave it, and the error is still raised.
  if (TDataServer* S = Server()) Full.RemoteName = S->Name();
  Engine().RaiseError(ErrorCode, Full);
}

// --- Users ---

void TServerAdministration::GetServerUserNames(std::vector<std::string>& List) {
  // Cleared before the server is looked up, so a caller without a server gets an empty list and
  // not its old contents.
  List.clear();
  if (TDataServer* S = Server()) S->Configuration().GetUserList(List);
}

// Reads a user's entry but gives back an empty password. Without a server, all the out parameters
// keep the values the caller passed in.
void TServerAdministration::GetServerUser(const std::string& UserName, std::string& UserPassword,
                                          std::string& UserDescription, bool& IsAdministrator,
                                          uint16_t& MaxConnections) {
  TDataServer* S = Server();
  if (!S) return;
  // The stored password is read with the rest but never handed out: a
  // caller that needs to change it sets a new one.
  std::string Stored;
  // The result is kept in a variable instead of being tested at once, so that the password can be
  // wiped before an error is raised.
  const bool Found = S->Configuration().GetUser(UserName, Stored, UserDescription, IsAdministrator, MaxConnections);
  // Overwrites the bytes before the string frees them. explicit_bzero is used because a plain
  // memset on memory that is about to be freed may be optimised away. It must stay ahead of the
  // raise, which leaves the function.
  if (!Stored.empty()) explicit_bzero(Stored.data(), Stored.size());
  if (!Found) RaiseServerError(QORVEL_REMOTENOUSER, {.UserName = UserName});
  // Reached only for a user that was found, so after an error the caller's password string is
  // untouched.
  UserPassword.clear();
}

// Adds a user under a new name. An empty name is refused here as invalid, so a false from the
// configuration can be reported as a duplicate.
void TServerAdministration::AddServerUser(const std::string& UserName, const std::string& UserPassword,
                                          const std::string& UserDescription, bool IsAdministrator,
                                          uint16_t MaxConnections) {
  TDataServer* S = Server();
  if (!S) return;
  // Has to come before AddUser, whose single false result could not tell an invalid name from one
  // already taken.
  if (UserName.empty()) RaiseServerError(QORVEL_REMOTEINVUSER, {.UserName = UserName});
  if (!S->Configuration().AddUser(UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections))
    RaiseServerError(QORVEL_REMOTEDUPUSER, {.UserName = UserName});
}

// UserName selects the entry and there is no parameter for a new name, so a rename takes a delete
// and an add. An empty name gets no check of its own; whatever the configuration does not find is
// reported as no user.
void TServerAdministration::ModifyServerUser(const std::string& UserName, const std::string& UserPassword,
                                             const std::string& UserDescription, bool IsAdministrator,
                                             uint16_t MaxConnections) {
  TDataServer* S = Server();
  if (!S) return;
  if (!S->Configuration().ModifyUser(UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections))
    RaiseServerError(QORVEL_REMOTENOUSER, {.UserName = UserName});
}

// Changes the password alone, for callers that cannot use ModifyServerUser without passing the
// description, administrator flag and connection limit again.
void TServerAdministration::ModifyServerUserPassword(const std::string& UserName, const std::string& UserPassword) {
  TDataServer* S = Server();
  if (!S) return;
  if (!S->Configuration().ModifyUserPassword(UserName, UserPassword))
    RaiseServerError(QORVEL_REMOTENOUSER, {.UserName = UserName});
}

// Deleting a user that is already gone raises an error, so a caller that repeats the call must
// expect it.
void TServerAdministration::DeleteServerUser(const std::string& UserName) {
  TDataServer* S = Server();
  if (!S) return;
  if (!S->Configuration().DeleteUser(UserName)) RaiseServerError(QORVEL_REMOTENOUSER, {.UserName = UserName});
}

// --- Databases and database rights ---

void TServerAdministration::GetServerDatabaseNames(std::vector<std::string>& List) {
  // As with the user names, clearing comes first so that the result is empty when there is no
  // server.
  List.clear();
  if (TDataServer* S = Server()) S->Configuration().GetAllDatabaseList(List);
}

void TServerAdministration::GetServerDatabase(const std::string& DatabaseName, std::string& DatabaseDescription,
                                              std::string& ServerPath) {
  TDataServer* S = Server();
  if (!S) return;
  if (!S->Configuration().GetDatabase(DatabaseName, DatabaseDescription, ServerPath))
    RaiseServerError(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
}

void TServerAdministration::AddServerDatabase(const std::string& DatabaseName,
                                              const std::string& DatabaseDescription,
                                              const std::string& ServerPath) {
  TDataServer* S = Server();
  if (!S) return;
  // The name is checked only when a database is added. Modify, delete and read use it to look up
  // an entry and report an unknown one as no database.
  if (DatabaseName.empty() || IsReservedDatabaseName(DatabaseName))
    RaiseServerError(QORVEL_REMOTEINVDB, {.DatabaseName = DatabaseName});
  // Must start as false: the configuration sets it when it refuses the path, and it alone decides
  // which error follows.
  bool DirectoryError = false;
  // One false result covers two refusals. A bad server path gives QORVEL_REMOTEINVDB, the same
  // code as a bad name, while a name already present gives QORVEL_REMOTEDUPDB.
  if (!S->Configuration().AddDatabase(DatabaseName, DatabaseDescription, ServerPath, DirectoryError))
    RaiseServerError(DirectoryError ? QORVEL_REMOTEINVDB : QORVEL_REMOTEDUPDB, {.DatabaseName = DatabaseName});
}

void TServerAdministration::ModifyServerDatabase(const std::string& DatabaseName,
                                                 const std::string& DatabaseDescription,
                                                 const std::string& ServerPath) {
  TDataServer* S = Server();
  if (!S) return;
  bool DirectoryError = false;
  // The flag is used as in AddServerDatabase, but without a path error the failure here means that
  // the database does not exist.
  if (!S->Configuration().ModifyDatabase(DatabaseName, DatabaseDescription, ServerPath, DirectoryError))
    RaiseServerError(DirectoryError ? QORVEL_REMOTEINVDB : QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
}

void TServerAdministration::DeleteServerDatabase(const std::string& DatabaseName) {
  TDataServer* S = Server();
  if (!S) return;
  // The Boolean result carries one meaning here, a missing entry, so no further test is needed to
  // choose the code.
  if (!S->Configuration().DeleteDatabase(DatabaseName))
    RaiseServerError(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
}

void TServerAdministration::GetServerDatabaseUserNames(const std::string& DatabaseName,
                                                       std::vector<std::string>& List) {
  // Cleared even before the database is looked up, so the caller's old names are gone also when
  // the missing database raises an error.
  List.clear();
  TDataServer* S = Server();
  if (!S) return;
  if (!S->Configuration().GetDatabaseUserList(DatabaseName, List))
    RaiseServerError(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
}

namespace {

// The database of a rights operation must exist before its entry is asked
// about.
bool DatabaseExists(TConfiguration& Configuration, const std::string& DatabaseName) {
  // The lookup needs somewhere to put its values; they are dropped and only the result is used.
  std::string Description, Path;
  return Configuration.GetDatabase(DatabaseName, Description, Path);
}

// The counterpart of DatabaseExists for procedure rights. Reading the entry serves as the test,
// since the configuration has no separate call for existence.
bool ProcedureExists(TConfiguration& Configuration, const std::string& ProcedureName) {
  std::string Description;
  return Configuration.GetProcedure(ProcedureName, Description);
}

}  // namespace

void TServerAdministration::GetServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                                  uint32_t& UserRights) {
  TDataServer* S = Server();
  if (!S) return;
  // Without this test, a missing database would come back as false from GetDatabaseUser and be
  // reported as a missing user.
  if (!DatabaseExists(S->Configuration(), DatabaseName)) RaiseServerError(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
  if (!S->Configuration().GetDatabaseUser(DatabaseName, AuthorizedUser, UserRights))
    RaiseServerError(QORVEL_REMOTENODBUSER, {.UserName = AuthorizedUser, .DatabaseName = DatabaseName});
}

// Gives a user rights on a database. A missing database and an existing entry raise different
// codes; RightsToAssign is passed on unchecked.
void TServerAdministration::AddServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                                  uint32_t RightsToAssign) {
  TDataServer* S = Server();
  if (!S) return;
  if (!DatabaseExists(S->Configuration(), DatabaseName)) RaiseServerError(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
  // The database was found just above, so false is taken to mean that this user already has an
  // entry.
  if (!S->Configuration().AddDatabaseUser(DatabaseName, AuthorizedUser, RightsToAssign))
    RaiseServerError(QORVEL_REMOTEDUPDBUSER, {.UserName = AuthorizedUser, .DatabaseName = DatabaseName});
}

void TServerAdministration::ModifyServerDatabaseUser(const std::string& DatabaseName,
                                                     const std::string& AuthorizedUser, uint32_t RightsToAssign) {
  TDataServer* S = Server();
  if (!S) return;
  if (!DatabaseExists(S->Configuration(), DatabaseName)) RaiseServerError(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
  // Passes RightsToAssign as the new value without reading the old one, so a caller that wants to
  // add a single right must first fetch the current ones with GetServerDatabaseUser.
  if (!S->Configuration().ModifyDatabaseUser(DatabaseName, AuthorizedUser, RightsToAssign))
    RaiseServerError(QORVEL_REMOTENODBUSER, {.UserName = AuthorizedUser, .DatabaseName = DatabaseName});
}

void TServerAdministration::DeleteServerDatabaseUser(const std::string& DatabaseName,
                                                     const std::string& AuthorizedUser) {
  TDataServer* S = Server();
  if (!S) return;
  if (!DatabaseExists(S->Configuration(), DatabaseName)) RaiseServerError(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
  // Both names go into the error, since the missing thing is the pairing of user and database.
  if (!S->Configuration().DeleteDatabaseUser(DatabaseName, AuthorizedUser))
    RaiseServerError(QORVEL_REMOTENODBUSER, {.UserName = AuthorizedUser, .DatabaseName = DatabaseName});
}

// --- Server procedures and procedure rights ---

void TServerAdministration::GetServerProcedureNames(std::vector<std::string>& List) {
  List.clear();
  if (TDataServer* S = Server()) S->Configuration().GetAllProcedureList(List);
}

void TServerAdministration::GetServerProcedure(const std::string& ProcedureName,
                                               std::string& ProcedureDescription) {
  TDataServer* S = Server();
  if (!S) return;
  if (!S->Configuration().GetProcedure(ProcedureName, ProcedureDescription))
    RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
}

void TServerAdministration::AddServerProcedure(const std::string& ProcedureName,
                                               const std::string& ProcedureDescription) {
  TDataServer* S = Server();
  if (!S) return;
  // Only an empty name is refused; unlike databases, procedures have no list of reserved names
  // here.
  if (ProcedureName.empty()) RaiseServerError(ErrorInvalidProcedure, {.ProcedureName = ProcedureName});
  if (!S->Configuration().AddProcedure(ProcedureName, ProcedureDescription))
    RaiseServerError(ErrorDuplicateProcedure, {.ProcedureName = ProcedureName});
}

void TServerAdministration::ModifyServerProcedure(const std::string& ProcedureName,
                                                  const std::string& ProcedureDescription) {
  TDataServer* S = Server();
  if (!S) return;
  // ProcedureName is the key and stays as it is; the description is the only value this call can
  // change.
  if (!S->Configuration().ModifyProcedure(ProcedureName, ProcedureDescription))
    RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
}

void TServerAdministration::DeleteServerProcedure(const std::string& ProcedureName) {
  TDataServer* S = Server();
  if (!S) return;
  if (!S->Configuration().DeleteProcedure(ProcedureName))
    RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
}

void TServerAdministration::GetServerProcedureUserNames(const std::string& ProcedureName,
                                                        std::vector<std::string>& List) {
  List.clear();
  TDataServer* S = Server();
  if (!S) return;
  // The list was emptied above, so it holds this procedure's users alone and nothing from an
  // earlier call.
  if (!S->Configuration().GetProcedureUserList(ProcedureName, List))
    RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
}

void TServerAdministration::GetServerProcedureUser(const std::string& ProcedureName,
                                                   const std::string& AuthorizedUser, uint32_t& UserRights) {
  TDataServer* S = Server();
  if (!S) return;
  // Tested first so that a missing procedure raises ErrorNoProcedure, leaving ErrorNoProcedureUser
  // for a missing user entry.
  if (!ProcedureExists(S->Configuration(), ProcedureName)) RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
  if (!S->Configuration().GetProcedureUser(ProcedureName, AuthorizedUser, UserRights))
    RaiseServerError(ErrorNoProcedureUser, {.UserName = AuthorizedUser, .ProcedureName = ProcedureName});
}

void TServerAdministration::AddServerProcedureUser(const std::string& ProcedureName,
                                                   const std::string& AuthorizedUser, uint32_t RightsToAssign) {
  TDataServer* S = Server();
  if (!S) return;
  if (!ProcedureExists(S->Configuration(), ProcedureName)) RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
  // Follows the same two steps as AddServerDatabaseUser: the procedure is known to exist, so false
  // is read as a duplicate entry.
  if (!S->Configuration().AddProcedureUser(ProcedureName, AuthorizedUser, RightsToAssign))
    RaiseServerError(ErrorDuplicateProcedureUser, {.UserName = AuthorizedUser, .ProcedureName = ProcedureName});
}

void TServerAdministration::ModifyServerProcedureUser(const std::string& ProcedureName,
                                                      const std::string& AuthorizedUser, uint32_t RightsToAssign) {
  TDataServer* S = Server();
  if (!S) return;
  if (!ProcedureExists(S->Configuration(), ProcedureName)) RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
  // This never creates an entry: a user without one gets ErrorNoProcedureUser and has to be added
  // first.
  if (!S->Configuration().ModifyProcedureUser(ProcedureName, AuthorizedUser, RightsToAssign))
    RaiseServerError(ErrorNoProcedureUser, {.UserName = AuthorizedUser, .ProcedureName = ProcedureName});
}

void TServerAdministration::DeleteServerProcedureUser(const std::string& ProcedureName,
                                                      const std::string& AuthorizedUser) {
  TDataServer* S = Server();
  if (!S) return;
  if (!ProcedureExists(S->Configuration(), ProcedureName)) RaiseServerError(ErrorNoProcedure, {.ProcedureName = ProcedureName});
  // Removes the user's entry for this one procedure; the procedure and the user account are not
  // touched by this call.
  if (!S->Configuration().DeleteProcedureUser(ProcedureName, AuthorizedUser))
    RaiseServerError(ErrorNoProcedureUser, {.UserName = AuthorizedUser, .ProcedureName = ProcedureName});
}

// --- Scheduled events ---

void TServerAdministration::GetServerEventNames(std::vector<std::string>& List) {
  List.clear();
  if (TDataServer* S = Server()) S->Configuration().GetEventList(List);
}

void TServerAdministration::GetServerEvent(const std::string& EventName, std::string& EventDescription,
                                           uint8_t& EventRunType, TDateTime& EventStartDate,
                                           TDateTime& EventEndDate, TDateTime& EventStartTime,
                                           TDateTime& EventEndTime, uint16_t& EventInterval, TEventDays& EventDays,
                                           uint8_t& EventDayOfMonth, uint8_t& EventDayOfWeek,
                                           TEventMonths& EventMonths, TDateTime& EventLastRun) {
  TDataServer* S = Server();
  if (!S) return;
  // GetEvent requires a place for this flag, but the method has no parameter for it, so the value
  // ends here.
  bool InProgress = false;  // the server's own business
  if (!S->Configuration().GetEvent(EventName, EventDescription, EventRunType, EventStartDate, EventEndDate,
                                   EventStartTime, EventEndTime, EventInterval, EventDays, EventDayOfMonth,
                                   EventDayOfWeek, EventMonths, EventLastRun, InProgress))
    RaiseServerError(ErrorNoEvent, {.EventName = EventName});
}

void TServerAdministration::AddServerEvent(const std::string& EventName, const std::string& EventDescription,
                                           uint8_t EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                           TDateTime EventStartTime, TDateTime EventEndTime,
                                           uint16_t EventInterval, const TEventDays& EventDays,
                                           uint8_t EventDayOfMonth, uint8_t EventDayOfWeek,
                                           const TEventMonths& EventMonths) {
  TDataServer* S = Server();
  if (!S) return;
  // The only check on the event in this method. Run type, dates, interval, days and months go to
  // the configuration as given; run type 5 with an interval of 30, for example, asks for a run
  // every 30 minutes.
  if (EventName.empty()) RaiseServerError(ErrorInvalidEvent, {.EventName = EventName});
  if (!S->Configuration().AddEvent(EventName, EventDescription, EventRunType, EventStartDate, EventEndDate,
                                   EventStartTime, EventEndTime, EventInterval, EventDays, EventDayOfMonth,
                                   EventDayOfWeek, EventMonths))
    RaiseServerError(ErrorDuplicateEvent, {.EventName = EventName});
}

void TServerAdministration::ModifyServerEvent(const std::string& EventName, const std::string& EventDescription,
                                              uint8_t EventRunType, TDateTime EventStartDate,
                                              TDateTime EventEndDate, TDateTime EventStartTime,
                                              TDateTime EventEndTime, uint16_t EventInterval,
                                              const TEventDays& EventDays, uint8_t EventDayOfMonth,
                                              uint8_t EventDayOfWeek, const TEventMonths& EventMonths) {
  TDataServer* S = Server();
  if (!S) return;
  // Passes the full schedule, so a caller changing one value must supply the others too, usually
  // from GetServerEvent. The last run time has no parameter and cannot be set this way.
  if (!S->Configuration().ModifyEvent(EventName, EventDescription, EventRunType, EventStartDate, EventEndDate,
                                      EventStartTime, EventEndTime, EventInterval, EventDays, EventDayOfMonth,
                                      EventDayOfWeek, EventMonths))
    RaiseServerError(ErrorNoEvent, {.EventName = EventName});
}

void TServerAdministration::DeleteServerEvent(const std::string& EventName) {
  TDataServer* S = Server();
  if (!S) return;
  // Works by name alone and does not ask whether the event is running at the moment.
  if (!S->Configuration().DeleteEvent(EventName)) RaiseServerError(ErrorNoEvent, {.EventName = EventName});
}

// --- Settings, listeners, sessions, clock ---

void TServerAdministration::GetServerConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                                            uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires,
                                            uint16_t& MaxDeadSessions, std::string& TempDirectory,
                                            std::vector<std::string>& AuthorizedAddresses,
                                            std::vector<std::string>& BlockedAddresses) {
  // The address lists are added to by GetServer and are not cleared here, unlike the name lists
  // above, so callers should pass empty ones. Without a server nothing is written to the out
  // parameters.
  if (TDataServer* S = Server())
    S->Configuration().GetServer(DenyLogins, MaxConnections, ConnectTimeout, DeadSessionInterval,
                                 DeadSessionExpires, MaxDeadSessions, TempDirectory, AuthorizedAddresses,
                                 BlockedAddresses);
}

void TServerAdministration::ModifyServerConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                                               uint16_t DeadSessionInterval, uint16_t DeadSessionExpires,
                                               uint16_t MaxDeadSessions, const std::string& TempDirectory,
                                               const std::vector<std::string>& AuthorizedAddresses,
                                               const std::vector<std::string>& BlockedAddresses) {
  TDataServer* S = Server();
  if (!S) return;
  // A timeout below the minimum is raised without an error: 30 is stored as 60, while 180 stays
  // 180. Reading the settings back can therefore give a different value from the one passed in.
  S->Configuration().ModifyServer(DenyLogins, MaxConnections, std::max(ConnectTimeout, MinConnectTimeout),
                                  DeadSessionInterval, DeadSessionExpires, MaxDeadSessions, TempDirectory,
                                  AuthorizedAddresses, BlockedAddresses);
  // The timer keeps its own interval, so it is set as well as the configuration. The setting is in
  // seconds and the timer in milliseconds: 30 becomes 30000, and the largest value, 65535, becomes
  // 65535000, which fits in 32 bits.
  S->DeadSessionTimer().SetInterval(static_cast<uint32_t>(DeadSessionInterval) * 1000u);
}

void TServerAdministration::StartAdminServer() {
  // The admin listener is controlled separately from the main one, so administration can stay
  // reachable while the main server is stopped.
  if (TDataServer* S = Server()) S->StartAdminServer();
}

void TServerAdministration::StopAdminServer() {
  if (TDataServer* S = Server()) S->StopAdminServer();
}

void TServerAdministration::StartMainServer() {
  // The server reports its start back through ServerStart, so the host's start callback can run as
  // a result of this call.
  if (TDataServer* S = Server()) S->StartMainServer();
}

void TServerAdministration::StopMainServer() {
  // The stop is reported back through ServerStop, which still needs FServer to be set at that
  // point.
  if (TDataServer* S = Server()) S->StopMainServer();
}

TDateTime TServerAdministration::GetServerUTCDateTime() {
  TDataServer* S = Server();
  // Zero stands for no server; it is not a reading of the clock.
  return S ? S->GetUTCDateTime() : 0;
}

int64_t TServerAdministration::GetServerUpTime() {
  TDataServer* S = Server();
  // Two results mean that nothing is running: 0 when there is no server, and -1 from a server
  // whose main listener is stopped. A running one also gives 0 during its first second.
  return S ? S->GetUpTime() : 0;
}

double TServerAdministration::GetServerMemoryUsage() {
  TDataServer* S = Server();
  return S ? S->GetMemoryUsage() : 0;
}

int32_t TServerAdministration::GetServerSessionCount() {
  TDataServer* S = Server();
  // Counts disconnected sessions that are kept for reconnection too, so it can be higher than the
  // connected count.
  return S ? S->GetServerSessionCount() : 0;
}

int32_t TServerAdministration::GetServerConnectedSessionCount() {
  TDataServer* S = Server();
  return S ? S->GetConnectedServerSessionCount() : 0;
}

// Lets a caller list the sessions by counting SessionNum up from 1 until the result is false. With
// no server the first call already gives false and leaves the out parameters alone.
bool TServerAdministration::GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                                                 TDateTime& LastConnectedOn, std::string& UserName,
                                                 std::string& UserAddress, bool& IsEncryptedSession,
                                                 std::string& LastUserAddress) {
  TDataServer* S = Server();
  return S && S->GetServerSessionInfo(SessionNum, SessionID, CreatedOn, LastConnectedOn, UserName, UserAddress,
                                      IsEncryptedSession, LastUserAddress);
}

bool TServerAdministration::DisconnectServerSession(int32_t SessionID) {
  TDataServer* S = Server();
  // An unknown session gives false and not an error, as does a missing server, so the caller
  // cannot tell the two apart.
  return S && S->DisconnectServerSession(SessionID);
}

bool TServerAdministration::RemoveServerSession(int32_t SessionID) {
  TDataServer* S = Server();
  // The test of S comes first because && stops there, so a null server is never called.
  return S && S->RemoveServerSession(SessionID);
}

// --- Calls from the server to the host ---

void TServerAdministration::ServerStart() {
  // Does not look at FServer, so a start can be reported even while that pointer is still empty.
  if (IsServerEngine() && FServerStartCallback) FServerStartCallback(FServerStartClientData);
}

void TServerAdministration::ServerStop() {
  // Unlike ServerStart this also needs FServer, so a stop that arrives when the engine holds no
  // server does not reach the host.
  if (IsServerEngine() && Engine().FServer && FServerStopCallback) FServerStopCallback(FServerStopClientData);
}

void TServerAdministration::LogServerEvent(const TDataLogRecord& LogRecord) {
  if (!IsServerEngine() || !FServerLogEventCallback) return;
  // The callback is given this local copy and not the caller's record. It is gone when the method
  // returns, so a host that wants the data later must keep its own.
  const TDataLogRecord Copy = LogRecord;
  FServerLogEventCallback(FServerLogEventClientData, Copy);
}

int32_t TServerAdministration::GetServerLogCount() {
  // Without a callback the log counts as empty, so a caller that loops up to this count reads no
  // records.
  if (!IsServerEngine() || !FServerLogCountCallback) return 0;
  return FServerLogCountCallback(FServerLogCountClientData);
}

TDataLogRecord TServerAdministration::GetServerLogRecord(int32_t Number) {
  // Value-initialised so that the caller gets a defined record when there is no callback, or when
  // the callback fills in only part of it.
  TDataLogRecord Record{};
  if (IsServerEngine() && FServerLogRecordCallback) FServerLogRecordCallback(FServerLogRecordClientData, Number, Record);
  return Record;
}

// Asks the host for an object to go with a new connection and returns its pointer unchanged. Null
// also means that no callback is set, so callers must not take it as a refusal.
TObject* TServerAdministration::ServerConnect(bool IsEncrypted, const std::string& ConnectAddress) {
  if (!IsServerEngine() || !FServerConnectCallback) return nullptr;
  return FServerConnectCallback(FServerConnectClientData, IsEncrypted, ConnectAddress);
}

void TServerAdministration::ServerReconnect(bool IsEncrypted, const std::string& ConnectAddress, TObject* UserData) {
  // UserData goes through untested, so the host's callback has to be ready for null, which
  // ServerConnect can return.
  if (IsServerEngine() && FServerReconnectCallback)
    FServerReconnectCallback(FServerReconnectClientData, IsEncrypted, ConnectAddress, UserData);
}

void TServerAdministration::ServerLogin(const std::string& UserName, TObject* UserData) {
  if (IsServerEngine() && FServerLoginCallback) FServerLoginCallback(FServerLoginClientData, UserName, UserData);
}

// Takes the pointer by reference, unlike the other session calls, so that the host can change or
// clear the caller's own pointer at logout.
void TServerAdministration::ServerLogout(TObject*& UserData) {
  if (IsServerEngine() && FServerLogoutCallback) FServerLogoutCallback(FServerLogoutClientData, UserData);
}

// Passes the address of the last connection along with the host's object; the pointer is by value
// here, so the caller's copy stays as it was.
void TServerAdministration::ServerDisconnect(TObject* UserData, const std::string& LastConnectAddress) {
  if (IsServerEngine() && FServerDisconnectCallback)
    FServerDisconnectCallback(FServerDisconnectClientData, UserData, LastConnectAddress);
}

// Completed is not set here. If there is no callback, or the callback leaves it alone, the value
// the caller put in stands, so it must be initialised before the call.
void TServerAdministration::ServerScheduledEvent(const std::string& EventName, bool& Completed) {
  if (IsServerEngine() && FServerScheduledEventCallback)
    FServerScheduledEventCallback(FServerScheduledEventClientData, EventName, Completed);
}

void TServerAdministration::ServerProcedure(TDataSession* DataSession, const std::string& ProcedureName,
                                            uint16_t InParamCount, const TFieldDefinition* const* InParamDefinitions,
                                            const uint8_t* InRecordBuffer, uint16_t& OutParamCount,
                                            TParamDefinitionList& OutParamDefinitions,
                                            std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                                            TParamBlobList& OutBlobBuffers) {
  // All outputs are reset before the first return, so without a callback the caller sees an empty
  // result and not that of an earlier procedure. The callback can likewise rely on empty lists and
  // zero counts.
  OutParamCount = 0;
  OutParamDefinitions.clear();
  OutRecordBuffer.reset();
  OutBlobCount = 0;
  OutBlobBuffers.clear();
  if (!IsServerEngine() || !FServerProcedureCallback) return;
  // Starts after the early return, so the session is marked only when host code really runs, and
  // ends after the callback returns or throws.
  TInsideEngineScope Inside(DataSession);
  // The counts and the containers are filled separately by the host; nothing here checks that
  // OutParamCount agrees with OutParamDefinitions, or OutBlobCount with OutBlobBuffers.
  FServerProcedureCallback(FServerProcedureClientData, DataSession, ProcedureName, InParamCount,
                           InParamDefinitions, InRecordBuffer, OutParamCount, OutParamDefinitions, OutRecordBuffer,
                           OutBlobCount, OutBlobBuffers);
}

// --- Callback setters ---

#define QORVEL_SERVER_CALLBACK_SETTER(Name, Type)                                        \
  void TServerAdministration::Set##Name##Callback(void* ClientData, Type Callback) { \
    F##Name##ClientData = ClientData;                                                \
    F##Name##Callback = Callback;                                                    \
  }

// Defines SetServerStartCallback, which stores FServerStartClientData and then
// FServerStartCallback, the pair that ServerStart reads. The name is pasted into the method and
// both fields, so each line below needs members spelled to match. A null callback turns that call
// off again.
QORVEL_SERVER_CALLBACK_SETTER(ServerStart, pServerNotifyCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerStop, pServerNotifyCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerLogEvent, pServerLogEventCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerLogCount, pServerLogCountCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerLogRecord, pServerLogRecordCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerConnect, pServerConnectCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerReconnect, pServerReconnectCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerLogin, pServerLoginCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerLogout, pServerLogoutCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerDisconnect, pServerDisconnectCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerScheduledEvent, pServerScheduledEventCallback)
QORVEL_SERVER_CALLBACK_SETTER(ServerProcedure, pServerProcedureCallback)

#undef QORVEL_SERVER_CALLBACK_SETTER

}  // namespace qorvel
