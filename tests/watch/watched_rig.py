"""A rig run as a user runs it, with its status server on loopback, for the status tests and the
status page's picture: `brannoc-cli run` on a rig file of pseudo-terminals, one of whose far ends
may have stopped reading.

Every line is a pseudo-terminal pair: the rig writes to the slave, and the master (the far end)
is drained by a thread of this module, except for a stalled line, whose master is never read and
whose buffers are filled up front, so that its ticks time out.
"""

import errno
import json
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import tempfile
import termios
import threading
import time
import tty
import urllib.request
from dataclasses import dataclass


@dataclass
class Line:
    name: str
    every: str = "100"
    baud: int = 115200
    message: str = "dravel"
    stalled: bool = False  # its far end has stopped reading


class PtyLine:
    """One pseudo-terminal pair standing in for a serial line. On a stalled one the far end has
    stopped the line's output, as a device holding XOFF does: every write waits until its time-out
    and fails, and the purge after it does not start the line again."""

    def __init__(self, stalled):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        if stalled:
            termios.tcflow(self.slave, termios.TCOOFF)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class WatchedRig:
    """`brannoc-cli run` on `lines`, listening on 127.0.0.1 (any free port); a context manager."""

    def __init__(self, program, lines, extra_args=()):
        self.program = program
        self.lines = lines
        self.extra_args = list(extra_args)
        self.folder = tempfile.mkdtemp(prefix="brannoc-watch-")
        self.ptys = {}
        self.process = None
        self.url = None
        self._draining = True
        self._drainer = None

    def __enter__(self):
        rig = ['listen = "127.0.0.1:0"']
        for line in self.lines:
            pair = PtyLine(line.stalled)
            self.ptys[line.name] = pair
            rig += ["[[line]]", f'name = "{line.name}"', f'port = "{pair.path}"',
                    f'every = "{line.every}"', f"baud = {line.baud}",
                    f'message = "{line.message}"']
        rig_file = os.path.join(self.folder, "rig.toml")
        with open(rig_file, "w") as f:
            f.write("\n".join(rig) + "\n")
        self._drainer = threading.Thread(target=self._drain, daemon=True)
        self._drainer.start()
        self.process = subprocess.Popen([self.program, "run", rig_file] + self.extra_args,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        first = self.process.stderr.readline()
        found = re.search(r"http://\S+/", first)
        if not found:
            self.__exit__(None, None, None)
            raise RuntimeError("the rig said no address: " + first)
        self.url = found.group(0)
        return self

    def __exit__(self, *_):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.process.stderr.close()
        self._draining = False
        if self._drainer:
            self._drainer.join()
        for pair in self.ptys.values():
            pair.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def _drain(self):
        # Reads every far end but the stalled ones, so that their lines never fill up.
        masters = [self.ptys[line.name].master for line in self.lines if not line.stalled]
        while self._draining:
            ready, _, _ = select.select(masters, [], [], 0.1)
            for fd in ready:
                try:
                    os.read(fd, 65536)
                except OSError as error:
                    if error.errno != errno.EIO:
                        raise

    def get(self, path, timeout=10):
        """The body of GET `path`."""
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=timeout) as answer:
            return answer.read()

    def status(self):
        """/status.json, each line by its name."""
        return {line["name"]: line for line in json.loads(self.get("status.json"))["lines"]}

    def wait_for(self, condition, patience=30):
        """The status once `condition(status)` holds; fails after `patience` seconds."""
        deadline = time.monotonic() + patience
        while True:
            status = self.status()
            try:
                if condition(status):
                    return status
            except KeyError:
                pass  # a line not started yet

            if time.monotonic() > deadline:
                raise AssertionError(f"not within {patience} s; the status was {status}")
            time.sleep(0.2)

    def address(self):
        """(host, port) of the status server."""
        host, port = re.match(r"http://([\d.]+):(\d+)/", self.url).groups()
        return host, int(port)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What headless Chromium needs here: no sandbox as root, no GPU, and nothing of its own on the
# network.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--hide-scrollbars"]


def chromium(url, *args, budget_ms=4000, timeout=180):
    """Runs headless Chromium on `url` with a fresh profile, letting the page run for `budget_ms` of
    its own time; what it printed."""
    profile = tempfile.mkdtemp(prefix="brannoc-chromium-")
    try:
        return subprocess.run(
            ["chromium"] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile,
                                            f"--virtual-time-budget={budget_ms}"] + list(args) +
            [url], capture_output=True, text=True, timeout=timeout, check=True).stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)
