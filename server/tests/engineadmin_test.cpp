// In-process administration of the server a server engine runs, through the
// engine component: rights sets and schedule days on their way to the
// server's configuration, its refusals, and what other engines answer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "components/engine.h"
#include "components/session.h"
#include "configfixture.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "server/serverfactory.h"

namespace qorvel {
namespace {

// Each test sets up the process-wide engine through its own TQORVELEngine component, and TearDown
// puts the shared state back for the next test.
class EngineAdminTest : public TConfigTest {
protected:
  // The order matters: sessions go before the engine is deactivated, and the base class removes
  // the folder last because the server's configuration file lies in it.
  void TearDown() override {
    Sessions.clear();
    EngineInstance()->SetActive(false);
    EngineInstance()->Initialize();
    SetDataServerFactory(nullptr);
    TConfigTest::TearDown();
  }
  // Activation creates the server through the installed factory, so the factory and all settings
  // must be in place before SetActive(true). Port 0 lets both listeners take free ports.
  void StartServer() {
    TServerOptions Options;
    Options.DefaultAdminPassword = "adminpw";
    InstallDataServerFactory(Options);
    Engine.SetEngineType(TEngineType::etServer);
    Engine.SetServerName("Local");
    Engine.SetServerMainAddress("127.0.0.1");
    Engine.SetServerMainPort(0);
    Engine.SetServerAdminAddress("127.0.0.1");
    Engine.SetServerAdminPort(0);
    Engine.SetServerConfigFileName(Dir + "engine");
    Engine.SetServerEncryptionPassword("traffic");
    Engine.SetServerConfigPassword("config");
    Engine.SetActive(true);
    // Borrowed from the engine, which keeps ownership; the pointer is good only while that server
    // exists.
    Server = dynamic_cast<TQorvelDataServer*>(DataEngine()->FServer.get());
    ASSERT_NE(Server, nullptr);
  }
  // Turns an engine error into its code, with 0 for no error. Exceptions of other types pass
  // through and fail the test.
  static uint16_t Code(const std::function<void()>& Action) {
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E.ErrorCode;
    }
    return 0;
  }
  static std::vector<std::string> Names(const TStringList& List) {
    std::vector<std::string> Result;
    for (int32_t I = 0; I < List.Count(); ++I) Result.push_back(List.Strings(I));
    return Result;
  }

  TQORVELEngine Engine;
  TQorvelDataServer* Server = nullptr;
  std::vector<std::unique_ptr<TQORVELSession>> Sessions;
};

// Before activation, calls raise EDatabaseError. Once the engine is active but has no server
// behind it, they succeed with empty answers instead: lists are cleared, counts are 0, and the
// rights set keeps the drRead it came with.
TEST_F(EngineAdminTest, AnInactiveEngineRefusesAndAClientEngineAnswersEmpty) {
  TStringList List;
  for (const std::function<void()>& Action : std::vector<std::function<void()>>{
           [&] { Engine.GetServerUserNames(List); },
           [&] { Engine.GetServerSessionCount(); },
       }) {
    try {
      Action();
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
      EXPECT_STREQ(E.what(), "Cannot perform this operation when the engine is not active");
    }
  }
  Engine.SetActive(true);
  // The leftover entry shows that the list is emptied and not merely left without additions.
  List.Add("stale");
  Engine.GetServerUserNames(List);
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(Engine.GetServerSessionCount(), 0);
  TDatabaseRights Rights{drRead};
  Engine.GetServerDatabaseUser("db", "u", Rights);
  EXPECT_EQ(Rights, TDatabaseRights{drRead}) << "an output keeps what the caller passed";
}

TEST_F(EngineAdminTest, UsersDatabasesAndRightsReachTheConfiguration) {
  StartServer();
  Engine.AddServerUser("carol", "pa55", "Carol", false, 4);
  // The filled-in password must come back empty: the server does not give out a user's password.
  std::string Password = "x", Description;
  bool IsAdmin = true;
  uint16_t Max = 0;
  Engine.GetServerUser("carol", Password, Description, IsAdmin, Max);
  EXPECT_EQ(Password, "");
  EXPECT_EQ(Description, "Carol");
  EXPECT_EQ(Max, 4);
  TStringList List;
  Engine.GetServerUserNames(List);
  // Admin is there without having been added, as the configuration brings its own administrator.
  EXPECT_EQ(Names(List), (std::vector<std::string>{"Admin", "carol"}));

  Engine.AddServerDatabase("sales", "Sales", Dir);
  struct TCase {
    std::function<void()> Action;
    uint16_t Expected;
  } Cases[] = {
      {[&] { Engine.AddServerDatabase("MeMoRy", "", Dir); }, QORVEL_REMOTEINVDB},
      {[&] { Engine.AddServerDatabase("sales", "", Dir); }, QORVEL_REMOTEDUPDB},
      {[&] { Engine.DeleteServerUser("nobody"); }, QORVEL_REMOTENOUSER},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Code(Case.Action), Case.Expected);

  Engine.AddServerDatabaseUser("sales", "carol", {drRead, drRestore});
  uint32_t Mask = 0;
  // Reads the raw mask below the component to check the conversion: drRead is bit 0 (1) and
  // drRestore bit 10 (0x400), together 0x401.
  DataEngine()->GetServerDatabaseUser("sales", "carol", Mask);
  EXPECT_EQ(Mask, 0x401u);
  // The new set replaces the old one. If it were merged, drRestore would still be in the result.
  Engine.ModifyServerDatabaseUser("sales", "carol", {drRead, drUpdate});
  TDatabaseRights Rights;
  Engine.GetServerDatabaseUser("sales", "carol", Rights);
  EXPECT_EQ(Rights, (TDatabaseRights{drRead, drUpdate}));

  Engine.AddServerProcedure("total", "Totals");
  Engine.AddServerProcedureUser("total", "carol", {prExecute});
  TProcedureRights ProcRights;
  Engine.GetServerProcedureUser("total", "carol", ProcRights);
  EXPECT_EQ(ProcRights, TProcedureRights{prExecute});
}

// The component passes days as enumerators and the server stores numbers, with md1st and wdSunday
// both stored as 1. The event is therefore read twice, first raw through the engine and then
// through the component, to check both directions.
TEST_F(EngineAdminTest, EventDaysAndSettingsAreStoredAsTheServerKeepsThem) {
  StartServer();
  TEventDays Days{};
  TEventMonths Months{};
  Months[0] = true;
  Engine.AddServerEvent("daily", "Daily", rtDaily, 45000, 46000, 0.1, 0.9, 0, Days, md1st, wdSunday, Months);
  std::string Description;
  uint8_t RunType = 0, DayOfMonth = 0, DayOfWeek = 0;
  TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0, LastRun = 0;
  uint16_t Interval = 0;
  DataEngine()->GetServerEvent("daily", Description, RunType, StartDate, EndDate, StartTime, EndTime, Interval,
                               Days, DayOfMonth, DayOfWeek, Months, LastRun);
  EXPECT_EQ(DayOfMonth, 1);
  EXPECT_EQ(DayOfWeek, 1);
  // These start with values other than the expected ones, so an output that was not written would
  // show.
  TEventRunType Type = rtOnce;
  TEventDayOfMonth Dom = mdLastDayOfWeek;
  TEventDayOfWeek Dow = wdSaturday;
  Engine.GetServerEvent("daily", Description, Type, StartDate, EndDate, StartTime, EndTime, Interval, Days, Dom,
                        Dow, Months, LastRun);
  EXPECT_EQ(Type, rtDaily);
  EXPECT_EQ(Dom, md1st);
  EXPECT_EQ(Dow, wdSunday);
  EXPECT_TRUE(Months[0]);
  TStringList List;
  Engine.GetServerEventNames(List);
  EXPECT_EQ(Names(List), std::vector<std::string>{"daily"});

  TStringList Authorized, Blocked;
  Blocked.Add("10.1.1.1");
  // The third argument, a connect timeout of 30, is below the minimum and is stored as 60; the
  // maximum of 50 connections is kept as given.
  Engine.ModifyServerConfig(false, 50, 30, 20, 300, 5, Dir, Authorized, Blocked);
  bool Deny = true;
  uint16_t Max = 0, Timeout = 0, DeadInterval = 0, Expires = 0, MaxDead = 0;
  std::string Temp;
  TStringList GotAuthorized, GotBlocked;
  // The empty authorized list that was stored must replace this entry, not be added to it.
  GotAuthorized.Add("stale");
  Engine.GetServerConfig(Deny, Max, Timeout, DeadInterval, Expires, MaxDead, Temp, GotAuthorized, GotBlocked);
  EXPECT_EQ(Timeout, 60) << "a connect timeout below a minute";
  EXPECT_EQ(Max, 50);
  EXPECT_EQ(GotAuthorized.Count(), 0);
  EXPECT_EQ(Names(GotBlocked), std::vector<std::string>{"10.1.1.1"});
}

TEST_F(EngineAdminTest, ListenersAndTheSessionsOfConnectedClients) {
  StartServer();
  EXPECT_GE(Engine.GetServerUpTime(), 0);
  EXPECT_EQ(Engine.GetServerSessionCount(), 0);
  EXPECT_EQ(Engine.GetServerMemoryUsage(), 0.0);

  // A client in this process, on the main port.
  auto Client = std::make_unique<TDataSession>(DataEngine());
  Client->SetIsRemote(true);
  Client->FAddress = "127.0.0.1";
  Client->FPort = Server->MainPort();
  Client->SetTimeOut(5);
  Client->SetEncryptPassword("traffic");
  Client->SetUserName("Admin");
  Client->SetPassword("adminpw");
  Client->Connect();
  Client->Login();
  EXPECT_EQ(Engine.GetServerSessionCount(), 1);
  EXPECT_EQ(Engine.GetServerConnectedSessionCount(), 1);
  int32_t ID = 0;
  TDateTime Created = 0, LastConnected = 0;
  std::string User = "u", Address = "a", LastAddress = "l";
  bool Encrypted = true;
  // Session positions start at 1, so with one session, 2 is out of range. The call returns false
  // and leaves the outputs alone: "u" + "a" + "l" is still "ual".
  EXPECT_FALSE(Engine.GetServerSessionInfo(2, ID, Created, LastConnected, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(User + Address + LastAddress, "ual");
  ASSERT_TRUE(Engine.GetServerSessionInfo(1, ID, Created, LastConnected, User, Address, Encrypted, LastAddress));
  // The ID the server lists is the one the client was given, so it can be used to remove the
  // session.
  EXPECT_EQ(ID, Client->FRemoteID);
  EXPECT_EQ(User, "Admin");
  EXPECT_EQ(Address, "127.0.0.1");
  EXPECT_TRUE(Engine.RemoveServerSession(ID));
  // The session is gone from the server although the client object still exists.
  EXPECT_EQ(Engine.GetServerSessionCount(), 0);
  Client.reset();

  // Only the listener stops here, not the engine, so the same server can start it again and the up
  // time returns from -1 to at least 0.
  Engine.StopMainServer();
  EXPECT_EQ(Engine.GetServerUpTime(), -1);
  Engine.StartMainServer();
  EXPECT_GE(Engine.GetServerUpTime(), 0);
}

}  // namespace
}  // namespace qorvel
