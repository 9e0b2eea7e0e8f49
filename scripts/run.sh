#!/usr/bin/env bash
# Builds the release preset and runs the main job: the engine's version and
# self-checks, then a short speed run through the cursor on a scratch
# database in a temporary folder (removed afterwards); then the database
# server on free ports with a scratch configuration, one client login, and
# a clean stop (scripts/serversmoke.sh).
#   scripts/run.sh [ROWS]   rows of the speed run (5,000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qorvelinfo qorvelspeed qorvelserver qorvellogin
build/release/tools/qorvelinfo
build/release/tools/qorvelspeed "$@"
exec scripts/serversmoke.sh build/release
