/*
 * Checks the string helpers: splitting and joining, quoting, paths, SQL type names, routines on
 * null-terminated buffers, and the two wildcard matchers. Most tests compare fixed inputs with
 * exact results, edge cases such as empty text and out-of-range counts included. The matchers get
 * more: LikeString's shortcut is compared with its general path, and MatchString with a slow
 * recursive definition, both on seeded random input. Long patterns then show that matching still
 * finishes where plain backtracking would not.
 */
#include "foundation/textutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "foundation/datatypes.h"
#include "foundation/records.h"

namespace qorvel {
namespace {

TEST(TextUtilsTest, ExtractAndLists) {
  std::string T = "a,b";
  // Extract cuts the first part off the front and leaves the rest in T. With no separator left it
  // takes everything and empties T, so a loop can run until T is empty.
  EXPECT_EQ(Extract(T, ","), "a");
  EXPECT_EQ(T, "b");
  EXPECT_EQ(Extract(T, ","), "b");
  EXPECT_EQ(T, "");
  T = "a::b::c";
  // RightExtract works from the back, so the earlier separator stays in T.
  EXPECT_EQ(RightExtract(T, "::"), "c");
  EXPECT_EQ(T, "a::b");
  T = "abc";
  EXPECT_EQ(Extract(T, ""), "abc");  // an empty separator occurs nowhere
  EXPECT_EQ(T, "");

  std::vector<std::string> L{"old"};
  // The old contents of the list are replaced. An empty item between separators is kept, but a
  // separator at the very end adds none, so "x;;y;" gives three items.
  StringToList("x;;y;", ";", L);
  EXPECT_EQ(L, (std::vector<std::string>{"x", "", "y"}));
  StringToList("", ";", L);
  EXPECT_TRUE(L.empty());
  // Empty items in front leave no separator, while the one between a and b does. Joining and
  // splitting is therefore not an exact round trip for such lists.
  EXPECT_EQ(ListToString({"", "", "a", "", "b"}, ","), "a,,b");

  // The split is at the first dot, so the field part may itself hold dots; without a dot both
  // parts are empty.
  EXPECT_EQ(ParseOriginTable("t.f.g"), "t");
  EXPECT_EQ(ParseOriginField("t.f.g"), "f.g");
  EXPECT_EQ(ParseOriginTable("tf"), "");
  EXPECT_EQ(ParseOriginField("tf"), "");
}

TEST(TextUtilsTest, ValueRoutines) {
  // Positions count from 1 and 0 means not found, which is also the answer for an empty search
  // text. Rat finds the last occurrence and At the first.
  EXPECT_EQ(Rat(".", "a.b.c"), 4);
  EXPECT_EQ(At(".", "a.b.c"), 2);
  EXPECT_EQ(At("", "abc"), 0);
  EXPECT_EQ(Rat("x", "abc"), 0);
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  // Padding never shortens: a text already longer than the width comes back whole.
  EXPECT_EQ(PadRight("abcd", 3, ' '), "abcd");
  EXPECT_EQ(Replicate("ab", 3), "ababab");
  EXPECT_EQ(Replicate("ab", -1), "");
  EXPECT_EQ(GetLeft("abc", 5), "abc");
  EXPECT_EQ(GetRight("abc", 2), "bc");
  // The start counts from 1, so 2 and 3 select the second to fourth characters. A length past the
  // end is cut, and a start past the end gives empty text.
  EXPECT_EQ(Substr("abcdef", 2, 3), "bcd");
  EXPECT_EQ(Substr("abc", 3, 10), "c");
  EXPECT_EQ(Substr("abc", 4, 1), "");
  EXPECT_EQ(StripSlash("/a/b/"), "ab");
  EXPECT_EQ(StripCRLFs("a\r\nb\n"), "ab");
  EXPECT_EQ(StripQuotes("'a\"b'"), "ab");
  // Dashes, colons and dots vanish and the blank becomes an underscore.
  EXPECT_EQ(StripDateTimeLiterals("2022-03-07 10:00:00.5"), "20220307_1000005");
  EXPECT_EQ(ExpandQuotes('\'', "it's \"x\""), "it''s \"x\"");
  EXPECT_EQ(ExpandQuotes('"', "it's \"x\""), "it's \"\"x\"\"");
  // Only the single and double quote are doubled; another quote character leaves the text alone.
  EXPECT_EQ(ExpandQuotes('`', "it's"), "it's");
  EXPECT_EQ(ConvertQuotes('\'', "it''s ''''"), "it's ''");
  EXPECT_EQ(ConvertQuotes('"', "a\"\"b''"), "a\"b''");
  // Quote character 0 collapses doubled quotes of both kinds.
  EXPECT_EQ(ConvertQuotes(0, "a\"\"b''"), "a\"b'");
  // A control character cannot stand inside a quoted literal, so it is written by its code and
  // joined with plus signs.
  EXPECT_EQ(ConvertToLiteral("a\rb"), "'a'+#13+'b'");
  EXPECT_EQ(ConvertToLiteral(""), "''");
  // A control character in front still gets an empty literal before it, whereas one at the end, as
  // in the next case, gets none after it.
  EXPECT_EQ(ConvertToLiteral("\n'"), "''+#10+''''");
  EXPECT_EQ(ConvertToLiteral("x\t"), "'x'+#9");
  EXPECT_EQ(Escape("a\\b"), "a\\\\b");
  // The largest 32-bit value wraps to 1, skipping 0 and the negative range; elsewhere it is a
  // plain increment, so -1 gives 0.
  EXPECT_EQ(WrapIncInteger(2147483647), 1);
  EXPECT_EQ(WrapIncInteger(-1), 0);

  // The length is passed because the text holds a zero byte, where the constructor would otherwise
  // stop.
  TCharSet S = StringToCharSet(std::string("cab\0\xFF", 5));
  EXPECT_TRUE(S.Contains(0));
  // Characters come out in byte order whatever order they went in, and the zero byte is left out.
  EXPECT_EQ(CharSetToString(S), "abc\xFF");
  // One set type: the stored sets of the records header go through the
  // text routines as they are.
  const TByteSet Stored{'z', 'y', 0x80};
  EXPECT_EQ(CharSetToString(Stored), "yz\x80");
  EXPECT_EQ(StringToCharSet("yz\x80"), Stored);
}

TEST(TextUtilsTest, SqlTypeNamesAndPlanTexts) {
  // String sizes include one byte for the terminator, so 21 gives VARCHAR(20), while BYTES and
  // VARBYTES show the size unchanged. A known subtype replaces the base name, as MONEY does for
  // FLOAT. DECIMAL fills only its second number from the arguments, and type 13 has no name and
  // gives empty text.
  const struct {
    uint8_t Type, SubType;
    int32_t Size, Decimals;
    const char* Text;
  } Cases[] = {
      {QORVEL_STRING, 0, 21, 0, "VARCHAR(20)"},     {QORVEL_STRING, QORVEL_FIXEDCHAR, 11, 0, "CHAR(10)"},
      {QORVEL_STRING, QORVEL_WIDECHAR, 9, 0, "WIDECHAR(8)"}, {QORVEL_STRING, QORVEL_GUID, 39, 0, "GUID"},
      {QORVEL_DATE, 0, 4, 0, "DATE"},               {QORVEL_BLOB, QORVEL_MEMO, 0, 0, "MEMO"},
      {QORVEL_BLOB, QORVEL_GRAPHIC, 0, 0, "GRAPHIC"}, {QORVEL_BLOB, 0, 0, 0, "BLOB"},
      {QORVEL_BOOLEAN, 0, 2, 0, "BOOLEAN"},         {QORVEL_SMALLINT, 0, 2, 0, "SMALLINT"},
      {QORVEL_INTEGER, QORVEL_AUTOINC, 4, 0, "AUTOINC"}, {QORVEL_INTEGER, 0, 4, 0, "INTEGER"},
      {QORVEL_FLOAT, QORVEL_MONEY, 8, 0, "MONEY"},  {QORVEL_FLOAT, 0, 8, 0, "FLOAT"},
      {QORVEL_BCD, 0, 34, 4, "DECIMAL(0,4)"},       {QORVEL_BYTES, 0, 16, 0, "BYTES(16)"},
      {QORVEL_TIME, 0, 4, 0, "TIME"},               {QORVEL_TIMESTAMP, 0, 8, 0, "TIMESTAMP"},
      {QORVEL_WORD, 0, 2, 0, "WORD"},               {QORVEL_VARBYTES, 0, 100, 0, "VARBYTES(100)"},
      {QORVEL_LARGEINT, 0, 8, 0, "LARGEINT"},       {13, 0, 0, 0, ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(NativeDataTypeToSQLString(C.Type, C.SubType, C.Size, C.Decimals), C.Text);
  EXPECT_EQ(GetOptimizeLevelText(1), "PARTIALLY-OPTIMIZED");
  // A code outside the known range gives empty text rather than an error; merge type 0 below
  // behaves alike.
  EXPECT_EQ(GetOptimizeLevelText(3), "");
  EXPECT_EQ(GetJoinTypeText(2), "LEFT OUTER JOIN");
  EXPECT_EQ(GetMergeTypeText(6), "EXCEPT ALL");
  EXPECT_EQ(GetMergeTypeText(0), "");
}

TEST(TextUtilsTest, NullTerminatedBuffers) {
  char B[64] = "xxabcxx";
  EXPECT_STREQ(TrimString(B, 'x'), "abc");
  std::strcpy(B, "xxxx");
  // A text made only of the trimmed character must stop at the terminator and end up empty.
  EXPECT_STREQ(LeftTrimString(B, 'x'), "");
  char D[64];
  EXPECT_STREQ(LeftString("abcdef", 3, D), "abc");
  EXPECT_STREQ(LeftString("ab", 3, D), "ab");
  EXPECT_STREQ(RightString("abcdef", 2, D), "ef");
  // The two differ when the count exceeds the length: LeftString returns the whole text,
  // RightString nothing.
  EXPECT_STREQ(RightString("ab", 3, D), "");
  EXPECT_STREQ(RepeatString("ab", 3, D), "ababab");
  // A count of 0 still writes one copy, unlike Replicate, which gives empty text for a count below
  // 1 such as -1.
  EXPECT_STREQ(RepeatString("ab", 0, D), "ab");
  EXPECT_EQ(PosString("cd", "abcdcd"), 3);
  EXPECT_EQ(PosString("", "abc"), 0);
  // Matches do not overlap: after each hit the search goes on behind it, so five letters hold two
  // pairs.
  EXPECT_EQ(OccursString("aa", "aaaaa"), 2);
  EXPECT_EQ(OccursString("", "aaa"), 0);

  const struct {
    const char *Search, *Replacement, *Text, *Result;
  } Cases[] = {
      {"aa", "b", "aaaaa", "bba"},     {"x", "yyy", "axbx", "ayyybyyy"}, {"", "q", "abc", "abc"},
      {"ab", "ab", "abab", "abab"},   {"zz", "q", "abc", "abc"},       {"abc", "", "abcabc", ""},
  };
  for (const auto& C : Cases) {
    // The size leaves out the terminator, hence the extra byte in Out. For "aa" to "b" in "aaaaa",
    // two hits turn 5 characters into 5 - 4 + 2 = 3.
    const int32_t Size = CalculateReplaceSize(C.Search, C.Replacement, C.Text);
    EXPECT_EQ(Size, static_cast<int32_t>(std::strlen(C.Result))) << C.Text;
    // Filled with '#' so that the terminator must come from ReplaceString and not from zeroed
    // memory.
    std::vector<char> Out(static_cast<size_t>(Size) + 1, '#');
    EXPECT_STREQ(ReplaceString(C.Search, C.Replacement, C.Text, Out.data()), C.Result);
  }
}

TEST(TextUtilsTest, Paths) {
  // Outer blanks are trimmed and a slash is added only if missing. Empty text stays empty, since a
  // lone slash would name the root.
  EXPECT_EQ(AddBS("  /data "), "/data/");
  EXPECT_EQ(AddBS("/data/"), "/data/");
  EXPECT_EQ(AddBS(""), "");
  // The plain forms remove a single slash; the forms with All in their name remove the whole run
  // at that end.
  EXPECT_EQ(RemoveBS(" /data// "), "/data/");
  EXPECT_EQ(RemoveLeadingBS("//data"), "/data");
  EXPECT_EQ(RemoveAllLeadingBS("//data//"), "data//");
  EXPECT_EQ(RemoveAllTrailingBS("//data//"), "//data");
  EXPECT_EQ(RemoveAllBS("//data//"), "data");
  EXPECT_EQ(AddFS("a"), "a/");
  EXPECT_EQ(ConvertBackSlashes("C:\\data\\x"), "C:/data/x");
  EXPECT_EQ(ConvertSlashes("/a/b"), "/a/b");
  EXPECT_EQ(RemoveLastDir("/a/b/c"), "/a/b");
  EXPECT_EQ(RemoveLastDir("abc"), "abc");
  EXPECT_EQ(RemoveDriveRoot("C:/data/x"), "data/x");
  EXPECT_EQ(RemoveDriveRoot("C:data"), "data");
  EXPECT_EQ(RemoveDriveRoot("/data/x"), "data/x");
  EXPECT_EQ(RemoveDriveRoot("data"), "data");
  // Everything up to the last colon goes, then the slash behind it.
  EXPECT_EQ(RemoveDriveRoot("a:b:/c"), "c");
  EXPECT_EQ(FixDriveRoot("C:/data"), "/C/data");
  EXPECT_EQ(FixDriveRoot("/data"), "/data");
  // A given extension is removed only when it matches, ignoring case. An empty one removes
  // whatever extension there is, but a dot in a directory name, as in the "/d.x/orders" case, does
  // not count.
  EXPECT_EQ(ExtractFileRoot("/d/orders.DAT", ".dat"), "/d/orders");
  EXPECT_EQ(ExtractFileRoot("/d/orders.idx", ".dat"), "/d/orders.idx");
  EXPECT_EQ(ExtractFileRoot("/d.x/orders", ""), "/d.x/orders");
  EXPECT_EQ(ExtractFileRoot("/d/orders.idx", ""), "/d/orders");
  // The first extension is dropped if present, in any case, and the second is then appended. An
  // unrelated extension is kept, so "orders.idx" becomes "orders.idx.dat".
  EXPECT_EQ(EnsureFileExt(" orders.tmp ", ".TMP", ".dat"), "orders.dat");
  EXPECT_EQ(EnsureFileExt("orders", ".tmp", ".dat"), "orders.dat");
  EXPECT_EQ(EnsureFileExt("orders.idx", ".tmp", ".dat"), "orders.idx.dat");
  EXPECT_EQ(StripFilePathAndExtension("/x/y/orders.dat", ".dat"), "orders");
  EXPECT_TRUE(ContainsDirectory("a/b"));
  EXPECT_TRUE(ContainsDirectory("c:b"));
  EXPECT_FALSE(ContainsDirectory("ab"));
  // Outer slashes and case are ignored, but the rest must be the whole name, so a path below it
  // does not qualify.
  EXPECT_TRUE(MemoryDirectory("//MEMORY/"));
  EXPECT_TRUE(MemoryDirectory("Memory"));
  EXPECT_FALSE(MemoryDirectory("/Memory/x"));
  EXPECT_FALSE(MemoryDirectory("///"));
}

// One row for the LikeString tests; an Escape of 0 means that no escape character is in force.
struct TLikeCase {
  const char *Pattern, *Value;
  char Escape;
  bool Expected;
};

// Ignores the locale and compares bytes, so LikeString must give the same answers with it as with
// locale 0 and no comparison.
bool ByteEqual(uint32_t, unsigned char A, unsigned char B) { return A == B; }

TEST(LikeStringTest, Cases) {
  // A percent sign matches nothing at the end of the value only when it is the last pattern
  // character left: "a%" matches "a", but "a%%" needs one more character. An escape in last place
  // has nothing to protect and makes the match fail, which differs from MatchString.
  const TLikeCase Cases[] = {
      {"a%", "abc", 0, true},      {"a%", "a", 0, true},         {"%c", "abc", 0, true},
      {"a_c", "abc", 0, true},     {"a_c", "ac", 0, false},      {"100\\%", "100%", '\\', true},
      {"100\\%", "1000", '\\', false}, {"a%%", "a", 0, false},   {"a%%", "ab", 0, true},
      {"%b%", "abc", 0, true},     {"%b%", "", 0, false},        {"%%", "", 0, false},
      {"%%", "x", 0, true},        {"%", "", 0, true},           {"", "", 0, true},
      {"", "a", 0, false},         {"%x%", "abc", 0, false},     {"%aab%", "aaab", 0, true},
      {"%abc%", "ab", 0, false},   {"%a\\%b%", "xa%bx", '\\', true}, {"%a\\%b%", "xaxbx", '\\', false},
      {"a\\", "a\\", '\\', false}, {"a\\_c", "a_c", '\\', true}, {"a\\_c", "abc", '\\', false},
      {"a%b%c", "axxbyyc", 0, true}, {"a%b%c", "axxcyyb", 0, false}, {"_%_", "ab", 0, true},
      {"_%_", "a", 0, false},      {"%c", "abcc", 0, true},      {"ABC", "abc", 0, false},
  };
  for (const TLikeCase& C : Cases) {
    EXPECT_EQ(LikeString(0, C.Value, C.Pattern, C.Escape), C.Expected) << C.Pattern << " / " << C.Value;
    // The same through the general path with a locale comparison.
    EXPECT_EQ(LikeString(0, C.Value, C.Pattern, C.Escape, ByteEqual), C.Expected) << C.Pattern << " / " << C.Value;
  }
}

// Under a locale a character matches as the locale compares it, accents
// ignored: "\xE9" (e acute) matches "e"; case still counts. The substring
// shortcut must not bypass the comparison.
TEST(LikeStringTest, UnderALocaleAccentsAreIgnoredAndCaseCounts) {
  constexpr uint32_t English = 0x0409;
  // The accented letters are single bytes, so one underscore covers one. Accents are dropped but
  // case is not: "\xC9t\xE9" matches "Ete", while "%FE%" does not match a lower-case text.
  const TLikeCase Cases[] = {
      {"e", "\xE9", 0, true},           {"caf_", "caf\xE9", 0, true},   {"cafe", "caf\xE9", 0, true},
      {"%fe%", "un caf\xE9 noir", 0, true}, {"%\xE9%", "cafe", 0, true}, {"\xC9t\xE9", "Ete", 0, true},
      {"e", "E", 0, false},              {"%FE%", "un caf\xE9", 0, false}, {"ABC", "abc", 0, false},
      {"cafe", "cafes", 0, false},       {"a\\%", "a%", '\\', true},   {"a\\%", "ab", '\\', false},
  };
  for (const TLikeCase& C : Cases) {
    EXPECT_EQ(LikeString(English, C.Value, C.Pattern, C.Escape), C.Expected) << C.Pattern << " / " << C.Value;
  }
  EXPECT_FALSE(LikeString(0, "\xE9", "e", 0));  // locale 0 compares bytes
}

TEST(LikeStringTest, SubstringShortcutAgreesWithGeneralPath) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 Rng(7);
  auto Random = [&](size_t Max, const char* Alphabet) {
    std::string S(Rng() % (Max + 1), ' ');
    for (char& C : S) C = Alphabet[Rng() % std::strlen(Alphabet)];
    return S;
  };
  for (int I = 0; I < 20000; ++I) {
    // Two letters and short lengths make partial matches frequent, such as "aab" inside "aaab",
    // where a search must step back correctly after a mismatch.
    const std::string Pattern = "%" + Random(4, "ab") + "%";
    const std::string Value = Random(10, "ab");
    EXPECT_EQ(LikeString(0, Value.c_str(), Pattern.c_str(), 0),
              LikeString(0, Value.c_str(), Pattern.c_str(), 0, ByteEqual))
        << Pattern << " / " << Value;
  }
}

TEST(LikeStringTest, ManyPercentSignsFinish) {
  const std::string Value(20000, 'a');
  std::string Pattern;
  for (int I = 0; I < 2000; ++I) Pattern += "%a";
  // No b exists, so trying each way to spread 2000 percent signs over 20000 letters would
  // practically never end. A regression shows up as a hang, not as a wrong answer.
  EXPECT_FALSE(LikeString(0, Value.c_str(), (Pattern + "b").c_str(), 0));
  EXPECT_TRUE(LikeString(0, Value.c_str(), (Pattern + "%").c_str(), 0));
}

// The matcher as first defined: one recursion per character, both branches
// at a wildcard. Kept here as the reference for small inputs.
bool ReferenceMatch(const std::string& V, const std::string& P, bool SQL, const std::string& Esc, bool CS) {
  auto Same = [CS](char A, char B) {
    if (CS) return A == B;
    // Folds ASCII letters only, which is enough for the alphabets of the random test.
    auto Up = [](char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; };
    return Up(A) == Up(B);
  };
  const char Wild = SQL ? '%' : '*';
  if (P.size() == 1 && P[0] == Wild) return true;
  if (V.empty()) return P.empty();
  if (P.empty()) return false;
  // An escape needs a character after it; in last place it falls through and is compared as a
  // literal.
  if (Esc.size() == 1 && P[0] == Esc[0] && P.size() >= 2)
    return Same(V[0], P[1]) && ReferenceMatch(V.substr(1), P.substr(2), SQL, Esc, CS);
  // The wildcard either matches nothing and is dropped, or takes one character and stays for the
  // next.
  if (P[0] == Wild) return ReferenceMatch(V, P.substr(1), SQL, Esc, CS) || ReferenceMatch(V.substr(1), P, SQL, Esc, CS);
  if (SQL && P[0] == '_') return ReferenceMatch(V.substr(1), P.substr(1), SQL, Esc, CS);
  return Same(V[0], P[0]) && ReferenceMatch(V.substr(1), P.substr(1), SQL, Esc, CS);
}

TEST(MatchStringTest, Cases) {
  // The high bytes check case folding beyond ASCII: \xF7 and \xD7 differ by 32 like a letter pair
  // but are not one, while \xFF pairs with \x9F at another distance.
  const struct {
    const char *Pattern, *Value;
    bool SQL;
    const char* Esc;
    bool CaseSensitive, Expected;
  } Cases[] = {
      {"*.dat", "ORDERS.DAT", false, "", false, true},
      {"*.dat", "ORDERS.DAT", false, "", true, false},
      {"*", "", false, "", false, true},
      {"a*", "", false, "", false, false},
      {"a*", "a", false, "", false, true},
      {"a**", "a", false, "", false, false},  // only a lone remaining wildcard matches nothing at the end
      {"a**", "ab", false, "", false, true},
      {"a?c", "abc", false, "", false, false},  // "?" is no wildcard
      {"a?c", "A?C", false, "", false, true},
      {"192.168.*", "192.168.1.20", false, "", false, true},
      {"192.168.*", "192.169.1.20", false, "", false, false},
      {"%b_", "abc", true, "", true, true},
      {"%", "", true, "", true, true},
      {"*", "x", true, "", true, false},
      {"\\*x", "*x", false, "\\", true, true},
      {"\\*x", "ax", false, "\\", true, false},
      {"a\\", "a\\", false, "\\", true, true},  // an escape in last place is literal
      {"\xE9t\xE9*", "\xC9T\xC9 2", false, "", false, true},
      {"\xF7", "\xD7", false, "", false, false},
      {"\xFF", "\x9F", false, "", false, true},
      {"", "", false, "", false, true},
      {"", "a", false, "", false, false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(MatchString(C.Value, C.Pattern, C.SQL, C.Esc, C.CaseSensitive), C.Expected)
        << C.Pattern << " / " << C.Value;
}

TEST(MatchStringTest, AgreesWithRecursiveDefinition) {
  std::mt19937 Rng(11);
  auto Random = [&](size_t Max, const char* Alphabet) {
    std::string S(Rng() % (Max + 1), ' ');
    for (char& C : S) C = Alphabet[Rng() % std::strlen(Alphabet)];
    return S;
  };
  for (int I = 0; I < 30000; ++I) {
    const bool SQL = (I & 1) != 0, CS = (I & 2) != 0;
    const std::string Esc = (I & 4) != 0 ? "!" : "";
    const std::string P = Random(7, SQL ? "aB%_!" : "aB*!");
    // Values also contain the wildcard and escape characters, so escaped ones have something
    // literal to match.
    const std::string V = Random(8, "abAB!*%_");
    EXPECT_EQ(MatchString(V, P, SQL, Esc, CS), ReferenceMatch(V, P, SQL, Esc, CS)) << P << " / " << V;
  }
}

TEST(MatchStringTest, ManyStarsFinish) {
  const std::string Value(50000, 'a');
  const std::string Mask = std::string(300, '*') + "b";
  EXPECT_FALSE(MatchString(Value, Mask, false, "", false));
  std::string Alternating;
  for (int I = 0; I < 300; ++I) Alternating += "*a";
  EXPECT_TRUE(MatchString(Value, Alternating + "*", false, "", false));
  EXPECT_FALSE(MatchString(Value, Alternating + "b*", false, "", false));

  // The mask needs at least 2500 letters: 2510 leave some for the stars, 2500 fit exactly, and
  // 2499 are one short.
  const std::string Long = Replicate("*a", 2500);
  EXPECT_TRUE(MatchString(std::string(2510, 'A'), Long, false, "", false));
  EXPECT_TRUE(MatchString(std::string(2500, 'a'), Long, false, "", true));
  EXPECT_FALSE(MatchString(std::string(2499, 'a'), Long, false, "", false));

  // Masks beyond 65536 characters take a path of their own.
  const std::string Stars(70000, '*');
  EXPECT_TRUE(MatchString("xxabc", Stars + "abc", false, "", true));
  EXPECT_FALSE(MatchString("xxab", Stars + "abc", false, "", true));
  EXPECT_FALSE(MatchString("abc", "abc" + Stars, false, "", true));  // no lone wildcard left at the end
  EXPECT_TRUE(MatchString("abcd", "abc" + Stars, false, "", true));
  // The escaped star must equal the star in the value, and the remaining c keeps the long run of
  // stars from facing an empty rest.
  EXPECT_TRUE(MatchString("a*bc", "a!*b" + Stars, false, "!", true));
  EXPECT_FALSE(MatchString("axbc", "a!*b" + Stars, false, "!", true));
}

}  // namespace
}  // namespace qorvel
