// Text comparison under a Western locale against ICU's collator on the same
// texts (converted to UTF-16 once, up front), and under locale 0 against
// memcmp.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/localecompare.h"

namespace {

constexpr uint32_t English = 0x0409;
constexpr size_t PairCount = 1000000;

struct TCorpus {
  std::vector<char> Bytes;        // texts, each followed by its terminator and padding
  std::vector<UChar> Wide;        // the same texts in UTF-16
  std::vector<uint32_t> Offset;   // per text, into Bytes and Wide
  std::vector<uint32_t> Length;
};

TCorpus MakeCorpus() {
  // Windows-1252 letters, a few accented ones, digits and blanks.
  const std::string Alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789     \xE9\xE8\xE0\xE4\xF6\xFC\xE7\xC9\xDF\xB7";
  std::mt19937 Rng(42);
  TCorpus C;
  auto Add = [&](const std::string& S) {
    C.Offset.push_back(static_cast<uint32_t>(C.Bytes.size()));
    C.Length.push_back(static_cast<uint32_t>(S.size()));
    C.Bytes.insert(C.Bytes.end(), S.begin(), S.end());
    C.Bytes.insert(C.Bytes.end(), 48, '\0');
    for (unsigned char Ch : S) C.Wide.push_back(Ch);  // Latin-1 range: the same code points
    C.Wide.insert(C.Wide.end(), 48, 0);
  };
  for (size_t I = 0; I < PairCount; ++I) {
    std::string A;
    size_t Len = 16 + Rng() % 25;
    for (size_t K = 0; K < Len; ++K) A += Alphabet[Rng() % Alphabet.size()];
    std::string B = A;
    switch (Rng() % 4) {
      case 0:  // unrelated
        for (char& Ch : B) Ch = Alphabet[Rng() % Alphabet.size()];
        break;
      case 1:  // one character changed somewhere
        B[Rng() % B.size()] = Alphabet[Rng() % Alphabet.size()];
        break;
      case 2:  // a different case somewhere
        for (char& Ch : B)
          if (Ch >= 'a' && Ch <= 'z' && Rng() % 8 == 0) Ch = static_cast<char>(Ch - 32);
        break;
      default:  // a longer or shorter text with the same start
        B.resize(B.size() - Rng() % 8);
        B += "xyz";
    }
    Add(A);
    Add(B);
  }
  return C;
}

const TCorpus& Corpus() {
  static const TCorpus C = MakeCorpus();
  return C;
}

template <typename TCompare>
void RunPairs(benchmark::State& State, TCompare Compare) {
  const TCorpus& C = Corpus();
  for (auto _ : State) {
    int64_t Sum = 0;
    for (size_t I = 0; I < 2 * PairCount; I += 2) Sum += Compare(C, I, I + 1);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(PairCount));
}

void BM_LocaleCompareCaseInsensitive(benchmark::State& State) {
  RunPairs(State, [](const TCorpus& C, size_t A, size_t B) {
    return qorvel::OSCompareStrings(English, &C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], 0, true);
  });
}

void BM_LocaleCompareCaseSensitive(benchmark::State& State) {
  RunPairs(State, [](const TCorpus& C, size_t A, size_t B) {
    return qorvel::OSCompareStrings(English, &C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], 0, false);
  });
}

void IcuPairs(benchmark::State& State, UColAttributeValue Strength) {
  UErrorCode St = U_ZERO_ERROR;
  UCollator* Coll = ucol_open("en_US", &St);
  if (U_FAILURE(St)) {
    State.SkipWithError("ICU collator not available");
    return;
  }
  ucol_setStrength(Coll, Strength);
  RunPairs(State, [Coll](const TCorpus& C, size_t A, size_t B) {
    return static_cast<int>(ucol_strcoll(Coll, &C.Wide[C.Offset[A]], static_cast<int32_t>(C.Length[A]),
                                         &C.Wide[C.Offset[B]], static_cast<int32_t>(C.Length[B])));
  });
  ucol_close(Coll);
}

void BM_IcuStrcollPrimary(benchmark::State& State) { IcuPairs(State, UCOL_PRIMARY); }
void BM_IcuStrcollTertiary(benchmark::State& State) { IcuPairs(State, UCOL_TERTIARY); }

void BM_Locale0Compare(benchmark::State& State) {
  RunPairs(State, [](const TCorpus& C, size_t A, size_t B) {
    return qorvel::OSCompareStrings(0, &C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], 0, false);
  });
}

void BM_Locale0CompareCaseInsensitive(benchmark::State& State) {
  RunPairs(State, [](const TCorpus& C, size_t A, size_t B) {
    return qorvel::OSCompareStrings(0, &C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], 0, true);
  });
}

// The plain alternative: memcmp over the first text and its terminator.
void BM_Memcmp(benchmark::State& State) {
  RunPairs(State, [](const TCorpus& C, size_t A, size_t B) {
    return std::memcmp(&C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], C.Length[A] + 1);
  });
}

BENCHMARK(BM_LocaleCompareCaseInsensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocaleCompareCaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuStrcollPrimary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuStrcollTertiary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Locale0Compare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Locale0CompareCaseInsensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMillisecond);

}  // namespace
