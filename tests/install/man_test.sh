#!/bin/sh
# The manual page renders without a single warning.
set -eu
warnings=$(groff -ww -z -man "$1" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
