"""Signal preprocessing on (n_signals, scanlen) float32 arrays.

Every function returns a new float32 array of the same shape as ``data``
(``gate`` keeps only its columns) and leaves ``data`` unchanged; other real
dtypes are converted to float32 first.  The numbers are the compiled module's.

Frequencies are in Hz, as is ``fs`` (a scan's ``samplerate`` is in MHz:
``fs = samplerate * 1e6``; :meth:`vekbase.Scan.preprocessed` and
:meth:`vekbase.Dataset.preprocess` take it from the header when ``fs`` is not
given).  The Butterworth filters come in two forms: ``lp`` and ``bp`` run
forward in time (causal), which delays every echo by the filter's group delay;
``lp_filtfilt`` and ``bp_filtfilt`` run forward and backward (zero phase,
``scipy.signal.sosfiltfilt``), so echoes keep their times: the form to use
before measuring when echoes arrive.

>>> import numpy as np
>>> from vekbase import preprocessing
>>> x = np.random.default_rng(0).normal(size=(4, 512)).astype(np.float32)
>>> preprocessing.bp_filtfilt(x, 15e6, 45e6, 250e6).shape
(4, 512)
"""

from __future__ import annotations

import contextlib
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

from . import _arguments as arg
from ._vekbase import preprocessing as _pre

__all__ = ["lp", "bp", "lp_filtfilt", "bp_filtfilt", "normalize", "savgol", "medfilt", "gate", "detrend",
           "envelope", "moving_average", "STRATEGIES", "NORMALIZE_MODES"]

Matrix = npt.NDArray[np.float32]

#: The preprocessing strategies of :meth:`vekbase.Dataset.preprocess` and
#: :meth:`vekbase.Scan.preprocessed`: the functions of this module by name.
STRATEGIES = ("lp", "bp", "lp_filtfilt", "bp_filtfilt", "normalize", "savgol", "medfilt", "gate", "detrend",
              "envelope", "moving_average")
#: The modes of :func:`normalize`.
NORMALIZE_MODES = ("max", "zscore", "minmax")


def signals(data: npt.ArrayLike, who: str) -> Matrix:
    """``data`` as the float32 (n_signals, scanlen) matrix the module takes."""
    if isinstance(data, (str, bytes)):
        raise TypeError(f"{who}: data takes an array of signals, not {arg.describe(data)}")
    a = np.asarray(data)
    if a.dtype.kind not in "fiub":
        raise TypeError(f"{who}: data takes real numbers (float32), not {a.dtype} values")
    if a.ndim != 2:
        hint = "; for one signal x pass x[None, :]" if a.ndim == 1 else ""
        raise ValueError(f"{who}: data takes signals of shape (n_signals, scanlen), not an array of shape "
                         f"{a.shape}{hint}")
    return np.ascontiguousarray(a, dtype=np.float32)


def _hz(value: object, name: str, who: str) -> float:
    return arg.number(value, f"{who}: {name}", "a frequency in Hz")


def lp(data: npt.ArrayLike, cutoff: float, fs: float) -> Matrix:
    """Third-order Butterworth low-pass, run forward in time from rest (causal:
    echoes come out delayed).

    Parameters
    ----------
    data : array_like
        Signals of shape (n_signals, scanlen).
    cutoff : float
        Cutoff frequency in Hz (-3 dB), 0 < cutoff < fs / 2.
    fs : float
        Sampling rate in Hz.
    """
    return _pre.lp(signals(data, "lp"), _hz(cutoff, "cutoff", "lp"), _hz(fs, "fs", "lp"))


def bp(data: npt.ArrayLike, cutoff_low: float, cutoff_high: float, fs: float) -> Matrix:
    """Sixth-order Butterworth band-pass (third-order prototype), run forward
    in time from rest (causal: echoes come out delayed, their envelopes by
    about 24 ns for a 15-45 MHz band; :func:`bp_filtfilt` keeps them in place).

    Parameters
    ----------
    data : array_like
        Signals of shape (n_signals, scanlen).
    cutoff_low, cutoff_high : float
        Band edges in Hz (-3 dB), 0 < cutoff_low < cutoff_high < fs / 2.
    fs : float
        Sampling rate in Hz.
    """
    return _pre.bp(signals(data, "bp"), _hz(cutoff_low, "cutoff_low", "bp"), _hz(cutoff_high, "cutoff_high", "bp"),
                   _hz(fs, "fs", "bp"))


def lp_filtfilt(data: npt.ArrayLike, cutoff: float, fs: float) -> Matrix:
    """The low-pass of :func:`lp` run forward and backward (zero phase): as
    ``scipy.signal.sosfiltfilt(scipy.signal.butter(3, cutoff, fs=fs,
    output='sos'), data)``, with its default odd extension of 12 samples at
    each end.  Echoes keep their times; the response is that of :func:`lp`
    squared (-6 dB at ``cutoff``).

    Parameters
    ----------
    data : array_like
        Signals of shape (n_signals, scanlen), scanlen above 12.
    cutoff : float
        Cutoff frequency in Hz, 0 < cutoff < fs / 2.
    fs : float
        Sampling rate in Hz.
    """
    return _pre._lp_filtfilt(signals(data, "lp_filtfilt"), _hz(cutoff, "cutoff", "lp_filtfilt"),
                            _hz(fs, "fs", "lp_filtfilt"))


def bp_filtfilt(data: npt.ArrayLike, cutoff_low: float, cutoff_high: float, fs: float) -> Matrix:
    """The band-pass of :func:`bp` run forward and backward (zero phase): as
    ``scipy.signal.sosfiltfilt(scipy.signal.butter(3, [cutoff_low,
    cutoff_high], btype='band', fs=fs, output='sos'), data)``, with its
    default odd extension of 21 samples at each end.  Echoes keep their
    times; the response is that of :func:`bp` squared (-6 dB at the edges).

    Parameters
    ----------
    data : array_like
        Signals of shape (n_signals, scanlen), scanlen above 21.
    cutoff_low, cutoff_high : float
        Band edges in Hz, 0 < cutoff_low < cutoff_high < fs / 2.
    fs : float
        Sampling rate in Hz.
    """
    who = "bp_filtfilt"
    return _pre._bp_filtfilt(signals(data, who), _hz(cutoff_low, "cutoff_low", who),
                            _hz(cutoff_high, "cutoff_high", who), _hz(fs, "fs", who))


def normalize(data: npt.ArrayLike, mode: str = "minmax") -> Matrix:
    """Each signal scaled: 'max' (divided by its largest magnitude), 'zscore'
    (mean removed, divided by the population standard deviation) or 'minmax'
    (onto [0, 1])."""
    return _pre.normalize(signals(data, "normalize"),
                          arg.text(mode, "normalize: mode", "a normalisation mode", NORMALIZE_MODES))


def _size(value: object, name: str, who: str, what: str) -> int:
    return arg.integer(value, f"{who}: {name}", what, minimum=0)


def savgol(data: npt.ArrayLike, window_length: int = 5, polyorder: int = 2) -> Matrix:
    """Savitzky-Golay smoothing with an odd ``window_length`` (samples) and a
    polynomial of order ``polyorder``; the ends by a fit to the first or last
    window (SciPy's 'interp' mode)."""
    return _pre.savgol(signals(data, "savgol"), _size(window_length, "window_length", "savgol", "samples"),
                       _size(polyorder, "polyorder", "savgol", "a polynomial order"))


def medfilt(data: npt.ArrayLike, kernel_size: int = 3) -> Matrix:
    """Median filter with an odd ``kernel_size`` (samples); the signal is
    mirrored about its end samples."""
    return _pre.medfilt(signals(data, "medfilt"), _size(kernel_size, "kernel_size", "medfilt", "samples"))


def gate(data: npt.ArrayLike, start: int = 0, end: int = 0) -> Matrix:
    """Samples ``start`` to ``end - 1`` of every signal (sample indices; ``end``
    0 means to the last sample)."""
    return _pre.gate(signals(data, "gate"), _size(start, "start", "gate", "a sample index"),
                     _size(end, "end", "gate", "a sample index"))


def detrend(data: npt.ArrayLike) -> Matrix:
    """Each signal minus its least-squares line."""
    return _pre.detrend(signals(data, "detrend"))


def envelope(data: npt.ArrayLike) -> Matrix:
    """The Hilbert envelope of each signal (magnitude of the analytic signal)."""
    return _pre.envelope(signals(data, "envelope"))


def moving_average(data: npt.ArrayLike, window: int = 5) -> Matrix:
    """Moving average over ``window`` samples (samples outside the signal
    count as zeros; a signal shorter than the window is returned unchanged)."""
    return _pre.moving_average(signals(data, "moving_average"), _size(window, "window", "moving_average", "samples"))


# --- strategies: one function by name, with the parameters it reads ----------------------

_STRATEGY_PARAMETERS: dict[str, tuple[str, ...]] = {
    "lp": ("cutoff", "fs"), "lp_filtfilt": ("cutoff", "fs"),
    "bp": ("cutoff_low", "cutoff_high", "fs"), "bp_filtfilt": ("cutoff_low", "cutoff_high", "fs"),
    "normalize": ("mode",), "savgol": ("window_length", "polyorder"), "medfilt": ("kernel_size",),
    "gate": ("start", "end"), "detrend": (), "envelope": (), "moving_average": ("window",),
}


_STRATEGY_FUNCTIONS: dict[str, Callable[..., Matrix]] = {
    "lp": lp, "lp_filtfilt": lp_filtfilt, "bp": bp, "bp_filtfilt": bp_filtfilt, "normalize": normalize,
    "savgol": savgol, "medfilt": medfilt, "gate": gate, "detrend": detrend, "envelope": envelope,
    "moving_average": moving_average,
}


def strategy(name: str, parameters: dict[str, Any], default_fs: Callable[[], float]
             ) -> tuple[Callable[[Matrix], Matrix], dict[str, Any]]:
    """The function of the strategy ``name`` and the parameters it reads, taken
    from ``parameters`` (which may hold others), checked before any signal is
    touched; ``fs`` None becomes ``default_fs()`` (Hz, from the caller's
    header)."""
    arg.text(name, "preprocess() strategy", "a preprocessing strategy", STRATEGIES)
    function = _STRATEGY_FUNCTIONS[name]
    used = {p: parameters[p] for p in _STRATEGY_PARAMETERS[name]}
    if "fs" in used and used["fs"] is None:
        used["fs"] = default_fs()
    # The strategy's own function checks the types, here on no signals at all;
    # values are judged against the real signals when it runs.
    with contextlib.suppress(ValueError):
        function(np.zeros((0, 1), np.float32), **used)
    return (lambda x: function(x, **used)), used


def __dir__() -> list[str]:
    return list(__all__)
