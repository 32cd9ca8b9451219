#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over the program's code (transmit/, platform/,
# cli/) as the given build compiles it, and fails on any finding. Usage: check-tidy.sh BUILD_DIR
# (a Linux build configured by CMake, which writes compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
mapfile -t files < <(python3 - "$build/compile_commands.json" <<'PYTHON'
import json, os, sys
root = os.getcwd() + "/"
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    relative = path[len(root):] if path.startswith(root) else None
    if relative and relative.split("/")[0] in ("transmit", "platform", "cli") and relative not in seen:
        seen.add(relative)
        print(relative)
PYTHON
)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# One clang-tidy per core; each prints its findings, and a file with any makes the run fail.
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option >"$log" 2>/dev/null || true
if grep -q 'warning:\|error:' "$log"; then
  grep -A3 'warning:\|error:' "$log" >&2
  echo "clang-tidy: $(grep -c 'warning:\|error:' "$log") findings in transmit/, platform/ and cli/" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files of transmit/, platform/ and cli/, no findings."
