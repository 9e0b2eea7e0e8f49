// The lock file of a database folder as one open database uses it: the table
// list that hands out table IDs, the locks that concern the whole database,
// and the lock primitives that every table lock of that database goes
// through. A lock attempt never waits in the operating system; it is tried,
// slept on in our own code and retried a bounded number of times.
//
// Lock file layout (little-endian): UpdateCount (signed 32-bit, raised on
// every rewrite of the list, 2147483647 followed by 1), Size (signed 32-bit,
// 4 plus the length of the entries), then one entry per table in the order of
// registration: a length byte and the name. Entries are never removed or
// reordered, and the file is never shortened: bytes past 4 + Size are stale.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/enginefile.h"
#include "host/object.h"
#include "storage/lockfile.h"
#include "storage/lockqueue.h"
#include "storage/tablelocks.h"

namespace qorvel {

// What the lock file needs from the database that owns it.
class TDataDirectoryLocksOwner {
public:
  virtual ~TDataDirectoryLocksOwner() = default;
  // The folder, with a trailing separator.
  virtual std::string GetDirectory() = 0;
  // The in-memory database: its lock file is an engine memory file.
  virtual bool GetInMemory() = 0;
  // The name every error raised for this database carries.
  virtual std::string GetProperDataDirectoryName() = 0;
  // The tables now in the folder (names without folder and extension).
  virtual void ListTableNames(std::vector<std::string>& TableNames) = 0;
};

class TDataDirectoryLocks : public TObject {
public:
  // A closed lock-file object and an empty table list.
  explicit TDataDirectoryLocks(TDataDirectoryLocksOwner* Owner);
  // Frees the entries, closes the lock file, releases the buffer.
  ~TDataDirectoryLocks() override;
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  // Opens the lock file, creating it (with the folder's tables) when there is
  // none, and reads its table list. When the file can be neither created nor
  // opened, or carries the read-only mark, the object becomes read-only and
  // locks nothing. A damaged table list is made anew from the folder's
  // tables when no other process has the lock file open (the list only
  // serves the processes that have it); otherwise it raises 8961 for the
  // lock file.
  void Open();

  // The 0-based list index of the entry named TableName (file-name
  // comparison), -1 when there is none.
  int32_t FindDataTable(const std::string& TableName) const;
  // The entry of a table, registered in the lock file when it is new (under
  // the lock-file write lock; 10223, 10224, 9480). A damaged list is written
  // anew with the entries this object knows when no other process has the
  // lock file open, else it raises 8961 for the lock file.
  TDataTableLocks* AddDataTable(const std::string& TableName);
  // 9480 when the list holds the most tables a database can.
  void CheckTableLimit();

  // The directory transaction lock (unrestricted transactions, backup,
  // restore): 10229, 10230. Marks and clears lsTransLocked on every entry.
  void TransLockDataDirectory();
  void TransUnlockDataDirectory();
  // The directory transaction-write lock (committing an unrestricted
  // transaction, restore): 10229, 10230. Marks and clears lsWriteLocked.
  void TransWriteLockDataDirectory();
  void TransWriteUnlockDataDirectory();

  // The lock-file read lock (10221, 10222) and write lock (10223, 10224).
  // A range of this object's own (these two, and the directory-wide ones
  // above) that an unlock fails to let go stays held, as the system keeps
  // it, and is released before the next lock attempt of this object.
  void ReadLockFile();
  void ReadUnlockFile();
  void WriteLockFile();
  void WriteUnlockFile();
  // Reads the entries that are new since the list was last read (the caller
  // holds the lock-file read or write lock). A list whose sizes do not fit
  // its file raises 8961 for the lock file.
  void ReadDataTables();
  // Rewrites the whole list and flushes it (the caller holds the write lock).
  void WriteDataTables();
  // Fills the list from the tables now in the folder.
  void PopulateDataTables();
  void FreeDataTableLocks();
  // 0 releases the buffer.
  void ResizeLockFileBuffer(int32_t Size);

  // The lock primitives on the lock file; each answers true at once, locking
  // nothing, when the object is read-only. ReadLock locks the byte
  // Base + Slot - 1, drawing a new Slot before each attempt; WriteLock locks
  // the range. Threads of this process that want overlapping ranges take
  // turns in arrival order (readers of one region together), and a release
  // here wakes the next at once; Retries periods of Wait bound the wait of
  // a waiter whose turn it is (see storage/lockqueue.h).
  bool ReadLock(uint16_t& Slot, int64_t Base, uint16_t Retries, uint16_t Wait);
  bool ReadUnlock(uint16_t Slot, int64_t Base);
  bool WriteLock(int64_t Offset, int64_t Length, uint16_t Retries, uint16_t Wait);
  bool WriteUnlock(int64_t Offset, int64_t Length);

  // Properties.
  TDataDirectoryLocksOwner* DataDirectory() const { return FDataDirectory; }
  TEngineFile& LockFile() { return *FLockFile; }
  // Entry i has table ID i + 1.
  const std::vector<TDataTableLocks*>& DataTableLocksList() const { return FDataTableLocksList; }
  bool ReadOnly() const { return FReadOnly; }
  uint32_t UpdateCount() const { return FUpdateCount; }
  std::string ProperDataDirectoryName() const;
  // A seam for tests only: the attempts of the lock-file read and write
  // locks (LockFileLockRetries unless a test shortens them).
  void SetLockFileRetriesForTest(uint16_t Retries) { FLockFileRetries = Retries; }

private:
  [[noreturn]] void RaiseDatabaseError(uint16_t Code) const;
  [[noreturn]] void RaiseCorrupt() const;
  // ReadDataTables, answering false (nothing changed) for a damaged list.
  bool TryReadDataTables();
  // Under the lock-file write lock, after a damaged list was read: writes
  // the list anew (from the folder's tables when FromFolder, else from the
  // entries this object knows) while no other process has the lock file
  // open; 8961 for the lock file when one has.
  void RebuildDataTables(bool FromFolder);
  // Takes and gives back the sole use of the lock file among all processes
  // (its share mode made exclusive); false when another process has it.
  bool TakeSoleUse();
  void EndSoleUse();
  TDataTableLocks* AppendDataTable(const std::string& TableName);
  void SetLockStateOfAll(TLockState State, bool Set);
  void LeaveHeld(int64_t Offset, int64_t Length);
  // The queue of the lock file among this process's waiters, whether a
  // range overlapping the given one is held in this process, and the wake
  // of the waiters for a range this object let go.
  TLockQueueFile QueueFile();
  bool LockedHere(int64_t Offset, int64_t Length);
  void Released(int64_t Offset, int64_t Length);
  // Tries again to let go what failed unlocks left held.
  void ReleaseLeftHeld();

  TDataDirectoryLocksOwner* FDataDirectory = nullptr;
  std::unique_ptr<TEngineFile> FLockFile;
  std::vector<uint8_t> FLockFileBuffer;
  int32_t FLockFileBufferSize = 0;
  uint32_t FUpdateCount = 0;
  uint16_t FLockSlot = 0;
  std::vector<TDataTableLocks*> FDataTableLocksList;
  bool FReadOnly = false;
  // Ranges of this object's own whose release failed.
  std::vector<TLockRange> FLeftHeld;
  uint16_t FLockFileRetries = LockFileLockRetries;
};

}  // namespace qorvel
