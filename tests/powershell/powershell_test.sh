#!/bin/sh
# Runs module_test.ps1 with pwsh, which the machine may not have: then one
# line says so and the test is skipped.
# Usage: powershell_test.sh MODULE TOOL DEMO native|wine [EMULATOR]
set -u
pwsh=$(command -v pwsh || true)
[ -n "$pwsh" ] || [ ! -x "${HOME:-/root}/.dotnet/tools/pwsh" ] || pwsh=${HOME:-/root}/.dotnet/tools/pwsh
if [ -z "$pwsh" ]; then
    echo "powershell_test: skipped: pwsh is not installed (dotnet tool install --global PowerShell --version 7.6.9)"
    exit 77
fi
module=$1 tool=$2 demo=$3 kind=$4 emulator=${5:-}
set -- -Module "$module" -Tool "$tool" -Demo "$demo" -Kind "$kind" -Pwsh "$pwsh"
[ -z "$emulator" ] || set -- "$@" -Emulator "$emulator"
# Remoting over SSH where this is root with an sshd to start: the test's
# sshd instances listen on loopback addresses and let root in by key only.
sshd=$(command -v sshd || echo /usr/sbin/sshd)
if [ "$kind" = native ] && [ -x "$sshd" ] && [ "$(id -u)" = 0 ] && command -v ssh-keygen >/dev/null; then
    set -- "$@" -Sshd "$sshd"
else
    echo "powershell_test: remoting over SSH not tested here (needs root, sshd and ssh-keygen, and the Linux build)"
fi
exec "$pwsh" -NoLogo -NoProfile -NonInteractive -File "$(dirname "$0")/module_test.ps1" "$@"
