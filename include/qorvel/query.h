// The query component, the update SQL object and the engine events with the
// record object.
#pragma once

#include "components/engineevents.h"
#include "components/query.h"
#include "components/recorddataset.h"
#include "components/updatesql.h"
