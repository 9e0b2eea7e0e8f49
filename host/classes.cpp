/*
 * Implements byte streams over a growing memory block and over a file descriptor. The base class
 * builds its size query, exact-count transfers and copying on the virtual Read, Write and Seek, so
 * a new kind of stream supplies little more than those. Read and Write may move fewer bytes than
 * asked; ReadBuffer and WriteBuffer turn that into exceptions. Each stream has one position,
 * shared by reading, writing and seeking.
 */
#include "host/classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qorvel {

// Measures by seeking to the end and back, so the position is moved for a moment and then
// restored.
int64_t TStream::GetSize() {
  int64_t Pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t Size = Seek(0, TSeekOrigin::soEnd);
  Seek(Pos, TSeekOrigin::soBeginning);
  return Size;
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  // A negative Count is refused before Read is called; zero succeeds, as nothing was asked for.
  if (Count < 0 || Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count < 0 || Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.GetSize();
  }
  // At least one byte and at most 65536: a Count of 150000 goes in pieces of 65536, 65536 and
  // 18928. An empty source, or a negative Count, skips the loop.
  std::vector<uint8_t> Buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Count, 1), 65536)));
  int64_t Left = Count;
  while (Left > 0) {
    int32_t N = static_cast<int32_t>(std::min<int64_t>(Left, static_cast<int64_t>(Buf.size())));
    Source.ReadBuffer(Buf.data(), N);
    WriteBuffer(Buf.data(), N);
    Left -= N;
  }
  return Count;
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  // Seek may have left the position beyond the end, hence the test for greater as well as equal.
  if (Count <= 0 || FPosition >= GetSize()) return 0;
  int64_t N = std::min<int64_t>(Count, GetSize() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return static_cast<int32_t>(N);
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  // A position the memory cannot reach (beyond what a vector holds, which
  // on 32-bit builds is below 4 GB) takes nothing: no sum may wrap.
  if (FPosition > MaxStreamSize() - Count) return 0;
  int64_t End = FPosition + Count;
  // Grows only when the write passes the end. With 4 bytes held and the position at 10, writing 2
  // makes the size 12 and fills bytes 4 to 9 with zeros.
  if (End > GetSize()) FData.resize(static_cast<size_t>(End));
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = End;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? FPosition : GetSize();
  // Base is never negative, so only a sum past the top can overflow: it
  // stays at the top.
  int64_t Pos;
  if (__builtin_add_overflow(Base, Offset, &Pos)) Pos = INT64_MAX;
  // A target before the start becomes 0: offset -5 from position 3 gives 0. There is no clamp to
  // the current size, so a later Write can extend the stream.
  FPosition = std::max<int64_t>(0, Pos);
  return FPosition;
}

int64_t TMemoryStream::MaxStreamSize() const {
  const uint64_t Max = static_cast<uint64_t>(FData.max_size());
  return Max > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(Max);
}

void TMemoryStream::SetSize(int64_t NewSize) {
  // Checked before the cast to size_t, which could cut a large value down on a 32-bit build. A
  // negative size is taken as 0 below.
  if (NewSize > MaxStreamSize()) throw EStreamError("Out of memory while expanding memory stream");
  FData.resize(static_cast<size_t>(std::max<int64_t>(0, NewSize)));
  FPosition = std::min(FPosition, GetSize());
}

TFileStream::TFileStream(const std::string& FileName, uint32_t Mode) : FFileName(FileName) {
  // Compared as a whole before the mask below is used: the low two bits of fmCreate are 0, which
  // would read as fmOpenRead.
  if (Mode == fmCreate) {
    FHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
  } else {
    int Flags = (Mode & 3) == fmOpenWrite ? O_WRONLY : (Mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
    FHandle = ::open(FileName.c_str(), Flags | O_CLOEXEC);
    if (FHandle < 0)
      throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
  int32_t Done = 0;
  // The system may deliver less than asked without being at the end, so reading goes on until
  // Count is met or read returns 0.
  while (Done < Count) {
    ssize_t N = ::read(FHandle, static_cast<uint8_t*>(Buffer) + Done, static_cast<size_t>(Count - Done));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) throw EReadError("Stream read error: " + std::string(std::strerror(errno)));
    if (N == 0) break;
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::write(FHandle, static_cast<const uint8_t*>(Buffer) + Done, static_cast<size_t>(Count - Done));
    if (N < 0 && errno == EINTR) continue;
    // An error does not throw here: the bytes written so far are returned, and WriteBuffer reports
    // the shortfall.
    if (N <= 0) break;
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  // A refused seek gives -1, where the memory stream would clamp to 0.
  off_t R = ::lseek(FHandle, static_cast<off_t>(Offset), Whence);
  return R < 0 ? -1 : static_cast<int64_t>(R);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
    throw EWriteError("Stream write error: " + std::string(std::strerror(errno)));
  // Truncating does not move the file offset; left past the new end, the next write would leave a
  // gap of zeros.
  if (GetPosition() > NewSize) SetPosition(NewSize);
}

}  // namespace qorvel
