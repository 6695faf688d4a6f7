"""Design facts of the zero-phase Chebyshev decimator, seen through the scan's
'decimate' downsampling (int8 out: clamped and truncated toward zero)."""

import numpy as np
import pytest

from vekbase import _vekbase as vb


@pytest.mark.parametrize("grid", [(2, 2), (3, 5)], ids=["4 signals", "15 signals"])
@pytest.mark.parametrize("level", [100, -100, 127, -128])
@pytest.mark.parametrize("factor, scanlen", [(2, 400), (3, 100), (5, 64)])
def test_decimator_dc_gain_is_the_bottom_of_the_ripple_band_twice(grid, level, factor, scanlen):
    # Each pass has DC gain 10^(-0.05/20) and starts in steady state, so a constant
    # comes out scaled by 10^(-0.1/20) (about 0.98855) at every sample.
    nlines, cols = grid
    data = np.full((nlines * cols, scanlen), level, np.int8)
    scan = vb.VEKScan.from_data(data, vb.VEKHeader(cols, nlines, scanlen, 100.0, 0, 1.0))
    scan._downsample(factor, "decimate")
    expected = np.trunc(level * 10 ** (-0.1 / 20))
    assert scan.data.shape == (nlines * cols, scanlen // factor)
    np.testing.assert_array_equal(scan.data, np.full_like(scan.data, expected))
