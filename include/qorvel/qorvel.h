// The QORVEL engine's application interface: include this one header and
// link the engine library (find_package(qorvel) and qorvel::qorvelengine,
// or pkg-config qorvel). Loading the library makes the default engine
// component and the session "Default" (Engine(), Session()).
#pragma once

#include "qorvel/database.h"
#include "qorvel/engine.h"
#include "qorvel/errors.h"
#include "qorvel/functions.h"
#include "qorvel/library.h"
#include "qorvel/params.h"
#include "qorvel/query.h"
#include "qorvel/session.h"
#include "qorvel/table.h"
