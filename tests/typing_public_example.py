"""A newcomer's program against the public layer: mypy --strict must accept it as
it is and reject the deliberate mistakes that test_typing adds to it."""

from pathlib import Path

import numpy as np
import numpy.typing as npt

import vekbase
from vekbase import Dataset, Header, Labels, LeakageReport, Scan, open_scan, preprocessing, utils


def pipeline(folder: Path) -> tuple[npt.NDArray[np.float32], LeakageReport, str]:
    header = Header(nlines=3, cols=4, scanlen=256, samplerate=100.0, tzero=0, resolution=25.0, mode="echo")
    labels = Labels(np.zeros(12, dtype=np.int8), ["healthy"])
    scan = Scan.from_array(np.zeros((12, 256), dtype=np.int8), header, labels)
    scan.save(folder / "a.h5vek")
    lazy: Scan = open_scan(folder / "a.h5vek")
    image = lazy.image("power")
    part: npt.NDArray[np.int8] = lazy.window(0.0, 500.0, rows=slice(0, 4))
    drawn = vekbase.io.RowReader(folder / "a.h5vek").take(np.array([0, 5]))
    gated = lazy.zgate(0.2, 128).time_window(0.0, 1000.0).rotate(90, inplace=True)
    freqs, psd = gated.psd(64, 32)
    centroid: npt.NDArray[np.float64] = utils.spectral_centroid(freqs, psd)
    counts: dict[str, int] = lazy.labels.counts()
    ds = Dataset.from_scans([scan, folder / "a.h5vek"], pad_value=0.0, allow_mixed=True, progress=False)
    ds.preprocess("bp", cutoff_low=1e6, cutoff_high=20e6, fs=100e6)
    train, test = ds.split(0.25, by="block", seed=1, block_size=2)
    report = ds.check_leakage()
    ds.save(folder / "d.h5vekd")
    back = vekbase.io.load_dataset(folder / "d.h5vekd")
    filtered: npt.NDArray[np.float32] = preprocessing.envelope(back.X)
    if ds.labels is not None:
        counts.update(ds.labels.counts())
    return filtered[train], report, f"{image.size} {part.size} {drawn.size} {centroid.size} {test.size} {vekbase.__version__} {counts}"
