/*
 * Implements file objects shared by several openers: each open gets a logical handle with its own
 * position, while name, size and contents are common. The base class moves no bytes; its Read and
 * Write work out counts and advance position and size, and the in-memory class copies through its
 * blocks around those calls. Handles, size and blocks are guarded by a recursive mutex, so one
 * method can call another while holding it. Byte-range locks live in a sorted list behind a
 * separate mutex.
 */
#include "engine/files/basefile.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qorvel {

// ---------------------------------------------------------------------------
// TBaseFile: the shared part, and the behaviour of in-memory files
// ---------------------------------------------------------------------------

TBaseFile::TBaseFile(TDataEngine* Owner) : FDataEngine(Owner) { FHandlesList.reserve(64); }

TFileHandleRecord* TBaseFile::FindHandle(int32_t FileHandle) {
  // The result points into the vector, so issuing or closing a handle can leave it dangling; look
  // the record up again after either.
  for (TFileHandleRecord& R : FHandlesList)
    if (R.Handle == FileHandle) return &R;
  return nullptr;
}

int32_t TBaseFile::IssueHandle() {
  // Numbers are never reused while the object lives; running out of them
  // is reported as too many open files.
  if (FLastHandle == INT32_MAX) return -11012;
  // FLastHandle starts at 0, so the first handle is 1 and callers can tell a handle from an error
  // code by its sign.
  ++FLastHandle;
  FHandlesList.push_back({FLastHandle, 0});
  // Counted after the push, so that a failed allocation there leaves the use count in step with
  // the list.
  ++FUseCount;
  return FLastHandle;
}

int64_t TBaseFile::GetFileSize() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  return FFileSize;
}

int32_t TBaseFile::CreateNew() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  // Open is virtual and takes the file section again, which works because the mutex is recursive.
  int32_t Result = Open();
  if (Result > 0) FFileSize = 0;
  return Result;
}

int32_t TBaseFile::Open() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  return IssueHandle();
}

int32_t TBaseFile::Close(int32_t FileHandle) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  for (auto It = FHandlesList.begin(); It != FHandlesList.end(); ++It) {
    if (It->Handle == FileHandle) {
      // Erasing invalidates the iterator, so the method returns here instead of going on with the
      // loop.
      FHandlesList.erase(It);
      --FUseCount;
      return 0;
    }
  }
  return 0;
}

int32_t TBaseFile::Rename(const std::string& NewName) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  FFileName = NewName;
  return 0;
}

int32_t TBaseFile::Delete() { return 0; }

int32_t TBaseFile::Read(int32_t FileHandle, void* Buffer, int32_t NumBytes) {
  (void)Buffer;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  TFileHandleRecord* R = FindHandle(FileHandle);
  if (R == nullptr) return -1;
  if (NumBytes <= 0 || R->FilePos < 0 || R->FilePos >= FFileSize) return 0;
  // With a size of 100 and a position of 90, a request for 20 bytes counts 10 and leaves the
  // position at 100.
  int64_t Count = std::min<int64_t>(NumBytes, FFileSize - R->FilePos);
  R->FilePos += Count;
  return static_cast<int32_t>(Count);
}

int32_t TBaseFile::Write(int32_t FileHandle, const void* Buffer, int32_t NumBytes) {
  (void)Buffer;
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  TFileHandleRecord* R = FindHandle(FileHandle);
  if (R == nullptr || NumBytes < 0 || R->FilePos < 0) return -1;
  // The size follows the position in both directions here, so this cuts or extends the file; the
  // position itself stays.
  if (NumBytes == 0) {
    FFileSize = R->FilePos;
    return 0;
  }
  // A write inside the file keeps the size. With a size of 100, 20 bytes at position 90 raise it
  // to 110.
  FFileSize = std::max(FFileSize, R->FilePos + NumBytes);
  R->FilePos += NumBytes;
  return NumBytes;
}

bool TBaseFile::Flush(int32_t FileHandle) {
  (void)FileHandle;
  return true;
}

int64_t TBaseFile::Seek(int32_t FileHandle, int64_t Position, int32_t From) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  TFileHandleRecord* R = FindHandle(FileHandle);
  if (R == nullptr) return 0;
  // Unsigned sums: a wild offset wraps instead of overflowing; a negative
  // position then reads nothing and refuses writes.
  switch (From) {
    case FileSeekFromStart:
      R->FilePos = Position;
      break;
    case FileSeekFromCurrent:
      R->FilePos = static_cast<int64_t>(static_cast<uint64_t>(R->FilePos) + static_cast<uint64_t>(Position));
      break;
    case FileSeekFromEnd:
      // The offset is added to the size, so -10 in a file of 100 bytes gives position 90.
      R->FilePos = static_cast<int64_t>(static_cast<uint64_t>(FFileSize) + static_cast<uint64_t>(Position));
      break;
    // An unknown origin leaves the position alone and returns it.
    default:
      break;
  }
  return R->FilePos;
}

int32_t TBaseFile::ReadAt(int32_t FileHandle, int64_t Position, void* Buffer, int32_t NumBytes) {
  // Held from the borrowed position to its restoring, so that no other thread using this handle
  // through the locked methods sees the temporary value.
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  TFileHandleRecord* R = FindHandle(FileHandle);
  if (R == nullptr || Position < 0) return -1;
  const int64_t Saved = R->FilePos;
  R->FilePos = Position;
  // The call is virtual, so a derived class's transfer runs here and takes its start from the
  // record just changed.
  int32_t Result = Read(FileHandle, Buffer, NumBytes);
  if (TFileHandleRecord* After = FindHandle(FileHandle)) After->FilePos = Saved;
  return Result;
}

int32_t TBaseFile::WriteAt(int32_t FileHandle, int64_t Position, const void* Buffer, int32_t NumBytes) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  TFileHandleRecord* R = FindHandle(FileHandle);
  if (R == nullptr || Position < 0) return -1;
  const int64_t Saved = R->FilePos;
  R->FilePos = Position;
  // With 0 bytes this sets the end of the file at Position, because Write cuts at the record's
  // current position.
  int32_t Result = Write(FileHandle, Buffer, NumBytes);
  if (TFileHandleRecord* After = FindHandle(FileHandle)) After->FilePos = Saved;
  return Result;
}

bool TBaseFile::FindLock(int64_t Offset, size_t& Pos) const {
  // The search relies on the list being sorted by BeginOffset; Lock inserts at the position found
  // here to keep it so.
  auto It = std::lower_bound(FLocksList.begin(), FLocksList.end(), Offset,
                             [](const TLockRecord& L, int64_t O) { return L.BeginOffset < O; });
  Pos = static_cast<size_t>(It - FLocksList.begin());
  return It != FLocksList.end() && It->BeginOffset == Offset;
}

bool TBaseFile::Lock(int64_t Offset, int64_t LockLength) {
  // Comparing by subtraction keeps Offset + LockLength - 1 from overflowing; the last byte may be
  // INT64_MAX itself.
  if (Offset < 0 || LockLength <= 0 || LockLength - 1 > INT64_MAX - Offset) return false;
  int64_t Last = Offset + LockLength - 1;
  std::lock_guard<std::mutex> Guard(FLockSection);
  size_t Pos;
  if (FindLock(Offset, Pos)) return false;
  // Granted ranges never overlap, so checking the two neighbours is enough. With 10 to 14 granted,
  // a request at 12 fails here, while one at 15 passes.
  if (Pos > 0 && FLocksList[Pos - 1].EndOffset >= Offset) return false;
  if (Pos < FLocksList.size() && FLocksList[Pos].BeginOffset <= Last) return false;
  try {
    // Room is made before the insert, so running out of memory leaves the list as it was and the
    // lock is simply refused.
    if (FLocksList.size() == FLocksList.capacity()) FLocksList.reserve(FLocksList.size() + 1024);
    FLocksList.insert(FLocksList.begin() + static_cast<std::ptrdiff_t>(Pos), TLockRecord{Offset, Last, LockLength});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TBaseFile::UnlockRun(int64_t Offset, int64_t LockLength) {
  (void)Offset;
  (void)LockLength;
  return false;
}

bool TBaseFile::LockBytes(int64_t Offset, int64_t Count) {
  (void)Offset;
  (void)Count;
  return false;
}

bool TBaseFile::Unlock(int64_t Offset, int64_t LockLength) {
  std::lock_guard<std::mutex> Guard(FLockSection);
  size_t Pos;
  // Only a range granted exactly so is released, as for disk files: a lock is
  // never split or released by a call that names a different length.
  if (!FindLock(Offset, Pos) || FLocksList[Pos].ByteLength != LockLength) return false;
  FLocksList.erase(FLocksList.begin() + static_cast<std::ptrdiff_t>(Pos));
  return true;
}

// ---------------------------------------------------------------------------
// TMemoryFile
// ---------------------------------------------------------------------------

TMemoryFile::TMemoryFile(TDataEngine* Owner) : TBaseFile(Owner) {}

bool TMemoryFile::ResizeFileBuffer(int64_t NewSize) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  if (NewSize <= 0) {
    FFileBuffers.clear();
    FFileBuffers.shrink_to_fit();
    FFileBufferSize = 0;
    return true;
  }
  if (NewSize > MaxFileSize) return false;
  // Rounds up to whole blocks: 65,536 stays 65,536, while 65,537 becomes 131,072, which is two
  // blocks.
  int64_t Covered = (NewSize + BlockSize - 1) / BlockSize * BlockSize;
  // A smaller size above zero frees nothing here; a cut relies on ClearFrom to drop the old
  // contents.
  if (Covered <= FFileBufferSize) return true;
  try {
    // This adds empty entries, not block memory; Write allocates a block when it first copies into
    // it.
    FFileBuffers.resize(static_cast<size_t>(Covered / BlockSize));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  // Set after the resize has succeeded, so that it always equals the number of entries times
  // BlockSize.
  FFileBufferSize = Covered;
  return true;
}

void TMemoryFile::ClearFrom(int64_t From) {
  if (From < 0) From = 0;
  if (From >= FFileBufferSize) return;
  size_t First = static_cast<size_t>(From / BlockSize);
  int64_t InBlock = From % BlockSize;
  // The block holding the cut keeps its front part. From 70,000, the bytes from 4,464 on in block
  // 1 are zeroed and blocks from 2 on are freed.
  if (InBlock > 0) {
    if (FFileBuffers[First]) std::memset(FFileBuffers[First].get() + InBlock, 0, static_cast<size_t>(BlockSize - InBlock));
    ++First;
  }
  for (size_t I = First; I < FFileBuffers.size(); ++I) FFileBuffers[I].reset();
}

int32_t TMemoryFile::CreateNew() {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  ResizeFileBuffer(0);
  return TBaseFile::CreateNew();
}

int32_t TMemoryFile::Read(int32_t FileHandle, void* Buffer, int32_t NumBytes) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  TFileHandleRecord* R = FindHandle(FileHandle);
  if (R == nullptr) return -1;
  // Taken before the base call, which advances the record's position past the bytes about to be
  // copied.
  int64_t Pos = R->FilePos;
  int32_t Count = TBaseFile::Read(FileHandle, Buffer, NumBytes);
  auto* Out = static_cast<uint8_t*>(Buffer);
  int64_t Done = 0;
  while (Done < Count) {
    int64_t P = Pos + Done;
    size_t Block = static_cast<size_t>(P / BlockSize);
    int64_t InBlock = P % BlockSize;
    // A step ends at the block's edge: 10 bytes from position 65,530 are copied as 6 from block 0
    // and 4 from block 1.
    int64_t Step = std::min<int64_t>(Count - Done, BlockSize - InBlock);
    if (Block < FFileBuffers.size() && FFileBuffers[Block])
      std::memcpy(Out + Done, FFileBuffers[Block].get() + InBlock, static_cast<size_t>(Step));
    else
      std::memset(Out + Done, 0, static_cast<size_t>(Step));
    Done += Step;
  }
  return Count;
}

int32_t TMemoryFile::Write(int32_t FileHandle, const void* Buffer, int32_t NumBytes) {
  std::lock_guard<std::recursive_mutex> Guard(FFileSection);
  TFileHandleRecord* R = FindHandle(FileHandle);
  if (R == nullptr || NumBytes < 0 || R->FilePos < 0) return -1;
  int64_t Pos = R->FilePos;
  // Checked by subtraction, so that a position near the top of the 64-bit range cannot overflow
  // the sum.
  if (Pos > MaxFileSize - NumBytes) return -1;
  if (NumBytes == 0) {
    // Position 0 frees all blocks at once; a position past the covered blocks only adds empty
    // entries, which read as zeros.
    if (!ResizeFileBuffer(Pos)) return -1;
    // Bytes cut off now must read as zeros when the file grows again.
    if (Pos < FFileSize) ClearFrom(Pos);
    return TBaseFile::Write(FileHandle, Buffer, 0);
  }
  // Entries for the whole range exist before copying, so the loop can index them unchecked. The
  // file size changes only in the base Write afterwards.
  if (!ResizeFileBuffer(Pos + NumBytes)) return -1;
  const auto* In = static_cast<const uint8_t*>(Buffer);
  int64_t Done = 0;
  try {
    while (Done < NumBytes) {
      int64_t P = Pos + Done;
      size_t Block = static_cast<size_t>(P / BlockSize);
      int64_t InBlock = P % BlockSize;
      int64_t Step = std::min<int64_t>(NumBytes - Done, BlockSize - InBlock);
      std::unique_ptr<uint8_t[]>& B = FFileBuffers[Block];
      // The block starts zeroed, so bytes around the written part read as zeros.
      if (!B) B.reset(new uint8_t[BlockSize]());
      std::memcpy(B.get() + InBlock, In + Done, static_cast<size_t>(Step));
      Done += Step;
    }
  } catch (const std::bad_alloc&) {
    // What was copied stays; the size covers it.
    if (Done > 0) TBaseFile::Write(FileHandle, Buffer, static_cast<int32_t>(Done));
    // A short count tells the caller how far the write got; -1 means that no byte was copied.
    return Done > 0 ? static_cast<int32_t>(Done) : -1;
  }
  return TBaseFile::Write(FileHandle, Buffer, NumBytes);
}

}  // namespace qorvel
