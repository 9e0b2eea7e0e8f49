// MD5 of several buffers of one length side by side: eight digests in the
// lanes of 256-bit integer vectors, each lane taking the same steps as the
// one-buffer road in md5.cpp, so that a verify's records, all of one
// length, are hashed eight at a time. Where the processor lacks the vectors
// each buffer takes MD5Buffer.
#include <cassert>
#include <cstring>

#include "foundation/md5.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
// The macro turns on both the vector code and the choice between roads in MD5Buffers; on other
// targets only the buffer-by-buffer loop is built.
#define QORVEL_MD5_LANES 1
#endif

namespace qorvel {

namespace {

#ifdef QORVEL_MD5_LANES

// Built byte by byte, so P needs no alignment and the result is little-endian on any host: bytes
// 01 02 03 04 give 0x04030201.
inline uint32_t LaneWord(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// A bitwise choice: where a bit of x is 1 the result takes y's bit, otherwise z's.
#define QORVEL_LANES_F(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
// The same choice steered by z. _mm256_andnot_si256 inverts its first operand, so the order (z, y)
// matters.
#define QORVEL_LANES_G(x, y, z) _mm256_or_si256(_mm256_and_si256(x, z), _mm256_andnot_si256(z, y))
#define QORVEL_LANES_H(x, y, z) _mm256_xor_si256(_mm256_xor_si256(x, y), z)
// XOR with all one bits stands in for NOT, so a vector called Ones must be in scope wherever this
// expands.
#define QORVEL_LANES_I(x, y, z) _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, Ones)))
// a = b + ((a + f(b, c, d) + word + constant) <<< s), in every lane.
#define QORVEL_MD5_LANES_STEP(F, a, b, c, d, i, s, t)                                                    \
  a = _mm256_add_epi32(                                                                                \
      a, _mm256_add_epi32(QORVEL_LANES_##F(b, c, d),                                                   \
                          _mm256_add_epi32(M[i], _mm256_set1_epi32(int32_t(uint32_t(t))))));           \
  a = _mm256_add_epi32(b, _mm256_or_si256(_mm256_slli_epi32(a, s), _mm256_srli_epi32(a, 32 - (s))));

// Compresses Blocks blocks of each of the eight lanes: lane L's block K at
// First[L] + 64 * K below Whole, then at Tails[L] + 64 * (K - Whole).
__attribute__((target("avx2"))) void LanesBody(uint32_t Out[4][MD5LaneCount], const uint8_t* const* First,
                                               size_t Whole, const uint8_t (*Tails)[128], size_t Blocks) {
  // Used by name inside QORVEL_LANES_I.
  const __m256i Ones = _mm256_set1_epi32(-1);
  // Every lane starts from MD5's standard initial state. The casts only satisfy the signed
  // parameter; the bit patterns are kept.
  __m256i a = _mm256_set1_epi32(int32_t(0x67452301u)), b = _mm256_set1_epi32(int32_t(0xefcdab89u)),
          c = _mm256_set1_epi32(int32_t(0x98badcfeu)), d = _mm256_set1_epi32(int32_t(0x10325476u));
  // One loop count serves all lanes, which is why the buffers must share one length.
  for (size_t K = 0; K < Blocks; ++K) {
    const uint8_t* P[MD5LaneCount];
    // With 130 bytes per buffer Whole is 2: K = 0 and 1 read the buffer at offsets 0 and 64, and K
    // = 2 reads the lane's tail at offset 0.
    for (int L = 0; L < MD5LaneCount; ++L) P[L] = K < Whole ? First[L] + 64 * K : Tails[L] + 64 * (K - Whole);
    __m256i M[16];
    // Turns eight blocks into sixteen vectors, M[W] holding word W of each lane. The setr form
    // puts its first argument in the lowest element, so element L stays with lane L through to the
    // stores into Out.
    for (int W = 0; W < 16; ++W)
      M[W] = _mm256_setr_epi32(int32_t(LaneWord(P[0] + 4 * W)), int32_t(LaneWord(P[1] + 4 * W)),
                               int32_t(LaneWord(P[2] + 4 * W)), int32_t(LaneWord(P[3] + 4 * W)),
                               int32_t(LaneWord(P[4] + 4 * W)), int32_t(LaneWord(P[5] + 4 * W)),
                               int32_t(LaneWord(P[6] + 4 * W)), int32_t(LaneWord(P[7] + 4 * W)));
    // The state before the block is kept because MD5 adds it to the result of the 64 steps below.
    const __m256i A0 = a, B0 = b, C0 = c, D0 = d;
    // Four rounds of sixteen steps. Instead of moving values between registers, each step names
    // the variables in rotated roles, so a, d, c and b are written in turn. Each step reads the
    // result of the one before, so the order is fixed. For step i of a round, counted from 0, the
    // word index is i in F, (5i + 1) mod 16 in G, (3i + 5) mod 16 in H and 7i mod 16 in I.
    QORVEL_MD5_LANES_STEP(F, a, b, c, d, 0, 7, 0xd76aa478)
    QORVEL_MD5_LANES_STEP(F, d, a, b, c, 1, 12, 0xe8c7b756)
    QORVEL_MD5_LANES_STEP(F, c, d, a, b, 2, 17, 0x242070db)
    QORVEL_MD5_LANES_STEP(F, b, c, d, a, 3, 22, 0xc1bdceee)
    QORVEL_MD5_LANES_STEP(F, a, b, c, d, 4, 7, 0xf57c0faf)
    QORVEL_MD5_LANES_STEP(F, d, a, b, c, 5, 12, 0x4787c62a)
    QORVEL_MD5_LANES_STEP(F, c, d, a, b, 6, 17, 0xa8304613)
    QORVEL_MD5_LANES_STEP(F, b, c, d, a, 7, 22, 0xfd469501)
    QORVEL_MD5_LANES_STEP(F, a, b, c, d, 8, 7, 0x698098d8)
    QORVEL_MD5_LANES_STEP(F, d, a, b, c, 9, 12, 0x8b44f7af)
    QORVEL_MD5_LANES_STEP(F, c, d, a, b, 10, 17, 0xffff5bb1)
    QORVEL_MD5_LANES_STEP(F, b, c, d, a, 11, 22, 0x895cd7be)
    QORVEL_MD5_LANES_STEP(F, a, b, c, d, 12, 7, 0x6b901122)
    QORVEL_MD5_LANES_STEP(F, d, a, b, c, 13, 12, 0xfd987193)
    QORVEL_MD5_LANES_STEP(F, c, d, a, b, 14, 17, 0xa679438e)
    QORVEL_MD5_LANES_STEP(F, b, c, d, a, 15, 22, 0x49b40821)
    QORVEL_MD5_LANES_STEP(G, a, b, c, d, 1, 5, 0xf61e2562)
    QORVEL_MD5_LANES_STEP(G, d, a, b, c, 6, 9, 0xc040b340)
    QORVEL_MD5_LANES_STEP(G, c, d, a, b, 11, 14, 0x265e5a51)
    QORVEL_MD5_LANES_STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aa)
    QORVEL_MD5_LANES_STEP(G, a, b, c, d, 5, 5, 0xd62f105d)
    QORVEL_MD5_LANES_STEP(G, d, a, b, c, 10, 9, 0x02441453)
    QORVEL_MD5_LANES_STEP(G, c, d, a, b, 15, 14, 0xd8a1e681)
    QORVEL_MD5_LANES_STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8)
    QORVEL_MD5_LANES_STEP(G, a, b, c, d, 9, 5, 0x21e1cde6)
    QORVEL_MD5_LANES_STEP(G, d, a, b, c, 14, 9, 0xc33707d6)
    QORVEL_MD5_LANES_STEP(G, c, d, a, b, 3, 14, 0xf4d50d87)
    QORVEL_MD5_LANES_STEP(G, b, c, d, a, 8, 20, 0x455a14ed)
    QORVEL_MD5_LANES_STEP(G, a, b, c, d, 13, 5, 0xa9e3e905)
    QORVEL_MD5_LANES_STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8)
    QORVEL_MD5_LANES_STEP(G, c, d, a, b, 7, 14, 0x676f02d9)
    QORVEL_MD5_LANES_STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8a)
    QORVEL_MD5_LANES_STEP(H, a, b, c, d, 5, 4, 0xfffa3942)
    QORVEL_MD5_LANES_STEP(H, d, a, b, c, 8, 11, 0x8771f681)
    QORVEL_MD5_LANES_STEP(H, c, d, a, b, 11, 16, 0x6d9d6122)
    QORVEL_MD5_LANES_STEP(H, b, c, d, a, 14, 23, 0xfde5380c)
    QORVEL_MD5_LANES_STEP(H, a, b, c, d, 1, 4, 0xa4beea44)
    QORVEL_MD5_LANES_STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9)
    QORVEL_MD5_LANES_STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60)
    QORVEL_MD5_LANES_STEP(H, b, c, d, a, 10, 23, 0xbebfbc70)
    QORVEL_MD5_LANES_STEP(H, a, b, c, d, 13, 4, 0x289b7ec6)
    QORVEL_MD5_LANES_STEP(H, d, a, b, c, 0, 11, 0xeaa127fa)
    QORVEL_MD5_LANES_STEP(H, c, d, a, b, 3, 16, 0xd4ef3085)
    QORVEL_MD5_LANES_STEP(H, b, c, d, a, 6, 23, 0x04881d05)
    QORVEL_MD5_LANES_STEP(H, a, b, c, d, 9, 4, 0xd9d4d039)
    QORVEL_MD5_LANES_STEP(H, d, a, b, c, 12, 11, 0xe6db99e5)
    QORVEL_MD5_LANES_STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8)
    QORVEL_MD5_LANES_STEP(H, b, c, d, a, 2, 23, 0xc4ac5665)
    QORVEL_MD5_LANES_STEP(I, a, b, c, d, 0, 6, 0xf4292244)
    QORVEL_MD5_LANES_STEP(I, d, a, b, c, 7, 10, 0x432aff97)
    QORVEL_MD5_LANES_STEP(I, c, d, a, b, 14, 15, 0xab9423a7)
    QORVEL_MD5_LANES_STEP(I, b, c, d, a, 5, 21, 0xfc93a039)
    QORVEL_MD5_LANES_STEP(I, a, b, c, d, 12, 6, 0x655b59c3)
    QORVEL_MD5_LANES_STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92)
    QORVEL_MD5_LANES_STEP(I, c, d, a, b, 10, 15, 0xffeff47d)
    QORVEL_MD5_LANES_STEP(I, b, c, d, a, 1, 21, 0x85845dd1)
    QORVEL_MD5_LANES_STEP(I, a, b, c, d, 8, 6, 0x6fa87e4f)
    QORVEL_MD5_LANES_STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0)
    QORVEL_MD5_LANES_STEP(I, c, d, a, b, 6, 15, 0xa3014314)
    QORVEL_MD5_LANES_STEP(I, b, c, d, a, 13, 21, 0x4e0811a1)
    QORVEL_MD5_LANES_STEP(I, a, b, c, d, 4, 6, 0xf7537e82)
    QORVEL_MD5_LANES_STEP(I, d, a, b, c, 11, 10, 0xbd3af235)
    QORVEL_MD5_LANES_STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bb)
    QORVEL_MD5_LANES_STEP(I, b, c, d, a, 9, 21, 0xeb86d391)
    a = _mm256_add_epi32(a, A0);
    b = _mm256_add_epi32(b, B0);
    c = _mm256_add_epi32(c, C0);
    d = _mm256_add_epi32(d, D0);
  }
  // Rows of Out are state words and columns are lanes. The unaligned store is needed because the
  // caller's array has no 32-byte alignment promised.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out[0]), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out[1]), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out[2]), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out[3]), d);
}

#undef QORVEL_LANES_F
#undef QORVEL_LANES_G
#undef QORVEL_LANES_H
#undef QORVEL_LANES_I
#undef QORVEL_MD5_LANES_STEP

// Pads each lane's tail, compresses all lanes together and picks the digests out by column. Count
// must be 1 to MD5LaneCount, since lane 0 also fills the unused lanes.
void LanesDigests(const uint8_t* const* Buffers, int Count, size_t Length, TMD5Digest* Digests) {
  const size_t Whole = Length / 64;
  const size_t Rest = Length - 64 * Whole;
  // The padding takes one marker byte and eight length bytes, so a block has room for at most 55
  // bytes of rest: 55 + 9 = 64 fits one block, 56 needs a second.
  const size_t TailBlocks = Rest >= 56 ? 2 : 1;
  // Each lane's last bytes with the padding and the bit count; lanes past
  // Count repeat lane 0.
  alignas(32) uint8_t Tails[MD5LaneCount][128];
  const uint8_t* Lane[MD5LaneCount];
  // Widened before the shift, so the bit count cannot overflow 32 bits.
  const uint64_t Bits = uint64_t(Length) << 3;
  for (int L = 0; L < MD5LaneCount; ++L) {
    // LanesBody reads from all eight lanes whatever Count is, so the spare ones need readable
    // memory too; their digests are never copied out.
    Lane[L] = Buffers[L < Count ? L : 0];
    uint8_t* T = Tails[L];
    // The bytes between the marker and the bit count must be zero for a correct digest.
    std::memset(T, 0, 128);
    // Skipped when nothing is left over, so memcpy never sees the pointer of an empty buffer.
    if (Rest > 0) std::memcpy(T, Lane[L] + 64 * Whole, Rest);
    T[Rest] = 0x80;
    // The bit count goes little-endian into the last eight bytes of the last block used. For 3
    // bytes of input it is 24, so T[56] is 0x18 and T[57] to T[63] are 0.
    for (size_t I = 0; I < 8; ++I) T[64 * TailBlocks - 8 + I] = uint8_t(Bits >> (8 * I));
  }
  uint32_t Out[4][MD5LaneCount];
  LanesBody(Out, Lane, Whole, Tails, Whole + TailBlocks);
  // A digest is column L across the four rows.
  for (int L = 0; L < Count; ++L) Digests[L] = TMD5Digest{Out[0][L], Out[1][L], Out[2][L], Out[3][L]};
  // No input stays behind on the stack.
  static void* (*const volatile Zero)(void*, int, size_t) = std::memset;
  // Called through a volatile pointer, so the compiler cannot recognise a memset of an array about
  // to die and drop it.
  Zero(Tails, 0, sizeof(Tails));
}

// The init call fills in the processor data that the second builtin reads.
bool HaveLanes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#endif

}  // namespace

// Either road fills exactly Digests[0] to Digests[Count - 1]; a Count of 0 writes nothing.
void MD5Buffers(const uint8_t* const* Buffers, int Count, int32_t Length, TMD5Digest* Digests) {
  // Callers must keep to this bound themselves, as the assert is gone under NDEBUG and the lane
  // arrays hold eight entries.
  assert(Count >= 0 && Count <= MD5LaneCount);
#ifdef QORVEL_MD5_LANES
  // The processor is asked once, on the first call; later calls reuse the answer.
  static const bool Lanes = HaveLanes();
  // A single buffer would gain nothing from seven spare lanes. A negative length must not get
  // here, because the cast to size_t would make it huge; MD5Buffer receives it unchanged instead.
  if (Lanes && Count > 1 && Length >= 0) {
    LanesDigests(Buffers, Count, size_t(Length), Digests);
#ifndef NDEBUG
    // Debug builds hash every buffer again on the one-buffer road and compare.
    for (int L = 0; L < Count; ++L) assert(MD5DigestCompare(Digests[L], MD5Buffer(Buffers[L], Length)));
#endif
    return;
  }
#endif
  for (int L = 0; L < Count; ++L) Digests[L] = MD5Buffer(Buffers[L], Length);
}

}  // namespace qorvel
