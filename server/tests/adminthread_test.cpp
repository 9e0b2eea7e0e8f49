// The administration port against a real server on a loopback port, driven
// through the remote administration calls of an engine session (and, for
// what those never send, through the bare wire).
#include "server/adminthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "configfixture.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "host/sysutils.h"
#include "server/dataserver.h"

namespace qorvel {
namespace {

struct TLogged {
  TLogCategory Category;
  std::string Text;
  std::string User;
};

// Each test gets its own server, with clients in the same process talking to it over loopback.
// Tests act through the remote calls and check the result in the replies, in the server's
// configuration or in the captured log.
class AdminThreadTest : public TConfigTest {
protected:
  void SetUp() override {
    TConfigTest::SetUp();
    Start();
  }
  void TearDown() override {
    Clients.clear();
    // The clients go first, while their server still runs. The server must be gone before the
    // fixture's members are destroyed, because its log sink writes to Log and LogSection, which
    // are declared after Server and so would be destroyed before it.
    Server.reset();
    TConfigTest::TearDown();
  }
  void Start() {
    TDataServerSettings S;
    S.ServerName = "Test";
    S.ServerDescription = "The test server";
    S.MainAddress = "127.0.0.1";
    S.MainThreadCacheSize = 2;
    S.AdminThreadCacheSize = 1;
    // The name is the same at each start, so Restart brings up a server that reads what the
    // previous one stored.
    S.ConfigFileName = Dir + "server";
    S.EncryptionPassword = "traffic";
    TServerOptions O;
    O.DefaultAdminPassword = "adminpw";
    O.LogSink = [this](const TDataLogRecord& R) {
      // The sink can be called from the server's threads while a test searches the list, so both
      // sides take the lock.
      std::lock_guard Guard(LogSection);
      Log.push_back({static_cast<TLogCategory>(R.Category), R.Text.Str(), R.ClientUser.Str()});
    };
    Server = std::make_unique<TQorvelDataServer>(S, O);
    Server->StartMainServer();
    Server->StartAdminServer();
  }
  // Log is not cleared, so entries from before the restart can still be found afterwards.
  void Restart() {
    Clients.clear();
    Server.reset();
    Start();
  }

  // Prepares a client without connecting it, so that a test can check the handshake and the login
  // separately. Clients owns the session through a pointer, which keeps the returned reference
  // valid when the vector grows, until TearDown or Restart clears it.
  TDataSession& NewClient(const std::string& User = "Admin", const std::string& Password = "adminpw",
                          bool Encrypted = true, bool Admin = true) {
    auto C = std::make_unique<TDataSession>(DataEngine());
    C->SetIsRemote(true);
    C->FAddress = "127.0.0.1";
    C->FPort = Admin ? Server->AdminPort() : Server->MainPort();
    C->SetTimeOut(5);
    C->SetEncryptPassword("traffic");
    C->SetIsEncrypted(Encrypted);
    C->SetUserName(User);
    C->SetPassword(Password);
    Clients.push_back(std::move(C));
    return *Clients.back();
  }
  TDataSession& Admin() {
    TDataSession& C = NewClient();
    C.Connect();
    C.Login();
    return C;
  }
  // The text must match in full. The user "*" accepts an entry of any user, while an empty string
  // would ask for an entry without one.
  bool Logged(const std::string& Text, const std::string& User = "*") {
    std::lock_guard Guard(LogSection);
    for (const auto& L : Log)
      if (L.Text == Text && (User == "*" || L.User == User)) return true;
    return false;
  }
  // Searches inside the texts, which lets a test show that a password appears nowhere in them.
  bool LoggedPart(const std::string& Part) {
    std::lock_guard Guard(LogSection);
    for (const auto& L : Log)
      if (L.Text.find(Part) != std::string::npos) return true;
    return false;
  }
  template <typename F>
  static bool Eventually(F&& Condition) {
    // Gives up after 500 tries with 10 ms between them, about 5 seconds plus the time the
    // condition takes. The condition may run many times, so it has to bear being repeated.
    for (int I = 0; I < 500; ++I) {
      if (Condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The engine error an action raises: its code (0 none, 1 an abort).
  static uint16_t Code(const std::function<void()>& Action, EQORVELEngineError* Caught = nullptr) {
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      // Caught is written only when an engine error arrives, so after a loop over several actions
      // it holds the last one raised.
      if (Caught) *Caught = E;
      return E.ErrorCode;
    } catch (const EAbort&) {
      return 1;
    }
    return 0;
  }
  // One request on a bare wire: the result code, 0xFFFF when no reply came.
  static uint16_t Exchange(TDataSocket& Socket, TWireMessage& Wire, uint16_t Code,
                           const std::function<void(TWireMessage&)>& Build = {}) {
    Wire.SetRequestCode(Code);
    Wire.BeginPack();
    if (Build) Build(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(Socket));
    // OpenBare marks the connection as initializing for the first request alone. The mark is
    // dropped before the reply is read, and later requests go out without it.
    Wire.SetInitializingConnection(false);
    if (Wire.Receive(Socket) != woReceived) return 0xFFFF;
    Wire.BeginUnpack();
    return Wire.GetResultCode();
  }
  static void PackHandshake(TWireMessage& M, int64_t Version, bool Encrypted) {
    // The server reads these values by position, so their order and widths are part of the
    // protocol.
    M.PackValue<int64_t>(Version);
    M.PackBoolean(Encrypted);
    M.PackString("TESTHOST42");
    M.PackValue<int32_t>(9);
  }
  void OpenBare(TDataSocket& S, TWireMessage& W) {
    // ASSERT_TRUE can be used only in a function that returns void, so the socket and the message
    // come in as references.
    ASSERT_TRUE(S.Open("", "127.0.0.1", static_cast<uint16_t>(Server->AdminPort()), "", 5000));
    W.SetTimeOut(5000);
    W.SetInitializingConnection(true);
  }

  std::unique_ptr<TQorvelDataServer> Server;
  std::vector<std::unique_ptr<TDataSession>> Clients;
  std::mutex LogSection;
  std::vector<TLogged> Log;
};

TEST_F(AdminThreadTest, OnlyEncipheredConnectionsOfAdministratorsGetIn) {
  ASSERT_TRUE(Server->ServerConfiguration().AddUser("bob", "secret", "", false, 5));
  // A refusal can come at two points. The unencrypted client fails in the handshake, so its Login
  // column is not used. A wrong password passes the handshake and ends in an abort, code 1, while
  // bob's password is right and he is refused for not being an administrator.
  struct TCase {
    const char* User;
    const char* Password;
    bool Encrypted;
    uint16_t Connect;  // the handshake's error
    uint16_t Login;    // the login's error (1: refused, the client gives up)
  } Cases[] = {
      {"Admin", "adminpw", true, 0, 0},
      {"Admin", "adminpw", false, QORVEL_REMOTEENCRYPTREQ, 0},
      {"Admin", "wrong", true, 0, 1},
      {"bob", "secret", true, 0, QORVEL_REMOTENOTADMIN},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.User) + "/" + Case.Password + (Case.Encrypted ? " encrypted" : ""));
    TDataSession& C = NewClient(Case.User, Case.Password, Case.Encrypted);
    ASSERT_EQ(Code([&] { C.Connect(); }), Case.Connect);
    if (Case.Connect != 0) continue;
    EXPECT_EQ(Code([&] { C.Login(); }), Case.Login);
    if (Case.Login == 0) {
      std::vector<std::string> Users;
      C.GetRemoteUserNames(Users);
      // The successful login is proved by a real request; bob is in the list because he was added
      // to the configuration directly.
      EXPECT_EQ(Users, (std::vector<std::string>{"Admin", "bob"}));
      C.Logout();
    }
  }
  EXPECT_TRUE(Logged("Admin connection rejected, encrypted connection required"));
  EXPECT_TRUE(Logged("Admin login", "Admin"));
  EXPECT_TRUE(Logged("Invalid admin login", "bob"));
  // No log line carries a password.
  EXPECT_FALSE(LoggedPart("adminpw"));
  EXPECT_FALSE(LoggedPart("secret"));
}

TEST_F(AdminThreadTest, HandshakeRepliesFollowTheVersionAndNothingButLoginComesFirst) {
  // Version 42200 lies below both limits tested here, 42300 and 43800, so its reply holds just the
  // number, the server's version and the edition. The checks for a remaining size of 0 would fail
  // if the server sent an old client a field it does not know.
  for (int64_t Version : {int64_t{42200}, WireEngineVersion}) {
    SCOPED_TRACE(Version);
    TDataSocket S;
    TWireMessage W(TWireSide::wsClient);
    OpenBare(S, W);
    ASSERT_EQ(Exchange(S, W, REQUEST_CONNECTPARAMS, [&](TWireMessage& M) { PackHandshake(M, Version, true); }), 0);
    EXPECT_GT(W.UnpackValue<int32_t>(), 0);
    EXPECT_EQ(W.UnpackValue<int64_t>(), 44300);
    if (Version >= 42300) {
      EXPECT_EQ(W.UnpackValue<int32_t>(), 1);
    }
    std::string Edition;
    W.UnpackString(Edition);
    EXPECT_EQ(Edition, "QORVELEDITION");
    if (Version >= 43800) {
      std::string UniqueID;
      W.UnpackString(UniqueID);
      EXPECT_FALSE(UniqueID.empty());
    }
    EXPECT_EQ(W.RemainingReplySize(), 0);
    // From here on the traffic is enciphered both ways.
    TWireCipher Cipher;
    // The password has to equal the server's EncryptionPassword, or neither side could read the
    // other from here on.
    Cipher.Initialize("traffic");
    W.SetCipher(&Cipher);
    W.SetEncrypted(true);
    EXPECT_EQ(Exchange(S, W, REQUEST_GETUSERNAMES), QORVEL_REMOTEINVREQUEST) << "before the login";
  }
  // A bad major version closes the connection after the reply.
  TDataSocket S;
  TWireMessage W(TWireSide::wsClient);
  OpenBare(S, W);
  EXPECT_EQ(Exchange(S, W, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M, 50000, true); }),
            QORVEL_REMOTEVERSION);
  // The error reply was read above, so a further receive that brings nothing shows that the server
  // closed the connection.
  EXPECT_NE(W.Receive(S), woReceived);
  EXPECT_TRUE(Logged("Admin connection rejected, incorrect client version"));

  // Requests the port does not serve, after a good login.
  TDataSession& C = Admin();
  EXPECT_EQ(Code([&] { C.GetRemoteMainThreadCacheSize(); }), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Code([&] { C.GetRemoteAdminThreadCacheSize(); }), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Code([&] { C.GetRemoteServerName(); }), 0) << "the connection stays usable";
}

TEST_F(AdminThreadTest, AnAdministratorsLoginCountsAgainstItsMaximum) {
  // The maximum is lowered to 1 before anybody logs in, so First takes the only place.
  ASSERT_TRUE(Server->ServerConfiguration().ModifyUser("Admin", "adminpw", "", true, 1));
  TDataSession& First = Admin();
  TDataSession& Second = NewClient();
  // Connecting still succeeds, because the maximum is applied at the login, when the user is
  // known.
  Second.Connect();
  EXPECT_NE(Code([&] { Second.Login(); }), 0);
  EXPECT_TRUE(Logged("Admin connection rejected, max user connections reached", "Admin"));
  First.Logout();
  // The logout frees a place once the server has seen it.
  EXPECT_TRUE(Eventually([&] {
    // Each try uses a new client, and those that were refused stay in Clients until TearDown.
    TDataSession& Next = NewClient();
    Next.Connect();
    return Code([&] { Next.Login(); }) == 0;
  }));
}

TEST_F(AdminThreadTest, UsersAreManagedAndPasswordsNeverComeBack) {
  TDataSession& C = Admin();
  C.AddRemoteUser("carol", "pa55", "Carol's account", false, 7);
  // The starting values differ from the expected ones, so \"untouched\" or a true flag left behind
  // would show that the reply was not read.
  std::string Password = "untouched", Description;
  bool IsAdmin = true;
  uint16_t Max = 0;
  C.GetRemoteUser("carol", Password, Description, IsAdmin, Max);
  EXPECT_EQ(Password, "");
  EXPECT_EQ(Description, "Carol's account");
  EXPECT_FALSE(IsAdmin);
  EXPECT_EQ(Max, 7);
  C.ModifyRemoteUser("carol", "new", "changed", true, 3);
  // Since passwords are never returned, the change is checked by logging in with the new one.
  EXPECT_TRUE(Server->ServerConfiguration().LoginUser("carol", "new"));
  C.GetRemoteUser("carol", Password, Description, IsAdmin, Max);
  EXPECT_EQ(Description, "changed");
  EXPECT_TRUE(IsAdmin);
  EXPECT_EQ(Max, 3);

  EQORVELEngineError E(0);
  // \"CAROL\" is refused as a duplicate of \"carol\", so user names are compared without regard to
  // case.
  struct TCase {
    std::function<void()> Action;
    uint16_t Expected;
  } Cases[] = {
      {[&] { C.AddRemoteUser("", "x", "", false, 1); }, QORVEL_REMOTEINVUSER},
      {[&] { C.AddRemoteUser("CAROL", "x", "", false, 1); }, QORVEL_REMOTEDUPUSER},
      {[&] { C.ModifyRemoteUser("nobody", "x", "", false, 1); }, QORVEL_REMOTENOUSER},
      {[&] { C.GetRemoteUser("nobody", Password, Description, IsAdmin, Max); }, QORVEL_REMOTENOUSER},
      {[&] { C.DeleteRemoteUser("nobody"); }, QORVEL_REMOTENOUSER},
  };
  for (const auto& Case : Cases) EXPECT_EQ(Code(Case.Action, &E), Case.Expected);
  // E holds the error of the last row, the delete, and must name the user that was asked for.
  EXPECT_EQ(E.ErrorUserName, "nobody");
  C.DeleteRemoteUser("carol");
  std::vector<std::string> Users;
  C.GetRemoteUserNames(Users);
  EXPECT_EQ(Users, std::vector<std::string>{"Admin"});
  EXPECT_FALSE(LoggedPart("pa55"));
}

TEST_F(AdminThreadTest, OldClientsNeitherSendNorReadAUsersMaximumAndPingsAndLogoutsGetNoReply) {
  ASSERT_TRUE(Server->ServerConfiguration().AddUser("old", "pw", "", false, 7));
  TDataSocket S;
  TWireMessage W(TWireSide::wsClient);
  OpenBare(S, W);
  ASSERT_EQ(Exchange(S, W, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M, 40800, true); }), 0);
  TWireCipher Traffic;
  Traffic.Initialize("traffic");
  W.SetCipher(&Traffic);
  W.SetEncrypted(true);
  // Tells the client's side of the wire which version the server has, as the handshake reply would
  // have done for a full client.
  W.SetPeerVersion(44300);
  // The login block holds two strings, each after its length: 5 and \"Admin\", then 7 and
  // \"adminpw\". That makes 1 + 5 + 1 + 7 = 14 bytes, filled up with zeros to 16.
  std::vector<uint8_t> Block{5, 'A', 'd', 'm', 'i', 'n', 7, 'a', 'd', 'm', 'i', 'n', 'p', 'w'};
  Block.resize(16, 0);
  // The block is enciphered by itself first, and the message that carries it is then enciphered
  // again as traffic.
  TWireCipher BlockCipher;
  BlockCipher.Initialize("traffic");
  BlockCipher.Encrypt(Block.data(), static_cast<int32_t>(Block.size()));
  ASSERT_EQ(Exchange(S, W, REQUEST_LOGIN,
                     [&](TWireMessage& M) {
                       M.PackValue<int32_t>(static_cast<int32_t>(Block.size()));
                       M.Pack(Block.data(), static_cast<int32_t>(Block.size()));
                     }),
            0);
  // An old client packs name, password, description and administrator flag and stops there; the
  // server must not expect a maximum after them.
  ASSERT_EQ(Exchange(S, W, REQUEST_MODIFYUSER,
                     [](TWireMessage& M) {
                       M.PackString("old");
                       M.PackString("pw2");
                       M.PackString("d");
                       M.PackBoolean(false);
                     }),
            0);
  ASSERT_EQ(Exchange(S, W, REQUEST_GETUSER, [](TWireMessage& M) { M.PackString("old"); }), 0);
  std::string Password = "x", Description;
  W.UnpackString(Password);
  W.UnpackString(Description);
  EXPECT_EQ(Password, "");
  EXPECT_EQ(Description, "d");
  EXPECT_FALSE(W.UnpackBoolean());
  EXPECT_EQ(W.RemainingReplySize(), 0) << "no maximum for an old client";
  std::string P, D;
  bool A = true;
  uint16_t Max = 0;
  // The reply to an old client leaves the maximum out, so it is read from the configuration. The
  // user was created with 7, and the modify without a maximum has set it to 100.
  ASSERT_TRUE(Server->ServerConfiguration().GetUser("old", P, D, A, Max));
  EXPECT_EQ(Max, 100);

  // A ping gets no reply: the next reply is that of the next request.
  W.SetRequestCode(REQUEST_PING);
  W.BeginPack();
  W.EndPack();
  ASSERT_TRUE(W.Send(S));
  // Had the ping been answered, this would read the ping's reply, and the name below would not
  // come out.
  ASSERT_EQ(Exchange(S, W, REQUEST_GETSERVERNAME), 0);
  std::string Name;
  W.UnpackString(Name);
  EXPECT_EQ(Name, "Test");
  // Nor does a logout; the server closes the connection.
  W.SetRequestCode(REQUEST_LOGOUT);
  W.BeginPack();
  W.EndPack();
  ASSERT_TRUE(W.Send(S));
  EXPECT_NE(W.Receive(S), woReceived);
}

TEST_F(AdminThreadTest, DatabasesAndTheirRights) {
  TDataSession& C = Admin();
  const std::string Path = Dir + "data/";
  C.AddRemoteDatabase("Sales", "the sales", Path);
  std::string Description, Stored;
  C.GetRemoteDatabase("Sales", Description, Stored);
  EXPECT_EQ(Description, "the sales");
  C.ModifyRemoteDatabase("Sales", "renamed", Path);
  C.AddRemoteDatabaseUser("Sales", "bob", 5);
  C.AddRemoteDatabaseUser("Sales", "a*", 1);
  uint32_t Rights = 0;
  C.GetRemoteDatabaseUser("Sales", "bob", Rights);
  EXPECT_EQ(Rights, 5u);
  C.ModifyRemoteDatabaseUser("Sales", "bob", 0xFFFFFFFFu);
  C.GetRemoteDatabaseUser("Sales", "bob", Rights);
  EXPECT_EQ(Rights, 0xFFFFFFFFu) << "rights are stored as they come";
  std::vector<std::string> Names;
  C.GetRemoteDatabaseUserNames("Sales", Names);
  // \"a*\" was added after \"bob\" and comes first, so the names are returned in sorted order.
  EXPECT_EQ(Names, (std::vector<std::string>{"a*", "bob"}));
  C.GetRemoteDatabaseNames(Names);
  // Names still held the two users from the call before, so this also shows that the list is
  // replaced and not added to.
  EXPECT_EQ(Names, std::vector<std::string>{"Sales"});

  // No directory can be created below /proc, so this path fails whatever rights the test runs
  // with.
  const std::string BadPath = "/proc/no/such/place/";
  EQORVELEngineError E(0);
  // Rows with two faults pin down the order of the checks. \"Sales\" with the bad path reports the
  // duplicate, so the name is tested before the path. An empty user on the unknown \"Other\"
  // reports the user, so that is tested before the database is looked up.
  struct TCase {
    std::function<void()> Action;
    uint16_t Expected;
  } Cases[] = {
      {[&] { C.AddRemoteDatabase("MEMORY", "", Path); }, QORVEL_REMOTEINVDB},
      {[&] { C.AddRemoteDatabase("remote_query", "", Path); }, QORVEL_REMOTEINVDB},
      {[&] { C.AddRemoteDatabase("", "", Path); }, QORVEL_REMOTEINVDB},
      {[&] { C.AddRemoteDatabase("Sales", "", BadPath); }, QORVEL_REMOTEDUPDB},
      {[&] { C.AddRemoteDatabase("Other", "", BadPath); }, QORVEL_REMOTEINVDB},
      {[&] { C.ModifyRemoteDatabase("Other", "", Path); }, QORVEL_REMOTENODB},
      {[&] { C.GetRemoteDatabase("Other", Description, Stored); }, QORVEL_REMOTENODB},
      {[&] { C.GetRemoteDatabaseUserNames("Other", Names); }, QORVEL_REMOTENODB},
      {[&] { C.AddRemoteDatabaseUser("Other", "", 1); }, QORVEL_REMOTEINVDBUSER},
      {[&] { C.AddRemoteDatabaseUser("Other", "bob", 1); }, QORVEL_REMOTENODB},
      {[&] { C.AddRemoteDatabaseUser("Sales", "BOB", 1); }, QORVEL_REMOTEDUPDBUSER},
      {[&] { C.ModifyRemoteDatabaseUser("Sales", "eve", 1); }, QORVEL_REMOTENODBUSER},
      {[&] { C.GetRemoteDatabaseUser("Sales", "eve", Rights); }, QORVEL_REMOTENODBUSER},
      {[&] { C.DeleteRemoteDatabaseUser("Sales", "eve"); }, QORVEL_REMOTENODBUSER},
      {[&] { C.DeleteRemoteDatabase("Other"); }, QORVEL_REMOTENODB},
  };
  for (size_t I = 0; I < std::size(Cases); ++I) EXPECT_EQ(Code(Cases[I].Action, &E), Cases[I].Expected) << I;
  // The last row deletes \"Other\", and its error must carry that name.
  EXPECT_EQ(E.ErrorDatabaseName, "Other");
  C.GetRemoteDatabaseNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Sales"}) << "nothing was created by a refusal";
  C.DeleteRemoteDatabaseUser("Sales", "bob");
  C.DeleteRemoteDatabase("Sales");
  C.GetRemoteDatabaseNames(Names);
  EXPECT_TRUE(Names.empty());
}

TEST_F(AdminThreadTest, ProceduresAndTheirRights) {
  ASSERT_TRUE(Server->ServerConfiguration().AddUser("bob", "secret", "", false, 5));
  TDataSession& C = Admin();
  C.AddRemoteProcedure("Report", "monthly report");
  C.AddRemoteProcedure("Purge", "");
  C.ModifyRemoteProcedure("Purge", "clears old rows");
  std::string Description;
  C.GetRemoteProcedure("Purge", Description);
  EXPECT_EQ(Description, "clears old rows");
  C.AddRemoteProcedureUser("Report", "bob", 1);
  C.ModifyRemoteProcedureUser("Report", "bob", 3);
  uint32_t Rights = 0;
  C.GetRemoteProcedureUser("Report", "bob", Rights);
  EXPECT_EQ(Rights, 3u);
  std::vector<std::string> Names;
  C.GetRemoteProcedureUserNames("Report", Names);
  EXPECT_EQ(Names, std::vector<std::string>{"bob"});
  C.GetRemoteProcedureNames(Names);
  // \"Report\" was added first, so this order too is sorted and not the order of adding.
  EXPECT_EQ(Names, (std::vector<std::string>{"Purge", "Report"}));

  EQORVELEngineError E(0);
  // The codes can be read from the rows: 11299 is an empty procedure name, 11300 an unknown
  // procedure, 11301 a duplicate, 11302 an empty user, 11303 an unknown user and 11304 a duplicate
  // user. An empty user on the unknown \"None\" gives 11302, so the user name is checked first.
  struct TCase {
    std::function<void()> Action;
    uint16_t Expected;
  } Cases[] = {
      {[&] { C.AddRemoteProcedure("", ""); }, 11299},
      {[&] { C.AddRemoteProcedure("report", ""); }, 11301},
      {[&] { C.ModifyRemoteProcedure("None", ""); }, 11300},
      {[&] { C.GetRemoteProcedure("None", Description); }, 11300},
      {[&] { C.GetRemoteProcedureUserNames("None", Names); }, 11300},
      {[&] { C.AddRemoteProcedureUser("None", "", 1); }, 11302},
      {[&] { C.AddRemoteProcedureUser("None", "bob", 1); }, 11300},
      {[&] { C.AddRemoteProcedureUser("Report", "bob", 1); }, 11304},
      {[&] { C.ModifyRemoteProcedureUser("Report", "eve", 1); }, 11303},
      {[&] { C.GetRemoteProcedureUser("Report", "eve", Rights); }, 11303},
      {[&] { C.DeleteRemoteProcedureUser("Report", "eve"); }, 11303},
      {[&] { C.DeleteRemoteProcedure("None"); }, 11300},
  };
  for (size_t I = 0; I < std::size(Cases); ++I) EXPECT_EQ(Code(Cases[I].Action, &E), Cases[I].Expected) << I;
  EXPECT_EQ(E.ErrorProcedureName, "None");
  C.DeleteRemoteProcedureUser("Report", "bob");
  C.DeleteRemoteProcedure("Report");
  C.GetRemoteProcedureNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Purge"});
}

TEST_F(AdminThreadTest, EventsAreManagedAndTheirLastRunIsReported) {
  TDataSession& C = Admin();
  TEventDays Days{};
  // Two separate days are set, so an array that came back shifted by one would not compare equal.
  Days[0] = Days[3] = true;
  TEventMonths Months{};
  Months.fill(true);
  const TDateTime Start = EncodeDate(2026, 1, 1), End = EncodeDate(2026, 12, 31);
  C.AddRemoteEvent("Nightly", "backup", 3, Start, End, EncodeTime(1, 0, 0, 0), EncodeTime(2, 0, 0, 0), 1, Days, 0,
                   0, Months);
  // Start + 0.5 is noon on the first day. The next call takes that time as the last run, which is
  // why it must come second, and the reply is expected to hold the same value.
  ASSERT_TRUE(Server->ServerConfiguration().ModifyEventInProgress("Nightly", true, Start + 0.5));
  ASSERT_TRUE(Server->ServerConfiguration().ModifyEventLastRun("Nightly"));
  std::string Description;
  uint8_t RunType = 0, DayOfMonth = 9, DayOfWeek = 9;
  TDateTime SD = 0, ED = 0, ST = 0, ET = 0, LastRun = 0;
  uint16_t Interval = 0;
  TEventDays GotDays{};
  TEventMonths GotMonths{};
  C.GetRemoteEvent("Nightly", Description, RunType, SD, ED, ST, ET, Interval, GotDays, DayOfMonth, DayOfWeek,
                   GotMonths, LastRun);
  EXPECT_EQ(Description, "backup");
  EXPECT_EQ(RunType, 3);
  EXPECT_EQ(SD, Start);
  EXPECT_EQ(ED, End);
  EXPECT_EQ(ET, EncodeTime(2, 0, 0, 0));
  EXPECT_EQ(Interval, 1);
  EXPECT_EQ(GotDays, Days);
  EXPECT_EQ(GotMonths, Months);
  EXPECT_EQ(LastRun, Start + 0.5);
  // Times are fractions of a day, so 0.99 is 23:45:36. The day value 33 is above any day of a
  // month and must still come back as it was sent.
  C.ModifyRemoteEvent("Nightly", "monthly now", 4, Start, End, 0, 0.99, 0, Days, 33, 3, Months);
  C.GetRemoteEvent("Nightly", Description, RunType, SD, ED, ST, ET, Interval, GotDays, DayOfMonth, DayOfWeek,
                   GotMonths, LastRun);
  EXPECT_EQ(RunType, 4);
  EXPECT_EQ(DayOfMonth, 33);
  EXPECT_EQ(DayOfWeek, 3);

  EQORVELEngineError E(0);
  EXPECT_EQ(Code([&] { C.AddRemoteEvent("", "", 0, 0, 0, 0, 0, 0, Days, 0, 0, Months); }), 11305);
  // Differs from the stored \"Nightly\" in case alone, and still counts as a duplicate.
  EXPECT_EQ(Code([&] { C.AddRemoteEvent("NIGHTLY", "", 0, 0, 0, 0, 0, 0, Days, 0, 0, Months); }), 11307);
  EXPECT_EQ(Code([&] { C.ModifyRemoteEvent("Gone", "", 0, 0, 0, 0, 0, 0, Days, 0, 0, Months); }), 11306);
  EXPECT_EQ(Code([&] { C.DeleteRemoteEvent("Gone"); }, &E), 11306);
  EXPECT_EQ(E.ErrorEventName, "Gone");
  EXPECT_NE(std::string(E.what()).find("Gone"), std::string::npos) << E.what();
  std::vector<std::string> Names;
  C.GetRemoteEventNames(Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Nightly"});
  C.DeleteRemoteEvent("Nightly");
  C.GetRemoteEventNames(Names);
  EXPECT_TRUE(Names.empty());
}

TEST_F(AdminThreadTest, ServerSettingsAreStoredAndOutliveARestart) {
  {
    // The reference lives in its own block because Restart destroys the clients, after which it
    // would point at nothing.
    TDataSession& C = Admin();
    C.ModifyRemoteConfig(true, 50, 30, 0, 600, 8, Dir, {"127.0.0.*", "10.*"}, {"10.0.0.9"});
    EXPECT_EQ(Server->DeadSessionTimer().Interval(), 0u) << "a zero interval stops the sweeps";
    // The interval is given in seconds and the timer runs in milliseconds, so 45 becomes 45000.
    // The pattern 127.0.0.* must be among the authorized addresses, or this test's own client
    // could not connect after the restart.
    C.ModifyRemoteConfig(true, 50, 30, 45, 600, 8, Dir, {"127.0.0.*", "10.*"}, {"10.0.0.9"});
    EXPECT_EQ(Server->DeadSessionTimer().Interval(), 45000u);
    EXPECT_TRUE(Server->DeadSessionTimer().Enabled());
  }
  Restart();
  TDataSession& C = Admin();
  bool Deny = false;
  uint16_t Max = 0, Timeout = 0, Interval = 0, Expires = 0, MaxDead = 0;
  std::string Temp;
  // The entry \"kept\" is still first in the result below: this call adds to the lists it is
  // given, unlike the calls that return names.
  std::vector<std::string> Auth{"kept"}, Blocked;
  C.GetRemoteConfig(Deny, Max, Timeout, Interval, Expires, MaxDead, Temp, Auth, Blocked);
  EXPECT_TRUE(Deny);
  EXPECT_EQ(Max, 50);
  EXPECT_EQ(Timeout, 60) << "a timeout below a minute is raised to one";
  EXPECT_EQ(Interval, 45);
  EXPECT_EQ(Expires, 600);
  EXPECT_EQ(MaxDead, 8);
  EXPECT_EQ(Temp, Dir);
  EXPECT_EQ(Auth, (std::vector<std::string>{"kept", "127.0.0.*", "10.*"}));
  EXPECT_EQ(Blocked, std::vector<std::string>{"10.0.0.9"});
  // An empty authorized list shuts the door on every new connection but
  // leaves this one open.
  C.ModifyRemoteConfig(false, 50, 60, 45, 600, 8, Dir, {}, {});
  TDataSession& Late = NewClient();
  // The address is refused in the handshake already, before any user name is sent.
  EXPECT_EQ(Code([&] { Late.Connect(); }), QORVEL_REMOTEADDRESSBLOCK);
  EXPECT_EQ(Code([&] { C.GetRemoteServerName(); }), 0);
}

TEST_F(AdminThreadTest, TheMainListenerStopsAndStartsWhileTheAdministratorStays) {
  TDataSession& C = Admin();
  EXPECT_GE(C.GetRemoteUpTime(), 0);
  C.StopRemoteServer();
  // An up time of -1 stands for a stopped main listener. The call itself still works, because the
  // administration port has its own listener.
  EXPECT_EQ(C.GetRemoteUpTime(), -1);
  TDataSocket Probe;
  EXPECT_FALSE(Probe.Open("", "127.0.0.1", static_cast<uint16_t>(Server->MainPortSetting()), "", 500));
  C.StartRemoteServer();
  EXPECT_GE(C.GetRemoteUpTime(), 0);
  // An unencrypted client will do here, since the demand for encryption belongs to the
  // administration port.
  TDataSession& Main = NewClient("Admin", "adminpw", false, false);
  Main.FPort = Server->MainPort();
  Main.Connect();
  EXPECT_EQ(Code([&] { Main.Login(); }), 0);
}

TEST_F(AdminThreadTest, IdentityAddressesClockAndSessions) {
  TDataSession& C = Admin();
  EXPECT_EQ(C.GetRemoteServerName(), "Test");
  EXPECT_EQ(C.GetRemoteServerDescription(), "The test server");
  EXPECT_EQ(C.GetRemoteMainAddress(), "127.0.0.1");
  EXPECT_EQ(C.GetRemoteAdminAddress(), "127.0.0.1") << "an unset admin address is the loopback address";
  EXPECT_EQ(C.GetRemoteMainPort(), Server->MainPort());
  EXPECT_EQ(C.GetRemoteAdminPort(), Server->AdminPort());
  EXPECT_EQ(C.GetRemoteMemoryUsage(), 0.0);
  // Dates count days, so 1/1440 allows a difference of one minute.
  EXPECT_LT(std::fabs(C.GetRemoteDateTime() - Now()), 1.0 / 1440);
  EXPECT_LT(std::fabs(C.GetRemoteUTCDateTime() - Server->GetUTCDateTime()), 1.0 / 1440);

  // A database session on the main port.
  TDataSession& Main = NewClient("Admin", "adminpw", false, false);
  Main.Connect();
  Main.Login();
  // The administrator's own session is open too, so a count of 1 shows that administration
  // sessions are left out.
  EXPECT_EQ(C.GetRemoteSessionCount(), 1);
  EXPECT_EQ(C.GetRemoteConnectedSessionCount(), 1);
  int32_t Id = 0;
  TDateTime Created = 0, Last = 0;
  std::string User, Address, LastAddress;
  bool Encrypted = true;
  // The 1 is a position in the list, while Id receives the session's handle, which the disconnect
  // and remove calls below expect.
  ASSERT_TRUE(C.GetRemoteSessionInfo(1, Id, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(Id, Main.FRemoteID);
  EXPECT_EQ(User, "Admin");
  EXPECT_EQ(Address, "127.0.0.1");
  EXPECT_FALSE(Encrypted);
  EXPECT_FALSE(C.GetRemoteSessionInfo(2, Id, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_FALSE(C.DisconnectRemoteSession(C.FRemoteID)) << "only database sessions";
  EXPECT_FALSE(C.RemoveRemoteSession(C.FRemoteID));
  TDataSession& Other = Admin();
  // Another administrator's session is refused as well, so the rule is about the kind of session
  // and not about the caller's own.
  EXPECT_FALSE(C.DisconnectRemoteSession(Other.FRemoteID));
  EXPECT_TRUE(C.DisconnectRemoteSession(Id));
  EXPECT_TRUE(Eventually([&] { return C.GetRemoteConnectedSessionCount() == 0; }));
  EXPECT_EQ(C.GetRemoteSessionCount(), 1) << "a logged-in session waits for its client";
  // Removing works on a session that has already lost its connection. It frees the session even
  // though it has a user, so the second remove finds no such handle and returns false.
  EXPECT_TRUE(C.RemoveRemoteSession(Id));
  EXPECT_EQ(C.GetRemoteSessionCount(), 0);
  EXPECT_FALSE(C.RemoveRemoteSession(Id));
}

TEST_F(AdminThreadTest, TheLogIsReadFromTheHostsStore) {
  TDataSession& C = Admin();
  // Client and server share this one engine, so the callbacks set here are the ones the server's
  // side calls when the request arrives.
  TDataEngine* E = DataEngine();
  E->FIsServer = true;
  E->SetServerLogCountCallback(nullptr, [](void*) { return int32_t{3}; });
  E->SetServerLogRecordCallback(nullptr, [](void*, int32_t Number, TDataLogRecord& R) {
    R.Category = 1;
    R.Text.Assign("entry " + std::to_string(Number));
    R.ClientSession = Number;
  });
  const int32_t Count = C.GetRemoteLogCount();
  const TDataLogRecord R = C.GetRemoteLogRecord(2);
  // The callbacks and the flag belong to the whole process. They are set back before the checks,
  // so that later tests do not meet them.
  E->SetServerLogCountCallback(nullptr, nullptr);
  E->SetServerLogRecordCallback(nullptr, nullptr);
  E->FIsServer = false;
  EXPECT_EQ(Count, 3);
  EXPECT_EQ(R.Category, 1);
  EXPECT_EQ(R.Text.Str(), "entry 2");
  EXPECT_EQ(static_cast<int32_t>(R.ClientSession), 2);
}

TEST_F(AdminThreadTest, TheAdministrationPortOpensWiderOnlyWhenAsked) {
  EXPECT_EQ(Server->AdminBindAddress(), "127.0.0.1");
  // Port 0 lets the system choose a free port, which is why the clients ask the server for its
  // port instead of using a fixed one.
  EXPECT_TRUE(Logged("Starting admin server on address 127.0.0.1 and port 0"));
  TDataServerSettings S;
  S.ConfigFileName = Dir + "other";
  TServerOptions O;
  O.LogSink = [](const TDataLogRecord&) {};
  O.AdminOnAllAddresses = true;
  // Neither this server nor the next is started: the bind address follows from the settings alone.
  // Each has a configuration file of its own, apart from the running server's.
  TQorvelDataServer Wide(S, O);
  // An empty bind address means all addresses. The three servers cover the three cases: nothing
  // set gives loopback, the option opens all addresses, and an address that is set is used as it
  // stands.
  EXPECT_EQ(Wide.AdminBindAddress(), "");
  S.AdminAddress = "127.0.0.2";
  O.AdminOnAllAddresses = false;
  S.ConfigFileName = Dir + "third";
  TQorvelDataServer Chosen(S, O);
  EXPECT_EQ(Chosen.AdminBindAddress(), "127.0.0.2");
}

}  // namespace
}  // namespace qorvel
