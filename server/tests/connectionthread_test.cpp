/*
 * Drives a connection thread over real loopback sockets: a listener hands each accepted socket to
 * an echo handler, and a client-side wire message sends requests and reads the replies. Errors
 * raised while handling a request come back as result codes on a connection that stays usable,
 * whereas malformed bytes end it. The remaining tests stop the listener under a connected client
 * and limit how many clients may be in their handshake at once.
 */
#include "server/connectionthread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "server/listener.h"

namespace qorvel {
namespace {

// Request 3 answers with its one int32 item doubled; request 2 fails with
// an engine error.
class TEchoThread : public TBaseThread {
public:
  using TBaseThread::TBaseThread;

protected:
  void HandleReceive(uint16_t RequestCode, bool Callback) override {
    if (RequestCode == 3) {
      // The item is read before the reply is begun, as request and reply go through the same
      // Wire() message. An item of another size raises here, so no reply items have been packed
      // yet.
      int32_t V = Wire().UnpackValue<int32_t>();
      Wire().SetResultCode(0);
      Wire().BeginPack();
      Wire().PackValue<int32_t>(V * 2);
      Wire().EndPack();
    } else if (RequestCode == 2) {
      TErrorContext Context;
      Context.DatabaseName = "Sales";
      // The raise leaves the handler without packing a reply; the code and the database name still
      // reach the client as an error reply.
      DataEngine()->RaiseError(QORVEL_REMOTENODB, Context);
    } else {
      // Codes not handled here fall through to the base class, which answers
      // QORVEL_REMOTEINVREQUEST.
      TBaseThread::HandleReceive(RequestCode, Callback);
    }
  }
};

class ConnectionThreadTest : public testing::Test {
protected:
  void SetUp() override {
    Settings.TimeOutMs = 5000;
    Settings.MaxMessageSize = 1 << 20;
    // Port 0 lets the system pick a free port, so the client has to ask BoundPort() for it after
    // the start.
    L.Start("127.0.0.1", 0, 2, 10);
    ASSERT_TRUE(Client.Open("", "127.0.0.1", static_cast<uint16_t>(L.BoundPort()), "", 5000));
    Wire.SetTimeOut(5000);
    Wire.SetInitializingConnection(true);
  }
  // Sends one request and leaves Wire at the first reply item for the caller to unpack. It also
  // returns 0 when nothing was received, so tests that expect 0 go on to check a value.
  uint16_t Exchange(uint16_t Code, const std::function<void(TWireMessage&)>& Build = {}) {
    Wire.SetRequestCode(Code);
    Wire.BeginPack();
    if (Build) Build(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(Client));
    if (Wire.Receive(Client) != woReceived) return 0;
    Wire.BeginUnpack();
    return Wire.GetResultCode();
  }

  // Settings and Stop are declared before L and so destroyed after it, because the listener's
  // handler uses both.
  TConnectionSettings Settings;
  std::atomic<bool> Stop{false};
  TListener L{[this](int Socket, const std::string& Address) {
    TEchoThread Thread(Settings, &Stop);
    Thread.Serve(Socket, Address);
  }};
  TDataSocket Client;
  TWireMessage Wire{TWireSide::wsClient};
};

TEST_F(ConnectionThreadTest, RepliesAnswerErrorsAndUnknownRequestsOnOneConnection) {
  EXPECT_EQ(Exchange(3, [](TWireMessage& M) { M.PackValue<int32_t>(21); }), 0);
  EXPECT_EQ(Wire.UnpackValue<int32_t>(), 42);
  EXPECT_EQ(Exchange(2), QORVEL_REMOTENODB);
  TWireErrorInfo Info = Wire.UnpackErrorItems();
  EXPECT_EQ(Info.DatabaseName, "Sales");
  EXPECT_EQ(Exchange(999), QORVEL_REMOTEINVREQUEST) << "no handler";
  EXPECT_EQ(Exchange(3, [](TWireMessage& M) { M.PackValue<int16_t>(1); }), QORVEL_UNCOMPRESS)
      << "an item of the wrong size is an error reply, not a crash";
  EXPECT_EQ(Exchange(3, [](TWireMessage& M) { M.PackValue<int32_t>(4); }), 0) << "and the connection lives on";
  EXPECT_EQ(Wire.UnpackValue<int32_t>(), 8);
}

// 64 bytes of 0x5A do not form a message. The client sees its connection end, while the listener
// itself stays active.
TEST_F(ConnectionThreadTest, AMalformedMessageClosesTheConnection) {
  uint8_t Garbage[64];
  std::memset(Garbage, 0x5A, sizeof Garbage);
  ASSERT_EQ(::send(Client.Handle(), Garbage, sizeof Garbage, MSG_NOSIGNAL), 64);
  EXPECT_NE(Wire.Receive(Client), woReceived);
  EXPECT_EQ(L.Active(), true);
}

TEST_F(ConnectionThreadTest, StopWhileAClientIsConnectedEndsItsThread) {
  // A completed exchange proves that the connection thread is running, so the stop meets a
  // connection being served and not one still waiting to be accepted.
  EXPECT_EQ(Exchange(3, [](TWireMessage& M) { M.PackValue<int32_t>(1); }), 0);
  Stop = true;
  L.Stop();  // returns only when the connection thread has ended
  EXPECT_NE(Wire.Receive(Client), woReceived);
}

TEST_F(ConnectionThreadTest, ConnectionsStillInTheirHandshakeAreCapped) {
  std::atomic<int32_t> Handshaking{0};
  TConnectionSettings Capped = Settings;
  Capped.Handshaking = &Handshaking;
  Capped.MaxHandshaking = 1;
  // The short deadline lets the silent client be dropped well within the 5 seconds that Other
  // waits.
  Capped.HandshakeTimeOutMs = 300;
  TListener Guarded([&](int Socket, const std::string& Address) {
    TEchoThread Thread(Capped, &Stop);
    Thread.Serve(Socket, Address);
  });
  Guarded.Start("127.0.0.1", 0, 2, 10);
  const auto Port = static_cast<uint16_t>(Guarded.BoundPort());
  // A client that connects and says nothing fills the cap.
  TDataSocket Silent;
  ASSERT_TRUE(Silent.Open("", "127.0.0.1", Port, "", 5000));
  // Waits up to 200 × 5 ms = 1 s until the silent client is counted; otherwise the second client
  // could take the only place first.
  for (int I = 0; I < 200 && Handshaking.load() == 0; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TDataSocket Refused;
  ASSERT_TRUE(Refused.Open("", "127.0.0.1", Port, "", 5000));
  TWireMessage Other(TWireSide::wsClient);
  Other.SetTimeOut(5000);
  EXPECT_NE(Other.Receive(Refused), woReceived) << "closed while another handshake is pending";
  // The silent one is dropped at its handshake deadline, which frees the cap.
  EXPECT_NE(Other.Receive(Silent), woReceived);
  // The client can see the close before the other thread has lowered the count, so the count is
  // polled instead of read once.
  for (int I = 0; I < 200 && Handshaking.load() != 0; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Handshaking.load(), 0);
  Guarded.Stop();
}

}  // namespace
}  // namespace qorvel
