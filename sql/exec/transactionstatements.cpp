// START TRANSACTION, ROLLBACK and COMMIT: they act on the statement's
// database (the in-memory database included) and refuse a second
// transaction or a missing one with a text that names that database.
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// The in-memory database has no folder: its texts name it "Memory".
std::string TransactionDatabaseName(TQueryStatement* Statement, TDataDirectory* Database) {
  std::string Name = Statement->ProperDataDirectoryName();
  if (Name.empty() && Database->InMemory()) Name = "Memory";
  return Name;
}

}  // namespace

void TDataQuery::ExecuteStartTransactionQuery() {
  TDataDirectory* Database = DataDirectory();
  if (Database->InTransaction())
    ExecuteError("Transaction already in progress for " + TransactionDatabaseName(FQueryStatement, Database) + " database");
  Database->StartTransaction(false, FTransactionTables.get());
}

void TDataQuery::ExecuteRollbackQuery() {
  TDataDirectory* Database = DataDirectory();
  if (!Database->InTransaction())
    ExecuteError("No transaction in progress for " + TransactionDatabaseName(FQueryStatement, Database) + " database");
  Database->RollbackTransaction(false);
}

void TDataQuery::ExecuteCommitQuery() {
  TDataDirectory* Database = DataDirectory();
  if (!Database->InTransaction())
    ExecuteError("No transaction in progress for " + TransactionDatabaseName(FQueryStatement, Database) + " database");
  Database->CommitTransaction(FCommitFlush, true, false);
}

}  // namespace qorvel
