// A full forward scan of 1,000,000 records of 100 bytes through a cursor
// (GetNextRecord into the caller's buffer, summing one integer field), in
// physical order and in the order of the automatic primary index, with the
// table held in the cache; against a plain loop that copies the same
// 100-byte records out of one block of memory and sums the same field.
// At start every side's sum is checked equal. A third case reads the same
// records straight from the table's cache (get, copy, release), without the
// cursor, to show what of a scan's cost is the cache's and what the
// cursor's.
//
// Run with --benchmark_repetitions=7 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

namespace qorvel {
namespace {

constexpr int32_t RecordCount = 1000000;
constexpr int32_t PageSize = 4096;
constexpr uint16_t IntAt = 25;   // null flag; the value at 26
constexpr uint16_t TextAt = 30;  // null flag; 69 bytes of text: 100 bytes in all

std::string BenchFolder() {
  const char* Base = std::getenv("TMPDIR");
  return std::string(Base && *Base ? Base : "/tmp") + "/qorvel_cursorscan_bench_" + std::to_string(::getpid()) + "/";
}

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "cursorscan_bench: %s\n", What.c_str());
  std::abort();
}

int64_t SumOf(const uint8_t* Record) {
  int32_t V;
  std::memcpy(&V, Record + IntAt + 1, 4);
  return V;
}

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    // The whole table fits the caches: the scans read no file.
    E->FMaxDataBufferCount = 1 << 21;
    E->FMaxDataBufferSize = 1 << 30;
    E->FMaxIndexBufferCount = 1 << 16;
    E->FMaxIndexBufferSize = 1 << 30;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    TFieldDefinition Fields[2];
    Fields[0].FieldNum = 1;
    Fields[0].FieldName = "ID";
    Fields[0].DataType = QORVEL_INTEGER;
    Fields[0].DataSize = 4;
    Fields[0].Offset = IntAt;
    Fields[1].FieldNum = 2;
    Fields[1].FieldName = "Text";
    Fields[1].DataType = QORVEL_STRING;
    Fields[1].Length = 68;
    Fields[1].DataSize = 69;
    Fields[1].Offset = TextAt;
    TDataTable* T = Db->CreateDataTable("scan", 0, 1, 0, false, "", "", PageSize, 512, 0, 2, Fields, 0, {},
                                        false, false, false);
    // 100 bytes of header and fields, which the file pads to its block
    // size; the memory loop copies the same padded records.
    RecordSize = size_t(T->GetRecordSize());
    if (RecordSize < 100 || RecordSize > 128) Fail("record size " + std::to_string(RecordSize));
    Memory.resize(size_t(RecordCount) * RecordSize);
    for (int32_t N = 1; N <= RecordCount; ++N) {
      TRecord* R = nullptr;
      try {
        if (!T->GetRecord(nullptr, N, false, ReadAheadNone, R)) std::abort();
      } catch (...) {
        Fail("writing record " + std::to_string(N));
      }
      R->SetID(T->GetNextRecordID());
      uint8_t* D = R->Data();
      D[IntAt] = 1;
      const int32_t V = int32_t((int64_t(N) * 7919) % 100003);
      std::memcpy(D + IntAt + 1, &V, 4);
      D[TextAt] = 1;
      std::memset(D + TextAt + 1, 'a' + N % 26, 40);
      R->SetDirty(true);
      T->IncRecordCount();
      std::memcpy(&Memory[size_t(N - 1) * RecordSize], D, RecordSize);
      T->PutRecord(R);
      // Written blocks are flushed now and then, so that the cache can
      // make room while the file grows.
      if (N % 8192 == 0) T->FlushBuffers(false, false, false, false, false);
    }
    T->FlushBuffers(false, true, true, false, false);
    Db->CloseDataTable(T, true, false, false, false);
    // The primary index's tree, leaf by leaf from the records' keys
    // (record IDs rise with the record numbers).
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("scan");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    BuildPrimaryTree();
    Cursor->CloseCursor(true);
    Cursor->OpenCursor(false, false);

    Expected = 0;
    for (int32_t N = 0; N < RecordCount; ++N) Expected += SumOf(&Memory[size_t(N) * RecordSize]);
    Cursor->SetIndexPos(PhysicalIndexPos);
    if (Scan(Cursor) != Expected) Fail("the physical-order scan differs from the memory loop");
    Cursor->SetIndexPos(0);
    if (Scan(Cursor) != Expected) Fail("the index-order scan differs from the memory loop");
    if (ScanCache(Cursor) != Expected) Fail("the cache's records differ from the memory loop");
  }
  ~TBench() {
    delete Cursor;
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  void BuildPrimaryTree() {
    TDataTable* T = Cursor->DataTable();
    Cursor->InternalSetIndexPos(0);
    const uint16_t KeySize = Cursor->KeySize();
    auto NewPage = [&](uint8_t Type) {
      TPage* P = nullptr;
      if (!T->GetPage(nullptr, 0, T->GetPhysicalPagesUsed() + 1, P)) std::abort();
      P->Initialize(0);
      P->SetPageType(Type);
      return P;
    };
    struct TEntry {
      std::vector<uint8_t> Key;
      int32_t Page, Count;
    };
    std::vector<TEntry> Level;
    TPage* Previous = nullptr;
    const int32_t LeafKeys = (PageSize - 13) / (KeySize + 4);
    std::vector<uint8_t> Key(MaxKeySize + 1);
    for (int32_t N = 1; N <= RecordCount; N += LeafKeys) {
      TPage* P = NewPage(PageTypeLeaf);
      int32_t K = 0;
      std::vector<uint8_t> First;
      for (int32_t M = N; M < N + LeafKeys && M <= RecordCount; ++M) {
        TRecord* R = nullptr;
        if (!T->GetRecord(nullptr, M, false, ReadAheadNone, R)) std::abort();
        Cursor->GetKeyValues(R->Data(), Key.data());
        T->PutRecord(R);
        if (First.empty()) First.assign(Key.begin(), Key.begin() + KeySize);
        P->InsertKey(Key.data(), K);
        P->SetRecordNumber(K, M);
      }
      if (Previous != nullptr) {
        Previous->SetRightNumber(P->Number());
        P->SetLeftNumber(Previous->Number());
        T->PutPage(Previous);
      }
      P->SetDirty(true);
      Level.push_back({First, P->Number(), K});
      Previous = P;
    }
    T->PutPage(Previous);
    const size_t Fanout = size_t((PageSize - 13) / (KeySize + 8));
    while (Level.size() > 1) {
      std::vector<TEntry> Upper;
      const bool Top = Level.size() <= Fanout;
      for (size_t I = 0; I < Level.size(); I += Fanout) {
        TPage* P = NewPage(Top ? PageTypeRoot : PageTypeInterior);
        int32_t K = 0, Count = 0;
        for (size_t J = I; J < std::min(Level.size(), I + Fanout); ++J) {
          P->InsertKey(Level[J].Key.data(), K);
          P->SetRecordNumber(K, Level[J].Page);
          P->SetLowerKeyCount(K, Level[J].Count);
          Count += Level[J].Count;
        }
        P->SetDirty(true);
        Upper.push_back({Level[I].Key, P->Number(), Count});
        T->PutPage(P);
      }
      Level = Upper;
    }
    T->SetRootPageNumber(0, Level[0].Page);
    T->FlushBuffers(false, true, true, false, false);
  }
  static int64_t Scan(TDataCursor* C) {
    C->SetToBegin();
    std::vector<uint8_t> Buffer(C->RecordSize());
    int64_t Sum = 0;
    int32_t Count = 0;
    while (C->GetNextRecord(Buffer.data()) == 0) {
      Sum += SumOf(Buffer.data());
      ++Count;
    }
    return Count == RecordCount ? Sum : -1;
  }
  // Every record in physical order through the table's cache alone.
  static int64_t ScanCache(TDataCursor* C) {
    TDataTable* T = C->DataTable();
    std::vector<uint8_t> Buffer(C->RecordSize());
    int64_t Sum = 0;
    for (int32_t N = 1; N <= RecordCount; ++N) {
      TRecord* R = nullptr;
      if (!T->GetRecord(nullptr, N, true, ReadAheadForward, R)) return -1;
      std::memcpy(Buffer.data(), R->Data(), Buffer.size());
      T->PutRecord(R);
      benchmark::ClobberMemory();
      Sum += SumOf(Buffer.data());
    }
    return Sum;
  }
  std::string Folder = BenchFolder();
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  TDataCursor* Cursor = nullptr;  // the automatic primary index's order
  std::vector<uint8_t> Memory;
  size_t RecordSize = 0;
  int64_t Expected = 0;
};

TBench& Bench() {
  static TBench B;
  return B;
}

// Changing the order (which rebuilds the cursor's view) is left out of the
// timing: the scans alone are measured.
void ScanIn(benchmark::State& State, uint8_t Pos) {
  TDataCursor* C = Bench().Cursor;
  for (auto _ : State) {
    if (C->IndexPos() != Pos) {
      State.PauseTiming();
      C->SetIndexPos(Pos);
      State.ResumeTiming();
    }
    benchmark::DoNotOptimize(TBench::Scan(C));
  }
}

void BM_Scan_PhysicalOrder(benchmark::State& State) {
  ScanIn(State, PhysicalIndexPos);
  State.SetItemsProcessed(State.iterations() * RecordCount);
}

void BM_Scan_IndexOrder(benchmark::State& State) {
  ScanIn(State, 0);
  State.SetItemsProcessed(State.iterations() * RecordCount);
}

void BM_Scan_CacheOnly(benchmark::State& State) {
  TDataCursor* C = Bench().Cursor;
  for (auto _ : State) {
    const int64_t Sum = TBench::ScanCache(C);
    if (Sum != Bench().Expected) State.SkipWithError("sums differ");
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(State.iterations() * RecordCount);
}

void BM_Scan_MemoryLoop(benchmark::State& State) {
  const std::vector<uint8_t>& Memory = Bench().Memory;
  const size_t Size = Bench().RecordSize;
  uint8_t Buffer[128];
  for (auto _ : State) {
    int64_t Sum = 0;
    for (int32_t N = 0; N < RecordCount; ++N) {
      std::memcpy(Buffer, &Memory[size_t(N) * Size], Size);
      benchmark::ClobberMemory();
      Sum += SumOf(Buffer);
    }
    if (Sum != Bench().Expected) State.SkipWithError("sums differ");
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(State.iterations() * RecordCount);
}

BENCHMARK(BM_Scan_PhysicalOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_IndexOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_CacheOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_MemoryLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
