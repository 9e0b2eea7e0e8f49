// The server's notices and questions reaching the application as engine
// events, from a real server engine on loopback ports: listener start and
// stop, log entries, the connection notices with the application's user
// data, the log store, scheduled events and server procedures. The Sender of
// every one is the engine instance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "components/engine.h"
#include "components/engineevents.h"
#include "components/params.h"
#include "components/session.h"
#include "configfixture.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "server/dataserver.h"
#include "server/scheduledevents.h"
#include "server/serverfactory.h"

namespace qorvel {
namespace {

// Has no content: the tests only compare its address to see whether a notice carries the same
// object.
class TUserData : public TObject {};

class ServerNoticesTest : public TConfigTest {
protected:
  void SetUp() override {
    TConfigTest::SetUp();
    Ev.Clear();
    // Other tests of this program install their own server callbacks.
    Ev.SetPermanentCallbacks(true);
  }
  // The clients go first, while the engine they were made from is still active. The factory and
  // the handlers are removed only after the engine has shut down, and the base class cleans up
  // last.
  void TearDown() override {
    Clients.clear();
    EngineInstance()->SetActive(false);
    EngineInstance()->Initialize();
    SetDataServerFactory(nullptr);
    Ev.Clear();
    TConfigTest::TearDown();
  }
  // The factory has to be installed and the settings made before SetActive(true), which brings up
  // the server. Tests that want the start notice must set their handlers before calling this.
  void StartServer() {
    TServerOptions Options;
    Options.DefaultAdminPassword = "adminpw";
    InstallDataServerFactory(Options);
    Engine.SetEngineType(TEngineType::etServer);
    Engine.SetServerName("Local");
    Engine.SetServerMainAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, so tests must ask the server for the real one
    // through MainPort or AdminPort.
    Engine.SetServerMainPort(0);
    Engine.SetServerAdminAddress("127.0.0.1");
    Engine.SetServerAdminPort(0);
    Engine.SetServerConfigFileName(Dir + "engine");
    Engine.SetServerEncryptionPassword("traffic");
    Engine.SetServerConfigPassword("config");
    Engine.SetActive(true);
    // The engine owns the server; this pointer is only borrowed and must not be used once the
    // engine is inactive.
    Server = dynamic_cast<TQorvelDataServer*>(DataEngine()->FServer.get());
    ASSERT_NE(Server, nullptr);
  }
  // Connects and logs in as the administrator, encrypted, on the main or the administration port.
  // Clients owns the session through a pointer, so the returned reference survives later calls but
  // not Clients.clear().
  TDataSession& Client(bool AdminPort = false) {
    auto C = std::make_unique<TDataSession>(DataEngine());
    C->SetIsRemote(true);
    C->FAddress = "127.0.0.1";
    C->FPort = AdminPort ? Server->AdminPort() : Server->MainPort();
    C->SetTimeOut(5);
    C->SetIsEncrypted(true);
    C->SetEncryptPassword("traffic");
    C->SetUserName("Admin");
    C->SetPassword("adminpw");
    C->Connect();
    C->Login();
    Clients.push_back(std::move(C));
    return *Clients.back();
  }
  void Note(TQORVELEngineInstance& Sender, const std::string& What) {
    std::lock_guard Guard(SeenSection);
    // A wrong sender adds an extra entry instead of failing here, so the tests that compare the
    // whole list fail on it.
    if (&Sender != EngineInstance()) Seen.push_back("wrong sender");
    Seen.push_back(What);
  }
  // Returns a copy made under the lock, so the caller can go through it while server threads add
  // more.
  std::vector<std::string> SeenNow() {
    std::lock_guard Guard(SeenSection);
    return Seen;
  }
  // Notices arrive from server threads, so this looks again every 10 ms, 500 times, about five
  // seconds in all. It searches everything noted so far, so an earlier notice with the same text
  // also counts.
  bool SeenEventually(const std::string& What) {
    for (int I = 0; I < 500; ++I) {
      for (const std::string& S : SeenNow())
        if (S == What) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TQORVELEngineEvents& Ev = EngineEvents();
  TQORVELEngine Engine;
  TQorvelDataServer* Server = nullptr;
  std::vector<std::unique_ptr<TDataSession>> Clients;
  // Guards Seen and Texts, which handlers fill while the test reads them.
  std::mutex SeenSection;
  std::vector<std::string> Seen;
  std::vector<std::string> Texts;
};

TEST_F(ServerNoticesTest, ListenerAndConnectionNoticesCarryTheApplicationsUserData) {
  TUserData Data, Replaced;
  Ev.OnServerStart = [&](TQORVELEngineInstance& S) { Note(S, "start"); };
  Ev.OnServerStop = [&](TQORVELEngineInstance& S) { Note(S, "stop"); };
  Ev.OnServerConnect = [&](TQORVELEngineInstance& S, bool IsEncrypted, const std::string& Address,
                           TObject*& UserData) {
    // A new connection starts without user data. What the handler stores here must come back in
    // each later notice of the same session.
    EXPECT_EQ(UserData, nullptr);
    UserData = &Data;
    Note(S, std::string("connect ") + (IsEncrypted ? "encrypted " : "plain ") + Address);
  };
  Ev.OnServerLogin = [&](TQORVELEngineInstance& S, const std::string& User, TObject* UserData) {
    Note(S, "login " + User + (UserData == &Data ? " data" : " other"));
  };
  Ev.OnServerDisconnect = [&](TQORVELEngineInstance& S, TObject* UserData, const std::string& Last) {
    Note(S, "disconnect " + Last + (UserData == &Data ? " data" : " other"));
  };
  Ev.OnServerReconnect = [&](TQORVELEngineInstance& S, bool IsEncrypted, const std::string& Address,
                             TObject* UserData) {
    Note(S, std::string("reconnect ") + (IsEncrypted ? "encrypted " : "plain ") + Address +
                (UserData == &Data ? " data" : " other"));
  };
  Ev.OnServerLogout = [&](TQORVELEngineInstance& S, TObject*& UserData) {
    Note(S, std::string("logout") + (UserData == &Data ? " data" : " other"));
    // Swaps the object at the very end of the session. A notice after this one would be noted as
    // "other", and the exact list at the end of the test leaves no room for one.
    UserData = &Replaced;
  };
  StartServer();
  // Compared without waiting, so the start notice must have been sent by the time SetActive
  // returns.
  EXPECT_EQ(SeenNow(), std::vector<std::string>{"start"});

  TDataSession& C = Client();
  ASSERT_TRUE(SeenEventually("login Admin data"));
  // Kept now because the session is later removed on the server by this number, not through the
  // client.
  const int32_t ID = C.FRemoteID;
  C.Disconnect();  // the connection breaks; the logged-in session waits
  ASSERT_TRUE(SeenEventually("disconnect 127.0.0.1 data")) << "the session stays with its user data";
  C.Reconnect();
  ASSERT_TRUE(SeenEventually("reconnect encrypted 127.0.0.1 data"));
  // Removal by the administrator ends a session that is still logged in, and the application gets
  // the logout notice with its data.
  EXPECT_TRUE(Engine.RemoveServerSession(ID));
  ASSERT_TRUE(SeenEventually("logout data"));
  Clients.clear();
  Engine.StopMainServer();
  // The whole list is compared, so an additional, missing or reordered notice fails the test.
  EXPECT_EQ(SeenNow(), (std::vector<std::string>{"start", "connect encrypted 127.0.0.1", "login Admin data",
                                                 "disconnect 127.0.0.1 data", "reconnect encrypted 127.0.0.1 data",
                                                 "logout data", "stop"}));
}

TEST_F(ServerNoticesTest, ALoggedOutConnectionWithoutUserSendsOnlyTheLogoutNotice) {
  StartServer();
  // Set after the server has started, so no start notice gets into the list.
  Ev.OnServerConnect = [&](TQORVELEngineInstance& S, bool, const std::string&, TObject*&) { Note(S, "connect"); };
  Ev.OnServerLogout = [&](TQORVELEngineInstance& S, TObject*&) { Note(S, "logout"); };
  Ev.OnServerDisconnect = [&](TQORVELEngineInstance& S, TObject*, const std::string&) { Note(S, "disconnect"); };
  auto C = std::make_unique<TDataSession>(DataEngine());
  C->SetIsRemote(true);
  C->FAddress = "127.0.0.1";
  C->FPort = Server->MainPort();
  C->SetTimeOut(5);
  C->SetEncryptPassword("traffic");
  // Connects without a login, so the server's session has no user when the client goes away.
  C->Connect();
  ASSERT_TRUE(SeenEventually("connect"));
  C.reset();  // the connection ends before any login
  ASSERT_TRUE(SeenEventually("logout"));
  // A logged-in session that loses its connection is kept and sends a disconnect notice, as in the
  // test above. With no user there is nothing to come back to, so the session ends at once.
  EXPECT_EQ(SeenNow(), (std::vector<std::string>{"connect", "logout"}));
}

TEST_F(ServerNoticesTest, LogEntriesGoToTheApplicationWhichAlsoAnswersForTheStore) {
  Ev.OnServerLogEvent = [&](TQORVELEngineInstance& S, const TLogRecord& R) {
    // Note takes and releases SeenSection itself, so it must be called before the guard below: a
    // std::mutex cannot be locked twice by the same thread.
    Note(S, "log");
    std::lock_guard Guard(SeenSection);
    Texts.push_back(R.Text.Str());
  };
  StartServer();
  ASSERT_TRUE(SeenEventually("log"));
  {
    std::lock_guard Guard(SeenSection);
    ASSERT_FALSE(Texts.empty());
    // Searching backwards from position 0 can only match at the front, so this tests that the text
    // begins with "Starting ".
    EXPECT_EQ(Texts.front().rfind("Starting ", 0), 0u) << Texts.front();
  }

  // Without handlers the store is empty and a record all zero.
  TDataSession& Admin = Client(true);
  EXPECT_EQ(Admin.GetRemoteLogCount(), 0);
  const TDataLogRecord Zero{};
  const TDataLogRecord Empty = Admin.GetRemoteLogRecord(1);
  // Compares the whole record byte by byte, so leftovers behind an empty text would show too.
  EXPECT_EQ(std::memcmp(&Empty, &Zero, sizeof(Zero)), 0);

  // Handlers set while the server runs take effect with the next question, over the connection
  // already open.
  Ev.OnServerLogCount = [&](TQORVELEngineInstance& S, int32_t& Count) {
    Note(S, "count");
    Count = 2;
  };
  Ev.OnServerLogRecord = [&](TQORVELEngineInstance& S, int32_t Number, TLogRecord& R) {
    Note(S, "record");
    R.Category = 2;
    R.Text.Assign("entry " + std::to_string(Number));
  };
  EXPECT_EQ(Admin.GetRemoteLogCount(), 2);
  const TDataLogRecord R = Admin.GetRemoteLogRecord(1);
  EXPECT_EQ(R.Category, 2);
  EXPECT_EQ(R.Text.Str(), "entry 1");

  // A record whose text claims more than its field holds never goes out.
  Ev.OnServerLogRecord = [](TQORVELEngineInstance&, int32_t, TLogRecord& R) { R.ClientAddress.Len = 200; };
  try {
    Admin.GetRemoteLogRecord(1);
    FAIL() << "no error";
  } catch (const EQORVELEngineError& E) {
    // The refusal reaches the asking client as an engine error that names the field and the length
    // it claimed.
    EXPECT_NE(E.ErrorMessage.find("client address claims 200 characters"), std::string::npos) << E.ErrorMessage;
  }
}

TEST_F(ServerNoticesTest, AScheduledEventCompletesOnlyWhenTheApplicationSaysSo) {
  StartServer();
  TEventDays Days{};
  TEventMonths Months{};
  // The end time 0.99 is a fraction of a day, about 23:45:36. The test launches the event by name,
  // so it does not wait for a timed check.
  Engine.AddServerEvent("nightly", "", rtOnce, 45000, 46000, 0, 0.99, 0, Days, md1st, wdSunday, Months);
  // GetServerEvent hands back the whole definition at once; only the last run matters here, and 0
  // means that no run has completed.
  const auto LastRun = [&] {
    std::string Description;
    TEventRunType Type = rtOnce;
    TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0, Last = 0;
    uint16_t Interval = 0;
    TEventDayOfMonth Dom = md1st;
    TEventDayOfWeek Dow = wdSunday;
    Engine.GetServerEvent("nightly", Description, Type, StartDate, EndDate, StartTime, EndTime, Interval, Days, Dom,
                          Dow, Months, Last);
    return Last;
  };
  // Without a handler the event never completes.
  Server->ScheduledEvents().LaunchScheduledEvent("nightly");
  // The launch returns before the run has ended, so the last run can be read only after this wait.
  Server->ScheduledEvents().WaitForEvents();
  EXPECT_EQ(LastRun(), 0);

  Ev.OnServerScheduledEvent = [&](TQORVELEngineInstance& S, const std::string& Name, bool& Completed) {
    // Completed comes in false, so a handler that ignores it leaves the event incomplete.
    EXPECT_FALSE(Completed);
    Note(S, "run " + Name);
    Completed = true;
  };
  Server->ScheduledEvents().LaunchScheduledEvent("nightly");
  Server->ScheduledEvents().WaitForEvents();
  EXPECT_EQ(SeenNow(), std::vector<std::string>{"run nightly"});
  EXPECT_GT(LastRun(), 0);
}

TEST_F(ServerNoticesTest, AServerProcedureReadsItsInputsAndLeavesItsOutputsInTheSessionsParameters) {
  StartServer();
  // A session inside the server's own engine: the procedure is called directly, with no remote
  // client involved.
  TDataSession* Caller = DataEngine()->StartDataSession();
  TQORVELSession* Wrapper = nullptr;
  const TServerProcedureEvent Handler = [&](TQORVELEngineInstance& S, TQORVELSession& Session, const std::string& Name) {
    Note(S, "procedure " + Name);
    EXPECT_EQ(Session.Handle(), Caller);
    Wrapper = &Session;
    // Inputs and outputs share one parameter list, so the input has to be read before Clear makes
    // room for the results.
    const int32_t In = Session.RemoteParams().ParamByName("In").AsInteger();
    Session.RemoteParams().Clear();
    Session.RemoteParams().CreateParam(ftInteger, "Twice").SetAsInteger(2 * In);
    Session.RemoteParams().CreateParam(ftBlob, "Note").SetAsBlob("done");
  };
  // Packs one input, In = 21, into the engine's native form, calls the procedure and unpacks what
  // comes back into Out. Returns the number of blobs among the results.
  const auto Call = [&](TQORVELParams& Out) {
    TQORVELParams In;
    In.CreateParam(ftInteger, "In").SetAsInteger(21);
    TNativeParamBuffer Native;
    const uint16_t Count = In.GetNativeBuffer(Native);
    const std::vector<const TFieldDefinition*> Definitions = Native.DefinitionPointers();
    // OutCount and BlobCount start with values the call must not leave behind: the run without a
    // handler expects 0 for both.
    uint16_t OutCount = 99;
    TParamDefinitionList OutDefinitions;
    std::unique_ptr<uint8_t[]> OutRecord;
    int32_t BlobCount = -1;
    TParamBlobList Blobs;
    DataEngine()->ServerProcedure(Caller, "double", Count, Definitions.data(), Native.RecordBuffer.data(), OutCount,
                                  OutDefinitions, OutRecord, BlobCount, Blobs);
    size_t Size = 0;
    // Each value has one extra byte besides its data, so a 4-byte integer at offset 0 ends at 5.
    // The largest such end is the size of the record.
    for (const auto& D : OutDefinitions) Size = std::max(Size, size_t(D->Offset) + 1 + size_t(D->DataSize));
    const std::vector<const TFieldDefinition*> OutPointers = ParamDefinitionPointers(OutDefinitions);
    Out.PutNativeBuffer(OutCount, OutPointers.data(), OutRecord.get(), Size);
    return BlobCount;
  };
  TQORVELParams Out;
  EXPECT_EQ(Call(Out), 0) << "without a handler nothing comes back";
  EXPECT_EQ(Out.Count(), 0);
  Ev.OnServerProcedure = Handler;
  // One blob comes back, "Note"; "Twice" is 2 * 21 = 42 and travels in the record itself.
  EXPECT_EQ(Call(Out), 1);
  ASSERT_EQ(Out.Count(), 2);
  EXPECT_EQ(Out.ParamByName("Twice").AsInteger(), 42);
  EXPECT_EQ(Out.ParamByName("Note").AsString(), "done");
  // Remembers the wrapper of the first handled call, so the second call can show that the same
  // object is used again.
  TQORVELSession* First = Wrapper;
  Call(Out);
  EXPECT_EQ(Wrapper, First) << "one wrapper per engine session";
  EXPECT_EQ(SeenNow(), (std::vector<std::string>{"procedure double", "procedure double"}));
  DataEngine()->CloseDataSession(Caller);  // frees its wrapper
}

}  // namespace
}  // namespace qorvel
