#!/bin/sh
# On a fresh Debian machine, as root: installs what the builds and every
# test need, then runs them all (tests/run-all.sh). CI runs exactly this.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "setup-and-run-all: run this as root, as it installs packages with apt-get;" \
       "or install them yourself (see this script) and run tests/run-all.sh" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  cmake ninja-build g++ libgtest-dev googletest \
  mingw-w64 wine wine64 gnulib wixl msitools \
  clang libclang-rt-14-dev valgrind groff-base mandoc \
  acl attr lintian devscripts bash-completion file \
  strace python3 git \
  ansible-core openssh-server openssh-client
# PowerShell for the module's tests, from NuGet where the .NET SDK is
# installed (Debian has no package of either); without it those tests say
# that they are skipped.
if ! command -v pwsh >/dev/null && [ ! -x "${HOME:-/root}/.dotnet/tools/pwsh" ]; then
  if command -v dotnet >/dev/null; then
    dotnet tool install --global PowerShell --version 7.6.9 ||
      echo "setup-and-run-all: pwsh could not be installed from NuGet: the PowerShell module's tests will be skipped"
  else
    echo "setup-and-run-all: no dotnet, so no pwsh: the PowerShell module's tests will be skipped"
  fi
fi
exec tests/run-all.sh
