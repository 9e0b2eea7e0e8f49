#!/usr/bin/env bash
# The long form of the storage torture harnesses (CI runs each for a short
# count through ctest):
#   corruption      100,000 damaged tables
#   I/O errors      the Nth read, write, sync, truncate and lock, N = 1 .. 500
#   crashes         1,000 simulated crashes (some also crash inside the
#                   replay of the journal they leave)
#   many processes  8 processes x 10,000 operations
# Usage: scripts/torture.sh [--preset P] [--seed S] [harness...]
#   harness: corruption ioerror crash manyprocesses (default: all four)
#   The counts can be overridden per harness with CORRUPTION_COUNT,
#   IOERROR_COUNT, CRASH_COUNT and MANYPROCESSES_COUNT.
# A single case replays with the test binary itself: QORVEL_TORTURE_SEED,
# QORVEL_TORTURE_COUNT=1 and QORVEL_TORTURE_FROM=<case> (for the I/O-error
# sweep QORVEL_TORTURE_KIND=read|write|sync|truncate|lock and FROM=<N>);
# QORVEL_TORTURE_VERBOSE=1 prints what each case did.
set -euo pipefail
cd "$(dirname "$0")/.."
Preset=release
Seed=1
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) Preset=$2; shift 2 ;;
    --seed) Seed=$2; shift 2 ;;
    *) break ;;
  esac
done
Harnesses=("$@")
if [ ${#Harnesses[@]} -eq 0 ]; then Harnesses=(corruption ioerror crash manyprocesses); fi

cmake --preset "$Preset" -DQORVEL_WERROR=ON >/dev/null
cmake --build --preset "$Preset" -j 5 --target cursor_tests
Tests=build/$Preset/cursor/cursor_tests
Tmp=$(mktemp -d)
trap 'rm -rf "$Tmp"' EXIT

Status=0
for H in "${Harnesses[@]}"; do
  case "$H" in
    corruption) Filter='CorruptionTest.*'; Count=${CORRUPTION_COUNT:-100000} ;;
    ioerror) Filter='IOErrorTest.*'; Count=${IOERROR_COUNT:-500} ;;
    crash) Filter='CrashTest.*'; Count=${CRASH_COUNT:-1000} ;;
    manyprocesses) Filter='ManyProcessesTest.*'; Count=${MANYPROCESSES_COUNT:-10000} ;;
    *) echo "torture: unknown harness $H"; exit 2 ;;
  esac
  echo "== $H (seed $Seed, count $Count)"
  Start=$(date +%s)
  if ! QORVEL_TEST_TMP="$Tmp" QORVEL_TORTURE_SEED="$Seed" QORVEL_TORTURE_COUNT="$Count" \
      "$Tests" --gtest_filter="$Filter" --gtest_brief=1; then
    Status=1
  fi
  echo "== $H: $(( $(date +%s) - Start )) s"
done
exit $Status
