// Layout of the generated collation, case-mapping and locale tables.
//
// The tables are produced once by tools/gen_collation.cpp and committed as
// foundation/collation_tables.cpp. Keys on disk are ordered by them, so a
// committed table of a released locale never changes.
#pragma once

#include <cstdint>

namespace qorvel {

// One collation element: primary weight in the high 16 bits, secondary
// (accent) weight in bits 8-15, tertiary (case and variant) weight in bits
// 0-7. A zero weight is ignorable on its level.
using TCollationElement = uint32_t;

// A run of two or three bytes that collates as one unit (Spanish "ch",
// Hungarian "dzs", ...).
struct TCollationContraction {
  uint8_t Length;
  uint8_t Bytes[3];
  uint16_t Start;  // first element in TCollationTable::Elements
  uint8_t Count;   // number of elements
};

// Per-byte flags.
constexpr uint8_t cfSimple = 0x01;        // exactly one element, with a primary weight
constexpr uint8_t cfContractStart = 0x02; // first byte of some contraction
constexpr uint8_t cfContractInner = 0x04; // a non-final byte of some contraction

struct TCollationTable {
  const uint16_t* ByteStart;  // [256] first element of each byte's run
  const uint8_t* ByteCount;   // [256] elements of each byte (0: ignorable)
  const uint8_t* Flags;       // [256]
  const TCollationElement* Elements;
  const TCollationContraction* Contractions;  // grouped by first byte, longest first
  const uint16_t* ContractionFirst;           // [256] index of the first contraction of a byte
  const uint8_t* ContractionCount;            // [256]
};

// Format data of one locale, in the locale's code page.
struct TLocaleFormatData {
  const char* CurrencyString;
  int32_t CurrencyFormat;
  int32_t NegCurrFormat;
  char ThousandSeparator;
  char DecimalSeparator;
  int32_t CurrencyDecimals;
  char DateSeparator;
  const char* ShortDateFormat;
  const char* LongDateFormat;
  char TimeSeparator;
  const char* TimeAMString;
  const char* TimePMString;
  bool HourLeadingZero;
  bool Clock24;
  const char* ShortMonthNames[12];
  const char* LongMonthNames[12];
  const char* ShortDayNames[7];  // Sunday first
  const char* LongDayNames[7];
};

// One locale that the engine offers.
struct TLocaleDefinition {
  uint32_t ID;            // language in the low 16 bits, sort in the high 16
  const char* Name;       // display name, the locale constant
  const char* ShortName;  // abbreviated language name
  uint16_t CodePage;      // single-byte code page
  const TCollationTable* Collation;
  const uint8_t* UpperCase;  // [256]
  const uint8_t* LowerCase;  // [256]
  const TLocaleFormatData* Format;
};

// The generated table, ordered by ID.
extern const TLocaleDefinition LocaleDefinitions[];
extern const uint32_t LocaleDefinitionCount;

}  // namespace qorvel
