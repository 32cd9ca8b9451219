#!/usr/bin/env python3
"""The status server of `brannoc-cli run` with a listen address, tried from outside as its users
would: bad requests, a port already taken, Prometheus (promtool and a real server scraping it) and
the status page in headless Chromium.

Usage: status_server_test.py BRANNOC_CLI [TEST ...]   (TEST as unittest names them, e.g. BadRequests)
"""

import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from dataclasses import dataclass, field

from watched_rig import Line, WatchedRig, chromium, free_port

PROGRAM = None  # set from the command line

# The server's own deadline for a connection is 5 s; the margin is for a loaded machine.
PATIENCE = 30


def wait_until_accepted(address, patience=PATIENCE):
    """Waits until the server listening on `address` has accepted every connection made to it:
    the kernel shows a listening socket's accept queue as its rx_queue in /proc/net/tcp."""
    port = f"{address[1]:04X}"
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as table:
            rows = [row.split() for row in table.readlines()[1:]]
        listening = [row for row in rows if row[1].endswith(":" + port) and row[3] == "0A"]
        if listening and all(int(row[4].split(":")[1], 16) == 0 for row in listening):
            return
        time.sleep(0.05)
    raise AssertionError(f"connections to {address} were still waiting to be accepted after "
                         f"{patience} s")


def idle_connections(address, count, patience=PATIENCE):
    """`count` connections that say nothing and that the server kept. A loaded server whose
    workers have not yet taken theirs finds its queue full and closes a newcomer at once: such a
    one is made again, so that the workers and the queue end up full of idle ones."""
    kept = []
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        kept += [socket.create_connection(address) for _ in range(count - len(kept))]
        wait_until_accepted(address)
        time.sleep(0.2)
        alive = []
        for sock in kept:
            try:
                closed = bool(select.select([sock], [], [], 0)[0]) and \
                    sock.recv(1, socket.MSG_PEEK) == b""
            except ConnectionError:
                closed = True
            if closed:
                sock.close()
            else:
                alive.append(sock)
        kept = alive
        if len(kept) == count:
            return kept
    raise AssertionError(f"the server at {address} kept only {len(kept)} of {count} idle ones")


def answer_to(sock, patience=PATIENCE):
    """The status code of the answer on `sock`, or None when the server closed it without one;
    and the whole answer. Fails the test when the server neither answers nor closes in time."""
    sock.settimeout(patience)
    received = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise AssertionError(f"the connection was neither answered nor closed in {patience} s")
    found = re.match(rb"HTTP/1\.[01] (\d{3}) ", received)
    return (int(found.group(1)) if found else None), received


def sent_whole(data):
    """A client that sends `data` at once."""
    def client(sock):
        sock.sendall(data)
    return client


def trickle(head, every=0.25):
    """A client that sends `head`, then one more header byte every `every` seconds, never ending
    its request, until the server closes the connection."""
    def client(sock):
        sock.sendall(head)
        def more():
            try:
                while True:
                    sock.sendall(b"a")
                    time.sleep(every)
            except OSError:
                pass
        threading.Thread(target=more, daemon=True).start()
    return client


def idle(sock):
    """A client that connects and says nothing."""


@dataclass
class BadRequest:
    name: str
    client: object  # sends the request on a connected socket
    answers: tuple  # the status codes that are right; None: closed without an answer
    forbidden: bytes = b""  # what the answer must not hold


BAD_REQUESTS = [
    BadRequest("POST is not answered", sent_whole(
        b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"), (405,)),
    BadRequest("DELETE is not answered", sent_whole(b"DELETE / HTTP/1.1\r\nHost: a\r\n\r\n"),
               (405,)),
    BadRequest("a path outside the three", sent_whole(b"GET /admin HTTP/1.1\r\nHost: a\r\n\r\n"),
               (404,)),
    BadRequest("no file is served", sent_whole(
        b"GET /../../../../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n"), (400, 404), b"root:"),
    BadRequest("a 64 KiB header", sent_whole(
        b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"b" * 65536 + b"\r\n\r\n"), (400, 414, 431,
                                                                                None)),
    BadRequest("headers without end", sent_whole(
        b"GET / HTTP/1.1\r\n" + b"X-More: 0123456789\r\n" * 20000), (400, 431, None)),
    BadRequest("a request that never ends, one byte at a time",
               trickle(b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: "), (400, 408, None)),
    BadRequest("a connection that says nothing", idle, (400, 408, None)),
]


class StatusServerTest(unittest.TestCase):
    def rig(self, lines, *args):
        return WatchedRig(PROGRAM, lines, args)


class BadRequests(StatusServerTest):
    def test_each_is_answered_or_dropped_and_the_rig_goes_on(self):
        with self.rig([Line("steady", every="50")]) as rig:
            host, port = rig.address()
            before = rig.wait_for(lambda s: s["steady"]["sent"] > 0)["steady"]
            for case in BAD_REQUESTS:
                with self.subTest(case.name), socket.create_connection((host, port)) as sock:
                    case.client(sock)
                    status, answer = answer_to(sock)
                    self.assertIn(status, case.answers, answer[:200])
                    if case.forbidden:
                        self.assertNotIn(case.forbidden, answer)
            # The rig went on sending all along, and the server still answers.
            after = rig.status()["steady"]
            self.assertEqual(after["failed"], 0)
            self.assertGreater(after["sent"], before["sent"])

    def test_head_answers_without_a_body(self):
        with self.rig([Line("steady")]) as rig, \
                socket.create_connection(rig.address()) as sock:
            sock.sendall(b"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
            status, answer = answer_to(sock)
            self.assertEqual(status, 200)
            self.assertTrue(answer.endswith(b"\r\n\r\n"), answer[-100:])

    def test_connections_beyond_the_bound_are_closed_and_it_serves_again(self):
        with self.rig([Line("steady", every="50")]) as rig:
            figures = lambda: dict(re.findall(r"^(process_open_fds) (\S+)$",
                                              rig.get("metrics").decode(), re.M))
            # A tick in flight holds its port and its lock file open for a moment, and the server
            # closes the connection of the reading before a moment after its answer: the fewest
            # of a few readings apart is the count between ticks and requests.
            def open_fds():
                readings = []
                for _ in range(5):
                    time.sleep(0.2)
                    readings.append(float(figures()["process_open_fds"]))
                return min(readings)
            fds_before = open_fds()
            flood = [socket.create_connection(rig.address()) for _ in range(60)]
            # Those with no room are closed at once; the others within the deadline.
            closed = [answer_to(sock)[0] for sock in flood]
            self.assertEqual(closed, [None] * len(flood))
            for sock in flood:
                sock.close()
            self.assertIn(b"brannoc_ticks_total", rig.get("metrics"))
            self.assertEqual(open_fds(), fds_before)
            self.assertEqual(rig.status()["steady"]["failed"], 0)


    def test_a_scrape_behind_idle_connections_is_answered_within_the_deadline(self):
        # Ten connections that say nothing fill the workers and the queue: one more is closed at
        # once, not after a deadline. Each idle one's deadline runs from its acceptance, so a
        # scrape made after it has passed is answered without waiting for them in turn (which
        # took the deadline once per pair of workers).
        with self.rig([Line("steady", every="50")]) as rig:
            rig.get("metrics")
            # All accepted, then taken by a worker or queued, on a loaded sanitizer build too.
            idle_ones = idle_connections(rig.address(), 10)
            time.sleep(1)
            started = time.monotonic()
            with socket.create_connection(rig.address()) as extra:
                self.assertEqual(answer_to(extra)[0], None)
            self.assertLess(time.monotonic() - started, 2.5, "the full queue did not refuse at once")
            time.sleep(6)  # past the 5 s deadline of every idle one
            started = time.monotonic()
            body = rig.get("metrics", timeout=PATIENCE)
            self.assertLess(time.monotonic() - started, 4.0, "the scrape waited for idle ones")
            self.assertIn(b"brannoc_ticks_total", body)
            for sock in idle_ones:
                sock.close()

class StartAndEnd(StatusServerTest):
    def test_a_send_of_one_tick_ends_with_its_server(self):
        # The server is stopped right after it started: the program must still end.
        run = subprocess.run([PROGRAM, "send", "--port", "/nonexistent/brannoc-unmapped",
                              "--listen", "127.0.0.1:0"], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertRegex(run.stderr, r"^Status of the lines on http://127\.0\.0\.1:\d+/ ")

    def test_a_taken_port_is_refused_at_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            folder = tempfile.mkdtemp(prefix="brannoc-watch-")
            try:
                rig = os.path.join(folder, "rig.toml")
                with open(rig, "w") as f:
                    f.write('[[line]]\nname = "a"\nport = "/nonexistent/brannoc-unmapped"\n'
                            'every = "1s"\n')
                run = subprocess.run([PROGRAM, "run", rig, "--listen", str(port)],
                                     capture_output=True, text=True, timeout=60)
            finally:
                shutil.rmtree(folder)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(f"cannot listen on 127.0.0.1:{port}: Address already in use", run.stderr)
        self.assertEqual(run.stdout, "")  # no line started


class Prometheus(StatusServerTest):
    def test_promtool_finds_no_problem(self):
        with self.rig([Line("good"), Line("stuck", stalled=True)]) as rig:
            rig.wait_for(lambda s: s["good"]["sent"] > 0 and s["stuck"]["failed"] > 0)
            check = subprocess.run(["promtool", "check", "metrics"], input=rig.get("metrics"),
                                   capture_output=True, timeout=60)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout + check.stderr, b"")

    def test_a_port_name_that_is_not_utf8_keeps_the_metrics_valid(self):
        # A Latin-1 byte in the port's name, as a device path given on the command line may hold.
        port_name = b"/nonexistent/brannoc-port\xe9"
        send = subprocess.Popen([PROGRAM.encode(), b"send", b"--port", port_name, b"--every", b"50",
                                 b"--listen", b"127.0.0.1:0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            found = re.search(rb"http://\S+/", send.stderr.readline())
            self.assertIsNotNone(found, "the line said no address")
            url = found.group(0).decode()
            deadline = time.monotonic() + PATIENCE
            while True:
                with urllib.request.urlopen(url + "status.json", timeout=10) as answer:
                    status = json.loads(answer.read())  # valid JSON, valid UTF-8
                if status["lines"] and status["lines"][0]["failed"] > 0:
                    break
                self.assertLess(time.monotonic(), deadline, "no tick in time")
                time.sleep(0.1)
            self.assertEqual(status["lines"][0]["port"], "/nonexistent/brannoc-port\ufffd")
            with urllib.request.urlopen(url + "metrics", timeout=10) as answer:
                metrics = answer.read()
            self.assertIn('port="/nonexistent/brannoc-port\ufffd"'.encode(), metrics)
            check = subprocess.run(["promtool", "check", "metrics"], input=metrics,
                                   capture_output=True, timeout=60)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout + check.stderr, b"")
        finally:
            send.terminate()
            send.wait(timeout=60)
            send.stderr.close()

    def test_a_real_server_scrapes_the_sent_counter(self):
        folder = tempfile.mkdtemp(prefix="brannoc-prometheus-")
        server = None
        try:
            with self.rig([Line("scale-1"), Line("flow-2", every="250")]) as rig:
                host, port = rig.address()
                config = os.path.join(folder, "prometheus.yml")
                with open(config, "w") as f:
                    f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                            "scrape_configs:\n  - job_name: brannoc\n    static_configs:\n"
                            f"      - targets: ['{host}:{port}']\n")
                api = free_port()
                server = subprocess.Popen(
                    ["prometheus", "--config.file=" + config,
                     "--storage.tsdb.path=" + os.path.join(folder, "data"),
                     f"--web.listen-address=127.0.0.1:{api}"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                query = urllib.parse.quote('brannoc_ticks_total{line="flow-2",result="sent"}')
                deadline = time.monotonic() + 90
                value = None
                while value is None or value <= 0:
                    self.assertIsNone(server.poll(), "prometheus ended")
                    self.assertLess(time.monotonic(), deadline, "no sent count in 90 s")
                    try:
                        with urllib.request.urlopen(
                                f"http://127.0.0.1:{api}/api/v1/query?query={query}",
                                timeout=10) as answer:
                            result = json.load(answer)["data"]["result"]
                        value = float(result[0]["value"][1]) if result else None
                    except OSError:
                        pass  # not listening yet
                    time.sleep(0.5)
                self.assertGreater(value, 0)
        finally:
            if server:
                server.terminate()
                server.wait(timeout=60)
            shutil.rmtree(folder, ignore_errors=True)


class Page(StatusServerTest):
    def test_every_line_with_its_count_and_the_stalled_one_failing(self):
        lines = [Line("scale-1"), Line("flow-2", every="200"), Line("stuck", stalled=True)]
        with self.rig(lines) as rig:
            rig.wait_for(lambda s: s["scale-1"]["sent"] > 0 and s["flow-2"]["sent"] > 0 and
                         s["stuck"]["failed"] > 0)
            dom = chromium(rig.url, "--dump-dom")
        rows = {name: (state, sent) for state, name, sent in re.findall(
            r'<tr class="(\w+)" data-line="([^"]+)">.*?<td class="n sent">(\d+)</td>', dom)}
        self.assertEqual(set(rows), {"scale-1", "flow-2", "stuck"}, dom[-3000:])
        self.assertEqual(rows["scale-1"][0], "ok")
        self.assertGreater(int(rows["scale-1"][1]), 0)
        self.assertEqual(rows["flow-2"][0], "ok")
        self.assertGreater(int(rows["flow-2"][1]), 0)
        self.assertEqual(rows["stuck"][0], "failing")


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
