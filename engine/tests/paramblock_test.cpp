// The parameter block of procedure calls: its items, the BLOB slot whose
// address never travels, and the bounds the reader keeps.
#include "engine/wire/paramblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"
#include "foundation/datatypes.h"

namespace qorvel {
namespace {

// A parameter's slot starts at Offset with one flag byte, and DataSize bytes of value follow it. A
// four-byte integer at 20 thus takes 20 to 24, with its value from 21.
TFieldDefinition Param(const char* Name, uint8_t DataType, uint16_t DataSize, uint16_t Offset) {
  TFieldDefinition D;
  D.FieldName = Name;
  D.DataType = DataType;
  D.DataSize = DataSize;
  D.Offset = Offset;
  return D;
}

// Builds one message with Fill and hands it over as the peer receives it.
TWireMessage Deliver(const std::function<void(TWireMessage&)>& Fill) {
  TWireMessage Out(TWireSide::wsClient);
  Out.SetRequestCode(1251);
  Out.BeginPack();
  Fill(Out);
  Out.EndPack();
  TWireMessage In(TWireSide::wsServer);
  // An EXPECT is used because gtest's ASSERT macros return without a value, which this function
  // cannot do.
  EXPECT_EQ(In.LoadMessage(Out.GetSendBuffer(), static_cast<size_t>(Out.SendSize())), woReceived);
  In.BeginUnpack();
  return In;
}

// Reads the message to its end, so a test that also wants UnpackParameters to read it has to
// deliver a second one.
std::vector<std::vector<uint8_t>> Items(TWireMessage& In) {
  std::vector<std::vector<uint8_t>> All;
  while (In.RemainingReplySize() > 0) {
    std::vector<uint8_t> Item(65536);
    const int32_t N = In.Unpack(Item.data(), static_cast<int32_t>(Item.size()));
    Item.resize(static_cast<size_t>(N));
    All.push_back(Item);
  }
  return All;
}

struct TBlock {
  // 99 is a value no block here produces, so it shows whether the reader wrote to the field.
  uint16_t Count = 99;
  TParamDefinitionList Definitions;
  std::unique_ptr<uint8_t[]> Record;
  int32_t BlobCount = 99;
  TParamBlobList Blobs;
  void Read(TWireMessage& In) { UnpackParameters(In, Count, Definitions, Record, BlobCount, Blobs); }
};

int32_t Slot32(const uint8_t* P) {
  int32_t V;
  // Values follow a flag byte and are often unaligned, so they are copied out rather than read
  // through a cast pointer.
  std::memcpy(&V, P, 4);
  return V;
}

TEST(ParamBlock, NoParametersIsTheCountAlone) {
  TWireMessage In = Deliver([](TWireMessage& W) { PackParameters(W, 0, nullptr, nullptr); });
  const auto All = Items(In);
  ASSERT_EQ(All.size(), 1u);
  EXPECT_EQ(All[0], (std::vector<uint8_t>{0, 0}));
  TWireMessage Again = Deliver([](TWireMessage& W) { PackParameters(W, 0, nullptr, nullptr); });
  TBlock B;
  B.Read(Again);
  EXPECT_EQ(B.Count, 0);
  EXPECT_TRUE(B.Definitions.empty());
  EXPECT_EQ(B.Record, nullptr);
  EXPECT_EQ(B.BlobCount, 0);
}

TEST(ParamBlock, ValuesAndBlobsTravelWithoutTheSendersAddresses) {
  // An integer at 20, an empty BLOB at 0, a five-byte BLOB at 30: the
  // reader lays the slots out again from 0 in parameter order.
  const std::string Text = "hello";
  // The filler makes bytes from outside the slots recognisable if they ever reached the message.
  std::vector<uint8_t> Record(64, 0xEE);
  const TFieldDefinition Defs[] = {Param("n", QORVEL_INTEGER, 4, 20),
                                   Param("empty", QORVEL_BLOB, ParamBlobSlotSize, 0),
                                   Param("text", QORVEL_BLOB, ParamBlobSlotSize, 30)};
  Record[20] = 1;
  const int32_t N = -7;
  std::memcpy(&Record[21], &N, 4);
  // An empty BLOB has flag 0, length 0 and a null address.
  Record[0] = 0;
  std::memset(&Record[1], 0, 4);
  const void* NoBytes = nullptr;
  std::memcpy(&Record[5], &NoBytes, sizeof(void*));
  // The BLOB slot at 30 has its flag at 30, the four-byte length from 31 and the address of the
  // bytes from 35.
  Record[30] = 1;
  const int32_t Length = static_cast<int32_t>(Text.size());
  std::memcpy(&Record[31], &Length, 4);
  const char* Address = Text.data();
  std::memcpy(&Record[35], &Address, sizeof(void*));
  const TFieldDefinition* Pointers[] = {&Defs[0], &Defs[1], &Defs[2]};

  auto Fill = [&](TWireMessage& W) { PackParameters(W, 3, Pointers, Record.data()); };
  TWireMessage Raw = Deliver(Fill);
  const auto All = Items(Raw);
  // One count, three definitions, three slots and two BLOB items. The count is item 0, the
  // definitions are 1 to 3, and from 4 on each slot is followed at once by its BLOB bytes, if it
  // has any to give.
  ASSERT_EQ(All.size(), 1u + 3 + 3 + 2);
  EXPECT_EQ(All[1].size(), 768u);
  // Flag 1, then -7 as 0xFFFFFFF9 with the lowest byte first.
  EXPECT_EQ(All[4], (std::vector<uint8_t>{1, 0xF9, 0xFF, 0xFF, 0xFF}));
  std::vector<uint8_t> EmptySlot(1 + ParamBlobSlotSize, 0);
  EXPECT_EQ(All[5], EmptySlot);
  EXPECT_TRUE(All[6].empty()) << "an empty BLOB is an empty item";
  std::vector<uint8_t> TextSlot(1 + ParamBlobSlotSize, 0);
  TextSlot[0] = 1;
  TextSlot[1] = 5;
  EXPECT_EQ(All[7], TextSlot) << "the address goes out as zeros";
  EXPECT_EQ(std::string(All[8].begin(), All[8].end()), Text);

  TWireMessage In = Deliver(Fill);
  TBlock B;
  B.Read(In);
  ASSERT_EQ(B.Count, 3);
  EXPECT_EQ(B.Definitions[0]->FieldName.Str(), "n");
  EXPECT_EQ(B.Definitions[0]->Offset, 0);
  // The integer takes one flag byte and four value bytes, so the next slot begins at 5, wherever
  // the sender had it.
  EXPECT_EQ(B.Definitions[1]->Offset, 5);
  EXPECT_EQ(B.Definitions[1]->DataSize, ParamBlobSlotSize);
  EXPECT_EQ(B.Definitions[2]->Offset, 5 + 1 + ParamBlobSlotSize);
  EXPECT_EQ(Slot32(&B.Record[1]), -7);
  ASSERT_EQ(B.BlobCount, 2);
  const uint8_t* TextSlotBack = &B.Record[B.Definitions[2]->Offset];
  EXPECT_EQ(TextSlotBack[0], 1);
  EXPECT_EQ(Slot32(TextSlotBack + 1), 5);
  const uint8_t* Bytes = nullptr;
  std::memcpy(&Bytes, TextSlotBack + 5, sizeof(void*));
  // The reader writes the address of its own copy into the slot. Blobs owns that copy, so Record's
  // addresses hold only as long as Blobs lives.
  EXPECT_EQ(Bytes, B.Blobs[1].get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bytes), 5), Text);

  // What was read packs again to the same bytes.
  const auto Again = ParamDefinitionPointers(B.Definitions);
  // Packing follows the addresses in Record, so this also shows that the rebuilt slots and offsets
  // are usable as they stand.
  TWireMessage Echo = Deliver([&](TWireMessage& W) { PackParameters(W, B.Count, Again.data(), B.Record.get()); });
  const auto EchoItems = Items(Echo);
  EXPECT_EQ(EchoItems[7], TextSlot);
  EXPECT_EQ(EchoItems[8], All[8]);
}

TEST(ParamBlock, MalformedBlocksRaiseAndLeaveTheOutputs) {
  std::vector<uint8_t> Stored(768, 0);
  // Writes into the shared 768-byte buffer and returns a copy, so every item keeps its own
  // definition.
  auto Definition = [&](uint8_t DataType, uint16_t DataSize) {
    TFieldDefinition D = Param("p", DataType, DataSize, 0);
    StoreFieldDefinition(D, Stored.data());
    return Stored;
  };
  auto Bytes = [](std::initializer_list<uint8_t> B) { return std::vector<uint8_t>(B); };
  auto Pack = [](TWireMessage& W, const std::vector<uint8_t>& Item) {
    W.Pack(Item.data(), static_cast<int32_t>(Item.size()));
  };
  struct TCase {
    const char* Name;
    std::function<void(TWireMessage&)> Fill;
  } Cases[] = {
      {"count past the message", [&](TWireMessage& W) {
         // Two are announced but one definition follows, so the five-byte slot comes up where the
         // second definition is due.
         W.PackValue<uint16_t>(2);
         Pack(W, Definition(QORVEL_INTEGER, 4));
         Pack(W, Bytes({1, 2, 3, 4, 5}));
       }},
      {"short definition", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         // One byte short of the 768 that a stored definition takes.
         Pack(W, std::vector<uint8_t>(767, 0));
         Pack(W, Bytes({1}));
       }},
      {"slot shorter than its definition", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_INTEGER, 4));
         // An integer slot needs 1 + 4 bytes.
         Pack(W, Bytes({1, 2, 3}));
       }},
      {"slot longer than its definition", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_INTEGER, 4));
         Pack(W, std::vector<uint8_t>(40, 7));
       }},
      {"slots past the message", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_STRING, 60000));
         Pack(W, Bytes({1}));
       }},
      {"BLOB length past its item", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_BLOB, 12));
         // The slot claims nine bytes while the item after it has three.
         Pack(W, Bytes({1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
         Pack(W, Bytes({1, 2, 3}));
       }},
      {"BLOB length short of its item", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_BLOB, 8));
         // Too small a claim is refused as well: length and item size must be equal, and here they
         // are 1 and 3.
         Pack(W, Bytes({1, 1, 0, 0, 0, 0, 0, 0, 0}));
         Pack(W, Bytes({1, 2, 3}));
       }},
      {"negative BLOB length", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_BLOB, 8));
         // Four 0xFF bytes read as -1.
         Pack(W, Bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
         Pack(W, Bytes({}));
       }},
      {"BLOB slot too large", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_BLOB, 20));
         Pack(W, std::vector<uint8_t>(21, 0));
         Pack(W, Bytes({}));
       }},
      {"BLOB slot without a length", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         // Two bytes cannot hold the four-byte length.
         Pack(W, Definition(QORVEL_BLOB, 2));
         Pack(W, Bytes({0, 0, 0}));
         Pack(W, Bytes({}));
       }},
      {"missing BLOB item", [&](TWireMessage& W) {
         W.PackValue<uint16_t>(1);
         Pack(W, Definition(QORVEL_BLOB, 8));
         // Length 0 still requires an item, an empty one, after the slot.
         Pack(W, Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}));
       }},
  };
  for (const TCase& C : Cases) {
    TWireMessage In = Deliver(C.Fill);
    TBlock B;
    // One entry is put in beforehand, so a size of 1 afterwards shows that a failed read neither
    // cleared the list nor added to it.
    B.Definitions.push_back(std::make_unique<TFieldDefinition>());
    try {
      B.Read(In);
      ADD_FAILURE() << C.Name << ": no error";
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, QORVEL_UNCOMPRESS) << C.Name;
    }
    EXPECT_EQ(B.Count, 99) << C.Name;
    EXPECT_EQ(B.Definitions.size(), 1u) << C.Name;
    EXPECT_EQ(B.BlobCount, 99) << C.Name;
  }

  // A 32-bit sender's BLOB slot (length and a 4-byte address) reads too.
  TWireMessage In = Deliver([&](TWireMessage& W) {
    W.PackValue<uint16_t>(1);
    Pack(W, Definition(QORVEL_BLOB, 8));
    // Length 2, then a four-byte address from the sender that means nothing here. The reader
    // widens the slot to its own size and fills in its own address.
    Pack(W, Bytes({1, 2, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}));
    Pack(W, Bytes({'o', 'k'}));
  });
  TBlock B;
  B.Read(In);
  ASSERT_EQ(B.BlobCount, 1);
  EXPECT_EQ(B.Definitions[0]->DataSize, ParamBlobSlotSize);
  EXPECT_EQ(Slot32(&B.Record[1]), 2);
  EXPECT_EQ(B.Blobs[0][1], 'k');
}

TEST(ParamBlock, PackingRefusesABlobWithoutItsBytes) {
  const TFieldDefinition Def = Param("b", QORVEL_BLOB, ParamBlobSlotSize, 0);
  const TFieldDefinition* Pointers[] = {&Def};
  std::vector<uint8_t> Record(1 + ParamBlobSlotSize, 0);
  // The length's lowest byte comes right after the flag, and the address bytes are left at zero.
  Record[1] = 3;  // three bytes at a null address
  TWireMessage W(TWireSide::wsClient);
  W.BeginPack();
  try {
    PackParameters(W, 1, Pointers, Record.data());
    ADD_FAILURE() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_UNCOMPRESS);
  }
}

}  // namespace
}  // namespace qorvel
