"""A short program against the shipped type stubs: mypy must accept it as it is
and reject the deliberate mistakes that test_typing adds to it."""

import numpy as np
import numpy.typing as npt

from vekbase import VEKDataset, VEKHeader, VEKLabels, VEKScan, merge_labels
from vekbase import _vekbase as vb


def pipeline(path: str) -> tuple[npt.NDArray[np.float32], int]:
    header = VEKHeader(4, 3, 256, 100.0, 0, 25.0, mode="echo")
    labels = VEKLabels(np.zeros(12, dtype=np.int8), ["healthy"])
    scan = VEKScan.from_data(np.zeros((12, 256), dtype=np.int8), header, veklabels=labels)
    scan.to_h5vek(path)
    lazy = VEKScan(path, mmap=True)
    image = lazy.image("power")
    gated: VEKScan = lazy._zgate_copy(0.2, 128)
    freqs, psd = gated.psd(64, 32)
    centroid: npt.NDArray[np.float64] = vb.utils.spectral_centroid(freqs, psd)
    data, h, l, starts = vb.io.read_h5vek(path)
    merged: VEKLabels = merge_labels([l, labels])
    ds = VEKDataset([scan, lazy], pad_value=0.0)
    ds._preprocess("bp", cutoff_low=1.0, cutoff_high=20.0, fs=100.0)
    filtered: npt.NDArray[np.float32] = vb.preprocessing.envelope(ds.X)
    return filtered, int(image.size + centroid.size + data.shape[0] + len(merged) + h.nlines)
