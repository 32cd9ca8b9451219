#!/usr/bin/env python3
"""Drives brannoc.exe under Wine as an operator would: the window on a virtual X server (Xvfb),
clicks and keys at the form's coordinates (xdotool), COM1 on a Linux pseudo-terminal whose far end
this test reads. window_probe.exe looks at the window from outside (rectangles, the message box's
text, check marks); nothing calls into the program.

Usage: window_under_wine.py --prefix WINEPREFIX --program brannoc.exe --probe window_probe.exe
"""

import argparse
import ctypes
import ctypes.util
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
from cli_under_wine import windows_name  # noqa: E402

# Controls by their index in the form's description (window/form.h), format items by theirs.
BAUD_BOX, DONT_SEND, ONE_SECOND, FIVE_SECONDS, TYPED_INTERVAL, FILE_EDIT, BROWSE, INTERVAL_EDIT = \
    2, 5, 6, 7, 9, 10, 11, 12
DRAVEL, VESK, ZOBRIN, SPECIAL = 0, 1, 2, 3
# The folder of the file for "Special": Latin and Greek letters beyond ASCII, on keys of their own
# (keyboard_with_letters).
SPECIAL_FOLDER = "Jörg-Ωμέγα"
# Every byte value once, and a name beyond ASCII: the file goes out as it is, no text conversion.
SPECIAL_BYTES = bytes(range(256)) + SPECIAL_FOLDER.encode() + b"\r\n"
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

    def choose_file(self, browse_rect, path):
        """Browse, the path typed into the open dialog's name box, Return; back once the dialog
        is gone, while it holds the window a click there would be lost."""
        self.click(browse_rect)
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Open$"],
                       env=self.env, stdout=subprocess.DEVNULL, check=True, timeout=30)
        self.xdotool("type", "--delay", "30", path)
        self.key("Return")
        started = time.monotonic()
        while self.shown("^Open$") and time.monotonic() - started < 20:
            time.sleep(0.05)

    def shown(self, name):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               env=self.env, capture_output=True, check=False, timeout=30)
        return found.returncode == 0

    def window_shown(self):
        return self.shown("^Brannoc$")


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

    # The file for "Special" is the one chosen with Browse (a name typed into the box beside it is
    # not), in a folder named beyond ASCII, its path typed into the system's open dialog.
    with tempfile.TemporaryDirectory() as top:
        folder = Path(top, SPECIAL_FOLDER)
        folder.mkdir()
        (folder / "special.bin").write_bytes(SPECIAL_BYTES)
        name = windows_name(folder / "special.bin")
        op.choose_file(controls[BROWSE], name)
        op.click_radio(items[SPECIAL])
        op.click_radio(controls[ONE_SECOND])
        starts, mixed = line.read_messages(SPECIAL_BYTES, 2, 6)
        check(len(starts) >= 2 and not mixed,
              f"Special sends the file in {SPECIAL_FOLDER} byte-exact ({len(starts)})")
        op.click_radio(controls[DONT_SEND])
        op.click_radio(items[DRAVEL])
        line.read_for(1.5)  # the tick in flight, if any, goes by
        # The box was filled before the ticks that were read: no waiting for it.
        _, stdout = probe(probe_exe, env, "text", str(FILE_EDIT))
        check(stdout.strip() == f"TEXT {name}", f"the file box shows the name: {stdout.strip()}")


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


def keyboard_with_letters(display, letters):
    """Puts each letter beyond ASCII on a free key of the virtual X server's keyboard, as a
    keyboard that has them would, before Wine reads the keyboard. Without this xdotool lends each
    such letter a spare key for one stroke and takes it back at once, and Wine at times finds the
    key already empty: letters went missing from typed names. The returned function closes the
    connection that holds the keyboard (the server resets it when its last client leaves)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_int)]
    x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x11.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_int)]
    x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    started = time.monotonic()
    while not (connection := x11.XOpenDisplay(display.encode())):
        if time.monotonic() - started > 30:
            raise RuntimeError(f"the X server {display} did not start")
        time.sleep(0.1)
    low, high, per_key = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    x11.XDisplayKeycodes(connection, ctypes.byref(low), ctypes.byref(high))
    count = high.value - low.value + 1
    keysyms = x11.XGetKeyboardMapping(connection, low.value, count, ctypes.byref(per_key))
    n = per_key.value
    free = [low.value + k for k in range(count) if not any(keysyms[k * n:(k + 1) * n])]
    x11.XFree(keysyms)
    wanted = sorted({c for c in letters if ord(c) > 0x7F})
    if len(free) < len(wanted):
        raise RuntimeError(f"{len(free)} free keys for {len(wanted)} letters")
    for keycode, letter in zip(free, wanted):
        # Latin-1's keysyms are its code points; every other letter's is its Unicode keysym.
        keysym = ord(letter) if ord(letter) < 0x100 else 0x1000000 | ord(letter)
        both_levels = (ctypes.c_ulong * 2)(keysym, keysym)
        x11.XChangeKeyboardMapping(connection, keycode, 2, both_levels, 1)
    x11.XSync(connection, 0)
    return lambda: x11.XCloseDisplay(connection)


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
    release_keyboard = None
    faults = []
    try:
        release_keyboard = keyboard_with_letters(display, SPECIAL_FOLDER)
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
        if release_keyboard:
            release_keyboard()
        xvfb.terminate()
        os.close(master)
        os.close(slave)
        run(["wineserver", "-k"], env)
        # Hands the prefix back with COM1 leading nowhere again.
        subprocess.run([str(SCRIPTS / "wine-prefix.sh"), str(args.prefix)], check=False)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
