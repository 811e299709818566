#!/usr/bin/env python3
"""Run the code blocks of README.md and compare what they print with what
the README shows; with --write, rewrite the README's shown output from a
fresh run.

    python tools/readme_blocks.py            # check: lists every difference, status 1 if any
    python tools/readme_blocks.py --write    # refresh the shown outputs in place

What counts as a block, in README order:

- a ```python block is run; when the text after it is just "prints" (or
  "prints:"), the fenced block after that is its expected output;
- a fenced block whose first line starts with ">>> " is a session: its
  ">>> " and "... " lines are run, the other lines are the expected output;
- any other fenced block (shell commands, a setting) must follow a comment
  ``<!-- not run: REASON -->`` on the line before its fence.

Every block runs in one namespace, so a block may use what an earlier one
made.  The output of a block is what it prints, then each warning it gives
as "Category: message" (what Python shows, without the source line).

Comparison, token by token: text must match exactly up to white space;
integers exactly; a number followed by a unit of time (s, ms, µs) is a
timing and is not compared; other numbers within 1 % (the last digits), and
numbers below 1e-13 in magnitude (round-off: they follow the last bit of
NumPy's own functions) within a factor 3.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import math
import pathlib
import re
import sys
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"

FENCE = re.compile(r"^```(\S*)\s*$")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.+?)\s*-->\s*$")
NUMBER = re.compile(r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?")
TIMING = re.compile(r"^\s*(s|ms|µs|us)\b")
RELATIVE = 1e-2
ROUND_OFF = 1e-13
ROUND_OFF_FACTOR = 3.0


@dataclass
class Fence:
    lang: str
    start: int            # line index of the opening fence
    end: int              # line index of the closing fence
    body: List[str]
    not_run: Optional[str]


@dataclass
class Example:
    kind: str             # "python" or "session"
    code: Fence
    output: Optional[Fence]   # python: the "prints" block; session: the block itself


def fences(lines: List[str]) -> List[Fence]:
    out = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            j = i + 1
            while j < len(lines) and lines[j].rstrip() != "```":
                j += 1
            note = NOT_RUN.match(lines[i - 1]) if i > 0 else None
            out.append(Fence(m.group(1), i, j, lines[i + 1:j], note.group(1) if note else None))
            i = j + 1
        else:
            i += 1
    return out


def examples(lines: List[str]) -> Tuple[List[Example], List[Fence]]:
    """The runnable examples and the blocks that are neither run, nor an
    expected output, nor marked as not run."""
    blocks = fences(lines)
    found: List[Example] = []
    unaccounted: List[Fence] = []
    used = set()
    for k, f in enumerate(blocks):
        if k in used:
            continue
        if f.lang == "python" and f.not_run is None:
            out = None
            if k + 1 < len(blocks):
                between = " ".join(lines[f.end + 1:blocks[k + 1].start]).strip().lower()
                if between in ("prints", "prints:"):
                    out = blocks[k + 1]
                    used.add(k + 1)
            found.append(Example("python", f, out))
        elif f.body and f.body[0].startswith(">>> ") and f.not_run is None:
            found.append(Example("session", f, f))
        elif f.not_run is None:
            unaccounted.append(f)
    return found, unaccounted


def _show_warnings(caught: List[warnings.WarningMessage]) -> str:
    return "".join(f"{w.category.__name__}: {w.message}\n" for w in caught)


def _run(code: str, namespace: Dict[str, Any]) -> str:
    buf = io.StringIO()
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(buf):
        warnings.simplefilter("always")
        exec(compile(code, "<README>", "exec"), namespace)
    return buf.getvalue() + _show_warnings(caught)


def run_example(ex: Example, namespace: Dict[str, Any]) -> Tuple[str, List[str]]:
    """(what the example gave, the lines it shows now)."""
    if ex.kind == "python":
        got = _run("\n".join(ex.code.body) + "\n", namespace)
        shown = ex.output.body if ex.output else []
        return got, shown
    got_parts: List[str] = []
    shown: List[str] = []
    statement: List[str] = []
    for line in ex.code.body + [">>> "]:
        if line.startswith(">>> ") or line.startswith("... "):
            if line.startswith(">>> ") and statement:
                got_parts.append(_run("\n".join(statement) + "\n", namespace))
                statement = []
            if line.strip() not in (">>>", ""):
                statement.append(line[4:])
        else:
            shown.append(line)
    return "".join(got_parts), shown


def _tokens(text: str) -> List[Tuple[str, str]]:
    """("text" | "number" | "timing", value) pieces; white space collapsed."""
    out: List[Tuple[str, str]] = []
    pos = 0
    for m in NUMBER.finditer(text):
        before = text[pos:m.start()]
        if before.strip():
            out.append(("text", " ".join(before.split())))
        kind = "timing" if TIMING.match(text[m.end():]) else "number"
        out.append((kind, m.group(0)))
        pos = m.end()
    if text[pos:].strip():
        out.append(("text", " ".join(text[pos:].split())))
    return out


def _numbers_agree(want: str, got: str) -> bool:
    if re.fullmatch(r"[-+]?\d+", want):
        return want == got
    a, b = float(want), float(got)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if max(abs(a), abs(b)) < ROUND_OFF:
        return (a == b) or (a * b > 0 and max(a / b, b / a) <= ROUND_OFF_FACTOR) or \
            max(abs(a), abs(b)) < ROUND_OFF / ROUND_OFF_FACTOR
    return abs(a - b) <= RELATIVE * max(abs(a), abs(b))


def differences(want: str, got: str) -> List[str]:
    """Where `got` departs from `want`, or [] when they agree."""
    a, b = _tokens(want), _tokens(got)
    if [k for k, _ in a] != [k for k, _ in b]:
        return [f"the text differs:\n  README: {' '.join(v for _, v in a)}\n  now:    "
                f"{' '.join(v for _, v in b)}"]
    out = []
    for (kind, x), (_, y) in zip(a, b):
        if kind == "text" and x != y:
            out.append(f"text {x!r} is now {y!r}")
        elif kind == "number" and not _numbers_agree(x, y):
            out.append(f"number {x} is now {y}")
    return out


def check(path: pathlib.Path = README) -> List[str]:
    """Every difference between the README's shown outputs and a fresh run,
    and every fenced block that is neither run nor marked as not run."""
    lines = path.read_text(encoding="utf-8").splitlines()
    found, unaccounted = examples(lines)
    problems = [f"README.md line {f.start + 1}: a ```{f.lang} block that is not run and not "
                f"marked <!-- not run: REASON -->" for f in unaccounted]
    namespace: Dict[str, Any] = {"__name__": "__readme__"}
    for ex in found:
        got, shown = run_example(ex, namespace)
        where = f"README.md line {ex.code.start + 1}"
        if ex.kind == "python" and ex.output is None:
            if got.strip():
                problems.append(f"{where}: prints something, but the README shows no output:\n{got}")
            continue
        for d in differences("\n".join(shown), got):
            problems.append(f"{where}: {d}")
    return problems


def write(path: pathlib.Path = README) -> int:
    """Rewrite every shown output from a fresh run; returns how many changed."""
    lines = path.read_text(encoding="utf-8").splitlines()
    found, _ = examples(lines)
    namespace: Dict[str, Any] = {"__name__": "__readme__"}
    edits: List[Tuple[int, int, List[str]]] = []
    for ex in found:
        got, shown = run_example(ex, namespace)
        new = got.rstrip("\n").split("\n") if got.strip() else []
        if ex.kind == "python":
            if ex.output is not None and new != shown:
                edits.append((ex.output.start + 1, ex.output.end, new))
        else:
            code = [ln for ln in ex.code.body if ln.startswith((">>> ", "... "))]
            if new != shown:
                edits.append((ex.code.start + 1, ex.code.end, code + new))
    for start, end, body in sorted(edits, reverse=True):
        lines[start:end] = body
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return len(edits)


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--write", action="store_true",
                        help="rewrite the README's shown outputs from a fresh run")
    parser.add_argument("--readme", type=pathlib.Path, default=README)
    args = parser.parse_args()
    if args.write:
        changed = write(args.readme)
        print(f"{args.readme}: {changed} shown output(s) rewritten")
        return 0
    problems = check(args.readme)
    for p in problems:
        print(p)
    print(f"{args.readme}: {'no differences' if not problems else f'{len(problems)} difference(s)'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
