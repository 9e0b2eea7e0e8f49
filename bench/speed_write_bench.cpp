// The cursor's record write path against SQLite doing the same work: 50,000
// appends of (integer key, integer, 100-byte text) into a table with a
// unique index on the key, then 50,000 updates and 50,000 deletes of single
// records found by their key; each side in one transaction on a table of
// its own (the cursor exclusive, SQLite with synchronous off and prepared
// statements). Keys come in a shuffled order, the worst shape for the
// index. Both sides are run once at start and their tables compared.
//
// Run with --benchmark_repetitions=7 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/benchtable.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

// Keys run from 1 to this count. It sizes the shuffled orders and the text tables and is the item
// count of each timed pass.
constexpr int32_t RowCount = 50000;
// Each field is a flag byte followed by its data: K has its flag at 25 and its integer in 26 to
// 29, V its flag at 30 and its integer in 31 to 34, S its flag at 35 and its text from 36. Create
// declares the same offsets to the engine, so the two must change together.
constexpr uint16_t KeyOffset = 25, ValueOffset = 30, TextOffset = 35;
constexpr uint16_t TextLength = 100;

// What a table holds: key -> (value, text).
using TContent = std::map<int32_t, std::pair<int32_t, std::string>>;

// Gives exactly 100 characters, none of them zero, that differ by key and round. For key 7 in
// round 0 the prefix "row 7 round 0 " has 14 characters, so the first filler letter is 'a' + (7 +
// 14) % 26 = 'v', then 'w', and so on round the alphabet.
std::string TextOf(int32_t Key, int32_t Round) {
  std::string T = "row " + std::to_string(Key) + " round " + std::to_string(Round) + " ";
  while (T.size() < TextLength) T += char('a' + (Key + int32_t(T.size())) % 26);
  return T.substr(0, TextLength);
}

// Aborting skips the destructors, so the bench folder stays on disk after a failure.
[[noreturn]] void Fail(const char* What) {
  std::fprintf(stderr, "speed_write_bench: %s\n", What);
  std::abort();
}

// The inputs both sides share. The fixed seed makes the shuffles repeat from run to run, and both
// sides walk the same two orders.
struct TData {
  TData() {
    Keys.resize(RowCount);
    std::iota(Keys.begin(), Keys.end(), 1);
    std::mt19937 Random(42);
    std::shuffle(Keys.begin(), Keys.end(), Random);
    // Shuffled again from the append order, so that updates and deletes don't visit the records in
    // the order they were written.
    Order = Keys;
    std::shuffle(Order.begin(), Order.end(), Random);
    // Starts at 0 and includes RowCount so that a key is its own subscript; slot 0 is only
    // padding.
    for (int32_t Key = 0; Key <= RowCount; ++Key) {
      Appended.push_back(TextOf(Key, 0));
      Updated.push_back(TextOf(Key, 1));
    }
  }
  std::vector<int32_t> Keys;   // append order
  std::vector<int32_t> Order;  // update and delete order
  // The texts by key, made once: the timed work is the tables' alone.
  std::vector<std::string> Appended, Updated;
};

// Built on the first call, which comes from the untimed check in TSides. It is therefore complete
// before that object is, and is destroyed after it, so the text pointers bound in SQLite's
// statements stay valid until those are finalized.
const TData& Data() {
  static TData D;
  return D;
}

// -- The engine side ---------------------------------------------------------------------------------

class TEngineSide {
public:
  TEngineSide() {
    std::filesystem::create_directories(Folder);
    TDataEngine* E = DataEngine();
    // The same memory for cached blocks as SQLite's default page cache
    // (2 MiB), shared between records and index pages.
    E->FMaxDataBufferSize = 1 << 20;
    E->FMaxIndexBufferSize = 1 << 20;
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("bench", Folder, false, false, false));
  }
  // Takes things down in the reverse of the order they were opened: cursor, directory, session,
  // then the folder. The folder also holds SQLite's file, which TSides has closed by then.
  ~TEngineSide() {
    Close();
    Session->CloseDataDirectory(Db, false);
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }

  // A new empty table, opened exclusively on its key index.
  void Create() {
    // Drops the previous table first; the growing number then gives the new one a name not used
    // before in this run.
    Close();
    const std::string Name = "w" + std::to_string(++Generation);
    TFieldDefinition Fields[3];
    const char* Names[3] = {"K", "V", "S"};
    const uint16_t Offsets[3] = {KeyOffset, ValueOffset, TextOffset};
    for (uint16_t I = 0; I < 3; ++I) {
      Fields[I].FieldNum = uint16_t(I + 1);
      Fields[I].FieldName = Names[I];
      Fields[I].DataType = I < 2 ? QORVEL_INTEGER : QORVEL_STRING;
      Fields[I].DataSize = I < 2 ? 4 : TextLength + 1;
      if (I == 2) Fields[I].Length = TextLength;
      Fields[I].Offset = Offsets[I];
    }
    std::vector<TIndexDefinition> Definitions = bench::IntTableIndexes();
    // The table that creation hands back is closed at once, before the cursor opens the same table
    // exclusively.
    Db->CloseDataTable(Db->CreateDataTable(Name, 0, 1, 0, false, "", "", 4096, 512, 0, 3, Fields, 1,
                                           Definitions, false, false, false),
                       true, false, false, false);
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName(Name);
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    Cursor->SetIndexName("ByID");
    // The record size is asked of the open cursor, so this has to follow OpenCursor.
    Buffer.assign(Cursor->RecordSize(), 0);
    TablesToDrop.push_back(Name);
  }
  // May be called repeatedly or before any Create: deleting a null cursor does nothing and the
  // list is then empty. The cursor goes before the files it has open.
  void Close() {
    delete Cursor;
    Cursor = nullptr;
    for (const std::string& Name : TablesToDrop)
      for (const char* Ext : {".dat", ".idx", ".blb"}) {
        std::error_code Ignored;
        std::filesystem::remove(Folder + Name + Ext, Ignored);
      }
    TablesToDrop.clear();
  }

  // Writes only the three fields and leaves the other bytes of the record alone. Text may have at
  // most 100 bytes; the area of 101 is zeroed first, so a terminator always remains, which Content
  // relies on. The integers are copied bytewise because offsets such as 26 are not aligned for
  // them.
  void Fill(uint8_t* B, int32_t Key, int32_t Value, const std::string& Text) {
    B[KeyOffset] = 1;
    std::memcpy(B + KeyOffset + 1, &Key, 4);
    B[ValueOffset] = 1;
    std::memcpy(B + ValueOffset + 1, &Value, 4);
    B[TextOffset] = 1;
    std::memset(B + TextOffset + 1, 0, TextLength + 1);
    std::memcpy(B + TextOffset + 1, Text.data(), Text.size());
  }

  void Append() {
    Db->StartTransaction(false, nullptr);
    uint8_t* B = Buffer.data();
    for (int32_t Key : Data().Keys) {
      // Clears what the previous record left, including the bytes outside the three fields that
      // Fill doesn't touch.
      std::memset(B, 0, Buffer.size());
      Fill(B, Key, Key * 3, Data().Appended[size_t(Key)]);
      Cursor->AppendRecord(B, true, true, false, false, false);
    }
    Db->CommitTransaction(false, true, false);
  }

  // Positions on the key; false when it is not there.
  bool Find(int32_t Key) {
    uint8_t* B = Buffer.data();
    B[KeyOffset] = 1;
    std::memcpy(B + KeyOffset + 1, &Key, 4);
    return Cursor->Find(false, B, 1, false, 0, B);
  }

  // Changes the first Count keys of Order, so Count must not exceed RowCount. The key stays the
  // same; value and text change, for key 7 from 21 to 36 and from round 0 to round 1.
  void Update(size_t Count) {
    Db->StartTransaction(false, nullptr);
    for (size_t I = 0; I < Count; ++I) {
      const int32_t Key = Data().Order[I];
      if (!Find(Key)) Fail("engine: key not found for update");
      Fill(Buffer.data(), Key, Key * 5 + 1, Data().Updated[size_t(Key)]);
      Cursor->ModifyRecord(Buffer.data(), true, true, false);
    }
    Db->CommitTransaction(false, true, false);
  }

  // Removes the first Count keys of Order, the same ones on both sides. A second call on the same
  // table would fail at its first key, which is already gone.
  void Delete(size_t Count) {
    Db->StartTransaction(false, nullptr);
    for (size_t I = 0; I < Count; ++I) {
      if (!Find(Data().Order[I])) Fail("engine: key not found for delete");
      Cursor->DeleteRecord(Buffer.data(), true);
    }
    Db->CommitTransaction(false, true, false);
  }

  // The map sorts by key, so the order in which a side returns its rows doesn't affect the
  // comparison. Duplicate keys would collapse into one entry, which the size checks in TSides
  // would show.
  TContent Content() {
    TContent C;
    Cursor->SetToBegin();
    if (Cursor->BOF() && Cursor->EOF_()) return C;
    std::vector<uint8_t> B(Cursor->RecordSize());
    while (Cursor->GetNextRecord(B.data()) == 0) {
      int32_t Key, Value;
      std::memcpy(&Key, B.data() + KeyOffset + 1, 4);
      std::memcpy(&Value, B.data() + ValueOffset + 1, 4);
      C[Key] = {Value, reinterpret_cast<const char*>(B.data() + TextOffset + 1)};
    }
    return C;
  }

  // Joined to file names by plain concatenation, so it must end with a separator.
  std::string Folder = bench::BenchFolder("speed_write_bench");
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  // Owned here and released in Close; Db, by contrast, is closed through the session.
  TDataCursor* Cursor = nullptr;
  std::vector<uint8_t> Buffer;
  std::vector<std::string> TablesToDrop;
  int Generation = 0;
};

// -- The SQLite side ---------------------------------------------------------------------------------

class TSqliteSide {
public:
  explicit TSqliteSide(const std::string& Folder) : Path(Folder + "baseline.sqlite") {}
  ~TSqliteSide() { Close(); }

  void Create() {
    Close();
    std::error_code Ignored;
    std::filesystem::remove(Path, Ignored);
    if (sqlite3_open(Path.c_str(), &Db) != SQLITE_OK) Fail("sqlite: open");
    Exec("PRAGMA synchronous=OFF");
    // The key is a plain column with an index of its own, not the primary key, so SQLite too
    // maintains a table and a separate index for each row.
    Exec("CREATE TABLE t(k INTEGER NOT NULL, v INTEGER, s TEXT)");
    Exec("CREATE UNIQUE INDEX tk ON t(k)");
    Prepare(Insert, "INSERT INTO t(k, v, s) VALUES(?1, ?2, ?3)");
    Prepare(Change, "UPDATE t SET v = ?2, s = ?3 WHERE k = ?1");
    Prepare(Remove, "DELETE FROM t WHERE k = ?1");
  }
  // Statements are finalized first, because sqlite3_close refuses a connection that still has
  // some. Finalizing null does nothing, so a repeated Close is harmless.
  void Close() {
    for (sqlite3_stmt** S : {&Insert, &Change, &Remove}) {
      sqlite3_finalize(*S);
      *S = nullptr;
    }
    if (Db != nullptr) sqlite3_close(Db);
    Db = nullptr;
  }
  void Exec(const char* Sql) {
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(Db));
  }
  void Prepare(sqlite3_stmt*& S, const char* Sql) {
    if (sqlite3_prepare_v2(Db, Sql, -1, &S, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(Db));
  }
  // For statements that return no rows. The reset is needed before the next bind, which SQLite
  // rejects on a statement that has been stepped and not reset.
  void Step(sqlite3_stmt* S) {
    if (sqlite3_step(S) != SQLITE_DONE) Fail(sqlite3_errmsg(Db));
    sqlite3_reset(S);
  }
  void Append() {
    Exec("BEGIN");
    for (int32_t Key : Data().Keys) {
      const std::string& Text = Data().Appended[size_t(Key)];
      sqlite3_bind_int(Insert, 1, Key);
      sqlite3_bind_int(Insert, 2, Key * 3);
      // SQLITE_STATIC makes SQLite use the text in place without a copy; the strings in Data()
      // outlive the statement.
      sqlite3_bind_text(Insert, 3, Text.data(), int(Text.size()), SQLITE_STATIC);
      Step(Insert);
    }
    Exec("COMMIT");
  }
  void Update(size_t Count) {
    Exec("BEGIN");
    for (size_t I = 0; I < Count; ++I) {
      const int32_t Key = Data().Order[I];
      const std::string& Text = Data().Updated[size_t(Key)];
      sqlite3_bind_int(Change, 1, Key);
      sqlite3_bind_int(Change, 2, Key * 5 + 1);
      sqlite3_bind_text(Change, 3, Text.data(), int(Text.size()), SQLITE_STATIC);
      Step(Change);
      // An UPDATE that matches no row still ends in SQLITE_DONE, so only the change count reveals
      // a missing key.
      if (sqlite3_changes(Db) != 1) Fail("sqlite: key not found for update");
    }
    Exec("COMMIT");
  }
  void Delete(size_t Count) {
    Exec("BEGIN");
    for (size_t I = 0; I < Count; ++I) {
      sqlite3_bind_int(Remove, 1, Data().Order[I]);
      Step(Remove);
      if (sqlite3_changes(Db) != 1) Fail("sqlite: key not found for delete");
    }
    Exec("COMMIT");
  }
  TContent Content() {
    TContent C;
    sqlite3_stmt* S = nullptr;
    Prepare(S, "SELECT k, v, s FROM t");
    while (sqlite3_step(S) == SQLITE_ROW)
      C[sqlite3_column_int(S, 0)] = {sqlite3_column_int(S, 1),
                                     reinterpret_cast<const char*>(sqlite3_column_text(S, 2))};
    sqlite3_finalize(S);
    return C;
  }

  std::string Path;
  sqlite3* Db = nullptr;
  sqlite3_stmt* Insert = nullptr;
  sqlite3_stmt* Change = nullptr;
  sqlite3_stmt* Remove = nullptr;
};

// Runs every stage once on both sides and stops the program if their contents differ. Engine must
// stay declared before Sqlite: it creates the folder that Sqlite's path needs, and is destroyed
// last, when it removes that folder.
struct TSides {
  TSides() : Sqlite(Engine.Folder) {
    // The same work gives the same tables, at every stage.
    Engine.Create();
    Sqlite.Create();
    Engine.Append();
    Sqlite.Append();
    TContent A = Engine.Content();
    if (A.size() != size_t(RowCount) || A != Sqlite.Content()) Fail("appends differ");
    Engine.Update(RowCount);
    Sqlite.Update(RowCount);
    if (Engine.Content() != Sqlite.Content()) Fail("updates differ");
    // Only half is deleted, so that 25,000 rows are left to compare; after a full delete two empty
    // tables would say nothing about which rows went.
    Engine.Delete(RowCount / 2);
    Sqlite.Delete(RowCount / 2);
    A = Engine.Content();
    if (A.size() != size_t(RowCount - RowCount / 2) || A != Sqlite.Content()) Fail("deletes differ");
  }
  TEngineSide Engine;
  TSqliteSide Sqlite;
};

// The check runs on the first call, made while a benchmark's arguments are evaluated and so before
// its timed loop begins.
TSides& Sides() {
  static TSides S;
  return S;
}

// Each iteration starts from a new table; only the named work is timed.
template <class TSide>
void RunAppend(benchmark::State& State, TSide& Side) {
  for (auto _ : State) {
    State.PauseTiming();
    Side.Create();
    State.ResumeTiming();
    Side.Append();
  }
  // With 3 iterations this reports 150,000 items, from which the library derives the rate per
  // record.
  State.SetItemsProcessed(State.iterations() * RowCount);
}

// The table is refilled while the clock is stopped, so each timed pass changes every row once from
// its appended state.
template <class TSide>
void RunUpdate(benchmark::State& State, TSide& Side) {
  for (auto _ : State) {
    State.PauseTiming();
    Side.Create();
    Side.Append();
    State.ResumeTiming();
    Side.Update(RowCount);
  }
  State.SetItemsProcessed(State.iterations() * RowCount);
}

// Each pass empties the table, so the next one needs the untimed refill or its first lookup would
// fail.
template <class TSide>
void RunDelete(benchmark::State& State, TSide& Side) {
  for (auto _ : State) {
    State.PauseTiming();
    Side.Create();
    Side.Append();
    State.ResumeTiming();
    Side.Delete(RowCount);
  }
  State.SetItemsProcessed(State.iterations() * RowCount);
}

void BM_Append_Cursor(benchmark::State& State) { RunAppend(State, Sides().Engine); }
void BM_Append_Sqlite(benchmark::State& State) { RunAppend(State, Sides().Sqlite); }
void BM_Update_Cursor(benchmark::State& State) { RunUpdate(State, Sides().Engine); }
void BM_Update_Sqlite(benchmark::State& State) { RunUpdate(State, Sides().Sqlite); }
void BM_Delete_Cursor(benchmark::State& State) { RunDelete(State, Sides().Engine); }
void BM_Delete_Sqlite(benchmark::State& State) { RunDelete(State, Sides().Sqlite); }

// The count is fixed so that the library doesn't choose its own, as each iteration also carries
// untimed setup.
BENCHMARK(BM_Append_Cursor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Append_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Update_Cursor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Update_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Delete_Cursor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Delete_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qorvel
