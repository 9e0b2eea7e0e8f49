#include "foundation/literalsearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace qorvel {
namespace {

bool Found(std::string_view Literal, std::string_view Text) {
  return TLiteralSearch(Literal).In(Text.data(), Text.size());
}

TEST(LiteralSearch, FindsWhatAPlainSearchFinds) {
  const struct {
    const char* Literal;
    const char* Text;
    bool In;
  } Cases[] = {
      {"", "", true},
      {"", "abc", true},
      {"a", "", false},
      {"a", "bca", true},
      {"ab", "a", false},
      {"seven", "one hundred seven", true},  // at the very end
      {"one", "one hundred seven", true},    // at the very start
      {"seven", "one hundred seve", false},
      {"hundred", "one hundred seven", true},
      {"hundreds", "one hundred seven", false},
      // First and last bytes match where the middle does not.
      {"abca", "abda abxa abca", true},
      {"abca", "abda abxa abcb", false},
      // Candidates on both sides of a 16-byte block boundary.
      {"xyz", "0123456789abcdxyz", true},
      {"xyz", "0123456789abcdexyz", true},
      {"xyz", "0123456789abcdefxyz", true},
      {"xyz", "0123456789abcdefxy", false},
      {"abcdefghijklmnopqr", "..abcdefghijklmnopqr..", true},
      {"abcdefghijklmnopqr", "..abcdefghijklmnopqx..", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(Found(C.Literal, C.Text), C.In) << C.Literal << " in " << C.Text;
  // Bytes compare as they are: high bytes, and NUL inside the text.
  EXPECT_TRUE(Found("\xE9t\xE9", "l'\xE9t\xE9"));
  EXPECT_FALSE(Found("\xC9T\xC9", "l'\xE9t\xE9"));
  EXPECT_TRUE(Found(std::string_view("b\0c", 3), std::string_view("ab\0cd", 5)));
}

// Every literal and text over a two-letter alphabet up to the lengths
// where the block loop, its tail and the table take over from each other,
// against std::string_view::find; texts of one repeated letter spend the
// compare budget and finish by the table.
TEST(LiteralSearch, AgreesWithAPlainSearchOnRandomAndRepetitiveTexts) {
  std::mt19937 Random(7);
  auto Make = [&](size_t Length) {
    std::string S(Length, 'a');
    for (char& Ch : S) Ch = "ab"[Random() % 2];
    return S;
  };
  for (int Round = 0; Round < 20000; ++Round) {
    const std::string Literal = Make(1 + Random() % 6);
    const std::string Text = Make(Random() % 70);
    ASSERT_EQ(Found(Literal, Text), Text.find(Literal) != std::string::npos) << Literal << " in " << Text;
  }
  for (const size_t M : {2u, 3u, 17u, 40u})
    for (const size_t N : {0u, 1u, 15u, 16u, 17u, 33u, 200u, 5000u}) {
      const std::string Run(N, 'a');
      for (const std::string& Literal : {std::string(M, 'a'), std::string(M - 1, 'a') + "b", "b" + std::string(M - 1, 'a'),
                                         std::string(M / 2, 'a') + "b" + std::string(M - 1 - M / 2, 'a')}) {
        EXPECT_EQ(Found(Literal, Run), Run.find(Literal) != std::string::npos) << Literal << " in " << N;
        const std::string Ending = Run + Literal;
        EXPECT_TRUE(Found(Literal, Ending)) << Literal << " at the end of " << N;
      }
    }
}

}  // namespace
}  // namespace qorvel
