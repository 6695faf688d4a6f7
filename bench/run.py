#!/usr/bin/env python3
"""Speed of vekbase against the NumPy/SciPy/h5py way of doing the same work.

Every workload times our call and its reference on the same data in this
process: one warm-up call of each (whose results must agree), then `--repeats`
timed calls of each, alternating, with any per-call preparation left untimed.
One line per workload gives both medians and the ratio reference / vekbase
(above 1: vekbase is faster) next to the target ratio.

Workloads register themselves in WORKLOADS with the @workload decorator; a new
stage of the library adds its rows here.

    python bench/run.py                 # everything
    python bench/run.py -k labels       # workloads whose name contains "labels"
"""

from __future__ import annotations

import argparse
import functools
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import scipy.ndimage
import scipy.signal
import scipy.stats

from vekbase import _vekbase as vb

pre = vb.preprocessing
utils = vb.utils


@dataclass
class Case:
    ours: Callable[..., Any]
    reference: Callable[..., Any]
    # Build fresh arguments before every call (untimed), for in-place operations.
    prepare_ours: Callable[[], tuple] = tuple
    prepare_reference: Callable[[], tuple] = tuple
    # Asserts that the two results agree.
    check: Callable[[Any, Any], None] = lambda a, b: np.testing.assert_array_equal(a, b)


@dataclass
class Workload:
    name: str
    target: float
    build: Callable[[], Case]
    reference_name: str = "numpy"
    # Slow references (seconds per call) are timed fewer times.
    max_repeats: int | None = None


WORKLOADS: list[Workload] = []


def workload(name: str, target: float = 1.0, reference: str = "numpy", max_repeats: int | None = None):
    def register(build: Callable[[], Case]) -> Callable[[], Case]:
        WORKLOADS.append(Workload(name, target, build, reference, max_repeats))
        return build

    return register


def _time_call(fn: Callable[..., Any], args: tuple) -> float:
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def run(w: Workload, repeats: int) -> tuple[float, float]:
    if w.max_repeats is not None:
        repeats = min(repeats, w.max_repeats)
    case = w.build()
    case.check(case.ours(*case.prepare_ours()), case.reference(*case.prepare_reference()))
    ours, ref = [], []
    for _ in range(repeats):
        ours.append(_time_call(case.ours, case.prepare_ours()))
        ref.append(_time_call(case.reference, case.prepare_reference()))
    return statistics.median(ours), statistics.median(ref)


# --- header -------------------------------------------------------------------


@workload("header.time axis, 1e7 points", target=1.0, reference="numpy.linspace")
def _time_axis() -> Case:
    n = 10_000_000
    h = vb.VEKHeader(1, 1, n, 250.0, 1500, 1.0)
    first, last = 1500 + 0.0, 1500 + n / 250.0 * 1e3
    return Case(
        ours=lambda: h.time(),
        reference=lambda: np.linspace(first, last, n),
        check=lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-14),
    )


# --- labels -------------------------------------------------------------------

_CLASS_NAMES = ["crack", "void", "delamination", "inclusion", "porosity", "Crack", "debond"]


def _random_label_set(rng: np.random.Generator, n: int) -> tuple[np.ndarray, list[str]]:
    """Sparse class values with a few holes, and names for some of them."""
    values = rng.choice(np.array([-1, 0, 1, 3, 4, 7, 9], dtype=np.int8), size=n,
                        p=[0.1, 0.6, 0.1, 0.05, 0.05, 0.05, 0.05])
    k = int(rng.integers(2, 8))
    names = ["healthy"] + list(rng.choice(_CLASS_NAMES, size=k, replace=False))
    return values, names


def _numpy_compact(values: np.ndarray) -> np.ndarray:
    """Renumber the used values to 0, 1, 2, ... keeping -1 and 0."""
    uniq, inverse = np.unique(values, return_inverse=True)
    is_class = (uniq != -1) & (uniq != 0)
    new = np.where(uniq == -1, -1, np.where(uniq == 0, 0, np.cumsum(is_class)))
    return new.astype(np.int8)[inverse]


def _numpy_merge(sets: list[tuple[np.ndarray, list[str]]]) -> np.ndarray:
    merged = {"healthy": 0}
    parts = []
    for values, names in sets:
        table = np.arange(-128, 128, dtype=np.int16)
        for v in np.unique(values).tolist():
            if v > 0:
                name = names[v] if v < len(names) else f"label{v}"
                table[v + 128] = merged.setdefault(name.lower(), len(merged))
        parts.append(table[values.astype(np.intp) + 128])
    return _numpy_compact(np.concatenate(parts).astype(np.int8))


@workload("labels.merge 20 sets x 1e5", target=1.0, reference="numpy.unique")
def _merge() -> Case:
    rng = np.random.default_rng(7)
    sets = [_random_label_set(rng, 100_000) for _ in range(20)]
    objs = [vb.VEKLabels(v, n) for v, n in sets]
    return Case(ours=lambda: vb.merge_labels(objs).labels, reference=lambda: _numpy_merge(sets))


@workload("labels.compact 1e6", target=1.0, reference="numpy.unique")
def _compact() -> Case:
    rng = np.random.default_rng(11)
    values, names = _random_label_set(rng, 1_000_000)

    def ours(lab):
        lab.clean_labels()
        return lab.labels

    return Case(
        ours=ours,
        reference=_numpy_compact,
        # Compaction works in place: every call gets a fresh, uncompacted set.
        prepare_ours=lambda: (vb.VEKLabels(values, names),),
        prepare_reference=lambda: (values,),
    )


@workload("labels.one-hot 1e6", target=1.0, reference="numpy eye indexing")
def _one_hot() -> Case:
    rng = np.random.default_rng(13)
    k = 6
    values = rng.integers(-1, k, size=1_000_000).astype(np.int8)
    lab = vb.VEKLabels(values, ["healthy"] + [f"c{i}" for i in range(1, k)])

    def reference():
        table = np.zeros((k + 1, k), dtype=np.float32)  # row k (index -1): unlabeled
        table[:k] = np.eye(k, dtype=np.float32)
        return table[values]

    return Case(ours=lambda: lab.to_one_hot(), reference=reference)


# --- signal processing ----------------------------------------------------------
# 20,000 A-scans of 2,048 samples as the dataset holds them (float32), the size
# the library is tuned for.  SciPy's and NumPy's ways run single-threaded on the
# same array.

SIGNALS, SCANLEN = 20_000, 2_048
FS = 250e6


@functools.lru_cache(maxsize=None)
def _signals() -> np.ndarray:
    """Noisy tone-burst echoes at random depths with a random offset per signal."""
    rng = np.random.default_rng(2024)
    t = np.arange(SCANLEN, dtype=np.float32)
    out = np.empty((SIGNALS, SCANLEN), dtype=np.float32)
    for start in range(0, SIGNALS, 1000):
        rows = slice(start, start + 1000)
        centre = rng.uniform(300, 1700, (1000, 1)).astype(np.float32)
        d = t - centre
        out[rows] = 90 * np.exp(-0.5 * (d / 6) ** 2) * np.cos(0.7 * d)
        out[rows] += rng.normal(0, 4, (1000, SCANLEN)).astype(np.float32) + rng.normal(0, 8, (1000, 1))
    return out


@functools.lru_cache(maxsize=None)
def _power_spectra() -> tuple[np.ndarray, np.ndarray]:
    """One-sided power spectra with 2,048 bins (of the signals zero-filled to 4,094) and their frequencies."""
    x = _signals()
    psd = np.empty((SIGNALS, SCANLEN), dtype=np.float32)
    for start in range(0, SIGNALS, 1000):
        psd[start:start + 1000] = np.abs(np.fft.rfft(x[start:start + 1000], n=2 * SCANLEN - 2, axis=1)) ** 2 / FS
    return np.fft.rfftfreq(2 * SCANLEN - 2, 1 / FS).astype(np.float32), psd


def _close(rtol: float = 2e-6) -> Callable[[Any, Any], None]:
    def check(ours, reference):
        reference = np.asarray(reference)
        atol = rtol * float(np.nanmax(np.abs(reference)))
        np.testing.assert_allclose(ours, reference, rtol=0, atol=atol)

    return check


def _preprocessing_case(ours: Callable[[np.ndarray], Any], reference: Callable[[np.ndarray], Any],
                        check: Callable[[Any, Any], None] | None = None) -> Case:
    x = _signals()
    return Case(ours=lambda: ours(x), reference=lambda: reference(x), check=check or _close())


@workload("preprocessing.lp", target=3.0, reference="scipy.signal.lfilter")
def _lp() -> Case:
    b, a = scipy.signal.butter(3, 30e6, fs=FS)
    return _preprocessing_case(lambda x: pre.lp(x, 30e6, FS), lambda x: scipy.signal.lfilter(b, a, x, axis=1),
                               _close(1e-5))


@workload("preprocessing.bp", target=3.0, reference="scipy.signal.lfilter")
def _bp() -> Case:
    b, a = scipy.signal.butter(3, [10e6, 50e6], btype="bandpass", fs=FS)
    return _preprocessing_case(lambda x: pre.bp(x, 10e6, 50e6, FS), lambda x: scipy.signal.lfilter(b, a, x, axis=1),
                               _close(1e-5))


@workload("preprocessing.savgol (21, 3)", target=4.0, reference="scipy.signal.savgol_filter")
def _savgol() -> Case:
    return _preprocessing_case(lambda x: pre.savgol(x, 21, 3),
                               lambda x: scipy.signal.savgol_filter(x, 21, 3, mode="interp", axis=1), _close(1e-5))


@workload("preprocessing.medfilt (7)", target=5.0, reference="scipy.ndimage.median_filter", max_repeats=3)
def _medfilt() -> Case:
    return _preprocessing_case(lambda x: pre.medfilt(x, 7),
                               lambda x: scipy.ndimage.median_filter(x, size=(1, 7), mode="mirror"),
                               np.testing.assert_array_equal)


@workload("preprocessing.detrend", target=8.0, reference="scipy.signal.detrend")
def _detrend() -> Case:
    return _preprocessing_case(pre.detrend, lambda x: scipy.signal.detrend(x, axis=1), _close(1e-5))


@workload("preprocessing.normalize zscore", target=2.0, reference="numpy (x - mean) / std")
def _zscore() -> Case:
    return _preprocessing_case(lambda x: pre.normalize(x, "zscore"),
                               lambda x: (x - x.mean(axis=1, keepdims=True)) / x.std(axis=1, keepdims=True),
                               _close(1e-5))


@workload("preprocessing.moving_average (5)", target=2.0, reference="scipy.ndimage.uniform_filter1d")
def _moving_average() -> Case:
    return _preprocessing_case(lambda x: pre.moving_average(x, 5),
                               lambda x: scipy.ndimage.uniform_filter1d(x, 5, axis=1, mode="constant"))


@workload("preprocessing.envelope", target=3.0, reference="abs(scipy.signal.hilbert)")
def _envelope() -> Case:
    return _preprocessing_case(pre.envelope, lambda x: np.abs(scipy.signal.hilbert(x, axis=1)), _close(1e-5))


@workload("utils.kurt", target=3.0, reference="scipy.stats.kurtosis")
def _kurt() -> Case:
    return _preprocessing_case(utils.kurt, lambda x: scipy.stats.kurtosis(x, axis=1, fisher=False),
                               lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-5))


def _numpy_entropy(psd: np.ndarray) -> np.ndarray:
    q = psd / psd.sum(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        return -np.sum(np.where(q > 0, q * np.log(q), 0.0), axis=1) / np.log(2.0)


def _feature_case(ours: Callable[..., Any], reference: Callable[..., Any]) -> Case:
    freqs, psd = _power_spectra()
    return Case(ours=lambda: ours(freqs, psd), reference=lambda: reference(freqs, psd),
                check=lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-4))


@workload("utils.spectral_entropy", target=3.0, reference="numpy expression")
def _spectral_entropy() -> Case:
    return _feature_case(lambda f, p: utils.spectral_entropy(p), lambda f, p: _numpy_entropy(p))


@workload("utils.spectral_flatness", target=3.0, reference="numpy expression")
def _spectral_flatness() -> Case:
    return _feature_case(lambda f, p: utils.spectral_flatness(p),
                         lambda f, p: np.exp(np.mean(np.log(p + 1e-10), axis=1)) / np.mean(p, axis=1))


@workload("utils.spectral_centroid", target=3.0, reference="numpy expression")
def _spectral_centroid() -> Case:
    return _feature_case(utils.spectral_centroid, lambda f, p: (p * f).sum(axis=1) / p.sum(axis=1))


@workload("utils.spectral_energy_ratio", target=3.0, reference="numpy expression")
def _spectral_energy_ratio() -> Case:
    crit = 40e6
    return _feature_case(lambda f, p: utils.spectral_energy_ratio(f, p, crit),
                         lambda f, p: p[:, f >= crit].sum(axis=1) / p[:, f < crit].sum(axis=1))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", default="", help="run only workloads whose name contains this text")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args(argv)

    selected = [w for w in WORKLOADS if args.k in w.name]
    width = max((len(w.name) for w in selected), default=10)
    print(f"{'workload':<{width}}  {'vekbase':>10}  {'reference':>10}  {'ratio':>7}  {'target':>6}  reference")
    for w in selected:
        ours, ref = run(w, args.repeats)
        ratio = ref / ours
        flag = "" if ratio >= w.target else "  (below target)"
        print(f"{w.name:<{width}}  {ours * 1e3:8.2f}ms  {ref * 1e3:8.2f}ms  {ratio:7.2f}  {w.target:6.2f}  "
              f"{w.reference_name}{flag}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
