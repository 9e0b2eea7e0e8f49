// The remote road of the upgrade: one request with the table name and the
// two flags, the server's log lines and stepped progress answered while it
// waits, and an empty answer.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

// The scripted server brings helpers that these tests do not all use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop

namespace qorvel {
namespace {

struct TRemoteLog {
  std::vector<std::string> Lines;
};
void OnLine(void* Data, const std::string& Line) { static_cast<TRemoteLog*>(Data)->Lines.push_back("log " + Line); }
void OnStep(void* Data, const std::string& Step, uint16_t Percent) {
  static_cast<TRemoteLog*>(Data)->Lines.push_back(Step + " " + std::to_string(Percent));
}

class RemoteUpgradeTest : public RemoteCursorFixture {};

TEST_F(RemoteUpgradeTest, UpgradeTravelsAsOneRequestWithItsCallbacks) {
  std::promise<TItems> Sent;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    int Code = 0;
    while ((Code = P.NextOnCursor(Rest)) > 0 && Code != REQUEST_UPGRADETABLE) P.Reply(0);
    EXPECT_EQ(Code, REQUEST_UPGRADETABLE);
    Sent.set_value(Rest);
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(4);
      M.PackString("Upgrading records for customer");
      M.PackValue<uint16_t>(100);
    });
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(5);
      M.PackString("3 records of customer upgraded to latest table version 4.00");
    });
    P.Reply(0);
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor(true);
  C->CloseCursor(false);
  TRemoteLog Log;
  C->SetLogCallback(&Log, OnLine);
  C->SetSteppedProgressCallback(&Log, OnStep);
  C->UpgradeTable(true, false);
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Upgrading records for customer 100",
                                                 "log 3 records of customer upgraded to latest table version 4.00"}));
  const TItems Items = Sent.get_future().get();
  ASSERT_EQ(Items.size(), 3u);
  EXPECT_EQ(std::string(Items[0].begin(), Items[0].end()), "customer");
  ASSERT_EQ(Items[1].size(), 1u);
  ASSERT_EQ(Items[2].size(), 1u);
  EXPECT_EQ(Items[1][0], 1);  // progress
  EXPECT_EQ(Items[2][0], 0);  // log
}

}  // namespace
}  // namespace qorvel
