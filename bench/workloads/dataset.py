"""Datasets: pooling scans, preprocessing in place."""

from __future__ import annotations

import numpy as np

from data import bench_scan
from harness import Case, workload
from vekbase import _vekbase as vb

_cache: dict[str, object] = {}

_POOL_LENGTHS = (1024, 1152, 1280, 1408, 1536, 1664, 1792, 2048)
_POOL_SIGNALS = 5_000


def _pool_scans():
    if "pool" not in _cache:
        rng = np.random.default_rng(21)
        scans, mats = [], []
        for k, scanlen in enumerate(_POOL_LENGTHS):
            d = rng.integers(-128, 128, (_POOL_SIGNALS, scanlen), dtype=np.int8)
            mats.append(d)
            scans.append(vb.VEKScan.from_data(d, vb.VEKHeader(100, 50, scanlen, 250.0, 0, 25.0)))
        _cache["pool"] = (scans, mats)
    return _cache["pool"]


def _numpy_pool(mats: list[np.ndarray], pad_value: float) -> np.ndarray:
    width = max(m.shape[1] for m in mats)
    out = np.empty((sum(m.shape[0] for m in mats), width), dtype=np.float32)
    out.fill(pad_value)
    row = 0
    for m in mats:
        out[row:row + m.shape[0], :m.shape[1]] = m
        row += m.shape[0]
    return out


@workload("dataset VEKDataset(8 scans of 5000 x 1024..2048)", target=1.5,
          reference="numpy empty + fill + astype copy")
def _dataset_pool() -> Case:
    scans, mats = _pool_scans()
    return Case(ours=lambda: vb.VEKDataset(scans, pad_value=-1.0, unsupervised=True).X,
                reference=lambda: _numpy_pool(mats, -1.0))


@workload("dataset._preprocess('bp') 20000x2048", target=3.0, reference="scipy.signal.lfilter")
def _preprocess_bp() -> Case:
    import scipy.signal

    s, _ = bench_scan()
    ds = vb.VEKDataset([s], unsupervised=True)
    x = ds.X.copy()
    b, a = scipy.signal.butter(3, [5.0, 40.0], btype="band", fs=250.0)

    def ours():
        ds._preprocess("bp", cutoff_low=5.0, cutoff_high=40.0, fs=250.0)
        return ds.X

    def check(ours_x, ref):
        # Our filter ran on X once per call before this check; compare one step.
        d = vb.VEKDataset([s], unsupervised=True)
        d._preprocess("bp", cutoff_low=5.0, cutoff_high=40.0, fs=250.0)
        np.testing.assert_allclose(d.X, ref, rtol=1e-4, atol=1e-3)

    return Case(ours=ours, reference=lambda: scipy.signal.lfilter(b, a, x, axis=1).astype(np.float32), check=check)
