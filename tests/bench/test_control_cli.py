"""brannoc-cli control against a real run: a table of commands as a script types them, each with
the exit status and the words or object it must give; a malformed request and an oversized one
on the socket itself; two clients at once, one of them stalled half-way through its request.

Run by CMake with Debian's python3 and pytest, BRANNOC_CLI at the built program."""

import json
import os
import socket
import subprocess
import threading

import pytest
import serial

import brannoc

EXAMPLE = "../../examples/testing/"
BENCH = f"""
[[line]]
name = "psu"
virtual = "psu"
rules = "{EXAMPLE}supply.toml"

[[line]]
name = "meter"
virtual = "meter"
baud = 19200
rules = "{EXAMPLE}meter.toml"

[[line]]
name = "scale"
virtual = "scale"
message = "vesk"
every = "1s"
"""


@pytest.fixture(scope="module")
def bench():
    with brannoc.Bench(BENCH, cwd=os.path.dirname(os.path.abspath(__file__))) as running:
        yield running


def control(bench, *words, json_output=False):
    command = [bench.binary, "control", bench.ready["control"], *words]
    if json_output:
        command.append("--json")
    return subprocess.run(command, capture_output=True, text=True, timeout=30)


# (words, exit status, what the answer object must hold): run in order on one bench.
CASES = [
    (["lines"], 0, {"ok": True}),
    (["get", "psu", "volts"], 0, {"value": "0.000"}),
    (["set", "psu", "volts=12.500"], 0, {"ok": True}),
    (["get", "psu", "volts"], 0, {"value": "12.500"}),
    (["get", "meter", "power"], 0, {"value": 1250.5}),
    (["get", "meter", "table=holding", "address=3"], 0, {"ok": True}),
    (["set", "meter", "power=99.5"], 0, {"ok": True}),
    (["set", "meter", "table=holding", "address=3", "value=7"], 0, {"ok": True}),
    (["get", "meter", "table=holding", "address=3", "slave=7"], 0, {"value": 7}),
    (["fault", "psu", "no-reply", "count=2"], 0, {"ok": True}),
    (["fault", "meter", "exception=6", "seconds=0.5"], 0, {"ok": True}),
    (["clear", "psu"], 0, {"ok": True}),
    (["silence", "scale"], 0, {"ok": True}),
    (["resume", "scale"], 0, {"ok": True}),
    (["mark", "psu"], 0, {"mark": 0}),
    (["exchanges", "psu", "since=0"], 0, {"exchanges": []}),
    (["unmatched"], 0, {"unmatched": {}}),
    (["unplug", "scale", "seconds=0.2"], 0, {"ok": True}),
    (["reset", "psu"], 0, {"ok": True}),
    (["get", "psu", "volts"], 0, {"value": "0.000"}),
    (["reset"], 0, {"ok": True}),
    # Refused by the run: well-formed, but not for this bench.
    (["get", "pump"], 1, {"ok": False, "kind": "refused"}),
    (["get", "psu", "watts"], 1, {"ok": False, "kind": "refused"}),
    (["set", "psu", "volts=1", "watts=2"], 1, {"ok": False, "kind": "refused"}),
    (["fault", "psu", "wrong-id"], 1, {"ok": False, "kind": "refused"}),
    (["get", "scale"], 1, {"ok": False, "kind": "refused"}),
    (["set", "meter", "energy=70000000000"], 1, {"ok": False, "kind": "refused"}),
    # Malformed: refused by the command itself or as the run's answer.
    (["dance", "psu"], 2, None),
    (["get"], 2, None),
    (["fault", "psu", "no-reply", "count=many"], 2, None),
    (["fault", "psu", "no-reply", "count=0"], 2, {"ok": False, "kind": "malformed"}),
]


def test_each_command_gives_its_status_and_answer(bench):
    for words, status, expected in CASES:
        done = control(bench, *words, json_output=True)
        assert done.returncode == status, (words, done.stdout, done.stderr)
        if expected is None:
            assert done.stderr, words
            continue
        answer = json.loads(done.stdout)
        for key, value in expected.items():
            assert answer[key] == value, (words, answer)
        if not answer["ok"]:
            assert answer["error"], words


def test_readable_answers_name_what_was_asked(bench):
    lines = control(bench, "lines")
    assert lines.returncode == 0
    for name in ("psu", "meter", "scale"):
        assert name in lines.stdout
    refused = control(bench, "get", "pump")
    assert refused.returncode == 1 and "pump" in refused.stderr


def test_what_is_set_reaches_the_client_and_the_exchanges_show_it(bench):
    assert control(bench, "reset").returncode == 0
    assert control(bench, "set", "psu", "volts=7.250").returncode == 0
    path = bench.line("psu").path
    with serial.Serial(path, 9600, timeout=2) as client:
        client.write(b"MEAS:VOLT?\nNOSUCH?\n*IDN?\n")
        assert client.readline() == b"7.250\n"
        assert client.readline().startswith(b"BRANNOC,")
    exchanges = json.loads(control(bench, "exchanges", "psu", json_output=True).stdout)
    assert [e["request"] for e in exchanges["exchanges"]] == ["MEAS:VOLT?", "NOSUCH?", "*IDN?"]
    unmatched = json.loads(control(bench, "unmatched", "psu", json_output=True).stdout)
    assert unmatched["unmatched"] == ["NOSUCH?"]
    assert control(bench, "reset").returncode == 0


def ask_raw(path, data, timeout=10):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(timeout)
        client.connect(path)
        client.sendall(data)
        reader = client.makefile("rb")
        return [json.loads(reader.readline()) for _ in range(data.count(b"\n"))]


def test_a_malformed_or_oversized_request_gets_an_error_and_the_run_goes_on(bench):
    path = bench.ready["control"]
    answers = ask_raw(path, b"not json\n" + b"{\"command\":\"lines\"," + b" " * 70000 + b"}\n"
                      + b"[1,2]\n" + b"{\"command\":\"lines\",\"id\":7}\n")
    assert [a["ok"] for a in answers] == [False, False, False, True]
    assert all(a["kind"] == "malformed" for a in answers[:3])
    assert answers[3]["id"] == 7
    assert control(bench, "lines").returncode == 0


def test_two_clients_at_once_one_stalled_half_way(bench):
    path = bench.ready["control"]
    stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stalled.connect(path)
    stalled.sendall(b"{\"command\":\"li")
    try:
        results = []
        threads = [threading.Thread(target=lambda: results.append(control(bench, "get", "psu")))
                   for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert [r.returncode for r in results] == [0, 0]
        stalled.sendall(b"nes\"}\n")
        assert json.loads(stalled.makefile("rb").readline())["ok"] is True
    finally:
        stalled.close()
