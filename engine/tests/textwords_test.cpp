/*
 * Checks how SplitTextWords turns raw bytes into a word list with a number beside each word. Most
 * checks go through a table of cases and the Split helper, which accepts each word offered. The
 * remaining tests call the splitter directly to vary the callback, the character sets or the size,
 * or look at the default sets and stop words alone.
 */
#include "engine/textwords.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wordlist_fixture.h"

namespace qorvel {
namespace {

using testing::TTestWordList;
using TWords = std::vector<std::pair<std::string, intptr_t>>;

struct TSplitCase {
  const char* Name;
  std::string Text;
  // Chooses the number expected beside a word: its count when true, the byte offset where it first
  // appears when false.
  bool Occurrences;
  bool PartialWords;
  TWords Expected;  // in the list's (case-insensitive) order
};

TWords Split(const std::string& Text, bool Occurrences, bool PartialWords) {
  TTestWordList List;
  // No case expects this entry, so a splitter that kept old entries would fail even the cases with
  // no words.
  List.AddObject("stale", 1);  // the split starts from an empty list
  SplitTextWords(reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int32_t>(Text.size()), List,
                 DefaultTextIndexSpaceChars(), DefaultTextIndexIncludeChars(), Occurrences, PartialWords,
                 [](const std::string&) { return true; });
  return List.Items();
}

TEST(TextWords, SplitCases) {
  // The blank sits at offset 70 and "ab" at 71. The nine x's beyond the cut are dropped and do not
  // start a second word.
  const std::string Long70(70, 'x');
  // Offsets count bytes of the original text: in the first case the comma and blank fill 5 and 6,
  // so "world" starts at 7. Repeated words merge regardless of case and keep the first spelling.
  // The text with an embedded zero byte needs its explicit length of 11, or the string would end
  // after "ab".
  const std::vector<TSplitCase> Cases = {
      {"positions", "Hello, world-wide web", false, false, {{"Hello", 0}, {"web", 18}, {"wide", 13}, {"world", 7}}},
      {"counts", "the cat the", true, false, {{"cat", 1}, {"the", 2}}},
      {"counts ignore case", "The cat THE", true, false, {{"cat", 1}, {"The", 2}}},
      {"first offset kept", "web web", false, false, {{"web", 0}}},
      {"long word cut at 61", Long70 + " ab", false, false, {{"ab", 71}, {std::string(61, 'x'), 0}}},
      {"partial star kept", "data*", false, true, {{"data*", 0}}},
      {"star ends word", "data*", false, false, {{"data", 0}}},
      {"star inside partial", "da*ta x", false, true, {{"da*ta", 0}, {"x", 6}}},
      {"only spaces", " \t\r\n,.;-", false, false, {}},
      {"empty", "", true, false, {}},
      {"others skipped, word goes on", std::string("don't ab\0cd", 11), false, false, {{"abcd", 6}, {"dont", 0}}},
      {"skipped lead char not offset", "'abc", false, false, {{"abc", 1}}},
      {"high codes", "\x80\xFE\xFFz", false, false, {{"\x80\xFEz", 0}}},
      {"underscore and digits", "a_1 2b", false, false, {{"2b", 4}, {"a_1", 0}}},
  };
  for (const TSplitCase& C : Cases) EXPECT_EQ(Split(C.Text, C.Occurrences, C.PartialWords), C.Expected) << C.Name;
}

TEST(TextWords, CountsSaturate) {
  std::string Text;
  // 65537 repeats go two past the 16-bit maximum, so a counter wrapping there would show 1.
  for (int I = 0; I < 65537; ++I) Text += "a ";
  EXPECT_EQ(Split(Text, true, false), (TWords{{"a", MaxTextIndexOccurrences}}));
}

TEST(TextWords, IncludeDecidesPerWord) {
  TTestWordList List;
  const std::string Text = "keep drop keep2";
  std::vector<std::string> Offered;
  SplitTextWords(reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int32_t>(Text.size()), List,
                 DefaultTextIndexSpaceChars(), DefaultTextIndexIncludeChars(), false, false,
                 [&](const std::string& W) {
                   // Recorded before the decision, so refused words are seen too.
                   Offered.push_back(W);
                   return W != "drop";
                 });
  EXPECT_EQ(Offered, (std::vector<std::string>{"keep", "drop", "keep2"}));
  EXPECT_EQ(List.Items(), (TWords{{"keep", 0}, {"keep2", 10}}));
}

TEST(TextWords, CustomSetsAndNegativeSize) {
  TCharSet Space{'|'};
  TCharSet Include;
  Include.IncludeRange('a', 'z');
  TTestWordList List;
  const std::string Text = "ab cd|ef";
  SplitTextWords(reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int32_t>(Text.size()), List, Space,
                 Include, false, false, [](const std::string&) { return true; });
  // The blank is neither space nor word character: skipped inside the word.
  EXPECT_EQ(List.Items(), (TWords{{"abcd", 0}, {"ef", 6}}));
  // List still holds two words here, so an empty result shows that a negative size clears it.
  SplitTextWords(reinterpret_cast<const uint8_t*>(Text.data()), -5, List, Space, Include, false, false,
                 [](const std::string&) { return true; });
  EXPECT_TRUE(List.Items().empty());
}

TEST(TextWords, DefaultParameters) {
  const TCharSet Space = DefaultTextIndexSpaceChars();
  const TCharSet Include = DefaultTextIndexIncludeChars();
  // An int counter, because a uint8_t could never reach 256. Codes such as 0, the apostrophe and
  // 255 belong to neither set.
  for (int C = 0; C < 256; ++C) {
    const bool IsSpace = (C >= 1 && C <= 32) || std::string_view("*+,-./:;<=>\\`").find(char(C)) != std::string_view::npos;
    const bool IsInclude = (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_' ||
                           (C >= 128 && C <= 254);
    EXPECT_EQ(Space.Contains(uint8_t(C)), IsSpace) << C;
    EXPECT_EQ(Include.Contains(uint8_t(C)), IsInclude) << C;
  }
  std::vector<std::string> Words{"MINE"};
  AppendDefaultStopWords(Words);
  // The existing entry plus 22 appended words. ASSERT stops the test before the indexing below
  // could run past the end.
  ASSERT_EQ(Words.size(), 23u);
  EXPECT_EQ(Words[0], "MINE");
  EXPECT_EQ(Words[1], "A");
  EXPECT_EQ(Words[22], "WILL");
}

}  // namespace
}  // namespace qorvel
