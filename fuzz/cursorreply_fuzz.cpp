// Feeds arbitrary bytes to a remote cursor as a server's replies: the reply
// of an open (static table information, cursor state and index position),
// a saved batch of next-record groups, and a record block. A malformed reply
// must raise an engine error, never crash, hang or write past a buffer.
//
// Input: the first byte chooses the reader; the rest is a list of items,
// each one length byte (0xFE a 512-byte header, 0xFF a 768-byte definition,
// else that many bytes) followed by that many bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"

using namespace qorvel;

namespace {

void PackItems(TWireMessage& Server, const uint8_t* Data, size_t Size) {
  size_t Pos = 0;
  while (Pos < Size) {
    const size_t Want = Data[Pos] == 0xFE ? 512 : Data[Pos] == 0xFF ? 768 : Data[Pos];
    ++Pos;
    const size_t Take = Want < Size - Pos ? Want : Size - Pos;
    Server.Pack(Data + Pos, static_cast<int32_t>(Take));
    Pos += Take;
  }
}

// Loads a reply into the session as if the server had sent it.
bool Deliver(TDataSession& Session, const std::vector<uint8_t>& Fixed, const uint8_t* Data, size_t Size) {
  TWireMessage Server(TWireSide::wsServer);
  Server.SetResultCode(0);
  Server.BeginPack();
  PackItems(Server, Fixed.data(), Fixed.size());
  PackItems(Server, Data, Size);
  Server.EndPack();
  if (Session.Wire().LoadMessage(Server.GetSendBuffer(), static_cast<size_t>(Server.SendSize())) != woReceived)
    return false;
  Session.Wire().BeginUnpack();
  return true;
}

void Item(std::vector<uint8_t>& Out, const void* Bytes, size_t Size) {
  Out.push_back(Size == 512 ? 0xFE : Size == 768 ? 0xFF : uint8_t(Size));
  const auto* P = static_cast<const uint8_t*>(Bytes);
  Out.insert(Out.end(), P, P + Size);
}
template <typename T>
void Value(std::vector<uint8_t>& Out, T V) {
  Item(Out, &V, sizeof V);
}

// A well-formed open reply of a table with one integer field and its
// primary index, in the item encoding above.
std::vector<uint8_t> OpenReply() {
  std::vector<uint8_t> Out;
  Value<uint8_t>(Out, 0);
  Value<uint8_t>(Out, 0);
  uint8_t Bytes[768] = {};
  TDataHeader H;
  H.VersionNum = 6;
  H.NextEndingRecord = 1;
  H.RecordLength = 30;
  H.FieldCount = 1;
  StoreRecord(H, Bytes);
  Item(Out, Bytes, 512);
  Item(Out, "", 0);
  TFieldDefinition F;
  F.FieldNum = 1;
  F.FieldName = "ID";
  F.DataType = QORVEL_INTEGER;
  F.DataSize = 4;
  F.Offset = 25;
  StoreFieldDefinition(F, Bytes);
  Item(Out, Bytes, 768);
  TIndexHeader I;
  I.NextEndingPage = 1;
  std::memset(Bytes, 0, sizeof Bytes);
  StoreRecord(I, Bytes);
  Item(Out, Bytes, 512);
  TIndexDefinition D;
  D.IndexName = "ByID";
  D.KeyUnique = 1;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = 1;
  D.KeySize = 5;
  StoreRecord(D, Bytes);
  Item(Out, Bytes, 768);
  StoreRecord(TIndexDefinition{}, Bytes);
  Item(Out, Bytes, 768);
  // Cursor state and index position.
  for (int32_t V : {1, 1, 0, 0, 0}) Value<int32_t>(Out, V);
  Value<double>(Out, 0);
  Value<int32_t>(Out, 0);
  Item(Out, "\0\0\0\0\0", 5);
  Value<uint8_t>(Out, 1);
  Value<uint8_t>(Out, 0);
  Value<uint8_t>(Out, 0);
  return Out;
}

struct TClient {
  TClient() {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->SetIsRemote(true);
    Database = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Fuzz", "", false, true, false));
  }
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Database = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TClient Client;
  static const std::vector<uint8_t> Open = OpenReply();
  if (Size < 1) return 0;
  const uint8_t Mode = Data[0] % 3;
  ++Data;
  --Size;
  auto Cursor = std::make_unique<TDataCursor>(Client.Database, true);
  try {
    Cursor->SetTableName(Mode == 0 ? "fuzzed" : "fixed");
    // As a result set the cursor reads the static information from every
    // open reply and never asks the (absent) server to close it.
    Cursor->SetResultSet(true);
    // The open reply: fuzzed whole, or the fixed one before a batch.
    if (Mode == 0 ? !Deliver(*Client.Session, {}, Data, Size) : !Deliver(*Client.Session, Open, nullptr, 0))
      return 0;
    Cursor->OpenCursor(true, false);
    for (uint16_t P = 1; P <= Cursor->FieldCount(); ++P) Cursor->GetFieldDefinitionByPos(P);
    std::vector<uint8_t> Record(Cursor->RecordSize());
    if (Mode == 1) {
      // A batch of next-record groups, read from the saved copy.
      if (!Deliver(*Client.Session, {}, Data, Size)) return 0;
      Cursor->SaveReceiveBuffer();
      while (Cursor->RemainingLocalReplySize() > 0) Cursor->LocalUnpackRecord(Record.data());
    } else if (Mode == 2) {
      if (!Deliver(*Client.Session, {}, Data, Size)) return 0;
      constexpr int32_t Wanted = 4;
      std::vector<uint8_t> Records(size_t(Wanted) * Cursor->RecordSize());
      std::vector<uint8_t> Bookmarks(size_t(Wanted) * MaxKeySize);
      int32_t Count = Wanted;
      Cursor->UnpackRecordBlock(Wanted, Count, Records.data(), Bookmarks.data());
    }
  } catch (const EQORVELEngineError&) {
  }
  return 0;
}
