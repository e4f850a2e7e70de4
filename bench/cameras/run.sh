#!/usr/bin/env bash
# Cost per camera as the cameras grow: the built `transfer` against the fake
# peers of the end-to-end test (tests/e2e/fake_peers.cpp, started as
# tests/e2e/peers.sh does) in a private network namespace, at pcount 10,
# with every camera's archive failing at once: its recorded ranges answer
# 500, so listing the cameras, a token of its own for each, the creation on
# the pelorn server and the move in Telvora are the whole work. Each camera
# has secrets of its own, as on a real server (fake_peers --camera-secrets):
# a stream URL with a password and a token, and its Flussonic token; the
# log masks every one of them from the moment it is known. For each
# number of cameras it prints the wall time, the CPU time and the peak
# resident memory of the run, and the time per camera; then the time per
# camera of each size over that of the smallest, which is the baseline
# (flat is 1.0; the goal is at most 1.5).
#
#   sudo bench/cameras/run.sh
#
# Needs root (a private network namespace, where 127.0.0.1:80 is free for
# the fake control API), cmake, g++ and /usr/bin/time. Settings from the
# environment:
#   CAMERAS      numbers of cameras, smallest first ("500 2000")
#   REPEATS      runs of each size; the median is printed (1)
#   PCOUNT       imports at once (10)
#   SECRETS      0: the cameras have no secrets of their own, so that the
#                masking of kept secrets is left out of the cost (1)
#   BUILD_DIR    build directory (<repo>/build-bench-cameras)
#   TRANSFER     a transfer binary to measure instead of building one
#   FAKE_PEERS   a fake_peers binary to use instead of building one
#   JOBS         build jobs (3)
# Each run is bounded by run_transfer's time-out (300 s).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "run.sh needs root: it makes a private network namespace" >&2
    exit 1
  fi
  for tool in cmake ip /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "run.sh needs $tool" >&2; exit 1; }
  done
  targets=()
  [ -n "${TRANSFER:-}" ] || targets+=(transfer)
  [ -n "${FAKE_PEERS:-}" ] || targets+=(fake_peers)
  build=${BUILD_DIR:-$repo/build-bench-cameras}
  if [ ${#targets[@]} -gt 0 ]; then
    echo "building ${targets[*]} in $build ..."
    mkdir -p "$build"
    { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
      cmake --build "$build" --target "${targets[@]}" -j "${JOBS:-3}"; } >"$build/bench-cameras.log" 2>&1 ||
      { tail -n 40 "$build/bench-cameras.log"; exit 1; }
  fi
  set -- "${TRANSFER:-$build/app/transfer/transfer}" "${FAKE_PEERS:-$build/tests/e2e/fake_peers}"
fi

. "$repo/tests/e2e/peers.sh"
set_up_run cameras-bench "$@"

read -r -a sizes <<<"${CAMERAS:-500 2000}"
repeats=${REPEATS:-1}
pcount=${PCOUNT:-10}
secrets=${SECRETS:-1}
base=$work
results=$base/results.txt
: >"$results"
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" 2>/dev/null || true
sysctl -qw net.ipv4.tcp_tw_reuse=1 2>/dev/null || true
# run_transfer, timed by /usr/bin/time in a shell of its own.
export -f run_transfer
export transfer pcount

# count PATTERN FILE: lines of FILE that hold PATTERN (fixed text).
count() { grep -cF -- "$1" "$2" || true; }

echo "transfer: $transfer"
echo "pcount $pcount, SECRETS=$secrets, repeats $repeats, files in $base"
for n in "${sizes[@]}"; do
  for rep in $(seq 1 "$repeats"); do
    export work=$base/$n-$rep
    mkdir -p "$work"
    start_fake_peers --cameras "$n" --failing-ranges 1 --camera-secrets "$secrets" || fail "fake peers did not start"
    write_config
    t0=$(date +%s%N)
    /usr/bin/time -f "%U %S %M" -o "$work/time.txt" bash -c run_transfer >"$work/stdout" 2>"$work/stderr"
    status=$?
    t1=$(date +%s%N)
    stop_fake_peers
    fake_pid=
    [ "$status" -eq 0 ] || fail "$n cameras: transfer ended with $status"
    # Every camera was listed, failed at its ranges, was created and moved.
    log=$work/logs/transfer.log
    [ "$(count ' import cam: get ranges: ' "$log")" = "$n" ] || fail "$n cameras: not every import failed at its ranges"
    [ "$(count '"kind":"ctrl"' "$work/record.jsonl")" = "$n" ] || fail "$n cameras: not every camera was created"
    [ "$(count '"kind":"move"' "$work/record.jsonl")" = "$n" ] || fail "$n cameras: not every camera was moved"
    read -r user sys rss <"$work/time.txt"
    echo "$n $rep $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') $user $sys $rss" >>"$results"
    echo "  $n cameras, run $rep done"
    rm -rf "$work"
  done
done

awk "$(cat "$repo/bench/median.awk")"'
{
  n = $1
  if (!(n in seen)) { seen[n] = 1; order[++k] = n }
  add(n SUBSEP "wall", $3); add(n SUBSEP "cpu", $4 + $5); add(n SUBSEP "rss", $6 / 1024)
}
END {
  printf "%-8s %10s %10s %14s %14s %14s\n", "cameras", "wall s", "CPU s", "peak RSS MiB", "ms/camera", "CPU ms/camera"
  for (i = 1; i <= k; i++) {
    n = order[i]; w = median(vals[n, "wall"]); c = median(vals[n, "cpu"])
    per[n] = w / n * 1000; cper[n] = c / n * 1000
    printf "%-8s %10.2f %10.2f %14.1f %14.2f %14.2f\n", n, w, c, median(vals[n, "rss"]), per[n], cper[n]
  }
  print ""
  printf "%-8s %22s %22s\n", "ratios", "ms/camera over " order[1], "CPU ms/camera over " order[1]
  for (i = 1; i <= k; i++) {
    n = order[i]
    printf "%-8s %22.2f %22.2f\n", n, per[n] / per[order[1]], cper[n] / cper[order[1]]
  }
}' "$results"
