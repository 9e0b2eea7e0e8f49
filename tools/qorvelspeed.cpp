// The main job's speed run: a scratch database in a temporary folder, the
// workload tables written into it, a short form of the workloads through
// the cursor (appends, filters, index builds, ranges, finds, updates and
// deletes by key, an index walk and the B-tree check), every answer and every written table
// checked against what the rows must be, one line per workload with its
// time and rate; the folder is removed at the end.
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
