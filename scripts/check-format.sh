#!/usr/bin/env bash
# Checks that every C++ file of the tree is as the project's .clang-format lays it out; prints the
# files that are not and exits 1. Fix them with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
# One clang-format for the whole tree: it names each file it would change in its warnings.
if ! report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  echo "Not laid out as .clang-format says (clang-format -i them):" >&2
  grep -o '^[^:]*\.\(cpp\|h\):' <<<"$report" | tr -d : | sort -u | sed 's/^/  /' >&2
  exit 1
fi
echo "Formatting: ${#files[@]} C++ files as .clang-format lays them out."
