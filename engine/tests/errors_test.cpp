#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/requestnames.h"
#include "foundation/oserror.h"

namespace qorvel {
namespace {

// Raises Code with Context on the process's engine and returns the exception.
EQORVELEngineError Raise(uint16_t Code, const TErrorContext& Context = {}) {
  try {
    DataEngine()->RaiseError(Code, Context);
  } catch (const EQORVELEngineError& E) {
    return E;
  }
  ADD_FAILURE() << "RaiseError returned";
  return EQORVELEngineError(Code);
}

TEST(ErrorsTest, MessagesAreFilledInPlaceholderOrder) {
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
    EXPECT_EQ(DataEngine()->GetErrorString(C.Code), C.Text);
  }
}

TEST(ErrorsTest, EveryCodeFillsAllItsPlaceholders) {
  for (uint32_t Code = 0; Code <= 0xFFFF; ++Code) {
    const TErrorEntry* Entry = FindErrorEntry(static_cast<uint16_t>(Code));
    if (!Entry || !Entry->Text) continue;
    const std::string Text = DataEngine()->GetErrorString(static_cast<uint16_t>(Code));
    EXPECT_EQ(Text.find("%s"), std::string::npos) << Code;
    EXPECT_EQ(Text.find("%u"), std::string::npos) << Code;
  }
}

TEST(ErrorsTest, LongMessagesAreCutAt254Characters) {
  const std::string Long(300, 'x');
  const EQORVELEngineError E = Raise(QORVEL_SQLEXEC, {.Message = Long});
  const std::string Expected = ("SQL execution error - " + Long).substr(0, 254);
  EXPECT_EQ(E.Message(), "QORVEL Engine Error # 11950 " + Expected);
  EXPECT_EQ(E.ErrorMessage, Long);  // the context keeps the whole text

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
    EXPECT_EQ(E2.SocketErrorCode, 0);
  }
}

TEST(ErrorsTest, PendingNumbersArePerThread) {
  TDataEngine* Engine = DataEngine();
  Engine->SetOSErrorNumber(QORVEL_OSEACCES);
  EQORVELEngineError Other(0, *Engine);
  std::thread T([&] {
    EXPECT_EQ(Engine->OSErrorNumber(), 0);
    Other = Raise(QORVEL_READLOCK, {.TableName = "other"});
  });
  T.join();
  EXPECT_EQ(Other.OSErrorCode, 0);  // not this thread's pending number
  EXPECT_EQ(Engine->OSErrorNumber(), QORVEL_OSEACCES);

  const EQORVELEngineError Mine = Raise(QORVEL_OSEACCES, {.TableName = "mine"});
  EXPECT_EQ(Mine.OSErrorCode, QORVEL_OSEACCES);
  EXPECT_EQ(Engine->OSErrorNumber(), 0);
}

TEST(ErrorsTest, ConcurrentRaisesKeepTheirOwnContext) {
  std::vector<std::thread> Threads;
  std::atomic<int> Mismatches{0};
  for (int T = 0; T < 4; ++T) {
    Threads.emplace_back([T, &Mismatches] {
      const std::string Table = "table" + std::to_string(T);
      for (int I = 0; I < 200; ++I) {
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

// Counts the exceptions in flight while a frame is left by one.
struct TUnwindWitness {
  int& Seen;
  ~TUnwindWitness() { Seen = std::uncaught_exceptions(); }
};

[[gnu::noinline]] void ThrowThroughCleanup(const EQORVELEngineError& Kept, int& SeenInFlight) {
  TUnwindWitness Witness{SeenInFlight};
  ThrowCopy(Kept);
}

// A thrown copy behaves as `throw EQORVELEngineError(Kept)` does: every
// catch form takes it, cleanups on the way run with it counted as in flight,
// and each throw is its own object, apart from the one it copies.
TEST(ErrorsTest, AThrownCopyIsAnOrdinaryFreshException) {
  EQORVELEngineError Kept = Raise(QORVEL_KEYVIOL, {.TableName = "kept", .Line = 7});
  const std::string Text = Kept.Message();
  int InFlight = -1;
  try {
    ThrowThroughCleanup(Kept, InFlight);
  } catch (const std::exception& E) {
    EXPECT_EQ(std::string(E.what()), Text);
    EXPECT_EQ(std::uncaught_exceptions(), 0);
  }
  EXPECT_EQ(InFlight, 1);

  const std::function<void()> Catches[] = {
      [&] {
        try {
          ThrowCopy(Kept);
        } catch (const EDatabaseError& E) {
          EXPECT_EQ(E.Message(), Text);
        }
      },
      [&] {
        try {
          ThrowCopy(Kept);
        } catch (Exception& E) {
          EXPECT_EQ(E.Message(), Text);
          // A change to the caught copy stays in it.
          E.SetMessage("changed");
        }
        EXPECT_EQ(Kept.Message(), Text);
      },
      [&] {
        try {
          try {
            ThrowCopy(Kept);
          } catch (...) {
            throw;
          }
        } catch (const EQORVELEngineError& E) {
          EXPECT_EQ(E.ErrorTableName, "kept");
        }
      },
  };
  for (const auto& Catch : Catches) Catch();

  // Held copies outlive their handlers and stay apart from one another, also
  // when one is thrown inside another's handler.
  std::exception_ptr First, Second;
  try {
    ThrowCopy(Kept);
  } catch (EQORVELEngineError& E) {
    E.ErrorLine = 1;
    First = std::current_exception();
    try {
      ThrowCopy(Kept);
    } catch (EQORVELEngineError& Inner) {
      EXPECT_EQ(Inner.ErrorLine, 7);
      Inner.ErrorLine = 2;
      Second = std::current_exception();
    }
    EXPECT_EQ(E.ErrorLine, 1);
  }
  EXPECT_EQ(std::uncaught_exceptions(), 0);
  for (const auto& [Held, Line] : {std::pair{First, 1}, std::pair{Second, 2}}) {
    try {
      std::rethrow_exception(Held);
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorLine, Line);
      EXPECT_EQ(E.ErrorCode, QORVEL_KEYVIOL);
    }
  }
  EXPECT_EQ(Kept.ErrorLine, 7);
}

// With no handler anywhere up the stack the process ends, naming the error,
// as for any uncaught exception.
TEST(ErrorsTest, AThrownCopyNoOneCatchesEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static EQORVELEngineError Kept = Raise(QORVEL_KEYVIOL);
  EXPECT_DEATH(
      {
        pthread_t Thread;
        pthread_create(
            &Thread, nullptr, [](void*) -> void* { ThrowCopy(Kept); }, nullptr);
        pthread_join(Thread, nullptr);
      },
      "EQORVELEngineError");
}

TEST(ErrorsTest, UnknownOSErrorKeepsErrno) {
  SetLastOSErrno(EIO);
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
  SetLastOSError(0, 0);
}

TEST(ErrorsTest, ExceptionCodesAndErrorRoutine) {
  EXPECT_EQ(TDataEngine::ConvertExceptionToCode(std::runtime_error("x")), 11047);
  EXPECT_EQ(TDataEngine::ConvertExceptionToCode(Raise(QORVEL_TABLEEXISTS)), 13060);

  static uint16_t Routed = 0;
  struct ERouted {};
  SetQORVELErrorRoutine([](uint16_t Code) {
    Routed = Code;
    throw ERouted{};
  });
  EXPECT_THROW(DataEngine()->RaiseError(QORVEL_EOF), ERouted);
  EXPECT_EQ(Routed, QORVEL_EOF);
  // A routine that returns still ends in the engine error.
  SetQORVELErrorRoutine([](uint16_t) {});
  EXPECT_THROW(DataEngine()->RaiseError(QORVEL_EOF), EQORVELEngineError);
  SetQORVELErrorRoutine(nullptr);
  EXPECT_THROW(DataEngine()->RaiseError(QORVEL_EOF), EQORVELEngineError);
  // The section is free again after each raise.
  std::thread([] { EXPECT_TRUE(DataEngine()->FErrorSection.try_lock()); DataEngine()->FErrorSection.unlock(); }).join();
}

// The error a refused write keeps is the one RaiseError raises for the same
// code, context and pending numbers, however the calls before it differ:
// the same context twice, then each part of what fills the text changed.
TEST(ErrorsTest, KeptErrorsAreTheRaisedErrorsOfTheirContext) {
  const auto Same = [](const EQORVELEngineError& A, const EQORVELEngineError& B) {
    return A.ErrorCode == B.ErrorCode && A.Message() == B.Message() && A.ErrorRemoteName == B.ErrorRemoteName &&
           A.ErrorUserName == B.ErrorUserName && A.ErrorDatabaseName == B.ErrorDatabaseName &&
           A.ErrorTableName == B.ErrorTableName && A.ErrorFieldName == B.ErrorFieldName &&
           A.ErrorIndexName == B.ErrorIndexName && A.ErrorMessage == B.ErrorMessage &&
           A.ErrorProcedureName == B.ErrorProcedureName && A.ErrorEventName == B.ErrorEventName &&
           A.ErrorLine == B.ErrorLine && A.ErrorColumn == B.ErrorColumn && A.OSErrorCode == B.OSErrorCode &&
           A.OSErrno == B.OSErrno && A.SocketErrorCode == B.SocketErrorCode;
  };
  const struct {
    const char* Name;
    uint16_t Code;
    TErrorContext Context;
    int32_t Pending = 0;  // an operating-system number left for the error
  } Cases[] = {
      {"first", QORVEL_KEYVIOL, {.DatabaseName = "/data/a", .TableName = "t", .IndexName = "b"}},
      {"the same again", QORVEL_KEYVIOL, {.DatabaseName = "/data/a", .TableName = "t", .IndexName = "b"}},
      {"another index", QORVEL_KEYVIOL, {.DatabaseName = "/data/a", .TableName = "t", .IndexName = "Primary"}},
      {"another table", QORVEL_KEYVIOL, {.DatabaseName = "/data/a", .TableName = "u", .IndexName = "Primary"}},
      {"another database", QORVEL_KEYVIOL, {.DatabaseName = "/data/b", .TableName = "u", .IndexName = "Primary"}},
      {"a context field the text does not show", QORVEL_KEYVIOL,
       {.DatabaseName = "/data/b", .TableName = "u", .IndexName = "Primary", .Message = "m"}},
      {"another code", QORVEL_TABLEEXISTS, {.DatabaseName = "/data/b", .TableName = "u", .IndexName = "Primary"}},
      {"a session number", 10243, {.SessionID = 7}},
      {"another session number", 10243, {.SessionID = 8}},
      {"a pending number", QORVEL_OSUNKNOWN, {.TableName = "u"}, QORVEL_OSUNKNOWN},
      {"the same without it", QORVEL_OSUNKNOWN, {.TableName = "u"}},
  };
  TDataEngine* Engine = DataEngine();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Engine->SetOSErrorNumber(Case.Pending);
    const EQORVELEngineError Raised = Raise(Case.Code, Case.Context);
    Engine->SetOSErrorNumber(Case.Pending);
    const EQORVELEngineError* Kept = Engine->KeptError(Case.Code, Case.Context);
    ASSERT_NE(Kept, nullptr);
    EXPECT_TRUE(Same(*Kept, Raised)) << Kept->Message() << " / " << Raised.Message();
    // Stored as the last error, as a raise stores it.
    EXPECT_EQ(Engine->FLastErrorNumber, Case.Code);
    EXPECT_EQ(Engine->FLastErrorTableName, Case.Context.TableName);
    EXPECT_EQ(Engine->FLastErrorSessionID, Case.Context.SessionID);
    EXPECT_EQ(Engine->OSErrorNumber(), 0);  // consumed
  }
  // An error routine raises instead: nothing is kept for it to hand back.
  SetQORVELErrorRoutine([](uint16_t) {});
  EXPECT_EQ(Engine->KeptError(QORVEL_KEYVIOL, {.TableName = "t"}), nullptr);
  SetQORVELErrorRoutine(nullptr);
}

// A kept error is made again whenever what fills it may have changed since:
// another error raised in between (and back to the same context), or another
// engine object's fields, which start out just as empty.
TEST(ErrorsTest, KeptErrorFollowsErrorsRaisedInBetween) {
  TDataEngine* Engine = DataEngine();
  const TErrorContext First{.DatabaseName = "/data/a", .TableName = "t", .IndexName = "b"};
  ASSERT_NE(Engine->KeptError(QORVEL_KEYVIOL, First), nullptr);
  EXPECT_THROW(Engine->RaiseError(QORVEL_KEYVIOL, {.DatabaseName = "/data/a", .TableName = "u"}), EQORVELEngineError);
  const EQORVELEngineError* Kept = Engine->KeptError(QORVEL_KEYVIOL, First);
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Kept->ErrorTableName, "t");
  EXPECT_EQ(Kept->ErrorIndexName, "b");
  EXPECT_EQ(Kept->Message(), Raise(QORVEL_KEYVIOL, First).Message());

  // Two engine objects, the same code: each kept error carries its own
  // engine's context.
  TDataEngine Own;
  const EQORVELEngineError* OwnKept = Own.KeptError(QORVEL_TABLEEXISTS, {.TableName = "x"});
  ASSERT_NE(OwnKept, nullptr);
  EXPECT_EQ(OwnKept->ErrorTableName, "x");
  Kept = Engine->KeptError(QORVEL_TABLEEXISTS, {.TableName = "y"});
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Kept->ErrorTableName, "y");
  OwnKept = Own.KeptError(QORVEL_TABLEEXISTS, {.TableName = "x"});
  EXPECT_EQ(OwnKept->ErrorTableName, "x");
}

TEST(ErrorsTest, ConstantNamesAndVersions) {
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

  EXPECT_TRUE(ValidVersion(6));
  EXPECT_FALSE(ValidVersion(7));
  EXPECT_EQ(VersionToStr(0), "1.00");
  EXPECT_EQ(VersionToStr(3), "1.08");
  EXPECT_EQ(VersionToStr(6), "4.00");
  EXPECT_EQ(VersionToStr(7), "");
}

}  // namespace
}  // namespace qorvel
