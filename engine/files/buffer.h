// One cached block of a table file: a record, an index page or a BLOB block.
// The owning buffered file keeps it in its most-recently-used chain (whose
// links the file holds) and its block-number index; the formats derive from it to decipher, decompress and
// encipher the block on its way between the file and memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "host/object.h"

namespace qorvel {

class TBufferedFile;

// Aligned so that what a cache hit reads and writes (number, use count,
// flags, memory) lies in one cache line.
class alignas(32) TBuffer : public TObject {
public:
  // Sizes the memory to the owner's buffer size.
  explicit TBuffer(TBufferedFile* Owner);
  // The same, starting from Capacity bytes of memory at Memory that the
  // caller owns and keeps for the buffer's life (a cache's slot, beside the
  // object); a size beyond them moves the bytes to memory of the buffer's
  // own.
  TBuffer(TBufferedFile* Owner, uint8_t* Memory, int32_t Capacity);
  // The same at a size the caller knows (the owner's buffer size): a cache
  // builds one of these for every block it takes in.
  TBuffer(TBufferedFile* Owner, uint8_t* Memory, int32_t Capacity, int32_t Size)
      : FBuffer(Memory), FBufferedFile(Owner), FBufferSize(Memory != nullptr && Capacity > 0 ? Capacity : 0) {
    SetSize(Size);
  }
  ~TBuffer() override = default;
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Takes the dirty flag, the number and as many bytes as both sizes hold.
  virtual void Copy(const TBuffer& ToCopy);
  // FSize bytes in (marks the buffer dirty) or out.
  virtual void CopyBuffer(const void* BufferToCopy);
  virtual void CopyToBuffer(void* BufferToCopyTo) const;
  // Zero-fills the memory and clears the dirty, write and read flags.
  // DefinitionPos is for the formats (the index a page belongs to).
  virtual void Initialize(uint8_t DefinitionPos);
  // Fills the buffer from one block as read from the file, unless it is in
  // use or dirty; a set FReadFlag skips the fill once and is cleared.
  virtual void Read(const uint8_t* ReadBuffer);
  // Puts the buffer into one block as it goes to the file and marks it clean
  // and no longer queued. It sets every byte of the block (the owner's
  // block size): the owner hands it memory that still holds an earlier run.
  virtual void Write(uint8_t* WriteBuffer);
  // The first FSize bytes are equal.
  virtual bool IsEqualTo(const TBuffer& ToCompare) const;
  virtual bool IsEqualToBuffer(const void* BufferToCompare) const;

  void IncUseCount() { ++FUseCount; }
  void DecUseCount() {
    if (FUseCount > 0) --FUseCount;
  }
  void ClearUseCount() { FUseCount = 0; }
  void SetNumber(int32_t Value) { FNumber = Value; }
  // Reallocates only when the size grows beyond the memory; the memory
  // grows, never shrinks.
  void SetSize(int32_t Value) {
    if (Value >= 0 && Value <= FBufferSize) FSize = Value;
    else GrowSize(Value);
  }
  // Memory for at least Bytes bytes, so that SetSize up to there never
  // reallocates; the size and the bytes in use stay as they are.
  void Reserve(int32_t Bytes);
  // The same for a format that writes every byte before it reads it: the
  // bytes past the size are left unset instead of zeroed (an index page
  // reserves room for a full page up front).
  void ReserveUnset(int32_t Bytes);
  // Sizes the buffer to the owner's current buffer size.
  void ResizeFileBuffer();

  TBufferedFile* BufferedFile() const { return FBufferedFile; }
  bool IsDirty() const { return FIsDirty; }
  void SetDirty(bool Value) { FIsDirty = Value; }
  bool WriteFlag() const { return FWriteFlag; }
  bool ReadFlag() const { return FReadFlag; }
  int32_t UseCount() const { return FUseCount; }
  int32_t Number() const { return FNumber; }
  uint8_t* Data() { return FBuffer; }
  const uint8_t* Data() const { return FBuffer; }
  int32_t BufferSize() const { return FBufferSize; }
  int32_t Size() const { return FSize; }

protected:
  // Initialize's work, for the formats' own to run without a call.
  void Clear() {
    if (FBufferSize > 0) std::memset(FBuffer, 0, static_cast<size_t>(FBufferSize));
    FIsDirty = false;
    FWriteFlag = false;
    FReadFlag = false;
  }
  // Bytes that move between the buffer and one block of the file: the
  // owner's buffer size, bounded by the block and by the memory held.
  int32_t TransferSize() const;
  // SetSize beyond the memory (or below zero).
  void GrowSize(int32_t Value);

  // What a hit touches first, together.
  int32_t FNumber = 0;
  int32_t FUseCount = 0;
  bool FIsDirty = false;
  bool FWriteFlag = false;
  bool FReadFlag = false;
  // Used since the owner took it in or last passed it over for eviction.
  bool FUsedSinceTaken = false;
  // The object was built in one of the owner's slots (see TBufferedFile):
  // the owner destroys it in place instead of deleting it.
  bool FPlaced = false;
  // Freed from the cache while a caller still held it: it lives on, out of
  // the chain, until the caller gives it back.
  bool FDetached = false;
  // The memory in use: FHeapMemory's, or the caller's memory it was built on.
  uint8_t* FBuffer = nullptr;
  std::unique_ptr<uint8_t[]> FHeapMemory;
  TBufferedFile* FBufferedFile;
  int32_t FBufferSize = 0;
  int32_t FSize = 0;
  // The buffer's node in the owner's most-recently-used chain, -1 outside.
  int32_t FNode = -1;

  friend class TBufferedFile;
};

}  // namespace qorvel
