#!/bin/sh
# Builds one benchmark with release settings in its own build folder and
# runs it: build_and_run.sh FOLDER TARGET [ARG ...]. BUILD_DIR names another
# build folder (default: build-bench-FOLDER beside the sources).
set -e
name=$1 target=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build-bench-$name}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" -j3 >/dev/null
exec "$build/bench/$name/$target" "$@"
