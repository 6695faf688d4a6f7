#!/usr/bin/env python3
"""Peak memory of operations on a lazy scan of a 1 GB file.

A .h5vek file of --signals A-scans of 2,048 samples (1 GiB by default) is
written once; each operation then runs in a fresh process that opens it lazily,
and reports its peak resident size (VmHWM) above what the process held before
the call, next to the size of the result.  The streamed operations (time
window, z-gating, downsampling, the Welch PSD, the C-scan image) must hold at
most the result plus 300 MiB, whatever the file's size; loading the samples
(`.data`) and turning the grid (`rotate`, which must move every signal) hold
the whole matrix by nature and are shown for comparison.

    python bench/lazy_memory.py [--signals 524288]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import machine
from data import FILE_SCANLEN, file_signals, scratch_dir
from vekbase import _vekbase as vb

BOUND_MIB = 300

# name: (statement run on the lazy scan `s`, streamed)
OPERATIONS = {
    "time_window(2000, 2500)": ("r = s.time_window(2000.0, 2500.0).data", True),
    "zgate(0.2, 512)": ("r = s.zgate(0.2, 512).data", True),
    "downsample(4, 'mean')": ("r = s.downsample(4, 'mean').data", True),
    "downsample(4, 'decimate')": ("r = s.downsample(4).data", True),
    "psd(256, 128)": ("r = s.psd(256, 128)[1]", True),
    "image('absmax')": ("r = s.image('absmax')", True),
    ".data (loads)": ("r = s.data", False),
    "rotate(90) (loads)": ("r = s.rotate(90).data", False),
}

CHILD = """
import json, sys, time
import vekbase
def peak():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
s = vekbase.open_scan(sys.argv[1])
before = peak()
start = time.perf_counter()
{statement}
took = time.perf_counter() - start
print(json.dumps([before, peak(), int(r.nbytes), took, s.loaded]))
"""


def write_file(path: str, n: int) -> None:
    """The file, from a matrix filled block by block (written once per run)."""
    data = np.empty((n, FILE_SCANLEN), np.int8)
    block = 65536
    base = file_signals(block)
    for k, start in enumerate(range(0, n, block)):
        rows = min(block, n - start)
        data[start:start + rows] = np.roll(base, 997 * k, axis=0)[:rows]  # no two blocks alike
    header = vb.VEKHeader(1024, n // 1024, FILE_SCANLEN, 250.0, 0, 25.0)
    vb.io.write_h5vek(path, data, header, vb.VEKLabels.create_unlabeled(n))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--signals", type=int, default=524_288)
    args = parser.parse_args()
    n = args.signals // 1024 * 1024
    print(machine.describe(), flush=True)
    path = os.path.join(scratch_dir(), "lazy_memory.h5vek")
    start = time.perf_counter()
    write_file(path, n)
    size = n * FILE_SCANLEN
    print(f"\nPeak memory on a lazy scan of {n} x {FILE_SCANLEN} samples ({size / 2**30:.2f} GiB; file of "
          f"{os.path.getsize(path) / 2**30:.2f} GiB written in {time.perf_counter() - start:.1f} s); bound: the "
          f"result + {BOUND_MIB} MiB for the streamed operations", flush=True)
    print(f"{'operation':<28}{'result MiB':>11}{'peak above start MiB':>22}{'above result':>14}{'s':>7}  stays lazy")
    for name, (statement, streamed) in OPERATIONS.items():
        out = subprocess.run([sys.executable, "-c", CHILD.format(statement=statement), path], capture_output=True,
                             text=True, check=True)
        before, peak, result, took, was_loaded = json.loads(out.stdout.splitlines()[-1])
        above = (peak - before - result) / 2**20
        flag = "" if not streamed or above <= BOUND_MIB else "  (above the bound)"
        print(f"{name:<28}{result / 2**20:11.1f}{(peak - before) / 2**20:22.1f}{above:14.1f}{took:7.2f}  "
              f"{'yes' if not was_loaded else 'no'}{flag}", flush=True)
    os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
