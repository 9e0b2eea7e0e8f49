// Receiving a compressed wire message: the time to unpack it and the peak of
// heap bytes held meanwhile, against what a user who knows the inflated size
// would pick (zlib's one-shot uncompress into a buffer of exactly that size).
// Shapes: a large message of zeros (the worst ratio) and one of mixed bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/wire/wiremessage.h"

// Live and peak bytes of everything allocated through operator new.
namespace {
std::atomic<int64_t> Live{0}, Peak{0};
void Count(int64_t Delta) {
  const int64_t Now = Live.fetch_add(Delta) + Delta;
  int64_t Seen = Peak.load();
  while (Now > Seen && !Peak.compare_exchange_weak(Seen, Now)) {
  }
}
}  // namespace

void* operator new(size_t Size) {
  void* P = std::malloc(Size ? Size : 1);
  if (P == nullptr) throw std::bad_alloc();
  Count(static_cast<int64_t>(malloc_usable_size(P)));
  return P;
}
void operator delete(void* P) noexcept {
  if (P == nullptr) return;
  Count(-static_cast<int64_t>(malloc_usable_size(P)));
  std::free(P);
}
void operator delete(void* P, size_t) noexcept { operator delete(P); }

namespace {

using namespace qorvel;

// The payload: Size bytes of zeros, or of a repeating mixed pattern.
std::vector<uint8_t> Payload(size_t Size, bool Mixed) {
  std::vector<uint8_t> P(Size, 0);
  if (Mixed) {
    uint32_t X = 7;
    for (size_t I = 0; I < Size; ++I) {
      if (I % 64 == 0) X = X * 1103515245u + 12345u;
      P[I] = static_cast<uint8_t>((X >> 24) & 0x0F);
    }
  }
  return P;
}

struct TMessage {
  std::vector<uint8_t> Bytes;         // the whole message as it arrives
  std::vector<uint8_t> Compressed;    // its payload alone
  std::vector<uint8_t> Plain;         // the item as sent
};

TMessage Make(size_t Size, bool Mixed) {
  TMessage M;
  M.Plain = Payload(Size, Mixed);
  TWireMessage S(TWireSide::wsClient);
  S.SetCompression(6);
  S.BeginPack();
  S.Pack(M.Plain.data(), static_cast<int32_t>(M.Plain.size()));
  S.EndPack();
  M.Bytes.assign(S.GetSendBuffer(), S.GetSendBuffer() + S.SendSize());
  // The same item (length prefix and bytes) compressed alone, for zlib.
  std::vector<uint8_t> Item(4 + Size);
  const uint32_t L = static_cast<uint32_t>(Size);
  std::memcpy(Item.data(), &L, 4);
  std::memcpy(Item.data() + 4, M.Plain.data(), Size);
  uLongf Bound = compressBound(static_cast<uLong>(Item.size()));
  M.Compressed.resize(Bound);
  compress2(M.Compressed.data(), &Bound, Item.data(), static_cast<uLong>(Item.size()), 6);
  M.Compressed.resize(Bound);
  return M;
}

void UnpackOurs(benchmark::State& State, bool Mixed) {
  const TMessage M = Make(static_cast<size_t>(State.range(0)), Mixed);
  TWireMessage R(TWireSide::wsServer);
  {
    // Checked once: the same bytes come out as the baseline gives.
    R.LoadMessage(M.Bytes.data(), M.Bytes.size());
    R.BeginUnpack();
    std::vector<uint8_t> Back(M.Plain.size());
    if (R.Unpack(Back.data(), static_cast<int32_t>(Back.size())) != static_cast<int32_t>(Back.size()) ||
        Back != M.Plain) {
      State.SkipWithError("unpacked bytes differ");
      return;
    }
  }
  int64_t PeakBytes = 0;
  for (auto _ : State) {
    State.PauseTiming();
    TWireMessage Fresh(TWireSide::wsServer);
    Fresh.LoadMessage(M.Bytes.data(), M.Bytes.size());
    const int64_t Before = Live.load();
    Peak.store(Before);
    State.ResumeTiming();
    Fresh.BeginUnpack();
    benchmark::DoNotOptimize(Fresh.GetReceiveBuffer());
    State.PauseTiming();
    PeakBytes = Peak.load() - Before + static_cast<int64_t>(M.Bytes.size());
    State.ResumeTiming();
  }
  State.counters["peak_MB"] = static_cast<double>(PeakBytes) / (1 << 20);
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void UnpackZlibKnownSize(benchmark::State& State, bool Mixed) {
  const TMessage M = Make(static_cast<size_t>(State.range(0)), Mixed);
  {
    std::vector<uint8_t> Out(4 + M.Plain.size());
    uLongf Length = static_cast<uLongf>(Out.size());
    if (uncompress(Out.data(), &Length, M.Compressed.data(), static_cast<uLong>(M.Compressed.size())) != Z_OK ||
        std::memcmp(Out.data() + 4, M.Plain.data(), M.Plain.size()) != 0) {
      State.SkipWithError("zlib bytes differ");
      return;
    }
  }
  int64_t PeakBytes = 0;
  for (auto _ : State) {
    State.PauseTiming();
    std::vector<uint8_t> Arrived(M.Bytes.begin(), M.Bytes.end());  // what the receiver holds
    const int64_t Before = Live.load();
    Peak.store(Before);
    State.ResumeTiming();
    std::vector<uint8_t> Out(27 + 4 + M.Plain.size());
    uLongf Length = static_cast<uLongf>(Out.size() - 27);
    uncompress(Out.data() + 27, &Length, M.Compressed.data(), static_cast<uLong>(M.Compressed.size()));
    benchmark::DoNotOptimize(Out.data());
    State.PauseTiming();
    PeakBytes = Peak.load() - Before + static_cast<int64_t>(Arrived.size());
    State.ResumeTiming();
  }
  State.counters["peak_MB"] = static_cast<double>(PeakBytes) / (1 << 20);
  State.SetBytesProcessed(int64_t(State.iterations()) * State.range(0));
}

void Sizes(benchmark::internal::Benchmark* B) {
  B->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(UnpackOurs, zeros, false)->Apply(Sizes);
BENCHMARK_CAPTURE(UnpackZlibKnownSize, zeros, false)->Apply(Sizes);
BENCHMARK_CAPTURE(UnpackOurs, mixed, true)->Apply(Sizes);
BENCHMARK_CAPTURE(UnpackZlibKnownSize, mixed, true)->Apply(Sizes);

}  // namespace
