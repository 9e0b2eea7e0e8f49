// Server administration through the session component: thin calls of the
// engine session's remote administration, with the texts, lists and sets of
// the component layer on this side.
#include <algorithm>
#include <vector>

#include "components/session.h"
#include "engine/dataengine.h"
#include "engine/wire/paramblock.h"

namespace qorvel {

namespace {

// The number of right bits in use: the enumerators run from 0 to drRestore, so the count is one
// more than the last. With the bits 0-10 that the header documents, this is 11. A right added
// after drRestore is dropped by both conversions below until this line names the new last one.
constexpr uint8_t DatabaseRightCount = drRestore + 1;

// Appends only. Callers clear the list before the engine call, so a second fill doesn't pile up on
// the first.
void FillList(TStringList& List, const std::vector<std::string>& Names) {
  for (const auto& Name : Names) List.Add(Name);
}

// The reverse of FillList: copies the strings in index order into the plain vector the engine call
// takes. An empty list gives an empty vector.
std::vector<std::string> ListNames(const TStringList& List) {
  std::vector<std::string> Names;
  Names.reserve(static_cast<size_t>(List.Count()));
  for (int32_t I = 0; I < List.Count(); ++I) Names.push_back(List.Strings(I));
  return Names;
}

// The record buffer of a native parameter list ends with its furthest slot
// (each slot is preceded by its null byte).
size_t NativeRecordSize(uint16_t Count, const TFieldDefinition* const* Definitions) {
  // Takes the furthest end, not the last definition's end, so the slots may come in any order.
  // Offset is that of the null byte, hence the extra 1: a slot at offset 0 with 4 data bytes ends
  // at 5, one at offset 5 with 20 data bytes ends at 26, and the result is 26. No definitions give
  // 0.
  size_t Size = 0;
  for (uint16_t I = 0; I < Count; ++I) {
    // A null entry takes up no space in the sum but still counts as a position in the list.
    const TFieldDefinition* D = Definitions[I];
    if (D != nullptr) Size = std::max(Size, size_t(D->Offset) + 1 + size_t(D->DataSize));
  }
  return Size;
}

}  // namespace

// -- Rights ------------------------------------------------------------------

uint32_t TQORVELSession::DatabaseRightsToInteger(const TDatabaseRights& Rights) {
  // Each right becomes the bit whose number is its enumerator value: the rights 0 and 10 give 1 +
  // 1024 = 1025, and an empty set gives 0. The range test drops any value of 11 or more, which
  // also keeps the shift below the 32 bits of the result.
  uint32_t Value = 0;
  for (TDatabaseRight R : Rights)
    if (R < DatabaseRightCount) Value |= uint32_t(1) << R;
  return Value;
}

// The inverse of DatabaseRightsToInteger for the known bits. Higher bits are skipped, so 2049
// (bits 0 and 11) yields only the right 0, and packing that set again gives 1. No enumerator
// outside the declared range can get into the set this way.
TDatabaseRights TQORVELSession::IntegerToDatabaseRights(uint32_t Value) {
  TDatabaseRights Rights;
  for (uint8_t Bit = 0; Bit < DatabaseRightCount; ++Bit)
    if (Value & (uint32_t(1) << Bit)) Rights.insert(static_cast<TDatabaseRight>(Bit));
  return Rights;
}

// Procedures have a single right, so the integer is 1 with prExecute in the set and 0 without it.
uint32_t TQORVELSession::ProcedureRightsToInteger(const TProcedureRights& Rights) {
  return Rights.count(prExecute) ? 1u : 0u;
}

// Tests bit 0 alone instead of comparing with 1: 3 still grants prExecute, while 2 gives an empty
// set.
TProcedureRights TQORVELSession::IntegerToProcedureRights(uint32_t Value) {
  TProcedureRights Rights;
  if (Value & 1u) Rights.insert(prExecute);
  return Rights;
}

// -- Users ---------------------------------------------------------------------

void TQORVELSession::GetRemoteUserNames(TStringList& List) {
  // The check has to come first in this and the other administration calls, because FHandle is
  // null while the session is inactive and is dereferenced just below.
  CheckActive();
  // Cleared before the engine call, so a call that throws leaves an empty list and not the names
  // of an earlier one. The other name lists here are read in the same order: check, clear, call,
  // fill.
  List.Clear();
  std::vector<std::string> Names;
  FHandle->GetRemoteUserNames(Names);
  FillList(List, Names);
}

void TQORVELSession::GetRemoteUser(const std::string& UserName, std::string& UserPassword,
                                   std::string& UserDescription, bool& IsAdministrator, uint16_t& MaxConnections) {
  CheckActive();
  // The engine writes into locals that start out empty, false or 0. The caller's variables change
  // only after the call has returned, so an exception leaves them as they were, and a call that
  // writes nothing delivers these defaults. It also lets a caller pass the same string as UserName
  // and as an output. The other getters with out parameters follow this pattern.
  std::string Password, Description;
  bool Administrator = false;
  uint16_t Connections = 0;
  FHandle->GetRemoteUser(UserName, Password, Description, Administrator, Connections);
  // A stored password is never handed out, whatever the server sent.
  UserPassword.clear();
  UserDescription = std::move(Description);
  IsAdministrator = Administrator;
  MaxConnections = Connections;
}

void TQORVELSession::AddRemoteUser(const std::string& UserName, const std::string& UserPassword,
                                   const std::string& UserDescription, bool IsAdministrator,
                                   uint16_t MaxConnections) {
  CheckActive();
  FHandle->AddRemoteUser(UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections);
}

void TQORVELSession::ModifyRemoteUser(const std::string& UserName, const std::string& UserPassword,
                                      const std::string& UserDescription, bool IsAdministrator,
                                      uint16_t MaxConnections) {
  CheckActive();
  // All values are passed on as given, with no merging with the stored user. Since GetRemoteUser
  // hands back an empty password, a caller who reads a user, changes a field and writes it back
  // passes an empty password here unless it fills one in.
  FHandle->ModifyRemoteUser(UserName, UserPassword, UserDescription, IsAdministrator, MaxConnections);
}

void TQORVELSession::ModifyRemoteUserPassword(const std::string& UserName, const std::string& UserPassword) {
  CheckActive();
  // Needs just the name and the password; the description, the administrator flag and the
  // connection limit that ModifyRemoteUser takes are not part of this call.
  FHandle->ModifyRemoteUserPassword(UserName, UserPassword);
}

void TQORVELSession::DeleteRemoteUser(const std::string& UserName) {
  CheckActive();
  FHandle->DeleteRemoteUser(UserName);
}

// -- Databases -------------------------------------------------------------------

void TQORVELSession::GetRemoteDatabaseNames(TStringList& List) {
  CheckActive();
  List.Clear();
  std::vector<std::string> Names;
  FHandle->GetRemoteDatabaseNames(Names);
  FillList(List, Names);
}

void TQORVELSession::GetRemoteDatabase(const std::string& DatabaseName, std::string& DatabaseDescription,
                                       std::string& ServerPath) {
  CheckActive();
  // Name and path arrive in locals, so the two outputs are replaced together or, if the call
  // throws, not at all.
  std::string Description, Path;
  FHandle->GetRemoteDatabase(DatabaseName, Description, Path);
  DatabaseDescription = std::move(Description);
  ServerPath = std::move(Path);
}

void TQORVELSession::AddRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                       const std::string& ServerPath) {
  CheckActive();
  FHandle->AddRemoteDatabase(DatabaseName, DatabaseDescription, ServerPath);
}

void TQORVELSession::ModifyRemoteDatabase(const std::string& DatabaseName, const std::string& DatabaseDescription,
                                          const std::string& ServerPath) {
  CheckActive();
  FHandle->ModifyRemoteDatabase(DatabaseName, DatabaseDescription, ServerPath);
}

void TQORVELSession::DeleteRemoteDatabase(const std::string& DatabaseName) {
  CheckActive();
  FHandle->DeleteRemoteDatabase(DatabaseName);
}

void TQORVELSession::GetRemoteDatabaseUserNames(const std::string& DatabaseName, TStringList& List) {
  CheckActive();
  List.Clear();
  std::vector<std::string> Names;
  FHandle->GetRemoteDatabaseUserNames(DatabaseName, Names);
  FillList(List, Names);
}

void TQORVELSession::GetRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                           TDatabaseRights& UserRights) {
  CheckActive();
  // Starts at 0 so that a call which writes nothing ends in an empty set. The result replaces the
  // caller's set and is not added to it.
  uint32_t Rights = 0;
  FHandle->GetRemoteDatabaseUser(DatabaseName, AuthorizedUser, Rights);
  UserRights = IntegerToDatabaseRights(Rights);
}

void TQORVELSession::AddRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                           const TDatabaseRights& RightsToAssign) {
  CheckActive();
  // The engine session knows rights only as an integer, so the set is packed on this side;
  // GetRemoteDatabaseUser unpacks it with the matching function. The two conversions must change
  // together.
  FHandle->AddRemoteDatabaseUser(DatabaseName, AuthorizedUser, DatabaseRightsToInteger(RightsToAssign));
}

void TQORVELSession::ModifyRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser,
                                              const TDatabaseRights& RightsToAssign) {
  CheckActive();
  // Packs the complete set given. Nothing here reads the rights the user already has, so a caller
  // who wants to add one right reads the set first and inserts it there.
  FHandle->ModifyRemoteDatabaseUser(DatabaseName, AuthorizedUser, DatabaseRightsToInteger(RightsToAssign));
}

void TQORVELSession::DeleteRemoteDatabaseUser(const std::string& DatabaseName, const std::string& AuthorizedUser) {
  CheckActive();
  FHandle->DeleteRemoteDatabaseUser(DatabaseName, AuthorizedUser);
}

// -- Procedures ------------------------------------------------------------------

void TQORVELSession::GetRemoteProcedureNames(TStringList& List) {
  CheckActive();
  List.Clear();
  std::vector<std::string> Names;
  FHandle->GetRemoteProcedureNames(Names);
  FillList(List, Names);
}

void TQORVELSession::GetRemoteProcedure(const std::string& ProcedureName, std::string& ProcedureDescription) {
  CheckActive();
  std::string Description;
  FHandle->GetRemoteProcedure(ProcedureName, Description);
  ProcedureDescription = std::move(Description);
}

void TQORVELSession::AddRemoteProcedure(const std::string& ProcedureName, const std::string& ProcedureDescription) {
  CheckActive();
  FHandle->AddRemoteProcedure(ProcedureName, ProcedureDescription);
}

void TQORVELSession::ModifyRemoteProcedure(const std::string& ProcedureName,
                                           const std::string& ProcedureDescription) {
  CheckActive();
  FHandle->ModifyRemoteProcedure(ProcedureName, ProcedureDescription);
}

void TQORVELSession::DeleteRemoteProcedure(const std::string& ProcedureName) {
  CheckActive();
  FHandle->DeleteRemoteProcedure(ProcedureName);
}

void TQORVELSession::GetRemoteProcedureUserNames(const std::string& ProcedureName, TStringList& List) {
  CheckActive();
  List.Clear();
  std::vector<std::string> Names;
  FHandle->GetRemoteProcedureUserNames(ProcedureName, Names);
  FillList(List, Names);
}

void TQORVELSession::GetRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                            TProcedureRights& UserRights) {
  CheckActive();
  // Same course as GetRemoteDatabaseUser, but with the procedure conversion: the two kinds of
  // rights share the integer type, so the compiler would not notice the wrong function's integer
  // being sent.
  uint32_t Rights = 0;
  FHandle->GetRemoteProcedureUser(ProcedureName, AuthorizedUser, Rights);
  UserRights = IntegerToProcedureRights(Rights);
}

void TQORVELSession::AddRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                            const TProcedureRights& RightsToAssign) {
  CheckActive();
  FHandle->AddRemoteProcedureUser(ProcedureName, AuthorizedUser, ProcedureRightsToInteger(RightsToAssign));
}

void TQORVELSession::ModifyRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser,
                                               const TProcedureRights& RightsToAssign) {
  CheckActive();
  FHandle->ModifyRemoteProcedureUser(ProcedureName, AuthorizedUser, ProcedureRightsToInteger(RightsToAssign));
}

void TQORVELSession::DeleteRemoteProcedureUser(const std::string& ProcedureName, const std::string& AuthorizedUser) {
  CheckActive();
  FHandle->DeleteRemoteProcedureUser(ProcedureName, AuthorizedUser);
}

// -- Scheduled events --------------------------------------------------------------

void TQORVELSession::GetRemoteEventNames(TStringList& List) {
  CheckActive();
  List.Clear();
  std::vector<std::string> Names;
  FHandle->GetRemoteEventNames(Names);
  FillList(List, Names);
}

void TQORVELSession::GetRemoteEvent(const std::string& EventName, std::string& EventDescription,
                                    TEventRunType& EventRunType, TDateTime& EventStartDate, TDateTime& EventEndDate,
                                    TDateTime& EventStartTime, TDateTime& EventEndTime, uint16_t& EventInterval,
                                    TEventDays& EventDays, TEventDayOfMonth& EventDayOfMonth,
                                    TEventDayOfWeek& EventDayOfWeek, TEventMonths& EventMonths,
                                    TDateTime& EventLastRun) {
  CheckActive();
  std::string Description;
  // These three travel as plain bytes and become enumerators only after the call, through the
  // WireTo functions. Days and Months need no such step, as the engine call takes the component
  // layer's own types.
  uint8_t RunType = 0, DayOfMonth = 0, DayOfWeek = 0;
  TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0, LastRun = 0;
  uint16_t Interval = 0;
  TEventDays Days{};
  TEventMonths Months{};
  // Start date, end date, start time and end time all have the same type, so swapping two of them
  // would still compile. Keep this order in step with the engine call and with AddRemoteEvent and
  // ModifyRemoteEvent.
  FHandle->GetRemoteEvent(EventName, Description, RunType, StartDate, EndDate, StartTime, EndTime, Interval, Days,
                          DayOfMonth, DayOfWeek, Months, LastRun);
  EventDescription = std::move(Description);
  EventRunType = WireToRunType(RunType);
  EventStartDate = StartDate;
  EventEndDate = EndDate;
  EventStartTime = StartTime;
  EventEndTime = EndTime;
  EventInterval = Interval;
  EventDays = Days;
  EventDayOfMonth = WireToDayOfMonth(DayOfMonth);
  EventDayOfWeek = WireToDayOfWeek(DayOfWeek);
  EventMonths = Months;
  EventLastRun = LastRun;
}

void TQORVELSession::AddRemoteEvent(const std::string& EventName, const std::string& EventDescription,
                                    TEventRunType EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                    TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                    const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,
                                    TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths) {
  CheckActive();
  // The day of month and day of week go through the ToWire functions, the counterparts of those
  // GetRemoteEvent uses for reading. The run type is passed without a conversion call.
  FHandle->AddRemoteEvent(EventName, EventDescription, EventRunType, EventStartDate, EventEndDate, EventStartTime,
                          EventEndTime, EventInterval, EventDays, DayOfMonthToWire(EventDayOfMonth),
                          DayOfWeekToWire(EventDayOfWeek), EventMonths);
}

void TQORVELSession::ModifyRemoteEvent(const std::string& EventName, const std::string& EventDescription,
                                       TEventRunType EventRunType, TDateTime EventStartDate, TDateTime EventEndDate,
                                       TDateTime EventStartTime, TDateTime EventEndTime, uint16_t EventInterval,
                                       const TEventDays& EventDays, TEventDayOfMonth EventDayOfMonth,
                                       TEventDayOfWeek EventDayOfWeek, const TEventMonths& EventMonths) {
  CheckActive();
  // Takes the whole definition and not just the changed fields, so a caller who alters one field
  // supplies the others too, for example from GetRemoteEvent. The last run time it reads there has
  // no place in this call.
  FHandle->ModifyRemoteEvent(EventName, EventDescription, EventRunType, EventStartDate, EventEndDate,
                             EventStartTime, EventEndTime, EventInterval, EventDays,
                             DayOfMonthToWire(EventDayOfMonth), DayOfWeekToWire(EventDayOfWeek), EventMonths);
}

void TQORVELSession::DeleteRemoteEvent(const std::string& EventName) {
  CheckActive();
  FHandle->DeleteRemoteEvent(EventName);
}

// -- Settings, log and listeners -----------------------------------------------------

void TQORVELSession::GetRemoteConfig(bool& DenyLogins, uint16_t& MaxConnections, uint16_t& ConnectTimeout,
                                     uint16_t& DeadSessionInterval, uint16_t& DeadSessionExpires,
                                     uint16_t& MaxDeadSessions, std::string& TempDirectory,
                                     TStringList& AuthorizedAddresses, TStringList& BlockedAddresses) {
  CheckActive();
  // Both lists are emptied before the call and filled after it, while the other outputs are not
  // touched until the call has returned. If it throws, the lists are therefore empty and the rest
  // keep their old values.
  AuthorizedAddresses.Clear();
  BlockedAddresses.Clear();
  bool Deny = false;
  // Five neighbouring arguments share this type, so only their order tells them apart:
  // connections, connect timeout, dead session interval, expiry, maximum of dead sessions.
  uint16_t Max = 0, Timeout = 0, Interval = 0, Expires = 0, MaxDead = 0;
  std::string Temp;
  std::vector<std::string> Authorized, Blocked;
  FHandle->GetRemoteConfig(Deny, Max, Timeout, Interval, Expires, MaxDead, Temp, Authorized, Blocked);
  DenyLogins = Deny;
  MaxConnections = Max;
  ConnectTimeout = Timeout;
  DeadSessionInterval = Interval;
  DeadSessionExpires = Expires;
  MaxDeadSessions = MaxDead;
  TempDirectory = std::move(Temp);
  FillList(AuthorizedAddresses, Authorized);
  FillList(BlockedAddresses, Blocked);
}

void TQORVELSession::ModifyRemoteConfig(bool DenyLogins, uint16_t MaxConnections, uint16_t ConnectTimeout,
                                        uint16_t DeadSessionInterval, uint16_t DeadSessionExpires,
                                        uint16_t MaxDeadSessions, const std::string& TempDirectory,
                                        const TStringList& AuthorizedAddresses,
                                        const TStringList& BlockedAddresses) {
  CheckActive();
  // All nine settings go out together. To change one, read the current ones with GetRemoteConfig
  // and pass the rest back. The two vectors made by ListNames are temporaries that live until the
  // call has returned.
  FHandle->ModifyRemoteConfig(DenyLogins, MaxConnections, ConnectTimeout, DeadSessionInterval, DeadSessionExpires,
                              MaxDeadSessions, TempDirectory, ListNames(AuthorizedAddresses),
                              ListNames(BlockedAddresses));
}

int32_t TQORVELSession::GetRemoteLogCount() {
  CheckActive();
  return FHandle->GetRemoteLogCount();
}

TLogRecord TQORVELSession::GetRemoteLogRecord(int32_t Number) {
  CheckActive();
  // Number is handed on without a range check on this side.
  return FHandle->GetRemoteLogRecord(Number);
}

void TQORVELSession::StartRemoteServer() {
  CheckActive();
  FHandle->StartRemoteServer();
}

void TQORVELSession::StopRemoteServer() {
  CheckActive();
  FHandle->StopRemoteServer();
}

// -- Server information ----------------------------------------------------------------

std::string TQORVELSession::GetRemoteEngineVersion() {
  // Although the text was received at the handshake, it is kept by the engine session, so the
  // session must still be active.
  CheckActive();
  return FHandle->GetRemoteEngineVersion();
}

TDateTime TQORVELSession::GetRemoteDateTime() {
  CheckActive();
  return FHandle->GetRemoteDateTime();
}

TDateTime TQORVELSession::GetRemoteUTCDateTime() {
  CheckActive();
  return FHandle->GetRemoteUTCDateTime();
}

int64_t TQORVELSession::GetRemoteUpTime() {
  CheckActive();
  // The result is signed to leave room for the -1 of a stopped listener. It is passed through
  // unchanged, so callers test for it before they compute with the seconds.
  return FHandle->GetRemoteUpTime();
}

double TQORVELSession::GetRemoteMemoryUsage() {
  CheckActive();
  return FHandle->GetRemoteMemoryUsage();
}

std::string TQORVELSession::GetRemoteServerName() {
  CheckActive();
  return FHandle->GetRemoteServerName();
}

std::string TQORVELSession::GetRemoteServerDescription() {
  CheckActive();
  return FHandle->GetRemoteServerDescription();
}

std::string TQORVELSession::GetRemoteMainAddress() {
  CheckActive();
  return FHandle->GetRemoteMainAddress();
}

int32_t TQORVELSession::GetRemoteMainPort() {
  CheckActive();
  return FHandle->GetRemoteMainPort();
}

int32_t TQORVELSession::GetRemoteMainThreadCacheSize() {
  CheckActive();
  return FHandle->GetRemoteMainThreadCacheSize();
}

std::string TQORVELSession::GetRemoteAdminAddress() {
  CheckActive();
  return FHandle->GetRemoteAdminAddress();
}

int32_t TQORVELSession::GetRemoteAdminPort() {
  CheckActive();
  return FHandle->GetRemoteAdminPort();
}

int32_t TQORVELSession::GetRemoteAdminThreadCacheSize() {
  CheckActive();
  return FHandle->GetRemoteAdminThreadCacheSize();
}

// -- Sessions on the server ---------------------------------------------------------------

int32_t TQORVELSession::GetRemoteSessionCount() {
  CheckActive();
  // The upper bound for walking the sessions with GetRemoteSessionInfo, whose numbers start at 1:
  // a count of 3 means the numbers 1, 2 and 3. The count is a snapshot; sessions may come and go
  // before the next call.
  return FHandle->GetRemoteSessionCount();
}

int32_t TQORVELSession::GetRemoteConnectedSessionCount() {
  CheckActive();
  return FHandle->GetRemoteConnectedSessionCount();
}

bool TQORVELSession::GetRemoteSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                                          TDateTime& LastConnectedOn, std::string& UserName,
                                          std::string& UserAddress, bool& Encrypted, std::string& LastUserAddress) {
  CheckActive();
  // Collected in locals so that the early return on false leaves every output of the caller
  // untouched. A caller looping over session numbers has to check the result before using the
  // outputs, or it would see the previous session's values again.
  int32_t ID = 0;
  TDateTime Created = 0, LastConnected = 0;
  std::string User, Address, LastAddress;
  bool IsEncrypted = false;
  if (!FHandle->GetRemoteSessionInfo(SessionNum, ID, Created, LastConnected, User, Address, IsEncrypted,
                                     LastAddress))
    return false;
  SessionID = ID;
  CreatedOn = Created;
  LastConnectedOn = LastConnected;
  UserName = std::move(User);
  UserAddress = std::move(Address);
  Encrypted = IsEncrypted;
  LastUserAddress = std::move(LastAddress);
  return true;
}

bool TQORVELSession::DisconnectRemoteSession(int32_t SessionID) {
  CheckActive();
  // Takes the SessionID that GetRemoteSessionInfo delivers, not the session number counted from 1.
  // Both are int32_t, so the compiler does not catch a mix-up; the same holds for
  // RemoveRemoteSession.
  return FHandle->DisconnectRemoteSession(SessionID);
}

bool TQORVELSession::RemoveRemoteSession(int32_t SessionID) {
  CheckActive();
  return FHandle->RemoveRemoteSession(SessionID);
}

// -- Procedures and in-memory tables ---------------------------------------------------------

void TQORVELSession::CallRemoteProcedure(const std::string& ProcedureName) {
  CheckActive();
  // In owns the packed input record, and InDefinitions holds the pointer array the engine call
  // expects. Both stay in scope until the call has returned.
  TNativeParamBuffer In;
  const uint16_t InCount = FRemoteParams->GetNativeBuffer(In);
  const std::vector<const TFieldDefinition*> InDefinitions = In.DefinitionPointers();
  uint16_t OutCount = 0;
  TParamDefinitionList OutDefinitions;
  std::unique_ptr<uint8_t[]> OutRecord;
  int32_t OutBlobCount = 0;
  TParamBlobList OutBlobs;
  // The buffers on both sides are owned here, so they are freed on every
  // path, a failed call included.
  FHandle->CallRemoteProcedure(ProcedureName, InCount, InDefinitions.data(), In.RecordBuffer.data(), OutCount,
                               OutDefinitions, OutRecord, OutBlobCount, OutBlobs);
  // Reached only when the call did not throw, so after a failure no output is written to
  // RemoteParams. OutDefinitions must outlive these pointers, which are used until the end of the
  // method.
  const std::vector<const TFieldDefinition*> OutPointers = ParamDefinitionPointers(OutDefinitions);
  // The smaller of the reported count and the definitions present, so the loops over the pointers
  // stay inside the array: 5 reported with 3 definitions gives 3. The cast loses nothing, as the
  // result can't exceed the 16-bit OutCount.
  const uint16_t Count = static_cast<uint16_t>(std::min<size_t>(OutCount, OutPointers.size()));
  // The output record is a bare array without a length, so its size is worked out from the
  // definitions. Without a record the size is 0. On a local session the count is 0 too.
  FRemoteParams->PutNativeBuffer(Count, OutPointers.data(), OutRecord.get(),
                                 OutRecord ? NativeRecordSize(Count, OutPointers.data()) : 0);
}

void TQORVELSession::RemoveAllRemoteMemoryTables() {
  CheckActive();
  // The test for a remote session is made here, so on a local session the engine method isn't
  // called at all. It relies on the check above for a handle that isn't null.
  if (FHandle->FIsRemote) FHandle->RemoveAllRemoteMemoryTables();
}

void TQORVELSession::SendProcedureProgress(const std::string& Status, uint16_t PercentDone, bool& Abort) {
  // Unlike the administration calls, this returns quietly on an inactive session instead of using
  // CheckActive, so a procedure's code can also run outside a server. A session that opened its
  // own handle is turned away as well; only one wrapped around an engine session owned elsewhere
  // goes on. On both early returns Abort keeps the caller's value, so set it before calling.
  if (!FHandle || !FAcquiredHandle) return;
  // An acquired handle alone is not enough, since SetHandle can wrap an engine session in other
  // engine types too.
  if (EngineInstance()->FEngineType != TEngineType::etServer) return;
  FHandle->DoProcedureProgress(Status, PercentDone, Abort);
}

}  // namespace qorvel
