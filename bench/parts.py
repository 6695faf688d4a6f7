#!/usr/bin/env python3
"""Parts of large files read without the rest, against h5py; memory of the whole-file commands.

Files (written once into a scratch folder, from a warm page cache afterwards):

    scan:     1 GB .h5vek, 1000 lines x 500 columns = 500,000 A-scans of 2,048
              int8 samples, in the module's layout (chunks of 512 whole rows)
    dataset:  2 GB .h5vekd, X of 250,000 x 2,048 float32 (converted from a
              scan file of that many signals)

Reads, each side opening the file in the call, timed alternately (medians):

    one A-scan               io.read_signal / a RowReader against h5py's data[i]
    10% rectangle            io.read_region against h5py's data[a:b] per grid line
    200-sample time window   io.read_window against h5py's data[:, t0:t1]
    10,000 random rows       RowReader.take (any order) against h5py's
                             X[sorted indices]

Memory, as the peak resident size (VmHWM) of a fresh child process, and time:

    convert one 1 GB scan    (peak at most 300 MiB)
    convert 16 files of 250 MB (hard links to one file; peak at most 300 MiB)
    vekbase cscan --window on the 1 GB scan (the command and its worker; at
                             most 300 MiB)

`--scale` shrinks every file (0.1: a tenth); `--skip-convert` leaves out the
two conversions, which write 4 and 16 GB of float32.  Where an earlier build of
the package lies in a folder, `--before DIR` (DIR holding `vekbase/`) also
converts the 1 GB scan with it, for the time and memory of the old conversion.

    python bench/parts.py [--repeats 5] [--scale 1.0] [--skip-convert] [--before DIR]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import FILE_SCANLEN, file_signals  # noqa: E402

import vekbase as vk  # noqa: E402
from vekbase import _vekbase as vb  # noqa: E402

SAMPLERATE = 250.0  # MHz: 4 ns per sample
MIB = 2**20


def _write_scan(path: str, nlines: int, cols: int, seed: int) -> None:
    """A scan file of nlines x cols realistic signals (held whole while written)."""
    data = file_signals(nlines * cols, seed=seed)
    header = vb.VEKHeader(cols, nlines, FILE_SCANLEN, SAMPLERATE, 0, 25.0)
    vb.io.write_h5vek(path, data, header, vb.VEKLabels.create_unlabeled(len(data)))


def _median_times(ours: Callable[[], Any], reference: Callable[[], Any], repeats: int,
                  prepare: Callable[[], tuple] = tuple) -> tuple[float, float]:
    t_ours, t_ref = [], []
    for _ in range(repeats):
        args = prepare()
        start = time.perf_counter()
        ours(*args)
        t_ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        reference(*args)
        t_ref.append(time.perf_counter() - start)
    return statistics.median(t_ours), statistics.median(t_ref)


def _row(name: str, ours: float, ref: float, target: float | None) -> None:
    ratio = ref / ours
    flag = "" if target is None or ratio >= target else "  (below target)"
    goal = f"{target:6.1f}" if target is not None else "     -"
    print(f"{name:<46} {ours * 1e3:10.2f}ms {ref * 1e3:10.2f}ms {ratio:7.2f} {goal}{flag}", flush=True)


def _child_peak(code: str, pythonpath: str | None = None) -> tuple[float, float]:
    """Runs `code` in a fresh interpreter: (seconds, peak resident bytes) of the
    code alone, from VmHWM (ru_maxrss would carry over the high-water mark of
    this process, which forks it holding the benchmark's data)."""
    script = (
        "import time\n"
        "def peak():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmHWM:'):\n"
        "            return int(line.split()[1]) * 1024\n"
        "import vekbase, vekbase._vekbase as vb\n"
        "t = time.perf_counter()\n"
        f"{code}\n"
        "print(time.perf_counter() - t, peak())\n"
    )
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, env=env)
    seconds, peak = out.stdout.split()[-2:]
    return float(seconds), float(peak)


def _command_peak(argv: list[str]) -> tuple[float, float]:
    """(seconds, peak resident bytes of the command and any worker it starts),
    measured by a small launcher that waits for them."""
    script = (
        "import resource, subprocess, sys, time\n"
        "t = time.perf_counter()\n"
        f"subprocess.run({argv!r}, check=True, stdout=subprocess.DEVNULL)\n"
        "print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    seconds, peak = out.stdout.split()[-2:]
    return float(seconds), float(peak)


def _memory_row(name: str, seconds: float, peak: float, budget: float | None = 300 * MIB) -> None:
    flag = "" if budget is None or peak <= budget else "  (over budget)"
    limit = f"at most {budget / MIB:.0f} MiB" if budget else ""
    print(f"{name:<46} {seconds:9.2f}s  peak {peak / MIB:7.0f} MiB  {limit}{flag}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--skip-convert", action="store_true")
    parser.add_argument("--before", help="a folder holding an earlier build's vekbase/, to convert with it too")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="vekbase-parts-")
    try:
        _run(args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _run(args: argparse.Namespace, folder: str) -> None:
    nlines = max(10, int(1000 * args.scale))
    cols = 500
    scan = os.path.join(folder, "scan.h5vek")
    print(f"writing the files (a scan of {nlines * cols * FILE_SCANLEN / 1e9:.2f} GB of samples) ...", flush=True)
    _write_scan(scan, nlines, cols, seed=9)
    half = os.path.join(folder, "half.h5vek")
    _write_scan(half, nlines // 2, cols, seed=10)
    dataset = os.path.join(folder, "set.h5vekd")
    vb.io.convert_h5vek_to_h5vekd([half], dataset)
    n = nlines * cols
    rng = np.random.default_rng(18)

    print(f"\n{'read':<46} {'vekbase':>12} {'h5py':>12} {'ratio':>7} {'target':>6}")
    # One A-scan, a different one each call.
    points = lambda: (int(rng.integers(nlines)), int(rng.integers(cols)))  # noqa: E731

    def h5py_signal(line: int, col: int) -> np.ndarray:
        with h5py.File(scan, "r") as f:
            return f["data"][line * cols + col]

    np.testing.assert_array_equal(vb.io.read_signal(scan, 3, 7), h5py_signal(3, 7))
    _row("one A-scan, opening the file", *_median_times(lambda li, c: vb.io.read_signal(scan, li, c), h5py_signal,
                                                         max(args.repeats, 25), points), None)
    reader = vk.io.RowReader(scan)
    with h5py.File(scan, "r") as f:
        data = f["data"]
        _row("one A-scan, file kept open (RowReader.take)",
             *_median_times(lambda li, c: reader.take([li * cols + c]), lambda li, c: data[li * cols + c],
                            max(args.repeats, 25), points), None)

    # A tenth of the grid: a rectangle of 0.316 of the lines by 0.316 of the columns.
    l0, l1 = nlines * 3 // 10, nlines * 3 // 10 + round(nlines * 0.316)
    c0, c1 = cols // 5, cols // 5 + round(cols * 0.316)

    def h5py_region() -> np.ndarray:
        with h5py.File(scan, "r") as f:
            ds = f["data"]
            w = c1 - c0
            out = np.empty(((l1 - l0) * w, FILE_SCANLEN), np.int8)
            for k, line in enumerate(range(l0, l1)):
                out[k * w:(k + 1) * w] = ds[line * cols + c0:line * cols + c1]
            return out

    ours_region = lambda: vb.io.read_region(scan, l0, l1, c0, c1)  # noqa: E731
    np.testing.assert_array_equal(ours_region(), h5py_region())
    _row(f"10% rectangle ({(l1 - l0) * (c1 - c0)} A-scans)", *_median_times(ours_region, h5py_region, args.repeats),
         3.0)

    # 200 samples of every signal: 1000 to 1800 ns at 4 ns per sample.
    def h5py_window() -> np.ndarray:
        with h5py.File(scan, "r") as f:
            return f["data"][:, 250:450]

    ours_window = lambda: vb.io.read_window(scan, 1000.0, 1800.0)  # noqa: E731
    np.testing.assert_array_equal(ours_window(), h5py_window())
    _row("200-sample window of every signal", *_median_times(ours_window, h5py_window, args.repeats), 3.0)

    # 10,000 random rows of the dataset's X.
    rows = len(vk.io.RowReader(dataset))
    picks = lambda: (rng.choice(rows, min(10_000, rows), replace=False),)  # noqa: E731

    def ours_take(idx: np.ndarray) -> np.ndarray:
        return vk.io.RowReader(dataset).take(idx)

    def h5py_take(idx: np.ndarray) -> np.ndarray:
        with h5py.File(dataset, "r") as f:
            return f["X"][np.sort(idx)]

    idx = picks()[0]
    np.testing.assert_array_equal(ours_take(idx)[np.argsort(idx)], h5py_take(idx))
    x_bytes = rows * FILE_SCANLEN * 4
    _row(f"10,000 random rows of X ({x_bytes / 1e9:.1f} GB, {os.path.getsize(dataset) / 1e9:.1f} on disk)",
         *_median_times(ours_take, h5py_take, args.repeats, picks), 3.0)

    print(f"\n{'memory (fresh process)':<46} {'time':>10}  peak resident size")
    out = os.path.join(folder, "out.h5vekd")
    if not args.skip_convert:
        _memory_row(f"convert one scan of {n * FILE_SCANLEN / 1e9:.1f} GB",
                    *_child_peak(f"vb.io.convert_h5vek_to_h5vekd([{scan!r}], {out!r})"))
        if args.before:
            os.remove(out)
            _memory_row("  the same with the earlier build", *_child_peak(
                f"vb.io.convert_h5vek_to_h5vekd([{scan!r}], {out!r})", pythonpath=args.before), budget=None)
        os.remove(out)
        quarter = os.path.join(folder, "quarter.h5vek")
        _write_scan(quarter, nlines // 4, cols, seed=11)
        links = [quarter]
        for i in range(1, 16):
            links.append(os.path.join(folder, f"quarter{i}.h5vek"))
            os.link(quarter, links[-1])
        _memory_row(f"convert 16 files of {nlines // 4 * cols * FILE_SCANLEN / 1e6:.0f} MB",
                    *_child_peak(f"vb.io.convert_h5vek_to_h5vekd({links!r}, {out!r})"))
        os.remove(out)
    png = os.path.join(folder, "c.png")
    _memory_row("vekbase cscan --window", *_command_peak(
        [sys.executable, "-m", "vekbase", "cscan", scan, "-o", png, "--window", "1000", "1800"]))
    _memory_row("  eager read of the scan, for comparison", *_child_peak(f"vb.io.read_h5vek({scan!r})"), budget=None)


if __name__ == "__main__":
    main()
