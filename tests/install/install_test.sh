#!/bin/sh
# Installs the build into a temporary DESTDIR and runs the installed tool,
# which must find the installed library (in the multiarch directory) by
# itself.
set -eu
build=$1
multiarch=$2 # Debian's multiarch tuple, as CMake found it
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/ncmtool usr/include/dbclient/dbclient.h usr/share/man/man1/ncmtool.1.gz \
         usr/share/man/man5/dbclient.5.gz usr/share/bash-completion/completions/ncmtool \
         usr/share/ncmtool/demo-instance/SAMPLE.cfg usr/lib/$multiarch/libdbclient.so.1 \
         usr/share/doc/ncmtool/copyright usr/share/doc/libdbclient1/changelog.gz; do
  [ -e "$dest/$f" ] || fail "$f is not installed"
done

cp -R "$dest/usr/share/ncmtool/demo-instance" "$dest/inst"
out=$(env -u LD_LIBRARY_PATH DBCLIENT_INSTANCE="$dest/inst" "$dest/usr/bin/ncmtool" -v sample)
[ "$out" = '  Get DB Config. fields for the "sample" database:
    NCHAR_MAPPING  = 1' ] || fail "unexpected output of the installed tool: $out"
ldd "$dest/usr/bin/ncmtool" | grep -q "libdbclient.so.1 => $dest/usr/" ||
  fail "the installed tool does not load the installed library"

out=$(DBCLIENT_INSTANCE="$dest/inst" "$dest/usr/bin/ncmtool" -u SAMPLE)
[ "$out" = '  Set DB Config. fields for the "SAMPLE" database:
    NCHAR_MAPPING  = 0' ] || fail "unexpected output of a set: $out"
grep -qx 'NCHAR_MAPPING = 0' "$dest/inst/SAMPLE.cfg" || fail "the set did not land"
echo "install_test: installed tool runs against the installed demo instance"
