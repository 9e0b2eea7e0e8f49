#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace qorvel {
namespace {

TEST(MD5Test, RFC1321Vectors) {
  const struct { std::string In, Hex; } Cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(MD5DigestToString(MD5String(C.In)), C.Hex) << C.In;
    EXPECT_TRUE(MD5DigestCompare(MD5Buffer(C.In.data(), static_cast<int32_t>(C.In.size())), MD5String(C.In)));
  }
  std::string Eighty;
  for (int I = 0; I < 8; ++I) Eighty += "1234567890";
  EXPECT_EQ(MD5DigestToString(MD5String(Eighty)), "57EDF4A22BE3C955AC49DA2E2107B67A");
  // Many blocks.
  EXPECT_EQ(MD5DigestToString(MD5String(std::string(1000000, 'a'))), "7707D6AE4E027C70EEA2A935C2296F21");
}

// The one-pass digest of a buffer against the block-by-block one, for every
// length around the padding's edges (a tail of 55 bytes fits one block, of
// 56 needs two) and over several blocks.
TEST(MD5Test, BufferDigestMatchesStreamingForEveryLength) {
  std::string Data;
  for (int I = 0; I < 400; ++I) Data += char((I * 131 + 7) & 0xFF);
  for (size_t Length = 0; Length <= Data.size(); ++Length) {
    const std::string_view Part(Data.data(), Length);
    EXPECT_TRUE(MD5DigestCompare(MD5Buffer(Part.data(), int32_t(Length)), MD5String(Part))) << Length;
  }
  const std::string Million(1000000, 'a');
  EXPECT_EQ(MD5DigestToString(MD5Buffer(Million.data(), int32_t(Million.size()))), "7707D6AE4E027C70EEA2A935C2296F21");
  EXPECT_TRUE(MD5DigestCompare(MD5Buffer(Data.data(), -5), MD5String("")));
}

TEST(MD5Test, CompareSeesLastByte) {
  TMD5Digest A = MD5String("x"), B = A;
  B.D ^= 0x01000000;  // the digest's last byte
  EXPECT_FALSE(MD5DigestCompare(A, B));
  EXPECT_TRUE(MD5DigestCompare(A, A));
}

TEST(MD5Test, StreamDigestsWholeStreamAndKeepsPosition) {
  TMemoryStream S;
  std::string Data(10000, 'q');
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<char>(I * 7);
  S.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
  S.SetPosition(4321);
  EXPECT_TRUE(MD5DigestCompare(MD5Stream(S), MD5String(Data)));
  EXPECT_EQ(S.GetPosition(), 4321);
}

TEST(MD5Test, FileDigestAndMissingFile) {
  std::string Name = testing::TempDir() + "md5_test_file.bin";
  { std::ofstream(Name, std::ios::binary) << "abc"; }
  EXPECT_EQ(MD5DigestToString(MD5File(Name)), "900150983CD24FB0D6963F7D28E17F72");
  std::remove(Name.c_str());
  EXPECT_THROW(MD5File(Name), EFOpenError);
}

}  // namespace
}  // namespace qorvel
