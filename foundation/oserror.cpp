/*
 * Folds errno values into engine codes and keeps the latest pair separately for each thread.
 */
#include "foundation/oserror.h"

#include <cerrno>

namespace qorvel {

int32_t TranslateErrno(int Errno) {
  switch (Errno) {
    case 0: return 0;
    case ENOENT: case ENOTDIR: return QORVEL_OSENOENT;
    case EMFILE: case ENFILE: return QORVEL_OSEMFILE;
    case EACCES: case EPERM: case EEXIST: case EROFS: return QORVEL_OSEACCES;
    case EBADF: return QORVEL_OSEBADF;
    case ENOMEM: return QORVEL_OSENOMEM;
    case ENODEV: case ENXIO: return QORVEL_OSENODEV;
    case EXDEV: return QORVEL_OSENOTSAM;
    default: return QORVEL_OSUNKNOWN;
  }
}

TOSErrorState& LastOSError() {
  // Starts as zeros; a reference to it dies with its thread.
  thread_local TOSErrorState State;
  return State;
}

void SetLastOSErrno(int Errno) { LastOSError() = {TranslateErrno(Errno), Errno}; }

// Code may differ from the translation: folders record EISDIR with QORVEL_OSEACCES, where
// TranslateErrno gives QORVEL_OSUNKNOWN.
void SetLastOSError(int32_t Code, int Errno) { LastOSError() = {Code, Errno}; }

}  // namespace qorvel
