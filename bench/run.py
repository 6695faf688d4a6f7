#!/usr/bin/env python3
"""Speed of vekbase against the NumPy/SciPy/h5py way of doing the same work.

Every workload times our call and its reference on the same data in this
process: one warm-up call of each (whose results must agree), then `--repeats`
timed calls of each, alternating, with any per-call preparation left untimed and
a short pause before each of our calls where the reference calls BLAS (see
SETTLE_SECONDS).
One line per workload gives both medians and the ratio reference / vekbase
(above 1: vekbase is faster) next to the target ratio.

Workloads register themselves in WORKLOADS with the @workload decorator; a new
stage of the library adds its rows here.

    python bench/run.py                 # everything
    python bench/run.py -k labels       # workloads whose name contains "labels"
"""

from __future__ import annotations

import argparse
import atexit
import functools
import os
import shutil
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Callable

import h5py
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
    # Data volume of one call, for a throughput column.
    megabytes: float = 0.0
    # Slow references (seconds per call) are timed fewer times.
    max_repeats: int | None = None
    # The reference calls BLAS, whose spinning threads would slow our next call.
    settle: bool = False


WORKLOADS: list[Workload] = []


def workload(name: str, target: float = 1.0, reference: str = "numpy", megabytes: float = 0.0,
             max_repeats: int | None = None, settle: bool = False):
    def register(build: Callable[[], Case]) -> Callable[[], Case]:
        WORKLOADS.append(Workload(name, target, build, reference, megabytes, max_repeats, settle))
        return build

    return register


# OpenBLAS keeps its worker threads spinning for about a tenth of a second
# after a call; on a machine with few cores they take a core from our call when
# it is timed right after a reference that called BLAS. Workloads marked
# `settle` wait that out before each of our calls. Not the default: after a
# pause the cores are idle and cold, which costs a call of a few milliseconds
# more than the interference it avoids.
SETTLE_SECONDS = 0.15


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
    for _ in range(min(repeats, w.max_repeats or repeats)):
        args = case.prepare_ours()
        if w.settle:
            time.sleep(SETTLE_SECONDS)
        ours.append(_time_call(case.ours, args))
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


# savgol_filter solves its small least-squares fit through LAPACK on every call.
@workload("preprocessing.savgol (21, 3)", target=4.0, reference="scipy.signal.savgol_filter", settle=True)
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


# --- scan: C-scan images, normalised data, grid rotation ------------------------

_SCAN_SHAPE = (100, 200, 2048)  # nlines, cols, scanlen: 20,000 signals, about 40 MB


def _scan_signals(seed: int = 5) -> np.ndarray:
    """Echoes plus noise, as an acoustic microscope records them."""
    nlines, cols, scanlen = _SCAN_SHAPE
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    n = nlines * cols
    front = rng.normal(300.0, 4.0, n).astype(np.float32)[:, None]
    burst = lambda c, a, w: a * np.exp(-0.5 * ((t - c) / w) ** 2) * np.cos(0.7 * (t - c))  # noqa: E731
    x = burst(front, 110.0, 3.0) + burst(front + 900.0, 50.0, 4.0)
    x += rng.normal(0.0, 3.0, x.shape).astype(np.float32)
    return np.clip(np.rint(x), -128, 127).astype(np.int8)


_scan_cache: dict[str, object] = {}


def _bench_scan():
    if "scan" not in _scan_cache:
        nlines, cols, scanlen = _SCAN_SHAPE
        data = _scan_signals()
        _scan_cache["data"] = data
        _scan_cache["scan"] = vb.VEKScan.from_data(data, vb.VEKHeader(cols, nlines, scanlen, 250.0, 0, 25.0))
    return _scan_cache["scan"], _scan_cache["data"]


@workload("scan.image absmax 20000x2048", target=4.0, reference="numpy abs(int16).max")
def _image_absmax() -> Case:
    s, d = _bench_scan()
    shape = _SCAN_SHAPE[:2]
    return Case(ours=lambda: s.image("absmax"),
                reference=lambda: np.minimum(np.abs(d.astype(np.int16)).max(1), 127).astype(np.int8).reshape(shape))


@workload("scan.image power 20000x2048", target=4.0, reference="numpy einsum float32")
def _image_power() -> Case:
    s, d = _bench_scan()
    shape = _SCAN_SHAPE[:2]

    def reference():
        f = d.astype(np.float32)
        return np.einsum("ij,ij->i", f, f).reshape(shape)

    return Case(ours=lambda: s.image("power"), reference=reference)


@workload("scan.image max 20000x2048", target=3.0, reference="numpy max")
def _image_max() -> Case:
    s, d = _bench_scan()
    shape = _SCAN_SHAPE[:2]
    return Case(ours=lambda: s.image("max"), reference=lambda: d.max(1).reshape(shape))


@workload("scan.normalized_data 20000x2048", target=2.0, reference="numpy astype/128")
def _normalized() -> Case:
    s, d = _bench_scan()
    return Case(ours=lambda: s.normalized_data(), reference=lambda: d.astype(np.float32) / 128)


@workload("scan._rotate(90) 20000x2048", target=1.0, reference="numpy rot90 + ascontiguousarray")
def _rotate() -> Case:
    s, d = _bench_scan()
    cube = d.reshape(_SCAN_SHAPE)

    def ours():
        s._rotate(90)
        out = s.data
        s._rotate(270)  # restore for the next call; both turns are timed, so halve below
        return out

    return Case(
        ours=ours,
        reference=lambda: (np.ascontiguousarray(np.rot90(cube, -1)), np.ascontiguousarray(np.rot90(cube, 1)))[0]
        .reshape(-1, cube.shape[2]),
    )


# --- scan: time-axis operations ---------------------------------------------------


def _clamp_int8(x: np.ndarray) -> np.ndarray:
    return np.trunc(np.clip(x, -128, 127)).astype(np.int8)


def _in_place(op):
    """An in-place scan operation timed on a fresh copy each call (the copy untimed)."""
    def ours(scan):
        op(scan)
        return scan.data
    return ours


def _spectra_case(ours: Callable[[Any], Any], reference: Callable[..., Any]) -> Case:
    """Scan method against SciPy on the float32 matrix with the same periodic Hann
    window (nperseg 256, noverlap 128), no detrending, boundary or padding."""
    s, d = _bench_scan()
    x = d.astype(np.float32)
    kw = dict(fs=250e6, window=scipy.signal.get_window("hann", 256), nperseg=256, noverlap=128, detrend=False,
              axis=-1)

    def check(a, b):
        # the last element is the spectra; STFT times carry tzero (0 here)
        np.testing.assert_allclose(a[-1], b[-1], rtol=0, atol=2e-6 * float(np.max(np.abs(b[-1]))))

    return Case(ours=lambda: ours(s), reference=lambda: reference(x, kw), check=check)


@workload("scan.psd 20000x2048", target=5.0, reference="scipy.signal.welch float32")
def _scan_psd() -> Case:
    return _spectra_case(lambda s: s.psd(256, 128), lambda x, kw: scipy.signal.welch(x, **kw))


@workload("scan.power_spectrogram 20000x2048", target=4.0, reference="scipy.signal.spectrogram float32")
def _scan_power_spectrogram() -> Case:
    return _spectra_case(lambda s: s.power_spectrogram(256, 128), lambda x, kw: scipy.signal.spectrogram(x, **kw))


@workload("scan._compute_stft 20000x2048", target=3.0, reference="scipy.signal.stft float32")
def _scan_stft() -> Case:
    return _spectra_case(lambda s: s._compute_stft(256, 128),
                         lambda x, kw: scipy.signal.stft(x, boundary=None, padded=False, **kw))


@workload("scan._downsample(4, 'decimate') 20000x2048", target=5.0, reference="scipy.signal.decimate float64")
def _downsample_decimate() -> Case:
    s, d = _bench_scan()
    import scipy.signal

    return Case(ours=_in_place(lambda c: c._downsample(4, "decimate")), prepare_ours=lambda: (s.copy(),),
                reference=lambda: _clamp_int8(scipy.signal.decimate(d.astype(np.float64), 4, axis=1)))


@workload("scan._downsample(4, 'mean') 20000x2048", target=2.0, reference="numpy reshape + mean")
def _downsample_mean() -> Case:
    s, d = _bench_scan()
    n, m = d.shape[0], d.shape[1] // 4
    return Case(ours=_in_place(lambda c: c._downsample(4, "mean")), prepare_ours=lambda: (s.copy(),),
                reference=lambda: np.trunc(d[:, : m * 4].reshape(n, m, 4).mean(2)).astype(np.int8))


@workload("scan._downsample(4, 'median') 20000x2048", target=2.0, reference="numpy reshape + median")
def _downsample_median() -> Case:
    s, d = _bench_scan()
    n, m = d.shape[0], d.shape[1] // 4
    return Case(ours=_in_place(lambda c: c._downsample(4, "median")), prepare_ours=lambda: (s.copy(),),
                reference=lambda: np.trunc(np.median(d[:, : m * 4].reshape(n, m, 4), 2)).astype(np.int8))


def _numpy_zgate(d: np.ndarray, threshold: float, length: int) -> np.ndarray:
    hit = np.abs(d.astype(np.int16)) >= threshold * 127.0
    found = hit.any(1)
    start = np.minimum(hit.argmax(1), d.shape[1] - length)
    out = np.take_along_axis(d, start[:, None] + np.arange(length)[None, :], 1)
    out[~found] = 0
    return out


@workload("scan._zgate_ip(0.2, 512) 20000x2048", target=2.0, reference="numpy argmax + gather")
def _zgate() -> Case:
    s, d = _bench_scan()
    return Case(ours=_in_place(lambda c: c._zgate_ip(0.2, 512)), prepare_ours=lambda: (s.copy(),),
                reference=lambda: _numpy_zgate(d, 0.2, 512))


# --- dataset ----------------------------------------------------------------------

_POOL_LENGTHS = (1024, 1152, 1280, 1408, 1536, 1664, 1792, 2048)
_POOL_SIGNALS = 5_000


def _pool_scans():
    if "pool" not in _scan_cache:
        rng = np.random.default_rng(21)
        scans, mats = [], []
        for k, scanlen in enumerate(_POOL_LENGTHS):
            d = rng.integers(-128, 128, (_POOL_SIGNALS, scanlen), dtype=np.int8)
            mats.append(d)
            scans.append(vb.VEKScan.from_data(d, vb.VEKHeader(100, 50, scanlen, 250.0, 0, 25.0)))
        _scan_cache["pool"] = (scans, mats)
    return _scan_cache["pool"]


def _numpy_pool(mats: list[np.ndarray], pad_value: float) -> np.ndarray:
    width = max(m.shape[1] for m in mats)
    out = np.empty((sum(m.shape[0] for m in mats), width), dtype=np.float32)
    out.fill(pad_value)
    row = 0
    for m in mats:
        out[row:row + m.shape[0], :m.shape[1]] = m
        row += m.shape[0]
    return out


@workload("dataset VEKDataset(8 scans of 5000 x 1024..2048)", target=1.5,
          reference="numpy empty + fill + astype copy")
def _dataset_pool() -> Case:
    scans, mats = _pool_scans()
    return Case(ours=lambda: vb.VEKDataset(scans, pad_value=-1.0, unsupervised=True).X,
                reference=lambda: _numpy_pool(mats, -1.0))


@workload("dataset._preprocess('bp') 20000x2048", target=3.0, reference="scipy.signal.lfilter")
def _preprocess_bp() -> Case:
    import scipy.signal

    s, _ = _bench_scan()
    ds = vb.VEKDataset([s], unsupervised=True)
    x = ds.X.copy()
    b, a = scipy.signal.butter(3, [5.0, 40.0], btype="band", fs=250.0)

    def ours():
        ds._preprocess("bp", cutoff_low=5.0, cutoff_high=40.0, fs=250.0)
        return ds.X

    def check(ours_x, ref):
        # Our filter ran on X once per call before this check; compare one step.
        d = vb.VEKDataset([s], unsupervised=True)
        d._preprocess("bp", cutoff_low=5.0, cutoff_high=40.0, fs=250.0)
        np.testing.assert_allclose(d.X, ref, rtol=1e-4, atol=1e-3)

    return Case(ours=ours, reference=lambda: scipy.signal.lfilter(b, a, x, axis=1).astype(np.float32), check=check)


# --- files: .h5vek read and write against h5py -----------------------------------

_FILE_SCANLEN = 2048
_FILE_SIGNALS = 100_000  # about 200 MB of int8 samples
_file_cache: dict[str, object] = {}


def _file_signals(n: int, scanlen: int = _FILE_SCANLEN, seed: int = 9) -> np.ndarray:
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


def _file_dir() -> str:
    if "dir" not in _file_cache:
        path = tempfile.mkdtemp(prefix="vekbase-bench-")
        atexit.register(shutil.rmtree, path, ignore_errors=True)
        _file_cache["dir"] = path
    return _file_cache["dir"]


def _bench_file(n: int = _FILE_SIGNALS) -> tuple[str, np.ndarray]:
    """A .h5vek file of n realistic signals (written once per process) and its samples."""
    key = f"file{n}"
    if key not in _file_cache:
        data = _file_signals(n)
        path = os.path.join(_file_dir(), f"scan{n}.h5vek")
        header = vb.VEKHeader(1000, n // 1000, _FILE_SCANLEN, 250.0, 0, 25.0)
        vb.io.write_h5vek(path, data, header, vb.VEKLabels.create_unlabeled(n))
        _file_cache[key] = (path, data)
    return _file_cache[key]


def _h5py_read(path: str) -> np.ndarray:
    with h5py.File(path, "r") as f:
        return f["data"][()]


@workload("io.read_h5vek 200 MB", target=3.0, reference="h5py", megabytes=_FILE_SIGNALS * _FILE_SCANLEN / 1e6)
def _read_file() -> Case:
    path, data = _bench_file()
    return Case(ours=lambda: vb.io.read_h5vek(path)[0], reference=lambda: _h5py_read(path))


@workload("io.write_h5vek 200 MB", target=3.0, reference="h5py, same chunks, gzip 3",
          megabytes=_FILE_SIGNALS * _FILE_SCANLEN / 1e6)
def _write_file() -> Case:
    _, data = _bench_file()
    header = vb.VEKHeader(1000, _FILE_SIGNALS // 1000, _FILE_SCANLEN, 250.0, 0, 25.0)
    labels = vb.VEKLabels.create_unlabeled(_FILE_SIGNALS)
    ours_path = os.path.join(_file_dir(), "ours.h5vek")
    ref_path = os.path.join(_file_dir(), "h5py.h5")
    chunk = (min(_FILE_SIGNALS, (1 << 20) // _FILE_SCANLEN), _FILE_SCANLEN)

    def ours():
        vb.io.write_h5vek(ours_path, data, header, labels)
        return ours_path

    def reference():
        with h5py.File(ref_path, "w") as f:
            f.create_dataset("data", data=data, chunks=chunk, compression="gzip", compression_opts=3)
        return ref_path

    def check(a: str, b: str) -> None:
        np.testing.assert_array_equal(_h5py_read(a), _h5py_read(b))
        ratio = os.path.getsize(a) / os.path.getsize(b)
        print(f"    file size: ours {os.path.getsize(a) / 1e6:.1f} MB, h5py {os.path.getsize(b) / 1e6:.1f} MB "
              f"({ratio:.3f}, at most 1.10)")
        assert ratio <= 1.10, "our file is more than 10% larger than h5py's"

    return Case(ours=ours, reference=reference, check=check)


def _check_deferred(lazy, eager) -> None:
    assert not lazy.loaded and eager.loaded and len(lazy) == len(eager) and lazy.header == eager.header


def _open_deferred(n: int) -> Case:
    path, _ = _bench_file(n)
    return Case(ours=lambda: vb.VEKScan(path, mmap=True), reference=lambda: vb.VEKScan(path), check=_check_deferred)


# Opening deferred reads header, labels and starts only: its cost must stay far
# below the eager read and must not grow with the file.
@workload("scan open mmap=True, 200 MB file", target=100.0, reference="eager VEKScan(path)")
def _open_deferred_200() -> Case:
    return _open_deferred(_FILE_SIGNALS)


# The point of this row is its absolute time, next to the 200 MB row's: a tenth of
# the file opens no faster.  Its eager read is ten times shorter, hence the target.
@workload("scan open mmap=True, 20 MB file", target=10.0, reference="eager VEKScan(path)")
def _open_deferred_20() -> Case:
    return _open_deferred(_FILE_SIGNALS // 10)


# --- datasets: .h5vekd save/load and the streaming conversion against h5py -----------------

_DS_SIGNALS = 50_000  # 50,000 x 2048 float32: about 400 MB
_DS_CHUNK = ((1 << 20) // (4 * _FILE_SCANLEN), _FILE_SCANLEN)  # the float rule: 1 MiB of whole rows


def _class_values(n: int, seed: int) -> tuple[np.ndarray, list[str]]:
    values = np.random.default_rng(seed).choice(np.array([-1, 0, 1, 2], np.int8), n, p=[0.05, 0.8, 0.1, 0.05])
    return values, ["healthy", "crack", "void"]


def _bench_dataset():
    """A supervised dataset of one 50,000-signal cube (built once per process)."""
    if "dataset" not in _file_cache:
        data = _file_signals(_DS_SIGNALS, seed=21)
        values, names = _class_values(_DS_SIGNALS, 21)
        scan = vb.VEKScan.from_data(data, vb.VEKHeader(500, _DS_SIGNALS // 500, _FILE_SCANLEN, 250.0, 0, 25.0),
                                    veklabels=vb.VEKLabels(values, names))
        _file_cache["dataset"] = vb.VEKDataset([scan])
    return _file_cache["dataset"]


def _h5py_save(path: str, x: np.ndarray, labels: np.ndarray, names: list[str], shapes: list, resolutions: list,
               scanlens: list, unsupervised: bool) -> None:
    """The .h5vekd layout written by h5py: the same chunks and deflate level."""
    gzip = dict(compression="gzip", compression_opts=3)
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=x, chunks=(min(len(x), _DS_CHUNK[0]), x.shape[1]), **gzip)
        f.create_dataset("labels", data=labels, chunks=(min(len(labels), 65536),), **gzip)
        f.create_dataset("label_names", data=np.array(names, dtype="S"), chunks=(1,), **gzip)
        f["cube_shapes"] = np.array(shapes, np.int32).reshape(-1, 2)
        f["cube_resolutions"] = np.array(resolutions, np.float64)
        f["scanlens"] = np.array(scanlens, np.int32)
        f["unsupervised"] = np.uint8(unsupervised)


def _h5py_load(path: str) -> dict[str, np.ndarray]:
    with h5py.File(path, "r") as f:
        return {name: f[name][()] for name in f}


def _print_sizes(a: str, b: str, limit: float = 1.10) -> None:
    ratio = os.path.getsize(a) / os.path.getsize(b)
    print(f"    file size: ours {os.path.getsize(a) / 1e6:.1f} MB, h5py {os.path.getsize(b) / 1e6:.1f} MB "
          f"({ratio:.3f}, at most {limit:.2f})")
    assert ratio <= limit, "our file is more than 10% larger than h5py's"


@workload("dataset.save 400 MB", target=2.5, reference="h5py, same chunks, gzip 3",
          megabytes=_DS_SIGNALS * _FILE_SCANLEN * 4 / 1e6, max_repeats=3)
def _save_dataset() -> Case:
    ds = _bench_dataset()
    ours_path = os.path.join(_file_dir(), "ours.h5vekd")
    ref_path = os.path.join(_file_dir(), "h5py.h5vekd")
    x, labels, names = ds.X, ds.labels.labels, ds.labels.label_names

    def ours():
        ds.save(ours_path)
        return ours_path

    def reference():
        _h5py_save(ref_path, x, labels, names, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, False)
        return ref_path

    def check(a: str, b: str) -> None:
        fa, fb = _h5py_load(a), _h5py_load(b)
        assert fa.keys() == fb.keys()
        for name in fa:
            np.testing.assert_array_equal(fa[name], fb[name])
        _print_sizes(a, b)

    return Case(ours=ours, reference=reference, check=check)


@workload("dataset.load 400 MB", target=3.0, reference="h5py", megabytes=_DS_SIGNALS * _FILE_SCANLEN * 4 / 1e6,
          max_repeats=3)
def _load_dataset() -> Case:
    ds = _bench_dataset()
    path = os.path.join(_file_dir(), "load.h5vekd")
    ds.save(path)
    return Case(ours=lambda: vb.VEKDataset.load(path).X, reference=lambda: _h5py_load(path)["X"])


_CONVERT_FILES = 8
_CONVERT_SIGNALS = 25_000  # 25,000 x 2048 int8: about 50 MB per file


def _convert_inputs(n: int) -> list[str]:
    """n scan files of 50 MB: 8 written once (rows rolled so no two are equal),
    the rest hard links to them."""
    if "convert" not in _file_cache:
        base = _file_signals(_CONVERT_SIGNALS, seed=33)
        header = vb.VEKHeader(250, _CONVERT_SIGNALS // 250, _FILE_SCANLEN, 250.0, 0, 25.0)
        paths = []
        for i in range(_CONVERT_FILES):
            values, names = _class_values(_CONVERT_SIGNALS, i)
            if i % 2:
                names = ["healthy", "Void", "Crack"]  # another spelling: merged by name
            path = os.path.join(_file_dir(), f"in{i}.h5vek")
            vb.io.write_h5vek(path, np.roll(base, 997 * i, axis=0), header, vb.VEKLabels(values, names))
            paths.append(path)
        _file_cache["convert"] = paths
    paths = list(_file_cache["convert"])
    for i in range(len(paths), n):
        link = os.path.join(_file_dir(), f"in{i}.h5vek")
        if not os.path.exists(link):
            os.link(paths[i % _CONVERT_FILES], link)
        paths.append(link)
    return paths[:n]


def _h5py_convert(paths: list[str], out: str, pad_value: float = 0.0) -> None:
    """The same two passes with h5py: sizes, provenance and labels first (without
    reading the signals), then X created at its final size and filled one file
    at a time, then the rest of the layout."""
    rows, lens, shapes, resolutions, label_sets = [], [], [], [], []
    for p in paths:
        with h5py.File(p, "r") as f:
            r, length = f["data"].shape
            attrs = f["header"].attrs
            shapes.append((attrs["nlines"], attrs["scanspline"]))
            resolutions.append(attrs["resolution"])
            label_sets.append(vb.VEKLabels(f["labels"][()], [n.decode() for n in f["label_names"][()]]))
        rows.append(r)
        lens.append(length)
    n, maxlen = sum(rows), max(lens)
    merged = vb.merge_labels(label_sets)
    gzip = dict(compression="gzip", compression_opts=3)
    with h5py.File(out, "w") as f:
        x = f.create_dataset("X", (n, maxlen), np.float32, chunks=(min(n, (1 << 20) // (4 * maxlen)), maxlen), **gzip)
        offset = 0
        for p, r, length in zip(paths, rows, lens):
            with h5py.File(p, "r") as src:
                data = src["data"][()]
            block = np.full((r, maxlen), pad_value, np.float32)
            block[:, :length] = data
            del data
            x[offset:offset + r] = block
            offset += r
        f.create_dataset("labels", data=merged.labels, chunks=(min(n, 65536),), **gzip)
        f.create_dataset("label_names", data=np.array(merged.label_names, dtype="S"), chunks=(1,), **gzip)
        f["cube_shapes"] = np.array(shapes, np.int32)
        f["cube_resolutions"] = np.array(resolutions, np.float64)
        f["scanlens"] = np.array(lens, np.int32)
        f["unsupervised"] = np.uint8(0)


def _conversion_peak(n_files: int) -> tuple[int, int]:
    """Peak resident memory (bytes) of a fresh process before and after it
    converts n_files of the benchmark's scan files."""
    import subprocess

    paths = _convert_inputs(n_files)
    out = os.path.join(_file_dir(), f"peak{n_files}.h5vekd")
    # VmHWM of /proc, not ru_maxrss: the latter keeps the high-water mark of the
    # forking parent (this process, holding the benchmark's data) across exec.
    code = (
        "from vekbase import _vekbase as vb\n"
        "def peak():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('VmHWM:'):\n"
        "            return int(line.split()[1]) * 1024\n"
        "before = peak()\n"
        f"vb.io.convert_h5vek_to_h5vekd({paths!r}, {out!r})\n"
        "print(before, peak())\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    os.remove(out)
    before, after = map(int, result.stdout.split())
    return before, after


@workload("io.convert 8 files x 50 MB", target=2.5, reference="h5py, same two passes",
          megabytes=_CONVERT_FILES * _CONVERT_SIGNALS * _FILE_SCANLEN / 1e6, max_repeats=2)
def _convert() -> Case:
    paths = _convert_inputs(_CONVERT_FILES)
    ours_path = os.path.join(_file_dir(), "convert.h5vekd")
    ref_path = os.path.join(_file_dir(), "convert_h5py.h5vekd")

    def ours():
        vb.io.convert_h5vek_to_h5vekd(paths, ours_path)
        return ours_path

    def reference():
        _h5py_convert(paths, ref_path)
        return ref_path

    def check(a: str, b: str) -> None:
        ours_ds, ref_ds = vb.VEKDataset.load(a), vb.VEKDataset.load(b)
        np.testing.assert_array_equal(ours_ds.X, ref_ds.X)
        np.testing.assert_array_equal(ours_ds.labels.labels, ref_ds.labels.labels)
        assert ours_ds.labels.label_names == ref_ds.labels.label_names
        assert ours_ds.cube_shapes == ref_ds.cube_shapes and ours_ds.scanlens == ref_ds.scanlens
        del ours_ds, ref_ds
        _print_sizes(a, b)
        # One file's int8 matrix and its float32 block, plus 64 MB, whatever the number of files.
        budget = _CONVERT_SIGNALS * _FILE_SCANLEN * (1 + 4) + (64 << 20)
        for n in (_CONVERT_FILES, 2 * _CONVERT_FILES):
            before, after = _conversion_peak(n)
            print(f"    peak memory converting {n} files: {after / 2**20:.0f} MiB "
                  f"({(after - before) / 2**20:.0f} MiB above the {before / 2**20:.0f} MiB of the idle process; "
                  f"budget {budget / 2**20:.0f} MiB)", flush=True)
            assert after < budget, "the conversion's peak memory exceeds its budget"

    return Case(ours=ours, reference=reference, check=check)


# --- scale-out: per-file work on a local Dask cluster --------------------------------

_DASK_FILES = 64


def _dask_files() -> list[str]:
    if "dask_files" not in _file_cache:
        folder = os.path.join(_file_dir(), "dask")
        os.makedirs(folder, exist_ok=True)
        data = _file_signals(4000, 1024)
        header = vb.VEKHeader(80, 50, 1024, 250.0, 0, 25.0)
        paths = []
        for k in range(_DASK_FILES):
            path = os.path.join(folder, f"f{k:02d}.h5vek")
            vb.io.write_h5vek(path, np.roll(data, k, axis=0), header, vb.VEKLabels.create_unlabeled(4000))
            paths.append(path)
        _file_cache["dask_files"] = paths
    return _file_cache["dask_files"]


@workload("distributed.spectral_summaries 64 files, 2 workers", target=1.3, reference="1 worker",
          max_repeats=3)
def _dask_summaries() -> Case:
    from vekbase import distributed as vd

    paths = _dask_files()
    clients = {}

    def on(n: int):
        if n not in clients:
            context = vd.local_client(n_workers=n)
            clients[n] = (context, context.__enter__())  # the context owns the cluster: keep it
            atexit.register(context.__exit__, None, None, None)
        return vd.spectral_summaries(paths, client=clients[n][1])

    def check(a, b):
        assert [r["centroid_hz"] for r in a] == [r["centroid_hz"] for r in b]

    return Case(ours=lambda: on(2), reference=lambda: on(1), check=check)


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
        if w.megabytes:
            print(f"    throughput: vekbase {w.megabytes / ours:.0f} MB/s, reference {w.megabytes / ref:.0f} MB/s",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
