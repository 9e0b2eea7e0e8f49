// Messages over real sockets on 127.0.0.1: a scripted peer thread speaks
// through the same message class as the side under test.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"

namespace qorvel {
namespace {

// The accept test at the end scales this value: 5 times for the wait, 1 second, and 15 times for
// the limit, 3 seconds.
constexpr int32_t ShortTimeOut = 200;  // milliseconds, for the stalled-peer cases
// Bounds the steps that are expected to succeed, so that a hang ends as a test failure after 10
// seconds.
constexpr int32_t LongTimeOut = 10000;

// Runs the side under test in the test body and its peer in a second thread. Listener must be open
// before either starts, and Release tells the peer thread that it may let its connections go.
class WireLoopback : public testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Listener.Port() then reports to Connect.
  void SetUp() override { ASSERT_TRUE(Listener.Open("127.0.0.1", 0)) << Listener.LastError(); }
  void TearDown() override {
    // Has to come before the join. The peer waits for this promise after its last script, and
    // joining first would hold each test up for the full 30 seconds.
    Release.set_value();
    if (Peer.joinable()) Peer.join();
  }

  // The peer accepts Connections connections in turn and runs Script on each;
  // after the script it keeps the connection open until the test ends.
  void StartPeer(std::function<void(TDataSocket&, int)> Script, int Connections = 1) {
    // A promise hands out its future once, and a second request throws, so a test can call
    // StartPeer only once.
    std::shared_future<void> Hold = Release.get_future().share();
    Peer = std::thread([this, Script, Connections, Hold] {
      std::vector<std::unique_ptr<TDataSocket>> Kept;
      for (int I = 0; I < Connections; ++I) {
        std::unique_ptr<TDataSocket> S = Listener.Accept(LongTimeOut);
        if (!S) {
          ADD_FAILURE() << "no connection " << I;
          return;
        }
        // Connections are served strictly one after the other: the next one is accepted when this
        // script has returned. The index lets a script choose its case.
        Script(*S, I);
        Kept.push_back(std::move(S));
      }
      // The limit ends the thread even if the promise is never fulfilled.
      Hold.wait_for(std::chrono::seconds(30));
    });
  }

  void Connect(TDataSocket& S) {
    ASSERT_TRUE(S.Open("", "127.0.0.1", Listener.Port(), "", LongTimeOut)) << S.LastError();
  }

  static TWireMessage Server() {
    TWireMessage M(TWireSide::wsServer);
    M.SetTimeOut(LongTimeOut);
    return M;
  }
  static TWireMessage Client(int32_t TimeOut = LongTimeOut) {
    TWireMessage M(TWireSide::wsClient);
    M.SetTimeOut(TimeOut);
    return M;
  }

  TDataListener Listener;
  std::thread Peer;
  std::promise<void> Release;
};

TEST_F(WireLoopback, FirstExchangePlainThenEncipheredAndCompressed) {
  StartPeer([](TDataSocket& S, int) {
    TWireCipher Cipher;  // both ends on the default traffic password
    TWireMessage M = Server();
    M.SetCipher(&Cipher);
    // Keeps this exchange in plain bytes although a cipher is already set. The client raises the
    // same flag, since neither side can read the other unless both agree.
    M.SetInitializingConnection(true);
    ASSERT_EQ(M.Receive(S), woReceived);
    M.BeginUnpack();
    EXPECT_EQ(M.GetReceivedCode(), 0);
    EXPECT_EQ(M.UnpackValue<int64_t>(), WireEngineVersion);
    // The client's wish for encryption arrives as the second item. It takes effect only once the
    // initializing flag is down, so the reply below still goes out plain.
    M.SetEncrypted(M.UnpackBoolean());
    M.SetPeerVersion(WireEngineVersion);
    M.SetResultCode(0);
    M.BeginPack();
    M.PackValue<int32_t>(4711);
    M.EndPack();
    ASSERT_TRUE(M.Send(S));
    // Must wait until the reply is sent, because the client still expects plain bytes until it has
    // read that reply.
    M.SetInitializingConnection(false);
    M.ShrinkBuffers();
    // Second exchange: enciphered both ways; echo the text back.
    ASSERT_EQ(M.Receive(S), woReceived);
    M.BeginUnpack();
    // Nothing set a level on this side; it was taken from the request's compression byte and is
    // used again for the reply.
    EXPECT_EQ(M.Compression(), 6);
    std::string Text;
    M.UnpackString(Text);
    M.SetResultCode(0);
    M.BeginPack();
    M.PackString(Text + "!");
    M.EndPack();
    EXPECT_EQ(M.SentHeader().Compression, 6);
    ASSERT_TRUE(M.Send(S));
  });
  TDataSocket S;
  Connect(S);
  TWireCipher Cipher;
  TWireMessage M = Client();
  M.SetCipher(&Cipher);
  M.SetEncrypted(true);
  M.SetCompression(6);
  M.SetInitializingConnection(true);
  M.SetRequestCode(0);
  M.BeginPack();
  M.PackValue<int64_t>(WireEngineVersion);
  M.PackBoolean(true);
  M.EndPack();
  ASSERT_TRUE(M.Send(S));
  ASSERT_EQ(M.Receive(S), woReceived);
  M.BeginUnpack();
  M.CheckForException("127.0.0.1");
  EXPECT_EQ(M.UnpackValue<int32_t>(), 4711);
  // From here both ends encipher. The flag must drop before the next request is packed, or the
  // peer would decipher plain bytes.
  M.SetInitializingConnection(false);

  // With its 4-byte length prefix the payload is 5004 bytes, well above the sizes for which a
  // level 6 message carries 60 or 61 in its compression byte.
  const std::string Long(5000, 'q');
  std::vector<int64_t> Sent, Received;
  // Both progress callbacks store what is still left, Total minus Done, so a complete transfer has
  // to end with 0.
  M.SetSendProgress([&](int64_t Done, int64_t Total) { Sent.push_back(Total - Done); });
  M.SetReceiveProgress([&](int64_t Done, int64_t Total) { Received.push_back(Total - Done); });
  M.SetRequestCode(150);
  M.BeginPack();
  M.PackString(Long);
  M.EndPack();
  EXPECT_EQ(M.SentHeader().Compression, 6);
  EXPECT_NE(M.GetSendBuffer()[20], 6);  // the compression byte travels enciphered
  ASSERT_TRUE(M.Send(S));
  ASSERT_EQ(M.Receive(S), woReceived);
  M.BeginUnpack();
  std::string Back;
  M.UnpackString(Back);
  EXPECT_EQ(Back, Long + "!");
  // Progress starts with nothing moved and ends with nothing left.
  ASSERT_GE(Sent.size(), 2u);
  ASSERT_GE(Received.size(), 2u);
  EXPECT_GT(Sent.front(), 0);
  EXPECT_EQ(Sent.back(), 0);
  EXPECT_GT(Received.front(), 0);
  EXPECT_EQ(Received.back(), 0);
}

// Two rounds on one connection: an engine error with its context, then a plain runtime_error. The
// peer catches each, packs it as a reply, and the client must raise an engine error from it.
TEST_F(WireLoopback, ErrorRepliesRaiseTheServersErrorOnTheClient) {
  StartPeer([](TDataSocket& S, int) {
    TWireMessage M = Server();
    for (int Round = 0; Round < 2; ++Round) {
      ASSERT_EQ(M.Receive(S), woReceived);
      M.BeginUnpack();
      try {
        if (Round == 0)
          DataEngine()->RaiseError(9729, {.TableName = "/data/sales/Orders.DAT", .IndexName = "ByDate", .Line = 2});
        throw std::runtime_error("disk on fire");
      } catch (const std::exception& E) {
        // The code travels in the header and the details as items. A plain exception has no engine
        // code, and the client sees it as QORVEL_REMOTEUNKNOWN with the original text.
        M.SetResultCode(TWireMessage::ExceptionResultCode(E));
        M.BeginPack();
        M.PackException(E);
        M.EndPack();
      }
      ASSERT_TRUE(M.Send(S));
    }
  });
  TDataSocket S;
  Connect(S);
  TWireMessage M = Client();
  for (int Round = 0; Round < 2; ++Round) {
    M.SetRequestCode(270);
    M.BeginPack();
    M.EndPack();
    ASSERT_TRUE(M.Send(S));
    ASSERT_EQ(M.Receive(S), woReceived);
    M.BeginUnpack();
    try {
      M.CheckForException("dbhost");
      ADD_FAILURE() << "no error raised";
    } catch (const EQORVELEngineError& E) {
      // The remote name is not sent by the peer. It is the name the client itself passed to
      // CheckForException.
      EXPECT_EQ(E.ErrorRemoteName, "dbhost");
      if (Round == 0) {
        EXPECT_EQ(E.ErrorCode, 9729);
        // The peer raised the error for a full path; directory and extension are gone by the time
        // it reaches the client.
        EXPECT_EQ(E.ErrorTableName, "Orders");
        EXPECT_EQ(E.ErrorIndexName, "ByDate");
        EXPECT_EQ(E.ErrorLine, 2);
      } else {
        EXPECT_EQ(E.ErrorCode, QORVEL_REMOTEUNKNOWN);
        EXPECT_EQ(E.ErrorMessage, "disk on fire");
      }
    }
  }
}

// The peer interrupts a half-packed reply twice to send callback messages, one with an answer and
// one without, and then finishes the reply. The same message object is used for all of it, hence
// the save and restore pairs.
TEST_F(WireLoopback, CallbackRepliesBeforeTheFinalReply) {
  StartPeer([](TDataSocket& S, int) {
    TWireMessage M = Server();
    ASSERT_EQ(M.Receive(S), woReceived);
    M.BeginUnpack();
    M.SetResultCode(0);
    M.BeginPack();
    M.PackValue<int32_t>(1);
    // A progress callback that wants its abort flag back...
    M.SaveReply();
    // Starts a new message in the same object. Without the SaveReply before it, the reply that
    // already holds the value 1 would be lost.
    M.BeginCallback(3);
    M.PackValue<int16_t>(50);
    M.PackBoolean(false);
    M.EndPack();
    ASSERT_TRUE(M.Send(S));
    ASSERT_EQ(M.Receive(S), woReceived);
    M.BeginUnpack();
    EXPECT_EQ(M.GetReceivedCode(), REQUEST_CALLBACKRESPONSE);
    // Kept in a local variable because it is needed again further down, when the final reply is
    // completed.
    const bool Abort = M.UnpackBoolean();
    M.RestoreReply();
    // ...and one that gets no answer.
    M.SaveReply();
    M.BeginCallback(2);
    M.PackValue<int16_t>(100);
    M.EndPack();
    ASSERT_TRUE(M.Send(S));
    M.RestoreReply();
    // Packing goes on behind the value saved earlier, so the final reply holds 1 and then the
    // abort flag, in the order the client reads them.
    M.PackBoolean(Abort);
    M.EndPack();
    ASSERT_TRUE(M.Send(S));
  });
  TDataSocket S;
  Connect(S);
  TWireMessage M = Client();
  M.SetRequestCode(500);
  M.BeginPack();
  M.EndPack();
  ASSERT_TRUE(M.Send(S));
  std::vector<uint16_t> Seen;
  // Reads messages until one is not a callback. Type 3 must be answered at once, as the peer is
  // blocked waiting for it; type 2 must not, as nobody would read the answer.
  for (;;) {
    ASSERT_EQ(M.Receive(S), woReceived);
    M.BeginUnpack();
    if (!M.IsCallbackReply()) break;
    const uint16_t Type = M.UnpackValue<uint16_t>();
    Seen.push_back(Type);
    if (Type == 3) {
      EXPECT_EQ(M.UnpackValue<int16_t>(), 50);
      M.SetRequestCode(REQUEST_CALLBACKRESPONSE);
      M.BeginPack();
      M.PackBoolean(true);
      M.EndPack();
      ASSERT_TRUE(M.Send(S));
    }
  }
  EXPECT_EQ(Seen, (std::vector<uint16_t>{3, 2}));
  EXPECT_EQ(M.GetResultCode(), 0);
  EXPECT_EQ(M.UnpackValue<int32_t>(), 1);
  EXPECT_TRUE(M.UnpackBoolean());  // the abort flag made the round trip
}

// Raw messages from a misbehaving peer: each case on its own connection.
TEST_F(WireLoopback, MalformedMessagesDropTheConnection) {
  // The valid message that the cases are made from: a 4-byte length and 8 characters give a
  // payload of 12, and 27 + 12 = 39 is rounded up to a total of 40.
  TWireMessage Builder = Client();
  Builder.BeginPack();
  Builder.PackString("abcdefgh");
  Builder.EndPack();
  const std::vector<uint8_t> Good(Builder.GetSendBuffer(), Builder.GetSendBuffer() + Builder.SendSize());
  // Returns a copy of the valid message with four bytes replaced. The offsets used are 16 for the
  // total size, 23 for the payload size and 27 for the first item's length.
  auto With = [&](int Offset, int32_t Value) {
    std::vector<uint8_t> B = Good;
    std::memcpy(B.data() + Offset, &Value, 4);
    return B;
  };
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TWireOutcome Outcome;  // of Receive
    TWireFailure Failure;
    bool RaisesOnUnpack;  // the header passed; the payload check raises 15002
    bool RaisesOnItem;    // BeginUnpack passes; reading the item raises 15002
  };
  std::vector<uint8_t> Foreign = Good;
  Foreign[0] ^= 0x80;
  // The numbers sit just past a limit where possible: a payload of 14 where 13 bytes fit between
  // header and end, and an item length of 9 where 8 bytes follow the prefix.
  const std::vector<Case> Cases = {
      {"total below 32", With(16, 24), woFailed, TWireFailure::wfBadSize, false, false},
      {"total not a multiple of 8", With(16, 44), woFailed, TWireFailure::wfBadSize, false, false},
      {"total over the maximum", With(16, 1 << 16), woFailed, TWireFailure::wfBadSize, false, false},
      {"negative total", With(16, -8), woFailed, TWireFailure::wfBadSize, false, false},
      {"foreign signature", Foreign, woFailed, TWireFailure::wfSignature, false, false},
      {"payload past the total", With(23, 40 - 27 + 1), woReceived, TWireFailure::wfNone, true, false},
      {"negative item length", With(27, -5), woReceived, TWireFailure::wfNone, false, true},
      {"item past the payload", With(27, 9), woReceived, TWireFailure::wfNone, false, true},
  };
  StartPeer([Cases](TDataSocket& S, int I) { S.SendAll(Cases[I].Bytes.data(), Cases[I].Bytes.size(), WireDeadlineAfter(LongTimeOut)); },
            static_cast<int>(Cases.size()));
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TDataSocket S;
    Connect(S);
    TWireMessage M = Client();
    // Set before Receive, because the total of 65536 has to be refused from the header alone.
    M.SetMaxMessageSize(4096);
    ASSERT_EQ(M.Receive(S), C.Outcome);
    EXPECT_EQ(M.LastFailure(), C.Failure);
    if (C.Outcome != woReceived) continue;
    try {
      M.BeginUnpack();
      // Reached only if BeginUnpack did not raise, so a case that should have failed there is
      // caught here.
      EXPECT_FALSE(C.RaisesOnUnpack);
      uint8_t Item[16];
      M.Unpack(Item, sizeof(Item));
      EXPECT_FALSE(C.RaisesOnItem);
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, QORVEL_UNCOMPRESS);
      EXPECT_TRUE(C.RaisesOnUnpack || C.RaisesOnItem);
    }
  }
}

TEST_F(WireLoopback, HeaderBytesArrivingPieceByPieceAreCollected) {
  TWireMessage Builder = Client();
  Builder.BeginPack();
  Builder.PackString("split");
  Builder.EndPack();
  const std::vector<uint8_t> Bytes(Builder.GetSendBuffer(), Builder.GetSendBuffer() + Builder.SendSize());
  StartPeer([Bytes](TDataSocket& S, int) {
    // Sends each byte by itself, with a pause after each of the first 21. That makes it likely
    // that the signature and the total size reach the receiver in many small reads.
    for (size_t I = 0; I < Bytes.size(); ++I) {
      S.SendAll(&Bytes[I], 1, WireDeadlineAfter(LongTimeOut));
      if (I < 21) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  TDataSocket S;
  Connect(S);
  TWireMessage M = Server();
  ASSERT_EQ(M.Receive(S), woReceived);
  M.BeginUnpack();
  std::string Text;
  M.UnpackString(Text);
  EXPECT_EQ(Text, "split");
}

TEST_F(WireLoopback, StalledPeerHitsTheDeadline) {
  TWireMessage Builder = Client();
  Builder.BeginPack();
  Builder.PackString(std::string(100, 's'));
  Builder.EndPack();
  const std::vector<uint8_t> Bytes(Builder.GetSendBuffer(), Builder.GetSendBuffer() + Builder.SendSize());
  // Nothing; part of the signature; the header only; all but the last byte.
  const std::vector<size_t> Sent = {0, 10, 20, Bytes.size() - 1};
  // The fixture keeps the connections open after this send. The receiver therefore meets silence
  // and not a closed connection, and the failure has to be a timeout.
  StartPeer([Bytes, Sent](TDataSocket& S, int I) { S.SendAll(Bytes.data(), Sent[I], WireDeadlineAfter(LongTimeOut)); }, 4);
  for (size_t Count : Sent) {
    SCOPED_TRACE(Count);
    TDataSocket S;
    Connect(S);
    TWireMessage M = Client(ShortTimeOut);
    // A wait that brings no byte at all is reported as woNoData, so a caller can tell an idle
    // connection from a message that broke off. The failure reason is a timeout in both cases.
    EXPECT_EQ(M.Receive(S), Count == 0 ? woNoData : woFailed);
    EXPECT_EQ(M.LastFailure(), TWireFailure::wfTimeout);
  }
}

TEST_F(WireLoopback, DroppedConnectionFailsReceiveAndSend) {
  StartPeer([](TDataSocket& S, int) { S.Close(); });
  TDataSocket S;
  Connect(S);
  TWireMessage M = Client();
  EXPECT_EQ(M.Receive(S), woFailed);
  EXPECT_EQ(M.LastFailure(), TWireFailure::wfClosed);
  // The first sends may still land in the socket buffer; soon one fails,
  // and no signal kills the process.
  std::vector<uint8_t> Data(60000, 7);
  M.BeginPack();
  M.Pack(Data.data(), static_cast<int32_t>(Data.size()));
  M.EndPack();
  bool Failed = false;
  // Sends the same finished message again and again. At 60032 bytes each, 200 rounds come to about
  // 12 MB, far more than the first sends can hide in buffers.
  for (int I = 0; I < 200 && !Failed; ++I) Failed = !M.Send(S);
  EXPECT_TRUE(Failed);
  EXPECT_NE(M.LastSendResult(), TSocketResult::srOK);
}

TEST_F(WireLoopback, StopFlagEndsAWait) {
  // An empty script: the peer accepts and stays silent, so nothing but the flag can end the wait
  // before the 10 second limit.
  StartPeer([](TDataSocket&, int) {});
  TDataSocket S;
  Connect(S);
  std::atomic<bool> Stop{false};
  TWireMessage M = Server();
  M.SetStopFlag(&Stop);
  std::thread Raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Stop = true;
  });
  EXPECT_EQ(M.Receive(S), woFailed);
  EXPECT_EQ(M.LastFailure(), TWireFailure::wfStopped);
  Raiser.join();
  // Another thread breaking the connection ends a wait the same way.
  TWireMessage M2 = Server();
  // M2 is a new message without a stop flag, since Stop is still true and would end the wait by
  // itself. It waits on the same socket, which the stopped wait left connected.
  std::thread Breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    S.Shutdown();
  });
  EXPECT_EQ(M2.Receive(S), woFailed);
  Breaker.join();
  EXPECT_FALSE(S.Connected());
}

TEST(WireSocket, ConnectFailuresAreReported) {
  // Opening and closing a listener yields a port number that was free a moment ago, so a
  // connection to it should be refused.
  TDataListener Probe;
  ASSERT_TRUE(Probe.Open("127.0.0.1", 0));
  const uint16_t Port = Probe.Port();
  Probe.Close();  // nobody listens there now
  TDataSocket S;
  EXPECT_FALSE(S.Open("", "127.0.0.1", Port, "", 2000));
  EXPECT_NE(S.LastError(), 0);
  EXPECT_FALSE(S.Connected());
  EXPECT_FALSE(S.Open("", "", Port, "", 2000));  // neither host nor address
  EXPECT_FALSE(S.Open("", "not-an-address", Port, "", 2000));
}

TEST(WireSocket, HostNamesResolveForIPv4) {
  TDataListener L;
  ASSERT_TRUE(L.Open("127.0.0.1", 0));
  std::thread Acceptor([&] { auto Peer = L.Accept(LongTimeOut); EXPECT_NE(Peer, nullptr); });
  TDataSocket S;
  EXPECT_TRUE(S.Open("localhost", "", L.Port(), "", LongTimeOut)) << S.LastError();
  EXPECT_EQ(S.RemoteAddress(), "127.0.0.1");
  Acceptor.join();
}

// A shutdown from another thread that races the owner's close must never
// reach the descriptor number once the close has let it go: by then it may
// belong to an unrelated connection or file.
TEST(WireSocket, ShutdownRacingCloseLeavesReusedDescriptorsAlone) {
  TDataListener L;
  ASSERT_TRUE(L.Open("127.0.0.1", 0));
  TDataSocket S;
  std::atomic<bool> Done{false};
  std::thread Breaker([&] {
    while (!Done.load()) S.Shutdown();
  });
  int Hit = 0;
  for (int I = 0; I < 10000 && Hit == 0; ++I) {
    // A shutdown from the other thread may also spoil an Open. Such a round proves nothing and is
    // skipped.
    if (!S.Open("", "127.0.0.1", L.Port(), "", LongTimeOut)) continue;
    std::unique_ptr<TDataSocket> Accepted = L.Accept(LongTimeOut);
    S.Close();
    // The freed number goes to the next descriptor made: a pair nobody
    // else may touch.
    int Pair[2];
    // The system gives out the lowest free descriptor numbers, so the pair is expected to take
    // over the number that Close has just released.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    // Gives the other thread time to make its shutdown calls while the pair holds that number.
    for (int K = 0; K < 20; ++K) std::this_thread::yield();
    // A stray shutdown on this end would make the send fail. The flags turn a broken pipe into an
    // error code and keep a full buffer from blocking.
    if (send(Pair[0], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) ++Hit;
    close(Pair[0]);
    close(Pair[1]);
  }
  Done = true;
  Breaker.join();
  EXPECT_EQ(Hit, 0);
}

// Two threads waiting on one listener both see the single connection come
// in; the one that loses the race for it still returns at its deadline.
TEST(WireSocket, AcceptKeepsItsDeadlineWhenAnotherThreadTakesTheConnection) {
  TDataListener L;
  ASSERT_TRUE(L.Open("127.0.0.1", 0));
  std::atomic<int> Got{0};
  auto Wait = [&] {
    if (L.Accept(ShortTimeOut * 5) != nullptr) ++Got;
  };
  auto A = std::async(std::launch::async, Wait);
  auto B = std::async(std::launch::async, Wait);
  TDataSocket S;
  ASSERT_TRUE(S.Open("", "127.0.0.1", L.Port(), "", LongTimeOut));
  const auto Limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ShortTimeOut * 15);
  // Both waits share one absolute limit, so together they take at most 3 seconds. Each Accept has
  // a deadline of 1 second, which leaves room for a slow machine.
  const bool InTime = A.wait_until(Limit) == std::future_status::ready && B.wait_until(Limit) == std::future_status::ready;
  if (!InTime) {
    // Let a waiter stuck inside accept go before the futures are joined.
    TDataSocket Release;
    Release.Open("", "127.0.0.1", L.Port(), "", LongTimeOut);
    A.wait();
    B.wait();
  }
  EXPECT_TRUE(InTime);
  EXPECT_GE(Got.load(), 1);
}

}  // namespace
}  // namespace qorvel
