// A database server and configuration that keep everything in memory, for
// tests of the engine object's server administration until the server
// subsystem exists. The configuration refuses a database path of "?bad" with
// its directory-error flag and counts every call made to it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/wire/server.h"
#include "foundation/threadtimer.h"

namespace qorvel {

// Answers server administration requests from plain maps, lists and flags. Engine code works
// through TDataServer and TConfiguration, and TTestDataServer hands out its own TTestConfiguration
// by reference, so whatever arrives through the interface lands in public members that a test can
// fill beforehand and read afterwards. Requests about a named item report a missing or duplicate
// name by returning false. Database and procedure user methods share private helpers that take the
// map to work on. Nothing here locks, so calls from several threads need outside ordering.
class TTestConfiguration : public TConfiguration {
public:
  // AddUser and ModifyUser fill this by position, so a field inserted in the middle would silently
  // shift the values after it.
  struct TUser {
    std::string Password, Description;
    bool IsAdministrator = false;
    uint16_t MaxConnections = 0;
  };
  // Serves databases and procedures alike; AddProcedure leaves Path empty. Users maps a user name
  // to the rights value exactly as passed in.
  struct TEntry {
    std::string Description, Path;
    std::map<std::string, uint32_t> Users;
  };
  // Also filled by position. LastRun comes last because it is the one value callers do not supply:
  // AddEvent starts it at 0 and ModifyEvent carries it over.
  struct TEvent {
    std::string Description;
    uint8_t RunType = 0;
    TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0;
    uint16_t Interval = 0;
    TEventDays Days{};
    uint8_t DayOfMonth = 0, DayOfWeek = 0;
    TEventMonths Months{};
    TDateTime LastRun = 0;
  };

  // Goes up once per interface call, failed ones included, and is not reset here, so a test should
  // compare against a value taken beforehand.
  int Calls = 0;
  // Keys compare byte by byte, so "Bob" and "bob" are two users, and the name lists come out in
  // ascending key order.
  std::map<std::string, TUser> Users;
  std::map<std::string, TEntry> Databases, Procedures;
  std::map<std::string, TEvent> Events;
  bool DenyNewLogins = false;
  uint16_t MaxConnect = 0, ConnectTimeout = 0, DeadInterval = 0, DeadExpires = 0, MaxDead = 0;
  std::string TempDirectory;
  std::vector<std::string> AuthAddresses, BlockAddresses;

  // Appends to List without clearing it, so entries the caller already had stay in front. A
  // template because the maps hold different value types.
  template <typename M>
  static void Names(const M& Map, std::vector<std::string>& List) {
    for (const auto& [Name, Value] : Map) List.push_back(Name);
  }

  void GetUserList(std::vector<std::string>& List) override { ++Calls, Names(Users, List); }
  void GetAllDatabaseList(std::vector<std::string>& List) override { ++Calls, Names(Databases, List); }
  void GetAllProcedureList(std::vector<std::string>& List) override { ++Calls, Names(Procedures, List); }
  void GetEventList(std::vector<std::string>& List) override { ++Calls, Names(Events, List); }
  // Does not touch Calls itself, because EntryUsers already counts; an increment here would count
  // the request twice. The other methods that forward to a private helper follow the same rule.
  bool GetDatabaseUserList(const std::string& Name, std::vector<std::string>& List) override {
    return EntryUsers(Databases, Name, List);
  }
  bool GetProcedureUserList(const std::string& Name, std::vector<std::string>& List) override {
    return EntryUsers(Procedures, Name, List);
  }

  // The outputs are written only after the name is found, so on false the caller's variables keep
  // their old values.
  bool GetUser(const std::string& Name, std::string& Password, std::string& Description, bool& IsAdministrator,
               uint16_t& MaxConnections) override {
    ++Calls;
    auto It = Users.find(Name);
    if (It == Users.end()) return false;
    Password = It->second.Password;
    Description = It->second.Description;
    IsAdministrator = It->second.IsAdministrator;
    MaxConnections = It->second.MaxConnections;
    return true;
  }
  bool AddUser(const std::string& Name, const std::string& Password, const std::string& Description,
               bool IsAdministrator, uint16_t MaxConnections) override {
    ++Calls;
    // emplace leaves an existing entry untouched and reports false, so adding a duplicate never
    // overwrites the stored user.
    return Users.emplace(Name, TUser{Password, Description, IsAdministrator, MaxConnections}).second;
  }
  bool ModifyUser(const std::string& Name, const std::string& Password, const std::string& Description,
                  bool IsAdministrator, uint16_t MaxConnections) override {
    ++Calls;
    auto It = Users.find(Name);
    if (It == Users.end()) return false;
    // Replaces the whole record, password included; a caller that wants to keep a value has to
    // pass it again.
    It->second = TUser{Password, Description, IsAdministrator, MaxConnections};
    return true;
  }
  bool ModifyUserPassword(const std::string& Name, const std::string& Password) override {
    ++Calls;
    auto It = Users.find(Name);
    if (It == Users.end()) return false;
    It->second.Password = Password;
    return true;
  }
  // The comma operator counts first and then returns the erase result. Rights granted to this user
  // inside Databases and Procedures are left in place.
  bool DeleteUser(const std::string& Name) override { return ++Calls, Users.erase(Name) > 0; }

  bool GetDatabase(const std::string& Name, std::string& Description, std::string& Path) override {
    ++Calls;
    auto It = Databases.find(Name);
    if (It == Databases.end()) return false;
    Description = It->second.Description;
    Path = It->second.Path;
    return true;
  }
  // A false result has two causes, told apart by the flag: path "?bad" gives DirectoryError true,
  // while a name already in use gives DirectoryError false. Neither stores anything.
  bool AddDatabase(const std::string& Name, const std::string& Description, const std::string& Path,
                   bool& DirectoryError) override {
    ++Calls;
    // Assigned on each call, so a flag left over from an earlier failure is cleared. Only the
    // exact text matches; "?bad/x" is accepted.
    DirectoryError = Path == "?bad";
    if (DirectoryError) return false;
    return Databases.emplace(Name, TEntry{Description, Path, {}}).second;
  }
  // The path is judged before the lookup result, so an unknown name combined with "?bad" still
  // reports a directory error.
  bool ModifyDatabase(const std::string& Name, const std::string& Description, const std::string& Path,
                      bool& DirectoryError) override {
    ++Calls;
    DirectoryError = Path == "?bad";
    auto It = Databases.find(Name);
    if (DirectoryError || It == Databases.end()) return false;
    // Fields are set one at a time, because assigning a fresh TEntry would wipe the entry's Users.
    It->second.Description = Description;
    It->second.Path = Path;
    return true;
  }
  // The users and their rights live inside the entry and go with it, so adding the same name again
  // starts with none.
  bool DeleteDatabase(const std::string& Name) override { return ++Calls, Databases.erase(Name) > 0; }
  bool GetDatabaseUser(const std::string& Name, const std::string& User, uint32_t& Rights) override {
    return GetEntryUser(Databases, Name, User, Rights);
  }
  bool AddDatabaseUser(const std::string& Name, const std::string& User, uint32_t Rights) override {
    return AddEntryUser(Databases, Name, User, Rights);
  }
  bool ModifyDatabaseUser(const std::string& Name, const std::string& User, uint32_t Rights) override {
    return ModifyEntryUser(Databases, Name, User, Rights);
  }
  bool DeleteDatabaseUser(const std::string& Name, const std::string& User) override {
    return DeleteEntryUser(Databases, Name, User);
  }

  bool GetProcedure(const std::string& Name, std::string& Description) override {
    ++Calls;
    auto It = Procedures.find(Name);
    if (It == Procedures.end()) return false;
    Description = It->second.Description;
    return true;
  }
  bool AddProcedure(const std::string& Name, const std::string& Description) override {
    return ++Calls, Procedures.emplace(Name, TEntry{Description, "", {}}).second;
  }
  bool ModifyProcedure(const std::string& Name, const std::string& Description) override {
    ++Calls;
    auto It = Procedures.find(Name);
    if (It == Procedures.end()) return false;
    // Only the description changes; the procedure's users survive.
    It->second.Description = Description;
    return true;
  }
  bool DeleteProcedure(const std::string& Name) override { return ++Calls, Procedures.erase(Name) > 0; }
  bool GetProcedureUser(const std::string& Name, const std::string& User, uint32_t& Rights) override {
    return GetEntryUser(Procedures, Name, User, Rights);
  }
  bool AddProcedureUser(const std::string& Name, const std::string& User, uint32_t Rights) override {
    return AddEntryUser(Procedures, Name, User, Rights);
  }
  bool ModifyProcedureUser(const std::string& Name, const std::string& User, uint32_t Rights) override {
    return ModifyEntryUser(Procedures, Name, User, Rights);
  }
  bool DeleteProcedureUser(const std::string& Name, const std::string& User) override {
    return DeleteEntryUser(Procedures, Name, User);
  }

  bool GetEvent(const std::string& Name, std::string& Description, uint8_t& RunType, TDateTime& StartDate,
                TDateTime& EndDate, TDateTime& StartTime, TDateTime& EndTime, uint16_t& Interval, TEventDays& Days,
                uint8_t& DayOfMonth, uint8_t& DayOfWeek, TEventMonths& Months, TDateTime& LastRun,
                bool& InProgress) override {
    ++Calls;
    auto It = Events.find(Name);
    if (It == Events.end()) return false;
    const TEvent& E = It->second;
    Description = E.Description;
    RunType = E.RunType;
    StartDate = E.StartDate;
    EndDate = E.EndDate;
    StartTime = E.StartTime;
    EndTime = E.EndTime;
    Interval = E.Interval;
    Days = E.Days;
    DayOfMonth = E.DayOfMonth;
    DayOfWeek = E.DayOfWeek;
    Months = E.Months;
    LastRun = E.LastRun;
    // No field backs this output: each event that is found reports itself as in progress.
    InProgress = true;
    return true;
  }
  bool AddEvent(const std::string& Name, const std::string& Description, uint8_t RunType, TDateTime StartDate,
                TDateTime EndDate, TDateTime StartTime, TDateTime EndTime, uint16_t Interval,
                const TEventDays& Days, uint8_t DayOfMonth, uint8_t DayOfWeek, const TEventMonths& Months) override {
    ++Calls;
    // The trailing 0 is LastRun, so a new event starts with no recorded run. A duplicate name
    // returns false and keeps the stored event.
    return Events
        .emplace(Name, TEvent{Description, RunType, StartDate, EndDate, StartTime, EndTime, Interval, Days,
                              DayOfMonth, DayOfWeek, Months, 0})
        .second;
  }
  bool ModifyEvent(const std::string& Name, const std::string& Description, uint8_t RunType, TDateTime StartDate,
                   TDateTime EndDate, TDateTime StartTime, TDateTime EndTime, uint16_t Interval,
                   const TEventDays& Days, uint8_t DayOfMonth, uint8_t DayOfWeek,
                   const TEventMonths& Months) override {
    ++Calls;
    auto It = Events.find(Name);
    if (It == Events.end()) return false;
    // The new value is built completely before the assignment, so LastRun is read from the old
    // event and survives the change.
    It->second = TEvent{Description, RunType,  StartDate, EndDate, StartTime, EndTime,
                        Interval,    Days,     DayOfMonth, DayOfWeek, Months, It->second.LastRun};
    return true;
  }
  bool DeleteEvent(const std::string& Name) override { return ++Calls, Events.erase(Name) > 0; }

  // Plain values overwrite the caller's variables, but both address lists are appended to. With
  // two stored addresses and one already in Auth, Auth ends up with three, so pass empty vectors
  // to get the stored lists alone.
  void GetServer(bool& Deny, uint16_t& Max, uint16_t& Timeout, uint16_t& Interval, uint16_t& Expires,
                 uint16_t& MaxDeadSessions, std::string& Temp, std::vector<std::string>& Auth,
                 std::vector<std::string>& Block) override {
    ++Calls;
    Deny = DenyNewLogins;
    Max = MaxConnect;
    Timeout = ConnectTimeout;
    Interval = DeadInterval;
    Expires = DeadExpires;
    MaxDeadSessions = MaxDead;
    Temp = TempDirectory;
    Auth.insert(Auth.end(), AuthAddresses.begin(), AuthAddresses.end());
    Block.insert(Block.end(), BlockAddresses.begin(), BlockAddresses.end());
  }
  // Replaces all settings at once, with the lists assigned rather than appended. No value is
  // checked, and there is no result to report a refusal.
  void ModifyServer(bool Deny, uint16_t Max, uint16_t Timeout, uint16_t Interval, uint16_t Expires,
                    uint16_t MaxDeadSessions, const std::string& Temp, const std::vector<std::string>& Auth,
                    const std::vector<std::string>& Block) override {
    ++Calls;
    DenyNewLogins = Deny;
    MaxConnect = Max;
    ConnectTimeout = Timeout;
    DeadInterval = Interval;
    DeadExpires = Expires;
    MaxDead = MaxDeadSessions;
    TempDirectory = Temp;
    AuthAddresses = Auth;
    BlockAddresses = Block;
  }

private:
  // False means the entry does not exist; true with nothing appended means it exists but has no
  // users.
  bool EntryUsers(std::map<std::string, TEntry>& Map, const std::string& Name, std::vector<std::string>& List) {
    ++Calls;
    auto It = Map.find(Name);
    if (It == Map.end()) return false;
    Names(It->second.Users, List);
    return true;
  }
  // False does not tell whether the entry or the user was missing, and Rights is unchanged in both
  // cases.
  bool GetEntryUser(std::map<std::string, TEntry>& Map, const std::string& Name, const std::string& User,
                    uint32_t& Rights) {
    ++Calls;
    auto It = Map.find(Name);
    if (It == Map.end()) return false;
    auto U = It->second.Users.find(User);
    if (U == It->second.Users.end()) return false;
    Rights = U->second;
    return true;
  }
  bool AddEntryUser(std::map<std::string, TEntry>& Map, const std::string& Name, const std::string& User,
                    uint32_t Rights) {
    ++Calls;
    auto It = Map.find(Name);
    // The && keeps the end iterator from being dereferenced. The user name is not looked up in the
    // configuration's own Users, so rights can be given to a name that has no account.
    return It != Map.end() && It->second.Users.emplace(User, Rights).second;
  }
  bool ModifyEntryUser(std::map<std::string, TEntry>& Map, const std::string& Name, const std::string& User,
                       uint32_t Rights) {
    ++Calls;
    auto It = Map.find(Name);
    if (It == Map.end()) return false;
    // Uses find because operator[] would create the missing user instead of failing.
    auto U = It->second.Users.find(User);
    if (U == It->second.Users.end()) return false;
    U->second = Rights;
    return true;
  }
  bool DeleteEntryUser(std::map<std::string, TEntry>& Map, const std::string& Name, const std::string& User) {
    ++Calls;
    auto It = Map.find(Name);
    return It != Map.end() && It->second.Users.erase(User) > 0;
  }
};

// The server: its listeners are flags; its sessions a list.
class TTestDataServer : public TDataServer {
public:
  // Connected defaults to true, so a session pushed with defaults counts as connected at once.
  struct TSession {
    int32_t Handle = 0;
    TDateTime Created = 0, LastConnected = 0;
    std::string UserName, UserAddress;
    bool Encrypted = false;
    std::string LastAddress;
    bool Connected = true;
  };

  explicit TTestDataServer(std::string Name = "TestServer") : FName(std::move(Name)) {}

  const std::string& Name() const override { return FName; }
  // Refers to the member itself, so changes made through the interface show in Config, and the
  // reference is valid only as long as the server.
  TConfiguration& Configuration() override { return Config; }
  TThreadTimer& DeadSessionTimer() override { return Timer; }
  int32_t MainThreadCacheSize() const override { return 10; }
  int32_t AdminThreadCacheSize() const override { return 2; }
  void StartAdminServer() override { AdminRunning = true; }
  void StopAdminServer() override { AdminRunning = false; }
  void StartMainServer() override { MainRunning = true; }
  void StopMainServer() override { MainRunning = false; }
  // The clock stands still: two readings are equal, and time measured between them is zero.
  TDateTime GetUTCDateTime() override { return 45000.5; }
  // Depends on the main listener alone; a running admin listener still gives -1.
  int64_t GetUpTime() override { return MainRunning ? 42 : -1; }
  double GetMemoryUsage() override { return 0; }
  // Counts disconnected sessions too. With three sessions of which one is disconnected, this gives
  // 3 and the connected count gives 2.
  int32_t GetServerSessionCount() override { return static_cast<int32_t>(Sessions.size()); }
  int32_t GetConnectedServerSessionCount() override {
    int32_t N = 0;
    for (const TSession& S : Sessions) N += S.Connected ? 1 : 0;
    return N;
  }
  // SessionNum is a position counted from 1, while SessionID returns the handle that the
  // disconnect and remove calls expect. With three sessions, 3 reads index 2, and 0 or 4 returns
  // false with the outputs untouched.
  bool GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                            TDateTime& LastConnectedOn, std::string& UserName, std::string& UserAddress,
                            bool& IsEncryptedSession, std::string& LastUserAddress) override {
    // Must come before the cast below, where 0 - 1 would turn into a huge index.
    if (SessionNum < 1 || SessionNum > static_cast<int32_t>(Sessions.size())) return false;
    const TSession& S = Sessions[static_cast<size_t>(SessionNum - 1)];
    SessionID = S.Handle;
    CreatedOn = S.Created;
    LastConnectedOn = S.LastConnected;
    UserName = S.UserName;
    UserAddress = S.UserAddress;
    IsEncryptedSession = S.Encrypted;
    LastUserAddress = S.LastAddress;
    return true;
  }
  // The session stays in the list with its flag cleared, so disconnecting it a second time also
  // returns true.
  bool DisconnectServerSession(int32_t SessionID) override {
    for (TSession& S : Sessions)
      if (S.Handle == SessionID) return S.Connected = false, true;
    return false;
  }
  // Works whether or not the session is still connected. Later sessions move down one position, so
  // a caller removing while it walks by SessionNum must not advance after a removal.
  bool RemoveServerSession(int32_t SessionID) override {
    for (size_t I = 0; I < Sessions.size(); ++I)
      if (Sessions[I].Handle == SessionID) return Sessions.erase(Sessions.begin() + static_cast<ptrdiff_t>(I)), true;
    return false;
  }

  std::string FName;
  TTestConfiguration Config;
  TThreadTimer Timer;
  bool AdminRunning = false, MainRunning = false;
  // The order here defines SessionNum. Handles should be unique, since both searches stop at the
  // first match.
  std::vector<TSession> Sessions;
};

}  // namespace qorvel
