/*
 * Ties the server together: configuration, session table, dead-session timer, scheduled events and
 * two listeners, one for data and one for administration. A listener hands an accepted socket to
 * ServeMain or ServeAdmin, which builds a thread object for that one connection with settings
 * taken at that moment. Session notices and log entries are passed on to the engine, or to a log
 * sink when one is given. The constructor starts the timer and events but neither listener; the
 * destructor stops the sources of work before it frees the sessions and writes the configuration.
 */
#include "server/dataserver.h"

#include <chrono>
#include <thread>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "server/adminthread.h"
#include "server/serverthread.h"

namespace qorvel {

namespace {

// A steady clock keeps the uptime right when the system time is changed. Its start is arbitrary,
// so only differences between two readings mean something.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


}  // namespace

TQorvelDataServer::TQorvelDataServer(const TDataServerSettings& Settings, const TServerOptions& Options)
    : FSettings(Settings),
      FOptions(Options),
      FName(Settings.ServerName),
      FLoginLimiter(Options.LoginLimits),
      FMainServer([this](int Socket, const std::string& Address) { ServeMain(Socket, Address); }),
      FAdminServer([this](int Socket, const std::string& Address) { ServeAdmin(Socket, Address); }) {
  // Must come before the comparison further down, so that an empty setting gives the same warning
  // as the built-in password entered by hand.
  if (FSettings.EncryptionPassword.empty()) FSettings.EncryptionPassword = WireDefaultEncryptPassword;
  TConfigurationSettings Config;
  Config.FileName = Settings.ConfigFileName;
  Config.Password = Settings.ConfigPassword.empty() ? DefaultConfigurationPassword : Settings.ConfigPassword;
  Config.DefaultAdminPassword = Options.DefaultAdminPassword;
  Config.DefaultsOnBadFile = Options.DefaultsOnBadFile;
  // Created before the sessions, which take a reference to it.
  FConfiguration = std::make_unique<TServerConfiguration>(
      Config, [this](TLogCategory C, TLogEventType T, const std::string& Text) { LogEvent(C, T, Text); });
  FSessions = std::make_unique<TServerSessions>(
      *FConfiguration, static_cast<TSessionNotices*>(this),
      [this](TLogCategory C, TLogEventType T, const std::string& Text, const TLogClient& Client) {
        LogEvent(C, T, Text, &Client);
      });
  // The values read here decide the timer's interval and whether it runs, so the file must be read
  // before the timer is set up.
  FConfiguration->ReadFromFile();
  FConfiguration->CheckTemporaryDirectory();
  if (FSettings.EncryptionPassword == WireDefaultEncryptPassword)
    LogEvent(TLogCategory::lcWarning, TLogEventType::leServerStart,
             "Traffic is enciphered with the built-in encryption password");
  // The configuration counts in seconds and the timer in milliseconds: 30 becomes 30000. An
  // interval of 0 leaves the timer disabled.
  FDeadSessionTimer.SetInterval(static_cast<uint32_t>(FConfiguration->DeadSessionInterval()) * 1000u);
  FDeadSessionTimer.SetOnTimer([this](TThreadTimer*) { FSessions->CheckForDeadServerSessions(); });
  FDeadSessionTimer.SetEnabled(FConfiguration->DeadSessionInterval() != 0);
  StartScheduledEvents();
}

void TQorvelDataServer::StartScheduledEvents() {
  // The engine runs the event and reports through Completed whether it is done; the scheduler
  // keeps the timetable and logs through this server.
  FScheduledEvents = std::make_unique<TScheduledEvents>(
      *FConfiguration,
      [](const std::string& EventName, bool& Completed) { DataEngine()->ServerScheduledEvent(EventName, Completed); },
      [this](TLogCategory C, TLogEventType T, const std::string& Text) { LogEvent(C, T, Text); });
  FScheduledEvents->Start();
}

TQorvelDataServer::~TQorvelDataServer() {
  // Events and the timer stop first, so that they start no new work on sessions that are about to
  // go.
  FScheduledEvents->Stop();
  FDeadSessionTimer.SetEnabled(false);
  // The connection threads hold a pointer to this flag. Setting it before the listeners stop lets
  // their loops and login delays end by themselves.
  FStopping = true;
  {
    // The connections end as the listener stops, but a request may be
    // waiting for a lock that an idle session holds (its transaction's):
    // that session will never see another request, so it is removed while
    // the listener waits for its threads, rather than after the lock's
    // retries have run out.
    std::atomic<bool> Stopped{false};
    std::thread Sweeper([&] {
      while (!Stopped.load()) {
        try {
          FSessions->RemoveDeadServerSessions();
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // The exception is held here so that the sweeper is still told to stop and joined; destroying
    // a joinable std::thread terminates the process.
    try {
      StopMainServer();
    } catch (const std::exception&) {
    }
    Stopped = true;
    Sweeper.join();
  }
  try {
    StopAdminServer();
  } catch (const std::exception&) {
  }
  // Comes after both listeners have been stopped, since their connection threads work with these
  // sessions.
  FSessions->Table().FreeSessions();
  FConfiguration->WriteToFile();
}

void TQorvelDataServer::LogEvent(TLogCategory Category, TLogEventType EventType, const std::string& Text,
                                 const TLogClient* Client) {
  // The time is taken and the entry delivered under the same lock, so entries from different
  // connections reach the sink one at a time and in the order of their times. A slow sink
  // therefore holds up other threads that log.
  std::lock_guard Guard(FLogSection);
  TDataLogRecord Record = MakeLogRecord(Now(), Category, EventType, Text, Client);
  if (FOptions.LogSink)
    FOptions.LogSink(Record);
  else
    DataEngine()->LogServerEvent(Record);
}

void TQorvelDataServer::SessionConnect(TServerSession& Session) {
  // The value the engine returns is kept in the session and handed back with the later notices,
  // which is how the engine recognises the session.
  Session.UserData() = DataEngine()->ServerConnect(Session.IsEncrypted(), Session.UserAddress());
}

void TQorvelDataServer::SessionReconnect(TServerSession& Session) {
  DataEngine()->ServerReconnect(Session.IsEncrypted(), Session.UserAddress(), Session.UserData());
}

void TQorvelDataServer::SessionLogin(TServerSession& Session) {
  DataEngine()->ServerLogin(Session.UserName(), Session.UserData());
}

void TQorvelDataServer::SessionLogout(TServerSession& Session) { DataEngine()->ServerLogout(Session.UserData()); }

void TQorvelDataServer::SessionDisconnect(TServerSession& Session) {
  DataEngine()->ServerDisconnect(Session.UserData(), Session.LastAddress());
}

// An empty address with port 5000 gives "Starting server on all addresses and port 5000".
std::string TQorvelDataServer::ListenerText(const char* What, const std::string& Address, int32_t Port) const {
  return std::string(What) + (Address.empty() ? " on all addresses and port " : " on address " + Address + " and port ") +
         std::to_string(Port);
}

// Called anew for a connection, so a changed timeout applies to connections accepted afterwards
// and not to those already open. HandshakeTimeOutMs is not set here and keeps its default.
TConnectionSettings TQorvelDataServer::ConnectionSettings(std::atomic<int32_t>& Handshaking) {
  TConnectionSettings S;
  S.Handshaking = &Handshaking;
  S.MaxHandshaking = FOptions.MaxHandshakingConnections;
  S.TimeOutMs = static_cast<int32_t>(FConfiguration->Timeout()) * 1000;
  S.MaxMessageSize = FOptions.MaxMessageSize;
  // Both ports share one limiter: failed logins on the admin port also count against the same
  // address on the main port.
  S.Logins = &FLoginLimiter;
  S.EncryptionPassword = FSettings.EncryptionPassword;
  S.Log = [this](TLogCategory C, TLogEventType T, const std::string& Text, const TLogClient& Client) {
    LogEvent(C, T, Text, &Client);
  };
  return S;
}

void TQorvelDataServer::ServeMain(int Socket, const std::string& Address) {
  // The main and admin ports count their handshakes separately, so a crowd of new connections on
  // one does not use up the other's allowance.
  TServerThread Thread(*this, ConnectionSettings(FMainHandshaking), &FStopping);
  Thread.Serve(Socket, Address);
}

void TQorvelDataServer::ServeAdmin(int Socket, const std::string& Address) {
  TAdminThread Thread(*this, ConnectionSettings(FAdminHandshaking), &FStopping);
  Thread.Serve(Socket, Address);
}

void TQorvelDataServer::StartAdminServer() {
  LogEvent(TLogCategory::lcInformation, TLogEventType::leServerStart,
           ListenerText("Starting admin server", AdminBindAddress(), FSettings.AdminPort));
  try {
    FAdminServer.Start(AdminBindAddress(), FSettings.AdminPort, FSettings.AdminThreadCacheSize,
                       FOptions.MaxOpenConnections);
  } catch (const std::exception& E) {
    LogEvent(TLogCategory::lcError, TLogEventType::leServerStart,
             std::string("Internal error starting admin server [") + E.what() + "]");
    // Logged here and thrown on, so the caller still learns that the port did not open.
    throw;
  }
}

void TQorvelDataServer::StopAdminServer() {
  LogEvent(TLogCategory::lcInformation, TLogEventType::leServerStop,
           ListenerText("Stopping admin server", AdminBindAddress(), FSettings.AdminPort));
  FAdminServer.Stop();
}

void TQorvelDataServer::StartMainServer() {
  std::lock_guard Guard(FMainStartStopSection);
  // Starting a running server does nothing, and neither does stopping a stopped one, so the
  // destructor can call StopMainServer whatever was done before.
  if (!FStopped) return;
  LogEvent(TLogCategory::lcInformation, TLogEventType::leServerStart,
           ListenerText("Starting server", FSettings.MainAddress, FSettings.MainPort));
  try {
    FMainServer.Start(FSettings.MainAddress, FSettings.MainPort, FSettings.MainThreadCacheSize,
                      FOptions.MaxOpenConnections);
  } catch (const std::exception& E) {
    LogEvent(TLogCategory::lcError, TLogEventType::leServerStart,
             std::string("Internal error starting server [") + E.what() + "]");
    throw;
  }
  FStartSeconds = SteadySeconds();
  // Set only after the listener has started: when Start throws, the server still counts as stopped
  // and can be started again.
  FStopped = false;
  DataEngine()->ServerStart();
}

void TQorvelDataServer::StopMainServer() {
  std::lock_guard Guard(FMainStartStopSection);
  if (FStopped) return;
  LogEvent(TLogCategory::lcInformation, TLogEventType::leServerStop,
           ListenerText("Stopping server", FSettings.MainAddress, FSettings.MainPort));
  // Set before the listener stops, so the server counts as stopped even when Stop throws;
  // ServerStop is then not called.
  FStopped = true;
  FMainServer.Stop();
  DataEngine()->ServerStop();
}

TDateTime TQorvelDataServer::GetUTCDateTime() {
  const double Seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The whole part counts days and the fraction is the time of day: noon on 1970-01-02 is 129600
  // seconds, or 1.5 days, which gives 25570.5.
  return 25569.0 + Seconds / 86400.0;  // 1970-01-01 is day 25569
}

int64_t TQorvelDataServer::GetUpTime() {
  std::lock_guard Guard(FMainStartStopSection);
  // A stopped server gives -1, because 0 is a valid uptime in the first second after a start.
  return FStopped ? -1 : SteadySeconds() - FStartSeconds;
}

bool TQorvelDataServer::GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                                             TDateTime& LastConnectedOn, std::string& UserName,
                                             std::string& UserAddress, bool& IsEncryptedSession,
                                             std::string& LastUserAddress) {
  return FSessions->GetServerSessionInfo(SessionNum, SessionID, CreatedOn, LastConnectedOn, UserName, UserAddress,
                                         IsEncryptedSession, LastUserAddress);
}

std::string TQorvelDataServer::AdminBindAddress() const {
  // Without an address the admin port listens on the loopback address only, unless the option
  // opens it to all addresses. An address that is set wins in both cases.
  if (!FSettings.AdminAddress.empty() || FOptions.AdminOnAllAddresses) return FSettings.AdminAddress;
  return "127.0.0.1";
}

int32_t TQorvelDataServer::MainPortSetting() const {
  // Port 0 lets the system choose a port, so the number actually bound is asked of the listener.
  return FSettings.MainPort != 0 ? FSettings.MainPort : FMainServer.BoundPort();
}

int32_t TQorvelDataServer::AdminPortSetting() const {
  return FSettings.AdminPort != 0 ? FSettings.AdminPort : FAdminServer.BoundPort();
}

bool TQorvelDataServer::CheckMaxConnections() {
  // With a maximum of 10, nine connected sessions leave room and ten do not. The answer is a
  // snapshot and reserves no place.
  return FSessions->GetConnectedServerSessionCount() < FConfiguration->MaxConnections();
}

}  // namespace qorvel
