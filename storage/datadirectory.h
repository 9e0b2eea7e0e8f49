// One open database of an engine session: a folder of tables on disk, the
// in-memory database "Memory", or a database of a database server reached
// through a remote session. It keeps the registry of what is open in it (the
// shared table states, the cursors and the prepared statements), creates,
// opens, closes, renames and deletes tables, invents temporary table names
// and owns the database's transaction. A remote database forwards its
// requests through its session.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datasession.h"
#include "storage/datatable.h"
#include "storage/directorylocks.h"

namespace qorvel {

// What a database needs of a cursor registered in it.
class TDirectoryCursor {
public:
  virtual ~TDirectoryCursor() = default;
  virtual void Reset() = 0;
  virtual void CheckCallbacks(void* NewClientData) = 0;
  virtual int32_t GetRemoteID() const = 0;
  // A rollback put Table back as it was before the transaction: what the
  // cursor shows of it (its counts, range and filters) is to be found anew.
  virtual void TableRolledBack(TDataTable* Table) { (void)Table; }
};

// What a database needs of a prepared statement registered in it.
class TDirectoryStatement {
public:
  virtual ~TDirectoryStatement() = default;
  virtual void Reset() = 0;
  virtual void CheckCallbacks(void* NewClientData) = 0;
};

using pSteppedProgressCallback = bool (*)(void* ClientData, const std::string& StepText, uint16_t PercentDone);
using pLogCallback = bool (*)(void* ClientData, const std::string& LogMessage);

// The longest database and table name.
inline constexpr size_t MaxDataDirectoryName = 60;

// The table that a name in a request names: whatever folder it carries is
// dropped (after the last '/' or '\\'), then blanks around it and a trailing
// DataExtension, and it is cut to the longest table name. Every table of a
// database lives in its own folder, so only this last part counts. Empty
// when what remains names no file of a folder: nothing, ".", ".." or a
// name holding a zero byte.
std::string RequestTableName(const std::string& Name, const std::string& DataExtension);

class TDataDirectory : public TSessionDataDirectory, public TDataDirectoryLocksOwner {
public:
  // A local database needs an initialised engine (else the host's database
  // error) and an existing folder (else the engine's error for it, 11010
  // when it is missing); it opens its lock file and takes the lock file's
  // read-only state (raising only for a damaged table list that another
  // process has open, 8961).
  TDataDirectory(TDataSession* Owner, const std::string& NewName, const std::string& NewDirectory);
  // Resets, then frees every statement, cursor and table, last first.
  ~TDataDirectory() override;
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  // -- Life and registry --------------------------------------------------------------

  void Reset(bool ResetCursors) override;
  void CheckCallbacks(void* NewClientData) override;
  // Registration of cursors and statements, which the database then owns.
  void AddDataCursor(TDirectoryCursor* Cursor);
  void RemoveDataCursor(TDirectoryCursor* Cursor);
  void AddQueryStatement(TDirectoryStatement* Statement);
  void RemoveQueryStatement(TDirectoryStatement* Statement);
  TDirectoryCursor* FindCursorByRemoteID(int32_t ID) const;
  void DecUseCount() {
    if (FUseCount > 0) --FUseCount;
  }
  // Binary search of the table registry; when not found, Index is where the
  // name belongs.
  bool FindDataTable(const std::string& TableName, size_t& Index) const;

  // -- Tables --------------------------------------------------------------------------------

  void ListTableNames(std::vector<std::string>& TableNameList, bool PartialDirectory);
  void ListTableNames(std::vector<std::string>& TableNames) override { ListTableNames(TableNames, false); }
  // Key: as TDataTable::CreateTable takes it.
  TDataTable* CreateDataTable(const std::string& NewTableName, int32_t NewLocaleID, uint16_t NewUserMajorVersion,
                              uint16_t NewUserMinorVersion, bool NewEncrypted, const std::string& NewPassword,
                              const std::string& NewDescription, int32_t NewIndexPageSize,
                              int32_t NewBlobBlockSize, int32_t NewLastAutoIncID, uint16_t NumberOfFields,
                              const TFieldDefinition* FieldDefinitions, uint8_t NumberOfIndexes,
                              std::span<const TIndexDefinition> IndexDefinitions, bool IsTemporary,
                              bool UseTemporaryFlag, bool IsResultSet, const TDataPassword* Key = nullptr);
  TDataTable* OpenDataTable(const std::string& ExistingTableName, const std::string& ExistingErrorTableName,
                            bool IsExclusive, bool IsTemporary, bool IsResultSet, bool IsSourceTable,
                            bool IsSystemOpen, bool DoHeaderChecks);
  void CloseDataTable(TDataTable* ExistingDataTable, bool FreeIfTemporary, bool IsResultSet, bool IsSourceTable,
                      bool IsSystemOpen);
  void CloseUnusedDataTables();
  void RenameDataTable(const std::string& ExistingTableName, TDataDirectory* NewDataDirectory,
                       const std::string& NewTableName, bool BackupExtensions);
  void DeleteDataTable(const std::string& ExistingTableName);
  bool DataTableExists(const std::string& SearchTableName, bool OpenOnly, bool IsTemporary);
  // A table name that no table of this database has: the name of a file this
  // call created (with the process id in it), so that no other thread or
  // process gets the same.
  std::string GetTempDataTableName();
  // The existing file of this database that FileName (a path in its folder)
  // names, table names comparing case-insensitively: FileName itself when it
  // exists, else the one file whose name differs only in letter case (the
  // lowest in byte order), else "". Local databases only.
  std::string FindTableFile(const std::string& FileName);
  // The same for several files of the folder, with at most one scan, which
  // only a missing one of the first Deciding files calls for (without it a
  // missing file becomes "").
  void FindTableFiles(std::vector<std::string>& FileNames, size_t Deciding);
  // 13060 when a table file other than Own (the file of the table being
  // renamed) already answers to FileName.
  void CheckNoOtherTable(const std::string& FileName, const std::string& Own, const std::string& TableName);
  void CheckNotReadOnly(const std::string& TableName);
  // 11013 for a name that names no table of a folder once its folder part
  // is gone (see RequestTableName).
  void CheckTableName(const std::string& TableName);

  // -- Transactions --------------------------------------------------------------------------

  void StartTransaction(bool NoRemoteCall, const std::vector<std::string>* TablesList);
  // A failed commit leaves the transaction active with all its locks and
  // unwritten changes: the caller may commit again or roll back. Once every
  // table is written the commit has succeeded: a lock it then fails to let
  // go (or a table it fails to close) is kept, and raised by the next start,
  // commit or rollback of this database instead (a start or commit then
  // does nothing else; a rollback rolls back first).
  void CommitTransaction(bool ForceFlush, bool ReleaseLocks, bool NoRemoteCall);
  void RollbackTransaction(bool NoRemoteCall);
  void CheckTransaction();

  // -- Callbacks -----------------------------------------------------------------------------

  void SetSteppedProgressCallback(void* ClientData, pSteppedProgressCallback Callback);
  void SetLogCallback(void* ClientData, pLogCallback Callback);
  void DoSteppedProgress(const std::string& StepText, uint16_t PercentDone);
  void DoLog(const std::string& LogMessage);

  // -- Remote forwarding ---------------------------------------------------------------------

  void StartRemoteRequest();
  void EndRemoteRequest();
  void SetRequestCode(uint16_t Code);
  void BeginPack();
  void Pack(const void* Buffer, int32_t Size);
  void PackString(const std::string& Value);
  void EndPack();
  void Send();
  // Waits for the reply, handing progress and log callbacks to this
  // database's callbacks on the way.
  void Receive();
  void SendReceive();
  int32_t Unpack(void* Buffer, int32_t Size);
  int32_t UnpackString(std::string& Value);
  void CheckForConnection();
  void CheckForException();

  // -- Backup and restore (storage/backup.cpp) -------------------------------------------------

  // The chosen tables into one backup file, their files stored as they are
  // (Compression 0) or compressed at that zlib level. Errors end in the
  // failure log line and false; only the commit of an active transaction,
  // and remotely the request itself, raise.
  bool Backup(const std::string& BackupName, const std::string& BackupDescription, uint8_t Compression,
              const std::vector<std::string>& BackupTables, bool SendProgress, bool SendLog);
  // The header of a backup file; false on any error.
  bool BackupInfo(const std::string& BackupName, std::string& BackupDescription, TDateTime& BackupDateTime,
                  std::vector<std::string>& BackupTables);
  // The listed tables that the backup holds. Each table is written under
  // temporary names first and replaces the old one only when all its files
  // are complete; a section whose names are not plain table file names is
  // reported in the log and skipped.
  bool Restore(const std::string& BackupName, const std::vector<std::string>& BackupTables, bool SendProgress,
               bool SendLog);
  // The folders where a server lets its clients' backups and restores name
  // backup files (the server sets them from its settings); none: only this
  // database's own folder.
  void SetBackupFolders(std::vector<std::string> Folders) { FBackupFolders = std::move(Folders); }
  const std::vector<std::string>& BackupFolders() const { return FBackupFolders; }

  // -- Properties and what the lock file asks --------------------------------------------------

  std::string GetDirectory() override { return FDirectory; }
  bool GetInMemory() override;
  std::string GetProperDataDirectoryName() override;
  // The same name without a copy (valid while the directory's name and
  // folder stay as they are), for errors made row by row.
  std::string_view ProperDataDirectoryName() const;
  TDataSession* DataSession() const { return FDataSession; }
  // Asked on every step of a cursor, so kept inline.
  bool IsRemote() const { return FDataSession != nullptr && FDataSession->FIsRemote; }
  bool IsEncrypted() const;
  bool Connected() const;
  int64_t RemoteEngineVersion() const;
  int32_t RemoteEngineBuildNumber() const;
  uint16_t ProgressPercent() const;
  bool ReadOnly() const { return FReadOnly; }
  bool InMemory() { return GetInMemory(); }
  TDataDirectoryLocks* Locks() const { return FLocks.get(); }
  const std::vector<TDataTable*>& DataTableList() const { return FDataTableList; }
  const std::vector<TDataTable*>& TransactionDataTableList() const { return FTransactionDataTableList; }
  bool HasOpenTables() const { return !FDataTableList.empty(); }
  bool InTransaction() const { return FInTransaction; }
  bool RestrictedTransaction() const { return FRestrictedTransaction; }
  bool SuppressTriggers() const { return FSuppressTriggers; }
  void SetSuppressTriggers(bool Value) { FSuppressTriggers = Value; }
  uint32_t ServerRights() const { return FServerRights; }
  void SetServerRights(uint32_t Value) { FServerRights = Value; }
  TObject* CallbackDatabaseObject() const { return FCallbackDatabaseObject.get(); }
  void SetCallbackDatabaseObject(std::unique_ptr<TObject> Value) { FCallbackDatabaseObject = std::move(Value); }
  // A failure of what follows changes already written (the release of a
  // write's locks): kept, the first one only, for the next operation of the
  // database, never reported as the write's result (a caller that retried
  // would write twice).
  void KeepFailure(std::exception_ptr Failure) {
    if (!FKeptCommitFailure) FKeptCommitFailure = std::move(Failure);
  }
  // Raises, once, the failure a commit or a write kept after its changes
  // were written.
  // The commit of several tables whose commits are synced, whole or not at
  // all: raises when nothing was committed (every table put back); once
  // the commit file is durable, answers what failed after.
  std::exception_ptr CommitShared(const std::vector<TDataTable*>& Tables);
  void RaiseKeptCommitFailure();

private:
  [[noreturn]] void RaiseDatabaseError(uint16_t Code, const std::string& TableName = "");
  // The table name of a request (RequestTableName with the data or the
  // temporary data extension); 11013 when it names no table.
  std::string PlainTableName(const std::string& TableName, bool IsTemporary);
  void InsertDataTable(TDataTable* Table);
  void RemoveDataTable(TDataTable* Table);
  void FreeDataTable(TDataTable* Table);
  // Closes a table kept open by the database for a rename or delete.
  void CloseKeptOpenTable(TDataTable* Table);
  void RollbackTables(const std::vector<TDataTable*>& Tables);
  void RunTrigger(uint8_t TriggerType, const std::vector<std::string>* Tables);
  // Packs the database handle after CheckForConnection and the request code.
  void BeginRequest(uint16_t Code);

  std::unique_ptr<TDataDirectoryLocks> FLocks;
  bool FFreeing = false;
  std::vector<TDataTable*> FDataTableList;
  std::vector<TDataTable*> FTransactionDataTableList;
  std::vector<TDirectoryCursor*> FDataCursorList;
  std::vector<TDirectoryStatement*> FQueryStatementList;
  bool FInTransaction = false;
  bool FRestrictedTransaction = false;
  // What a commit or a write failed to do after its changes were written.
  std::exception_ptr FKeptCommitFailure;
  bool FSuppressTriggers = false;
  uint32_t FServerRights = 0;
  pSteppedProgressCallback FSteppedProgressCallback = nullptr;
  void* FSteppedProgressClientData = nullptr;
  pLogCallback FLogCallback = nullptr;
  void* FLogClientData = nullptr;
  std::unique_ptr<TObject> FCallbackDatabaseObject;

  // Backup and restore.
  bool RemoteBackup(const std::string& BackupName, const std::string& BackupDescription, uint8_t Compression,
                    const std::vector<std::string>& BackupTables, bool SendProgress, bool SendLog);
  bool RemoteBackupInfo(const std::string& BackupName, std::string& BackupDescription, TDateTime& BackupDateTime,
                        std::vector<std::string>& BackupTables);
  bool RemoteRestore(const std::string& BackupName, const std::vector<std::string>& BackupTables,
                     bool SendProgress, bool SendLog);
  // 11013 for a backup file outside the backup folders, in a server's
  // session only.
  void CheckBackupPath(const std::string& BackupName);
  std::vector<std::string> FBackupFolders;
};

// Makes the session's database list open databases of this kind.
void InstallDataDirectoryFactory();

}  // namespace qorvel
