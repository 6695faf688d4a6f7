"""Synthetic data and scratch files shared by the workloads, each made once per process."""

from __future__ import annotations

import atexit
import shutil
import tempfile

import numpy as np

from vekbase import _vekbase as vb

_cache: dict[str, object] = {}

# --- one scan in memory ------------------------------------------------------------

SCAN_SHAPE = (100, 200, 2048)  # nlines, cols, scanlen: 20,000 signals, about 40 MB


def scan_signals(seed: int = 5) -> np.ndarray:
    """Echoes plus noise, as an acoustic microscope records them."""
    nlines, cols, scanlen = SCAN_SHAPE
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    n = nlines * cols
    front = rng.normal(300.0, 4.0, n).astype(np.float32)[:, None]
    burst = lambda c, a, w: a * np.exp(-0.5 * ((t - c) / w) ** 2) * np.cos(0.7 * (t - c))  # noqa: E731
    x = burst(front, 110.0, 3.0) + burst(front + 900.0, 50.0, 4.0)
    x += rng.normal(0.0, 3.0, x.shape).astype(np.float32)
    return np.clip(np.rint(x), -128, 127).astype(np.int8)


def bench_scan():
    """The scan of SCAN_SHAPE and its int8 matrix."""
    if "scan" not in _cache:
        nlines, cols, scanlen = SCAN_SHAPE
        data = scan_signals()
        _cache["data"] = data
        _cache["scan"] = vb.VEKScan.from_data(data, vb.VEKHeader(cols, nlines, scanlen, 250.0, 0, 25.0))
    return _cache["scan"], _cache["data"]


# --- signals for files -----------------------------------------------------------------

FILE_SCANLEN = 2048


def file_signals(n: int, scanlen: int = FILE_SCANLEN, seed: int = 9) -> np.ndarray:
    """Front and back echoes over a slowly tilting surface, plus noise; built in blocks."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    out = np.empty((n, scanlen), np.int8)
    for start in range(0, n, 8192):
        m = min(8192, n - start)
        rows = np.arange(start, start + m, dtype=np.float32)[:, None]
        front = 300.0 + 40.0 * np.sin(rows / 3000.0) + rng.normal(0.0, 2.0, (m, 1)).astype(np.float32)
        x = np.zeros((m, scanlen), np.float32)
        for centre, amp, width in ((front, 110.0, 3.0), (front + 900.0, 50.0, 4.0)):
            d = t - centre
            x += amp * np.exp(-0.5 * (d / width) ** 2) * np.cos(0.7 * d)
        x += rng.standard_normal((m, scanlen), dtype=np.float32) * 3.0
        out[start:start + m] = np.clip(np.rint(x), -128, 127).astype(np.int8)
    return out


def scratch_dir() -> str:
    """A temporary folder for this process's files, removed at exit."""
    if "dir" not in _cache:
        path = tempfile.mkdtemp(prefix="vekbase-bench-")
        atexit.register(shutil.rmtree, path, ignore_errors=True)
        _cache["dir"] = path
    return _cache["dir"]
