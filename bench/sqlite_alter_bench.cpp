// Alter table against SQLite on the same 50,000 records: an integer with a
// unique index and a text of up to 20 characters with a non-unique index.
// Two alterations, each from a copy of the same files (made outside the
// timing), backups suppressed:
// - adding an integer field with a default: the cursor's AlterTable against
//   SQLite's ALTER TABLE ADD COLUMN followed by the UPDATE that writes the
//   default into every row;
// - retyping the integer to a 64-bit integer, which takes the copy: the
//   cursor's AlterTable against SQLite's recipe of creating the new table,
//   copying the rows, dropping the old one, renaming the new one and
//   creating its indexes, in one transaction.
// Both sides have 8 MB of cache. At start the results are checked: the same
// count, sum of integers and sum of the new field.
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

// Builds one set of source files, then alters a fresh copy of them for each measurement, so no
// alteration starts from the result of an earlier one. TBench owns the engine session, the folder
// and the pristine copies. Its constructor fills both tables from the same IDOf and NameOf, and
// compares the totals after each kind of alteration before anything is measured. The benchmarks
// share that one object through Bench() and go through restore, then alter. A SQLite connection
// has to be closed before its file is copied over again.
constexpr int32_t RecordCount = 50000;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sqlite_alter_bench: %s\n", What.c_str());
  std::abort();
}

// 7919 shares no factor with 50000, so N from 1 to RecordCount gives each ID from 1 to 50000 once,
// in scattered order: 1 gives 7920, 2 gives 15839, 50000 gives 1. The unique index relies on this;
// a count with a common factor would produce duplicates.
int32_t IDOf(int32_t N) { return int32_t((uint64_t(N) * 7919u) % RecordCount) + 1; }
// The remainder repeats every 9973 IDs, so 1 and 9974 both give "name 131" and each name is shared
// by five or six records. The index on it therefore cannot be unique.
std::string NameOf(int32_t ID) { return "name " + std::to_string((ID * 131) % 9973); }

// Added stays 0 on both sides after a retype, so the same comparison of all three members serves
// both alterations.
struct TTotals {
  int64_t Count = 0, IDs = 0, Added = 0;
  bool operator==(const TTotals&) const = default;
};

TFieldDefinition MakeField(uint16_t Num, const char* Name, uint8_t Type, uint16_t Size) {
  TFieldDefinition F;
  F.FieldNum = Num;
  F.FieldName = Name;
  F.DataType = Type;
  F.DataSize = Size;
  // A string's size is one more than its length: the 21 used here gives Length 20. Other types
  // keep the default Length.
  if (Type == QORVEL_STRING) F.Length = uint16_t(Size - 1);
  return F;
}

// Slots 1 and 2 are filled and slot 0 keeps its defaults. CreateTable and AlterQorvel both pass
// this list, so an alteration asks for the same two indexes the table was created with.
std::vector<TIndexDefinition> Indexes() {
  std::vector<TIndexDefinition> D(32);
  D[1].IndexName = "ByID";
  D[1].KeyUnique = 1;
  D[1].KeyFieldCount = 1;
  D[1].KeyFields[0] = 1;
  D[2].IndexName = "ByName";
  D[2].KeyFieldCount = 1;
  D[2].KeyFields[0] = 2;
  return D;
}

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    std::filesystem::create_directories(Folder + "pristine/");
    TDataEngine* E = DataEngine();
    // The buffer sizes are set before the engine is initialized and any table is opened. The 4 MB
    // for indexes and 4 MB for data together equal the cache RestoreSqlite gives SQLite.
    E->FMaxIndexBufferSize = 4 << 20;
    E->FMaxDataBufferSize = 4 << 20;
    E->FMaxBlobBufferSize = 1 << 20;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->SetPrivateDirectory(Folder);
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    CreateTable();
    // CreateTable has closed its cursor by now, so these are the finished table files.
    for (const char* Ext : {".dat", ".idx"})
      std::filesystem::copy_file(Folder + "a" + Ext, Folder + "pristine/a" + Ext);

    sqlite3* Lite = nullptr;
    if (sqlite3_open((Folder + "pristine/sqlite.db").c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    Exec(Lite, "CREATE TABLE f(id INTEGER, name TEXT); CREATE UNIQUE INDEX byid ON f(id);"
               "CREATE INDEX byname ON f(name); BEGIN;");
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Lite, "INSERT INTO f VALUES(?1, ?2)", -1, &S, nullptr) != SQLITE_OK) Fail("prepare");
    for (int32_t N = 1; N <= RecordCount; ++N) {
      const int32_t ID = IDOf(N);
      const std::string Name = NameOf(ID);
      sqlite3_bind_int(S, 1, ID);
      // SQLITE_TRANSIENT makes SQLite copy the text, since the binding outlives Name, which is
      // gone at the end of this pass.
      sqlite3_bind_text(S, 2, Name.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(S) != SQLITE_DONE) Fail("sqlite insert");
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec(Lite, "COMMIT;");
    // Closed before the first RestoreSqlite copies this file.
    sqlite3_close(Lite);

    // Each pass restores first, so the retype does not start from a table that already has the
    // added field. After adding the field, both sides should total 50000 records and 50000 * 7 =
    // 350000 in Added.
    for (const bool Retype : {false, true}) {
      RestoreQorvel();
      AlterQorvel(Retype);
      const TTotals Ours = QorvelTotals(Retype);
      sqlite3* L = RestoreSqlite();
      AlterSqlite(L, Retype);
      const TTotals Theirs = SqliteTotals(L, Retype);
      if (!(Ours == Theirs))
        Fail(std::string(Retype ? "retype" : "add field") + " results differ: " + std::to_string(Ours.Count) + "/" +
             std::to_string(Theirs.Count) + " records, " + std::to_string(Ours.Added) + "/" +
             std::to_string(Theirs.Added) + " added");
    }
  }
  // The directory is closed through the session that opened it, so that comes before the session
  // is released. The folder goes last, and the error code overload keeps a failed removal from
  // throwing out of the destructor.
  ~TBench() {
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  static void Exec(sqlite3* Lite, const std::string& Sql) {
    char* Error = nullptr;
    if (sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) Fail(Sql + ": " + Error);
  }

  void CreateTable() {
    TFieldDefinition Fields[2] = {MakeField(1, "ID", QORVEL_INTEGER, 4), MakeField(2, "Name", QORVEL_STRING, 21)};
    std::vector<TIndexDefinition> D = Indexes();
    TDataCursor C(Db, false);
    C.SetTableName("a");
    C.SetExclusive(true);
    C.CreateTable(0, 1, 0, false, "", "alter bench", 4096, 512, 0, nullptr, TByteSet{}, TByteSet{}, true, 2, Fields,
                  2, D, true);
    std::vector<uint8_t> B(C.RecordSize());
    for (int32_t N = 1; N <= RecordCount; ++N) {
      const int32_t ID = IDOf(N);
      const std::string Name = NameOf(ID);
      // B is reused for all records, so it is initialized again before the fields are put into it.
      C.InitRecord(B.data());
      C.PutField(1, B.data(), &ID, false, false);
      C.PutField(2, B.data(), Name.c_str(), false, false);
      C.AppendRecord(B.data(), false, true, false, false, false);
    }
    C.CloseCursor(false);
  }

  void RestoreQorvel() {
    for (const char* Ext : {".dat", ".idx"})
      std::filesystem::copy_file(Folder + "pristine/a" + Ext, Folder + "a" + Ext,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  // Expects RestoreQorvel to have run just before. The cursor is local, so its destruction falls
  // inside the measured time as well.
  void AlterQorvel(bool Retype) {
    TDataCursor C(Db, false);
    C.SetTableName("a");
    C.SetExclusive(true);
    std::vector<TFieldDefinition> Fields = {MakeField(1, "ID", Retype ? QORVEL_LARGEINT : QORVEL_INTEGER,
                                                      Retype ? 8 : 4),
                                            MakeField(2, "Name", QORVEL_STRING, 21)};
    if (!Retype) {
      Fields.push_back(MakeField(3, "C", QORVEL_INTEGER, 4));
      // The default is given as text and must stay equal to the 7 in AlterSqlite, or the totals
      // checked at start differ.
      Fields.back().Default = "7";
    }
    std::vector<TIndexDefinition> D = Indexes();
    C.AlterTable(0, 1, 0, false, "", "alter bench", 4096, 512, -1, nullptr, TByteSet{}, TByteSet{}, true, false,
                 false, int32_t(Fields.size()), Fields.data(), 2, D);
  }
  TTotals QorvelTotals(bool Retype) {
    TTotals T;
    TDataCursor C(Db, false);
    C.SetTableName("a");
    C.OpenCursor(false, false);
    // Sized after opening, because both alterations change the record layout.
    std::vector<uint8_t> B(C.RecordSize());
    C.SetIndexPos(PhysicalIndexPos);
    C.SetToBegin();
    while (C.GetNextRecord(B.data()) == 0) {
      ++T.Count;
      bool Blank = false;
      // The variable must match the stored type: the retyped field fills 8 bytes, the original 4.
      if (Retype) {
        int64_t ID = 0;
        C.GetField(1, B.data(), &ID, Blank);
        T.IDs += ID;
      } else {
        int32_t ID = 0, Added = 0;
        C.GetField(1, B.data(), &ID, Blank);
        C.GetField(3, B.data(), &Added, Blank);
        T.IDs += ID;
        T.Added += Added;
      }
    }
    C.CloseCursor(false);
    return T;
  }

  // Returns an open connection that the caller has to close; SqliteTotals does so itself,
  // SqliteAlter does it outside the timing.
  sqlite3* RestoreSqlite() {
    std::filesystem::copy_file(Folder + "pristine/sqlite.db", Folder + "sqlite.db",
                               std::filesystem::copy_options::overwrite_existing);
    sqlite3* Lite = nullptr;
    if (sqlite3_open((Folder + "sqlite.db").c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    // A negative cache_size is in KiB, so this is 8 MB. The setting belongs to the connection and
    // is not kept in the file, so it is repeated at every open.
    Exec(Lite, "PRAGMA cache_size=-8192;");
    return Lite;
  }
  static void AlterSqlite(sqlite3* Lite, bool Retype) {
    if (!Retype) {
      Exec(Lite, "BEGIN; ALTER TABLE f ADD COLUMN c INTEGER DEFAULT 7; UPDATE f SET c = 7; COMMIT;");
      return;
    }
    // Dropping f also drops its indexes, which frees the names byid and byname for the new ones.
    // The rename has to follow the drop, as two tables cannot both be called f.
    Exec(Lite, "BEGIN; CREATE TABLE f2(id BIGINT, name TEXT); INSERT INTO f2 SELECT CAST(id AS BIGINT), name FROM f;"
               "DROP TABLE f; ALTER TABLE f2 RENAME TO f; CREATE UNIQUE INDEX byid ON f(id);"
               "CREATE INDEX byname ON f(name); COMMIT;");
  }
  static TTotals SqliteTotals(sqlite3* Lite, bool Retype) {
    TTotals T;
    sqlite3_stmt* S = nullptr;
    // The retyped table has no column c, so a constant 0 stands in its place and the three columns
    // are read the same way in both cases.
    const char* Sql = Retype ? "SELECT count(*), sum(id), 0 FROM f" : "SELECT count(*), sum(id), sum(c) FROM f";
    if (sqlite3_prepare_v2(Lite, Sql, -1, &S, nullptr) != SQLITE_OK || sqlite3_step(S) != SQLITE_ROW)
      Fail("sqlite totals");
    T.Count = sqlite3_column_int64(S, 0);
    T.IDs = sqlite3_column_int64(S, 1);
    T.Added = sqlite3_column_int64(S, 2);
    // The statement is finalized first, because sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(S);
    sqlite3_close(Lite);
    return T;
  }

  // File names are appended directly, so the path has to end with a separator.
  std::string Folder = BenchFolder("sqlite_alter_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
};
TBench& Bench() {
  // Built on the first call and kept until the program exits. The benchmarks call this before
  // their loop, so the setup is not measured, and repeated runs reuse it.
  static TBench B;
  return B;
}

void QorvelAlter(benchmark::State& State, bool Retype) {
  TBench& B = Bench();
  for (auto _ : State) {
    State.PauseTiming();
    B.RestoreQorvel();
    State.ResumeTiming();
    B.AlterQorvel(Retype);
  }
}
void SqliteAlter(benchmark::State& State, bool Retype) {
  TBench& B = Bench();
  for (auto _ : State) {
    State.PauseTiming();
    sqlite3* Lite = B.RestoreSqlite();
    State.ResumeTiming();
    TBench::AlterSqlite(Lite, Retype);
    State.PauseTiming();
    sqlite3_close(Lite);
    // The timer must be running again before the next pass pauses it.
    State.ResumeTiming();
  }
}
// BENCHMARK registers functions that take only the State, so these wrappers fix the Retype flag.
void QorvelAddField(benchmark::State& State) { QorvelAlter(State, false); }
void SqliteAddColumnAndUpdate(benchmark::State& State) { SqliteAlter(State, false); }
void QorvelRetype(benchmark::State& State) { QorvelAlter(State, true); }
void SqliteRetypeByCopy(benchmark::State& State) { SqliteAlter(State, true); }
BENCHMARK(QorvelAddField)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteAddColumnAndUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(QorvelRetype)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteRetypeByCopy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
