// The database server: its configuration, its session table, the main and
// administration listeners with their connection threads, the log entry
// point and the dead-session timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/wire/server.h"
#include "foundation/threadtimer.h"
#include "server/configuration.h"
#include "server/connectionthread.h"
#include "server/listener.h"
#include "server/scheduledevents.h"
#include "server/serverlog.h"
#include "server/sessions.h"

namespace qorvel {

class TServerThread;
class TServerSession;

// Serves a main-port request beyond the session level on the request's
// session (locked for it unless Callback); false: not a request it knows.
using TServerRequestHandler =
    std::function<bool(TServerThread& Thread, uint16_t RequestCode, TServerSession& Session, bool Callback)>;

// Settings beyond those the engine hands over.
struct TServerOptions {
  std::string DefaultAdminPassword = BuiltInAdminPassword;
  bool DefaultsOnBadFile = false;
  int32_t MaxMessageSize = 16 * 1024 * 1024;
  // The most connections each listener serves at once, and the most of
  // them that may still be waiting for their first reply.
  int32_t MaxOpenConnections = 1024;
  int32_t MaxHandshakingConnections = 16;
  // Where log records go; empty: the engine's server log callback.
  std::function<void(const TDataLogRecord&)> LogSink;
  // Main-port requests that the server's own handlers do not serve; empty:
  // each gets the unknown-request reply.
  TServerRequestHandler Requests;
  // An administration port without an address listens on the loopback
  // address only, unless this opens it to every address.
  bool AdminOnAllAddresses = false;
  // Failed logins per client address on both ports: the growing delay and
  // the lockout (see TLoginLimits).
  TLoginLimits LoginLimits;
};

class TQorvelDataServer : public TDataServer, private TSessionNotices {
public:
  // Reads the configuration (raising when its file is damaged, unless the
  // options allow the defaults) and starts the dead-session timer; both
  // listeners stay stopped.
  TQorvelDataServer(const TDataServerSettings& Settings, const TServerOptions& Options);
  // Stops the timer and both listeners (joining every connection thread),
  // frees the sessions and writes the configuration when it changed.
  ~TQorvelDataServer() override;

  const std::string& Name() const override { return FName; }
  const std::string& Description() const { return FSettings.ServerDescription; }
  TConfiguration& Configuration() override { return *FConfiguration; }
  TServerConfiguration& ServerConfiguration() { return *FConfiguration; }
  TServerSessions& Sessions() { return *FSessions; }
  TThreadTimer& DeadSessionTimer() override { return FDeadSessionTimer; }
  int32_t MainThreadCacheSize() const override { return FSettings.MainThreadCacheSize; }
  int32_t AdminThreadCacheSize() const override { return FSettings.AdminThreadCacheSize; }
  const TServerOptions& Options() const { return FOptions; }
  bool EncryptedOnly() const { return FSettings.EncryptedOnly; }
  const std::string& EncryptionPassword() const { return FSettings.EncryptionPassword; }
  int32_t MainPort() const { return FMainServer.BoundPort(); }
  int32_t AdminPort() const { return FAdminServer.BoundPort(); }

  void StartAdminServer() override;
  void StopAdminServer() override;
  void StartMainServer() override;
  void StopMainServer() override;

  TDateTime GetUTCDateTime() override;
  int64_t GetUpTime() override;
  double GetMemoryUsage() override { return 0.0; }
  int32_t GetServerSessionCount() override { return FSessions->GetServerSessionCount(); }
  int32_t GetConnectedServerSessionCount() override { return FSessions->GetConnectedServerSessionCount(); }
  bool GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                            TDateTime& LastConnectedOn, std::string& UserName, std::string& UserAddress,
                            bool& IsEncryptedSession, std::string& LastUserAddress) override;
  bool DisconnectServerSession(int32_t SessionID) override { return FSessions->DisconnectServerSession(SessionID); }
  bool RemoveServerSession(int32_t SessionID) override { return FSessions->RemoveServerSession(SessionID); }
  bool CheckMaxConnections();
  const TDataServerSettings& Settings() const { return FSettings; }
  // Where the administration listener binds (see AdminOnAllAddresses).
  std::string AdminBindAddress() const;
  // The configured ports; a port chosen by the system once bound.
  int32_t MainPortSetting() const;
  int32_t AdminPortSetting() const;
  TScheduledEvents& ScheduledEvents() { return *FScheduledEvents; }
  TLoginLimiter& LoginLimiter() { return FLoginLimiter; }

  // Fills one record and hands it on; records never overlap.
  void LogEvent(TLogCategory Category, TLogEventType EventType, const std::string& Text,
                const TLogClient* Client = nullptr);

private:
  // The connection notices go to the engine's callbacks, with the
  // session's user data.
  void SessionConnect(TServerSession& Session) override;
  void SessionReconnect(TServerSession& Session) override;
  void SessionLogin(TServerSession& Session) override;
  void SessionLogout(TServerSession& Session) override;
  void SessionDisconnect(TServerSession& Session) override;

  std::string ListenerText(const char* What, const std::string& Address, int32_t Port) const;
  void ServeMain(int Socket, const std::string& Address);
  void ServeAdmin(int Socket, const std::string& Address);
  TConnectionSettings ConnectionSettings(std::atomic<int32_t>& Handshaking);
  void StartScheduledEvents();

  TDataServerSettings FSettings;
  TServerOptions FOptions;
  std::string FName;
  std::mutex FLogSection;
  std::unique_ptr<TServerConfiguration> FConfiguration;
  std::unique_ptr<TServerSessions> FSessions;
  std::atomic<bool> FStopping{false};
  std::atomic<int32_t> FMainHandshaking{0};
  std::atomic<int32_t> FAdminHandshaking{0};
  TLoginLimiter FLoginLimiter;
  TListener FMainServer;
  TListener FAdminServer;
  TThreadTimer FDeadSessionTimer;
  std::mutex FMainStartStopSection;
  bool FStopped = true;
  std::atomic<int64_t> FStartSeconds{0};
  // Scheduled events: checked every minute for the server's whole life.
  std::unique_ptr<TScheduledEvents> FScheduledEvents;
};

}  // namespace qorvel
