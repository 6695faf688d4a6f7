"""Small synthetic acquisitions shared by the tests: echoes plus noise, which
compress like real A-scans and are never constant, and scans built from them."""

import numpy as np

from vekbase import _vekbase as vb


def echoes(rng, rows, cols, noise=3.0):
    """A front echo per signal at a random depth, plus noise, as int8."""
    t = np.arange(cols, dtype=np.float32)
    d = t - rng.uniform(0.2, 0.4, (rows, 1)).astype(np.float32) * cols
    x = 100.0 * np.exp(-0.5 * (d / 3.0) ** 2) * np.cos(0.7 * d) + rng.normal(0.0, noise, (rows, cols))
    return np.clip(np.rint(x), -128, 127).astype(np.int8)


def make_scan(nlines, cols, scanlen, labels=None, names=(), resolution=50.0, seed=0, data=None):
    """A scan of nlines x cols signals (echoes unless `data` is given), labeled when `labels` is."""
    if data is None:
        data = echoes(np.random.default_rng(seed), nlines * cols, scanlen)
    veklabels = vb.VEKLabels(labels, list(names)) if labels is not None else None
    return vb.VEKScan.from_data(data, vb.VEKHeader(cols, nlines, scanlen, 100.0, 0, resolution), veklabels=veklabels)


def cube_message(k):
    """The refusal of an unlabeled cube in a supervised dataset."""
    return (f"Cube {k} is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes "
            "have labels.")
