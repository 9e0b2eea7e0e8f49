// Shared tables of a database on disk: open and close of a table (shared,
// with its lock-file entry, and exclusive), and the change check of a shared
// table that nobody changed, against the raw system calls that check needs:
// one byte-range lock on the lock file, one 512-byte read of the data header
// and the unlock, on descriptors of the same two files (and the same with a
// seek before the read, which is what the file layer's reads cost until
// they are positioned).
//
// Also the open of a table named in another letter case than its files, in
// folders of many files, against the open by the exact name.
//
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"
#include "storage/directorylocks.h"
#include "storage/tablelocks.h"

namespace qorvel {
namespace {

std::string BenchFolder() {
  const char* Base = std::getenv("TMPDIR");
  return std::string(Base && *Base ? Base : "/tmp") + "/qorvel_datatable_bench_" + std::to_string(::getpid()) + "/";
}

// A database folder with one table of two fields and 100 records.
struct TBenchDatabase {
  TBenchDatabase() {
    std::filesystem::create_directories(Folder);
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    TFieldDefinition Fields[1];
    Fields[0].FieldNum = 1;
    Fields[0].FieldName = "ID";
    Fields[0].DataType = QORVEL_INTEGER;
    Fields[0].DataSize = 4;
    Fields[0].Offset = 25;
    TDataTable* T = Db->CreateDataTable("customer", 0, 1, 0, false, "", "", 1024, 512, 0, 1, Fields, 0, nullptr,
                                        false, false, false);
    Db->CloseDataTable(T, true, false, false, false);
  }
  ~TBenchDatabase() {
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  std::string Folder = BenchFolder();
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
};

TBenchDatabase& Database() {
  static TBenchDatabase D;
  return D;
}

void BM_OpenClose_Shared(benchmark::State& State) {
  TDataDirectory* Db = Database().Db;
  for (auto _ : State) {
    TDataTable* T = Db->OpenDataTable("customer", "customer", false, false, false, false, false, false);
    Db->CloseDataTable(T, true, false, false, false);
  }
}
BENCHMARK(BM_OpenClose_Shared);

void BM_OpenClose_Exclusive(benchmark::State& State) {
  TDataDirectory* Db = Database().Db;
  for (auto _ : State) {
    TDataTable* T = Db->OpenDataTable("customer", "customer", true, false, false, false, false, false);
    Db->CloseDataTable(T, true, false, false, false);
  }
}
BENCHMARK(BM_OpenClose_Exclusive);

// The table open in the engine, and raw descriptors of its lock file and
// data file for the baseline.
struct TChangeCheck {
  TChangeCheck() {
    TBenchDatabase& D = Database();
    Table = D.Db->OpenDataTable("customer", "customer", false, false, false, false, false, false);
    LockFd = ::open((D.Folder + "qorvel.lck").c_str(), O_RDWR | O_CLOEXEC);
    DataFd = ::open((D.Folder + "customer.dat").c_str(), O_RDONLY | O_CLOEXEC);
    const TDataEngine& E = *DataEngine();
    LockByte = LockMap::TableReadBase(E, Table->DataTableLocks()->TableID());
  }
  ~TChangeCheck() {
    ::close(LockFd);
    ::close(DataFd);
    Database().Db->CloseDataTable(Table, true, false, false, false);
  }
  // One raw check: lock a read byte, read the header, unlock; the stamp.
  // WithSeek reads as the file layer does until its reads are positioned:
  // a seek, then the read.
  uint32_t Raw(int64_t Slot, bool WithSeek = false) {
    struct flock L {};
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    L.l_start = static_cast<off_t>(LockByte + Slot);
    L.l_len = 1;
    if (::fcntl(LockFd, F_OFD_SETLK, &L) != 0) return 0;
    uint8_t Header[512];
    ssize_t Got = -1;
    if (!WithSeek) Got = ::pread(DataFd, Header, sizeof Header, 0);
    else if (::lseek(DataFd, 0, SEEK_SET) == 0) Got = ::read(DataFd, Header, sizeof Header);
    L.l_type = F_UNLCK;
    ::fcntl(LockFd, F_OFD_SETLK, &L);
    if (Got != static_cast<ssize_t>(sizeof Header)) return 0;
    TDataHeader H;
    LoadRecord(H, Header);
    return H.UpdateStamp;
  }
  TDataTable* Table = nullptr;
  int LockFd = -1;
  int DataFd = -1;
  int64_t LockByte = 0;
};

void BM_ChangeCheckUnchanged_Table(benchmark::State& State) {
  TChangeCheck C;
  // Both sides read the same stamp.
  if (C.Raw(1) != static_cast<uint32_t>(C.Table->GetLastDataUpdateStamp())) State.SkipWithError("stamps differ");
  for (auto _ : State) {
    benchmark::DoNotOptimize(C.Table->ReadLockTable());
    C.Table->ReadUnlockTable();
  }
}
BENCHMARK(BM_ChangeCheckUnchanged_Table);

void BM_ChangeCheckUnchanged_RawSyscalls(benchmark::State& State) {
  TChangeCheck C;
  if (C.Raw(1) != static_cast<uint32_t>(C.Table->GetLastDataUpdateStamp())) State.SkipWithError("stamps differ");
  int64_t Slot = 0;
  for (auto _ : State) {
    Slot = Slot % 65534 + 1;  // a different byte each time, as the table's random slot
    benchmark::DoNotOptimize(C.Raw(Slot));
  }
}
BENCHMARK(BM_ChangeCheckUnchanged_RawSyscalls);

void BM_ChangeCheckUnchanged_RawSyscallsWithSeek(benchmark::State& State) {
  TChangeCheck C;
  if (C.Raw(1, true) != static_cast<uint32_t>(C.Table->GetLastDataUpdateStamp())) State.SkipWithError("stamps differ");
  int64_t Slot = 0;
  for (auto _ : State) {
    Slot = Slot % 65534 + 1;
    benchmark::DoNotOptimize(C.Raw(Slot, true));
  }
}
BENCHMARK(BM_ChangeCheckUnchanged_RawSyscallsWithSeek);

// A folder of Files other files beside the table: a table named in another
// letter case than its files is found by one pass over the folder, against
// the same open by the files' exact name, which needs no pass.
struct TLargeFolder {
  explicit TLargeFolder(int Files) : Folder(BenchFolder() + "large" + std::to_string(Files) + "/") {
    std::filesystem::create_directories(Folder);
    for (int I = 0; I < Files; ++I) {
      const int Fd = ::open((Folder + "f" + std::to_string(I) + ".txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (Fd >= 0) ::close(Fd);
    }
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("large", Folder, false, false, false));
    TFieldDefinition Fields[1];
    Fields[0].FieldNum = 1;
    Fields[0].FieldName = "ID";
    Fields[0].DataType = QORVEL_INTEGER;
    Fields[0].DataSize = 4;
    Fields[0].Offset = 25;
    Db->CloseDataTable(Db->CreateDataTable("customer", 0, 1, 0, false, "", "large folder", 1024, 512, 0, 1, Fields,
                                           0, nullptr, false, false, false),
                       true, false, false, false);
  }
  ~TLargeFolder() {
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  std::string Description(const std::string& Name) {
    TDataTable* T = Db->OpenDataTable(Name, Name, false, false, false, false, false, false);
    std::string Text = T->GetDescription();
    Db->CloseDataTable(T, true, false, false, false);
    return Text;
  }
  std::string Folder;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
};

void OpenCloseInLargeFolder(benchmark::State& State, const std::string& Name) {
  TBenchDatabase& Base = Database();  // the engine is set up
  (void)Base;
  TLargeFolder F(static_cast<int>(State.range(0)));
  // Both names reach the same table.
  if (F.Description(Name) != "large folder" || F.Description("customer") != "large folder")
    State.SkipWithError("the table was not found");
  for (auto _ : State) {
    TDataTable* T = F.Db->OpenDataTable(Name, Name, false, false, false, false, false, false);
    F.Db->CloseDataTable(T, true, false, false, false);
  }
}

void BM_OpenClose_ExactCase_LargeFolder(benchmark::State& State) { OpenCloseInLargeFolder(State, "customer"); }
BENCHMARK(BM_OpenClose_ExactCase_LargeFolder)->Arg(100)->Arg(10000);

void BM_OpenClose_OtherCase_LargeFolder(benchmark::State& State) { OpenCloseInLargeFolder(State, "CUSTOMER"); }
BENCHMARK(BM_OpenClose_OtherCase_LargeFolder)->Arg(100)->Arg(10000);

}  // namespace
}  // namespace qorvel
