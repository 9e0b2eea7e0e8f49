#!/usr/bin/env bash
# Builds the release preset and runs every benchmark (or those named).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
shopt -s nullglob
if [ $# -eq 0 ]; then set -- bench/*_bench.cpp; fi
for S in "$@"; do
  B=$(basename "$S" .cpp)
  echo "== $B"
  build/release/bench/"$B" --benchmark_min_time=0.2
done
