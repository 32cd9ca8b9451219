#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the program's code (transmit/, platform/,
# cli/, window/, app/) as the given build compiles it, and fails on any finding. Usage:
# check-tidy.sh BUILD_DIR (a Linux build configured by CMake, which writes compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
command -v clang-tidy >/dev/null || { echo "clang-tidy: not installed (Debian package clang-tidy)" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] ||
  { echo "clang-tidy: no $build/compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2; exit 1; }
mapfile -t files < <(python3 - "$build/compile_commands.json" <<'PYTHON'
import json, os, sys
root = os.getcwd() + "/"
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = path[len(root):] if path.startswith(root) else None
    if relative and relative.split("/")[0] in ("transmit", "platform", "cli", "window", "app") and relative not in seen:
        seen.add(relative)
        print(relative)
PYTHON
)
[ ${#files[@]} -gt 0 ] || { echo "clang-tidy: $build compiles no file of transmit/, platform/, cli/, window/ or app/" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Headers are checked where they are the tree's own: clang-tidy matches the filter against the
# path it opened, which is absolute (the build includes from the top folder).
header_filter="^$PWD/(transmit|platform|cli|window|app)/"
# One clang-tidy per core; each prints its findings, and a file with any makes the run fail. A
# file that does not compile makes clang-tidy exit 1 with its errors in the log, so only a
# clang-tidy that could not run or crashed (xargs 124 and above) stops here.
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --header-filter="$header_filter" \
    --extra-arg=-Wno-unknown-warning-option >"$log" 2>/dev/null || status=$?
if [ "$status" -ge 124 ]; then
  echo "clang-tidy: could not run (xargs status $status)" >&2
  exit 1
fi
if grep -q 'warning:\|error:' "$log"; then
  grep -A3 'warning:\|error:' "$log" >&2
  echo "clang-tidy: $(grep -c 'warning:\|error:' "$log") findings in transmit/, platform/, cli/, window/ and app/" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files of transmit/, platform/, cli/, window/ and app/, no findings."
