// Host runtime stand-ins: the exception hierarchy and the format settings
// that every text conversion of dates, times and numbers reads.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace qorvel {

// Base of every exception the system raises.
class QORVEL_API Exception : public std::exception {
public:
  explicit Exception(std::string Msg) : FMessage(std::move(Msg)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string Msg) { FMessage = std::move(Msg); }

private:
  std::string FMessage;
};

// Conversion of text to a value failed ("'%s' is not a valid date", ...).
class QORVEL_API EConvertError : public Exception { using Exception::Exception; };
// Arithmetic overflow or invalid operation in a numeric conversion.
class QORVEL_API EOverflow : public Exception { using Exception::Exception; };
class QORVEL_API EInvalidOp : public Exception { using Exception::Exception; };
// Stream failures.
class QORVEL_API EStreamError : public Exception { using Exception::Exception; };
class QORVEL_API EFOpenError : public EStreamError { using EStreamError::EStreamError; };
class QORVEL_API EFCreateError : public EStreamError { using EStreamError::EStreamError; };
class QORVEL_API EReadError : public EStreamError { using EStreamError::EStreamError; };
class QORVEL_API EWriteError : public EStreamError { using EStreamError::EStreamError; };
// A list index out of bounds and similar misuse.
class QORVEL_API EListError : public Exception { using Exception::Exception; };
// The silent abort: callers that catch it do not report it to the user.
class QORVEL_API EAbort : public Exception { using Exception::Exception; };
// Misuse of a data-access component (missing names, wrong state).
class QORVEL_API EDatabaseError : public Exception { using Exception::Exception; };

// Raises the silent abort.
[[noreturn]] QORVEL_API void Abort();

// The format settings used by the text conversions of dates, times and
// numbers. They are per thread: nothing swaps process-wide settings.
struct TFormatSettings {
  std::string CurrencyString = "$";
  int32_t CurrencyFormat = 0;
  int32_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  int32_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM d, yyyy";
  char TimeSeparator = ':';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
  std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Two-digit years: the window of years before the current one (0: none).
  int32_t TwoDigitYearCenturyWindow = 50;
};

// The calling thread's format settings (initialised with the defaults above).
QORVEL_API TFormatSettings& FormatSettings();

}  // namespace qorvel
