// The remote road of a statement against a scripted server: the request
// items of create, prepare, execute and free, the parameters, the callbacks
// answered while the server works, the versions that add items, and the
// transaction statements mirrored on the client's database object.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

// The scripted server brings helpers that these tests do not all use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel {
namespace {

// Checks the remote side of a statement by letting the client talk to a lambda that plays the
// server. The script takes each request with Next, reads its contents with Items and answers with
// Reply, in the same order in which the test body makes its calls; changing one side means
// changing the other. Promises carry the items the script saw to the test body, which compares
// them at the end. The handle given out in the reply to create comes back as the first item of the
// later requests on that statement.
constexpr int32_t StatementHandle = 55;

// Copies the bytes in the machine's own order, with no conversion.
std::vector<uint8_t> Int32Item(int32_t V) {
  std::vector<uint8_t> B(4);
  std::memcpy(B.data(), &V, 4);
  return B;
}
// Takes the characters alone, without a terminating zero.
std::vector<uint8_t> TextItem(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }

// Collects one line per callback, so a single comparison checks which callbacks came, in what
// order and with what values.
struct TCalls {
  std::vector<std::string> Lines;
};
// Sets the flag that the server sent as false, so the answer on the wire shows that the callback's
// choice was used.
void OnAbort(void* Data, uint16_t Percent, bool& Abort) {
  static_cast<TCalls*>(Data)->Lines.push_back("abort " + std::to_string(Percent));
  Abort = true;
}
void OnProgress(void* Data, uint16_t Percent) {
  static_cast<TCalls*>(Data)->Lines.push_back("progress " + std::to_string(Percent));
}
void OnStep(void* Data, const std::string& Step, uint16_t Percent) {
  static_cast<TCalls*>(Data)->Lines.push_back(Step + " " + std::to_string(Percent));
}
void OnLog(void* Data, const std::string& Line) { static_cast<TCalls*>(Data)->Lines.push_back("log " + Line); }
// Turns both flags round from what the server proposes, true and false, so that an echo of the
// proposal would fail the test.
void OnDataLost(void* Data, uint8_t Cause, const std::string& Context, bool& Continue, bool& StopAsking) {
  static_cast<TCalls*>(Data)->Lines.push_back("lost " + std::to_string(Cause) + " " + Context);
  Continue = false;
  StopAsking = true;
}

class RemoteStatementTest : public RemoteCursorFixture {
protected:
  // The script must be running before this is called, since connecting, logging in and opening the
  // database all talk to it in this order.
  TDataDirectory* Connect() {
    Session->Connect();
    Session->Login();
    return static_cast<TDataDirectory*>(Session->OpenDataDirectory("Sales", "", false, false, false));
  }
  // The server's side of create: the database handle in, the statement's out.
  static void AcceptCreate(TPeer& P) {
    // A failed ASSERT leaves only this helper; the script that called it goes on.
    ASSERT_EQ(P.Next(), REQUEST_CREATESTMT);
    EXPECT_EQ(P.Items(), (TItems{Int32Item(DatabaseHandle)}));
    P.Reply(0, [](TWireMessage& M) { M.PackValue<int32_t>(StatementHandle); });
  }
  // Answers the request that deleting the statement sends.
  static void AcceptFree(TPeer& P) {
    ASSERT_EQ(P.Next(), REQUEST_FREESTMT);
    EXPECT_EQ(P.Items(), (TItems{Int32Item(StatementHandle)}));
    P.Reply(0);
  }
};

TEST_F(RemoteStatementTest, PrepareAndExecuteCarryTheirItemsAndServeCallbacks) {
  // One promise for each stage; each is filled once by the script and read once after the
  // statement is gone.
  std::promise<TItems> Prepared, Executed, Answers;
  StartServer([&](TPeer& P, int) {
    AcceptCreate(P);
    ASSERT_EQ(P.Next(), REQUEST_PREPARESTMT);
    Prepared.set_value(P.Items());
    P.Reply(0, [](TWireMessage& M) {
      // The client reads these items by position: the type, three flags, the parameter count and
      // the table name. The 1 and "customer" are what ParametersCount and TableName return below.
      M.PackValue<uint8_t>(qtUpdate);
      M.PackBoolean(false);
      M.PackBoolean(false);
      M.PackBoolean(false);
      M.PackValue<int32_t>(1);
      M.PackString("customer");
    });
    ASSERT_EQ(P.Next(), REQUEST_EXECUTESTMT);
    Executed.set_value(P.Items());
    // Comes in place of the final reply to execute. The client runs its callback and sends an
    // answer before it waits for more.
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(cbAbortProgress);
      M.PackValue<uint16_t>(40);
      M.PackBoolean(false);
    });
    TItems Replies;
    EXPECT_EQ(P.Next(), REQUEST_CALLBACKRESPONSE);
    for (auto& Item : P.Items()) Replies.push_back(Item);
    // This reply and the two after it are sent without a Next between them, because progress,
    // steps and log lines are not answered. The next request read is thus the answer to the lost
    // data question.
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(cbProgress);
      M.PackValue<uint16_t>(90);
    });
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(cbSteppedProgress);
      M.PackString("Verifying");
      M.PackValue<uint16_t>(5);
    });
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(cbLog);
      M.PackString("a line");
    });
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(cbDataLost);
      M.PackValue<uint8_t>(1);
      M.PackString("key violation");
      // Proposes to continue and to keep asking; the callback decides against both.
      M.PackBoolean(true);
      M.PackBoolean(false);
    });
    EXPECT_EQ(P.Next(), REQUEST_CALLBACKRESPONSE);
    for (auto& Item : P.Items()) Replies.push_back(Item);
    // One flag from the abort answer and two from the lost data answer make three items.
    Answers.set_value(Replies);
    // The final reply holds the time, the row count, and the plan as a length followed by that
    // many bytes.
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<double>(0.25);
      M.PackValue<int32_t>(7);
      M.PackValue<int32_t>(4);
      M.Pack("plan", 4);
    });
    AcceptFree(P);
  });
  TDataDirectory* Db = Connect();
  auto* S = new TQueryStatement(Db);
  // The handle is known before anything is prepared, so creating the object already asks the
  // server for it.
  EXPECT_EQ(S->RemoteID(), StatementHandle);
  TCalls Calls;
  S->SetAbortProgressCallback(&Calls, OnAbort);
  S->SetProgressCallback(&Calls, OnProgress);
  S->SetDataLostCallback(&Calls, OnDataLost);
  S->SetSteppedProgressCallback(&Calls, OnStep);
  S->SetLogCallback(&Calls, OnLog);
  const std::string Text = "UPDATE customer SET ID = ?";
  S->PrepareStatement(Text.c_str(), 3, 7);
  EXPECT_EQ(S->StatementType(), qtUpdate);
  EXPECT_EQ(S->ParametersCount(), 1);
  EXPECT_EQ(S->TableName(), "customer");

  // A flag of 1, then 42 in four bytes with the lowest first. The other three bytes of the buffer
  // are not part of the field.
  uint8_t Record[8] = {1, 42, 0, 0, 0};
  TFieldDefinition Param = MakeTableField(1, "p", QORVEL_INTEGER, 4, 0);
  const TFieldDefinition* Definitions[] = {&Param};
  // A pointer that is not null and is never followed, so the check after the call proves that an
  // UPDATE clears it.
  TDataCursor* Result = reinterpret_cast<TDataCursor*>(&Calls);
  std::string Plan;
  // The four flags, taken in order and skipping Plan, are items 4 to 7 of the request: 1, 1, 0, 1.
  S->ExecuteStatement(Result, 1, Definitions, Record, true, Plan, true, false, true);
  EXPECT_EQ(Result, nullptr);
  EXPECT_EQ(S->ExecutionTime(), 0.25);
  EXPECT_EQ(S->RowsAffected(), 7);
  EXPECT_EQ(Plan, "plan");
  EXPECT_EQ(Calls.Lines, (std::vector<std::string>{"abort 40", "progress 90", "Verifying 5", "log a line", "lost 1 key violation"}));
  delete S;

  // The length goes before the text: 26 for this statement. Handle and length take the first two
  // places, line and column the last two.
  EXPECT_EQ(Prepared.get_future().get(),
            (TItems{Int32Item(StatementHandle), Int32Item(int32_t(Text.size())), TextItem(Text), {0}, Int32Item(-1),
                    Int32Item(3), Int32Item(7)}));
  const TItems E = Executed.get_future().get();
  // Guards the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(E.size(), 8u);
  EXPECT_EQ(E[0], Int32Item(StatementHandle));
  EXPECT_EQ(E[1], (std::vector<uint8_t>{1, 0}));  // one parameter
  EXPECT_EQ(E[2].size(), 768u);
  // Only the five bytes of the field arrive, flag and value, and not the eight of the buffer.
  EXPECT_EQ(E[3], (std::vector<uint8_t>{1, 42, 0, 0, 0}));
  EXPECT_EQ((TItems{E[4], E[5], E[6], E[7]}), (TItems{{1}, {1}, {0}, {1}}));
  // The abort flag the callback set, then continue and stop-asking.
  EXPECT_EQ(Answers.get_future().get(), (TItems{{1}, {0}, {1}}));
}

TEST_F(RemoteStatementTest, OlderServersGetAndGiveFewerItems) {
  std::promise<TItems> Prepared, Executed;
  StartServer(
      [&](TPeer& P, int) {
        AcceptCreate(P);
        ASSERT_EQ(P.Next(), REQUEST_PREPARESTMT);
        Prepared.set_value(P.Items());
        P.Reply(0, [](TWireMessage& M) {
          M.PackValue<uint8_t>(qtDelete);
          M.PackBoolean(false);
          M.PackBoolean(false);
          M.PackBoolean(false);
          M.PackString("customer");  // no parameter count from this version
        });
        ASSERT_EQ(P.Next(), REQUEST_EXECUTESTMT);
        Executed.set_value(P.Items());
        // Ends after the row count. The client must not look for a plan here, as there is nothing
        // more to read.
        P.Reply(0, [](TWireMessage& M) {
          M.PackValue<double>(1.5);
          M.PackValue<int32_t>(2);
        });
        AcceptFree(P);
      },
      1, 40300);
  TDataDirectory* Db = Connect();
  auto* S = new TQueryStatement(Db);
  S->PrepareStatement("DELETE FROM customer WHERE ID = ?", 1, 1);
  // The text has a question mark, but the count comes from the server's reply, and this one gave
  // none.
  EXPECT_EQ(S->ParametersCount(), 0);
  EXPECT_EQ(S->TableName(), "customer");
  TDataCursor* Result = nullptr;
  // A reply without a plan leaves the caller's text alone, unlike the newer reply, which
  // overwrites it even with an empty one.
  std::string Plan = "kept";
  // The flags are all true, yet none of them may show up in the request.
  S->ExecuteStatement(Result, 0, nullptr, nullptr, true, Plan, true, true, true);
  EXPECT_EQ(Plan, "kept");
  EXPECT_EQ(S->RowsAffected(), 2);
  delete S;
  EXPECT_EQ(Prepared.get_future().get().size(), 5u);  // no line and column offsets
  EXPECT_EQ(Executed.get_future().get().size(), 2u);  // handle and parameter count only
}

TEST_F(RemoteStatementTest, TransactionStatementsAreMirroredOnTheClient) {
  // Plays the server for one statement after its creation: one prepare, then two executions.
  auto Script = [](TPeer& P, uint8_t Kind, bool WithTables) {
    ASSERT_EQ(P.Next(), REQUEST_PREPARESTMT);
    // The request's contents are not compared here; the first test does that.
    P.Items();
    P.Reply(0, [Kind](TWireMessage& M) {
      M.PackValue<uint8_t>(Kind);
      M.PackBoolean(false);
      M.PackBoolean(false);
      M.PackBoolean(false);
      M.PackValue<int32_t>(0);
      M.PackString("");
    });
    // Matches the two ExecuteStatement calls the test makes on each statement.
    for (int Run = 0; Run < 2; ++Run) {
      ASSERT_EQ(P.Next(), REQUEST_EXECUTESTMT);
      P.Items();
      P.Reply(0, [WithTables](TWireMessage& M) {
        M.PackValue<double>(0);
        M.PackValue<int32_t>(0);
        // The reply to START TRANSACTION WITH goes on with the number of tables and their names;
        // the one to COMMIT stops at the row count.
        if (WithTables) {
          M.PackValue<int32_t>(2);
          M.PackString("a");
          M.PackString("b");
        }
      });
    }
  };
  StartServer([&](TPeer& P, int) {
    AcceptCreate(P);
    Script(P, qtStartTransaction, true);
    // Written out and not left to AcceptCreate, which would give out 55 again; the second
    // statement needs a handle of its own, 56.
    ASSERT_EQ(P.Next(), REQUEST_CREATESTMT);
    P.Items();
    P.Reply(0, [](TWireMessage& M) { M.PackValue<int32_t>(StatementHandle + 1); });
    // The test must create the second statement only after both runs of the first, because the
    // script expects its requests in that order.
    Script(P, qtCommit, false);
    while (P.Next() > 0) P.Reply(0);
  });
  TDataDirectory* Db = Connect();
  auto* Start = new TQueryStatement(Db);
  Start->PrepareStatement("START TRANSACTION WITH a, b", 1, 1);
  TDataCursor* Result = nullptr;
  std::string Plan;
  Start->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  // No statement is run locally; the client's database object changes its state because the server
  // reported success for this type.
  EXPECT_TRUE(Db->InTransaction());
  // Already in a transaction: no second one is started on the client.
  Start->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_TRUE(Db->InTransaction());
  auto* Commit = new TQueryStatement(Db);
  Commit->PrepareStatement("COMMIT", 1, 1);
  // Ends the one transaction on the client. Had the repeated start opened a second, the check
  // below could still find one open.
  Commit->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_FALSE(Db->InTransaction());
  // No transaction left: nothing happens on the client.
  Commit->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_FALSE(Db->InTransaction());
  delete Commit;
  delete Start;
}

TEST_F(RemoteStatementTest, ASelectReadsItsResultThroughAClientCursor) {
  StartServer([&](TPeer& P, int) {
    AcceptCreate(P);
    ASSERT_EQ(P.Next(), REQUEST_PREPARESTMT);
    P.Items();
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<uint8_t>(qtSelect);
      // The items up to the parameter count are the same for each type; a SELECT adds the result
      // cursor's handle, name, flags, field information and position after it.
      M.PackBoolean(false);  // not live: a result table of the server
      M.PackBoolean(false);
      M.PackBoolean(true);
      M.PackValue<int32_t>(0);
      M.PackValue<int32_t>(CursorHandle);
      M.PackString("Result1");
      M.PackBoolean(true);
      M.PackBoolean(true);
      M.PackBoolean(true);
      M.PackBoolean(false);
      PackStaticInfo(M, "", false);
      // The cursor starts from the state given at preparation and gets a newer one with the reply
      // to execute.
      PackState(M, StateAt(0));
      M.PackValue<uint8_t>(0);
    });
    ASSERT_EQ(P.Next(), REQUEST_EXECUTESTMT);
    P.Items();
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<double>(0.5);
      M.PackValue<int32_t>(3);
      M.PackValue<int32_t>(0);  // an empty plan
      M.Pack("", 0);
      TState State = StateAt(1);
      // Differs from the 3 rows in the same reply, so the checks can tell the cursor's record
      // count from the statement's row count.
      State.Count = 12;
      PackState(M, State);
    });
    while (P.Next() > 0) P.Reply(0);
  });
  TDataDirectory* Db = Connect();
  auto* S = new TQueryStatement(Db);
  S->PrepareStatement("SELECT * FROM customer", 1, 1);
  EXPECT_EQ(S->StatementType(), qtSelect);
  EXPECT_TRUE(S->SelectAllColumns());
  // The cursor already exists after preparation, before the statement is executed.
  TDataCursor* Table = S->GetResultTable();
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->TableName(), "Result1");
  TDataCursor* Result = nullptr;
  std::string Plan;
  S->ExecuteStatement(Result, 0, nullptr, nullptr, true, Plan, false, false, false);
  // Execution hands back the cursor made at preparation and not a new one.
  EXPECT_EQ(Result, Table);
  EXPECT_EQ(S->RowsAffected(), 3);
  EXPECT_EQ(Plan, "");
  // 12 was sent only with the reply to execute, so the existing cursor has taken over the new
  // state.
  EXPECT_EQ(Result->GetRecordCount(), 12);
  delete S;
}

}  // namespace
}  // namespace qorvel
