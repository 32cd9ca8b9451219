#!/usr/bin/env python3
"""Under Wine, with COM13 mapped to a Linux pseudo-terminal, each way of naming a port past COM9
reaches it: the device itself (\\\\.\\COM13) and the COM name, on the command line and in a rig
file. Checks from the Linux side that exactly one Dravel message arrived per case.

Usage: port_past_com9_under_wine.py --prefix WINEPREFIX --program brannoc-cli.exe

Each case is a row: its program's arguments, and how it is driven (by default the program is run
with them and must end with status 0). The prefix is made ready and handed back as
serial_under_wine.py does, whose Wine helpers this uses.
"""

import os
import subprocess
import sys
import tempfile
import tty
from dataclasses import dataclass, field
from typing import Callable

import serial_under_wine as wine
from cli_under_wine import DRAVEL

PORT = "COM13"
RIG_ARG = "{rig}"  # stands for the rig file's Windows path in a case's arguments


def windows_path(path):
    """The Windows name of an absolute Linux path, through Wine's Z: drive."""
    return "Z:" + str(path).replace("/", "\\")


def run_program(case, program, env):
    """Runs `program` with the case's arguments (its rig file written first); gives its faults."""
    with tempfile.TemporaryDirectory() as folder:
        rig = os.path.join(folder, "rig.toml")
        with open(rig, "w", encoding="utf-8") as file:
            file.write(case.rig)
        args = [windows_path(rig) if arg == RIG_ARG else arg for arg in case.args]
        try:
            status, _, stderr = wine.run(["wine", program, *args], env)
        except subprocess.TimeoutExpired:
            return ["the program did not finish"]
    return [] if status == 0 else [f"exit status {status}: {stderr.strip()[-300:]}"]


@dataclass
class Case:
    name: str
    args: list
    rig: str = ""
    drive: Callable = field(default=run_program)


CASES = [
    Case("brannoc-cli send --port \\\\.\\COM13", ["send", "--port", "\\\\.\\COM13"]),
    Case("brannoc-cli send --port COM13", ["send", "--port", "COM13"]),
    Case("brannoc-cli send --port com13", ["send", "--port", "com13"]),
    Case("brannoc-cli run, a rig line with port = \"COM13\"", ["run", RIG_ARG],
         rig='[[line]]\nname = "past-nine"\nport = "COM13"\nevery = "1s"\ncount = 1\n'),
]


def run_case(case, program, master, slave, env):
    tty.setraw(slave)
    wine.drain(master)
    faults = case.drive(case, program, env)
    received = wine.drain(master)
    if received != DRAVEL:
        faults.append(f"{len(received)} bytes on the line, wanted one Dravel message: "
                      f"{received[:40]!r}...")
    return faults


if __name__ == "__main__":
    sys.exit(wine.main(CASES, run_case, __doc__, port=PORT))
