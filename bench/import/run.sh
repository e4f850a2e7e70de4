#!/usr/bin/env bash
# Import benchmark: the built `transfer` against a fast fake of its peers,
# next to two baselines measured in the same run on the same bytes:
#   curl  one curl per camera, through xargs -P at the import's parallelism,
#         each fetching that camera's segments over one connection into
#         files on the same disk;
#   raw   a plain write of the same bytes, one file per camera, synced and
#         closed at the end (as the store does with its hour files);
#   dd    on a disk only: `dd conv=fsync` of the same bytes, one file per
#         camera, pcount at a time;
#   before  when TRANSFER_BEFORE names one, a second transfer binary (the
#         one before a change), run in turn with the first in each repeat,
#         so that both meet the same state of a noisy disk.
# The fake (import_bench serve) is first timed alone, with a light client
# over 16 connections, and must be faster than everything measured with it.
# For segment sizes 188 KiB, 1 MiB and 1.5 MiB and pcount 1 and 8 it prints
# MiB/s, CPU seconds per GiB and peak RSS (medians), then the ratios (each
# the median of the ratios within a repeat).
# Every archive the import writes is checked: each index row must read back
# the bytes the fake served for it.
#
#   sudo bench/import/run.sh
#
# Needs root (a private network namespace, where 127.0.0.1:80 is free for
# the fake control API), cmake, g++, curl, sqlite3 and /usr/bin/time.
# Settings from the environment:
#   REPEATS      runs of each measurement; the median is printed (3)
#   CAMERAS      cameras (8)
#   SEGMENTS     segments per camera for 188 KiB, 1 MiB, 1.5 MiB ("300 150 100")
#   SIZES        the segment sizes measured ("188KiB 1MiB 1.5MiB")
#   PCOUNTS      parallel imports ("1 8")
#   BUILD_DIR    build directory (<repo>/build-bench)
#   TRANSFER     a transfer binary to measure instead of building one
#   TRANSFER_BEFORE  a transfer binary measured beside it ("before")
#   BENCH_DIR    where the files are written (/dev/shm, so that other work
#                on the machine's disk does not blur the figures). A
#                directory on a disk (e.g. BENCH_DIR=/work/benchdisk) is the
#                real-disk mode: the disk is included, and dd is measured
#                beside curl
#   JOBS         build jobs (3)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
    echo "run.sh needs root: it makes a private network namespace" >&2
    exit 1
  fi
  for tool in cmake curl sqlite3 /usr/bin/time xargs ip; do
    command -v "$tool" >/dev/null || { echo "run.sh needs $tool" >&2; exit 1; }
  done
  build=${BUILD_DIR:-$repo/build-bench}
  targets=(import_bench)
  [ -n "${TRANSFER:-}" ] || targets+=(transfer)
  echo "building ${targets[*]} in $build ..."
  mkdir -p "$build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/bench-import.log" 2>&1 ||
    { cat "$build/bench-import.log"; exit 1; }
  cmake --build "$build" --target "${targets[@]}" -j "${JOBS:-3}" >>"$build/bench-import.log" 2>&1 ||
    { tail -n 40 "$build/bench-import.log"; exit 1; }
  export BENCH_TOOL=$build/bench/import/import_bench
  export TRANSFER=${TRANSFER:-$build/app/transfer/transfer}
  exec unshare -n "$0" --inside
fi

repeats=${REPEATS:-3}
cameras=${CAMERAS:-8}
read -r -a segcounts <<<"${SEGMENTS:-300 150 100}"
read -r -a pcounts <<<"${PCOUNTS:-1 8}"
sizes=(192512 1048576 1572864)
sizenames=("188KiB" "1MiB" "1.5MiB")
read -r -a wanted <<<"${SIZES:-188KiB 1MiB 1.5MiB}"
tool=$BENCH_TOOL
transfer=$TRANSFER
before=${TRANSFER_BEFORE:-}

ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" 2>/dev/null || true
sysctl -qw net.ipv4.tcp_tw_reuse=1 2>/dev/null || true

work=$(mktemp -d "${BENCH_DIR:-/dev/shm}/import-bench.XXXXXX")
ondisk=0
[ "$(stat -f -c %T "$work")" = tmpfs ] || ondisk=1
results=$work/results.txt
: >"$results"
fake_pid=
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

start_fake() { # size segments
  "$tool" serve --port 80 --cameras "$cameras" --segments "$2" --size "$1" &
  fake_pid=$!
  for _ in $(seq 1 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  fail "the fake peers did not start"
}

stop_fake() {
  kill "$fake_pid" 2>/dev/null || true
  wait "$fake_pid" 2>/dev/null || true
  fake_pid=
}

now_ns() { date +%s%N; }

# measure CASE KIND REP BYTES COMMAND...: one timed run; appends
# "case kind rep wall user sys rss_kib bytes" to the results.
measure() {
  local case=$1 kind=$2 rep=$3 bytes=$4
  shift 4
  local t0 t1 status=0
  t0=$(now_ns)
  /usr/bin/time -f "%U %S %M" -o "$work/time.txt" "$@" || status=$?
  t1=$(now_ns)
  [ "$status" -eq 0 ] || fail "$kind ($case) ended with status $status"
  read -r user sys rss <"$work/time.txt"
  echo "$case $kind $rep $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') $user $sys $rss $bytes" >>"$results"
}

write_config() {
  mkdir -p "$work/run"
  cat >"$work/run/pelorn.conf.json" <<JSON
{
  "conf_version": "v0.3.3",
  "log": { "filename": "$work/run/logs/tarvserver.log" },
  "dvr": { "out_path": "$work/run/dvr", "idx_path": "$work/run/idx" }
}
JSON
}

# The import with its output in files; the whole run is bounded.
transfer_command() { # pcount [binary]
  echo env TELVORA_URL_GLOBAL=http://127.0.0.1:80/api/v0/ timeout 600 "${2:-$transfer}" \
    -suser bench -spass bench -flusid 1 -pcount "$1" -mserv -1 -muser bench -mpass bench \
    -conf "$work/run/pelorn.conf.json"
}

check_archives() { # size segments
  local c cam
  for c in $(seq 1 "$cameras"); do
    cam=cam$c
    grep -q "\[$cam\] archive synced" "$work/run/logs/transfer.log" || fail "$cam: no \"archive synced\" line"
    [ -f "$work/run/idx/$cam/db.sqlite" ] || fail "$cam: no index"
    sqlite3 -separator ' ' "$work/run/idx/$cam/db.sqlite" \
      "select file, offset, size from segments order by timestamp;" |
      "$tool" verify --dvr "$work/run/dvr" --camera "$cam" --segments "$2" --size "$1" || fail "$cam: archive check"
  done
}

check_curl() { # size segments
  local want=$((cameras * $2)) got bytes
  got=$(find "$work/curl" -type f | wc -l)
  bytes=$(du -sb --apparent-size "$work/curl" | cut -f1)
  [ "$got" -eq "$want" ] || fail "curl wrote $got files, want $want"
  [ "$bytes" -ge $((want * $1)) ] || fail "curl wrote $bytes bytes, want $((want * $1))"
}

# One curl configuration per camera: its segments into files of its own.
make_curl_configs() { # segments
  local c cam i line
  rm -rf "$work/conf" && mkdir -p "$work/conf"
  for c in $(seq 1 "$cameras"); do
    cam=cam$c
    i=0
    curl -sf "http://127.0.0.1/$cam/tracks-v1a1/archive-0-now.m3u8?token=bench-flus-token" |
      grep -v '^#' | tr -d '\r' >"$work/conf/$cam.lines"
    [ "$(wc -l <"$work/conf/$cam.lines")" -eq "$1" ] || fail "$cam: the fake's playlist lists no $1 segments"
    while read -r line; do
      printf 'url = "http://127.0.0.1/%s/tracks-v1a1/%s"\noutput = "%s/curl/%s/%d.ts"\n' \
        "$cam" "$line" "$work" "$cam" "$i" >>"$work/conf/$cam.curl"
      i=$((i + 1))
    done <"$work/conf/$cam.lines"
    echo "$work/conf/$cam.curl" >>"$work/conf/list"
  done
}

# One timed import by binary as kind, its archives checked.
import_once() { # case kind rep bytes pcount binary size segments
  rm -rf "$work/run" && write_config && sync
  (cd "$work/run" && measure "$1" "$2" "$3" "$4" $(transfer_command "$5" "$6") \
    >"$work/run/stdout" 2>"$work/run/stderr")
  check_archives "$7" "$8"
  rm -rf "$work/run" && sync
}

echo "cameras $cameras, repeats $repeats, files in $work ($( ((ondisk)) && echo "on a disk" || echo "tmpfs"))"
echo "transfer: $transfer"
[ -z "$before" ] || echo "before: $before"
for si in 0 1 2; do
  [[ " ${wanted[*]} " == *" ${sizenames[$si]} "* ]] || continue
  size=${sizes[$si]}
  segs=${segcounts[$si]}
  bytes=$((cameras * segs * size))
  start_fake "$size" "$segs"
  make_curl_configs "$segs"

  # The fake alone: every segment fetched and thrown away over 16
  # connections at once.
  for rep in $(seq 1 "$repeats"); do
    measure "${sizenames[$si]}" fake "$rep" "$bytes" \
      "$tool" fetch --port 80 --cameras "$cameras" --segments "$segs" --size "$size" --parallel 16
  done

  for pc in "${pcounts[@]}"; do
    case=${sizenames[$si]}/p$pc
    for rep in $(seq 1 "$repeats"); do
      # With a binary before, the two take turns going first.
      if [ -n "$before" ] && [ $((rep % 2)) -eq 0 ]; then
        import_once "$case" before "$rep" "$bytes" "$pc" "$before" "$size" "$segs"
      fi
      import_once "$case" import "$rep" "$bytes" "$pc" "$transfer" "$size" "$segs"
      if [ -n "$before" ] && [ $((rep % 2)) -eq 1 ]; then
        import_once "$case" before "$rep" "$bytes" "$pc" "$before" "$size" "$segs"
      fi

      rm -rf "$work/curl" && mkdir -p "$work/curl" && sync
      measure "$case" curl "$rep" "$bytes" \
        xargs -P "$pc" -I{} curl -sf --create-dirs -K {} <"$work/conf/list"
      check_curl "$size" "$segs"
      rm -rf "$work/curl" && sync

      if ((ondisk)); then
        rm -rf "$work/dd" && mkdir -p "$work/dd" && sync
        measure "$case" dd "$rep" "$bytes" \
          xargs -P "$pc" -I{} sh -c '"$1" cat --camera "$2" --segments "$3" --size "$4" |
            dd of="$5/$2.ts" bs="$4" iflag=fullblock conv=fsync status=none' sh \
            "$tool" {} "$segs" "$size" "$work/dd" < <(seq -f "cam%g" 1 "$cameras")
        [ "$(du -cb --apparent-size "$work"/dd/*.ts | tail -n 1 | cut -f1)" -eq "$bytes" ] ||
          fail "dd wrote other than $bytes bytes"
        rm -rf "$work/dd" && sync
      fi

      rm -rf "$work/raw" && mkdir -p "$work/raw" && sync
      measure "$case" raw "$rep" "$bytes" \
        "$tool" rawwrite --dir "$work/raw" --cameras "$cameras" --segments "$segs" --size "$size" --parallel "$pc"
      rm -rf "$work/raw" && sync
    done
    echo "  $case done"
  done
  stop_fake
done

cp "$results" "${BENCH_RESULTS:-/dev/null}" 2>/dev/null || true

# Medians per case and kind, then the ratios (median of the pairwise ratios
# of the same repeat).
awk -v repeats="$repeats" "$(cat "$repo/bench/median.awk")"'
{
  c = $1; k = $2; r = $3; wall = $4; cpu = $5 + $6; rss = $7 / 1024; b = $8
  mibs = b / 1048576 / wall; cpugib = cpu / (b / 1073741824)
  add(c SUBSEP k SUBSEP "mibs", mibs); add(c SUBSEP k SUBSEP "cpu", cpugib); add(c SUBSEP k SUBSEP "rss", rss)
  m[c, k, r] = mibs; cp[c, k, r] = cpugib; rs[c, k, r] = rss
  if (!(c in seen)) { seen[c] = 1; order[++nc] = c }
  if (!((c, k) in kinds)) { kinds[c, k] = 1; korder[c] = korder[c] " " k }
}
END {
  printf "%-12s %-7s %10s %12s %14s\n", "case", "what", "MiB/s", "CPU s/GiB", "peak RSS MiB"
  for (i = 1; i <= nc; i++) {
    c = order[i]; nk = split(korder[c], ks, " ")
    for (j = 1; j <= nk; j++) {
      k = ks[j]
      printf "%-12s %-7s %10.1f %12.2f %14.1f\n", c, k, median(vals[c, k, "mibs"]), median(vals[c, k, "cpu"]), median(vals[c, k, "rss"])
    }
  }
  # The fake must be faster than everything measured against it.
  print ""
  for (i = 1; i <= nc; i++) {
    c = order[i]; split(c, parts, "/"); f = parts[1]
    if (c ~ /\//) {
      fk = median(vals[f, "fake", "mibs"])
      mx = median(vals[c, "import", "mibs"]); cu = median(vals[c, "curl", "mibs"]); if (cu > mx) mx = cu
      printf "%-12s fake %.1f MiB/s against %.1f MiB/s measured: %s\n", c, fk, mx, (fk > mx ? "the fake is not the limit" : "THE FAKE IS THE LIMIT: figures not valid")
    }
  }
  print ""
  printf "%-12s %12s %12s %12s %14s %18s %16s %14s\n", "ratios", "import/curl", "import/raw", "import/dd", \
    "import/before", "CPU/GiB imp/curl", "peak RSS MiB", "RSS limit MiB"
  for (i = 1; i <= nc; i++) {
    c = order[i]
    if (c !~ /\//) continue
    split(c, parts, "/"); sz = parts[1]; pc = substr(parts[2], 2)
    bytes = (sz == "188KiB") ? 192512 : (sz == "1MiB") ? 1048576 : 1572864
    rc = ""; rr = ""; rd = ""; rb = ""; rcpu = ""
    for (r = 1; r <= repeats; r++) {
      if ((c, "import", r) in m) {
        rc = rc " " m[c, "import", r] / m[c, "curl", r]
        rr = rr " " m[c, "import", r] / m[c, "raw", r]
        if ((c, "dd", r) in m) rd = rd " " m[c, "import", r] / m[c, "dd", r]
        if ((c, "before", r) in m) rb = rb " " m[c, "import", r] / m[c, "before", r]
        rcpu = rcpu " " cp[c, "import", r] / cp[c, "curl", r]
      }
    }
    limit = 25 + pc * 1.5 * bytes / 1048576
    printf "%-12s %12.2f %12.2f %12s %14s %18.2f %16.1f %14.1f\n", c, median(rc), median(rr), \
      (rd == "" ? "-" : sprintf("%.2f", median(rd))), (rb == "" ? "-" : sprintf("%.2f", median(rb))), \
      median(rcpu), median(vals[c, "import", "rss"]), limit
  }
}' "$results"
