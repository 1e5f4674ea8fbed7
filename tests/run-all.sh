#!/bin/sh
# Builds and runs every test suite: the Linux build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the 64-bit Windows
# build under wine.
set -eu
cd "$(dirname "$0")/.."
# wine keeps its prefix under HOME, which a bare CI shell may lack.
if [ -z "${HOME:-}" ]; then
  HOME=$PWD/build/home
  mkdir -p "$HOME"
  export HOME
fi
cmake --workflow --preset dev
cmake --workflow --preset asan
cmake --workflow --preset mingw
