#!/usr/bin/env bash
# End-to-end runs of `transfer` under a low limit on open files, against the
# fake peers (fake_peers.cpp) in a private network namespace (peers.sh):
#   - soft and hard limit 256, pcount 300, 300 cameras: fewer threads run,
#     with one warning that names pcount, the limit and the threads, and
#     every camera is synced;
#   - soft limit 64 under a hard limit of 4096, pcount 40, 40 cameras: the
#     soft limit is raised to the hard one, so all 40 run and nothing warns.
#
#   open_files.sh TRANSFER FAKE_PEERS
#
# Exits 0 when every check holds, 1 on the first failed check, 77 (skipped)
# when network namespaces cannot be made here.
set -uo pipefail

. "$(dirname "$0")/peers.sh"
set_up_run transfer-e2e-files "$@"

# run CAMERAS PCOUNT OPEN_FILES: one import of CAMERAS cameras of 4
# segments each, none failing; checks that every camera is synced with all
# its rows.
run() {
  local cameras=$1
  pcount=$2 open_files=$3
  stop_fake_peers
  rm -rf "$work/dvr" "$work/idx" "$work/logs" "$work/record.jsonl"
  start_fake_peers --cameras "$cameras" --segments 4 --failing-camera none || fail "fake peers did not start"
  write_config
  run_transfer >"$work/stdout" 2>"$work/stderr"
  local status=$?
  [ "$status" -eq 0 ] || fail "transfer ended with $status ($open_files, pcount $pcount)"
  grep -q "import cam" "$work/logs/transfer.log" && fail "a camera failed ($open_files, pcount $pcount)"
  local synced
  synced=$(grep -c "archive synced" "$work/logs/transfer.log")
  [ "$synced" = "$cameras" ] || fail "$synced of $cameras cameras synced ($open_files, pcount $pcount)"
  for c in $(seq 1 "$cameras"); do
    local rows
    rows=$(sqlite3 "$work/idx/cam$c/db.sqlite" "select count(*) from segments;")
    [ "$rows" = 4 ] || fail "cam$c: $rows index rows, want 4 ($open_files, pcount $pcount)"
  done
}

run 300 300 256
n=$(grep -c "WARN" "$work/logs/transfer.log")
[ "$n" = 1 ] || fail "$n warnings under 256 open files, want 1"
grep -qE "WARN.*pcount 300: 300 imports at once would need more open files than the limit of 256 allows; importing on [0-9]+ threads" \
  "$work/logs/transfer.log" || fail "no warning naming pcount 300, the limit 256 and the threads"

run 40 40 64:4096
grep -q "WARN" "$work/logs/transfer.log" && fail "a warning although the soft limit could be raised to 4096"

echo "end-to-end import under open-files limits: ok"
rm -rf "$work"
