// Result columns: finding the table and the column a name stands for, and
// the unique names of the result columns ("a", "a_1", "Count Of *",
// "Sum Of Expr", "Expression" ...). Correlation names compare as file names,
// column and result names case-insensitively.
#include "cursor/datacursor.h"
#include <set>

#include "foundation/ansicase.h"
#include "foundation/platform.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

constexpr size_t MaxResultNameLength = 60;

// The fixed case table of names, so that "a" and "A" name one column.
std::string NameKey(const std::string& Name) {
  std::string Key = Name;
  for (char& C : Key) C = char(AnsiUpperChar(uint8_t(C)));
  return Key;
}

bool SameTextNoCase(const std::string& A, const std::string& B) { return NameKey(A) == NameKey(B); }

bool SameAlias(const std::string& A, const std::string& B) { return OSCompareFileNames(A, B) == 0; }

std::string LastCharacters(const std::string& Text, size_t Count) {
  return Text.size() <= Count ? Text : Text.substr(Text.size() - Count);
}

std::string GeneratedName(const std::string& FieldName, TResultCalculation Calculation) {
  if (!FieldName.empty()) {
    switch (Calculation) {
      case rcSum: return "Sum Of " + FieldName;
      case rcRunSum: return "Running Sum Of " + FieldName;
      case rcMin: return "Min Of " + FieldName;
      case rcMax: return "Max Of " + FieldName;
      case rcAvg: return "Average Of " + FieldName;
      case rcStdDev: return "StdDev Of " + FieldName;
      case rcCount: return "Count Of " + FieldName;
      case rcList: return "List Of " + FieldName;
      default: return FieldName;
    }
  }
  switch (Calculation) {
    case rcSum: return "Sum Of Expr";
    case rcRunSum: return "Running Sum Of Expr";
    case rcMin: return "Min Of Expr";
    case rcMax: return "Max Of Expr";
    case rcAvg: return "Average Of Expr";
    case rcStdDev: return "StdDev Of Expr";
    case rcCount: return "Count Of Expr";
    case rcList: return "List of Expr";
    default: return "Expression";
  }
}

}  // namespace

std::string TDataQuery::AppendUniqueFieldID(const std::string& Name, int32_t ID) {
  const std::string Suffix = "_" + std::to_string(ID);
  if (Name.size() + Suffix.size() <= MaxResultNameLength) return Name + Suffix;
  return LastCharacters(Name, MaxResultNameLength - Suffix.size()) + Suffix;
}

std::string TDataQuery::GetUniqueResultName(const std::string& FieldName, const std::string& GivenName,
                                            TResultCalculation Calculation, const TResultField* Field) const {
  std::string Base = LastCharacters(GivenName, MaxResultNameLength);
  if (Base.empty()) Base = GeneratedName(FieldName, Calculation);
  // Only the columns before Field have their names; one set of them keeps
  // the search linear in the column count.
  std::set<std::string> Taken = {NameKey("RecordID"), NameKey("RecordHash")};
  for (const auto& Other : FResultFields) {
    if (Other.get() == Field) break;
    Taken.insert(NameKey(Other->FResultName));
  }
  std::string Candidate = Base;
  for (int32_t Counter = 1; Taken.count(NameKey(Candidate)) != 0; ++Counter)
    Candidate = AppendUniqueFieldID(Base, Counter);
  return Candidate;
}

TSourceTable* TDataQuery::FindSourceTableForField(const std::string& Alias, const std::string& FieldName,
                                                 bool AllowEmptyName, uint16_t& FieldNumber) {
  FieldNumber = 0;
  const bool AnyColumn = FieldName == "*" || (FieldName.empty() && AllowEmptyName);
  for (const auto& Table : FSourceTables) {
    if (!Alias.empty() && !SameAlias(Table->GetCorrelationName(), Alias)) continue;
    if (AnyColumn) return Table.get();
    if (Table->FDataCursor == nullptr) continue;
    if (const uint16_t Number = Table->FindField(FieldName); Number != 0) {
      FieldNumber = Number;
      return Table.get();
    }
  }
  return nullptr;
}

TSourceTable* TDataQuery::FindSourceTable(const std::string& Alias) {
  if (Alias.empty()) return MasterSourceTable();
  for (const auto& Table : FSourceTables)
    if (SameAlias(Table->GetCorrelationName(), Alias)) return Table.get();
  return nullptr;
}

TResultField* TDataQuery::FindResultField(bool IncludeAggregates, const std::string& FieldName,
                                          const std::string& Alias, uint16_t& ResultNum) {
  ResultNum = 0;
  for (const auto& Field : FResultFields) {
    const bool Allowed = IncludeAggregates || Field->FCalculationType == rcNone;
    if (!Alias.empty()) {
      if (Allowed && SameAlias(Field->FAliasName, Alias) && SameTextNoCase(Field->FFieldName, FieldName)) {
        ResultNum = Field->FResultNum;
        return Field.get();
      }
      continue;
    }
    if ((Allowed && SameTextNoCase(Field->FFieldName, FieldName)) || SameTextNoCase(Field->FResultName, FieldName)) {
      ResultNum = Field->FResultNum;
      return Field.get();
    }
  }
  return nullptr;
}

}  // namespace qorvel
