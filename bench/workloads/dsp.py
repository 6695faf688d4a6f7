"""The preprocessing and utils submodules on 20,000 float32 signals."""

from __future__ import annotations

import functools
from typing import Any, Callable

import numpy as np
import scipy.ndimage
import scipy.signal
import scipy.stats

from harness import Case, workload
from vekbase import _vekbase as vb

pre = vb.preprocessing
utils = vb.utils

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


@workload("preprocessing.bp_filtfilt (zero phase)", target=3.0, reference="scipy.signal.sosfiltfilt")
def _bp_filtfilt() -> Case:
    sos = scipy.signal.butter(3, [10e6, 50e6], btype="bandpass", fs=FS, output="sos")
    return _preprocessing_case(lambda x: pre._bp_filtfilt(x, 10e6, 50e6, FS),
                               lambda x: scipy.signal.sosfiltfilt(sos, x, axis=1), _close(1e-5))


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
