// Building an index over a table with records: a unique integer index and a
// non-unique 30-byte text index over 1,000,000 records, against SQLite's
// CREATE INDEX on the same rows (one transaction, synchronous off, the
// table's pages in its cache). Both sides write their index out: the engine
// flushes the table's buffers, SQLite commits. The integers come in a
// scrambled order and the texts share a long prefix, ten records per value:
// the worst shape for a build that inserts key by key.
//
// Before timing, both sides' index orders are read back and compared.
//
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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
#include "storage/indexfile.h"

namespace qorvel {
namespace {

// Sets the size of both tables and the item count each benchmark reports, so the per-second rates
// are records indexed per second.
constexpr int32_t RecordCount = 1000000;
constexpr int32_t PageSize = 4096;
// A field takes one leading byte, which the fill loop sets to 1, and then its value. With the
// integer field at 25 the flag is byte 25 and the value bytes 26 to 29, so the text field can
// start at 30 with its characters from byte 31. Moving one offset means checking the other.
constexpr uint16_t IntOffset = 25;
constexpr uint16_t TextOffset = 30;

// Unlike assert it stays active in every build, so callers can put calls with side effects, such
// as GetRecord or sqlite3_step, inside the condition.
void Check(bool Ok, const char* What) {
  if (!Ok) {
    std::fprintf(stderr, "speed_indexbuild_bench: %s\n", What);
    std::abort();
  }
}

// Sql may hold several statements separated by semicolons; sqlite3_exec runs them in order and
// stops at the first that fails, which ends the process here.
void Exec(sqlite3* Db, const char* Sql) {
  char* Error = nullptr;
  if (sqlite3_exec(Db, Sql, nullptr, nullptr, &Error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", Error != nullptr ? Error : "?");
    std::abort();
  }
}

TIndexDefinition IntIndex() {
  TIndexDefinition D;
  D.IndexName = "ByID";
  D.KeyUnique = 1;
  // Key fields go by FieldNum: 1 is ID and 2 is Name, as CreateEngineTable numbers them.
  D.KeyFields[0] = 1;
  return D;
}

TIndexDefinition TextIndex() {
  TIndexDefinition D;
  D.IndexName = "ByName";
  D.KeyUnique = 0;
  D.KeyFields[0] = 2;
  return D;
}

// Holds the same rows in an engine table and a SQLite table, and builds or drops one index at a
// time on either. Construction fills both tables and proves the two index orders equal, so the
// timed loops only have to call the Build and Drop methods.
struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    // Caches that hold the whole table and its indexes on both sides.
    E->FMaxIndexBufferCount = 1 << 20;
    E->FMaxIndexBufferSize = 1 << 30;
    E->FMaxDataBufferCount = 1 << 20;
    E->FMaxDataBufferSize = 1 << 30;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    // Filled before either table is created, since both are loaded from this one vector in the
    // same order.
    Rows = bench::IntTextRows(RecordCount);
    CreateEngineTable();
    CreateSqliteTable();
    // Both sides order the records the same way.
    for (bool Text : {false, true}) {
      // Each index is dropped again before the next is built, so the constructor leaves both
      // tables as the timed loops expect them.
      BuildEngine(Text);
      const std::vector<int32_t> Ours = EngineOrder(Text);
      DropEngine(Text);
      BuildSqlite(Text);
      const std::vector<int32_t> Theirs = SqliteOrder(Text);
      DropSqlite(Text);
      // Checked apart from the comparison below, because two equally short lists would compare
      // equal.
      Check(Ours.size() == size_t(RecordCount), "engine index misses records");
      Check(Ours == Theirs, "index orders differ");
    }
  }
  ~TBench() {
    // Teardown runs from user to owner: the cursor before its directory, the directory before the
    // session, and both databases before their folder is removed.
    delete Cursor;
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    sqlite3_close(Lite);
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }

  void CreateEngineTable() {
    TFieldDefinition Fields[2];
    Fields[0].FieldNum = 1;
    Fields[0].FieldName = "ID";
    Fields[0].DataType = QORVEL_INTEGER;
    Fields[0].DataSize = 4;
    Fields[0].Offset = IntOffset;
    Fields[1].FieldNum = 2;
    Fields[1].FieldName = "Name";
    Fields[1].DataType = QORVEL_STRING;
    Fields[1].Length = 30;
    Fields[1].DataSize = 31;
    Fields[1].Offset = TextOffset;
    std::vector<TIndexDefinition> Definitions = bench::IntTableIndexes();
    Definitions[1] = TIndexDefinition{};
    TDataTable* T = Db->CreateDataTable("t", 0, 1, 0, false, "", "", PageSize, 512, 0, 2, Fields, 0,
                                        Definitions, false, false, false);
    for (int32_t I = 0; I < RecordCount; ++I) {
      // Record numbers start at 1 while Rows starts at 0, so row 0 becomes record 1.
      TRecord* R = nullptr;
      Check(T->GetRecord(nullptr, I + 1, false, ReadAheadNone, R), "record");
      R->SetID(T->GetNextRecordID());
      uint8_t* Data = R->Data();
      Data[IntOffset] = 1;
      std::memcpy(Data + IntOffset + 1, &Rows[size_t(I)].Int, 4);
      Data[TextOffset] = 1;
      std::memcpy(Data + TextOffset + 1, Rows[size_t(I)].Text.data(), Rows[size_t(I)].Text.size());
      R->SetDirty(true);
      T->IncRecordCount();
      T->PutRecord(R);
    }
    T->FlushBuffers(false, true, true, false, false);
    // The table handle used for filling is closed here, and from then on the table is reached only
    // through the exclusive cursor opened below.
    Db->CloseDataTable(T, true, false, false, false);
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("t");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    Cursor->AddAutoPrimaryIndex();
    Cursor->FlushBuffers(true, false, true, true, false);
  }

  void CreateSqliteTable() {
    const std::string Path = Folder + "lite.db";
    Check(sqlite3_open(Path.c_str(), &Lite) == SQLITE_OK, "sqlite open");
    // A negative cache_size counts KiB, so -262144 gives 256 MiB.
    Exec(Lite, "PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;");
    Exec(Lite, "CREATE TABLE t(id INTEGER, name TEXT); BEGIN;");
    sqlite3_stmt* Insert = nullptr;
    Check(sqlite3_prepare_v2(Lite, "INSERT INTO t VALUES(?1, ?2)", -1, &Insert, nullptr) == SQLITE_OK, "prepare");
    for (const auto& Row : Rows) {
      sqlite3_bind_int(Insert, 1, Row.Int);
      // SQLITE_STATIC makes SQLite use the text in place without copying it, which holds because
      // Rows isn't changed while the statement runs.
      sqlite3_bind_text(Insert, 2, Row.Text.data(), int(Row.Text.size()), SQLITE_STATIC);
      Check(sqlite3_step(Insert) == SQLITE_DONE, "insert");
      sqlite3_reset(Insert);
    }
    sqlite3_finalize(Insert);
    Exec(Lite, "COMMIT;");
    // The table's pages in the cache, as the engine's records are.
    Exec(Lite, "SELECT count(*), sum(length(name)) FROM t;");
  }

  void BuildEngine(bool Text) {
    TIndexDefinition D = Text ? TextIndex() : IntIndex();
    Cursor->AddSecondaryIndex(D, false, false, false);
    // The flush is part of the build, so its cost falls inside the timed region, as the COMMIT
    // does in BuildSqlite.
    Cursor->FlushBuffers(true, false, true, true, false);
  }
  void DropEngine(bool Text) {
    Cursor->DeleteIndex(Text ? "ByName" : "ByID");
    Cursor->FlushBuffers(true, false, true, true, false);
  }
  void BuildSqlite(bool Text) {
    // Both kinds use the name ix, so the previous index must be dropped before the next build;
    // this is also why DropSqlite can ignore its argument.
    Exec(Lite, Text ? "BEGIN; CREATE INDEX ix ON t(name); COMMIT;" : "BEGIN; CREATE UNIQUE INDEX ix ON t(id); COMMIT;");
  }
  void DropSqlite(bool) { Exec(Lite, "DROP INDEX ix;"); }

  // The integers of the records in index order.
  std::vector<int32_t> EngineOrder(bool Text) {
    // For the text index the integers also show how records with equal names are ordered, which
    // the names alone couldn't.
    std::vector<int32_t> Order;
    Cursor->SetIndexName(Text ? "ByName" : "ByID");
    Cursor->SetToBegin();
    std::vector<uint8_t> Buffer(Cursor->RecordSize());
    while (Cursor->GetNextRecord(Buffer.data()) == 0) {
      int32_t V = 0;
      std::memcpy(&V, Buffer.data() + IntOffset + 1, 4);
      Order.push_back(V);
    }
    // Moves the cursor off the index just read, which the constructor deletes next through
    // DropEngine.
    Cursor->SetIndexPos(0);
    return Order;
  }
  std::vector<int32_t> SqliteOrder(bool Text) {
    std::vector<int32_t> Order;
    sqlite3_stmt* Select = nullptr;
    // INDEXED BY makes the prepare fail if ix can't be used, so a plain table scan and sort can't
    // stand in for the index. Ordering by rowid after name puts the ten rows of one text in
    // insertion order, and the engine's index has to agree.
    const char* Sql = Text ? "SELECT id FROM t INDEXED BY ix ORDER BY name, rowid" : "SELECT id FROM t INDEXED BY ix ORDER BY id";
    Check(sqlite3_prepare_v2(Lite, Sql, -1, &Select, nullptr) == SQLITE_OK, "select");
    while (sqlite3_step(Select) == SQLITE_ROW) Order.push_back(sqlite3_column_int(Select, 0));
    sqlite3_finalize(Select);
    return Order;
  }

  // File names are appended directly, as in Folder + "lite.db", so the path has to end with a
  // separator.
  std::string Folder = bench::BenchFolder("speed_indexbuild");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  // Owned by this struct and deleted by hand, because it must go before Db is closed.
  TDataCursor* Cursor = nullptr;
  sqlite3* Lite = nullptr;
  std::vector<bench::TIntTextRow> Rows;
};

// Built on the first call and shared by the four benchmarks. The callers fetch it before their
// timing loop, so loading the tables and comparing the orders isn't measured.
TBench& Bench() {
  static TBench B;
  return B;
}

void Engine(benchmark::State& State, bool Text) {
  TBench& B = Bench();
  for (auto _ : State) {
    B.BuildEngine(Text);
    // The drop is kept off the clock, yet has to happen in each iteration, or the next build would
    // meet an index of the same name.
    State.PauseTiming();
    B.DropEngine(Text);
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * RecordCount);
}
void Sqlite(benchmark::State& State, bool Text) {
  TBench& B = Bench();
  for (auto _ : State) {
    B.BuildSqlite(Text);
    State.PauseTiming();
    B.DropSqlite(Text);
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * RecordCount);
}

void BM_UniqueIntIndex_Engine(benchmark::State& State) { Engine(State, false); }
void BM_UniqueIntIndex_Sqlite(benchmark::State& State) { Sqlite(State, false); }
void BM_TextIndex_Engine(benchmark::State& State) { Engine(State, true); }
void BM_TextIndex_Sqlite(benchmark::State& State) { Sqlite(State, true); }

// Each benchmark drops the index it built before its iteration ends, so the four can run in any
// order or interleaved on the shared tables.
BENCHMARK(BM_UniqueIntIndex_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniqueIntIndex_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextIndex_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextIndex_Sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
