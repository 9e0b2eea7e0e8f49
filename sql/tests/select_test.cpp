// SELECT statements prepared and executed through the statement handle on
// a small database of known rows with NULLs and duplicates: plain, grouped,
// DISTINCT, TOP and single-row results, every aggregate, set operations,
// the preparation errors and the plan text.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cursor/datacursor.h"
#include "foundation/datatypes.h"
#include "sql/exec/grouprows.h"
#include "sql/exec/recordhashset.h"
#include "sqltestpeer.h"

namespace qorvel {
namespace {

struct TColumn {
  const char* Name;
  uint8_t DataType;
  uint16_t DataSize;
};
using TCell = std::optional<std::string>;

class SelectTest : public SqlTest {
protected:
  // IndexedColumn (1-based, 0 for none) gets a secondary index "ByColumn".
  void MakeTable(const std::string& Name, const std::vector<TColumn>& Columns,
                 const std::vector<std::vector<TCell>>& Rows, uint16_t IndexedColumn = 0) {
    std::vector<TFieldDefinition> Fields;
    for (size_t I = 0; I < Columns.size(); ++I) {
      Fields.push_back(MakeTableField(uint16_t(I + 1), Columns[I].Name, Columns[I].DataType, Columns[I].DataSize, 0));
      if (Columns[I].DataType == QORVEL_STRING) Fields.back().Length = uint16_t(Columns[I].DataSize - 1);
    }
    {
      std::vector<TIndexDefinition> Indexes(32);
      if (IndexedColumn != 0) {
        Indexes[1].IndexName = "ByColumn";
        Indexes[1].KeyFields[0] = IndexedColumn;
        Indexes[1].KeyFieldCount = 1;
      }
      TDataCursor C(Db, false);
      C.SetTableName(Name);
      C.SetExclusive(true);
      C.CreateTable(0, 1, 0, false, "", "", 1024, 512, 0, nullptr, TByteSet{}, TByteSet{}, false,
                    int32_t(Fields.size()), Fields.data(), IndexedColumn != 0 ? 1 : 0, Indexes, false);
    }
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    C.OpenCursor(false, false);
    std::vector<uint8_t> Record(C.RecordSize());
    for (const auto& Row : Rows) {
      C.InitRecord(Record.data());
      for (size_t I = 0; I < Row.size(); ++I) {
        if (!Row[I]) continue;
        const std::string& V = *Row[I];
        uint8_t Value[64] = {};
        switch (Columns[I].DataType) {
          case QORVEL_INTEGER: {
            const int32_t X = std::stoi(V);
            std::memcpy(Value, &X, 4);
            break;
          }
          case QORVEL_SMALLINT: {
            const auto X = int16_t(std::stoi(V));
            std::memcpy(Value, &X, 2);
            break;
          }
          case QORVEL_LARGEINT: {
            const int64_t X = std::stoll(V);
            std::memcpy(Value, &X, 8);
            break;
          }
          case QORVEL_FLOAT: {
            const double X = std::stod(V);
            std::memcpy(Value, &X, 8);
            break;
          }
          default:
            std::memcpy(Value, V.c_str(), V.size() + 1);
        }
        C.PutPhysicalField(uint16_t(I + 1), Record.data(), Value, false);
      }
      C.AppendRecord(Record.data(), false, true, false, false, false);
    }
    C.CloseCursor(false);
  }

  void SetUp() override {
    SqlTest::SetUp();
    Session->SetPrivateDirectory(Dir);
    const TColumn Int{"", QORVEL_INTEGER, 4};
    auto I = [&](const char* Name) { return TColumn{Name, Int.DataType, Int.DataSize}; };
    // Groups 1 and 2 have a NULL a; group 3 holds only a NULL a; one row
    // has no group.
    MakeTable("t", {I("id"), I("g"), I("a"), {"s", QORVEL_STRING, 11}, {"f", QORVEL_FLOAT, 8}},
              {{"1", "1", "5", "x", "1.5"},
               {"2", "1", std::nullopt, "y", "2.5"},
               {"3", "2", "-3", "x", std::nullopt},
               {"4", "2", "-1", std::nullopt, "4"},
               {"5", "3", std::nullopt, "z", "1"},
               {"6", std::nullopt, "7", "x", "2"}});
    MakeTable("u", {I("a"), {"w", QORVEL_SMALLINT, 2}}, {{"5", "1"}, {"5", "2"}, {"7", "3"}, {"9", "4"}, {std::nullopt, "5"}});
    MakeTable("v", {I("a")}, {{"5"}, {"5"}, {"5"}, {"7"}, {"8"}});
    MakeTable("e", {I("a")}, {});
    MakeTable("big", {{"n", QORVEL_LARGEINT, 8}}, {{"9223372036854775000"}, {"1000"}});
  }

  static std::string Cell(TDataCursor& R, const TFieldDefinition& D, const uint8_t* Row) {
    uint8_t Value[600] = {};
    bool Blank = true;
    R.GetField(D.FieldNum, Row, Value, Blank, int32_t(sizeof(Value)));
    if (Blank) return "NULL";
    char Text[64];
    switch (D.DataType) {
      case QORVEL_SMALLINT: {
        int16_t X;
        std::memcpy(&X, Value, 2);
        return std::to_string(X);
      }
      case QORVEL_INTEGER: {
        int32_t X;
        std::memcpy(&X, Value, 4);
        return std::to_string(X);
      }
      case QORVEL_LARGEINT: {
        int64_t X;
        std::memcpy(&X, Value, 8);
        return std::to_string(X);
      }
      case QORVEL_FLOAT: {
        double X;
        std::memcpy(&X, Value, 8);
        std::snprintf(Text, sizeof(Text), "%.4g", X);
        return Text;
      }
      case QORVEL_STRING:
        return reinterpret_cast<const char*>(Value);
      case QORVEL_BLOB: {
        auto* Record = const_cast<uint8_t*>(Row);
        int32_t Size = 0, Actual = 0;
        R.OpenBlob(D.FieldNum, Record, 1, false, false, Size, false);
        std::string Memo(size_t(Size), '\0');
        if (Size > 0) R.GetBlob(D.FieldNum, Record, 0, Memo.data(), Size, Actual, false);
        R.FreeBlob(D.FieldNum, Record, false, false);
        return Memo;
      }
      default:
        return "?";
    }
  }

  // The visible rows of the result, "a,b;c,d", or the error of Text.
  // Live asks for the table's own cursor where the statement allows one.
  std::string Rows(const std::string& Text, std::string* PlanText = nullptr, bool Live = false) {
    TQueryStatement* S = nullptr;
    std::string Out;
    try {
      S = new TQueryStatement(Db);
      S->SetWantLiveResult(Live);
      S->PrepareStatement(Text.c_str(), 1, 1);
      if (Live && !S->DataQuery()->IsLiveResult()) {
        delete S;
        return "not live";
      }
      TDataCursor* R = nullptr;
      std::string Plan;
      S->ExecuteStatement(R, 0, nullptr, nullptr, PlanText != nullptr, Plan, false, false, false);
      if (PlanText) *PlanText = Plan;
      std::vector<uint8_t> Row(R->RecordSize());
      R->SetToBegin();
      while (R->GetNextRecord(Row.data()) != QORVEL_EOF) {
        std::string Line;
        for (uint16_t Pos = 1; Pos <= R->FieldCount(); ++Pos) {
          const TFieldDefinition& D = *R->GetFieldDefinitionByPos(Pos);
          if (D.Hidden) continue;
          Line += (Line.empty() ? "" : ",") + Cell(*R, D, Row.data());
        }
        Out += (Out.empty() ? "" : ";") + Line;
      }
    } catch (const EQORVELEngineError& E) {
      Out = "error " + std::to_string(E.ErrorCode) + " " + E.ErrorMessage;
    }
    delete S;
    return Out;
  }
};

TEST_F(SelectTest, StatementsGiveTheirRows) {
  const std::pair<const char*, const char*> Cases[] = {
      // Plain, live and canned.
      {"SELECT id, a FROM t WHERE id < 3", "1,5;2,NULL"},
      {"SELECT id * 10 FROM t WHERE g = 2", "30;40"},
      {"SELECT id INTO r FROM t WHERE a > 0", "1;6"},
      {"SELECT a FROM t ORDER BY a DESC", "7;5;-1;-3;NULL;NULL"},
      // DISTINCT counts duplicates once; with GROUP BY it is the grouping.
      {"SELECT DISTINCT s FROM t ORDER BY s", "NULL;x;y;z"},
      {"SELECT DISTINCT g FROM t GROUP BY g ORDER BY g", "NULL;1;2;3"},
      // One row of aggregates, also over no rows.
      {"SELECT COUNT(*), COUNT(a), SUM(a), MIN(a), MAX(a) FROM t", "6,4,8,-3,7"},
      {"SELECT COUNT(*), COUNT(a), SUM(a), MAX(a) FROM e", "0,0,NULL,NULL"},
      {"SELECT COUNT(*) FROM t WHERE id > 100", "0"},
      {"SELECT AVG(a), AVG(f) FROM t", "2,2.2"},
      {"SELECT STDDEV(a) FROM t WHERE id = 1", "0"},
      {"SELECT STDDEV(f) FROM t WHERE id < 3", "0.7071"},
      {"SELECT SUM(a) * 2 + 1, COUNT(*) FROM t", "17,6"},
      {"SELECT SUM(w), SUM(a) FROM u", "15,26"},
      // Groups: a NULL group key is a group; MAX skips a leading NULL.
      {"SELECT g, COUNT(*), COUNT(a), MAX(a) FROM t GROUP BY g ORDER BY g",
       "NULL,1,1,7;1,2,1,5;2,2,2,-1;3,1,0,NULL"},
      {"SELECT g, AVG(id) FROM t GROUP BY g ORDER BY g", "NULL,6;1,1;2,3;3,5"},
      {"SELECT g, SUM(a) + COUNT(*) FROM t GROUP BY g ORDER BY g", "NULL,8;1,7;2,-2;3,NULL"},
      {"SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 1 ORDER BY g", "1,2;2,2"},
      // Groups dropped one after another: each is tested.
      {"SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) < 2 ORDER BY g", "NULL,1;3,1"},
      {"SELECT g, RUNSUM(id) FROM t WHERE g IS NOT NULL GROUP BY g", "1,3;2,10;3,15"},
      // TOP with and without an order; TOP over DISTINCT.
      {"SELECT id, f FROM t ORDER BY f TOP 3", "3,NULL;5,1;1,1.5"},
      {"SELECT id FROM t TOP 2", "1;2"},
      {"SELECT DISTINCT s FROM t ORDER BY s TOP 2", "NULL;x"},
      // Set operations, left to right.
      {"SELECT a FROM u UNION SELECT a FROM v ORDER BY 1", "NULL;5;7;8;9"},
      {"SELECT a FROM u UNION ALL SELECT a FROM v ORDER BY 1", "NULL;5;5;5;5;5;7;7;8;9"},
      {"SELECT a FROM v INTERSECT SELECT a FROM u ORDER BY 1", "5;7"},
      {"SELECT a FROM v INTERSECT ALL SELECT a FROM u ORDER BY 1", "5;5;7"},
      {"SELECT a FROM v EXCEPT SELECT a FROM u ORDER BY 1", "8"},
      {"SELECT a FROM v EXCEPT ALL SELECT a FROM u ORDER BY 1", "5;8"},
      {"SELECT a FROM u UNION SELECT a FROM v EXCEPT SELECT a FROM t ORDER BY 1", "8;9"},
      {"SELECT a FROM v UNION SELECT w FROM u WHERE w < 3 ORDER BY 1", "1;2;5;7;8"},
      // Joins and IN sub-selects through the statement.
      {"SELECT t.id, u.w FROM t JOIN u ON t.a = u.a WHERE t.a > 0 ORDER BY 1, 2", "1,1;1,2;6,3"},
      {"SELECT t.id, u.w FROM t LEFT OUTER JOIN u ON t.a = u.a WHERE t.g = 2 ORDER BY 1", "3,NULL;4,NULL"},
      {"SELECT id FROM t WHERE a IN (SELECT a FROM v) ORDER BY id", "1;6"},
      {"SELECT g, LIST(s) FROM t WHERE g = 1 GROUP BY g", "1,x,y"},
      {"SELECT g, LIST(s) FROM t GROUP BY g ORDER BY g", "NULL,x;1,x,y;2,x;3,z"},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(Rows(Text), Expected) << Text;
}

// The live cursor keeps its computed columns behind the table's stored
// fields: its record buffers grow to hold them, also where a text result
// is longer than the field it is made of. Text concatenation takes a NULL
// as empty text.
TEST_F(SelectTest, ALiveResultComputesItsColumnsIntoItsOwnRecords) {
  MakeTable("n", {{"a", QORVEL_INTEGER, 4}, {"b", QORVEL_STRING, 3}},
            {{"1", "ab"}, {std::nullopt, "c"}, {"-2", std::nullopt}});
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT b + '!', a * 10 FROM n", "ab!,10;c!,NULL;!,-20"},
      {"SELECT b + '-a-much-longer-tail', a FROM n WHERE a = 1", "ab-a-much-longer-tail,1"},
      {"SELECT a + 0.5, CAST(a AS LARGEINT) * 3, CAST(a AS SMALLINT), b FROM n",
       "1.5,3,1,ab;NULL,NULL,NULL,c;-1.5,-6,-2,NULL"},
      {"SELECT UPPER(b), b, LOWER(b + 'XYZ'), a - 1 FROM n", "AB,ab,abxyz,0;C,c,cxyz,NULL;NULL,NULL,xyz,-3"},
  };
  for (const auto& [Text, Expected] : Cases) {
    EXPECT_EQ(Rows(Text, nullptr, true), Expected) << Text;
    EXPECT_EQ(Rows(Text), Expected) << "canned: " << Text;
  }
}

// A canned result in record-ID order made from one table keeps the record
// IDs of its source rows; other results number their rows from 1. The
// cursor numbers its own appends again afterwards.
TEST_F(SelectTest, ARowOfOneTableKeepsItsSourceRecordID) {
  auto IDs = [&](const std::string& Text) {
    TQueryStatement* S = Prepare(Text, 1, 1, true);
    TDataCursor* R = nullptr;
    std::string Plan;
    S->ExecuteStatement(R, 0, nullptr, nullptr, false, Plan, false, false, false);
    EXPECT_FALSE(R->SuppressRecordIDs()) << Text;
    std::vector<uint8_t> Row(R->RecordSize());
    std::string Out;
    R->SetToBegin();
    while (R->GetNextRecord(Row.data()) != QORVEL_EOF)
      Out += (Out.empty() ? "" : ",") + std::to_string(TDataCursor::GetRecordID(Row.data()));
    delete S;
    return Out;
  };
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT a FROM t WHERE id > 2", "3,4,5,6"},
      {"SELECT a * 2 FROM t WHERE g = 2 OR g IS NULL", "3,4,6"},
      {"SELECT DISTINCT a FROM v", "1,4,5"},
      {"SELECT id FROM t WHERE id > 3 TOP 2", "4,5"},
      // Ordered by a column, from two tables, or grouped: numbered afresh
      // in the order the rows were made.
      {"SELECT a FROM t WHERE id > 2 ORDER BY a", "3,1,2,4"},
      {"SELECT t.id FROM t JOIN u ON t.a = u.a WHERE t.id > 1", "1,2,3"},
      {"SELECT g, COUNT(*) FROM t WHERE id > 4 GROUP BY g", "2,1"},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(IDs(Text), Expected) << Text;
  // Rows appended later take IDs past the kept ones.
  EXPECT_EQ(IDs("SELECT a FROM v WHERE a > 6 UNION ALL SELECT a FROM e"), "4,5");
  EXPECT_EQ(IDs("SELECT a FROM v WHERE a > 6 UNION ALL SELECT a FROM u WHERE w < 3"), "4,5,6,7");
}

// DISTINCT and UNION find a duplicate among the hashes they keep in memory
// up to a limit, and in the result's hash index past it: the rows are the
// same with no hashes kept, with the limit met part way and with no limit.
TEST_F(SelectTest, DuplicatesAreFoundAlsoPastTheHashesKeptInMemory) {
  MakeTable("many", {{"k", QORVEL_INTEGER, 4}, {"s", QORVEL_STRING, 11}},
            {{"3", "c"}, {"1", "a"}, {"3", "c"}, {"2", "b"}, {"1", "a"}, {"4", "d"}, {"2", "x"}, {"5", "e"}});
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT DISTINCT s FROM t ORDER BY s", "NULL;x;y;z"},
      {"SELECT DISTINCT k, s FROM many", "3,c;1,a;2,b;4,d;2,x;5,e"},
      {"SELECT DISTINCT k FROM many ORDER BY k", "1;2;3;4;5"},
      // The first query's own duplicates go too.
      {"SELECT a FROM v UNION SELECT a FROM u ORDER BY 1", "NULL;5;7;8;9"},
      {"SELECT k FROM many UNION SELECT a FROM v UNION SELECT a FROM u ORDER BY 1", "NULL;1;2;3;4;5;7;8;9"},
      {"SELECT a FROM v UNION SELECT k FROM many EXCEPT SELECT a FROM u ORDER BY 1", "1;2;3;4;8"},
  };
  const size_t Saved = TRecordHashSet::MaxHashes();
  for (const size_t Limit : {size_t(0), size_t(2), Saved}) {
    TRecordHashSet::MaxHashes() = Limit;
    for (const auto& [Text, Expected] : Cases) EXPECT_EQ(Rows(Text), Expected) << Text << " (limit " << Limit << ")";
  }
  TRecordHashSet::MaxHashes() = Saved;
}

// A grouped SELECT folds its rows into the groups' rows held in memory up
// to a limit, and into the result table's records past it: the rows are
// those of the table alone (no row held) with the limit met part way and
// with no limit, for every aggregate and after HAVING and RUNSUM.
TEST_F(SelectTest, GroupsFoldTheSameInMemoryAndInTheResultTable) {
  MakeTable("many", {{"k", QORVEL_INTEGER, 4}, {"s", QORVEL_STRING, 11}, {"f", QORVEL_FLOAT, 8}},
            {{"3", "c", "1.5"}, {"1", "a", "2"}, {"3", "C", std::nullopt}, {"2", "b", "-4"}, {"1", "a", "8"},
             {"4", std::nullopt, "0.25"}, {"2", "x", "3"}, {"5", "e", "1"}, {std::nullopt, "n", "6"}, {"3", "c", "9"}});
  const char* const Statements[] = {
      "SELECT g, COUNT(*), COUNT(a), MAX(a) FROM t GROUP BY g ORDER BY g",
      "SELECT k, COUNT(*), SUM(k), MIN(s), MAX(s), AVG(f), STDDEV(f) FROM many GROUP BY k",
      "SELECT s, COUNT(*), SUM(f), MIN(k) FROM many GROUP BY s",
      "SELECT UPPER(s) AS u, COUNT(*), AVG(k) FROM many GROUP BY u ORDER BY u",
      "SELECT k MOD 2 AS m, s, COUNT(*) FROM many GROUP BY m, s",
      "SELECT k, SUM(f) + COUNT(*) FROM many GROUP BY k HAVING COUNT(*) > 1",
      "SELECT k, RUNSUM(k) FROM many WHERE k IS NOT NULL GROUP BY k",
      // Ordered by an aggregate: the order's key changes with each fold.
      "SELECT k, COUNT(*) AS n, SUM(f) FROM many GROUP BY k ORDER BY n DESC, k",
      "SELECT s, MAX(f) AS x FROM many GROUP BY s ORDER BY x TOP 3",
      "SELECT k, LIST(s) FROM many WHERE k = 1 GROUP BY k",
      "SELECT k, COUNT(*) FROM many GROUP BY k UNION SELECT a, COUNT(*) FROM v GROUP BY a",
  };
  const size_t Saved = TGroupRows::MaxBytes();
  std::vector<std::string> Plain;
  TGroupRows::MaxBytes() = 0;
  for (const char* Text : Statements) {
    Plain.push_back(Rows(Text));
    EXPECT_EQ(Plain.back().find("error"), std::string::npos) << Text << ": " << Plain.back();
  }
  // The first few groups of a row held, the rest not; then all held.
  for (const size_t Limit : {size_t(1200), Saved}) {
    TGroupRows::MaxBytes() = Limit;
    for (size_t I = 0; I < std::size(Statements); ++I)
      EXPECT_EQ(Rows(Statements[I]), Plain[I]) << Statements[I] << " (limit " << Limit << ")";
  }
  TGroupRows::MaxBytes() = Saved;
  EXPECT_EQ(Plain[0], "NULL,1,1,7;1,2,1,5;2,2,2,-1;3,1,0,NULL");
}

// Each group's LIST is rewritten with every row of the group, its rows
// coming interleaved with other groups': every group keeps its own memo,
// also past one BLOB block, under HAVING and in any order.
TEST_F(SelectTest, ListsOfSeveralGroupsKeepTheirOwnMemos) {
  std::vector<std::vector<TCell>> Rows;
  std::string Lists[3];
  for (int I = 0; I < 1500; ++I) {
    const std::string S = "w" + std::to_string(1000000 + I);
    Rows.push_back({std::to_string(I % 3), S});
    Lists[I % 3] += (Lists[I % 3].empty() ? "" : ",") + S;
  }
  MakeTable("l", {{"g", QORVEL_INTEGER, 4}, {"s", QORVEL_STRING, 11}}, Rows);
  ASSERT_GT(Lists[0].size(), 4096u);
  const std::string All = "0," + Lists[0] + ";1," + Lists[1] + ";2," + Lists[2];
  const std::pair<std::string, std::string> Cases[] = {
      {"SELECT g, LIST(s) FROM l GROUP BY g", All},
      {"SELECT g, LIST(s) FROM l GROUP BY g ORDER BY g DESC", "2," + Lists[2] + ";1," + Lists[1] + ";0," + Lists[0]},
      {"SELECT g, LIST(s) FROM l GROUP BY g HAVING g <> 1", "0," + Lists[0] + ";2," + Lists[2]},
      {"SELECT g, COUNT(*), LIST(s) FROM l WHERE g < 2 GROUP BY g HAVING COUNT(*) > 1",
       "0,500," + Lists[0] + ";1,500," + Lists[1]},
      {"SELECT g, COUNT(*), LIST(s) FROM t GROUP BY g HAVING COUNT(*) > 1 ORDER BY g DESC", "2,2,x;1,2,x,y"},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(this->Rows(Text), Expected) << Text;
}

TEST_F(SelectTest, CountOfAnOnlyNullIsZeroAndSumsNeverWrap) {
  // A group whose one row has a NULL counts 0 rows of it, as two such do.
  EXPECT_EQ(Rows("SELECT g, COUNT(a) FROM t WHERE g = 3 GROUP BY g"), "3,0");
  EXPECT_EQ(Rows("SELECT COUNT(a) FROM t WHERE id = 5"), "0");
  EXPECT_EQ(Rows("SELECT SUM(n) FROM big WHERE n < 2000"), "1000");
  EXPECT_EQ(Rows("SELECT SUM(n) FROM big"), "error 11950 Numeric overflow in the aggregate column Sum Of n");
  EXPECT_EQ(Rows("SELECT AVG(n) FROM big"), "error 11950 Numeric overflow in the aggregate column Average Of n");
}

// MIN and MAX of an indexed column read the index from its ends; COUNT(*)
// takes the record count. Rows whose column is NULL are passed over.
TEST_F(SelectTest, IndexedMinMaxAndCountSkipTheScan) {
  const TColumn A{"a", QORVEL_INTEGER, 4};
  MakeTable("nulls", {A}, {{std::nullopt}, {std::nullopt}}, 1);
  MakeTable("some", {A}, {{std::nullopt}, {"-4"}, {"9"}, {std::nullopt}, {"2"}}, 1);
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT MAX(a) FROM nulls", "NULL"}, {"SELECT MIN(a) FROM nulls", "NULL"},
      {"SELECT MAX(a) FROM some", "9"},     {"SELECT MIN(a) FROM some", "-4"},
      {"SELECT COUNT(*) FROM some", "5"},   {"SELECT MIN(a) FROM some WHERE a > 0", "2"},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(Rows(Text), Expected) << Text;
  TQueryStatement* S = Prepare("SELECT MAX(a) FROM some", 1, 1, true);
  EXPECT_TRUE(TDataQueryTestPeer(*S->DataQuery()).SimpleFunctionResult());
  delete S;
}

TEST_F(SelectTest, PreparationRefusesWhatCannotRun) {
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 1", "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"SELECT a, w FROM u UNION SELECT a FROM v",
       "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match"},
      {"SELECT a FROM u EXCEPT SELECT a, a FROM v",
       "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match"},
      {"SELECT SUM(a) + a FROM t", "Invalid use of non-aggregated column in expression"},
      {"SELECT SUM(MAX(a)) FROM t", "Invalid nesting of aggregate functions"},
      {"SELECT s FROM t UNION SELECT a FROM u", "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression"},
  };
  for (const auto& [Text, Message] : Cases) {
    const std::string Error = ErrorOf(Text, 1, 1, true);
    EXPECT_NE(Error.find(Message), std::string::npos) << Text << ": " << Error;
  }
}

TEST_F(SelectTest, APreparedStatementRunsAgainWithTheSameRows) {
  TQueryStatement* S = Prepare("SELECT g, COUNT(*) FROM t GROUP BY g", 1, 1, true);
  for (int Run = 0; Run < 2; ++Run) {
    TDataCursor* R = nullptr;
    std::string Plan;
    S->ExecuteStatement(R, 0, nullptr, nullptr, false, Plan, false, false, false);
    EXPECT_EQ(R->GetRecordCount(), 4);
    EXPECT_EQ(S->RowsAffected(), 4);
  }
  delete S;
}

// Each execution of a prepared statement filters by its own parameter
// through the index, with the plan telling the same every time.
TEST_F(SelectTest, APreparedLookupFindsTheRowsOfEachParameter) {
  const TColumn Int{"", QORVEL_INTEGER, 4};
  MakeTable("k", {{"id", Int.DataType, 4}, {"g", Int.DataType, 4}, {"s", QORVEL_STRING, 11}},
            {{"1", "1", "x"}, {"2", "1", "y"}, {"3", "2", "x"}, {"4", "2", "z"}, {"5", "3", "y"}}, 2);
  TQueryStatement* S = Prepare("SELECT id FROM k WHERE g = ? AND s <> 'y'", 1, 1, true);
  const TFieldDefinition Param = MakeTableField(1, "p", QORVEL_INTEGER, 4, 25);
  const TFieldDefinition* Params[] = {&Param};
  const std::pair<int32_t, const char*> Cases[] = {{1, "1"}, {2, "3;4"}, {3, ""}, {9, ""}, {1, "1"}, {2, "3;4"}};
  std::string FirstPlan;
  for (const auto& [G, Expected] : Cases) {
    uint8_t Record[32] = {};
    Record[25] = 1;
    std::memcpy(Record + 26, &G, 4);
    TDataCursor* R = nullptr;
    std::string Plan;
    S->ExecuteStatement(R, 1, Params, Record, true, Plan, false, false, false);
    std::string Got;
    std::vector<uint8_t> Row(R->RecordSize());
    R->SetToBegin();
    while (R->GetNextRecord(Row.data()) != QORVEL_EOF)
      Got += (Got.empty() ? "" : ";") + Cell(*R, *R->GetFieldDefinitionByPos(1), Row.data());
    EXPECT_EQ(Got, Expected) << "g = " << G;
    EXPECT_NE(Plan.find("before any joins"), std::string::npos) << Plan;
    // The plan differs only in its counts and time.
    const size_t Keep = Plan.find("covers");
    if (FirstPlan.empty()) FirstPlan = Plan.substr(0, Keep);
    EXPECT_EQ(Plan.substr(0, Keep), FirstPlan);
  }
  delete S;
}

TEST_F(SelectTest, ALiveResultIsTheTablesOwnFilteredCursor) {
  auto* S = new TQueryStatement(Db);
  S->SetWantLiveResult(true);
  S->PrepareStatement("SELECT id, s FROM t WHERE g = 2", 1, 1);
  EXPECT_TRUE(S->DataQuery()->IsLiveResult());
  TDataCursor* R = nullptr;
  std::string Plan;
  S->ExecuteStatement(R, 0, nullptr, nullptr, true, Plan, false, false, false);
  EXPECT_EQ(R, TDataQueryTestPeer::SourceTables(*S->DataQuery()).front()->FDataCursor);
  EXPECT_EQ(R->GetRecordCount(), 2);
  EXPECT_NE(Plan.find("Result set will be live\r\n\r\nResult set will consist of one or more rows\r\n\r\n"
                      "Result set will be ordered by the primary index for the table t\r\n"),
            std::string::npos)
      << Plan;
  delete S;
}

struct TAbortAt {
  int Calls = 0;
  std::vector<uint16_t> Seen;
};
void AbortOnFirstCall(void* Data, uint16_t Percent, bool& Abort) {
  auto* A = static_cast<TAbortAt*>(Data);
  A->Seen.push_back(Percent);
  Abort = ++A->Calls == 1;
}
void NeverAbort(void* Data, uint16_t Percent, bool&) { static_cast<TAbortAt*>(Data)->Seen.push_back(Percent); }

TEST_F(SelectTest, ProgressGoesToOneHundredAndAnAbortKeepsTheRowsSoFar) {
  TAbortAt Seen;
  TQueryStatement* S = Prepare("SELECT id FROM t", 1, 1, true);
  S->SetAbortProgressCallback(&Seen, NeverAbort);
  TDataCursor* R = nullptr;
  std::string Plan;
  S->ExecuteStatement(R, 0, nullptr, nullptr, false, Plan, false, false, false);
  ASSERT_FALSE(Seen.Seen.empty());
  EXPECT_EQ(Seen.Seen.back(), 100);
  EXPECT_EQ(R->GetRecordCount(), 6);
  TAbortAt Abort;
  S->SetAbortProgressCallback(&Abort, AbortOnFirstCall);
  EXPECT_FALSE(S->DataQuery()->ExecuteQuery(R));
  EXPECT_LT(R->GetRecordCount(), 6);
  EXPECT_NE(Abort.Seen.back(), 100);
  delete S;
}

TEST_F(SelectTest, TransactionErrorsNameTheDatabase) {
  EXPECT_EQ(Rows("COMMIT"), "error 11950 No transaction in progress for " + Db->GetProperDataDirectoryName() + " database");
  EXPECT_EQ(Rows("ROLLBACK"), "error 11950 No transaction in progress for " + Db->GetProperDataDirectoryName() + " database");
  TQueryStatement* Start = Prepare("START TRANSACTION", 1, 1, true);
  TDataCursor* R = nullptr;
  std::string Plan;
  Start->ExecuteStatement(R, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_EQ(Rows("START TRANSACTION"), "error 11950 Transaction already in progress for " + Db->GetProperDataDirectoryName() + " database");
  Db->RollbackTransaction(false);
  delete Start;
}

// The plan of a grouped, ordered canned result, with the execution time
// left out (it varies).
TEST_F(SelectTest, ThePlanTellsHowTheResultIsMade) {
  std::string Plan;
  ASSERT_EQ(Rows("SELECT g, COUNT(*) AS n FROM t GROUP BY g ORDER BY n DESC", &Plan), "1,2;2,2;3,1;NULL,1");
  const std::string Rule80 = std::string(80, '=') + "\r\n";
  const std::string Expected =
      Rule80 + "SQL statement (Executed with 4.43 Build 1)\r\n" + Rule80 +
      "\r\n"
      "SELECT g, COUNT(*) AS n FROM t GROUP BY g ORDER BY n DESC\r\n"
      "\r\n"
      "Tables Involved\r\n"
      "---------------\r\n"
      "\r\n"
      "t (t) table opened shared, has 6 rows\r\n"
      "\r\n"
      "Result Set Generation\r\n"
      "---------------------\r\n"
      "\r\n"
      "Result set will be canned\r\n"
      "\r\n"
      "Result set will consist of one or more grouped rows\r\n"
      "\r\n"
      "Result set will be grouped by the following column(s) using a temporary index:\r\n"
      "\r\n"
      "g\r\n"
      "\r\n"
      "Result set will be ordered by the following column(s) using a case-sensitive \r\n"
      "temporary index:\r\n"
      "\r\n"
      "n DESC\r\n"
      "\r\n" +
      Rule80 + ">>>>> 4 rows affected in ";
  EXPECT_EQ(Plan.substr(0, Expected.size()), Expected);
  EXPECT_EQ(Plan.substr(Plan.size() - Rule80.size() - 10), " seconds\r\n" + Rule80);
}

TEST_F(SelectTest, APlanNeverShowsATablePassword) {
  std::string Plan;
  Rows("SELECT a FROM u UNION SELECT a FROM v ENCRYPTED WITH 'secret'", &Plan);
  EXPECT_EQ(Plan.find("secret"), std::string::npos);
  EXPECT_NE(Plan.find("UNION query"), std::string::npos);
}

// What would read or build beyond the engine's limits completes within them
// or ends in a clear error: a TOP beyond any table, group keys longer than
// any index key, a text result beyond the expression limit, a join of more
// tables than the join set-up takes in reasonable time.
TEST_F(SelectTest, StatementsAtTheEnginesLimitsCompleteOrEndInAClearError) {
  EXPECT_EQ(Rows("SELECT id FROM t ORDER BY id TOP 2147483647"), "1;2;3;4;5;6");
  // Keys longer than their column are refused, not cut into one group.
  EXPECT_EQ(Rows("SELECT COUNT(*), REPEAT('a', 600) || CAST(id AS VARCHAR(5)) AS k FROM t GROUP BY k"),
            "error 11950 Value of the key column k longer than 512 characters");
  EXPECT_EQ(Rows("SELECT DISTINCT REPEAT(s, 600) FROM t").substr(0, 17), "error 11950 Value");
  // Long keys that fit are grouped as they are.
  EXPECT_EQ(Rows("SELECT COUNT(*), REPEAT(s, 40) AS k FROM t GROUP BY k").substr(0, 8), "1,NULL;3");
  EXPECT_EQ(Rows("SELECT REPEAT(s, 2000000000) FROM t").substr(0, 52),
            "error 11949 Expression result larger than 67108864 b");
  auto Join = [](int Tables) {
    std::string Q = "SELECT COUNT(*) FROM e e0";
    for (int I = 1; I < Tables; ++I) Q += ", e e" + std::to_string(I);
    Q += " WHERE e0.a = e1.a";
    for (int I = 2; I < Tables; ++I) Q += " AND e" + std::to_string(I - 1) + ".a = e" + std::to_string(I) + ".a";
    return Q;
  };
  EXPECT_EQ(Rows(Join(MaxSourceTables)), "0");
  EXPECT_EQ(Rows(Join(MaxSourceTables + 1)),
            "error 11949 Maximum number of tables (256) exceeded in SELECT SQL statement");
}

}  // namespace
}  // namespace qorvel
