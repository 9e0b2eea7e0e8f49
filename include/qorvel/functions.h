// Declarations of custom SQL and filter functions.
#pragma once

#include "components/functions.h"
