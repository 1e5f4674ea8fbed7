#!/bin/sh
# Checks of the Windows binaries as the loader sees them. OBJDUMP and NM:
# the cross binutils.
#   pe_test.sh imports FILE DLL...    imports from no DLL but those named
#   pe_test.sh exports FILE NAME...   exports exactly these names
#   pe_test.sh aslr-dep FILE...       high-entropy ASLR and DEP are on
#   pe_test.sh no-cxx-runtime FILE... nothing of the C++ runtime linked in
set -eu
fail() { echo "pe_test: $*" >&2; exit 1; }
mode=$1
shift
case $mode in
imports)
  file=$1
  shift
  "$OBJDUMP" -p "$file" | sed -n 's/.*DLL Name: //p' | while read -r dll; do
    allowed=no
    for a in "$@"; do [ "$dll" = "$a" ] && allowed=yes; done
    [ $allowed = yes ] || fail "$file imports from $dll; allowed: $*"
  done
  ;;
exports)
  file=$1
  shift
  got=$("$OBJDUMP" -p "$file" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "$file exports: $got; expected: $want"
  ;;
aslr-dep)
  for file in "$@"; do
    for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
      "$OBJDUMP" -p "$file" | grep -qw $flag || fail "$file lacks $flag"
    done
  done
  ;;
no-cxx-runtime)
  for file in "$@"; do
    found=$("$NM" "$file" | grep -E '__gxx_personality|__cxa_|_Unwind_|_ZNSt|_ZSt' | head -3)
    [ -z "$found" ] || fail "$file has C++ runtime code: $found"
  done
  ;;
*)
  fail "unknown check $mode"
  ;;
esac
echo "pe_test: $mode: ok"
