/*
 * Checks how the engine runs its host callbacks, builds full-text word lists and keeps its list of
 * sessions. The callbacks reach test state through ClientData, record what they were handed there,
 * and throw or change an out parameter when that state asks for it. A test installs a callback,
 * calls the engine method directly, then compares the recorded text, the out values and the
 * session's inside-engine mark. State behind ClientData must outlive the engine calls made while
 * its callback is installed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "foundation/localestringlist.h"
#include "wordlist_fixture.h"

namespace qorvel {
namespace {

// What the callbacks saw.
struct TSeen {
  std::vector<std::string> Calls;
  // Overwritten by each callback, so it tells what the session's mark was during the latest call
  // only.
  bool InsideDuringCall = false;
  // Read after the call has been recorded, so a call that throws still leaves its entry in Calls.
  bool Throw = false;
  uint8_t Answer = 0xFF;  // 0xFF: leave the response alone
};

TDataSession* SessionOf(TDataSession* S) { return S; }

// Records one line per call, such as "trigger 3 42 new/old" for type 3, record 42. Both buffers
// are read as zero-terminated text, so a test must pass string arrays and not raw record bytes.
bool OnTrigger(void* ClientData, uint8_t TriggerType, TDataSession* Session, TDataDirectory*, TDataCursor*,
               int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer) {
  auto& Seen = *static_cast<TSeen*>(ClientData);
  // A null session counts as not inside, which lets this callback serve triggers that run without
  // one.
  Seen.InsideDuringCall = Session && Session->GetInsideEngine();
  Seen.Calls.push_back("trigger " + std::to_string(TriggerType) + " " + std::to_string(RecordNumber) + " " +
                       std::string(reinterpret_cast<char*>(RecordBuffer)) + "/" +
                       std::string(reinterpret_cast<char*>(OldRecordBuffer)));
  if (Seen.Throw) throw std::runtime_error("trigger refused");
  return true;
}

bool OnError(void* ClientData, uint8_t ErrorType, TDataSession* Session, TDataDirectory*, TDataCursor*,
             int32_t RecordNumber, uint8_t*, const std::exception& E, uint8_t& Response) {
  auto& Seen = *static_cast<TSeen*>(ClientData);
  Seen.InsideDuringCall = SessionOf(Session)->GetInsideEngine();
  Seen.Calls.push_back("error " + std::to_string(ErrorType) + " " + std::to_string(RecordNumber) + " " + E.what());
  if (Seen.Answer != 0xFF) Response = Seen.Answer;
  return true;
}

bool OnTransaction(void* ClientData, uint8_t TriggerType, TDataSession* Session, TDataDirectory*,
                   const std::vector<std::string>* Tables) {
  auto& Seen = *static_cast<TSeen*>(ClientData);
  Seen.InsideDuringCall = Session->GetInsideEngine();
  // A null table list is written as "none", which keeps it apart from an empty list, written as
  // "0".
  Seen.Calls.push_back("transaction " + std::to_string(TriggerType) + " " +
                       (Tables ? std::to_string(Tables->size()) : std::string("none")));
  return true;
}

bool OnSQL(void* ClientData, TDataSession* Session, TDataDirectory*, uint8_t StatementType, const std::string& SQL,
           double ExecutionTime, int32_t RowsAffected) {
  auto& Seen = *static_cast<TSeen*>(ClientData);
  Seen.InsideDuringCall = Session->GetInsideEngine();
  // Seconds become whole milliseconds by truncation: 0.25 is recorded as 250.
  Seen.Calls.push_back("sql " + std::to_string(StatementType) + " " + SQL + " " +
                       std::to_string(int(ExecutionTime * 1000)) + " " + std::to_string(RowsAffected));
  if (Seen.Throw) throw std::runtime_error("sql trigger failed");
  return true;
}

TEST(Triggers, WithoutCallbacksNothingHappens) {
  TDataEngine E;
  TDataSession* Session = E.StartDataSession();
  uint8_t Record[] = "new";
  E.Trigger(TriggerBeforeInsert, Session, nullptr, nullptr, -1, Record, Record);
  uint8_t Response = ErrorResponseRetry;
  E.Error(ErrorTypeUpdate, Session, nullptr, nullptr, 5, Record, std::runtime_error("x"), Response);
  // With no error callback the response must come back as the caller set it.
  EXPECT_EQ(Response, ErrorResponseRetry);
  E.TransactionTrigger(TransactionTriggerStart, Session, nullptr, nullptr);
  E.SQLTrigger(Session, nullptr, SQLStatementSelect, "SELECT 1", 0.5, 1);
  EXPECT_FALSE(Session->GetInsideEngine());
}

TEST(Triggers, CallbacksSeeTheirArgumentsInsideTheEngine) {
  TDataEngine E;
  TSeen Seen;
  E.SetTriggerCallback(&Seen, OnTrigger);
  E.SetErrorCallback(&Seen, OnError);
  E.SetTransactionTriggerCallback(&Seen, OnTransaction);
  E.SetSQLTriggerCallback(&Seen, OnSQL);
  TDataSession* Session = E.StartDataSession();
  uint8_t Record[] = "new";
  uint8_t Old[] = "old";

  E.Trigger(TriggerAfterUpdate, Session, nullptr, nullptr, 42, Record, Old);
  EXPECT_TRUE(Seen.InsideDuringCall);
  EXPECT_FALSE(Session->GetInsideEngine());

  // Response starts at a different value from the one the callback will give, so finding Retry
  // afterwards proves the callback's choice travelled back through the reference.
  uint8_t Response = ErrorResponseFail;
  Seen.Answer = ErrorResponseRetry;
  E.Error(ErrorTypeInsert, Session, nullptr, nullptr, -1, Record, std::runtime_error("key violation"), Response);
  EXPECT_EQ(Response, ErrorResponseRetry);

  const std::vector<std::string> Tables = {"customer", "orders"};
  E.TransactionTrigger(TransactionTriggerStart, Session, nullptr, &Tables);
  E.TransactionTrigger(TransactionTriggerCommit, Session, nullptr, nullptr);
  E.SQLTrigger(Session, nullptr, SQLStatementDelete, "DELETE FROM t", 0.25, 3);

  // The strings hold the constants as numbers, so this also fixes their values: after-update is 3,
  // an insert error 0, transaction start 0 and commit 1, a delete statement 4.
  EXPECT_EQ(Seen.Calls, (std::vector<std::string>{"trigger 3 42 new/old", "error 0 -1 key violation",
                                                  "transaction 0 2", "transaction 1 none",
                                                  "sql 4 DELETE FROM t 250 3"}));
  EXPECT_FALSE(Session->GetInsideEngine());
}

TEST(Triggers, ExceptionsPropagateAndTheMarkIsRestored) {
  TDataEngine E;
  TSeen Seen;
  Seen.Throw = true;
  E.SetTriggerCallback(&Seen, OnTrigger);
  E.SetSQLTriggerCallback(&Seen, OnSQL);
  TDataSession* Session = E.StartDataSession();
  uint8_t Record[] = "r";

  EXPECT_THROW(E.Trigger(TriggerBeforeDelete, Session, nullptr, nullptr, 7, Record, Record), std::runtime_error);
  EXPECT_FALSE(Session->GetInsideEngine());

  // A session already inside the engine stays inside.
  Session->SetInsideEngine(true);
  // The engine has to put back the value it found rather than clear the mark. It was true before
  // this call, so it must still be true after the exception.
  EXPECT_THROW(E.SQLTrigger(Session, nullptr, SQLStatementOther, "x", 0, 0), std::runtime_error);
  EXPECT_TRUE(Session->GetInsideEngine());

  // A trigger without a session still runs.
  Seen.Throw = false;
  E.Trigger(TriggerAfterDelete, nullptr, nullptr, nullptr, 7, Record, Record);
  // The SQL call above ran inside the engine and left this field true, so false here shows that
  // the trigger callback really ran and saw no session.
  EXPECT_FALSE(Seen.InsideDuringCall);
}

// ---------------------------------------------------------------------------
// Full-text hooks

struct TFilterState {
  bool Throw = false;
  std::string Seen;
};

// Appends " extra" to the text in place and changes no letter case. The change is made before the
// throw, so a failing filter leaves altered text behind that the engine must not use.
bool UpperFilter(void* ClientData, const std::string& TableName, const std::string& FieldName,
                 std::string& TextToIndex) {
  auto& State = *static_cast<TFilterState*>(ClientData);
  State.Seen = TableName + "." + FieldName + ":" + TextToIndex;
  TextToIndex += " extra";
  if (State.Throw) throw std::runtime_error("filter failed");
  return true;
}

TEST(TextIndexHooks, FilterDefaultsAndReplacement) {
  TDataEngine E;
  const std::string Text = "some text";
  void* Out = nullptr;
  int32_t OutBytes = 0;
  E.TextIndexFilter("t", "f", Text.data(), int32_t(Text.size()), Out, OutBytes);
  // Without a filter the result points at the caller's own text. Nothing was allocated, so there
  // is nothing to free.
  EXPECT_EQ(Out, Text.data());
  EXPECT_EQ(OutBytes, int32_t(Text.size()));

  TFilterState State;
  E.SetTextIndexFilterCallback(&State, UpperFilter);
  E.TextIndexFilter("t", "f", Text.data(), int32_t(Text.size()), Out, OutBytes);
  EXPECT_EQ(State.Seen, "t.f:some text");
  // This has to stop the test on failure: if Out were still the string's own buffer, the
  // EngineFreeMem below would free memory that belongs to Text.
  ASSERT_NE(Out, Text.data());
  EXPECT_EQ(std::string(static_cast<char*>(Out), size_t(OutBytes)), "some text extra");
  EngineFreeMem(Out);

  State.Throw = true;
  E.TextIndexFilter("t", "f", Text.data(), int32_t(Text.size()), Out, OutBytes);
  // A filter that throws does not fail the indexing: the exception stays inside the engine and the
  // unfiltered text is used, again without a new block.
  EXPECT_EQ(Out, Text.data());
  EXPECT_EQ(OutBytes, int32_t(Text.size()));
}

// The int behind ClientData picks the behaviour: 0 keeps each word, 1 drops "web", 2 clears
// Include and then throws.
bool VetoWords(void* ClientData, const std::string& TableName, const std::string& FieldName,
               const std::string& TextIndexToken, bool& Include) {
  auto& Mode = *static_cast<int*>(ClientData);
  if (TableName != "tab" || FieldName != "memo") throw std::logic_error("wrong names");
  if (Mode == 1 && TextIndexToken == "web") Include = false;
  if (Mode == 2) {
    Include = false;
    throw std::runtime_error("token filter failed");
  }
  return true;  // mode 0 leaves Include alone
}

TEST(TextIndexHooks, BuildWordListAsksTheTokenFilter) {
  TDataEngine E;
  const std::string Text = "Hello, world-wide web";
  testing::TTestWordList List;
  using TWords = std::vector<std::pair<std::string, intptr_t>>;
  // Words come in sorted order, each with the zero-based offset of its first character: "world"
  // follows "Hello, " and so starts at 7, and "wide" comes after the hyphen at 13.
  const TWords All = {{"Hello", 0}, {"web", 18}, {"wide", 13}, {"world", 7}};

  E.BuildWordList("tab", "memo", Text.data(), int32_t(Text.size()), List, E.GetDefaultTextIndexSpaceChars(),
                  E.GetDefaultTextIndexIncludeChars(), false, false);
  EXPECT_EQ(List.Items(), All);

  struct TCase {
    int Mode;
    TWords Expected;
  };
  // Mode 2 expects the full list, because an exception from the token filter cancels the Include =
  // false set just before it. Mode 1 lacks "web" although List held it already, so each build
  // replaces the old contents.
  for (const TCase& C : {TCase{0, All}, TCase{1, {{"Hello", 0}, {"wide", 13}, {"world", 7}}}, TCase{2, All}}) {
    int Mode = C.Mode;
    // Mode lives for one pass of the loop only. Each pass installs its own address, and the
    // callback is removed after the loop before words are built again.
    E.SetTextIndexTokenFilterCallback(&Mode, VetoWords);
    E.BuildWordList("tab", "memo", Text.data(), int32_t(Text.size()), List, E.GetDefaultTextIndexSpaceChars(),
                    E.GetDefaultTextIndexIncludeChars(), false, false);
    EXPECT_EQ(List.Items(), C.Expected) << C.Mode;
  }

  // The locale string list itself, objects held as addresses.
  E.SetTextIndexTokenFilterCallback(nullptr, nullptr);
  TLocaleStringList Words;
  for (bool Occurrences : {false, true}) {
    E.BuildWordList("tab", "memo", "web and Web", 11, Words, E.GetDefaultTextIndexSpaceChars(),
                    E.GetDefaultTextIndexIncludeChars(), Occurrences, false);
    ASSERT_EQ(Words.Count(), 2);
    EXPECT_EQ(Words.Strings(0), "and");
    EXPECT_EQ(Words.Strings(1), "web");
    // The object slot holds a number and not a pointer. In "web and Web" the word "and" starts at
    // 4 and occurs once; "web" starts at 0 and occurs twice, since both spellings fall into one
    // entry.
    EXPECT_EQ(reinterpret_cast<intptr_t>(Words.Objects(0)), Occurrences ? 1 : 4);
    EXPECT_EQ(reinterpret_cast<intptr_t>(Words.Objects(1)), Occurrences ? 2 : 0);
  }

  std::vector<std::string> StopWords;
  TCharSet Space, Include;
  E.GetDefaultTextIndexParams(StopWords, Space, Include);
  EXPECT_EQ(StopWords.size(), 22u);
  EXPECT_EQ(StopWords[21], "WILL");
  EXPECT_EQ(Space, E.GetDefaultTextIndexSpaceChars());
  EXPECT_EQ(Include, E.GetDefaultTextIndexIncludeChars());
}

// ---------------------------------------------------------------------------
// Session list

TEST(SessionList, StartCloseAndFree) {
  TDataEngine E;
  TDataSession* A = E.StartDataSession();
  TDataSession* B = E.StartDataSession();
  TDataSession* C = E.StartDataSession();
  // New sessions go to the end, so the list keeps the order in which they were started.
  EXPECT_EQ(E.FDataSessionList, (std::vector<TDataSession*>{A, B, C}));
  EXPECT_EQ(A->FDataEngine, &E);

  E.CloseDataSession(B);
  EXPECT_EQ(E.FDataSessionList, (std::vector<TDataSession*>{A, C}));

  // A session that is not listed is neither freed nor changes the list.
  TDataSession Stranger(&E);
  // Stranger lives on the stack. Deleting it here would be undefined behaviour, so the engine must
  // look a session up in its list before it frees it.
  E.CloseDataSession(&Stranger);
  E.CloseDataSession(nullptr);
  EXPECT_EQ(E.FDataSessionList, (std::vector<TDataSession*>{A, C}));

  E.FreeDataSessions();
  EXPECT_TRUE(E.FDataSessionList.empty());

  // Reset frees what is left; the sanitizer reports anything lost.
  E.StartDataSession();
  E.Initialize("qorvel.lck");
  E.Reset();
  EXPECT_TRUE(E.FDataSessionList.empty());
}

}  // namespace
}  // namespace qorvel
