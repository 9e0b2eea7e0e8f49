// The shape of a result: the ORDER BY, GROUP BY and DISTINCT lists checked
// against the result columns, and whether the result can be the master
// table's own cursor (a live result) or one row of aggregates.
#include <string>

#include "cursor/datacursor.h"
#include "engine/datasession.h"
#include "storage/datadirectory.h"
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
void TDataQuery::VerifyGroupByFields() {
  VerifyColumnList(FGroupByFields, "GROUP BY");
  for (const auto& Entry : FGroupByFields) FResultFields[Entry->FFieldNum - 1]->FIsKey = true;
}

void TDataQuery::VerifyDistinctFields() {
  TExpressionVerifier& V = Verifier();
  if (FResultFields.size() > MaxListColumns)
    V.GeneralError(FResultFields[MaxListColumns]->FExpressionTokens,
                   "Maximum number of DISTINCT columns (" + std::to_string(MaxListColumns) + ") exceeded");
  for (const auto& Field : FResultFields) {
    if (Field->FDataType == QORVEL_BLOB) V.GeneralError(Field->FExpressionTokens, "Invalid DISTINCT BLOB column");
    Field->FIsKey = true;
  }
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

// COUNT(*), or MIN or MAX of a column that leads an index of the only
// table: answered without reading the rows.
bool TDataQuery::CanReturnSimpleFunctionResult() {
  if (!FSubQueries.empty() || FSourceTables.size() != 1 || FResultFields.size() != 1) return false;
  const TResultField& F = *FResultFields.front();
  if (F.FCalculationType == rcCount && F.FCountAll) return true;
  if ((F.FCalculationType != rcMin && F.FCalculationType != rcMax) || F.FIsExpression) return false;
  const uint16_t Fields[1] = {F.FFieldNum};
  uint8_t Pos = 0;
  if (!MasterSourceTable()->FDataCursor->IndexAvailableForFields(1, Fields, false, false, Pos)) return false;
  FSimpleFunctionIndexPos = Pos;
  return true;
}

// The master cursor presents the result columns: computed columns carry
// their trees (still owned by the columns), plain ones their source field.
void TDataQuery::SetupLiveMapping() {
  TSourceTable* Master = MasterSourceTable();
  TDataCursor* Cursor = Master->FDataCursor;
  const bool InServer = DataSession()->GetIsServer();
  std::vector<TFieldDefinition> Definitions;
  for (const auto& F : FResultFields) {
    TFieldDefinition D;
    if (F->FIsExpression) {
      D.DataType = F->FDataType;
      D.SubType = F->FSubType;
      if (D.DataType == QORVEL_STRING) D.Length = uint16_t(F->FDataSize - 1);
      if (D.DataType == QORVEL_BYTES || D.DataType == QORVEL_VARBYTES) D.Length = F->FDataSize;
      if (D.DataType == QORVEL_BCD) D.Decimals = F->FDataDecimals;
      D.ExpressionField = 1;
      D.ExpressionTokens = F->FExpressionTokens;
      D.FieldNum = F->FResultNum;
    } else {
      D = *Cursor->GetPhysicalFieldDefinition(F->FFieldNum);
      D.FieldOrigin = (Master->FBareTableName + "." + F->FFieldName).substr(0, 100);
      D.OriginFieldNum = F->FFieldNum;
      const TDataDirectory* Database = Master->FDataDirectory;
      D.FieldDatabaseOrigin = (InServer ? Database->FName : Database->FDirectory).substr(0, 100);
      if (F->FFieldNum != RecordIDFieldNum) D.FieldNum = F->FResultNum;
    }
    D.FieldName = F->FResultName;
    Definitions.push_back(D);
  }
  Cursor->SetFieldMapping(int32_t(Definitions.size()), Definitions.data());
}

void TDataQuery::ResetAllSourceFilters() {
  // The joins forget their filters first: the drop below removes them.
  for (const auto& Table : FSourceTables)
    for (const auto& Join : Table->FJoins) {
      Join->FreeJoinFilterHandle();
      Join->FScanTokensGenerated = false;
    }
  for (const auto& Table : FSourceTables) {
    Table->FDataCursor->DropAllFilters();
    Table->FEndOfTable = false;
  }
  FSubSelectFilterHandle = 0;
}

}  // namespace qorvel
