"""The acquisition header: its time axis."""

from __future__ import annotations

import numpy as np

from harness import Case, workload
from vekbase import _vekbase as vb

@workload("header.time axis, 1e7 points", target=1.0, reference="numpy.linspace")
def _time_axis() -> Case:
    n = 10_000_000
    h = vb.VEKHeader(1, 1, n, 250.0, 1500, 1.0)
    first, last = 1500 + 0.0, 1500 + n / 250.0 * 1e3
    return Case(
        ours=lambda: h.time(),
        reference=lambda: np.linspace(first, last, n),
        check=lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-14),
    )
