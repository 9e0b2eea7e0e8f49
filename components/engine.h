// The engine component: every engine setting and the engine's active state
// as properties, and the SQL literal helpers. All engine components of a
// process are views of the one engine instance: a property written on one
// reads back on every other.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>

#include "components/admintypes.h"
#include "engine/engineinstance.h"
#include "host/component.h"
#include "host/datetime.h"
#include "host/formimage.h"
#include "host/numconv.h"
#include "host/stringlist.h"

namespace qorvel {

class TQORVELEngineEvents;
class TQORVELFunctions;

class QORVEL_API TQORVELEngine : public TComponent, public IFormStreamable {
public:
  explicit TQORVELEngine(TComponent* Owner = nullptr);
  ~TQORVELEngine() override;

  std::string ClassName() const override { return "TQORVELEngine"; }

  // The number of living engine components in the process.
  static int EngineComponentCount();

  bool Active() const;
  // While loading from a form the value is kept for Loaded and the engine
  // is deactivated, so that the settings that follow find it inactive.
  void SetActive(bool Value);

  // The engine's events (the engine instance's handlers, shared by every
  // engine component) and the custom function declarations handed to the
  // engine when it starts.
  TQORVELEngineEvents& Events();
  TQORVELFunctions& Functions();

  // Always "4.43 Build 1"; assignments are ignored.
  std::string EngineVersion() const { return "4.43 Build 1"; }
  void SetEngineVersion(const std::string&) {}

#define QORVEL_ENGINE_PROPERTY(Name, Type)                                       \
  Type Name() const { return EngineInstance()->F##Name; }                        \
  void Set##Name(Type Value) { EngineInstance()->Set##Name(Value); }
  QORVEL_ENGINE_PROPERTY(EngineType, TEngineType)
  QORVEL_ENGINE_PROPERTY(EngineSignature, std::string)
  QORVEL_ENGINE_PROPERTY(LargeFileSupport, bool)
  QORVEL_ENGINE_PROPERTY(FilterRecordCounts, bool)
  QORVEL_ENGINE_PROPERTY(LockFileName, std::string)
  QORVEL_ENGINE_PROPERTY(MaxTableDataBufferSize, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableDataBufferCount, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableIndexBufferSize, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableIndexBufferCount, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableBlobBufferSize, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableBlobBufferCount, int32_t)
  QORVEL_ENGINE_PROPERTY(TableDataExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableDataBackupExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexBackupExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobBackupExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableDataUpgradeExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexUpgradeExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobUpgradeExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableDataTempExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexTempExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobTempExtension, std::string)
  QORVEL_ENGINE_PROPERTY(CreateTempTablesInDatabase, bool)
  QORVEL_ENGINE_PROPERTY(TableFilterIndexThreshhold, uint8_t)
  QORVEL_ENGINE_PROPERTY(TableReadLockWaitTime, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableReadLockRetryCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableWriteLockWaitTime, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableWriteLockRetryCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableTransLockWaitTime, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableTransLockRetryCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableMaxReadLockCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(ServerName, std::string)
  QORVEL_ENGINE_PROPERTY(ServerDescription, std::string)
  QORVEL_ENGINE_PROPERTY(ServerMainAddress, std::string)
  QORVEL_ENGINE_PROPERTY(ServerMainPort, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerMainThreadCacheSize, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerAdminAddress, std::string)
  QORVEL_ENGINE_PROPERTY(ServerAdminPort, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerAdminThreadCacheSize, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerEncryptedOnly, bool)
  QORVEL_ENGINE_PROPERTY(ServerConfigFileName, std::string)
#undef QORVEL_ENGINE_PROPERTY
  // The two passwords can be set but never read back, so that nothing
  // (a form image, a property dump) carries them out in the clear.
  void SetServerEncryptionPassword(const std::string& Value) { EngineInstance()->SetServerEncryptionPassword(Value); }
  void SetServerConfigPassword(const std::string& Value) { EngineInstance()->SetServerConfigPassword(Value); }

  // SQL literals and the engine's locale-neutral text forms.
  static std::string QuotedSQLStr(const std::string& Value);
  static std::string DateToAnsiStr(TDateTime Value);
  static std::string TimeToAnsiStr(TDateTime Value, bool MilitaryTime);
  static std::string DateTimeToAnsiStr(TDateTime Value, bool MilitaryTime);
  static TDateTime AnsiStrToDate(const std::string& Value);
  static TDateTime AnsiStrToTime(const std::string& Value);
  static TDateTime AnsiStrToDateTime(const std::string& Value);
  static std::string BooleanToAnsiStr(bool Value);
  static bool AnsiStrToBoolean(const std::string& Value);
  static std::string FloatToAnsiStr(double Value);
  static double AnsiStrToFloat(const std::string& Value);
  static std::string CurrToAnsiStr(Currency Value);
  static Currency AnsiStrToCurr(const std::string& Value);

  // -- Local server administration (components/engineadmin.cpp) -------------
  // The server this process runs, administered in-process: each requires an
  // active engine, converts rights sets and schedule days and calls the
  // engine object's server operation, which raises the server's refusals.
  // In an engine that is not a server, lists come back empty, the other
  // outputs keep what the caller passed and results are 0 or false.
  // A user's password never comes back: it is always empty.
  void GetServerUserNames(TStringList& List);
  void GetServerUser(const std::string& UserName, std::string& UserPassword, std::string& UserDescription,
                     bool& IsAdministrator, uint16_t& MaxConnections);
  void AddServerUser(const std::string& UserName, const std::string& UserPassword,
                     const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  void ModifyServerUser(const std::string& UserName, const std::string& UserPassword,
                        const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections);
  void ModifyServerUserPassword(const std::string& UserName, const std::string& UserPassword);
  void DeleteServerUser(const std::string& UserName);

  void GetServerDatabaseNames(TStringList& List);
  void GetServerDatabase(const std::string& DatabaseName, std::string& DatabaseDescription, std::string& ServerPath);
  void AddServerDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                         const std::string& ServerPath);
  void ModifyServerDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                            const std::string& ServerPath);
  void DeleteServerDatabase(const std::string& DatabaseName);
  void GetServerDatabaseUserNames(const std::string& DatabaseName, TStringList& List);
  void GetServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             TDatabaseRights& UserRights);
  void AddServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                             const TDatabaseRights& RightsToAssign);
  void ModifyServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                const TDatabaseRights& RightsToAssign);
  void DeleteServerDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser);

  void GetServerProcedureNames(TStringList& List);
  void GetServerProcedure(const std::string& ProcedureName, std::string& ProcedureDescription);
  void AddServerProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void ModifyServerProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription);
  void DeleteServerProcedure(const std::string& ProcedureName);
  void GetServerProcedureUserNames(const std::string& ProcedureName, TStringList& List);
  void GetServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              TProcedureRights& UserRights);
  void AddServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                              const TProcedureRights& RightsToAssign);
  void ModifyServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                 const TProcedureRights& RightsToAssign);
  void DeleteServerProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser);

  void GetServerEventNames(TStringList& List);
  void GetServerEvent(const std::string& EventName, std::string& EventDescription, TEventRunType& EventRunType,
                      TDateTime& EventStartDate, TDateTime& EventEndDate, TDateTime& EventStartTime,
                      TDateTime& EventEndTime, uint16_t& EventInterval, TEventDays& EventDays,
                      TEventDayOfMonth& EventDayOfMonth, TEventDayOfWeek& EventDayOfWeek,
                      TEventMonths& EventMonths, TDateTime& EventLastRun);
  void AddServerEvent(const std::string& EventName, const std::string& EventDescription, TEventRunType EventRunType,
                      TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                      TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                      TEventDayOfMonth EventDayOfMonth, TEventDayOfWeek EventDayOfWeek,
                      const TEventMonths& EventMonths);
  void ModifyServerEvent(const std::string& EventName, const std::string& EventDescription,
                         TEventRunType EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                         TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                         const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,
                         TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths);
  void DeleteServerEvent(const std::string& EventName);

  // The two lists are cleared, then filled.
  void GetServerConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                       uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires, uint16_t& MaxDeadSessions,
                       std::string& TempDirectory, TStringList& AuthorizedAddresses, TStringList& BlockedAddresses);
  // A connect timeout below 60 seconds is stored as 60.
  void ModifyServerConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                          uint16_t DeadSessionInterval, uint16_t DeadSessionExpires, uint16_t MaxDeadSessions,
                          const std::string& TempDirectory, const TStringList& AuthorizedAddresses,
                          const TStringList& BlockedAddresses);
  int32_t GetServerLogCount();
  TLogRecord GetServerLogRecord(int32_t Number);
  void StartAdminServer();
  void StopAdminServer();
  void StartMainServer();
  void StopMainServer();
  TDateTime GetServerUTCDateTime();
  // Seconds; -1 while the main listener is stopped.
  int64_t GetServerUpTime();
  double GetServerMemoryUsage();
  int32_t GetServerSessionCount();
  int32_t GetServerConnectedSessionCount();
  // SessionNum counts from 1; the outputs are written only when it is found.
  bool GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn, TDateTime& LastConnectedOn,
                            std::string& UserName, std::string& UserAddress, bool& Encrypted,
                            std::string& LastUserAddress);
  bool DisconnectServerSession(int32_t SessionID);
  bool RemoveServerSession(int32_t SessionID);
  // -- end of local server administration ------------------------------------

  // Form images: Active first (so that the settings after it find the
  // engine inactive), then every setting; never the two passwords.
  void WriteProperties(TFormProperties& Properties) const override;
  void ReadProperty(const TFormProperty& Property) override;

protected:
  void Loaded() override;

private:
  bool FStreamedActive = false;
};

}  // namespace qorvel
