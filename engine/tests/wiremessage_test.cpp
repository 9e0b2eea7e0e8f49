// The message format in memory: header bytes, compression byte rules,
// cipher range, item packing, and every check on bytes from a peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/enginememory.h"
#include "engine/wire/wiremessage.h"

namespace qorvel {
namespace {

// Two different digests let the tests tell a message signed with the configured signature from one
// signed with the default.
const TMD5Digest OwnDigest = MD5String("WireTestSg");
const TMD5Digest DefaultDigest = MD5String("DefaultSig");

// Gives both sides the same pair of digests, so that a message from one is accepted by the other.
// No cipher is set; a test that wants one adds it.
TWireMessage MakeMessage(TWireSide Side, uint8_t Level = 0) {
  TWireMessage M(Side);
  M.SetSignatureDigests(OwnDigest, DefaultDigest);
  M.SetCompression(Level);
  return M;
}

// Copies the finished message, so a test can damage the bytes and take a fresh set later. It is
// meant for use after EndPack, when the size is final.
std::vector<uint8_t> SentBytes(TWireMessage& M) {
  return std::vector<uint8_t>(M.GetSendBuffer(), M.GetSendBuffer() + M.SendSize());
}

// Hands the finished message of From to To as if it had crossed the wire.
void Deliver(TWireMessage& From, TWireMessage& To) {
  // The local copy is gone when this function returns, while the tests read items afterwards, so
  // the receiver has to work from bytes of its own.
  std::vector<uint8_t> Bytes = SentBytes(From);
  ASSERT_EQ(To.LoadMessage(Bytes.data(), Bytes.size()), woReceived);
  To.BeginUnpack();
}

uint16_t CodeOf(const EQORVELEngineError& E) { return E.ErrorCode; }

// Runs a statement that must raise an engine error with the given code. Finishing without an error
// fails the test; an exception of another type is not caught here. The do-while makes the macro a
// single statement.
#define EXPECT_WIRE_ERROR(Statement, ExpectedCode)                     \
  do {                                                                 \
    try {                                                              \
      Statement;                                                       \
      ADD_FAILURE() << "no error from " #Statement;                    \
    } catch (const EQORVELEngineError& E) {                                    \
      EXPECT_EQ(CodeOf(E), ExpectedCode) << #Statement;                \
    }                                                                  \
  } while (0)

// A message without items is the 27-byte header rounded up to 32. Bytes 0-15 hold the signature,
// 16-19 the total size, 20 the compression byte, 21-22 the code and 23-26 the payload size.
TEST(WireMessage, PingLayoutPlainAndEnciphered) {
  TWireCipher Cipher;
  for (bool Encrypted : {false, true}) {
    TWireMessage M = MakeMessage(TWireSide::wsClient, 6);
    M.SetCipher(&Cipher);
    M.SetEncrypted(Encrypted);
    M.SetRequestCode(1);
    M.BeginPack();
    M.EndPack();
    std::vector<uint8_t> B = SentBytes(M);
    ASSERT_EQ(B.size(), 32u);
    uint8_t Sig[16];
    MD5DigestBytes(OwnDigest, Sig);
    EXPECT_EQ(std::memcmp(B.data(), Sig, 16), 0);
    EXPECT_EQ((std::vector<uint8_t>(B.begin() + 16, B.begin() + 20)), (std::vector<uint8_t>{32, 0, 0, 0}));
    // Level 6 with a tiny payload is written as 60. Then come the request code 1 with its low byte
    // first, a payload size of 0 and five bytes of padding.
    const std::vector<uint8_t> Plain = {60, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // bytes 20-31
    std::vector<uint8_t> Tail(B.begin() + 20, B.end());
    if (!Encrypted) {
      EXPECT_EQ(Tail, Plain);
    } else {
      // Signature and total size stay readable for the receiver's first checks. Of the 12 bytes
      // after them one block of 8 is enciphered, and the last 4 do not fill another block.
      EXPECT_NE(std::vector<uint8_t>(Tail.begin(), Tail.begin() + 8),
                std::vector<uint8_t>(Plain.begin(), Plain.begin() + 8));
      EXPECT_EQ(std::vector<uint8_t>(Tail.begin() + 8, Tail.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
  }
}

// Against a 44300 peer, level 6 sends 60 for payloads up to 16 bytes, 61 up to 1024 and 6 above
// that; level 1 sends 10 up to 16 and 1 beyond. Against a 41000 peer the byte is the plain level.
// The cases stand on both sides of each limit.
TEST(WireMessage, CompressionByteByLevelSizeAndPeerVersion) {
  struct Case {
    uint8_t Level;
    int64_t PeerVersion;
    int32_t Payload;  // bytes of payload, item length prefix included
    uint8_t Byte;
  } Cases[] = {
      {6, 44300, 4, 60},    {6, 44300, 16, 60},  {6, 44300, 17, 61},  {6, 44300, 1024, 61},
      {6, 44300, 1025, 6},  {1, 44300, 16, 10},  {1, 44300, 17, 1},   {1, 44300, 5000, 1},
      {6, 41000, 4, 6},     {6, 41000, 2000, 6}, {0, 44300, 2000, 0}, {0, 41000, 4, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(C.Level) << " peer " << C.PeerVersion << " payload "
                                    << C.Payload);
    TWireMessage Client = MakeMessage(TWireSide::wsClient, C.Level);
    Client.SetPeerVersion(C.PeerVersion);
    // The table counts the 4-byte length prefix as payload, so a payload of 4 means an item with
    // no data.
    std::vector<uint8_t> Data(static_cast<size_t>(C.Payload - 4));
    for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 7 % 13);
    Client.SetRequestCode(150);
    Client.BeginPack();
    Client.Pack(Data.data(), static_cast<int32_t>(Data.size()));
    Client.EndPack();
    EXPECT_EQ(Client.SentHeader().Compression, C.Byte);
    EXPECT_EQ(Client.SentHeader().TotalSize % 8, 0);
    // Rounds header and payload up to a multiple of 8: a payload of 4 gives (27 + 4 + 7) / 8 * 8 =
    // 32.
    EXPECT_EQ(Client.SentHeader().TotalSize, (27 + Client.SentHeader().PayloadSize + 7) / 8 * 8);

    TWireMessage Server = MakeMessage(TWireSide::wsServer);
    Deliver(Client, Server);
    EXPECT_EQ(Server.GetReceivedCode(), 150);
    // The receiver gets the level back from each form of the byte: 60, 61 and 6 all mean level 6,
    // and 10 means level 1.
    EXPECT_EQ(Server.Compression(), C.Level);  // learned from the byte
    // After BeginUnpack the received header gives the size of the inflated payload, whatever size
    // was sent.
    EXPECT_EQ(Server.ReceivedHeader().PayloadSize, C.Payload);
    std::vector<uint8_t> Back(Data.size() + 8, 0xEE);
    // Returns the item's own length and not the room offered, which is 8 bytes larger here.
    EXPECT_EQ(Server.Unpack(Back.data(), static_cast<int32_t>(Back.size())), C.Payload - 4);
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Back.begin()));
    EXPECT_EQ(Server.RemainingReplySize(), 0);
  }
}

TEST(WireMessage, ItemsOfEveryKindRoundTripCompressedAndEnciphered) {
  // Each side has its own cipher object. They understand each other only because both were
  // initialized with the same password.
  TWireCipher ClientCipher, ServerCipher;
  ClientCipher.Initialize("shared secret");
  ServerCipher.Initialize("shared secret");
  uint8_t Record[768];
  for (int I = 0; I < 768; ++I) Record[I] = static_cast<uint8_t>(I);
  for (uint8_t Level : {0, 1, 6, 9}) {
    for (bool Encrypted : {false, true}) {
      SCOPED_TRACE(testing::Message() << "level " << int(Level) << " encrypted " << Encrypted);
      TWireMessage Client = MakeMessage(TWireSide::wsClient, Level);
      TWireMessage Server = MakeMessage(TWireSide::wsServer);
      Client.SetCipher(&ClientCipher);
      Server.SetCipher(&ServerCipher);
      Client.SetEncrypted(Encrypted);
      Server.SetEncrypted(Encrypted);
      Client.SetRequestCode(270);
      Client.BeginPack();
      Client.PackString("Customer");
      Client.PackString("");
      Client.PackBoolean(true);
      Client.PackValue<uint8_t>(0xAB);
      Client.PackValue<int16_t>(-12345);
      Client.PackValue<int32_t>(-2000000000);
      Client.PackValue<int64_t>(44300);
      Client.PackValue<double>(693594.5);
      Client.Pack(Record, sizeof(Record));
      Client.PackString(std::string(3000, 'x'));
      Client.EndPack();
      Deliver(Client, Server);
      std::string S;
      EXPECT_EQ(Server.UnpackString(S), 8);
      EXPECT_EQ(S, "Customer");
      EXPECT_EQ(Server.UnpackString(S), 0);
      EXPECT_EQ(S, "");
      EXPECT_TRUE(Server.UnpackBoolean());
      EXPECT_EQ(Server.UnpackValue<uint8_t>(), 0xAB);
      EXPECT_EQ(Server.UnpackValue<int16_t>(), -12345);
      EXPECT_EQ(Server.UnpackValue<int32_t>(), -2000000000);
      EXPECT_EQ(Server.UnpackValue<int64_t>(), 44300);
      EXPECT_EQ(Server.UnpackValue<double>(), 693594.5);
      uint8_t Back[768] = {};
      EXPECT_EQ(Server.Unpack(Back, sizeof(Back)), 768);
      EXPECT_EQ(std::memcmp(Back, Record, 768), 0);
      // Skipping returns the length of the skipped item, so a reader can step over data it does
      // not want and still learn its size.
      EXPECT_EQ(Server.SkipUnpack(), 3000);
      EXPECT_EQ(Server.RemainingReplySize(), 0);
      // Reading past the last item has to raise an error and not return an empty item.
      EXPECT_WIRE_ERROR(Server.SkipUnpack(), QORVEL_UNCOMPRESS);

      // The reply goes back the same way, at the level learned.
      Server.SetResultCode(0);
      Server.BeginPack();
      Server.PackString(std::string(2000, 'r'));
      Server.EndPack();
      // Server was created with level 0, so this level can only come from the request. The reply's
      // 2004 bytes are enough for the byte to equal the level.
      EXPECT_EQ(Server.SentHeader().Compression, Level);
      Deliver(Server, Client);
      EXPECT_EQ(Client.GetResultCode(), 0);
      EXPECT_EQ(Client.UnpackString(S), 2000);
      EXPECT_EQ(S, std::string(2000, 'r'));
    }
  }
}

// The payload ends exactly at byte 32, without padding, so the four bytes left plain are real data
// here and not filler.
TEST(WireMessage, EncipheredRangeLeavesLastFourBytesPlain) {
  TWireCipher Cipher;
  TWireMessage M = MakeMessage(TWireSide::wsClient);
  M.SetCipher(&Cipher);
  M.SetEncrypted(true);
  M.SetRequestCode(5);
  M.BeginPack();
  const uint8_t Data[1] = {0x5A};  // payload 5: ends exactly at byte 32
  M.Pack(Data, 1);
  M.EndPack();
  std::vector<uint8_t> B = SentBytes(M);
  ASSERT_EQ(B.size(), 32u);
  // bytes 28-31: the last 4 payload bytes (length high bytes 0, 0, 0 and 0x5A)
  EXPECT_EQ(std::vector<uint8_t>(B.begin() + 28, B.end()), (std::vector<uint8_t>{0, 0, 0, 0x5A}));
  // While the first exchange runs nothing is enciphered.
  M.SetInitializingConnection(true);
  M.BeginPack();
  M.EndPack();
  // Encryption is still switched on, but the initializing flag overrides it: byte 20 shows level 0
  // as it is.
  EXPECT_EQ(M.GetSendBuffer()[20], 0);
}

TEST(WireMessage, PaddingIsZeroEvenAfterALongerMessage) {
  TWireMessage M = MakeMessage(TWireSide::wsServer);
  M.BeginPack();
  // Fills the send buffer with 0xFF first. If EndPack did not clear the padding, bytes of this
  // longer message would go out with the short one.
  M.PackString(std::string(500, '\xFF'));
  M.EndPack();
  M.BeginPack();
  M.PackString("a");
  M.PackString("bc");  // payload 11, total 40: bytes 38 and 39 are padding
  M.EndPack();
  ASSERT_EQ(M.SendSize(), 40);
  EXPECT_EQ(M.GetSendBuffer()[38], 0);
  EXPECT_EQ(M.GetSendBuffer()[39], 0);
}

TEST(WireMessage, SignatureAndTotalSizeChecks) {
  TWireMessage Sender = MakeMessage(TWireSide::wsClient);
  Sender.BeginPack();
  Sender.PackString("hello");
  Sender.EndPack();
  const std::vector<uint8_t> Good = SentBytes(Sender);

  // Writes a new total size and, for totals from 1 to 4095, cuts or extends the bytes to match.
  // The size rule is then the one that fails, and not a mismatch between the stated and the actual
  // length.
  auto WithTotal = [&](int32_t Total) {
    std::vector<uint8_t> B = Good;
    std::memcpy(B.data() + 16, &Total, 4);
    B.resize(Total > 0 && Total < 4096 ? static_cast<size_t>(Total) : B.size(), 0);
    return B;
  };
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    TWireFailure Failure;
  };
  std::vector<uint8_t> Foreign = Good;
  Foreign[3] ^= 1;
  // wfShort stands for any difference between the total size and the bytes handed over, too many
  // as well as too few, and also for a header that is incomplete.
  std::vector<Case> Cases = {
      {"total 24", WithTotal(24), TWireFailure::wfBadSize},
      {"total 36", WithTotal(36), TWireFailure::wfBadSize},
      {"total 0", WithTotal(0), TWireFailure::wfBadSize},
      {"negative total", WithTotal(-64), TWireFailure::wfBadSize},
      {"total over maximum", WithTotal(1 << 20), TWireFailure::wfBadSize},
      {"foreign signature", Foreign, TWireFailure::wfSignature},
      {"short", std::vector<uint8_t>(Good.begin(), Good.end() - 8), TWireFailure::wfShort},
      {"long", [&] { auto B = Good; B.resize(B.size() + 8); return B; }(), TWireFailure::wfShort},
      {"ten bytes", std::vector<uint8_t>(Good.begin(), Good.begin() + 10), TWireFailure::wfShort},
  };
  TWireMessage Receiver = MakeMessage(TWireSide::wsServer);
  Receiver.SetMaxMessageSize(4096);
  for (const Case& C : Cases) {
    EXPECT_EQ(Receiver.LoadMessage(C.Bytes.data(), C.Bytes.size()), woFailed) << C.Name;
    EXPECT_EQ(Receiver.LastFailure(), C.Failure) << C.Name;
    // A refused message must leave nothing readable. The same receiver serves all cases, so
    // leftovers of an earlier load would show up here.
    EXPECT_WIRE_ERROR(Receiver.BeginUnpack(), QORVEL_UNCOMPRESS);  // nothing to unpack
  }
  // The default signature's digest is accepted too.
  TWireMessage DefaultSender(TWireSide::wsClient);
  // The first digest is the one a message is signed with. Receiver has another one as its own and
  // accepts this sender through its second.
  DefaultSender.SetSignatureDigests(DefaultDigest, DefaultDigest);
  DefaultSender.BeginPack();
  DefaultSender.EndPack();
  Deliver(DefaultSender, Receiver);
  EXPECT_EQ(Receiver.RemainingReplySize(), 0);
}

TEST(WireMessage, PayloadSizeMustFitTheMessage) {
  TWireMessage Sender = MakeMessage(TWireSide::wsClient);
  Sender.BeginPack();
  Sender.PackString("abc");  // payload 7, total 40
  Sender.EndPack();
  TWireMessage Receiver = MakeMessage(TWireSide::wsServer);
  // 27 + 7 = 34 is rounded up to 40, so 13 is the largest payload that fits and 14 the first that
  // does not. The last value is the smallest 32-bit integer, written as a subtraction because its
  // literal would not fit.
  for (int32_t Payload : {13, 14, 1000, -1, -2147483647 - 1}) {
    std::vector<uint8_t> B = SentBytes(Sender);
    std::memcpy(B.data() + 23, &Payload, 4);
    // Loading checks signature and total size only, so a wrong payload size passes here and is
    // found by BeginUnpack.
    ASSERT_EQ(Receiver.LoadMessage(B.data(), B.size()), woReceived);
    if (Payload >= 0 && Payload <= 40 - 27) {
      Receiver.BeginUnpack();  // inside the message: fine (padding read as data)
      EXPECT_EQ(Receiver.UnpackBound(), 27 + Payload);
    } else {
      EXPECT_WIRE_ERROR(Receiver.BeginUnpack(), QORVEL_UNCOMPRESS);
    }
  }
}

TEST(WireMessage, ItemLengthsNegativeOrOverrunningRaise) {
  TWireMessage Sender = MakeMessage(TWireSide::wsClient);
  Sender.BeginPack();
  Sender.PackString("abcdefgh");  // payload 12
  Sender.PackString("ij");        // payload 18
  Sender.EndPack();
  TWireMessage Receiver = MakeMessage(TWireSide::wsServer);
  // After the first length prefix 14 payload bytes remain, so 15 is the first length that
  // overruns. The largest integer would overflow if it were simply added to the read position.
  for (int32_t Length : {-1, -2147483647 - 1, 9, 15, 2147483647}) {
    SCOPED_TRACE(Length);
    std::vector<uint8_t> B = SentBytes(Sender);
    std::memcpy(B.data() + 27, &Length, 4);
    ASSERT_EQ(Receiver.LoadMessage(B.data(), B.size()), woReceived);
    Receiver.BeginUnpack();
    uint8_t Dest[64];
    std::string S;
    if (Length == 9) {  // one byte into the next item's length: in bounds, then garbage
      EXPECT_EQ(Receiver.Unpack(Dest, sizeof(Dest)), 9);
      // The next length is now read one byte late: the bytes 2, 0, 0, 0, 'i' yield 0, 0, 0, 'i', a
      // number over a billion, which cannot fit.
      EXPECT_WIRE_ERROR(Receiver.UnpackString(S), QORVEL_UNCOMPRESS);
      continue;
    }
    EXPECT_WIRE_ERROR(Receiver.Unpack(Dest, sizeof(Dest)), QORVEL_UNCOMPRESS);
    // A failed read does not move the position, so these calls all meet the same bad length again.
    EXPECT_WIRE_ERROR(Receiver.UnpackString(S), QORVEL_UNCOMPRESS);
    EXPECT_WIRE_ERROR(Receiver.SkipUnpack(), QORVEL_UNCOMPRESS);
    EXPECT_EQ(Receiver.UnpackPos(), 27);  // nothing consumed
  }
  // A longer item than the destination: nothing is written past it.
  std::vector<uint8_t> B = SentBytes(Sender);
  ASSERT_EQ(Receiver.LoadMessage(B.data(), B.size()), woReceived);
  Receiver.BeginUnpack();
  uint8_t Dest[8] = {0, 0, 0, 0, 0, 0xCC, 0xCC, 0xCC};
  // Copies only the 5 bytes that fit but returns the full length of 8. A caller can compare the
  // two to notice that the item was cut.
  EXPECT_EQ(Receiver.Unpack(Dest, 5), 8);
  EXPECT_EQ(std::memcmp(Dest, "abcde\xCC\xCC\xCC", 8), 0);
  // A fixed-width read of an item of another width.
  EXPECT_WIRE_ERROR(Receiver.UnpackValue<int32_t>(), QORVEL_UNCOMPRESS);
}

// The limit covers header, length prefix and data together, and a refused item must leave the
// message as it was, so that packing can go on.
TEST(WireMessage, PackRefusesNegativeAndOversizedItems) {
  TWireMessage M = MakeMessage(TWireSide::wsClient);
  M.SetMaxMessageSize(4096);
  M.BeginPack();
  uint8_t Byte = 0;
  EXPECT_WIRE_ERROR(M.Pack(&Byte, -1), QORVEL_UNCOMPRESS);
  std::vector<uint8_t> Big(4096);
  // One byte too many: 4066 bytes of data, 4 of prefix and 27 of header make 4097.
  EXPECT_WIRE_ERROR(M.Pack(Big.data(), 4096 - 27 - 3), QORVEL_UNCOMPRESS);
  M.Pack(Big.data(), 4096 - 27 - 4);  // exactly the maximum
  M.EndPack();
  EXPECT_EQ(M.SendSize(), 4096);
}

TEST(WireMessage, InflationIsBoundedAndCorruptStreamsRaise) {
  TWireMessage Sender = MakeMessage(TWireSide::wsClient, 9);
  Sender.BeginPack();
  // A megabyte of zeros shrinks to less than 8 KB, so a small message can ask the receiver for a
  // lot of memory.
  std::vector<uint8_t> Zeros(1 << 20);
  Sender.Pack(Zeros.data(), static_cast<int32_t>(Zeros.size()));
  Sender.EndPack();
  ASSERT_LT(Sender.SendSize(), 8192);
  std::vector<uint8_t> B = SentBytes(Sender);

  TWireMessage Small = MakeMessage(TWireSide::wsServer);
  // The message itself is far below this limit and loads. The limit has to hold for the inflated
  // size as well, so BeginUnpack refuses it.
  Small.SetMaxMessageSize(65536);
  ASSERT_EQ(Small.LoadMessage(B.data(), B.size()), woReceived);
  EXPECT_WIRE_ERROR(Small.BeginUnpack(), QORVEL_UNCOMPRESS);

  TWireMessage Large = MakeMessage(TWireSide::wsServer);
  ASSERT_EQ(Large.LoadMessage(B.data(), B.size()), woReceived);
  Large.BeginUnpack();
  EXPECT_EQ(Large.SkipUnpack(), 1 << 20);

  // A compressed message whose payload is not a zlib stream, or a cut one.
  for (int Cut : {0, 1}) {
    // Both variants leave signature and total size alone, so loading succeeds and the fault shows
    // only when the payload is inflated.
    std::vector<uint8_t> Bad = B;
    if (Cut == 0) {
      // Byte 27 is the first byte of the payload and so the start of the zlib header.
      Bad[27] ^= 0xFF;
    } else {
      int32_t Payload;
      std::memcpy(&Payload, Bad.data() + 23, 4);
      // Declares 8 bytes less than were packed, so the stream stops before its end.
      Payload -= 8;
      std::memcpy(Bad.data() + 23, &Payload, 4);
    }
    ASSERT_EQ(Large.LoadMessage(Bad.data(), Bad.size()), woReceived);
    EXPECT_WIRE_ERROR(Large.BeginUnpack(), QORVEL_UNCOMPRESS);
  }
}

// Hooks that count their calls: an XOR "cipher" keyed with the first 8 key
// bytes and a "compressor" that prefixes a marker byte.
struct THookCounts {
  int Init = 0, Encrypt = 0, Decrypt = 0, Reset = 0, Compress = 0, Decompress = 0;
};
// Global because the hooks are installed with null client data. TCountingHooks sets it back to
// zero when it is created.
THookCounts Counts;

bool CountInit(void*, const void* Key, int32_t KeyLen, void*& Out, int32_t& OutBytes) {
  ++Counts.Init;
  Out = EngineAllocMem(8);
  // Copies no more than the key holds, so a short key does not cause a read past its end.
  std::memcpy(Out, Key, static_cast<size_t>(std::min<int32_t>(KeyLen, 8)));
  OutBytes = 8;
  return true;
}
// XOR with the same key undoes itself, so enciphering and deciphering can share this function.
// Block is changed in place.
void XorBlock(void* Data, void* Block) {
  for (int I = 0; I < 8; ++I) static_cast<uint8_t*>(Block)[I] ^= static_cast<uint8_t*>(Data)[I];
}
bool CountEncrypt(void*, void* Data, void* Block) {
  ++Counts.Encrypt;
  XorBlock(Data, Block);
  return true;
}
bool CountDecrypt(void*, void* Data, void* Block) {
  ++Counts.Decrypt;
  XorBlock(Data, Block);
  return true;
}
// This cipher carries nothing over from block to block, so there is no state to reset and the call
// is only counted.
bool CountReset(void*, void*) {
  ++Counts.Reset;
  return true;
}
bool CountCompress(void*, const void* In, int32_t InBytes, uint8_t, void*& Out, int32_t& OutBytes) {
  ++Counts.Compress;
  Out = EngineGetMem(static_cast<size_t>(InBytes) + 1);
  static_cast<uint8_t*>(Out)[0] = 0xA5;
  std::memcpy(static_cast<uint8_t*>(Out) + 1, In, static_cast<size_t>(InBytes));
  OutBytes = InBytes + 1;
  return true;
}
bool CountDecompress(void*, const void* In, int32_t InBytes, void*& Out, int32_t& OutBytes) {
  ++Counts.Decompress;
  // Without the marker the data did not come from CountCompress, and dropping its first byte would
  // destroy content. Empty input is refused before that byte is read.
  if (InBytes < 1 || static_cast<const uint8_t*>(In)[0] != 0xA5) throw std::runtime_error("not ours");
  // One byte more than the output needs, so even a payload of nothing but the marker asks for a
  // block that is not empty.
  Out = EngineGetMem(static_cast<size_t>(InBytes));
  std::memcpy(Out, static_cast<const uint8_t*>(In) + 1, static_cast<size_t>(InBytes) - 1);
  OutBytes = InBytes - 1;
  return true;
}

// Installs the counting hooks on the engine for a scope.
struct TCountingHooks {
  // The counters are cleared before the hooks go in, so they count only what happens within the
  // scope.
  TCountingHooks() {
    Counts = THookCounts();
    TDataEngine* E = DataEngine();
    E->SetCryptoInitCallback(nullptr, CountInit);
    E->SetEncryptBlockCallback(nullptr, CountEncrypt);
    E->SetDecryptBlockCallback(nullptr, CountDecrypt);
    E->SetCryptoResetCallback(nullptr, CountReset);
    E->SetCompressCallback(nullptr, CountCompress);
    E->SetDecompressCallback(nullptr, CountDecompress);
  }
  // The engine is shared by the tests in this program, so the hooks have to come out again or
  // later tests would run with the toy cipher.
  ~TCountingHooks() {
    TDataEngine* E = DataEngine();
    E->SetCryptoInitCallback(nullptr, nullptr);
    E->SetEncryptBlockCallback(nullptr, nullptr);
    E->SetDecryptBlockCallback(nullptr, nullptr);
    E->SetCryptoResetCallback(nullptr, nullptr);
    E->SetCompressCallback(nullptr, nullptr);
    E->SetDecompressCallback(nullptr, nullptr);
  }
};

// A host that replaces the cipher and the compression has them replaced on
// the wire as well: keying, enciphering and compressing a message all go
// through the engine's hooks.
TEST(WireMessage, TrafficGoesThroughTheEngineHooks) {
  // Declared before the ciphers and so destroyed after them: the hooks stay installed for as long
  // as a cipher made with them exists.
  TCountingHooks Hooks;
  TWireCipher ClientCipher, ServerCipher;
  ClientCipher.Initialize("shared secret");
  ServerCipher.Initialize("shared secret");
  EXPECT_EQ(Counts.Init, 4);  // the default traffic key of each, then the session key
  TWireCipher Copy(ClientCipher);
  EXPECT_EQ(Counts.Init, 4);  // a copy takes the state as it is

  std::vector<uint8_t> Data(3000);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 31 % 251);
  TWireMessage Client = MakeMessage(TWireSide::wsClient, 6);
  Client.SetCipher(&Copy);
  Client.SetEncrypted(true);
  Client.SetRequestCode(150);
  Client.BeginPack();
  Client.Pack(Data.data(), static_cast<int32_t>(Data.size()));
  Client.EndPack();
  EXPECT_EQ(Counts.Compress, 1);
  // 3000 bytes of data and a prefix of 4, plus the marker byte, make 3005. A built-in compressor
  // would not give exactly one byte more.
  EXPECT_EQ(Client.SentHeader().PayloadSize, 3004 + 1);  // the marker of the replaced compressor
  // One call per block of 8. The total is 27 + 3005 = 3032, enciphering starts at byte 20, and the
  // 3012 bytes from there make 376 blocks; the division drops the last 4, which stay plain.
  EXPECT_EQ(Counts.Encrypt, (Client.SendSize() - WireCipherOffset) / 8);
  // One reset per message, so each message is enciphered independently of those before it.
  EXPECT_EQ(Counts.Reset, 1);

  TWireMessage Server = MakeMessage(TWireSide::wsServer);
  Server.SetCipher(&ServerCipher);
  Server.SetEncrypted(true);
  Deliver(Client, Server);
  EXPECT_EQ(Counts.Decompress, 1);
  EXPECT_EQ(Counts.Decrypt, Counts.Encrypt);
  std::vector<uint8_t> Back(Data.size());
  EXPECT_EQ(Server.Unpack(Back.data(), static_cast<int32_t>(Back.size())), 3000);
  EXPECT_EQ(Back, Data);
}

// A compressed payload inflates straight into the receive buffer, which ends
// up exactly the message's size: no second copy of the output, no slack.
TEST(WireMessage, CompressedPayloadInflatesIntoAnExactReceiveBuffer) {
  TWireMessage Sender = MakeMessage(TWireSide::wsClient, 9);
  std::vector<uint8_t> Data(8 << 20);
  // Puts one byte into each 4096-byte stretch. The data still compresses very well, but a part
  // inflated to the wrong place would show in the comparison.
  for (size_t I = 0; I < Data.size(); I += 4096) Data[I] = static_cast<uint8_t>(I >> 12);
  Sender.BeginPack();
  Sender.Pack(Data.data(), static_cast<int32_t>(Data.size()));
  Sender.EndPack();
  ASSERT_LT(Sender.SendSize(), 65536);
  TWireMessage Receiver = MakeMessage(TWireSide::wsServer);
  Deliver(Sender, Receiver);
  // Header, length prefix and data: 27 + 4 + 8388608 = 8388639 bytes. A buffer grown in steps
  // would be larger.
  EXPECT_EQ(Receiver.ReceiveBufferSize(), 27 + 4 + (8 << 20));
  std::vector<uint8_t> Back(Data.size());
  EXPECT_EQ(Receiver.Unpack(Back.data(), static_cast<int32_t>(Back.size())), 8 << 20);
  EXPECT_EQ(Back, Data);
}

TEST(WireMessage, SlotsThatHoldAddressesTravelAsZeros) {
  TWireMessage Sender = MakeMessage(TWireSide::wsClient);
  uint8_t Slot[13];
  std::memset(Slot, 0xAA, sizeof(Slot));  // flag, 4-byte length, 8-byte address
  Sender.BeginPack();
  // The last two arguments are the offset and the size of the part to blank, here 5 and 8, which
  // ends exactly at byte 13. With offset 6 it would end at 14, past the item, and is refused.
  Sender.PackWithZeroSlot(Slot, sizeof(Slot), 5, 8);
  EXPECT_WIRE_ERROR(Sender.PackWithZeroSlot(Slot, sizeof(Slot), 6, 8), QORVEL_UNCOMPRESS);
  Sender.EndPack();
  // The item's data begins at byte 31, behind the 27-byte header and the 4-byte length.
  for (int I = 0; I < 13; ++I) EXPECT_EQ(Sender.GetSendBuffer()[31 + I], I < 5 ? 0xAA : 0) << I;
  TWireMessage Receiver = MakeMessage(TWireSide::wsServer);
  Deliver(Sender, Receiver);
  uint8_t Back[13];
  // Filled with a value that is neither 0xAA nor 0, so the zero found in the address part must
  // have been written by the unpacking.
  std::memset(Back, 0x11, sizeof(Back));
  EXPECT_EQ(Receiver.UnpackWithZeroSlot(Back, sizeof(Back), 5, 8), 13);
  EXPECT_EQ(Back[4], 0xAA);
  EXPECT_EQ(Back[12], 0);
}

TEST(WireMessage, ErrorRepliesWithAndWithoutPosition) {
  TWireErrorInfo Info;
  Info.UserName = "admin";
  Info.DatabaseName = "Sales";
  Info.TableName = "orders";
  Info.FieldName = "Total";
  Info.IndexName = "ByDate";
  Info.Message = "boom";
  Info.ProcedureName = "Proc";
  Info.EventName = "Nightly";
  Info.Line = 3;
  Info.Column = 14;
  // The two versions lie on either side of 40900, from which line and column are sent. Both ends
  // need the same version, because it decides how many items the reply has.
  for (int64_t Version : {44300, 40800}) {
    TWireMessage Server = MakeMessage(TWireSide::wsServer);
    TWireMessage Client = MakeMessage(TWireSide::wsClient);
    Server.SetPeerVersion(Version);
    Client.SetPeerVersion(Version);
    Server.SetResultCode(9729);
    Server.BeginPack();
    Server.PackErrorItems(Info);
    Server.EndPack();
    Deliver(Server, Client);
    TWireErrorInfo Got = Client.UnpackErrorItems();
    EXPECT_EQ(Got.Code, 9729);
    EXPECT_EQ(Got.UserName, "admin");
    EXPECT_EQ(Got.EventName, "Nightly");
    EXPECT_EQ(Got.Message, "boom");
    EXPECT_EQ(Got.Line, Version >= 40900 ? 3 : 0);
    EXPECT_EQ(Got.Column, Version >= 40900 ? 14 : 0);
    // Nothing left over means that the reader took exactly the items the writer packed for this
    // version.
    EXPECT_EQ(Client.RemainingReplySize(), 0);

    // Builds a complete reply in one call, without BeginPack or EndPack around it.
    Server.PackInvalidRequest();
    Deliver(Server, Client);
    Got = Client.UnpackErrorItems();
    EXPECT_EQ(Got.Code, QORVEL_REMOTEINVREQUEST);
    EXPECT_EQ(Got.Message, "");
    EXPECT_EQ(Client.RemainingReplySize(), 0);
  }
}

TEST(WireMessage, CallbackReplyLeavesThePendingReplyIntact) {
  TWireMessage Server = MakeMessage(TWireSide::wsServer);
  TWireMessage Client = MakeMessage(TWireSide::wsClient);
  Server.SetResultCode(0);
  Server.BeginPack();
  Server.PackValue<int32_t>(77);
  // Saved with one item already packed, so the test covers a reply interrupted in the middle and
  // not just an empty one.
  Server.SaveReply();
  Server.BeginCallback(3);
  Server.PackValue<int16_t>(40);
  Server.PackBoolean(false);
  Server.EndPack();
  Deliver(Server, Client);
  EXPECT_TRUE(Client.IsCallbackReply());
  EXPECT_EQ(Client.UnpackValue<uint16_t>(), 3);
  EXPECT_EQ(Client.UnpackValue<int16_t>(), 40);
  EXPECT_FALSE(Client.UnpackBoolean());
  Server.RestoreReply();
  // The saved reply is open again, and this value goes behind the 77 packed before the callback.
  Server.PackValue<int32_t>(78);
  Server.EndPack();
  Deliver(Server, Client);
  EXPECT_FALSE(Client.IsCallbackReply());
  EXPECT_EQ(Client.UnpackValue<int32_t>(), 77);
  EXPECT_EQ(Client.UnpackValue<int32_t>(), 78);
}

TEST(WireMessage, HeaderRecordsMatchTheWireBytes) {
  TWireMessage M = MakeMessage(TWireSide::wsClient, 6);
  M.SetRequestCode(800);
  M.BeginPack();
  M.PackString("select");
  M.EndPack();
  TRequestHeader Request = ToRequestHeader(M.SentHeader());
  // The record has to match the first 27 bytes on the wire exactly, so padding between its fields
  // would break this comparison. No cipher is set, so the buffer can be compared as it is.
  EXPECT_EQ(std::memcmp(&Request, M.GetSendBuffer(), 27), 0);
  // "select" and its prefix make a payload of 10, and 27 + 10 = 37 is rounded up to 40.
  EXPECT_EQ(static_cast<int32_t>(Request.TotalRequestSize), 40);
  EXPECT_EQ(static_cast<uint16_t>(Request.RequestCode), 800);
  // Goes through the reply record on purpose: the code has the same place in requests and replies,
  // so 800 must survive the change.
  TWireHeader Back = FromHeaderRecord(ToReplyHeader(M.SentHeader()));
  EXPECT_EQ(Back.Code, 800);
  EXPECT_EQ(Back.Compression, 60);
  EXPECT_EQ(Back.PayloadSize, 10);
}

TEST(WireMessage, BuffersGrowInStepsAndShrinkBack) {
  TWireMessage M = MakeMessage(TWireSide::wsClient);
  M.BeginPack();
  std::vector<uint8_t> Data(70000, 1);
  M.Pack(Data.data(), static_cast<int32_t>(Data.size()));
  M.EndPack();
  // The message needs 70032 bytes, more than 65536, so the buffer goes to the next step, twice
  // that size.
  EXPECT_EQ(M.SendBufferSize(), 131072);
  TWireMessage R = MakeMessage(TWireSide::wsServer);
  Deliver(M, R);
  EXPECT_EQ(R.ReceiveBufferSize(), 131072);
  M.ShrinkBuffers();
  R.ShrinkBuffers();
  EXPECT_EQ(M.SendBufferSize(), 65536);
  EXPECT_EQ(R.ReceiveBufferSize(), 65536);
  EXPECT_EQ(M.SentHeader().TotalSize, 70032);  // the header copy outlives the bytes
  // Shrinking discards the received message, so a read afterwards has to raise an error and must
  // not touch the old data.
  EXPECT_WIRE_ERROR(R.SkipUnpack(), QORVEL_UNCOMPRESS);
}

}  // namespace
}  // namespace qorvel
