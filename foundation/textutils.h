// Small 8-bit text routines shared by the engine: splitting and joining,
// padding, searching, quoting, null-terminated buffer helpers, path and
// file-name handling (the separator is '/'), character sets, query-plan
// texts, SQL type names and the two pattern matchers.
//
// Positions are 1-based. Texts are bytes; nothing is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/records.h"

namespace qorvel {

// ---- Text values ---------------------------------------------------------

// The part before the first Separator; Text keeps what follows it. Without an
// occurrence (or with an empty separator) the whole text, and Text is emptied.
std::string Extract(std::string& Text, const std::string& Separator);
// The part after the last Separator; Text keeps what precedes it.
std::string RightExtract(std::string& Text, const std::string& Separator);
// "table.field": the part before / after the first ".", or empty without one.
std::string ParseOriginTable(const std::string& Text);
std::string ParseOriginField(const std::string& Text);
// Clears List and adds the pieces Extract cuts off until Text is used up.
void StringToList(std::string Text, const std::string& Separator, std::vector<std::string>& List);
// Joins the items; leading empty items leave no separator behind.
std::string ListToString(const std::vector<std::string>& List, const std::string& Separator);

// Character sets are the one TCharSet of records.h (the stored form of the
// text-index sets). Members 1 .. 255 in ascending order (character 0 is never written).
std::string CharSetToString(const TCharSet& Set);
TCharSet StringToCharSet(const std::string& Text);

std::string PadLeft(const std::string& Text, int32_t Length, char Ch);
std::string PadRight(const std::string& Text, int32_t Length, char Ch);
std::string Replicate(const std::string& Text, int32_t Count);
std::string GetLeft(const std::string& Text, int32_t N);
std::string GetRight(const std::string& Text, int32_t N);
// Count characters from the 1-based Start, cut to the text.
std::string Substr(const std::string& Text, int32_t Start, int32_t Count);
// 1-based position of the first / last occurrence of Search, 0 when none.
int32_t At(const std::string& Search, const std::string& Text);
int32_t Rat(const std::string& Search, const std::string& Text);
std::string StripSlash(const std::string& Text);
std::string StripCRLFs(const std::string& Text);
std::string StripQuotes(const std::string& Text);
// "-", ":" and "." removed, blanks turned into "_".
std::string StripDateTimeLiterals(const std::string& Text);
// Doubles every quote of the given kind (double or single quote only).
std::string ExpandQuotes(char Quote, const std::string& Text);
// Reduces doubled quotes of the given kind to one, scanning from the end;
// any other quote character reduces both kinds.
std::string ConvertQuotes(char Quote, const std::string& Text);
// A single-quoted literal; control characters become +#code.
std::string ConvertToLiteral(const std::string& Text);
// Every backslash doubled.
std::string Escape(const std::string& Text);

std::string GetOptimizeLevelText(int32_t Level);
std::string GetJoinTypeText(int32_t JoinType);
std::string GetMergeTypeText(int32_t MergeType);
// The SQL spelling of a native type; Size counts a string's terminator.
std::string NativeDataTypeToSQLString(uint8_t DataType, uint8_t SubType, int32_t Size, int32_t Decimals);
// N + 1, except that 2147483647 gives 1.
int32_t WrapIncInteger(int32_t N);

// ---- Null-terminated buffers (the caller provides room) --------------------

char* TrimString(char* Buffer, char Ch);
char* RightTrimString(char* Buffer, char Ch);
char* LeftTrimString(char* Buffer, char Ch);
// The first / last N characters of Source into Destination, terminated;
// RightString gives an empty text when Source is shorter than N.
char* LeftString(const char* Source, int32_t N, char* Destination);
char* RightString(const char* Source, int32_t N, char* Destination);
// Source written Count times, at least once.
char* RepeatString(const char* Source, int32_t Count, char* Destination);
// An empty search text is found nowhere.
int32_t PosString(const char* Search, const char* Text);
int32_t OccursString(const char* Search, const char* Text);
int32_t CalculateReplaceSize(const char* Search, const char* Replacement, const char* Text);
// Destination must hold CalculateReplaceSize + 1 bytes.
char* ReplaceString(const char* Search, const char* Replacement, const char* Source, char* Destination);

// ---- Paths and file names --------------------------------------------------
// The path separator is '/'. Routines named after the backslash work on it.

constexpr char PathSeparator = '/';

// Every '/' becomes the separator: a path in this system's form is unchanged.
std::string ConvertSlashes(const std::string& Path);
// Every backslash becomes the separator '/' (paths written on other systems).
std::string ConvertBackSlashes(const std::string& Path);
std::string AddBS(const std::string& Path);
std::string RemoveBS(const std::string& Path);
std::string RemoveLeadingBS(const std::string& Path);
std::string RemoveAllLeadingBS(const std::string& Path);
std::string RemoveAllTrailingBS(const std::string& Path);
std::string RemoveAllBS(const std::string& Path);
std::string AddFS(const std::string& Path);
std::string RemoveFS(const std::string& Path);
std::string RemoveLastDir(const std::string& Path);
std::string RemoveDriveRoot(const std::string& Path);
std::string FixDriveRoot(const std::string& Path);
// Extensions include their ".".
std::string ExtractFileRoot(const std::string& FileName, const std::string& Extension);
std::string EnsureFileExt(const std::string& FileName, const std::string& OldExtension,
                          const std::string& NewExtension);
std::string StripFilePathAndExtension(const std::string& Path, const std::string& Extension);
bool ContainsDirectory(const std::string& FileName);
// True for the in-memory database's name "Memory" (any case, any separators around).
bool MemoryDirectory(const std::string& FileName);

// ---- Pattern matching ------------------------------------------------------

// Compares one value character with one pattern character under a locale.
// Without one, characters match as the locale compares them, accents
// ignored (CompareMBCSChar; the engine's code pages are single byte); under
// locale 0 that is when their bytes are equal.
using TLikeCharEqual = bool (*)(uint32_t Locale, unsigned char ValueChar, unsigned char PatternChar);

// SQL LIKE: "%" any run, "_" any one character, Escape (0 for none) makes
// the next pattern character literal. Runs in O(len(Value) x len(Pattern))
// at worst, without recursion.
bool LikeString(uint32_t Locale, const char* Value, const char* Pattern, char Escape,
                TLikeCharEqual CharEqual = nullptr);

// Wildcard masks: "*" (or "%" and "_" in SQL mode), an optional one-character
// escape text, case-insensitive under the fixed case table of locale 0 when
// CaseSensitive is false. No recursion: the value is read once while the
// set of reachable mask positions is advanced a word of 64 positions at a
// time, O(len(Value) x len(Pattern) / 64).
bool MatchString(const std::string& Value, const std::string& Pattern, bool SQLMode, const std::string& EscapeText,
                 bool CaseSensitive);

}  // namespace qorvel
