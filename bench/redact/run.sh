#!/bin/sh
# Builds the masking benchmark (release settings, own build folder) and runs
# it twice: first the cost of keeping one more secret and masking one line
# at 100, 1,000 and 10,000 kept secrets ("keep"), then the masking time of
# hostile texts. Arguments go to the second run: [repeats]. The 64 MiB
# texts take about 300 MiB of memory.
set -e
here=$(dirname "$0")
"$here/../build_and_run.sh" redact redact_bench keep
exec "$here/../build_and_run.sh" redact redact_bench "$@"
