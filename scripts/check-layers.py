#!/usr/bin/env python3
"""Keeps the folders of the program's code in their order: fails, naming the file, the line and
the include, when a .h or .cpp of transmit/, platform/, window/, app/ or cli/ includes a folder
that its own folder may not include. The order is LAYERS below, and docs/architecture.md says it in
words. Tests (tests/) and benches (bench/) may include anything.

Usage: check-layers.py [TOP]   (TOP: the top folder of the tree, by default this script's parent's)
"""

import os
import re
import sys

# Which folder may include which: each folder's files may include their own folder's and those of
# the folders listed for it, nothing else of the tree. A folder not in the table counts as the
# nearest one above it that is (platform/serial as platform), so platform's and window's
# subfolders lean on each other freely; a new folder of cli/ or transmit/ must be placed here.
PLATFORM = ["platform"]
TRANSMIT = ["transmit/template", "transmit", "transmit/answer", "transmit/modbus"]
# cli/'s folders from the ground up: each may include every folder before it.
CLI_ORDER = [
    "cli/process",  # exit statuses, signals, JSON text: what every part shares of the process
    "cli/control",  # the control socket's transport and client, knowing nothing of lines
    "cli/replay",  # captures
    "cli/running",  # a line's thread, its schedule and reports, a rig's control and pulse
    "cli/status",  # the status server, metrics, the page
    "cli/options",  # option conversions and rows, rig files, answer files
    "cli/monitor",  # the monitor's library
    "cli/service",  # the service manager and the journal
    "cli/rig",  # a rig's lines run together and watched over
    "cli/commands",  # the subcommands
    "cli/program",  # the entry and its arguments
]
LAYERS = {
    "platform": [],
    "transmit/template": PLATFORM,
    "transmit": ["transmit/template"] + PLATFORM,
    "transmit/answer": ["transmit/template", "transmit"] + PLATFORM,
    "transmit/modbus": ["transmit/template", "transmit"] + PLATFORM,
    "window": TRANSMIT + PLATFORM,
    "app": ["window"] + TRANSMIT + PLATFORM,
    **{folder: CLI_ORDER[:rank] + TRANSMIT + PLATFORM for rank, folder in enumerate(CLI_ORDER)},
}

# The folders whose files are checked.
CHECKED = ("platform", "transmit", "window", "app", "cli")
# Headers the build makes (version, documents): any file may include them.
GENERATED = ("brannoc/",)

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(folder):
    """The folder of LAYERS that `folder` (relative, with /) counts as, or None."""
    while folder:
        if folder in LAYERS:
            return folder
        folder = os.path.dirname(folder)
    return None


def source_files(top):
    """The .h and .cpp files of the checked folders, relative to `top`, in a steady order."""
    for checked in CHECKED:
        for root, dirs, files in os.walk(os.path.join(top, checked)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(root, name), top).replace(os.sep, "/")


def findings(top):
    """Every include that leaves its layer's allowance, as "file:line: ..." texts."""
    found = []
    for path in source_files(top):
        own = layer_of(os.path.dirname(path))
        if own is None:
            found.append(f"{path}:1: its folder is in no layer of scripts/check-layers.py")
            continue
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                if included.startswith(GENERATED) or "/" not in included:
                    continue  # made by the build, or beside the file
                target = layer_of(os.path.dirname(included))
                if target is None and included.split("/")[0] in ("tests", "bench"):
                    target = included.split("/")[0]  # above every folder of the program
                elif target is None or target == own or target in LAYERS[own]:
                    continue  # not of the tree's checked folders, or allowed
                found.append(
                    f'{path}:{number}: includes "{included}": {own}/ may not include {target}/'
                )
    return found


def main(argv):
    top = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = findings(top)
    for finding in found:
        print(finding, file=sys.stderr)
    if found:
        print(f"check-layers: {len(found)} includes against the folders' order", file=sys.stderr)
        return 1
    print("check-layers: every include keeps to the folders' order.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
