// SQL statements and server procedures against a real server: remote
// statements prepare and execute on the server's database, read their
// results through remote cursors, get their callbacks, and are held to the
// user's rights.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/wire/paramblock.h"
#include "engine/wire/requestnames.h"
#include "mainrequestfixture.h"
#include "server/configuration.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel::servertest {
namespace {

// Describes one integer parameter. In the records used here a flag byte precedes the value, so the
// four bytes at offset 0 really start at byte 1 and a record takes five bytes.
TFieldDefinition IntegerParameter() {
  TFieldDefinition P;
  P.FieldNum = 1;
  P.FieldName = "p";
  P.DataType = QORVEL_INTEGER;
  P.DataSize = 4;
  P.Offset = 0;
  return P;
}

// Collects the progress a statement reports and decides whether the client aborts at the first
// call.
struct TCalls {
  std::vector<uint16_t> Percents;
  bool AbortAtOnce = false;
};
void OnAbortProgress(void* Data, uint16_t Percent, bool& Abort) {
  auto* Calls = static_cast<TCalls*>(Data);
  Calls->Percents.push_back(Percent);
  // Only ever sets the flag; without the wish to abort it stays as it came in.
  if (Calls->AbortAtOnce) Abort = true;
}

// Adds statements to the request fixture and keeps them until the test ends.
class SqlRequestTest : public MainRequestTest {
protected:
  void SetUp() override {
    MainRequestTest::SetUp();
    // The flag sits on the shared engine and would carry over into later tests, so TearDown clears
    // it.
    DataEngine()->FIsServer = true;
  }
  void TearDown() override {
    // The statements belong to directories of the client sessions, so they go before the base
    // fixture ends those.
    Statements.clear();
    DataEngine()->FIsServer = false;
    MainRequestTest::TearDown();
  }
  // Prepares a statement that the fixture owns, so the reference holds until TearDown even when
  // more are added. If preparing throws, nothing is stored.
  TQueryStatement& Prepare(TDataDirectory* D, const std::string& SQL, bool Live = false) {
    auto S = std::make_unique<TQueryStatement>(D);
    S->SetWantLiveResult(Live);
    // The numbers give the position where the text starts, from which error lines are counted.
    S->PrepareStatement(SQL.c_str(), 1, 1);
    Statements.push_back(std::move(S));
    return *Statements.back();
  }
  // Runs the statement with at most one integer parameter.
  static TDataCursor* Execute(TQueryStatement& S, const int32_t* Parameter = nullptr, bool Progress = false) {
    // Definition and record are built either way. A parameter count of 0 tells the statement that
    // there is none.
    TFieldDefinition P = IntegerParameter();
    const TFieldDefinition* Definitions[] = {&P};
    // The first byte is the flag that marks the value as filled; the value is copied in behind it.
    uint8_t Record[5] = {1};
    if (Parameter != nullptr) std::memcpy(Record + 1, Parameter, 4);
    // Stays null for statements that return no rows. Otherwise the cursor belongs to the
    // statement, and the caller must not free it.
    TDataCursor* Result = nullptr;
    std::string Plan;
    S.ExecuteStatement(Result, Parameter != nullptr ? 1 : 0, Definitions, Record, false, Plan, Progress, false,
                       false);
    return Result;
  }
  // The first column of every record, read through the client's cursor.
  static std::vector<int32_t> FirstColumn(TDataCursor& Result) {
    std::vector<int32_t> Values;
    std::vector<uint8_t> Record(Result.RecordSize());
    // Starting over each time lets a test read the same cursor repeatedly. The loop stops at the
    // first result other than 0.
    Result.SetToBegin();
    while (Result.GetNextRecord(Record.data()) == 0) {
      int32_t V = 0;
      bool Blank = false;
      Result.GetField(1, Record.data(), &V, Blank);
      Values.push_back(V);
    }
    return Values;
  }
  int32_t LocalCount() {
    // Opens the same folder through the local session, not the remote one, so the count shows what
    // the server really left in the table.
    auto* D = static_cast<TDataDirectory*>(Local->OpenDataDirectory("local", Folder, false, false, true));
    std::unique_ptr<TDataCursor> C = OpenNums(D);
    const int32_t Count = C->GetRecordCount();
    C->CloseCursor(false);
    return Count;
  }

  std::vector<std::unique_ptr<TQueryStatement>> Statements;
};

TEST_F(SqlRequestTest, ASelectWithAParameterIsReadThroughItsRemoteCursor) {
  struct TCase {
    const char* SQL;
    bool Live;
    bool ExpectLive;
    std::vector<int32_t> Values;
  };
  // The table holds the IDs 1 to 5, so "> 2" leaves 3, 4 and 5. The first flag asks for a live
  // result and the second is what the server grants: the count asks for one and is refused, since
  // its single row is computed.
  const TCase Cases[] = {
      {"SELECT * FROM nums WHERE ID > ?", true, true, {3, 4, 5}},
      {"SELECT ID FROM nums WHERE ID > ? ORDER BY ID DESC", false, false, {5, 4, 3}},
      // A live result of its own columns carries them, the computed one
      // with its tree.
      {"SELECT ID, ID * 2 AS Twice FROM nums WHERE ID > ?", true, true, {3, 4, 5}},
      {"SELECT COUNT(*) AS N FROM nums WHERE ID > ?", true, false, {3}},
  };
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.SQL);
    TQueryStatement& S = Prepare(D, Case.SQL, Case.Live);
    EXPECT_EQ(S.StatementType(), qtSelect);
    EXPECT_EQ(S.ParametersCount(), 1);
    EXPECT_EQ(S.IsLiveResult(), Case.ExpectLive);
    const int32_t Two = 2;
    TDataCursor* Result = Execute(S, &Two);
    ASSERT_NE(Result, nullptr);
    // What executing returns is the statement's own result table, not a second cursor.
    EXPECT_EQ(Result, S.GetResultTable());
    EXPECT_EQ(Result->GetRecordCount(), static_cast<int32_t>(Case.Values.size()));
    EXPECT_EQ(FirstColumn(*Result), Case.Values);
    // Run again with another value: the same cursor shows the new result.
    const int32_t Four = 4;
    Result = Execute(S, &Four);
    // With 4 only the ID 5 is left. The count has one expected value, not three, and is passed
    // over, because it would now show 1 instead of 5.
    if (Case.Values.size() == 3) {
      EXPECT_EQ(FirstColumn(*Result), std::vector<int32_t>{5});
    }
  }
  // The third case, still open because the fixture keeps each statement it prepared.
  TDataCursor* Computed = Statements[2]->GetResultTable();
  ASSERT_GE(Computed->FieldCount(), 2);
  EXPECT_EQ(Computed->GetFieldDefinitionByPos(2)->FieldName.Str(), "Twice");
}

TEST_F(SqlRequestTest, ModifyingStatementsReportTheRowsTheyChanged) {
  struct TCase {
    const char* SQL;
    uint8_t Kind;
    int32_t Rows;
  };
  // The cases build on each other and must keep their order. After the insert the IDs are 1 to 6;
  // the update turns 4, 5 and 6 into 14, 15 and 16; the delete removes just those three.
  const TCase Cases[] = {
      {"INSERT INTO nums (ID) VALUES (6)", qtInsert, 1},
      {"UPDATE nums SET ID = ID + 10 WHERE ID > 3", qtUpdate, 3},
      {"DELETE FROM nums WHERE ID > 10", qtDelete, 3},
  };
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.SQL);
    TQueryStatement& S = Prepare(D, Case.SQL);
    EXPECT_EQ(S.StatementType(), Case.Kind);
    EXPECT_EQ(S.TableName(), "nums");
    // A modifying statement yields no cursor, only its row count.
    EXPECT_EQ(Execute(S), nullptr);
    EXPECT_EQ(S.RowsAffected(), Case.Rows);
  }
  // The IDs 1, 2 and 3 remain.
  EXPECT_EQ(LocalCount(), 3);
}

TEST_F(SqlRequestTest, ErrorsComeBackWithTheirPositionAndAreLoggedWithTheText) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  // Made by hand, not with Prepare(), because the same object has to be used again after its
  // errors.
  auto S = std::make_unique<TQueryStatement>(D);
  try {
    S->PrepareStatement("SELECT *\nFROM nums WHERE", 3, 5);
    ADD_FAILURE() << "prepared";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_SQLPARSE);
    EXPECT_EQ(E.ErrorLine, 4);  // the second line of a text that starts at line 3
    EXPECT_GT(E.ErrorColumn, 0);
  }
  // An execution error, and the statement still serves afterwards.
  S->PrepareStatement("COMMIT", 1, 1);
  // COMMIT prepares without trouble and fails only when executed, since no transaction is open.
  EXPECT_EQ(EngineCode([&] { Execute(*S); }), QORVEL_SQLEXEC);
  // Preparing again on the same object replaces the failed statement.
  S->PrepareStatement("SELECT * FROM nums", 1, 1);
  ASSERT_NE(Execute(*S), nullptr);
  EXPECT_EQ(S->GetResultTable()->GetRecordCount(), 5);
  S.reset();
  // Log is read under its lock, because the server may be writing to it from its own threads.
  std::lock_guard Guard(LogSection);
  bool Found = false;
  // Looks through the whole log, since the entry's place in it is not fixed.
  for (const auto& L : Log) Found |= L.Text.find("Additional info [COMMIT]") != std::string::npos;
  EXPECT_TRUE(Found);
}

TEST_F(SqlRequestTest, TheProgressOfAStatementReachesTheClientWhichMayAbort) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  TCalls Calls;
  TQueryStatement& S = Prepare(D, "UPDATE nums SET ID = ID + 1");
  // The callback receives the address of Calls as its data, so everything it sees ends up there.
  S.SetAbortProgressCallback(&Calls, OnAbortProgress);
  // The last argument asks the server for progress. Without it the callback stays silent even
  // though it is set, as the second run shows.
  Execute(S, nullptr, true);
  ASSERT_FALSE(Calls.Percents.empty());
  EXPECT_EQ(Calls.Percents.back(), 100);
  EXPECT_EQ(S.RowsAffected(), 5);
  // Not asked for: the server sends none.
  Calls.Percents.clear();
  Execute(S);
  EXPECT_TRUE(Calls.Percents.empty());
  // The client's abort stops the statement.
  TQueryStatement& Select = Prepare(D, "SELECT ID FROM nums ORDER BY ID DESC");
  Select.SetAbortProgressCallback(&Calls, OnAbortProgress);
  Calls.AbortAtOnce = true;
  Calls.Percents.clear();
  // An abort by the client is not an error: the statement ends with code 0.
  EXPECT_EQ(EngineCode([&] { Execute(Select, nullptr, true); }), 0);
  // The first report already answers with abort, so no second one may follow.
  EXPECT_EQ(Calls.Percents.size(), 1u);
  // Fewer than the five rows show that the work stopped early and was not merely reported as
  // aborted.
  EXPECT_LT(Select.RowsAffected(), 5);
}

TEST_F(SqlRequestTest, StatementsNeedTheUsersRightsOnTheDatabase) {
  struct TCase {
    const char* User;
    const char* SQL;
    uint16_t Code;
  };
  // eve may read, ann may read and insert.
  const TCase Cases[] = {
      {"eve", "SELECT * FROM nums", 0},
      {"eve", "INSERT INTO nums (ID) VALUES (7)", QORVEL_REMOTENOTAUTH},
      {"eve", "UPDATE nums SET ID = 0", QORVEL_REMOTENOTAUTH},
      {"ann", "INSERT INTO nums (ID) VALUES (7)", 0},
      {"ann", "DELETE FROM nums", QORVEL_REMOTENOTAUTH},
      {"ann", "DROP TABLE nums", QORVEL_REMOTENOTAUTH},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.User) + ": " + Case.SQL);
    TDataDirectory* D = OpenRemote(LoggedIn(Case.User));
    // Preparing and executing share one guarded call, so the refusal may come from either step.
    EXPECT_EQ(EngineCode([&] { Execute(Prepare(D, Case.SQL)); }), Case.Code);
  }
  // Of the statements that would change the table only ann's insert got through, so five rows
  // became six.
  EXPECT_EQ(LocalCount(), 6);
}

TEST_F(SqlRequestTest, TransactionsAreMirroredOnTheClientAndLogged) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  Execute(Prepare(D, "START TRANSACTION WITH nums"));
  // Only SQL text was sent, yet the client's directory object knows about the transaction. Naming
  // a table makes it a restricted one.
  EXPECT_TRUE(D->InTransaction());
  EXPECT_TRUE(D->RestrictedTransaction());
  Execute(Prepare(D, "DELETE FROM nums WHERE ID < 3"));
  Execute(Prepare(D, "ROLLBACK"));
  EXPECT_FALSE(D->InTransaction());
  // The two deleted rows are back after the rollback.
  EXPECT_EQ(LocalCount(), 5);
  Execute(Prepare(D, "START TRANSACTION"));
  // A plain start must also clear the restricted mark that the earlier transaction set.
  EXPECT_FALSE(D->RestrictedTransaction());
  Execute(Prepare(D, "DELETE FROM nums WHERE ID < 3"));
  Execute(Prepare(D, "COMMIT"));
  EXPECT_FALSE(D->InTransaction());
  // This time the delete of IDs 1 and 2 was committed, which leaves three.
  EXPECT_EQ(LocalCount(), 3);
  // Each log text gives the kind of transaction and the SQL in brackets. The entries are under
  // bob, the user LoggedIn() takes by default.
  EXPECT_TRUE(Logged("Restricted transaction started [START TRANSACTION WITH nums]", "bob"));
  EXPECT_TRUE(Logged("Transaction rolled back [ROLLBACK]", "bob"));
  EXPECT_TRUE(Logged("Transaction started [START TRANSACTION]", "bob"));
  EXPECT_TRUE(Logged("Transaction committed [COMMIT]", "bob"));
}

// A statement's result cursor belongs to the statement: the cursor requests
// never close or free it, and freeing the statement makes its handle
// unknown.
TEST_F(SqlRequestTest, AResultCursorLivesAndEndsWithItsStatement) {
  TDataSession& C = LoggedIn();
  TDataDirectory* D = OpenRemote(C);
  auto S = std::make_unique<TQueryStatement>(D);
  S->PrepareStatement("SELECT ID FROM nums ORDER BY ID DESC", 1, 1);
  Execute(*S);
  // The number under which the server knows the cursor; the raw requests below need it.
  const int32_t Handle = TDataCursorTestPeer::RemoteID(*S->GetResultTable());
  ASSERT_NE(Handle, 0);
  // Sends a bare request whose only content is the cursor's handle, past the cursor object, and
  // returns the error code the server answers with.
  auto Send = [&](uint16_t Code) {
    return EngineCode([&] {
      C.StartRemoteRequest();
      // Ends the request when the scope is left, also when the check below throws; otherwise the
      // next request would start inside an unfinished one.
      struct TEnd {
        TDataSession& C;
        ~TEnd() { C.EndRemoteRequest(); }
      } End{C};
      C.SetRequestCode(Code);
      C.BeginPack();
      C.Wire().PackValue<int32_t>(Handle);
      C.EndPack();
      C.SendReceive();
      C.CheckForException();
    });
  };
  EXPECT_EQ(Send(REQUEST_FREECURSOR), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(Send(REQUEST_CLOSECURSOR), QORVEL_REMOTEINVREQUEST);
  // Reading every row after both refusals shows that neither request touched the cursor.
  EXPECT_EQ(FirstColumn(*S->GetResultTable()), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  // Prepared again, the old result goes; the new one is read as well.
  S->PrepareStatement("SELECT ID FROM nums WHERE ID = 2", 1, 1);
  EXPECT_EQ(FirstColumn(*Execute(*S)), std::vector<int32_t>{2});
  // Fetched anew, because preparing again replaced the cursor and the first handle no longer
  // stands for this result.
  const int32_t Again = TDataCursorTestPeer::RemoteID(*S->GetResultTable());
  S.reset();
  // Looks in the server's own session: freeing the statement on the client also removed its cursor
  // there.
  EXPECT_EQ(ServerSide(C).FindDataCursor(Again), nullptr);
  // A statement the client leaves behind is freed with the session, its
  // cursor once.
  Execute(Prepare(D, "SELECT * FROM nums"));
  // The client's statement object is still in the fixture and is destroyed only in TearDown, when
  // its session on the server no longer exists.
  Server->Sessions().RemoveServerSession(C.FRemoteID);
}

// ---- Server procedures ------------------------------------------------------------------

void Doubler(void*, TDataSession* Session, const std::string& Name, uint16_t InCount,
             const TFieldDefinition* const* InDefinitions, const uint8_t* InRecord, uint16_t& OutCount,
             TParamDefinitionList& OutDefinitions, std::unique_ptr<uint8_t[]>& OutRecord, int32_t&,
             TParamBlobList&) {
  // Any other procedure ends here without output, which is how "nothing" comes to return no
  // values.
  if (Name != "double" || InCount != 1) return;
  bool Abort = false;
  // Reports to the calling client and brings its wish to abort back in the flag.
  Session->DoProcedureProgress("halfway", 50, Abort);
  if (Abort) return;
  int32_t V = 0;
  // The value lies one byte behind its offset, after the flag byte, as in the records the test
  // sends.
  std::memcpy(&V, InRecord + InDefinitions[0]->Offset + 1, 4);
  V *= 2;
  // The output uses the same layout as the input: one definition and a record of flag byte and
  // value, so 21 comes back as 42 from byte 1 on.
  OutDefinitions.push_back(std::make_unique<TFieldDefinition>(IntegerParameter()));
  OutRecord = std::make_unique<uint8_t[]>(5);
  OutRecord[0] = 1;
  std::memcpy(OutRecord.get() + 1, &V, 4);
  OutCount = 1;
}

// Holds what the client saw of a procedure's progress and the answer it gives each time.
struct TProcedureProgress {
  std::vector<std::string> Seen;
  bool Abort = false;
};
void OnProcedureProgress(void* Data, const std::string& Status, uint16_t Percent, bool& Abort) {
  auto* P = static_cast<TProcedureProgress*>(Data);
  P->Seen.push_back(Status + " " + std::to_string(Percent));
  Abort = P->Abort;
}

TEST_F(SqlRequestTest, ServerProceduresRunForTheirUsersWithProgress) {
  TServerConfiguration& Config = Server->ServerConfiguration();
  ASSERT_TRUE(Config.AddProcedure("double", "doubles its input"));
  ASSERT_TRUE(Config.AddProcedure("nothing", "gives nothing back"));
  ASSERT_TRUE(Config.AddProcedureUser("double", "bob", ConfigRightExecute));
  ASSERT_TRUE(Config.AddProcedureUser("nothing", "bob", ConfigRightExecute));
  // An entry with no right at all, which must be refused just like a missing one.
  ASSERT_TRUE(Config.AddProcedureUser("double", "ann", 0));
  DataEngine()->SetServerProcedureCallback(nullptr, Doubler);
  // The callback sits on the shared engine. This guard removes it at the end of the test, also
  // when an ASSERT leaves early.
  struct TUnset {
    ~TUnset() { DataEngine()->SetServerProcedureCallback(nullptr, nullptr); }
  } Unset;
  // Calls a procedure with one integer and hands back the output count and record; definitions and
  // blobs are dropped.
  auto Call = [](TDataSession& C, const std::string& Name, int32_t In, uint16_t& OutCount,
                 std::unique_ptr<uint8_t[]>& OutRecord) {
    TFieldDefinition P = IntegerParameter();
    const TFieldDefinition* Definitions[] = {&P};
    uint8_t Record[5] = {1};
    std::memcpy(Record + 1, &In, 4);
    TParamDefinitionList OutDefinitions;
    int32_t BlobCount = 0;
    TParamBlobList Blobs;
    C.CallRemoteProcedure(Name, 1, Definitions, Record, OutCount, OutDefinitions, OutRecord, BlobCount, Blobs);
  };
  TDataSession& Bob = LoggedIn();
  TProcedureProgress Progress;
  Bob.SetProcedureProgressCallback(&Progress, OnProcedureProgress);
  uint16_t Count = 0;
  std::unique_ptr<uint8_t[]> Out;
  Call(Bob, "double", 21, Count, Out);
  ASSERT_EQ(Count, 1);
  int32_t V = 0;
  std::memcpy(&V, Out.get() + 1, 4);
  EXPECT_EQ(V, 42);
  EXPECT_EQ(Progress.Seen, std::vector<std::string>{"halfway 50"});
  // The client's abort reaches the procedure, which then gives nothing.
  Progress.Abort = true;
  Call(Bob, "double", 21, Count, Out);
  // Count still held 1 from the call before, so the 0 shows that the call resets it.
  EXPECT_EQ(Count, 0);
  Call(Bob, "nothing", 1, Count, Out);
  EXPECT_EQ(Count, 0);
  // With no output values the record pointer is empty as well, so a caller has to check the count
  // before reading.
  EXPECT_EQ(Out, nullptr);
  // Configured for others only, with no execute right, or not at all.
  TDataSession& Eve = LoggedIn("eve");
  TDataSession& Ann = LoggedIn("ann");
  // All three refusals carry the same code, so the client cannot tell from it which reason
  // applied.
  EXPECT_EQ(EngineCode([&] { Call(Eve, "double", 1, Count, Out); }), 11300);
  EXPECT_EQ(EngineCode([&] { Call(Ann, "double", 1, Count, Out); }), 11300);
  EXPECT_EQ(EngineCode([&] { Call(Bob, "missing", 1, Count, Out); }), 11300);
}

}  // namespace
}  // namespace qorvel::servertest
