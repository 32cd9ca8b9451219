#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs the whole suite: once plainly (then
# clang-tidy over the program's code as that build compiles it), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets briefly, the Windows build under Wine, then the
# Debian packages built, checked, installed and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
# Compiles are kept by ccache between runs on one machine, and shared between clones of the tree
# (paths are taken relative to the top folder, and the folder is left out of the hash). CMake
# takes the launcher from the environment in every build below, the fuzz and Windows ones too.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

scripts/check-format.sh
python3 scripts/check-layers.py

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DBRANNOC_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

# The plain build writes its compile commands for clang-tidy, which then checks the program's code.
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANNOC_BUILD_BENCH=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
scripts/check-tidy.sh build/release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DBRANNOC_SANITIZE=address,undefined
scripts/fuzz.sh
if [ -x scripts/test-windows.sh ]; then
  scripts/test-windows.sh
fi
scripts/test-packages.sh
