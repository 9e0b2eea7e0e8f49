// The main job: prints the engine's version text, the result of its
// self-checks and what the engine object sets up when it starts; exits with
// 1 when a check fails or the engine cannot start.
#include <cstdio>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "foundation/selfcheck.h"

int main() {
  using namespace qorvel;
  std::printf("QORVEL Engine 4.43 Build 1\n");
  const auto Results = RunSelfChecks();
  for (const auto& R : Results) std::printf("%-24s %s\n", R.Name.c_str(), R.Passed ? "ok" : "FAILED");
  if (!AllSelfChecksPassed(Results)) return 1;

  TDataEngine* Engine = DataEngine();
  try {
    Engine->Initialize(Engine->FLockFileName);
  } catch (const Exception& E) {
    std::printf("engine start            FAILED: %s\n", E.what());
    return 1;
  }
  std::printf("engine start            ok\n");
  std::printf("locales offered         %d\n", Engine->FLocaleList.Count());
  std::printf("lock file               %s\n", Engine->FLockFileName.c_str());
  std::printf("largest file            %lld bytes\n", static_cast<long long>(Engine->FMaximumFileSize));
  std::printf("most records per table  %d\n", Engine->FMaximumNumRecords);
  Engine->Reset();
  return 0;
}
