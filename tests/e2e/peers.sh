# Shared by the end-to-end scripts (sourced): runs the script in a private
# network namespace, starts the fake peers, writes a configuration file, runs
# `transfer` against them and reports a failed check. The functions after
# set_up_run expect the $transfer, $fake and $work that it sets.
#
# The camera service listens on 127.0.0.1:18081, Flussonic on
# 127.0.0.1:18082 and the control API on 127.0.0.1:80. Cameras cam1..cam3 on
# two pages; the segments of cam2 answer 500.

# set_up_run PREFIX "$@", for a script called as SCRIPT TRANSFER FAKE_PEERS:
# runs the script again, with "--inside" before its arguments, in a private
# network namespace, where 127.0.0.1:80 is free for the fake control API.
# There (first argument "--inside") it sets $transfer and $fake, makes $work,
# a new directory /tmp/PREFIX.XXXXXX, and has the fake peers stopped when
# the script ends. Ends the script with 77 (skipped) where namespaces cannot
# be made.
set_up_run() {
  local prefix=$1
  shift
  if [ "${1:-}" != "--inside" ]; then
    if ! unshare -n true 2>/dev/null; then
      echo "network namespaces are not available here; skipped"
      exit 77
    fi
    exec unshare -n "$0" --inside "$@"
  fi
  transfer=$2
  fake=$3
  work=$(mktemp -d "/tmp/$prefix.XXXXXX")
  trap stop_fake_peers EXIT
}

# fail MESSAGE: reports a failed check with the run's output and log, keeps
# the files and ends the script with 1.
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; tail -n 40 "$work/stdout" 2>/dev/null
  echo "--- stderr"; tail -n 20 "$work/stderr" 2>/dev/null
  echo "--- transfer.log"; tail -n 40 "$work/logs/transfer.log" 2>/dev/null
  echo "(files kept in $work)"
  exit 1
}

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
