// Text comparison under a locale against ICU's collator on the same texts
// (converted to UTF-16 once, up front), and under locale 0 against memcmp.
//
// Our comparisons ignore accents: the case-sensitive one weighs letters, then
// case; the case-insensitive one letters only. ICU's like-for-like settings
// are primary strength with the case level on, and primary strength alone.
// Before a corpus is timed, both sides compare every pair of it and must give
// the same sign for each; a corpus that they order differently reports an
// error instead of a time.
//
// Corpora: random texts of 16 to 40 bytes (one in four pairs unrelated, one
// with a single change, one with case changes, one with another end), random
// texts of 10, 100 and 10,000 bytes of the same kinds, and the worst shapes:
// texts whose case differs throughout, texts equal up to their last byte,
// and long runs of a byte that can start or sit inside a contraction ("l"
// in English, "c" before "ch" in Czech, "l" in traditional Spanish, where
// "ll" is one letter), equal up to the end, and long runs of Hungarian's
// overlapping digraphs ("SZSZ...", "ZSZS...": each letter can end one
// digraph and start the other), equal up to the end.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/localecompare.h"

namespace {

constexpr uint32_t English = 0x0409;
constexpr uint32_t Czech = 0x0405;
constexpr uint32_t SpanishTraditional = 0x040A;
constexpr uint32_t Hungarian = 0x040E;

struct TCorpus {
  uint32_t Locale = English;
  const char* IcuLocale = "en_US";
  std::vector<char> Bytes;       // texts, each followed by its terminator and padding
  std::vector<UChar> Wide;       // the same texts in UTF-16
  std::vector<size_t> Offset;    // per text, into Bytes and Wide
  std::vector<uint32_t> Length;
  size_t Pairs() const { return Offset.size() / 2; }

  void Add(const std::string& S) {
    Offset.push_back(Bytes.size());
    Length.push_back(static_cast<uint32_t>(S.size()));
    Bytes.insert(Bytes.end(), S.begin(), S.end());
    Bytes.insert(Bytes.end(), 48, '\0');
    // ASCII and Latin-1 letters only (no 0x80-0x9F): the same code points.
    for (unsigned char Ch : S) Wide.push_back(Ch);
    Wide.insert(Wide.end(), 48, 0);
  }
};

// Windows-1252 letters, a few accented ones, digits and blanks.
const std::string Alphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789     \xE9\xE8\xE0\xE4\xF6\xFC\xE7\xC9\xDF\xB7";

char Flip(char Ch) {
  if (Ch >= 'a' && Ch <= 'z') return static_cast<char>(Ch - 32);
  if (Ch >= 'A' && Ch <= 'Z') return static_cast<char>(Ch + 32);
  return Ch;
}

// Random pairs of the four kinds, texts of MinLen to MaxLen bytes.
TCorpus MakeRandom(size_t MinLen, size_t MaxLen, size_t Pairs) {
  std::mt19937 Rng(42);
  TCorpus C;
  for (size_t I = 0; I < Pairs; ++I) {
    std::string A;
    size_t Len = MinLen + Rng() % (MaxLen - MinLen + 1);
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
        B.resize(B.size() - Rng() % std::min<size_t>(8, B.size()));
        B += "xyz";
    }
    C.Add(A);
    C.Add(B);
  }
  return C;
}

// Letters and blanks; the other text has every letter in the other case and,
// in every other pair, another last letter.
TCorpus MakeCaseFlipped(size_t Len, size_t Pairs) {
  std::mt19937 Rng(7);
  const std::string Letters = "abcdefghijkmnopqrstuvwxyz ";  // no "l": it starts a contraction
  TCorpus C;
  for (size_t I = 0; I < Pairs; ++I) {
    std::string A;
    for (size_t K = 0; K < Len; ++K) A += Letters[Rng() % Letters.size()];
    A.back() = 'a';
    std::string B = A;
    for (char& Ch : B) Ch = Flip(Ch);
    if (I % 2) B.back() = 'B';
    C.Add(A);
    C.Add(B);
  }
  return C;
}

// Random texts equal up to their last byte.
TCorpus MakeEqualToEnd(size_t Len, size_t Pairs) {
  std::mt19937 Rng(9);
  TCorpus C;
  for (size_t I = 0; I < Pairs; ++I) {
    std::string A;
    for (size_t K = 0; K < Len; ++K) A += Alphabet[Rng() % 62];  // letters and digits
    std::string B = A;
    B.back() = A.back() == 'z' ? 'y' : 'z';
    C.Add(A);
    C.Add(B);
  }
  return C;
}

// A run of one byte, equal up to the last unit.
TCorpus MakeRun(uint32_t Locale, const char* IcuLocale, char Run, size_t Len, const char* EndA, const char* EndB,
                size_t Pairs) {
  TCorpus C;
  C.Locale = Locale;
  C.IcuLocale = IcuLocale;
  for (size_t I = 0; I < Pairs; ++I) {
    C.Add(std::string(Len - std::strlen(EndA), Run) + EndA);
    C.Add(std::string(Len - std::strlen(EndB), Run) + EndB);
  }
  return C;
}

// Pairs of texts of Len bytes: Unit repeated, then EndA or EndB.
TCorpus MakeRepeat(uint32_t Locale, const char* IcuLocale, const std::string& Unit, size_t Len, const char* EndA,
                   const char* EndB, size_t Pairs) {
  TCorpus C;
  C.Locale = Locale;
  C.IcuLocale = IcuLocale;
  auto Text = [&](const char* End) {
    std::string T;
    while (T.size() + std::strlen(End) < Len) T += Unit[T.size() % Unit.size()];
    return T + End;
  };
  for (size_t I = 0; I < Pairs; ++I) {
    C.Add(Text(EndA));
    C.Add(Text(EndB));
  }
  return C;
}

struct TIcu {
  UCollator* Coll = nullptr;
  TIcu(const char* Locale, bool CaseLevel) {
    UErrorCode St = U_ZERO_ERROR;
    Coll = ucol_open(Locale, &St);
    if (U_FAILURE(St)) {
      Coll = nullptr;
      return;
    }
    ucol_setStrength(Coll, UCOL_PRIMARY);
    ucol_setAttribute(Coll, UCOL_CASE_LEVEL, CaseLevel ? UCOL_ON : UCOL_OFF, &St);
    if (U_FAILURE(St)) {
      ucol_close(Coll);
      Coll = nullptr;
    }
  }
  ~TIcu() {
    if (Coll) ucol_close(Coll);
  }
  int Compare(const TCorpus& C, size_t A, size_t B) const {
    return static_cast<int>(ucol_strcoll(Coll, &C.Wide[C.Offset[A]], static_cast<int32_t>(C.Length[A]),
                                         &C.Wide[C.Offset[B]], static_cast<int32_t>(C.Length[B])));
  }
};

int Ours(const TCorpus& C, size_t A, size_t B, bool CaseInsensitive) {
  return qorvel::OSCompareStrings(C.Locale, &C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], 0, CaseInsensitive);
}

int SignOf(int V) { return V < 0 ? -1 : (V > 0 ? 1 : 0); }

struct TChecked {
  TCorpus Corpus;
  // Pairs that the two sides order differently, per setting.
  size_t DiffersCaseSensitive = 0, DiffersCaseInsensitive = 0;
  bool IcuMissing = false;
};

const TChecked& Checked(const std::string& Name, const std::function<TCorpus()>& Make) {
  static std::map<std::string, std::unique_ptr<TChecked>> Cache;
  std::unique_ptr<TChecked>& Slot = Cache[Name];
  if (!Slot) {
    Slot = std::make_unique<TChecked>();
    Slot->Corpus = Make();
    const TCorpus& C = Slot->Corpus;
    TIcu Cs(C.IcuLocale, true), Ci(C.IcuLocale, false);
    if (!Cs.Coll || !Ci.Coll) {
      Slot->IcuMissing = true;
    } else {
      for (size_t I = 0; I < 2 * C.Pairs(); I += 2) {
        if (SignOf(Ours(C, I, I + 1, false)) != SignOf(Cs.Compare(C, I, I + 1))) ++Slot->DiffersCaseSensitive;
        if (SignOf(Ours(C, I, I + 1, true)) != SignOf(Ci.Compare(C, I, I + 1))) ++Slot->DiffersCaseInsensitive;
      }
    }
  }
  return *Slot;
}

template <typename TCompare>
void RunPairs(benchmark::State& State, const TCorpus& C, TCompare Compare) {
  for (auto _ : State) {
    int64_t Sum = 0;
    for (size_t I = 0; I < 2 * C.Pairs(); I += 2) Sum += Compare(C, I, I + 1);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(C.Pairs()));
}

bool CheckedOrSkip(benchmark::State& State, const TChecked& K, bool CaseInsensitive) {
  if (K.IcuMissing) {
    State.SkipWithError("ICU collator not available");
    return false;
  }
  size_t Differs = CaseInsensitive ? K.DiffersCaseInsensitive : K.DiffersCaseSensitive;
  if (Differs) {
    std::string Message = std::to_string(Differs) + " pairs ordered differently from ICU";
    State.SkipWithError(Message.c_str());
    return false;
  }
  return true;
}

// Our comparison and ICU's on one corpus, each setting.
void RegisterCorpus(const std::string& Name, std::function<TCorpus()> Make) {
  for (bool Ci : {false, true}) {
    std::string Setting = Ci ? "CaseInsensitive" : "CaseSensitive";
    benchmark::RegisterBenchmark(("BM_Locale" + Setting + "/" + Name).c_str(),
                                 [Name, Make, Ci](benchmark::State& State) {
                                   const TChecked& K = Checked(Name, Make);
                                   if (!CheckedOrSkip(State, K, Ci)) return;
                                   RunPairs(State, K.Corpus, [Ci](const TCorpus& C, size_t A, size_t B) {
                                     return Ours(C, A, B, Ci);
                                   });
                                 })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Icu" + std::string(Ci ? "Primary" : "PrimaryCaseLevel") + "/" + Name).c_str(),
                                 [Name, Make, Ci](benchmark::State& State) {
                                   const TChecked& K = Checked(Name, Make);
                                   if (!CheckedOrSkip(State, K, Ci)) return;
                                   TIcu Icu(K.Corpus.IcuLocale, !Ci);
                                   RunPairs(State, K.Corpus, [&Icu](const TCorpus& C, size_t A, size_t B) {
                                     return Icu.Compare(C, A, B);
                                   });
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
}

// Locale 0 against memcmp over the first text and its terminator.
const TCorpus& Short() { return Checked("Short16to40", [] { return MakeRandom(16, 40, 1000000); }).Corpus; }

void BM_Locale0Compare(benchmark::State& State) {
  RunPairs(State, Short(), [](const TCorpus& C, size_t A, size_t B) {
    return qorvel::OSCompareStrings(0, &C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], 0, false);
  });
}

void BM_Locale0CompareCaseInsensitive(benchmark::State& State) {
  RunPairs(State, Short(), [](const TCorpus& C, size_t A, size_t B) {
    return qorvel::OSCompareStrings(0, &C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], 0, true);
  });
}

void BM_Memcmp(benchmark::State& State) {
  RunPairs(State, Short(), [](const TCorpus& C, size_t A, size_t B) {
    return std::memcmp(&C.Bytes[C.Offset[A]], &C.Bytes[C.Offset[B]], C.Length[A] + 1);
  });
}

BENCHMARK(BM_Locale0Compare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Locale0CompareCaseInsensitive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMicrosecond);

const int Registered = [] {
  RegisterCorpus("Short16to40", [] { return MakeRandom(16, 40, 1000000); });
  RegisterCorpus("Random10", [] { return MakeRandom(10, 10, 1000000); });
  RegisterCorpus("Random100", [] { return MakeRandom(100, 100, 100000); });
  RegisterCorpus("Random10000", [] { return MakeRandom(10000, 10000, 1000); });
  RegisterCorpus("CaseFlipped10", [] { return MakeCaseFlipped(10, 1000000); });
  RegisterCorpus("CaseFlipped100", [] { return MakeCaseFlipped(100, 100000); });
  RegisterCorpus("CaseFlipped10000", [] { return MakeCaseFlipped(10000, 1000); });
  RegisterCorpus("EqualToEnd10000", [] { return MakeEqualToEnd(10000, 1000); });
  // "l" starts a contraction ("l" and a middle dot) in every locale.
  RegisterCorpus("RunOfL10000", [] { return MakeRun(English, "en_US", 'l', 10000, "a", "b", 100); });
  RegisterCorpus("RunOfL10000CaseAtEnd", [] { return MakeRun(English, "en_US", 'l', 10000, "la", "Lb", 100); });
  RegisterCorpus("CzechRunOfC10000", [] { return MakeRun(Czech, "cs_CZ", 'c', 10000, "ch", "cx", 100); });
  // "ll" is a contraction of traditional Spanish: it overlaps itself all
  // along the run, the worst shape for finding a unit boundary.
  RegisterCorpus("SpanishRunOfL10000", [] {
    return MakeRun(SpanishTraditional, "es_ES@collation=traditional", 'l', 10001, "la", "lb", 100);
  });
  RegisterCorpus("HungarianRunOfSZ10000", [] { return MakeRepeat(Hungarian, "hu_HU", "SZ", 10000, "A", "B", 100); });
  RegisterCorpus("HungarianRunOfZS10000", [] { return MakeRepeat(Hungarian, "hu_HU", "ZS", 10000, "A", "B", 100); });
  return 0;
}();

}  // namespace
