// Backup and restore of a database of about 100 MB (one table: a data file
// of 100,000 records of about 1 KB of text and numbers, and its index file),
// raw and compressed at level 1, against what a user would otherwise do with
// the same files in the same run: `cp` of them and `gzip -1` of them. The
// backup makes its file durable before it reports success, so the baselines
// sync what they wrote too (`sync FILE`); the bare `cp` is shown as well,
// and `cat` of the files, which moves the bytes through user space (cp,
// like a raw backup between disk files, copies inside the kernel).
// Restores go into a second database folder and replace the table there
// each time; their baselines are `cp` of the files back and `gzip -d`.
// At start every side's result is checked: the restored files and the
// unpacked copies equal the originals byte for byte.
// A backup writes over an existing backup file of its name in place, where
// `cp` empties its target first; the NewFile cases take the old files away
// before each run (outside the timing) on both sides, so that neither has
// anything to replace.
//
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"
#include "storage/record.h"

namespace qorvel {
namespace {

constexpr int32_t RecordCount = 100000;
constexpr uint16_t TextLength = 499;

std::string BenchFolder() {
  const char* Base = std::getenv("TMPDIR");
  return std::string(Base && *Base ? Base : "/tmp") + "/qorvel_backup_bench_" + std::to_string(::getpid()) + "/";
}

std::string FileText(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

void Run(const std::string& Command) {
  if (std::system(Command.c_str()) != 0) throw std::runtime_error("failed: " + Command);
}

// The last log line, shown when an operation fails.
std::string GLastLine;
bool KeepLine(void*, const std::string& Line) {
  GLastLine = Line;
  return true;
}

void Check(bool Condition, const char* What) {
  if (!Condition) throw std::runtime_error(std::string("results differ: ") + What);
}

struct TBenchDatabase {
  TBenchDatabase() {
    std::filesystem::create_directories(Source);
    std::filesystem::create_directories(Target);
    std::filesystem::create_directories(Copies);
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Source, false, false, true));
    TargetDb = static_cast<TDataDirectory*>(Session->OpenDataDirectory("target", Target, false, false, true));
    // An integer and two texts of 499 characters.
    TFieldDefinition Fields[3];
    Fields[0].FieldNum = 1;
    Fields[0].FieldName = "ID";
    Fields[0].DataType = QORVEL_INTEGER;
    Fields[0].DataSize = 4;
    Fields[0].Offset = 25;
    for (uint16_t F = 1; F <= 2; ++F) {
      Fields[F].FieldNum = static_cast<uint16_t>(F + 1);
      Fields[F].FieldName = F == 1 ? "Name" : "Notes";
      Fields[F].DataType = QORVEL_STRING;
      Fields[F].Length = TextLength;
      Fields[F].DataSize = TextLength + 1;
      Fields[F].Offset = static_cast<uint16_t>(30 + (F - 1) * (TextLength + 2));
    }
    Db->SetLogCallback(nullptr, KeepLine);
    TargetDb->SetLogCallback(nullptr, KeepLine);
    TDataTable* T = Db->CreateDataTable("big", 0, 1, 0, false, "", "", 4096, 512, 0, 3, Fields, 0, {}, false,
                                        false, false);
    Db->CloseDataTable(T, true, false, false, false);
    T = Db->OpenDataTable("big", "big", true, false, false, false, false, false);
    // Text of words and numbers, as tables hold: compressible, not trivially.
    static const char* Words[] = {"customer", "order", "invoice", "Main Street", "paid", "pending", "shipped",
                                  "returned", "north", "south", "east", "west", "account", "balance"};
    uint32_t Seed = 12345;
    T->WriteLockTable();
    for (int32_t N = 1; N <= RecordCount; ++N) {
      TRecord* R = nullptr;
      if (!T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R))
        throw std::runtime_error("no record");
      R->SetID(T->GetNextRecordID());
      std::memcpy(R->Data() + 26, &N, sizeof(N));
      for (uint16_t F = 0; F < 2; ++F) {
        std::string Text;
        while (Text.size() < TextLength) {
          Seed = Seed * 1103515245u + 12345u;
          Text += Words[(Seed >> 16) % 14];
          Text += ' ';
          Text += std::to_string((Seed >> 8) % 100000);
          Text += ' ';
        }
        uint8_t* Field = R->Data() + 30 + F * (TextLength + 2);
        Field[0] = 1;
        std::memcpy(Field + 1, Text.data(), TextLength - 1);
      }
      R->SetDirty(true);
      T->IncRecordCount();
      T->PutRecord(R);
      if (N % 1000 == 0) T->FlushBuffers(false, false, false, false, false);
    }
    T->FlushBuffers(false, false, false, false, false);
    T->WriteUnlockTable();
    Db->CloseDataTable(T, true, false, false, false);
    Files = Source + "big.dat " + Source + "big.idx";

    // Every side's result equals the original files.
    const std::string Data = FileText(Source + "big.dat"), Index = FileText(Source + "big.idx");
    Bytes = static_cast<int64_t>(Data.size() + Index.size());
    for (const uint8_t Compression : {0, 1}) {
      if (!Db->Backup(BackupName(Compression), "", Compression, {"big"}, false, false)) throw std::runtime_error(GLastLine);
      if (!TargetDb->Restore(BackupName(Compression), {"big"}, false, false)) throw std::runtime_error(GLastLine);
      Check(FileText(Target + "big.dat") == Data && FileText(Target + "big.idx") == Index, "restore");
    }
    Run("cp " + Files + " " + Copies);
    Check(FileText(Copies + "big.dat") == Data && FileText(Copies + "big.idx") == Index, "cp");
    Run("gzip -1 -c " + Source + "big.dat > " + Copies + "big.dat.gz && gzip -1 -c " + Source + "big.idx > " + Copies +
        "big.idx.gz");
    Run("gzip -d -c " + Copies + "big.dat.gz > " + Copies + "big.dat");
    Run("gzip -d -c " + Copies + "big.idx.gz > " + Copies + "big.idx");
    Check(FileText(Copies + "big.dat") == Data && FileText(Copies + "big.idx") == Index, "gzip");
  }
  ~TBenchDatabase() {
    Session->CloseDataDirectory(TargetDb, false);
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Root, Ignored);
  }
  std::string BackupName(uint8_t Compression) const { return Root + (Compression ? "packed.bak" : "raw.bak"); }

  std::string Root = BenchFolder();
  std::string Source = Root + "source/";
  std::string Target = Root + "target/";
  std::string Copies = Root + "copies/";
  std::string Files;
  int64_t Bytes = 0;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  TDataDirectory* TargetDb = nullptr;
};

TBenchDatabase& Database() {
  static TBenchDatabase D;
  return D;
}

void Finish(benchmark::State& State) {
  State.SetBytesProcessed(State.iterations() * Database().Bytes);
}

void BM_Backup_Raw(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State)
    if (!D.Db->Backup(D.Root + "run.bak", "", 0, {"big"}, false, false)) State.SkipWithError("backup");
  Finish(State);
}
BENCHMARK(BM_Backup_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Backup_Raw_NewFile(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State) {
    State.PauseTiming();
    std::filesystem::remove(D.Root + "run.bak");
    State.ResumeTiming();
    if (!D.Db->Backup(D.Root + "run.bak", "", 0, {"big"}, false, false)) State.SkipWithError("backup");
  }
  Finish(State);
}
BENCHMARK(BM_Backup_Raw_NewFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Backup_Compressed1(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State)
    if (!D.Db->Backup(D.Root + "run.bak", "", 1, {"big"}, false, false)) State.SkipWithError("backup");
  Finish(State);
}
BENCHMARK(BM_Backup_Compressed1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cp(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State) Run("cp " + D.Files + " " + D.Copies);
  Finish(State);
}
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpSync(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State) Run("cp " + D.Files + " " + D.Copies + " && sync " + D.Copies + "big.dat " + D.Copies + "big.idx");
  Finish(State);
}
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpSync_NewFile(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State) {
    State.PauseTiming();
    std::filesystem::remove(D.Copies + "big.dat");
    std::filesystem::remove(D.Copies + "big.idx");
    State.ResumeTiming();
    Run("cp " + D.Files + " " + D.Copies + " && sync " + D.Copies + "big.dat " + D.Copies + "big.idx");
  }
  Finish(State);
}
BENCHMARK(BM_CpSync_NewFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through user space (read and write); `cp` and a raw backup
// between disk files copy inside the kernel (copy_file_range).
void BM_CatSync(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State) Run("cat " + D.Files + " > " + D.Root + "run.cat && sync " + D.Root + "run.cat");
  Finish(State);
}
BENCHMARK(BM_CatSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gzip1Sync(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State)
    Run("gzip -1 -c " + D.Files + " > " + D.Root + "run.gz && sync " + D.Root + "run.gz");
  Finish(State);
}
BENCHMARK(BM_Gzip1Sync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore_Raw(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State)
    if (!D.TargetDb->Restore(D.BackupName(0), {"big"}, false, false)) State.SkipWithError("restore");
  Finish(State);
}
BENCHMARK(BM_Restore_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore_Compressed1(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State)
    if (!D.TargetDb->Restore(D.BackupName(1), {"big"}, false, false)) State.SkipWithError("restore");
  Finish(State);
}
BENCHMARK(BM_Restore_Compressed1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GunzipSync(benchmark::State& State) {
  TBenchDatabase& D = Database();
  for (auto _ : State)
    Run("gzip -d -c " + D.Copies + "big.dat.gz > " + D.Copies + "big.dat && gzip -d -c " + D.Copies +
        "big.idx.gz > " + D.Copies + "big.idx && sync " + D.Copies + "big.dat " + D.Copies + "big.idx");
  Finish(State);
}
BENCHMARK(BM_GunzipSync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qorvel
