"""Every parallel kernel gives the same bytes on 1, 2 and 7 threads: rows are
handed to threads in pieces that depend on the thread count (and on how late
each thread starts), so any dependence of a row's result on its neighbours,
its piece or its thread shows up here.  The inputs are large enough for every
loop to be worth all the threads asked for, with prime row counts and signal
lengths (pieces, vector groups and transforms with remainders)."""

import h5py
import numpy as np
import pytest

import vekbase as vk
from synthetic import echoes, float_echoes
from vekbase import _vekbase as vb

COUNTS = (1, 2, 7)
ROWS, LENGTH = 4001, 509  # float rows for the filters and features
LINES, COLS, SCANLEN = 89, 90, 1021  # 8,010 int8 signals, about 8 MB


@pytest.fixture(scope="module")
def signals():
    return float_echoes(ROWS, LENGTH, seed=8)


@pytest.fixture(scope="module")
def scan():
    data = echoes(np.random.default_rng(12), LINES * COLS, SCANLEN, noise=12.0)
    starts = np.random.default_rng(13).integers(-1, 200, LINES * COLS).astype(np.int32)
    header = vb.VEKHeader(COLS, LINES, SCANLEN, 250.0, 40, 25.0)
    return vb.VEKScan.from_data(data, header, starts=starts)


def on_each_count(compute):
    """compute()'s arrays (flattened to bytes) on every thread count of COUNTS."""
    out = []
    for count in COUNTS:
        with vk.threads.limited(count):
            result = compute()
        parts = result if isinstance(result, (tuple, list)) else (result,)
        out.append([np.ascontiguousarray(p).tobytes() for p in parts])
    return out


def assert_same_on_every_count(compute):
    first, *others = on_each_count(compute)
    for count, other in zip(COUNTS[1:], others):
        assert other == first, f"{count} threads give other bytes than 1"


pre, utils = vb.preprocessing, vb.utils
MATRIX_KERNELS = {
    "lp": lambda x: pre.lp(x, 30e6, 250e6), "bp": lambda x: pre.bp(x, 10e6, 50e6, 250e6),
    "savgol": lambda x: pre.savgol(x, 21, 3), "medfilt": lambda x: pre.medfilt(x, 7),
    "medfilt_large": lambda x: pre.medfilt(x, 31), "detrend": pre.detrend,
    "zscore": lambda x: pre.normalize(x, "zscore"), "max": lambda x: pre.normalize(x, "max"),
    "minmax": lambda x: pre.normalize(x, "minmax"), "moving_average": lambda x: pre.moving_average(x, 5),
    "envelope": pre.envelope, "kurt": utils.kurt, "row_hashes": utils.row_hashes,
    "entropy": lambda x: utils.spectral_entropy(np.abs(x) + 1),
    "flatness": lambda x: utils.spectral_flatness(np.abs(x) + 1),
    "centroid": lambda x: utils.spectral_centroid(np.arange(LENGTH, dtype=np.float32), np.abs(x) + 1),
    "energy_ratio": lambda x: utils.spectral_energy_ratio(np.arange(LENGTH, dtype=np.float32), np.abs(x) + 1, 200.0),
}


@pytest.mark.parametrize("name", MATRIX_KERNELS)
def test_filters_and_features(signals, name):
    assert_same_on_every_count(lambda: MATRIX_KERNELS[name](signals))


SCAN_KERNELS = {
    "absmax": lambda s: s.image("absmax"), "max": lambda s: s.image("max"), "power": lambda s: s.image("power"),
    "normalized": lambda s: s.normalized_data(), "zgate": lambda s: (s._zgate_copy(0.3, 300).data,
                                                                     s._zgate_copy(0.3, 300).starts),
    "decimate": lambda s: s._downsampled(4, "decimate").data, "decimate_odd": lambda s: s._downsampled(7).data,
    "mean": lambda s: s._downsampled(3, "mean").data, "median": lambda s: s._downsampled(4, "median").data,
    "median_long": lambda s: s._downsampled(37, "median").data, "sample": lambda s: s._downsampled(5, "sample").data,
    "psd": lambda s: s.psd(256, 128), "psd_prime": lambda s: s.psd(77, 30),
    "stft": lambda s: s._compute_stft(256, 100), "stft_prime": lambda s: s._compute_stft(401, 0),
    "spectrogram": lambda s: s.power_spectrogram(128, 64), "spectrogram_odd": lambda s: s.power_spectrogram(121, 7),
    "pooled": lambda s: vb.VEKDataset([s], pad_value=-1.0, unsupervised=True).X,
}


@pytest.mark.parametrize("name", SCAN_KERNELS)
def test_scan_kernels(scan, name):
    assert_same_on_every_count(lambda: SCAN_KERNELS[name](scan))


def test_gate_maps(scan):
    gates = [vk.Gate(0, 400, "interface", name="front"), vk.Gate(100, 900, "tzero"), vk.Gate(20, 300, 0)]
    wrapped = vk.Scan(scan)

    def maps():
        m = wrapped.gate_maps(gates, velocity=6000.0)
        return [m[k] for k in m.keys()]

    assert_same_on_every_count(maps)


def test_dataset_preprocessing(scan):
    def preprocessed(strategy, **options):
        ds = vb.VEKDataset([scan], unsupervised=True)
        ds._preprocess(strategy, **options)
        return ds.X

    assert_same_on_every_count(lambda: preprocessed("bp", cutoff_low=5.0, cutoff_high=40.0, fs=250.0))
    assert_same_on_every_count(lambda: preprocessed("envelope"))


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory, scan):
    path = tmp_path_factory.mktemp("counts") / "scan.h5vek"
    scan.to_h5vek(str(path))
    return str(path)


def test_codec_reads_and_writes(tmp_path, scan, scan_file):
    assert_same_on_every_count(lambda: vb.io.read_h5vek(scan_file)[0])
    assert_same_on_every_count(lambda: vb.io.read_rows(scan_file, 17, 7000))

    def written_chunks():
        path = tmp_path / "written.h5vek"
        scan.to_h5vek(str(path))
        with h5py.File(path, "r") as f:
            ds = f["data"]
            return [np.frombuffer(ds.id.read_direct_chunk((c, 0))[1], np.uint8)
                    for c in range(0, ds.shape[0], ds.chunks[0])]

    assert_same_on_every_count(written_chunks)


STREAMED = {
    "time_window": lambda s: s.time_window(300, 2900).data, "zgate": lambda s: s.zgate(0.3, 300).data,
    "decimate": lambda s: s.downsample(3).data, "median": lambda s: s.downsample(6, "median").data,
    "psd": lambda s: s.psd(77, 11), "stft": lambda s: s.stft(256, 128),
    "spectrogram": lambda s: s.power_spectrogram(255, 55), "image": lambda s: s.image("power"),
}


@pytest.mark.parametrize("name", STREAMED)
def test_operations_streamed_from_a_file(scan_file, name):
    assert_same_on_every_count(lambda: STREAMED[name](vk.open_scan(scan_file)))
