// The database component: folders, the in-memory database, server databases, transactions, backup, restore and statements.
#pragma once

#include "components/database.h"
