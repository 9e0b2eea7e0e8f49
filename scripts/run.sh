#!/usr/bin/env bash
# Builds the release preset and runs the main job: the engine's version and self-checks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/tools/qorvelinfo "$@"
