#!/bin/sh
# Builds the MSI: wixl from ncmtool.wxs, then msibuild adds the PATH entry,
# since wixl has no Environment element.
# Usage: msi.sh WIXL MSIBUILD WXS STAGE VERSION DESCRIPTION OUTPUT
# STAGE holds the files as the tool and library components install them.
set -eu
wixl=$1 msibuild=$2 wxs=$3 stage=$4 version=$5 description=$6 output=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $output in /*) ;; *) output=$PWD/$output ;; esac
case $wxs in /*) ;; *) wxs=$PWD/$wxs ;; esac

# wixl takes File sources relative to the current directory only.
(cd "$stage" && "$wixl" -a x64 -D "Version=$version" -D "Description=$description" -o "$work/ncmtool.msi" "$wxs")

# The tool's folder at the end of the machine's PATH ('*': system, '=': set
# on install, '-': removed on uninstall; [~] keeps the other entries), tied
# to the tool's own component so that it comes and goes with ncmtool.exe.
# The actions go where the standard sequence has them.
"$msibuild" "$work/ncmtool.msi" \
  -q 'CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE,
      `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)' \
  -q "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`)
      VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'ToolProgram')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
mv "$work/ncmtool.msi" "$output"
