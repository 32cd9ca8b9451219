#!/usr/bin/env bash
# Packs the Windows command-line program of a mingw-w64 build with its README.txt into
# <build>/brannoc-cli-<version>-win64.zip, one folder of the same name inside. The program is
# stripped of its debugging sections on the way. Called at the end of scripts/test-windows.sh.
# Usage: pack-windows.sh [build folder], default build-win.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}
exe=$build/cli/brannoc-cli.exe
if [ ! -f "$exe" ]; then
  echo "Windows zip: no $exe (the command-line program is not built here), nothing packed"
  exit 0
fi
version=$(sed -n 's/^#define BRANNOC_VERSION "\(.*\)"$/\1/p' "$build/generated/brannoc/version.h")
name=brannoc-cli-$version-win64
staging=$build/$name
rm -rf "$staging" "$build/$name.zip"
mkdir -p "$staging"
x86_64-w64-mingw32-strip -o "$staging/brannoc-cli.exe" "$exe"
cp "$build/README.txt" "$staging/README.txt"
python3 - "$build" "$name" <<'PY'
import os, sys, zipfile
build, name = sys.argv[1:]
with zipfile.ZipFile(os.path.join(build, name + ".zip"), "w", zipfile.ZIP_DEFLATED) as archive:
    for file in ("brannoc-cli.exe", "README.txt"):
        archive.write(os.path.join(build, name, file), name + "/" + file)
PY
rm -rf "$staging"
echo "Windows zip: $build/$name.zip"
