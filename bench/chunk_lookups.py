#!/usr/bin/env python3
"""Reading files of many small chunks, against h5py.

Files from other programs may store a matrix in one chunk per row.  Reading
such a file must cost index work in proportion to its chunks (each looked up
once), not a walk of the whole chunk index per chunk.  Two files written by
h5py (deflate, HDF5's default chunk index):

    scan:    'data' of 200,000 x 512 int8 samples in 200,000 chunks of one row,
             read by io.read_h5vek against h5py reading 'data'
    dataset: 'X' of 50,000 x 256 float32 values in 50,000 chunks of (1, 256),
             read by VEKDataset.load against h5py reading 'X'

Both sides read the whole file's matrix from a warm page cache, alternating,
and the medians and the ratio h5py / vekbase (above 1: vekbase is faster) are
printed.  CASES lists the workloads as (name, build) pairs for a harness that
times them itself: build(folder) writes the file and returns (ours, reference),
two functions of no arguments whose results are equal.

    python bench/chunk_lookups.py [--repeats 5]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
from typing import Callable

import h5py
import numpy as np

from vekbase import _vekbase as vb


def _write_header(f: h5py.File, rows: int, cols: int) -> None:
    g = f.create_group("header")
    for name, value in (("nlines", rows), ("scanspline", 1), ("scanlen", cols)):
        g.attrs[name] = np.int64(value)
    g.attrs["samplerate"] = 250.0


def _signals(rows: int, cols: int, dtype) -> np.ndarray:
    rng = np.random.default_rng(3)
    t = np.arange(cols, dtype=np.float32)
    echo = 90.0 * np.exp(-0.5 * ((t - cols / 3) / 4.0) ** 2) * np.cos(0.6 * t)
    x = echo + rng.normal(0.0, 4.0, (rows, cols)).astype(np.float32)
    return np.clip(np.rint(x), -128, 127).astype(dtype)


def scan_of_one_row_chunks(folder: str, rows: int = 200_000, cols: int = 512):
    path = os.path.join(folder, "row_chunks.h5vek")
    data = _signals(rows, cols, np.int8)
    with h5py.File(path, "w") as f:
        _write_header(f, rows, 1)
        f.create_dataset("data", data=data, chunks=(1, cols), compression="gzip", compression_opts=3)

    def ours():
        return vb.io.read_h5vek(path)[0]

    def reference():
        with h5py.File(path, "r") as f:
            return f["data"][...]

    return ours, reference


def dataset_of_one_row_chunks(folder: str, rows: int = 50_000, cols: int = 256):
    path = os.path.join(folder, "row_chunks.h5vekd")
    x = _signals(rows, cols, np.float32)
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=x, chunks=(1, cols), compression="gzip", compression_opts=3)

    def ours():
        return vb.VEKDataset.load(path).X

    def reference():
        with h5py.File(path, "r") as f:
            return f["X"][...]

    return ours, reference


CASES: list[tuple[str, Callable[[str], tuple[Callable[[], np.ndarray], Callable[[], np.ndarray]]]]] = [
    ("read 200,000 chunks of (1, 512) int8", scan_of_one_row_chunks),
    ("read 50,000 chunks of (1, 256) float32", dataset_of_one_row_chunks),
]


def _seconds(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"{'workload':<42} {'vekbase':>10} {'h5py':>10} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as folder:
        for name, build in CASES:
            ours, reference = build(folder)
            np.testing.assert_array_equal(ours(), reference())  # also warms the page cache
            t_ours, t_ref = [], []
            for _ in range(args.repeats):
                t_ours.append(_seconds(ours))
                t_ref.append(_seconds(reference))
            a, b = statistics.median(t_ours), statistics.median(t_ref)
            print(f"{name:<42} {a:>9.3f}s {b:>9.3f}s {b / a:>6.2f}x", flush=True)


if __name__ == "__main__":
    main()
