// Preparation and execution of a parsed query. The transaction statements
// run here; a statement kind whose executor does not exist yet is refused
// with the engine's SQL execution error when it is executed.
#include <chrono>

#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

void TDataQuery::PrepareQuery() { CheckResultRights(DataDirectory()); }

void TDataQuery::ExecuteQuery(TDataCursor*& ResultSet) {
  ResultSet = nullptr;
  TDataDirectory* Database = DataDirectory();
  const auto Start = std::chrono::steady_clock::now();
  FRowsAffected = 0;
  switch (FQueryType) {
    case qtStartTransaction:
      Database->StartTransaction(false, FTransactionTables.get());
      break;
    case qtRollback:
      Database->RollbackTransaction(false);
      break;
    case qtCommit:
      Database->CommitTransaction(FCommitFlush, true, false);
      break;
    default:
      ExecuteError("Executing " + InternalStatementTypeToString(FQueryType) +
                   " statements is not supported by this engine yet");
  }
  FExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace qorvel
