#!/bin/sh
# The MSI as an administrator deploys it, in a wine prefix of its own: its
# tables (features, file versions, GUIDs), the stand-in or the module chosen
# alone, which brings the tool, and the tool removed, which takes the
# product or keeps the tool; a silent install of the tool alone, the
# stand-in added by ADDLOCAL, the tool run by name through PATH, a rebuild
# of the same version installed over it, an upgrade to a newer version built
# here from the same files, a repair, a refused downgrade, and an uninstall
# that leaves nothing behind.
# The PowerShell module is checked by its files and manifest: no pwsh runs
# under wine here.
# Usage: msi_test.sh EMULATOR MSI NEWER_VERSION MSI_SH WIXL MSIBUILD WXS STAGE
set -u
wine=$1 msi=$2 newer=$3 msi_sh=$4 wixl=$5 msibuild=$6 wxs=$7 stage=$8
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() {
    wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'msi_test: %s\n' "$*" >&2; exit 1; }

sh "$msi_sh" "$wixl" "$msibuild" "$wxs" "$stage" "$newer" "newer" "$work/newer.msi" ||
    fail "cannot build the newer MSI"
msiinfo=$(command -v msiinfo) || fail "msiinfo is needed: apt-get install -y msitools"
# One table of the MSI as rows of tab-separated fields, without the header.
table() { # msi, table
    "$msiinfo" export "$1" "$2" | tr -d '\r' | tail -n +4 | sort
}
version=$(table "$msi" Property | awk -F '\t' '$1 == "ProductVersion" { print $2 }')
[ -n "$version" ] || fail "no ProductVersion in $msi"
sh "$msi_sh" "$wixl" "$msibuild" "$wxs" "$stage" "$version" "rebuilt" "$work/rebuilt.msi" ||
    fail "cannot build the MSI again"

# The stand-in and the module are parts of the tool (parent Tool), and the
# tool cannot be chosen absent (attribute 16,
# msidbFeatureAttributesUIDisallowAbsent).
features='PowerShellModule	Tool	0
StandInClient	Tool	0
Tool		16'
got=$(table "$msi" Feature | awk -F '\t' -v OFS='\t' '{ print $1, $2, $8 }')
[ "$got" = "$features" ] || fail "Feature table: $got"
# and each part holds every component of the tool, so that no choice of
# features gives a part without the tool, whatever the installer does with
# parents.
for part in PowerShellModule StandInClient; do
    held=$(table "$msi" FeatureComponents | awk -F '\t' -v part="$part" '$1 == part { print $2 }')
    for component in $(table "$msi" FeatureComponents | awk -F '\t' '$1 == "Tool" { print $2 }'); do
        printf '%s\n' "$held" | grep -qxF "$component" || fail "$part lacks the tool's $component"
    done
done
# Every GUID in capitals, as Windows Installer documents them (wixl copies
# the UpgradeCode as the wxs spells it), and the upgrade rows under the
# product's own upgrade code.
property() { # msi, name
    table "$1" Property | awk -F '\t' -v name="$2" '$1 == name { print $2 }'
}
upgrade_code=$(property "$msi" UpgradeCode)
for guid in "$upgrade_code" "$(property "$msi" ProductCode)" $(table "$msi" Component | cut -f 2) \
            $(table "$msi" Upgrade | cut -f 1); do
    case $guid in "" | *[!{}0-9A-F-]*) fail "GUID not in capitals: '$guid'" ;; esac
done
[ "$(table "$msi" Upgrade | cut -f 1 | sort -u)" = "$upgrade_code" ] ||
    fail "Upgrade rows not under the UpgradeCode $upgrade_code: $(table "$msi" Upgrade | cut -f 1)"
# Both programs recorded as versioned, with the version of their resources
# (the product's, with a fourth part 0), and so without a hash.
for file in ncmtool.exe DB2APP64.dll; do
    got=$(table "$msi" File | awk -F '\t' -v file="$file" '$1 == file { print $5 }')
    [ "$got" = "$version.0" ] || fail "File table: $file has version '$got', not $version.0"
    ! table "$msi" MsiFileHash | cut -f 1 | grep -qxF "$file" || fail "MsiFileHash has a row for $file"
done
"$wine" wineboot -i >/dev/null 2>&1 || fail "cannot make a wine prefix"
mkdir "$work/empty"
cp "$msi" "$work/older.msi"
folder='C:\Program Files\ncmtool\'
unix_folder="$WINEPREFIX/drive_c/Program Files/ncmtool"
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

msiexec() { # arguments to msiexec; fails the test unless it succeeds
    (cd "$work" && "$wine" msiexec "$@" /qn /l*v "$work/msiexec.log") ||
        fail "msiexec $* failed with status $?; the log is in $work/msiexec.log"
}
# The machine's PATH, one entry a line.
path_entries() {
    "$wine" reg query "$env_key" /v PATH | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]* *//p' | tr ';' '\n'
}
files() {
    [ -d "$unix_folder" ] && (cd "$unix_folder" && find . -type f | sort)
}
module_folder="$WINEPREFIX/drive_c/Program Files/WindowsPowerShell/Modules/Ncmtool"
# The module's files, each the same as the one built into the MSI, and its
# manifest with the installed product's version.
module_check() { # label
    [ "$(cd "$module_folder" 2>/dev/null && find . -type f | sort)" = './Ncmtool.Format.ps1xml
./Ncmtool.psd1
./Ncmtool.psm1' ] || fail "$1: the module folder holds: $(find "$module_folder" 2>&1)"
    for f in Ncmtool.psd1 Ncmtool.psm1 Ncmtool.Format.ps1xml; do
        cmp -s "$module_folder/$f" "$stage/Modules/Ncmtool/$f" || fail "$1: $f differs from the built one"
    done
    version=$(sed -n "s/^ *ModuleVersion = '\\(.*\\)'\r*\$/\\1/p" "$module_folder/Ncmtool.psd1")
    [ "$version" = "$(products)" ] || fail "$1: the module's version is $version, the product's $(products)"
}
# DisplayVersion of every installed product named ncmtool.
products() {
    "$wine" reg query "$uninstall_key" /s | tr -d '\r' |
        awk '/^HKEY/ { name = ""; version = "" }
             $1 == "DisplayName" { name = $3 }
             $1 == "DisplayVersion" { version = $3 }
             name == "ncmtool" && version != "" { print version; name = "" }'
}
# Runs the tool by name in an empty folder, as "$1" starts it (cmd, or the
# loader's own search of PATH), and checks standard output, standard error
# and the status byte for byte.
run_check() { # label, how, wanted out, wanted err, wanted status
    case $2 in
        cmd) (cd "$work/empty" && DBCLIENT_INSTANCE='Z:'"$work/inst" "$wine" cmd /c ncmtool.exe -v SAMPLE \
                  > "$work/out" 2> "$work/err") ;;
        loader) (cd "$work/empty" && DBCLIENT_INSTANCE='Z:'"$work/inst" "$wine" ncmtool.exe -v SAMPLE \
                  > "$work/out" 2> "$work/err") ;;
    esac
    status=$?
    printf '%s' "$3" > "$work/out.wanted"
    printf '%s' "$4" > "$work/err.wanted"
    cmp -s "$work/out" "$work/out.wanted" || fail "$1: standard output: $(od -c "$work/out" | head -5)"
    cmp -s "$work/err" "$work/err.wanted" || fail "$1: standard error: $(cat "$work/err")"
    [ "$status" = "$5" ] || fail "$1: status $status, not $5"
}

path_before=$(path_entries)
path_with_tool=$(printf '%s\n%s' "$path_before" "$folder")
tool_files='./LICENSE.txt
./dbclient.txt
./ncmtool.exe
./ncmtool.txt'
all_files='./DB2APP64.dll
./LICENSE.txt
./dbclient.txt
./ncmtool.exe
./ncmtool.txt
./share/ncmtool/demo-instance/LIVEDB.active
./share/ncmtool/demo-instance/LIVEDB.cfg
./share/ncmtool/demo-instance/SAMPLE.cfg'
sample='  Get DB Config. fields for the "SAMPLE" database:
    NCHAR_MAPPING  = 1
'
no_client='ncmtool: the client library DB2APP64.dll cannot be loaded (Windows error 126); install the database client, or the stand-in client that comes with ncmtool
'

# By default the tool alone: it finds no DB2APP64.dll and says so.
msiexec /i older.msi
[ "$(files)" = "$tool_files" ] || fail "the default install holds: $(files)"
[ "$(path_entries)" = "$path_with_tool" ] || fail "PATH after the install: $(path_entries)"
mkdir "$work/inst"
run_check "the tool alone" cmd "" "$no_client" 3
module_check "the default install"

# The stand-in by choice, into the installed product.
msiexec /i older.msi ADDLOCAL=StandInClient
[ "$(files)" = "$all_files" ] || fail "with the stand-in the folder holds: $(files)"
cp "$unix_folder"/share/ncmtool/demo-instance/* "$work/inst/"
run_check "the stand-in" cmd "$sample" "" 0

# The same version built again replaces it: one product, the folder once in
# PATH.
msiexec /i rebuilt.msi ADDLOCAL=Tool,StandInClient
[ "$(products)" = "$version" ] || fail "installed after the same version again: $(products)"
[ "$(files)" = "$all_files" ] || fail "after the same version again the folder holds: $(files)"
[ "$(path_entries | grep -cxF "$folder")" = 1 ] || fail "PATH after the same version again: $(path_entries)"
run_check "the same version again" loader "$sample" "" 0

# The newer version over it: one product left, PATH holds the folder once.
# wine 8 has no MigrateFeatureStates, so the features are named again.
msiexec /i newer.msi ADDLOCAL=Tool,StandInClient,PowerShellModule
[ "$(products)" = "$newer" ] || fail "installed after the upgrade: $(products)"
[ "$(files)" = "$all_files" ] || fail "after the upgrade the folder holds: $(files)"
[ "$(path_entries | grep -cxF "$folder")" = 1 ] || fail "PATH after the upgrade: $(path_entries)"
run_check "the upgrade" loader "$sample" "" 0
[ -f "$module_folder/Ncmtool.psm1" ] || fail "the upgrade removed the module"
# A repair puts back the programs that went missing, and the folder stays
# once in PATH. (wine's msiexec /f fails outright: the REINSTALL property
# asks for the same.)
rm "$unix_folder/ncmtool.exe" "$unix_folder/DB2APP64.dll"
msiexec /i newer.msi REINSTALL=ALL REINSTALLMODE=omus
[ "$(files)" = "$all_files" ] || fail "after the repair the folder holds: $(files)"
[ "$(products)" = "$newer" ] || fail "installed after the repair: $(products)"
[ "$(path_entries | grep -cxF "$folder")" = 1 ] || fail "PATH after the repair: $(path_entries)"
run_check "the repair" loader "$sample" "" 0
# The older version over the newer one is refused and changes nothing.
! (cd "$work" && "$wine" msiexec /i older.msi /qn) || fail "the older version was installed over the newer"
[ "$(products)" = "$newer" ] || fail "installed after the refused downgrade: $(products)"
[ "$(files)" = "$all_files" ] || fail "after the refused downgrade the folder holds: $(files)"

# Removed: no files, no folder, no product, no PATH entry. wine's msi leaves
# the separator before a removed last entry, so empty entries are not
# compared.
msiexec /x newer.msi
[ ! -e "$unix_folder" ] || fail "left behind: $(find "$unix_folder")"
[ ! -e "$module_folder" ] || fail "left behind: $(find "$module_folder")"
[ -z "$(products)" ] || fail "still installed: $(products)"
[ "$(path_entries | grep -v '^$')" = "$(printf "%s\n" "$path_before" | grep -v '^$')" ] ||
    fail "PATH after the uninstall: $(path_entries)"

# A part chosen alone (or by default) brings the tool and its PATH entry
# (wine 8 does not install a parent feature for its child: the tool's
# components in each part do it). Removing the tool then never leaves the
# product without it: either the parts go with their parent, nothing is
# left and the product is gone, or they stay (wine 8) and their components
# keep the tool and its PATH entry.
choice_check() { # choice (msiexec property or ""), files, module (yes/no), wanted out, err, status
    msiexec /i older.msi ${1:+"$1"}
    [ "$(files)" = "$2" ] || fail "${1:-the default} installs: $(files)"
    [ "$([ -e "$module_folder" ] && echo yes || echo no)" = "$3" ] || fail "${1:-the default}: module installed: not $3"
    [ "$(path_entries | grep -cxF "$folder")" = 1 ] || fail "PATH after ${1:-the default}: $(path_entries)"
    run_check "${1:-the default}" loader "$4" "$5" "$6"
    msiexec /i older.msi REMOVE=Tool
    case $(files) in
        "") [ -z "$(products)" ] || fail "REMOVE=Tool after ${1:-the default} left the product alone: $(products)" ;;
        "$2")
            [ "$(products)" = "$version" ] || fail "REMOVE=Tool kept the files, and the products are: $(products)"
            [ "$(path_entries | grep -cxF "$folder")" = 1 ] || fail "PATH after REMOVE=Tool: $(path_entries)"
            run_check "REMOVE=Tool after ${1:-the default}" loader "$4" "$5" "$6" ;;
        *) fail "REMOVE=Tool after ${1:-the default} left: $(files)" ;;
    esac
    [ -z "$(products)" ] || msiexec /x older.msi
    [ ! -e "$unix_folder" ] && [ ! -e "$module_folder" ] || fail "left behind after ${1:-the default}"
}
choice_check ADDLOCAL=StandInClient "$all_files" no "$sample" "" 0
choice_check ADDLOCAL=PowerShellModule "$tool_files" yes "" "$no_client" 3
choice_check "" "$tool_files" yes "" "$no_client" 3
# The module is a feature of its own: a first install of the tool alone
# leaves it out.
msiexec /i older.msi ADDLOCAL=Tool
[ "$(files)" = "$tool_files" ] || fail "ADDLOCAL=Tool installs: $(files)"
[ ! -e "$module_folder" ] || fail "ADDLOCAL=Tool installed the module: $(find "$module_folder")"
msiexec /x older.msi
[ ! -e "$unix_folder" ] || fail "left behind after ADDLOCAL=Tool: $(find "$unix_folder")"
echo "msi_test: tables checked; the module installed, and left out with ADDLOCAL=Tool; the stand-in alone, the module alone and the default, each with the tool removed; installed, added the stand-in, the same version again, upgraded to $newer, repaired and removed"
