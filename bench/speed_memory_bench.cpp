// Peak memory of the insert workloads side by side with SQLite: each side's
// inserts (100 into an unindexed table, 110 with an index filled in order,
// 120 with an index filled out of order, and all three in a row) run in a
// child process of their own, forked from a parent that has started no
// engine, so that neither side's memory can count against the other. The
// rows are those of speed_bench and sql_speed_bench (bench/speedwork.h),
// each insert workload in one transaction, and what every child left in its
// tables is read back and checked equal between the sides.
//
// QORVEL runs twice: through the cursor (appends, as speed_bench's inserts)
// and through SQL (an INSERT prepared once with parameters, as
// sql_speed_bench's). SQLite runs its prepared INSERT. Each engine keeps its
// default cache settings: QORVEL's engine defaults (data files 32,768 bytes
// and 8,192 buffers, index files 65,536 bytes and 8,192 buffers, per open
// file), SQLite's default cache_size (-2000: about 2 MB a connection); the
// other settings are speed_bench's exclusive mode (tables opened
// exclusively, SQLite's locking_mode=EXCLUSIVE, journal_mode=MEMORY,
// synchronous=OFF). --cache-kb K gives both engines K kilobytes of cache
// instead (QORVEL: K for each data and each index file).
//
// Reported per child: the peak resident set (getrusage's ru_maxrss of the
// child; it includes the program's own pages, shown as the floor, the peak
// of a child that does no work) and the peak heap (bytes held through
// malloc and its relatives at their highest, counted by the allocation hook
// below, from the child's start), medians of the runs, and the ratios
// QORVEL / SQLite.
//
// Usage: speed_memory_bench [ROWS,...] [--runs R] [--cache-kb K] [--only PREFIX]
// (50,000 and 250,000 rows, 3 runs, every workload by default; --only keeps
// the workloads whose names start with PREFIX).
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "storage/datadirectory.h"

// -- The allocation hook ------------------------------------------------------
//
// The program's malloc family counts the usable bytes of every live block and
// keeps their highest total; the blocks themselves come from the C library's
// allocator. Both engines (and the C++ library's operator new) allocate
// through it. Under a sanitizer, whose allocator must see every block, there
// is no hook and the heap is not measured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORVEL_HEAP_COUNTED 0
#else
#define QORVEL_HEAP_COUNTED 1
#endif

namespace {
std::atomic<int64_t> HeapNow{0}, HeapPeak{0};
}  // namespace

#if QORVEL_HEAP_COUNTED
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

void* Counted(void* P) {
  if (P != nullptr) {
    const int64_t Now = HeapNow.fetch_add(int64_t(malloc_usable_size(P)), std::memory_order_relaxed) +
                        int64_t(malloc_usable_size(P));
    int64_t Peak = HeapPeak.load(std::memory_order_relaxed);
    while (Now > Peak && !HeapPeak.compare_exchange_weak(Peak, Now, std::memory_order_relaxed)) {
    }
  }
  return P;
}
void Uncount(void* P) {
  if (P != nullptr) HeapNow.fetch_sub(int64_t(malloc_usable_size(P)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t Size) { return Counted(__libc_malloc(Size)); }
void free(void* P) {
  Uncount(P);
  __libc_free(P);
}
void* calloc(size_t Count, size_t Size) { return Counted(__libc_calloc(Count, Size)); }
void* realloc(void* P, size_t Size) {
  const int64_t Old = P != nullptr ? int64_t(malloc_usable_size(P)) : 0;
  void* Q = __libc_realloc(P, Size);
  if (Q == nullptr) {
    if (Size == 0) HeapNow.fetch_sub(Old, std::memory_order_relaxed);  // P was freed
    return Q;  // otherwise P, if any, is still held
  }
  HeapNow.fetch_sub(Old, std::memory_order_relaxed);
  return Counted(Q);
}
void* memalign(size_t Alignment, size_t Size) { return Counted(__libc_memalign(Alignment, Size)); }
void* aligned_alloc(size_t Alignment, size_t Size) { return Counted(__libc_memalign(Alignment, Size)); }
int posix_memalign(void** Out, size_t Alignment, size_t Size) {
  void* P = Counted(__libc_memalign(Alignment, Size));
  if (P == nullptr) return ENOMEM;
  *Out = P;
  return 0;
}
void* valloc(size_t Size) { return Counted(__libc_memalign(size_t(sysconf(_SC_PAGESIZE)), Size)); }
}
#endif

namespace qorvel {
namespace {

using namespace bench;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "speed_memory_bench: %s\n", What.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The insert workloads: which of the three tables each fills.
struct TInsertWork {
  const char* Name;
  std::vector<int> Tables;  // 0 z1 (no index), 1 z2 (unique a, in order), 2 t3 (unique a, out of order)
};
const TInsertWork InsertWork[] = {{"100_insert_noindex", {0}},
                                  {"110_insert_ordered_index", {1}},
                                  {"120_insert_unordered_index", {2}},
                                  {"100+110+120", {0, 1, 2}}};
const char* const TableNames[] = {"z1", "z2", "t3"};

TRowValues RowsOf(int Table, uint32_t Rows) {
  return Table == 0 ? Z1Row(Rows) : Table == 1 ? Z2Row(Rows) : T3Row(Rows);
}

enum class TSide { Floor, Cursor, Sql, Sqlite };

// What a child reports through its pipe.
struct TChildReport {
  TDigest Digest;
  int64_t HeapPeak = 0;
};

// QORVEL's engine and a data directory on Folder, at the default cache
// settings unless CacheKB is given. (A database named "Memory" would keep
// its tables in memory: this one is named otherwise.)
struct TQorvel {
  TQorvel(const std::string& Folder, int CacheKB) {
    TDataEngine* E = DataEngine();
    if (CacheKB > 0) {
      E->FMaxDataBufferSize = CacheKB * 1024;
      E->FMaxIndexBufferSize = CacheKB * 1024;
    }
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(E);
    Session->SetPrivateDirectory(Folder);
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("inserts", Folder, false, false, false));
  }
  ~TQorvel() {
    Session->CloseDataDirectory(Db, false);
    Session.reset();
  }
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
};

// Adds what a QORVEL table holds to D: rows, the sum of b, c's lengths.
void ReadBack(TDataDirectory* Db, const std::string& Name, const std::vector<TFieldDefinition>& Fields, TDigest& D) {
  TDataCursor C(Db, false);
  C.SetTableName(Name);
  C.SetExclusive(true);
  C.OpenCursor(false, false);
  std::vector<uint8_t> Record(size_t(C.RecordSize()), 0);
  C.SetToBegin();
  while (C.GetNextRecord(Record.data()) == 0) {
    ++D.Rows;
    D.Sum += IntField(Record.data(), Fields[1]);
    D.Length += int64_t(std::strlen(TextField(Record.data(), Fields[2])));
  }
  C.CloseCursor(false);
}

TDigest CursorInserts(const std::string& Folder, uint32_t Rows, int CacheKB, const std::vector<int>& Tables) {
  TQorvel Q(Folder, CacheKB);
  TSpeedTables Work(Q.Db, Rows, TSpeedTables::TAttach{});
  TDigest D;
  for (const int T : Tables) {
    const auto& F = Work.Fields();
    GenerateTable(Q.Db, TableNames[T], 0, F, T == 0 ? std::vector<TIndexDefinition>{} : std::vector{FieldIndex("a", F, {1}, true)}, 0, {});
    TDataCursor C(Q.Db, false);
    C.SetTableName(TableNames[T]);
    C.SetExclusive(true);
    C.OpenCursor(false, false);
    Work.Insert(C, RowsOf(T, Rows));
    C.CloseCursor(false);
    ReadBack(Q.Db, TableNames[T], F, D);
  }
  return D;
}

TDigest SqlInserts(const std::string& Folder, uint32_t Rows, int CacheKB, const std::vector<int>& Tables) {
  TQorvel Q(Folder, CacheKB);
  auto Exec = [&](const std::string& Sql) { TSqlStatement(Q.Db, Sql).Run({}, nullptr); };
  TSpeedTables Work(Q.Db, Rows, TSpeedTables::TAttach{});
  TDigest D;
  for (const int T : Tables) {
    const std::string Name = TableNames[T];
    Exec("CREATE TABLE " + Name + " (a INTEGER, b INTEGER, c VARCHAR(120))");
    if (T != 0) Exec("CREATE UNIQUE INDEX " + Name + "a ON " + Name + " (a)");
    {
      TSqlStatement Insert(Q.Db, "INSERT INTO " + Name + " EXCLUSIVE VALUES (?, ?, ?)");
      const auto Params = RowParams(RowsOf(T, Rows));
      Exec("START TRANSACTION");
      for (uint32_t I = 0; I < Rows; ++I) Insert.Run(Params(I), nullptr);
      Exec("COMMIT");
    }
    ReadBack(Q.Db, Name, Work.Fields(), D);
  }
  return D;
}

TDigest SqliteInserts(const std::string& Folder, uint32_t Rows, int CacheKB, const std::vector<int>& Tables) {
  sqlite3* Db = nullptr;
  if (sqlite3_open((Folder + "memory.db").c_str(), &Db) != SQLITE_OK) Fail("cannot open SQLite's database");
  auto Exec = [&](const std::string& Sql) {
    char* E = nullptr;
    if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &E) != SQLITE_OK) Fail(Sql + ": " + (E ? E : "?"));
  };
  Exec("PRAGMA journal_mode=MEMORY");
  Exec("PRAGMA synchronous=OFF");
  Exec("PRAGMA locking_mode=EXCLUSIVE");
  if (CacheKB > 0) Exec("PRAGMA cache_size=-" + std::to_string(CacheKB));
  TDigest D;
  for (const int T : Tables) {
    const std::string Name = TableNames[T];
    Exec("CREATE TABLE " + Name + " (a INTEGER" + (T != 0 ? " UNIQUE" : "") + ", b INTEGER, c VARCHAR(120))");
    Exec("BEGIN");
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Db, ("INSERT INTO " + Name + " VALUES (?1, ?2, ?3)").c_str(), -1, &S, nullptr) != SQLITE_OK)
      Fail("prepare");
    const TRowValues Row = RowsOf(T, Rows);
    int32_t A = 0, B = 0;
    std::string C;
    for (uint32_t I = 1; I <= Rows; ++I) {
      Row(I, A, B, C);
      sqlite3_bind_int(S, 1, A);
      sqlite3_bind_int(S, 2, B);
      sqlite3_bind_text(S, 3, C.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(S) != SQLITE_DONE) Fail("insert into " + Name + ": " + sqlite3_errmsg(Db));
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec("COMMIT");
    if (sqlite3_prepare_v2(Db, ("SELECT count(*), sum(b), sum(length(c)) FROM " + Name).c_str(), -1, &S, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(S) != SQLITE_ROW)
      Fail("read back " + Name);
    D.Rows += sqlite3_column_int64(S, 0);
    D.Sum += sqlite3_column_int64(S, 1);
    D.Length += sqlite3_column_int64(S, 2);
    sqlite3_finalize(S);
  }
  sqlite3_close(Db);
  return D;
}

struct TMeasure {
  TChildReport Report;
  int64_t MaxRssKB = 0;
};

// Runs one side's work in a child of its own, on a fresh folder.
TMeasure InChild(TSide Side, const std::string& Folder, uint32_t Rows, int CacheKB, const std::vector<int>& Tables) {
  std::error_code Ignored;
  std::filesystem::remove_all(Folder, Ignored);
  std::filesystem::create_directories(Folder);
  int Pipe[2];
  if (pipe(Pipe) != 0) Fail("pipe");
  std::fflush(stdout);
  const pid_t Child = fork();
  if (Child < 0) Fail("fork");
  if (Child == 0) {
    close(Pipe[0]);
    HeapNow = 0, HeapPeak = 0;
    TChildReport R;
    try {
      switch (Side) {
        case TSide::Floor:
          break;
        case TSide::Cursor:
          R.Digest = CursorInserts(Folder, Rows, CacheKB, Tables);
          break;
        case TSide::Sql:
          R.Digest = SqlInserts(Folder, Rows, CacheKB, Tables);
          break;
        case TSide::Sqlite:
          R.Digest = SqliteInserts(Folder, Rows, CacheKB, Tables);
          break;
      }
    } catch (const std::exception& E) {
      Fail(E.what());
    }
    R.HeapPeak = HeapPeak.load();
    if (write(Pipe[1], &R, sizeof(R)) != ssize_t(sizeof(R))) Fail("pipe write");
    close(Pipe[1]);
    std::_Exit(0);
  }
  close(Pipe[1]);
  TMeasure M;
  const ssize_t Got = read(Pipe[0], &M.Report, sizeof(M.Report));
  close(Pipe[0]);
  int Status = 0;
  rusage Usage{};
  if (wait4(Child, &Status, 0, &Usage) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0 ||
      Got != ssize_t(sizeof(M.Report)))
    Fail("a child failed (status " + std::to_string(Status) + ")");
  M.MaxRssKB = Usage.ru_maxrss;
  std::filesystem::remove_all(Folder, Ignored);
  return M;
}

int64_t Median(std::vector<int64_t> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

int Run(int argc, char** argv) {
  std::vector<uint32_t> Counts;
  std::string Only;
  int Runs = 3, CacheKB = 0;
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--runs") == 0 && I + 1 < argc) {
      Runs = std::max(1, std::atoi(argv[++I]));
    } else if (std::strcmp(argv[I], "--only") == 0 && I + 1 < argc) {
      Only = argv[++I];
    } else if (std::strcmp(argv[I], "--cache-kb") == 0 && I + 1 < argc) {
      CacheKB = std::max(1, std::atoi(argv[++I]));
    } else if (std::atoi(argv[I]) > 0) {
      for (const char* P = argv[I]; *P;) {
        Counts.push_back(uint32_t(std::strtoul(P, const_cast<char**>(&P), 10)));
        if (*P == ',') ++P;
        else if (*P) Fail(std::string("not a row count: ") + argv[I]);
      }
    } else {
      Fail(std::string("usage: speed_memory_bench [ROWS,...] [--runs R] [--cache-kb K] [--only PREFIX]; ") +
           "not understood: " + argv[I]);
    }
  }
  if (Counts.empty()) Counts = {50000, 250000};
  for (const uint32_t N : Counts)
    if (N < 100) Fail("at least 100 rows");
  const std::string Folder = BenchFolder("speed_memory_bench");
  std::vector<int64_t> Floor;
  for (int R = 0; R < Runs; ++R) Floor.push_back(InChild(TSide::Floor, Folder, 0, CacheKB, {}).MaxRssKB);
  std::printf("peak memory of the inserts, each side in a child process, medians of %d runs; MB (10^6 bytes)\n", Runs);
  if (CacheKB > 0)
    std::printf("caches: %d KB each side (QORVEL: each data and index file)\n", CacheKB);
  else
    std::printf("caches: each engine's defaults (QORVEL 32 KB data + 64 KB index a file; SQLite cache_size=-2000)\n");
  std::printf("floor (a child doing no work): %.1f MB resident\n", double(Median(Floor)) * 1024 / 1e6);
  std::printf("%-8s %-27s %9s %9s %9s %7s %7s | %9s %9s %9s %7s %7s\n", "rows", "workload", "rss:cur", "sql", "sqlite",
              "cur/sl", "sql/sl", "heap:cur", "sql", "sqlite", "cur/sl", "sql/sl");
  for (const uint32_t Rows : Counts) {
    for (const TInsertWork& W : InsertWork) {
      if (std::strncmp(W.Name, Only.c_str(), Only.size()) != 0) continue;
      std::vector<int64_t> Rss[3], Heap[3];
      for (int R = 0; R < Runs; ++R) {
        TMeasure M[3];
        const TSide Sides[] = {TSide::Cursor, TSide::Sql, TSide::Sqlite};
        // The sides take turns going first.
        for (int K = 0; K < 3; ++K) {
          const int S = (K + R) % 3;
          M[S] = InChild(Sides[S], Folder, Rows, CacheKB, W.Tables);
        }
        for (int S = 0; S < 2; ++S)
          if (!(M[S].Report.Digest == M[2].Report.Digest))
            Fail(std::string(W.Name) + (S == 0 ? ": the cursor left " : ": SQL left ") + M[S].Report.Digest.Text() +
                 ", SQLite " + M[2].Report.Digest.Text());
        for (int S = 0; S < 3; ++S) {
          Rss[S].push_back(M[S].MaxRssKB * 1024);
          Heap[S].push_back(M[S].Report.HeapPeak);
        }
      }
      const double R0 = double(Median(Rss[0])), R1 = double(Median(Rss[1])), R2 = double(Median(Rss[2]));
      const double H0 = double(Median(Heap[0])), H1 = double(Median(Heap[1])), H2 = double(Median(Heap[2]));
      std::printf("%-8u %-27s %9.1f %9.1f %9.1f %6.2fx %6.2fx | ", Rows, W.Name, R0 / 1e6, R1 / 1e6, R2 / 1e6,
                  R0 / R2, R1 / R2);
      if (QORVEL_HEAP_COUNTED)
        std::printf("%9.1f %9.1f %9.1f %6.2fx %6.2fx\n", H0 / 1e6, H1 / 1e6, H2 / 1e6, H0 / H2, H1 / H2);
      else
        std::printf("(not measured under a sanitizer)\n");
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) { return qorvel::Run(argc, argv); }
