#include "foundation/blowfish.h"

#include <bit>
#include <cstring>

#include "foundation/blowfish_tables.h"

namespace qorvel {

namespace {

// Blocks are two big-endian words: the first byte is the most significant.
inline uint32_t ByteSwap(uint32_t V) {
#if defined(__GNUC__)
  return __builtin_bswap32(V);
#else
  return (V >> 24) | ((V >> 8) & 0xFF00) | ((V << 8) & 0xFF0000) | (V << 24);
#endif
}

inline uint32_t LoadBE(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return std::endian::native == std::endian::little ? ByteSwap(V) : V;
}

inline void StoreBE(uint8_t* P, uint32_t V) {
  if (std::endian::native == std::endian::little) V = ByteSwap(V);
  std::memcpy(P, &V, 4);
}

// The round function on the four S-boxes S.
#define QORVEL_BF_F(X) \
  (((S[0][(X) >> 24] + S[1][((X) >> 16) & 0xFF]) ^ S[2][((X) >> 8) & 0xFF]) + S[3][(X) & 0xFF])
#define QORVEL_BF_ROUND(A, B, N) A ^= P[N] ^ QORVEL_BF_F(B)

// The raw 16-round cipher on the block (L, R) in place, unrolled; the
// rounds alternate halves so that the final swap needs no moves. Written as
// macros so that every caller keeps the block in registers. P and S must be
// in scope.
#define QORVEL_BF_ENCRYPT(L, R) \
  do {                          \
    uint32_t Xl = (L) ^ P[0], Xr = (R); \
    QORVEL_BF_ROUND(Xr, Xl, 1);  QORVEL_BF_ROUND(Xl, Xr, 2);  \
    QORVEL_BF_ROUND(Xr, Xl, 3);  QORVEL_BF_ROUND(Xl, Xr, 4);  \
    QORVEL_BF_ROUND(Xr, Xl, 5);  QORVEL_BF_ROUND(Xl, Xr, 6);  \
    QORVEL_BF_ROUND(Xr, Xl, 7);  QORVEL_BF_ROUND(Xl, Xr, 8);  \
    QORVEL_BF_ROUND(Xr, Xl, 9);  QORVEL_BF_ROUND(Xl, Xr, 10); \
    QORVEL_BF_ROUND(Xr, Xl, 11); QORVEL_BF_ROUND(Xl, Xr, 12); \
    QORVEL_BF_ROUND(Xr, Xl, 13); QORVEL_BF_ROUND(Xl, Xr, 14); \
    QORVEL_BF_ROUND(Xr, Xl, 15); QORVEL_BF_ROUND(Xl, Xr, 16); \
    (L) = Xr ^ P[17];           \
    (R) = Xl;                   \
  } while (0)

#define QORVEL_BF_DECRYPT(L, R) \
  do {                          \
    uint32_t Xl = (L) ^ P[17], Xr = (R); \
    QORVEL_BF_ROUND(Xr, Xl, 16); QORVEL_BF_ROUND(Xl, Xr, 15); \
    QORVEL_BF_ROUND(Xr, Xl, 14); QORVEL_BF_ROUND(Xl, Xr, 13); \
    QORVEL_BF_ROUND(Xr, Xl, 12); QORVEL_BF_ROUND(Xl, Xr, 11); \
    QORVEL_BF_ROUND(Xr, Xl, 10); QORVEL_BF_ROUND(Xl, Xr, 9);  \
    QORVEL_BF_ROUND(Xr, Xl, 8);  QORVEL_BF_ROUND(Xl, Xr, 7);  \
    QORVEL_BF_ROUND(Xr, Xl, 6);  QORVEL_BF_ROUND(Xl, Xr, 5);  \
    QORVEL_BF_ROUND(Xr, Xl, 4);  QORVEL_BF_ROUND(Xl, Xr, 3);  \
    QORVEL_BF_ROUND(Xr, Xl, 2);  QORVEL_BF_ROUND(Xl, Xr, 1);  \
    (L) = Xr ^ P[0];            \
    (R) = Xl;                   \
  } while (0)

void Wipe(void* P, size_t N) {
  volatile uint8_t* B = static_cast<volatile uint8_t*>(P);
  for (size_t I = 0; I < N; ++I) B[I] = 0;
}

}  // namespace

bool BFInit(TBlowfishData& Data, const void* Key, int32_t KeyLen, const void* IV) {
  std::memcpy(Data.SBoxM, BlowfishInitialS, sizeof(Data.SBoxM));
  std::memcpy(Data.PBoxM, BlowfishInitialP, sizeof(Data.PBoxM));
  if (IV) {
    std::memcpy(Data.InitBlock, IV, 8);
    std::memcpy(Data.LastBlock, IV, 8);
  } else {
    std::memset(Data.InitBlock, 0, 8);
    std::memset(Data.LastBlock, 0, 8);
  }

  // The key bytes, taken cyclically, go into the P-array first byte most
  // significant. The key position wraps modulo KeyLen, so an empty key can
  // only be refused: the schedule then runs without key bytes.
  const bool Keyed = Key != nullptr && KeyLen > 0;
  if (Keyed) {
    const uint8_t* K = static_cast<const uint8_t*>(Key);
    int32_t J = 0;
    for (uint32_t& Word : Data.PBoxM) {
      uint32_t V = 0;
      for (int I = 0; I < 4; ++I) {
        V = V << 8 | K[J];
        if (++J == KeyLen) J = 0;
      }
      Word ^= V;
    }
  }

  // 521 encryptions of a running block replace the P-array, then the
  // S-boxes, two words at a time.
  const uint32_t* P = Data.PBoxM;
  const uint32_t(*S)[256] = Data.SBoxM;
  uint32_t L = 0, R = 0;
  for (int I = 0; I < 18; I += 2) {
    QORVEL_BF_ENCRYPT(L, R);
    Data.PBoxM[I] = L;
    Data.PBoxM[I + 1] = R;
  }
  for (auto& Box : Data.SBoxM)
    for (int I = 0; I < 256; I += 2) {
      QORVEL_BF_ENCRYPT(L, R);
      Box[I] = L;
      Box[I + 1] = R;
    }
  return Keyed;
}

void BFEncrypt(TBlowfishData& Data, const void* InBuffer, void* OutBuffer) {
  const uint32_t* P = Data.PBoxM;
  const uint32_t(*S)[256] = Data.SBoxM;
  const uint8_t* In = static_cast<const uint8_t*>(InBuffer);
  uint32_t L = LoadBE(In) ^ LoadBE(Data.LastBlock);
  uint32_t R = LoadBE(In + 4) ^ LoadBE(Data.LastBlock + 4);
  QORVEL_BF_ENCRYPT(L, R);
  uint8_t* Out = static_cast<uint8_t*>(OutBuffer);
  StoreBE(Out, L);
  StoreBE(Out + 4, R);
  StoreBE(Data.LastBlock, L);
  StoreBE(Data.LastBlock + 4, R);
}

void BFDecrypt(TBlowfishData& Data, const void* InBuffer, void* OutBuffer) {
  // The cipher block is read before anything is written, so that InBuffer
  // and OutBuffer may be the same.
  const uint32_t* P = Data.PBoxM;
  const uint32_t(*S)[256] = Data.SBoxM;
  const uint8_t* In = static_cast<const uint8_t*>(InBuffer);
  const uint32_t CL = LoadBE(In), CR = LoadBE(In + 4);
  uint32_t L = CL, R = CR;
  QORVEL_BF_DECRYPT(L, R);
  L ^= LoadBE(Data.LastBlock);
  R ^= LoadBE(Data.LastBlock + 4);
  uint8_t* Out = static_cast<uint8_t*>(OutBuffer);
  StoreBE(Out, L);
  StoreBE(Out + 4, R);
  StoreBE(Data.LastBlock, CL);
  StoreBE(Data.LastBlock + 4, CR);
}

void BFReset(TBlowfishData& Data) { std::memcpy(Data.LastBlock, Data.InitBlock, 8); }

bool BFTest() {
  static const uint8_t Key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  static const uint8_t Plain[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  static const uint8_t Cipher[8] = {0x61, 0xF9, 0xC3, 0x80, 0x22, 0x81, 0xB0, 0x96};
  TBlowfishData Data;
  BFInit(Data, Key, sizeof(Key), nullptr);
  const uint32_t* P = Data.PBoxM;
  const uint32_t(*S)[256] = Data.SBoxM;
  uint32_t L = LoadBE(Plain), R = LoadBE(Plain + 4);
  QORVEL_BF_ENCRYPT(L, R);
  const bool EncryptOk = L == LoadBE(Cipher) && R == LoadBE(Cipher + 4);
  QORVEL_BF_DECRYPT(L, R);
  const bool DecryptOk = L == LoadBE(Plain) && R == LoadBE(Plain + 4);
  Wipe(&Data, sizeof(Data));
  return EncryptOk && DecryptOk;
}

#undef QORVEL_BF_F
#undef QORVEL_BF_ROUND
#undef QORVEL_BF_ENCRYPT
#undef QORVEL_BF_DECRYPT

}  // namespace qorvel
