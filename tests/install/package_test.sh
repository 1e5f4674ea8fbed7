#!/bin/sh
# Builds the packages (three debs on Linux, three zips for Windows), checks what
# each holds, and has lintian check the debs: not even a pedantic tag.
set -eu
build=$1
kind=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

# Every file in list $1 is in the package, as the end of one of its paths.
holds() {
  for f in $2; do
    echo "$1" | grep -q -- "$f\$" || fail "$f is missing from the package:
$1"
  done
}

cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
if [ "$kind" = zip ]; then
  # The tool alone never brings a client library: it would be loaded in
  # place of the installed client's.
  for entry in "ncmtool|ncmtool.exe ncmtool.txt dbclient.txt LICENSE.txt Modules/Ncmtool/Ncmtool.psd1 Modules/Ncmtool/Ncmtool.psm1 Modules/Ncmtool/Ncmtool.Format.ps1xml|DB2APP64 demo-instance" \
               "ncmtool-stand-in-client|DB2APP64.dll demo-instance/SAMPLE.cfg|ncmtool.exe Ncmtool.psm1" \
               "ncmtool-stand-in-client-dev|include/dbclient/dbclient.h lib/libDB2APP64.dll.a|ncmtool.exe ^DB2APP64.dll"; do
    name=${entry%%|*}
    rest=${entry#*|}
    zip=$out/$name-1.0.0-win64.zip
    [ -f "$zip" ] || fail "no $name ZIP: $(ls "$out")"
    list=$(cmake -E tar tf "$zip")
    holds "$list" "${rest%%|*}"
    for absent in ${rest#*|}; do
      ! echo "$list" | grep -q "$absent" || fail "$name holds $absent"
    done
    echo "package_test: $(basename "$zip") holds $(echo "$list" | wc -l) entries"
  done
  exit 0
fi

command -v lintian >/dev/null || fail "lintian is missing: apt-get install -y lintian"
multiarch=$3 # Debian's multiarch tuple, as CMake found it
arch=$(dpkg --print-architecture)
[ "$(ls "$out"/*.deb | wc -l)" = 3 ] || fail "not three packages: $(ls "$out")"
for package in ncmtool libdbclient1 libdbclient-dev; do
  deb=$out/${package}_1.0.0_$arch.deb
  [ -f "$deb" ] || fail "no $package package: $(ls "$out")"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb: package name"
  dpkg-deb -f "$deb" Description | sed -n 2p | grep -q . || fail "$package: no extended description"
  list=$(dpkg-deb -c "$deb" | awk '{print $6}')
  holds "$list" "./usr/share/doc/$package/copyright ./usr/share/doc/$package/changelog.gz"
  case $package in
    ncmtool)
      holds "$list" "./usr/bin/ncmtool ./usr/share/man/man1/ncmtool.1.gz ./usr/share/man/man5/dbclient.5.gz
                     ./usr/share/bash-completion/completions/ncmtool ./usr/share/ncmtool/demo-instance/SAMPLE.cfg
                     ./usr/share/ncmtool/demo-instance/LIVEDB.active ./usr/share/doc/ncmtool/README.Debian"
      dpkg-deb -f "$deb" Depends | grep -q "libdbclient1 (>= 1.0.0)" || fail "ncmtool does not depend on the library"
      ;;
    libdbclient1)
      holds "$list" "./usr/lib/$multiarch/libdbclient.so.1.0.0 ./usr/lib/$multiarch/libdbclient.so.1"
      dpkg-deb -I "$deb" shlibs | grep -qx "libdbclient 1 libdbclient1 (>= 1.0.0)" || fail "no shlibs entry"
      dpkg-deb -I "$deb" triggers | grep -qx "activate-noawait ldconfig" || fail "no ldconfig trigger"
      # The symbols file lists exactly what the library exports: -c4 fails
      # on any symbol added, lost or changed.
      dpkg-deb -e "$deb" "$out/control"
      [ -f "$out/control/symbols" ] || fail "libdbclient1 has no symbols file"
      dpkg-deb -x "$deb" "$out/tree"
      (cd "$out" && dpkg-gensymbols -c4 -v1.0.0 -plibdbclient1 -P"$out/tree" -I"$out/control/symbols" \
         -e"$out/tree/usr/lib/$multiarch/libdbclient.so.1.0.0" -O"$out/symbols.got") >&2 ||
        fail "the symbols file does not match the library's exports"
      rm -rf "$out/control" "$out/tree"
      ;;
    libdbclient-dev)
      holds "$list" "./usr/include/dbclient/dbclient.h ./usr/lib/$multiarch/libdbclient.so"
      dpkg-deb -f "$deb" Depends | grep -q "libdbclient1 (= 1.0.0)" || fail "the dev package does not pin the library"
      ;;
  esac
  # The C library it asks for is at least as new as its binaries need.
  dpkg-deb -x "$deb" "$out/tree"
  elves=$(find "$out/tree" -type f -exec sh -c 'file -b "$1" | grep -q ^ELF && echo "$1"' sh {} \;)
  needed=$(for f in $elves; do objdump -T "$f"; done | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
  if [ -n "$needed" ]; then
    declared=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
    dpkg --compare-versions "${declared:-0}" ge "$needed" ||
      fail "$package depends on libc6 ${declared:-without a version}, but its binaries need $needed"
  fi
  # Under /usr the loader finds the library by itself: a run path there
  # would only add a directory to search. Nor the compiler's notes.
  for f in $elves; do
    name=${f#"$out/tree"}
    ! readelf -d "$f" | grep -q '(R\(UN\)\{0,1\}PATH)' || fail "$name has a run path: $(readelf -d "$f" | grep PATH)"
    ! readelf -S "$f" | grep -q ' \.comment ' || fail "$name has a .comment section"
  done
  rm -rf "$out/tree"
  # Each file in exactly one package.
  echo "$list" | grep -v '/$' >> "$out/all-files"
  echo "package_test: $(basename "$deb") holds $(echo "$list" | wc -l) entries"
done
# The package's tool, unpacked with its library, names the package's demo
# to a new user (under /usr once installed).
dpkg-deb -x "$out/ncmtool_1.0.0_$arch.deb" "$out/tree"
dpkg-deb -x "$out/libdbclient1_1.0.0_$arch.deb" "$out/tree"
sh "$(dirname "$0")/first_run.sh" "$out/tree/usr/bin/ncmtool" "$out/tree/usr/share/ncmtool/demo-instance" \
  "$out/tree/usr/lib/$multiarch"
rm -rf "$out/tree"
duplicates=$(sort "$out/all-files" | uniq -d)
[ -z "$duplicates" ] || fail "files in more than one package: $duplicates"

# lintian at its most demanding, with its own exit status: any tag fails,
# down to pedantic and experimental ones, but those that the build's kind
# brings by design ($PACKAGE_TEST_SUPPRESS, a comma-separated list).
if ! lintian -EvIL +pedantic --fail-on error,warning,info,pedantic,experimental --tag-display-limit 0 \
       ${PACKAGE_TEST_SUPPRESS:+--suppress-tags "$PACKAGE_TEST_SUPPRESS"} "$out"/*.deb > "$out/lintian.txt" 2>&1; then
  grep -v '^N:' "$out/lintian.txt" >&2
  fail "lintian reports tags"
fi
echo "package_test: lintian -EvIL +pedantic: $(grep -c '^[EWIPX]:' "$out/lintian.txt" || true) tags on the three packages"
