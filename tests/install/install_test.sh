#!/bin/sh
# Installs the build into a temporary prefix and runs the installed tool,
# which must find the installed library (in the multiarch directory) by
# itself. (Under /usr, as packaged, the loader's own search finds it.)
set -eu
build=$1
multiarch=$2 # Debian's multiarch tuple, as CMake found it
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$dest/prefix" >/dev/null
for f in bin/ncmtool include/dbclient/dbclient.h share/man/man1/ncmtool.1.gz \
         share/man/man5/dbclient.5.gz share/bash-completion/completions/ncmtool \
         share/ncmtool/demo-instance/SAMPLE.cfg lib/$multiarch/libdbclient.so.1 \
         share/doc/ncmtool/copyright share/doc/libdbclient1/changelog.gz; do
  [ -e "$dest/prefix/$f" ] || fail "$f is not installed"
done
# The benchmark's floor is installed only when asked for by its component.
extra=$(find "$dest/prefix" -name '*floor*')
[ -z "$extra" ] || fail "a plain install holds the benchmark's files: $extra"

cp -R "$dest/prefix/share/ncmtool/demo-instance" "$dest/inst"
out=$(env -u LD_LIBRARY_PATH DBCLIENT_INSTANCE="$dest/inst" "$dest/prefix/bin/ncmtool" -v sample)
[ "$out" = '  Get DB Config. fields for the "sample" database:
    NCHAR_MAPPING  = 1' ] || fail "unexpected output of the installed tool: $out"
ldd "$dest/prefix/bin/ncmtool" | grep -q "libdbclient.so.1 => $dest/prefix/" ||
  fail "the installed tool does not load the installed library"

out=$(DBCLIENT_INSTANCE="$dest/inst" "$dest/prefix/bin/ncmtool" -u SAMPLE)
[ "$out" = '  Set DB Config. fields for the "SAMPLE" database:
    NCHAR_MAPPING  = 0' ] || fail "unexpected output of a set: $out"
grep -qx 'NCHAR_MAPPING = 0' "$dest/inst/SAMPLE.cfg" || fail "the set did not land"

# A new user's first report names this prefix's demo, also once the tree
# has moved elsewhere.
sh "$(dirname "$0")/first_run.sh" "$dest/prefix/bin/ncmtool" "$dest/prefix/share/ncmtool/demo-instance"
mv "$dest/prefix" "$dest/moved"
sh "$(dirname "$0")/first_run.sh" "$dest/moved/bin/ncmtool" "$dest/moved/share/ncmtool/demo-instance"
echo "install_test: installed tool runs against the installed demo instance"
