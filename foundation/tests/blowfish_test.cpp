#include "foundation/blowfish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qorvel {
namespace {

std::vector<uint8_t> Hex(const std::string& S) {
  std::vector<uint8_t> Out;
  for (size_t I = 0; I + 1 < S.size(); I += 2) Out.push_back(static_cast<uint8_t>(std::stoul(S.substr(I, 2), nullptr, 16)));
  return Out;
}

std::string ToHex(const uint8_t* P, size_t N) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string S;
  for (size_t I = 0; I < N; ++I) {
    S += Digits[P[I] >> 4];
    S += Digits[P[I] & 15];
  }
  return S;
}

TEST(BlowfishTest, SelfTest) { EXPECT_TRUE(BFTest()); }

// With a zero initialisation block, the first step after keying is the raw
// block cipher, so the published single-block vectors apply directly.
TEST(BlowfishTest, PublishedVectors) {
  const struct { const char *Key, *Plain, *Cipher; } Cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      // Key lengths other than 8: prefixes of one long key.
      {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
      {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
      {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
      {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
  };
  for (const auto& C : Cases) {
    const auto Key = Hex(C.Key), Plain = Hex(C.Plain);
    TBlowfishData Data;
    ASSERT_TRUE(BFInit(Data, Key.data(), static_cast<int32_t>(Key.size()), nullptr));
    uint8_t Out[8];
    BFEncrypt(Data, Plain.data(), Out);
    EXPECT_EQ(ToHex(Out, 8), C.Cipher) << C.Key;
    BFReset(Data);
    uint8_t Back[8];
    BFDecrypt(Data, Out, Back);
    EXPECT_EQ(ToHex(Back, 8), C.Plain) << C.Key;
  }
}

// The published CBC vector: a 16-byte key, an initialisation vector and a
// 32-byte message.
TEST(BlowfishTest, InitialisationVectorGivesCbc) {
  const auto Key = Hex("0123456789ABCDEFF0E1D2C3B4A59687");
  const auto IV = Hex("FEDCBA9876543210");
  uint8_t Msg[32] = {};
  std::memcpy(Msg, "7654321 Now is the time for ", 28);
  const std::string Expected = "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC";

  TBlowfishData Data;
  ASSERT_TRUE(BFInit(Data, Key.data(), static_cast<int32_t>(Key.size()), IV.data()));
  EXPECT_EQ(0, std::memcmp(Data.InitBlock, IV.data(), 8));
  EXPECT_EQ(0, std::memcmp(Data.LastBlock, IV.data(), 8));
  uint8_t Buf[32];
  std::memcpy(Buf, Msg, 32);
  for (int I = 0; I < 32; I += 8) BFEncrypt(Data, Buf + I, Buf + I);  // in place
  EXPECT_EQ(ToHex(Buf, 32), Expected);
  EXPECT_EQ(0, std::memcmp(Data.LastBlock, Buf + 24, 8));  // the chain is the last cipher block

  BFReset(Data);
  for (int I = 0; I < 32; I += 8) BFDecrypt(Data, Buf + I, Buf + I);  // in place
  EXPECT_EQ(0, std::memcmp(Buf, Msg, 32));

  // Without the IV the same message enciphers differently.
  TBlowfishData NoIV;
  BFInit(NoIV, Key.data(), static_cast<int32_t>(Key.size()), nullptr);
  std::memcpy(Buf, Msg, 32);
  BFEncrypt(NoIV, Buf, Buf);
  EXPECT_NE(ToHex(Buf, 8), Expected.substr(0, 16));
}

TEST(BlowfishTest, ChainingAndReset) {
  const uint8_t Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t Block[8] = {'s', 'a', 'm', 'e', 'b', 'l', 'o', 'k'};
  TBlowfishData Data;
  BFInit(Data, Key, sizeof(Key), nullptr);
  uint8_t First[8], Second[8], Again[8];
  BFEncrypt(Data, Block, First);
  BFEncrypt(Data, Block, Second);
  EXPECT_NE(0, std::memcmp(First, Second, 8));
  BFReset(Data);
  BFEncrypt(Data, Block, Again);
  EXPECT_EQ(0, std::memcmp(First, Again, 8));

  // Decrypting the two blocks in order, in place, restores both.
  BFReset(Data);
  BFDecrypt(Data, First, First);
  BFDecrypt(Data, Second, Second);
  EXPECT_EQ(0, std::memcmp(First, Block, 8));
  EXPECT_EQ(0, std::memcmp(Second, Block, 8));
}

// An empty key is refused, but the state is still a working cipher rather
// than the bare tables (and nothing divides by the zero length).
TEST(BlowfishTest, EmptyKeyIsRefused) {
  const uint8_t Block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t Key[1] = {0};
  TBlowfishData Data;
  EXPECT_FALSE(BFInit(Data, Key, 0, nullptr));
  EXPECT_FALSE(BFInit(Data, nullptr, 16, nullptr));
  EXPECT_FALSE(BFInit(Data, Key, -5, nullptr));
  uint8_t Out[8];
  BFEncrypt(Data, Block, Out);
  EXPECT_NE(0, std::memcmp(Out, Block, 8));
  BFReset(Data);
  BFDecrypt(Data, Out, Out);
  EXPECT_EQ(0, std::memcmp(Out, Block, 8));
}

}  // namespace
}  // namespace qorvel
