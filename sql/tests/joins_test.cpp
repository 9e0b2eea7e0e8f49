// Joins, their set-up and ordering, the WHERE conditions per source table
// and IN (SELECT ...): a statement is prepared and executed through the
// join routines as the SELECT executor runs them, and the joined rows are
// read through the nested loop.
#include <algorithm>
#include <cstring>
#include <optional>

#include "cursor/datacursor.h"
#include "expr/filterprep.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "storage/indexfile.h"
#include "sqltestpeer.h"

namespace qorvel {
namespace {

using TCell = std::optional<int32_t>;
using P = TDataQueryTestPeer;
// A NULL cell in the row lists below; MakeTable leaves such a column unset.
constexpr TCell N = std::nullopt;

// Builds small integer tables and runs SELECTs over them by two routes. RowsOf and PlanOf drive
// the query's own routines through PrepareJoins and ExecuteJoins, which lets a test look at the
// state in between. ResultOf goes through the statement handle and reads the finished result
// table. Both routes turn rows into text, so that a case is a statement and a string.
class JoinTest : public SqlTest {
protected:
  // A table of integer columns (4 bytes after each null flag) holding Rows,
  // with a secondary index on each column of Indexed.
  void MakeTable(const std::string& Name, const std::vector<std::string>& Columns,
                 const std::vector<std::vector<TCell>>& Rows, const std::vector<int>& Indexed = {}) {
    std::vector<TFieldDefinition> Fields;
    // Field numbers start at 1. A column takes 5 bytes, one for the null flag and 4 for the
    // integer, so the offsets run 25, 30, 35 and so on.
    for (size_t I = 0; I < Columns.size(); ++I)
      Fields.push_back(MakeTableField(uint16_t(I + 1), Columns[I].c_str(), QORVEL_INTEGER, 4, uint16_t(25 + 5 * I)));
    // Slot 0 is the primary index, the secondary ones follow from slot 1, and the text index has a
    // fixed slot of its own.
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    // Indexed holds column positions from 0, while key fields are numbered from 1. For dept the
    // list {0} fills slot 1 with an index named ix_id on field 1.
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
    // The index count passed here covers the secondary indexes only, without the primary and text
    // slots that are also filled in.
    TDataTable* T = Db->CreateDataTable(Name, 0, 1, 0, false, "", "", 1024, 512, 0, int32_t(Fields.size()),
                                        Fields.data(), uint8_t(Indexed.size()), Definitions, false, false, false);
    // The handle from the creation is closed before the table is opened again through a cursor,
    // which does the inserts.
    Close(Db, T);
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    C.OpenCursor(false, false);
    std::vector<uint8_t> Record(C.RecordSize());
    for (const auto& Row : Rows) {
      // One buffer serves all rows, so it is reset here; otherwise a NULL cell would keep the
      // value of the row before.
      C.InitRecord(Record.data());
      // NULL cells are skipped, and a Row shorter than the column list leaves the remaining
      // columns as InitRecord set them. The wide tables of the cost test rely on this: they give
      // one value for 40 columns.
      for (size_t I = 0; I < Row.size(); ++I)
        if (Row[I]) C.PutPhysicalField(uint16_t(I + 1), Record.data(), &*Row[I], false);
      C.AppendRecord(Record.data(), false, true, false, false, false);
    }
    C.CloseCursor(false);
  }

  // The preparation of a SELECT over source tables, as the executor runs it.
  static void PrepareJoins(TDataQuery& Q) {
    // The order matters: the tables are opened first, the join expressions are set up next, and
    // right outer joins are flipped before the join orders are sorted and set. Verification of the
    // joins follows once the order is fixed.
    Q.OpenSourceTables();
    Q.InitializeSourceRecordBuffers();
    Q.SetupDefaultJoins();
    Q.SetupJoinExpressions(true);
    Q.FlipRightOuterJoins();
    // The token tree is null for a statement without a WHERE clause, and then there is nothing to
    // verify.
    if (P::WhereTokens(Q) != nullptr) {
      Q.VerifyWhereExpression(true);
      Q.ReduceWhereExpression();
    }
    Q.SortJoinOrders();
    Q.SetJoinOrders();
    Q.ReduceDefaultJoins();
    // Looked at only at this point, after the WHERE clause has been reduced and the default joins
    // have been handled. The tree is null when no condition is left to be tested row by row.
    if (P::ScanTokens(Q) != nullptr) Q.VerifyScanExpression(true);
    Q.VerifyJoins(true);
    Q.ReduceJoins();
    // A second reduction, after the joins have been verified and reduced. It stands outside the
    // check above, so it also runs for a statement without a WHERE clause.
    Q.ReduceWhereExpression();
  }

  // One execution: the WHERE passes around the join ordering.
  static void ExecuteJoins(TDataQuery& Q) {
    // State and filters of an earlier execution are cleared before the tables are refreshed and
    // new filters are made.
    Q.ResetWhereState();
    Q.ResetAllSourceFilters();
    Q.RefreshSourceTables();
    Q.GenerateWherePlan();
    // The WHERE clause is evaluated in two passes around the ordering. In the plans below, dept.id
    // = 10 is reported before the "Join Ordering" section by this pass, while conditions such as
    // proj.n > 1 appear after it.
    Q.EvaluateWhereExpression(true);
    // A single table has no joins to order, which is why the one-table plans lack the "Join
    // Ordering" section.
    if (P::SourceTables(Q).size() > 1) Q.ProcessJoins();
    Q.EvaluateWhereExpression(false);
  }

  // The current joined row: every column of every table in output order,
  // "N" for NULL.
  static std::string Row(TDataQuery& Q) {
    std::vector<TSourceTable*> Tables;
    for (const auto& Table : P::SourceTables(Q)) Tables.push_back(Table.get());
    // The optimizer may change the order of the joins. Sorting by output order keeps the columns
    // as the statement lists the tables, so one expected string fits both the re-ordered and the
    // declared order.
    std::sort(Tables.begin(), Tables.end(),
              [](const TSourceTable* A, const TSourceTable* B) { return A->FOutputOrder < B->FOutputOrder; });
    std::string Text;
    for (TSourceTable* Table : Tables) {
      TDataCursor* C = Table->FDataCursor;
      for (uint16_t F = 1; F <= C->GetPhysicalFieldCount(); ++F) {
        int32_t Value = 0;
        // Decides between "N" and the number; Value alone could not tell a NULL from a stored 0,
        // such as the budget of the NULL department.
        bool Blank = true;
        C->GetPhysicalField(F, Table->FCurRecordBuffer.get(), &Value, Blank, 4);
        Text += (Text.empty() ? "" : ",") + (Blank ? std::string("N") : std::to_string(Value));
      }
    }
    return Text;
  }

  // The rows that pass the scan expressions, sorted, ";" between them.
  static std::string Rows(TDataQuery& Q, bool Backward = false) {
    std::vector<std::string> Found;
    // The same loop walks the nested loop from either end. A rejected row is skipped with
    // continue, which still moves on to the next one.
    for (bool Got = Backward ? Q.LastRecordRead() : Q.FirstRecordRead(); Got;
         Got = Backward ? Q.PriorRecordRead() : Q.NextRecordRead()) {
      if (P::TempScanTokens(Q) != nullptr && !Q.EvaluateTempScanExpression()) continue;
      if (P::ScanTokens(Q) != nullptr && !Q.EvaluateScanExpression()) continue;
      // Row reads the current record buffers, so its text is taken before the next read replaces
      // them.
      Found.push_back(Row(Q));
    }
    // Sorted as text, which makes the result independent of join order and reading direction.
    // Digits come before "N", and "10" would come before "2".
    std::sort(Found.begin(), Found.end());
    std::string Text;
    for (const auto& R : Found) Text += (Text.empty() ? "" : ";") + R;
    return Text;
  }

  // Prepares and executes Text; its rows, or the error it raised. With a
  // plan wanted, the plan's entries follow the rows, one per line.
  std::string RowsOf(const std::string& Text, bool WithPlan = false) {
    // S owns the query that Q refers to, so it has to live until the rows and the plan have been
    // read.
    std::unique_ptr<TQueryStatement> S(Prepare(Text));
    // Has to be asked for before the preparation and execution below, which write the plan's
    // entries.
    if (WithPlan) TQueryStatementTestPeer::WantPlan(*S);
    TDataQuery& Q = *S->DataQuery();
    try {
      PrepareJoins(Q);
      ExecuteJoins(Q);
      std::string Result = Rows(Q);
      // Read backwards (no plan wanted: the join filters exist by now).
      if (!WithPlan && Rows(Q, true) != Result) return "backward: " + Rows(Q, true) + " forward: " + Result;
      if (WithPlan)
        for (const std::string& Entry : S->Plan()) Result += "\n" + Entry;
      return Result;
    } catch (const EQORVELEngineError& E) {
      // An engine error becomes ordinary text, so a test can compare a refusal in the same way as
      // rows.
      return "error " + std::to_string(E.ErrorCode) + " " + E.ErrorMessage;
    }
  }

  // The plan of Text prepared and executed up to its first row.
  std::string PlanOf(const std::string& Text) {
    // Unlike RowsOf it catches nothing, so an engine error here fails the test instead of ending
    // up in the text. It also reads no rows, which keeps it quick for the large tables of the cost
    // test.
    std::unique_ptr<TQueryStatement> S(Prepare(Text));
    TQueryStatementTestPeer::WantPlan(*S);
    PrepareJoins(*S->DataQuery());
    ExecuteJoins(*S->DataQuery());
    std::string Plan;
    for (const std::string& Entry : S->Plan()) Plan += Entry + "\n";
    return Plan;
  }

  // The rows of Text executed through the statement handle, "a,b;c,d" in
  // the result's order, NULL as "N"; or the error it raised.
  std::string ResultOf(const std::string& Text, std::string* PlanText = nullptr) {
    std::string Out;
    try {
      std::unique_ptr<TQueryStatement> S(Prepare(Text, 1, 1, true));
      TDataCursor* R = nullptr;
      std::string Plan;
      // The plan is requested only if the caller passed a string for it, and R comes back as the
      // cursor on the result.
      S->ExecuteStatement(R, 0, nullptr, nullptr, PlanText != nullptr, Plan, false, false, false);
      if (PlanText != nullptr) *PlanText = Plan;
      std::vector<uint8_t> Row(R->RecordSize());
      R->SetToBegin();
      while (R->GetNextRecord(Row.data()) != QORVEL_EOF) {
        std::string Line;
        for (uint16_t Pos = 1; Pos <= R->FieldCount(); ++Pos) {
          const TFieldDefinition& D = *R->GetFieldDefinitionByPos(Pos);
          // Hidden columns of the result table are left out, so a line holds just the visible
          // ones.
          if (D.Hidden) continue;
          uint8_t Value[600] = {};
          bool Blank = true;
          R->GetField(D.FieldNum, Row.data(), Value, Blank, int32_t(sizeof(Value)));
          std::string Cell = "N";
          // The bytes are copied out by declared type: 4 for an INTEGER, 8 for a LARGEINT, which
          // lets sums and counts print the same way whichever of the two they use.
          if (!Blank && D.DataType == QORVEL_INTEGER) {
            int32_t X = 0;
            std::memcpy(&X, Value, 4);
            Cell = std::to_string(X);
          } else if (!Blank && D.DataType == QORVEL_LARGEINT) {
            int64_t X = 0;
            std::memcpy(&X, Value, 8);
            Cell = std::to_string(X);
          } else if (!Blank) {
            // Another type is shown by its number, so an unexpected column type fails the
            // comparison with a readable hint instead of misread bytes.
            Cell = "type " + std::to_string(D.DataType);
          }
          Line += (Line.empty() ? "" : ",") + Cell;
        }
        Out += (Out.empty() ? "" : ";") + Line;
      }
    } catch (const EQORVELEngineError& E) {
      // Replaces the rows gathered so far, so a failure halfway through does not look like a
      // shorter result.
      Out = "error " + std::to_string(E.ErrorCode) + " " + E.ErrorMessage;
    }
    return Out;
  }

  void SetUp() override {
    // Runs before the inherited Session, Dir and Db are used below.
    SqlTest::SetUp();
    Session->SetPrivateDirectory(Dir);
    // Nulls and duplicates on both sides of every join column; dept.id is
    // indexed, the other columns are not.
    MakeTable("emp", {"id", "dept"}, {{1, 10}, {2, 10}, {3, 20}, {4, N}, {5, 30}});
    // Department 40 has no employees, just as department 30 of employee 5 does not exist here.
    // This leaves one unmatched row on either side for the outer joins to show.
    MakeTable("dept", {"id", "budget"}, {{10, 100}, {20, 200}, {40, 400}, {N, 0}}, {0});
    // Department 10 has two projects, so a join with proj multiplies rows, and the NULL row gives
    // employee 4 a match.
    MakeTable("proj", {"dept", "n"}, {{10, 1}, {10, 2}, {20, 3}, {N, 4}});
  }
};

// NULL equals NULL in conditions, so employee 4 joins the NULL department
// and the project without one.
TEST_F(JoinTest, JoinsGiveTheirRowsWithAndWithoutReordering) {
  // Employees 1 and 2 meet department 10, 3 meets 20 and 4 meets the NULL one. Employee 5 and
  // department 40 drop out, and the outer joins below add them back with NULLs.
  const std::string Inner = "1,10,10,100;2,10,10,100;3,20,20,200;4,N,N,0";
  // Two employees times two projects in department 10 give four rows; department 20 and the NULL
  // one add one row apiece, six altogether.
  const std::string ThreeTables =
      "1,10,10,100,10,1;1,10,10,100,10,2;2,10,10,100,10,1;2,10,10,100,10,2;3,20,20,200,20,3;4,N,N,0,N,4";
  // Rows are listed in the text order that the Rows helper produces, with columns in the order the
  // tables are written. For the mixed operand emp.id + dept.budget > 102, employee 2 reaches
  // exactly 102 and fails, while employee 3 gets 203 and stays. With OR emp.id = 5, employee 5
  // pairs with all four departments.
  struct TCase {
    const char* Text;
    std::string Rows;
  } Cases[] = {
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id", Inner},
      {"SELECT * FROM emp, dept WHERE emp.dept = dept.id", Inner},
      {"SELECT * FROM emp, dept WHERE dept.id = emp.dept", Inner},
      {"SELECT * FROM emp LEFT OUTER JOIN dept ON emp.dept = dept.id", Inner + ";5,30,N,N"},
      {"SELECT * FROM emp RIGHT OUTER JOIN dept ON emp.dept = dept.id", Inner + ";N,N,40,400"},
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id WHERE dept.budget > 100", "3,20,20,200"},
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id AND dept.budget < 150",
       "1,10,10,100;2,10,10,100;4,N,N,0"},
      // A condition on the target of an outer join decides which rows match.
      {"SELECT * FROM emp LEFT OUTER JOIN dept ON emp.dept = dept.id AND dept.budget < 150",
       "1,10,10,100;2,10,10,100;3,20,N,N;4,N,N,0;5,30,N,N"},
      // In WHERE it decides which joined rows survive.
      {"SELECT * FROM emp LEFT OUTER JOIN dept ON emp.dept = dept.id WHERE dept.budget > 100", "3,20,20,200"},
      {"SELECT * FROM emp LEFT OUTER JOIN dept ON emp.dept = dept.id WHERE emp.id > 3", "4,N,N,0;5,30,N,N"},
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id JOIN proj ON dept.id = proj.dept", ThreeTables},
      {"SELECT * FROM emp, dept, proj WHERE emp.dept = dept.id AND proj.dept = emp.dept", ThreeTables},
      {"SELECT * FROM proj, emp, dept WHERE emp.dept = dept.id AND proj.dept = emp.dept",
       "10,1,1,10,10,100;10,1,2,10,10,100;10,2,1,10,10,100;10,2,2,10,10,100;20,3,3,20,20,200;N,4,4,N,N,0"},
      // Unindexed on both sides.
      {"SELECT * FROM emp JOIN proj ON emp.dept = proj.dept",
       "1,10,10,1;1,10,10,2;2,10,10,1;2,10,10,2;3,20,20,3;4,N,N,4"},
      {"SELECT * FROM dept, proj WHERE proj.n = 3", "10,100,20,3;20,200,20,3;40,400,20,3;N,0,20,3"},
      // The missing department of employee 5 has no projects, not those
      // without a department.
      {"SELECT * FROM emp LEFT OUTER JOIN dept ON emp.dept = dept.id LEFT OUTER JOIN proj ON dept.id = proj.dept",
       ThreeTables + ";5,30,N,N,N,N"},
      {"SELECT * FROM dept RIGHT OUTER JOIN emp ON emp.dept = dept.id RIGHT OUTER JOIN proj ON emp.dept = proj.dept",
       "10,100,1,10,10,1;10,100,1,10,10,2;10,100,2,10,10,1;10,100,2,10,10,2;20,200,3,20,20,3;N,0,4,N,N,4"},
      // One operand mixes both tables: tested on each candidate row.
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id AND emp.id + dept.budget > 102", "3,20,20,200"},
      {"SELECT * FROM emp, dept WHERE emp.dept = dept.id OR emp.id = 5",
       Inner + ";5,30,10,100;5,30,20,200;5,30,40,400;5,30,N,0"},
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id WHERE NOT (dept.budget = 100)", "3,20,20,200;4,N,N,0"},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(RowsOf(Case.Text), Case.Rows) << Case.Text;
    // The clause is the last one of a statement, so it can simply be appended. It keeps the
    // declared join order, and the expected rows must not change with it.
    EXPECT_EQ(RowsOf(std::string(Case.Text) + " NOJOINOPTIMIZE"), Case.Rows) << Case.Text << " NOJOINOPTIMIZE";
  }
}

TEST_F(JoinTest, SetUpRefusesJoinsItCannotOrder) {
  // The three refusals are an ON condition that does not link the joined table to another one, a
  // condition that names proj before proj has been joined, and a WHERE equality that links dept to
  // emp although dept is already the target of an outer join.
  struct TCase {
    const char* Text;
    const char* Message;
  } Cases[] = {
      {"SELECT * FROM emp JOIN dept ON dept.budget = 5", "JOIN clause expression for table dept is invalid"},
      {"SELECT * FROM emp JOIN dept ON emp.dept = proj.dept JOIN proj ON emp.dept = proj.dept",
       "Table correlation name emp in JOIN clause expression is invalid"},
      {"SELECT * FROM emp JOIN proj ON emp.dept = proj.dept LEFT OUTER JOIN dept ON proj.dept = dept.id "
       "WHERE emp.id = dept.budget",
       "Table correlation name dept is the target of multiple join conditions in the WHERE or JOIN clause"},
  };
  for (const auto& Case : Cases) {
    const std::string Result = RowsOf(Case.Text);
    // Searching backwards from position 0 tests for a prefix, so whatever follows the quoted
    // message, such as a position, does not matter.
    EXPECT_EQ(Result.rfind("error 11949 " + std::string(Case.Message), 0), 0u) << Case.Text << ": " << Result;
  }
}

// The plan of a join refused a new driver (its filter back would lose the
// index), of one re-ordered, of an outer join with costs, of one left as
// written, and of WHERE filters on one table. The rows come first.
TEST_F(JoinTest, PlansShowTheJoinOrderAndEachFilter) {
  // Plan holds the rows line followed by the plan's entries, one per line; a "\r\n" is a wrap
  // inside an entry. In the second case proj with 4 rows takes over from emp with 5. The costs
  // there follow from the row size: 160 bytes for 4 rows is 40 a row, and the scan of 5 emp rows
  // in the third case costs 200. That third case starts with an empty line because department 10
  // joins employees 1 and 2, and emp.id = 3 then rejects both.
  struct TCase {
    const char* Text;
    const char* Plan;
  } Cases[] = {
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id",
       "1,10,10,100;2,10,10,100;3,20,20,200;4,N,N,0\n"
       "Tables Involved\n"
       "---------------\n"
       "\n"
       "emp (emp) table opened shared, has 5 rows\n"
       "dept (dept) table opened shared, has 4 rows\n"
       "\n"
       "WHERE Clause Execution\n"
       "----------------------\n"
       "\n"
       "Join Ordering\n"
       "-------------\n"
       "\n"
       "The driver table is the emp table (emp)\r\n"
       "\r\n"
       "The emp table (emp) is joined to the dept table (dept) with the INNER JOIN \r\n"
       "expression:\r\n"
       "\r\n"
       "emp.dept = dept.id\n"
       "\n"
       "Optimizer will attempt to re-order the joins to a more optimal order\n"
       "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the \r\n"
       "optimizer to leave the joins in their declared order\n"
       "\n"
       "The joins are already in optimal order and cannot be optimized any further\n"
       "\n"
       "The expression:\n"
       "\n"
       "emp.dept = dept.id\n"
       "\n"
       "is OPTIMIZED\n"},
      {"SELECT * FROM emp, proj WHERE emp.dept = proj.dept AND proj.n > 1 AND emp.id < 4",
       "1,10,10,2;2,10,10,2;3,20,20,3\n"
       "Tables Involved\n"
       "---------------\n"
       "\n"
       "emp (emp) table opened shared, has 5 rows\n"
       "proj (proj) table opened shared, has 4 rows\n"
       "\n"
       "WHERE Clause Execution\n"
       "----------------------\n"
       "\n"
       "Join Ordering\n"
       "-------------\n"
       "\n"
       "The driver table is the emp table (emp)\r\n"
       "\r\n"
       "The emp table (emp) is joined to the proj table (proj) with the INNER JOIN \r\n"
       "expression:\r\n"
       "\r\n"
       "emp.dept = proj.dept\n"
       "\n"
       "Optimizer will attempt to re-order the joins to a more optimal order\n"
       "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the \r\n"
       "optimizer to leave the joins in their declared order\n"
       "\n"
       "Optimized Join Ordering\n"
       "-----------------------\n"
       "\n"
       "The driver table is the proj table (proj)\r\n"
       "\r\n"
       "The proj table (proj) is joined to the emp table (emp) with the INNER JOIN \r\n"
       "expression:\r\n"
       "\r\n"
       "proj.dept = emp.dept\n"
       "\n"
       "The expression:\n"
       "\n"
       "proj.n > 1\n"
       "\n"
       "is UN-OPTIMIZED, covers 4 rows or index keys, costs 160 bytes, and will be \r\n"
       "applied to the proj table (proj) before any joins\n"
       "\n"
       "The expression:\n"
       "\n"
       "emp.id < 4\n"
       "\n"
       "is UN-OPTIMIZED and will be applied to each candidate row in the emp table \r\n"
       "(emp) as the result set is generated\n"
       "\n"
       "The expression:\n"
       "\n"
       "proj.dept = emp.dept\n"
       "\n"
       "is UN-OPTIMIZED\n"},
      {"SELECT * FROM dept LEFT OUTER JOIN emp ON emp.dept = dept.id AND emp.id + dept.budget > 3 "
       "WHERE dept.id = 10 AND emp.id = 3 JOINOPTIMIZECOSTS",
       "\n"
       "Tables Involved\n"
       "---------------\n"
       "\n"
       "dept (dept) table opened shared, has 4 rows\n"
       "emp (emp) table opened shared, has 5 rows\n"
       "\n"
       "WHERE Clause Execution\n"
       "----------------------\n"
       "\n"
       "The expression:\n"
       "\n"
       "dept.id = 10\n"
       "\n"
       "is OPTIMIZED, covers 1 rows or index keys, costs 12 bytes, and will be applied \r\n"
       "to the dept table (dept) before any joins\n"
       "\n"
       "Join Ordering\n"
       "-------------\n"
       "\n"
       "The driver table is the dept table (dept)\r\n"
       "\r\n"
       "The dept table (dept) is joined to the emp table (emp) with the LEFT OUTER JOIN \r\n"
       "expression:\r\n"
       "\r\n"
       "dept.id = emp.dept AND emp.id + dept.budget > 3\n"
       "\n"
       "Optimizer will attempt to re-order the joins to a more optimal order\n"
       "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the \r\n"
       "optimizer to leave the joins in their declared order\n"
       "\n"
       "The joins are already in optimal order and cannot be optimized any further\n"
       "\n"
       "The expression:\n"
       "\n"
       "emp.id = 3\n"
       "\n"
       "will be applied to each candidate row in the result set as the result set is \r\n"
       "generated due to the emp table (emp) being the target of an OUTER join\n"
       "\n"
       "The expression:\n"
       "\n"
       "dept.id = emp.dept\n"
       "\n"
       "is UN-OPTIMIZED and is estimated to cost 200 bytes per candidate row\n"
       "\n"
       "The expression:\n"
       "\n"
       "emp.id + dept.budget > 3\n"
       "\n"
       "is UN-OPTIMIZED\n"},
      {"SELECT * FROM dept, emp WHERE emp.dept = dept.id NOJOINOPTIMIZE",
       "10,100,1,10;10,100,2,10;20,200,3,20;N,0,4,N\n"
       "Tables Involved\n"
       "---------------\n"
       "\n"
       "dept (dept) table opened shared, has 4 rows\n"
       "emp (emp) table opened shared, has 5 rows\n"
       "\n"
       "WHERE Clause Execution\n"
       "----------------------\n"
       "\n"
       "Join Ordering\n"
       "-------------\n"
       "\n"
       "The driver table is the dept table (dept)\r\n"
       "\r\n"
       "The dept table (dept) is joined to the emp table (emp) with the INNER JOIN \r\n"
       "expression:\r\n"
       "\r\n"
       "dept.id = emp.dept\n"
       "\n"
       "The joins have not been attempted to be optimized due to the inclusion of the \r\n"
       "NOJOINOPTIMIZE clause\n"
       "\n"
       "The expression:\n"
       "\n"
       "dept.id = emp.dept\n"
       "\n"
       "is UN-OPTIMIZED\n"},
      // One table: a condition indexes answer in part is a filter before any
      // join, one they cannot answer is tested on each row.
      {"SELECT * FROM dept WHERE dept.id > 10 AND NOT (dept.budget = 400)",
       "20,200\n"
       "Tables Involved\n"
       "---------------\n"
       "\n"
       "dept (dept) table opened shared, has 4 rows\n"
       "\n"
       "WHERE Clause Execution\n"
       "----------------------\n"
       "\n"
       "NOTE: Using a NOT operator will force an optimized condition to be partially-\r\n"
       "optimized due to the need for an additional record scan to remove deleted \r\n"
       "records\n"
       "\n"
       "The expression:\n"
       "\n"
       "dept.id > 10 AND NOT dept.budget = 400\n"
       "\n"
       "is PARTIALLY-OPTIMIZED, covers 2 rows or index keys, costs 105 bytes, and will \r\n"
       "be applied to the dept table (dept) before any joins\n"},
      {"SELECT * FROM emp WHERE emp.id < 3",
       "1,10;2,10\n"
       "Tables Involved\n"
       "---------------\n"
       "\n"
       "emp (emp) table opened shared, has 5 rows\n"
       "\n"
       "WHERE Clause Execution\n"
       "----------------------\n"
       "\n"
       "The expression:\n"
       "\n"
       "emp.id < 3\n"
       "\n"
       "is UN-OPTIMIZED and will be applied to each candidate row in the emp table \r\n"
       "(emp) as the result set is generated\n"},
  };
  // The whole text is compared, so a changed wording, wrap or blank line in the plan shows up here
  // as well as a changed decision.
  for (const auto& Case : Cases) EXPECT_EQ(RowsOf(Case.Text, true), Case.Plan) << Case.Text;
}

// The sub-query's result is read from a table with its column first: what
// executing the sub-query would leave as its result table.
TEST_F(JoinTest, InSubSelectTestsEachOuterValueAgainstTheResult) {
  // An empty result is a case of its own: IN then keeps no row, while NOT IN keeps all five
  // employees, including the one whose dept is NULL.
  MakeTable("nothing", {"dept"}, {});
  // ResultTable names the stored table to read as the sub-query's result, which works because its
  // first column is the one the sub-query selects. In the last case emp.id * 10 gives 10 to 50: 10
  // and 20 are in proj, so employees 1 and 2 stay, while 30, 40 and 50 are not.
  struct TCase {
    const char* Text;
    const char* ResultTable;
    const char* Rows;
  } Cases[] = {
      // NULL is in a result that holds NULL, indexed or not.
      {"SELECT * FROM emp WHERE emp.dept IN (SELECT dept FROM proj)", "proj", "1,10;2,10;3,20;4,N"},
      {"SELECT * FROM emp WHERE emp.dept NOT IN (SELECT dept FROM proj)", "proj", "5,30"},
      {"SELECT * FROM emp WHERE emp.dept IN (SELECT id FROM dept)", "dept", "1,10;2,10;3,20;4,N"},
      {"SELECT * FROM emp WHERE emp.dept NOT IN (SELECT id FROM dept)", "dept", "5,30"},
      {"SELECT * FROM emp WHERE emp.id > 1 AND emp.dept NOT IN (SELECT id FROM dept)", "dept", "5,30"},
      {"SELECT * FROM emp WHERE emp.dept IN (SELECT dept FROM nothing)", "nothing", ""},
      {"SELECT * FROM emp WHERE emp.dept NOT IN (SELECT dept FROM nothing)", "nothing", "1,10;2,10;3,20;4,N;5,30"},
      {"SELECT * FROM emp JOIN dept ON emp.dept = dept.id WHERE emp.id * 10 IN (SELECT dept FROM proj)", "proj",
       "1,10,10,100;2,10,10,100"},
  };
  for (const auto& Case : Cases) {
    std::unique_ptr<TQueryStatement> S(Prepare(Case.Text));
    TQueryStatementTestPeer::WantPlan(*S);
    TDataQuery& Q = *S->DataQuery();
    // The sub-query is a query of its own, with its own source tables and result fields. Both are
    // made ready here, before the outer query is prepared.
    TDataQuery& Sub = *P(Q).SubQueries().front();
    Sub.OpenSourceTables();
    Sub.VerifyResultFields();
    auto* Result = new TDataCursor(Db, false);
    // Puts the cursor in the place where the outer query looks for the sub-query's result. It has
    // to be open on the table before the rows are read, since the test of each outer value
    // searches it.
    P::ResultTableSlot(Sub) = Result;
    Result->SetTableName(Case.ResultTable);
    Result->OpenCursor(false, false);
    PrepareJoins(Q);
    ExecuteJoins(Q);
    EXPECT_EQ(Rows(Q), Case.Rows) << Case.Text;
    // One filter for the execution, re-bound for every outer row.
    EXPECT_EQ(std::count(S->Plan().begin(), S->Plan().end(), "Sub-Query Execution"), 1) << Case.Text;
  }
}

TEST_F(JoinTest, SubSelectPlanShowsTheFilterOnTheResult) {
  std::unique_ptr<TQueryStatement> S(Prepare("SELECT * FROM emp WHERE emp.dept IN (SELECT id FROM dept)"));
  TQueryStatementTestPeer::WantPlan(*S);
  TDataQuery& Q = *S->DataQuery();
  TDataQuery& Sub = *P(Q).SubQueries().front();
  Sub.OpenSourceTables();
  Sub.VerifyResultFields();
  auto* Result = new TDataCursor(Db, false);
  P::ResultTableSlot(Sub) = Result;
  // The first column of dept is indexed, and this is what lets the plan below say OPTIMIZED.
  Result->SetTableName("dept");
  Result->OpenCursor(false, false);
  PrepareJoins(Q);
  // The returned text is not needed: reading the rows is what builds the filter on the result and
  // writes its plan entries. ExecuteJoins is left out, so the plan has no table list or WHERE
  // section in front of them.
  Rows(Q);
  std::string Plan;
  for (const std::string& Entry : S->Plan()) Plan += Entry + "\n";
  // The 12 bytes agree with the plan test above, where the indexed dept.id = 10 covers one row at
  // the same cost.
  EXPECT_EQ(Plan,
            "Sub-Query Execution\n-------------------\n\nThe expression:\n\nemp.dept IN SELECT id FROM dept\n\n"
            "is OPTIMIZED and is estimated to cost 12 bytes per candidate row\n\n");
}

// An aggregate in HAVING reads the result column that computes it.
TEST_F(JoinTest, HavingAggregatesBecomeTheirResultColumns) {
  std::unique_ptr<TQueryStatement> S(
      Prepare("SELECT dept, COUNT(*) AS n, SUM(id) FROM emp GROUP BY dept HAVING COUNT(*) > 1 AND SUM(id) < 3"));
  TDataQuery& Q = *S->DataQuery();
  Q.OpenSourceTables();
  // The result columns have to be known first, because the reduction below replaces aggregates in
  // HAVING by references to them. The expression is verified once before that and once more in its
  // changed form.
  Q.VerifyResultFields();
  Q.VerifyHavingExpression(false);
  Q.ReduceHavingExpression();
  Q.VerifyHavingExpression(true);
  const TExpToken* Having = P::HavingTokens(Q);
  // COUNT(*) turns into its alias n. SUM(id) has no alias, so its column goes by the generated
  // name "Sum Of id".
  EXPECT_EQ(BuildExpressionLiteral(Having), "n > 1 AND Sum Of id < 3");
  // The root is the AND, its two children are the comparisons, and the left operand of each
  // comparison is the place where the aggregate stood.
  const TExpToken* Count = Having->FLeftExpToken->FLeftExpToken;
  const TExpToken* Sum = Having->FRightExpToken->FLeftExpToken;
  EXPECT_EQ(Count->FTokenType, etFIELD);
  // Numbers follow the select list: dept is 1, COUNT(*) is 2 and SUM(id) is 3.
  EXPECT_EQ(Count->FFieldNumber, 2);
  EXPECT_EQ(Sum->FFieldNumber, 3);
  // The argument id is gone, since the token now reads a finished column and computes nothing.
  EXPECT_EQ(Sum->ArgumentCount(), 0);
}

// End to end through SELECT: the same rows with the joins re-ordered and as
// written.
TEST_F(JoinTest, SelectsOverJoinsGiveTheirRows) {
  // Rows are in the order of the result, so the ORDER BY is checked too; NULL sorts first. In the
  // HAVING case department 10 sums to 1 + 2 = 3 and department 20 to 3, while the NULL department
  // reaches 4 and is dropped by < 4.
  struct TCase {
    const char* Text;
    const char* Rows;
  } Cases[] = {
      {"SELECT emp.id, dept.budget FROM emp JOIN dept ON emp.dept = dept.id ORDER BY 1", "1,100;2,100;3,200;4,0"},
      {"SELECT emp.id, dept.budget FROM emp LEFT OUTER JOIN dept ON emp.dept = dept.id ORDER BY 1",
       "1,100;2,100;3,200;4,0;5,N"},
      {"SELECT dept.id, emp.id FROM emp RIGHT OUTER JOIN dept ON emp.dept = dept.id ORDER BY 1, 2",
       "N,4;10,1;10,2;20,3;40,N"},
      {"SELECT emp.id, proj.n FROM emp, dept, proj WHERE emp.dept = dept.id AND dept.id = proj.dept "
       "AND dept.budget < 150 ORDER BY 1, 2",
       "1,1;1,2;2,1;2,2;4,4"},
      {"SELECT emp.id, COUNT(*) FROM emp JOIN proj ON emp.dept = proj.dept GROUP BY emp.id ORDER BY 1",
       "1,2;2,2;3,1;4,1"},
      {"SELECT dept.id, SUM(emp.id) FROM dept JOIN emp ON dept.id = emp.dept GROUP BY dept.id "
       "HAVING SUM(emp.id) < 4 ORDER BY 1",
       "10,3;20,3"},
      {"SELECT id FROM emp WHERE dept IN (SELECT dept FROM proj WHERE n > 2) ORDER BY 1", "3;4"},
      {"SELECT id FROM emp WHERE dept NOT IN (SELECT dept FROM proj WHERE n > 2) ORDER BY 1", "1;2;5"},
      {"SELECT id FROM emp WHERE dept NOT IN (SELECT id FROM dept) ORDER BY 1", "5"},
      {"SELECT id FROM emp WHERE dept IN (SELECT dept FROM proj WHERE n > 9) ORDER BY 1", ""},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(ResultOf(Case.Text), Case.Rows) << Case.Text;
    // Unlike the similar loop over RowsOf, nothing is sorted for the comparison, so a changed join
    // order must not disturb the order of the result either.
    EXPECT_EQ(ResultOf(std::string(Case.Text) + " NOJOINOPTIMIZE"), Case.Rows) << Case.Text << " NOJOINOPTIMIZE";
  }
}

// With JOINOPTIMIZECOSTS a smaller driver is taken only when the loop nest
// it leads reads no more bytes: the rows of each source times the bytes its
// join filter reads per row. Driving 10,000 rows into a scan of 1,000 wide
// rows is estimated at more than 2^31 bytes, which 32 bits would wrap into
// a small figure and so keep the dearer order.
TEST_F(JoinTest, JoinOptimizeCostsKeepsTheCheaperOrder) {
  // Column k plus c1 to c39 make 40 columns, so that a scan of such a table reads far more bytes
  // per row than one of a single column.
  std::vector<std::string> Wide = {"k"};
  for (int I = 1; I < 40; ++I) Wide.push_back("c" + std::to_string(I));
  auto WideRows = [](int Count) {
    std::vector<std::vector<TCell>> Rows;
    // Gives k the values 0 to Count - 1 and leaves the other 39 columns NULL; it is their room in
    // the record that matters.
    for (int I = 0; I < Count; ++I) Rows.push_back({I});
    return Rows;
  };
  auto NarrowRows = [](int Count, int Modulo) {
    std::vector<std::vector<TCell>> Rows;
    // The keys repeat after Modulo rows: 10,000 rows over 1,000 keys put ten rows on each key,
    // while 20 over 20 makes them distinct.
    for (int I = 0; I < Count; ++I) Rows.push_back({I % Modulo});
    return Rows;
  };
  // None of the four tables has a secondary index, so a join on k has to scan its target. The row
  // counts and widths alone then decide the cost.
  MakeTable("many", {"k"}, NarrowRows(10000, 1000));
  MakeTable("wide", Wide, WideRows(1000));
  MakeTable("few", {"k"}, NarrowRows(20, 20));
  MakeTable("broad", Wide, WideRows(50));
  const std::string Reordered = "Optimized Join Ordering\n";
  const std::string Kept = "The joins are already in optimal order and cannot be optimized any further\n";
  // By the offsets in MakeTable a wide row takes at least 25 + 40 * 5 = 225 bytes. Scanning 1,000
  // of them for 10,000 rows reads 2.25 billion bytes, above 2^31, about 2.15 billion. With wide as
  // the driver it is 1,000 scans of 10,000 rows of about 30 bytes, some 300 million.
  const std::string ManyWide = PlanOf("SELECT * FROM many JOIN wide ON many.k = wide.k JOINOPTIMIZECOSTS");
  // Searching for the heading together with the driver line proves both that the order changed and
  // that wide now leads.
  EXPECT_NE(ManyWide.find(Reordered + "-----------------------\n\nThe driver table is the wide table (wide)"),
            std::string::npos)
      << ManyWide;
  // The smaller table drives by count alone, but its rows each scan the
  // wider one.
  EXPECT_NE(PlanOf("SELECT * FROM broad JOIN few ON broad.k = few.k").find(Reordered), std::string::npos);
  // Led by few, the join makes 20 scans of 50 rows of 225 bytes, about 225,000 bytes. Led by
  // broad, it makes 50 scans of 20 rows of about 30 bytes, some 30,000. So the costs keep broad in
  // front although it has more rows.
  const std::string BroadFew = PlanOf("SELECT * FROM broad JOIN few ON broad.k = few.k JOINOPTIMIZECOSTS");
  EXPECT_NE(BroadFew.find(Kept), std::string::npos) << BroadFew;
  EXPECT_EQ(BroadFew.find(Reordered), std::string::npos) << BroadFew;
}

}  // namespace
}  // namespace qorvel
