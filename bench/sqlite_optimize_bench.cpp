// Optimize against SQLite's VACUUM on the same 50,000 records: an integer
// with a unique index, a text of up to 20 characters with a non-unique
// index and a BLOB of 0 to 1,499 bytes, written in a scrambled order, then
// every tenth record deleted. Each repetition starts from a copy of the
// same files (made outside the timing) and rebuilds the whole table, its
// indexes and BLOBs into new files made durable on disk: the cursor with
// OptimizeTable by the integer's index, backups suppressed; SQLite with
// VACUUM (its default journal and synchronous settings). Both sides have
// 8 MB of cache. At start both
// results are checked: the same count, sum of integers and of BLOB bytes.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// --benchmark_report_aggregates_only=true and compare the medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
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

namespace qorvel {
namespace {

using namespace bench;

constexpr int32_t RecordCount = 50000;
// Each field takes one flag byte and then its data, so ID fills 25 to 29, Name with 21 bytes 30 to
// 51, and Notes starts at 52. CreateTable and QorvelTotals address the record bytes through these
// offsets and rely on that layout.
constexpr uint16_t IDOffset = 25, NameOffset = 30, NotesOffset = 52;

// The abort skips the destructor of the static TBench, so the bench folder is left on disk after a
// failure.
[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sqlite_optimize_bench: %s\n", What.c_str());
  std::abort();
}

// Record N's values: IDs 1..RecordCount in a scrambled order.
int32_t IDOf(int32_t N) { return int32_t((uint64_t(N) * 7919u) % RecordCount) + 1; }
// With 50,000 IDs and 9,973 possible numbers, about five IDs share a name, which is why the index
// on it is not unique. ID 100 gives 13100 % 9973 = "name 3127"; the longest name has 9 characters.
std::string NameOf(int32_t ID) { return "name " + std::to_string((ID * 131) % 9973); }
// The length runs through 0 to 1,499 and repeats every 1,500 IDs: ID 41 gives 1517 % 1500 = 17
// bytes. Length 0 falls on multiples of 1,500 only, and those are among the records deleted later.
std::vector<uint8_t> NotesOf(int32_t ID) {
  std::vector<uint8_t> V(size_t((ID * 37) % 1500));
  for (size_t I = 0; I < V.size(); ++I) V[I] = uint8_t(ID + I * 7);
  return V;
}

// Sums don't depend on the order of the records; QorvelTotals checks the order itself.
struct TTotals {
  int64_t Count = 0, IDs = 0, BlobBytes = 0;
  bool operator==(const TTotals&) const = default;
};

// Builds both databases once and keeps their files under pristine/. A rebuild works on a copy in
// Folder, so the pristine files must not change after the constructor has written them.
struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    std::filesystem::create_directories(Folder + "pristine/");
    // The same 8 MB of cache on both sides (SQLite's default is 2 MB, the
    // engine's well under 1 MB).
    TDataEngine* E = DataEngine();
    // The 8 MB are split into 4 for index, 2 for record and 2 for BLOB buffers. RestoreSqlite
    // gives SQLite the same total, so change both together.
    E->FMaxIndexBufferSize = 4 << 20;
    E->FMaxDataBufferSize = 2 << 20;
    E->FMaxBlobBufferSize = 2 << 20;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->SetPrivateDirectory(Folder);
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    CreateTable();
    // CreateTable has closed its cursor by now. Without overwrite_existing, copy_file throws if a
    // target file already exists.
    for (const char* Ext : {".dat", ".idx", ".blb"})
      std::filesystem::copy_file(Folder + "o" + Ext, Folder + "pristine/o" + Ext);

    const std::string Path = Folder + "pristine/sqlite.db";
    sqlite3* Lite = nullptr;
    if (sqlite3_open(Path.c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    // Both indexes exist before the rows arrive, so the scrambled inserts build them entry by
    // entry, as on the cursor's side. The open transaction spans the whole load.
    Exec(Lite, "CREATE TABLE f(id INTEGER, name TEXT, notes BLOB); CREATE UNIQUE INDEX byid ON f(id);"
               "CREATE INDEX byname ON f(name); BEGIN;");
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Lite, "INSERT INTO f VALUES(?1, ?2, ?3)", -1, &S, nullptr) != SQLITE_OK) Fail("prepare");
    for (int32_t N = 1; N <= RecordCount; ++N) {
      const int32_t ID = IDOf(N);
      const std::string Name = NameOf(ID);
      const std::vector<uint8_t> Notes = NotesOf(ID);
      sqlite3_bind_int(S, 1, ID);
      // A binding outlives sqlite3_reset while Name and Notes end with the loop body, so SQLite
      // has to take its own copy.
      sqlite3_bind_text(S, 2, Name.c_str(), -1, SQLITE_TRANSIENT);
      // An empty BLOB is stored as NULL, matching CreateTable, which opens no BLOB for it.
      if (Notes.empty())
        sqlite3_bind_null(S, 3);
      else
        sqlite3_bind_blob(S, 3, Notes.data(), int(Notes.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(S) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    // Removes 5,000 of the 50,000 rows after the load is committed, which leaves free space for
    // VACUUM to reclaim.
    Exec(Lite, "COMMIT; DELETE FROM f WHERE id % 10 = 0;");
    sqlite3_close(Lite);

    // Both rebuilt tables hold the same records.
    const TTotals Ours = QorvelTotals(RunQorvel()), Theirs = SqliteTotals(RunSqlite());
    // One untimed rebuild per side is compared here. With every tenth ID gone, 45,000 records
    // remain, and their IDs add up to 1,250,025,000 - 125,025,000 = 1,125,000,000.
    if (!(Ours == Theirs))
      Fail("results differ: " + std::to_string(Ours.Count) + "/" + std::to_string(Theirs.Count) + " records, " +
           std::to_string(Ours.BlobBytes) + "/" + std::to_string(Theirs.BlobBytes) + " BLOB bytes");
    std::fprintf(stderr, "%lld records, %lld BLOB bytes\n", (long long)Ours.Count, (long long)Ours.BlobBytes);
  }
  // The directory is closed through the session that opened it, and the files go last. The
  // error_code form of remove_all keeps a failed removal from throwing out of the destructor.
  ~TBench() {
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  // Takes the handle as a parameter because each run opens its own connection; SqliteVacuum calls
  // it from outside the struct.
  static void Exec(sqlite3* Lite, const std::string& Sql) {
    char* Error = nullptr;
    if (sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) Fail(Sql + ": " + Error);
  }

  // Writes the records in scrambled ID order, then finds and deletes every tenth one through the
  // unique index, so the files start out both unordered and with gaps.
  void CreateTable() {
    TFieldDefinition Fields[3] = {MakeField(1, "ID", QORVEL_INTEGER, 4, IDOffset),
                                  MakeField(2, "Name", QORVEL_STRING, 21, NameOffset),
                                  MakeField(3, "Notes", QORVEL_BLOB, 8, NotesOffset)};
    // 20 characters, while the data size of 21 leaves room for the closing zero.
    Fields[1].Length = 20;
    std::vector<TIndexDefinition> Indexes(32);
    // Definitions are filled from entry 1 on; the 2 passed to CreateTable is their number.
    Indexes[1].IndexName = "ByID";
    Indexes[1].KeyUnique = 1;
    Indexes[1].KeyFields[0] = 1;
    Indexes[2].IndexName = "ByName";
    Indexes[2].KeyFields[0] = 2;
    TDataCursor C(Db, false);
    C.SetTableName("o");
    C.SetExclusive(true);
    C.CreateTable(0, 1, 0, false, "", "optimize bench", 4096, 512, 0, nullptr, TByteSet{}, TByteSet{}, true, 3,
                  Fields, 2, Indexes, true);
    std::vector<uint8_t> B(C.RecordSize());
    for (int32_t N = 1; N <= RecordCount; ++N) {
      const int32_t ID = IDOf(N);
      C.InitRecord(B.data());
      // The flag byte 1 marks the field as filled. The value behind it starts at the odd offset
      // 26, hence memcpy rather than a cast pointer.
      B[IDOffset] = 1;
      std::memcpy(B.data() + IDOffset + 1, &ID, 4);
      const std::string Name = NameOf(ID);
      B[NameOffset] = 1;
      // B is reused for every record, so the field is cleared first; this also supplies the zero
      // after the name, which the copy leaves out.
      std::memset(B.data() + NameOffset + 1, 0, 21);
      std::memcpy(B.data() + NameOffset + 1, Name.data(), Name.size());
      const std::vector<uint8_t> Notes = NotesOf(ID);
      if (!Notes.empty()) {
        int32_t Size = 0;
        C.OpenBlob(3, B.data(), 2, false, false, Size, false);
        C.PutBlob(3, B.data(), 0, Notes.data(), int32_t(Notes.size()), false);
      }
      C.AppendRecord(B.data(), false, true, false, false, false);
      // Releases this record's BLOB after the append and before B is initialised for the next
      // record.
      C.FreeAllBlobs(true, false);
    }
    C.SetIndexName("ByID");
    std::vector<uint8_t> Probe(C.RecordSize(), 0);
    // Visits 10, 20, up to 50,000. Probe needs only the ID, since the search uses one key field.
    // The record is then read into B, which DeleteRecord takes.
    for (int32_t ID = 10; ID <= RecordCount; ID += 10) {
      Probe[IDOffset] = 1;
      std::memcpy(Probe.data() + IDOffset + 1, &ID, 4);
      if (!C.Find(false, Probe.data(), 1, false, 0, B.data())) Fail("find " + std::to_string(ID));
      if (C.GetCurrentRecord(B.data(), false) != 0) Fail("read " + std::to_string(ID));
      C.DeleteRecord(B.data(), false);
    }
    C.CloseCursor(false);
  }
  static TFieldDefinition MakeField(uint16_t Num, const char* Name, uint8_t Type, uint16_t Size, uint16_t Offset) {
    TFieldDefinition F;
    F.FieldNum = Num;
    F.FieldName = Name;
    F.DataType = Type;
    F.DataSize = Size;
    F.Offset = Offset;
    return F;
  }

  // Each run starts from the same files, copied outside the timing.
  void RestoreQorvel() {
    for (const char* Ext : {".dat", ".idx", ".blb"})
      std::filesystem::copy_file(Folder + "pristine/o" + Ext, Folder + "o" + Ext,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  // Returns the record count reported by OptimizeTable, which QorvelTotals compares with its own.
  // The files are replaced before the cursor exists, and the exclusive cursor is gone before
  // QorvelTotals opens another.
  int32_t RunQorvel() {
    RestoreQorvel();
    TDataCursor C(Db, false);
    C.SetTableName("o");
    C.SetExclusive(true);
    return C.OptimizeTable("ByID", true, false);
  }
  TTotals QorvelTotals(int32_t Copied) {
    TTotals T;
    TDataCursor C(Db, false);
    C.SetTableName("o");
    C.OpenCursor(false, false);
    std::vector<uint8_t> B(C.RecordSize());
    // IDs start at 1, so 0 lets the first record pass. The walk in physical order must then meet
    // strictly rising IDs, which shows that the table was really rewritten in the order of ByID.
    int32_t Last = 0;
    C.SetIndexPos(PhysicalIndexPos);
    C.SetToBegin();
    while (C.GetNextRecord(B.data()) == 0) {
      int32_t ID;
      std::memcpy(&ID, B.data() + IDOffset + 1, 4);
      if (ID <= Last) Fail("records not in index order");
      Last = ID;
      ++T.Count;
      T.IDs += ID;
      int32_t Size = 0;
      // A blank BLOB field is not opened and adds the 0 that Size starts with.
      if (B[NotesOffset] != 0) {
        C.OpenBlob(3, B.data(), 1, false, false, Size, false);
        C.FreeBlob(3, B.data(), false, false);
      }
      T.BlobBytes += Size;
    }
    C.CloseCursor(false);
    if (T.Count != Copied) Fail("optimize counted " + std::to_string(Copied));
    return T;
  }

  sqlite3* RestoreSqlite() {
    std::filesystem::copy_file(Folder + "pristine/sqlite.db", Folder + "sqlite.db",
                               std::filesystem::copy_options::overwrite_existing);
    sqlite3* Lite = nullptr;
    if (sqlite3_open((Folder + "sqlite.db").c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    // The setting belongs to the connection and is not kept in the file, so it is made after every
    // open. A negative value counts KiB: 8,192 KiB are 8 MB.
    Exec(Lite, "PRAGMA cache_size=-8192;");
    return Lite;
  }
  // The connection is returned open; SqliteTotals reads from it and closes it.
  sqlite3* RunSqlite() {
    sqlite3* Lite = RestoreSqlite();
    Exec(Lite, "VACUUM;");
    return Lite;
  }
  static TTotals SqliteTotals(sqlite3* Lite) {
    TTotals T;
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Lite, "SELECT count(*), sum(id), sum(coalesce(length(notes), 0)) FROM f", -1, &S,
                           nullptr) != SQLITE_OK || sqlite3_step(S) != SQLITE_ROW)
      Fail("sqlite totals");
    T.Count = sqlite3_column_int64(S, 0);
    T.IDs = sqlite3_column_int64(S, 1);
    T.BlobBytes = sqlite3_column_int64(S, 2);
    // The statement has to go first, because sqlite3_close refuses a connection that still has
    // one.
    sqlite3_finalize(S);
    sqlite3_close(Lite);
    return T;
  }

  std::string Folder = BenchFolder("sqlite_optimize_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
};
// The first call builds everything. The benchmarks call it before their timed loop, so the setup
// is not measured.
TBench& Bench() {
  static TBench B;
  return B;
}

void QorvelOptimize(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    State.PauseTiming();
    B.RestoreQorvel();
    TDataCursor C(B.Db, false);
    C.SetTableName("o");
    C.SetExclusive(true);
    State.ResumeTiming();
    benchmark::DoNotOptimize(C.OptimizeTable("ByID", true, false));
  }
}
void SqliteVacuum(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    // Copying and opening stay outside the measurement. Each iteration gets a fresh connection, so
    // no pages cached by an earlier VACUUM are reused.
    State.PauseTiming();
    sqlite3* Lite = B.RestoreSqlite();
    State.ResumeTiming();
    TBench::Exec(Lite, "VACUUM;");
    State.PauseTiming();
    sqlite3_close(Lite);
    // The timer must be running when the body ends, because the next PauseTiming and the end of
    // the loop both stop it.
    State.ResumeTiming();
  }
}
BENCHMARK(QorvelOptimize)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteVacuum)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
