/*
 * Takes and releases one table's locks in the database's lock file and converts the table's name
 * to and from its list entry. Each lock call checks FLockStates, gets an offset from LockMap for
 * FTableID, has the owning directory locks do the locking, and records the new state only once
 * that succeeds. The table ID must therefore stay the same from a lock to its unlock. Locks are
 * not counted: one unlock ends a lock however many calls asked for it.
 */
#include "storage/tablelocks.h"

#include <algorithm>
#include <cstring>

#include "engine/dataengine.h"
#include "storage/directorylocks.h"

namespace qorvel {

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks* Owner) : FDataDirectoryLocks(Owner) {}

// With Available 6 and a length byte of 5, the name just fits and 6 is returned; a length byte of
// 6 gives 0. An empty name returns 1, so it stays distinct from failure.
size_t TDataTableLocks::Read(const uint8_t* Buffer, size_t Available) {
  if (Available < 1) return 0;
  size_t Length = Buffer[0];
  if (Length > Available - 1) return 0;
  FTableName.assign(reinterpret_cast<const char*>(Buffer + 1), Length);
  return Length + 1;
}

size_t TDataTableLocks::EntrySize() const { return std::min(FTableName.size(), MaxLockFileTableName) + 1; }

// Buffer must have room for EntrySize() bytes, which is not checked here. The cap of 255 in
// EntrySize keeps the length within its single byte.
size_t TDataTableLocks::Write(uint8_t* Buffer) const {
  size_t Length = EntrySize() - 1;
  Buffer[0] = static_cast<uint8_t>(Length);
  if (Length > 0) std::memcpy(Buffer + 1, FTableName.data(), Length);
  return Length + 1;
}

void TDataTableLocks::SetTableName(const std::string& Value) {
  FTableName = Value.substr(0, std::min(Value.size(), MaxLockFileTableName));
}

std::string TDataTableLocks::ProperDataDirectoryName() const {
  return FDataDirectoryLocks != nullptr ? FDataDirectoryLocks->ProperDataDirectoryName() : std::string();
}

// Also guards the owner pointer, which the lock methods use without a further test. A new object's
// ID of 0 fails until the owner sets one.
bool TDataTableLocks::HasValidID() const {
  // Outside 1 to 4096 the bytes would fall into another table's region or
  // outside the ranges the directory locks cover.
  return FDataDirectoryLocks != nullptr && FTableID >= 1 && FTableID <= static_cast<uint32_t>(MaxDataTables);
}

void TDataTableLocks::RaiseTableError(uint16_t Code) const {
  DataEngine()->RaiseError(Code, {.DatabaseName = ProperDataDirectoryName(), .TableName = FTableName});
}

void TDataTableLocks::RaiseDatabaseError(uint16_t Code) const {
  DataEngine()->RaiseError(Code, {.DatabaseName = ProperDataDirectoryName()});
}

bool TDataTableLocks::ReadLock() {
  if (!FLockStates.Empty()) return false;
  if (!HasValidID()) RaiseTableError(QORVEL_READLOCK);
  const TDataEngine& E = *DataEngine();
  // The slot is kept in FReadLockSlot because ReadUnlock must name the same one with the same
  // base.
  if (!FDataDirectoryLocks->ReadLock(FReadLockSlot, LockMap::TableReadBase(E, FTableID), E.FReadLockRetries,
                                     E.FReadLockWaitTime))
    RaiseTableError(QORVEL_READLOCK);
  FLockStates.Include(lsReadLocked);
  return true;
}

void TDataTableLocks::ReadUnlock() {
  if (!FLockStates.Contains(lsReadLocked)) return;
  if (!FDataDirectoryLocks->ReadUnlock(FReadLockSlot, LockMap::TableReadBase(*DataEngine(), FTableID)))
    RaiseTableError(QORVEL_READUNLOCK);
  FLockStates.Exclude(lsReadLocked);
}

// The result speaks of the transaction byte, not of the write lock: WriteLock(false) returns false
// even when it has just locked the region. Failure to lock raises an error instead.
bool TDataTableLocks::WriteLock(bool TransLock) {
  if (FLockStates.Contains(lsWriteLocked)) return false;
  if (!HasValidID()) RaiseTableError(QORVEL_WRITELOCK);
  const TDataEngine& E = *DataEngine();
  const TLockRange Trans = LockMap::TableTransByte(E, FTableID);
  bool TookTrans = false;
  if (TransLock && !FLockStates.Contains(lsTransLocked)) {
    if (!FDataDirectoryLocks->WriteLock(Trans.Offset, Trans.Length, E.FWriteLockRetries, E.FWriteLockWaitTime))
      RaiseTableError(QORVEL_WRITELOCK);
    FLockStates.Include(lsTransLocked);
    TookTrans = true;
  }
  const TLockRange Region = LockMap::TableWriteRegion(E, FTableID);
  if (!FDataDirectoryLocks->WriteLock(Region.Offset, Region.Length, E.FWriteLockRetries, E.FWriteLockWaitTime)) {
    // Give back only the byte this call took: a byte held before belongs to
    // a running transaction (or lies under the directory transaction lock)
    // and must stay held.
    if (TookTrans && FDataDirectoryLocks->WriteUnlock(Trans.Offset, Trans.Length))
      FLockStates.Exclude(lsTransLocked);
    // If giving the byte back failed, lsTransLocked is still set, so a later TransUnlock can try
    // again.
    RaiseTableError(QORVEL_WRITELOCK);
  }
  FLockStates.Include(lsWriteLocked);
  return TookTrans;
}

void TDataTableLocks::WriteUnlock(bool TransUnlock) {
  if (!FLockStates.Contains(lsWriteLocked)) return;
  const TDataEngine& E = *DataEngine();
  const TLockRange Region = LockMap::TableWriteRegion(E, FTableID);
  if (!FDataDirectoryLocks->WriteUnlock(Region.Offset, Region.Length)) RaiseTableError(QORVEL_WRITEUNLOCK);
  // Cleared before the transaction byte is tried: should that unlock fail, the state shows the
  // region free and only the byte still held.
  FLockStates.Exclude(lsWriteLocked);
  if (TransUnlock && FLockStates.Contains(lsTransLocked)) {
    const TLockRange Trans = LockMap::TableTransByte(E, FTableID);
    if (!FDataDirectoryLocks->WriteUnlock(Trans.Offset, Trans.Length)) RaiseTableError(QORVEL_WRITEUNLOCK);
    FLockStates.Exclude(lsTransLocked);
  }
}

// Unlike WriteLock, which takes the same byte with the write lock's retries and wait time, this
// uses the transaction lock's own, and its errors name only the database.
bool TDataTableLocks::TransLock() {
  if (FLockStates.Contains(lsTransLocked)) return false;
  if (!HasValidID()) RaiseDatabaseError(QORVEL_TRANSLOCK);
  const TDataEngine& E = *DataEngine();
  const TLockRange Trans = LockMap::TableTransByte(E, FTableID);
  if (!FDataDirectoryLocks->WriteLock(Trans.Offset, Trans.Length, E.FTransLockRetries, E.FTransLockWaitTime))
    RaiseDatabaseError(QORVEL_TRANSLOCK);
  FLockStates.Include(lsTransLocked);
  return true;
}

void TDataTableLocks::TransUnlock() {
  if (!FLockStates.Contains(lsTransLocked)) return;
  const TLockRange Trans = LockMap::TableTransByte(*DataEngine(), FTableID);
  if (!FDataDirectoryLocks->WriteUnlock(Trans.Offset, Trans.Length)) RaiseDatabaseError(QORVEL_TRANSUNLOCK);
  FLockStates.Exclude(lsTransLocked);
}

}  // namespace qorvel
