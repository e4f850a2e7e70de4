#!/usr/bin/env bash
# A demonstration import: `transfer` against the fake peers in a private
# network namespace (peers.sh), with its output on the terminal, a summary of
# what each camera got at the end, and its files left in a directory below
# /tmp.
#
#   demo.sh TRANSFER FAKE_PEERS
set -uo pipefail

if [ "${1:-}" != "--inside" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "the demonstration needs network namespaces (run it as root)" >&2
    exit 1
  fi
  exec unshare -n "$0" --inside "$@"
fi
shift
transfer=$1
fake=$2

# Each segment is answered after this many milliseconds: the 180 segments
# of a camera then take more than 10 seconds, long enough for a progress
# line, which comes 10 seconds after the last one.
segment_delay_ms=60

work=$(mktemp -d /tmp/transfer-demo.XXXXXX)
. "$(dirname "$0")/peers.sh"
trap stop_fake_peers EXIT

# A complete pelorn configuration, every key given, as a pelorn host has it.
# The import reads log.* and dvr.out_path / dvr.idx_path; the rest belongs to
# the pelorn server and is only loaded and checked.
write_demo_config() {
  cat >"$work/pelorn.conf.json" <<JSON
{
  "conf_version": "v0.3.3",
  "server_auth": { "login": "admin", "password": "demo-server-pass", "allowed_ips": ["127.0.0.1"] },
  "auth_backends": [ { "name": "orvik", "type": "url", "url": "http://127.0.0.1:8090/auth", "allowed_ips": [] } ],
  "task_workers": 3,
  "rtmp": { "enable": true, "addr": ":1935", "gop_num": 1, "merge_write_size": 0,
            "add_dummy_audio_enable": false, "add_dummy_audio_wait_audio_ms": 150 },
  "default_http": { "http_domain": "", "http_listen_addr": ":8080", "enable_https": false,
                    "https_listen_addr": ":4433", "https_cert_file": "", "https_key_file": "" },
  "httpflv": { "enable": true, "gop_num": 1 },
  "hls": { "enable": true, "use_memory_as_disk_flag": true, "out_path": "$work/hls",
           "fragment_duration_ms": 3000, "fragment_num": 6, "delete_threshold": 6, "cleanup_mode": 1 },
  "httpts": { "enable": true, "gop_num": 1 },
  "rtsp": { "enable": true, "addr": ":5544", "out_wait_key_frame_flag": true,
            "auth_enable": false, "auth_method": 1, "username": "", "password": "" },
  "record": { "enable_flv": false, "flv_out_path": "$work/record/flv",
              "enable_mpegts": false, "mpegts_out_path": "$work/record/mpegts" },
  "dvr": { "enable": true, "out_path": "$work/dvr", "disk_usage_pct": 90, "idx_path": "$work/idx" },
  "replication": { "addr": "127.0.0.1:8086", "token": "demo-cluster-token" },
  "server_id": "pelorn-demo",
  "http_notify": { "enable": false, "update_interval_sec": 5,
                   "on_server_start": "", "on_update": "", "on_pub_start": "", "on_pub_stop": "",
                   "on_sub_start": "", "on_sub_stop": "", "on_relay_pull_start": "", "on_relay_pull_stop": "",
                   "on_rtmp_connect": "", "on_hls_make_ts": "" },
  "pprof": { "enable": false, "addr": ":8084" },
  "log": { "level": "debug", "filename": "$work/logs/tarvserver.log", "log_format": "console",
           "is_to_stdout": true, "file_max_size": 100, "max_backups": 30, "short_file_flag": true,
           "timestamp_flag": true, "timestamp_with_ms_flag": true, "level_flag": true,
           "assert_behavior": "error" },
  "debug": { "log_group_interval_sec": 30, "log_group_max_group_num": 10, "log_group_max_sub_num_per_group": 10 },
  "storage_path": "$work/storage"
}
JSON
}

echo "Demonstration import in a private network namespace, against fake peers:"
echo "  the camera service (Telvora) at 127.0.0.1:18081, a Flussonic server at"
echo "  127.0.0.1:18082 and the pelorn control API at 127.0.0.1:80; three cameras"
echo "  cam1..cam3 of 180 archive segments each, every segment answered after"
echo "  ${segment_delay_ms} ms, so that the import shows its progress lines."
echo "  The configuration is $work/pelorn.conf.json."
echo

start_fake_peers --segment-delay-ms "$segment_delay_ms" || exit 1
write_demo_config
run_transfer
status=$?

# rows DB SQL: the answer of SQL in DB, or 0 where there is no index.
rows() {
  if [ -f "$1" ]; then sqlite3 "$1" "$2"; else echo 0; fi
}

# names KIND: the cameras of the record lines of KIND, in the order received.
names() {
  grep "\"kind\":\"$1\"" "$work/record.jsonl" 2>/dev/null |
    sed -n -e 's/.*\\"stream_name\\":\\"\([^\\]*\)\\".*/\1/p' -e 's/.*"number":"\([^"]*\)".*/\1/p' |
    paste -sd ' ' -
}

row() { printf '  %-7s %8s  %-40s %10s  %-17s %s\n' "$@"; }

echo
echo "transfer ended with status $status. What each camera got (files in $work):"
row camera segments "hour files in dvr/CAMERA/" "index rows" "created on pelorn" "moved in Telvora"
for dir in "$work"/dvr/*/; do
  cam=$(basename "$dir")
  hours=$(cd "$dir" && find . -name '*.ts' | sed 's|^\./||' | sort -V | paste -sd ' ' -)
  # The fake Flussonic writes "CAMERA:SEGMENT-NAME" into each segment's
  # packets, so the segments are counted from the hour files themselves.
  segments=0
  [ -n "$hours" ] && segments=$(cd "$dir" && cat $hours | grep -aoE "$cam:seg-[0-9/]+-[0-9]+\.ts" | sort -u | wc -l)
  files=$(echo $hours | wc -w)
  [ -n "$hours" ] && files="$files ($hours)"
  index=$(rows "$work/idx/$cam/db.sqlite" 'select count(*) from segments;')
  created=no
  grep '"kind":"ctrl"' "$work/record.jsonl" 2>/dev/null | grep -qF "\\\"stream_name\\\":\\\"$cam\\\"" && created=yes
  moved=$(grep '"kind":"move"' "$work/record.jsonl" 2>/dev/null | grep -F "\"number\":\"$cam\"" |
    sed -n 's/.*"server_id":\([0-9-]*\).*/to server \1/p' | head -n 1)
  row "$cam" "$segments" "$files" "$index" "$created" "${moved:-no}"
done
creations=$(names ctrl)
moves=$(names move)
echo "The pelorn control API (127.0.0.1:80) received $(echo $creations | wc -w) camera creations: $creations."
echo "The camera service (127.0.0.1:18081) received $(echo $moves | wc -w) camera moves: $moves."
echo "cam2's ERROR line (\"import cam: ... status code is not equal to 200\") is staged on purpose:"
echo "  the fake Flussonic answers 500 for its segments, to show that a camera whose"
echo "  archive cannot be read is logged and ends alone, while the others go on; it"
echo "  is still created on the pelorn server and moved, with no archive."
echo "Logs: $(cd "$work/logs" 2>/dev/null && ls | sed "s|^|$work/logs/|" | tr '\n' ' ')"
exit "$status"
