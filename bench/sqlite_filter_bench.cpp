// Filters through the cursor against SQLite on the same 1,000,000 records,
// both held in memory: (a) equality on an indexed integer selecting 10
// records, (b) a range on an indexed integer selecting 1 %, (c) LIKE '%x%'
// on an unindexed text. For each, the time to the first record (the filter
// added, activated and its first record read; SQLite: the statement with
// LIMIT 1) and to the count (the filter's record count; SQLite: SELECT
// count(*)). Each side walks the order that answers the condition: the
// filtered column's index, physical order for the text scan, so both
// return the same first record. At start both sides' first records and
// counts are checked equal.
//
// (d) An IN list on the indexed integer at its longest: 1,000, 16,000 and
// 100,000 constants, one in ten a value of the table. Each side takes the
// text anew every time (the cursor adds, rates, activates and counts the
// filter; SQLite prepares and runs SELECT count(*)), and both counts are
// checked equal at start.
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
#include "foundation/bitmap.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace bench;

constexpr int32_t RecordCount = 1000000;

// Reversible scramble below Limit (the multiplier is prime).
int32_t Scramble(int32_t N, int32_t Limit) { return int32_t((uint64_t(N) * 2654435761ull) % uint64_t(Limit)); }

// A text of a few lowercase words; about one in nine holds an "x".
std::string Words(int32_t N) {
  static const char* const Parts[] = {"alpha", "bravo", "delta", "echo",  "golf",  "hotel", "india", "kilo", "lima",
                                      "mike",  "oscar", "papa",  "romeo", "sierra", "tango", "xray", "zulu", "juliet"};
  std::string S;
  uint32_t V = uint32_t(Scramble(N, 1 << 30));
  for (int I = 0; I < 3; ++I) {
    if (I != 0) S += ' ';
    S += Parts[V % 18];
    V /= 18;
  }
  return S;
}

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sqlite_filter_bench: %s\n", What.c_str());
  std::abort();
}

struct TQuery {
  const char* Filter;       // the cursor's filter
  const char* Index;        // the order it is walked in (empty: physical)
  const char* Where;        // SQLite's condition
};

const TQuery Queries[] = {
    {"ID = 4321", "ByID", "id = 4321"},
    {"K >= 250000 AND K < 260000", "ByK", "k >= 250000 AND k < 260000"},
    {"Name LIKE '%x%'", "", "name LIKE '%x%'"},
};

// ID IN (...) with Count constants: every tenth one a value of the table
// (each ID value stands in ten records), the rest above every value.
std::string InList(const char* Column, int32_t Count) {
  std::string S = std::string(Column) + " IN (";
  for (int32_t I = 0; I < Count; ++I) {
    if (I != 0) S += ", ";
    S += std::to_string(I % 10 == 0 ? I / 10 * 7 % 100000 : 100000 + I);
  }
  return S + ")";
}

const int32_t InListLengths[] = {1000, 16000, 100000};

struct TResult {
  int32_t Count = 0;
  int32_t FirstID = -1, FirstK = -1;
  bool operator==(const TResult&) const = default;
};

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    E->FMaxDataBufferCount = 1 << 21;
    E->FMaxDataBufferSize = 1 << 30;
    E->FMaxIndexBufferCount = 1 << 18;
    E->FMaxIndexBufferSize = 1 << 30;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    Fields = LayOutFields({{"ID", QORVEL_INTEGER}, {"K", QORVEL_INTEGER}, {"Name", QORVEL_STRING, 40}});
    GenerateTable(Db, "f", 0, Fields,
                  {FieldIndex("ByID", Fields, {1}, false), FieldIndex("ByK", Fields, {2}, false)}, RecordCount,
                  [&](int32_t N, uint8_t* D) {
                    PutIntField(D, Fields[0], N % 100000);
                    PutIntField(D, Fields[1], Scramble(N - 1, RecordCount));
                    PutTextField(D, Fields[2], Words(N));
                  });
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("f");
    Cursor->OpenCursor(false, false);
    Buffer.resize(Cursor->RecordSize());

    const std::string Path = Folder + "sqlite.db";
    if (sqlite3_open(Path.c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    Exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000;");
    Exec("CREATE TABLE f(id INTEGER, k INTEGER, name TEXT); BEGIN;");
    sqlite3_stmt* S = Prepare("INSERT INTO f VALUES(?1, ?2, ?3)");
    for (int32_t N = 1; N <= RecordCount; ++N) {
      const std::string W = Words(N);
      sqlite3_bind_int(S, 1, N % 100000);
      sqlite3_bind_int(S, 2, Scramble(N - 1, RecordCount));
      sqlite3_bind_text(S, 3, W.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(S) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec("COMMIT; CREATE INDEX byid ON f(id); CREATE INDEX byk ON f(k); ANALYZE;");
    for (const TQuery& Q : Queries) {
      const std::string Where = Q.Where;
      FirstStmt.push_back(Prepare("SELECT id, k FROM f WHERE " + Where + " LIMIT 1"));
      CountStmt.push_back(Prepare("SELECT count(*) FROM f WHERE " + Where));
    }
    // Both sides agree on every query, and the selectivities are as meant.
    for (size_t I = 0; I < std::size(Queries); ++I) {
      const TResult Ours = QorvelQuery(I, true), Theirs = SqliteQuery(I, true);
      const TResult OurFirst = QorvelQuery(I, false), TheirFirst = SqliteQuery(I, false);
      if (!(Ours == Theirs) || OurFirst.FirstID != TheirFirst.FirstID || OurFirst.FirstK != TheirFirst.FirstK)
        Fail(std::string("results differ for ") + Queries[I].Filter + ": " + std::to_string(Ours.Count) + "/" +
             std::to_string(Theirs.Count) + " first " + std::to_string(OurFirst.FirstID) + "," +
             std::to_string(OurFirst.FirstK) + " / " + std::to_string(TheirFirst.FirstID) + "," +
             std::to_string(TheirFirst.FirstK));
      std::fprintf(stderr, "%-28s %d records\n", Queries[I].Filter, Ours.Count);
    }
    for (const int32_t Length : InListLengths) {
      const int32_t Ours = QorvelInList(Length), Theirs = SqliteInList(Length);
      if (Ours != Theirs)
        Fail("IN lists of " + std::to_string(Length) + " count " + std::to_string(Ours) + " / " +
             std::to_string(Theirs));
      std::fprintf(stderr, "ID IN (%d constants)  %d records\n", Length, Ours);
    }
  }
  ~TBench() {
    for (sqlite3_stmt* S : FirstStmt) sqlite3_finalize(S);
    for (sqlite3_stmt* S : CountStmt) sqlite3_finalize(S);
    sqlite3_close(Lite);
    delete Cursor;
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  void Exec(const std::string& Sql) {
    char* Error = nullptr;
    if (sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) Fail(Sql + ": " + Error);
  }
  sqlite3_stmt* Prepare(const std::string& Sql) {
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Lite, Sql.c_str(), -1, &S, nullptr) != SQLITE_OK) Fail(Sql);
    return S;
  }
  // Count: the filter's record count; otherwise the first record.
  TResult QorvelQuery(size_t I, bool Count) {
    TDataCursor& C = *Cursor;
    const std::string Text = Queries[I].Filter;
    if (*Queries[I].Index != 0)
      C.SetIndexName(Queries[I].Index);
    else
      C.SetIndexPos(PhysicalIndexPos);
    int32_t H = 0;
    C.AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
    C.ActivateFilter(H);
    TResult R;
    if (Count) {
      R.Count = C.GetRecordCount();
    } else {
      C.SetToBegin();
      if (C.GetNextRecord(Buffer.data()) == 0) {
        R.FirstID = IntField(Buffer.data(), Fields[0]);
        R.FirstK = IntField(Buffer.data(), Fields[1]);
      }
    }
    C.DropFilter(H);
    return R;
  }
  // The IN list's count, its text taken anew.
  int32_t QorvelInList(int32_t Length) {
    TDataCursor& C = *Cursor;
    const std::string Text = InList("ID", Length);
    C.SetIndexName("ByID");
    int32_t H = 0;
    C.AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
    C.ActivateFilter(H);
    const int32_t Count = C.GetRecordCount();
    C.DropFilter(H);
    return Count;
  }
  int32_t SqliteInList(int32_t Length) {
    sqlite3_stmt* S = Prepare("SELECT count(*) FROM f WHERE " + InList("id", Length));
    const int32_t Count = sqlite3_step(S) == SQLITE_ROW ? sqlite3_column_int(S, 0) : -1;
    sqlite3_finalize(S);
    return Count;
  }
  TResult SqliteQuery(size_t I, bool Count) {
    TResult R;
    sqlite3_stmt* S = Count ? CountStmt[I] : FirstStmt[I];
    if (sqlite3_step(S) == SQLITE_ROW) {
      if (Count) {
        R.Count = sqlite3_column_int(S, 0);
      } else {
        R.FirstID = sqlite3_column_int(S, 0);
        R.FirstK = sqlite3_column_int(S, 1);
      }
    }
    sqlite3_reset(S);
    return R;
  }
  std::string Folder = BenchFolder("sqlite_filter_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  TDataCursor* Cursor = nullptr;
  std::vector<TFieldDefinition> Fields;
  std::vector<uint8_t> Buffer;
  sqlite3* Lite = nullptr;
  std::vector<sqlite3_stmt*> FirstStmt, CountStmt;
};

TBench& Bench() {
  static TBench B;
  return B;
}

void Qorvel(benchmark::State& State, size_t Query, bool Count) {
  TBench& B = Bench();
  for (auto _ : State) benchmark::DoNotOptimize(B.QorvelQuery(Query, Count));
}

void Sqlite(benchmark::State& State, size_t Query, bool Count) {
  TBench& B = Bench();
  for (auto _ : State) benchmark::DoNotOptimize(B.SqliteQuery(Query, Count));
}

void QorvelIn(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) benchmark::DoNotOptimize(B.QorvelInList(int32_t(State.range(0))));
}

void SqliteIn(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) benchmark::DoNotOptimize(B.SqliteInList(int32_t(State.range(0))));
}

// The record set's short list at its worst shape: an index walk that
// meets SparseLimit records in descending slot order inserts each at the
// front of the list (until the list goes over to the words). The same
// bits met in ascending order (appends) are the baseline; both end as
// the same set of a 1 M-record table.
void ShortList(benchmark::State& State, bool Descending) {
  const int32_t Bits = int32_t(TDataBitmap::SparseLimit);
  TDataBitmap Set;
  Set.SetBitCount(RecordCount);
  for (auto _ : State) {
    Set.ClearBits();
    for (int32_t I = 0; I < Bits; ++I) Set.SetBit(Descending ? (Bits - I) * 971 : (I + 1) * 971);
    if (Set.TotalBitsSet() != Bits) Fail("short list lost bits");
    benchmark::DoNotOptimize(Set);
  }
}
BENCHMARK_CAPTURE(ShortList, Descending, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ShortList, Ascending, false)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(Qorvel, EqualIndexed_First, 0, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sqlite, EqualIndexed_First, 0, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Qorvel, EqualIndexed_Count, 0, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sqlite, EqualIndexed_Count, 0, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Qorvel, RangeIndexed_First, 1, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sqlite, RangeIndexed_First, 1, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Qorvel, RangeIndexed_Count, 1, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Sqlite, RangeIndexed_Count, 1, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Qorvel, LikeUnindexed_First, 2, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sqlite, LikeUnindexed_First, 2, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Qorvel, LikeUnindexed_Count, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sqlite, LikeUnindexed_Count, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK(QorvelIn)->Arg(1000)->Arg(16000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteIn)->Arg(1000)->Arg(16000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
