#include "storage/blobfile.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "storage/datafile.h"
#include "storage/filesection.h"
#include "storage/tablefileowner.h"

namespace qorvel {

// -- TBlock ----------------------------------------------------------------------------

TBlock::TBlock(TBlobFile& Owner) : FOwner(Owner) {
  FBuffer.assign(static_cast<size_t>(std::max(Owner.GetBufferSize(), 0)), 0);
}

void TBlock::Initialize(uint8_t) {
  FBuffer.assign(static_cast<size_t>(std::max(FOwner.GetBufferSize(), 0)), 0);
  FIsDirty = false;
  FWriteFlag = false;
  FReadFlag = false;
  FHeader = TBlockHeader{};
}

void TBlock::Copy(const TBlock& BufferToCopy) {
  FIsDirty = BufferToCopy.FIsDirty;
  FNumber = BufferToCopy.FNumber;
  std::memcpy(FBuffer.data(), BufferToCopy.FBuffer.data(), std::min(FBuffer.size(), BufferToCopy.FBuffer.size()));
  FHeader = BufferToCopy.FHeader;
}

void TBlock::Read(uint8_t* ReadBuffer) {
  if (FUseCount > 0 || FIsDirty || FReadFlag) {
    FReadFlag = false;
    return;
  }
  const int32_t BlockSize = FOwner.GetBlobBlockSize();
  if (BlockSize < MinBlobBlockSize || BlockSize > MaxBlobBlockSize) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  if (FOwner.GetEncrypted()) FOwner.Owner().Decrypt(ReadBuffer, BlockSize);
  LoadRecord(FHeader, ReadBuffer);
  FBuffer.assign(ReadBuffer + BlockHeaderSize, ReadBuffer + BlockSize);
  FIsDirty = false;
}

void TBlock::Write(uint8_t* WriteBuffer) {
  const int32_t BlockSize = FOwner.GetBlobBlockSize();
  if (BlockSize < MinBlobBlockSize || BlockSize > MaxBlobBlockSize) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  StoreRecord(FHeader, WriteBuffer);
  std::memset(WriteBuffer + BlockHeaderSize, 0, BlockSize - BlockHeaderSize);
  std::memcpy(WriteBuffer + BlockHeaderSize, FBuffer.data(),
              std::min<size_t>(FBuffer.size(), static_cast<size_t>(BlockSize - BlockHeaderSize)));
  if (FOwner.GetEncrypted()) FOwner.Owner().Encrypt(WriteBuffer, BlockSize);
  FWriteFlag = false;
  FIsDirty = false;
}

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

int32_t TBlock::GetBlockData(int32_t Offset, int32_t LengthToGet, void* BlobBuffer) {
  const int32_t Area = DataSize();
  if (LengthToGet > Area || LengthToGet < 0 || Offset < 0) FOwner.RaiseTableError(QORVEL_INVALIDBLOBLEN);
  const int32_t Used = FHeader.Length;
  if (Used > Area) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  const int32_t Count = std::min(LengthToGet, Used);
  if (Offset > Area - Count) FOwner.RaiseTableError(QORVEL_MEMOCORRUPT);
  if (Count > 0) std::memcpy(BlobBuffer, FBuffer.data() + Offset, Count);
  return Count;
}

int32_t TBlock::PutBlockData(int32_t Offset, int32_t LengthToSet, const void* BlobBuffer) {
  const int32_t Area = DataSize();
  if (LengthToSet > Area || LengthToSet < 0 || Offset < 0 || Offset > Area - LengthToSet)
    FOwner.RaiseTableError(QORVEL_INVALIDBLOBLEN);
  FHeader.Length = static_cast<uint16_t>(Offset + LengthToSet);
  if (LengthToSet > 0) std::memcpy(FBuffer.data() + Offset, BlobBuffer, LengthToSet);
  FIsDirty = true;
  return LengthToSet;
}

void TBlock::TruncateBlockData(int32_t Offset) {
  const int32_t Area = DataSize();
  if (Offset >= Area || Offset < 0) FOwner.RaiseTableError(QORVEL_INVALIDBLOBLEN);
  FHeader.Length = static_cast<uint16_t>(Offset);
  std::memset(FBuffer.data() + Offset, 0, Area - Offset);
  FIsDirty = true;
}

// -- TBlobFile -------------------------------------------------------------------------

TBlobFile::TBlobFile(TTableFileOwner& Owner, TDataFile& DataFile) : FOwner(Owner), FDataFile(DataFile) {}

TBlobFile::~TBlobFile() = default;

std::string TBlobFile::GetProperFileName() { return FOwner.GetProperTableName(); }

void TBlockSource::RaiseChainError(uint16_t Code) { DataEngine()->RaiseError(Code, GetChainErrorContext()); }

TErrorContext TBlobFile::GetChainErrorContext() {
  return {.DatabaseName = FOwner.GetDatabaseName(), .TableName = FOwner.GetProperTableName()};
}

void TBlobFile::RaiseTableError(uint16_t Code) { DataEngine()->RaiseError(Code, GetChainErrorContext()); }

int32_t TBlobFile::GetBlobBlockSize() const { return FDataFile.GetBlobBlockSize(); }
bool TBlobFile::GetEncrypted() const { return FDataFile.GetEncrypted(); }

void TBlobFile::CheckBlockSize() {
  const int32_t BlockSize = GetBlobBlockSize();
  if (BlockSize < MinBlobBlockSize || BlockSize > MaxBlobBlockSize) CorruptError();
}

void TBlobFile::CreateFile() {
  TEngineFile::CreateFile();
  FHeader = TBlobHeader{};
  FHeader.VersionNum = TableVersionNum;
  FHeader.FileSignature = DataEngine()->FSignatureDigest;
  FHeader.NextEndingBlock = 1;
  FHeader.IsDirty = 1;
}

void TBlobFile::OpenFile() {
  TEngineFile::OpenFile();
  try {
    FHeader = TBlobHeader{};
    ReadHeader();
    if (uint16_t Code = CheckTableFileStamp(FHeader.VersionNum, FHeader.FileSignature)) RaiseTableError(Code);
  } catch (...) {
    TEngineFile::CloseFile();
    throw;
  }
}

void TBlobFile::ClearHeader() {
  {
    TFileSection Section(*this);
    Seek(GetHeaderSize(), 0);
    Write(nullptr, 0);
  }
  if (FOwner.ForceBufferFlush()) Flush();
  FOwner.SetWrittenTo();
  FHeader.VersionNum = TableVersionNum;
  FHeader.UpdateStamp = 0;
  FHeader.NextEndingBlock = 1;
  FHeader.NextFreeBlock = 0;
  SetDirty();
}

void TBlobFile::ReadHeader() {
  uint8_t Bytes[sizeof(TBlobHeader)];
  {
    TFileSection Section(*this);
    Seek(0, 0);
    Read(Bytes, sizeof(Bytes));
  }
  if (GetEncrypted()) FOwner.Decrypt(Bytes, sizeof(Bytes));
  LoadRecord(FHeader, Bytes);
  FHeader.IsDirty = 0;
}

bool TBlobFile::WriteHeader(bool ForceHeader) {
  if (FHeader.IsDirty == 0 && !ForceHeader) return false;
  FHeader.UpdateStamp = FHeader.UpdateStamp + 1u;
  uint8_t Bytes[sizeof(TBlobHeader)];
  StoreRecord(FHeader, Bytes);
  if (GetEncrypted()) FOwner.Encrypt(Bytes, sizeof(Bytes));
  {
    TFileSection Section(*this);
    Seek(0, 0);
    Write(Bytes, sizeof(Bytes));
  }
  FOwner.SetWrittenTo();
  FHeader.IsDirty = 0;
  return true;
}

void TBlobFile::UpdateHeaderStamp() {
  FHeader.UpdateStamp = FHeader.UpdateStamp + 1u;
  SetDirty();
  FOwner.SetWrittenTo();
}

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

bool TBlobFile::CheckBlockNumber(int32_t BlockNumber) const {
  if (BlockNumber == 0) return true;
  return FHeader.NextEndingBlock > 1 && BlockNumber >= 1 && BlockNumber <= FHeader.NextEndingBlock - 1;
}

// -- Blocks -----------------------------------------------------------------------------

int64_t TBlobFile::GetBlockPosition(int32_t BlockNumber) const {
  return BlobHeaderSize + static_cast<int64_t>(BlockNumber - 1) * GetBlobBlockSize();
}

void TBlobFile::ReadBlock(int32_t BlockNumber, TBlock& Block) {
  CheckBlockSize();
  if (BlockNumber < 1 || BlockNumber > GetIOBlocksUsed()) CorruptError();
  std::vector<uint8_t> Bytes(GetBlobBlockSize());
  {
    TFileSection Section(*this);
    Seek(GetBlockPosition(BlockNumber), 0);
    Read(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  }
  Block.SetNumber(BlockNumber);
  Block.Read(Bytes.data());
}

void TBlobFile::WriteBlock(TBlock& Block) {
  CheckBlockSize();
  const int32_t Number = Block.Number();
  if (Number < 1 || Number > GetIOBlocksUsed()) CorruptError();
  std::vector<uint8_t> Bytes(GetBlobBlockSize());
  Block.Write(Bytes.data());
  {
    TFileSection Section(*this);
    Seek(GetBlockPosition(Number), 0);
    Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  }
  FOwner.SetWrittenTo();
}

TBlock* TBlobFile::GetBlock(int32_t Number, int32_t) {
  CheckBlockSize();
  if (Number < 1 || Number > GetIOBlocksUsed() + 1) CorruptError();
  std::unique_ptr<TBlock> Block(CreateBuffer());
  Block->Initialize();
  Block->SetNumber(Number);
  if (Number == GetIOBlocksUsed() + 1) {
    CheckMaxBuffers();
    IncNextBuffer();
    Block->SetDirty(true);
  } else {
    ReadBlock(Number, *Block);
  }
  return Block.release();
}

void TBlobFile::PutBlock(TBlock* Block) {
  std::unique_ptr<TBlock> Owned(Block);
  if (Owned && Owned->IsDirty()) WriteBlock(*Owned);
}

int32_t TBlobFile::AllocateBlock() {
  const int32_t Head = FHeader.NextFreeBlock;
  if (Head == 0) return FHeader.NextEndingBlock;
  if (!CheckBlockNumber(Head)) CorruptError();
  std::unique_ptr<TBlock> Block(GetBlock(Head, 0));
  const int32_t Next = Block->GetNextNumber();
  if (!CheckBlockNumber(Next) || Next == Head) CorruptError();
  SetNextFreeBlockNumber(Next);
  return Head;
}

// -- Cache geometry ----------------------------------------------------------------------

TBlock* TBlobFile::CreateBuffer() { return new TBlock(*this); }

void TBlobFile::CorruptError() { RaiseTableError(QORVEL_MEMOCORRUPT); }

void TBlobFile::CheckMaxBuffers() {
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
  int64_t BySize = E->FMaxBlobBufferSize / (Buffer + static_cast<int64_t>(sizeof(TBlock)));
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(E->FMaxBlobBufferCount, BySize)));
}

}  // namespace qorvel
