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
  libicu-dev
)

Missing=()
for P in "${Packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$P" 2>/dev/null | grep -q 'install ok installed'; then
    Missing+=("$P")
  fi
done

if [ ${#Missing[@]} -gt 0 ]; then
  echo "setup: installing ${Missing[*]}"
  Sudo=""
  if [ "$(id -u)" -ne 0 ]; then Sudo="sudo"; fi
  $Sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $Sudo apt-get install -y -qq --no-install-recommends "${Missing[@]}"
fi
