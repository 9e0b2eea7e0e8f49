// The server administration of the engine object in a server process, and
// the way back from the server to the host application.
//
// In a server engine the host administers its server in-process: users,
// databases and their rights, server procedures and their rights,
// scheduled events, settings, listeners, sessions, clock and log. Each
// operation forwards to the server's configuration or to the server and
// raises the engine error of a refusal, with the server's name as remote
// name. In any other engine list operations clear their list, functions
// answer 0, false, null or an all-zero record, and the rest do nothing.
//
// The server reports starts and stops, log records, connections, logins,
// logouts and disconnections, asks the host to run scheduled events and
// server procedures, and asks for stored log records, through twelve
// callbacks that the engine instance installs. The facade takes no lock of
// its own: the server calls it from its listener, connection, timer and
// event threads at once, so the host's callbacks must allow that.
//
// TServerAdministration is a part of TDataEngine and never stands alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/wire/paramblock.h"
#include "engine/wire/server.h"
#include "foundation/records.h"
#include "host/datetime.h"
#include "host/object.h"

namespace qorvel {

class TDataEngine;
class TDataSession;

// Callbacks from the server to the host; the client data comes first.
using pServerNotifyCallback = void (*)(void* ClientData);
using pServerLogEventCallback = void (*)(void* ClientData, const TDataLogRecord& LogRecord);
using pServerLogCountCallback = int32_t (*)(void* ClientData);
// Fills LogRecord, which arrives all zero.
using pServerLogRecordCallback = void (*)(void* ClientData, int32_t Number, TDataLogRecord& LogRecord);
// Answers the user data the server keeps with the new session.
using pServerConnectCallback = TObject* (*)(void* ClientData, bool IsEncrypted, const std::string& ConnectAddress);
using pServerReconnectCallback = void (*)(void* ClientData, bool IsEncrypted, const std::string& ConnectAddress,
                                          TObject* UserData);
using pServerLoginCallback = void (*)(void* ClientData, const std::string& UserName, TObject* UserData);
// May replace or clear the user data.
using pServerLogoutCallback = void (*)(void* ClientData, TObject*& UserData);
using pServerDisconnectCallback = void (*)(void* ClientData, TObject* UserData,
                                           const std::string& LastConnectAddress);
using pServerScheduledEventCallback = void (*)(void* ClientData, const std::string& EventName, bool& Completed);
// The outputs arrive empty; BLOB slots of the output record buffer point to
// the BLOB bytes (normally into OutBlobBuffers).
using pServerProcedureCallback = void (*)(void* ClientData, TDataSession* DataSession,
                                          const std::string& ProcedureName, uint16_t InParamCount,
                                          const TFieldDefinition* const* InParamDefinitions,
                                          const uint8_t* InRecordBuffer, uint16_t& OutParamCount,
                                          TParamDefinitionList& OutParamDefinitions,
                                          std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                                          TParamBlobList& OutBlobBuffers);

class TServerAdministration {
public:
  TServerAdministration(const TServerAdministration&) = delete;
  TServerAdministration& operator=(const TServerAdministration&) = delete;

  // -- Users -------------------------------------------------------------------

  void GetServerUserNames(std::vector<std::string>& List);
  // UserPassword comes back empty: a stored password is never handed out.
  void GetServerUser(const std::string& UserName, std::string& UserPassword, std::string& UserDescription,
                     bool& IsAdministrator, uint16_t& MaxConnections);
  void AddServerUser(const std::string& UserName, const std::string& UserPassword,
                     const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  void ModifyServerUser(const std::string& UserName, const std::string& UserPassword,
                        const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  void ModifyServerUserPassword(const std::string& UserName, const std::string& UserPassword);
  void DeleteServerUser(const std::string& UserName);

  // -- Databases and database rights --------------------------------------------

  void GetServerDatabaseNames(std::vector<std::string>& List);
  void GetServerDatabase(const std::string& DatabaseName, std::string& DatabaseDescription, std::string& ServerPath);
  void AddServerDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                         const std::string& ServerPath);
  void ModifyServerDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                            const std::string& ServerPath);
  void DeleteServerDatabase(const std::string& DatabaseName);
  void GetServerDatabaseUserNames(const std::string& DatabaseName, std::vector<std::string>& List);
  void GetServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             uint32_t& UserRights);
  void AddServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             uint32_t RightsToAssign);
  void ModifyServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                uint32_t RightsToAssign);
  void DeleteServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser);

  // -- Server procedures and procedure rights -----------------------------------

  void GetServerProcedureNames(std::vector<std::string>& List);
  void GetServerProcedure(const std::string& ProcedureName, std::string& ProcedureDescription);
  void AddServerProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void ModifyServerProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void DeleteServerProcedure(const std::string& ProcedureName);
  void GetServerProcedureUserNames(const std::string& ProcedureName, std::vector<std::string>& List);
  void GetServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              uint32_t& UserRights);
  void AddServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              uint32_t RightsToAssign);
  void ModifyServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                 uint32_t RightsToAssign);
  void DeleteServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser);

  // -- Scheduled events -------------------------------------------------------

  void GetServerEventNames(std::vector<std::string>& List);
  void GetServerEvent(const std::string& EventName, std::string& EventDescription, uint8_t& EventRunType,
                      TDateTime& EventStartDate, TDateTime& EventEndDate, TDateTime& EventStartTime,
                      TDateTime& EventEndTime, uint16_t& EventInterval, TEventDays& EventDays,
                      uint8_t& EventDayOfMonth, uint8_t& EventDayOfWeek, TEventMonths& EventMonths,
                      TDateTime& EventLastRun);
  void AddServerEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                      TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                      TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                      uint8_t EventDayOfMonth, uint8_t EventDayOfWeek, const TEventMonths& EventMonths);
  void ModifyServerEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                         TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                         TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                         uint8_t EventDayOfMonth, uint8_t EventDayOfWeek, const TEventMonths& EventMonths);
  void DeleteServerEvent(const std::string& EventName);

  // -- Settings, listeners, sessions, clock -------------------------------------

  // The address lists are added to.
  void GetServerConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                       uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires, uint16_t& MaxDeadSessions,
                       std::string& TempDirectory, std::vector<std::string>& AuthorizedAddresses,
                       std::vector<std::string>& BlockedAddresses);
  // A connect timeout below 60 seconds is stored as 60; the dead-session
  // timer then runs every DeadSessionInterval seconds.
  void ModifyServerConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                          uint16_t DeadSessionInterval, uint16_t DeadSessionExpires, uint16_t MaxDeadSessions,
                          const std::string& TempDirectory, const std::vector<std::string>& AuthorizedAddresses,
                          const std::vector<std::string>& BlockedAddresses);
  void StartAdminServer();
  void StopAdminServer();
  void StartMainServer();
  void StopMainServer();
  TDateTime GetServerUTCDateTime();
  int64_t GetServerUpTime();
  double GetServerMemoryUsage();
  int32_t GetServerSessionCount();
  int32_t GetServerConnectedSessionCount();
  bool GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn, TDateTime& LastConnectedOn,
                            std::string& UserName, std::string& UserAddress, bool& IsEncryptedSession,
                            std::string& LastUserAddress);
  bool DisconnectServerSession(int32_t SessionID);
  bool RemoveServerSession(int32_t SessionID);

  // -- Calls from the server to the host ----------------------------------------

  void ServerStart();
  // Only while the server exists: not while it is being freed.
  void ServerStop();
  void LogServerEvent(const TDataLogRecord& LogRecord);
  int32_t GetServerLogCount();
  TDataLogRecord GetServerLogRecord(int32_t Number);
  TObject* ServerConnect(bool IsEncrypted, const std::string& ConnectAddress);
  void ServerReconnect(bool IsEncrypted, const std::string& ConnectAddress, TObject* UserData);
  void ServerLogin(const std::string& UserName, TObject* UserData);
  void ServerLogout(TObject*& UserData);
  void ServerDisconnect(TObject* UserData, const std::string& LastConnectAddress);
  void ServerScheduledEvent(const std::string& EventName, bool& Completed);
  // The outputs start empty; the session is marked as running host code
  // while the callback runs, and unmarked on every path.
  void ServerProcedure(TDataSession* DataSession, const std::string& ProcedureName, uint16_t InParamCount,
                       const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                       uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                       std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                       TParamBlobList& OutBlobBuffers);

  // Each stores its pair; a null function removes the callback.
  void SetServerStartCallback(void* ClientData, pServerNotifyCallback Callback);
  void SetServerStopCallback(void* ClientData, pServerNotifyCallback Callback);
  void SetServerLogEventCallback(void* ClientData, pServerLogEventCallback Callback);
  void SetServerLogCountCallback(void* ClientData, pServerLogCountCallback Callback);
  void SetServerLogRecordCallback(void* ClientData, pServerLogRecordCallback Callback);
  void SetServerConnectCallback(void* ClientData, pServerConnectCallback Callback);
  void SetServerReconnectCallback(void* ClientData, pServerReconnectCallback Callback);
  void SetServerLoginCallback(void* ClientData, pServerLoginCallback Callback);
  void SetServerLogoutCallback(void* ClientData, pServerLogoutCallback Callback);
  void SetServerDisconnectCallback(void* ClientData, pServerDisconnectCallback Callback);
  void SetServerScheduledEventCallback(void* ClientData, pServerScheduledEventCallback Callback);
  void SetServerProcedureCallback(void* ClientData, pServerProcedureCallback Callback);

  // -- State ---------------------------------------------------------------------

  void* FServerStartClientData = nullptr;
  pServerNotifyCallback FServerStartCallback = nullptr;
  void* FServerStopClientData = nullptr;
  pServerNotifyCallback FServerStopCallback = nullptr;
  void* FServerLogEventClientData = nullptr;
  pServerLogEventCallback FServerLogEventCallback = nullptr;
  void* FServerLogCountClientData = nullptr;
  pServerLogCountCallback FServerLogCountCallback = nullptr;
  void* FServerLogRecordClientData = nullptr;
  pServerLogRecordCallback FServerLogRecordCallback = nullptr;
  void* FServerConnectClientData = nullptr;
  pServerConnectCallback FServerConnectCallback = nullptr;
  void* FServerReconnectClientData = nullptr;
  pServerReconnectCallback FServerReconnectCallback = nullptr;
  void* FServerLoginClientData = nullptr;
  pServerLoginCallback FServerLoginCallback = nullptr;
  void* FServerLogoutClientData = nullptr;
  pServerLogoutCallback FServerLogoutCallback = nullptr;
  void* FServerDisconnectClientData = nullptr;
  pServerDisconnectCallback FServerDisconnectCallback = nullptr;
  void* FServerScheduledEventClientData = nullptr;
  pServerScheduledEventCallback FServerScheduledEventCallback = nullptr;
  void* FServerProcedureClientData = nullptr;
  pServerProcedureCallback FServerProcedureCallback = nullptr;

protected:
  TServerAdministration() = default;
  ~TServerAdministration() = default;

private:
  TDataEngine& Engine();
  // The server in a server engine, else null.
  TDataServer* Server();
  bool IsServerEngine();
  [[noreturn]] void RaiseServerError(uint16_t ErrorCode, const TErrorContext& Context);
};

}  // namespace qorvel
