/*
 * Locks records, semaphores and the whole table by locking byte ranges of the data file. LockMap
 * turns a number into its range, after a range check for records and semaphores; LockRegion then
 * takes or releases it. The waiting calls repeat the single attempt through RetryLock. When that
 * gives up, records and tables raise an error, while semaphores return false.
 */
#include "storage/recordlocks.h"

#include <utility>

#include "engine/dataengine.h"

namespace qorvel {

// Only the file's address is kept, so the file must outlive this object.
TDataFileLocks::TDataFileLocks(TEngineFile& DataFile, std::string DatabaseName, std::string TableName)
    : FDataFile(&DataFile), FDatabaseName(std::move(DatabaseName)), FTableName(std::move(TableName)) {}

void TDataFileLocks::SetNames(std::string DatabaseName, std::string TableName) {
  FDatabaseName = std::move(DatabaseName);
  FTableName = std::move(TableName);
}

void TDataFileLocks::RaiseTableError(uint16_t Code) const {
  DataEngine()->RaiseError(Code, {.DatabaseName = FDatabaseName, .TableName = FTableName});
}

bool TDataFileLocks::ValidRecord(uint32_t RecordNum) const {
  // Numbers count from 1: with a range of 1000, 1 and 1000 pass while 0 and 1001 fail. The 64-bit
  // cast keeps numbers above 2147483647 positive.
  return RecordNum >= 1 && static_cast<int64_t>(RecordNum) <= DataEngine()->FRecordLockRange;
}

bool TDataFileLocks::ValidSemaphore(uint32_t SemaphoreNum) const {
  return SemaphoreNum >= 1 && static_cast<int64_t>(SemaphoreNum) <= DataEngine()->FSemaphoreLockRange;
}

bool TDataFileLocks::TryLockRecord(uint32_t RecordNum) {
  if (!ValidRecord(RecordNum)) return false;
  const TLockRange Byte = LockMap::RecordLockByte(*DataEngine(), RecordNum);
  return FDataFile->LockRegion(Byte.Offset, Byte.Length, true);
}

bool TDataFileLocks::UnlockRecord(uint32_t RecordNum) {
  if (!ValidRecord(RecordNum)) return false;
  // The range is worked out again from the number, so it must match the one TryLockRecord locked.
  const TLockRange Byte = LockMap::RecordLockByte(*DataEngine(), RecordNum);
  return FDataFile->LockRegion(Byte.Offset, Byte.Length, false);
}

void TDataFileLocks::LockRecord(uint32_t RecordNum, uint16_t Retries, uint16_t Wait) {
  // Checked up front, since TryLockRecord would return false on every attempt and the retries
  // would be spent for nothing.
  if (!ValidRecord(RecordNum)) RaiseTableError(QORVEL_RECLOCKFAILED);
  if (!RetryLock(Retries, Wait, [&] { return TryLockRecord(RecordNum); })) RaiseTableError(QORVEL_RECLOCKFAILED);
}

bool TDataFileLocks::TryLockTable() {
  const TLockRange Region = LockMap::TableLockRegion(*DataEngine());
  return FDataFile->LockRegion(Region.Offset, Region.Length, true);
}

bool TDataFileLocks::UnlockTable() {
  const TLockRange Region = LockMap::TableLockRegion(*DataEngine());
  return FDataFile->LockRegion(Region.Offset, Region.Length, false);
}

void TDataFileLocks::LockTable(uint16_t Retries, uint16_t Wait) {
  if (!RetryLock(Retries, Wait, [&] { return TryLockTable(); })) RaiseTableError(QORVEL_LOCKED);
}

bool TDataFileLocks::LockSemaphore(uint32_t SemaphoreNum, uint16_t Retries, uint16_t Wait) {
  // An invalid number gives the same false as a lock that could not be had.
  if (!ValidSemaphore(SemaphoreNum)) return false;
  const TLockRange Byte = LockMap::SemaphoreLockByte(*DataEngine(), SemaphoreNum);
  return RetryLock(Retries, Wait, [&] { return FDataFile->LockRegion(Byte.Offset, Byte.Length, true); });
}

bool TDataFileLocks::UnlockSemaphore(uint32_t SemaphoreNum) {
  if (!ValidSemaphore(SemaphoreNum)) return false;
  const TLockRange Byte = LockMap::SemaphoreLockByte(*DataEngine(), SemaphoreNum);
  return FDataFile->LockRegion(Byte.Offset, Byte.Length, false);
}

}  // namespace qorvel
