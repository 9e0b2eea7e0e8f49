// The table-wide limits a table's structure must keep, for callers that
// check a structure without a cursor: every file format and buffer size of
// the table files rests on them. Creating and altering tables goes through
// the cursor's full structure check (TDataCursor::VerifyStructureInformation),
// which keeps these limits in the same order with the same codes and then
// checks the field and index definitions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qorvel {

inline constexpr int32_t MinTableFields = 1;
inline constexpr int32_t MaxTableFields = 1024;
inline constexpr int32_t MinIndexPageSize = 1024;
inline constexpr int32_t MaxIndexPageSize = 16384;
inline constexpr int32_t MaxSecondaryIndexes = 30;
inline constexpr int32_t MinBlobBlockSize = 64;
inline constexpr int32_t MaxBlobBlockSize = 65536;

struct TStructureLimits {
  uint32_t LocaleID = 0;
  int32_t FieldCount = 0;
  int32_t IndexPageSize = 0;
  int32_t SecondaryIndexCount = 0;
  int32_t BlobBlockSize = 0;
};

// Answers whether a locale is installed. Locale 0 (byte order) always is.
using TLocaleInstalledFunc = std::function<bool(uint32_t LocaleID)>;

// Raises, with the database and table names, on the first limit the structure
// breaks, in this order: a non-zero locale that IsLocaleInstalled refuses
// (15878; without a function, the locales the engine offers), a field count outside
// 1 to 1024 (9492), an index page size outside 1024 to 16384 or more than 30
// secondary indexes, or a negative count (9487), a BLOB block size outside 64
// to 65536 (9498).
void VerifyStructureLimits(const TStructureLimits& Limits, const std::string& DatabaseName,
                           const std::string& TableName, const TLocaleInstalledFunc& IsLocaleInstalled = {});

}  // namespace qorvel
