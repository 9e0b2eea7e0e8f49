/*
 * Keeps a table's BLOB values in a file of equal-sized blocks behind one header. TBlock turns the
 * raw bytes of a block into a cached buffer and back, TBlobFile looks after the header and sizes
 * the cache, and TBlobBlocks hands blocks to the chain walks of blobbuffer.cpp, through the cache
 * or as runs read straight from the file. They share the header's NextEndingBlock, the number
 * after the last block, and NextFreeBlock, the first of the chain of free blocks. Changes to
 * either stay in memory, marked dirty, until WriteHeader stores them.
 */
#include "storage/blobfile.h"
#include "storage/headerio.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "storage/datafile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

// -- TBlock ----------------------------------------------------------------------------

TBlock::TBlock(TBlobFile& Owner) : TBuffer(&Owner), FOwner(Owner) {}

void TBlock::Initialize(uint8_t DefinitionPos) {
  SetSize(FOwner.GetBufferSize());
  TBuffer::Initialize(DefinitionPos);
  FHeader = TBlockHeader{};
}

void TBlock::Copy(const TBuffer& BufferToCopy) {
  TBuffer::Copy(BufferToCopy);
  // The base class knows nothing of FHeader, so it is copied here, and only when the source is a
  // block too.
  if (const TBlock* Other = dynamic_cast<const TBlock*>(&BufferToCopy)) FHeader = Other->FHeader;
}

void TBlock::Read(const uint8_t* ReadBuffer) {
  // A block that is in use, dirty or flagged keeps what it has in memory, since the file's bytes
  // would overwrite unsaved changes or alter data under its holder. The flag is cleared either way
  // and so covers one call only.
  const bool Keep = FUseCount > 0 || FIsDirty || FReadFlag;
  FReadFlag = false;
  if (Keep) return;
  const int32_t BlockSize = FOwner.GetBlobBlockSize();
  // The size is checked before it serves as a copy length.
  if (BlockSize < MinBlobBlockSize || BlockSize > MaxBlobBlockSize) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  // Deciphered in a scratch copy that each thread keeps, so that a miss of
  // a warm cache allocates nothing.
  thread_local std::vector<uint8_t> Plain;
  if (FOwner.GetEncrypted()) {
    Plain.assign(ReadBuffer, ReadBuffer + BlockSize);
    FOwner.Owner().Decrypt(Plain.data(), BlockSize);
    ReadBuffer = Plain.data();
  }
  LoadRecord(FHeader, ReadBuffer);
  SetSize(BlockSize - BlockHeaderSize);
  std::memcpy(FBuffer, ReadBuffer + BlockHeaderSize, static_cast<size_t>(BlockSize - BlockHeaderSize));
  FIsDirty = false;
}

void TBlock::Write(uint8_t* WriteBuffer) {
  const int32_t BlockSize = FOwner.GetBlobBlockSize();
  if (BlockSize < MinBlobBlockSize || BlockSize > MaxBlobBlockSize) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  StoreRecord(FHeader, WriteBuffer);
  // The data area as the block holds it, and zeros only where it holds
  // nothing.
  const int32_t Area = BlockSize - BlockHeaderSize;
  // The block may hold less than the area: with an area of 1000 and FSize 600, 600 bytes are
  // copied and 400 zeroed, so nothing left in WriteBuffer reaches the file.
  const int32_t Held = std::clamp(FSize, 0, Area);
  if (Held > 0) std::memcpy(WriteBuffer + BlockHeaderSize, FBuffer, static_cast<size_t>(Held));
  if (Held < Area) std::memset(WriteBuffer + BlockHeaderSize + Held, 0, static_cast<size_t>(Area - Held));
  // Enciphered last and in WriteBuffer only, header included, as Read expects it; the cached bytes
  // stay plain.
  if (FOwner.GetEncrypted()) FOwner.Owner().Encrypt(WriteBuffer, BlockSize);
  FWriteFlag = false;
  FIsDirty = false;
}

// Setting the value a block already has does not mark it dirty; the setters below work the same
// way.
void TBlock::SetPrevNumber(int32_t Value) {
  if (FHeader.PrevNumber != Value) {
    FHeader.PrevNumber = Value;
    FIsDirty = true;
  }
}

void TBlock::SetNextNumber(int32_t Value) {
  if (FHeader.NextNumber != Value) {
    FHeader.NextNumber = Value;
    FIsDirty = true;
  }
}

void TBlock::SetSignature(int32_t Value) {
  if (FHeader.Signature != Value) {
    FHeader.Signature = Value;
    FIsDirty = true;
  }
}

void TBlock::SetTotalLength(int32_t Value) {
  if (FHeader.TotalLength != Value) {
    FHeader.TotalLength = Value;
    FIsDirty = true;
  }
}

void TBlock::SetLength(uint16_t Value) {
  if (FHeader.Length != Value) {
    FHeader.Length = Value;
    FIsDirty = true;
  }
}

// Answers a pointer into the block's own buffer, good only while the caller holds the block. Count
// may be less than asked for: at offset 0, a request for 1000 bytes from a block whose Length is
// 300 gives 300.
const uint8_t* TBlock::BlockData(int32_t Offset, int32_t LengthToGet, int32_t& Count) {
  Count = 0;
  const int32_t Area = DataSize();
  if (LengthToGet > Area || LengthToGet < 0 || Offset < 0) FOwner.RaiseTableError(QORVEL_INVALIDBLOBLEN);
  const int32_t Used = FHeader.Length;
  if (Used > Area) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  const int32_t Bytes = std::min(LengthToGet, Used);
  // Compared by subtraction, because Offset + Bytes could overflow for a huge Offset.
  if (Offset > Area - Bytes) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  Count = Bytes;
  return FBuffer + Offset;
}

int32_t TBlock::GetBlockData(int32_t Offset, int32_t LengthToGet, void* BlobBuffer) {
  int32_t Count = 0;
  const uint8_t* Bytes = BlockData(Offset, LengthToGet, Count);
  if (Count > 0) std::memcpy(BlobBuffer, Bytes, Count);
  return Count;
}

int32_t TBlock::PutBlockData(int32_t Offset, int32_t LengthToSet, const void* BlobBuffer) {
  const int32_t Area = DataSize();
  if (LengthToSet > Area || LengthToSet < 0 || Offset < 0 || Offset > Area - LengthToSet)
    FOwner.RaiseTableError(QORVEL_INVALIDBLOBLEN);
  // The block's data now ends where this write ends, even if it held more: 10 bytes put at offset
  // 0 of a block with 300 leave a Length of 10.
  FHeader.Length = static_cast<uint16_t>(Offset + LengthToSet);
  if (LengthToSet > 0) std::memcpy(FBuffer + Offset, BlobBuffer, LengthToSet);
  FIsDirty = true;
  return LengthToSet;
}

void TBlock::TruncateBlockData(int32_t Offset) {
  const int32_t Area = DataSize();
  // An offset equal to the area is refused, so a caller that filled the whole block must not call
  // this; WriteBlobChain tests for that first.
  if (Offset >= Area || Offset < 0) FOwner.RaiseTableError(QORVEL_INVALIDBLOBLEN);
  FHeader.Length = static_cast<uint16_t>(Offset);
  std::memset(FBuffer + Offset, 0, Area - Offset);
  FIsDirty = true;
}

// -- TBlobFile -------------------------------------------------------------------------

TBlobFile::TBlobFile(TTableFileOwner& Owner, TDataFile& DataFile)
    : TBufferedFile(&Owner), FOwner(Owner), FDataFile(DataFile) {}

TBlobFile::~TBlobFile() = default;

std::string TBlobFile::GetProperFileName() { return FOwner.GetTableName(); }

// The chain walks use a value right after checking it, so they count on this call never returning.
void TBlockSource::RaiseChainError(uint16_t Code) { DataEngine()->RaiseError(Code, GetChainErrorContext()); }

// Block size and encryption are the data file's to tell, so it must know them before the header or
// a block is read here.
int32_t TBlobFile::GetBlobBlockSize() const { return FDataFile.GetBlobBlockSize(); }
bool TBlobFile::GetEncrypted() const { return FDataFile.GetEncrypted(); }

void TBlobFile::CreateFile() {
  TBufferedFile::CreateFile();
  FHeader = TBlobHeader{};
  FHeader.VersionNum = TableVersionNum;
  FHeader.FileSignature = DataEngine()->FSignatureDigest;
  // 1 means that the file has no blocks yet.
  FHeader.NextEndingBlock = 1;
  FHeader.IsDirty = 1;
}

void TBlobFile::OpenFile() {
  TBufferedFile::OpenFile();
  // The stamp is checked before buffers are set up, and a failure at any step closes the file
  // again before the error goes on.
  try {
    FHeader = TBlobHeader{};
    ReadHeader();
    if (uint16_t Code = CheckTableFileStamp(FHeader.VersionNum, FHeader.FileSignature)) RaiseTableError(Code);
    InitializeBuffers();
  } catch (...) {
    TBufferedFile::CloseFile();
    throw;
  }
}

void TBlobFile::ClearHeader() {
  TBufferedFile::ClearHeader();
  FHeader.VersionNum = TableVersionNum;
  FHeader.UpdateStamp = 0;
  // With the count back at 1 and no free chain, no earlier block number passes CheckBlockNumber.
  FHeader.NextEndingBlock = 1;
  FHeader.NextFreeBlock = 0;
  SetDirty();
}

void TBlobFile::ReadHeader() {
  const TBlobHeader Header = ReadStoredHeader<TBlobHeader>(*this, FOwner, GetEncrypted());
  // Blocks count from 1: a count below that is damage (a foreign or old file
  // is left to the stamp check of the open).
  if (Header.NextEndingBlock < 1 && CheckTableFileStamp(Header.VersionNum, Header.FileSignature) == QORVEL_NONE)
    RaiseTableError(QORVEL_HEADERCORRUPT);
  // Taken over only after the check, so a damaged header leaves the one in memory as it was.
  FHeader = Header;
}

void TBlobFile::UnpackStaticTableInfo(TWireMessage& Reply) {
  uint8_t Bytes[sizeof(TBlobHeader)];
  UnpackExactly(Reply, Bytes, sizeof(Bytes));
  TBlobHeader Header;
  LoadRecord(Header, Bytes);
  if (Header.NextEndingBlock < 1) RaiseTableError(QORVEL_HEADERCORRUPT);
  FHeader = Header;
  // The sender's dirty mark says nothing about changes made here, and would make WriteHeader store
  // an unchanged header.
  FHeader.IsDirty = 0;
}

bool TBlobFile::WriteHeader(bool ForceHeader) {
  if (FHeader.IsDirty == 0 && !ForceHeader) return false;
  WriteStoredHeader(*this, FOwner, GetEncrypted(), FHeader);
  return true;
}

void TBlobFile::UpdateHeaderStamp() {
  FHeader.UpdateStamp = FHeader.UpdateStamp + 1u;
  SetDirty();
  FOwner.SetWrittenTo();
}

// Replaces the header in memory with the stored one, so unsaved header changes must be written
// first. Any difference in the stamp counts, even a wrap to 0.
bool TBlobFile::CheckForChanges() {
  uint32_t Stamp = FHeader.UpdateStamp;
  ReadHeader();
  return FHeader.UpdateStamp != Stamp;
}

int32_t TBlobFile::GetNextFreeBlockNumber() const {
  return FHeader.NextFreeBlock != 0 ? FHeader.NextFreeBlock : FHeader.NextEndingBlock;
}

void TBlobFile::SetNextFreeBlockNumber(int32_t Value) {
  if (FHeader.NextFreeBlock != Value) {
    FHeader.NextFreeBlock = Value;
    SetDirty();
  }
}

// 0 passes because it ends a chain; a caller that needs a real block rules it out first. With
// NextEndingBlock at 5, the numbers 1 to 4 pass.
bool TBlobFile::CheckBlockNumber(int32_t BlockNumber) const {
  if (BlockNumber == 0) return true;
  return FHeader.NextEndingBlock > 1 && BlockNumber >= 1 && BlockNumber <= FHeader.NextEndingBlock - 1;
}

// -- Blocks -----------------------------------------------------------------------------

int64_t TBlobFile::GetBlockPosition(int32_t BlockNumber) const {
  // Block 1 starts right after the header, block 3 two block sizes further on. The product is
  // taken in 64 bits, as it can exceed a 32-bit range.
  return BlobHeaderSize + static_cast<int64_t>(BlockNumber - 1) * GetBlobBlockSize();
}

TBlock* TBlobBlocks::GetBlock(int32_t Number, int32_t BlocksToCome) {
  const int32_t BlockSize = FBlobFile.GetBlobBlockSize();
  if (BlockSize < MinBlobBlockSize || BlockSize > MaxBlobBlockSize) RaiseChainError(QORVEL_MEMOCORRUPT);
  // One number past the used blocks is let through, because WriteBlobChain takes a new block here
  // right after AllocateBlock names it: with 10 in use, 11 passes and 12 raises.
  if (Number < 1 || int64_t(Number) > int64_t(FBlobFile.GetIOBlocksUsed()) + 1) RaiseChainError(QORVEL_MEMOCORRUPT);
  TBuffer* Buffer = nullptr;
  if (!FBlobFile.GetBuffer(FDataCursor, 0, Number, BlocksToCome > 1, ReadAheadForward, Buffer)) return nullptr;
  return static_cast<TBlock*>(Buffer);
}

void TBlobBlocks::PutBlock(TBlock* Block) { FBlobFile.PutBuffer(Block); }

// Takes the head off the free chain, or the block after the last when the chain is empty. If 7 is
// the head and links to 4, the answer is 7 and 4 becomes the head. Block 7 keeps its old link
// until WriteBlobChain resets it.
int32_t TBlobBlocks::AllocateBlock() {
  const int32_t Head = FBlobFile.FHeader.NextFreeBlock;
  if (Head == 0) return FBlobFile.GetNextEndingBlock();
  if (!FBlobFile.CheckBlockNumber(Head)) RaiseChainError(QORVEL_MEMOCORRUPT);
  TBlock* Block = GetBlock(Head, 0);
  if (Block == nullptr) RaiseChainError(QORVEL_MEMOCORRUPT);
  const int32_t Next = Block->GetNextNumber();
  // Put back before the link is checked, so that an error leaves no block held.
  PutBlock(Block);
  // A block linked to itself would be handed out again and again; a link of 0 just empties the
  // chain.
  if (!FBlobFile.CheckBlockNumber(Next) || Next == Head) RaiseChainError(QORVEL_MEMOCORRUPT);
  FBlobFile.SetNextFreeBlockNumber(Next);
  return Head;
}

// Answers how many blocks from First on can be read without the cache; 0 sends the walk through
// the cache. Encrypted files always get 0, since ReadRun delivers the bytes as stored.
int32_t TBlobBlocks::UncachedRun(int32_t First, int32_t Count) {
  // Short runs are not worth the file size asked for.
  constexpr int32_t MinimumRun = 4;
  const int64_t BlockSize = FBlobFile.GetBlobBlockSize();
  if (Count < MinimumRun || First < 1 || FBlobFile.GetEncrypted() || BlockSize < MinBlobBlockSize ||
      BlockSize > MaxBlobBlockSize || FBlobFile.FindBuffer(First) != nullptr)
    return 0;
  // One transfer stays well inside a 32-bit length.
  constexpr int64_t MaximumRunBytes = int64_t(8) << 20;
  const int64_t Limit = std::max<int64_t>(MaximumRunBytes / BlockSize, 1);
  // Blocks that exist only in the cache lie past the end of the file.
  const int64_t OnDisk = std::max<int64_t>(GetFileSize() - BlobHeaderSize, 0) / BlockSize;
  // For First 10 and Count 20 the run could reach 29; if the file holds only 25 blocks it stops
  // there, at 16 blocks. A cached block 18 would cut it to 8, as the cached copy may be newer than
  // the file's.
  const int64_t Last = std::min<int64_t>({int64_t(First) + Count - 1, int64_t(First) + Limit - 1, OnDisk,
                                          int64_t(FBlobFile.GetIOBlocksUsed())});
  int32_t Run = 0;
  for (int64_t N = First; N <= Last && FBlobFile.FindBuffer(int32_t(N)) == nullptr; ++N) ++Run;
  return Run >= MinimumRun ? Run : 0;
}

int64_t TBlobBlocks::GetFileSize() {
  // Asked for once per source. Blocks added to the file later do not count as on disk and go
  // through the cache.
  if (FFileSize < 0) FFileSize = FBlobFile.GetSize();
  return FFileSize;
}

bool TBlobBlocks::ReadRun(int32_t First, int32_t Count, uint8_t* Into) {
  // Before anything comes from disk, the cursor looks for changes by other
  // processes, as the cache does before its own reads.
  if (FDataCursor != nullptr && !FDataCursor->GetStrictChangeDetection() && FDataCursor->InternalReadLockTable())
    return false;
  const int64_t BlockSize = FBlobFile.GetBlobBlockSize();
  // Into needs room for Count whole blocks with their headers. The length fits 32 bits because
  // UncachedRun limits the run.
  FBlobFile.ReadAt(FBlobFile.GetBlockPosition(First), Into, int32_t(int64_t(Count) * BlockSize));
  return true;
}

TErrorContext TBlobBlocks::GetChainErrorContext() {
  return {.DatabaseName = FBlobFile.GetProperDataDirectoryName(), .TableName = FBlobFile.GetTableName()};
}

// -- Cache geometry ----------------------------------------------------------------------

std::unique_ptr<TBuffer> TBlobFile::CreateBuffer() { return std::make_unique<TBlock>(*this); }

int32_t TBlobFile::GetReadAheadBuffers(TCacheClient* DataCursor, uint8_t) {
  if (DataCursor == nullptr) return 1;
  // Never below 1: with FReadAheadBuffers at 8, a cursor asking for 20 gets 8 and one asking for 0
  // gets 1.
  return std::max(1, std::min(DataCursor->GetNumReadAheadBlocks(FReadAheadBuffers), FReadAheadBuffers));
}

void TBlobFile::CorruptError() { RaiseTableError(QORVEL_MEMOCORRUPT); }

void TBlobFile::CheckMaxBuffers() {
  // Reckoned from the blocks in use rather than the size on disk, so blocks still only in the
  // cache count too.
  int64_t Size = BlobHeaderSize + static_cast<int64_t>(GetIOBlocksUsed()) * GetBlobBlockSize();
  if (Size > DataEngine()->FMaximumFileSize) RaiseTableError(QORVEL_TABLEFULL);
}

void TBlobFile::IncNextBuffer() {
  FHeader.NextEndingBlock = FHeader.NextEndingBlock + 1;
  SetDirty();
}

int32_t TBlobFile::GetIOBlockSize() { return GetBlobBlockSize(); }

int32_t TBlobFile::CalculateCapacity() {
  TDataEngine* E = DataEngine();
  int64_t Buffer = std::max<int64_t>(GetBlobBlockSize() - BlockHeaderSize, 0);
  // Each buffer costs its data area plus the object itself, which also keeps the divisor above 0.
  // A budget of 1000000 at 4000 a buffer allows 250, a count limit of 200 lowers that to 200, and
  // one buffer is granted even when the budget is too small for it.
  int64_t BySize = E->FMaxBlobBufferSize / (Buffer + static_cast<int64_t>(sizeof(TBlock)));
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(E->FMaxBlobBufferCount, BySize)));
}

}  // namespace qorvel
