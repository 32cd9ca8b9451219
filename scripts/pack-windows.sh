#!/usr/bin/env bash
# Packs what a mingw-w64 build installs (the programs, stripped of their debugging sections,
# README.txt, the manuals as HTML in doc\ and the examples) into <build>/brannoc-<version>-win64.zip,
# one folder of the same name inside, and makes the installer <build>/brannoc-<version>-win64-setup.exe
# from the same files with CPack's NSIS generator. Called at the end of scripts/test-windows.sh.
# Usage: pack-windows.sh [build folder], default build-win.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
if [ ! -f "$build/cli/brannoc-cli.exe" ]; then
  echo "Windows zip: no $build/cli/brannoc-cli.exe (the command-line program is not built here), nothing packed"
  exit 0
fi
version=$(sed -n 's/^#define BRANNOC_VERSION "\(.*\)"$/\1/p' "$build/generated/brannoc/version.h")
name=brannoc-$version-win64
staging=$build/$name
rm -rf "$staging" "$build/$name.zip"
cmake --install "$build" --prefix "$staging" --strip >/dev/null
python3 - "$build" "$name" <<'PY'
import os, sys, zipfile
build, name = sys.argv[1:]
top = os.path.join(build, name)
with zipfile.ZipFile(os.path.join(build, name + ".zip"), "w", zipfile.ZIP_DEFLATED) as archive:
    for folder, _, files in sorted(os.walk(top)):
        for file in sorted(files):
            path = os.path.join(folder, file)
            archive.write(path, name + "/" + os.path.relpath(path, top).replace(os.sep, "/"))
PY
rm -rf "$staging"
echo "Windows zip: $build/$name.zip"

(cd "$build" && cpack -G NSIS >/dev/null)
echo "Windows installer: $build/$name-setup.exe"
