#!/usr/bin/env bash
# Builds every preset that CI covers and runs every test:
#   dev       (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)
#   release32 (-m32)
#   fuzz      (each libFuzzer target for a short, fixed number of runs)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

Jobs=$(nproc)
Werror=(-DQORVEL_WERROR=ON)
Status=0

for Preset in dev release32; do
  echo "== $Preset"
  cmake --preset "$Preset" "${Werror[@]}" >/dev/null
  cmake --build --preset "$Preset" -j "$Jobs"
  if ! ctest --preset "$Preset" -j "$Jobs"; then Status=1; fi
done

scripts/fuzz.sh --runs 2000 || Status=1

if [ $Status -eq 0 ]; then echo "test.sh: all presets passed"; else echo "test.sh: FAILURES"; fi
exit $Status
