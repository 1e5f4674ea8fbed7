#!/bin/sh
# Checks of the built binaries as the loader sees them.
#   elf_test.sh needed FILE ALLOWED...      needs no library but those named
#   elf_test.sh exports FILE NAME...        exports exactly these symbols
#   elf_test.sh runpath FILE PATH           run path exactly PATH
#   elf_test.sh installed-runpath BUILD PREFIX FILE PATH
#       after installing BUILD for PREFIX into a temporary DESTDIR, FILE
#       (relative to PREFIX) has run path exactly PATH (empty: none)
#   elf_test.sh initializers FILE REF [ALLOWED...]
#       .init_array calls nothing but what it calls in REF (a plain C build
#       by the same toolchain) and the functions named
#   elf_test.sh objects-initializers OBJECT...   no object has .init_array
#   elf_test.sh hardening CC [OPTIONS] FILE...   hardening-check passes
set -eu
fail() { echo "elf_test: $*" >&2; exit 1; }
mode=$1
shift

InitCalls() {
  # Each 8-byte entry of .init_array, little-endian, as the symbol there.
  objdump -s -j .init_array "$1" 2>/dev/null | awk '
    /^ [0-9a-f]+ / { for (i = 2; i <= 5 && length($i) == 8 && $i ~ /^[0-9a-f]+$/; i++) words = words $i }
    END {
      for (p = 1; p + 15 <= length(words); p += 16) {
        address = ""
        for (b = 15; b >= 1; b -= 2) address = address substr(words, p + b - 1, 2)
        print address
      }
    }' | while read -r address; do
    # Compared as text: "0000000000000e70" would read as the number 0.
    name=$(nm "$1" | awk -v a="$address" '"x" $1 == "x" a && ($2 == "t" || $2 == "T") { print $3; exit }')
    echo "${name:-0x$address}"
  done
}

case $mode in
needed)
  file=$1
  shift
  readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r lib; do
    allowed=no
    for a in "$@"; do [ "$lib" = "$a" ] && allowed=yes; done
    [ $allowed = yes ] || fail "$file needs $lib; allowed: $*"
  done
  ;;
exports)
  file=$1
  shift
  got=$(nm -D --defined-only "$file" | awk '{ print $3 }' | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "$file exports: $got; expected: $want"
  ;;
runpath)
  got=$(readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [ "$got" = "$2" ] || fail "$1 has run path '$got', expected '$2'"
  ;;
installed-runpath)
  dest=$(mktemp -d)
  trap 'rm -rf "$dest"' EXIT
  DESTDIR=$dest "${CMAKE_COMMAND:-cmake}" --install "$1" --prefix "$2" >/dev/null
  got=$(readelf -d "$dest$2/$3" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [ "$got" = "$4" ] || fail "$3 installed under $2 has run path '$got', expected '$4'"
  ;;
initializers)
  file=$1
  reference=$2
  shift 2
  allowed="$(InitCalls "$reference") $*"
  [ -n "$(InitCalls "$reference")" ] || fail "no .init_array entries read from $reference"
  for call in $(InitCalls "$file"); do
    case " $allowed " in
    *" $call "*) ;;
    *) fail "$file has a static initialiser: $call (allowed: $allowed)" ;;
    esac
  done
  ;;
objects-initializers)
  for object in "$@"; do
    ! readelf -S "$object" | grep -q '\.init_array' || fail "$object has a static initialiser"
  done
  ;;
hardening)
  if ! command -v hardening-check >/dev/null; then
    echo "elf_test: hardening-check is not installed (apt-get install -y devscripts)"
    exit 77
  fi
  cc=$1
  shift
  # A program is marked as protected only when every object linked into it
  # is; where the C library's start files are not, this toolchain cannot
  # mark any program, so the check becomes: our code has the landing pads.
  start=$("$cc" -print-file-name=Scrt1.o)
  if ! readelf -n "$start" | grep -q 'x86 feature: IBT'; then
    for file in "$@"; do
      case $file in -*) continue ;; esac
      objdump -d "$file" | grep -q endbr64 || fail "$file has no control-flow protection (endbr64)"
    done
    echo "elf_test: $start is not marked for IBT/SHSTK, so no program is; checked endbr64 instead"
    set -- --nocfprotection "$@"
  fi
  hardening-check "$@" || fail "hardening-check failed"
  ;;
*)
  fail "unknown check $mode"
  ;;
esac
echo "elf_test: $mode: ok"
