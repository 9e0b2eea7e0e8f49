#include "foundation/md5.h"

#include <bit>
#include <cstring>

namespace qorvel {

namespace {

// The RFC 1321 working context: state, 64-bit bit count, input buffer.
struct TMD5Context {
  uint32_t State[4];
  uint32_t Count[2];
  uint8_t Buffer[64];
};
static_assert(sizeof(TMD5Context) == 88);

inline uint32_t Rotl(uint32_t X, int N) { return (X << N) | (X >> (32 - N)); }

inline uint32_t Load32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// Each step adds the message word and constant first: that sum does not
// depend on the previous step, so it runs beside the round function. The
// round functions are arranged so that b, the newest value, comes last.
// The message words are read from the block where a step needs them: a
// copy of the block costs more than the loads it would save.
#define QORVEL_MD5_STEP(F, a, b, c, d, i, s, t) \
  a += Load32(Block + 4 * (i)) + uint32_t(t);   \
  a += F(b, c, d);                              \
  a = Rotl(a, s) + b;
#define QORVEL_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// G(x, y, z) = (x & z) | (y & ~z), and the two terms never share a bit, so
// they may be added separately; y & ~z does not wait for x.
#define QORVEL_MD5_STEP_G(a, b, c, d, i, s, t) \
  a += Load32(Block + 4 * (i)) + uint32_t(t);  \
  a += (c) & ~(d);                             \
  a += (b) & (d);                              \
  a = Rotl(a, s) + b;
// I(x, y, z) = y ^ (x | ~z) is the complement of y ^ (~x & z), and adding
// a complement is subtracting the value and one: the one goes into the
// constant, and ~x & z is a single instruction where the processor has one
// for it.
#define QORVEL_MD5_STEP_I(a, b, c, d, i, s, t)       \
  a += Load32(Block + 4 * (i)) + (uint32_t(t) - 1); \
  a -= (c) ^ (~(b) & (d));                          \
  a = Rotl(a, s) + b;
// H carries b ^ c ^ d from step to step: the next step's c ^ d is this
// one's b ^ c, which is the running value with this step's d (the next
// step's target, still unchanged) taken out again. One xor instead of a
// copy and an xor.
#define QORVEL_MD5_STEP_H(a, b, c, d, i, s, t) \
  H ^= a;                                      \
  a += Load32(Block + 4 * (i)) + uint32_t(t);  \
  H ^= b;                                      \
  a += H;                                      \
  a = Rotl(a, s) + b;

#if defined(__GNUC__)
#define QORVEL_MD5_INLINE inline __attribute__((always_inline))
#else
#define QORVEL_MD5_INLINE inline
#endif

// Compresses Count whole blocks and then MoreCount more from elsewhere (a
// buffer's tail with its padding) into State, Count + MoreCount > 0; the
// four words stay in registers from one block to the next and across the
// switch, so that a digest makes one call.
QORVEL_MD5_INLINE void TransformBody(uint32_t State[4], const uint8_t* Block, size_t Count, const uint8_t* More,
                                     size_t MoreCount) {
  if (Count == 0) Block = More, Count = MoreCount, MoreCount = 0;
  uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
  for (;;) {
    const uint32_t A0 = a, B0 = b, C0 = c, D0 = d;

    QORVEL_MD5_STEP(QORVEL_F, a, b, c, d, 0, 7, 0xd76aa478)
    QORVEL_MD5_STEP(QORVEL_F, d, a, b, c, 1, 12, 0xe8c7b756)
    QORVEL_MD5_STEP(QORVEL_F, c, d, a, b, 2, 17, 0x242070db)
    QORVEL_MD5_STEP(QORVEL_F, b, c, d, a, 3, 22, 0xc1bdceee)
    QORVEL_MD5_STEP(QORVEL_F, a, b, c, d, 4, 7, 0xf57c0faf)
    QORVEL_MD5_STEP(QORVEL_F, d, a, b, c, 5, 12, 0x4787c62a)
    QORVEL_MD5_STEP(QORVEL_F, c, d, a, b, 6, 17, 0xa8304613)
    QORVEL_MD5_STEP(QORVEL_F, b, c, d, a, 7, 22, 0xfd469501)
    QORVEL_MD5_STEP(QORVEL_F, a, b, c, d, 8, 7, 0x698098d8)
    QORVEL_MD5_STEP(QORVEL_F, d, a, b, c, 9, 12, 0x8b44f7af)
    QORVEL_MD5_STEP(QORVEL_F, c, d, a, b, 10, 17, 0xffff5bb1)
    QORVEL_MD5_STEP(QORVEL_F, b, c, d, a, 11, 22, 0x895cd7be)
    QORVEL_MD5_STEP(QORVEL_F, a, b, c, d, 12, 7, 0x6b901122)
    QORVEL_MD5_STEP(QORVEL_F, d, a, b, c, 13, 12, 0xfd987193)
    QORVEL_MD5_STEP(QORVEL_F, c, d, a, b, 14, 17, 0xa679438e)
    QORVEL_MD5_STEP(QORVEL_F, b, c, d, a, 15, 22, 0x49b40821)

    QORVEL_MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562)
    QORVEL_MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340)
    QORVEL_MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51)
    QORVEL_MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa)
    QORVEL_MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d)
    QORVEL_MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453)
    QORVEL_MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681)
    QORVEL_MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8)
    QORVEL_MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6)
    QORVEL_MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6)
    QORVEL_MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87)
    QORVEL_MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed)
    QORVEL_MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905)
    QORVEL_MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8)
    QORVEL_MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9)
    QORVEL_MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a)

    // The running xor starts as c ^ d ^ a: the first step takes a out.
    uint32_t H = c ^ d;
    H ^= a;
    QORVEL_MD5_STEP_H(a, b, c, d, 5, 4, 0xfffa3942)
    QORVEL_MD5_STEP_H(d, a, b, c, 8, 11, 0x8771f681)
    QORVEL_MD5_STEP_H(c, d, a, b, 11, 16, 0x6d9d6122)
    QORVEL_MD5_STEP_H(b, c, d, a, 14, 23, 0xfde5380c)
    QORVEL_MD5_STEP_H(a, b, c, d, 1, 4, 0xa4beea44)
    QORVEL_MD5_STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9)
    QORVEL_MD5_STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60)
    QORVEL_MD5_STEP_H(b, c, d, a, 10, 23, 0xbebfbc70)
    QORVEL_MD5_STEP_H(a, b, c, d, 13, 4, 0x289b7ec6)
    QORVEL_MD5_STEP_H(d, a, b, c, 0, 11, 0xeaa127fa)
    QORVEL_MD5_STEP_H(c, d, a, b, 3, 16, 0xd4ef3085)
    QORVEL_MD5_STEP_H(b, c, d, a, 6, 23, 0x04881d05)
    QORVEL_MD5_STEP_H(a, b, c, d, 9, 4, 0xd9d4d039)
    QORVEL_MD5_STEP_H(d, a, b, c, 12, 11, 0xe6db99e5)
    QORVEL_MD5_STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8)
    QORVEL_MD5_STEP_H(b, c, d, a, 2, 23, 0xc4ac5665)

    QORVEL_MD5_STEP_I(a, b, c, d, 0, 6, 0xf4292244)
    QORVEL_MD5_STEP_I(d, a, b, c, 7, 10, 0x432aff97)
    QORVEL_MD5_STEP_I(c, d, a, b, 14, 15, 0xab9423a7)
    QORVEL_MD5_STEP_I(b, c, d, a, 5, 21, 0xfc93a039)
    QORVEL_MD5_STEP_I(a, b, c, d, 12, 6, 0x655b59c3)
    QORVEL_MD5_STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92)
    QORVEL_MD5_STEP_I(c, d, a, b, 10, 15, 0xffeff47d)
    QORVEL_MD5_STEP_I(b, c, d, a, 1, 21, 0x85845dd1)
    QORVEL_MD5_STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f)
    QORVEL_MD5_STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0)
    QORVEL_MD5_STEP_I(c, d, a, b, 6, 15, 0xa3014314)
    QORVEL_MD5_STEP_I(b, c, d, a, 13, 21, 0x4e0811a1)
    QORVEL_MD5_STEP_I(a, b, c, d, 4, 6, 0xf7537e82)
    QORVEL_MD5_STEP_I(d, a, b, c, 11, 10, 0xbd3af235)
    QORVEL_MD5_STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb)
    QORVEL_MD5_STEP_I(b, c, d, a, 9, 21, 0xeb86d391)

    a += A0;
    b += B0;
    c += C0;
    d += D0;
    Block += 64;
    if (--Count == 0) {
      if (MoreCount == 0) break;
      Block = More, Count = MoreCount, MoreCount = 0;
    }
  }
  State[0] = a;
  State[1] = b;
  State[2] = c;
  State[3] = d;
}

void TransformPortable(uint32_t State[4], const uint8_t* Block, size_t Count, const uint8_t* More, size_t MoreCount) {
  TransformBody(State, Block, Count, More, MoreCount);
}

// The same steps where the processor has an and-not instruction: a G step
// takes two instructions less for it (no copy and complement of d), an I
// step one.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QORVEL_MD5_ANDNOT 1
__attribute__((target("bmi"))) void TransformAndNot(uint32_t State[4], const uint8_t* Block, size_t Count,
                                                    const uint8_t* More, size_t MoreCount) {
  TransformBody(State, Block, Count, More, MoreCount);
}
#endif

TMD5Blocks ChooseTransform() {
#ifdef QORVEL_MD5_ANDNOT
  // Static constructors of other files may digest before the processor
  // model is read.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("bmi")) return TransformAndNot;
#endif
  return TransformPortable;
}

// Chosen once; a function-local static, so that digests taken while other
// files' statics are constructed find it set.
inline TMD5Blocks Transforms() {
  static const TMD5Blocks Chosen = ChooseTransform();
  return Chosen;
}

inline void Transform(uint32_t State[4], const uint8_t* Block, size_t Count, const uint8_t* More = nullptr,
                      size_t MoreCount = 0) {
  Transforms()(State, Block, Count, More, MoreCount);
}

#undef QORVEL_MD5_INLINE
#undef QORVEL_MD5_STEP
#undef QORVEL_F
#undef QORVEL_MD5_STEP_G
#undef QORVEL_MD5_STEP_H
#undef QORVEL_MD5_STEP_I

void Init(TMD5Context& Ctx) {
  std::memset(&Ctx, 0, sizeof(Ctx));
  Ctx.State[0] = 0x67452301;
  Ctx.State[1] = 0xefcdab89;
  Ctx.State[2] = 0x98badcfe;
  Ctx.State[3] = 0x10325476;
}

void Update(TMD5Context& Ctx, const uint8_t* Input, size_t Len) {
  size_t Index = (Ctx.Count[0] >> 3) & 0x3F;
  uint64_t Bits = (uint64_t(Ctx.Count[1]) << 32 | Ctx.Count[0]) + (uint64_t(Len) << 3);
  Ctx.Count[0] = static_cast<uint32_t>(Bits);
  Ctx.Count[1] = static_cast<uint32_t>(Bits >> 32);
  size_t PartLen = 64 - Index;
  size_t I = 0;
  if (Len >= PartLen) {
    std::memcpy(Ctx.Buffer + Index, Input, PartLen);
    const size_t Whole = (Len - PartLen) / 64;
    Transform(Ctx.State, Ctx.Buffer, 1, Input + PartLen, Whole);
    I = PartLen + 64 * Whole;
    Index = 0;
  }
  if (Len > I) std::memcpy(Ctx.Buffer + Index, Input + I, Len - I);
}

// Zeroes the context so that no input stays behind on the stack.
void Wipe(TMD5Context& Ctx) {
  volatile uint8_t* P = reinterpret_cast<volatile uint8_t*>(&Ctx);
  for (size_t I = 0; I < sizeof(Ctx); ++I) P[I] = 0;
}

TMD5Digest Final(TMD5Context& Ctx) {
  uint8_t Bits[8];
  for (int I = 0; I < 4; ++I) {
    Bits[I] = static_cast<uint8_t>(Ctx.Count[0] >> (8 * I));
    Bits[4 + I] = static_cast<uint8_t>(Ctx.Count[1] >> (8 * I));
  }
  static const uint8_t Padding[64] = {0x80};
  size_t Index = (Ctx.Count[0] >> 3) & 0x3F;
  size_t PadLen = Index < 56 ? 56 - Index : 120 - Index;
  Update(Ctx, Padding, PadLen);
  Update(Ctx, Bits, 8);
  TMD5Digest D{Ctx.State[0], Ctx.State[1], Ctx.State[2], Ctx.State[3]};
  Wipe(Ctx);
  return D;
}

// Zeroes a buffer that held input. The call goes through a volatile
// pointer, so the compiler cannot see that it only stores and drop it as
// dead although nothing reads the buffer again.
inline void WipeStack(uint8_t* Buffer, size_t Length) {
  static void* (*const volatile Zero)(void*, int, size_t) = std::memset;
  Zero(Buffer, 0, Length);
}

#if defined(__GNUC__)
#define QORVEL_MD5_BUFFER_INLINE inline __attribute__((always_inline))
#else
#define QORVEL_MD5_BUFFER_INLINE inline
#endif

// The bit count's eight bytes, low byte first.
inline void Store64(uint8_t* P, uint64_t V) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(P, &V, 8);
  } else {
    for (int I = 0; I < 8; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
  }
}

// One buffer in one pass: the whole blocks straight from the input, then
// the rest with its padding and bit count in one or two blocks on the stack
// (every record hash takes this road, so no context is filled and copied).
QORVEL_MD5_BUFFER_INLINE TMD5Digest BufferDigest(TMD5Blocks Blocks, const void* Buffer, int32_t Count) {
  uint32_t State[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint8_t* Input = static_cast<const uint8_t*>(Buffer);
  const size_t Length = Count > 0 ? static_cast<size_t>(Count) : 0;
  const size_t Whole = Length & ~size_t(63);
  const size_t Rest = Length - Whole;
  alignas(16) uint8_t Tail[128];
  // One block at a time, so that the zeroing is a few inline stores (a
  // whole 128 bytes becomes a string instruction, slow to start).
  const bool TwoBlocks = Rest >= 56;
  std::memset(Tail, 0, 64);
  if (TwoBlocks) std::memset(Tail + 64, 0, 64);
  if (Rest > 0) std::memcpy(Tail, Input + Whole, Rest);
  Tail[Rest] = 0x80;
  Store64(Tail + (TwoBlocks ? 120 : 56), uint64_t(Length) << 3);
  Blocks(State, Input, Whole / 64, Tail, TwoBlocks ? 2 : 1);
  // No input stays behind on the stack.
  WipeStack(Tail, 64);
  if (TwoBlocks) WipeStack(Tail + 64, 64);
  return TMD5Digest{State[0], State[1], State[2], State[3]};
}

}  // namespace

TMD5Digest MD5Buffer(const void* Buffer, int32_t Count) { return BufferDigest(Transforms(), Buffer, Count); }

std::vector<TMD5Blocks> MD5BlockFunctions() {
  std::vector<TMD5Blocks> Result{TransformPortable};
  if (Transforms() != TransformPortable) Result.push_back(Transforms());
  return Result;
}

TMD5Digest MD5BufferWith(TMD5Blocks Blocks, const void* Buffer, int32_t Count) {
  return BufferDigest(Blocks, Buffer, Count);
}

TMD5Digest MD5String(std::string_view S) {
  TMD5Context Ctx;
  Init(Ctx);
  Update(Ctx, reinterpret_cast<const uint8_t*>(S.data()), S.size());
  return Final(Ctx);
}

TMD5Digest MD5Stream(TStream& Stream) {
  TMD5Context Ctx;
  Init(Ctx);
  int64_t Size = Stream.GetSize();
  int64_t Pos = Stream.GetPosition();
  try {
    Stream.SetPosition(0);
    uint8_t Buf[4096];
    int64_t Total = 0;
    while (Total < Size) {
      int32_t N = Stream.Read(Buf, sizeof(Buf));
      if (N <= 0) break;
      Update(Ctx, Buf, static_cast<size_t>(N));
      Total += N;
    }
  } catch (...) {
    Wipe(Ctx);
    Stream.SetPosition(Pos);
    throw;
  }
  Stream.SetPosition(Pos);
  return Final(Ctx);
}

TMD5Digest MD5File(const std::string& FileName) {
  TFileStream F(FileName, fmOpenRead);
  return MD5Stream(F);
}

std::string MD5DigestToString(const TMD5Digest& Digest) {
  static const char Hex[] = "0123456789ABCDEF";
  uint8_t B[16];
  MD5DigestBytes(Digest, B);
  std::string S(32, '0');
  for (int I = 0; I < 16; ++I) {
    S[2 * I] = Hex[B[I] >> 4];
    S[2 * I + 1] = Hex[B[I] & 15];
  }
  return S;
}

bool MD5DigestCompare(const TMD5Digest& Digest1, const TMD5Digest& Digest2) {
  return Digest1.A == Digest2.A && Digest1.B == Digest2.B && Digest1.C == Digest2.C && Digest1.D == Digest2.D;
}

}  // namespace qorvel
