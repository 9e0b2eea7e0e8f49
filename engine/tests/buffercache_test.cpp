#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/files/bufferedfile.h"
#include "filetest.h"
#include "foundation/faultinjection.h"

namespace qorvel {
namespace {

constexpr int32_t HeaderSize = 512;
constexpr int32_t BlockSize = 16;

// The table state as the cache sees it.
class TFakeTable : public TCacheTable {
public:
  std::string GetTableName() override { return "customer"; }
  std::string GetProperDataDirectoryName() override { return "sales"; }
  bool GetInTransaction() override { return InTransaction; }
  bool GetWrittenTo() override { return WrittenTo; }
  void SetWrittenTo() override { WrittenTo = true; }
  bool GetForceBufferFlush() override { return false; }

  bool InTransaction = false;
  bool WrittenTo = false;
};

// A cursor that counts its change checks and answers a fixed read-ahead.
class TFakeCursor : public TCacheClient {
public:
  bool GetStrictChangeDetection() override { return Strict; }
  bool InternalReadLockTable() override {
    ++ReadLocks;
    return Changed;
  }
  int32_t GetNumReadAheadRecords(int32_t Count, uint8_t /*Direction*/) override { return std::min(Count, ReadAhead); }
  int32_t GetNumReadAheadBlocks(int32_t Count) override { return std::min(Count, ReadAhead); }

  bool Strict = false;
  bool Changed = false;
  int32_t ReadAhead = 1;
  int ReadLocks = 0;
};

// A data-file-like format: 16-byte blocks after a 512-byte header, the block
// count kept in memory. Its buffers live in the cache's slots, as records
// do, unless Placed is cleared.
class TTestFile : public TBufferedFile {
public:
  explicit TTestFile(TCacheTable* Owner) : TBufferedFile(Owner) {}

  std::unique_ptr<TBuffer> CreateBuffer() override { return std::make_unique<TBuffer>(this); }
  size_t PlacedBufferSize() override { return Placed ? sizeof(TBuffer) : 0; }
  TBuffer* CreatePlacedBuffer(void* Place, uint8_t* Memory, int32_t Capacity) override {
    return new (Place) TBuffer(this, Memory, Capacity);
  }
  [[noreturn]] void CorruptError() override { RaiseTableError(QORVEL_FILECORRUPT); }
  void CheckMaxBuffers() override {
    if (Used >= MaxBlocks) RaiseTableError(QORVEL_TABLEFULL);
  }
  void IncNextBuffer() override { ++Used; }
  int32_t CalculateCapacity() override { return Capacity; }
  int32_t CalculateReadAhead() override { return ReadAheadLimit; }
  int32_t GetIOBlockSize() override { return BlockSize; }
  int32_t GetBufferSize() override { return BufferSize; }
  int32_t GetHeaderSize() override { return HeaderSize; }
  int32_t GetIOBlocksUsed() override { return Used; }
  int32_t GetLastUpdateStamp() override { return 0; }
  int32_t GetMRUBuffers() override { return 4; }
  int32_t GetBufferExpand() override { return Expand; }
  int32_t GetReadAheadBuffers(TCacheClient* DataCursor, uint8_t Direction) override {
    return std::min(static_cast<TFakeCursor*>(DataCursor)->GetNumReadAheadRecords(FReadAheadBuffers, Direction),
                    FReadAheadBuffers);
  }
  void ReadHeader() override {}
  bool WriteHeader(bool /*ForceHeader*/) override { return false; }
  void UpdateHeaderStamp() override {}
  void CheckHeader() override {}
  bool RepairHeader(TCacheClient* /*DataCursor*/, bool /*VerifyOnly*/) override { return true; }
  bool CheckForChanges() override { return false; }

  int32_t Used = 0;
  int32_t MaxBlocks = 1000000;
  int32_t Capacity = 4;
  int32_t ReadAheadLimit = 8;
  int32_t Expand = 64;
  int32_t BufferSize = BlockSize;
  bool Placed = true;
};

class TBufferCacheTest : public TFileTest {
protected:
  // A file of Blocks blocks; every byte of block n holds n. The read-ahead
  // limit is a data file's (a quarter of the capacity) unless given.
  void MakeFile(int32_t Blocks, bool Exclusive, int32_t Capacity = 4, int32_t ReadAheadLimit = 0) {
    Name = Dir + "cache.dat";
    std::string Contents(HeaderSize, 'H');
    for (int32_t N = 1; N <= Blocks; ++N) Contents.append(BlockSize, static_cast<char>(N));
    std::ofstream(Name, std::ios::binary) << Contents;
    File = std::make_unique<TTestFile>(&Table);
    File->SetFileName(Name);
    File->SetExclusive(Exclusive);
    File->OpenFile();
    File->Used = Blocks;
    File->Capacity = Capacity;
    File->ReadAheadLimit = ReadAheadLimit > 0 ? ReadAheadLimit : std::max(Capacity / 4, 1);
    File->InitializeBuffers();
  }

  // Gets block N (no read-ahead) and checks the success.
  TBuffer* Get(int32_t N, bool ReadAhead = false, uint8_t Direction = ReadAheadNone) {
    TBuffer* B = nullptr;
    EXPECT_TRUE(File->GetBuffer(&Cursor, 0, N, ReadAhead, Direction, B));
    EXPECT_NE(B, nullptr);
    return B;
  }
  // Gets block N, fills it with Value and releases it.
  void Change(int32_t N, char Value) {
    TBuffer* B = Get(N);
    std::fill_n(B->Data(), BlockSize, static_cast<uint8_t>(Value));
    B->SetDirty(true);
    File->PutBuffer(B);
  }
  // The byte that block N holds on disk.
  char OnDisk(int32_t N) {
    std::ifstream In(Name, std::ios::binary);
    In.seekg(HeaderSize + (N - 1) * BlockSize);
    char C = 0;
    In.get(C);
    return C;
  }
  std::vector<int32_t> Cached() {
    std::vector<int32_t> Numbers;
    for (TBuffer* B = File->FirstBuffer(); B != nullptr; B = File->NextBuffer(B))
      Numbers.push_back(B->Number());
    std::sort(Numbers.begin(), Numbers.end());
    return Numbers;
  }
  std::vector<int32_t> ChainOrder() {
    std::vector<int32_t> Numbers;
    for (TBuffer* B = File->FirstBuffer(); B != nullptr; B = File->NextBuffer(B))
      Numbers.push_back(B->Number());
    return Numbers;
  }
  void TearDown() override {
    File.reset();
    TFileTest::TearDown();
  }

  std::string Name;
  TFakeTable Table;
  TFakeCursor Cursor;
  std::unique_ptr<TTestFile> File;
};

// ---------------------------------------------------------------------------
// Buffer memory
// ---------------------------------------------------------------------------

// Memory that grows past a slot keeps the bytes in use; Reserve and a size
// beyond the memory show zeros past them, ReserveUnset only keeps them.
TEST(TBufferMemoryTest, GrowingPastTheSlotKeepsTheBytesInUse) {
  std::array<uint8_t, 8> Slot;
  Slot.fill(0xAB);
  const auto Bytes = [](TBuffer& B, int32_t From, int32_t To) {
    return std::vector<uint8_t>(B.Data() + From, B.Data() + To);
  };
  const std::vector<uint8_t> Kept{'a', 'b', 'c', 'd'};
  for (int Way = 0; Way < 3; ++Way) {
    SCOPED_TRACE(Way);
    TBuffer B(nullptr, Slot.data(), int32_t(Slot.size()), 8);
    std::memcpy(B.Data(), "abcdefgh", 8);
    B.SetSize(4);
    if (Way == 0) B.Reserve(64);
    if (Way == 1) B.ReserveUnset(64);
    if (Way < 2) {
      EXPECT_EQ(B.Size(), 4);
      EXPECT_EQ(B.BufferSize(), 64);
    }
    B.SetSize(Way < 2 ? 64 : 200);
    EXPECT_EQ(Bytes(B, 0, 4), Kept);
    if (Way != 1) {
      EXPECT_EQ(Bytes(B, 4, B.Size()), std::vector<uint8_t>(size_t(B.Size() - 4), 0));
    }
    EXPECT_NE(B.Data(), Slot.data());
  }
}

// ---------------------------------------------------------------------------
// Block-number index
// ---------------------------------------------------------------------------

TEST(TBufferIndexTest, AgreesWithAHashMapUnderRandomInsertsAndRemovals) {
  TBufferIndex Index;
  std::unordered_map<int32_t, int32_t> Model;
  std::mt19937 Random(7);
  for (int Step = 0; Step < 200000; ++Step) {
    // Numbers from a narrow range collide often, wide ones test the spread.
    int32_t N = static_cast<int32_t>(Step % 3 == 0 ? Random() % 5000 + 1 : Random() % 300 + 1);
    if (Random() % 3 == 0) {
      EXPECT_EQ(Index.Remove(N), Model.erase(N) == 1);
    } else {
      int32_t Tag = static_cast<int32_t>(Random() % 64);
      EXPECT_EQ(Index.Insert(N, Tag), Model.emplace(N, Tag).second);
    }
    if (Step % 1000 == 0) {
      ASSERT_EQ(Index.Count(), Model.size());
      // Top bounds every number present: a number past it needs no probe.
      for (const auto& [K, Tag] : Model) ASSERT_LE(K, Index.Top());
      for (int32_t K = 1; K <= 5000; ++K) {
        auto It = Model.find(K);
        ASSERT_EQ(Index.Find(K), It == Model.end() ? -1 : It->second) << K;
      }
    }
  }
  EXPECT_FALSE(Index.Insert(0, 1));
  EXPECT_EQ(Index.Find(0), -1);
  Index.Clear();
  EXPECT_EQ(Index.Count(), 0u);
  EXPECT_EQ(Index.Top(), 0);
  EXPECT_EQ(Index.Find(1), -1);
}

// Runs of consecutive numbers share neighbouring slots, so the shapes that
// crowd the same slots within a run (every number with equal low bits,
// powers of two, the top of the number range) must still be found and
// removed correctly as the table grows, shrinks and wraps.
TEST(TBufferIndexTest, FindsAndRemovesEveryShapeOfNumbers) {
  struct TShape {
    const char* Name;
    int64_t First, Stride;
  };
  const TShape Shapes[] = {{"consecutive", 1, 1},         {"every eighth", 8, 8},
                           {"every 64th", 3, 64},         {"powers-of-two stride", 1, 4096},
                           {"top of the range", INT32_MAX - 20000, 1}};
  for (const TShape& Shape : Shapes) {
    SCOPED_TRACE(Shape.Name);
    TBufferIndex Index;
    std::vector<int32_t> Numbers;
    for (int64_t N = Shape.First; Numbers.size() < 20000 && N <= INT32_MAX; N += Shape.Stride)
      Numbers.push_back(int32_t(N));
    for (size_t I = 0; I < Numbers.size(); ++I) ASSERT_TRUE(Index.Insert(Numbers[I], int32_t(I % 1000)));
    for (size_t I = 0; I < Numbers.size(); I += 2) ASSERT_TRUE(Index.Remove(Numbers[I]));
    ASSERT_EQ(Index.Count(), Numbers.size() / 2);
    for (size_t I = 0; I < Numbers.size(); ++I)
      ASSERT_EQ(Index.Find(Numbers[I]), I % 2 == 0 ? -1 : int32_t(I % 1000)) << Numbers[I];
    if (Shape.Stride > 1) {
      EXPECT_EQ(Index.Find(Numbers[1] + 1), -1);
    }
  }
}

// A table of one run of slots (the smallest) hashes every number to its low
// bits alone: numbers that share them pile up on one home slot, and those
// homed on the last slot wrap around to the first. Growth from there keeps
// every entry with its buffer, and removal in any order leaves no entry
// behind that a probe could still find.
TEST(TBufferIndexTest, CollisionsWrapAroundAndGrowthKeepsEveryEntry) {
  std::vector<std::unique_ptr<TBuffer>> Buffers;
  std::vector<int32_t> Numbers;
  for (int32_t K = 0; K < 12; ++K) Numbers.push_back(31 + 32 * K);  // all homed on slot 31
  for (int32_t K = 0; K < 6; ++K) Numbers.push_back(1 + 32 * K);    // slot 1, behind the wrap
  for (int32_t N = 1; Numbers.size() < 3000; ++N) Numbers.push_back(N * 2);  // even: no clash with the odd ones
  TBufferIndex Index;
  for (size_t I = 0; I < Numbers.size(); ++I) {
    Buffers.push_back(std::make_unique<TBuffer>(nullptr));
    ASSERT_TRUE(Index.Insert(Numbers[I], int32_t(I), Buffers.back().get()));
    ASSERT_FALSE(Index.Insert(Numbers[I], 0));
    // After every growth step (and within the first table) all are found.
    if ((I & (I + 1)) == 0 || I < 40) {
      for (size_t J = 0; J <= I; ++J) {
        const TBufferIndex::TEntry* E = Index.FindEntry(Numbers[J]);
        ASSERT_NE(E, nullptr) << Numbers[J] << " after " << I + 1;
        ASSERT_EQ(E->Buffer, Buffers[J].get());
        ASSERT_EQ(E->Node, int32_t(J));
      }
    }
  }
  EXPECT_EQ(Index.Count(), Numbers.size());
  std::vector<size_t> Order(Numbers.size());
  for (size_t I = 0; I < Order.size(); ++I) Order[I] = I;
  std::shuffle(Order.begin(), Order.end(), std::mt19937(9));
  for (size_t K = 0; K < Order.size(); ++K) {
    ASSERT_TRUE(Index.Remove(Numbers[Order[K]]));
    ASSERT_FALSE(Index.Remove(Numbers[Order[K]]));
    if (K % 500 == 0 || K + 20 > Order.size()) {
      for (size_t J = 0; J < Order.size(); ++J)
        ASSERT_EQ(Index.FindEntry(Numbers[Order[J]]) != nullptr, J > K) << Numbers[Order[J]];
    }
  }
  EXPECT_EQ(Index.Count(), 0u);

  // A fresh one-run table: the pile on slot 31 wraps, and removing from the
  // middle of the pile moves the wrapped ones back.
  TBufferIndex Small;
  for (int32_t K = 0; K < 8; ++K) ASSERT_TRUE(Small.Insert(31 + 32 * K, K));
  ASSERT_TRUE(Small.Insert(1, 99));
  ASSERT_TRUE(Small.Remove(31 + 32 * 2));
  for (int32_t K = 0; K < 8; ++K) EXPECT_EQ(Small.Find(31 + 32 * K), K == 2 ? -1 : K);
  EXPECT_EQ(Small.Find(1), 99);
  EXPECT_EQ(Small.Find(0), -1);
}

// ---------------------------------------------------------------------------
// Hits, misses and change detection
// ---------------------------------------------------------------------------

TEST_F(TBufferCacheTest, MissReadsOnceThenHitsWithoutLockOrRead) {
  MakeFile(10, false);
  TFaultInjector Injector;
  TBuffer* B = Get(3);
  EXPECT_EQ(B->Data()[0], 3);
  EXPECT_EQ(B->UseCount(), 1);
  File->PutBuffer(B);
  EXPECT_EQ(B->UseCount(), 0);
  EXPECT_EQ(Get(3), B);
  File->PutBuffer(B);
  File->PutBuffer(B);  // not below 0
  EXPECT_EQ(B->UseCount(), 0);
  EXPECT_EQ(Injector.Calls(TSysCallKind::Read), 1u);
  EXPECT_EQ(Cursor.ReadLocks, 1);
  EXPECT_EQ(File->CacheHits(), 1u);
  EXPECT_EQ(File->CacheMisses(), 1u);
  EXPECT_EQ(File->Reads(), 1u);

  // Under strict change detection the cursor locked already.
  Cursor.Strict = true;
  File->PutBuffer(Get(4));
  EXPECT_EQ(Cursor.ReadLocks, 1);
  File->PutBuffer(nullptr);
}

TEST_F(TBufferCacheTest, ChangedTableFailsTheGetWithoutReading) {
  MakeFile(10, false);
  Cursor.Changed = true;
  TBuffer* B = reinterpret_cast<TBuffer*>(1);
  EXPECT_FALSE(File->GetBuffer(&Cursor, 0, 5, false, ReadAheadNone, B));
  EXPECT_EQ(B, nullptr);
  EXPECT_EQ(File->Reads(), 0u);
  EXPECT_EQ(File->BufferCount(), 0);
}

// The buffers of the last two hits answer a repeated number without the
// index: whatever takes such a buffer out of the cache (eviction, reuse
// for another block, a freed cache) must also end its shortcut, or a later
// get of the number would hand out a buffer that now holds another block
// or is gone.
TEST_F(TBufferCacheTest, LastHitNeverOutlivesItsBlockInTheCache) {
  for (bool Exclusive : {false, true}) {
    MakeFile(40, Exclusive, 4);
    std::mt19937 Random(21);
    int32_t N = 1, Before = 1;
    for (int Step = 0; Step < 3000; ++Step) {
      // Often the same block or the one before it again (a descent from a
      // root to a leaf, and back), otherwise one of a range larger than the
      // cache, so that the last hits are evicted and reused now and then.
      const uint32_t Pick = Random() % 6;
      const int32_t Last = N;
      if (Pick >= 4) N = 1 + static_cast<int32_t>(Random() % 12);
      else if (Pick >= 2) N = Before;
      if (N != Last) Before = Last;
      TBuffer* B = Get(N);
      ASSERT_EQ(B->Number(), N);
      ASSERT_EQ(B->Data()[0], N);
      File->PutBuffer(B);
      if (Step % 500 == 0) File->FreeBuffers();
    }
    EXPECT_LE(File->BufferCount(), 4);
    EXPECT_GT(File->CacheHits(), 0u);
    EXPECT_GT(File->CacheMisses(), 0u);
    File.reset();
  }
}

// Buffers handed out for a walk stand for their blocks while the token
// stays the same: whatever takes a block out of the cache (eviction, reuse
// for another block, a freed cache) must change it.
TEST_F(TBufferCacheTest, HandedOutBuffersHoldTheirBlocksWhileTheTokenStands) {
  for (bool Exclusive : {false, true}) {
    MakeFile(40, Exclusive, 6);
    std::mt19937 Random(5);
    std::vector<int32_t> Numbers;
    std::vector<TBuffer*> Buffers;
    uint64_t Token = 0;
    int Kept = 0;
    for (int Step = 0; Step < 3000; ++Step) {
      const int32_t N = 1 + static_cast<int32_t>(Random() % 12);
      if (Step % 700 == 0) File->FreeBuffers();
      File->PutBuffer(Get(N));
      if (Token == File->HandOutToken()) {
        ++Kept;
        for (size_t I = 0; I < Buffers.size(); ++I) {
          ASSERT_EQ(File->FindBuffer(Numbers[I]), Buffers[I]) << Step;
          ASSERT_EQ(Buffers[I]->Number(), Numbers[I]);
          ASSERT_EQ(Buffers[I]->Data()[0], Numbers[I]);
        }
      } else {
        // Hand out the run from N on, as far as it is cached.
        Numbers.clear();
        for (int32_t M = N; M < N + 4 && M <= 12; ++M) Numbers.push_back(M);
        Buffers.assign(Numbers.size(), nullptr);
        const int32_t Count = File->FindCachedBuffers(Numbers.data(), int32_t(Numbers.size()), Buffers.data());
        ASSERT_GE(Count, 1);
        if (Count < int32_t(Numbers.size())) {
          EXPECT_EQ(File->FindBuffer(Numbers[size_t(Count)]), nullptr);
        }
        Numbers.resize(size_t(Count));
        Buffers.resize(size_t(Count));
        Token = File->HandOutToken();
      }
    }
    EXPECT_GT(Kept, 100);
    // A hand-out taken counts as a hit and is held until given back.
    const uint32_t Hits = File->CacheHits();
    File->TakeHandedOut(Buffers[0]);
    EXPECT_EQ(File->CacheHits(), Hits + 1);
    EXPECT_EQ(Buffers[0]->UseCount(), 1);
    File->PutBuffer(Buffers[0]);
    EXPECT_EQ(Buffers[0]->UseCount(), 0);
    File.reset();
  }
}

// Change detection drops the cache while a cursor still holds a page of a
// descent (found by the many-process harness): the held buffer leaves the
// cache but lives until it is given back, and its changes are never written.
TEST_F(TBufferCacheTest, FreeingTheCacheKeepsHeldBuffersUntilReleased) {
  MakeFile(10, true);
  TBuffer* Held = Get(2);
  std::fill_n(Held->Data(), BlockSize, uint8_t('x'));
  Held->SetDirty(true);
  File->PutBuffer(Get(3));
  File->FreeBuffers();
  EXPECT_EQ(File->BufferCount(), 0);
  EXPECT_EQ(Held->Data()[0], 'x');
  File->PutBuffer(Held);
  EXPECT_FALSE(File->FlushBuffers());
  EXPECT_EQ(OnDisk(2), 2);
  EXPECT_EQ(Get(2)->Data()[0], 2);
}

TEST_F(TBufferCacheTest, BadBlockNumbersAndTheEndOfTheFile) {
  MakeFile(10, false);
  TBuffer* B = nullptr;
  EXPECT_EQ(ErrorOf([&] { File->GetBuffer(&Cursor, 0, 0, false, 0, B); }), QORVEL_FILECORRUPT);
  EXPECT_EQ(DataEngine()->FLastErrorTableName, "customer");
  EXPECT_EQ(DataEngine()->FLastErrorDatabaseName, "sales");
  EXPECT_EQ(ErrorOf([&] { File->GetBuffer(&Cursor, 0, -3, false, 0, B); }), QORVEL_FILECORRUPT);

  // Block 11 is new: created zeroed without a read, and counted.
  TFaultInjector Injector;
  B = Get(11);
  EXPECT_EQ(File->Used, 11);
  EXPECT_EQ(B->Data()[0], 0);
  EXPECT_EQ(Injector.Calls(TSysCallKind::Read), 0u);
  File->PutBuffer(B);
  // Block 13 of a shared file does not exist.
  EXPECT_EQ(ErrorOf([&] { File->GetBuffer(&Cursor, 0, 13, false, 0, B); }), QORVEL_READERR);
  EXPECT_EQ(B, nullptr);
  // The engine's limits stop a new block.
  File->MaxBlocks = 11;
  EXPECT_EQ(ErrorOf([&] { File->GetBuffer(&Cursor, 0, 12, false, 0, B); }), QORVEL_TABLEFULL);
  EXPECT_EQ(File->Used, 11);
}

// An append asks for the block past the end of the file: made zeroed
// without a read, counted and held, whether the cache has room, reuses a
// buffer or writes changed ones to make room. A number that is not the end
// of the file, or an end block that the cache holds already, is got as
// GetBuffer gets it: never a second buffer for a cached block. Only a
// block made here is reported as made (its bytes zero).
TEST_F(TBufferCacheTest, EndBlocksAreMadeAsGetBufferMakesThem) {
  for (bool Exclusive : {false, true}) {
    SCOPED_TRACE(Exclusive ? "exclusive" : "shared");
    MakeFile(10, Exclusive, 4);
    TFaultInjector Injector;
    for (int32_t N = 11; N <= 60; ++N) {
      TBuffer* B = nullptr;
      bool Made = false;
      ASSERT_TRUE(File->GetEndBuffer(&Cursor, 0, N, B, &Made));
      ASSERT_TRUE(Made);
      ASSERT_NE(B, nullptr);
      ASSERT_EQ(B->Number(), N);
      ASSERT_EQ(File->Used, N);
      ASSERT_EQ(B->UseCount(), 1);
      ASSERT_TRUE(std::all_of(B->Data(), B->Data() + BlockSize, [](uint8_t C) { return C == 0; }));
      std::fill_n(B->Data(), BlockSize, static_cast<uint8_t>(N));
      B->SetDirty(true);
      // Got again, as an append reads its record back, and the block before.
      ASSERT_EQ(Get(N), B);
      File->PutBuffer(B);
      File->PutBuffer(B);
      if (N > 11) {
        ASSERT_EQ(Get(N - 1)->Data()[0], N - 1);
        File->PutBuffer(File->FindBuffer(N - 1));
      }
    }
    EXPECT_EQ(Injector.Calls(TSysCallKind::Read), 0u);
    File->FlushBuffers();
    for (int32_t N = 11; N <= 60; ++N) ASSERT_EQ(OnDisk(N), N);

    // Not the end: read as GetBuffer reads it.
    TBuffer* B = nullptr;
    bool WasMade = true;
    ASSERT_TRUE(File->GetEndBuffer(&Cursor, 0, 5, B, &WasMade));
    EXPECT_FALSE(WasMade);
    EXPECT_EQ(B->Data()[0], 5);
    EXPECT_EQ(File->Used, 60);
    File->PutBuffer(B);
    EXPECT_EQ(ErrorOf([&] { File->GetEndBuffer(&Cursor, 0, 0, B); }), QORVEL_FILECORRUPT);

    // The end block cached already (its count taken back while it stayed
    // cached): that buffer again, not counted twice.
    ASSERT_TRUE(File->GetEndBuffer(&Cursor, 0, 61, B));
    TBuffer* Made = B;
    File->PutBuffer(B);
    File->Used = 60;
    WasMade = true;
    ASSERT_TRUE(File->GetEndBuffer(&Cursor, 0, 61, B, &WasMade));
    EXPECT_FALSE(WasMade);
    EXPECT_EQ(B, Made);
    EXPECT_EQ(File->Used, 60);
    File->PutBuffer(B);

    // The engine's limits stop a new block before anything changes.
    File->MaxBlocks = 61;
    File->Used = 61;
    const int32_t Count = File->BufferCount();
    EXPECT_EQ(ErrorOf([&] { File->GetEndBuffer(&Cursor, 0, 62, B); }), QORVEL_TABLEFULL);
    EXPECT_EQ(File->Used, 61);
    EXPECT_EQ(File->BufferCount(), Count);
    EXPECT_EQ(File->FindBuffer(62), nullptr);
    File.reset();
  }
}

TEST_F(TBufferCacheTest, ShortReadAcceptedOnlyWhenBlocksMayExistOnlyInTheCache) {
  struct TCase {
    bool Exclusive, WrittenTo, InTransaction;
    uint16_t Expected;  // of block 12 with 11 blocks on disk and 14 counted
  } Cases[] = {
      {false, false, false, QORVEL_READERR}, {false, true, false, QORVEL_READERR},
      {true, false, false, QORVEL_READERR},  {true, true, false, QORVEL_FILECORRUPT},
      {false, true, true, QORVEL_FILECORRUPT},
  };
  for (const TCase& C : Cases) {
    MakeFile(11, C.Exclusive, 4, 8);
    File->Used = 14;
    Table.WrittenTo = C.WrittenTo;
    Table.InTransaction = C.InTransaction;
    // Accepted, the read still lacks the block itself: the file is damaged.
    TBuffer* B = nullptr;
    EXPECT_EQ(ErrorOf([&] { File->GetBuffer(&Cursor, 0, 12, false, 0, B); }), C.Expected);
    // A forward window that runs past the end keeps the blocks it has.
    if (C.Expected == QORVEL_FILECORRUPT) {
      Cursor.ReadAhead = 8;
      B = Get(10, true, ReadAheadForward);
      EXPECT_EQ(Cached(), (std::vector<int32_t>{10, 11}));
      File->PutBuffer(B);
      Cursor.ReadAhead = 1;
    }
    File.reset();
  }
}

// ---------------------------------------------------------------------------
// Read-ahead
// ---------------------------------------------------------------------------

TEST_F(TBufferCacheTest, ReadAheadWindowsTakeOneRead) {
  struct TCase {
    std::vector<int32_t> Before;  // cached first
    int32_t Used, Block;
    uint8_t Direction;
    std::vector<int32_t> After;
  } Cases[] = {
      // Stops before the next cached block.
      {{2, 13}, 20, 10, ReadAheadForward, {2, 10, 11, 12, 13}},
      // Stops at the last used block.
      {{}, 11, 10, ReadAheadForward, {10, 11}},
      // Never starts before block 1.
      {{}, 20, 3, ReadAheadBackward, {1, 2, 3}},
      {{}, 20, 12, ReadAheadBackward, {5, 6, 7, 8, 9, 10, 11, 12}},
      // No direction reads one block.
      {{}, 20, 7, ReadAheadNone, {7}},
  };
  for (const TCase& C : Cases) {
    MakeFile(C.Used, false, 32);
    for (int32_t N : C.Before) File->PutBuffer(Get(N));
    Cursor.ReadAhead = 8;
    TFaultInjector Injector;
    TBuffer* B = Get(C.Block, true, C.Direction);
    EXPECT_EQ(B->Number(), C.Block);
    EXPECT_EQ(B->Data()[BlockSize - 1], C.Block);
    EXPECT_EQ(File->FirstBuffer(), B);
    EXPECT_EQ(Injector.Calls(TSysCallKind::Read), 1u);
    EXPECT_EQ(Cached(), C.After);
    for (int32_t N : C.After) EXPECT_EQ(File->FindBuffer(N)->Data()[0], N);
    File->PutBuffer(B);
    Cursor.ReadAhead = 1;
    File.reset();
  }
}

TEST_F(TBufferCacheTest, WindowKeepsCachedBlocksThatAreInUseOrChanged) {
  MakeFile(20, false, 32);
  TBuffer* Held = Get(5);
  Held->Data()[0] = 'h';
  Change(6, 'c');
  File->PutBuffer(Get(7));
  File->FindBuffer(7)->Data()[0] = 'x';  // clean and free: refreshed
  Cursor.ReadAhead = 8;
  File->PutBuffer(Get(8, true, ReadAheadBackward));
  EXPECT_EQ(File->FindBuffer(5)->Data()[0], 'h');
  EXPECT_EQ(File->FindBuffer(6)->Data()[0], 'c');
  EXPECT_EQ(File->FindBuffer(7)->Data()[0], 7);
  EXPECT_EQ(File->FindBuffer(1)->Data()[0], 1);
  File->PutBuffer(Held);
}

// A flush made to find room while an exclusive file distributes a window
// writes changed blocks of that window; none of them may be reused and
// filled again from the older bytes of the window.
TEST_F(TBufferCacheTest, BlocksFlushedDuringAWindowKeepTheirNewContents) {
  MakeFile(10, true, 4, 4);
  Change(5, 'n');
  Change(4, 'm');
  Change(1, 'a');
  Change(2, 'b');
  ASSERT_EQ(ChainOrder(), (std::vector<int32_t>{2, 1, 4, 5}));
  Cursor.ReadAhead = 4;
  File->PutBuffer(Get(6, true, ReadAheadBackward));
  EXPECT_EQ(OnDisk(5), 'n');
  for (int32_t N : {4, 5}) {
    TBuffer* B = Get(N);
    EXPECT_EQ(B->Data()[0], N == 4 ? 'm' : 'n') << N;
    EXPECT_FALSE(B->ReadFlag());
    File->PutBuffer(B);
  }
  for (TBuffer* B = File->FirstBuffer(); B != nullptr; B = File->NextBuffer(B)) EXPECT_FALSE(B->ReadFlag());
}

// Reads, run writes and the header clearing never depend on a seek: with
// every seek failing they still reach the right blocks (a failed seek once
// sent a transfer to the previous position and reported success).
TEST_F(TBufferCacheTest, TransfersDoNotDependOnASeek) {
  MakeFile(10, true, 4, 4);
  TFaultInjector Injector;
  Injector.FailNth(TSysCallKind::Seek, 1, EIO, true);
  File->PutBuffer(Get(10));
  TBuffer* B = Get(2);
  EXPECT_EQ(B->Data()[0], 2);
  File->PutBuffer(B);
  Change(3, 'c');
  Change(4, 'd');
  EXPECT_TRUE(File->FlushBuffers());
  EXPECT_EQ(OnDisk(3), 'c');
  EXPECT_EQ(OnDisk(4), 'd');
  EXPECT_EQ(OnDisk(5), 5);
  File->ClearHeader();
  EXPECT_EQ(File->GetSize(), HeaderSize);
  EXPECT_EQ(Injector.Calls(TSysCallKind::Seek), 0u);
}

// A flush for room that fails part-way through a window's distribution
// leaves no buffer marked, and what it did not write stays queued.
TEST_F(TBufferCacheTest, FailedFlushDuringAWindowLeavesNoMarkedBuffer) {
  MakeFile(10, true, 4, 4);
  for (int32_t N : {9, 5, 4, 1}) Change(N, 'k');
  Cursor.ReadAhead = 4;
  {
    TFaultInjector Injector;
    Injector.FailNth(TSysCallKind::Write, 3, EIO);  // runs 1, 4-5, then 9
    TBuffer* B = nullptr;
    EXPECT_EQ(ErrorOf([&] { File->GetBuffer(&Cursor, 0, 6, true, ReadAheadBackward, B); }), QORVEL_WRITEERR);
  }
  for (TBuffer* B = File->FirstBuffer(); B != nullptr; B = File->NextBuffer(B)) EXPECT_FALSE(B->ReadFlag());
  EXPECT_EQ(OnDisk(5), 'k');
  EXPECT_EQ(OnDisk(9), 9);
  EXPECT_TRUE(File->FindBuffer(9)->IsDirty());
  EXPECT_TRUE(File->FlushBuffers());
  EXPECT_EQ(OnDisk(9), 'k');
}

// ---------------------------------------------------------------------------
// Eviction and growth
// ---------------------------------------------------------------------------

TEST_F(TBufferCacheTest, LeastRecentlyUsedCleanBufferIsReused) {
  for (bool Exclusive : {false, true}) {
    MakeFile(10, Exclusive, 4);
    for (int32_t N = 1; N <= 4; ++N) File->PutBuffer(Get(N));
    TBuffer* First = File->FindBuffer(1);
    TBuffer* Fifth = Get(5);
    EXPECT_EQ(Fifth, First);
    EXPECT_EQ(Fifth->Data()[0], 5);
    File->PutBuffer(Fifth);
    EXPECT_EQ(ChainOrder(), (std::vector<int32_t>{5, 4, 3, 2}));

    // Buffers used since they were taken in get a second chance: 5 is the
    // only one not used since, and a changed or held buffer is passed over.
    File->PutBuffer(Get(3));
    Change(2, 'd');
    File->PutBuffer(Get(3));
    TBuffer* Held = Get(4);
    Get(6);  // shared: more buffers than queued plus read-ahead
    EXPECT_EQ(Cached(), (std::vector<int32_t>{2, 3, 4, 6}));
    // The search moved the used ones to the head, oldest last.
    EXPECT_EQ(ChainOrder(), (std::vector<int32_t>{6, 4, 3, 2}));
    File->PutBuffer(File->FindBuffer(6));
    File->PutBuffer(Held);
    EXPECT_EQ(File->BufferCapacity(), 4);
    File.reset();
  }
}

TEST_F(TBufferCacheTest, AllChangedBuffersOfASharedFileGrowTheCacheWithoutWriting) {
  MakeFile(10, false, 4);
  File->Expand = 64;
  for (int32_t N = 1; N <= 4; ++N) Change(N, 'z');
  TFaultInjector Injector;
  File->PutBuffer(Get(5));
  EXPECT_EQ(File->BufferCapacity(), 68);
  EXPECT_EQ(File->BufferCount(), 5);
  EXPECT_EQ(Injector.Calls(TSysCallKind::Write), 0u);
  // Releasing a changed buffer twice queues it once.
  TBuffer* B = Get(1);
  File->PutBuffer(B);
  B->SetDirty(true);
  File->PutBuffer(B);
  EXPECT_EQ(File->WriteQueueCount(), 4);

  // Shrinking gives back the clean buffers only.
  File->AdjustBuffers();
  EXPECT_EQ(File->BufferCount(), 4);
  EXPECT_EQ(File->BufferCapacity(), 4);
  EXPECT_EQ(File->FindBuffer(5), nullptr);
}

// Inside a transaction a changed block never reaches the file, even for an
// exclusive file under pressure: the cache grows and a rollback leaves the
// file as it was.
TEST_F(TBufferCacheTest, NoChangedBlockIsWrittenInsideATransaction) {
  MakeFile(10, true, 4);
  File->Expand = 4;
  Table.InTransaction = true;
  TFaultInjector Injector;
  for (int32_t N = 1; N <= 9; ++N) Change(N, 't');
  EXPECT_EQ(File->BufferCount(), 9);
  EXPECT_EQ(File->BufferCapacity(), 12);
  File->AdjustBuffers();
  EXPECT_EQ(Injector.Calls(TSysCallKind::Write), 0u);
  EXPECT_EQ(File->BufferCount(), 9);
  EXPECT_EQ(File->BufferCapacity(), 9);
  for (int32_t N = 1; N <= 9; ++N) EXPECT_EQ(OnDisk(N), N);

  // The commit writes them in one run.
  Table.InTransaction = false;
  EXPECT_TRUE(File->FlushBuffers());
  EXPECT_EQ(Injector.Calls(TSysCallKind::Write), 1u);
  for (int32_t N = 1; N <= 9; ++N) EXPECT_EQ(OnDisk(N), 't');
  File->AdjustBuffers();
  EXPECT_EQ(File->BufferCount(), 4);

  // Outside a transaction the exclusive file writes to make room.
  for (int32_t N = 1; N <= 4; ++N) Change(N, 'u');
  Change(10, 'u');
  EXPECT_EQ(File->BufferCount(), 4);
  EXPECT_EQ(OnDisk(1), 'u');
}

// A cache that must keep every changed block grows in proportion to its
// size, by at least the format's step: a long transaction searches for a
// victim only a few times, not once per step.
TEST_F(TBufferCacheTest, ChangedCacheGrowsInProportionToItsSize) {
  for (bool Exclusive : {false, true}) {
    MakeFile(0, Exclusive, 4);
    File->Expand = 4;
    Table.InTransaction = Exclusive;
    TFaultInjector Injector;
    std::vector<int32_t> Capacities;
    for (int32_t N = 1; N <= 200; ++N) {
      Change(N, 'g');
      if (Capacities.empty() || Capacities.back() != File->BufferCapacity())
        Capacities.push_back(File->BufferCapacity());
    }
    EXPECT_EQ(File->BufferCount(), 200);
    EXPECT_EQ(Injector.Calls(TSysCallKind::Write), 0u);
    EXPECT_EQ(Capacities, (std::vector<int32_t>{4, 8, 12, 18, 27, 40, 60, 90, 135, 202})) << Exclusive;
    Table.InTransaction = false;
    File.reset();
  }
}

// A spilling exclusive file keeps its bound inside a transaction by
// writing released appended blocks to its spill, never to the file; they
// come back from the spill when wanted (a forward window over the file's
// blocks stops before them), a change after the spill stays in the cache,
// and the commit's flush writes both in place, the newer one last.
TEST_F(TBufferCacheTest, AppendedBlocksOfATransactionSpillAndComeBackAsTheyWere) {
  MakeFile(10, true, 4, 8);
  File->SetSpillable(true);
  File->Expand = 4;
  Table.InTransaction = true;
  const auto Value = [](int32_t N) { return static_cast<char>('A' + N % 26); };
  Change(2, 'o');  // a block the file holds: kept in the cache
  for (int32_t N = 11; N <= 60; ++N) Change(N, Value(N));
  EXPECT_GT(File->SpilledBlocks(), 40);
  EXPECT_LE(File->BufferCount(), 6);
  EXPECT_EQ(std::filesystem::file_size(Name), uint64_t(HeaderSize + 10 * BlockSize));
  EXPECT_EQ(OnDisk(2), 2);
  // Read back one by one, and through forward windows.
  for (int32_t N = 11; N <= 60; ++N) {
    TBuffer* B = Get(N, N % 2 == 0, ReadAheadForward);
    EXPECT_EQ(B->Data()[0], uint8_t(Value(N))) << N;
    File->PutBuffer(B);
  }
  Cursor.ReadAhead = 8;
  TBuffer* B = Get(9, true, ReadAheadForward);
  EXPECT_EQ(B->Data()[0], 9);
  File->PutBuffer(B);
  EXPECT_EQ(Get(2)->Data()[0], uint8_t('o'));
  File->PutBuffer(File->FindBuffer(2));
  Change(12, 'z');  // changed after its spill

  Table.InTransaction = false;
  EXPECT_TRUE(File->FlushBuffers());
  EXPECT_EQ(std::filesystem::file_size(Name), uint64_t(HeaderSize + 60 * BlockSize));
  for (int32_t N = 11; N <= 60; ++N) EXPECT_EQ(OnDisk(N), N == 12 ? 'z' : Value(N)) << N;
  EXPECT_EQ(OnDisk(2), 'o');
  File->DropSpill();
  EXPECT_EQ(File->SpilledBlocks(), 0);
}

// A rollback (the cache freed) drops the spill: the file is as it was. A
// shared file, or one that does not spill, grows its cache instead.
TEST_F(TBufferCacheTest, SpillIsDroppedWithTheCacheAndOnlyExclusiveSpillingFilesSpill) {
  for (int Way = 0; Way < 3; ++Way) {
    SCOPED_TRACE(Way);
    MakeFile(10, Way != 1, 4);
    File->SetSpillable(Way != 2);
    File->Expand = 4;
    Table.InTransaction = true;
    for (int32_t N = 11; N <= 40; ++N) Change(N, 'r');
    if (Way == 0) {
      EXPECT_GT(File->SpilledBlocks(), 0);
      File->FreeBuffers();
      EXPECT_EQ(File->SpilledBlocks(), 0);
    } else {
      EXPECT_EQ(File->SpilledBlocks(), 0);
      EXPECT_EQ(File->BufferCount(), 30);
    }
    EXPECT_EQ(std::filesystem::file_size(Name), uint64_t(HeaderSize + 10 * BlockSize));
    Table.InTransaction = false;
    File.reset();
  }
}

TEST_F(TBufferCacheTest, ExclusiveFileWithBufferAllNeverEvicts) {
  MakeFile(10, true, 2);
  File->Expand = 4;
  File->SetBufferAll(true);
  for (int32_t N = 1; N <= 5; ++N) File->PutBuffer(Get(N));
  EXPECT_EQ(File->BufferCount(), 5);
  EXPECT_EQ(File->BufferCapacity(), 6);
}

// ---------------------------------------------------------------------------
// Flushing
// ---------------------------------------------------------------------------

TEST_F(TBufferCacheTest, QueuedRunsAreWrittenOneWriteEach) {
  struct TCase {
    bool Exclusive;
    std::vector<int32_t> Order;  // in which the blocks are released
  } Cases[] = {{true, {7, 8, 9, 12}}, {false, {12, 8, 7, 9}}};
  for (const TCase& C : Cases) {
    MakeFile(20, C.Exclusive, 16);
    for (int32_t N : C.Order) Change(N, 'w');
    TFaultInjector Injector;
    EXPECT_TRUE(File->FlushBuffers());
    EXPECT_EQ(Injector.Calls(TSysCallKind::Write), 2u);
    EXPECT_EQ(File->Writes(), 2u);
    EXPECT_TRUE(Table.WrittenTo);
    for (int32_t N = 6; N <= 13; ++N)
      EXPECT_EQ(OnDisk(N), (N >= 7 && N <= 9) || N == 12 ? 'w' : static_cast<char>(N)) << N;
    for (int32_t N : C.Order) {
      EXPECT_FALSE(File->FindBuffer(N)->IsDirty());
      EXPECT_FALSE(File->FindBuffer(N)->WriteFlag());
    }
    EXPECT_EQ(File->WriteQueueCount(), 0);
    EXPECT_FALSE(File->FlushBuffers());
    File.reset();
    Table.WrittenTo = false;
  }
}

// A long queue, released in rising or falling order, in runs of either,
// or shuffled, on a file that gathers it from the chain (exclusive) or in
// release order: every block goes out in its place, one write per stretch
// of adjacent blocks.
TEST_F(TBufferCacheTest, LongQueuesInAnyOrderAreWrittenInBlockOrder) {
  std::vector<int32_t> Blocks;
  for (int32_t N = 2; N <= 101; ++N) Blocks.push_back(N);
  for (int32_t N = 110; N <= 150; ++N) Blocks.push_back(N);
  std::vector<int32_t> Rising = Blocks, Falling(Blocks.rbegin(), Blocks.rend()), Runs, Shuffled = Blocks;
  // Falling runs of 30 one after the other, then a rising one.
  for (size_t First = 0; First < 90; First += 30)
    for (size_t K = First + 30; K > First; --K) Runs.push_back(Blocks[K - 1]);
  Runs.insert(Runs.end(), Blocks.begin() + 90, Blocks.end());
  std::mt19937 Random(3);
  std::shuffle(Shuffled.begin(), Shuffled.end(), Random);
  for (const bool Exclusive : {true, false}) {
    for (const std::vector<int32_t>* Order : {&Rising, &Falling, &Runs, &Shuffled}) {
      MakeFile(160, Exclusive, 200);
      for (int32_t N : *Order) Change(N, 'q');
      TFaultInjector Injector;
      EXPECT_TRUE(File->FlushBuffers());
      EXPECT_EQ(Injector.Calls(TSysCallKind::Write), 2u) << Exclusive << " " << (Order - &Rising);
      for (int32_t N = 1; N <= 160; ++N) {
        const bool Changed = (N >= 2 && N <= 101) || (N >= 110 && N <= 150);
        ASSERT_EQ(OnDisk(N), Changed ? 'q' : static_cast<char>(N)) << N;
      }
      EXPECT_EQ(File->WriteQueueCount(), 0);
      File.reset();
    }
  }
}

TEST_F(TBufferCacheTest, HeldQueuedBufferAtFlushIsCorruptOnASharedFileAndWaitsOnAnExclusiveOne) {
  MakeFile(10, false, 8);
  Change(3, 'q');
  TBuffer* B = Get(3);
  EXPECT_EQ(ErrorOf([&] { File->FlushBuffers(); }), QORVEL_FILECORRUPT);
  File->PutBuffer(B);
  EXPECT_TRUE(File->FlushBuffers());
  EXPECT_EQ(OnDisk(3), 'q');
  File.reset();

  MakeFile(10, true, 8);
  Change(3, 'q');
  B = Get(3);
  EXPECT_FALSE(File->FlushBuffers());
  File->PutBuffer(B);
  EXPECT_TRUE(File->FlushBuffers());
  EXPECT_EQ(OnDisk(3), 'q');
}

// A failed write reports its error and loses nothing: the buffers that did
// not reach the file stay changed and queued, and the next flush writes them.
TEST_F(TBufferCacheTest, FailedWriteIsRetriedByTheNextFlush) {
  struct TCase {
    bool Exclusive;
    uint32_t FailingWrite;
    uint32_t RetryWrites;  // the failed run and those after it
  } Cases[] = {{false, 1, 2}, {false, 2, 1}, {true, 1, 2}, {true, 2, 1}};
  for (const TCase& C : Cases) {
    MakeFile(20, C.Exclusive, 16);
    for (int32_t N : {12, 2, 3}) Change(N, 'f');
    {
      TFaultInjector Injector;
      Injector.FailNth(TSysCallKind::Write, C.FailingWrite, EIO);
      EXPECT_EQ(ErrorOf([&] { File->FlushBuffers(); }), QORVEL_WRITEERR);
    }
    EXPECT_EQ(OnDisk(2), C.FailingWrite == 1 ? 2 : 'f');
    EXPECT_EQ(OnDisk(12), 12);
    EXPECT_TRUE(File->FindBuffer(12)->IsDirty());
    EXPECT_TRUE(File->FindBuffer(12)->WriteFlag());
    EXPECT_EQ(File->FindBuffer(2)->IsDirty(), C.FailingWrite == 1);
    EXPECT_EQ(File->WriteQueueCount(), C.FailingWrite == 1 ? 3 : 1);

    TFaultInjector Injector;
    EXPECT_TRUE(File->FlushBuffers());
    EXPECT_EQ(Injector.Calls(TSysCallKind::Write), C.RetryWrites);
    for (int32_t N : {2, 3, 12}) {
      EXPECT_EQ(OnDisk(N), 'f') << N;
      EXPECT_FALSE(File->FindBuffer(N)->IsDirty());
    }
    File.reset();
  }
}

// A run longer than the staging memory goes out in several writes of whole
// blocks; a failed piece leaves the whole run changed and queued, the
// pieces before it included, and the next flush writes it all again.
TEST_F(TBufferCacheTest, LongRunIsWrittenInPiecesAndRetriedWhole) {
  constexpr int32_t PerWrite = 65536 / BlockSize;
  constexpr int32_t Blocks = 2 * PerWrite + 10;
  for (uint32_t FailingWrite : {0u, 2u}) {
    MakeFile(Blocks + 2, true, Blocks + 8);
    for (int32_t N = 2; N <= Blocks + 1; ++N) Change(N, 'r');
    if (FailingWrite != 0) {
      TFaultInjector Injector;
      Injector.FailNth(TSysCallKind::Write, FailingWrite, EIO);
      EXPECT_EQ(ErrorOf([&] { File->FlushBuffers(); }), QORVEL_WRITEERR);
      EXPECT_EQ(OnDisk(2), 'r');
      EXPECT_EQ(OnDisk(Blocks + 1), static_cast<char>(Blocks + 1));
      EXPECT_EQ(File->WriteQueueCount(), Blocks);
      for (int32_t N : {2, PerWrite + 1, PerWrite + 2, Blocks + 1}) EXPECT_TRUE(File->FindBuffer(N)->IsDirty()) << N;
    }
    TFaultInjector Injector;
    EXPECT_TRUE(File->FlushBuffers());
    EXPECT_EQ(Injector.Calls(TSysCallKind::Write), 3u);
    EXPECT_EQ(File->Writes(), 1u);
    EXPECT_EQ(OnDisk(1), static_cast<char>(1));
    EXPECT_EQ(OnDisk(Blocks + 2), static_cast<char>(Blocks + 2));
    for (int32_t N : {2, PerWrite + 1, PerWrite + 2, 2 * PerWrite + 1, 2 * PerWrite + 2, Blocks + 1}) {
      EXPECT_EQ(OnDisk(N), 'r') << N;
      EXPECT_FALSE(File->FindBuffer(N)->IsDirty()) << N;
    }
    EXPECT_EQ(File->WriteQueueCount(), 0);
    File.reset();
  }
}

TEST_F(TBufferCacheTest, ClosingAndFreeingDropEveryBuffer) {
  MakeFile(10, false, 8);
  Change(2, 'x');
  File->PutBuffer(Get(3));
  File->FreeBuffers();
  EXPECT_EQ(File->BufferCount(), 0);
  EXPECT_EQ(File->WriteQueueCount(), 0);
  EXPECT_EQ(File->FirstBuffer(), nullptr);
  EXPECT_EQ(File->LastBuffer(), nullptr);
  EXPECT_FALSE(File->FlushBuffers());
  EXPECT_EQ(OnDisk(2), 2);
  File->PutBuffer(Get(2));
  File->CloseFile();
  EXPECT_FALSE(File->IsOpen());
  EXPECT_EQ(File->BufferCount(), 0);
}

TEST_F(TBufferCacheTest, FileSizeAndClearHeader) {
  MakeFile(10, true, 8);
  EXPECT_EQ(File->GetFileSize(), HeaderSize + 10 * BlockSize);
  File->ClearHeader();
  EXPECT_EQ(File->GetSize(), HeaderSize);
  EXPECT_TRUE(Table.WrittenTo);
}

TEST_F(TBufferCacheTest, SlotsHoldBlocksInReadOrderThroughReuseGrowthAndRelayout) {
  MakeFile(64, true, 8);
  // Blocks taken in one after the other lie one after the other, each
  // beside its object.
  std::vector<const uint8_t*> Memory;
  for (int32_t N = 1; N <= 8; ++N) {
    TBuffer* B = Get(N);
    EXPECT_EQ(B->Data()[0], N);
    Memory.push_back(B->Data());
    File->PutBuffer(B);
  }
  const std::ptrdiff_t Stride = Memory[1] - Memory[0];
  EXPECT_GT(Stride, 0);
  for (size_t K = 1; K < Memory.size(); ++K) EXPECT_EQ(Memory[K] - Memory[K - 1], Stride);
  // Evicted slots serve the next blocks; a buffer grown past its slot
  // moves its bytes to memory of its own and keeps them.
  TBuffer* Grown = Get(9);
  Grown->SetSize(BlockSize * 40);
  EXPECT_EQ(Grown->Data()[BlockSize - 1], 9);
  std::fill_n(Grown->Data() + BlockSize, BlockSize * 39, uint8_t(0xEE));
  File->PutBuffer(Grown);
  for (int32_t N = 10; N <= 64; ++N) {
    TBuffer* B = Get(N);
    EXPECT_EQ(B->Data()[BlockSize - 1], N);
    File->PutBuffer(B);
  }
  // A larger buffer size while slots are taken: new buffers take memory of
  // their own; once the cache is empty the slots follow the new size.
  File->BufferSize = BlockSize * 4;
  Change(5, 'y');
  EXPECT_EQ(Get(5)->Data()[0], 'y');
  File->PutBuffer(File->FindBuffer(5));
  File->FlushBuffers();
  File->FreeBuffers();
  TBuffer* Wide = Get(6);
  EXPECT_EQ(Wide->Size(), BlockSize * 4);
  EXPECT_EQ(Wide->Data()[0], 6);
  File->PutBuffer(Wide);
  File->CloseFile();
  EXPECT_EQ(File->BufferCount(), 0);
}

TEST_F(TBufferCacheTest, LargeCacheKeepsEveryBlockOfALongScan) {
  // Enough blocks that the block index and the later slabs are large
  // allocations of their own (the huge-page road).
  constexpr int32_t Blocks = 150000;
  MakeFile(Blocks, true, Blocks);
  Cursor.ReadAhead = 64;
  for (int32_t Pass = 0; Pass < 2; ++Pass)
    for (int32_t N = 1; N <= Blocks; ++N) {
      TBuffer* B = Get(N, true, ReadAheadForward);
      ASSERT_EQ(B->Data()[0], uint8_t(N)) << N;
      File->PutBuffer(B);
    }
  EXPECT_EQ(File->BufferCount(), Blocks);
  EXPECT_EQ(File->Reads(), uint32_t((Blocks + 63) / 64));
  File->FreeBuffers();
  EXPECT_EQ(File->BufferCount(), 0);
  TBuffer* B = Get(Blocks);
  EXPECT_EQ(B->Data()[0], uint8_t(Blocks));
  File->PutBuffer(B);
}

TEST_F(TBufferCacheTest, ClosingTheFileGivesTheCacheMemoryBack) {
  // Enough blocks that the slabs and the block index are large
  // allocations of their own: all of it goes back to the system when the
  // file closes, not only out of this cache.
  constexpr int32_t Blocks = 40000;
  MakeFile(Blocks, true, Blocks);
  const size_t Before = CacheMemoryHeld();
  Cursor.ReadAhead = 64;
  for (int32_t N = 1; N <= Blocks; ++N) {
    TBuffer* B = Get(N, true, ReadAheadForward);
    ASSERT_EQ(B->Data()[0], uint8_t(N)) << N;
    File->PutBuffer(B);
  }
  EXPECT_GT(CacheMemoryHeld(), Before + (size_t(4) << 20));
  File->CloseFile();
  EXPECT_EQ(CacheMemoryHeld(), Before);
}

TEST_F(TBufferCacheTest, WriteRunsSetEveryByteOfTheirBlocksWhateverTheRunMemoryHeld) {
  // The run memory is kept between flushes and not cleared: a buffer that
  // holds less than its block must still put zeros after its bytes, not what
  // the previous run left there.
  for (const bool Placed : {true, false}) {
    MakeFile(8, true, 16);
    File->Placed = Placed;
    for (int32_t N = 2; N <= 5; ++N) Change(N, 'A');
    ASSERT_TRUE(File->FlushBuffers());
    File->BufferSize = 10;
    for (int32_t N = 2; N <= 5; ++N) Change(N, 'B');
    ASSERT_TRUE(File->FlushBuffers());
    std::ifstream In(Name, std::ios::binary);
    std::string Contents((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Contents.size(), size_t(HeaderSize + 8 * BlockSize));
    for (int32_t N = 2; N <= 5; ++N)
      EXPECT_EQ(Contents.substr(size_t(HeaderSize + (N - 1) * BlockSize), BlockSize),
                std::string(10, 'B') + std::string(BlockSize - 10, '\0'))
          << N << (Placed ? " placed" : " heap");
    EXPECT_EQ(OnDisk(1), 1);
    EXPECT_EQ(OnDisk(6), 6);
    File.reset();
  }
}

TEST_F(TBufferCacheTest, NewBlocksStartZeroedOnCacheMemoryGivenBackDirty) {
  // Slabs and index tables that a cache gives back may come back to the
  // next one as the last owner left them (the heap reuses them).
  // Enough new blocks that the slabs and the index are large allocations.
  constexpr int32_t Blocks = 40000;
  MakeFile(0, true, Blocks);
  for (int Round = 0; Round < 2; ++Round) {
    File->Used = 0;
    for (int32_t N = 1; N <= Blocks; ++N) {
      TBuffer* B = Get(N);
      ASSERT_TRUE(std::all_of(B->Data(), B->Data() + BlockSize, [](uint8_t V) { return V == 0; }))
          << "round " << Round << " block " << N;
      std::memset(B->Data(), 0xCD, BlockSize);
      File->PutBuffer(B);
    }
    ASSERT_EQ(File->BufferCount(), Blocks);
    EXPECT_EQ(File->FindBuffer(Blocks / 2)->Data()[0], 0xCD);
    File->FreeBuffers();
  }
}

TEST(TBufferTest, CopyCompareAndSizes) {
  TBuffer A(nullptr), B(nullptr);
  A.SetSize(8);
  B.SetSize(4);
  A.Initialize(0);
  B.Initialize(0);
  const uint8_t Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  A.CopyBuffer(Bytes);
  A.SetNumber(9);
  EXPECT_TRUE(A.IsDirty());
  EXPECT_TRUE(A.IsEqualToBuffer(Bytes));
  B.Copy(A);
  EXPECT_EQ(B.Number(), 9);
  EXPECT_TRUE(B.IsDirty());
  EXPECT_TRUE(B.IsEqualToBuffer(Bytes));
  EXPECT_TRUE(B.IsEqualTo(A));
  EXPECT_FALSE(A.IsEqualTo(B));  // A holds more than B
  uint8_t Out[8] = {};
  B.CopyToBuffer(Out);
  EXPECT_EQ(Out[3], 4);
  EXPECT_EQ(Out[4], 0);
  // The memory grows and never shrinks; the bytes in use stay.
  B.SetSize(16);
  EXPECT_EQ(B.BufferSize(), 16);
  EXPECT_EQ(B.Data()[3], 4);
  B.SetSize(2);
  EXPECT_EQ(B.Size(), 2);
  EXPECT_EQ(B.BufferSize(), 16);
  B.Initialize(0);
  EXPECT_FALSE(B.IsDirty());
  EXPECT_EQ(B.Data()[0], 0);
}

}  // namespace
}  // namespace qorvel
