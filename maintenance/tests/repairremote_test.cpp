// The remote road of verify and repair: one request with the table name and
// the flags (recovery of deleted records never travels), the server's log
// lines and stepped progress answered while it waits, and its answer.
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

class RemoteRepairTest : public RemoteCursorFixture {};

TEST_F(RemoteRepairTest, RepairTravelsAsOneRequestWithItsCallbacks) {
  std::promise<TItems> Sent;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    int Code = 0;
    while ((Code = P.NextOnCursor(Rest)) > 0 && Code != REQUEST_REPAIRTABLE) P.Reply(0);
    EXPECT_EQ(Code, REQUEST_REPAIRTABLE);
    Sent.set_value(Rest);
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(4);
      M.PackString("Verifying headers");
      M.PackValue<uint16_t>(0);
    });
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(5);
      M.PackString("Invalid total record count of 7");
    });
    P.Reply(0, [](TWireMessage& M) { M.PackBoolean(false); });
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor(true);
  C->CloseCursor(false);
  TRemoteLog Log;
  C->SetLogCallback(&Log, OnLine);
  C->SetSteppedProgressCallback(&Log, OnStep);
  EXPECT_FALSE(C->RepairTable(true, false, true, true, false, true));
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Verifying headers 0", "log Invalid total record count of 7"}));
  const TItems Items = Sent.get_future().get();
  ASSERT_EQ(Items.size(), 6u);
  EXPECT_EQ(std::string(Items[0].begin(), Items[0].end()), "customer");
  std::vector<uint8_t> Flags;
  for (size_t I = 1; I < Items.size(); ++I) {
    ASSERT_EQ(Items[I].size(), 1u);
    Flags.push_back(Items[I][0]);
  }
  // Verify only, fix signatures, send progress, send log, force rebuild.
  EXPECT_EQ(Flags, (std::vector<uint8_t>{1, 0, 1, 1, 0}));
}

}  // namespace
}  // namespace qorvel
