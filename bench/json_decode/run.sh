#!/bin/sh
# Builds the JSON decoding benchmark (release settings, own build folder)
# and runs it. Arguments go to the benchmark: [members [repeats]].
exec "$(dirname "$0")/../build_and_run.sh" json_decode json_decode_bench "$@"
