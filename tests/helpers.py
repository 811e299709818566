"""Helpers shared by the test modules."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def run_python(code: str, *, env: dict | None = None, timeout: float = 300.0,
               preexec_fn=None) -> subprocess.CompletedProcess:
    """Run `code` in a fresh interpreter and return the finished process."""
    full_env = dict(os.environ)
    if env:
        full_env.update({k: str(v) for k, v in env.items()})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
        preexec_fn=preexec_fn,
        check=False,
    )
