// Source tables: opening each table of a statement on its own database and
// cursor, and the nested-loop reading across the joins that lead from the
// first table. The joins of one table vary like the wheels of an odometer,
// the last join fastest.
#include <cstring>

#include "cursor/datacursor.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "expr/filterprep.h"
#include "foundation/platform.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"
#include "storage/datadirectory.h"

namespace qorvel {

// ---- Life -----------------------------------------------------------------------

TSourceTable::~TSourceTable() {
  // The cursor was opened on FDataDirectory, so it is closed and deleted before that directory is
  // handed back to its session.
  FreeExpressionTokens(FJoinScanTokens);
  FJoinScanTokens = nullptr;
  FreeJoins();
  FreeCurRecordBuffer();
  if (FDataCursor != nullptr) {
    // Taking ownership and clearing the field first means that the cursor is deleted at the end of
    // the scope even when CloseCursor throws.
    std::unique_ptr<TDataCursor> Cursor(FDataCursor);
    FDataCursor = nullptr;
    try {
      Cursor->CloseCursor(true);
    } catch (...) {
      // A destructor cannot report; the table's files are closed with the
      // database below.
    }
  }
  if (FDataDirectory != nullptr) FDataDirectory->FDataSession->CloseDataDirectory(FDataDirectory, false);
}

void TSourceTable::FreeJoins() {
  while (!FJoins.empty()) FJoins.pop_back();
}

void TSourceTable::FreeCurRecordBuffer() {
  FCurRecordBuffer.reset();
  FRecordSize = 0;
}

// ---- Opening --------------------------------------------------------------------

void TSourceTable::Open(void* /*ClientData*/, bool WantLive) {
  // A table that is already open stays as it is, so a second call changes nothing, not even when
  // it comes with another WantLive.
  if (FDataCursor != nullptr) return;
  TDataDirectory* Own = FDataQuery->DataDirectory();
  TDataSession* Session = Own->FDataSession;
  const bool KeepOpen = Own->FKeepTablesOpen;
  TSessionDataDirectory* Database = nullptr;
  if (Session->GetIsServer()) {
    // A server names databases; the host maps each to its folder and says
    // what the user may do in it.
    const std::string Name = FDataDirectoryName.empty() ? Own->FName : FDataDirectoryName;
    std::string Path;
    Session->DoGetPath(Name, Path);
    Database = Session->OpenDataDirectory(Name, Path, KeepOpen, false, true);
    FDataDirectory = static_cast<TDataDirectory*>(Database);
    // Starts at zero, so a host that sets nothing leaves no rights bits. The read right is checked
    // before the cursor below touches the table.
    uint32_t Rights = 0;
    Session->DoGetRights(Name, Rights);
    FDataDirectory->SetServerRights(Rights);
    Session->DoCheckRights(FDataDirectory, uint8_t(drRead));
  } else if (MemoryDirectory(FDataDirectoryName) ||
             (FDataDirectoryName.empty() && MemoryDirectory(Own->FName) && Own->FDirectory.empty())) {
    std::string Path;
    Session->DoGetPath("Memory", Path);
    Database = Session->OpenDataDirectory("Memory", Path, KeepOpen, false, false);
    FDataDirectory = static_cast<TDataDirectory*>(Database);
  } else {
    // Without a server, a name given with the table is itself the folder; a table without one is
    // looked up in the folder of the statement's own database.
    const std::string Folder = FDataDirectoryName.empty() ? Own->FDirectory : FDataDirectoryName;
    Database = Session->OpenDataDirectory("", Folder, KeepOpen, false, false);
    FDataDirectory = static_cast<TDataDirectory*>(Database);
  }
  // The unique_ptr holds the cursor until OpenCursor has succeeded. A throw on the way deletes it
  // and leaves FDataCursor null, which is what the test at the top and the destructor go by.
  auto Cursor = std::make_unique<TDataCursor>(FDataDirectory, false);
  Cursor->SetTableName(FBareTableName);
  Cursor->SetSourceTableOpen(!WantLive);
  Cursor->SetExclusive(FExclusive);
  Cursor->OpenCursor(false, false);
  FDataCursor = Cursor.release();
}

uint16_t TSourceTable::FindField(const std::string& SourceFieldName) const {
  // The pseudo fields of the record header are found by name too.
  const bool Pseudo = OSCompareFileNames(SourceFieldName, "RecordID") == 0 || OSCompareFileNames(SourceFieldName, "RecordHash") == 0;
  if (!Pseudo && !FDataCursor->FieldExists(SourceFieldName)) return 0;
  return FDataCursor->GetPhysicalFieldNumber(SourceFieldName);
}

std::string TSourceTable::FindFirstFieldName(uint16_t& FieldNumber) const {
  const TFieldDefinition* D = FDataCursor->GetPhysicalFieldDefinitionByPos(1);
  FieldNumber = D->FieldNum;
  return D->FieldName.Str();
}

// The table must be open by now, as the cursor gives the record size. The zeroed bytes are a
// cleared row.
void TSourceTable::InitializeCurRecordBuffer() {
  FreeCurRecordBuffer();
  FRecordSize = FDataCursor->RecordSize();
  FCurRecordBuffer = std::make_unique<uint8_t[]>(FRecordSize);
  std::memset(FCurRecordBuffer.get(), 0, FRecordSize);
}

// ---- Joins ----------------------------------------------------------------------

void TSourceTable::AddJoin(TJoinType NewJoinType, TExpToken* NextJoinToken, TSourceTable* NewTargetTable) {
  // Keeps one join per target and type: two conditions on the same target, added in two calls, end
  // up in one TJoin. A default link (jtNone) matches whatever the new type is, so a later left
  // outer condition turns it into a left outer join.
  for (const auto& Join : FJoins)
    if (Join->FTargetTable == NewTargetTable && (Join->FJoinType == NewJoinType || Join->FJoinType == jtNone)) {
      // A condition gives a default link its type.
      if (NextJoinToken != nullptr) Join->FJoinType = NewJoinType;
      Join->AddJoinTokens(NextJoinToken);
      return;
    }
  FJoins.push_back(std::make_unique<TJoin>(this, NewJoinType, NextJoinToken, NewTargetTable));
}

// Numbers each target one above the table that leads to it: from a table of order 1, its targets
// get 2 and their targets 3. Default links are passed over with what hangs below them. The joins
// must not lead back to a table on the path, or the recursion would not end.
void TSourceTable::BumpJoinOrders() {
  for (const auto& Join : FJoins) {
    if (Join->FJoinType == jtNone) continue;
    Join->FTargetTable->FJoinOrder = uint16_t(FJoinOrder + 1);
    Join->FTargetTable->BumpJoinOrders();
  }
}

bool TSourceTable::IsJoinedTo(TJoinType NewJoinType, const TSourceTable* NewTargetTable) const {
  return GetJoin(NewJoinType, NewTargetTable) != nullptr;
}

TJoin* TSourceTable::GetJoin(TJoinType NewJoinType, const TSourceTable* NewTargetTable) const {
  for (const auto& Join : FJoins)
    if (Join->FJoinType == NewJoinType && Join->FTargetTable == NewTargetTable) return Join.get();
  return nullptr;
}

void TSourceTable::AddJoinScanTokens(TExpToken* NextJoinToken) {
  if (NextJoinToken == nullptr) return;
  // The piece becomes a root of its own, with no link to the tree it came from. The gathered
  // tokens are this table's to free, which the destructor does.
  NextJoinToken->FUpperExpToken = nullptr;
  AddTokens(FJoinScanTokens, NextJoinToken);
}

// Finds the earliest place by which every target the join depends on has been read. The loop runs
// on to the last dependency: with joins to B, C and D, one that depends on B alone gets 1, one
// that depends on B and D gets 3, and one that depends on none gets 0.
size_t TSourceTable::GetJoinPosition(const TJoin* Join) const {
  size_t Position = 0;
  for (size_t Pos = 0; Pos < FJoins.size(); ++Pos)
    if (Join->DependsUpon(FJoins[Pos]->FTargetTable)) Position = Pos + 1;
  return Position;
}

// Puts this table and the tables below it on a row of NULLs. The cursor is parked at the edge in
// the direction of reading, so the next read that way meets the end at once and the row of NULLs
// is given just once.
void TSourceTable::ClearToNullRow(bool Backward) {
  if (Backward) {
    FDataCursor->SetToBegin();
    FBeginOfTable = true;
  } else {
    FDataCursor->SetToEnd();
    FEndOfTable = true;
  }
  if (FCurRecordBuffer != nullptr) std::memset(FCurRecordBuffer.get(), 0, FRecordSize);
  for (const auto& Join : FJoins) {
    Join->FTargetTable->FActiveJoin = Join.get();
    Join->FTargetTable->ClearToNullRow(Backward);
  }
}

// ---- Reading one table ------------------------------------------------------------

bool TSourceTable::EvaluateJoinScanExpression(TExpToken* Tokens) {
  EvaluateExpressionToken(Tokens, nullptr, FDataQuery, &TDataQuery::EvaluateExpressionFieldData,
                          uint32_t(FDataQuery->LocaleID()));
  return TDataQuery::BooleanValue(Tokens);
}

bool TSourceTable::RowQualifies() {
  if (FCurRecordBuffer[0] != 0) return false;
  if (FJoinScanTokens != nullptr && !EvaluateJoinScanExpression(FJoinScanTokens)) return false;
  // A join with a filter shows only the matching rows already.
  if (FActiveJoin != nullptr && FActiveJoin->FJoinTokens != nullptr && FActiveJoin->FJoinFilterHandle == 0 &&
      !EvaluateJoinScanExpression(FActiveJoin->FJoinTokens))
    return false;
  return true;
}

void TSourceTable::ReadNextRecords() {
  // Passes over rows until one qualifies. The flag is cleared before the read, so afterwards
  // FEndOfTable alone tells whether the buffer holds a row.
  FEndOfTable = false;
  while (true) {
    if (FDataCursor->GetNextRecord(FCurRecordBuffer.get()) == QORVEL_EOF) {
      // The cursor leaves the buffer cleared: every field reads NULL.
      FEndOfTable = true;
      return;
    }
    if (RowQualifies()) return;
  }
}

void TSourceTable::ReadPriorRecords() {
  FBeginOfTable = false;
  while (true) {
    if (FDataCursor->GetPriorRecord(FCurRecordBuffer.get()) == QORVEL_BOF) {
      FBeginOfTable = true;
      return;
    }
    if (RowQualifies()) return;
  }
}

void TSourceTable::FirstRecord() {
  FDataCursor->SetToBegin();
  ReadNextRecords();
}

void TSourceTable::LastRecord() {
  FDataCursor->SetToEnd();
  ReadPriorRecords();
}

void TSourceTable::NextRecord() { ReadNextRecords(); }
void TSourceTable::PriorRecord() { ReadPriorRecords(); }
void TSourceTable::RefreshRecord() { ReadNextRecords(); }

// ---- The nested loop ----------------------------------------------------------------

bool TSourceTable::IsMaster() const { return FDataQuery->MasterSourceTable() == this; }

// Stops at the first join that fails, since the callers then move on to another row of this table
// and the later targets would be set up for nothing.
bool TSourceTable::InitializeJoinsUntilFailure(bool Backward) {
  bool Result = true;
  for (const auto& Join : FJoins) {
    Result = Join->InitializeJoin(Backward);
    if (!Result) break;
  }
  return Result;
}

bool TSourceTable::InitializeAllJoins(bool Backward) {
  bool Result = true;
  for (const auto& Join : FJoins) {
    const bool Found = Join->InitializeJoin(Backward);
    // The join is initialised before the results are combined. A call written behind the && would
    // be skipped after one failure and leave the later targets on rows that belong to an earlier
    // parent row.
    Result = Result && Found;
  }
  return Result;
}

bool TSourceTable::FirstRecordRead(TJoinType /*JoinType*/) {
  FirstRecord();
  if (FEndOfTable) {
    // The targets read against this table's cleared row, so that their
    // columns read NULL too.
    if (!IsMaster() && !FJoins.empty()) InitializeAllJoins(false);
    return false;
  }
  if (FJoins.empty()) return true;
  bool Result = false;
  // Moves this table forward until all its joins accept the row. When the loop runs out, Result is
  // still false and FEndOfTable is set.
  while (!FEndOfTable) {
    Result = InitializeAllJoins(false);
    if (Result) break;
    NextRecord();
  }
  return Result;
}

bool TSourceTable::LastRecordRead(TJoinType /*JoinType*/) {
  LastRecord();
  if (FBeginOfTable) {
    if (!IsMaster() && !FJoins.empty()) InitializeAllJoins(true);
    return false;
  }
  if (FJoins.empty()) return true;
  bool Result = false;
  while (!FBeginOfTable) {
    Result = InitializeAllJoins(true);
    if (Result) break;
    PriorRecord();
  }
  return Result;
}

bool TSourceTable::NextRecordRead() {
  if (FJoins.empty()) {
    NextRecord();
    return !FEndOfTable;
  }
  // Turns the last wheel first. With two matching rows in B and three in C, the first read gives
  // B1 C1, two calls then give C2 and C3, and the third moves B to its second row and starts C
  // again: six rows before this table itself moves.
  bool Result = PriorJoinReadNext(int32_t(FJoins.size()) - 1);
  while (!Result) {
    NextRecord();
    if (FEndOfTable) return false;
    Result = InitializeJoinsUntilFailure(false);
  }
  return Result;
}

bool TSourceTable::PriorRecordRead() {
  if (FJoins.empty()) {
    PriorRecord();
    return !FBeginOfTable;
  }
  bool Result = PriorJoinReadPrior(int32_t(FJoins.size()) - 1);
  while (!Result) {
    PriorRecord();
    if (FBeginOfTable) return false;
    Result = InitializeJoinsUntilFailure(true);
  }
  return Result;
}

bool TSourceTable::RefreshRecordRead() {
  RefreshRecord();
  if (FEndOfTable) {
    InitializeAllJoins(false);
    return false;
  }
  while (true) {
    if (InitializeJoinsUntilFailure(false)) return true;
    NextRecord();
    if (FEndOfTable) return false;
  }
}

// The depth of the recursion is the number of joins of one table.
bool TSourceTable::PriorJoinReadNext(int32_t JoinPos) {
  // Position -1 means that no wheel is left to turn, and NextRecordRead must move the table
  // itself.
  if (JoinPos < 0) return false;
  TJoin* Join = FJoins[size_t(JoinPos)].get();
  if (Join->FTargetTable->NextRecordRead()) return true;
  // This join is used up for the current rows. An earlier one is moved first and only then is this
  // one started again, because its condition may refer to the earlier target.
  if (!PriorJoinReadNext(JoinPos - 1)) return false;
  return Join->InitializeJoin(false);
}

bool TSourceTable::PriorJoinReadPrior(int32_t JoinPos) {
  if (JoinPos < 0) return false;
  TJoin* Join = FJoins[size_t(JoinPos)].get();
  if (Join->FTargetTable->PriorRecordRead()) return true;
  if (!PriorJoinReadPrior(JoinPos - 1)) return false;
  return Join->InitializeJoin(true);
}

// ---- The query's side ---------------------------------------------------------------

void TDataQuery::OpenSourceTables() {
  for (size_t Pos = 0; Pos < FSourceTables.size(); ++Pos) {
    TSourceTable* Table = FSourceTables[Pos].get();
    Table->FJoinOrder = uint16_t(Pos + 1);
    Table->Open(this, FWantLiveResult);
    // The first table's locale becomes the statement's unless one was set; the expression
    // evaluation works with it.
    if (Pos == 0 && !FLocaleIDSet) FLocaleID = Table->FDataCursor->LocaleID();
  }
}

void TDataQuery::OpenExtraTables() {
  for (const auto& Table : FExtraTables) Table->Open(this, false);
}

void TDataQuery::RefreshSourceTables() {
  if (GeneratePlan()) {
    Plan("Tables Involved");
    Plan(std::string(15, '-'));
    Plan("");
  }
  for (const auto& Table : FSourceTables) {
    Table->FDataCursor->Refresh();
    if (GeneratePlan())
      Plan(Table->FBareTableName + " (" + Table->GetCorrelationName() +
           (Table->FExclusive ? ") table opened exclusive, has " : ") table opened shared, has ") +
           std::to_string(Table->FDataCursor->GetTotalRecordCount()) + " rows");
  }
  if (GeneratePlan()) Plan("");
}

void TDataQuery::RefreshExtraTables() {
  for (const auto& Table : FExtraTables) {
    if (Table->FDataCursor == nullptr) ExecuteError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    Table->FDataCursor->Refresh();
  }
}

// A condition without column references is decided once, before any row.
bool TDataQuery::FirstRecordRead() {
  if (FScanExpressionTokens != nullptr && !ContainsFields(FScanExpressionTokens) &&
      !EvaluateScanExpression())
    return false;
  if (FTempScanExpressionTokens != nullptr && !ContainsFields(FTempScanExpressionTokens) &&
      !EvaluateTempScanExpression())
    return false;
  // A false condition without columns, such as 1 = 0, has returned above, so no row is read for
  // it.
  return MasterSourceTable()->FirstRecordRead(jtNone);
}

bool TDataQuery::LastRecordRead() { return MasterSourceTable()->LastRecordRead(jtNone); }
bool TDataQuery::NextRecordRead() { return MasterSourceTable()->NextRecordRead(); }
bool TDataQuery::PriorRecordRead() { return MasterSourceTable()->PriorRecordRead(); }
bool TDataQuery::RefreshRecordRead() { return MasterSourceTable()->RefreshRecordRead(); }

void TDataQuery::InitializeSourceRecordBuffers() {
  for (const auto& Table : FSourceTables) Table->InitializeCurRecordBuffer();
}

}  // namespace qorvel
