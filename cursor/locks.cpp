// The cursor's layer over its table's locks, buffers and header values: an
// exclusive or read-only cursor takes no locks, and a lock that reveals a
// change by another process refreshes the cursor and finds its record again.
#include "cursor/datacursor.h"
#include "engine/wire/requestnames.h"
#include "engine/dataengine.h"
#include "engine/errors.h"

namespace qorvel {

namespace {

// Passes locking, flushing and header requests on to the table object or, for a remote cursor,
// mostly to remote calls. Record, table and write locks apply the same skip test when taken and
// when released, so a pair stays matched as long as the exclusive and read-only flags do not
// change in between. After a local lock, a change found by the lock or by the cursor's own
// detection forces a refresh. Values asked of a closed cursor come from a header read for that one
// call.
bool SkipsLocks(const TDataCursor& C) { return C.Exclusive() || C.MarkedReadOnly(); }

// A cursor without a session counts as not strict, so LockRecord then gives its read lock back.
bool Strict(const TDataCursor& C) {
  TDataSession* S = C.GetDataSession();
  return S != nullptr && S->FStrictChangeDetection;
}

}  // namespace

void TDataCursor::LockRecord(int32_t RecordToLock) {
  if (SkipsLocks(*this)) return;
  if (GetIsRemote()) {
    RemoteLockRecord(RecordToLock);
    return;
  }
  // Zero means the record under the cursor. It is resolved after the remote branch, so a remote
  // call still receives the zero.
  if (RecordToLock == 0) RecordToLock = GetPhysicalRecordNumber();
  // Outside strict change detection the table read lock taken on the way
  // is this call's to give back.
  const bool GivesBackReadLock = !Strict(*this);
  try {
    const bool Changed = FDataTable->LockRecord(RecordToLock);
    // Detection runs only if the lock itself reported no change, and FNoCursorChangeDetection
    // suppresses both it and the refresh. The refresh comes before the read lock is given back.
    if (!FNoCursorChangeDetection && (Changed || PerformChangeDetection())) ForceRefresh();
  } catch (...) {
    if (GivesBackReadLock) FDataTable->ReadUnlockTable();
    throw;
  }
  if (GivesBackReadLock) FDataTable->ReadUnlockTable();
}

void TDataCursor::UnlockRecord(int32_t RecordToUnlock, bool NoRemoteCall) {
  if (SkipsLocks(*this)) return;
  if (GetIsRemote()) {
    RemoteUnlockRecord(RecordToUnlock, NoRemoteCall);
    return;
  }
  // The number goes on as given: zero is not replaced by the current record as in LockRecord.
  FDataTable->UnlockRecord(RecordToUnlock);
}

void TDataCursor::LockTable() {
  if (SkipsLocks(*this)) return;
  if (GetIsRemote()) {
    RemoteLockTable();
    return;
  }
  const bool Changed = FDataTable->LockTable();
  if (!FNoCursorChangeDetection && (Changed || PerformChangeDetection())) ForceRefresh();
}

void TDataCursor::UnlockTable() {
  if (SkipsLocks(*this)) return;
  if (GetIsRemote()) {
    RemoteUnlockTable();
    return;
  }
  FDataTable->UnlockTable();
}

bool TDataCursor::RecordIsLocked() {
  // Both kinds of cursor ask FDataTable; a remote one goes by the record number it already holds.
  const int32_t Number = GetIsRemote() ? FCurRecordNumber : GetPhysicalRecordNumber();
  return FDataTable->RecordIsLocked(Number);
}

// Semaphores do not apply the skip test, so exclusive and read-only cursors take them too.
bool TDataCursor::LockSemaphore(int32_t SemaphoreToLock) {
  if (GetIsRemote()) return RemoteSemaphore(REQUEST_LOCKSEMAPHORE, SemaphoreToLock);
  return FDataTable->LockSemaphore(SemaphoreToLock);
}

bool TDataCursor::UnlockSemaphore(int32_t SemaphoreToUnlock) {
  if (GetIsRemote()) return RemoteSemaphore(REQUEST_UNLOCKSEMAPHORE, SemaphoreToUnlock);
  return FDataTable->UnlockSemaphore(SemaphoreToUnlock);
}

void TDataCursor::WriteLockTable() {
  if (SkipsLocks(*this)) return;
  const bool Changed = FDataTable->WriteLockTable();
  // Refreshing here lets the caller's update start from the state found under the write lock.
  if (!FNoCursorChangeDetection && (Changed || PerformChangeDetection())) ForceRefresh();
}

void TDataCursor::WriteUnlockTable() {
  if (SkipsLocks(*this)) return;
  FDataTable->WriteUnlockTable();
}

// -- Buffers ----------------------------------------------------------------------------------------

void TDataCursor::FreeBuffers(bool AdjustBuffers, bool ReadHeaders, bool ReadIndexes) {
  FDataTable->FreeBuffers(AdjustBuffers, ReadHeaders, ReadIndexes);
}

void TDataCursor::FlushBuffers(bool ForceFlush, bool AdjustBuffers, bool ForceDataHeader, bool ForceIndexHeader,
                               bool ForceBlobHeader) {
  if (GetIsRemote()) {
    RemoteFlushBuffers(ForceFlush, AdjustBuffers, ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
    return;
  }
  // A shared cursor flushes whatever ForceFlush says; an exclusive one without it only has its
  // header stamps updated.
  if (!FExclusive || ForceFlush)
    FDataTable->FlushBuffers(AdjustBuffers, ForceDataHeader, ForceIndexHeader, ForceBlobHeader, false);
  else
    FDataTable->UpdateHeaderStamps(ForceDataHeader, ForceIndexHeader, ForceBlobHeader);
  // Without this the cursor's own flush could pass for a foreign change at the next detection and
  // force a needless refresh.
  SynchLastUpdateStamps();
}

void TDataCursor::FlushOSBuffers() {
  if (GetIsRemote()) {
    RemoteFlushOSBuffers();
    return;
  }
  FDataTable->FlushOSBuffers();
}

// -- Table information -------------------------------------------------------------------------------

int64_t TDataCursor::GetTableSize() const {
  if (!FIsOpen || FDataTable == nullptr) return 0;
  // The size query is const but the remote call is not, hence the cast.
  if (GetIsRemote()) return const_cast<TDataCursor*>(this)->RemoteGetTableSize();
  return GetDataFileSize() + GetIndexFileSize() + GetBlobFileSize();
}

std::string TDataCursor::GetDescription() {
  if (FIsOpen) return FDataTable->GetDescription();
  // Password is filled along with the header and dropped here.
  TDataHeader Header;
  std::string Password;
  GetDataHeader(Header, Password);
  return Header.Description.Str();
}

TDateTime TDataCursor::GetLastUpdated() {
  if (FIsOpen) return FDataTable->GetLastUpdated();
  TDataHeader Header;
  std::string Password;
  GetDataHeader(Header, Password);
  // The header stores the value 693594 lower than it is returned: a stored 1 comes back as
  // 693595.0.
  return Header.LastUpdated.Get() + 693594.0;
}

bool TDataCursor::GetEncrypted() {
  if (FIsOpen) return FDataTable->GetEncrypted();
  TDataHeader Header;
  std::string Password;
  GetDataHeader(Header, Password);
  return Header.Encrypted != 0;
}

std::string TDataCursor::GetPassword() {
  // The session keeps current-format passwords as digests only: the text
  // comes back for old-format tables, whose header held it.
  TDataHeader Header;
  // Unlike the getters above, an open cursor gets no shortcut: the header is read on each call.
  std::string Password;
  GetDataHeader(Header, Password);
  return Password;
}

}  // namespace qorvel
