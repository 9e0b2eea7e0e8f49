// The shape of a result: the ORDER BY, GROUP BY and DISTINCT lists checked
// against the result columns, and whether the result can be the master
// table's own cursor (a live result) or one row of aggregates.
#include <string>

#include "cursor/datacursor.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

constexpr size_t MaxListColumns = 1024;

}  // namespace

// ORDER BY and GROUP BY entries name a result column by number or by name;
// a named entry takes the column's number.
template <typename TEntry>
void TDataQuery::VerifyColumnList(std::vector<std::unique_ptr<TEntry>>& Entries, const std::string& Clause) {
  TExpressionVerifier& V = Verifier();
  if (Entries.size() > MaxListColumns)
    V.GeneralError(Entries[MaxListColumns]->FExpressionTokens,
                   "Maximum number of " + Clause + " columns (" + std::to_string(MaxListColumns) + ") exceeded");
  for (const auto& Entry : Entries) {
    TExpToken* At = Entry->FExpressionTokens;
    if (Entry->FFieldName.empty()) {
      if (Entry->FFieldNum == 0 || Entry->FFieldNum > FResultFields.size())
        V.ExpectedExpressionError(At, "column number");
      if (FResultFields[Entry->FFieldNum - 1]->FDataType == QORVEL_BLOB)
        V.GeneralError(At, "Invalid " + Clause + " BLOB column number");
      continue;
    }
    uint16_t ResultNum = 0;
    TResultField* Field = FindResultField(false, Entry->FFieldName, Entry->FAliasName, ResultNum);
    if (Field == nullptr) V.ExpectedExpressionError(At, "column name");
    Entry->FFieldNum = Field->FResultNum;
    if (Field->FDataType == QORVEL_BLOB) V.GeneralError(At, "Invalid " + Clause + " BLOB column name");
  }
}

void TDataQuery::VerifyOrderByFields() { VerifyColumnList(FOrderByFields, "ORDER BY"); }
void TDataQuery::VerifyGroupByFields() { VerifyColumnList(FGroupByFields, "GROUP BY"); }

void TDataQuery::VerifyDistinctFields() {
  TExpressionVerifier& V = Verifier();
  if (FResultFields.size() > MaxListColumns)
    V.GeneralError(FResultFields[MaxListColumns]->FExpressionTokens,
                   "Maximum number of DISTINCT columns (" + std::to_string(MaxListColumns) + ") exceeded");
  for (const auto& Field : FResultFields)
    if (Field->FDataType == QORVEL_BLOB) V.GeneralError(Field->FExpressionTokens, "Invalid DISTINCT BLOB column");
}

// The ORDER BY as an index definition over the master's fields, and the
// first index of the master that already keeps that order.
void TDataQuery::CheckForLiveOrderBy() {
  FOrderByContainsExpressions = false;
  FOrderByIndexPos = 0;
  FOrderByExistingIndex = false;
  if (FOrderByFields.empty()) return;
  TSourceTable* Master = MasterSourceTable();
  TIndexDefinition Wanted;
  Wanted.KeyCaseInsensitive = FOrderByCaseInsensitive ? 1 : 0;
  for (const auto& Entry : FOrderByFields) {
    if (Entry->FFieldNum == 0 || Entry->FFieldNum > FResultFields.size()) return;
    const TResultField& Column = *FResultFields[Entry->FFieldNum - 1];
    if (Column.FIsExpression || Column.FCalculationType != rcNone) {
      FOrderByContainsExpressions = true;
      return;
    }
    if (Column.FSourceTable != Master || Wanted.KeyFieldCount >= MaxKeyFields) return;
    Wanted.KeyFields[Wanted.KeyFieldCount] = Column.FFieldNum;
    Wanted.KeyDescendingFields[Wanted.KeyFieldCount] = Entry->FDescending ? 1 : 0;
    if (Entry->FDescending) Wanted.KeyDescending = 1;
    ++Wanted.KeyFieldCount;
  }
  if (!FMergeQueries.empty()) return;
  TDataCursor* Cursor = Master->FDataCursor;
  const bool MatchDescending = !(FSubSelectType == stSubSelect && FAutoOrderedResult);
  for (uint16_t Pos = 0; Pos <= Cursor->GetIndexCount(); ++Pos)
    if (Cursor->CompareIndexDefinitions(Wanted, Cursor->GetIndexDefinition(uint8_t(Pos)), true, MatchDescending)) {
      FOrderByExistingIndex = true;
      FOrderByIndexPos = uint8_t(Pos);
      return;
    }
}

bool TDataQuery::CanReturnLiveResult() {
  if (!FWantLiveResult || !FResultTableName.empty() || FDistinctResult || FJoinedResult || FSourceTables.size() != 1 ||
      FGroupedResult || FHavingResult || FHasBlobExpressions || FTopRows != -1 || !FMergeQueries.empty() ||
      !FSubQueries.empty())
    return false;
  CheckForLiveOrderBy();
  if (!FOrderByFields.empty() && (!FOrderByExistingIndex || FOrderByContainsExpressions)) return false;
  if (FSubSelectType == stSubSelect && FHasExpressions) return false;
  if (FSubSelectType == stInsertSelect && FParentQuery != nullptr && FParentQuery->MasterSourceTable() != nullptr &&
      SameSourceTable(FParentQuery->MasterSourceTable()))
    return false;
  return true;
}

}  // namespace qorvel
