/*
 * Checks a sorted string list whose order, duplicate test and searches follow its locale,
 * including searches by wildcard entry and by leading characters.
 */
#include <gtest/gtest.h>

#include "foundation/localestringlist.h"

namespace qorvel {
namespace {

TEST(LocaleStringList, IgnoresCaseDuplicatesUnderAnyLocale) {
  for (int32_t Locale : {0, 0x0409, 0x041F, 0x0419, 0x040A}) {
    TLocaleStringList L;
    L.SetLocaleID(Locale);
    L.Add("abc");
    L.Add("ABC");
    EXPECT_EQ(L.Count(), 1) << Locale;
  }
}

TEST(LocaleStringList, SortsAndFindsByLocale) {
  TLocaleStringList L;
  for (const char* W : {"dado", "chico", "cuna", "Casa"}) L.Add(W);
  // Locale 0: upper-cased bytes.
  EXPECT_EQ(L.Strings(0), "Casa");
  EXPECT_EQ(L.Strings(1), "chico");
  // Changing the locale of a filled list sorts it again, which moves "chico" behind "cuna".
  L.SetLocaleID(0x040A);  // traditional Spanish: ch after c
  ASSERT_EQ(L.Count(), 4);
  EXPECT_EQ(L.Strings(0), "Casa");
  EXPECT_EQ(L.Strings(1), "cuna");
  EXPECT_EQ(L.Strings(2), "chico");
  EXPECT_EQ(L.Strings(3), "dado");
  int32_t I = -1;
  EXPECT_TRUE(L.Find("CHICO", I));
  EXPECT_EQ(I, 2);
  // A failed search still sets the index to the insertion place: "cz" belongs after "cuna" and
  // before "chico", at 2.
  EXPECT_FALSE(L.Find("cz", I));
  EXPECT_EQ(I, 2);
}

TEST(LocaleStringList, PartialSearches) {
  TLocaleStringList L;
  L.Add("data*");
  L.Add("abcdef");
  L.Add("zebra");
  int32_t I = -1;
  EXPECT_TRUE(L.FindUsingPartials("database", I));
  EXPECT_EQ(L.Strings(I), "data*");
  EXPECT_FALSE(L.Find("database", I));
  I = 0;
  EXPECT_TRUE(L.FindPartial("abcxyz", I, 3));
  EXPECT_EQ(L.Strings(I), "abcdef");
  // The search starts at the given index and does not wrap: "abcdef" is at 0, so starting at 1
  // misses it.
  I = 1;
  EXPECT_FALSE(L.FindPartial("abcxyz", I, 3));
}

}  // namespace
}  // namespace qorvel
