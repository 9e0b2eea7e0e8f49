// Key encoding of mixed-type values, and the text conversions of
// ConvertExpression against the standard library's on the same values.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/numbers.h"

namespace qorvel {
namespace {

// Each benchmark walks a table of a million pseudo-random values, made once from a fixed seed and
// kept in a function-local static, so repeated calls and both sides of a comparison see the same
// input and never time its making. One loop turns mixed-type values into fixed 8-byte key slots;
// the others convert texts to integers or doubles to texts, folding each result into a sum so the
// work can't be dropped. A check run during static initialization, before main, aborts the program
// if the conversions disagree.
constexpr size_t Count = 1000000;

struct TMixed {
  uint8_t Type;
  int64_t I;
  double F;
  TBcd B;
};

const std::vector<TMixed>& MixedValues() {
  static const std::vector<TMixed> Values = [] {
    std::mt19937_64 R(42);
    std::vector<TMixed> V(Count);
    const uint8_t Types[] = {QORVEL_INTEGER, QORVEL_SMALLINT, QORVEL_WORD, QORVEL_LARGEINT,
                             QORVEL_FLOAT,   QORVEL_DATE,     QORVEL_BCD,  QORVEL_TIMESTAMP};
    for (auto& M : V) {
      M.Type = Types[R() % std::size(Types)];
      M.I = static_cast<int64_t>(R());
      M.F = std::uniform_real_distribution<double>(-1e9, 1e9)(R);
      // The remainder runs from 0 to 99,999,999,999,999, so taking off half of 10^14 gives both
      // signs: a remainder of 0 becomes -50,000,000,000,000.
      if (M.Type == QORVEL_BCD) M.B = CurrToTBCD(static_cast<int64_t>(R() % 100000000000000ULL) - 50000000000000LL, 4);
    }
    return V;
  }();
  return Values;
}

void BM_KeyEncodeMixed(benchmark::State& State) {
  const auto& V = MixedValues();
  // One 8-byte slot per value, 8,000,000 bytes in all, allocated outside the timed loop.
  std::vector<uint8_t> Out(Count * 8);
  for (auto _ : State) {
    uint8_t* P = Out.data();
    for (const TMixed& M : V) {
      switch (M.Type) {
        case QORVEL_INTEGER:
        // The narrower types keep only the low bits of I: 32 here, 16 for the two small types
        // below.
        case QORVEL_DATE: FlipIntegerBits(static_cast<int32_t>(M.I), P); break;
        case QORVEL_SMALLINT: FlipSmallIntBits(static_cast<int16_t>(M.I), P); break;
        case QORVEL_WORD: FlipWordBits(static_cast<uint16_t>(M.I), P); break;
        case QORVEL_LARGEINT: FlipLargeIntBits(M.I, P); break;
        case QORVEL_BCD: FlipBCDBits(M.B, P); break;
        default: FlipFloatBits(M.F, P); break;
      }
      // The step is 8 whatever the key's width, so an encoder that wrote more would spill into the
      // next slot and, for the last value, past the end of Out.
      P += 8;
    }
    // Handing out the pointer and then clobbering memory makes the compiler carry out the stores,
    // though nothing reads Out.
    benchmark::DoNotOptimize(Out.data());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Count));
}
BENCHMARK(BM_KeyEncodeMixed)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& IntegerTexts() {
  static const std::vector<std::string> Texts = [] {
    std::mt19937 R(7);
    std::vector<std::string> T(Count);
    // The cast gives both signs. The longest text, "-2147483648", takes 12 bytes with its
    // terminator, well within the 64-byte buffers.
    for (auto& S : T) S = std::to_string(static_cast<int32_t>(R()));
    return T;
  }();
  return Texts;
}

const std::vector<double>& Floats() {
  static const std::vector<double> Values = [] {
    std::mt19937_64 R(9);
    std::vector<double> V(Count);
    for (auto& D : V) D = std::uniform_real_distribution<double>(-1e6, 1e6)(R);
    return V;
  }();
  return Values;
}

// Both sides copy the text into a conversion buffer first: the conversion
// works in place.
void BM_ConvertStringToInteger(benchmark::State& State) {
  const auto& T = IntegerTexts();
  alignas(8) uint8_t Buf[64];
  int64_t Sum = 0;
  for (auto _ : State) {
    for (const std::string& S : T) {
      // The copy is needed on each turn because the integer result overwrites the text; the extra
      // byte is the terminator.
      std::memcpy(Buf, S.c_str(), S.size() + 1);
      ConvertExpression(QORVEL_STRING, 20, 0, QORVEL_INTEGER, 4, 0, Buf);
      int32_t V;
      std::memcpy(&V, Buf, 4);
      // One pass can add up to 1,000,000 times 2^31, about 2.1e15, in magnitude, hence the 64-bit
      // sum.
      Sum += V;
    }
  }
  benchmark::DoNotOptimize(Sum);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Count));
}
BENCHMARK(BM_ConvertStringToInteger)->Unit(benchmark::kMillisecond);

void BM_FromCharsInteger(benchmark::State& State) {
  const auto& T = IntegerTexts();
  alignas(8) char Buf[64];
  int64_t Sum = 0;
  for (auto _ : State) {
    for (const std::string& S : T) {
      std::memcpy(Buf, S.c_str(), S.size() + 1);
      int32_t V = 0;
      // The end is found with strlen, so the length is worked out from the terminator inside the
      // timed loop.
      std::from_chars(Buf, Buf + std::strlen(Buf), V);
      Sum += V;
    }
  }
  benchmark::DoNotOptimize(Sum);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Count));
}
BENCHMARK(BM_FromCharsInteger)->Unit(benchmark::kMillisecond);

void BM_ConvertFloatToString(benchmark::State& State) {
  const auto& V = Floats();
  alignas(8) uint8_t Buf[64];
  size_t Len = 0;
  for (auto _ : State) {
    for (double D : V) {
      std::memcpy(Buf, &D, 8);
      ConvertExpression(QORVEL_FLOAT, 8, 0, QORVEL_STRING, 40, 0, Buf);
      // Adds the text's first character, not its length: 45 for a minus sign. Reading one byte is
      // enough to use the result.
      Len += Buf[0];
    }
  }
  benchmark::DoNotOptimize(Len);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Count));
}
BENCHMARK(BM_ConvertFloatToString)->Unit(benchmark::kMillisecond);

// The shortest round-trip form.
void BM_ToCharsFloatShortest(benchmark::State& State) {
  const auto& V = Floats();
  char Buf[64];
  size_t Len = 0;
  for (auto _ : State) {
    for (double D : V) {
      // to_chars writes no terminator, so the next line adds one at the returned end; a shortest
      // double needs at most 24 characters, which leaves room for it.
      auto R = std::to_chars(Buf, Buf + sizeof Buf, D);
      *R.ptr = 0;
      Len += static_cast<size_t>(Buf[0]);
    }
  }
  benchmark::DoNotOptimize(Len);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Count));
}
BENCHMARK(BM_ToCharsFloatShortest)->Unit(benchmark::kMillisecond);

// The same text as ConvertExpression: 15 significant digits, general form.
void BM_ToCharsFloatGeneral15(benchmark::State& State) {
  const auto& V = Floats();
  char Buf[64];
  size_t Len = 0;
  for (auto _ : State) {
    for (double D : V) {
      // Rounding to 15 digits can lose the exact value: 0.1 + 0.2 gives "0.3" here, but
      // "0.30000000000000004" in the shortest form.
      auto R = std::to_chars(Buf, Buf + sizeof Buf, D, std::chars_format::general, 15);
      *R.ptr = 0;
      Len += static_cast<size_t>(Buf[0]);
    }
  }
  benchmark::DoNotOptimize(Len);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Count));
}
BENCHMARK(BM_ToCharsFloatGeneral15)->Unit(benchmark::kMillisecond);

// Before anything is timed: our conversions give the values the standard
// library's do (texts compared by the number they read back as, since the
// two spell exponents differently).
[[maybe_unused]] const bool SameResults = [] {
  for (const std::string& S : IntegerTexts()) {
    alignas(8) uint8_t Buf[64];
    std::memcpy(Buf, S.c_str(), S.size() + 1);
    ConvertExpression(QORVEL_STRING, 20, 0, QORVEL_INTEGER, 4, 0, Buf);
    // from_chars leaves its target untouched when it fails, so Theirs starts from a known value.
    int32_t Ours, Theirs = 0;
    std::memcpy(&Ours, Buf, 4);
    std::from_chars(S.data(), S.data() + S.size(), Theirs);
    if (Ours != Theirs) {
      std::fprintf(stderr, "convert_bench: \"%s\" converts to %d, not %d\n", S.c_str(), Ours, Theirs);
      std::abort();
    }
  }
  for (double D : Floats()) {
    alignas(8) uint8_t Buf[64];
    std::memcpy(Buf, &D, 8);
    ConvertExpression(QORVEL_FLOAT, 8, 0, QORVEL_STRING, 40, 0, Buf);
    char Theirs[64];
    *std::to_chars(Theirs, Theirs + sizeof Theirs, D, std::chars_format::general, 15).ptr = 0;
    // Exact comparison works because equal decimal values read back as the same double, however
    // they are spelled.
    if (std::strtod(reinterpret_cast<const char*>(Buf), nullptr) != std::strtod(Theirs, nullptr)) {
      std::fprintf(stderr, "convert_bench: %.17g gives \"%s\", not \"%s\"\n", D, Buf, Theirs);
      std::abort();
    }
  }
  return true;
}();

}  // namespace
}  // namespace qorvel
