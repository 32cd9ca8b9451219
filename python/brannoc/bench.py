"""A bench: one `brannoc-cli run` over virtual lines, started, driven and ended by a test."""

import collections
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import weakref

from .control import BenchError, ControlClient

# What the bench keeps of the run's output for the test: the newest objects, so that a long run
# cannot fill the memory of the test.
EVENTS_KEPT = 10000

# The name of the bench file an inline text is written to, in the bench's folder.
INLINE_FILE = "bench.toml"


def is_inline_text(path_or_text):
    """A text that holds a line break or a [[line]] table is a bench's text; anything else, and
    any os.PathLike, names a file."""
    if isinstance(path_or_text, os.PathLike):
        return False
    return "\n" in path_or_text or "[[line]]" in path_or_text


def find_binary(binary=None):
    """brannoc-cli: `binary` when given, else $BRANNOC_CLI, else the one on PATH."""
    chosen = binary or os.environ.get("BRANNOC_CLI") or shutil.which("brannoc-cli")
    if not chosen:
        raise BenchError("brannoc-cli is not on PATH: install it, set BRANNOC_CLI to the program, "
                         "or give binary=")
    return os.fspath(chosen)


class Bench:
    """`brannoc-cli run --json --virtual-dir FOLDER FILE` for the length of a `with` block.

    `path_or_text` is a bench file (a rig file whose lines may be `virtual = "NAME"`) or its text
    (see is_inline_text). Relative paths in it (rules = "psu.toml") are read from `cwd`: by
    default the bench file's folder, or for a text the current folder.

    Entering starts the run in a fresh private folder and returns once the run printed that it is
    ready, or raises BenchError (with the run's own words when it ended first) after `timeout`
    seconds. Leaving ends the run with SIGTERM, and with SIGKILL when it has not ended
    `stop_timeout` seconds later, and removes the folder, also when the block raised. A run that
    ended on its own before, or had to be killed, makes leaving raise BenchError; when the block
    already raised, that is added as a note to its exception instead.
    """

    def __init__(self, path_or_text, *, binary=None, extra_args=(), timeout=10, cwd=None,
                 stop_timeout=5):
        self.binary = find_binary(binary)
        self.extra_args = tuple(extra_args)
        self.timeout = timeout
        self.stop_timeout = stop_timeout
        self._source = path_or_text
        self._cwd = cwd
        self.folder = None
        self.file = None
        self.process = None
        self.ready = None
        self.returncode = None
        self.left_behind = []  # what the run left in its folder, removed by the bench
        self._events = collections.deque(maxlen=EVENTS_KEPT)
        self._events_lock = threading.Lock()
        self._ready_or_ended = threading.Event()
        self._reader = None
        self._stderr = None
        self._control = None
        self._lines = {}
        self._expected_unmatched = set()
        self._any_unmatched_expected = False
        self._started = False
        self._closed = False
        self._finalizer = None

    # --- starting and ending -------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, exception, traceback):
        problem = self.close()
        if problem is None:
            return
        if exception is None:
            raise BenchError(problem)
        exception.add_note("brannoc: " + problem)

    def start(self):
        """Starts the run and waits until it is ready (see the class). Called by `with`."""
        if self._started:
            raise BenchError("this bench was started already")
        self._started = True
        self.folder = tempfile.mkdtemp(prefix="brannoc-bench-")
        try:
            self.file, cwd = self._bench_file()
            self._stderr = tempfile.TemporaryFile()
            command = [self.binary, "run", "--json", "--virtual-dir", self.folder,
                       *self.extra_args, self.file]
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=self._stderr, cwd=cwd)
        except BaseException:
            self._remove_folder()
            raise
        # A bench the test forgot to end is ended when the interpreter exits.
        self._finalizer = weakref.finalize(self, _end_forgotten, self.process, self.folder)
        self._reader = threading.Thread(target=self._read_output, name="brannoc-output",
                                        daemon=True)
        self._reader.start()
        try:
            self._wait_ready()
        except BaseException:
            self.close()
            raise
        self._lines = {entry["name"]: Line(self, entry) for entry in self.ready.get("lines", [])}
        if self.ready.get("control"):
            self._control = ControlClient(self.ready["control"], timeout=self.timeout)
        return self

    def close(self):
        """Ends the run and removes the folder; once only. Returns what went wrong with the run
        (it ended on its own before, had to be killed, or died of a signal) in words, or None."""
        if self._closed or not self._started:
            return None
        self._closed = True
        if self._control is not None:
            self._control.close()
        problem = None
        if self.process is not None:
            problem = self._end_process()
        if self._reader is not None:
            self._reader.join(self.stop_timeout)
        if self.process is not None:
            self.process.stdout.close()
        if self._finalizer is not None:
            self._finalizer.detach()
        ours = {INLINE_FILE} if self.file == os.path.join(self.folder, INLINE_FILE) else set()
        self.left_behind = sorted(set(os.listdir(self.folder)) - ours)
        self._remove_folder()
        if problem is not None:
            problem += self._stderr_words()
        if self._stderr is not None:
            self._stderr.close()
        return problem

    def _bench_file(self):
        """The bench file to run and the folder to run it in."""
        if is_inline_text(self._source):
            path = os.path.join(self.folder, INLINE_FILE)
            with open(path, "w", encoding="utf-8") as written:
                written.write(self._source)
            return path, self._cwd or os.getcwd()
        path = os.path.abspath(os.fspath(self._source))
        if not os.path.isfile(path):
            raise BenchError(f"there is no bench file {path}")
        return path, self._cwd or os.path.dirname(path)

    def _read_output(self):
        """Drains the run's standard output to its end: a pipe left unread would stall the run.
        The first {"ready": ...} object makes the bench ready; every other line is an event."""
        for raw in self.process.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            try:
                event = json.loads(text)
            except ValueError:
                event = {"text": text}
            if self.ready is None and isinstance(event, dict) and "ready" in event:
                self.ready = event["ready"]
                self._ready_or_ended.set()
                continue
            with self._events_lock:
                self._events.append(event)
        self._ready_or_ended.set()

    def _wait_ready(self):
        self._ready_or_ended.wait(self.timeout)
        if self.ready is not None:
            return
        if self._ready_or_ended.is_set():
            try:
                status = self.process.wait(self.stop_timeout)
            except subprocess.TimeoutExpired:
                raise BenchError("brannoc-cli run closed its output before it was ready"
                                 + self._stderr_words()) from None
            raise BenchError(f"brannoc-cli run ended with status {status} before it was ready"
                             + self._stderr_words())
        raise BenchError(f"brannoc-cli run was not ready within {self.timeout} s"
                         + self._stderr_words())

    def _end_process(self):
        """SIGTERM, then SIGKILL after stop_timeout; the problem in words, or None."""
        status = self.process.poll()
        if status is not None:
            self.returncode = status
            return f"brannoc-cli run had ended by itself with status {status}"
        self.process.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.process.wait(self.stop_timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.returncode = self.process.wait()
            return f"brannoc-cli run did not end within {self.stop_timeout} s of SIGTERM: killed"
        if self.returncode < 0:
            return f"brannoc-cli run died of signal {-self.returncode} when told to end"
        return None

    def _stderr_words(self):
        if self._stderr is None or self._stderr.closed:
            return ""
        self._stderr.seek(0)
        words = self._stderr.read().decode("utf-8", "replace").strip()
        if len(words) > 4000:
            words = "...\n" + words[-4000:]
        return ":\n" + words if words else " (and said nothing on stderr)"

    def _remove_folder(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    # --- the run's output ----------------------------------------------------------------------

    def events(self):
        """The objects the run printed after ready (an exchange, a control command, a tick, ...),
        oldest first; the newest EVENTS_KEPT of them. A line that was not JSON is {"text": ...}."""
        with self._events_lock:
            return list(self._events)

    # --- control -------------------------------------------------------------------------------

    def control(self, command, **arguments):
        """Sends a control command (arguments that are None are left out) and returns the answer
        object. Raises ControlError when the run refuses it, BenchError when the run does not
        answer (with its stderr when it has ended)."""
        if not self._started or self._closed:
            raise BenchError(f"{command}: the bench is not running")
        if self._control is None:
            raise BenchError(f"{command}: this run has no control socket (a bench needs a virtual "
                             "line, or `control = PATH` in its file)")
        try:
            return self._control.request(command, **arguments)
        except BenchError as failure:
            # A run that ended closes the socket as it goes: give it the moment to be reaped.
            try:
                status = self.process.wait(1)
            except subprocess.TimeoutExpired:
                raise failure from None
            raise BenchError(f"{failure}; brannoc-cli run had ended with status {status}"
                             + self._stderr_words()) from None

    def line(self, name):
        """The line called `name` in the bench file; KeyError names those there are."""
        try:
            return self._lines[name]
        except KeyError:
            raise KeyError(f"the bench has no line {name!r}; its lines: "
                           + ", ".join(self._lines)) from None

    def lines(self):
        """Every line as the run sees it now: name, kind, path, virtual, silenced, unplugged."""
        return self.control("lines")["lines"]

    def reset(self):
        """Every line back to its declared state, faults cleared, logs emptied (see Line.reset)."""
        self.control("reset")

    def unmatched(self):
        """{LINE: [REQUEST, ...]} for every line that received requests no rule matched since its
        last reset."""
        return self.control("unmatched")["unmatched"]

    def expect_unmatched(self, *lines):
        """Says that the test means some lines (all when none are named) to receive requests no
        rule matches, so that the pytest plugin does not fail the test for them."""
        if lines:
            self._expected_unmatched.update(lines)
        else:
            self._any_unmatched_expected = True

    def unexpected_unmatched(self):
        """unmatched() without the lines expect_unmatched() named."""
        if self._any_unmatched_expected:
            return {}
        return {line: requests for line, requests in self.unmatched().items()
                if requests and line not in self._expected_unmatched}


def _end_forgotten(process, folder):
    if process.poll() is None:
        process.kill()
        process.wait()
    shutil.rmtree(folder, ignore_errors=True)


class Line:
    """A line of a running bench: `path` is what the software under test opens (the virtual
    line's link, or the port), `kind` is "rules", "modbus" or "ticks"."""

    def __init__(self, bench, entry):
        self.bench = bench
        self.name = entry["name"]
        self.kind = entry.get("kind")
        self.path = entry.get("path")
        self.virtual = entry.get("virtual", False)

    def __repr__(self):
        return f"<brannoc line {self.name} ({self.kind}) at {self.path}>"

    def _control(self, command, **arguments):
        return self.bench.control(command, line=self.name, **arguments)

    def set(self, values=None, **named):
        """Sets state values, in effect from the next request: set(volts="12.000") or
        set(values={"power-limit": 2500}). A rules line's values are texts; a Modbus line's are
        numbers (or numeric texts) by their declared names."""
        merged = dict(values or {})
        merged.update(named)
        if not merged:
            raise ValueError("set: no values given")
        self._control("set", values=merged)

    def get(self, name=None):
        """All state values as {NAME: VALUE}, or the one called `name`."""
        answer = self._control("get", name=name)
        return answer["values"] if name is None else answer["value"]

    def get_cell(self, table, address, slave=None):
        """A Modbus cell as an integer: table "coils", "discrete", "holding" or "input"."""
        return self._control("get", table=table, address=address, slave=slave)["value"]

    def set_cell(self, table, address, value, slave=None):
        """Sets a Modbus cell, in effect from the next request."""
        self._control("set", table=table, address=address, value=value, slave=slave)

    def fault(self, fault, count=None, seconds=None):
        """Imposes a fault ("no-reply", "late=200ms", "checksum", "truncate=2", on Modbus lines
        also "wrong-id", "exception", "exception=6") on the next `count` exchanges (1 when neither
        is given) or for `seconds`."""
        if count is not None and seconds is not None:
            raise ValueError("fault: give count or seconds, not both")
        self._control("fault", fault=fault, count=count, seconds=seconds)

    def clear(self):
        """Ends an imposed fault."""
        self._control("clear")

    def silence(self):
        """The line neither answers nor ticks until resume(); bytes arriving are dropped."""
        self._control("silence")

    def resume(self):
        self._control("resume")

    def unplug(self, seconds=None):
        """Closes a virtual line; a new one appears at the same path after `seconds` (the run's
        default: 1). See wait_plugged()."""
        self._control("unplug", seconds=seconds)

    def state(self):
        """This line's entry of Bench.lines(): name, kind, path, virtual, silenced, unplugged."""
        for entry in self.bench.lines():
            if entry["name"] == self.name:
                return entry
        raise BenchError(f"the run no longer lists the line {self.name}")

    def wait_plugged(self, timeout=5.0):
        """Returns once the line is plugged in again after unplug(); BenchError after `timeout`."""
        deadline = time.monotonic() + timeout
        while self.state().get("unplugged"):
            if time.monotonic() > deadline:
                raise BenchError(f"{self.name} was still unplugged after {timeout} s")
            time.sleep(0.01)

    def reset(self):
        """State to its declared values, error queue emptied, fault counters and seeds restarted,
        an imposed fault cleared, exchange log and unmatched requests cleared. The line stays
        open."""
        self._control("reset")

    def mark(self):
        """The index of the next exchange, for exchanges(since=...)."""
        return self._control("mark")["mark"]

    def exchanges(self, since=None):
        """The exchanges since the last reset, or since a mark: objects as `answer --json` prints
        them (request, reply, rule or function, fault, turnaround, ...)."""
        return self._control("exchanges", since=since)["exchanges"]

    def unmatched(self):
        """The requests no rule matched (on a Modbus line: for no slave here, or answered with an
        exception) since the last reset."""
        return self._control("unmatched")["unmatched"]
