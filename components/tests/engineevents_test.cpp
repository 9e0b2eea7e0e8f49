// Engine events reached from the engine's own writes, transactions and
// statements, with the record object and the engine instance as Sender.
#include <gtest/gtest.h>

#include <cstring>

#include "components/database.h"
#include "components/engineevents.h"
#include "components/session.h"
#include "components/tests/datasetfixture.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/enginememory.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "foundation/records.h"
#include "host/sysutils.h"
#include "sql/querystatement.h"

namespace qorvel {
namespace {

// Runs against three rows, IDs 1 to 3 named n1 to n3. The handlers live in the shared events
// object, not in the fixture, and many capture a test's locals by reference, so they must not
// survive the test that set them.
class EngineEventsTest : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 3);
    // Cleared after the rows are written, so each test starts with no handlers, whatever ran
    // before.
    Ev.Clear();
  }
  void TearDown() override {
    // The test's locals are already gone here, so the handlers are dropped before the base class
    // closes tables and session, which might otherwise call them.
    Ev.Clear();
    TDataSetTest::TearDown();
  }
  TQORVELEngineEvents& Ev = EngineEvents();
};

TEST_F(EngineEventsTest, BeforeUpdateChangesTheStoredRecordAfterUpdateCannot) {
  std::vector<std::string> Seen;
  TQORVELEngineInstance* Sender = nullptr;
  Ev.BeforeUpdateTrigger = [&](TQORVELEngineInstance& S, TQORVELSession* Ses, TQORVELDatabase* D,
                               const std::string& Table, TQORVELRecord& R) {
    Sender = &S;
    // Components that wrap the engine objects, the database one owned by
    // the session one.
    ASSERT_NE(Ses, nullptr);
    // A failed ASSERT inside a lambda leaves only the lambda, not the test; it is enough here to
    // guard the pointer uses below.
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(Ses->Handle(), Session);
    EXPECT_EQ(D->Handle(), Db);
    EXPECT_EQ(D->Session(), Ses);
    EXPECT_EQ(D->Owner(), Ses);
    // The record is in edit mode during the before trigger, which is what lets the SetFieldValue
    // below reach the stored row.
    EXPECT_TRUE(R.Updating());
    EXPECT_EQ(R.RecordCount(), 1);
    Seen.push_back(Table + " old=" + R.GetOldValue("Name").AsString() + " new=" + R.GetFieldValue("Name").AsString());
    R.SetFieldValue("Name", Variant::FromString("before"));
  };
  Ev.AfterUpdateTrigger = [&](TQORVELEngineInstance&, TQORVELSession*, TQORVELDatabase*, const std::string&,
                              TQORVELRecord& R) {
    EXPECT_FALSE(R.Updating());
    Seen.push_back("after " + R.GetFieldValue("Name").AsString());
    R.SetFieldValue("Name", Variant::FromString("after"));  // ignored outside edit mode
  };
  TQORVELTable& T = NewTable();
  T.Open();
  T.First();
  T.Edit();
  T.FieldByName("Name")->SetAsString("edited");
  T.Post();
  EXPECT_EQ(Sender, EngineInstance());
  // The name goes from n1 to "edited" in the component, then to "before" in the trigger. The after
  // trigger reads that last value, so it sees what was written and not what the user typed.
  EXPECT_EQ(Seen, (std::vector<std::string>{"people old=n1 new=edited", "after before"}));
  // Refresh rereads the row, so the check is on the stored name and not on the edited buffer.
  T.Refresh();
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "before");
}

TEST_F(EngineEventsTest, OnlyBeforeInsertAssignedEditModeEndsAtTheAfterCall) {
  // The pointer is used after Post has returned, so this test relies on the record object
  // outliving the trigger call.
  TQORVELRecord* Record = nullptr;
  // A start value that differs from the expected -1, so a handler that never ran would be noticed.
  int32_t RecNo = -99;
  Ev.BeforeInsertTrigger = [&](TQORVELEngineInstance&, TQORVELSession*, TQORVELDatabase*, const std::string&,
                               TQORVELRecord& R) {
    Record = &R;
    RecNo = R.RecNo();
    R.SetFieldValue("Name", Variant::FromString("trig"));
  };
  TQORVELTable& T = NewTable();
  T.Open();
  T.Append();
  T.FieldByName("ID")->SetAsInteger(10);
  T.Post();
  ASSERT_NE(Record, nullptr);
  // Edit mode has ended although no after-insert trigger is assigned to end it.
  EXPECT_FALSE(Record->Updating());
  // A row that is still to be inserted has no record number yet and reports -1.
  EXPECT_EQ(RecNo, -1);
  // The key is looked up through ByID, the index NewTable selects.
  T.FindKey({Variant::FromInteger(10)});
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "trig");
}

TEST_F(EngineEventsTest, PlainExceptionOfATriggerBecomesEngineError11314) {
  // The exception is a component error, not an engine error. The engine must wrap it, keeping the
  // message and adding the error code and the table name.
  Ev.BeforeDeleteTrigger = [](TQORVELEngineInstance&, TQORVELSession*, TQORVELDatabase*, const std::string&,
                              TQORVELRecord&) { throw EDatabaseError("not today"); };
  TQORVELTable& T = NewTable();
  T.Open();
  T.First();
  try {
    T.Delete();
    FAIL() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_TRIGGERERROR);
    EXPECT_EQ(E.ErrorMessage, "not today");
    EXPECT_EQ(E.ErrorTableName, "people");
  }
  // The failed trigger stopped the delete. StoredIds reads through its own cursor, so the table
  // component's buffers play no part in the answer.
  EXPECT_EQ(StoredIds(), Range(1, 3));
}

TEST_F(EngineEventsTest, WriteErrorFailAbortAndRetry) {
  // Inserting ID 1 again breaks the unique index; the handler decides.
  struct Case {
    TDataAction Action;
    const char* Outcome;
  };
  const Case Cases[] = {{TDataAction::daFail, "engine"}, {TDataAction::daAbort, "abort"}, {TDataAction::daRetry, "ok"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Outcome);
    int Calls = 0;
    // Assigned anew on each turn, because the lambda refers to that turn's Calls and C.
    Ev.OnInsertError = [&](TQORVELEngineInstance& S, TQORVELSession*, TQORVELDatabase*, const std::string& Table,
                           TQORVELRecord& R, const std::exception&, TDataAction& Action) {
      EXPECT_EQ(&S, EngineInstance());
      EXPECT_EQ(Table, "people");
      // The action arrives as daFail, so a handler that leaves it alone gets the engine error.
      EXPECT_EQ(Action, TDataAction::daFail);
      ++Calls;
      // The ID is changed from 1 to the free 20 in all three cases, but only daRetry writes the
      // row again and makes use of it.
      R.SetFieldValue("ID", Variant::FromInteger(20));
      Action = C.Action;
    };
    TQORVELTable& T = NewTable();
    T.Open();
    T.Append();
    T.FieldByName("ID")->SetAsInteger(1);
    // Stays "ok" unless Post raises, which is what a successful retry looks like.
    std::string Outcome = "ok";
    try {
      T.Post();
    } catch (const EQORVELEngineError&) {
      Outcome = "engine";
    } catch (const EAbort&) {
      Outcome = "abort";
    }
    EXPECT_EQ(Outcome, C.Outcome);
    // One call even for daRetry, because the second attempt with ID 20 succeeds and raises no
    // further error.
    EXPECT_EQ(Calls, 1);
    // After a failed Post the unposted row is cancelled before closing; after a successful retry
    // the table is already browsing.
    if (T.State() != TDataSetState::dsBrowse) T.Cancel();
    T.Close();
  }
  // The single 20 comes from the retry. Another daRetry case would need a different ID, since 20
  // is then taken.
  EXPECT_EQ(StoredIds(), (std::vector<int32_t>{1, 2, 3, 20}));
}

TEST_F(EngineEventsTest, TransactionTriggersSeeTheTableListOfARestrictedTransaction) {
  std::vector<std::string> Seen;
  Ev.StartTransactionTrigger = [&](TQORVELEngineInstance& S, TQORVELSession*, TQORVELDatabase* D,
                                   const std::vector<std::string>* Tables) {
    EXPECT_EQ(&S, EngineInstance());
    EXPECT_EQ(D->Handle(), Db);
    // A null list means the transaction covers all tables; otherwise the list names the restricted
    // ones. The null test must come first, as the other branch dereferences the pointer.
    Seen.push_back(Tables == nullptr ? "start all" : "start " + std::to_string(Tables->size()) + " " + (*Tables)[0]);
  };
  std::vector<TQORVELDatabase*> Wrappers;
  Ev.CommitTrigger = [&](TQORVELEngineInstance&, TQORVELSession*, TQORVELDatabase* D) {
    // Only commits are recorded here, so the rollback below adds nothing to Wrappers.
    Wrappers.push_back(D);
    Seen.push_back("commit");
  };
  Ev.RollbackTrigger = [&](TQORVELEngineInstance&, TQORVELSession*, TQORVELDatabase*) { Seen.push_back("rollback"); };
  Db->StartTransaction(false, nullptr);
  Db->CommitTransaction(false, true, false);
  const std::vector<std::string> Tables{"people"};
  Db->StartTransaction(false, &Tables);
  Db->RollbackTransaction(false);
  EXPECT_EQ(Seen, (std::vector<std::string>{"start all", "commit", "start 1 people", "rollback"}));
  // A second commit on the same database supplies the second wrapper to compare.
  Db->StartTransaction(false, nullptr);
  Db->CommitTransaction(false, true, false);
  // Fatal on purpose: the next line indexes both elements.
  ASSERT_EQ(Wrappers.size(), 2u);
  EXPECT_EQ(Wrappers[0], Wrappers[1]) << "one wrapper per engine database, made once";

  // A plain exception in the commit trigger is wrapped like one in a record trigger, but with code
  // 11315 and the database name in place of the table name.
  Ev.CommitTrigger = [](TQORVELEngineInstance&, TQORVELSession*, TQORVELDatabase*) { throw EDatabaseError("no"); };
  Db->StartTransaction(false, nullptr);
  try {
    Db->CommitTransaction(false, true, false);
    FAIL() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, 11315);
    EXPECT_EQ(E.ErrorMessage, "no");
    EXPECT_EQ(E.ErrorDatabaseName, Db->GetProperDataDirectoryName());
  }
  // The failed commit may leave the transaction open, so it is closed here before teardown.
  if (Db->InTransaction()) Db->RollbackTransaction(false);
}

TEST_F(EngineEventsTest, SQLTriggerGetsTheStatementKindAndTextAnd11316ForAPlainException) {
  std::string Seen;
  Ev.SQLTrigger = [&](TQORVELEngineInstance& S, TQORVELSession*, TQORVELDatabase* D, TSQLStatementType Kind,
                      const std::string& SQL, double, int32_t) {
    EXPECT_EQ(&S, EngineInstance());
    EXPECT_EQ(D->Handle(), Db);
    // The kind is recorded as its number, so the expected text below depends on the order of the
    // enumeration: 18 for START TRANSACTION, 19 for ROLLBACK.
    Seen += std::to_string(int(Kind)) + ":" + SQL + ";";
  };
  TDataCursor* Result = nullptr;
  std::string Plan;
  // The statements run directly on the engine database, without a query component, to show that
  // the trigger is reached from the engine itself.
  std::unique_ptr<TQueryStatement> Start(new TQueryStatement(Db));
  Start->PrepareStatement("START TRANSACTION", 1, 1);
  Start->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  std::unique_ptr<TQueryStatement> Rollback(new TQueryStatement(Db));
  Rollback->PrepareStatement("ROLLBACK", 1, 1);
  Rollback->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  EXPECT_EQ(Seen, "18:START TRANSACTION;19:ROLLBACK;");

  Ev.SQLTrigger = [](TQORVELEngineInstance&, TQORVELSession*, TQORVELDatabase*, TSQLStatementType, const std::string&,
                     double, int32_t) { throw EDatabaseError("refused"); };
  // The statement prepared earlier is executed a second time; only the handler has changed, so the
  // error comes from the trigger.
  EXPECT_EQ(EngineCode([&] { Start->ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false); }),
            11316);
  // Rolls back if the refused statement had already opened its transaction.
  if (Db->InTransaction()) Db->RollbackTransaction(false);
  // Numbers without a statement kind, here 23 and 0, map to stUnknown.
  EXPECT_EQ(SQLStatementTypeOf(23), TSQLStatementType::stUnknown);
  EXPECT_EQ(SQLStatementTypeOf(0), TSQLStatementType::stUnknown);
}

TEST_F(EngineEventsTest, TextIndexHooksAreInstalledOnlyWhileAssigned) {
  // The handler puts table and field in front of the text, so one comparison proves that all three
  // arguments arrived: "t.f:abc".
  Ev.SetOnTextIndexFilter([](TQORVELEngineInstance& S, const std::string& Table, const std::string& Field,
                             std::string& Text) {
    EXPECT_EQ(&S, EngineInstance());
    Text = Table + "." + Field + ":" + Text;
  });
  Ev.SetOnTextIndexTokenFilter([](TQORVELEngineInstance&, const std::string&, const std::string&,
                                  const std::string& Word, bool& Include) { Include = Word != "skip"; });
  const std::string In = "abc";
  void* Out = nullptr;
  int32_t OutBytes = 0;
  DataEngine()->TextIndexFilter("t", "f", In.data(), int32_t(In.size()), Out, OutBytes);
  EXPECT_EQ(std::string(static_cast<const char*>(Out), size_t(OutBytes)), "t.f:abc");
  // A replaced text comes back in engine memory that the caller must free. An unchanged one comes
  // back as the input pointer itself, which belongs to the string and must not be freed.
  if (Out != In.data()) EngineFreeMem(Out);
  bool Include = true;
  DataEngine()->TextIndexTokenFilter("t", "f", "skip", Include);
  EXPECT_FALSE(Include);

  // Assigning null removes the engine's callback and its client data, not just the handler.
  Ev.SetOnTextIndexFilter(nullptr);
  Ev.SetOnTextIndexTokenFilter(nullptr);
  EXPECT_EQ(DataEngine()->FTextIndexFilterCallback, nullptr);
  EXPECT_EQ(DataEngine()->FTextIndexTokenFilterClientData, nullptr);
  DataEngine()->TextIndexFilter("t", "f", In.data(), int32_t(In.size()), Out, OutBytes);
  // With no hook there is no copy: Out points at the input.
  EXPECT_EQ(Out, In.data());
  // The earlier call left this false. Set to true again, it shows that the engine leaves the flag
  // alone when no hook is installed.
  Include = true;
  DataEngine()->TextIndexTokenFilter("t", "f", "skip", Include);
  EXPECT_TRUE(Include);
}

TEST_F(EngineEventsTest, CompressionAndCipherHooksReplaceTheDefaultsWhileAssigned) {
  // A "compressor" that stores the bytes reversed, and a cipher that flips
  // every bit; cleared, zlib and the default cipher are back.
  int Compressed = 0;
  // Reversing keeps the length and gives a result that is easy to tell from zlib's; reversing
  // again restores the text.
  Ev.SetOnCompress([&](TQORVELEngineInstance& S, const void* In, int32_t InBytes, uint8_t, void*& Out,
                       int32_t& OutBytes) {
    EXPECT_EQ(&S, EngineInstance());
    ++Compressed;
    // Taken from the engine's allocator and handed over through Out, so the handler does not free
    // it.
    auto* B = static_cast<uint8_t*>(EngineGetMem(size_t(InBytes)));
    for (int32_t I = 0; I < InBytes; ++I) B[I] = static_cast<const uint8_t*>(In)[InBytes - 1 - I];
    Out = B;
    OutBytes = InBytes;
  });
  Ev.SetOnDecompress([](TQORVELEngineInstance&, const void* In, int32_t InBytes, void*& Out, int32_t& OutBytes) {
    auto* B = static_cast<uint8_t*>(EngineGetMem(size_t(InBytes)));
    for (int32_t I = 0; I < InBytes; ++I) B[I] = static_cast<const uint8_t*>(In)[InBytes - 1 - I];
    Out = B;
    OutBytes = InBytes;
  });
  const std::string Text = "abcdef";
  std::vector<uint8_t> Packed = DataEngine()->CompressBuffer(Text.data(), int32_t(Text.size()), 6);
  EXPECT_EQ(std::string(Packed.begin(), Packed.end()), "fedcba");
  std::vector<uint8_t> Back = DataEngine()->DecompressBuffer(Packed.data(), int32_t(Packed.size()));
  EXPECT_EQ(std::string(Back.begin(), Back.end()), Text);
  EXPECT_EQ(Compressed, 1);
  // Both hooks go together, because data packed by one pair cannot be unpacked by the other.
  Ev.SetOnCompress(nullptr);
  Ev.SetOnDecompress(nullptr);
  Packed = DataEngine()->CompressBuffer(Text.data(), int32_t(Text.size()), 6);
  EXPECT_NE(std::string(Packed.begin(), Packed.end()), "fedcba");
  Back = DataEngine()->DecompressBuffer(Packed.data(), int32_t(Packed.size()));
  EXPECT_EQ(std::string(Back.begin(), Back.end()), Text);
  // Still 1: the last compression did not pass through the handler.
  EXPECT_EQ(Compressed, 1);

  // XOR with 0xFF undoes itself, so one lambda serves both directions; it works in place on a
  // block of 8 bytes.
  const auto Flip = [](TQORVELEngineInstance&, void*, void* Block) {
    for (int I = 0; I < 8; ++I) static_cast<uint8_t*>(Block)[I] ^= 0xFF;
  };
  int Resets = 0;
  Ev.SetOnEncryptBlock(Flip);
  Ev.SetOnDecryptBlock(Flip);
  Ev.SetOnCryptoReset([&](TQORVELEngineInstance&, void*) { ++Resets; });
  uint8_t Block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  DataEngine()->Encrypt(nullptr, Block, 8);
  EXPECT_EQ(Block[0], 0xFF);
  DataEngine()->Decrypt(nullptr, Block, 8);
  // The last byte goes from 7 to 0xF8 and back to 7.
  EXPECT_EQ(Block[7], 7);
  // One reset for the Encrypt call and one for the Decrypt call.
  EXPECT_EQ(Resets, 2);
  Ev.Clear();
  EXPECT_EQ(DataEngine()->FEncryptBlockCallback, nullptr);
  EXPECT_EQ(DataEngine()->FCryptoResetClientData, nullptr);
  EXPECT_EQ(DataEngine()->FCompressCallback, nullptr);
}

TEST_F(EngineEventsTest, CustomFunctionResultsConvertToTheDeclaredType) {
  Variant Give;
  std::string Name;
  // Give is captured by reference, so each case below only changes the variable and keeps the same
  // handler.
  Ev.SetOnCustomFunction([&](TQORVELEngineInstance& S, const std::string& FunctionName, TQORVELParams&,
                             Variant& Result) {
    EXPECT_EQ(&S, EngineInstance());
    EXPECT_TRUE(Result.IsNull());
    Name = FunctionName;
    Result = Give;
  });
  // Runs the function once and returns the raw result bytes. The bytes are copied before the
  // engine's buffer is freed, and a null buffer gives an empty string. Size starts at -1, so a 0
  // seen afterwards was written by the engine.
  const auto Call = [&](uint8_t Type, uint8_t SubType, int32_t& Size) {
    void* Buffer = nullptr;
    Size = -1;
    DataEngine()->CustomFunction("F", 0, nullptr, nullptr, Type, SubType, Size, Buffer);
    std::string Bytes(static_cast<const char*>(Buffer), Buffer != nullptr ? size_t(Size) : 0);
    if (Buffer != nullptr) EngineFreeMem(Buffer);
    return Bytes;
  };
  int32_t Size = 0;
  Give = Variant::FromInteger(7);
  std::string Bytes = Call(QORVEL_FLOAT, 0, Size);
  // Must be fatal, as the copy below reads 8 bytes. The integer 7 has become a double.
  ASSERT_EQ(Size, 8);
  double D = 0;
  std::memcpy(&D, Bytes.data(), 8);
  EXPECT_EQ(D, 7.0);
  EXPECT_EQ(Name, "F");

  // A null result has no buffer and size 0, whatever type was declared.
  Give = Variant::Null();
  EXPECT_EQ(Call(QORVEL_INTEGER, 0, Size), "");
  EXPECT_EQ(Size, 0);

  const std::string Long(600, 'x');
  Give = Variant::FromString(Long);
  // A string result is not cut: 600 characters and the terminator make 601 bytes.
  EXPECT_EQ(Call(QORVEL_STRING, 0, Size), Long + '\0');
  Give = Variant::FromString("memo");
  // The zero is appended as a character, because a literal "memo\0" would be read only up to its
  // first zero byte.
  EXPECT_EQ(Call(QORVEL_BLOB, QORVEL_MEMO, Size), std::string("memo") + '\0');
  Give = Variant::FromInteger(5);
  EXPECT_EQ(Call(QORVEL_BLOB, 0, Size), "");  // a BLOB takes only text

  // A long text for a non-text result cannot fit the conversion buffer: a
  // clear error, not a cut or an overrun.
  Give = Variant::FromString(Long);
  // Unlike a failing trigger, this conversion error arrives as a plain database error, and its
  // message states the length of the text.
  try {
    Call(QORVEL_INTEGER, 0, Size);
    FAIL() << "no error";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(E.Message().find("600 characters"), std::string::npos) << E.Message();
  }
  Ev.SetOnCustomFunction(nullptr);
  EXPECT_EQ(DataEngine()->FFunctionCallback, nullptr);
}

}  // namespace
}  // namespace qorvel
