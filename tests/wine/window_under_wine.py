#!/usr/bin/env python3
"""Drives brannoc.exe under Wine as an operator would: the window on a virtual X server (Xvfb),
clicks and keys at the form's coordinates (xdotool), COM1 on a Linux pseudo-terminal whose far end
this test reads. window_probe.exe looks at the window from outside (rectangles, the message box's
text, check marks); nothing calls into the program.

Usage: window_under_wine.py --prefix WINEPREFIX --program brannoc.exe --probe window_probe.exe
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from serial_under_wine import (SCRIPTS, drain, fill_line, map_port,  # noqa: E402
                               run, set_raw, wine_env)

# Controls by their index in the form's description (window/form.h), format items by theirs.
BAUD_BOX, DONT_SEND, ONE_SECOND, FIVE_SECONDS, TYPED_INTERVAL, INTERVAL_EDIT = 2, 5, 6, 7, 9, 12
DRAVEL, VESK, ZOBRIN = 0, 1, 2
# Timer-driven checks leave wide margins: the machine may be loaded by other builds.
PERIOD_MARGIN = 0.5


class Line:
    """The far end of COM1: what arrived, with each chunk's arrival time."""

    def __init__(self, master):
        self.master = master

    def read_for(self, seconds):
        chunks = []
        until = time.monotonic() + seconds
        while (left := until - time.monotonic()) > 0:
            if select.select([self.master], [], [], left)[0]:
                chunks.append((time.monotonic(), os.read(self.master, 4096)))
        return chunks

    def read_messages(self, message, count, limit):
        """Reads until `count` whole copies of `message` arrived or `limit` seconds passed;
        gives the arrival times of each copy's first byte and the bytes not making copies."""
        data, starts, t0 = b"", [], time.monotonic()
        while len(starts) < count and time.monotonic() - t0 < limit:
            for at, chunk in self.read_for(0.05):
                if len(data) % len(message) == 0:
                    starts.append(at)
                data += chunk
            starts = starts[:len(data) // len(message) + 1]
        whole = len(data) // len(message)
        return starts[:whole], data != message * whole


class Operator:
    """Clicks and keys through xdotool at the form's client coordinates."""

    def __init__(self, env, origin):
        self.env, self.origin = env, origin

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=30)

    def click(self, rect, button=1):
        x, y, w, h = rect
        self.xdotool("mousemove", self.origin[0] + x + w // 2, self.origin[1] + y + h // 2)
        self.xdotool("click", button)

    def click_radio(self, rect):
        """On the button's box, at its left end, clear of the caption's text."""
        x, y, _, h = rect
        self.click((x + 2, y, 10, h))

    def type_into(self, rect, text):
        self.click(rect)
        self.xdotool("key", "End", *["BackSpace"] * 12)
        if text:
            self.xdotool("type", "--delay", "30", text)

    def key(self, *keys):
        self.xdotool("key", *keys)

    def window_shown(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Brannoc$"],
                               env=self.env, capture_output=True, check=False, timeout=30)
        return found.returncode == 0


def probe(probe_exe, env, *args):
    status, stdout, _ = run(["wine", probe_exe, *args], env)
    return status, stdout


def parse_layout(stdout):
    layout = {"CONTROL": {}, "ITEM": {}, "MESSAGE": {}}
    for line in stdout.splitlines():
        kind, *fields = line.split()
        if kind in ("CONTROL", "ITEM"):
            layout[kind][int(fields[0])] = tuple(int(f) for f in fields[1:5])
        elif kind == "MESSAGE":
            layout[kind][int(fields[0])] = bytes.fromhex(fields[1])
        elif kind == "CLIENT":
            layout["CLIENT"] = (int(fields[0]), int(fields[1]))
    return layout


def periods(starts):
    return [b - a for a, b in zip(starts, starts[1:])]


def run_checks(layout, op, line, probe_exe, env, faults):
    controls, items, messages = layout["CONTROL"], layout["ITEM"], layout["MESSAGE"]

    def check(ok, what):
        print(("ok:   " if ok else "FAIL: ") + what, flush=True)
        if not ok:
            faults.append(what)

    check(not b"".join(c for _, c in line.read_for(2.5)), "nothing is sent at start")

    op.click_radio(controls[ONE_SECOND])
    starts, mixed = line.read_messages(messages[DRAVEL], 4, 8)
    check(len(starts) >= 3 and not mixed, f"\"1 second\" sends Dravel byte-exact ({len(starts)})")
    check(all(abs(p - 1.0) < PERIOD_MARGIN for p in periods(starts)),
          f"once a second: {[round(p, 3) for p in periods(starts)]}")

    for index, name in ((VESK, "Vesk"), (ZOBRIN, "Zobrin")):
        op.click_radio(items[index])
        line.read_for(1.3)  # the message of the tick in flight, if any, goes by
        starts, mixed = line.read_messages(messages[index], 2, 5)
        check(len(starts) >= 2 and not mixed, f"{name} byte-exact after choosing it")
    op.click_radio(items[DRAVEL])

    # Texts are typed while nothing is sent: on the way to "abc" or "9600" the box holds other
    # texts, each a setting of its own. "5 seconds" leaves time to act once the box is closed.
    op.click_radio(controls[DONT_SEND])
    op.type_into(controls[BAUD_BOX], "abc")
    line.read_for(1.5)
    op.click_radio(controls[FIVE_SECONDS])
    status, stdout = probe(probe_exe, env, "box")
    check(status == 0 and "'abc' is not a valid integer value." in stdout,
          f"baud \"abc\" shows the message box: {stdout.strip()}")
    op.key("Return")  # closes the box
    op.click_radio(controls[DONT_SEND])
    arrived = b"".join(c for _, c in line.read_for(0.5))
    check(not arrived, f"nothing is sent with baud \"abc\" ({len(arrived)} bytes)")
    op.type_into(controls[BAUD_BOX], "9600")
    line.read_for(1.5)
    op.click_radio(controls[ONE_SECOND])
    starts, mixed = line.read_messages(messages[DRAVEL], 2, 6)
    check(len(starts) >= 2 and not mixed, "the corrected baud text sends again")

    op.click_radio(controls[DONT_SEND])
    op.type_into(controls[INTERVAL_EDIT], "250")
    op.click_radio(controls[TYPED_INTERVAL])
    line.read_for(0.5)
    starts, mixed = line.read_messages(messages[DRAVEL], 12, 8)
    median = statistics.median(periods(starts)) if len(starts) > 2 else 0
    check(len(starts) >= 8 and not mixed and abs(median - 0.25) < 0.1,
          f"typed 250 ms: median period {median:.3f} s over {len(starts)} messages")

    op.click_radio(controls[DONT_SEND])
    line.read_for(1.0)
    late = b"".join(c for _, c in line.read_for(2.5))
    check(not late, f"\"Don't send\" stops ({len(late)} bytes after it)")


def stalled_checks(layout, op, line, slave, probe_exe, env, app, faults):
    """A far end that stops reading: a click is still taken and the window closes at once."""
    controls, items = layout["CONTROL"], layout["ITEM"]

    def check(ok, what):
        print(("ok:   " if ok else "FAIL: ") + what, flush=True)
        if not ok:
            faults.append(what)

    op.type_into(controls[BAUD_BOX], "300")  # a long time on the wire: a write stays in flight
    set_raw(slave)
    fill_line(slave)
    op.click_radio(controls[ONE_SECOND])
    time.sleep(2.5)
    op.click_radio(items[ZOBRIN])
    status, stdout = probe(probe_exe, env, "checked")
    check(status == 0 and "CHECKED 2" in stdout,
          f"with the far end not reading, a click is taken: {stdout.strip()}")
    op.key("alt+F4")
    started = time.monotonic()
    while op.window_shown() and time.monotonic() - started < 10:
        time.sleep(0.02)
    gone = time.monotonic() - started
    try:
        app.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    ended = time.monotonic() - started
    check(gone < 1.0 + PERIOD_MARGIN, f"the window closes within a second: {gone:.2f} s")
    check(app.poll() is not None and ended < 1.0 + 2 * PERIOD_MARGIN,
          f"the program ends with it: {ended:.2f} s")


def free_display():
    for number in range(140, 200):
        if not Path(f"/tmp/.X11-unix/X{number}").exists() and \
                not Path(f"/tmp/.X{number}-lock").exists():
            return f":{number}"
    raise RuntimeError("no free X display number")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True, type=Path)
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    if not shutil.which("xdotool") or not shutil.which("Xvfb"):
        print("FAIL: xdotool and Xvfb are needed (scripts/install-deps.sh test)")
        return 1
    subprocess.run([str(SCRIPTS / "wine-prefix.sh"), str(args.prefix)], check=True)
    env = wine_env(args.prefix)
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env["DISPLAY"] = display
    master, slave = os.openpty()
    app = None
    faults = []
    try:
        # No window manager runs on the virtual server. Wine's own frames, as without one, keep it
        # from waiting two seconds for a manager to take each window away as it closes.
        run(["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N",
             "/f"], env)
        map_port(args.prefix, "COM1", os.ttyname(slave), env)
        with tempfile.TemporaryFile() as log:
            app = subprocess.Popen(["wine", args.program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, start_new_session=True)
            status, stdout = probe(args.probe, env, "layout")
            print(stdout.strip())
            layout = parse_layout(stdout)
            print(("ok:   " if status == 0 else "FAIL: ") + "every control where described")
            if status != 0:
                faults.append("layout")
            if "CLIENT" not in layout:
                return 1
            op = Operator(env, layout["CLIENT"])
            line = Line(master)
            drain(master)
            run_checks(layout, op, line, args.probe, env, faults)
            stalled_checks(layout, op, line, slave, args.probe, env, app, faults)
    finally:
        if app and app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
        xvfb.terminate()
        os.close(master)
        os.close(slave)
        run(["wineserver", "-k"], env)
        # Hands the prefix back with COM1 leading nowhere again.
        subprocess.run([str(SCRIPTS / "wine-prefix.sh"), str(args.prefix)], check=False)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
