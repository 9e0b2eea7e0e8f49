// The query component: running a script statement by statement.
#include "components/query.h"

#include "cursor/datacursor.h"
#include "engine/engineerror.h"
#include "host/sysutils.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

constexpr uint8_t KindSelect = 1;
constexpr uint8_t KindStartTransaction = 18;
constexpr uint8_t KindRollback = 19;
constexpr uint8_t KindCommit = 20;

}  // namespace

TQORVELQuery::TQORVELQuery(TComponent* Owner) : TQORVELDBDataSet(Owner) {}

TQORVELQuery::~TQORVELQuery() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void TQORVELQuery::SetSQL(const std::string& Value) {
  if (Value == FSQL) return;
  Disconnect();
  FSQL = Value;
  QueryChanged();
}

void TQORVELQuery::QueryChanged() {
  FCounters = TSQLScriptCounters{};
  if (ComponentState() & csLoading) {
    // Streamed parameters survive: only the text is taken.
    ParseParams(false);
    return;
  }
  Disconnect();
  ParseParams(FParamCheck || Designing());
  DataEvent(TDataEvent::dePropertyChange);
}

void TQORVELQuery::ParseParams(bool Rebuild) {
  FSaveCounters = FCounters;
  if (Rebuild) {
    TQORVELParams Fresh;
    FText = Fresh.ParseSQL(FSQL, FCounters, true);
    Fresh.AssignValues(FParams);
    FParams.Clear();
    FParams.Assign(Fresh);
  } else {
    TQORVELParams Scratch;
    FText = Scratch.ParseSQL(FSQL, FCounters, false);
  }
}

void TQORVELQuery::SetMaxRowCount(int32_t Value) {
  if (Value == FMaxRowCount) return;
  FMaxRowCount = Value;
  if (FStmtHandle) FStmtHandle->SetMaxNumOfRows(Value);
}

void TQORVELQuery::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  CheckInactive();
  FReadOnly = Value;
}

// -- Preparing ---------------------------------------------------------------------------------

void TQORVELQuery::SetPrepared(bool Value) {
  CheckInactive();
  InternalPrepare(Value);
}

void TQORVELQuery::InternalPrepare(bool Value) {
  if (Value == Prepared()) return;
  if (!Value) {
    FStmtHandle.reset();
    return;
  }
  if (FText.empty()) throw EDatabaseError(SNoSQLStatement);
  auto S = std::make_unique<TQueryStatement>(DBHandle());
  S->SetWantLiveResult(FRequestLive);
  S->SetMaxNumOfRows(FMaxRowCount);
  S->PrepareStatement(FText.c_str(), FCounters.LastLine, FCounters.LastColumn);
  FStmtHandle = std::move(S);
}

void TQORVELQuery::Prepare() {
  SetDBFlag(dbfPrepared, true);
  try {
    SetPrepared(true);
  } catch (...) {
    SetDBFlag(dbfPrepared, false);
    throw;
  }
}

void TQORVELQuery::UnPrepare() {
  SetPrepared(false);
  SetDBFlag(dbfPrepared, false);
}

bool TQORVELQuery::SetDBFlag(int Flag, bool Value) {
  // Letting go of the last hold on the database frees the statement and
  // its result with it.
  if (!Value && DBFlags() == uint16_t(1u << Flag)) FStmtHandle.reset();
  return TQORVELDBDataSet::SetDBFlag(Flag, Value);
}

void TQORVELQuery::Disconnect() {
  Close();
  UnPrepare();
}

bool TQORVELQuery::ResultIsLive() const { return FStmtHandle && FStmtHandle->IsLiveResult(); }

TSQLStatementType TQORVELQuery::SQLStatementType() const {
  return FStmtHandle ? SQLStatementTypeOf(FStmtHandle->StatementType()) : TSQLStatementType::stUnknown;
}

std::string TQORVELQuery::TableName() const { return FStmtHandle ? FStmtHandle->TableName() : std::string(); }

// -- Running -------------------------------------------------------------------------------------

TDataCursor* TQORVELQuery::CreateHandle() {
  if (FExistingHandle != nullptr) return FExistingHandle;
  return CreateCursor();
}

void TQORVELQuery::DestroyHandle() {
  // The result cursor belongs to the statement that made it.
  FHandle = nullptr;
}

TDataCursor* TQORVELQuery::CreateCursor() {
  if (FSQL.empty()) throw EDatabaseError(SNoSQLStatement);
  return GetQueryCursor();
}

void TQORVELQuery::RollbackOwnTransaction(bool TransactionMark) {
  TDataDirectory* D = DBHandle();
  if (TransactionMark && D != nullptr && D->InTransaction()) D->RollbackTransaction(false);
}

TDataCursor* TQORVELQuery::GetQueryCursor() {
  // A script runs from its current statement, each freshly prepared.
  if (Prepared() && UnparsedTextRemains()) InternalPrepare(false);
  TDataCursor* Result = nullptr;
  FRowsAffected = 0;
  FExecutionTime = 0;
  TAbortAction Action = TAbortAction::aaContinue;
  bool ScriptMark = false;
  bool TransactionMark = false;
  const auto RestoreFirstStatement = [&] {
    if (!ScriptMark) return;
    FCounters = TSQLScriptCounters{};
    ParseParams(FParamCheck || Designing());
  };
  try {
    for (;;) {
      Result = nullptr;
      Action = TAbortAction::aaContinue;
      try {
        if (UnparsedTextRemains()) ScriptMark = true;
        InternalPrepare(true);
        const uint8_t Kind = FStmtHandle->StatementType();
        if (Kind == KindStartTransaction) TransactionMark = true;
        if (Kind == KindRollback || Kind == KindCommit) TransactionMark = false;
        if (Kind >= 1 && Kind <= 4 && FParams.Count() > 0 && OnGetParams) OnGetParams(*this);
        if (BeforeExecute) BeforeExecute(*this);
        FPlan.clear();
        TNativeParamBuffer Native;
        const uint16_t Count = FParams.Count() > 0 ? FParams.GetNativeBuffer(Native) : 0;
        const std::vector<const TFieldDefinition*> Definitions = Native.DefinitionPointers();
        std::string PlanText;
        FStmtHandle->ExecuteStatement(Result, Count, Count > 0 ? Definitions.data() : nullptr,
                                      Count > 0 ? Native.RecordBuffer.data() : nullptr, FGeneratePlan, PlanText,
                                      false, false, false);
        FRowsAffected += FStmtHandle->RowsAffected();
        FExecutionTime += FStmtHandle->ExecutionTime();
        if (!PlanText.empty()) FPlan.push_back(PlanText);
        if (Kind != KindSelect) Result = nullptr;
      } catch (const EAbort&) {
        throw;
      } catch (const std::exception& E) {
        Result = nullptr;
        if (!OnQueryError || Designing()) {
          RollbackOwnTransaction(TransactionMark);
          throw;
        }
        OnQueryError(*this, E, Action);
        if (Action == TAbortAction::aaAbort) {
          RollbackOwnTransaction(TransactionMark);
          if (AfterExecute) AfterExecute(*this);
          Abort();
        }
        if (Action == TAbortAction::aaRetry) {
          FCounters = FSaveCounters;
          ParseParams(FParamCheck || Designing());
          InternalPrepare(false);
          if (AfterExecute) AfterExecute(*this);
          continue;
        }
      }
      if (AfterExecute) AfterExecute(*this);
      if (!UnparsedTextRemains()) break;
      ParseParams(FParamCheck || Designing());
      if (FText.find_first_not_of(" \t\r\n") == std::string::npos) break;
      InternalPrepare(false);
    }
  } catch (...) {
    RestoreFirstStatement();
    throw;
  }
  if (Result != nullptr && Result->ReadOnlyCursor()) FReadOnly = true;
  RestoreFirstStatement();
  return Result;
}

void TQORVELQuery::ExecSQL() {
  CheckInactive();
  SetDBFlag(dbfOpened, true);
  try {
    TDataCursor* C = CreateCursor();
    if (C != nullptr && FStmtHandle && FStmtHandle->StatementType() == KindSelect) {
      FExistingHandle = C;
      try {
        Open();
      } catch (...) {
        FExistingHandle = nullptr;
        throw;
      }
      FExistingHandle = nullptr;
    } else {
      SetDBFlag(dbfOpened, false);
    }
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
}

}  // namespace qorvel
