"""Time-axis operations of VEKScan: time-window cuts, z-gating and downsampling."""

import re

import numpy as np
import pytest
import scipy.signal

from vekbase import _vekbase as vb
from conftest import AWKWARD_ROWS

VEKHeader, VEKLabels, VEKScan = vb.VEKHeader, vb.VEKLabels, vb.VEKScan

INVALID_MODE = "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."


def scan_of(rows, nlines=None, cols=None, samplerate=100.0, tzero=0, starts=None, labels=None):
    data = np.asarray(rows, dtype=np.int8)
    if data.ndim == 1:
        data = data[None, :]
    n = data.shape[0]
    nlines, cols = nlines or 1, cols or n
    s = VEKScan.from_data(data, VEKHeader(cols, nlines, data.shape[1], samplerate, tzero, 1.0), starts,
                          VEKLabels(labels) if labels is not None else None)
    s.path = "origin.h5vek"
    return s


def random_scan(n, scanlen, seed=0, **kw):
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen)
    first = rng.integers(10, scanlen // 2, size=n)
    x = rng.normal(0, 4, size=(n, scanlen))
    x += 100 * np.exp(-0.5 * ((t[None, :] - first[:, None]) / 2.0) ** 2) * np.cos(0.8 * (t[None, :] - first[:, None]))
    return scan_of(np.clip(np.rint(x), -128, 127), **kw)


def snapshot(s):
    return s.data.copy(), s.header.copy(), None if s.starts is None else s.starts.copy()


def assert_unchanged(s, snap):
    np.testing.assert_array_equal(s.data, snap[0])
    assert s.header == snap[1]
    if snap[2] is None:
        assert s.starts is None
    else:
        np.testing.assert_array_equal(s.starts, snap[2])


# --- time windows ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "window, samples, tzero",
    [((100, 200), (10, 20), 100), ((-50, 30), (0, 3), 0), ((0, 1e9), (0, 50), 0),
     ((105, 115), (10, 12), 100),  # 10.5 -> 10 and 11.5 -> 12: ties round to even
     ((25, 35), (2, 4), 20)],
)
def test_time_range_select(window, samples, tzero):
    s = random_scan(12, 50, labels=list(range(12)))  # 10 ns per sample, tzero 0
    r = s._time_range_select(*window)
    np.testing.assert_array_equal(r.data, s.data[:, samples[0]:samples[1]])
    assert r.scanlen == samples[1] - samples[0] and r.header.tzero == tzero
    assert r.path == "" and r.starts is None and r.labels.tolist() == list(range(12))


def test_time_range_select_in_place_and_tzero_offset():
    s = random_scan(3, 40, tzero=1000, starts=[1, 2, 3])
    expected = s.data[:, 5:25].copy()
    s._time_range_select_ip(1050, 1250)
    np.testing.assert_array_equal(s.data, expected)
    assert s.header.tzero == 1050 and s.starts is None and s.path == ""


@pytest.mark.parametrize("window, text", [((200, 100), "[200.000000, 100.000000]"),
                                          ((600, 700), "[600.000000, 700.000000]"),
                                          ((12.5, 13.0), "[12.500000, 13.000000]"),
                                          ((float("nan"), 100), "[nan, 100.000000]")])
def test_time_range_select_refuses_empty_windows(window, text):
    s = random_scan(2, 50)
    snap = snapshot(s)
    with pytest.raises(ValueError, match=re.escape(f"Invalid time range {text} ns")):
        s._time_range_select_ip(*window)
    assert_unchanged(s, snap)


# --- z-gating ------------------------------------------------------------------------------


def numpy_zgate(data, threshold, length):
    mag = np.abs(data.astype(np.int16))
    hit = mag >= threshold * 127.0
    found = hit.any(1)
    first = np.where(found, hit.argmax(1), -1)
    start = np.where(found, np.minimum(first, data.shape[1] - length), -1)
    idx = np.clip(start, 0, None)[:, None] + np.arange(length)[None, :]
    out = np.take_along_axis(data, idx, 1)
    out[~found] = 0
    return out, start


@pytest.mark.parametrize("n", [5, 8, 9, 40])
def test_zgate_matches_a_numpy_model(n):
    s = random_scan(n, 300, seed=n)
    s.data[0] = 0  # never crosses
    s.data[1, 290] = -128  # crosses late: the window is clamped to the end
    s.data[1, :290] = 0
    data = s.data.copy()
    g = s._zgate_copy(0.5, 64)
    out, start = numpy_zgate(data, 0.5, 64)
    np.testing.assert_array_equal(g.data, out)
    assert g.starts.tolist() == start.tolist() and start[0] == -1 and start[1] == 300 - 64
    assert g.scanlen == 64 and g.path == "origin.h5vek"
    np.testing.assert_array_equal(s.data, data)  # the copying form leaves the scan


@pytest.mark.parametrize("scanlen", [5, 16, 17, 47, 300])
@pytest.mark.parametrize("threshold", [0.2, 0.5, 1.0])
def test_zgate_finds_a_crossing_at_every_position(scanlen, threshold):
    # The search runs in blocks of samples with an overlapping last block: row p
    # crosses first at sample p (either sign), after samples just below the level.
    level = int(np.ceil(threshold * 127))
    rng = np.random.default_rng(scanlen)
    below = rng.choice([level - 1, 1 - level], size=(scanlen + 1, scanlen))
    data = np.where(rng.random((scanlen + 1, scanlen)) < 0.5, below, below // 3)
    for p in range(scanlen):
        data[p, p] = -128 if p % 2 else 127
        data[p, p + 1:] = rng.integers(-128, 128, scanlen - p - 1)
    s = scan_of(data)  # the last row never crosses
    length = min(scanlen, 4)
    g = s._zgate_copy(threshold, length)
    out, start = numpy_zgate(data.astype(np.int8), threshold, length)
    assert start[:-1].tolist() == [min(p, scanlen - length) for p in range(scanlen)] and start[-1] == -1
    np.testing.assert_array_equal(g.data, out)
    assert g.starts.tolist() == start.tolist()


def test_zgate_threshold_counts_minus_128_and_rounds_up():
    # 0.2 * 127 = 25.4: 26 crosses, 25 does not; -128 crosses every admissible threshold.
    s = scan_of([[0, 25, 26, 0, 0], [0, 0, 0, -128, 0], [0, -26, 0, 0, 0]])
    s._zgate_ip(0.2, 2)
    assert s.starts.tolist() == [2, 3, 1] and s.data.tolist() == [[26, 0], [-128, 0], [-26, 0]]
    t = scan_of([[0, 0, 0, -128, 0]])
    t._zgate_ip(1.0, 1)
    assert t.data.tolist() == [[-128]]


def test_zgate_collapses_equal_starts_into_tzero():
    row = [0] * 40 + [90] + [0] * 59
    s = scan_of([row] * 10, samplerate=3.0, tzero=7)
    s._zgate_ip(0.5, 50)
    assert s.starts is None and s.header.tzero == 7 + round(40 / 3.0 * 1000) and s.scanlen == 50
    z = scan_of([row] * 3, tzero=7)
    z._zgate_ip(0.0, 10)  # every magnitude reaches 0: every window starts at 0
    assert z.starts is None and z.header.tzero == 7
    quiet = scan_of([[0] * 10] * 2)
    quiet._zgate_ip(0.5, 4)
    assert quiet.starts.tolist() == [-1, -1] and not quiet.data.any()  # all -1 does not collapse


def test_zgate_accumulates_existing_starts():
    s = scan_of([[0] * 5 + [100] + [0] * 4, [0] * 7 + [100, 0, 0]], starts=[100, -1])
    s._zgate_ip(0.5, 3)
    assert s.starts.tolist() == [105, -1] and s.data.tolist() == [[100, 0, 0], [0, 0, 0]]


@pytest.mark.parametrize(
    "args, message",
    [((0.2, 0), "Length must be a positive integer."), ((0.2, -3), "Length must be a positive integer."),
     ((0.2, 11), "Zgate length cannot be greater than scan length."),
     ((-0.1, 5), "Threshold must be between 0.0 and 1.0."), ((1.5, 5), "Threshold must be between 0.0 and 1.0."),
     ((float("nan"), 5), "Threshold must be between 0.0 and 1.0.")],
)
def test_zgate_errors(args, message):
    s = scan_of([[1] * 10] * 2, starts=[1, 2])
    snap = snapshot(s)
    with pytest.raises(ValueError, match=re.escape(message)):
        s._zgate_ip(*args)
    assert_unchanged(s, snap)


def test_zgate_defaults_and_mismatched_starts():
    s = scan_of([[1] * 10] * 2)
    with pytest.raises(ValueError, match=re.escape("Zgate length cannot be greater than scan length.")):
        s._zgate_copy()  # length 2000
    s.starts = [4]
    with pytest.raises(ValueError, match=re.escape("The start index list has 1 entries for 2 signals.")):
        s._zgate_ip(0.5, 5)
    with pytest.raises(TypeError):
        s._zgate_ip(0.5)  # the in-place form has no defaults


# --- downsampling --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, factor, mode, expected",
    [
        ([1, 2, 3, 4, 5], 2, "mean", [1, 3]),
        ([1, 2, 3, 4, 5], 2, "sample", [1, 3]),
        ([1, 2, 3, 4, 5], 2, "median", [1, 3]),
        ([-1, -2], 2, "mean", [-1]),
        ([-3, -4], 2, "median", [-3]),
        ([5, 1, 3], 3, "median", [3]),
        ([9, 8, 7, 1, 2, 3], 3, "median", [8, 2]),
        ([4, 9, 1, 7, 3], 5, "median", [4]),
        ([127, 127, 126], 3, "mean", [126]),
        ([-128, -128, -127], 3, "mean", [-127]),
    ],
)
def test_downsample_segments(rows, factor, mode, expected):
    s = scan_of([rows], samplerate=100.0)
    s._downsample(factor, mode)
    assert s.data.tolist() == [expected]
    assert s.scanlen == len(expected) and s.samplerate == 100.0 / factor and s.downsample_factor == factor


@pytest.mark.parametrize("mode", ["decimate", "mean", "median", "sample"])
def test_downsample_by_one_changes_nothing(mode):
    s = random_scan(3, 40)
    snap = snapshot(s)
    s._downsample(1, mode)
    assert_unchanged(s, snap)


@pytest.mark.parametrize("n", [8, 9, 30])
@pytest.mark.parametrize("factor", [3, 4, 17])
def test_mean_and_median_match_numpy(n, factor):
    s = random_scan(n, 1000, seed=factor)
    data = s.data.astype(np.float64)
    m = 1000 // factor
    segments = data[:, : m * factor].reshape(n, m, factor)
    mean = s._downsampled(factor, "mean")
    median = s._downsampled(factor, "median")
    np.testing.assert_array_equal(mean.data, np.trunc(segments.sum(2) * (1.0 / factor)).astype(np.int8))
    np.testing.assert_array_equal(median.data, np.trunc(np.median(segments, 2)).astype(np.int8))


@pytest.mark.parametrize("n", AWKWARD_ROWS)
@pytest.mark.parametrize("factor, scanlen", [(2, 400), (3, 1000), (4, 2048), (8, 777), (3, 401)])
def test_decimate_matches_scipy(n, factor, scanlen):
    s = random_scan(n, scanlen, seed=scanlen + n)
    data = s.data.copy()
    m = scanlen // factor
    ref = scipy.signal.decimate(data[:, : m * factor].astype(np.float64), factor, axis=1)
    expected = np.trunc(np.clip(ref, -128, 127)).astype(np.int8)
    s._downsample(factor)
    # Both filter in double; results differ only where a value lies within
    # rounding of an integer boundary.
    diff = np.abs(s.data.astype(np.int16) - expected)
    assert diff.max() <= 1 and (diff != 0).mean() < 1e-3
    assert s.scanlen == m and s.downsample_factor == factor


def test_downsample_updates_starts_and_keeps_tzero():
    s = scan_of([[1] * 10] * 3, tzero=40, starts=[10, -1, 7])
    s._downsample(2, "sample")
    assert s.starts.tolist() == [5, -1, 3] and s.header.tzero == 40
    t = scan_of([[1] * 10] * 2, starts=[-5, 9])
    t._downsample(4, "mean")
    assert t.starts.tolist() == [-1, 2]


@pytest.mark.parametrize(
    "factor, mode, message",
    [(0, "mean", "Downsampling factor must be at least 1."),
     (11, "sample", "Downsampling factor cannot be greater than scan length."),
     (2, "decimate", "decimate: input too short")],  # 2 * 5 samples are not longer than 27
)
def test_downsample_errors_leave_the_scan(factor, mode, message):
    s = scan_of([list(range(10))] * 12, starts=list(range(12)))
    snap = snapshot(s)
    with pytest.raises(ValueError, match=re.escape(message)):
        s._downsample(factor, mode)
    assert_unchanged(s, snap)


def test_decimate_length_limit():
    ok = scan_of([list(range(28))] * 9)  # 28 > 27 samples: works
    ok._downsample(2)
    assert ok.scanlen == 14
    short = scan_of([list(range(56))] * 9)  # factor 3: 3 * 18 = 54 used samples
    short._downsample(3)
    assert short.scanlen == 18


def test_mode_parsing():
    s = random_scan(2, 60)
    with pytest.raises(ValueError, match=re.escape(INVALID_MODE)):
        s._downsample(2, "Mean")
    lenient = s._downsampled(2, "Mean")  # anything unknown decimates
    np.testing.assert_array_equal(lenient.data, s._downsampled(2, "decimate").data)
    with pytest.raises(TypeError):
        s._downsample(-2)
