#!/bin/sh
# The tool's cost beside the floor (/bin/true) and the peer (git config),
# each comparison measured side by side in one hyperfine run. Prints medians
# and ratios as a Markdown table. RUNS sets the runs per command (500).
set -eu
cd "$(dirname "$0")/.."
runs=${RUNS:-500}

need() {
  command -v "$1" >/dev/null && return
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y --no-install-recommends "$2" >/dev/null
  else
    echo "bench: $1 is missing: apt-get install $2" >&2
    exit 1
  fi
}
need hyperfine hyperfine
need git git

cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null
tool=$PWD/build/dev/bin/ncmtool
maxrss=$PWD/build/dev/bin/maxrss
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
export DBCLIENT_INSTANCE="$work/one"

# Median and its ratio to the first command, from hyperfine's JSON.
report() {
  awk -v title="$1" '
    BEGIN { n = 0 }
    /"command":/ { sub(/^ *"command": "/, ""); sub(/",$/, ""); cmd[n] = $0 }
    /"median":/ { sub(/^ *"median": /, ""); sub(/,$/, ""); med[n++] = $0 }
    END {
      for (i = 0; i < n; i++)
        printf "| %s | `%s` | %.3f ms | %.2f |\n", title, cmd[i], med[i] * 1000, med[i] / med[0]
    }' "$2" | sed "s#$work#\$W#g; s#$PWD/##g"
}

bench() {
  title=$1
  shift
  hyperfine -N --warmup 50 --runs "$runs" --export-json "$work/out.json" "$@" >/dev/null 2>&1
  report "$title" "$work/out.json"
}

echo "Machine: $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "Runs per command: $runs; ratio: median over the first command's median; \$W: the temporary directory"
echo
echo "| comparison | command | median | ratio |"
echo "|---|---|---|---|"
bench "get" /bin/true "$tool -v SAMPLE" "git config --file $work/peer.cfg --get section.key"
bench "set" "git config --file $work/peer.cfg section.key 0" "$tool -u SAMPLE"
bench "instance size" \
  "env DBCLIENT_INSTANCE=$work/one $tool -v SAMPLE" \
  "env DBCLIENT_INSTANCE=$work/thousand $tool -v SAMPLE" \
  "env DBCLIENT_INSTANCE=$work/hundredk $tool -v SAMPLE"
true_kib=$("$maxrss" 101 /bin/true)
tool_kib=$("$maxrss" 101 "$tool" -v SAMPLE)
echo "| peak memory | \`/bin/true\` | $true_kib KiB | 1.00 |"
awk -v t="$true_kib" -v m="$tool_kib" -v c="build/dev/bin/ncmtool -v SAMPLE" \
  'BEGIN { printf "| peak memory | `%s` | %d KiB | %.2f |\n", c, m, m / t }'
