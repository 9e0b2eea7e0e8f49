// Datasets over engine cursors and the table component: navigation, editing,
// keys, ranges, filters, BLOB streams, maintenance and locks.
#pragma once

#include "components/dataset.h"
#include "components/table.h"
