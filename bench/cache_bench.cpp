// The buffer cache's lookup against a plain std::unordered_map lookup of the
// same block numbers: the hit path (one block again and again, and random
// blocks that are all cached) and a random workload over 10,000 blocks of
// which nine in ten are cached. The file is in memory, so a miss costs the
// copy from the in-memory file rather than a disk read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/bufferedfile.h"
#include "engine/dataengine.h"

namespace qorvel {
namespace {

constexpr int32_t Blocks = 10000;
constexpr int32_t BlockSize = 128;
constexpr int32_t HeaderSize = 512;

class TBenchTable : public TCacheTable {
public:
  std::string GetTableName() override { return "bench"; }
  std::string GetProperDataDirectoryName() override { return "bench"; }
  bool GetInTransaction() override { return false; }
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

// An in-memory table file of 10,000 blocks with a cache of Capacity buffers.
struct TBenchSetup {
  explicit TBenchSetup(int32_t Capacity) : File(&Table, Capacity) {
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
    K.resize(1 << 16);
    for (int32_t& N : K) N = static_cast<int32_t>(Random() % uint32_t(Range)) + 1;
  }
  return K;
}

void GetAndPut(TBenchSetup& S, int32_t N) {
  TBuffer* B = nullptr;
  S.File.GetBuffer(&S.Cursor, 0, N, false, ReadAheadNone, B);
  benchmark::DoNotOptimize(B->Data());
  S.File.PutBuffer(B);
}

// --- One block, again and again ---------------------------------------------

void BM_CacheHitSameBlock(benchmark::State& State) {
  TBenchSetup S(Blocks);
  GetAndPut(S, 77);
  for (auto _ : State) GetAndPut(S, 77);
}
BENCHMARK(BM_CacheHitSameBlock);

void BM_HashMapHitSameKey(benchmark::State& State) {
  TBenchSetup S(Blocks);
  std::unordered_map<int32_t, TBuffer*> Map;
  for (int32_t N = 1; N <= Blocks; ++N) {
    GetAndPut(S, N);
    Map.emplace(N, S.File.FindBuffer(N));
  }
  for (auto _ : State) benchmark::DoNotOptimize(Map.find(77)->second->Data());
}
BENCHMARK(BM_HashMapHitSameKey);

// --- Random blocks, all cached ------------------------------------------------

void BM_CacheHitRandom(benchmark::State& State) {
  TBenchSetup S(Blocks);
  for (int32_t N = 1; N <= Blocks; ++N) GetAndPut(S, N);
  const std::vector<int32_t>& K = Keys(Blocks);
  size_t I = 0;
  for (auto _ : State) GetAndPut(S, K[I++ & (K.size() - 1)]);
  State.counters["misses"] = S.File.CacheMisses() - Blocks;
}
BENCHMARK(BM_CacheHitRandom);

void BM_HashMapHitRandom(benchmark::State& State) {
  TBenchSetup S(Blocks);
  std::unordered_map<int32_t, TBuffer*> Map;
  for (int32_t N = 1; N <= Blocks; ++N) {
    GetAndPut(S, N);
    Map.emplace(N, S.File.FindBuffer(N));
  }
  const std::vector<int32_t>& K = Keys(Blocks);
  size_t I = 0;
  for (auto _ : State) benchmark::DoNotOptimize(Map.find(K[I++ & (K.size() - 1)])->second->Data());
}
BENCHMARK(BM_HashMapHitRandom);

// --- Random blocks, nine in ten cached ----------------------------------------

void BM_Cache90PercentHits(benchmark::State& State) {
  TBenchSetup S(Blocks * 9 / 10);
  const std::vector<int32_t>& K = Keys(Blocks);
  for (int32_t N : K) GetAndPut(S, N);  // warm up to the steady state
  uint32_t Hits = S.File.CacheHits(), Misses = S.File.CacheMisses();
  size_t I = 0;
  for (auto _ : State) GetAndPut(S, K[I++ & (K.size() - 1)]);
  double Looked = double(S.File.CacheHits() - Hits) + double(S.File.CacheMisses() - Misses);
  State.counters["hit%"] = Looked > 0 ? 100.0 * double(S.File.CacheHits() - Hits) / Looked : 0;
}
BENCHMARK(BM_Cache90PercentHits);

void BM_HashMap90PercentKeys(benchmark::State& State) {
  // The same keys against a map of nine in ten blocks: a key not found
  // stands for a miss.
  TBenchSetup S(Blocks);
  std::unordered_map<int32_t, TBuffer*> Map;
  for (int32_t N = 1; N <= Blocks * 9 / 10; ++N) {
    GetAndPut(S, N);
    Map.emplace(N, S.File.FindBuffer(N));
  }
  const std::vector<int32_t>& K = Keys(Blocks);
  size_t I = 0;
  for (auto _ : State) {
    auto It = Map.find(K[I++ & (K.size() - 1)]);
    benchmark::DoNotOptimize(It == Map.end() ? nullptr : It->second->Data());
  }
}
BENCHMARK(BM_HashMap90PercentKeys);

}  // namespace
}  // namespace qorvel
