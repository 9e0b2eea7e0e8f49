// The update SQL object.
#include "components/updatesql.h"

#include <cctype>

#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Case is ignored, so ":old_id" and ":OLD_Name" both match. The length is checked first to keep
// the loop inside the name.
bool HasOldPrefix(const std::string& Name) {
  static const char Prefix[] = "OLD_";
  if (Name.size() < 4) return false;
  for (size_t I = 0; I < 4; ++I)
    if (std::toupper(static_cast<unsigned char>(Name[I])) != Prefix[I]) return false;
  return true;
}

}  // namespace

TQORVELUpdateSQL::TQORVELUpdateSQL(TComponent* Owner) : TQORVELSQLUpdateObject(Owner) {}

TQORVELUpdateSQL::~TQORVELUpdateSQL() {
  // The dataset must not keep pointing at a freed update object.
  if (FDataSet != nullptr && FDataSet->UpdateObject() == this) FDataSet->SetUpdateObject(nullptr);
}

// An existing query is changed in place, not replaced, so a reference handed out by Query stays
// valid.
void TQORVELUpdateSQL::SetSQL(TUpdateKind UpdateKind, const std::string& Value) {
  FSQLText[size_t(UpdateKind)] = Value;
  if (auto& Q = FQueries[size_t(UpdateKind)]) {
    Q->Params().Clear();
    Q->SetSQL(Value);
  }
}

TQORVELQuery& TQORVELUpdateSQL::Query(TUpdateKind UpdateKind) {
  auto& Q = FQueries[size_t(UpdateKind)];
  if (!Q) {
    Q = std::make_unique<TQORVELQuery>();
    Q->SetSQL(FSQLText[size_t(UpdateKind)]);
    // The binding is copied once, when the query is made.
    if (auto* D = dynamic_cast<TQORVELDBDataSet*>(FDataSet)) {
      Q->SetSessionName(D->SessionName());
      Q->SetDatabaseName(D->DatabaseName());
      Q->SetDirectDatabase(D->DirectDatabase());
    }
  }
  return *Q;
}

void TQORVELUpdateSQL::SetParams(TUpdateKind UpdateKind) {
  if (FDataSet == nullptr) return;
  TQORVELQuery& Q = Query(UpdateKind);
  for (int I = 0; I < Q.Params().Count(); ++I) {
    TQORVELParam& P = Q.Params().Items(I);
    std::string Name = P.Name();
    const bool Old = HasOldPrefix(Name);
    if (Old) Name.erase(0, 4);
    TField* F = FDataSet->FindField(Name);
    // A parameter that names no field keeps the value the caller gave it.
    if (F == nullptr) continue;
    Variant Value;
    if (Old) {
      // The field reads its old value only while the dataset is in this state, so the state is put
      // back on both paths, also when the read raises.
      const TDataSetState Saved = FDataSet->SetTempState(TDataSetState::dsOldValue);
      try {
        Value = F->AsVariant();
      } catch (...) {
        FDataSet->RestoreState(Saved);
        throw;
      }
      FDataSet->RestoreState(Saved);
    } else {
      // An unchanged field reads its old value from the record buffer.
      Value = F->AsVariant();
    }
    P.SetDataType(F->DataType());
    if (Value.IsEmptyOrNull())
      P.Clear();
    else
      P.SetValue(Value);
    // Set after a null too, so a cleared parameter counts as given.
    P.SetBound(true);
  }
}

void TQORVELUpdateSQL::ExecSQL(TUpdateKind UpdateKind) {
  TQORVELQuery& Q = Query(UpdateKind);
  Q.Prepare();
  TDataDirectory* D = Q.DBHandle();
  // D may be null, and then no transaction is started here.
  const bool OwnTransaction = D != nullptr && !D->InTransaction();
  if (OwnTransaction) D->StartTransaction(false, nullptr);
  try {
    Q.ExecSQL();
    // Raised inside the try block, so a count of 0 or 2 takes the same rollback path as a failed
    // statement.
    if (Q.RowsAffected() != 1) throw EDatabaseError(SUpdateFailed);
  } catch (...) {
    // The state is asked again because the transaction may have ended while the statement ran.
    if (OwnTransaction && D->InTransaction()) D->RollbackTransaction(false);
    throw;
  }
  if (OwnTransaction && D->InTransaction()) D->CommitTransaction(false, true, false);
}

void TQORVELUpdateSQL::Apply(TUpdateKind UpdateKind) {
  // Both calls reach the same query object, so the values set here are the ones the statement runs
  // with.
  SetParams(UpdateKind);
  ExecSQL(UpdateKind);
}

}  // namespace qorvel
