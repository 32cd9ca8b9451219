#!/usr/bin/env python3
"""Runs brannoc-cli.exe under Wine with COM1 mapped to a Linux pseudo-terminal, and checks from
the Linux side that `send` put exactly the messages it counted on the line and ended with the
documented exit status, also when the files it is given lie in a folder named beyond ASCII; that
`answer` answers a request the far end sends, and that `monitor` shows what the far end sends,
each ended with Ctrl+C as an operator ends them.

Usage: cli_under_wine.py --prefix WINEPREFIX --program brannoc-cli.exe

The prefix is made ready and handed back as serial_under_wine.py does, whose Wine helpers this
uses.
"""

import ctypes
import ctypes.util
import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import tty
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import serial_under_wine as wine

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# The Dravel sample message as it goes out on the line.
DRAVEL = b"\n +0621 +0621" + b"**0000" * 3 + b" +0000 +0125 +0086" + b"**0000" * 11 + b"\r"


@dataclass
class Case:
    name: str
    args: list
    status: int  # the exit status expected
    received: bytes  # what the line must carry
    stdout: list  # the lines standard output must hold, after each tick line's time
    stderr: str = ""
    opens: Optional[int] = None  # how often the line's device may be opened, when that is checked
    # Files made for the case in FOLDER, by name; "{folder}" in the arguments stands for the
    # folder's Windows name.
    files: dict = field(default_factory=dict)


# Letters outside ASCII, from outside any single ANSI code page too: a program that takes its
# arguments in the ANSI code page loses some of them, whichever the system's is.
FOLDER = "Jörg-測試"
TEXT = FOLDER.encode()


CASES = [
    Case("three ticks every 200 ms: three exact Dravel messages",
         ["send", "--port", "COM1", "--count", "3", "--every", "200"], 0, DRAVEL * 3,
         ["sent 116 bytes to COM1, 9600 8N1, "] * 3 + ["3 ticks: 3 sent, 0 skipped, 0 failed"]),
    Case("a bad baud text is refused before anything is opened",
         ["send", "--port", "COM1", "--baud", "abc"], 2, b"", [],
         '--baud "abc" is no baud rate: give a whole number.'),
    Case("--listen is refused: the Windows build has no status server",
         ["send", "--port", "COM1", "--listen", "9100"], 2, b"", [],
         "this build of brannoc-cli has no status server"),
    Case("JSON of a tick: outcome and device",
         ["send", "--port", "1", "--json"], 0, DRAVEL, ["json"]),
    Case("--hold: five exact messages through one open of the device",
         ["send", "--port", "COM1", "--hold", "--count", "5", "--every", "100"], 0, DRAVEL * 5,
         ["sent 116 bytes to COM1, 9600 8N1, "] * 5 + ["5 ticks: 5 sent, 0 skipped, 0 failed"],
         opens=1),
    # Each file an argument names, in a folder named beyond ASCII. A rig's own texts are ASCII.
    Case("--file in a folder named beyond ASCII: the file's bytes",
         ["send", "--port", "COM1", "--file", r"{folder}\message.bin"], 0, b"\x02" + TEXT + b"\x03",
         [f"sent {len(TEXT) + 2} bytes to COM1, 9600 8N1, ", "1 tick: 1 sent, 0 skipped, 0 failed"],
         files={"message.bin": b"\x02" + TEXT + b"\x03"}),
    Case("--template in a folder named beyond ASCII: the filled template",
         ["send", "--port", "COM1", "--template", r"{folder}\line.tpl"], 0, TEXT + b"\r\n",
         [f"sent {len(TEXT) + 2} bytes to COM1, 9600 8N1, ", "1 tick: 1 sent, 0 skipped, 0 failed"],
         files={"line.tpl": TEXT + rb"\r\n"}),
    Case("--replay of a capture in a folder named beyond ASCII: its message",
         ["send", "--port", "COM1", "--replay", r"{folder}\capture.jsonl", "--json"], 0, TEXT,
         ["json"],
         files={"capture.jsonl": b'{"gap_ms": null, "hex": "%s"}\n' % TEXT.hex().encode()}),
    Case("run: a rig file in a folder named beyond ASCII",
         ["run", "--json", r"{folder}\rig.toml"], 0, DRAVEL, ["json"],
         files={"rig.toml": b'[[line]]\nname = "j"\nport = "COM1"\nevery = "100"\ncount = 1\n'}),
    Case("monitor --virtual is refused: Windows has no pseudo-terminals",
         ["monitor", "--virtual"], 2, b"", [],
         "--virtual makes a pseudo-terminal, which Windows has not: give the COM port"),
]


@dataclass
class Conversation:
    """A program left running on COM1 while the far end talks to it, then ended with Ctrl+C (Wine
    turns SIGINT into the console's CTRL_C_EVENT)."""
    name: str
    args: list  # "{examples}" stands for the examples folder's Windows name
    # Until done(received, stdout) says so: what the far end writes when the program's output has
    # `ready` lines, again every second (the port may not be set up yet).
    ready: int
    send: bytes
    done: Callable[[bytes, str], bool]
    # The faults of the whole run: check(received, stdout).
    check: Callable[[bytes, str], list]


IDN_REPLY = b"BRANNOC,PSU-3010,SN000123,1.0\n"


def answer_faults(received, stdout):
    faults = [] if IDN_REPLY in received else [f"no identity on the line: {received[-80:]!r}"]
    if "*IDN? -> rule identify" not in stdout:
        faults.append(f"the exchange is not reported by its rule: {stdout[-300:]!r}")
    return faults


def monitor_faults(_, stdout):
    try:
        header, *messages = (json.loads(line) for line in stdout.splitlines())
    except ValueError as error:
        return [f"not JSON lines: {error}: {stdout!r}"]
    faults = []
    if header.get("device") != "COM1":
        faults.append(f"the line's object {header}")
    if [(m.get("name"), m.get("match")) for m in messages] != [("Dravel", "exact")]:
        faults.append(f"messages {messages}, wanted the one exact Dravel")
    return faults


CONVERSATIONS = [
    Conversation("answer: *IDN? from the far end is answered by the power supply's rules",
                 ["answer", "--port", "COM1", "--rules", r"{examples}\answer\power-supply.toml"],
                 0, b"*IDN?\n", lambda received, _: IDN_REPLY in received, answer_faults),
    Conversation("monitor COM1: what the far end sends, one named message",
                 ["monitor", "COM1", "--json"], 1, DRAVEL,
                 lambda _, stdout: len(stdout.splitlines()) >= 2, monitor_faults),
]


class OpenCount:
    """Counts the opens of a file from outside the program, with an inotify watch. Closes are
    watched too: inotify merges an event into an identical one still unread at the end of its
    queue, so opens with nothing between them would count as one."""

    IN_CLOSE_WRITE, IN_CLOSE_NOWRITE, IN_OPEN = 0x08, 0x10, 0x20
    IN_NONBLOCK, IN_CLOEXEC = os.O_NONBLOCK, os.O_CLOEXEC

    def __init__(self, path):
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        mask = self.IN_OPEN | self.IN_CLOSE_WRITE | self.IN_CLOSE_NOWRITE
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), f"cannot watch {path}")
        self.opens = 0

    def count(self):
        while True:
            try:
                events = os.read(self.fd, 4096)
            except BlockingIOError:
                return self.opens
            at = 0
            while at < len(events):
                _, mask, _, length = struct.unpack_from("iIII", events, at)
                self.opens += bool(mask & self.IN_OPEN)
                at += 16 + length

    def close(self):
        os.close(self.fd)


def stdout_faults(case, stdout):
    lines = stdout.splitlines()
    if case.stdout == ["json"]:
        try:
            tick, summary = (json.loads(line) for line in lines)
        except ValueError as error:
            return [f"not two JSON objects: {error}: {stdout!r}"]
        faults = []
        if tick.get("outcome") != "sent" or tick.get("device") != "COM1":
            faults.append(f"tick {tick}")
        if summary.get("summary", {}).get("sent") != 1:
            faults.append(f"summary {summary}")
        return faults
    if len(lines) != len(case.stdout):
        return [f"{len(lines)} lines of output, wanted {len(case.stdout)}: {stdout!r}"]
    faults = []
    for line, wanted in zip(lines, case.stdout):
        # A tick line begins with its local time, HH:MM:SS.mmm and a space.
        words = line[13:] if wanted.startswith("sent") else line
        if not words.startswith(wanted):
            faults.append(f"{line!r} does not begin {wanted!r}")
    return faults


def windows_name(path):
    """The Windows name of an absolute Linux path, through Wine's Z: drive."""
    return "Z:" + str(path).replace("/", "\\")


def run_conversation(case, program, master, slave, env):
    tty.setraw(slave)
    wine.drain(master)
    args = [arg.replace("{examples}", windows_name(EXAMPLES)) for arg in case.args]
    received = b""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(["wine", program, *args], env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err)

        def stdout():
            out.seek(0)
            return out.read().decode(errors="replace")

        deadline = time.monotonic() + wine.WINE_TIMEOUT_S
        next_send = 0.0
        while process.poll() is None and time.monotonic() < deadline:
            if case.done(received, stdout()):
                break
            if time.monotonic() >= next_send and len(stdout().splitlines()) >= case.ready:
                os.write(master, case.send)
                next_send = time.monotonic() + 1
            if select.select([master], [], [], 0.1)[0]:
                received += os.read(master, 4096)
        faults = []
        if process.poll() is not None:
            faults.append(f"the program ended by itself with exit status {process.returncode}")
        else:
            process.send_signal(signal.SIGINT)
            try:
                if process.wait(timeout=30) != 0:
                    faults.append(f"exit status {process.returncode} after Ctrl+C, wanted 0")
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                faults.append("Ctrl+C did not end the program")
        received += wine.drain(master)
        err.seek(0)
        errors = err.read().decode(errors="replace").strip()
        faults += case.check(received, stdout())
        if faults and errors:
            faults.append(f"standard error: {errors[-300:]!r}")
        return faults


def run_case(case, program, master, slave, env):
    if isinstance(case, Conversation):
        return run_conversation(case, program, master, slave, env)
    with tempfile.TemporaryDirectory() as top:
        folder = Path(top, FOLDER)
        folder.mkdir()
        name = windows_name(folder)
        for file, content in case.files.items():
            (folder / file).write_bytes(content)
        args = [arg.replace("{folder}", name) for arg in case.args]
        # Wine reads the Linux side's names and command line in the locale's character set.
        return run_program(case, [program, *args], master, slave, dict(env, LC_ALL="C.UTF-8"))


def run_program(case, command, master, slave, env):
    tty.setraw(slave)
    wine.drain(master)
    opens = OpenCount(os.ttyname(slave))
    try:
        status, stdout, stderr = wine.run(["wine", *command], env)
    except subprocess.TimeoutExpired:
        return ["the program did not finish"]
    finally:
        opened = opens.count()
        opens.close()
    received = wine.drain(master)
    faults = []
    if case.opens is not None and opened != case.opens:
        faults.append(f"the device was opened {opened} times, wanted {case.opens}")
    if status != case.status:
        faults.append(f"exit status {status}, wanted {case.status}: {stderr.strip()[-300:]}")
    if received != case.received:
        faults.append(f"{len(received)} bytes on the line, wanted {len(case.received)}: "
                      f"{received[:40]!r}...")
    if case.stderr and case.stderr not in stderr:
        faults.append(f"standard error {stderr.strip()!r} lacks {case.stderr!r}")
    return faults + stdout_faults(case, stdout)


if __name__ == "__main__":
    sys.exit(wine.main(CASES + CONVERSATIONS, run_case, __doc__))
