#!/bin/sh
# Builds the playlist benchmark (release settings, own build folder) and
# runs it: time and peak resident memory to fetch a camera's first playlist
# over loopback and walk its entries, for 1 M and 10 M segments, against the
# body's size and a plain libcurl download of the same bytes. Arguments go
# to the benchmark: [segments ...] [-r repeats]. The 10 M case needs about
# 2 GiB of memory (the server's copy and the client's) and a minute.
set -e
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$src/build-bench-playlist}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target playlist_bench -j3 >/dev/null
exec "$build/bench/playlist/playlist_bench" "$@"
