// Makes a server engine run this database server: the engine core creates
// its server through the factory installed here when it initialises as a
// server, with the settings it was given and the options installed with
// the factory.
#pragma once

#include "server/dataserver.h"

namespace qorvel {

void InstallDataServerFactory(const TServerOptions& Options = {});

}  // namespace qorvel
