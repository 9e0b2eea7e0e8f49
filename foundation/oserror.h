// Translation of operating-system error numbers to the engine's codes, and
// the calling thread's last translated platform error.
#pragma once

#include <cstdint>

namespace qorvel {

// Engine codes of operating-system failures.
constexpr int32_t QORVEL_OSENOENT = 11010;     // ENOENT, ENOTDIR
constexpr int32_t QORVEL_OSEMFILE = 11012; // EMFILE, ENFILE
constexpr int32_t QORVEL_OSEACCES = 11013;      // EACCES, EPERM, EEXIST, EROFS, refused share lock
constexpr int32_t QORVEL_OSEBADF = 11014;     // EBADF
constexpr int32_t QORVEL_OSENOMEM = 11016;  // ENOMEM
constexpr int32_t QORVEL_OSENODEV = 11023;      // ENODEV, ENXIO
constexpr int32_t QORVEL_OSENOTSAM = 11025;    // EXDEV
constexpr int32_t QORVEL_OSUNKNOWN = 11047;      // anything else

// The engine code for an errno value (0 for 0).
int32_t TranslateErrno(int Errno);

// The last platform failure on this thread: the engine code and the errno
// value it came from (kept for the error's context).
struct TOSErrorState {
  int32_t Code = 0;
  int Errno = 0;
};
TOSErrorState& LastOSError();
// Records Errno (translated) as the thread's last platform error.
void SetLastOSErrno(int Errno);
// Records an engine code directly (a refused share lock is 11013).
void SetLastOSError(int32_t Code, int Errno = 0);

}  // namespace qorvel
