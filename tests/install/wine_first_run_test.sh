#!/bin/sh
# The README's line that runs the Windows build under wine, run as it stands
# in a wine prefix of its own, twice: the first run may add on standard
# error only lines of wine's own that the README shows, the second
# nothing; both print the demo's value.
# Usage: wine_first_run_test.sh README BUILD_DIR WINE
set -eu
readme=$1 build=$2 wine=$3
work=$(mktemp -d)
cleanup() {
  # wine's server outlives the tool and still writes in the prefix.
  [ ! -d "$work/prefix" ] || WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'wine_first_run: %s\n' "$*" >&2; exit 1; }

block() { sed -n "/^<!-- $1/,/^<!-- end of $1 -->\$/p" "$readme" | sed -n 's/^    //p'; }
line=$(block 'wine run')
[ -n "$line" ] || fail "no wine run found in $readme"
block 'wine first run' >"$work/documented"
[ -s "$work/documented" ] || fail "the README does not show what wine adds on its first run"

# The README's paths, relative to the source tree, lead to this build.
mkdir -p "$work/tree/build/windows" "$work/bin"
ln -s "$build/bin" "$work/tree/build/windows/bin"
cp -r "$build/demo-instance" "$work/tree/build/windows/demo-instance"
# `wine` as the README says it, whichever of Debian's wine programs this is.
ln -s "$wine" "$work/bin/wine"
export WINEPREFIX="$work/prefix" PATH="$work/bin:$PATH"
unset WINEDEBUG DBCLIENT_INSTANCE

expected='  Get DB Config. fields for the "SAMPLE" database:
    NCHAR_MAPPING  = 1'
for run in first later; do
  out=$(cd "$work/tree" && sh -c "$line" 2>"$work/err") || fail "the $run run failed: $out$(cat "$work/err")"
  [ "$out" = "$expected" ] || fail "the $run run printed: $out"
  # The README shows root's prefix; this run has its own.
  sed "s|$WINEPREFIX|/root/.wine|g" "$work/err" >"$work/$run"
done
[ ! -s "$work/later" ] || fail "a later run adds on standard error: $(cat "$work/later")"
# Where wine's 32-bit half is installed, a line may be missing; none may be new.
if grep -Fxvf "$work/documented" "$work/first" >"$work/new"; then
  fail "the first run adds on standard error what the README does not show:
$(cat "$work/new")"
fi
echo "wine_first_run: $(wc -l <"$work/first") lines of wine's own on the first run, all shown in the README; none later"
