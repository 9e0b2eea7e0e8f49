// The server administration a remote session offers: users, databases and
// their rights, server procedures and their rights, scheduled events, the
// server settings, log, listeners, sessions and clock, and the calling of
// server procedures. Each call is one request under the session's request
// lock; a local session sends nothing.
//
// Requests that carry a password (840, 860, 870) leave no copy of it in the
// send buffer once sent, and the password item of a user record (890) is
// read and wiped, never handed out: an administrator sets passwords but
// never reads them back.
#include <cstring>
#include <string>

#include "engine/wire/adminitems.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/wire/requestnames.h"
#include "foundation/textformats.h"

namespace qorvel {

namespace {

// The version from which servers know a user's maximum connections.
constexpr int64_t VersionUserMaxConnections = 40900;
// What an older server's users may have.
constexpr uint16_t DefaultUserMaxConnections = 100;
// The code that changes a user's own password (it has no constant name).
constexpr uint16_t RequestModifyUserPassword = 840;

// Tells which buffer of a request carries a password and so must be wiped: the send buffer for the
// calls that set one, the receive buffer for GetRemoteUser, whose reply contains one.
enum class TSecrets : uint8_t { None, InRequest, InReply };

// Overwrites the characters before clear() sets the size to 0, when the extent to wipe would be
// lost. explicit_bzero is used because a plain memset of memory that is not read again may be
// optimized away.
void WipeText(std::string& Text) {
  if (!Text.empty()) explicit_bzero(Text.data(), Text.size());
  Text.clear();
}

// Ends a request on every path: wipes the buffer that held a secret, then
// releases the request lock.
struct TAdminRequestScope {
  // Taking the lock in the constructor ties it to the destructor. If StartRemoteRequest throws,
  // the object was never built, so EndRemoteRequest is not called.
  TAdminRequestScope(TDataSession& Session, TSecrets Secrets) : FSession(Session), FSecrets(Secrets) {
    FSession.StartRemoteRequest();
  }
  ~TAdminRequestScope() {
    // Both wipes come before the lock is released; afterwards another request could already be
    // using the same buffers. For InRequest this repeats the wipe made after Send and covers the
    // case where packing or sending threw.
    if (FSecrets == TSecrets::InRequest) WipeSendBuffer();
    if (FSecrets == TSecrets::InReply)
      explicit_bzero(FSession.GetReceiveBuffer(), static_cast<size_t>(FSession.GetReceiveBufferSize()));
    FSession.EndRemoteRequest();
  }
  TAdminRequestScope(const TAdminRequestScope&) = delete;
  TAdminRequestScope& operator=(const TAdminRequestScope&) = delete;
  void WipeSendBuffer() {
    explicit_bzero(FSession.GetSendBuffer(), static_cast<size_t>(FSession.Wire().SendBufferSize()));
  }
  TDataSession& FSession;
  TSecrets FSecrets;
};

// One administration request: the request items, the round trip, the
// server's error if it answered with one, then the reply items.
template <typename TPack, typename TRead>
void AdminRequest(TDataSession& Session, uint16_t Code, TSecrets Secrets, TPack&& PackItems, TRead&& ReadItems) {
  // Declared first so that it is destroyed last: every exit below, including an exception from the
  // connection check, the packing or the reply, passes through the wipe and the unlock.
  TAdminRequestScope Scope(Session, Secrets);
  Session.CheckForConnection(true);
  Session.SetRequestCode(Code);
  Session.BeginPack();
  PackItems(Session.Wire());
  Session.EndPack();
  // A single SendReceive call would leave the password in the send buffer while waiting for the
  // server. Splitting it lets the wipe happen as soon as Send returns. CallbackType is required by
  // Receive and not looked at here.
  if (Secrets == TSecrets::InRequest) {
    Session.Send();
    Scope.WipeSendBuffer();
    uint16_t CallbackType = 0;
    Session.Receive(CallbackType);
  } else {
    Session.SendReceive();
  }
  // Comes before the reader because an error answer does not carry the expected items. When it
  // throws, ReadItems has not run, so the request has not written to the caller's output
  // parameters.
  Session.CheckForException();
  ReadItems(Session.Wire());
}

void NoItems(TWireMessage&) {}

// A request whose outcome is success or an exception: the reply is received and checked for a
// server error, but no items are read from it. Secrets comes last with None as default, so a call
// that sends a password has to name InRequest explicitly.
template <typename TPack>
void AdminCommand(TDataSession& Session, uint16_t Code, TPack&& PackItems, TSecrets Secrets = TSecrets::None) {
  AdminRequest(Session, Code, Secrets, PackItems, NoItems);
}

// T fixes how the reply item is read, so it must have the width the server sends for that code.
// Value is returned only if the request succeeded; a failure leaves through an exception.
template <typename T>
T AdminValue(TDataSession& Session, uint16_t Code) {
  T Value{};
  AdminRequest(Session, Code, TSecrets::None, NoItems, [&](TWireMessage& W) { Value = W.UnpackValue<T>(); });
  return Value;
}

std::string AdminText(TDataSession& Session, uint16_t Code) {
  std::string Text;
  AdminRequest(Session, Code, TSecrets::None, NoItems, [&](TWireMessage& W) { W.UnpackString(Text); });
  return Text;
}

// The list is cleared first and filled in reply order.
void AdminNameList(TDataSession& Session, uint16_t Code, const std::string* Name, std::vector<std::string>& List) {
  // Needed because UnpackNameList appends. If the request fails, the list stays empty instead of
  // showing names from an earlier call.
  List.clear();
  AdminRequest(
      Session, Code, TSecrets::None,
      [&](TWireMessage& W) {
        // Name is null for the server-wide lists, whose request has no items, and points to a
        // database or procedure name when the list is the users of that one.
        if (Name) W.PackString(*Name);
      },
      [&](TWireMessage& W) { UnpackNameList(W, List); });
}

// Sends one session ID and returns the server's yes or no. False is a normal answer; errors
// reported by the server arrive as exceptions.
bool AdminFound(TDataSession& Session, uint16_t Code, int32_t SessionID) {
  bool Found = false;
  AdminRequest(
      Session, Code, TSecrets::None, [&](TWireMessage& W) { W.PackValue<int32_t>(SessionID); },
      [&](TWireMessage& W) { Found = W.UnpackBoolean(); });
  return Found;
}

// Shared by adding and modifying, so both send the same items in the same order. The fifth item
// depends on the server: one at version 40900 or later gets MaxConnections, while one at 40800
// gets four items and the caller's value is dropped without a message.
void PackUser(TWireMessage& W, int64_t ServerVersion, const std::string& UserName, const std::string& UserPassword,
              const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections) {
  W.PackString(UserName);
  W.PackString(UserPassword);
  W.PackString(UserDescription);
  W.PackBoolean(IsAdministrator);
  if (ServerVersion >= VersionUserMaxConnections) W.PackValue<uint16_t>(MaxConnections);
}

// Gathers the arguments in the member order of TEventScheduleItems, which the braces fill by
// position. The four date and time values share one type, so exchanging two of them would still
// compile and send a wrong schedule.
TEventScheduleItems Schedule(uint8_t EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                             TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                             const TEventDays& EventDays, uint8_t EventDayOfMonth, uint8_t EventDayOfWeek,
                             const TEventMonths& EventMonths) {
  return {EventRunType, EventStartDate, EventEndDate,    EventStartTime, EventEndTime,
          EventInterval, EventDays,     EventDayOfMonth, EventDayOfWeek, EventMonths};
}

}  // namespace

// --- Users ---

void TDataSession::GetRemoteUserNames(std::vector<std::string>& UserNamesList) {
  // Cleared ahead of the local-session test, so a local session yields an empty list rather than
  // leftovers. The other name list getters follow the same order.
  UserNamesList.clear();
  if (!FIsRemote) return;
  AdminNameList(*this, REQUEST_GETUSERNAMES, nullptr, UserNamesList);
}

void TDataSession::GetRemoteUser(const std::string& UserName, std::string& UserPassword,
                                 std::string& UserDescription, bool& IsAdministrator, uint16_t& MaxConnections) {
  // On a local session all outputs keep their values, unlike the name lists, which are emptied.
  if (!FIsRemote) return;
  AdminRequest(
      *this, REQUEST_GETUSER, TSecrets::InReply, [&](TWireMessage& W) { W.PackString(UserName); },
      [&](TWireMessage& W) {
        // The password has to be read although it is not handed out, because the description and
        // the other items follow it in the reply. The local copy is wiped at once; the receive
        // buffer follows when the request ends.
        std::string Password;
        W.UnpackString(Password);
        WipeText(Password);
        std::string Description;
        W.UnpackString(Description);
        const bool Administrator = W.UnpackBoolean();
        // The connection item is expected only from servers at version 40900 or later. For an
        // older one nothing is read here and 100 is reported instead.
        const uint16_t Connections = FRemoteEngineVersion >= VersionUserMaxConnections
                                         ? W.UnpackValue<uint16_t>()
                                         : DefaultUserMaxConnections;
        // Outputs change from here on, after the whole reply was read, so a reply that raises
        // midway leaves all of them untouched. The caller's password string is wiped and comes
        // back empty.
        WipeText(UserPassword);
        UserDescription = std::move(Description);
        IsAdministrator = Administrator;
        MaxConnections = Connections;
      });
}

void TDataSession::AddRemoteUser(const std::string& UserName, const std::string& UserPassword,
                                 const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections) {
  if (!FIsRemote) return;
  AdminCommand(
      *this, REQUEST_ADDUSER,
      [&](TWireMessage& W) {
        PackUser(W, FRemoteEngineVersion, UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections);
      },
      TSecrets::InRequest);
}

void TDataSession::ModifyRemoteUser(const std::string& UserName, const std::string& UserPassword,
                                    const std::string& UserDescription, bool IsAdministrator,
                                    uint16_t MaxConnections) {
  if (!FIsRemote) return;
  AdminCommand(
      *this, REQUEST_MODIFYUSER,
      [&](TWireMessage& W) {
        // The request always carries a password item, so changing just the description still means
        // supplying a value for it; GetRemoteUser cannot provide the current one.
        PackUser(W, FRemoteEngineVersion, UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections);
      },
      TSecrets::InRequest);
}

// Sends name and password alone, leaving out the description, the administrator flag and the
// connection limit that ModifyRemoteUser sends along.
void TDataSession::ModifyRemoteUserPassword(const std::string& UserName, const std::string& UserPassword) {
  if (!FIsRemote) return;
  AdminCommand(
      *this, RequestModifyUserPassword,
      [&](TWireMessage& W) {
        W.PackString(UserName);
        W.PackString(UserPassword);
      },
      TSecrets::InRequest);
}

void TDataSession::DeleteRemoteUser(const std::string& UserName) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_DELETEUSER, [&](TWireMessage& W) { W.PackString(UserName); });
}

// --- Databases and database rights ---

void TDataSession::GetRemoteDatabaseNames(std::vector<std::string>& DatabaseNamesList) {
  DatabaseNamesList.clear();
  if (!FIsRemote) return;
  AdminNameList(*this, REQUEST_GETDBNAMES, nullptr, DatabaseNamesList);
}

void TDataSession::GetRemoteDatabase(const std::string& DatabaseName, std::string& DatabaseDescription,
                                     std::string& ServerPath) {
  if (!FIsRemote) return;
  AdminRequest(
      *this, REQUEST_GETDB, TSecrets::None, [&](TWireMessage& W) { W.PackString(DatabaseName); },
      [&](TWireMessage& W) {
        // Both texts are read before either output is assigned, so a reply that breaks off after
        // the description does not leave a new description beside an old path.
        std::string Description, Path;
        W.UnpackString(Description);
        W.UnpackString(Path);
        DatabaseDescription = std::move(Description);
        ServerPath = std::move(Path);
      });
}

void TDataSession::AddRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                     const std::string& ServerPath) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_ADDDB, [&](TWireMessage& W) {
    W.PackString(DatabaseName);
    W.PackString(DatabaseDescription);
    W.PackString(ServerPath);
  });
}

void TDataSession::ModifyRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                        const std::string& ServerPath) {
  if (!FIsRemote) return;
  // No item says which field changed: description and path are both sent, so pass the current
  // value, as read by GetRemoteDatabase, for one that should stay.
  AdminCommand(*this, REQUEST_MODIFYDB, [&](TWireMessage& W) {
    W.PackString(DatabaseName);
    W.PackString(DatabaseDescription);
    W.PackString(ServerPath);
  });
}

void TDataSession::DeleteRemoteDatabase(const std::string& DatabaseName) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_DELETEDB, [&](TWireMessage& W) { W.PackString(DatabaseName); });
}

void TDataSession::GetRemoteDatabaseUserNames(const std::string& DatabaseName,
                                              std::vector<std::string>& DatabaseUserNamesList) {
  DatabaseUserNamesList.clear();
  if (!FIsRemote) return;
  AdminNameList(*this, REQUEST_GETDBUSERNAMES, &DatabaseName, DatabaseUserNamesList);
}

void TDataSession::GetRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                         uint32_t& UserRights) {
  if (!FIsRemote) return;
  AdminRequest(
      *this, REQUEST_GETDBUSER, TSecrets::None,
      [&](TWireMessage& W) {
        // Database first, then user: both are plain texts, so a swap would go unnoticed by the
        // compiler. The other calls for a single user's database rights use the same order.
        W.PackString(DatabaseName);
        W.PackString(AuthorizedUser);
      },
      [&](TWireMessage& W) { UserRights = W.UnpackValue<uint32_t>(); });
}

void TDataSession::AddRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                         uint32_t RightsToAssign) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_ADDDBUSER, [&](TWireMessage& W) {
    W.PackString(DatabaseName);
    W.PackString(AuthorizedUser);
    W.PackValue<uint32_t>(RightsToAssign);
  });
}

void TDataSession::ModifyRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                            uint32_t RightsToAssign) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_MODIFYDBUSER, [&](TWireMessage& W) {
    W.PackString(DatabaseName);
    W.PackString(AuthorizedUser);
    W.PackValue<uint32_t>(RightsToAssign);
  });
}

void TDataSession::DeleteRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_DELETEDBUSER, [&](TWireMessage& W) {
    W.PackString(DatabaseName);
    W.PackString(AuthorizedUser);
  });
}

// --- Server procedures and procedure rights ---

void TDataSession::GetRemoteProcedureNames(std::vector<std::string>& ProcedureNamesList) {
  ProcedureNamesList.clear();
  if (!FIsRemote) return;
  AdminNameList(*this, REQUEST_GETPROCNAMES, nullptr, ProcedureNamesList);
}

void TDataSession::GetRemoteProcedure(const std::string& ProcedureName, std::string& ProcedureDescription) {
  if (!FIsRemote) return;
  // The single reply item is unpacked straight into the output. No later item can fail, so the
  // local copies used in GetRemoteDatabase are not needed.
  AdminRequest(
      *this, REQUEST_GETPROC, TSecrets::None, [&](TWireMessage& W) { W.PackString(ProcedureName); },
      [&](TWireMessage& W) { W.UnpackString(ProcedureDescription); });
}

void TDataSession::AddRemoteProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_ADDPROC, [&](TWireMessage& W) {
    W.PackString(ProcedureName);
    W.PackString(ProcedureDescription);
  });
}

void TDataSession::ModifyRemoteProcedure(const std::string& ProcedureName,
                                         const std::string& ProcedureDescription) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_MODIFYPROC, [&](TWireMessage& W) {
    W.PackString(ProcedureName);
    W.PackString(ProcedureDescription);
  });
}

void TDataSession::DeleteRemoteProcedure(const std::string& ProcedureName) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_DELETEPROC, [&](TWireMessage& W) { W.PackString(ProcedureName); });
}

void TDataSession::GetRemoteProcedureUserNames(const std::string& ProcedureName,
                                               std::vector<std::string>& ProcedureUserNamesList) {
  ProcedureUserNamesList.clear();
  if (!FIsRemote) return;
  AdminNameList(*this, REQUEST_GETPROCUSERNAMES, &ProcedureName, ProcedureUserNamesList);
}

void TDataSession::GetRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                          uint32_t& UserRights) {
  if (!FIsRemote) return;
  AdminRequest(
      *this, REQUEST_GETPROCUSER, TSecrets::None,
      [&](TWireMessage& W) {
        // Same exchange as for database rights, with the procedure name in the database's place.
        W.PackString(ProcedureName);
        W.PackString(AuthorizedUser);
      },
      [&](TWireMessage& W) { UserRights = W.UnpackValue<uint32_t>(); });
}

void TDataSession::AddRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                          uint32_t RightsToAssign) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_ADDPROCUSER, [&](TWireMessage& W) {
    W.PackString(ProcedureName);
    W.PackString(AuthorizedUser);
    W.PackValue<uint32_t>(RightsToAssign);
  });
}

void TDataSession::ModifyRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                             uint32_t RightsToAssign) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_MODIFYPROCUSER, [&](TWireMessage& W) {
    W.PackString(ProcedureName);
    W.PackString(AuthorizedUser);
    W.PackValue<uint32_t>(RightsToAssign);
  });
}

void TDataSession::DeleteRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_DELETEPROCUSER, [&](TWireMessage& W) {
    W.PackString(ProcedureName);
    W.PackString(AuthorizedUser);
  });
}

// --- Scheduled events ---

void TDataSession::GetRemoteEventNames(std::vector<std::string>& EventNamesList) {
  EventNamesList.clear();
  if (!FIsRemote) return;
  AdminNameList(*this, REQUEST_GETEVENTNAMES, nullptr, EventNamesList);
}

void TDataSession::GetRemoteEvent(const std::string& EventName, std::string& EventDescription,
                                  uint8_t& EventRunType, TDateTime& EventStartDate, TDateTime& EventEndDate,
                                  TDateTime& EventStartTime, TDateTime& EventEndTime, uint16_t& EventInterval,
                                  TEventDays& EventDays, uint8_t& EventDayOfMonth, uint8_t& EventDayOfWeek,
                                  TEventMonths& EventMonths, TDateTime& EventLastRun) {
  if (!FIsRemote) return;
  AdminRequest(
      *this, REQUEST_GETEVENT, TSecrets::None, [&](TWireMessage& W) { W.PackString(EventName); },
      [&](TWireMessage& W) {
        // The reply is the description, the schedule group, then the last run. All parts land in
        // locals first, so a failure in the middle does not leave a schedule mixed from two
        // events.
        std::string Description;
        W.UnpackString(Description);
        const TEventScheduleItems Items = UnpackEventSchedule(W);
        // Not part of TEventScheduleItems, because adding and modifying an event send the schedule
        // without it; here it sits behind the group as an item of its own.
        const TDateTime LastRun = W.UnpackValue<double>();
        EventDescription = std::move(Description);
        EventRunType = Items.RunType;
        EventStartDate = Items.StartDate;
        EventEndDate = Items.EndDate;
        EventStartTime = Items.StartTime;
        EventEndTime = Items.EndTime;
        EventInterval = Items.Interval;
        EventDays = Items.Days;
        EventDayOfMonth = Items.DayOfMonth;
        EventDayOfWeek = Items.DayOfWeek;
        EventMonths = Items.Months;
        EventLastRun = LastRun;
      });
}

void TDataSession::AddRemoteEvent(const std::string& EventName, const std::string& EventDescription,
                                  uint8_t EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                  TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                  const TEventDays& EventDays, uint8_t EventDayOfMonth, uint8_t EventDayOfWeek,
                                  const TEventMonths& EventMonths) {
  if (!FIsRemote) return;
  // Name and description are loose items ahead of the schedule group, whose layout
  // PackEventSchedule owns. A new schedule field belongs there and in its reader, not here.
  AdminCommand(*this, REQUEST_ADDEVENT, [&](TWireMessage& W) {
    W.PackString(EventName);
    W.PackString(EventDescription);
    PackEventSchedule(W, Schedule(EventRunType, EventStartDate, EventEndDate, EventStartTime, EventEndTime,
                                  EventInterval, EventDays, EventDayOfMonth, EventDayOfWeek, EventMonths));
  });
}

void TDataSession::ModifyRemoteEvent(const std::string& EventName, const std::string& EventDescription,
                                     uint8_t EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                     TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                     const TEventDays& EventDays, uint8_t EventDayOfMonth, uint8_t EventDayOfWeek,
                                     const TEventMonths& EventMonths) {
  if (!FIsRemote) return;
  // The whole schedule travels each time, so a caller that changes one field passes the values
  // from GetRemoteEvent for those to be kept.
  AdminCommand(*this, REQUEST_MODIFYEVENT, [&](TWireMessage& W) {
    W.PackString(EventName);
    W.PackString(EventDescription);
    PackEventSchedule(W, Schedule(EventRunType, EventStartDate, EventEndDate, EventStartTime, EventEndTime,
                                  EventInterval, EventDays, EventDayOfMonth, EventDayOfWeek, EventMonths));
  });
}

void TDataSession::DeleteRemoteEvent(const std::string& EventName) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_DELETEEVENT, [&](TWireMessage& W) { W.PackString(EventName); });
}

// --- Server settings, log and listeners ---

void TDataSession::GetRemoteConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                                   uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires,
                                   uint16_t& MaxDeadSessions, std::string& TempDirectory,
                                   std::vector<std::string>& AuthorizedAddresses,
                                   std::vector<std::string>& BlockedAddresses) {
  if (!FIsRemote) return;
  AdminRequest(*this, REQUEST_GETCONFIG, TSecrets::None, NoItems, [&](TWireMessage& W) {
    TServerConfigItems Items = UnpackServerConfig(W);
    DenyLogins = Items.DenyLogins;
    MaxConnections = Items.MaxConnections;
    ConnectTimeout = Items.ConnectTimeout;
    DeadSessionInterval = Items.DeadSessionInterval;
    DeadSessionExpires = Items.DeadSessionExpires;
    MaxDeadSessions = Items.MaxDeadSessions;
    TempDirectory = std::move(Items.TempDirectory);
    // The address lists are appended to, unlike the other outputs, which are replaced. Calling
    // twice with the same vectors turns 2 addresses into 4, so pass empty ones to get the server's
    // lists alone.
    AuthorizedAddresses.insert(AuthorizedAddresses.end(), Items.AuthorizedAddresses.begin(),
                               Items.AuthorizedAddresses.end());
    BlockedAddresses.insert(BlockedAddresses.end(), Items.BlockedAddresses.begin(), Items.BlockedAddresses.end());
  });
}

void TDataSession::ModifyRemoteConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                                      uint16_t DeadSessionInterval, uint16_t DeadSessionExpires,
                                      uint16_t MaxDeadSessions, const std::string& TempDirectory,
                                      const std::vector<std::string>& AuthorizedAddresses,
                                      const std::vector<std::string>& BlockedAddresses) {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_MODIFYCONFIG, [&](TWireMessage& W) {
    // Filled by position: the five neighbouring uint16_t values have to stay in member order. Both
    // address lists are sent in full, and an empty list goes out as a count of 0.
    PackServerConfig(W, {DenyLogins, MaxConnections, ConnectTimeout, DeadSessionInterval, DeadSessionExpires,
                         MaxDeadSessions, TempDirectory, AuthorizedAddresses, BlockedAddresses});
  });
}

int32_t TDataSession::GetRemoteLogCount() {
  if (!FIsRemote) return 0;
  return AdminValue<int32_t>(*this, REQUEST_GETLOGCOUNT);
}

TDataLogRecord TDataSession::GetRemoteLogRecord(int32_t Number) {
  TDataLogRecord Record{};
  if (!FIsRemote) return Record;
  AdminRequest(
      *this, REQUEST_GETLOGRECORD, TSecrets::None, [&](TWireMessage& W) { W.PackValue<int32_t>(Number); },
      [&](TWireMessage& W) {
        // A shorter item leaves the rest zero; a longer one is cut.
        uint8_t Bytes[sizeof(TDataLogRecord)] = {};
        W.Unpack(Bytes, static_cast<int32_t>(sizeof(Bytes)));
        // Converted from the zero-padded array, not straight from the wire, so it has a full
        // record's worth of bytes to work on even after a short item.
        LoadRecord(Record, Bytes);
      });
  return Record;
}

void TDataSession::StartRemoteServer() {
  if (!FIsRemote) return;
  // The request has no items beyond its code. The reply is still awaited, so an error reported by
  // the server reaches the caller here.
  AdminCommand(*this, REQUEST_STARTSERVER, NoItems);
}

void TDataSession::StopRemoteServer() {
  if (!FIsRemote) return;
  AdminCommand(*this, REQUEST_STOPSERVER, NoItems);
}

std::string TDataSession::GetRemoteServerName() {
  // A local session returns an empty string without a request; the other text getters of this
  // group behave the same.
  return FIsRemote ? AdminText(*this, REQUEST_GETSERVERNAME) : std::string();
}

std::string TDataSession::GetRemoteServerDescription() {
  return FIsRemote ? AdminText(*this, REQUEST_GETSERVERDESC) : std::string();
}

std::string TDataSession::GetRemoteMainAddress() {
  return FIsRemote ? AdminText(*this, REQUEST_GETMAINADDRESS) : std::string();
}

// An int32_t although a port number fits in 16 bits: the type has to match the 4-byte reply item.
int32_t TDataSession::GetRemoteMainPort() { return FIsRemote ? AdminValue<int32_t>(*this, REQUEST_GETMAINPORT) : 0; }

int32_t TDataSession::GetRemoteMainThreadCacheSize() {
  return FIsRemote ? AdminValue<int32_t>(*this, REQUEST_GETMAINTHREADCACHESIZE) : 0;
}

std::string TDataSession::GetRemoteAdminAddress() {
  return FIsRemote ? AdminText(*this, REQUEST_GETADMINADDRESS) : std::string();
}

int32_t TDataSession::GetRemoteAdminPort() {
  return FIsRemote ? AdminValue<int32_t>(*this, REQUEST_GETADMINPORT) : 0;
}

int32_t TDataSession::GetRemoteAdminThreadCacheSize() {
  return FIsRemote ? AdminValue<int32_t>(*this, REQUEST_GETADMINTHREADCACHESIZE) : 0;
}

// Read as 8 bytes, unlike the 4-byte values around it; the template argument has to follow the
// reply, not just the return type.
int64_t TDataSession::GetRemoteUpTime() { return FIsRemote ? AdminValue<int64_t>(*this, REQUEST_GETUPTIME) : 0; }

double TDataSession::GetRemoteMemoryUsage() {
  return FIsRemote ? AdminValue<double>(*this, REQUEST_GETMEMORYUSAGE) : 0;
}

TDateTime TDataSession::GetRemoteDateTime() {
  // Read as double, the form in which the schedule and session dates also cross the wire, and
  // converted to TDateTime on return.
  return FIsRemote ? AdminValue<double>(*this, REQUEST_GETDATETIME) : 0;
}

TDateTime TDataSession::GetRemoteUTCDateTime() {
  return FIsRemote ? AdminValue<double>(*this, REQUEST_GETUTCDATETIME) : 0;
}

// --- Server sessions ---

int32_t TDataSession::GetRemoteSessionCount() {
  // REQUEST_GETSESSIONS answers with a count, not a list; the details of one session come from
  // GetRemoteSessionInfo.
  return FIsRemote ? AdminValue<int32_t>(*this, REQUEST_GETSESSIONS) : 0;
}

int32_t TDataSession::GetRemoteConnectedSessionCount() {
  return FIsRemote ? AdminValue<int32_t>(*this, REQUEST_GETCONNECTEDSESSIONS) : 0;
}

bool TDataSession::GetRemoteSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                                        TDateTime& LastConnectedOn, std::string& UserName, std::string& UserAddress,
                                        bool& IsEncryptedSession, std::string& LastAddress) {
  if (!FIsRemote) return false;
  bool Found = false;
  AdminRequest(
      *this, REQUEST_GETSESSIONINFO, TSecrets::None, [&](TWireMessage& W) { W.PackValue<int32_t>(SessionNum); },
      [&](TWireMessage& W) {
        TSessionInfoItems Items = UnpackSessionInfo(W);
        Found = Items.Found;
        // Without a session the reply stops after the flag, and the rest of Items holds defaults
        // that must not overwrite the caller's values.
        if (!Found) return;
        SessionID = Items.SessionID;
        CreatedOn = Items.CreatedOn;
        LastConnectedOn = Items.LastConnectedOn;
        UserName = std::move(Items.UserName);
        UserAddress = std::move(Items.UserAddress);
        IsEncryptedSession = Items.IsEncryptedSession;
        LastAddress = std::move(Items.LastAddress);
      });
  return Found;
}

bool TDataSession::DisconnectRemoteSession(int32_t SessionID) {
  // The && stops before the request on a local session, so false means either that or that the
  // server answered no for this ID.
  return FIsRemote && AdminFound(*this, REQUEST_DISCONNECTSESSION, SessionID);
}

bool TDataSession::RemoveRemoteSession(int32_t SessionID) {
  return FIsRemote && AdminFound(*this, REQUEST_REMOVESESSION, SessionID);
}

std::string TDataSession::GetRemoteEngineVersion() const {
  if (!FIsRemote) return "";
  std::string Version = AnsiCurrToStr(FRemoteEngineVersion);
  // Fills short version texts with zeros on the right: "4.1" becomes "4.10", while "4.09" already
  // has four characters. With build 3 the result is then "4.10 Build 3".
  if (Version.size() < 4) Version.append(4 - Version.size(), '0');
  return Version + " Build " + std::to_string(FRemoteEngineBuildNumber);
}

// --- Procedures ---

void TDataSession::PackParameters(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                                  const uint8_t* RecordBuffer) {
  // The qualifier is required: inside the class the plain name finds this member, which hides the
  // free function. The call only appends to FWire; lock, request code and round trip are up to the
  // caller.
  qorvel::PackParameters(FWire, ParamCount, ParamDefinitions, RecordBuffer);
}

void TDataSession::UnpackParameters(uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                                    std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                                    TParamBlobList& OutBlobBuffers) {
  // Reads from the current position in FWire, so items ahead of the block must be taken first. A
  // raise leaves the caller's outputs as they were, since the free function assigns them at the
  // end.
  qorvel::UnpackParameters(FWire, OutParamCount, OutParamDefinitions, OutRecordBuffer, OutBlobCount,
                           OutBlobBuffers);
}

namespace {

// Drops all five outputs together, because a record buffer kept without its BLOB buffers would
// hold dangling addresses.
void EmptyProcedureOutputs(uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                           std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                           TParamBlobList& OutBlobBuffers) {
  OutParamCount = 0;
  OutParamDefinitions.clear();
  OutRecordBuffer.reset();
  OutBlobCount = 0;
  OutBlobBuffers.clear();
}

}  // namespace

void TDataSession::CallRemoteProcedure(const std::string& ProcedureName, uint16_t InParamCount,
                                       const TFieldDefinition* const* InParamDefinitions,
                                       const uint8_t* InRecordBuffer, uint16_t& OutParamCount,
                                       TParamDefinitionList& OutParamDefinitions,
                                       std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                                       TParamBlobList& OutBlobBuffers) {
  // Emptied before the session test and before packing, so a failure or a local session leaves
  // nothing from an earlier call. The inputs must therefore not live in the output objects:
  // passing a previous result's record buffer back in through the same variables would free it
  // before it is packed.
  EmptyProcedureOutputs(OutParamCount, OutParamDefinitions, OutRecordBuffer, OutBlobCount, OutBlobBuffers);
  if (!FIsRemote) return;
  AdminRequest(
      *this, REQUEST_PROCEDURE, TSecrets::None,
      [&](TWireMessage& W) {
        W.PackString(ProcedureName);
        qorvel::PackParameters(W, InParamCount, InParamDefinitions, InRecordBuffer);
      },
      [&](TWireMessage& W) {
        // Replaces the outputs once the whole block has been read; if it raises, they stay in the
        // emptied state.
        qorvel::UnpackParameters(W, OutParamCount, OutParamDefinitions, OutRecordBuffer, OutBlobCount,
                                 OutBlobBuffers);
      });
}

void TDataSession::ServerProcedure(const std::string& ProcedureName, uint16_t InParamCount,
                                   const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                                   uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                                   std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                                   TParamBlobList& OutBlobBuffers) {
  // As in CallRemoteProcedure, the inputs must not be owned by the outputs cleared here.
  EmptyProcedureOutputs(OutParamCount, OutParamDefinitions, OutRecordBuffer, OutBlobCount, OutBlobBuffers);
  // Builds no request itself and does not ask whether the session is remote; the engine gets this
  // session as its first argument, and the outputs are passed on for it to fill.
  FDataEngine->ServerProcedure(this, ProcedureName, InParamCount, InParamDefinitions, InRecordBuffer,
                               OutParamCount, OutParamDefinitions, OutRecordBuffer, OutBlobCount, OutBlobBuffers);
}

}  // namespace qorvel
