#!/usr/bin/env python3
"""Runs `PROGRAM send` onto a pseudo-terminal for one tick and checks what arrived.

Usage: send_to_pty.py PROGRAM

The port is a fresh pseudo-terminal, never a real device. The tick must bring exactly one default
(Dravel) message: a line feed, its fields, a carriage return, as many bytes as the program says it
sent. Prints the program's report and the bytes; exits 1 when any of that fails.
"""
import os
import re
import subprocess
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_read import read_until_quiet  # noqa: E402

DRAVEL_START = b"\n +0621 +0621**0000"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = sys.argv[1]
    master, slave = os.openpty()
    # Raw, so that the terminal layer passes the bytes unchanged; the slave stays open here so that
    # what the program wrote is still there to read after it closed the port.
    tty.setraw(slave)
    port = os.ttyname(slave)
    run = subprocess.run([program, "send", "--port", port, "--every", "1s", "--count", "1"],
                         capture_output=True, text=True, timeout=30)
    received = read_until_quiet(master, 0.5)
    os.close(master)
    os.close(slave)
    print(run.stdout, end="")
    print(run.stderr, end="", file=sys.stderr)
    print(f"received {len(received)} bytes on {port}: {received!r}")

    failures = []
    if run.returncode != 0:
        failures.append(f"exit status {run.returncode}")
    reported = re.search(r"sent (\d+) bytes", run.stdout)
    if not reported:
        failures.append("no 'sent N bytes' in the report")
    elif int(reported.group(1)) != len(received):
        failures.append(f"reported {reported.group(1)} bytes, {len(received)} arrived")
    if not (received.startswith(DRAVEL_START) and received.endswith(b"\r")):
        failures.append("the bytes are not one Dravel message")
    for failure in failures:
        print(f"send_to_pty: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
