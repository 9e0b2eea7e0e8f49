/*
 * Tests list comparison, removal and copying, plus character comparison under a locale. Lists
 * match when their counts and their strings in order match, ignoring case.
 */
#include "foundation/listutils.h"

#include <gtest/gtest.h>

namespace qorvel {
namespace {

constexpr uint32_t English = 0x0409;

TStringList MakeList(std::initializer_list<const char*> Items) {
  TStringList L;
  for (const char* S : Items) L.Add(S);
  return L;
}

TEST(ListUtils, CompareTStrings) {
  TStringList Word = MakeList({"word"}), Upper = MakeList({"WORD"});
  TStringList AB = MakeList({"a", "b"}), BA = MakeList({"b", "a"}), A = MakeList({"a"});
  for (uint32_t Locale : {0u, English, 0x041Fu}) EXPECT_TRUE(CompareTStrings(Locale, &Word, &Upper)) << Locale;
  EXPECT_FALSE(CompareTStrings(English, &AB, &BA));  // order matters
  EXPECT_FALSE(CompareTStrings(English, &AB, &A));   // counts differ
  EXPECT_FALSE(CompareTStrings(English, &A, nullptr));
  EXPECT_FALSE(CompareTStrings(English, nullptr, &A));
  EXPECT_TRUE(CompareTStrings(English, nullptr, nullptr));  // nothing to dereference
}

TEST(ListUtils, RemoveCompareCharAndCopy) {
  TStringList L = MakeList({"x", "y", "x"});
  // Only the first match goes: the later "x" stays, leaving two items.
  EXPECT_TRUE(RemoveFromTStrings("x", L));
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(L.Strings(0), "y");
  EXPECT_FALSE(RemoveFromTStrings("z", L));

  EXPECT_EQ(CompareChar(English, 'e', '\xE9'), 0);
  // Locale 0 does not ignore the accent: 'e' is 0x65, below 0xE9.
  EXPECT_EQ(CompareChar(0, 'e', '\xE9'), -1);
  // Only the first characters count, so 1 against 2 is ignored. The literal is split because the
  // hex escape would otherwise absorb the 2.
  EXPECT_EQ(CompareMBCSChar(English, "e1", "\xE9" "2"), 0);

  int I1 = 1, I2 = 2;
  std::vector<int*> Source{&I1, &I2}, Destination{&I2};
  // Capacity is made larger than the size to show that CopyList carries it over too.
  Source.reserve(10);
  CopyList(Source, Destination);
  EXPECT_EQ(Destination, Source);
  EXPECT_GE(Destination.capacity(), Source.capacity());
}

}  // namespace
}  // namespace qorvel
