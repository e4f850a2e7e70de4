#!/bin/sh
# The built program holds every package's start-up values: a sample of their
# texts, at least one from each package, must be in the binary, and the
# program must start (all start-up code runs before the help text).
# Usage: package_values.sh <transfer binary>
set -u
bin=$1
[ -x "$bin" ] || { echo "not an executable: $bin"; exit 1; }

status=0
check() {
  if ! grep -q -a -F -e "$1" "$bin"; then
    echo "missing from $bin: $1"
    status=1
  fi
}

check "aac: invalid sampling frequency index"  # base errors
check "RTMP2MPEGTS"                           # base generators
check "MIVOCONN"                              # connection
check "mivo.connection: write channel full"
check "mivo.fake: a fake writer error"        # fake
check "cleanly"                               # bininfo
check "requested path is not a dir"           # basicfs
check "forbidden access"                      # auth
check "url auth backend: invalid query string"
check "the pattern has already been created"  # router
check "mivobits: fxxk"                        # mivobits
check "circular queue: fxxk"                  # circularqueue
check "IrapVcl22"                             # hevc
check "SEISuffix"
check "mivonet: fxxk"                         # mivonet
check "mivohttp: read http header failed"     # mivohttp
check "Public: DESCRIBE, ANNOUNCE, SETUP, PLAY, PAUSE, RECORD, TEARDOWN"  # rtsp
check "random buf of rtmp handshake gen by"   # rtmp
check "video/x-flv"                           # httpflv
check "video/mp2t"                            # httpts
check "tarv.gb28181: fxxk"                    # gb28181

out=$("$bin" -help 2>&1)
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "$bin -help ended with status $rc:"
  echo "$out"
  status=1
fi
exit $status
