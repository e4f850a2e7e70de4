#!/usr/bin/env bash
# Builds `transfer` and runs it. With arguments it passes them to
# `transfer` as they are. With none it runs a demonstration import against
# fake peers (the camera service, a Flussonic server and the pelorn control
# API, tests/e2e/fake_peers.cpp) in a private network namespace, since real
# peers are not reachable here; that needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
echo "run.sh: building transfer in $root/build (the first build takes a few minutes)" >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target transfer fake_peers >/dev/null
bin="$root/build/app/transfer/transfer"

if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi
exec "$root/tests/e2e/demo.sh" "$bin" "$root/build/tests/e2e/fake_peers"
