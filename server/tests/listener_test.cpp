/*
 * Tests the socket listener with plain loopback clients and small handlers that run on its
 * threads. A handler holds its thread until its connection ends, and the tests use this to control
 * how many threads are busy, idle or over the limit. They also check that stopping breaks open
 * connections, that start and stop can be repeated, and that a failed start raises and leaves the
 * listener inactive.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/sysutils.h"

namespace qorvel {
namespace {

// The caller owns the returned socket and closes it. The port is converted to network byte order,
// as sockaddr_in requires.
int ConnectTo(int32_t Port) {
  int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  return S;
}

// Reads one byte with a deadline: the byte, 0 for an orderly close, -1 when
// nothing came.
int ReadByte(int S) {
  // Five seconds, so a missing answer fails the test instead of hanging it.
  timeval T{5, 0};
  ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
  char C = 0;
  ssize_t N = ::recv(S, &C, 1, 0);
  // The cast to unsigned char keeps bytes above 127 from turning negative and being taken for the
  // -1 of a failed read.
  return N == 1 ? static_cast<unsigned char>(C) : (N == 0 ? 0 : -1);
}

// Echoes one byte plus one, then waits for the peer to close.
void EchoOnce(int Socket, const std::string& Address) {
  EXPECT_EQ(Address, "127.0.0.1");
  char C = 0;
  if (::recv(Socket, &C, 1, 0) != 1) return;
  C = static_cast<char>(C + 1);
  ::send(Socket, &C, 1, MSG_NOSIGNAL);
  // Holding the connection open keeps this thread busy, which the thread counts and the connection
  // limit in the tests rely on.
  while (::recv(Socket, &C, 1, 0) > 0) {
  }
}

// Up to 30 s: a loaded machine under the sanitizers can be slow to start
// a thread; a condition that holds returns at once.
template <typename F>
bool Eventually(F Condition) {
  for (int I = 0; I < 3000; ++I) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Listener, ServesConnectionsAndKeepsOnlyItsCacheOfIdleThreads) {
  TListener L(EchoOnce);
  // One idle thread may be kept and up to 100 connections are allowed, so the three clients below
  // all get served.
  L.Start("127.0.0.1", 0, 1, 100);
  ASSERT_GT(L.BoundPort(), 0);
  std::vector<int> Clients;
  for (int I = 0; I < 3; ++I) {
    Clients.push_back(ConnectTo(L.BoundPort()));
    char C = static_cast<char>('a' + I);
    ASSERT_EQ(::send(Clients.back(), &C, 1, MSG_NOSIGNAL), 1);
    // Client 0 sends 'a' and gets 'b', client 1 sends 'b' and gets 'c'.
    EXPECT_EQ(ReadByte(Clients.back()), 'b' + I);
  }
  EXPECT_EQ(L.ThreadCount(), 3) << "one thread per open connection";
  // Closing ends the read loops in the three handlers. One thread stays as the cache and two end,
  // which takes a moment, hence the polling.
  for (int C : Clients) ::close(C);
  EXPECT_TRUE(Eventually([&] { return L.ThreadCount() == 1; })) << "idle threads beyond the cache end";
  EXPECT_EQ(L.IdleThreadCount(), 1);

  int Again = ConnectTo(L.BoundPort());
  char C = 'x';
  ::send(Again, &C, 1, MSG_NOSIGNAL);
  EXPECT_EQ(ReadByte(Again), 'y') << "the cached thread serves the next connection";
  ::close(Again);
  L.Stop();
  EXPECT_FALSE(L.Active());
}

TEST(Listener, RefusesConnectionsBeyondItsLimit) {
  TListener L(EchoOnce);
  L.Start("", 0, 2, 1);
  int First = ConnectTo(L.BoundPort());
  char C = 'a';
  ::send(First, &C, 1, MSG_NOSIGNAL);
  // The answer proves that the first connection is being served and fills the limit of 1 before
  // the second one arrives.
  EXPECT_EQ(ReadByte(First), 'b');
  int Second = ConnectTo(L.BoundPort());
  EXPECT_EQ(ReadByte(Second), 0) << "closed at once";
  ::close(Second);
  ::close(First);
}

TEST(Listener, StopBreaksOpenConnectionsAndJoinsEveryThread) {
  std::atomic<int> Served{0};
  // The clients stay open and silent, so these reads can end only when Stop breaks the
  // connections.
  TListener L([&](int Socket, const std::string&) {
    char C = 0;
    while (::recv(Socket, &C, 1, 0) > 0) {
    }
    ++Served;
  });
  L.Start("127.0.0.1", 0, 10, 100);
  int A = ConnectTo(L.BoundPort()), B = ConnectTo(L.BoundPort());
  // Both connections need a running thread before the stop, or Served could fall short of 2.
  EXPECT_TRUE(Eventually([&] { return L.ThreadCount() == 2; }));
  L.Stop();
  EXPECT_EQ(Served, 2) << "both handlers left their reads before Stop returned";
  EXPECT_EQ(ReadByte(A), 0);
  ::close(A);
  ::close(B);

  // The port can be taken again at once, and a start twice is one start.
  L.Start("127.0.0.1", 0, 1, 10);
  int32_t Port = L.BoundPort();
  // Port 0 would bind a new port if this start took effect; an unchanged port shows that it was
  // ignored.
  L.Start("127.0.0.1", 0, 1, 10);
  EXPECT_EQ(L.BoundPort(), Port);
  L.Stop();
  L.Stop();
}

TEST(Listener, ABadAddressOrABusyPortRaises) {
  TListener L(EchoOnce), Other(EchoOnce);
  EXPECT_THROW(L.Start("not an address", 0, 1, 1), Exception);
  // The failed start leaves the listener usable, so the same object can now start properly and
  // occupy a port for the next check.
  L.Start("127.0.0.1", 0, 1, 1);
  EXPECT_THROW(Other.Start("127.0.0.1", L.BoundPort(), 1, 1), Exception);
  EXPECT_FALSE(Other.Active());
}

}  // namespace
}  // namespace qorvel
