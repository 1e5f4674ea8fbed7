#!/bin/sh
# Builds the MSI: wixl from ncmtool.wxs, then msibuild adds what wixl cannot
# express or leaves out: the PATH entry, the tool's Absent="disallow", an
# upgrade that includes the same version, and the programs' file versions.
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

# The tool cannot be chosen absent (msidbFeatureAttributesUIDisallowAbsent).
"$msibuild" "$work/ncmtool.msi" -q "UPDATE \`Feature\` SET \`Attributes\` = 16 WHERE \`Feature\` = 'Tool'"

# A rebuild of the same version (a new product code, as every build gets)
# replaces the installed one instead of going beside it: the upgrade row
# includes its upper bound (msidbUpgradeAttributesVersionMaxInclusive, 512,
# with 1, msidbUpgradeAttributesMigrateFeatures, as wixl wrote it). The
# attributes are part of the row's key, so the row is written anew.
upgrade_code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/\1/p' "$wxs" | tr a-f A-F)
[ -n "$upgrade_code" ] || { echo "msi.sh: no UpgradeCode in $wxs" >&2; exit 1; }
"$msibuild" "$work/ncmtool.msi" \
  -q "DELETE FROM \`Upgrade\` WHERE \`Attributes\` = 1" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
      VALUES ('{$upgrade_code}', '$version', 513, 'WIX_UPGRADE_DETECTED')"

# Files with a version resource are versioned to Windows Installer only with
# their version in the File table (wixl leaves it empty) and no hash: else
# an existing versioned file of that name would win over them. The version
# is the fixed file information's (signature 0xFEEF04BD, then the structure
# version, then the file version's two 32-bit halves), read as it is.
file_version() { # file
    od -A n -t x4 -v -w4 "$1" | awk '$1 == "feef04bd" { getline; getline; ms = $1; getline; print ms, $1; exit }'
}
for file in ncmtool.exe DB2APP64.dll; do
    halves=$(file_version "$stage/$file")
    [ -n "$halves" ] || { echo "msi.sh: $stage/$file has no version resource" >&2; exit 1; }
    set -- $halves
    ms=$((0x$1)) ls=$((0x$2))
    "$msibuild" "$work/ncmtool.msi" \
      -q "UPDATE \`File\` SET \`Version\` = '$((ms >> 16)).$((ms & 65535)).$((ls >> 16)).$((ls & 65535))'
          WHERE \`File\` = '$file'" \
      -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$file'"
done
mv "$work/ncmtool.msi" "$output"
