#include "engine/files/bufferedfile.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "engine/dataengine.h"
#include "foundation/runsort.h"
#include "foundation/syscalls.h"

namespace qorvel {

// ---------------------------------------------------------------------------
// Cache memory
// ---------------------------------------------------------------------------

namespace {

size_t RoundUp(size_t Value, size_t To) { return (Value + To - 1) / To * To; }

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every slot ends in a poisoned guard and a
// free slot is poisoned whole, as the heap would do for separate objects.
constexpr size_t SlotGuard = 64;
void PoisonSlot(void* Memory, size_t Bytes) { __asan_poison_memory_region(Memory, Bytes); }
void UnpoisonSlot(void* Memory, size_t Bytes) { __asan_unpoison_memory_region(Memory, Bytes); }
#else
constexpr size_t SlotGuard = 0;
void PoisonSlot(void*, size_t) {}
void UnpoisonSlot(void*, size_t) {}
#endif

constexpr size_t HugePageBytes = size_t(2) << 20;
// Below a huge page the hint cannot apply.
constexpr size_t HugePageThreshold = HugePageBytes;

std::atomic<size_t> GCacheMemoryHeld{0};

}  // namespace

size_t CacheMemoryHeld() noexcept { return GCacheMemoryHeld.load(std::memory_order_relaxed); }

void* AllocateCacheMemory(size_t Bytes) {
  if (Bytes < HugePageThreshold) {
    void* Memory = ::operator new(Bytes, std::align_val_t(TBufferSlots::Alignment));
    GCacheMemoryHeld.fetch_add(Bytes, std::memory_order_relaxed);
    return Memory;
  }
  // Fresh pages of our own, so that the hint applies to every one of them
  // (pages the heap used before stay small), aligned to a huge page.
  const size_t Rounded = RoundUp(Bytes, HugePageBytes);
  void* Mapped = ::mmap(nullptr, Rounded + HugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapped == MAP_FAILED) throw std::bad_alloc();
  uint8_t* Start = static_cast<uint8_t*>(Mapped);
  uint8_t* Aligned = reinterpret_cast<uint8_t*>(RoundUp(reinterpret_cast<uintptr_t>(Start), HugePageBytes));
  if (Aligned > Start) ::munmap(Start, size_t(Aligned - Start));
  const size_t Tail = size_t(Start + Rounded + HugePageBytes - (Aligned + Rounded));
  if (Tail > 0) ::munmap(Aligned + Rounded, Tail);
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the memory works the same.
  (void)::madvise(Aligned, Rounded, MADV_HUGEPAGE);
#endif
  GCacheMemoryHeld.fetch_add(Rounded, std::memory_order_relaxed);
  return Aligned;
}

void FreeCacheMemory(void* Memory, size_t Bytes) noexcept {
  if (Memory == nullptr) return;
  if (Bytes < HugePageThreshold) {
    ::operator delete(Memory, std::align_val_t(TBufferSlots::Alignment));
    GCacheMemoryHeld.fetch_sub(Bytes, std::memory_order_relaxed);
  } else {
    (void)::munmap(Memory, RoundUp(Bytes, HugePageBytes));
    GCacheMemoryHeld.fetch_sub(RoundUp(Bytes, HugePageBytes), std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// Block-number index
// ---------------------------------------------------------------------------

void TBufferIndex::Allocate(size_t Slots) {
  std::vector<TEntry, TCacheMemoryAllocator<TEntry>> Old;
  Old.swap(FEntries);
  FEntries.assign(Slots, TEntry{0, -1, nullptr});
  FMask = Slots - 1;
  unsigned Bits = 0;
  while ((size_t(1) << Bits) < Slots) ++Bits;
  FShift = 32 - Bits;
  FRunShift = FShift + RunBits;
  FCount = 0;
  // The old entries are distinct and fit: each goes to the first free slot
  // from its home, with no check for a duplicate or for growth.
  TEntry* const Entries = FEntries.data();
  for (const TEntry& E : Old)
    if (E.Number != 0) {
      size_t I = Home(E.Number);
      while (Entries[I].Number != 0) I = (I + 1) & FMask;
      Entries[I] = E;
      ++FCount;
    }
}

void TBufferIndex::Grow(size_t Count) {
  // A small table quadruples: a cache that fills from empty (a table being
  // written) then moves each entry fewer times on its way up, for at most
  // a megabyte of slots.
  constexpr size_t QuadrupleBelow = size_t(1) << 16;
  size_t Slots = FEntries.size();
  while (Slots * 3 < Count * 4) Slots *= Slots < QuadrupleBelow ? 4 : 2;
  if (Slots != FEntries.size()) Allocate(Slots);
}

bool TBufferIndex::Remove(int32_t Number) {
  if (Number <= 0) return false;
  size_t I = Home(Number);
  for (;;) {
    if (FEntries[I].Number == Number) break;
    if (FEntries[I].Number == 0) return false;
    I = (I + 1) & FMask;
  }
  // Backward shift: move up every later entry of the probe sequence whose
  // home does not lie between the hole and itself.
  size_t J = I;
  for (;;) {
    J = (J + 1) & FMask;
    if (FEntries[J].Number == 0) break;
    size_t K = Home(FEntries[J].Number);
    if (((J - K) & FMask) >= ((J - I) & FMask)) {
      FEntries[I] = FEntries[J];
      I = J;
    }
  }
  FEntries[I] = TEntry{0, -1, nullptr};
  --FCount;
  return true;
}

void TBufferIndex::Clear() {
  FTop = 0;
  if (FEntries.size() > MinSlots * 64) {
    FEntries.clear();
    Allocate(MinSlots);
  } else {
    std::fill(FEntries.begin(), FEntries.end(), TEntry{0, -1, nullptr});
    FCount = 0;
  }
}

// ---------------------------------------------------------------------------
// Buffer slots
// ---------------------------------------------------------------------------


void TBufferSlots::Layout(size_t ObjectSize, int32_t Capacity) {
  if (FTaken > 0) return;
  const size_t Stride = RoundUp(std::max<size_t>(ObjectSize, 1), Alignment);
  const size_t Memory = RoundUp(size_t(std::max(Capacity, 0)), Alignment);
  const size_t Size = Stride + Memory + SlotGuard;
  if (Stride == FObjectStride && Size == FSlotSize) return;
  Release();
  FObjectStride = Stride;
  FSlotSize = Size;
  FCapacity = static_cast<int32_t>(Memory);
}

void* TBufferSlots::Take() {
  void* Slot;
  if (!FFree.empty()) {
    Slot = FFree.back();
    FFree.pop_back();
  } else {
    if (FNext == FEnd) {
      const size_t Most = std::max<size_t>(1, MaxSlabBytes / FSlotSize);
      const size_t Slots = std::min(Most, std::max(MinSlabSlots, FSlotsMade));
      // Room for the free list first, so that giving a slot back never
      // needs memory.
      FFree.reserve(FSlotsMade + Slots);
      FSlabs.reserve(FSlabs.size() + 1);
      uint8_t* Slab = static_cast<uint8_t*>(AllocateCacheMemory(Slots * FSlotSize));
      FSlabs.push_back({Slab, Slots * FSlotSize});
      PoisonSlot(Slab, Slots * FSlotSize);
      FNext = Slab;
      FEnd = Slab + Slots * FSlotSize;
      FSlotsMade += Slots;
    }
    Slot = FNext;
    FNext += FSlotSize;
  }
  UnpoisonSlot(Slot, FSlotSize - SlotGuard);
  ++FTaken;
  // The slot taken next (a run of appends takes one after another): its
  // lines are on their way while this one is filled.
  const uint8_t* Coming = !FFree.empty() ? static_cast<const uint8_t*>(FFree.back()) : FNext != FEnd ? FNext : nullptr;
  if (Coming != nullptr)
    for (size_t Offset = 0; Offset < std::min(FSlotSize - SlotGuard, MaxSlotPrefetch); Offset += 64)
      __builtin_prefetch(Coming + Offset, 1, 3);
  return Slot;
}

void TBufferSlots::Give(void* Slot) {
  PoisonSlot(Slot, FSlotSize);
  FFree.push_back(Slot);
  --FTaken;
}

void TBufferSlots::Release() {
  if (FTaken > 0) return;
  for (const TSlab& Slab : FSlabs) {
    UnpoisonSlot(Slab.Memory, Slab.Bytes);
    FreeCacheMemory(Slab.Memory, Slab.Bytes);
  }
  FSlabs.clear();
  std::vector<void*>().swap(FFree);
  FNext = FEnd = nullptr;
  FSlotsMade = 0;
}

// ---------------------------------------------------------------------------
// Buffered file
// ---------------------------------------------------------------------------

namespace {

// Each cache's tokens start in a range of their own.
std::atomic<uint64_t> GHandOutTokenBase{0};

}  // namespace

TBufferedFile::TBufferedFile(TCacheTable* Owner)
    : FDataTable(Owner), FHandOutToken(GHandOutTokenBase.fetch_add(uint64_t(1) << 32) + (uint64_t(1) << 32)) {}

TBufferedFile::~TBufferedFile() {
  FreeBuffers();
  DropSpill();
  for (TBuffer* Buffer : FDetachedBuffers) DestroyBuffer(Buffer);
  FDetachedBuffers.clear();
  FSlots.Release();
}

void TBufferedFile::OpenFile() {
  if (!FIsOpen) TEngineFile::OpenFile();
}

void TBufferedFile::CloseFile() {
  if (!FIsOpen) return;
  FreeBuffers();
  TEngineFile::CloseFile();
}

void TBufferedFile::CreateFile() { TEngineFile::CreateFile(); }

int32_t TBufferedFile::GetReadAheadBuffers(TCacheClient* /*DataCursor*/, uint8_t /*Direction*/) { return 1; }

void TBufferedFile::InitializeBuffers() {
  FCacheHits = 0;
  FCacheMisses = 0;
  FReads = 0;
  FWrites = 0;
  FCapacity = std::max(1, CalculateCapacity());
  // The capacity is a bound, not what the cache will hold: a table opened
  // for a few blocks (or a large cache setting) must not pay for a block
  // index and a write queue of its full size at every open. Both grow with
  // what the cache holds, by doubling.
  FReadAheadBuffers = std::max(1, CalculateReadAhead());
}

void TBufferedFile::ClearHeader() {
  // A file that already ends at its header is not cut again: the cut costs
  // the system a logged inode update even where it changes nothing, and a
  // statement's result table is emptied at every run, mostly while its
  // rows never reached the file.
  const int64_t Size = FileSizeNow();
  if (Size != int64_t(GetHeaderSize())) WriteAt(GetHeaderSize(), nullptr, 0);
  if (FDataTable != nullptr) {
    if (FDataTable->GetForceBufferFlush()) Flush();
    FDataTable->SetWrittenTo();
  }
}

int64_t TBufferedFile::GetFileSize() {
  return int64_t(GetHeaderSize()) + int64_t(GetIOBlocksUsed()) * int64_t(GetIOBlockSize());
}

std::string TBufferedFile::GetTableName() { return FDataTable != nullptr ? FDataTable->GetTableName() : FFileName; }

std::string TBufferedFile::GetProperDataDirectoryName() {
  return FDataTable != nullptr ? FDataTable->GetProperDataDirectoryName() : std::string();
}

void TBufferedFile::RaiseTableError(uint16_t Code) {
  DataEngine()->RaiseError(Code, {.DatabaseName = GetProperDataDirectoryName(), .TableName = GetTableName()});
}

bool TBufferedFile::InTransaction() { return FDataTable != nullptr && FDataTable->GetInTransaction(); }

[[gnu::always_inline]] inline int32_t TBufferedFile::NewNode(TBuffer* Buffer) {
  int32_t Node;
  if (!FFreeNodes.empty()) {
    Node = FFreeNodes.back();
    FFreeNodes.pop_back();
    FNodes[size_t(Node)] = TChainNode{Buffer->FNumber, -1, -1};
    FNodeBuffers[size_t(Node)] = Buffer;
  } else {
    Node = static_cast<int32_t>(FNodes.size());
    // Both arrays have room first, so that neither push can fail after the
    // other took the node.
    if (FNodeBuffers.capacity() == FNodeBuffers.size()) FNodeBuffers.reserve(std::max<size_t>(16, 2 * FNodeBuffers.size()));
    FNodes.push_back(TChainNode{Buffer->FNumber, -1, -1});
    FNodeBuffers.push_back(Buffer);
  }
  Buffer->FNode = Node;
  return Node;
}

TBuffer* TBufferedFile::CreatePlacedBuffer(void* /*Place*/, uint8_t* /*Memory*/, int32_t /*Capacity*/) {
  return nullptr;
}

[[gnu::always_inline]] inline TBuffer* TBufferedFile::MakeBuffer() {
  const size_t ObjectSize = PlacedBufferSize();
  if (ObjectSize == 0) return CreateBuffer().release();
  // The layout changes only while no slot is taken.
  if (FSlots.Taken() == 0) FSlots.Layout(ObjectSize, GetBufferSize());
  // Slots laid out for another size while some are taken: the heap.
  if (!FSlots.Fits(ObjectSize)) return CreateBuffer().release();
  void* Slot = FSlots.Take();
  TBuffer* Buffer = nullptr;
  try {
    Buffer = CreatePlacedBuffer(Slot, FSlots.MemoryOf(Slot), FSlots.Capacity());
  } catch (...) {
    FSlots.Give(Slot);
    throw;
  }
  if (Buffer == nullptr) {
    FSlots.Give(Slot);
    return CreateBuffer().release();
  }
  Buffer->FPlaced = true;
  return Buffer;
}

void TBufferedFile::DestroyBuffer(TBuffer* Buffer) {
  InvalidateHandOuts();
  if (!Buffer->FPlaced) {
    delete Buffer;
    return;
  }
  void* Slot = dynamic_cast<void*>(Buffer);
  Buffer->~TBuffer();
  FSlots.Give(Slot);
}

void TBufferedFile::DeleteBuffer(TBuffer* Buffer) {
  ForgetHit(Buffer);
  Unlink(Buffer->FNode);
  FNodeBuffers[size_t(Buffer->FNode)] = nullptr;
  FFreeNodes.push_back(Buffer->FNode);
  DestroyBuffer(Buffer);
}

inline void TBufferedFile::AddToIndex(TBuffer* Buffer) {
  if (!FIndex.Insert(Buffer->FNumber, Buffer->FNode, Buffer)) {
    // A second buffer for a cached block: free the stray one before
    // reporting the damage.
    DeleteBuffer(Buffer);
    CorruptError();
  }
}

void TBufferedFile::RemoveFromIndex(TBuffer* Buffer) {
  InvalidateHandOuts();
  ForgetHit(Buffer);
  if (!FIndex.Remove(Buffer->FNumber)) CorruptError();
}

// ---------------------------------------------------------------------------
// Getting a block
// ---------------------------------------------------------------------------

void TBufferedFile::PrefetchAhead(int32_t BufferNum, uint32_t Step) const {
  const uint32_t Number = static_cast<uint32_t>(BufferNum);
  FIndex.Prefetch(static_cast<int32_t>(Number + Step * PrefetchDistance));
  if (const TBufferIndex::TEntry* Ahead = FIndex.FindEntry(static_cast<int32_t>(Number + Step * BufferPrefetchDistance))) {
    const uint8_t* Object = reinterpret_cast<const uint8_t*>(Ahead->Buffer);
    // The object and the start of its bytes (beside it in a slot).
    PrefetchLine(Object);
    PrefetchLine(Object + 64);
    PrefetchLine(Object + 128);
  }
}

int32_t TBufferedFile::FindCachedBuffers(const int32_t* Numbers, int32_t Count, TBuffer** Buffers) const {
  for (int32_t I = 0; I < Count; ++I) {
    const TBufferIndex::TEntry* Entry = FIndex.FindEntry(Numbers[I]);
    if (Entry == nullptr) return I;
    Buffers[I] = Entry->Buffer;
  }
  return Count;
}

int32_t TBufferedFile::FindCachedRun(int32_t First, int32_t Count, int32_t Step, TBuffer** Buffers) const {
  // Slots of a later number are on their way while this one is looked up
  // (once per line of four slots), so that the misses overlap.
  constexpr int32_t Ahead = 32;
  int64_t Number = First;
  for (int32_t I = 0; I < Count; ++I, Number += Step) {
    if (Number < 1 || Number > INT32_MAX) return I;
    if ((I & 3) == 0 && I + Ahead < Count) FIndex.Prefetch(int32_t(Number + int64_t(Ahead) * Step));
    const TBufferIndex::TEntry* Entry = FIndex.FindEntry(int32_t(Number));
    if (Entry == nullptr) return I;
    Buffers[I] = Entry->Buffer;
  }
  return Count;
}

bool TBufferedFile::GetUncachedBuffer(TCacheClient* DataCursor, uint8_t DefinitionPos, int32_t BufferNum,
                                      bool ReadAhead, uint8_t Direction, TBuffer*& BufferToGet) {
  BufferToGet = nullptr;
  if (BufferNum <= 0) CorruptError();
  int32_t Used = GetIOBlocksUsed();

  // A new block at the end: nothing to read.
  if (int64_t(BufferNum) == int64_t(Used) + 1) {
    BufferToGet = NewEndBuffer(DefinitionPos, BufferNum);
    return true;
  }

  // Before anything comes from disk, the cursor looks for changes by other
  // processes (unless it did so already under strict change detection).
  if (DataCursor != nullptr && !DataCursor->GetStrictChangeDetection() && DataCursor->InternalReadLockTable())
    return false;

  // A spilled block comes from the spill, with the spilled ones after it
  // that are not cached when reading forward; the table's file does not
  // hold them.
  if (Spilled(BufferNum)) {
    // The window as the format asks for it (an index file's pages are read
    // one by one: each is read for the index it belongs to).
    int32_t Most = 1;
    if (ReadAhead && Direction == ReadAheadForward && DataCursor != nullptr)
      Most = std::clamp(GetReadAheadBuffers(DataCursor, Direction), 1, std::max(1, FReadAheadBuffers));
    int32_t Count = 1;
    while (Count < Most && Spilled(BufferNum + Count) && FIndex.Find(BufferNum + Count) < 0) ++Count;
    TBuffer* Buffer = ReadBuffers(DefinitionPos, BufferNum, Count, ReadAheadForward, true);
    if (Buffer == nullptr || Buffer->FNumber != BufferNum) CorruptError();
    Buffer->IncUseCount();
    BufferToGet = Buffer;
    return true;
  }

  int32_t Count = 1;
  if (ReadAhead && Direction != ReadAheadNone) {
    Count = DataCursor != nullptr ? GetReadAheadBuffers(DataCursor, Direction) : 1;
    Count = std::clamp(Count, 1, std::max(1, FReadAheadBuffers));
    if (Direction == ReadAheadForward) {
      // The window stops at the last used block and before the next block
      // that is cached already or spilled (which the file does not hold).
      Count = static_cast<int32_t>(std::clamp<int64_t>(int64_t(Used) - BufferNum + 1, 1, Count));
      for (int32_t K = 1; K < Count; ++K)
        if (FIndex.Find(BufferNum + K) >= 0 || Spilled(BufferNum + K)) {
          Count = K;
          break;
        }
    } else if (Direction == ReadAheadBackward) {
      // The window never starts before block 1.
      Count = std::min(Count, BufferNum);
    } else {
      Count = 1;
    }
  }

  TBuffer* Buffer = ReadBuffers(DefinitionPos, BufferNum, Count, Direction);
  if (Buffer == nullptr || Buffer->FNumber != BufferNum) CorruptError();
  Buffer->IncUseCount();
  BufferToGet = Buffer;
  return true;
}

bool TBufferedFile::GetEndBuffer(TCacheClient* DataCursor, uint8_t DefinitionPos, int32_t BufferNum,
                                 TBuffer*& BufferToGet, bool* Made) {
  if (Made != nullptr) *Made = false;
  if (BufferNum <= 0 || int64_t(BufferNum) != int64_t(GetIOBlocksUsed()) + 1 ||
      (BufferNum <= FIndex.Top() && FIndex.FindEntry(BufferNum) != nullptr)) [[unlikely]]
    return GetBuffer(DataCursor, DefinitionPos, BufferNum, false, ReadAheadNone, BufferToGet);
  BufferToGet = nullptr;
  BufferToGet = NewEndBuffer(DefinitionPos, BufferNum);
  if (Made != nullptr) *Made = true;
  return true;
}

[[gnu::always_inline]] inline TBuffer* TBufferedFile::NewEndBuffer(uint8_t DefinitionPos, int32_t BufferNum) {
  CheckMaxBuffers();
  TBuffer* Buffer = GetNewBuffer(DefinitionPos, BufferNum);
  AddToIndex(Buffer);
  Buffer->IncUseCount();
  ++FCacheHits;
  IncNextBuffer();
  // What takes a new block goes on to work on it (an append writes the
  // record it got and reads it back).
  FPrevHit = FLastHit;
  FPrevNumber = FLastNumber;
  FLastHit = Buffer;
  FLastNumber = BufferNum;
  return Buffer;
}

TBuffer* TBufferedFile::ReadBuffers(uint8_t DefinitionPos, int32_t BufferNum, int32_t Count, uint8_t Direction,
                                   bool FromSpill) {
  ++FCacheMisses;
  const int64_t BlockSize = GetIOBlockSize();
  const int64_t HeaderSize = GetHeaderSize();
  if (BlockSize <= 0) CorruptError();
  // One read moves at most what a 32-bit count can hold.
  Count = static_cast<int32_t>(std::min<int64_t>(Count, std::numeric_limits<int32_t>::max() / BlockSize));
  if (Count < 1) Count = 1;
  const bool Backward = Direction == ReadAheadBackward;
  const int32_t FirstNum = Backward ? BufferNum - Count + 1 : BufferNum;

  // However the read ends: a flush during the distribution may have marked
  // buffers that the distribution had passed already (or never reached);
  // outside a read no buffer is marked and no window exists.
  struct TReadReset {
    TBufferedFile& File;
    int32_t First, Count;
    ~TReadReset() {
      if (File.FReadFlagsSet > 0) {
        for (int32_t Offset = 0; Offset < Count; ++Offset)
          if (TBuffer* Buffer = File.FindBuffer(First + Offset)) Buffer->FReadFlag = false;
        File.FReadFlagsSet = 0;
      }
      File.FReadSize = 0;
      File.FReadFilePos = 0;
    }
  } Reset{*this, FirstNum, Count};

  FReadSize = static_cast<int32_t>(Count * BlockSize);
  FReadFilePos = HeaderSize + (int64_t(FirstNum) - 1) * BlockSize;
  if (FReadBuffer.size() < static_cast<size_t>(FReadSize)) FReadBuffer.resize(static_cast<size_t>(FReadSize));
  FReadFlagsSet = 0;

  // Blocks may exist only in the cache while the table has been written to
  // and is exclusive or in a transaction: then the file may end early.
  bool IgnoreLessBytes = FDataTable != nullptr && FDataTable->GetWrittenTo() && (FExclusive || InTransaction());
  int32_t Got = FReadSize;
  if (FromSpill)
    ReadSpill(FReadFilePos, FReadBuffer.data(), FReadSize);
  else
    Got = ReadAt(FReadFilePos, FReadBuffer.data(), FReadSize, IgnoreLessBytes);
  ++FReads;

  // Only whole blocks are distributed, from the far end of the window
  // towards BufferNum, so that BufferNum is taken last and ends at the head.
  const int32_t Whole = static_cast<int32_t>(std::max<int64_t>(Got, 0) / BlockSize);
  TBuffer* Result = nullptr;
  for (int32_t Step = 0; Step < Whole; ++Step) {
    int32_t Offset = Backward ? Step : Whole - 1 - Step;
    int32_t Number = FirstNum + Offset;
    const uint8_t* Block = FReadBuffer.data() + int64_t(Offset) * BlockSize;
    TBuffer* Buffer = FindBuffer(Number);
    const bool Fresh = Buffer == nullptr;
    if (Fresh) {
      Buffer = GetNewBuffer(DefinitionPos, Number);
      AddToIndex(Buffer);
    }
    // A cached block keeps a newer content that is in use or changed.
    if (Fresh || (Buffer->FUseCount == 0 && !Buffer->FIsDirty)) {
      try {
        Buffer->Read(Block);
      } catch (...) {
        // A block that failed its format's check leaves the cache: kept, it
        // would be handed out as good (and empty) on the next request.
        if (Buffer->FUseCount == 0 && !Buffer->FIsDirty && !Buffer->FWriteFlag) {
          RemoveFromIndex(Buffer);
          DeleteBuffer(Buffer);
        }
        throw;
      }
    }
    if (Number == BufferNum) Result = Buffer;
  }
  return Result;
}

// ---------------------------------------------------------------------------
// Fresh buffers and eviction
// ---------------------------------------------------------------------------

[[gnu::always_inline]] inline TBuffer* TBufferedFile::GetNewBuffer(uint8_t DefinitionPos, int32_t Number) {
  // Room for one more buffer in the index and the write queue before the
  // buffer is taken, so that neither adding it to the index nor queueing it
  // later needs memory (a failure then would leave it half taken in). Both
  // double, so the growth costs constant time per buffer.
  const size_t Holding = size_t(BufferCount()) + 1;
  FIndex.Reserve(Holding);
  if (FWriteBuffers.capacity() < Holding) FWriteBuffers.reserve(std::max<size_t>({16, Holding, 2 * FWriteBuffers.capacity()}));
  TBuffer* Buffer = nullptr;
  if (BufferCount() >= FCapacity) {
    Buffer = ClearLastBuffer();
    // Every buffer changed or held: the cache grows in proportion to its
    // size (by at least the format's step), so that a long run of changes
    // that must stay in memory costs a search for a victim only now and
    // then.
    if (Buffer == nullptr && BufferCount() >= FCapacity) {
      FCapacity += std::max({1, GetBufferExpand(), FCapacity / 2});
    }
  }
  if (Buffer == nullptr) {
    Buffer = MakeBuffer();
    try {
      NewNode(Buffer);
    } catch (...) {
      DestroyBuffer(Buffer);
      throw;
    }
  }
  Buffer->Initialize(DefinitionPos);
  Buffer->SetNumber(Number);
  Buffer->FUsedSinceTaken = false;
  FNodes[size_t(Buffer->FNode)].Number = Number;
  LinkAtHead(Buffer->FNode);
  return Buffer;
}

TBuffer* TBufferedFile::ClearLastBuffer() {
  TBuffer* Victim = nullptr;
  if (FExclusive) {
    if (FBufferAll) return nullptr;
    Victim = FindBufferToDelete();
    // Changed blocks are written to make room only outside a transaction: a
    // block written inside one would stay on disk after a rollback. Inside
    // one, appended blocks may go to the spill.
    if (Victim == nullptr) {
      if (!InTransaction()) {
        if (FlushBuffers()) Victim = FindBufferToDelete();
      } else if (SpillReleased()) {
        Victim = FindBufferToDelete();
      }
    }
  } else if (FIndex.Count() > FWriteBuffers.size() + size_t(FReadAheadBuffers)) {
    Victim = FindBufferToDelete();
  }
  if (Victim == nullptr) return nullptr;
  RemoveFromIndex(Victim);
  Unlink(Victim->FNode);
  return Victim;
}

TBuffer* TBufferedFile::FindBufferToDelete() {
  // A buffer that cannot go (changed, held or being read) moves to the head
  // as a used one does: the changes that a transaction keeps in memory are
  // then passed over once per round instead of on every search. The walk
  // looks at each buffer at most twice.
  int32_t Steps = 2 * BufferCount();
  for (int32_t Node = FTail; Node >= 0 && Steps-- > 0;) {
    TBuffer* Buffer = FNodeBuffers[size_t(Node)];
    const int32_t Prev = FNodes[size_t(Node)].Prev;
    if (Buffer->FUsedSinceTaken) {
      Buffer->FUsedSinceTaken = false;
      MoveToHead(Node);
    } else if (!Buffer->FIsDirty && Buffer->FUseCount == 0 && !Buffer->FReadFlag) {
      return Buffer;
    } else {
      MoveToHead(Node);
    }
    Node = Prev;
  }
  return nullptr;
}

bool TBufferedFile::DeleteLastBuffer() {
  TBuffer* Victim = FindBufferToDelete();
  if (Victim == nullptr && FExclusive && !InTransaction() && FlushBuffers()) Victim = FindBufferToDelete();
  if (Victim == nullptr) return false;
  RemoveFromIndex(Victim);
  DeleteBuffer(Victim);
  return true;
}

void TBufferedFile::AdjustBuffers() {
  int32_t Capacity = std::max(1, CalculateCapacity());
  while (BufferCount() > Capacity)
    if (!DeleteLastBuffer()) break;
  FCapacity = std::max(BufferCount(), Capacity);
}

void TBufferedFile::FreeBuffers() {
  for (int32_t Node = FHead; Node >= 0;) {
    int32_t Next = FNodes[size_t(Node)].Next;
    TBuffer* Buffer = FNodeBuffers[size_t(Node)];
    if (Buffer->FUseCount > 0) {
      // Its holder gives it back later (and restarts, since the cache was
      // dropped under it); what it holds is never written.
      Buffer->FDetached = true;
      Buffer->FNode = -1;
      Buffer->FWriteFlag = false;
      FDetachedBuffers.push_back(Buffer);
    } else {
      DestroyBuffer(Buffer);
    }
    Node = Next;
  }
  FNodes.clear();
  FNodeBuffers.clear();
  FFreeNodes.clear();
  FHead = FTail = -1;
  ForgetLastHits();
  InvalidateHandOuts();
  FIndex.Clear();
  FWriteBuffers.clear();
  std::vector<uint8_t>().swap(FReadBuffer);
  FWriteBuffer.reset();
  FWriteBufferSize = 0;
  FSlots.Release();
  DropSpill();
}

void TBufferedFile::ReleaseDetached(TBuffer* Buffer) {
  if (Buffer->FUseCount > 0) return;
  auto It = std::find(FDetachedBuffers.begin(), FDetachedBuffers.end(), Buffer);
  if (It != FDetachedBuffers.end()) FDetachedBuffers.erase(It);
  DestroyBuffer(Buffer);
}

// ---------------------------------------------------------------------------
// Flushing
// ---------------------------------------------------------------------------

// The most bytes one write of a run stages at a time: what the staging
// memory keeps between flushes (see TrimWriteBuffer), so that a long run
// (the commit of a large transaction) goes out through the same few warm
// pages instead of touching fresh memory for every block it writes.
int64_t TBufferedFile::WriteChunkBytes() {
  return std::max<int64_t>(int64_t(std::max(FReadAheadBuffers, 1)) * GetIOBlockSize(), 65536);
}

void TBufferedFile::WriteRun(size_t First, size_t Last) {
  const int64_t BlockSize = GetIOBlockSize();
  const int64_t Bytes = int64_t(Last - First) * BlockSize;
  if (BlockSize <= 0 || Bytes > std::numeric_limits<int32_t>::max()) CorruptError();
  // A long run goes out in pieces of whole blocks. Its buffers count as
  // written only once the whole run is (FlushBuffers), so a piece that
  // fails leaves the run's earlier pieces to be written again.
  const size_t PerWrite = size_t(std::max<int64_t>(1, WriteChunkBytes() / BlockSize));
  const size_t Staged = std::min(Last - First, PerWrite) * size_t(BlockSize);
  // Every buffer's Write fills its whole block, so the run memory is not
  // cleared first: a flushed run would otherwise write each byte twice.
  if (FWriteBufferSize < Staged) {
    FWriteBuffer.reset();
    FWriteBufferSize = 0;
    FWriteBuffer.reset(new uint8_t[Staged]);
    FWriteBufferSize = Staged;
  }
  const int64_t RunPos = int64_t(GetHeaderSize()) + (int64_t(FWriteBuffers[First]->FNumber) - 1) * BlockSize;
  for (size_t Piece = First; Piece < Last; Piece += PerWrite) {
    const size_t End = std::min(Last, Piece + PerWrite);
    const int64_t FilePos = RunPos + int64_t(Piece - First) * BlockSize;
    for (size_t K = Piece; K < End; ++K) {
      TBuffer* Buffer = FWriteBuffers[K];
      const int64_t Offset = int64_t(K - Piece) * BlockSize;
      Buffer->Write(FWriteBuffer.get() + Offset);
      // A read-ahead window being distributed holds the older bytes of this
      // block: its distribution must not overwrite the buffer with them.
      const int64_t Pos = FilePos + Offset;
      if (FReadSize > 0 && Pos >= FReadFilePos && Pos < FReadFilePos + FReadSize) {
        Buffer->FReadFlag = true;
        ++FReadFlagsSet;
      }
    }
    WriteAt(FilePos, FWriteBuffer.get(), static_cast<int32_t>(int64_t(End - Piece) * BlockSize));
  }
}

void TBufferedFile::QueueBuffer(TBuffer* Buffer) {
  Buffer->FWriteFlag = true;
  FWriteBuffers.push_back(Buffer);
}

void TBufferedFile::TrimWriteBuffer() {
  // A long run (the commit of a large transaction) gives its memory back;
  // anything up to a read-ahead window's size is kept for the next flush.
  const int64_t Kept = WriteChunkBytes();
  if (int64_t(FWriteBufferSize) > Kept) {
    FWriteBuffer.reset();
    FWriteBufferSize = 0;
  }
}

// The queue in block order. A long queue (the commit of a large
// transaction) is ordered on copies of the numbers beside the buffers, so
// that no comparison has to reach into a buffer for its number. Such a
// queue mostly comes in runs (an exclusive file gathers it newest first,
// so a run of appends lies in falling order): those are merged rather than
// sorted.
void TBufferedFile::SortWriteQueue() {
  const auto ByNumber = [](const TBuffer* A, const TBuffer* B) { return A->FNumber < B->FNumber; };
  if (FWriteBuffers.size() <= 64) {
    std::sort(FWriteBuffers.begin(), FWriteBuffers.end(), ByNumber);
    return;
  }
  // A queue of one run needs at most to be turned round (the usual one: a
  // run of appends, which an exclusive file gathers in falling order).
  const size_t Count = FWriteBuffers.size();
  const auto NumberAt = [this](size_t K) { return FWriteBuffers[K]->FNumber; };
  size_t Run = 1;
  if (NumberAt(0) > NumberAt(1)) {
    while (Run < Count && NumberAt(Run - 1) > NumberAt(Run)) ++Run;
    if (Run == Count) {
      std::reverse(FWriteBuffers.begin(), FWriteBuffers.end());
      return;
    }
  } else {
    while (Run < Count && NumberAt(Run - 1) <= NumberAt(Run)) ++Run;
    if (Run == Count) return;
  }
  std::vector<std::pair<int32_t, TBuffer*>> Keyed, Scratch;
  Keyed.reserve(FWriteBuffers.size());
  for (TBuffer* Buffer : FWriteBuffers) Keyed.emplace_back(Buffer->FNumber, Buffer);
  SortByNumberRuns(Keyed, Scratch);
  for (size_t K = 0; K < Keyed.size(); ++K) FWriteBuffers[K] = Keyed[K].second;
}

bool TBufferedFile::FlushBuffers() {
  // The commit's flush: the spilled blocks first, the cached changes after
  // them (newer where both hold a block).
  const bool SpillWritten = FSpill.Count > 0 && !InTransaction();
  if (SpillWritten) {
    WriteSpilledInPlace();
    if (FDataTable != nullptr) FDataTable->SetWrittenTo();
  }
  // Whether the gathered queue falls, or rises, all along.
  bool Falling = false, Rising = false;
  if (FExclusive) {
    // An exclusive file writes every released changed buffer, in block order,
    // so that runs are as long as possible. The chain holds the newest
    // first, so the queue of a run of appends falls: noted on the way, it
    // is turned round without another pass over the buffers.
    FWriteBuffers.clear();
    Falling = Rising = true;
    int32_t Previous = 0;
    for (int32_t Node = FHead; Node >= 0; Node = FNodes[size_t(Node)].Next) {
      TBuffer* Buffer = FNodeBuffers[size_t(Node)];
      if (Buffer->FWriteFlag && Buffer->FUseCount == 0) {
        const int32_t Number = Buffer->FNumber;
        if (!FWriteBuffers.empty()) {
          Falling = Falling && Number < Previous;
          Rising = Rising && Number > Previous;
        }
        Previous = Number;
        FWriteBuffers.push_back(Buffer);
      }
    }
  }
  if (FWriteBuffers.empty()) return SpillWritten;
  if (Falling)
    std::reverse(FWriteBuffers.begin(), FWriteBuffers.end());
  else if (!Rising)
    SortWriteQueue();

  size_t Written = 0;  // queue entries whose run reached the file
  try {
    const size_t Count = FWriteBuffers.size();
    size_t First = 0;
    while (First < Count) {
      size_t Last = First;
      do {
        if (FWriteBuffers[Last]->FUseCount > 0) CorruptError();
        ++Last;
      } while (Last < Count && int64_t(FWriteBuffers[Last]->FNumber) == int64_t(FWriteBuffers[Last - 1]->FNumber) + 1);
      WriteRun(First, Last);
      if (FDataTable != nullptr) FDataTable->SetWrittenTo();
      ++FWrites;
      Written = Last;
      First = Last;
    }
  } catch (...) {
    // Nothing of the failed run or of the runs after it reached the file:
    // those buffers are changed and queued again, so that the next flush
    // writes them; the error passes on to the caller.
    for (size_t K = Written; K < FWriteBuffers.size(); ++K) {
      TBuffer* Buffer = FWriteBuffers[K];
      Buffer->FIsDirty = true;
      Buffer->FWriteFlag = true;
      if (Buffer->FReadFlag) {
        Buffer->FReadFlag = false;
        --FReadFlagsSet;
      }
    }
    FWriteBuffers.erase(FWriteBuffers.begin(), FWriteBuffers.begin() + static_cast<std::ptrdiff_t>(Written));
    TrimWriteBuffer();
    throw;
  }
  FWriteBuffers.clear();
  TrimWriteBuffer();
  return true;
}

// ---------------------------------------------------------------------------
// The spill of a transaction's appended blocks
// ---------------------------------------------------------------------------

namespace {

// An unnamed file in the folder of Name for reading and writing, or -1.
// Its reads and writes go through the platform layer's call table, as every
// file's do.
int OpenSpillFile(const std::string& Name) {
#ifdef O_TMPFILE
  const size_t Slash = Name.find_last_of('/');
  const std::string Folder = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Name.substr(0, Slash);
  return SysCalls.Open(Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  (void)Name;
  return -1;
#endif
}

// All Bytes at Position, or false.
bool WriteAll(int Fd, const uint8_t* From, int64_t Bytes, int64_t Position) {
  while (Bytes > 0) {
    const ssize_t Done = SysCalls.PWrite(Fd, From, size_t(Bytes), Position);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return false;
    From += Done, Bytes -= Done, Position += Done;
  }
  return true;
}

bool ReadAll(int Fd, uint8_t* Into, int64_t Bytes, int64_t Position) {
  while (Bytes > 0) {
    const ssize_t Done = SysCalls.PRead(Fd, Into, size_t(Bytes), Position);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return false;
    Into += Done, Bytes -= Done, Position += Done;
  }
  return true;
}

}  // namespace

void TBufferedFile::DropSpill() noexcept {
  // The file goes with its last descriptor; a failed close loses nothing.
  if (FSpill.Fd >= 0) (void)SysCalls.Close(FSpill.Fd);
  FSpill = TSpill{};
}

bool TBufferedFile::SpillReleased() {
  if (!FSpillable || !FExclusive || FSpill.Failed || FDataTable == nullptr || InMemory()) return false;
  const int64_t BlockSize = GetIOBlockSize();
  const int64_t HeaderSize = GetHeaderSize();
  if (BlockSize <= 0) return false;
  if (FSpill.Count == 0) {
    if (FSpill.Fd < 0) FSpill.Fd = OpenSpillFile(FileName());
    if (FSpill.Fd < 0) {
      FSpill.Failed = true;
      return false;
    }
    // What the table's file holds now it holds until the commit: a block
    // it holds even in part is never spilled.
    int64_t Size = 0;
    try {
      Size = GetSize();
    } catch (...) {
      FSpill.Failed = true;
      return false;
    }
    const int64_t Held = std::max<int64_t>(Size - HeaderSize, 0);
    FSpill.Base = int32_t(std::min<int64_t>((Held + BlockSize - 1) / BlockSize, INT32_MAX));
  }
  std::vector<TBuffer*> Out;
  for (int32_t Node = FHead; Node >= 0; Node = FNodes[size_t(Node)].Next) {
    TBuffer* Buffer = FNodeBuffers[size_t(Node)];
    if (Buffer->FWriteFlag && Buffer->FUseCount == 0 && !Buffer->FReadFlag && Buffer->FNumber > FSpill.Base)
      Out.push_back(Buffer);
  }
  if (Out.empty()) return false;
  std::sort(Out.begin(), Out.end(), [](const TBuffer* A, const TBuffer* B) { return A->FNumber < B->FNumber; });
  const size_t PerWrite = size_t(std::max<int64_t>(1, WriteChunkBytes() / BlockSize));
  const size_t Staged = std::min(Out.size(), PerWrite) * size_t(BlockSize);
  if (FWriteBufferSize < Staged) {
    FWriteBuffer.reset();
    FWriteBufferSize = 0;
    FWriteBuffer.reset(new uint8_t[Staged]);
    FWriteBufferSize = Staged;
  }
  size_t Done = 0;
  while (Done < Out.size()) {
    // A run of consecutive blocks, at most PerWrite of them.
    size_t End = Done + 1;
    while (End < Out.size() && End - Done < PerWrite && Out[End]->FNumber == Out[End - 1]->FNumber + 1) ++End;
    for (size_t K = Done; K < End; ++K) Out[K]->Write(FWriteBuffer.get() + int64_t(K - Done) * BlockSize);
    const int64_t Position = HeaderSize + (int64_t(Out[Done]->FNumber) - 1) * BlockSize;
    const int64_t Bytes = int64_t(End - Done) * BlockSize;
    bool Written = WriteAll(FSpill.Fd, FWriteBuffer.get(), Bytes, Position);
#ifndef NDEBUG
    // What the spill gives back is what was written.
    if (Written) {
      std::vector<uint8_t> Back(static_cast<size_t>(Bytes));
      Written = ReadAll(FSpill.Fd, Back.data(), Bytes, Position) &&
                std::memcmp(Back.data(), FWriteBuffer.get(), size_t(Bytes)) == 0;
    }
#endif
    if (!Written) {
      // These stay changed, and cached, as without a spill.
      for (size_t K = Done; K < Out.size(); ++K) Out[K]->FIsDirty = Out[K]->FWriteFlag = true;
      FSpill.Failed = true;
      break;
    }
    for (size_t K = Done; K < End; ++K) {
      // A read-ahead window being distributed holds older bytes of this
      // block: its distribution must not overwrite the buffer with them.
      const int64_t Pos = Position + int64_t(K - Done) * BlockSize;
      if (FReadSize > 0 && Pos >= FReadFilePos && Pos < FReadFilePos + FReadSize) {
        Out[K]->FReadFlag = true;
        ++FReadFlagsSet;
      }
      const size_t Bit = size_t(int64_t(Out[K]->FNumber) - FSpill.Base - 1);
      if (FSpill.Bits.size() <= Bit >> 6) FSpill.Bits.resize(std::max((Bit >> 6) + 1, 2 * FSpill.Bits.size()), 0);
      uint64_t& Word = FSpill.Bits[Bit >> 6];
      if ((Word >> (Bit & 63) & 1) == 0) ++FSpill.Count;
      Word |= uint64_t(1) << (Bit & 63);
    }
    Done = End;
  }
  TrimWriteBuffer();
  // The spilled buffers are unchanged now: they leave the write queue, which
  // so never holds more than the cache does.
  if (Done > 0) std::erase_if(FWriteBuffers, [](const TBuffer* Buffer) { return !Buffer->FWriteFlag; });
  return Done > 0;
}

void TBufferedFile::ReadSpill(int64_t Position, uint8_t* Into, int64_t Bytes) {
  if (FSpill.Fd < 0 || !ReadAll(FSpill.Fd, Into, Bytes, Position)) RaiseTableError(QORVEL_READERR);
}

void TBufferedFile::WriteSpilledInPlace() {
  const int64_t BlockSize = GetIOBlockSize();
  const int64_t HeaderSize = GetHeaderSize();
  if (BlockSize <= 0) CorruptError();
  const int64_t PerWrite = std::max<int64_t>(1, WriteChunkBytes() / BlockSize);
  if (int64_t(FWriteBufferSize) < PerWrite * BlockSize) {
    FWriteBuffer.reset();
    FWriteBufferSize = 0;
    FWriteBuffer.reset(new uint8_t[size_t(PerWrite * BlockSize)]);
    FWriteBufferSize = size_t(PerWrite * BlockSize);
  }
  const int64_t Bits = int64_t(FSpill.Bits.size()) * 64;
  for (int64_t K = 0; K < Bits;) {
    if ((FSpill.Bits[size_t(K >> 6)] >> (K & 63) & 1) == 0) {
      ++K;
      continue;
    }
    int64_t Run = 1;
    while (K + Run < Bits && Run < PerWrite && (FSpill.Bits[size_t((K + Run) >> 6)] >> ((K + Run) & 63) & 1) != 0)
      ++Run;
    const int64_t Position = HeaderSize + (FSpill.Base + K) * BlockSize;
    ReadSpill(Position, FWriteBuffer.get(), Run * BlockSize);
    WriteAt(Position, FWriteBuffer.get(), static_cast<int32_t>(Run * BlockSize));
    K += Run;
  }
  TrimWriteBuffer();
}

}  // namespace qorvel
