#!/bin/bash
# The bash completion offers the options and the databases of the instance
# in use, alone and when bash-completion loads it on demand.
set -eu
completion=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "completion_test: $*" >&2; exit 1; }

# An instance at a long non-ASCII path with blanks, holding databases and
# entries that are not databases.
inst="$work/Ünïcode instance – $(printf 'x%.0s' $(seq 60))"
mkdir -p "$inst/DIR.cfg" "$work/home/dbclient"
for f in SAMPLE.cfg SAMPLE2.cfg LIVEDB.cfg LIVEDB.active lower.cfg 'BAD NAME.cfg' SAMPLE.cfg.0.new CON.cfg \
         A@#_1.cfg TOOLONGNAME_1234.cfg; do
  printf 'NCHAR_MAPPING = 1\n' > "$inst/$f"
done
ln -s SAMPLE.cfg "$inst/LINK.cfg"
printf 'NCHAR_MAPPING = 1\n' > "$work/home/dbclient/HOMEDB.cfg"

# What the completion offers for the words given, the last being completed.
offers() {
  (
    # shellcheck source=/dev/null
    . "$completion"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _ncmtool
    if ((${#COMPREPLY[@]})); then printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "; fi
  )
}

check() {
  expected=$1
  shift
  actual=$(offers "$@")
  [ "$actual" = "$expected" ] || fail "for [$*] offered [$actual], expected [$expected]"
}

export DBCLIENT_INSTANCE=$inst
check '-u -v ' ncmtool -
check '-u ' ncmtool -u
check 'A@#_1 LIVEDB SAMPLE SAMPLE2 ' ncmtool -v ''
check 'SAMPLE SAMPLE2 ' ncmtool -v sa
check 'LIVEDB ' ncmtool -uv L
check 'SAMPLE SAMPLE2 ' ncmtool S
check '-u -v ' ncmtool SAMPLE -
check '' ncmtool -v SAMPLE ''
check '' ncmtool -v -- -
check '' ncmtool -- -v S
check 'SAMPLE SAMPLE2 ' ncmtool -v -- S
check '' ncmtool -v NOPE
DBCLIENT_INSTANCE=$work/missing check '' ncmtool -v ''
DBCLIENT_INSTANCE='' HOME=$work/home check 'HOMEDB ' ncmtool -v ''
unset DBCLIENT_INSTANCE
HOME=$work/home check 'HOMEDB ' ncmtool -v ''

# Installed where bash-completion looks, it is loaded on first use.
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || fail "bash-completion is missing: apt-get install -y bash-completion"
mkdir -p "$work/share/bash-completion/completions"
cp "$completion" "$work/share/bash-completion/completions/ncmtool"
loaded=$(XDG_DATA_DIRS=$work/share BASH_COMPLETION_USER_DIR=$work/none bash --norc --noprofile -c '
  . '"$framework"'
  if declare -F _comp_load >/dev/null; then _comp_load ncmtool; else __load_completion ncmtool; fi
  complete -p ncmtool')
[ "$loaded" = "complete -F _ncmtool ncmtool" ] || fail "bash-completion did not load it: [$loaded]"
echo "completion_test: options and databases offered as expected; bash-completion loads it"
