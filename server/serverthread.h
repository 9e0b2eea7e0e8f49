// The main port's connection thread: the requests that concern the session
// itself (handshake, ping, reconnect, login, logout, session settings) and
// the dispatch of every other request to the session's handlers, with the
// session looked up and locked for the request.
#pragma once

#include <cstdint>
#include <string>

#include "server/connectionthread.h"

namespace qorvel {

class TQorvelDataServer;
class TServerSession;
class TDataDirectory;
class TDataCursor;
class TQueryStatement;

class TServerThread : public TBaseThread {
public:
  // Failed logins one connection may have.
  static constexpr int32_t MaxLoginAttempts = 3;

  TServerThread(TQorvelDataServer& Server, const TConnectionSettings& Settings, const std::atomic<bool>* Stop);

  // The request's session, held by this thread while a request beyond the
  // session level runs (null otherwise).
  TServerSession* Session() const { return FSession; }

  // What a request's handle names in the session; an unknown handle
  // raises 11308 (the request is refused as an invalid one).
  static TDataDirectory& FindDataDirectory(const TServerSession& Session, int32_t Handle);
  static TQueryStatement& FindQueryStatement(const TServerSession& Session, int32_t Handle);
  static TDataCursor& FindDataCursor(const TServerSession& Session, int32_t Handle);

  TQorvelDataServer& Server() const { return FServer; }
  // An information entry about this request, with the session's user.
  void LogInformation(const std::string& Text);

  // The reports of an operation the request runs, as callback replies to
  // the client. Progress, steps and log lines want no answer; a report that
  // fails to go out does not stop the operation (the client is gone, and
  // the reply that follows cannot reach it either).
  void SendProgress(uint16_t PercentDone);
  void SendSteppedProgress(const std::string& StepText, uint16_t PercentDone);
  void SendLog(const std::string& LogMessage);
  // Asks the client whether to go on past a loss of data; false when no
  // answer came (then Continue and StopAsking are as they were).
  bool AskDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking);
  // Engine callbacks whose client data is the thread serving the request.
  static bool SteppedProgressCallback(void* ClientData, const std::string& StepText, uint16_t PercentDone);
  static bool LogCallback(void* ClientData, const std::string& LogMessage);

protected:
  void HandleReceive(uint16_t RequestCode, bool Callback) override;
  void Reset() override;
  std::string LogUserName() const override;

private:
  // False: the connection closes after the reply.
  bool DoConnectionParams();
  bool DoReconnect();
  void DoLogin(TServerSession& Session);
  // The invalid-login reply, the failure counted; the connection closes
  // after the reply once it has had MaxLoginAttempts failures.
  void RefuseLogin(const std::string& User);
  void LimitLoginAttempts();
  void DoLogout();
  void DoSessionParams(TServerSession& Session);

  TQorvelDataServer& FServer;
  TServerSession* FSession = nullptr;
};

}  // namespace qorvel
