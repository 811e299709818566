"""Types: the stub of the extension matches what the extension really
exposes, it is installed where editors and mypy look for it, and
`mypy --strict` passes on near_interface_accel and on examples/."""

from __future__ import annotations

import ast
import pathlib
import subprocess
import sys

import pytest

import near_interface_accel

ROOT = pathlib.Path(__file__).resolve().parents[1]


def stub_tree(accel):
    here = pathlib.Path(accel.__file__).parent
    beside = here / "_near_interface_accel_sse2.pyi"
    package = here / "_near_interface_accel_sse2-stubs" / "__init__.pyi"
    assert beside.read_bytes() == package.read_bytes() == \
        (ROOT / "module" / "_near_interface_accel_sse2.pyi").read_bytes()
    return ast.parse(beside.read_text())


def test_stub_matches_the_extension(accel):
    tree = stub_tree(accel)
    functions = {n.name: [a.arg for a in n.args.args] for n in tree.body if isinstance(n, ast.FunctionDef)}
    names = {t.target.id for t in tree.body if isinstance(t, ast.AnnAssign)}
    public = {n for n in dir(accel) if not n.startswith("_")}
    assert public == set(functions) | names
    for name, params in functions.items():
        # pybind11 puts the signature on the first line of __doc__
        first = getattr(accel, name).__doc__.splitlines()[0]
        assert first.startswith(name + "(")
        shown = [part.split(":")[0].strip() for part in first[len(name) + 1:].split(") ->")[0].split(", ")
                 if ":" in part and not part.startswith(("typing.", "numpy."))]
        assert params == shown


def test_package_is_marked_typed():
    assert (pathlib.Path(near_interface_accel.__file__).parent / "py.typed").is_file()


@pytest.mark.slow
def test_mypy_strict_passes_on_the_package_and_the_examples(tmp_path):
    pytest.importorskip("mypy")
    res = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                          str(ROOT / ".mypy_cache"), "near_interface_accel", "examples"],
                         cwd=ROOT, capture_output=True, text=True, timeout=600, check=False)
    assert res.returncode == 0, res.stdout[-4000:] + res.stderr[-2000:]
    assert "Success" in res.stdout
