// The buffer cache against the plain alternatives on the same block numbers:
// - hits: one block again and again, and random blocks that are all cached
//   (1,000 to 1,000,000 of them), against a std::unordered_map lookup of the
//   same numbers that reaches the same buffer's memory;
// - a random workload of which nine in ten are cached, and one where every
//   lookup misses a warm cache: the counter "allocs" is the number of heap
//   allocations per lookup in the timed loop (0 once the cache is warm);
// - appending blocks that all stay changed (a shared file, where changes are
//   never written to make room, and an exclusive file inside a
//   transaction), 10,000 and 100,000 of them: the time per block stays flat
//   when the cache grows in proportion to its size.
// The file is in memory, so a miss costs the copy from the in-memory file
// rather than a disk read. Both sides of a comparison are checked, before
// timing, to reach the same buffer for every block number.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/files/bufferedfile.h"
#include "engine/dataengine.h"

namespace qorvel {
namespace {

constexpr int32_t BlockSize = 128;
constexpr int32_t HeaderSize = 512;

class TBenchTable : public TCacheTable {
public:
  std::string GetTableName() override { return "bench"; }
  std::string GetProperDataDirectoryName() override { return "bench"; }
  bool GetInTransaction() override { return FInTransaction; }
  bool FInTransaction = false;
  bool GetWrittenTo() override { return false; }
  void SetWrittenTo() override {}
  bool GetForceBufferFlush() override { return false; }
};

class TBenchCursor : public TCacheClient {
public:
  bool GetStrictChangeDetection() override { return true; }
  bool InternalReadLockTable() override { return false; }
  int32_t GetNumReadAheadRecords(int32_t /*Count*/, uint8_t /*Direction*/) override { return 1; }
  int32_t GetNumReadAheadBlocks(int32_t /*Count*/) override { return 1; }
};

// A data-file-like format with 128-byte records.
class TBenchFile : public TBufferedFile {
public:
  TBenchFile(TCacheTable* Owner, int32_t Capacity) : TBufferedFile(Owner), FBenchCapacity(Capacity) {}

  std::unique_ptr<TBuffer> CreateBuffer() override { return std::make_unique<TBuffer>(this); }
  [[noreturn]] void CorruptError() override { RaiseTableError(QORVEL_FILECORRUPT); }
  void CheckMaxBuffers() override {}
  void IncNextBuffer() override { ++FUsed; }
  int32_t CalculateCapacity() override { return FBenchCapacity; }
  int32_t CalculateReadAhead() override { return 1; }
  int32_t GetIOBlockSize() override { return BlockSize; }
  int32_t GetBufferSize() override { return BlockSize; }
  int32_t GetHeaderSize() override { return HeaderSize; }
  int32_t GetIOBlocksUsed() override { return FUsed; }
  int32_t GetLastUpdateStamp() override { return 0; }
  int32_t GetMRUBuffers() override { return 4; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  int32_t GetBufferExpand() override { return 64; }
  void ReadHeader() override {}
  bool WriteHeader(bool /*ForceHeader*/) override { return false; }
  void UpdateHeaderStamp() override {}
  void CheckHeader() override {}
  bool RepairHeader(TCacheClient* /*DataCursor*/, bool /*VerifyOnly*/) override { return true; }
  bool CheckForChanges() override { return false; }

  int32_t FUsed = 0;

private:
  int32_t FBenchCapacity;
};

// Heap allocations of the whole program, counted for the miss benchmarks.
// (The replacement pairs malloc with free, which the compiler cannot see.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<uint64_t> Allocations{0};

}  // namespace
}  // namespace qorvel

void* operator new(size_t Size) {
  qorvel::Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* P = std::malloc(Size ? Size : 1)) return P;
  throw std::bad_alloc();
}
void* operator new[](size_t Size) {
  qorvel::Allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* P = std::malloc(Size ? Size : 1)) return P;
  throw std::bad_alloc();
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, size_t) noexcept { std::free(P); }
void operator delete[](void* P, size_t) noexcept { std::free(P); }

namespace qorvel {
namespace {

// An in-memory table file of Blocks blocks with a cache of Capacity buffers.
struct TBenchSetup {
  TBenchSetup(int32_t Blocks, int32_t Capacity) : File(&Table, Capacity) {
    static int Serial = 0;
    File.SetInMemory(true);
    File.SetFileName("bench/cache" + std::to_string(++Serial) + ".dat");
    File.CreateFile();
    std::vector<uint8_t> Contents(size_t(HeaderSize) + size_t(Blocks) * BlockSize, 0);
    for (int32_t N = 1; N <= Blocks; ++N)
      std::memset(Contents.data() + HeaderSize + size_t(N - 1) * BlockSize, N & 0xFF, BlockSize);
    File.Write(Contents.data(), static_cast<int32_t>(Contents.size()));
    File.FUsed = Blocks;
    File.InitializeBuffers();
  }
  ~TBenchSetup() {
    File.CloseFile();
    File.DeleteFile();
  }
  TBenchTable Table;
  TBenchCursor Cursor;
  TBenchFile File;
};

// Uniform block numbers from 1 to Range; a fixed sequence, so that both
// sides of each comparison look up exactly the same keys.
const std::vector<int32_t>& Keys(int32_t Range) {
  static std::unordered_map<int32_t, std::vector<int32_t>> Cache;
  std::vector<int32_t>& K = Cache[Range];
  if (K.empty()) {
    std::mt19937 Random(12345);
    K.resize(1 << 20);
    for (int32_t& N : K) N = static_cast<int32_t>(Random() % uint32_t(Range)) + 1;
  }
  return K;
}

// What both sides do with the buffer they found: load its memory pointer
// from the buffer object into a register. (DoNotOptimize(B->Data()) lets the
// compiler hand the field over as a memory operand without loading it: a
// map lookup then never reached the buffer object at all, while a cache hit
// must, to count its use.)
[[gnu::always_inline]] inline void Reach(const TBuffer* B) {
  const uint8_t* Memory = B->Data();
  asm volatile("" : : "r"(Memory) : "memory");
}

// Inline, as the map lookups it is compared with are.
[[gnu::always_inline]] inline TBuffer* GetAndPut(TBenchSetup& S, int32_t N) {
  TBuffer* B = nullptr;
  S.File.GetBuffer(&S.Cursor, 0, N, false, ReadAheadNone, B);
  Reach(B);
  S.File.PutBuffer(B);
  return B;
}

// Every block cached, and a map from each number to the same buffer.
struct TWarm {
  explicit TWarm(int32_t Blocks) : S(Blocks, Blocks) {
    Map.reserve(size_t(Blocks));
    for (int32_t N = 1; N <= Blocks; ++N) Map.emplace(N, GetAndPut(S, N));
  }
  // Both sides reach the same buffer for every key.
  bool Agree(const std::vector<int32_t>& K) {
    for (int32_t N : K)
      if (GetAndPut(S, N) != Map.find(N)->second || Map.find(N)->second->Number() != N) return false;
    return true;
  }
  TBenchSetup S;
  std::unordered_map<int32_t, TBuffer*> Map;
};

TWarm& Warm(int32_t Blocks) {
  // Never destroyed: at exit the engine's in-memory files may be gone
  // already, and closing the warm caches' files then raised out of a
  // destructor (the program ended in terminate after its results).
  static auto* Cache = new std::unordered_map<int32_t, std::unique_ptr<TWarm>>;
  std::unique_ptr<TWarm>& W = (*Cache)[Blocks];
  if (!W) W = std::make_unique<TWarm>(Blocks);
  return *W;
}

// --- One block, again and again ---------------------------------------------

void BM_CacheHitSameBlock(benchmark::State& State) {
  TWarm& W = Warm(10000);
  if (GetAndPut(W.S, 77) != W.Map.find(77)->second) State.SkipWithError("different buffers");
  for (auto _ : State) GetAndPut(W.S, 77);
}
BENCHMARK(BM_CacheHitSameBlock);

void BM_HashMapHitSameKey(benchmark::State& State) {
  TWarm& W = Warm(10000);
  if (GetAndPut(W.S, 77) != W.Map.find(77)->second) State.SkipWithError("different buffers");
  for (auto _ : State) Reach(W.Map.find(77)->second);
}
BENCHMARK(BM_HashMapHitSameKey);

// --- Random blocks, all cached ------------------------------------------------

void BM_CacheHitRandom(benchmark::State& State) {
  const int32_t Blocks = static_cast<int32_t>(State.range(0));
  TWarm& W = Warm(Blocks);
  const std::vector<int32_t>& K = Keys(Blocks);
  if (!W.Agree(K)) State.SkipWithError("different buffers");
  uint32_t Misses = W.S.File.CacheMisses();
  size_t I = 0;
  for (auto _ : State) GetAndPut(W.S, K[I++ & (K.size() - 1)]);
  State.counters["misses"] = W.S.File.CacheMisses() - Misses;
}
BENCHMARK(BM_CacheHitRandom)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

void BM_HashMapHitRandom(benchmark::State& State) {
  const int32_t Blocks = static_cast<int32_t>(State.range(0));
  TWarm& W = Warm(Blocks);
  const std::vector<int32_t>& K = Keys(Blocks);
  if (!W.Agree(K)) State.SkipWithError("different buffers");
  size_t I = 0;
  for (auto _ : State) Reach(W.Map.find(K[I++ & (K.size() - 1)])->second);
}
BENCHMARK(BM_HashMapHitRandom)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

// --- Random blocks, some cached -----------------------------------------------

// Range blocks, a cache of Capacity: warmed up to the steady state, then
// timed; hit rate and allocations per lookup as counters.
void CacheWorkload(benchmark::State& State, int32_t Range, int32_t Capacity) {
  TBenchSetup S(Range, Capacity);
  const std::vector<int32_t>& K = Keys(Range);
  for (size_t I = 0; I < (1u << 16); ++I) GetAndPut(S, K[I]);
  uint32_t Hits = S.File.CacheHits(), Misses = S.File.CacheMisses();
  uint64_t Allocated = Allocations.load();
  size_t I = 0;
  for (auto _ : State) GetAndPut(S, K[I++ & (K.size() - 1)]);
  double Looked = double(S.File.CacheHits() - Hits) + double(S.File.CacheMisses() - Misses);
  State.counters["hit%"] = Looked > 0 ? 100.0 * double(S.File.CacheHits() - Hits) / Looked : 0;
  State.counters["allocs"] = Looked > 0 ? double(Allocations.load() - Allocated) / Looked : 0;
}

void BM_Cache90PercentHits(benchmark::State& State) { CacheWorkload(State, 10000, 9000); }
BENCHMARK(BM_Cache90PercentHits);

void BM_HashMap90PercentKeys(benchmark::State& State) {
  // The same keys against a map of nine in ten blocks: a key not found
  // stands for a miss.
  TWarm& W = Warm(10000);
  std::unordered_map<int32_t, TBuffer*> Map;
  for (int32_t N = 1; N <= 9000; ++N) Map.emplace(N, W.Map.find(N)->second);
  const std::vector<int32_t>& K = Keys(10000);
  size_t I = 0;
  for (auto _ : State) {
    auto It = Map.find(K[I++ & (K.size() - 1)]);
    if (It != Map.end()) Reach(It->second);
  }
}
BENCHMARK(BM_HashMap90PercentKeys);

// Sixteen cached blocks of 10,000: nearly every lookup misses.
void BM_CacheMissWarm(benchmark::State& State) { CacheWorkload(State, 10000, 16); }
BENCHMARK(BM_CacheMissWarm);

// --- Appending blocks that stay changed ------------------------------------

void CacheDirtyAppend(benchmark::State& State, bool Exclusive) {
  const int32_t Count = static_cast<int32_t>(State.range(0));
  for (auto _ : State) {
    State.PauseTiming();
    auto S = std::make_unique<TBenchSetup>(0, 64);
    S->File.SetExclusive(Exclusive);
    S->Table.FInTransaction = Exclusive;
    State.ResumeTiming();
    for (int32_t N = 1; N <= Count; ++N) {
      TBuffer* B = nullptr;
      S->File.GetBuffer(&S->Cursor, 0, N, false, ReadAheadNone, B);
      B->Data()[0] = 1;
      B->SetDirty(true);
      S->File.PutBuffer(B);
    }
    if (S->File.BufferCount() != Count) State.SkipWithError("blocks lost");
    State.PauseTiming();
    S.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * Count);
}

void BM_CacheDirtyAppendShared(benchmark::State& State) { CacheDirtyAppend(State, false); }
void BM_CacheDirtyAppendInTransaction(benchmark::State& State) { CacheDirtyAppend(State, true); }
BENCHMARK(BM_CacheDirtyAppendShared)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheDirtyAppendInTransaction)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The plain alternative for the appends: the same buffers created and kept
// in a std::unordered_map by number.
void BM_HashMapAppend(benchmark::State& State) {
  const int32_t Count = static_cast<int32_t>(State.range(0));
  for (auto _ : State) {
    State.PauseTiming();
    auto S = std::make_unique<TBenchSetup>(0, 64);
    auto Map = std::make_unique<std::unordered_map<int32_t, std::unique_ptr<TBuffer>>>();
    State.ResumeTiming();
    for (int32_t N = 1; N <= Count; ++N) {
      std::unique_ptr<TBuffer>& B = (*Map)[N];
      B = S->File.CreateBuffer();
      B->Initialize(0);
      B->SetNumber(N);
      B->Data()[0] = 1;
      B->SetDirty(true);
    }
    State.PauseTiming();
    Map.reset();
    S.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * Count);
}
BENCHMARK(BM_HashMapAppend)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
