// The cursor workloads of the speed bench run through a remote session on
// the loopback, side by side with the same workloads on a local cursor: one
// line per workload with the local time, the remote time and their ratio
// (medians of the runs). Both sides read the same tables (generated once in
// bulk, bench/speedwork.h) and write tables of their own per run, prepared
// the same way (their indexes built locally, untimed: the bench measures
// the road, not the builds). Within a run the two sides take turns going
// first, and every workload's result is checked equal on every run.
//
// Then 50 remote clients, each on a session and connection of its own, walk
// the same table at once: their throughput against 50 times that of one
// client walking alone.
//
// The server runs in this process on 127.0.0.1 with a port of the system's
// choice; remote cursors of the read workloads read ahead RemoteReadAhead
// records per request, those of the writes one (as a data set does by
// default).
//
// Usage: remote_bench [ROWS] [--runs R] [--read-ahead N] [--clients N]
// (20,000 rows, 3 runs, read-ahead 100, 50 clients by default).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/speedwork.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "server/dataserver.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace bench;

int32_t RemoteReadAhead = 100;

double Now() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

// The CPU time of the whole process: the client's and, for the remote side,
// the server's threads too.
double Cpu() {
  timespec T;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) / 1e9;
}

double StopAt = 0, StopCpuAt = 0;
void StopClock() {
  StopAt = Now();
  StopCpuAt = Cpu();
}

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "remote_bench: %s\n", What.c_str());
  std::exit(1);
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const size_t N = V.size();
  return N == 0 ? 0 : N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

// A remote session logged in to the bench's server, with the database open.
struct TClient {
  TClient(int32_t Port, uint32_t Rows) : Session(std::make_unique<TDataSession>(DataEngine())) {
    Session->SetIsRemote(true);
    Session->FAddress = "127.0.0.1";
    Session->FPort = Port;
    Session->SetTimeOut(600);
    Session->SetEncryptPassword("bench traffic");
    Session->SetUserName("bench");
    Session->SetPassword("bench");
    Session->Connect();
    Session->Login();
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("speed", "", false, false, false));
    Tables = std::make_unique<TSpeedTables>(Db, Rows, TSpeedTables::TAttach{});
    Tables->SetPhysicalWalks(false);
  }
  ~TClient() {
    Tables.reset();
    Session->CloseDataDirectory(Db, false);
    Session->Logout();
  }
  void ReadAhead() {
    for (TDataCursor* C : {&Tables->Z1(), &Tables->Z1i(), &Tables->Z2(), &Tables->T3()})
      C->SetRecordsToRead(RemoteReadAhead);
  }
  // Of the per-run tables only the one that is read alone: a cursor that
  // reads ahead between writes fetches a block after every write, to serve
  // one record of it.
  void ReadAheadWrites() { Tables->I1().SetRecordsToRead(RemoteReadAhead); }
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  std::unique_ptr<TSpeedTables> Tables;
};

struct TWorkload {
  const char* Name;
  // The same work on a local and on a remote set of tables.
  std::function<TDigest(TSpeedTables&)> Work;
};

int Run(int argc, char** argv) {
  uint32_t Rows = 20000;
  int Runs = 3;
  int Clients = 50;
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--runs") == 0 && I + 1 < argc)
      Runs = std::max(1, std::atoi(argv[++I]));
    else if (std::strcmp(argv[I], "--read-ahead") == 0 && I + 1 < argc)
      RemoteReadAhead = std::max(1, std::atoi(argv[++I]));
    else if (std::strcmp(argv[I], "--clients") == 0 && I + 1 < argc)
      Clients = std::max(1, std::atoi(argv[++I]));
    else if (std::atoi(argv[I]) > 0)
      Rows = uint32_t(std::atoi(argv[I]));
    else
      Fail(std::string("usage: remote_bench [ROWS] [--runs R] [--read-ahead N] [--clients N]; not understood: ") +
           argv[I]);
  }
  if (Rows < 100) Fail("at least 100 rows");
  const std::string Folder = BenchFolder("remote_bench");
  std::filesystem::create_directories(Folder);
  TDataEngine* E = DataEngine();
  E->FMaxDataBufferCount = 1 << 20;
  E->FMaxDataBufferSize = 1 << 30;
  E->FMaxIndexBufferCount = 1 << 16;
  E->FMaxIndexBufferSize = 1 << 30;
  E->Initialize("qorvel.lck");
  InstallDataDirectoryFactory();
  {
    TDataServerSettings S;
    S.ServerName = "Bench";
    S.MainAddress = "127.0.0.1";
    S.MainThreadCacheSize = Clients + 4;
    S.ConfigFileName = Folder + "server";
    S.EncryptionPassword = "bench traffic";
    TServerOptions O;
    O.LogSink = [](const TDataLogRecord&) {};
    O.MaxHandshakingConnections = Clients + 4;
    TQorvelDataServer Server(S, O);
    TServerConfiguration& Config = Server.ServerConfiguration();
    uint16_t Max = 0, Timeout = 0, Interval = 0, Expires = 0, MaxDead = 0;
    bool Deny = false;
    std::string Temp;
    std::vector<std::string> Authorized, Blocked;
    Config.GetServer(Deny, Max, Timeout, Interval, Expires, MaxDead, Temp, Authorized, Blocked);
    Config.ModifyServer(Deny, uint16_t(Clients + 10), Timeout, Interval, Expires, MaxDead, Temp, Authorized, Blocked);
    bool DirectoryError = false;
    if (!Config.AddDatabase("speed", "", Folder, DirectoryError)) Fail("database");
    Config.AddUser("bench", "bench", "", false, uint16_t(Clients + 10));
    Config.AddDatabaseUser("speed", "bench", TServerConfiguration::GetAdminRights());
    Server.StartMainServer();

    auto Session = std::make_unique<TDataSession>(DataEngine());
    auto* Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("speed", Folder, false, false, false));
    {
      TSpeedTables Local(Db, Rows);
      // Prepares the remote side's write tables on the local road.
      TSpeedTables Helper(Db, Rows, TSpeedTables::TAttach{});
      // Both sides walk whole tables in primary-index order.
      Local.SetPhysicalWalks(false);
      Local.Open(false);
      Helper.Open(false);
      auto Remote = std::make_unique<TClient>(Server.MainPort(), Rows);
      Remote->Tables->Open(false);
      Remote->ReadAhead();

      const uint32_t Q = Rows / 5;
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
      auto Insert = [](TDataCursor& (TSpeedTables::*Table)(), const TRow& Row) {
        return [Table, Row](TSpeedTables& T) {
          T.Insert((T.*Table)(), Row);
          StopClock();
          return T.Contents((T.*Table)());
        };
      };
      const std::vector<TWorkload> Work = {
          {"100_insert_noindex", Insert(&TSpeedTables::W1, Row100)},
          {"110_insert_ordered_index", Insert(&TSpeedTables::W2, Row110)},
          {"120_insert_unordered_index", Insert(&TSpeedTables::W3, Row120)},
          {"130_between_unindexed_x25", [](TSpeedTables& T) { return T.BetweenUnindexed(25); }},
          {"140_like_unindexed_x10", [](TSpeedTables& T) { return T.LikeUnindexed(10); }},
          {"160_between_indexed", [Q](TSpeedTables& T) { return T.BetweenIndexed(T.I1(), Q); }},
          {"165_point_lookup_unique", [](TSpeedTables& T) { return T.PointLookups(T.U3()); }},
          {"240_update_single_rows",
           [](TSpeedTables& T) {
             T.UpdateByKey(T.U2());
             StopClock();
             return T.Contents(T.U2());
           }},
          {"250_update_whole_table",
           [](TSpeedTables& T) {
             T.UpdateAll(T.U2());
             StopClock();
             return T.Contents(T.U2());
           }},
          {"280_delete_single_rows",
           [](TSpeedTables& T) {
             T.DeleteByKey(T.U3());
             StopClock();
             return T.Contents(T.U3());
           }},
          {"520_distinct", [](TSpeedTables& T) { return T.Distinct(T.I1()); }},
          {"600_walk_table", [](TSpeedTables& T) { return T.Contents(T.Z1()); }},
      };
      std::vector<std::vector<double>> LocalTimes(Work.size()), RemoteTimes(Work.size());
      std::vector<std::vector<double>> LocalCpu(Work.size()), RemoteCpu(Work.size());
      for (int R = 0; R < Runs; ++R) {
        const std::string Tag = "_" + std::to_string(R);
        Local.PrepareWrites("_l" + Tag);
        Local.BuildIndexes();
        Helper.PrepareWrites("_r" + Tag);
        Helper.BuildIndexes();
        Helper.CloseWrites();
        Remote->Tables->PrepareWrites("_r" + Tag, false);
        Remote->ReadAheadWrites();
        for (size_t W = 0; W < Work.size(); ++W) {
          TDigest A, B;
          auto Time = [&](TSpeedTables& T, TDigest& Out, std::vector<double>& Times, std::vector<double>& Cpus) {
            StopAt = 0;
            const double T0 = Now(), C0 = Cpu();
            Out = Work[W].Work(T);
            Times.push_back((StopAt != 0 ? StopAt : Now()) - T0);
            Cpus.push_back((StopAt != 0 ? StopCpuAt : Cpu()) - C0);
          };
          if ((R + int(W)) % 2 == 0) {
            Time(Local, A, LocalTimes[W], LocalCpu[W]);
            Time(*Remote->Tables, B, RemoteTimes[W], RemoteCpu[W]);
          } else {
            Time(*Remote->Tables, B, RemoteTimes[W], RemoteCpu[W]);
            Time(Local, A, LocalTimes[W], LocalCpu[W]);
          }
          if (!(A == B)) Fail(std::string(Work[W].Name) + ": local read " + A.Text() + ", remote " + B.Text());
        }
        Local.CloseWrites();
        Remote->Tables->CloseWrites();
      }
      std::printf("%u rows, medians of %d runs, remote read-ahead %d; times in ms (CPU: the whole process, the "
                  "server's threads included)\n\n%-28s %10s %10s %8s %10s %10s %8s\n",
                  Rows, Runs, RemoteReadAhead, "workload", "local", "remote", "ratio", "local CPU", "remote CPU",
                  "ratio");
      for (size_t W = 0; W < Work.size(); ++W) {
        const double L = Median(LocalTimes[W]) * 1e3, M = Median(RemoteTimes[W]) * 1e3;
        const double LC = Median(LocalCpu[W]) * 1e3, MC = Median(RemoteCpu[W]) * 1e3;
        std::printf("%-28s %10.3f %10.3f %7.2fx %10.3f %10.3f %7.2fx\n", Work[W].Name, L, M, L > 0 ? M / L : 0.0, LC,
                    MC, LC > 0 ? MC / LC : 0.0);
      }
      std::fflush(stdout);
      Remote.reset();

      // Concurrent readers: each client walks z1 once; one client alone
      // first, then all of them at once, the two interleaved per run.
      const TDigest Expected = Local.Contents(Local.Z1());
      std::vector<std::unique_ptr<TClient>> Pool;
      for (int C = 0; C < Clients; ++C) {
        Pool.push_back(std::make_unique<TClient>(Server.MainPort(), Rows));
        Pool.back()->Tables->Open(false);
        Pool.back()->ReadAhead();
      }
      std::vector<double> Alone, Together;
      for (int R = 0; R < Runs; ++R) {
        auto One = [&] {
          const double T0 = Now();
          if (!(Pool[0]->Tables->Contents(Pool[0]->Tables->Z1()) == Expected)) Fail("a lone client read amiss");
          Alone.push_back(Now() - T0);
        };
        auto All = [&] {
          std::vector<std::thread> Threads;
          std::vector<char> Right(Pool.size(), 0);
          const double T0 = Now();
          for (size_t C = 0; C < Pool.size(); ++C)
            Threads.emplace_back([&, C] {
              Right[C] = Pool[C]->Tables->Contents(Pool[C]->Tables->Z1()) == Expected ? 1 : 0;
            });
          for (std::thread& T : Threads) T.join();
          Together.push_back(Now() - T0);
          if (std::count(Right.begin(), Right.end(), 1) != std::ptrdiff_t(Pool.size())) Fail("a client read amiss");
        };
        if (R % 2 == 0) {
          One();
          All();
        } else {
          All();
          One();
        }
      }
      const double T1 = Median(Alone), TN = Median(Together);
      std::printf("\n%d clients walking z1 at once: one alone %.3f ms, all %.3f ms; throughput %.2fx of one, "
                  "%.2f of %d times one\n",
                  Clients, T1 * 1e3, TN * 1e3, TN > 0 ? double(Clients) * T1 / TN : 0.0,
                  TN > 0 ? T1 / TN : 0.0, Clients);
      std::fflush(stdout);
      Pool.clear();
    }
    Session->CloseDataDirectory(Db, false);
    Server.StopMainServer();
  }
  std::error_code Ignored;
  std::filesystem::remove_all(Folder, Ignored);
  return 0;
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) { return qorvel::Run(argc, argv); }
