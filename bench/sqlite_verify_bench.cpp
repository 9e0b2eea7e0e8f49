// Verification of a whole table against SQLite's PRAGMA integrity_check on
// the same 50,000 rows: an integer under a unique index, a text under a
// second index, and a BLOB of 100 to 1,600 bytes. QORVEL verifies as
// VERIFY TABLE does (RepairTable, verify only: headers, record IDs and
// hashes, every BLOB chain, every key of every record found in its index,
// every index tree walked); SQLite checks its database file, which holds
// just this table and its two indexes. Both sides hold all of it in their
// caches. At start both answer that the data is sound and agree on the
// number of rows; each repetition checks its answer again.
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

constexpr int32_t RowCount = 50000;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sqlite_verify_bench: %s\n", What.c_str());
  std::abort();
}

int32_t Scramble(int32_t N) { return int32_t((uint64_t(N) * 2654435761ull) % uint64_t(RowCount)); }
std::string NameOf(int32_t N) { return "name " + std::to_string(Scramble(N) % 5000); }
std::string NotesOf(int32_t N) {
  std::string S(size_t(100 + Scramble(N) % 1500), ' ');
  for (size_t I = 0; I < S.size(); ++I) S[I] = char('a' + (I * 7 + size_t(N)) % 26);
  return S;
}

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    E->FMaxDataBufferCount = 1 << 20;
    E->FMaxDataBufferSize = 1 << 29;
    E->FMaxIndexBufferCount = 1 << 18;
    E->FMaxIndexBufferSize = 1 << 29;
    E->FMaxBlobBufferCount = 1 << 20;
    E->FMaxBlobBufferSize = 1 << 29;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    Fields = LayOutFields({{"ID", QORVEL_INTEGER}, {"Name", QORVEL_STRING, 20}, {"Notes", QORVEL_BLOB}});
    Fields[2].DataSize = 8;
    std::vector<TIndexDefinition> Indexes(32);
    Indexes[0] = FieldIndex("ByID", Fields, {1}, true);
    Indexes[1] = FieldIndex("ByName", Fields, {2}, false);
    Indexes[TextIndexSlot].IndexName = "Sys Text";
    Indexes[TextIndexSlot].KeySize = 68;
    Indexes[TextIndexSlot].KeyCompressionType = 3;
    Indexes[TextIndexSlot].NoKeyStatistics = 1;
    Db->CloseDataTable(Db->CreateDataTable("v", 0, 1, 0, false, "", "", 4096, 512, 0, 3, Fields.data(), 1, Indexes,
                                           false, false, false),
                       true, false, false, false);
    Cursor = std::make_unique<TDataCursor>(Db, false);
    Cursor->SetTableName("v");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    std::vector<uint8_t> B(Cursor->GetPhysicalRecordSize());
    for (int32_t N = 1; N <= RowCount; ++N) {
      std::fill(B.begin(), B.end(), 0);
      PutIntField(B.data(), Fields[0], N);
      PutTextField(B.data(), Fields[1], NameOf(N));
      const std::string Notes = NotesOf(N);
      int32_t Size = 0;
      Cursor->OpenBlob(3, B.data(), 2, false, false, Size, false);
      Cursor->PutBlob(3, B.data(), 0, Notes.data(), int32_t(Notes.size()), false);
      Cursor->AppendRecord(B.data(), false, true, false, false, false);
      Cursor->FreeAllBlobs(true, false);
    }
    Cursor->CloseCursor(false);

    const std::string Path = Folder + "sqlite.db";
    if (sqlite3_open(Path.c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    Exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=-512000;");
    Exec("CREATE TABLE v(id INTEGER, name TEXT, notes BLOB); BEGIN;");
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Lite, "INSERT INTO v VALUES(?1, ?2, ?3)", -1, &S, nullptr) != SQLITE_OK) Fail("prepare");
    for (int32_t N = 1; N <= RowCount; ++N) {
      const std::string Name = NameOf(N), Notes = NotesOf(N);
      sqlite3_bind_int(S, 1, N);
      sqlite3_bind_text(S, 2, Name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(S, 3, Notes.data(), int(Notes.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(S) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec("COMMIT; CREATE UNIQUE INDEX byid ON v(id); CREATE INDEX byname ON v(name);");
    if (sqlite3_prepare_v2(Lite, "PRAGMA integrity_check", -1, &Check, nullptr) != SQLITE_OK) Fail("prepare");
    // Both sound, the same rows, and the caches warm.
    if (!QorvelVerify()) Fail("QORVEL finds the table unsound");
    if (!SqliteVerify()) Fail("SQLite finds the database unsound");
    sqlite3_stmt* Count = nullptr;
    if (sqlite3_prepare_v2(Lite, "SELECT count(*) FROM v", -1, &Count, nullptr) != SQLITE_OK ||
        sqlite3_step(Count) != SQLITE_ROW)
      Fail("count");
    if (sqlite3_column_int(Count, 0) != LastCount) Fail("the row counts differ");
    sqlite3_finalize(Count);
  }
  ~TBench() {
    sqlite3_finalize(Check);
    sqlite3_close(Lite);
    Cursor.reset();
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  void Exec(const std::string& Sql) {
    char* Error = nullptr;
    if (sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) Fail(Sql + ": " + Error);
  }
  static void Line(void* Data, const std::string&) { ++*static_cast<int*>(Data); }
  bool QorvelVerify() {
    int Lines = 0;
    Cursor->SetLogCallback(&Lines, Line);
    const bool Sound = Cursor->RepairTable(true, false, false, false, false, false);
    Cursor->SetLogCallback(nullptr, nullptr);
    // The started and completed lines only.
    if (Sound && Lines == 2) {
      Cursor->OpenCursor(false, false);
      LastCount = Cursor->GetTotalRecordCount();
      Cursor->CloseCursor(false);
    }
    return Sound && Lines == 2;
  }
  bool SqliteVerify() {
    bool Ok = sqlite3_step(Check) == SQLITE_ROW &&
              std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(Check, 0)), "ok") == 0;
    sqlite3_reset(Check);
    return Ok;
  }

  const std::string Folder = BenchFolder("verify");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  std::vector<TFieldDefinition> Fields;
  std::unique_ptr<TDataCursor> Cursor;
  int32_t LastCount = 0;
  sqlite3* Lite = nullptr;
  sqlite3_stmt* Check = nullptr;
};

TBench& Bench() {
  static TBench* B = new TBench();
  return *B;
}

void BM_QorvelVerify(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State)
    if (!B.QorvelVerify()) Fail("QORVEL finds the table unsound");
}
BENCHMARK(BM_QorvelVerify)->Unit(benchmark::kMillisecond);

void BM_SqliteIntegrityCheck(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State)
    if (!B.SqliteVerify()) Fail("SQLite finds the database unsound");
}
BENCHMARK(BM_SqliteIntegrityCheck)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
