// The block cache of one table file (data, index or BLOB file). Blocks are
// numbered from 1 after the file's header; every block the table reads or
// changes passes through here. The derived file supplies the format through
// the virtual slots (sizes, buffer class, header, limits); this class owns the
// policy: lookup by block number with a most-recently-used fast path, use
// counts, a queue of changed blocks, eviction of the least recently used,
// growth, read-ahead of several blocks in one read and write-back of each run
// of consecutive blocks in one write.
//
// A hit only marks its buffer as used: the chain keeps the order in which
// buffers were taken in, and the search for a victim moves a buffer that was
// used since to the head and passes it over once (a second chance), so that
// what it reuses is a buffer not used for the longest stretch of the chain.
// A hit thus touches the index and the buffer alone.
//
// Inside a transaction of the owning table nothing is written to the table's
// file to make room: the changes stay in the cache until the commit, which
// grows for them, except the appended blocks of a file that spills (see
// SetSpillable).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/buffer.h"
#include "engine/files/cacheclient.h"
#include "engine/files/enginefile.h"

namespace qorvel {

// Asks the processor to fetch the cache line at Address. The compiler's own
// builtin counts as free of effects: g++ 12 takes a helper that only
// prefetches (the index slot, a buffer's lines) for a pure function and
// drops its calls, 9 of the 14 prefetches of the engine. Measured without
// the instruction (release, speed_bench 50000 exclusive, medians of six
// alternating runs): the indexed range walk 122 ms -> 160 ms (+31 %).
inline void PrefetchLine(const void* Address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(Address)));
#else
  __builtin_prefetch(Address);
#endif
}

// Memory for large tables of the cache (the block index, the slabs of
// buffers), on huge pages where the system offers them: a scan over a
// large cache then misses the address translation once per huge page
// rather than once per ordinary page.
void* AllocateCacheMemory(size_t Bytes);
void FreeCacheMemory(void* Memory, size_t Bytes) noexcept;
// Bytes of cache memory the process holds now: what the caches took
// through AllocateCacheMemory and have not given back.
size_t CacheMemoryHeld() noexcept;

template <class T>
struct TCacheMemoryAllocator {
  using value_type = T;
  TCacheMemoryAllocator() = default;
  template <class U>
  TCacheMemoryAllocator(const TCacheMemoryAllocator<U>&) noexcept {}
  T* allocate(size_t Count) { return static_cast<T*>(AllocateCacheMemory(Count * sizeof(T))); }
  void deallocate(T* Memory, size_t Count) noexcept { FreeCacheMemory(Memory, Count * sizeof(T)); }
  template <class U>
  bool operator==(const TCacheMemoryAllocator<U>&) const noexcept {
    return true;
  }
};

// Cached blocks by block number: each block's buffer and chain node.
// Open addressing with linear probing, at most three quarters full, deletion by
// backward shift so that no tombstones pile up. Block number 0 marks an empty
// slot (blocks count from 1).
class TBufferIndex {
public:
  TBufferIndex() { Allocate(MinSlots); }

  struct TEntry {
    int32_t Number;
    int32_t Node;
    TBuffer* Buffer;
  };

  // The entry of Number, or null.
  const TEntry* FindEntry(int32_t Number) const {
    size_t I = Home(Number);
    for (;;) {
      const TEntry& E = FEntries[I];
      if (E.Number == Number) return Number != 0 ? &E : nullptr;  // 0 marks an empty slot
      if (E.Number == 0) return nullptr;
      I = (I + 1) & FMask;
    }
  }
  // Asks the processor to fetch the home slot of Number ahead of a lookup.
  void Prefetch(int32_t Number) const { PrefetchLine(&FEntries[Home(Number)]); }
  // The node of Number, or -1.
  int32_t Find(int32_t Number) const {
    const TEntry* E = FindEntry(Number);
    return E != nullptr ? E->Node : -1;
  }
  // False when the number is present already (or is not a block number).
  bool Insert(int32_t Number, int32_t Node, TBuffer* Buffer = nullptr) {
    if (Number <= 0) return false;
    if (!Holds(FCount + 1)) Grow(FCount + 1);
    size_t I = Home(Number);
    for (;;) {
      TEntry& E = FEntries[I];
      if (E.Number == Number) return false;
      if (E.Number == 0) {
        E = TEntry{Number, Node, Buffer};
        ++FCount;
        if (Number > FTop) FTop = Number;
        return true;
      }
      I = (I + 1) & FMask;
    }
  }
  // False when the number is absent.
  bool Remove(int32_t Number);
  void Clear();
  // Room for Count entries without growing.
  void Reserve(size_t Count) {
    if (!Holds(Count)) Grow(Count);
  }
  size_t Count() const { return FCount; }
  // No number above this one is present (an upper bound: removing the
  // highest number leaves it as it is): a block past it needs no lookup.
  int32_t Top() const { return FTop; }

private:
  // Runs of 2^RunBits consecutive numbers keep neighbouring home slots: a
  // scan in block order then walks the index a cache line at a time rather
  // than missing the cache on every block. The runs themselves are scattered
  // by a multiplicative hash, so that strided or clustered numbers still
  // spread over the whole table.
  static constexpr unsigned RunBits = 5;
  static constexpr size_t MinSlots = size_t(1) << RunBits;
  // The table has at least one run of slots, so a home slot needs no mask.
  size_t Home(int32_t Number) const {
    const uint32_t N = static_cast<uint32_t>(Number);
    const uint64_t Run = uint64_t(uint32_t((N >> RunBits) * UINT32_C(0x9E3779B9))) >> FRunShift;
    return static_cast<size_t>((Run << RunBits) | (N & ((1u << RunBits) - 1)));
  }
  void Allocate(size_t Slots);
  // At most three quarters full with Count entries.
  bool Holds(size_t Count) const { return Count * 4 <= FEntries.size() * 3; }
  // Grows the table (by doubling, or quadrupling while small) until it
  // holds Count entries.
  void Grow(size_t Count);

  std::vector<TEntry, TCacheMemoryAllocator<TEntry>> FEntries;
  size_t FMask = 0;
  unsigned FShift = 32;
  // The shift of a run's hash: FShift + RunBits (32 for a table of one
  // run: every number's run is then 0).
  unsigned FRunShift = 32;
  size_t FCount = 0;
  int32_t FTop = 0;
};

// Memory for the buffers one cache makes: slots that each hold a buffer
// object and its bytes side by side, cut from slabs in the order they are
// taken. Blocks read in one pass so lie one after the other in memory, and a
// scan walks them as one stream instead of missing the processor cache on
// the object and again on its bytes. A freed slot is taken again first;
// the slabs go back only when no slot is taken.
class TBufferSlots {
public:
  TBufferSlots() = default;
  ~TBufferSlots() { Release(); }
  TBufferSlots(const TBufferSlots&) = delete;
  TBufferSlots& operator=(const TBufferSlots&) = delete;

  // Slots for objects of up to ObjectSize bytes with Capacity bytes of
  // memory each; the layout changes only while no slot is taken.
  void Layout(size_t ObjectSize, int32_t Capacity);
  bool Fits(size_t ObjectSize) const { return FSlotSize > 0 && ObjectSize <= FObjectStride; }
  // A slot of the current layout (std::bad_alloc when no memory is left).
  void* Take();
  void Give(void* Slot);
  uint8_t* MemoryOf(void* Slot) const { return static_cast<uint8_t*>(Slot) + FObjectStride; }
  int32_t Capacity() const { return FCapacity; }
  size_t Taken() const { return FTaken; }
  // Frees every slab; only when no slot is taken.
  void Release();

  // Slot memory is aligned for any buffer class.
  static constexpr size_t Alignment = 64;

private:
  // Slabs grow with the cache (each as large as all before it) up to this
  // size, so a small table keeps little memory and a large one few slabs.
  static constexpr size_t MaxSlabBytes = size_t(4) << 20;
  static constexpr size_t MinSlabSlots = 16;
  // How much of the next slot Take brings towards the cache.
  static constexpr size_t MaxSlotPrefetch = 512;

  size_t FObjectStride = 0;
  size_t FSlotSize = 0;
  int32_t FCapacity = 0;
  struct TSlab {
    void* Memory;
    size_t Bytes;
  };
  std::vector<TSlab> FSlabs;
  std::vector<void*> FFree;
  uint8_t* FNext = nullptr;
  uint8_t* FEnd = nullptr;
  size_t FTaken = 0;
  size_t FSlotsMade = 0;
};

class TBufferedFile : public TEngineFile {
public:
  explicit TBufferedFile(TCacheTable* Owner);
  // Frees every buffer; changes not flushed are lost.
  ~TBufferedFile() override;

  // The engine file's open when the file is not open yet.
  void OpenFile() override;
  // When open: FreeBuffers, then the engine file's close.
  void CloseFile() override;
  void CreateFile() override;

  // The format's slots.
  // One buffer of the format's class, owned by this cache from now on.
  virtual std::unique_ptr<TBuffer> CreateBuffer() = 0;
  // Formats whose buffers the cache keeps in its slots: the size of their
  // buffer class (0, the default, keeps every buffer on the heap), and one
  // buffer built at Place (that many bytes, aligned to
  // TBufferSlots::Alignment) on Capacity bytes of memory at Memory.
  virtual size_t PlacedBufferSize() { return 0; }
  virtual TBuffer* CreatePlacedBuffer(void* Place, uint8_t* Memory, int32_t Capacity);
  // Raises the format's corruption error for this table.
  [[noreturn]] virtual void CorruptError() = 0;
  // Before a block is added: raises the size-limit error when the file is at
  // the engine's limits already.
  virtual void CheckMaxBuffers() = 0;
  // Counts one more block used in the header and marks the header changed.
  virtual void IncNextBuffer() = 0;
  // The cache capacity in buffers.
  virtual int32_t CalculateCapacity() = 0;
  // The most blocks per read-ahead.
  virtual int32_t CalculateReadAhead() = 0;
  // Bytes per block on disk and per buffer in memory; bytes before block 1.
  virtual int32_t GetIOBlockSize() = 0;
  virtual int32_t GetBufferSize() = 0;
  virtual int32_t GetHeaderSize() = 0;
  // Blocks in use according to the header.
  virtual int32_t GetIOBlocksUsed() = 0;
  virtual int32_t GetLastUpdateStamp() = 0;
  // Length of the most-recently-used fast path the format asks for. The
  // block-number index makes every lookup constant-time, so the cache checks
  // only the buffer of the last hit before the index.
  virtual int32_t GetMRUBuffers() = 0;
  // Buffers added to the capacity when the cache must grow.
  virtual int32_t GetBufferExpand() = 0;
  // Blocks wanted for one read-ahead in Direction; 1 here.
  virtual int32_t GetReadAheadBuffers(TCacheClient* DataCursor, uint8_t Direction);
  // Zeroes the statistics and sets capacity and read-ahead from the format.
  virtual void InitializeBuffers();
  virtual void ReadHeader() = 0;
  // True when it wrote.
  virtual bool WriteHeader(bool ForceHeader) = 0;
  virtual void UpdateHeaderStamp() = 0;
  // Cuts the file to its header, flushes it to disk when the session forces
  // buffer flushing and marks the table written to.
  virtual void ClearHeader();
  virtual void CheckHeader() = 0;
  // True when nothing was found; findings go to the cursor's log.
  virtual bool RepairHeader(TCacheClient* DataCursor, bool VerifyOnly) = 0;
  // True when another process changed the header.
  virtual bool CheckForChanges() = 0;

  // Block BufferNum with its use count raised, read from the file (with
  // read-ahead when asked and Direction is not ReadAheadNone) when it is not
  // cached. Block GetIOBlocksUsed + 1 is created without reading. False and
  // null when the cursor's change check before a read found that another
  // process changed the table. Block number 0 raises CorruptError.
  // Inlined into every caller: the hit paths are a handful of instructions.
  [[gnu::always_inline]] bool GetBuffer(TCacheClient* DataCursor, uint8_t DefinitionPos, int32_t BufferNum,
                                        bool ReadAhead, uint8_t Direction, TBuffer*& BufferToGet) {
    TBuffer* Buffer = FLastHit;
    // The last hit's number is kept beside its pointer, so that a lookup of
    // another block decides without reading the last hit's buffer.
    if (int64_t(BufferNum) != FLastNumber) {
      if (int64_t(BufferNum) == FPrevNumber) {
        // The hit before the last: a descent that goes from the root to a
        // leaf and back to the root for the next key meets the same two
        // pages in turn.
        Buffer = FPrevHit;
        BecomeLastHit(Buffer, BufferNum, BufferToGet);
        return TakeHit(Buffer, BufferToGet);
      }
      // A walk through consecutive blocks fetches what it will look up
      // next while it works on this block (out of line, so that the hit
      // path stays small enough to inline).
      const uint32_t Step = static_cast<uint32_t>(BufferNum) - static_cast<uint32_t>(FLastNumber);
      if (Step + 1u <= 2u) [[unlikely]]  // 1, or ~0 (0 only against NoLastHit)
        PrefetchAhead(BufferNum, Step);
      const TBufferIndex::TEntry* Entry = FIndex.FindEntry(BufferNum);
      if (Entry == nullptr) [[unlikely]] {
        // The miss fills a pointer of its own, so that the caller's one is
        // only ever assigned here and can stay in a register on a hit.
        BufferToGet = nullptr;
        TBuffer* Got = nullptr;
        const bool Found = GetUncachedBuffer(DataCursor, DefinitionPos, BufferNum, ReadAhead, Direction, Got);
        BufferToGet = Got;
        return Found;
      }
      Buffer = Entry->Buffer;
      BecomeLastHit(Buffer, BufferNum, BufferToGet);
    } else if (Buffer->FNumber != BufferNum) [[unlikely]] {
      // The last hit renumbered behind the cache's back: the index still
      // names it under the number asked for.
      BufferToGet = nullptr;
      CorruptError();
    }
    return TakeHit(Buffer, BufferToGet);
  }
  // GetBuffer for a block that the caller expects to be the new one at the
  // end of the file (GetIOBlocksUsed + 1, as an append asks for its
  // record): when it is that block and not cached, its buffer is made
  // without the lookups and the read-ahead hints of a walk; otherwise it
  // is got as GetBuffer gets it. Made, when given, tells whether the
  // buffer was made here (then its bytes are all zero).
  bool GetEndBuffer(TCacheClient* DataCursor, uint8_t DefinitionPos, int32_t BufferNum, TBuffer*& BufferToGet,
                    bool* Made = nullptr);
  // Lowers the use count; a dirty buffer not queued yet joins the write
  // queue. Null is ignored.
  void PutBuffer(TBuffer* BufferToRelease) {
    if (BufferToRelease == nullptr) return;
    BufferToRelease->DecUseCount();
    if (BufferToRelease->FDetached) [[unlikely]] {
      ReleaseDetached(BufferToRelease);
      return;
    }
    if (BufferToRelease->FIsDirty && !BufferToRelease->FWriteFlag) [[unlikely]]
      QueueBuffer(BufferToRelease);
  }
  // Puts a released dirty buffer into the write queue.
  void QueueBuffer(TBuffer* Buffer);
  // How many blocks ahead a walk through consecutive blocks fetches: the
  // index slots (a run of blocks shares neighbouring slots, but each run
  // lies elsewhere in the index), and the buffer that the slot fetched
  // earlier names.
  static constexpr uint32_t PrefetchDistance = 16;
  static constexpr uint32_t BufferPrefetchDistance = 4;
  // Writes the queued buffers, one write per run of consecutive blocks; true
  // when anything was written. When a write fails, every buffer not written
  // stays dirty and queued for the next flush, and the error passes on.
  bool FlushBuffers();
  // Frees every buffer and empties the chain and the write queue. A buffer
  // a caller still holds (a page kept across a read that found the table
  // changed) leaves the cache but is freed only when it is given back.
  void FreeBuffers();
  // Brings the cache down towards a newly calculated capacity.
  void AdjustBuffers();
  // Header plus the blocks in use.
  int64_t GetFileSize();
  std::string GetTableName();
  std::string GetProperDataDirectoryName();

  // Handing out: a reader that walks many blocks (a cursor's scan) asks
  // once for the buffers of the blocks it will step onto and keeps them,
  // instead of looking each block up as it reaches it.
  //
  // A token that changes whenever a block leaves the cache (eviction, the
  // cache dropped) and so whenever a buffer could come to hold another
  // block. While it stays the same, every buffer found for a block number
  // is still that block's cached buffer. Tokens of different files differ.
  uint64_t HandOutToken() const { return FHandOutToken; }
  // The cached buffers of the blocks Numbers[0..Count) in that order, up to
  // the first one not cached; their number. Changes nothing: no use count,
  // no chain order, no statistics.
  int32_t FindCachedBuffers(const int32_t* Numbers, int32_t Count, TBuffer** Buffers) const;
  // The same for the Count blocks from First on in steps of Step (+1 or
  // -1).
  int32_t FindCachedRun(int32_t First, int32_t Count, int32_t Step, TBuffer** Buffers) const;
  // Asks the processor for the index slot of a block that a later
  // FindCachedBuffers will look up, or for those of Count blocks from
  // First on in steps of Step (+1 or -1), whose slots share lines four at
  // a time. Changes nothing.
  void PrefetchIndexSlot(int32_t Number) const { FIndex.Prefetch(Number); }
  void PrefetchIndexRun(int32_t First, int32_t Count, int32_t Step) const {
    for (int32_t I = 0; I < Count; I += 4) FIndex.Prefetch(First + I * Step);
  }
  // A handed-out buffer taken as GetBuffer takes a hit: marked used, its
  // use count raised and counted as a hit; PutBuffer gives it back. The
  // caller has checked the token and that the buffer holds its block.
  void TakeHandedOut(TBuffer* Buffer) {
    Buffer->FUsedSinceTaken = true;
    ++FCacheHits;
    Buffer->IncUseCount();
  }
  // The cached buffer of a block, or null; the chain order does not change.
  TBuffer* FindBuffer(int32_t Number) const {
    const TBufferIndex::TEntry* Entry = FIndex.FindEntry(Number);
    return Entry != nullptr ? Entry->Buffer : nullptr;
  }
  // The chain, most recently taken in (or passed over by the search for a
  // victim) first; null after the last.
  TBuffer* FirstBuffer() const { return BufferOf(FHead); }
  TBuffer* LastBuffer() const { return BufferOf(FTail); }
  TBuffer* NextBuffer(const TBuffer* Buffer) const { return BufferOf(FNodes[size_t(Buffer->FNode)].Next); }
  int32_t BufferCount() const { return static_cast<int32_t>(FIndex.Count()); }
  int32_t BufferCapacity() const { return FCapacity; }
  int32_t WriteQueueCount() const { return static_cast<int32_t>(FWriteBuffers.size()); }

  TCacheTable* DataTable() const { return FDataTable; }
  uint32_t CacheHits() const { return FCacheHits; }
  uint32_t CacheMisses() const { return FCacheMisses; }
  uint32_t Reads() const { return FReads; }
  uint32_t Writes() const { return FWrites; }
  int32_t ReadAheadBuffers() const { return FReadAheadBuffers; }
  bool BufferAll() const { return FBufferAll; }
  void SetBufferAll(bool Value) { FBufferAll = Value; }

  // -- The spill of a transaction's appended blocks ---------------------------
  // A transaction's appends would keep every block they add in the cache
  // until the commit. A spilling file held exclusively, whose cache is full
  // of changed blocks inside a transaction, writes the released ones among
  // them that lie beyond its file's end to a spill file of its own instead
  // (unnamed, in the table's folder, gone when closed), each at its place
  // in the table's file, and reads them back from there when they are
  // wanted again; so the cache keeps its bound. The table's file itself is
  // not written before the commit, as without a spill: a rollback or a
  // crash finds it as the last commit left it, and a direct read of it comes
  // back short for a spilled block, as for one only the cache holds. The
  // commit's flush writes the spilled blocks in place before the cached
  // changes (a cached copy changed since is newer and goes after); the spill
  // is dropped once the commit succeeded (DropSpill), or when the cache is
  // freed (a rollback, a close). A spill file that cannot be made or written
  // leaves the cache to grow as it would without one.
  void SetSpillable(bool Value) { FSpillable = Value; }
  int32_t SpilledBlocks() const { return FSpill.Count; }
  void DropSpill() noexcept;

protected:
  // Raises Code with the table's database and table names.
  [[noreturn]] void RaiseTableError(uint16_t Code);

  TCacheTable* FDataTable;
  // The read-ahead window while it is distributed (FReadSize 0 otherwise).
  // Its memory, like that of a write run, is kept between reads and flushes
  // (up to the largest window or run so far) so that a miss of a warm cache
  // allocates nothing; FreeBuffers gives it back.
  std::vector<uint8_t> FReadBuffer;
  int32_t FReadSize = 0;
  int64_t FReadFilePos = 0;
  // One write run while it is written; not cleared between runs (see
  // TBuffer::Write).
  std::unique_ptr<uint8_t[]> FWriteBuffer;
  size_t FWriteBufferSize = 0;
  // The most-recently-used chain. Its links live in one compact array
  // rather than in the buffers, so that a hit that moves a block to the head
  // touches small neighbouring nodes, not two more cold buffer objects.
  struct TChainNode {
    int32_t Number;
    int32_t Prev;  // -1 at the head
    int32_t Next;  // -1 at the tail
  };
  std::vector<TChainNode> FNodes;
  // The buffer of each node, apart so that the nodes stay small.
  std::vector<TBuffer*> FNodeBuffers;
  std::vector<int32_t> FFreeNodes;
  // The buffer of the last hit (the fast path), null when none, and its
  // number: NoLastHit when none, which equals no block number (a walk that
  // seems to start from its low half only fetches ahead in vain).
  static constexpr int64_t NoLastHit = int64_t(1) << 40 | 0x40000000;
  TBuffer* FLastHit = nullptr;
  int64_t FLastNumber = NoLastHit;
  // The hit before the last one, the same way.
  TBuffer* FPrevHit = nullptr;
  int64_t FPrevNumber = NoLastHit;
  // See HandOutToken: the high half tells the files apart, the low half
  // counts the blocks that left this cache.
  uint64_t FHandOutToken;
  int32_t FHead = -1;
  int32_t FTail = -1;
  TBufferIndex FIndex;
  int32_t FCapacity = 1;
  std::vector<TBuffer*> FWriteBuffers;
  // Buffers FreeBuffers took out of the cache while they were held.
  std::vector<TBuffer*> FDetachedBuffers;
  // Wrapping counters; the table reports them as its cache statistics.
  uint32_t FCacheHits = 0;
  uint32_t FCacheMisses = 0;
  uint32_t FReads = 0;
  uint32_t FWrites = 0;
  int32_t FReadAheadBuffers = 1;
  bool FBufferAll = false;

private:
  // Frees a detached buffer once its last holder gave it back.
  void ReleaseDetached(TBuffer* Buffer);
  // A hit of GetBuffer: marked used, held once more, counted.
  // Buffer, found for BufferNum, becomes the last hit and the last hit the
  // one before it; a cached buffer renumbered behind the cache's back is
  // corruption.
  [[gnu::always_inline]] void BecomeLastHit(TBuffer* Buffer, int32_t BufferNum, TBuffer*& BufferToGet) {
    if (Buffer->FNumber != BufferNum) [[unlikely]] {
      BufferToGet = nullptr;
      CorruptError();
    }
    FPrevHit = FLastHit;
    FPrevNumber = FLastNumber;
    FLastHit = Buffer;
    FLastNumber = BufferNum;
  }
  [[gnu::always_inline]] bool TakeHit(TBuffer* Buffer, TBuffer*& BufferToGet) {
    // Set whether or not it was: the buffer's line is written anyway.
    Buffer->FUsedSinceTaken = true;
    ++FCacheHits;
    Buffer->IncUseCount();
    BufferToGet = Buffer;
    return true;
  }
  void ForgetLastHits() {
    FLastHit = FPrevHit = nullptr;
    FLastNumber = FPrevNumber = NoLastHit;
  }
  // A buffer that leaves the index is no longer a last hit.
  void ForgetHit(const TBuffer* Buffer) {
    if (FLastHit == Buffer) {
      FLastHit = nullptr;
      FLastNumber = NoLastHit;
    }
    if (FPrevHit == Buffer) {
      FPrevHit = nullptr;
      FPrevNumber = NoLastHit;
    }
  }
  void InvalidateHandOuts() { ++FHandOutToken; }
  TBuffer* BufferOf(int32_t Node) const { return Node >= 0 ? FNodeBuffers[size_t(Node)] : nullptr; }
  void MoveToHead(int32_t Node) {
    if (Node == FHead) return;
    Unlink(Node);
    LinkAtHead(Node);
  }
  void Unlink(int32_t Node) {
    TChainNode& C = FNodes[size_t(Node)];
    if (C.Prev >= 0) FNodes[size_t(C.Prev)].Next = C.Next;
    else FHead = C.Next;
    if (C.Next >= 0) FNodes[size_t(C.Next)].Prev = C.Prev;
    else FTail = C.Prev;
    C.Prev = C.Next = -1;
  }
  void LinkAtHead(int32_t Node) {
    TChainNode& C = FNodes[size_t(Node)];
    C.Prev = -1;
    C.Next = FHead;
    if (FHead >= 0) FNodes[size_t(FHead)].Prev = Node;
    else FTail = Node;
    FHead = Node;
  }
  // A node for a buffer that has none, outside the chain.
  int32_t NewNode(TBuffer* Buffer);
  // A new buffer of the format, in a slot where the format allows it.
  TBuffer* MakeBuffer();
  // Frees a buffer made by MakeBuffer.
  void DestroyBuffer(TBuffer* Buffer);
  // Unlinks the buffer's node and frees the buffer.
  void DeleteBuffer(TBuffer* Buffer);

  bool GetUncachedBuffer(TCacheClient* DataCursor, uint8_t DefinitionPos, int32_t BufferNum, bool ReadAhead,
                         uint8_t Direction, TBuffer*& BufferToGet);
  // The buffer of the new block GetIOBlocksUsed + 1, not cached: made,
  // indexed, held once, counted in the header, and the last hit.
  TBuffer* NewEndBuffer(uint8_t DefinitionPos, int32_t BufferNum);
  // Step is 1 forward, or ~0 (minus one) backward.
  void PrefetchAhead(int32_t BufferNum, uint32_t Step) const;
  // Reads Count blocks ending (backward) or starting (otherwise) at BufferNum
  // in one read and merges them into the cache; the buffer of BufferNum.
  // FromSpill: the blocks are spilled ones, read from the spill.
  TBuffer* ReadBuffers(uint8_t DefinitionPos, int32_t BufferNum, int32_t Count, uint8_t Direction,
                       bool FromSpill = false);
  // A buffer initialised for DefinitionPos, numbered and at the head of the
  // chain, but not in the index yet: reused, or new (within the capacity or
  // by growth).
  TBuffer* GetNewBuffer(uint8_t DefinitionPos, int32_t Number);
  // A victim taken out of the index and the chain, or null.
  TBuffer* ClearLastBuffer();
  // From the tail: the first buffer neither dirty, nor in use, nor written
  // during the read now being distributed, nor used since it was taken in
  // or last passed over (such a buffer moves to the head and loses the
  // mark); or null.
  TBuffer* FindBufferToDelete();
  bool DeleteLastBuffer();
  void AddToIndex(TBuffer* Buffer);
  void RemoveFromIndex(TBuffer* Buffer);
  bool InTransaction();
  // Puts the write queue in block order.
  void SortWriteQueue();
  // Writes one run of queued buffers, First to Last - 1.
  void WriteRun(size_t First, size_t Last);
  // The most bytes one write of a run stages, kept between flushes.
  int64_t WriteChunkBytes();
  // Frees the run memory when it is larger than is kept between flushes.
  void TrimWriteBuffer();

  // Whether block Number is in the spill.
  bool Spilled(int32_t Number) const {
    const int64_t K = int64_t(Number) - FSpill.Base - 1;
    return FSpill.Count > 0 && K >= 0 && size_t(K >> 6) < FSpill.Bits.size() &&
           (FSpill.Bits[size_t(K >> 6)] >> (K & 63) & 1) != 0;
  }
  // Writes the released changed buffers beyond the file's end to the spill,
  // which leaves them unchanged (free to go, out of the write queue);
  // whether any was.
  bool SpillReleased();
  // The spilled blocks into the table's file, at their places.
  void WriteSpilledInPlace();
  // Bytes of the spill at Position (a place in the table's file); all of
  // them or a read error.
  void ReadSpill(int64_t Position, uint8_t* Into, int64_t Bytes);

  struct TSpill {
    int Fd = -1;
    // The blocks the table's file held at the first spill: every spilled
    // block lies after them.
    int32_t Base = 0;
    // Bit K: block Base + 1 + K is spilled.
    std::vector<uint64_t> Bits;
    int32_t Count = 0;
    // The spill failed once: not tried again until it is dropped.
    bool Failed = false;
  } FSpill;
  bool FSpillable = false;
  // FReadFlag set on buffers during the read now being distributed.
  int32_t FReadFlagsSet = 0;
  TBufferSlots FSlots;
};

}  // namespace qorvel
