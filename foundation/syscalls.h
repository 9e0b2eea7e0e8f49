// The file and lock system calls of the platform layer, gathered in one table
// of function pointers. The platform layer calls the system only through this
// table; tests swap entries to fail a call or to lose unsynced writes. Nothing
// outside tests ever changes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace qorvel {

struct TSysCalls {
  int (*Open)(const char* Path, int Flags, mode_t Mode);
  int (*Close)(int Fd);
  ssize_t (*Read)(int Fd, void* Buffer, size_t Count);
  ssize_t (*Write)(int Fd, const void* Buffer, size_t Count);
  ssize_t (*PRead)(int Fd, void* Buffer, size_t Count, off_t Offset);
  ssize_t (*PWrite)(int Fd, const void* Buffer, size_t Count, off_t Offset);
  off_t (*LSeek)(int Fd, off_t Offset, int Whence);
  int (*FSync)(int Fd);
  int (*FTruncate)(int Fd, off_t Length);
  // copy_file_range at explicit offsets (both advanced by the count copied);
  // fails with EXDEV, EINVAL, ENOSYS or EOPNOTSUPP where the kernel or the
  // file system cannot copy between the two files.
  ssize_t (*CopyFileRange)(int FdIn, off_t* OffsetIn, int FdOut, off_t* OffsetOut, size_t Count);
  // sync_file_range with SYNC_FILE_RANGE_WRITE: starts writing the range
  // out without waiting for it. It makes nothing durable (only FSync does).
  int (*StartWriteBack)(int Fd, off_t Offset, off_t Count);
  int (*FStat)(int Fd, struct stat* Buf);
  // fcntl with F_OFD_SETLK or F_OFD_GETLK.
  int (*Lock)(int Fd, int Cmd, struct flock* Lock);
  // rename that never replaces an existing target (renameat2 with
  // RENAME_NOREPLACE); fails with EINVAL when the file system refuses the flag.
  int (*RenameNoReplace)(const char* OldPath, const char* NewPath);
  int (*Rename)(const char* OldPath, const char* NewPath);
  int (*Link)(const char* OldPath, const char* NewPath);
  int (*Unlink)(const char* Path);
};

// The table the platform layer calls through.
extern TSysCalls SysCalls;
// The real system calls (what SysCalls holds unless a test changed it).
const TSysCalls& DefaultSysCalls();

}  // namespace qorvel
