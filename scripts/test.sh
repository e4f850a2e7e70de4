#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test:
#   1. a normal build, all tests;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build of the unit tests;
#   3. a ThreadSanitizer build of the concurrency tests.
# Compiler warnings are errors in all three builds (PELORN_WERROR), so that
# a new warning fails the tests. Every phase runs even when an earlier one
# failed. One line per phase gives its test count; the last line holds the
# totals ("N passed, N failed"). The exit status is 0 only when every build
# succeeded and every test passed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
summary=()
total_passed=0
total_failed=0
broken=0

# phase NAME DIR SANITIZER LABEL TARGET
phase() {
  local name=$1 dir=$2 sanitize=$3 label=$4 target=$5 log=$logs/$2.ctest
  echo "== build $dir (sanitizer: ${sanitize:-none})"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORN_SANITIZE="$sanitize" -DPELORN_WERROR=ON >/dev/null ||
    ! cmake --build "$dir" -j"$jobs" --target "$target"; then
    summary+=("$name: build failed, no tests run")
    broken=1
    return
  fi
  echo "== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 ${label:+-L "$label"} 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  # "100% tests passed, 0 tests failed out of 245"
  local line failed all skipped
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    all=0 failed=0
    [ "$status" -ne 0 ] && broken=1
  else
    failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    all=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  fi
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)' "$log")
  local passed=$((all - failed)) note=
  [ "$skipped" -gt 0 ] && note=" ($skipped of the passed skipped)"
  summary+=("$name: $all tests, $passed passed, $failed failed$note")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && broken=1
}

phase "normal build, all tests" build "" "" all
phase "AddressSanitizer + UndefinedBehaviorSanitizer, unit tests" build-asan address unit unit_tests
TSAN_OPTIONS="halt_on_error=1" phase "ThreadSanitizer, concurrency tests" build-tsan thread tsan tsan_tests

echo
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ] && [ "$broken" -eq 0 ]
