// The session component: local and remote sessions, passwords and remote events.
#pragma once

#include "components/session.h"
