#!/usr/bin/env python3
"""Inspection: one large scan against one gate-map pass over its file, and many
files inspected in parallel against one at a time.

Files (written once into a scratch folder, read from a warm page cache):

    large:  1 GB of samples, 1000 lines x 500 columns = 500,000 A-scans of 2,048
            int8 samples: a front echo, and 3,600 ns below it a back echo that
            is inverted (and stronger) over three delaminated ellipses
    many:   100 files of 80 x 50 A-scans of 2,048 samples (8 MB of samples each)

Timed in this process, alternately (medians):

    one gate-map pass       Scan.gate_maps of the file's amplitude in the back-echo
                            gate (the gate follows the front echo): the samples read
                            once, chunk by chunk
    inspection              vekbase.inspection.inspect: the polarity and amplitude
                            maps in one pass, the defects measured in three regions
                            with their 6 dB sizes, the rules, the B-scan through the
                            largest defect and the file's SHA-256 (by a helper
                            process beside the pass); and without the checksum

Then, each in a fresh process (the command line as a user runs it, writing the
HTML report with its pictures and the CSV):

    vekbase inspect on the large file     time and peak resident size (the
                                          command and its worker; at most 300 MiB)
    vekbase inspect on the 100 files      -j 1 (one file after the other, each on
                                          every core) against -j CORES (a file per
                                          core at a time): the speed-up, target at
                                          least 0.7 x cores

`--scale` shrinks the large file (0.1: a tenth) and `--files` sets the count of
small ones.

    python bench/inspection.py [--repeats 5] [--scale 1.0] [--files 100]
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from data import scratch_dir  # noqa: E402
from parts import _command_peak  # noqa: E402

from vekbase import Gate, Header, Scan, open_scan  # noqa: E402
from vekbase.inspection import Region, Rules, inspect  # noqa: E402

SAMPLERATE = 250.0
MIB = 2 ** 20
GATES = [Gate(-20, 80, "interface", name="front"), Gate(3400, 3800, "front", name="back")]
RULES = Rules.from_dict({"rules": {"*": {"max_defect_percent": 5, "max_defect_area_mm2": 2.0},
                                   "die": {"no_edge_defects": True}}})
TARGET_RATIO = 1.2
TARGET_SPEEDUP = 0.7


def cores() -> int:
    return len(os.sched_getaffinity(0))


def signals(nlines: int, cols: int, scanlen: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Front and back echoes (built in blocks), the back echo inverted over three
    ellipses; and the delaminated cells."""
    v, u = np.meshgrid(np.linspace(0, 1, nlines), np.linspace(0, 1, cols), indexing="ij")
    defects = np.zeros((nlines, cols), bool)
    for cu, cv, a, b in ((0.25, 0.3, 0.12, 0.18), (0.7, 0.35, 0.08, 0.06), (0.55, 0.75, 0.15, 0.1)):
        defects |= ((u - cu) / a) ** 2 + ((v - cv) / b) ** 2 <= 1
    back_amp = np.where(defects, -90.0, 50.0).ravel().astype(np.float32)
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    n = nlines * cols
    out = np.empty((n, scanlen), np.int8)
    for start in range(0, n, 8192):
        m = min(8192, n - start)
        rows = np.arange(start, start + m, dtype=np.float32)[:, None]
        front = scanlen * 0.15 + 40.0 * np.sin(rows / 3000.0) + rng.normal(0.0, 2.0, (m, 1)).astype(np.float32)
        x = np.zeros((m, scanlen), np.float32)
        for centre, amp in ((front, 110.0), (front + 900.0, back_amp[start:start + m, None])):
            d = t - centre
            x += amp * np.exp(-0.5 * (d / 3.0) ** 2) * np.cos(0.7 * d)
        x += rng.standard_normal((m, scanlen), dtype=np.float32) * 3.0
        out[start:start + m] = np.clip(np.rint(x), -128, 127).astype(np.int8)
    return out, defects


def write(path: str, nlines: int, cols: int, scanlen: int, seed: int) -> np.ndarray:
    data, defects = signals(nlines, cols, scanlen, seed)
    Scan.from_array(data, Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=SAMPLERATE,
                                 resolution=25.0)).save(path)
    return defects


def regions(nlines: int, cols: int) -> list[Region]:
    w, h = cols * 0.025, nlines * 0.025
    return [Region.rectangle("die", 0.05 * w, 0.1 * h, 0.45 * w, 0.6 * h),
            Region.circle("pad", 0.7 * w, 0.35 * h, 0.12 * w), Region.rectangle("frame", 0, 0, w, h)]


def children_cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_command(argv: list[str]) -> tuple[float, float]:
    """(seconds, processor seconds of the command and its workers)."""
    start, cpu = time.perf_counter(), children_cpu()
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode not in (0, 3):
        raise RuntimeError(done.stderr)
    return time.perf_counter() - start, children_cpu() - cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--files", type=int, default=100)
    args = parser.parse_args()
    folder = scratch_dir()  # removed at exit
    n_cores = cores()
    print(f"{n_cores} cores, load average {os.getloadavg()[0]:.1f}, OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}", flush=True)
    nlines, cols, scanlen = max(20, int(1000 * args.scale)), 500, 2048
    large = os.path.join(folder, "large.h5vek")
    print(f"writing a scan of {nlines * cols * scanlen / 1e9:.2f} GB of samples ...", flush=True)
    truth = write(large, nlines, cols, scanlen, seed=1)
    print(f"  {os.path.getsize(large) / 1e9:.2f} GB on disk", flush=True)
    chosen = regions(nlines, cols)

    def one_pass() -> object:
        return open_scan(large).gate_maps(GATES, [("amplitude", "back")], follow=0.5)

    def inspection(checksum: bool = True) -> object:
        return inspect(large, GATES, "polarity < 0", rules=RULES, regions=chosen, follow=0.5, checksum=checksum)

    result = inspection()
    found = result.measurement
    assert len(found.defects) == 3 and (found.numbers > 0).sum() == truth.sum(), found.defects
    times: dict[str, list[float]] = {"pass": [], "inspect": [], "inspect, no checksum": []}
    for _ in range(args.repeats):
        for name, call in (("pass", one_pass), ("inspect", inspection),
                           ("inspect, no checksum", lambda: inspection(False))):
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    t = {k: statistics.median(v) for k, v in times.items()}
    print(f"\none scan, 3 regions ({len(found.defects)} defects, {found.regions[0].defect_percent:.1f}% of the die)")
    print(f"  one gate-map pass over the file     {t['pass'] * 1e3:9.1f} ms")
    for name in ("inspect", "inspect, no checksum"):
        ratio = t[name] / t["pass"]
        flag = "" if ratio <= TARGET_RATIO else "  (above target)"
        print(f"  {name:<35} {t[name] * 1e3:9.1f} ms   {ratio:5.2f} x one pass (target <= {TARGET_RATIO:g}){flag}")

    report = os.path.join(folder, "large.html")
    seconds, peak = _command_peak([sys.executable, "-m", "vekbase", "inspect", large, "--follow", "0.5", "--gate",
                                   "-20", "80", "--gate", "3400", "3800", "--defects", "polarity < 0", "-o", report,
                                   "-q"])
    flag = "" if peak <= 300 * MIB else "  (over budget)"
    print(f"  vekbase inspect -o report.html      {seconds * 1e3:9.1f} ms   peak {peak / MIB:.0f} MiB "
          f"(at most 300){flag}", flush=True)

    print(f"\nwriting {args.files} files of 80 x 50 A-scans of 2,048 samples ...", flush=True)
    small = os.path.join(folder, "small-0.h5vek")
    write(small, 80, 50, 2048, seed=2)
    paths = [small]
    for i in range(1, args.files):  # the same bytes under other names: each is read and inspected anew
        paths.append(os.path.join(folder, f"small-{i}.h5vek"))
        shutil.copyfile(small, paths[-1])
    base = [sys.executable, "-m", "vekbase", "inspect", *paths, "--follow", "0.5", "--gate", "-20", "80", "--gate",
            "3400", "3800", "--defects", "polarity < 0", "-o", os.path.join(folder, "many.html"), "--csv",
            os.path.join(folder, "many.csv"), "-q"]
    serial, parallel = [], []
    for _ in range(max(1, args.repeats // 2)):
        serial.append(run_command(base + ["-j", "1"]))
        parallel.append(run_command(base + ["-j", str(n_cores)]))
    (s, s_cpu), (p, p_cpu) = ((statistics.median(w for w, _ in runs), statistics.median(c for _, c in runs))
                              for runs in (serial, parallel))
    speedup = s / p
    flag = "" if speedup >= TARGET_SPEEDUP * n_cores else "  (below target)"
    print(f"  -j 1 (one file at a time)           {s:9.2f} s    {s / args.files * 1e3:.0f} ms a file, "
          f"{s_cpu:.0f} s of processor time")
    print(f"  -j {n_cores:<2} (a file per core)            {p:9.2f} s    speed-up {speedup:.1f} = "
          f"{speedup / n_cores:.2f} x cores (target >= {TARGET_SPEEDUP:g} x cores){flag}")
    # What the run was given: processor time over wall time is the cores it
    # had on average; on a machine busy with other work, fewer than it asked for.
    print(f"  the parallel run had {p_cpu / p:.1f} of {n_cores} cores on average ({p_cpu:.0f} s of processor "
          f"time); load average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
