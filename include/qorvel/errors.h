// The exceptions an application catches: the engine error (with its code
// and context) and the host framework's errors.
#pragma once

#include "engine/engineerror.h"
#include "host/sysutils.h"
