// MD5 and Blowfish-CBC throughput on 64 KiB buffers, ours against OpenSSL's,
// and MD5 of record-sized buffers (a record hash per write: 100 to 300 bytes
// after the header, one to five blocks with the padding).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/blowfish.h"
#include "foundation/md5.h"

// The low-level OpenSSL digest and cipher calls are deprecated, but they are
// the fair comparison for a one-shot digest and a raw CBC loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#include <openssl/md5.h>

namespace {

constexpr size_t BufferSize = 64 * 1024;

std::vector<uint8_t> MakeBuffer() {
  std::vector<uint8_t> B(BufferSize);
  uint32_t X = 0x12345678;
  for (auto& C : B) {
    X = X * 1103515245u + 12345u;
    C = static_cast<uint8_t>(X >> 24);
  }
  return B;
}

const uint8_t Key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                         0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};

// Both digests are checked equal at start, for every size the runs use.
void CheckMd5Equal(const std::vector<uint8_t>& Buf, size_t Size) {
  unsigned char Theirs[MD5_DIGEST_LENGTH], Ours[16];
  MD5(Buf.data(), Size, Theirs);
  qorvel::MD5DigestBytes(qorvel::MD5Buffer(Buf.data(), static_cast<int32_t>(Size)), Ours);
  if (std::memcmp(Theirs, Ours, 16) != 0) {
    std::fprintf(stderr, "crypto_bench: MD5 digests differ for %zu bytes\n", Size);
    std::abort();
  }
}

void Md5Qorvel(benchmark::State& State) {
  const auto Buf = MakeBuffer();
  const size_t Size = State.range(0) > 0 ? size_t(State.range(0)) : BufferSize;
  CheckMd5Equal(Buf, Size);
  for (auto _ : State) {
    auto D = qorvel::MD5Buffer(Buf.data(), static_cast<int32_t>(Size));
    benchmark::DoNotOptimize(D);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(Md5Qorvel)->Arg(0)->Arg(103)->Arg(132)->Arg(300);

// The record digest as it was before the block function kept its state in
// registers from block to block and the steps used the cheaper round forms:
// a copy of the block's words per block, one call per block, the tail's bit
// count stored byte by byte and the tail wiped by a library call. Kept here
// only as the baseline of the record-sized cases.
namespace previous {

inline uint32_t Rotl(uint32_t X, int N) { return (X << N) | (X >> (32 - N)); }

inline uint32_t Load32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// Each step adds the message word and constant first: that sum does not
// depend on the previous step, so it runs beside the round function. The
// round functions are arranged so that b, the newest value, comes last.
#define OLD_MD5_STEP(F, a, b, c, d, x, s, t) \
  a += (x) + (t);                               \
  a += F(b, c, d);                              \
  a = Rotl(a, s) + b;
#define OLD_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define OLD_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define OLD_I(x, y, z) ((y) ^ ((x) | ~(z)))
// G(x, y, z) = (x & z) | (y & ~z), and the two terms never share a bit, so
// they may be added separately; y & ~z does not wait for x.
#define OLD_MD5_STEP_G(a, b, c, d, x, s, t) \
  a += (x) + (t);                              \
  a += (c) & ~(d);                             \
  a += (b) & (d);                              \
  a = Rotl(a, s) + b;

void Transform(uint32_t State[4], const uint8_t* Block) {
  uint32_t X[16];
  for (int I = 0; I < 16; ++I) X[I] = Load32(Block + 4 * I);
  uint32_t a = State[0], b = State[1], c = State[2], d = State[3];

  OLD_MD5_STEP(OLD_F, a, b, c, d, X[0], 7, 0xd76aa478)
  OLD_MD5_STEP(OLD_F, d, a, b, c, X[1], 12, 0xe8c7b756)
  OLD_MD5_STEP(OLD_F, c, d, a, b, X[2], 17, 0x242070db)
  OLD_MD5_STEP(OLD_F, b, c, d, a, X[3], 22, 0xc1bdceee)
  OLD_MD5_STEP(OLD_F, a, b, c, d, X[4], 7, 0xf57c0faf)
  OLD_MD5_STEP(OLD_F, d, a, b, c, X[5], 12, 0x4787c62a)
  OLD_MD5_STEP(OLD_F, c, d, a, b, X[6], 17, 0xa8304613)
  OLD_MD5_STEP(OLD_F, b, c, d, a, X[7], 22, 0xfd469501)
  OLD_MD5_STEP(OLD_F, a, b, c, d, X[8], 7, 0x698098d8)
  OLD_MD5_STEP(OLD_F, d, a, b, c, X[9], 12, 0x8b44f7af)
  OLD_MD5_STEP(OLD_F, c, d, a, b, X[10], 17, 0xffff5bb1)
  OLD_MD5_STEP(OLD_F, b, c, d, a, X[11], 22, 0x895cd7be)
  OLD_MD5_STEP(OLD_F, a, b, c, d, X[12], 7, 0x6b901122)
  OLD_MD5_STEP(OLD_F, d, a, b, c, X[13], 12, 0xfd987193)
  OLD_MD5_STEP(OLD_F, c, d, a, b, X[14], 17, 0xa679438e)
  OLD_MD5_STEP(OLD_F, b, c, d, a, X[15], 22, 0x49b40821)

  OLD_MD5_STEP_G(a, b, c, d, X[1], 5, 0xf61e2562)
  OLD_MD5_STEP_G(d, a, b, c, X[6], 9, 0xc040b340)
  OLD_MD5_STEP_G(c, d, a, b, X[11], 14, 0x265e5a51)
  OLD_MD5_STEP_G(b, c, d, a, X[0], 20, 0xe9b6c7aa)
  OLD_MD5_STEP_G(a, b, c, d, X[5], 5, 0xd62f105d)
  OLD_MD5_STEP_G(d, a, b, c, X[10], 9, 0x02441453)
  OLD_MD5_STEP_G(c, d, a, b, X[15], 14, 0xd8a1e681)
  OLD_MD5_STEP_G(b, c, d, a, X[4], 20, 0xe7d3fbc8)
  OLD_MD5_STEP_G(a, b, c, d, X[9], 5, 0x21e1cde6)
  OLD_MD5_STEP_G(d, a, b, c, X[14], 9, 0xc33707d6)
  OLD_MD5_STEP_G(c, d, a, b, X[3], 14, 0xf4d50d87)
  OLD_MD5_STEP_G(b, c, d, a, X[8], 20, 0x455a14ed)
  OLD_MD5_STEP_G(a, b, c, d, X[13], 5, 0xa9e3e905)
  OLD_MD5_STEP_G(d, a, b, c, X[2], 9, 0xfcefa3f8)
  OLD_MD5_STEP_G(c, d, a, b, X[7], 14, 0x676f02d9)
  OLD_MD5_STEP_G(b, c, d, a, X[12], 20, 0x8d2a4c8a)

  OLD_MD5_STEP(OLD_H, a, b, c, d, X[5], 4, 0xfffa3942)
  OLD_MD5_STEP(OLD_H, d, a, b, c, X[8], 11, 0x8771f681)
  OLD_MD5_STEP(OLD_H, c, d, a, b, X[11], 16, 0x6d9d6122)
  OLD_MD5_STEP(OLD_H, b, c, d, a, X[14], 23, 0xfde5380c)
  OLD_MD5_STEP(OLD_H, a, b, c, d, X[1], 4, 0xa4beea44)
  OLD_MD5_STEP(OLD_H, d, a, b, c, X[4], 11, 0x4bdecfa9)
  OLD_MD5_STEP(OLD_H, c, d, a, b, X[7], 16, 0xf6bb4b60)
  OLD_MD5_STEP(OLD_H, b, c, d, a, X[10], 23, 0xbebfbc70)
  OLD_MD5_STEP(OLD_H, a, b, c, d, X[13], 4, 0x289b7ec6)
  OLD_MD5_STEP(OLD_H, d, a, b, c, X[0], 11, 0xeaa127fa)
  OLD_MD5_STEP(OLD_H, c, d, a, b, X[3], 16, 0xd4ef3085)
  OLD_MD5_STEP(OLD_H, b, c, d, a, X[6], 23, 0x04881d05)
  OLD_MD5_STEP(OLD_H, a, b, c, d, X[9], 4, 0xd9d4d039)
  OLD_MD5_STEP(OLD_H, d, a, b, c, X[12], 11, 0xe6db99e5)
  OLD_MD5_STEP(OLD_H, c, d, a, b, X[15], 16, 0x1fa27cf8)
  OLD_MD5_STEP(OLD_H, b, c, d, a, X[2], 23, 0xc4ac5665)

  OLD_MD5_STEP(OLD_I, a, b, c, d, X[0], 6, 0xf4292244)
  OLD_MD5_STEP(OLD_I, d, a, b, c, X[7], 10, 0x432aff97)
  OLD_MD5_STEP(OLD_I, c, d, a, b, X[14], 15, 0xab9423a7)
  OLD_MD5_STEP(OLD_I, b, c, d, a, X[5], 21, 0xfc93a039)
  OLD_MD5_STEP(OLD_I, a, b, c, d, X[12], 6, 0x655b59c3)
  OLD_MD5_STEP(OLD_I, d, a, b, c, X[3], 10, 0x8f0ccc92)
  OLD_MD5_STEP(OLD_I, c, d, a, b, X[10], 15, 0xffeff47d)
  OLD_MD5_STEP(OLD_I, b, c, d, a, X[1], 21, 0x85845dd1)
  OLD_MD5_STEP(OLD_I, a, b, c, d, X[8], 6, 0x6fa87e4f)
  OLD_MD5_STEP(OLD_I, d, a, b, c, X[15], 10, 0xfe2ce6e0)
  OLD_MD5_STEP(OLD_I, c, d, a, b, X[6], 15, 0xa3014314)
  OLD_MD5_STEP(OLD_I, b, c, d, a, X[13], 21, 0x4e0811a1)
  OLD_MD5_STEP(OLD_I, a, b, c, d, X[4], 6, 0xf7537e82)
  OLD_MD5_STEP(OLD_I, d, a, b, c, X[11], 10, 0xbd3af235)
  OLD_MD5_STEP(OLD_I, c, d, a, b, X[2], 15, 0x2ad7d2bb)
  OLD_MD5_STEP(OLD_I, b, c, d, a, X[9], 21, 0xeb86d391)

  State[0] += a;
  State[1] += b;
  State[2] += c;
  State[3] += d;
}

#undef OLD_MD5_STEP
#undef OLD_F
#undef OLD_MD5_STEP_G
#undef OLD_H
#undef OLD_I

qorvel::TMD5Digest Digest(const void* Buffer, int32_t Count) {
  uint32_t State[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint8_t* Input = static_cast<const uint8_t*>(Buffer);
  const size_t Length = Count > 0 ? static_cast<size_t>(Count) : 0;
  const size_t Whole = Length & ~size_t(63);
  for (size_t I = 0; I < Whole; I += 64) Transform(State, Input + I);
  const size_t Rest = Length - Whole;
  const size_t TailLength = Rest < 56 ? 64 : 128;
  uint8_t Tail[128];
  if (Rest > 0) std::memcpy(Tail, Input + Whole, Rest);
  Tail[Rest] = 0x80;
  std::memset(Tail + Rest + 1, 0, TailLength - 8 - (Rest + 1));
  const uint64_t Bits = uint64_t(Length) << 3;
  for (int I = 0; I < 8; ++I) Tail[TailLength - 8 + size_t(I)] = static_cast<uint8_t>(Bits >> (8 * I));
  Transform(State, Tail);
  if (TailLength == 128) Transform(State, Tail + 64);
  explicit_bzero(Tail, sizeof(Tail));
  return qorvel::TMD5Digest{State[0], State[1], State[2], State[3]};
}

}  // namespace previous

// Record-sized inputs: the sizes a record hash meets (131 is the hashed part
// of a three-field record of 141 bytes), 55 and 56 on either side of the
// padding's edge, and the previous code on the same bytes. Every side is
// checked against OpenSSL at start.
void CheckRecordDigests(const std::vector<uint8_t>& Buf, size_t Size) {
  CheckMd5Equal(Buf, Size);
  uint8_t Ours[16], Previous[16];
  qorvel::MD5DigestBytes(previous::Digest(Buf.data(), int32_t(Size)), Previous);
  for (qorvel::TMD5Blocks F : qorvel::MD5BlockFunctions()) {
    qorvel::MD5DigestBytes(qorvel::MD5BufferWith(F, Buf.data(), int32_t(Size)), Ours);
    if (std::memcmp(Ours, Previous, 16) != 0) {
      std::fprintf(stderr, "crypto_bench: record digests differ for %zu bytes\n", Size);
      std::abort();
    }
  }
}

void RecordSizes(benchmark::internal::Benchmark* B) {
  for (int Size : {55, 56, 100, 131, 200, 300}) B->Arg(Size);
}

void Md5RecordPrevious(benchmark::State& State) {
  const auto Buf = MakeBuffer();
  const size_t Size = size_t(State.range(0));
  CheckRecordDigests(Buf, Size);
  for (auto _ : State) {
    auto D = previous::Digest(Buf.data(), static_cast<int32_t>(Size));
    benchmark::DoNotOptimize(D);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(Md5RecordPrevious)->Apply(RecordSizes);

void Md5Record(benchmark::State& State) {
  const auto Buf = MakeBuffer();
  const size_t Size = size_t(State.range(0));
  CheckRecordDigests(Buf, Size);
  for (auto _ : State) {
    auto D = qorvel::MD5Buffer(Buf.data(), static_cast<int32_t>(Size));
    benchmark::DoNotOptimize(D);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(Md5Record)->Apply(RecordSizes);

// The portable block function, where the processor would also run another.
void Md5RecordPortable(benchmark::State& State) {
  const auto Buf = MakeBuffer();
  const size_t Size = size_t(State.range(0));
  CheckRecordDigests(Buf, Size);
  const qorvel::TMD5Blocks Portable = qorvel::MD5BlockFunctions().front();
  for (auto _ : State) {
    auto D = qorvel::MD5BufferWith(Portable, Buf.data(), static_cast<int32_t>(Size));
    benchmark::DoNotOptimize(D);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(Md5RecordPortable)->Apply(RecordSizes);

void Md5OpenSSL(benchmark::State& State) {
  const auto Buf = MakeBuffer();
  const size_t Size = State.range(0) > 0 ? size_t(State.range(0)) : BufferSize;
  unsigned char D[MD5_DIGEST_LENGTH];
  for (auto _ : State) {
    MD5(Buf.data(), Size, D);
    benchmark::DoNotOptimize(D);
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Size));
}
BENCHMARK(Md5OpenSSL)->Arg(0)->Arg(103)->Arg(132)->Arg(300)->Apply(RecordSizes);

void BlowfishCbcQorvel(benchmark::State& State) {
  auto Buf = MakeBuffer();
  qorvel::TBlowfishData Data;
  qorvel::BFInit(Data, Key, sizeof(Key), nullptr);
  for (auto _ : State) {
    qorvel::BFReset(Data);
    for (size_t I = 0; I < BufferSize; I += 8) qorvel::BFEncrypt(Data, Buf.data() + I, Buf.data() + I);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(BufferSize));
}
BENCHMARK(BlowfishCbcQorvel);

void BlowfishCbcOpenSSL(benchmark::State& State) {
  auto Buf = MakeBuffer();
  BF_KEY K;
  BF_set_key(&K, sizeof(Key), Key);
  for (auto _ : State) {
    unsigned char IV[8] = {};
    BF_cbc_encrypt(Buf.data(), Buf.data(), BufferSize, &K, IV, BF_ENCRYPT);
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(BufferSize));
}
BENCHMARK(BlowfishCbcOpenSSL);

// The block cipher alone, chained by hand as BFEncrypt chains.
void BlowfishBlockOpenSSL(benchmark::State& State) {
  auto Buf = MakeBuffer();
  BF_KEY K;
  BF_set_key(&K, sizeof(Key), Key);
  for (auto _ : State) {
    BF_LONG Chain[2] = {0, 0};
    for (size_t I = 0; I < BufferSize; I += 8) {
      uint8_t* P = Buf.data() + I;
      BF_LONG W[2] = {(uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]) ^ Chain[0],
                      (uint32_t(P[4]) << 24 | uint32_t(P[5]) << 16 | uint32_t(P[6]) << 8 | P[7]) ^ Chain[1]};
      BF_encrypt(W, &K);
      Chain[0] = W[0];
      Chain[1] = W[1];
      for (int J = 0; J < 4; ++J) {
        P[J] = static_cast<uint8_t>(W[0] >> (24 - 8 * J));
        P[4 + J] = static_cast<uint8_t>(W[1] >> (24 - 8 * J));
      }
    }
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(BufferSize));
}
BENCHMARK(BlowfishBlockOpenSSL);

// Correctness of the comparison: both sides produce the same bytes.
[[maybe_unused]] const bool SameOutput = [] {
  auto A = MakeBuffer(), B = MakeBuffer();
  qorvel::TBlowfishData Data;
  qorvel::BFInit(Data, Key, sizeof(Key), nullptr);
  for (size_t I = 0; I < BufferSize; I += 8) qorvel::BFEncrypt(Data, A.data() + I, A.data() + I);
  BF_KEY K;
  BF_set_key(&K, sizeof(Key), Key);
  unsigned char IV[8] = {};
  BF_cbc_encrypt(B.data(), B.data(), BufferSize, &K, IV, BF_ENCRYPT);
  unsigned char D[MD5_DIGEST_LENGTH];
  MD5(A.data(), A.size(), D);
  uint8_t Ours[16];
  qorvel::MD5DigestBytes(qorvel::MD5Buffer(A.data(), static_cast<int32_t>(A.size())), Ours);
  if (A != B || std::memcmp(D, Ours, 16) != 0) {
    std::fprintf(stderr, "crypto_bench: our output differs from OpenSSL's\n");
    std::abort();
  }
  return true;
}();

}  // namespace

#pragma GCC diagnostic pop
