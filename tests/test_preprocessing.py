"""The preprocessing submodule: filters, smoothing, shaping and normalisation of
(n_signals, scanlen) float32 matrices, checked against SciPy/NumPy."""

import re

import numpy as np
import pytest
import scipy.ndimage as ndimage
import scipy.signal as signal

from vekbase import _vekbase as vb
from conftest import awkward_cases, close, mismatch
from synthetic import float_echoes as echoes

pre = vb.preprocessing

F32 = "numpy.typing.NDArray[numpy.float32]"
EMPTY_ROWS = "preprocessing: empty signal rows"
LP_RANGE = "butter_lowpass: cutoff must be in (0, fs/2)"
BP_RANGE = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"


# Few rows run on the calling thread, more than 8 in parallel.
@pytest.fixture(params=[3, 21], ids=["3 rows", "21 rows"])
def data(request):
    return echoes(request.param)


# The comparisons with SciPy run on the awkward shapes (conftest.py).
@pytest.fixture
def awkward(awkward_shape):
    return echoes(*awkward_shape)


# --------------------------------------------------------------------------
# module surface


def test_module_docstring_and_registration_order():
    assert pre.__doc__ == (
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data``."
    )
    names = [k for k in vars(pre) if not k.startswith("_")]
    assert names == ["lp", "bp", "normalize", "savgol", "medfilt", "gate", "detrend", "envelope",
                     "moving_average"]


@pytest.mark.parametrize(
    "name, signature, first",
    [
        ("lp", f"lp(data: {F32}, cutoff: float, fs: float) -> {F32}", "Butterworth low-pass filter."),
        ("bp", f"bp(data: {F32}, cutoff_low: float, cutoff_high: float, fs: float) -> {F32}",
         "Butterworth band-pass filter."),
        ("normalize", f"normalize(data: {F32}, mode: str = 'minmax') -> {F32}",
         "Normalize each signal with 'max', 'zscore' or 'minmax'."),
        ("savgol", f"savgol(data: {F32}, window_length: int = 5, polyorder: int = 2) -> {F32}",
         "Savitzky-Golay smoothing filter."),
        ("medfilt", f"medfilt(data: {F32}, kernel_size: int = 3) -> {F32}", "Median filter with an odd kernel size."),
        ("gate", f"gate(data: {F32}, start: int = 0, end: int = 0) -> {F32}",
         "Keep samples ``start..end`` of every signal (in place)."),
        ("detrend", f"detrend(data: {F32}) -> {F32}", "Remove a linear trend from every signal."),
        ("envelope", f"envelope(data: {F32}) -> {F32}", "Hilbert envelope of every signal."),
        ("moving_average", f"moving_average(data: {F32}, window: int = 5) -> {F32}",
         "Moving-average smoothing with the given window size."),
    ],
)
def test_signatures_and_docstrings(name, signature, first):
    doc = getattr(pre, name).__doc__
    assert doc.startswith(signature + "\n\n" + first)
    assert "Signals of shape (n_signals, scanlen)." in doc


@pytest.mark.parametrize(
    "name, text",
    [("lp", "Cutoff frequency in Hz."), ("lp", "Sampling rate in Hz."), ("bp", "Lower cutoff frequency in Hz."),
     ("bp", "Upper cutoff frequency in Hz."), ("savgol", "Odd window length."), ("savgol", "Polynomial order."),
     ("medfilt", "Odd kernel size."), ("gate", "First sample to keep."),
     ("gate", "Last sample to keep (exclusive); 0 means the full scan length."),
     ("moving_average", "Window size in samples.")],
)
def test_parameter_documentation(name, text):
    assert text in getattr(pre, name).__doc__


ALL_CALLS = {
    "lp": lambda x: pre.lp(x, 20.0, 250.0),
    "bp": lambda x: pre.bp(x, 10.0, 40.0, 250.0),
    "normalize": lambda x: pre.normalize(x, "zscore"),
    "savgol": lambda x: pre.savgol(x, 11, 3),
    "medfilt": lambda x: pre.medfilt(x, 5),
    "gate": lambda x: pre.gate(x, 3, 50),
    "detrend": lambda x: pre.detrend(x),
    "envelope": lambda x: pre.envelope(x),
    "moving_average": lambda x: pre.moving_average(x, 4),
}


@pytest.mark.parametrize("name", ALL_CALLS)
def test_inputs_unchanged_and_results_fresh(name, data):
    before = data.copy()
    out = ALL_CALLS[name](data)
    np.testing.assert_array_equal(data, before)
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert not np.shares_memory(out, data)


@pytest.mark.parametrize("name", ALL_CALLS)
def test_float64_and_strided_inputs_are_converted(name, data):
    wide = data.astype(np.float64)
    before = wide.copy()
    np.testing.assert_array_equal(ALL_CALLS[name](wide), ALL_CALLS[name](data))
    np.testing.assert_array_equal(wide, before)
    fortran = np.asfortranarray(data)
    np.testing.assert_array_equal(ALL_CALLS[name](fortran), ALL_CALLS[name](data))


@pytest.mark.parametrize("name", ALL_CALLS)
@pytest.mark.parametrize("bad", [[[1.0, 2.0, 3.0]], np.zeros(8, np.float32)], ids=["list", "1-D array"])
def test_lists_and_other_ranks_are_rejected(name, bad):
    with pytest.raises(TypeError, match=mismatch(name)):
        ALL_CALLS[name](bad)


def test_keyword_rules(data):
    np.testing.assert_array_equal(pre.lp(data=data, cutoff=20.0, fs=250.0), pre.lp(data, 20.0, 250.0))
    np.testing.assert_array_equal(pre.gate(data=data, start=2, end=9), pre.gate(data, 2, 9))
    # detrend and envelope take their argument by position only.
    for name in ("detrend", "envelope"):
        with pytest.raises(TypeError, match=mismatch(name)):
            getattr(pre, name)(data=data)
    with pytest.raises(TypeError, match=mismatch("savgol")):
        pre.savgol(data, window_length=-1)
    with pytest.raises(TypeError, match=mismatch("medfilt")):
        pre.medfilt(data, kernel_size=-3)


# --------------------------------------------------------------------------
# Butterworth filters


@pytest.mark.parametrize("cutoff, fs", [(20.0, 250.0), (5e6, 100e6), (0.45, 1.0)])
def test_lowpass_matches_scipy(awkward, cutoff, fs):
    b, a = signal.butter(3, cutoff, fs=fs)
    close(pre.lp(awkward, cutoff, fs), signal.lfilter(b, a, awkward.astype(np.float64), axis=1))


@pytest.mark.parametrize("lo, hi, fs", [(10.0, 40.0, 250.0), (2e6, 30e6, 100e6), (0.01, 0.49, 1.0)])
def test_bandpass_matches_scipy(awkward, lo, hi, fs):
    b, a = signal.butter(3, [lo, hi], btype="bandpass", fs=fs)
    close(pre.bp(awkward, lo, hi, fs), signal.lfilter(b, a, awkward.astype(np.float64), axis=1), rtol=5e-6)


def test_lowpass_at_a_quarter_of_fs_has_the_exact_coefficients():
    impulse = np.zeros((1, 64), np.float32)
    impulse[0, 0] = 1.0
    expected = signal.lfilter([1 / 6, 1 / 2, 1 / 2, 1 / 6], [1, 0, 1 / 3, 0], impulse[0].astype(np.float64))
    np.testing.assert_allclose(pre.lp(impulse, 25.0, 100.0)[0], expected, rtol=0, atol=1e-7)


def test_lowpass_starts_from_rest_and_keeps_dc():
    x = np.full((2, 300), 7.0, np.float32)
    y = pre.lp(x, 25.0, 100.0)
    assert y[0, 0] == pytest.approx(7.0 / 6, rel=1e-6)
    np.testing.assert_allclose(y[:, -50:], 7.0, rtol=1e-6)


def test_bandpass_has_unit_gain_at_its_centre():
    fs, lo, hi = 100.0, 10.0, 20.0
    w1, w2 = 2 * fs * np.tan(np.pi * lo / fs), 2 * fs * np.tan(np.pi * hi / fs)
    centre = fs / np.pi * np.arctan2(np.sqrt(w1 * w2), 2 * fs)
    t = np.arange(4000)
    x = np.cos(2 * np.pi * centre / fs * t).astype(np.float32)[None]
    y = pre.bp(x, lo, hi, fs)
    assert np.max(np.abs(y[0, -1000:])) == pytest.approx(1.0, abs=2e-3)


@pytest.mark.parametrize("cutoff", [0.0, -1.0, 125.0, 200.0, float("nan")])
def test_lowpass_rejects_cutoffs_outside_the_band(data, cutoff):
    with pytest.raises(ValueError, match=re.escape(LP_RANGE)):
        pre.lp(data, cutoff, 250.0)


@pytest.mark.parametrize("lo, hi", [(0.0, 40.0), (-5.0, 40.0), (40.0, 40.0), (50.0, 40.0), (10.0, 125.0)])
def test_bandpass_rejects_cutoffs_out_of_order(data, lo, hi):
    with pytest.raises(ValueError, match=re.escape(BP_RANGE)):
        pre.bp(data, lo, hi, 250.0)


@pytest.mark.parametrize(
    "call", [lambda x: pre.lp(x, 20.0, 250.0), lambda x: pre.bp(x, 10.0, 40.0, 250.0),
             lambda x: pre.savgol(x), lambda x: pre.medfilt(x), lambda x: pre.envelope(x)],
    ids=["lp", "bp", "savgol", "medfilt", "envelope"],
)
def test_empty_rows_are_rejected_before_other_checks(call):
    with pytest.raises(ValueError, match=re.escape(EMPTY_ROWS)):
        call(np.zeros((3, 0), np.float32))


@pytest.mark.parametrize("name", ALL_CALLS)
def test_zero_signals_give_an_empty_result(name):
    out = ALL_CALLS[name](np.zeros((0, 60), np.float32))
    assert out.shape[0] == 0 and out.dtype == np.float32


# --------------------------------------------------------------------------
# Savitzky-Golay


@pytest.mark.parametrize("shape, window, order",
                         awkward_cases([(21, 3), (5, 2), (7, 0), (9, 4), (3, 1)], lambda shape, w, p: shape[1] >= w))
def test_savgol_matches_scipy_interp_mode(shape, window, order):
    x = echoes(*shape)
    ref = signal.savgol_filter(x.astype(np.float64), window, order, mode="interp", axis=1)
    close(pre.savgol(x, window, order), ref, rtol=5e-6)


@pytest.mark.parametrize("shape", awkward_cases(fits=lambda shape: shape[1] > 4))
def test_savgol_window_as_long_as_the_signal(shape):
    x = echoes(shape[0], 61) if shape[1] > 61 else echoes(*shape)
    n = x.shape[1] - 1 + x.shape[1] % 2  # the longest odd window
    ref = signal.savgol_filter(x.astype(np.float64), n, 4, mode="interp", axis=1)
    close(pre.savgol(x, n, 4), ref, rtol=5e-6)


def test_savgol_interior_weights_and_identity():
    impulse = np.zeros((1, 21), np.float32)
    impulse[0, 10] = 35.0
    np.testing.assert_allclose(pre.savgol(impulse, 5, 2)[0, 8:13], [-3, 12, 17, 12, -3], atol=1e-5)
    x = echoes(4, 50)
    np.testing.assert_array_equal(pre.savgol(x, 1, 0), x)


@pytest.mark.parametrize("window, order", [(5, 2), (6, 2), (8, 3)])
def test_savgol_reproduces_polynomials_of_its_order_everywhere(window, order):
    t = np.arange(40, dtype=np.float64)
    poly = 0.5 + 0.3 * t - 0.02 * t**2 + (0.0004 * t**3 if order >= 3 else 0)
    x = np.vstack([poly, -poly]).astype(np.float32)
    np.testing.assert_allclose(pre.savgol(x, window, order), x, rtol=0, atol=1e-4)


@pytest.mark.parametrize(
    "shape, window, order, message",
    [((3, 10), 11, 2, "If mode is 'interp', window_length must be less than or equal to the size of x."),
     ((3, 10), 5, 5, "polyorder must be less than window_length."),
     ((3, 10), 0, 0, "polyorder must be less than window_length."),
     ((3, 0), 5, 2, EMPTY_ROWS)],
)
def test_savgol_errors(shape, window, order, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        pre.savgol(np.ones(shape, np.float32), window, order)


# --------------------------------------------------------------------------
# median


@pytest.mark.parametrize("kernel", [3, 5, 7, 9, 11, 25])
def test_medfilt_matches_ndimage_mirror(awkward, kernel):
    ref = ndimage.median_filter(awkward, size=(1, kernel), mode="mirror")
    np.testing.assert_array_equal(pre.medfilt(awkward, kernel), ref)


def test_medfilt_mirrors_the_ends():
    np.testing.assert_array_equal(pre.medfilt(np.array([[1, 5, 2]], np.float32), 3), [[5, 2, 5]])
    x = echoes(2, 30)
    np.testing.assert_array_equal(pre.medfilt(x, 1), x)


@pytest.mark.parametrize("n, kernel", [(1, 3), (1, 9), (2, 5), (3, 7), (5, 31)])
def test_medfilt_kernels_longer_than_the_mirrored_row_reflect_again(n, kernel):
    # The reflection is repeated (period 2n - 2), as ndimage's 'mirror' mode does.
    x = echoes(3, n, seed=n)
    ref = ndimage.median_filter(x, size=(1, kernel), mode="mirror")
    np.testing.assert_array_equal(pre.medfilt(x, kernel), ref)


def test_medfilt_sorts_nan_last():
    x = np.array([[1.0, np.nan, 2.0, 3.0, 0.5]], np.float32)
    # windows (mirrored): [nan 1 nan] [1 nan 2] [nan 2 3] [2 3 .5] [3 .5 3]
    np.testing.assert_array_equal(pre.medfilt(x, 3), [[np.nan, 2.0, 3.0, 2.0, 3.0]])


@pytest.mark.parametrize("kernel", [0, 2, 4])
def test_medfilt_rejects_even_kernels(kernel):
    with pytest.raises(ValueError, match=re.escape("kernel_size must be odd")):
        pre.medfilt(np.zeros((2, 5), np.float32), kernel)
    with pytest.raises(ValueError, match=re.escape("kernel_size must be odd")):
        pre.medfilt(np.zeros((2, 0), np.float32), kernel)


# --------------------------------------------------------------------------
# moving average, detrend, envelope


@pytest.mark.parametrize("shape, window", awkward_cases([(1,), (3,), (5,), (9,)], lambda shape, w: shape[1] >= w))
def test_moving_average_matches_uniform_filter(shape, window):
    x = echoes(*shape)
    ref = ndimage.uniform_filter1d(x.astype(np.float64), window, axis=1, mode="constant")
    close(pre.moving_average(x, window), ref)


@pytest.mark.parametrize("shape, window", awkward_cases([(2,), (4,), (10,)], lambda shape, w: shape[1] >= w))
def test_moving_average_even_window_reaches_further_right(shape, window):
    x = echoes(*shape)
    ref = ndimage.uniform_filter1d(x.astype(np.float64), window, axis=1, mode="constant", origin=-1)
    close(pre.moving_average(x, window), ref)


def test_moving_average_small_cases():
    x = np.array([[3, 3, 3]], np.float32)
    np.testing.assert_allclose(pre.moving_average(x, 3), [[2, 3, 2]], rtol=1e-6)
    np.testing.assert_array_equal(pre.moving_average(x, 4), x)
    np.testing.assert_array_equal(pre.moving_average(x, 0), np.zeros((1, 3)))


def test_detrend_matches_scipy(awkward):
    # Two samples leave residuals of zero, or of SciPy's rounding: the signal sets the scale.
    close(pre.detrend(awkward), signal.detrend(awkward.astype(np.float64), axis=1), rtol=4e-6,
          scale=float(np.max(np.abs(awkward))))


def test_detrend_small_cases():
    line = (3.0 + 0.25 * np.arange(50, dtype=np.float32))[None]
    np.testing.assert_allclose(pre.detrend(line), 0.0, atol=1e-5)
    one = np.array([[4.5], [-2.0]], np.float32)
    np.testing.assert_array_equal(pre.detrend(one), one)
    assert pre.detrend(np.zeros((4, 0), np.float32)).shape == (4, 0)


@pytest.mark.parametrize("rows, scanlen", [(3, 400), (21, 400), (3, 256)])
def test_envelope_matches_scipy_hilbert(rows, scanlen):
    x = echoes(rows, scanlen)
    close(pre.envelope(x), np.abs(signal.hilbert(x.astype(np.float64), axis=1)))


def test_envelope_matches_scipy_hilbert_on_awkward_shapes(awkward):
    close(pre.envelope(awkward), np.abs(signal.hilbert(awkward.astype(np.float64), axis=1)))


def test_envelope_small_cases():
    t = np.arange(64)
    x = np.cos(2 * np.pi * 4 * t / 64).astype(np.float32)[None]
    np.testing.assert_allclose(pre.envelope(x), 1.0, atol=1e-6)
    np.testing.assert_array_equal(pre.envelope(np.array([[-3.5], [2.0]], np.float32)), [[3.5], [2.0]])


# --------------------------------------------------------------------------
# normalize, gate


def test_normalize_matches_numpy(awkward):
    x = awkward.astype(np.float64)
    close(pre.normalize(awkward, "max"), x / np.max(np.abs(x), axis=1, keepdims=True))
    close(pre.normalize(awkward, "zscore"), (x - x.mean(1, keepdims=True)) / x.std(1, keepdims=True))
    lo, hi = x.min(1, keepdims=True), x.max(1, keepdims=True)
    close(pre.normalize(awkward, "minmax"), (x - lo) / (hi - lo))
    np.testing.assert_array_equal(pre.normalize(awkward), pre.normalize(awkward, "minmax"))


def test_normalize_small_cases():
    np.testing.assert_array_equal(pre.normalize(np.array([[-4, 2]], np.float32), "max"), [[-1, 0.5]])
    const = np.full((2, 6), 3.0, np.float32)
    np.testing.assert_array_equal(pre.normalize(const, "minmax"), np.zeros((2, 6)))
    np.testing.assert_array_equal(pre.normalize(const, "zscore"), np.zeros((2, 6)))
    np.testing.assert_array_equal(pre.normalize(np.zeros((2, 6), np.float32), "max"), np.zeros((2, 6)))
    np.testing.assert_array_equal(pre.normalize(np.array([[5.0]], np.float32), "minmax"), [[0.0]])
    assert pre.normalize(np.zeros((3, 0), np.float32), "max").shape == (3, 0)


@pytest.mark.parametrize("mode", ["Max", "MINMAX", "z-score", ""])
def test_normalize_rejects_unknown_modes(mode):
    with pytest.raises(ValueError, match=re.escape("Unknown normalization mode: " + mode)):
        pre.normalize(np.zeros((0, 0), np.float32), mode)


def test_gate_cuts_every_signal(data):
    np.testing.assert_array_equal(pre.gate(data, 2), data[:, 2:])
    np.testing.assert_array_equal(pre.gate(data, 7, 19), data[:, 7:19])
    np.testing.assert_array_equal(pre.gate(data), data)


@pytest.mark.parametrize("start, end", [(5, 5), (0, 11), (6, 3), (10, 0), (11, 12)])
def test_gate_rejects_bad_ranges(start, end):
    shown = 10 if end == 0 else end
    message = f"Invalid gate range [{start}:{shown}] for signal length 10."
    with pytest.raises(ValueError, match=re.escape(message)):
        pre.gate(np.zeros((2, 10), np.float32), start, end)
