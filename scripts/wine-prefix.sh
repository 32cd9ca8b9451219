#!/usr/bin/env bash
# Makes PREFIX a Wine prefix fit for running our tests, creating it on first use. Usage:
#   wine-prefix.sh PREFIX
# Every COM port that a program can name (COM1 to COM255) is mapped to a path that does not exist,
# so that nothing run in the prefix can reach the machine's own serial devices. Wine's mount
# manager gives the first /dev/ttyS*, /dev/ttyUSB* or /dev/ttyACM* it finds the first free port
# number at each start; with all numbers below 256 taken that is COM256, and a directory in its
# place keeps the manager from creating that link. A test that maps COM1 to a pseudo-terminal
# removes the ready mark while it does; the next call here restores the mapping.
set -euo pipefail

prefix=${1:?usage: wine-prefix.sh PREFIX}
unmapped=/nonexistent/brannoc-unmapped
ready_mark=$prefix/.brannoc-ports-unmapped

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY

# Lists the prefix's COM links that lead to a device, one per line.
device_links() {
  [ -d "$prefix/dosdevices" ] || return 0
  find "$prefix/dosdevices" -maxdepth 1 -name 'com*' -lname '/dev/*' -printf '%f -> %l\n'
}

# The Windows name of an absolute Linux path, through Wine's Z: drive.
windows_path() { echo "Z:${1//\//\\}"; }

write_ports_file() {
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
  local n
  for n in $(seq 1 255); do printf '"COM%d"="%s"\r\n' "$n" "$unmapped"; done
}

prepare() {
  mkdir -p "$prefix"
  if [ ! -f "$prefix/system.reg" ]; then
    timeout 300 wineboot --init </dev/null >/dev/null 2>&1
  fi
  write_ports_file >"$prefix/brannoc-ports.reg"
  timeout 120 wine regedit /S "$(windows_path "$prefix/brannoc-ports.reg")" </dev/null >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w
  if [ ! -d "$prefix/dosdevices/com256" ]; then
    rm -f "$prefix/dosdevices/com256"
    mkdir -p "$prefix/dosdevices/com256/no-device-here"
  fi
  # Start Wine once so that the mount manager lays out the ports, then check what it made.
  timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
  if [ -n "$(device_links)" ]; then
    echo "wine-prefix.sh: COM ports in $prefix still lead to devices:" >&2
    device_links >&2
    exit 1
  fi
  touch "$ready_mark"
}

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$ready_mark" ] || [ -n "$(device_links)" ]; then
  prepare
fi
