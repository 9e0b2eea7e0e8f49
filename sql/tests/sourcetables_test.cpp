// Source tables of a statement opened on their databases and read row by
// row across joins in nested loops; the field callbacks that read their
// rows; the names of result columns.
#include <cstring>
#include <optional>

#include "cursor/datacursor.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "sqltestpeer.h"

namespace qorvel {
namespace {

using TCell = std::optional<int32_t>;
using P = TDataQueryTestPeer;

// Fixture for queries over real tables. SetUp writes small integer tables through MakeTable, Open
// brings a statement to the point where its rows can be read, and Forward and Backward turn what
// is read into text that a test can compare.
class SourceTableTest : public SqlTest {
protected:
  // A table of integer columns (each 4 bytes after its null flag) holding Rows.
  void MakeTable(const std::string& Name, const std::vector<std::string>& Columns,
                 const std::vector<std::vector<TCell>>& Rows) {
    // Field numbers start at 1 and offsets at 25. A column takes 5 bytes, its null flag and 4
    // bytes of data, so the third one lies at 25 + 5 * 2 = 35.
    std::vector<TFieldDefinition> Fields;
    for (size_t I = 0; I < Columns.size(); ++I)
      Fields.push_back(MakeTableField(uint16_t(I + 1), Columns[I].c_str(), QORVEL_INTEGER, 4, uint16_t(25 + 5 * I)));
    TDataTable* T = Db->CreateDataTable(Name, 0, 1, 0, false, "", "", 1024, 512, 0, int32_t(Fields.size()),
                                        Fields.data(), 0, {}, false, false, false);
    // Creating the table hands back an open one. It is closed here, and the rows go in through a
    // cursor that opens the table by name.
    Close(Db, T);
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    C.OpenCursor(false, false);
    std::vector<uint8_t> Record(C.RecordSize());
    for (const auto& Row : Rows) {
      // The one buffer serves every row, so it is reset first. An empty cell is skipped below and
      // stays NULL as InitRecord left it, instead of keeping the value of the row before.
      C.InitRecord(Record.data());
      for (size_t I = 0; I < Row.size(); ++I)
        if (Row[I]) C.PutPhysicalField(uint16_t(I + 1), Record.data(), &*Row[I], false);
      C.AppendRecord(Record.data(), false, true, false, false, false);
    }
    C.CloseCursor(false);
  }

  // Prepares Text, opens its tables and turns its join clauses into joins,
  // the I-th from the table at JoinSources[I] (the first table by default).
  TQueryStatement* Open(const std::string& Text, const std::vector<int>& JoinSources = {}) {
    TQueryStatement* S = Prepare(Text);
    TDataQuery& Q = *S->DataQuery();
    // The order matters: record buffers are sized for tables that are open, and the join
    // expressions below can be verified once their columns can be looked up in those tables.
    Q.OpenSourceTables();
    Q.InitializeSourceRecordBuffers();
    TExpressionVerifier* V = S->ExpressionVerifier();
    // Set before the first VerifyExpression, since the verifier resolves column nodes through this
    // callback.
    V->SetFieldCallback(&Q, &TDataQuery::VerifyExpressionFieldData);
    auto& Tables = P::SourceTables(Q);
    auto& Joins = P::JoinExpressions(Q);
    for (size_t I = 0; I < Joins.size(); ++I) {
      TExpToken* Tokens = Joins[I]->FJoinExpressionTokens;
      // The tokens move from the parsed clause to the join made by AddJoin. Clearing the pointer
      // leaves them with a single holder.
      Joins[I]->FJoinExpressionTokens = nullptr;
      V->VerifyExpression(Tokens, true, false);
      // With JoinSources {0, 1} the first clause hangs on the first table and the second clause on
      // the second table, which makes a chain. With {0, 0} both hang on the first table. Clauses
      // beyond the end of the list fall back to the first table.
      Tables[I < JoinSources.size() ? size_t(JoinSources[I]) : 0]->AddJoin(Joins[I]->FJoinType, Tokens, Joins[I]->FTargetTable);
    }
    return S;
  }

  // The current joined row: every column of every table, "N" for NULL.
  static std::string Row(TDataQuery& Q) {
    // Reads the current record buffers of the tables, so it shows whatever the last read call of
    // the query left there. Values are fetched into an int32_t, which limits it to integer
    // columns.
    std::string Text;
    for (const auto& Table : P::SourceTables(Q)) {
      TDataCursor* C = Table->FDataCursor;
      for (uint16_t F = 1; F <= C->GetPhysicalFieldCount(); ++F) {
        int32_t Value = 0;
        bool Blank = true;
        C->GetPhysicalField(F, Table->FCurRecordBuffer.get(), &Value, Blank, 4);
        Text += (Text.empty() ? "" : ",") + (Blank ? std::string("N") : std::to_string(Value));
      }
    }
    return Text;
  }

  // Rows are joined by semicolons in reading order. A query without rows gives an empty string,
  // because FirstRecordRead already returns false.
  static std::string Forward(TDataQuery& Q) {
    std::string Rows;
    for (bool Got = Q.FirstRecordRead(); Got; Got = Q.NextRecordRead()) Rows += (Rows.empty() ? "" : ";") + Row(Q);
    return Rows;
  }
  // Walks from the last row to the first and then turns the list round, so the same expected text
  // serves both directions.
  static std::string Backward(TDataQuery& Q) {
    std::vector<std::string> Rows;
    for (bool Got = Q.LastRecordRead(); Got; Got = Q.PriorRecordRead()) Rows.push_back(Row(Q));
    std::string Text;
    for (auto It = Rows.rbegin(); It != Rows.rend(); ++It) Text += (Text.empty() ? "" : ";") + *It;
    return Text;
  }

  // The rows are chosen for the joins: id 1 of a has two partners in b, id 2 has none and id 3 has
  // one. The v of 11 in b is missing from c, and e stays empty to stand for a table without any
  // match.
  void SetUp() override {
    SqlTest::SetUp();
    MakeTable("a", {"id"}, {{1}, {2}, {3}});
    MakeTable("b", {"id", "v"}, {{1, 10}, {1, 11}, {3, 30}});
    MakeTable("c", {"id"}, {{10}, {30}});
    MakeTable("d", {"id", "w"}, {{1, 100}, {1, 200}});
    MakeTable("e", {"id"}, {});
  }
};

// An outer join without a partner yields one row of NULLs, as in 2,N,N, while an inner join drops
// the row. In the two-join case a.id 1 meets two rows of b and two of d, which gives four rows;
// ids 2 and 3 vanish because d has no row for them.
TEST_F(SourceTableTest, NestedLoopsReadEveryJoinedRowInBothDirections) {
  struct TCase {
    const char* Text;
    std::vector<int> JoinSources;
    const char* Rows;
  } Cases[] = {
      {"SELECT * FROM a", {}, "1;2;3"},
      {"SELECT * FROM e", {}, ""},
      {"SELECT * FROM a JOIN b ON a.id = b.id", {0}, "1,1,10;1,1,11;3,3,30"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.id = b.id", {0}, "1,1,10;1,1,11;2,N,N;3,3,30"},
      {"SELECT * FROM e JOIN a ON e.id = a.id", {0}, ""},
      // Two joins from one table: every combination, the last join fastest.
      {"SELECT * FROM a JOIN b ON a.id = b.id JOIN d ON a.id = d.id", {0, 0},
       "1,1,10,1,100;1,1,10,1,200;1,1,11,1,100;1,1,11,1,200"},
      // A chain of outer joins: the NULL row of b gives NULLs further down.
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.id = b.id LEFT OUTER JOIN c ON b.v = c.id", {0, 1},
       "1,1,10,10;1,1,11,N;2,N,N,N;3,3,30,30"},
  };
  for (const auto& Case : Cases) {
    TQueryStatement* S = Open(Case.Text, Case.JoinSources);
    EXPECT_EQ(Forward(*S->DataQuery()), Case.Rows) << Case.Text;
    // Runs on the query that Forward has just read to its end, so it also shows that
    // LastRecordRead starts afresh from there.
    EXPECT_EQ(Backward(*S->DataQuery()), Case.Rows) << Case.Text;
    delete S;
  }
}

TEST_F(SourceTableTest, AConstantFalseScanConditionReadsNoTable) {
  TQueryStatement* S = Open("SELECT * FROM a WHERE 1 = 0");
  TDataQuery& Q = *S->DataQuery();
  // Parsing puts the condition into the WHERE tokens. Swapping moves it to the scan condition,
  // which is tested ahead of reading, and leaves the former scan tokens in its place.
  std::swap(P::ScanTokens(Q), P::WhereTokens(Q));
  // Verified after the swap, because Open has dealt with the join expressions but not with this
  // condition.
  S->ExpressionVerifier()->VerifyExpression(P::ScanTokens(Q), true, false);
  EXPECT_FALSE(Q.FirstRecordRead());
  // The cursor still stands before its first row, which shows that the condition was settled
  // without moving it.
  EXPECT_TRUE(P::SourceTables(Q)[0]->FDataCursor->BOF());
  delete S;
}

// Once a table is open its cursor is bound to the name, so a later SetTableName has no effect and
// FTableName stays "a".
TEST_F(SourceTableTest, TablesTakeTheirOrderAndKeepTheirNameOnceOpen) {
  TQueryStatement* S = Open("SELECT * FROM a x");
  TSourceTable* A = P::SourceTables(*S->DataQuery())[0].get();
  EXPECT_EQ(A->FJoinOrder, 1);
  EXPECT_EQ(A->FDataCursor->TableName(), "a");
  EXPECT_EQ(A->GetCorrelationName(), "x");
  A->SetTableName("b");
  EXPECT_EQ(A->FTableName, "a");
  // FindField ignores case and returns field numbers from 1, which leaves 0 free for a name that
  // is not found. The record ID has no place among the table's own columns and answers with
  // 0xFFFF, the 65535 seen in the index keys further down.
  EXPECT_EQ(A->FindField("ID"), 1);
  EXPECT_EQ(A->FindField("nope"), 0);
  EXPECT_EQ(A->FindField("recordid"), 0xFFFF);
  delete S;
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// Builds column nodes by hand and sends them through the two field callbacks directly, without a
// surrounding expression.
class FieldCallbackTest : public SourceTableTest {};

// Column nodes typed from the source table and filled from its current row.
TEST_F(FieldCallbackTest, ColumnsReadTheirTablesCurrentRow) {
  // The offsets follow from the sizes plus one null flag for each column: 25 + 1 + 11 = 37 for
  // memo and 37 + 1 + 8 = 46 for g. The string takes 11 bytes for its 10 characters and the
  // closing zero.
  TFieldDefinition Fields[3] = {MakeTableField(1, "s", QORVEL_STRING, 11, 25),
                                MakeTableField(2, "memo", QORVEL_BLOB, 8, 37),
                                MakeTableField(3, "g", QORVEL_BLOB, 8, 46)};
  Fields[0].Length = 10;
  Fields[1].SubType = QORVEL_MEMO;
  Fields[2].SubType = QORVEL_GRAPHIC;
  Close(Db, Db->CreateDataTable("m", 0, 1, 0, false, "", "", 1024, 512, 0, 3, Fields, 0, {}, false, false, false));
  {
    // The block ends the cursor's life before the query opens the same table.
    TDataCursor C(Db, false);
    C.SetTableName("m");
    C.OpenCursor(false, false);
    std::vector<uint8_t> Record(C.RecordSize());
    C.InitRecord(Record.data());
    C.PutPhysicalField(1, Record.data(), "abc", false);
    int32_t Size = 0;
    // The blob is opened on the record buffer before its bytes are put, and both happen before
    // AppendRecord stores the row. Five bytes go in at position 0, without a closing zero.
    C.OpenBlob(2, Record.data(), 2, true, false, Size, false);
    C.PutBlob(2, Record.data(), 0, "hello", 5, true);
    C.AppendRecord(Record.data(), false, true, false, false, false);
    // The second row is stored just as InitRecord leaves it, so each of its columns is NULL.
    C.InitRecord(Record.data());
    C.AppendRecord(Record.data(), false, true, false, false, false);
    C.CloseCursor(false);
  }
  // Table e is empty, so both rows of m come with a NULL row of e.
  TQueryStatement* S = Open("SELECT * FROM m LEFT OUTER JOIN e ON e.id = 1", {0});
  TDataQuery& Q = *S->DataQuery();
  // Makes a node as a column reference in the statement would: a name, an alias that may be empty,
  // and the query as its source.
  auto Column = [&](const char* Alias, const char* Name) {
    auto T = std::make_unique<TExpToken>();
    T->FTokenType = etFIELD;
    T->FFieldName = Name;
    T->FSourceAlias = Alias;
    T->FSourceObject = &Q;
    return T;
  };
  // Evaluates a node and writes it as an N for NULL, the data size, a colon and the text without
  // its closing zero, so "abc" reads 4:abc. The max keeps a size of 0 from turning into a huge
  // length.
  auto Read = [&](TExpToken* T) {
    TDataQuery::EvaluateExpressionFieldData(&Q, nullptr, T);
    return std::string(T->FIsNull ? "N" : "") + std::to_string(T->DataSize()) + ":" +
           std::string(reinterpret_cast<const char*>(T->Value()), size_t(std::max(T->DataSize() - 1, 0)));
  };
  auto Str = Column("", "S"), Memo = Column("m", "memo"), Graphic = Column("", "g"), Id = Column("e", "id");
  // Verification has to come before evaluation, since it gives the node the field number and type
  // that reading relies on.
  for (TExpToken* T : {Str.get(), Memo.get(), Graphic.get(), Id.get()})
    ASSERT_TRUE(TDataQuery::VerifyExpressionFieldData(&Q, T)) << T->FFieldName;
  EXPECT_EQ(Str->FFieldNumber, 1);
  // The empty alias has been filled in with the table where the column was found.
  EXPECT_EQ(Str->FSourceAlias, "m");
  EXPECT_EQ(Memo->FSubType, QORVEL_MEMO);
  // An alias confines the search to its table: s exists in m, but the node asks for it in e.
  auto Missing = Column("e", "s");
  EXPECT_FALSE(TDataQuery::VerifyExpressionFieldData(&Q, Missing.get()));

  ASSERT_TRUE(Q.FirstRecordRead());
  EXPECT_EQ(Read(Str.get()), "4:abc");
  EXPECT_EQ(Read(Memo.get()), "6:hello");
  // Called for the evaluation alone. A NULL graphic has size 0, unlike a NULL memo, which keeps
  // one byte for its closing zero.
  Read(Graphic.get());
  EXPECT_TRUE(Graphic->FIsNull);
  EXPECT_EQ(Graphic->DataSize(), 0);
  // The outer join's target without a match reads NULL.
  TDataQuery::EvaluateExpressionFieldData(&Q, nullptr, Id.get());
  EXPECT_TRUE(Id->FIsNull);
  ASSERT_TRUE(Q.NextRecordRead());
  EXPECT_EQ(Read(Str.get()), "N1:");
  // A NULL memo is an empty string that is NULL.
  EXPECT_EQ(Read(Memo.get()), "N1:");
  // The node held "hello" for the row before, so this checks that the old text does not show
  // through the NULL.
  EXPECT_EQ(Memo->Value()[0], 0);
  EXPECT_FALSE(Q.NextRecordRead());
  delete S;
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

class ResultNameTest : public SqlTest {};

// Each case names columns in turn: (field name, given name, calculation) ->
// the result name, unique among the columns before it.
TEST_F(ResultNameTest, ColumnsGetUniqueNames) {
  // One naming request and the name it must yield. The columns of a case build on each other, so
  // their order is part of the test.
  struct TColumn {
    std::string FieldName, GivenName;
    TResultCalculation Calculation;
    std::string Expected;
  };
  const std::string Long60(60, 'x');
  // The y characters stand in front, so cutting the name to its last 60 characters leaves x alone;
  // keeping the first 60 would show up at once.
  const std::string Long70 = std::string(10, 'y') + Long60;
  // Names collide without regard to case: after a and a_1 the name A becomes A_2 and keeps its own
  // spelling. RecordID and recordhash count as taken from the start, so even the first column
  // asking for one gets a suffix.
  const std::vector<std::vector<TColumn>> Cases = {
      {{"a", "", rcNone, "a"}, {"a", "", rcNone, "a_1"}, {"A", "", rcNone, "A_2"}},
      {{"b", "RecordID", rcNone, "RecordID_1"}, {"c", "recordhash", rcNone, "recordhash_1"}},
      {{"*", "", rcCount, "Count Of *"}, {"", "", rcSum, "Sum Of Expr"}, {"", "", rcNone, "Expression"},
       {"", "", rcNone, "Expression_1"}, {"", "", rcList, "List of Expr"}, {"a", "", rcAvg, "Average Of a"},
       {"a", "", rcRunSum, "Running Sum Of a"}},
      // Long names keep their last characters: 60, or 58 before "_1".
      {{"", Long70, rcNone, Long60}, {"", Long60, rcNone, std::string(58, 'x') + "_1"}},
      // A later column's name does not count for an earlier one.
      {{"q", "", rcNone, "q"}},
  };
  for (const auto& Columns : Cases) {
    TQueryStatement* S = Prepare("SELECT a FROM t");
    TDataQuery& Q = *S->DataQuery();
    // Drops the column a that came from the statement, as it would collide with the names of the
    // cases.
    TDataQueryTestPeer::ResultFields(Q).clear();
    std::vector<TResultField*> Fields;
    for (size_t I = 0; I < Columns.size(); ++I) Fields.push_back(TDataQueryTestPeer::AddResultField(Q));
    // Stands behind the columns under test, so the case that asks for "q" shows that the search
    // ends at the column being named.
    TDataQueryTestPeer::AddResultField(Q)->FResultName = "q";
    for (size_t I = 0; I < Columns.size(); ++I) {
      const TColumn& C = Columns[I];
      // The name is stored before the next column asks, because uniqueness is judged by the names
      // the earlier fields already hold.
      Fields[I]->FResultName = Q.GetUniqueResultName(C.FieldName, C.GivenName, C.Calculation, Fields[I]);
      EXPECT_EQ(Fields[I]->FResultName, C.Expected) << C.FieldName << "/" << C.GivenName;
    }
    delete S;
  }
  // The suffix counts towards the limit: 57 characters and the 3 of "_12" make 60.
  EXPECT_EQ(TDataQuery::AppendUniqueFieldID(std::string(59, 'z'), 12), std::string(57, 'z') + "_12");
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// Builds result tables without the verification step, whose findings PrepareColumns fills in by
// hand, and describes their columns and indexes as short text.
class ResultTableTest : public SourceTableTest {
protected:
  // Prepares Text and gives its columns what verification gives them:
  // numbers, names and types, and plain columns their source.
  TQueryStatement* PrepareColumns(const std::string& Text, const std::vector<std::string>& Names,
                                  const std::vector<uint8_t>& Types) {
    TQueryStatement* S = Open(Text);
    TDataQuery& Q = *S->DataQuery();
    auto& Fields = P::ResultFields(Q);
    // Names and Types are indexed along with the result fields, so a caller must give one entry
    // for each column of the statement.
    for (size_t I = 0; I < Fields.size(); ++I) {
      TResultField& F = *Fields[I];
      F.FResultNum = uint16_t(I + 1);
      F.FResultName = Names[I];
      F.FResultDataType = Types[I];
      F.FResultDataSize = 8;
      // Columns are tied to the first source table, expressions included; plain columns then look
      // up their number there by name.
      F.FSourceTable = P::SourceTables(Q)[0].get();
      if (!F.FIsExpression) F.FFieldNum = F.FSourceTable->FindField(F.FFieldName);
    }
    return S;
  }
  // Lists name:type by position, with an h behind the type of a hidden column.
  static std::string Columns(TDataCursor& C) {
    std::string Text;
    for (uint16_t Pos = 1; Pos <= C.GetPhysicalFieldCount(); ++Pos) {
      const TFieldDefinition* D = C.GetPhysicalFieldDefinitionByPos(Pos);
      Text += (Text.empty() ? "" : ",") + D->FieldName.Str() + ":" + std::to_string(D->DataType) +
              (D->Hidden ? "h" : "");
    }
    return Text;
  }
  // Writes an index as its name, the key columns in brackets with a d for descending, a u if it is
  // unique, and c with its compression type. The primary index at position 0 has an empty name, so
  // its text begins with the bracket.
  static std::string Index(TDataCursor& C, uint8_t Pos) {
    const TIndexDefinition& D = C.GetIndexDefinition(Pos);
    std::string Text = D.IndexName.Str() + "(";
    for (uint8_t K = 0; K < D.KeyFieldCount; ++K)
      Text += (K ? " " : "") + std::to_string(D.KeyFields[K]) + (D.KeyDescendingFields[K] ? "d" : "");
    return Text + ")" + (D.KeyUnique ? "u" : "") + "c" + std::to_string(D.KeyCompressionType);
  }
};

TEST_F(ResultTableTest, AggregatesGetHiddenRunningColumnsAndAGroupIndex) {
  Session->SetPrivateDirectory(Dir);
  TQueryStatement* S = PrepareColumns("SELECT AVG(id), STDDEV(v), id FROM b GROUP BY id", {"Average Of id", "StdDev Of v", "id"},
                                      {QORVEL_FLOAT, QORVEL_FLOAT, QORVEL_INTEGER});
  TDataQuery& Q = *S->DataQuery();
  // The grouping column id is the third result column. The number is set here since this test does
  // not verify the GROUP BY clause.
  P::GroupByFields(Q)[0]->FFieldNum = 3;
  Q.AssignResultTableParams();
  TDataCursor& R = *P::ResultTable(Q);
  EXPECT_EQ(R.GetProperTableName(), "query (" + R.TableName() + ")");
  Q.CreateResultTable();
  // An average needs a running count, and a standard deviation a count and a sum. These follow the
  // three visible columns as 4, 5 and 6, and their names end in that number, which keeps them
  // unique.
  EXPECT_EQ(Columns(R), "Average Of id:7,StdDev Of v:7,id:6,Sys__Avg__Count4:6h,Sys__StdDev__Count5:6h,"
                        "Sys__StdDev__Sum6:7h");
  EXPECT_EQ(P::ResultFields(Q)[0]->FCountNum, 4);
  EXPECT_EQ(P::ResultFields(Q)[1]->FSumNum, 6);
  // The key begins with the grouping column and ends with the record ID, which makes it unique
  // although groups may share leading values. The GroupBy index on column 3 alone is not marked
  // unique.
  EXPECT_EQ(Index(R, 0), "(3 65535)uc3");
  EXPECT_EQ(Index(R, 1), "GroupBy(3)c3");
  // Rows equal in their visible columns hash alike whatever their hidden
  // running counts hold: the duplicate search of a result goes by the hash.
  std::vector<uint8_t> Row(R.RecordSize());
  R.InitRecord(Row.data());
  const int32_t Id = 7, Count = 1, OtherCount = 9;
  R.PutField(3, Row.data(), &Id, false, false);
  R.PutField(4, Row.data(), &Count, false, false);
  const TMD5Digest Before = R.CalcRecordHash(Row.data());
  R.PutField(4, Row.data(), &OtherCount, false, false);
  const TMD5Digest Same = R.CalcRecordHash(Row.data());
  EXPECT_EQ(std::memcmp(&Before, &Same, sizeof(Before)), 0);
  // The counterpart to the check above: a hash that ignored every column would pass there, but it
  // has to change when the visible id goes from 7 to 9.
  R.PutField(3, Row.data(), &OtherCount, false, false);
  const TMD5Digest Changed = R.CalcRecordHash(Row.data());
  EXPECT_NE(std::memcmp(&Before, &Changed, sizeof(Before)), 0);
  delete S;
}

// An INTO table stays on disk: its files hold the result's columns, without
// the source columns' defaults and constraints, and its indexes; a second
// run replaces it.
TEST_F(ResultTableTest, AnIntoTableIsWrittenToItsFilesAndReplacedByTheNextRun) {
  for (int Run = 0; Run < 2; ++Run) {
    TQueryStatement* S = PrepareColumns("SELECT DISTINCT id, v AS w INTO r FROM b", {"id", "w"},
                                        {QORVEL_INTEGER, QORVEL_INTEGER});
    TDataQuery& Q = *S->DataQuery();
    Q.AssignResultTableParams();
    Q.CreateResultTable();
    // The result is released before the next run creates a table of the same name, and before the
    // cursor below opens it.
    Q.FreeResultTable();
    delete S;
  }
  TDataCursor C(Db, false);
  C.SetTableName("r");
  C.OpenCursor(false, false);
  // The alias w has become the column's name in the file, and DISTINCT adds no hidden column.
  EXPECT_EQ(Columns(C), "id:6,w:6");
  EXPECT_EQ(C.GetPhysicalFieldDefinitionByPos(2)->Required, 0);
  EXPECT_EQ(Index(C, 0), "(65535)uc3");
  EXPECT_EQ(Index(C, 1), "Distinct(65534)c1");
  // The table was created but no query was run to fill it, so it holds no rows.
  EXPECT_EQ(C.GetTotalRecordCount(), 0);
  C.CloseCursor(false);
}

// DISTINCT adds a second index for the search for duplicates. ORDER BY shapes the primary index
// instead: v DESC, id becomes 2d 1, with the record ID last to keep equal rows apart.
TEST_F(ResultTableTest, ResultIndexesFollowTheShapeOfTheQuery) {
  Session->SetPrivateDirectory(Dir);
  struct TCase {
    const char* Text;
    std::vector<std::string> Names;
    const char* Primary;
    const char* Secondary;
  } Cases[] = {
      {"SELECT DISTINCT id, v FROM b", {"id", "v"}, "(65535)uc3", "Distinct(65534)c1"},
      {"SELECT id, v FROM b ORDER BY v DESC, id", {"id", "v"}, "(2d 1 65535)uc3", nullptr},
  };
  for (const auto& Case : Cases) {
    TQueryStatement* S = PrepareColumns(Case.Text, Case.Names, {QORVEL_INTEGER, QORVEL_INTEGER});
    TDataQuery& Q = *S->DataQuery();
    // ORDER BY names resolve to column numbers in verification.
    for (const auto& O : TDataQueryTestPeer(Q).OrderByFields())
      O->FFieldNum = O->FFieldName == "v" ? 2 : 1;
    Q.AssignResultTableParams();
    Q.CreateResultTable();
    TDataCursor& R = *P::ResultTable(Q);
    EXPECT_EQ(Index(R, 0), Case.Primary) << Case.Text;
    // A null Secondary means that the case makes no statement about a second index.
    if (Case.Secondary) {
      EXPECT_EQ(Index(R, 1), Case.Secondary) << Case.Text;
    }
    delete S;
  }
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// Runs the real verification of result columns, in contrast to the fixture above, which sets their
// numbers and types by hand.
class ResultColumnTest : public SourceTableTest {
protected:
  // The columns Text's verification leaves, "alias.name:type" each, or the
  // error it raises.
  std::string VerifiedColumns(const std::string& Text) {
    TQueryStatement* S = Open(Text);
    TDataQuery& Q = *S->DataQuery();
    std::string Result;
    try {
      // Expands stars and assigns names, types and numbers. A column left without a number shows
      // up with a question mark in the text.
      Q.VerifyResultFields();
      for (const auto& F : P::ResultFields(Q))
        Result += (Result.empty() ? "" : ",") + F->FAliasName + "." + F->FResultName + ":" +
                  std::to_string(F->FResultDataType) + (F->FResultNum ? "" : "?");
    } catch (const EQORVELEngineError& E) {
      // The error becomes the result text, so control reaches the delete below whether or not
      // verification succeeds.
      Result = std::to_string(E.ErrorCode) + " " + E.ErrorMessage;
    }
    delete S;
    return Result;
  }
};

// A star expands in FROM order, and names are made unique across the tables: b.id keeps its name
// while a.id becomes id_1. A sum of integers gets another type than its operands, 18 against 6,
// but a plain id + v stays at 6.
TEST_F(ResultColumnTest, StatementsGiveTheirColumnsNamesAndTypes) {
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT id, id, ID FROM a", "a.id:6,a.id_1:6,a.ID_2:6"},
      {"SELECT id AS RecordID FROM a", "a.RecordID_1:6"},
      {"SELECT COUNT(*) FROM a", "a.Count Of *:6"},
      {"SELECT SUM(id + v) FROM b", "b.Sum Of Expr:18"},
      {"SELECT id + v FROM b", "b.Expression:6"},
      {"SELECT * FROM b, a", "b.id:6,b.v:6,a.id_1:6"},
      {"SELECT x.*, a.id FROM a, b x", "x.id:6,x.v:6,a.id_1:6"},
      {"SELECT COUNT(*), 'x' FROM a", "a.Count Of *:6,a.Expression:1"},
      // An unqualified column of two tables is the first table's.
      {"SELECT v, id FROM b, a", "b.v:6,b.id:6"},
  };
  for (const auto& [Text, Columns] : Cases) EXPECT_EQ(VerifiedColumns(Text), Columns) << Text;
}

TEST_F(ResultColumnTest, FaultyColumnsRaiseTheirMessages) {
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT COUNT(*), id FROM a", "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
      {"SELECT NULL FROM a", "Invalid column expression"},
      {"SELECT nope FROM a", "nope"},
  };
  for (const auto& [Text, Message] : Cases) {
    const std::string Error = VerifiedColumns(Text);
    // An rfind from position 0 tests for a prefix. It also fails when verification raises nothing,
    // as the text is then a list of columns.
    EXPECT_EQ(Error.rfind("11949 ", 0), 0u) << Text << ": " << Error;
    EXPECT_NE(Error.find(Message), std::string::npos) << Text << ": " << Error;
  }
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// Adds a table with a primary key, since an index on a known column decides whether an ordered
// result can be live.
class ResultShapeTest : public ResultColumnTest {
protected:
  void SetUp() override {
    // The base has to run first: it sets up the database and the tables a to e, which some cases
    // join or merge with k.
    ResultColumnTest::SetUp();
    // k: id (the primary key) and v.
    TFieldDefinition Fields[2] = {MakeTableField(1, "id", QORVEL_INTEGER, 4, 0),
                                  MakeTableField(2, "v", QORVEL_INTEGER, 4, 0)};
    // Slot 0 is the primary index. It gets the single key column 1, which is id; v is left without
    // an index.
    std::vector<TIndexDefinition> Indexes(32);
    Indexes[0].KeyFields[0] = 1;
    Indexes[0].KeyFieldCount = 1;
    Indexes[0].KeyUnique = 1;
    TDataCursor C(Db, false);
    C.SetTableName("k");
    C.SetExclusive(true);
    C.CreateTable(0, 1, 0, false, "", "", 1024, 512, 0, nullptr, TByteSet{}, TByteSet{}, false, 2, Fields, 0,
                  Indexes, false);
  }
  // "live" or "canned" for Text asking for a live result, or the error its
  // checks raise.
  std::string Shape(const std::string& Text) {
    TQueryStatement* S = Open(Text);
    TDataQuery& Q = *S->DataQuery();
    // Asks for a live result; CanReturnLiveResult then decides whether the query's shape allows
    // it.
    Q.SetWantLiveResult(true);
    std::string Result;
    try {
      // Result fields come first because the ORDER BY and GROUP BY checks look for their entries
      // among them.
      Q.VerifyResultFields();
      Q.VerifyOrderByFields();
      Q.VerifyGroupByFields();
      Result = Q.CanReturnLiveResult() ? "live" : "canned";
    } catch (const EQORVELEngineError& E) {
      Result = E.ErrorMessage;
    }
    delete S;
    return Result;
  }
};

// ORDER BY id stays live since the primary index already delivers that order; v has no index, and
// id DESC runs against it. DISTINCT, GROUP BY, INTO, TOP, a join or a merge each rule out
// presenting the rows straight from the one table.
TEST_F(ResultShapeTest, LiveResultsAreThoseTheMasterCursorCanPresent) {
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT id, v FROM k", "live"},
      {"SELECT id, v FROM k ORDER BY id", "live"},
      {"SELECT id + 1 FROM k", "live"},
      {"SELECT id, v FROM k ORDER BY v", "canned"},
      {"SELECT id, v FROM k ORDER BY id DESC", "canned"},
      {"SELECT DISTINCT id FROM k", "canned"},
      {"SELECT v FROM k GROUP BY v", "canned"},
      {"SELECT id INTO r FROM k", "canned"},
      {"SELECT id FROM k TOP 2", "canned"},
      {"SELECT k.id FROM k JOIN b ON k.id = b.id", "canned"},
      {"SELECT id FROM k UNION SELECT id FROM a", "canned"},
  };
  for (const auto& [Text, Expected] : Cases) EXPECT_EQ(Shape(Text), Expected) << Text;
}

// Column numbers run from 1 to the number of result columns, so with one column both 0 and 2 are
// refused.
TEST_F(ResultShapeTest, OrderAndGroupEntriesMustNameAColumn) {
  const std::pair<const char*, const char*> Cases[] = {
      {"SELECT id FROM k ORDER BY 0", "column number"},
      {"SELECT id FROM k ORDER BY 2", "column number"},
      {"SELECT id FROM k ORDER BY w", "column name"},
      {"SELECT v FROM k GROUP BY 3", "column number"},
  };
  for (const auto& [Text, Message] : Cases)
    EXPECT_NE(Shape(Text).find(Message), std::string::npos) << Text << ": " << Shape(Text);
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

class LiveMappingTest : public ResultShapeTest {};

// The source table's own cursor is made to show the query's columns: k has two fields, yet it
// presents three, in the order and under the names of the SELECT list.
TEST_F(LiveMappingTest, TheMasterCursorPresentsTheResultColumns) {
  TQueryStatement* S = Open("SELECT v AS w, id, id + 1 FROM k");
  TDataQuery& Q = *S->DataQuery();
  Q.VerifyResultFields();
  // Needs the names and types that VerifyResultFields has just assigned.
  Q.SetupLiveMapping();
  TDataCursor& C = *P::SourceTables(Q)[0]->FDataCursor;
  ASSERT_EQ(C.FieldCount(), 3);
  const TFieldDefinition* W = C.GetFieldDefinitionByPos(1);
  EXPECT_EQ(W->FieldName.Str(), "w");
  EXPECT_EQ(W->FieldOrigin.Str(), "k.v");
  // The origin keeps the number in k, where v is the second field, while positions and FieldNum
  // follow the result. So id is field 2 here although it is field 1 in k.
  EXPECT_EQ(W->OriginFieldNum, 2);
  EXPECT_EQ(C.GetFieldDefinitionByPos(2)->FieldNum, 2);
  const TFieldDefinition* E = C.GetFieldDefinitionByPos(3);
  EXPECT_EQ(E->FieldName.Str(), "Expression");
  // A computed column is marked as an expression and has no origin, as no single field of k
  // supplies it.
  EXPECT_NE(E->ExpressionField, 0);
  EXPECT_TRUE(E->FieldOrigin.Empty());
  delete S;
}

// COUNT(*) works without a column, while MIN and MAX need one that leads an index: id qualifies
// and v does not. A second table or a second result column, even a constant, rules the short way
// out.
TEST_F(LiveMappingTest, SimpleFunctionsNeedOneTableAndAnIndexedColumn) {
  const std::pair<const char*, bool> Cases[] = {
      {"SELECT COUNT(*) FROM k", true},     {"SELECT MIN(id) FROM k", true},  {"SELECT MAX(v) FROM k", false},
      {"SELECT COUNT(*) FROM k, a", false}, {"SELECT MIN(id), 1 FROM k", false},
  };
  for (const auto& [Text, Simple] : Cases) {
    TQueryStatement* S = Open(Text);
    // Verification goes first, as the check relies on the columns being resolved to fields of k.
    S->DataQuery()->VerifyResultFields();
    EXPECT_EQ(S->DataQuery()->CanReturnSimpleFunctionResult(), Simple) << Text;
    delete S;
  }
}

}  // namespace
}  // namespace qorvel
