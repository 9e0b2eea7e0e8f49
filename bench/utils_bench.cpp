// The bitmap's next-set-bit search against a plain 64-bit word scan, and LIKE
// with a leading and trailing "%" against std::string::find.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/bitmap.h"
#include "foundation/textutils.h"

namespace {

// Bits are numbered from 1 to MapBits, so the plain side needs (10000000 + 63) / 64 = 156250
// words.
constexpr int32_t MapBits = 10000000;

// One set of bits in two forms, filled by the same draws so that both scans must visit the same
// numbers. The fixed seed repeats the set on each run, and a number drawn twice is simply ORed
// into its word again.
struct TSparseMap {
  qorvel::TDataBitmap Bitmap;
  std::vector<uint64_t> Plain;
  TSparseMap() : Plain((MapBits + 63) / 64, 0) {
    Bitmap.SetBitCount(MapBits);
    std::mt19937 Rng(1);
    for (int I = 0; I < 10000; ++I) {  // one bit in 1000 on average
      const int32_t N = static_cast<int32_t>(Rng() % MapBits) + 1;
      Bitmap.SetBit(N);
      // Bit 64 is the top bit of word 0 and bit 65 the lowest of word 1.
      Plain[static_cast<size_t>(N - 1) / 64] |= uint64_t(1) << ((N - 1) % 64);
    }
  }
};

const TSparseMap& SparseMap() {
  static const TSparseMap Map;
  return Map;
}

void BM_BitmapNextBitSet(benchmark::State& State) {
  const qorvel::TDataBitmap& B = SparseMap().Bitmap;
  for (auto _ : State) {
    int64_t Sum = 0;
    // The search starts at 0, one below the first bit number; NextBitSet moves V on by itself and
    // ends the loop by returning false.
    int32_t V = 0;
    while (B.NextBitSet(V)) Sum += V;
    // Keeps the sum in use, so the compiler cannot drop the loop being timed.
    benchmark::DoNotOptimize(Sum);
  }
}
BENCHMARK(BM_BitmapNextBitSet)->Unit(benchmark::kMicrosecond);

void BM_PlainWordScan(benchmark::State& State) {
  const std::vector<uint64_t>& W = SparseMap().Plain;
  for (auto _ : State) {
    int64_t Sum = 0;
    // X &= X - 1 clears the lowest set bit, so the inner loop runs once per set bit. With K = 1
    // and X = 5 it adds 65, then 67.
    for (size_t K = 0; K < W.size(); ++K)
      for (uint64_t X = W[K]; X != 0; X &= X - 1) Sum += static_cast<int64_t>(K * 64 + std::countr_zero(X) + 1);
    benchmark::DoNotOptimize(Sum);
  }
}
BENCHMARK(BM_PlainWordScan)->Unit(benchmark::kMicrosecond);

// Built once, on the first call, from a fixed seed: a million strings of 20 to 59 lowercase
// letters, shared by the three text benchmarks.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> T = [] {
    std::mt19937 Rng(2);
    std::vector<std::string> R(1000000);
    for (std::string& S : R) {
      S.resize(20 + Rng() % 40);
      for (char& C : S) C = static_cast<char>('a' + Rng() % 26);
    }
    return R;
  }();
  return T;
}

void BM_LikeContains(benchmark::State& State) {
  const std::vector<std::string>& T = Texts();
  for (auto _ : State) {
    int64_t Hits = 0;
    for (const std::string& S : T) Hits += qorvel::LikeString(0, S.c_str(), "%qrs%", 0);
    benchmark::DoNotOptimize(Hits);
  }
}
BENCHMARK(BM_LikeContains)->Unit(benchmark::kMillisecond);

void BM_StringFind(benchmark::State& State) {
  const std::vector<std::string>& T = Texts();
  for (auto _ : State) {
    int64_t Hits = 0;
    for (const std::string& S : T) Hits += S.find("qrs") != std::string::npos;
    benchmark::DoNotOptimize(Hits);
  }
}
BENCHMARK(BM_StringFind)->Unit(benchmark::kMillisecond);

// The general matcher on the same texts (a locale comparison turns off the
// substring shortcut), for reference.
bool ByteEqual(uint32_t, unsigned char A, unsigned char B) { return A == B; }

void BM_LikeContainsGeneral(benchmark::State& State) {
  const std::vector<std::string>& T = Texts();
  for (auto _ : State) {
    int64_t Hits = 0;
    for (const std::string& S : T) Hits += qorvel::LikeString(0, S.c_str(), "%qrs%", 0, ByteEqual);
    benchmark::DoNotOptimize(Hits);
  }
}
BENCHMARK(BM_LikeContainsGeneral)->Unit(benchmark::kMillisecond);

// Before anything is timed: each side of a comparison computes the same
// result on the same data.
[[maybe_unused]] const bool SameResults = [] {
  const TSparseMap& M = SparseMap();
  // Sums of bit numbers, not counts, so a side that is off by one in its numbering shows up too.
  int64_t Bits = 0, Words = 0;
  int32_t V = 0;
  while (M.Bitmap.NextBitSet(V)) Bits += V;
  for (size_t K = 0; K < M.Plain.size(); ++K)
    for (uint64_t X = M.Plain[K]; X != 0; X &= X - 1) Words += static_cast<int64_t>(K * 64 + std::countr_zero(X) + 1);
  int64_t Like = 0, Find = 0, General = 0;
  for (const std::string& S : Texts()) {
    Like += qorvel::LikeString(0, S.c_str(), "%qrs%", 0);
    General += qorvel::LikeString(0, S.c_str(), "%qrs%", 0, ByteEqual);
    Find += S.find("qrs") != std::string::npos;
  }
  // Aborting here means no timings are printed for sides that do different work.
  if (Bits != Words || Like != Find || General != Find) {
    std::fprintf(stderr, "utils_bench: the two sides of a comparison differ\n");
    std::abort();
  }
  return true;
}();

}  // namespace
