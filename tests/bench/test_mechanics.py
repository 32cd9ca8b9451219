"""The bench's own mechanics against a stand-in run (fake_brannoc_cli.py) that misbehaves as a
real one should not: whatever the run does, a bench ends with no process and no folder left, and
says what went wrong in the run's words."""

import os
import textwrap

import pytest

import brannoc
from brannoc import bench as bench_module

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_brannoc_cli.py")
BENCH = """
[[line]]
name = "psu"
virtual = "psu"
state = { volts = "0.000" }
"""


@pytest.fixture
def fake(monkeypatch):
    """Chooses the stand-in's misbehaviour; the bench finds it through $BRANNOC_CLI."""
    monkeypatch.setenv("BRANNOC_CLI", FAKE)

    def misbehave(mode):
        monkeypatch.setenv("FAKE_BRANNOC", mode)
    misbehave("")
    return misbehave


def gone(bench):
    return bench.process.poll() is not None and not os.path.exists(bench.folder)


@pytest.mark.parametrize("mode, words", [
    ("fail", ["status 2 before it was ready", "the fake refuses this bench"]),
    ("never-ready", ["not ready within 1 s", "stuck before ready"]),
])
def test_a_run_that_does_not_become_ready_raises_with_its_words(fake, mode, words):
    fake(mode)
    bench = brannoc.Bench(BENCH, timeout=1)
    with pytest.raises(brannoc.BenchError) as raised:
        bench.start()
    for word in words:
        assert word in str(raised.value)
    assert gone(bench)


def test_a_run_ends_cleanly_and_control_words_come_back(fake):
    with brannoc.Bench(BENCH) as bench:
        psu = bench.line("psu")
        assert os.path.realpath(psu.path).startswith("/dev/pts/")
        psu.set(volts="12.500")
        assert psu.get() == {"volts": "12.500"}
        with pytest.raises(brannoc.ControlError) as refused:
            bench.control("get", line="nope")
        assert refused.value.kind == "refused" and "there is no line nope" in str(refused.value)
        with pytest.raises(KeyError, match="its lines: psu"):
            bench.line("nope")
    assert gone(bench) and bench.returncode == 0 and bench.left_behind == []


def test_a_run_that_ignores_sigterm_is_killed_and_leaving_says_so(fake):
    fake("ignore-term")
    bench = brannoc.Bench(BENCH, stop_timeout=0.5)
    with pytest.raises(brannoc.BenchError, match="did not end within 0.5 s of SIGTERM: killed"):
        with bench:
            pass
    assert gone(bench) and bench.returncode == -9


def test_a_run_that_ends_in_the_middle_is_named_in_the_tests_own_error(fake):
    fake("end-after-ready")
    bench = brannoc.Bench(BENCH)
    with pytest.raises(brannoc.BenchError) as raised:
        with bench:
            bench.lines()
    assert "had ended with status 1" in str(raised.value)
    assert any("ended by itself with status 1" in note for note in raised.value.__notes__)
    assert gone(bench)


def test_output_is_drained_so_a_chatty_run_still_answers(fake):
    """The stand-in writes some 4 MB before it serves its socket: a bench that stopped reading
    after ready would leave it blocked on a full pipe, and lines() would time out."""
    fake("flood")
    with brannoc.Bench(BENCH, timeout=5) as bench:
        assert [line["name"] for line in bench.lines()] == ["psu"]
    events = bench.events()
    assert len(events) == bench_module.EVENTS_KEPT and events[-1]["tick"] == 19999


def test_the_fixture_fails_a_test_at_teardown_for_unmatched_requests(fake, pytester):
    """An inner session: requests no rule matched fail their test at its teardown unless the
    test expected them; every bench is ended either way."""
    pytester.makepyfile(test_inner=textwrap.dedent(f"""
        import os
        import pytest

        BENCH = {BENCH!r}
        FOLDERS = []

        def ask(bench, *requests):
            fd = os.open(bench.line("psu").path, os.O_RDWR | os.O_NOCTTY)
            for request in requests:
                os.write(fd, request)
            # The identity comes back after every request before it was seen.
            got = b""
            while not got.endswith(b"\\n"):
                got += os.read(fd, 100)
            os.close(fd)
            FOLDERS.append(bench.folder)

        def test_unexpected(brannoc_bench):
            ask(brannoc_bench(BENCH), b"HELLO\\n", b"*IDN?\\n")

        def test_expected_by_name(brannoc_bench):
            bench = brannoc_bench(BENCH)
            bench.expect_unmatched("psu")
            ask(bench, b"HELLO\\n", b"*IDN?\\n")

        @pytest.mark.brannoc_unmatched
        def test_expected_by_marker(brannoc_bench):
            ask(brannoc_bench(BENCH), b"HELLO\\n", b"*IDN?\\n")

        def test_matched_only(brannoc_bench):
            ask(brannoc_bench(BENCH), b"*IDN?\\n")

        def test_no_folder_left():
            assert FOLDERS and not any(os.path.exists(f) for f in FOLDERS)
    """))
    result = pytester.runpytest_subprocess("-p", "no:brannoc", "-p", "brannoc.pytest_plugin")
    result.assert_outcomes(passed=5, errors=1)
    result.stdout.fnmatch_lines(["*ERROR at teardown of test_unexpected*",
                                 "*requests no rule matched:*", "*psu: 'HELLO'*"])
