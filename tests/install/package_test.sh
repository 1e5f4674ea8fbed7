#!/bin/sh
# Builds the package (deb on Linux, zip for Windows) and checks its files.
set -eu
build=$1
kind=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
if [ "$kind" = deb ]; then
  deb=$(ls "$out"/*.deb)
  list=$(dpkg-deb -c "$deb" | awk '{print $6}')
  expected="./usr/bin/ncmtool ./usr/include/dbclient/dbclient.h ./usr/share/man/man1/ncmtool.1.gz
            ./usr/share/ncmtool/demo-instance/SAMPLE.cfg ./usr/lib/libdbclient.so.1.0.0"
  [ "$(dpkg-deb -f "$deb" Package)" = ncmtool ] || fail "package name"
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on libc6"
else
  zip=$(ls "$out"/*.zip)
  list=$(cmake -E tar tf "$zip")
  expected="ncmtool.exe DB2APP64.dll ncmtool.txt"
fi
for f in $expected; do
  echo "$list" | grep -q -- "$f\$" || fail "$f is missing from the package:
$list"
done
echo "package_test: $(basename "$out"/*.$kind) holds $(echo "$list" | wc -l) entries"
