#!/usr/bin/env bash
# Exits 0 when this machine runs 32-bit x86 programs natively, 1 when it does
# not (some kernels are built without 32-bit support). QORVEL_PROBE32_FAIL=1
# makes the probe fail, to try the emulated road on a machine that needs none.
set -u
if [ "${QORVEL_PROBE32_FAIL:-0}" = "1" ]; then exit 1; fi
Dir=$(mktemp -d)
trap 'rm -rf "$Dir"' EXIT
printf 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n' >"$Dir/probe.c"
gcc -m32 "$Dir/probe.c" -o "$Dir/probe" >/dev/null 2>&1 || exit 1
"$Dir/probe" >/dev/null 2>&1
