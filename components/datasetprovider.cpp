// The datasets' side of the host's provider interface: update errors with
// the engine's codes, changes applied by OnUpdateRecord or by the SQL update
// object's statements, and the database's transactions and statements,
// which hold the database open through the provider flag while they run.
#include <cctype>

#include "components/dataset.h"
#include "components/params.h"
#include "components/query.h"
#include "components/session.h"
#include "components/updatesql.h"
#include "engine/engineerror.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

bool HasOldPrefix(const std::string& Name) {
  static constexpr char Prefix[] = "OLD_";
  if (Name.size() < 4) return false;
  for (size_t I = 0; I < 4; ++I)
    if (std::toupper(static_cast<unsigned char>(Name[I])) != Prefix[I]) return false;
  return true;
}

// The value of a field in dsOldValue: the record as it was before the
// change.
Variant OldValueOf(TDataSet& Delta, TField& Field) {
  const TDataSetState Saved = Delta.SetTempState(TDataSetState::dsOldValue);
  Variant Value;
  try {
    Value = Field.AsVariant();
  } catch (...) {
    Delta.RestoreState(Saved);
    throw;
  }
  Delta.RestoreState(Saved);
  return Value;
}

void CopyParams(const TPSParams& From, TQORVELParams& To) {
  for (const TPSParam& P : From) {
    TQORVELParam& Q = To.CreateParam(P.DataType, P.Name);
    if (P.Value.IsEmptyOrNull()) Q.Clear();
    else Q.SetValue(P.Value);
    Q.SetBound(true);
  }
}

}  // namespace

// -- The dataset ----------------------------------------------------------------------------

std::unique_ptr<EUpdateError> TQORVELDataSet::PSGetUpdateException(std::exception_ptr Error,
                                                                   const EUpdateError* Prev) {
  try {
    if (Error) std::rethrow_exception(Error);
  } catch (const EQORVELEngineError& E) {
    return std::make_unique<EUpdateError>(E.Message(), "", E.ErrorCode, Prev != nullptr ? Prev->ErrorCode() : 0,
                                          Error);
  } catch (...) {
  }
  return TDataSet::PSGetUpdateException(Error, Prev);
}

void TQORVELDataSet::PSReset() {
  TDataSet::PSReset();
  if (FHandle != nullptr) FHandle->Refresh();
}

bool TQORVELDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet& Delta) {
  if (!OnUpdateRecord) return false;
  TUpdateAction Action = TUpdateAction::uaFail;
  OnUpdateRecord(Delta, UpdateKind, Action);
  return Action == TUpdateAction::uaApplied;
}

// -- The dataset bound to a database --------------------------------------------------------

bool TQORVELDBDataSet::PSInTransaction() {
  auto* S = dynamic_cast<TQORVELSession*>(EngineInstance()->GetSessionByName(FSessionName));
  if (S == nullptr) return false;
  TQORVELDatabase* D = S->FindDatabase(FDatabaseName);
  return D != nullptr && D->InTransaction();
}

void TQORVELDBDataSet::PSStartTransaction() {
  const bool Held = SetDBFlag(dbfProvider, true);
  try {
    if (FDatabase != nullptr) {
      FDatabase->StartTransaction();
    } else if (TDataDirectory* D = DBHandle()) {
      D->StartTransaction(false, nullptr);
    }
  } catch (...) {
    // A start refused because a transaction of this dataset is running
    // keeps that transaction's hold on the database.
    if (!Held) SetDBFlag(dbfProvider, false);
    throw;
  }
}

void TQORVELDBDataSet::PSEndTransaction(bool Commit) {
  try {
    if (FDatabase != nullptr) {
      if (Commit) FDatabase->Commit(true);
      else FDatabase->Rollback();
    } else if (TDataDirectory* D = DBHandle()) {
      if (Commit) D->CommitTransaction(false, true, false);
      else D->RollbackTransaction(false);
    }
  } catch (...) {
    SetDBFlag(dbfProvider, false);
    throw;
  }
  SetDBFlag(dbfProvider, false);
}

int32_t TQORVELDBDataSet::ExecuteOnDatabase(const std::string& SQL, TQORVELParams* Params) {
  const bool Held = SetDBFlag(dbfProvider, true);
  int32_t Rows = 0;
  try {
    // Statements run through the database component; the engine database
    // handed in directly has none.
    if (FDatabase == nullptr) throw EDatabaseError(SErrorCreatingHandle);
    Rows = FDatabase->Execute(SQL, Params);
  } catch (...) {
    if (!Held) SetDBFlag(dbfProvider, false);
    throw;
  }
  if (!Held) SetDBFlag(dbfProvider, false);
  return Rows;
}

int32_t TQORVELDBDataSet::PSExecuteStatement(const std::string& SQL, const TPSParams& Params) {
  if (Params.empty()) return ExecuteOnDatabase(SQL, nullptr);
  TQORVELParams Native;
  CopyParams(Params, Native);
  return ExecuteOnDatabase(SQL, &Native);
}

int32_t TQORVELDBDataSet::PSExecuteStatement(const std::string& SQL, const TPSParams& Params,
                                             std::unique_ptr<TDataSet>& ResultSet) {
  auto Q = std::make_unique<TQORVELQuery>();
  Q->SetSessionName(FSessionName);
  Q->SetDatabaseName(FDatabaseName);
  Q->SetDirectDatabase(FDirectDatabase);
  Q->SetSQL(SQL);
  // The statement's parameters take the given ones by position.
  for (int I = 0; I < Q->Params().Count() && size_t(I) < Params.size(); ++I) {
    TQORVELParam& P = Q->Params().Items(I);
    if (Params[size_t(I)].DataType != ftUnknown) P.SetDataType(Params[size_t(I)].DataType);
    if (Params[size_t(I)].Value.IsEmptyOrNull()) P.Clear();
    else P.SetValue(Params[size_t(I)].Value);
    P.SetBound(true);
  }
  Q->ExecSQL();
  const int32_t Rows = Q->RowsAffected();
  ResultSet = std::move(Q);
  return Rows;
}

bool TQORVELDBDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet& Delta) {
  if (TQORVELDataSet::PSUpdateRecord(UpdateKind, Delta)) return true;
  auto* Updates = dynamic_cast<TQORVELSQLUpdateObject*>(UpdateObject());
  if (Updates == nullptr) return false;
  const std::string& SQL = Updates->GetSQL(UpdateKind);
  if (SQL.empty()) return false;
  TQORVELParams Params;
  TSQLScriptCounters Counters;
  const std::string Text = Params.ParseSQL(SQL, Counters, true);
  for (int I = 0; I < Params.Count(); ++I) {
    TQORVELParam& P = Params.Items(I);
    const bool Old = HasOldPrefix(P.Name());
    TField* F = Delta.FindField(Old ? P.Name().substr(4) : P.Name());
    if (F == nullptr) continue;
    // A field the change left alone reads the value it had.
    Variant Value = Old ? OldValueOf(Delta, *F) : F->AsVariant();
    P.SetDataType(F->DataType());
    if (Value.IsEmptyOrNull()) P.Clear();
    else P.SetValue(Value);
    P.SetBound(true);
  }
  if (ExecuteOnDatabase(Text, &Params) == 0) throw EDatabaseError(SRecordChanged);
  return true;
}

}  // namespace qorvel
