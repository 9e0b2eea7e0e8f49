// Local server administration through the engine component: the engine
// object's server operations, with the lists, rights sets and schedule days
// of the component layer on this side. Nothing travels over a wire.
#include <vector>

#include "components/engine.h"
#include "components/session.h"
#include "engine/dataengine.h"

namespace qorvel {

namespace {

// The engine object, once the engine is active.
TDataEngine& ActiveEngine() {
  // The check has to come first, because the return dereferences the engine pointer without
  // testing it. The methods below reach the engine only through this helper, so a new operation
  // should do the same rather than call DataEngine() directly.
  EngineInstance()->CheckActive();
  return *DataEngine();
}

// Callers collect the engine's answer in a plain vector and come here after the engine call has
// returned, so the component list is rewritten in one go. The names keep the order of the vector,
// and an empty vector leaves an empty list.
void ReplaceList(TStringList& List, const std::vector<std::string>& Names) {
  List.Clear();
  for (const auto& Name : Names) List.Add(Name);
}

// The opposite direction of ReplaceList, used when ModifyServerConfig hands component lists to the
// engine. The names are copied by index from 0 to Count() - 1, so order and duplicates are kept
// and an empty list gives an empty vector.
std::vector<std::string> ListNames(const TStringList& List) {
  std::vector<std::string> Names;
  Names.reserve(static_cast<size_t>(List.Count()));
  for (int32_t I = 0; I < List.Count(); ++I) Names.push_back(List.Strings(I));
  return Names;
}

}  // namespace

// -- Users ---------------------------------------------------------------------

void TQORVELEngine::GetServerUserNames(TStringList& List) {
  // The engine fills this local instead of the caller's list, so an exception from the engine
  // leaves List with its earlier contents.
  std::vector<std::string> Names;
  ActiveEngine().GetServerUserNames(Names);
  ReplaceList(List, Names);
}

// The engine writes the password into a local that dies with the call, while the description, the
// administrator flag and the connection limit go straight into the caller's variables. A caller
// that reads a user here and passes the values on to ModifyServerUser therefore passes an empty
// password unless it supplies one itself.
void TQORVELEngine::GetServerUser(const std::string& UserName, std::string& UserPassword,
                                  std::string& UserDescription, bool& IsAdministrator, uint16_t& MaxConnections) {
  TDataEngine& E = ActiveEngine();
  std::string Password;
  E.GetServerUser(UserName, Password, UserDescription, IsAdministrator, MaxConnections);
  // A stored password is never handed out.
  UserPassword.clear();
}

// Forwards the values as they are, the password included; no check for an empty name or an
// existing user happens on this side, so such cases are settled by the engine's operation.
void TQORVELEngine::AddServerUser(const std::string& UserName, const std::string& UserPassword,
                                  const std::string& UserDescription, bool IsAdministrator,
                                  uint16_t MaxConnections) {
  ActiveEngine().AddServerUser(UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections);
}

// Takes the full set of user fields, with no way at this level to mark one as unchanged. A caller
// that wants to alter a single field has to supply the current values of the others too.
void TQORVELEngine::ModifyServerUser(const std::string& UserName, const std::string& UserPassword,
                                     const std::string& UserDescription, bool IsAdministrator,
                                     uint16_t MaxConnections) {
  ActiveEngine().ModifyServerUser(UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections);
}

// Spares the caller from supplying the description, the administrator flag and the connection
// limit, which ModifyServerUser would need alongside the password.
void TQORVELEngine::ModifyServerUserPassword(const std::string& UserName, const std::string& UserPassword) {
  ActiveEngine().ModifyServerUserPassword(UserName, UserPassword);
}

void TQORVELEngine::DeleteServerUser(const std::string& UserName) { ActiveEngine().DeleteServerUser(UserName); }

// -- Databases -------------------------------------------------------------------

void TQORVELEngine::GetServerDatabaseNames(TStringList& List) {
  // Same pattern as for the user names: the list is replaced only once the engine has answered.
  std::vector<std::string> Names;
  ActiveEngine().GetServerDatabaseNames(Names);
  ReplaceList(List, Names);
}

// Both results are bound by reference to the engine call, without locals in between, so whatever
// the engine has written before an exception stays in the caller's strings.
void TQORVELEngine::GetServerDatabase(const std::string& DatabaseName, std::string& DatabaseDescription,
                                      std::string& ServerPath) {
  ActiveEngine().GetServerDatabase(DatabaseName, DatabaseDescription, ServerPath);
}

// Name, description and path are three strings in a row, so swapped arguments would still compile;
// the order here is the one ModifyServerDatabase uses as well.
void TQORVELEngine::AddServerDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                      const std::string& ServerPath) {
  ActiveEngine().AddServerDatabase(DatabaseName, DatabaseDescription, ServerPath);
}

// DatabaseName selects the entry and there is no parameter for a new name, so this call offers no
// renaming.
void TQORVELEngine::ModifyServerDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                         const std::string& ServerPath) {
  ActiveEngine().ModifyServerDatabase(DatabaseName, DatabaseDescription, ServerPath);
}

void TQORVELEngine::DeleteServerDatabase(const std::string& DatabaseName) {
  ActiveEngine().DeleteServerDatabase(DatabaseName);
}

void TQORVELEngine::GetServerDatabaseUserNames(const std::string& DatabaseName, TStringList& List) {
  std::vector<std::string> Names;
  TDataEngine& E = ActiveEngine();
  // Cleared after the active check but before the engine call. If the engine then throws, for
  // instance over the database name, the caller is left with an empty list and not with the users
  // of a database asked about earlier. If the check itself throws, the list is untouched.
  List.Clear();
  E.GetServerDatabaseUserNames(DatabaseName, Names);
  ReplaceList(List, Names);
}

// The component layer holds rights as a set, the engine as a 32-bit integer. The set is converted
// to an integer, offered to the engine by reference and converted back afterwards.
void TQORVELEngine::GetServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                          TDatabaseRights& UserRights) {
  TDataEngine& E = ActiveEngine();
  // Starts from the caller's set, which an engine that answers nothing keeps.
  uint32_t Rights = TQORVELSession::DatabaseRightsToInteger(UserRights);
  E.GetServerDatabaseUser(DatabaseName, AuthorizedUser, Rights);
  // Assigned only after the engine call returns, so an exception leaves the caller's set as it
  // was.
  UserRights = TQORVELSession::IntegerToDatabaseRights(Rights);
}

// The rights set is packed by the same conversion that GetServerDatabaseUser uses, so a set
// written here and read back there goes through matching functions.
void TQORVELEngine::AddServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                          const TDatabaseRights& RightsToAssign) {
  ActiveEngine().AddServerDatabaseUser(DatabaseName, AuthorizedUser,
                                       TQORVELSession::DatabaseRightsToInteger(RightsToAssign));
}

// Passes the complete set given by the caller, not a difference. To add one right to a user, a
// caller first reads the present set with GetServerDatabaseUser, extends it and passes the result
// here.
void TQORVELEngine::ModifyServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                             const TDatabaseRights& RightsToAssign) {
  ActiveEngine().ModifyServerDatabaseUser(DatabaseName, AuthorizedUser,
                                          TQORVELSession::DatabaseRightsToInteger(RightsToAssign));
}

void TQORVELEngine::DeleteServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser) {
  ActiveEngine().DeleteServerDatabaseUser(DatabaseName, AuthorizedUser);
}

// -- Procedures ------------------------------------------------------------------

void TQORVELEngine::GetServerProcedureNames(TStringList& List) {
  // The local vector again shields List from an engine call that fails.
  std::vector<std::string> Names;
  ActiveEngine().GetServerProcedureNames(Names);
  ReplaceList(List, Names);
}

// The description is the only value a procedure entry gives back here; its users and their rights
// are read through the procedure user methods below.
void TQORVELEngine::GetServerProcedure(const std::string& ProcedureName, std::string& ProcedureDescription) {
  ActiveEngine().GetServerProcedure(ProcedureName, ProcedureDescription);
}

void TQORVELEngine::AddServerProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) {
  ActiveEngine().AddServerProcedure(ProcedureName, ProcedureDescription);
}

void TQORVELEngine::ModifyServerProcedure(const std::string& ProcedureName,
                                          const std::string& ProcedureDescription) {
  ActiveEngine().ModifyServerProcedure(ProcedureName, ProcedureDescription);
}

void TQORVELEngine::DeleteServerProcedure(const std::string& ProcedureName) {
  ActiveEngine().DeleteServerProcedure(ProcedureName);
}

void TQORVELEngine::GetServerProcedureUserNames(const std::string& ProcedureName, TStringList& List) {
  std::vector<std::string> Names;
  TDataEngine& E = ActiveEngine();
  // Emptied ahead of the engine call for the same reason as the database user list: after a
  // failure no names of another procedure remain in it.
  List.Clear();
  E.GetServerProcedureUserNames(ProcedureName, Names);
  ReplaceList(List, Names);
}

// Works like GetServerDatabaseUser, including the start from the caller's set, but with the
// procedure conversions. The two kinds of rights have separate set types and conversion pairs;
// both integers are uint32_t, so the compiler would not notice a mix-up of the packed values.
void TQORVELEngine::GetServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                           TProcedureRights& UserRights) {
  TDataEngine& E = ActiveEngine();
  uint32_t Rights = TQORVELSession::ProcedureRightsToInteger(UserRights);
  E.GetServerProcedureUser(ProcedureName, AuthorizedUser, Rights);
  UserRights = TQORVELSession::IntegerToProcedureRights(Rights);
}

// The set becomes an integer through ProcedureRightsToInteger, the counterpart of the conversion
// used when the rights are read.
void TQORVELEngine::AddServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                           const TProcedureRights& RightsToAssign) {
  ActiveEngine().AddServerProcedureUser(ProcedureName, AuthorizedUser,
                                        TQORVELSession::ProcedureRightsToInteger(RightsToAssign));
}

// As with database users, the whole set is passed, so rights to be kept must be included in
// RightsToAssign.
void TQORVELEngine::ModifyServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                              const TProcedureRights& RightsToAssign) {
  ActiveEngine().ModifyServerProcedureUser(ProcedureName, AuthorizedUser,
                                           TQORVELSession::ProcedureRightsToInteger(RightsToAssign));
}

void TQORVELEngine::DeleteServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser) {
  ActiveEngine().DeleteServerProcedureUser(ProcedureName, AuthorizedUser);
}

// -- Scheduled events --------------------------------------------------------------

void TQORVELEngine::GetServerEventNames(TStringList& List) {
  // Collected apart from List, which changes only after a successful call.
  std::vector<std::string> Names;
  ActiveEngine().GetServerEventNames(Names);
  ReplaceList(List, Names);
}

// Run type, day of month and day of week cross to the engine as bytes and need converting both
// ways. The dates, the times, the interval and the sets of days and months are passed by reference
// and filled in by the engine directly.
void TQORVELEngine::GetServerEvent(const std::string& EventName, std::string& EventDescription,
                                   TEventRunType& EventRunType, TDateTime& EventStartDate, TDateTime& EventEndDate,
                                   TDateTime& EventStartTime, TDateTime& EventEndTime, uint16_t& EventInterval,
                                   TEventDays& EventDays, TEventDayOfMonth& EventDayOfMonth,
                                   TEventDayOfWeek& EventDayOfWeek, TEventMonths& EventMonths,
                                   TDateTime& EventLastRun) {
  TDataEngine& E = ActiveEngine();
  // Start from the caller's values, which an engine that answers nothing
  // keeps.
  uint8_t RunType = EventRunType;
  // The ToWire helpers serve here only to get the byte form that the engine's interface takes; the
  // call itself stays in the process.
  uint8_t DayOfMonth = DayOfMonthToWire(EventDayOfMonth);
  uint8_t DayOfWeek = DayOfWeekToWire(EventDayOfWeek);
  // An exception here leaves the three converted values of the caller unchanged, since they are
  // assigned below, while those passed by reference may already have been written.
  E.GetServerEvent(EventName, EventDescription, RunType, EventStartDate, EventEndDate, EventStartTime, EventEndTime,
                   EventInterval, EventDays, DayOfMonth, DayOfWeek, EventMonths, EventLastRun);
  // The enum turns into a byte implicitly on the way in, but a byte does not turn back into an
  // enum by itself, hence the explicit conversion here.
  EventRunType = WireToRunType(RunType);
  EventDayOfMonth = WireToDayOfMonth(DayOfMonth);
  EventDayOfWeek = WireToDayOfWeek(DayOfWeek);
}

// The four TDateTime values follow one another as start date, end date, start time, end time. They
// share one type, so exchanging two of them compiles without complaint; keep this order in step
// with ModifyServerEvent and GetServerEvent.
void TQORVELEngine::AddServerEvent(const std::string& EventName, const std::string& EventDescription,
                                   TEventRunType EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                   TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                   const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,
                                   TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths) {
  ActiveEngine().AddServerEvent(EventName, EventDescription, EventRunType, EventStartDate, EventEndDate,
                                EventStartTime, EventEndTime, EventInterval, EventDays,
                                DayOfMonthToWire(EventDayOfMonth), DayOfWeekToWire(EventDayOfWeek), EventMonths);
}

// Passes the full schedule in the same order and byte forms as AddServerEvent. There is no last
// run parameter, although GetServerEvent returns one, so that value cannot be set from here.
void TQORVELEngine::ModifyServerEvent(const std::string& EventName, const std::string& EventDescription,
                                      TEventRunType EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                      TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                      const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,
                                      TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths) {
  ActiveEngine().ModifyServerEvent(EventName, EventDescription, EventRunType, EventStartDate, EventEndDate,
                                   EventStartTime, EventEndTime, EventInterval, EventDays,
                                   DayOfMonthToWire(EventDayOfMonth), DayOfWeekToWire(EventDayOfWeek), EventMonths);
}

void TQORVELEngine::DeleteServerEvent(const std::string& EventName) { ActiveEngine().DeleteServerEvent(EventName); }

// -- Settings, log, listeners, clock, sessions -----------------------------------------

void TQORVELEngine::GetServerConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                                    uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires,
                                    uint16_t& MaxDeadSessions, std::string& TempDirectory,
                                    TStringList& AuthorizedAddresses, TStringList& BlockedAddresses) {
  TDataEngine& E = ActiveEngine();
  // Only the two address lists need locals, because the engine works with vectors; the other
  // settings are written into the caller's variables by the engine itself.
  std::vector<std::string> Authorized, Blocked;
  E.GetServerConfig(DenyLogins, MaxConnections, ConnectTimeout, DeadSessionInterval, DeadSessionExpires,
                    MaxDeadSessions, TempDirectory, Authorized, Blocked);
  // Both vectors have the same type, so the pairing matters: authorized addresses go to the first
  // list, blocked ones to the second. Neither list changes if the engine call throws.
  ReplaceList(AuthorizedAddresses, Authorized);
  ReplaceList(BlockedAddresses, Blocked);
}

// Writes the configuration as a whole. A caller that wants to change one setting reads the others
// with GetServerConfig first and hands them back, or they are overwritten with whatever it passes.
// The five uint16_t values stand side by side, so their order needs care.
void TQORVELEngine::ModifyServerConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                                       uint16_t DeadSessionInterval, uint16_t DeadSessionExpires,
                                       uint16_t MaxDeadSessions, const std::string& TempDirectory,
                                       const TStringList& AuthorizedAddresses, const TStringList& BlockedAddresses) {
  ActiveEngine().ModifyServerConfig(DenyLogins, MaxConnections, ConnectTimeout, DeadSessionInterval,
                                    DeadSessionExpires, MaxDeadSessions, TempDirectory,
                                    ListNames(AuthorizedAddresses), ListNames(BlockedAddresses));
}

int32_t TQORVELEngine::GetServerLogCount() { return ActiveEngine().GetServerLogCount(); }

// Number goes to the engine unchecked by this layer, and the record comes back by value, so the
// caller holds its own copy.
TLogRecord TQORVELEngine::GetServerLogRecord(int32_t Number) { return ActiveEngine().GetServerLogRecord(Number); }

// The administration server and the main server have separate start and stop calls; neither pair
// touches the other here.
void TQORVELEngine::StartAdminServer() { ActiveEngine().StartAdminServer(); }
void TQORVELEngine::StopAdminServer() { ActiveEngine().StopAdminServer(); }
void TQORVELEngine::StartMainServer() { ActiveEngine().StartMainServer(); }
void TQORVELEngine::StopMainServer() { ActiveEngine().StopMainServer(); }

// This and the following queries ask the engine anew on each call and keep nothing on this side,
// so two calls in a row can give different answers.
TDateTime TQORVELEngine::GetServerUTCDateTime() { return ActiveEngine().GetServerUTCDateTime(); }
int64_t TQORVELEngine::GetServerUpTime() { return ActiveEngine().GetServerUpTime(); }
double TQORVELEngine::GetServerMemoryUsage() { return ActiveEngine().GetServerMemoryUsage(); }
int32_t TQORVELEngine::GetServerSessionCount() { return ActiveEngine().GetServerSessionCount(); }
// Asked separately from GetServerSessionCount, so the two numbers are not one snapshot: a session
// may connect or go between the calls.
int32_t TQORVELEngine::GetServerConnectedSessionCount() { return ActiveEngine().GetServerConnectedSessionCount(); }

// SessionNum selects the entry to describe and SessionID is a result. The two methods below take a
// SessionID, so a caller walking the sessions has to pass on the ID returned here and not its own
// loop number.
bool TQORVELEngine::GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                                         TDateTime& LastConnectedOn, std::string& UserName,
                                         std::string& UserAddress, bool& Encrypted, std::string& LastUserAddress) {
  TDataEngine& E = ActiveEngine();
  // The engine fills locals, and the caller's variables are set only after it reports success. On
  // false, or on an exception, the outputs keep their previous values.
  int32_t ID = 0;
  TDateTime Created = 0, LastConnected = 0;
  std::string User, Address, LastAddress;
  bool IsEncrypted = false;
  if (!E.GetServerSessionInfo(SessionNum, ID, Created, LastConnected, User, Address, IsEncrypted, LastAddress))
    return false;
  SessionID = ID;
  CreatedOn = Created;
  LastConnectedOn = LastConnected;
  // The local strings are not used again, so their contents are moved instead of copied.
  UserName = std::move(User);
  UserAddress = std::move(Address);
  Encrypted = IsEncrypted;
  LastUserAddress = std::move(LastAddress);
  return true;
}

// Takes the session's ID, as returned by GetServerSessionInfo, and passes the engine's yes or no
// back unchanged.
bool TQORVELEngine::DisconnectServerSession(int32_t SessionID) {
  return ActiveEngine().DisconnectServerSession(SessionID);
}

// Separate from disconnecting: the engine has one operation for each, and this one does not call
// DisconnectServerSession first.
bool TQORVELEngine::RemoveServerSession(int32_t SessionID) { return ActiveEngine().RemoveServerSession(SessionID); }

}  // namespace qorvel
