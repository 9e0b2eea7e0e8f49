// The remote forms of optimize, copy and empty against a scripted server:
// the items each request carries and the cursor state their replies bring.
#include <gtest/gtest.h>

// The fixture's helpers serve the cursor's own remote tests; not every one is used here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop

namespace qorvel {
namespace {

std::string Text(const std::vector<uint8_t>& Item) { return std::string(Item.begin(), Item.end()); }

class RemoteMaintenanceTest : public RemoteCursorFixture {
protected:
  // Empty, copy and optimize against a server of Version.
  void Run(int64_t Version) {
    std::promise<std::vector<TItems>> Seen;
    StartServer(
        [&](TPeer& P, int) {
          P.AcceptOpen();
          std::vector<TItems> All;
          TItems Rest;
          for (int Code; (Code = P.NextOnCursor(Rest)) > 0;) {
            Rest.insert(Rest.begin(), std::vector<uint8_t>{uint8_t(Code & 0xFF), uint8_t(Code >> 8)});
            All.push_back(Rest);
            if (Code == REQUEST_EMPTYTABLE || Code == REQUEST_COPYTABLE)
              P.Reply(0, [](TWireMessage& M) { PackState(M, StateAt(0)); });
            else
              P.Reply(0);
            if (Code == REQUEST_OPTIMIZETABLE) break;
          }
          Seen.set_value(All);
          while (P.NextOnCursor(Rest) > 0) P.Reply(0);
        },
        1, Version);
    TDataCursor* C = OpenCursor(true);
    C->EmptyTable();
    EXPECT_EQ(C->GetRecordCount(), 3);  // the reply's state
    C->CopyTable("Archive", "old customers", false, true, true);
    C->CloseCursor(false);
    EXPECT_EQ(C->OptimizeTable("ByName", true, true), 0);
    const std::vector<TItems> All = Seen.get_future().get();
    ASSERT_EQ(All.size(), 4u);
    auto Code = [](const TItems& I) { return int(I[0][0] | I[0][1] << 8); };
    EXPECT_EQ(Code(All[0]), REQUEST_EMPTYTABLE);
    EXPECT_EQ(All[0].size(), 1u);
    EXPECT_EQ(Code(All[1]), REQUEST_COPYTABLE);
    ASSERT_EQ(All[1].size(), Version >= 43500 ? 6u : 5u);
    EXPECT_EQ(Text(All[1][1]), "Archive");
    EXPECT_EQ(Text(All[1][2]), "old customers");
    EXPECT_EQ(All[1][3], std::vector<uint8_t>{0});
    EXPECT_EQ(All[1][4], std::vector<uint8_t>{1});
    if (Version >= 43500) {
      EXPECT_EQ(All[1][5], std::vector<uint8_t>{1});
    }
    EXPECT_EQ(Code(All[2]), REQUEST_CLOSECURSOR);
    EXPECT_EQ(Code(All[3]), REQUEST_OPTIMIZETABLE);
    ASSERT_EQ(All[3].size(), 5u);
    EXPECT_EQ(Text(All[3][1]), "customer");
    EXPECT_EQ(Text(All[3][2]), "ByName");
    EXPECT_EQ(All[3][3], std::vector<uint8_t>{1});
    EXPECT_EQ(All[3][4], std::vector<uint8_t>{1});
  }
};

TEST_F(RemoteMaintenanceTest, RequestsCarryTheirItemsAndTakeTheCursorState) { Run(WireEngineVersion); }

// The copy-data flag travels only to servers of 4.35 and later.
TEST_F(RemoteMaintenanceTest, OlderServersGetNoCopyDataFlag) { Run(43400); }

TEST_F(RemoteMaintenanceTest, ServerErrorsAreRaised) {
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    while (P.NextOnCursor(Rest) > 0)
      P.Reply(QORVEL_NEEDEXCLACCESS, [](TWireMessage& M) { M.PackErrorItems(TWireErrorInfo{}); });
  });
  TDataCursor* C = OpenCursor(true);
  EXPECT_EQ(ErrorOf([&] { C->EmptyTable(); }), QORVEL_NEEDEXCLACCESS);
  EXPECT_EQ(ErrorOf([&] { C->CopyTable("", "copy", true, false, true); }), QORVEL_NEEDEXCLACCESS);
}

}  // namespace
}  // namespace qorvel
