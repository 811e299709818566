"""The shipped wheel: `scripts/wheel.sh` builds and repairs it; installed
into a new virtual environment with no compiler and no build tree in reach
(numpy from the package index, binaries only), it must import, load its own
copies of the libraries it vendors rather than the system's, and reproduce
rows of the source build bit for bit."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

from helpers import SANITIZED

log = logging.getLogger(__name__)

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="manylinux wheels are Linux only"),
    pytest.mark.skipif(SANITIZED, reason=(
        "the wheel is the plain optimised build, not the sanitizer one; building it again "
        "inside the sanitizer run would only repeat what the plain run checks")),
    pytest.mark.slow,
]

ROOT = Path(__file__).resolve().parents[1]
LIBS_DIR = "near_interface_accel.libs"   # where auditwheel puts the vendored copies

# Libraries every manylinux system provides; anything else the extension
# needs must come with the wheel.
SYSTEM_LIBS = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libdl.so.2",
               "libpthread.so.0", "librt.so.1", "libstdc++.so.6", "libgcc_s.so.1"}

BOOST_LICENSE = "Boost Software License - Version 1.0"


def ldd(path):
    """{soname: resolved path or None} as the dynamic loader sees `path`."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True, env=env,
                         timeout=60).stdout
    libs = {}
    for line in out.splitlines():
        line = line.strip()
        if "=>" in line:
            name, _, rest = line.partition("=>")
            target = rest.split("(")[0].strip()
            libs[name.strip()] = None if target == "not found" else target
        elif line:
            path_ = line.split("(")[0].strip()
            libs[os.path.basename(path_)] = path_
    return libs


def stem(soname):
    return soname.split(".so")[0]


@pytest.fixture(scope="module")
def repaired_wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    res = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh"), str(out)], capture_output=True,
                         text=True, timeout=1800, check=False)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    wheels = list(out.glob("near_interface_accel-*.whl"))
    assert len(wheels) == 1, wheels
    # the script ends with `auditwheel show` of the wheel and a line naming it
    end = res.stdout.rindex("\nwheel: ")
    show = res.stdout[res.stdout.rindex(wheels[0].name, 0, end):end]
    return wheels[0], show.strip()


def clean_venv(tmp_path):
    """A new virtual environment, and the environment for processes run in
    it: PATH holds only its bin and a few basic tools (no compiler), no
    PYTHONPATH, no preloads."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    tools = tmp_path / "tools"
    tools.mkdir()
    for name in ("sh", "env", "cat", "ls", "uname"):
        for d in ("/usr/bin", "/bin"):
            if os.path.exists(f"{d}/{name}"):
                (tools / name).symlink_to(f"{d}/{name}")
                break
    drop = re.compile(r"^(PYTHON.*|LD_.*|VIRTUAL_ENV|CC|CXX|CPATH|LIBRARY_PATH|NEAR_INTERFACE_.*)$")
    env = {k: v for k, v in os.environ.items() if not drop.match(k)}
    env.update(PATH=f"{venv / 'bin'}{os.pathsep}{tools}", PYTHONNOUSERSITE="1")
    return venv, env


def inputs():
    """A few rows for each entry: lossy lower medium, on and off the axis,
    on and off the interface."""
    k_p = 2 * np.pi
    k_m = complex(1.5 * k_p, -0.1)
    gx, gw = np.polynomial.legendre.leggauss(8)
    batch = dict(k_p=k_p, k_m=k_m, rho=np.array([0.0, 0.3, 1.7, 4.0]),
                 z=np.array([0.1, 0.0, 0.25, 0.05]), zp=np.array([-0.05, 0.0, -0.1, 0.0]),
                 rtol=1e-8, lam_mult=10.0, depth=40, detour=0.3, gx=gx, gw=gw)
    columns = dict(k_p=k_p, k_m=k_m, rho=np.array([0.0, 0.8, 2.5]),
                   offsets=np.array([0, 2, 3, 6]), z=np.array([0.1, 0.3, 0.0, 0.05, 0.1, 0.2]),
                   zp=np.array([-0.05, 0.0, 0.0, -0.1, 0.0, -0.2]), lam_mult=10.0, p=3,
                   detour=0.3, n_threads=0, gx=gx, gw=gw)
    return batch, columns


def encode(kw):
    """Exact transport: arrays as raw bytes, floats as hex."""
    out = {}
    for k, v in kw.items():
        if isinstance(v, np.ndarray):
            out[k] = ["array", v.dtype.str, v.tobytes().hex()]
        elif isinstance(v, complex):
            out[k] = ["complex", v.real.hex(), v.imag.hex()]
        elif isinstance(v, float):
            out[k] = ["float", v.hex()]
        else:
            out[k] = ["int", v]
    return out


CHILD = r"""
import json, os, shutil, sys
import numpy as np
import _near_interface_accel_sse2 as accel

def decode(kw):
    out = {}
    for k, v in kw.items():
        if v[0] == "array":
            out[k] = np.frombuffer(bytes.fromhex(v[2]), np.dtype(v[1])).copy()
        elif v[0] == "complex":
            out[k] = complex(float.fromhex(v[1]), float.fromhex(v[2]))
        elif v[0] == "float":
            out[k] = float.fromhex(v[1])
        else:
            out[k] = v[1]
    return out

batch, columns = (decode(kw) for kw in json.loads(sys.argv[1]))
report = dict(
    module=accel.__file__, numpy=np.__version__, path=sys.path, cwd=os.getcwd(),
    compilers={c: shutil.which(c) for c in ("gcc", "g++", "cc", "c++", "clang", "ld")},
    batch=accel.near_interface_six_batch(**batch).tobytes().hex(),
    columns=accel.near_interface_six_columns(**columns).tobytes().hex())
if sys.argv[2] == "1":
    import near_interface_accel
    report["package"] = near_interface_accel.__file__
    # the package's batch path runs on its private companion module
    report["package_batch"] = near_interface_accel.six_batch(
        batch["k_p"], batch["k_m"], batch["rho"], batch["z"], batch["zp"]).tobytes().hex()
# what the loader actually mapped, not what it would resolve
report["mapped"] = sorted({line.split()[-1] for line in open("/proc/self/maps")
                           if ".so" in line and line.split()[-1].startswith("/")})
print(json.dumps(report))
"""


def test_repaired_wheel_installs_anywhere_and_gives_the_same_bits(accel, repaired_wheel, tmp_path):
    wheel, show = repaired_wheel
    log.info("auditwheel show:\n%s", show)

    # The tag auditwheel found best is the one the wheel carries.
    policy = re.search(r'platform tag:\s+"(manylinux_\d+_\d+_x86_64)"', show)
    assert policy, show
    assert wheel.name.endswith(f"-{policy.group(1)}.whl"), (wheel.name, show)

    # What the source build links beyond the baseline must be vendored.
    source_libs = ldd(accel.__file__)
    assert all(source_libs.values()), source_libs
    external = sorted(stem(n) for n in source_libs if n not in SYSTEM_LIBS)
    assert "libgomp" in external, source_libs
    names = zipfile.ZipFile(wheel).namelist()
    vendored = [n for n in names if n.startswith(LIBS_DIR + "/") and ".so" in n]
    for lib in external:
        assert any(os.path.basename(n).startswith(lib + "-") for n in vendored), (lib, names)

    # Licences: xsf's always; SLEEF's (Boost) when the extension links it.
    archive = zipfile.ZipFile(wheel)
    licenses = {n: archive.read(n).decode("utf-8", "replace") for n in names
                if re.match(r"[^/]+\.dist-info/licenses/", n) and not n.endswith("/")}
    assert any(n.endswith("/xsf-LICENSE") for n in licenses), sorted(licenses)
    if "libsleef" in external:
        assert any(BOOST_LICENSE in text for text in licenses.values()), sorted(licenses)
    has_package = any(n.startswith("near_interface_accel/") for n in names)

    venv, env = clean_venv(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    py = str(venv / "bin" / "python")
    res = subprocess.run([py, "-m", "pip", "install", "-q", "--only-binary=:all:", str(wheel)],
                         cwd=work, env=env, capture_output=True, text=True, timeout=1200, check=False)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]

    batch, columns = inputs()
    res = subprocess.run([py, "-c", CHILD, json.dumps([encode(batch), encode(columns)]),
                          "1" if has_package else "0"],
                         cwd=work, env=env, capture_output=True, text=True, timeout=600, check=False)
    assert res.returncode == 0, res.stderr[-3000:]
    report = json.loads(res.stdout.strip().splitlines()[-1])
    log.info("clean environment: numpy %s, module %s, vendored libraries mapped: %s",
             report["numpy"], report["module"],
             [m for m in report["mapped"] if f"/{LIBS_DIR}/" in m])

    # Installed, not borrowed: nothing from the build tree or a compiler.
    module = Path(report["module"])
    libs = next(p / LIBS_DIR for p in module.parents if (p / LIBS_DIR).is_dir())
    assert module.is_relative_to(venv) and libs.is_relative_to(venv)
    assert not [p for p in report["path"] if p and Path(p).resolve().is_relative_to(ROOT)]
    assert Path(report["cwd"]) == work.resolve()
    assert report["compilers"] == dict.fromkeys(report["compilers"])
    if has_package:
        assert Path(report["package"]).is_relative_to(venv)
        import near_interface_accel
        here = near_interface_accel.six_batch(batch["k_p"], batch["k_m"], batch["rho"], batch["z"],
                                              batch["zp"])
        assert report["package_batch"] == here.tobytes().hex()

    # The loader resolves and maps the vendored copies, never the system's.
    installed_libs = ldd(report["module"])
    for name, where in installed_libs.items():
        assert where, installed_libs
        if name not in SYSTEM_LIBS:
            assert Path(where).parent == libs, installed_libs
    for lib in external:
        assert [n for n in installed_libs if n.startswith(lib + "-")], (lib, installed_libs)
        mapped = [m for m in report["mapped"] if os.path.basename(m).startswith(lib)]
        assert mapped and all(Path(m).parent == libs for m in mapped), report["mapped"]

    # Bit for bit what the source build gives in this process.
    assert report["batch"] == accel.near_interface_six_batch(**batch).tobytes().hex()
    assert report["columns"] == accel.near_interface_six_columns(**columns).tobytes().hex()
