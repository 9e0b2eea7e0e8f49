#include "foundation/diskcopy.h"

#include <cerrno>
#include <memory>
#include <new>

#include "foundation/oserror.h"
#include "foundation/platform.h"

namespace qorvel {

namespace {

constexpr int32_t BlockSize = 65536;

// Closes a platform handle when the copy leaves early.
class THandle {
public:
  explicit THandle(int32_t Handle) : FHandle(Handle) {}
  ~THandle() {
    if (FHandle >= 0) OSFileClose(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  int32_t Get() const { return FHandle; }
  bool Valid() const { return FHandle >= 0; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    const bool Ok = OSFileClose(FHandle);
    FHandle = -1;
    return Ok;
  }

private:
  int32_t FHandle;
};

int32_t CopyFile(const std::string& Source, const std::string& Destination, bool Append) {
  // The source is shared (a read-only file cannot take an exclusive lock);
  // the destination is held exclusively before it is emptied or extended, so
  // copying a file onto itself is refused instead of emptying it.
  THandle Src(OSFileOpen(Source, true, false));
  if (!Src.Valid()) return -1;
  THandle Dst(Append && OSFileExists(Destination) ? OSFileOpen(Destination, false, true)
                                                  : OSFileCreate(Destination));
  if (!Dst.Valid()) return -1;
  if (Append && OSFileSeek(Dst.Get(), 0, 2) < 0) return -1;
  std::unique_ptr<uint8_t[]> Buffer(new (std::nothrow) uint8_t[BlockSize]);
  if (!Buffer) {
    SetLastOSErrno(ENOMEM);
    return -1;
  }
  for (;;) {
    const int32_t Got = OSFileRead(Src.Get(), Buffer.get(), BlockSize);
    if (Got < 0) return -1;
    // A short or failing write is an error, never a truncated copy.
    if (Got > 0 && OSFileWrite(Dst.Get(), Buffer.get(), Got) != Got) return -1;
    if (Got < BlockSize) break;
  }
  return Dst.Close() ? 0 : -1;
}

}  // namespace

int32_t CopyDiskFile(const std::string& Source, const std::string& Destination) {
  return CopyFile(Source, Destination, false);
}

int32_t AppendDiskFile(const std::string& Source, const std::string& Destination) {
  return CopyFile(Source, Destination, true);
}

}  // namespace qorvel
