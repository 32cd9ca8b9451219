#!/usr/bin/env bash
# Runs a Windows program under Wine, without a display or input, in a prefix whose COM ports lead
# nowhere (see wine-prefix.sh). CTest and GoogleTest's test discovery call this for every .exe of
# the cross build. Usage:
#   wine-run.sh --prefix PREFIX program.exe [arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --prefix ] || [ $# -lt 3 ]; then
  echo "usage: wine-run.sh --prefix PREFIX program.exe [arguments...]" >&2
  exit 2
fi
prefix=$2
shift 2

"$here/wine-prefix.sh" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
# The program's output goes through files: Wine's background services, when this run starts them,
# inherit its output and keep it open for seconds after the program ends (for good with a
# persistent wineserver), and whoever reads a pipe here would wait for them.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
timeout "${BRANNOC_WINE_TIMEOUT:-240}" wine "$@" </dev/null >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
