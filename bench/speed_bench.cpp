// The cursor side by side with SQLite on the workloads users compare
// embedded databases by: one line per workload with QORVEL's time, SQLite's
// time and their ratio (medians of the runs), in four modes:
//   exclusive     the tables opened exclusively; SQLite: exclusive locking,
//                 each read workload in one transaction;
//   shared        another process may open the tables, and every cached
//                 read checks for its commits (strict change detection);
//                 SQLite: its default locking, one statement a
//                 transaction, which checks for other writers at each;
//   shared_loose  shared without change detection: a cached read takes no
//                 lock or system call and never sees another process's
//                 commit, so it is no like-for-like figure (kept to show
//                 what the checks cost);
//   durable       exclusive with every commit forced to the disk; SQLite:
//                 synchronous=FULL with its rollback journal on disk.
// Outside durable mode QORVEL's commit writes no journal and SQLite's
// journal is kept in memory (journal_mode=MEMORY, synchronous=OFF).
//
// Every table is written through the cursor as a user's appends write it
// (bench/speedwork.h): unindexed ranges and LIKE through filters, indexed
// ranges through SetRange, point lookups through Find, DISTINCT by walking
// an index and reading each record, verify as VERIFY TABLE runs it (verify
// only, on the three tables that hold what SQLite's database holds at the
// end) against PRAGMA integrity_check. Inserts append into empty tables,
// updates and deletes find their rows by key, each write workload in one
// transaction, on tables of their own (the updates and deletes on copies of
// the tables as the index builds leave them). The index builds add the five
// indexes through the cursor to per-run copies of the tables as their
// inserts leave them (a shared table is reopened alone for its builds, as
// SQLite takes its write lock), and the indexed reads, updates and deletes
// that follow run on those tables. Table optimisation is not in the engine
// yet: its QORVEL side prints "pending". Each run starts SQLite on a fresh
// database and runs every workload in order; within a run the two engines
// take turns going first. Every workload's result (what a read saw, what a
// write left in its table) is checked equal on every run.
//
// Both engines get caches that hold every table (SQLite 256 MB), or with
// --cache default each its own default settings (QORVEL the engine's
// buffer limits, SQLite its default cache_size), where a large table no
// longer fits and blocks are read again.
//
// Usage: speed_bench [ROWS] [--runs R] [--only PREFIX,... [--repeat K]]
//                    [--mode exclusive|shared|shared_loose|durable[,...]]
//                    [--cache large|default]
// (50,000 rows, 3 runs and every mode by default). The growth figures run
// the inserts, lookups and updates alone at larger counts, e.g.
//   speed_bench 1000000 --only 100,110,120,165,240,250 --mode exclusive
// --only times and reports just the workloads whose names start with one of
// the prefixes ("--only 130,140"): the writes they read (the inserts that
// fill SQLite's tables, the index builds) still run on both sides,
// unreported, so that each reads what it would in a full run. --repeat runs
// each selected read workload K times a run (each time one more sample), so
// that it dominates a profile.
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
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace bench;

double Now() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

// A write workload stops the clock before it reads back what it wrote.
double StopAt = 0;
void StopClock() { StopAt = Now(); }

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "speed_bench: %s\n", What.c_str());
  std::exit(1);
}

// SQLite's side of the workloads, on its own database file.
class TLite {
public:
  TLite(const std::string& Path, uint32_t Rows, bool Exclusive, bool Durable, bool LargeCache)
      : FRows(Rows), FExclusive(Exclusive) {
    std::remove(Path.c_str());
    if (sqlite3_open(Path.c_str(), &FDb) != SQLITE_OK) Fail("cannot open " + Path);
    Exec(Durable ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=MEMORY");
    Exec(Durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    if (LargeCache) Exec("PRAGMA cache_size=-262144");
    if (Exclusive) Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("CREATE TABLE z1(a INTEGER, b INTEGER, c VARCHAR(120))");
    Exec("CREATE TABLE z2(a INTEGER UNIQUE, b INTEGER, c VARCHAR(120))");
    Exec("CREATE TABLE t3(a INTEGER UNIQUE, b INTEGER, c VARCHAR(120))");
  }
  ~TLite() { sqlite3_close(FDb); }
  TLite(const TLite&) = delete;
  TLite& operator=(const TLite&) = delete;

  void Exec(const std::string& Sql) {
    char* E = nullptr;
    if (sqlite3_exec(FDb, Sql.c_str(), nullptr, nullptr, &E) != SQLITE_OK) Fail(Sql + ": " + (E ? E : "?"));
  }
  sqlite3_stmt* Prepare(const char* Sql) {
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql, -1, &S, nullptr) != SQLITE_OK) Fail(Sql);
    return S;
  }
  // A read workload runs in one transaction in exclusive mode.
  TDigest Read(const std::function<TDigest()>& Work) {
    if (FExclusive) Exec("BEGIN");
    const TDigest D = Work();
    if (FExclusive) Exec("COMMIT");
    return D;
  }
  // The rows of an insert workload: the three values of row I.
  void Insert(const char* Table, const std::function<void(uint32_t, int32_t&, int32_t&, std::string&)>& Row) {
    Exec("BEGIN");
    sqlite3_stmt* S = Prepare((std::string("INSERT INTO ") + Table + " VALUES(?1,?2,?3)").c_str());
    int32_t A = 0, B = 0;
    std::string C;
    for (uint32_t I = 1; I <= FRows; ++I) {
      Row(I, A, B, C);
      sqlite3_bind_int(S, 1, A);
      sqlite3_bind_int(S, 2, B);
      sqlite3_bind_text(S, 3, C.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(S) != SQLITE_DONE) Fail(std::string("insert into ") + Table);
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec("COMMIT");
  }
  TDigest Between(uint32_t Times) {
    return Read([&] {
      TDigest D;
      sqlite3_stmt* S = Prepare("SELECT count(*), avg(b), sum(length(c)) FROM z1 WHERE b BETWEEN ?1 AND ?2");
      for (uint32_t I = 0; I < Times; ++I) {
        const uint32_t Low = Swizzle(I, FRows);
        sqlite3_bind_int(S, 1, int32_t(Low));
        sqlite3_bind_int(S, 2, int32_t(Low + 20));
        if (sqlite3_step(S) == SQLITE_ROW) {
          const int64_t N = sqlite3_column_int64(S, 0);
          D.Rows += N;
          D.Sum += std::llround(sqlite3_column_double(S, 1) * double(N));
          D.Length += sqlite3_column_int64(S, 2);
        }
        sqlite3_reset(S);
      }
      sqlite3_finalize(S);
      return D;
    });
  }
  TDigest Like(int Times) {
    return Read([&] {
      TDigest D;
      sqlite3_stmt* S = Prepare("SELECT count(*), avg(b) FROM z1 WHERE c LIKE ?1");
      for (int I = 0; I < Times; ++I) {
        const std::string P = "%" + NumberName(Swizzle(uint32_t(I), 1000)) + "%";
        sqlite3_bind_text(S, 1, P.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(S) == SQLITE_ROW) {
          const int64_t N = sqlite3_column_int64(S, 0);
          D.Rows += N;
          D.Sum += std::llround(sqlite3_column_double(S, 1) * double(N));
        }
        sqlite3_reset(S);
      }
      sqlite3_finalize(S);
      return D;
    });
  }
  TDigest Lookups() {
    return Read([&] {
      TDigest D;
      sqlite3_stmt* S = Prepare("SELECT c FROM t3 WHERE a = ?1");
      for (uint32_t I = 1; I <= FRows; ++I) {
        sqlite3_bind_int(S, 1, int32_t(Swizzle(I, FRows) + 1));
        if (sqlite3_step(S) == SQLITE_ROW) {
          ++D.Rows;
          D.Length += sqlite3_column_bytes(S, 0);
        }
        sqlite3_reset(S);
      }
      sqlite3_finalize(S);
      return D;
    });
  }
  // One row by key, each statement run for every row in one transaction;
  // ?2, where the statement has it, is the row count.
  void ByKey(const char* Sql) {
    Exec("BEGIN");
    sqlite3_stmt* S = Prepare(Sql);
    for (uint32_t I = 1; I <= FRows; ++I) {
      sqlite3_bind_int(S, 1, int32_t(Swizzle(I, FRows) + 1));
      if (sqlite3_bind_parameter_count(S) >= 2) sqlite3_bind_int(S, 2, int32_t(FRows));
      sqlite3_step(S);
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec("COMMIT");
  }
  TDigest Distinct() {
    return Read([&] {
      TDigest D;
      sqlite3_stmt* S = Prepare("SELECT count(*) FROM (SELECT DISTINCT c FROM z1)");
      if (sqlite3_step(S) == SQLITE_ROW) D.Rows = sqlite3_column_int64(S, 0);
      sqlite3_finalize(S);
      return D;
    });
  }
  // Rows, sum of b and of c's lengths of a whole table.
  TDigest Contents(const char* Table) {
    TDigest D;
    sqlite3_stmt* S =
        Prepare((std::string("SELECT count(*), coalesce(sum(b), 0), coalesce(sum(length(c)), 0) FROM ") + Table).c_str());
    if (sqlite3_step(S) == SQLITE_ROW) {
      D.Rows = sqlite3_column_int64(S, 0);
      D.Sum = sqlite3_column_int64(S, 1);
      D.Length = sqlite3_column_int64(S, 2);
    }
    sqlite3_finalize(S);
    return D;
  }
  // What the five indexes of 150 order, as TSpeedTables::BuiltIndexes
  // reads them.
  TDigest BuiltIndexes() {
    TDigest D;
    for (const auto& [Sql, Ranked] :
         {std::pair<const char*, bool>{"SELECT b, length(c) FROM z1 ORDER BY b", true},
          {"SELECT b, length(c) FROM z1", false},
          {"SELECT b, length(c) FROM z2 ORDER BY b", true},
          {"SELECT b, length(c) FROM z2", false},
          {"SELECT b, length(c) FROM t3 ORDER BY b, c", true}}) {
      sqlite3_stmt* S = Prepare(Sql);
      int64_t Place = 0;
      while (sqlite3_step(S) == SQLITE_ROW) {
        const int64_t B = sqlite3_column_int64(S, 0);
        ++D.Rows;
        D.Sum += Ranked ? B * Place++ : B;
        D.Length += sqlite3_column_int64(S, 1);
      }
      sqlite3_finalize(S);
    }
    return D;
  }
  bool Verify() {
    sqlite3_stmt* S = Prepare("PRAGMA integrity_check");
    const bool Ok = sqlite3_step(S) == SQLITE_ROW &&
                    std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(S, 0)), "ok") == 0;
    sqlite3_finalize(S);
    return Ok;
  }

private:
  sqlite3* FDb = nullptr;
  uint32_t FRows;
  bool FExclusive;
};

struct TWorkload {
  const char* Name;
  // QORVEL's side (none: pending) and SQLite's; each returns what it read.
  std::function<TDigest()> Qorvel;
  std::function<TDigest()> Sqlite;
  bool Compare = true;  // the digests must be equal
  // The earlier writes (name prefixes) whose tables this one reads: run
  // untimed under --only when it is selected.
  std::vector<std::string> Needs = {};
  // Reads only: may run again on the same tables (--repeat).
  bool Reads = false;
};

bool Named(const char* Name, const std::vector<std::string>& Prefixes) {
  for (const std::string& P : Prefixes)
    if (std::strncmp(Name, P.c_str(), P.size()) == 0) return true;
  return false;
}

// Which workloads run: all, or those selected and every write they need,
// through the needs of the needed ones.
std::vector<bool> ToRun(const std::vector<TWorkload>& Work, const std::vector<std::string>& Only) {
  std::vector<bool> Run(Work.size(), Only.empty());
  for (size_t W = 0; W < Work.size(); ++W)
    if (Named(Work[W].Name, Only)) Run[W] = true;
  for (size_t W = Work.size(); W-- > 0;)
    if (Run[W])
      for (size_t V = 0; V < W; ++V)
        if (Named(Work[V].Name, Work[W].Needs)) Run[V] = true;
  return Run;
}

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
const TModeName& NameOf(TMode Mode) {
  return *std::find_if(std::begin(ModeNames), std::end(ModeNames), [&](const TModeName& N) { return N.Mode == Mode; });
}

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

int Run(int argc, char** argv) {
  uint32_t Rows = 50000;
  int Runs = 3;
  std::vector<std::string> Only;
  int Repeat = 1;
  bool LargeCache = true;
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
    } else if (std::strcmp(argv[I], "--cache") == 0 && I + 1 < argc) {
      const std::string Cache = argv[++I];
      if (Cache != "large" && Cache != "default") Fail("no cache setting " + Cache + " (large, default)");
      LargeCache = Cache == "large";
    } else if (std::strcmp(argv[I], "--repeat") == 0 && I + 1 < argc) {
      Repeat = std::max(1, std::atoi(argv[++I]));
    } else if (std::strcmp(argv[I], "--only") == 0 && I + 1 < argc) {
      Only = Split(argv[++I]);
    } else if (std::atoi(argv[I]) > 0)
      Rows = uint32_t(std::atoi(argv[I]));
    else
      Fail(std::string("usage: speed_bench [ROWS] [--runs R] [--only PREFIX,... [--repeat K]] ") +
           "[--mode exclusive|shared|shared_loose|durable[,...]] [--cache large|default]; not understood: " + argv[I]);
  }
  if (Rows < 100) Fail("at least 100 rows");
  const std::string Folder = BenchFolder("speed_bench");
  std::filesystem::create_directories(Folder);
  TDataEngine* E = DataEngine();
  if (LargeCache) {
    E->FMaxDataBufferCount = 1 << 20;
    E->FMaxDataBufferSize = 1 << 30;
    E->FMaxIndexBufferCount = 1 << 16;
    E->FMaxIndexBufferSize = 1 << 30;
  }
  E->Initialize("qorvel.lck");
  InstallDataDirectoryFactory();
  int Status = 0;
  {
    auto Session = std::make_unique<TDataSession>(DataEngine());
    auto* Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("speed", Folder, false, false, false));
    {
      TSpeedTables Tables(Db, Rows);
      if (Repeat > 1)
        std::printf("%u rows, medians of %d runs x %d repeats of the selected reads; times in ms\n", Rows, Runs,
                    Repeat);
      else
        std::printf("%u rows, medians of %d runs (spread: lowest-highest); times in ms\n", Rows, Runs);
      if (!LargeCache) std::printf("each engine at its default cache settings\n");
      for (const TMode Mode : Modes) {
        const bool Exclusive = Mode == TMode::Exclusive || Mode == TMode::Durable;
        const bool Durable = Mode == TMode::Durable;
        Session->SetStrictChangeDetection(Mode == TMode::Shared);
        Session->SetForceBufferFlush(Durable);
        Tables.Open(Exclusive);
        std::unique_ptr<TLite> Lite;
        const uint32_t Q = Rows / 5;
        const TRowValues Row100 = Z1Row(Rows), Row110 = Z2Row(Rows), Row120 = T3Row(Rows);
        const std::vector<TWorkload> Work = {
            {"100_insert_noindex",
             [&] {
               Tables.Insert(Tables.W1(), Row100);
               StopClock();
               return Tables.Contents(Tables.W1());
             },
             [&] {
               Lite->Insert("z1", Row100);
               StopClock();
               return Lite->Contents("z1");
             },
             true, {}},
            {"110_insert_ordered_index",
             [&] {
               Tables.Insert(Tables.W2(), Row110);
               StopClock();
               return Tables.Contents(Tables.W2());
             },
             [&] {
               Lite->Insert("z2", Row110);
               StopClock();
               return Lite->Contents("z2");
             },
             true, {}},
            {"120_insert_unordered_index",
             [&] {
               Tables.Insert(Tables.W3(), Row120);
               StopClock();
               return Tables.Contents(Tables.W3());
             },
             [&] {
               Lite->Insert("t3", Row120);
               StopClock();
               return Lite->Contents("t3");
             },
             true, {}},
            {"130_between_unindexed_x25", [&] { return Tables.BetweenUnindexed(25); },
             [&] { return Lite->Between(25); }, true, {"100"}, true},
            {"140_like_unindexed_x10", [&] { return Tables.LikeUnindexed(10); }, [&] { return Lite->Like(10); }, true, {"100"}, true},
            {"150_create_index_x5",
             [&] {
               Tables.BuildIndexes();
               StopClock();
               return Tables.BuiltIndexes();
             },
             [&] {
               Lite->Exec("CREATE UNIQUE INDEX z1b ON z1(b)");
               Lite->Exec("CREATE INDEX z1c ON z1(c)");
               Lite->Exec("CREATE UNIQUE INDEX z2b ON z2(b)");
               Lite->Exec("CREATE INDEX z2c ON z2(c DESC)");
               Lite->Exec("CREATE INDEX t3bc ON t3(b,c)");
               StopClock();
               return Lite->BuiltIndexes();
             },
             true, {"100", "110", "120"}},
            {"160_between_indexed", [&] { return Tables.BetweenIndexed(Tables.I1(), Q); },
             [&] { return Lite->Between(Q); }, true, {"150"}, true},
            {"165_point_lookup_unique", [&] { return Tables.PointLookups(Tables.U3()); },
             [&] { return Lite->Lookups(); }, true, {"150"}, true},
            {"240_update_single_rows",
             [&] {
               Tables.UpdateByKey(Tables.U2());
               StopClock();
               return Tables.Contents(Tables.U2());
             },
             [&] {
               Lite->ByKey("UPDATE z2 SET b = b + ?2 WHERE a = ?1");
               StopClock();
               return Lite->Contents("z2");
             },
             true, {"110", "150"}},
            {"250_update_whole_table",
             [&] {
               Tables.UpdateAll(Tables.U2());
               StopClock();
               return Tables.Contents(Tables.U2());
             },
             [&] {
               Lite->Exec("BEGIN");
               Lite->Exec("UPDATE z2 SET c = c || 'x'");
               Lite->Exec("COMMIT");
               StopClock();
               return Lite->Contents("z2");
             },
             true, {"110", "150", "240"}},
            {"280_delete_single_rows",
             [&] {
               Tables.DeleteByKey(Tables.U3());
               StopClock();
               return Tables.Contents(Tables.U3());
             },
             [&] {
               Lite->ByKey("DELETE FROM t3 WHERE a = ?1");
               StopClock();
               return Lite->Contents("t3");
             },
             true, {"120", "150"}},
            {"520_distinct", [&] { return Tables.Distinct(Tables.I1()); }, [&] { return Lite->Distinct(); }, true, {"150"}, true},
            {"200_optimize", nullptr,
             [&] {
               Lite->Exec("VACUUM");
               return TDigest{};
             }},
            {"980_verify",
             [&] {
               std::string Fault;
               const TDigest D = Tables.Verify(&Fault, true);
               if (!Fault.empty()) Fail("verify: " + Fault);
               return D;
             },
             [&] {
               if (!Lite->Verify()) Fail("SQLite's integrity check failed");
               return TDigest{};
             },
             false},
        };
        std::vector<std::vector<double>> Ours(Work.size()), Theirs(Work.size());
        const std::vector<bool> Active = ToRun(Work, Only);
        for (int R = 0; R < Runs; ++R) {
          Lite = std::make_unique<TLite>(Folder + "speed.db", Rows, Exclusive, Durable, LargeCache);
          Tables.PrepareWrites("_" + std::string(NameOf(Mode).Name) + "_" + std::to_string(R));
          for (size_t W = 0; W < Work.size(); ++W) {
            if (!Active[W]) continue;
            TDigest A, B;
            auto TimeOurs = [&] {
              StopAt = 0;
              const double T0 = Now();
              A = Work[W].Qorvel();
              Ours[W].push_back((StopAt != 0 ? StopAt : Now()) - T0);
            };
            auto TimeTheirs = [&] {
              StopAt = 0;
              const double T0 = Now();
              B = Work[W].Sqlite();
              Theirs[W].push_back((StopAt != 0 ? StopAt : Now()) - T0);
            };
            const int Times = Work[W].Reads && Named(Work[W].Name, Only) ? Repeat : 1;
            for (int T = 0; T < Times; ++T) {
              const bool OursFirst = (R + int(W) + T) % 2 == 0;
              if (Work[W].Qorvel && OursFirst) TimeOurs();
              TimeTheirs();
              if (Work[W].Qorvel && !OursFirst) TimeOurs();
              if (Work[W].Qorvel && Work[W].Compare && !(A == B))
                Fail(std::string(Work[W].Name) + ": QORVEL read " + A.Text() + ", SQLite " + B.Text());
            }
          }
          Lite.reset();
          Tables.CloseWrites();
        }
        std::printf("\n%s\n%-28s %12s %17s %12s %17s %8s\n", NameOf(Mode).Title, "workload", "QORVEL", "spread",
                    "SQLite", "spread", "ratio");
        auto Spread = [](const std::vector<double>& V) {
          char Text[64];
          std::snprintf(Text, sizeof(Text), "%.1f-%.1f", *std::min_element(V.begin(), V.end()) * 1e3,
                        *std::max_element(V.begin(), V.end()) * 1e3);
          return std::string(Text);
        };
        for (size_t W = 0; W < Work.size(); ++W) {
          if (!Only.empty() && !Named(Work[W].Name, Only)) continue;
          const double S = Median(Theirs[W]) * 1e3;
          if (!Work[W].Qorvel) {
            std::printf("%-28s %12s %17s %12.3f %17s %8s\n", Work[W].Name, "pending", "", S, Spread(Theirs[W]).c_str(),
                        "-");
            continue;
          }
          const double O = Median(Ours[W]) * 1e3;
          std::printf("%-28s %12.3f %17s %12.3f %17s %7.2fx\n", Work[W].Name, O, Spread(Ours[W]).c_str(), S,
                      Spread(Theirs[W]).c_str(), S > 0 ? O / S : 0.0);
        }
        std::fflush(stdout);
      }
    }
    Session->CloseDataDirectory(Db, false);
  }
  std::error_code Ignored;
  std::filesystem::remove_all(Folder, Ignored);
  return Status;
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) { return qorvel::Run(argc, argv); }
