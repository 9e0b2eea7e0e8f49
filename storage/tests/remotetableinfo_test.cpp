// A remote table's files are filled from the server's reply instead of from
// disk: the static part (headers, password text, definitions) and the
// variable part (counts and stamps), with every item checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/errors.h"
#include "engine/wire/wiremessage.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

// MakeMessage passes this one digest for both signature arguments, on the client and on the server
// side, so the two ends agree in every test here.
const TMD5Digest Digest = MD5String("RemoteInfo");

// A message starts out the same for either side; the tests then pack into the server's and load
// the result into the client's.
TWireMessage MakeMessage(TWireSide Side) {
  TWireMessage M(Side);
  M.SetSignatureDigests(Digest, Digest);
  return M;
}

// The tests get their reply from a real table that the fixture writes to disk, so the remote
// objects are checked against the same bytes a local open would read.
class TRemoteTableInfoTest : public TTableFileTest {
protected:
  // The server's reply with the data file's static part, built from the
  // bytes of a table on disk; Patch changes them first.
  void Reply(TWireMessage& Client, int32_t FieldCount, const std::function<void(std::vector<uint8_t>&)>& Patch = {}) {
    // Patch alters this copy in memory; the table on disk keeps its good bytes.
    std::vector<uint8_t> Bytes = FileBytes(*Data);
    if (Patch) Patch(Bytes);
    TWireMessage Server = MakeMessage(TWireSide::wsServer);
    Server.SetResultCode(0);
    Server.BeginPack();
    Server.Pack(Bytes.data(), 512);
    Server.PackString("table secret");
    // Definitions of 768 bytes follow the 512-byte header, so P = 2 is taken from offset 512 +
    // 1536 = 2048. Header, password and definitions must be packed in the order the client unpacks
    // them.
    for (int32_t P = 0; P < FieldCount; ++P) Server.Pack(Bytes.data() + 512 + 768 * P, 768);
    Server.EndPack();
    std::vector<uint8_t> Sent(Server.GetSendBuffer(), Server.GetSendBuffer() + Server.SendSize());
    // A fatal assertion in a helper returns from the helper alone; the calling test would go on
    // with a message that was not loaded.
    ASSERT_EQ(Client.LoadMessage(Sent.data(), Sent.size()), woReceived);
    Client.BeginUnpack();
  }
};

TEST_F(TRemoteTableInfoTest, StaticInfoFillsHeaderAndFields) {
  CreateData();
  TWireMessage Client = MakeMessage(TWireSide::wsClient);
  Reply(Client, 3);
  TDataFile Remote(*Settings);
  std::string Password;
  Remote.UnpackStaticTableInfo(Client, Password);
  EXPECT_EQ(Password, "table secret");
  ASSERT_EQ(Remote.GetFieldCount(), 3);
  // Positions count from 1, so 2 is the second field that CreateData adds.
  EXPECT_EQ(Remote.GetFieldDefinitionByPos(2)->FieldName.Str(), "Name");
  EXPECT_EQ(Remote.GetFieldDefinitionByPos(3)->ExpressionTokens, nullptr);
  EXPECT_FALSE(Remote.IsOpen());  // a remote table never opens a file

  // Before 4.16 the server sends no password text.
  TWireMessage Old = MakeMessage(TWireSide::wsClient);
  // The version is set on the receiving message, since the unpacking side decides whether to
  // expect a password. The server message below leaves the password out by hand to match.
  Old.SetPeerVersion(41500);
  TWireMessage Server = MakeMessage(TWireSide::wsServer);
  std::vector<uint8_t> Bytes = FileBytes(*Data);
  Server.SetResultCode(0);
  Server.BeginPack();
  Server.Pack(Bytes.data(), 512);
  for (int32_t P = 0; P < 3; ++P) Server.Pack(Bytes.data() + 512 + 768 * P, 768);
  Server.EndPack();
  ASSERT_EQ(Old.LoadMessage(Server.GetSendBuffer(), static_cast<size_t>(Server.SendSize())), woReceived);
  Old.BeginUnpack();
  // The same object is filled a second time: the earlier password must give way to an empty one,
  // and the count must stay 3 instead of growing to 6.
  Remote.UnpackStaticTableInfo(Old, Password);
  EXPECT_EQ(Password, "");
  EXPECT_EQ(Remote.GetFieldCount(), 3);
}

TEST_F(TRemoteTableInfoTest, DamagedStaticInfoIsRefused) {
  CreateData();
  // CreateData makes records of 56 bytes, so a field at offset 60 begins behind the record's end.
  const uint16_t TooMany = 2000, FarOffset = 60;
  const struct {
    const char* Name;
    // With 2 sent, the header still counts 3, so unpacking runs out of bytes at the third
    // definition.
    int32_t FieldsSent;
    std::function<void(std::vector<uint8_t>&)> Patch;
    uint16_t Code;
  } Cases[] = {
      {"field count over the limit", 3, [&](auto& B) { std::memcpy(B.data() + 47, &TooMany, 2); },
       QORVEL_HEADERCORRUPT},
      {"field outside the record", 3, [&](auto& B) { std::memcpy(B.data() + 512 + 172, &FarOffset, 2); },
       QORVEL_HEADERCORRUPT},
      {"fewer definitions than the count", 2, {}, QORVEL_UNCOMPRESS},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TWireMessage Client = MakeMessage(TWireSide::wsClient);
    Reply(Client, C.FieldsSent, C.Patch);
    TDataFile Remote(*Settings);
    std::string Password;
    // Each case has a message and a remote file of its own, so no state carries over from the case
    // before.
    EXPECT_EQ(ErrorOf([&] { Remote.UnpackStaticTableInfo(Client, Password); }), C.Code);
    // A refused reply leaves no definitions behind, even in the last case, where two whole ones
    // had arrived.
    EXPECT_EQ(Remote.GetFieldDefinitionByPos(1), nullptr);
  }
}

TEST_F(TRemoteTableInfoTest, IndexAndBlobParts) {
  CreateData();
  Index->CreateFile();
  Index->SetIndexDefinition(0, TIndexFile::AutoPrimaryIndex());
  Index->WriteHeader(true);
  Index->WriteIndexes(true);
  Blob->CreateFile();
  Blob->WriteHeader(true);
  std::vector<uint8_t> IndexBytes = FileBytes(*Index), BlobBytes = FileBytes(*Blob);
  // No secondary indexes is the good case; 31 is one more than the 30 allowed.
  for (uint8_t IndexCount : {uint8_t{0}, uint8_t{31}}) {
    SCOPED_TRACE(int{IndexCount});
    IndexBytes[33] = IndexCount;  // a damaged count would read past the slots
    TWireMessage Server = MakeMessage(TWireSide::wsServer);
    Server.SetResultCode(0);
    Server.BeginPack();
    Server.Pack(IndexBytes.data(), 512);
    // Slot 0 is the primary index, so the loop includes its upper bound: a count of 0 sends one
    // slot and a count of 31 is capped to slots 0 to 30. The last slot, 31, follows on its own in
    // both cases.
    for (int32_t S = 0; S <= std::min<int32_t>(IndexCount, 30); ++S) Server.Pack(IndexBytes.data() + 512 + 768 * S, 768);
    Server.Pack(IndexBytes.data() + 512 + 768 * 31, 768);
    Server.Pack(BlobBytes.data(), 512);
    Server.EndPack();
    TWireMessage Client = MakeMessage(TWireSide::wsClient);
    ASSERT_EQ(Client.LoadMessage(Server.GetSendBuffer(), static_cast<size_t>(Server.SendSize())), woReceived);
    Client.BeginUnpack();
    TIndexFile RemoteIndex(*Settings, *Data);
    TBlobFile RemoteBlob(*Settings, *Data);
    // The refused index part ends this round, as the BLOB header behind it in the message can't be
    // reached in order.
    if (IndexCount == 31) {
      EXPECT_EQ(ErrorOf([&] { RemoteIndex.UnpackStaticTableInfo(Client); }), QORVEL_HEADERCORRUPT);
      continue;
    }
    RemoteIndex.UnpackStaticTableInfo(Client);
    // Both parts come from one message, so the index file must have consumed exactly its own share
    // before the BLOB header is read.
    RemoteBlob.UnpackStaticTableInfo(Client);
    EXPECT_EQ(RemoteIndex.GetIndexCount(), 0);
    EXPECT_EQ(RemoteIndex.GetIndexDefinition(0).KeyUnique, TIndexFile::AutoPrimaryIndex().KeyUnique);
    EXPECT_EQ(RemoteBlob.GetNextFreeBlockNumber(), Blob->GetNextFreeBlockNumber());
  }
}

// CreateData is not called here, so the values checked at the end come from the message and not
// from a table on disk.
TEST_F(TRemoteTableInfoTest, VariableInfo) {
  TWireMessage Server = MakeMessage(TWireSide::wsServer);
  Server.SetResultCode(0);
  Server.BeginPack();
  // The first value comes back one higher from GetNextEndingRecord: 41 gives 42. The record count
  // is a separate value, 40, packed last.
  Server.PackValue<int32_t>(41);
  Server.PackValue<int32_t>(7);
  Server.PackValue<double>(46000.5);
  Server.PackValue<int32_t>(40);
  Server.EndPack();
  TWireMessage Client = MakeMessage(TWireSide::wsClient);
  ASSERT_EQ(Client.LoadMessage(Server.GetSendBuffer(), static_cast<size_t>(Server.SendSize())), woReceived);
  Client.BeginUnpack();
  Data->UnpackVariableTableInfo(Client);
  EXPECT_EQ(Data->GetNextEndingRecord(), 42);
  EXPECT_EQ(Data->GetLastAutoIncID(), 7);
  EXPECT_EQ(Data->GetLastUpdated(), 46000.5);
  EXPECT_EQ(Data->GetRecordCount(), 40);
  // The limits are checked when the values are set directly too, not just when they are unpacked.
  EXPECT_EQ(ErrorOf([&] { Data->SetVariableTableInfo(-1, 0, 0, 0); }), QORVEL_HEADERCORRUPT);
}

}  // namespace
}  // namespace qorvel
