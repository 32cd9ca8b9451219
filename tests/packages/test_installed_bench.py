"""Run by scripts/test-packages.sh with the packages installed, from an empty folder: Debian's
pytest finds the fixture brannoc_bench through the installed package's entry point (no conftest,
no PYTHONPATH), and the installed brannoc-cli answers on a virtual line by an installed example's
rules."""

import os
import select
import tty

import brannoc

BENCH = """
[[line]]
name = "psu"
virtual = "psu"
rules = "/usr/share/doc/brannoc-cli/examples/power-supply.toml"
"""


def ask(path, request):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        os.write(fd, request)
        got = b""
        while not got.endswith(b"\n"):
            assert select.select([fd], [], [], 10)[0], f"no answer to {request!r}, got {got!r}"
            got += os.read(fd, 100)
        return got
    finally:
        os.close(fd)


def test_the_installed_fixture_drives_the_installed_program(brannoc_bench):
    assert brannoc.__file__.startswith("/usr/lib/python3/dist-packages/brannoc/")
    bench = brannoc_bench(BENCH)
    psu = bench.line("psu")
    psu.set(volts="7.250")
    assert ask(psu.path, b"VOLT?\n") == b"7.250\n"
