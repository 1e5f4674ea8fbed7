#!/bin/sh
# The manual pages render without a single warning.
set -eu
command -v groff >/dev/null || { echo "man_test: groff is missing: apt-get install groff-base" >&2; exit 1; }
for page in "$@"; do
  warnings=$(groff -ww -z -man "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    exit 1
  fi
done
echo "man_test: $# pages without warnings"
