// Index maintenance in the cache: 1,000,000 inserts of distinct random
// 4-byte integer keys into an empty unique index (page size 4096), then
// 1,000,000 deletes of the same keys in another random order, against
// std::map<key, record number> insert and erase of the same 5-byte keys in
// the same orders. One iteration is the whole cycle; the index is empty
// again after it, so every iteration starts alike.
//
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/benchtable.h"
#include "cursor/btree/btreecheck.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

namespace qorvel {
namespace {

constexpr int32_t KeyCount = 1000000;
constexpr int32_t PageSize = 4096;
using bench::TIntKey;
constexpr auto MakeKey = bench::MakeIntKey;

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    E->FMaxIndexBufferCount = 65536;
    E->FMaxIndexBufferSize = 1 << 30;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    TFieldDefinition Field;
    Field.FieldNum = 1;
    Field.FieldName = "ID";
    Field.DataType = QORVEL_INTEGER;
    Field.DataSize = 4;
    Field.Offset = 25;
    std::vector<TIndexDefinition> Definitions = bench::IntTableIndexes();
    Db->CloseDataTable(Db->CreateDataTable("t", 0, 1, 0, false, "", "", PageSize, 512, 0, 1, &Field, 1,
                                           Definitions, false, false, false),
                       true, false, false, false);
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("t");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    Cursor->SetIndexName("ByID");
    Cursor->DataTable()->WriteLockTable();

    std::mt19937 Random(11);
    std::vector<int32_t> Values(KeyCount);
    // Distinct values spread over the whole integer range.
    std::iota(Values.begin(), Values.end(), 0);
    for (int32_t& V : Values) V = int32_t(uint32_t(V) * 2654435761u);
    std::shuffle(Values.begin(), Values.end(), Random);
    for (int32_t I = 0; I < KeyCount; ++I) Inserts.push_back({MakeKey(Values[size_t(I)]), I + 1});
    Deletes = Inserts;
    std::shuffle(Deletes.begin(), Deletes.end(), Random);

    // Both sides hold the same keys and record numbers after the inserts,
    // and both are empty after the deletes.
    for (const auto& [K, N] : Inserts) {
      Cursor->AddIndexKey(K.data(), N);
      Map.emplace(K, N);
    }
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> Entries;
    const TBTreeCheck Check = CheckBTree(*Cursor, &Entries);
    if (!Check.Sound() || Entries.size() != Map.size()) std::abort();
    size_t I = 0;
    for (const auto& [K, N] : Map) {
      if (!std::equal(K.begin(), K.end(), Entries[I].first.begin()) || Entries[I].second != N) std::abort();
      ++I;
    }
    for (const auto& Entry : Deletes) {
      Cursor->RemoveIndexKey(Entry.first.data());
      Map.erase(Entry.first);
    }
    if (Cursor->GetRootPageNumber() != 0 || !Map.empty()) std::abort();
  }
  ~TBench() {
    Cursor->DataTable()->WriteUnlockTable();
    delete Cursor;
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  std::string Folder = bench::BenchFolder("btree_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  TDataCursor* Cursor = nullptr;
  std::map<TIntKey, int32_t> Map;
  std::vector<std::pair<TIntKey, int32_t>> Inserts, Deletes;
};

TBench& Bench() {
  static TBench B;
  return B;
}

void BM_InsertDelete_BTree(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    for (const auto& [K, N] : B.Inserts) B.Cursor->AddIndexKey(K.data(), N);
    for (const auto& Entry : B.Deletes) B.Cursor->RemoveIndexKey(Entry.first.data());
  }
  if (B.Cursor->GetRootPageNumber() != 0) State.SkipWithError("the index is not empty");
  State.SetItemsProcessed(State.iterations() * int64_t(KeyCount) * 2);
}

void BM_InsertDelete_Map(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    for (const auto& [K, N] : B.Inserts) B.Map.emplace(K, N);
    for (const auto& Entry : B.Deletes) B.Map.erase(Entry.first);
  }
  if (!B.Map.empty()) State.SkipWithError("the map is not empty");
  State.SetItemsProcessed(State.iterations() * int64_t(KeyCount) * 2);
}

BENCHMARK(BM_InsertDelete_BTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertDelete_Map)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
