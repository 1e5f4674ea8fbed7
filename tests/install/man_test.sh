#!/bin/sh
# The manual pages render without a single warning, from groff and from
# mandoc's checker.
set -eu
command -v groff >/dev/null || { echo "man_test: groff is missing: apt-get install -y groff-base" >&2; exit 1; }
command -v mandoc >/dev/null || { echo "man_test: mandoc is missing: apt-get install -y mandoc" >&2; exit 1; }
for page in "$@"; do
  warnings=$(groff -ww -z -man "$page" 2>&1; mandoc -Tlint -Wwarning "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    exit 1
  fi
done
echo "man_test: $# pages without warnings from groff and mandoc -Tlint"
