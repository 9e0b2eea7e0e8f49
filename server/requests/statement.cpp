// SQL statements on the server: create, prepare, execute (with the
// statement's callbacks relayed to the client), save the result and free.
// The result cursor of a SELECT belongs to its statement; it is registered
// in the session's cursor table only so that the cursor requests can read
// it, and it leaves that table before the statement frees or rebuilds it.
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "engine/wire/paramblock.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "expr/exptoken.h"
#include "expr/packedtokens.h"
#include "foundation/records.h"
#include "server/configuration.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"
#include "storage/datatable.h"

namespace qorvel {

namespace {

// Client versions (x 10,000) from which a request or reply carries an item.
constexpr int64_t VersionParameterCount = 40300;  // carried above this one
constexpr int64_t VersionTransactionTables = 40600;
constexpr int64_t VersionPositionOffsets = 40900;
constexpr int64_t VersionPlan = 41100;
constexpr int64_t VersionLiveDatabaseHandle = 42400;

constexpr uint8_t RightCreate = 4;
// The parameters a statement request may carry.
constexpr uint16_t MaxStatementParameters = 1024;

TServerThread& ThreadOf(void* ClientData) { return *static_cast<TServerThread*>(ClientData); }

// ---- Callbacks relayed to the client --------------------------------------------

void AbortProgressCallback(void* ClientData, uint16_t PercentDone, bool& Abort) {
  const TWireOutcome Outcome = ThreadOf(ClientData).DoCallback(
      CallbackAbortProgress,
      [&](TWireMessage& W) {
        W.PackValue<uint16_t>(PercentDone);
        W.PackBoolean(Abort);
      },
      true);
  // A client that cannot be asked no longer waits for the result.
  if (Outcome != woReceived) {
    Abort = true;
    return;
  }
  Abort = ThreadOf(ClientData).Wire().UnpackBoolean();
}

void ProgressCallback(void* ClientData, uint16_t PercentDone) { ThreadOf(ClientData).SendProgress(PercentDone); }

void SteppedProgressCallback(void* ClientData, const std::string& Step, uint16_t PercentDone) {
  ThreadOf(ClientData).SendSteppedProgress(Step, PercentDone);
}

void LogCallback(void* ClientData, const std::string& LogMessage) { ThreadOf(ClientData).SendLog(LogMessage); }

// Unasked, nothing is given up.
void DataLostCallback(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                      bool& StopAsking) {
  if (!ThreadOf(ClientData).AskDataLost(Cause, ContextInfo, Continue, StopAsking)) Continue = false;
}

// Each callback the statement's kind can report, installed when the client
// asked for it and cleared otherwise.
void InstallCallbacks(TQueryStatement& S, TServerThread& Thread, bool Progress, bool DataLost, bool Log) {
  void* Data = &Thread;
  S.SetAbortProgressCallback(nullptr, nullptr);
  S.SetProgressCallback(nullptr, nullptr);
  S.SetSteppedProgressCallback(nullptr, nullptr);
  S.SetDataLostCallback(nullptr, nullptr);
  S.SetLogCallback(nullptr, nullptr);
  switch (S.StatementType()) {
    case qtSelect:
    case qtInsert:
    case qtUpdate:
    case qtDelete:
      if (Progress) S.SetAbortProgressCallback(Data, AbortProgressCallback);
      break;
    case qtAlterTable:
    case qtCreateIndex:
      if (Progress) S.SetProgressCallback(Data, ProgressCallback);
      if (DataLost) S.SetDataLostCallback(Data, DataLostCallback);
      break;
    case qtOptimizeTable:
    case qtExportTable:
    case qtImportTable:
      if (Progress) S.SetProgressCallback(Data, ProgressCallback);
      break;
    case qtVerifyTable:
    case qtRepairTable:
    case qtUpgradeTable:
      if (Progress) S.SetSteppedProgressCallback(Data, SteppedProgressCallback);
      if (Log) S.SetLogCallback(Data, LogCallback);
      break;
    default:
      break;
  }
}

// Callbacks point at the thread of the current request: none outlives it.
struct TClearCallbacks {
  TQueryStatement& S;
  ~TClearCallbacks() {
    S.SetAbortProgressCallback(nullptr, nullptr);
    S.SetProgressCallback(nullptr, nullptr);
    S.SetSteppedProgressCallback(nullptr, nullptr);
    S.SetDataLostCallback(nullptr, nullptr);
    S.SetLogCallback(nullptr, nullptr);
  }
};

// ---- The result cursor --------------------------------------------------------------

// The statement's result cursor, when the session's cursor table holds it.
TDataCursor* RegisteredResult(const TServerSession& Session, const TQueryStatement& S) {
  TDataCursor* Result = S.GetResultTable();
  if (Result == nullptr || Result->Handle() == 0) return nullptr;
  return Session.FindDataCursor(Result->Handle()) == Result ? Result : nullptr;
}

// The cursor that preparing again or freeing is about to free leaves the
// cursor table first, so that its handle never names freed memory.
void ForgetResult(TServerSession& Session, const TQueryStatement& S) {
  if (TDataCursor* Result = RegisteredResult(Session, S)) Session.RemoveDataCursor(Result);
}

// The result cursor of the statement's SELECT, registered in the session.
TDataCursor& RegisterResult(TServerSession& Session, const TQueryStatement& S) {
  TDataCursor* Result = S.GetResultTable();
  if (Result == nullptr || Result->DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  if (RegisteredResult(Session, S) == nullptr) Session.AddDataCursor(Result);
  return *Result;
}

// The rights the table information derives its read-only state from: a
// named database (a live result's, or the one an INTO names) has the user's
// rights on it from the configuration, the session's own folder for a result
// table of its own every right.
void SetResultRights(TServerSession& Session, TDataCursor& Result) {
  TDataDirectory& Database = *Result.DataDirectory();
  uint32_t Rights = TServerConfiguration::GetAdminRights();
  if (!Database.FName.empty()) TServerSession::GetRightsCallback(&Session, Database.FName, Rights);
  Database.SetServerRights(Rights);
}

void PackResultSetInfo(TWireMessage& W, const TQueryStatement& S, TDataCursor& Result) {
  W.PackValue<int32_t>(Result.Handle());
  W.PackString(Result.TableName());
  W.PackBoolean(Result.Exclusive());
  W.PackBoolean(Result.DataTable()->Temporary());
  W.PackBoolean(Result.ResultSet());
  W.PackBoolean(S.IsLiveResult());
}

// The live result's own columns, computed ones with their packed trees.
void PackResultSetFields(const TRequest& R, TDataCursor& Result) {
  TWireMessage& W = R.Wire();
  const uint16_t Count = Result.FieldCount();
  W.PackValue<uint16_t>(Count);
  uint8_t Bytes[FieldDefinitionSize];
  for (uint16_t Pos = 1; Pos <= Count; ++Pos) {
    const TFieldDefinition& Field = *Result.GetFieldDefinitionByPos(Pos);
    StoreFieldDefinition(Field, Bytes);
    W.Pack(Bytes, sizeof(Bytes));
    if (Field.ExpressionField == 0) continue;
    std::vector<uint8_t> Packed;
    PackExpressionTokens(Field.ExpressionTokens, Packed);
    if (R.PeerVersion() <= OldTokenNumberingVersion && !Packed.empty()) {
      // An older client numbers the node kinds its own way: a copy is
      // renumbered, the cursor's tree stays as it is.
      TExpToken* Copy = nullptr;
      UnpackExpressionTokens(Packed.data(), static_cast<int32_t>(Packed.size()), Copy);
      TranslateExpressionTokens(Copy);
      try {
        PackExpressionTokens(Copy, Packed);
      } catch (...) {
        FreeExpressionTokens(Copy);
        throw;
      }
      FreeExpressionTokens(Copy);
    }
    W.PackValue<int32_t>(static_cast<int32_t>(Packed.size()));
    W.Pack(Packed.data(), static_cast<int32_t>(Packed.size()));
  }
}

// ---- Requests --------------------------------------------------------------------------

// A statement request's failure goes to the log with the statement's text,
// its secrets masked.
template <typename F>
void WithStatementContext(const TRequest& R, const std::string& MaskedText, F&& Body) {
  try {
    Body();
  } catch (const std::exception& E) {
    R.Thread.ProcessException(E, R.Session.UserName(), MaskedText.empty() ? std::string("SQL statement") : MaskedText);
  }
}

// A statement holds its database open until it is freed (see the session).
void DoCreateStatement(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  auto Statement = std::make_unique<TQueryStatement>(&D);
  const int32_t Handle = R.Session.AddQueryStatement(Statement.get());
  Statement.release();
  D.IncUseCount();
  R.BeginReply();
  R.Wire().PackValue<int32_t>(Handle);
  R.EndReply();
}

void DoPrepareStatement(const TRequest& R) {
  TWireMessage& W = R.Wire();
  TQueryStatement& S = TServerThread::FindQueryStatement(R.Session, W.UnpackValue<int32_t>());
  const int32_t Length = W.UnpackValue<int32_t>();
  if (Length < 0 || Length > W.RemainingReplySize()) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  std::string Text(static_cast<size_t>(Length), '\0');
  if (W.Unpack(Text.data(), Length) != Length) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  const std::string Masked = MaskStatementSecrets(Text);
  WithStatementContext(R, Masked, [&] {
    const bool WantLive = W.UnpackBoolean();
    const int32_t MaxRows = W.UnpackValue<int32_t>();
    int32_t Line = 1, Column = 1;
    if (R.PeerVersion() >= VersionPositionOffsets) {
      Line = W.UnpackValue<int32_t>();
      Column = W.UnpackValue<int32_t>();
    }
    ForgetResult(R.Session, S);
    S.SetWantLiveResult(WantLive);
    S.SetMaxNumOfRows(MaxRows);
    S.PrepareStatement(Text.c_str(), Line, Column);
    TDataCursor* Result = nullptr;
    if (S.StatementType() == qtSelect) {
      Result = &RegisterResult(R.Session, S);
      SetResultRights(R.Session, *Result);
    }
    R.BeginReply();
    W.PackValue<uint8_t>(S.StatementType());
    W.PackBoolean(S.IsLiveResult());
    W.PackBoolean(S.InPlaceResult());
    W.PackBoolean(S.SelectAllColumns());
    if (R.PeerVersion() > VersionParameterCount) W.PackValue<int32_t>(S.ParametersCount());
    if (Result == nullptr) {
      W.PackString(S.TableName());
    } else if (S.IsLiveResult()) {
      TDataDirectory& Database = *Result->DataDirectory();
      W.PackString(Database.FName);
      if (R.PeerVersion() >= VersionLiveDatabaseHandle) W.PackValue<int32_t>(Database.Handle());
      PackResultSetInfo(W, S, *Result);
      if (Result->DataTable()->ClientUseCount() == 1) PackTableInfo(R, *Result);
      PackCursorInfo(W, *Result);
      W.PackValue<uint8_t>(Result->IndexPos());
      if (!S.SelectAllColumns()) PackResultSetFields(R, *Result);
    } else {
      PackResultSetInfo(W, S, *Result);
      PackTableInfo(R, *Result);
      PackCursorInfo(W, *Result);
      W.PackValue<uint8_t>(Result->IndexPos());
    }
    R.EndReply();
  });
}

// The transaction statements leave an entry in the server log.
void LogTransaction(const TRequest& R, const TQueryStatement& S) {
  std::string Text;
  switch (S.StatementType()) {
    case qtStartTransaction: {
      // An older client's start is not logged.
      if (R.PeerVersion() < VersionTransactionTables) return;
      const std::vector<std::string>* Tables = S.DataQuery() ? S.DataQuery()->TransactionTables() : nullptr;
      Text = Tables != nullptr && !Tables->empty() ? "Restricted transaction started [" : "Transaction started [";
      break;
    }
    case qtCommit: Text = "Transaction committed ["; break;
    case qtRollback: Text = "Transaction rolled back ["; break;
    default: return;
  }
  R.Thread.LogInformation(Text + S.MaskedSQLText() + "]");
}

void DoExecuteStatement(const TRequest& R) {
  TWireMessage& W = R.Wire();
  TQueryStatement& S = TServerThread::FindQueryStatement(R.Session, W.UnpackValue<int32_t>());
  WithStatementContext(R, S.MaskedSQLText(), [&] {
    uint16_t ParamCount = 0;
    TParamDefinitionList Definitions;
    std::unique_ptr<uint8_t[]> Record;
    int32_t BlobCount = 0;
    TParamBlobList Blobs;
    UnpackParameters(W, ParamCount, Definitions, Record, BlobCount, Blobs);
    if (ParamCount > MaxStatementParameters) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
    const bool GenPlan = R.PeerVersion() >= VersionPlan && W.UnpackBoolean();
    // Clients that send no flags ask for no callbacks.
    auto Flag = [&W] { return W.RemainingReplySize() > 0 && W.UnpackBoolean(); };
    const bool Progress = Flag();
    const bool DataLost = Flag();
    const bool Log = Flag();
    InstallCallbacks(S, R.Thread, Progress, DataLost, Log);
    TClearCallbacks Clear{S};
    const std::vector<const TFieldDefinition*> Pointers = ParamDefinitionPointers(Definitions);
    TDataCursor* ResultSet = nullptr;
    std::string Plan;
    S.ExecuteStatement(ResultSet, ParamCount, Pointers.data(), Record.get(), GenPlan, Plan, Progress, DataLost, Log);
    TDataCursor* Result = nullptr;
    if (S.StatementType() == qtSelect) {
      Result = &RegisterResult(R.Session, S);
      SetResultRights(R.Session, *Result);
    }
    R.BeginReply();
    W.PackValue<double>(S.ExecutionTime());
    W.PackValue<int32_t>(S.RowsAffected());
    if (GenPlan) {
      W.PackValue<int32_t>(static_cast<int32_t>(Plan.size()));
      W.Pack(Plan.data(), static_cast<int32_t>(Plan.size()));
    }
    if (Result != nullptr) {
      PackCursorInfo(W, *Result);
    } else if (S.StatementType() == qtStartTransaction && R.PeerVersion() >= VersionTransactionTables) {
      const std::vector<std::string>* Tables = S.DataQuery() ? S.DataQuery()->TransactionTables() : nullptr;
      R.PackTextList(Tables != nullptr ? *Tables : std::vector<std::string>{});
    }
    R.EndReply();
    LogTransaction(R, S);
  });
}

void DoFreeStatement(const TRequest& R) {
  TQueryStatement& S = TServerThread::FindQueryStatement(R.Session, R.Wire().UnpackValue<int32_t>());
  WithStatementContext(R, S.MaskedSQLText(), [&] {
    ForgetResult(R.Session, S);
    R.Session.RemoveQueryStatement(&S);
    TDataDirectory* Database = S.DataDirectory();
    delete &S;
    R.Session.DataSession()->CloseDataDirectory(Database, true);
    R.EmptyReply();
  });
}

void DoSaveResultToTable(const TRequest& R) {
  TWireMessage& W = R.Wire();
  TQueryStatement& S = TServerThread::FindQueryStatement(R.Session, W.UnpackValue<int32_t>());
  R.Session.CheckRight(*S.DataDirectory(), RightCreate);
  // Only a SELECT has a result; the table another statement works on is not
  // one.
  if (S.StatementType() != qtSelect) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  std::string DatabaseName, TableName;
  W.UnpackString(DatabaseName);
  W.UnpackString(TableName);
  const bool Progress = W.UnpackBoolean();
  S.SetProgressCallback(Progress ? &R.Thread : nullptr, Progress ? ProgressCallback : nullptr);
  TClearCallbacks Clear{S};
  S.SaveResultToTable(DatabaseName, TableName, Progress);
  R.EmptyReply();
}

}  // namespace

bool ServeStatementRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_CREATESTMT: DoCreateStatement(R); return true;
    case REQUEST_PREPARESTMT: DoPrepareStatement(R); return true;
    case REQUEST_EXECUTESTMT: DoExecuteStatement(R); return true;
    case REQUEST_FREESTMT: DoFreeStatement(R); return true;
    case REQUEST_SAVERESULT: DoSaveResultToTable(R); return true;
    default: return false;
  }
}

}  // namespace qorvel
