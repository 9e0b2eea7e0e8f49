// Host runtime stand-ins: text conversions of integers, floats, currency
// values and BCD records under the calling thread's format settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/fmtbcd.h"
#include "host/sysutils.h"

namespace qorvel {

// Currency: a 64-bit integer holding the value times 10000.
using Currency = int64_t;

// Decimal integers: optional leading blanks, an optional sign, digits.
// The raising forms throw EConvertError "'%s' is not a valid integer value".
bool TryStrToInt(std::string_view S, int32_t& Value) noexcept;
bool TryStrToInt64(std::string_view S, int64_t& Value) noexcept;
int32_t StrToInt(std::string_view S);
int64_t StrToInt64(std::string_view S);
std::string IntToStr(int64_t Value);

// General float text: 15 significant digits, fixed notation for magnitudes
// from 1E-4 below 1E15, otherwise scientific ("1.5E20", "2E-7").
// Writes at most 32 characters to Dest (no terminator) and returns the count.
size_t FloatToText(char* Dest, double Value, char DecimalSeparator) noexcept;
std::string FloatToStr(double Value, const TFormatSettings& Settings = FormatSettings());

// Float text: blanks, sign, digits with one decimal separator, an optional
// exponent, blanks. The raising form throws EConvertError
// "'%s' is not a valid floating point value".
bool TryStrToFloat(std::string_view S, double& Value, char DecimalSeparator) noexcept;
double StrToFloat(std::string_view S, const TFormatSettings& Settings = FormatSettings());

// Currency text in the general form: up to four decimals, trailing zeros
// dropped ("1.5", "-3", "0.0001").
std::string CurrToStr(Currency Value, const TFormatSettings& Settings = FormatSettings());
std::string CurrToStr(Currency Value, char DecimalSeparator);
// Currency text with exactly Decimals digits after the separator (rounded
// half away from zero when Decimals < 4), no thousands separators.
std::string CurrToStrFixed(Currency Value, int Decimals, char DecimalSeparator);
// The float text syntax, read exactly; more than four decimals round half
// away from zero. Out-of-range values are not valid.
bool TryStrToCurr(std::string_view S, Currency& Value, char DecimalSeparator) noexcept;
Currency StrToCurr(std::string_view S, const TFormatSettings& Settings = FormatSettings());

// BCD record to currency: false for a malformed record (precision above 64,
// scale above precision, a nibble above 9) or a value outside the currency
// range. Digits beyond four decimals round half away from zero.
bool BCDToCurr(const TBcd& Bcd, Currency& Value) noexcept;
// Currency to a BCD record with the given precision and scale; false when
// the digits do not fit the precision. Digits below the scale are dropped.
bool CurrToBCD(Currency Value, TBcd& Bcd, int Precision, int Decimals) noexcept;

// Float to 64-bit integer, truncating toward zero; NaN and values outside
// the 64-bit range give INT64_MIN, as the x86 conversion instruction does.
int64_t TruncToInt64(double Value) noexcept;
// The same, rounding to the nearest integer with ties to even.
int64_t RoundToInt64(double Value) noexcept;

}  // namespace qorvel
