// A real server on a loopback port, and clients built on the remote
// connection of an engine session (or, for what a well-behaved client never
// sends, on the bare wire). Shared by the server tests of every request family:
// each test file derives its own suite from these fixtures.
#pragma once

#include "server/serverthread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "configfixture.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "host/datetime.h"
#include "host/sysutils.h"
#include "server/dataserver.h"
#include "server/serverfactory.h"
#include "server/session.h"
#include "cursor/datacursor.h"
#include "cursor/tests/cursorpeer.h"
#include "storage/datadirectory.h"
#include "storage/datatable.h"
#include "storage/indexfile.h"

namespace qorvel::servertest {

// Requests of the test's own, beyond the session level.
constexpr uint16_t RequestAsk = 5000;     // asks the client for a password, answers what it said
constexpr uint16_t RequestFail = 5001;    // raises an exception that is not an engine error
constexpr uint16_t RequestKeyViol = 5002; // raises a key violation
constexpr uint16_t RequestEcho = 5003;    // answers its int32 item

// The parts of a log record that tests look at, copied out by the log sink so that they outlast
// the record.
struct TLogged {
  TLogCategory Category;
  std::string Text;
  std::string User;
};

// Each test gets its own server, started in SetUp and stopped in TearDown. Sessions from NewClient
// act as ordinary clients, while BareSocket and Exchange send single requests by hand. The log
// sink gathers what the server reports for Logged to search.
class ServerThreadTest : public TConfigTest {
protected:
  void SetUp() override {
    TConfigTest::SetUp();
    TDataServerSettings S;
    S.ServerName = "Test";
    S.MainAddress = S.AdminAddress = "127.0.0.1";
    S.MainThreadCacheSize = 2;
    S.ConfigFileName = Dir + "server";
    S.EncryptionPassword = "traffic";
    // The member is read here, so a suite that wants an encrypted-only server must set it before
    // this SetUp runs.
    S.EncryptedOnly = EncryptedOnly;
    TServerOptions O;
    O.MaxMessageSize = 1 << 20;
    // The sink may run on a server thread while the test reads the log, hence the lock. It also
    // holds the fixture's address, so the server must be gone before the fixture's members are.
    O.LogSink = [this](const TDataLogRecord& R) {
      std::lock_guard Guard(LogSection);
      Log.push_back({static_cast<TLogCategory>(R.Category), R.Text.Str(), R.ClientUser.Str()});
    };
    // Returning true means the request was answered here. False, for codes that are not the test's
    // own, leaves it to the server.
    O.Requests = [](TServerThread& Thread, uint16_t Code, TServerSession&, bool) {
      TWireMessage& W = Thread.Wire();
      switch (Code) {
        case RequestAsk: {
          bool Answer = false;
          // The client's answer arrives on the same wire that will carry the reply, so it is
          // unpacked before BeginPack. When the callback brings no answer, the reply is false.
          if (Thread.DoCallback(CallbackPassword, {}, true) == woReceived) Answer = W.UnpackBoolean();
          W.SetResultCode(0);
          W.BeginPack();
          W.PackBoolean(Answer);
          W.EndPack();
          return true;
        }
        case RequestFail:
          throw std::runtime_error("the handler broke");
        case RequestKeyViol:
          DataEngine()->RaiseError(QORVEL_KEYVIOL, {});
        case RequestEcho: {
          // The item is read before BeginPack, because request and reply share the wire.
          const int32_t V = W.UnpackValue<int32_t>();
          W.SetResultCode(0);
          W.BeginPack();
          W.PackValue<int32_t>(V);
          W.EndPack();
          return true;
        }
        default:
          return false;
      }
    };
    Server = std::make_unique<TQorvelDataServer>(S, O);
    Server->ServerConfiguration().AddUser("bob", "secret", "", false, 5);
    Server->StartMainServer();
  }
  void TearDown() override {
    // Clients go before the server they are connected to, and the base class comes last because
    // the server's configuration file lies in its folder.
    Clients.clear();
    Server.reset();
    TConfigTest::TearDown();
  }

  // The session comes back set up but not connected, so a test can still change the user or the
  // port before Connect and Login. The reference stays valid while further clients are added,
  // because the vector holds pointers, and ends when Clients is cleared.
  TDataSession& NewClient(const std::string& Password = "secret", bool Encrypted = false) {
    auto C = std::make_unique<TDataSession>(DataEngine());
    C->SetIsRemote(true);
    C->FAddress = "127.0.0.1";
    C->FPort = Server->MainPort();
    C->SetTimeOut(5);
    C->SetEncryptPassword("traffic");
    C->SetIsEncrypted(Encrypted);
    C->SetUserName("bob");
    C->SetPassword(Password);
    Clients.push_back(std::move(C));
    return *Clients.back();
  }
  // The text must match exactly, and "*" accepts any user. This looks once and does not wait, so a
  // line that may come late should be checked through Eventually.
  bool Logged(const std::string& Text, const std::string& User = "*") {
    std::lock_guard Guard(LogSection);
    for (const auto& L : Log)
      if (L.Text == Text && (User == "*" || L.User == User)) return true;
    return false;
  }
  // Waits for the server side of a connection to catch up.
  template <typename F>
  static bool Eventually(F&& Condition) {
    // At most 500 rounds of 10 ms, about five seconds. The condition is tested before the first
    // sleep, so one that already holds costs no time.
    for (int I = 0; I < 500; ++I) {
      if (Condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Turns the outcome into a number: 0 for no exception, 1 for EAbort, otherwise the engine's
  // error code. Other exceptions pass through and fail the test.
  static uint16_t EngineCode(const std::function<void()>& Action) {
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E.ErrorCode;
    } catch (const EAbort&) {
      return 1;
    }
    return 0;
  }
  // One request on a bare wire: the result code, 0xFFFF when no reply came.
  uint16_t Exchange(TDataSocket& Socket, TWireMessage& Wire, uint16_t Code,
                    const std::function<void(TWireMessage&)>& Build = {}) {
    Wire.SetRequestCode(Code);
    Wire.BeginPack();
    if (Build) Build(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(Socket));
    // Only the first message of a connection, the handshake, is sent in the initializing state.
    // BareSocket sets it again for the next connection.
    Wire.SetInitializingConnection(false);
    if (Wire.Receive(Socket) != woReceived) return 0xFFFF;
    // The reply stays open on the wire after this, so a caller can unpack its items straight after
    // Exchange, such as the handle that follows a result code of 0.
    Wire.BeginUnpack();
    return Wire.GetResultCode();
  }
  // The order and types of these items are the handshake's format. A test can pass an older
  // version to be served as such a client; 43400 stands for 4.34.
  static void PackHandshake(TWireMessage& M, int64_t Version = WireEngineVersion) {
    M.PackValue<int64_t>(Version);
    M.PackBoolean(false);
    M.PackString("TESTHOST42");
    M.PackValue<int32_t>(9);
  }
  TDataSocket& BareSocket() {
    // There is one bare socket at a time: a second call closes the first, and references to it
    // become invalid. The wire is shared, so its settings are made anew for each connection.
    Bare = std::make_unique<TDataSocket>();
    EXPECT_TRUE(Bare->Open("", "127.0.0.1", static_cast<uint16_t>(Server->MainPort()), "", 5000));
    BareWire.SetTimeOut(5000);
    BareWire.SetMaxMessageSize(64 << 20);
    BareWire.SetInitializingConnection(true);
    return *Bare;
  }

  bool EncryptedOnly = false;
  std::unique_ptr<TQorvelDataServer> Server;
  std::vector<std::unique_ptr<TDataSession>> Clients;
  std::unique_ptr<TDataSocket> Bare;
  TWireMessage BareWire{TWireSide::wsClient};
  // Guards Log, which server threads write and the test thread reads.
  std::mutex LogSection;
  std::vector<TLogged> Log;
};

// A database "db" in the scratch folder with a table "nums" of one integer
// field (values 1 to 5), served to "bob" with every right, to "eve" with
// the read right only and to "ann" with the read and insert rights.
class MainRequestTest : public ServerThreadTest {
protected:
  void SetUp() override {
    ServerThreadTest::SetUp();
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Folder = Dir + "db/";
    std::filesystem::create_directories(Folder);
    TServerConfiguration& Config = Server->ServerConfiguration();
    bool DirectoryError = false;
    // A failed ASSERT leaves only this function. A derived SetUp must check HasFatalFailure before
    // it builds on the database.
    ASSERT_TRUE(Config.AddDatabase("db", "test", Folder, DirectoryError));
    Config.AddUser("eve", "secret", "", false, 5);
    ASSERT_TRUE(Config.AddDatabaseUser("db", "bob", TServerConfiguration::GetAdminRights()));
    ASSERT_TRUE(Config.AddDatabaseUser("db", "eve", 1));
    Config.AddUser("ann", "secret", "", false, 5);
    // The rights are bits: 1 for reading and 2 for inserting, so 0b11 gives both.
    ASSERT_TRUE(Config.AddDatabaseUser("db", "ann", 0b11));
    // A session in the same process, without a connection, through which tests prepare and inspect
    // the server's files directly.
    Local = DataEngine()->StartDataSession();
    auto* D = static_cast<TDataDirectory*>(Local->OpenDataDirectory("local", Folder, false, false, true));
    TFieldDefinition Field;
    Field.FieldNum = 1;
    Field.FieldName = "ID";
    Field.DataType = QORVEL_INTEGER;
    Field.DataSize = 4;
    Field.Offset = 25;
    // The table is closed again at once; the cursor below opens it by name.
    D->CloseDataTable(D->CreateDataTable("nums", 0, 1, 0, false, "", "numbers", 1024, 512, 0, 1, &Field, 0, {},
                                         false, false, false),
                      true, false, false, false);
    TDataCursor C(D, false);
    C.SetTableName("nums");
    C.OpenCursor(false, false);
    std::vector<uint8_t> Record(C.RecordSize());
    for (int32_t V = 1; V <= 5; ++V) {
      C.InitRecord(Record.data());
      // A field starts with one byte of its own, followed by its data. With the offset at 25, that
      // byte is number 25 and the integer fills bytes 26 to 29.
      Record[25] = 1;
      std::memcpy(Record.data() + 26, &V, 4);
      C.AppendRecord(Record.data(), false, true, false, false, false);
    }
    C.CloseCursor(false);
  }
  void TearDown() override {
    Clients.clear();
    // Local is still null when SetUp stopped early. The session is closed before the engine is
    // reset, and the reset waits until the server, which uses the same engine, has stopped.
    if (Local != nullptr) DataEngine()->CloseDataSession(Local);
    ServerThreadTest::TearDown();
    DataEngine()->Reset();
  }
  // Works for "bob", "eve" and "ann" alike because all three have NewClient's default password. A
  // refused login throws out of here.
  TDataSession& LoggedIn(const std::string& User = "bob") {
    TDataSession& C = NewClient();
    C.SetUserName(User);
    C.Connect();
    C.Login();
    return C;
  }
  static TDataDirectory* OpenRemote(TDataSession& C, const std::string& Name = "db") {
    return static_cast<TDataDirectory*>(C.OpenDataDirectory(Name, "", false, false, true));
  }
  static std::unique_ptr<TDataCursor> OpenNums(TDataDirectory* D) {
    auto C = std::make_unique<TDataCursor>(D, false);
    C->SetTableName("nums");
    C->OpenCursor(false, false);
    return C;
  }
  static int32_t Value(const std::vector<uint8_t>& Record) {
    int32_t V = 0;
    // Copied rather than read through a pointer, because byte 26 is not aligned for an int32_t.
    std::memcpy(&V, Record.data() + 26, 4);
    return V;
  }
  TServerSession& ServerSide(TDataSession& C) {
    // The lookup goes by the number the client holds for its remote session, so the client must be
    // connected first.
    TServerSession* S = Server->Sessions().AcquireServerSession(C.FRemoteID, false);
    EXPECT_NE(S, nullptr);
    return *S;
  }

  // Ends with a slash, so file names are appended directly.
  std::string Folder;
  TDataSession* Local = nullptr;
};

}  // namespace qorvel::servertest
