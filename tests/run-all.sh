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
need mandoc mandoc
need lintian lintian
need file file
need strace strace
need python3 python3
need git git
need /usr/share/bash-completion/bash_completion bash-completion
need x86_64-w64-mingw32-g++-posix mingw-w64
need wine wine
need wixl wixl
need msibuild msitools
need /usr/share/gnulib/lib/getopt.c gnulib
need ansible-playbook ansible-core
need /usr/sbin/sshd openssh-server
need ssh openssh-client
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  missing="$missing libclang-rt-14-dev"
if [ -n "$missing" ]; then
  echo "run-all: missing, install with: apt-get install -y$missing" >&2
  echo "run-all: (tests/setup-and-run-all.sh, as root, installs all of them)" >&2
  exit 1
fi

# wine keeps its prefix under HOME, which a bare CI shell may lack.
if [ -z "${HOME:-}" ]; then
  HOME=$PWD/build/home
  mkdir -p "$HOME"
  export HOME
fi

# Every workflow runs even after one fails, and one line at the end sums
# ctest's counts over all of them. A workflow that stops before its tests
# end (configure, build, no tests) counts as one failure: it has no counts.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
broken=
for preset in dev asan mingw; do
  {
    if cmake --workflow --preset "$preset"; then status=0; else status=$?; fi
    echo $status > "$work/status"
  } | tee "$work/out"
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests* failed out of \([0-9]*\)$/\1 \2/p' "$work/out" | tail -1)
  if [ -n "$counts" ]; then
    set -- $counts
    failed=$((failed + $1))
    passed=$((passed + $2 - $1))
  else
    failed=$((failed + 1))
    echo "run-all: the $preset workflow stopped before its tests ended" >&2
  fi
  [ "$(cat "$work/status")" = 0 ] || broken="$broken $preset"
done
[ -z "$broken" ] || echo "run-all: failed:$broken" >&2
echo "run-all: $passed passed, $failed failed"
[ -z "$broken" ] && [ "$failed" = 0 ] || exit 1
