#!/usr/bin/env bash
# Builds every preset that CI covers and runs every test:
#   dev       (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)
#   release32 (-m32)
#   tsan      (ThreadSanitizer, Debug: only the server tests)
#   fuzz      (each libFuzzer target for a short, fixed number of runs)
# and, from the dev tree, installs the engine into a scratch prefix and
# builds and runs the example application against it (scripts/example.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

Jobs=$(nproc)
Werror=(-DQORVEL_WERROR=ON)
Status=0
Passed=0
Failed=0
Skipped=0
Log=$(mktemp)
trap 'rm -f "$Log"' EXIT

# Where this kernel cannot start 32-bit programs, the 32-bit tests run under
# the user-mode emulator (installed by setup.sh in that case).
Emulator=(-UCMAKE_CROSSCOMPILING_EMULATOR)
if ! scripts/probe32.sh; then
  Qemu=$(command -v qemu-i386 || true)
  if [ -z "$Qemu" ]; then echo "test.sh: 32-bit programs do not run here and qemu-i386 is missing"; exit 1; fi
  echo "test.sh: this machine does not run 32-bit programs; the 32-bit tests run under $Qemu"
  Emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="$Qemu")
fi

for Preset in dev release32; do
  echo "== $Preset"
  Extra=()
  if [ "$Preset" = release32 ]; then Extra=("${Emulator[@]}"); fi
  cmake --preset "$Preset" "${Werror[@]}" "${Extra[@]}" >/dev/null
  cmake --build --preset "$Preset" -j "$Jobs"
  if ! ctest --preset "$Preset" -j "$Jobs" | tee "$Log"; then Status=1; fi
  # "NN% tests passed, F tests failed out of T"; skipped tests are listed
  # below it as "NN - Name (Skipped)" and count among the T.
  Summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$Log" | tail -n 1 || true)
  if [ -n "$Summary" ]; then
    F=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$Summary")
    T=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$Summary")
    S=$(grep -c -E '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$Log" || true)
    Passed=$((Passed + T - F - S)); Failed=$((Failed + F)); Skipped=$((Skipped + S))
  else
    Status=1
  fi
  # An application built against the installed library of this tree.
  if [ "$Preset" = dev ]; then
    if scripts/example.sh build/dev; then Passed=$((Passed + 1)); else Status=1; Failed=$((Failed + 1)); fi
    # The server under load, churn, faults and hostile bytes (short form).
    if scripts/serverstress.sh build/dev; then Passed=$((Passed + 1)); else Status=1; Failed=$((Failed + 1)); fi
  fi
done

# The server's threads under ThreadSanitizer; only its test target and the
# programs of the stress run are built in that tree, which keeps the run
# short.
echo "== tsan"
cmake --preset tsan "${Werror[@]}" >/dev/null
cmake --build --preset tsan -j "$Jobs"
cmake --build --preset tsan -j "$Jobs" --target qorvelserver qorvelstress qorvelsql
if TSAN_OPTIONS=halt_on_error=1 build/tsan/server/server_tests --gtest_brief=1; then
  Passed=$((Passed + 1))
else
  Status=1; Failed=$((Failed + 1))
fi
if scripts/serverstress.sh build/tsan; then Passed=$((Passed + 1)); else Status=1; Failed=$((Failed + 1)); fi

scripts/fuzz.sh --runs 2000 || { Status=1; Failed=$((Failed + 1)); }

echo "test.sh: $Passed passed, $Failed failed, $Skipped skipped"
exit $Status
