// The remote road of the table stream: the stream travels whole in one
// request or reply, with the mode and flags a server of its version reads.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

// The scripted server brings helpers that these tests do not all use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop

#include "foundation/platform.h"

namespace qorvel {
namespace {

class RemoteStreamTest : public RemoteCursorFixture {
protected:
  // Serves the opening, answers Code with Reply and keeps its items.
  void Serve(uint16_t Code, std::promise<TItems>& Sent, std::function<void(TWireMessage&)> Reply,
             int64_t Version = WireEngineVersion) {
    StartServer(
        [&Sent, Code, Reply](TPeer& P, int) {
          P.AcceptOpen();
          TItems Rest;
          int Next = 0;
          while ((Next = P.NextOnCursor(Rest)) > 0 && Next != Code) P.Reply(0);
          EXPECT_EQ(Next, Code);
          Sent.set_value(Rest);
          P.Reply(0, Reply);
          while (P.NextOnCursor(Rest) > 0) P.Reply(0);
        },
        1, Version);
  }
  void CheckLoad(int64_t Version, size_t ExpectedItems);
  static std::vector<uint8_t> Bytes(const std::string& S) { return std::vector<uint8_t>(S.begin(), S.end()); }
};

TEST_F(RemoteStreamTest, SaveReceivesTheStreamWhole) {
  std::promise<TItems> Sent;
  Serve(REQUEST_SAVETOSTREAM, Sent, [](TWireMessage& M) {
    M.PackValue<int32_t>(5);
    M.Pack("abcde", 5);
    PackState(M, StateAt(2));
  });
  TDataCursor* C = OpenCursor();
  void* Buffer = nullptr;
  int32_t Size = 0;
  C->SaveToStream(Buffer, Size, 1, true);
  ASSERT_EQ(Size, 5);
  EXPECT_EQ(std::string(static_cast<const char*>(Buffer), 5), "abcde");
  ResizeBuffer(0, Buffer, Size, true);
  const TItems Items = Sent.get_future().get();
  // Bookmark, BOF, EOF, mode, progress.
  ASSERT_EQ(Items.size(), 5u);
  EXPECT_EQ(Items[0].size(), size_t(PrimaryKeySize));
  EXPECT_EQ(Items[3], std::vector<uint8_t>{1});
  EXPECT_EQ(Items[4], std::vector<uint8_t>{1});
  C->CloseCursor(false);
}

// A size beyond the reply's bytes is refused before anything is allocated
// by it, and drops the connection (the close reconnects).
TEST_F(RemoteStreamTest, ASaveReplyLongerThanItsBytesIsRefused) {
  StartServer(
      [](TPeer& P, int I) {
        TItems Rest;
        if (I == 0) {
          P.AcceptOpen();
          int Code = 0;
          while ((Code = P.NextOnCursor(Rest)) > 0 && Code != REQUEST_SAVETOSTREAM) P.Reply(0);
          P.Reply(0, [](TWireMessage& M) {
            M.PackValue<int32_t>(1 << 30);
            M.Pack("abcde", 5);
          });
          return;
        }
        EXPECT_EQ(P.Next(), REQUEST_RECONNECT);
        P.Reply(0);
        while (P.NextOnCursor(Rest) > 0) P.Reply(0);
      },
      2);
  TDataCursor* C = OpenCursor();
  void* Buffer = nullptr;
  int32_t Size = 0;
  EXPECT_EQ(ErrorOf([&] { C->SaveToStream(Buffer, Size, 0, false); }), QORVEL_UNCOMPRESS);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Size, 0);
  C->CloseCursor(false);
}

// Bookmark, BOF, EOF, size, bytes, then mode, progress and cache-error
// flag (a server before 4.17 reads the progress flag alone).
void RemoteStreamTest::CheckLoad(int64_t Version, size_t ExpectedItems) {
  std::promise<TItems> Sent;
  Serve(REQUEST_LOADFROMSTREAM, Sent, [](TWireMessage& M) { PackState(M, StateAt(3)); }, Version);
  TDataCursor* C = OpenCursor();
  std::vector<uint16_t> Progress;
  C->SetProgressCallback(&Progress, [](void* Data, uint16_t Percent) {
    static_cast<std::vector<uint16_t>*>(Data)->push_back(Percent);
  });
  // Nothing to load sends nothing and reports the end.
  C->LoadFromStream(nullptr, 0, 2, true, true);
  EXPECT_EQ(Progress, std::vector<uint16_t>{100});
  C->LoadFromStream("stream", 6, 2, true, true);
  const TItems Items = Sent.get_future().get();
  ASSERT_EQ(Items.size(), ExpectedItems);
  EXPECT_EQ(Items[3], Bytes(std::string("\x06\x00\x00\x00", 4)));
  EXPECT_EQ(Items[4], Bytes("stream"));
  if (ExpectedItems == 8) {
    EXPECT_EQ(Items[5], std::vector<uint8_t>{2});
    EXPECT_EQ(Items[7], std::vector<uint8_t>{1});
  }
  C->CloseCursor(false);
}

TEST_F(RemoteStreamTest, LoadSendsTheStreamWithItsFlags) { CheckLoad(WireEngineVersion, 8); }
TEST_F(RemoteStreamTest, AnOlderServerIsSentNoModeNorCacheErrorFlag) { CheckLoad(41600, 6); }

// A record the server cannot apply comes back as a callback: the client's
// cache-error callback sees it and its answer goes to the server.
TEST_F(RemoteStreamTest, TheServersCacheErrorReachesTheCallbackAndItsAnswerGoesBack) {
  std::promise<TItems> Answer;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    int Code = 0;
    while ((Code = P.NextOnCursor(Rest)) > 0 && Code != REQUEST_LOADFROMSTREAM) P.Reply(0);
    EXPECT_EQ(Code, REQUEST_LOADFROMSTREAM);
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(8);
      const std::vector<uint8_t> New = Record(0x22), Old = Record(0x33);
      M.Pack(New.data(), int32_t(New.size()));
      M.Pack(Old.data(), int32_t(Old.size()));
      M.PackValue<int32_t>(17);
      M.PackValue<uint8_t>(1);
      M.PackBoolean(true);
      M.PackException(EQORVELEngineError(QORVEL_KEYORRECDELETED));
    });
    EXPECT_EQ(P.Next(), int(REQUEST_CALLBACKRESPONSE));
    Answer.set_value(P.Items());
    P.Reply(0, [](TWireMessage& M) { PackState(M, StateAt(3)); });
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  struct TSeen {
    int32_t Number = 0;
    uint8_t Operation = 0, Old = 0;
    bool Retrying = false;
    uint16_t Code = 0;
  } Seen;
  C->SetCacheErrorCallback(&Seen, [](void* Data, int32_t Number, uint16_t, uint8_t*, uint8_t* Old,
                                     const std::exception& E, uint8_t Operation, bool Retrying, uint8_t& Response) {
    auto& S = *static_cast<TSeen*>(Data);
    S = {Number, Operation, Old[30], Retrying, 0};
    if (const auto* Engine = dynamic_cast<const EQORVELEngineError*>(&E)) S.Code = Engine->ErrorCode;
    Response = 2;
  });
  C->LoadFromStream("stream", 6, 2, false, true);
  EXPECT_EQ(Seen.Number, 17);
  EXPECT_EQ(Seen.Operation, 1);
  EXPECT_EQ(Seen.Old, 0x33);
  EXPECT_TRUE(Seen.Retrying);
  // The error carries the callback's code, with the server's texts.
  EXPECT_EQ(Seen.Code, QORVEL_REMOTECALLBACK);
  EXPECT_EQ(Answer.get_future().get(), TItems{std::vector<uint8_t>{2}});
  C->CloseCursor(false);
}

}  // namespace
}  // namespace qorvel
