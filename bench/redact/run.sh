#!/bin/sh
# Builds the masking benchmark (release settings, own build folder) and runs
# it. The argument goes to the benchmark: [repeats]. The 64 MiB texts take
# about 300 MiB of memory.
exec "$(dirname "$0")/../build_and_run.sh" redact redact_bench "$@"
