"""One scan: C-scan images, normalised data, grid and time-axis operations, spectra."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
import scipy.signal

from data import SCAN_SHAPE, bench_scan
from harness import Case, workload


@workload("scan.image absmax 20000x2048", target=4.0, reference="numpy abs(int16).max")
def _image_absmax() -> Case:
    s, d = bench_scan()
    shape = SCAN_SHAPE[:2]
    return Case(ours=lambda: s.image("absmax"),
                reference=lambda: np.minimum(np.abs(d.astype(np.int16)).max(1), 127).astype(np.int8).reshape(shape))


@workload("scan.image power 20000x2048", target=4.0, reference="numpy einsum float32")
def _image_power() -> Case:
    s, d = bench_scan()
    shape = SCAN_SHAPE[:2]

    def reference():
        f = d.astype(np.float32)
        return np.einsum("ij,ij->i", f, f).reshape(shape)

    return Case(ours=lambda: s.image("power"), reference=reference)


@workload("scan.image max 20000x2048", target=3.0, reference="numpy max")
def _image_max() -> Case:
    s, d = bench_scan()
    shape = SCAN_SHAPE[:2]
    return Case(ours=lambda: s.image("max"), reference=lambda: d.max(1).reshape(shape))


@workload("scan.normalized_data 20000x2048", target=2.0, reference="numpy astype/128")
def _normalized() -> Case:
    s, d = bench_scan()
    return Case(ours=lambda: s.normalized_data(), reference=lambda: d.astype(np.float32) / 128)


@workload("scan._rotate(90) 20000x2048", target=1.0, reference="numpy rot90 + ascontiguousarray")
def _rotate() -> Case:
    s, d = bench_scan()
    cube = d.reshape(SCAN_SHAPE)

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


# The copying forms build their matrix straight from the scan's rows, in one pass.
@workload("scan._rotated(90) 20000x2048", target=1.0, reference="numpy rot90 + ascontiguousarray")
def _rotated() -> Case:
    s, d = bench_scan()
    cube = d.reshape(SCAN_SHAPE)
    return Case(ours=lambda: s._rotated(90).data,
                reference=lambda: np.ascontiguousarray(np.rot90(cube, -1)).reshape(-1, cube.shape[2]))


@workload("scan._mirrored('x') 20000x2048", target=1.0, reference="numpy [:, ::-1] + ascontiguousarray")
def _mirrored() -> Case:
    s, d = bench_scan()
    cube = d.reshape(SCAN_SHAPE)
    return Case(ours=lambda: s._mirrored("x").data,
                reference=lambda: np.ascontiguousarray(cube[:, ::-1]).reshape(-1, cube.shape[2]))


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
    s, d = bench_scan()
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
    s, d = bench_scan()
    import scipy.signal

    return Case(ours=_in_place(lambda c: c._downsample(4, "decimate")), prepare_ours=lambda: (s.copy(),),
                reference=lambda: _clamp_int8(scipy.signal.decimate(d.astype(np.float64), 4, axis=1)))


@workload("scan._downsample(4, 'mean') 20000x2048", target=2.0, reference="numpy reshape + mean")
def _downsample_mean() -> Case:
    s, d = bench_scan()
    n, m = d.shape[0], d.shape[1] // 4
    return Case(ours=_in_place(lambda c: c._downsample(4, "mean")), prepare_ours=lambda: (s.copy(),),
                reference=lambda: np.trunc(d[:, : m * 4].reshape(n, m, 4).mean(2)).astype(np.int8))


@workload("scan._downsample(4, 'median') 20000x2048", target=2.0, reference="numpy reshape + median")
def _downsample_median() -> Case:
    s, d = bench_scan()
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
    s, d = bench_scan()
    return Case(ours=_in_place(lambda c: c._zgate_ip(0.2, 512)), prepare_ours=lambda: (s.copy(),),
                reference=lambda: _numpy_zgate(d, 0.2, 512))


@workload("scan._zgate_copy(0.2, 512) 20000x2048", target=2.0, reference="numpy argmax + gather")
def _zgate_copy() -> Case:
    s, d = bench_scan()
    return Case(ours=lambda: s._zgate_copy(0.2, 512).data, reference=lambda: _numpy_zgate(d, 0.2, 512))


@workload("scan._downsampled(4, 'mean') 20000x2048", target=2.0, reference="numpy reshape + mean")
def _downsampled_mean() -> Case:
    s, d = bench_scan()
    n, m = d.shape[0], d.shape[1] // 4
    return Case(ours=lambda: s._downsampled(4, "mean").data,
                reference=lambda: np.trunc(d[:, : m * 4].reshape(n, m, 4).mean(2)).astype(np.int8))
