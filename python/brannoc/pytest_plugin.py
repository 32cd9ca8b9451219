"""The pytest plugin of brannoc: the fixture `brannoc_bench` and the marker `brannoc_unmatched`.

Installed with brannoc-cli (entry point group pytest11), so pytest finds it without a conftest.

    def test_supply(brannoc_bench):
        bench = brannoc_bench("bench.toml")   # beside this test file, or a bench's text
        bench.line("psu").set(volts="12.000")
        ...

Every bench a test started is ended at its teardown. A line that received requests no rule
matched fails the test there, unless the test expected them: bench.expect_unmatched("psu") (or
with no names: any line), or the marker @pytest.mark.brannoc_unmatched (every bench of the test).
Each test's benches are its own (own process, folder, lines and socket), so tests run in
parallel workers (pytest-xdist) share nothing.
"""

import os
import sys

import pytest

from .bench import Bench, is_inline_text

MARKER = "brannoc_unmatched"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", MARKER + ": the test means its benches' lines to receive requests no rule "
        "matches; brannoc_bench does not fail it for them")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, so that the fixture's teardown knows whether the
    test itself failed."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, "_brannoc_report_" + report.when, report)


@pytest.fixture
def brannoc_bench(request):
    """A factory of benches: brannoc_bench(path_or_text, **options) starts a brannoc.Bench and
    returns it running. A relative path, and relative paths inside an inline text, are read from
    the test file's folder. The options are Bench's (binary, extra_args, timeout, cwd,
    stop_timeout)."""
    benches = []
    here = str(request.path.parent)

    def start(path_or_text, **options):
        if not is_inline_text(path_or_text) and not os.path.isabs(path_or_text):
            path_or_text = os.path.join(here, path_or_text)
        options.setdefault("cwd", here if is_inline_text(path_or_text) else None)
        bench = Bench(path_or_text, **options)
        bench.start()
        benches.append(bench)
        return bench

    yield start

    unexpected = {}
    if request.node.get_closest_marker(MARKER) is None:
        for bench in benches:
            try:
                for line, requests in bench.unexpected_unmatched().items():
                    unexpected.setdefault(line, []).extend(requests)
            except Exception as failure:  # the run has gone: closing below says why
                unexpected.setdefault("(bench)", []).append(f"not asked: {failure}")
    problems = [problem for problem in (bench.close() for bench in benches) if problem]
    call = getattr(request.node, "_brannoc_report_call", None)
    test_failed = call is not None and call.failed
    words = []
    if unexpected:
        words.append("requests no rule matched:\n" + "\n".join(
            f"  {line}: " + ", ".join(repr(text) for text in requests)
            for line, requests in unexpected.items()) +
            "\n(if the test means them: bench.expect_unmatched(LINE...) or "
            "@pytest.mark." + MARKER + ")")
    words.extend(problems)
    if not words:
        return
    if test_failed:
        # The test's own failure is the news; these go with it as its teardown's output.
        print("brannoc: " + "\n".join(words), file=sys.stderr)
        return
    pytest.fail("brannoc: " + "\n".join(words), pytrace=False)
