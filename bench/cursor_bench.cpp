// The table cursor's B-tree work on a 3-level index of 1,000,000 integer
// keys held in the cache: a point descent by key and a step to the next key,
// on an exclusive cursor (no lock calls) and on a shared one (its change
// check and lock release around each operation), against std::map<key,
// record number> find and iterator increment over the same keys; and the
// key comparison of an integer key and of a 30-byte locale-0 text key
// against memcmp of the same bytes.
//
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchtable.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

namespace qorvel {
namespace {

// Times B-tree descents, single steps and key comparisons on table cursors beside std::map and
// memcmp doing the same job. One lazily built fixture is shared by the cursor and map cases: it
// writes the same packed tree into two tables, opens one exclusively and one shared, fills a map
// with the same keys, and checks that all three agree before any timing starts. The benchmark
// functions then differ only in which cursor or container they hand to a common loop. Those
// cursors keep their position between benchmarks, so a loop that depends on it must set it first.
constexpr int32_t KeyCount = 1000000;
constexpr int32_t PageSize = 4096;
using bench::TIntKey;
constexpr auto MakeKey = bench::MakeIntKey;

// Writes full leaves and interior pages of the keys 1..KeyCount, every
// entry naming record 1 (the descents and steps read no records).
void BuildTree(TDataTable* T, uint8_t Pos) {
  // One finished page as the level above will see it: its lowest key, its page number and the
  // number of leaf keys beneath it.
  struct TEntry {
    TIntKey Key;
    int32_t Page, Count;
  };
  // Takes the page after the last one in use, so pages are numbered in the order they are built.
  // The page stays held until the caller passes it to PutPage.
  auto NewPage = [&](uint8_t Type) {
    TPage* P = nullptr;
    if (!T->GetPage(nullptr, Pos, T->GetPhysicalPagesUsed() + 1, P)) std::abort();
    P->Initialize(Pos);
    P->SetPageType(Type);
    return P;
  };
  std::vector<TEntry> Level;
  TPage* Previous = nullptr;
  // A leaf entry is a 5-byte key and a 4-byte record number: 4083 / 9 gives 453 keys a leaf. A
  // million keys fill 2207 leaves and put the last 229 in one more.
  const int32_t LeafKeys = (PageSize - 13) / (5 + 4);
  for (int32_t V = 1; V <= KeyCount; V += LeafKeys) {
    TPage* P = NewPage(PageTypeLeaf);
    int32_t K = 0;
    for (int32_t W = V; W < V + LeafKeys && W <= KeyCount; ++W) {
      const TIntKey Key = MakeKey(W);
      P->InsertKey(Key.data(), K);
      P->SetRecordNumber(K, 1);
    }
    // A leaf's right neighbour has no number until it is created, so each leaf is held for one
    // more round, linked both ways, and only then released. The last one is released after the
    // loop.
    if (Previous != nullptr) {
      Previous->SetRightNumber(P->Number());
      P->SetLeftNumber(Previous->Number());
      T->PutPage(Previous);
    }
    P->SetDirty(true);
    Level.push_back({MakeKey(V), P->Number(), K});
    Previous = P;
  }
  T->PutPage(Previous);
  // Interior entries carry a page number and a key count, 8 bytes beside the key: 4083 / 13 gives
  // 314. The 2208 leaves therefore need 8 interior pages, and these fit under one root, which
  // makes the three levels.
  const size_t Fanout = (PageSize - 13) / (5 + 8);
  while (Level.size() > 1) {
    std::vector<TEntry> Upper;
    // Decided for the whole pass: once the level below fits in a single page, the page written now
    // is the root and the loop ends after it.
    const bool Top = Level.size() <= Fanout;
    for (size_t I = 0; I < Level.size(); I += Fanout) {
      TPage* P = NewPage(Top ? PageTypeRoot : PageTypeInterior);
      int32_t K = 0, Count = 0;
      for (size_t J = I; J < std::min(Level.size(), I + Fanout); ++J) {
        P->InsertKey(Level[J].Key.data(), K);
        // In an interior page the record number slot holds the child's page number.
        P->SetRecordNumber(K, Level[J].Page);
        // Counts add up on the way to the root: 453 for a full leaf, 314 * 453 = 142,242 for a
        // full interior page, 1,000,000 over the root's entries.
        P->SetLowerKeyCount(K, Level[J].Count);
        Count += Level[J].Count;
      }
      P->SetDirty(true);
      Upper.push_back({Level[I].Key, P->Number(), Count});
      T->PutPage(P);
    }
    Level = Upper;
  }
  T->SetRootPageNumber(Pos, Level[0].Page);
}

// The fixture: engine, session, tables, cursors, map and probe keys. The members' initializers run
// before the constructor body, so Folder is already set when the directory is created.
struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    // Each tree takes 2208 + 8 + 1 = 2217 pages, so both fit many times over within this page
    // count.
    E->FMaxIndexBufferCount = 65536;
    E->FMaxIndexBufferSize = 1 << 30;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    for (const char* Name : {"ex", "sh"}) {
      TFieldDefinition Field;
      Field.FieldNum = 1;
      Field.FieldName = "ID";
      Field.DataType = QORVEL_INTEGER;
      Field.DataSize = 4;
      Field.Offset = 25;
      std::vector<TIndexDefinition> Definitions = bench::IntTableIndexes();
      TDataTable* T = Db->CreateDataTable(Name, 0, 1, 0, false, "", "", PageSize, 512, 0, 1, &Field, 1,
                                          Definitions, false, false, false);
      TRecord* R = nullptr;
      if (!T->GetRecord(nullptr, 1, false, ReadAheadNone, R)) std::abort();
      R->SetID(T->GetNextRecordID());
      R->SetDirty(true);
      T->PutRecord(R);
      BuildTree(T, 1);
      // Only record 1 was written; the count is set to match the number of index entries.
      T->SetRecordCount(KeyCount);
      T->FlushBuffers(false, true, true, false, false);
      Db->CloseDataTable(T, true, false, false, false);
    }
    {
      // A string of 28 characters: keys of 30 bytes.
      TFieldDefinition Field;
      Field.FieldNum = 1;
      Field.FieldName = "Name";
      Field.DataType = QORVEL_STRING;
      Field.Length = 28;
      Field.DataSize = 29;
      Field.Offset = 25;
      std::vector<TIndexDefinition> Definitions = bench::IntTableIndexes();
      Definitions[1].IndexName = "ByText";
      Definitions[1].KeySize = 30;
      // This table stays empty: its cursor serves only to compare keys under the text index.
      Db->CloseDataTable(Db->CreateDataTable("txt", 0, 1, 0, false, "", "", PageSize, 512, 0, 1, &Field, 1,
                                             Definitions, false, false, false),
                         true, false, false, false);
      Text = new TDataCursor(Db, false);
      Text->SetTableName("txt");
      Text->OpenCursor(false, false);
      Text->SetIndexName("ByText");
    }
    Exclusive = Open("ex", true);
    Shared = Open("sh", false);
    for (int32_t V = 1; V <= KeyCount; ++V) Map.emplace(MakeKey(V), V);
    std::mt19937 Random(7);
    // The fixed seed gives the same probes on every run. Each lies in 1..KeyCount, so every lookup
    // hits. The count must stay 4096, since the loops wrap with & 4095.
    for (int I = 0; I < 4096; ++I) Probes.push_back(MakeKey(int32_t(Random() % KeyCount) + 1));
    // Both sides find the same record numbers.
    for (const TIntKey& K : Probes) {
      if (!Exclusive->FindIndexKey(K.data(), false, false) || !Shared->FindIndexKey(K.data(), false, false))
        std::abort();
      // Key V is the V-th in order, so the expected number is the key's place in the index,
      // although every leaf entry names record 1.
      const int32_t Expected = Map.find(K)->second;
      if (Exclusive->GetRecordNumber() != Expected || Shared->GetRecordNumber() != Expected) std::abort();
    }
  }
  // The cursors were made on Db, so they go first, then the directory, then its session, and the
  // files last.
  ~TBench() {
    delete Exclusive;
    delete Shared;
    delete Text;
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  // Returns a cursor the caller owns. The exclusive setting is made before the open, the index
  // chosen after it.
  TDataCursor* Open(const char* Name, bool IsExclusive) {
    auto* C = new TDataCursor(Db, false);
    C->SetTableName(Name);
    C->SetExclusive(IsExclusive);
    C->OpenCursor(false, false);
    C->SetIndexName("ByID");
    return C;
  }
  std::string Folder = bench::BenchFolder("cursor_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  TDataCursor* Exclusive = nullptr;
  TDataCursor* Shared = nullptr;
  TDataCursor* Text = nullptr;
  std::map<TIntKey, int32_t> Map;
  std::vector<TIntKey> Probes;
};

// Built on the first call. The benchmarks make that call before their timed loop, so the long
// setup is not measured.
TBench& Bench() {
  static TBench B;
  return B;
}

void Descend(benchmark::State& State, TDataCursor* C) {
  const auto& Probes = Bench().Probes;
  size_t I = 0;
  for (auto _ : State) {
    C->CheckForChangeDetection();
    benchmark::DoNotOptimize(C->FindIndexKey(Probes[I++ & 4095].data(), false, false));
    C->ReadUnlockTable();
  }
}
void BM_Descent_ExclusiveCursor(benchmark::State& State) { Descend(State, Bench().Exclusive); }
void BM_Descent_SharedCursor(benchmark::State& State) { Descend(State, Bench().Shared); }

void BM_Descent_MapFind(benchmark::State& State) {
  const auto& Probes = Bench().Probes;
  const auto& Map = Bench().Map;
  size_t I = 0;
  // The result is dereferenced without a test against end(), which holds only because every probe
  // is in the map.
  for (auto _ : State) benchmark::DoNotOptimize(Map.find(Probes[I++ & 4095])->second);
}

void Step(benchmark::State& State, TDataCursor* C) {
  // Earlier benchmarks leave the cursor anywhere, so each run starts again from the first key.
  C->GotoFirstIndexPosition();
  for (auto _ : State) {
    C->CheckForChangeDetection();
    C->SkipIndexKeys(1);
    // Wraps at the end, once in a million steps, so that any number of iterations keeps stepping
    // over real keys.
    if (C->EOF_()) C->GotoFirstIndexPosition();
    C->ReadUnlockTable();
    benchmark::DoNotOptimize(C->CurKeyCounter());
  }
  if (C->GetRecordNumber() < 1) State.SkipWithError("lost its position");
}
void BM_Step_ExclusiveCursor(benchmark::State& State) { Step(State, Bench().Exclusive); }
void BM_Step_SharedCursor(benchmark::State& State) { Step(State, Bench().Shared); }

void BM_Step_MapIncrement(benchmark::State& State) {
  const auto& Map = Bench().Map;
  auto It = Map.begin();
  for (auto _ : State) {
    if (++It == Map.end()) It = Map.begin();
    benchmark::DoNotOptimize(It->second);
  }
}

// Key pairs that differ only in their last byte: the comparison reads them
// whole.
struct TKeyPairs {
  explicit TKeyPairs(size_t Size) : Width(Size) {
    std::mt19937 Random(11);
    for (int I = 0; I < 256; ++I) {
      std::vector<uint8_t> A(Size), B;
      A[0] = 1;
      for (size_t J = 1; J + 1 < Size; ++J) A[J] = uint8_t('A' + Random() % 26);
      B = A;
      // Byte 0 is 1 and the last byte stays 0 in both keys, so the difference sits just before the
      // end: byte 28 of 30, or byte 3 of 5. 'Z' + 1 cannot overflow, so the second key is always
      // the greater.
      B[Size - 2] = uint8_t(B[Size - 2] + 1);
      First.push_back(A);
      Second.push_back(B);
    }
  }
  size_t Width;
  std::vector<std::vector<uint8_t>> First, Second;
};

void CompareCursor(benchmark::State& State, TDataCursor* C) {
  // The width comes from the cursor's active index. The untimed pass below requires CompareKeys to
  // return exactly -1 or 1, agreeing with memcmp's sign, for all 256 pairs.
  const TKeyPairs Pairs(C->KeySize());
  for (size_t I = 0; I < 256; ++I)
    if (C->CompareKeys(Pairs.First[I].data(), Pairs.Second[I].data(), uint16_t(Pairs.Width)) !=
        (std::memcmp(Pairs.First[I].data(), Pairs.Second[I].data(), Pairs.Width) < 0 ? -1 : 1))
      std::abort();
  size_t I = 0;
  for (auto _ : State) {
    const size_t K = I++ & 255;
    benchmark::DoNotOptimize(C->CompareKeys(Pairs.First[K].data(), Pairs.Second[K].data(), uint16_t(Pairs.Width)));
  }
}

void CompareMemcmp(benchmark::State& State, size_t Width) {
  // The generator's seed is fixed, so equal widths give the same pairs here as in CompareCursor.
  const TKeyPairs Pairs(Width);
  size_t I = 0;
  for (auto _ : State) {
    const size_t K = I++ & 255;
    benchmark::DoNotOptimize(std::memcmp(Pairs.First[K].data(), Pairs.Second[K].data(), Pairs.Width));
  }
}

void BM_Compare_IntegerKey(benchmark::State& State) { CompareCursor(State, Bench().Exclusive); }
// The widths 5 here and 30 below must equal the key sizes of the two cursors, or the paired
// results compare different work.
void BM_Compare_IntegerMemcmp(benchmark::State& State) { CompareMemcmp(State, 5); }
void BM_Compare_Text30Key(benchmark::State& State) { CompareCursor(State, Bench().Text); }
void BM_Compare_Text30Memcmp(benchmark::State& State) { CompareMemcmp(State, 30); }

BENCHMARK(BM_Descent_ExclusiveCursor);
BENCHMARK(BM_Descent_SharedCursor);
BENCHMARK(BM_Descent_MapFind);
BENCHMARK(BM_Step_ExclusiveCursor);
BENCHMARK(BM_Step_SharedCursor);
BENCHMARK(BM_Step_MapIncrement);
BENCHMARK(BM_Compare_IntegerKey);
BENCHMARK(BM_Compare_IntegerMemcmp);
BENCHMARK(BM_Compare_Text30Key);
BENCHMARK(BM_Compare_Text30Memcmp);

}  // namespace
}  // namespace qorvel
