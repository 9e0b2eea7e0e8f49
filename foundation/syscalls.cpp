/*
 * Builds the system call table from libc functions and thin wrappers. SysCalls starts as a copy of
 * the constant Defaults, so swapping an entry leaves DefaultSysCalls with the original.
 */
#include "foundation/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <sys/syscall.h>

namespace qorvel {

namespace {

// open and fcntl are variadic, so their addresses do not fit the table's fixed-parameter pointers.
int SysOpen(const char* Path, int Flags, mode_t Mode) { return ::open(Path, Flags, Mode); }
int SysLock(int Fd, int Cmd, struct flock* Lock) { return ::fcntl(Fd, Cmd, Lock); }
int SysFStat(int Fd, struct stat* Buf) { return ::fstat(Fd, Buf); }

int SysRenameNoReplace(const char* OldPath, const char* NewPath) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, OldPath, AT_FDCWD, NewPath, RENAME_NOREPLACE);
#elif defined(SYS_renameat2)
  // 1u is RENAME_NOREPLACE, whose macro is undefined in this branch.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, OldPath, AT_FDCWD, NewPath, 1u));
#else
  (void)OldPath;
  (void)NewPath;
  errno = ENOSYS;
  return -1;
#endif
}

ssize_t SysCopyFileRange(int FdIn, off_t* OffsetIn, int FdOut, off_t* OffsetOut, size_t Count) {
  return ::copy_file_range(FdIn, OffsetIn, FdOut, OffsetOut, Count, 0);
}

int SysStartWriteBack(int Fd, off_t Offset, off_t Count) {
  return ::sync_file_range(Fd, Offset, Count, SYNC_FILE_RANGE_WRITE);
}

int SysRename(const char* OldPath, const char* NewPath) { return ::rename(OldPath, NewPath); }

// Entries are positional and must follow TSysCalls' member order; SysRename and ::link share a
// type, so exchanging them would still compile.
constexpr TSysCalls Defaults = {
    SysOpen, ::close,   ::read,  ::write,    ::pread,          ::pwrite,  ::lseek, ::fsync,
    ::ftruncate, SysCopyFileRange, SysStartWriteBack, SysFStat, SysLock, SysRenameNoReplace, SysRename, ::link, ::unlink,
};

}  // namespace

TSysCalls SysCalls = Defaults;

const TSysCalls& DefaultSysCalls() { return Defaults; }

}  // namespace qorvel
