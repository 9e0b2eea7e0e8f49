// The remote road of record blocks against a scripted server: the items an
// add and a delete carry (a BLOB's descriptor with zeros where this
// process's address stands, then the value), and the counts, records and
// bookmark their replies bring back.
#include <future>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop

namespace qorvel {
namespace {

// Plays both ends of the client's block requests. The scripted server stores the items of the add
// and the delete, and answers with filler bytes that differ from the ones sent, so what the
// caller's buffers hold afterwards must have come from the reply. The test opens the cursor, adds,
// then deletes; the delete ends the recording and hands the log over through a promise, which the
// test reads after both calls have returned.
class RemoteRecordBlocksTest : public RemoteCursorFixture {};

TEST_F(RemoteRecordBlocksTest, BlocksSendTheirItemsAndTakeTheResults) {
  std::promise<std::vector<std::pair<int, TItems>>> Seen;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    std::vector<std::pair<int, TItems>> All;
    TItems Rest;
    // Other requests on the cursor get an empty success reply and are not logged, so the positions
    // in All depend on the add and the delete alone.
    for (int Code; (Code = P.NextOnCursor(Rest)) > 0;) {
      if (Code == REQUEST_ADDRECORDBLOCK) {
        All.emplace_back(Code, Rest);
        P.Reply(0, [](TWireMessage& M) {
          PackState(M, StateAt(2));
          M.PackValue<int32_t>(1);
          std::vector<uint8_t> R = Record(0x22);
          M.Pack(R.data(), int32_t(R.size()));
          const std::vector<uint8_t> Bookmark(PrimaryKeySize, 0x44);
          M.Pack(Bookmark.data(), int32_t(Bookmark.size()));
        });
      } else if (Code == REQUEST_DELETERECORDBLOCK) {
        All.emplace_back(Code, Rest);
        P.Reply(0, [](TWireMessage& M) {
          PackState(M, StateAt(0));
          M.PackValue<int32_t>(1);
          std::vector<uint8_t> Both = Record(0x55);
          const std::vector<uint8_t> Second = Record(0x66);
          Both.insert(Both.end(), Second.begin(), Second.end());
          M.Pack(Both.data(), int32_t(Both.size()));
        });
        // Leaving the loop here fulfils the promise while the connection is still up; the loop
        // after it answers what closing the cursor sends.
        break;
      } else {
        P.Reply(0);
      }
    }
    Seen.set_value(All);
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  ASSERT_EQ(C->GetParamRecordSize(), 5 + 12 + TDataCursor::BlobParamDescriptorSize);
  const std::string Value = "hello";
  std::vector<uint8_t> Params(C->GetParamRecordSize(), 0);
  Params[0] = 1;
  Params[1] = 7;
  Params[5] = 1;
  Params[6] = 'x';
  // The descriptor starts at 17, after 5 bytes for ID and 12 for Name: flag at 17, length in 18 to
  // 21, address from 22.
  Params[17] = 1;
  const int32_t Length = int32_t(Value.size());
  std::memcpy(&Params[18], &Length, 4);
  const char* Address = Value.data();
  std::memcpy(&Params[22], &Address, sizeof(Address));
  std::vector<uint8_t> Rec = Record(0x11), Bookmark(PrimaryKeySize, 0x33);
  int32_t Added = 0;
  C->AddRecordBlock(Added, Params.data(), Rec.data(), Bookmark.data());
  EXPECT_EQ(Added, 1);
  EXPECT_EQ(Rec, Record(0x22));
  EXPECT_EQ(Bookmark, std::vector<uint8_t>(PrimaryKeySize, 0x44));
  EXPECT_EQ(C->GetRecordNumber(), 2);  // the reply's state

  std::vector<uint8_t> Records = Record(0x01), Bookmarks(2 * PrimaryKeySize, 0x09);
  const std::vector<uint8_t> Second = Record(0x02);
  Records.insert(Records.end(), Second.begin(), Second.end());
  int32_t Deleted = 0;
  C->DeleteRecordBlock(2, Deleted, Records.data(), Bookmarks.data());
  EXPECT_EQ(Deleted, 1);
  EXPECT_EQ(std::vector<uint8_t>(Records.begin() + RecordSize, Records.end()), Record(0x66));

  const auto All = Seen.get_future().get();
  ASSERT_EQ(All.size(), 2u);
  const TItems& A = All[0].second;
  // Six items: the record, the bookmark, one per parameter field (5, 12 and 13 bytes), and last
  // the five bytes of the BLOB value.
  ASSERT_EQ(A.size(), 6u);
  EXPECT_EQ(A[0], Record(0x11));
  EXPECT_EQ(A[1], std::vector<uint8_t>(PrimaryKeySize, 0x33));
  EXPECT_EQ(A[2], std::vector<uint8_t>(Params.begin(), Params.begin() + 5));
  EXPECT_EQ(A[3], std::vector<uint8_t>(Params.begin() + 5, Params.begin() + 17));
  // The descriptor: the flag, the length, and zeros in the address slot.
  EXPECT_EQ(A[4], (std::vector<uint8_t>{1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(A[5], std::vector<uint8_t>(Value.begin(), Value.end()));
  const TItems& D = All[1].second;
  ASSERT_EQ(D.size(), 3u);
  // The record count travels as a 4-byte integer with the low byte first.
  EXPECT_EQ(D[0], (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(D[1].size(), 2u * RecordSize);
  EXPECT_EQ(D[2], Bookmarks);
}

}  // namespace
}  // namespace qorvel
