// The main job's speed run: a scratch database in a temporary folder, the
// workload tables written into it, a short form of the workloads through
// the cursor (appends, filters, index builds, ranges, finds, updates and
// deletes by key, an index walk and the B-tree check), then the same as SQL
// through the statement handle (with a join, a grouping and a union), every
// answer and every written table checked against what the rows must be,
// one line per workload with its time and rate; the folder is removed at
// the end.
// Exits with 1 when an answer is wrong or the engine fails.
//
// Usage: qorvelspeed [ROWS]   (5,000 rows by default)
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/speedwork.h"
#include "bench/sqlspeedwork.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace bench;

double Now() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

// What the workloads must read from the rows the tables were written with.
struct TExpected {
  TDigest Between, Like, Indexed, Lookups, Distinct, Built150;
  TDigest Insert100, Insert110, Insert120, Update240, Update250, Delete280;
  // Only the SQL run has these.
  TDigest Join, Group, Union;
};

TExpected Expect(uint32_t Rows, int BetweenTimes, int LikeTimes, uint32_t IndexedTimes) {
  TExpected E;
  // z1: row I holds a = x, b = I, c = the name of x.
  auto Range = [&](uint32_t Times, TDigest& D) {
    for (uint32_t Q = 0; Q < Times; ++Q) {
      const uint32_t Low = Swizzle(Q, Rows);
      for (uint32_t B = std::max<uint32_t>(Low, 1); B <= Low + 20 && B <= Rows; ++B) {
        ++D.Rows;
        D.Sum += B;
        D.Length += int64_t(std::min<size_t>(NumberName(Swizzle(B, Rows)).size(), 120));
      }
    }
  };
  Range(uint32_t(BetweenTimes), E.Between);
  Range(IndexedTimes, E.Indexed);
  std::set<std::string> Names;
  for (uint32_t I = 1; I <= Rows; ++I) Names.insert(NumberName(Swizzle(I, Rows)).substr(0, 120));
  E.Distinct.Rows = int64_t(Names.size());
  for (int Q = 0; Q < LikeTimes; ++Q) {
    const std::string Part = NumberName(Swizzle(uint32_t(Q), 1000));
    for (uint32_t I = 1; I <= Rows; ++I) {
      if (NumberName(Swizzle(I, Rows)).substr(0, 120).find(Part) == std::string::npos) continue;
      ++E.Like.Rows;
      E.Like.Sum += I;
    }
  }
  // t3: a = x + 1 for every row, c = the name of the row number.
  for (uint32_t I = 1; I <= Rows; ++I) {
    ++E.Lookups.Rows;
    E.Lookups.Length += int64_t(std::min<size_t>(NumberName(I).size(), 120));
  }
  // The inserts write the rows of z1, z2 and t3.
  for (uint32_t I = 1; I <= Rows; ++I) {
    const uint32_t X = Swizzle(I, Rows);
    const int64_t Name = int64_t(std::min<size_t>(NumberName(X).size(), 120));
    E.Insert100.Rows++, E.Insert100.Sum += I, E.Insert100.Length += Name;
    E.Insert110.Rows++, E.Insert110.Sum += X, E.Insert110.Length += Name;
    E.Insert120.Rows++, E.Insert120.Sum += I;
    E.Insert120.Length += int64_t(std::min<size_t>(NumberName(I).size(), 120));
  }
  // The five index builds: every row once in each index, b weighted by its
  // place in the three indexes led by b.
  auto Built = [&](std::vector<std::pair<int64_t, int64_t>> BLength, bool Ranked) {
    std::sort(BLength.begin(), BLength.end());
    for (size_t P = 0; P < BLength.size(); ++P) {
      ++E.Built150.Rows;
      E.Built150.Sum += Ranked ? BLength[P].first * int64_t(P) : BLength[P].first;
      E.Built150.Length += BLength[P].second;
    }
  };
  std::vector<std::pair<int64_t, int64_t>> Z1Rows, Z2Rows, T3Rows;
  for (uint32_t I = 1; I <= Rows; ++I) {
    const uint32_t X = Swizzle(I, Rows);
    const int64_t Name = int64_t(std::min<size_t>(NumberName(X).size(), 120));
    Z1Rows.emplace_back(I, Name);
    Z2Rows.emplace_back(X, Name);
    T3Rows.emplace_back(I, int64_t(std::min<size_t>(NumberName(I).size(), 120)));
  }
  Built(Z1Rows, true);
  Built(Z1Rows, false);
  Built(Z2Rows, true);
  Built(Z2Rows, false);
  Built(T3Rows, true);
  // b = b + Rows by every a; every b was below Rows, so no new b is taken
  // (b is unique); then every c gets an "x".
  std::vector<int64_t> B(Rows + 1);
  for (uint32_t A = 1; A <= Rows; ++A) B[A] = int64_t(Swizzle(A, Rows)) + Rows;
  E.Update240 = E.Insert110;
  E.Update240.Sum = 0;
  for (uint32_t A = 1; A <= Rows; ++A) E.Update240.Sum += B[A];
  E.Update250 = E.Update240;
  for (uint32_t A = 1; A <= Rows; ++A)
    if (NumberName(Swizzle(A, Rows)).size() < 120) ++E.Update250.Length;
  // Deleting by every a = x + 1 leaves the rows no x reached.
  std::vector<bool> Gone(size_t(Rows) + 2, false);
  for (uint32_t I = 1; I <= Rows; ++I) Gone[Swizzle(I, Rows) + 1] = true;
  for (uint32_t I = 1; I <= Rows; ++I) {
    // t3's row I holds a = x + 1 with x = Swizzle(I).
    if (Gone[Swizzle(I, Rows) + 1]) continue;
    E.Delete280.Rows++, E.Delete280.Sum += I;
    E.Delete280.Length += int64_t(std::min<size_t>(NumberName(I).size(), 120));
  }
  // z1 joined to t3 on a for b below Rows / 10: z1's row I (a = x) meets
  // the t3 row whose a is x, when there is one; both c are read.
  std::vector<uint32_t> T3RowOf(size_t(Rows) + 2, 0);
  for (uint32_t J = 1; J <= Rows; ++J) T3RowOf[Swizzle(J, Rows) + 1] = J;
  for (uint32_t I = 1; I < Rows / 10; ++I) {
    const uint32_t X = Swizzle(I, Rows);
    if (X < 1 || T3RowOf[X] == 0) continue;
    ++E.Join.Rows;
    E.Join.Length += int64_t(std::min<size_t>(NumberName(X).size(), 120));
    E.Join.Length += int64_t(std::min<size_t>(NumberName(T3RowOf[X]).size(), 120));
  }
  // Grouped by b MOD 100: one row per remainder with the remainder, the
  // count and the sum of a.
  std::vector<bool> Seen(100, false);
  for (uint32_t I = 1; I <= Rows; ++I) {
    if (!Seen[I % 100]) ++E.Group.Rows, E.Group.Sum += I % 100;
    Seen[I % 100] = true;
    E.Group.Sum += 1 + int64_t(Swizzle(I, Rows));
  }
  // z1's a (0 to Rows - 1) with t3's (1 to Rows): 0 to Rows once each.
  E.Union.Rows = int64_t(Rows) + 1;
  E.Union.Sum = int64_t(Rows) * (int64_t(Rows) + 1) / 2;
  return E;
}

int Run(int argc, char** argv) {
  uint32_t Rows = 5000;
  if (argc > 1) {
    char* End = nullptr;
    const long N = std::strtol(argv[1], &End, 10);
    if (End == argv[1] || *End != '\0' || N < 100 || N > 10000000) {
      std::fprintf(stderr, "usage: qorvelspeed [ROWS]  (100 to 10,000,000 rows)\n");
      return 2;
    }
    Rows = uint32_t(N);
  }
  const char* Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/qorvelspeed.XXXXXX";
  if (mkdtemp(Template.data()) == nullptr) {
    std::fprintf(stderr, "qorvelspeed: cannot create a scratch folder under %s\n", Base && *Base ? Base : "/tmp");
    return 1;
  }
  const std::string Folder = Template + "/";
  int Status = 0;
  try {
    TDataEngine* E = DataEngine();
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    auto Session = std::make_unique<TDataSession>(DataEngine());
    auto* Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("speed", Folder, false, false, false));
    {
      const int BetweenTimes = 25, LikeTimes = 10;
      const uint32_t IndexedTimes = Rows / 5;
      const TExpected Want = Expect(Rows, BetweenTimes, LikeTimes, IndexedTimes);
      std::printf("speed run: %u rows in %s\n", Rows, Folder.c_str());
      auto Line = [&](const char* Name, double Seconds, int64_t Count, const char* Unit, bool Ok) {
        std::printf("%-28s %10.3f ms %12.0f %s/s  %s\n", Name, Seconds * 1e3, Seconds > 0 ? double(Count) / Seconds : 0.0,
                    Unit, Ok ? "ok" : "WRONG");
        if (!Ok) Status = 1;
      };
      double T0 = Now();
      TSpeedTables Tables(Db, Rows);
      Line("write_tables", Now() - T0, int64_t(Rows) * 4, "rows", true);
      for (const bool Exclusive : {true, false}) {
        Tables.Open(Exclusive);
        std::printf("%s\n", Exclusive ? "exclusive" : "shared");
        auto Work = [&](const char* Name, const std::function<TDigest()>& F, const TDigest& Expected,
                        int64_t Count, const char* Unit) {
          const double Start = Now();
          const TDigest Got = F();
          const double Seconds = Now() - Start;
          const bool Ok = Got == Expected;
          Line(Name, Seconds, Count, Unit, Ok);
          if (!Ok) std::printf("  read %s, wrote %s\n", Got.Text().c_str(), Expected.Text().c_str());
        };
        Tables.PrepareWrites(Exclusive ? "_x" : "_s");
        auto Write = [&](const char* Name, const std::function<void()>& F, TDataCursor& Table,
                         const TDigest& Expected, int64_t Count, const char* Unit) {
          Work(Name, [&] {
            F();
            return Tables.Contents(Table);
          }, Expected, Count, Unit);
        };
        using TRow = std::function<void(uint32_t, int32_t&, int32_t&, std::string&)>;
        const TRow Row100 = [&](uint32_t I, int32_t& A, int32_t& B, std::string& C) {
          const uint32_t X = Swizzle(I, Rows);
          A = int32_t(X), B = int32_t(I), C = NumberName(X);
        };
        const TRow Row110 = [&](uint32_t I, int32_t& A, int32_t& B, std::string& C) {
          const uint32_t X = Swizzle(I, Rows);
          A = int32_t(I), B = int32_t(X), C = NumberName(X);
        };
        const TRow Row120 = [&](uint32_t I, int32_t& A, int32_t& B, std::string& C) {
          A = int32_t(Swizzle(I, Rows) + 1), B = int32_t(I), C = NumberName(I);
        };
        Write("100_insert_noindex", [&] { Tables.Insert(Tables.W1(), Row100); }, Tables.W1(), Want.Insert100, Rows,
              "rows");
        Write("110_insert_ordered_index", [&] { Tables.Insert(Tables.W2(), Row110); }, Tables.W2(), Want.Insert110,
              Rows, "rows");
        Write("120_insert_unordered_index", [&] { Tables.Insert(Tables.W3(), Row120); }, Tables.W3(),
              Want.Insert120, Rows, "rows");
        Work("130_between_unindexed_x25", [&] { return Tables.BetweenUnindexed(BetweenTimes); }, Want.Between,
             BetweenTimes, "queries");
        Work("140_like_unindexed_x10", [&] { return Tables.LikeUnindexed(LikeTimes); }, Want.Like, LikeTimes,
             "queries");
        Work("150_create_index_x5", [&] {
          Tables.BuildIndexes();
          return Tables.BuiltIndexes();
        }, Want.Built150, int64_t(Rows) * 5, "keys");
        Work("160_between_indexed", [&] { return Tables.BetweenIndexed(Tables.I1(), IndexedTimes); }, Want.Indexed,
             IndexedTimes, "queries");
        Work("165_point_lookup_unique", [&] { return Tables.PointLookups(Tables.U3()); }, Want.Lookups, Rows,
             "finds");
        Write("240_update_single_rows", [&] { Tables.UpdateByKey(Tables.U2()); }, Tables.U2(), Want.Update240, Rows,
              "rows");
        Write("250_update_whole_table", [&] { Tables.UpdateAll(Tables.U2()); }, Tables.U2(), Want.Update250, Rows,
              "rows");
        Write("280_delete_single_rows", [&] { Tables.DeleteByKey(Tables.U3()); }, Tables.U3(), Want.Delete280, Rows,
              "rows");
        Work("520_distinct", [&] { return Tables.Distinct(Tables.I1()); }, Want.Distinct, Rows, "rows");
        std::string Fault;
        T0 = Now();
        const TDigest Verified = Tables.Verify(&Fault);
        const TDigest Expected = Tables.ExpectedVerify();
        const bool Sound = Fault.empty() && Verified == Expected;
        Line("980_verify", Now() - T0, Verified.Sum, "records", Sound);
        if (!Fault.empty()) std::printf("  %s\n", Fault.c_str());
        if (!(Verified == Expected)) std::printf("  tables/records %s, expected %s\n", Verified.Text().c_str(), Expected.Text().c_str());
        Tables.CloseWrites();
      }
      Tables.Close();
      // The same workloads as SQL through the statement handle, on tables
      // the statements create in a folder of their own, each statement
      // prepared once with parameters and each write in one transaction.
      for (const bool Exclusive : {true, false}) {
        const std::string Place = Folder + (Exclusive ? "sql_x/" : "sql_s/");
        std::filesystem::create_directories(Place);
        auto* Sql = static_cast<TDataDirectory*>(
            Session->OpenDataDirectory(Exclusive ? "speed_x" : "speed_s", Place, false, false, false));
        std::printf("SQL, %s\n", Exclusive ? "exclusive" : "shared");
        // Table names take the opening mode ("z1 EXCLUSIVE").
        auto Opened = [&](const std::string& Text) {
          std::string Out;
          for (const char Ch : Text) Out += Ch == '~' ? (Exclusive ? std::string(" EXCLUSIVE") : std::string()) : std::string(1, Ch);
          return Out;
        };
        auto Exec = [&](const std::string& Text) { TSqlStatement(Sql, Text).Run({}, nullptr); };
        auto Read = [&](const std::string& Text) {
          TDigest D;
          TSqlStatement(Sql, Opened(Text)).Run({}, &D);
          return D;
        };
        // A statement run Times times with the parameters of the i-th run.
        auto Many = [&](const std::string& Text, uint32_t Times, const std::function<TParams(uint32_t)>& Params,
                        bool Writes) {
          TDigest D;
          TSqlStatement S(Sql, Opened(Text));
          if (Writes) Exec("START TRANSACTION");
          for (uint32_t I = 0; I < Times; ++I) S.Run(Params(I), &D);
          if (Writes) Exec("COMMIT");
          return D;
        };
        auto Work = [&](const char* Name, const std::function<TDigest()>& F, const TDigest& Expected, int64_t Count,
                        const char* Unit) {
          const double Start = Now();
          const TDigest Got = F();
          const double Seconds = Now() - Start;
          Line(Name, Seconds, Count, Unit, Got == Expected);
          if (!(Got == Expected)) std::printf("  read %s, wrote %s\n", Got.Text().c_str(), Expected.Text().c_str());
        };
        for (const char* Table : {"z1", "z2", "t3"})
          Exec(std::string("CREATE TABLE ") + Table + " (a INTEGER, b INTEGER, c VARCHAR(120))");
        Exec("CREATE UNIQUE INDEX z2a ON z2 (a)");
        Exec("CREATE UNIQUE INDEX t3a ON t3 (a)");
        auto Insert = [&](const char* Table, const TRowValues& Row) {
          Many(std::string("INSERT INTO ") + Table + "~ VALUES (?, ?, ?)", Rows, RowParams(Row), true);
          return Read(std::string("SELECT b, c FROM ") + Table + "~");
        };
        auto Between = [&](uint32_t I) {
          const auto Low = int32_t(Swizzle(I, Rows));
          return TParams{{Low, Low + 20}};
        };
        auto Key = [&](uint32_t I) { return TParams{{int32_t(Swizzle(I + 1, Rows) + 1)}}; };
        Work("100_insert_noindex", [&] { return Insert("z1", Z1Row(Rows)); }, Want.Insert100, Rows, "rows");
        Work("110_insert_ordered_index", [&] { return Insert("z2", Z2Row(Rows)); }, Want.Insert110, Rows, "rows");
        Work("120_insert_unordered_index", [&] { return Insert("t3", T3Row(Rows)); }, Want.Insert120, Rows, "rows");
        const char* const Range = "SELECT b, c FROM z1~ WHERE b BETWEEN ? AND ?";
        Work("130_between_unindexed_x25", [&] { return Many(Range, BetweenTimes, Between, false); }, Want.Between,
             BetweenTimes, "queries");
        Work("140_like_unindexed_x10", [&] {
          std::string Pattern;
          return Many("SELECT b FROM z1~ WHERE c LIKE ?", LikeTimes, [&](uint32_t I) {
            Pattern = "%" + NumberName(Swizzle(I, 1000)) + "%";
            return TParams{{}, &Pattern};
          }, false);
        }, Want.Like, LikeTimes, "queries");
        // The indexes are checked by the reads, updates and deletes that use
        // them.
        T0 = Now();
        for (const char* Build : {"CREATE UNIQUE INDEX z1b ON z1 (b)", "CREATE INDEX z1c ON z1 (c)",
                                  "CREATE UNIQUE INDEX z2b ON z2 (b)", "CREATE INDEX z2c ON z2 (c DESC)",
                                  "CREATE INDEX t3bc ON t3 (b, c)"})
          Exec(Build);
        Line("150_create_index_x5", Now() - T0, int64_t(Rows) * 5, "keys", true);
        Work("160_between_indexed", [&] { return Many(Range, IndexedTimes, Between, false); }, Want.Indexed,
             IndexedTimes, "queries");
        Work("165_point_lookup_unique", [&] { return Many("SELECT c FROM t3~ WHERE a = ?", Rows, Key, false); },
             Want.Lookups, Rows, "finds");
        Work("170_join", [&] {
          return Many("SELECT z1.c, t3.c FROM z1~ INNER JOIN t3~ ON z1.a = t3.a WHERE z1.b < ?", 1,
                      [&](uint32_t) { return TParams{{int32_t(Rows / 10)}}; }, false);
        }, Want.Join, 1, "queries");
        Work("175_group_by", [&] { return Read("SELECT b MOD 100 AS m, COUNT(*), SUM(a) FROM z1~ GROUP BY m"); },
             Want.Group, 1, "queries");
        Work("180_union", [&] { return Read("SELECT a FROM z1~ UNION SELECT a FROM t3~"); }, Want.Union, 1,
             "queries");
        Work("240_update_single_rows", [&] {
          Many("UPDATE z2~ SET b = b + ? WHERE a = ?", Rows,
               [&](uint32_t I) { return TParams{{int32_t(Rows), int32_t(Swizzle(I + 1, Rows) + 1)}}; }, true);
          return Read("SELECT b, c FROM z2~");
        }, Want.Update240, Rows, "rows");
        Work("250_update_whole_table", [&] {
          Many("UPDATE z2~ SET c = c + 'x'", 1, [](uint32_t) { return TParams{}; }, true);
          return Read("SELECT b, c FROM z2~");
        }, Want.Update250, Rows, "rows");
        Work("280_delete_single_rows", [&] {
          Many("DELETE FROM t3~ WHERE a = ?", Rows, Key, true);
          return Read("SELECT b, c FROM t3~");
        }, Want.Delete280, Rows, "rows");
        Work("520_distinct", [&] { return TDigest{Read("SELECT DISTINCT c FROM z1~").Rows, 0, 0}; }, Want.Distinct,
             Rows, "rows");
        Session->CloseDataDirectory(Sql, false);
      }
    }
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    E->Reset();
  } catch (const std::exception& Error) {
    std::printf("speed run FAILED: %s\n", Error.what());
    Status = 1;
  }
  std::error_code Ignored;
  std::filesystem::remove_all(Template, Ignored);
  return Status;
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) { return qorvel::Run(argc, argv); }
