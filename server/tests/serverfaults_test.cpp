// Faults the stress harness found in the server, each shown on a real
// server with remote clients.
#include "mainrequestfixture.h"

#include <atomic>
#include <thread>

#include "cursor/tests/cursorfixture.h"

namespace qorvel::servertest {
namespace {

class ServerFaultsTest : public MainRequestTest {
protected:
  // A table "keyed" of one integer field, its primary key, made through C.
  static std::unique_ptr<TDataCursor> Keyed(TDataDirectory* D) {
    TFieldDefinition Field;
    Field.FieldNum = 1;
    Field.FieldName = "ID";
    Field.DataType = QORVEL_INTEGER;
    Field.DataSize = 4;
    Field.Offset = 25;
    std::vector<TIndexDefinition> Indexes(32);
    Indexes[0] = MakeIndex("pk", {{1, false}}, true);
    Indexes[TextIndexSlot] = TDataTable::DefaultTextIndexDefinition();
    {
      TDataCursor Made(D, false);
      Made.SetTableName("keyed");
      Made.SetExclusive(true);
      Made.CreateTable(0, 1, 0, false, "", "", 1024, 512, 0, nullptr, TByteSet{}, TByteSet{}, false, 1, &Field, 0,
                       Indexes, false);
    }
    auto C = std::make_unique<TDataCursor>(D, false);
    C->SetTableName("keyed");
    C->OpenCursor(false, false);
    return C;
  }
};

// Rows appended in a transaction that is rolled back are gone, also after
// a commit that asked to keep its locks: the server ends a transaction at
// every commit, and the client's database must agree, or it skips the next
// start and its changes are committed at once.
TEST_F(ServerFaultsTest, RolledBackAppendsAreGoneAfterAnEarlierCommit) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  for (bool WithKey : {false, true}) {
  SCOPED_TRACE(WithKey ? "keyed" : "plain");
  std::unique_ptr<TDataCursor> A = WithKey ? Keyed(D) : OpenNums(D);
  const int32_t Count = A->GetRecordCount();
  std::vector<uint8_t> Record(A->RecordSize());
  D->StartTransaction(false, nullptr);
  D->CommitTransaction(false, false, false);
  EXPECT_FALSE(D->InTransaction());
  D->StartTransaction(false, nullptr);
  for (int32_t V = 100; V < 110; ++V) {
    A->InitRecord(Record.data());
    Record[25] = 1;
    std::memcpy(Record.data() + 26, &V, 4);
    A->AppendRecord(Record.data(), false, true, false, false, false);
  }
  D->RollbackTransaction(false);
  const uint16_t Fields[1] = {1};
  const int32_t Wanted = 105;
  std::memcpy(Record.data() + 26, &Wanted, 4);
  EXPECT_FALSE(A->Locate(1, Fields, Record.data(), false, 0, nullptr));
  EXPECT_EQ(A->GetRecordCount(), Count);
  }
}

// A server that stops for good while one client waits for the transaction
// lock of another, idle one: the idle session ends first, so the waiting
// request gets its lock and the stop does not sit out the lock's long
// retries.
TEST_F(ServerFaultsTest, AStopForGoodDoesNotWaitOutAnIdleSessionsTransaction) {
  TDataSession& Holder = LoggedIn();
  TDataDirectory* Held = OpenRemote(Holder);
  Held->StartTransaction(false, nullptr);
  TDataSession& Waiter = LoggedIn();
  TDataDirectory* Waiting = OpenRemote(Waiter);
  std::atomic<bool> Sent{false};
  std::thread Client([&] {
    Sent = true;
    try {
      Waiting->StartTransaction(false, nullptr);
    } catch (const std::exception&) {
    }
  });
  ASSERT_TRUE(Eventually([&] { return Sent.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request waits on the server
  std::atomic<bool> Stopped{false};
  std::thread Stop([&] {
    Server.reset();
    Stopped = true;
  });
  const bool InTime = Eventually([&] { return Stopped.load(); });
  Stop.join();
  Client.join();
  EXPECT_TRUE(InTime) << "the stop waited for the lock's retries";
}

// A client that frees its session object in the middle of a transaction
// can never come back to it, so the server must not keep it as a dead
// session: kept, it would hold the database's transaction lock (and its
// uncommitted rows) until the dead-session check removes it, hours later
// by default, and every other client's transaction would fail meanwhile.
TEST_F(ServerFaultsTest, AFreedClientSessionEndsItsServerSessionAndItsTransaction) {
  TDataSession& Holder = LoggedIn();
  TDataDirectory* Held = OpenRemote(Holder);
  std::unique_ptr<TDataCursor> A = OpenNums(Held);
  const int32_t Count = A->GetRecordCount();
  Held->StartTransaction(false, nullptr);
  std::vector<uint8_t> Record(A->RecordSize());
  A->InitRecord(Record.data());
  Record[25] = 1;
  const int32_t V = 77;
  std::memcpy(Record.data() + 26, &V, 4);
  A->AppendRecord(Record.data(), false, true, false, false, false);
  A.reset();
  TDataSession& Other = LoggedIn();
  ASSERT_EQ(Server->GetServerSessionCount(), 2);
  // Freed as an exception unwinding the client's code frees it: no
  // rollback, no logout.
  std::erase_if(Clients, [&](const std::unique_ptr<TDataSession>& C) { return C.get() == &Holder; });
  EXPECT_TRUE(Eventually([&] { return Server->GetServerSessionCount() == 1; })) << "the freed session stayed";
  TDataDirectory* D = OpenRemote(Other);
  D->StartTransaction(false, nullptr);
  std::unique_ptr<TDataCursor> B = OpenNums(D);
  EXPECT_EQ(B->GetRecordCount(), Count) << "the uncommitted row outlived its session";
  D->CommitTransaction(false, false, false);
}

// Sessions are counted while others are made and freed (the dead-session
// timer and the administrators' questions do so at any time): a scan must
// not touch a session whose constructor or destructor is running, and
// unlocking one session must not read what making another one writes. The
// thread sanitizer sees these faults.
TEST_F(ServerFaultsTest, SessionsAreCountedWhileOthersComeAndGo) {
  std::atomic<bool> Done{false};
  std::thread Counter([&] {
    while (!Done.load()) {
      Server->GetServerSessionCount();
      Server->GetConnectedServerSessionCount();
      Server->Sessions().CheckForDeadServerSessions();
    }
  });
  // Two clients at once: one's session is made while the other's is
  // unlocked after its reply.
  auto Churn = [&] {
    for (int I = 0; I < 10; ++I) {
      TDataSession C(DataEngine());
      C.SetIsRemote(true);
      C.FAddress = "127.0.0.1";
      C.FPort = Server->MainPort();
      C.SetTimeOut(5);
      C.SetEncryptPassword("traffic");
      C.SetUserName("bob");
      C.SetPassword("secret");
      C.Connect();
      C.Login();
      C.SetSessionParams();
      C.Logout();
    }
  };
  std::thread Other(Churn);
  Churn();
  Other.join();
  Done = true;
  Counter.join();
  EXPECT_TRUE(Eventually([&] { return Server->GetServerSessionCount() == 0; }));
}

}  // namespace
}  // namespace qorvel::servertest
