// The default engine component and the session "Default": Engine() and Session().
#pragma once

#include "components/library.h"
