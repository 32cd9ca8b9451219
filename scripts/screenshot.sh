#!/usr/bin/env bash
# Takes docs/window.png (the window as it starts, on a virtual X server) and
# docs/window-windows.png (brannoc.exe as it starts, under Wine on the same server).
set -euo pipefail
cd "$(dirname "$0")/.."

needed=(xvfb imagemagick x11-utils g++-mingw-w64-x86-64 wine wine64 librsvg2-bin)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

scripts/install-deps.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANNOC_BUILD_TESTS=OFF
cmake --build build/run -j "$(nproc)" --target brannoc
cmake -S . -B build-win-shot -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANNOC_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
cmake --build build-win-shot -j "$(nproc)" --target brannoc
prefix=$PWD/build-win-shot/wine-prefix
scripts/wine-prefix.sh "$prefix"
# No window manager runs on the virtual server: Wine draws the frames itself, as Windows does.
WINEPREFIX=$prefix WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
  >/dev/null 2>&1
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true

display=":${SCREENSHOT_DISPLAY:-97}"
Xvfb "$display" -screen 0 800x480x24 -nolisten tcp &
xvfb_pid=$!
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap 'cleanup; WINEPREFIX=$prefix wineserver -k 2>/dev/null || true' EXIT

export DISPLAY="$display"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# Starts a program, waits for its window and takes it where it stands into PICTURE. Usage:
#   shoot PICTURE SECONDS_TO_WAIT command...
shoot() {
  local picture=$1 wait=$2
  shift 2
  "$@" &
  app_pid=$!
  for _ in $(seq $((wait * 10))); do
    xwininfo -name Brannoc 2>/dev/null | grep -q IsViewable && break
    sleep 0.1
  done
  sleep 1  # let the first paint finish
  import -window root -crop "$(xwininfo -name Brannoc | awk '
    /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /Width:/ {w=$NF} /Height:/ {h=$NF} END {printf "%dx%d+%d+%d", w, h, x, y}')" +repage "$picture"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  for _ in $(seq 100); do xwininfo -name Brannoc >/dev/null 2>&1 || break; sleep 0.1; done
  echo "wrote $picture"
}

mkdir -p docs
# No window manager runs, so the Qt window has no frame: its client area is taken where it
# stands. Wine draws the Windows window's frame and caption itself, so they are in the picture.
shoot docs/window.png 10 build/run/app/brannoc
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  shoot docs/window-windows.png 120 wine build-win-shot/app/win32/brannoc.exe
