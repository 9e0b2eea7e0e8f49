// The engine object's administration of an in-process server, against the
// in-memory server double, and the server's callbacks to the host.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "serverdouble.h"

namespace qorvel {
namespace {

// Drives a TDataEngine through its server calls and checks both what the engine hands back and
// what ends up in the in-memory configuration behind it. The fixture attaches a test server to an
// engine marked as a server and keeps a raw pointer to it, so a test can act through the engine
// and inspect the double directly. Refusals are gathered in tables of lambdas that run through
// ErrorOf and are compared by error code. The last test turns the direction round: callbacks
// registered on the engine write to a shared THostLog, whose order of entries is then compared as
// a whole.
class ServerFacade : public testing::Test {
protected:
  void SetUp() override {
    // The engine acts on server calls only with both this flag and FServer set; the test without
    // the fixture covers the flag alone.
    Engine.FIsServer = true;
    auto Owned = std::make_unique<TTestDataServer>();
    // The pointer has to be read before the move, which leaves Owned empty. The engine owns the
    // server from then on, so Server is valid only until FServer is replaced or reset.
    Server = Owned.get();
    Engine.FServer = std::move(Owned);
  }
  TTestConfiguration& Config() { return Server->Config; }

  // The code and context of the error an action raises; code 0 when none.
  template <typename F>
  static EQORVELEngineError ErrorOf(F&& Action) {
    // Only engine errors are caught. Any other exception leaves ErrorOf and fails the test, so it
    // can't pass for code 0. The error is returned by value so its context fields can be read
    // after the handler ends.
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E;
    }
    return EQORVELEngineError(0);
  }

  TDataEngine Engine;
  TTestDataServer* Server = nullptr;
};

TEST_F(ServerFacade, UsersAndTheirRefusals) {
  Engine.AddServerUser("bob", "pw", "Bob", false, 4);
  // The outputs start with values that differ from the expected ones ("x" against "", true against
  // false, 0 against 4), so a getter that leaves one untouched is noticed.
  std::string Password = "x", Description;
  bool Admin = true;
  uint16_t Max = 0;
  Engine.GetServerUser("bob", Password, Description, Admin, Max);
  EXPECT_EQ(Password, "");  // a stored password is never handed out
  // The getter blanks the password, so the stored one can only be checked in the configuration
  // itself.
  EXPECT_EQ(Config().Users["bob"].Password, "pw");
  EXPECT_EQ(Description, "Bob");
  EXPECT_FALSE(Admin);
  EXPECT_EQ(Max, 4);
  Engine.ModifyServerUserPassword("bob", "new");
  EXPECT_EQ(Config().Users["bob"].Password, "new");
  // The old entry must be gone afterwards: this getter replaces the list, whereas GetServerConfig
  // adds to the lists it is given.
  std::vector<std::string> Names{"stale"};
  Engine.GetServerUserNames(Names);
  EXPECT_EQ(Names, (std::vector<std::string>{"bob"}));

  // The whole error is kept because its context matters too: the user asked for, the name of the
  // server, and a message that quotes the user name.
  const EQORVELEngineError Missing = ErrorOf([&] { Engine.DeleteServerUser("ann"); });
  EXPECT_EQ(Missing.ErrorCode, QORVEL_REMOTENOUSER);
  EXPECT_EQ(Missing.ErrorUserName, "ann");
  EXPECT_EQ(Missing.ErrorRemoteName, "TestServer");
  EXPECT_NE(std::string(Missing.what()).find("'ann'"), std::string::npos);

  // The lambdas capture by reference and run only in the loop below, so they see the state at that
  // point. "duplicate" relies on bob still being there, which is why he is deleted after the loop.
  struct TCase {
    const char* Name;
    std::function<void()> Action;
    uint16_t Code;
  } Cases[] = {
      {"empty name", [&] { Engine.AddServerUser("", "p", "", false, 1); }, QORVEL_REMOTEINVUSER},
      {"duplicate", [&] { Engine.AddServerUser("bob", "p", "", false, 1); }, QORVEL_REMOTEDUPUSER},
      {"get missing", [&] { Engine.GetServerUser("ann", Password, Description, Admin, Max); }, QORVEL_REMOTENOUSER},
      {"modify missing", [&] { Engine.ModifyServerUser("ann", "p", "", false, 1); }, QORVEL_REMOTENOUSER},
      {"password missing", [&] { Engine.ModifyServerUserPassword("ann", "p"); }, QORVEL_REMOTENOUSER},
  };
  // The case name is printed on failure, since the line number is the same for every row.
  for (const TCase& C : Cases) EXPECT_EQ(ErrorOf(C.Action).ErrorCode, C.Code) << C.Name;
  Engine.DeleteServerUser("bob");
  EXPECT_TRUE(Config().Users.empty());
}

TEST_F(ServerFacade, DatabasesAndRights) {
  // Reserved names are refused without asking the configuration.
  for (const char* Name : {"Memory", "MEMORY", "memory", "Remote_Query", "REMOTE_query", ""}) {
    // The call counter is compared before and after, which shows the refusal comes before the
    // configuration is touched. The spellings show that case is ignored, and the empty name is
    // refused in the same way.
    const int Before = Config().Calls;
    EXPECT_EQ(ErrorOf([&] { Engine.AddServerDatabase(Name, "", "/data/"); }).ErrorCode, QORVEL_REMOTEINVDB) << Name;
    EXPECT_EQ(Config().Calls, Before) << Name;
  }
  Engine.AddServerDatabase("Sales", "Sales data", "/data/sales/");
  std::string Description, Path;
  Engine.GetServerDatabase("Sales", Description, Path);
  EXPECT_EQ(Path, "/data/sales/");

  // No database: 11294 even where the entry would be the complaint.
  EXPECT_EQ(ErrorOf([&] { Engine.AddServerDatabaseUser("Nope", "bob", 1); }).ErrorCode, QORVEL_REMOTENODB);
  // 0x7FF has the low eleven bits set, so reading back the same value shows that none of them is
  // lost on the way.
  Engine.AddServerDatabaseUser("Sales", "bob", 0x7FF);
  uint32_t Rights = 0;
  Engine.GetServerDatabaseUser("Sales", "bob", Rights);
  EXPECT_EQ(Rights, 0x7FFu);
  std::vector<std::string> Users;
  Engine.GetServerDatabaseUserNames("Sales", Users);
  EXPECT_EQ(Users, (std::vector<std::string>{"bob"}));

  // An entry is identified by user and database together, so the error has to carry both names.
  const EQORVELEngineError NoEntry = ErrorOf([&] { Engine.GetServerDatabaseUser("Sales", "ann", Rights); });
  EXPECT_EQ(NoEntry.ErrorCode, QORVEL_REMOTENODBUSER);
  EXPECT_EQ(NoEntry.ErrorUserName, "ann");
  EXPECT_EQ(NoEntry.ErrorDatabaseName, "Sales");

  // "modify refused path" names an existing database, leaving the path as the only cause for
  // complaint. "modify entry, no db" expects the missing database to be reported rather than the
  // missing entry. The rows need Sales and bob's entry in place, so both are removed only after
  // the loop.
  struct TCase {
    const char* Name;
    std::function<void()> Action;
    uint16_t Code;
  } Cases[] = {
      {"refused path", [&] { Engine.AddServerDatabase("Other", "", "?bad"); }, QORVEL_REMOTEINVDB},
      {"duplicate", [&] { Engine.AddServerDatabase("Sales", "", "/x/"); }, QORVEL_REMOTEDUPDB},
      {"modify refused path", [&] { Engine.ModifyServerDatabase("Sales", "", "?bad"); }, QORVEL_REMOTEINVDB},
      {"modify missing", [&] { Engine.ModifyServerDatabase("Nope", "", "/x/"); }, QORVEL_REMOTENODB},
      {"delete missing", [&] { Engine.DeleteServerDatabase("Nope"); }, QORVEL_REMOTENODB},
      {"get missing", [&] { Engine.GetServerDatabase("Nope", Description, Path); }, QORVEL_REMOTENODB},
      {"users of missing", [&] { Engine.GetServerDatabaseUserNames("Nope", Users); }, QORVEL_REMOTENODB},
      {"duplicate entry", [&] { Engine.AddServerDatabaseUser("Sales", "bob", 1); }, QORVEL_REMOTEDUPDBUSER},
      {"modify no entry", [&] { Engine.ModifyServerDatabaseUser("Sales", "ann", 1); }, QORVEL_REMOTENODBUSER},
      {"delete no entry", [&] { Engine.DeleteServerDatabaseUser("Sales", "ann"); }, QORVEL_REMOTENODBUSER},
      {"modify entry, no db", [&] { Engine.ModifyServerDatabaseUser("Nope", "bob", 1); }, QORVEL_REMOTENODB},
  };
  for (const TCase& C : Cases) EXPECT_EQ(ErrorOf(C.Action).ErrorCode, C.Code) << C.Name;
  Engine.ModifyServerDatabaseUser("Sales", "bob", 1);
  Engine.DeleteServerDatabaseUser("Sales", "bob");
  Engine.DeleteServerDatabase("Sales");
  // An empty map also shows that the refused "Other" was not stored.
  EXPECT_TRUE(Config().Databases.empty());
}

TEST_F(ServerFacade, ProceduresAndEvents) {
  Engine.AddServerProcedure("Tally", "Counts");
  Engine.AddServerProcedureUser("Tally", "bob", 1);
  uint32_t Rights = 0;
  Engine.GetServerProcedureUser("Tally", "bob", Rights);
  EXPECT_EQ(Rights, 1u);

  // Value initialisation clears all the days, then a single one is set, so a shifted or dropped
  // element makes the comparison with GotDays fail. Months works the same way.
  TEventDays Days{};
  Days[2] = true;
  TEventMonths Months{};
  Months[11] = true;
  // The schedule arguments follow the order of the getter's outputs: run type 2, dates 45000 to
  // 46000, times 0.1 to 0.2, interval 15, the days, day of month 3, day of week 4, then the
  // months.
  Engine.AddServerEvent("Nightly", "Backup", 2, 45000, 46000, 0.1, 0.2, 15, Days, 3, 4, Months);
  // AddServerEvent takes no last run, so the value is written straight into the configuration for
  // the getter to find.
  Config().Events["Nightly"].LastRun = 45001;
  std::string Description;
  uint8_t RunType = 0, DayOfMonth = 0, DayOfWeek = 0;
  TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0, LastRun = 0;
  uint16_t Interval = 0;
  TEventDays GotDays{};
  TEventMonths GotMonths{};
  Engine.GetServerEvent("Nightly", Description, RunType, StartDate, EndDate, StartTime, EndTime, Interval, GotDays,
                        DayOfMonth, DayOfWeek, GotMonths, LastRun);
  EXPECT_EQ(Description, "Backup");
  EXPECT_EQ(RunType, 2);
  EXPECT_EQ(EndDate, 46000);
  EXPECT_EQ(Interval, 15);
  EXPECT_EQ(GotDays, Days);
  EXPECT_EQ(GotMonths, Months);
  EXPECT_EQ(DayOfWeek, 4);
  EXPECT_EQ(LastRun, 45001);

  std::vector<std::string> List;
  // Codes are given as plain numbers here. With an unknown procedure the user entry calls expect
  // 11300, the missing procedure, and give 11303 only when the procedure exists but the entry
  // doesn't. The duplicate rows depend on Tally, bob's entry and Nightly added above.
  struct TCase {
    const char* Name;
    std::function<void()> Action;
    uint16_t Code;
  } Cases[] = {
      {"empty procedure", [&] { Engine.AddServerProcedure("", ""); }, 11299},
      {"missing procedure", [&] { Engine.GetServerProcedure("Nope", Description); }, 11300},
      {"duplicate procedure", [&] { Engine.AddServerProcedure("Tally", ""); }, 11301},
      {"modify missing", [&] { Engine.ModifyServerProcedure("Nope", ""); }, 11300},
      {"delete missing", [&] { Engine.DeleteServerProcedure("Nope"); }, 11300},
      {"users of missing", [&] { Engine.GetServerProcedureUserNames("Nope", List); }, 11300},
      {"entry, no procedure", [&] { Engine.AddServerProcedureUser("Nope", "bob", 1); }, 11300},
      {"no entry", [&] { Engine.GetServerProcedureUser("Tally", "ann", Rights); }, 11303},
      {"duplicate entry", [&] { Engine.AddServerProcedureUser("Tally", "bob", 1); }, 11304},
      {"modify no entry", [&] { Engine.ModifyServerProcedureUser("Tally", "ann", 1); }, 11303},
      {"delete no entry", [&] { Engine.DeleteServerProcedureUser("Tally", "ann"); }, 11303},
      {"empty event", [&] { Engine.AddServerEvent("", "", 0, 0, 0, 0, 0, 0, Days, 0, 0, Months); }, 11305},
      {"missing event",
       [&] {
         Engine.GetServerEvent("Nope", Description, RunType, StartDate, EndDate, StartTime, EndTime, Interval,
                               GotDays, DayOfMonth, DayOfWeek, GotMonths, LastRun);
       },
       11306},
      {"duplicate event", [&] { Engine.AddServerEvent("Nightly", "", 0, 0, 0, 0, 0, 0, Days, 0, 0, Months); }, 11307},
      {"modify missing event", [&] { Engine.ModifyServerEvent("Nope", "", 0, 0, 0, 0, 0, 0, Days, 0, 0, Months); },
       11306},
      {"delete missing event", [&] { Engine.DeleteServerEvent("Nope"); }, 11306},
  };
  for (const TCase& C : Cases) EXPECT_EQ(ErrorOf(C.Action).ErrorCode, C.Code) << C.Name;
  const EQORVELEngineError NoEntry = ErrorOf([&] { Engine.GetServerProcedureUser("Tally", "ann", Rights); });
  EXPECT_EQ(NoEntry.ErrorUserName, "ann");
  EXPECT_EQ(NoEntry.ErrorProcedureName, "Tally");
  EXPECT_EQ(ErrorOf([&] { Engine.DeleteServerEvent("Nope"); }).ErrorEventName, "Nope");
}

TEST_F(ServerFacade, SettingsListenersAndSessions) {
  std::vector<std::string> None;
  Engine.ModifyServerConfig(true, 50, 30, 5, 10, 20, "/tmp/q/", {"10.0.0.*"}, None);
  // The timeout of 30 passed in is raised to 60, while the 90 of the next call is kept as it is.
  EXPECT_EQ(Config().ConnectTimeout, 60);
  // The fourth argument is in seconds and the timer in milliseconds: 5 becomes 5000. The second
  // call shows that a running configuration change resets the timer, from 5000 to 7000.
  EXPECT_EQ(Server->Timer.Interval(), 5000u);
  Engine.ModifyServerConfig(true, 50, 90, 7, 10, 20, "/tmp/q/", {"10.0.0.*"}, None);
  EXPECT_EQ(Config().ConnectTimeout, 90);
  EXPECT_EQ(Server->Timer.Interval(), 7000u);
  bool Deny = false;
  uint16_t Max = 0, Timeout = 0, Interval = 0, Expires = 0, MaxDead = 0;
  std::string Temp;
  // Auth starts with an entry that must survive: the getter appends the stored addresses after it.
  std::vector<std::string> Auth{"kept"}, Block;
  Engine.GetServerConfig(Deny, Max, Timeout, Interval, Expires, MaxDead, Temp, Auth, Block);
  EXPECT_TRUE(Deny);
  EXPECT_EQ(Timeout, 90);
  EXPECT_EQ(Temp, "/tmp/q/");
  EXPECT_EQ(Auth, (std::vector<std::string>{"kept", "10.0.0.*"}));

  Engine.StartAdminServer();
  Engine.StartMainServer();
  EXPECT_TRUE(Server->AdminRunning && Server->MainRunning);
  EXPECT_EQ(Engine.GetServerUpTime(), 42);
  Engine.StopMainServer();
  // -1 marks a main server that is stopped, as distinct from the 0 an engine gives when it serves
  // nothing.
  EXPECT_EQ(Engine.GetServerUpTime(), -1);
  EXPECT_EQ(Engine.GetServerUTCDateTime(), 45000.5);

  // Session 9 has its flags false, so two sessions are counted but only one as connected.
  Server->Sessions = {{3, 1, 2, "bob", "10.0.0.1", true, "10.0.0.2", true}, {9, 1, 2, "", "", false, "", false}};
  EXPECT_EQ(Engine.GetServerSessionCount(), 2);
  EXPECT_EQ(Engine.GetServerConnectedSessionCount(), 1);
  int32_t ID = -5;
  TDateTime Created = 0, Last = 0;
  std::string User, Address, LastAddress;
  bool Encrypted = false;
  // The first argument is a position counted from 1, not a session ID: position 1 yields the
  // session with ID 3.
  EXPECT_TRUE(Engine.GetServerSessionInfo(1, ID, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(ID, 3);
  EXPECT_EQ(User, "bob");
  EXPECT_TRUE(Encrypted);
  ID = -5;
  // Position 3 is past the two sessions, so the call answers false and leaves ID at the -5 set
  // just before.
  EXPECT_FALSE(Engine.GetServerSessionInfo(3, ID, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(ID, -5);
  // Disconnecting and removing go by session ID instead of position. Removing 9 twice shows that
  // the first call really took it out of the list.
  EXPECT_TRUE(Engine.DisconnectServerSession(3));
  EXPECT_FALSE(Engine.DisconnectServerSession(4));
  EXPECT_TRUE(Engine.RemoveServerSession(9));
  EXPECT_FALSE(Engine.RemoveServerSession(9));
}

// A plain TEST is used because the fixture's SetUp would attach a server.
TEST(ServerFacadeOutsideAServer, AnswersNothingAndRaisesNothing) {
  TDataEngine Engine;
  // A server engine whose server is not there yet is not served either.
  for (const bool IsServer : {false, true}) {
    Engine.FIsServer = IsServer;
    std::vector<std::string> Names{"stale"};
    // The list is emptied even with no server to ask, while the single outputs of GetServerUser
    // below keep their old values.
    Engine.GetServerUserNames(Names);
    EXPECT_TRUE(Names.empty());
    std::string Password = "p", Description = "d";
    bool Admin = true;
    uint16_t Max = 9;
    Engine.GetServerUser("bob", Password, Description, Admin, Max);
    EXPECT_EQ(Password, "p");
    EXPECT_EQ(Max, 9);
    // With a server attached, the reserved name and the unknown user would both raise an error.
    // Here an exception would escape and fail the test.
    Engine.AddServerDatabase("Memory", "", "");
    Engine.DeleteServerUser("nobody");
    int32_t ID = 4;
    TDateTime T = 1;
    bool Encrypted = true;
    // T and Password stand in for several outputs at once, which works because nothing is written
    // to them.
    EXPECT_FALSE(Engine.GetServerSessionInfo(1, ID, T, T, Password, Password, Encrypted, Password));
    EXPECT_EQ(ID, 4);
    EXPECT_EQ(Engine.GetServerUpTime(), 0);
    EXPECT_EQ(Engine.GetServerUTCDateTime(), 0);
    EXPECT_FALSE(Engine.RemoveServerSession(1));
  }
}

// Passed to the callbacks as their client data. UserData and Replacement serve only as two
// distinct addresses, so the test can tell which object a call carried. The struct must outlive
// the calls made through the engine.
struct THostLog {
  std::vector<std::string> Calls;
  TObject UserData;
  TObject Replacement;
  bool InsideDuringProcedure = false;
  TDataSession* Session = nullptr;
  bool Throw = false;
};
// The cast is valid only because each registration passes a THostLog pointer as client data.
THostLog* Host(void* ClientData) { return static_cast<THostLog*>(ClientData); }

void OnStart(void* C) { Host(C)->Calls.push_back("start"); }
void OnStop(void* C) { Host(C)->Calls.push_back("stop"); }
void OnLogEvent(void* C, const TDataLogRecord& R) { Host(C)->Calls.push_back("log " + R.Text.Str()); }
// The comma operator logs the call first, then returns 12.
int32_t OnLogCount(void* C) { return Host(C)->Calls.push_back("count"), 12; }
// The record is filled in place, and the category set here comes back in the result of
// GetServerLogRecord.
void OnLogRecord(void* C, int32_t Number, TDataLogRecord& R) {
  Host(C)->Calls.push_back("record " + std::to_string(Number));
  R.Category = 2;
}
TObject* OnConnect(void* C, bool Encrypted, const std::string& Address) {
  Host(C)->Calls.push_back("connect " + Address + (Encrypted ? " enc" : ""));
  return &Host(C)->UserData;
}
// " same" is added only when the pointer is the one OnConnect returned, which proves the session's
// object came through unchanged.
void OnReconnect(void* C, bool, const std::string& Address, TObject* Data) {
  Host(C)->Calls.push_back("reconnect " + Address + (Data == &Host(C)->UserData ? " same" : ""));
}
void OnLogin(void* C, const std::string& User, TObject*) { Host(C)->Calls.push_back("login " + User); }
// Data is a reference to the caller's pointer, so the assignment swaps the object that
// ServerLogout leaves with its caller.
void OnLogout(void* C, TObject*& Data) {
  Host(C)->Calls.push_back("logout");
  Data = &Host(C)->Replacement;
}
void OnDisconnect(void* C, TObject*, const std::string& Address) { Host(C)->Calls.push_back("disconnect " + Address); }
void OnEvent(void* C, const std::string& Name, bool& Completed) {
  Host(C)->Calls.push_back("event " + Name);
  Completed = true;
}
void OnProcedure(void* C, TDataSession* Session, const std::string& Name, uint16_t InCount,
                 const TFieldDefinition* const*, const uint8_t*, uint16_t& OutCount, TParamDefinitionList& OutDefs,
                 std::unique_ptr<uint8_t[]>& OutRecord, int32_t& OutBlobCount, TParamBlobList&) {
  THostLog* Log = Host(C);
  Log->Calls.push_back("procedure " + Name + " " + std::to_string(InCount));
  // Sampled while the host's code runs, because the mark is gone again by the time the test gets
  // control back.
  Log->InsideDuringProcedure = Session->GetInsideEngine();
  // The caller passes in leftovers on purpose, so these checks show that the session clears the
  // outputs before the host sees them.
  EXPECT_EQ(OutCount, 0);
  EXPECT_TRUE(OutDefs.empty());
  EXPECT_EQ(OutRecord, nullptr);
  EXPECT_EQ(OutBlobCount, 0);
  // Thrown after the call is logged but before OutCount is set, so the failing call still appears
  // in the log.
  if (Log->Throw) throw std::runtime_error("procedure failed");
  OutCount = 1;
}

TEST_F(ServerFacade, TheServersCallsReachTheHost) {
  THostLog Log;
  Engine.SetServerStartCallback(&Log, OnStart);
  Engine.SetServerStopCallback(&Log, OnStop);
  Engine.SetServerLogEventCallback(&Log, OnLogEvent);
  Engine.SetServerLogCountCallback(&Log, OnLogCount);
  Engine.SetServerLogRecordCallback(&Log, OnLogRecord);
  Engine.SetServerConnectCallback(&Log, OnConnect);
  Engine.SetServerReconnectCallback(&Log, OnReconnect);
  Engine.SetServerLoginCallback(&Log, OnLogin);
  Engine.SetServerLogoutCallback(&Log, OnLogout);
  Engine.SetServerDisconnectCallback(&Log, OnDisconnect);
  Engine.SetServerScheduledEventCallback(&Log, OnEvent);
  Engine.SetServerProcedureCallback(&Log, OnProcedure);

  Engine.ServerStart();
  TDataLogRecord Record{};
  Record.Text = "Admin login";
  Engine.LogServerEvent(Record);
  EXPECT_EQ(Engine.GetServerLogCount(), 12);
  EXPECT_EQ(Engine.GetServerLogRecord(5).Category, 2);
  TObject* Data = Engine.ServerConnect(true, "10.0.0.1");
  EXPECT_EQ(Data, &Log.UserData);
  Engine.ServerReconnect(false, "10.0.0.2", Data);
  Engine.ServerLogin("bob", Data);
  Engine.ServerLogout(Data);
  EXPECT_EQ(Data, &Log.Replacement);
  Engine.ServerDisconnect(Data, "10.0.0.2");
  bool Completed = false;
  Engine.ServerScheduledEvent("Nightly", Completed);
  EXPECT_TRUE(Completed);

  TDataSession Session(&Engine);
  // Every output starts dirty: a count of 7, one definition, a four-byte record and 3 blobs.
  // OnProcedure expects them all cleared, and its own count of 1 must come back.
  uint16_t OutCount = 7;
  TParamDefinitionList OutDefs;
  OutDefs.push_back(std::make_unique<TFieldDefinition>());
  std::unique_ptr<uint8_t[]> OutRecord = std::make_unique<uint8_t[]>(4);
  int32_t OutBlobCount = 3;
  TParamBlobList OutBlobs;
  Session.ServerProcedure("Tally", 0, nullptr, nullptr, OutCount, OutDefs, OutRecord, OutBlobCount, OutBlobs);
  EXPECT_EQ(OutCount, 1);
  EXPECT_TRUE(Log.InsideDuringProcedure);
  EXPECT_FALSE(Session.GetInsideEngine());
  // The second call enters with OutCount still 1 from the first, so the clearing is checked again
  // before the exception passes through.
  Log.Throw = true;
  EXPECT_THROW(
      Session.ServerProcedure("Tally", 2, nullptr, nullptr, OutCount, OutDefs, OutRecord, OutBlobCount, OutBlobs),
      std::runtime_error);
  EXPECT_FALSE(Session.GetInsideEngine()) << "unmarked when the host's code fails too";

  // A server that stops its main listener while it is being freed reports
  // nothing: the engine no longer has it.
  Engine.ServerStop();
  // Its destructor calls back into the engine, at a moment when the engine is already letting go
  // of the server.
  struct TStoppingServer : TTestDataServer {
    explicit TStoppingServer(TDataEngine& E) : FEngine(E) {}
    ~TStoppingServer() override { FEngine.ServerStop(); }
    TDataEngine& FEngine;
  };
  // Assigning here frees the fixture's server, so the Server pointer must not be used from this
  // line on.
  Engine.FServer = std::make_unique<TStoppingServer>(Engine);
  // Reset destroys the stopping server, whose ServerStop call must go unreported. The explicit
  // ServerStop above accounts for the single "stop" in the expected log.
  Engine.Reset();
  EXPECT_EQ(Engine.FServer, nullptr);
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"start", "log Admin login", "count", "record 5",
                                                 "connect 10.0.0.1 enc", "reconnect 10.0.0.2 same", "login bob",
                                                 "logout", "disconnect 10.0.0.2", "event Nightly",
                                                 "procedure Tally 0", "procedure Tally 2", "stop"}));

  // Outside a server engine nothing reaches the host; a null function
  // removes a callback.
  Log.Calls.clear();
  Engine.FIsServer = false;
  Engine.ServerStart();
  EXPECT_EQ(Engine.GetServerLogCount(), 0);
  EXPECT_EQ(Engine.ServerConnect(false, "x"), nullptr);
  Engine.FIsServer = true;
  Engine.SetServerLogCountCallback(&Log, nullptr);
  EXPECT_EQ(Engine.GetServerLogCount(), 0);
  Engine.SetServerLogRecordCallback(&Log, nullptr);
  // With no callback the record must come back zeroed. Comparing raw bytes covers every field, and
  // the expected length of 416 also pins the size of TDataLogRecord: a change in its layout that
  // alters the size fails here.
  const TDataLogRecord Zero = Engine.GetServerLogRecord(1);
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Zero);
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + sizeof(Zero)), std::vector<uint8_t>(416, 0));
  EXPECT_TRUE(Log.Calls.empty());
}

}  // namespace
}  // namespace qorvel
