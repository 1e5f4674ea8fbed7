#!/bin/sh
# The tool's cost beside its floor and its peer, in one run. Builds the tool
# and the floor (bench/floor: a program and a small library that read the
# file, or set it with the store's durable protocol) with the same compiler
# and flags, installs both into a temporary prefix, and runs all commands in
# turn, round after round in a shuffled order (bench/alternate.cpp), so that machine noise falls
# on all of them alike. Prints medians and their ratios as Markdown tables,
# and instruction counts from callgrind when valgrind is installed.
#   ROUNDS       rounds (default 500)
#   BENCH_CMAKE  extra configure arguments, e.g. -DNCMTOOL_STARTUP=
#   INSTANCE_SIZES=1  also compare instances of 1, 1,000 and 100,000 databases
set -eu
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-500}
build=$PWD/build/bench

if ! command -v git >/dev/null; then
  echo "bench: git is missing: apt-get install -y git" >&2
  exit 1
fi
# shellcheck disable=SC2086 # BENCH_CMAKE is a list of arguments
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF ${BENCH_CMAKE:-} >/dev/null
cmake --build "$build" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
cmake --install "$build" --prefix "$prefix" --strip --component bench >/dev/null
tool=$prefix/bin/ncmtool
floor=$prefix/bin/floor
alternate=$build/bin/alternate

# A 40-byte database, and the same key for git.
mkdir "$work/inst"
printf '# the floor reads it.\nNCHAR_MAPPING = 1\n' >"$work/inst/SAMPLE.cfg"
printf '[section]\n\tkey = 1\n' >"$work/peer.cfg"
export DBCLIENT_INSTANCE="$work/inst"
for check in "$tool -v SAMPLE" "$floor -v SAMPLE"; do
  [ "$($check)" = "$("$tool" -v SAMPLE)" ] || { echo "bench: $check prints other lines than the tool" >&2; exit 1; }
done
sync

Show() { sed "s#$work#\$W#g; s#$PWD/##g"; }

echo "Machine: $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "Compiler: $("$cc" --version | head -1); $(sed -n 's/^\(NCMTOOL_[A-Z_]*\):STRING=/\1=/p' "$build/CMakeCache.txt" | tr '\n' ' ')"
echo "Rounds: $rounds, all commands in turn; medians; ratio: to the floor of the same operation; \$W: the temporary directory"
echo
"$alternate" "$rounds" \
  -- "$floor" -v SAMPLE -- "$tool" -v SAMPLE -- git config --file "$work/peer.cfg" --get section.key \
  -- "$floor" -u SAMPLE -- "$tool" -u SAMPLE -- git config --file "$work/peer.cfg" section.key 0 >"$work/times"

if command -v valgrind >/dev/null; then
  # Instructions: total, and those in the dynamic loader.
  while read -r _ _ _ _ cmd; do
    # shellcheck disable=SC2086 # the command's words
    valgrind --tool=callgrind --callgrind-out-file="$work/cg" $cmd >/dev/null 2>"$work/cg.err" || true
    total=$(sed -n 's/.*Collected : *//p' "$work/cg.err")
    loader=$(callgrind_annotate --threshold=100 "$work/cg" 2>/dev/null |
      awk '/ld-linux/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
    echo "$total $loader"
  done <"$work/times" >"$work/instructions"
else
  awk '{ print "- -" }' "$work/times" >"$work/instructions"
fi

echo "| command | wall | ratio | CPU | ratio | peak RSS | ratio | minor faults | instructions | in the loader |"
echo "|---|---|---|---|---|---|---|---|---|---|"
paste -d' ' "$work/instructions" "$work/times" | awk '
  {
    ins = $1; ld = $2; wall = $3; rss = $4; cpu = $5; flt = $6
    cmd = $7
    for (i = 8; i <= NF; i++) cmd = cmd " " $i
    if (NR == 1 || NR == 4) { w0 = wall; r0 = rss; c0 = cpu }
    printf "| `%s` | %.3f ms | %.3f | %.3f ms | %.2f | %d KiB | %.2f | %d | %s | %s |\n",
      cmd, wall, wall / w0, cpu, cpu / c0, rss, rss / r0, flt, ins, ld
    w[NR] = wall; r[NR] = rss
  }
  END {
    printf "\n- get: ncmtool -v is %.3f times the floor in wall time, %.2f times its peak memory, %.2f times git config --get\n",
      w[2] / w[1], r[2] / r[1], w[2] / w[3]
    printf "- set: ncmtool -u is %.3f times the durable writer in wall time, %.2f times git config\n",
      w[5] / w[4], w[5] / w[6]
  }' | Show

if [ "${INSTANCE_SIZES:-0}" = 1 ]; then
  instance() {
    mkdir "$work/$1"
    i=1
    while [ "$i" -lt "$2" ]; do
      printf 'NCHAR_MAPPING = 1\n' >"$work/$1/DB$i.cfg"
      i=$((i + 1))
    done
    printf 'NCHAR_MAPPING = 1\n' >"$work/$1/SAMPLE.cfg"
  }
  instance one 1
  instance thousand 1000
  instance hundredk 100000
  sync
  echo
  echo "| instance size | wall | ratio |"
  echo "|---|---|---|"
  "$alternate" "$rounds" \
    -- env DBCLIENT_INSTANCE="$work/one" "$tool" -v SAMPLE \
    -- env DBCLIENT_INSTANCE="$work/thousand" "$tool" -v SAMPLE \
    -- env DBCLIENT_INSTANCE="$work/hundredk" "$tool" -v SAMPLE |
    awk '{ cmd = $5; for (i = 6; i <= NF; i++) cmd = cmd " " $i; if (NR == 1) first = $1
           printf "| `%s` | %.3f ms | %.3f |\n", cmd, $1, $1 / first }' | Show
fi
