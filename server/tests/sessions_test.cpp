/*
 * Checks how the server keeps its sessions, from handles, locks and reconnects to the sweep of
 * dead ones and the path and rights callbacks, with no network involved. Fake connections take the
 * place of client threads and record the handle they receive and how often they are closed, while
 * a notice log and a log callback collect what the sessions report. Connecting returns a session
 * that is already locked, so a test unlocks it before other calls need it. A session that has
 * logged in outlives its connection and can be reconnected, removed or swept later.
 */
#include "server/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "configfixture.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "host/sysutils.h"
#include "server/configuration.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

// Answers with a fixed client identity and only records what the server does to it. The fields are
// public so that tests can read them.
class TFakeConnection : public TSessionConnection {
public:
  explicit TFakeConnection(std::string Address, std::string Process = "HOST1234", int32_t Thread = 7)
      : FAddress(std::move(Address)), FProcess(std::move(Process)), FThread(Thread) {}
  std::string ClientAddress() const override { return FAddress; }
  std::string ClientProcess() const override { return FProcess; }
  int32_t ClientThread() const override { return FThread; }
  bool ClientEncrypted() const override { return true; }
  // The reconnect cases depend on this number: 44300 is accepted and 44200 refused.
  int64_t ClientVersion() const override { return 44300; }
  int32_t ThreadID() const override { return 99; }
  void SetSessionHandle(int32_t Handle) override { FHandle = Handle; }
  // Counts and closes nothing, so a test can tell one close from several.
  void CloseConnection() override { ++FClosed; }

  std::string FAddress, FProcess;
  int32_t FThread;
  std::atomic<int32_t> FHandle{0};
  // Atomic because a test's helper thread waits on it while the main thread causes the close.
  std::atomic<int> FClosed{0};
};

// Adds one word for each notice to a single text, so that one comparison checks both which notices
// came and in what order.
class TNoticeLog : public TSessionNotices {
public:
  void SessionConnect(TServerSession&) override { Seen += "connect "; }
  void SessionReconnect(TServerSession&) override { Seen += "reconnect "; }
  void SessionLogin(TServerSession&) override { Seen += "login "; }
  void SessionLogout(TServerSession&) override { Seen += "logout "; }
  void SessionDisconnect(TServerSession&) override { Seen += "disconnect "; }
  std::string Seen;
};

// Returns the engine error code raised by the action, or 0 for none; other exceptions pass
// through.
uint16_t EngineCode(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

class TSessionsTest : public TConfigTest {
protected:
  void SetUp() override {
    TConfigTest::SetUp();
    Config = MakeAndRead();
    Config->AddUser("bob", "pw", "", false, 5);
    // The session list works on the fixture's configuration and notices, and its log callback
    // writes to Entries, dropping the category.
    Sessions = std::make_unique<TServerSessions>(
        *Config, &Notices, [this](TLogCategory, TLogEventType T, const std::string& Text, const TLogClient& C) {
          Entries.push_back({T, Text, C});
        });
  }
  void TearDown() override {
    Sessions.reset();
    TConfigTest::TearDown();
  }
  // A logged-in session whose connection has broken.
  int32_t DeadSession(TFakeConnection& Connection) {
    // Connecting hands the session back locked, so it is unlocked below to leave it free for later
    // calls.
    TServerSession* S = Sessions->ConnectServerSession(&Connection);
    Sessions->LoginServerSession(*S, "bob");
    S->Unlock();
    EXPECT_TRUE(Sessions->DisconnectServerSession(S->Handle()));
    // Still valid after the disconnect, because bob's login keeps the session alive. For an
    // anonymous session this pointer would already be dangling.
    return S->Handle();
  }
  // With false the session is looked up but not locked, so there is nothing to unlock and a busy
  // session counts as existing.
  bool Exists(int32_t Handle) { return Sessions->AcquireServerSession(Handle, false) != nullptr; }

  struct TEntry {
    TLogEventType Type;
    std::string Text;
    TLogClient Client;
  };
  std::unique_ptr<TServerConfiguration> Config;
  TNoticeLog Notices;
  std::vector<TEntry> Entries;
  // Declared last and so destroyed first, since it uses the configuration, the notices and the
  // entries above.
  std::unique_ptr<TServerSessions> Sessions;
};

TEST_F(TSessionsTest, TableHandsOutTheLowestFreeHandleAndRefusesWhenFull) {
  TSessionTable Table;
  std::vector<std::unique_ptr<TAdminSession>> All;
  // Fills the table completely. Handles start at 1, so the last one equals MaxServerSessions.
  for (int I = 0; I < MaxServerSessions; ++I) All.push_back(std::make_unique<TAdminSession>(Table, false));
  EXPECT_EQ(All.back()->Handle(), MaxServerSessions);
  EXPECT_THROW(TAdminSession(Table, false), Exception);
  // Index 4 holds handle 5. Once that is free it is the lowest gap, and the next session gets it.
  All[4].reset();
  auto Again = std::make_unique<TAdminSession>(Table, false);
  EXPECT_EQ(Again->Handle(), 5);
}

TEST_F(TSessionsTest, ALockedSessionTimesOutWith10243) {
  TSessionTable Table;
  // True creates the session already locked. The lock does not nest: even this same thread fails
  // to take it again.
  TAdminSession Session(Table, true);
  EXPECT_FALSE(Session.TryLock(2, 1));
  // Where TryLock answers false, Lock raises the error, and so does a lookup that asks for the
  // lock.
  EXPECT_EQ(EngineCode([&] { Session.Lock(3, 1); }), 10243);
  TBaseSession* Found = nullptr;
  EXPECT_EQ(EngineCode([&] { Table.FindSession(Session.Handle(), Found, true, 3, 1, false, {}); }), 10243);
  Session.Unlock();
  // A successful lookup leaves the session locked, which the Unlock below balances.
  EXPECT_TRUE(Table.FindSession(Session.Handle(), Found, true, 3, 1, false, {}));
  Session.Unlock();
}

TEST_F(TSessionsTest, EndOfAConnectionFreesAnAnonymousSessionAndKeepsALoggedInOne) {
  TFakeConnection First("10.0.0.1"), Second("10.0.0.2");
  TServerSession* Anonymous = Sessions->ConnectServerSession(&First);
  // Copied now, because disconnecting frees an anonymous session and its pointer with it.
  int32_t AnonymousHandle = Anonymous->Handle();
  EXPECT_EQ(First.FHandle, AnonymousHandle);
  EXPECT_TRUE(Anonymous->Connected());
  Anonymous->Unlock();
  EXPECT_TRUE(Sessions->DisconnectServerSession(AnonymousHandle));
  EXPECT_FALSE(Exists(AnonymousHandle));
  // Without a login the session goes straight to logout; the disconnect notice is for sessions
  // that stay behind.
  EXPECT_EQ(Notices.Seen, "connect logout ");
  EXPECT_EQ(First.FClosed, 1);

  Notices.Seen.clear();
  ASSERT_TRUE(Config->CheckUserMaxConnections("bob"));
  int32_t Handle = DeadSession(Second);
  EXPECT_EQ(Notices.Seen, "connect login disconnect ");
  ASSERT_TRUE(Exists(Handle));
  TServerSession* Dead = Sessions->AcquireServerSession(Handle, false);
  EXPECT_FALSE(Dead->Connected());
  // When the connection ends, its address is kept as the last address and the current one becomes
  // empty.
  EXPECT_EQ(Dead->LastAddress(), "10.0.0.2");
  EXPECT_EQ(Dead->UserAddress(), "");
  EXPECT_EQ(Entries.back().Text, "Connection closed");
  EXPECT_EQ(Entries.back().Client.User, "bob");

  EXPECT_TRUE(Sessions->RemoveServerSession(Handle));
  EXPECT_FALSE(Exists(Handle));
  EXPECT_EQ(Entries.back().Text, "Logout");
  // The handle is gone by now. Unknown handles and 0 are answered with false, not with an error.
  EXPECT_FALSE(Sessions->RemoveServerSession(Handle));
  EXPECT_FALSE(Sessions->DisconnectServerSession(0));
}

TEST_F(TSessionsTest, ReconnectNeedsTheClientsIdentity) {
  TFakeConnection Old("10.0.0.1", "PCA100", 3);
  int32_t Handle = DeadSession(Old);
  std::string UniqueID = Sessions->AcquireServerSession(Handle, false)->UserUniqueID();
  // A matching unique ID is enough, even beside a foreign process name. Without an ID, the process
  // text must match regardless of case and the thread number must match too: "pca100" with 3
  // passes, "PCA100" with 4 does not. A version that is given must also fit.
  struct TCase {
    TSessionIdentity Identity;
    bool Accepted;
  } Cases[] = {
      {{"{00000000-0000-4000-8000-000000000000}", "", 0}, false},
      {{"", "PCA100", 4}, false},
      {{"", "OTHER", 3}, false},
      {{"", "pca100", 3}, true},
      {{UniqueID, "OTHER", 0}, true},
      {{"", "", 0}, false},  // no identity at all
      {{UniqueID, "", 0, 44200}, false},  // another client version
      {{UniqueID, "", 0, 44300}, true},
  };
  for (const auto& Case : Cases) {
    // Lives for one pass only, so an accepted session has to let go of it before the pass ends.
    TFakeConnection New("10.0.0.9");
    TServerSession* Session = nullptr;
    EXPECT_EQ(Sessions->ReconnectServerSession(&New, Handle, Case.Identity, Session), Case.Accepted)
        << Case.Identity.UniqueID << Case.Identity.Process;
    if (Case.Accepted) {
      EXPECT_EQ(Session->UserAddress(), "10.0.0.9");
      EXPECT_EQ(New.FHandle, Handle);
      // Leave it dead again for the next case.
      EXPECT_TRUE(Sessions->DisconnectServerSession(Handle));
    }
  }
  TServerSession* Session = nullptr;
  TFakeConnection New("10.0.0.9");
  // Handle 0 and a handle nobody holds are refused before any identity could help.
  EXPECT_FALSE(Sessions->ReconnectServerSession(&New, 0, {}, Session));
  EXPECT_FALSE(Sessions->ReconnectServerSession(&New, Handle + 1, {}, Session));
}

TEST_F(TSessionsTest, ReconnectClosesTheConnectionThatHoldsTheSession) {
  TFakeConnection Old("10.0.0.1", "PC", 1);
  TServerSession* S = Sessions->ConnectServerSession(&Old);  // held, as in a long request
  Sessions->LoginServerSession(*S, "bob");
  // Plays the running request. It keeps the session locked until the reconnect closes the old
  // connection and only then releases it; without this thread nobody would free the lock the
  // reconnect needs.
  std::thread Holder([&] {
    while (Old.FClosed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    S->Unlock();  // the cancelled request ends
  });
  TFakeConnection New("10.0.0.2", "PC", 1);
  TServerSession* Back = nullptr;
  EXPECT_TRUE(Sessions->ReconnectServerSession(&New, S->Handle(), {"", "PC", 1}, Back));
  Holder.join();
  // The client gets its old session object back, now tied to the new connection.
  EXPECT_EQ(Back, S);
  EXPECT_EQ(S->Thread(), &New);
}

TEST_F(TSessionsTest, SweepRemovesDeadSessionsPastTheLimitAndSkipsBusyOnes) {
  // The fifth and sixth values are the expiry, here 0 for none, and the number of dead sessions
  // allowed, here 2.
  Config->ModifyServer(false, 100, 300, 30, 0, 2, Dir, {"*"}, {});
  TFakeConnection C1("10.0.0.1"), C2("10.0.0.2"), C3("10.0.0.3"), Live("10.0.0.4");
  int32_t H1 = DeadSession(C1), H2 = DeadSession(C2), H3 = DeadSession(C3);
  TServerSession* Connected = Sessions->ConnectServerSession(&Live);
  Connected->Unlock();
  Sessions->CheckForDeadServerSessions();
  EXPECT_TRUE(Exists(H1));
  EXPECT_TRUE(Exists(H2));
  EXPECT_FALSE(Exists(H3)) << "the third dead session in handle order goes";
  EXPECT_EQ(Entries.back().Text, "Dead session removed");
  EXPECT_EQ(Entries.back().Client.Address, "10.0.0.3");
  // Two dead sessions and the connected one remain.
  EXPECT_EQ(Sessions->GetServerSessionCount(), 3);
  EXPECT_EQ(Sessions->GetConnectedServerSessionCount(), 1);

  // Every dead session is expired now, but the first is busy: the sweep
  // passes over it at once instead of waiting.
  Config->ModifyServer(false, 100, 300, 30, 1, 64, Dir, {"*"}, {});
  // Well past the expiry of 1 that was just set, so age alone now condemns both dead sessions.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  TServerSession* Busy = Sessions->AcquireServerSession(H1, true);
  ASSERT_NE(Busy, nullptr);
  Sessions->CheckForDeadServerSessions();
  EXPECT_TRUE(Exists(H1));
  EXPECT_FALSE(Exists(H2));
  EXPECT_TRUE(Exists(Connected->Handle())) << "a connected session is never swept";
  Busy->Unlock();

  Config->ModifyServer(false, 100, 300, 30, 0, 64, Dir, {"*"}, {});
  Sessions->CheckForDeadServerSessions();
  EXPECT_TRUE(Exists(H1)) << "with no expiry, age never removes a session";
}

TEST_F(TSessionsTest, InformationListsDatabaseSessionsInHandleOrder) {
  TSessionTable& Table = Sessions->Table();
  // Takes the first handle of the same table, so positions and handles differ below: position 1 is
  // the session with the second handle.
  TAdminSession Admin(Table, false);  // left out of counts
  TFakeConnection C1("10.1.1.1"), C2("10.2.2.2");
  TServerSession* S1 = Sessions->ConnectServerSession(&C1);
  S1->Unlock();
  int32_t H2 = DeadSession(C2);
  int32_t ID = 0;
  TDateTime Created = 0, Last = 0;
  std::string User, Address, LastAddress;
  bool Encrypted = false;
  ASSERT_TRUE(Sessions->GetServerSessionInfo(2, ID, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(ID, H2);
  EXPECT_EQ(User, "bob");
  EXPECT_EQ(Address, "");
  EXPECT_EQ(LastAddress, "10.2.2.2");
  // The fake always claims encryption, yet a session without a connection reports none.
  EXPECT_FALSE(Encrypted);
  ASSERT_TRUE(Sessions->GetServerSessionInfo(1, ID, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(Address, "10.1.1.1");
  EXPECT_TRUE(Encrypted);
  EXPECT_FALSE(Sessions->GetServerSessionInfo(3, ID, Created, Last, User, Address, Encrypted, LastAddress));
  EXPECT_EQ(Sessions->AcquireServerSession(Admin.Handle(), true), nullptr) << "not a database session";
  // The refused lookup asked for the lock, so this shows it did not leave the wrong kind of
  // session locked.
  EXPECT_TRUE(Admin.TryLock(1, 0)) << "and left unlocked";
  Admin.Unlock();
}

TEST_F(TSessionsTest, PathsAndRightsComeFromTheConfiguration) {
  bool DirError = false;
  ASSERT_TRUE(Config->AddDatabase("Sales", "", Dir + "sales", DirError));
  ASSERT_TRUE(Config->AddDatabaseUser("Sales", "bob", 1));
  TFakeConnection C("10.0.0.1", "PC42", 1);
  TServerSession* S = Sessions->ConnectServerSession(&C);
  Sessions->LoginServerSession(*S, "bob");
  S->Unlock();

  std::string Path;
  // This name is not looked up among the databases; it leads to a folder named after the client's
  // process.
  TServerSession::GetPathCallback(S, "memory", Path);
  EXPECT_EQ(Path, "PC42");
  TServerSession::GetPathCallback(S, "Sales", Path);
  // The path was configured without a closing slash and comes back with one.
  EXPECT_EQ(Path, Dir + "sales/");
  EXPECT_EQ(EngineCode([&] { TServerSession::GetPathCallback(S, "Other", Path); }), QORVEL_REMOTENODB);
  uint32_t Rights = 0;
  TServerSession::GetRightsCallback(S, "Memory", Rights);
  // All eleven rights at once, 2^11 - 1 = 2047, although no such database is configured. The name
  // is matched regardless of case.
  EXPECT_EQ(Rights, 2047u);
  TServerSession::GetRightsCallback(S, "Sales", Rights);
  EXPECT_EQ(Rights, 1u);

  DataEngine()->Initialize("qorvel.lck");
  auto Owned = std::make_unique<TDataDirectory>(S->DataSession(), "Sales", Dir + "sales/");
  TDataDirectory* Database = Owned.get();
  Database->SetServerRights(Rights);
  // The last argument is a bit number. The rights value 1 has only bit 0, so 0 passes and 1 is
  // refused, as is 11, which lies beyond the known bits 0 to 10.
  EXPECT_EQ(EngineCode([&] { TServerSession::CheckRightsCallback(S, Database, 0); }), 0);
  EXPECT_EQ(EngineCode([&] { TServerSession::CheckRightsCallback(S, Database, 1); }), QORVEL_REMOTENOTAUTH)
      << "no insert right";
  EXPECT_EQ(EngineCode([&] { TServerSession::CheckRightsCallback(S, Database, 11); }), QORVEL_REMOTENOTAUTH);
}

// The in-memory database of a client takes its folder from the client's
// process text, which the client chooses: nothing in it may name another
// folder or a pattern of folders.
TEST_F(TSessionsTest, AnInMemoryDatabaseFolderIsTheClientsOwn) {
  // Each dot, slash, backslash, star or question mark becomes one underscore, while hyphens and
  // underscores stay. So "../x" turns into "___x", and an empty text becomes "_" so that the
  // folder always has a name.
  const std::pair<std::string, std::string> Cases[] = {
      {"HOST-1_234", "HOST-1_234"}, {"../x", "___x"}, {"a/b\\c*?", "a_b_c__"}, {"", "_"}, {"..", "__"}};
  for (const auto& [Process, Folder] : Cases) {
    SCOPED_TRACE(Process);
    TFakeConnection Connection("10.0.0.1", Process);
    TServerSession* S = Sessions->ConnectServerSession(&Connection);
    std::string Path;
    TServerSession::GetPathCallback(S, "memory", Path);
    EXPECT_EQ(Path, Folder);
    S->Unlock();
    // Ends the session before its fake connection goes out of scope with this pass.
    Sessions->RemoveServerSession(S->Handle());
  }
}

}  // namespace
}  // namespace qorvel
