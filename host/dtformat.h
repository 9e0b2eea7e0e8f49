// Host runtime stand-in: the date-time formatter.
#pragma once

#include <string>

#include "host/datetime.h"
#include "host/sysutils.h"

namespace qorvel {

// Formats a date-time by a format of specifiers, case-insensitive:
//   d dd ddd dddd   day, day 2 digits, short and long day name
//   m mm mmm mmmm   month, month 2 digits, short and long month name
//                   (m and mm right after an hour specifier are minutes)
//   yy yyyy         2-digit and 4-digit year (y and yyy count as yy, yyyy)
//   h hh            hour (12-hour when the format has am/pm, a/p or ampm)
//   n nn, s ss      minute, second; z zzz millisecond (plain, 3 digits)
//   am/pm a/p ampm  the half-day marker (ampm: the settings' texts)
//   / :             the settings' date and time separators
//   "..." '...'     literal text; every other character is copied.
std::string FormatDateTime(const std::string& Format, TDateTime Value,
                           const TFormatSettings& Settings = FormatSettings());

}  // namespace qorvel
