#!/bin/sh
# What each hardening flag and each start-up option costs or buys. Builds
# the tool in variants (all hardening; all but one feature, turned off
# explicitly; all plus one start-up option), installs each, and runs them
# round-robin with the floor program (built with all hardening). Prints each
# variant's median and its difference from the fully hardened tool as a
# share of the floor's median: for "no-X", minus what X costs.  ROUNDS (default 300), STARTUP: the start-up
# options the "all" variant keeps (default: none).
set -eu
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-300}
all="stackprotectorstrong;fortify;stackclash;branch;pie;relro;bindnow"
base_startup=${STARTUP:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# $1: variant; $2: hardening on; $3: hardening off; $4: start-up options
Variant() {
  build=$PWD/build/bench-flags/$1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    "-DNCMTOOL_HARDENING=$2" "-DNCMTOOL_HARDENING_OFF=$3" "-DNCMTOOL_STARTUP=$4" >/dev/null
  cmake --build "$build" >/dev/null
  cmake --install "$build" --prefix "$work/$1" --strip >/dev/null
  cmake --install "$build" --prefix "$work/$1" --strip --component bench >/dev/null
  commands="$commands -- $work/$1/bin/ncmtool -v SAMPLE"
}

commands=""
Variant all "$all" "" "$base_startup"
floor="$work/all/bin/floor -v SAMPLE"
for feature in $(echo "$all" | tr ';' ' '); do
  Variant "no-$feature" "$(echo "$all" | tr ';' '\n' | grep -vx "$feature" | paste -sd';')" "$feature" "$base_startup"
done
for option in noseparatecode relr noplt libos; do
  case ";$base_startup;" in *";$option;"*) continue ;; esac
  Variant "plus-$option" "$all" "" "${base_startup:+$base_startup;}$option"
done
Variant none "" "$all" "$base_startup"

mkdir "$work/inst"
printf '# the floor reads it.\nNCHAR_MAPPING = 1\n' >"$work/inst/SAMPLE.cfg"
export DBCLIENT_INSTANCE="$work/inst"
echo "Rounds: $rounds; start-up options of every variant: ${base_startup:-none}; cost: (variant - all) / floor"
echo
for variant in $(ls "$work" | grep -vx inst); do
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work/$variant/bin/ncmtool" -v SAMPLE 2>&1 >/dev/null |
    sed -n "s/.*Collected : */$variant /p"
done >"$work/instructions"
echo "| variant | wall | variant - all, % of the floor | peak RSS | minor faults | instructions |"
echo "|---|---|---|---|---|---|"
# shellcheck disable=SC2086 # the commands' words
"$PWD/build/bench-flags/all/bin/alternate" "$rounds" -- $floor $commands | awk -v work="$work/" '
  FILENAME != "-" { instructions[$1] = $2; next }
  {
    name = $5
    sub(work, "", name)
    sub("/bin/.*", "", name)
    if (name == "all" && $5 ~ /floor$/) { floor = $1; printf "| floor | %.3f ms | | %d KiB | %d | |\n", $1, $2, $4; next }
    if (name == "all") all = $1
    printf "| %s | %.3f ms | %+.1f%% | %d KiB | %d | %s |\n", name, $1, 100 * ($1 - all) / floor, $2, $4, instructions[name]
  }' "$work/instructions" -
