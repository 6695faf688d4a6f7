#!/usr/bin/env python3
"""Gate maps: all maps of three gates in one pass, against NumPy and against one read of the matrix;
the spectral maps against NumPy's FFT of the same gated windows.

The scan is a synthetic part (vekbase.synthetic) of 125 x 160 = 20,000 A-scans of
2,048 samples: a gate following the interface (the saturated surface echo), one
on the subsurface interface and one on the back wall, both placed on the first
gate's peak; amplitude, peak, polarity, tof and crossing of each and the
thickness between the first two (16 maps).  The reference is the vectorised
NumPy implementation the tests compare with (tests/gate_reference.py: magnitudes
of the whole matrix, argmax per gate over gathered windows, the peak refined
with array arithmetic); both results must agree before anything is timed.

One read of the matrix is timed three ways: the module's own absmax image (a
vectorised pass over every sample on every core), NumPy summing the matrix as
uint64 (one core), and the memory bandwidth of one core summing a 1 GiB buffer,
larger than the caches, scaled to the matrix's size.

The spectral maps (peak and centroid frequency and band energy of the three
gates, 9 maps, each window zero-padded to the default transform length) are
timed against the reference's NumPy way: every window gathered, zero-padded
and transformed by numpy.fft.rfft, the three quantities by array arithmetic;
the results must agree first (frequencies to 1e-3 MHz).

Timed calls alternate (ours, reference, reads) so that load from other processes
spreads over all of them; medians are printed.  On a machine whose cores are
busy with other work a team of threads waits for its slowest member: run it
also with OMP_NUM_THREADS=1 to see the work of one core.

    python bench/gates.py [--repeats 9]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import time

import numpy as np

from vekbase import _vekbase as vb
from vekbase import synthetic

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import gate_reference  # noqa: E402

NLINES, COLS, SCANLEN = 125, 160, 2048
GATES = [(-20, 80, "interface"), (150, 400, 0), (400, 700, 0)]
MAPS = [(q, g) for g in range(3) for q in ("amplitude", "peak", "polarity", "tof", "crossing")] + [("thickness", 0, 1)]
SPECTRAL = [(q, g) for g in range(3) for q in ("peak_frequency", "centroid_frequency", "band_energy")]
BAND = (15.0, 35.0)
TARGET_RATIO = 10.0
TARGET_READS = 2.0


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args(argv)

    acq = synthetic.acquisition(NLINES, COLS, SCANLEN)
    h = acq.header
    scan = vb.VEKScan.from_data(acq.data, vb.VEKHeader(**h))
    velocity = acq.truth.velocity

    def ours():
        return scan._gate_maps(GATES, MAPS, velocity=velocity)

    def reference():
        return gate_reference.gate_maps(acq.data, h["samplerate"], h["tzero"], None, GATES, MAPS, velocity=velocity,
                                        shape=(NLINES, COLS))

    for m, a, b in zip(MAPS, ours(), reference()):
        np.testing.assert_array_equal(a, b, err_msg=str(m))

    def ours_spectral():
        return scan._gate_maps(GATES, SPECTRAL, band=BAND)

    def numpy_spectral():
        return gate_reference.gate_maps(acq.data, h["samplerate"], h["tzero"], None, GATES, SPECTRAL, band=BAND,
                                        shape=(NLINES, COLS))

    energy = float((acq.data.astype(np.float64) ** 2).sum(axis=1).max())
    for m, a, b in zip(SPECTRAL, ours_spectral(), numpy_spectral()):
        clear = ~np.isinf(b)  # the reference marks spectra without a clear peak
        atol = 1e-6 * energy if m[0] == "band_energy" else 1e-3
        np.testing.assert_allclose(a[clear], b[clear], rtol=0, atol=atol, err_msg=str(m))

    words = acq.data.view(np.uint64)
    big = np.ones(1 << 27, np.uint64)  # 1 GiB
    timings: dict[str, list[float]] = {k: [] for k in ("ours", "numpy", "absmax", "sum", "dram", "spectral",
                                                       "numpy spectral")}
    for _ in range(args.repeats):
        timings["ours"].append(timed(ours))
        timings["numpy"].append(timed(reference))
        timings["spectral"].append(timed(ours_spectral))
        timings["numpy spectral"].append(timed(numpy_spectral))
        timings["absmax"].append(timed(lambda: scan.image("absmax")))
        timings["sum"].append(timed(words.sum))
        timings["dram"].append(timed(big.sum) * acq.data.nbytes / big.nbytes)
    t = {k: statistics.median(v) for k, v in timings.items()}

    mb = acq.data.nbytes / 1e6
    print(f"gate maps, 3 gates x 16 maps, {NLINES * COLS:,} x {SCANLEN:,} int8 ({mb:.0f} MB), "
          f"{os.cpu_count()} cores, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"  vekbase           {t['ours'] * 1e3:8.2f} ms")
    print(f"  numpy             {t['numpy'] * 1e3:8.2f} ms   ratio {t['numpy'] / t['ours']:6.1f}  "
          f"(target >= {TARGET_RATIO:g})")
    for key, label in (("absmax", "one read: image('absmax'), all cores"),
                       ("sum", "one read: numpy uint64 sum, one core"),
                       ("dram", "one read at 1 GiB bandwidth, one core")):
        print(f"  {label:38s} {t[key] * 1e3:8.2f} ms ({mb / t[key] / 1e3:5.1f} GB/s)   "
              f"vekbase / read {t['ours'] / t[key]:5.2f}  (target <= {TARGET_READS:g})")
    print(f"spectral maps, 3 gates x 3 quantities (zero-padded to {gate_reference.default_nfft(25)}, "
          f"{gate_reference.default_nfft(75)} points)")
    print(f"  vekbase           {t['spectral'] * 1e3:8.2f} ms")
    print(f"  numpy.fft         {t['numpy spectral'] * 1e3:8.2f} ms   ratio {t['numpy spectral'] / t['spectral']:6.1f}")
    print(f"  threads {vb._threads()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
