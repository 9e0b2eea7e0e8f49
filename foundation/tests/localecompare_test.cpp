/*
 * Checks comparison, upper- and lower-casing and the locale table against fixed expectations, then
 * against a slow model built from the collation tables. The fixed cases state exact results of -1,
 * 0 or 1 and exact mapped bytes. For the model, Expand turns a text into collation elements and
 * ReferenceLevel compares two such lists on one level. The model tests ask for the primary level
 * first and for the case level only on a tie, and both OSCompareStrings and CompareLocaleText must
 * agree with that result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include <string>
#include <utility>

#include "foundation/collationdata.h"
#include "foundation/localecompare.h"

namespace qorvel {
namespace {

// The bits above the low 16 select a sort variant: 0x10407 is German in phone-book order, where
// 0xE4 equals "ae", while under 0x0407 "\xE4rger" sorts after "aerger".
constexpr uint32_t English = 0x0409, German = 0x0407, GermanPhone = 0x10407, SpanishTrad = 0x040A,
                   SpanishModern = 0x0C0A, Danish = 0x0406, Swedish = 0x041D, Czech = 0x0405, Turkish = 0x041F;

// Rows that share texts but not locales show which rule decides. "chico" against "cuna" gives 1 in
// traditional Spanish, where "ch" is a letter of its own after c, and -1 in modern Spanish, where
// h is compared with u.
TEST(LocaleCompare, TableOfComparisons) {
  const struct {
    uint32_t Locale;
    const char* A;
    const char* B;
    // 0 means no limit, not an empty comparison: "abc" against "abcd" gives -1 with 0, but 0 with
    // 3, because the fourth byte is then left out.
    uint32_t Count;
    bool CaseInsensitive;
    int32_t Expected;
  } Cases[] = {
      // Locale 0: unsigned bytes, the terminator takes part.
      {0, "abc", "abcd", 0, false, -1},
      {0, "abc", "abcd", 3, false, 0},
      {0, "ABC", "abc", 0, true, 0},
      {0, "a", "B", 0, false, 1},
      {0, "a", "B", 0, true, -1},
      {0, "\xE9t\xE9", "\xC9T\xC9", 0, true, 0},
      {0, "\xFF", "\x9F", 0, true, 0},
      {0, "\x80", "z", 0, false, 1},
      {0, "", "", 0, false, 0},
      // A locale: letters before case, accents ignored in texts.
      {English, "a", "B", 0, false, -1},
      {English, "resume", "r\xE9sum\xE9", 0, false, 0},
      {English, "Resume", "resume", 0, true, 0},
      {English, "Resume", "resume", 0, false, 1},
      {English, "abc", "abd", 0, true, -1},
      {English, "ab", "abc", 0, true, -1},
      {English, "abcx", "abcy", 3, false, 0},
      {English, "\xE9", "f", 0, false, -1},
      {English, "co-op", "coop", 0, true, -1},
      // Expansions and contractions of single locales.
      {GermanPhone, "\xE4", "ae", 0, true, 0},
      {German, "\xE4rger", "aerger", 0, true, 1},
      {German, "Stra\xDF" "e", "Strasse", 0, true, 0},
      {SpanishTrad, "chico", "cuna", 0, true, 1},
      {SpanishModern, "chico", "cuna", 0, true, -1},
      {SpanishTrad, "llama", "luz", 0, true, 1},
      {SpanishModern, "\xF1" "a", "na", 0, true, 1},
      {Danish, "aa", "z", 0, true, 1},
      {English, "aa", "z", 0, true, -1},
      {Swedish, "\xF6", "z", 0, true, 1},
      {English, "\xF6", "z", 0, true, -1},
      {Czech, "chata", "hrad", 0, true, 1},
      {Czech, "cx", "chx", 0, true, -1},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(OSCompareStrings(C.Locale, C.A, C.B, C.Count, C.CaseInsensitive), C.Expected)
        << std::hex << C.Locale << " '" << C.A << "' '" << C.B << "'";
    // Swapping the texts must flip the sign, so a row also covers the opposite order; an expected
    // 0 stays 0.
    EXPECT_EQ(OSCompareStrings(C.Locale, C.B, C.A, C.Count, C.CaseInsensitive), -C.Expected)
        << std::hex << C.Locale << " '" << C.B << "' '" << C.A << "'";
  }
}

// A single character is compared with its accent, unlike whole texts: e sorts before 0xE9 here,
// and only the NoAccent form ties them. Case still counts there, lower before upper. Locale 0 has
// no levels, so even its NoAccent form compares bytes, 0x65 against 0xE9.
TEST(LocaleCompare, CharacterLevels) {
  EXPECT_EQ(OSCompareChar(0, 'a', 'B'), 1);
  EXPECT_EQ(OSCompareChar(English, 'a', 'B'), -1);
  EXPECT_EQ(OSCompareChar(English, 'e', '\xE9'), -1);
  EXPECT_EQ(OSCompareCharNoAccent(English, 'e', '\xE9'), 0);
  EXPECT_EQ(OSCompareCharNoAccent(English, 'e', 'E'), -1);
  EXPECT_EQ(OSCompareCharNoAccent(0, 'e', '\xE9'), -1);
}

TEST(LocaleCompare, ByteOrderStopsAtTheCommonTerminator) {
  // Equal texts followed by different stale bytes are equal, whatever Count.
  const char A[] = "abc\0XYZ", B[] = "abc\0QRS";
  for (bool Ci : {false, true}) {
    // A Count of 7 reaches beyond the terminator at index 3, so a plain memory comparison would go
    // on to X against Q and return 1.
    EXPECT_EQ(OSCompareStrings(0, A, B, 7, Ci), 0);
    EXPECT_EQ(OSCompareStrings(0, A, B, 0, Ci), 0);
  }
  // Nothing past the terminators is read (the sanitizer build checks it).
  std::unique_ptr<char[]> X(new char[3]), Y(new char[3]);
  // The three bytes are both letters and the terminator, which fill the allocation exactly;
  // reading index 3 would already be out of bounds.
  std::memcpy(X.get(), "ab", 3);
  std::memcpy(Y.get(), "ab", 3);
  EXPECT_EQ(OSCompareStrings(0, X.get(), Y.get(), 100000, false), 0);
  EXPECT_EQ(OSCompareStrings(0, X.get(), Y.get(), 100000, true), 0);
  EXPECT_EQ(OSCompareStrings(English, X.get(), Y.get(), 100000, false), 0);
}

TEST(LocaleCompare, LongTextsCompareOverTheirWholeLength) {
  // 70,000 is more than 16 bits can hold, and the only difference is in the last byte, so a
  // shortened length would report equality. A Count of 69,999 stops just before that byte and must
  // give 0.
  std::string A(70000, 'a'), B = A;
  B.back() = 'b';
  for (uint32_t Locale : {0u, English})
    for (bool Ci : {false, true}) {
      EXPECT_EQ(OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, Ci), -1);
      EXPECT_EQ(OSCompareStrings(Locale, B.c_str(), A.c_str(), 0, Ci), 1);
      EXPECT_EQ(OSCompareStrings(Locale, A.c_str(), B.c_str(), 69999, Ci), 0);
    }
}

TEST(LocaleCase, AnsiTableIsFixed) {
  for (int C = 0; C < 256; ++C) {
    // The expected table is rebuilt from its rules: 0xE9 gives 0xC9, 0xF7 stays as it is, 0x9A
    // gives 0x8A and 0xFF gives 0x9F.
    bool Lower = (C >= 'a' && C <= 'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7);
    int Expected = Lower ? C - 32 : C;
    if (C == 0x9A || C == 0x9C || C == 0x9E) Expected = C - 0x10;
    if (C == 0xFF) Expected = 0x9F;
    EXPECT_EQ(UpperCaseTable(0)[C], Expected) << C;
    // Only bytes that change have an inverse to check. 'A' upper-cases to itself but lower-cases
    // to 'a', so the check would fail for it.
    if (Expected != C) {
      EXPECT_EQ(LowerCaseTable(0)[Expected], C) << C;
    }
  }
  // The literal is split after \xDF because a hex escape would otherwise take the following e as
  // another digit. 0xDF has no upper-case form in this table and must pass through both calls
  // unchanged.
  char Text[] = "Stra\xDF" "e \xE9t\xE9 \xFF";
  OSUpperString(0, Text);
  EXPECT_STREQ(Text, "STRA\xDF" "E \xC9T\xC9 \x9F");
  OSLowerString(0, Text);
  EXPECT_STREQ(Text, "stra\xDF" "e \xE9t\xE9 \xFF");
}

TEST(LocaleCase, LinguisticCasing) {
  const struct { uint32_t Locale; const char* In; bool Upper; const char* Out; } Cases[] = {
      {English, "istanbul", true, "ISTANBUL"},
      {Turkish, "istanbul", true, "\xDDSTANBUL"},
      {Turkish, "I", false, "\xFD"},
      {0x0419, "\xEF\xF0\xE8\xE2\xE5\xF2", true, "\xCF\xD0\xC8\xC2\xC5\xD2"},  // Russian
      {0x0408, "\xE1\xE2\xE3", true, "\xC1\xC2\xC3"},                           // Greek
      {0x0415, "\xB9\xEA\xBF", true, "\xA5\xCA\xAF"},                           // Polish
  };
  for (const auto& C : Cases) {
    std::string S = C.In;
    if (C.Upper) OSUpperString(C.Locale, S);
    else OSLowerString(C.Locale, S);
    EXPECT_EQ(S, C.Out) << std::hex << C.Locale;
  }
}

TEST(LocaleCase, RoundTripsAndLengthInEveryLocale) {
  for (uint32_t I = 0; I < LocaleDefinitionCount; ++I) {
    const TLocaleDefinition& D = LocaleDefinitions[I];
    const uint8_t* U = D.UpperCase;
    const uint8_t* L = D.LowerCase;
    for (int C = 0; C < 256; ++C) {
      // An upper-case form lowers to a letter with the same upper case, and
      // the pairs of one-to-one letters map back.
      if (U[C] != C) {
        // Several lower-case letters may share one upper-case form, so lowering it need not give C
        // back; only the upper-case form has to be stable.
        EXPECT_EQ(U[L[U[C]]], U[C]) << D.Name << " " << C;
      }
      if (L[C] != C && U[L[C]] == C) {
        EXPECT_EQ(L[U[L[C]]], L[C]) << D.Name << " " << C;
      }
    }
    // The terminator must map to itself, or casing a null-terminated text would change where it
    // ends.
    EXPECT_EQ(U[0], 0);
    char Text[] = "Mixed Case 123";
    OSUpperString(D.ID, Text);
    EXPECT_EQ(std::strlen(Text), 14u);
  }
}

TEST(LocaleTable, OffersTheSingleByteCodePages) {
  std::set<uint16_t> Pages;
  for (uint32_t I = 0; I < LocaleDefinitionCount; ++I) {
    Pages.insert(LocaleDefinitions[I].CodePage);
    if (I) {
      // Strictly rising IDs rule out duplicates and are what a binary search by ID depends on.
      EXPECT_LT(LocaleDefinitions[I - 1].ID, LocaleDefinitions[I].ID);
    }
    EXPECT_TRUE(OSValidLocale(LocaleDefinitions[I].ID));
  }
  EXPECT_EQ(Pages, (std::set<uint16_t>{874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}));
  EXPECT_FALSE(OSValidLocale(0x1234));
  // The ID has to match as a whole: the language part 0x0409 is offered, but not with this sort
  // variant.
  EXPECT_FALSE(OSValidLocale(0x10409));
  // An unknown locale behaves as locale 0.
  EXPECT_EQ(OSCompareStrings(0x1234, "a", "B", 0, false), 1);
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// A plain reading of the tables: expand every text into its elements
// (longest contraction first), then compare level by level.
std::vector<TCollationElement> Expand(const TCollationTable& T, const std::string& S) {
  std::vector<TCollationElement> R;
  size_t I = 0;
  while (I < S.size()) {
    // The byte must be unsigned before it indexes the tables; a char above 0x7F may be negative.
    uint8_t B = static_cast<uint8_t>(S[I]);
    size_t Used = 1;
    const TCollationElement* E = T.Elements + T.ByteStart[B];
    size_t N = T.ByteCount[B];
    // The first match wins, so the longest one is found only because a byte's contractions are
    // stored longest first. Without a match the unit stays one byte with its own elements.
    for (int K = 0; K < T.ContractionCount[B]; ++K) {
      const TCollationContraction& C = T.Contractions[T.ContractionFirst[B] + K];
      if (I + C.Length <= S.size() && std::memcmp(C.Bytes, S.data() + I, C.Length) == 0) {
        E = T.Elements + C.Start, N = C.Count, Used = C.Length;
        break;
      }
    }
    // N may be 0: an ignorable byte adds no element but is still consumed.
    R.insert(R.end(), E, E + N);
    I += Used;
  }
  return R;
}

int32_t ReferenceLevel(const std::vector<TCollationElement>& A, const std::vector<TCollationElement>& B, int Shift,
                       bool PrimaryOnly) {
  auto Weights = [&](const std::vector<TCollationElement>& V) {
    std::vector<uint32_t> W;
    for (TCollationElement E : V) {
      // An element holds the primary weight in its upper 16 bits and two 8-bit weights below, at
      // shifts 8 and 0.
      uint32_t X = (E >> Shift) & (Shift == 16 ? 0xFFFF : 0xFF);
      // Zero weights are dropped, not compared, so ignorable elements shift nothing. PrimaryOnly
      // also skips elements without a primary weight, which keeps accent marks out of the case
      // level.
      if (X && (!PrimaryOnly || (E >> 16))) W.push_back(X);
    }
    return W;
  };
  auto WA = Weights(A), WB = Weights(B);
  // Vectors compare lexicographically, so a list that is a prefix of the other sorts first, as
  // "ab" before "abc".
  return WA < WB ? -1 : (WA == WB ? 0 : 1);
}

TEST(LocaleCompare, ShortcutsAgreeWithThePlainReadingOfTheTables) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 Rng(7);
  for (uint32_t Locale : {English, GermanPhone, SpanishTrad, Czech, 0x040Eu, 0x041Eu, 0x042Au, 0x0401u}) {
    const TCollationTable& T = *FindLocaleDefinition(Locale)->Collation;
    std::string Pool = "aAbcCdDhHlLsSzZ \xB7\xE9\xC9\xDF\xE4\xF1\xAD\x01";
    // The added bytes lie in 0x80 to 0xFF. No zero gets into the pool, so the null-terminated and
    // the counted calls see the same text.
    for (int C = 0; C < 8; ++C) Pool += static_cast<char>(0x80 + Rng() % 128);
    for (int N = 0; N < 3000; ++N) {
      std::string A, B;
      for (int K = static_cast<int>(Rng() % 8); K > 0; --K) A += Pool[Rng() % Pool.size()];
      // B starts with a random part of A, from nothing to all of it, so that many pairs first
      // differ after a common start, possibly inside a contraction.
      B = A.substr(0, Rng() % (A.size() + 1));
      for (int K = static_cast<int>(Rng() % 4); K > 0; --K) B += Pool[Rng() % Pool.size()];
      auto EA = Expand(T, A), EB = Expand(T, B);
      int32_t P = ReferenceLevel(EA, EB, 16, false);
      int32_t Ci = P, Cs = P ? P : ReferenceLevel(EA, EB, 0, true);
      ASSERT_EQ(OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, true), Ci) << std::hex << Locale << " " << A << "|" << B;
      ASSERT_EQ(OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, false), Cs) << std::hex << Locale << " " << A << "|" << B;
      ASSERT_EQ(CompareLocaleText(Locale, A.data(), A.size(), B.data(), B.size(), false), Cs);
      // No text here is longer than 10 bytes, so a limit of 100 must not change the result.
      ASSERT_EQ(OSCompareStrings(Locale, A.c_str(), B.c_str(), 100, false), Cs);
    }
  }
}

// Long runs where contractions overlap all along (Hungarian "SZSZ...",
// traditional Spanish "llll..."), equal up to a different end: where the
// comparison resumes inside the run it must split the run into the units
// the plain reading of the tables does.
TEST(LocaleCompare, LongRunsOfOverlappingContractionsSplitAsThePlainReading) {
  for (uint32_t Locale : {0x040Eu, SpanishTrad, Czech}) {
    const TCollationTable& T = *FindLocaleDefinition(Locale)->Collation;
    for (const std::string Unit : {"SZ", "ZS", "sz", "zs", "Sz", "DZS", "CS", "CSS", "ll", "lL", "ch", "SZZ"}) {
      for (size_t Length : {7u, 12u, 13u, 14u, 30u, 61u, 200u}) {
        // The run is filled to exactly Length bytes and may stop inside a unit: "DZS" at length 7
        // gives DZSDZSD. The endings can then complete a contraction in one text and not in the
        // other.
        std::string Run;
        while (Run.size() < Length) Run += Unit[Run.size() % Unit.size()];
        for (const auto& [EndA, EndB] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"A", "B"}, {"S", "Z"}, {"Z", "S"}, {"", "Z"}, {"SA", "ZA"}, {"zs", "sz"}, {"a", "A"}}) {
          const std::string A = Run + EndA, B = Run + EndB;
          auto EA = Expand(T, A), EB = Expand(T, B);
          const int32_t P = ReferenceLevel(EA, EB, 16, false);
          // The case level counts only when the primary weights tie, as for the endings "a" and
          // "A".
          const int32_t Ci = P, Cs = P ? P : ReferenceLevel(EA, EB, 0, true);
          ASSERT_EQ(OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, true), Ci) << std::hex << Locale << " " << A << "|" << B;
          ASSERT_EQ(OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, false), Cs) << std::hex << Locale << " " << A << "|" << B;
          ASSERT_EQ(CompareLocaleText(Locale, A.data(), A.size(), B.data(), B.size(), false), Cs) << A << "|" << B;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qorvel
