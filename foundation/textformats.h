// Text forms of dates, times, timestamps, booleans and numbers: the
// locale-neutral forms of literals and stored values, and the user-formatted
// forms of delimited-text import and export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/datetime.h"
#include "host/numconv.h"

namespace qorvel {

// Locale-neutral forms: "2024-03-07", "13:05:09.7", "True", "1.5".
std::string AnsiDateToStr(TDateTime Value);
std::string AnsiTimeToStr(TDateTime Value, bool Use24Hour);
std::string AnsiDateTimeToStr(TDateTime Value, bool Use24Hour);
// Raise EConvertError "'%s' is not a valid date" (time, date and time).
TDateTime StrToAnsiDate(std::string_view S);
TDateTime StrToAnsiTime(std::string_view S);
TDateTime StrToAnsiDateTime(std::string_view S);
std::string AnsiBooleanToStr(bool Value);
// "TRUE" or "FALSE" in any case; else "'%s' is not a valid boolean".
bool StrToAnsiBoolean(std::string_view S);
std::string AnsiFloatToStr(double Value);
// Reads "." and the locale's own decimal separator.
double StrToAnsiFloat(std::string_view S);
std::string AnsiCurrToStr(Currency Value);
Currency StrToAnsiCurr(std::string_view S);

// Stored forms: date a day number (0001-01-01 is 1), time milliseconds since
// midnight, timestamp day number x 86,400,000 + milliseconds.
int32_t DateTimeToStoredDate(TDateTime Value);
int32_t DateTimeToStoredTime(TDateTime Value);
double DateTimeToStoredTimeStamp(TDateTime Value);
TDateTime StoredDateToDateTime(int32_t Day);
TDateTime StoredTimeToDateTime(int32_t MSecs);
// The day number and milliseconds of a timestamp rounded to whole
// milliseconds; false when it is not finite or outside the 32-bit days.
bool SplitStoredTimeStamp(double TimeStamp, int32_t& Day, int32_t& MSecs);
TDateTime StoredTimeStampToDateTime(double TimeStamp);

// User formats of text import and export.
TDateTime FormatStrToDate(std::string_view S, const std::string& DateFormat);
TDateTime FormatStrToTime(std::string_view S, const std::string& TimeFormat);
TDateTime FormatStrToDateTime(std::string_view S, const std::string& DateFormat, const std::string& TimeFormat);
double FormatStrToFloat(std::string_view S, char Separator);
Currency FormatStrToCurr(std::string_view S, char Separator);
std::string FloatToFormatStr(double Value, char Separator);
std::string CurrToFormatStr(Currency Value, char Separator);

// The locale's own forms (the thread's format settings).
TDateTime StrToLocaleDate(std::string_view S);
TDateTime StrToLocaleTime(std::string_view S);
TDateTime StrToLocaleDateTime(std::string_view S);

// Value-buffer routines: the buffer holds the text (terminated) on entry and
// the stored form on return, or the reverse. Types other than the ones they
// handle are left alone with a true result. Bad text gives false and the
// fallback value; nothing raises for bad text.
bool ConvertStringToDateTime(char* Buffer, uint8_t DataType);
bool ConvertFormatToDateTime(char* Buffer, uint8_t DataType, const std::string& DateFormat,
                             const std::string& TimeFormat);
bool ConvertDateTimeToFormat(char* Buffer, uint8_t DataType, const std::string& DateFormat,
                             const std::string& TimeFormat);
bool ConvertFormatToNumber(char* Buffer, uint8_t DataType, uint8_t Decimals, char Separator);
bool ConvertNumberToFormat(char* Buffer, uint8_t DataType, char Separator);

int32_t GetCurrentYear();
// A byte count as a short text: "512B", "1KB", "1.5MB".
std::string BytesToStr(int64_t Count);
// Raises EConvertError with Format's "%s" replaced by Argument.
[[noreturn]] void ConvertErrorFmt(const char* Format, std::string_view Argument);
// Frees a malloc'd block and clears the pointer.
void DeAllocMem(void*& P);

}  // namespace qorvel
