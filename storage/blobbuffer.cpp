#include "storage/blobbuffer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "storage/blobfile.h"

namespace qorvel {

void TBlobBytes::Reallocate(size_t Capacity) {
  // Default-initialised: the bytes are not zeroed.
  std::unique_ptr<uint8_t[]> Bytes(Capacity > 0 ? new uint8_t[Capacity] : nullptr);
  const size_t Kept = std::min(FSize, Capacity);
  if (Kept > 0) std::memcpy(Bytes.get(), FData.get(), Kept);
  FData = std::move(Bytes);
  FCapacity = Capacity;
  FSize = Kept;
}

void TBlobBytes::resize(size_t Count, uint8_t Fill) {
  const size_t Old = FSize;
  resize(Count);
  if (Count > Old) std::memset(FData.get() + Old, Fill, Count - Old);
}

void TBlobBytes::assign(const uint8_t* First, const uint8_t* Last) {
  const size_t Count = size_t(Last - First);
  FSize = 0;
  reserve(Count);
  if (Count > 0) std::memmove(FData.get(), First, Count);
  FSize = Count;
}

TBlockNumberSet::TBlockNumberSet(size_t Expected) {
  size_t Size = 16;
  while (Size < 2 * Expected) Size *= 2;
  FSlots.assign(Size, 0);
}

size_t TBlockNumberSet::Slot(int32_t Number) const {
  // An odd multiplier spreads consecutive numbers over distinct slots.
  return size_t(uint32_t(Number) * 2654435761u) & (FSlots.size() - 1);
}

bool TBlockNumberSet::Contains(int32_t Number) const {
  for (size_t I = Slot(Number);; I = (I + 1) & (FSlots.size() - 1)) {
    if (FSlots[I] == Number) return true;
    if (FSlots[I] == 0) return false;
  }
}

bool TBlockNumberSet::Insert(int32_t Number) {
  if (2 * (FCount + 1) > FSlots.size()) {
    std::vector<int32_t> Old(2 * FSlots.size(), 0);
    Old.swap(FSlots);
    for (int32_t N : Old)
      if (N != 0) {
        size_t I = Slot(N);
        while (FSlots[I] != 0) I = (I + 1) & (FSlots.size() - 1);
        FSlots[I] = N;
      }
  }
  size_t I = Slot(Number);
  for (; FSlots[I] != 0; I = (I + 1) & (FSlots.size() - 1))
    if (FSlots[I] == Number) return false;
  FSlots[I] = Number;
  ++FCount;
  return true;
}

namespace {

// Holds a block of the source until it is released, another is taken or
// the scope ends.
class THeldBlock {
public:
  explicit THeldBlock(TBlockSource& Source) : FSource(Source), FBlock(nullptr) {}
  THeldBlock(TBlockSource& Source, int32_t Number, int32_t BlocksToCome) : FSource(Source), FBlock(nullptr) {
    Take(Number, BlocksToCome);
  }
  // Released while an error passes: a failure to put the block back must
  // not end the process, and the first error is the one that counts.
  ~THeldBlock() {
    try {
      Release();
    } catch (...) {
    }
  }
  THeldBlock(const THeldBlock&) = delete;
  THeldBlock& operator=(const THeldBlock&) = delete;
  TBlock* operator->() const { return FBlock; }
  // False when the table changed before the block could be read.
  bool Held() const { return FBlock != nullptr; }
  bool Take(int32_t Number, int32_t BlocksToCome) {
    Release();
    FBlock = FSource.GetBlock(Number, BlocksToCome);
    return FBlock != nullptr;
  }
  void Release() {
    if (FBlock != nullptr) {
      TBlock* Block = FBlock;
      FBlock = nullptr;
      FSource.PutBlock(Block);
    }
  }

private:
  TBlockSource& FSource;
  TBlock* FBlock;
};

int32_t BlocksFor(int64_t Bytes, int32_t DataSize) {
  return DataSize > 0 ? static_cast<int32_t>((Bytes + DataSize - 1) / DataSize) : 0;
}

}  // namespace

namespace {

// Bytes Count from Bytes at Stored[At], growing Stored (never past Total)
// where it is short.
template <class TBytes>
void PlaceBytes(TBytes& Stored, size_t At, const uint8_t* Bytes, int32_t Count, int32_t Total) {
  if (Count <= 0) return;
  const size_t End = At + size_t(Count);
  if (End > Stored.size()) Stored.resize(std::min(size_t(Total), std::max(End, 2 * Stored.size())));
  std::memcpy(Stored.data() + At, Bytes, size_t(Count));
}

// Run blocks from First on, read from the file in one transfer into Stored
// where the value goes on (at Read), each block's data area then moved to
// its place over the headers, as far as the chain runs through them. Read
// grows by the bytes taken; Next is the block after the last one taken (0
// once the value is whole). False when the table changed before the read.
template <class TBytes>
bool ReadRunInPlace(TBlockSource& Source, int32_t First, int32_t Run, TBytes& Stored, int32_t& Read,
                    int32_t Total, int32_t DataSize, TBlockNumberSet& Visited, int32_t& Next) {
  const size_t BlockSize = size_t(DataSize) + BlockHeaderSize;
  const size_t Start = size_t(Read);
  const size_t Room = Start + size_t(Run) * BlockSize;
  if (Stored.size() < Room) Stored.resize(Room);
  if (!Source.ReadRun(First, Run, Stored.data() + Start)) return false;
  for (int32_t J = 0; J < Run; ++J) {
    const uint8_t* At = Stored.data() + Start + size_t(J) * BlockSize;
    TBlockHeader Header;
    LoadRecord(Header, At);
    // The first block of the run was checked by the walk; the others as the
    // walk checks a block it follows the chain to.
    if (J > 0 && !Visited.Insert(First + J)) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
    const int32_t Length = Header.Length;
    if (Length > DataSize) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
    const int32_t Count = std::min({DataSize, Total - Read, Length});
    if (Count > 0) std::memmove(Stored.data() + Read, At + BlockHeaderSize, size_t(Count));
    Read += Count;
    if (Read == Total) {
      Next = 0;
      return true;
    }
    Next = Header.NextNumber;
    if (Next != First + J + 1) return true;
  }
  return true;
}

template <class TBytes>
bool WalkBlobChain(TBlockSource& Source, int32_t FirstBlock, int32_t Signature, TBytes& Stored, int64_t SizeBound) {
  if (FirstBlock == 0) return true;
  const int32_t Used = Source.GetBlocksUsed();
  const int32_t DataSize = Source.GetBlockDataSize();
  if (FirstBlock < 1 || FirstBlock > Used || DataSize <= 0) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
  THeldBlock Block(Source);
  if (!Block.Take(FirstBlock, 1) || Block->GetSignature() != Signature) return false;
  const int32_t Total = Block->GetTotalLength();
  // The chain can hold no more than every block of the file; beyond what
  // the file really holds, the bytes are taken block by block as they are
  // read, never by the claimed total.
  if (Total < 0 || Total > static_cast<int64_t>(Used) * DataSize) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
  if (SizeBound > 0) {
    const int64_t Sized = std::min<int64_t>(Total, SizeBound);
    // With room for a run of blocks read in place: their headers, and the
    // unused end of the last one.
    Stored.reserve(size_t(Sized) + size_t(BlocksFor(Sized, DataSize)) * BlockHeaderSize + size_t(DataSize) +
                   BlockHeaderSize);
    Stored.resize(size_t(Sized));
  }
  TBlockNumberSet Visited(size_t(BlocksFor(SizeBound > 0 ? std::min<int64_t>(Total, SizeBound) : 0, DataSize)) + 1);
  Visited.Insert(FirstBlock);
  int32_t Read = 0;
  int32_t Next = 0;
  for (;;) {
    // Straight from the block into its place in the value.
    const int32_t Wanted = std::min(DataSize, Total - Read);
    int32_t Count = 0;
    const uint8_t* Bytes = Block->BlockData(0, Wanted, Count);
    PlaceBytes(Stored, size_t(Read), Bytes, Count, Total);
    Read += Count;
    if (Read == Total) break;
    Next = Block->GetNextNumber();
    Block.Release();
    // The blocks of a long chain that the cache does not hold are read
    // from the file in runs, without passing through the cache.
    for (;;) {
      if (Next == 0) Source.RaiseChainError(QORVEL_ENDOFBLOB);
      // A block met twice means the chain runs in a cycle.
      if (Next < 1 || Next > Used || !Visited.Insert(Next)) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
      const int32_t Needed = BlocksFor(Total - Read, DataSize);
      const int32_t Run = SizeBound > 0 ? Source.UncachedRun(Next, Needed) : 0;
      if (Run <= 0) break;
      if (!ReadRunInPlace(Source, Next, Run, Stored, Read, Total, DataSize, Visited, Next)) {
        Stored.clear();
        return false;
      }
      if (Read == Total) {
        Stored.resize(size_t(Read));
        return true;
      }
    }
    if (!Block.Take(Next, BlocksFor(Total - Read, DataSize))) {
      Stored.clear();
      return false;
    }
  }
  Stored.resize(size_t(Read));
  return true;
}

template <class TBytes>
bool ReadChain(TBlockSource& Source, int32_t FirstBlock, int32_t Signature, TBytes& Stored, int64_t SizeBound) {
  Stored.clear();
  try {
    return WalkBlobChain(Source, FirstBlock, Signature, Stored, SizeBound);
  } catch (...) {
    Stored.clear();
    throw;
  }
}

}  // namespace

bool ReadBlobChain(TBlockSource& Source, int32_t FirstBlock, int32_t Signature, std::vector<uint8_t>& Stored,
                   int64_t SizeBound) {
  return ReadChain(Source, FirstBlock, Signature, Stored, SizeBound);
}

bool ReadBlobChain(TBlockSource& Source, int32_t FirstBlock, int32_t Signature, TBlobBytes& Stored,
                   int64_t SizeBound) {
  return ReadChain(Source, FirstBlock, Signature, Stored, SizeBound);
}

int32_t WriteBlobChain(TBlockSource& Source, int32_t& FirstBlock, int32_t Signature, const uint8_t* Stored,
                       int32_t Size) {
  const int32_t DataSize = Source.GetBlockDataSize();
  if (DataSize <= 0 || Size < 0) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
  if (FirstBlock != 0 && (FirstBlock < 1 || FirstBlock > Source.GetBlocksUsed())) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
  int32_t Current = FirstBlock != 0 ? FirstBlock : Source.AllocateBlock();
  const bool NewChain = FirstBlock == 0;
  FirstBlock = Current;
  bool Existing = !NewChain;
  int32_t Previous = 0;
  int32_t Written = 0;
  TBlockNumberSet Visited(size_t(BlocksFor(Size, DataSize)) + 1);
  for (;;) {
    THeldBlock Block(Source, Current, BlocksFor(Size - Written, DataSize));
    // Writes run under the table's write lock, after its change check.
    if (!Block.Held()) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
    if (!Existing) Block->SetNextNumber(0);
    if (!Visited.Insert(Current)) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
    const int32_t Count = std::min(DataSize, Size - Written);
    Block->PutBlockData(0, Count, Stored + Written);
    // A block taken from the free chain or the end keeps nothing of what it
    // held after the new bytes.
    if (!Existing && Count < DataSize) Block->TruncateBlockData(Count);
    Block->SetPrevNumber(Previous);
    Block->SetSignature(Previous == 0 ? Signature : 0);
    Block->SetTotalLength(Previous == 0 ? Size : 0);
    Written += Count;
    const int32_t OldNext = Existing ? Block->GetNextNumber() : 0;
    if (Written >= Size) {
      // The old chain's rest is no longer part of the value.
      Block->SetNextNumber(0);
      if (OldNext != 0 && (OldNext < 1 || OldNext > Source.GetBlocksUsed())) Source.RaiseChainError(QORVEL_MEMOCORRUPT);
      return OldNext;
    }
    int32_t Next;
    if (OldNext != 0) {
      if (OldNext < 1 || OldNext > Source.GetBlocksUsed() || Visited.Contains(OldNext))
        Source.RaiseChainError(QORVEL_MEMOCORRUPT);
      Next = OldNext;
    } else {
      Next = Source.AllocateBlock();
      Existing = false;
    }
    Block->SetNextNumber(Next);
    Previous = Current;
    Current = Next;
  }
}

// -- TBlobBuffer ------------------------------------------------------------------------

TBlobBuffer::TBlobBuffer(TDataCursor* Owner) : FDataCursor(Owner) {}

TBlobBuffer::~TBlobBuffer() = default;

void TBlobBuffer::SetSize(int32_t Value) {
  if (Value < 0) Value = 0;
  if (Value == FSize) return;
  FIsDirty = true;
  FBuffer.resize(static_cast<size_t>(Value), uint8_t(0));
  if (Value < FSize) FBuffer.shrink_to_fit();
  FSize = Value;
}

void TBlobBuffer::SaveBuffer() {
  FOldBuffer.assign(FBuffer.begin(), FBuffer.begin() + FSize);
  FOldSize = FSize;
}

std::vector<uint8_t> TBlobBuffer::CompressedForm() const {
  return DataEngine()->CompressBuffer(FBuffer.data(), FSize, FFieldDefinition->Compression);
}

void TBlobBuffer::Compress() {
  if (!Compressed() || FSize == 0) return;
  const std::vector<uint8_t> Packed = CompressedForm();
  FBuffer.assign(Packed.data(), Packed.data() + Packed.size());
  FSize = static_cast<int32_t>(FBuffer.size());
}

void TBlobBuffer::Decompress() {
  if (!Compressed() || FSize == 0) return;
  const std::vector<uint8_t> Plain = DataEngine()->DecompressBuffer(FBuffer.data(), FSize);
  FBuffer.assign(Plain.data(), Plain.data() + Plain.size());
  FSize = static_cast<int32_t>(FBuffer.size());
}

bool TBlobBuffer::ReadFromBlocks(TBlockSource& Source) {
  TBlobBytes Stored;
  if (!ReadBlobChain(Source, FBlockNumber, FSignature, Stored)) return false;
  FBuffer.swap(Stored);
  FSize = static_cast<int32_t>(FBuffer.size());
  Decompress();
  FIsDirty = false;
  return true;
}

int32_t TBlobBuffer::WriteToBlocks(TBlockSource& Source) {
  int32_t Rest;
  if (Compressed() && FSize > 0) {
    std::vector<uint8_t> Stored = CompressedForm();
    Rest = WriteBlobChain(Source, FBlockNumber, FSignature, Stored.data(), static_cast<int32_t>(Stored.size()));
  } else {
    Rest = WriteBlobChain(Source, FBlockNumber, FSignature, FBuffer.data(), FSize);
  }
  FIsDirty = false;
  return Rest;
}

}  // namespace qorvel
