/*
 * Opens TCP connections over IPv4, accepts them, and moves byte blocks across them under a
 * deadline. An outgoing socket is resolved and connected in Open; an incoming one is wrapped by
 * the listener's Accept. After that, SendAll and ReceiveAll both loop over WaitFor, which polls
 * the handle, and then make one non-blocking transfer of at most SocketChunkSize bytes. The shared
 * state is the handle, which is -1 when closed, the FShutdown flag and the last error number.
 * Close and Shutdown take the same lock, so a handle is not closed while Shutdown is using it.
 */
#include "engine/wire/wiresocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qorvel {

namespace {

// Waits are cut into slices this long when a stop flag has to be watched.
constexpr int64_t StopSliceMs = 100;

// Turns off Nagle's delay, so a small message leaves at once instead of waiting for earlier data
// to be acknowledged. The result is ignored: a socket without the option still works.
void SetNoDelay(int Handle) {
  int One = 1;
  ::setsockopt(Handle, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
}

// Rounds down to whole milliseconds and stops at 0, because poll takes a negative timeout as "wait
// forever".
int64_t MillisecondsLeft(TWireDeadline Deadline) {
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TWireClock::now()).count();
  return Left < 0 ? 0 : Left;
}

// Resolves Host or Address with Port or Service to an IPv4 socket address.
bool Resolve(const std::string& Host, const std::string& Address, uint16_t Port,
             const std::string& Service, sockaddr_in& Out, int& Error) {
  std::memset(&Out, 0, sizeof(Out));
  Out.sin_family = AF_INET;
  Out.sin_port = htons(Port);
  // Address wins over Host when both are given.
  const std::string& Name = Address.empty() ? Host : Address;
  if (Name.empty()) {
    Error = EHOSTUNREACH;
    return false;
  }
  // A numeric address with no service name needs no resolver call.
  if (Service.empty() && ::inet_pton(AF_INET, Name.c_str(), &Out.sin_addr) == 1) return true;
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  // Address must be numeric, so this keeps the resolver from looking it up as a host name.
  if (!Address.empty()) Hints.ai_flags = AI_NUMERICHOST;
  addrinfo* List = nullptr;
  if (::getaddrinfo(Name.c_str(), Service.empty() ? nullptr : Service.c_str(), &Hints, &List) != 0 ||
      List == nullptr) {
    // getaddrinfo reports its own codes, not errno values, so one errno value stands for every
    // lookup failure.
    Error = EHOSTUNREACH;
    return false;
  }
  const auto* Found = reinterpret_cast<const sockaddr_in*>(List->ai_addr);
  Out.sin_addr = Found->sin_addr;
  // Only the first result is used. With a service name its port replaces Port, which was stored
  // above.
  if (!Service.empty()) Out.sin_port = Found->sin_port;
  ::freeaddrinfo(List);
  return true;
}

}  // namespace

// A negative timeout counts as 0, giving a deadline of now: the wait then polls once and gives up.
TWireDeadline WireDeadlineAfter(int64_t Milliseconds) {
  return TWireClock::now() + std::chrono::milliseconds(Milliseconds < 0 ? 0 : Milliseconds);
}

TDataSocket::TDataSocket(int Handle) : FHandle(Handle) {
  if (Handle >= 0) SetNoDelay(Handle);
}

TDataSocket::~TDataSocket() { Close(); }

// Connects without blocking so that TimeoutMs can bound the wait. The new handle stays local until
// the connection stands, so after any failure FHandle is still the -1 that Close left, and each
// error path closes the local handle itself.
bool TDataSocket::Open(const std::string& Host, const std::string& Address, uint16_t Port,
                       const std::string& Service, int32_t TimeoutMs) {
  Close();
  // Shutdown leaves this flag set, and WaitFor would report srClosed on the new connection if it
  // stayed.
  FShutdown = false;
  sockaddr_in Peer;
  if (!Resolve(Host, Address, Port, Service, Peer, FLastError)) return false;
  int Handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Handle < 0) {
    FLastError = errno;
    return false;
  }
  int Rc = ::connect(Handle, reinterpret_cast<const sockaddr*>(&Peer), sizeof(Peer));
  if (Rc != 0 && errno != EINPROGRESS) {
    FLastError = errno;
    ::close(Handle);
    return false;
  }
  // The connect is still in progress; poll reports the socket writable once it has finished, well
  // or badly.
  if (Rc != 0) {
    TWireDeadline Deadline = WireDeadlineAfter(TimeoutMs);
    for (;;) {
      pollfd P{Handle, POLLOUT, 0};
      int N = ::poll(&P, 1, static_cast<int>(MillisecondsLeft(Deadline)));
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) {
        FLastError = N == 0 ? ETIMEDOUT : errno;
        ::close(Handle);
        return false;
      }
      break;
    }
    // Writable does not mean connected: a refused connection also ends the poll, and SO_ERROR
    // holds the real outcome.
    int SoError = 0;
    socklen_t Len = sizeof(SoError);
    if (::getsockopt(Handle, SOL_SOCKET, SO_ERROR, &SoError, &Len) != 0 || SoError != 0) {
      FLastError = SoError != 0 ? SoError : errno;
      ::close(Handle);
      return false;
    }
  }
  // Back to blocking mode: every call below says for itself whether it waits.
  int Flags = ::fcntl(Handle, F_GETFL);
  if (Flags >= 0) ::fcntl(Handle, F_SETFL, Flags & ~O_NONBLOCK);
  SetNoDelay(Handle);
  FLastError = 0;
  FHandle = Handle;
  return true;
}

void TDataSocket::Close() {
  std::lock_guard<std::mutex> Guard(FCloseSection);
  // The exchange hands the handle to one caller only, so a second Close finds -1 and does nothing.
  int Handle = FHandle.exchange(-1);
  if (Handle >= 0) {
    ::shutdown(Handle, SHUT_RDWR);
    ::close(Handle);
  }
}

// Ends the traffic but keeps the descriptor open, so a thread waiting in poll wakes and its handle
// number cannot yet be reused. The flag is set first, so that the woken thread sees it and returns
// srClosed. Close must still follow to free the handle.
void TDataSocket::Shutdown() {
  FShutdown = true;
  std::lock_guard<std::mutex> Guard(FCloseSection);
  int Handle = FHandle.load();
  if (Handle >= 0) ::shutdown(Handle, SHUT_RDWR);
}

// Gives an empty string when there is no handle, no connected peer or a peer that is not IPv4.
std::string TDataSocket::RemoteAddress() const {
  int Handle = FHandle.load();
  if (Handle < 0) return {};
  sockaddr_in Peer{};
  socklen_t Len = sizeof(Peer);
  if (::getpeername(Handle, reinterpret_cast<sockaddr*>(&Peer), &Len) != 0 || Peer.sin_family != AF_INET)
    return {};
  char Text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &Peer.sin_addr, Text, sizeof(Text)) == nullptr) return {};
  return Text;
}

// Waits until the socket is ready, the deadline passes, Stop is raised or the socket is closed.
// With a stop flag, 250 ms are waited as slices of 100, 100 and about 50, with the flag and handle
// looked at before each; without one, a single poll covers the whole time.
TSocketResult TDataSocket::WaitFor(short Events, TWireDeadline Deadline, const std::atomic<bool>* Stop) {
  for (;;) {
    if (Stop != nullptr && Stop->load()) return TSocketResult::srStopped;
    int Handle = FHandle.load();
    if (Handle < 0 || FShutdown.load()) return TSocketResult::srClosed;
    int64_t Left = MillisecondsLeft(Deadline);
    int64_t Slice = Stop != nullptr ? std::min(Left, StopSliceMs) : Left;
    pollfd P{Handle, Events, 0};
    // The cap keeps the 64-bit slice within poll's int argument.
    int N = ::poll(&P, 1, static_cast<int>(std::min<int64_t>(Slice, 1 << 30)));
    if (N < 0) {
      if (errno == EINTR) continue;
      FLastError = errno;
      return TSocketResult::srError;
    }
    if (N > 0) {
      if ((P.revents & POLLNVAL) != 0) return TSocketResult::srClosed;
      return TSocketResult::srOK;  // ready, or an error/hang-up the next call reports
    }
    // An empty poll may only be the end of a slice, so the loop goes on while time is left.
    if (Left == 0 || TWireClock::now() >= Deadline) return TSocketResult::srTimeout;
  }
}

// True also when the peer has closed or the socket has failed, since poll reports those as ready;
// HasPendingBytes tells real data apart.
bool TDataSocket::WaitForData(int32_t TimeoutMs) {
  return WaitFor(POLLIN, WireDeadlineAfter(TimeoutMs), nullptr) == TSocketResult::srOK;
}

bool TDataSocket::HasPendingBytes() {
  int Handle = FHandle.load();
  if (Handle < 0 || FShutdown.load()) return false;
  uint8_t Byte = 0;
  for (;;) {
    // Peeking leaves the byte queued for the next read. End of stream gives 0 and an error -1, and
    // both answer false.
    ssize_t N = ::recv(Handle, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (N < 0 && errno == EINTR) continue;
    return N > 0;
  }
}

// Makes one attempt without waiting and may return fewer bytes than asked; 0 means the peer has
// ended its stream. A missing handle or negative Count gives -1 and leaves FLastError as it was.
int32_t TDataSocket::ReceiveBuffer(void* Buffer, int32_t Count) {
  int Handle = FHandle.load();
  if (Handle < 0 || Count < 0) return -1;
  for (;;) {
    ssize_t N = ::recv(Handle, Buffer, static_cast<size_t>(std::min(Count, SocketChunkSize)), MSG_DONTWAIT);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) FLastError = errno;
    return static_cast<int32_t>(N);
  }
}

int32_t TDataSocket::SendBuffer(const void* Buffer, int32_t Count) {
  int Handle = FHandle.load();
  if (Handle < 0 || Count < 0) return -1;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could end
    // the process.
    ssize_t N = ::send(Handle, Buffer, static_cast<size_t>(std::min(Count, SocketChunkSize)),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) FLastError = errno;
    return static_cast<int32_t>(N);
  }
}

// The deadline covers the whole block, not each chunk. On any result but srOK part of the block
// may already be sent, so the stream cannot be resumed at a message boundary. A Count of 0 returns
// srOK without touching the socket.
TSocketResult TDataSocket::SendAll(const void* Buffer, size_t Count, TWireDeadline Deadline,
                                   const std::atomic<bool>* Stop, const TSocketProgress& Progress) {
  const auto* Bytes = static_cast<const uint8_t*>(Buffer);
  size_t Done = 0;
  if (Progress) Progress(0, static_cast<int64_t>(Count));
  while (Done < Count) {
    TSocketResult R = WaitFor(POLLOUT, Deadline, Stop);
    if (R != TSocketResult::srOK) return R;
    int32_t Chunk = static_cast<int32_t>(std::min<size_t>(Count - Done, SocketChunkSize));
    int32_t N = SendBuffer(Bytes + Done, Chunk);
    if (N < 0) {
      // Ready a moment ago but not now: wait again within the same deadline.
      if (FLastError == EAGAIN || FLastError == EWOULDBLOCK) continue;
      return FLastError == EPIPE || FLastError == ECONNRESET ? TSocketResult::srClosed : TSocketResult::srError;
    }
    Done += static_cast<size_t>(N);
    if (Progress) Progress(static_cast<int64_t>(Done), static_cast<int64_t>(Count));
  }
  return TSocketResult::srOK;
}

// Fills Buffer completely or fails; bytes read before a failure are consumed and their number is
// not returned. Unlike SendAll, it makes no progress call before the first bytes arrive.
TSocketResult TDataSocket::ReceiveAll(void* Buffer, size_t Count, TWireDeadline Deadline,
                                      const std::atomic<bool>* Stop, const TSocketProgress& Progress) {
  auto* Bytes = static_cast<uint8_t*>(Buffer);
  size_t Done = 0;
  while (Done < Count) {
    TSocketResult R = WaitFor(POLLIN, Deadline, Stop);
    if (R != TSocketResult::srOK) return R;
    int32_t Chunk = static_cast<int32_t>(std::min<size_t>(Count - Done, SocketChunkSize));
    int32_t N = ReceiveBuffer(Bytes + Done, Chunk);
    // At least one byte was asked for, so 0 can only be the end of the stream.
    if (N == 0) return TSocketResult::srClosed;
    if (N < 0) {
      if (FLastError == EAGAIN || FLastError == EWOULDBLOCK) continue;
      return FLastError == ECONNRESET ? TSocketResult::srClosed : TSocketResult::srError;
    }
    Done += static_cast<size_t>(N);
    if (Progress) Progress(static_cast<int64_t>(Done), static_cast<int64_t>(Count));
  }
  return TSocketResult::srOK;
}

TDataListener::~TDataListener() { Close(); }

// An empty Address listens on all interfaces. Any earlier listener is closed first.
bool TDataListener::Open(const std::string& Address, uint16_t Port, int Backlog) {
  Close();
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_port = htons(Port);
  if (Address.empty()) {
    Local.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, Address.c_str(), &Local.sin_addr) != 1) {
    FLastError = EINVAL;
    return false;
  }
  // Non-blocking, so that an accept whose connection another waiter took
  // first answers EAGAIN and waits again within its deadline.
  int Handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Handle < 0) {
    FLastError = errno;
    return false;
  }
  int One = 1;
  ::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
  socklen_t Len = sizeof(Local);
  if (::bind(Handle, reinterpret_cast<const sockaddr*>(&Local), sizeof(Local)) != 0 ||
      ::listen(Handle, Backlog) != 0 ||
      ::getsockname(Handle, reinterpret_cast<sockaddr*>(&Local), &Len) != 0) {
    FLastError = errno;
    ::close(Handle);
    return false;
  }
  FHandle = Handle;
  // With Port 0 the system picks a free port, and getsockname has put that number into Local.
  FPort = ntohs(Local.sin_port);
  return true;
}

void TDataListener::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FPort = 0;
}

// Returns null on timeout, on error or when not listening; otherwise the caller owns the new
// socket.
std::unique_ptr<TDataSocket> TDataListener::Accept(int32_t TimeoutMs) {
  if (FHandle < 0) return nullptr;
  TWireDeadline Deadline = WireDeadlineAfter(TimeoutMs);
  for (;;) {
    pollfd P{FHandle, POLLIN, 0};
    int N = ::poll(&P, 1, static_cast<int>(MillisecondsLeft(Deadline)));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      FLastError = N == 0 ? ETIMEDOUT : errno;
      return nullptr;
    }
    int Handle = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
    if (Handle < 0) {
      // The pending connection was taken or dropped before accept, which is no fault of the
      // listener.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      FLastError = errno;
      return nullptr;
    }
    return std::make_unique<TDataSocket>(Handle);
  }
}

}  // namespace qorvel
