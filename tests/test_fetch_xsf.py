"""The xsf header provider of the build: an explicit directory or the cache
is used without touching the network, and a downloaded archive whose digest
is not the pinned one is refused."""

from __future__ import annotations

import hashlib
import io
import pathlib
import runpy
import subprocess
import sys
import tarfile
import types

import pytest

from helpers import HANG_GUARD

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "tools" / "fetch_xsf.py"
DEAD_INDEX = "http://127.0.0.1:9/simple"   # nothing listens on the discard port


def fetch(tmp_path, **env):
    base = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "PIP_INDEX_URL": DEAD_INDEX,
            "PIP_EXTRA_INDEX_URL": "", "PIP_CONFIG_FILE": "/dev/null",
            "NEAR_INTERFACE_CACHE_DIR": str(tmp_path / "cache")}
    base.update(env)
    return subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                          env=base, timeout=HANG_GUARD, check=False)


def load_script():
    """The provider's functions and constants, without running it."""
    return types.SimpleNamespace(**runpy.run_path(str(SCRIPT), run_name="fetch_xsf"))


def fake_headers(root: pathlib.Path) -> pathlib.Path:
    (root / "xsf").mkdir(parents=True)
    (root / "xsf" / "amos.h").write_text("#pragma once\n")
    return root


def test_explicit_directory_is_used_as_is(tmp_path):
    inc = fake_headers(tmp_path / "mine")
    res = fetch(tmp_path, XSF_INCLUDE_DIR=str(inc))
    assert res.returncode == 0 and res.stdout.strip() == str(inc.resolve())
    res = fetch(tmp_path, XSF_INCLUDE_DIR=str(tmp_path / "nowhere"))
    assert res.returncode != 0 and "has no xsf/amos.h" in res.stderr


def test_cached_headers_need_no_network(tmp_path):
    module = load_script()
    cached = fake_headers(module.target_dir(tmp_path / "cache") / "include")
    res = fetch(tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == str(cached)


def test_archive_with_another_digest_is_refused(tmp_path):
    """A local index serving a forged archive under the right name."""
    module = load_script()
    forged = io.BytesIO()
    with tarfile.open(fileobj=forged, mode="w:gz") as tar:
        data = b"int evil;\n"
        info = tarfile.TarInfo(module.MEMBER_PREFIX + "include/xsf/amos.h")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    blob = forged.getvalue()
    index = tmp_path / "index"
    (index / "scipy").mkdir(parents=True)
    (index / module.SDIST_NAME).write_bytes(blob)
    digest = hashlib.sha256(blob).hexdigest()
    for listed in (digest, None):   # the index's own digest, or none at all
        frag = f"#sha256={listed}" if listed else ""
        (index / "scipy" / "index.html").write_text(
            f'<html><body><a href="../{module.SDIST_NAME}{frag}">{module.SDIST_NAME}</a></body></html>')
        res = fetch(tmp_path, PIP_INDEX_URL=index.as_uri())
        assert res.returncode != 0
        assert "expected " + module.SDIST_SHA256 in res.stderr
        assert not module.target_dir(tmp_path / "cache").exists()


@pytest.mark.parametrize("kind, message", [("escape", "unsafe member"), ("link", "refusing link")])
def test_unpacking_refuses_members_that_leave_the_target(tmp_path, kind, message):
    module = load_script()
    archive = tmp_path / "a.tar.gz"
    with tarfile.open(archive, "w:gz") as tar:
        if kind == "escape":
            info = tarfile.TarInfo(module.MEMBER_PREFIX + "include/../../evil.h")
            info.size = 1
            tar.addfile(info, io.BytesIO(b"x"))
        else:
            info = tarfile.TarInfo(module.MEMBER_PREFIX + "include/xsf/amos.h")
            info.type = tarfile.SYMTYPE
            info.linkname = "/etc/passwd"
            tar.addfile(info)
    with pytest.raises(SystemExit, match=message):
        module.unpack(archive, tmp_path / "out")
    assert not (tmp_path / "evil.h").exists()
