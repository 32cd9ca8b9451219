#!/usr/bin/env bash
# Takes docs/window.png: the window as it starts, on a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."

needed=(xvfb imagemagick x11-utils)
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

display=":${SCREENSHOT_DISPLAY:-97}"
Xvfb "$display" -screen 0 800x480x24 -nolisten tcp &
xvfb_pid=$!
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

export DISPLAY="$display"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

build/run/app/brannoc &
app_pid=$!
for _ in $(seq 100); do xwininfo -name Brannoc >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1  # let the first paint finish

mkdir -p docs
# No window manager runs, so the window has no frame: take the client area where it stands.
import -window root -crop "$(xwininfo -name Brannoc | awk '
  /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
  /Width:/ {w=$NF} /Height:/ {h=$NF} END {printf "%dx%d+%d+%d", w, h, x, y}')" +repage docs/window.png
echo "wrote docs/window.png"
