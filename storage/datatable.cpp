#include "storage/datatable.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/oserror.h"
#include "foundation/platform.h"
#include "storage/datadirectory.h"
#include "storage/directorylocks.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/tablelocks.h"

namespace qorvel {

namespace {

constexpr int32_t InitialLockBits = 8192;

// The error code of an engine error, 0 for anything else.
uint16_t EngineErrorCode(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  } catch (...) {
    return 0;
  }
}

// The name with Extension in place of a trailing OldExtension, or appended.
std::string WithExtension(const std::string& Name, const std::string& OldExtension, const std::string& Extension) {
  if (!OldExtension.empty() && Name.size() >= OldExtension.size() &&
      OSCompareFileNames(Name.substr(Name.size() - OldExtension.size()), OldExtension) == 0)
    return Name.substr(0, Name.size() - OldExtension.size()) + Extension;
  return Name + Extension;
}

std::string WithoutFolder(const std::string& Name) {
  const size_t Slash = Name.find_last_of('/');
  return Slash == std::string::npos ? Name : Name.substr(Slash + 1);
}

}  // namespace

TDataTable::TDataTable(TDataDirectory* Owner) : FDataDirectory(Owner) {
  FDataPassword = std::make_unique<TDataPassword>(Owner != nullptr ? Owner->DataSession() : nullptr);
  FRecordLocks.SetBitCount(InitialLockBits);
  FTransactionRecordLocks.SetBitCount(InitialLockBits);
  FSemaphoreLocks.SetBitCount(static_cast<int32_t>(std::max<int64_t>(DataEngine()->FSemaphoreLockRange, 1024)));
  FDataFile = std::make_unique<TDataFile>(*this);
  FIndexFile = std::make_unique<TIndexFile>(*this, *FDataFile);
  FBlobFile = std::make_unique<TBlobFile>(*this, *FDataFile);
  FJournal = std::make_unique<TTableJournal>();
}

TDataTable::~TDataTable() {
  try {
    if (FIsOpen) {
      // Whatever a transaction left unwritten is dropped, not written.
      if (FInTransaction && IsLocal()) FreeBuffers(false, false, false);
      FInTransaction = false;
      FUseCount = 0;
      CloseTable(true, true);
    }
  } catch (...) {
    // A destructor cannot report; the files close below regardless.
  }
  ForgetStatementRead();
  FBlobFile.reset();
  FIndexFile.reset();
  FDataFile.reset();
}

TDataSession* TDataTable::DataSession() const { return FDataDirectory->DataSession(); }
bool TDataTable::IsRemote() const { return FDataDirectory->IsRemote(); }
bool TDataTable::Connected() const { return FDataDirectory->Connected(); }
std::string TDataTable::GetProperDataDirectoryName() { return FDataDirectory->GetProperDataDirectoryName(); }
bool TDataTable::GetForceBufferFlush() {
  // A temporary table (a statement's result) is removed when it is closed
  // and never read back after a crash: forcing its writes to the disk
  // would only cost a sync at every statement run.
  if (FTemporary) return false;
  TDataSession* S = DataSession();
  return S != nullptr && S->FForceBufferFlush;
}

void TDataTable::RaiseTableError(uint16_t Code) const {
  DataEngine()->RaiseError(Code, {.DatabaseName = FDataDirectory->GetProperDataDirectoryName(),
                                  .TableName = ProperTableName()});
}

template <class TAttempt>
bool TDataTable::RetryWithSessionSettings(TAttempt&& Attempt) {
  TDataSession* S = DataSession();
  const uint16_t Retries = S != nullptr ? S->FLockRetries : 15;
  const uint16_t Wait = S != nullptr ? S->FLockWait : 100;
  return RetryLock(Retries, Wait, Attempt);
}

// -- Life ------------------------------------------------------------------------------

void TDataTable::AssignTableParams(bool UseTemporaryFlag, bool IsResultSet) {
  TDataEngine* E = DataEngine();
  const std::string Root = FDataDirectory->GetDirectory() + FTableName;
  const std::string& DataExt = FTemporary ? E->FDataTempExtension : E->FDataExtension;
  const std::string& IndexExt = FTemporary ? E->FIndexTempExtension : E->FIndexExtension;
  const std::string& BlobExt = FTemporary ? E->FBlobTempExtension : E->FBlobExtension;
  const bool InMemory = FDataDirectory->GetInMemory();
  TBufferedFile* Files[3] = {FDataFile.get(), FIndexFile.get(), FBlobFile.get()};
  const std::string* Extensions[3] = {&DataExt, &IndexExt, &BlobExt};
  std::string Names[3];
  for (int I = 0; I < 3; ++I) Names[I] = WithExtension(Root, DataExt, *Extensions[I]);
  if (!InMemory && !IsRemote()) {
    // Table names compare case-insensitively: a file whose exact name is
    // absent is the one that differs only in letter case, found by one scan
    // of the folder, which only a missing data or index file calls for. A
    // file still missing (an index to be made anew) takes the data file's
    // letter case.
    std::vector<std::string> Found(Names, Names + 3);
    FDataDirectory->FindTableFiles(Found, 2);
    const std::string Stem =
        Found[0].empty() ? Names[0].substr(0, Names[0].size() - DataExt.size())
                         : Found[0].substr(0, Found[0].size() - DataExt.size());
    for (int I = 0; I < 3; ++I) Names[I] = Found[I].empty() ? Stem + *Extensions[I] : Found[I];
  }
  for (int I = 0; I < 3; ++I) {
    Files[I]->SetFileName(Names[I]);
    Files[I]->SetExclusive(FExclusive);
    Files[I]->SetReadOnly(FReadOnly);
    Files[I]->SetInMemory(InMemory);
    Files[I]->SetTemporary(UseTemporaryFlag && FTemporary);
  }
  FIndexFile->SetBufferAll(IsResultSet && !InMemory);
  TEngineFile& Journal = FJournal->File();
  if (!Journal.IsOpen()) {
    Journal.SetFileName(WithExtension(Names[0], DataExt, JournalExtension));
    Journal.SetExclusive(FExclusive);
    Journal.SetInMemory(InMemory);
  }
}

TIndexDefinition TDataTable::DefaultTextIndexDefinition() {
  TIndexDefinition Text{};
  Text.IndexName = "Sys Text";
  Text.KeySize = 68;
  Text.KeyCompressionType = 3;
  Text.NoKeyStatistics = 1;
  return Text;
}

void TDataTable::CreateDefaultIndexDefinitions() {
  FIndexFile->GetIndexDefinition(0) = TIndexFile::AutoPrimaryIndex();
  FIndexFile->GetIndexDefinition(TextIndexSlot) = DefaultTextIndexDefinition();
}

void TDataTable::RecreateIndexFile() {
  // Another process may be between the two renames of a maintenance
  // operation: the file is recreated only when it is still missing while
  // this process holds the lock-file write lock.
  TDataDirectoryLocks* Locks = FDataDirectory->Locks();
  const bool Locked = Locks != nullptr && !Locks->ReadOnly();
  if (Locked) Locks->WriteLockFile();
  try {
    if (FIndexFile->Exists()) {
      FIndexFile->OpenFile();
    } else {
      FMissingIndex = true;
      FIndexFile->CreateFile();
      CreateDefaultIndexDefinitions();
      FIndexFile->WriteHeader(true);
      FIndexFile->WriteIndexes(true);
      FIndexFile->CloseFile();
      FIndexFile->OpenFile();
    }
  } catch (...) {
    if (Locked) Locks->WriteUnlockFile();
    throw;
  }
  if (Locked) Locks->WriteUnlockFile();
}

void TDataTable::OpenTable(bool SystemOpen, bool DoHeaderChecks) {
  if (!SystemOpen) IncUseCount();
  if (FIsOpen) return;
  if (IsRemote()) {
    FIsOpen = true;
    return;
  }
  try {
    FMissingIndex = false;
    FIsOpen = true;
    AssignTableParams(true, false);
    RecoverJournal();
    FDataFile->OpenFile();
    try {
      FIndexFile->OpenFile();
    } catch (...) {
      // Only a missing file is recreated: a read error or a damaged header
      // must not cost the table its index definitions.
      if (EngineErrorCode(std::current_exception()) != QORVEL_OSENOENT) throw;
      FIndexFile->CloseFile();
      RecreateIndexFile();
    }
    if (GetBlobFieldCount() > 0) FBlobFile->OpenFile();
    const bool Blobs = GetBlobFieldCount() > 0;
    if (FDataFile->ReadOnly() || FIndexFile->ReadOnly() || (Blobs && FBlobFile->ReadOnly())) FReadOnly = true;
    if (FDataFile->MarkedReadOnly() || FIndexFile->MarkedReadOnly() || (Blobs && FBlobFile->MarkedReadOnly()))
      FMarkedReadOnly = true;
    if (FMarkedReadOnly) FReadOnly = true;
    if (!FExclusive && !FMarkedReadOnly && FDataDirectory->Locks() != nullptr)
      FDataTableLocks = FDataDirectory->Locks()->AddDataTable(FTableName);
    if (FDataTableLocks != nullptr) {
      const bool Took = FDataTableLocks->ReadLock();
      try {
        ReadHeaders();
        if (DoHeaderChecks) CheckHeaders();
      } catch (...) {
        if (Took) FDataTableLocks->ReadUnlock();
        throw;
      }
      if (Took) FDataTableLocks->ReadUnlock();
    } else if (DoHeaderChecks) {
      // Held exclusively (or read-only for everyone): the headers the files
      // just read are the ones on disk, and they are checked all the same.
      CheckHeaders();
    }
  } catch (...) {
    if (!SystemOpen) DecUseCount();
    try {
      UnlockAll(false);
    } catch (...) {
    }
    FBlobFile->CloseFile();
    FIndexFile->CloseFile();
    FDataFile->CloseFile();
    try {
      FJournal->Close();
    } catch (...) {
    }
    FDataTableLocks = nullptr;
    FMissingIndex = false;
    FWrittenTo = false;
    FIsOpen = false;
    throw;
  }
}

void TDataTable::CloseTable(bool FreeIfTemporary, bool SystemOpen) {
  if (!FIsOpen) return;
  if (!SystemOpen) DecUseCount();
  if (FInTransaction || FUseCount > 0) return;
  if (IsRemote()) {
    UnlockAll(false);
    FIsOpen = false;
    return;
  }
  std::exception_ptr Failure;
  try {
    if (FExclusive && !FReadOnly) {
      if (FTemporary && FreeIfTemporary) FreeBuffers(true, false, false);
      else FlushBuffers(true, false, false, false, false);
    }
  } catch (...) {
    Failure = std::current_exception();
  }
  // The locks go even when the buffers could not be written.
  try {
    ReleaseAppendLocks();
    UnlockAll(false);
    UnlockAll(true);
    UnlockAllSemaphores();
    ForgetStatementRead();
    if (FDataTableLocks != nullptr) {
      FDataTableLocks->ReadUnlock();
      // Outside a transaction a held write lock comes with the table's
      // transaction byte, which goes with it.
      FDataTableLocks->WriteUnlock(true);
    }
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  if (!Failure && FDataDirectory->FKeepTablesOpen && !FExclusive && !SystemOpen) return;
  // Every file is closed whatever the close of another did: a file left
  // open keeps its descriptor and share lock, and with them every exclusive
  // opener out until the process ends. The first failure is the one raised.
  const auto CloseOne = [&Failure](const auto& Close) {
    try {
      Close();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  };
  CloseOne([&] { FIndexFile->CloseFile(); });
  CloseOne([&] { FBlobFile->CloseFile(); });
  CloseOne([&] { FDataFile->CloseFile(); });
  CloseOne([&] { FJournal->Close(); });
  FJournalPending = FJournalUndone = false;
  FUndo.Discard();
  FDataTableLocks = nullptr;
  FMissingIndex = false;
  FWrittenTo = false;
  FIsOpen = false;
  if (Failure) std::rethrow_exception(Failure);
}

void TDataTable::DiscardCreatedFiles() {
  TBufferedFile* Files[3] = {FDataFile.get(), FIndexFile.get(), FBlobFile.get()};
  for (TBufferedFile* F : Files) {
    try {
      F->FreeBuffers();
      if (F->IsOpen()) F->CloseFile();
      if (F->Exists()) F->DeleteFile();
    } catch (...) {
      // The original error is the one to report.
    }
  }
}

void TDataTable::CreateTable(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                             bool NewEncrypted, const std::string& NewPassword, const std::string& NewDescription,
                             int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncID,
                             uint16_t NumberOfFields, const TFieldDefinition* FieldDefinitions,
                             uint8_t NumberOfIndexes, std::span<const TIndexDefinition> IndexDefinitions,
                             bool UseTemporaryFlag, bool IsResultSet, const TDataPassword* Key) {
  if (!IndexDefinitions.empty() && IndexDefinitions.size() <= NumberOfIndexes) RaiseTableError(QORVEL_INDEXLIMIT);
  IncUseCount();
  FIsOpen = true;
  if (IsRemote()) return;
  AssignTableParams(UseTemporaryFlag, IsResultSet);
  try {
    FDataFile->CreateFile();
    if (NewLastAutoIncID == -1) NewLastAutoIncID = 0;
    TMD5Digest Digest{};
    if (NewEncrypted && Key != nullptr) {
      if (Key->FData == nullptr) RaiseTableError(QORVEL_NOTSUFFTABLERIGHTS);
      FDataPassword->Copy(*Key);
      Digest = FDataPassword->EncryptedDigest();
    } else if (NewEncrypted) {
      DataSession()->AddPassword(NewPassword);
      Digest = GetDigestForPassword(NewPassword);
    }
    FDataFile->UpdateHeader(NewLocaleID, NewUserMajorVersion, NewUserMinorVersion, NewEncrypted, Digest,
                            NewDescription, NewIndexPageSize, NewBlobBlockSize, NewLastAutoIncID);
    FDataFile->AddFields(NumberOfFields, FieldDefinitions);
    FDataFile->WriteHeader(true);
    FDataFile->WriteFields();
    FDataFile->InitializeBuffers();

    FIndexFile->CreateFile();
    if (!IndexDefinitions.empty()) {
      FIndexFile->AddPrimaryIndex(IndexDefinitions[0]);
      for (int I = 1; I <= NumberOfIndexes; ++I) FIndexFile->AddSecondaryIndex(IndexDefinitions[I]);
      FIndexFile->GetIndexDefinition(TextIndexSlot) = IndexDefinitions.size() > size_t{TextIndexSlot}
                                                          ? IndexDefinitions[TextIndexSlot]
                                                          : DefaultTextIndexDefinition();
    } else {
      CreateDefaultIndexDefinitions();
    }
    FIndexFile->WriteHeader(true);
    FIndexFile->WriteIndexes(true);
    FIndexFile->InitializeBuffers();

    if (GetBlobFieldCount() > 0) {
      FBlobFile->CreateFile();
      FBlobFile->WriteHeader(true);
      FBlobFile->InitializeBuffers();
    }
  } catch (...) {
    DiscardCreatedFiles();
    DecUseCount();
    FIsOpen = false;
    throw;
  }
}

void TDataTable::DeleteTable() {
  AssignTableParams(true, false);
  FDataFile->DeleteFile();
  FIndexFile->DeleteFile();
  if (FBlobFile->Exists()) FBlobFile->DeleteFile();
  if (UsesJournal() && FJournal->File().Exists()) FJournal->File().DeleteFile();
}

void TDataTable::RenameTable(TDataDirectory* NewDataDirectory, const std::string& NewTableName,
                             bool BackupExtensions) {
  AssignTableParams(true, false);
  TDataEngine* E = DataEngine();
  std::string Root = WithoutFolder(NewTableName);
  const std::string& DataExt = E->FDataExtension;
  if (Root.size() >= DataExt.size() && OSCompareFileNames(Root.substr(Root.size() - DataExt.size()), DataExt) == 0)
    Root.resize(Root.size() - DataExt.size());
  Root = NewDataDirectory->GetDirectory() + Root;
  // The new name may be this table's own in another letter case, but no
  // other table's.
  if (!BackupExtensions)
    NewDataDirectory->CheckNoOtherTable(Root + DataExt, FDataFile->FileName(), WithoutFolder(Root));
  // A journal left by a crash belongs to the old names: it is replayed
  // there (or dropped) and removed before the files move.
  if (UsesJournal() && FJournal->File().Exists()) {
    RecoverJournal();
    FJournal->Close();
    FJournal->File().DeleteFile();
  }
  TBufferedFile* Files[3] = {FDataFile.get(), FIndexFile.get(), FBlobFile.get()};
  const std::string Normal[3] = {E->FDataExtension, E->FIndexExtension, E->FBlobExtension};
  const std::string Backup[3] = {E->FDataBackupExtension, E->FIndexBackupExtension, E->FBlobBackupExtension};
  // All three files move or none: a failed move puts back the ones that
  // moved before it.
  std::string Moved[3];
  int Done = 0;
  try {
    for (; Done < 3; ++Done) {
      const std::string Target = Root + (BackupExtensions ? Backup[Done] : Normal[Done]);
      if (BackupExtensions) {
        TEngineFile Old;
        Old.SetFileName(Target);
        Old.SetInMemory(Files[Done]->InMemory());
        if (Old.Exists()) Old.DeleteFile();
      }
      if (!Files[Done]->Exists()) continue;
      Moved[Done] = Files[Done]->FileName();
      Files[Done]->RenameFile(Target);
    }
  } catch (...) {
    for (int I = Done; I-- > 0;) {
      if (Moved[I].empty()) continue;
      try {
        Files[I]->RenameFile(Moved[I]);
      } catch (...) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
}

void TDataTable::EmptyTable() {
  ClearHeaders();
  FreeBuffers(true, false, false);
}

void TDataTable::EmptyIndex() {
  ClearIndexHeader();
  FIndexFile->FreeBuffers();
}

void TDataTable::InternalBackupIndex(TDataDirectory* TempDataDirectory) {
  FlushBuffers(false, false, false, false, false);
  TDataEngine* E = DataEngine();
  FIndexFile->CopyToFile(TempDataDirectory->GetDirectory() + FTableName + E->FIndexBackupExtension, 0);
}

void TDataTable::InternalRestoreIndex(TDataDirectory* TempDataDirectory, bool RemoveOnly, bool RemoveBackup) {
  TDataEngine* E = DataEngine();
  const std::string CopyName = TempDataDirectory->GetDirectory() + FTableName + E->FIndexBackupExtension;
  if (!RemoveOnly) FIndexFile->CopyFromFile(CopyName);
  TEngineFile Copy;
  Copy.SetFileName(CopyName);
  Copy.SetInMemory(TempDataDirectory->GetInMemory());
  if (RemoveBackup) {
    if (Copy.Exists()) Copy.DeleteFile();
  } else if (TempDataDirectory != FDataDirectory) {
    Copy.SetExclusive(true);
    Copy.OpenFile();
    Copy.CopyToFile(FDataDirectory->GetDirectory() + FTableName + E->FIndexBackupExtension, 0);
    Copy.CloseFile();
    Copy.DeleteFile();
  }
}

// -- Remote information ------------------------------------------------------------------

void TDataTable::UnpackStaticTableInfo() {
  TWireMessage& Reply = DataSession()->Wire();
  FReadOnly = Reply.UnpackBoolean();
  FMarkedReadOnly = Reply.UnpackBoolean();
  if (FMarkedReadOnly) FReadOnly = true;
  // The item stays in the format, but a client never keeps a table
  // password that a server sends: the server deciphers the table itself,
  // and whether it is encrypted is known from the data header.
  std::string PasswordText;
  FDataFile->UnpackStaticTableInfo(Reply, PasswordText);
  if (!PasswordText.empty()) explicit_bzero(PasswordText.data(), PasswordText.size());
  FRemotePassword.reset();
  FIndexFile->UnpackStaticTableInfo(Reply);
  if (GetBlobFieldCount() > 0) FBlobFile->UnpackStaticTableInfo(Reply);
}

int32_t TDataTable::Unpack(void* Buffer, int32_t Size) { return DataSession()->Unpack(Buffer, Size); }
int32_t TDataTable::UnpackString(std::string& Text) { return DataSession()->UnpackString(Text); }

void TDataTable::UnpackVariableTableInfo() { FDataFile->UnpackVariableTableInfo(DataSession()->Wire()); }

void TDataTable::LocalUnpackVariableTableInfo(int32_t NumRecords, int32_t LastAutoIncID, TDateTime LastUpdated,
                                              int32_t RecordCount) {
  FDataFile->SetVariableTableInfo(NumRecords, LastAutoIncID, LastUpdated, RecordCount);
}

// -- Locks --------------------------------------------------------------------------------

bool TDataTable::StoredStampChanged() {
  // One read of the data header.
  uint8_t Bytes[sizeof(TDataHeader)];
  FDataFile->ReadAt(0, Bytes, sizeof(Bytes));
  LEUInt32 Stamp;
  static_assert(offsetof(TDataHeader, UpdateStamp) == 0);
  std::memcpy(&Stamp, Bytes, sizeof(Stamp));
  return Stamp.Get() != FDataFile->FHeader.UpdateStamp.Get();
}

bool TDataTable::PerformChangeDetection() {
  // An unchanged stamp leaves the cached header as it is (with whatever a
  // failed flush left unwritten in it).
  if (!StoredStampChanged()) return false;
  FDataFile->ReadHeader();
  FDataFile->FreeBuffers();
  if (FIndexFile->IsOpen()) {
    FIndexFile->ReadHeader();
    FIndexFile->FreeBuffers();
  }
  if (GetBlobFieldCount() > 0 && FBlobFile->IsOpen()) {
    FBlobFile->ReadHeader();
    FBlobFile->FreeBuffers();
  }
  return true;
}

bool TDataTable::ReadLockTable() {
  if (FDataTableLocks == nullptr || FTableLock) return false;
  if (!FDataTableLocks->ReadLock()) {
    // A read lock kept for a statement keeps every other writer out: the
    // look for changes that the step skips would find none (outside a
    // transaction of its own, whose stamps run ahead of the file's).
    assert(FStatementReadSession == nullptr || FInTransaction || !StoredStampChanged());
    return false;
  }
  try {
    return PerformChangeDetection();
  } catch (...) {
    FDataTableLocks->ReadUnlock();
    throw;
  }
}

void TDataTable::ReadUnlockTable() {
  if (FDataTableLocks == nullptr || FTableLock) return;
  if (KeepForStatement()) return;
  FDataTableLocks->ReadUnlock();
}

// Only a lock this object took for reading is kept (a lock state of a write
// or a transaction keeps other writers out already), and only under strict
// change detection, whose every step would take it again.
bool TDataTable::KeepForStatement() {
  if (FStatementReadSession != nullptr) return true;
  TDataSession* S = DataSession();
  if (S == nullptr || S->FStatementReadDepth == 0 || !S->FStrictChangeDetection ||
      !FDataTableLocks->LockStates().Contains(lsReadLocked))
    return false;
  S->FStatementReadTables.push_back(this);
  FStatementReadSession = S;
  return true;
}

void TDataTable::ForgetStatementRead() {
  if (FStatementReadSession == nullptr) return;
  std::vector<TDataTable*>& Tables = FStatementReadSession->FStatementReadTables;
  Tables.erase(std::remove(Tables.begin(), Tables.end(), this), Tables.end());
  FStatementReadSession = nullptr;
}

void TDataTable::EndStatementRead() {
  FStatementReadSession = nullptr;
  if (FDataTableLocks != nullptr) FDataTableLocks->ReadUnlock();
}

void TDataTable::YieldStatementRead() {
  if (FStatementReadSession == nullptr) return;
  ForgetStatementRead();
  if (FDataTableLocks != nullptr) FDataTableLocks->ReadUnlock();
}

bool TDataTable::WriteLockTable() {
  if (FDataTableLocks == nullptr || FTableLock) return false;
  YieldStatementRead();
  if (!FDataTableLocks->WriteLock(!FInTransaction)) return false;
  try {
    return PerformChangeDetection();
  } catch (...) {
    FDataTableLocks->WriteUnlock(!FInTransaction);
    throw;
  }
}

void TDataTable::WriteUnlockTable() {
  if (FDataTableLocks == nullptr || FTableLock) return;
  FDataTableLocks->WriteUnlock(!FInTransaction);
}

// A lock set grows by half again rather than to the record at hand: a
// transaction that appends locks one record beyond the last after another,
// and the bits past the last lock are clear either way.
void TDataTable::GrowLockBits(TDataBitmap& Bits, int32_t RecordNum) {
  if (RecordNum <= Bits.BitCount()) return;
  const int64_t Grown = std::min<int64_t>(int64_t(Bits.BitCount()) + Bits.BitCount() / 2 + 64, INT32_MAX - 63);
  Bits.SetBitCount(int32_t(std::max<int64_t>(RecordNum, std::min<int64_t>(Grown, DataEngine()->FRecordLockRange))));
}

// The lock set helpers run a few times per record written: inline, for
// this file only (the set is private to it).
inline void TDataTable::SetLockBit(TDataBitmap& Bits, int32_t RecordNum) {
  if (RecordNum > Bits.BitCount()) GrowLockBits(Bits, RecordNum);
  Bits.SetBit(RecordNum);
}

inline void TDataTable::ClearLockBit(TDataBitmap& Bits, int32_t RecordNum) {
  if (RecordNum >= 1 && RecordNum <= Bits.BitCount()) Bits.ClearBit(RecordNum);
}

inline bool TDataTable::LockBit(const TDataBitmap& Bits, int32_t RecordNum) {
  return RecordNum >= 1 && RecordNum <= Bits.BitCount() && Bits.BitSet(RecordNum);
}

inline void TDataTable::SetRecordLockBit(int32_t RecordNum) {
  SetLockBit(FRecordLocks, RecordNum);
  if (RecordNum <= FTransactionRecordLocks.BitCount()) FTransactionRecordLocks.ClearBit(RecordNum);
}

bool TDataTable::LockRecord(int32_t RecordToLock) {
  if (FTableLock || FTransactionTableLock) return false;
  if (RecordToLock <= 0 || LockBit(FRecordLocks, RecordToLock)) RaiseTableError(QORVEL_RECLOCKFAILED);
  // No record lies beyond the lock layout's record bytes; a number there
  // would only grow the bookkeeping (or take another lock's byte).
  if (RecordToLock > DataEngine()->FRecordLockRange) RaiseTableError(QORVEL_RECLOCKFAILED);
  bool Changed = false;
  if (!LockBit(FTransactionRecordLocks, RecordToLock) && IsLocal()) {
    // A lock taken below is new to the transaction until its record changes.
    ClearLockBit(FRefusedRecordLocks, RecordToLock);
    TDataSession* S = DataSession();
    const bool Strict = S != nullptr && S->FStrictChangeDetection;
    if (!Strict) Changed = ReadLockTable();
    const uint16_t Retries = S != nullptr ? S->FLockRetries : 15;
    const uint16_t Wait = S != nullptr ? S->FLockWait : 100;
    for (uint32_t Failures = 0;; ++Failures) {
      if (TakeAppendLock(RecordToLock) || FDataFile->LockRecord(RecordToLock)) break;
      if (!Strict) ReadUnlockTable();
      if (Failures >= Retries) RaiseTableError(QORVEL_RECLOCKFAILED);
      OSSleep(Wait);
      if (!Strict && ReadLockTable()) Changed = true;
    }
    if (FInTransaction) SetLockBit(FNewRecordLocks, RecordToLock);
  }
  SetRecordLockBit(RecordToLock);
  return Changed;
}

namespace {
// The first run of bytes held for appends, and the largest: a transaction
// that appends a few records holds few, one that appends many takes them
// with a call per thousands.
constexpr int32_t FirstAppendLockRun = 16;
constexpr int32_t MaxAppendLockRun = 4096;
}  // namespace

bool TDataTable::TakeAppendLock(int32_t RecordNum) {
  if (RecordNum >= FAppendLockFirst && RecordNum <= FAppendLockLast) {
    // Bytes passed over (not taken by an append) go back at once.
    if (RecordNum > FAppendLockFirst) {
      const int32_t First = FAppendLockFirst;
      FAppendLockFirst = RecordNum;
      if (!FDataFile->UnlockRecordRun(First, RecordNum - First))
        for (int32_t Record = RecordNum - 1; Record >= First; --Record) FDataFile->UnlockRecord(Record);
    }
    ++FAppendLockFirst;
    return true;
  }
  // Only a record that does not exist yet, in a transaction (which keeps
  // every other process from writing the table), and only once the bytes
  // held before are used up.
  if (!FInTransaction || FTableLock || FTransactionTableLock || FAppendLockFirst <= FAppendLockLast ||
      RecordNum <= GetPhysicalRecordsUsed())
    return false;
  FAppendLockRun = std::clamp(FAppendLockRun * 2, FirstAppendLockRun, MaxAppendLockRun);
  const int64_t Room = int64_t(DataEngine()->FRecordLockRange) - RecordNum + 1;
  const int32_t Count = int32_t(std::min<int64_t>(FAppendLockRun, Room));
  if (Count < 2 || !FDataFile->LockRecordRun(RecordNum, Count)) return false;
  FAppendLockFirst = RecordNum + 1;
  FAppendLockLast = RecordNum + Count - 1;
  return true;
}

void TDataTable::ReleaseAppendLocks() {
  FAppendLockRun = 0;
  if (FAppendLockFirst > FAppendLockLast) return;
  const int32_t First = FAppendLockFirst, Last = FAppendLockLast;
  FAppendLockFirst = 1;
  FAppendLockLast = 0;
  if (!IsLocal() || !FDataFile->IsOpen()) return;
  // Highest record first, as UnlockAll releases: its byte is the lowest.
  if (!FDataFile->UnlockRecordRun(First, Last - First + 1))
    for (int32_t Record = Last; Record >= First; --Record) FDataFile->UnlockRecord(Record);
}

void TDataTable::RefuseRecordLock(int32_t RecordNum) {
  if (FInTransaction && LockBit(FRecordLocks, RecordNum) && LockBit(FNewRecordLocks, RecordNum))
    SetLockBit(FRefusedRecordLocks, RecordNum);
}

void TDataTable::KeepRecordLock(int32_t RecordNum) {
  ClearLockBit(FNewRecordLocks, RecordNum);
  ClearLockBit(FRefusedRecordLocks, RecordNum);
}

void TDataTable::UnlockRecord(int32_t RecordToUnlock) {
  if (FTableLock || FTransactionTableLock) return;
  const bool Held = LockBit(FRecordLocks, RecordToUnlock);
  if (RecordToUnlock <= 0 || (!Held && !LockBit(FTransactionRecordLocks, RecordToUnlock)))
    RaiseTableError(QORVEL_UNLOCKFAILED);
  const bool Refused = FInTransaction && Held && LockBit(FRefusedRecordLocks, RecordToUnlock);
  ClearLockBit(FNewRecordLocks, RecordToUnlock);
  ClearLockBit(FRefusedRecordLocks, RecordToUnlock);
  if (FInTransaction && !Refused) {
    SetLockBit(FTransactionRecordLocks, RecordToUnlock);
  } else {
    if (IsLocal() && !FDataFile->UnlockRecord(RecordToUnlock)) RaiseTableError(QORVEL_UNLOCKFAILED);
    if (RecordToUnlock <= FTransactionRecordLocks.BitCount()) FTransactionRecordLocks.ClearBit(RecordToUnlock);
  }
  if (RecordToUnlock <= FRecordLocks.BitCount()) FRecordLocks.ClearBit(RecordToUnlock);
}

void TDataTable::UnlockAll(bool TransactionLocks) {
  TDataBitmap& Bits = TransactionLocks ? FTransactionRecordLocks : FRecordLocks;
  // The held records as runs of neighbours, taken before any release (a
  // record kept for the transaction stays set).
  // A run ends at the next clear bit: two searches a run, not one a record.
  std::vector<std::pair<int32_t, int32_t>> Runs;
  for (int32_t Record = 0; Bits.NextBitSet(Record);) {
    int32_t End = Record;
    if (!Bits.NextBitClear(End)) End = Bits.BitCount() + 1;
    Runs.emplace_back(Record, End - Record);
    Record = End;
  }
  // Outside a transaction a run of neighbouring records, which the system
  // holds as one lock, is released with one call. Otherwise (or where the
  // file cannot) record by record, highest first: its byte is the lowest
  // held, and the system walks a file's locks from the lowest byte up, so
  // each release finds its lock at once instead of passing every lock still
  // held (quadratic in the records a transaction wrote).
  const bool WholeRuns = !FInTransaction && IsLocal() && !FTableLock && !FTransactionTableLock;
  // A lock that cannot be let go stays held (and recorded); the others are
  // released all the same, and the first failure passes on.
  std::exception_ptr Failure;
  const auto Unlock = [&](auto&& Do) {
    try {
      Do();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  };
  for (auto Run = Runs.rbegin(); Run != Runs.rend(); ++Run) {
    const auto [First, Count] = *Run;
    if (WholeRuns && Count > 1 && FDataFile->UnlockRecordRun(First, Count)) {
      for (int32_t Record = First; Record < First + Count; ++Record) {
        if (Record <= FTransactionRecordLocks.BitCount()) FTransactionRecordLocks.ClearBit(Record);
        if (Record <= FRecordLocks.BitCount()) FRecordLocks.ClearBit(Record);
      }
      continue;
    }
    for (int32_t Record = First + (Count - 1); Record >= First; --Record) Unlock([&] { UnlockRecord(Record); });
  }
  if (TransactionLocks ? FTransactionTableLock : FTableLock) Unlock([&] { UnlockTable(); });
  // A lock still held when the transaction ends is no longer new to the
  // next one.
  if (TransactionLocks) {
    FNewRecordLocks.SetBitCount(0);
    FRefusedRecordLocks.SetBitCount(0);
  }
  if (Failure) std::rethrow_exception(Failure);
}

bool TDataTable::LockTable() {
  int32_t Any = 0;
  if (FTableLock || FRecordLocks.NextBitSet(Any) || (Any = 0, FTransactionRecordLocks.NextBitSet(Any)))
    RaiseTableError(QORVEL_LOCKED);
  bool Changed = false;
  if (!FTransactionTableLock && IsLocal()) {
    if (!RetryWithSessionSettings([this] { return FDataFile->LockTable(); })) RaiseTableError(QORVEL_LOCKED);
    if (FDataTableLocks != nullptr && FDataTableLocks->LockStates().Empty()) {
      try {
        Changed = PerformChangeDetection();
      } catch (...) {
        FDataFile->UnlockTable();
        throw;
      }
    }
  }
  FTableLock = true;
  return Changed;
}

void TDataTable::UnlockTable() {
  if (!FTableLock && !FTransactionTableLock) RaiseTableError(QORVEL_UNLOCKFAILED);
  if (FInTransaction) {
    FTransactionTableLock = true;
  } else {
    if (IsLocal() && !FDataFile->UnlockTable()) RaiseTableError(QORVEL_UNLOCKFAILED);
    FTransactionTableLock = false;
  }
  FTableLock = false;
}

bool TDataTable::LockSemaphore(int32_t SemaphoreToLock) {
  if (SemaphoreToLock < 1 || SemaphoreToLock > DataEngine()->FSemaphoreLockRange ||
      SemaphoreToLock > FSemaphoreLocks.BitCount())
    return false;
  if (IsLocal() && !RetryWithSessionSettings([&] { return FDataFile->LockSemaphore(SemaphoreToLock); }))
    return false;
  FSemaphoreLocks.SetBit(SemaphoreToLock);
  return true;
}

bool TDataTable::UnlockSemaphore(int32_t SemaphoreToUnlock) {
  if (SemaphoreToUnlock < 1 || SemaphoreToUnlock > FSemaphoreLocks.BitCount()) return false;
  if (IsLocal() && !FDataFile->UnlockSemaphore(SemaphoreToUnlock)) return false;
  FSemaphoreLocks.ClearBit(SemaphoreToUnlock);
  return true;
}

void TDataTable::UnlockAllSemaphores() {
  int32_t Semaphore = 0;
  while (FSemaphoreLocks.NextBitSet(Semaphore)) {
    if (!UnlockSemaphore(Semaphore)) FSemaphoreLocks.ClearBit(Semaphore);
  }
}

bool TDataTable::CheckForRecordLock(int32_t RecordNum) const {
  return RecordNum >= 1 && RecordNum <= FRecordLocks.BitCount() && FRecordLocks.BitSet(RecordNum);
}

bool TDataTable::CheckForTransactionRecordLock(int32_t RecordNum) const {
  return RecordNum >= 1 && RecordNum <= FTransactionRecordLocks.BitCount() &&
         FTransactionRecordLocks.BitSet(RecordNum);
}

bool TDataTable::SemaphoreIsLocked(int32_t Semaphore) const {
  return Semaphore >= 1 && Semaphore <= FSemaphoreLocks.BitCount() && FSemaphoreLocks.BitSet(Semaphore);
}

// -- Transactions ---------------------------------------------------------------------------

void TDataTable::StartTransaction() {
  if (FReadOnly || FInTransaction) return;
  if (IsLocal()) {
    if (FExclusive) FlushBuffers(false, false, false, false, false);
    if (!FDataDirectory->RestrictedTransaction()) {
      if (FDataTableLocks != nullptr) FDataTableLocks->IncludeLockState(lsTransLocked);
      PerformChangeDetection();
    } else if (FDataTableLocks != nullptr && FDataTableLocks->TransLock()) {
      PerformChangeDetection();
    }
  }
  FInTransaction = true;
}

std::exception_ptr TDataTable::CommitTransaction(bool ForceFlush, bool ReleaseLocks) {
  if (FReadOnly || !FInTransaction) return nullptr;
  // Before the commit lets others write: their appends lock these bytes.
  ReleaseAppendLocks();
  FInTransaction = false;
  const bool Restricted = IsLocal() && FDataDirectory->RestrictedTransaction() && FDataTableLocks != nullptr;
  if (IsLocal()) {
    if (Restricted) {
      try {
        YieldStatementRead();
        FDataTableLocks->WriteLock(false);
      } catch (...) {
        FInTransaction = true;
        throw;
      }
    }
    try {
      FlushBuffers(ReleaseLocks, false, false, false, ForceFlush);
    } catch (...) {
      // Nothing of the failed part is lost: the unwritten buffers stay
      // queued, the files are as they were, the transaction and its locks
      // stay, and the caller commits again or rolls back.
      FailedCommit(Restricted);
      throw;
    }
  }
  return CommitWritten(Restricted, ReleaseLocks);
}

void TDataTable::FailedCommit(bool Restricted) {
  FInTransaction = true;
  if (Restricted) {
    try {
      FDataTableLocks->WriteUnlock(false);
    } catch (...) {
    }
  }
}

std::exception_ptr TDataTable::CommitWritten(bool Restricted, bool ReleaseLocks) {
  // Written: nothing from here on undoes the commit or reports it failed.
  // What the transaction spilled is in place now.
  FDataFile->DropSpill();
  std::exception_ptr Failure;
  if (Restricted) {
    try {
      FDataTableLocks->WriteUnlock(false);
      if (ReleaseLocks) FDataTableLocks->TransUnlock();
    } catch (...) {
      Failure = std::current_exception();
    }
  }
  if (!ReleaseLocks) FInTransaction = true;
  try {
    UnlockAll(true);
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  return Failure;
}

// -- A commit over several tables ----------------------------------------------------------------

bool TDataTable::JoinsSharedCommit(bool ForceFlush) {
  return !FReadOnly && FInTransaction && UsesJournal() && (ForceFlush || GetForceBufferFlush());
}

bool TDataTable::SharedCommitRestricted() const {
  return FDataDirectory->RestrictedTransaction() && FDataTableLocks != nullptr;
}

bool TDataTable::PreparePart() {
  ReleaseAppendLocks();
  FInTransaction = false;
  const bool Restricted = SharedCommitRestricted();
  if (Restricted) {
    try {
      YieldStatementRead();
      FDataTableLocks->WriteLock(false);
    } catch (...) {
      FInTransaction = true;
      throw;
    }
  }
  try {
    SettleFailedFlush();
    return CaptureJournaledFlush(false, false, false);
  } catch (...) {
    FailedCommit(Restricted);
    throw;
  }
}

TCommitPart TDataTable::WritePart(const std::string& CommitFile) {
  WriteJournaledFlush(CommitFile);
  return FJournal->Part();
}

void TDataTable::AbandonPart(TPartState State) {
  if (State == TPartState::Captured) DropJournaledFlush();
  if (State == TPartState::Written) UndoJournaledFlush();
  FailedCommit(SharedCommitRestricted());
}

std::exception_ptr TDataTable::FinishPart(bool Written) {
  std::exception_ptr Failure;
  if (Written) {
    try {
      ApplyJournaledFlush(true);
    } catch (...) {
      Failure = std::current_exception();
    }
  }
  std::exception_ptr Unlock = CommitWritten(SharedCommitRestricted(), false);
  return Failure ? Failure : Unlock;
}

std::string TDataTable::CommitFileName() const {
  return WithExtension(FJournal->File().FileName(), JournalExtension, CommitFileExtension);
}

void TDataTable::EndCommittedTransaction() {
  if (FReadOnly || !FInTransaction) return;
  // Every step is taken even when one fails; the first failure passes on.
  std::exception_ptr Failure;
  const auto Step = [&Failure](auto&& Do) {
    try {
      Do();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  };
  Step([&] { ReleaseAppendLocks(); });
  FInTransaction = false;
  if (IsLocal()) {
    const bool DataOpen = FDataFile->IsOpen();
    if (DataOpen) FDataFile->AdjustBuffers();
    if (FIndexFile->IsOpen()) FIndexFile->AdjustBuffers();
    if (DataOpen && GetBlobFieldCount() > 0 && FBlobFile->IsOpen()) FBlobFile->AdjustBuffers();
    if (FDataDirectory->RestrictedTransaction() && FDataTableLocks != nullptr)
      Step([&] { FDataTableLocks->TransUnlock(); });
  }
  Step([&] { UnlockAll(true); });
  if (Failure) std::rethrow_exception(Failure);
}

void TDataTable::RollbackTransaction() {
  if (FReadOnly || !FInTransaction) return;
  ReleaseAppendLocks();
  FInTransaction = false;
  std::exception_ptr Failure;
  if (IsLocal()) {
    // A commit that failed part way has put the files back already, unless
    // that failed too: then it happens here, before the headers are read.
    if (UsesJournal()) {
      try {
        SettleFailedFlush();
      } catch (...) {
        Failure = std::current_exception();
      }
    }
    FreeBuffers(true, true, false);
  }
  UnlockAll(true);
  if (IsLocal() && FDataDirectory->RestrictedTransaction() && FDataTableLocks != nullptr)
    FDataTableLocks->TransUnlock();
  if (Failure) std::rethrow_exception(Failure);
}

// -- Buffers and headers ------------------------------------------------------------------------

void TDataTable::FlushBuffers(bool AdjustBuffers, bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader,
                              bool ForceOSFlush) {
  if (FReadOnly) return;
  if (FInTransaction) {
    UpdateHeaderStamps(ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
    return;
  }
  const bool Sync = ForceOSFlush || GetForceBufferFlush();
  if (UsesJournal()) {
    SettleFailedFlush();
    // A flush without a sync costs no journal, but keeps what it overwrites.
    if (Sync)
      JournaledFlush(ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
    else
      UndoableFlush(ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
  } else {
    WriteChanges(Sync, ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
  }
  if (AdjustBuffers) {
    const bool DataOpen = FDataFile->IsOpen();
    if (DataOpen) FDataFile->AdjustBuffers();
    if (FIndexFile->IsOpen()) FIndexFile->AdjustBuffers();
    if (DataOpen && GetBlobFieldCount() > 0 && FBlobFile->IsOpen()) FBlobFile->AdjustBuffers();
  }
}

void TDataTable::WriteChanges(bool Sync, bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader) {
  const bool DataOpen = FDataFile->IsOpen();
  const bool IndexOpen = FIndexFile->IsOpen();
  const bool BlobOpen = DataOpen && GetBlobFieldCount() > 0 && FBlobFile->IsOpen();
  // Blocks before the headers that count them, and the data header last:
  // after a crash no header counts anything that is not on disk.
  bool BlobWritten = false, IndexWritten = false, DataWritten = false;
  if (BlobOpen && FBlobFile->FlushBuffers()) {
    BlobWritten = true;
    if (Sync) FBlobFile->Flush();
  }
  if (IndexOpen && FIndexFile->FlushBuffers()) {
    IndexWritten = true;
    if (Sync) FIndexFile->Flush();
  }
  if (DataOpen) {
    if (FDataFile->FlushBuffers()) DataWritten = true;
    if (FDataFile->WriteFields()) DataWritten = true;
    if (DataWritten && Sync) FDataFile->Flush();
  }
  bool BlobHeader = false, IndexHeader = false;
  if (BlobOpen && FBlobFile->WriteHeader(ForceBlobHeader || BlobWritten)) {
    BlobHeader = true;
    if (Sync) FBlobFile->Flush();
  }
  if (IndexOpen) {
    IndexHeader = FIndexFile->WriteHeader(ForceIndexHeader || IndexWritten);
    if (FIndexFile->WriteIndexes(false)) IndexHeader = true;
    if (IndexHeader && Sync) FIndexFile->Flush();
  }
  if (DataOpen) {
    // Every index or BLOB header write rewrites the data header too: its
    // stamp alone tells other processes that the table changed.
    if (FDataFile->WriteHeader(ForceDataHeader || DataWritten || IndexHeader || BlobHeader) && Sync)
      FDataFile->Flush();
  }
}

bool TDataTable::UsesJournal() const { return IsLocal() && !FDataDirectory->GetInMemory(); }

void TDataTable::JournaledFlush(bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader) {
  if (!CaptureJournaledFlush(ForceDataHeader, ForceIndexHeader, ForceBlobHeader)) return;
  WriteJournaledFlush({});
  ApplyJournaledFlush(false);
}

bool TDataTable::CaptureJournaledFlush(bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader) {
  // The journal must be writable before anything is taken from the caches.
  FJournal->Open();
  // A journal still holding a flush (one a process left that died inside
  // its flush) reaches the files first.
  if (FJournal->Size() > 0) RecoverOpenJournal();
  const bool DataOpen = FDataFile->IsOpen();
  const bool IndexOpen = FIndexFile->IsOpen();
  const bool BlobOpen = DataOpen && GetBlobFieldCount() > 0 && FBlobFile->IsOpen();
  FFlushStamps[0] = FDataFile->FHeader.UpdateStamp.Get();
  FFlushStamps[1] = FIndexFile->FHeader.UpdateStamp.Get();
  FFlushStamps[2] = BlobOpen ? FBlobFile->FHeader.UpdateStamp.Get() : 0u;
  FFlushFieldsDirty = DataOpen && FDataFile->FieldsAreDirty();
  FFlushIndexesDirty = IndexOpen && FIndexFile->IndexesAreDirty();
  TEngineFile* const Files[TTableJournal::FileCount] = {DataOpen ? FDataFile.get() : nullptr,
                                                        IndexOpen ? FIndexFile.get() : nullptr,
                                                        BlobOpen ? FBlobFile.get() : nullptr};
  FJournal->Begin(Files);
  try {
    WriteChanges(false, ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
  } catch (...) {
    FJournal->End();
    DropJournaledFlush();
    throw;
  }
  FJournal->End();
  return !FJournal->Empty();
}

void TDataTable::DropJournaledFlush() {
  RequeueFlushed(*FJournal, FFlushStamps, FFlushFieldsDirty, FFlushIndexesDirty);
  FJournal->Discard();
}

void TDataTable::WriteJournaledFlush(const std::string& CommitFile) {
  try {
    FJournal->Commit(CommitFile);
  } catch (...) {
    DropJournaledFlush();
    throw;
  }
  try {
    // Blocks beyond the files' old ends, durable before anything is
    // written in place.
    FJournal->WriteDirect(FUndo);
  } catch (...) {
    UndoJournaledFlush();
    throw;
  }
}

void TDataTable::UndoJournaledFlush() {
  // The changes stay for the retry. What reached the files is put back (and
  // synced), and only then is the journal cut: a crash before the cut
  // replays the whole flush, one after it finds the table as it was.
  DropJournaledFlush();
  FJournalPending = true;
  try {
    FUndo.Restore(true);
    FUndo.Discard();
    FJournalUndone = true;
    FJournal->Clear();
    FJournal->File().Flush();
    FJournalPending = FJournalUndone = false;
  } catch (...) {
    // Still committed, the journal is what the table becomes: the next
    // flush, or a rollback, writes it in place first.
    FUndo.Discard();
  }
}

void TDataTable::ApplyJournaledFlush(bool Decided) {
  try {
    FJournal->Apply(FUndo);
  } catch (...) {
    if (!Decided) {
      UndoJournaledFlush();
      throw;
    }
    // Part of a commit over several tables that its commit file has made:
    // the journal stays to be written in place by the next flush, or a
    // rollback, or the next open.
    DropJournaledFlush();
    FUndo.Discard();
    FJournalPending = true;
    throw;
  }
  FUndo.Discard();
  try {
    FJournal->Clear();
  } catch (...) {
    // Everything is in place and synced, so the flush is done; the journal,
    // still committed, only repeats it, and the next flush empties it.
    FJournalPending = true;
    FJournal->Discard();
  }
}

void TDataTable::UndoableFlush(bool ForceDataHeader, bool ForceIndexHeader, bool ForceBlobHeader) {
  const bool DataOpen = FDataFile->IsOpen();
  const bool IndexOpen = FIndexFile->IsOpen();
  const bool BlobOpen = DataOpen && GetBlobFieldCount() > 0 && FBlobFile->IsOpen();
  const uint32_t Stamps[3] = {FDataFile->FHeader.UpdateStamp.Get(), FIndexFile->FHeader.UpdateStamp.Get(),
                              BlobOpen ? FBlobFile->FHeader.UpdateStamp.Get() : 0u};
  const bool FieldsDirty = DataOpen && FDataFile->FieldsAreDirty();
  const bool IndexesDirty = IndexOpen && FIndexFile->IndexesAreDirty();
  TEngineFile* const Files[TTableUndo::FileCount] = {DataOpen ? FDataFile.get() : nullptr,
                                                     IndexOpen ? FIndexFile.get() : nullptr,
                                                     BlobOpen ? FBlobFile.get() : nullptr};
  FUndo.Begin(Files);
  try {
    WriteChanges(false, ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
  } catch (...) {
    FUndo.End();
    RequeueFlushed(FUndo, Stamps, FieldsDirty, IndexesDirty);
    try {
      FUndo.Restore(false);
      FUndo.Discard();
    } catch (...) {
      // Kept: the next flush or the rollback puts the files back first.
    }
    throw;
  }
  FUndo.End();
  FUndo.Discard();
}

void TDataTable::SettleFailedFlush() {
  if (!FUndo.Empty()) {
    FUndo.Restore(false);
    FUndo.Discard();
  }
  if (!FJournalPending) return;
  FJournal->Open();
  if (FJournalUndone) {
    FJournal->Clear();
    FJournal->File().Flush();
    FJournalPending = FJournalUndone = false;
  } else {
    RecoverOpenJournal();
  }
}

void TDataTable::RequeueFlushed(const TFlushedWrites& Writes, const uint32_t* Stamps, bool FieldsDirty,
                                bool IndexesDirty) {
  TBufferedFile* Files[TTableJournal::FileCount] = {FDataFile.get(), FIndexFile.get(), FBlobFile.get()};
  for (int Id = 0; Id < TTableJournal::FileCount; ++Id) {
    TBufferedFile* F = Files[Id];
    if (!F->IsOpen()) continue;
    for (int32_t Number : Writes.CapturedBlocks(Id, F->GetHeaderSize(), F->GetIOBlockSize())) {
      TBuffer* B = F->FindBuffer(Number);
      if (B == nullptr) continue;
      B->SetDirty(true);
      if (!B->WriteFlag()) F->QueueBuffer(B);
    }
  }
  if (Writes.Captured(0, 0)) {
    FDataFile->FHeader.IsDirty = 1;
    FDataFile->FHeader.UpdateStamp = Stamps[0];
  }
  if (Writes.Captured(1, 0)) {
    FIndexFile->FHeader.IsDirty = 1;
    FIndexFile->FHeader.UpdateStamp = Stamps[1];
  }
  if (Writes.Captured(2, 0)) {
    FBlobFile->FHeader.IsDirty = 1;
    FBlobFile->FHeader.UpdateStamp = Stamps[2];
  }
  if (FieldsDirty) FDataFile->FFieldsAreDirty = true;
  if (IndexesDirty) FIndexFile->FIndexesAreDirty = true;
}

void TDataTable::RecoverOpenJournal() {
  const std::string Names[TTableJournal::FileCount] = {FDataFile->FileName(), FIndexFile->FileName(),
                                                       FBlobFile->FileName()};
  TEngineFile* const Open[TTableJournal::FileCount] = {FDataFile.get(), FIndexFile.get(), FBlobFile.get()};
  FJournal->Recover(Names, Open);
  FJournalPending = false;
}

void TDataTable::RecoverJournal() {
  if (!UsesJournal()) return;
  // One look for the file: a table that never flushed with a sync has none.
  if (!FJournal->File().IsOpen() && !FJournal->File().Exists()) return;
  FJournal->Open();
  // A journal this process may only read (a file marked read-only) cannot
  // be replayed: the table opens as it would without one.
  if (FJournal->File().ReadOnly()) {
    FJournal->Close();
    return;
  }
  if (FJournal->Size() == 0) return;
  // A live process writes the journal only under the table's write lock:
  // holding it, what the journal holds was left by one that died.
  TDataDirectoryLocks* Locks = FExclusive ? nullptr : FDataDirectory->Locks();
  TDataTableLocks* TableLocks = nullptr;
  if (Locks != nullptr && !Locks->ReadOnly()) {
    TableLocks = Locks->AddDataTable(FTableName);
    if (TableLocks->LockStates().Contains(lsWriteLocked)) TableLocks = nullptr;
    else TableLocks->WriteLock(false);
  }
  try {
    RecoverOpenJournal();
  } catch (...) {
    if (TableLocks != nullptr) {
      try {
        TableLocks->WriteUnlock(false);
      } catch (...) {
      }
    }
    throw;
  }
  if (TableLocks != nullptr) TableLocks->WriteUnlock(false);
}

void TDataTable::FreeBuffers(bool AdjustBuffers, bool ReadHeaders, bool ReadIndexes) {
  if (FDataFile->IsOpen()) {
    FDataFile->FreeBuffers();
    if (AdjustBuffers) FDataFile->AdjustBuffers();
    if (ReadHeaders) FDataFile->ReadHeader();
  }
  if (FIndexFile->IsOpen()) {
    FIndexFile->FreeBuffers();
    if (AdjustBuffers) FIndexFile->AdjustBuffers();
    if (ReadHeaders) FIndexFile->ReadHeader();
    if (ReadIndexes) FIndexFile->ReadIndexes();
  }
  if (HasBlobs() && FBlobFile->IsOpen()) {
    FBlobFile->FreeBuffers();
    if (AdjustBuffers) FBlobFile->AdjustBuffers();
    if (ReadHeaders) FBlobFile->ReadHeader();
  }
}

void TDataTable::FlushOSBuffers() {
  if (FReadOnly || GetForceBufferFlush()) return;
  if (FDataFile->IsOpen()) FDataFile->Flush();
  if (FIndexFile->IsOpen()) FIndexFile->Flush();
  if (HasBlobs() && FBlobFile->IsOpen()) FBlobFile->Flush();
}

void TDataTable::ReadHeaders() {
  FDataFile->ReadHeader();
  FIndexFile->ReadHeader();
  if (GetBlobFieldCount() > 0) FBlobFile->ReadHeader();
}

void TDataTable::CheckHeaders() {
  FDataFile->CheckHeader();
  if (!FMissingIndex) FIndexFile->CheckHeader();
  if (GetBlobFieldCount() > 0) FBlobFile->CheckHeader();
}

void TDataTable::RepairHeaders(TCacheClient* DataCursor, bool VerifyOnly, bool& DataValid, bool& IndexValid,
                               bool& BlobValid) {
  DataValid = FDataFile->RepairHeader(DataCursor, VerifyOnly);
  IndexValid = FIndexFile->RepairHeader(DataCursor, VerifyOnly);
  BlobValid = GetBlobFieldCount() > 0 ? FBlobFile->RepairHeader(DataCursor, VerifyOnly) : true;
}

void TDataTable::ClearHeaders() {
  if (FDataFile->IsOpen()) FDataFile->ClearHeader();
  if (FIndexFile->IsOpen()) FIndexFile->ClearHeader();
  if (HasBlobs() && FBlobFile->IsOpen()) FBlobFile->ClearHeader();
}

void TDataTable::ClearIndexHeader() { FIndexFile->ClearHeader(); }

void TDataTable::UpdateDataHeader(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                                  bool NewEncrypted, const std::string& NewPassword,
                                  const std::string& NewDescription, int32_t NewIndexPageSize,
                                  int32_t NewBlobBlockSize, int32_t NewLastAutoIncID) {
  const TMD5Digest Digest = NewEncrypted ? GetDigestForPassword(NewPassword) : TMD5Digest{};
  FDataFile->UpdateHeader(NewLocaleID, NewUserMajorVersion, NewUserMinorVersion, NewEncrypted, Digest,
                          NewDescription, NewIndexPageSize, NewBlobBlockSize, NewLastAutoIncID);
}

// -- Records, pages and blocks ----------------------------------------------------------------

bool TDataTable::GetRecord(TCacheClient* DataCursor, int32_t RecordNum, bool ReadAhead, uint8_t Direction,
                           TRecord*& RecordToGet) {
  TBuffer* Buffer = nullptr;
  const bool Got = FDataFile->GetBuffer(DataCursor, 0, RecordNum, ReadAhead, Direction, Buffer);
  RecordToGet = static_cast<TRecord*>(Buffer);
  return Got;
}

void TDataTable::PutRecord(TRecord* RecordToRelease) { FDataFile->PutBuffer(RecordToRelease); }

std::unique_ptr<TRecord> TDataTable::CreateRecord() {
  auto Record = std::make_unique<TRecord>(*FDataFile);
  Record->Initialize();
  return Record;
}

bool TDataTable::GetPage(TCacheClient* DataCursor, uint8_t DefinitionPos, int32_t PageNum, TPage*& PageToGet) {
  TBuffer* Buffer = nullptr;
  const bool Got = FIndexFile->GetBuffer(DataCursor, DefinitionPos, PageNum, false, ReadAheadNone, Buffer);
  PageToGet = static_cast<TPage*>(Buffer);
  return Got;
}

void TDataTable::PutPage(TPage* PageToRelease) { FIndexFile->PutBuffer(PageToRelease); }

std::unique_ptr<TPage> TDataTable::CreatePage(uint8_t IndexPos) {
  auto Page = std::make_unique<TPage>(*FIndexFile);
  Page->Initialize(IndexPos);
  return Page;
}

bool TDataTable::GetBlock(TCacheClient* DataCursor, int32_t BlockNum, bool ReadAhead, uint8_t Direction,
                          TBlock*& BlockToGet) {
  TBuffer* Buffer = nullptr;
  const bool Got = FBlobFile->GetBuffer(DataCursor, 0, BlockNum, ReadAhead, Direction, Buffer);
  BlockToGet = static_cast<TBlock*>(Buffer);
  return Got;
}

void TDataTable::PutBlock(TBlock* BlockToRelease) { FBlobFile->PutBuffer(BlockToRelease); }

// -- Encryption and passwords ---------------------------------------------------------------------

void TDataTable::Encrypt(void* Buffer, int32_t Size) {
  if (FDataPassword->FData == nullptr) RaiseTableError(QORVEL_NOTSUFFTABLERIGHTS);
  DataEngine()->Encrypt(FDataPassword->FData, Buffer, Size);
}

void TDataTable::Decrypt(void* Buffer, int32_t Size) {
  if (FDataPassword->FData == nullptr) RaiseTableError(QORVEL_NOTSUFFTABLERIGHTS);
  DataEngine()->Decrypt(FDataPassword->FData, Buffer, Size);
}

TDataPassword* TDataTable::CheckForDigest(const TMD5Digest& Digest) {
  TDataSession* S = DataSession();
  return S != nullptr ? S->CheckForDigest(Digest) : nullptr;
}

TDataPassword* TDataTable::GetDataPassword(const std::string& Password) {
  TDataSession* S = DataSession();
  return S != nullptr ? S->GetDataPassword(Password) : nullptr;
}

bool TDataTable::AskForPassword() {
  TDataSession* S = DataSession();
  return S != nullptr && S->AskForPassword();
}

void TDataTable::VerifyDigest(const TMD5Digest& Digest) {
  TDataPassword* Found = CheckForDigest(Digest);
  while (Found == nullptr && AskForPassword()) Found = CheckForDigest(Digest);
  if (Found == nullptr) RaiseTableError(QORVEL_NOTSUFFTABLERIGHTS);
  FDataPassword->Copy(*Found);
}

TMD5Digest TDataTable::GetDigestForPassword(const std::string& Password) {
  TDataPassword* Found = GetDataPassword(Password);
  while (Found == nullptr && AskForPassword()) Found = GetDataPassword(Password);
  if (Found == nullptr) RaiseTableError(QORVEL_NOTSUFFTABLERIGHTS);
  FDataPassword->Copy(*Found);
  return FDataPassword->EncryptedDigest();
}

}  // namespace qorvel
