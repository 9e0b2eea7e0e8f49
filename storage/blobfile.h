// The BLOB file of a table: its 512-byte header and the blocks after it,
// each an 18-byte block header and a data area, chained per value.
//
// Layout: header at 0 (one cipher unit); block n at
// 512 + (n - 1) x BlobBlockSize (one cipher unit each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/enginefile.h"
#include "engine/errors.h"
#include "foundation/records.h"

namespace qorvel {

class TTableFileOwner;
class TDataFile;
class TBlobFile;

inline constexpr int32_t BlobHeaderSize = 512;
inline constexpr int32_t BlockHeaderSize = 18;
inline constexpr int32_t MinBlobBlockSize = 64;
inline constexpr int32_t MaxBlobBlockSize = 65536;

// One block as the cache holds it: its header and a data area of
// BlobBlockSize - 18 bytes, of which Length are in use.
class TBlock {
public:
  explicit TBlock(TBlobFile& Owner);
  virtual ~TBlock() = default;
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;

  virtual void Initialize(uint8_t DefinitionPos = 0);
  virtual void Copy(const TBlock& BufferToCopy);
  // BlobBlockSize bytes of the file, deciphered in place when encrypted,
  // unless the block is in use, dirty or marked to skip one read.
  virtual void Read(uint8_t* ReadBuffer);
  virtual void Write(uint8_t* WriteBuffer);

  int32_t GetPrevNumber() const { return FHeader.PrevNumber; }
  void SetPrevNumber(int32_t Value);
  int32_t GetNextNumber() const { return FHeader.NextNumber; }
  void SetNextNumber(int32_t Value);
  int32_t GetSignature() const { return FHeader.Signature; }
  void SetSignature(int32_t Value);
  int32_t GetTotalLength() const { return FHeader.TotalLength; }
  void SetTotalLength(int32_t Value);
  uint16_t GetLength() const { return FHeader.Length; }
  void SetLength(uint16_t Value);

  // Copies min(LengthToGet, Length) bytes from data position Offset and
  // answers their number. A length above the data area raises 10029; a
  // stored Length, or Offset plus the bytes, past the data area is a
  // damaged block and raises 8963.
  int32_t GetBlockData(int32_t Offset, int32_t LengthToGet, void* BlobBuffer);
  // Sets Length to Offset + LengthToSet and copies the bytes there; 10029
  // when they would not fit the data area.
  int32_t PutBlockData(int32_t Offset, int32_t LengthToSet, const void* BlobBuffer);
  // Length becomes Offset and the rest of the data area zero; 10029 for an
  // offset at or past the end of the data area.
  void TruncateBlockData(int32_t Offset);

  uint8_t* Data() { return FBuffer.data(); }
  int32_t DataSize() const { return static_cast<int32_t>(FBuffer.size()); }
  bool IsDirty() const { return FIsDirty; }
  void SetDirty(bool Value) { FIsDirty = Value; }
  int32_t Number() const { return FNumber; }
  void SetNumber(int32_t Value) { FNumber = Value; }

  TBlockHeader FHeader;
  bool FIsDirty = false;
  bool FWriteFlag = false;
  bool FReadFlag = false;
  int32_t FUseCount = 0;
  int32_t FNumber = 0;

private:
  TBlobFile& FOwner;
  std::vector<uint8_t> FBuffer;
};

// Where a BLOB chain's blocks come from: the BLOB file's cache for a table
// cursor, the file itself here.
class TBlockSource {
public:
  virtual ~TBlockSource() = default;
  virtual int32_t GetBlocksUsed() = 0;
  // Bytes of the data area of one block.
  virtual int32_t GetBlockDataSize() = 0;
  // Block Number, held until PutBlock; GetBlocksUsed() + 1 creates a new
  // block at the end. BlocksToCome tells how many more the caller will read.
  virtual TBlock* GetBlock(int32_t Number, int32_t BlocksToCome) = 0;
  virtual void PutBlock(TBlock* Block) = 0;
  // The number for a new block: the head of the free-block chain, unlinked
  // from it, or the block after the last one (created by the next GetBlock).
  virtual int32_t AllocateBlock() = 0;
  // The database and table names of the errors about the chain.
  virtual TErrorContext GetChainErrorContext() = 0;

  // Raises Code (8963 for a broken chain) with that context.
  [[noreturn]] void RaiseChainError(uint16_t Code);
};

class TBlobFile : public TEngineFile, public TBlockSource {
public:
  TBlobFile(TTableFileOwner& Owner, TDataFile& DataFile);
  ~TBlobFile() override;

  std::string GetProperFileName() override;
  void CreateFile() override;
  // Raises 12035 or 12036 for a foreign file.
  void OpenFile() override;
  void ClearHeader();

  void ReadHeader();
  bool WriteHeader(bool ForceHeader);
  void UpdateHeaderStamp();
  bool CheckForChanges();
  void GetHeader(TBlobHeader& Header) const { Header = FHeader; }
  uint32_t GetLastUpdateStamp() const { return FHeader.UpdateStamp; }
  int32_t GetNextFreeBlockNumber() const;
  void SetNextFreeBlockNumber(int32_t Value);
  int32_t GetNextEndingBlock() const { return FHeader.NextEndingBlock; }
  bool CheckBlockNumber(int32_t BlockNumber) const;

  // Blocks straight from and to the file (the cache takes these over).
  int64_t GetBlockPosition(int32_t BlockNumber) const;
  void ReadBlock(int32_t BlockNumber, TBlock& Block);
  void WriteBlock(TBlock& Block);

  // TBlockSource over the file itself: a block that is put back dirty is
  // written at once.
  int32_t GetBlocksUsed() override { return GetIOBlocksUsed(); }
  int32_t GetBlockDataSize() override { return GetBufferSize(); }
  TBlock* GetBlock(int32_t Number, int32_t BlocksToCome) override;
  void PutBlock(TBlock* Block) override;
  int32_t AllocateBlock() override;
  TErrorContext GetChainErrorContext() override;
  [[noreturn]] void RaiseTableError(uint16_t Code);

  // -- Cache geometry -------------------------------------------------------------------

  virtual TBlock* CreateBuffer();
  [[noreturn]] virtual void CorruptError();
  virtual void CheckMaxBuffers();
  virtual void IncNextBuffer();
  virtual int32_t CalculateCapacity();
  virtual int32_t CalculateReadAhead() { return 1; }
  virtual int32_t GetIOBlockSize();
  virtual int32_t GetBufferSize() { return GetIOBlockSize() - BlockHeaderSize; }
  virtual int32_t GetHeaderSize() { return BlobHeaderSize; }
  virtual int32_t GetIOBlocksUsed() { return FHeader.NextEndingBlock - 1; }
  virtual int32_t GetMRUBuffers() { return 4; }
  virtual int32_t GetBufferExpand() { return 32; }

  // The block size of the table (from the data header).
  int32_t GetBlobBlockSize() const;
  bool GetEncrypted() const;
  TTableFileOwner& Owner() { return FOwner; }

  TBlobHeader FHeader;

private:
  void SetDirty() { FHeader.IsDirty = 1; }
  void CheckBlockSize();

  TTableFileOwner& FOwner;
  TDataFile& FDataFile;
};

}  // namespace qorvel
