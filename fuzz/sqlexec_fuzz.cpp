// SQL statements built from the input by a generator over the dialect's
// words run through preparation AND execution against a small fixed
// in-memory database (tables a, b and an empty c), their results read
// through the result cursor. Every statement ends in an engine error or
// completes: no crash, hang, leak or other exception. The input's bytes
// choose the productions; a first byte with the top bit set takes the rest
// of the input as the statement's text instead (fuzz/sqlexec_fuzz.dict
// holds the words for its mutations). A statement that changed the database
// has it built again before the next input.
//
// Texts that could name files outside the in-memory database (a folder in
// an INTO or a table name, IMPORT, EXPORT, a backup) are not run: their
// confinement is the server's, not this target's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

using namespace qorvel;

namespace {

// ---- The input, byte by byte ---------------------------------------------------------

class TChoices {
public:
  TChoices(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  // The next byte (0 once the input is spent).
  uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
  bool Spent() const { return FAt >= FSize; }
  // One byte decides, by remainder: byte 16 with Count 12 gives 4. Spent input gives 0, the first
  // alternative, and the generator's recursion relies on that to come to an end. A Count of 0
  // consumes nothing and avoids a division by zero.
  size_t Pick(size_t Count) { return Count == 0 ? 0 : Byte() % Count; }
  // Spent input takes no options.
  bool Chance(uint8_t Percent) { return !Spent() && Byte() % 100 < Percent; }
  // Words given as a braced list form a temporary array, so the returned reference holds only
  // until the end of the full expression; callers turn it into a string before then.
  template <typename T, size_t N>
  const T& From(const T (&Words)[N]) {
    return Words[Pick(N)];
  }
  std::string Rest() {
    std::string Text(reinterpret_cast<const char*>(FData + FAt), FSize - FAt);
    FAt = FSize;
    return Text;
  }

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FAt = 0;
};

// ---- The dictionary -------------------------------------------------------------------

const char* const Tables[] = {"a", "b", "c", "a", "b"};
const char* const Columns[] = {"ID", "Name", "Amount", "Born", "Notes", "AID", "Label", "a.ID", "b.AID", "x.ID"};
// The values lie on and just past the 32-bit limits, near the top of a double's range, and beyond
// a signed 64-bit integer.
const char* const Numbers[] = {"0", "1", "-1", "2", "7", "100", "2147483647", "-2147483648", "2147483648",
                               "1.5", "1e308", "9999999999999999999"};
const char* const Texts[] = {"'x'", "''", "'abc%'", "'_b%'", "'Name'", "'2024-02-29'", "'12:30'"};
const char* const Constants[] = {"NULL", "TRUE", "FALSE", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "?"};
const char* const Operators[] = {"+", "-", "*", "/", "||", "=", "<>", "<", ">", "<=", ">=", "AND", "OR", "LIKE"};
const char* const Functions[] = {"UPPER", "LOWER", "TRIM", "ABS", "LENGTH", "COALESCE", "IF", "ROUND", "REPEAT"};
const char* const Aggregates[] = {"COUNT", "SUM", "AVG", "MIN", "MAX", "LIST", "RUNSUM", "STDDEV"};
const char* const Types[] = {"INTEGER", "VARCHAR(10)", "VARCHAR(4000)", "FLOAT", "DATE", "BOOLEAN", "MEMO", "BLOB",
                             "DECIMAL(10,2)", "CHAR(1)"};
const char* const Tops[] = {"1", "3", "1000000000", "2147483647", "0"};
const char* const Joins[] = {",", " JOIN ", " INNER JOIN ", " LEFT OUTER JOIN ", " RIGHT JOIN ", " FULL JOIN "};
const char* const SetOperations[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};

// Builds one statement by recursive descent; every method draws from the same FIn, so bytes are
// used up in the order the choices are made. Depth limits nesting within an expression, but the
// parts of a subquery start again at a low depth. What ends the recursion there is the input: each
// level takes at least one byte, and once it is spent, Expression's choice 0 is a plain column.
class TGenerator {
public:
  explicit TGenerator(TChoices& In) : FIn(In) {}

  std::string Statement() {
    switch (FIn.Pick(12)) {
      case 0: return Insert();
      case 1: return Update();
      case 2: return "DELETE FROM " + Table() + Where();
      case 3: return CreateTable();
      case 4: return "CREATE INDEX ix" + std::to_string(FIn.Pick(3)) + " ON " + Table() + " (" + ColumnList() + ")";
      case 5: return Alter();
      case 6: return FIn.From({"START TRANSACTION", "START TRANSACTION WITH a, b", "COMMIT", "ROLLBACK"});
      case 7:
        return FIn.From({"DROP TABLE r", "DROP INDEX a.ix0", "EMPTY TABLE b", "OPTIMIZE TABLE a", "VERIFY TABLE a",
                         "REPAIR TABLE b", "RENAME TABLE r TO r2", "UPGRADE TABLE a"});
      default: return Select(0);
    }
  }

private:
  std::string Table() { return FIn.From(Tables); }
  std::string Column() { return FIn.From(Columns); }
  std::string ColumnList() {
    std::string List = Column();
    for (size_t N = FIn.Pick(3); N > 0; --N) List += ", " + Column();
    return List;
  }

  std::string Expression(int Depth) {
    if (Depth > 4) return FIn.Chance(50) ? Column() : FIn.From(Numbers);
    switch (FIn.Pick(14)) {
      case 0: case 1: case 2: return Column();
      case 3: return FIn.From(Numbers);
      case 4: return FIn.From(Texts);
      case 5: return FIn.From(Constants);
      // The operator is set between spaces, so NamesFiles recognises a slash here as a division;
      // without them it would reject the statement.
      case 6: case 7: return "(" + Expression(Depth + 1) + " " + FIn.From(Operators) + " " + Expression(Depth + 1) + ")";
      case 8: {
        std::string Call = std::string(FIn.From(Functions)) + "(" + Expression(Depth + 1);
        for (size_t N = FIn.Pick(3); N > 0; --N) Call += ", " + Expression(Depth + 1);
        return Call + ")";
      }
      case 9: return "CAST(" + Expression(Depth + 1) + " AS " + FIn.From(Types) + ")";
      case 10:
        return "CASE WHEN " + Expression(Depth + 1) + " THEN " + Expression(Depth + 1) + " ELSE " +
               Expression(Depth + 1) + " END";
      case 11: return Expression(Depth + 1) + " BETWEEN " + Expression(Depth + 1) + " AND " + Expression(Depth + 1);
      case 12:
        return Expression(Depth + 1) + (FIn.Chance(50) ? " IS NULL" : " IN (" + Expression(Depth + 1) + ", " +
                                                                         Expression(Depth + 1) + ")");
      // The extra depth keeps the subquery's Select above 0, which leaves out INTO, set
      // operations, ORDER BY and TOP.
      default: return Column() + " IN (" + Select(Depth + 2) + ")";
    }
  }

  // A condition: mostly comparisons, sometimes any expression.
  std::string Condition(int Depth) {
    // The floor, at depth 4. If the input ends right after Where decides on a condition, choice 0
    // is taken at depths 0 to 3, doubling each time, and the result is 16 comparisons ID = ID
    // joined by OR.
    if (Depth > 3) return Column() + " = " + Expression(4);
    switch (FIn.Pick(8)) {
      case 0: return Condition(Depth + 1) + (FIn.Chance(50) ? " AND " : " OR ") + Condition(Depth + 1);
      case 1: return "NOT (" + Condition(Depth + 1) + ")";
      case 2: return Expression(Depth + 1) + " LIKE " + FIn.From(Texts);
      case 3: return Expression(Depth + 1);
      default:
        return Expression(Depth + 1) + " " + FIn.From({"=", "<>", "<", ">", "<=", ">="}) + " " +
               Expression(Depth + 1);
    }
  }

  std::string Where() { return FIn.Chance(60) ? " WHERE " + Condition(0) : ""; }

  std::string SelectItem() {
    switch (FIn.Pick(6)) {
      case 0: return "*";
      case 1: return std::string(FIn.From(Aggregates)) + "(" + (FIn.Chance(30) ? "*" : Expression(2)) + ")";
      case 2: return Expression(1) + " AS e" + std::to_string(FIn.Pick(4));
      default: return Column();
    }
  }

  // Depth 0 is the outermost SELECT. Only there may INTO, a set operation, ORDER BY and TOP
  // appear; the right side of a set operation is built at depth 1, so it cannot chain another.
  std::string Select(int Depth) {
    std::string S = "SELECT ";
    if (FIn.Chance(20)) S += "DISTINCT ";
    S += SelectItem();
    for (size_t N = FIn.Pick(4); N > 0; --N) S += ", " + SelectItem();
    if (Depth == 0 && FIn.Chance(10)) S += " INTO r";
    S += " FROM " + Table();
    if (FIn.Chance(20)) S += " x";
    // At most four tables of at most eight rows: a result of at most 4096.
    for (size_t N = FIn.Pick(4); N > 0; --N) {
      const std::string Join = FIn.From(Joins);
      S += Join + Table();
      if (Join != ",") S += " ON " + Condition(2);
    }
    S += Where();
    if (FIn.Chance(30)) {
      S += " GROUP BY " + ColumnList();
      if (FIn.Chance(30)) S += " HAVING " + Condition(2);
    }
    if (Depth == 0 && FIn.Chance(10)) S += FIn.From(SetOperations) + Select(Depth + 1);
    if (Depth > 0) return S;
    if (FIn.Chance(30)) S += " ORDER BY " + Column() + (FIn.Chance(50) ? " DESC" : "");
    if (FIn.Chance(20)) S += " TOP " + std::string(FIn.From(Tops));
    return S;
  }

  std::string Insert() {
    std::string S = "INSERT INTO " + Table();
    if (FIn.Chance(50)) S += " (" + ColumnList() + ")";
    if (FIn.Chance(25)) return S + " " + Select(1);
    S += " VALUES (" + Expression(2);
    // One to five values, chosen without regard to the table: with no column list, five match a,
    // three match b and two match c, and other counts do not fit.
    for (size_t N = FIn.Pick(5); N > 0; --N) S += ", " + Expression(2);
    return S + ")";
  }

  std::string Update() {
    std::string S = "UPDATE " + Table() + " SET " + Column() + " = " + Expression(1);
    for (size_t N = FIn.Pick(3); N > 0; --N) S += ", " + Column() + " = " + Expression(1);
    return S + Where();
  }

  std::string CreateTable() {
    std::string S = "CREATE TABLE " + std::string(FIn.Chance(80) ? "r" : "a") + " (f1 " + FIn.From(Types);
    // Counting down keeps the names distinct: N starting at 3 gives f1, f4, f3, f2.
    for (size_t N = FIn.Pick(4); N > 0; --N) S += ", f" + std::to_string(N + 1) + " " + FIn.From(Types);
    if (FIn.Chance(30)) S += ", PRIMARY KEY (f1)";
    return S + ")";
  }

  std::string Alter() {
    switch (FIn.Pick(3)) {
      case 0: return "ALTER TABLE " + Table() + " ADD COLUMN z " + FIn.From(Types);
      case 1: return "ALTER TABLE " + Table() + " DROP COLUMN " + Column();
      default: return "ALTER TABLE " + Table() + " REDEFINE " + Column() + " " + FIn.From(Types);
    }
  }

  TChoices& FIn;
};

// Whether the text could reach a file outside the in-memory database.
bool NamesFiles(const std::string& Text) {
  // A slash between spaces divides; any other may separate folders.
  std::string Rest = Text;
  // The space put back can open the next match: "a / / b" becomes "a / b" and then "a b". This is
  // why the search resumes at the replaced spot and not after it.
  for (size_t At = Rest.find(" / "); At != std::string::npos; At = Rest.find(" / ", At)) Rest.replace(At, 3, " ");
  if (Rest.find_first_of("\\/") != std::string::npos) return true;
  std::string Upper(Text);
  for (char& C : Upper)
    if (C >= 'a' && C <= 'z') C = char(C - 'a' + 'A');
  // Matches anywhere, even inside longer words or string literals: "important" is rejected because
  // it contains IMPORT, while the type MEMO passes.
  for (const char* Word : {"IMPORT", "EXPORT", "BACKUP", "RESTORE", "MEMORY"})
    if (Upper.find(Word) != std::string::npos) return true;
  return false;
}

// ---- The database ---------------------------------------------------------------------

const char* const Setup[] = {
    "CREATE TABLE a (ID INTEGER, Name VARCHAR(20), Amount FLOAT, Born DATE, Notes MEMO, PRIMARY KEY (ID))",
    "INSERT INTO a VALUES (1, 'ann', 1.5, '2001-01-31', 'first')",
    "INSERT INTO a VALUES (2, 'bob', -2, '1999-12-31', NULL)",
    "INSERT INTO a VALUES (3, NULL, NULL, NULL, 'third')",
    "INSERT INTO a VALUES (4, 'eve', 1e10, '2024-02-29', '')",
    "INSERT INTO a VALUES (5, 'ann', 0, '2000-06-15', 'fifth')",
    "CREATE TABLE b (ID INTEGER, AID INTEGER, Label VARCHAR(10))",
    "CREATE INDEX ByAID ON b (AID)",
    "INSERT INTO b VALUES (1, 1, 'x')",
    "INSERT INTO b VALUES (2, 1, 'y')",
    "INSERT INTO b VALUES (3, 2, NULL)",
    "INSERT INTO b VALUES (4, 9, 'z')",
    "INSERT INTO b VALUES (5, NULL, 'x')",
    "CREATE TABLE c (ID INTEGER, Label VARCHAR(10))",
};

struct TFuzzDatabase {
  TFuzzDatabase() {
    DataEngine()->Initialize("qorvel.lck");
    // The factory is installed before the directory is opened; the unchecked cast below relies on
    // getting a TDataDirectory.
    InstallDataDirectoryFactory();
    Session = new TDataSession(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    Build();
  }

  // Rolls back first, so that the tables are dropped and made again outside any transaction an
  // input left open. Nothing here catches errors: a failing Setup statement ends the target
  // instead of passing as an answer.
  void Build() {
    if (Db->InTransaction()) Db->RollbackTransaction(false);
    for (const char* Name : {"a", "b", "c", "r", "r2"})
      if (Db->DataTableExists(Name, false, false)) Db->DeleteDataTable(Name);
    for (const char* SQL : Setup) {
      TQueryStatement S(Db);
      S.PrepareStatement(SQL, 1, 1);
      TDataCursor* Result = nullptr;
      std::string Plan;
      S.ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
    }
    Changed = false;
  }

  // Prepares and runs one statement with integer parameters from the input;
  // an engine error is an answer like any other.
  void Run(const std::string& Text, TChoices& In) {
    // QORVEL_SQLEXEC_FUZZ_LOG set shows each statement and its outcome.
    static const bool Show = std::getenv("QORVEL_SQLEXEC_FUZZ_LOG") != nullptr;
    if (Show) std::fprintf(stderr, "%s\n", Text.c_str());
    TQueryStatement S(Db);
    try {
      S.PrepareStatement(Text.c_str(), 1, 1);
      // Raised before execution, so a statement that fails halfway is followed by a rebuild too.
      // Any kind but a SELECT counts as a change, whether or not it altered anything.
      if (S.StatementType() != qtSelect || !S.TableName().empty()) Changed = true;
      if (Text.find(" INTO ") != std::string::npos) Changed = true;
      const uint16_t Count = uint16_t(std::min<int32_t>(S.ParametersCount(), 16));
      std::vector<TFieldDefinition> Definitions(Count);
      std::vector<const TFieldDefinition*> Pointers;
      // Each parameter takes five bytes, a flag and a 4-byte integer: the third (I = 2) has its
      // flag at 10 and its value at 11 to 14. The extra byte keeps the buffer non-empty when there
      // are no parameters.
      std::vector<uint8_t> Record(size_t(Count) * 5 + 1);
      for (uint16_t I = 0; I < Count; ++I) {
        Definitions[I].FieldNum = uint16_t(I + 1);
        Definitions[I].DataType = QORVEL_INTEGER;
        Definitions[I].DataSize = 4;
        Definitions[I].Offset = uint16_t(I * 5);
        Record[I * 5] = In.Chance(90) ? 1 : 0;
        const int32_t Value = int32_t(In.Byte()) - 64;
        std::memcpy(Record.data() + I * 5 + 1, &Value, 4);
        Pointers.push_back(&Definitions[I]);
      }
      TDataCursor* Result = nullptr;
      std::string Plan;
      S.ExecuteStatement(Result, Count, Pointers.data(), Record.data(), In.Chance(30), Plan, false, false, false);
      if (Result != nullptr && Result->DataTable() != nullptr) Read(*Result);
      if (Show) std::fprintf(stderr, "  ok, %d rows\n", S.RowsAffected());
    } catch (const EQORVELEngineError& E) {
      if (Show) std::fprintf(stderr, "  %s\n", E.what());
    } catch (const std::exception& E) {
      // Any other standard exception breaks the target's promise, so it is printed even without
      // the log, and the abort makes the fuzzer keep the input.
      std::fprintf(stderr, "not an engine error: %s\n  statement: %s\n", E.what(), Text.c_str());
      std::abort();
    }
    // A started transaction is the next input's business only through the
    // rebuild.
    if (Db->InTransaction()) Changed = true;
  }

  static void Read(TDataCursor& Result) {
    std::vector<uint8_t> Record(Result.RecordSize());
    Result.SetToBegin();
    // The cap keeps a huge result from looking like a hang, as raw statement text can join more
    // tables than Select does.
    for (int N = 0; N < 5000 && Result.GetNextRecord(Record.data()) == 0; ++N) {
      for (uint16_t F = 1; F <= Result.FieldCount(); ++F) {
        // A fresh heap buffer for each field, with its size passed to GetField, lets a memory
        // checker see a write past the end.
        std::vector<uint8_t> Value(8192);
        bool Blank = false;
        const TFieldDefinition* D = Result.GetFieldDefinitionByPos(F);
        if (D->DataType == QORVEL_BLOB) continue;
        Result.GetField(uint16_t(D->FieldNum), Record.data(), Value.data(), Blank, int32_t(Value.size()));
      }
    }
  }

  TDataSession* Session = nullptr;
  TDataDirectory* Db = nullptr;
  // Set by Run, cleared at the end of Build, and looked at only between inputs, so the statements
  // of one input see each other's effects.
  bool Changed = false;
};

// Built on first use and never destroyed, so this object is not torn down at exit; the static
// pointer keeps it reachable for a leak checker.
TFuzzDatabase& Database() {
  static TFuzzDatabase* Fuzz = new TFuzzDatabase();
  return *Fuzz;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzDatabase& D = Database();
  if (D.Changed) D.Build();
  TChoices In(Data, Size);
  if (Size > 0 && (Data[0] & 0x80) != 0) {
    // Steps over the mode byte. In the other mode it is not skipped but serves as the first choice
    // too, so 0x07 picks case 7 of Statement. Rest then spends the input, so any parameters get
    // flag 0 and value -64.
    In.Byte();
    const std::string Text = In.Rest();
    if (!NamesFiles(Text)) D.Run(Text, In);
    return 0;
  }
  // A few statements in a row: later ones see what earlier ones did.
  for (int N = 0; N < 4 && (N == 0 || !In.Spent()); ++N) {
    // A new generator each round, but the same In: Run takes its parameters from the bytes after
    // the statement, and the next statement goes on from there. Empty input still gets one round
    // and yields INSERT INTO a VALUES (ID).
    TGenerator Generator(In);
    const std::string Text = Generator.Statement();
    if (!NamesFiles(Text)) D.Run(Text, In);
  }
  return 0;
}
