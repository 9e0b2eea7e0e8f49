// The session component: one engine session, local or remote, with its
// settings as properties, the database components bound to it, temporary
// databases opened on demand, table passwords and the remote events.
//
// The two passwords (RemotePassword, RemoteEncryptionPassword) can be set
// but never read back and are never written to a form image: an
// application sets them at run time.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/admintypes.h"
#include "components/componentevents.h"
#include "components/params.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "host/component.h"
#include "host/dialogs.h"
#include "host/formimage.h"
#include "host/stringlist.h"

namespace qorvel {

class TQORVELDatabase;

enum TSessionType : uint8_t { stLocal = 0, stRemote = 1 };

class QORVEL_API TQORVELSession : public TComponent,
                       public IDBSession,
                       public TRegisteredSession,
                       public IFormStreamable {
public:
  explicit TQORVELSession(TComponent* Owner = nullptr);
  ~TQORVELSession() override;

  std::string ClassName() const override { return "TQORVELSession"; }
  void SetName(const std::string& NewName) override;

  // Always "4.43 Build 1"; assignments are ignored.
  std::string EngineVersion() const { return "4.43 Build 1"; }
  void SetEngineVersion(const std::string&) {}

  bool Active() const { return FHandle != nullptr; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  bool AutoSessionName() const { return FAutoSessionName; }
  void SetAutoSessionName(bool Value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& Value);
  int32_t SessionNumber() const { return FSessionNumber; }
  bool IsDefault() const { return FDefault; }

  bool ForceBufferFlush() const { return FForceBufferFlush; }
  void SetForceBufferFlush(bool Value);
  bool KeepConnections() const { return FKeepConnections; }
  void SetKeepConnections(bool Value) { FKeepConnections = Value; }
  uint8_t LockRetryCount() const { return FLockRetryCount; }
  void SetLockRetryCount(uint8_t Value);
  uint16_t LockWaitTime() const { return FLockWaitTime; }
  void SetLockWaitTime(uint16_t Value);
  TLockProtocol LockProtocol() const { return FLockProtocol; }
  void SetLockProtocol(TLockProtocol Value);
  const std::string& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(const std::string& Value);
  uint16_t ProgressSteps() const { return FProgressSteps; }
  // Above 100 is ignored.
  void SetProgressSteps(uint16_t Value);
  bool StrictChangeDetection() const { return FStrictChangeDetection; }
  void SetStrictChangeDetection(bool Value);

  TSessionType SessionType() const { return FSessionType; }
  void SetSessionType(TSessionType Value);
  bool RemoteEncryption() const { return FRemoteEncryption; }
  void SetRemoteEncryption(bool Value);
  void SetRemoteEncryptionPassword(const std::string& Value);
  // Whether the built-in traffic password is still in force.
  bool UsesDefaultEncryptionPassword() const;
  uint8_t RemoteCompression() const { return FRemoteCompression; }
  void SetRemoteCompression(uint8_t Value);
  const std::string& RemoteHost() const { return FRemoteHost; }
  void SetRemoteHost(const std::string& Value);
  const std::string& RemoteAddress() const { return FRemoteAddress; }
  void SetRemoteAddress(const std::string& Value);
  int32_t RemotePort() const { return FRemotePort; }
  void SetRemotePort(int32_t Value);
  const std::string& RemoteService() const { return FRemoteService; }
  void SetRemoteService(const std::string& Value);
  bool RemoteTrace() const { return FRemoteTrace; }
  void SetRemoteTrace(bool Value);
  const std::string& RemoteUser() const { return FRemoteUser; }
  void SetRemoteUser(const std::string& Value);
  void SetRemotePassword(const std::string& Value);
  uint16_t RemoteTimeout() const { return FRemoteTimeout; }
  // At least 60 seconds.
  void SetRemoteTimeout(uint16_t Value);
  bool RemotePing() const { return FRemotePing; }
  void SetRemotePing(bool Value);
  uint16_t RemotePingInterval() const { return FRemotePingInterval; }
  // At least 30 seconds.
  void SetRemotePingInterval(uint16_t Value);

  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;
  TLoginEvent OnRemoteLogin;
  TTimeoutEvent OnRemoteTimeout;
  TSendReceiveProgressEvent OnRemoteSendProgress;
  TSendReceiveProgressEvent OnRemoteReceiveProgress;
  TTraceEvent OnRemoteTrace;
  TReconnectEvent OnRemoteReconnect;
  TProcedureProgressEvent OnRemoteProcedureProgress;

  // Databases bound to the session, in binding order.
  TQORVELDatabase* Databases(int Index) const;
  TQORVELDatabase* GetDatabase(int Index) const { return Databases(Index); }
  int DatabaseCount() const { return static_cast<int>(FDatabases.size()); }
  int GetDatabaseCount() const { return DatabaseCount(); }
  // Activates an inactive session.
  TDataSession* Handle();
  std::string CurrentRemoteUser() const;
  int32_t CurrentRemoteID() const;
  std::string CurrentServerUser() const;
  std::string CurrentServerUserAddress() const;
  TQORVELParams& RemoteParams() { return *FRemoteParams; }
  TQORVELParam& RemoteParamByName(const std::string& Value) { return FRemoteParams->ParamByName(Value); }

  TQORVELDatabase* OpenDatabase(const std::string& DatabaseName);
  void CloseDatabase(TQORVELDatabase* Database);
  TQORVELDatabase* FindDatabase(const std::string& DatabaseName) const;
  void DropConnections();
  void GetDatabaseNames(TStringList& List) const;
  void GetTableNames(const std::string& DatabaseName, TStringList& List);

  // Table passwords; the session must be active.
  void AddPassword(const std::string& Password) override;
  void RemovePassword(const std::string& Password) override;
  void RemoveAllPasswords() override;
  // Asked by the engine session for a missing table password; true: try
  // again.
  bool GetPassword();

  // Wraps an engine session that something else owns.
  void SetHandle(TDataSession* Value);
  void StartSession(bool Start);
  void CheckActive() const;
  void CheckInactive() const;
  // Called by the database component.
  void AddDatabase(TQORVELDatabase* Database);
  void RemoveDatabase(TQORVELDatabase* Database);

  // -- Remote administration (components/sessionadmin.cpp) -----------------
  // Each checks that the session is active and makes the matching remote
  // call of the engine session; a local session sends nothing, so lists come
  // back empty, texts empty, numbers 0 and flags false. Result lists are
  // cleared first. A user's password never comes back: it is always empty.
  void GetRemoteUserNames(TStringList& List);
  void GetRemoteUser(const std::string& UserName, std::string& UserPassword, std::string& UserDescription,
                     bool& IsAdministrator, uint16_t& MaxConnections);
  void AddRemoteUser(const std::string& UserName, const std::string& UserPassword,
                     const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  void ModifyRemoteUser(const std::string& UserName, const std::string& UserPassword,
                        const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  // The logged-in user's own password, through the main port.
  void ModifyRemoteUserPassword(const std::string& UserName, const std::string& UserPassword);
  void DeleteRemoteUser(const std::string& UserName);

  void GetRemoteDatabaseNames(TStringList& List);
  void GetRemoteDatabase(const std::string& DatabaseName, std::string& DatabaseDescription, std::string& ServerPath);
  void AddRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                         const std::string& ServerPath);
  void ModifyRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                            const std::string& ServerPath);
  void DeleteRemoteDatabase(const std::string& DatabaseName);
  void GetRemoteDatabaseUserNames(const std::string& DatabaseName, TStringList& List);
  void GetRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             TDatabaseRights& UserRights);
  void AddRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             const TDatabaseRights& RightsToAssign);
  void ModifyRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                const TDatabaseRights& RightsToAssign);
  void DeleteRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser);

  void GetRemoteProcedureNames(TStringList& List);
  void GetRemoteProcedure(const std::string& ProcedureName, std::string& ProcedureDescription);
  void AddRemoteProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void ModifyRemoteProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void DeleteRemoteProcedure(const std::string& ProcedureName);
  void GetRemoteProcedureUserNames(const std::string& ProcedureName, TStringList& List);
  void GetRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              TProcedureRights& UserRights);
  void AddRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              const TProcedureRights& RightsToAssign);
  void ModifyRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                 const TProcedureRights& RightsToAssign);
  void DeleteRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser);

  void GetRemoteEventNames(TStringList& List);
  void GetRemoteEvent(const std::string& EventName, std::string& EventDescription, TEventRunType& EventRunType,
                      TDateTime& EventStartDate, TDateTime& EventEndDate, TDateTime& EventStartTime,
                      TDateTime& EventEndTime, uint16_t& EventInterval, TEventDays& EventDays,
                      TEventDayOfMonth& EventDayOfMonth, TEventDayOfWeek& EventDayOfWeek,
                      TEventMonths& EventMonths, TDateTime& EventLastRun);
  void AddRemoteEvent(const std::string& EventName, const std::string& EventDescription, TEventRunType EventRunType,
                      TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                      TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                      TEventDayOfMonth EventDayOfMonth, TEventDayOfWeek EventDayOfWeek,
                      const TEventMonths& EventMonths);
  void ModifyRemoteEvent(const std::string& EventName, const std::string& EventDescription,
                         TEventRunType EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                         TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                         const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,
                         TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths);
  void DeleteRemoteEvent(const std::string& EventName);

  void GetRemoteConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                       uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires, uint16_t& MaxDeadSessions,
                       std::string& TempDirectory, TStringList& AuthorizedAddresses, TStringList& BlockedAddresses);
  void ModifyRemoteConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                          uint16_t DeadSessionInterval, uint16_t DeadSessionExpires, uint16_t MaxDeadSessions,
                          const std::string& TempDirectory, const TStringList& AuthorizedAddresses,
                          const TStringList& BlockedAddresses);
  int32_t GetRemoteLogCount();
  TLogRecord GetRemoteLogRecord(int32_t Number);
  void StartRemoteServer();
  void StopRemoteServer();

  // From the handshake; sends nothing.
  std::string GetRemoteEngineVersion();
  TDateTime GetRemoteDateTime();
  TDateTime GetRemoteUTCDateTime();
  // Seconds; -1 while the main listener is stopped.
  int64_t GetRemoteUpTime();
  double GetRemoteMemoryUsage();
  std::string GetRemoteServerName();
  std::string GetRemoteServerDescription();
  std::string GetRemoteMainAddress();
  int32_t GetRemoteMainPort();
  int32_t GetRemoteMainThreadCacheSize();
  std::string GetRemoteAdminAddress();
  int32_t GetRemoteAdminPort();
  int32_t GetRemoteAdminThreadCacheSize();

  int32_t GetRemoteSessionCount();
  int32_t GetRemoteConnectedSessionCount();
  // SessionNum counts from 1. The out parameters are written only when the
  // server found that session.
  bool GetRemoteSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                            TDateTime& LastConnectedOn, std::string& UserName, std::string& UserAddress,
                            bool& Encrypted, std::string& LastUserAddress);
  bool DisconnectRemoteSession(int32_t SessionID);
  bool RemoveRemoteSession(int32_t SessionID);

  // RemoteParams holds the inputs before the call and the parameters the
  // server procedure left after it (none on a local session).
  void CallRemoteProcedure(const std::string& ProcedureName);
  void RemoveAllRemoteMemoryTables();
  // Only in a server engine on the session a server procedure runs with;
  // anywhere else it does nothing.
  void SendProcedureProgress(const std::string& Status, uint16_t PercentDone, bool& Abort);

  // The rights Integer of the wire and the sets; only bits 0-10 (0 for
  // procedures) count.
  static uint32_t DatabaseRightsToInteger(const TDatabaseRights& Rights);
  static TDatabaseRights IntegerToDatabaseRights(uint32_t Value);
  static uint32_t ProcedureRightsToInteger(const TProcedureRights& Rights);
  static TProcedureRights IntegerToProcedureRights(uint32_t Value);
  // -- end of remote administration ---------------------------------------

  // TRegisteredSession
  std::string RegisteredName() const override { return FSessionName; }
  bool WrapsAcquiredSession() const override { return FAcquiredHandle; }
  void DeactivateSession() override { StartSession(false); }
  void MarkDefault() override { FDefault = true; }

  // IFormStreamable: the settings that differ from their defaults; never a
  // password.
  void WriteProperties(TFormProperties& Properties) const override;
  void ReadProperty(const TFormProperty& Property) override;

protected:
  void Loaded() override;

private:
  void ValidateAutoSession(TComponent* AOwner, bool Enabling) const;
  void UpdateAutoSessionName();
  void SetSessionNames();
  void CheckInactiveToChange() const;
  void RemoveRemoteCallbacks();
  void ActivateHandle();

  TDataSession* FHandle = nullptr;
  bool FAcquiredHandle = false;
  std::vector<TQORVELDatabase*> FDatabases;
  bool FStreamedActive = false;
  bool FDefault = false;
  bool FUpdatingAutoSessionName = false;
  int32_t FSessionNumber = -1;
  std::unique_ptr<TQORVELParams> FRemoteParams;

  bool FAutoSessionName = false;
  bool FForceBufferFlush = false;
  bool FKeepConnections = true;
  uint8_t FLockRetryCount = 15;
  uint16_t FLockWaitTime = 100;
  TLockProtocol FLockProtocol = lpPessimistic;
  std::string FPrivateDir;
  uint16_t FProgressSteps = 20;
  std::string FSessionName;
  bool FStrictChangeDetection = false;
  TSessionType FSessionType = stLocal;
  bool FRemoteEncryption = false;
  std::string FRemoteEncryptionPassword = WireDefaultEncryptPassword;
  uint8_t FRemoteCompression = 0;
  std::string FRemoteHost;
  std::string FRemoteAddress = "127.0.0.1";
  int32_t FRemotePort = 12005;
  std::string FRemoteService;
  bool FRemoteTrace = false;
  std::string FRemoteUser;
  std::string FRemotePassword;
  uint16_t FRemoteTimeout = 300;
  bool FRemotePing = false;
  uint16_t FRemotePingInterval = 60;
};

// The component layer's misuse texts of sessions.
inline constexpr char SSessionActive[] = "Cannot perform this operation on an active session";
inline constexpr char SSessionInactive[] = "Cannot perform this operation on an inactive session";

}  // namespace qorvel
