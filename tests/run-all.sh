#!/bin/sh
# Builds and runs every test suite: the Linux build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the 64-bit Windows
# build under wine. tests/setup-and-run-all.sh installs what they need.
set -eu
cd "$(dirname "$0")/.."

# Every missing prerequisite at once, each with its Debian package.
missing=
need() {
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -e "$1" ]; then
    missing="$missing $2"
  fi
}
need cmake cmake
need ninja ninja-build
need g++ g++
need /usr/include/gtest/gtest.h libgtest-dev
need /usr/src/googletest/CMakeLists.txt googletest
need clang++ clang
need valgrind valgrind
need groff groff-base
need lintian lintian
need file file
need /usr/share/bash-completion/bash_completion bash-completion
need x86_64-w64-mingw32-g++-posix mingw-w64
need wine wine
need /usr/share/gnulib/lib/getopt.c gnulib
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  missing="$missing libclang-rt-14-dev"
if [ -n "$missing" ]; then
  echo "run-all: missing, install with: apt-get install$missing" >&2
  echo "run-all: (tests/setup-and-run-all.sh, as root, installs all of them)" >&2
  exit 1
fi

# wine keeps its prefix under HOME, which a bare CI shell may lack.
if [ -z "${HOME:-}" ]; then
  HOME=$PWD/build/home
  mkdir -p "$HOME"
  export HOME
fi
cmake --workflow --preset dev
cmake --workflow --preset asan
cmake --workflow --preset mingw
