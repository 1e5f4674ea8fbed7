#!/bin/sh
# The long forms of the reliability runs, with their figures, each bounded
# by SECONDS (default 600): each fuzz harness, random command lines against
# the sanitized tool, writers killed in batches, and concurrent changes.
# A line marks the start and end of each run; the exit status is 1 when any
# run failed, and the failed run's last output is shown.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
case $seconds in
  '' | *[!0-9]* | 0)
    echo "usage: tests/long-runs.sh [SECONDS]   (whole seconds per run, above 0)" >&2
    exit 2
    ;;
esac
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=

say() { echo "$(date +%H:%M:%S) $*"; }

# run NAME PATTERN COMMAND...: runs COMMAND with its output in a log, shows
# the log's lines matching PATTERN (the figures), and records a failure. A
# run that hangs is stopped well after its bound and counts as failed.
run() {
  name=$1
  pattern=$2
  shift 2
  say "start $name"
  began=$(date +%s)
  status=0
  case $1 in
    crash_batches) "$@" >"$logs/$name" 2>&1 || status=$? ;;
    *) timeout --kill-after=10 $((seconds * 2 + 120)) "$@" >"$logs/$name" 2>&1 || status=$? ;;
  esac
  grep -E "$pattern" "$logs/$name" | sed 's/^/    /' || true
  if [ "$status" = 0 ]; then
    say "end $name: passed in $(($(date +%s) - began)) s"
  else
    tail -n 40 "$logs/$name" | sed 's/^/    | /'
    say "end $name: FAILED with status $status"
    failed="$failed $name"
  fi
}

# Kills in batches until the time is up; one line with the sums.
crash_batches() {
  end=$(($(date +%s) + seconds))
  total=0 corrupted=0 mid=0 blocked=0 batches=0
  while [ "$(date +%s)" -lt "$end" ]; do
    line=$(timeout --kill-after=10 300 build/dev/bin/stress crash 100) || { echo "$line"; return 1; }
    set -- $(echo "$line" | sed 's/[a-z-]*=//g; s/^crash://')
    total=$((total + $1)) corrupted=$((corrupted + $3)) mid=$((mid + $4)) blocked=$((blocked + $5))
    batches=$((batches + 1))
  done
  echo "crash: kills=$total corrupted=$corrupted kills-mid-replace=$mid failed-next-sets=$blocked batches=$batches"
}

for preset in asan dev; do
  say "start build $preset"
  if ! { cmake --preset $preset && cmake --build --preset $preset; } >"$logs/build-$preset" 2>&1; then
    tail -n 40 "$logs/build-$preset"
    say "end build $preset: FAILED"
    exit 1
  fi
  say "end build $preset"
done

for harness in cfgtext names wrap; do
  mkdir -p build/asan/fuzz-corpus/$harness build/asan/fuzz-crashes
  run fuzz_$harness '^Done|ERROR|SUMMARY' \
    build/asan/bin/fuzz_$harness -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build/asan/fuzz-crashes/$harness- \
    build/asan/fuzz-corpus/$harness tests/fuzz/corpus/$harness
done
run cmdline_fuzz 'command lines|FAILED' \
  env NCMTOOL="$PWD/build/asan/bin/ncmtool" NCMTOOL_CMDLINE_RUNS=1000000000 NCMTOOL_CMDLINE_SECONDS="$seconds" \
  build/asan/bin/cmdline_fuzz_test
run stress_crash '^crash:' crash_batches
run stress_concurrency '^concurrency:' build/dev/bin/stress concurrency "$seconds"
run stress_careless '^careless:' build/dev/bin/stress careless "$seconds"

if [ -n "$failed" ]; then
  say "failed:$failed"
  exit 1
fi
say "all runs passed"
