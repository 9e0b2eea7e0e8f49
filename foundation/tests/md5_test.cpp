#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

// A plain transcription of the algorithm, one step at a time from tables,
// with nothing shared with the engine's code: what the fast paths must agree
// with.
TMD5Digest ReferenceMD5(const uint8_t* Data, size_t Length) {
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  std::vector<uint8_t> M(Data, Data + Length);
  M.push_back(0x80);
  while (M.size() % 64 != 56) M.push_back(0);
  for (int I = 0; I < 8; ++I) M.push_back(uint8_t((uint64_t(Length) * 8) >> (8 * I)));
  uint32_t H[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t Off = 0; Off < M.size(); Off += 64) {
    uint32_t X[16];
    for (int I = 0; I < 16; ++I) {
      const uint8_t* P = &M[Off + 4 * size_t(I)];
      X[I] = uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
    }
    uint32_t A = H[0], B = H[1], C = H[2], D = H[3];
    for (int I = 0; I < 64; ++I) {
      uint32_t F;
      int G;
      switch (I / 16) {
        case 0: F = (B & C) | (~B & D), G = I; break;
        case 1: F = (B & D) | (C & ~D), G = (5 * I + 1) % 16; break;
        case 2: F = B ^ C ^ D, G = (3 * I + 5) % 16; break;
        default: F = C ^ (B | ~D), G = (7 * I) % 16; break;
      }
      const uint32_t Sum = A + F + K[I] + X[G];
      const int R = S[I / 16][I % 4];
      A = D, D = C, C = B;
      B += (Sum << R) | (Sum >> (32 - R));
    }
    H[0] += A, H[1] += B, H[2] += C, H[3] += D;
  }
  return TMD5Digest{H[0], H[1], H[2], H[3]};
}

// Every digest path against the reference for every length up to 1,024
// (the padding's edges: a rest of 55 bytes fits the last block, of 56
// needs another) from random bytes at every alignment, through each block
// function this processor runs (the chosen one and the portable one).
TEST(MD5Test, EveryPathMatchesReferenceForEveryLength) {
  std::mt19937 Random(20261219);
  std::vector<uint8_t> Data(1024 + 3);
  for (auto& B : Data) B = uint8_t(Random());
  const std::vector<TMD5Blocks> Functions = MD5BlockFunctions();
  ASSERT_FALSE(Functions.empty());
  for (size_t Length = 0; Length <= 1024; ++Length) {
    const uint8_t* P = Data.data() + Length % 4;
    const TMD5Digest Want = ReferenceMD5(P, Length);
    EXPECT_TRUE(MD5DigestCompare(MD5Buffer(P, int32_t(Length)), Want)) << Length;
    EXPECT_TRUE(MD5DigestCompare(MD5String({reinterpret_cast<const char*>(P), Length}), Want)) << Length;
    for (size_t F = 0; F < Functions.size(); ++F)
      EXPECT_TRUE(MD5DigestCompare(MD5BufferWith(Functions[F], P, int32_t(Length)), Want)) << Length << " " << F;
  }
  // A stream is read in pieces of 4,096 bytes and digested piece by piece.
  std::vector<uint8_t> Long(10000);
  for (auto& B : Long) B = uint8_t(Random());
  TMemoryStream S;
  S.WriteBuffer(Long.data(), int32_t(Long.size()));
  EXPECT_TRUE(MD5DigestCompare(MD5Stream(S), ReferenceMD5(Long.data(), Long.size())));
  const std::string Million(1000000, 'a');
  for (TMD5Blocks F : Functions)
    EXPECT_EQ(MD5DigestToString(MD5BufferWith(F, Million.data(), int32_t(Million.size()))),
              "7707D6AE4E027C70EEA2A935C2296F21");
  // A negative count digests nothing.
  EXPECT_TRUE(MD5DigestCompare(MD5Buffer(Data.data(), -5), MD5String("")));
}

// Several buffers of one length digested side by side give each one's own
// digest, for every count of buffers up to the lanes and every length
// around the padding's edges, each buffer different and at its own
// alignment.
TEST(MD5Test, BuffersSideBySideMatchReference) {
  std::mt19937 Random(20261228);
  std::vector<uint8_t> Data(MD5LaneCount * 400 + 8);
  for (auto& B : Data) B = uint8_t(Random());
  for (int Count = 0; Count <= MD5LaneCount; ++Count)
    for (int32_t Length = 0; Length <= 300; ++Length) {
      const uint8_t* Buffers[MD5LaneCount];
      for (int L = 0; L < Count; ++L) Buffers[L] = Data.data() + L * 400 + L % 3;
      TMD5Digest Digests[MD5LaneCount];
      MD5Buffers(Buffers, Count, Length, Digests);
      for (int L = 0; L < Count; ++L)
        EXPECT_TRUE(MD5DigestCompare(Digests[L], ReferenceMD5(Buffers[L], size_t(Length)))) << Count << " " << Length;
    }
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
