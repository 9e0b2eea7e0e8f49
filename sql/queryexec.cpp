// Preparation and execution of a parsed query. The transaction statements
// run here; a statement kind whose executor does not exist yet is refused
// with the engine's SQL execution error when it is executed.
#include <chrono>

#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

void TDataQuery::PrepareQuery() {
  CheckResultRights(DataDirectory());
  switch (FQueryType) {
    case qtInsert: case qtUpdate: case qtDelete:
      PrepareModifyQuery();
      break;
    case qtCreateTable: case qtAlterTable: case qtEmptyTable: case qtOptimizeTable: case qtExportTable:
    case qtImportTable: case qtVerifyTable: case qtRepairTable: case qtUpgradeTable: case qtDropTable:
    case qtRenameTable: case qtCreateIndex: case qtDropIndex:
      PrepareDefinitionQuery();
      break;
    default:
      break;
  }
}

void TDataQuery::ExecuteQuery(TDataCursor*& ResultSet) {
  ResultSet = nullptr;
  const auto Start = std::chrono::steady_clock::now();
  FRowsAffected = 0;
  switch (FQueryType) {
    case qtInsert: case qtUpdate: case qtDelete:
      ExecuteModifyQuery();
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
  FExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace qorvel
