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
  // The source is held exclusively, so that no writer can tear the copy and
  // a copy of a file someone has open is refused; the destination is held
  // exclusively before it is emptied or extended, so copying a file onto
  // itself is refused instead of emptying it.
  THandle Src(OSFileOpen(Source, true, true));
  if (!Src.Valid()) return -1;
  THandle Dst(Append && OSFileExists(Destination) ? OSFileOpen(Destination, false, true)
                                                  : OSFileCreate(Destination));
  if (!Dst.Valid()) return -1;
  // Positioned transfers: no seek that could fail and misdirect a write.
  int64_t ReadPos = 0;
  int64_t WritePos = Append ? OSFileSizeOf(Dst.Get()) : 0;
  if (WritePos < 0) return -1;
  std::unique_ptr<uint8_t[]> Buffer(new (std::nothrow) uint8_t[BlockSize]);
  if (!Buffer) {
    SetLastOSErrno(ENOMEM);
    return -1;
  }
  for (;;) {
    const int32_t Got = OSFileReadAt(Src.Get(), Buffer.get(), BlockSize, ReadPos);
    if (Got < 0) return -1;
    // A short or failing write is an error, never a truncated copy.
    if (Got > 0 && OSFileWriteAt(Dst.Get(), Buffer.get(), Got, WritePos) != Got) return -1;
    ReadPos += Got;
    WritePos += Got;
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
