// BLOB values of 1 MB through a cursor, compression off, in the cache: a
// write (open for writing, which reads the value there is, put the bytes,
// and the write path's flush into a new chain, record update and freeing of
// the replaced chain) and a read (open, get the bytes, free), against
// memcpy of the same 1 MB into a buffer already in use. Blocks of 16384
// bytes. Also the write with the table's flush to the file, and the read
// with the BLOB cache emptied first.
//
// A read copies the value twice (into its buffer as it is opened, then out
// of it), a write three times (the value as opened, the put, the blocks):
// each copy costs about one memcpy of the value. A read of blocks the cache
// does not hold leaves them out of it, so the cases that run in the cache
// take the value's blocks into it before they start.
//
// Run with --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "storage/blobfile.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

constexpr int32_t ValueSize = 1 << 20;
constexpr int32_t BlockSize = 16384;
constexpr uint16_t BlobFieldNum = 1;
constexpr uint16_t BlobOffset = 25;

std::string BenchFolder() {
  const char* Base = std::getenv("TMPDIR");
  return std::string(Base && *Base ? Base : "/tmp") + "/qorvel_blob_bench_" + std::to_string(::getpid()) + "/";
}

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    E->FMaxBlobBufferCount = 65536;
    E->FMaxBlobBufferSize = 1 << 28;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    TFieldDefinition Field;
    Field.FieldNum = BlobFieldNum;
    Field.FieldName = "Data";
    Field.DataType = QORVEL_BLOB;
    Field.DataSize = 8;
    Field.Offset = BlobOffset;
    TDataTable* T = Db->CreateDataTable("blobs", 0, 1, 0, false, "", "", 1024, BlockSize, 0, 1, &Field, 0,
                                        {}, false, false, false);
    TRecord* R = nullptr;
    if (!T->GetRecord(nullptr, 1, false, ReadAheadNone, R)) std::abort();
    R->SetID(T->GetNextRecordID());
    R->SetDirty(true);
    T->PutRecord(R);
    T->SetRecordCount(1);
    T->FlushBuffers(false, true, true, true, false);
    Db->CloseDataTable(T, true, false, false, false);
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("blobs");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    Source.resize(ValueSize);
    for (int32_t I = 0; I < ValueSize; ++I) Source[size_t(I)] = uint8_t(I * 2654435761u >> 13);
    Target.resize(ValueSize);
    Record.resize(Cursor->RecordSize());
    LoadRecord();
    // Both sides give the same bytes.
    Write();
    Write();
    Cursor->DataTable()->FlushBuffers(false, true, true, true, false);
    Read();
    if (Target != Source) std::abort();
    std::memset(Target.data(), 0, Target.size());
    ReadUncached();
    if (Target != Source) std::abort();
    std::memset(Target.data(), 0, Target.size());
    std::memcpy(Target.data(), Source.data(), Source.size());
    if (Target != Source) std::abort();
  }
  ~TBench() {
    delete Cursor;
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  void LoadRecord() {
    TRecord* R = nullptr;
    if (!Cursor->GetRecord(1, false, DirectionNone, R, false)) std::abort();
    std::memcpy(Record.data(), R->Data(), Record.size());
    Cursor->PutRecord(R);
    TDataCursor::PutRecordNo(1, Record.data());
  }
  // What the record write path does with one changed BLOB.
  void Write() {
    int32_t Size = 0;
    Cursor->OpenBlob(BlobFieldNum, Record.data(), 2, false, true, Size, false);
    Cursor->PutBlob(BlobFieldNum, Record.data(), 0, Source.data(), ValueSize, false);
    TDataTable* T = Cursor->DataTable();
    T->WriteLockTable();
    Cursor->UpdateBlobSignatures(Record.data(), false);
    Cursor->FlushBlobBuffers();
    Cursor->UpdateBlobBlocks(Record.data(), false, false);
    TRecord* R = nullptr;
    if (!Cursor->GetRecord(1, false, DirectionNone, R, false)) std::abort();
    std::memcpy(R->Data() + BlobOffset, Record.data() + BlobOffset, 9);
    R->SetDirty(true);
    Cursor->PutRecord(R);
    Cursor->FreeAllBlobs(false, false);
    T->WriteUnlockTable();
  }
  // Every block of the value taken into the BLOB cache (a read of a chain
  // the cache does not hold leaves it so).
  void WarmCache() {
    TBlobBlocks Blocks(Cursor->DataTable()->BlobFile(), nullptr);
    int32_t Number = 0;
    std::memcpy(&Number, Record.data() + BlobOffset + 1, 4);
    while (Number > 0) {
      TBlock* Block = Blocks.GetBlock(Number, 0);
      if (Block == nullptr) std::abort();
      Number = Block->GetNextNumber();
      Blocks.PutBlock(Block);
    }
  }
  // The BLOB cache written out and emptied first.
  void ReadUncached() {
    Cursor->DataTable()->FlushBuffers(false, false, false, false, false);
    Cursor->DataTable()->BlobFile().FreeBuffers();
    Read();
  }
  void Read() {
    int32_t Size = 0, Actual = 0;
    Cursor->OpenBlob(BlobFieldNum, Record.data(), 1, false, false, Size, false);
    Cursor->GetBlob(BlobFieldNum, Record.data(), 0, Target.data(), ValueSize, Actual, false);
    Cursor->FreeBlob(BlobFieldNum, Record.data(), false, false);
    if (Actual != ValueSize) std::abort();
  }

  std::string Folder = BenchFolder();
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  TDataCursor* Cursor = nullptr;
  std::vector<uint8_t> Source, Target, Record;
};

TBench& Bench() {
  static TBench B;
  return B;
}

void BM_BlobWrite(benchmark::State& State) {
  TBench& B = Bench();
  B.WarmCache();
  for (auto _ : State) {
    B.Write();
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * ValueSize);
}
BENCHMARK(BM_BlobWrite)->Unit(benchmark::kMicrosecond);

// The same write, then the table's flush of the changed blocks and headers
// to the file (no OS flush): the whole road of the bytes into the file.
void BM_BlobWriteFlushed(benchmark::State& State) {
  TBench& B = Bench();
  B.WarmCache();
  for (auto _ : State) {
    B.Write();
    B.Cursor->DataTable()->FlushBuffers(false, false, false, false, false);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * ValueSize);
}
BENCHMARK(BM_BlobWriteFlushed)->Unit(benchmark::kMicrosecond);

void BM_BlobRead(benchmark::State& State) {
  TBench& B = Bench();
  B.WarmCache();
  for (auto _ : State) {
    B.Read();
    benchmark::DoNotOptimize(B.Target.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * ValueSize);
}
BENCHMARK(BM_BlobRead)->Unit(benchmark::kMicrosecond);

// The same read with the BLOB cache emptied first (the file's bytes are in
// the operating system's cache): the value's blocks come from the file.
void BM_BlobReadUncached(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    B.ReadUncached();
    benchmark::DoNotOptimize(B.Target.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * ValueSize);
}
BENCHMARK(BM_BlobReadUncached)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    std::memcpy(B.Target.data(), B.Source.data(), ValueSize);
    benchmark::DoNotOptimize(B.Target.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * ValueSize);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorvel
