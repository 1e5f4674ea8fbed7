#!/bin/sh
# Links planted in a Windows instance lead nowhere: nothing outside the
# instance is changed, made or removed. wine cannot make Windows links and
# shows Unix ones as plain files, so the links here are Unix links made from
# outside wine; the tool must stay harmless even where it cannot see them.
# Usage: windows_links_test.sh EMULATOR NCMTOOL_EXE
set -u
emulator=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir inst outside
for name in SAMPLE OTHER THIRD FOURTH; do
    printf 'NCHAR_MAPPING = 1\n' > inst/$name.cfg
done
printf 'precious\n' > outside/victim
printf 'precious too\n' > outside/victim2
printf 'NCHAR_MAPPING = 3\n' > outside/LINKED.cfg
ln -s ../outside/victim inst/SAMPLE.cfg.new      # the temporary file's usual name
ln -s ../outside/made inst/OTHER.lock            # a lock that does not exist yet
ln -s ../outside/victim2 inst/THIRD.lock         # a lock that exists
ln -s ../outside/LINKED.cfg inst/LINKED.cfg      # the configuration file itself
printf 'NCHAR_MAP' > inst/FOURTH.cfg.new         # a crashed writer's leftover
before=$(ls -l --time-style=+ outside; cat outside/*)

failures=0
check() { # label, wanted, got
    if [ "$2" != "$3" ]; then
        printf 'FAIL %s\n  wanted: %s\n  got:    %s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}
run() { # option name: prints the SQLCODE line, or the value line
    DBCLIENT_INSTANCE=inst WINEDEBUG=-all "$emulator" "$tool" "$1" "$2" | grep -E '^SQLCODE|NCHAR_MAPPING  =' | tr -s ' ' | sed 's/^ //'
}

check "set past a link at the temporary name" "NCHAR_MAPPING = 0" "$(run -u SAMPLE)"
check "set with a link at a missing lock" "SQLCODE = -1006" "$(run -u OTHER)"
check "set with a link at an existing lock" "SQLCODE = -1006" "$(run -u THIRD)"
check "set through a link" "SQLCODE = -1006" "$(run -u LINKED)"
check "get through a link" "SQLCODE = -1006" "$(run -v LINKED)"
check "set after a crashed writer" "NCHAR_MAPPING = 0" "$(run -u FOURTH)"
check "nothing outside changed, made or removed" "$before" "$(ls -l --time-style=+ outside; cat outside/*)"
check "refused sets changed nothing" "NCHAR_MAPPING = 1 NCHAR_MAPPING = 1" "$(cat inst/OTHER.cfg inst/THIRD.cfg | tr '\n' ' ' | sed 's/ $//')"
check "the crashed writer's leftover is gone" "" "$(ls inst | grep FOURTH.cfg.new)"
check "links are left as they were" "4" "$(find inst -type l | wc -l | tr -d ' ')"
[ "$failures" -eq 0 ] && echo "links: 6 runs, nothing outside touched"
exit "$failures"
