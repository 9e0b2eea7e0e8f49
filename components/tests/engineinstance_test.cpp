/*
 * Exercises the engine instance on objects local to each test, so no state passes from one
 * instance to the next. Settings go in through the setters and are checked twice, in the
 * instance's own field and in the engine object behind FHandle, because the two must agree. The
 * later tests follow an instance through starts and stops, counting the startup, shutdown and
 * warning callbacks. The session test registers fake sessions and watches lookup, closing order
 * and the handing out of numbers.
 */
#include "engine/engineinstance.h"

#include <gtest/gtest.h>

#include "components/enginewarnings.h"
#include "engine/dataengine.h"
#include "host/stringlist.h"
#include "host/sysutils.h"

using namespace qorvel;

namespace {

// Stands in for a real session and leaves a trace of what the instance did to it: closing appends
// the name to a shared log, so one vector shows both which sessions were closed and in what order.
struct FakeSession : TRegisteredSession {
  FakeSession(std::string N, bool Acquired = false) : Name(std::move(N)), Acquired(Acquired) {}
  std::string RegisteredName() const override { return Name; }
  bool WrapsAcquiredSession() const override { return Acquired; }
  void DeactivateSession() override { Log->push_back(Name); }
  void MarkDefault() override { Default = true; }
  std::string Name;
  bool Acquired;
  bool Default = false;
  // Not owned, and null until a test sets it. DeactivateSession dereferences it without a check,
  // so it must be set before the instance can close this session.
  std::vector<std::string>* Log = nullptr;
};

}  // namespace

TEST(EngineInstance, DefaultsAgreeWithTheEngineObject) {
  TQORVELEngineInstance I;
  EXPECT_EQ(I.FEngineSignature, I.FHandle->FSignature);
  EXPECT_EQ(I.FMaxTableIndexBufferSize, I.FHandle->FMaxIndexBufferSize);
  EXPECT_EQ(I.FTableReadLockRetryCount, I.FHandle->FReadLockRetries);
  EXPECT_EQ(I.FServerConfigFileName, "hubsvc.scf");
  EXPECT_EQ(I.FServerMainPort, 12005);
  EXPECT_TRUE(I.FFilterRecordCounts);
  EXPECT_TRUE(I.UsesDefaultServerPasswords());
}

TEST(EngineInstance, SettersRoundAndBound) {
  TQORVELEngineInstance I;
  // Too small a size is raised instead of refused: 4096 becomes 8192, and the engine object
  // receives the raised value, not the one asked for.
  I.SetMaxTableDataBufferSize(4096);
  EXPECT_EQ(I.FMaxTableDataBufferSize, 8192);
  EXPECT_EQ(I.FHandle->FMaxDataBufferSize, 8192);
  I.SetMaxTableIndexBufferSize(10000);
  EXPECT_EQ(I.FMaxTableIndexBufferSize, 32768);
  I.SetMaxTableIndexBufferCount(4);
  EXPECT_EQ(I.FMaxTableIndexBufferCount, 8);
  I.SetMaxTableBlobBufferCount(1);
  EXPECT_EQ(I.FMaxTableBlobBufferCount, 32);
  I.SetTableFilterIndexThreshhold(50);
  // A value out of range is dropped, not clamped: 101 leaves the earlier 50 in both places and
  // does not turn into 100.
  I.SetTableFilterIndexThreshhold(101);
  EXPECT_EQ(I.FTableFilterIndexThreshhold, 50);
  EXPECT_EQ(I.FHandle->FFilterIndexThreshhold, 50);
  I.SetTableMaxReadLockCount(0);
  EXPECT_EQ(I.FTableMaxReadLockCount, 100);
  // The leading dot is added when it is missing, so "dat2" is stored as ".dat2", while ".tb" below
  // keeps the single dot it has.
  I.SetTableDataExtension("dat2");
  EXPECT_EQ(I.FTableDataExtension, ".dat2");
  EXPECT_EQ(I.FHandle->FDataExtension, ".dat2");
  I.SetTableBlobTempExtension(".tb");
  EXPECT_EQ(I.FHandle->FBlobTempExtension, ".tb");
  I.SetEngineType(TEngineType::etServer);
  EXPECT_TRUE(I.FHandle->FIsServer);
  I.SetEngineSignature("SIG");
  EXPECT_EQ(I.FHandle->FSignature, "SIG");

  // Must bring back the defaults on both sides, since a reset of the instance's fields alone would
  // leave the engine object running with the old settings.
  I.Initialize();
  EXPECT_EQ(I.FMaxTableDataBufferSize, 32768);
  EXPECT_EQ(I.FHandle->FMaxDataBufferSize, 32768);
  EXPECT_EQ(I.FHandle->FDataExtension, ".dat");
  EXPECT_FALSE(I.FHandle->FIsServer);
  EXPECT_EQ(I.FHandle->FSignature, DefaultEngineSignature);
}

TEST(EngineInstance, ActivationAndInactiveRule) {
  TQORVELEngineInstance I;
  int Starts = 0, Stops = 0;
  I.FOnStartup = [&](TQORVELEngineInstance& S) { EXPECT_EQ(&S, &I); ++Starts; };
  I.FOnShutdown = [&](TQORVELEngineInstance&) { ++Stops; };
  // Stopping an engine that is not running does nothing, so the shutdown handler stays silent.
  I.SetActive(false);
  EXPECT_EQ(Stops, 0);
  EXPECT_THROW(I.CheckActive(), EDatabaseError);
  I.SetActive(true);
  // The second start changes nothing; Starts would be 2 if the handler ran on each call and not on
  // the change of state.
  I.SetActive(true);
  EXPECT_EQ(Starts, 1);
  EXPECT_TRUE(I.GetActive());
  EXPECT_NO_THROW(I.SetMaxTableDataBufferSize(32768));  // the current value
  EXPECT_NO_THROW(I.SetTableDataExtension("dat"));      // the same after the separator
  try {
    // A real change while active must throw before the field is touched, which is why the port is
    // still 12005 afterwards.
    I.SetServerMainPort(1);
    FAIL();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Cannot perform this operation when the engine is active");
  }
  EXPECT_EQ(I.FServerMainPort, 12005);
  I.SetFilterRecordCounts(false);  // needs no inactive engine
  I.SetActive(false);
  EXPECT_EQ(Stops, 1);
  EXPECT_FALSE(I.GetActive());
}

TEST(EngineInstance, DefaultServerPasswordIsWarnedOfOnceWithoutTheSecret) {
  std::vector<std::string> Messages;
  auto Old = SetEngineWarningHandler([&](const std::string& M) { Messages.push_back(M); });
  TQORVELEngineInstance I;
  I.SetEngineType(TEngineType::etServer);
  I.SetServerMainPort(0);
  I.SetServerAdminPort(0);
  // SetEngineType above has set this flag on the engine object, and it is cleared again so that
  // starting does not act as a server.
  I.FHandle->FIsServer = false;  // no listeners here: only the warning is under test
  I.FEngineType = TEngineType::etServer;
  I.SetActive(true);
  I.SetActive(false);
  I.SetActive(true);
  I.SetActive(false);
  // The handler holds a reference to the local Messages, so the old one goes back before the
  // assertions: a failing ASSERT leaves the test at once and would otherwise leave a dangling
  // handler installed.
  SetEngineWarningHandler(Old);
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0].find("quintbarrow"), std::string::npos);
}

TEST(EngineInstance, SessionListAndNumbers) {
  TQORVELEngineInstance I;
  std::vector<std::string> Closed;
  FakeSession A("Default"), B("Work", true), C("Other");
  for (FakeSession* S : {&A, &B, &C}) {
    S->Log = &Closed;
    I.AddSession(S);
  }
  EXPECT_TRUE(A.Default);
  EXPECT_FALSE(C.Default);
  EXPECT_EQ(I.FindSession("DEFAULT"), &A);
  EXPECT_EQ(I.FindSession(""), &A);
  // The two lookups differ on a missing name: FindSession returns null, GetSessionByName throws.
  EXPECT_EQ(I.FindSession("nope"), nullptr);
  EXPECT_THROW(I.GetSessionByName("nope"), EDatabaseError);
  TStringList Names;
  I.GetSessionNames(Names);
  ASSERT_EQ(Names.Count(), 3);
  EXPECT_EQ(Names.Strings(2), "Other");
  I.CloseAllSessions();
  EXPECT_EQ(Closed, (std::vector<std::string>{"Other", "Default"}));  // last first, acquired left alone
  // Closing does not unregister, so all three sessions are still listed here and removing one
  // leaves two.
  I.RemoveSession(&B);
  EXPECT_EQ(I.GetSessionCount(), 2);

  EXPECT_EQ(I.GetSessionNumber(), 0);
  EXPECT_EQ(I.GetSessionNumber(), 1);
  EXPECT_EQ(I.GetSessionNumber(), 2);
  // A returned number is handed out again before a new one is made. With 0, 1 and 2 taken and 1
  // given back, the next calls yield 1 and then 3; the -1 is ignored.
  I.PutSessionNumber(1);
  I.PutSessionNumber(-1);
  EXPECT_EQ(I.GetSessionNumber(), 1);
  EXPECT_EQ(I.GetSessionNumber(), 3);
}
