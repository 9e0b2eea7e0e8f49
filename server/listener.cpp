/*
 * Accepts connections on one thread and passes them through a queue to worker threads, which call
 * the handler. AcceptLoop queues a socket and starts a worker when too few are idle; WorkerLoop
 * serves and closes it, then waits again or ends. FSection guards the queue, the idle count and
 * the thread tables, and is released around the handler and the joins. Stop ends the accept loop
 * before it empties the queue and joins the workers, so it must not be called from a handler,
 * whose own thread it would join.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/sysutils.h"

namespace qorvel {

namespace {

[[noreturn]] void RaiseSocketError(const std::string& What) {
  throw Exception(What + ": " + std::strerror(errno));
}

}  // namespace

TListener::TListener(THandler Handler) : FHandler(std::move(Handler)) {}

TListener::~TListener() { Stop(); }

bool TListener::Active() const {
  std::lock_guard Guard(FSection);
  return FActive;
}

int32_t TListener::BoundPort() const {
  std::lock_guard Guard(FSection);
  return FBoundPort;
}

int32_t TListener::ThreadCount() const {
  std::lock_guard Guard(FSection);
  return static_cast<int32_t>(FWorkers.size() - FFinished.size());
}

int32_t TListener::IdleThreadCount() const {
  std::lock_guard Guard(FSection);
  return FIdle;
}

void TListener::Start(const std::string& Address, int32_t Port, int32_t ThreadCacheSize, int32_t MaxConnections) {
  std::lock_guard StartStop(FStartStopSection);
  if (Active()) return;
  sockaddr_in Local{};
  Local.sin_family = AF_INET;
  Local.sin_port = htons(static_cast<uint16_t>(Port));
  Local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!Address.empty() && inet_pton(AF_INET, Address.c_str(), &Local.sin_addr) != 1)
    throw Exception("Invalid listening address " + Address);

  int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Socket < 0) RaiseSocketError("Cannot create a socket");
  int One = 1;
  int Pipe[2] = {-1, -1};
  if (::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One) != 0 ||
      ::bind(Socket, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0 || ::listen(Socket, 64) != 0 ||
      ::pipe2(Pipe, O_CLOEXEC) != 0) {
    int Saved = errno;
    ::close(Socket);
    errno = Saved;
    RaiseSocketError("Cannot listen on port " + std::to_string(Port));
  }
  sockaddr_in Bound{};
  socklen_t Len = sizeof Bound;
  ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Bound), &Len);

  std::lock_guard Guard(FSection);
  FListenSocket = Socket;
  FWakeRead = Pipe[0];
  FWakeWrite = Pipe[1];
  FBoundPort = ntohs(Bound.sin_port);
  FThreadCacheSize = ThreadCacheSize;
  FMaxConnections = MaxConnections;
  FStopping = false;
  FActive = true;
  // Started after the fields are set, since the loop's first poll reads FListenSocket and
  // FWakeRead without the lock.
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TListener::Stop() {
  std::lock_guard StartStop(FStartStopSection);
  std::unique_lock Lock(FSection);
  if (!FActive) return;
  FStopping = true;
  char Byte = 0;
  while (::write(FWakeWrite, &Byte, 1) < 0 && errno == EINTR) {
  }
  // The accept loop needs FSection to see FStopping, so joining it with the lock held would hang.
  Lock.unlock();
  FAcceptThread.join();
  Lock.lock();
  // Connections waiting for a thread are dropped; open ones are broken so
  // that their threads leave their reads.
  for (const auto& P : FQueue) ::close(P.Socket);
  FQueue.clear();
  // Only shut down, not closed: the worker still uses the descriptor and closes it once its
  // handler returns.
  for (int Socket : FOpenSockets) ::shutdown(Socket, SHUT_RDWR);
  FWork.notify_all();
  std::map<std::thread::id, std::thread> Workers;
  Workers.swap(FWorkers);
  FFinished.clear();
  Lock.unlock();
  for (auto& [Id, Thread] : Workers) Thread.join();
  Lock.lock();
  ::close(FListenSocket);
  ::close(FWakeRead);
  ::close(FWakeWrite);
  FListenSocket = FWakeRead = FWakeWrite = -1;
  FIdle = 0;
  FBoundPort = 0;
  FActive = false;
}

void TListener::JoinFinished(std::unique_lock<std::mutex>& Lock) {
  std::vector<std::thread> Done;
  for (auto Id : FFinished) {
    auto It = FWorkers.find(Id);
    if (It == FWorkers.end()) continue;
    Done.push_back(std::move(It->second));
    FWorkers.erase(It);
  }
  FFinished.clear();
  Lock.unlock();
  for (auto& T : Done) T.join();
  Lock.lock();
}

void TListener::AcceptLoop() {
  for (;;) {
    pollfd Fds[2] = {{FListenSocket, POLLIN, 0}, {FWakeRead, POLLIN, 0}};
    // The one-second limit lets ended workers be joined even when no connection arrives.
    int Ready = ::poll(Fds, 2, 1000);
    std::unique_lock Lock(FSection);
    JoinFinished(Lock);
    if (FStopping) return;
    if (Ready <= 0 || (Fds[0].revents & POLLIN) == 0) continue;
    Lock.unlock();
    sockaddr_in Remote{};
    socklen_t Len = sizeof Remote;
    int Socket = ::accept4(FListenSocket, reinterpret_cast<sockaddr*>(&Remote), &Len, SOCK_CLOEXEC);
    if (Socket < 0) continue;
    int One = 1;
    ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    char Text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &Remote.sin_addr, Text, sizeof Text);
    Lock.lock();
    const auto Busy = static_cast<int32_t>(FOpenSockets.size() + FQueue.size());
    // Stop may have begun while the lock was free. Queued connections count as well: with a limit
    // of 10, 8 open and 2 waiting, the next one is closed.
    if (FStopping || Busy >= FMaxConnections) {
      ::close(Socket);
      continue;
    }
    FQueue.push_back({Socket, Text});
    // Keeps at least as many idle threads as queued connections: with 2 idle and 3 queued, one
    // more is started.
    if (FIdle < static_cast<int32_t>(FQueue.size())) {
      ++FIdle;  // the new thread counts as idle until it takes the work
      std::thread Worker([this] { WorkerLoop(); });
      // The lock is still held, so the worker cannot list itself as finished before it is in the
      // map.
      FWorkers.emplace(Worker.get_id(), std::move(Worker));
    }
    FWork.notify_one();
  }
}

void TListener::WorkerLoop() {
  std::unique_lock Lock(FSection);
  for (;;) {
    FWork.wait(Lock, [this] { return FStopping || !FQueue.empty(); });
    if (FStopping) break;
    TPending Next = std::move(FQueue.front());
    FQueue.pop_front();
    --FIdle;
    FOpenSockets.insert(Next.Socket);
    Lock.unlock();
    try {
      FHandler(Next.Socket, Next.Address);
    } catch (...) {
      // a handler reports its own failures; the connection just ends
    }
    Lock.lock();
    // Removed and closed under one lock, so Stop cannot shut down a descriptor number that the
    // system has already given to another socket.
    FOpenSockets.erase(Next.Socket);
    ::close(Next.Socket);
    // FIdle counts the other idle threads here: with a cache size of 2 and 2 already waiting, this
    // thread ends. A size of 0 ends each thread after one connection.
    if (FStopping || FIdle >= FThreadCacheSize) break;
    ++FIdle;
  }
  if (!FStopping) FFinished.push_back(std::this_thread::get_id());
}

}  // namespace qorvel
