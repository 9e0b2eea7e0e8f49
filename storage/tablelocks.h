// One table of a database's lock file as this process knows it: its name, its
// table ID (its 1-based position in the lock file's table list) and the
// lock-file locks that this database object holds on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/object.h"
#include "storage/lockfile.h"

namespace qorvel {

class TDataDirectoryLocks;

// The longest table name an entry of the table list can hold.
inline constexpr size_t MaxLockFileTableName = 255;

class TDataTableLocks : public TObject {
public:
  // The owner sets the table ID and the name.
  explicit TDataTableLocks(TDataDirectoryLocks* Owner);

  // Takes the name from the entry at Buffer (a length byte and that many
  // characters) and answers the entry's size; 0, with the name unchanged,
  // when the entry does not fit in the Available bytes.
  size_t Read(const uint8_t* Buffer, size_t Available);
  // Stores the entry (the length byte, at most 255, and the characters) and
  // answers its size.
  size_t Write(uint8_t* Buffer) const;
  // The size that Write stores.
  size_t EntrySize() const;

  // The table read lock: false, locking nothing, while any lock state is set
  // (a held write lock or transaction byte keeps writers out already); else
  // one random byte of the table's region (10225), and true.
  bool ReadLock();
  // Only while the read lock is held (10226).
  void ReadUnlock();
  // The table write lock: false at once while it is held. With TransLock, the
  // table's transaction byte first unless a lock state says it is held
  // already (10227). Then the table's region (10227); when that fails, the
  // transaction byte is given back only if this call took it. True when this
  // call took the transaction byte.
  bool WriteLock(bool TransLock);
  // Only while the write lock is held: the region and, with TransUnlock, the
  // transaction byte when it is held (10228).
  void WriteUnlock(bool TransUnlock);
  // The table's transaction byte for a restricted transaction (10229); true
  // when this call took it, false when it was held already.
  bool TransLock();
  // Only while the transaction byte is held (10230).
  void TransUnlock();

  // The owner's directory locks, and the shared table when it joins an
  // unrestricted transaction, mark a state that a directory-wide range covers.
  void IncludeLockState(TLockState State) { FLockStates.Include(State); }
  void ExcludeLockState(TLockState State) { FLockStates.Exclude(State); }

  // Properties.
  TDataDirectoryLocks* DataDirectoryLocks() const { return FDataDirectoryLocks; }
  uint32_t TableID() const { return FTableID; }
  void SetTableID(uint32_t Value) { FTableID = Value; }
  const std::string& TableName() const { return FTableName; }
  // Cut to the longest name an entry holds.
  void SetTableName(const std::string& Value);
  TLockStates LockStates() const { return FLockStates; }
  uint16_t ReadLockSlot() const { return FReadLockSlot; }
  std::string ProperDataDirectoryName() const;

private:
  bool HasValidID() const;
  [[noreturn]] void RaiseTableError(uint16_t Code) const;
  [[noreturn]] void RaiseDatabaseError(uint16_t Code) const;

  TDataDirectoryLocks* FDataDirectoryLocks = nullptr;
  uint32_t FTableID = 0;
  std::string FTableName;
  TLockStates FLockStates;
  uint16_t FReadLockSlot = 0;
};

}  // namespace qorvel
