#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test:
#   1. a normal build, all tests;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build, the unit tests;
#   3. a ThreadSanitizer build of the concurrency tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
run() {
  local dir=$1 sanitize=$2 label=$3 target=$4
  echo "== build $dir (sanitizer: ${sanitize:-none})"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORN_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$target"
  echo "== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 ${label:+-L "$label"}
}

run build "" "" all
run build-asan address unit all
TSAN_OPTIONS="halt_on_error=1" run build-tsan thread tsan tsan_tests
