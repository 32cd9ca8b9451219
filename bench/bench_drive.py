#!/usr/bin/python3
"""The bench a test drives, timed from outside as a test meets it: the real brannoc-cli runs a rig
of four virtual lines (two rules lines, one Modbus line, one ticking line) and is driven through
its control socket and the far ends of its lines, each figure beside a floor measured the same way
in the same run.

Usage: bench/bench_drive.py --cli build/cli/brannoc-cli [--starts N] [--requests N] [--cycles N]
  (or: cmake --build build --target brannoc_bench_drive)

Prints, in ms, each figure's median, p95 and least, and its floor's median and least beside it:
  start to ready      spawn to the {"ready"} object read       floor: `brannoc-cli --version` run
  end to released     SIGTERM to reaped, folder/links/socket gone
  set, then its reply a `set` round trip, then a request on the line whose reply shows it
                      floors: a bare Unix-socket echo and a bare pseudo-terminal echo, in-process
  reset, line held    a `reset` round trip while a client holds the line open; the held link
                      answers with the declared value after each
  cycles              CYCLES starts and ends: children, /dev/pts entries, links, sockets, lock
                      files and folders left (before and after), the program's resident memory at
                      ready in the first and last 50 cycles, and this bench's own
and the targets (start <= 30 ms, end <= 20 ms, set and reset <= 1 ms, medians) as met or MISSED.
Exits 1 when something was left behind or a reply was wrong; a missed target alone exits 0.
Run it on an idle machine: the figures are a few milliseconds, and a build beside them shows (the
least values show what the program adds to its floor when nothing else competes).
"""

import argparse
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PATIENCE_S = 5.0  # for anything the run owes us: a ready object, an answer, a reply
FIRST_LAST = 50  # cycles whose memory is compared at the start and the end

# The line the figures are taken on: no reply delay, so a reply's time is the program's own.
PSU_RULES = """[framing]
end = ['\\n', '\\r\\n']

[state]
volts = "0.000"

[[rule]]
name = "identify"
exact = '*IDN?'
reply = 'BRANNOC,PSU-3010,SN000123,1.0\\n'

[[rule]]
name = "read set voltage"
exact = 'VOLT?'
reply = '{state:volts}\\n'
"""
DECLARED_VOLTS = "0.000"

RIG = """[[line]]
name = "psu"
virtual = "psu"
rules = "{psu}"

[[line]]
name = "scale"
virtual = "scale"
rules = "{scale}"

[[line]]
name = "meter"
virtual = "meter"
rules = "{meter}"

[[line]]
name = "ticker"
virtual = "ticker"
message = "vesk"
every = "250"
"""


def ms(seconds):
    return seconds * 1000.0


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


class Failures:
    """What the run did wrong, said as it happens and counted for the exit status."""

    def __init__(self):
        self.count = 0

    def __call__(self, words):
        self.count += 1
        print(f"FAULT: {words}", flush=True)


def rss_kib(pid="self"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def children():
    """The processes whose parent is this one (a brannoc-cli not reaped shows here)."""
    mine = str(os.getpid())
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The name in parentheses may hold spaces: the fields after its closing one are fixed.
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[1] == mine:
            found.append(int(entry.name))
    return found


def pts_entries():
    return sorted(name for name in os.listdir("/dev/pts") if name != "ptmx")


def lock_files():
    found = []
    for folder in ("/var/lock", "/run/lock"):
        try:
            found += [f"{folder}/{name}" for name in os.listdir(folder) if name.startswith("LCK..")]
        except OSError:
            pass
    return sorted(set(os.path.realpath(path) for path in found))


class Run:
    """brannoc-cli run on the bench's rig, from spawn to its ready object."""

    def __init__(self, cli, rig, env):
        self.started = time.perf_counter()
        self.process = subprocess.Popen([cli, "run", "--json", rig], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        first = self.process.stdout.readline()
        self.ready_at = time.perf_counter()
        try:
            self.ready = json.loads(first)["ready"]
        except (ValueError, KeyError, TypeError):
            self.process.kill()
            _, err = self.process.communicate()
            raise RuntimeError(f"no ready object: {first!r}; stderr: {err.decode(errors='replace')}")
        self.drainer = None

    def start_to_ready(self):
        return self.ready_at - self.started

    def paths(self):
        """Everything the run made that must be gone after it: links, socket, folder."""
        return [line["path"] for line in self.ready["lines"] if line["virtual"]] + [
            self.ready["control"], self.ready["folder"]]

    def path_of(self, name):
        return next(line["path"] for line in self.ready["lines"] if line["name"] == name)

    def drain(self):
        """Reads what the run prints from now on (every control command is an event there), so
        that a full pipe never holds the run up."""

        def read_all():
            while os.read(self.process.stdout.fileno(), 65536):
                pass

        self.drainer = threading.Thread(target=read_all, daemon=True)
        self.drainer.start()

    def end(self):
        """SIGTERM, then the time until the process is reaped and every name it made is gone;
        the names still there after PATIENCE_S (none when all is well) beside it."""
        paths = self.paths()
        began = time.perf_counter()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        left = [path for path in paths if os.path.lexists(path)]
        deadline = time.monotonic() + PATIENCE_S
        while left and time.monotonic() < deadline:
            time.sleep(0.0001)
            left = [path for path in left if os.path.lexists(path)]
        took = time.perf_counter() - began
        if self.drainer:
            self.drainer.join()
            self.process.stdout.close()
            err = self.process.stderr.read()
            self.process.stderr.close()
        else:
            _, err = self.process.communicate()
        return took, left, self.process.returncode, err.decode(errors="replace")


class LineReader:
    """Lines from a descriptor (a socket or a terminal), one at a time, within PATIENCE_S."""

    def __init__(self, read):
        self.read = read
        self.buffer = b""

    def line(self):
        deadline = time.monotonic() + PATIENCE_S
        while b"\n" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no whole line within the patience")
            chunk = self.read()
            if not chunk:
                raise EOFError("closed before a whole line")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line


class Control:
    """A client of the control socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE_S)
        self.sock.connect(path)
        self.reader = LineReader(lambda: self.sock.recv(65536))

    def ask(self, request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        return json.loads(self.reader.line())

    def close(self):
        self.sock.close()


class FarEnd:
    """A line's far end, opened raw as the software under test would open a serial device."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd, termios.TCSANOW)
        self.reader = LineReader(self._read)

    def _read(self):
        ready, _, _ = select.select([self.fd], [], [], PATIENCE_S)
        return os.read(self.fd, 4096) if ready else b""

    def ask(self, request):
        os.write(self.fd, request)
        return self.reader.line()

    def close(self):
        os.close(self.fd)


def echo_floor_unix(requests, folder):
    """A bare Unix-socket echo in this process: a thread echoes each line it reads."""
    path = os.path.join(folder, "echo")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)

    def echo():
        conn, _ = server.accept()
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    thread = threading.Thread(target=echo, daemon=True)
    thread.start()
    client = Control(path)
    request = {"command": "set", "line": "psu", "values": {"volts": "12.345"}}
    times = []
    for _ in range(requests):
        began = time.perf_counter()
        client.ask(request)
        times.append(time.perf_counter() - began)
    client.close()
    thread.join()
    server.close()
    os.unlink(path)
    return times


def echo_floor_pty(requests):
    """A bare pseudo-terminal echo in this process: a thread reads a line at the near end and
    writes the reply the rules line gives."""
    near, far = os.openpty()
    tty.setraw(far, termios.TCSANOW)
    tty.setraw(near, termios.TCSANOW)

    def answer():
        reader = LineReader(lambda: os.read(near, 4096))
        try:
            for _ in range(requests):
                reader.line()
                os.write(near, b"12.345\n")
        except OSError:
            pass

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    client = LineReader(lambda: os.read(far, 4096))
    times = []
    for _ in range(requests):
        began = time.perf_counter()
        os.write(far, b"VOLT?\n")
        client.line()
        times.append(time.perf_counter() - began)
    thread.join()
    os.close(far)
    os.close(near)
    return times


def version_floor(cli, starts):
    times = []
    for _ in range(starts):
        began = time.perf_counter()
        subprocess.run([cli, "--version"], stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - began)
    return times


def row(name, values, floor=None, target=None):
    """A figure's median, p95 and least beside its floor's median and least, and its target."""
    text = f"{name:<34} {ms(statistics.median(values)):9.3f} {ms(p95(values)):9.3f} " \
           f"{ms(min(values)):9.3f}"
    if floor:
        text += f" {ms(statistics.median(floor)):9.3f} {ms(min(floor)):9.3f}"
    else:
        text += f" {'':9} {'':9}"
    if target is not None:
        met = statistics.median(values) <= target
        text += f"   <= {ms(target):g} ms: {'met' if met else 'MISSED'}"
    print(text, flush=True)


def header(title):
    print(f"\n{title}")
    print(f"{'':34} {'median':>9} {'p95':>9} {'least':>9} {'floor':>9} {'least':>9}   (ms)")


def starts_and_ends(cli, rig, env, starts, failed):
    header(f"start and end: {starts} runs of a four-line rig, all lines virtual")
    floor = version_floor(cli, starts)
    to_ready, to_released = [], []
    for _ in range(starts):
        run = Run(cli, rig, env)
        to_ready.append(run.start_to_ready())
        took, left, status, err = run.end()
        to_released.append(took)
        if left or status != 0:
            failed(f"end: exit status {status}, left {left}; stderr: {err.strip()}")
    row("start to ready (floor: --version)", to_ready, floor, 0.030)
    row("SIGTERM to all released", to_released, None, 0.020)


def set_and_reset(cli, rig, env, requests, folder, failed):
    header(f"control: {requests} requests each, one run, psu's link held open by a client")
    run = Run(cli, rig, env)
    run.drain()
    control = Control(run.ready["control"])
    far = FarEnd(run.path_of("psu"))
    if far.ask(b"*IDN?\n") != b"BRANNOC,PSU-3010,SN000123,1.0":
        failed("psu: *IDN? answered wrongly")
    set_times, reply_times, reset_times = [], [], []
    for i in range(requests):
        volts = f"{i % 1000}.{i % 997:03d}"
        began = time.perf_counter()
        answer = control.ask({"command": "set", "line": "psu", "values": {"volts": volts}})
        set_times.append(time.perf_counter() - began)
        if not answer.get("ok"):
            failed(f"set refused: {answer}")
            break
        began = time.perf_counter()
        reply = far.ask(b"VOLT?\n")
        reply_times.append(time.perf_counter() - began)
        if reply != volts.encode():
            failed(f"after set volts={volts} the line said {reply!r}")
            break
    for i in range(requests):
        control.ask({"command": "set", "line": "psu", "values": {"volts": "7.500"}})
        began = time.perf_counter()
        answer = control.ask({"command": "reset"})
        reset_times.append(time.perf_counter() - began)
        if not answer.get("ok"):
            failed(f"reset refused: {answer}")
            break
        reply = far.ask(b"VOLT?\n")
        if reply != DECLARED_VOLTS.encode():
            failed(f"after reset the held line said {reply!r}, not {DECLARED_VOLTS}")
            break
    far.close()
    control.close()
    took, left, status, err = run.end()
    if left or status != 0:
        failed(f"end: exit status {status}, left {left}; stderr: {err.strip()}")
    unix_floor = echo_floor_unix(requests, folder)
    pty_floor = echo_floor_pty(requests)
    row("set round trip (floor: Unix echo)", set_times, unix_floor, 0.001)
    row("then VOLT? shows it (floor: pty)", reply_times, pty_floor)
    row("reset round trip, line held", reset_times, unix_floor, 0.001)
    print(f"{'':34} the held link answered {DECLARED_VOLTS} after each of {len(reset_times)} resets")


def cycles(cli, rig, env, count, runs_folder, failed):
    print(f"\ncycles: {count} starts and ends")
    pts_before, locks_before = pts_entries(), lock_files()
    self_before = None
    rss_first, rss_last, to_ready, to_released = [], [], [], []
    for i in range(count):
        run = Run(cli, rig, env)
        to_ready.append(run.start_to_ready())
        rss = rss_kib(run.process.pid)
        if i < FIRST_LAST:
            rss_first.append(rss)
        if i >= count - FIRST_LAST:
            rss_last.append(rss)
        took, left, status, err = run.end()
        to_released.append(took)
        if left or status != 0:
            failed(f"cycle {i}: exit status {status}, left {left}; stderr: {err.strip()}")
        if i == FIRST_LAST - 1:
            self_before = rss_kib()
    self_after = rss_kib()
    pts_after, locks_after = pts_entries(), lock_files()
    left_in_folder = os.listdir(runs_folder)
    print(f"  start to ready median {ms(statistics.median(to_ready)):.3f} ms, p95 "
          f"{ms(p95(to_ready)):.3f}; end median {ms(statistics.median(to_released)):.3f} ms, p95 "
          f"{ms(p95(to_released)):.3f}")
    print(f"  children of this bench left: {len(children())}")
    print(f"  /dev/pts entries: {len(pts_before)} before, {len(pts_after)} after"
          + ("" if pts_before == pts_after else
             f" (gone {sorted(set(pts_before) - set(pts_after))}, "
             f"new {sorted(set(pts_after) - set(pts_before))}: other processes' too)"))
    print(f"  lock files: {len(locks_before)} before, {len(locks_after)} after")
    print(f"  run folders, links, sockets left under {runs_folder}: {len(left_in_folder)}")
    print(f"  brannoc-cli resident at ready: median {statistics.median(rss_first):.0f} KiB in the "
          f"first {len(rss_first)} cycles, {statistics.median(rss_last):.0f} KiB in the last "
          f"{len(rss_last)}")
    print(f"  this bench resident: {self_before} KiB after {min(count, FIRST_LAST)} cycles, "
          f"{self_after} KiB after {count}", flush=True)
    if children():
        failed(f"children left: {children()}")
    if left_in_folder:
        failed(f"left in the runs' folder: {left_in_folder}")
    if set(locks_after) - set(locks_before):
        failed(f"lock files left: {sorted(set(locks_after) - set(locks_before))}")
    # Terminals cannot be told apart by owner: another process's opened meanwhile count too.
    if len(pts_after) > len(pts_before):
        failed(f"more terminals after than before: {sorted(set(pts_after) - set(pts_before))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True, help="the brannoc-cli to run")
    parser.add_argument("--starts", type=int, default=100, help="runs started and ended")
    parser.add_argument("--requests", type=int, default=2000, help="sets and resets each")
    parser.add_argument("--cycles", type=int, default=1000, help="start and end cycles")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)

    with tempfile.TemporaryDirectory(prefix="brannoc-bench-drive-") as work:
        runs_folder = os.path.join(work, "runs")
        os.mkdir(runs_folder, 0o700)
        psu = os.path.join(work, "psu.toml")
        Path(psu).write_text(PSU_RULES)
        rig = os.path.join(work, "rig.toml")
        Path(rig).write_text(RIG.format(psu=psu, scale=ROOT / "examples/answer/scale.toml",
                                        meter=ROOT / "examples/modbus/energy-meter.toml"))
        # The runs' folders go in a folder of the bench's own, so that what is left is plain.
        env = dict(os.environ, XDG_RUNTIME_DIR=runs_folder)
        failed = Failures()
        version = subprocess.run([cli, "--version"], capture_output=True, text=True, check=True)
        print(f"{version.stdout.strip()}; {os.cpu_count()} CPUs; lines: psu (rules, no delay), "
              f"scale (rules), meter (Modbus), ticker (every 250 ms)")
        if args.starts:
            starts_and_ends(cli, rig, env, args.starts, failed)
        if args.requests:
            set_and_reset(cli, rig, env, args.requests, work, failed)
        if args.cycles:
            cycles(cli, rig, env, args.cycles, runs_folder, failed)
    return 1 if failed.count else 0


if __name__ == "__main__":
    sys.exit(main())
