#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those missing. Usage: install-deps.sh TASK,
# TASK being run, test or package.
set -euo pipefail
packages=(cmake ninja-build g++ qt6-base-dev fonts-liberation nlohmann-json3-dev)
# The serial device list reads udev.
packages+=(pkg-config libudev-dev)
# brannoc-cli parses its options with CLI11 (header-only).
packages+=(libcli11-dev)
# Its rig files are TOML, read with toml++ (header-only).
packages+=(libtomlplusplus-dev)
# Answering lines match requests with Boost.Regex (header-only, standalone).
packages+=(libboost1.81-dev)
# Its status server (--listen) is cpp-httplib, which Debian builds as a shared library.
packages+=(libcpp-httplib-dev)
# A rig run as a service tells systemd it is ready, pings its watchdog and writes journal entries
# with fields of their own through libsystemd.
packages+=(libsystemd-dev)
# Packaging: manual pages, icons, the .deb files (CPack reads binaries with file), their checks.
package_tools=(scdoc librsvg2-bin dpkg-dev file lintian desktop-file-utils appstream python3)
# The template language's manual page (and the Windows documents' HTML) is made with pandoc.
package_tools+=(pandoc)
# The rig's unit is checked with systemd-analyze (in package systemd) by the packaging stage.
# The status server's tests check its metrics with promtool and a real Prometheus server
# (prometheus) and load its page in headless Chromium (chromium).
# The Windows window is driven under Wine with xdotool on Xvfb; its icon is rendered with
# rsvg-convert (librsvg2-bin, among the packaging tools).
# The suite checks the layout of the C++ files (clang-format), runs clang-tidy over the program's
# code and keeps compiles (ccache).
case "${1:-run}" in
  test) packages+=(clang-format clang-tidy ccache systemd prometheus chromium googletest libgtest-dev libgmock-dev
                   libbenchmark-dev xvfb xauth g++-mingw-w64-x86-64 wine wine64 python3 xdotool
                   python3-pyvisa python3-pyvisa-py gpsd gpsd-clients
                   "${package_tools[@]}")
        # Real Modbus masters poll the Modbus slaves over a pseudo-terminal.
        packages+=(mbpoll libmodbus-dev)
        # pymodbus's serial client reads floats in both word orders from `answer`.
        # Its serial client needs serial_asyncio, which pymodbus only recommends.
        packages+=(python3-pymodbus python3-serial-asyncio)
        # The check of the folders' order of includes is tried on small trees with pytest; the
        # bench's pytest plugin (python/brannoc) is tried with pytest and in parallel workers.
        packages+=(python3-pytest python3-pytest-xdist)
        # The Windows installer is made with makensis.
        packages+=(nsis) ;;
  package) packages+=("${package_tools[@]}") ;;
  run) ;;
  *) echo "usage: $0 run|test|package" >&2; exit 2 ;;
esac
# The fuzz targets of the test suite build with clang and its libFuzzer runtime.
if [ "${1:-run}" = test ]; then packages+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Waits for another install in progress rather than failing at once.
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}"
fi
