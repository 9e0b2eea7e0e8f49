// The TCP layer under remote sessions and server connections: IPv4 only,
// poll() for every wait, MSG_NOSIGNAL on every send, TCP_NODELAY on every
// connection. Nothing here blocks without a deadline: connects, sends and
// reads of N bytes all take one and report a timeout when it passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qorvel {

using TWireClock = std::chrono::steady_clock;
using TWireDeadline = TWireClock::time_point;

// Now + Milliseconds (negative counts as 0).
TWireDeadline WireDeadlineAfter(int64_t Milliseconds);

enum class TSocketResult : uint8_t {
  srOK,       // everything asked for went or came
  srTimeout,  // the deadline passed first
  srClosed,   // the peer closed the connection (or the socket is not open)
  srError,    // a socket error; LastError() holds errno
  srStopped,  // the stop flag was raised
};

// Called after each chunk with the bytes moved so far and the whole count.
using TSocketProgress = std::function<void(int64_t Done, int64_t Total)>;

// Largest count a single send or receive call moves.
inline constexpr int32_t SocketChunkSize = 65536;

class TDataSocket {
 public:
  TDataSocket() = default;
  // Adopts a connected descriptor (an accepted connection); sets TCP_NODELAY.
  explicit TDataSocket(int Handle);
  ~TDataSocket();
  TDataSocket(const TDataSocket&) = delete;
  TDataSocket& operator=(const TDataSocket&) = delete;

  // Connects to Address (dotted IPv4) or, when Address is empty, to Host
  // (resolved for IPv4), at Port or, when Service is not empty, at the port
  // that Service names. False on any failure (LastError() holds errno, or
  // ETIMEDOUT when TimeoutMs passed, or EHOSTUNREACH when nothing resolved).
  bool Open(const std::string& Host, const std::string& Address, uint16_t Port,
            const std::string& Service, int32_t TimeoutMs);
  void Close();
  // Breaks the connection from another thread: a wait in progress returns
  // at once, further calls fail. The descriptor stays owned until Close.
  void Shutdown();
  bool Connected() const { return FHandle.load() >= 0 && !FShutdown.load(); }
  int Handle() const { return FHandle.load(); }
  int LastError() const { return FLastError; }
  // The peer's dotted IPv4 address, empty when unknown.
  std::string RemoteAddress() const;

  // True when a read will not block (data, end of stream or an error is
  // pending) within TimeoutMs milliseconds.
  bool WaitForData(int32_t TimeoutMs);
  // True when bytes from the peer are waiting to be read now (a closed peer
  // or an error is not counted). Nothing is taken off the socket.
  bool HasPendingBytes();
  // One receive / one send of at most Count bytes (Count is capped at
  // SocketChunkSize) without waiting: the bytes moved, 0 when the peer has
  // closed (receive) or nothing could go (send), -1 on an error or when
  // nothing is ready.
  int32_t ReceiveBuffer(void* Buffer, int32_t Count);
  int32_t SendBuffer(const void* Buffer, int32_t Count);

  // Moves exactly Count bytes in chunks of at most SocketChunkSize, each
  // wait bounded by the deadline. Stop, when given, is looked at between
  // waits (waits are sliced so a raised flag is seen promptly).
  TSocketResult SendAll(const void* Buffer, size_t Count, TWireDeadline Deadline,
                        const std::atomic<bool>* Stop = nullptr,
                        const TSocketProgress& Progress = {});
  TSocketResult ReceiveAll(void* Buffer, size_t Count, TWireDeadline Deadline,
                           const std::atomic<bool>* Stop = nullptr,
                           const TSocketProgress& Progress = {});

 private:
  // Waits for Events (POLLIN/POLLOUT) until the deadline.
  TSocketResult WaitFor(short Events, TWireDeadline Deadline, const std::atomic<bool>* Stop);

  std::atomic<int> FHandle{-1};
  std::atomic<bool> FShutdown{false};
  int FLastError = 0;
  // Held by Close while it lets the descriptor go and by Shutdown while it
  // uses it, so that a shutdown from another thread never reaches the
  // number after the close has freed it for reuse.
  std::mutex FCloseSection;
};

// A listening IPv4 socket (the server's ports; loopback peers in tests).
class TDataListener {
 public:
  TDataListener() = default;
  ~TDataListener();
  TDataListener(const TDataListener&) = delete;
  TDataListener& operator=(const TDataListener&) = delete;

  // Address empty or "0.0.0.0" listens on every interface; Port 0 picks a free
  // port (see Port()).
  bool Open(const std::string& Address, uint16_t Port, int Backlog = 16);
  void Close();
  uint16_t Port() const { return FPort; }
  int LastError() const { return FLastError; }
  // The next connection within TimeoutMs, or null (timeout or error).
  std::unique_ptr<TDataSocket> Accept(int32_t TimeoutMs);

 private:
  int FHandle = -1;
  uint16_t FPort = 0;
  int FLastError = 0;
};

}  // namespace qorvel
