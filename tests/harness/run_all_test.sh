#!/bin/sh
# tests/run-all.sh with a stand-in cmake whose workflows print ctest's
# closing lines: its last line sums every workflow, each workflow's own
# output is still shown, and any failure ends it with a non-zero status.
# Usage: run_all_test.sh RUN_ALL
set -u
run_all=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# RUN_ALL_<preset> is "TOTAL FAILED", or "broken" for a build that fails.
cat > "$work/bin/cmake" <<'STUB'
#!/bin/sh
eval "plan=\$RUN_ALL_$3"
echo "workflow $3 output"
if [ "$plan" = broken ]; then
  echo "ninja: build stopped: subcommand failed." >&2
  exit 1
fi
set -- $plan
echo "$(( ($1 - $2) * 100 / $1 ))% tests passed, $2 tests failed out of $1"
[ "$2" = 0 ] || exit 8
STUB
chmod +x "$work/bin/cmake"

failures=0
# dev, asan, mingw | last line | exit status zero?
while IFS='|' read -r dev asan mingw last ok; do
  out=$(PATH=$work/bin:$PATH RUN_ALL_dev=$dev RUN_ALL_asan=$asan RUN_ALL_mingw=$mingw sh "$run_all" 2>"$work/err")
  status=$?
  if grep -q '^run-all: missing' "$work/err"; then
    cat "$work/err"
    exit 77
  fi
  label="dev $dev, asan $asan, mingw $mingw"
  got=$(echo "$out" | tail -1)
  [ "$got" = "$last" ] || { echo "FAIL $label: last line '$got', wanted '$last'"; failures=$((failures + 1)); }
  case $ok,$status in
    yes,0 | no,[1-9]*) ;;
    *) echo "FAIL $label: exit status $status"; failures=$((failures + 1)) ;;
  esac
  for preset in dev asan mingw; do
    echo "$out" | grep -qx "workflow $preset output" ||
      { echo "FAIL $label: the $preset workflow's output is missing"; failures=$((failures + 1)); }
  done
done <<'CASES'
24 0|20 0|16 0|run-all: 60 passed, 0 failed|yes
24 0|20 3|16 0|run-all: 57 passed, 3 failed|no
24 1|20 0|16 2|run-all: 57 passed, 3 failed|no
broken|20 0|16 0|run-all: 36 passed, 1 failed|no
24 0|20 0|broken|run-all: 44 passed, 1 failed|no
CASES
[ $failures = 0 ] || exit 1
echo "run_all_test: ok"
