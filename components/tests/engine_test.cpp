/*
 * Checks that engine components are views of one shared engine instance, so a setting made through
 * one is read back through another. Activation requested during loading waits until loading ends,
 * and some settings are refused once the engine is active. The literal helpers are static and need
 * no running engine.
 */
#include "components/engine.h"

#include <gtest/gtest.h>

#include "host/datetime.h"
#include "host/sysutils.h"

using namespace qorvel;

namespace {

// The engine instance is process-wide: each test leaves it as it found it.
struct EngineComponentTest : ::testing::Test {
  void TearDown() override {
    EngineInstance()->SetActive(false);
    EngineInstance()->Initialize();
  }
};

}  // namespace

TEST_F(EngineComponentTest, ComponentsShareTheInstanceSettings) {
  TQORVELEngine A, B;
  A.SetMaxTableDataBufferSize(100000);
  EXPECT_EQ(B.MaxTableDataBufferSize(), 100000);
  B.SetTableIndexExtension("ix");
  // The missing leading dot is added when the extension is set.
  EXPECT_EQ(A.TableIndexExtension(), ".ix");
  A.SetEngineVersion("9");
  // Setting the version has no effect; the built-in one is still reported.
  EXPECT_EQ(A.EngineVersion(), "4.43 Build 1");
}

TEST_F(EngineComponentTest, StreamedActiveAppliesAfterLoading) {
  const int Before = TQORVELEngine::EngineComponentCount();
  {
    TQORVELEngine E;
    EXPECT_EQ(TQORVELEngine::EngineComponentCount(), Before + 1);
    E.BeginLoading();
    E.SetActive(true);
    EXPECT_FALSE(E.Active());
    E.SetMaxTableBlobBufferCount(64);  // the engine is inactive while loading
    E.EndLoading();
    EXPECT_TRUE(E.Active());
    EXPECT_THROW(E.SetServerMainPort(1), EDatabaseError);
  }
  EXPECT_EQ(TQORVELEngine::EngineComponentCount(), Before);
  // Only meaningful if no other component existed beforehand, since one still alive would keep the
  // engine running.
  if (Before == 0) {
    EXPECT_FALSE(EngineInstance()->GetActive());  // the last one stops the engine
  }
}

TEST_F(EngineComponentTest, LiteralHelpers) {
  EXPECT_EQ(TQORVELEngine::QuotedSQLStr("It's"), "'It''s'");
  // A carriage return cannot stay inside the quotes, so the literal is closed, #13 joined on and a
  // new one opened.
  EXPECT_EQ(TQORVELEngine::QuotedSQLStr("a\rb"), "'a'+#13+'b'");
  EXPECT_EQ(TQORVELEngine::TimeToAnsiStr(EncodeTime(13, 5, 0, 0), true), "13:05");
  EXPECT_EQ(TQORVELEngine::DateToAnsiStr(EncodeDate(2024, 3, 2)), "2024-03-02");
  EXPECT_TRUE(TQORVELEngine::AnsiStrToBoolean("TRUE"));
  EXPECT_THROW(TQORVELEngine::AnsiStrToDate("03/02/2024"), EConvertError);
}
