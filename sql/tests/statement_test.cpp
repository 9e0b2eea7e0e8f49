// The local statement handle: parameters, execution of the statements that
// have an executor, the refusal of those that have none yet, the rights a
// statement asks for, the SQL trigger, plan entries and password masking.
#include <cstring>

#include "engine/dataengine.h"
#include "foundation/datatypes.h"
#include "sqltestpeer.h"

namespace qorvel {
namespace {

// Exercises a statement on a local database from preparation to execution. Most tests prepare a
// text, look at the statement or its query, and delete it; those that execute begin with
// transaction statements, whose effect shows on the database object. Callbacks record what the
// engine reports into a structure on the test's stack, so each is unregistered before that
// structure goes away. The masking tests compare what is shown of a statement with what the parser
// kept.
class StatementTest : public SqlTest {};

TEST_F(StatementTest, ParametersFillTheirTokensInTextOrder) {
  // The tokens are numbered by where the question marks stand in the text: a is token 0, b is 1
  // and c is 2.
  TQueryStatement* S = Prepare("DELETE FROM t WHERE a = ? OR b = ? OR c = ?");
  ASSERT_EQ(S->ParametersCount(), 3);
  auto& Tokens = S->ConstantParameters();
  // Record: integer at 25 (flag) / 26, string of 5 at 30 / 31, memo at 40 / 41.
  uint8_t Record[60] = {};
  // The last argument is the field's offset, where its flag byte lies; the data starts one byte
  // later.
  TFieldDefinition Int = MakeTableField(1, "p1", QORVEL_INTEGER, 4, 25);
  TFieldDefinition Str = MakeTableField(2, "p2", QORVEL_STRING, 6, 30);
  TFieldDefinition Memo = MakeTableField(3, "p3", QORVEL_BLOB, 12, 40);
  Memo.SubType = QORVEL_MEMO;
  // A flag of 1 says that a value is present, 0 that the field is null.
  Record[25] = 1;
  const int32_t Value = 42;
  // Copied with memcpy because offset 26 is not a multiple of four, so the bytes cannot be
  // accessed as an int32_t directly.
  std::memcpy(Record + 26, &Value, 4);
  Record[30] = 0;  // null, but the bytes still travel
  // Five bytes take the terminating zero along, which the check below needs when it reads the
  // token as a C string.
  std::memcpy(Record + 31, "abcd", 5);
  Record[40] = 1;
  const int32_t MemoLength = 0;
  std::memcpy(Record + 41, &MemoLength, 4);
  // Definitions pair with tokens by their place in this array and not by name.
  const TFieldDefinition* Definitions[] = {&Int, &Str, &Memo, &Int};
  // One definition more than there are "?": the surplus one is ignored.
  S->SetStatementParameters(4, Definitions, Record);
  EXPECT_EQ(Tokens[0]->FDataType, QORVEL_INTEGER);
  EXPECT_FALSE(Tokens[0]->FIsNull);
  int32_t Read = 0;
  std::memcpy(&Read, Tokens[0]->Value(), 4);
  EXPECT_EQ(Read, 42);
  EXPECT_TRUE(Tokens[1]->FIsNull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Tokens[1]->Value())), "abcd");
  EXPECT_EQ(Tokens[2]->FSubType, QORVEL_MEMO);
  // A memo of length 0 still leaves one byte of data in its token.
  EXPECT_EQ(Tokens[2]->DataSize(), 1);
  // Fewer definitions: the later tokens keep what they had.
  const int32_t Other = 7;
  // Token 0 alone is given a definition this time, so it changes from 42 to 7 while token 1 keeps
  // its null flag from the first call.
  std::memcpy(Record + 26, &Other, 4);
  S->SetStatementParameters(1, Definitions, Record);
  std::memcpy(&Read, Tokens[0]->Value(), 4);
  EXPECT_EQ(Read, 7);
  EXPECT_TRUE(Tokens[1]->FIsNull);
  delete S;
  S = Prepare("SELECT a FROM t");
  EXPECT_EQ(S->ParametersCount(), 0);
  delete S;
}

TEST_F(StatementTest, TransactionStatementsRunAndOtherKindsAreRefusedClearly) {
  TDataCursor* Result = nullptr;
  // Starts with text in it, so that the check after the first execution can tell a cleared plan
  // from an untouched one.
  std::string Plan = "old";
  TQueryStatement* Start = Prepare("START TRANSACTION");
  Start->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_TRUE(Db->InTransaction());
  EXPECT_EQ(Plan, "");  // a local execution empties the plan text
  TQueryStatement* Rollback = Prepare("ROLLBACK");
  Rollback->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_FALSE(Db->InTransaction());
  // The same prepared statement runs a second time, which gives COMMIT an open transaction to end.
  Start->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  TQueryStatement* Commit = Prepare("COMMIT FLUSH");
  Commit->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_FALSE(Db->InTransaction());
  EXPECT_EQ(Result, nullptr);

  // A statement only parsed for inspection is not run.
  TQueryStatement* Select = Prepare("SELECT a FROM t");
  // Caught by hand because both code and message are checked; the failure line covers the case
  // that nothing is thrown.
  try {
    Select->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
    ADD_FAILURE() << "executed";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_SQLEXEC);
    EXPECT_EQ(E.ErrorMessage, "The statement has not been prepared");
  }
  for (TQueryStatement* S : {Start, Rollback, Commit, Select}) delete S;
}

// Holds int and not uint8_t, so a failed comparison prints numbers where googletest would print
// characters.
struct TRightsSeen {
  std::vector<int> Rights;
};
// Data is the pointer given at registration, so it must be a TRightsSeen for the cast to hold.
void RecordRight(void* Data, TDataDirectory*, uint8_t Right) { static_cast<TRightsSeen*>(Data)->Rights.push_back(Right); }

TEST_F(StatementTest, PreparationAsksForTheRightOfTheStatementKind) {
  TRightsSeen Seen;
  Session->SetCheckRightsCallback(&Seen, RecordRight);
  // The whole list is compared, so order and number of requests count as well. EMPTY TABLE asks
  // for the same right as DELETE, and COMMIT asks for none.
  const std::pair<const char*, std::vector<int>> Cases[] = {
      {"SELECT a FROM t", {drRead}},       {"INSERT INTO t VALUES (1)", {drInsert}},
      {"UPDATE t SET a = 1", {drUpdate}},  {"DELETE FROM t", {drDelete}},
      {"EMPTY TABLE t", {drDelete}},       {"OPTIMIZE TABLE t", {drMaintain}},
      {"EXPORT TABLE t TO f", {drRead}},   {"IMPORT TABLE t FROM f", {drInsert}},
      {"DROP INDEX t.i", {drDrop}},        {"RENAME TABLE t TO u", {drRename}},
      {"ALTER TABLE t DROP a", {drAlter}}, {"CREATE INDEX i ON t (a)", {drCreate}},
      {"COMMIT", {}},
  };
  for (const auto& [Text, Rights] : Cases) {
    // The callback only appends, so without this the rights of the previous case would still be in
    // the list.
    Seen.Rights.clear();
    // The statement is deleted without being run, so the rights seen were asked for during
    // preparation.
    delete Prepare(Text);
    EXPECT_EQ(Seen.Rights, Rights) << Text;
  }
  // SELECT ... INTO writes a table: it needs the create right, and the
  // drop right when it replaces one.
  Close(Db, CreateTable(Db, "old"));
  // The table was created as "old" and is found as OLD, so the name is matched without regard to
  // case; "fresh" does not exist and needs no drop right.
  const std::pair<const char*, std::vector<int>> IntoCases[] = {
      {"SELECT a INTO fresh FROM t", {drRead, drCreate}},
      {"SELECT a INTO OLD FROM t", {drRead, drCreate, drDrop}},
  };
  for (const auto& [Text, Rights] : IntoCases) {
    Seen.Rights.clear();
    delete Prepare(Text);
    EXPECT_EQ(Seen.Rights, Rights) << Text;
  }
  // Seen is about to go out of scope, and a later rights check would write into it.
  Session->SetCheckRightsCallback(nullptr, nullptr);
  // Numbers on both sides of the known types give a name too, instead of failing.
  EXPECT_EQ(TDataQuery::InternalStatementTypeToString(0), "UNKNOWN");
  EXPECT_EQ(TDataQuery::InternalStatementTypeToString(23), "UNKNOWN");
  EXPECT_EQ(TDataQuery::InternalStatementTypeToString(21), "BACKUP");
}

struct TTriggerSeen {
  std::vector<std::string> Calls;
};
bool OnSQL(void* Data, TDataSession*, TDataDirectory*, uint8_t Type, const std::string& SQL, double, int32_t Rows) {
  static_cast<TTriggerSeen*>(Data)->Calls.push_back(std::to_string(Type) + " " + SQL + " " + std::to_string(Rows));
  return true;
}

TEST_F(StatementTest, TheTriggerAndMessagesNeverSeeATablePassword) {
  TTriggerSeen Seen;
  // Registered on the engine and not on the session, so it would outlast this test if it were not
  // taken back below.
  DataEngine()->SetSQLTriggerCallback(&Seen, OnSQL);
  TQueryStatement* S = Prepare("START TRANSACTION;");
  TDataCursor* Result = nullptr;
  std::string Plan;
  S->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  DataEngine()->SetSQLTriggerCallback(nullptr, nullptr);
  Db->RollbackTransaction(false);
  // The trigger gets the text as written, semicolon included. 18 is the statement type and 0 the
  // row count.
  EXPECT_EQ(Seen.Calls, (std::vector<std::string>{"18 START TRANSACTION; 0"}));
  delete S;

  // The string literal that belongs to ENCRYPTED or Password becomes eight stars whatever its
  // length. A doubled quote stays inside the literal, and an unclosed one is masked to the end of
  // the text and closed. The word inside a string, a longer word such as Passwords, or a comma
  // between word and literal masks nothing.
  const std::pair<const char*, const char*> Texts[] = {
      {"SELECT a INTO r FROM t ENCRYPTED WITH 'se''cret'", "SELECT a INTO r FROM t ENCRYPTED WITH '********'"},
      {"CREATE TABLE t (a INTEGER ENCRYPTED WITH 'x') -- 'x'", "CREATE TABLE t (a INTEGER ENCRYPTED WITH '********') -- 'x'"},
      {"SELECT 'encrypted' FROM t", "SELECT 'encrypted' FROM t"},
      {"SELECT a FROM t ENCRYPTED WITH 'open", "SELECT a FROM t ENCRYPTED WITH '********'"},
      {"SELECT a FROM t ENCRYPTED /* c */ 'x'", "SELECT a FROM t ENCRYPTED /* c */ '********'"},
      {"UPDATE logins SET Password = 'hunter2' WHERE Name = 'bob'",
       "UPDATE logins SET Password = '********' WHERE Name = 'bob'"},
      {"SELECT Password, 'x' FROM logins", "SELECT Password, 'x' FROM logins"},
      {"SELECT Passwords FROM t WHERE a = 'x'", "SELECT Passwords FROM t WHERE a = 'x'"},
      // Text the lexer cannot read before the word is scanned byte by byte.
      {"SELECT \x01 FROM t ENCRYPTED WITH 'se''cret' WHERE a = 'x'",
       "SELECT \x01 FROM t ENCRYPTED WITH '********' WHERE a = 'x'"},
      {"SELECT \x01 FROM t PASSWORD 'open", "SELECT \x01 FROM t PASSWORD '********'"},
  };
  for (const auto& [Text, Masked] : Texts) EXPECT_EQ(MaskStatementSecrets(Text), Masked) << Text;
  S = Prepare("SELECT a INTO r FROM t ENCRYPTED WITH 'secret'");
  EXPECT_EQ(S->MaskedSQLText(), "SELECT a INTO r FROM t ENCRYPTED WITH '********'");
  // Masking affects the text alone; the query keeps the real password.
  EXPECT_EQ(TDataQueryTestPeer(*S->DataQuery()).EncryptionPassword(), "secret");
  delete S;
  // A sub-select's text, which its node shows, keeps no password either.
  S = Prepare("SELECT a FROM t WHERE a IN (SELECT b FROM u ENCRYPTED WITH 'inner')");
  TDataQueryTestPeer Top(*S->DataQuery());
  // Stops the test here if the sub-select is absent, before the list is indexed.
  ASSERT_EQ(Top.SubQueries().size(), 1u);
  EXPECT_EQ(Top.SubQueries()[0]->StatementText(), "SELECT b FROM u ENCRYPTED WITH '********'");
  EXPECT_EQ(TDataQueryTestPeer(*Top.SubQueries()[0]).EncryptionPassword(), "inner");
  EXPECT_EQ(S->DataQuery()->StatementText().find("inner"), std::string::npos);
  delete S;
  // The text around the password in a message is masked too.
  EXPECT_EQ(ErrorOf("SELECT a FROM t ENCRYPTED WITH 'secret' 'more'"),
            "11949 Expected end of statement but instead found 'more' in SELECT SQL statement @1:41");
  // Without WITH the unexpected token is the password itself, and the message shows stars in its
  // place.
  EXPECT_EQ(ErrorOf("CREATE TABLE t (a INTEGER ENCRYPTED 'secret')"),
            "11949 Expected WITH but instead found '********' in CREATE TABLE SQL statement @1:37");
}

TEST_F(StatementTest, PlanEntriesWrapAtEightyColumns) {
  std::string Message;
  // Forty words of five characters make 200, which wrap into lines of 80, 80 and 40.
  for (int I = 0; I < 40; ++I) Message += "word ";
  const std::string Wrapped = TDataQuery::WrapPlanText(Message);
  std::vector<std::string> Lines;
  // Cuts the text at each line break. The last piece has no break behind it, so it is added before
  // the loop ends.
  for (size_t At = 0;;) {
    const size_t End = Wrapped.find("\r\n", At);
    Lines.push_back(Wrapped.substr(At, End == std::string::npos ? std::string::npos : End - At));
    if (End == std::string::npos) break;
    At = End + 2;
  }
  ASSERT_EQ(Lines.size(), 3u);
  for (const std::string& L : Lines) EXPECT_LE(L.size(), 80u);
  // Column 80 falls on the blank after a word, so the first line is the first 80 characters
  // unchanged, trailing blank included.
  EXPECT_EQ(Lines[0], std::string(80, ' ').replace(0, 80, Message.substr(0, 80)));
  // With no blank to break at, the text is cut at exactly 80.
  EXPECT_EQ(TDataQuery::WrapPlanText(std::string(100, 'x')), std::string(80, 'x') + "\r\n" + std::string(20, 'x'));
}

TEST_F(StatementTest, LocaleOfANonSelectIsZero) {
  TQueryStatement* S = Prepare("INSERT INTO t VALUES (1)");
  EXPECT_EQ(S->GetLocaleID(), 0);
  EXPECT_EQ(S->TableName(), "t");
  delete S;
  // The doubled backslash is one in the SQL text, and the prefix before it stays part of the table
  // name.
  S = Prepare("DROP TABLE Memory\\x");
  EXPECT_EQ(S->TableName(), "Memory\\x");
  delete S;
}

}  // namespace
}  // namespace qorvel
