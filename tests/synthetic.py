"""Small synthetic acquisitions shared by the tests: echoes plus noise, which
compress like real A-scans and are never constant, scans built from them, and
the comparison of two public scans."""

import numpy as np

from vekbase import _vekbase as vb


def echoes(rng, rows, cols, noise=3.0):
    """A front echo per signal at a random depth, plus noise, as int8."""
    t = np.arange(cols, dtype=np.float32)
    d = t - rng.uniform(0.2, 0.4, (rows, 1)).astype(np.float32) * cols
    x = 100.0 * np.exp(-0.5 * (d / 3.0) ** 2) * np.cos(0.7 * d) + rng.normal(0.0, noise, (rows, cols))
    return np.clip(np.rint(x), -128, 127).astype(np.int8)


def tone_bursts(rows, scanlen, seed, amplitude=90.0, width=6.0, cycles=0.11, noise=4.0, offset=10.0):
    """Float64 signals: a tone burst (`cycles` per sample) at a random depth, noise
    and a constant offset per signal, like A-scans on their way through a filter."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen)
    centre = rng.uniform(0.2, 0.8, (rows, 1)) * scanlen
    x = amplitude * np.exp(-0.5 * ((t - centre) / width) ** 2) * np.cos(2 * np.pi * cycles * (t - centre))
    x = x + rng.normal(0, noise, (rows, scanlen))
    if offset:
        x = x + rng.normal(0, offset, (rows, 1))
    return x


def float_echoes(rows, scanlen=400, seed=5):
    """tone_bursts as float32, the preprocessing functions' input."""
    return tone_bursts(rows, scanlen, seed).astype(np.float32)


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


def assert_same_scan(got, want):
    """Two public scans hold the same signals, header, labels and start indices."""
    np.testing.assert_array_equal(got.data, want.data)
    assert got.header == want.header
    np.testing.assert_array_equal(got.labels.values, want.labels.values)
    assert got.labels.names == want.labels.names
    if want.starts is None:
        assert got.starts is None
    else:
        np.testing.assert_array_equal(got.starts, want.starts)
