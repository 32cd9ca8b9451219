#!/usr/bin/env bash
# Takes docs/status-page.png: the status page of a running rig in headless Chromium. The rig feeds
# pseudo-terminals (tests/watch/watched_rig.py): three lines that send, and one whose far end has
# stopped reading, shown failing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q 'install ok installed'; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=900 \
    --no-install-recommends chromium
fi
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANNOC_BUILD_TESTS=OFF
cmake --build build/run -j "$(nproc)" --target brannoc-cli

mkdir -p docs
PYTHONPATH=tests/watch python3 - build/run/cli/brannoc-cli docs/status-page.png <<'PYTHON'
import os
import sys

from watched_rig import Line, WatchedRig, chromium

program, picture = sys.argv[1], os.path.abspath(sys.argv[2])
lines = [Line("scale-1", every="250", baud=9600, message="vesk"),
         Line("flow-2", every="1s", baud=19200, message="dravel"),
         Line("press-3", every="100", baud=115200, message="zobrin"),
         Line("balance-4", every="500", baud=9600, stalled=True)]
with WatchedRig(program, lines) as rig:
    rig.wait_for(lambda s: s["flow-2"]["sent"] >= 3 and s["balance-4"]["failing"], patience=60)
    chromium(rig.url, "--screenshot=" + picture, "--window-size=1280,430")
print("wrote", picture)
PYTHON
