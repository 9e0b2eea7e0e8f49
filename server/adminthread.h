// The administration port's connection thread: a handshake that demands an
// enciphered connection, reconnection, a login that admits administrators
// only, and the requests that read and change the configuration and the
// server (users, databases, procedures, their rights, events, settings,
// log, main listener, sessions, clock). Every request past the login runs
// with the thread's administration session locked.
//
// Passwords arrive but never leave: the user record answered to a client
// carries an empty password item, and password items are wiped from memory
// once used.
#pragma once

#include <cstdint>
#include <string>

#include "engine/wire/wiremessage.h"
#include "server/connectionthread.h"

namespace qorvel {

class TQorvelDataServer;
class TAdminSession;

class TAdminThread : public TBaseThread {
public:
  TAdminThread(TQorvelDataServer& Server, const TConnectionSettings& Settings, const std::atomic<bool>* Stop);

protected:
  void HandleReceive(uint16_t RequestCode, bool Callback) override;
  void Reset() override;
  std::string LogUserName() const override;

private:
  // False: the connection closes after the reply.
  bool DoConnectionParams();
  bool DoReconnect();
  void DoLogin(TAdminSession& Session);
  void DoLogout();
  // A request of the table past the login; false when the code has none.
  bool DispatchAdmin(uint16_t RequestCode, TAdminSession& Session);

  // Users, databases, procedures, their rights and events.
  void DoGetUserNames();
  void DoAddUser();
  void DoModifyUser();
  void DoDeleteUser();
  void DoGetUser();
  void DoGetDatabaseNames(TAdminSession& Session);
  void DoGetProcedureNames(TAdminSession& Session);
  void DoAddDatabase();
  void DoModifyDatabase();
  void DoDeleteDatabase();
  void DoGetDatabase();
  void DoGetDatabaseUserNames();
  void DoAddDatabaseUser();
  void DoModifyDatabaseUser();
  void DoDeleteDatabaseUser();
  void DoGetDatabaseUser();
  void DoAddProcedure();
  void DoModifyProcedure();
  void DoDeleteProcedure();
  void DoGetProcedure();
  void DoGetProcedureUserNames();
  void DoAddProcedureUser();
  void DoModifyProcedureUser();
  void DoDeleteProcedureUser();
  void DoGetProcedureUser();
  void DoGetEventNames();
  void DoAddEvent();
  void DoModifyEvent();
  void DoDeleteEvent();
  void DoGetEvent();
  // The database or procedure an entry request names; raises when absent.
  void CheckDatabase(const std::string& DatabaseName);
  void CheckProcedure(const std::string& ProcedureName);

  // The server.
  void DoModifyServer();
  void DoGetServer();
  void DoGetLogCount();
  void DoGetLogRecord();
  void DoStartServer();
  void DoStopServer();
  void DoGetSessionInfo();
  void DoDisconnectSession();
  void DoRemoveSession();

  // Result 0 and the reply items that Pack adds.
  template <typename TPack>
  void Reply(TPack&& Pack);
  void ReplyEmpty();

  TQorvelDataServer& FServer;
  TAdminSession* FSession = nullptr;
};

template <typename TPack>
void TAdminThread::Reply(TPack&& Pack) {
  Wire().SetResultCode(0);
  Wire().BeginPack();
  Pack(Wire());
  Wire().EndPack();
}

}  // namespace qorvel
