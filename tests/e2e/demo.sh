#!/usr/bin/env bash
# A demonstration import: `transfer` against the fake peers in a private
# network namespace (peers.sh), with its output on the terminal and its files
# left in a directory below /tmp.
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

work=$(mktemp -d /tmp/transfer-demo.XXXXXX)
. "$(dirname "$0")/peers.sh"
trap stop_fake_peers EXIT

start_fake_peers || exit 1
write_config
run_transfer
status=$?
echo
echo "transfer ended with status $status; its files are in $work:"
for idx in "$work"/idx/*/db.sqlite; do
  cam=$(basename "$(dirname "$idx")")
  echo "  $cam: $(sqlite3 "$idx" 'select count(*) from segments;') segments in" \
    "$(cd "$work/dvr/$cam" && find . -name '*.ts' | sort | tr '\n' ' ')"
done
echo "  logs: $(cd "$work" && ls logs | tr '\n' ' ')"
exit "$status"
