// Filling one 16 KiB index page entry by entry, as the B-tree code does
// (insert, record number, compressed size), until it overflows: keys in
// random order and in ascending order, without key compression and with
// full compression. The baseline inserts the same fixed-size entries at the
// same positions into a std::vector reserved once, the plain alternative;
// both must hold the same entries at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/datafile.h"
#include "storage/indexfile.h"
#include "storage/page.h"
#include "storage/tablefileowner.h"

namespace qorvel {
namespace {

constexpr int32_t PageSize = 16384;
constexpr uint16_t KeySize = 16;

struct TPageSetup {
  explicit TPageSetup(uint8_t Compression) : Settings("bench", "bench"), Data(Settings), Index(Settings, Data) {
    Data.FHeader.IndexPageSize = PageSize;
    TIndexDefinition Definition;
    Definition.IndexName = "ByKey";
    Definition.KeySize = KeySize;
    Definition.KeyUnique = true;
    Definition.KeyCompressionType = Compression;
    Definition.KeyFieldCount = 1;
    Definition.KeyFields[0] = 1;
    Index.SetIndexDefinition(1, Definition);
  }
  TTableFileSettings Settings;
  TDataFile Data;
  TIndexFile Index;
};

// Keys of a text field: a few letters of a small alphabet, zeros after.
std::vector<std::vector<uint8_t>> MakeKeys(size_t Count, bool Ascending) {
  std::mt19937 Random(5);
  std::map<std::vector<uint8_t>, int> Unique;
  while (Unique.size() < Count) {
    std::vector<uint8_t> Key(KeySize, 0);
    size_t Length = 3 + Random() % 8;
    for (size_t I = 0; I < Length; ++I) Key[I] = static_cast<uint8_t>('a' + Random() % 6);
    Unique.emplace(Key, 0);
  }
  std::vector<std::vector<uint8_t>> Keys;
  for (auto& [Key, Unused] : Unique) Keys.push_back(Key);
  if (!Ascending) std::shuffle(Keys.begin(), Keys.end(), Random);
  return Keys;
}

struct TWorkload {
  std::vector<std::vector<uint8_t>> Keys;
  std::vector<int32_t> After;  // per insert: the position it goes after (0 in front)
};

// The keys and their positions: as many as the page takes before it
// overflows.
TWorkload MakeWorkload(uint8_t Compression, bool Ascending) {
  TWorkload W;
  W.Keys = MakeKeys(6000, Ascending);
  TPageSetup S(Compression);
  TPage Page(S.Index);
  Page.Initialize(1);
  Page.SetPageType(PageTypeRootLeaf);
  std::vector<std::vector<uint8_t>> Sorted;
  for (size_t I = 0; I < W.Keys.size(); ++I) {
    auto It = std::lower_bound(Sorted.begin(), Sorted.end(), W.Keys[I]);
    int32_t At = static_cast<int32_t>(It - Sorted.begin());
    Sorted.insert(It, W.Keys[I]);
    W.After.push_back(At);
    Page.InsertKey(W.Keys[I].data(), At);
    Page.SetRecordNumber(At, static_cast<int32_t>(I + 1));
    Page.CalculateCompressedSize(At, true, false);
    if (Page.PageDataOverflowed()) break;
  }
  W.Keys.resize(W.After.size());
  return W;
}

const TWorkload& Workload(uint8_t Compression, bool Ascending) {
  static std::map<int, TWorkload> Cache;
  int Slot = Compression * 2 + (Ascending ? 1 : 0);
  auto It = Cache.find(Slot);
  if (It == Cache.end()) It = Cache.emplace(Slot, MakeWorkload(Compression, Ascending)).first;
  return It->second;
}

void FillPage(TPage& Page, const TWorkload& W) {
  Page.Initialize(1);
  Page.SetPageType(PageTypeRootLeaf);
  for (size_t I = 0; I < W.Keys.size(); ++I) {
    int32_t At = W.After[I];
    Page.InsertKey(W.Keys[I].data(), At);
    Page.SetRecordNumber(At, static_cast<int32_t>(I + 1));
    Page.CalculateCompressedSize(At, true, false);
  }
}

// Entries of the page's working form: key, record number, two counts of
// zero, and the duplicate and trailing counts, which the baseline leaves 0.
void FillVector(std::vector<uint8_t>& Entries, const TWorkload& W) {
  constexpr size_t E = KeySize + 10;
  Entries.clear();
  for (size_t I = 0; I < W.Keys.size(); ++I) {
    uint8_t Entry[E] = {};
    std::memcpy(Entry, W.Keys[I].data(), KeySize);
    int32_t Number = static_cast<int32_t>(I + 1);
    std::memcpy(Entry + KeySize, &Number, 4);
    Entries.insert(Entries.begin() + static_cast<std::ptrdiff_t>(size_t(W.After[I]) * E), Entry, Entry + E);
  }
}

bool SameEntries(TPage& Page, const std::vector<uint8_t>& Entries) {
  constexpr size_t E = KeySize + 10;
  if (size_t(Page.GetNumberOfKeys()) * E != Entries.size()) return false;
  for (int32_t I = 1; I <= Page.GetNumberOfKeys(); ++I) {
    const uint8_t* V = Entries.data() + size_t(I - 1) * E;
    int32_t Number;
    std::memcpy(&Number, V + KeySize, 4);
    if (std::memcmp(Page.GetKey(I), V, KeySize) != 0 || Page.GetRecordNumber(I) != Number) return false;
  }
  return true;
}

void BM_PageFill(benchmark::State& State, uint8_t Compression, bool Ascending) {
  const TWorkload& W = Workload(Compression, Ascending);
  TPageSetup S(Compression);
  TPage Page(S.Index);
  FillPage(Page, W);
  std::vector<uint8_t> Check;
  Check.reserve(size_t(W.Keys.size()) * (KeySize + 10));
  FillVector(Check, W);
  if (!SameEntries(Page, Check)) {
    State.SkipWithError("the page and the vector hold different entries");
    return;
  }
  for (auto _ : State) {
    // A fresh page object each time, as a page taken from the cache for a
    // new block would be (its memory sized to the page, not to the entries).
    State.PauseTiming();
    auto Fresh = std::make_unique<TPage>(S.Index);
    State.ResumeTiming();
    FillPage(*Fresh, W);
    benchmark::DoNotOptimize(Fresh->Data());
  }
  State.counters["entries"] = static_cast<double>(W.Keys.size());
}

void BM_VectorFill(benchmark::State& State, uint8_t Compression, bool Ascending) {
  const TWorkload& W = Workload(Compression, Ascending);
  std::vector<uint8_t> Entries;
  for (auto _ : State) {
    State.PauseTiming();
    std::vector<uint8_t>().swap(Entries);
    State.ResumeTiming();
    Entries.reserve(size_t(W.Keys.size()) * (KeySize + 10));
    FillVector(Entries, W);
    benchmark::DoNotOptimize(Entries.data());
  }
  State.counters["entries"] = static_cast<double>(W.Keys.size());
}

BENCHMARK_CAPTURE(BM_PageFill, Uncompressed_Random, KeyCompressionNone, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VectorFill, Uncompressed_Random, KeyCompressionNone, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFill, Uncompressed_Ascending, KeyCompressionNone, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VectorFill, Uncompressed_Ascending, KeyCompressionNone, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFill, Compressed_Random, KeyCompressionFull, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VectorFill, Compressed_Random, KeyCompressionFull, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PageFill, Compressed_Ascending, KeyCompressionFull, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_VectorFill, Compressed_Ascending, KeyCompressionFull, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorvel
