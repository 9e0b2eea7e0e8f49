// The remote road of alter table: one request carrying every argument in
// its order, the server's data-lost question answered by the client's
// callback while it waits, and the server's error raised on the client.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

// The scripted server brings helpers that these tests do not all use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop
#include "storage/tests/databasefixture.h"

namespace qorvel {
namespace {

class RemoteAlterTest : public RemoteCursorFixture {
protected:
  // Alters "customer" to an integer and a string field under the automatic
  // primary index, asking the server for its data-lost questions.
  void Alter(TDataCursor& C) {
    TFieldDefinition Fields[2] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 0),
                                  MakeTableField(7, "Name", QORVEL_STRING, 21, 0)};
    Fields[1].Length = 20;
    std::vector<TIndexDefinition> Indexes(IndexSlotCount);
    C.AlterTable(0x0409, 4, 5, false, "", "altered", 2045, 513, -1, nullptr, {}, {}, true, false, true, 2, Fields, 0,
                 Indexes);
  }
};

struct TAsked {
  std::vector<std::pair<uint8_t, std::string>> Losses;
};

TEST_F(RemoteAlterTest, AlterTravelsAsOneRequestAndItsQuestionsAreAnswered) {
  std::promise<TItems> Sent;
  std::promise<TItems> Answer;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    int Code = 0;
    while ((Code = P.NextOnCursor(Rest)) > 0 && Code != REQUEST_ALTERTABLE) P.Reply(0);
    EXPECT_EQ(Code, REQUEST_ALTERTABLE);
    Sent.set_value(Rest);
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(6);
      M.PackValue<uint8_t>(dlKeyViolation);
      M.PackString("ByName");
      M.PackBoolean(true);
      M.PackBoolean(false);
    });
    EXPECT_EQ(P.Next(), REQUEST_CALLBACKRESPONSE);
    Answer.set_value(P.Items());
    P.Reply(0);
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor(true);
  C->CloseCursor(false);
  TAsked Asked;
  C->SetDataLostCallback(&Asked, [](void* Data, uint8_t Cause, const std::string& Context, bool& Continue, bool&) {
    static_cast<TAsked*>(Data)->Losses.emplace_back(Cause, Context);
    Continue = false;
  });
  Alter(*C);
  ASSERT_EQ(Asked.Losses.size(), 1u);
  EXPECT_EQ(Asked.Losses[0].first, dlKeyViolation);
  EXPECT_EQ(Asked.Losses[0].second, "ByName");
  const TItems Reply = Answer.get_future().get();
  ASSERT_EQ(Reply.size(), 2u);
  EXPECT_EQ(Reply[0], std::vector<uint8_t>{0});  // stop
  EXPECT_EQ(Reply[1], std::vector<uint8_t>{0});

  const TItems Items = Sent.get_future().get();
  ASSERT_GE(Items.size(), 16u);
  auto Int = [](const std::vector<uint8_t>& Item) {
    int32_t V = 0;
    std::memcpy(&V, Item.data(), std::min<size_t>(4, Item.size()));
    return V;
  };
  EXPECT_EQ(std::string(Items[0].begin(), Items[0].end()), "customer");
  EXPECT_EQ(Int(Items[1]), 0x0409);
  EXPECT_EQ(Items[2].size(), 2u);
  EXPECT_EQ(Int(Items[2]), 4);
  EXPECT_EQ(Int(Items[3]), 5);
  EXPECT_EQ(Items[4], std::vector<uint8_t>{0});
  EXPECT_EQ(std::string(Items[6].begin(), Items[6].end()), "altered");
  // Sizes travel rounded up to a multiple of 8.
  EXPECT_EQ(Int(Items[7]), 2048);
  EXPECT_EQ(Int(Items[8]), 520);
  EXPECT_EQ(Int(Items[9]), -1);
  // From the end: the text slot, the primary index, their count, the two
  // fields, their count, then the data-lost, progress and backup flags.
  const size_t N = Items.size();
  EXPECT_EQ(Items[N - 1].size(), 768u);
  EXPECT_EQ(Items[N - 2].size(), 768u);
  EXPECT_EQ(Items[N - 3], std::vector<uint8_t>{0});
  EXPECT_EQ(Items[N - 4].size(), 768u);
  EXPECT_EQ(Items[N - 5].size(), 768u);
  EXPECT_EQ(Items[N - 6].size(), 2u);
  EXPECT_EQ(Int(Items[N - 6]), 2);
  EXPECT_EQ(Items[N - 7], std::vector<uint8_t>{1});
  EXPECT_EQ(Items[N - 8], std::vector<uint8_t>{0});
  EXPECT_EQ(Items[N - 9], std::vector<uint8_t>{1});
}

TEST_F(RemoteAlterTest, TheServersErrorIsRaisedOnTheClient) {
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    int Code = 0;
    while ((Code = P.NextOnCursor(Rest)) > 0 && Code != REQUEST_ALTERTABLE) P.Reply(0);
    P.Reply(QORVEL_KEYVIOL, [](TWireMessage& M) { M.PackErrorItems(TWireErrorInfo{}); });
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor(true);
  C->CloseCursor(false);
  try {
    Alter(*C);
    ADD_FAILURE() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_KEYVIOL);
  }
}

}  // namespace
}  // namespace qorvel
