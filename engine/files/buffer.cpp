/*
 * Holds one file block in memory and moves it to and from the owner's staging memory. The bytes
 * lie in memory lent by the caller or, once the size outgrows it, in the buffer's own heap memory;
 * FBuffer points at whichever is in use. The use count and the dirty and read flags decide whether
 * Read may replace the contents, and Write marks them clean.
 */
#include "engine/files/buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/files/bufferedfile.h"

namespace qorvel {

TBuffer::TBuffer(TBufferedFile* Owner) : FBufferedFile(Owner) {
  if (Owner != nullptr) SetSize(Owner->GetBufferSize());
}

TBuffer::TBuffer(TBufferedFile* Owner, uint8_t* Memory, int32_t Capacity)
    : FBuffer(Memory), FBufferedFile(Owner), FBufferSize(Memory != nullptr ? std::max(Capacity, 0) : 0) {
  if (Owner != nullptr) SetSize(Owner->GetBufferSize());
}

void TBuffer::GrowSize(int32_t Value) {
  if (Value < 0) Value = 0;
  if (Value == FSize) return;
  // Must run before FSize changes: the old size tells how many bytes to carry over and where
  // zeroing begins.
  if (Value > FBufferSize) Reserve(Value);
  FSize = Value;
}

void TBuffer::Reserve(int32_t Bytes) {
  if (Bytes <= FBufferSize) return;
  ReserveUnset(Bytes);
  std::memset(FBuffer + std::max(FSize, 0), 0, static_cast<size_t>(Bytes - std::max(FSize, 0)));
}

void TBuffer::ReserveUnset(int32_t Bytes) {
  if (Bytes <= FBufferSize) return;
  auto Grown = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(Bytes));
  if (FSize > 0) std::memcpy(Grown.get(), FBuffer, static_cast<size_t>(FSize));
  // Replaced only after the copy, because FBuffer may point into the old heap memory that this
  // frees.
  FHeapMemory = std::move(Grown);
  FBuffer = FHeapMemory.get();
  FBufferSize = Bytes;
}

void TBuffer::ResizeFileBuffer() {
  if (FBufferedFile != nullptr) SetSize(FBufferedFile->GetBufferSize());
}

int32_t TBuffer::TransferSize() const {
  int32_t Size = FSize;
  if (FBufferedFile != nullptr) Size = std::min(FBufferedFile->GetBufferSize(), FBufferedFile->GetIOBlockSize());
  return std::clamp(Size, 0, FBufferSize);
}

void TBuffer::Copy(const TBuffer& ToCopy) {
  FIsDirty = ToCopy.FIsDirty;
  FNumber = ToCopy.FNumber;
  // The size of this buffer stays; bytes beyond the shorter of the two are left as they were.
  int32_t Count = std::min(FSize, ToCopy.FSize);
  if (Count > 0) std::memcpy(FBuffer, ToCopy.FBuffer, static_cast<size_t>(Count));
}

void TBuffer::CopyBuffer(const void* BufferToCopy) {
  if (FSize > 0) std::memcpy(FBuffer, BufferToCopy, static_cast<size_t>(FSize));
  FIsDirty = true;
}

void TBuffer::CopyToBuffer(void* BufferToCopyTo) const {
  if (FSize > 0) std::memcpy(BufferToCopyTo, FBuffer, static_cast<size_t>(FSize));
}

void TBuffer::Initialize(uint8_t /*DefinitionPos*/) { Clear(); }

void TBuffer::Read(const uint8_t* ReadBuffer) {
  bool Keep = FUseCount > 0 || FIsDirty || FReadFlag;
  // Cleared even when the fill is skipped, so one flag guards against one outdated block.
  FReadFlag = false;
  if (Keep) return;
  int32_t Count = TransferSize();
  if (Count > 0) std::memcpy(FBuffer, ReadBuffer, static_cast<size_t>(Count));
  FIsDirty = false;
}

void TBuffer::Write(uint8_t* WriteBuffer) {
  int32_t Count = TransferSize();
  if (Count > 0) std::memcpy(WriteBuffer, FBuffer, static_cast<size_t>(Count));
  // What the buffer does not hold goes to the file as zeros.
  const int32_t Block = FBufferedFile != nullptr ? FBufferedFile->GetIOBlockSize() : Count;
  // If 100 bytes are transferred into a 512-byte block, the remaining 412 are zeroed.
  if (Block > Count) std::memset(WriteBuffer + std::max(Count, 0), 0, static_cast<size_t>(Block - std::max(Count, 0)));
  // The owner's spill removes buffers from its write queue by this cleared flag.
  FWriteFlag = false;
  FIsDirty = false;
}

bool TBuffer::IsEqualTo(const TBuffer& ToCompare) const {
  // A longer ToCompare can still match, since only the first FSize bytes count.
  if (ToCompare.FSize < FSize) return false;
  return FSize == 0 || std::memcmp(FBuffer, ToCompare.FBuffer, static_cast<size_t>(FSize)) == 0;
}

bool TBuffer::IsEqualToBuffer(const void* BufferToCompare) const {
  return FSize == 0 || std::memcmp(FBuffer, BufferToCompare, static_cast<size_t>(FSize)) == 0;
}

}  // namespace qorvel
