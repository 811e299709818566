"""Shared fixtures: the module under test, its test hooks, Gauss rules and a
runner for code that must execute in a fresh interpreter (thread counts are
fixed when the OpenMP runtime starts, and some inputs must be allowed to
crash or hang without taking the test session with them)."""

from __future__ import annotations

import numpy as np
import pytest

import _near_interface_accel_sse2 as accel_module


@pytest.fixture(scope="session")
def accel():
    return accel_module


@pytest.fixture(scope="session")
def probe():
    return pytest.importorskip("_near_interface_probe")


@pytest.fixture(scope="session")
def rule8():
    gx, gw = np.polynomial.legendre.leggauss(8)
    return np.ascontiguousarray(gx), np.ascontiguousarray(gw)
