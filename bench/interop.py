#!/usr/bin/env python3
"""Scans through other libraries' interfaces, against the library's own reads.

On a 1 GB .h5vek scan (1000 lines x 500 columns of 2,048 int8 samples, as
bench/parts.py writes it), side by side in this process (medians, ratio =
ours / through-the-interface, so above 1 means the interface costs nothing):

    one A-scan               xarray .isel(y, x).values    vs Scan.signal   (target: within 2x)
    200-sample window        xarray .isel(t=...).load()   vs Scan.window   (target: within 1.5x)

and in fresh processes (time, and peak resident size of the command and its
reading child):

    Scan.to_dask().sum().compute() on 1 and on 2 Dask workers of one thread
                             (target: 2 workers at least 1.5x one)
    vekbase export -o part.zarr   vs vekbase convert -o part.h5vekd
                             (target: within 2x its time, peak at most 300 MiB)

    python bench/interop.py [--repeats 7] [--scale 1.0]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import machine  # noqa: E402
from parts import _command_peak, _median_times, _memory_row, _write_scan  # noqa: E402

import vekbase  # noqa: E402
import vekbase.threads  # noqa: E402


def _ratio_row(name: str, ours: float, theirs: float, within: float) -> None:
    ratio = theirs / ours
    flag = "" if ratio <= within else "  (outside target)"
    print(f"{name:<44} {ours * 1e3:10.3f}ms {theirs * 1e3:10.3f}ms {ratio:7.2f}x  within {within:g}x{flag}",
          flush=True)


def _dask_sum(path: str, workers: int) -> float:
    """Seconds of Scan.to_dask().sum().compute() on `workers` one-thread workers,
    the cluster started beforehand (in a fresh process, so the file's pages are
    the only thing shared with the other runs)."""
    code = (
        "import sys, time, numpy as np, vekbase\n"
        "from vekbase.distributed import local_client\n"
        f"with local_client(n_workers={workers}, threads_per_worker=1) as client:\n"
        f"    array = vekbase.open_scan({path!r}).to_dask()\n"
        "    client.compute(array[:1].sum()).result()  # workers started and the file opened\n"
        "    best = []\n"
        "    for _ in range(3):\n"
        "        t = time.perf_counter()\n"
        "        client.compute(array.sum(dtype=np.int64)).result()\n"
        "        best.append(time.perf_counter() - t)\n"
        "    print(min(best))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    print(machine.describe(), flush=True)
    folder = tempfile.mkdtemp(prefix="vekbase-interop-")
    try:
        _run(args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _run(args: argparse.Namespace, folder: str) -> None:
    import xarray as xr

    nlines, cols = max(10, int(1000 * args.scale)), 500
    path = os.path.join(folder, "scan.h5vek")
    print(f"writing a scan of {nlines * cols * 2048 / 1e9:.2f} GB of samples ...", flush=True)
    _write_scan(path, nlines, cols, seed=9)
    print("each Dask task runs on its share of its host's CPUs (usable CPUs / tasks at once)\n", flush=True)
    scan = vekbase.open_scan(path)
    ds = xr.open_dataset(path, engine="vekbase")
    rng = np.random.default_rng(3)

    print(f"{'read':<44} {'vekbase':>12} {'xarray':>12} {'ratio':>8}")
    points = iter(rng.integers(0, [nlines, cols], size=(10 * args.repeats + 10, 2)))

    def pick() -> tuple:
        return tuple(int(v) for v in next(points))

    ours, theirs = _median_times(lambda line, col: scan.signal(line, col),
                                 lambda line, col: ds.signals.isel(y=line, x=col).values, args.repeats, pick)
    _ratio_row("one A-scan", ours, theirs, 2.0)
    t = ds.t.values
    first = 300
    ours, theirs = _median_times(lambda: scan.window(t[first], t[first + 200]),
                                 lambda: ds.signals.isel(t=slice(first, first + 200)).load(), args.repeats)
    _ratio_row("200-sample window of every signal", ours, theirs, 1.5)
    np.testing.assert_array_equal(ds.signals.isel(t=slice(first, first + 200)).values.reshape(nlines * cols, -1),
                                  scan.window(t[first], t[first + 200]))
    ds.close()

    print(f"\n{'Dask':<44} {'seconds':>12}")
    one, two = _dask_sum(path, 1), _dask_sum(path, 2)
    print(f"{'to_dask().sum() on 1 worker':<44} {one:11.3f}s")
    speedup = one / two
    print(f"{'to_dask().sum() on 2 workers':<44} {two:11.3f}s  {speedup:.2f}x one worker (target 1.5x)"
          f"{'' if speedup >= 1.5 else '  (below target)'}", flush=True)

    print(f"\n{'whole file':<46} {'time':>10}  {'peak':>12}")
    vekbase_cmd = [sys.executable, "-m", "vekbase"]
    convert_s, convert_peak = _command_peak([*vekbase_cmd, "convert", path, "-o", os.path.join(folder, "s.h5vekd"),
                                             "-q"])
    _memory_row("vekbase convert (1 file)", convert_s, convert_peak)
    os.unlink(os.path.join(folder, "s.h5vekd"))
    export_s, export_peak = _command_peak([*vekbase_cmd, "export", path, "-o", os.path.join(folder, "s.zarr"), "-q"])
    _memory_row("vekbase export -o part.zarr", export_s, export_peak)
    ratio = export_s / convert_s
    print(f"{'export / convert':<46} {ratio:9.2f}x  (target at most 2x){'' if ratio <= 2 else '  (over target)'}")


if __name__ == "__main__":
    main()
