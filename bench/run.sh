#!/bin/sh
# The tool's cost beside the floor (/bin/true) and the peer (git config).
# Each comparison runs its commands in turn, round after round, in one run
# (bench/alternate.cpp), and reports medians and their ratios to the first
# command as a Markdown table. ROUNDS sets the rounds (default 500).
set -eu
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-500}

if ! command -v git >/dev/null; then
  echo "bench: git is missing: apt-get install git" >&2
  exit 1
fi
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null
tool=$PWD/build/dev/bin/ncmtool
alternate=$PWD/build/dev/bin/alternate
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instances of 1, 1,000 and 100,000 databases, SAMPLE among them.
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
printf '[section]\n\tkey = 1\n' >"$work/peer.cfg"
sync
export DBCLIENT_INSTANCE="$work/one"

# $1: comparison; $2: time or memory; the rest: alternate's arguments.
compare() {
  title=$1
  what=$2
  shift 2
  "$alternate" "$rounds" "$@" | awk -v title="$title" -v what="$what" '
    {
      cmd = $0
      sub(/^[^ ]+ [^ ]+ /, "", cmd)
      value = what == "time" ? $1 : $2
      if (NR == 1) first = value
      if (what == "time")
        printf "| %s | `%s` | %.3f ms | %.2f |\n", title, cmd, value, value / first
      else
        printf "| %s | `%s` | %d KiB | %.2f |\n", title, cmd, value, value / first
    }' | sed "s#$work#\$W#g; s#$PWD/##g"
}

echo "Machine: $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "Rounds: $rounds; ratio: median over the first command's median; \$W: the temporary directory"
echo
echo "| comparison | command | median | ratio |"
echo "|---|---|---|---|"
compare "get" time -- /bin/true -- "$tool" -v SAMPLE -- git config --file "$work/peer.cfg" --get section.key
compare "set" time -- git config --file "$work/peer.cfg" section.key 0 -- "$tool" -u SAMPLE
compare "instance size" time \
  -- env DBCLIENT_INSTANCE="$work/one" "$tool" -v SAMPLE \
  -- env DBCLIENT_INSTANCE="$work/thousand" "$tool" -v SAMPLE \
  -- env DBCLIENT_INSTANCE="$work/hundredk" "$tool" -v SAMPLE
compare "peak memory" memory -- /bin/true -- "$tool" -v SAMPLE
