// BLOB values of a cursor's records: opened into buffers by handle, read and
// changed there, and written back into block chains when the record is
// written. A value is written into new or free blocks; the chain the stored
// record points at is freed only once the record points at the new chain,
// so a failure midway leaves the old value whole.
#include <algorithm>
#include <cstring>
#include <limits>

#include "cursor/blobundo.h"
#include "cursor/datacursor.h"
#include "cursor/readlock.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "storage/blobbuffer.h"
#include "storage/blobfile.h"

namespace qorvel {

namespace {

constexpr uint8_t BlobModeRead = 1;
constexpr uint8_t BlobModeWrite = 2;
constexpr uint8_t BlobModeCopy = 3;

THandleObject* OpenHandle(const THandleObjects& Handles, int32_t Handle) {
  return Handle >= 1 && Handle <= Handles.MaximumSize() ? Handles.FindObject(Handle) : nullptr;
}

int32_t Load32(const uint8_t* P) {
  int32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
void Store32(int32_t V, uint8_t* P) { std::memcpy(P, &V, 4); }

// The blocks of the cursor's table, each fetched with a read-ahead of the
// blocks still to come.
class TCursorBlocks final : public TBlockSource {
public:
  explicit TCursorBlocks(TDataCursor& Cursor) : FCursor(Cursor), FBlocks(Cursor.DataTable()->BlobFile(), &Cursor) {}
  int32_t GetBlocksUsed() override { return FBlocks.GetBlocksUsed(); }
  int32_t GetBlockDataSize() override { return FBlocks.GetBlockDataSize(); }
  TBlock* GetBlock(int32_t Number, int32_t BlocksToCome) override {
    FCursor.SetReadAheadBlocks(std::max(1, BlocksToCome));
    TBlock* Block = FBlocks.GetBlock(Number, BlocksToCome);
    if (Block != nullptr)
      if (TBlobWriteUndo* Undo = TBlobWriteUndo::For(FCursor)) Undo->Note(Number, *Block);
    return Block;
  }
  void PutBlock(TBlock* Block) override { FBlocks.PutBlock(Block); }
  int32_t AllocateBlock() override { return FBlocks.AllocateBlock(); }
  TErrorContext GetChainErrorContext() override { return FBlocks.GetChainErrorContext(); }
  int32_t UncachedRun(int32_t First, int32_t Count) override { return FBlocks.UncachedRun(First, Count); }
  bool ReadRun(int32_t First, int32_t Count, uint8_t* Into) override { return FBlocks.ReadRun(First, Count, Into); }
  int64_t GetFileSize() { return FBlocks.GetFileSize(); }

private:
  TDataCursor& FCursor;
  TBlobBlocks FBlocks;
};

// The largest value a BLOB field can hold: a raw value must fit the blocks
// the BLOB file may hold; a compressed one what the file may hold at all;
// never beyond the 32-bit sizes of the API.
int64_t MaxBlobValueSize(TDataCursor& Cursor, const TFieldDefinition* Definition) {
  const int64_t Api = std::numeric_limits<int32_t>::max();
  const int64_t FileLimit = DataEngine()->FMaximumFileSize;
  if (FileLimit <= 0) return Api;
  if (Definition != nullptr && Definition->Compression != 0) return std::min(FileLimit, Api);
  const int64_t BlockSize = Cursor.DataTable()->GetBlobBlockSize();
  const int64_t DataSize = BlockSize - BlockHeaderSize;
  if (DataSize <= 0) return 0;
  return std::min(Api, std::max<int64_t>(FileLimit - BlobHeaderSize, 0) / BlockSize * DataSize);
}

// Computed fields read a BLOB through an open, a read and a free of a copy
// of the record, so the caller's record keeps its field as it was.
class TCursorBlobReader final : public TCalculatedBlobReader {
public:
  std::vector<uint8_t> ReadBlob(TDataCursor& Cursor, uint16_t FieldNum, const uint8_t* RecordBuffer) override {
    // What is no BLOB of this table reads as empty, as without a reader.
    const TFieldDefinition* Definition = Cursor.DataTable()->GetFieldDefinitionByNumber(FieldNum);
    if (Definition == nullptr || Definition->DataType != QORVEL_BLOB || Cursor.DataTable()->GetBlobFieldCount() == 0)
      return {};
    const size_t Size = size_t(std::max<int32_t>(Cursor.DataTable()->GetRecordSize(), Cursor.RecordSize()));
    std::vector<uint8_t> Copy(RecordBuffer, RecordBuffer + Size);
    int32_t NewSize = 0;
    Cursor.InternalOpenBlob(FieldNum, Copy.data(), BlobModeRead, true, true, NewSize);
    std::vector<uint8_t> Bytes(size_t(std::max(NewSize, 0)));
    try {
      int32_t Actual = 0;
      Cursor.GetBlob(FieldNum, Copy.data(), 0, Bytes.data(), NewSize, Actual, true);
      Bytes.resize(size_t(Actual));
    } catch (...) {
      Cursor.FreeBlob(FieldNum, Copy.data(), true, true);
      throw;
    }
    Cursor.FreeBlob(FieldNum, Copy.data(), true, true);
    return Bytes;
  }
};
TCursorBlobReader GCursorBlobReader;

}  // namespace

// The field of FieldNum, which must be a BLOB field whose 9 bytes lie inside
// the record.
static const TFieldDefinition* BlobDefinition(TDataCursor& Cursor, uint16_t FieldNum, bool UsePhysicalFields) {
  const TFieldDefinition* Definition = nullptr;
  if (UsePhysicalFields)
    Definition = Cursor.DataTable()->GetFieldDefinitionByNumber(FieldNum);
  else if (FieldNum >= 1 && FieldNum <= Cursor.FieldCount())
    Definition = Cursor.FieldDefinitions()[FieldNum - 1].get();
  if (Definition == nullptr) Cursor.RaiseCursorError(QORVEL_INVALIDFIELDNAME);
  // A BLOB field of a table without a BLOB file is no BLOB to open.
  if (Definition->DataType != QORVEL_BLOB ||
      (Cursor.DataTable() != nullptr && Cursor.DataTable()->GetBlobFieldCount() == 0))
    Cursor.RaiseCursorError(QORVEL_NOTABLOB);
  const int32_t Limit = UsePhysicalFields ? Cursor.DataTable()->GetRecordSize() : Cursor.RecordSize();
  if (Definition->Offset < 25 || int32_t(Definition->Offset) + 9 > Limit) Cursor.RaiseCursorError(QORVEL_FILECORRUPT);
  return Definition;
}

void TDataCursor::InstallCalculatedBlobReader() { SetCalculatedBlobReader(&GCursorBlobReader); }

// -- Handles -----------------------------------------------------------------------------------

int32_t TDataCursor::VerifyBlobHandle(int32_t Handle) const {
  if (Handle >= 0 || Handle == std::numeric_limits<int32_t>::min()) RaiseCursorError(QORVEL_INVALIDBLOBHANDLE);
  return -Handle;
}

TBlobBuffer* TDataCursor::FindBlobBuffer(int32_t Handle) const {
  THandleObject* Object = OpenHandle(*FBlobBuffers, Handle);
  if (Object == nullptr) RaiseCursorError(QORVEL_INVALIDBLOBHANDLE);
  return static_cast<TBlobBuffer*>(Object);
}

bool TDataCursor::ValidBlobHandle(uint16_t FieldNum, const uint8_t* RecordBuffer, bool UsePhysicalFields) {
  const TFieldDefinition* D = BlobDefinition(*this, FieldNum, UsePhysicalFields);
  const int32_t Value = Load32(RecordBuffer + D->Offset + 1);
  if (Value >= 0 || Value == std::numeric_limits<int32_t>::min()) return false;
  return OpenHandle(*FBlobBuffers, -Value) != nullptr;
}

// -- Opening and reading -----------------------------------------------------------------------

void TDataCursor::OpenBlob(uint16_t FieldNum, uint8_t* RecordBuffer, uint8_t Mode, bool UsePhysicalFields,
                           bool SystemBlob, int32_t& NewSize, bool NoRemoteCall) {
  NewSize = 0;
  if (GetIsRemote()) {
    const TFieldDefinition* Definition = BlobDefinition(*this, FieldNum, UsePhysicalFields);
    if (!NoRemoteCall && Load32(RecordBuffer + Definition->Offset + 1) >= 0) {
      RemoteOpenBlob(Definition, RecordBuffer, FieldNum, Mode, UsePhysicalFields, SystemBlob, NewSize);
      return;
    }
    InternalOpenBlob(FieldNum, RecordBuffer, Mode, UsePhysicalFields, SystemBlob, NewSize);
    return;
  }
  UnderReadLock(*this, [&] { InternalOpenBlob(FieldNum, RecordBuffer, Mode, UsePhysicalFields, SystemBlob, NewSize); });
}

void TDataCursor::InternalOpenBlob(uint16_t FieldNum, uint8_t* RecordBuffer, uint8_t Mode, bool UsePhysicalFields,
                                   bool SystemBlob, int32_t& NewSize) {
  NewSize = 0;
  const TFieldDefinition* Definition = BlobDefinition(*this, FieldNum, UsePhysicalFields);
  uint8_t* Field = RecordBuffer + Definition->Offset;
  const int32_t Value = Load32(Field + 1);
  if (Value < 0) {
    const int32_t Handle = Value == std::numeric_limits<int32_t>::min() ? 0 : -Value;
    THandleObject* Object = OpenHandle(*FBlobBuffers, Handle);
    if (Object == nullptr) {
      if (GetIsRemote()) return;
      RaiseCursorError(QORVEL_INVALIDBLOBOFFSET);
    }
    auto* Buffer = static_cast<TBlobBuffer*>(Object);
    if (Mode == BlobModeWrite && Buffer->FEngineAllocated && !SystemBlob)
      Buffer->FEngineAllocated = false;
    else
      Buffer->IncUseCount();
    NewSize = Buffer->Size();
    return;
  }
  auto Owned = std::make_unique<TBlobBuffer>(this);
  TBlobBuffer* Buffer = Owned.get();
  Buffer->FFieldDefinition = Definition;
  Buffer->FBlockNumber = Value;
  Buffer->FRecordNumber = GetRecordNo(RecordBuffer);
  Buffer->FOpenMode = Mode;
  Buffer->FEngineAllocated = SystemBlob;
  Buffer->FSignature = Load32(Field + 5);
  FBlobBuffers->AddObject(Buffer, false);
  Owned.release();
  try {
    bool Changed = false;
    ReadBlob(Buffer, Changed);
    if (Changed) {
      // The record changed since it was read: take its BLOB from the record
      // as it is stored now, once.
      TRecord* Record = nullptr;
      const int32_t RecordNumber = GetRecordNo(RecordBuffer);
      if (RecordNumber < 1 || RecordNumber > FDataTable->GetPhysicalRecordsUsed() ||
          !GetRecord(RecordNumber, false, DirectionNone, Record, false))
        RaiseCursorError(QORVEL_KEYORRECDELETED);
      const bool Gone = Record->GetStatus() == RecordFree || GetRecordID(Record->Data()) != GetRecordID(RecordBuffer);
      const int32_t Block = Load32(Record->Data() + Definition->Offset + 1);
      const int32_t Signature = Load32(Record->Data() + Definition->Offset + 5);
      PutRecord(Record);
      if (Gone) RaiseCursorError(QORVEL_KEYORRECDELETED);
      Store32(Block, Field + 1);
      Store32(Signature, Field + 5);
      Buffer->FBlockNumber = Block;
      Buffer->FSignature = Signature;
      ReadBlob(Buffer, Changed);
      if (Changed) RaiseCursorError(QORVEL_MEMOCORRUPT);
    }
    Buffer->IncUseCount();
    NewSize = Buffer->Size();
    // The words of a text-indexed memo's old value are removed from the
    // word index when the record is written.
    const uint16_t Physical = FResultSet ? uint16_t(Definition->OriginFieldNum) : uint16_t(Definition->FieldNum);
    if (!GetIsRemote() && IsTextIndexed(Physical)) Buffer->SaveBuffer();
  } catch (...) {
    FBlobBuffers->RemoveObject(Buffer, false);
    delete Buffer;
    throw;
  }
  Store32(-Buffer->Handle(), Field + 1);
  Field[0] = NewSize > 0 ? 1 : 0;
}

// The most bytes a chain can bring: what the BLOB file holds on disk, and
// of the blocks the header counts beyond it no more than the BLOB cache can
// hold (they live there until written); never what a block header claims.
static int64_t StoredSizeBound(TCursorBlocks& Blocks) {
  const int64_t OnDisk = std::max<int64_t>(Blocks.GetFileSize() - BlobHeaderSize, 0);
  const int64_t Counted = int64_t(Blocks.GetBlocksUsed()) * (int64_t(Blocks.GetBlockDataSize()) + BlockHeaderSize);
  return OnDisk + std::min<int64_t>(std::max<int64_t>(Counted - OnDisk, 0), DataEngine()->FMaxBlobBufferSize);
}

void TDataCursor::ReadBlob(TBlobBuffer* Buffer, bool& Changed) {
  Changed = false;
  if (GetIsRemote()) {
    RemoteReadBlob(Buffer);
    return;
  }
  if (Buffer->FBlockNumber == 0) {
    Buffer->SetSize(0);
    Buffer->FIsDirty = false;
    return;
  }
  TCursorBlocks Blocks(*this);
  const bool Compressed = Buffer->FFieldDefinition->Compression != 0;
  const int64_t Bound = StoredSizeBound(Blocks);
  // A raw value is read straight into the buffer, sized once.
  TBlobBytes Staged;
  TBlobBytes& Stored = Compressed ? Staged : Buffer->FBuffer;
  if (!ReadBlobChain(Blocks, Buffer->FBlockNumber, Buffer->FSignature, Stored, Bound)) {
    Buffer->FSize = int32_t(Buffer->FBuffer.size());
    // Another process may have rewritten the value: drop what the cache
    // holds of the table when it did.
    if (!FExclusive && !FMarkedReadOnly) FDataTable->PerformChangeDetection();
    Changed = true;
    return;
  }
  if (Compressed && !Stored.empty()) {
    // The stored bytes came from the file: the value they inflate to is
    // bounded before it is allocated.
    const std::vector<uint8_t> Plain = DataEngine()->DecompressBuffer(
        Stored.data(), int32_t(Stored.size()), int32_t(MaxBlobValueSize(*this, Buffer->FFieldDefinition)));
    Buffer->FBuffer.assign(Plain.data(), Plain.data() + Plain.size());
  } else if (Compressed) {
    Buffer->FBuffer.clear();
  }
  Buffer->FSize = int32_t(Buffer->FBuffer.size());
  Buffer->FIsDirty = false;
}

// -- Reading and changing an open value --------------------------------------------------------

namespace {

TBlobBuffer* OpenBuffer(TDataCursor& Cursor, uint16_t FieldNum, const uint8_t* RecordBuffer,
                        bool UsePhysicalFields) {
  const TFieldDefinition* D = BlobDefinition(Cursor, FieldNum, UsePhysicalFields);
  return Cursor.FindBlobBuffer(Cursor.VerifyBlobHandle(Load32(RecordBuffer + D->Offset + 1)));
}

}  // namespace

void TDataCursor::GetBlob(uint16_t FieldNum, const uint8_t* RecordBuffer, int32_t Offset, void* Buffer,
                          int32_t ReadBytes, int32_t& ActualBytes, bool UsePhysicalFields) {
  ActualBytes = 0;
  TBlobBuffer* Blob = OpenBuffer(*this, FieldNum, RecordBuffer, UsePhysicalFields);
  if (Offset < 0) RaiseCursorError(QORVEL_INVALIDBLOBOFFSET);
  if (ReadBytes < 0 || (Buffer == nullptr && ReadBytes > 0)) RaiseCursorError(QORVEL_INVALIDBLOBLEN);
  if (Offset >= Blob->Size()) return;
  ActualBytes = std::min(ReadBytes, Blob->Size() - Offset);
  if (ActualBytes > 0) std::memcpy(Buffer, Blob->Data() + Offset, size_t(ActualBytes));
}

void TDataCursor::PutBlob(uint16_t FieldNum, uint8_t* RecordBuffer, int32_t Offset, const void* Buffer,
                          int32_t WriteBytes, bool UsePhysicalFields) {
  TBlobBuffer* Blob = OpenBuffer(*this, FieldNum, RecordBuffer, UsePhysicalFields);
  if (Blob->FOpenMode != BlobModeWrite) return;
  if (Offset < 0) RaiseCursorError(QORVEL_INVALIDBLOBOFFSET);
  // Sizes from the client are bounded before anything grows.
  if (WriteBytes < 0 || (Buffer == nullptr && WriteBytes > 0) ||
      int64_t(Offset) + WriteBytes > MaxBlobValueSize(*this, Blob->FFieldDefinition))
    RaiseCursorError(QORVEL_INVALIDBLOBLEN);
  const int32_t End = Offset + WriteBytes;
  if (End > Blob->Size()) {
    // Growth is copied over at once; only a gap before Offset reads as zeros.
    const int32_t Old = Blob->Size();
    Blob->FBuffer.resize(size_t(End));
    if (Offset > Old) std::memset(Blob->Data() + Old, 0, size_t(Offset - Old));
    Blob->FSize = End;
  }
  if (WriteBytes > 0) std::memcpy(Blob->Data() + Offset, Buffer, size_t(WriteBytes));
  Blob->FIsDirty = true;
  RecordBuffer[Blob->FFieldDefinition->Offset] = Blob->Size() > 0 ? 1 : 0;
}

void TDataCursor::TruncateBlob(uint16_t FieldNum, uint8_t* RecordBuffer, int32_t NewBytes, bool UsePhysicalFields) {
  TBlobBuffer* Blob = OpenBuffer(*this, FieldNum, RecordBuffer, UsePhysicalFields);
  if (Blob->FOpenMode != BlobModeWrite) return;
  if (NewBytes < 0 || NewBytes > MaxBlobValueSize(*this, Blob->FFieldDefinition)) RaiseCursorError(QORVEL_INVALIDBLOBLEN);
  Blob->SetSize(NewBytes);
  RecordBuffer[Blob->FFieldDefinition->Offset] = Blob->Size() > 0 ? 1 : 0;
}

void TDataCursor::GetBlobSize(uint16_t FieldNum, const uint8_t* RecordBuffer, int32_t& Size, bool UsePhysicalFields) {
  Size = OpenBuffer(*this, FieldNum, RecordBuffer, UsePhysicalFields)->Size();
}

// -- Writing values into their chains --------------------------------------------------------

// Whether Buffer is a value of the record that the write under way stores
// (any buffer outside a write). The record's field names its open value by
// handle; a field that names none (a closed value, or none at all) takes no
// buffer, and one naming a buffer of the field takes that buffer alone. A
// value left open on another record buffer (read for display, or posted and
// not yet freed) is thus never written with, or into, this record.
static bool OfWriteRecord(const THandleObjects& Handles, const uint8_t* Record, const TBlobBuffer* Buffer) {
  if (Record == nullptr) return true;
  const uint16_t Offset = Buffer->FFieldDefinition->Offset;
  const int32_t Value = Load32(Record + Offset + 1);
  if (Value >= 0 || Value == std::numeric_limits<int32_t>::min()) return false;
  if (-Value == Buffer->Handle()) return true;
  // A handle that is no buffer of this field (a record that came from a
  // client names the client's handle there) leaves every buffer of the
  // field in, as the record holds an open value.
  const THandleObject* Named = OpenHandle(Handles, -Value);
  return Named == nullptr || static_cast<const TBlobBuffer*>(Named)->FFieldDefinition->Offset != Offset;
}

// Whether the first block of First still carries Signature: a chain that
// another cursor replaced (its first block freed, maybe reused by another
// value since) is no longer this value's to free or to mark.
static bool ChainStillHolds(TBlockSource& Blocks, int32_t First, int32_t Signature) {
  if (First < 1 || First > Blocks.GetBlocksUsed()) return false;
  TBlock* Block = Blocks.GetBlock(First, 1);
  if (Block == nullptr) return false;
  const bool Holds = Block->GetSignature() == Signature && Block->GetPrevNumber() == 0;
  Blocks.PutBlock(Block);
  return Holds;
}

void TDataCursor::WriteBlob(TBlobBuffer* Buffer) {
  if (GetIsRemote()) {
    PackBlobWrite(Buffer, true);
    return;
  }
  if (Buffer->Size() == 0) return;
  TCursorBlocks Blocks(*this);
  const int32_t DataSize = Blocks.GetBlockDataSize();
  const bool Compressed = Buffer->FFieldDefinition->Compression != 0;
  std::vector<uint8_t> Packed;
  if (Compressed) Packed = DataEngine()->CompressBuffer(Buffer->Data(), Buffer->Size(), Buffer->FFieldDefinition->Compression);
  const uint8_t* Stored = Compressed ? Packed.data() : Buffer->Data();
  const int64_t StoredSize = Compressed ? int64_t(Packed.size()) : Buffer->Size();
  // The stored size decides the blocks taken: a value the file could never
  // hold is refused before the first block is taken.
  const int64_t BlockSize = int64_t(DataSize) + BlockHeaderSize;
  const int64_t Needed = DataSize > 0 ? (StoredSize + DataSize - 1) / DataSize : 0;
  if (DataSize <= 0 || StoredSize > std::numeric_limits<int32_t>::max() ||
      BlobHeaderSize + Needed * BlockSize > std::max<int64_t>(DataEngine()->FMaximumFileSize, BlockSize))
    RaiseCursorError(QORVEL_INVALIDBLOBLEN);
  // A new chain, whatever the value had: the old one stays whole until the
  // record points at the new one.
  int32_t First = 0;
  WriteBlobChain(Blocks, First, Buffer->FSignature, Stored, int32_t(StoredSize));
  // The chain it replaces stays noted (by UpdateBlobSignatures) until the
  // record points at this one.
  Buffer->FBlockNumber = First;
  Buffer->FIsDirty = false;
}

void TDataCursor::RemoveBlob(TBlobBuffer* Buffer) {
  if (GetIsRemote()) {
    PackBlobWrite(Buffer, false);
    return;
  }
  Buffer->FIsDirty = false;
  if (Buffer->FBlockNumber == 0) return;
  TCursorBlocks Blocks(*this);
  if (Buffer->FBlockNumber < 0 || Buffer->FBlockNumber > Blocks.GetBlocksUsed())
    RaiseCursorError(QORVEL_MEMOCORRUPT);
  // The emptied value keeps its chain, which is then not freed; a chain that
  // is no longer the value's own is left alone and the value has none.
  for (auto It = FReplacedBlobChains.begin(); It != FReplacedBlobChains.end(); ++It) {
    if (It->first != Buffer->FBlockNumber) continue;
    const bool Holds = ChainStillHolds(Blocks, It->first, It->second);
    FReplacedBlobChains.erase(It);
    if (!Holds) {
      Buffer->FBlockNumber = 0;
      return;
    }
    break;
  }
  TBlock* Block = Blocks.GetBlock(Buffer->FBlockNumber, 1);
  if (Block == nullptr) RaiseCursorError(QORVEL_MEMOCORRUPT);
  Block->SetTotalLength(0);
  Block->SetSignature(Buffer->FSignature);
  Blocks.PutBlock(Block);
}

bool TDataCursor::FlushBlobBuffers() {
  std::vector<TBlobBuffer*> Pending;
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (FBlobBuffers->NextObject(Handle, Object)) {
    auto* Buffer = static_cast<TBlobBuffer*>(Object);
    if (!Buffer->FIsDirty || Buffer->FOpenMode == BlobModeCopy) continue;
    if (!OfWriteRecord(*FBlobBuffers, FBlobWriteRecord, Buffer)) continue;
    if (!Pending.empty() && Pending.front()->FRecordNumber != Buffer->FRecordNumber)
      RaiseCursorError(QORVEL_MEMOCORRUPT);
    Pending.push_back(Buffer);
  }
  if (GetIsRemote()) {
    // The values travel inside the write request being built.
    PackValue<int32_t>(int32_t(Pending.size()));
    for (TBlobBuffer* Buffer : Pending) {
      if (Buffer->Size() <= 0)
        RemoveBlob(Buffer);
      else
        WriteBlob(Buffer);
    }
    return !Pending.empty();
  }
  struct TWritten {
    TBlobBuffer* Buffer;
    int32_t OldBlock;
  };
  std::vector<TWritten> Written;
  try {
    for (TBlobBuffer* Buffer : Pending) {
      Written.push_back({Buffer, Buffer->FBlockNumber});
      if (Buffer->Size() <= 0)
        RemoveBlob(Buffer);
      else
        WriteBlob(Buffer);
    }
  } catch (...) {
    // The record still points at the old chains: they stay, and the values
    // stay to be written again.
    for (const TWritten& W : Written) {
      W.Buffer->FBlockNumber = W.OldBlock;
      W.Buffer->FIsDirty = true;
    }
    // The signatures changed: the chains can no longer be told apart, and
    // are kept rather than freed.
    FReplacedBlobChains.clear();
    throw;
  }
  return !Pending.empty();
}

void TDataCursor::FreeReplacedBlobChains() {
  if (FReplacedBlobChains.empty()) return;
  std::vector<std::pair<int32_t, int32_t>> Chains;
  Chains.swap(FReplacedBlobChains);
  TCursorBlocks Blocks(*this);
  const int32_t Used = Blocks.GetBlocksUsed();
  for (const auto& [First, Signature] : Chains) {
    if (!ChainStillHolds(Blocks, First, Signature)) continue;
    // Every block of the chain, cut off where it leaves the file or meets a
    // block twice, joins the free chain in its order.
    std::vector<int32_t> Numbers;
    TBlockNumberSet Seen;
    // A block that does not link back to its predecessor belongs to another
    // chain and stays where it is.
    int32_t Previous = 0;
    for (int32_t N = First; N >= 1 && N <= Used && Seen.Insert(N);) {
      TBlock* Block = Blocks.GetBlock(N, 1);
      if (Block == nullptr) RaiseCursorError(QORVEL_MEMOCORRUPT);
      const bool Linked = Block->GetPrevNumber() == Previous && (Previous == 0 || Block->GetSignature() == 0);
      const int32_t Next = Block->GetNextNumber();
      Blocks.PutBlock(Block);
      if (!Linked) break;
      Numbers.push_back(N);
      Previous = N;
      N = Next;
    }
    const int32_t Head = FDataTable->BlobFile().FHeader.NextFreeBlock;
    for (size_t I = 0; I < Numbers.size(); ++I) {
      TBlock* Block = Blocks.GetBlock(Numbers[I], 1);
      if (Block == nullptr) RaiseCursorError(QORVEL_MEMOCORRUPT);
      Block->SetPrevNumber(0);
      Block->SetSignature(0);
      Block->SetTotalLength(0);
      Block->SetNextNumber(I + 1 < Numbers.size() ? Numbers[I + 1] : Head);
      Blocks.PutBlock(Block);
    }
    if (!Numbers.empty()) SetNextFreeBlockNumber(Numbers.front());
  }
}

// -- Steps of the record write path ---------------------------------------------------------

namespace {

// The BLOB fields of the record: the physical ones, or the cursor's.
template <class TVisit>
void ForEachBlobField(TDataCursor& Cursor, bool UsePhysicalFields, TVisit&& Visit) {
  if (UsePhysicalFields) {
    for (uint16_t I = 1; I <= Cursor.DataTable()->GetFieldCount(); ++I) {
      const TFieldDefinition* D = Cursor.DataTable()->GetFieldDefinitionByNumber(I);
      if (D != nullptr && D->DataType == QORVEL_BLOB) Visit(I);
    }
  } else {
    for (uint16_t I = 1; I <= Cursor.FieldCount(); ++I) {
      const TFieldDefinition* D = Cursor.FieldDefinitions()[I - 1].get();
      if (D != nullptr && D->DataType == QORVEL_BLOB && D->ExpressionField == 0) Visit(I);
    }
  }
}

template <class TVisit>
void ForEachBuffer(TDataCursor& Cursor, TVisit&& Visit) {
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (Cursor.BlobBuffers()->NextObject(Handle, Object)) Visit(static_cast<TBlobBuffer*>(Object));
}

}  // namespace

void TDataCursor::CopyBlobBlocks(const uint8_t* SourceRecordBuffer, uint8_t* DestRecordBuffer,
                                 bool UsePhysicalFields) {
  ForEachBlobField(*this, UsePhysicalFields, [&](uint16_t FieldNum) {
    const TFieldDefinition* D = BlobDefinition(*this, FieldNum, UsePhysicalFields);
    std::memcpy(DestRecordBuffer + D->Offset + 1, SourceRecordBuffer + D->Offset + 1, 8);
  });
}

void TDataCursor::UpdateBlobBlocks(uint8_t* RecordBuffer, bool ReuseBlockNumbers, bool UsePhysicalFields) {
  (void)UsePhysicalFields;
  ForEachBuffer(*this, [&](TBlobBuffer* Buffer) {
    if (Buffer->FOpenMode == BlobModeCopy || !OfWriteRecord(*FBlobBuffers, FBlobWriteRecord, Buffer)) return;
    uint8_t* Field = RecordBuffer + Buffer->FFieldDefinition->Offset + 1;
    if (ReuseBlockNumbers) {
      // The chain is taken with its signature, by which it is freed once
      // the new value is in place.
      if (Buffer->FBlockNumber == 0) {
        Buffer->FBlockNumber = std::max(Load32(Field), 0);
        if (Buffer->FBlockNumber > 0) Buffer->FSignature = Load32(Field + 4);
      }
    } else {
      Store32(Buffer->FBlockNumber, Field);
    }
  });
  // The record now points at the new chains: the ones they replaced go.
  if (!ReuseBlockNumbers) FreeReplacedBlobChains();
}

void TDataCursor::UpdateBlobSignatures(uint8_t* RecordBuffer, bool UsePhysicalFields) {
  (void)UsePhysicalFields;
  // The first BLOB step of a record write: what an earlier, failed write
  // noted is not this record's.
  FReplacedBlobChains.clear();
  ForEachBuffer(*this, [&](TBlobBuffer* Buffer) {
    if (!Buffer->FIsDirty || Buffer->FOpenMode == BlobModeCopy) return;
    if (!OfWriteRecord(*FBlobBuffers, FBlobWriteRecord, Buffer)) return;
    // The chain the value had, with the signature it carries, is replaced
    // by this write.
    if (Buffer->FBlockNumber > 0) FReplacedBlobChains.emplace_back(Buffer->FBlockNumber, Buffer->FSignature);
    Buffer->FSignature = GetNextBlobSignature();
    Store32(Buffer->FSignature, RecordBuffer + Buffer->FFieldDefinition->Offset + 5);
  });
}

void TDataCursor::DeleteAllBlobs(uint8_t* RecordBuffer) {
  ForEachBlobField(*this, true, [&](uint16_t FieldNum) {
    int32_t Size = 0;
    OpenBlob(FieldNum, RecordBuffer, BlobModeWrite, true, true, Size, false);
    TruncateBlob(FieldNum, RecordBuffer, 0, true);
  });
}

// -- Releasing -----------------------------------------------------------------------------

void TDataCursor::FreeBlob(uint16_t FieldNum, uint8_t* RecordBuffer, bool UsePhysicalFields, bool SystemBlob) {
  const TFieldDefinition* D = BlobDefinition(*this, FieldNum, UsePhysicalFields);
  TBlobBuffer* Buffer = FindBlobBuffer(VerifyBlobHandle(Load32(RecordBuffer + D->Offset + 1)));
  Buffer->DecUseCount();
  if (Buffer->FUseCount > 0) return;
  // A value opened without a request (a copy) has no server buffer to free.
  if (GetIsRemote() && Buffer->FRemoteID != 0)
    RemoteFreeBlob(Buffer, D, RecordBuffer, FieldNum, UsePhysicalFields, SystemBlob);
  Store32(Buffer->FBlockNumber, RecordBuffer + D->Offset + 1);
  FBlobBuffers->RemoveObject(Buffer, false);
  delete Buffer;
}

void TDataCursor::CancelAllBlobs(uint8_t* RecordBuffer) {
  ForEachBlobField(*this, false, [&](uint16_t FieldNum) {
    const TFieldDefinition* D = BlobDefinition(*this, FieldNum, false);
    if (RecordBuffer[D->Offset] == 0 && Load32(RecordBuffer + D->Offset + 1) >= 0) return;
    if (!ValidBlobHandle(FieldNum, RecordBuffer, false)) return;
    TBlobBuffer* Buffer = OpenBuffer(*this, FieldNum, RecordBuffer, false);
    if (!Buffer->FIsDirty || Buffer->FEngineAllocated) FreeBlob(FieldNum, RecordBuffer, false, true);
  });
}

void TDataCursor::FreeAllBlobs(bool ForceFree, bool NoRemoteCall) {
  if (GetIsRemote() && !NoRemoteCall) RemoteFreeAllBlobs(ForceFree);
  std::vector<TBlobBuffer*> Freed;
  ForEachBuffer(*this, [&](TBlobBuffer* Buffer) {
    if (ForceFree || Buffer->FEngineAllocated) Freed.push_back(Buffer);
  });
  for (TBlobBuffer* Buffer : Freed) {
    FBlobBuffers->RemoveObject(Buffer, false);
    delete Buffer;
  }
}

void TDataCursor::CreateBlobCopies(uint8_t* RecordBuffer, bool UsePhysicalFields) {
  ForEachBlobField(*this, UsePhysicalFields, [&](uint16_t FieldNum) {
    int32_t Size = 0;
    OpenBlob(FieldNum, RecordBuffer, BlobModeCopy, UsePhysicalFields, false, Size, true);
  });
}

void TDataCursor::FreeBlobCopies(uint8_t* RecordBuffer, bool UsePhysicalFields) {
  ForEachBlobField(*this, UsePhysicalFields, [&](uint16_t FieldNum) {
    if (!ValidBlobHandle(FieldNum, RecordBuffer, UsePhysicalFields)) return;
    const TFieldDefinition* D = BlobDefinition(*this, FieldNum, UsePhysicalFields);
    TBlobBuffer* Buffer = OpenBuffer(*this, FieldNum, RecordBuffer, UsePhysicalFields);
    Buffer->DecUseCount();
    if (Buffer->FUseCount > 0) return;
    Store32(Buffer->FBlockNumber, RecordBuffer + D->Offset + 1);
    FBlobBuffers->RemoveObject(Buffer, false);
    delete Buffer;
  });
}

// -- Taking back a failed write's BLOB changes ---------------------------------------------------

namespace {

thread_local TBlobWriteUndo* GBlobWriteUndo = nullptr;

}  // namespace

TBlobWriteUndo::TBlobWriteUndo(TDataCursor& Cursor) : FCursor(Cursor) {
  if (Cursor.GetIsRemote() || Cursor.DataTable() == nullptr || Cursor.GetBlobFieldCount() == 0) return;
  TBlobFile& File = Cursor.DataTable()->BlobFile();
  FFreeHead = File.FHeader.NextFreeBlock;
  FBlocksUsed = File.GetIOBlocksUsed();
  FOuter = GBlobWriteUndo;
  GBlobWriteUndo = this;
  FActive = true;
}

TBlobWriteUndo::~TBlobWriteUndo() { Stop(); }

void TBlobWriteUndo::Stop() {
  if (!FActive) return;
  FActive = false;
  if (GBlobWriteUndo == this) GBlobWriteUndo = FOuter;
}

TBlobWriteUndo* TBlobWriteUndo::For(const TDataCursor& Cursor) {
  TBlobWriteUndo* Undo = GBlobWriteUndo;
  return Undo != nullptr && Undo->FCursor.DataTable() == Cursor.DataTable() ? Undo : nullptr;
}

void TBlobWriteUndo::Note(int32_t Number, const TBlock& Block) { FBlocks.try_emplace(Number, Block.FHeader); }

void TBlobWriteUndo::TakeBack() {
  const bool Noted = FActive;
  Stop();
  if (!Noted) return;
  TCursorBlocks Blocks(FCursor);
  std::vector<int32_t> Grown;
  for (const auto& [Number, Header] : FBlocks) {
    if (Number > FBlocksUsed) {
      Grown.push_back(Number);
      continue;
    }
    TBlock* Block = Blocks.GetBlock(Number, 1);
    if (Block == nullptr) FCursor.RaiseCursorError(QORVEL_MEMOCORRUPT);
    Block->SetPrevNumber(Header.PrevNumber);
    Block->SetNextNumber(Header.NextNumber);
    Block->SetSignature(Header.Signature);
    Block->SetTotalLength(Header.TotalLength);
    Block->SetLength(Header.Length);
    Blocks.PutBlock(Block);
  }
  // A block the file grew by stays (the file does not shrink): free, ahead
  // of the chain as it was.
  int32_t Head = FFreeHead;
  const int32_t Used = Blocks.GetBlocksUsed();
  for (auto It = Grown.rbegin(); It != Grown.rend(); ++It) {
    if (*It > Used) continue;
    TBlock* Block = Blocks.GetBlock(*It, 1);
    if (Block == nullptr) FCursor.RaiseCursorError(QORVEL_MEMOCORRUPT);
    Block->SetPrevNumber(0);
    Block->SetSignature(0);
    Block->SetTotalLength(0);
    Block->SetLength(0);
    Block->SetNextNumber(Head);
    Blocks.PutBlock(Block);
    Head = *It;
  }
  FCursor.SetNextFreeBlockNumber(Head);
}

}  // namespace qorvel
