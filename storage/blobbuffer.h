// One open BLOB value of a table cursor, whole and uncompressed in memory,
// and the walks that read it from and write it to its chain of blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/handleobjects.h"
#include "foundation/records.h"

namespace qorvel {

class TDataCursor;
class TBlockSource;

// Bytes of a value: sized once and then copied into, so growth is left
// unfilled unless a fill value is given, and moved with one memcpy when the
// memory must grow.
class TBlobBytes {
public:
  TBlobBytes() = default;
  TBlobBytes(const TBlobBytes&) = delete;
  TBlobBytes& operator=(const TBlobBytes&) = delete;
  TBlobBytes(TBlobBytes&& Other) noexcept { swap(Other); }
  TBlobBytes& operator=(TBlobBytes&& Other) noexcept {
    swap(Other);
    return *this;
  }

  uint8_t* data() { return FData.get(); }
  const uint8_t* data() const { return FData.get(); }
  size_t size() const { return FSize; }
  size_t capacity() const { return FCapacity; }
  bool empty() const { return FSize == 0; }
  uint8_t* begin() { return FData.get(); }
  uint8_t* end() { return FData.get() + FSize; }
  const uint8_t* begin() const { return FData.get(); }
  const uint8_t* end() const { return FData.get() + FSize; }

  void clear() { FSize = 0; }
  // Room for Count bytes without moving them again.
  void reserve(size_t Count) {
    if (Count > FCapacity) Reallocate(Count);
  }
  // New bytes are left as they are; growth past the room at least doubles
  // it, so that a value written in pieces is moved a bounded number of times.
  void resize(size_t Count) {
    if (Count > FCapacity) Reallocate(std::max(Count, 2 * FSize));
    FSize = Count;
  }
  void resize(size_t Count, uint8_t Fill);
  void shrink_to_fit() {
    if (FCapacity > FSize) Reallocate(FSize);
  }
  void assign(const uint8_t* First, const uint8_t* Last);
  void swap(TBlobBytes& Other) noexcept {
    std::swap(FData, Other.FData);
    std::swap(FSize, Other.FSize);
    std::swap(FCapacity, Other.FCapacity);
  }

private:
  void Reallocate(size_t Capacity);

  std::unique_ptr<uint8_t[]> FData;
  size_t FSize = 0;
  size_t FCapacity = 0;
};

// The block numbers (1 or more) met on one walk of a chain, so that a block
// met twice is found at once: open addressing in one array, doubled as it
// fills, without a node per block.
class TBlockNumberSet {
public:
  explicit TBlockNumberSet(size_t Expected = 0);
  // False when Number was there already.
  bool Insert(int32_t Number);
  bool Contains(int32_t Number) const;

private:
  size_t Slot(int32_t Number) const;
  std::vector<int32_t> FSlots;
  size_t FCount = 0;
};

// Reads the stored bytes of the value whose first block is FirstBlock (0:
// the value never had a block, and is empty). Answers false, reading
// nothing, when the first block's signature is not Signature, or when the
// cache found the table changed by another process before a block could be
// read: the caller re-reads the record and tries again. A chain that leaves the file, meets a block
// twice (a cycle, through empty blocks or not), or claims more bytes than the
// file could hold raises 8963; memory grows only with the blocks actually
// read, never by the claimed length. A chain that ends before its total
// length raises 8711.
//
// SizeBound, when above 0, is what the stored bytes can be at most (the
// bytes the file holds): up to it the value is sized once from the first
// block's total length and each block copied straight into place; beyond it
// memory grows with the blocks read.
bool ReadBlobChain(TBlockSource& Source, int32_t FirstBlock, int32_t Signature, std::vector<uint8_t>& Stored,
                   int64_t SizeBound = 0);
bool ReadBlobChain(TBlockSource& Source, int32_t FirstBlock, int32_t Signature, TBlobBytes& Stored,
                   int64_t SizeBound = 0);

// Writes Size stored bytes into the chain of FirstBlock (a new chain when it
// is 0, FirstBlock then receiving its first block), reusing the value's
// existing blocks and taking new ones from the source. The first block
// carries Signature and the total length; an empty value keeps one block.
// Answers the first block of the old chain's rest that the value no longer
// needs (cut off from the chain), 0 when there is none; freeing it is the
// caller's business.
int32_t WriteBlobChain(TBlockSource& Source, int32_t& FirstBlock, int32_t Signature, const uint8_t* Stored,
                       int32_t Size);

class TBlobBuffer : public THandleObject {
public:
  explicit TBlobBuffer(TDataCursor* Owner);
  ~TBlobBuffer() override;

  // Resizes the value, keeping its first bytes and zero-filling growth.
  void SetSize(int32_t Value);
  void IncUseCount() { ++FUseCount; }
  void DecUseCount() {
    if (FUseCount > 0) --FUseCount;
  }
  // The saved copy becomes exactly the current value.
  void SaveBuffer();
  // In place, through the engine's hooks, when the field asks for
  // compression and the value is not empty; the dirty mark stays.
  void Compress();
  void Decompress();

  // Reads the value of FBlockNumber and FSignature from its blocks and
  // decompresses it; false when the signature no longer matches.
  bool ReadFromBlocks(TBlockSource& Source);
  // Writes the value (compressed on its way when the field asks) into its
  // chain, FBlockNumber receiving the first block; answers the unused rest
  // of the old chain as WriteBlobChain does. The value stays uncompressed.
  int32_t WriteToBlocks(TBlockSource& Source);

  uint8_t* Data() { return FBuffer.data(); }
  int32_t Size() const { return FSize; }

  TDataCursor* FDataCursor = nullptr;
  bool FIsDirty = false;
  int32_t FSignature = 0;
  const TFieldDefinition* FFieldDefinition = nullptr;
  int32_t FBlockNumber = 0;
  int32_t FRecordNumber = 0;
  TBlobBytes FBuffer;
  int32_t FSize = 0;
  std::vector<uint8_t> FOldBuffer;
  int32_t FOldSize = 0;
  uint8_t FOpenMode = 0;
  int32_t FUseCount = 0;
  bool FEngineAllocated = false;
  int32_t FRemoteID = 0;

private:
  bool Compressed() const { return FFieldDefinition != nullptr && FFieldDefinition->Compression != 0; }
  std::vector<uint8_t> CompressedForm() const;
};

}  // namespace qorvel
