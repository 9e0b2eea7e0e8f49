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
// And the record locks of a transaction on a shared table of 20,000
// records: each record locked and unlocked (kept to the end), then the
// commit, against the system calls those locks need (one lock call per
// record's byte in the same order, one release of them all) on the same
// bytes of the same file. Orders: ascending (a walk of the table),
// descending, the odd records up then the even ones down (each lock after
// the first half closes a gap between two held bytes), and scattered (the
// records a transaction finds by a key unrelated to their order, as the
// speed workloads' updates by key do: the held bytes stay apart until most
// are taken, and the system's list of the file's locks is as long as the
// bytes held).
//
// And a commit per row: a transaction that appends one record through the
// cursor to a shared table with a unique index and commits it, without a
// sync and durably (the commit synced through the table's journal).
//
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    TDataTable* T = Db->CreateDataTable("customer", 0, 1, 0, false, "", "", 1024, 512, 0, 1, Fields, 0, {},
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
                                           0, {}, false, false, false),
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

constexpr int32_t LockedRecords = 20000;

// The order in which the records are locked, by the benchmark's argument.
std::vector<int32_t> LockOrder(int64_t Shape) {
  std::vector<int32_t> Order;
  if (Shape == 0 || Shape == 1) {
    for (int32_t N = 1; N <= LockedRecords; ++N) Order.push_back(N);
    if (Shape == 1) std::reverse(Order.begin(), Order.end());
  } else if (Shape == 3) {
    // A scramble of 1 to LockedRecords that visits each record once.
    for (uint32_t I = 0; I < uint32_t(LockedRecords); ++I)
      Order.push_back(int32_t(uint64_t(I) * 2654435761ull % uint32_t(LockedRecords)) + 1);
  } else {
    for (int32_t N = 1; N <= LockedRecords; N += 2) Order.push_back(N);
    for (int32_t N = LockedRecords - (LockedRecords % 2); N >= 2; N -= 2) Order.push_back(N);
  }
  return Order;
}

// The shared table, a descriptor of its data file for the raw side and one
// that probes which record bytes are held.
struct TRecordLocks {
  TRecordLocks() {
    TBenchDatabase& D = Database();
    if (!std::filesystem::exists(D.Folder + "locked.dat")) {
      const std::vector<TFieldDefinition> Fields = bench::LayOutFields({{"ID"}});
      bench::GenerateTable(D.Db, "locked", 0, Fields, {}, LockedRecords,
                           [&](int32_t N, uint8_t* Data) { bench::PutIntField(Data, Fields[0], N); });
    }
    Table = D.Db->OpenDataTable("locked", "locked", false, false, false, false, false, false);
    RawFd = ::open((D.Folder + "locked.dat").c_str(), O_RDWR | O_CLOEXEC);
    ProbeFd = ::open((D.Folder + "locked.dat").c_str(), O_RDWR | O_CLOEXEC);
  }
  ~TRecordLocks() {
    ::close(RawFd);
    ::close(ProbeFd);
    Database().Db->CloseDataTable(Table, true, false, false, false);
  }
  static int64_t Byte(int32_t N) { return LockMap::RecordLockByte(*DataEngine(), uint32_t(N)).Offset; }
  // The record bytes someone else holds, as the probe descriptor sees them.
  int64_t HeldBytes() const {
    int64_t Held = 0;
    for (int64_t From = Byte(LockedRecords), End = Byte(0); From < End;) {
      struct flock L {};
      L.l_type = F_WRLCK;
      L.l_whence = SEEK_SET;
      L.l_start = static_cast<off_t>(From);
      L.l_len = static_cast<off_t>(End - From);
      if (::fcntl(ProbeFd, F_OFD_GETLK, &L) != 0) return -1;
      if (L.l_type == F_UNLCK) break;
      const int64_t Last = std::min<int64_t>(End, L.l_start + L.l_len);
      Held += Last - std::max<int64_t>(From, L.l_start);
      From = Last;
    }
    return Held;
  }
  // One transaction's locks through the table. Before and After, when
  // given, receive the bytes held before the commit and after it.
  void TableTransaction(const std::vector<int32_t>& Order, int64_t* Before = nullptr, int64_t* After = nullptr) {
    TDataDirectory* Db = Database().Db;
    Db->StartTransaction(false, nullptr);
    for (int32_t N : Order) {
      benchmark::DoNotOptimize(Table->LockRecord(N));
      Table->UnlockRecord(N);
    }
    if (Before != nullptr) *Before = HeldBytes();
    Db->CommitTransaction(false, true, false);
    if (After != nullptr) *After = HeldBytes();
  }
  // The same bytes locked with the raw calls, then released with one.
  bool RawLocks(const std::vector<int32_t>& Order, int64_t* Before = nullptr, int64_t* After = nullptr) {
    struct flock L {};
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    L.l_len = 1;
    for (int32_t N : Order) {
      L.l_start = static_cast<off_t>(Byte(N));
      if (::fcntl(RawFd, F_OFD_SETLK, &L) != 0) return false;
    }
    if (Before != nullptr) *Before = HeldBytes();
    L.l_type = F_UNLCK;
    L.l_start = static_cast<off_t>(Byte(LockedRecords));
    L.l_len = LockedRecords;
    if (::fcntl(RawFd, F_OFD_SETLK, &L) != 0) return false;
    if (After != nullptr) *After = HeldBytes();
    return true;
  }
  TDataTable* Table = nullptr;
  int RawFd = -1;
  int ProbeFd = -1;
};

// Both sides hold every record's byte before the end and none after it.
void CheckBothSidesLockAlike(TRecordLocks& R, const std::vector<int32_t>& Order, benchmark::State& State) {
  int64_t Before = 0, After = 0, RawBefore = 0, RawAfter = 0;
  R.TableTransaction(Order, &Before, &After);
  if (!R.RawLocks(Order, &RawBefore, &RawAfter) || Before != LockedRecords || RawBefore != Before || After != 0 ||
      RawAfter != 0)
    State.SkipWithError("the two sides held different bytes");
}

void BM_TransactionRecordLocks_Table(benchmark::State& State) {
  TRecordLocks R;
  const std::vector<int32_t> Order = LockOrder(State.range(0));
  CheckBothSidesLockAlike(R, Order, State);
  for (auto _ : State) R.TableTransaction(Order);
}
BENCHMARK(BM_TransactionRecordLocks_Table)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_TransactionRecordLocks_RawSyscalls(benchmark::State& State) {
  TRecordLocks R;
  const std::vector<int32_t> Order = LockOrder(State.range(0));
  CheckBothSidesLockAlike(R, Order, State);
  for (auto _ : State)
    if (!R.RawLocks(Order)) State.SkipWithError("a lock was refused");
}
BENCHMARK(BM_TransactionRecordLocks_RawSyscalls)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// Edits refused inside a transaction (a key violation): each record is
// locked, refused and released at once, as the table must (another process
// may lock it right after). The raw side makes the same lock and unlock
// calls on the same bytes in the same order; both sides hold nothing at the
// end of each pass, and nothing is held while they run.
void RefusedTableLocks(TRecordLocks& R, const std::vector<int32_t>& Order) {
  TDataDirectory* Db = Database().Db;
  Db->StartTransaction(false, nullptr);
  for (int32_t N : Order) {
    benchmark::DoNotOptimize(R.Table->LockRecord(N));
    R.Table->RefuseRecordLock(N);
    R.Table->UnlockRecord(N);
  }
  Db->CommitTransaction(false, true, false);
}

bool RefusedRawLocks(TRecordLocks& R, const std::vector<int32_t>& Order) {
  struct flock L {};
  L.l_whence = SEEK_SET;
  L.l_len = 1;
  for (int32_t N : Order) {
    L.l_start = static_cast<off_t>(TRecordLocks::Byte(N));
    L.l_type = F_WRLCK;
    if (::fcntl(R.RawFd, F_OFD_SETLK, &L) != 0) return false;
    L.l_type = F_UNLCK;
    if (::fcntl(R.RawFd, F_OFD_SETLK, &L) != 0) return false;
  }
  return true;
}

void CheckRefusedSidesAlike(TRecordLocks& R, const std::vector<int32_t>& Order, benchmark::State& State) {
  RefusedTableLocks(R, Order);
  const int64_t TableHeld = R.HeldBytes();
  if (!RefusedRawLocks(R, Order) || TableHeld != 0 || R.HeldBytes() != 0)
    State.SkipWithError("the two sides held different bytes");
}

void BM_RefusedRecordLocks_Table(benchmark::State& State) {
  TRecordLocks R;
  const std::vector<int32_t> Order = LockOrder(State.range(0));
  CheckRefusedSidesAlike(R, Order, State);
  for (auto _ : State) RefusedTableLocks(R, Order);
}
BENCHMARK(BM_RefusedRecordLocks_Table)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_RefusedRecordLocks_RawSyscalls(benchmark::State& State) {
  TRecordLocks R;
  const std::vector<int32_t> Order = LockOrder(State.range(0));
  CheckRefusedSidesAlike(R, Order, State);
  for (auto _ : State)
    if (!RefusedRawLocks(R, Order)) State.SkipWithError("a lock was refused");
}
BENCHMARK(BM_RefusedRecordLocks_RawSyscalls)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// A shared cursor on a table of its own (by the argument: 0 unsynced, 1
// durable commits) with a key and a unique index on it.
struct TCommitPerRow {
  explicit TCommitPerRow(int64_t Durable) : Name(Durable != 0 ? "perrow_durable" : "perrow") {
    TDataDirectory* Db = Database().Db;
    const std::vector<TFieldDefinition> Fields = bench::LayOutFields({{"ID"}});
    std::vector<TIndexDefinition> Definitions = bench::IntTableIndexes();
    Db->CloseDataTable(Db->CreateDataTable(Name, 0, 1, 0, false, "", "", 4096, 512, 0, 1, Fields.data(), 1,
                                           Definitions, false, false, false),
                       true, false, false, false);
    Cursor = std::make_unique<TDataCursor>(Db, false);
    Cursor->SetTableName(Name);
    Cursor->OpenCursor(false, false);
    Cursor->SetIndexName("ByID");
    Key = Fields[0];
    Buffer.assign(size_t(Cursor->RecordSize()), 0);
  }
  ~TCommitPerRow() {
    Cursor.reset();
    Database().Db->DeleteDataTable(Name);
  }
  void Commit(bool Durable) {
    TDataDirectory* Db = Database().Db;
    Db->StartTransaction(false, nullptr);
    std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
    bench::PutIntField(Buffer.data(), Key, ++Rows);
    Cursor->AppendRecord(Buffer.data(), true, true, false, false, false);
    Db->CommitTransaction(Durable, true, false);
  }
  std::string Name;
  std::unique_ptr<TDataCursor> Cursor;
  TFieldDefinition Key;
  std::vector<uint8_t> Buffer;
  int32_t Rows = 0;
};

void BM_CommitPerRow(benchmark::State& State) {
  TCommitPerRow Table(State.range(0));
  for (auto _ : State) Table.Commit(State.range(0) != 0);
  if (Table.Cursor->GetTotalRecordCount() != Table.Rows) State.SkipWithError("rows lost");
}
BENCHMARK(BM_CommitPerRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorvel
