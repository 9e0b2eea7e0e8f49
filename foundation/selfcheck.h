// The engine's self-checks of its digest and cipher code, for the info
// program and anyone who wants to know the build computes correctly.
#pragma once

#include <string>
#include <vector>

#include "host/export.h"

namespace qorvel {

struct TSelfCheckResult {
  std::string Name;
  bool Passed = false;
};

// Runs every self-check (the MD5 test suite of RFC 1321, BFTest), in order.
QORVEL_API std::vector<TSelfCheckResult> RunSelfChecks();

// True when every result passed.
QORVEL_API bool AllSelfChecksPassed(const std::vector<TSelfCheckResult>& Results);

}  // namespace qorvel
