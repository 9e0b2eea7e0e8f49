// A TCP listener (IPv4) that serves each accepted connection on a
// connection thread. Up to ThreadCacheSize idle threads wait for the next
// connection instead of ending; beyond MaxConnections a new connection is
// closed at once. Stop closes the listening socket, breaks every open
// connection and joins every thread before it returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorvel {

class TListener {
public:
  // Serves one connection; the listener closes the socket afterwards.
  using THandler = std::function<void(int Socket, const std::string& RemoteAddress)>;

  explicit TListener(THandler Handler);
  ~TListener();
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  // An empty address binds every address; port 0 takes a free port.
  // Raises Exception when the socket cannot be bound or listened on.
  void Start(const std::string& Address, int32_t Port, int32_t ThreadCacheSize, int32_t MaxConnections);
  void Stop();
  bool Active() const;
  int32_t BoundPort() const;
  int32_t ThreadCount() const;
  int32_t IdleThreadCount() const;

private:
  struct TPending {
    int Socket;
    std::string Address;
  };
  void AcceptLoop();
  void WorkerLoop();
  // Joins the threads that have ended; the caller holds FSection.
  void JoinFinished(std::unique_lock<std::mutex>& Lock);

  THandler FHandler;
  mutable std::mutex FSection;
  std::condition_variable FWork;
  std::deque<TPending> FQueue;
  std::set<int> FOpenSockets;
  std::map<std::thread::id, std::thread> FWorkers;
  std::vector<std::thread::id> FFinished;
  int32_t FIdle = 0;
  int32_t FThreadCacheSize = 0;
  int32_t FMaxConnections = 0;
  bool FStopping = false;
  bool FActive = false;
  int FListenSocket = -1;
  int FWakeRead = -1;
  int FWakeWrite = -1;
  int32_t FBoundPort = 0;
  std::thread FAcceptThread;
  // Start and Stop never overlap.
  std::mutex FStartStopSection;
};

}  // namespace qorvel
