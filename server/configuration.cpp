/*
 * Holds the settings, users, databases, procedures and events in memory and decides which
 * addresses may connect, who may log in and what a user may do with a database or procedure. Work
 * on the contents runs under FSection, and some methods call others while holding it, so the lock
 * has to admit the same thread again. Edits to stored settings follow one path: find or insert the
 * record, change it, then call Changed, which refreshes the published copies and rewrites the
 * file. A refused edit returns false before Changed and so costs no write.
 */
#include "server/configuration.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>

#include "foundation/ansicase.h"
#include "foundation/textutils.h"
#include "server/loginlimiter.h"

namespace qorvel {

namespace {

bool PatternMatches(const std::string& Value, const std::string& Pattern) {
  return MatchString(Value, Pattern, false, "", false);
}

// Adds to List without clearing it, so a caller that wants only these names passes an empty one.
// The names come in the order of the map.
template <typename Map>
void AppendNames(const Map& M, std::vector<std::string>& List) {
  for (const auto& Entry : M) List.push_back(Entry.first);
}

// The first matching entry decides alone and rights are not combined: matches with masks 1 and 2,
// in that order, give 1 and not 3. No match gives 0, which means no rights.
uint32_t AuthorizeEntries(const TConfigAuthorizedUsers& Entries, const std::string& UserName) {
  for (const auto& [Text, Rights] : Entries)
    if (PatternMatches(UserName, Text)) return Rights;
  return 0;
}

// A backslash is an ordinary character in a POSIX file name, so "data\main" must become
// "data/main" to mean a directory and its child.
std::string StoredPath(std::string Path) {
  std::replace(Path.begin(), Path.end(), '\\', '/');
  return Path;
}

}  // namespace

// Both bytes are folded to upper case before they are compared, which makes "admin" and "ADMIN"
// equal for a map keyed with this order. When one name is the start of the other, the shorter
// comes first. The casts to uint8_t keep bytes of 128 and above from counting as negative.
bool TConfigNameLess::operator()(const std::string& A, const std::string& B) const {
  size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    uint8_t X = AnsiUpperChar(static_cast<uint8_t>(A[I]));
    uint8_t Y = AnsiUpperChar(static_cast<uint8_t>(B[I]));
    if (X != Y) return X < Y;
  }
  return A.size() < B.size();
}

// Equality is derived from the order, so it cannot disagree with lookups in containers sorted by
// it.
bool SameConfigName(const std::string& A, const std::string& B) {
  TConfigNameLess Less;
  return !Less(A, B) && !Less(B, A);
}

uint32_t TConfigDatabase::Authorize(const std::string& UserName) const {
  return AuthorizeEntries(FAuthorizedUsers, UserName);
}
uint32_t TConfigProcedure::Authorize(const std::string& UserName) const {
  return AuthorizeEntries(FAuthorizedUsers, UserName);
}

// Called with FSection held, after the contents have been changed. FIsDirty has to be set before
// WriteToFile, which otherwise returns at once. A failed write is only logged, so the change stays
// in force in memory.
void TServerConfiguration::Changed() {
  PublishSettings();
  FIsDirty = true;
  WriteToFile();
}

// These members are copies of what FContents holds. Every replacement of these settings needs a
// call, or readers of the copies go on with old values.
void TServerConfiguration::PublishSettings() {
  FDenyLogins = FContents.FDenyLogins;
  FMaxConnections = FContents.FMaxConnections;
  FTimeout = FContents.FTimeout;
  FDeadSessionInterval = FContents.FDeadSessionInterval;
  FDeadSessionExpires = FContents.FDeadSessionExpires;
  FMaxDeadSessions = FContents.FMaxDeadSessions;
}

std::string TServerConfiguration::TemporaryDirectory() {
  std::lock_guard Guard(FSection);
  return FContents.FTemporaryDirectory;
}

// -- Checks -------------------------------------------------------------------

std::string NormalizeIPAddress(const std::string& Address) {
  std::string Text = Address;
  // Brackets are removed for the test only. An address that turns out not to be an IPv4-mapped one
  // is returned as it came, brackets included.
  if (Text.size() > 2 && Text.front() == '[' && Text.back() == ']') Text = Text.substr(1, Text.size() - 2);
  in6_addr V6{};
  // The colon test spares plain IPv4 text the parse. inet_pton answers 1 only for valid IPv6 text,
  // so V6 is looked at only when it was filled.
  if (Text.find(':') == std::string::npos || inet_pton(AF_INET6, Text.c_str(), &V6) != 1 ||
      !IN6_IS_ADDR_V4MAPPED(&V6))
    return Address;
  // The last 4 of the 16 bytes carry the IPv4 part, hence the offset of 12.
  char V4[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, V6.s6_addr + 12, V4, sizeof V4) == nullptr) return Address;
  return V4;
}

bool TServerConfiguration::CheckIPAddress(const std::string& Address) {
  // A mapped form would escape every pattern written for the IPv4 form.
  const std::string RemoteIPAddress = NormalizeIPAddress(Address);
  std::lock_guard Guard(FSection);
  // An address needs at least one authorized pattern, and a blocked pattern then overrules it.
  // With an empty authorized list nobody gets in; an empty blocked list blocks nobody.
  bool Authorized = std::any_of(FContents.FAuthorizedAddresses.begin(), FContents.FAuthorizedAddresses.end(),
                                [&](const std::string& P) { return PatternMatches(RemoteIPAddress, P); });
  if (!Authorized) return false;
  return std::none_of(FContents.FBlockedAddresses.begin(), FContents.FBlockedAddresses.end(),
                      [&](const std::string& P) { return PatternMatches(RemoteIPAddress, P); });
}

// The lookup result is tested after the comparison because && would otherwise skip the comparison
// for an unknown name. That last test is what refuses such a name. No connection is counted here;
// CheckUserMaxConnections does that.
bool TServerConfiguration::LoginUser(const std::string& UserToLogin, const std::string& PasswordToUse) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FUsers.find(UserToLogin);
  // An unknown user costs the same comparison as a known one.
  return SameSecret(It != FContents.FUsers.end() ? It->second.FPassword : std::string(), PasswordToUse) &&
         It != FContents.FUsers.end();
}

// Testing and counting under one lock keeps two logins from both taking the last place. With a
// limit of 5 and 4 connections the call succeeds and leaves 5; the next one fails. A limit of 0
// refuses everyone. Each success has to be paired with one DisconnectUser, or the place stays
// taken.
bool TServerConfiguration::CheckUserMaxConnections(const std::string& UserName) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FUsers.find(UserName);
  if (It == FContents.FUsers.end() || It->second.FCurConnections >= It->second.FMaxConnections) return false;
  ++It->second.FCurConnections;
  return true;
}

// The test for a positive count keeps it from going below zero, which could happen when the user
// was deleted and added again while connected.
void TServerConfiguration::DisconnectUser(const std::string& UserName) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FUsers.find(UserName);
  if (It != FContents.FUsers.end() && It->second.FCurConnections > 0) --It->second.FCurConnections;
}

bool TServerConfiguration::CheckForAdministrator(const std::string& UserName) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FUsers.find(UserName);
  return It != FContents.FUsers.end() && It->second.FAdministrator;
}

// DataPath is set only when the result is true. An unknown database and a missing read right give
// the same false, so the caller cannot tell them apart.
bool TServerConfiguration::CheckForDatabase(const std::string& UserName, const std::string& DatabaseName,
                                            std::string& DataPath) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FDatabases.find(DatabaseName);
  if (It == FContents.FDatabases.end()) return false;
  if (!CheckForAdministrator(UserName) && (It->second.Authorize(UserName) & ConfigRightRead) == 0) return false;
  const std::string& Path = It->second.FPath;
  if (Path.empty()) {
    DataPath.clear();
  } else {
    std::error_code Ignored;
    // A relative path is taken from the working directory of the process, and dots are resolved by
    // text alone without looking at the disk: "data/../db" under /srv becomes "/srv/db/". If
    // absolute fails the result is empty, which the next line must test before back().
    DataPath = std::filesystem::absolute(Path, Ignored).lexically_normal().string();
    if (!DataPath.empty() && DataPath.back() != '/') DataPath += '/';
  }
  return true;
}

// An administrator is answered before the database is looked up, so even an unknown name yields
// the administrator rights.
uint32_t TServerConfiguration::GetDatabaseRights(const std::string& UserName, const std::string& DatabaseName) {
  std::lock_guard Guard(FSection);
  if (CheckForAdministrator(UserName)) return GetAdminRights();
  auto It = FContents.FDatabases.find(DatabaseName);
  return It == FContents.FDatabases.end() ? 0 : It->second.Authorize(UserName);
}

bool TServerConfiguration::CheckForProcedure(const std::string& UserName, const std::string& ProcedureName) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FProcedures.find(ProcedureName);
  // Existence comes first, so an administrator too gets false for an unknown procedure.
  if (It == FContents.FProcedures.end()) return false;
  return CheckForAdministrator(UserName) || (It->second.Authorize(UserName) & ConfigRightExecute) != 0;
}

// -- Lists --------------------------------------------------------------------

void TServerConfiguration::GetUserList(std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  AppendNames(FContents.FUsers, List);
}
void TServerConfiguration::GetAllDatabaseList(std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  AppendNames(FContents.FDatabases, List);
}
void TServerConfiguration::GetAllProcedureList(std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  AppendNames(FContents.FProcedures, List);
}
void TServerConfiguration::GetEventList(std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  AppendNames(FContents.FEvents, List);
}

// CheckForAdmin false switches the filter off and lists everything; true lists everything for
// administrators only, and for others the databases whose rights include reading.
void TServerConfiguration::GetDatabaseList(const std::string& UserName, bool CheckForAdmin,
                                           std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  bool All = !CheckForAdmin || CheckForAdministrator(UserName);
  for (const auto& [Name, D] : FContents.FDatabases)
    if (All || (D.Authorize(UserName) & ConfigRightRead) != 0) List.push_back(Name);
}

void TServerConfiguration::GetProcedureList(const std::string& UserName, bool CheckForAdmin,
                                            std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  bool All = !CheckForAdmin || CheckForAdministrator(UserName);
  for (const auto& [Name, P] : FContents.FProcedures)
    if (All || (P.Authorize(UserName) & ConfigRightExecute) != 0) List.push_back(Name);
}

// False means an unknown database; a database without entries gives true and leaves List as it
// was.
bool TServerConfiguration::GetDatabaseUserList(const std::string& DatabaseName, std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FDatabases.find(DatabaseName);
  if (It == FContents.FDatabases.end()) return false;
  AppendNames(It->second.FAuthorizedUsers, List);
  return true;
}

bool TServerConfiguration::GetProcedureUserList(const std::string& ProcedureName, std::vector<std::string>& List) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FProcedures.find(ProcedureName);
  if (It == FContents.FProcedures.end()) return false;
  AppendNames(It->second.FAuthorizedUsers, List);
  return true;
}

// -- Users --------------------------------------------------------------------

bool TServerConfiguration::GetUser(const std::string& UserName, std::string& UserPassword,
                                   std::string& UserDescription, bool& IsAdministrator, uint16_t& MaxConnections) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FUsers.find(UserName);
  if (It == FContents.FUsers.end()) return false;
  // The password goes out as it is stored, so the caller has to wipe it after use and keep it out
  // of replies.
  UserPassword = It->second.FPassword;
  UserDescription = It->second.FDescription;
  IsAdministrator = It->second.FAdministrator;
  MaxConnections = It->second.FMaxConnections;
  return true;
}

bool TServerConfiguration::AddUser(const std::string& UserName, const std::string& UserPassword,
                                   const std::string& UserDescription, bool IsAdministrator,
                                   uint16_t MaxConnections) {
  std::lock_guard Guard(FSection);
  TConfigUser U;
  U.FPassword = UserPassword;
  U.FDescription = UserDescription;
  U.FAdministrator = IsAdministrator;
  U.FMaxConnections = MaxConnections;
  if (!FContents.FUsers.emplace(UserName, std::move(U)).second) return false;
  Changed();
  return true;
}

// The four given fields are all overwritten, so a caller that wants to keep one must pass its
// present value. The full name and the count of open connections are kept.
bool TServerConfiguration::ModifyUser(const std::string& UserName, const std::string& UserPassword,
                                      const std::string& UserDescription, bool IsAdministrator,
                                      uint16_t MaxConnections) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FUsers.find(UserName);
  if (It == FContents.FUsers.end()) return false;
  It->second.FPassword = UserPassword;
  It->second.FDescription = UserDescription;
  It->second.FAdministrator = IsAdministrator;
  It->second.FMaxConnections = MaxConnections;
  Changed();
  return true;
}

bool TServerConfiguration::ModifyUserPassword(const std::string& UserName, const std::string& UserPassword) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FUsers.find(UserName);
  if (It == FContents.FUsers.end()) return false;
  It->second.FPassword = UserPassword;
  Changed();
  return true;
}

// Entries naming this user in databases and procedures stay, as they are patterns and not
// references; a user added later under the same name gets their rights again.
bool TServerConfiguration::DeleteUser(const std::string& UserName) {
  std::lock_guard Guard(FSection);
  if (FContents.FUsers.erase(UserName) == 0) return false;
  Changed();
  return true;
}

// -- Databases ----------------------------------------------------------------

bool TServerConfiguration::AcceptDatabasePath(const std::string& Path) {
  if (Path.empty()) return true;
  std::error_code Error;
  // The test uses the same slash form that AddDatabase and ModifyDatabase store, so the directory
  // checked or created is the one used later.
  std::filesystem::path Full = std::filesystem::absolute(StoredPath(Path), Error);
  if (Error) return false;
  if (std::filesystem::is_directory(Full, Error)) return true;
  std::filesystem::create_directories(Full, Error);
  // The directory is looked at once more because create_directories reports through its result
  // whether it created something, not whether the path is usable.
  return !Error && std::filesystem::is_directory(Full, Error);
}

bool TServerConfiguration::GetDatabase(const std::string& DatabaseName, std::string& DatabaseDescription,
                                       std::string& ServerPath) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FDatabases.find(DatabaseName);
  if (It == FContents.FDatabases.end()) return false;
  DatabaseDescription = It->second.FDescription;
  ServerPath = It->second.FPath;
  return true;
}

// False has two causes, and DirectoryError tells them apart: false for a name already in use, true
// for a path that is not a directory and cannot be made one.
bool TServerConfiguration::AddDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                       const std::string& ServerPath, bool& DirectoryError) {
  std::lock_guard Guard(FSection);
  DirectoryError = false;
  // This test precedes the path check, which may create directories; a refused name thus leaves
  // none behind.
  if (FContents.FDatabases.count(DatabaseName) != 0) return false;
  if (!AcceptDatabasePath(ServerPath)) {
    DirectoryError = true;
    return false;
  }
  // With no entries yet, the new database is open only to administrators until AddDatabaseUser.
  TConfigDatabase D;
  D.FDescription = DatabaseDescription;
  D.FPath = StoredPath(ServerPath);
  FContents.FDatabases.emplace(DatabaseName, std::move(D));
  Changed();
  return true;
}

bool TServerConfiguration::ModifyDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                          const std::string& ServerPath, bool& DirectoryError) {
  std::lock_guard Guard(FSection);
  DirectoryError = false;
  auto It = FContents.FDatabases.find(DatabaseName);
  if (It == FContents.FDatabases.end()) return false;
  // The path is checked before a field changes, so a refusal leaves the record whole.
  if (!AcceptDatabasePath(ServerPath)) {
    DirectoryError = true;
    return false;
  }
  It->second.FDescription = DatabaseDescription;
  It->second.FPath = StoredPath(ServerPath);
  Changed();
  return true;
}

// Drops the record and its rights; the directory and its files stay on disk.
bool TServerConfiguration::DeleteDatabase(const std::string& DatabaseName) {
  std::lock_guard Guard(FSection);
  if (FContents.FDatabases.erase(DatabaseName) == 0) return false;
  Changed();
  return true;
}

namespace {

// The pointer leads into the map and holds only as long as the record exists, so it is used under
// the caller's lock and never kept.
template <typename Map>
TConfigAuthorizedUsers* EntriesOf(Map& M, const std::string& Name) {
  auto It = M.find(Name);
  return It == M.end() ? nullptr : &It->second.FAuthorizedUsers;
}

// The authorized users of a database or a procedure: the same four
// operations over either map; each answers whether it found (or changed)
// what it was asked for.
template <typename Map>
bool GetUserOf(Map& M, const std::string& Name, const std::string& User, uint32_t& Rights) {
  auto* E = EntriesOf(M, Name);
  if (E == nullptr) return false;
  // A lookup of the entry's own text, not a pattern match: the entry "*" is found only by asking
  // for "*".
  auto It = E->find(User);
  if (It == E->end()) return false;
  Rights = It->second;
  return true;
}

// False covers both an unknown database or procedure and an entry that already exists; an existing
// mask is not changed.
template <typename Map>
bool AddUserOf(Map& M, const std::string& Name, const std::string& User, uint32_t Rights) {
  auto* E = EntriesOf(M, Name);
  return E != nullptr && E->emplace(User, Rights).second;
}

template <typename Map>
bool ModifyUserOf(Map& M, const std::string& Name, const std::string& User, uint32_t Rights) {
  auto* E = EntriesOf(M, Name);
  if (E == nullptr) return false;
  auto It = E->find(User);
  if (It == E->end()) return false;
  // The mask is replaced and not merged: 1 changed with 2 becomes 2, not 3.
  It->second = Rights;
  return true;
}

template <typename Map>
bool DeleteUserOf(Map& M, const std::string& Name, const std::string& User) {
  auto* E = EntriesOf(M, Name);
  return E != nullptr && E->erase(User) != 0;
}

}  // namespace

bool TServerConfiguration::GetDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                           uint32_t& UserRights) {
  std::lock_guard Guard(FSection);
  return GetUserOf(FContents.FDatabases, DatabaseName, AuthorizedUser, UserRights);
}

bool TServerConfiguration::AddDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                           uint32_t RightsToAssign) {
  std::lock_guard Guard(FSection);
  if (!AddUserOf(FContents.FDatabases, DatabaseName, AuthorizedUser, RightsToAssign)) return false;
  Changed();
  return true;
}

bool TServerConfiguration::ModifyDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                              uint32_t RightsToAssign) {
  std::lock_guard Guard(FSection);
  if (!ModifyUserOf(FContents.FDatabases, DatabaseName, AuthorizedUser, RightsToAssign)) return false;
  Changed();
  return true;
}

bool TServerConfiguration::DeleteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser) {
  std::lock_guard Guard(FSection);
  if (!DeleteUserOf(FContents.FDatabases, DatabaseName, AuthorizedUser)) return false;
  Changed();
  return true;
}

// -- Procedures ---------------------------------------------------------------

bool TServerConfiguration::GetProcedure(const std::string& ProcedureName, std::string& ProcedureDescription) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FProcedures.find(ProcedureName);
  if (It == FContents.FProcedures.end()) return false;
  ProcedureDescription = It->second.FDescription;
  return true;
}

// A new procedure has no entries, so CheckForProcedure admits only administrators until some are
// added.
bool TServerConfiguration::AddProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) {
  std::lock_guard Guard(FSection);
  TConfigProcedure P;
  P.FDescription = ProcedureDescription;
  if (!FContents.FProcedures.emplace(ProcedureName, std::move(P)).second) return false;
  Changed();
  return true;
}

bool TServerConfiguration::ModifyProcedure(const std::string& ProcedureName,
                                           const std::string& ProcedureDescription) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FProcedures.find(ProcedureName);
  if (It == FContents.FProcedures.end()) return false;
  It->second.FDescription = ProcedureDescription;
  Changed();
  return true;
}

bool TServerConfiguration::DeleteProcedure(const std::string& ProcedureName) {
  std::lock_guard Guard(FSection);
  if (FContents.FProcedures.erase(ProcedureName) == 0) return false;
  Changed();
  return true;
}

bool TServerConfiguration::GetProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                            uint32_t& UserRights) {
  std::lock_guard Guard(FSection);
  return GetUserOf(FContents.FProcedures, ProcedureName, AuthorizedUser, UserRights);
}

bool TServerConfiguration::AddProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                            uint32_t RightsToAssign) {
  std::lock_guard Guard(FSection);
  if (!AddUserOf(FContents.FProcedures, ProcedureName, AuthorizedUser, RightsToAssign)) return false;
  Changed();
  return true;
}

bool TServerConfiguration::ModifyProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                               uint32_t RightsToAssign) {
  std::lock_guard Guard(FSection);
  if (!ModifyUserOf(FContents.FProcedures, ProcedureName, AuthorizedUser, RightsToAssign)) return false;
  Changed();
  return true;
}

bool TServerConfiguration::DeleteProcedureUser(const std::string& ProcedureName,
                                               const std::string& AuthorizedUser) {
  std::lock_guard Guard(FSection);
  if (!DeleteUserOf(FContents.FProcedures, ProcedureName, AuthorizedUser)) return false;
  Changed();
  return true;
}

// -- Events -------------------------------------------------------------------

bool TServerConfiguration::GetEvent(const std::string& EventName, std::string& EventDescription,
                                    uint8_t& EventRunType, TDateTime& EventStartDate, TDateTime& EventEndDate,
                                    TDateTime& EventStartTime, TDateTime& EventEndTime, uint16_t& EventInterval,
                                    TEventDays& EventDays, uint8_t& EventDayOfMonth, uint8_t& EventDayOfWeek,
                                    TEventMonths& EventMonths, TDateTime& EventLastRun, bool& InProgress) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FEvents.find(EventName);
  if (It == FContents.FEvents.end()) return false;
  const TConfigEvent& E = It->second;
  EventDescription = E.FDescription;
  EventRunType = E.FRunType;
  EventStartDate = E.FStartDate;
  EventEndDate = E.FEndDate;
  EventStartTime = E.FStartTime;
  EventEndTime = E.FEndTime;
  EventInterval = E.FInterval;
  EventDays = E.FDays;
  EventDayOfMonth = E.FDayOfMonth;
  EventDayOfWeek = E.FDayOfWeek;
  EventMonths = E.FMonths;
  EventLastRun = E.FLastRun;
  InProgress = E.FInProgress;
  return true;
}

namespace {

// Covers the schedule and description only. Last run, start of the run and progress mark are left
// out, so ModifyEvent does not disturb the record of a run.
void SetEvent(TConfigEvent& E, const std::string& Description, uint8_t RunType, TDateTime StartDate,
              TDateTime EndDate, TDateTime StartTime, TDateTime EndTime, uint16_t Interval, const TEventDays& Days,
              uint8_t DayOfMonth, uint8_t DayOfWeek, const TEventMonths& Months) {
  E.FDescription = Description;
  E.FRunType = RunType;
  E.FStartDate = StartDate;
  E.FEndDate = EndDate;
  E.FStartTime = StartTime;
  E.FEndTime = EndTime;
  E.FInterval = Interval;
  E.FDays = Days;
  E.FDayOfMonth = DayOfMonth;
  E.FDayOfWeek = DayOfWeek;
  E.FMonths = Months;
}

}  // namespace

bool TServerConfiguration::AddEvent(const std::string& EventName, const std::string& EventDescription,
                                    uint8_t EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                    TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                    const TEventDays& EventDays, uint8_t EventDayOfMonth, uint8_t EventDayOfWeek,
                                    const TEventMonths& EventMonths) {
  std::lock_guard Guard(FSection);
  if (FContents.FEvents.count(EventName) != 0) return false;
  TConfigEvent E;
  SetEvent(E, EventDescription, EventRunType, EventStartDate, EventEndDate, EventStartTime, EventEndTime,
           EventInterval, EventDays, EventDayOfMonth, EventDayOfWeek, EventMonths);
  FContents.FEvents.emplace(EventName, std::move(E));
  Changed();
  return true;
}

bool TServerConfiguration::ModifyEvent(const std::string& EventName, const std::string& EventDescription,
                                       uint8_t EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                       TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                       const TEventDays& EventDays, uint8_t EventDayOfMonth, uint8_t EventDayOfWeek,
                                       const TEventMonths& EventMonths) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FEvents.find(EventName);
  if (It == FContents.FEvents.end()) return false;
  SetEvent(It->second, EventDescription, EventRunType, EventStartDate, EventEndDate, EventStartTime, EventEndTime,
           EventInterval, EventDays, EventDayOfMonth, EventDayOfWeek, EventMonths);
  Changed();
  return true;
}

bool TServerConfiguration::DeleteEvent(const std::string& EventName) {
  std::lock_guard Guard(FSection);
  if (FContents.FEvents.erase(EventName) == 0) return false;
  Changed();
  return true;
}

bool TServerConfiguration::ModifyEventInProgress(const std::string& EventName, bool InProgress) {
  return ModifyEventInProgress(EventName, InProgress, Now());
}

// Neither field is part of the file, so there is no call to Changed and no write. The start time
// is set only at the beginning of a run and survives its end, for ModifyEventLastRun to use.
bool TServerConfiguration::ModifyEventInProgress(const std::string& EventName, bool InProgress,
                                                 TDateTime StartRun) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FEvents.find(EventName);
  if (It == FContents.FEvents.end()) return false;
  It->second.FInProgress = InProgress;
  if (InProgress) It->second.FStartRun = StartRun;
  return true;
}

bool TServerConfiguration::ModifyEventLastRun(const std::string& EventName) {
  std::lock_guard Guard(FSection);
  auto It = FContents.FEvents.find(EventName);
  if (It == FContents.FEvents.end()) return false;
  // The recorded time is when the run began, not when it ended: a run from 02:00 to 02:40 is kept
  // as 02:00. ModifyEventInProgress with true must have come first, or an older start is stored.
  It->second.FLastRun = It->second.FStartRun;
  Changed();
  return true;
}

// -- Server settings ------------------------------------------------------------

void TServerConfiguration::GetServer(bool& DenyNewLogins, uint16_t& MaxConnect, uint16_t& ConnectTimeout,
                                     uint16_t& DeadInterval, uint16_t& DeadExpires, uint16_t& MaxDead,
                                     std::string& TempDirectory, std::vector<std::string>& AuthAddresses,
                                     std::vector<std::string>& BlockAddresses) {
  std::lock_guard Guard(FSection);
  DenyNewLogins = FContents.FDenyLogins;
  MaxConnect = FContents.FMaxConnections;
  ConnectTimeout = FContents.FTimeout;
  DeadInterval = FContents.FDeadSessionInterval;
  DeadExpires = FContents.FDeadSessionExpires;
  MaxDead = FContents.FMaxDeadSessions;
  TempDirectory = FContents.FTemporaryDirectory;
  // The address lists are appended to, unlike the other outputs, which are overwritten.
  AuthAddresses.insert(AuthAddresses.end(), FContents.FAuthorizedAddresses.begin(),
                       FContents.FAuthorizedAddresses.end());
  BlockAddresses.insert(BlockAddresses.end(), FContents.FBlockedAddresses.begin(),
                        FContents.FBlockedAddresses.end());
}

// Everything is replaced at once and followed by a single Changed, so the file is written one
// time. Values are not checked here: the temporary directory is taken as given, and
// CheckTemporaryDirectory is a separate call.
void TServerConfiguration::ModifyServer(bool DenyNewLogins, uint16_t MaxConnect, uint16_t ConnectTimeout,
                                        uint16_t DeadInterval, uint16_t DeadExpires, uint16_t MaxDead,
                                        const std::string& TempDirectory,
                                        const std::vector<std::string>& AuthAddresses,
                                        const std::vector<std::string>& BlockAddresses) {
  std::lock_guard Guard(FSection);
  FContents.FDenyLogins = DenyNewLogins;
  FContents.FMaxConnections = MaxConnect;
  FContents.FTimeout = ConnectTimeout;
  FContents.FDeadSessionInterval = DeadInterval;
  FContents.FDeadSessionExpires = DeadExpires;
  FContents.FMaxDeadSessions = MaxDead;
  FContents.FTemporaryDirectory = TempDirectory;
  // Replaced whole, not merged; an empty list shuts out every address through CheckIPAddress.
  FContents.FAuthorizedAddresses = AuthAddresses;
  FContents.FBlockedAddresses = BlockAddresses;
  Changed();
}

}  // namespace qorvel
