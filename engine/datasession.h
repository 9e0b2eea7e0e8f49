// The engine session: what one session of the data-access components works
// through. Started and closed by the engine object, which keeps the list of
// every session of the process.
//
// One class serves a local session, which opens table files itself, and a
// remote session, which sends every request to a database server over one
// TCP connection (engine/remoteconnection.cpp). The local part lives in
// engine/datasession.cpp.
#pragma once

#include "host/export.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/wire/paramblock.h"
#include "engine/wire/server.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "foundation/handleobjects.h"
#include "foundation/md5.h"
#include "foundation/records.h"
#include "foundation/threadtimer.h"
#include "host/object.h"

namespace qorvel {

class TDataEngine;
class TDataPassword;
class TDataSession;
class TDataDirectory;
class TDataTable;
struct TOSEvent;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

enum TTraceEventType : uint8_t { teConnect = 0, teReconnect = 1, teDisconnect = 2, teRequest = 3, teReply = 4 };

// Host callbacks: a client data pointer handed back unchanged, and a function.
using pLoginCallback = bool (*)(void* ClientData, std::string& UserName, std::string& Password);
using pTimeoutCallback = void (*)(void* ClientData, bool& StayConnected);
using pSendReceiveCallback = void (*)(void* ClientData, int32_t NumBytes, int32_t PercentDone);
using pTraceCallback = void (*)(void* ClientData, const TDataTraceRecord& TraceRecord);
using pReconnectCallback = void (*)(void* ClientData, bool& Continue, bool& StopAsking);
using pPasswordCallback = bool (*)(void* ClientData);
using pProcedureProgressCallback = void (*)(void* ClientData, const std::string& Status, uint16_t PercentDone,
                                            bool& Abort);
using pGetPathCallback = void (*)(void* ClientData, const std::string& DataDirectoryName, std::string& Path);
using pGetRightsCallback = void (*)(void* ClientData, const std::string& DataDirectoryName, uint32_t& Rights);
// Raises the rights error itself when the right (0 read .. 10 restore) is
// missing.
using pCheckRightsCallback = void (*)(void* ClientData, TDataDirectory* DataDirectory, uint8_t RightToCheck);

// What the session needs of an open database. The databases of table
// storage derive from it; the session owns them through its handle table.
class TSessionDataDirectory : public THandleObject {
public:
  TSessionDataDirectory(TDataSession* Owner, const std::string& NewName, const std::string& NewDirectory)
      : FDataSession(Owner), FName(NewName), FDirectory(NewDirectory) {}
  ~TSessionDataDirectory() override = default;

  // Closes what the database has open (and its cursors when ResetCursors).
  virtual void Reset(bool ResetCursors) = 0;
  // Hands a new client data pointer to the database's callbacks.
  virtual void CheckCallbacks(void* /*NewClientData*/) {}

  void IncUseCount() { ++FUseCount; }

  TDataSession* FDataSession;
  std::string FName;
  std::string FDirectory;
  int32_t FUseCount = 0;
  bool FKeepTablesOpen = false;
  bool FResetting = false;
  int32_t FRemoteID = 0;
  bool FReadOnly = false;
};

// Makes the database object of a new open database (installed by table
// storage; without one a local open raises 11047).
using TDataDirectoryFactory = TSessionDataDirectory* (*)(TDataSession* Owner, const std::string& NewName,
                                                          const std::string& NewDirectory);
void SetDataDirectoryFactory(TDataDirectoryFactory Factory);

// The thread that sends the pings of one remote session. It sleeps on its
// event until the ping timer or the session wakes it.
class TPingThread {
public:
  explicit TPingThread(TDataSession* Owner);
  ~TPingThread();  // terminates, wakes and joins
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;

  void Ping();
  void Terminate();

private:
  void Execute();

  TDataSession* FDataSession;
  TOSEvent* FEvent = nullptr;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

class QORVEL_API TDataSession : public TObject {
public:
  explicit TDataSession(TDataEngine* Owner);
  ~TDataSession() override;
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // Settings. Each setter stores only a changed value; a remote session
  // that is logged in then sends its session parameters.
  void SetProgress(uint16_t Value);
  void SetForceBufferFlush(bool Value);
  void SetStrictChangeDetection(bool Value);
  void SetLockRetries(uint8_t Value);
  void SetLockWait(uint16_t Value);
  void SetLockProtocol(uint8_t Value);
  // Ignored while connected.
  void SetIsRemote(bool Value);
  void SetIsEncrypted(bool Value);
  void SetEncryptPassword(const std::string& Value);
  void SetPrivateDirectory(const std::string& Value);
  std::string GetPrivateDirectory() const;
  // Percent between two progress reports.
  int32_t GetProgressPercent() const;

  // Table passwords. A remote session sends them to the server.
  void AddPassword(const std::string& Value);
  void DeletePassword(const std::string& Value);
  void DeleteAllPasswords();
  bool CheckForPassword(const std::string& Value) const;
  TDataPassword* GetDataPassword(const std::string& Value) const;
  TDataPassword* CheckForDigest(const TMD5Digest& Value) const;
  TDataPassword* GetStackPassword(const std::string& Value) const;
  void FreeAllPasswords();
  bool AskForPassword();

  // Databases.
  TSessionDataDirectory* OpenDataDirectory(const std::string& DataDirectoryName,
                                           const std::string& DataDirectoryPath, bool KeepSharedTablesOpen,
                                           bool NoRemoteCall, bool CompareNames);
  void CloseDataDirectory(TSessionDataDirectory* ExistingDataDirectory, bool NoRemoteCall);
  void ResetDataDirectories(bool ResetCursors);
  bool GetHasOpenDirectories() const;

  // Server role and host code.
  bool GetInsideEngine() const { return FInsideEngine; }
  void SetInsideEngine(bool Value);
  bool GetIsServer() const;
  void SetGetPathCallback(void* ClientData, pGetPathCallback Callback);
  void SetGetRightsCallback(void* ClientData, pGetRightsCallback Callback);
  void SetCheckRightsCallback(void* ClientData, pCheckRightsCallback Callback);
  void DoGetPath(const std::string& DataDirectoryName, std::string& Path);
  void DoGetRights(const std::string& DataDirectoryName, uint32_t& Rights);
  void DoCheckRights(TDataDirectory* DataDirectory, uint8_t RightToCheck);
  void SetPasswordCallback(void* ClientData, pPasswordCallback Callback);
  void SetProcedureProgressCallback(void* ClientData, pProcedureProgressCallback Callback);
  void DoProcedureProgress(const std::string& Status, uint16_t PercentDone, bool& Abort);
  std::string GetRemoteLocation() const;

  // --- Remote connection (engine/remoteconnection.cpp) ---
  void Connect();
  void Disconnect();
  // Runs a host callback in the middle of an exchange. When it raises, the
  // server is waiting for an answer or still sending this request's
  // replies, which no later request could read in step: the connection is
  // dropped (the next request reconnects) and the callback's exception goes
  // on to the caller.
  template <typename F>
  void CallDuringExchange(F&& Callback) {
    try {
      Callback();
    } catch (...) {
      Disconnect();
      throw;
    }
  }
  void Reconnect();
  void HandleReconnect();
  bool CheckReconnect(bool& Continue, bool& StopAsking);
  void CheckForConnection(bool Interactive);
  void SetConnectionParams();
  void SetReconnectionParams();
  bool SocketConnected() const;
  bool WaitForData(int32_t Timeout);
  // One socket call each, without waiting (see TDataSocket); -1 when not
  // connected.
  int32_t SendBuffer(const void* Buffer, int32_t Count);
  int32_t ReceiveBuffer(void* Buffer, int32_t Count);

  void Login();
  bool DoLogin();
  void Logout();
  // The logout request; without MayReconnect it is sent only over the
  // connection there is, never reconnecting for it.
  void SendLogout(bool MayReconnect);
  void SetSessionParams();
  void RemoveAllRemoteMemoryTables();

  // Request serialisation and the message operations, for databases,
  // cursors and statements too.
  void StartRemoteRequest();
  void EndRemoteRequest();
  void SetRequestCode(uint16_t Code) { FWire.SetRequestCode(Code); }
  uint16_t GetRequestCode() const { return FWire.GetRequestCode(); }
  void BeginPack() { FWire.BeginPack(); }
  void Pack(const void* Buffer, int32_t BufferSize) { FWire.Pack(Buffer, BufferSize); }
  void PackString(const std::string& Value) { FWire.PackString(Value); }
  void EndPack();
  void Send();
  void Receive(uint16_t& CallbackType);
  void SendReceive();
  int32_t Unpack(void* Buffer, int32_t BufferSize) { return FWire.Unpack(Buffer, BufferSize); }
  int32_t UnpackString(std::string& Value) { return FWire.UnpackString(Value); }
  int32_t SkipUnpack() { return FWire.SkipUnpack(); }
  int32_t RemainingReplySize() const { return FWire.RemainingReplySize(); }
  uint16_t GetResultCode() const { return FWire.GetResultCode(); }
  void CheckForException();
  uint8_t* GetSendBuffer() { return FWire.GetSendBuffer(); }
  uint8_t* GetReceiveBuffer() { return FWire.GetReceiveBuffer(); }
  int32_t GetReceiveBufferSize() const { return FWire.ReceiveBufferSize(); }
  TWireMessage& Wire() { return FWire; }

  // Pinging.
  void SetPing(bool Value);
  void SetPingInterval(uint16_t Value);
  void StartPinging();
  void StopPinging();
  void PingTimerTimer(TThreadTimer* Sender);
  // The ping thread's work: one ping under the request lock.
  void SendPing();

  // Connection settings (effective from the next Connect).
  void SetCompression(uint8_t Value);
  void SetTimeOut(uint16_t Seconds);
  // Both are wiped once the login is over.
  void SetUserName(const std::string& Value) { FUserName = Value; }
  void SetPassword(const std::string& Value);

  // Callbacks; a null function removes one.
  void SetLoginCallback(void* ClientData, pLoginCallback Callback);
  void SetTimeoutCallback(void* ClientData, pTimeoutCallback Callback);
  void SetSendCallback(void* ClientData, pSendReceiveCallback Callback);
  void SetReceiveCallback(void* ClientData, pSendReceiveCallback Callback);
  void SetTraceCallback(void* ClientData, pTraceCallback Callback);
  void SetReconnectCallback(void* ClientData, pReconnectCallback Callback);
  bool DoTimeout(bool& StayConnected);
  void DoSendProgress(int32_t NumBytes, int32_t PercentDone);
  void DoReceiveProgress(int32_t NumBytes, int32_t PercentDone);
  void DoTrace(TDataTraceRecord& TraceRecord);
  void CheckCallbacks(void* NewClientData);

  // --- Server administration and procedures (engine/remoteadmin.cpp) ---
  // Each is one request to the server; a local session sends nothing: list
  // calls leave their list empty, numbers, texts and flags are 0, empty and
  // false, and out parameters stay as they were.
  void GetRemoteUserNames(std::vector<std::string>& UserNamesList);
  // The password item is read but never handed out: UserPassword comes
  // back empty.
  void GetRemoteUser(const std::string& UserName, std::string& UserPassword, std::string& UserDescription,
                     bool& IsAdministrator, uint16_t& MaxConnections);
  void AddRemoteUser(const std::string& UserName, const std::string& UserPassword,
                     const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  void ModifyRemoteUser(const std::string& UserName, const std::string& UserPassword,
                        const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  void ModifyRemoteUserPassword(const std::string& UserName, const std::string& UserPassword);
  void DeleteRemoteUser(const std::string& UserName);

  void GetRemoteDatabaseNames(std::vector<std::string>& DatabaseNamesList);
  void GetRemoteDatabase(const std::string& DatabaseName, std::string& DatabaseDescription, std::string& ServerPath);
  void AddRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                         const std::string& ServerPath);
  void ModifyRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                            const std::string& ServerPath);
  void DeleteRemoteDatabase(const std::string& DatabaseName);
  void GetRemoteDatabaseUserNames(const std::string& DatabaseName, std::vector<std::string>& DatabaseUserNamesList);
  void GetRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             uint32_t& UserRights);
  void AddRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             uint32_t RightsToAssign);
  void ModifyRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                uint32_t RightsToAssign);
  void DeleteRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser);

  void GetRemoteProcedureNames(std::vector<std::string>& ProcedureNamesList);
  void GetRemoteProcedure(const std::string& ProcedureName, std::string& ProcedureDescription);
  void AddRemoteProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void ModifyRemoteProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void DeleteRemoteProcedure(const std::string& ProcedureName);
  void GetRemoteProcedureUserNames(const std::string& ProcedureName,
                                   std::vector<std::string>& ProcedureUserNamesList);
  void GetRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              uint32_t& UserRights);
  void AddRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              uint32_t RightsToAssign);
  void ModifyRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                 uint32_t RightsToAssign);
  void DeleteRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser);

  void GetRemoteEventNames(std::vector<std::string>& EventNamesList);
  void GetRemoteEvent(const std::string& EventName, std::string& EventDescription, uint8_t& EventRunType,
                      TDateTime& EventStartDate, TDateTime& EventEndDate, TDateTime& EventStartTime,
                      TDateTime& EventEndTime, uint16_t& EventInterval, TEventDays& EventDays,
                      uint8_t& EventDayOfMonth, uint8_t& EventDayOfWeek, TEventMonths& EventMonths,
                      TDateTime& EventLastRun);
  void AddRemoteEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                      TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                      TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                      uint8_t EventDayOfMonth, uint8_t EventDayOfWeek, const TEventMonths& EventMonths);
  void ModifyRemoteEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                         TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                         TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                         uint8_t EventDayOfMonth, uint8_t EventDayOfWeek, const TEventMonths& EventMonths);
  void DeleteRemoteEvent(const std::string& EventName);

  // The address lists are added to, not cleared.
  void GetRemoteConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                       uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires, uint16_t& MaxDeadSessions,
                       std::string& TempDirectory, std::vector<std::string>& AuthorizedAddresses,
                       std::vector<std::string>& BlockedAddresses);
  void ModifyRemoteConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                          uint16_t DeadSessionInterval, uint16_t DeadSessionExpires, uint16_t MaxDeadSessions,
                          const std::string& TempDirectory, const std::vector<std::string>& AuthorizedAddresses,
                          const std::vector<std::string>& BlockedAddresses);
  int32_t GetRemoteLogCount();
  TDataLogRecord GetRemoteLogRecord(int32_t Number);
  void StartRemoteServer();
  void StopRemoteServer();
  std::string GetRemoteServerName();
  std::string GetRemoteServerDescription();
  std::string GetRemoteMainAddress();
  int32_t GetRemoteMainPort();
  int32_t GetRemoteMainThreadCacheSize();
  std::string GetRemoteAdminAddress();
  int32_t GetRemoteAdminPort();
  int32_t GetRemoteAdminThreadCacheSize();
  int64_t GetRemoteUpTime();
  double GetRemoteMemoryUsage();
  TDateTime GetRemoteDateTime();
  TDateTime GetRemoteUTCDateTime();

  int32_t GetRemoteSessionCount();
  int32_t GetRemoteConnectedSessionCount();
  bool GetRemoteSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                            TDateTime& LastConnectedOn, std::string& UserName, std::string& UserAddress,
                            bool& IsEncryptedSession, std::string& LastAddress);
  bool DisconnectRemoteSession(int32_t SessionID);
  bool RemoveRemoteSession(int32_t SessionID);

  // The server's version from the handshake, "4.43 Build 1"; no request.
  std::string GetRemoteEngineVersion() const;

  // Runs a server procedure. The outputs start empty and are filled from
  // the reply; procedure-progress callback replies reach the
  // procedure-progress callback meanwhile.
  void CallRemoteProcedure(const std::string& ProcedureName, uint16_t InParamCount,
                           const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                           uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                           std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                           TParamBlobList& OutBlobBuffers);
  // The parameter block on this session's message (engine/paramblock.h).
  void PackParameters(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                      const uint8_t* RecordBuffer);
  void UnpackParameters(uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                        std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                        TParamBlobList& OutBlobBuffers);
  // Server side of a procedure request: empties the outputs and hands the
  // call to the engine object with this session.
  void ServerProcedure(const std::string& ProcedureName, uint16_t InParamCount,
                       const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                       uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                       std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                       TParamBlobList& OutBlobBuffers);

  // --- Fields ---
  TDataEngine* FDataEngine = nullptr;
  std::string FName;
  THandleObjects FDataDirectories{512, false};
  std::string FPrivateDirectory;
  uint16_t FProgress = 20;
  std::vector<TDataPassword*> FPasswordList;
  std::vector<TDataPassword*> FPasswordStack;
  bool FForceBufferFlush = false;
  bool FStrictChangeDetection = false;
  // A statement's read hold (storage/statementread.h): while the depth is
  // above 0 a table read lock taken under strict change detection is kept
  // until the outermost hold ends; the tables that keep one.
  uint32_t FStatementReadDepth = 0;
  std::vector<TDataTable*> FStatementReadTables;
  uint8_t FLockRetries = 15;
  uint16_t FLockWait = 100;
  uint8_t FLockProtocol = lpPessimistic;
  bool FIsRemote = false;
  bool FInsideEngine = false;
  std::recursive_mutex FSessionLock;

  // Connection state and settings.
  bool FReconnectStopAsking = false;
  bool FPing = false;
  uint16_t FPingInterval = 60;
  std::unique_ptr<TThreadTimer> FPingTimer;
  std::atomic<bool> FPinging{false};
  std::unique_ptr<TPingThread> FPingThread;
  int32_t FRemoteID = 0;
  int64_t FRemoteEngineVersion = 0;
  int32_t FRemoteEngineBuildNumber = 0;
  std::string FRemoteUniqueID;
  bool FIsEncrypted = false;
  std::string FEncryptPassword = WireDefaultEncryptPassword;
  TMD5Digest FEncryptDigest;
  // The traffic cipher state made from FEncryptDigest at connect time.
  std::unique_ptr<TWireCipher> FEncryptData;
  uint8_t FCompression = 0;
  std::atomic<bool> FConnected{false};
  bool FLoggedIn = false;
  std::string FHost;
  std::string FAddress = "127.0.0.1";
  int32_t FPort = 12005;
  std::string FService;
  std::string FUserName;
  std::string FPassword;
  bool FTracing = false;
  std::unique_ptr<TDataSocket> FSocket;
  bool FInitializingConnection = false;
  uint16_t FTimeOut = 300;

  // The wire buffers and headers.
  TWireMessage FWire{TWireSide::wsClient};
  TRequestHeader FLastRequestHeader{};
  TReplyHeader FReplyHeader{};

  // Callback pairs.
  void* FLoginClientData = nullptr;
  pLoginCallback FLoginCallback = nullptr;
  void* FTimeoutClientData = nullptr;
  pTimeoutCallback FTimeoutCallback = nullptr;
  void* FSendClientData = nullptr;
  pSendReceiveCallback FSendCallback = nullptr;
  void* FReceiveClientData = nullptr;
  pSendReceiveCallback FReceiveCallback = nullptr;
  void* FTraceClientData = nullptr;
  pTraceCallback FTraceCallback = nullptr;
  void* FReconnectClientData = nullptr;
  pReconnectCallback FReconnectCallback = nullptr;
  void* FGetPathClientData = nullptr;
  pGetPathCallback FGetPathCallback = nullptr;
  void* FGetRightsClientData = nullptr;
  pGetRightsCallback FGetRightsCallback = nullptr;
  void* FCheckRightsClientData = nullptr;
  pCheckRightsCallback FCheckRightsCallback = nullptr;
  void* FPasswordClientData = nullptr;
  pPasswordCallback FPasswordCallback = nullptr;
  void* FSavedPasswordClientData = nullptr;
  pPasswordCallback FSavedPasswordCallback = nullptr;
  void* FProcedureProgressClientData = nullptr;
  pProcedureProgressCallback FProcedureProgressCallback = nullptr;

  // The session component that wraps this session for engine events.
  std::unique_ptr<TObject> FCallbackSessionObject;
  uint32_t FSessionLastAutoInc = 0;

private:
  // Builds and hands over one trace record.
  void Trace(TTraceEventType EventType, uint32_t ElapsedTime);
  // Opens a new socket (Connect and Reconnect); false on failure.
  bool OpenSocket();
  // Disconnects and raises Code with the remote location.
  [[noreturn]] void FailConnection(uint16_t Code, const std::string& UserName = "");
  void PackProcessIdentity();
  // Sends the message built; false when it did not all go.
  bool InternalSend();
  void ReportProgress(bool Sending, int64_t Done, int64_t Total, int32_t& LastPercent);
  void ConfigureWire();
};

}  // namespace qorvel
