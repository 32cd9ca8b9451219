#!/usr/bin/env python3
"""Ticks through the Windows serial backend under Wine, with COM1 mapped to a Linux
pseudo-terminal, and checks from the Linux side what reached the line: the exact bytes of the
message and the line settings in force afterwards.

Usage: serial_under_wine.py --prefix WINEPREFIX --program brannoc_wine_serial_tick.exe

The prefix is made ready by scripts/wine-prefix.sh, which maps every COM port to nowhere. This
test points COM1 (others using these helpers another port) at its own pseudo-terminal for its
duration and hands the prefix back to wine-prefix.sh at the end, which maps it away again.
"""

import argparse
import os
import select
import subprocess
import sys
import tempfile
import termios
from dataclasses import dataclass
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from quiet_read import read_until_quiet  # noqa: E402

READY_MARK = ".brannoc-ports-unmapped"
WINE_TIMEOUT_S = 120
QUIET_LINE_S = 0.5

# The fixed sample messages by output format index, and their lengths on the line.
MESSAGE_LENGTHS = {0: 116, 1: 127, 2: 91}


@dataclass
class Case:
    name: str
    args: list  # PORT BAUD FRAME FORMAT, as the program takes them
    copies: int  # how many times the message must arrive
    speed: int = 0  # termios speed expected afterwards, when something was sent
    odd_parity: bool = False
    outcome: str = "sent"
    stalled: bool = False  # the far end has stopped reading: the line's buffers are full


CASES = [
    Case("Dravel, 9600 8N1", ["1", "9600", "8N1", "0"], 1, termios.B9600),
    # Wine's serial driver over a pseudo-terminal keeps 8N1 whatever is asked, and the frame is read
    # back after it is set: a frame not taken is refused with what the driver set, never sent.
    Case("Vesk, 19200 7E1, not taken by the line: refused", ["1", "19200", "7E1", "1"], 0,
         outcome="settings-refused"),
    Case("Zobrin, 4800 8O2, not taken by the line: refused", ["1", "4800", "8O2", "2"], 0,
         outcome="settings-refused"),
    Case("9 data bits are refused: nothing is sent", ["1", "9600", "9N1", "0"], 0,
         outcome="settings-refused"),
    # Wine answers the open of a COM port whose device is missing with ERROR_INVALID_FUNCTION,
    # where Windows says ERROR_FILE_NOT_FOUND; either way nothing is sent.
    Case("COM2 leads nowhere: nothing is sent", ["2", "9600", "8N1", "0"], 0,
         outcome="port-failed"),
    # 116 bytes at 115200 baud: a write bound of 1.03 s, within which WriteFile must return.
    Case("a far end that stopped reading ends the write within its bound",
         ["1", "115200", "8N1", "0"], 0, outcome="far-end-stalled", stalled=True),
]
STALL_BOUND_MS = 1030
STALL_MARGIN_MS = 2000


def wine_env(prefix):
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY="")
    env.pop("WAYLAND_DISPLAY", None)
    return env


def run(command, env):
    """Runs a Wine command; returns its exit code, stdout and stderr. The output goes through
    files, not pipes: Wine's background services, when this command starts them, inherit its
    output and hold it open for seconds after the command has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, timeout=WINE_TIMEOUT_S, check=False)
        out.seek(0)
        err.seek(0)
        return result.returncode, out.read().decode(errors="replace"), \
            err.read().decode(errors="replace")


def map_port(prefix, port, device, env):
    """Points `port` ("COM1") at `device`. Wine's mount manager lays the ports out again at every
    start of the Wine server, from the registry, so the server is restarted and started once
    more."""
    (prefix / READY_MARK).unlink(missing_ok=True)
    run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", port, "/d", device, "/f"],
        env)
    run(["wineserver", "-k"], env)
    run(["wineserver", "-w"], env)
    run(["wine", "cmd", "/c", "exit"], env)


def device_links(prefix):
    links = {}
    for entry in (prefix / "dosdevices").iterdir():
        if entry.name.startswith("com") and entry.is_symlink():
            target = os.readlink(entry)
            if target.startswith("/dev/"):
                links[entry.name] = target
    return links


def set_base_line(slave):
    """Puts the line into settings that no case asks for, so that every checked setting must
    have been made by the tick: a slow rate, two stop bits, odd parity, hardware and XON/XOFF
    flow control, and output processing that would turn each LF into CR LF."""
    iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(slave)
    iflag |= termios.IXON | termios.IXOFF
    oflag |= termios.OPOST | termios.ONLCR
    cflag |= termios.PARODD | termios.CSTOPB | termios.CRTSCTS
    lflag &= ~termios.ECHO
    speed = termios.B1200
    termios.tcsetattr(slave, termios.TCSANOW, [iflag, oflag, cflag, lflag, speed, speed, cc])


def set_raw(slave):
    """No output processing or flow control, so the filler goes through the line unchanged."""
    mode = termios.tcgetattr(slave)
    mode[0] &= ~(termios.IXON | termios.IXOFF)
    mode[1] &= ~termios.OPOST
    mode[2] &= ~termios.CRTSCTS
    termios.tcsetattr(slave, termios.TCSANOW, mode)


def drain(master):
    return read_until_quiet(master, QUIET_LINE_S)


def fill_line(slave):
    """Writes through the slave until the kernel takes no more, as a far end that stopped reading
    leaves the line. The kernel moves bytes on in the background, so it is full only once no room
    has come back for a while."""
    os.set_blocking(slave, False)
    chunk = 4096
    try:
        while True:
            try:
                os.write(slave, b"f" * chunk)
                continue
            except BlockingIOError:
                pass
            # The kernel keeps the buffer in pieces: a smaller write may still fit.
            if chunk > 1:
                chunk //= 2
                continue
            if not select.select([], [slave], [], 0.2)[1]:
                return
            chunk = 4096
    finally:
        os.set_blocking(slave, True)


def outcome_of(stdout):
    """The OUTCOME line: its name, the bytes written and the milliseconds the port was held."""
    for line in stdout.splitlines():
        if line.startswith("OUTCOME "):
            name, written, elapsed = line.split()[1:4]
            return name, int(written), int(elapsed)
    return None


def meant_to_send(stdout):
    for line in stdout.splitlines():
        if line.startswith("BUFFER "):
            return bytes.fromhex(line[len("BUFFER "):].strip())
    return None


def line_faults(case, slave):
    """A pseudo-terminal keeps every setting it is given except two: Linux forces CS8 and clears
    PARENB on it. The data bits and whether there is parity are therefore not seen here; PARODD
    still shows odd parity against none or even."""
    iflag, _, cflag, _, ispeed, ospeed, _ = termios.tcgetattr(slave)
    checks = [
        (ospeed == case.speed and ispeed == case.speed, f"speed {ispeed}/{ospeed}, wanted {case.speed}"),
        (bool(cflag & termios.PARODD) == case.odd_parity, "odd parity"),
        (not cflag & termios.CSTOPB, "two stop bits"),
        (not cflag & termios.CRTSCTS, "RTS/CTS flow control"),
        (not iflag & (termios.IXON | termios.IXOFF), "XON/XOFF"),
    ]
    return [what for ok, what in checks if not ok]


def run_case(case, program, master, slave, env):
    set_base_line(slave)
    drain(master)
    if case.stalled:
        set_raw(slave)
        fill_line(slave)
    try:
        status, stdout, stderr = run(["wine", program, *case.args], env)
    except subprocess.TimeoutExpired:
        return ["the program did not finish"]
    received = drain(master)
    if status != 0:
        return [f"exit code {status}: {stderr.strip()[-300:]}"]
    outcome = outcome_of(stdout)
    if outcome is None or outcome[0] != case.outcome:
        return [f"outcome {outcome}, wanted {case.outcome}: {stdout.strip()[-200:]}"]
    if case.stalled:
        _, written, elapsed = outcome
        faults = []
        if written >= MESSAGE_LENGTHS[int(case.args[3])]:
            faults.append(f"{written} bytes written to a full line")
        # Wine counts the time-out on a coarser clock: a few milliseconds short is within it.
        if not STALL_BOUND_MS - 50 <= elapsed <= STALL_BOUND_MS + STALL_MARGIN_MS:
            faults.append(f"the port was held {elapsed} ms, bound {STALL_BOUND_MS} ms")
        return faults
    message = meant_to_send(stdout)
    if message is None:
        return ["the program printed no BUFFER line"]
    faults = []
    expected_length = MESSAGE_LENGTHS[int(case.args[3])]
    if len(message) != expected_length:
        faults.append(f"message of {len(message)} bytes, not {expected_length}")
    if received != message * case.copies:
        faults.append(f"{len(received)} bytes on the line, wanted {case.copies} x "
                      f"{len(message)}: {received[:40]!r}...")
    if case.copies:
        faults += line_faults(case, slave)
    return faults


def run_cases(prefix, program, env, cases, run_one, port="COM1"):
    """Runs each case with `run_one(case, program, master, slave, env)`, which gives its faults,
    with `port` on a fresh pseudo-terminal; 0 when every case passed."""
    master, slave = os.openpty()
    try:
        device = os.ttyname(slave)
        map_port(prefix, port, device, env)
        links = device_links(prefix)
        if links != {port.lower(): device}:
            print(f"FAIL: COM ports lead to {links}, wanted only {port.lower()} -> {device}")
            return 1
        failed = 0
        for case in cases:
            faults = run_one(case, program, master, slave, env)
            print(("FAIL: " if faults else "ok:   ") + case.name)
            for fault in faults:
                print(f"      {fault}")
            failed += bool(faults)
        return 1 if failed else 0
    finally:
        os.close(master)
        os.close(slave)


def main(cases=None, run_one=None, description=__doc__, port="COM1"):
    """Makes the prefix ready, runs the cases (this file's own by default) with `port` on a
    pseudo-terminal and hands the prefix back with that port mapped away again."""
    parser = argparse.ArgumentParser(description=description.splitlines()[0])
    parser.add_argument("--prefix", required=True, type=Path)
    parser.add_argument("--program", required=True)
    options = parser.parse_args()
    prefix = options.prefix.resolve()
    env = wine_env(prefix)

    subprocess.run([SCRIPTS / "wine-prefix.sh", prefix], check=True, timeout=600)
    try:
        status = run_cases(prefix, options.program, env, cases or CASES, run_one or run_case,
                           port)
    finally:
        # Maps the port away from the pseudo-terminal again before anything else runs in the prefix.
        subprocess.run([SCRIPTS / "wine-prefix.sh", prefix], check=True, timeout=600)
    return status


if __name__ == "__main__":
    sys.exit(main())
