// The main job: prints the engine's version text and the result of its
// self-checks; exits with 1 when a check fails.
#include <cstdio>

#include "foundation/selfcheck.h"

int main() {
  std::printf("QORVEL Engine 4.43 Build 1\n");
  const auto Results = qorvel::RunSelfChecks();
  for (const auto& R : Results) std::printf("%-24s %s\n", R.Name.c_str(), R.Passed ? "ok" : "FAILED");
  return qorvel::AllSelfChecksPassed(Results) ? 0 : 1;
}
