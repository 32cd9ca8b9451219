#!/usr/bin/env bash
# Checks brannoc-rig@.service with systemd-analyze verify, as an instance, with ExecStart pointed at
# a built brannoc-cli (verify refuses a unit whose program does not exist). Usage:
# verify-unit.sh PATH/TO/brannoc-cli. Exits 0 when systemd-analyze is missing (nothing to check).
set -euo pipefail
program=$(realpath "$1")
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: not checked"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/brannoc-cli|$program|" "$(dirname "$0")/brannoc-rig@.service" \
  > "$dir/brannoc-rig@check.service"
SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$dir/brannoc-rig@check.service"
echo "brannoc-rig@.service verified"
