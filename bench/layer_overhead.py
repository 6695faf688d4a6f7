#!/usr/bin/env python3
"""What the public Python layer costs on top of the compiled module.

Each row times the same operation called on the native object (``scan.native``,
``ds.native``) and through the public name, in this process, on a small scan
(where a call's own work is shortest and any overhead shows most), and prints
the fastest time per call of each in microseconds and their difference, the
layer's overhead.  The arrays the layer hands out are checked to be the module's own
(no copy).  A last row does the same on a large scan, where the overhead is
lost in the work.

    python bench/layer_overhead.py
"""

from __future__ import annotations

import os
import statistics
import sys
import timeit
from typing import Any, Callable

# One thread for the row loops: the layer's cost does not depend on them, and on
# a busy machine waking a team of threads costs milliseconds that vary from call
# to call, which would drown a difference of a fraction of a microsecond.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402  (after the thread count is set)

import machine  # noqa: E402
import vekbase  # noqa: E402
from vekbase import Dataset, Header, Labels, Scan  # noqa: E402

ROUNDS = 15


def batch_us(fn: Callable[[], Any], loops: int) -> float:
    """Time of one call in microseconds, from one batch of `loops` calls."""
    return timeit.Timer(fn).timeit(loops) / loops * 1e6


def compare(native: Callable[[], Any], public: Callable[[], Any], budget: float = 0.01,
            rounds: int = ROUNDS) -> tuple[float, float]:
    """Fastest per-call time of each, in microseconds, over ROUNDS rounds that
    alternate a batch of native calls with a batch of public ones: a burst of
    load from elsewhere on the machine then slows both alike, and the fastest
    batch is the one least disturbed."""
    native(), public()  # warm-up
    loops, took = timeit.Timer(native).autorange()
    loops = max(1, int(loops * budget / took))
    times_native, times_public = [], []
    for _ in range(rounds):
        times_native.append(batch_us(native, loops))
        times_public.append(batch_us(public, loops))
    return min(times_native), min(times_public)


def scan_of(nlines: int, cols: int, scanlen: int) -> Scan:
    rng = np.random.default_rng(0)
    data = rng.integers(-100, 100, (nlines * cols, scanlen)).astype(np.int8)
    header = Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=100.0, tzero=0, resolution=10.0)
    return Scan.from_array(data, header, Labels(np.arange(nlines * cols) % 2, ["healthy", "crack"]))


def check_zero_copy(scan: Scan, ds: Dataset) -> list[str]:
    """The arrays of the public objects point into the native objects' own buffers."""
    pairs = {
        "scan.data": (scan.data, scan.native.data),
        "scan[3]": (scan[3], scan.native.data[3]),
        "scan[1:4]": (scan[1:4], scan.native.data[1:4]),
        "scan.labels.values": (scan.labels.values, scan.native.labels),
        "ds.X": (ds.X, ds.native.X),
        "ds.labels.values": (ds.labels.values if ds.labels else None, ds.native.labels.labels),
    }
    return [name for name, (ours, theirs) in pairs.items()
            if ours is None or ours.__array_interface__["data"][0] != theirs.__array_interface__["data"][0]]


def main() -> int:
    print(machine.describe(), flush=True)
    scan = scan_of(4, 4, 64)
    other = scan_of(4, 4, 64)
    ds = Dataset.from_scans([scan, other.crop((0, 4))])
    n, d = scan.native, ds.native
    f32 = ds.X.copy()

    rows: list[tuple[str, Callable[[], Any], Callable[[], Any]]] = [
        ("scan.nlines (property)", lambda: n.nlines, lambda: scan.nlines),
        ("scan.data (view)", lambda: n.data, lambda: scan.data),
        ("scan[5] (view)", lambda: n[5], lambda: scan[5]),
        ("len(scan)", lambda: len(n), lambda: len(scan)),
        ("scan.header.tzero", lambda: n.header.tzero, lambda: scan.header.tzero),
        ("scan.labels.values (view)", lambda: n.labels, lambda: scan.labels.values),
        ("scan.image('absmax')", lambda: n.image("absmax"), lambda: scan.image("absmax")),
        ("scan.rotate(90) (copy)", lambda: n._rotated(90), lambda: scan.rotate(90)),
        ("scan.rotate(90, inplace=True)", lambda: n._rotate(90), lambda: scan.rotate(90, inplace=True)),
        ("scan.time_window(100, 400)", lambda: n._time_range_select(100.0, 400.0),
         lambda: scan.time_window(100.0, 400.0)),
        ("scan.zgate(0.2, 32)", lambda: n._zgate_copy(0.2, 32), lambda: scan.zgate(0.2, 32)),
        ("scan.downsample(2, 'mean')", lambda: n._downsampled(2, "mean"), lambda: scan.downsample(2, "mean")),
        ("scan.psd(16, 8)", lambda: n.psd(16, 8), lambda: scan.psd(16, 8)),
        ("ds.X (view)", lambda: d.X, lambda: ds.X),
        ("ds.preprocess('detrend')", lambda: d._preprocess("detrend"), lambda: ds.preprocess("detrend")),
        ("preprocessing.detrend(X)", lambda: vekbase._vekbase.preprocessing.detrend(f32),
         lambda: vekbase.preprocessing.detrend(f32)),
    ]

    copies = check_zero_copy(scan, ds)
    print(f"vekbase {vekbase.__version__}, Python {sys.version.split()[0]}, NumPy {np.__version__}, "
          f"OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}, load average {os.getloadavg()[0]:.1f}")
    print("arrays handed out by the public layer that are copies: " + (", ".join(copies) if copies else "none"))
    print(f"\n{'operation (4 x 4 grid, 64 samples)':<36} {'native us':>10} {'public us':>10} {'overhead us':>12}")
    overheads = []
    for name, native_call, public_call in rows:
        t_native, t_public = compare(native_call, public_call)
        overheads.append(t_public - t_native)
        print(f"{name:<36} {t_native:10.3f} {t_public:10.3f} {t_public - t_native:12.3f}")
    print(f"\noverhead per call: median {statistics.median(overheads):.3f} us, largest {max(overheads):.3f} us")

    big = scan_of(200, 250, 1024)  # 50,000 signals, 51 MB
    # Calls of milliseconds are timed one by one: the fastest single call is the
    # least disturbed by the rest of the machine.
    t_native, t_public = compare(lambda: big.native.image("absmax"), lambda: big.image("absmax"), budget=1e-6,
                                 rounds=61)
    print(f"\nlarge scan (200 x 250 grid, 1024 samples): image('absmax') native {t_native:.1f} us, public "
          f"{t_public:.1f} us ({(t_public - t_native) / t_native * 100:+.2f}%)")
    return 1 if copies else 0


if __name__ == "__main__":
    sys.exit(main())
