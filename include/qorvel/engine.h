// The engine component: every engine setting, activation and the SQL literal helpers.
#pragma once

#include "components/engine.h"
