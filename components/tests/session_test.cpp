// The session component: defaults and setters, names and numbering, local
// activation, temporary databases, passwords, and remote sessions against a
// scripted server.
#include "components/session.h"

#include "components/database.h"
#include "components/enginewarnings.h"
#include "componentfixture.h"
// The scripted server's peer; the helpers for cursor replies go unused here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop
#include "engine/dataengine.h"

namespace qorvel {
namespace {

class SessionTest : public ComponentTest {};

TEST_F(SessionTest, DefaultsAndSettersRoundAndIgnoreAsTheyShould) {
  TQORVELSession S;
  EXPECT_TRUE(Default->IsDefault());
  EXPECT_FALSE(S.IsDefault());
  EXPECT_EQ(S.PrivateDir().back(), '/');
  EXPECT_EQ(S.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(S.RemotePort(), 12005);
  EXPECT_EQ(S.RemoteTimeout(), 300);
  EXPECT_EQ(S.RemotePingInterval(), 60);
  EXPECT_EQ(S.LockRetryCount(), 15);
  EXPECT_EQ(S.ProgressSteps(), 20);
  EXPECT_TRUE(S.KeepConnections());
  EXPECT_TRUE(S.UsesDefaultEncryptionPassword());
  // ProgressSteps ignores a value above 100 and keeps the old one, while the two remote intervals
  // below raise a value that is too low to their minimum: 10 becomes 60 and 5 becomes 30.
  S.SetProgressSteps(101);
  EXPECT_EQ(S.ProgressSteps(), 20);
  S.SetProgressSteps(100);
  EXPECT_EQ(S.ProgressSteps(), 100);
  S.SetRemoteTimeout(10);
  EXPECT_EQ(S.RemoteTimeout(), 60);
  S.SetRemotePingInterval(5);
  EXPECT_EQ(S.RemotePingInterval(), 30);
  // The setter takes the value without effect; the getter goes on reporting the built-in version.
  S.SetEngineVersion("1");
  EXPECT_EQ(S.EngineVersion(), "4.43 Build 1");
  S.SetRemoteEncryptionPassword("secret");
  EXPECT_FALSE(S.UsesDefaultEncryptionPassword());
}

TEST_F(SessionTest, NamesAreUniqueAndActivationNeedsOne) {
  TQORVELSession S;
  EXPECT_EQ(ErrorOf([&] { S.SetSessionName("DEFAULT"); }), "Session name 'DEFAULT' already exists");
  int Startups = 0, Shutdowns = 0;
  S.OnStartup = [&](TObject*) { ++Startups; };
  S.OnShutdown = [&](TObject*) { ++Shutdowns; };
  EXPECT_EQ(ErrorOf([&] { S.SetActive(true); }), "Session name is missing");
  // The missing name is found only after the engine was activated and OnStartup was called. The
  // failed activation leaves the engine running and does not call OnShutdown.
  EXPECT_TRUE(EngineInstance()->GetActive());
  EXPECT_FALSE(S.Active());
  EXPECT_EQ(Startups, 1);
  EXPECT_EQ(Shutdowns, 0);

  S.SetSessionName("Work");
  S.Open();
  EXPECT_TRUE(Default->Active());  // the default session comes first
  // The engine session's name joins the component's session name and a number, which is -1 here
  // since no automatic number was drawn.
  EXPECT_EQ(S.Handle()->FName, "Work_-1");
  EXPECT_EQ(ErrorOf([&] { S.SetSessionName("Other"); }), SSessionActive);
  // Setters of an active session compare first and refuse only a real change, which is why the
  // current port passes on the next line.
  EXPECT_EQ(ErrorOf([&] { S.SetRemotePort(1); }), SSessionActive);
  S.SetRemotePort(12005);  // the current value: nothing happens
  S.SetLockWaitTime(7);    // takes effect at once
  EXPECT_EQ(S.Handle()->FLockWait, 7);
  S.Close();
  // This one call comes from Close; the failed activation above added none.
  EXPECT_EQ(Shutdowns, 1);

  // Reading Handle activates; deactivating the engine deactivates sessions.
  EXPECT_NE(S.Handle(), nullptr);
  EngineInstance()->SetActive(false);
  EXPECT_FALSE(S.Active());
  EXPECT_FALSE(Default->Active());
}

TEST_F(SessionTest, AutoSessionNamesDrawTheLowestFreeNumber) {
  TComponent Form1, Form2;
  auto* A = new TQORVELSession(&Form1);
  A->SetName("Session1");
  A->SetAutoSessionName(true);
  // The suffix is the session number plus one, so number 0 reads as 1.
  EXPECT_EQ(A->SessionName(), "Session1_1");
  auto* B = new TQORVELSession(&Form2);
  B->SetName("Session1");
  B->SetAutoSessionName(true);
  // Both components are called Session1 on different forms; the drawn number keeps their session
  // names apart.
  EXPECT_EQ(B->SessionName(), "Session1_2");
  A->SetName("Main");  // renaming follows
  EXPECT_EQ(A->SessionName(), "Main_1");
  EXPECT_EQ(ErrorOf([&] { A->SetSessionName("X"); }), "Cannot perform this operation on the active auto-session");
  A->SetAutoSessionName(false);  // number 0 goes back to the pool
  auto* C = new TQORVELSession(&Form1);
  // A still sits on Form1, even without automatic naming, and an auto-session must be the only
  // session on its form.
  EXPECT_EQ(ErrorOf([&] { C->SetAutoSessionName(true); }), "The active auto-session can be the only active session");
  delete C;
  // With A and C gone Form1 has no session left, so D may become its auto-session.
  delete A;
  auto* D = new TQORVELSession(&Form1);
  D->SetName("Session3");
  D->SetAutoSessionName(true);
  // B still holds number 1, so D gets the 0 that A gave back.
  EXPECT_EQ(D->SessionNumber(), 0);
  EXPECT_EQ(D->SessionName(), "Session3_1");
  // A second session on a form with an auto-session is refused.
  EXPECT_EQ(ErrorOf([&] { new TQORVELSession(&Form1); }), "This auto-session already exists");
  // A database placed beside the auto-session belongs to it.
  auto* Db = new TQORVELDatabase(&Form1);
  EXPECT_EQ(Db->Session(), D);
  EXPECT_EQ(Db->SessionName(), "Session3_1");
}

TEST_F(SessionTest, TemporaryDatabasesAreCountedKeptAndDropped) {
  TQORVELSession S;
  S.SetSessionName("Work");
  for (bool Keep : {true, false}) {
    S.SetKeepConnections(Keep);
    TQORVELDatabase* A = S.OpenDatabase(Dir);
    EXPECT_TRUE(A->Temporary());
    EXPECT_TRUE(A->Connected());
    // Opening the same folder again returns the same object and raises its count to 2, so two
    // closes are needed below.
    EXPECT_EQ(S.OpenDatabase(Dir), A);
    EXPECT_EQ(A->RefCount(), 2);
    EXPECT_EQ(S.FindDatabase(Dir), A);
    S.CloseDatabase(A);
    S.CloseDatabase(A);
    // Without KeepConnections the second close has already freed A, so A may be used only inside
    // this branch.
    if (Keep) {
      ASSERT_EQ(S.DatabaseCount(), 1);
      EXPECT_TRUE(A->Connected());
      S.DropConnections();
    }
    EXPECT_EQ(S.DatabaseCount(), 0) << Keep;
  }
  // A failed open frees the database it made.
  EXPECT_NE(ErrorOf([&] { S.OpenDatabase(Dir + "missing/"); }), "");
  EXPECT_EQ(S.DatabaseCount(), 0);

  // Placed databases are listed by name; deactivation closes them and frees
  // the temporary ones.
  TQORVELDatabase Placed(&S);
  // Both placed databases are declared after S and so are destroyed before the session they belong
  // to.
  Placed.SetDatabaseName("Zeta");
  Placed.SetDirectory(Dir);
  TQORVELDatabase Second(&S);
  Second.SetDatabaseName("alpha");
  Second.SetDirectory(Dir);
  Placed.Open();
  S.OpenDatabase(Dir);
  TStringList Names;
  S.GetDatabaseNames(Names);
  // The temporary database opened above is left out of the names. The order ignores case: by
  // character code "Zeta" would come before "alpha".
  ASSERT_EQ(Names.Count(), 2);
  EXPECT_EQ(Names.Strings(0), "alpha");
  S.Close();
  EXPECT_FALSE(Placed.Connected());
  EXPECT_EQ(S.DatabaseCount(), 2);
  // The same folder shares one engine database.
  Placed.Open();
  Second.Open();
  EXPECT_EQ(Placed.Handle(), Second.Handle());
}

TEST_F(SessionTest, PasswordsNeedAnActiveSessionAndTheHookOrEvent) {
  TQORVELSession S;
  S.SetSessionName("Work");
  EXPECT_EQ(ErrorOf([&] { S.AddPassword("x"); }), SSessionInactive);
  S.Open();
  S.AddPassword("x");
  EXPECT_TRUE(S.Handle()->CheckForPassword("x"));
  S.RemovePassword("x");
  EXPECT_FALSE(S.Handle()->CheckForPassword("x"));
  // Without an event or a dialog hook nothing is asked: the engine's own
  // error stands, as after a cancelled dialog.
  EXPECT_FALSE(S.Handle()->AskForPassword());
  SetPasswordDialogHook([](IDBSession& Session) {
    Session.AddPassword("fromdialog");
    return true;
  });
  EXPECT_TRUE(S.Handle()->AskForPassword());
  EXPECT_TRUE(S.Handle()->CheckForPassword("fromdialog"));
  // The dialog hook is still set, but the event's refusal is final and the hook is not asked.
  S.OnPassword = [](TObject*, bool& Continue) { Continue = false; };  // the event comes first
  EXPECT_FALSE(S.Handle()->AskForPassword());
  // The hook is not tied to a session and would stay set for later tests.
  SetPasswordDialogHook(nullptr);
}

TEST_F(SessionTest, FreeingASessionRebindsItsPlacedDatabases) {
  TComponent Form;
  auto* S = new TQORVELSession(&Form);
  S->SetSessionName("Work");
  auto* Db = new TQORVELDatabase(&Form);
  Db->SetSessionName("Work");
  Db->SetDatabaseName("Sales");
  Db->SetDirectory(Dir);
  Db->Open();
  EXPECT_EQ(Db->Session(), S);
  // Form owns the database, not S, so it outlives the session: it is closed and falls back to the
  // default session, which the empty name stands for.
  delete S;
  EXPECT_FALSE(Db->Connected());
  EXPECT_EQ(Db->Session(), Default.get());
  EXPECT_EQ(Db->SessionName(), "");
  Db->Open();  // in the default session now
  EXPECT_TRUE(Default->Active());
}

// ---------------------------------------------------------------------------
// Remote sessions against a scripted server

class RemoteSessionTest : public SessionTest {
protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Port 0 lets the system pick a free port; the session is then given the port actually bound.
    ASSERT_TRUE(Listener.Open("127.0.0.1", 0)) << Listener.LastError();
    Remote = std::make_unique<TQORVELSession>();
    Remote->SetSessionName("Remote");
    Remote->SetSessionType(stRemote);
    Remote->SetRemotePort(Listener.Port());
    Remote->SetRemoteTimeout(60);
  }
  void TearDown() override {
    // Freeing the session first drops its connection, so a script still waiting for a request can
    // end. Joining before that could block, and destroying a thread that is still joinable would
    // end the program.
    Remote.reset();
    if (Server.joinable()) Server.join();
    SessionTest::TearDown();
  }
  // Handshake, then the login with the user and password it reports, then
  // the session parameters; Script follows.
  void Serve(std::function<void(TPeer&)> Script) {
    // Script is copied because Serve returns before the thread runs it. Whatever the script
    // captures by reference must live until the thread is joined, and a test must join before it
    // calls Serve again, since assigning to a joinable thread ends the program.
    Server = std::thread([this, Script] {
      std::unique_ptr<TDataSocket> S = Listener.Accept(PeerTimeOut);
      if (!S) {
        ADD_FAILURE() << "no connection";
        return;
      }
      TPeer Peer(std::move(S), WireEngineVersion);
      if (Peer.Next() != REQUEST_CONNECTPARAMS) {
        ADD_FAILURE() << "no handshake";
        return;
      }
      // The request's fields are read in the order they were packed: a 64-bit value that is not
      // needed here, then the flag that decides whether the traffic is encrypted. It is applied
      // before the reply goes out.
      Peer.Wire.UnpackValue<int64_t>();
      Peer.Wire.SetEncrypted(Peer.Wire.UnpackBoolean());
      Peer.Reply(0, [](TWireMessage& M) {
        // This is the session ID that CurrentRemoteID reports after the login.
        M.PackValue<int32_t>(7);
        M.PackValue<int64_t>(WireEngineVersion);
        M.PackValue<int32_t>(1);
        M.PackString("QORVELEDITION");
        M.PackString("U-1");
      });
      Script(Peer);
    });
  }
  // The ASSERT macros need a function returning void. A failed one leaves only this helper, and
  // the calling script carries on.
  static void AcceptLoginAndParams(TPeer& Peer) {
    ASSERT_EQ(Peer.Next(), REQUEST_LOGIN);
    Peer.Reply(0);
    ASSERT_EQ(Peer.Next(), REQUEST_SESSIONPARAMS);
    TItems Items = Peer.Items();
    EXPECT_EQ(Items.size(), 6u);  // flush, strict, retries, wait, protocol, steps
    Peer.Reply(0);
  }

  TDataListener Listener;
  std::unique_ptr<TQORVELSession> Remote;
  std::thread Server;
};

TEST_F(RemoteSessionTest, LogsInOpensADatabaseRunsATransactionAndLogsOut) {
  Remote->SetRemoteUser("Admin");
  Remote->SetRemotePassword("pw");
  std::vector<uint16_t> Seen;
  Serve([&](TPeer& Peer) {
    AcceptLoginAndParams(Peer);
    ASSERT_EQ(Peer.Next(), REQUEST_OPENDATADIR);
    std::string Name;
    Peer.Wire.UnpackString(Name);
    EXPECT_EQ(Name, "sales");
    Peer.Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(DatabaseHandle);
      M.PackBoolean(false);
    });
    // Records each request after the database was opened and answers it with success. The logout
    // ends the loop without a reply, and so does a negative code from Next.
    for (int Code; (Code = Peer.Next()) >= 0;) {
      Seen.push_back(static_cast<uint16_t>(Code));
      if (Code == REQUEST_LOGOUT) break;
      Peer.Reply(0);
    }
  });
  int Sent = 0;
  Remote->OnRemoteSendProgress = [&](TObject* Sender, int32_t, uint16_t) {
    EXPECT_EQ(Sender, Remote.get());
    ++Sent;
  };
  TQORVELDatabase Db(Remote.get());
  Db.SetDatabaseName("Sales");
  Db.SetRemoteDatabase("\\sales\\");
  EXPECT_EQ(Db.RemoteDatabase(), "sales");
  // Opening the database activates its session, so the login happens here without a call to
  // Remote->Open.
  Db.Open();
  EXPECT_TRUE(Remote->Active());
  EXPECT_EQ(Remote->CurrentRemoteID(), 7);
  EXPECT_EQ(Remote->CurrentRemoteUser(), "Admin");
  Db.StartTransaction();
  EXPECT_TRUE(Db.InTransaction());
  Db.Commit();
  EXPECT_FALSE(Db.InTransaction());
  Remote->Close();
  // Seen is filled by the server thread and may be read only once that thread has ended.
  Server.join();
  // The database is still open when the session closes, so its close request goes out before the
  // logout.
  EXPECT_EQ(Seen, (std::vector<uint16_t>{REQUEST_STARTTRANS, REQUEST_COMMITTRANS, REQUEST_CLOSEDATADIR,
                                         REQUEST_LOGOUT}));
  EXPECT_GT(Sent, 0);
}

TEST_F(RemoteSessionTest, MissingLoginAsksTheEventAndWithoutOneEndsTheLogin) {
  Serve([&](TPeer& Peer) {
    ASSERT_EQ(Peer.Next(), REQUEST_LOGIN);
    TItems Items = Peer.Items();
    Peer.Reply(0);
    ASSERT_EQ(Peer.Next(), REQUEST_SESSIONPARAMS);
    Peer.Reply(0);
    Peer.Next();  // the logout
  });
  // The starting text shows that the event really ran and was passed an empty user name.
  std::string AskedUser = "unset";
  Remote->OnRemoteLogin = [&](TObject*, std::string& User, std::string& Password, bool& Continue) {
    AskedUser = User;
    User = "Guest";
    Password = "guestpw";
    Continue = true;
  };
  Remote->Open();
  EXPECT_EQ(AskedUser, "");
  EXPECT_EQ(Remote->CurrentRemoteUser(), "Guest");
  Remote->Close();
  // The thread has to be joined before Serve starts the next one.
  Server.join();

  // Without the event the login dialog hook is asked.
  Remote->OnRemoteLogin = nullptr;
  Serve([&](TPeer& Peer) {
    ASSERT_EQ(Peer.Next(), REQUEST_LOGIN);
    Peer.Reply(0);
    ASSERT_EQ(Peer.Next(), REQUEST_SESSIONPARAMS);
    Peer.Reply(0);
    Peer.Next();
  });
  SetRemoteLoginDialogHook([](std::string& User, std::string& Password) {
    User = "Dialog";
    Password = "dialogpw";
    return true;
  });
  Remote->Open();
  EXPECT_EQ(Remote->CurrentRemoteUser(), "Dialog");
  Remote->Close();
  Server.join();
  SetRemoteLoginDialogHook(nullptr);

  // No event and no dialog hook: the login is cancelled.
  int Shutdowns = 0;
  Remote->OnShutdown = [&](TObject*) { ++Shutdowns; };
  // The server only finishes the handshake and waits; the client gives up before it sends a login.
  Serve([](TPeer& Peer) { Peer.Next(); });
  EXPECT_THROW(Remote->Open(), EAbort);
  EXPECT_FALSE(Remote->Active());
  // Unlike an activation without a session name, this failure does call OnShutdown. The handler
  // was set after the earlier closes, so they are not counted.
  EXPECT_EQ(Shutdowns, 1);
}

TEST_F(RemoteSessionTest, AnUnreachableServerLeavesTheSessionInactive) {
  // The port is read before the listener closes, which leaves a port number nobody listens on.
  const int32_t Port = Listener.Port();
  Listener.Close();
  Remote->SetRemotePort(Port);
  int Startups = 0, Shutdowns = 0;
  Remote->OnStartup = [&](TObject*) { ++Startups; };
  Remote->OnShutdown = [&](TObject*) { ++Shutdowns; };
  // Encrypting with the built-in traffic password is warned of, once.
  Remote->SetRemoteEncryption(true);
  std::vector<std::string> Warnings;
  TEngineWarningHandler Previous =
      SetEngineWarningHandler([&](const std::string& Message) { Warnings.push_back(Message); });
  // Each attempt calls OnStartup and OnShutdown once, giving 2 and 2, while the warning appears
  // only on the first.
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    try {
      Remote->Open();
      ADD_FAILURE() << "connected";
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, QORVEL_REMOTECONNECT);
    }
  }
  // The handler refers to the local Warnings, so the previous one is put back before the test
  // ends.
  SetEngineWarningHandler(Previous);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_NE(Warnings[0].find("RemoteEncryptionPassword"), std::string::npos);
  EXPECT_EQ(Warnings[0].find(WireDefaultEncryptPassword), std::string::npos);  // never the password itself
  EXPECT_FALSE(Remote->Active());
  EXPECT_EQ(Startups, 2);
  EXPECT_EQ(Shutdowns, 2);
}

}  // namespace
}  // namespace qorvel
