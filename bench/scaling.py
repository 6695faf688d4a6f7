#!/usr/bin/env python3
"""How the kernels scale with threads, and how they hold up on a loaded machine.

The scaling table times every parallel kernel (best of --repeats calls) on 1, 2,
4, 8 and all the threads this process may use (vekbase.threads.limited), on the
benchmark's scan of 20,000 A-scans of 2,048 samples (its float32 copy for the
filters and features) and a 200 MB scan file, and prints the speed-up on all
threads and the parallel efficiency (speed-up / threads).  Targets: every kernel
at least as fast on more threads as on one, and an efficiency of at least 60%
for the compute-bound ones (marked *: spectra, filters, envelope, median
filter, gate maps, features, chunk decoding); the others are bound by memory
(images, copies, the moving average) or by the file (writes store their chunks
through HDF5 on one thread and sync the file).

The loaded run starts one busy process per usable CPU beside this one and times
each kernel with the library's default settings and on one thread, calls
alternating under the same load (median of --repeats calls); target: the default
within 1.5 times the one-thread time.  Run it on an otherwise idle machine (the
load average is printed before each table).

    python bench/scaling.py [--repeats 3] [-k psd] [--no-loaded]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from typing import Any, Callable

import numpy as np

import machine
import vekbase
from data import FILE_SCANLEN, bench_scan, file_signals, scratch_dir
from vekbase import _vekbase as vb

pre, utils = vb.preprocessing, vb.utils
EFFICIENCY_TARGET = 0.60
LOADED_TARGET = 1.5


def kernels() -> dict[str, tuple[bool, Callable[[], Any]]]:
    """name: (compute-bound, call)."""
    scan, data = bench_scan()
    x = data.astype(np.float32)
    spectra = np.abs(x[:, :1025]) + 1.0
    freqs = np.fft.rfftfreq(2048, 1 / 250e6).astype(np.float32)[:1025]
    gates = [vekbase.Gate(0, 400, "interface", name="front"), vekbase.Gate(100, 900, "interface"),
             vekbase.Gate(3000, 5000, "tzero")]
    public = vekbase.Scan(scan)
    n = 100_000  # 200 MB of int8 samples
    path = os.path.join(scratch_dir(), "scaling.h5vek")
    vb.io.write_h5vek(path, file_signals(n), vb.VEKHeader(1000, n // 1000, FILE_SCANLEN, 250.0, 0, 25.0),
                      vb.VEKLabels.create_unlabeled(n))
    reader = vekbase.io.RowReader(path)
    written = os.path.join(scratch_dir(), "scaling_out.h5vek")
    header = vb.VEKHeader(200, 100, 2048, 250.0, 0, 25.0)
    labels = vb.VEKLabels.create_unlabeled(len(data))
    inputs = []
    for k in range(4):
        p = os.path.join(scratch_dir(), f"scaling_in{k}.h5vek")
        vb.io.write_h5vek(p, np.roll(data[:12_500], 997 * k, axis=0), vb.VEKHeader(125, 100, 2048, 250.0, 0, 25.0),
                          vb.VEKLabels.create_unlabeled(12_500))
        inputs.append(p)
    pooled = os.path.join(scratch_dir(), "scaling.h5vekd")
    pool = [vb.VEKScan.from_data(data[k * 2500:(k + 1) * 2500, : 1024 + 128 * k],
                                 vb.VEKHeader(50, 50, 1024 + 128 * k, 250.0, 0, 25.0)) for k in range(8)]
    return {
        "scan.psd": (True, lambda: scan.psd(256, 128)),
        "scan._compute_stft": (True, lambda: scan._compute_stft(256, 128)),
        "scan.power_spectrogram": (True, lambda: scan.power_spectrogram(256, 128)),
        "preprocessing.lp": (True, lambda: pre.lp(x, 30e6, 250e6)),
        "preprocessing.bp": (True, lambda: pre.bp(x, 10e6, 50e6, 250e6)),
        "preprocessing.savgol": (True, lambda: pre.savgol(x, 21, 3)),
        "preprocessing.medfilt": (True, lambda: pre.medfilt(x, 7)),
        "preprocessing.detrend": (True, lambda: pre.detrend(x)),
        "preprocessing.normalize zscore": (True, lambda: pre.normalize(x, "zscore")),
        # Five taps per sample: as much memory traffic as arithmetic.
        "preprocessing.moving_average": (False, lambda: pre.moving_average(x, 5)),
        "preprocessing.envelope": (True, lambda: pre.envelope(x)),
        "scan._downsampled decimate": (True, lambda: scan._downsampled(4, "decimate")),
        "utils.kurt": (True, lambda: utils.kurt(x)),
        "utils.spectral_entropy": (True, lambda: utils.spectral_entropy(spectra)),
        "utils.spectral_centroid": (False, lambda: utils.spectral_centroid(freqs, spectra)),
        "Scan.gate_maps (3 gates)": (True, lambda: public.gate_maps(gates, ["amplitude", "tof", "crossing"])),
        "io.read_h5vek 200 MB (inflate)": (True, lambda: vb.io.read_h5vek(path)[0]),
        # Writes store every chunk through HDF5 on one thread and sync the file.
        "io.write_h5vek 40 MB (deflate)": (False, lambda: vb.io.write_h5vek(written, data, header, labels)),
        "Scan.psd of a lazy 200 MB file": (True, lambda: vekbase.open_scan(path).psd(256, 128)),
        "RowReader.read_chunks 8 chunks": (False, lambda: reader.read_chunks([3, 17, 40, 41, 42, 99, 150, 190])),
        "scan.image absmax": (False, lambda: scan.image("absmax")),
        "scan.image power": (False, lambda: scan.image("power")),
        "scan.normalized_data": (False, lambda: scan.normalized_data()),
        "scan._zgate_copy": (False, lambda: scan._zgate_copy(0.2, 512)),
        "scan._downsampled mean": (False, lambda: scan._downsampled(4, "mean")),
        "VEKDataset 8 scans": (False, lambda: vb.VEKDataset(pool, pad_value=-1.0, unsupervised=True)),
        "io.convert 4 files of 25 MB": (False, lambda: vb.io.convert_h5vek_to_h5vekd(inputs, pooled)),
        "utils.row_hashes": (False, lambda: utils.row_hashes(x)),
    }


def timed_once(fn: Callable[[], Any]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def timed(fn: Callable[[], Any], repeats: int, pick: Callable[[list[float]], float]) -> float:
    fn()  # warm-up: caches, the page cache, the thread team
    return pick([timed_once(fn) for _ in range(repeats)])


def thread_counts() -> list[int]:
    usable = vekbase.threads.usable_cpus()
    return sorted({c for c in (1, 2, 4, 8) if c < usable} | {usable})


def scaling(selected: dict[str, tuple[bool, Callable[[], Any]]], repeats: int) -> dict[str, float]:
    counts = thread_counts()
    print(f"\nThread scaling (best of {repeats}, ms); load average {machine.load_average()}", flush=True)
    width = max(len(k) for k in selected) + 2
    print(f"{'kernel':<{width}}" + "".join(f"{c:>9}" for c in counts) + "  speed-up  efficiency", flush=True)
    one = {}
    for name, (compute, fn) in selected.items():
        row = []
        for c in counts:
            with vekbase.threads.limited(c):
                row.append(timed(fn, repeats, min))
        one[name] = row[0]
        speedup = row[0] / row[-1]
        efficiency = speedup / counts[-1]
        flags = []
        if any(t > row[0] * 1.05 for t in row[1:]):
            flags.append("slower than on 1 thread")
        if compute and counts[-1] > 1 and efficiency < EFFICIENCY_TARGET:
            flags.append(f"efficiency below {EFFICIENCY_TARGET:.0%}")
        mark = "*" if compute else " "
        print(f"{name + mark:<{width}}" + "".join(f"{t * 1e3:9.2f}" for t in row) +
              f"  {speedup:8.2f}  {efficiency:9.0%}" + ("  (" + "; ".join(flags) + ")" if flags else ""),
              flush=True)
    return one


def loaded(selected: dict[str, tuple[bool, Callable[[], Any]]], one: dict[str, float], repeats: int) -> None:
    busy = vekbase.threads.usable_cpus()
    print(f"\nLoaded: {busy} busy processes beside this one; each kernel with the default settings "
          f"({vekbase.threads()} threads) and on 1 thread under the same load, calls alternating (median of "
          f"{repeats}, ms); load average before {machine.load_average()}", flush=True)
    width = max(len(k) for k in selected) + 2
    print(f"{'kernel':<{width}}{'default':>10}{'1 thread':>10}   ratio{'idle 1 thread':>15}  (target: ratio at most "
          f"{LOADED_TARGET})", flush=True)
    with machine.busy_processes(busy):
        time.sleep(1.0)  # the busy processes start and take their CPUs
        for name, (_, fn) in selected.items():
            fn()
            default, single = [], []
            for _ in range(repeats):
                default.append(timed_once(fn))
                with vekbase.threads.limited(1):
                    single.append(timed_once(fn))
            t, t1 = statistics.median(default), statistics.median(single)
            ratio = t / t1
            flag = "  (above target)" if ratio > LOADED_TARGET else ""
            print(f"{name:<{width}}{t * 1e3:10.2f}{t1 * 1e3:10.2f}  {ratio:6.2f}{one[name] * 1e3:15.2f}{flag}",
                  flush=True)
        print(f"load average at the end {machine.load_average()}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("-k", default="", help="only kernels whose name contains this text")
    parser.add_argument("--no-loaded", action="store_true", help="skip the loaded run")
    args = parser.parse_args()
    print(machine.describe(), flush=True)
    selected = {k: v for k, v in kernels().items() if args.k in k}
    one = scaling(selected, args.repeats)
    if not args.no_loaded:
        loaded(selected, one, max(args.repeats, 3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
