// Joins, their set-up and ordering, the WHERE conditions per source table
// and IN (SELECT ...): a statement is prepared and executed through the
// join routines as the SELECT executor runs them, and the joined rows are
// read through the nested loop.
#include <algorithm>
#include <cstring>
#include <optional>

#include "cursor/datacursor.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "storage/indexfile.h"
#include "sqltestpeer.h"

namespace qorvel {
namespace {

using TCell = std::optional<int32_t>;
using P = TDataQueryTestPeer;
constexpr TCell N = std::nullopt;

class JoinTest : public SqlTest {
protected:
  // A table of integer columns (4 bytes after each null flag) holding Rows,
  // with a secondary index on each column of Indexed.
  void MakeTable(const std::string& Name, const std::vector<std::string>& Columns,
                 const std::vector<std::vector<TCell>>& Rows, const std::vector<int>& Indexed = {}) {
    std::vector<TFieldDefinition> Fields;
    for (size_t I = 0; I < Columns.size(); ++I)
      Fields.push_back(MakeTableField(uint16_t(I + 1), Columns[I].c_str(), QORVEL_INTEGER, 4, uint16_t(25 + 5 * I)));
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    for (size_t I = 0; I < Indexed.size(); ++I) {
      TIndexDefinition& D = Definitions[I + 1];
      D.IndexName = "ix_" + Columns[size_t(Indexed[I])];
      D.KeyFieldCount = 1;
      D.KeyFields[0] = uint16_t(Indexed[I] + 1);
      D.KeySize = 4 + 5;
    }
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable(Name, 0, 1, 0, false, "", "", 1024, 512, 0, int32_t(Fields.size()),
                                        Fields.data(), uint8_t(Indexed.size()), Definitions, false, false, false);
    Close(Db, T);
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    C.OpenCursor(false, false);
    std::vector<uint8_t> Record(C.RecordSize());
    for (const auto& Row : Rows) {
      C.InitRecord(Record.data());
      for (size_t I = 0; I < Row.size(); ++I)
        if (Row[I]) C.PutPhysicalField(uint16_t(I + 1), Record.data(), &*Row[I], false);
      C.AppendRecord(Record.data(), false, true, false, false, false);
    }
    C.CloseCursor(false);
  }

  // The preparation of a SELECT over source tables, as the executor runs it.
  static void PrepareJoins(TDataQuery& Q) {
    Q.OpenSourceTables();
    Q.InitializeSourceRecordBuffers();
    Q.SetupDefaultJoins();
    Q.SetupJoinExpressions(true);
    Q.FlipRightOuterJoins();
    if (P::WhereTokens(Q) != nullptr) {
      Q.VerifyWhereExpression(true);
      Q.ReduceWhereExpression();
    }
    Q.SortJoinOrders();
    Q.SetJoinOrders();
    Q.ReduceDefaultJoins();
    if (P::ScanTokens(Q) != nullptr) Q.VerifyScanExpression(true);
    Q.VerifyJoins(true);
    Q.ReduceJoins();
    Q.ReduceWhereExpression();
  }

  // One execution: the WHERE passes around the join ordering.
  static void ExecuteJoins(TDataQuery& Q) {
    Q.ResetWhereState();
    Q.ResetAllSourceFilters();
    Q.RefreshSourceTables();
    Q.GenerateWherePlan();
    Q.EvaluateWhereExpression(true);
    if (P::SourceTables(Q).size() > 1) Q.ProcessJoins();
    Q.EvaluateWhereExpression(false);
  }

  // The current joined row: every column of every table in output order,
  // "N" for NULL.
  static std::string Row(TDataQuery& Q) {
    std::vector<TSourceTable*> Tables;
    for (const auto& Table : P::SourceTables(Q)) Tables.push_back(Table.get());
    std::sort(Tables.begin(), Tables.end(),
              [](const TSourceTable* A, const TSourceTable* B) { return A->FOutputOrder < B->FOutputOrder; });
    std::string Text;
    for (TSourceTable* Table : Tables) {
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

  // The rows that pass the scan expressions, sorted, ";" between them.
  static std::string Rows(TDataQuery& Q) {
    std::vector<std::string> Found;
    for (bool Got = Q.FirstRecordRead(); Got; Got = Q.NextRecordRead()) {
      if (P::TempScanTokens(Q) != nullptr && !Q.EvaluateTempScanExpression()) continue;
      if (P::ScanTokens(Q) != nullptr && !Q.EvaluateScanExpression()) continue;
      Found.push_back(Row(Q));
    }
    std::sort(Found.begin(), Found.end());
    std::string Text;
    for (const auto& R : Found) Text += (Text.empty() ? "" : ";") + R;
    return Text;
  }

  // Prepares and executes Text; its rows, or the error it raised.
  std::string RowsOf(const std::string& Text, bool NoJoinOptimize = false) {
    std::unique_ptr<TQueryStatement> S(Prepare(Text));
    TDataQuery& Q = *S->DataQuery();
    try {
      if (NoJoinOptimize) P::NoJoinOptimize(Q) = true;
      PrepareJoins(Q);
      ExecuteJoins(Q);
      return Rows(Q);
    } catch (const EQORVELEngineError& E) {
      return "error " + std::to_string(E.ErrorCode) + " " + E.ErrorMessage;
    }
  }

  void SetUp() override {
    SqlTest::SetUp();
    // Nulls and duplicates on both sides of every join column.
    MakeTable("emp", {"id", "dept"}, {{1, 10}, {2, 10}, {3, 20}, {4, N}, {5, 30}});
    MakeTable("dept", {"id", "budget"}, {{10, 100}, {20, 200}, {40, 400}, {N, 0}}, {0});
    MakeTable("proj", {"dept", "n"}, {{10, 1}, {10, 2}, {20, 3}, {N, 4}});
  }
};

TEST_F(JoinTest, JoinsGiveTheirRowsWithAndWithoutReordering) {
  // NULL equals NULL in conditions, so employee 4 joins the NULL department.
  struct TCase {
    const char* Text;
    const char* Rows;
  } Cases[] = {
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id", "1,10,10,100;2,10,10,100;3,20,20,200;4,N,N,0"},
      {"SELECT * FROM emp, dept WHERE emp.dept = dept.id", "1,10,10,100;2,10,10,100;3,20,20,200;4,N,N,0"},
      {"SELECT * FROM emp LEFT OUTER JOIN dept ON emp.dept = dept.id",
       "1,10,10,100;2,10,10,100;3,20,20,200;4,N,N,0;5,30,N,N"},
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id WHERE dept.budget > 100", "3,20,20,200"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(RowsOf(Case.Text), Case.Rows) << Case.Text;
    EXPECT_EQ(RowsOf(Case.Text, true), Case.Rows) << Case.Text << " NOJOINOPTIMIZE";
  }
}

}  // namespace
}  // namespace qorvel
