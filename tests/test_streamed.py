"""Operations on a lazy scan that stream its file: time windows, z-gating,
downsampling and the short-time spectra read the file chunk by chunk straight
into the result, leave the scan lazy, and give exactly what the same operation
gives on the loaded scan, whatever the file's layout: the module's own chunks
(several, the last partial, inflated on several threads), chunks of one row or
of a few rows written by h5py, chunks HDF5 inflates itself (shuffled, split
across columns), contiguous storage and chunks never written."""

import h5py
import numpy as np
import pytest

import vekbase as vk
from synthetic import assert_same_scan, echoes
from vekbase import _vekbase as vb

NLINES, COLS, SCANLEN = 9, 7, 401  # 63 signals: 7 chunks of 8 rows and a partial one
N = NLINES * COLS
SAMPLERATE, TZERO = 100.0, 250  # 10 ns per sample, from 250 ns
BIG = (60, 100)  # 6,000 signals of 401 samples: three chunks of the module's writer, the last partial

LAYOUTS = {
    "rows7_deflate": dict(chunks=(7, SCANLEN), compression="gzip", compression_opts=3),
    "rows1_deflate": dict(chunks=(1, SCANLEN), compression="gzip"),
    "rows8_shuffle": dict(chunks=(8, SCANLEN), compression="gzip", shuffle=True),
    "partial_chunks": dict(chunks=(5, 100), compression="gzip"),
    "contiguous": {},
    "unwritten_chunks": dict(chunks=(8, SCANLEN), compression="gzip"),
}


def _starts(rng, n, kind):
    if kind == "none":
        return None
    if kind == "aligned":
        return np.full(n, 40, np.int32)
    s = rng.integers(0, 300, n).astype(np.int32)
    s[::5] = -1
    return s


def _write_scan(path, data, nlines, cols, starts, unwritten=False, **options):
    """A scan file as another program writes it, with h5py."""
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for k, v in {"scanspline": cols, "nlines": nlines, "scanlen": data.shape[1], "samplerate": SAMPLERATE,
                     "tzero": TZERO, "resolution": 25.0}.items():
            g.attrs[k] = v
        if unwritten:
            ds = f.create_dataset("data", shape=data.shape, dtype=np.int8, **options)
            ds[:16] = data[:16]
            ds[32:] = data[32:]  # rows 16-31: two chunks never written, read as zeros
        else:
            f.create_dataset("data", data=data, **options)
        f["labels"] = (np.arange(len(data)) % 3 - 1).astype(np.int8)
        f["label_names"] = np.array([b"healthy", b"crack"])
        if starts is not None:
            f["starts"] = starts


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("streamed")
    rng = np.random.default_rng(31)
    data = echoes(rng, N, SCANLEN, noise=20.0)
    data[3] = 0  # never reaches a gating threshold
    data[10, 390] = -128  # reaches it only near the end
    out = {}
    for k, (name, options) in enumerate(LAYOUTS.items()):
        path = folder / f"{name}.h5vek"
        starts = _starts(rng, N, ["none", "varied", "aligned"][k % 3])
        _write_scan(path, data, NLINES, COLS, starts, unwritten=name == "unwritten_chunks", **options)
        out[name] = str(path)
    big = echoes(rng, BIG[0] * BIG[1], SCANLEN, noise=20.0)
    path = folder / "ours.h5vek"
    header = vb.VEKHeader(BIG[1], BIG[0], SCANLEN, SAMPLERATE, TZERO, 25.0)
    vb.VEKScan.from_data(big, header, starts=_starts(rng, len(big), "varied")).to_h5vek(str(path))
    out["ours"] = str(path)
    return out


@pytest.fixture(params=[*LAYOUTS, "ours"])
def path(request, files):
    return files[request.param]


def same_scan(streamed, eager):
    assert_same_scan(streamed, eager)
    assert streamed.path == eager.path


OPERATIONS = [
    ("time_window", (250, 4260)), ("time_window", (300.4, 2315.2)), ("time_window", (-1e9, 1e9)),
    ("time_window", (1000, 1010)), ("zgate", (0.2, 50)), ("zgate", (0.0, 401)), ("zgate", (0.9, 7)),
    ("zgate", (1.0, 1)), ("downsample", (4, "decimate")), ("downsample", (3, "mean")),
    ("downsample", (5, "median")), ("downsample", (2, "sample")), ("downsample", (1, "decimate")),
    ("downsample", (401, "mean")),
]


@pytest.mark.parametrize("operation, args", OPERATIONS, ids=[f"{o}{a}" for o, a in OPERATIONS])
def test_time_operations_stream_and_equal_the_loaded_scan(path, operation, args):
    eager = vk.open_scan(path, lazy=False)
    lazy = vk.open_scan(path)
    expected = getattr(eager, operation)(*args)
    got = getattr(lazy, operation)(*args)
    assert not lazy.loaded and got.loaded
    same_scan(got, expected)
    # In place: the scan then holds the result (and no longer its file).
    getattr(lazy, operation)(*args, inplace=True)
    assert lazy.loaded
    same_scan(lazy, expected)
    # The loaded scan's own streamed form is the specified operation's result too.
    same_scan(getattr(eager, operation)(*args), expected)


SPECTRA = [("psd", (64, 32)), ("stft", (64, 48)), ("power_spectrogram", (63, 10)), ("psd", (401, 0)),
           ("stft", (256, 128))]


@pytest.mark.parametrize("method, args", SPECTRA, ids=[f"{m}{a}" for m, a in SPECTRA])
def test_spectra_stream_and_equal_the_loaded_scan(path, method, args):
    native = {"psd": "psd", "stft": "_compute_stft", "power_spectrogram": "power_spectrogram"}[method]
    expected = getattr(vb.VEKScan(path), native)(*args)
    lazy = vk.open_scan(path)
    got = getattr(lazy, method)(*args)
    assert not lazy.loaded
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert a.tobytes() == b.tobytes()


def test_the_specified_methods_still_load(files):
    for call in (lambda s: s._time_range_select(300, 900), lambda s: s._zgate_copy(0.2, 50),
                 lambda s: s._downsampled(2, "mean"), lambda s: s.psd(64, 32)):
        scan = vb.VEKScan(files["ours"], mmap=True)
        call(scan)
        assert scan.loaded


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.time_window(9000, 9100), ValueError, "Invalid time range [9000.000000, 9100.000000] ns"),
    (lambda s: s.zgate(0.2, 402), ValueError, "Zgate length cannot be greater than scan length."),
    (lambda s: s.zgate(1.5, 10), ValueError, "Threshold must be between 0.0 and 1.0."),
    (lambda s: s.zgate(0.2, 0), ValueError, "Length must be a positive integer."),
    (lambda s: s.downsample(0, "mean"), ValueError, "downsample() factor must be at least 1"),
    (lambda s: s.downsample(402, "mean"), ValueError, "Downsampling factor cannot be greater than scan length."),
    (lambda s: s.psd(64, 64), ValueError, "welch_psd: invalid nperseg/noverlap"),
    (lambda s: s.stft(402, 0), ValueError, "stft: nperseg cannot be greater than the length of the signals."),
    (lambda s: s.power_spectrogram(0, 0), ValueError, "spectrogram_psd: invalid nperseg/noverlap"),
])
def test_refused_arguments_leave_the_scan_lazy(files, call, error, message):
    lazy = vk.open_scan(files["ours"])
    with pytest.raises(error, match=__import__("re").escape(message)):
        call(lazy)
    assert not lazy.loaded


def test_decimating_signals_too_short_is_refused_before_reading(tmp_path):
    path = tmp_path / "short.h5vek"
    data = echoes(np.random.default_rng(2), 12, 20)
    vb.VEKScan.from_data(data, vb.VEKHeader(4, 3, 20, SAMPLERATE, 0, 1.0)).to_h5vek(str(path))
    lazy = vk.open_scan(path)
    with pytest.raises(ValueError, match="decimate: input too short"):
        lazy.downsample(2)
    assert not lazy.loaded
    with pytest.raises(ValueError, match="decimate: input too short"):
        vk.open_scan(path, lazy=False).downsample(2)


def test_a_file_whose_header_does_not_describe_its_signals(tmp_path):
    path = tmp_path / "mismatch.h5vek"
    data = echoes(np.random.default_rng(3), 12, 50)
    _write_scan(path, data, 5, 3, None, chunks=(4, 50), compression="gzip")  # 15 grid points, 12 signals
    lazy = vk.open_scan(path)
    for call in (lambda s: s.zgate(0.2, 10), lambda s: s.downsample(2, "mean"), lambda s: s.psd(16, 8),
                 lambda s: s.time_window(250, 500)):
        with pytest.raises(ValueError, match="Data mismatch with header"):
            call(lazy)
    assert not lazy.loaded
