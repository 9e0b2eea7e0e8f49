// SQLite baseline sanity: an in-memory insert loop, so the SQLite-linked
// benchmarks have a reference figure for the machine they run on.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>

namespace {

void BM_SqliteInsertMemory(benchmark::State& State) {
  for (auto _ : State) {
    sqlite3* Db = nullptr;
    if (sqlite3_open(":memory:", &Db) != SQLITE_OK) std::abort();
    sqlite3_exec(Db, "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER); BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* Stmt = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?1, ?2)", -1, &Stmt, nullptr);
    for (int I = 0; I < 10000; ++I) {
      sqlite3_bind_int(Stmt, 1, I);
      sqlite3_bind_int(Stmt, 2, I * 7);
      if (sqlite3_step(Stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(Stmt);
    }
    sqlite3_finalize(Stmt);
    sqlite3_exec(Db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(Db);
  }
}
BENCHMARK(BM_SqliteInsertMemory)->Unit(benchmark::kMillisecond);

}  // namespace
