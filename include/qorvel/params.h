// Typed parameter lists and their native buffers.
#pragma once

#include "components/params.h"
