#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "foundation/collationdata.h"
#include "foundation/localecompare.h"

namespace qorvel {
namespace {

constexpr uint32_t English = 0x0409, German = 0x0407, GermanPhone = 0x10407, SpanishTrad = 0x040A,
                   SpanishModern = 0x0C0A, Danish = 0x0406, Swedish = 0x041D, Czech = 0x0405, Turkish = 0x041F;

TEST(LocaleCompare, TableOfComparisons) {
  const struct {
    uint32_t Locale;
    const char* A;
    const char* B;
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
    EXPECT_EQ(OSCompareStrings(C.Locale, C.B, C.A, C.Count, C.CaseInsensitive), -C.Expected)
        << std::hex << C.Locale << " '" << C.B << "' '" << C.A << "'";
  }
}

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
    EXPECT_EQ(OSCompareStrings(0, A, B, 7, Ci), 0);
    EXPECT_EQ(OSCompareStrings(0, A, B, 0, Ci), 0);
  }
  // Nothing past the terminators is read (the sanitizer build checks it).
  std::unique_ptr<char[]> X(new char[3]), Y(new char[3]);
  std::memcpy(X.get(), "ab", 3);
  std::memcpy(Y.get(), "ab", 3);
  EXPECT_EQ(OSCompareStrings(0, X.get(), Y.get(), 100000, false), 0);
  EXPECT_EQ(OSCompareStrings(0, X.get(), Y.get(), 100000, true), 0);
  EXPECT_EQ(OSCompareStrings(English, X.get(), Y.get(), 100000, false), 0);
}

TEST(LocaleCompare, LongTextsCompareOverTheirWholeLength) {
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
    bool Lower = (C >= 'a' && C <= 'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7);
    int Expected = Lower ? C - 32 : C;
    if (C == 0x9A || C == 0x9C || C == 0x9E) Expected = C - 0x10;
    if (C == 0xFF) Expected = 0x9F;
    EXPECT_EQ(UpperCaseTable(0)[C], Expected) << C;
    if (Expected != C) {
      EXPECT_EQ(LowerCaseTable(0)[Expected], C) << C;
    }
  }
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
        EXPECT_EQ(U[L[U[C]]], U[C]) << D.Name << " " << C;
      }
      if (L[C] != C && U[L[C]] == C) {
        EXPECT_EQ(L[U[L[C]]], L[C]) << D.Name << " " << C;
      }
    }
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
      EXPECT_LT(LocaleDefinitions[I - 1].ID, LocaleDefinitions[I].ID);
    }
    EXPECT_TRUE(OSValidLocale(LocaleDefinitions[I].ID));
  }
  EXPECT_EQ(Pages, (std::set<uint16_t>{874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}));
  EXPECT_FALSE(OSValidLocale(0x1234));
  EXPECT_FALSE(OSValidLocale(0x10409));
  // An unknown locale behaves as locale 0.
  EXPECT_EQ(OSCompareStrings(0x1234, "a", "B", 0, false), 1);
}

}  // namespace
}  // namespace qorvel
