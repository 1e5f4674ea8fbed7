#!/bin/sh
# A new user's first run of an installed tool: no instance yet. The report
# must name the demo instance that this installation holds, by a command
# that works when run as it is printed; the copy is then read.
# Usage: first_run.sh TOOL DEMO [LIBRARY_DIR]
#   DEMO: where this installation put the demo instance
#   LIBRARY_DIR: for a tree unpacked from the package, where its library is
set -eu
tool=$1
demo=$(realpath "$2")
libdir=${3:-}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fail() { echo "first_run: $*" >&2; exit 1; }

run() {
  if [ -n "$libdir" ]; then
    env -u DBCLIENT_INSTANCE HOME="$home" LD_LIBRARY_PATH="$libdir" "$tool" "$@"
  else
    env -u DBCLIENT_INSTANCE -u LD_LIBRARY_PATH HOME="$home" "$tool" "$@"
  fi
}

report=$(run -v SAMPLE) && fail "a run without an instance succeeded: $report"
# The command follows its lead-in on lines of its own: on one line, to be
# copied whole, wherever it fits in the report's 80 columns.
expected="cp -r $demo \"$home/dbclient\""
command=$(printf '%s\n' "$report" | sed -n '/^To copy the demo instance there:$/,/^Or set /p' | sed '1d;$d')
[ -n "$command" ] || fail "the report names no command to copy the demo on lines of its own:
$report"
if [ ${#expected} -le 80 ] && [ "$command" != "$expected" ]; then
  [ "$(printf '%s\n' "$command" | tr '\n' ' ' | sed 's/ $//')" = "$expected" ] &&
    fail "the command that fits on a line is cut: $command"
fi
command=$(printf '%s\n' "$command" | tr '\n' ' ' | sed 's/ $//')
[ "$command" = "$expected" ] ||
  fail "the report names another demo instance than this installation's ($demo): $command"
(cd "$home" && sh -c "$command") || fail "the printed command failed: $command"
out=$(run -v SAMPLE) || fail "the copy cannot be read: $out"
[ "$out" = '  Get DB Config. fields for the "SAMPLE" database:
    NCHAR_MAPPING  = 1' ] || fail "unexpected output from the copy: $out"
echo "first_run: $command, then the copy reads"
