"""An answering line tried from outside: brannoc-cli answer with the power supply example on a
pseudo-terminal, and a far end that asks it.

  answer_line_test.py BRANNOC_CLI EXAMPLES_DIR Table|Pyvisa|Gpsd|Rig|Modbus|Pymodbus

Table: a table of SCPI exchanges written at the pty's far end, each reply checked, then the
program's JSON report of them and its transcript. Pyvisa: pyvisa with pyvisa-py (a real SCPI
client) opens a second pty whose far end is relayed to the line's: *IDN?, a voltage set and read
back, then 1,000 queries, none of which may time out. Gpsd: gpsd reads fixes from a line that
answers beside them. Rig: `run` with an answering line and a ticking one, its exchanges in the
output and in /metrics and /status.json. Modbus: mbpoll (a real master) reads and writes the
energy meter example that `answer` serves from its declaration, at 19200 8E1, then reads the slave
a SIGHUP added and what it wrote before. Pymodbus: pymodbus's serial client reads a float declared
with each word order. Hostile: a far end and an operator that do what they should not, each case
with the sound behaviour the program keeps.
"""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

CLI, EXAMPLES, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
RULES = os.path.join(EXAMPLES, "power-supply.toml")
NMEA_RULES = os.path.join(EXAMPLES, "nmea-talker.toml")
FIX_TEMPLATE = os.path.join(EXAMPLES, "..", "templates", "gnss-fix.tpl")
METER = os.path.join(EXAMPLES, "..", "modbus", "energy-meter.toml")


def raw_pty():
    """A pseudo-terminal pair in raw mode: (master fd, slave path, slave fd kept open)."""
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    return master, os.ttyname(slave), slave


def start_line(port, *extra, rules=RULES):
    process = subprocess.Popen([CLI, "answer", "--port", port, "--rules", rules, *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Its output is read as it comes: a pipe nobody reads would stop the line when it fills.
    process.lines = []
    process.reader = threading.Thread(target=lambda: process.lines.extend(process.stdout))
    process.reader.start()
    return process


def ask(master, request, patience=5.0):
    """Writes `request` and reads one reply line (up to LF); b"" when none came in `patience`."""
    os.write(master, request)
    reply = b""
    deadline = time.monotonic() + patience
    while not reply.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            return reply
        reply += os.read(master, 4096)
    return reply


def nothing_arrives(master, seconds):
    return not select.select([master], [], [], seconds)[0]


def wait_until_answering(master):
    """The program opens its port a moment after it starts: asks until it answers."""
    for _ in range(100):
        if ask(master, b"*IDN?\n", 0.1):
            # The tries written before the program held its port are answered now: let them come.
            while not nothing_arrives(master, 0.3):
                os.read(master, 4096)
            return
    raise AssertionError("the line never answered *IDN?")


def wait_holding(process, port):
    """Waits until the program holds `port` open: what is written to it from then on is read."""
    folder = f"/proc/{process.pid}/fd"
    for _ in range(200):
        try:
            if any(os.readlink(os.path.join(folder, fd)) == port for fd in os.listdir(folder)):
                return
        except OSError:
            pass  # a descriptor closed while we looked
        time.sleep(0.05)
    raise AssertionError(f"the program never opened {port}")


def stop(process):
    process.send_signal(signal.SIGINT)
    err = process.stderr.read()
    process.wait(timeout=30)
    process.reader.join()
    return process.returncode, "".join(process.lines), err


def table():
    master, port, _slave = raw_pty()
    with tempfile.TemporaryDirectory() as folder:
        transcript = os.path.join(folder, "session.jsonl")
        process = start_line(port, "--json", "--transcript", transcript)
        try:
            wait_until_answering(master)
            cases = [
                (b"*IDN?\n", b"BRANNOC,PSU-3010,SN000123,1.0\n"),
                (b"VOLT 12.5\n", None),
                (b"VOLT?\n", b"12.5\n"),
                (b"SOURce:VOLTage:LEVel?\r\n", b"12.5\n"),  # long form, CR LF end
                (b"sour:volt 3.3\n", None),  # short form, any case
                (b"MEAS:VOLT?\n", b"3.3\n"),
                (b"BOGUS:THING\n", None),  # no rule: an error is queued
                (b"SYST:ERR?\n", b'-113,"Undefined header"\n'),
                (b"SYST:ERR?\n", b'0,"No error"\n'),
                # A request split across two writes is one request.
                (b"*ID", None),
                (b"N?\n", b"BRANNOC,PSU-3010,SN000123,1.0\n"),
            ]
            for request, expected in cases:
                if expected is None:
                    os.write(master, request)
                    assert nothing_arrives(master, 0.3), f"{request!r} got a reply"
                else:
                    reply = ask(master, request)
                    assert reply == expected, f"{request!r}: {reply!r}, not {expected!r}"
            # SIGHUP reads the rules again; with the same rules the set voltage is kept.
            process.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            assert ask(master, b"VOLT?\n") == b"3.3\n"
        finally:
            status, out, err = stop(process)
        assert status == 0, f"exit status {status}: {err}"
        lines = [json.loads(line) for line in out.splitlines()]
        exchanges, summary = lines[:-1], lines[-1]["summary"]
        # The ones after the start-up's *IDN? tries.
        assert "rules reloaded" in err, err
        tail = exchanges[-11:-1]
        rules = [e["rule"] for e in tail]
        assert rules == ["identify", "set voltage", "read set voltage", "read set voltage",
                         "set voltage", "measure voltage", None, "SYSTem:ERRor?",
                         "SYSTem:ERRor?", "identify"], rules
        unmatched = [e["request"] for e in tail if e["outcome"] == "unmatched"]
        assert unmatched == ["BOGUS:THING"], unmatched
        for e in tail:
            if e["reply"] is not None:
                # The rules delay replies 1 to 3 ms; the turnaround holds the delay.
                assert e["turnaround_ms"] >= 1.0, e
                assert e["turnaround_ms"] < 1000, e
        assert summary["unmatched"] >= 1 and summary["stopped"], summary
        assert summary["reloads"] == 1, summary
        with open(transcript) as f:
            recorded = [json.loads(line) for line in f]
        directions = [r["direction"] for r in recorded]
        assert directions.count("in") == summary["requests"], (directions, summary)
        assert directions.count("out") == summary["replied"], (directions, summary)
        first_out = next(r for r in recorded if r["direction"] == "out")
        assert bytes.fromhex(first_out["hex"]) == b"BRANNOC,PSU-3010,SN000123,1.0\n"
        assert recorded[0]["gap_ms"] is None and all(r["gap_ms"] >= 0 for r in recorded[1:])


def relay(a, b, stopping):
    """Copies bytes both ways between two pty masters until `stopping` is set."""
    while not stopping.is_set():
        ready = select.select([a, b], [], [], 0.1)[0]
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                continue
            os.write(b if fd == a else a, data)


def pyvisa_client():
    import pyvisa

    line_master, line_port, _line_slave = raw_pty()
    client_master, client_port, client_slave = raw_pty()
    os.close(client_slave)  # pyvisa opens the client's side itself
    process = start_line(line_port, "--json")
    wait_until_answering(line_master)
    stopping = threading.Event()
    relaying = threading.Thread(target=relay, args=(line_master, client_master, stopping))
    relaying.start()
    try:
        manager = pyvisa.ResourceManager("@py")
        instrument = manager.open_resource("ASRL" + client_port + "::INSTR", baud_rate=9600,
                                           read_termination="\n", write_termination="\n",
                                           timeout=1000)
        identity = instrument.query("*IDN?")
        assert identity == "BRANNOC,PSU-3010,SN000123,1.0", identity
        instrument.write("VOLTage 7.25")
        assert instrument.query("VOLT?") == "7.25"
        started = time.monotonic()
        for i in range(1000):
            volts = f"{i % 30}.{i % 1000:03d}"
            instrument.write(f"VOLT {volts}")
            try:
                answer = instrument.query("SOUR:VOLT?")
            except pyvisa.errors.VisaIOError:
                raise AssertionError(f"query {i} timed out")
            assert answer == volts, (i, answer, volts)
        took = time.monotonic() - started
        print(f"1000 set-and-query pairs in {took:.2f} s, none timed out")
        instrument.close()
    finally:
        status, out, err = stop(process)
        stopping.set()
        relaying.join()
        if sys.exc_info()[0] is not None:
            print(out[-3000:], err[-2000:])
    assert status == 0, f"exit status {status}: {err}"
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert summary["reply_failures"] == 0, summary
    print("turnaround median", summary["turnaround_median_ms"], "ms, p95",
          summary["turnaround_p95_ms"], "ms")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gpsd_reader():
    """gpsd reads a line that streams fixes every 200 ms (the template) while the rules answer
    the configuration sentences it may send; gpspipe must see TPV objects with a 3D fix."""
    line_master, line_port, _line_slave = raw_pty()
    gps_master, gps_port, gps_slave = raw_pty()
    os.close(gps_slave)
    stopping = threading.Event()
    relaying = threading.Thread(target=relay, args=(line_master, gps_master, stopping))
    relaying.start()
    process = start_line(line_port, "--json", "--template", FIX_TEMPLATE, "--every", "200",
                         rules=NMEA_RULES)
    port = free_port()
    with tempfile.TemporaryDirectory() as folder:
        daemon = subprocess.Popen(["gpsd", "-N", "-n", "-S", str(port), "-F",
                                   os.path.join(folder, "control"), gps_port],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1)
            reports = subprocess.run(["gpspipe", "-w", "-n", "12", f"127.0.0.1:{port}"],
                                     capture_output=True, text=True, timeout=60).stdout
        finally:
            daemon.terminate()
            daemon.wait(timeout=30)
            status, out, err = stop(process)
            stopping.set()
            relaying.join()
    tpv = [json.loads(line) for line in reports.splitlines() if '"class":"TPV"' in line]
    assert any(r.get("mode") == 3 for r in tpv), reports
    assert status == 0, f"exit status {status}: {err}"
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert summary["ticks_sent"] > 0 and summary["ticks_failed"] == 0, summary
    print(len(tpv), "TPV reports with mode 3; the line answered", summary["requests"],
          "requests beside", summary["ticks_sent"], "fixes")


def fetch(port, path):
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as response:
        return response.read().decode()


def metric(text, name, **labels):
    """The value of the sample of `name` whose labels include `labels`; None when there is none."""
    for line in text.splitlines():
        if not line.startswith(name + "{"):
            continue
        sample, value = line.rsplit(" ", 1)
        if all(f'{k}="{v}"' in sample for k, v in labels.items()):
            return float(value)
    return None


def rig():
    """A rig of an answering power supply, a line that ticks beside it and a Modbus meter, with a
    status server: the exchanges are in the rig's output under the line's name, and in its metrics
    and status."""
    psu_master, psu_port, _psu_slave = raw_pty()
    tick_master, tick_port, _tick_slave = raw_pty()
    meter_master, meter_port, _meter_slave = raw_pty()
    master_master, master_port, master_slave = raw_pty()
    os.close(master_slave)
    stopping = threading.Event()
    relaying = threading.Thread(target=relay, args=(meter_master, master_master, stopping))
    relaying.start()
    http = free_port()
    with tempfile.TemporaryDirectory() as folder:
        rig_file = os.path.join(folder, "rig.toml")
        with open(rig_file, "w") as f:
            f.write(f'listen = {http}\n\n[[line]]\nname = "psu"\nport = "{psu_port}"\n'
                    f'rules = "{RULES}"\n\n[[line]]\nname = "scale"\nport = "{tick_port}"\n'
                    f'message = "vesk"\nevery = 100\n\n[[line]]\nname = "meter"\n'
                    f'port = "{meter_port}"\nbaud = 19200\nframe = "8E1"\nrules = "{METER}"\n')
        process = subprocess.Popen([CLI, "run", "--json", rig_file], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        process.lines = []
        process.reader = threading.Thread(target=lambda: process.lines.extend(process.stdout))
        process.reader.start()
        try:
            wait_until_answering(psu_master)
            for _ in range(3):
                assert ask(psu_master, b"*IDN?\n") == b"BRANNOC,PSU-3010,SN000123,1.0\n"
            os.write(psu_master, b"BOGUS\n")
            assert nothing_arrives(psu_master, 0.3)
            assert not nothing_arrives(tick_master, 2), "the ticking line sent nothing"
            assert registers(mbpoll(master_port, "-t", "4", "-r", "100")) == {100: "3000"}
            metrics = fetch(http, "/metrics")
            status = json.loads(fetch(http, "/status.json"))
        finally:
            code, out, err = stop(process)
            stopping.set()
            relaying.join()
    assert metric(metrics, "brannoc_modbus_requests_total", line="meter",
                  function="read-holding-registers", outcome="answered") == 1, metrics
    identified = metric(metrics, "brannoc_requests_total", line="psu", rule="identify",
                        outcome="replied")
    assert identified is not None and identified >= 3, metrics
    assert metric(metrics, "brannoc_requests_total", line="psu", rule="",
                  outcome="unmatched") == 1, metrics
    assert metric(metrics, "brannoc_turnaround_seconds_count", line="psu") >= 3, metrics
    assert metric(metrics, "brannoc_reply_write_failures_total", line="psu") == 0, metrics
    assert metric(metrics, "brannoc_line_info", line="psu", rules="power-supply.toml") == 1
    lines = {line["name"]: line for line in status["lines"]}
    psu = lines["psu"]
    assert psu["answers"]["unmatched"] == 1 and psu["answers"]["requests"] >= 4, psu
    assert psu["message"] == "" and psu["interval_ms"] is None and not psu["failing"], psu
    assert "answers" not in lines["scale"] and lines["scale"]["sent"] > 0, lines["scale"]
    assert code == 0, f"exit status {code}: {err}"
    records = [json.loads(line) for line in out.splitlines()]
    exchanges = [r for r in records if r.get("line") == "psu" and "outcome" in r]
    assert any(r["rule"] == "identify" for r in exchanges), out[-2000:]
    summaries = {r["line"]: r["summary"] for r in records if "summary" in r}
    assert summaries["psu"]["unmatched"] == 1 and summaries["psu"]["stopped"], summaries
    assert summaries["scale"]["sent"] > 0, summaries
    assert summaries["meter"]["replied"] == 1, summaries


def mbpoll(port, *arguments, write=(), slave=1, check=True):
    """mbpoll once at 19200 8E1 against `slave`, writing `write` when given: its output, failing
    the test when it fails (or with check=False, the run itself)."""
    run = subprocess.run(["mbpoll", "-m", "rtu", "-a", str(slave), "-b", "19200", "-P", "even",
                          "-1", "-0", *arguments, port, *write], capture_output=True, text=True,
                         timeout=60)
    if not check:
        return run
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def registers(output):
    """The "[address]: value" lines of mbpoll's output, as a dict."""
    values = {}
    for line in output.splitlines():
        if line.startswith("[") and "]:" in line:
            address, value = line.split("]:")
            values[int(address[1:])] = value.strip()
    return values


def modbus_master():
    line_master, line_port, _line_slave = raw_pty()
    master_master, master_port, master_slave = raw_pty()
    os.close(master_slave)
    stopping = threading.Event()
    relaying = threading.Thread(target=relay, args=(line_master, master_master, stopping))
    relaying.start()
    with tempfile.TemporaryDirectory() as folder:
        transcript = os.path.join(folder, "modbus.jsonl")
        meter = os.path.join(folder, "meter.toml")
        with open(METER) as f:
            declaration = f.read()
        with open(meter, "w") as f:
            f.write(declaration)
        http = free_port()
        process = start_line(line_port, "--baud", "19200", "--frame", "8E1", "--json",
                             "--transcript", transcript, "--listen", str(http), rules=meter)
        try:
            time.sleep(0.5)
            # The power limit (holding register 100) reads as declared, takes a write, reads back.
            assert registers(mbpoll(master_port, "-t", "4", "-r", "100")) == {100: "3000"}
            mbpoll(master_port, "-t", "4", "-r", "100", write=["4200"])
            assert registers(mbpoll(master_port, "-t", "4", "-r", "100")) == {100: "4200"}
            # A value beyond the declared range is refused with an exception.
            refused = subprocess.run(["mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P",
                                      "even", "-1", "-0", "-t", "4", "-r", "100", master_port,
                                      "9999"], capture_output=True, text=True, timeout=60)
            assert refused.returncode != 0, refused.stdout
            # The input registers and the relay coil.
            assert len(registers(mbpoll(master_port, "-t", "3", "-r", "0", "-c", "2"))) == 2
            assert registers(mbpoll(master_port, "-t", "0", "-r", "0")) == {0: "0"}
            metrics = fetch(http, "/metrics")
            # The declaration read again (SIGHUP) with a second slave: the first keeps the limit
            # its master wrote, as that value's declaration did not change.
            with open(meter, "w") as f:
                f.write(declaration + "\n[[slave]]\nid = 2\n\n[[slave.holding]]\naddress = 0\n"
                        "value = 7\n")
            process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 60
            while (second := mbpoll(master_port, "-t", "4", "-r", "0", slave=2,
                                    check=False)).returncode != 0:
                assert time.monotonic() < deadline, second.stdout + second.stderr
            assert registers(second.stdout) == {0: "7"}, second.stdout
            assert registers(mbpoll(master_port, "-t", "4", "-r", "100")) == {100: "4200"}
        finally:
            status, out, err = stop(process)
            stopping.set()
            relaying.join()
        with open(transcript) as f:
            directions = [json.loads(line)["direction"] for line in f]
    assert status == 0, f"exit status {status}: {err}"
    records = [json.loads(line) for line in out.splitlines()]
    exchanges, summary = records[:-1], records[-1]["summary"]
    served = [e for e in exchanges if e["outcome"] in ("answered", "exception")]
    assert [e["function"] for e in served] == [
        "read-holding-registers", "write-single-register", "read-holding-registers",
        "write-single-register", "read-input-registers", "read-coils",
        "read-holding-registers", "read-holding-registers"], served
    assert served[2]["read"] == {"address": 100, "count": 1, "values": [4200]}, served[2]
    assert served[3]["outcome"] == "exception" and served[3]["exception"] == 3, served[3]
    assert [e["slave"] for e in served[6:]] == [2, 1], served[6:]
    # Every reply of the meter waits its 10 to 30 ms.
    assert all(10 <= e["turnaround_ms"] < 1000 for e in served if e["slave"] == 1), served
    assert summary["replied"] == 8 and summary["reply_failures"] == 0, summary
    assert summary["reloads"] == 1, summary
    assert "Modbus declaration reloaded" in err, err
    assert directions.count("in") == len(exchanges) and directions.count("out") == 8, directions
    assert metric(metrics, "brannoc_modbus_requests_total", function="read-holding-registers",
                  outcome="answered") == 2, metrics
    assert metric(metrics, "brannoc_modbus_requests_total", function="write-single-register",
                  outcome="exception") == 1, metrics
    assert metric(metrics, "brannoc_turnaround_seconds_count") == 6, metrics


# The same 32-bit floats with each word order, fixed and moving, as holding and input registers.
FLOATS = """protocol = "modbus-rtu"
[[slave]]
id = 5
delay = "2ms..6ms"
[[slave.holding]]
address = 0
type = "f32"
value = -1234.5625
[[slave.holding]]
address = 2
type = "f32"
words = "low-first"
value = -1234.5625
[[slave.holding]]
address = 4
type = "f32"
source = "ramp:228.0..232.0 step=0.5"
[[slave.holding]]
address = 6
type = "f32"
words = "low-first"
source = "ramp:228.0..232.0 step=0.5"
[[slave.input]]
address = 10
type = "f32"
value = 49.75
[[slave.input]]
address = 12
type = "f32"
words = "low-first"
value = 49.75
"""


def pymodbus_master():
    """pymodbus's serial client (a Python master, as test rigs and gateways use) reads the floats
    in both word orders: each decodes as declared only with its own order, and the moving pair
    agrees within every read."""
    from pymodbus.client import ModbusSerialClient
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder

    def floats(registers):
        """The register pairs as floats: (high word first, low word first) for each pair."""
        pairs = []
        for at in range(0, len(registers), 2):
            pairs.append(tuple(BinaryPayloadDecoder.fromRegisters(
                registers[at:at + 2], byteorder=Endian.Big, wordorder=order).decode_32bit_float()
                for order in (Endian.Big, Endian.Little)))
        return pairs

    line_master, line_port, _line_slave = raw_pty()
    master_master, master_port, master_slave = raw_pty()
    os.close(master_slave)  # pymodbus opens the master's side itself
    stopping = threading.Event()
    relaying = threading.Thread(target=relay, args=(line_master, master_master, stopping))
    relaying.start()
    reads = 20
    with tempfile.TemporaryDirectory() as folder:
        declaration = os.path.join(folder, "floats.toml")
        with open(declaration, "w") as f:
            f.write(FLOATS)
        process = start_line(line_port, "--baud", "19200", "--frame", "8E1", "--json",
                             rules=declaration)
        # A pty has no baud rate: the time between characters there says nothing, so the client
        # is not strict about it.
        client = ModbusSerialClient(master_port, baudrate=19200, parity="E", timeout=1,
                                    strict=False)
        try:
            wait_holding(process, line_port)
            assert client.connect(), "pymodbus could not open " + master_port
            for i in range(reads):
                held = client.read_holding_registers(0, 8, slave=5)
                assert not held.isError(), (i, held)
                fixed_high, fixed_low, ramp_high, ramp_low = floats(held.registers)
                # Each order decodes as declared only when read as declared.
                assert fixed_high[0] == -1234.5625 and fixed_high[1] != -1234.5625, fixed_high
                assert fixed_low[1] == -1234.5625 and fixed_low[0] != -1234.5625, fixed_low
                assert ramp_high[0] == ramp_low[1], (ramp_high, ramp_low)
                assert 228.0 <= ramp_high[0] <= 232.0 and ramp_high[0] * 2 == int(ramp_high[0] * 2)
                inputs = client.read_input_registers(10, 4, slave=5)
                assert not inputs.isError(), (i, inputs)
                high, low = floats(inputs.registers)
                assert high[0] == 49.75 and low[1] == 49.75, (high, low)
        finally:
            client.close()
            status, out, err = stop(process)
            stopping.set()
            relaying.join()
    assert status == 0, f"exit status {status}: {err}"
    summary = json.loads(out.splitlines()[-1])["summary"]
    assert summary["replied"] == 2 * reads and summary["reply_failures"] == 0, summary
    assert summary["outcomes"]["answered"] == 2 * reads, summary
    print(2 * reads, "reads by pymodbus, each float as declared in its word order")


ECHO_RULES = """
[reply]
delay = "1ms..30ms"
[[rule]]
name = "echo"
regex = 'Q(\\d+)'
reply = 'R{capture:1}\\n'
"""

SLOW_RULES = """
[[rule]]
name = "slow"
exact = 'SLOW?'
reply = 'late\\n'
delay = "5s"
"""

ONE_REGISTER = """
protocol = "modbus-rtu"
[[slave]]
id = 1
[[slave.holding]]
address = 0
value = 7
"""


def json_lines(out):
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def read_for(master, seconds):
    got = b""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0 and select.select([master], [], [], left)[0]:
        got += os.read(master, 4096)
    return got


def hostile():
    with tempfile.TemporaryDirectory() as folder:
        def file(name, text):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            return path
        echo, slow = file("echo.toml", ECHO_RULES), file("slow.toml", SLOW_RULES)

        # Replies with drawn delays come in the order they were asked for.
        master, port, _slave = raw_pty()
        process = start_line(port, rules=echo)
        wait_holding(process, port)
        os.write(master, b"".join(b"Q%d\n" % k for k in range(1, 21)))
        got = b""
        while got.count(b"\n") < 20:
            more = read_for(master, 5)
            assert more, got
            got += more
        assert got == b"".join(b"R%d\n" % k for k in range(1, 21)), got
        # A reload between a request's first bytes and its last keeps the first.
        os.write(master, b"Q1")
        time.sleep(0.2)
        process.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        assert ask(master, b"23\n") == b"R123\n"
        status, out, err = stop(process)
        assert status == 0 and "rules reloaded" in err, (status, err)

        # A stop while a reply waits out its delay: the request is reported, its reply not sent.
        master, port, _slave = raw_pty()
        process = start_line(port, "--json", rules=slow)
        wait_holding(process, port)
        os.write(master, b"SLOW?\n")
        time.sleep(0.3)
        status, out, err = stop(process)
        lines = json_lines(out)
        assert status == 0, (status, err)
        assert [e["outcome"] for e in lines[:-1]] == ["not-sent"], lines
        assert lines[-1]["summary"]["not_sent"] == 1, lines[-1]
        assert nothing_arrives(master, 0.1)

        # A transcript that cannot be written is said at the first failure and ends the run.
        master, port, _slave = raw_pty()
        process = start_line(port, "--transcript", "/dev/full", rules=echo)
        wait_holding(process, port)
        os.write(master, b"Q5\n")
        process.wait(timeout=30)
        err = process.stderr.read()
        process.reader.join()
        assert process.returncode == 1, (process.returncode, err)
        assert "cannot write the transcript /dev/full: No space left on device" in err, err

        # A regular file is no port, now or later: refused at once.
        notes = file("notes.txt", "not a terminal\n")
        process = start_line(notes, rules=echo)
        process.wait(timeout=30)
        err = process.stderr.read()
        process.reader.join()
        assert process.returncode == 1, (process.returncode, err)
        assert "no serial port" in "".join(process.lines), process.lines

        # A device that never turns up is waited for, but the run says so and fails.
        process = start_line(os.path.join(folder, "ttyUSB-not-yet"), rules=echo)
        time.sleep(0.5)
        status, out, err = stop(process)
        assert status == 1 and "the port never opened" in out, (status, out, err)

        # A Modbus frame whose second half comes late, as a USB adapter delivers it, is answered.
        master, port, _slave = raw_pty()
        process = start_line(port, "--baud", "19200", "--frame", "8E1",
                             rules=file("one.toml", ONE_REGISTER))
        wait_holding(process, port)
        os.write(master, bytes.fromhex("01030000"))
        time.sleep(0.02)
        os.write(master, bytes.fromhex("0001840a"))
        reply = read_for(master, 1.0)
        assert reply == bytes.fromhex("0103020007f986"), reply.hex()
        status, out, err = stop(process)
        assert status == 0 and "short" not in out, (status, out)
    print("hostile far ends and operators met soundly")


{"Table": table, "Pyvisa": pyvisa_client, "Gpsd": gpsd_reader, "Rig": rig,
 "Modbus": modbus_master, "Pymodbus": pymodbus_master, "Hostile": hostile}[CASE]()
print("ok")
