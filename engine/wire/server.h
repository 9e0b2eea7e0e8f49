// The database server as the engine object sees it: an interface that the
// server subsystem implements, and the hook through which a server engine
// creates one. A build without the server subsystem installs no factory, and
// a server engine then refuses to start.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/datetime.h"
#include "host/object.h"

namespace qorvel {

class TThreadTimer;

// The schedule of a server's event: how often it runs (0 once, 1 hourly,
// 2 daily, 3 weekly, 4 monthly, 5 every Interval minutes) and when.
using TEventDays = std::array<bool, 7>;
using TEventMonths = std::array<bool, 12>;

// The server's configuration as the engine object's administration reaches
// it. Every operation guards the configuration itself; the Boolean results
// are false for an entry that does not exist (an Add: one that already
// exists). Lists are filled in the configuration's order.
class TConfiguration {
public:
  virtual ~TConfiguration() = default;

  virtual void GetUserList(std::vector<std::string>& List) = 0;
  virtual void GetAllDatabaseList(std::vector<std::string>& List) = 0;
  virtual void GetAllProcedureList(std::vector<std::string>& List) = 0;
  virtual void GetEventList(std::vector<std::string>& List) = 0;
  virtual bool GetDatabaseUserList(const std::string& DatabaseName, std::vector<std::string>& List) = 0;
  virtual bool GetProcedureUserList(const std::string& ProcedureName, std::vector<std::string>& List) = 0;

  virtual bool GetUser(const std::string& UserName, std::string& UserPassword, std::string& UserDescription,
                       bool& IsAdministrator, uint16_t& MaxConnections) = 0;
  virtual bool AddUser(const std::string& UserName, const std::string& UserPassword,
                       const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections) = 0;
  virtual bool ModifyUser(const std::string& UserName, const std::string& UserPassword,
                          const std::string& UserDescription, bool IsAdministrator, uint16_t MaxConnections) = 0;
  virtual bool ModifyUserPassword(const std::string& UserName, const std::string& UserPassword) = 0;
  virtual bool DeleteUser(const std::string& UserName) = 0;

  // Add and Modify set DirectoryError when they refuse the server path.
  virtual bool GetDatabase(const std::string& DatabaseName, std::string& DatabaseDescription,
                           std::string& ServerPath) = 0;
  virtual bool AddDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                           const std::string& ServerPath, bool& DirectoryError) = 0;
  virtual bool ModifyDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                              const std::string& ServerPath, bool& DirectoryError) = 0;
  virtual bool DeleteDatabase(const std::string& DatabaseName) = 0;
  virtual bool GetDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                               uint32_t& UserRights) = 0;
  virtual bool AddDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                               uint32_t RightsToAssign) = 0;
  virtual bool ModifyDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                  uint32_t RightsToAssign) = 0;
  virtual bool DeleteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser) = 0;

  virtual bool GetProcedure(const std::string& ProcedureName, std::string& ProcedureDescription) = 0;
  virtual bool AddProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) = 0;
  virtual bool ModifyProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) = 0;
  virtual bool DeleteProcedure(const std::string& ProcedureName) = 0;
  virtual bool GetProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                uint32_t& UserRights) = 0;
  virtual bool AddProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                uint32_t RightsToAssign) = 0;
  virtual bool ModifyProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                   uint32_t RightsToAssign) = 0;
  virtual bool DeleteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser) = 0;

  virtual bool GetEvent(const std::string& EventName, std::string& EventDescription, uint8_t& EventRunType,
                        TDateTime& EventStartDate, TDateTime& EventEndDate, TDateTime& EventStartTime,
                        TDateTime& EventEndTime, uint16_t& EventInterval, TEventDays& EventDays,
                        uint8_t& EventDayOfMonth, uint8_t& EventDayOfWeek, TEventMonths& EventMonths,
                        TDateTime& EventLastRun, bool& InProgress) = 0;
  virtual bool AddEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                        TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                        TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                        uint8_t EventDayOfMonth, uint8_t EventDayOfWeek, const TEventMonths& EventMonths) = 0;
  virtual bool ModifyEvent(const std::string& EventName, const std::string& EventDescription, uint8_t EventRunType,
                           TDateTime EventStartDate, TDateTime EventEndDate, TDateTime EventStartTime,
                           TDateTime EventEndTime, uint16_t EventInterval, const TEventDays& EventDays,
                           uint8_t EventDayOfMonth, uint8_t EventDayOfWeek, const TEventMonths& EventMonths) = 0;
  virtual bool DeleteEvent(const std::string& EventName) = 0;

  // The server settings; the two address lists are added to. A change
  // rewrites the configuration file.
  virtual void GetServer(bool& DenyNewLogins, uint16_t& MaxConnect, uint16_t& ConnectTimeout,
                         uint16_t& DeadInterval, uint16_t& DeadExpires, uint16_t& MaxDead,
                         std::string& TempDirectory, std::vector<std::string>& AuthAddresses,
                         std::vector<std::string>& BlockAddresses) = 0;
  virtual void ModifyServer(bool DenyNewLogins, uint16_t MaxConnect, uint16_t ConnectTimeout, uint16_t DeadInterval,
                            uint16_t DeadExpires, uint16_t MaxDead, const std::string& TempDirectory,
                            const std::vector<std::string>& AuthAddresses,
                            const std::vector<std::string>& BlockAddresses) = 0;
};

// The settings a server is created with (the server arguments of Initialize).
struct TDataServerSettings {
  std::string ServerName;
  std::string ServerDescription;
  std::string MainAddress;
  int32_t MainPort = 0;
  int32_t MainThreadCacheSize = 0;
  std::string AdminAddress;
  int32_t AdminPort = 0;
  int32_t AdminThreadCacheSize = 0;
  bool EncryptedOnly = false;
  std::string EncryptionPassword;
  std::string ConfigFileName;
  std::string ConfigPassword;
};

class TDataServer : public TObject {
public:
  // Stops the timers and listeners and writes the configuration.
  ~TDataServer() override = default;

  // The remote name of errors that the server administration raises.
  virtual const std::string& Name() const = 0;

  virtual TConfiguration& Configuration() = 0;
  // Its interval is in milliseconds.
  virtual TThreadTimer& DeadSessionTimer() = 0;
  virtual int32_t MainThreadCacheSize() const = 0;
  virtual int32_t AdminThreadCacheSize() const = 0;

  // The main start and stop report to the engine object (ServerStart,
  // ServerStop).
  virtual void StartAdminServer() = 0;
  virtual void StopAdminServer() = 0;
  virtual void StartMainServer() = 0;
  virtual void StopMainServer() = 0;

  virtual TDateTime GetUTCDateTime() = 0;
  // Whole seconds since the main listener started; -1 while it is stopped.
  virtual int64_t GetUpTime() = 0;
  virtual double GetMemoryUsage() = 0;
  // Database sessions: all of them, and those with a connection thread.
  virtual int32_t GetServerSessionCount() = 0;
  virtual int32_t GetConnectedServerSessionCount() = 0;
  // The SessionNum-th database session (from 1, in handle order); false
  // past the last, the out parameters then unchanged.
  virtual bool GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                                    TDateTime& LastConnectedOn, std::string& UserName, std::string& UserAddress,
                                    bool& IsEncryptedSession, std::string& LastUserAddress) = 0;
  // False unless a database session with that handle exists. Disconnecting
  // keeps a logged-in session for reconnection; removing frees it.
  virtual bool DisconnectServerSession(int32_t SessionID) = 0;
  virtual bool RemoveServerSession(int32_t SessionID) = 0;
};

// Creates a server, stopped; raises when it cannot be set up.
using TDataServerFactory = std::unique_ptr<TDataServer> (*)(const TDataServerSettings& Settings);

// Installs the factory (nullptr removes it). The server subsystem installs
// its own at start-up.
void SetDataServerFactory(TDataServerFactory Factory);
TDataServerFactory GetDataServerFactory();

}  // namespace qorvel
