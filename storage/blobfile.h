// The BLOB file of a table: its 512-byte header and the blocks after it,
// each an 18-byte block header and a data area, chained per value.
//
// Layout: header at 0 (one cipher unit); block n at
// 512 + (n - 1) x BlobBlockSize (one cipher unit each).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/wire/wiremessage.h"
#include "engine/files/bufferedfile.h"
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
class TBlock : public TBuffer {
public:
  explicit TBlock(TBlobFile& Owner);

  void Initialize(uint8_t DefinitionPos = 0) override;
  // The buffer copy plus the block header.
  void Copy(const TBuffer& BufferToCopy) override;
  // BlobBlockSize bytes of the file, deciphered in place when encrypted,
  // unless the block is in use, dirty or marked to skip one read.
  void Read(const uint8_t* ReadBuffer) override;
  void Write(uint8_t* WriteBuffer) override;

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
  // The bytes GetBlockData would copy, where they lie in the block: their
  // address, and their number in Count (the same checks and errors).
  const uint8_t* BlockData(int32_t Offset, int32_t LengthToGet, int32_t& Count);
  // Sets Length to Offset + LengthToSet and copies the bytes there; 10029
  // when they would not fit the data area.
  int32_t PutBlockData(int32_t Offset, int32_t LengthToSet, const void* BlobBuffer);
  // Length becomes Offset and the rest of the data area zero; 10029 for an
  // offset at or past the end of the data area.
  void TruncateBlockData(int32_t Offset);

  // Bytes of the data area (Data()).
  int32_t DataSize() const { return FSize; }

  TBlockHeader FHeader;

private:
  TBlobFile& FOwner;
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
  // Null when another process changed the table before the block was read.
  virtual TBlock* GetBlock(int32_t Number, int32_t BlocksToCome) = 0;
  virtual void PutBlock(TBlock* Block) = 0;
  // The number for a new block: the head of the free-block chain, unlinked
  // from it, or the block after the last one (created by the next GetBlock).
  virtual int32_t AllocateBlock() = 0;
  // The database and table names of the errors about the chain.
  virtual TErrorContext GetChainErrorContext() = 0;

  // Reading a long chain past the cache: how many of the blocks First,
  // First + 1, ... (at most Count) can be read straight from the file in one
  // transfer (they lie in the file, none is cached, where a cached block
  // may hold newer bytes, and the file is not enciphered); 0 when the blocks
  // come through GetBlock only.
  virtual int32_t UncachedRun(int32_t /*First*/, int32_t /*Count*/) { return 0; }
  // Those Count blocks as the file holds them (header and data area each)
  // into Into; false, reading nothing, when the change check before a read
  // from the file found the table changed by another process.
  virtual bool ReadRun(int32_t /*First*/, int32_t /*Count*/, uint8_t* /*Into*/) { return false; }

  // Raises Code (8963 for a broken chain) with that context.
  [[noreturn]] void RaiseChainError(uint16_t Code);
};

class TBlobFile : public TBufferedFile {
public:
  TBlobFile(TTableFileOwner& Owner, TDataFile& DataFile);
  ~TBlobFile() override;

  std::string GetProperFileName() override;
  void CreateFile() override;
  // Raises 12035 or 12036 for a foreign file.
  void OpenFile() override;
  void ClearHeader() override;

  void ReadHeader() override;
  bool WriteHeader(bool ForceHeader) override;
  void UpdateHeaderStamp() override;
  bool CheckForChanges() override;
  // The check of the free-block pointer at open (raises 8961), and the
  // repair of the header against the file's size: one log line per finding
  // through DataCursor, fixes only when VerifyOnly is false, true when
  // nothing was found (headercheck.cpp).
  void CheckHeader() override;
  bool RepairHeader(TCacheClient* DataCursor, bool VerifyOnly) override;
  void GetHeader(TBlobHeader& Header) const { Header = FHeader; }
  int32_t GetLastUpdateStamp() override { return static_cast<int32_t>(FHeader.UpdateStamp.Get()); }
  // Remote tables: the header from a reply (after the index file's part).
  void UnpackStaticTableInfo(TWireMessage& Reply);
  int32_t GetNextFreeBlockNumber() const;
  void SetNextFreeBlockNumber(int32_t Value);
  int32_t GetNextEndingBlock() const { return FHeader.NextEndingBlock; }
  bool CheckBlockNumber(int32_t BlockNumber) const;

  int64_t GetBlockPosition(int32_t BlockNumber) const;

  // -- Cache geometry -------------------------------------------------------------------

  std::unique_ptr<TBuffer> CreateBuffer() override;
  [[noreturn]] void CorruptError() override;
  void CheckMaxBuffers() override;
  void IncNextBuffer() override;
  int32_t CalculateCapacity() override;
  int32_t CalculateReadAhead() override { return 1; }
  int32_t GetIOBlockSize() override;
  int32_t GetBufferSize() override { return std::max(GetIOBlockSize() - BlockHeaderSize, 0); }
  int32_t GetHeaderSize() override { return BlobHeaderSize; }
  // A damaged count below 1 (left to the stamp check of a foreign file) uses
  // no block.
  int32_t GetIOBlocksUsed() override { return FHeader.NextEndingBlock > 0 ? FHeader.NextEndingBlock - 1 : 0; }
  int32_t GetMRUBuffers() override { return 4; }
  int32_t GetBufferExpand() override { return 32; }
  // The smaller of the cursor's BLOB read-ahead and the cache's limit.
  int32_t GetReadAheadBuffers(TCacheClient* DataCursor, uint8_t Direction) override;
  [[noreturn]] void RaiseTableError(uint16_t Code) { TBufferedFile::RaiseTableError(Code); }

  // The block size of the table (from the data header).
  int32_t GetBlobBlockSize() const;
  bool GetEncrypted() const;
  TTableFileOwner& Owner() { return FOwner; }

  TBlobHeader FHeader;

private:
  void SetDirty() { FHeader.IsDirty = 1; }

  TTableFileOwner& FOwner;
  TDataFile& FDataFile;
};

// The blocks of a BLOB file's cache as a cursor reads and writes them.
class TBlobBlocks : public TBlockSource {
public:
  TBlobBlocks(TBlobFile& BlobFile, TCacheClient* DataCursor) : FBlobFile(BlobFile), FDataCursor(DataCursor) {}

  int32_t GetBlocksUsed() override { return FBlobFile.GetIOBlocksUsed(); }
  int32_t GetBlockDataSize() override { return FBlobFile.GetBufferSize(); }
  TBlock* GetBlock(int32_t Number, int32_t BlocksToCome) override;
  void PutBlock(TBlock* Block) override;
  int32_t AllocateBlock() override;
  TErrorContext GetChainErrorContext() override;
  int32_t UncachedRun(int32_t First, int32_t Count) override;
  bool ReadRun(int32_t First, int32_t Count, uint8_t* Into) override;
  // The size of the file on disk, asked for once.
  int64_t GetFileSize();

private:
  TBlobFile& FBlobFile;
  TCacheClient* FDataCursor;
  int64_t FFileSize = -1;
};

}  // namespace qorvel
