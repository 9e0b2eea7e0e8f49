// The query component over scripts of transaction statements (the ones the
// engine runs today): statement by statement, error positions counted from
// the script start, the query-error actions and the rollback of a
// transaction the script itself started.
#include <gtest/gtest.h>

#include "components/query.h"
#include "components/tests/datasetfixture.h"
#include "engine/engineerror.h"
#include "host/classes.h"
#include "host/datalink.h"
#include "host/formimage.h"
#include "host/sysutils.h"

#include <fstream>
#include <sstream>

namespace qorvel {
namespace {

// The unique_ptrs keep each query at a fixed address, so the references NewQuery hands out stay
// valid while the vector grows. The queries live until TearDown, longer than the locals of a test
// body.
class QueryTest : public TDataSetTest {
protected:
  TQORVELQuery& NewQuery(const std::string& SQL) {
    Queries.push_back(std::make_unique<TQORVELQuery>());
    TQORVELQuery& Q = *Queries.back();
    Q.SetDatabaseName("db");
    Q.SetSQL(SQL);
    return Q;
  }
  void TearDown() override {
    // Queries go first, while the database they name still stands. A test that stopped halfway may
    // have left a transaction open, so it is rolled back before the base fixture is taken down.
    Queries.clear();
    if (Db->InTransaction()) Db->RollbackTransaction(false);
    TDataSetTest::TearDown();
  }
  std::vector<std::unique_ptr<TQORVELQuery>> Queries;
};

TEST_F(QueryTest, ScriptRunsEachStatementAndShowsTheFirstAfterwards) {
  TQORVELQuery& Q = NewQuery("START TRANSACTION WITH :t1;\nCOMMIT /* :c */;\nSTART TRANSACTION");
  // Text holds the current statement alone: the marker becomes a question mark, the semicolon is
  // dropped and the line feed after it stays with the statement it ended.
  EXPECT_EQ(Q.Text(), "START TRANSACTION WITH ?\n");
  // The :c stands inside a comment of the second statement, so t1 is the only parameter.
  ASSERT_EQ(Q.ParamCount(), 1);
  EXPECT_EQ(Q.Params().Items(0).Name(), "t1");
  // Run a script of plain statements through.
  Q.SetSQL("START TRANSACTION;\nCOMMIT /* :c */;\nSTART TRANSACTION");
  std::vector<std::string> Ran;
  Q.AfterExecute = [&](TQORVELQuery& S) { Ran.push_back(S.Text()); };
  Q.ExecSQL();
  // The last statement has neither semicolon nor line feed after it, so its text ends without one.
  EXPECT_EQ(Ran, (std::vector<std::string>{"START TRANSACTION\n", "COMMIT /* :c */\n", "START TRANSACTION"}));
  // The second START TRANSACTION has no COMMIT after it. A script that succeeds leaves such a
  // transaction open, so the test must roll it back itself.
  EXPECT_TRUE(Db->InTransaction());
  EXPECT_FALSE(Q.Active());
  // Text and counters are back at the first statement; without Prepare the
  // statement is let go once the run holds the database no longer.
  EXPECT_EQ(Q.Text(), "START TRANSACTION\n");
  EXPECT_EQ(Q.ScriptCounters().LastLine, 1);
  EXPECT_EQ(Q.ScriptCounters().Line, 2);
  EXPECT_FALSE(Q.Prepared());
  Db->RollbackTransaction(false);
  // A script without a SELECT gives the dataset no cursor.
  EXPECT_EQ(DatabaseMessage([&] { Q.Open(); }), SErrorCreatingHandle);
  EXPECT_EQ(DatabaseMessage([&] { NewQuery("").ExecSQL(); }), SNoSQLStatement);
}

TEST_F(QueryTest, ErrorOfTheThirdStatementIsPlacedInTheScript) {
  struct Case {
    const char* Script;
    int32_t Line, Column;
  };
  const Case Cases[] = {
      {"START TRANSACTION;\nROLLBACK;\n  BOGUS", 3, 3},
      {"START TRANSACTION; /* a\nlong\ncomment */ ROLLBACK; BOGUS", 3, 22},
      {"START TRANSACTION; ROLLBACK; BOGUS", 1, 30},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Script);
    TQORVELQuery& Q = NewQuery(C.Script);
    try {
      Q.ExecSQL();
      ADD_FAILURE() << "no error";
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorLine, C.Line);
      EXPECT_EQ(E.ErrorColumn, C.Column);
    }
    // ROLLBACK had already ended the script's transaction before BOGUS failed.
    EXPECT_FALSE(Db->InTransaction());
    EXPECT_FALSE(Q.Prepared());
  }
}

TEST_F(QueryTest, QueryErrorActions) {
  // The second statement fails; what happens next depends on the action.
  const std::string Script = "START TRANSACTION; BOGUS; COMMIT";
  {
    SCOPED_TRACE("continue");
    TQORVELQuery& Q = NewQuery(Script);
    int Errors = 0, After = 0;
    // The handler leaves the action as it was passed in, and the run goes on, so continuing is the
    // preset answer.
    Q.OnQueryError = [&](TQORVELQuery&, const std::exception&, TAbortAction&) { ++Errors; };
    Q.AfterExecute = [&](TQORVELQuery&) { ++After; };
    Q.ExecSQL();
    EXPECT_EQ(Errors, 1);
    // AfterExecute also fires for the statement that failed: three statements, three calls.
    EXPECT_EQ(After, 3);
    EXPECT_FALSE(Db->InTransaction());  // the COMMIT ran
  }
  {
    SCOPED_TRACE("retry");
    TQORVELQuery& Q = NewQuery(Script);
    int Errors = 0;
    Q.OnQueryError = [&](TQORVELQuery&, const std::exception&, TAbortAction& A) {
      // Errors 1 and 2 answer retry and error 3 answers continue, so BOGUS is tried three times
      // before the COMMIT runs.
      A = ++Errors < 3 ? TAbortAction::aaRetry : TAbortAction::aaContinue;
    };
    Q.ExecSQL();
    EXPECT_EQ(Errors, 3);
    EXPECT_FALSE(Db->InTransaction());
  }
  {
    SCOPED_TRACE("abort rolls back the script's own transaction");
    TQORVELQuery& Q = NewQuery(Script);
    Q.OnQueryError = [&](TQORVELQuery&, const std::exception&, TAbortAction& A) { A = TAbortAction::aaAbort; };
    // An abort replaces the engine's error with EAbort. The COMMIT is never reached, so only the
    // rollback can have ended the transaction.
    EXPECT_THROW(Q.ExecSQL(), EAbort);
    EXPECT_FALSE(Db->InTransaction());
  }
  {
    SCOPED_TRACE("a transaction started elsewhere is left alone");
    Db->StartTransaction(false, nullptr);
    TQORVELQuery& Q = NewQuery("BOGUS");
    // Without an OnQueryError handler the engine's error itself reaches the caller.
    EXPECT_THROW(Q.ExecSQL(), EQORVELEngineError);
    EXPECT_TRUE(Db->InTransaction());
    Db->RollbackTransaction(false);
  }
}

TEST_F(QueryTest, TheOpenResultIsSavedExportedAndStreamed) {
  CreatePeople(Db, "people", 4);
  TQORVELQuery& Q = NewQuery("SELECT ID, Name FROM people WHERE ID >= :lo");
  // Of the IDs 1 to 4, the rows 3 and 4 pass, which gives the two records expected below.
  Q.ParamByName("lo").SetAsInteger(3);
  EXPECT_EQ(Q.LocaleID(), 0);
  // Without an open result nothing is saved, and interchange is refused.
  Q.SaveToTable(Dir, "none");
  EXPECT_FALSE(Db->DataTableExists("none", false, false));
  std::vector<std::string> Unused;
  EXPECT_THROW(Q.ExportTable(Dir + "none.txt", ',', true, Unused, "", "", '.'), EDatabaseError);

  Q.Open();
  EXPECT_EQ(Q.RecordCount(), 2);
  EXPECT_EQ(Q.SQLStatementType(), TSQLStatementType::stSelect);
  std::vector<uint16_t> Saved;
  Q.OnSaveProgress = [&](TObject& Sender, uint16_t Percent) {
    EXPECT_EQ(&Sender, &Q);
    Saved.push_back(Percent);
  };
  Q.SaveToTable(Dir, "saved");
  TQORVELQuery& Count = NewQuery("SELECT ID FROM saved");
  Count.Open();
  EXPECT_EQ(Count.RecordCount(), 2);

  Q.ExportTable(Dir + "out.txt", ',', true, {}, "", "", '.');
  std::ifstream In(Dir + "out.txt");
  std::stringstream Text;
  Text << In.rdbuf();
  EXPECT_NE(Text.str().find("3"), std::string::npos) << Text.str();
  EXPECT_EQ(Text.str().find("\"1\""), std::string::npos) << "only the result's rows: " << Text.str();

  TMemoryStream Stream;
  Q.SaveToStream(Stream);
  EXPECT_GT(Stream.GetSize(), 0);
}

TEST_F(QueryTest, MaintenanceStatementsRelayTheirProgressAndLogToTheQuerysEvents) {
  CreatePeople(Db, "people", 50);
  struct Case {
    const char* SQL;
    TSQLStatementType Kind;
  };
  const Case Cases[] = {{"VERIFY TABLE people", TSQLStatementType::stVerifyTable},
                        {"OPTIMIZE TABLE people", TSQLStatementType::stOptimizeTable},
                        {"REPAIR TABLE people", TSQLStatementType::stRepairTable}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.SQL);
    TQORVELQuery& Q = NewQuery(C.SQL);
    int Progress = 0, Logs = 0, Wrong = 0;
    // Counts events whose Sender is not the query itself; one such call makes the check after the
    // run fail.
    const auto Mine = [&](TObject& Sender) { Wrong += &Sender == &Q ? 0 : 1; };
    Q.OnVerifyProgress = Q.OnRepairProgress = [&](TObject& S, const std::string&, uint16_t) {
      Mine(S);
      ++Progress;
    };
    Q.OnVerifyLog = Q.OnRepairLog = [&](TObject& S, const std::string&) {
      Mine(S);
      ++Logs;
    };
    Q.OnOptimizeProgress = [&](TObject& S, uint16_t) {
      Mine(S);
      ++Progress;
    };
    TSQLStatementType Seen = TSQLStatementType::stUnknown;
    // The kind is read during the run, because an unprepared query lets its statement go when
    // ExecSQL ends.
    Q.AfterExecute = [&](TQORVELQuery& S) { Seen = S.SQLStatementType(); };
    Q.ExecSQL();
    EXPECT_EQ(Seen, C.Kind);
    EXPECT_GT(Progress, 0);
    // OPTIMIZE has a progress event but no log event here, so Logs stays 0 for it.
    if (C.Kind != TSQLStatementType::stOptimizeTable) {
      EXPECT_GT(Logs, 0);
    }
    EXPECT_EQ(Wrong, 0);
  }
}

TEST_F(QueryTest, AMasterDataSourceGivesTheUnboundParametersTheirValues) {
  CreatePeople(Db, "people", 3);
  TQORVELTable& Master = NewTable();
  TDataSource Source;
  Source.SetDataSet(&Master);
  TQORVELQuery& Q = NewQuery("SELECT ID, Name FROM people WHERE ID = :ID OR ID = :Other");
  Q.ParamByName("Other").SetAsInteger(3);  // bound: kept as it is
  Q.SetDataSource(&Source);
  Master.Open();
  Master.First();
  Q.Open();
  const auto Ids = [&] {
    std::vector<int32_t> V;
    for (Q.First(); !Q.Eof(); Q.Next()) V.push_back(Q.FieldByName("ID")->AsInteger());
    return V;
  };
  // The master stands on row 1, which fills :ID, while :Other keeps its 3.
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 3}));
  // A value taken from the master does not bind the parameter. It can therefore be filled again
  // when the master moves, as the next step shows.
  EXPECT_FALSE(Q.ParamByName("ID").Bound());
  Master.Next();  // the query follows the master
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 3}));

  std::vector<TField*> MasterFields, DetailFields;
  Q.GetDetailLinkFields(MasterFields, DetailFields);
  // Of the two parameters only ID shares its name with a field of the master, so there is a single
  // pair.
  ASSERT_EQ(MasterFields.size(), 1u);
  EXPECT_EQ(MasterFields[0], Master.FieldByName("ID"));
  ASSERT_EQ(DetailFields.size(), 1u);
  EXPECT_EQ(DetailFields[0], Q.FieldByName("ID"));

  TDataSource Own;
  Own.SetDataSet(&Q);
  // Own shows Q itself, so the query would become its own master.
  EXPECT_EQ(DatabaseMessage([&] { Q.SetDataSource(&Own); }), SCircularQueryLink);
  Q.Close();
  // Source is a local and goes when the test body ends, but Q lives until TearDown, so the link is
  // cut here.
  Q.SetDataSource(nullptr);
}

TEST_F(QueryTest, AFormImageKeepsTheScriptAndTheStreamedParameters) {
  TComponent Form;
  Form.SetName("Form1");
  auto* Q = new TQORVELQuery(&Form);
  Q->SetName("Query1");
  Q->SetDatabaseName("db");
  Q->SetMaxRowCount(5);
  Q->SetSQL("SELECT ID FROM people WHERE ID = :lo OR Name = :nm");
  Q->ParamByName("lo").SetAsInteger(2);
  TMemoryStream Image;
  WriteComponentImage(Image, Form);

  TComponent Loaded;
  Loaded.SetName("Form1");
  auto* R = new TQORVELQuery(&Loaded);
  R->SetName("Query1");
  // Writing left the position at the end of the stream; reading has to start at the beginning.
  Image.SetPosition(0);
  ReadComponentImage(Image, Loaded);
  EXPECT_EQ(R->SQL(), Q->SQL());
  EXPECT_EQ(R->Text(), "SELECT ID FROM people WHERE ID = ? OR Name = ?");
  EXPECT_EQ(R->DatabaseName(), "db");
  EXPECT_EQ(R->MaxRowCount(), 5);
  ASSERT_EQ(R->ParamCount(), 2);
  EXPECT_EQ(R->ParamByName("lo").AsInteger(), 2) << "streamed values survive the script's parse";
  // The parameter nm never received a value, and loading gives it none.
  EXPECT_TRUE(R->ParamByName("nm").IsNull());
}

TEST_F(QueryTest, TheScriptIsAListOfLinesWhoseChangesReparseIt) {
  TQORVELQuery& Q = NewQuery("");
  // Counts executed statements, not edits of the script, and stays 0 until ExecSQL runs below.
  int Changes = 0;
  Q.AfterExecute = [&](TQORVELQuery&) { ++Changes; };
  Q.SQL().BeginUpdate();
  Q.SQL().Add("START TRANSACTION WITH :t;");
  Q.SQL().Add("COMMIT");
  EXPECT_EQ(Q.Text(), "") << "nothing parsed before the group ends";
  Q.SQL().EndUpdate();
  EXPECT_EQ(Q.Text(), "START TRANSACTION WITH ?\n");
  ASSERT_EQ(Q.ParamCount(), 1);
  Q.SQL().Delete(0);
  // Removing the first line removes its statement and the parameter with it.
  EXPECT_EQ(Q.Text(), "COMMIT");
  EXPECT_EQ(Q.ParamCount(), 0);

  // The text comes back byte for byte, line ends of either kind included.
  const std::string Script = "START TRANSACTION;\r\nCOMMIT;\n\nSTART TRANSACTION;\nROLLBACK\n";
  Q.SetSQL(Script);
  EXPECT_EQ(Q.SQL().Text(), Script);
  EXPECT_EQ(Q.SQL().Count(), 6);  // the last line feed ends an empty last line
  // Only the line feed splits lines, so a carriage return stays at the end of its line and the
  // text can be rebuilt unchanged.
  EXPECT_EQ(Q.SQL().Strings(0), "START TRANSACTION;\r");
  Q.ExecSQL();
  // The script has four statements; the blank line and the closing line feed add none.
  EXPECT_EQ(Changes, 4);
  EXPECT_FALSE(Db->InTransaction());
  Q.SQL().Clear();
  EXPECT_EQ(DatabaseMessage([&] { Q.ExecSQL(); }), SNoSQLStatement);
}

}  // namespace
}  // namespace qorvel
