#!/usr/bin/env python3
"""Runs the installed examples as a new user would, onto pseudo-terminals, never a real device.

Usage: examples_on_ptys.py PROGRAM EXAMPLES_FOLDER

- Every example template (*.tpl) is accepted by `PROGRAM send --template FILE`, and the tick
  brings as many bytes as the program says it sent.
- The example rig file (*.toml), with each line's port replaced by a pseudo-terminal of its own,
  runs under `PROGRAM run` until SIGTERM, every line sending, and then ends with status 0.

Exits 1 when any of that fails.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import tty
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from quiet_read import read_until_quiet  # noqa: E402

RIG_RUN_SECONDS = 3  # long enough for a tick of every line at the example's intervals
QUIET_SECONDS = 0.5  # a far end silent this long has had all of it
PORT_LINE = re.compile(r'^(\s*port\s*=\s*)"[^"]*"', re.MULTILINE)


def open_pty():
    master, slave = os.openpty()
    # Raw, and the slave held open here: what the program wrote stays readable after it closed.
    tty.setraw(slave)
    return master, slave


def template_faults(program, template):
    master, slave = open_pty()
    try:
        run = subprocess.run([program, "send", "--port", os.ttyname(slave), "--template",
                              str(template)], capture_output=True, text=True, timeout=30)
        received = read_until_quiet(master, QUIET_SECONDS)
    finally:
        os.close(master)
        os.close(slave)
    reported = re.search(r"sent (\d+) bytes", run.stdout)
    if run.returncode != 0 or not reported:
        return [f"status {run.returncode}: {(run.stdout + run.stderr).strip()[-300:]}"]
    if int(reported.group(1)) != len(received) or not received:
        return [f"reported {reported.group(1)} bytes, {len(received)} arrived"]
    return []


def rig_faults(program, rig):
    """Runs the rig with its ports on pseudo-terminals; gives its faults."""
    text = rig.read_text(encoding="utf-8")
    ptys = [open_pty() for _ in PORT_LINE.findall(text)]
    if not ptys:
        return ["the rig file has no port"]
    names = iter(os.ttyname(slave) for _, slave in ptys)
    try:
        with tempfile.TemporaryDirectory() as folder:
            copy = Path(folder) / rig.name
            copy.write_text(PORT_LINE.sub(lambda m: f'{m.group(1)}"{next(names)}"', text),
                            encoding="utf-8")
            with tempfile.TemporaryFile() as out:
                rig_run = subprocess.Popen([program, "run", str(copy)], stdout=out,
                                           stderr=subprocess.STDOUT)
                time.sleep(RIG_RUN_SECONDS)
                rig_run.send_signal(signal.SIGTERM)
                status = rig_run.wait(timeout=30)
                out.seek(0)
                report = out.read().decode(errors="replace")
        received = [read_until_quiet(master, QUIET_SECONDS) for master, _ in ptys]
    finally:
        for master, slave in ptys:
            os.close(master)
            os.close(slave)
    faults = []
    if status != 0:
        faults.append(f"status {status} after SIGTERM: {report.strip()[-400:]}")
    for number, data in enumerate(received, 1):
        if not data:
            faults.append(f"the rig's line {number} sent nothing")
    return faults


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, folder = sys.argv[1], Path(sys.argv[2])
    cases = [(f"template {path.name}", template_faults, path)
             for path in sorted(folder.glob("*.tpl"))]
    # Rig files are the TOML files with lines; the answering lines' rules files are TOML too.
    rigs = [path for path in sorted(folder.glob("*.toml")) if "[[line]]" in path.read_text()]
    cases += [(f"rig {path.name}", rig_faults, path) for path in rigs]
    if not any(name.startswith("template") for name, _, _ in cases) or \
            not any(name.startswith("rig") for name, _, _ in cases):
        print(f"examples_on_ptys: no templates or no rig file in {folder}", file=sys.stderr)
        return 1
    failed = 0
    for name, check, path in cases:
        faults = check(program, path)
        print(("FAIL: " if faults else "ok:   ") + name)
        for fault in faults:
            print(f"      {fault}")
        failed += bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
