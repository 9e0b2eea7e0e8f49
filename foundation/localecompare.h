// Locale-aware comparison and case mapping of 8-bit text, and the validity
// of a locale identifier.
//
// Locale 0 ("ANSI Standard") is unsigned byte order with the fixed
// Windows-1252 case mapping. Every other locale compares through its
// generated weight tables (foundation/collation_tables.cpp): a primary level
// (letters), an accent level and a case level. Text comparison always
// ignores accents; the case level takes part unless the comparison is
// case-insensitive. A locale that the engine does not offer behaves as
// locale 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/collationdata.h"

namespace qorvel {

// The definition of an offered locale; nullptr for 0 and unknown IDs.
const TLocaleDefinition* FindLocaleDefinition(uint32_t Locale);

// True when the engine offers the locale (0 is not a locale here: callers
// that accept "ANSI Standard" test for 0 first).
bool OSValidLocale(uint32_t Locale);

// -1, 0 or 1. Under locale 0 the unsigned byte values; under a locale the
// characters' collation on every level.
int32_t OSCompareChar(uint32_t Locale, char C1, char C2);
// As OSCompareChar, ignoring accents under a locale.
int32_t OSCompareCharNoAccent(uint32_t Locale, char C1, char C2);

// Compares two null-terminated texts: whole when Count is 0, else the first
// min(length, Count) characters of each. -1, 0 or 1.
int32_t OSCompareStrings(uint32_t Locale, const char* Text1, const char* Text2, uint32_t Count,
                         bool CaseInsensitive);
// The same over counted texts (which may hold any byte but 0 in them).
int32_t CompareLocaleText(uint32_t Locale, const char* Text1, size_t Length1, const char* Text2, size_t Length2,
                          bool CaseInsensitive);

// Case mapping in place of a null-terminated text; the length never changes.
void OSUpperString(uint32_t Locale, char* Text);
void OSLowerString(uint32_t Locale, char* Text);
// The same over every byte of a std::string.
void OSUpperString(uint32_t Locale, std::string& Text);
void OSLowerString(uint32_t Locale, std::string& Text);

// The case tables of a locale ([256]; locale 0's for an unknown ID).
const uint8_t* UpperCaseTable(uint32_t Locale);
const uint8_t* LowerCaseTable(uint32_t Locale);

}  // namespace qorvel
