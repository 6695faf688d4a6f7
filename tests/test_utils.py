"""The utils submodule: kurtosis, time axis, magnitude spectrum and the spectral
features of PSD matrices, checked against SciPy/NumPy."""

import re

import numpy as np
import pytest
import scipy.signal as signal
import scipy.stats as stats

from vekbase import _vekbase as vb
from conftest import mismatch
from synthetic import tone_bursts

utils = vb.utils

F32 = "numpy.typing.NDArray[numpy.float32]"
F64 = "numpy.typing.NDArray[numpy.float64]"


def signals(rows, scanlen=512, seed=11):
    return tone_bursts(rows, scanlen, seed, amplitude=80.0, width=5.0, cycles=0.12, noise=3.0, offset=0.0).astype(
        np.float32)


@pytest.fixture(params=[3, 21], ids=["3 rows", "21 rows"])
def rows(request):
    return request.param


@pytest.fixture
def data(rows):
    return signals(rows)


def welch_spectra(rows, bins):
    """Welch PSDs of `bins` frequencies of realistic signals (the last three silent
    when there are more than 8) and their frequencies."""
    nperseg = 2 * (bins - 1)
    x = signals(rows, max(512, 4 * nperseg)).astype(np.float64)
    freqs, psd = signal.welch(x, fs=250e6, window=signal.get_window("hann", nperseg), nperseg=nperseg,
                              noverlap=nperseg // 2, detrend=False, axis=1)
    if bins > 8:
        psd[:, -3:] = 0.0
    return freqs.astype(np.float32), psd.astype(np.float32)


@pytest.fixture
def spectra(rows):
    return welch_spectra(rows, 33)


# The comparisons with SciPy and NumPy run on the awkward shapes (conftest.py).
@pytest.fixture
def awkward(awkward_shape):
    return signals(*awkward_shape)


# --------------------------------------------------------------------------
# module surface


def test_module_docstring_and_registration_order():
    assert utils.__doc__ == "Utility functions for signal analysis."
    names = [k for k in vars(utils) if not k.startswith("_")]
    # The specified functions in their order; functions added later follow them.
    assert names[:7] == ["kurt", "time_index", "fft_spec", "spectral_entropy", "spectral_flatness",
                         "spectral_centroid", "spectral_energy_ratio"]
    assert names[7:] == ["row_hashes"]


@pytest.mark.parametrize(
    "name, signature, first",
    [
        ("kurt", f"kurt(data: {F32}) -> {F64}", "Kurtosis of each signal (rows of ``data``)."),
        ("time_index", f"time_index(tzero: float, delta_t: float, num: int) -> {F64}",
         "Time axis ``tzero + i * delta_t`` for ``num`` samples."),
        ("fft_spec", f"fft_spec(scan: {F32}, d: float = 1.0) -> tuple[{F64}, {F64}]",
         "Magnitude spectrum and frequencies of a single signal."),
        ("spectral_entropy", f"spectral_entropy(psd: {F32}, base: float = 2.0) -> {F64}",
         "Spectral entropy per row of a PSD matrix."),
        ("spectral_flatness", f"spectral_flatness(psd: {F32}) -> {F64}",
         "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix."),
        ("spectral_centroid", f"spectral_centroid(freqs: {F32}, psd: {F32}) -> {F64}",
         "Weighted mean frequency per row of a PSD matrix; silent rows return 0."),
        ("spectral_energy_ratio",
         f"spectral_energy_ratio(freqs: {F32}, psd: {F32}, critical_freq: float) -> {F64}",
         "Ratio of energy below ``critical_freq`` to the total energy per row."),
    ],
)
def test_signatures_and_docstrings(name, signature, first):
    assert getattr(utils, name).__doc__.startswith(signature + "\n\n" + first)


@pytest.mark.parametrize(
    "name, text",
    [("kurt", "Pearson kurtosis (bias-corrected = False, fisher = False), matching "
              "``scipy.stats.kurtosis(..., fisher=False)``."),
     ("time_index", "Time of the first sample."), ("time_index", "Sample spacing."),
     ("time_index", "Number of samples."), ("fft_spec", "One signal."),
     ("fft_spec", "Sample spacing (inverse of the sampling rate)."),
     ("fft_spec", "The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity)."),
     ("spectral_entropy", "Normalised Shannon entropy along the last axis; silent rows return 0."),
     ("spectral_entropy", "PSD of shape (n_signals, n_freqs)."), ("spectral_entropy", "Logarithm base."),
     ("spectral_centroid", "Frequency bins (n_freqs,)."), ("spectral_energy_ratio", "Frequency bins (n_freqs,)."),
     ("spectral_energy_ratio", "Rows with zero below-critical energy return 0."),
     ("spectral_energy_ratio", "Frequency separating the two energy bands.")],
)
def test_parameter_documentation(name, text):
    assert text in getattr(utils, name).__doc__


# --------------------------------------------------------------------------
# kurtosis, time axis, magnitude spectrum


def test_kurt_matches_scipy(awkward):
    out = utils.kurt(awkward)
    assert out.dtype == np.float64 and out.shape == (awkward.shape[0],)
    np.testing.assert_allclose(out, stats.kurtosis(awkward.astype(np.float64), axis=1, fisher=False), rtol=1e-12)


def test_kurt_small_cases():
    assert utils.kurt(np.array([[1, 2, 3, 4]], np.float32))[0] == pytest.approx(1.64, rel=1e-14)
    assert np.isnan(utils.kurt(np.full((1, 9), 2.5, np.float32))[0])
    assert np.isnan(utils.kurt(np.zeros((3, 0), np.float32))).all()
    assert utils.kurt(np.zeros((0, 5), np.float32)).shape == (0,)


@pytest.mark.parametrize(
    "tzero, delta_t, num, expected",
    [(0.0, 1.0, 5, [0, 0.25, 0.5, 0.75, 1.0]), (7.0, 3.0, 1, [7.0]), (2.0, 1.0, 0, []),
     (1500.0, 8.0, 3, [1500.0, 1504.0, 1508.0])],
)
def test_time_index(tzero, delta_t, num, expected):
    out = utils.time_index(tzero, delta_t, num)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


def test_time_index_matches_linspace():
    np.testing.assert_allclose(utils.time_index(1.5e-6, 4e-6, 1001), np.linspace(1.5e-6, 5.5e-6, 1001), rtol=1e-15)
    with pytest.raises(TypeError, match=mismatch("time_index")):
        utils.time_index(0.0, 1.0, -1)


@pytest.mark.parametrize("n", [1, 2, 7, 512, 1000])
def test_fft_spec_matches_numpy(n):
    x = signals(1, n)[0]
    mag, freqs = utils.fft_spec(x, d=4e-9)
    np.testing.assert_allclose(mag, np.abs(np.fft.rfft(x.astype(np.float64))), rtol=1e-12, atol=1e-12 * n)
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(n, 4e-9), rtol=1e-15)


def test_fft_spec_small_cases():
    mag, freqs = utils.fft_spec(np.ones(4, np.float32), d=0.5)
    np.testing.assert_array_equal(mag, [4, 0, 0])
    np.testing.assert_array_equal(freqs, [0, 0.5, 1.0])
    mag, freqs = utils.fft_spec(np.zeros(0, np.float32))
    np.testing.assert_array_equal(mag, [0.0])
    assert freqs.shape == (1,) and np.isnan(freqs[0])
    with pytest.raises(TypeError, match=mismatch("fft_spec")):
        utils.fft_spec(np.ones((2, 4), np.float32))


# --------------------------------------------------------------------------
# spectral features


def numpy_entropy(psd, base=2.0):
    p = psd.astype(np.float64)
    total = p.sum(1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = p / total
        h = -np.sum(np.where(q > 0, q * np.log(np.where(q > 0, q, 1.0)), 0.0), axis=1) / np.log(base)
    return np.where(total[:, 0] == 0, 0.0, h)


def test_spectral_features_match_numpy(awkward_shape):
    freqs, psd = welch_spectra(*awkward_shape)
    p, f = psd.astype(np.float64), freqs.astype(np.float64)
    np.testing.assert_allclose(utils.spectral_entropy(psd), numpy_entropy(psd), rtol=1e-12)
    np.testing.assert_allclose(utils.spectral_entropy(psd, base=np.e), numpy_entropy(psd, np.e), rtol=1e-12)
    np.testing.assert_allclose(utils.spectral_flatness(psd), np.exp(np.log(p + 1e-10).mean(1)) / p.mean(1),
                               rtol=1e-12)
    centroid = (psd * freqs).astype(np.float64).sum(1) / p.sum(1)  # products formed in float32
    np.testing.assert_allclose(utils.spectral_centroid(freqs, psd), centroid, rtol=1e-12)
    crit = 40e6
    ratio = p[:, f >= crit].sum(1) / p[:, f < crit].sum(1)
    np.testing.assert_allclose(utils.spectral_energy_ratio(freqs, psd, crit), ratio, rtol=1e-12)


def test_spectral_features_small_cases():
    one_bin = np.array([[0, 0, 3, 0], [0, 0, 0, 0], [1, 1, 1, 1]], np.float32)
    np.testing.assert_allclose(utils.spectral_entropy(one_bin), [0, 0, 2], atol=1e-15)
    flat = utils.spectral_flatness(np.array([[2.5, 2.5, 2.5], [0, 0, 0]], np.float32))
    np.testing.assert_allclose(flat, [(2.5 + 1e-10) / 2.5, 0.0], rtol=1e-13)
    assert 0 < utils.spectral_flatness(np.array([[1, 0, 0, 0]], np.float32))[0] < 1e-6
    f3 = np.array([0, 1, 2], np.float32)
    np.testing.assert_array_equal(utils.spectral_centroid(f3, np.array([[0, 0, 5], [0, 0, 0]], np.float32)), [2, 0])
    f4 = np.array([0, 1, 2, 3], np.float32)
    ones = np.ones((1, 4), np.float32)
    assert utils.spectral_energy_ratio(f4, ones, 2.0)[0] == 1.0
    assert utils.spectral_energy_ratio(f4, ones, 0.0)[0] == 0.0
    assert utils.spectral_energy_ratio(f4, ones, 1.5)[0] == 1.0  # a bin at the critical frequency is high


def test_spectral_features_of_zero_columns():
    empty = np.zeros((4, 0), np.float32)
    none = np.zeros(0, np.float32)
    for out in (utils.spectral_entropy(empty), utils.spectral_flatness(empty),
                utils.spectral_centroid(none, empty), utils.spectral_energy_ratio(none, empty, 1.0)):
        np.testing.assert_array_equal(out, np.zeros(4))


@pytest.mark.parametrize("name", ["spectral_centroid", "spectral_energy_ratio"])
def test_frequency_length_mismatch(name):
    args = (np.array([0, 1], np.float32), np.ones((2, 3), np.float32))
    if name == "spectral_energy_ratio":
        args += (1.0,)
    with pytest.raises(ValueError, match=re.escape(f"{name}: freqs/psd length mismatch")):
        getattr(utils, name)(*args)


MATRIX_CALLS = {
    "kurt": lambda f, p: utils.kurt(p),
    "spectral_entropy": lambda f, p: utils.spectral_entropy(p),
    "spectral_flatness": lambda f, p: utils.spectral_flatness(p),
    "spectral_centroid": lambda f, p: utils.spectral_centroid(f, p),
    "spectral_energy_ratio": lambda f, p: utils.spectral_energy_ratio(f, p, 30e6),
}


@pytest.mark.parametrize("name", MATRIX_CALLS)
def test_inputs_unchanged_and_float64_converted(name, spectra):
    freqs, psd = spectra
    f0, p0 = freqs.copy(), psd.copy()
    out = MATRIX_CALLS[name](freqs, psd)
    np.testing.assert_array_equal(psd, p0)
    np.testing.assert_array_equal(freqs, f0)
    assert out.dtype == np.float64 and out.shape == (psd.shape[0],)
    np.testing.assert_array_equal(MATRIX_CALLS[name](freqs.astype(np.float64), psd.astype(np.float64)), out)


@pytest.mark.parametrize("name", MATRIX_CALLS)
def test_lists_are_rejected(name):
    with pytest.raises(TypeError, match=mismatch(name)):
        MATRIX_CALLS[name](np.zeros(2, np.float32), [[1.0, 2.0]])


def test_fft_spec_input_unchanged():
    x = signals(1, 100)[0]
    before = x.copy()
    utils.fft_spec(x)
    utils.fft_spec(x.astype(np.float64))
    np.testing.assert_array_equal(x, before)
    with pytest.raises(TypeError, match=mismatch("fft_spec")):
        utils.fft_spec([1.0, 2.0])


def test_spectral_logarithms_of_unusual_bins(spectra):
    # Infinite, NaN, negative and zero bins take the careful logarithm; the other
    # rows of their group keep their values.
    freqs, psd = spectra
    odd = psd.copy()
    odd[0, 3], odd[1, 5], odd[2, 0] = np.inf, np.nan, -psd[2, 1]
    odd[3 % len(odd), :] = 0.0
    p = odd.astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        flatness = np.exp(np.log(p + 1e-10).mean(1)) / p.mean(1)
    flatness[p.mean(1) == 0] = 0.0
    np.testing.assert_allclose(utils.spectral_flatness(odd), flatness, rtol=1e-12)
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(utils.spectral_entropy(odd), numpy_entropy(odd), rtol=1e-12)
    np.testing.assert_array_equal(utils.spectral_flatness(odd)[4:], utils.spectral_flatness(psd)[4:])
    np.testing.assert_array_equal(utils.spectral_entropy(odd)[4:], utils.spectral_entropy(psd)[4:])
