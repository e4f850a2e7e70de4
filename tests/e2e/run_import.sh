#!/usr/bin/env bash
# End-to-end run of `transfer` against the fake peers (fake_peers.cpp), in a
# private network namespace where 127.0.0.1:80 is free for the fake control
# API (peers.sh). Three cameras on two pages; the segments of cam2 answer 500.
# The list also names "../evil" and names cam1 twice, cam3's stream URL holds
# a password, and cam3's move is refused with a body that echoes the bearer
# value (fake_peers --odd-list).
#
#   run_import.sh TRANSFER FAKE_PEERS
#
# Exits 0 when every check holds, 1 on the first failed check, 77 (skipped)
# when network namespaces cannot be made here.
set -uo pipefail

. "$(dirname "$0")/peers.sh"
set_up_run transfer-e2e "$@"

start_fake_peers --odd-list 1 || fail "fake peers did not start"
write_config
run_transfer >"$work/stdout" 2>"$work/stderr"
status=$?
cd "$work"

[ "$status" -eq 0 ] || fail "transfer ended with $status"
grep -q "Start transfer" stdout || fail "no Start transfer on standard output"
grep -q "Finish" logs/transfer.log || fail "no Finish in transfer.log"
if grep -q "Start transfer" logs/transfer.log logs/tarvserver.log; then fail "Start transfer reached a log file"; fi

for cam in cam1 cam3; do
  grep -q "\[$cam\] archive synced" logs/transfer.log || fail "$cam: no archive synced"
  rows=$(sqlite3 "idx/$cam/db.sqlite" "select count(*) from segments;")
  [ "$rows" = 180 ] || fail "$cam: $rows index rows, want 180"
  files=$(sqlite3 "idx/$cam/db.sqlite" "select count(distinct file) from segments;")
  [ "$files" = 2 ] || fail "$cam: segments in $files hour files, want 2"
  for f in $(sqlite3 "idx/$cam/db.sqlite" "select distinct file from segments;"); do
    [ -s "dvr/$cam/$f" ] || fail "$cam: hour file $f missing"
    [ -f "dvr/$cam/${f%.ts}.txt" ] || fail "$cam: timestamp list of $f missing"
  done
  # Every indexed segment's bytes stand at its offset in its hour file.
  sqlite3 -separator ' ' "idx/$cam/db.sqlite" "select file, offset, size from segments order by timestamp limit 3;" |
    while read -r f off size; do
      head -c $((off + 1)) "dvr/$cam/$f" | tail -c 1 | od -An -tx1 | grep -q 47 || fail "$cam: no packet at $f:$off"
    done || exit 1
done
grep -q "\[rtsp://source.example/cam2\] import cam: get play list: status code is not equal to 200" logs/transfer.log ||
  fail "cam2: no import error line"

# "../evil" is refused whole: one error line, no request at any peer, nothing
# on disk.
n=$(grep -cF 'camera "../evil" left out: the number is not a safe file name' logs/transfer.log)
[ "$n" = 1 ] || fail "$n error lines for ../evil, want 1"
# (No "grep -q" at a pipe's end: with pipefail, the writer's broken pipe
# would turn a match into a failure.)
grep '"kind":"seen"' record.jsonl | grep evil >/dev/null && fail "a peer was asked about ../evil"
[ -z "$(find "$work" -name '*evil*')" ] || fail "something named evil was made below $work"

# cam1, listed twice, is imported, created and moved once; its index rows read
# back its own segments, and its hour files hold no second import.
n=$(grep -cF 'camera "cam1" left out: listed more than once' logs/transfer.log)
[ "$n" = 1 ] || fail "$n repeat lines for cam1, want 1"
n=$(grep '"kind":"ctrl"' record.jsonl | grep -c 'stream_name\\":\\"cam1\\"')
[ "$n" = 1 ] || fail "cam1 created $n times, want 1"
n=$(grep '"kind":"move"' record.jsonl | grep -c '"number":"cam1"')
[ "$n" = 1 ] || fail "cam1 moved $n times, want 1"
n=$(grep '"kind":"seen"' record.jsonl | grep '"target":"/api/v0/cameras/tokens/"' | grep -c 'cam1')
[ "$n" = 1 ] || fail "$n token requests for cam1, want 1"
sqlite3 -separator ' ' idx/cam1/db.sqlite "select file, offset, size, timestamp from segments;" >rows.txt
while read -r f off size ts; do
  tag="cam1:seg-$(date -u -d "@$((ts / 1000))" +%Y/%-m/%-d/%-H/%-M/%-S)-30.ts"
  [ "$size" = 376 ] || fail "cam1: row $ts holds $size bytes, want 376"
  [ "$(tail -c +$((off + 5)) "dvr/cam1/$f" | head -c ${#tag})" = "$tag" ] || fail "cam1: row $ts reads other bytes"
done <rows.txt
# The first pass's 180 segments, and the last of them once more when the
# second pass lists it again; a second import would add its own 180.
total=$(cat dvr/cam1/*/*/*/*.ts | wc -c)
[ "$total" -ge $((180 * 376)) ] && [ "$total" -le $((181 * 376)) ] ||
  fail "cam1: hour files hold $total bytes, want 180 or 181 segments of 376"

# cam3's password and the bearer value echoed by its refused move show as
# "******".
grep "All cameras: " logs/transfer.log | grep -F "Stream:rtsp://viewer:******@source.example/cam3}" >/dev/null ||
  fail "cam3: no masked stream URL in the camera list line"
grep -qF 'Res: {"detail":"no right to move with ******","token":"******"}' logs/transfer.log ||
  fail "cam3: no masked refusal body"

ctrl=$(grep -c '"kind":"ctrl"' record.jsonl)
[ "$ctrl" = 3 ] || fail "$ctrl control-API requests, want 3"
want_auth="basic $(printf 'admin:p:ss' | base64)"
grep '"kind":"ctrl"' record.jsonl | grep -v "\"auth\":\"$want_auth\"" >/dev/null && fail "control-API Authorization is not '$want_auth'"
grep -q '"raw":"{\\"url\\":\\"rtsp://source.example/cam1\\",\\"stream_name\\":\\"cam1\\",\\"auth_backend_name\\":\\"orvik\\",\\"dvr_depth_hour\\":48,\\"encode_audio\\":true,\\"state\\":\\"active\\"}"' record.jsonl ||
  fail "cam1's camera description differs"
moves=$(grep '"kind":"move"' record.jsonl | grep -c '"server_id":5')
[ "$moves" = 3 ] || fail "$moves camera moves to server 5, want 3"

for secret in secret-pass 'p:ss' flus-token-e2e login-token-e2e cam-pass-e2e; do
  if grep -qF -- "$secret" stdout stderr logs/*.log; then fail "secret $secret shown in output or logs"; fi
done

echo "end-to-end import: ok"
rm -rf "$work"
