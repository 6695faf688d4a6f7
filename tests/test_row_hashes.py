"""utils.row_hashes: one 64-bit hash of the bytes of every row, the leakage
check's way of finding identical signals among millions."""

import numpy as np
import pytest

from vekbase import utils


@pytest.mark.parametrize("rows, cols", [(0, 5), (1, 1), (3, 0), (7, 13), (8, 8), (9, 33), (100, 1031)])
def test_equal_rows_equal_hashes_and_distinct_rows_distinct_ones(rows, cols):
    rng = np.random.default_rng(rows * 1000 + cols)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    if rows > 2:
        x[rows - 1] = x[0]
    kept = x.copy()
    h = utils.row_hashes(x)
    assert h.dtype == np.uint64 and h.shape == (rows,)
    assert np.array_equal(x, kept)  # the input is only read
    # A row's hash depends on its bytes alone: not on its place, the matrix or the thread that hashed it.
    for r in range(rows):
        assert utils.row_hashes(x[r:r + 1])[0] == h[r]
    if rows > 2:
        assert h[rows - 1] == h[0]
        assert np.unique(h).size == rows - 1 if cols else np.unique(h).size == 1


def test_every_bit_of_every_row_position_changes_the_hash():
    # 37 floats: 4 stripes of 32 bytes, then 8-byte words, then a 4-byte tail.
    base = np.zeros((1, 37), np.float32)
    bits = base.view(np.uint32)
    seen = {int(utils.row_hashes(base)[0])}
    for i in range(37):
        for bit in (0, 13, 31):
            flipped = bits.copy()
            flipped[0, i] ^= np.uint32(1 << bit)
            seen.add(int(utils.row_hashes(flipped.view(np.float32))[0]))
    assert len(seen) == 1 + 37 * 3


def test_signals_pooled_from_int8_scans_hash_apart():
    # 100,000 rows of int8 samples as a dataset holds them: no two distinct rows collide.
    rng = np.random.default_rng(5)
    x = rng.integers(-128, 128, (100_000, 24)).astype(np.float32)
    x[:, 12:] = 0.0  # padding
    assert np.unique(utils.row_hashes(x)).size == np.unique(x, axis=0).shape[0]


def test_other_layouts_are_hashed_as_their_float32_values():
    x = np.arange(60, dtype=np.float64).reshape(6, 10)
    assert np.array_equal(utils.row_hashes(x[:, ::2]), utils.row_hashes(np.ascontiguousarray(x[:, ::2], np.float32)))
    assert np.array_equal(utils.row_hashes([[1.0, 2.0]]), utils.row_hashes(np.array([[1.0, 2.0]], np.float32)))
    with pytest.raises(TypeError, match="row_hashes: data takes an array of signals"):
        utils.row_hashes("[[1.0, 2.0]]")
