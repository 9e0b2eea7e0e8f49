/*
 * Implements the disk side of the registry's file objects: one operating-system handle, opened for
 * the first opener and closed with the last, serves every logical handle. Create and open obtain
 * that handle through the platform layer and then issue a logical one; transfers, locks and
 * flushes go to the shared handle whatever logical handle is passed. The public operations take
 * the file's recursive section, except the identity query, which the registry makes under its own.
 * Platform failures are noted through one helper, whose negated code is returned by open, create,
 * close, rename and delete, while transfers answer with a negative count and locks and flushes
 * with false.
 */
#include "engine/files/physicalfile.h"

#include <cerrno>

#include "engine/dataengine.h"
#include "foundation/platform.h"

namespace qorvel {

namespace {

// The system refused to open the file for writing (its permissions, a
// read-only file system), though it may still be read.
bool WriteRefused(int Errno) { return Errno == EACCES || Errno == EPERM || Errno == EROFS; }

}  // namespace

TPhysicalFile::TPhysicalFile(TDataEngine* Owner) : TBaseFile(Owner) {}

// Normally Close has already dropped the handle. One is still open here when the registry's
// OpenFile finds the same disk file registered under another name and discards the object it has
// just opened.
TPhysicalFile::~TPhysicalFile() {
  if (FPhysicalHandle >= 0) OSFileClose(FPhysicalHandle);
}

// Must run straight after the failing platform call, before another one can replace the thread's
// last error. A code of 13, for example, comes back as -13; a code that is not positive becomes
// the unknown-error code, so a failure is not returned as 0.
int32_t TPhysicalFile::LastError() {
  int32_t Code = FDataEngine != nullptr ? FDataEngine->OSError() : LastOSError().Code;
  return Code > 0 ? -Code : -QORVEL_OSUNKNOWN;
}

// Leaves both outputs untouched when the file is closed, so callers must test the answer before
// they compare.
bool TPhysicalFile::GetIdentity(uint64_t& Device, uint64_t& Inode) const {
  if (FPhysicalHandle < 0) return false;
  return OSFileIdentity(FPhysicalHandle, Device, Inode);
}

int64_t TPhysicalFile::GetFileSize() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) return 0;
  // From the file's status: a seek would move the position every opener shares.
  int64_t Size = OSFileSizeOf(FPhysicalHandle);
  if (Size < 0) LastError();
  return Size;
}

// With the handle already open the create step is skipped and only a logical handle is added. A
// new handle is always writable, hence both read-only flags are cleared.
int32_t TPhysicalFile::CreateNew() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) {
    int32_t H = OSFileCreate(FFileName, FTemporary, FHidden);
    if (H < 0) return LastError();
    FPhysicalHandle = H;
    FReadOnly = false;
    FMarkedReadOnly = false;
  }
  int32_t Result = IssueHandle();
  // Without a logical handle nobody would ever close the file through Close, so it is closed here.
  // With other users present it must stay open.
  if (Result < 0 && FUseCount == 0) {
    OSFileClose(FPhysicalHandle);
    FPhysicalHandle = -1;
  }
  return Result;
}

int32_t TPhysicalFile::Open() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  // Later openers share the existing handle; the flags and the mode of the first open stay as they
  // are.
  if (FUseCount > 0) return IssueHandle();
  FMarkedReadOnly = false;
  int32_t Attr = OSFileAttr(FFileName, FHidden);
  if (Attr == -1) return LastError();
  // A file marked read-only is asked for read-only from the start, so the write-refused retry
  // below is not reached for it.
  if (Attr == 1) {
    FReadOnly = true;
    FMarkedReadOnly = true;
  }
  int32_t H = OSFileOpen(FFileName, FReadOnly, FExclusive, FTemporary, FHidden);
  if (H < 0 && !FReadOnly && WriteRefused(LastOSError().Errno)) {
    // A file that may be read but not written is opened read-only, and the
    // handle says so. Any other failure (a share lock another opener holds,
    // a failing lock or stat call) is the open's error: retried read-only,
    // a passing failure would leave the caller a table that drops its
    // writes.
    H = OSFileOpen(FFileName, true, FExclusive, FTemporary, FHidden);
    // The registry's OpenFile reads this flag back to tell the opener that it got a read-only
    // file.
    if (H >= 0) FReadOnly = true;
  }
  if (H < 0) return LastError();
  FPhysicalHandle = H;
  int32_t Result = IssueHandle();
  if (Result < 0) {
    OSFileClose(FPhysicalHandle);
    FPhysicalHandle = -1;
  }
  return Result;
}

int32_t TPhysicalFile::Close(int32_t FileHandle) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  // The logical handle goes first, because FUseCount decides what follows: with two openers the
  // first close leaves the shared handle open and returns 0, the second one closes it.
  TBaseFile::Close(FileHandle);
  int32_t Result = 0;
  if (FUseCount == 0 && FPhysicalHandle >= 0) {
    // The descriptor is gone even when the system reports a failure.
    if (!OSFileClose(FPhysicalHandle)) Result = LastError();
    FPhysicalHandle = -1;
  }
  return Result;
}

int32_t TPhysicalFile::Rename(const std::string& NewName) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (!OSFileRename(FFileName, NewName)) return LastError();
  // Changed only after the disk rename succeeded, so a refused rename leaves the object under its
  // old name. The registry then moves the entry to keep its list sorted.
  FFileName = NewName;
  return 0;
}

int32_t TPhysicalFile::Delete() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (!OSFileDelete(FFileName)) return LastError();
  return 0;
}

// Reads at the position all openers share, so a caller must hold the file's section across its
// Seek and this call. The section is recursive and can be taken again here.
int32_t TPhysicalFile::Read(int32_t FileHandle, void* Buffer, int32_t NumBytes) {
  (void)FileHandle;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0 || NumBytes < 0) return -1;
  if (NumBytes == 0) return 0;
  int32_t Result = OSFileRead(FPhysicalHandle, Buffer, NumBytes);
  if (Result < 0) LastError();
  return Result;
}

int32_t TPhysicalFile::Write(int32_t FileHandle, const void* Buffer, int32_t NumBytes) {
  (void)FileHandle;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0 || NumBytes < 0) return -1;
  // Zero bytes are a command, not an empty write: the file's end is set at the shared position.
  if (NumBytes == 0) {
    if (OSSetEndOfFile(FPhysicalHandle)) return 0;
    LastError();
    return -1;
  }
  int32_t Result = OSFileWrite(FPhysicalHandle, Buffer, NumBytes);
  if (Result < 0) LastError();
  return Result;
}

bool TPhysicalFile::Flush(int32_t FileHandle) {
  (void)FileHandle;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) return false;
  if (OSFileFlush(FPhysicalHandle)) return true;
  LastError();
  return false;
}

int64_t TPhysicalFile::Seek(int32_t FileHandle, int64_t Position, int32_t From) {
  (void)FileHandle;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) return 0;
  int64_t Result = OSFileSeek(FPhysicalHandle, Position, From);
  if (Result < 0) LastError();
  return Result;
}

int32_t TPhysicalFile::ReadAt(int32_t FileHandle, int64_t Position, void* Buffer, int32_t NumBytes) {
  (void)FileHandle;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0 || NumBytes < 0 || Position < 0) return -1;
  if (NumBytes == 0) return 0;
  int32_t Result = OSFileReadAt(FPhysicalHandle, Buffer, NumBytes, Position);
  if (Result < 0) LastError();
  return Result;
}

// Leaves the shared position out of it, so no Seek has to be paired with it. With 0 bytes at
// Position 4096 the end of the file is set at 4096.
int32_t TPhysicalFile::WriteAt(int32_t FileHandle, int64_t Position, const void* Buffer, int32_t NumBytes) {
  (void)FileHandle;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0 || NumBytes < 0 || Position < 0) return -1;
  if (NumBytes == 0) {
    if (OSSetEndOfFileAt(FPhysicalHandle, Position)) return 0;
    LastError();
    return -1;
  }
  int32_t Result = OSFileWriteAt(FPhysicalHandle, Buffer, NumBytes, Position);
  if (Result < 0) LastError();
  return Result;
}

// A refusal is reported as false only; unlike the transfers, the lock calls do not go through
// LastError.
bool TPhysicalFile::Lock(int64_t Offset, int64_t LockLength) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) return false;
  return OSFileLock(FPhysicalHandle, Offset, LockLength);
}

bool TPhysicalFile::Unlock(int64_t Offset, int64_t LockLength) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) return false;
  return OSFileUnlock(FPhysicalHandle, Offset, LockLength);
}

bool TPhysicalFile::LockBytes(int64_t Offset, int64_t Count) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) return false;
  return OSFileLockBytes(FPhysicalHandle, Offset, Count);
}

bool TPhysicalFile::UnlockRun(int64_t Offset, int64_t LockLength) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (FPhysicalHandle < 0) return false;
  return OSFileUnlockRun(FPhysicalHandle, Offset, LockLength);
}

}  // namespace qorvel
