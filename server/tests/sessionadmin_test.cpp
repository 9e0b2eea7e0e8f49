// Server administration through the session component against a real
// server on loopback ports: the component's lists, sets and schedule parts
// on the wire, and what a local session answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "components/session.h"
#include "configfixture.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "server/dataserver.h"

namespace qorvel {
namespace {

// Each test gets its own server with both listeners started, and opens client sessions to it
// through Remote(). The ports are read back from the running server, so no test depends on a fixed
// port number.
class SessionAdminTest : public TConfigTest {
protected:
  // Dir belongs to the base fixture, so the base is set up before its path goes into the settings.
  void SetUp() override {
    TConfigTest::SetUp();
    TDataServerSettings S;
    S.ServerName = "Test";
    S.ServerDescription = "The test server";
    S.MainAddress = "127.0.0.1";
    S.MainThreadCacheSize = 2;
    S.AdminThreadCacheSize = 1;
    S.ConfigFileName = Dir + "server";
    // Remote() passes this same password for its traffic; change both together.
    S.EncryptionPassword = "traffic";
    TServerOptions O;
    // Remote() logs in as Admin with this password, so the two texts must agree.
    O.DefaultAdminPassword = "adminpw";
    Server = std::make_unique<TQorvelDataServer>(S, O);
    Server->StartMainServer();
    Server->StartAdminServer();
  }
  // Client sessions go while the server still runs, then the server, and the engine instance last.
  // That instance is reached through a global function and outlives the test, so it is deactivated
  // and initialized again rather than left as the test had it.
  void TearDown() override {
    Sessions.clear();
    Server.reset();
    EngineInstance()->SetActive(false);
    EngineInstance()->Initialize();
    TConfigTest::TearDown();
  }

  // Opens an encrypted session logged in as Admin, on the admin port by default or on the main
  // port with false. The fixture owns it. The returned reference stays valid when more sessions
  // are added, because the vector holds pointers, and ends in TearDown. If Open throws, the
  // session is destroyed and never stored.
  TQORVELSession& Remote(bool AdminPort = true) {
    auto S = std::make_unique<TQORVELSession>();
    // The count of open sessions makes the names differ: the first is Admin0, the second Admin1.
    S->SetSessionName("Admin" + std::to_string(Sessions.size()));
    S->SetSessionType(stRemote);
    S->SetRemoteAddress("127.0.0.1");
    S->SetRemotePort(AdminPort ? Server->AdminPort() : Server->MainPort());
    S->SetRemoteTimeout(60);
    S->SetRemoteEncryption(true);
    S->SetRemoteEncryptionPassword("traffic");
    S->SetRemoteUser("Admin");
    S->SetRemotePassword("adminpw");
    S->Open();
    Sessions.push_back(std::move(S));
    return *Sessions.back();
  }
  // Returns the engine error code an action raises, or 0 when it raises nothing. Exceptions that
  // are not engine errors pass through to the test.
  static uint16_t Code(const std::function<void()>& Action) {
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E.ErrorCode;
    }
    return 0;
  }
  // Copies the list into a vector, so that one comparison checks the entries, their number and
  // their order.
  static std::vector<std::string> Names(const TStringList& List) {
    std::vector<std::string> Result;
    for (int32_t I = 0; I < List.Count(); ++I) Result.push_back(List.Strings(I));
    return Result;
  }

  // Declared ahead of Sessions: members are destroyed in reverse order, so the sessions would go
  // first here too.
  std::unique_ptr<TQorvelDataServer> Server;
  std::vector<std::unique_ptr<TQORVELSession>> Sessions;
};

TEST_F(SessionAdminTest, UsersAreManagedAndAPasswordNeverComesBack) {
  TQORVELSession& S = Remote();
  S.AddRemoteUser("carol", "pa55", "Carol's account", false, 7);
  // The outputs start with values the call has to overwrite. "untouched" turning into an empty
  // text shows that the password is cleared and not merely left alone.
  std::string Password = "untouched", Description;
  bool IsAdmin = true;
  uint16_t Max = 0;
  S.GetRemoteUser("carol", Password, Description, IsAdmin, Max);
  EXPECT_EQ(Password, "");
  EXPECT_EQ(Description, "Carol's account");
  EXPECT_FALSE(IsAdmin);
  EXPECT_EQ(Max, 7);
  S.ModifyRemoteUser("carol", "new", "changed", true, 3);
  // The session gives no password back, so the changed one is tried on the server's own
  // configuration.
  EXPECT_TRUE(Server->ServerConfiguration().LoginUser("carol", "new"));

  TStringList Users;
  // An entry from before must vanish, which shows that the call replaces the list and does not
  // append to it.
  Users.Add("stale");
  S.GetRemoteUserNames(Users);
  EXPECT_EQ(Names(Users), (std::vector<std::string>{"Admin", "carol"}));
  S.DeleteRemoteUser("carol");
  // The user is already gone, so a second delete raises an error instead of passing silently.
  EXPECT_EQ(Code([&] { S.DeleteRemoteUser("carol"); }), QORVEL_REMOTENOUSER);
  S.GetRemoteUserNames(Users);
  EXPECT_EQ(Names(Users), std::vector<std::string>{"Admin"});
}

// The two ports answer different requests. A user list asked on the main port and a cache size
// asked on the admin port are both refused with the same code.
TEST_F(SessionAdminTest, MisdirectedAndInactiveCallsAreRefused) {
  TQORVELSession& Main = Remote(false);
  TStringList List;
  EXPECT_EQ(Code([&] { Main.GetRemoteUserNames(List); }), QORVEL_REMOTEINVREQUEST);
  TQORVELSession& Admin = Remote();
  EXPECT_EQ(Code([&] { Admin.GetRemoteMainThreadCacheSize(); }), QORVEL_REMOTEINVREQUEST);

  // Named but never opened. The error here is an EDatabaseError checked by its message, so Code(),
  // which looks for engine errors, is not used.
  TQORVELSession Inactive;
  Inactive.SetSessionName("Inactive");
  for (const std::function<void()>& Action : std::vector<std::function<void()>>{
           [&] { Inactive.GetRemoteUserNames(List); },
           [&] { Inactive.GetRemoteEngineVersion(); },
           [&] { Inactive.CallRemoteProcedure("p"); },
       }) {
    try {
      Action();
      // Reached only when the action did not throw. The failure is not fatal, so the remaining
      // actions are still tried.
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
      EXPECT_STREQ(E.what(), SSessionInactive);
    }
  }
}

TEST_F(SessionAdminTest, DatabaseAndProcedureRightsTravelAsSets) {
  TQORVELSession& S = Remote();
  S.AddRemoteDatabase("sales", "Sales", Dir);
  std::string Description, Path;
  S.GetRemoteDatabase("sales", Description, Path);
  EXPECT_EQ(Description, "Sales");
  S.AddRemoteDatabaseUser("sales", "Admin", {drRead, drUpdate});
  // Read from the server's configuration, past the session, to see the number the set became:
  // drRead is bit 0 and drUpdate bit 2, so 1 + 4 = 5.
  uint32_t Stored = 0;
  ASSERT_TRUE(Server->ServerConfiguration().GetDatabaseUser("sales", "Admin", Stored));
  EXPECT_EQ(Stored, 5u);
  TDatabaseRights Rights;
  S.GetRemoteDatabaseUser("sales", "Admin", Rights);
  EXPECT_EQ(Rights, (TDatabaseRights{drRead, drUpdate}));
  // Modifying replaces the whole set. Afterwards drRestore stands alone, without the read and
  // update rights given before.
  S.ModifyRemoteDatabaseUser("sales", "Admin", {drRestore});
  S.GetRemoteDatabaseUser("sales", "Admin", Rights);
  EXPECT_EQ(Rights, TDatabaseRights{drRestore});
  TStringList List;
  S.GetRemoteDatabaseUserNames("sales", List);
  EXPECT_EQ(Names(List), std::vector<std::string>{"Admin"});

  S.AddRemoteProcedure("total", "Totals");
  S.AddRemoteProcedureUser("total", "Admin", {prExecute});
  TProcedureRights ProcRights;
  S.GetRemoteProcedureUser("total", "Admin", ProcRights);
  EXPECT_EQ(ProcRights, TProcedureRights{prExecute});
  // An empty set takes the rights away but keeps the user's entry, so the following read succeeds
  // and returns nothing set.
  S.ModifyRemoteProcedureUser("total", "Admin", {});
  S.GetRemoteProcedureUser("total", "Admin", ProcRights);
  EXPECT_TRUE(ProcRights.empty());
  S.GetRemoteProcedureNames(List);
  EXPECT_EQ(Names(List), std::vector<std::string>{"total"});
  S.DeleteRemoteProcedure("total");
  S.DeleteRemoteDatabase("sales");
  S.GetRemoteDatabaseNames(List);
  EXPECT_EQ(List.Count(), 0);
}

// The eleven database rights take bits 0 to 10, which together make 0x7FF. Higher bits in a stored
// number are ignored when it is read as a set.
TEST_F(SessionAdminTest, RightsIntegersReadOnlyTheirKnownBits) {
  struct TCase {
    uint32_t Value;
    TDatabaseRights Rights;
  } Cases[] = {
      {0, {}},
      {5, {drRead, drUpdate}},
      {1u << 10, {drRestore}},
      {1u << 11, {}},
      {0xFFFFFFFFu,
       {drRead, drInsert, drUpdate, drDelete, drCreate, drAlter, drDrop, drRename, drMaintain, drBackup, drRestore}},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(TQORVELSession::IntegerToDatabaseRights(C.Value), C.Rights) << C.Value;
    // The way back yields just the known bits: 0xFFFFFFFF reads as all eleven rights and is
    // written as 2047, while 1 << 11 reads as an empty set and is written as 0.
    EXPECT_EQ(TQORVELSession::DatabaseRightsToInteger(C.Rights), C.Value & 0x7FFu) << C.Value;
  }
  // This value has every bit but the lowest, and the lowest is prExecute, so nothing remains.
  EXPECT_EQ(TQORVELSession::IntegerToProcedureRights(0xFFFFFFFEu), TProcedureRights{});
  EXPECT_EQ(TQORVELSession::ProcedureRightsToInteger({prExecute}), 1u);
}

TEST_F(SessionAdminTest, EventScheduleDaysTravelAsOrdinalPlusOne) {
  TQORVELSession& S = Remote();
  TEventDays Days{};
  // One flag at the start of the days and one at the end of the months would show a shifted or cut
  // array.
  Days[0] = true;
  TEventMonths Months{};
  Months[11] = true;
  S.AddRemoteEvent("nightly", "Night run", rtMonthly, 45000, 46000, 0.25, 0.5, 10, Days, mdLastDayOfWeek,
                   wdSunday, Months);
  std::string Description;
  uint8_t RunType = 0, DayOfMonth = 0, DayOfWeek = 0;
  TDateTime StartDate, EndDate, StartTime, EndTime, LastRun;
  uint16_t Interval = 0;
  TEventDays StoredDays{};
  TEventMonths StoredMonths{};
  bool InProgress = false;
  // Reads the stored numbers directly. The session converts them back to enumeration values, so a
  // matching error in both directions would not show there.
  ASSERT_TRUE(Server->ServerConfiguration().GetEvent("nightly", Description, RunType, StartDate, EndDate, StartTime,
                                                     EndTime, Interval, StoredDays, DayOfMonth, DayOfWeek,
                                                     StoredMonths, LastRun, InProgress));
  // The run type is stored as its plain enumeration value. Only the two day fields are shifted by
  // one: wdSunday, ordinal 0, becomes 1, and mdLastDayOfWeek, ordinal 35, becomes 36.
  EXPECT_EQ(RunType, rtMonthly);
  EXPECT_EQ(DayOfMonth, 36);
  EXPECT_EQ(DayOfWeek, 1);

  S.ModifyRemoteEvent("nightly", "Changed", rtDaily, 45000, 46000, 0.25, 0.5, 10, Days, md1st, wdSaturday, Months);
  // Each start value differs from the one expected below, so an output the call leaves alone fails
  // the test.
  TEventRunType Type = rtOnce;
  TEventDayOfMonth Dom = mdLastDayOfWeek;
  TEventDayOfWeek Dow = wdSunday;
  S.GetRemoteEvent("nightly", Description, Type, StartDate, EndDate, StartTime, EndTime, Interval, StoredDays, Dom,
                   Dow, StoredMonths, LastRun);
  EXPECT_EQ(Description, "Changed");
  EXPECT_EQ(Type, rtDaily);
  EXPECT_EQ(Dom, md1st);
  EXPECT_EQ(Dow, wdSaturday);
  EXPECT_EQ(StartDate, 45000);
  EXPECT_EQ(Interval, 10);
  EXPECT_EQ(StoredDays, Days);
  EXPECT_EQ(StoredMonths, Months);
  TStringList List;
  S.GetRemoteEventNames(List);
  EXPECT_EQ(Names(List), std::vector<std::string>{"nightly"});
  S.DeleteRemoteEvent("nightly");
  S.GetRemoteEventNames(List);
  EXPECT_EQ(List.Count(), 0);
}

TEST_F(SessionAdminTest, SettingsListenersAndSessions) {
  TQORVELSession& S = Remote();
  // Only database sessions on the main port count; it connects before the
  // address lists below would keep it out.
  TQORVELSession& Main = Remote(false);
  TStringList Authorized, Blocked;
  Authorized.Add("10.0.0.1");
  Blocked.Add("10.0.0.9");
  // The six leading values come back in the same order as deny flag, maximum, timeout, interval,
  // expiry and dead session limit.
  S.ModifyRemoteConfig(false, 20, 120, 30, 600, 8, Dir, Authorized, Blocked);
  bool Deny = true;
  uint16_t Max = 0, Timeout = 0, Interval = 0, Expires = 0, MaxDead = 0;
  std::string Temp;
  TStringList GotAuthorized, GotBlocked;
  GotAuthorized.Add("stale");
  GotBlocked.Add("stale");
  S.GetRemoteConfig(Deny, Max, Timeout, Interval, Expires, MaxDead, Temp, GotAuthorized, GotBlocked);
  EXPECT_FALSE(Deny);
  EXPECT_EQ(Max, 20);
  EXPECT_EQ(Timeout, 120);
  EXPECT_EQ(MaxDead, 8);
  EXPECT_EQ(Names(GotAuthorized), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(Names(GotBlocked), std::vector<std::string>{"10.0.0.9"});

  EXPECT_EQ(S.GetRemoteEngineVersion(), "4.43 Build 1");
  EXPECT_EQ(S.GetRemoteServerDescription(), "The test server");
  EXPECT_EQ(S.GetRemoteMainPort(), Server->MainPort());
  EXPECT_EQ(S.GetRemoteAdminPort(), Server->AdminPort());
  const int32_t Count = S.GetRemoteSessionCount();
  ASSERT_EQ(Count, 1);
  EXPECT_EQ(S.GetRemoteConnectedSessionCount(), 1);
  int32_t ID = 0;
  TDateTime Created = 0, LastConnected = 0;
  std::string User = "u", Address = "a", LastAddress = "l";
  bool Encrypted = false;
  // One past the last position answers false and leaves the texts as they were.
  EXPECT_FALSE(S.GetRemoteSessionInfo(Count + 1, ID, Created, LastConnected, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(User, "u");
  EXPECT_EQ(Address, "a");
  EXPECT_EQ(LastAddress, "l");
  // Positions count from 1. They only serve to walk the list; disconnecting and removing take the
  // session's ID, which the next checks tie to the main port session.
  ASSERT_TRUE(S.GetRemoteSessionInfo(1, ID, Created, LastConnected, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(User, "Admin");
  EXPECT_EQ(ID, Main.CurrentRemoteID());
  EXPECT_TRUE(Encrypted);
  EXPECT_TRUE(S.DisconnectRemoteSession(ID));
  // An ID that no session has gives false, not an error.
  EXPECT_FALSE(S.RemoveRemoteSession(-12345));
  EXPECT_GE(S.GetRemoteUpTime(), 0);
  // The admin connection carries on after the stop. It reports an up time of -1 while the server
  // is stopped and can start it again.
  S.StopRemoteServer();
  EXPECT_EQ(S.GetRemoteUpTime(), -1);
  S.StartRemoteServer();
  EXPECT_GE(S.GetRemoteUpTime(), 0);
}

// Calls on a local session raise no error. They clear their outputs, so a caller never mistakes
// old values for an answer.
TEST_F(SessionAdminTest, ALocalSessionSendsNothingAndAnswersEmpty) {
  TQORVELSession Local;
  Local.SetSessionName("Local");
  Local.Open();
  TStringList List;
  List.Add("stale");
  Local.GetRemoteUserNames(List);
  EXPECT_EQ(List.Count(), 0);
  std::string Password = "x", Description = "y";
  bool IsAdmin = true;
  uint16_t Max = 9;
  Local.GetRemoteUser("Admin", Password, Description, IsAdmin, Max);
  // Joined, the two texts are empty only if both were cleared.
  EXPECT_EQ(Password + Description, "");
  EXPECT_FALSE(IsAdmin);
  EXPECT_EQ(Max, 0);
  TDatabaseRights Rights{drRead};
  Local.GetRemoteDatabaseUser("db", "u", Rights);
  EXPECT_TRUE(Rights.empty());
  EXPECT_EQ(Local.GetRemoteLogCount(), 0);
  const TLogRecord Record = Local.GetRemoteLogRecord(1);
  const TLogRecord Zero{};
  // Comparing the bytes covers the whole record without naming its fields.
  EXPECT_EQ(std::memcmp(&Record, &Zero, sizeof Record), 0);
  EXPECT_EQ(Local.GetRemoteEngineVersion(), "");

  // The call drops this input parameter although no procedure runs, so the list ends empty as it
  // would for a procedure without results.
  Local.RemoteParams().CreateParam(ftInteger, "n").SetAsInteger(4);
  Local.CallRemoteProcedure("anything");
  EXPECT_EQ(Local.RemoteParams().Count(), 0);
  bool Abort = false;
  // There is nobody to report to, so the abort flag stays as the caller set it.
  Local.SendProcedureProgress("half", 50, Abort);
  EXPECT_FALSE(Abort);
}

}  // namespace
}  // namespace qorvel
