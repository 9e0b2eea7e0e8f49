// The server's configuration in memory: who may connect and log in, the
// databases and server procedures with their authorized users and rights,
// the scheduled events and the server settings; and its encrypted file.
//
// Every public operation holds the configuration lock (re-entrant) for its
// whole run, so a change and the file write it causes are one step. The
// 16-bit and Boolean settings are atomics that the connection and sweep
// threads read without the lock; texts are handed out as copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "engine/wire/server.h"
#include "foundation/md5.h"
#include "server/serverlog.h"

namespace qorvel {

// Built-in secrets. They are only defaults of settings: a server warns in
// its log at every start while one of them is still in force.
inline constexpr const char* DefaultConfigurationPassword = "quintbarrow";
inline constexpr const char* BuiltInAdminPassword = "KWTrelp";

// The version this server writes (4.43) and the first with the packed body.
inline constexpr int64_t ConfigurationFileVersion = 44300;
inline constexpr int64_t ConfigurationPackedVersion = 40000;

// Bit 0 of a database mask is the read right, of a procedure mask execute.
inline constexpr uint32_t ConfigRightRead = 1;
inline constexpr uint32_t ConfigRightExecute = 1;

// Orders names as the lists keep them: letter case ignored (the fixed case
// table), then byte order.
struct TConfigNameLess {
  bool operator()(const std::string& A, const std::string& B) const;
};
bool SameConfigName(const std::string& A, const std::string& B);

// A client address as the address patterns and the login limits see it: an
// IPv4 address written in its IPv6-mapped form (::ffff:a.b.c.d, in any of
// the IPv6 spellings) becomes the dotted IPv4 form; any other text stays as
// it is.
std::string NormalizeIPAddress(const std::string& Address);

struct TConfigUser {
  std::string FFullName;
  std::string FPassword;
  std::string FDescription;
  bool FAdministrator = false;
  uint16_t FMaxConnections = 100;
  uint16_t FCurConnections = 0;  // run time only
};

// Entry text (a user name or a pattern) to its rights mask.
using TConfigAuthorizedUsers = std::map<std::string, uint32_t, TConfigNameLess>;

struct TConfigDatabase {
  std::string FPath;
  std::string FDescription;
  TConfigAuthorizedUsers FAuthorizedUsers;
  // The rights of the first entry in sorted order whose text matches the
  // user name as a pattern; 0 when none does.
  uint32_t Authorize(const std::string& UserName) const;
};

struct TConfigProcedure {
  std::string FDescription;
  TConfigAuthorizedUsers FAuthorizedUsers;
  uint32_t Authorize(const std::string& UserName) const;
};

struct TConfigEvent {
  std::string FDescription;
  uint8_t FRunType = 0;
  TDateTime FStartDate = 0;
  TDateTime FEndDate = 0;
  TDateTime FStartTime = 0;
  TDateTime FEndTime = 0;
  uint16_t FInterval = 0;
  TEventDays FDays{};
  uint8_t FDayOfMonth = 0;
  uint8_t FDayOfWeek = 0;
  TEventMonths FMonths{};
  TDateTime FLastRun = 0;
  bool FInProgress = false;  // run time only
  TDateTime FStartRun = 0;   // run time only
};

// The stored part of a configuration: what its file holds.
struct TConfigurationContents {
  std::vector<std::string> FAuthorizedAddresses;
  std::vector<std::string> FBlockedAddresses;
  bool FDenyLogins = false;
  uint16_t FMaxConnections = 100;
  uint16_t FTimeout = 300;
  uint16_t FDeadSessionInterval = 30;
  uint16_t FDeadSessionExpires = 43200;
  uint16_t FMaxDeadSessions = 64;
  std::string FTemporaryDirectory;
  std::map<std::string, TConfigUser, TConfigNameLess> FUsers;
  std::map<std::string, TConfigDatabase, TConfigNameLess> FDatabases;
  std::map<std::string, TConfigProcedure, TConfigNameLess> FProcedures;
  std::map<std::string, TConfigEvent, TConfigNameLess> FEvents;
};

// How the server sets up its configuration before the first read.
struct TConfigurationSettings {
  // The file as configured; it is made to end in ".scf".
  std::string FileName = "hubsvc";
  std::string Password = DefaultConfigurationPassword;
  // The password of the administrator "Admin" that the defaults create.
  std::string DefaultAdminPassword = BuiltInAdminPassword;
  // A damaged file or a wrong password refuses the start unless this is
  // set; then the defaults stand in for the file.
  bool DefaultsOnBadFile = false;
  // The most bytes a file's body may inflate to.
  int32_t MaxFileBodySize = 64 * 1024 * 1024;
};

class TServerConfiguration : public TConfiguration {
public:
  // Log may be empty; the file name gets its extension here.
  TServerConfiguration(const TConfigurationSettings& Settings, TServerLogSink Log);
  ~TServerConfiguration() override;

  static std::string ConfigFileNameFor(const std::string& Configured);
  static std::string BackupFileNameFor(const std::string& FileName);

  // -- The file -----------------------------------------------------------
  // A missing file gives the defaults and writes them. A damaged file or a
  // wrong password raises an Exception naming the file, unless the settings
  // ask for the defaults in its place (logged). Warns while a built-in
  // secret is in force.
  void ReadFromFile();
  // Writes only when dirty: a new file beside the old one, synced, then
  // renamed over it (mode 0600) after the old content went to the backup
  // file. A failure is logged, not raised; the configuration stays dirty.
  void WriteToFile();
  void SetDefault();
  void CheckTemporaryDirectory();
  void SetPassword(const std::string& Password);
  std::string Password();
  const std::string& ConfigFile() const { return FConfigFile; }
  bool IsDirty() const { return FIsDirty.load(); }

  // -- Checks --------------------------------------------------------------
  bool CheckIPAddress(const std::string& RemoteIPAddress);
  bool LoginUser(const std::string& UserToLogin, const std::string& PasswordToUse);
  bool CheckUserMaxConnections(const std::string& UserName);
  void DisconnectUser(const std::string& UserName);
  bool CheckForAdministrator(const std::string& UserName);
  static uint32_t GetAdminRights() { return 2047; }
  bool CheckForDatabase(const std::string& UserName, const std::string& DatabaseName, std::string& DataPath);
  uint32_t GetDatabaseRights(const std::string& UserName, const std::string& DatabaseName);
  bool CheckForProcedure(const std::string& UserName, const std::string& ProcedureName);

  // -- Settings read by the server's threads --------------------------------
  bool DenyLogins() const { return FDenyLogins.load(); }
  uint16_t MaxConnections() const { return FMaxConnections.load(); }
  uint16_t Timeout() const { return FTimeout.load(); }
  uint16_t DeadSessionInterval() const { return FDeadSessionInterval.load(); }
  uint16_t DeadSessionExpires() const { return FDeadSessionExpires.load(); }
  uint16_t MaxDeadSessions() const { return FMaxDeadSessions.load(); }
  std::string TemporaryDirectory();

  // -- Lists ----------------------------------------------------------------
  void GetUserList(std::vector<std::string>& List) override;
  void GetAllDatabaseList(std::vector<std::string>& List) override;
  void GetAllProcedureList(std::vector<std::string>& List) override;
  void GetEventList(std::vector<std::string>& List) override;
  void GetDatabaseList(const std::string& UserName, bool CheckForAdmin, std::vector<std::string>& List);
  void GetProcedureList(const std::string& UserName, bool CheckForAdmin, std::vector<std::string>& List);
  bool GetDatabaseUserList(const std::string& DatabaseName, std::vector<std::string>& List) override;
  bool GetProcedureUserList(const std::string& ProcedureName, std::vector<std::string>& List) override;

  // -- Changes ----------------------------------------------------------------
  bool GetUser(const std::string& UserName, std::string& UserPassword, std::string& UserDescription,
               bool& IsAdministrator, uint16_t& MaxConnections) override;
  bool AddUser(const std::string& UserName, const std::string& UserPassword, const std::string& UserDescription,
               bool IsAdministrator, uint16_t MaxConnections) override;
  bool ModifyUser(const std::string& UserName, const std::string& UserPassword, const std::string& UserDescription,
                  bool IsAdministrator, uint16_t MaxConnections) override;
  bool ModifyUserPassword(const std::string& UserName, const std::string& UserPassword) override;
  bool DeleteUser(const std::string& UserName) override;

  bool GetDatabase(const std::string& DatabaseName, std::string& DatabaseDescription,
                   std::string& ServerPath) override;
  bool AddDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                   const std::string& ServerPath, bool& DirectoryError) override;
  bool ModifyDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                      const std::string& ServerPath, bool& DirectoryError) override;
  bool DeleteDatabase(const std::string& DatabaseName) override;
  bool GetDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                       uint32_t& UserRights) override;
  bool AddDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                       uint32_t RightsToAssign) override;
  bool ModifyDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                          uint32_t RightsToAssign) override;
  bool DeleteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser) override;

  bool GetProcedure(const std::string& ProcedureName, std::string& ProcedureDescription) override;
  bool AddProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) override;
  bool ModifyProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) override;
  bool DeleteProcedure(const std::string& ProcedureName) override;
  bool GetProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                        uint32_t& UserRights) override;
  bool AddProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                        uint32_t RightsToAssign) override;
  bool ModifyProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                           uint32_t RightsToAssign) override;
  bool DeleteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser) override;

  bool GetEvent(const std::string& EventName, std::string& EventDescription, uint8_t& EventRunType,
                TDateTime& EventStartDate, TDateTime& EventEndDate, TDateTime& EventStartTime,
                TDateTime& EventEndTime, uint16_t& EventInterval, TEventDays& EventDays, uint8_t& EventDayOfMonth,
                uint8_t& EventDayOfWeek, TEventMonths& EventMonths, TDateTime& EventLastRun,
                bool& InProgress) override;
  bool AddEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime, TDateTime EventEndTime,
                uint16_t EventInterval, const TEventDays& EventDays, uint8_t EventDayOfMonth,
                uint8_t EventDayOfWeek, const TEventMonths& EventMonths) override;
  bool ModifyEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                   TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                   TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                   uint8_t EventDayOfMonth, uint8_t EventDayOfWeek, const TEventMonths& EventMonths) override;
  bool DeleteEvent(const std::string& EventName) override;
  bool ModifyEventInProgress(const std::string& EventName, bool InProgress);
  // As above; a run that starts is stamped with StartRun (the scheduler's
  // clock) instead of the host's.
  bool ModifyEventInProgress(const std::string& EventName, bool InProgress, TDateTime StartRun);
  bool ModifyEventLastRun(const std::string& EventName);

  void GetServer(bool& DenyNewLogins, uint16_t& MaxConnect, uint16_t& ConnectTimeout, uint16_t& DeadInterval,
                 uint16_t& DeadExpires, uint16_t& MaxDead, std::string& TempDirectory,
                 std::vector<std::string>& AuthAddresses, std::vector<std::string>& BlockAddresses) override;
  void ModifyServer(bool DenyNewLogins, uint16_t MaxConnect, uint16_t ConnectTimeout, uint16_t DeadInterval,
                    uint16_t DeadExpires, uint16_t MaxDead, const std::string& TempDirectory,
                    const std::vector<std::string>& AuthAddresses,
                    const std::vector<std::string>& BlockAddresses) override;

private:
  void Log(TLogCategory Category, const std::string& Text);
  // Dirty, then written; the caller holds the lock.
  void Changed();
  // The atomics mirror the stored settings; both are set together.
  void PublishSettings();
  void WarnOnBuiltInSecrets();
  static bool AcceptDatabasePath(const std::string& Path);

  std::recursive_mutex FSection;
  TServerLogSink FLog;
  std::string FPassword;
  TMD5Digest FDigest;
  TCipherState FData;
  std::string FConfigFile;
  std::string FDefaultAdminPassword;
  bool FDefaultsOnBadFile;
  int32_t FMaxFileBodySize;
  TConfigurationContents FContents;
  std::atomic<bool> FDenyLogins{false};
  std::atomic<uint16_t> FMaxConnections{100};
  std::atomic<uint16_t> FTimeout{300};
  std::atomic<uint16_t> FDeadSessionInterval{30};
  std::atomic<uint16_t> FDeadSessionExpires{43200};
  std::atomic<uint16_t> FMaxDeadSessions{64};
  std::atomic<bool> FIsDirty{false};
};

}  // namespace qorvel
