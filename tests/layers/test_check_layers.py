"""scripts/check-layers.py over small trees made for each case: what it lets through and what it
names."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

# Each case: the files of a tree (path: text), and the findings expected, each as the part of its
# line that names the file, the line and the include; none when the tree keeps to the order.
CASES = {
    "a folder including one below it": (
        {"cli/commands/run.cpp": '#include "cli/rig/line.h"\n#include "transmit/tick.h"\n'},
        [],
    ),
    "a folder including its own": (
        {"cli/running/due.h": '#pragma once\n#include "cli/running/schedule.h"\n'},
        [],
    ),
    "subfolders of platform leaning on each other": (
        {
            "platform/serial/serial.cpp": '#include "platform/ports/lock.h"\n',
            "platform/ports/list.cpp": '#include "platform/serial/names.h"\n',
        },
        [],
    ),
    "headers the build makes, system and sibling headers": (
        {"window/about.cpp": '#include "brannoc/version.h"\n#include <vector>\n#include "x.h"\n'},
        [],
    ),
    "tests and benches including anything": (
        {
            "tests/cli/run_test.cpp": '#include "cli/program/main.h"\n',
            "bench/rig_bench.cpp": '#include "app/main.h"\n',
        },
        [],
    ),
    "a cli folder including one above it": (
        {"cli/service/rig.h": '#pragma once\n\n#include "cli/commands/run.h"\n'},
        ['cli/service/rig.h:3: includes "cli/commands/run.h"'],
    ),
    "the core including the window": (
        {"transmit/tick.cpp": '#include "transmit/tick.h"\n#include "window/form.h"\n'},
        ['transmit/tick.cpp:2: includes "window/form.h"'],
    ),
    "the template language including the core above it": (
        {"transmit/template/fill.h": '#include "transmit/message_size.h"\n'},
        ['transmit/template/fill.h:1: includes "transmit/message_size.h"'],
    ),
    "two engines including each other": (
        {"transmit/modbus/line.cpp": '#include "transmit/answer/rules.h"\n'},
        ['transmit/modbus/line.cpp:1: includes "transmit/answer/rules.h"'],
    ),
    "the command line including the window's code": (
        {"cli/options/rows.cpp": '  #  include "window/form.h"\n'},
        ['cli/options/rows.cpp:1: includes "window/form.h"'],
    ),
    "program code including a test's helper": (
        {"platform/serial/fake.cpp": '#include "tests/support/pty_pair.h"\n'},
        ['platform/serial/fake.cpp:1: includes "tests/support/pty_pair.h"'],
    ),
    "a folder of cli placed in no layer": (
        {"cli/extra/thing.cpp": '#include "cli/process/exit_status.h"\n'},
        ["cli/extra/thing.cpp:1: its folder is in no layer"],
    ),
    "every finding of a tree, not only the first": (
        {
            "cli/process/json.h": '#include "cli/replay/capture.h"\n',
            "cli/running/tick.cpp": '#include "cli/running/tick.h"\n#include "cli/status/watch.h"\n',
        },
        [
            'cli/process/json.h:1: includes "cli/replay/capture.h"',
            'cli/running/tick.cpp:2: includes "cli/status/watch.h"',
        ],
    ),
}


@pytest.mark.parametrize("files, expected", CASES.values(), ids=CASES.keys())
def test_check_layers(tmp_path, files, expected):
    for path, text in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    run = subprocess.run(
        [sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True, check=False
    )
    findings = [line for line in run.stderr.splitlines() if not line.startswith("check-layers:")]
    assert run.returncode == (1 if expected else 0), run.stderr
    assert len(findings) == len(expected), run.stderr
    for finding, start in zip(findings, expected):
        assert finding.startswith(start), finding
