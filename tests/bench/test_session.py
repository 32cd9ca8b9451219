"""A test author's session: benches of brannoc-cli started by the fixture brannoc_bench, driven
through the control socket, and real clients on their virtual lines (pyserial; pyvisa with
pyvisa-py; pymodbus). The lines are pseudo-terminals, which keep no parity: the Modbus master
runs at parity N.

Run by CMake with Debian's python3 and pytest, the plugin from the source tree, BRANNOC_CLI at
the built program; once as it is and once under pytest-xdist (-n 4)."""

import os
import textwrap

import pytest
import serial

import brannoc

# Relative paths in an inline bench are read from this file's folder.
EXAMPLE = "../../examples/testing/"
SUPPLY = f"""
[[line]]
name = "psu"
virtual = "psu"
rules = "{EXAMPLE}supply.toml"
"""
METER = f"""
[[line]]
name = "meter"
virtual = "meter"
baud = 19200
rules = "{EXAMPLE}meter.toml"
"""
IDENTITY = b"BRANNOC,PSU-3010,SN000123,1.0\n"
HERE = os.path.dirname(os.path.abspath(__file__))


def scpi(path):
    return serial.Serial(path, 9600, timeout=1)


def modbus(path):
    from pymodbus.client import ModbusSerialClient
    # A pty has no baud rate: the time between characters there says nothing.
    client = ModbusSerialClient(port=path, baudrate=19200, parity="N", timeout=1, strict=False)
    assert client.connect(), "pymodbus could not open " + path
    return client


def test_pyserial_sees_the_state_the_test_set_and_the_test_sees_what_it_wrote(brannoc_bench):
    psu = brannoc_bench(SUPPLY).line("psu")
    assert psu.kind == "rules" and psu.get() == {"volts": "0.000"}
    psu.set(volts="12.500")
    with scpi(psu.path) as client:
        client.write(b"*IDN?\n")
        assert client.readline() == IDENTITY
        client.write(b"MEAS:VOLT?\n")
        assert client.readline() == b"12.500\n"
        client.write(b"VOLT 3.3\n*IDN?\n")
        assert client.readline() == IDENTITY
    assert psu.get("volts") == "3.3"
    assert [exchange["request"] for exchange in psu.exchanges()] == [
        "*IDN?", "MEAS:VOLT?", "VOLT 3.3", "*IDN?"]


def test_pyvisa_reads_the_state_the_test_set(brannoc_bench):
    import pyvisa
    psu = brannoc_bench(SUPPLY).line("psu")
    psu.set(values={"volts": "24.000"})
    instrument = pyvisa.ResourceManager("@py").open_resource(
        f"ASRL{psu.path}::INSTR", baud_rate=9600, read_termination="\n",
        write_termination="\n", timeout=2000)
    try:
        assert instrument.query("*IDN?") == IDENTITY.decode().strip()
        assert instrument.query("MEASure:VOLTage?") == "24.000"
    finally:
        instrument.close()


def test_pymodbus_reads_values_and_cells_the_test_set(brannoc_bench):
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
    meter = brannoc_bench(METER).line("meter")
    assert meter.kind == "modbus"
    meter.set(power=2000.75)
    meter.set_cell("holding", 3, 0x1234)
    client = modbus(meter.path)
    try:
        held = client.read_holding_registers(0, 4, slave=7)
        assert not held.isError(), held
        power = BinaryPayloadDecoder.fromRegisters(held.registers[:2], byteorder=Endian.Big,
                                                   wordorder=Endian.Big).decode_32bit_float()
        assert power == 2000.75 and held.registers[3] == 0x1234
    finally:
        client.close()
    assert meter.get("power") == 2000.75 and meter.get_cell("holding", 3) == 0x1234


@pytest.mark.parametrize("kind", ["scpi", "modbus"])
def test_a_no_reply_fault_costs_the_client_one_request(brannoc_bench, kind):
    """The client times out on the one faulted request and is answered on the next."""
    if kind == "scpi":
        line = brannoc_bench(SUPPLY).line("psu")
        client = scpi(line.path)

        def ask():
            client.write(b"MEAS:VOLT?\n")
            return client.readline() or None
    else:
        line = brannoc_bench(METER).line("meter")
        client = modbus(line.path)

        def ask():
            reply = client.read_holding_registers(2, 2, slave=7)
            return None if reply.isError() else reply.registers
    try:
        line.fault("no-reply", count=1)
        assert ask() is None
        assert ask() == {"scpi": b"0.000\n", "modbus": [0x0016, 0xE360]}[kind]
    finally:
        client.close()
    assert [exchange["fault"] for exchange in line.exchanges()] == ["no-reply", "none"]


def test_an_unplugged_line_fails_its_client_until_it_reopens(brannoc_bench):
    psu = brannoc_bench(SUPPLY).line("psu")
    client = scpi(psu.path)
    client.write(b"*IDN?\n")
    assert client.readline() == IDENTITY
    psu.unplug(seconds=0.5)
    with pytest.raises(serial.SerialException):
        client.write(b"*IDN?\n")
        client.readline()
    client.close()
    psu.wait_plugged()
    with scpi(psu.path) as client:
        client.write(b"*IDN?\n")
        assert client.readline() == IDENTITY


@pytest.mark.parametrize("command, arguments, kind, words", [
    ("set", {"line": "psu", "values": {"amps": "1"}}, "refused", "amps"),
    ("fault", {"line": "psu", "fault": "wrong-id"}, "refused", "wrong-id"),
    ("get", {"line": "nope"}, "refused", "nope"),
    ("unplug", {}, "malformed", "line"),
    ("dance", {}, "malformed", "dance"),
])
def test_a_command_the_run_refuses_raises_with_its_words(brannoc_bench, command, arguments,
                                                         kind, words):
    bench = brannoc_bench(SUPPLY)
    with pytest.raises(brannoc.ControlError) as refused:
        bench.control(command, **arguments)
    assert refused.value.kind == kind and words in refused.value.error
    assert bench.lines()[0]["name"] == "psu"  # the run goes on


@pytest.fixture(scope="class")
def shared_bench():
    """One bench for the tests of a class, reset before each: a test sees the declared state
    whatever the one before did."""
    with brannoc.Bench(SUPPLY, cwd=HERE) as bench:
        yield bench
    assert not os.path.exists(bench.folder) and bench.left_behind == []


class TestOneBenchResetBetweenTests:
    @pytest.fixture(autouse=True)
    def reset(self, shared_bench):
        shared_bench.reset()

    def test_first_changes_the_state(self, shared_bench):
        psu = shared_bench.line("psu")
        with scpi(psu.path) as client:
            client.write(b"VOLT 9.5\nMEAS:VOLT?\n")
            assert client.readline() == b"9.5\n"
        psu.fault("no-reply", seconds=60)

    def test_second_sees_the_declared_state(self, shared_bench):
        psu = shared_bench.line("psu")
        assert psu.get() == {"volts": "0.000"} and psu.exchanges() == []
        with scpi(psu.path) as client:
            client.write(b"MEAS:VOLT?\n")
            assert client.readline() == b"0.000\n"


def test_unmatched_requests_fail_their_test_at_teardown(pytester):
    """An inner session with the real run: a request no rule matches fails its test, unless the
    test said it expects one."""
    pytester.makepyfile(test_inner=textwrap.dedent(f"""
        import pytest
        import serial

        BENCH = {SUPPLY.replace(EXAMPLE, os.path.join(HERE, EXAMPLE))!r}

        def ask(bench):
            with serial.Serial(bench.line("psu").path, 9600, timeout=2) as client:
                client.write(b"FLY AWAY\\n*IDN?\\n")
                assert client.readline().startswith(b"BRANNOC")

        def test_unexpected(brannoc_bench):
            ask(brannoc_bench(BENCH))

        def test_expected(brannoc_bench):
            bench = brannoc_bench(BENCH)
            bench.expect_unmatched("psu")
            ask(bench)

        @pytest.mark.brannoc_unmatched
        def test_marked(brannoc_bench):
            ask(brannoc_bench(BENCH))
    """))
    result = pytester.runpytest_subprocess("-p", "no:brannoc", "-p", "brannoc.pytest_plugin")
    result.assert_outcomes(passed=3, errors=1)
    result.stdout.fnmatch_lines(["*ERROR at teardown of test_unexpected*",
                                 "*psu: 'FLY AWAY'*"])
