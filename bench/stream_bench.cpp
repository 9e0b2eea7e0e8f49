// Save and load of the binary table stream (mode 0) of 50,000 records of an
// integer under a unique index, a 40-character text and a float, against
// memcpy of the same bytes into a fresh buffer. At start a stream loaded
// into an empty table and saved again is checked to give the same bytes.
// The load appends every record through the write path (the unique index
// kept): it is bound by the append, not by reading the stream.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and compare the medians.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchtable.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "foundation/platform.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace qorvel::bench;

constexpr int32_t RecordCount = 50000;

std::string SaveBytes(TDataCursor& C) {
  void* Buffer = nullptr;
  int32_t Size = 0;
  C.SaveToStream(Buffer, Size, 0, false);
  std::string Bytes(static_cast<const char*>(Buffer), size_t(Size));
  ResizeBuffer(0, Buffer, Size, true);
  return Bytes;
}

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    E->FMaxDataBufferCount = 1 << 18;
    E->FMaxDataBufferSize = 1 << 28;
    E->FMaxIndexBufferCount = 1 << 16;
    E->FMaxIndexBufferSize = 1 << 28;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    std::vector<TFieldDefinition> Fields = LayOutFields({{"ID"}, {"Text", QORVEL_STRING, 40}});
    TFieldDefinition Amount;
    Amount.FieldNum = 3;
    Amount.FieldName = "Amount";
    Amount.DataType = QORVEL_FLOAT;
    Amount.DataSize = 8;
    Amount.Offset = uint16_t(Fields[1].Offset + 1 + Fields[1].DataSize);
    Fields.push_back(Amount);
    const std::vector<TIndexDefinition> Indexes{UniqueIntIndex()};
    auto Fill = [&](int32_t N, uint8_t* Data) {
      PutIntField(Data, Fields[0], N);
      PutTextField(Data, Fields[1], "customer " + std::to_string(N * 7919 % 100003) + " of the bench");
      const double Value = N * 1.25;
      Data[Fields[2].Offset] = 1;
      std::memcpy(Data + Fields[2].Offset + 1, &Value, 8);
    };
    GenerateTable(Db, "source", 0, Fields, Indexes, RecordCount, Fill);
    GenerateTable(Db, "target", 0, Fields, Indexes, 0, Fill);
    Source = Open("source");
    Target = Open("target");
    Stream = SaveBytes(*Source);
    Target->LoadFromStream(Stream.data(), int32_t(Stream.size()), 0, false, false);
    if (Target->GetRecordCount() != RecordCount || SaveBytes(*Target) != Stream) BenchFail("the loaded table differs");
  }
  std::unique_ptr<TDataCursor> Open(const std::string& Name) {
    auto C = std::make_unique<TDataCursor>(Db, false);
    C->SetTableName(Name);
    C->SetExclusive(true);
    C->OpenCursor(false, false);
    return C;
  }
  std::string Folder = BenchFolder("stream_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  std::unique_ptr<TDataCursor> Source, Target;
  std::string Stream;
};

TBench& Bench() {
  static TBench B;
  return B;
}

void BM_Stream_Save(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    void* Buffer = nullptr;
    int32_t Size = 0;
    B.Source->SaveToStream(Buffer, Size, 0, false);
    benchmark::DoNotOptimize(Buffer);
    ResizeBuffer(0, Buffer, Size, true);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(B.Stream.size()));
}

// Emptying the table between loads is left out of the timing.
void BM_Stream_Load(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    State.PauseTiming();
    B.Target->EmptyTable();
    State.ResumeTiming();
    B.Target->LoadFromStream(B.Stream.data(), int32_t(B.Stream.size()), 0, false, false);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(B.Stream.size()));
}

void BM_Stream_Memcpy(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    void* Buffer = nullptr;
    int32_t Size = 0;
    ResizeBuffer(int32_t(B.Stream.size()), Buffer, Size, false);
    std::memcpy(Buffer, B.Stream.data(), B.Stream.size());
    benchmark::DoNotOptimize(Buffer);
    benchmark::ClobberMemory();
    ResizeBuffer(0, Buffer, Size, true);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(B.Stream.size()));
}

BENCHMARK(BM_Stream_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
