"""brannoc-testing(7) shows its example's files whole: each block the page gives under a file's
name is that file of examples/testing/, which the suite runs."""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXAMPLE = os.path.join(ROOT, "examples", "testing")


def test_the_page_shows_every_example_file_as_it_is():
    with open(os.path.join(ROOT, "docs", "testing.md"), encoding="utf-8") as page:
        text = page.read()
    shown = dict(re.findall(r"^`([\w.]+)`[^\n]*:\n\n```\w*\n(.*?)^```$", text, re.M | re.S))
    files = sorted(name for name in os.listdir(EXAMPLE) if name != "__pycache__")
    assert sorted(shown) == files
    for name in files:
        with open(os.path.join(EXAMPLE, name), encoding="utf-8") as example:
            assert shown[name] == example.read(), name
