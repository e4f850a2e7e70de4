#!/bin/sh
# Builds the JSON decoding benchmark (release settings, own build folder)
# and runs it. Arguments go to the benchmark: [members [repeats]].
set -e
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build-bench-json}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target json_decode_bench -j3 >/dev/null
exec "$build/bench/json_decode/json_decode_bench" "$@"
