#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one over its seed corpus.
#   scripts/fuzz.sh [--runs N] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
Runs=2000
if [ "${1:-}" = "--runs" ]; then Runs=$2; shift 2; fi

shopt -s nullglob
Sources=(fuzz/*_fuzz.cpp)
if [ ${#Sources[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi

cmake --preset fuzz -DQORVEL_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

Targets=("$@")
if [ ${#Targets[@]} -eq 0 ]; then
  for S in "${Sources[@]}"; do Targets+=("$(basename "$S" .cpp)"); done
fi
Failed=0
for T in "${Targets[@]}"; do
  Seeds="fuzz/corpus/$T"
  Work=$(mktemp -d)
  Args=(-runs="$Runs" -max_len=65536 -timeout=10 -rss_limit_mb=2048)
  if [ -d "$Seeds" ]; then cp -r "$Seeds"/. "$Work"/; fi
  if [ -f "fuzz/$T.dict" ]; then Args+=(-dict="fuzz/$T.dict"); fi
  if build/fuzz/fuzz/"$T" "${Args[@]}" "$Work" >"$Work.log" 2>&1; then
    echo "fuzz: $T ok ($Runs runs)"
  else
    echo "fuzz: $T FAILED"; tail -40 "$Work.log"; Failed=1
  fi
  rm -rf "$Work" "$Work.log"
done
exit $Failed
