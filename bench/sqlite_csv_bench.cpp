// Delimited text export and import of 50,000 rows against SQLite doing the
// same work through its C API. The rows: an integer under a unique index, a
// text of up to 20 characters (some with a double quote or the delimiter
// inside), a float and a date. The export writes the records as lines of
// the same text (the string quoted, quotes doubled, the date as
// yyyy-mm-dd); SQLite's side selects every row and writes the lines through
// a 64 KB buffer. The import reads that file into an empty table; SQLite's
// side reads the file, splits the lines and inserts them with one prepared
// statement in one transaction. Emptying the tables is outside the timing.
// At start both exports are checked to hold the same lines, and both
// imports the same count and sum of IDs.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// --benchmark_report_aggregates_only=true and compare the medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchtable.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "foundation/textformats.h"
#include "host/datetime.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using namespace bench;

// Fills a source table on each side with the same generated rows, then times writing them out as
// text and reading text back into a second table. TBench keeps both source and destination tables
// open for the whole run, so opening them is never measured. Its constructor exports from both
// sides, compares the files byte by byte, and leaves ours.txt behind as the input for both import
// benchmarks. The export benchmarks write to out.txt instead, so that input stays intact.
// Destination tables have to be emptied before each import, because their ID index is unique.
constexpr int32_t RecordCount = 50000;
// Each field takes one byte more than its data, and the value follows that byte: ID starts at 25
// with its 4 bytes at 26 to 29, so Name starts at 30. In the same way 30 + 1 + 21 = 52 and 52 + 1
// + 8 = 61. A change in one size moves all later offsets.
constexpr uint16_t IDOffset = 25, NameOffset = 30, AmountOffset = 52, BornOffset = 61;

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "sqlite_csv_bench: %s\n", What.c_str());
  std::abort();
}

// 7919 and 50000 have no common factor, so the IDs are a permutation of 1 to 50000. The rows go in
// scattered, and both the unique index and the expected sum depend on each ID occurring once.
int32_t IDOf(int32_t N) { return int32_t((uint64_t(N) * 7919u) % RecordCount) + 1; }
// The suffixes exercise quoting: 7 gives name 917 "q", 11 gives name 1441, x and 77 gets both, as
// name 114 "q", x. The longest possible result is 16 characters, within the field's 20.
std::string NameOf(int32_t ID) {
  std::string Name = "name " + std::to_string((ID * 131) % 9973);
  if (ID % 7 == 0) Name += " \"q\"";
  if (ID % 11 == 0) Name += ", x";
  return Name;
}
// A half is exact in binary, so the value prints as a short decimal, such as 7.5, with no rounding
// digits that could differ between the two exports.
double AmountOf(int32_t ID) { return ID + 0.5; }
// Days run from 730000 to 749999 and repeat every 20000 IDs.
int32_t DayOf(int32_t ID) { return 730000 + ID % 20000; }
// The zero padding must agree with the yyyy-mm-dd format given to ExportTable, as SQLite stores
// this text and exports it unchanged.
std::string DateText(int32_t Day) {
  int Y, M, D;
  DecodeDate(StoredDateToDateTime(Day), Y, M, D);
  char Text[16];
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02d", Y, M, D);
  return Text;
}

// Binary mode keeps the CR LF line ends as they are, which both the comparison and the parser in
// SqliteImport need.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

struct TBench {
  TBench() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    E->FMaxIndexBufferSize = 4 << 20;
    E->FMaxDataBufferSize = 4 << 20;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->SetPrivateDirectory(Folder);
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
    CreateTable("src");
    CreateTable("dst");
    // Writes through Src, so it has to follow CreateTable("src").
    Fill();

    if (sqlite3_open((Folder + "sqlite.db").c_str(), &Lite) != SQLITE_OK) Fail("sqlite open");
    Exec("PRAGMA cache_size=-8192;"
         "CREATE TABLE src(id INTEGER, name TEXT, amount REAL, born TEXT); CREATE UNIQUE INDEX srcid ON src(id);"
         "CREATE TABLE dst(id INTEGER, name TEXT, amount REAL, born TEXT); CREATE UNIQUE INDEX dstid ON dst(id);"
         "BEGIN;");
    sqlite3_stmt* S = Prepare("INSERT INTO src VALUES(?1, ?2, ?3, ?4)");
    for (int32_t N = 1; N <= RecordCount; ++N) {
      const int32_t ID = IDOf(N);
      // SQLite gets the date as finished text, while Fill stores the day number and leaves the
      // formatting to the export.
      const std::string Name = NameOf(ID), Born = DateText(DayOf(ID));
      sqlite3_bind_int(S, 1, ID);
      sqlite3_bind_text(S, 2, Name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(S, 3, AmountOf(ID));
      sqlite3_bind_text(S, 4, Born.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(S) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec("COMMIT;");

    // Both exports hold the same lines, both imports the same rows.
    const std::string Ours = Folder + "ours.txt", Theirs = Folder + "theirs.txt";
    if (QorvelExport(Ours) != RecordCount) Fail("export count");
    SqliteExport(Theirs);
    if (ReadAll(Ours) != ReadAll(Theirs)) Fail("the exported files differ");
    QorvelEmpty();
    if (QorvelImport(Ours) != RecordCount) Fail("import count");
    Exec("DELETE FROM dst;");
    SqliteImport(Ours);
    // The sum of 1 to 50000 is 1250025000. The product before halving, 2500050000, is too large
    // for 32 bits, hence the cast on the first factor.
    if (QorvelSum() != SqliteSum() || QorvelSum() != int64_t(RecordCount) * (RecordCount + 1) / 2)
      Fail("the imported tables differ");
    std::fprintf(stderr, "%d rows, %zu bytes of text\n", RecordCount, ReadAll(Ours).size());
  }
  // The cursors work on the directory and the directory belongs to the session, so they are
  // released in that order, and the folder is removed last.
  ~TBench() {
    sqlite3_close(Lite);
    Dst.reset();
    Src.reset();
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }

  void Exec(const std::string& Sql) {
    char* Error = nullptr;
    if (sqlite3_exec(Lite, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) Fail(Sql + ": " + Error);
  }
  // The caller finalizes the returned statement.
  sqlite3_stmt* Prepare(const char* Sql) {
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Lite, Sql, -1, &S, nullptr) != SQLITE_OK) Fail(Sql);
    return S;
  }

  void CreateTable(const std::string& Name) {
    TFieldDefinition Fields[4] = {MakeField(1, "ID", QORVEL_INTEGER, 4, IDOffset),
                                  MakeField(2, "Name", QORVEL_STRING, 21, NameOffset),
                                  MakeField(3, "Amount", QORVEL_FLOAT, 8, AmountOffset),
                                  MakeField(4, "Born", QORVEL_DATE, 4, BornOffset)};
    // MakeField leaves Length alone in this program, so the string's is set here, one less than
    // its size of 21.
    Fields[1].Length = 20;
    std::vector<TIndexDefinition> Indexes(32);
    Indexes[0].KeyUnique = 1;
    Indexes[0].KeyFieldCount = 1;
    Indexes[0].KeyFields[0] = 1;
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    C.SetExclusive(true);
    C.CreateTable(0, 1, 0, false, "", "csv bench", 4096, 512, 0, nullptr, TByteSet{}, TByteSet{}, true, 4, Fields, 0,
                  Indexes, false);
    // This second cursor stays open in Src or Dst until the destructor. Any name other than "src"
    // ends up in Dst.
    auto Open = std::make_unique<TDataCursor>(Db, false);
    Open->SetTableName(Name);
    Open->SetExclusive(true);
    Open->OpenCursor(false, false);
    // Selects the index on ID, the order that SqliteExport gets from ORDER BY. The rows were
    // inserted scattered, so the files could not match if the orders differed.
    Open->SetIndexPos(0);
    (Name == "src" ? Src : Dst) = std::move(Open);
  }
  static TFieldDefinition MakeField(uint16_t Num, const char* Name, uint8_t Type, uint16_t Size, uint16_t Offset) {
    TFieldDefinition F;
    F.FieldNum = Num;
    F.FieldName = Name;
    F.DataType = Type;
    F.DataSize = Size;
    F.Offset = Offset;
    return F;
  }
  void Fill() {
    std::vector<uint8_t> B(Src->RecordSize());
    for (int32_t N = 1; N <= RecordCount; ++N) {
      const int32_t ID = IDOf(N);
      Src->InitRecord(B.data());
      Src->PutField(1, B.data(), &ID, false, false);
      // The temporary string lives until the end of this statement, so its pointer is valid
      // throughout the call.
      Src->PutField(2, B.data(), NameOf(ID).c_str(), false, false);
      const double Amount = AmountOf(ID);
      Src->PutField(3, B.data(), &Amount, false, false);
      const int32_t Day = DayOf(ID);
      Src->PutField(4, B.data(), &Day, false, false);
      Src->AppendRecord(B.data(), false, true, false, false, false);
    }
  }
  // Field numbers start at 1. The pointers come from the cursor and are not freed here, so the
  // list is only for use while the cursor is open.
  std::vector<TFieldDefinition*> Fields(TDataCursor& C) {
    std::vector<TFieldDefinition*> F;
    for (uint16_t I = 1; I <= C.FieldCount(); ++I) F.push_back(C.GetFieldDefinition(I));
    return F;
  }

  // The delimiter, date format and decimal point must agree with what SqliteExport writes by hand,
  // or the comparison at start fails.
  int32_t QorvelExport(const std::string& File) {
    std::vector<TFieldDefinition*> F = Fields(*Src);
    return Src->ExportTable(File, ',', uint16_t(F.size()), F.data(), "yyyy-mm-dd", "hh:mm:ss", '.', false, false);
  }
  int32_t QorvelImport(const std::string& File) {
    std::vector<TFieldDefinition*> F = Fields(*Dst);
    uint16_t Count = uint16_t(F.size());
    return Dst->ImportTable(File, ',', Count, F.data(), "yyyy-mm-dd", "hh:mm:ss", '.', false, false);
  }
  void QorvelEmpty() { Dst->EmptyTable(); }
  int64_t QorvelSum() {
    int64_t Sum = 0;
    std::vector<uint8_t> B(Dst->RecordSize());
    Dst->SetToBegin();
    while (Dst->GetNextRecord(B.data()) == 0) {
      int32_t ID;
      // Reads the value directly from the record, one byte past the field's offset. That address
      // is not aligned for an integer, so it is copied out.
      std::memcpy(&ID, B.data() + IDOffset + 1, 4);
      Sum += ID;
    }
    return Sum;
  }

  // Selects every row in the index's order and writes the lines.
  void SqliteExport(const std::string& File) {
    std::FILE* Out = std::fopen(File.c_str(), "wb");
    if (Out == nullptr) Fail("open " + File);
    std::string Buffer;
    Buffer.reserve(65536);
    sqlite3_stmt* S = Prepare("SELECT id, name, amount, born FROM src ORDER BY id");
    char Number[64];
    while (sqlite3_step(S) == SQLITE_ROW) {
      // The pointer from sqlite3_column_text lasts only until the next step, so the text is
      // appended at once.
      Buffer += reinterpret_cast<const char*>(sqlite3_column_text(S, 0));
      Buffer += ",\"";
      for (const char* P = reinterpret_cast<const char*>(sqlite3_column_text(S, 1)); *P != '\0'; ++P) {
        // A quote inside the text is written twice, so name 917 "q" becomes "name 917 ""q""" with
        // the outer quotes.
        if (*P == '"') Buffer += '"';
        Buffer += *P;
      }
      Buffer += "\",";
      // Fifteen significant digits without trailing zeros: 7.5 stays 7.5 and the last row gives
      // 50000.5.
      std::snprintf(Number, sizeof Number, "%.15g", sqlite3_column_double(S, 2));
      Buffer += Number;
      Buffer += ',';
      Buffer += reinterpret_cast<const char*>(sqlite3_column_text(S, 3));
      Buffer += "\r\n";
      // A line here is under 50 bytes, so flushing above 65000 keeps the text within the reserved
      // 65536 and the buffer does not have to grow.
      if (Buffer.size() > 65000) {
        std::fwrite(Buffer.data(), 1, Buffer.size(), Out);
        Buffer.clear();
      }
    }
    sqlite3_finalize(S);
    // Writes what is left since the last flush.
    std::fwrite(Buffer.data(), 1, Buffer.size(), Out);
    // Closing flushes the stream's own buffer, so a write error may show up only here.
    if (std::fclose(Out) != 0) Fail("close " + File);
  }
  // Reads the file, splits each line into its four values (a quoted string
  // with doubled quotes) and inserts them in one transaction.
  void SqliteImport(const std::string& File) {
    const std::string Text = ReadAll(File);
    Exec("BEGIN;");
    sqlite3_stmt* S = Prepare("INSERT INTO dst VALUES(?1, ?2, ?3, ?4)");
    std::string Value;
    size_t P = 0;
    while (P < Text.size()) {
      for (int Column = 0; Column < 4; ++Column) {
        Value.clear();
        // Inside quotes a comma is ordinary text, so "name 1441, x" stays one value. An unquoted
        // value ends at a comma or CR.
        if (Text[P] == '"') {
          for (++P; P < Text.size(); ++P) {
            if (Text[P] == '"') {
              // Two quotes in a row stand for one. The extra step here and the loop's own step
              // pass over both.
              if (P + 1 < Text.size() && Text[P + 1] == '"') {
                Value += '"';
                ++P;
                continue;
              }
              // Steps past the closing quote, leaving P on the delimiter just as the unquoted
              // branch does.
              ++P;
              break;
            }
            Value += Text[P];
          }
        } else {
          while (P < Text.size() && Text[P] != ',' && Text[P] != '\r') Value += Text[P++];
        }
        if (Column == 0) sqlite3_bind_int(S, 1, std::atoi(Value.c_str()));
        // Value is overwritten by the next column before the statement is stepped, so SQLite must
        // take its own copy.
        if (Column == 1) sqlite3_bind_text(S, 2, Value.c_str(), int(Value.size()), SQLITE_TRANSIENT);
        if (Column == 2) sqlite3_bind_double(S, 3, std::strtod(Value.c_str(), nullptr));
        if (Column == 3) sqlite3_bind_text(S, 4, Value.c_str(), int(Value.size()), SQLITE_TRANSIENT);
        ++P;  // the delimiter, or the CR
      }
      // The fourth column's step has already passed the CR. The parser relies on four values per
      // line and CR LF ends.
      ++P;  // the LF
      if (sqlite3_step(S) != SQLITE_DONE) Fail("sqlite insert");
      sqlite3_reset(S);
    }
    sqlite3_finalize(S);
    Exec("COMMIT;");
  }
  // Also checks the number of rows, so matching sums cannot hide a missing or extra row. On the
  // other side the constructor checks the count that QorvelImport returns.
  int64_t SqliteSum() {
    sqlite3_stmt* S = Prepare("SELECT count(*), sum(id) FROM dst");
    if (sqlite3_step(S) != SQLITE_ROW) Fail("sqlite sum");
    // Both columns are read before the statement is finalized, which ends access to the row.
    const int64_t Count = sqlite3_column_int64(S, 0), Sum = sqlite3_column_int64(S, 1);
    sqlite3_finalize(S);
    if (Count != RecordCount) Fail("sqlite count");
    return Sum;
  }

  std::string Folder = BenchFolder("sqlite_csv_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  std::unique_ptr<TDataCursor> Src, Dst;
  sqlite3* Lite = nullptr;
};
// The first benchmark to call this pays for the setup before its loop starts; later calls and
// repetitions get the same object.
TBench& Bench() {
  static TBench B;
  return B;
}

void QorvelExport(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) benchmark::DoNotOptimize(B.QorvelExport(B.Folder + "out.txt"));
}
void SqliteExport(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) B.SqliteExport(B.Folder + "out.txt");
}
void QorvelImport(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    State.PauseTiming();
    // Without this the second pass would bring in IDs that the table already holds. It costs time
    // on its own, so the timer is paused.
    B.QorvelEmpty();
    State.ResumeTiming();
    benchmark::DoNotOptimize(B.QorvelImport(B.Folder + "ours.txt"));
  }
}
void SqliteImport(benchmark::State& State) {
  TBench& B = Bench();
  for (auto _ : State) {
    State.PauseTiming();
    // Runs outside the import's transaction, so the deletion is committed before the timer
    // resumes.
    B.Exec("DELETE FROM dst;");
    State.ResumeTiming();
    B.SqliteImport(B.Folder + "ours.txt");
  }
}
BENCHMARK(QorvelExport)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteExport)->Unit(benchmark::kMillisecond);
BENCHMARK(QorvelImport)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteImport)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorvel
