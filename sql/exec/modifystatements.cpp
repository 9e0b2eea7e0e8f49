// INSERT, UPDATE and DELETE: preparation resolves the target columns and
// checks the values against them; execution writes the rows through the
// target cursor's ordinary write path. Outside a caller's transaction the
// rows go into an implicit transaction restricted to the target table,
// committed every FCommitInterval rows, so that a failure or an abort
// loses only the rows since the last of those commits.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "expr/filterprep.h"
#include "expr/verifier.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "host/sysutils.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

constexpr uint8_t BlobModeWrite = 2;
// A non-BLOB value is copied into a field buffer of at most this many bytes.
constexpr int32_t MaxValueBytes = 513;
constexpr uint8_t DeletedRecordStatus = 1;

const char* const NotTargetColumn = "Only columns from the table being updated can be assigned a value";

}  // namespace

void TDataCursor::SetNoCursorChangeDetection(bool On) { FNoCursorChangeDetection = On; }

// One run covers one execution of a statement. BeginModifyRun fills it, ModifyProgress is asked
// before a row is handled, ModifyRowWritten follows each row written, and EndModifyRun or
// FailModifyRun closes it. A single-row INSERT does without one.
struct TDataQuery::TModifyRun {
  TDataDirectory* Database = nullptr;
  TDataCursor* Target = nullptr;
  bool Implicit = false;  // the run started its own transaction
  int32_t Count = 0;      // rows written
  // Progress: rows seen of Total, the last percentage reported, the step.
  int32_t Seen = 0;
  int32_t Total = 0;
  int32_t LastPercent = 0;
  int32_t Step = 1;
  bool Aborted = false;
};

// ---- Preparation ---------------------------------------------------------------

void TDataQuery::PrepareModifyQuery() {
  if (FQueryType == qtInsert)
    PrepareInsertQuery();
  else if (FQueryType == qtUpdate)
    PrepareUpdateQuery();
  else
    PrepareDeleteQuery();
}

void TDataQuery::PrepareInsertQuery() {
  OpenSourceTables();
  InitializeSourceRecordBuffers();
  if (DataSession()->GetIsServer()) CheckResultRights(MasterSourceTable()->FDataDirectory);
  // This has to precede VerifyUpdateFields, which compares the number of columns with the number
  // of values: for INSERT INTO t (a, b) SELECT x, y the two values are made here from the result
  // columns.
  if (!FSubQueries.empty()) ProcessSubSelectUpdateValues();
  VerifyUpdateFields(true);
  VerifyUpdateValues(true);
  OpenExtraTables();
}

void TDataQuery::PrepareUpdateQuery() { PrepareTargetConditions(); }
void TDataQuery::PrepareDeleteQuery() { PrepareTargetConditions(); }

// UPDATE and DELETE share this path and differ only in the check of the assignments. The join
// steps build on one another: expressions are set up, right outer joins flipped and the order
// settled before the joins are verified and reduced.
void TDataQuery::PrepareTargetConditions() {
  OpenSourceTables();
  InitializeSourceRecordBuffers();
  SetupDefaultJoins();
  SetupJoinExpressions(true);
  FlipRightOuterJoins();
  if (FHasWhereExpression) ReduceWhereExpression();
  if (FHasHavingExpression) {
    VerifyHavingExpression(false);
    ReduceHavingExpression();
    VerifyHavingExpression(true);
  }
  SortJoinOrders();
  SetJoinOrders();
  if (DataSession()->GetIsServer()) CheckResultRights(MasterSourceTable()->FDataDirectory);
  ReduceDefaultJoins();
  // A DELETE assigns nothing. For an UPDATE the fields are resolved before the values, because
  // each value is checked against the type of its column.
  if (FQueryType == qtUpdate) {
    VerifyUpdateFields(false);
    VerifyUpdateValues(true);
  }
  if (FHasWhereExpression) VerifyWhereExpression(true);
  if (FHasScanExpressions) VerifyScanExpression(true);
  if (FJoinedResult) {
    VerifyJoins(true);
    ReduceJoins();
    if (FHasWhereExpression) ReduceWhereExpression();
  }
  OpenExtraTables();
}

// Parameter values are known only now: their types are checked again.
void TDataQuery::VerifyModifyParameters() {
  if (FQueryType == qtUpdate) VerifyUpdateValues(true);
  if (FHasWhereExpression) VerifyWhereExpression(true);
  if (FHasScanExpressions) VerifyScanExpression(true);
  if (FJoinedResult) VerifyJoins(true);
}

// The WHERE expression is evaluated in two passes, one before the joins are processed and one
// after them; the flag tells the passes apart.
void TDataQuery::ApplyTargetConditions() {
  if (FHasWhereExpression) {
    GenerateWherePlan();
    EvaluateWhereExpression(true);
  }
  if (FJoinedResult) ProcessJoins();
  if (FHasWhereExpression) EvaluateWhereExpression(false);
}

// Makes one update field for each visible column, by position from 1. Only names and a token are
// set here; number, type and size follow when VerifyUpdateFields reaches the field. The tokens
// carry the star's line and column, so that an error about such a column points at the star.
void TDataQuery::AddAllUpdateFields(TSourceTable* Table, int32_t Line, int32_t Column) {
  TDataCursor* C = Table->FDataCursor;
  for (uint16_t Pos = 1; Pos <= C->GetPhysicalFieldCount(); ++Pos) {
    const TFieldDefinition* D = C->GetPhysicalFieldDefinitionByPos(Pos);
    if (D->Hidden != 0) continue;
    auto Field = std::make_unique<TUpdateField>(this);
    Field->FFieldName = D->FieldName.Str();
    Field->FAliasName = Table->GetCorrelationName();
    Field->FExpressionLiteral = Field->FFieldName;
    auto* Token = new TExpToken;
    Token->FTokenType = etFIELD;
    Token->FFieldName = Field->FFieldName;
    Token->FTokenLiteral = Field->FFieldName;
    Token->FSourceAlias = Field->FAliasName;
    Token->FLine = Line;
    Token->FColumn = Column;
    Field->FExpressionTokens = Token;
    FUpdateFields.push_back(std::move(Field));
  }
}

// Ties each column to a field of the target and copies its number, type and size, on which
// VerifyUpdateValues and AssignUpdateValue depend. The error calls must leave by exception, since
// the code after them uses the table and definition just tested.
void TDataQuery::VerifyUpdateFields(bool AllowAllColumns) {
  TExpressionVerifier& V = Verifier();
  TSourceTable* Target = MasterSourceTable();
  for (size_t Pos = 0; Pos < FUpdateFields.size();) {
    TUpdateField& F = *FUpdateFields[Pos];
    TExpToken* Token = F.FExpressionTokens;
    uint16_t Number = 0;
    if (F.FFieldName == "*") {
      if (!AllowAllColumns) V.ExpectedTokenTypesError(Token, TExpTokenTypeSet{etFIELD});
      if (FindSourceTableForField(F.FAliasName, "*", false, Number) != Target)
        V.GeneralError(Token->FLine, Token->FColumn, NotTargetColumn);
      // The position is copied before the erase, which destroys the field that F refers to.
      const int32_t Line = Token->FLine, Column = Token->FColumn;
      FUpdateFields.erase(FUpdateFields.begin() + std::ptrdiff_t(Pos));
      // The star stands alone in its list: its columns take its place.
      const size_t Before = FUpdateFields.size();
      AddAllUpdateFields(Target, Line, Column);
      // If a star for c and d stood between a and b, the erase would leave a, b, the new columns
      // would make it a, b, c, d, and the rotation would give a, c, d, b.
      std::rotate(FUpdateFields.begin() + std::ptrdiff_t(Pos), FUpdateFields.begin() + std::ptrdiff_t(Before),
                  FUpdateFields.end());
      // Pos is not advanced, so the loop next resolves the first of the new columns, now in the
      // star's place.
      continue;
    }
    TSourceTable* Table = FindSourceTableForField(F.FAliasName, F.FFieldName, false, Number);
    if (Table == nullptr) V.ExpectedTokenTypesError(Token, TExpTokenTypeSet{etFIELD});
    if (Table != Target) V.GeneralError(Token->FLine, Token->FColumn, NotTargetColumn);
    const TFieldDefinition* D = Table->FDataCursor->GetPhysicalFieldDefinition(Number);
    if (D == nullptr || !ResolveSourceField(Token)) V.ExpectedTokenTypesError(Token, TExpTokenTypeSet{etFIELD});
    F.FSourceTable = Table;
    F.FAliasName = Table->GetCorrelationName();
    F.FFieldName = D->FieldName.Str();
    F.FFieldNum = Number;
    F.FDataType = D->DataType;
    F.FSubType = D->SubType;
    F.FDataSize = D->DataSize;
    F.FDataDecimals = D->DataDecimals;
    F.FExpressionLiteral = F.FFieldName;
    if (D->DataType == QORVEL_BLOB) FHasBlobFields = true;
    ++Pos;
  }
  // Counted once the star is expanded. Execution indexes FUpdateValues by the positions of
  // FUpdateFields without a check of its own, so lists of unequal length must not get past this
  // point.
  if (FUpdateFields.size() != FUpdateValues.size()) {
    const TExpToken* At = FUpdateFields.empty() ? nullptr : FUpdateFields.back()->FExpressionTokens;
    V.GeneralError(At != nullptr ? At->FLine : 0, At != nullptr ? At->FColumn : 0,
                   "The number of columns must match match the number of values");
  }
}

void TDataQuery::VerifyUpdateValues(bool AcceptUntypedParameters) {
  TExpressionVerifier& V = Verifier();
  // Values made from a sub-query stem from its result columns, so they skip the expression check
  // and go straight to the comparison with their column.
  const bool FromSubSelect = FQueryType == qtInsert && !FSubQueries.empty();
  for (size_t I = 0; I < FUpdateValues.size() && I < FUpdateFields.size(); ++I) {
    TExpToken* Column = FUpdateFields[I]->FExpressionTokens;
    TExpToken* Value = FUpdateValues[I]->FExpressionTokens;
    if (!FromSubSelect) {
      // VALUES may not name columns; SET values may name any source column.
      if (FQueryType == qtInsert)
        V.SetFieldCallback(nullptr, nullptr);
      else
        V.SetFieldCallback(this, &VerifyExpressionFieldData);
      V.VerifyExpression(Value, false, AcceptUntypedParameters);
      Value = FUpdateValues[I]->FExpressionTokens;
    }
    V.VerifyDateTimeLiteral(Column, Value);
    V.CheckArgumentTypes(Column, Value, AcceptUntypedParameters);
  }
}

// Turns the visible result columns of the sub-query into the values of the INSERT. The old values
// are freed first, so that a repeated preparation does not double the list. Hidden columns are
// left out, or the values would no longer line up with the target columns.
void TDataQuery::ProcessSubSelectUpdateValues() {
  TDataQuery* Sub = FSubQueries.front().get();
  FreeUpdateValues();
  for (const auto& R : Sub->FResultFields) {
    if (R->FIsHidden) continue;
    auto Value = std::make_unique<TUpdateValue>(this);
    Value->FExpressionLiteral = R->FExpressionLiteral;
    // For a live result the column's own expression is copied. Otherwise a new field token points
    // at the sub-query's result column, with the name, number, type and size it has there.
    if (Sub->FLiveResult) {
      Value->FExpressionTokens = CopyExpressionTokens(R->FExpressionTokens);
    } else {
      auto* Token = new TExpToken;
      Token->FTokenType = etFIELD;
      Token->FSourceObject = Sub;
      Token->FSourceAlias = R->FAliasName;
      Token->FTokenLiteral = R->FResultName;
      Token->FFieldName = R->FResultName;
      Token->FFieldNumber = R->FResultNum;
      Token->FDataType = R->FResultDataType;
      Token->FSubType = R->FResultSubType;
      Token->SetDataSize(R->FResultDataSize);
      Token->FDataDecimals = R->FResultDataDecimals;
      if (R->FExpressionTokens != nullptr) {
        Token->FLine = R->FExpressionTokens->FLine;
        Token->FColumn = R->FExpressionTokens->FColumn;
      }
      Value->FExpressionTokens = Token;
    }
    FUpdateValues.push_back(std::move(Value));
  }
}

// ---- Values --------------------------------------------------------------------

void TDataQuery::AssignUpdateValue(TDataCursor& Target, uint8_t* Record, const TUpdateField& Column,
                                   const TExpToken& Value, bool Update) {
  const uint16_t FieldNum = Column.FFieldNum;
  const TFieldDefinition* D = Target.GetPhysicalFieldDefinition(FieldNum);
  if (D == nullptr) ExecuteError("Internal error: column " + Column.FFieldName + " is not in the target table");
  if (D->DataType == QORVEL_BLOB) {
    // A new record has no old BLOB contents, so NULL is stored directly. In an UPDATE there may be
    // some, and NULL takes the way through the truncation below.
    if (Value.FIsNull && !Update) {
      Target.PutField(FieldNum, Record, nullptr, false, true);
      return;
    }
    int32_t Size = 0;
    Target.OpenBlob(FieldNum, Record, BlobModeWrite, true, false, Size, false);
    // A replaced value starts empty; a NULL leaves it so.
    if (Update) Target.TruncateBlob(FieldNum, Record, 0, true);
    if (Value.FIsNull) return;
    int32_t Bytes = Value.DataSize();
    // Text is written without its terminating zero.
    if ((Value.FDataType == QORVEL_STRING || (Value.FDataType == QORVEL_BLOB && Value.FSubType == QORVEL_MEMO)) &&
        Bytes > 0)
      --Bytes;
    // The text 'abc' with a size of 4 is written as 3 bytes. An empty text with a size of 1 comes
    // down to 0, and nothing is written.
    if (Bytes > 0) Target.PutBlob(FieldNum, Record, 0, Value.Value(), Bytes, true);
    return;
  }
  if (Value.FIsNull) {
    Target.PutField(FieldNum, Record, nullptr, false, false);
    return;
  }
  // Room for the value, the column and any text a conversion writes: on
  // the stack where it fits, as it does for all but the longest columns.
  const size_t Size = size_t(std::max<int32_t>({MaxValueBytes, D->DataSize, Value.DataSize()})) + 1;
  // Local holds 1026 bytes: with a longest length of 1025, Size is 1026 and the stack still
  // serves, while a length of 1026 needs the vector.
  std::array<uint8_t, 2 * MaxValueBytes> Local;
  std::vector<uint8_t> Long;
  if (Size > Local.size()) Long.resize(Size);
  uint8_t* const Buffer = Size > Local.size() ? Long.data() : Local.data();
  // Local starts uninitialised, and the bytes behind a short value must be zero when PutField is
  // given the whole Size.
  std::memset(Buffer, 0, Size);
  std::memcpy(Buffer, Value.Value(), size_t(std::min<int32_t>(Value.DataSize(), MaxValueBytes)));
  // The conversion works in place: Buffer holds the value in its own type before the call and in
  // the column's type after it. An EConvertError and a false result end in the same message, which
  // names the column and the statement.
  if (Value.FDataType != D->DataType) {
    bool Converted = false;
    try {
      Converted = ConvertExpression(Value.FDataType, uint16_t(std::min<int32_t>(Value.DataSize(), MaxValueBytes)),
                                    Value.FDataDecimals, D->DataType, D->DataSize, D->DataDecimals, Buffer);
    } catch (const EConvertError&) {
      Converted = false;
    }
    if (!Converted)
      ExecuteError("Internal error: type mismatch between column " + Column.FFieldName + " and constant value " +
                   Column.FExpressionLiteral +
                   (FQueryType == qtUpdate ? " in UPDATE statement" : " in INSERT statement"));
  }
  Target.PutField(FieldNum, Record, Buffer, false, false, int32_t(Size));
}

// ---- The implicit transaction and progress ---------------------------------------------

void TDataQuery::BeginModifyRun(TModifyRun& Run) {
  TSourceTable* Target = MasterSourceTable();
  Run.Database = Target->FDataDirectory;
  Run.Target = Target->FDataCursor;
  Run.Step = std::max<int32_t>(1, Run.Target->GetProgressPercent());
  if (Run.Database->InTransaction()) return;
  if (!FCommitIntervalSet) {
    const TDataEngine* Engine = DataEngine();
    const int32_t RecordSize = std::max<int32_t>(1, Run.Target->GetPhysicalRecordSize());
    // With a data buffer of 1,000,000 bytes and records of 500 the first term is 4000 rows, which
    // FMaxDataBufferCount may lower. An interval set explicitly is not recomputed.
    FCommitInterval = std::min<int32_t>(2 * Engine->FMaxDataBufferSize / RecordSize, Engine->FMaxDataBufferCount);
    // A record larger than twice the data buffer still commits every row,
    // never divides by zero.
    FCommitInterval = std::max<int32_t>(FCommitInterval, 1);
  }
  if (!FTransactionTables) FTransactionTables = std::make_unique<std::vector<std::string>>();
  FTransactionTables->assign(1, Target->FBareTableName);
  Run.Database->StartTransaction(false, FTransactionTables.get());
  Run.Implicit = true;
}

// An interval set explicitly also applies within a caller's transaction, a computed one only to an
// implicit run; zero or less turns intermediate commits off. If an implicit run with an interval
// of 100 fails after 250 rows, FRowsAffected stays at 200, the rows that outlast the rollback.
void TDataQuery::ModifyRowWritten(TModifyRun& Run) {
  ++Run.Count;
  const bool CommitNow = (Run.Implicit || FCommitIntervalSet) && FCommitInterval > 0 && Run.Count % FCommitInterval == 0;
  if (CommitNow) {
    Run.Database->CommitTransaction(FCommitFlush, false, false);
    Run.Target->SynchLastUpdateStamps();
  }
  // Outside a caller's transaction only committed rows count as affected.
  if (!Run.Implicit || CommitNow) FRowsAffected = Run.Count;
}

// Returns false once the run is to stop, before the current row is touched. Total was taken at the
// start, so more rows may be seen than it says; the percentage is then held at 100, as it is for a
// Total of 0.
bool TDataQuery::ModifyProgress(TModifyRun& Run) {
  ++Run.Seen;
  const int32_t Percent =
      Run.Total > 0 ? int32_t(std::min<int64_t>(100, int64_t(Run.Seen) * 100 / Run.Total)) : 100;
  // With a Total of 200 and a Step of 5 the first report comes at row 10 and the next at row 20.
  // Step is at least 1, so no percentage is reported twice here.
  if (Percent >= Run.LastPercent + Run.Step) {
    Run.LastPercent = Percent;
    bool Abort = false;
    AbortProgress(uint16_t(Percent), Abort);
    if (Abort) Run.Aborted = true;
  }
  return !Run.Aborted;
}

// After an abort within a caller's transaction nothing is rolled back: the rows written so far
// stay in it, for the caller to keep or undo.
void TDataQuery::EndModifyRun(TModifyRun& Run, bool Aborted) {
  if (Aborted) {
    // Only the rows since the last intermediate commit go.
    if (Run.Implicit) Run.Database->RollbackTransaction(false);
    return;
  }
  if (Run.Implicit) Run.Database->CommitTransaction(FCommitFlush, true, false);
  FRowsAffected = Run.Count;
  // Covers walks that ended short of a report at 100 or met no row. The answer in Abort is
  // ignored, because the work is already done.
  if (Run.LastPercent != 100) {
    bool Abort = false;
    AbortProgress(100, Abort);
  }
}

// Runs inside a catch block just before the error is rethrown, so it must not throw itself. It
// does nothing if the transaction is the caller's or no longer open.
void TDataQuery::FailModifyRun(TModifyRun& Run) {
  if (!Run.Implicit || !Run.Database->InTransaction()) return;
  try {
    Run.Database->RollbackTransaction(false);
  } catch (...) {
    // The write's own error is the one the caller sees.
  }
}

// ---- Execution -----------------------------------------------------------------

bool TDataQuery::ExecuteModifyQuery() {
  if (FQueryStatement->ParseOnly()) ExecuteError("The statement has not been prepared");
  // A prepared statement can run repeatedly with other parameter values, so conditions and filters
  // left by the previous execution must not narrow this one.
  ResetWhereState();
  ResetAllSourceFilters();
  const bool HasParameters = !FQueryStatement->ConstantParameters().empty();
  if (FQueryType == qtInsert) {
    if (HasParameters) VerifyUpdateValues(true);
    if (FSubQueries.empty()) return ExecuteInsertQuery();
    RefreshSourceTables();
    RefreshExtraTables();
    return ExecuteSubSelectInsertQuery();
  }
  if (HasParameters) VerifyModifyParameters();
  RefreshSourceTables();
  RefreshExtraTables();
  return FQueryType == qtUpdate ? ExecuteUpdateQuery() : ExecuteDeleteQuery();
}

// Writes one row with neither a run nor an implicit transaction, as there is nothing to commit in
// steps. FRowsAffected becomes 1 only after the append has succeeded.
bool TDataQuery::ExecuteInsertQuery() {
  FRowsAffected = 0;
  TSourceTable* Target = MasterSourceTable();
  TDataCursor& C = *Target->FDataCursor;
  uint8_t* Record = Target->FCurRecordBuffer.get();
  C.InitRecord(Record);
  try {
    for (size_t I = 0; I < FUpdateFields.size(); ++I) {
      TExpToken* Value = FUpdateValues[I]->FExpressionTokens;
      EvaluateInsertValueExpression(Value);
      AssignUpdateValue(C, Record, *FUpdateFields[I], *Value, false);
    }
    C.AppendRecord(Record, false, true, false, false, false);
  } catch (...) {
    // Gives up the half-built record, so that the cursor is not left in the middle of an insert.
    C.CancelRecord();
    throw;
  }
  FRowsAffected = 1;
  return true;
}

bool TDataQuery::ExecuteSubSelectInsertQuery() {
  FRowsAffected = 0;
  TDataQuery* Sub = FSubQueries.front().get();
  TDataCursor* Source = Sub->FResultTable;
  if (Source == nullptr) ExecuteError("The sub-query of the INSERT statement has no result");
  TSourceTable* Target = MasterSourceTable();
  TDataCursor& C = *Target->FDataCursor;
  uint8_t* Record = Target->FCurRecordBuffer.get();
  std::vector<uint8_t> Row(size_t(Source->GetPhysicalRecordSize()));
  TModifyRun Run;
  BeginModifyRun(Run);
  Run.Total = Source->GetRecordCount();
  try {
    Source->SetToBegin();
    while (Source->GetNextRecord(Row.data()) == 0) {
      if (!ModifyProgress(Run)) break;
      if (TDataCursor::GetRecordStatus(Row.data()) == DeletedRecordStatus) continue;
      C.InitRecord(Record);
      try {
        for (size_t I = 0; I < FUpdateFields.size(); ++I) {
          TExpToken* Value = FUpdateValues[I]->FExpressionTokens;
          EvaluateSubSelectInsertValueExpression(Sub, Row.data(), Value);
          AssignUpdateValue(C, Record, *FUpdateFields[I], *Value, false);
        }
        C.AppendRecord(Record, false, true, false, false, false);
      } catch (...) {
        // The open record is cancelled first; the outer handler then rolls back the rows since the
        // last commit.
        C.CancelRecord();
        throw;
      }
      ModifyRowWritten(Run);
    }
  } catch (...) {
    FailModifyRun(Run);
    throw;
  }
  EndModifyRun(Run, Run.Aborted);
  return !Run.Aborted;
}

// Either expression may be absent; without both, each row the walk delivers qualifies. The
// temporary one is evaluated only for rows that pass the first.
bool TDataQuery::UpdateRowQualifies() {
  if (FScanExpressionTokens != nullptr && !EvaluateScanExpression()) return false;
  if (FTempScanExpressionTokens != nullptr && !EvaluateTempScanExpression()) return false;
  return true;
}

void TDataQuery::WriteScanExpressionPlan() {
  if (!GeneratePlan() || FScanExpressionTokens == nullptr) return;
  Plan("Scan Expression Execution");
  Plan(std::string(25, '-'));
  Plan("");
  Plan("The expression:");
  Plan("");
  Plan(BuildExpressionLiteral(FScanExpressionTokens));
  Plan("");
  Plan("is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is generated");
  Plan("");
}

// Despite the method's name, true sets FNoCursorChangeDetection on the cursors and false clears
// it. A table the statement also reads under another name has a further cursor, so each cursor on
// the same table in the same database is included. Callers must clear the flag on normal and
// failing exits alike.
void TDataQuery::SetCursorChangeDetection(bool On) {
  const TSourceTable* Target = MasterSourceTable();
  if (Target == nullptr) return;
  for (const auto& Table : FSourceTables) {
    if (Table->FDataCursor == nullptr) continue;
    if (Table.get() == Target || (Table->FDataDirectory == Target->FDataDirectory &&
                                  SameName(Table->FBareTableName, Target->FBareTableName)))
      Table->FDataCursor->SetNoCursorChangeDetection(On);
  }
}

bool TDataQuery::ExecuteUpdateQuery() {
  FRowsAffected = 0;
  TSourceTable* Target = MasterSourceTable();
  TDataCursor& C = *Target->FDataCursor;
  // Physical order: a change of an indexed value moves the record in an
  // index, so a walk along that index would meet the record again (updating
  // it twice) or pass others by. Records keep their place in the file.
  C.SetIndexPos(PhysicalIndexPos);
  // And whatever order the conditions leave the walk in, a statement
  // without joins changes a record once: the records it changed are kept.
  std::unordered_set<int32_t> Updated;
  ApplyTargetConditions();
  WriteScanExpressionPlan();
  uint8_t* Record = Target->FCurRecordBuffer.get();
  TModifyRun Run;
  BeginModifyRun(Run);
  Run.Total = C.GetRecordCount();
  SetCursorChangeDetection(true);
  // A join can deliver one target record several times running. LastSeen makes it count once for
  // progress: record 7 joined with three rows in succession adds 1, not 3.
  int32_t LastSeen = -1;
  try {
    bool Row = FirstRecordRead();
    while (Row) {
      const int32_t Physical = C.GetPhysicalRecordNumber();
      if (Physical != LastSeen) {
        LastSeen = Physical;
        if (!ModifyProgress(Run)) break;
      }
      // With joins a record may be changed again for a further matching row; without them the set
      // turns it away before the conditions are evaluated.
      if ((FJoinedResult || !Updated.contains(Physical)) && UpdateRowQualifies()) {
        if (C.GetCurrentRecord(Record, true) == 0) {
          try {
            // Every value is taken from the row as it was before this change.
            for (const auto& Value : FUpdateValues) EvaluateUpdateValueExpression(Value->FExpressionTokens);
            // The two loops must stay apart: with a = 1 and b = 2, SET a = b, b = a has to give a
            // = 2 and b = 1.
            for (size_t I = 0; I < FUpdateFields.size(); ++I)
              AssignUpdateValue(C, Record, *FUpdateFields[I], *FUpdateValues[I]->FExpressionTokens, true);
            C.ModifyRecord(Record, true, false, false);
          } catch (...) {
            C.CancelRecord();
            throw;
          }
          C.GetCurrentRecord(Record, false);
          if (!FJoinedResult) Updated.insert(C.GetPhysicalRecordNumber());
          ModifyRowWritten(Run);
        }
      }
      // Released only now, because the conditions and the new values may draw on BLOBs of the
      // source rows.
      FreeSourceBlobs();
      Row = NextRecordRead();
    }
  } catch (...) {
    SetCursorChangeDetection(false);
    FailModifyRun(Run);
    throw;
  }
  SetCursorChangeDetection(false);
  EndModifyRun(Run, Run.Aborted);
  return !Run.Aborted;
}

// Walks the rows as ExecuteUpdateQuery does, but keeps no set of handled records, since a deleted
// record does not qualify a second time.
bool TDataQuery::ExecuteDeleteQuery() {
  FRowsAffected = 0;
  TSourceTable* Target = MasterSourceTable();
  TDataCursor& C = *Target->FDataCursor;
  ApplyTargetConditions();
  WriteScanExpressionPlan();
  uint8_t* Record = Target->FCurRecordBuffer.get();
  TModifyRun Run;
  BeginModifyRun(Run);
  Run.Total = C.GetRecordCount();
  SetCursorChangeDetection(true);
  int32_t LastSeen = -1;
  try {
    bool Row = FirstRecordRead();
    while (Row) {
      const int32_t Physical = C.GetPhysicalRecordNumber();
      if (Physical != LastSeen) {
        LastSeen = Physical;
        if (!ModifyProgress(Run)) break;
      }
      const bool Qualifies = UpdateRowQualifies();
      FreeSourceBlobs();
      if (Qualifies) {
        C.DeleteRecord(Record, false);
        ModifyRowWritten(Run);
        // The row the walk stood on is gone, so it resumes with RefreshRecordRead; NextRecordRead
        // is for rows that stay.
        Row = RefreshRecordRead();
      } else {
        Row = NextRecordRead();
      }
    }
  } catch (...) {
    SetCursorChangeDetection(false);
    FailModifyRun(Run);
    throw;
  }
  SetCursorChangeDetection(false);
  EndModifyRun(Run, Run.Aborted);
  return !Run.Aborted;
}

}  // namespace qorvel
