/*
 * Checks how the engine turns an error code and its context into a message and an exception. Most
 * tests go through Raise, which calls RaiseError on the one engine of the process and hands back
 * the caught exception. The context of the latest raise stays in the engine, where GetErrorString
 * reads it again. Socket and operating system numbers are set before a raise, belong to the
 * calling thread and are used up by that raise. The concurrent tests check that threads do not mix
 * their contexts or pending numbers, and the last one covers the constant names and version texts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/wire/requestnames.h"
#include "foundation/oserror.h"

namespace qorvel {
namespace {

// Raises Code with Context on the process's engine and returns the exception.
EQORVELEngineError Raise(uint16_t Code, const TErrorContext& Context = {}) {
  try {
    DataEngine()->RaiseError(Code, Context);
  } catch (const EQORVELEngineError& E) {
    // Returned as a copy, since the exception object does not outlive its handler.
    return E;
  }
  // Reached only if RaiseError comes back without throwing. The test is marked as failed, and an
  // exception is still returned so that the caller can go on.
  ADD_FAILURE() << "RaiseError returned";
  return EQORVELEngineError(Code);
}

TEST(ErrorsTest, MessagesAreFilledInPlaceholderOrder) {
  // The message text sets the order of the values, not the order of the context members: in the
  // first case the index name is inserted before the table name. Members a text does not use are
  // ignored.
  const struct {
    uint16_t Code;
    TErrorContext Context;
    const char* Text;
  } Cases[] = {
      {9729, {.TableName = "customer", .IndexName = "ByName"},
       "Duplicate key found in the index 'ByName' of the table 'customer'"},
      {10023, {.TableName = "t", .FieldName = "f", .IndexName = "i"},
       "Invalid field number 'f' specified in the index 'i' for the table 't'"},
      {10243, {.TableName = "unused", .SessionID = 7}, "Cannot lock the session (ID: 7)"},
      {11303, {.RemoteName = "srv", .UserName = "bob", .DatabaseName = "unused", .ProcedureName = "proc"},
       "The procedure user 'bob' does not exist for the database 'proc' on the database server at 'srv'"},
      {11309, {.TableName = "t", .Message = "bad line", .Line = 3, .Column = 4},
       "An error occurred during the import into the table 't' - bad line"},
      {10051, {.TableName = "t", .Message = "Missing ) in x", .Line = 2, .Column = 9},
       "Filter error for the table 't' - Missing ) in x at line 2, column 9"},
      {11306, {.RemoteName = "srv", .EventName = "nightly"},
       "The event 'nightly' does not exist on the database server at 'srv'"},
      {11016, {.TableName = "t"}, "There is insufficient operating system memory available for the current operation"},
      // A context text is inserted as it is, never read as format.
      {8705, {.TableName = "%s%u%n"}, "Beginning of table '%s%u%n' unexpectedly encountered"},
      // Codes without a text: one with a constant name, one with neither.
      {0, {}, "An unknown error occurred"},
      {11284, {}, "An unknown error occurred"},
      {11316, {.TableName = "t"}, "An unknown error occurred"},
  };
  for (const auto& C : Cases) {
    const EQORVELEngineError E = Raise(C.Code, C.Context);
    EXPECT_EQ(E.ErrorCode, C.Code);
    EXPECT_EQ(E.Message(), "QORVEL Engine Error # " + std::to_string(C.Code) + " " + C.Text);
    // Reads the text once more after the raise, which works because the engine still holds that
    // context.
    EXPECT_EQ(DataEngine()->GetErrorString(C.Code), C.Text);
  }
}

TEST(ErrorsTest, EveryCodeFillsAllItsPlaceholders) {
  // The counter is wider than a code: a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // never end.
  for (uint32_t Code = 0; Code <= 0xFFFF; ++Code) {
    const TErrorEntry* Entry = FindErrorEntry(static_cast<uint16_t>(Code));
    if (!Entry || !Entry->Text) continue;
    // This inserts the context left by the latest raise, so that context must not hold "%s" or
    // "%u" itself. The table of cases above ends with the plain table name "t" for this to work.
    const std::string Text = DataEngine()->GetErrorString(static_cast<uint16_t>(Code));
    EXPECT_EQ(Text.find("%s"), std::string::npos) << Code;
    EXPECT_EQ(Text.find("%u"), std::string::npos) << Code;
  }
}

TEST(ErrorsTest, LongMessagesAreCutAt254Characters) {
  const std::string Long(300, 'x');
  const EQORVELEngineError E = Raise(QORVEL_SQLEXEC, {.Message = Long});
  // The limit applies to the filled text without the "QORVEL Engine Error" part in front. The
  // fixed words take 22 characters, so 232 of the 300 x's remain.
  const std::string Expected = ("SQL execution error - " + Long).substr(0, 254);
  EXPECT_EQ(E.Message(), "QORVEL Engine Error # 11950 " + Expected);
  EXPECT_EQ(E.ErrorMessage, Long);  // the context keeps the whole text

  // Room for 254 characters and the closing zero. The '?' fill makes a missing zero or a short
  // write show up in the checks.
  char Buffer[255];
  std::memset(Buffer, '?', sizeof Buffer);
  DataEngine()->GetErrorString(QORVEL_SQLEXEC, Buffer);
  EXPECT_EQ(std::strlen(Buffer), 254u);
  EXPECT_EQ(std::string(Buffer), Expected);

  // Exactly 254 characters stay whole.
  const std::string Fits(254 - std::strlen("SQL execution error - "), 'y');
  EXPECT_EQ(Raise(QORVEL_SQLEXEC, {.Message = Fits}).Message(),
            "QORVEL Engine Error # 11950 SQL execution error - " + Fits);
}

TEST(ErrorsTest, ContextIsCopiedIntoTheException) {
  // Has to come before the raise, which moves the number into the exception and sets the pending
  // one back to 0.
  DataEngine()->SetSocketErrorNumber(104);
  const EQORVELEngineError E =
      Raise(QORVEL_REMOTENOTAUTH, {"remote", "user", "db", "table", "field", "index", "msg", "proc", "event", 11, 12, 13});
  EXPECT_EQ(E.ErrorRemoteName, "remote");
  EXPECT_EQ(E.ErrorUserName, "user");
  EXPECT_EQ(E.ErrorDatabaseName, "db");
  EXPECT_EQ(E.ErrorTableName, "table");
  EXPECT_EQ(E.ErrorFieldName, "field");
  EXPECT_EQ(E.ErrorIndexName, "index");
  EXPECT_EQ(E.ErrorMessage, "msg");
  EXPECT_EQ(E.ErrorProcedureName, "proc");
  EXPECT_EQ(E.ErrorEventName, "event");
  EXPECT_EQ(E.ErrorLine, 11);
  EXPECT_EQ(E.ErrorColumn, 12);
  EXPECT_EQ(E.SocketErrorCode, 104);
  EXPECT_EQ(E.OSErrorCode, 0);
  // The last context value, the session ID, is checked on the engine rather than on the exception.
  EXPECT_EQ(DataEngine()->FLastErrorSessionID, 13);
  EXPECT_EQ(DataEngine()->SocketErrorNumber(), 0);  // consumed
  EXPECT_EQ(E.Message(),
            "QORVEL Engine Error # 11288 The user 'user' is not authorized to perform this operation with the "
            "database 'db' on the database server at 'remote'");

  // The positional form fills the same places; the next error starts clean.
  try {
    DataEngine()->RaiseError(QORVEL_KEYVIOL, "", "", "", "t2", "", "i2", "", "", "", 0, 0, 0);
  } catch (const EQORVELEngineError& E2) {
    EXPECT_EQ(E2.ErrorTableName, "t2");
    EXPECT_EQ(E2.ErrorIndexName, "i2");
    EXPECT_EQ(E2.ErrorRemoteName, "");
    // The socket number went with the first raise, so this one must not report it again.
    EXPECT_EQ(E2.SocketErrorCode, 0);
  }
}

TEST(ErrorsTest, PendingNumbersArePerThread) {
  TDataEngine* Engine = DataEngine();
  Engine->SetOSErrorNumber(QORVEL_OSEACCES);
  // Given a first value here because the thread assigns its exception to it.
  EQORVELEngineError Other(0, *Engine);
  std::thread T([&] {
    EXPECT_EQ(Engine->OSErrorNumber(), 0);
    Other = Raise(QORVEL_READLOCK, {.TableName = "other"});
  });
  // The join comes before any use of Other, so that the thread's write is complete and visible
  // here.
  T.join();
  EXPECT_EQ(Other.OSErrorCode, 0);  // not this thread's pending number
  EXPECT_EQ(Engine->OSErrorNumber(), QORVEL_OSEACCES);

  // The pending number is still there after the other thread's raise; only a raise on this thread
  // uses it up.
  const EQORVELEngineError Mine = Raise(QORVEL_OSEACCES, {.TableName = "mine"});
  EXPECT_EQ(Mine.OSErrorCode, QORVEL_OSEACCES);
  EXPECT_EQ(Engine->OSErrorNumber(), 0);
}

TEST(ErrorsTest, ConcurrentRaisesKeepTheirOwnContext) {
  std::vector<std::thread> Threads;
  // Atomic because four threads may add to it at once. The threads count mismatches and leave the
  // one expectation to the main thread.
  std::atomic<int> Mismatches{0};
  for (int T = 0; T < 4; ++T) {
    Threads.emplace_back([T, &Mismatches] {
      const std::string Table = "table" + std::to_string(T);
      for (int I = 0; I < 200; ++I) {
        // Each thread has its own number, 11000 to 11003, as well as its own table name, so a
        // value from another thread would be noticed.
        DataEngine()->SetOSErrorNumber(11000 + T);
        const EQORVELEngineError E = Raise(QORVEL_WRITELOCK, {.TableName = Table, .Line = I});
        if (E.ErrorTableName != Table || E.ErrorLine != I || E.OSErrorCode != 11000 + T ||
            E.Message() != "QORVEL Engine Error # 10227 Cannot write lock the table '" + Table + "'")
          ++Mismatches;
      }
    });
  }
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Mismatches.load(), 0);
}

TEST(ErrorsTest, UnknownOSErrorKeepsErrno) {
  SetLastOSErrno(EIO);
  // EIO has no engine code of its own here and becomes the general code 11047, so the original
  // errno is kept beside it. The raise below copies both into the exception and clears both.
  EXPECT_EQ(DataEngine()->OSError(), QORVEL_OSUNKNOWN);
  EXPECT_EQ(DataEngine()->PendingOSErrno(), EIO);
  const EQORVELEngineError E = Raise(QORVEL_OSUNKNOWN, {.TableName = "orders"});
  EXPECT_EQ(E.OSErrorCode, QORVEL_OSUNKNOWN);
  EXPECT_EQ(E.OSErrno, EIO);
  EXPECT_EQ(E.Message(),
            "QORVEL Engine Error # 11047 An unknown operating system error 11047 occurred with the table or "
            "backup file 'orders'");
  EXPECT_EQ(DataEngine()->OSErrorNumber(), 0);
  EXPECT_EQ(DataEngine()->PendingOSErrno(), 0);

  SetLastOSErrno(ENOENT);
  EXPECT_EQ(DataEngine()->OSError(), QORVEL_OSENOENT);
  const EQORVELEngineError Missing = Raise(QORVEL_OSENOENT, {.TableName = "gone"});
  EXPECT_EQ(Missing.OSErrorCode, QORVEL_OSENOENT);
  EXPECT_EQ(Missing.OSErrno, ENOENT);
  // Clears the last system error so that it does not carry over into later tests.
  SetLastOSError(0, 0);
}

TEST(ErrorsTest, ExceptionCodesAndErrorRoutine) {
  // A foreign exception maps to 11047, the same code as QORVEL_OSUNKNOWN; an engine exception
  // keeps its own.
  EXPECT_EQ(TDataEngine::ConvertExceptionToCode(std::runtime_error("x")), 11047);
  EXPECT_EQ(TDataEngine::ConvertExceptionToCode(Raise(QORVEL_TABLEEXISTS)), 13060);

  // Static, so that the lambda can use it without a capture. A lambda with a capture would not
  // convert to a plain function pointer.
  static uint16_t Routed = 0;
  struct ERouted {};
  SetQORVELErrorRoutine([](uint16_t Code) {
    Routed = Code;
    throw ERouted{};
  });
  // What the routine throws leaves RaiseError in place of the engine error.
  EXPECT_THROW(DataEngine()->RaiseError(QORVEL_EOF), ERouted);
  EXPECT_EQ(Routed, QORVEL_EOF);
  // A routine that returns still ends in the engine error.
  SetQORVELErrorRoutine([](uint16_t) {});
  EXPECT_THROW(DataEngine()->RaiseError(QORVEL_EOF), EQORVELEngineError);
  // The routine applies to the whole process, so it must be taken out before other tests raise
  // errors.
  SetQORVELErrorRoutine(nullptr);
  EXPECT_THROW(DataEngine()->RaiseError(QORVEL_EOF), EQORVELEngineError);
  // The section is free again after each raise.
  std::thread([] { EXPECT_TRUE(DataEngine()->FErrorSection.try_lock()); DataEngine()->FErrorSection.unlock(); }).join();
}

TEST(ErrorsTest, ConstantNamesAndVersions) {
  // Codes without a constant name translate to an empty text instead of failing.
  const struct {
    uint16_t Code;
    const char* Name;
  } Errors[] = {{0, "QORVEL_NONE"},        {8705, "QORVEL_BOF"},          {10243, ""},
                {11047, "QORVEL_OSUNKNOWN"}, {11284, "QORVEL_REMOTECALLBACK"}, {11299, ""},
                {11315, ""},                 {11316, ""},                    {15878, "QORVEL_CANNOTLOADLDDRV"}};
  for (const auto& E : Errors) EXPECT_EQ(TranslateErrorConstant(E.Code), E.Name) << E.Code;

  const struct {
    uint16_t Code;
    const char* Name;
  } Requests[] = {{0, "REQUEST_CONNECTPARAMS"}, {2, ""},    {780, "REQUEST_CALLBACKRESPONSE"},
                  {840, ""},                    {1251, "REQUEST_PROCEDURE"}, {1360, "REQUEST_DELETERECORDBLOCK"},
                  {1361, ""}};
  for (const auto& R : Requests) EXPECT_EQ(TranslateRequestConstant(R.Code), R.Name) << R.Code;
  EXPECT_EQ(REQUEST_APPENDRECORD, 270);

  // Version numbers run from 0 to 6, so 7 is the first one outside. Its text is empty rather than
  // an error.
  EXPECT_TRUE(ValidVersion(6));
  EXPECT_FALSE(ValidVersion(7));
  EXPECT_EQ(VersionToStr(0), "1.00");
  EXPECT_EQ(VersionToStr(3), "1.08");
  EXPECT_EQ(VersionToStr(6), "4.00");
  EXPECT_EQ(VersionToStr(7), "");
}

}  // namespace
}  // namespace qorvel
