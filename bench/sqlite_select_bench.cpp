// The SELECT workloads of the speed set against SQLite on the same 50,000
// rows z(a, b, c): a scrambled integer, the row number and the English name
// of a (up to 120 characters). zu has no index; zb has one on b; t3 has a
// unique index on a. Each workload runs prepared statements with '?'
// parameters through the statement handle, SQLite through its own prepared
// statements:
//   between_unindexed  25 x  COUNT(*), AVG(b), SUM(LENGTH(c)) FROM zu WHERE b BETWEEN ? AND ?
//   like_unindexed     10 x  COUNT(*), AVG(b) FROM zu WHERE c LIKE ?
//   between_indexed  2000 x  the first statement on zb
//   point_lookup     5000 x  c FROM t3 WHERE a = ?
//   distinct            1 x  DISTINCT c FROM zu, its rows counted
// At start every workload's answers are compared between both sides. AVG of
// integers truncates here; SQLite's average is cast to an integer to match.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// --benchmark_report_aggregates_only=true and compare the medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/benchtable.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace bench;

constexpr uint32_t RowCount = 50000;
// One flag byte precedes each field's data, so a fills 25 to 29, b 30 to 34, and c starts at 35.
// CSize is 120 characters and a closing zero.
constexpr uint16_t AOffset = 25, BOffset = 30, COffset = 35, CSize = 121;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sqlite_select_bench: %s\n", What.c_str());
  std::abort();
}

// The multiplier ends in 1 and so shares no factor with 50,000 or 1,000, which contain only 2 and
// 5. Any run of Limit consecutive inputs therefore gives each value below Limit exactly once.
// Swizzle(1, 50000) is 2654435761 % 50000 = 35761.
uint32_t Swizzle(uint32_t In, uint32_t Limit) { return uint32_t((uint64_t(In) * 2654435761ull) % Limit); }

// Splits off millions, thousands and hundreds, naming the first two by recursion: 12345 becomes
// "twelve thousand three hundred forty five".
std::string EnglishName(uint32_t N) {
  static const char* Ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                               "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                               "seventeen", "eighteen", "nineteen"};
  static const char* Tens[] = {"", "ten", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  std::string Out;
  auto Add = [&Out](const std::string& Part) { Out += (Out.empty() ? "" : " ") + Part; };
  if (N >= 1000000) {
    Add(EnglishName(N / 1000000) + " million");
    N %= 1000000;
  }
  if (N >= 1000) {
    Add(EnglishName(N / 1000) + " thousand");
    N %= 1000;
  }
  if (N >= 100) {
    Add(std::string(Ones[N / 100]) + " hundred");
    N %= 100;
  }
  // 10 to 19 have their own words in Ones, so Tens is used from 20 on.
  if (N >= 20) {
    Add(Tens[N / 10]);
    N %= 10;
  }
  // A remainder of 0 is named only if nothing came before it: 2000 is "two thousand", 0 is "zero".
  if (N > 0 || Out.empty()) Add(Ones[N]);
  return Out;
}

// One answer row as text, the same on both sides.
using TAnswer = std::vector<std::string>;

// Both sides format numbers through this, so an integer and a double of equal value give equal
// text. Six significant digits are kept: 1234567 becomes "1.23457e+06".
std::string Number(double V) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%.6g", V);
  return Text;
}

// Holds the tables zu, zb and t3 on both sides, filled from the same Row function. TOurs and
// TTheirs reach them through Bench(), so the connections stay open until the process ends.
struct TBench {
  std::string Folder = BenchFolder("selectbench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  sqlite3* Lite = nullptr;

  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    E->FMaxIndexBufferSize = 4 << 20;
    E->FMaxDataBufferSize = 2 << 20;
    E->FMaxBlobBufferSize = 2 << 20;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->SetPrivateDirectory(Folder);
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, true));
    MakeTable("zu", 0, false);
    MakeTable("zb", 2, false);
    MakeTable("t3", 1, true);
    if (sqlite3_open((Folder + "speed.db").c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    Exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"
         "CREATE TABLE zu(a INTEGER, b INTEGER, c VARCHAR(120)); CREATE TABLE zb(a INTEGER, b INTEGER, c VARCHAR(120));"
         "CREATE TABLE t3(a INTEGER, b INTEGER, c VARCHAR(120)); BEGIN;");
    // The three loads share the one transaction opened above. The SQLite indexes are created after
    // the commit, from complete tables.
    for (const char* Table : {"zu", "zb", "t3"}) {
      sqlite3_stmt* S = nullptr;
      sqlite3_prepare_v2(Lite, (std::string("INSERT INTO ") + Table + " VALUES(?1, ?2, ?3)").c_str(), -1, &S, nullptr);
      for (uint32_t I = 1; I <= RowCount; ++I) {
        const auto [A, B, C] = Row(I, std::string(Table) == "t3");
        sqlite3_bind_int(S, 1, A);
        sqlite3_bind_int(S, 2, B);
        // SQLite copies the text, as the binding survives the reset while C ends with the loop
        // body.
        sqlite3_bind_text(S, 3, C.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(S) != SQLITE_DONE) Fail("sqlite insert");
        sqlite3_reset(S);
      }
      sqlite3_finalize(S);
    }
    // Creating the unique index fails on a repeated a, so this also confirms that Row gives t3
    // distinct values.
    Exec("COMMIT; CREATE INDEX zbb ON zb(b); CREATE UNIQUE INDEX t3a ON t3(a);");
  }
  // Statements are locals of the benchmark functions and CheckSame, so they are finalized before
  // this static object closes the connection.
  ~TBench() {
    sqlite3_close(Lite);
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
  void Exec(const std::string& Sql) {
    char* Error = nullptr;
    if (sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) Fail(Sql + ": " + Error);
  }

  // Row I of a table: z rows take a scrambled a and its name; t3 rows a
  // unique a and the name of the row number.
  static std::tuple<int32_t, int32_t, std::string> Row(uint32_t I, bool T3) {
    // Row 1 has X = 35761. In zu and zb that gives a = 35761, b = 1 and the name of 35761; in t3
    // it gives a = 35762, b = 1 and "one". Over all rows X takes 0 to 49,999 once each, so a in t3
    // covers 1 to 50,000 without repeats.
    const uint32_t X = Swizzle(I, RowCount);
    return T3 ? std::tuple{int32_t(X + 1), int32_t(I), EnglishName(I)}
              : std::tuple{int32_t(X), int32_t(I), EnglishName(X)};
  }

  // IndexedField 0 for none; a unique index when Unique.
  void MakeTable(const std::string& Name, uint16_t IndexedField, bool Unique) {
    TFieldDefinition Fields[3] = {MakeField(1, "a", QORVEL_INTEGER, 4, AOffset),
                                  MakeField(2, "b", QORVEL_INTEGER, 4, BOffset),
                                  MakeField(3, "c", QORVEL_STRING, CSize, COffset)};
    Fields[2].Length = CSize - 1;
    std::vector<TIndexDefinition> Indexes(32);
    if (IndexedField != 0) {
      Indexes[1].IndexName = "ix";
      Indexes[1].KeyUnique = Unique ? 1 : 0;
      Indexes[1].KeyFields[0] = IndexedField;
    }
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    C.SetExclusive(true);
    C.CreateTable(0, 1, 0, false, "", "select bench", 4096, 512, 0, nullptr, TByteSet{}, TByteSet{}, true, 3, Fields,
                  IndexedField != 0 ? 1 : 0, Indexes, true);
    std::vector<uint8_t> R(C.RecordSize());
    for (uint32_t I = 1; I <= RowCount; ++I) {
      const auto [A, B, Text] = Row(I, Name == "t3");
      C.InitRecord(R.data());
      C.PutField(1, R.data(), &A, false, false);
      C.PutField(2, R.data(), &B, false, false);
      // The buffer is zeroed and at most 120 characters are copied, so the last byte remains the
      // closing zero.
      std::vector<char> CBuffer(CSize, 0);
      std::memcpy(CBuffer.data(), Text.data(), std::min<size_t>(Text.size(), CSize - 1));
      C.PutField(3, R.data(), CBuffer.data(), false, false);
      C.AppendRecord(R.data(), false, true, false, false, false);
    }
    C.CloseCursor(false);
  }
  // Also used by TOurs::Run to describe statement parameters, which are laid out like the fields
  // of a record.
  static TFieldDefinition MakeField(uint16_t Num, const char* Name, uint8_t Type, uint16_t Size, uint16_t Offset) {
    TFieldDefinition F;
    F.FieldNum = Num;
    F.FieldName = Name;
    F.DataType = Type;
    F.DataSize = Size;
    F.Offset = Offset;
    return F;
  }
};

TBench& Bench() {
  static TBench B;
  return B;
}

// A prepared statement of ours with integer or text parameters.
class TOurs {
public:
  // Preparing happens once here and Run may be called many times, so the timed loops measure
  // execution only. The Bench() call builds the tables if they don't exist yet.
  explicit TOurs(const std::string& Sql) : S(new TQueryStatement(Bench().Db)) { S->PrepareStatement(Sql.c_str(), 1, 1); }
  ~TOurs() { delete S; }
  // Runs with the given parameters (integers, or one text) and returns the rows.
  std::vector<TAnswer> Run(const std::vector<int32_t>& Ints, const std::string* Text = nullptr) {
    std::vector<TFieldDefinition> Params;
    // Parameters are passed as a record: 25 leading bytes, 5 for each integer (flag and value) and
    // 300 for a text with its flag and closing zero. Two integers stand at 25 and 30.
    std::vector<uint8_t> Record(25 + 5 * Ints.size() + 300, 0);
    uint16_t At = 25;
    for (size_t I = 0; I < Ints.size(); ++I) {
      Params.push_back(TBench::MakeField(uint16_t(I + 1), "p", QORVEL_INTEGER, 4, At));
      Record[At] = 1;
      std::memcpy(&Record[At + 1], &Ints[I], 4);
      At = uint16_t(At + 5);
    }
    if (Text) {
      // The text is always parameter 1, so it can't be combined with integers; each workload uses
      // one kind or none.
      Params.push_back(TBench::MakeField(1, "p", QORVEL_STRING, uint16_t(Text->size() + 1), At));
      Record[At] = 1;
      std::memcpy(&Record[At + 1], Text->c_str(), Text->size() + 1);
    }
    // The pointers are collected only after Params is complete, since a push_back could move its
    // elements.
    std::vector<const TFieldDefinition*> Definitions;
    for (const auto& P : Params) Definitions.push_back(&P);
    TDataCursor* R = nullptr;
    std::string Plan;
    S->ExecuteStatement(R, uint16_t(Definitions.size()), Definitions.data(), Record.data(), false, Plan, false, false,
                        false);
    std::vector<TAnswer> Rows;
    std::vector<uint8_t> Row(R->RecordSize());
    R->SetToBegin();
    while (R->GetNextRecord(Row.data()) == 0) {
      TAnswer A;
      for (uint16_t F = 1; F <= R->FieldCount(); ++F) {
        const TFieldDefinition& D = *R->GetFieldDefinition(F);
        // The answer ends at the first hidden field, so hidden columns don't take part in the
        // comparison.
        if (D.Hidden) break;
        // The zeroed 600 bytes are far more than the 121 of c, so the text read from V below ends
        // in a zero.
        uint8_t V[600] = {};
        bool Blank = true;
        R->GetField(F, Row.data(), V, Blank, int32_t(sizeof(V)));
        if (Blank) {
          // Must be the same word that TTheirs writes for SQLITE_NULL, or blank values would count
          // as differences.
          A.push_back("NULL");
        } else if (D.DataType == QORVEL_INTEGER) {
          int32_t X;
          std::memcpy(&X, V, 4);
          A.push_back(Number(X));
        } else if (D.DataType == QORVEL_LARGEINT) {
          int64_t X;
          std::memcpy(&X, V, 8);
          A.push_back(Number(double(X)));
        } else if (D.DataType == QORVEL_FLOAT) {
          double X;
          std::memcpy(&X, V, 8);
          A.push_back(Number(X));
        } else {
          A.push_back(reinterpret_cast<const char*>(V));
        }
      }
      Rows.push_back(A);
    }
    return Rows;
  }

private:
  TQueryStatement* S;
};

// Offers the same Run as TOurs, which lets RunWorkload drive either side through one template.
class TTheirs {
public:
  explicit TTheirs(const std::string& Sql) {
    if (sqlite3_prepare_v2(Bench().Lite, Sql.c_str(), -1, &S, nullptr) != SQLITE_OK) Fail("prepare " + Sql);
  }
  ~TTheirs() { sqlite3_finalize(S); }
  std::vector<TAnswer> Run(const std::vector<int32_t>& Ints, const std::string* Text = nullptr) {
    // SQLite numbers parameters from 1. Bindings persist across resets, so each Run overwrites
    // those of the one before.
    for (size_t I = 0; I < Ints.size(); ++I) sqlite3_bind_int(S, int(I + 1), Ints[I]);
    if (Text) sqlite3_bind_text(S, 1, Text->c_str(), -1, SQLITE_TRANSIENT);
    std::vector<TAnswer> Rows;
    while (sqlite3_step(S) == SQLITE_ROW) {
      TAnswer A;
      for (int C = 0; C < sqlite3_column_count(S); ++C) {
        // The type is read before any column value, because SQLite leaves it undefined after a
        // conversion.
        const int Type = sqlite3_column_type(S, C);
        if (Type == SQLITE_NULL)
          A.push_back("NULL");
        else if (Type == SQLITE_TEXT)
          A.push_back(reinterpret_cast<const char*>(sqlite3_column_text(S, C)));
        else
          A.push_back(Number(sqlite3_column_double(S, C)));
      }
      Rows.push_back(A);
    }
    // Rewinds the statement; without this the next Run could not bind new parameters.
    sqlite3_reset(S);
    return Rows;
  }

private:
  sqlite3_stmt* S = nullptr;
};

// Each workload: the statements of both sides and the parameters of its
// i-th execution. Its answers are compared once, then each side is timed.
struct TWorkload {
  const char* Ours;
  const char* Theirs;
  int Executions;
  // Selects the parameter kind: when true, RunWorkload passes the result of Text; when false, it
  // passes a null pointer and only Ints counts.
  bool TextParameter;
  std::vector<int32_t> (*Ints)(int);
  std::string (*Text)(int);
};

// Covers 21 values of b. Execution 0 asks for 0 to 20 and finds 20 rows, as b starts at 1;
// execution 1 asks for 35761 to 35781 and finds 21. Low stays below 50,000, so at least one row
// matches and AVG has a value.
std::vector<int32_t> Between(int I) {
  const auto Low = int32_t(Swizzle(uint32_t(I), RowCount));
  return {Low, Low + 20};
}
std::vector<int32_t> Point(int I) { return {int32_t(Swizzle(uint32_t(I + 1), RowCount) + 1)}; }
std::vector<int32_t> None(int) { return {}; }
// Picks names of numbers below 1,000. Execution 0 searches "%zero%", which only the name of 0
// contains; execution 1 searches the name of 761, which ends 50 names, from 761 to 49761.
std::string Like(int I) { return "%" + EnglishName(Swizzle(uint32_t(I), 1000)) + "%"; }
std::string NoText(int) { return {}; }

// The position in this array is the benchmark's workload argument, so reordering the entries
// changes which results belong to which number.
const TWorkload Workloads[] = {
    {"SELECT COUNT(*), AVG(b), SUM(LENGTH(c)) FROM zu WHERE b BETWEEN ? AND ?",
     "SELECT count(*), CAST(avg(b) AS INTEGER), sum(length(c)) FROM zu WHERE b BETWEEN ?1 AND ?2", 25, false, Between, NoText},
    {"SELECT COUNT(*), AVG(b) FROM zu WHERE c LIKE ?", "SELECT count(*), CAST(avg(b) AS INTEGER) FROM zu WHERE c LIKE ?1", 10, true,
     None, Like},
    {"SELECT COUNT(*), AVG(b), SUM(LENGTH(c)) FROM zb WHERE b BETWEEN ? AND ?",
     "SELECT count(*), CAST(avg(b) AS INTEGER), sum(length(c)) FROM zb WHERE b BETWEEN ?1 AND ?2", 2000, false, Between, NoText},
    {"SELECT c FROM t3 WHERE a = ?", "SELECT c FROM t3 WHERE a = ?1", 5000, false, Point, NoText},
    {"SELECT DISTINCT c FROM zu", "SELECT DISTINCT c FROM zu", 1, false, None, NoText},
};

// One call makes all executions of a workload. Answers are kept only for CheckSame; the timed runs
// pass null and return the row count, giving DoNotOptimize a result to hold on to.
template <typename TSide>
size_t RunWorkload(TSide& Side, const TWorkload& W, std::vector<std::vector<TAnswer>>* Answers) {
  size_t Rows = 0;
  for (int I = 0; I < W.Executions; ++I) {
    const std::string Text = W.Text(I);
    std::vector<TAnswer> A = Side.Run(W.Ints(I), W.TextParameter ? &Text : nullptr);
    Rows += A.size();
    if (Answers) Answers->push_back(std::move(A));
  }
  return Rows;
}

void CheckSame(const TWorkload& W) {
  TOurs Ours(W.Ours);
  TTheirs Theirs(W.Theirs);
  std::vector<std::vector<TAnswer>> A, B;
  RunWorkload(Ours, W, &A);
  RunWorkload(Theirs, W, &B);
  // DISTINCT rows come in different orders: compare them as sets.
  for (auto* Side : {&A, &B})
    for (auto& Rows : *Side) std::sort(Rows.begin(), Rows.end());
  // Looks for the first execution that differs, to report its rows from both sides. The bound
  // covers the shorter list; a difference in length alone is caught after the loop.
  for (size_t I = 0; I < A.size() && I < B.size(); ++I)
    if (A[I] != B[I]) {
      std::string Text;
      for (const auto* Side : {&A[I], &B[I]}) {
        Text += " [";
        for (const auto& Row : *Side)
          for (const auto& V : Row) Text += V + ",";
        Text += "]";
      }
      Fail(std::string("answers differ for ") + W.Ours + " at execution " + std::to_string(I) + ":" + Text);
    }
  if (A != B) Fail(std::string("answer counts differ for ") + W.Ours);
}

void BM_Ours(benchmark::State& State) {
  const TWorkload& W = Workloads[State.range(0)];
  // The function is entered again for each repetition, so the flag limits the comparison to one
  // per workload. It runs before the timed loop. BM_SQLite makes no check of its own.
  static bool Checked[std::size(Workloads)] = {};
  if (!Checked[State.range(0)]) {
    CheckSame(W);
    Checked[State.range(0)] = true;
  }
  TOurs Ours(W.Ours);
  for (auto _ : State) benchmark::DoNotOptimize(RunWorkload(Ours, W, nullptr));
}

void BM_SQLite(benchmark::State& State) {
  const TWorkload& W = Workloads[State.range(0)];
  TTheirs Theirs(W.Theirs);
  for (auto _ : State) benchmark::DoNotOptimize(RunWorkload(Theirs, W, nullptr));
}

// Registers one run per workload with a fixed 3 iterations, so both sides do the same amount of
// work: for point_lookup, 3 x 5,000 executions per repetition.
void Names(benchmark::internal::Benchmark* B) {
  for (int I = 0; I < int(std::size(Workloads)); ++I) B->Arg(I);
  B->ArgName("workload")->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_Ours)->Apply(Names);
BENCHMARK(BM_SQLite)->Apply(Names);

}  // namespace
}  // namespace qorvel
