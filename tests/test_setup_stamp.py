"""scripts/setup_env.sh skips the rebuild when its stamp still holds: the
stamp must change with every file that goes into the build (a header
included), with the build arguments and the mode, and must not change for
tests, docs or examples."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

FILES = {
    "CMakeLists.txt": "project(x)\n",
    "pyproject.toml": "[project]\n",
    "module/entry.cpp": "int f();\n",
    "contour/common.hpp": "// a header\n",
    "near_interface_accel/__init__.py": "x = 1\n",
    "tests/probe/probe.cpp": "// hooks\n",
    "tests/test_x.py": "def test(): pass\n",
    "docs/notes.md": "notes\n",
    "examples/demo.py": "print()\n",
}


def stamp(root, mode="test", *extra):
    script = f'source scripts/setup_env.sh; _plan {mode} {" ".join(extra)}; _stamp'
    env = {"PATH": "/usr/bin:/bin", "NEAR_INTERFACE_VENV": sys.prefix}
    res = subprocess.run(["bash", "-c", script], cwd=root, env=env, capture_output=True, text=True,
                         timeout=120, check=False)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip()


@pytest.fixture(params=["git checkout", "plain directory"])
def tree(request, tmp_path):
    if shutil.which("g++") is None:
        pytest.skip("the stamp names the compiler: g++ is needed")
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "setup_env.sh", tmp_path / "scripts")
    for name, text in FILES.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    if request.param == "git checkout":
        if shutil.which("git") is None:
            pytest.skip("git is not installed")
        subprocess.run(["git", "init", "-q"], cwd=tmp_path, check=True)
        subprocess.run(["git", "add", "."], cwd=tmp_path, check=True)
    return tmp_path


@pytest.mark.parametrize("edit, rebuilds", [
    (("contour/common.hpp", "// a header, changed\n"), True),
    (("module/entry.cpp", "int f(); \n"), True),
    (("near_interface_accel/__init__.py", "x = 2\n"), True),
    (("tests/probe/probe.cpp", "// hooks, changed\n"), True),
    (("module/new_header.hpp", "// new, not yet added to git\n"), True),
    (("tests/test_x.py", "def test(): assert 1\n"), False),
    (("docs/notes.md", "more notes\n"), False),
    (("examples/demo.py", "print(1)\n"), False),
])
def test_stamp_follows_the_build_inputs(tree, edit, rebuilds):
    before = stamp(tree)
    assert stamp(tree) == before                    # nothing changed: no rebuild
    name, text = edit
    (tree / name).write_text(text)
    assert (stamp(tree) != before) == rebuilds


def test_stamp_follows_mode_and_build_arguments(tree):
    test = stamp(tree, "test")
    assert stamp(tree, "demo") != test
    assert stamp(tree, "test", "-C", "cmake.define.NEAR_INTERFACE_SANITIZE=ON") != test
