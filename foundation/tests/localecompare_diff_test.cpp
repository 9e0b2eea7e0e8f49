// Differential test of the locale comparison: the production code against a
// frozen copy of the earlier implementation (localecompare_reference.h).
// Keys on disk are ordered by these results, so every comparison, in every
// locale, case-sensitive or not, counted or null-terminated, must give the
// same result as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/collationdata.h"
#include "foundation/localecompare.h"
#include "foundation/tests/localecompare_reference.h"

namespace qorvel {
namespace {

std::string Hex(const std::string& S) {
  std::string R;
  char Buf[4];
  for (unsigned char C : S) {
    std::snprintf(Buf, sizeof Buf, "%02X ", C);
    R += Buf;
  }
  return R.empty() ? "<empty>" : R;
}

// Copies a text into a heap block of exactly its size (plus the terminator
// when asked), so that the sanitizer build sees any read past either end.
std::unique_ptr<char[]> Exact(const std::string& S, bool Terminated) {
  std::unique_ptr<char[]> P(new char[S.size() + (Terminated ? 1 : 0) + (S.empty() && !Terminated ? 1 : 0)]);
  if (!S.empty()) std::memcpy(P.get(), S.data(), S.size());
  if (Terminated) P[S.size()] = '\0';
  return P;
}

class TDiff {
public:
  explicit TDiff(uint32_t Locale) : FLocale(Locale) {}

  // Every comparison form on the pair, both ways round.
  void Pair(const std::string& A, const std::string& B) {
    One(A, B);
    One(B, A);
  }

  // Only the counted and null-terminated whole-text forms (the bulk runs).
  void PairQuick(const std::string& A, const std::string& B) {
    Quick(A, B);
    Quick(B, A);
  }

  void Char(uint8_t X, uint8_t Y) {
    char C1 = static_cast<char>(X), C2 = static_cast<char>(Y);
    Expect(OSCompareChar(FLocale, C1, C2), reference::OSCompareChar(FLocale, C1, C2), "OSCompareChar",
           std::string(1, C1), std::string(1, C2), 0, false);
    Expect(OSCompareCharNoAccent(FLocale, C1, C2), reference::OSCompareCharNoAccent(FLocale, C1, C2),
           "OSCompareCharNoAccent", std::string(1, C1), std::string(1, C2), 0, false);
  }

  uint64_t Compared() const { return FCompared; }
  uint64_t Failed() const { return FFailed; }

private:
  void Quick(const std::string& A, const std::string& B) {
    auto CA = Exact(A, false), CB = Exact(B, false);
    std::string ZA = A.substr(0, std::strlen(A.c_str())), ZB = B.substr(0, std::strlen(B.c_str()));
    auto TA = Exact(ZA, true), TB = Exact(ZB, true);
    for (bool Ci : {false, true}) {
      Expect(CompareLocaleText(FLocale, CA.get(), A.size(), CB.get(), B.size(), Ci),
             reference::CompareLocaleText(FLocale, CA.get(), A.size(), CB.get(), B.size(), Ci), "CompareLocaleText",
             A, B, 0, Ci);
      Expect(OSCompareStrings(FLocale, TA.get(), TB.get(), 0, Ci),
             reference::OSCompareStrings(FLocale, TA.get(), TB.get(), 0, Ci), "OSCompareStrings", ZA, ZB, 0, Ci);
    }
  }

  void One(const std::string& A, const std::string& B) {
    Quick(A, B);
    std::string ZA = A.substr(0, std::strlen(A.c_str())), ZB = B.substr(0, std::strlen(B.c_str()));
    auto TA = Exact(ZA, true), TB = Exact(ZB, true);
    size_t Longer = ZA.size() > ZB.size() ? ZA.size() : ZB.size();
    for (uint32_t Count : {1u, 2u, 3u, static_cast<uint32_t>(Longer / 2 + 1), static_cast<uint32_t>(Longer + 5)})
      for (bool Ci : {false, true})
        Expect(OSCompareStrings(FLocale, TA.get(), TB.get(), Count, Ci),
               reference::OSCompareStrings(FLocale, TA.get(), TB.get(), Count, Ci), "OSCompareStrings", ZA, ZB, Count,
               Ci);
  }

  void Expect(int32_t Got, int32_t Want, const char* What, const std::string& A, const std::string& B,
              uint32_t Count, bool Ci) {
    ++FCompared;
    if (Got == Want) return;
    if (++FFailed <= 10)
      ADD_FAILURE() << What << " locale " << std::hex << FLocale << std::dec << " count " << Count
                    << (Ci ? " case-insensitive" : " case-sensitive") << ": [" << Hex(A) << "] vs [" << Hex(B)
                    << "] gives " << Got << ", before " << Want;
  }

  uint32_t FLocale;
  uint64_t FCompared = 0;
  uint64_t FFailed = 0;
};

// The bytes of a collation that exercise its special paths.
struct TByteClasses {
  std::vector<uint8_t> Letters;      // bytes with a case partner
  std::vector<uint8_t> Contracting;  // bytes of some contraction
  std::vector<uint8_t> Ignorable;    // no primary weight
  std::vector<uint8_t> Expanding;    // more than one primary weight
  std::vector<std::string> Contractions;
  std::vector<uint8_t> Interesting;  // a mix of all of them, for the exhaustive runs
};

TByteClasses Classify(const TLocaleDefinition& D) {
  const TCollationTable& T = *D.Collation;
  TByteClasses R;
  std::set<uint8_t> Contracting;
  for (int B = 1; B < 256; ++B) {
    int Bearing = 0;
    for (int K = 0; K < T.ByteCount[B]; ++K)
      if (T.Elements[T.ByteStart[B] + K] >> 16) ++Bearing;
    if (Bearing == 0) R.Ignorable.push_back(static_cast<uint8_t>(B));
    if (Bearing > 1) R.Expanding.push_back(static_cast<uint8_t>(B));
    if (D.UpperCase[B] != B || D.LowerCase[B] != B) R.Letters.push_back(static_cast<uint8_t>(B));
    if (T.Flags[B] & (cfContractStart | cfContractInner)) Contracting.insert(static_cast<uint8_t>(B));
    for (int K = 0; K < T.ContractionCount[B]; ++K) {
      const TCollationContraction& C = T.Contractions[T.ContractionFirst[B] + K];
      R.Contractions.emplace_back(reinterpret_cast<const char*>(C.Bytes), C.Length);
      for (int I = 0; I < C.Length; ++I) Contracting.insert(C.Bytes[I]);
    }
  }
  Contracting.erase(0);
  R.Contracting.assign(Contracting.begin(), Contracting.end());
  std::mt19937 Rng(D.ID);
  std::set<uint8_t> Mix;
  auto Take = [&](const std::vector<uint8_t>& V, size_t N) {
    for (size_t I = 0; I < N && !V.empty(); ++I) Mix.insert(V[Rng() % V.size()]);
  };
  Take(R.Contracting, 8);
  Take(R.Ignorable, 3);
  Take(R.Expanding, 3);
  Take(R.Letters, 5);
  for (uint8_t B : {'a', 'A', 'e', ' ', '-'}) Mix.insert(B);
  R.Interesting.assign(Mix.begin(), Mix.end());
  return R;
}

class TTextMaker {
public:
  TTextMaker(const TLocaleDefinition& D, const TByteClasses& C, uint32_t Seed) : FDef(D), FClasses(C), FRng(Seed) {}

  std::string Text(size_t MaxLen) {
    size_t Len = (FRng() % 5 < 3) ? FRng() % 7 : FRng() % (MaxLen + 1);
    std::string S;
    while (S.size() < Len) AddUnit(S);
    return S;
  }

  // A second text related to the first as the keys of an index often are.
  std::string Variant(const std::string& A) {
    std::string B = A;
    switch (FRng() % 11) {
      case 0:
        break;
      case 1:  // one byte changed
        if (!B.empty()) B[FRng() % B.size()] = static_cast<char>(Unit());
        break;
      case 2:  // case flipped here and there
        for (char& C : B) {
          uint8_t U = static_cast<uint8_t>(C);
          if (FRng() % 3 == 0) C = static_cast<char>(FRng() % 2 ? FDef.UpperCase[U] : FDef.LowerCase[U]);
        }
        break;
      case 3:  // an ignorable byte inserted
        if (!FClasses.Ignorable.empty())
          B.insert(B.begin() + static_cast<std::ptrdiff_t>(FRng() % (B.size() + 1)),
                   static_cast<char>(Pick(FClasses.Ignorable)));
        break;
      case 4:  // shorter
        B.resize(B.empty() ? 0 : FRng() % B.size());
        break;
      case 5:  // longer
        AddUnit(B);
        if (FRng() % 2) AddUnit(B);
        break;
      case 6:  // the same start, another end
        B.resize(B.empty() ? 0 : FRng() % B.size());
        while (B.size() < A.size()) AddUnit(B);
        break;
      case 7:  // a contraction inserted
        if (!FClasses.Contractions.empty())
          B.insert(FRng() % (B.size() + 1), FClasses.Contractions[FRng() % FClasses.Contractions.size()]);
        break;
      case 8:  // two neighbours swapped
        if (B.size() > 1) {
          size_t I = FRng() % (B.size() - 1);
          std::swap(B[I], B[I + 1]);
        }
        break;
      case 9:  // one byte removed
        if (!B.empty()) B.erase(FRng() % B.size(), 1);
        break;
      default:
        B = Text(A.size() + 4);
    }
    return B;
  }

  uint32_t Next() { return static_cast<uint32_t>(FRng()); }

private:
  uint8_t Pick(const std::vector<uint8_t>& V) { return V.empty() ? static_cast<uint8_t>(1 + FRng() % 255) : V[FRng() % V.size()]; }

  uint8_t Unit() {
    switch (FRng() % 10) {
      case 0: case 1: case 2: {
        uint8_t L = Pick(FClasses.Letters);
        return FRng() % 2 ? FDef.UpperCase[L] : FDef.LowerCase[L];
      }
      case 3: case 4: return Pick(FClasses.Contracting);
      case 5: return Pick(FClasses.Ignorable);
      case 6: return Pick(FClasses.Expanding);
      default: return static_cast<uint8_t>(1 + FRng() % 255);
    }
  }

  void AddUnit(std::string& S) {
    if (!FClasses.Contractions.empty() && FRng() % 12 == 0) {
      S += FClasses.Contractions[FRng() % FClasses.Contractions.size()];
      return;
    }
    S += static_cast<char>(Unit());
  }

  const TLocaleDefinition& FDef;
  const TByteClasses& FClasses;
  std::mt19937 FRng;
};

// One locale per distinct collation for the exhaustive runs.
std::vector<uint32_t> CollationRepresentatives() {
  std::vector<uint32_t> R;
  std::set<const TCollationTable*> Seen;
  for (uint32_t I = 0; I < LocaleDefinitionCount; ++I)
    if (Seen.insert(LocaleDefinitions[I].Collation).second) R.push_back(I);
  return R;
}

class LocaleCompareDiff : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LocaleCompareDiff, EveryPairOfSingleBytes) {
  const TLocaleDefinition& D = LocaleDefinitions[GetParam()];
  TDiff Diff(D.ID);
  for (int X = 0; X < 256; ++X)
    for (int Y = X; Y < 256; ++Y) {
      Diff.Char(static_cast<uint8_t>(X), static_cast<uint8_t>(Y));
      Diff.Char(static_cast<uint8_t>(Y), static_cast<uint8_t>(X));
      Diff.PairQuick(std::string(1, static_cast<char>(X)), std::string(1, static_cast<char>(Y)));
    }
  EXPECT_EQ(Diff.Failed(), 0u) << "of " << Diff.Compared();
}

TEST_P(LocaleCompareDiff, TwoByteTexts) {
  const TLocaleDefinition& D = LocaleDefinitions[GetParam()];
  TByteClasses Classes = Classify(D);
  TTextMaker Maker(D, Classes, D.ID * 7919u);
  TDiff Diff(D.ID);
  // Every pair of two-byte texts over the bytes that take the special paths.
  std::vector<std::string> Texts;
  for (uint8_t X : Classes.Interesting)
    for (uint8_t Y : Classes.Interesting) Texts.push_back(std::string{static_cast<char>(X), static_cast<char>(Y)});
  for (size_t I = 0; I < Texts.size(); ++I)
    for (size_t J = I; J < Texts.size(); ++J) Diff.PairQuick(Texts[I], Texts[J]);
  // Every two-byte text against a one-byte text and against a related
  // two-byte text.
  for (int X = 1; X < 256; ++X)
    for (int Y = 0; Y < 256; ++Y) {
      std::string A{static_cast<char>(X), static_cast<char>(Y)};
      Diff.PairQuick(A, std::string(1, static_cast<char>(Maker.Next() % 2 ? X : 1 + Maker.Next() % 255)));
      std::string B = A;
      B[Maker.Next() % 2] = static_cast<char>(Maker.Next() % 256);
      Diff.PairQuick(A, B);
    }
  EXPECT_EQ(Diff.Failed(), 0u) << "of " << Diff.Compared();
}

TEST_P(LocaleCompareDiff, RandomTexts) {
  const TLocaleDefinition& D = LocaleDefinitions[GetParam()];
  TByteClasses Classes = Classify(D);
  TTextMaker Maker(D, Classes, D.ID);
  TDiff Diff(D.ID);
  for (int I = 0; I < 20000; ++I) {
    std::string A = Maker.Text(40);
    Diff.Pair(A, Maker.Variant(A));
  }
  EXPECT_EQ(Diff.Failed(), 0u) << "of " << Diff.Compared();
}

// Long texts whose equal start is a run of bytes that can sit inside a
// contraction, broken here and there by a contraction, a case change or
// another byte, with the difference at or near the end.
TEST_P(LocaleCompareDiff, LongRunsOfContractionBytes) {
  const TLocaleDefinition& D = LocaleDefinitions[GetParam()];
  TByteClasses Classes = Classify(D);
  if (Classes.Contracting.empty()) GTEST_SKIP() << "no contractions";
  TTextMaker Maker(D, Classes, D.ID ^ 0x10C0u);
  TDiff Diff(D.ID);
  // At most a dozen run bytes and two dozen contractions per collation
  // (some have hundreds).
  std::vector<uint8_t> Runs = {'l', 'a'};
  for (size_t I = 0; I < 10 && !Classes.Contracting.empty(); ++I)
    Runs.push_back(Classes.Contracting[Maker.Next() % Classes.Contracting.size()]);
  std::vector<std::string> Contractions;
  for (size_t I = 0; I < 24 && !Classes.Contractions.empty(); ++I)
    Contractions.push_back(Classes.Contractions[Maker.Next() % Classes.Contractions.size()]);
  // Runs of the first byte of each.
  for (size_t I = 0; I < Contractions.size() && I < 8; ++I) Runs.push_back(static_cast<uint8_t>(Contractions[I][0]));
  for (uint8_t R : Runs)
    for (size_t Length : {9u, 17u, 120u}) {
      std::string Base(Length, static_cast<char>(R));
      for (int K = 0; K < 12; ++K) {
        std::string A = Base, B;
        switch (K % 4) {
          case 1:  // a contraction somewhere in the run
            if (!Classes.Contractions.empty())
              A.insert(Maker.Next() % A.size(), Classes.Contractions[Maker.Next() % Classes.Contractions.size()]);
            break;
          case 2:  // another contraction byte here and there
            for (char& C : A)
              if (Maker.Next() % 16 == 0) C = static_cast<char>(Classes.Contracting[Maker.Next() % Classes.Contracting.size()]);
            break;
          case 3:  // the other case somewhere
            A[Maker.Next() % A.size()] = static_cast<char>(D.UpperCase[R] != R ? D.UpperCase[R] : D.LowerCase[R]);
            break;
          default:
            break;
        }
        B = A;
        switch (K / 4) {
          case 0:  // the last byte or two differ
            B.back() = static_cast<char>(Maker.Next() % 2 ? Classes.Contracting[Maker.Next() % Classes.Contracting.size()]
                                                           : 1 + Maker.Next() % 255);
            if (Maker.Next() % 2) B += static_cast<char>(1 + Maker.Next() % 255);
            break;
          case 1:  // one more unit at the end
            B += Classes.Contractions.empty() ? std::string(1, 'x')
                                              : Classes.Contractions[Maker.Next() % Classes.Contractions.size()];
            break;
          default:  // the case of the last letter changed and another byte appended
            B.back() = static_cast<char>(D.UpperCase[static_cast<uint8_t>(B.back())]);
            A += static_cast<char>(Classes.Contracting[Maker.Next() % Classes.Contracting.size()]);
        }
        Diff.Pair(A, B);
      }
    }
  // A contraction at the end of a long run on one side, cut or ended by
  // another byte on the other.
  for (uint8_t R : Runs)
    for (const std::string& C : Contractions)
      for (size_t Length : {9u, 40u}) {
        std::string A = std::string(Length, static_cast<char>(R)) + C;
        std::string Cut = A.substr(0, A.size() - 1);
        Diff.PairQuick(A, Cut);
        Diff.PairQuick(A, Cut + 'x');
        Diff.PairQuick(A, Cut + static_cast<char>(D.UpperCase[static_cast<uint8_t>(C.back())]));
        Diff.PairQuick(A + 'a', std::string(Length, static_cast<char>(R)) + C.substr(0, 1) + C + 'a');
      }
  // Long random texts: the same text with one change near the end.
  for (int I = 0; I < 12; ++I) {
    std::string A;
    while (A.size() < 600) A += Maker.Text(40);
    std::string B = A.substr(0, A.size() - 30) + Maker.Variant(A.substr(A.size() - 30));
    Diff.PairQuick(A, B);
  }
  EXPECT_EQ(Diff.Failed(), 0u) << "of " << Diff.Compared();
}

INSTANTIATE_TEST_SUITE_P(EveryCollation, LocaleCompareDiff, ::testing::ValuesIn(CollationRepresentatives()),
                         [](const ::testing::TestParamInfo<uint32_t>& Info) {
                           char Name[16];
                           std::snprintf(Name, sizeof Name, "L%05X", LocaleDefinitions[Info.param].ID);
                           return std::string(Name);
                         });

// Locales that share a collation still look it up by their own ID.
TEST(LocaleCompareDiffAll, RandomTextsInEveryLocale) {
  for (uint32_t L = 0; L < LocaleDefinitionCount; ++L) {
    const TLocaleDefinition& D = LocaleDefinitions[L];
    TByteClasses Classes = Classify(D);
    TTextMaker Maker(D, Classes, D.ID ^ 0x5EEDu);
    TDiff Diff(D.ID);
    for (int I = 0; I < 400; ++I) {
      std::string A = Maker.Text(40);
      Diff.Pair(A, Maker.Variant(A));
    }
    EXPECT_EQ(Diff.Failed(), 0u) << D.Name << " of " << Diff.Compared();
  }
  // Locale 0 and a locale that the engine does not offer.
  for (uint32_t Locale : {0u, 0x1234u}) {
    TDiff Diff(Locale);
    std::mt19937 Rng(Locale);
    for (int I = 0; I < 5000; ++I) {
      std::string A, B;
      for (size_t K = Rng() % 12; K; --K) A += static_cast<char>(Rng() % 256);
      B = A;
      if (!B.empty() && Rng() % 2) B[Rng() % B.size()] = static_cast<char>(Rng() % 256);
      if (Rng() % 3 == 0) B += static_cast<char>(Rng() % 256);
      Diff.Pair(A, B);
    }
    for (int X = 0; X < 256; ++X)
      for (int Y = 0; Y < 256; ++Y) Diff.Char(static_cast<uint8_t>(X), static_cast<uint8_t>(Y));
    EXPECT_EQ(Diff.Failed(), 0u) << Locale << " of " << Diff.Compared();
  }
}

}  // namespace
}  // namespace qorvel
