// The query component: running a script statement by statement.
#include "components/query.h"

#include <climits>

#include "cursor/datacursor.h"
#include "engine/engineerror.h"
#include "host/sysutils.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// These values are compared with what StatementType() returns for the prepared statement.
// KindSelect to KindDelete serves as an inclusive range, so kinds 2 and 3 are treated like the
// named ends: they take parameters and report abortable progress.
constexpr uint8_t KindSelect = 1;
constexpr uint8_t KindDelete = 4;
constexpr uint8_t KindAlterTable = 6;
constexpr uint8_t KindOptimizeTable = 8;
constexpr uint8_t KindExportTable = 9;
constexpr uint8_t KindImportTable = 10;
constexpr uint8_t KindVerifyTable = 11;
constexpr uint8_t KindRepairTable = 12;
constexpr uint8_t KindUpgradeTable = 13;
constexpr uint8_t KindCreateIndex = 16;
constexpr uint8_t KindStartTransaction = 18;
constexpr uint8_t KindRollback = 19;
constexpr uint8_t KindCommit = 20;

}  // namespace

TQORVELQuery::TQORVELQuery(TComponent* Owner) : TQORVELDBDataSet(Owner) {
  // The lambda holds this query's address, and any edit of the lines outside an update group comes
  // back through it at once. The destructor clears it before tearing down.
  FSQL.OnChange = [this] { QueryChanged(); };
}

TQORVELQuery::~TQORVELQuery() {
  // The change notice and the master link are cut first, so that neither can call into a query
  // that is being taken apart. An exception leaving a destructor would end the program, hence the
  // empty catch around Disconnect().
  FSQL.OnChange = nullptr;
  FDataLink.SetDataSource(nullptr);
  try {
    Disconnect();
  } catch (...) {
  }
}

// -- The master data source ------------------------------------------------------------------------

void TQORVELQueryDataLink::ActiveChanged() {
  if (FQuery.Active()) FQuery.RefreshParams();
}

void TQORVELQueryDataLink::RecordChanged(TField* Field) {
  // A null Field stands for a change of the whole record. A change to a single master field does
  // not rerun the query.
  if (Field == nullptr && FQuery.Active()) FQuery.RefreshParams();
}

void TQORVELQueryDataLink::CheckBrowseMode() {
  if (FQuery.Active()) FQuery.CheckBrowseMode();
}

void TQORVELQuery::SetDataSource(TDataSource* Value) {
  if (Value != nullptr && Value->DataSet() == this) throw EDatabaseError(SCircularQueryLink);
  FDataLink.SetDataSource(Value);
}

void TQORVELQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  TDataSet* Master = FDataLink.DataSet();
  if (Master == nullptr) return;
  for (int I = 0; I < FParams.Count(); ++I) {
    TField* M = Master->FindField(FParams.Items(I).Name());
    if (M == nullptr) continue;
    MasterFields.push_back(M);
    // The two lists need not line up by index. With parameters A and B both found in the master
    // but only B in this query, MasterFields gets two entries and DetailFields one.
    if (TField* D = FindField(FParams.Items(I).Name())) DetailFields.push_back(D);
  }
}

void TQORVELQuery::SetParamsFromCursor() {
  TDataSet* Master = FDataLink.DataSet();
  if (Master == nullptr) return;
  for (int I = 0; I < FParams.Count(); ++I) {
    TQORVELParam& P = FParams.Items(I);
    if (P.Bound()) continue;
    P.AssignField(*Master->FieldByName(P.Name()));
    // Clearing the mark keeps the parameter tied to the master. Left bound, it would be skipped
    // above on the next call and keep the old record's value.
    P.SetBound(false);
  }
}

void TQORVELQuery::RefreshParams() {
  TDataSet* Master = FDataLink.DataSet();
  // Reopening reads the master's fields through SetParamsFromCursor, so a closed master, or one
  // collecting search key values, leaves this query as it is.
  if (Master == nullptr || !Master->Active() || Master->State() == TDataSetState::dsSetKey) return;
  Close();
  Open();
}

void TQORVELSQLStrings::Add(const std::string& Line) {
  FLines.push_back(Line);
  Changed();
}

void TQORVELSQLStrings::Delete(int32_t Index) {
  if (Index < 0 || size_t(Index) >= FLines.size()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  FLines.erase(FLines.begin() + Index);
  Changed();
}

void TQORVELSQLStrings::Clear() {
  if (FLines.empty()) return;
  FLines.clear();
  Changed();
}

std::string TQORVELSQLStrings::Text() const {
  std::string T;
  for (size_t I = 0; I < FLines.size(); ++I) {
    if (I > 0) T += '\n';
    T += FLines[I];
  }
  return T;
}

// Inverse of Text(): each line feed separates two lines, so "a\n" becomes "a" and an empty line,
// and joining them gives "a\n" back. An empty text gives no lines at all, and the notice is sent
// even then.
void TQORVELSQLStrings::SetText(const std::string& Value) {
  FLines.clear();
  if (!Value.empty()) {
    size_t Start = 0;
    for (;;) {
      const size_t End = Value.find('\n', Start);
      if (End == std::string::npos) {
        FLines.push_back(Value.substr(Start));
        break;
      }
      FLines.push_back(Value.substr(Start, End - Start));
      Start = End + 1;
    }
  }
  Changed();
}

void TQORVELSQLStrings::EndUpdate() {
  // Groups nest: after two BeginUpdate calls the first EndUpdate brings the count to 1 and stays
  // silent, the second reaches 0 and sends one notice. An unmatched call is ignored. The pending
  // mark is cleared before the handler runs, so changes made by the handler are tracked afresh.
  if (FUpdateCount > 0 && --FUpdateCount == 0 && FPendingChange) {
    FPendingChange = false;
    if (OnChange) OnChange();
  }
}

void TQORVELSQLStrings::Changed() {
  if (FUpdateCount > 0) {
    FPendingChange = true;
    return;
  }
  if (OnChange) OnChange();
}

void TQORVELQuery::SetSQL(const std::string& Value) {
  if (Value == FSQLText) return;
  // Closing comes before the lines are touched, so if it raises, the old script is still in place.
  Disconnect();
  FSQL.BeginUpdate();
  FSQL.SetText(Value);
  FSQL.EndUpdate();
}

void TQORVELQuery::QueryChanged() {
  FSQLText = FSQL.Text();
  FCounters = TSQLScriptCounters{};
  if (ComponentState() & csLoading) {
    // Streamed parameters survive: only the text is taken.
    ParseParams(false);
    return;
  }
  // The statement prepared from the old text has to go before FText is replaced.
  // InternalPrepare(true) returns early while a statement exists, so a leftover one would be run
  // in place of the new text.
  Disconnect();
  // With ParamCheck off at run time the parameter list stays as the program filled it, although
  // references in the text still become "?".
  ParseParams(FParamCheck || Designing());
  DataEvent(TDataEvent::dePropertyChange);
}

// Parses the statement at FCounters into FText and moves FCounters to the start of the next one.
// FSaveCounters keeps the starting point, which a retry in GetQueryCursor needs in order to parse
// the same statement again.
void TQORVELQuery::ParseParams(bool Rebuild) {
  FSaveCounters = FCounters;
  if (Rebuild) {
    TQORVELParams Fresh;
    FText = Fresh.ParseSQL(FSQLText, FCounters, true);
    // The values are carried over by name while the old list still exists; clearing FParams first
    // would lose what the program had set.
    Fresh.AssignValues(FParams);
    FParams.Clear();
    FParams.Assign(Fresh);
  } else {
    TQORVELParams Scratch;
    FText = Scratch.ParseSQL(FSQLText, FCounters, false);
  }
}

void TQORVELQuery::SetMaxRowCount(int32_t Value) {
  if (Value == FMaxRowCount) return;
  FMaxRowCount = Value;
  // A statement already prepared gets the new limit at once; a later one receives it in
  // InternalPrepare.
  if (FStmtHandle) FStmtHandle->SetMaxNumOfRows(Value);
}

void TQORVELQuery::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  CheckInactive();
  FReadOnly = Value;
}

// -- Form streaming ---------------------------------------------------------------------------------

void TQORVELQuery::WriteProperties(TFormProperties& P) const {
  if (!DatabaseName().empty()) P.AddString("DatabaseName", DatabaseName());
  if (!SessionName().empty()) P.AddString("SessionName", SessionName());
  if (!FParamCheck) P.AddBoolean("ParamCheck", false);
  if (FRequestLive) P.AddBoolean("RequestLive", true);
  if (FMaxRowCount != -1) P.AddInteger("MaxRowCount", FMaxRowCount);
  if (FReadOnly) P.AddBoolean("ReadOnly", true);
  if (!FSQLText.empty()) P.AddString("SQL", FSQLText);
  // The list's reads resolve same-named items, which needs a mutable list.
  auto& Params = const_cast<TQORVELParams&>(FParams);
  if (Params.Count() > 0) Params.WriteCollection(P.AddCollection("ParamData"));
}

void TQORVELQuery::ReadProperty(const TFormProperty& P) {
  const std::string& N = P.Name;
  if (N == "DatabaseName") SetDatabaseName(P.AsString());
  else if (N == "SessionName") SetSessionName(P.AsString());
  else if (N == "ParamCheck") SetParamCheck(P.AsBoolean());
  else if (N == "RequestLive") SetRequestLive(P.AsBoolean());
  else if (N == "MaxRowCount") SetMaxRowCount(int32_t(P.AsIntegerIn(-1, INT32_MAX)));
  else if (N == "ReadOnly") SetReadOnly(P.AsBoolean());
  else if (N == "SQL") SetSQL(P.AsString());
  else if (N == "ParamData") FParams.ReadCollection(P.AsCollection());
}

// -- Preparing ---------------------------------------------------------------------------------

void TQORVELQuery::SetPrepared(bool Value) {
  CheckInactive();
  InternalPrepare(Value);
}

void TQORVELQuery::InternalPrepare(bool Value) {
  // Asking for the state already held does nothing, even if FText has moved on to another
  // statement. Code that steps through a script must therefore release the old statement before
  // preparing the next.
  if (Value == Prepared()) return;
  if (!Value) {
    FStmtHandle.reset();
    return;
  }
  if (FText.empty()) throw EDatabaseError(SNoSQLStatement);
  auto S = std::make_unique<TQueryStatement>(DBHandle());
  S->SetWantLiveResult(FRequestLive);
  S->SetMaxNumOfRows(FMaxRowCount);
  // LastLine and LastColumn tell where this statement starts in the script, since Line and Column
  // have already advanced past it. FStmtHandle is assigned after this call succeeds, so a failed
  // prepare leaves the query unprepared.
  S->PrepareStatement(FText.c_str(), FCounters.LastLine, FCounters.LastColumn);
  FStmtHandle = std::move(S);
}

void TQORVELQuery::Prepare() {
  // The flag is this query's hold on the database and is taken before DBHandle() is needed. If
  // preparing fails, the hold is given back.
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
  // Closing has to come first, because UnPrepare goes through SetPrepared, which requires an
  // inactive dataset.
  Close();
  UnPrepare();
}

bool TQORVELQuery::ResultIsLive() const { return FStmtHandle && FStmtHandle->IsLiveResult(); }

TSQLStatementType TQORVELQuery::SQLStatementType() const {
  return FStmtHandle ? SQLStatementTypeOf(FStmtHandle->StatementType()) : TSQLStatementType::stUnknown;
}

std::string TQORVELQuery::TableName() const { return FStmtHandle ? FStmtHandle->TableName() : std::string(); }

int32_t TQORVELQuery::LocaleID() const {
  return FStmtHandle && FStmtHandle->StatementType() == KindSelect ? FStmtHandle->GetLocaleID() : 0;
}

// -- Progress, log and data-lost relays ----------------------------------------------------------

void TQORVELQuery::QueryProgress(void* ClientData, uint16_t PercentDone, bool& Abort) {
  // ClientData is the pointer given when the callback was installed. It must have been passed as a
  // TQORVELQuery pointer, since a cast back from void does not adjust for the class's several
  // bases.
  auto* Self = static_cast<TQORVELQuery*>(ClientData);
  if (Self->OnQueryProgress) Self->OnQueryProgress(*Self, PercentDone, Abort);
}

void TQORVELQuery::SaveProgress(void* ClientData, uint16_t PercentDone) {
  auto* Self = static_cast<TQORVELQuery*>(ClientData);
  if (Self->OnSaveProgress) Self->OnSaveProgress(*Self, PercentDone);
}

void TQORVELQuery::RelayStatementProgress(void* ClientData, uint16_t PercentDone) {
  auto* Self = static_cast<TQORVELQuery*>(ClientData);
  if (Self->FStatementProgress != nullptr) (*Self->FStatementProgress)(*Self, PercentDone);
}

void TQORVELQuery::RelayStatementSteppedProgress(void* ClientData, const std::string& Step, uint16_t PercentDone) {
  auto* Self = static_cast<TQORVELQuery*>(ClientData);
  if (Self->FStatementStepped != nullptr) (*Self->FStatementStepped)(*Self, Step, PercentDone);
}

void TQORVELQuery::RelayStatementLog(void* ClientData, const std::string& LogMessage) {
  auto* Self = static_cast<TQORVELQuery*>(ClientData);
  if (Self->FStatementLog != nullptr) (*Self->FStatementLog)(*Self, LogMessage);
}

void TQORVELQuery::RelayStatementDataLost(void* ClientData, uint8_t Cause, const std::string& ContextInfo,
                                          bool& Continue, bool& StopAsking) {
  auto* Self = static_cast<TQORVELQuery*>(ClientData);
  // Without a handler, Continue and StopAsking keep the values the caller put in them.
  if (Self->OnDataLost) Self->OnDataLost(*Self, TDataLossCause(Cause), ContextInfo, Continue, StopAsking);
}

// Picks the events for the statement's kind and connects them; FStmtHandle must be set. The
// pointers refer to the event members themselves, not to copies. A callback is set even if its
// event is empty, and the send flag tells whether a handler is assigned: for kind 11 with just
// OnVerifyLog assigned, SendLog is true and SendProgress false.
void TQORVELQuery::InstallStatementRelays(uint8_t Kind, bool& SendProgress, bool& SendDataLost, bool& SendLog) {
  SendProgress = SendDataLost = SendLog = false;
  FStatementProgress = nullptr;
  FStatementStepped = nullptr;
  FStatementLog = nullptr;
  bool WithDataLost = false;
  switch (Kind) {
    case KindAlterTable: FStatementProgress = &OnAlterProgress; WithDataLost = true; break;
    case KindOptimizeTable: FStatementProgress = &OnOptimizeProgress; break;
    case KindExportTable: FStatementProgress = &OnExportProgress; break;
    case KindImportTable: FStatementProgress = &OnImportProgress; break;
    case KindVerifyTable: FStatementStepped = &OnVerifyProgress; FStatementLog = &OnVerifyLog; break;
    case KindRepairTable: FStatementStepped = &OnRepairProgress; FStatementLog = &OnRepairLog; break;
    case KindUpgradeTable: FStatementStepped = &OnUpgradeProgress; FStatementLog = &OnUpgradeLog; break;
    case KindCreateIndex: FStatementProgress = &OnIndexProgress; WithDataLost = true; break;
    default: break;
  }
  TQueryStatement& S = *FStmtHandle;
  if (Kind >= KindSelect && Kind <= KindDelete) {
    S.SetAbortProgressCallback(this, &QueryProgress);
    SendProgress = bool(OnQueryProgress);
    return;
  }
  if (FStatementProgress != nullptr) {
    S.SetProgressCallback(this, &RelayStatementProgress);
    SendProgress = bool(*FStatementProgress);
  }
  if (FStatementStepped != nullptr) {
    S.SetSteppedProgressCallback(this, &RelayStatementSteppedProgress);
    SendProgress = bool(*FStatementStepped);
  }
  if (FStatementLog != nullptr) {
    S.SetLogCallback(this, &RelayStatementLog);
    SendLog = bool(*FStatementLog);
  }
  if (WithDataLost) {
    S.SetDataLostCallback(this, &RelayStatementDataLost);
    SendDataLost = bool(OnDataLost);
  }
}

// Runs after success and failure alike, because the statement can live on as owner of the result
// cursor and should not keep callbacks of a finished run.
void TQORVELQuery::ResetStatementRelays() {
  FStatementProgress = nullptr;
  FStatementStepped = nullptr;
  FStatementLog = nullptr;
  if (!FStmtHandle) return;
  FStmtHandle->SetAbortProgressCallback(nullptr, nullptr);
  FStmtHandle->SetProgressCallback(nullptr, nullptr);
  FStmtHandle->SetSteppedProgressCallback(nullptr, nullptr);
  FStmtHandle->SetDataLostCallback(nullptr, nullptr);
  FStmtHandle->SetLogCallback(nullptr, nullptr);
}

// -- The result: saving and interchange ----------------------------------------------------------

void TQORVELQuery::SaveToTable(const std::string& NewDatabaseName, const std::string& NewTableName) {
  if (!FStmtHandle || FHandle == nullptr) return;
  // This is the same callback slot that InstallStatementRelays uses, so it is emptied on both ways
  // out.
  FStmtHandle->SetProgressCallback(this, &SaveProgress);
  try {
    FStmtHandle->SaveResultToTable(NewDatabaseName, NewTableName, bool(OnSaveProgress));
  } catch (...) {
    FStmtHandle->SetProgressCallback(nullptr, nullptr);
    throw;
  }
  FStmtHandle->SetProgressCallback(nullptr, nullptr);
}

TDataCursor& TQORVELQuery::OpenResult() {
  CheckActive();
  return *FHandle;
}

void TQORVELQuery::ImportTable(const std::string& FileToImport, char Delimiter, bool ReadHeaders,
                               const std::vector<std::string>& FieldsToImport, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecSeparator) {
  ImportData(OpenResult(), FileToImport, Delimiter, ReadHeaders, FieldsToImport, DateFormat, TimeFormat, DecSeparator);
}

void TQORVELQuery::ExportTable(const std::string& ExportToFile, char Delimiter, bool WriteHeaders,
                               const std::vector<std::string>& FieldsToExport, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecSeparator) {
  ExportData(OpenResult(), ExportToFile, Delimiter, WriteHeaders, FieldsToExport, DateFormat, TimeFormat, DecSeparator);
}

void TQORVELQuery::LoadFromStream(TStream& SourceStream) { LoadDataFromStream(OpenResult(), SourceStream); }

void TQORVELQuery::SaveToStream(TStream& DestStream) { SaveDataToStream(OpenResult(), DestStream); }

// -- Running -------------------------------------------------------------------------------------

TDataCursor* TQORVELQuery::CreateHandle() {
  // ExecSQL has already run the script and left its cursor here; taking it over keeps Open() from
  // running the script a second time.
  if (FExistingHandle != nullptr) return FExistingHandle;
  return CreateCursor();
}

void TQORVELQuery::DestroyHandle() {
  // The result cursor belongs to the statement that made it.
  FHandle = nullptr;
}

TDataCursor* TQORVELQuery::CreateCursor() {
  if (FSQLText.empty()) throw EDatabaseError(SNoSQLStatement);
  return GetQueryCursor();
}

void TQORVELQuery::RollbackOwnTransaction(bool TransactionMark) {
  TDataDirectory* D = DBHandle();
  // The mark is true when the script itself began a transaction, so one begun by the caller
  // beforehand is left alone. It is set before the statement executes, hence the extra question
  // whether a transaction is really open.
  if (TransactionMark && D != nullptr && D->InTransaction()) D->RollbackTransaction(false);
}

// Runs the statements one after another, each pass preparing, filling parameters, executing and
// parsing the next. Returns the cursor if the last statement run is a successful SELECT, otherwise
// null. The cursor belongs to FStmtHandle, so that statement must outlive it.
TDataCursor* TQORVELQuery::GetQueryCursor() {
  // A script runs from its current statement, each freshly prepared.
  if (Prepared() && UnparsedTextRemains()) InternalPrepare(false);
  TDataCursor* Result = nullptr;
  FRowsAffected = 0;
  FExecutionTime = 0;
  TAbortAction Action = TAbortAction::aaContinue;
  bool ScriptMark = false;
  bool TransactionMark = false;
  // After a script of several statements, the text and parameters go back to the first one, so the
  // next run starts at the top. FStmtHandle still holds the last statement then, which is why a
  // new run first releases it.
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
        if (Kind >= KindSelect && Kind <= KindDelete && FParams.Count() > 0) {
          // The handler goes first, so parameters it leaves bound are skipped when the master's
          // fields fill in the rest.
          if (OnGetParams) OnGetParams(*this);
          if (FDataLink.DataSource() != nullptr) SetParamsFromCursor();
        }
        if (BeforeExecute) BeforeExecute(*this);
        // The plan is cleared for each statement, so Plan() ends with that of the last one at
        // most. Rows and time add up instead: updates of 3 and 4 rows report 7.
        FPlan.clear();
        TNativeParamBuffer Native;
        const uint16_t Count = FParams.Count() > 0 ? FParams.GetNativeBuffer(Native) : 0;
        const std::vector<const TFieldDefinition*> Definitions = Native.DefinitionPointers();
        std::string PlanText;
        bool SendProgress = false, SendDataLost = false, SendLog = false;
        InstallStatementRelays(Kind, SendProgress, SendDataLost, SendLog);
        try {
          FStmtHandle->ExecuteStatement(Result, Count, Count > 0 ? Definitions.data() : nullptr,
                                        Count > 0 ? Native.RecordBuffer.data() : nullptr, FGeneratePlan, PlanText,
                                        SendProgress, SendDataLost, SendLog);
        } catch (...) {
          ResetStatementRelays();
          throw;
        }
        ResetStatementRelays();
        FRowsAffected += FStmtHandle->RowsAffected();
        FExecutionTime += FStmtHandle->ExecutionTime();
        if (!PlanText.empty()) FPlan.push_back(PlanText);
        if (Kind != KindSelect) Result = nullptr;
      } catch (const EAbort&) {
        // A deliberate abort passes by OnQueryError and goes straight to the outer catch.
        throw;
      } catch (const std::exception& E) {
        Result = nullptr;
        if (!OnQueryError || Designing()) {
          RollbackOwnTransaction(TransactionMark);
          throw;
        }
        OnQueryError(*this, E, Action);
        // Abort() raises from inside this handler, so the outer catch still restores the first
        // statement. If the action stays at aaContinue, the script goes on after the failed
        // statement with no result from it.
        if (Action == TAbortAction::aaAbort) {
          RollbackOwnTransaction(TransactionMark);
          if (AfterExecute) AfterExecute(*this);
          Abort();
        }
        if (Action == TAbortAction::aaRetry) {
          // Parsing had already moved FCounters past the failed statement. Going back to
          // FSaveCounters parses it again, and freeing the handle makes the next pass prepare it
          // anew; without these steps the retry would not start clean.
          FCounters = FSaveCounters;
          ParseParams(FParamCheck || Designing());
          InternalPrepare(false);
          if (AfterExecute) AfterExecute(*this);
          continue;
        }
      }
      if (AfterExecute) AfterExecute(*this);
      // In "DELETE FROM a; SELECT 1", 23 characters long, the first parse leaves Pos at 16, so
      // text remains; the second leaves it at 24 and the loop ends.
      if (!UnparsedTextRemains()) break;
      ParseParams(FParamCheck || Designing());
      // For "SELECT 1;;" the second parse yields an empty text. Leaving here, before the release
      // below, keeps the SELECT's statement and its cursor alive.
      if (FText.find_first_not_of(" \t\r\n") == std::string::npos) break;
      // This frees the finished statement together with any cursor it made, so a SELECT followed
      // by another statement leaves no result.
      InternalPrepare(false);
    }
  } catch (...) {
    RestoreFirstStatement();
    throw;
  }
  // GetCanModify reads this flag, so a result the engine marks as read-only refuses edits.
  if (Result != nullptr && Result->ReadOnlyCursor()) FReadOnly = true;
  RestoreFirstStatement();
  return Result;
}

void TQORVELQuery::ExecSQL() {
  CheckInactive();
  // The hold on the database is taken before the script runs. When a SELECT opens the dataset the
  // hold stays; otherwise it is dropped, which also frees the statement unless Prepare() holds it.
  // RowsAffected and ExecutionTime remain readable because they are stored in the query.
  SetDBFlag(dbfOpened, true);
  try {
    TDataCursor* C = CreateCursor();
    if (C != nullptr && FStmtHandle && FStmtHandle->StatementType() == KindSelect) {
      FExistingHandle = C;
      try {
        Open();
      } catch (...) {
        // The pointer must be cleared on both paths, or a later Open() would take up this old
        // cursor instead of running the script.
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
