// What a buffer cache asks of the two objects around it: the cursor whose
// request it serves (change detection before a disk read, how far to read
// ahead, where a header repair logs its findings) and the shared table state
// that owns the cached file (its names for error contexts, its transaction
// and written-to flags, the session's flush setting). The table cursor and
// the table state implement these; the cache knows nothing else of them.
#pragma once

#include <cstdint>
#include <string>

namespace qorvel {

// Directions of travel for read-ahead.
inline constexpr uint8_t ReadAheadNone = 0;
inline constexpr uint8_t ReadAheadForward = 1;
inline constexpr uint8_t ReadAheadBackward = 2;

class TCacheClient {
public:
  virtual ~TCacheClient() = default;

  // The cursor's session uses strict change detection: the cursor took the
  // table read lock itself before it asked, so the cache takes none.
  virtual bool GetStrictChangeDetection() = 0;
  // Takes the table read lock unless the cursor holds the table exclusively
  // or it is marked read-only (then false at once). True when another process
  // changed the table since the last check; the table state has then dropped
  // its cached blocks and the caller starts over.
  virtual bool InternalReadLockTable() = 0;
  // The number of consecutive wanted records from the current position in
  // Direction, up to Count but never fewer than the cursor's own record
  // read-ahead setting.
  virtual int32_t GetNumReadAheadRecords(int32_t Count, uint8_t Direction) = 0;
  // The smaller of the cursor's BLOB block read-ahead setting and Count.
  virtual int32_t GetNumReadAheadBlocks(int32_t Count) = 0;
  // Hands one log line of a verification or repair to the cursor's log
  // callback; nothing when no callback is set.
  virtual void DoLog(const std::string& /*LogMessage*/) {}
};

class TCacheTable {
public:
  virtual ~TCacheTable() = default;

  // The table's name and its database's folder name, for error contexts.
  virtual std::string GetTableName() = 0;
  virtual std::string GetProperDataDirectoryName() = 0;
  // The table takes part in an active transaction: nothing may be written.
  virtual bool GetInTransaction() = 0;
  // A header of one of the table's files was written, or its update stamp
  // raised, since the table was opened.
  virtual bool GetWrittenTo() = 0;
  virtual void SetWrittenTo() = 0;
  // The session flushes to the operating system after every write.
  virtual bool GetForceBufferFlush() = 0;
};

}  // namespace qorvel
