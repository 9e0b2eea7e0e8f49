// Numeric and character routines shared by the engine: rounding of floats
// and currency values, currency and BCD records, the legacy decimal
// encoding, type tests, minimum and maximum, character classes, the legacy
// byte scramble.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/fmtbcd.h"
#include "host/numconv.h"

namespace qorvel {

// Rounding: half away from zero; d is capped at 20 (floats) or 4 (currency).
double RoundFloat(double X, uint8_t Decimals);
double TruncateFloat(double X, uint8_t Decimals);
// Exact in 64-bit integers. A result outside the currency range (only
// possible within half a unit of the range's ends) raises EOverflow.
Currency RoundCurr(Currency V, uint8_t Decimals);
Currency TruncateCurr(Currency V, uint8_t Decimals);
bool WithinBounds(int64_t V, int64_t Low, int64_t High);

// BCD records: precision 32, scale Decimals, value RoundCurr(V, Decimals).
// Raises EOverflow when the digits do not fit 32 places.
TBcd CurrToTBCD(Currency V, uint8_t Decimals);
// 0 for precision 0. A malformed record or a value outside the currency
// range raises EOverflow "BCD value out of range".
Currency TBCDToCurr(const TBcd& Bcd);
std::string MakeBCDDisplayFormat(uint8_t Decimals);

// Legacy decimal encoding of old tables: the value's digits followed by one
// digit holding the number of decimals (12.5 with 2 decimals is 12502).
int64_t FloatToComp(double X, uint8_t Decimals);
int64_t CurrToComp(Currency V, uint8_t Decimals);
double CompToFloat(int64_t Value);
Currency CompToCurr(int64_t Value);

std::string IntToString(int32_t Value);
std::string IntToString(int64_t Value);
// Raises EConvertError for text that is not a 32-bit decimal integer.
int32_t StrToInteger(std::string_view S);
// General float text with the locale's decimal separator.
std::string FloatToString(double Value);

// Type tests: true when the text is a valid literal; they never raise.
bool IsAChar(const std::string& S);
bool IsAByte(const std::string& S);
bool IsAWord(const std::string& S);
bool IsASmallInt(const std::string& S);
bool IsAnInteger(const std::string& S);
bool IsALargeInt(const std::string& S);
bool IsABoolean(const std::string& S);
bool IsAFloat(const std::string& S);
bool IsABCD(const std::string& S);
bool IsADate(const std::string& S);
bool IsATime(const std::string& S);
bool IsADateTime(const std::string& S);
// The same in the user's locale format (the thread's format settings).
bool IsADateNonAnsi(const std::string& S);
bool IsATimeNonAnsi(const std::string& S);
bool IsADateTimeNonAnsi(const std::string& S);

// The smaller or the larger of two values.
inline int32_t MinimumInteger(int32_t A, int32_t B) { return A < B ? A : B; }
inline int32_t MaximumInteger(int32_t A, int32_t B) { return A > B ? A : B; }
inline int64_t MinimumLargeInt(int64_t A, int64_t B) { return A < B ? A : B; }
inline int64_t MaximumLargeInt(int64_t A, int64_t B) { return A > B ? A : B; }
inline uint16_t MinimumWord(uint16_t A, uint16_t B) { return A < B ? A : B; }
inline uint16_t MaximumWord(uint16_t A, uint16_t B) { return A > B ? A : B; }
inline int16_t MinimumSmallInt(int16_t A, int16_t B) { return A < B ? A : B; }
inline int16_t MaximumSmallInt(int16_t A, int16_t B) { return A > B ? A : B; }
inline uint8_t MinimumByte(uint8_t A, uint8_t B) { return A < B ? A : B; }
inline uint8_t MaximumByte(uint8_t A, uint8_t B) { return A > B ? A : B; }
inline double MinimumFloat(double A, double B) { return A < B ? A : B; }
inline double MaximumFloat(double A, double B) { return A > B ? A : B; }
inline int64_t MinimumComp(int64_t A, int64_t B) { return A < B ? A : B; }
inline int64_t MaximumComp(int64_t A, int64_t B) { return A > B ? A : B; }
inline Currency MinimumBCD(Currency A, Currency B) { return A < B ? A : B; }
inline Currency MaximumBCD(Currency A, Currency B) { return A > B ? A : B; }

// Character classes of the expression lexer and of full-text indexing.
inline bool IsAlpha(unsigned char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_' || (C >= 128 && C <= 254);
}
inline bool IsNumeric(unsigned char C) { return C >= '0' && C <= '9'; }
inline bool IsAlphaNumeric(unsigned char C) { return IsAlpha(C) || IsNumeric(C); }
inline bool IsNonLeading(unsigned char C) { return C == '!' || C == '$' || C == '@'; }
bool IsSpace(unsigned char C);

// Steps a text pointer by one character. The engine's code pages are single
// byte, so no byte is a lead byte: with the flag the pointer stays on a
// terminator, without it it always moves one byte.
void MBCSInc(bool MultiByte, const char*& P);

// Legacy byte scramble of old configuration files and table headers; each
// undoes the other.
void V123EncryptBuffer(void* Buffer, uint32_t Length, uint8_t FirstSeed, uint8_t SecondSeed);
void V123DecryptBuffer(void* Buffer, uint32_t Length, uint8_t FirstSeed, uint8_t SecondSeed);

}  // namespace qorvel
