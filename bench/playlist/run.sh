#!/bin/sh
# Builds the playlist benchmark (release settings, own build folder) and
# runs it: time and peak resident memory to fetch a camera's first playlist
# over loopback and walk its entries, for 1 M and 10 M segments, against the
# body's size and a plain libcurl download of the same bytes. Arguments go
# to the benchmark: [segments ...] [-r repeats]. The 10 M case needs about
# 2 GiB of memory (the server's copy and the client's) and a minute.
exec "$(dirname "$0")/../build_and_run.sh" playlist playlist_bench "$@"
