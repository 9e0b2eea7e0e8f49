// The query component over scripts of transaction statements (the ones the
// engine runs today): statement by statement, error positions counted from
// the script start, the query-error actions and the rollback of a
// transaction the script itself started.
#include <gtest/gtest.h>

#include "components/query.h"
#include "components/tests/datasetfixture.h"
#include "engine/engineerror.h"
#include "host/sysutils.h"

namespace qorvel {
namespace {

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
    Queries.clear();
    if (Db->InTransaction()) Db->RollbackTransaction(false);
    TDataSetTest::TearDown();
  }
  std::vector<std::unique_ptr<TQORVELQuery>> Queries;
};

TEST_F(QueryTest, ScriptRunsEachStatementAndShowsTheFirstAfterwards) {
  TQORVELQuery& Q = NewQuery("START TRANSACTION WITH :t1;\nCOMMIT /* :c */;\nSTART TRANSACTION");
  EXPECT_EQ(Q.Text(), "START TRANSACTION WITH ?\n");
  ASSERT_EQ(Q.ParamCount(), 1);
  EXPECT_EQ(Q.Params().Items(0).Name(), "t1");
  // Run a script of plain statements through.
  Q.SetSQL("START TRANSACTION;\nCOMMIT /* :c */;\nSTART TRANSACTION");
  std::vector<std::string> Ran;
  Q.AfterExecute = [&](TQORVELQuery& S) { Ran.push_back(S.Text()); };
  Q.ExecSQL();
  EXPECT_EQ(Ran, (std::vector<std::string>{"START TRANSACTION\n", "COMMIT /* :c */\n", "START TRANSACTION"}));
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
    Q.OnQueryError = [&](TQORVELQuery&, const std::exception&, TAbortAction&) { ++Errors; };
    Q.AfterExecute = [&](TQORVELQuery&) { ++After; };
    Q.ExecSQL();
    EXPECT_EQ(Errors, 1);
    EXPECT_EQ(After, 3);
    EXPECT_FALSE(Db->InTransaction());  // the COMMIT ran
  }
  {
    SCOPED_TRACE("retry");
    TQORVELQuery& Q = NewQuery(Script);
    int Errors = 0;
    Q.OnQueryError = [&](TQORVELQuery&, const std::exception&, TAbortAction& A) {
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
    EXPECT_THROW(Q.ExecSQL(), EAbort);
    EXPECT_FALSE(Db->InTransaction());
  }
  {
    SCOPED_TRACE("a transaction started elsewhere is left alone");
    Db->StartTransaction(false, nullptr);
    TQORVELQuery& Q = NewQuery("BOGUS");
    EXPECT_THROW(Q.ExecSQL(), EQORVELEngineError);
    EXPECT_TRUE(Db->InTransaction());
    Db->RollbackTransaction(false);
  }
}

}  // namespace
}  // namespace qorvel
