// Preparation and execution of a parsed query. Both walk the sub-queries
// and the members of UNION, INTERSECT and EXCEPT before the statement
// itself. A SELECT is prepared into a live result (the master table's own
// cursor, filtered) or a canned one (a result table filled by one of the
// executors); the transaction statements run here. The plan text is
// written as the statement executes.
#include <string>

#include "cursor/datacursor.h"
#include "expr/filterprep.h"
#include "expr/verifier.h"
#include "foundation/platform.h"
#include "host/numconv.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"
#include "storage/datatable.h"

namespace qorvel {

namespace {

// Every byte up to and including the space counts as blank, so "SELECT 1\r\n" becomes "SELECT 1".
// The cast to unsigned keeps bytes of 0x80 and above, which a signed char would make negative and
// so trim as blanks.
std::string RightTrimmed(std::string Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ') Text.pop_back();
  return Text;
}

// Names the merge for the plan header. A type outside the six, mtNone among them, gives an empty
// text.
const char* MergeTypeText(TMergeType Type) {
  switch (Type) {
    case mtUnion: return "UNION";
    case mtUnionAll: return "UNION ALL";
    case mtIntersect: return "INTERSECT";
    case mtIntersectAll: return "INTERSECT ALL";
    case mtExcept: return "EXCEPT";
    case mtExceptAll: return "EXCEPT ALL";
    default: return "";
  }
}

}  // namespace

// The rights check comes before the parse-only exit, so even a statement that is only parsed must
// pass it. Each sub-query and member runs through this same method, so nesting is prepared depth
// first and the outer statement can build on queries that are already prepared.
void TDataQuery::PrepareQuery() {
  CheckResultRights(DataDirectory());
  if (FQueryStatement->ParseOnly()) return;
  for (const auto& Sub : FSubQueries) Sub->PrepareQuery();
  for (const auto& Member : FMergeQueries) Member->PrepareQuery();
  switch (FQueryType) {
    case qtSelect:
      PrepareSelectQuery();
      break;
    case qtInsert: case qtUpdate: case qtDelete:
      PrepareModifyQuery();
      break;
    case qtCreateTable: case qtAlterTable: case qtEmptyTable: case qtOptimizeTable: case qtExportTable:
    case qtImportTable: case qtVerifyTable: case qtRepairTable: case qtUpgradeTable: case qtDropTable:
    case qtRenameTable: case qtCreateIndex: case qtDropIndex:
      PrepareDefinitionQuery();
      break;
    // The transaction statements need no preparation. ExecuteQuery either runs what falls through
    // here or refuses it as unsupported.
    default:
      break;
  }
}

// Settles the shape of the result first (grouped, single row, distinct, ordered), then picks the
// live or the canned road. The flags set here steer ExecuteSelectStatement and the plan text, so a
// new kind of result must be handled in all three places.
void TDataQuery::PrepareSelectQuery() {
  // This kind of SELECT opens no source table. Its result table is created at once and
  // ExecuteIdentityQuery fills it on execution.
  if (FIdentityOnly) {
    AssignResultTableParams();
    CreateResultTable();
    return;
  }
  // Grouping wins over DISTINCT. From here on the statement takes the grouped road and no index
  // named Distinct is selected for it.
  if (FDistinctResult && FGroupedResult) FDistinctResult = false;
  OpenSourceTables();
  VerifyResultFields();
  if (!FGroupedResult) {
    if (FHavingResult)
      Verifier().GeneralError(FHavingExpressionTokens,
                              "A GROUP BY clause must exist in order to use the HAVING clause");
    FSingleRowResult = CanReturnSingleRowResult();
    // A single-row result is treated as a special case of grouping, so both flags are then set.
    // Code that has to tell the two apart must test FSingleRowResult as well, as the executor
    // choice does. This assignment must follow the HAVING check, which depends on there being no
    // GROUP BY.
    if (FSingleRowResult) FGroupedResult = true;
    FSimpleFunctionResult = CanReturnSimpleFunctionResult();
  }
  if (FOrderedResult) VerifyOrderByFields();
  CheckForLiveOrderBy();
  // On the live road no result table is created and no row is copied. The method returns early,
  // leaving out the join, HAVING and grouping steps that follow.
  if (CanReturnLiveResult()) {
    FInPlaceResult = true;
    FLiveResult = true;
    if (FHasWhereExpression) {
      VerifyWhereExpression(true);
      ReduceWhereExpression();
    }
    TDataCursor* Master = MasterSourceTable()->FDataCursor;
    // Only an outermost SELECT marks the cursor as a result set and adds a client use to its
    // table. The cursor of a sub-query or merge member does not reach the caller, because
    // ExecuteQuery clears ResultSet after running them.
    if (FSubSelectType == stNone && FMergeType == mtNone) {
      Master->SetResultSet(true);
      Master->DataTable()->IncClientUseCount();
    }
    OpenExtraTables();
    SetupLiveMapping();
    FResultTable = Master;
    // The order of rows does not matter to a sub-select or a merge member, so these are read in
    // physical order. Other live results follow the index chosen for ORDER BY.
    FResultTable->SetIndexPos(FSubSelectType == stSubSelect || FMergeType != mtNone ? PhysicalIndexPos
                                                                                    : FOrderByIndexPos);
    return;
  }
  FLiveResult = false;
  FInPlaceResult = false;
  InitializeSourceRecordBuffers();
  SetupDefaultJoins();
  SetupJoinExpressions(true);
  FlipRightOuterJoins();
  // With -1 in FTopRows a canned result is not read through an existing index, so an ORDER BY is
  // met by a temporary one. Otherwise the check made before the live test is repeated, now that
  // the joins have been set up and flipped. The flag also decides later whether ProcessJoins runs.
  if (FTopRows == -1)
    FOrderByExistingIndex = false;
  else
    CheckForLiveOrderBy();
  if (FHasWhereExpression) {
    VerifyWhereExpression(true);
    ReduceWhereExpression();
  }
  if (FHavingResult) {
    // The expression is verified again after the reduction, so that execution works on the tokens
    // as the reduction left them.
    VerifyHavingExpression(false);
    ReduceHavingExpression();
    VerifyHavingExpression(true);
  }
  SortJoinOrders();
  SetJoinOrders();
  ReduceDefaultJoins();
  // A single-row result also has FGroupedResult set but has no GROUP BY columns to check, hence
  // the extra test.
  if (FGroupedResult && !FSingleRowResult)
    VerifyGroupByFields();
  else if (FDistinctResult)
    VerifyDistinctFields();
  if (FScanExpressionTokens != nullptr) VerifyScanExpression(true);
  if (FJoinedResult) {
    VerifyJoins(true);
    ReduceJoins();
    if (FHasWhereExpression) ReduceWhereExpression();
  }
  // The result table is laid out only now, after the fields and the grouping, distinct and order
  // columns have been verified.
  AssignResultTableParams();
  CreateResultTable();
  OpenExtraTables();
}

void TDataQuery::WritePlanHeader() {
  if (FSubSelectType != stNone || FMergeType != mtNone) {
    Plan(std::string(80, '-'));
    // The sub-query test comes first, so a query that is both a sub-query and a merge member is
    // headed "Sub-query". A member of a UNION ALL gets "UNION ALL query".
    Plan(FSubSelectType != stNone ? std::string("Sub-query") : std::string(MergeTypeText(FMergeType)) + " query");
    Plan(std::string(80, '-'));
    Plan("");
    Plan(RightTrimmed(FStatementText));
    Plan("");
    return;
  }
  Plan(std::string(80, '='));
  Plan("SQL statement (Executed with 4.43 Build 1)");
  Plan(std::string(80, '='));
  Plan("");
  // The text as prepared, its table passwords masked.
  Plan(RightTrimmed(FQueryStatement->MaskedSQLText()));
  Plan("");
}

// Nested queries close with a rule only; the row count and time are printed for the outermost
// statement. FExecutionTime and FRowsAffected must be set before the call, which is why
// ExecuteQuery calls this last.
void TDataQuery::WritePlanFooter() {
  if (FSubSelectType != stNone || FMergeType != mtNone) {
    Plan(std::string(80, '-'));
    Plan("");
    return;
  }
  Plan(std::string(80, '='));
  Plan(">>>>> " + std::to_string(FRowsAffected) + " rows affected in " + FloatToStr(FExecutionTime) + " seconds");
  Plan(std::string(80, '='));
}

void TDataQuery::WriteOrderIndexPlan(uint8_t IndexPos) {
  TSourceTable* Master = MasterSourceTable();
  const std::string& Table = Master->FBareTableName;
  // The physical position is tested before the comparison with zero, so it is never looked up as a
  // secondary index. Position 0 is the primary index and higher positions are secondary ones.
  if (IndexPos == PhysicalIndexPos)
    Plan("Result set will be in physical record order for the table " + Table);
  else if (IndexPos > 0)
    Plan("Result set will be ordered by the secondary index " +
         Master->FDataCursor->GetIndexDefinition(IndexPos).IndexName.Str() + " for the table " + Table);
  else
    Plan("Result set will be ordered by the primary index for the table " + Table);
  Plan("");
}

void TDataQuery::WriteCannedResultPlan() {
  TDataCursor& R = *FResultTable;
  auto ColumnName = [&R](uint16_t FieldNum) {
    const TFieldDefinition* D = R.GetFieldDefinition(FieldNum);
    return D != nullptr ? D->FieldName.Str() : std::string();
  };
  Plan("Result Set Generation");
  Plan(std::string(21, '-'));
  Plan("");
  Plan("Result set will be canned");
  Plan("");
  if (FGroupedResult && FSingleRowResult) {
    Plan("Result set will consist of one grouped row");
    Plan("");
  } else if (FGroupedResult) {
    Plan("Result set will consist of one or more grouped rows");
    Plan("");
    Plan("Result set will be grouped by the following column(s) using a temporary index:");
    Plan("");
    // GetIndexCount leaves out the primary index, so the loop starts at 1 and includes the count
    // itself: with a count of 2 it looks at positions 1 and 2. The index is found by name because
    // its position is not fixed here.
    for (uint8_t Pos = 1; Pos <= R.GetIndexCount(); ++Pos) {
      const TIndexDefinition& D = R.GetIndexDefinition(Pos);
      if (D.IndexName.Str() != "GroupBy") continue;
      for (uint8_t K = 0; K < D.KeyFieldCount; ++K) Plan(ColumnName(D.KeyFields[K]));
    }
    Plan("");
    if (FHavingResult && FHavingExpressionTokens != nullptr) {
      Plan("The expression:");
      Plan("");
      Plan(BuildExpressionLiteral(FHavingExpressionTokens));
      Plan("");
      Plan("will be applied to each grouped row in the result set after the result set is generated");
      Plan("");
    }
  } else if (FDistinctResult) {
    Plan("Result set will consist of one or more distinct rows");
    Plan("");
    Plan("Duplicate result set rows will be removed using a temporary index on all of the result set columns");
    Plan("");
  } else {
    Plan("Result set will consist of one or more rows");
    Plan("");
  }
  if (FOrderedResult && FOrderByExistingIndex) {
    WriteOrderIndexPlan(FOrderByIndexPos);
  } else if (FOrderedResult) {
    Plan(std::string("Result set will be ordered by the following column(s) using a ") +
         (FOrderByCaseInsensitive ? "case-insensitive" : "case-sensitive") + " temporary index:");
    Plan("");
    // The ORDER BY columns are the key of the result table's primary index. That is also why
    // ExecuteSelectStatement ends by selecting index 0.
    const TIndexDefinition& D = R.GetIndexDefinition(0);
    for (uint8_t K = 0; K < D.KeyFieldCount; ++K) {
      if (D.KeyFields[K] == 0xFFFF || D.KeyFields[K] == 0xFFFE) continue;
      Plan(ColumnName(D.KeyFields[K]) + (D.KeyDescendingFields[K] ? " DESC" : " ASC"));
    }
    Plan("");
  } else if (FGroupedResult && !FSingleRowResult) {
    Plan("Result set will be ordered by the temporary index created for the grouping");
    Plan("");
  }
  if (!FMergeQueries.empty()) {
    Plan("Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT operations, and "
         "any distinct merging will use a temporary index");
    Plan("");
  }
}

// Can run many times for one preparation, so it first clears the WHERE state and the source
// filters left by an earlier run. A live result then only has its filter evaluated, while a canned
// one is emptied and filled again.
bool TDataQuery::ExecuteSelectStatement() {
  ResetWhereState();
  ResetAllSourceFilters();
  // Parameters receive their types and values after the statement was prepared, so the expressions
  // that may hold them are verified again with what is now set.
  if (!FQueryStatement->ConstantParameters().empty()) {
    if (FHasWhereExpression) VerifyWhereExpression(true);
    if (FScanExpressionTokens != nullptr) VerifyScanExpression(true);
    if (FJoinedResult) VerifyJoins(true);
  }
  RefreshSourceTables();
  RefreshExtraTables();
  const bool Plans = GeneratePlan();
  bool Result = true;
  if (FInPlaceResult) {
    if (Plans) {
      Plan("Result Set Generation");
      Plan(std::string(21, '-'));
      Plan("");
      Plan("Result set will be live");
      Plan("");
      Plan("Result set will consist of one or more rows");
      Plan("");
      WriteOrderIndexPlan(FOrderByIndexPos);
    }
    if (FHasWhereExpression) {
      GenerateWherePlan();
      EvaluateWhereExpression(false);
    }
  } else {
    if (Plans) WriteCannedResultPlan();
    TDataCursor& R = *FResultTable;
    R.DropAllFilters();
    R.EmptyTable();
    // Chooses the index that is active while rows are collected, so that the distinct and grouped
    // executors start on the index built for them. DISTINCT can still be set beside a single-row
    // result, which is why the first test rules out grouping.
    if (FDistinctResult && !FGroupedResult)
      R.SetIndexName("Distinct");
    else if (FGroupedResult && FSingleRowResult)
      R.SetIndexPos(0);
    else if (FGroupedResult)
      R.SetIndexName("GroupBy");
    else if (FSubSelectType == stSubSelect || FMergeType != mtNone)
      R.SetIndexPos(PhysicalIndexPos);
    else
      R.SetIndexPos(0);
    if (FHasWhereExpression) {
      GenerateWherePlan();
      EvaluateWhereExpression(true);
    }
    // Joins are skipped here when the rows are to come in the order of an existing index.
    if (FJoinedResult && !(FOrderedResult && FOrderByExistingIndex)) ProcessJoins();
    if (FHasWhereExpression) EvaluateWhereExpression(false);
    if (Plans) {
      TExpToken* Scan = FScanExpressionTokens != nullptr ? FScanExpressionTokens : FTempScanExpressionTokens;
      if (Scan != nullptr) {
        Plan("Scan Expression Execution");
        Plan(std::string(25, '-'));
        Plan("");
        Plan("The expression:");
        Plan("");
        Plan(BuildExpressionLiteral(Scan));
        Plan("");
        Plan("is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is "
             "generated");
        Plan("");
      }
      if (FJoinedResult) {
        Plan("Join Execution");
        Plan(std::string(14, '-'));
        Plan("");
        if (FJoinOptimizeCosts) {
          Plan("Costs ARE being taken into account when executing this join");
          Plan("Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to stop "
               "considering costs when optimizing this join");
        } else {
          Plan("Costs ARE NOT being taken into account when executing this join");
          Plan("Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider "
               "costs when optimizing this join");
        }
        Plan("");
      }
    }
    // The order of the tests matters: a single-row result also has FGroupedResult set and would
    // otherwise go to the grouped executor.
    if (FGroupedResult && FSingleRowResult)
      Result = ExecuteSingleRowSelectQuery();
    else if (FGroupedResult)
      Result = ExecuteGroupedSelectQuery();
    else if (FDistinctResult)
      Result = ExecuteDistinctSelectQuery();
    else if (FIdentityOnly)
      Result = ExecuteIdentityQuery();
    else
      Result = ExecuteSelectQuery();
    // The members were already executed by ExecuteQuery, and this query's own rows are now in
    // place, so the two can be merged. The refresh and the move to the first row must come
    // afterwards to take in the merged rows.
    ExecuteMerge();
    R.ForceRefresh();
    R.SetIndexPos(0);
    R.SetToBegin();
  }
  FRowsAffected = FResultTable->GetRecordCount();
  FIsOpen = true;
  return Result;
}

bool TDataQuery::ExecuteQuery(TDataCursor*& ResultSet) {
  const uint32_t Start = OSGetTickCount();
  const bool Plans = GeneratePlan();
  if (Plans) WritePlanHeader();
  for (const auto& Sub : FSubQueries)
    if (!Sub->ExecuteQuery(ResultSet)) return false;
  for (const auto& Member : FMergeQueries)
    if (!Member->ExecuteQuery(ResultSet)) return false;
  // Sub-queries and members wrote their own cursors into ResultSet. Clearing it makes a statement
  // without rows, such as an UPDATE with a sub-query, return null.
  ResultSet = nullptr;
  FRowsAffected = 0;
  bool Result = true;
  switch (FQueryType) {
    case qtSelect:
      if (FQueryStatement->ParseOnly()) ExecuteError("The statement has not been prepared");
      Result = ExecuteSelectStatement();
      ResultSet = FResultTable;
      break;
    case qtInsert: case qtUpdate: case qtDelete:
      Result = ExecuteModifyQuery();
      break;
    case qtCreateTable: case qtAlterTable: case qtEmptyTable: case qtOptimizeTable: case qtExportTable:
    case qtImportTable: case qtVerifyTable: case qtRepairTable: case qtUpgradeTable: case qtDropTable:
    case qtRenameTable: case qtCreateIndex: case qtDropIndex:
      ExecuteDefinitionQuery();
      break;
    case qtStartTransaction:
      ExecuteStartTransactionQuery();
      break;
    case qtRollback:
      ExecuteRollbackQuery();
      break;
    case qtCommit:
      ExecuteCommitQuery();
      break;
    default:
      ExecuteError("Executing " + InternalStatementTypeToString(FQueryType) +
                   " statements is not supported by this engine yet");
  }
  const uint32_t End = OSGetTickCount();
  // The time includes the sub-queries and members, since Start is read before they run. Ticks 1000
  // and 2500 give 1.5 seconds. If the tick counter wraps in between, End is below Start and the
  // time is given as 0 rather than as a huge unsigned difference.
  FExecutionTime = End > Start ? double(End - Start) / 1000.0 : 0.0;
  if (Plans) WritePlanFooter();
  return Result;
}

}  // namespace qorvel
