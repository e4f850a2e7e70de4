# Shared by the end-to-end scripts (sourced, inside a private network
# namespace): starts the fake peers, writes a configuration file and runs
# `transfer` against them. Expects $transfer, $fake and $work to be set.
#
# The camera service listens on 127.0.0.1:18081, Flussonic on
# 127.0.0.1:18082 and the control API on 127.0.0.1:80. Cameras cam1..cam3 on
# two pages; the segments of cam2 answer 500.

fake_pid=
stop_fake_peers() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null
  wait 2>/dev/null
}

# start_fake_peers [fake_peers options...]: the extra options are added to
# the fake peers' command line.
start_fake_peers() {
  ip link set lo up
  "$fake" --telvora-port 18081 --flussonic-port 18082 --ctrl-port 80 \
    --record "$work/record.jsonl" --cameras 3 --failing-camera cam2 "$@" &
  fake_pid=$!
  for _ in $(seq 1 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/18081) 2>/dev/null &&
      (exec 3<>/dev/tcp/127.0.0.1/18082) 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "fake peers did not start"
  return 1
}

write_config() {
  cat >"$work/pelorn.conf.json" <<JSON
{
  "conf_version": "v0.3.3",
  "log": { "filename": "$work/logs/tarvserver.log" },
  "dvr": { "out_path": "$work/dvr", "idx_path": "$work/idx" }
}
JSON
}

# run_transfer [redirections...]: the import with the demo credentials, with
# -pcount $pcount (2 when unset), under prlimit --nofile=$open_files when
# that is set.
run_transfer() {
  local limit=()
  [ -n "${open_files:-}" ] && limit=(prlimit --nofile="$open_files")
  (cd "$work" && TELVORA_URL_GLOBAL=http://127.0.0.1:18081/api/v0/ timeout 300 "${limit[@]}" "$transfer" \
    -suser operator -spass secret-pass -flusid 77 -pcount "${pcount:-2}" -mserv 5 \
    -muser admin -mpass 'p:ss' -conf "$work/pelorn.conf.json")
}
