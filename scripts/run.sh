#!/usr/bin/env bash
# Installs what the program needs, builds it and starts its window. Without BRANNOC_COM1, COM1 is a
# virtual line whose messages brannoc-cli monitor shows in this terminal while the window is open.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANNOC_BUILD_TESTS=OFF
targets=(brannoc)
[ -z "${BRANNOC_COM1:-}" ] && targets+=(brannoc-cli)
cmake --build build/run -j "$(nproc)" --target "${targets[@]}"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: built build/run/app/brannoc, but no display is available (neither DISPLAY nor WAYLAND_DISPLAY is set); start it from a desktop session." >&2
  exit 1
fi
if [ -n "${BRANNOC_COM1:-}" ]; then
  exec build/run/app/brannoc
fi

# The monitor's first line names the virtual line; a FIFO lets us read it and pass the rest on.
work=$(mktemp -d)
mkfifo "$work/monitor"
build/run/cli/brannoc-cli monitor --virtual --quiet-status >"$work/monitor" &
monitor=$!
exec 3<"$work/monitor"
rm -rf "$work"
stop_monitor() {
  kill -TERM "$monitor" 2>/dev/null || true
  wait "$monitor" 2>/dev/null || true
}
trap stop_monitor EXIT
if ! IFS= read -r first <&3; then
  echo "run.sh: brannoc-cli monitor could not make a virtual line" >&2
  exit 1
fi
line=${first#monitoring virtual line }
line=${line%% *}
export BRANNOC_COM1=$line
echo "run.sh: COM1 is the virtual line $line; what the window sends there is shown below. For a real port type its device path (such as /dev/ttyUSB0) into the port box, or set BRANNOC_COM1."
cat <&3 &
build/run/app/brannoc || status=$?
stop_monitor
trap - EXIT
exit "${status:-0}"
