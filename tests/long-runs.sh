#!/bin/sh
# The long forms of the reliability runs, with their figures: each fuzz
# harness for SECONDS (default 600), 20,000 random command lines against the
# sanitized tool, 10,000 kills, and a minute of concurrent changes.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
cmake --preset asan >/dev/null
cmake --build --preset asan
cmake --preset dev >/dev/null
cmake --build --preset dev
for harness in cfgtext names wrap; do
  mkdir -p build/asan/fuzz-corpus/$harness build/asan/fuzz-crashes
  build/asan/bin/fuzz_$harness -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build/asan/fuzz-crashes/$harness- \
    build/asan/fuzz-corpus/$harness tests/fuzz/corpus/$harness 2>&1 |
    grep -E '^Done|ERROR|SUMMARY' | sed "s/^/fuzz_$harness: /"
done
NCMTOOL=$PWD/build/asan/bin/ncmtool NCMTOOL_CMDLINE_RUNS=20000 build/asan/bin/cmdline_fuzz_test | grep -E 'command lines|FAILED'
build/dev/bin/stress crash 10000
build/dev/bin/stress concurrency 60
