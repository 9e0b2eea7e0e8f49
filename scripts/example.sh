#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, builds the example
# application against the installed engine (through its CMake package, and
# once more through pkg-config) and runs it on a scratch folder.
#   scripts/example.sh [BUILD_DIR]   (build/dev by default)
# A sanitizer tree's library needs the sanitizer runtime in the program too,
# so the example is built with the same sanitizer flags as the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
Tree=${1:-build/dev}
Scratch=$(mktemp -d)
trap 'rm -rf "$Scratch"' EXIT

Flags=""
if grep -q '^QORVEL_SANITIZE:BOOL=ON' "$Tree/CMakeCache.txt"; then
  Flags="-fsanitize=address,undefined -fno-sanitize-recover=all"
fi
cmake --install "$Tree" --prefix "$Scratch/prefix" >/dev/null
cmake -S examples/session_database -B "$Scratch/build" -G Ninja -DCMAKE_PREFIX_PATH="$Scratch/prefix" \
  -DCMAKE_CXX_FLAGS="$Flags" >/dev/null
cmake --build "$Scratch/build" >/dev/null
mkdir "$Scratch/data"
LD_LIBRARY_PATH="$Scratch/prefix/lib" "$Scratch/build/session_database" "$Scratch/data"

if command -v pkg-config >/dev/null; then
  Pc=$(find "$Scratch/prefix" -name qorvel.pc | head -n 1)
  # shellcheck disable=SC2046,SC2086
  g++ $Flags examples/session_database/main.cpp -o "$Scratch/pc_example" \
    $(PKG_CONFIG_PATH=$(dirname "$Pc") pkg-config --cflags --libs qorvel)
  LD_LIBRARY_PATH="$Scratch/prefix/lib" "$Scratch/pc_example" "$Scratch/data" >/dev/null
  echo "example: built and ran through the CMake package and pkg-config"
else
  echo "example: built and ran through the CMake package (no pkg-config here)"
fi
