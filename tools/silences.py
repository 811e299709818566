#!/usr/bin/env python3
"""Run a command and measure how long it stays silent.

Every chunk of output (stdout and stderr together, not only whole lines: a
pytest row of dots counts as it grows) is passed through with the time since
the start in front of each new line; at the end the longest silent stretches
are listed.  For checking that the set-up and the tests keep talking:

    NEAR_INTERFACE_VENV=/tmp/fresh NEAR_INTERFACE_CACHE_DIR=/tmp/empty \\
        python3 tools/silences.py --limit 15 -- bash scripts/demo.sh --no-png

Exit status: the command's own, or 3 when a stretch exceeds --limit.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from typing import List, Tuple


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--limit", type=float, default=None,
                        help="fail (status 3) when a silent stretch exceeds this many seconds")
    parser.add_argument("--top", type=int, default=5, help="how many of the longest stretches to list")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    start = time.monotonic()
    last = start
    gaps: List[Tuple[float, float, str]] = []    # (length, when it ended, what came after)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert proc.stdout is not None
    at_line_start = True
    out = sys.stdout
    while True:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        now = time.monotonic()
        text = chunk.decode(errors="replace")
        gaps.append((now - last, now - start, text.strip().splitlines()[0][:70] if text.strip() else ""))
        last = now
        for piece in text.splitlines(keepends=True):
            if at_line_start:
                out.write(f"[{now - start:7.1f}] ")
            out.write(piece)
            at_line_start = piece.endswith("\n")
        out.flush()
    rc = proc.wait()
    end = time.monotonic()
    gaps.append((end - last, end - start, "(end)"))
    gaps.sort(reverse=True)
    print(f"\n[silences] {' '.join(command)}: {end - start:.1f} s in all, exit status {rc}; "
          f"longest silent stretches:")
    for length, when, after in gaps[:args.top]:
        print(f"[silences]   {length:6.1f} s, ending at {when:7.1f} s with: {after}")
    if args.limit is not None and gaps and gaps[0][0] > args.limit:
        print(f"[silences] a stretch of {gaps[0][0]:.1f} s exceeds the limit of {args.limit:g} s")
        return rc or 3
    return rc


if __name__ == "__main__":
    sys.exit(main())
