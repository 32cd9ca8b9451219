#!/usr/bin/env bash
# Builds the Debian packages brannoc (the window) and brannoc-cli (the command-line program):
# installs what the build needs, makes a Release build installed under /usr with Debian's
# hardening flags, and packs it with CPack. Prints the paths of the .deb files.
# Usage: package.sh [build folder], default build/package.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
scripts/install-deps.sh package

# The flags Debian builds its own packages with: -O2, fortified calls, stack protector, full
# RELRO. Warnings stay warnings here: the suite's own builds fail on them already, and a false
# positive that only these flags bring out must not stop a package.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_INSTALL_PREFIX=/usr -DBRANNOC_WERROR=OFF -DBRANNOC_BUILD_TESTS=OFF \
  -DBRANNOC_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/*.deb
