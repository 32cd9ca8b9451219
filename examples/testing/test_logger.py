"""The logger (logger.py) against the bench of bench.toml: a supply and a meter on virtual serial
lines, set, faulted and reset from the test. brannoc-testing(7) walks through it."""

import subprocess
import sys
from pathlib import Path

LOGGER = Path(__file__).with_name("logger.py")


def run_logger(bench, count=1):
    """Runs the logger on the bench's lines for `count` readings; its CSV rows."""
    done = subprocess.run(
        [sys.executable, LOGGER, "--supply", bench.line("psu").path,
         "--meter", bench.line("meter").path, "--count", str(count), "--every", "0"],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_logs_what_the_instruments_say(brannoc_bench):
    bench = brannoc_bench("bench.toml")
    bench.line("psu").set(volts="12.000")
    bench.line("meter").set(power=1480.5)
    assert run_logger(bench) == ["12.000,1480.5"]


def test_a_reading_that_does_not_come_is_left_empty(brannoc_bench):
    bench = brannoc_bench("bench.toml")
    psu = bench.line("psu")
    psu.fault("no-reply", count=1)
    assert run_logger(bench, count=2) == [",1250.5", "0.000,1250.5"]
    # The supply was asked twice, and did not answer the first time.
    asked = psu.exchanges()
    assert [exchange["request"] for exchange in asked] == ["MEAS:VOLT?"] * 2
    assert [exchange["fault"] for exchange in asked] == ["no-reply", "none"]


def test_reset_brings_back_the_declared_values(brannoc_bench):
    bench = brannoc_bench("bench.toml")
    bench.line("psu").set(volts="30.000")
    bench.line("meter").set(power=0)
    bench.reset()
    assert run_logger(bench) == ["0.000,1250.5"]
