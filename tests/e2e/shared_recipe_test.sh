#!/bin/sh
# The README's shared-instance recipe, run as it stands, as root, in a
# mount namespace of its own (private /etc, /usr/share and /srv, so the
# machine's accounts and files are untouched); then two members take turns
# on a database that root made.
# Usage: shared_recipe_test.sh README TOOL LIBRARY DEMO_DIR
set -eu
readme=$1 tool=$2 library=$3 demo=$4
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 77; fi
if ! unshare -m true 2>/dev/null; then echo "skipped: no mount namespaces"; exit 77; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
sed -n '/^<!-- shared-instance recipe/,/^<!-- end of recipe -->$/p' "$readme" | sed -n 's/^    //p' >"$work/recipe.sh"
if [ ! -s "$work/recipe.sh" ]; then echo "no recipe found in $readme"; exit 1; fi
mkdir "$work/bin"
cp "$tool" "$library" "$work/bin/"
chmod 755 "$work/bin" "$work/bin/"*
export work demo

unshare -m sh -eu -c '
mount --make-rprivate /
for dir in /etc /usr/share; do
  mkdir -p "$work/layer$dir/upper" "$work/layer$dir/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/layer$dir/upper,workdir=$work/layer$dir/work" "$dir" ||
    { echo "skipped: no overlay mounts here"; exit 77; }
done
mount -t tmpfs tmpfs /srv || { echo "skipped: no tmpfs mounts here"; exit 77; }
mkdir -p /usr/share/ncmtool/demo-instance
cp "$demo"/* /usr/share/ncmtool/demo-instance/
useradd -M -N alice
useradd -M -N bob

umask 022
sh -eu "$work/recipe.sh"

set_ok="  Set DB Config. fields for the \"SAMPLE\" database:
    NCHAR_MAPPING  = 0"
get_ok="  Get DB Config. fields for the \"SAMPLE\" database:
    NCHAR_MAPPING  = 0"
# A member as after logging in again: the groups of /etc/group.
as() { who=$1; shift; setpriv --reuid="$who" --regid=users --init-groups env DBCLIENT_INSTANCE=/srv/dbclient "$@"; }
for who in alice bob alice bob; do
  out=$(as "$who" "$work/bin/ncmtool" -u SAMPLE) || { echo "$who: exit $?"; echo "$out"; exit 1; }
  if [ "$out" != "$set_ok" ]; then echo "$who could not set:"; echo "$out"; exit 1; fi
  owner=$(stat -c "%U:%G %a" /srv/dbclient/SAMPLE.cfg)
  if [ "$owner" != "$who:dbadmin 660" ]; then echo "after $who: $owner"; exit 1; fi
  other=$([ "$who" = alice ] && echo bob || echo alice)
  out=$(as "$other" "$work/bin/ncmtool" -v SAMPLE)
  if [ "$out" != "$get_ok" ]; then echo "$other could not read after $who:"; echo "$out"; exit 1; fi
done
leftovers=$(ls /srv/dbclient | grep -v -x -e SAMPLE.cfg -e LIVEDB.cfg -e LIVEDB.active || true)
if [ -n "$leftovers" ]; then echo "left behind: $leftovers"; exit 1; fi
echo "recipe: both members set in turn; group and mode kept"
'
