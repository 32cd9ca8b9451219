"""Brannoc as a bench a test starts, drives and ends: `brannoc-cli run` over virtual lines, its
control socket, and a pytest plugin (brannoc.pytest_plugin, fixture `brannoc_bench`).

    with brannoc.Bench("bench.toml") as bench:
        psu = bench.line("psu")
        psu.set(volts="12.000")
        ...  # the software under test opens psu.path as a serial device

The manual page brannoc-testing(7) describes it all.
"""

from .bench import Bench, Line
from .control import BenchError, ControlError

__all__ = ["Bench", "Line", "BenchError", "ControlError"]
