#!/bin/sh
# Ansible's own checks of the collection (ansible-test sanity), as far as
# they run offline with Debian's ansible-core. Each test that needs Python
# packages of its own makes a virtual environment and fetches pip into it
# from the network, so it cannot run here: ansible-doc (fleet_test.py runs
# ansible-doc itself), import, pep8, pylint, runtime-metadata,
# validate-modules and yamllint. Nor shellcheck and pslint, which need
# programs Debian's ansible-core does not bring (the collection has no shell
# or PowerShell file for them anyway). The ignore file in tests/sanity gives
# the reason for each exception.
# Usage: sanity.sh COLLECTION_DIR
set -eu
command -v ansible-test >/dev/null || { echo "sanity: ansible-test is missing: apt-get install -y ansible-core" >&2; exit 1; }
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ansible-test finds a collection by its place in an ansible_collections tree,
# and its files through git.
tree=$work/ansible_collections/ncmtool/fleet
mkdir -p "$tree"
cp -R "$src/." "$tree"
find "$tree" -name __pycache__ -prune -exec rm -rf {} +
git -C "$tree" init -q
git -C "$tree" add -A
python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
offline="action-plugin-docs changelog compile empty-init future-import-boilerplate ignores line-endings
  metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys no-dict-itervalues
  no-get-exception no-illegal-filenames no-main-display no-smart-quotes no-unicode-literals
  replace-urlopen shebang symlinks use-argspec-type-path use-compat-six"
set --
for test in $offline; do set -- "$@" --test "$test"; done
cd "$tree"
# The tests' own output, with one line at the end for a passing run.
PATH=/usr/bin:$PATH ansible-test sanity --python "$python" --color no "$@"
echo "sanity: $(echo $offline | wc -w) tests of ansible-test sanity passed"
