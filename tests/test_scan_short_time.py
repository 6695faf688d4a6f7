"""Short-time spectra of a scan's A-scans (_compute_stft, psd, power_spectrogram)
against SciPy with the same periodic Hann window, no detrending and no boundary
extension or padding."""

import re

import numpy as np
import pytest
import scipy.signal as signal

from vekbase import _vekbase as vb
from conftest import close, mismatch
from synthetic import tone_bursts

VEKHeader, VEKScan = vb.VEKHeader, vb.VEKScan

F32 = "numpy.typing.NDArray[numpy.float32]"
RATE = 250.0  # MHz
TZERO = 1500  # ns


def echoes(rows, scanlen, seed=3):
    """int8 A-scans: a tone burst at a random depth on noise and an offset."""
    x = tone_bursts(rows, scanlen, seed, amplitude=100.0, width=8.0, cycles=0.09, noise=6.0, offset=5.0)
    return np.clip(np.rint(x), -128, 127).astype(np.int8)


def make_scan(nlines, cols, scanlen, seed=3):
    data = echoes(nlines * cols, scanlen, seed)
    return VEKScan.from_data(data, VEKHeader(cols, nlines, scanlen, RATE, TZERO, 1.0)), data


def scipy_kwargs(nperseg, noverlap):
    return dict(fs=RATE * 1e6, window=signal.get_window("hann", nperseg), nperseg=nperseg, noverlap=noverlap,
                detrend=False, axis=-1)


# Grids of 6 signals (the calling thread), 24 (parallel) and 300 (two blocks of rows).
GRIDS = [(2, 3), (4, 6), (15, 20)]
# (scanlen, nperseg, noverlap): defaults, odd segment, one frame, step of one, no overlap.
LAYOUTS = [(1000, 256, 128), (700, 255, 100), (256, 256, 0), (300, 64, 63), (513, 32, 0)]


@pytest.fixture(params=GRIDS, ids=[f"{a}x{b}" for a, b in GRIDS])
def grid(request):
    return request.param


@pytest.mark.parametrize("scanlen, nperseg, noverlap", LAYOUTS)
def test_stft_matches_scipy(grid, scanlen, nperseg, noverlap):
    scan, data = make_scan(*grid, scanlen)
    freqs, time, zxx = scan._compute_stft(nperseg, noverlap)
    f, t, z = signal.stft(data.astype(np.float32), boundary=None, padded=False, **scipy_kwargs(nperseg, noverlap))
    assert zxx.dtype == np.complex64 and zxx.shape == z.shape == (data.shape[0], nperseg // 2 + 1, t.size)
    assert freqs.dtype == time.dtype == np.float32
    close(zxx, z)
    np.testing.assert_allclose(freqs, f, rtol=1e-7)
    np.testing.assert_allclose(time, t + TZERO * 1e-9, rtol=1e-7)


@pytest.mark.parametrize("scanlen, nperseg, noverlap", LAYOUTS)
def test_psd_matches_scipy_welch(grid, scanlen, nperseg, noverlap):
    scan, data = make_scan(*grid, scanlen)
    freqs, psd = scan.psd(nperseg, noverlap)
    f, p = signal.welch(data.astype(np.float32), **scipy_kwargs(nperseg, noverlap))
    assert psd.dtype == np.float32 and psd.shape == p.shape
    close(psd, p)
    np.testing.assert_allclose(freqs, f, rtol=1e-7)


@pytest.mark.parametrize("scanlen, nperseg, noverlap", LAYOUTS)
def test_power_spectrogram_matches_scipy(grid, scanlen, nperseg, noverlap):
    scan, data = make_scan(*grid, scanlen)
    freqs, time, sxx = scan.power_spectrogram(nperseg, noverlap)
    f, t, s = signal.spectrogram(data.astype(np.float32), **scipy_kwargs(nperseg, noverlap))
    assert sxx.dtype == np.float32 and sxx.shape == s.shape
    close(sxx, s)
    np.testing.assert_allclose(freqs, f, rtol=1e-7)
    np.testing.assert_allclose(time, t, rtol=1e-7)


def test_defaults_and_axes():
    scan, _ = make_scan(2, 2, 1000)
    freqs, time, zxx = scan._compute_stft()
    assert zxx.shape == (4, 129, 6) and freqs.shape == (129,)
    dt = 1e-6 / RATE
    np.testing.assert_allclose(time, (np.arange(6) * 128 + 128) * dt + TZERO * 1e-9, rtol=1e-6)
    np.testing.assert_allclose(scan.power_spectrogram()[1], (np.arange(6) * 128 + 128) * dt, rtol=1e-6)
    assert scan.psd()[1].shape == (4, 129)
    # an odd segment's centres fall between samples
    assert scan.power_spectrogram(255, 100)[1][0] == pytest.approx(127.5 * dt, rel=1e-6)
    # one frame: its centre
    assert scan.power_spectrogram(1000, 0)[1].tolist() == pytest.approx([500 * dt], rel=1e-6)


def test_constant_signal_has_the_window_leakage_only():
    c, n = 7, 256
    data = np.full((2, 512), c, np.int8)
    scan = VEKScan.from_data(data, VEKHeader(2, 1, 512, RATE, 0, 1.0))
    _, psd = scan.psd(n, 128)
    w = signal.get_window("hann", n)
    fs = RATE * 1e6
    s2 = np.sum(w * w)
    np.testing.assert_allclose(psd[:, 0], c * c * w.sum() ** 2 / (fs * s2), rtol=1e-6)
    np.testing.assert_allclose(psd[:, 1], 2 * c * c * (n / 4) ** 2 / (fs * s2), rtol=1e-6)
    assert np.max(np.abs(psd[:, 2:])) < 1e-6 * psd[0, 0]


def test_rows_do_not_depend_on_their_block():
    scan, data = make_scan(15, 20, 128)
    full = scan.power_spectrogram(32, 16)[2]
    single = VEKScan.from_data(data[257:258], VEKHeader(1, 1, 128, RATE, TZERO, 1.0)).power_spectrogram(32, 16)[2]
    np.testing.assert_array_equal(full[257:258], single)


@pytest.mark.parametrize("method, name", [("_compute_stft", "stft"), ("psd", "welch_psd"),
                                          ("power_spectrogram", "spectrogram_psd")])
@pytest.mark.parametrize("nperseg, noverlap, problem", [
    (256, 256, "invalid nperseg/noverlap"),
    (0, 0, "invalid nperseg/noverlap"),
    (64, 200, "invalid nperseg/noverlap"),
    (400, 400, "invalid nperseg/noverlap"),  # checked before the length
    (301, 100, "nperseg cannot be greater than the length of the signals."),
])
def test_parameter_errors(method, name, nperseg, noverlap, problem):
    scan, data = make_scan(2, 2, 300)
    before = data.copy()
    with pytest.raises(ValueError, match=re.escape(f"{name}: {problem}")):
        getattr(scan, method)(nperseg, noverlap)
    np.testing.assert_array_equal(scan.data, before)


@pytest.mark.parametrize("method", ["_compute_stft", "psd", "power_spectrogram"])
def test_negative_sizes_fail_conversion_and_data_stays(method):
    scan, data = make_scan(3, 3, 300)
    with pytest.raises(TypeError, match=mismatch(method)):
        getattr(scan, method)(-1, 0)
    with pytest.raises(TypeError, match=mismatch(method)):
        getattr(scan, method)(nperseg=64, noverlap=-2)
    getattr(scan, method)(nperseg=64, noverlap=32)
    np.testing.assert_array_equal(scan.data, data)


@pytest.mark.parametrize("method", ["_compute_stft", "psd", "power_spectrogram"])
def test_deferred_scan_loads_on_first_use(tmp_path, method):
    scan, data = make_scan(3, 4, 300)
    path = str(tmp_path / "s.h5vek")
    scan.to_h5vek(path)
    lazy = VEKScan(path, mmap=True)
    ours = getattr(lazy, method)(64, 32)
    ref = getattr(scan, method)(64, 32)
    for a, b in zip(ours, ref):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(lazy.data, data)


@pytest.mark.parametrize(
    "method, signature, first",
    [
        ("_compute_stft",
         "_compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
         f"tuple[{F32}, {F32}, numpy.typing.NDArray[numpy.complex64]]",
         "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan."),
        ("psd", f"psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[{F32}, {F32}]",
         "Power spectral density of every A-scan via Welch's method."),
        ("power_spectrogram",
         f"power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> tuple[{F32}, {F32}, {F32}]",
         "Compute the power spectrogram of every A-scan."),
    ],
)
def test_signatures_and_docstrings(method, signature, first):
    doc = getattr(VEKScan, method).__doc__
    assert doc.startswith(signature + "\n\n" + first)
    assert "Samples per segment." in doc and "Samples of overlap between segments." in doc
    if method == "power_spectrogram":
        assert "Uses the same window and segment parameters as the STFT." in doc
