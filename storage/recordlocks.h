// The locks one table takes in its own data file: a byte per record below the
// top of the lock layout, the table lock over all of those bytes, and the
// application semaphores directly below them. The shared table state of the
// table owns one and decides when each lock is taken; this class knows where
// the bytes are and how often an attempt is repeated.
#pragma once

#include <cstdint>
#include <string>

#include "engine/files/enginefile.h"
#include "storage/lockfile.h"

namespace qorvel {

class TDataFileLocks {
public:
  // DataFile is the table's data file (owned by the caller, open or not);
  // the names go into the errors raised.
  TDataFileLocks(TEngineFile& DataFile, std::string DatabaseName, std::string TableName);

  void SetNames(std::string DatabaseName, std::string TableName);

  // One attempt on record n's byte. False for record 0, a number above the
  // largest record count (its byte would lie among the semaphores) or a
  // conflicting lock.
  bool TryLockRecord(uint32_t RecordNum);
  bool UnlockRecord(uint32_t RecordNum);
  // At most Retries + 1 attempts, Wait milliseconds apart; 10258 when they
  // run out or the number is out of range.
  void LockRecord(uint32_t RecordNum, uint16_t Retries, uint16_t Wait);

  // The table lock: every record byte at once.
  bool TryLockTable();
  bool UnlockTable();
  // 10241 when the attempts run out.
  void LockTable(uint16_t Retries, uint16_t Wait);

  // Semaphore m, 1 to the engine's semaphore range. False for a number out of
  // range or when the attempts run out (no error).
  bool LockSemaphore(uint32_t SemaphoreNum, uint16_t Retries, uint16_t Wait);
  bool UnlockSemaphore(uint32_t SemaphoreNum);

  TEngineFile& DataFile() const { return *FDataFile; }

private:
  bool ValidRecord(uint32_t RecordNum) const;
  bool ValidSemaphore(uint32_t SemaphoreNum) const;
  [[noreturn]] void RaiseTableError(uint16_t Code) const;

  TEngineFile* FDataFile;
  std::string FDatabaseName;
  std::string FTableName;
};

}  // namespace qorvel
