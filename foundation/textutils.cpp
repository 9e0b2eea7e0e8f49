/*
 * Provides string helpers in several groups: cutting and joining text, building SQL type names and
 * quoted literals, editing terminated buffers in place, taking paths apart, and matching text
 * against wildcard masks. The functions keep no state between calls; case is folded through the
 * constant UpperTable, byte by byte. The std::string helpers return new values, while the char*
 * group writes into memory whose size the caller must have worked out beforehand. Mask matching
 * has two entry points: LikeString backtracks over terminated texts and can compare by locale, and
 * MatchString advances a set of mask positions, with a row-by-row method for very long masks.
 */
#include "foundation/textutils.h"
#include "foundation/ansicase.h"

#include <array>
#include <cstring>

#include "foundation/datatypes.h"
#include "foundation/localecompare.h"

namespace qorvel {

namespace {

constexpr const std::array<uint8_t, 256>& UpperTable = AnsiCase.Upper;

// The table maps one byte to one byte, so texts of different length cannot be equal and the size
// test settles them at once.
bool SameTextNoCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (UpperTable[static_cast<unsigned char>(A[I])] != UpperTable[static_cast<unsigned char>(B[I])]) return false;
  return true;
}

// File names compare without regard to case, as table names do.
bool SameFileName(const std::string& A, const std::string& B) { return SameTextNoCase(A, B); }

// Blanks are the bytes up to 32, control characters included. A text made of blanks alone leaves B
// equal to E and gives an empty string.
std::string TrimBlanks(const std::string& Text) {
  size_t B = 0, E = Text.size();
  while (B < E && static_cast<unsigned char>(Text[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(Text[E - 1]) <= ' ') --E;
  return Text.substr(B, E - B);
}

// strchr also finds the terminator of Chars, so a zero byte in Text would count as listed; the
// extra test in the loop keeps such bytes.
std::string RemoveChars(const std::string& Text, const char* Chars) {
  std::string R;
  R.reserve(Text.size());
  for (char C : Text)
    if (std::strchr(Chars, C) == nullptr || C == '\0') R += C;
  return R;
}

// Position of the "." that starts the extension, or npos.
size_t ExtensionDot(const std::string& Name) {
  // A dot inside a directory name starts no extension: with '/' as separator, "a.b/c" has its last
  // dot before its last separator and gives npos. A name such as ".cfg" counts as extension from
  // its first character.
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos) return Dot;
  const size_t Sep = Name.rfind(PathSeparator);
  if (Sep != std::string::npos && Sep > Dot) return std::string::npos;
  return Dot;
}

}  // namespace

// ---- Text values ---------------------------------------------------------

std::string Extract(std::string& Text, const std::string& Separator) {
  // An empty separator is treated like one that does not occur: the whole text is returned and
  // Text is left empty. This lets a loop over Extract come to an end.
  const size_t P = Separator.empty() ? std::string::npos : Text.find(Separator);
  std::string Result;
  if (P == std::string::npos) {
    Result.swap(Text);
    Text.clear();
  } else {
    Result = Text.substr(0, P);
    Text.erase(0, P + Separator.size());
  }
  return Result;
}

// Mirrors Extract from the other end: "a.b.c" with "." returns "c" and leaves "a.b" in Text.
std::string RightExtract(std::string& Text, const std::string& Separator) {
  const size_t P = Separator.empty() ? std::string::npos : Text.rfind(Separator);
  std::string Result;
  if (P == std::string::npos) {
    Result.swap(Text);
    Text.clear();
  } else {
    Result = Text.substr(P + Separator.size());
    Text.erase(P);
  }
  return Result;
}

// Splits at the first dot, as ParseOriginField does: "a.b.c" gives the table "a" and the field
// "b.c". Without a dot both give an empty string.
std::string ParseOriginTable(const std::string& Text) {
  const size_t P = Text.find('.');
  return P == std::string::npos ? std::string() : Text.substr(0, P);
}

std::string ParseOriginField(const std::string& Text) {
  const size_t P = Text.find('.');
  return P == std::string::npos ? std::string() : Text.substr(P + 1);
}

// Text is taken by value because Extract consumes it. "a,,b" gives three items with an empty one
// in the middle, while "a,b," gives two, since nothing is left after the last separator. An empty
// text gives an empty list.
void StringToList(std::string Text, const std::string& Separator, std::vector<std::string>& List) {
  List.clear();
  while (!Text.empty()) List.push_back(Extract(Text, Separator));
}

std::string ListToString(const std::vector<std::string>& List, const std::string& Separator) {
  std::string Result;
  for (const std::string& Item : List) {
    // Tests the result, not the position, so empty items at the front leave no separator: "" and
    // "a" give "a", while "a", "" and "b" give "a,,b".
    if (Result.empty())
      Result = Item;
    else
      Result += Separator + Item;
  }
  return Result;
}

// Lists the members in ascending order from 1; a zero member is left out. Text passed through
// StringToCharSet and back therefore comes out sorted and without duplicates.
std::string CharSetToString(const TCharSet& Set) {
  std::string R;
  for (int C = 1; C < 256; ++C)
    if (Set.Contains(static_cast<unsigned char>(C))) R += static_cast<char>(C);
  return R;
}

TCharSet StringToCharSet(const std::string& Text) {
  TCharSet S;
  for (char C : Text) S.Include(static_cast<unsigned char>(C));
  return S;
}

std::string PadLeft(const std::string& Text, int32_t Length, char Ch) {
  // Compared in 64 bits, so a negative Length returns the text unchanged instead of turning into a
  // huge size. Longer text is not cut.
  if (Length <= static_cast<int64_t>(Text.size())) return Text;
  return std::string(static_cast<size_t>(Length) - Text.size(), Ch) + Text;
}

std::string PadRight(const std::string& Text, int32_t Length, char Ch) {
  if (Length <= static_cast<int64_t>(Text.size())) return Text;
  return Text + std::string(static_cast<size_t>(Length) - Text.size(), Ch);
}

std::string Replicate(const std::string& Text, int32_t Count) {
  std::string R;
  if (Count <= 0) return R;
  // Reserving the full size first avoids repeated growth; the test above keeps a negative count
  // out of the cast.
  R.reserve(Text.size() * static_cast<size_t>(Count));
  for (int32_t I = 0; I < Count; ++I) R += Text;
  return R;
}

// An N beyond the end gives the whole text, because substr stops there by itself.
std::string GetLeft(const std::string& Text, int32_t N) {
  if (N <= 0) return std::string();
  return Text.substr(0, static_cast<size_t>(N));
}

std::string GetRight(const std::string& Text, int32_t N) {
  if (N <= 0) return std::string();
  if (static_cast<size_t>(N) >= Text.size()) return Text;
  return Text.substr(Text.size() - static_cast<size_t>(N));
}

// Start counts from 1, and positions below 1 use up part of Count. Start -1 with Count 4 covers
// the positions -1 to 2, so "abcdef" gives "ab". The end is added up in 64 bits, so a large Start
// plus Count cannot overflow.
std::string Substr(const std::string& Text, int32_t Start, int32_t Count) {
  if (Count <= 0) return std::string();
  int64_t S = Start < 1 ? 1 : Start;
  int64_t E = static_cast<int64_t>(Start) + Count;  // one past the last, 1-based
  if (S > static_cast<int64_t>(Text.size()) || E <= S) return std::string();
  return Text.substr(static_cast<size_t>(S - 1), static_cast<size_t>(E - S));
}

// Positions count from 1, which leaves 0 for "not found" and for an empty search text.
int32_t At(const std::string& Search, const std::string& Text) {
  if (Search.empty()) return 0;
  const size_t P = Text.find(Search);
  return P == std::string::npos ? 0 : static_cast<int32_t>(P + 1);
}

int32_t Rat(const std::string& Search, const std::string& Text) {
  if (Search.empty()) return 0;
  const size_t P = Text.rfind(Search);
  return P == std::string::npos ? 0 : static_cast<int32_t>(P + 1);
}

std::string StripSlash(const std::string& Text) { return RemoveChars(Text, "/"); }
std::string StripCRLFs(const std::string& Text) { return RemoveChars(Text, "\r\n"); }
std::string StripQuotes(const std::string& Text) { return RemoveChars(Text, "\"'"); }

// Makes a date-time text usable as part of a name: "2024-03-07 13:05:09.7" becomes
// "20240307_1305097".
std::string StripDateTimeLiterals(const std::string& Text) {
  std::string R = RemoveChars(Text, "-:.");
  for (char& C : R)
    if (C == ' ') C = '_';
  return R;
}

// Doubles the given quote so that it can stand inside a quoted literal: with a single quote,
// "it's" becomes "it''s". A Quote that is neither quote character returns the text unchanged.
std::string ExpandQuotes(char Quote, const std::string& Text) {
  if (Quote != '"' && Quote != '\'') return Text;
  std::string R;
  R.reserve(Text.size());
  for (char C : Text) {
    R += C;
    if (C == Quote) R += C;
  }
  return R;
}

// Undoes ExpandQuotes. Any Quote other than the two quote characters means that pairs of both
// kinds are reduced, but a pair must consist of two equal quotes.
std::string ConvertQuotes(char Quote, const std::string& Text) {
  const bool Both = Quote != '"' && Quote != '\'';
  std::string R = Text;
  // From the end: a pair is reduced to its first quote and the scan goes on
  // before the pair, so that "''''" gives "''".
  size_t I = R.size();
  while (I >= 2) {
    const char C = R[I - 1];
    const bool IsQuote = Both ? (C == '"' || C == '\'') : C == Quote;
    if (IsQuote && R[I - 2] == C) {
      R.erase(I - 1, 1);
      I -= 2;
    } else {
      --I;
    }
  }
  return R;
}

// Writes control characters as "#" codes outside the quotes: "a", a line feed and "b" give
// 'a'+#10+'b'. Open tells whether a quoted section is under way, so that one is closed before a
// code and reopened after it. Empty text gives two quotes with nothing between them.
std::string ConvertToLiteral(const std::string& Text) {
  std::string R = "'";
  bool Open = true;
  for (char Ch : Text) {
    // Unsigned, so that bytes of 128 and above are copied as text rather than passing the test for
    // control characters.
    const unsigned char C = static_cast<unsigned char>(Ch);
    if (C < 32) {
      if (Open) R += '\'';
      Open = false;
      R += "+#";
      R += std::to_string(C);
    } else {
      if (!Open) R += "+'";
      Open = true;
      R += Ch;
      if (Ch == '\'') R += Ch;
    }
  }
  if (Open) R += '\'';
  return R;
}

std::string Escape(const std::string& Text) {
  std::string R;
  R.reserve(Text.size());
  for (char C : Text) {
    R += C;
    if (C == '\\') R += C;
  }
  return R;
}

std::string GetOptimizeLevelText(int32_t Level) {
  switch (Level) {
    case 0: return "UN-OPTIMIZED";
    case 1: return "PARTIALLY-OPTIMIZED";
    case 2: return "OPTIMIZED";
    default: return std::string();
  }
}

std::string GetJoinTypeText(int32_t JoinType) {
  switch (JoinType) {
    case 0: return "CARTESIAN JOIN";
    case 1: return "INNER JOIN";
    case 2: return "LEFT OUTER JOIN";
    default: return std::string();
  }
}

// The codes start at 1, unlike the join types, so 0 gives an empty string just as an unknown code
// does.
std::string GetMergeTypeText(int32_t MergeType) {
  switch (MergeType) {
    case 1: return "UNION";
    case 2: return "UNION ALL";
    case 3: return "INTERSECT";
    case 4: return "INTERSECT ALL";
    case 5: return "EXCEPT";
    case 6: return "EXCEPT ALL";
    default: return std::string();
  }
}

std::string NativeDataTypeToSQLString(uint8_t DataType, uint8_t SubType, int32_t Size, int32_t Decimals) {
  // The size of a string type is one more than the length shown in SQL: Size 21 gives VARCHAR(20).
  // BYTES and VARBYTES print Size as it is.
  const std::string Chars = std::to_string(static_cast<int64_t>(Size) - 1);
  switch (DataType) {
    case QORVEL_STRING:
      if (SubType == QORVEL_FIXEDCHAR) return "CHAR(" + Chars + ")";
      if (SubType == QORVEL_WIDECHAR) return "WIDECHAR(" + Chars + ")";
      if (SubType == QORVEL_GUID) return "GUID";
      return "VARCHAR(" + Chars + ")";
    case QORVEL_DATE: return "DATE";
    case QORVEL_BLOB:
      if (SubType == QORVEL_MEMO) return "MEMO";
      if (SubType == QORVEL_GRAPHIC) return "GRAPHIC";
      return "BLOB";
    case QORVEL_BOOLEAN: return "BOOLEAN";
    case QORVEL_SMALLINT: return "SMALLINT";
    case QORVEL_INTEGER: return SubType == QORVEL_AUTOINC ? "AUTOINC" : "INTEGER";
    case QORVEL_FLOAT: return SubType == QORVEL_MONEY ? "MONEY" : "FLOAT";
    case QORVEL_BCD: return "DECIMAL(0," + std::to_string(Decimals) + ")";
    case QORVEL_BYTES: return "BYTES(" + std::to_string(Size) + ")";
    case QORVEL_TIME: return "TIME";
    case QORVEL_TIMESTAMP: return "TIMESTAMP";
    case QORVEL_WORD: return "WORD";
    case QORVEL_VARBYTES: return "VARBYTES(" + std::to_string(Size) + ")";
    case QORVEL_LARGEINT: return "LARGEINT";
    default: return std::string();
  }
}

// After the largest value the count goes on at 1, which avoids signed overflow and negative
// numbers.
int32_t WrapIncInteger(int32_t N) { return N == INT32_MAX ? 1 : N + 1; }

// ---- Null-terminated buffers ----------------------------------------------

char* RightTrimString(char* Buffer, char Ch) {
  // Shortens the text in place by moving the terminator. The test on L stops the loop for a text
  // made of Ch alone.
  size_t L = std::strlen(Buffer);
  while (L > 0 && Buffer[L - 1] == Ch) --L;
  Buffer[L] = '\0';
  return Buffer;
}

char* LeftTrimString(char* Buffer, char Ch) {
  // Without this test the loop below would match the terminator itself and run on past the end of
  // the text.
  if (Ch == '\0') return Buffer;
  size_t B = 0;
  while (Buffer[B] == Ch) ++B;
  // The source and target ranges overlap, so memmove is required; the extra byte moves the
  // terminator along.
  if (B > 0) std::memmove(Buffer, Buffer + B, std::strlen(Buffer + B) + 1);
  return Buffer;
}

char* TrimString(char* Buffer, char Ch) { return RightTrimString(LeftTrimString(Buffer, Ch), Ch); }

// Copies at most the length of Source, so Destination needs the smaller of N and that length, plus
// one byte. memmove allows both to be the same buffer.
char* LeftString(const char* Source, int32_t N, char* Destination) {
  size_t L = std::strlen(Source);
  const size_t Want = N <= 0 ? 0 : static_cast<size_t>(N);
  if (Want < L) L = Want;
  std::memmove(Destination, Source, L);
  Destination[L] = '\0';
  return Destination;
}

char* RightString(const char* Source, int32_t N, char* Destination) {
  const size_t L = std::strlen(Source);
  const size_t Want = N <= 0 ? 0 : static_cast<size_t>(N);
  // Asking for more than the text holds gives an empty result, unlike GetRight, which returns the
  // whole text: for "abc" and 5, this gives "" and GetRight "abc".
  if (L < Want) {
    Destination[0] = '\0';
    return Destination;
  }
  std::memmove(Destination, Source + (L - Want), Want);
  Destination[Want] = '\0';
  return Destination;
}

char* RepeatString(const char* Source, int32_t Count, char* Destination) {
  const size_t L = std::strlen(Source);
  // A count below 1 still writes one copy, where Replicate would return nothing. Destination needs
  // Times x L + 1 bytes and must not overlap Source.
  const int32_t Times = Count < 1 ? 1 : Count;
  char* D = Destination;
  for (int32_t I = 0; I < Times; ++I, D += L) std::memcpy(D, Source, L);
  *D = '\0';
  return Destination;
}

// Counts from 1 in bytes, as At does; 0 means not found or an empty search text.
int32_t PosString(const char* Search, const char* Text) {
  if (*Search == '\0') return 0;
  const char* P = std::strstr(Text, Search);
  return P == nullptr ? 0 : static_cast<int32_t>(P - Text + 1);
}

// Counts occurrences that do not overlap, so "aa" is found twice in "aaaa". An empty Search must
// be refused first: with length 0 the loop would find the same place forever.
int32_t OccursString(const char* Search, const char* Text) {
  if (*Search == '\0') return 0;
  const size_t L = std::strlen(Search);
  int32_t N = 0;
  for (const char* P = std::strstr(Text, Search); P != nullptr; P = std::strstr(P + L, Search)) ++N;
  return N;
}

// Returns the length after ReplaceString without the terminator, so the buffer needs one byte
// more. Replacing "a" by "bcd" in "xaya" gives 4 + 2 x (3 - 1) = 8. The count comes from
// OccursString, which steps over matches in the same way as ReplaceString.
int32_t CalculateReplaceSize(const char* Search, const char* Replacement, const char* Text) {
  const int64_t L = static_cast<int64_t>(std::strlen(Text));
  const int64_t N = OccursString(Search, Text);
  if (N == 0) return static_cast<int32_t>(L);
  return static_cast<int32_t>(L + N * (static_cast<int64_t>(std::strlen(Replacement)) -
                                       static_cast<int64_t>(std::strlen(Search))));
}

char* ReplaceString(const char* Search, const char* Replacement, const char* Source, char* Destination) {
  const size_t SL = std::strlen(Search);
  // An empty Search would keep the loop below in one place. Here Source is copied with memmove and
  // may be Destination itself; the path below uses memcpy, so there the two must not overlap.
  if (SL == 0 || std::strcmp(Search, Replacement) == 0) {
    std::memmove(Destination, Source, std::strlen(Source) + 1);
    return Destination;
  }
  const size_t RL = std::strlen(Replacement);
  char* D = Destination;
  const char* S = Source;
  for (const char* P = std::strstr(S, Search); P != nullptr; P = std::strstr(S, Search)) {
    std::memcpy(D, S, static_cast<size_t>(P - S));
    D += P - S;
    std::memcpy(D, Replacement, RL);
    D += RL;
    // The search goes on in Source behind the match, so a Replacement that contains Search is not
    // replaced again.
    S = P + SL;
  }
  const size_t Rest = std::strlen(S);
  std::memcpy(D, S, Rest);
  D[Rest] = '\0';
  return Destination;
}

// ---- Paths and file names --------------------------------------------------

std::string ConvertSlashes(const std::string& Path) { return Path; }

std::string ConvertBackSlashes(const std::string& Path) {
  std::string R = Path;
  for (char& C : R)
    if (C == '\\') C = PathSeparator;
  return R;
}

// An empty path stays empty instead of turning into the root directory.
std::string AddBS(const std::string& Path) {
  std::string R = TrimBlanks(Path);
  if (!R.empty() && R.back() != PathSeparator) R += PathSeparator;
  return R;
}

// Removes a single separator at most; RemoveAllTrailingBS removes the whole run. A path that is
// just one separator becomes empty.
std::string RemoveBS(const std::string& Path) {
  std::string R = TrimBlanks(Path);
  if (!R.empty() && R.back() == PathSeparator) R.pop_back();
  return R;
}

std::string RemoveLeadingBS(const std::string& Path) {
  std::string R = TrimBlanks(Path);
  if (!R.empty() && R.front() == PathSeparator) R.erase(0, 1);
  return R;
}

// A path made of separators alone gives an empty string.
std::string RemoveAllLeadingBS(const std::string& Path) {
  std::string R = TrimBlanks(Path);
  const size_t P = R.find_first_not_of(PathSeparator);
  return P == std::string::npos ? std::string() : R.substr(P);
}

std::string RemoveAllTrailingBS(const std::string& Path) {
  std::string R = TrimBlanks(Path);
  const size_t P = R.find_last_not_of(PathSeparator);
  return P == std::string::npos ? std::string() : R.substr(0, P + 1);
}

std::string RemoveAllBS(const std::string& Path) { return RemoveAllTrailingBS(RemoveAllLeadingBS(Path)); }

std::string AddFS(const std::string& Path) { return AddBS(Path); }
std::string RemoveFS(const std::string& Path) { return RemoveBS(Path); }

// Cuts at the last separator without trimming, so with '/' as separator "/a/b" gives "/a", but
// "/a/b/" loses just its final separator. A path without one is returned unchanged.
std::string RemoveLastDir(const std::string& Path) {
  const size_t P = Path.rfind(PathSeparator);
  return P == std::string::npos ? Path : Path.substr(0, P);
}

std::string RemoveDriveRoot(const std::string& Path) {
  const size_t Colon = Path.find(':');
  // Without a colon the first path element goes: with '/' as separator, "a/b" gives "b" and "/a/b"
  // gives "a/b".
  if (Colon == std::string::npos) {
    const size_t Sep = Path.find(PathSeparator);
    return Sep == std::string::npos ? Path : Path.substr(Sep + 1);
  }
  // Looks for the first colon directly followed by a separator: "c:/x" gives "x". If none is, the
  // text after the first colon is kept, so "c:x" also gives "x".
  for (size_t P = Colon; P != std::string::npos; P = Path.find(':', P + 1))
    if (P + 1 < Path.size() && Path[P + 1] == PathSeparator) return Path.substr(P + 2);
  return Path.substr(Colon + 1);
}

// Turns the drive letter into a top directory: "c:/data" becomes "/c/data". The length stays the
// same, as the letter moves over the colon and the slash takes its place.
std::string FixDriveRoot(const std::string& Path) {
  if (Path.size() < 2 || Path[1] != ':') return Path;
  std::string R = Path;
  R[1] = R[0];
  R[0] = '/';
  return R;
}

// Extension is given with its dot and compared without regard to case. An empty one removes
// whatever extension there is; one that does not match leaves the name whole.
std::string ExtractFileRoot(const std::string& FileName, const std::string& Extension) {
  const size_t Dot = ExtensionDot(FileName);
  if (Dot == std::string::npos) return FileName;
  if (!Extension.empty() && !SameFileName(FileName.substr(Dot), Extension)) return FileName;
  return FileName.substr(0, Dot);
}

std::string EnsureFileExt(const std::string& FileName, const std::string& OldExtension,
                          const std::string& NewExtension) {
  const std::string Name = TrimBlanks(FileName);
  const size_t Dot = ExtensionDot(Name);
  const std::string Ext = Dot == std::string::npos ? std::string() : Name.substr(Dot);
  // Replaces the old extension and appends after any other: from ".txt" to ".bak", "a.txt" becomes
  // "a.bak" and "a.dat" becomes "a.dat.bak". With an empty OldExtension, a name without extension
  // counts as a match.
  if (SameFileName(Ext, OldExtension)) return Name.substr(0, Dot == std::string::npos ? Name.size() : Dot) + NewExtension;
  return Name + NewExtension;
}

std::string StripFilePathAndExtension(const std::string& Path, const std::string& Extension) {
  const size_t P = Path.find_last_of("/:");
  return ExtractFileRoot(P == std::string::npos ? Path : Path.substr(P + 1), Extension);
}

bool ContainsDirectory(const std::string& FileName) {
  return FileName.find(':') != std::string::npos || FileName.find(PathSeparator) != std::string::npos;
}

// Ignores separators at both ends, but the rest must be that single name, so a path with a further
// element does not match.
bool MemoryDirectory(const std::string& FileName) {
  std::string R = FileName;
  const size_t B = R.find_first_not_of(PathSeparator);
  if (B == std::string::npos) return false;
  const size_t E = R.find_last_not_of(PathSeparator);
  return SameTextNoCase(R.substr(B, E - B + 1), "Memory");
}

// ---- Pattern matching ------------------------------------------------------

namespace {

// "%literal%" without "_", "%" or escapes inside: a substring search decides
// it with the same result as the general matcher (which tries every start of
// the literal in turn). Literal points into Pattern.
bool IsContainsPattern(const unsigned char* Pattern, unsigned char Escape, const unsigned char*& Literal,
                       size_t& Length) {
  // With '%' as the escape character the leading '%' would be an escape and not a wildcard, so the
  // general matcher has to decide.
  if (Pattern[0] != '%' || Escape == '%') return false;
  const unsigned char* P = Pattern + 1;
  const unsigned char* Start = P;
  while (*P != '\0' && *P != '%') {
    if (*P == '_' || (Escape != 0 && *P == Escape)) return false;
    ++P;
  }
  // The closing '%' must be the last character and the literal must not be empty; a pattern of
  // "%%" goes to the general matcher.
  if (*P != '%' || P[1] != '\0' || P == Start) return false;
  Literal = Start;
  Length = static_cast<size_t>(P - Start);
  return true;
}

// The C library's substring search is the fastest on terminated texts; it
// needs the literal terminated too.
bool ContainsLiteral(const unsigned char* Value, const unsigned char* Literal, size_t Length) {
  const char* V = reinterpret_cast<const char*>(Value);
  const char* L = reinterpret_cast<const char*>(Literal);
  char Local[64];
  // Up to 63 bytes plus the terminator fit into Local, which spares an allocation for ordinary
  // literals.
  if (Length < sizeof Local) {
    std::memcpy(Local, L, Length);
    Local[Length] = '\0';
    return std::strstr(V, Local) != nullptr;
  }
  return std::strstr(V, std::string(L, Length).c_str()) != nullptr;
}

// Two characters as the locale compares them, accents ignored.
bool LocaleCharEqual(uint32_t Locale, unsigned char ValueChar, unsigned char PatternChar) {
  return OSCompareCharNoAccent(Locale, static_cast<char>(ValueChar), static_cast<char>(PatternChar)) == 0;
}

}  // namespace

bool LikeString(uint32_t Locale, const char* Value, const char* Pattern, char Escape, TLikeCharEqual CharEqual) {
  const unsigned char* V = reinterpret_cast<const unsigned char*>(Value);
  const unsigned char* P = reinterpret_cast<const unsigned char*>(Pattern);
  const unsigned char Esc = static_cast<unsigned char>(Escape);

  // An explicit CharEqual takes precedence over the locale. If neither is given, bytes must be
  // equal, and only then is the substring shortcut below valid.
  if (CharEqual == nullptr && Locale != 0) CharEqual = LocaleCharEqual;
  if (CharEqual == nullptr) {
    const unsigned char* Literal;
    size_t Length;
    if (IsContainsPattern(P, Esc, Literal, Length)) return *V != '\0' && ContainsLiteral(V, Literal, Length);
  }

  // One backtracking point, the most recent "%": each retry starts the value
  // one character later, so the work is bounded by value x pattern length.
  bool Star = false;
  const unsigned char* StarPattern = nullptr;
  const unsigned char* StarValue = nullptr;
  for (;;) {
    // A final '%' accepts whatever is left of the value, even nothing. Other '%' are not accepted
    // at the end of the value, so an empty value does not match "%%".
    if (P[0] == '%' && P[1] == '\0') return true;
    bool Mismatch = false;
    if (*V == '\0') {
      if (*P == '\0') return true;
      Mismatch = true;
    } else if (*P == '\0') {
      Mismatch = true;
    } else {
      const unsigned char* Q = P;
      bool Escaped = false;
      // Q moves on to the escaped character, which is then compared as an ordinary one even if it
      // is '%' or '_'. P later continues behind Q and so skips both.
      if (Esc != 0 && *Q == Esc) {
        ++Q;
        Escaped = true;
      }
      if (*Q == '\0') {
        Mismatch = true;  // a trailing escape character matches nothing
      } else if (!Escaped && *Q == '%') {
        // Records the place and first tries to let the '%' match nothing. For "xab" and "%ab", 'x'
        // fails against 'a', the value moves on to 'a', and the rest then matches.
        StarPattern = Q;
        StarValue = V;
        P = Q + 1;
        Star = true;
        continue;
      } else if ((!Escaped && *Q == '_') || (CharEqual ? CharEqual(Locale, *V, *Q) : *V == *Q)) {
        ++V;
        P = Q + 1;
        continue;
      } else {
        Mismatch = true;
      }
    }
    if (Mismatch) {
      if (!Star) return false;
      // Goes back to the '%' itself, which records the new starting point on the next pass.
      // StarValue was stored at a character, never at the terminator, so one step on stays inside
      // the text. Star is cleared so that the search ends with a failure once the value has run
      // out.
      P = StarPattern;
      V = StarValue + 1;
      Star = false;
    }
  }
}

namespace {

// Literal matches its own character, Any exactly one character, and Wild a run of characters. Ch
// matters to the matching for Literal only.
struct TMaskToken {
  enum { Literal, Any, Wild } Kind;
  unsigned char Ch;
};

// Match(i, j) row by row from the end of the value: each state is computed
// once, O(len(Value) x len(Pattern)) time and O(len(Pattern)) memory. Used
// for very long masks, where the state sets below would take much memory.
bool MatchRows(const std::string& Value, const std::string& Pattern, unsigned char Wild, bool SQLMode,
               bool HasEscape, unsigned char Esc, bool CaseSensitive) {
  const size_t N = Value.size(), M = Pattern.size();
  auto Ch = [](const std::string& S, size_t I) { return static_cast<unsigned char>(S[I]); };
  auto Same = [CaseSensitive](unsigned char A, unsigned char B) {
    return CaseSensitive ? A == B : UpperTable[A] == UpperTable[B];
  };
  // Element J of a row tells whether the rest of the value matches the mask from J on. Next is the
  // row for one character further along, Cur the row being filled.
  std::vector<char> Next(M + 1), Cur(M + 1);
  // An escaped wildcard in last place does no harm here: the escape before it refers to J + 2 and
  // so passes over this element.
  const size_t LastWild = (M > 0 && Ch(Pattern, M - 1) == Wild) ? M - 1 : std::string::npos;
  // The row for the end of the value: only the end of the mask or a lone last wildcard accepts it.
  for (size_t J = 0; J <= M; ++J) Next[J] = (J == M || J == LastWild) ? 1 : 0;
  for (size_t I = N; I-- > 0;) {
    const unsigned char VC = Ch(Value, I);
    // Characters are left but the mask has ended, so this cannot match.
    Cur[M] = 0;
    // Runs downwards because a wildcard needs Cur[J + 1], where it matches nothing, as well as
    // Next[J], where it takes this character and stays in place.
    for (size_t J = M; J-- > 0;) {
      const unsigned char PC = Ch(Pattern, J);
      char R;
      if (J == LastWild)
        R = 1;
      else if (HasEscape && PC == Esc && J + 1 < M)
        R = Same(VC, Ch(Pattern, J + 1)) && Next[J + 2];
      else if (PC == Wild)
        R = Cur[J + 1] || Next[J];
      else if (SQLMode && PC == '_')
        R = Next[J + 1];
      else
        R = Same(VC, PC) && Next[J + 1];
      Cur[J] = R;
    }
    // The finished row becomes Next, so after the loop Next holds the row for the whole value; for
    // an empty value it is still the starting row.
    Cur.swap(Next);
  }
  return Next[0] != 0;
}

// At this limit a set takes 1025 words, and at most 257 rows of Matches come to about 2 MB.
constexpr size_t MaxStateSetTokens = 65536;

}  // namespace

bool MatchString(const std::string& Value, const std::string& Pattern, bool SQLMode, const std::string& EscapeText,
                 bool CaseSensitive) {
  const unsigned char Wild = SQLMode ? '%' : '*';
  const size_t M = Pattern.size();
  // A lone wildcard accepts any value, the empty one included, before the escape text is looked
  // at.
  if (M == 1 && static_cast<unsigned char>(Pattern[0]) == Wild) return true;
  // An escape text of any length other than one character means there is no escape.
  const bool HasEscape = EscapeText.size() == 1;
  const unsigned char Esc = HasEscape ? static_cast<unsigned char>(EscapeText[0]) : 0;

  // The mask as tokens; an escape character with a character after it makes
  // that character a literal (one in last place is itself a literal).
  std::vector<TMaskToken> Tokens;
  Tokens.reserve(M);
  for (size_t J = 0; J < M; ++J) {
    const unsigned char C = static_cast<unsigned char>(Pattern[J]);
    if (HasEscape && C == Esc && J + 1 < M)
      Tokens.push_back({TMaskToken::Literal, static_cast<unsigned char>(Pattern[++J])});
    else if (C == Wild)
      Tokens.push_back({TMaskToken::Wild, C});
    else if (SQLMode && C == '_')
      Tokens.push_back({TMaskToken::Any, C});
    else
      Tokens.push_back({TMaskToken::Literal, C});
  }
  const size_t K = Tokens.size();
  if (K > MaxStateSetTokens) return MatchRows(Value, Pattern, Wild, SQLMode, HasEscape, Esc, CaseSensitive);

  // The set of pattern positions (0 .. K) the value read so far can stand
  // at, one bit each, advanced for all positions at once per character. A
  // wildcard matches nothing only before another character of the value, so
  // at the end of the value only the end of the mask or a lone last wildcard
  // accepts.
  const size_t Words = (K + 1 + 63) / 64;
  const bool LastWild = K > 0 && Tokens[K - 1].Kind == TMaskToken::Wild;
  // Used for the mask and the value alike, so both are folded in the same way.
  auto Key = [CaseSensitive](unsigned char C) { return CaseSensitive ? C : UpperTable[C]; };
  std::array<uint16_t, 256> Row{};  // key -> row of Matches; row 0 holds "_" only
  // Row numbers start at 1, so a 0 in Row means that no literal of the mask has this character.
  size_t Rows = 1;
  for (const TMaskToken& T : Tokens)
    if (T.Kind == TMaskToken::Literal && Row[Key(T.Ch)] == 0) Row[Key(T.Ch)] = static_cast<uint16_t>(Rows++);
  std::vector<uint64_t> Matches(Rows * Words, 0), WildMask(Words, 0), D(Words, 0), C(Words, 0);
  for (size_t J = 0; J < K; ++J) {
    const uint64_t Bit = uint64_t(1) << (J % 64);
    switch (Tokens[J].Kind) {
      case TMaskToken::Wild: WildMask[J / 64] |= Bit; break;
      case TMaskToken::Any:
        // "_" is entered in each row, including row 0, so that it also accepts characters that
        // appear nowhere in the mask.
        for (size_t R = 0; R < Rows; ++R) Matches[R * Words + J / 64] |= Bit;
        break;
      case TMaskToken::Literal: Matches[Row[Key(Tokens[J].Ch)] * Words + J / 64] |= Bit; break;
    }
  }
  auto Has = [&](const std::vector<uint64_t>& S, size_t J) { return (S[J / 64] >> (J % 64) & 1) != 0; };

  // Before the first character just the start of the mask is reached.
  D[0] = 1;
  for (const char VC : Value) {
    // Closure over wildcards matching nothing: within each run of wildcard
    // positions, everything from the lowest reached one up to the position
    // after the run. Adding the reached bits to the run carries through it.
    uint64_t Carry = 0;
    for (size_t W = 0; W < Words; ++W) {
      // For the mask "a**b" the wildcard bits are 0110. With position 1 reached, 0110 + 0010 =
      // 1000, and the exclusive or with 0110 gives 1110: positions 1, 2 and 3. Or-ing in D keeps
      // the reached positions whose bits the addition has cleared.
      const uint64_t A = D[W] & WildMask[W];
      const uint64_t S1 = WildMask[W] + A;
      // An unsigned sum smaller than one of its terms has overflowed. The carry takes a run of
      // wildcards on into the next word.
      const uint64_t C1 = S1 < A ? 1 : 0;
      const uint64_t S2 = S1 + Carry;
      const uint64_t C2 = S2 < S1 ? 1 : 0;
      C[W] = D[W] | (S2 ^ WildMask[W]);
      Carry = C1 | C2;
    }
    if (LastWild && Has(C, K - 1)) return true;  // the rest of the mask is the lone wildcard
    const uint64_t* Match = &Matches[Row[Key(static_cast<unsigned char>(VC))] * Words];
    uint64_t Shift = 0, Any = 0;
    for (size_t W = 0; W < Words; ++W) {
      // The positions whose token accepts this character; each moves one further, while wildcard
      // positions stay where they are.
      const uint64_t Step = C[W] & Match[W];
      D[W] = (Step << 1) | Shift | (C[W] & WildMask[W]);
      // The top bit belongs to the first position of the next word. Position K has no token, so it
      // drops out when another character follows.
      Shift = Step >> 63;
      Any |= D[W];
    }
    // No position survived, so no further character can lead to a match.
    if (Any == 0) return false;
  }
  // Tests D without the closure, so "a*" accepts "a" through its last wildcard, while "a**" does
  // not.
  return Has(D, K) || (LastWild && Has(D, K - 1));
}

}  // namespace qorvel
