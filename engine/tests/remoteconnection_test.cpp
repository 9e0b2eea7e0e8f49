// A remote session against a scripted server thread on 127.0.0.1: the
// server side speaks through the same message class.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "host/sysutils.h"

namespace qorvel {
namespace {

// Drives a client session over loopback sockets against a scripted server thread and checks what
// each end sees. The test body calls the session while a script reads requests and replies through
// TPeer, so a script has to take requests in the order the body causes them. Findings cross from
// the server thread through promises or are checked on that thread. The fixture owns the listener,
// the session, the thread and the Release promise, which keeps finished connections open until the
// test lets go. A test that starts a second server needs Done, a fresh Release and NewSession
// first.
constexpr int32_t PeerTimeOut = 10000;  // milliseconds
// The handle the scripted handshake hands out. The client has to store it as FRemoteID and send it
// back when it reconnects, where it shows up as the text 7.
constexpr int32_t ServerHandle = 7;
const char* const UniqueID = "U-1";

// One server connection: its socket and message object.
struct TPeer {
  // The peer begins with the initializing flag set, and the first Reply clears it. Wire is given
  // the address of the Cipher member, so a peer must stay where it was built; StartServer keeps
  // peers behind unique_ptr for that.
  explicit TPeer(std::unique_ptr<TDataSocket> S) : Socket(std::move(S)), Wire(TWireSide::wsServer) {
    Wire.SetTimeOut(PeerTimeOut);
    Wire.SetCipher(&Cipher);
    Wire.SetInitializingConnection(true);
  }

  // The next request's code; -1 when none arrived.
  int Next() {
    // Timeouts, closed connections and bad frames all come back as -1, so tests use -1 to show
    // that the client left without sending anything more.
    if (Wire.Receive(*Socket) != woReceived) return -1;
    Wire.BeginUnpack();
    return Wire.GetReceivedCode();
  }
  // Sends one complete reply: the result code goes in before packing starts, and the items, if
  // any, between BeginPack and EndPack. An empty Items gives a reply with a result code only.
  void Reply(uint16_t Result, const std::function<void(TWireMessage&)>& Items = {}) {
    Wire.SetResultCode(Result);
    Wire.BeginPack();
    if (Items) Items(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(*Socket));
    // Cleared only after the send, so the whole first exchange runs under the initializing setting
    // even though AcceptHandshake has already switched encryption on. Later replies just clear it
    // again.
    Wire.SetInitializingConnection(false);
    Wire.ShrinkBuffers();
  }
  // Reads the handshake request and accepts it.
  void AcceptHandshake() {
    ASSERT_EQ(Next(), REQUEST_CONNECTPARAMS);
    EXPECT_EQ(Wire.UnpackValue<int64_t>(), WireEngineVersion);
    // The client decides on encryption in its handshake, and the peer adopts that choice for the
    // traffic that follows.
    Wire.SetEncrypted(Wire.UnpackBoolean());
    std::string Process;
    Wire.UnpackString(Process);
    EXPECT_FALSE(Process.empty());
    // Read in its place but not checked, since its value is not fixed by the test.
    Wire.UnpackValue<uint32_t>();
    Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(ServerHandle);
      M.PackValue<int64_t>(WireEngineVersion);
      // The build number, expected later in FRemoteEngineBuildNumber. Replies that imitate older
      // servers leave it out, along with the unique identifier at the end.
      M.PackValue<int32_t>(1);
      M.PackString("QORVELEDITION");
      M.PackString(UniqueID);
    });
  }
  // Reads a login request; returns the user name and password it carries.
  std::pair<std::string, std::string> ReadLogin(int32_t* BlockSize = nullptr) {
    EXPECT_EQ(Next(), REQUEST_LOGIN);
    const int32_t Size = Wire.UnpackValue<int32_t>();
    if (BlockSize) *BlockSize = Size;
    std::vector<uint8_t> Block(static_cast<size_t>(Size));
    EXPECT_EQ(Wire.Unpack(Block.data(), Size), Size);
    // The block has its own encryption, undone here whether or not the connection as a whole is
    // encrypted.
    Cipher.Decrypt(Block.data(), Size);
    // Kept decrypted and with its padding, so a test can compare the exact bytes.
    LastBlock = Block;
    const size_t U = Block[0];
    std::string User(reinterpret_cast<const char*>(Block.data() + 1), U);
    // The password's length byte follows the name. For Admin, U is 5, so the length is at index 6
    // and the password starts at index 7.
    const size_t P = Block[1 + U];
    std::string Password(reinterpret_cast<const char*>(Block.data() + 2 + U), P);
    return {User, Password};
  }
  // The defaults match the credentials NewSession gives the client.
  void AcceptLogin(const std::string& User = "Admin", const std::string& Password = "pw") {
    auto [U, P] = ReadLogin();
    EXPECT_EQ(U, User);
    EXPECT_EQ(P, Password);
    Reply(0);
  }

  std::unique_ptr<TDataSocket> Socket;
  // Declared before Wire, which gets its address, so it is built earlier and destroyed later.
  TWireCipher Cipher;  // the default traffic password on both ends
  TWireMessage Wire;
  std::vector<uint8_t> LastBlock;
};

// Fixture with one listener for the whole test, and a session and server thread that a test may
// replace. Engine is declared before Session, which gets a pointer to it, so the engine outlives
// the session.
class RemoteSession : public testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so runs do not collide; NewSession then reads the
    // chosen number from the listener.
    ASSERT_TRUE(Listener.Open("127.0.0.1", 0)) << Listener.LastError();
    NewSession();
  }
  // Replaces the current session with an unconnected one that has the standard test settings. The
  // listener must be open already, because its port is copied here.
  void NewSession() {
    Session = std::make_unique<TDataSession>(&Engine);
    Session->SetIsRemote(true);
    Session->FPort = Listener.Port();
    Session->SetTimeOut(1);  // seconds; the stalled-peer cases wait this long
    Session->SetUserName("Admin");
    Session->SetPassword("pw");
  }
  void TearDown() override {
    // The session goes before the join, so the server thread is not waited for while the client
    // still exists.
    Session.reset();
    // After Done, or when no server was started, the thread is not joinable. Skipping then
    // matters, because fulfilling Release a second time would throw.
    if (Server.joinable()) {
      Release.set_value();
      Server.join();
    }
  }

  // The server accepts Connections connections in turn and runs Script on
  // each; afterwards it keeps them open until the test ends.
  void StartServer(std::function<void(TPeer&, int)> Script, int Connections = 1) {
    // A promise gives out its future only once, so each StartServer in a test needs its own
    // Release. The future is taken here, before the thread starts, and not on the server thread.
    std::shared_future<void> Hold = Release.get_future().share();
    Server = std::thread([this, Script, Connections, Hold] {
      // Holds every peer until the thread ends. Without it a script that returned would close its
      // socket, and the client would see a dropped connection where the test wants silence.
      std::vector<std::unique_ptr<TPeer>> Kept;
      for (int I = 0; I < Connections; ++I) {
        // Connections are accepted one after another: the next is taken only when the script for
        // the previous one has returned. A client that never connects fails the test after
        // PeerTimeOut.
        std::unique_ptr<TDataSocket> S = Listener.Accept(PeerTimeOut);
        if (!S) {
          ADD_FAILURE() << "no connection " << I;
          return;
        }
        auto Peer = std::make_unique<TPeer>(std::move(S));
        Script(*Peer, I);
        Kept.push_back(std::move(Peer));
      }
      // Ends as soon as Release is fulfilled, or after 30 seconds at the latest.
      Hold.wait_for(std::chrono::seconds(30));
    });
  }

  // Waits for the server script to finish its connections.
  void Done() {
    // Leaves Session null and Release used up, so a test that goes on must set a new promise and
    // call NewSession before it starts another server.
    Session.reset();
    Release.set_value();
    Server.join();
  }

  // Runs Action and returns the code of the engine error it raises, or 0 when nothing is thrown.
  // Exceptions of other types pass through to the test.
  template <typename F>
  static uint16_t ErrorOf(F&& Action) {
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E.ErrorCode;
    }
    return 0;
  }

  TDataEngine Engine;
  TDataListener Listener;
  std::unique_ptr<TDataSession> Session;
  std::thread Server;
  std::promise<void> Release;
};

struct TTraceLog {
  std::vector<TDataTraceRecord> Records;
};
void OnTrace(void* ClientData, const TDataTraceRecord& R) { static_cast<TTraceLog*>(ClientData)->Records.push_back(R); }

TEST_F(RemoteSession, HandshakeLoginSessionParamsLogout) {
  std::promise<std::vector<uint8_t>> Params;
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    // A failed ASSERT inside a script returns from the lambda only; the connection stays open in
    // StartServer's list.
    ASSERT_EQ(P.Next(), REQUEST_SESSIONPARAMS);
    std::vector<uint8_t> Items;
    Items.push_back(P.Wire.UnpackValue<uint8_t>());
    Items.push_back(P.Wire.UnpackValue<uint8_t>());
    Items.push_back(P.Wire.UnpackValue<uint8_t>());
    // The lock wait travels as 16 bits and is split low byte first, so 300 becomes 44 and 1 in the
    // expected list.
    const uint16_t Wait = P.Wire.UnpackValue<uint16_t>();
    Items.push_back(static_cast<uint8_t>(Wait));
    Items.push_back(static_cast<uint8_t>(Wait >> 8));
    Items.push_back(P.Wire.UnpackValue<uint8_t>());
    const uint16_t Steps = P.Wire.UnpackValue<uint16_t>();
    Items.push_back(static_cast<uint8_t>(Steps));
    Params.set_value(Items);
    P.Reply(0);
    // Logout has to finish without a reply, as the script sends none.
    EXPECT_EQ(P.Next(), REQUEST_LOGOUT);  // not answered
  });
  TTraceLog Log;
  // Tracing is switched on before Connect, so that the connect event is the first record.
  Session->FTracing = true;
  Session->SetTraceCallback(&Log, OnTrace);
  Session->Connect();
  EXPECT_TRUE(Session->FConnected);
  EXPECT_EQ(Session->FRemoteID, ServerHandle);
  EXPECT_EQ(Session->FRemoteEngineVersion, WireEngineVersion);
  EXPECT_EQ(Session->FRemoteEngineBuildNumber, 1);
  EXPECT_EQ(Session->FRemoteUniqueID, UniqueID);
  Session->Login();
  EXPECT_TRUE(Session->FLoggedIn);
  EXPECT_TRUE(Session->FPassword.empty()) << "the password is not kept after the login";

  // The same value sends nothing; a change sends the six settings.
  Session->SetLockWait(100);
  // If the call with 100 had sent anything, the script would have read that request first and the
  // expected 300 would not match.
  Session->SetLockWait(300);
  const std::vector<uint8_t> Items = Params.get_future().get();
  EXPECT_EQ(Items, (std::vector<uint8_t>{0, 0, 15, 300 & 0xFF, 300 >> 8, 0, 20}));

  Session->Logout();
  EXPECT_FALSE(Session->FLoggedIn);
  EXPECT_FALSE(Session->FConnected);

  std::vector<uint8_t> Kinds;
  for (const TDataTraceRecord& R : Log.Records) {
    Kinds.push_back(R.EventType);
    EXPECT_EQ(R.RemoteUser.Str(), "Admin");
    EXPECT_EQ(R.RemotePort, Listener.Port());
    // No trace record carries the password's bytes.
    const auto* Bytes = reinterpret_cast<const uint8_t*>(&R);
    // Searches the whole record as raw bytes, not only the named fields. The pattern is the
    // password preceded by its length 2, the form it has in the login block.
    const std::string Raw(Bytes, Bytes + sizeof(R));
    EXPECT_EQ(Raw.find("\x02pw"), std::string::npos);
  }
  // Nine records: the connect, a request and reply each for handshake, login and session
  // parameters, the logout request without a reply, and the disconnect. That puts the handshake
  // request at index 1 and the logout at index 7.
  EXPECT_EQ(Kinds, (std::vector<uint8_t>{teConnect, teRequest, teReply, teRequest, teReply, teRequest, teReply,
                                         teRequest, teDisconnect}));
  EXPECT_EQ(Log.Records[1].RemoteRequestName.Str(), "REQUEST_CONNECTPARAMS");
  // Messages are made of whole 8-byte units and are never shorter than the 32-byte header.
  EXPECT_EQ(Log.Records[1].RemoteRequestSize % 8, 0);
  EXPECT_GE(Log.Records[1].RemoteRequestSize, 32);
  EXPECT_EQ(Log.Records[7].RemoteRequestID, REQUEST_LOGOUT);
}

TEST_F(RemoteSession, EncryptedTrafficAfterThePlainFirstExchange) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    EXPECT_TRUE(P.Wire.Encrypted());
    P.AcceptLogin();
    ASSERT_EQ(P.Next(), REQUEST_ADDPASSWORD);
    std::string Text;
    P.Wire.UnpackString(Text);
    EXPECT_EQ(Text, "table secret");
    P.Reply(0);
  });
  // Has to come before Connect, because the handshake carries the choice and the setting is fixed
  // while connected, as the calls below check.
  Session->SetIsEncrypted(true);
  Session->SetCompression(6);
  Session->Connect();
  Session->SetIsEncrypted(false);  // ignored while connected
  EXPECT_TRUE(Session->FIsEncrypted);
  Session->SetIsRemote(false);
  EXPECT_TRUE(Session->FIsRemote);
  Session->Login();
  Session->AddPassword("table secret");
  Done();
}

// Hands out the prepared answers one per call. An empty list returns false, which cancels the
// login.
bool LoginWith(void* ClientData, std::string& User, std::string& Password) {
  auto* Answers = static_cast<std::vector<std::pair<std::string, std::string>>*>(ClientData);
  if (Answers->empty()) return false;
  User = Answers->front().first;
  Password = Answers->front().second;
  Answers->erase(Answers->begin());
  return true;
}

// The first attempt uses the session's own password and the next two come from the callback. The
// third refusal ends the login, so the last prepared answer must still be in the list.
TEST_F(RemoteSession, WrongPasswordThreeTimes) {
  std::promise<std::vector<std::string>> Seen;
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    std::vector<std::string> Users;
    for (int I = 0; I < 3; ++I) {
      int32_t Size = 0;
      auto [U, Pw] = P.ReadLogin(&Size);
      // Records name, password and block size, such as Admin/wrong/16: 1 + 5 + 1 + 5 = 12 bytes,
      // filled up to 16.
      Users.push_back(U + "/" + Pw + "/" + std::to_string(Size));
      P.Reply(QORVEL_REMOTEINVLOGIN);
    }
    Seen.set_value(Users);
  });
  std::vector<std::pair<std::string, std::string>> Answers{{"Admin", ""}, {"Bob", "x"}, {"never", "asked"}};
  Session->SetPassword("wrong");
  Session->SetLoginCallback(&Answers, LoginWith);
  Session->Connect();
  EXPECT_EQ(ErrorOf([&] { Session->Login(); }), QORVEL_REMOTEINVLOGIN);
  EXPECT_FALSE(Session->FConnected);
  EXPECT_FALSE(Session->FLoggedIn);
  EXPECT_TRUE(Session->FPassword.empty());
  EXPECT_EQ(Answers.size(), 1u);
  EXPECT_EQ(Seen.get_future().get(), (std::vector<std::string>{"Admin/wrong/16", "Admin//8", "Bob/x/8"}));
}

// Checks the padding of a short block byte by byte, and a name too long for its one-byte length:
// the script reads 255 characters of the 300.
TEST_F(RemoteSession, LoginBlockLayoutAndLongNames) {
  std::promise<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> Blocks;
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.ReadLogin();
    std::vector<uint8_t> First = P.LastBlock;
    P.Reply(QORVEL_REMOTEINVLOGIN);
    int32_t Size = 0;
    auto [U, Pw] = P.ReadLogin(&Size);
    EXPECT_EQ(U, std::string(255, 'u'));
    // The size is still worked out from the full name: 300 + 1 for the name and its length, 2 for
    // the password and its length, then rounded up, so 310 / 8 * 8 = 304.
    EXPECT_EQ(Size, (300 + 1 + 2 + 7) / 8 * 8);
    Blocks.set_value({First, P.LastBlock});
    P.Reply(0);
  });
  std::vector<std::pair<std::string, std::string>> Answers{{"Admin", ""}, {std::string(300, 'u'), "p"}};
  // With no user name set, even the first attempt has to ask the callback, so both prepared
  // answers are used.
  Session->SetUserName("");
  Session->SetLoginCallback(&Answers, LoginWith);
  Session->Connect();
  Session->Login();
  EXPECT_TRUE(Session->FLoggedIn);
  auto [First, Second] = Blocks.get_future().get();
  // After the name come the zero length of the empty password and one byte of padding, 8 bytes in
  // all.
  EXPECT_EQ(First, (std::vector<uint8_t>{5, 'A', 'd', 'm', 'i', 'n', 0, 0}));
  EXPECT_EQ(Second.size(), 304u);
}

TEST_F(RemoteSession, CancelledLoginAborts) {
  StartServer([&](TPeer& P, int) { P.AcceptHandshake(); });
  // NewSession has set a password, so it is cleared here to make the login ask for one.
  Session->SetPassword("");
  Session->Connect();
  EXPECT_THROW(Session->Login(), EAbort);  // no login callback
  EXPECT_FALSE(Session->FConnected);
}

TEST_F(RemoteSession, RejectedHandshake) {
  StartServer([&](TPeer& P, int) {
    ASSERT_EQ(P.Next(), REQUEST_CONNECTPARAMS);
    // A refusal carries a result code and no items; the client must raise that same code.
    P.Reply(QORVEL_REMOTEVERSION);
  });
  EXPECT_EQ(ErrorOf([&] { Session->Connect(); }), QORVEL_REMOTEVERSION);
  EXPECT_FALSE(Session->FConnected);
}

TEST_F(RemoteSession, LoginRefusedAtOnce) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.ReadLogin();
    // Unlike the wrong-password code, this refusal ends the login at its first reply.
    P.Reply(QORVEL_REMOTENOLOGIN);
  });
  Session->Connect();
  try {
    Session->Login();
    FAIL() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_REMOTENOLOGIN);
    EXPECT_EQ(E.ErrorUserName, "Admin");
    EXPECT_EQ(std::string(E.what()).find("pw"), std::string::npos);
  }
  EXPECT_FALSE(Session->FConnected);
  EXPECT_TRUE(Session->FPassword.empty());
}

// The two versions lie on either side of 42000, from which the client sends the request that
// removes memory tables.
TEST_F(RemoteSession, OlderServersGetOnlyWhatTheyKnow) {
  for (const int64_t Version : {int64_t{41900}, int64_t{42000}}) {
    std::promise<int> Next;
    StartServer([&](TPeer& P, int) {
      ASSERT_EQ(P.Next(), REQUEST_CONNECTPARAMS);
      P.Reply(0, [&](TWireMessage& M) {
        M.PackValue<int32_t>(ServerHandle);
        M.PackValue<int64_t>(Version);
        // The client must notice that the reply ends here and leave the build number at 0 and the
        // identifier empty.
        M.PackString("QORVELEDITION");  // no build number, no unique identifier
      });
      P.AcceptLogin();
      const int Code = P.Next();
      P.Reply(0);
      Next.set_value(Code);
    });
    Session->Connect();
    EXPECT_EQ(Session->FRemoteEngineVersion, Version);
    EXPECT_EQ(Session->FRemoteEngineBuildNumber, 0);
    EXPECT_EQ(Session->FRemoteUniqueID, "");
    Session->Login();
    Session->RemoveAllRemoteMemoryTables();
    // For 41900 the call above must send nothing. This request serves as a marker: it has to be
    // the first one the script sees after the login.
    if (Version < 42000) Session->DeleteAllPasswords();
    EXPECT_EQ(Next.get_future().get(), Version < 42000 ? REQUEST_DELALLPASSWORDS : REQUEST_DELALLMEMTABLES);
    // Joins the server thread before Next and Version, which the script holds by reference, go out
    // of scope.
    Done();
    Release = std::promise<void>();
    NewSession();
  }
}

TEST_F(RemoteSession, NothingListening) {
  // The session already has the port number, so Connect goes to a port where nobody listens any
  // more and reports a failed connect, not a lost connection.
  Listener.Close();
  EXPECT_EQ(ErrorOf([&] { Session->Connect(); }), QORVEL_REMOTECONNECT);
  EXPECT_FALSE(Session->FConnected);
}

TEST_F(RemoteSession, ErrorReplyRaisesTheServersError) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    ASSERT_EQ(P.Next(), REQUEST_DELPASSWORD);
    // An error reply is a nonzero result code followed by the error items, which end up in the
    // exception's fields.
    P.Reply(QORVEL_INVALIDPASSWORD, [](TWireMessage& M) {
      TWireErrorInfo Info;
      Info.TableName = "customer";
      Info.Message = "no such password";
      Info.Line = 3;
      Info.Column = 4;
      M.PackErrorItems(Info);
    });
  });
  Session->Connect();
  Session->Login();
  try {
    Session->DeletePassword("x");
    FAIL() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_INVALIDPASSWORD);
    // The script never packs this name; the client fills it in itself.
    EXPECT_EQ(E.ErrorRemoteName, "127.0.0.1");
    EXPECT_EQ(E.ErrorTableName, "customer");
    EXPECT_EQ(E.ErrorMessage, "no such password");
    EXPECT_EQ(E.ErrorLine, 3);
    EXPECT_EQ(E.ErrorColumn, 4);
  }
  EXPECT_TRUE(Session->FConnected);  // an error reply keeps the connection
}

// Opening and closing a database of a remote session: request 60 carries the
// name and, from servers of 4.17 on, the keep-tables-open flag, and its reply
// the server's handle and read-only flag; request 70 carries that handle. A
// refused open raises the server's error and makes no database; a refused
// close still frees the local one.
class TRemoteDirectory : public TSessionDataDirectory {
public:
  using TSessionDataDirectory::TSessionDataDirectory;
  // Does nothing, as the test looks only at requests, handles and flags.
  void Reset(bool) override {}
};
TSessionDataDirectory* MakeRemoteDirectory(TDataSession* Owner, const std::string& Name, const std::string& Dir) {
  return new TRemoteDirectory(Owner, Name, Dir);
}

TEST_F(RemoteSession, RemoteDatabasesOpenAndCloseByTheServersHandle) {
  // Set through a free function, not on the fixture's own objects, so the end of the test sets it
  // back to null.
  SetDataDirectoryFactory(MakeRemoteDirectory);
  // 41600 is below the version that takes the keep-tables-open flag, and the current version is
  // above it.
  for (const int64_t Version : {int64_t{41600}, WireEngineVersion}) {
    SCOPED_TRACE(Version);
    struct TSeen {
      std::vector<std::string> Names;
      std::vector<int> KeepFlags;  // -1: no flag sent
      std::vector<int32_t> Closed;
    };
    std::promise<TSeen> Result;
    StartServer([&](TPeer& P, int) {
      if (Version == WireEngineVersion) {
        P.AcceptHandshake();
      } else {
        ASSERT_EQ(P.Next(), REQUEST_CONNECTPARAMS);
        P.Reply(0, [&](TWireMessage& M) {
          M.PackValue<int32_t>(ServerHandle);
          M.PackValue<int64_t>(Version);
          M.PackString("QORVELEDITION");
        });
      }
      P.AcceptLogin();
      TSeen Seen;
      for (int I = 0; I < 3; ++I) {
        ASSERT_EQ(P.Next(), REQUEST_OPENDATADIR);
        std::string Name;
        P.Wire.UnpackString(Name);
        Seen.Names.push_back(Name);
        // Bytes left after the name mean that a flag was sent. It is stored as 1 or 0, which keeps
        // a false flag apart from a missing one.
        Seen.KeepFlags.push_back(P.Wire.RemainingReplySize() > 0 ? P.Wire.UnpackBoolean() : -1);
        if (Name == "Missing") {
          P.Reply(QORVEL_OSENOENT, [](TWireMessage& M) {
            TWireErrorInfo Info;
            Info.DatabaseName = "Missing";
            M.PackErrorItems(Info);
          });
          continue;
        }
        P.Reply(0, [&](TWireMessage& M) {
          // The handles differ, so the close requests show which database each one means: 42 for
          // Sales and 43 for Other.
          M.PackValue<int32_t>(Name == "Sales" ? 42 : 43);
          M.PackBoolean(Name == "Sales");
        });
      }
      // Three opens but only two closes, since the refused open of Missing leaves nothing to
      // close.
      for (int I = 0; I < 2; ++I) {
        ASSERT_EQ(P.Next(), REQUEST_CLOSEDATADIR);
        const int32_t Handle = P.Wire.UnpackValue<int32_t>();
        Seen.Closed.push_back(Handle);
        if (Handle != 43) {
          P.Reply(0);
          continue;
        }
        // The close of 43 is refused on purpose. The session must not pass this error on, so the
        // body expects code 0 from that call.
        P.Reply(QORVEL_OSENOENT, [](TWireMessage& M) { M.PackErrorItems(TWireErrorInfo{}); });
      }
      Result.set_value(Seen);
    });
    Session->Connect();
    Session->Login();
    TSessionDataDirectory* Sales = Session->OpenDataDirectory("Sales", "", true, false, false);
    EXPECT_EQ(Sales->FRemoteID, 42);
    // The read-only state comes from the server's reply, while the keep-open state is the caller's
    // own argument and is set for the old server too.
    EXPECT_TRUE(Sales->FReadOnly);
    EXPECT_TRUE(Sales->FKeepTablesOpen);
    EXPECT_EQ(ErrorOf([&] { Session->OpenDataDirectory("Missing", "", false, false, false); }), QORVEL_OSENOENT);
    TSessionDataDirectory* Other = Session->OpenDataDirectory("Other", "", false, false, false);
    EXPECT_EQ(Other->FRemoteID, 43);
    EXPECT_FALSE(Other->FReadOnly);
    Session->CloseDataDirectory(Sales, false);
    EXPECT_EQ(ErrorOf([&] { Session->CloseDataDirectory(Other, false); }), 0);
    EXPECT_FALSE(Session->GetHasOpenDirectories());
    const TSeen Seen = Result.get_future().get();
    EXPECT_EQ(Seen.Names, (std::vector<std::string>{"Sales", "Missing", "Other"}));
    // The current version gives the flags 1, 0, 0 in the order Sales, Missing, Other; 41600 gives
    // -1 three times.
    const int Flag = Version >= 41700 ? 1 : -1, Off = Version >= 41700 ? 0 : -1;
    EXPECT_EQ(Seen.KeepFlags, (std::vector<int>{Flag, Off, Off}));
    EXPECT_EQ(Seen.Closed, (std::vector<int32_t>{42, 43}));
    Done();
    Release = std::promise<void>();
    NewSession();
  }
  SetDataDirectoryFactory(nullptr);
}

// Shared by both callbacks. Session is needed because the password callback sends a request of its
// own.
struct TCallbackLog {
  TDataSession* Session = nullptr;
  int PasswordCalls = 0;
  std::string Status;
  uint16_t Percent = 0;
};
// Adds the password the table needs (a nested request) and asks to retry.
bool OnPassword(void* ClientData) {
  auto* Log = static_cast<TCallbackLog*>(ClientData);
  ++Log->PasswordCalls;
  Log->Session->AddPassword("table password");
  return true;
}
void OnProcedure(void* ClientData, const std::string& Status, uint16_t Percent, bool& Abort) {
  auto* Log = static_cast<TCallbackLog*>(ClientData);
  Log->Status = Status;
  Log->Percent = Percent;
  // The server sent this flag as false. Setting it here must come back to the server as true in
  // the callback answer.
  Abort = true;
}

// One AddPassword call spans two server callbacks before its real reply. The script therefore sees
// the outer request, the nested AddPassword, the retry answer and the abort answer, in that order.
TEST_F(RemoteSession, CallbackRepliesAnsweredByTheSession) {
  std::promise<std::vector<int>> Answers;
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    ASSERT_EQ(P.Next(), REQUEST_ADDPASSWORD);
    std::vector<int> Got;
    // Type 0: a table needs a password.
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) { M.PackValue<uint16_t>(0); });
    // The password callback's own request comes before the answer.
    Got.push_back(P.Next());
    std::string Text;
    P.Wire.UnpackString(Text);
    EXPECT_EQ(Text, "table password");
    P.Reply(0);
    Got.push_back(P.Next());
    // The value OnPassword returned, sent as the answer to the callback.
    Got.push_back(P.Wire.UnpackBoolean());
    // Type 7: procedure progress with the abort flag clear.
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(7);
      M.PackString("half way");
      M.PackValue<uint16_t>(50);
      M.PackBoolean(false);
    });
    Got.push_back(P.Next());
    Got.push_back(P.Wire.UnpackBoolean());
    Answers.set_value(Got);
    // Only this reply completes the outer AddPassword that started the exchange.
    P.Reply(0);
    // Type 2 is the caller's: Receive hands it back.
    ASSERT_EQ(P.Next(), REQUEST_DELALLPASSWORDS);
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(2);
      M.PackValue<uint16_t>(10);
    });
    // Sent straight after the callback without waiting for a request, as type 2 takes no answer.
    // The client reads the two replies with two Receive calls.
    P.Reply(0);
  });
  TCallbackLog Log;
  Log.Session = Session.get();
  Session->SetPasswordCallback(&Log, OnPassword);
  Session->SetProcedureProgressCallback(&Log, OnProcedure);
  Session->Connect();
  Session->Login();
  Session->AddPassword("x");
  EXPECT_EQ(Answers.get_future().get(),
            (std::vector<int>{REQUEST_ADDPASSWORD, REQUEST_CALLBACKRESPONSE, 1, REQUEST_CALLBACKRESPONSE, 1}));
  EXPECT_EQ(Log.PasswordCalls, 1);
  EXPECT_EQ(Log.Status, "half way");
  EXPECT_EQ(Log.Percent, 50);

  // Drives an exchange by hand, since the ready-made calls do not show the callback type to the
  // test. StartRemoteRequest and EndRemoteRequest enclose all of it, both receives included.
  Session->StartRemoteRequest();
  Session->SetRequestCode(REQUEST_DELALLPASSWORDS);
  Session->BeginPack();
  Session->EndPack();
  Session->Send();
  // A value no reply uses here, so a 2 afterwards must have been set by Receive.
  uint16_t Type = 99;
  Session->Receive(Type);
  EXPECT_EQ(Type, 2);
  EXPECT_EQ(Session->GetResultCode(), QORVEL_REMOTECALLBACK);
  // Receive has already taken the type from the reply, so the next value is the script's 10.
  EXPECT_EQ(Session->Wire().UnpackValue<uint16_t>(), 10);
  Session->Receive(Type);
  EXPECT_EQ(Session->GetResultCode(), 0);
  Session->EndRemoteRequest();
}

// The session's own callbacks inside an exchange: one that raises leaves
// the server waiting for an answer that will not come, so the connection is
// dropped and the callback's exception reaches the caller.
TEST_F(RemoteSession, ACallbackThatRaisesInsideAnExchangeDropsTheConnection) {
  // One promise per connection, as each script run reports separately what came after its
  // callback.
  std::promise<int> After[2];
  StartServer(
      [&](TPeer& P, int I) {
        P.AcceptHandshake();
        P.AcceptLogin();
        EXPECT_EQ(P.Next(), REQUEST_ADDPASSWORD);
        P.Reply(QORVEL_REMOTECALLBACK, [I](TWireMessage& M) {
          // Type 0 has nothing after its number, while type 7 must also carry the status text, the
          // percentage and the abort flag.
          M.PackValue<uint16_t>(I == 0 ? 0 : 7);  // a password wanted; procedure progress
          if (I == 0) return;
          M.PackString("half way");
          M.PackValue<uint16_t>(50);
          M.PackBoolean(false);
        });
        After[I].set_value(P.Next());
      },
      2);
  for (int I = 0; I < 2; ++I) {
    SCOPED_TRACE(I);
    // Each session connects once, so the loop index here matches the connection index the script
    // gets.
    if (I > 0) NewSession();
    Session->SetPasswordCallback(nullptr, [](void*) -> bool { Abort(); });
    Session->SetProcedureProgressCallback(nullptr, [](void*, const std::string&, uint16_t, bool&) { Abort(); });
    Session->Connect();
    Session->Login();
    EXPECT_THROW(Session->AddPassword("x"), EAbort);
    EXPECT_FALSE(Session->FConnected);
    EXPECT_EQ(After[I].get_future().get(), -1);  // no answer, the connection gone
  }
}

// RefusedReconnectAborts fills this by position, so the order of the fields matters.
struct TReconnectLog {
  int Calls = 0;
  bool Continue = true;
  bool StopAsking = false;
};
void OnReconnect(void* ClientData, bool& Continue, bool& StopAsking) {
  auto* Log = static_cast<TReconnectLog*>(ClientData);
  ++Log->Calls;
  Continue = Log->Continue;
  StopAsking = Log->StopAsking;
}

TEST_F(RemoteSession, DroppedConnectionReconnectsToTheSameServerSession) {
  std::promise<std::vector<std::string>> Seen;
  StartServer(
      [&](TPeer& P, int I) {
        if (I == 0) {
          P.AcceptHandshake();
          P.AcceptLogin();
          ASSERT_EQ(P.Next(), REQUEST_ADDPASSWORD);
          // The client has sent its request and waits for the reply, so it sees the connection go
          // in the middle of an exchange.
          P.Socket->Close();  // dropped before the reply
          return;
        }
        std::vector<std::string> Items;
        // A reconnect carries the engine version, the handle from the first handshake, three
        // values not checked here, and the unique identifier. Handle and identifier together name
        // the server session to resume.
        EXPECT_EQ(P.Next(), REQUEST_RECONNECT);
        EXPECT_EQ(P.Wire.UnpackValue<int64_t>(), WireEngineVersion);
        Items.push_back(std::to_string(P.Wire.UnpackValue<int32_t>()));
        P.Wire.UnpackBoolean();
        std::string Text;
        P.Wire.UnpackString(Text);
        P.Wire.UnpackValue<uint32_t>();
        P.Wire.UnpackString(Text);
        Items.push_back(Text);
        P.Reply(0);
        // The request that was packed before the reconnect arrives intact.
        EXPECT_EQ(P.Next(), REQUEST_ADDPASSWORD);
        P.Wire.UnpackString(Text);
        Items.push_back(Text);
        P.Reply(0);
        Seen.set_value(Items);
      },
      2);
  TReconnectLog Log;
  Session->SetReconnectCallback(&Log, OnReconnect);
  Session->Connect();
  Session->Login();
  // The call that loses its connection fails and is not sent again: the second connection sees
  // only the text second. The session stays logged in, which is why the next call reconnects and
  // does not ask for a login.
  EXPECT_EQ(ErrorOf([&] { Session->AddPassword("first"); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FConnected);
  EXPECT_TRUE(Session->FLoggedIn);
  Session->AddPassword("second");
  EXPECT_EQ(Log.Calls, 1);
  EXPECT_TRUE(Session->FConnected);
  EXPECT_EQ(Seen.get_future().get(), (std::vector<std::string>{"7", UniqueID, "second"}));
}

TEST_F(RemoteSession, RefusedReconnectAborts) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
  });
  // No calls yet, do not continue, and do not ask again.
  TReconnectLog Log{0, false, true};
  Session->SetReconnectCallback(&Log, OnReconnect);
  Session->Connect();
  Session->Login();
  // Drops the connection without a logout, so the session still counts as logged in and the next
  // call has to reconnect.
  Session->Disconnect();
  EXPECT_THROW(Session->AddPassword("x"), EAbort);
  EXPECT_EQ(Log.Calls, 1);
  // The user asked not to be asked again.
  EXPECT_THROW(Session->AddPassword("x"), EAbort);
  EXPECT_EQ(Log.Calls, 1);
}

void OnTimeout(void* ClientData, bool& StayConnected) {
  int& Calls = *static_cast<int*>(ClientData);
  // The first call raises the count to 1 and keeps waiting; the second raises it to 2 and gives
  // up.
  StayConnected = ++Calls < 2;
}

TEST_F(RemoteSession, StalledPeerHitsTheDeadline) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    // The script returns after this, but StartServer keeps the socket open, so the client meets
    // silence and not a closed connection.
    EXPECT_EQ(P.Next(), REQUEST_ADDPASSWORD);  // never answered
  });
  Session->Connect();
  Session->Login();
  // Without a timeout callback: the connection is given up.
  EXPECT_EQ(ErrorOf([&] { Session->AddPassword("x"); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FConnected);
  EXPECT_TRUE(Session->FLoggedIn);
}

TEST_F(RemoteSession, TimeoutCallbackWaitsAgainThenGivesUp) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    EXPECT_EQ(P.Next(), REQUEST_DELPASSWORD);  // never answered
  });
  int Calls = 0;
  Session->Connect();
  Session->Login();
  Session->SetTimeoutCallback(&Calls, OnTimeout);
  // Giving up through the callback raises EAbort, whereas a timeout without a callback raises the
  // lost-connection error.
  EXPECT_THROW(Session->DeletePassword("x"), EAbort);
  EXPECT_EQ(Calls, 2);
  EXPECT_FALSE(Session->FConnected);
}

TEST_F(RemoteSession, StallInsideAMessage) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    ASSERT_EQ(P.Next(), REQUEST_DELALLPASSWORDS);
    // The first bytes of a reply, then silence.
    P.Wire.SetResultCode(0);
    P.Wire.BeginPack();
    P.Wire.EndPack();
    // A real reply is built but only 20 bytes of it go out, fewer than the 32-byte header, so the
    // client is left in the middle of a frame.
    P.Socket->SendAll(P.Wire.GetSendBuffer(), 20, WireDeadlineAfter(PeerTimeOut));
  });
  int Calls = 0;
  Session->SetTimeoutCallback(&Calls, OnTimeout);
  Session->Connect();
  Session->Login();
  EXPECT_EQ(ErrorOf([&] { Session->DeleteAllPasswords(); }), QORVEL_REMOTECOMMLOST);
  EXPECT_EQ(Calls, 0);  // a begun message is not a quiet timeout
  EXPECT_FALSE(Session->FConnected);
}

// The counter is atomic because pings run on a thread of their own while the test thread reads it.
void OnProgress(void* ClientData, int32_t, int32_t) { ++*static_cast<std::atomic<int>*>(ClientData); }

TEST_F(RemoteSession, PingsWithoutProgressReports) {
  std::promise<void> Pinged;
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    int Code = P.Next();
    EXPECT_EQ(Code, REQUEST_PING);  // not answered
    // Tells the test body that one ping has arrived. How many more follow depends on timing, so
    // the loop below passes over them until the logout.
    Pinged.set_value();
    while (Code == REQUEST_PING) Code = P.Next();
    EXPECT_EQ(Code, REQUEST_LOGOUT);
  });
  std::atomic<int> Progress{0};
  Session->Connect();
  Session->Login();
  // Installed after the login, so anything counted before the logout could only come from pings.
  Session->SetSendCallback(&Progress, OnProgress);
  Session->SetReceiveCallback(&Progress, OnProgress);
  Session->SetPingInterval(1);
  Session->SetPing(true);
  ASSERT_NE(Session->FPingThread, nullptr);
  // Changing the interval while pinging keeps one ping thread.
  Session->SetPingInterval(2);
  ASSERT_NE(Session->FPingThread, nullptr);
  Session->SetPingInterval(1);
  // The wait has a limit, so a ping that never comes fails the test and does not hang it.
  ASSERT_EQ(Pinged.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Pinging stops before the counter is checked, so no ping can still be running when Progress is
  // read.
  Session->SetPing(false);
  EXPECT_EQ(Session->FPingThread, nullptr);
  EXPECT_EQ(Progress.load(), 0);
  Session->Logout();
  EXPECT_GT(Progress.load(), 0);  // the logout is reported
  EXPECT_FALSE(Session->FConnected);
}

void OnPercent(void* ClientData, int32_t, int32_t Percent) {
  static_cast<std::vector<int32_t>*>(ClientData)->push_back(Percent);
}

TEST_F(RemoteSession, ProgressReportsByPercentSteps) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    ASSERT_EQ(P.Next(), REQUEST_ADDPASSWORD);
    P.Reply(0);
  });
  std::vector<int32_t> Sent, Received;
  Session->SetProgress(4);  // a report every 25 percent; before login, so not sent
  Session->Connect();
  Session->Login();
  Session->SetSendCallback(&Sent, OnPercent);
  Session->SetReceiveCallback(&Received, OnPercent);
  // Large enough to go out in several pieces, so that steps between 0 and 100 can be seen.
  Session->AddPassword(std::string(300000, 'p'));
  ASSERT_GE(Sent.size(), 3u);
  EXPECT_EQ(Sent.front(), 0);
  EXPECT_EQ(Sent.back(), 100);
  // Leaves out the last step, because the closing 100 may follow a report by less than 25, as in
  // 0, 30, 60, 90, 100.
  for (size_t I = 1; I + 1 < Sent.size(); ++I) EXPECT_GE(Sent[I] - Sent[I - 1], 25) << I;
  // At most the opening 0, four steps of 25 and a separate closing 100.
  EXPECT_LE(Sent.size(), 6u);
  ASSERT_GE(Received.size(), 2u);
  EXPECT_EQ(Received.front(), 0);
  EXPECT_EQ(Received.back(), 100);
}

// The logout must still reach the server when the connection is already broken. No reconnect
// callback is set, so the reconnect happens without asking.
TEST_F(RemoteSession, LogoutReconnectsOnceWhenTheSendFails) {
  std::promise<int> Last;
  StartServer(
      [&](TPeer& P, int I) {
        if (I == 0) {
          P.AcceptHandshake();
          P.AcceptLogin();
          return;
        }
        EXPECT_EQ(P.Next(), REQUEST_RECONNECT);
        P.Reply(0);
        Last.set_value(P.Next());
      },
      2);
  Session->Connect();
  Session->Login();
  Session->FSocket->Shutdown();  // the next send fails
  Session->Logout();
  EXPECT_EQ(Last.get_future().get(), REQUEST_LOGOUT);
  EXPECT_FALSE(Session->FLoggedIn);
}

TEST_F(RemoteSession, MalformedReplyDropsTheConnection) {
  StartServer([&](TPeer& P, int) {
    P.AcceptHandshake();
    P.AcceptLogin();
    ASSERT_EQ(P.Next(), REQUEST_DELALLPASSWORDS);
    // A total size that is not a multiple of 8.
    uint8_t Bad[40] = {};
    const TMD5Digest Own = DataEngine()->FSignatureDigest;
    // The frame opens with the digest the client expects, so it is the size after it that gets
    // refused.
    MD5DigestBytes(Own, Bad);
    // The size field starts right after the 16 digest bytes. 33 is more than the 32-byte header
    // but not a multiple of 8.
    Bad[16] = 33;
    P.Socket->SendAll(Bad, sizeof(Bad), WireDeadlineAfter(PeerTimeOut));
  });
  Session->Connect();
  Session->Login();
  EXPECT_EQ(ErrorOf([&] { Session->DeleteAllPasswords(); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FConnected);
}

// Every reply answers the request sent just before it. A reply the server
// sent twice is still waiting when the next request would go: it is no
// answer to that request (a login or a password call would report a success
// the server never gave), so the connection is dropped with the engine's
// error and the request never goes.
TEST_F(RemoteSession, AReplySentTwiceIsNoAnswerToTheNextRequest) {
  // Fulfilled once the extra reply has been sent. The test body waits for it, so the surplus is on
  // its way before the next request is tried.
  std::promise<void> Doubled[2];
  std::promise<int> After[2];
  StartServer(
      [&](TPeer& P, int I) {
        P.AcceptHandshake();
        if (I == 0) {
          P.Reply(0);  // the handshake's reply once more
        } else {
          P.AcceptLogin();
          EXPECT_EQ(P.Next(), REQUEST_ADDPASSWORD);
          P.Reply(0);
          P.Reply(0);
        }
        Doubled[I].set_value();
        After[I].set_value(P.Next());
      },
      2);
  Session->Connect();
  Doubled[0].get_future().wait();
  EXPECT_EQ(ErrorOf([&] { Session->Login(); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FLoggedIn);
  EXPECT_FALSE(Session->FConnected);
  // The refusal must come before anything is sent, so the script sees the connection end and no
  // login request.
  EXPECT_EQ(After[0].get_future().get(), -1);  // no login reached the server

  NewSession();
  Session->Connect();
  Session->Login();
  Session->AddPassword("x");
  Doubled[1].get_future().wait();
  EXPECT_EQ(ErrorOf([&] { Session->DeletePassword("x"); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FConnected);
  EXPECT_EQ(After[1].get_future().get(), -1);
}

// The engine's largest-message setting bounds what a server can make the
// client hold: a frame that declares more is refused before its body is
// read, a payload that would inflate to more is refused while it inflates;
// either drops the connection with the lost-connection error. A reply
// within the bound is taken.
TEST_F(RemoteSession, TheLargestMessageSettingBoundsWhatTheClientTakes) {
  // One mebibyte, 1048576 bytes. Within is half of that, and Beyond is twice that in zeros, which
  // compress very well.
  constexpr int32_t Limit = 1 << 20;
  Engine.FMaxMessageSize = Limit;
  const std::vector<uint8_t> Within(Limit / 2, 0x5A), Beyond(2 * Limit, 0);
  StartServer(
      [&](TPeer& P, int I) {
        P.AcceptHandshake();
        P.AcceptLogin();
        EXPECT_EQ(P.Next(), REQUEST_DELALLPASSWORDS);
        if (I == 0) {
          P.Reply(0, [&](TWireMessage& M) { M.Pack(Within.data(), int32_t(Within.size())); });
        } else if (I == 1) {
          // Only the header of a frame twice the bound.
          uint8_t Head[32] = {};
          MD5DigestBytes(DataEngine()->FSignatureDigest, Head);
          // 2097152 is a multiple of 8, so the frame is refused for its size and not for its
          // shape.
          const int32_t Total = 2 * Limit;
          std::memcpy(Head + 16, &Total, 4);
          EXPECT_EQ(P.Socket->SendAll(Head, sizeof(Head), WireDeadlineAfter(PeerTimeOut)), TSocketResult::srOK);
        } else {
          // A few kilobytes on the wire that inflate to twice the bound.
          P.Wire.SetCompression(9);
          P.Reply(0, [&](TWireMessage& M) { M.Pack(Beyond.data(), int32_t(Beyond.size())); });
          // Below 65536 bytes on the wire, so the declared size is within the limit and only the
          // inflated size can be the reason for the refusal.
          EXPECT_LT(P.Wire.SentHeader().TotalSize, Limit / 16);
        }
        // The server accepts connections in turn, so the script waits here until this client is
        // gone before the next one is served.
        P.Next();  // until the client goes
      },
      3);
  for (int I = 0; I < 3; ++I) {
    SCOPED_TRACE(I);
    if (I > 0) NewSession();
    Session->Connect();
    Session->Login();
    if (I == 0) {
      Session->DeleteAllPasswords();
      EXPECT_TRUE(Session->FConnected);
      // Ends the script's wait, so that it can return and accept the connection of the next round.
      Session->Disconnect();
    } else {
      EXPECT_EQ(ErrorOf([&] { Session->DeleteAllPasswords(); }), QORVEL_REMOTECOMMLOST);
      EXPECT_FALSE(Session->FConnected);
    }
  }
}

}  // namespace
}  // namespace qorvel
