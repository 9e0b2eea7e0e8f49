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
BENCHMARK(Md5OpenSSL)->Arg(0)->Arg(103)->Arg(132)->Arg(300);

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
