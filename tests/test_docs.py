"""The documentation cannot drift: every code block of the README runs and
prints what the README shows (tools/readme_blocks.py; `--write` refreshes the
shown outputs after a change of the numbers), and every docstring example of
the package runs as a doctest."""

from __future__ import annotations

import doctest
import importlib
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import readme_blocks  # noqa: E402

MODULES = ["near_interface_accel", "near_interface_accel._checks", "near_interface_accel._cost",
           "near_interface_accel._ladder", "near_interface_accel._media",
           "near_interface_accel._rule_size", "near_interface_accel._run",
           "near_interface_accel._tasks"]


@pytest.mark.slow
def test_readme_blocks_print_what_the_readme_shows():
    problems = readme_blocks.check()
    assert not problems, ("the README's code blocks print something else now; after checking "
                          "the new numbers, refresh them with `python tools/readme_blocks.py "
                          "--write`:\n" + "\n".join(problems))


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples_run(name):
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE, verbose=False)
    assert result.failed == 0


@pytest.mark.parametrize("want, got, agree", [
    ("order, p used: [(32, 3), (32, 1)]", "order, p used:  [(32, 3),\n (32, 1)]", True),
    ("order, p used: [(32, 0)]", "order, p used: [(16, -1)]", False),          # integers exactly
    ("estimate: [1.81214659e-12]", "estimate: [1.8125e-12]", True),           # last digits
    ("estimate: [1.8e-12]", "estimate: [1.16e-09]", False),
    ("true error: 3.7e-15", "true error: 9.0e-15", True),                     # round-off level
    ("true error: 3.7e-15", "true error: 4.0e-14", False),
    ("took 117.7 ms and 0.4 s", "took 91.7 ms and 3.0 s", True),             # timings
    ("round-off floor ... 6.8e-12", "on the batch path ... 6e-13", False),    # text
])
def test_readme_comparison(want, got, agree):
    assert (readme_blocks.differences(want, got) == []) == agree


def test_every_block_is_run_or_says_why_not(tmp_path):
    readme = tmp_path / "README.md"
    readme.write_text("```bash\nls\n```\n\n<!-- not run: a reason -->\n```bash\nls\n```\n\n"
                      "```python\nprint(1 + 1)\n```\n\nprints\n\n```\n2\n```\n\n"
                      "```\n>>> print(3)\n4\n```\n")
    problems = readme_blocks.check(readme)
    assert len(problems) == 2
    assert "line 1" in problems[0] and "not run" in problems[0]
    assert "number 4 is now 3" in problems[1]
    readme_blocks.write(readme)
    assert readme_blocks.check(readme) == problems[:1]
    assert ">>> print(3)\n3\n" in readme.read_text()
