#!/usr/bin/env bash
# Builds `transfer` and runs it. With no arguments it runs a demonstration in
# a fresh directory below /tmp, with a small configuration file and demo
# credentials; with arguments it passes them to `transfer` as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target transfer >/dev/null
bin="$root/build/app/transfer/transfer"

if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi

demo=$(mktemp -d /tmp/transfer-demo.XXXXXX)
cat > "$demo/pelorn.conf.json" <<'JSON'
{
  "conf_version": "v0.3.3",
  "log": { "filename": "./logs/tarvserver.log", "level": "debug" },
  "dvr": { "out_path": "./dvr", "idx_path": "./dvr_idx" }
}
JSON
cd "$demo"
set +e
"$bin" -suser demo -spass demo -flusid 1 -muser admin -mpass admin -conf "$demo/pelorn.conf.json"
status=$?
set -e
echo "transfer ended with status $status; its files are in $demo"
ls -R "$demo/logs"
exit $status
