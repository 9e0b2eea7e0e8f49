// The table component's side of the provider interface: its name as the
// command, its key fields and default order from the index definitions,
// and parameters that become a range on the active index.
#include "components/table.h"

namespace qorvel {

namespace {

// Whether the dataset has every field of a ";"-separated list.
bool HasAllFields(const TDataSet& DataSet, const std::string& Fields) {
  for (const std::string& Name : SplitFieldNames(Fields))
    if (DataSet.FindField(Name) == nullptr) return false;
  return true;
}

}  // namespace

void TQORVELTable::PSSetCommandText(const std::string& CommandText) {
  if (!CommandText.empty()) SetTableName(CommandText);
}

std::string TQORVELTable::PSGetKeyFields() {
  std::string Keys = TQORVELDBDataSet::PSGetKeyFields();
  if (!Keys.empty() || !Exists()) return Keys;
  UpdateIndexDefs();
  for (int I = 0; I < FIndexDefs.Count(); ++I) {
    const TIndexDef& D = *FIndexDefs.Items(I);
    if ((D.Options() & ixUnique) == 0) continue;
    // A dataset without field objects takes the first unique index.
    if (FieldCount() == 0 || HasAllFields(*this, D.Fields())) return D.Fields();
  }
  return "";
}

void TQORVELTable::PSSetParams(const TPSParams& Params) {
  if (!Params.empty()) {
    Open();
    auto Assign = [&] {
      for (size_t I = 0; I < Params.size(); ++I) {
        TField* F = Params[I].Name.empty() ? GetIndexField(int32_t(I)) : FieldByName(Params[I].Name);
        F->SetAsVariant(Params[I].Value);
      }
    };
    SetRangeStart();
    Assign();
    SetRangeEnd();
    Assign();
    ApplyRange();
  } else if (Active()) {
    CancelRange();
  }
  PSReset();
}

std::unique_ptr<TIndexDef> TQORVELTable::PSGetDefaultOrder() {
  UpdateIndexDefs();
  const TIndexDef* Chosen = nullptr;
  try {
    if (!FIndexName.empty())
      Chosen = FFieldsIndex ? FIndexDefs.GetIndexForFields(FIndexName, false) : FIndexDefs.Find(FIndexName);
    if (Chosen != nullptr && !HasAllFields(*this, Chosen->Fields())) Chosen = nullptr;
  } catch (const std::exception&) {
    Chosen = nullptr;
  }
  for (const uint8_t Wanted : {ixPrimary, ixUnique}) {
    for (int I = 0; Chosen == nullptr && I < FIndexDefs.Count(); ++I) {
      const TIndexDef* D = FIndexDefs.Items(I);
      if ((D->Options() & Wanted) != 0 && HasAllFields(*this, D->Fields())) Chosen = D;
    }
  }
  if (Chosen == nullptr) return nullptr;
  auto Copy = std::make_unique<TIndexDef>();
  Copy->Assign(*Chosen);
  return Copy;
}

std::vector<std::unique_ptr<TIndexDef>> TQORVELTable::PSGetIndexDefs(uint8_t Options) {
  UpdateIndexDefs();
  std::vector<std::unique_ptr<TIndexDef>> Result;
  for (int I = 0; I < FIndexDefs.Count(); ++I) {
    const TIndexDef* D = FIndexDefs.Items(I);
    if (Options != 0 && (D->Options() & Options) == 0) continue;
    auto Copy = std::make_unique<TIndexDef>();
    Copy->Assign(*D);
    Result.push_back(std::move(Copy));
  }
  return Result;
}

}  // namespace qorvel
