// Comparison functions shared by the engine's sorted lists and searches. Each
// returns -1, 0 or 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorvel {

// Two characters of a locale's collation map, under the first entry's locale.
int CompareLocaleChars(uint32_t LocaleID, uint8_t Char1, uint8_t Char2);
// Two locale names.
int CompareLocales(const std::string& Name1, const std::string& Name2);
// An open file object's name against a file name, both trimmed.
int CompareFileNames(const std::string& FileObjectName, const std::string& FileName);
// A lock record's begin offset against an offset.
int CompareLocks(int64_t BeginOffset, int64_t Offset);
// A cache buffer's number against a buffer number.
int CompareBufferNumbers(int32_t BufferNumber, int32_t Number);
int CompareRecordIDs(int32_t RecordID1, int32_t RecordID2);
// A shared table's name against a table name, both trimmed.
int CompareDataTables(const std::string& TableName, const std::string& Name);
// Two shared tables by the table IDs of their table-locks objects; a table
// without one (no value) sorts first, and two without are equal.
int CompareDataTableIDs(std::optional<int32_t> TableID1, std::optional<int32_t> TableID2);

// Two filter keys under the key comparison of the cursor stored in the
// first; the table cursor installs that comparison when it is linked in.
struct TFilterKeyBuffer;
using pCompareFilterKeys = int32_t (*)(const TFilterKeyBuffer& Key1, const TFilterKeyBuffer& Key2);
int CompareFilterKeys(const TFilterKeyBuffer& Key1, const TFilterKeyBuffer& Key2);
void InstallFilterKeyComparison(pCompareFilterKeys Compare);

// Leading and trailing blanks and control characters removed.
std::string TrimBlanks(const std::string& S);

}  // namespace qorvel
