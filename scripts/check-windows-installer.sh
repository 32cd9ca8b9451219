#!/usr/bin/env bash
# The Windows installer under Wine, as a user would run it: installs it silently, checks what it
# put in place (the programs, README.txt, the manuals and examples that --help names, the
# Start-menu folder, the "Apps & features" entry with the version), starts the installed programs
# with --version, uninstalls silently and checks that nothing of it is left. Called by
# scripts/test-windows.sh. Usage: check-windows-installer.sh BUILD INSTALLER.exe
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: check-windows-installer.sh BUILD INSTALLER.exe}" && pwd)
installer=$(realpath "${2:?usage: check-windows-installer.sh BUILD INSTALLER.exe}")
prefix=$build/wine-prefix
version=$(sed -n 's/^#define BRANNOC_VERSION "\(.*\)"$/\1/p' "$build/generated/brannoc/version.h")

"$here/wine-prefix.sh" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
folder=$prefix/drive_c/Program\ Files/Brannoc
menu=$prefix/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Brannoc
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brannoc'
vendor_key='HKLM\Software\Brannoc developers\Brannoc'

fail() {
  echo "check-windows-installer: $*" >&2
  exit 1
}

# Runs a Windows program to its end and waits for every process it started (an uninstaller
# copies itself away and runs from there). Output goes through files: see wine-run.sh.
run_wine() {
  local out status=0
  out=$(mktemp)
  timeout 240 wine "$@" </dev/null >"$out" 2>&1 || status=$?
  timeout 120 wineserver -w || true
  cat "$out"
  rm -f "$out"
  return $status
}

key_exists() { run_wine reg query "$1" >/dev/null 2>&1; }

[ ! -e "$folder" ] || fail "$folder is there before installing"
key_exists "$uninstall_key" && fail "the uninstall entry is there before installing"

echo "== installing $(basename "$installer") silently"
run_wine "$installer" /S >/dev/null || fail "the installer failed"

# What must be in place: a row per file, relative to the installation folder. The documents are
# the ones brannoc-cli.exe --help names.
expected=(brannoc-cli.exe README.txt Uninstall.exe)
help=$(run_wine "$folder/brannoc-cli.exe" --help | tr -d '\r')
while IFS= read -r name; do
  expected+=("${name//\\//}")
done < <(grep -oE '(doc|examples)\\[^ );]*' <<<"$help")
[[ " ${expected[*]} " == *" doc/brannoc-templates.html "* ]] ||
  fail "--help names no template manual: $help"
for example in counter.tpl live-vesk.tpl nmea.tpl example-rig.toml; do
  expected+=("examples/$example")
done
# The window, wherever the build puts it, when the build has it.
if [ -n "$(find "$build" -maxdepth 3 -name brannoc.exe -not -path '*/wine-prefix/*' | head -1)" ]; then
  expected+=(brannoc.exe doc/brannoc.html)
fi
for file in "${expected[@]}"; do
  [ -e "$folder/$file" ] || fail "not installed: $file"
done
echo "${#expected[@]} files in place"
ls "$menu"/*.lnk >/dev/null 2>&1 || fail "no Start-menu entries in $menu"
if [[ " ${expected[*]} " == *" brannoc.exe "* ]]; then
  [ -f "$menu/Brannoc.lnk" ] || fail "no Start-menu entry for the window"
fi
shown=$(run_wine reg query "$uninstall_key" /v DisplayVersion | tr -d '\r')
[[ "$shown" == *"$version"* ]] || fail "the uninstall entry shows no version $version: $shown"
shown=$(run_wine reg query "$uninstall_key" /v UninstallString | tr -d '\r')
[[ "$shown" == *Uninstall.exe* ]] || fail "the uninstall entry has no uninstaller: $shown"

echo "== the installed programs"
shown=$(run_wine "$folder/brannoc-cli.exe" --version | tr -d '\r')
[[ "$shown" == *"$version"* ]] || fail "brannoc-cli.exe --version said '$shown'"
if [ -f "$folder/brannoc.exe" ]; then
  shown=$(run_wine "$folder/brannoc.exe" --version | tr -d '\r')
  [[ "$shown" == *"$version"* ]] || fail "brannoc.exe --version said '$shown'"
fi

echo "== uninstalling silently"
run_wine "$folder/Uninstall.exe" /S >/dev/null || fail "the uninstaller failed"
left=()
[ ! -e "$folder" ] || left+=("$(cd "$folder" && find . | tr '\n' ' ')")
[ ! -e "$menu" ] || left+=("the Start-menu folder")
key_exists "$uninstall_key" && left+=("the uninstall entry")
key_exists "$vendor_key" && left+=("$vendor_key")
[ ${#left[@]} -eq 0 ] || fail "left behind after uninstalling: ${left[*]}"
echo "installed, ran and uninstalled without a trace"
