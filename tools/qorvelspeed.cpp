// The main job's speed run: a scratch database in a temporary folder, the
// workload tables written into it, a short form of the read workloads
// through the cursor (filters, ranges, finds, an index walk and the B-tree
// check), every answer checked against what was written, one line per
// workload with its time and rate; the folder is removed at the end.
// Exits with 1 when an answer is wrong or the engine fails.
//
// Usage: qorvelspeed [ROWS]   (5,000 rows by default)
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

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
  TDigest Between, Like, Indexed, Lookups, Distinct;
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
  return E;
}

int Run(int argc, char** argv) {
  uint32_t Rows = 5000;
  if (argc > 1) {
    const long N = std::strtol(argv[1], nullptr, 10);
    if (N < 100 || N > 10000000) {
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
        Work("130_between_unindexed_x25", [&] { return Tables.BetweenUnindexed(BetweenTimes); }, Want.Between,
             BetweenTimes, "queries");
        Work("140_like_unindexed_x10", [&] { return Tables.LikeUnindexed(LikeTimes); }, Want.Like, LikeTimes,
             "queries");
        Work("160_between_indexed", [&] { return Tables.BetweenIndexed(IndexedTimes); }, Want.Indexed,
             IndexedTimes, "queries");
        Work("165_point_lookup_unique", [&] { return Tables.PointLookups(); }, Want.Lookups, Rows, "finds");
        Work("520_distinct", [&] { return Tables.Distinct(); }, Want.Distinct, Rows, "rows");
        std::string Fault;
        T0 = Now();
        const TDigest Trees = Tables.Verify(&Fault);
        // Four tables: 1 + 0, 1 + 2, 1 + 3 and 1 + 2 trees, each holding
        // one key per row.
        const bool Sound = Fault.empty() && Trees.Rows == 11 && Trees.Sum == int64_t(Rows) * 11;
        Line("980_verify", Now() - T0, Trees.Sum, "keys", Sound);
        if (!Fault.empty()) std::printf("  %s\n", Fault.c_str());
      }
      std::printf("writes, updates, deletes, index builds: not yet in the engine\n");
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
