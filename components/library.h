// The component layer's process-wide defaults: the default engine component
// and the session "Default", made when the engine library is loaded and
// freed when it is unloaded (components/libstart.cpp does both for the
// shared library; programs linked to the static libraries call
// StartLibrary and FinishLibrary themselves).
#pragma once

#include "host/export.h"

namespace qorvel {

class TQORVELEngine;
class TQORVELSession;

// The default engine component and the default session; nullptr before
// start-up and after finalization.
QORVEL_API TQORVELEngine* Engine();
QORVEL_API TQORVELSession* Session();

// Start-up: the default engine component (the first one, whose engine is
// inactive) and the session named "Default", which becomes the default
// session as the first one registered. Also registers the component
// classes with the form image loader. A second call does nothing.
QORVEL_API void StartLibrary();
// Finalization: frees the default engine component (the last one stops the
// engine, which closes every session), then every session component still
// registered, the default one last.
QORVEL_API void FinishLibrary();

// Lets form images make the engine, session and database components.
QORVEL_API void RegisterComponentClasses();

}  // namespace qorvel
