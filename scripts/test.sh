#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs the whole suite: once plainly, once
# under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets briefly, the Windows
# build under Wine, then the Debian packages built, checked, installed and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DBRANNOC_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANNOC_BUILD_BENCH=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DBRANNOC_SANITIZE=address,undefined
scripts/fuzz.sh
if [ -x scripts/test-windows.sh ]; then
  scripts/test-windows.sh
fi
scripts/test-packages.sh
