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
#include "storage/tablejournal.h"
#include "storage/tablelocks.h"

namespace qorvel {

namespace {

// Servers from this version on take the table list of a restricted start.
constexpr int64_t RemoteTransactionListVersion = 40600;

uint32_t TableID(const TDataTable* Table) {
  return Table->DataTableLocks() != nullptr ? Table->DataTableLocks()->TableID() : 0;
}

std::string FileNameOf(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// The journal of the table whose commit file is CommitFile.
std::string JournalOf(const std::string& CommitFile) {
  const std::string Extension = CommitFileExtension;
  return CommitFile.substr(0, CommitFile.size() - Extension.size()) + JournalExtension;
}

// Whether a commit file may be written anew: it is not whole, or every
// journal it names outside Own (journal names of this commit's tables)
// holds another commit by now. One that a crashed commit left, naming a
// table that no open has recovered yet, is that table's only word that
// its journal is committed.
bool CommitFileFree(const std::string& CommitFile, const std::vector<std::string>& Own) {
  TEngineFile File;
  File.SetFileName(CommitFile);
  if (!File.Exists()) return true;
  File.OpenFile();
  std::vector<uint8_t> Bytes(size_t(std::clamp<int64_t>(File.GetSize(), 0, int64_t(1) << 20)));
  const int32_t Got = Bytes.empty() ? 0 : File.ReadAt(0, Bytes.data(), int32_t(Bytes.size()), true);
  File.CloseFile();
  std::vector<TCommitPart> Parts;
  if (Got != int32_t(Bytes.size()) || !TTableJournal::ParseCommitFile(Bytes.data(), Bytes.size(), Parts)) return true;
  const size_t Slash = CommitFile.find_last_of('/');
  const std::string Folder = Slash == std::string::npos ? std::string() : CommitFile.substr(0, Slash + 1);
  for (const TCommitPart& P : Parts) {
    if (std::find(Own.begin(), Own.end(), P.Journal) != Own.end()) continue;
    TEngineFile Journal;
    Journal.SetFileName(Folder + P.Journal);
    if (!Journal.Exists()) continue;
    Journal.OpenFile();
    uint8_t Tail[4];
    const bool Live = Journal.GetSize() == P.Size && P.Size >= 4 && Journal.ReadAt(P.Size - 4, Tail, 4, true) == 4 &&
                      (uint32_t(Tail[0]) | uint32_t(Tail[1]) << 8 | uint32_t(Tail[2]) << 16 |
                       uint32_t(Tail[3]) << 24) == P.RecordCrc;
    Journal.CloseFile();
    if (Live) return false;
  }
  return true;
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
  if (WriteLocked) {
    // The region covers every table's read bytes: a read lock a statement
    // keeps goes first.
    for (TDataTable* T : FDataTableList) T->YieldStatementRead();
    FLocks->TransWriteLockDataDirectory();
  }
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
  // Two or more tables whose commit is synced commit as one: whole or not
  // at all after a crash. Any other commit goes table by table as ever.
  std::vector<TDataTable*> Shared;
  if (Local)
    for (TDataTable* T : Tables)
      if (T->JoinsSharedCommit(ForceFlush)) Shared.push_back(T);
  if (Shared.size() < 2) Shared.clear();
  for (size_t I = Tables.size(); I-- > 0;) {
    if (std::find(Shared.begin(), Shared.end(), Tables[I]) != Shared.end()) continue;
    try {
      if (std::exception_ptr Unlock = Tables[I]->CommitTransaction(ForceFlush, false); Unlock && !Kept)
        Kept = Unlock;
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  }
  if (!Shared.empty() && !Failure) {
    try {
      if (std::exception_ptr After = CommitShared(Shared); After && !Kept) Kept = After;
    } catch (...) {
      Failure = std::current_exception();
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

std::exception_ptr TDataDirectory::CommitShared(const std::vector<TDataTable*>& Tables) {
  using TState = TDataTable::TPartState;
  std::vector<TState> States;
  std::vector<size_t> Written;
  try {
    std::vector<size_t> Captured;
    for (size_t I = 0; I < Tables.size(); ++I) {
      const bool Changes = Tables[I]->PreparePart();
      States.push_back(Changes ? TState::Captured : TState::Begun);
      if (Changes) Captured.push_back(I);
    }
    // One table with changes commits alone, exactly as any other commit.
    // Several name a commit file: the first table's, or the next one's
    // while a crashed commit's file still counts for a table outside this
    // one. With none free (crashes left them all so), each table commits
    // whole on its own.
    std::string CommitFile;
    if (Captured.size() >= 2) {
      std::vector<std::string> Own;
      for (size_t I : Captured) Own.push_back(FileNameOf(JournalOf(Tables[I]->CommitFileName())));
      for (size_t I : Captured) {
        const std::string Candidate = Tables[I]->CommitFileName();
        if (CommitFileFree(Candidate, Own)) {
          CommitFile = Candidate;
          break;
        }
      }
    }
    const size_t Slash = CommitFile.find_last_of('/');
    const std::string CommitName = Slash == std::string::npos ? CommitFile : CommitFile.substr(Slash + 1);
    std::vector<TCommitPart> Parts;
    for (size_t I : Captured) {
      States[I] = TState::Begun;  // a part that fails to write puts itself back
      Parts.push_back(Tables[I]->WritePart(CommitName));
      States[I] = TState::Written;
      Written.push_back(I);
    }
    if (!CommitFile.empty()) {
      TEngineFile File;
      File.SetFileName(CommitFile);
      if (!File.Exists()) {
        File.CreateFile();
        File.CloseFile();
      }
      File.OpenFile();
      try {
        TTableJournal::WriteCommitFile(File, Parts);
      } catch (...) {
        File.CloseFile();
        throw;
      }
      File.CloseFile();
    }
  } catch (...) {
    // Before the commit file is durable nothing is committed: every part
    // is put back, and the transaction stays.
    for (size_t I = States.size(); I-- > 0;) {
      try {
        Tables[I]->AbandonPart(States[I]);
      } catch (...) {
      }
    }
    throw;
  }
  // Committed: every part is finished, and what fails now is answered.
  std::exception_ptr Failure;
  for (size_t I = 0; I < Tables.size(); ++I) {
    const bool IsWritten = std::find(Written.begin(), Written.end(), I) != Written.end();
    if (std::exception_ptr F = Tables[I]->FinishPart(IsWritten); F && !Failure) Failure = F;
  }
  return Failure;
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
