// The administration requests on the configuration: users, databases,
// server procedures, their authorized users, and scheduled events.
#include <strings.h>

#include <vector>

#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/adminitems.h"
#include "engine/wire/requestnames.h"
#include "foundation/localecompare.h"
#include "server/adminthread.h"
#include "server/configuration.h"
#include "server/dataserver.h"
#include "server/session.h"

namespace qorvel {

namespace {

// Procedure and event refusals (these codes have no constant names).
constexpr uint16_t ErrorInvalidProcedure = 11299;
// Shared by the modify, delete, get and user-list requests and by CheckProcedure, so a client sees
// one code for a missing procedure whichever request met it.
constexpr uint16_t ErrorNoProcedure = 11300;
// Reported whenever AddProcedure returns false; that result carries no further detail.
constexpr uint16_t ErrorDuplicateProcedure = 11301;
// Raised just for an empty user name in DoAddProcedureUser, before the procedure itself is looked
// up.
constexpr uint16_t ErrorInvalidProcedureUser = 11302;
// Means the procedure exists but has no such user entry; a missing procedure gives
// ErrorNoProcedure first.
constexpr uint16_t ErrorNoProcedureUser = 11303;
constexpr uint16_t ErrorDuplicateProcedureUser = 11304;
// Raised for an empty event name, before the description and the schedule are read.
constexpr uint16_t ErrorInvalidEvent = 11305;
constexpr uint16_t ErrorNoEvent = 11306;
constexpr uint16_t ErrorDuplicateEvent = 11307;

// Clients from this version send and read a user's maximum connections.
constexpr int64_t VersionUserMaxConnections = 40900;
// Stands in for the item that an older client does not send. Version 40899 gets 100 with nothing
// read from the message, while version 40900 has its own value read.
constexpr uint16_t DefaultUserMaxConnections = 100;

// Because of noreturn the handlers need no return after a refusal: the error leaves them as an
// exception, which the catch in HandleReceive turns into the answer. RaiseError must therefore
// never come back, as returning from a noreturn function is undefined behaviour.
[[noreturn]] void Raise(uint16_t Code, const TErrorContext& Context) { DataEngine()->RaiseError(Code, Context); }

// Names a server database may not take: the in-memory database and the
// name of remote query results.
bool IsReservedDatabaseName(const std::string& Name) {
  // A name is reserved when the locale comparison finds it equal to either entry, which is not the
  // same as a byte comparison. The empty name is no match here, so DoAddDatabase tests for it
  // separately.
  for (const char* Reserved : {"Memory", "Remote_Query"}) {
    const std::string R = Reserved;
    if (CompareLocaleText(0, Name.data(), Name.size(), R.data(), R.size(), true) == 0) return true;
  }
  return false;
}

// Holds a password for the length of one handler and clears it on the way out, also when Raise
// throws. The destructor body runs before the string member is destroyed, so the characters still
// belong to it, and explicit_bzero is a call the optimizer may not drop.
struct TWipedText {
  std::string Text;
  ~TWipedText() {
    if (!Text.empty()) explicit_bzero(Text.data(), Text.size());
  }
};

// A request that carries a password leaves no copy of it in the receive
// buffer once it is handled, on every path.
struct TWipeRequest {
  // A reference, so the message must outlive the guard. Handlers declare the guard before their
  // other locals; destruction runs in reverse order, so this wipe comes last.
  TWireMessage& W;
  ~TWipeRequest() {
    // The size is read when the scope ends, not when the guard is made, and an empty buffer is
    // left alone.
    if (W.ReceiveBufferSize() > 0) explicit_bzero(W.GetReceiveBuffer(), static_cast<size_t>(W.ReceiveBufferSize()));
  }
};

// Takes the next string item off the message, so the order of the calls in a handler is the order
// of the items on the wire. Handlers store each result in its own local first; as arguments of one
// call they could be evaluated, and so read, in any order.
std::string UnpackText(TWireMessage& W) {
  std::string T;
  W.UnpackString(T);
  return T;
}

}  // namespace

// Runs the handler for one request code of a logged-in administrator. True means the code was
// known and its handler returned; a refusal leaves as an exception instead. HandleReceive checks
// that the session has a user before it calls this, so the handlers do not check again.
bool TAdminThread::DispatchAdmin(uint16_t RequestCode, TAdminSession& Session) {
  switch (RequestCode) {
    // Acknowledged with an empty reply; nothing is read from the message or stored.
    case REQUEST_SESSIONPARAMS: ReplyEmpty(); return true;
    case REQUEST_GETUSERNAMES: DoGetUserNames(); return true;
    case REQUEST_ADDUSER: DoAddUser(); return true;
    case REQUEST_MODIFYUSER: DoModifyUser(); return true;
    case REQUEST_DELETEUSER: DoDeleteUser(); return true;
    case REQUEST_GETUSER: DoGetUser(); return true;
    // The session is passed on because the list is built for its user.
    case REQUEST_GETDBNAMES: DoGetDatabaseNames(Session); return true;
    case REQUEST_GETPROCNAMES: DoGetProcedureNames(Session); return true;
    case REQUEST_ADDDB: DoAddDatabase(); return true;
    case REQUEST_ADDPROC: DoAddProcedure(); return true;
    case REQUEST_MODIFYDB: DoModifyDatabase(); return true;
    case REQUEST_MODIFYPROC: DoModifyProcedure(); return true;
    case REQUEST_DELETEDB: DoDeleteDatabase(); return true;
    case REQUEST_DELETEPROC: DoDeleteProcedure(); return true;
    case REQUEST_GETDB: DoGetDatabase(); return true;
    case REQUEST_GETPROC: DoGetProcedure(); return true;
    case REQUEST_GETDBUSERNAMES: DoGetDatabaseUserNames(); return true;
    case REQUEST_GETPROCUSERNAMES: DoGetProcedureUserNames(); return true;
    case REQUEST_ADDDBUSER: DoAddDatabaseUser(); return true;
    case REQUEST_ADDPROCUSER: DoAddProcedureUser(); return true;
    case REQUEST_MODIFYDBUSER: DoModifyDatabaseUser(); return true;
    case REQUEST_MODIFYPROCUSER: DoModifyProcedureUser(); return true;
    case REQUEST_DELETEDBUSER: DoDeleteDatabaseUser(); return true;
    case REQUEST_DELETEPROCUSER: DoDeleteProcedureUser(); return true;
    case REQUEST_GETDBUSER: DoGetDatabaseUser(); return true;
    case REQUEST_GETPROCUSER: DoGetProcedureUser(); return true;
    case REQUEST_GETEVENTNAMES: DoGetEventNames(); return true;
    case REQUEST_ADDEVENT: DoAddEvent(); return true;
    case REQUEST_MODIFYEVENT: DoModifyEvent(); return true;
    case REQUEST_DELETEEVENT: DoDeleteEvent(); return true;
    case REQUEST_GETEVENT: DoGetEvent(); return true;
    case REQUEST_MODIFYCONFIG: DoModifyServer(); return true;
    case REQUEST_GETCONFIG: DoGetServer(); return true;
    case REQUEST_GETLOGCOUNT: DoGetLogCount(); return true;
    case REQUEST_GETLOGRECORD: DoGetLogRecord(); return true;
    // Requests with no items and a single value to return are answered right here. The type given
    // to PackValue fixes the width of the item on the wire, so changing it breaks the clients that
    // read it.
    case REQUEST_GETSERVERNAME:
      Reply([&](TWireMessage& W) { W.PackString(FServer.Settings().ServerName); });
      return true;
    case REQUEST_GETSERVERDESC:
      Reply([&](TWireMessage& W) { W.PackString(FServer.Settings().ServerDescription); });
      return true;
    case REQUEST_STARTSERVER: DoStartServer(); return true;
    case REQUEST_STOPSERVER: DoStopServer(); return true;
    case REQUEST_GETUPTIME:
      Reply([&](TWireMessage& W) { W.PackValue<int64_t>(FServer.GetUpTime()); });
      return true;
    case REQUEST_GETMEMORYUSAGE:
      Reply([&](TWireMessage& W) { W.PackValue<double>(FServer.GetMemoryUsage()); });
      return true;
    case REQUEST_GETMAINPORT:
      Reply([&](TWireMessage& W) { W.PackValue<int32_t>(FServer.MainPortSetting()); });
      return true;
    case REQUEST_GETADMINPORT:
      Reply([&](TWireMessage& W) { W.PackValue<int32_t>(FServer.AdminPortSetting()); });
      return true;
    case REQUEST_GETMAINADDRESS:
      Reply([&](TWireMessage& W) { W.PackString(FServer.Settings().MainAddress); });
      return true;
    case REQUEST_GETADMINADDRESS:
      Reply([&](TWireMessage& W) { W.PackString(FServer.AdminBindAddress()); });
      return true;
    case REQUEST_GETSESSIONS:
      Reply([&](TWireMessage& W) { W.PackValue<int32_t>(FServer.GetServerSessionCount()); });
      return true;
    case REQUEST_GETCONNECTEDSESSIONS:
      Reply([&](TWireMessage& W) { W.PackValue<int32_t>(FServer.GetConnectedServerSessionCount()); });
      return true;
    case REQUEST_GETSESSIONINFO: DoGetSessionInfo(); return true;
    case REQUEST_DISCONNECTSESSION: DoDisconnectSession(); return true;
    case REQUEST_REMOVESESSION: DoRemoveSession(); return true;
    // Date and time values travel as doubles, like the last run in DoGetEvent.
    case REQUEST_GETDATETIME:
      Reply([&](TWireMessage& W) { W.PackValue<double>(Now()); });
      return true;
    case REQUEST_GETUTCDATETIME:
      Reply([&](TWireMessage& W) { W.PackValue<double>(FServer.GetUTCDateTime()); });
      return true;
    // HandleReceive answers false as an invalid request, so a new code needs its own case here to
    // be served.
    default:
      return false;
  }
}

// --- Users ---

void TAdminThread::DoGetUserNames() {
  // There is no refusal on this path; the list is sent as the configuration filled it, even with
  // no names in it.
  std::vector<std::string> List;
  FServer.ServerConfiguration().GetUserList(List);
  Reply([&](TWireMessage& W) { PackNameList(W, List); });
}

// The name is checked before the rest is read, so a refusal leaves the remaining items unread.
// Both guards run on each exit, so neither the local password nor the one in the receive buffer
// outlasts the request.
void TAdminThread::DoAddUser() {
  TWipeRequest Wipe{Wire()};
  const std::string Name = UnpackText(Wire());
  if (Name.empty()) Raise(QORVEL_REMOTEINVUSER, {.UserName = Name});
  // Declared before the unpacking so that the password goes straight into the wiped holder and not
  // through a plain string, as UnpackText would do.
  TWipedText Password;
  Wire().UnpackString(Password.Text);
  const std::string Description = UnpackText(Wire());
  const bool Administrator = Wire().UnpackBoolean();
  // The version decides whether the item is there at all. Reading it from a client below 40900
  // would take bytes that the client never packed.
  const uint16_t MaxConnections =
      FClientVersion >= VersionUserMaxConnections ? Wire().UnpackValue<uint16_t>() : DefaultUserMaxConnections;
  // False is reported as a duplicate name, the one failure this handler distinguishes once the
  // name is not empty.
  if (!FServer.ServerConfiguration().AddUser(Name, Password.Text, Description, Administrator, MaxConnections))
    Raise(QORVEL_REMOTEDUPUSER, {.UserName = Name});
  ReplyEmpty();
}

// Reads the same items in the same order as DoAddUser, so the two must change together. An empty
// name is not tested here; the configuration's lookup decides, and false becomes the missing-user
// error.
void TAdminThread::DoModifyUser() {
  TWipeRequest Wipe{Wire()};
  const std::string Name = UnpackText(Wire());
  TWipedText Password;
  Wire().UnpackString(Password.Text);
  const std::string Description = UnpackText(Wire());
  const bool Administrator = Wire().UnpackBoolean();
  const uint16_t MaxConnections =
      FClientVersion >= VersionUserMaxConnections ? Wire().UnpackValue<uint16_t>() : DefaultUserMaxConnections;
  if (!FServer.ServerConfiguration().ModifyUser(Name, Password.Text, Description, Administrator, MaxConnections))
    Raise(QORVEL_REMOTENOUSER, {.UserName = Name});
  ReplyEmpty();
}

void TAdminThread::DoDeleteUser() {
  const std::string Name = UnpackText(Wire());
  // The lookup and the removal are one configuration call, so no separate existence check comes
  // first.
  if (!FServer.ServerConfiguration().DeleteUser(Name)) Raise(QORVEL_REMOTENOUSER, {.UserName = Name});
  ReplyEmpty();
}

void TAdminThread::DoGetUser() {
  const std::string Name = UnpackText(Wire());
  // GetUser fills in the password along with the other fields. It is not sent, but the copy still
  // has to be cleared when the handler ends.
  TWipedText Password;
  std::string Description;
  bool Administrator = false;
  uint16_t MaxConnections = 0;
  if (!FServer.ServerConfiguration().GetUser(Name, Password.Text, Description, Administrator, MaxConnections))
    Raise(QORVEL_REMOTENOUSER, {.UserName = Name});
  Reply([&](TWireMessage& W) {
    // The password item stays in the reply for the clients that read it,
    // but it is always empty: passwords are set, never read back.
    W.PackString("");
    // From here the order follows DoAddUser: description, administrator flag, then the connection
    // limit.
    W.PackString(Description);
    W.PackBoolean(Administrator);
    // Mirrors the version test on the receiving side: for a client at 40899 the reply ends after
    // the administrator flag, at 40900 the limit follows as a 16-bit value.
    if (FClientVersion >= VersionUserMaxConnections) W.PackValue<uint16_t>(MaxConnections);
  });
}

// --- Databases and their users ---

void TAdminThread::DoGetDatabaseNames(TAdminSession& Session) {
  std::vector<std::string> List;
  // The user comes from the login kept in the session, not from an item in the request, so a
  // client cannot ask for the list under another name.
  FServer.ServerConfiguration().GetDatabaseList(Session.UserName(), false, List);
  Reply([&](TWireMessage& W) { PackNameList(W, List); });
}

void TAdminThread::DoAddDatabase() {
  const std::string Name = UnpackText(Wire());
  // Empty and reserved names share the invalid-database error, raised before the description and
  // path are read.
  if (Name.empty() || IsReservedDatabaseName(Name)) Raise(QORVEL_REMOTEINVDB, {.DatabaseName = Name});
  const std::string Description = UnpackText(Wire());
  const std::string Path = UnpackText(Wire());
  // Tells apart the two reasons for a false result: set, the error is about the directory (invalid
  // database); clear, the name is taken (duplicate). It starts false so that it has a defined
  // value whatever the call does with it.
  bool DirectoryError = false;
  if (!FServer.ServerConfiguration().AddDatabase(Name, Description, Path, DirectoryError))
    Raise(DirectoryError ? QORVEL_REMOTEINVDB : QORVEL_REMOTEDUPDB, {.DatabaseName = Name});
  ReplyEmpty();
}

// The directory flag works as in DoAddDatabase, but a false result with the flag clear means that
// there is no such database. The name only selects the entry, so the reserved names are not
// tested.
void TAdminThread::DoModifyDatabase() {
  const std::string Name = UnpackText(Wire());
  const std::string Description = UnpackText(Wire());
  const std::string Path = UnpackText(Wire());
  bool DirectoryError = false;
  if (!FServer.ServerConfiguration().ModifyDatabase(Name, Description, Path, DirectoryError))
    Raise(DirectoryError ? QORVEL_REMOTEINVDB : QORVEL_REMOTENODB, {.DatabaseName = Name});
  ReplyEmpty();
}

void TAdminThread::DoDeleteDatabase() {
  const std::string Name = UnpackText(Wire());
  if (!FServer.ServerConfiguration().DeleteDatabase(Name)) Raise(QORVEL_REMOTENODB, {.DatabaseName = Name});
  ReplyEmpty();
}

// Sends back the description and then the path, the order in which the add and modify requests
// carry them. The name is not repeated in the reply.
void TAdminThread::DoGetDatabase() {
  const std::string Name = UnpackText(Wire());
  std::string Description, Path;
  if (!FServer.ServerConfiguration().GetDatabase(Name, Description, Path))
    Raise(QORVEL_REMOTENODB, {.DatabaseName = Name});
  Reply([&](TWireMessage& W) {
    W.PackString(Description);
    W.PackString(Path);
  });
}

// Looks the database up just to learn whether it exists and drops the values. The user requests
// call it first so that a false result from their own call can be reported as a user error;
// without it a missing database would look like a missing or duplicate user.
void TAdminThread::CheckDatabase(const std::string& DatabaseName) {
  std::string Description, Path;
  if (!FServer.ServerConfiguration().GetDatabase(DatabaseName, Description, Path))
    Raise(QORVEL_REMOTENODB, {.DatabaseName = DatabaseName});
}

void TAdminThread::DoGetDatabaseUserNames() {
  const std::string Name = UnpackText(Wire());
  std::vector<std::string> List;
  // This call reports a missing database itself, so CheckDatabase is not needed. An existing
  // database without users gives an empty list, not an error.
  if (!FServer.ServerConfiguration().GetDatabaseUserList(Name, List)) Raise(QORVEL_REMOTENODB, {.DatabaseName = Name});
  Reply([&](TWireMessage& W) { PackNameList(W, List); });
}

// Refusals come in a fixed order: empty user name, missing database, duplicate entry. A request
// with an empty user on an unknown database is therefore answered with the invalid-user error.
void TAdminThread::DoAddDatabaseUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  if (Entry.empty()) Raise(QORVEL_REMOTEINVDBUSER, {.UserName = Entry, .DatabaseName = Name});
  // Passed on as the 32-bit value received; this handler does not test it.
  const uint32_t Rights = Wire().UnpackValue<uint32_t>();
  CheckDatabase(Name);
  if (!FServer.ServerConfiguration().AddDatabaseUser(Name, Entry, Rights))
    Raise(QORVEL_REMOTEDUPDBUSER, {.UserName = Entry, .DatabaseName = Name});
  ReplyEmpty();
}

void TAdminThread::DoModifyDatabaseUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  const uint32_t Rights = Wire().UnpackValue<uint32_t>();
  // All items have been read by now, and the check must stay ahead of ModifyDatabaseUser for its
  // false result to mean a missing user.
  CheckDatabase(Name);
  if (!FServer.ServerConfiguration().ModifyDatabaseUser(Name, Entry, Rights))
    Raise(QORVEL_REMOTENODBUSER, {.UserName = Entry, .DatabaseName = Name});
  ReplyEmpty();
}

void TAdminThread::DoDeleteDatabaseUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  // Keeps a missing database apart from a missing entry, which the deletion reports with the same
  // false.
  CheckDatabase(Name);
  if (!FServer.ServerConfiguration().DeleteDatabaseUser(Name, Entry))
    Raise(QORVEL_REMOTENODBUSER, {.UserName = Entry, .DatabaseName = Name});
  ReplyEmpty();
}

void TAdminThread::DoGetDatabaseUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  CheckDatabase(Name);
  // Returned in the width that the add and modify requests read, so a client can send the value
  // back unchanged.
  uint32_t Rights = 0;
  if (!FServer.ServerConfiguration().GetDatabaseUser(Name, Entry, Rights))
    Raise(QORVEL_REMOTENODBUSER, {.UserName = Entry, .DatabaseName = Name});
  Reply([&](TWireMessage& W) { W.PackValue<uint32_t>(Rights); });
}

// --- Procedures and their users ---

void TAdminThread::DoGetProcedureNames(TAdminSession& Session) {
  std::vector<std::string> List;
  // As with the databases, the name comes from the logged-in session and not from the request.
  FServer.ServerConfiguration().GetProcedureList(Session.UserName(), true, List);
  Reply([&](TWireMessage& W) { PackNameList(W, List); });
}

void TAdminThread::DoAddProcedure() {
  const std::string Name = UnpackText(Wire());
  // An empty name is the one form of invalid name tested here; procedures have no reserved names.
  if (Name.empty()) Raise(ErrorInvalidProcedure, {.ProcedureName = Name});
  const std::string Description = UnpackText(Wire());
  if (!FServer.ServerConfiguration().AddProcedure(Name, Description))
    Raise(ErrorDuplicateProcedure, {.ProcedureName = Name});
  ReplyEmpty();
}

// Changes the description of an existing procedure. The name is the key, and no item carries a new
// one.
void TAdminThread::DoModifyProcedure() {
  const std::string Name = UnpackText(Wire());
  const std::string Description = UnpackText(Wire());
  if (!FServer.ServerConfiguration().ModifyProcedure(Name, Description))
    Raise(ErrorNoProcedure, {.ProcedureName = Name});
  ReplyEmpty();
}

void TAdminThread::DoDeleteProcedure() {
  const std::string Name = UnpackText(Wire());
  // False from the configuration means that nothing by that name was there to delete.
  if (!FServer.ServerConfiguration().DeleteProcedure(Name)) Raise(ErrorNoProcedure, {.ProcedureName = Name});
  ReplyEmpty();
}

void TAdminThread::DoGetProcedure() {
  const std::string Name = UnpackText(Wire());
  std::string Description;
  if (!FServer.ServerConfiguration().GetProcedure(Name, Description)) Raise(ErrorNoProcedure, {.ProcedureName = Name});
  // The description is the whole answer; users and their rights have requests of their own.
  Reply([&](TWireMessage& W) { W.PackString(Description); });
}

// The counterpart of CheckDatabase: the lookup is made for its result alone, so that the
// procedure-user handlers can read a later false as a problem with the user entry.
void TAdminThread::CheckProcedure(const std::string& ProcedureName) {
  std::string Description;
  if (!FServer.ServerConfiguration().GetProcedure(ProcedureName, Description))
    Raise(ErrorNoProcedure, {.ProcedureName = ProcedureName});
}

void TAdminThread::DoGetProcedureUserNames() {
  const std::string Name = UnpackText(Wire());
  std::vector<std::string> List;
  // The list call signals a missing procedure itself, so CheckProcedure is not called first.
  if (!FServer.ServerConfiguration().GetProcedureUserList(Name, List))
    Raise(ErrorNoProcedure, {.ProcedureName = Name});
  Reply([&](TWireMessage& W) { PackNameList(W, List); });
}

// Follows DoAddDatabaseUser step for step, with the procedure error codes. The user name is tested
// before the rights are read and before the procedure is looked up.
void TAdminThread::DoAddProcedureUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  if (Entry.empty()) Raise(ErrorInvalidProcedureUser, {.UserName = Entry, .ProcedureName = Name});
  const uint32_t Rights = Wire().UnpackValue<uint32_t>();
  CheckProcedure(Name);
  if (!FServer.ServerConfiguration().AddProcedureUser(Name, Entry, Rights))
    Raise(ErrorDuplicateProcedureUser, {.UserName = Entry, .ProcedureName = Name});
  ReplyEmpty();
}

void TAdminThread::DoModifyProcedureUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  const uint32_t Rights = Wire().UnpackValue<uint32_t>();
  // Must come before the change: afterwards, false is taken to mean that the user has no entry.
  CheckProcedure(Name);
  if (!FServer.ServerConfiguration().ModifyProcedureUser(Name, Entry, Rights))
    Raise(ErrorNoProcedureUser, {.UserName = Entry, .ProcedureName = Name});
  ReplyEmpty();
}

void TAdminThread::DoDeleteProcedureUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  // With an unknown procedure the client gets code 11300 from here; with a known one but no such
  // user, 11303 from the deletion below.
  CheckProcedure(Name);
  if (!FServer.ServerConfiguration().DeleteProcedureUser(Name, Entry))
    Raise(ErrorNoProcedureUser, {.UserName = Entry, .ProcedureName = Name});
  ReplyEmpty();
}

void TAdminThread::DoGetProcedureUser() {
  const std::string Name = UnpackText(Wire());
  const std::string Entry = UnpackText(Wire());
  CheckProcedure(Name);
  // Stays 0 only until GetProcedureUser fills it; on failure the handler raises and no rights are
  // sent.
  uint32_t Rights = 0;
  if (!FServer.ServerConfiguration().GetProcedureUser(Name, Entry, Rights))
    Raise(ErrorNoProcedureUser, {.UserName = Entry, .ProcedureName = Name});
  Reply([&](TWireMessage& W) { W.PackValue<uint32_t>(Rights); });
}

// --- Scheduled events ---

void TAdminThread::DoGetEventNames() {
  std::vector<std::string> List;
  // Unlike the database and procedure lists, this one does not depend on the session's user.
  FServer.ServerConfiguration().GetEventList(List);
  Reply([&](TWireMessage& W) { PackNameList(W, List); });
}

// Here a duplicate is the only failure reported after the name test; the schedule values go to the
// configuration without being checked in this handler.
void TAdminThread::DoAddEvent() {
  const std::string Name = UnpackText(Wire());
  if (Name.empty()) Raise(ErrorInvalidEvent, {.EventName = Name});
  const std::string Description = UnpackText(Wire());
  // The schedule is read as one block, shared with DoModifyEvent and matched by PackEventSchedule
  // in DoGetEvent, so its layout must change on both sides together.
  const TEventScheduleItems S = UnpackEventSchedule(Wire());
  // The ten schedule fields are passed by position. The same order is used by ModifyEvent and
  // GetEvent, and a swap of two fields of compatible types would still compile.
  if (!FServer.ServerConfiguration().AddEvent(Name, Description, S.RunType, S.StartDate, S.EndDate, S.StartTime,
                                              S.EndTime, S.Interval, S.Days, S.DayOfMonth, S.DayOfWeek, S.Months))
    Raise(ErrorDuplicateEvent, {.EventName = Name});
  ReplyEmpty();
}

// Sends the whole schedule along with the description, so a client that wants to change one field
// has to supply the others too.
void TAdminThread::DoModifyEvent() {
  const std::string Name = UnpackText(Wire());
  const std::string Description = UnpackText(Wire());
  const TEventScheduleItems S = UnpackEventSchedule(Wire());
  if (!FServer.ServerConfiguration().ModifyEvent(Name, Description, S.RunType, S.StartDate, S.EndDate,
                                                 S.StartTime, S.EndTime, S.Interval, S.Days, S.DayOfMonth,
                                                 S.DayOfWeek, S.Months))
    Raise(ErrorNoEvent, {.EventName = Name});
  ReplyEmpty();
}

void TAdminThread::DoDeleteEvent() {
  const std::string Name = UnpackText(Wire());
  // Deleting an unknown event is an error for the client, not a silent success.
  if (!FServer.ServerConfiguration().DeleteEvent(Name)) Raise(ErrorNoEvent, {.EventName = Name});
  ReplyEmpty();
}

void TAdminThread::DoGetEvent() {
  const std::string Name = UnpackText(Wire());
  std::string Description;
  // Filled field by field by GetEvent and then packed in one go, the reverse of adding an event.
  TEventScheduleItems S;
  TDateTime LastRun = 0;
  bool InProgress = false;
  if (!FServer.ServerConfiguration().GetEvent(Name, Description, S.RunType, S.StartDate, S.EndDate, S.StartTime,
                                              S.EndTime, S.Interval, S.Days, S.DayOfMonth, S.DayOfWeek, S.Months,
                                              LastRun, InProgress))
    Raise(ErrorNoEvent, {.EventName = Name});
  Reply([&](TWireMessage& W) {
    W.PackString(Description);
    PackEventSchedule(W, S);
    // The last run is sent after the schedule and goes one way: the add and modify requests have
    // no item for it.
    W.PackValue<double>(LastRun);
  });
}

}  // namespace qorvel
