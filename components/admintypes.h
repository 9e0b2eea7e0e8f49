// The value types of server administration through the session component:
// rights sets, the parts of an event's schedule and the server log record.
// The server keeps the run type of its events in the same enumeration.
#pragma once

#include <cstdint>
#include <set>

#include "engine/wire/server.h"

#include "foundation/records.h"
#include "sql/dataquery.h"

namespace qorvel {

// Ordinals are the bit numbers of a rights Integer (bit 0 read ... bit 10
// restore); TDatabaseRight itself comes with the statement layer.
using TDatabaseRights = std::set<TDatabaseRight>;
enum TProcedureRight : uint8_t { prExecute };
using TProcedureRights = std::set<TProcedureRight>;

// Travels as its ordinal in one byte.
enum TEventRunType : uint8_t { rtOnce, rtHourly, rtDaily, rtWeekly, rtMonthly, rtMinute };

// Both travel as their ordinal + 1: 1-31 a day of the month, 32-36 the first
// to fourth and the last of the chosen weekday; 1 Sunday ... 7 Saturday.
enum TEventDayOfMonth : uint8_t {
  md1st, md2nd, md3rd, md4th, md5th, md6th, md7th, md8th, md9th, md10th, md11th,
  md12th, md13th, md14th, md15th, md16th, md17th, md18th, md19th, md20th, md21st,
  md22nd, md23rd, md24th, md25th, md26th, md27th, md28th, md29th, md30th, md31st,
  mdFirstDayOfWeek, mdSecondDayOfWeek, mdThirdDayOfWeek, mdFourthDayOfWeek, mdLastDayOfWeek
};
enum TEventDayOfWeek : uint8_t { wdSunday, wdMonday, wdTuesday, wdWednesday, wdThursday, wdFriday, wdSaturday };

inline uint8_t DayOfMonthToWire(TEventDayOfMonth Value) { return static_cast<uint8_t>(Value + 1); }
inline uint8_t DayOfWeekToWire(TEventDayOfWeek Value) { return static_cast<uint8_t>(Value + 1); }
// A value the enumeration lacks (0 from an engine that answered nothing, or
// a configuration holding something else) maps to the first member rather
// than out of range.
inline TEventDayOfMonth WireToDayOfMonth(uint8_t Value) {
  return Value >= 1 && Value <= mdLastDayOfWeek + 1 ? static_cast<TEventDayOfMonth>(Value - 1) : md1st;
}
inline TEventDayOfWeek WireToDayOfWeek(uint8_t Value) {
  return Value >= 1 && Value <= wdSaturday + 1 ? static_cast<TEventDayOfWeek>(Value - 1) : wdSunday;
}
inline TEventRunType WireToRunType(uint8_t Value) {
  return Value <= rtMinute ? static_cast<TEventRunType>(Value) : rtOnce;
}

// The 416-byte server log record.
using TLogRecord = TDataLogRecord;
static_assert(sizeof(TLogRecord) == 416);

}  // namespace qorvel
