// Transactions of a database. A transaction writes no log: the changed
// blocks stay in the tables' caches until the commit writes them, and a
// rollback drops them and re-reads the headers.
//
// Unrestricted: the directory transaction lock keeps every other writer of
// the database out, and every table takes part. Restricted: the listed tables
// take their table transaction bytes in ascending table ID.
#include <algorithm>
#include <exception>
#include <utility>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/wire/requestnames.h"
#include "storage/datadirectory.h"
#include "storage/tablelocks.h"

namespace qorvel {

namespace {

// Servers from this version on take the table list of a restricted start.
constexpr int64_t RemoteTransactionListVersion = 40600;

uint32_t TableID(const TDataTable* Table) {
  return Table->DataTableLocks() != nullptr ? Table->DataTableLocks()->TableID() : 0;
}

}  // namespace

void TDataDirectory::RunTrigger(uint8_t TriggerType, const std::vector<std::string>* Tables) {
  if (!FSuppressTriggers) DataEngine()->TransactionTrigger(TriggerType, FDataSession, this, Tables);
}

void TDataDirectory::RollbackTables(const std::vector<TDataTable*>& Tables) {
  for (size_t I = Tables.size(); I-- > 0;) {
    try {
      Tables[I]->RollbackTransaction();
    } catch (...) {
      // Undoing a failed start: the first error is the one reported.
    }
  }
}

void TDataDirectory::StartTransaction(bool NoRemoteCall, const std::vector<std::string>* TablesList) {
  RaiseKeptCommitFailure();
  if (FReadOnly || FInTransaction) return;
  const bool Restricted = TablesList != nullptr && !TablesList->empty();
  if (Restricted)
    for (const std::string& Name : *TablesList) CheckTableName(Name);
  if (IsRemote() && !NoRemoteCall) {
    StartRemoteRequest();
    try {
      BeginRequest(REQUEST_STARTTRANS);
      if (RemoteEngineVersion() >= RemoteTransactionListVersion) {
        const int32_t Count = Restricted ? static_cast<int32_t>(TablesList->size()) : 0;
        Pack(&Count, sizeof(Count));
        if (Restricted)
          for (const std::string& Name : *TablesList) PackString(PlainTableName(Name, false));
      }
      EndPack();
      SendReceive();
      CheckForException();
    } catch (...) {
      EndRemoteRequest();
      throw;
    }
    EndRemoteRequest();
  }
  if (Restricted) {
    FRestrictedTransaction = true;
    try {
      for (const std::string& Name : *TablesList) {
        size_t Index;
        if (!FindDataTable(PlainTableName(Name, false), Index))
          OpenDataTable(Name, Name, false, false, false, false, true, true);
      }
      FTransactionDataTableList.clear();
      for (const std::string& Name : *TablesList) {
        size_t Index;
        if (FindDataTable(PlainTableName(Name, false), Index))
          FTransactionDataTableList.push_back(FDataTableList[Index]);
      }
      std::stable_sort(FTransactionDataTableList.begin(), FTransactionDataTableList.end(),
                       [](const TDataTable* A, const TDataTable* B) { return TableID(A) < TableID(B); });
      for (TDataTable* T : FTransactionDataTableList) T->StartTransaction();
      FInTransaction = true;
      RunTrigger(TransactionTriggerStart, TablesList);
    } catch (...) {
      RollbackTables(FTransactionDataTableList);
      FTransactionDataTableList.clear();
      FInTransaction = false;
      FRestrictedTransaction = false;
      CloseUnusedDataTables();
      throw;
    }
    return;
  }
  FRestrictedTransaction = false;
  const bool Local = !IsRemote();
  if (Local) FLocks->TransLockDataDirectory();
  try {
    for (TDataTable* T : FDataTableList) T->StartTransaction();
    FInTransaction = true;
    RunTrigger(TransactionTriggerStart, nullptr);
  } catch (...) {
    RollbackTables(FDataTableList);
    if (Local) {
      try {
        FLocks->TransUnlockDataDirectory();
      } catch (...) {
      }
    }
    FInTransaction = false;
    throw;
  }
}

void TDataDirectory::CommitTransaction(bool ForceFlush, bool ReleaseLocks, bool NoRemoteCall) {
  RaiseKeptCommitFailure();
  if (FReadOnly || !FInTransaction) return;
  if (IsRemote() && !NoRemoteCall) {
    StartRemoteRequest();
    try {
      BeginRequest(REQUEST_COMMITTRANS);
      const uint8_t Items[2] = {static_cast<uint8_t>(ReleaseLocks ? 1 : 0), static_cast<uint8_t>(ForceFlush ? 1 : 0)};
      Pack(&Items[0], 1);
      Pack(&Items[1], 1);
      EndPack();
      SendReceive();
      CheckForException();
    } catch (...) {
      EndRemoteRequest();
      throw;
    }
    EndRemoteRequest();
  }
  const bool Local = !IsRemote();
  const std::vector<TDataTable*> Tables = FRestrictedTransaction ? FTransactionDataTableList : FDataTableList;
  // The directory transaction-write lock keeps every other process out of
  // the database while an unrestricted transaction's changes are written.
  const bool WriteLocked = Local && !FRestrictedTransaction;
  if (WriteLocked) FLocks->TransWriteLockDataDirectory();
  // The write pass: every table writes its changes while the transaction
  // holds on. A table that fails keeps its changes queued (and its files as
  // they were), and the whole transaction stays, so that the caller may
  // commit again or roll back.
  std::exception_ptr Failure;
  // Once every table is written the commit has succeeded, whatever comes
  // after: what fails then is kept for the next operation, never reported
  // as the commit's result (a caller that retried would write twice).
  std::exception_ptr Kept;
  const auto Keep = [&Kept] {
    if (!Kept) Kept = std::current_exception();
  };
  for (size_t I = Tables.size(); I-- > 0;) {
    try {
      if (std::exception_ptr Unlock = Tables[I]->CommitTransaction(ForceFlush, false); Unlock && !Kept)
        Kept = Unlock;
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  }
  if (!Failure && ReleaseLocks) {
    for (size_t I = Tables.size(); I-- > 0;) {
      try {
        Tables[I]->EndCommittedTransaction();
      } catch (...) {
        Keep();
      }
    }
  }
  if (WriteLocked) {
    try {
      FLocks->TransWriteUnlockDataDirectory();
    } catch (...) {
      // The failed commit is what the caller hears of.
      if (!Failure) Keep();
    }
  }
  if (Failure) std::rethrow_exception(Failure);
  if (ReleaseLocks && Local && !FRestrictedTransaction) {
    try {
      FLocks->TransUnlockDataDirectory();
    } catch (...) {
      Keep();
    }
  }
  if (Kept && !FKeptCommitFailure) FKeptCommitFailure = Kept;
  // A server ends the transaction at every commit; a remote database that
  // kept its own open would skip the next start, so that later changes were
  // committed at once and a rollback undid nothing.
  if (!ReleaseLocks && Local) return;
  FInTransaction = false;
  FRestrictedTransaction = false;
  FTransactionDataTableList.clear();
  RunTrigger(TransactionTriggerCommit, nullptr);
  try {
    CloseUnusedDataTables();
  } catch (...) {
    if (!FKeptCommitFailure) FKeptCommitFailure = std::current_exception();
  }
}

void TDataDirectory::RaiseKeptCommitFailure() {
  if (!FKeptCommitFailure) return;
  std::exception_ptr Failure;
  std::swap(Failure, FKeptCommitFailure);
  std::rethrow_exception(Failure);
}

void TDataDirectory::RollbackTransaction(bool NoRemoteCall) {
  if (FReadOnly || !FInTransaction) {
    RaiseKeptCommitFailure();
    return;
  }
  if (IsRemote() && !NoRemoteCall) {
    StartRemoteRequest();
    try {
      BeginRequest(REQUEST_ROLLBACKTRANS);
      EndPack();
      SendReceive();
      CheckForException();
    } catch (...) {
      EndRemoteRequest();
      throw;
    }
    EndRemoteRequest();
  }
  std::exception_ptr Failure;
  const std::vector<TDataTable*> Tables = FRestrictedTransaction ? FTransactionDataTableList : FDataTableList;
  for (size_t I = Tables.size(); I-- > 0;) {
    try {
      Tables[I]->RollbackTransaction();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  }
  if (!IsRemote() && !FRestrictedTransaction) {
    try {
      FLocks->TransUnlockDataDirectory();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  }
  FInTransaction = false;
  FRestrictedTransaction = false;
  FTransactionDataTableList.clear();
  // The cursors on the tables rolled back show them as they are now.
  for (TDataTable* Table : Tables)
    for (TDirectoryCursor* Cursor : FDataCursorList) Cursor->TableRolledBack(Table);
  RunTrigger(TransactionTriggerRollback, nullptr);
  CloseUnusedDataTables();
  if (Failure) std::rethrow_exception(Failure);
  RaiseKeptCommitFailure();
}

void TDataDirectory::CheckTransaction() {
  if (FInTransaction) CommitTransaction(true, true, false);
}

}  // namespace qorvel
