#!/usr/bin/env bash
# The Windows stage of the suite: cross-builds GoogleTest and everything (the core, brannoc-cli.exe
# and the window, brannoc.exe) with mingw-w64, then runs the tests under Wine in a fresh prefix,
# among them ticks through the Windows serial backend onto a Linux pseudo-terminal and the window
# driven with clicks and keys on a virtual X server, packs the zip and the installer, and installs,
# runs and uninstalls the installer under Wine. Called at the end of scripts/test.sh; exits
# non-zero when any Windows test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
toolchain=$root/cmake/mingw-w64-x86_64.cmake
gtest_build=$root/build-gtest-win
build=$root/build-win
prefix=$build/wine-prefix
jobs=$(nproc)
started=$SECONDS

scripts/install-deps.sh test

finish() {
  local status=$?
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  echo "Windows stage: $((SECONDS - started)) s ($([ $status -eq 0 ] && echo passed || echo FAILED))"
  exit $status
}
trap finish EXIT

# A fresh prefix every run, made while the code builds.
if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi
rm -rf "$prefix" "$prefix.lock"
mkdir -p "$build"
scripts/wine-prefix.sh "$prefix" >"$build/wine-prefix.log" 2>&1 &
prefix_job=$!

# GoogleTest from Debian's source package, built with the cross compiler.
cmake -S /usr/src/googletest -B "$gtest_build/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest_build/install"
cmake --build "$gtest_build/build" -j "$jobs"
cmake --install "$gtest_build/build" >/dev/null

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANNOC_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGTest_DIR="$gtest_build/install/lib/cmake/GTest"
cmake --build "$build" -j "$jobs"

if ! wait "$prefix_job"; then
  echo "Making the Wine prefix failed:" >&2
  cat "$build/wine-prefix.log" >&2
  exit 1
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# What a Windows user downloads: the zip and the installer, with the programs and their documents.
scripts/pack-windows.sh "$build"
installer=$(ls "$build"/brannoc-*-win64-setup.exe 2>/dev/null | head -1)
if [ -n "$installer" ]; then
  scripts/check-windows-installer.sh "$build" "$installer"
fi
