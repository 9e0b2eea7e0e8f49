// The shared state of one open table within one open database object: the
// table's data, index and BLOB files with their headers and caches, its entry
// in the lock file, the record, table and semaphore locks this database
// object holds, its part in a transaction and the password that deciphers it.
// Every cursor of the table in that database works through the same object;
// the database registers it and decides when it is freed.
//
// A table of a remote database opens no files and takes no file locks: it
// keeps what the server reports about the table and the lock bookkeeping of
// the client's cursors.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "engine/passwords.h"
#include "foundation/bitmap.h"
#include "foundation/md5.h"
#include "host/datetime.h"
#include "host/object.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"
#include "storage/tablejournal.h"
#include "storage/tableundo.h"
#include "storage/tablefileowner.h"

namespace qorvel {

class TDataDirectory;
class TDataSession;
class TDataTableLocks;
class TRecord;
class TPage;

class TDataTable : public TObject, public TTableFileOwner {
public:
  explicit TDataTable(TDataDirectory* Owner);
  // Closes the table (releasing every lock this object holds on it).
  ~TDataTable() override;
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // -- Life --------------------------------------------------------------------------

  void Reset() {}
  // Opens the three files (the index file is recreated with its defaults
  // when it is missing), registers the table in the lock file and reads the
  // headers under the table read lock. Unless SystemOpen the use count rises.
  void OpenTable(bool SystemOpen, bool DoHeaderChecks);
  // Lowers the use count (unless SystemOpen) and, when the table is no longer
  // used nor in a transaction, releases its locks and closes its files
  // (unless the database keeps its shared tables open).
  void CloseTable(bool FreeIfTemporary, bool SystemOpen);
  // Creates the three files on a table object marked exclusive; a failure
  // deletes the files it created. IndexDefinitions holds the primary index
  // and the NumberOfIndexes secondary ones from slot 0 on, and the text
  // index in the last slot when it has all of them; empty: the default
  // indexes. Fewer than the count raise 9487 before anything is created.
  // With Key an encrypted table takes that key (the one an open table
  // holds: its digest and cipher state) instead of one made from
  // NewPassword, so that a rebuilt copy of an encrypted table opens with
  // the same password without its text ever being at hand; the session's
  // password list is left alone then.
  void CreateTable(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                   bool NewEncrypted, const std::string& NewPassword, const std::string& NewDescription,
                   int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncID,
                   uint16_t NumberOfFields, const TFieldDefinition* FieldDefinitions, uint8_t NumberOfIndexes,
                   std::span<const TIndexDefinition> IndexDefinitions, bool UseTemporaryFlag, bool IsResultSet,
                   const TDataPassword* Key = nullptr);
  // Local tables whose files are closed.
  void DeleteTable();
  void RenameTable(TDataDirectory* NewDataDirectory, const std::string& NewTableName, bool BackupExtensions);
  void AssignTableParams(bool UseTemporaryFlag, bool IsResultSet);
  void CreateDefaultIndexDefinitions();
  // The text-index slot of a table without a text index.
  static TIndexDefinition DefaultTextIndexDefinition();
  void EmptyTable();
  void EmptyIndex();
  void InternalBackupIndex(TDataDirectory* TempDataDirectory);
  void InternalRestoreIndex(TDataDirectory* TempDataDirectory, bool RemoveOnly, bool RemoveBackup);

  void IncUseCount() { ++FUseCount; }
  void DecUseCount() {
    if (FUseCount > 0) --FUseCount;
  }
  void IncClientUseCount() { ++FClientUseCount; }
  void DecClientUseCount() {
    if (FClientUseCount > 0) --FClientUseCount;
  }

  // -- Remote information -------------------------------------------------------------

  void UnpackStaticTableInfo();
  void UnpackVariableTableInfo();
  // The next value of the session's reply.
  int32_t Unpack(void* Buffer, int32_t Size);
  int32_t UnpackString(std::string& Text);
  void LocalUnpackVariableTableInfo(int32_t NumRecords, int32_t LastAutoIncID, TDateTime LastUpdated,
                                    int32_t RecordCount);

  // -- Locks -------------------------------------------------------------------------------

  // True when the acquisition found a change by another process (the cached
  // blocks are dropped then).
  bool ReadLockTable();
  void ReadUnlockTable();
  // A statement's read hold (storage/statementread.h): inside one, a read
  // unlock under strict change detection keeps the table read lock, and with
  // it the cache known current, until the hold ends it (EndStatementRead).
  // A write lock's region covers the read byte, so every write lock of the
  // table or its database gives a kept lock back first (YieldStatementRead;
  // the write lock then looks for changes itself).
  void EndStatementRead();
  void YieldStatementRead();
  bool KeepsStatementRead() const { return FStatementReadSession != nullptr; }
  bool WriteLockTable();
  void WriteUnlockTable();
  // True when change detection found a change. The table read lock that a
  // local lock attempt takes stays held; the cursor releases it.
  bool LockRecord(int32_t RecordToLock);
  void UnlockRecord(int32_t RecordToUnlock);
  // Inside a transaction a released record lock stays until the transaction
  // ends, so that no other process changes what the transaction depends on.
  // A write refused before it changed anything depends on nothing: when its
  // record's lock is one this transaction took on a record it held no lock
  // on before and has not changed, RefuseRecordLock has the next
  // UnlockRecord of it release the byte at once. KeepRecordLock tells that
  // the record is being changed: its lock stays until the transaction ends.
  void RefuseRecordLock(int32_t RecordNum);
  void KeepRecordLock(int32_t RecordNum);
  void UnlockAll(bool TransactionLocks);
  bool LockTable();
  void UnlockTable();
  bool LockSemaphore(int32_t SemaphoreToLock);
  bool UnlockSemaphore(int32_t SemaphoreToUnlock);
  void UnlockAllSemaphores();
  bool CheckForRecordLock(int32_t RecordNum) const;
  bool CheckForTransactionRecordLock(int32_t RecordNum) const;
  bool RecordIsLocked(int32_t RecordNum) const { return RecordNum != 0 && CheckForRecordLock(RecordNum); }
  bool TableIsLocked() const { return FTableLock; }
  bool SemaphoreIsLocked(int32_t Semaphore) const;
  // Re-reads the data header; when its update stamp changed, drops every
  // cached block and re-reads the index and BLOB headers. True on a change.
  bool PerformChangeDetection();

  // -- Transactions ---------------------------------------------------------------------

  void StartTransaction();
  // A failed flush keeps the table in the transaction with its locks and its
  // unwritten buffers, so that the commit can be retried or rolled back.
  // Once written the commit stands: a lock it then fails to let go is
  // answered (null when none), not raised.
  [[nodiscard]] std::exception_ptr CommitTransaction(bool ForceFlush, bool ReleaseLocks);
  // Ends a transaction whose changes a commit that kept the locks has just
  // written: nothing is left to write, so nothing here takes a lock or can
  // be refused one (a refusal would report a failure for changes already in
  // the files, which a rollback no longer takes back). Lets the locks go.
  void EndCommittedTransaction();
  void RollbackTransaction();

  // -- A commit over several tables --------------------------------------------------------------
  // The commit of a transaction over several tables on disk, whole or not
  // at all (TDataDirectory::CommitTransaction drives it, keeping the locks):
  // every table prepares its part, writes its journal, then the commit file
  // names them all, and only then is each finished in place.
  // Whether this table's commit can be a part: a transaction of a table on
  // disk whose commit is synced.
  bool JoinsSharedCommit(bool ForceFlush);
  // Begins the table's commit and takes its changes into its journal; true
  // when there are any. A failure leaves the transaction as it was.
  bool PreparePart();
  // Writes the part's journal (naming CommitFile; empty for a commit that
  // is this table's alone) and its blocks past the files' ends. A failure
  // leaves the table as prepared and put back (AbandonPart with Begun).
  TCommitPart WritePart(const std::string& CommitFile);
  enum class TPartState { Begun, Captured, Written };
  // Puts a part back before the commit file was written: the files are as
  // they were and the transaction stays, for a retry or a rollback.
  void AbandonPart(TPartState State);
  // After the commit file: writes a written part in place and ends the
  // commit as CommitTransaction does. A failure then is answered, not
  // raised: the commit stands, and the journal finishes it later.
  [[nodiscard]] std::exception_ptr FinishPart(bool Written);
  // The commit file of a commit whose first part is this table.
  std::string CommitFileName() const;

  // -- Buffers and headers ------------------------------------------------------------------

  // Writes the BLOB blocks, then the index pages, then the records, then the
  // headers with the data header last. A synced flush (forced flushing, or
  // ForceOSFlush) of a table on disk goes through the table's journal and
  // so is whole or absent after a crash; when any flush of a table on disk
  // fails nothing of it is lost (the blocks and headers stay changed for
  // the next flush) and what it had written in place is put back, so that
  // the files are as they were before it.
  void FlushBuffers(bool AdjustBuffers, bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader,
                    bool ForceOSFlush);
  // Inline: an exclusive table's every write stamps its headers.
  void UpdateHeaderStamps(bool UpdateDataHeader, bool UpdateIndexHeader, bool UpdateBlobHeader) {
    if (UpdateDataHeader && FDataFile->IsOpen()) FDataFile->UpdateHeaderStamp();
    if (UpdateIndexHeader && FIndexFile->IsOpen()) FIndexFile->UpdateHeaderStamp();
    if (UpdateBlobHeader && HasBlobs() && FBlobFile->IsOpen()) FBlobFile->UpdateHeaderStamp();
  }
  void FreeBuffers(bool AdjustBuffers, bool ReadHeaders, bool ReadIndexes);
  void FlushOSBuffers();
  void ReadHeaders();
  void CheckHeaders();
  void RepairHeaders(TCacheClient* DataCursor, bool VerifyOnly, bool& DataValid, bool& IndexValid,
                     bool& BlobValid);
  void ClearHeaders();
  void ClearIndexHeader();
  void UpdateDataHeader(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                        bool NewEncrypted, const std::string& NewPassword, const std::string& NewDescription,
                        int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncID);
  void GetDataHeader(TDataHeader& Header) const { FDataFile->GetHeader(Header); }
  void GetIndexHeader(TIndexHeader& Header) const { FIndexFile->GetHeader(Header); }
  void GetBlobHeader(TBlobHeader& Header) const {
    if (GetBlobFieldCount() > 0) FBlobFile->GetHeader(Header);
  }

  // -- Records, pages and blocks --------------------------------------------------------------

  bool GetRecord(TCacheClient* DataCursor, int32_t RecordNum, bool ReadAhead, uint8_t Direction,
                 TRecord*& RecordToGet);
  void PutRecord(TRecord* RecordToRelease);
  std::unique_ptr<TRecord> CreateRecord();
  bool GetPage(TCacheClient* DataCursor, uint8_t DefinitionPos, int32_t PageNum, TPage*& PageToGet);
  void PutPage(TPage* PageToRelease);
  std::unique_ptr<TPage> CreatePage(uint8_t IndexPos);
  bool GetBlock(TCacheClient* DataCursor, int32_t BlockNum, bool ReadAhead, uint8_t Direction,
                TBlock*& BlockToGet);
  void PutBlock(TBlock* BlockToRelease);

  // -- Encryption and passwords ---------------------------------------------------------------

  void Encrypt(void* Buffer, int32_t Size) override;
  void Decrypt(void* Buffer, int32_t Size) override;
  void VerifyDigest(const TMD5Digest& Digest) override;
  TMD5Digest GetDigestForPassword(const std::string& Password);
  TDataPassword* CheckForDigest(const TMD5Digest& Digest);
  TDataPassword* GetDataPassword(const std::string& Password);
  bool AskForPassword();

  // -- What the table files ask ------------------------------------------------------------------

  std::string GetTableName() override { return ProperTableName(); }
  std::string GetProperDataDirectoryName() override;
  bool GetInTransaction() override { return FInTransaction; }
  bool GetWrittenTo() override { return FWrittenTo; }
  void SetWrittenTo() override { FWrittenTo = true; }
  bool GetForceBufferFlush() override;

  // -- Properties -------------------------------------------------------------------------------

  TDataDirectory* DataDirectory() const { return FDataDirectory; }
  TDataSession* DataSession() const;
  bool IsRemote() const;
  bool Connected() const;
  TDataFile& DataFile() { return *FDataFile; }
  TIndexFile& IndexFile() { return *FIndexFile; }
  TBlobFile& BlobFile() { return *FBlobFile; }
  uint16_t UseCount() const { return FUseCount; }
  uint16_t ClientUseCount() const { return FClientUseCount; }
  const std::string& TableName() const { return FTableName; }
  void SetTableName(const std::string& Value) { FTableName = Value; }
  const std::string& ErrorTableName() const { return FErrorTableName; }
  void SetErrorTableName(const std::string& Value) { FErrorTableName = Value; }
  std::string ProperTableName() const { return FErrorTableName.empty() ? FTableName : FErrorTableName; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool MarkedReadOnly() const { return FMarkedReadOnly; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  bool IsOpen() const { return FIsOpen; }
  bool MissingIndex() const { return FMissingIndex; }
  // Once the automatic primary index is rebuilt over the recreated file.
  void ClearMissingIndex() { FMissingIndex = false; }
  bool InTransaction() const { return FInTransaction; }
  bool WrittenTo() const { return FWrittenTo; }
  TDataTableLocks* DataTableLocks() const { return FDataTableLocks; }
  TDataPassword& DataPassword() { return *FDataPassword; }

  // Forwarders to the data header and field definitions.
  int32_t GetRecordCount() const { return FDataFile->GetRecordCount(); }
  void SetRecordCount(int32_t Value) { FDataFile->SetRecordCount(Value); }
  void IncRecordCount() { FDataFile->IncRecordCount(); }
  void DecRecordCount() { FDataFile->DecRecordCount(); }
  uint16_t GetFieldCount() const { return FDataFile->GetFieldCount(); }
  uint16_t GetBlobFieldCount() const { return FDataFile->GetBlobFieldCount(); }
  int32_t GetBlobBlockSize() const { return FDataFile->GetBlobBlockSize(); }
  int32_t GetIndexPageSize() const { return FDataFile->GetIndexPageSize(); }
  int32_t GetLocaleID() const { return FDataFile->GetLocaleID(); }
  uint16_t GetUserMajorVersion() const { return FDataFile->GetUserMajorVersion(); }
  uint16_t GetUserMinorVersion() const { return FDataFile->GetUserMinorVersion(); }
  uint8_t GetVersionNum() const { return FDataFile->GetVersionNum(); }
  std::string GetDescription() const { return FDataFile->GetDescription(); }
  TDateTime GetLastUpdated() const { return FDataFile->GetLastUpdated(); }
  bool GetEncrypted() const { return FDataFile->GetEncrypted(); }
  int32_t GetLastRecordID() const { return FDataFile->GetLastRecordID(); }
  void SetLastRecordID(int32_t Value) { FDataFile->SetLastRecordID(Value); }
  int32_t GetNextRecordID() { return FDataFile->GetNextRecordID(); }
  int32_t GetLastAutoIncID() const { return FDataFile->GetLastAutoIncID(); }
  void SetLastAutoIncID(int32_t Value) { FDataFile->SetLastAutoIncID(Value); }
  int32_t GetLastBlobSignature() const { return FDataFile->GetLastBlobSignature(); }
  void SetLastBlobSignature(int32_t Value) { FDataFile->SetLastBlobSignature(Value); }
  int32_t GetNextBlobSignature() { return FDataFile->GetNextBlobSignature(); }
  int32_t GetNextFreeRecordNumber() const { return FDataFile->GetNextFreeRecordNumber(); }
  void SetNextFreeRecordNumber(int32_t Value) { FDataFile->SetNextFreeRecordNumber(Value); }
  TFieldDefinition* GetFieldDefinitionByPos(uint16_t Pos) { return FDataFile->GetFieldDefinitionByPos(Pos); }
  void UpdateFieldDefinitionByPos(uint16_t Pos, const TFieldDefinition& Definition) {
    FDataFile->UpdateFieldDefinitionByPos(Pos, Definition);
  }
  TFieldDefinition* GetFieldDefinitionByNumber(uint16_t Number) {
    return FDataFile->GetFieldDefinitionByNumber(Number);
  }
  TFieldDefinition* GetFieldDefinitionByName(const std::string& Name) {
    return FDataFile->GetFieldDefinitionByName(Name);
  }
  uint16_t GetFieldNumber(const std::string& Name) { return FDataFile->GetFieldNumber(Name); }

  // Forwarders to the index header and definitions.
  uint8_t GetIndexCount() const { return FIndexFile->GetIndexCount(); }
  void SetIndexCount(uint8_t Value) { FIndexFile->SetIndexCount(Value); }
  bool GetAutoPrimaryIndex() const { return FIndexFile->GetAutoPrimaryIndex(); }
  TIndexDefinition& GetIndexDefinition(int Pos) { return FIndexFile->GetIndexDefinition(Pos); }
  void SetIndexDefinition(int Pos, const TIndexDefinition& Definition) {
    FIndexFile->SetIndexDefinition(Pos, Definition);
  }
  void UpdateIndexDefinition(int Pos, const TIndexDefinition& Definition) {
    FIndexFile->UpdateIndexDefinition(Pos, Definition);
  }
  bool IndexExists(const std::string& Name) const { return FIndexFile->IndexExists(Name); }
  void AddPrimaryIndex(const TIndexDefinition& Definition) { FIndexFile->AddPrimaryIndex(Definition); }
  void AddSecondaryIndex(const TIndexDefinition& Definition) { FIndexFile->AddSecondaryIndex(Definition); }
  void DeleteIndex(int Pos, bool AdjustIndexDefinitions) { FIndexFile->DeleteIndex(Pos, AdjustIndexDefinitions); }
  int32_t GetRootPageNumber(int Pos) const { return FIndexFile->GetRootPageNumber(Pos); }
  void SetRootPageNumber(int Pos, int32_t Value) { FIndexFile->SetRootPageNumber(Pos, Value); }
  int32_t GetDataRootPageNumber(int Pos) const { return FIndexFile->GetDataRootPageNumber(Pos); }
  void SetDataRootPageNumber(int Pos, int32_t Value) { FIndexFile->SetDataRootPageNumber(Pos, Value); }
  int32_t GetNextFreePageNumber() const { return FIndexFile->GetNextFreePageNumber(); }
  void SetNextFreePageNumber(int32_t Value) { FIndexFile->SetNextFreePageNumber(Value); }

  // Forwarders to the BLOB header.
  int32_t GetNextFreeBlockNumber() const { return FBlobFile->GetNextFreeBlockNumber(); }
  void SetNextFreeBlockNumber(int32_t Value) { FBlobFile->SetNextFreeBlockNumber(Value); }

  // The cached headers' update stamps (the BLOB stamp 0 without BLOB fields).
  // A shared cursor compares them on every navigation and write: the calls
  // name the files' own readers, so they inline instead of going through
  // the buffered file's virtual one.
  int32_t GetLastDataUpdateStamp() const { return FDataFile->TDataFile::GetLastUpdateStamp(); }
  int32_t GetLastIndexUpdateStamp() const { return FIndexFile->TIndexFile::GetLastUpdateStamp(); }
  int32_t GetLastBlobUpdateStamp() const {
    return GetBlobFieldCount() > 0 ? FBlobFile->TBlobFile::GetLastUpdateStamp() : 0;
  }

  // Cache geometry and statistics.
  int32_t GetRecordSize() const { return FDataFile->GetIOBlockSize(); }
  int32_t GetPhysicalRecordsUsed() const { return FDataFile->GetIOBlocksUsed(); }
  int32_t GetPhysicalPagesUsed() const { return FIndexFile->GetIOBlocksUsed(); }
  int32_t GetPhysicalBlocksUsed() const { return FBlobFile->GetIOBlocksUsed(); }
  int32_t GetRecordBufferSize() const { return FDataFile->GetBufferSize(); }
  int32_t GetIndexPageBufferSize() const { return FIndexFile->GetBufferSize(); }
  int32_t GetBlobBlockBufferSize() const { return FBlobFile->GetBufferSize(); }
  int64_t GetDataFileSize() const { return FDataFile->GetFileSize(); }
  int64_t GetIndexFileSize() const { return FIndexFile->GetFileSize(); }
  int64_t GetBlobFileSize() const { return GetBlobFieldCount() > 0 ? FBlobFile->GetFileSize() : 0; }
  uint32_t GetDataCacheHits() const { return FDataFile->CacheHits(); }
  uint32_t GetDataCacheMisses() const { return FDataFile->CacheMisses(); }
  uint32_t GetDataReads() const { return FDataFile->Reads(); }
  uint32_t GetDataWrites() const { return FDataFile->Writes(); }
  uint32_t GetIndexCacheHits() const { return FIndexFile->CacheHits(); }
  uint32_t GetIndexCacheMisses() const { return FIndexFile->CacheMisses(); }
  uint32_t GetIndexReads() const { return FIndexFile->Reads(); }
  uint32_t GetIndexWrites() const { return FIndexFile->Writes(); }
  uint32_t GetBlobCacheHits() const { return FBlobFile->CacheHits(); }
  uint32_t GetBlobCacheMisses() const { return FBlobFile->CacheMisses(); }
  uint32_t GetBlobReads() const { return FBlobFile->Reads(); }
  uint32_t GetBlobWrites() const { return FBlobFile->Writes(); }

private:
  [[noreturn]] void RaiseTableError(uint16_t Code) const;
  // Retries an attempt with the session's lock retries and wait.
  template <class TAttempt>
  bool RetryWithSessionSettings(TAttempt&& Attempt);
  // The index file was missing at open: create it with the default
  // definitions, under the lock-file write lock, unless it appeared
  // meanwhile.
  void RecreateIndexFile();
  // Closes and deletes each file of a failed creation that exists.
  void DiscardCreatedFiles();
  bool HasBlobs() const { return FDataFile->IsOpen() && GetBlobFieldCount() > 0; }
  bool IsLocal() const { return !IsRemote(); }
  void SetRecordLockBit(int32_t RecordNum);
  static void GrowLockBits(TDataBitmap& Bits, int32_t RecordNum);
  static void SetLockBit(TDataBitmap& Bits, int32_t RecordNum);
  static void ClearLockBit(TDataBitmap& Bits, int32_t RecordNum);
  static bool LockBit(const TDataBitmap& Bits, int32_t RecordNum);
  // The lock byte of a record appended inside a transaction, taken from the
  // bytes held for the appends to come, or with the next ones beyond the
  // table's records in one call; false when neither applies or the bytes
  // are not to be had (then the byte is locked on its own).
  bool TakeAppendLock(int32_t RecordNum);
  // Gives back the bytes held for appends that did not come.
  void ReleaseAppendLocks();
  // Whether synced flushes go through the journal: tables on disk.
  bool UsesJournal() const;
  // The write sequence of a flush; with Sync each group is synced before the
  // next is written.
  void WriteChanges(bool Sync, bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader);
  void JournaledFlush(bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader);
  // The steps of a journaled flush. Capture takes the changes into the
  // journal (false: there are none); Write makes the journal durable (a
  // part of a commit over several tables with CommitFile) and writes the
  // blocks past the files' ends; Apply writes in place and cuts the
  // journal. A failure of Write or Apply puts the files back and keeps the
  // changes for the retry; one of Apply when Decided (the commit file has
  // made the commit) leaves the journal to be replayed instead.
  bool CaptureJournaledFlush(bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader);
  void WriteJournaledFlush(const std::string& CommitFile);
  void ApplyJournaledFlush(bool Decided);
  // Requeues what the journal took and forgets it.
  void DropJournaledFlush();
  // The end of a commit: failed (the transaction stays) or written.
  void FailedCommit(bool Restricted);
  std::exception_ptr CommitWritten(bool Restricted, bool ReleaseLocks);
  bool SharedCommitRestricted() const;
  // After the journal was written: drops the flush, puts the files back
  // and cuts the journal (or leaves it pending when that fails).
  void UndoJournaledFlush();
  // A flush without a sync of a table on disk: it writes in place, keeping
  // what it overwrites, and a failure puts the files back as they were.
  void UndoableFlush(bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader);
  // A flush that failed: every block and header it had written or taken is
  // changed again, and the headers' stamps are put back.
  void RequeueFlushed(const TFlushedWrites& Writes, const uint32_t* Stamps, bool FieldsDirty, bool IndexesDirty);
  // Before anything else is written: a failed flush whose files could not
  // be put back at once is put back now, and a journal that the table was
  // put back from is cut; a committed journal left by a failed flush is
  // written in place.
  void SettleFailedFlush();
  // Before the files open: a journal left by a flush that did not finish is
  // replayed (when committed) or dropped, under the table's write lock.
  void RecoverJournal();
  // With the journal open: replays or drops what it holds.
  void RecoverOpenJournal();

  TDataDirectory* FDataDirectory;
  uint16_t FUseCount = 0;
  uint16_t FClientUseCount = 0;
  std::string FTableName;
  std::string FErrorTableName;
  bool FIsOpen = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FMarkedReadOnly = false;
  bool FTemporary = false;
  TDataTableLocks* FDataTableLocks = nullptr;
  // The session whose statement read hold keeps this table's read lock.
  TDataSession* FStatementReadSession = nullptr;
  bool KeepForStatement();
  // Whether the data header's update stamp on disk differs from the cached
  // one (one read of the header).
  bool StoredStampChanged();
  void ForgetStatementRead();
  TDataBitmap FRecordLocks;
  TDataBitmap FTransactionRecordLocks;
  // Record locks taken inside the transaction on records it held no lock on
  // before and has not changed; and of those, the ones whose write was
  // refused (released at once by their unlock).
  TDataBitmap FNewRecordLocks;
  TDataBitmap FRefusedRecordLocks;
  // Inside a transaction no other process writes the table, so no one else
  // has a use for the lock bytes of records beyond its last one: the bytes
  // of records FAppendLockFirst .. FAppendLockLast are held (each as a lock
  // of its own) for this object's next appends and are none of its record
  // locks yet. FAppendLockRun is how many the next call takes.
  int32_t FAppendLockFirst = 1;
  int32_t FAppendLockLast = 0;
  int32_t FAppendLockRun = 0;
  bool FTableLock = false;
  bool FTransactionTableLock = false;
  TDataBitmap FSemaphoreLocks;
  std::unique_ptr<TDataFile> FDataFile;
  std::unique_ptr<TIndexFile> FIndexFile;
  std::unique_ptr<TBlobFile> FBlobFile;
  std::unique_ptr<TTableJournal> FJournal;
  // A journaled flush failed after its journal was committed: the next
  // flush, synced or not, first replays it, unless FJournalUndone tells
  // that the files were put back as they were before it (then the journal
  // is cut instead).
  bool FJournalPending = false;
  bool FJournalUndone = false;
  // What the flush under way has overwritten; outside a flush, what a
  // failed flush overwrote when putting it back failed too.
  TTableUndo FUndo;
  // The stamps and marks of the journaled flush under way, for the requeue
  // of a flush that fails.
  uint32_t FFlushStamps[3] = {};
  bool FFlushFieldsDirty = false;
  bool FFlushIndexesDirty = false;
  bool FMissingIndex = false;
  bool FInTransaction = false;
  bool FWrittenTo = false;
  std::unique_ptr<TDataPassword> FDataPassword;
  // The cipher state of a remote table's password, which no session
  // password object owns.
  std::unique_ptr<TDataPassword> FRemotePassword;
};

}  // namespace qorvel
