// Parsing SQL against SQLite's sqlite3_prepare_v2 of the same text: the
// statements of the speed test (shared/bench/sqlite_speed.c, with plain "?"
// parameters and COMMIT for its transaction brackets) and one statement of
// about 10 kB (a long select list and an IN list). Our side prepares a
// statement with no database, which parses the text into its query object
// and masks table passwords; SQLite's prepare parses, resolves names and
// compiles its program, so ours doing at most as much time is the floor.
// At start both sides prepare every text and must agree on its number of
// parameters.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// --benchmark_report_aggregates_only=true and compare the medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engineerror.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel {
namespace {

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sqlite_sqlparse_bench: %s\n", What.c_str());
  std::abort();
}

const std::vector<std::string>& SpeedStatements() {
  static const std::vector<std::string> Texts = {
      "CREATE TABLE z9(a INTEGER, b INTEGER, c VARCHAR(120))",
      "INSERT INTO z1 VALUES(?,?,?)",
      "INSERT INTO z2 VALUES(?,?,?)",
      "INSERT INTO t3 VALUES(?,?,?)",
      "SELECT count(*), avg(b), sum(length(c)) FROM z1 WHERE b BETWEEN ? AND ?",
      "SELECT count(*), avg(b) FROM z1 WHERE c LIKE ?",
      "CREATE UNIQUE INDEX z1b ON z1(b)",
      "CREATE INDEX z1c ON z1(c)",
      "CREATE INDEX z2c ON z2(c DESC)",
      "CREATE INDEX t3bc ON t3(b,c)",
      "SELECT c FROM t3 WHERE a = ?",
      "UPDATE z2 SET b = b + ? WHERE a = ?",
      "UPDATE z2 SET c = c || 'x'",
      "DELETE FROM t3 WHERE a = ?",
      "COMMIT",
  };
  return Texts;
}

const std::string& LongStatement() {
  static const std::string Text = [] {
    std::string S = "SELECT a";
    for (int I = 0; I < 200; ++I) S += ", b + " + std::to_string(I) + " AS x" + std::to_string(I);
    S += " FROM z1 WHERE c LIKE 'x%' AND b IN (0";
    for (int I = 1; S.size() < 10200; ++I) S += ", " + std::to_string(I * 7);
    return S + ")";
  }();
  return Text;
}

sqlite3* OpenLite() {
  sqlite3* Lite = nullptr;
  if (sqlite3_open(":memory:", &Lite) != SQLITE_OK) Fail("sqlite3_open");
  for (const char* Sql : {"CREATE TABLE z1(a INTEGER, b INTEGER, c VARCHAR(120))",
                          "CREATE TABLE z2(a INTEGER UNIQUE, b INTEGER, c VARCHAR(120))",
                          "CREATE TABLE t3(a INTEGER UNIQUE, b INTEGER, c VARCHAR(120))", "BEGIN"})
    if (sqlite3_exec(Lite, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(Sql);
  return Lite;
}

int LitePrepare(sqlite3* Lite, const std::string& Text) {
  sqlite3_stmt* S = nullptr;
  if (sqlite3_prepare_v2(Lite, Text.c_str(), int(Text.size()), &S, nullptr) != SQLITE_OK || !S)
    Fail("sqlite prepare: " + Text + ": " + sqlite3_errmsg(Lite));
  const int Count = sqlite3_bind_parameter_count(S);
  sqlite3_finalize(S);
  return Count;
}

int OurPrepare(TQueryStatement& Statement, const std::string& Text) {
  try {
    Statement.PrepareStatement(Text.c_str(), 1, 1);
  } catch (const EQORVELEngineError& E) {
    Fail("prepare: " + Text + ": " + E.ErrorMessage);
  }
  return Statement.ParametersCount();
}

void CheckAgree(const std::vector<std::string>& Texts) {
  static bool Checked = false;
  if (Checked) return;
  sqlite3* Lite = OpenLite();
  TQueryStatement Statement(nullptr);
  for (const std::string& T : Texts)
    if (LitePrepare(Lite, T) != OurPrepare(Statement, T)) Fail("parameter counts differ: " + T);
  if (LitePrepare(Lite, LongStatement()) != OurPrepare(Statement, LongStatement())) Fail("long statement differs");
  sqlite3_close(Lite);
  Checked = true;
}

void BM_ParseSpeedStatements_Qorvel(benchmark::State& State) {
  CheckAgree(SpeedStatements());
  TQueryStatement Statement(nullptr);
  for (auto _ : State)
    for (const std::string& T : SpeedStatements()) benchmark::DoNotOptimize(OurPrepare(Statement, T));
}
void BM_ParseSpeedStatements_Sqlite(benchmark::State& State) {
  CheckAgree(SpeedStatements());
  sqlite3* Lite = OpenLite();
  for (auto _ : State)
    for (const std::string& T : SpeedStatements()) benchmark::DoNotOptimize(LitePrepare(Lite, T));
  sqlite3_close(Lite);
}
void BM_Parse10kStatement_Qorvel(benchmark::State& State) {
  CheckAgree(SpeedStatements());
  TQueryStatement Statement(nullptr);
  for (auto _ : State) benchmark::DoNotOptimize(OurPrepare(Statement, LongStatement()));
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(LongStatement().size()));
}
void BM_Parse10kStatement_Sqlite(benchmark::State& State) {
  CheckAgree(SpeedStatements());
  sqlite3* Lite = OpenLite();
  for (auto _ : State) benchmark::DoNotOptimize(LitePrepare(Lite, LongStatement()));
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(LongStatement().size()));
  sqlite3_close(Lite);
}

BENCHMARK(BM_ParseSpeedStatements_Qorvel);
BENCHMARK(BM_ParseSpeedStatements_Sqlite);
BENCHMARK(BM_Parse10kStatement_Qorvel);
BENCHMARK(BM_Parse10kStatement_Sqlite);

}  // namespace
}  // namespace qorvel
