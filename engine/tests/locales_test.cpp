/*
 * Checks the locale list's contents, its conversions between names and ids, the per-locale
 * character maps and the regional format settings. The fixture fills a fresh list for each of its
 * tests, while the remaining tests use static calls or an unfilled list. Character maps are held
 * against OSCompareStrings, so the two must change together. Format settings belong to a thread,
 * so a test that swaps them puts the saved ones back.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/locales.h"
#include "foundation/collationdata.h"
#include "foundation/localecompare.h"

namespace qorvel {
namespace {

class LocaleList : public ::testing::Test {
protected:
  void SetUp() override { L.PopulateLocales(); }
  TDataLocaleList L;
};

TEST_F(LocaleList, AnsiFirstThenSortedByName) {
  // The ANSI entry is added by the list and has no row in the definition table, hence the extra
  // one.
  ASSERT_EQ(L.Count(), static_cast<int32_t>(LocaleDefinitionCount) + 1);
  EXPECT_EQ(L.Items(0).FID, 0u);
  EXPECT_EQ(L.Items(0).FName, "ANSI Standard");
  EXPECT_EQ(L.Items(0).FShortName, "ANSI");
  // Starts at 2 because item 0 is ANSI, which stands first whatever its name; the first sorted
  // pair is items 1 and 2.
  for (int32_t I = 2; I < L.Count(); ++I)
    EXPECT_LE(OSCompareStrings(0x0409, L.Items(I - 1).FName.c_str(), L.Items(I).FName.c_str(), 0, false), 0);
  TStringList Names;
  L.GetLocaleNames(Names);
  ASSERT_EQ(Names.Count(), L.Count());
  EXPECT_EQ(Names.Strings(0), "ANSI Standard");
  int32_t Phone = -1;
  for (int32_t I = 0; I < Names.Count(); ++I)
    if (Names.Strings(I) == "German (German Phone Book)") Phone = I;
  ASSERT_GE(Phone, 0);
  // The id is stored in the object slot as a number, not as a pointer to anything. 0x10407 is sort
  // order 1 on top of German, 0x0407.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Names.Objects(Phone)), 0x10407u);
  EXPECT_EQ(L.Items(Phone).FShortName, "DEP");
}

TEST_F(LocaleList, NameAndIdConversions) {
  EXPECT_EQ(L.ConvertLocaleConstantToID("ansi standard"), 0u);
  EXPECT_TRUE(L.IsValidLocaleConstant("ansi standard"));
  // 0 is both the id of ANSI and the answer for an unknown name, so callers need
  // IsValidLocaleConstant to tell the two apart.
  EXPECT_EQ(L.ConvertLocaleConstantToID("Klingon (Qo'noS)"), 0u);
  EXPECT_FALSE(L.IsValidLocaleConstant("Klingon (Qo'noS)"));
  EXPECT_EQ(L.ConvertLocaleConstantToID("english (united states)"), 0x0409u);
  EXPECT_EQ(L.ConvertIDToLocaleConstant(0x0409), "English (United States)");
  EXPECT_EQ(L.ConvertIDToLocaleConstant(0x0C0A), "Spanish (International Sort)");
  EXPECT_EQ(L.ConvertIDToLocaleConstant(0x1234), "");
  // Each name has to lead back to its own id, which would fail if two entries shared a name.
  for (int32_t I = 0; I < L.Count(); ++I)
    EXPECT_EQ(L.ConvertLocaleConstantToID(L.Items(I).FName), L.Items(I).FID) << L.Items(I).FName;
  EXPECT_TRUE(TDataLocaleList::IsValidLocale(0));
  EXPECT_TRUE(TDataLocaleList::IsValidLocale(0x041E));
  EXPECT_FALSE(TDataLocaleList::IsValidLocale(0x1234));
}

TEST(LocaleValidity, ZeroBeforeTheListIsLoaded) {
  TDataLocaleList Empty;
  EXPECT_TRUE(TDataLocaleList::IsValidLocale(0));
  // A list that was never filled answers with the identity map.
  const TDataLocaleCharMap& M = Empty.GetLocaleCharMap(0x0409);
  for (int I = 0; I < 256; ++I) EXPECT_EQ(static_cast<uint8_t>(M[static_cast<size_t>(I)]), I);
}

// The map agrees with the comparison: for every pair of positions i < j the
// character at i never sorts after the one at j, case-sensitive or not.
TEST_F(LocaleList, CharMapAgreesWithComparison) {
  std::set<const TCollationTable*> Seen;
  for (int32_t K = 0; K < L.Count(); ++K) {
    TDataLocale& Loc = L.Items(K);
    const TLocaleDefinition* D = FindLocaleDefinition(Loc.FID);
    const TDataLocaleCharMap& M = L.GetLocaleCharMap(Loc.FID);
    // 256 distinct values mean that the map is a permutation, with no character lost or doubled.
    std::set<uint8_t> Perm;
    for (int I = 0; I < 256; ++I) {
      Perm.insert(static_cast<uint8_t>(M[static_cast<size_t>(I)]));
      if (I < 32) {
        EXPECT_EQ(static_cast<uint8_t>(M[static_cast<size_t>(I)]), I);
      }
    }
    EXPECT_EQ(Perm.size(), 256u);
    if (Loc.FID == 0) {
      for (int I = 0; I < 256; ++I) EXPECT_EQ(static_cast<uint8_t>(M[static_cast<size_t>(I)]), I);
    }
    // Locales sharing a collation table would repeat the same 32640 pairs, so the first one stands
    // for them all. A locale without a definition is always compared.
    if (D && !Seen.insert(D->Collation).second) continue;
    for (int I = 0; I < 256; ++I)
      for (int J = I + 1; J < 256; ++J) {
        char A[2] = {M[static_cast<size_t>(I)], 0}, B[2] = {M[static_cast<size_t>(J)], 0};
        ASSERT_LE(OSCompareStrings(Loc.FID, A, B, 0, false), 0) << Loc.FName << " " << I << " " << J;
        // Case-insensitive keys under locale 0 are upper-cased before they are
        // compared, so only the byte order is asked of its map.
        if (Loc.FID != 0) {
          ASSERT_LE(OSCompareStrings(Loc.FID, A, B, 0, true), 0) << Loc.FName << " " << I << " " << J;
        }
      }
  }
}

TEST(LocaleSettings, DefaultsPerLocale) {
  TFormatSettings S;
  TDataLocaleList::GetDefaultLocaleSettings(0, S);
  EXPECT_EQ(S.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(S.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(S.DateSeparator, '-');
  EXPECT_EQ(S.LongMonthNames[4], "May");
  EXPECT_EQ(S.ShortMonthNames[4], "May");
  TDataLocaleList::GetDefaultLocaleSettings(0x0409, S);
  EXPECT_EQ(S.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(S.DecimalSeparator, '.');
  EXPECT_EQ(S.CurrencyString, "$");
  EXPECT_EQ(S.LongDayNames[0], "Sunday");
  TDataLocaleList::GetDefaultLocaleSettings(0x0407, S);
  EXPECT_EQ(S.DecimalSeparator, ',');
  EXPECT_EQ(S.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(S.LongMonthNames[2], "M\xE4rz");
  EXPECT_EQ(S.ShortDayNames[0], "So.");
  // S still holds the German values here, so the results show that an unknown locale overwrites
  // them with month-first defaults instead of leaving them.
  TDataLocaleList::GetDefaultLocaleSettings(0x1234, S);
  EXPECT_EQ(S.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(S.ShortTimeFormat, "h:mm AMPM");
}

TEST(LocaleSettings, SwappedPerThreadOnly) {
  TFormatSettings Saved, German;
  TDataLocaleList::GetLocaleSettings(Saved);
  char Seen = 0;
  std::thread T([&] {
    TDataLocaleList::GetDefaultLocaleSettings(0x0407, German);
    TDataLocaleList::SetLocaleSettings(German);
    Seen = FormatSettings().DecimalSeparator;
  });
  // German and Seen are written by the thread, so they may be read only after the join.
  T.join();
  EXPECT_EQ(Seen, ',');
  EXPECT_EQ(FormatSettings().DecimalSeparator, Saved.DecimalSeparator);
  TDataLocaleList::SetLocaleSettings(German);
  EXPECT_EQ(FormatSettings().DecimalSeparator, ',');
  // Puts this thread's settings back for the tests that run after this one.
  TDataLocaleList::SetLocaleSettings(Saved);
  EXPECT_EQ(FormatSettings().ShortDateFormat, Saved.ShortDateFormat);
}

}  // namespace
}  // namespace qorvel
