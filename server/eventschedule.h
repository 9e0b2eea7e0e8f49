// When a scheduled event is due: the rule of each run type applied to one
// moment. The server asks this once a minute for every idle event, so a
// schedule that names a day some months lack (the 31st, February 29th)
// simply is not due in those months and is due again on the next day it
// names; nothing here computes a next run, so no schedule can make the
// check spin.
#pragma once

#include <cstdint>

#include "components/admintypes.h"
#include "server/configuration.h"

namespace qorvel {

// The date part of a date-time as a whole day count, and its time of day as
// whole milliseconds since midnight (the fraction's magnitude, as stored
// timestamps count it).
int64_t EventDayOf(TDateTime Value);
int64_t EventTimeOf(TDateTime Value);

// Now's time of day lies between the start and end times of day and now's
// date between the start and end dates, both inclusive.
bool EventWindowHolds(const TConfigEvent& Event, TDateTime Now);

// The event's run type holds at Now; an unknown run type never does. The
// caller skips events in progress.
bool IsEventDue(const TConfigEvent& Event, TDateTime Now);

}  // namespace qorvel
