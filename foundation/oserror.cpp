#include "foundation/oserror.h"

#include <cerrno>

namespace qorvel {

int32_t TranslateErrno(int Errno) {
  switch (Errno) {
    case 0: return 0;
    case ENOENT: case ENOTDIR: return QORVEL_OS_FILE_NOT_FOUND;
    case EMFILE: case ENFILE: return QORVEL_OS_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EEXIST: case EROFS: return QORVEL_OS_ACCESS_DENIED;
    case EBADF: return QORVEL_OS_INVALID_HANDLE;
    case ENOMEM: return QORVEL_OS_NOT_ENOUGH_MEMORY;
    case ENODEV: case ENXIO: return QORVEL_OS_INVALID_DRIVE;
    case EXDEV: return QORVEL_OS_NOT_SAME_DEVICE;
    default: return QORVEL_OS_UNKNOWN_ERROR;
  }
}

TOSErrorState& LastOSError() {
  thread_local TOSErrorState State;
  return State;
}

void SetLastOSErrno(int Errno) { LastOSError() = {TranslateErrno(Errno), Errno}; }

void SetLastOSError(int32_t Code, int Errno) { LastOSError() = {Code, Errno}; }

}  // namespace qorvel
