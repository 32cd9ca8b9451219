"""The client of a run's control socket: one JSON object a line out, one answer a line back."""

import json
import socket
import threading


class BenchError(Exception):
    """The bench itself failed: the run could not start, did not become ready, ended on its own,
    did not end when told, or stopped answering on its control socket."""


class ControlError(Exception):
    """The run answered a control command with "ok": false.

    `command` is the command sent, `error` the run's own words, `kind` either "refused" (a
    well-formed command the run would not carry out: an unknown line or value, a fault the line
    cannot have, ...) or "malformed" (an unknown command, a missing or wrong-typed argument), and
    `answer` the whole answer object."""

    def __init__(self, command, error, kind, answer):
        super().__init__(f"{command}: {error}")
        self.command = command
        self.error = error
        self.kind = kind
        self.answer = answer


class ControlClient:
    """One connection to a control socket, made when first needed and kept; safe to share
    between threads (a request and its answer are one exchange under a lock).

    A request that gets no answer within `timeout` seconds leaves the connection out of step: it
    is closed, and the next request connects anew."""

    def __init__(self, path, timeout=10.0):
        self.path = path
        self.timeout = timeout
        self._lock = threading.Lock()
        self._socket = None
        self._reader = None
        self._next_id = 1

    def request(self, command, **arguments):
        """Sends `command` with the arguments that are not None and returns the answer object.
        Raises ControlError when the run answers "ok": false, BenchError when there is no answer
        (the socket cannot be reached, the connection was closed, the time ran out)."""
        with self._lock:
            request_id = self._next_id
            self._next_id += 1
            message = {"command": command}
            message.update((key, value) for key, value in arguments.items() if value is not None)
            message["id"] = request_id
            try:
                self._connect()
                self._socket.sendall(json.dumps(message, ensure_ascii=False).encode() + b"\n")
                line = self._reader.readline()
            except socket.timeout:
                self._disconnect()
                raise BenchError(f"{command}: no answer on {self.path} within {self.timeout} s")
            except OSError as failure:
                self._disconnect()
                raise BenchError(f"{command}: the control socket {self.path}: {failure}")
            if not line.endswith(b"\n"):
                self._disconnect()
                raise BenchError(f"{command}: the run closed the control connection")
            try:
                answer = json.loads(line)
            except ValueError:
                self._disconnect()
                raise BenchError(f"{command}: the run answered with what is not JSON: {line!r}")
        if not isinstance(answer, dict) or answer.get("id") != request_id:
            raise BenchError(f"{command}: the answer is not this request's: {answer!r}")
        if answer.get("ok") is not True:
            raise ControlError(command, answer.get("error", "refused without words"),
                               answer.get("kind"), answer)
        return answer

    def close(self):
        with self._lock:
            self._disconnect()

    def _connect(self):
        if self._socket is not None:
            return
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.settimeout(self.timeout)
        try:
            connection.connect(self.path)
        except OSError:
            connection.close()
            raise
        self._socket = connection
        self._reader = connection.makefile("rb")

    def _disconnect(self):
        if self._reader is not None:
            self._reader.close()
        if self._socket is not None:
            self._socket.close()
        self._socket = None
        self._reader = None
