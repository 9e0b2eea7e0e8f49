/*
 * Runs the complete data server in the test process, with its listeners on loopback ports and its
 * configuration file in the scratch folder. Log records are collected through the server's sink,
 * and the tests count them to see how often something happened. Covered are repeated starts and
 * stops, a client still connected when the server is destroyed, a damaged configuration file, and
 * a scheduled event whose run must be found again by a second server on the same file.
 */
#include "server/dataserver.h"

#include <gtest/gtest.h>

#include <thread>

#include "configfixture.h"
#include "engine/dataengine.h"
#include "engine/errors.h"

namespace qorvel {
namespace {

class DataServerTest : public TConfigTest {
protected:
  std::unique_ptr<TQorvelDataServer> MakeServer() {
    TDataServerSettings S;
    S.ServerName = "Test";
    S.MainAddress = S.AdminAddress = "127.0.0.1";
    S.MainThreadCacheSize = 2;
    S.AdminThreadCacheSize = 1;
    // Resolves to the same file as FileName(), so a test can write it before the server is made.
    S.ConfigFileName = Dir + "server";
    S.EncryptionPassword = "traffic";
    TServerOptions O;
    O.LogSink = [this](const TDataLogRecord& R) {
      // Records may arrive from the server's own threads, so the sink and Count share this lock.
      // The sink also captures the fixture, which therefore has to outlive the server.
      std::lock_guard Guard(RecordsSection);
      Records.push_back(R.Text.Str());
    };
    return std::make_unique<TQorvelDataServer>(S, O);
  }
  // Compares the whole text, unlike Logged in the base fixture, which looks for a part.
  size_t Count(const std::string& Text) {
    std::lock_guard Guard(RecordsSection);
    return static_cast<size_t>(std::count(Records.begin(), Records.end(), Text));
  }
  std::mutex RecordsSection;
  std::vector<std::string> Records;
};

// A second start or stop of the main listener does nothing and logs nothing, and an up time of -1
// means it is not running. The admin listener differs: each stop call logs its line, so two calls
// give a count of 2. The log shows the configured port 0, while MainPort gives the port really
// bound.
TEST_F(DataServerTest, MainListenerStartsOnceAndReportsItsUpTime) {
  auto Server = MakeServer();
  EXPECT_EQ(Server->GetUpTime(), -1);
  Server->StartMainServer();
  Server->StartMainServer();
  EXPECT_EQ(Count("Starting server on address 127.0.0.1 and port 0"), 1u);
  EXPECT_GE(Server->GetUpTime(), 0);
  EXPECT_GT(Server->MainPort(), 0);
  Server->StopMainServer();
  Server->StopMainServer();
  EXPECT_EQ(Count("Stopping server on address 127.0.0.1 and port 0"), 1u);
  EXPECT_EQ(Server->GetUpTime(), -1);
  Server->StartAdminServer();
  Server->StopAdminServer();
  Server->StopAdminServer();
  EXPECT_EQ(Count("Stopping admin server on address 127.0.0.1 and port 0"), 2u);
  EXPECT_TRUE(Count("User Admin has the built-in default administrator password") == 1u);
}

TEST_F(DataServerTest, AClientGetsTheUnknownRequestReplyAndTheServerStopsUnderIt) {
  auto Server = MakeServer();
  Server->StartMainServer();
  TDataSocket Client;
  ASSERT_TRUE(Client.Open("", "127.0.0.1", static_cast<uint16_t>(Server->MainPort()), "", 5000));
  TWireMessage Wire(TWireSide::wsClient);
  Wire.SetTimeOut(5000);
  Wire.SetInitializingConnection(true);
  Wire.SetRequestCode(12345);
  Wire.BeginPack();
  Wire.EndPack();
  ASSERT_TRUE(Wire.Send(Client));
  ASSERT_EQ(Wire.Receive(Client), woReceived);
  Wire.BeginUnpack();
  EXPECT_EQ(Wire.GetResultCode(), QORVEL_REMOTEINVREQUEST);
  // Destroying the server has to end the open connection as well; the client then sees it closed
  // instead of waiting out its 5 seconds.
  Server.reset();  // with the client still connected
  EXPECT_NE(Wire.Receive(Client), woReceived);
}

TEST_F(DataServerTest, ADamagedConfigurationStopsTheServerFromStarting) {
  // These ten bytes are no valid configuration. Construction throws rather than carrying on with
  // default settings.
  WriteBytes(FileName(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_THROW(MakeServer(), Exception);
}

TEST_F(DataServerTest, TheServerRunsItsDueEventsThroughTheHostsHandler) {
  auto Server = MakeServer();
  TEventDays Days{};
  Days.fill(true);
  TEventMonths Months{};
  Months.fill(true);
  // Open from 1899 to 9999, all day.
  ASSERT_TRUE(Server->ServerConfiguration().AddEvent("Cleanup", "", 0, 0, 2958465.0, 0, 0.99999999, 0, Days, 0, 0,
                                                     Months));
  // Count is atomic because the handler may run on another thread; Name is plain, being read only
  // after WaitForEvents has returned.
  struct TRan {
    std::atomic<int> Count{0};
    std::string Name;
  } Ran;
  TDataEngine* E = DataEngine();
  // The engine is shared by the whole process, so this flag and the callback are undone further
  // down. The callback must go before Ran does, as the engine holds its address.
  E->FIsServer = true;
  E->SetServerScheduledEventCallback(&Ran, [](void* Data, const std::string& Name, bool& Completed) {
    auto* R = static_cast<TRan*>(Data);
    R->Name = Name;
    ++R->Count;
    Completed = true;
  });
  Server->ScheduledEvents().CheckForScheduledEvents();
  Server->ScheduledEvents().WaitForEvents();
  // The event is still inside its dates and times here, so only its completed run keeps it from
  // starting again.
  Server->ScheduledEvents().CheckForScheduledEvents();
  Server->ScheduledEvents().WaitForEvents();
  E->SetServerScheduledEventCallback(nullptr, nullptr);
  E->FIsServer = false;
  EXPECT_EQ(Ran.Count, 1) << "a completed once event does not run again";
  EXPECT_EQ(Ran.Name, "Cleanup");
  EXPECT_EQ(Count("Scheduled event Cleanup started"), 1u);
  EXPECT_EQ(Count("Scheduled event Cleanup completed"), 1u);
  // The first server is gone before the second opens the same file, so what the second reports was
  // read from disk.
  Server.reset();
  // The run is in the file.
  auto Again = MakeServer();
  std::string D;
  uint8_t RunType, Dom, Dow;
  TDateTime SD, ED, ST, ET, LastRun = 0;
  uint16_t Interval;
  // InProgress starts as true and LastRun as 0, the opposite of what is expected, so values left
  // untouched would fail the test.
  bool InProgress = true;
  ASSERT_TRUE(Again->ServerConfiguration().GetEvent("Cleanup", D, RunType, SD, ED, ST, ET, Interval, Days, Dom, Dow,
                                                    Months, LastRun, InProgress));
  EXPECT_NE(LastRun, 0.0);
  EXPECT_FALSE(InProgress);
}

}  // namespace
}  // namespace qorvel
