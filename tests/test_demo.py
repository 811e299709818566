"""The examples run (small grids) with the installed package: they print
their tables and checks and write PNG pictures with matplotlib's
non-interactive backend."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"


@pytest.mark.slow
def test_demo_prints_its_table_and_writes_the_field_map(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "map.png"
    res = subprocess.run([sys.executable, str(DEMO), "--n-rho", "7", "--map-size", "12", "9",
                          "--png", str(png)], capture_output=True, text=True, timeout=600,
                         check=False)
    assert res.returncode == 0, res.stderr[-3000:]
    for medium in ("glass n=1.5", "metal eps=-10-1j"):
        assert medium in res.stdout
    assert res.stdout.count("six_columns (p auto)") == 2
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


REGIMES = DEMO.parent / "regimes.py"


@pytest.mark.slow
def test_regimes_example_prints_its_checks_and_writes_the_picture(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "regimes.png"
    res = subprocess.run([sys.executable, str(REGIMES), "--size", "9", "7", "9", "5", "--png", str(png)],
                         capture_output=True, text=True, timeout=600, check=False)
    assert res.returncode == 0, res.stderr[-3000:]
    assert "silicon, n = 3.9 - 0.02i" in res.stdout and "gold, eps = -11.7 - 1.26i" in res.stdout
    assert res.stdout.count("six_columns against six_batch") == 2
    assert "plasmon pole lam_sp = 6.5665-0.0326j" in res.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


DIPOLE = DEMO.parent / "dipole_fields.py"


@pytest.mark.slow
def test_dipole_fields_example_prints_its_checks_and_writes_the_picture(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "dipole.png"
    res = subprocess.run([sys.executable, str(DIPOLE), "--size", "13", "7", "--png", str(png)],
                         capture_output=True, text=True, timeout=600, check=False)
    assert res.returncode == 0, res.stderr[-3000:]
    assert "glass n = 1.5, dipole at zp = -0.1: 13 x 7 points" in res.stdout
    # the evanescent layer: |E|^2 above the dipole falls from the surface
    lines = [ln for ln in res.stdout.splitlines() if ln.strip().startswith("z = ")]
    fall = [float(ln.split(":")[1]) for ln in lines]
    assert len(fall) == 7 and fall[0] == 1.0 and all(a > b for a, b in zip(fall, fall[1:]))
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
