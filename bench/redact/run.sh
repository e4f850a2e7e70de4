#!/bin/sh
# Builds the masking benchmark (release settings, own build folder) and runs
# it. The argument goes to the benchmark: [repeats]. The 64 MiB texts take
# about 300 MiB of memory.
set -e
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build-bench-redact}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target redact_bench -j3 >/dev/null
exec "$build/bench/redact/redact_bench" "$@"
