// The query object's life: creation with its defaults, the release of each
// group of what it holds, the statement kinds' texts and rights, the plan
// entries and the callbacks it relays to its statement.
#include "sql/dataquery.h"

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "expr/verifier.h"
#include "foundation/platform.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

// Both token trees are owned by this field through plain pointers, so nothing else would release
// them when the field goes.
TResultField::~TResultField() {
  FreeExpressionTokens(FExpressionTokens);
  FreeExpressionTokens(FResultExpressionTokens);
}

// The first real name also becomes the result name, and later calls leave that one alone. Setting
// "ID" on a fresh field gives "ID" for both; setting "X" afterwards changes only the field name. A
// "*" never becomes a result name.
void TResultField::SetFieldName(const std::string& Value) {
  FFieldName = Value;
  if (FResultName.empty() && Value != "*") FResultName = Value;
}

void TSourceTable::SetTableName(const std::string& Value) {
  // An open table keeps the name it was opened under.
  if (FDataCursor != nullptr || Value == FTableName) return;
  FTableName = Value;
  // Only the first backslash splits the name: "db\nums" gives directory "db" and table "nums",
  // while "a\b\c" gives "a" and "b\c". Without one the directory is cleared, so nothing stays
  // behind from an earlier name.
  const size_t Slash = Value.find('\\');
  if (Slash == std::string::npos) {
    FDataDirectoryName.clear();
    FBareTableName = Value;
  } else {
    FDataDirectoryName = Value.substr(0, Slash);
    FBareTableName = Value.substr(Slash + 1);
  }
}

// ---------------------------------------------------------------------------

TDataQuery::TDataQuery(TQueryStatement* Owner) : FQueryStatement(Owner) {}

// FreeResultTable may follow FreeSourceTables because for an in-place result it only drops its
// pointer and never touches the cursor behind it.
TDataQuery::~TDataQuery() {
  FFields.reset();
  FTransactionTables.reset();
  FStopWords.clear();
  FreeSourceTables();
  FreeExtraTables();
  FLastSmallestTable.clear();
  FreeJoinExpressions();
  FreeResultTable();
  FreeResultFields();
  FreeUpdateFields();
  FreeUpdateValues();
  FreeCreateFields();
  FreeCreateIndexes();
  FreeFieldDefinitions();
  FreeIndexDefinitions();
  FreeOrderByFields();
  FreeGroupByFields();
  // These four trees are plain pointers, unlike the lists above, whose entries release themselves.
  FreeExpressionTokens(FWhereExpressionTokens);
  FreeExpressionTokens(FHavingExpressionTokens);
  FreeExpressionTokens(FScanExpressionTokens);
  FreeExpressionTokens(FTempScanExpressionTokens);
  FreeSubQueries();
  FreeMergeQueries();
}

namespace {
// Entries go from the last to the first, as they were built on each other.
template <typename T>
void FreeList(std::vector<std::unique_ptr<T>>& List) {
  while (!List.empty()) List.pop_back();
  // Popping leaves the vector's capacity in place, so giving it back needs a request of its own.
  List.shrink_to_fit();
}
}  // namespace

// An in-place result is not this query's to close or delete. An owned cursor is closed before the
// directory that was opened for the result. Both pointers end up null, so a second call does
// nothing.
void TDataQuery::FreeResultTable() {
  if (FResultTable && !FInPlaceResult) {
    FResultTable->CloseCursor(true);
    delete FResultTable;
  }
  FResultTable = nullptr;
  if (FResultDataDirectory) {
    FResultDataDirectory->FDataSession->CloseDataDirectory(FResultDataDirectory, false);
    FResultDataDirectory = nullptr;
  }
}

void TDataQuery::FreeResultFields() {
  FHiddenResultFields.clear();
  FreeList(FResultFields);
}
void TDataQuery::FreeUpdateFields() { FreeList(FUpdateFields); }
void TDataQuery::FreeUpdateValues() { FreeList(FUpdateValues); }
void TDataQuery::FreeCreateFields() { FreeList(FCreateFields); }
void TDataQuery::FreeCreateIndexes() {
  FreeList(FCreateIndexes);
  FCreateTextIndex.reset();
}
// The count is kept apart from the list and must fall to zero with it; the index definitions
// follow the same rule.
void TDataQuery::FreeFieldDefinitions() {
  FreeList(FFieldDefinitions);
  FFieldCount = 0;
}
void TDataQuery::FreeIndexDefinitions() {
  FreeList(FIndexDefinitions);
  FIndexCount = 0;
}
// Joins are released in a pass of their own, while all the source tables still exist. The aliases
// must go too, or CheckForDuplicateSourceTable would reject the same names when they are added
// again.
void TDataQuery::FreeSourceTables() {
  for (auto& Table : FSourceTables) Table->FreeJoins();
  FreeList(FSourceTables);
  FSourceAliases.clear();
}
void TDataQuery::FreeExtraTables() { FreeList(FExtraTables); }
void TDataQuery::FreeJoinExpressions() { FreeList(FJoinExpressions); }
void TDataQuery::FreeOrderByFields() { FreeList(FOrderByFields); }
void TDataQuery::FreeGroupByFields() { FreeList(FGroupByFields); }
void TDataQuery::FreeSubQueries() { FreeList(FSubQueries); }
void TDataQuery::FreeMergeQueries() { FreeList(FMergeQueries); }

// The query takes ownership of the pointer: it must come from new, and the caller must not delete
// it.
void TDataQuery::AddSubQuery(TDataQuery* Query) { FSubQueries.emplace_back(Query); }
void TDataQuery::AddMergeQuery(TDataQuery* Query) { FMergeQueries.emplace_back(Query); }

// ---------------------------------------------------------------------------

namespace {
// Right means something only where HasRight is true; the transaction statements carry drRead just
// to fill the place.
struct TKindInfo {
  const char* Text;
  bool HasRight;
  TDatabaseRight Right;
};
// The position is the key: the entry at index n - 1 belongs to statement kind n, so kind 4 finds
// "DELETE" at index 3. A new kind has to be inserted at the place its number demands.
constexpr TKindInfo KindInfo[] = {
    {"SELECT", true, drRead},          {"INSERT", true, drInsert},         {"UPDATE", true, drUpdate},
    {"DELETE", true, drDelete},        {"CREATE TABLE", true, drCreate},   {"ALTER TABLE", true, drAlter},
    {"EMPTY TABLE", true, drDelete},   {"OPTIMIZE TABLE", true, drMaintain}, {"EXPORT TABLE", true, drRead},
    {"IMPORT TABLE", true, drInsert},  {"VERIFY TABLE", true, drMaintain}, {"REPAIR TABLE", true, drMaintain},
    {"UPGRADE TABLE", true, drMaintain}, {"DROP TABLE", true, drDrop},     {"RENAME TABLE", true, drRename},
    {"CREATE INDEX", true, drCreate},  {"DROP INDEX", true, drDrop},       {"START TRANSACTION", false, drRead},
    {"ROLLBACK", false, drRead},       {"COMMIT", false, drRead},          {"BACKUP", true, drBackup},
    {"RESTORE", true, drRestore},
};
}  // namespace

std::string TDataQuery::InternalStatementTypeToString(uint8_t StatementType) {
  if (StatementType < qtSelect || StatementType > qtRestore) return "UNKNOWN";
  return KindInfo[StatementType - 1].Text;
}

// Callers must look at the return value before Right. An unknown kind leaves Right as it was,
// while COMMIT sets it to drRead and still returns false.
bool TDataQuery::RequiredRight(uint8_t StatementType, TDatabaseRight& Right) {
  if (StatementType < qtSelect || StatementType > qtRestore) return false;
  const TKindInfo& Info = KindInfo[StatementType - 1];
  Right = Info.Right;
  return Info.HasRight;
}

// Kinds without a right and a null Database pass with no check. A SELECT INTO a table of the same
// database can ask for three rights: drRead here, then drCreate, and drDrop if the table already
// exists.
void TDataQuery::CheckResultRights(TDataDirectory* Database) {
  TDatabaseRight Right = drRead;
  if (!RequiredRight(FQueryType, Right) || !Database) return;
  Database->FDataSession->DoCheckRights(Database, uint8_t(Right));
  // An INTO table in the statement's own database; one in another database
  // is checked there when the result database is opened.
  if (FQueryType == qtSelect && !FResultTableName.empty() && FResultTableName.find_first_of("\\/") == std::string::npos)
    CheckIntoRights(Database, FResultTableName);
}

// SELECT ... INTO creates its table, replacing one of that name: reading
// the source is not enough to write or overwrite a table.
void TDataQuery::CheckIntoRights(TDataDirectory* Database, const std::string& TableName) {
  TDataSession* Session = Database->FDataSession;
  Session->DoCheckRights(Database, uint8_t(drCreate));
  if (Database->DataTableExists(TableName, false, false)) Session->DoCheckRights(Database, uint8_t(drDrop));
}

void TDataQuery::ExecuteError(const std::string& ErrorMessage) { FQueryStatement->ExecuteError(ErrorMessage); }

// ---------------------------------------------------------------------------

TDataSession* TDataQuery::DataSession() const { return FQueryStatement->DataSession(); }
// These ask the statement at each call and keep no copy, so the statement must outlive the query.
TDataDirectory* TDataQuery::DataDirectory() const { return FQueryStatement->DataDirectory(); }
bool TDataQuery::GeneratePlan() const { return FQueryStatement->GeneratePlan(); }
int32_t TDataQuery::ProgressPercent() const { return FQueryStatement->ProgressPercent(); }

// An ordered container using this takes two names as one when neither is less, that is, when
// OSCompareFileNames gives 0.
bool TDataQuery::TFileNameLess::operator()(const std::string& A, const std::string& B) const {
  return OSCompareFileNames(A, B) < 0;
}

// The insert both tests and records the name, so the second table with it raises the error, at its
// own line and column. One table may appear twice under different correlation names.
void TDataQuery::CheckForDuplicateSourceTable(const TSourceTable* Table) {
  const std::string& Name = Table->GetCorrelationName();
  if (!FSourceAliases.insert(Name).second)
    Verifier().GeneralError(Table->FLine, Table->FColumn, "Duplicate table or table correlation name " + Name);
}

// ---------------------------------------------------------------------------

void TDataQuery::AbortProgress(uint16_t PercentDone, bool& Abort) { FQueryStatement->DoAbortProgress(PercentDone, Abort); }
void TDataQuery::Progress(uint16_t PercentDone) { FQueryStatement->DoProgress(PercentDone); }
void TDataQuery::SteppedProgress(const std::string& Step, uint16_t PercentDone) {
  FQueryStatement->DoSteppedProgress(Step, PercentDone);
}
// Continue and StopAsking are references, so the statement's answers travel back through here to
// the caller.
void TDataQuery::DataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking) {
  FQueryStatement->DoDataLost(Cause, ContextInfo, Continue, StopAsking);
}
void TDataQuery::Log(const std::string& LogMessage) { FQueryStatement->DoLog(LogMessage); }

// Splits the text into lines of at most 80 characters, joined by CR LF. A text of 100 characters
// without a break character becomes 80 and 20.
std::string TDataQuery::WrapPlanText(const std::string& Message) {
  constexpr size_t Width = 80;
  auto IsBreak = [](char C) { return C == '\n' || C == '\r' || C == ' ' || C == ',' || C == '-'; };
  std::string Result;
  size_t LineStart = 0;
  const size_t N = Message.size();
  while (N - LineStart > Width) {
    // A line end within the line ends it where it is.
    size_t Cut = std::string::npos;
    for (size_t I = LineStart; I < LineStart + Width; ++I)
      if (Message[I] == '\n' || Message[I] == '\r') {
        Cut = I;
        break;
      }
    if (Cut != std::string::npos) {
      // A CR LF pair counts as one line end; otherwise its LF would open the next line and add an
      // empty one.
      size_t Next = Cut + 1;
      if (Message[Cut] == '\r' && Next < N && Message[Next] == '\n') ++Next;
      Result.append(Message, LineStart, Cut - LineStart).append("\r\n");
      LineStart = Next;
      continue;
    }
    size_t End = LineStart + Width;  // break after the last break character that fits
    for (size_t I = LineStart + Width; I > LineStart; --I)
      if (IsBreak(Message[I - 1])) {
        End = I;
        break;
      }
    Result.append(Message, LineStart, End - LineStart).append("\r\n");
    LineStart = End;
  }
  // The rest, 80 characters or fewer, goes in unchanged, with its own line ends and no CR LF after
  // it.
  Result.append(Message, LineStart, std::string::npos);
  return Result;
}

void TDataQuery::Plan(const std::string& Message) { FQueryStatement->AddPlanEntry(WrapPlanText(Message)); }

void TDataQuery::SaveResultToTable(const std::string& NewDataDirectoryName, const std::string& NewTableName,
                                   bool SendProgress) {
  TDataCursor* Source = FResultTable;
  if (FInPlaceResult && MasterSourceTable()) Source = nullptr;  // the source cursor belongs to planning
  // The lines below use Source without another test, so they rely on ExecuteError not returning.
  if (!Source) ExecuteError("There is no result to save");
  // The lambda captures nothing; the query reaches it as Data, and each percentage goes through
  // Progress to the statement.
  Source->SetProgressCallback(this, [](void* Data, uint16_t Percent) {
    static_cast<TDataQuery*>(Data)->Progress(Percent);
  });
  Source->CopyTable(NewDataDirectoryName, NewTableName, true, SendProgress, true);
}

}  // namespace qorvel
