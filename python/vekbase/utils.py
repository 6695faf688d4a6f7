"""Per-signal features, spectra and helpers for signal analysis.

The numbers are the compiled module's.  Frequencies are in Hz where the
spectra of :meth:`vekbase.Scan.psd` come from (their ``freqs``); any unit works
as long as ``freqs`` and a frequency given with them share it.  Matrices are
(n_signals, n) float32 (other real dtypes are converted); every per-signal
result is float64.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _arguments as arg
from ._vekbase import utils as _utils
from .preprocessing import signals

__all__ = ["kurt", "time_index", "fft_spec", "spectral_entropy", "spectral_flatness", "spectral_centroid",
           "spectral_energy_ratio", "row_hashes"]



def _vector(values: npt.ArrayLike, name: str) -> npt.NDArray[np.float32]:
    a = np.asarray(values)
    if a.dtype.kind not in "fiub":
        raise TypeError(f"{name} takes real numbers, not {a.dtype} values")
    if a.ndim != 1:
        raise ValueError(f"{name} takes a 1-D array, not one of shape {a.shape}")
    return np.ascontiguousarray(a, dtype=np.float32)


def _spectrum(freqs: npt.ArrayLike, psd: npt.ArrayLike, who: str) -> tuple[npt.NDArray[np.float32],
                                                                            npt.NDArray[np.float32]]:
    f, p = _vector(freqs, f"{who}: freqs"), signals(psd, who)
    if f.size != p.shape[1]:
        raise ValueError(f"{who}: {f.size} frequencies for a PSD of {p.shape[1]} bins per signal; give one per bin")
    return f, p


def kurt(data: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Pearson kurtosis of each signal (``scipy.stats.kurtosis(x, axis=1,
    fisher=False)``); NaN for a constant signal."""
    return _utils.kurt(signals(data, "kurt"))


def time_index(tzero: float, delta_t: float, num: int) -> npt.NDArray[np.float64]:
    """The times ``tzero + i * delta_t`` of ``num`` samples (``i`` from 0),
    in the unit of ``tzero`` and ``delta_t`` (ns for a scan: its ``tzero`` and
    ``samplespacing``), as :meth:`vekbase.Header.time` counts them.

    (The compiled module's ``utils.time_index`` spreads ``num`` points from
    ``tzero`` to ``tzero + delta_t`` instead.)
    """
    t0 = arg.number(tzero, "time_index: tzero", "the time of the first sample")
    step = arg.number(delta_t, "time_index: delta_t", "the time between two samples")
    n = arg.integer(num, "time_index: num", "a number of samples", minimum=0)
    return t0 + np.arange(n, dtype=np.float64) * step


def fft_spec(scan: npt.ArrayLike, d: float = 1.0) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Magnitude spectrum of one signal and its frequencies: ``(magnitude,
    freqs)``, as ``abs(numpy.fft.rfft(x))`` and ``numpy.fft.rfftfreq(len(x),
    d)``.  ``d`` is the time between two samples; the frequencies are in its
    inverse unit (Hz for ``d`` in s: ``d = 1e-6 / samplerate``)."""
    return _utils.fft_spec(_vector(scan, "fft_spec: scan"),
                           arg.number(d, "fft_spec: d", "the time between two samples"))


def spectral_entropy(psd: npt.ArrayLike, base: float = 2.0) -> npt.NDArray[np.float64]:
    """Normalised Shannon entropy of each row of a PSD (in units of
    ``log(base)``); 0 for a silent row."""
    return _utils.spectral_entropy(signals(psd, "spectral_entropy"),
                                   arg.number(base, "spectral_entropy: base", "a logarithm base"))


def spectral_flatness(psd: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Geometric over arithmetic mean of each row of a PSD; 0 for a silent row."""
    return _utils.spectral_flatness(signals(psd, "spectral_flatness"))


def spectral_centroid(freqs: npt.ArrayLike, psd: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The PSD-weighted mean frequency of each row, in the unit of ``freqs``
    (Hz for :meth:`vekbase.Scan.psd`); 0 for a silent row."""
    f, p = _spectrum(freqs, psd, "spectral_centroid")
    return _utils.spectral_centroid(f, p)


def spectral_energy_ratio(freqs: npt.ArrayLike, psd: npt.ArrayLike, critical_freq: float) -> npt.NDArray[np.float64]:
    """The energy at or above ``critical_freq`` divided by the energy below
    it, per row (``critical_freq`` in the unit of ``freqs``, Hz for
    :meth:`vekbase.Scan.psd`); 0 for a row with no energy below it."""
    f, p = _spectrum(freqs, psd, "spectral_energy_ratio")
    return _utils.spectral_energy_ratio(f, p, arg.number(critical_freq, "spectral_energy_ratio: critical_freq",
                                                         "a frequency"))


def row_hashes(data: npt.ArrayLike) -> npt.NDArray[np.uint64]:
    """A 64-bit hash of the bytes of every row of a float32 matrix: equal rows
    hash equally; two different rows share a hash with a probability of about
    2**-64 (confirm a match by comparing the rows)."""
    return _utils.row_hashes(signals(data, "row_hashes"))


def __dir__() -> list[str]:
    return list(__all__)
