#!/usr/bin/env bash
# Builds the archive writer benchmark and runs it. The figures are measured
# in a scratch directory below ${BENCH_DIR:-/tmp} (the hour files and the
# plain write()'s file lie side by side there); the ratio lines come last.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 --target dvr_write_bench >/dev/null
exec "$build/bench/dvr_write/dvr_write_bench" "${BENCH_DIR:-/tmp}"
