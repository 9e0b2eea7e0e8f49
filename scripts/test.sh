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
Passed=0
Failed=0
Log=$(mktemp)
trap 'rm -f "$Log"' EXIT

for Preset in dev release32; do
  echo "== $Preset"
  cmake --preset "$Preset" "${Werror[@]}" >/dev/null
  cmake --build --preset "$Preset" -j "$Jobs"
  if ! ctest --preset "$Preset" -j "$Jobs" | tee "$Log"; then Status=1; fi
  # "NN% tests passed, F tests failed out of T"
  Summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$Log" | tail -n 1 || true)
  if [ -n "$Summary" ]; then
    F=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$Summary")
    T=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$Summary")
    Passed=$((Passed + T - F)); Failed=$((Failed + F))
  else
    Status=1
  fi
done

scripts/fuzz.sh --runs 2000 || { Status=1; Failed=$((Failed + 1)); }

echo "test.sh: $Passed passed, $Failed failed"
exit $Status
