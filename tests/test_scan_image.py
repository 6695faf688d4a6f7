"""C-scan images and normalised data of VEKScan against NumPy."""

import re

import numpy as np
import pytest

from vekbase import _vekbase as vb

VEKHeader, VEKScan = vb.VEKHeader, vb.VEKScan


def scan_of(data, nlines, cols):
    return VEKScan.from_data(data, VEKHeader(cols, nlines, data.shape[1], 100.0, 0, 1.0))


def numpy_images(data, nlines, cols):
    wide = data.astype(np.int64)
    return {
        "max": data.max(1).reshape(nlines, cols),
        "absmax": np.minimum(np.abs(wide).max(1), 127).astype(np.int8).reshape(nlines, cols),
        "power": (wide * wide).sum(1).astype(np.float64).astype(np.float32).reshape(nlines, cols),
    }


@pytest.mark.parametrize("nlines, cols, scanlen", [(2, 4, 300), (3, 3, 300), (1, 9, 1), (40, 50, 512), (1, 1, 70_000)])
def test_images_match_numpy(nlines, cols, scanlen):
    # 8 signals run on one thread, 9 and more in parallel; the result must not care.
    rng = np.random.default_rng(nlines * 1000 + cols)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    data[0, rng.integers(scanlen)] = -128
    s = scan_of(data, nlines, cols)
    for mode, expected in numpy_images(data, nlines, cols).items():
        got = s.image(mode)
        assert got.dtype == expected.dtype and got.shape == (nlines, cols)
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(s.data, data)


def test_saturation_and_small_signals():
    data = np.array([[-128] * 4, [-5, 3, 0, 0], [127, -127, 0, 1]], dtype=np.int8)
    s = scan_of(data, 1, 3)
    assert s.image("max").tolist() == [[-128, 3, 127]]
    assert s.image("absmax").tolist() == [[127, 5, 127]]
    assert s.image("power").tolist() == [[128 * 128 * 4, 34, 127 * 127 * 2 + 1]]


def test_image_layout_follows_the_grid():
    data = np.zeros((6, 2), np.int8)
    data[3, 0] = 9
    img = scan_of(data, 2, 3).image("max")
    assert img.shape == (2, 3) and img[1, 0] == 9 and img.sum() == 9


def test_zero_length_signals_give_zero_images():
    s = scan_of(np.zeros((6, 0), np.int8), 2, 3)
    for mode, dtype in [("max", np.int8), ("absmax", np.int8), ("power", np.float32)]:
        img = s.image(mode)
        assert img.dtype == dtype and img.shape == (2, 3) and not img.any()


@pytest.mark.parametrize("mode", ["MAX", " max", "abs", ""])
def test_unknown_modes(mode):
    s = scan_of(np.zeros((2, 3), np.int8), 1, 2)
    with pytest.raises(ValueError, match=re.escape("Unsupported image type: " + mode)):
        s.image(mode)


@pytest.mark.parametrize("rows", [3, 12])
def test_normalized_data(rows):
    rng = np.random.default_rng(rows)
    data = rng.integers(-128, 128, size=(rows, 257), dtype=np.int8)
    data[0, :3] = [-128, 127, 0]
    s = scan_of(data, 1, rows)
    got = s.normalized_data()
    assert got.dtype == np.float32 and got.shape == data.shape
    np.testing.assert_array_equal(got, data.astype(np.float32) / 128)
    assert got[0, :3].tolist() == [-1.0, 127 / 128, 0.0]
    got[...] = 0
    np.testing.assert_array_equal(s.data, data)  # results are fresh arrays
