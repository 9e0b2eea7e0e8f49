// The speed workloads as SQL, side by side with SQLite running the same
// statements: every statement prepared once with parameters and executed
// for each row or query (as SQLite's side prepares once), each write
// workload in one transaction (START TRANSACTION ... COMMIT against
// BEGIN ... COMMIT), plus a join, groupings (into few groups and into many)
// and a union on the same data.
// One line per workload with QORVEL's time, SQLite's time and their ratio
// (medians of the runs), in the modes of speed_bench:
//   exclusive     QORVEL's statements name their tables EXCLUSIVE; SQLite:
//                 exclusive locking, each read workload in one transaction;
//   shared        tables opened shared with strict change detection; SQLite:
//                 its default locking, one statement a transaction;
//   shared_loose  shared without change detection (not like for like);
//   durable       exclusive, every commit forced to the disk; SQLite:
//                 synchronous=FULL, journal_mode=DELETE.
// Outside durable mode QORVEL's commit writes no journal and SQLite's
// journal is kept in memory.
//
// Each run starts both engines on fresh databases and runs every workload
// in order, the two engines taking turns going first. What every read
// returned (rows, the sum of its numbers, the lengths of its texts) and what
// every write left in its table is checked equal on every run, before the
// figures are reported; AVG of integers is an integer on QORVEL's side, so
// SQLite's average is cast to one.
//
// Usage: sql_speed_bench [ROWS] [--runs R] [--only PREFIX,...]
//                        [--mode exclusive|shared|shared_loose|durable[,...]]
// (50,000 rows, 3 runs, every mode by default). --only keeps the workloads
// whose names start with a prefix and every earlier one they read from.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/speedwork.h"
#include "bench/sqlspeedwork.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace bench;

double Now() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sql_speed_bench: %s\n", What.c_str());
  std::exit(1);
}

// One prepared statement of SQLite's.
class TTheirs {
public:
  TTheirs(sqlite3* Db, const std::string& Sql) : FSql(Sql) {
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &FStatement, nullptr) != SQLITE_OK)
      Fail(Sql + ": " + sqlite3_errmsg(Db));
  }
  ~TTheirs() { sqlite3_finalize(FStatement); }
  TTheirs(const TTheirs&) = delete;
  TTheirs& operator=(const TTheirs&) = delete;
  void Run(const TParams& P, TDigest* D) {
    for (size_t I = 0; I < P.Ints.size(); ++I) sqlite3_bind_int(FStatement, int(I + 1), P.Ints[I]);
    if (P.Text) sqlite3_bind_text(FStatement, int(P.Ints.size() + 1), P.Text->c_str(), -1, SQLITE_STATIC);
    int Step;
    while ((Step = sqlite3_step(FStatement)) == SQLITE_ROW) {
      if (D == nullptr) continue;
      ++D->Rows;
      for (int C = 0; C < sqlite3_column_count(FStatement); ++C) {
        switch (sqlite3_column_type(FStatement, C)) {
          case SQLITE_NULL:
            break;
          case SQLITE_INTEGER:
            D->Sum += sqlite3_column_int64(FStatement, C);
            break;
          case SQLITE_FLOAT:
            D->Sum += int64_t(std::trunc(sqlite3_column_double(FStatement, C)));
            break;
          default:
            D->Length += sqlite3_column_bytes(FStatement, C);
        }
      }
    }
    if (Step != SQLITE_DONE) Fail(FSql + ": " + sqlite3_errmsg(sqlite3_db_handle(FStatement)));
    sqlite3_reset(FStatement);
  }

private:
  std::string FSql;
  sqlite3_stmt* FStatement = nullptr;
};

// The modes of a run (see the head of this file).
enum class TMode { Exclusive, Shared, SharedLoose, Durable };
struct TModeName {
  TMode Mode;
  const char* Name;
  const char* Title;
};
constexpr TModeName ModeNames[] = {
    {TMode::Exclusive, "exclusive", "exclusive (one transaction)"},
    {TMode::Shared, "shared", "shared, strict change detection (SQLite's default locking)"},
    {TMode::SharedLoose, "shared_loose", "shared, change detection off (not like for like)"},
    {TMode::Durable, "durable", "durable (forced flushing; SQLite synchronous=FULL, journal_mode=DELETE)"},
};

std::vector<std::string> Split(const std::string& List) {
  std::vector<std::string> Out;
  for (size_t From = 0; From <= List.size();) {
    const size_t To = std::min(List.find(',', From), List.size());
    if (To > From) Out.push_back(List.substr(From, To - From));
    From = To + 1;
  }
  return Out;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

// A workload: one statement on each side (with "{X}" where QORVEL names a
// table's opening mode), executed Times times with the parameters of the
// i-th execution, in one transaction when it writes; a write's result is
// what the check statement reads from its table afterwards.
struct TWorkload {
  const char* Name;
  std::string Ours, Theirs;
  uint32_t Times = 1;
  std::function<TParams(uint32_t)> Params = [](uint32_t) { return TParams{}; };
  bool Writes = false;
  const char* Check = nullptr;  // the table a write leaves, checked
  // Earlier workloads (name prefixes) whose tables this one reads.
  std::vector<std::string> Needs = {};
};

bool Named(const char* Name, const std::vector<std::string>& Prefixes) {
  for (const std::string& P : Prefixes)
    if (std::strncmp(Name, P.c_str(), P.size()) == 0) return true;
  return false;
}

std::string Replace(std::string Text, const std::string& What, const std::string& With) {
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + With.size()))
    Text.replace(At, What.size(), With);
  return Text;
}

std::vector<TWorkload> Workloads(uint32_t Rows) {
  auto Between = [Rows](uint32_t I) {
    const auto Low = int32_t(Swizzle(I, Rows));
    return TParams{{Low, Low + 20}};
  };
  auto Key = [Rows](uint32_t I) { return TParams{{int32_t(Swizzle(I + 1, Rows) + 1)}}; };
  const std::string Range = "SELECT COUNT(*), AVG(b), SUM(LENGTH(c)) FROM z1{X} WHERE b BETWEEN ? AND ?";
  const std::string TheirRange = "SELECT count(*), CAST(avg(b) AS INTEGER), sum(length(c)) FROM z1 WHERE b BETWEEN ?1 AND ?2";
  return {
      {"100_insert_noindex", "INSERT INTO z1{X} VALUES (?, ?, ?)", "INSERT INTO z1 VALUES (?1, ?2, ?3)", Rows,
       RowParams(Z1Row(Rows)), true, "z1"},
      {"110_insert_ordered_index", "INSERT INTO z2{X} VALUES (?, ?, ?)", "INSERT INTO z2 VALUES (?1, ?2, ?3)", Rows,
       RowParams(Z2Row(Rows)), true, "z2"},
      {"120_insert_unordered_index", "INSERT INTO t3{X} VALUES (?, ?, ?)", "INSERT INTO t3 VALUES (?1, ?2, ?3)", Rows,
       RowParams(T3Row(Rows)), true, "t3"},
      {"130_between_unindexed_x25", Range, TheirRange, 25, Between, false, nullptr, {"100"}},
      {"140_like_unindexed_x10", "SELECT COUNT(*), AVG(b) FROM z1{X} WHERE c LIKE ?",
       "SELECT count(*), CAST(avg(b) AS INTEGER) FROM z1 WHERE c LIKE ?1", 10,
       [](uint32_t I) {
         thread_local std::string P;
         P = "%" + NumberName(Swizzle(I, 1000)) + "%";
         return TParams{{}, &P};
       },
       false, nullptr, {"100"}},
      // The five builds, one statement each (Times picks the statement).
      {"150_create_index_x5", "", "", 5, {}, true, nullptr, {"100", "110", "120"}},
      {"160_between_indexed", Range, TheirRange, Rows / 5, Between, false, nullptr, {"150"}},
      {"165_point_lookup_unique", "SELECT c FROM t3{X} WHERE a = ?", "SELECT c FROM t3 WHERE a = ?1", Rows, Key, false,
       nullptr, {"150"}},
      {"170_join", "SELECT z1.c, t3.c FROM z1{X} INNER JOIN t3{X} ON z1.a = t3.a WHERE z1.b < ?",
       "SELECT z1.c, t3.c FROM z1 INNER JOIN t3 ON z1.a = t3.a WHERE z1.b < ?1", 1,
       [Rows](uint32_t) { return TParams{{int32_t(Rows / 10)}}; }, false, nullptr, {"150"}},
      {"175_group_by", "SELECT b MOD 100 AS m, COUNT(*), SUM(a) FROM z1{X} GROUP BY m",
       "SELECT b % 100, count(*), sum(a) FROM z1 GROUP BY b % 100", 1, [](uint32_t) { return TParams{}; }, false,
       nullptr, {"100"}},
      // Many small groups (four rows each): the grouping's worst shape.
      {"176_group_by_many", "SELECT a MOD " + std::to_string(Rows / 4) + " AS m, COUNT(*), SUM(b) FROM z1{X} GROUP BY m",
       "SELECT a % " + std::to_string(Rows / 4) + ", count(*), sum(b) FROM z1 GROUP BY a % " + std::to_string(Rows / 4),
       1, [](uint32_t) { return TParams{}; }, false, nullptr, {"100"}},
      {"180_union", "SELECT a FROM z1{X} UNION SELECT a FROM t3{X}", "SELECT a FROM z1 UNION SELECT a FROM t3", 1,
       [](uint32_t) { return TParams{}; }, false, nullptr, {"100", "120"}},
      {"240_update_single_rows", "UPDATE z2{X} SET b = b + ? WHERE a = ?", "UPDATE z2 SET b = b + ?1 WHERE a = ?2",
       Rows, [Rows](uint32_t I) { return TParams{{int32_t(Rows), int32_t(Swizzle(I + 1, Rows) + 1)}}; }, true, "z2",
       {"150"}},
      {"250_update_whole_table", "UPDATE z2{X} SET c = c + 'x'", "UPDATE z2 SET c = c || 'x'", 1,
       [](uint32_t) { return TParams{}; }, true, "z2", {"240"}},
      {"280_delete_single_rows", "DELETE FROM t3{X} WHERE a = ?", "DELETE FROM t3 WHERE a = ?1", Rows, Key, true, "t3",
       {"150"}},
      {"520_distinct", "SELECT DISTINCT c FROM z1{X}", "SELECT DISTINCT c FROM z1", 1,
       [](uint32_t) { return TParams{}; }, false, nullptr, {"150"}},
      // VERIFY TABLE on each table against PRAGMA integrity_check (which
      // must answer "ok"); what a verify finds is the cursor bench's check.
      {"980_verify", "", "", 1, {}, false, nullptr, {"100", "110", "120", "150"}},
  };
}

// The five index builds of 150, on both sides alike.
const char* const IndexBuilds[] = {"CREATE UNIQUE INDEX z1b ON z1 (b)", "CREATE INDEX z1c ON z1 (c)",
                                   "CREATE UNIQUE INDEX z2b ON z2 (b)", "CREATE INDEX z2c ON z2 (c DESC)",
                                   "CREATE INDEX t3bc ON t3 (b, c)"};

int Run(int argc, char** argv) {
  uint32_t Rows = 50000;
  int Runs = 3;
  std::vector<std::string> Only;
  std::vector<TMode> Modes = {TMode::Exclusive, TMode::Shared, TMode::Durable, TMode::SharedLoose};
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--runs") == 0 && I + 1 < argc) {
      Runs = std::max(1, std::atoi(argv[++I]));
    } else if (std::strcmp(argv[I], "--mode") == 0 && I + 1 < argc) {
      Modes.clear();
      for (const std::string& Name : Split(argv[++I])) {
        const auto* M = std::find_if(std::begin(ModeNames), std::end(ModeNames),
                                     [&](const TModeName& N) { return Name == N.Name; });
        if (M == std::end(ModeNames)) Fail("no mode " + Name + " (exclusive, shared, shared_loose, durable)");
        Modes.push_back(M->Mode);
      }
    } else if (std::strcmp(argv[I], "--only") == 0 && I + 1 < argc) {
      Only = Split(argv[++I]);
    } else if (std::atoi(argv[I]) > 0) {
      Rows = uint32_t(std::atoi(argv[I]));
    } else {
      Fail(std::string("usage: sql_speed_bench [ROWS] [--runs R] [--only PREFIX,...] ") +
           "[--mode exclusive|shared|shared_loose|durable[,...]]; not understood: " + argv[I]);
    }
  }
  if (Rows < 100) Fail("at least 100 rows");
  const std::string Folder = BenchFolder("sql_speed_bench");
  std::filesystem::create_directories(Folder);
  TDataEngine* E = DataEngine();
  E->FMaxDataBufferCount = 1 << 20;
  E->FMaxDataBufferSize = 1 << 30;
  E->FMaxIndexBufferCount = 1 << 16;
  E->FMaxIndexBufferSize = 1 << 30;
  E->Initialize("qorvel.lck");
  InstallDataDirectoryFactory();
  auto Session = std::make_unique<TDataSession>(DataEngine());
  Session->SetPrivateDirectory(Folder);
  const std::vector<TWorkload> Work = Workloads(Rows);
  std::vector<bool> Active(Work.size(), Only.empty());
  for (size_t W = 0; W < Work.size(); ++W)
    if (Named(Work[W].Name, Only)) Active[W] = true;
  for (size_t W = Work.size(); W-- > 0;)
    if (Active[W])
      for (size_t V = 0; V < W; ++V)
        if (Named(Work[V].Name, Work[W].Needs)) Active[V] = true;
  std::printf("%u rows, medians of %d runs (spread: lowest-highest); times in ms\n", Rows, Runs);
  for (const TMode Mode : Modes) {
    const TModeName& Info = *std::find_if(std::begin(ModeNames), std::end(ModeNames),
                                          [&](const TModeName& N) { return N.Mode == Mode; });
    const bool Exclusive = Mode == TMode::Exclusive || Mode == TMode::Durable;
    const bool Durable = Mode == TMode::Durable;
    Session->SetStrictChangeDetection(Mode == TMode::Shared);
    Session->SetForceBufferFlush(Durable);
    std::vector<std::vector<double>> Ours(Work.size()), Theirs(Work.size());
    for (int R = 0; R < Runs; ++R) {
      const std::string Run = Folder + Info.Name + std::to_string(R) + "/";
      std::filesystem::create_directories(Run);
      auto* Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("speed", Run, false, false, false));
      sqlite3* Lite = nullptr;
      if (sqlite3_open((Run + "speed.db").c_str(), &Lite) != SQLITE_OK) Fail("cannot open SQLite's database");
      auto LiteExec = [&](const std::string& Sql) {
        char* Error = nullptr;
        if (sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK)
          Fail(Sql + ": " + (Error ? Error : "?"));
      };
      auto OurExec = [&](const std::string& Sql) { TSqlStatement(Db, Sql).Run({}, nullptr); };
      LiteExec(Durable ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=MEMORY");
      LiteExec(Durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
      LiteExec("PRAGMA cache_size=-262144");
      if (Exclusive) LiteExec("PRAGMA locking_mode=EXCLUSIVE");
      for (const char* Table : {"z1", "z2", "t3"}) {
        const std::string Create = std::string("CREATE TABLE ") + Table + " (a INTEGER, b INTEGER, c VARCHAR(120))";
        OurExec(Create);
        LiteExec(Create);
      }
      for (const char* Unique : {"CREATE UNIQUE INDEX z2a ON z2 (a)", "CREATE UNIQUE INDEX t3a ON t3 (a)"}) {
        OurExec(Unique);
        LiteExec(Unique);
      }
      const std::string Mark = Exclusive ? " EXCLUSIVE" : "";
      for (size_t W = 0; W < Work.size(); ++W) {
        if (!Active[W]) continue;
        const TWorkload& K = Work[W];
        TDigest A, B;
        auto Time = [&](bool Qorvel) {
          const double T0 = Now();
          TDigest& D = Qorvel ? A : B;
          if (std::strncmp(K.Name, "150", 3) == 0) {
            for (const char* Build : IndexBuilds) Qorvel ? OurExec(Build) : LiteExec(Build);
          } else if (std::strncmp(K.Name, "980", 3) == 0) {
            if (Qorvel) {
              for (const char* Table : {"z1", "z2", "t3"}) OurExec(std::string("VERIFY TABLE ") + Table);
            } else {
              sqlite3_stmt* S = nullptr;
              if (sqlite3_prepare_v2(Lite, "PRAGMA integrity_check", -1, &S, nullptr) != SQLITE_OK ||
                  sqlite3_step(S) != SQLITE_ROW ||
                  std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(S, 0)), "ok") != 0)
                Fail("SQLite's integrity check failed");
              sqlite3_finalize(S);
            }
          } else if (Qorvel) {
            TSqlStatement S(Db, Replace(K.Ours, "{X}", Mark));
            if (K.Writes) OurExec("START TRANSACTION");
            for (uint32_t I = 0; I < K.Times; ++I) S.Run(K.Params(I), &D);
            if (K.Writes) OurExec("COMMIT");
          } else {
            // A read workload is one transaction in exclusive mode, one a
            // statement in shared mode.
            if (K.Writes || Exclusive) LiteExec("BEGIN");
            {
              TTheirs S(Lite, K.Theirs);
              for (uint32_t I = 0; I < K.Times; ++I) S.Run(K.Params(I), &D);
            }
            if (K.Writes || Exclusive) LiteExec("COMMIT");
          }
          (Qorvel ? Ours : Theirs)[W].push_back(Now() - T0);
        };
        const bool OursFirst = (R + int(W)) % 2 == 0;
        Time(OursFirst);
        Time(!OursFirst);
        if (K.Check != nullptr) {
          // What the write left: compared, not timed.
          A = B = TDigest{};
          const std::string Contents = std::string("SELECT COUNT(*), SUM(b), SUM(LENGTH(c)) FROM ") + K.Check;
          TSqlStatement(Db, Contents).Run({}, &A);
          TTheirs(Lite, Contents).Run({}, &B);
        }
        if (!(A == B)) Fail(std::string(K.Name) + ": QORVEL read " + A.Text() + ", SQLite " + B.Text());
      }
      sqlite3_close(Lite);
      Session->CloseDataDirectory(Db, false);
      std::error_code Ignored;
      std::filesystem::remove_all(Run, Ignored);
    }
    std::printf("\n%s\n%-28s %12s %17s %12s %17s %8s\n", Info.Title, "workload", "QORVEL", "spread", "SQLite",
                "spread", "ratio");
    for (size_t W = 0; W < Work.size(); ++W) {
      if (!Only.empty() && !Named(Work[W].Name, Only)) continue;
      auto Spread = [](const std::vector<double>& V) {
        char Text[64];
        std::snprintf(Text, sizeof(Text), "%.1f-%.1f", *std::min_element(V.begin(), V.end()) * 1e3,
                      *std::max_element(V.begin(), V.end()) * 1e3);
        return std::string(Text);
      };
      const double O = Median(Ours[W]) * 1e3, S = Median(Theirs[W]) * 1e3;
      std::printf("%-28s %12.3f %17s %12.3f %17s %7.2fx\n", Work[W].Name, O, Spread(Ours[W]).c_str(), S,
                  Spread(Theirs[W]).c_str(), S > 0 ? O / S : 0.0);
    }
    std::fflush(stdout);
  }
  Session.reset();
  std::error_code Ignored;
  std::filesystem::remove_all(Folder, Ignored);
  return 0;
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) {
  try {
    return qorvel::Run(argc, argv);
  } catch (const std::exception& E) {
    qorvel::Fail(E.what());
  }
}
