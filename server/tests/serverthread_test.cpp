// The connection loop and the main-port requests, against a real server.
#include "mainrequestfixture.h"

namespace qorvel {
namespace {

using namespace servertest;

// Walks a table of passwords, encryption and compression settings through a whole connection life:
// connect, log in, one request, log out. The connect comes before the password is checked, so the
// handshake results are asserted for the refused cases too.
TEST_F(ServerThreadTest, ClientsConnectAndLogInWithTheRightPasswordOnly) {
  struct TCase {
    const char* Password;
    bool Encrypted;
    uint8_t Compression;
    uint16_t Expected;  // 0 logged in, 1 refused (the client gives up: no login prompt)
  } Cases[] = {{"secret", false, 0, 0}, {"secret", true, 0, 0}, {"secret", true, 9, 0},
               {"wrong", false, 0, 1}, {"", false, 0, 1}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Password) + (Case.Encrypted ? " encrypted" : "") +
                 std::to_string(Case.Compression));
    TDataSession& C = NewClient(Case.Password, Case.Encrypted);
    C.SetCompression(Case.Compression);
    C.Connect();
    // The handshake alone hands out the session's id, the server's version and the unique id. All
    // three must be there before Login is tried, whatever the password.
    EXPECT_GT(C.FRemoteID, 0);
    EXPECT_EQ(C.FRemoteEngineVersion, WireEngineVersion);
    EXPECT_FALSE(C.FRemoteUniqueID.empty());
    EXPECT_EQ(EngineCode([&] { C.Login(); }), Case.Expected);
    if (Case.Expected == 0) {
      // A request after the login travels enciphered and compressed when
      // asked for, both ways.
      EXPECT_NO_THROW(C.SetSessionParams());
      // The reply's header is expected to show the level times ten: 9 asked for gives 90, while 0
      // stays 0.
      EXPECT_EQ(C.Wire().ReceivedHeader().Compression, Case.Compression == 0 ? 0 : Case.Compression * 10)
          << "a small reply goes uncompressed to a client that knows the small levels";
      int32_t Id = 0;
      TDateTime Created = 0, Last = 0;
      std::string User, Address, LastAddress;
      bool Encrypted = false;
      // Position 1 is this client's session only because each pass ends by waiting for the session
      // count to reach 0. ASSERT is used since the checks below read what this call fills in.
      ASSERT_TRUE(Server->GetServerSessionInfo(1, Id, Created, Last, User, Address, Encrypted, LastAddress));
      EXPECT_EQ(Id, C.FRemoteID);
      EXPECT_EQ(User, "bob");
      EXPECT_EQ(Encrypted, Case.Encrypted);
      C.Logout();
      // The session goes away on the server's side, at its own pace, so the count is polled. The
      // next pass relies on the list being empty, because it looks its own session up by position.
      EXPECT_TRUE(Eventually([&] { return Server->GetServerSessionCount() == 0; })) << "a logout frees the session";
    } else {
      EXPECT_TRUE(Eventually([&] { return Server->GetServerSessionCount() == 0; }))
          << "a connection that never logged in leaves nothing behind";
    }
  }
  EXPECT_TRUE(Logged("Connection accepted"));
  EXPECT_TRUE(Logged("Login", "bob"));
  EXPECT_TRUE(Logged("Invalid login", "bob"));
  EXPECT_TRUE(Logged("Logout", "bob"));
}

// Drives one logged-in connection through a server-to-client question and then three kinds of
// failing request, to show that each failure ends with a reply and leaves the connection usable.
TEST_F(ServerThreadTest, CallbackRoundTripAndErrorReplies) {
  TDataSession& C = NewClient();
  // Static, so that the lambda below can set it without a capture. The lambda's assignment
  // expression both records the call and yields true, the answer that is sent to the server.
  static bool Asked = false;
  C.SetPasswordCallback(nullptr, [](void*) { return Asked = true; });
  C.Connect();
  C.Login();
  C.SetRequestCode(RequestAsk);
  C.BeginPack();
  C.EndPack();
  // The question and its answer pass inside this one call: when it returns, the callback has run
  // and the result code is that of the final reply, not of the question.
  C.SendReceive();
  EXPECT_TRUE(Asked);
  EXPECT_EQ(C.GetResultCode(), 0);
  EXPECT_TRUE(C.Wire().UnpackBoolean()) << "the handler read the client's answer";

  // A failure that is not an engine error reaches the client as 11279 with
  // its message, and the server log keeps it with the user.
  C.SetRequestCode(RequestFail);
  C.BeginPack();
  C.EndPack();
  C.SendReceive();
  EXPECT_EQ(C.GetResultCode(), QORVEL_REMOTEUNKNOWN);
  try {
    // SendReceive leaves the error in the result code without throwing, which is why the code
    // could be read above. This call turns the same reply into an exception, and that is where the
    // message text can be checked.
    C.CheckForException();
    ADD_FAILURE() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorMessage, "the handler broke");
  }
  EXPECT_TRUE(Logged("Engine error [the handler broke]", "bob"));
  // A key violation is the client's business: answered, not logged.
  const size_t Before = Log.size();
  C.SetRequestCode(RequestKeyViol);
  C.BeginPack();
  C.EndPack();
  C.SendReceive();
  EXPECT_EQ(C.GetResultCode(), QORVEL_KEYVIOL);
  {
    // The extra braces end the lock before the next SendReceive, so the lock is not held while the
    // test waits for the server, whose own logging ends up in the same list.
    std::lock_guard Guard(LogSection);
    // Comparing the size catches a log line of whatever text, where a search for one message would
    // miss a differently worded one.
    EXPECT_EQ(Log.size(), Before);
  }
  // An unknown request, and the connection is still fine after all that.
  C.SetRequestCode(4999);
  C.BeginPack();
  C.EndPack();
  C.SendReceive();
  EXPECT_EQ(C.GetResultCode(), QORVEL_REMOTEINVREQUEST);
  // An ordinary request that succeeds shows that request and reply are still in step after three
  // failures in a row.
  EXPECT_NO_THROW(C.SetSessionParams());
}

// Speaks the protocol by hand over a bare socket. A TDataSession answers a callback inside
// SendReceive, so it could not place a ping and another request between the server's question and
// the answer.
TEST_F(ServerThreadTest, RequestsArriveDuringACallbackAreServedAndPingsGetNoReply) {
  TDataSocket& S = BareSocket();
  ASSERT_EQ(Exchange(S, BareWire, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M); }), 0);
  // The login block: length-prefixed name and password, enciphered.
  std::vector<uint8_t> Block(16, 0);
  // The layout in full: byte 0 holds the length 3, bytes 1 to 3 the name, byte 4 the length 6,
  // bytes 5 to 10 the password. Bytes 11 to 15 stay zero and fill the block up to 16.
  Block[0] = 3;
  std::memcpy(&Block[1], "bob", 3);
  Block[4] = 6;
  std::memcpy(&Block[5], "secret", 6);
  TWireCipher Cipher;
  // The key text has to match the server's, or the lengths at bytes 0 and 4 would decipher to
  // something else. It is the same text the server engine test further down gives to both sides.
  Cipher.Initialize("traffic");
  Cipher.Encrypt(Block.data(), 16);
  ASSERT_EQ(Exchange(S, BareWire, REQUEST_LOGIN,
                     [&](TWireMessage& M) {
                       // The size goes ahead as an item of its own, followed by the enciphered
                       // bytes.
                       M.PackValue<int32_t>(16);
                       M.Pack(Block.data(), 16);
                     }),
            0);
  // The server asks; meanwhile the client pings and sends another request.
  ASSERT_EQ(Exchange(S, BareWire, RequestAsk), QORVEL_REMOTECALLBACK);
  EXPECT_EQ(BareWire.UnpackValue<uint16_t>(), CallbackPassword);
  BareWire.SetRequestCode(REQUEST_PING);
  BareWire.BeginPack();
  BareWire.EndPack();
  // Sent without a matching Receive, since no reply is due. If the server did answer a ping, the
  // next Exchange would pick up that answer and the 77 would not be found in it.
  ASSERT_TRUE(BareWire.Send(S));
  ASSERT_EQ(Exchange(S, BareWire, RequestEcho, [](TWireMessage& M) { M.PackValue<int32_t>(77); }), 0)
      << "the ping had no reply, so this is the echo's";
  EXPECT_EQ(BareWire.UnpackValue<int32_t>(), 77);
  // The answer travels as a request with its own code, and what comes back for it is the reply
  // RequestAsk has been owed since before the ping and the echo.
  ASSERT_EQ(Exchange(S, BareWire, REQUEST_CALLBACKRESPONSE, [](TWireMessage& M) { M.PackBoolean(true); }), 0);
  EXPECT_TRUE(BareWire.UnpackBoolean()) << "the pending reply came back with the answer";
}

// Follows sessions through refused handshakes, a lost connection, reconnects and the sweep of dead
// sessions. The bare connection opened first stays up to the end, so it counts as one session in
// each total below.
TEST_F(ServerThreadTest, HandshakesAndReconnectsAreChecked) {
  // A second handshake on one connection is refused and the first stands.
  TDataSocket& S = BareSocket();
  ASSERT_EQ(Exchange(S, BareWire, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M); }), 0);
  // The first item of the handshake reply is the session's id. It is kept to compare with the id a
  // later client gets.
  const int32_t Handle = BareWire.UnpackValue<int32_t>();
  EXPECT_EQ(Exchange(S, BareWire, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M); }),
            QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Exchange(S, BareWire, REQUEST_RECONNECT, [](TWireMessage& M) { PackHandshake(M); }),
            QORVEL_REMOTEINVREQUEST);
  // Still one: neither the repeated handshake nor the reconnect sent on an open connection has
  // made a second session.
  EXPECT_EQ(Server->GetServerSessionCount(), 1);
  EXPECT_EQ(Exchange(S, BareWire, RequestEcho, [](TWireMessage& M) { M.PackValue<int32_t>(1); }),
            QORVEL_REMOTEINVREQUEST)
      << "nothing but the login before the login";

  // Versions other than 4 are refused, and the connection closes.
  for (int64_t Version : {39900, 50000}) {
    TDataSocket Other;
    ASSERT_TRUE(Other.Open("", "127.0.0.1", static_cast<uint16_t>(Server->MainPort()), "", 5000));
    TWireMessage W(TWireSide::wsClient);
    W.SetTimeOut(5000);
    W.SetInitializingConnection(true);
    EXPECT_EQ(Exchange(Other, W, REQUEST_CONNECTPARAMS, [&](TWireMessage& M) { PackHandshake(M, Version); }),
              QORVEL_REMOTEVERSION);
    // The refusal consists of the result code alone. Clients of an accepted version get error
    // replies with a payload, as the version test below measures.
    EXPECT_EQ(W.RemainingReplySize(), 0);
    EXPECT_NE(W.Receive(Other), woReceived);
  }
  EXPECT_TRUE(Logged("Connection rejected, incorrect client version"));

  // A real client logs in and loses its connection: the session waits.
  TDataSession& C = NewClient();
  C.Connect();
  C.Login();
  // The id and the unique id together are what a client must present to get its session back, so
  // both are kept for the reconnect cases.
  const int32_t Id = C.FRemoteID;
  const std::string UniqueID = C.FRemoteUniqueID;
  C.Disconnect();
  // Two sessions exist, but only the bare one still has a connection. The logged-in one has turned
  // into a dead session, which still counts in the total checked next.
  ASSERT_TRUE(Eventually([&] { return Server->GetConnectedServerSessionCount() == 1; }));
  EXPECT_EQ(Server->GetServerSessionCount(), 2);
  EXPECT_NE(Id, Handle);

  // Reconnects that do not prove the identity, or come from another client
  // version, are refused.
  struct TCase {
    int64_t Version;
    std::string UniqueID;
    uint16_t Expected;
  } Cases[] = {
      {WireEngineVersion, "{00000000-0000-4000-8000-000000000000}", QORVEL_REMOTECONNECT},
      {43900, UniqueID, QORVEL_REMOTECONNECT},
      {WireEngineVersion, UniqueID, 0},
  };
  // Each of the first two cases breaks one thing only: a wrong unique id with the right version,
  // then the right unique id with version 4.39. The fully matching case comes last because it
  // takes up the waiting session.
  for (const TCase& Case : Cases) {
    TDataSocket Other;
    ASSERT_TRUE(Other.Open("", "127.0.0.1", static_cast<uint16_t>(Server->MainPort()), "", 5000));
    TWireMessage W(TWireSide::wsClient);
    W.SetTimeOut(5000);
    W.SetInitializingConnection(true);
    EXPECT_EQ(Exchange(Other, W, REQUEST_RECONNECT,
                       [&](TWireMessage& M) {
                         // The version leads, the session id follows and the unique id closes the
                         // message. Only the version and the unique id change from case to case;
                         // the id is right in all three.
                         M.PackValue<int64_t>(Case.Version);
                         M.PackValue<int32_t>(Id);
                         M.PackBoolean(false);
                         M.PackString("SOMEWHERE1");
                         M.PackValue<int32_t>(1);
                         M.PackString(Case.UniqueID);
                       }),
              Case.Expected)
        << Case.Version << Case.UniqueID;
  }
  EXPECT_TRUE(Logged("Re-connection rejected, session not found"));
  EXPECT_TRUE(Logged("Re-connection accepted", "bob"));
  // The socket is local to the loop body, so the accepted reconnect lost its connection again when
  // the third pass ended. That leaves the bare connection as the only connected one.
  EXPECT_TRUE(Eventually([&] { return Server->GetConnectedServerSessionCount() == 1; }))
      << "the reconnected connection closed: the session is dead again";

  // The sweep removes the dead session; the bare one stays.
  bool Deny = false;
  uint16_t MaxConnect, Timeout, DeadInterval, DeadExpires, MaxDead;
  std::string Temp;
  std::vector<std::string> Auth, Block;
  // ModifyServer takes the whole set of settings, so the current values are read first and handed
  // back unchanged, apart from the one this test needs to alter.
  Server->ServerConfiguration().GetServer(Deny, MaxConnect, Timeout, DeadInterval, DeadExpires, MaxDead, Temp, Auth,
                                          Block);
  // The 0 takes the place of MaxDead. With no dead session allowed to remain, the sweep has to
  // remove the waiting one now instead of leaving it until it expires.
  Server->ServerConfiguration().ModifyServer(Deny, MaxConnect, Timeout, DeadInterval, DeadExpires, 0, Temp, Auth,
                                             Block);
  // Called directly, so the result does not depend on when the server would next sweep by itself.
  Server->Sessions().CheckForDeadServerSessions();
  EXPECT_EQ(Server->GetServerSessionCount(), 1);
  // The count alone would not tell which session went; the lookup by id shows that it was the dead
  // one.
  EXPECT_EQ(Server->Sessions().AcquireServerSession(Id, false), nullptr);
}

// What a reply holds follows the client's version: the build number from
// 4.23, the unique id from 4.38, line and column in error replies from 4.09.
TEST_F(ServerThreadTest, RepliesFollowTheClientsVersion) {
  struct TCase {
    int64_t Version;
    int HandshakeItems;
    int32_t ErrorPayload;  // eight empty texts, and two int32 items
  } Cases[] = {{40800, 3, 32}, {42200, 3, 48}, {42300, 4, 48}, {43700, 4, 48}, {43800, 5, 48}};
  // The cases sit around the borders: 4.08 before line and column, 4.22 and 4.23 around the build
  // number, 4.37 and 4.38 around the unique id. An empty text takes 4 bytes, so eight make 32; an
  // int32 item takes 8, so line and column bring that to 48.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Version);
    TDataSocket S;
    ASSERT_TRUE(S.Open("", "127.0.0.1", static_cast<uint16_t>(Server->MainPort()), "", 5000));
    TWireMessage W(TWireSide::wsClient);
    W.SetTimeOut(5000);
    W.SetInitializingConnection(true);
    ASSERT_EQ(Exchange(S, W, REQUEST_CONNECTPARAMS, [&](TWireMessage& M) { PackHandshake(M, Case.Version); }), 0);
    int Items = 0;
    while (W.RemainingReplySize() > 0) {
      // Skipping steps over an item without knowing its type, so the loop counts what the server
      // packed even where a version adds items of another kind.
      W.SkipUnpack();
      ++Items;
    }
    EXPECT_EQ(Items, Case.HandshakeItems);
    // An echo before the login is refused, which is a handy way to get an error reply. Nothing has
    // been unpacked from it when the next line measures it, so the size covers the whole payload.
    EXPECT_EQ(Exchange(S, W, RequestEcho), QORVEL_REMOTEINVREQUEST);
    EXPECT_EQ(W.RemainingReplySize(), Case.ErrorPayload);
  }
}

// Stops the server with three kinds of connection open: one logged in, one that only connected and
// one bare socket after its handshake. The stop must neither hang on them nor leave a client
// waiting for a reply.
TEST_F(ServerThreadTest, StopWhileClientsAreConnected) {
  TDataSession& A = NewClient();
  A.Connect();
  A.Login();
  TDataSession& B = NewClient();
  B.Connect();
  TDataSocket& S = BareSocket();
  ASSERT_EQ(Exchange(S, BareWire, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M); }), 0);
  Server.reset();  // joins every connection thread before it returns
  EXPECT_NE(BareWire.Receive(S), woReceived);
  // The logged-in client still believes it is connected. Its next request must end in an engine
  // error.
  EXPECT_NE(EngineCode([&] { A.SetSessionParams(); }), 0);
}

// Messages a server must drop without a reply, and one that arrives in
// pieces and is served.
TEST_F(ServerThreadTest, FramingFaults) {
  // Sends the bytes exactly as given and reports how the wait for a reply ended. MSG_NOSIGNAL
  // turns a send to a closed connection into an error return; without it the signal would end the
  // whole test program.
  auto Raw = [&](const std::vector<uint8_t>& Bytes) {
    TDataSocket& S = BareSocket();
    EXPECT_EQ(::send(S.Handle(), Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
    // Nothing more comes: a server that waits for more sees the end.
    ::shutdown(S.Handle(), SHUT_WR);
    const TWireOutcome Outcome = BareWire.Receive(S);
    if (Outcome == woReceived) BareWire.BeginUnpack();
    return Outcome;
  };
  // Builds a complete message without a socket and returns its bytes, header included, so that
  // cases can damage single fields. The bytes are copied out because the buffer belongs to the
  // local message object.
  auto Message = [&](const std::function<void(TWireMessage&)>& Build, uint8_t Compression = 0) {
    TWireMessage M(TWireSide::wsClient);
    // The sending side needs room for 64 MB here, since one case packs 8 MB before compression.
    M.SetMaxMessageSize(64 << 20);
    M.SetCompression(Compression);
    M.SetPeerVersion(40000);  // compress whatever the size
    M.SetRequestCode(REQUEST_CONNECTPARAMS);
    M.BeginPack();
    Build(M);
    M.EndPack();
    return std::vector<uint8_t>(M.GetSendBuffer(), M.GetSendBuffer() + M.SendSize());
  };
  const std::vector<uint8_t> Handshake = Message([](TWireMessage& M) { PackHandshake(M); });

  // The signature and size in single bytes, some time apart: one message.
  std::vector<uint8_t> Head(Handshake.begin(), Handshake.begin() + 20);
  {
    TDataSocket& S = BareSocket();
    // Twenty bytes with 5 ms after each spread the start of the message over at least 100 ms, so
    // the server has to gather its header from many short reads.
    for (uint8_t B : Head) {
      ASSERT_EQ(::send(S.Handle(), &B, 1, MSG_NOSIGNAL), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The remainder starts at byte 20, where the single bytes stopped, so the server receives the
    // handshake unchanged.
    ASSERT_EQ(::send(S.Handle(), Handshake.data() + 20, Handshake.size() - 20, MSG_NOSIGNAL),
              static_cast<ssize_t>(Handshake.size() - 20));
    ASSERT_EQ(BareWire.Receive(S), woReceived);
    BareWire.BeginUnpack();
    EXPECT_EQ(BareWire.GetResultCode(), 0);
  }

  // Changes only the declared total size; the number of bytes sent stays that of the real
  // handshake. Each call works on a fresh copy, so the cases do not build on one another's damage.
  auto WithTotal = [&](int32_t Total) {
    std::vector<uint8_t> B = Handshake;
    std::memcpy(&B[WireTotalSizeOffset], &Total, 4);
    return B;
  };
  std::vector<uint8_t> Foreign = Handshake;
  // Flipping every bit of the first byte guarantees a different value, whatever the signature
  // holds.
  Foreign[0] ^= 0xFF;
  std::vector<uint8_t> PayloadPastEnd = Handshake;
  // This is 16,777,216, far more than the handshake contains. The total size is left correct, so
  // the fault lies in the payload size alone.
  const int32_t Huge = 1 << 24;
  std::memcpy(&PayloadPastEnd[WirePayloadSizeOffset], &Huge, 4);
  // 8 MB of zeros deflate to a few kilobytes and would inflate far past the
  // server's 1 MB.
  const std::vector<uint8_t> Bomb = Message(
      [](TWireMessage& M) {
        std::vector<uint8_t> Zeros(8 << 20, 0);
        M.Pack(Zeros.data(), static_cast<int32_t>(Zeros.size()));
      },
      9);
  // Keeps the case meaningful: if the compressed message were 1,048,576 bytes or more, the server
  // could refuse it for its plain size and the limit on inflating would go untested.
  ASSERT_LT(Bomb.size(), 1u << 20);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } Cases[] = {
      {"foreign signature", Foreign},
      {"declared size past the maximum", WithTotal(0x7FFFFFF8)},
      {"declared size below the header", WithTotal(24)},
      {"not a whole number of cipher blocks", WithTotal(static_cast<int32_t>(Handshake.size()) - 4)},
      {"payload past the message", PayloadPastEnd},
      {"inflation bomb", Bomb},
      {"message shorter than it says", std::vector<uint8_t>(Handshake.begin(), Handshake.end() - 8)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Any outcome but a received message passes, as a damaged message must bring no reply at all,
    // not even an error code.
    EXPECT_NE(Raw(Case.Bytes), woReceived);
  }
  // This includes the session of the handshake that arrived in pieces: it was accepted, but its
  // client never logged in.
  EXPECT_TRUE(Eventually([&] { return Server->GetServerSessionCount() == 0; }));
}

// Runs the server the way a server program does, through the engine and an installed factory,
// instead of through the fixture's object. The fixture's server is removed first.
TEST_F(ServerThreadTest, AServerEngineRunsThisServerAndFindsTheSessionsHandles) {
  Server.reset();
  TServerOptions Options;
  Options.DefaultAdminPassword = "first-start";
  // The factory must be installed before Initialize, which is the call after which the engine's
  // FServer is expected to hold a server made with these options.
  InstallDataServerFactory(Options);
  TDataEngine* E = DataEngine();
  E->FIsServer = true;
  E->Initialize("qorvel.lck", "Engine", "", "127.0.0.1", 0, 1, "127.0.0.1", 0, 1, false, "traffic", Dir + "engine");
  // The cast yields null both when no server was made and when it is of another class, so the one
  // assertion below covers both.
  auto* Running = dynamic_cast<TQorvelDataServer*>(E->FServer.get());
  ASSERT_NE(Running, nullptr);
  Running->StartMainServer();
  auto C = std::make_unique<TDataSession>(E);
  C->SetIsRemote(true);
  // The engine was given port 0, so the port in use is known only from the server itself, and only
  // after StartMainServer.
  C->FPort = Running->MainPort();
  C->SetTimeOut(5);
  C->SetEncryptPassword("traffic");
  C->SetUserName("Admin");
  C->SetPassword("first-start");
  C->Connect();
  EXPECT_NO_THROW(C->Login()) << "the administrator's first password came from the options";

  // The handles later requests name: unknown ones are refused with 11308.
  TServerSession* Session = Running->Sessions().AcquireServerSession(C->FRemoteID, false);
  ASSERT_NE(Session, nullptr);
  // The session has just logged in and opened nothing, so handle 1 names no directory, cursor or
  // statement.
  EXPECT_EQ(EngineCode([&] { TServerThread::FindDataDirectory(*Session, 1); }), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(EngineCode([&] { TServerThread::FindDataCursor(*Session, 1); }), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(EngineCode([&] { TServerThread::FindQueryStatement(*Session, 1); }), QORVEL_REMOTEINVREQUEST);
  // The session works on the engine, so it goes before the engine is reset. The flag and the
  // factory are cleared afterwards because both outlive this test and would make the engine act as
  // a server in the next one.
  C.reset();
  E->Reset();
  E->FIsServer = false;
  SetDataServerFactory(nullptr);
}

TEST_F(MainRequestTest, DatabasesTransactionsNamesAndRights) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  ASSERT_NE(D, nullptr);
  EXPECT_FALSE(D->ReadOnly());
  std::vector<std::string> Tables;
  D->ListTableNames(Tables, false);
  EXPECT_EQ(Tables, std::vector<std::string>{"nums"});
  TServerSession& S = ServerSide(C);
  // Client and server run in one process, so the handle the client holds can be looked up in the
  // server's session and the server's own object examined. The tests below use the same way in.
  TDataDirectory* Served = S.FindDataDirectory(D->FRemoteID);
  ASSERT_NE(Served, nullptr);
  EXPECT_EQ(Served->ServerRights(), TServerConfiguration::GetAdminRights());

  D->StartTransaction(false, nullptr);
  EXPECT_TRUE(Served->InTransaction());
  D->CommitTransaction(false, false, false);
  EXPECT_FALSE(Served->InTransaction()) << "a commit ends the transaction whatever its release-locks item says";
  D->StartTransaction(false, nullptr);
  D->RollbackTransaction(false);
  EXPECT_FALSE(Served->InTransaction());
  EXPECT_TRUE(Logged("Transaction started", "bob"));
  EXPECT_TRUE(Logged("Transaction committed", "bob"));
  EXPECT_TRUE(Logged("Transaction rolled back", "bob"));

  // An unknown database, and "MEMORY" with every right.
  EXPECT_EQ(EngineCode([&] { OpenRemote(C, "nowhere"); }), QORVEL_REMOTENODB);
  TDataDirectory* M = OpenRemote(C, "MEMORY");
  EXPECT_EQ(S.FindDataDirectory(M->FRemoteID)->ServerRights(), TServerConfiguration::GetAdminRights());
  // Kept before the close, because the client's directory object is not used after it, while the
  // server's list must be searched for this handle.
  const int32_t MemoryHandle = M->FRemoteID;
  C.CloseDataDirectory(M, false);
  EXPECT_EQ(S.FindDataDirectory(MemoryHandle), nullptr);

  // The server's name and clock.
  EXPECT_EQ(C.GetRemoteServerName(), "Test");
  // TDateTime counts in days, so 1.0 / 24 allows a difference of one hour.
  EXPECT_NEAR(C.GetRemoteDateTime(), Now(), 1.0 / 24);
  EXPECT_GT(C.GetRemoteUTCDateTime(), 0);
}

TEST_F(MainRequestTest, SessionRequestsOnTheBareWire) {
  TDataSession& C = LoggedIn("eve");
  // Sends one request and returns its result code. The reply stays in the session's wire, so the
  // caller must unpack it before asking again.
  auto Ask = [&](uint16_t Code, const std::function<void()>& Pack) {
    C.SetRequestCode(Code);
    C.BeginPack();
    Pack();
    C.EndPack();
    C.SendReceive();
    return C.GetResultCode();
  };
  // Names and rights of the user's own.
  ASSERT_EQ(Ask(REQUEST_GETDBNAMES, [] {}), 0);
  EXPECT_EQ(C.Wire().UnpackValue<int32_t>(), 1);
  std::string Name;
  C.Wire().UnpackString(Name);
  EXPECT_EQ(Name, "db");
  // The user is logged in as "eve", so the capitals show that user names are compared without
  // regard to case. The next request names a user who does exist and is refused all the same,
  // because he is someone else.
  ASSERT_EQ(Ask(REQUEST_GETDBUSER, [&] { C.PackString("db"); C.PackString("EVE"); }), 0);
  EXPECT_EQ(C.Wire().UnpackValue<int32_t>(), 1);
  EXPECT_EQ(Ask(REQUEST_GETDBUSER, [&] { C.PackString("db"); C.PackString("bob"); }), QORVEL_REMOTENODBUSER);
  EXPECT_EQ(Ask(REQUEST_GETDBUSER, [&] { C.PackString("none"); C.PackString("eve"); }), QORVEL_REMOTENODB);
  // The own password only, even when the other user exists.
  EXPECT_EQ(Ask(840, [&] { C.PackString("bob"); C.PackString("taken"); }), QORVEL_REMOTENOUSER);
  EXPECT_EQ(Ask(840, [&] { C.PackString("eve"); C.PackString("changed"); }), 0);
  // Asks the server's configuration directly, not the reply: the accepted change has taken effect,
  // and the refused one has left the other user's password as it was.
  EXPECT_TRUE(Server->ServerConfiguration().LoginUser("eve", "changed"));
  EXPECT_TRUE(Server->ServerConfiguration().LoginUser("bob", "secret"));
  // Handles the session does not have, and codes nobody serves.
  EXPECT_EQ(Ask(REQUEST_GETTABLENAMES, [&] { C.Wire().PackValue<int32_t>(77); }), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Ask(REQUEST_OPENCURSOR, [&] { C.Wire().PackValue<int32_t>(1); C.PackString("nums"); }),
            QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Ask(770, [] {}), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Ask(780, [] {}), QORVEL_REMOTEINVREQUEST);
}

TEST_F(MainRequestTest, AUserWithoutTheRightIsRefused) {
  TDataSession& C = LoggedIn("eve");
  TDataDirectory* D = OpenRemote(C);
  EXPECT_EQ(EngineCode([&] { D->Backup(Folder + "all.bak", "", 0, {"nums"}, false, false); }), QORVEL_REMOTENOTAUTH);
  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Tables;
  EXPECT_EQ(EngineCode([&] { D->BackupInfo(Folder + "all.bak", Description, When, Tables); }), QORVEL_REMOTENOTAUTH);
  EXPECT_EQ(EngineCode([&] { D->Restore(Folder + "all.bak", {"nums"}, false, false); }), QORVEL_REMOTENOTAUTH);
  // The refusal has to come before the file is created, so a user without the right leaves no
  // trace in the folder.
  EXPECT_FALSE(std::filesystem::exists(Folder + "all.bak"));
  // Reading is allowed, and every table is read-only for a user who may
  // not write.
  std::unique_ptr<TDataCursor> Cursor = OpenNums(D);
  EXPECT_TRUE(TDataCursorTestPeer::DataTable(*Cursor)->ReadOnly());
  EXPECT_EQ(Cursor->GetRecordCount(), 5);
}

TEST_F(MainRequestTest, BackupAndRestoreWithProgressAndLogOnTheServersFiles) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  static int Steps = 0, Lines = 0;
  // The comma expression counts the call and then gives true as the callback's answer.
  D->SetSteppedProgressCallback(nullptr, [](void*, const std::string&, uint16_t) { return ++Steps, true; });
  D->SetLogCallback(nullptr, [](void*, const std::string&) { return ++Lines, true; });
  DataEngine()->FIsServer = true;
  // Client and server share one engine object here, so the flag set above affects both. The
  // destructor clears it however the test ends, also when the ASSERT below returns early, so the
  // tests that follow find the engine as it was.
  struct TLocalAgain {
    ~TLocalAgain() { DataEngine()->FIsServer = false; }
  } LocalAgain;
  EXPECT_TRUE(D->Backup(Folder + "all.bak", "nightly", 0, {"nums"}, true, true));
  EXPECT_TRUE(std::filesystem::exists(Folder + "all.bak"));
  EXPECT_GT(Steps, 0);
  EXPECT_GT(Lines, 0);
  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Tables;
  ASSERT_TRUE(D->BackupInfo(Folder + "all.bak", Description, When, Tables));
  EXPECT_EQ(Description, "nightly");
  EXPECT_EQ(Tables, std::vector<std::string>{"nums"});
  EXPECT_GT(When, 0);
  EXPECT_TRUE(D->Restore(Folder + "all.bak", {"nums"}, false, false));
  // The server's files stay within the database's folder.
  EXPECT_FALSE(D->Backup(Dir + "escape.bak", "", 0, {"nums"}, false, false));
  // This path starts with the text of the database's folder and still leads out of it, so
  // comparing the beginning of the path would not be enough to refuse it.
  EXPECT_FALSE(D->Backup(Folder + "../escape2.bak", "", 0, {"nums"}, false, false));
  EXPECT_FALSE(std::filesystem::exists(Dir + "escape.bak"));
  EXPECT_FALSE(std::filesystem::exists(Dir + "escape2.bak"));
}

// Compares the client's cursor with the server's own at each step. The two positions may drift
// apart during read-ahead, and the test pins down when they must agree again.
TEST_F(MainRequestTest, CursorsOpenMoveAndReadAhead) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  std::unique_ptr<TDataCursor> A = OpenNums(D);
  EXPECT_FALSE(TDataCursorTestPeer::DataTable(*A)->ReadOnly());
  EXPECT_EQ(A->GetRecordCount(), 5);
  EXPECT_EQ(A->FieldCount(), 1);
  // A second cursor on the table gets no structure; both sides count it.
  std::unique_ptr<TDataCursor> B = OpenNums(D);
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*B)->ClientUseCount(), 2);
  TServerSession& S = ServerSide(C);
  TDataCursor* ServedA = S.FindDataCursor(TDataCursorTestPeer::RemoteID(*A));
  ASSERT_NE(ServedA, nullptr);
  EXPECT_EQ(ServedA->DataTable()->ClientUseCount(), 2);

  std::vector<uint8_t> Record(A->RecordSize());
  // Read-ahead of three: the client serves three reads from one reply and
  // the server, moved ahead, comes back to the client's position on the
  // next positional request.
  TDataCursorTestPeer::RecordsToRead(*A) = 3;
  A->SetToBegin();
  std::vector<int32_t> Seen;
  while (A->GetNextRecord(Record.data()) == 0) Seen.push_back(Value(Record));
  // Five records at three to a reply do not come out even, so the last block is a short one. No
  // value may be lost or repeated at the border between 3 and 4.
  EXPECT_EQ(Seen, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(A->EOF_());
  TDataCursorTestPeer::RecordsToRead(*A) = 3;
  A->SetToBegin();
  ASSERT_EQ(A->GetNextRecord(Record.data()), 0);
  EXPECT_EQ(Value(Record), 1);
  // The client stands on record 1 while the server stands on record 3. The flag is how the server
  // knows that it must go back before it answers a request about the current record.
  EXPECT_FALSE(ServedA->ServerSynched()) << "the server read two records further";
  ASSERT_EQ(A->GetCurrentRecord(Record.data(), false), 0);
  EXPECT_EQ(Value(Record), 1) << "the client's position, not the server's";
  EXPECT_TRUE(ServedA->ServerSynched());
  TDataCursorTestPeer::RecordsToRead(*A) = 1;
  A->SetToEnd();
  ASSERT_EQ(A->GetPriorRecord(Record.data()), 0);
  EXPECT_EQ(Value(Record), 5);
  EXPECT_TRUE(A->SetToRecordNumber(2));
  ASSERT_EQ(A->GetCurrentRecord(Record.data(), false), 0);
  EXPECT_EQ(Value(Record), 2);
  // The other cursor takes A's place.
  B->SetToDataCursor(*A);
  ASSERT_EQ(B->GetCurrentRecord(Record.data(), false), 0);
  EXPECT_EQ(Value(Record), 2);
  EXPECT_EQ(EngineCode([&] { B->SetIndexName("nosuch"); }), QORVEL_INVALIDINDEXNAME);
  // A table without full-text parameters of its own gives the engine's.
  TDataCursor Here(static_cast<TDataDirectory*>(Local->OpenDataDirectory("local", Folder, false, false, true)),
                   false);
  Here.SetTableName("nums");
  Here.OpenCursor(false, false);
  EXPECT_EQ(A->GetTextStopWords().Count(), Here.GetTextStopWords().Count());
  EXPECT_GT(A->GetTextStopWords().Count(), 0);
  EXPECT_TRUE(A->GetTextSpaceChars() == Here.GetTextSpaceChars());
  Here.CloseCursor(false);

  // Closing and freeing: the server's cursor goes with the client's.
  const int32_t HandleB = TDataCursorTestPeer::RemoteID(*B);
  // Destroying the client's cursor is enough to free the server's one. The handle had to be read
  // first, as it cannot be asked of a cursor that is gone.
  B.reset();
  EXPECT_EQ(S.FindDataCursor(HandleB), nullptr);
  EXPECT_EQ(ServedA->DataTable()->ClientUseCount(), 1);
}

TEST_F(MainRequestTest, RecordWritesSearchesLocksAndTableQuestions) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  std::unique_ptr<TDataCursor> A = OpenNums(D);
  std::vector<uint8_t> Record(A->RecordSize());
  // Builds a record for the table's only field: byte 25 says that the value is present and bytes
  // 26 to 29 hold it. InitRecord comes first so that nothing of an earlier record remains in the
  // buffer.
  auto Put = [&](int32_t V) {
    A->InitRecord(Record.data());
    Record[25] = 1;
    std::memcpy(Record.data() + 26, &V, 4);
  };
  Put(6);
  A->AppendRecord(Record.data(), false, true, false, false, false);
  EXPECT_EQ(A->GetTotalRecordCount(), 6) << "the reply's cursor state";

  // Modify the second record, delete the first.
  std::vector<uint8_t> Read(A->RecordSize());
  ASSERT_TRUE(A->SetToRecordNumber(2));
  ASSERT_EQ(A->GetCurrentRecord(Read.data(), false), 0);
  const int32_t Twenty = 20;
  // Only the value is overwritten. The presence byte at 25 is already set in the record just read,
  // and the rest must stay as the server sent it.
  std::memcpy(Read.data() + 26, &Twenty, 4);
  A->ModifyRecord(Read.data(), false, false, false);
  A->SetToBegin();
  ASSERT_EQ(A->GetNextRecord(Read.data()), 0);
  A->DeleteRecord(Read.data(), false);
  EXPECT_EQ(A->GetTotalRecordCount(), 5);

  // The server's table holds what the client wrote.
  {
    TDataDirectory* Mine = static_cast<TDataDirectory*>(Local->OpenDataDirectory("check", Folder, false, false, true));
    TDataCursor L(Mine, false);
    L.SetTableName("nums");
    L.OpenCursor(false, false);
    std::vector<int32_t> Values;
    L.SetToBegin();
    while (L.GetNextRecord(Read.data()) == 0) Values.push_back(Value(Read));
    // From 1 to 5, the append adds 6, the second record turns from 2 into 20 and the first record
    // is deleted. That leaves 20, 3, 4, 5, 6.
    EXPECT_EQ(Values, (std::vector<int32_t>{20, 3, 4, 5, 6}));
    L.CloseCursor(false);
  }

  // Locate by a field, with and without the record.
  const uint16_t Fields[1] = {1};
  Put(4);
  EXPECT_TRUE(A->Locate(1, Fields, Record.data(), false, 0, Read.data()));
  EXPECT_EQ(Value(Read), 4);
  Put(99);
  // With null in place of a record buffer, the search only tells whether there is a match.
  EXPECT_FALSE(A->Locate(1, Fields, Record.data(), false, 0, nullptr));

  // Locks and semaphores: a semaphore is one session's at a time.
  A->LockTable();
  A->UnlockTable();
  // A second login is needed because the semaphore belongs to a session; it must be refused to
  // this one until the first lets go.
  TDataSession& Other = LoggedIn();
  std::unique_ptr<TDataCursor> B = OpenNums(OpenRemote(Other));
  EXPECT_TRUE(A->LockSemaphore(7));
  EXPECT_FALSE(B->LockSemaphore(7));
  EXPECT_TRUE(A->UnlockSemaphore(7));
  EXPECT_TRUE(B->LockSemaphore(7));

  // Questions about tables by name.
  EXPECT_TRUE(D->DataTableExists("nums", false, false));
  EXPECT_FALSE(D->DataTableExists("none", false, false));
  EXPECT_GT(A->GetTableSize(), 0);
  // This cursor is never opened: the header is fetched by table name alone. Its count of 5
  // reflects the append and the delete made above.
  TDataCursor Closed(D, false);
  Closed.SetTableName("nums");
  TDataHeader Header;
  std::string Password;
  Closed.GetDataHeader(Header, Password);
  EXPECT_EQ(Header.RecordCount, 5);
  EXPECT_TRUE(Password.empty());
}

// This user may add records but neither change nor delete them, which shows that the rights are
// checked for each kind of write and not once when the table is opened.
TEST_F(MainRequestTest, WritesNeedTheirRights) {
  TDataSession& C = LoggedIn("ann");
  std::unique_ptr<TDataCursor> A = OpenNums(OpenRemote(C));
  EXPECT_FALSE(TDataCursorTestPeer::DataTable(*A)->ReadOnly()) << "one write right makes the table writable";
  std::vector<uint8_t> Record(A->RecordSize());
  A->SetToBegin();
  ASSERT_EQ(A->GetNextRecord(Record.data()), 0);
  EXPECT_EQ(EngineCode([&] { A->AppendRecord(Record.data(), false, true, false, false, false); }), 0);
  A->SetToBegin();
  ASSERT_EQ(A->GetNextRecord(Record.data()), 0);
  EXPECT_EQ(EngineCode([&] { A->ModifyRecord(Record.data(), false, false, false); }), QORVEL_REMOTENOTAUTH);
  EXPECT_EQ(EngineCode([&] { A->DeleteRecord(Record.data(), false); }), QORVEL_REMOTENOTAUTH);
  // Five records plus the permitted append make 6 on the server's own cursor, so the refused
  // delete has not reached the table.
  EXPECT_EQ(ServerSide(C).FindDataCursor(TDataCursorTestPeer::RemoteID(*A))->GetTotalRecordCount(), 6);
}

TEST_F(MainRequestTest, RecordBlocksReadRefreshWriteAndDelete) {
  TDataSession& C = LoggedIn();
  std::unique_ptr<TDataCursor> A = OpenNums(OpenRemote(C));
  const size_t Size = A->RecordSize(), Mark = A->GetBookmarkSize();
  std::vector<uint8_t> Records(10 * Size), Bookmarks(10 * Mark);
  auto ValueAt = [&](int I) {
    int32_t V = 0;
    std::memcpy(&V, Records.data() + I * Size + 26, 4);
    return V;
  };
  // Count goes in as the number wanted and comes back as the number delivered. Ten wanted from
  // five records gives 5 together with the end-of-file code, and the five records are still valid.
  int32_t Count = 10;
  EXPECT_EQ(A->ReadFirstRecordBlock(Count, Records.data(), Bookmarks.data()), QORVEL_EOF);
  ASSERT_EQ(Count, 5);
  EXPECT_EQ(ValueAt(0), 1);
  EXPECT_EQ(ValueAt(4), 5);
  Count = 2;
  EXPECT_EQ(A->ReadLastRecordBlock(Count, Records.data(), Bookmarks.data()), 0);
  ASSERT_EQ(Count, 2);
  EXPECT_EQ(ValueAt(0), 4) << "a backward block is still in forward order";
  Count = 2;
  EXPECT_EQ(A->ReadAbsoluteRecordBlock(2, Count, Records.data(), Bookmarks.data()), 0);
  EXPECT_EQ(ValueAt(0), 2);
  EXPECT_EQ(ValueAt(1), 3);

  // Delete the two just read, then refresh them: both come back not found.
  int32_t Deleted = 0;
  // The buffers still hold records 2 and 3 from the absolute read, and their bookmarks tell the
  // server which records are meant.
  A->DeleteRecordBlock(2, Deleted, Records.data(), Bookmarks.data());
  EXPECT_EQ(Deleted, 2);
  A->RefreshRecordBlock(2, Records.data(), Bookmarks.data());
  int32_t Status = 0;
  // A record that could not be refreshed carries its error in its own buffer: byte 0 is 1 and
  // bytes 1 to 4 hold the code. The call as a whole does not fail for it.
  std::memcpy(&Status, Records.data() + 1, 4);
  EXPECT_EQ(Records[0], 1);
  EXPECT_EQ(Status, QORVEL_KEYORRECDELETED);

  // A record from a value list: the integer present with 42.
  std::vector<uint8_t> Params(A->GetParamRecordSize());
  // A value list has no 25 bytes in front of its first field: the presence byte is at 0 and the
  // value at 1, where a full record has them at 25 and 26.
  Params[0] = 1;
  const int32_t V = 42;
  std::memcpy(Params.data() + 1, &V, 4);
  std::vector<uint8_t> Record(Size), Bookmark(Mark);
  int32_t Added = 0;
  A->AddRecordBlock(Added, Params.data(), Record.data(), Bookmark.data());
  EXPECT_EQ(Added, 1);
  EXPECT_EQ(Value(Record), 42);
  // Five records, less the two deleted, plus the one added.
  EXPECT_EQ(A->GetTotalRecordCount(), 4);

  // The rights of the writes.
  TDataSession& Ann = LoggedIn("ann");
  std::unique_ptr<TDataCursor> B = OpenNums(OpenRemote(Ann));
  Count = 1;
  // Reads a real record with its bookmark first, so the refusals that follow are about the right
  // and not about a missing record.
  B->ReadFirstRecordBlock(Count, Records.data(), Bookmarks.data());
  EXPECT_EQ(EngineCode([&] { B->DeleteRecordBlock(1, Deleted, Records.data(), Bookmarks.data()); }),
            QORVEL_REMOTENOTAUTH);
  EXPECT_EQ(EngineCode([&] { B->UpdateRecordBlock(Added, Params.data(), Record.data(), Bookmark.data()); }),
            QORVEL_REMOTENOTAUTH);
  EXPECT_EQ(B->GetTotalRecordCount(), 4);
}

TEST_F(MainRequestTest, RemovingInMemoryTablesReachesTheClientsOwnOnly) {
  TDataSession& C = LoggedIn();
  TDataDirectory* M = OpenRemote(C, "Memory");
  const std::string Own = ServerSide(C).MemoryFolder();
  // Creates a one-field table in the given in-memory folder through the local session and closes
  // both table and directory, so that only the stored files remain for the server to find.
  auto MemoryTable = [&](const std::string& Folder, const std::string& Name) {
    auto* D = static_cast<TDataDirectory*>(Local->OpenDataDirectory("Memory", Folder, false, false, false));
    TFieldDefinition Field;
    Field.FieldNum = 1;
    Field.FieldName = "ID";
    Field.DataType = QORVEL_INTEGER;
    Field.DataSize = 4;
    Field.Offset = 25;
    D->CloseDataTable(D->CreateDataTable(Name, 0, 1, 0, false, "", "", 1024, 512, 0, 1, &Field, 0, {}, false,
                                         false, false),
                      true, false, false, false);
    Local->CloseDataDirectory(D, false);
  };
  MemoryTable(Own, "mine");
  MemoryTable(Own + "7", "theirs");  // another process whose text begins with this one's
  std::vector<std::string> Tables;
  M->ListTableNames(Tables, false);
  EXPECT_EQ(Tables, std::vector<std::string>{"mine"});
  C.RemoveAllRemoteMemoryTables();
  TDataEngine* E = DataEngine();
  EXPECT_FALSE(E->FileExists(Own + "/mine.dat", true, false));
  // The neighbour's folder is this client's folder name with a 7 added. Had the server matched by
  // the beginning of the name, this table would have been removed as well.
  EXPECT_TRUE(E->FileExists(Own + "7/theirs.dat", true, false));
}

TEST_F(MainRequestTest, ExpressionAndCallbackFiltersLiveOnTheServersCursor) {
  TDataSession& C = LoggedIn();
  std::unique_ptr<TDataCursor> A = OpenNums(OpenRemote(C));
  const std::string Text = "ID > 2";
  int32_t Expression = 0, Callback = 0;
  // The last argument receives the filter's handle, which the later activate and deactivate calls
  // need. Adding a filter does not switch it on.
  A->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, Expression);
  A->ActivateFilter(Expression);
  // The values 3, 4 and 5 pass.
  EXPECT_EQ(A->GetRecordCount(), 3);
  A->DeactivateFilter(Expression);
  EXPECT_EQ(A->GetRecordCount(), 5);
  // The server asks the client about each record; odd values pass.
  static int Asked = 0;
  A->AddFilter(nullptr, nullptr, nullptr, false,
               [](void*, TDataCursor*, uint16_t, const uint8_t* Record, int32_t) {
                 ++Asked;
                 int32_t V = 0;
                 std::memcpy(&V, Record + 26, 4);
                 return V % 2 == 1;
               },
               false, false, false, false, Callback);
  A->ActivateFilter(Callback);
  EXPECT_GT(Asked, 0);
  EXPECT_EQ(A->GetRecordCount(), 3);
  std::vector<uint8_t> Record(A->RecordSize());
  A->SetToBegin();
  std::vector<int32_t> Seen;
  while (A->GetNextRecord(Record.data()) == 0) Seen.push_back(Value(Record));
  EXPECT_EQ(Seen, (std::vector<int32_t>{1, 3, 5}));
  // Handle 0 stands for the whole set of filters rather than one of them, as the empty list on the
  // server's cursor shows at the end of the test.
  A->DropFilter(0);
  EXPECT_EQ(A->GetRecordCount(), 5);
  // While the server waits for the client's answer, the client may read
  // through another cursor, but closing one is refused: the waiting
  // request may be using it.
  static TDataCursor* Other = nullptr;
  static std::vector<int32_t> OtherRead;
  std::unique_ptr<TDataCursor> B = OpenNums(OpenRemote(C));
  Other = B.get();
  int32_t Nested = 0;
  A->AddFilter(nullptr, nullptr, nullptr, false,
               [](void*, TDataCursor*, uint16_t, const uint8_t*, int32_t) {
                 if (Other != nullptr) {
                   std::vector<uint8_t> R(Other->RecordSize());
                   // The callback runs in the middle of the client's wait for ActivateFilter, so
                   // errors are not let through from the nested read. An engine error goes into
                   // the list as a negative code, where it spoils the comparison below and shows
                   // its number.
                   try {
                     Other->SetToBegin();
                     if (Other->GetNextRecord(R.data()) == 0) OtherRead.push_back(Value(R));
                   } catch (const EQORVELEngineError& E) {
                     OtherRead.push_back(-E.ErrorCode);
                   } catch (const std::exception& E) {
                     ADD_FAILURE() << E.what();
                   }
                   Other->CloseCursor(false);
                   Other = nullptr;
                 }
                 return true;
               },
               false, false, false, false, Nested);
  // Read before the filter is activated, because the callback closes this cursor on the client's
  // side while the server's one is to be looked up afterwards.
  const int32_t OtherHandle = TDataCursorTestPeer::RemoteID(*B);
  A->ActivateFilter(Nested);
  EXPECT_EQ(OtherRead, std::vector<int32_t>{1});
  TDataCursor* ServedOther = ServerSide(C).FindDataCursor(OtherHandle);
  ASSERT_NE(ServedOther, nullptr);
  EXPECT_NE(ServedOther->DataTable(), nullptr) << "the close inside the callback was refused";
  A->DropFilter(0);
  TDataCursor* Served = ServerSide(C).FindDataCursor(TDataCursorTestPeer::RemoteID(*A));
  EXPECT_TRUE(Served->Filters().empty());
}

TEST_F(MainRequestTest, BlobValuesTravelWithTheirRecords) {
  TFieldDefinition Fields[2];
  Fields[0].FieldNum = 1;
  Fields[0].FieldName = "ID";
  Fields[0].DataType = QORVEL_INTEGER;
  Fields[0].DataSize = 4;
  Fields[0].Offset = 25;
  Fields[1].FieldNum = 2;
  Fields[1].FieldName = "Notes";
  Fields[1].DataType = QORVEL_BLOB;
  Fields[1].DataSize = 8;
  // The integer field starts at 25 and takes one presence byte and four bytes of value, so the
  // next field starts at 25 + 1 + 4 = 30.
  Fields[1].Offset = 30;
  auto* Mine = static_cast<TDataDirectory*>(Local->OpenDataDirectory("local", Folder, false, false, true));
  // The table is made directly in the server's folder and closed at once; both clients then reach
  // it through the server.
  Mine->CloseDataTable(Mine->CreateDataTable("notes", 0, 1, 0, false, "", "", 1024, 512, 0, 2, Fields, 0, {}, false,
                                             false, false),
                       true, false, false, false);
  TDataSession& C = LoggedIn();
  auto A = std::make_unique<TDataCursor>(OpenRemote(C), false);
  A->SetTableName("notes");
  A->OpenCursor(false, false);
  std::vector<uint8_t> Record(A->RecordSize());
  A->InitRecord(Record.data());
  Record[25] = 1;
  const std::string Note = "a note that the server keeps";
  int32_t Size = 0;
  A->OpenBlob(2, Record.data(), 2 /* write */, false, false, Size, false);
  // The value must be in place before the record is appended, since the two travel together. The
  // blobs are freed only after the append has sent them.
  A->PutBlob(2, Record.data(), 0, Note.data(), int32_t(Note.size()), false);
  A->AppendRecord(Record.data(), false, true, false, false, false);
  A->FreeAllBlobs(true, false);

  // Another client reads the value back.
  TDataSession& Other = LoggedIn();
  auto B = std::make_unique<TDataCursor>(OpenRemote(Other), false);
  B->SetTableName("notes");
  B->OpenCursor(false, false);
  B->SetToBegin();
  ASSERT_EQ(B->GetNextRecord(Record.data()), 0);
  B->OpenBlob(2, Record.data(), 1 /* read */, false, false, Size, false);
  // Stops the test on a mismatch, because the buffer below has the length of the original note
  // while GetBlob is asked for Size bytes.
  ASSERT_EQ(Size, int32_t(Note.size()));
  std::string Read(Note.size(), '\0');
  int32_t Got = 0;
  B->GetBlob(2, Record.data(), 0, Read.data(), Size, Got, false);
  EXPECT_EQ(Read, Note);
  B->FreeBlob(2, Record.data(), false, false);
}

TEST_F(MainRequestTest, TablesAreCreatedRenamedEmptiedAndDeletedOnTheServer) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  TFieldDefinition Field;
  Field.FieldNum = 1;
  Field.FieldName = "ID";
  Field.DataType = QORVEL_INTEGER;
  Field.DataSize = 4;
  Field.Offset = 25;
  // The list has a fixed place for each index: the primary one is at 0 and the text index at
  // TextIndexSlot. The slots in between stay empty.
  std::vector<TIndexDefinition> Indexes(32);
  Indexes[0] = TIndexFile::AutoPrimaryIndex();
  Indexes[TextIndexSlot] = TDataTable::DefaultTextIndexDefinition();
  TDataCursor Made(D, false);
  Made.SetTableName("made");
  Made.SetExclusive(true);
  Made.CreateTable(0, 1, 0, false, "", "made remotely", 1024, 512, 0, nullptr, TByteSet{}, TByteSet{}, false, 1,
                   &Field, 0, Indexes, false);
  EXPECT_TRUE(std::filesystem::exists(Folder + "made.dat"));
  // The same call as before with the same arguments; only the existing file makes the difference.
  // The last argument is false, so the table is kept and the error reported.
  EXPECT_EQ(EngineCode([&] {
              Made.CreateTable(0, 1, 0, false, "", "", 1024, 512, 0, nullptr, TByteSet{}, TByteSet{}, false, 1,
                               &Field, 0, Indexes, false);
            }),
            QORVEL_TABLEEXISTS) << "no overwrite unless asked";
  Made.RenameTable("renamed");
  EXPECT_TRUE(std::filesystem::exists(Folder + "renamed.dat"));
  EXPECT_FALSE(std::filesystem::exists(Folder + "made.dat"));

  // Only a user with the right deletes; the table stays otherwise.
  TDataSession& Eve = LoggedIn("eve");
  TDataCursor Theirs(OpenRemote(Eve), false);
  Theirs.SetTableName("renamed");
  Theirs.SetExclusive(true);
  // This user can open the database, so the refusal concerns the delete itself. The file check
  // after it shows that the refusal came before anything was removed.
  EXPECT_EQ(EngineCode([&] { Theirs.DeleteTable(); }), QORVEL_REMOTENOTAUTH);
  EXPECT_TRUE(std::filesystem::exists(Folder + "renamed.dat"));
  TDataCursor Gone(D, false);
  Gone.SetTableName("renamed");
  Gone.SetExclusive(true);
  Gone.DeleteTable();
  EXPECT_FALSE(std::filesystem::exists(Folder + "renamed.dat"));

  auto Nums = std::make_unique<TDataCursor>(D, false);
  Nums->SetTableName("nums");
  Nums->SetExclusive(true);
  Nums->OpenCursor(false, false);
  // Emptying works on an open cursor that has the table to itself, hence the exclusive flag set
  // before OpenCursor. The records go, while the table and its cursor stay usable for the count
  // below.
  Nums->EmptyTable();
  EXPECT_EQ(Nums->GetTotalRecordCount(), 0);
}

}  // namespace
}  // namespace qorvel
