"""Grid operations of VEKScan: rotation, mirroring and rectangular cuts, with
labels and start indices following their signals."""

import re

import numpy as np
import pytest

from vekbase import _vekbase as vb

VEKHeader, VEKLabels, VEKScan = vb.VEKHeader, vb.VEKLabels, vb.VEKScan

DEGREES = "degrees must be 90, 180, or 270."
ORIENTATION = "orientation must be 'x' or 'y'"


def make_scan(nlines=4, cols=5, scanlen=7, seed=1):
    rng = np.random.default_rng(seed)
    n = nlines * cols
    data = rng.integers(-128, 128, size=(n, scanlen), dtype=np.int8)
    labels = VEKLabels(rng.integers(-1, 3, size=n).astype(np.int8), ["healthy", "a", "b"])
    s = VEKScan.from_data(data, VEKHeader(cols, nlines, scanlen, 100.0, 20, 2.0, cellid="c"),
                          rng.integers(-1, 500, size=n).astype(np.int32), labels)
    s.path = "origin.h5vek"
    return s


def grid(s, values):
    """Per-signal values arranged on the scan's (nlines, cols) grid."""
    return np.asarray(values).reshape(s.nlines, s.cols, *np.shape(values)[1:])


def state(s):
    return s.shape, s.data.copy(), s.labels.copy(), s.starts.copy(), s.path


def assert_same(a, b):
    assert a[0] == b[0] and a[4] == b[4]
    for x, y in zip(a[1:4], b[1:4]):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("degrees, turns", [(90, -1), (180, 2), (270, 1), (-90, 1), (450, -1), (-270, -1)])
def test_rotation_matches_numpy_clockwise_turns(degrees, turns):
    s = make_scan()
    before = state(s)
    s._rotate(degrees)
    expected_shape = (5, 4) if degrees % 180 else (4, 5)
    assert s.shape == expected_shape and (s.header.nlines, s.header.scanspline) == expected_shape
    for new, old in [(s.data, before[1]), (s.labels, before[2]), (s.starts, before[3])]:
        rotated = np.rot90(old.reshape(4, 5, *old.shape[1:]), k=turns)
        np.testing.assert_array_equal(new, rotated.reshape(new.shape))
    assert s.path == "origin.h5vek" and s.header.tzero == 20 and s.header.cellid == "c"


def test_rotation_of_a_two_by_three_grid():
    s = VEKScan.from_data(np.arange(6, dtype=np.int8).reshape(6, 1), VEKHeader(3, 2, 1, 1.0, 0, 1.0))
    s._rotate(90)
    assert s.shape == (3, 2)
    assert s[(0, 1)][0] == 0 and s[(0, 0)][0] == 3  # old (0,0) -> new (0,1); old (1,0) -> new (0,0)
    t = VEKScan.from_data(np.arange(6, dtype=np.int8).reshape(6, 1), VEKHeader(3, 2, 1, 1.0, 0, 1.0))
    t._rotate(270)
    assert t[(2, 0)][0] == 0


@pytest.mark.parametrize(
    "steps",
    [[90] * 4, [180, 180], [90, 270], [0], [360], [-360], [("x",), ("x",)], [("y",), ("Y",)]],
)
def test_round_trips_restore_the_scan(steps):
    s = make_scan()
    before = state(s)
    for step in steps:
        s._mirror(step[0]) if isinstance(step, tuple) else s._rotate(step)
    assert_same(state(s), before)


@pytest.mark.parametrize("degrees", [45, -45, 1, 89, 2**31 - 1])
def test_rotation_by_other_angles_is_refused(degrees):
    s = make_scan()
    before = state(s)
    with pytest.raises(ValueError, match=re.escape(DEGREES)):
        s._rotate(degrees)
    with pytest.raises(ValueError, match=re.escape(DEGREES)):
        s._rotated(degrees)
    assert_same(state(s), before)


def test_mirror_moves_labels():
    s = VEKScan.from_data(np.zeros((6, 2), np.int8), VEKHeader(3, 2, 2, 1.0, 0, 1.0),
                          veklabels=VEKLabels([1, 2, 3, 4, 5, 6]))
    s._mirror("y")
    assert s.labels.tolist() == [4, 5, 6, 1, 2, 3]
    s._mirror("y")
    s._mirror("X")
    assert s.labels.tolist() == [3, 2, 1, 6, 5, 4]


@pytest.mark.parametrize("orientation", ["", "xy", "z", " x", "xx"])
def test_mirror_orientation_is_checked_first(orientation):
    s = make_scan()
    with pytest.raises(ValueError, match=re.escape(ORIENTATION)):
        s._mirror(orientation)
    with pytest.raises(ValueError, match=re.escape(ORIENTATION)):
        s._mirrored(orientation)


def test_copying_forms_leave_the_scan_and_keep_the_path():
    s = make_scan()
    before = state(s)
    r = s._rotated(90)
    m = s._mirrored("x")
    assert_same(state(s), before)
    assert r.shape == (5, 4) and r.path == "origin.h5vek" and m.path == "origin.h5vek"
    np.testing.assert_array_equal(grid(m, m.data), grid(s, s.data)[:, ::-1])


def test_lists_that_do_not_match_the_signal_count_are_left_by_permutations():
    s = make_scan()
    s.veklabels = VEKLabels([1, 2, 3])
    s.starts = [7, 8]
    data = s.data.copy()
    s._rotate(180)
    assert s.labels.tolist() == [1, 2, 3] and s.starts.tolist() == [7, 8]
    np.testing.assert_array_equal(s.data, data[::-1])


# --- rectangle cuts ------------------------------------------------------------------


def test_full_rectangle_keeps_everything_but_the_path():
    s = make_scan()
    r = s._rectangle_select(0, s.nlines, 0, s.cols)
    before = state(s)
    assert_same(state(r)[:4] + ("origin.h5vek",), before)
    assert r.path == "" and r.label_names == s.label_names


def test_rectangle_matches_numpy_slicing():
    s = make_scan(nlines=6, cols=7)
    r = s._rectangle_select(1, 4, 2, 7)
    assert r.shape == (3, 5) and (r.header.nlines, r.header.scanspline) == (3, 5)
    assert r.header.scanlen == s.scanlen and r.header.tzero == 20 and r.header.cellid == "c"
    for new, old in [(r.data, s.data), (r.labels, s.labels), (r.starts, s.starts)]:
        np.testing.assert_array_equal(grid(r, new), grid(s, old)[1:4, 2:7])


def test_rectangle_of_a_two_by_three_grid_and_in_place_form():
    s = VEKScan.from_data(np.arange(6, dtype=np.int8).reshape(6, 1), VEKHeader(3, 2, 1, 1.0, 5, 1.0))
    s.path = "p.h5vek"
    s._rectangle_select_ip(1, 2, 1, 3)
    assert s.shape == (1, 2) and s.data[:, 0].tolist() == [4, 5] and s.path == "" and s.starts is None


@pytest.mark.parametrize(
    "bounds, message",
    [
        ((1, 1, 0, 1), "Line range out of bounds for nlines=4"),
        ((-1, 2, 0, 1), "Line range out of bounds for nlines=4"),
        ((0, 5, 0, 1), "Line range out of bounds for nlines=4"),
        ((0, 1, 2, 2), "Column range out of bounds for cols=5"),
        ((0, 1, 0, 6), "Column range out of bounds for cols=5"),
        ((9, 9, 9, 9), "Line range out of bounds for nlines=4"),  # lines are tested first
    ],
)
def test_rectangle_bounds(bounds, message):
    s = make_scan()
    before = state(s)
    with pytest.raises(ValueError, match=re.escape(message)):
        s._rectangle_select_ip(*bounds)
    assert_same(state(s), before)


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda s: setattr(s, "veklabels", VEKLabels([0, 1])), "The label set has 2 entries for 20 signals."),
        (lambda s: setattr(s, "starts", [1] * 30), "The start index list has 30 entries for 20 signals."),
    ],
)
def test_rectangle_refuses_lists_that_do_not_match_the_signals(setup, message):
    s = make_scan()
    setup(s)
    with pytest.raises(ValueError, match=re.escape(message)):
        s._rectangle_select(0, 2, 0, 2)


@pytest.mark.parametrize("operation", [lambda s: s._rotate(90), lambda s: s._mirror("y"),
                                       lambda s: s._rectangle_select(0, 1, 0, 1), lambda s: s.image("max")])
def test_a_header_grid_that_no_longer_fits_the_matrix_is_refused(operation):
    s = make_scan()
    s.header.scanspline = 50  # the header setter checks nothing
    with pytest.raises(ValueError, match=re.escape("Data mismatch with header.")):
        operation(s)
