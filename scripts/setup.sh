#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and
# the fuzz targets need. Idempotent: apt runs only when something is missing.
set -euo pipefail

Packages=(
  g++ gcc cmake ninja-build make
  g++-multilib lib32z1-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev libssl-dev
  clang libclang-rt-14-dev
  libicu-dev libsqlite3-dev
)

Updated=0
Install() {
  local Missing=() P
  for P in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$P" 2>/dev/null | grep -q 'install ok installed'; then
      Missing+=("$P")
    fi
  done
  [ ${#Missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${Missing[*]}"
  local Sudo=""
  if [ "$(id -u)" -ne 0 ]; then Sudo="sudo"; fi
  if [ $Updated -eq 0 ]; then $Sudo apt-get update -qq; Updated=1; fi
  DEBIAN_FRONTEND=noninteractive $Sudo apt-get install -y -qq --no-install-recommends "${Missing[@]}"
}

Install "${Packages[@]}"

# Kernels built without 32-bit support cannot start the 32-bit tests: they
# then run under the user-mode emulator.
if ! "$(dirname "$0")/probe32.sh"; then
  Install qemu-user
fi
