#include "foundation/diskcopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "foundation/oserror.h"

// These calls use the system directly until the platform layer offers the
// same opens, share locks, reads and writes.

namespace qorvel {

namespace {

constexpr off_t ShareLockOffset = static_cast<off_t>(0x4000000000000000LL);
constexpr size_t BlockSize = 65536;

class TFd {
public:
  TFd() = default;
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int FFd = -1;
};

// The share lock on the sentinel byte: shared for reading, exclusive for
// writing. A refused lock counts as an access failure.
bool TakeShareLock(int Fd, bool Exclusive) {
  struct flock L {};
  L.l_type = Exclusive ? F_WRLCK : F_RDLCK;
  L.l_whence = SEEK_SET;
  L.l_start = ShareLockOffset;
  L.l_len = 1;
  if (::fcntl(Fd, F_OFD_SETLK, &L) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) SetLastOSError(QORVEL_OSEACCES, errno);
  else SetLastOSErrno(errno);
  return false;
}

bool Fail() {
  SetLastOSErrno(errno);
  return false;
}

bool WriteAll(int Fd, const uint8_t* P, size_t N) {
  while (N > 0) {
    ssize_t W = ::write(Fd, P, N);
    if (W < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    if (W == 0) {
      errno = ENOSPC;
      return Fail();
    }
    P += W;
    N -= static_cast<size_t>(W);
  }
  return true;
}

// Reads up to a whole block; false on a read error.
bool ReadBlock(int Fd, uint8_t* P, size_t& Got) {
  Got = 0;
  while (Got < BlockSize) {
    ssize_t R = ::read(Fd, P + Got, BlockSize - Got);
    if (R < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    if (R == 0) break;
    Got += static_cast<size_t>(R);
  }
  return true;
}

int32_t CopyFile(const std::string& Source, const std::string& Destination, bool Append) {
  TFd Src, Dst;
  Src.FFd = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (Src.FFd < 0) return Fail(), -1;
  if (!TakeShareLock(Src.FFd, false)) return -1;
  // Never O_TRUNC: the destination is emptied only once it is held exclusively.
  Dst.FFd = ::open(Destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (Dst.FFd < 0) return Fail(), -1;
  if (!TakeShareLock(Dst.FFd, true)) return -1;
  if (Append) {
    if (::lseek(Dst.FFd, 0, SEEK_END) < 0) return Fail(), -1;
  } else if (::ftruncate(Dst.FFd, 0) != 0) {
    return Fail(), -1;
  }
  std::unique_ptr<uint8_t[]> Buffer(new (std::nothrow) uint8_t[BlockSize]);
  if (!Buffer) {
    SetLastOSErrno(ENOMEM);
    return -1;
  }
  for (;;) {
    size_t Got;
    if (!ReadBlock(Src.FFd, Buffer.get(), Got)) return -1;
    if (Got > 0 && !WriteAll(Dst.FFd, Buffer.get(), Got)) return -1;
    if (Got < BlockSize) break;
  }
  if (::close(Dst.FFd) != 0) {
    Dst.FFd = -1;
    return Fail(), -1;
  }
  Dst.FFd = -1;
  return 0;
}

}  // namespace

int32_t CopyDiskFile(const std::string& Source, const std::string& Destination) {
  return CopyFile(Source, Destination, false);
}

int32_t AppendDiskFile(const std::string& Source, const std::string& Destination) {
  return CopyFile(Source, Destination, true);
}

}  // namespace qorvel
