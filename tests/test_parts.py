"""Parts of files read without the rest: rows by range and by list, one signal,
a rectangle of the grid, a time window, C-scan images, and a matrix kept open
for reading rows (io.RowReader).  Every part must equal slicing the matrix h5py
reads whole, whatever the file's layout: chunks of whole rows inflated by the
parallel codec (the last one partial), chunks HDF5 reads itself, contiguous
storage, and chunks never written."""

import multiprocessing
import pickle
import re

import h5py
import numpy as np
import pytest

import vekbase as vk
from synthetic import echoes
from vekbase import _vekbase as vb

NLINES, COLS, SCANLEN = 9, 7, 401  # 63 signals: 7 chunks of 8 rows and a partial one
N = NLINES * COLS
SAMPLERATE, TZERO = 100.0, 250  # 10 ns per sample, from 250 ns

# The layouts of the signal matrix: h5py's create_dataset options, and whether
# the parallel codec serves them.
LAYOUTS = {
    "rows8_deflate": (dict(chunks=(8, SCANLEN), compression="gzip", compression_opts=3), True),
    "rows1_deflate": (dict(chunks=(1, SCANLEN), compression="gzip"), True),
    "rows8_shuffle": (dict(chunks=(8, SCANLEN), compression="gzip", shuffle=True), False),
    "partial_chunks": (dict(chunks=(5, 100), compression="gzip"), False),
    "contiguous": ({}, False),
    "unwritten_chunks": (dict(chunks=(8, SCANLEN), compression="gzip"), True),
}


def _write_scan(path, data, **options):
    """A scan file as another program writes it, with h5py."""
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for k, v in {"scanspline": COLS, "nlines": NLINES, "scanlen": SCANLEN, "samplerate": SAMPLERATE,
                     "tzero": TZERO, "resolution": 25.0}.items():
            g.attrs[k] = v
        if options.pop("unwritten", False):
            ds = f.create_dataset("data", shape=data.shape, dtype=np.int8, **options)
            ds[:16] = data[:16]
            ds[32:] = data[32:]  # rows 16-31: two chunks never written
        else:
            f.create_dataset("data", data=data, **options)
        f["labels"] = np.zeros(len(data), np.int8)
        f["label_names"] = np.array([b"healthy"])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("parts")
    data = echoes(np.random.default_rng(18), N, SCANLEN, noise=20.0)
    out = {}
    for name, (options, _) in LAYOUTS.items():
        path = folder / f"{name}.h5vek"
        _write_scan(path, data, unwritten=name == "unwritten_chunks", **options)
        with h5py.File(path, "r") as f:
            out[name] = (str(path), f["data"][()])
    # The module's own writer: one chunk for a file this small.
    ours = folder / "ours.h5vek"
    vb.VEKScan.from_data(data, vb.VEKHeader(COLS, NLINES, SCANLEN, SAMPLERATE, TZERO, 25.0)).to_h5vek(str(ours))
    out["ours"] = (str(ours), data)
    return out


@pytest.fixture(params=[*LAYOUTS, "ours"])
def layout(request, files):
    return request.param, *files[request.param]


RANGES = [(0, 0), (0, N), (5, 6), (7, 9), (8, 16), (15, 40), (56, 63), (62, 63), (63, 63)]
LISTS = [[], [62], [3, 0, 3], [62, 0, 31, -1, 17, 16, 17], list(range(N))[::-1], [9, 10, 11, 12, 40, 41, 42]]


def test_rows_by_range_and_by_list(layout):
    name, path, expected = layout
    with vk.io.RowReader(path) as reader:
        assert reader.shape == expected.shape and reader.dtype == np.int8
        assert reader._reader().parallel == LAYOUTS.get(name, (None, True))[1]
        for start, stop in RANGES:
            np.testing.assert_array_equal(reader.read(start, stop), expected[start:stop])
            np.testing.assert_array_equal(reader.read(start, stop, cols=(3, 200)), expected[start:stop, 3:200])
        for rows in LISTS:
            want = expected[np.array(rows, dtype=np.int64)].reshape(-1, SCANLEN)
            np.testing.assert_array_equal(reader.take(rows), want)
        np.testing.assert_array_equal(reader[5:50:7], expected[5:50:7])
        np.testing.assert_array_equal(reader[-1], expected[-1])
        chunks = [reader.chunks - 1, 0, reader.chunks - 1]
        np.testing.assert_array_equal(reader.read_chunks(chunks),
                                      np.concatenate([expected[reader.chunk_range(c)] for c in chunks]))
        out = np.full((3, SCANLEN), 99, np.int8)
        assert reader.take([61, 2, 61], out=out) is out
        np.testing.assert_array_equal(out, expected[[61, 2, 61]])
    for start, stop in RANGES:
        np.testing.assert_array_equal(vb.io.read_rows(path, start, stop), expected[start:stop])
    np.testing.assert_array_equal(vb.io.take_rows(path, LISTS[3]), expected[LISTS[3]])


def test_lazy_scan_parts_equal_slices_of_the_loaded_scan(layout):
    _, path, expected = layout
    eager = vk.open_scan(path, lazy=False)
    lazy = vk.open_scan(path)
    grid = expected.reshape(NLINES, COLS, SCANLEN)
    for line, col in [(0, 0), (8, 6), (2, 1), (4, 3)]:
        for scan in (lazy, eager):
            np.testing.assert_array_equal(scan.signal(line, col), grid[line, col])
        np.testing.assert_array_equal(vb.io.read_signal(path, line, col), grid[line, col])
    for lines, cols in [((0, NLINES), (0, COLS)), ((2, 5), (1, 6)), ((8, 9), (6, 7)), ((3, 3), (0, 7)),
                        ((1, 7), (0, 7))]:
        for scan in (lazy, eager):
            np.testing.assert_array_equal(scan.region(lines, cols), grid[slice(*lines), slice(*cols)])
        np.testing.assert_array_equal(vb.io.read_region(path, *lines, *cols),
                                      grid[slice(*lines), slice(*cols)].reshape(-1, SCANLEN))
    for rows in [slice(10, 20), slice(None, None, 3), [40, 1, 40]]:
        np.testing.assert_array_equal(lazy.rows(rows), expected[rows])
    np.testing.assert_array_equal(lazy.rows(9, 17), expected[9:17])
    # A window is the samples time_window keeps, times rounded the same way.
    for start, end, rows in [(250, 4260, None), (300.4, 2315.2, None), (1000, 1010, slice(5, 13)),
                             (0, 1e9, slice(60, 63)), (900, 3000, slice(8, 8))]:
        cut = eager.time_window(start, end).data
        want = cut if rows is None else cut[rows]
        for scan in (lazy, eager):
            np.testing.assert_array_equal(scan.window(start, end, rows), want)
        first, last, _ = (rows or slice(None)).indices(N)
        np.testing.assert_array_equal(vb.io.read_window(path, start, end, first, last), want)
    assert not lazy.loaded


@pytest.fixture(scope="module")
def crop_files(tmp_path_factory, files):
    """Files to cut: a z-gated scan of our writer with start indices and three
    classes, in two chunks (29 x 31 signals of 1,500 samples, 699 rows to a
    chunk); an h5py file without labels; and a contiguous one."""
    folder = tmp_path_factory.mktemp("crops")
    rng = np.random.default_rng(20)
    lines, cols = 29, 31
    header = vk.Header(nlines=lines, cols=cols, scanlen=3001, samplerate=SAMPLERATE, tzero=TZERO, resolution=25.0,
                       cellid="c7", extra={"gain": 12})
    labels = vk.Labels(rng.integers(-1, 3, lines * cols), ["healthy", "void", "crack"])
    gated = vk.Scan.from_array(echoes(rng, lines * cols, 3001), header, labels).zgate(0.3, 1500)
    assert gated.starts is not None and len(np.unique(gated.starts)) > 100
    gated.save(folder / "zgated.h5vek")
    unlabeled = folder / "unlabeled.h5vek"
    _write_scan(unlabeled, files["rows8_deflate"][1], chunks=(8, SCANLEN), compression="gzip")
    with h5py.File(unlabeled, "a") as f:
        del f["labels"], f["label_names"]
    return {"zgated": folder / "zgated.h5vek", "unlabeled": unlabeled, "contiguous": files["contiguous"][0]}


@pytest.mark.parametrize("name", ["zgated", "unlabeled", "contiguous"])
def test_cropping_a_lazy_scan_reads_only_the_rectangle(crop_files, name):
    path = crop_files[name]
    with h5py.File(path, "r") as f:
        matrix = f["data"][()]
        starts = f["starts"][()] if "starts" in f else None
    eager = vk.open_scan(path, lazy=False)
    lines, cols = eager.shape
    grid = matrix.reshape(lines, cols, -1)
    rectangles = [((0, lines), (0, cols)), ((lines - 1, lines), (0, cols)), ((0, lines), (cols - 1, cols)),
                  ((lines // 3, lines - 1), (1, cols - 2)), ((lines - 1, lines), (cols - 1, cols)), ((0, 1), (2, 3))]
    for rows, columns in rectangles:
        lazy = vk.open_scan(path)
        got, want = lazy.crop(rows, columns), eager.crop(rows, columns)
        assert not lazy.loaded and got.loaded
        np.testing.assert_array_equal(got.data, grid[slice(*rows), slice(*columns)].reshape(-1, grid.shape[2]))
        np.testing.assert_array_equal(got.data, want.data)
        assert got.header == want.header and got.shape == (rows[1] - rows[0], columns[1] - columns[0])
        np.testing.assert_array_equal(got.labels.values, want.labels.values)
        assert got.labels.names == want.labels.names and got.path is None is want.path
        if starts is None:
            assert got.starts is None is want.starts
        else:
            cut = starts.reshape(lines, cols)[slice(*rows), slice(*columns)].ravel()
            np.testing.assert_array_equal(got.starts, cut)
            np.testing.assert_array_equal(want.starts, cut)
    if name == "unlabeled":
        assert (got.labels.values == -1).all()
    # In place it ends the same way, and a refused cut leaves the scan deferred.
    lazy = vk.open_scan(path)
    with pytest.raises(ValueError, match=re.escape(f"crop() lines (2, {lines + 1}): stop {lines + 1} lies beyond the "
                                                   f"grid ({lines} lines")):
        lazy.crop((2, lines + 1))
    assert not lazy.loaded
    lazy.crop(*rectangles[3], inplace=True)
    np.testing.assert_array_equal(lazy.data, eager.crop(*rectangles[3]).data)
    assert lazy.header == eager.crop(*rectangles[3]).header


@pytest.mark.parametrize("mode", ["max", "absmax", "power"])
def test_c_scan_from_disk_equals_the_loaded_scan(layout, mode):
    _, path, expected = layout
    eager = vk.open_scan(path, lazy=False)
    lazy = vk.open_scan(path)
    for window in [None, (300.0, 1200.0), (4000.0, 1e9)]:
        cut = eager if window is None else eager.time_window(*window)
        want = cut.image(mode)
        got = lazy.image(mode, window)
        assert got.dtype == want.dtype and got.shape == (NLINES, COLS)
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(vb.io.cscan(path, mode, window), want)
    # The reference computed with NumPy from h5py's matrix.
    cols = slice(5, 95)  # 300 to 1200 ns from tzero 250 ns
    reference = {"max": expected[:, cols].max(axis=1),
                 "absmax": np.minimum(np.abs(expected[:, cols].astype(np.int16)).max(axis=1), 127),
                 "power": (expected[:, cols].astype(np.float64) ** 2).sum(axis=1)}[mode]
    np.testing.assert_allclose(lazy.image(mode, (300.0, 1200.0)).ravel(), reference, rtol=1e-6)
    assert not lazy.loaded


DATASET_LAYOUTS = {
    "rows8": dict(chunks=(8, 37), compression="gzip"),
    "rows3_unwritten": dict(chunks=(3, 37), compression="gzip"),
    "columns": dict(chunks=(4, 10), compression="gzip"),
    "contiguous": {},
}


@pytest.mark.parametrize("name", DATASET_LAYOUTS)
def test_dataset_file_rows(tmp_path, name):
    rng = np.random.default_rng(7)
    x = rng.normal(0, 30, (17, 37)).astype(np.float32)
    z = rng.normal(0, 1, (17, 5)).astype(np.float32)
    labels = rng.integers(-1, 2, 17).astype(np.int8)
    path = tmp_path / "d.h5vekd"
    with h5py.File(path, "w") as f:
        if name.endswith("unwritten"):
            ds = f.create_dataset("X", shape=x.shape, dtype=np.float32, **DATASET_LAYOUTS[name])
            ds[:6] = x[:6]
            ds[9:] = x[9:]  # rows 6-8: a chunk never written
            x[6:9] = 0
        else:
            f.create_dataset("X", data=x, **DATASET_LAYOUTS[name])
        f["Z"] = z
        f["labels"] = labels
        f["label_names"] = np.array([b"a", b"b"])
        f["cube_shapes"] = np.array([[1, 17]], np.int32)
        f["cube_resolutions"] = np.array([1.0])
        f["scanlens"] = np.array([37], np.int32)
        f["unsupervised"] = np.uint8(0)
    np.testing.assert_array_equal(vb.VEKDataset.load(str(path)).X, x)
    reader = vk.io.RowReader(path)
    assert reader.dtype == np.float32 and reader.shape == (17, 37)
    for start, stop in [(0, 17), (0, 0), (5, 12), (16, 17)]:
        np.testing.assert_array_equal(reader.read(start, stop), x[start:stop])
        np.testing.assert_array_equal(reader.read(start, stop, cols=(30, 37)), x[start:stop, 30:37])
    for rows in [[16, 0, 7, 7, -17], [], list(range(16, -1, -2))]:
        np.testing.assert_array_equal(reader.take(rows), x[rows].reshape(-1, 37))
    np.testing.assert_array_equal(vb.io.take_rows(str(path), [8, 2]), x[[8, 2]])
    np.testing.assert_array_equal(vk.io.RowReader(path, "Z").take([3, 1]), z[[3, 1]])
    np.testing.assert_array_equal(vk.io.RowReader(path, "labels").read(0, 17), labels[:, None])


def _read_in_child(reader):
    return reader.take([62, 0, 9])


def test_reader_pickles_and_reopens_in_another_process(files):
    path, expected = files["rows8_deflate"]
    reader = vk.io.RowReader(path)
    reader.read(0, 3)
    again = pickle.loads(pickle.dumps(reader))
    assert again.path == reader.path and again.chunk_range(-1) == range(56, 63)
    np.testing.assert_array_equal(again.take([62, 0]), expected[[62, 0]])
    for method in ["fork", "spawn"]:
        with multiprocessing.get_context(method).Pool(1) as pool:
            np.testing.assert_array_equal(pool.apply(_read_in_child, (reader,)), expected[[62, 0, 9]])
    # The native reader shared with a forked child refuses to read there.
    _INHERITED["native"] = native = vb.io.RowReader(path)
    try:
        with multiprocessing.get_context("fork").Pool(1) as pool:
            assert "cannot be shared with a forked process" in pool.apply(_read_inherited)
        np.testing.assert_array_equal(native.read(1, 2), expected[1:2])  # still fine here
    finally:
        del _INHERITED["native"]


_INHERITED = {}


def _read_inherited():
    try:
        _INHERITED["native"].read(0, 1)
    except RuntimeError as e:
        return str(e)
    return "read"


# (call of a reader `r`, a lazy scan `s` and the path `p`; exception; message), on
# the file of 63 signals in 8 chunks.
ERRORS = [
    (lambda r, s, p: r.read(0, N + 1), IndexError,
     rf"rows \[0, {N + 1}\) outside the {N} rows of 'data'; start and stop must lie in 0 to {N}"),
    (lambda r, s, p: r.read(9, 3), ValueError, r"rows \[9, 3\) are reversed; start must not exceed stop"),
    (lambda r, s, p: r.read(0, 2, cols=(0, 402)), IndexError, r"columns \[0, 402\) outside the 401 columns"),
    (lambda r, s, p: r.take([0, N]), IndexError,
     rf"row {N} outside the {N} rows of 'data'; indices run from -{N} to {N - 1}"),
    (lambda r, s, p: r.take([-N - 1]), IndexError, rf"indices run from -{N} to {N - 1}"),
    (lambda r, s, p: r.read_chunks([8]), IndexError,
     r"chunk 8 outside the 8 chunks of 'data'; indices run from -8 to 7"),
    (lambda r, s, p: r.chunk_range(-9), IndexError, r"chunk -9 outside the 8 chunks"),
    (lambda r, s, p: r.read(0, 2, out=np.zeros((2, SCANLEN), np.float32)), ValueError,
     r"out must be a writable C-contiguous int8 array of shape \(2, 401\)"),
    (lambda r, s, p: vk.io.RowReader(p, "X"), ValueError,
     r"has no matrix 'X' to read rows of; choose 'data', 'labels'"),
    (lambda r, s, p: s.signal(NLINES, 0), IndexError,
     r"grid point \(9, 0\) outside the grid of 9 lines x 7 columns; lines run from 0 to 8, columns from 0 to 6"),
    (lambda r, s, p: s.signal(0, -1), IndexError, r"columns from 0 to 6"),
    (lambda r, s, p: s.region((0, 10), (0, 7)), IndexError, r"lines \[0, 10\) outside the grid's 9 lines"),
    (lambda r, s, p: s.region((0, 9), (4, 2)), ValueError, r"columns \[4, 2\) are reversed"),
    (lambda r, s, p: s.rows(3, N + 5), IndexError, rf"rows \[3, {N + 5}\) outside the {N} signals of the scan"),
    (lambda r, s, p: s.rows([N]), IndexError, rf"row {N} outside the {N} signals"),
    (lambda r, s, p: s.window(5000, 6000), ValueError,
     r"Invalid time range \[5000.000000, 6000.000000\] ns: the signals span 250 to"),
    (lambda r, s, p: s.window(300, 200), ValueError, r"Invalid time range"),
    (lambda r, s, p: s.window(300, 400, slice(0, 9, 2)), ValueError, r"rows must be a slice of step 1"),
    (lambda r, s, p: s.image("min"), ValueError, r"image\(\): unknown mode 'min'; choose 'absmax'"),
    (lambda r, s, p: vb.io.cscan(p, "absmax", (9000.0, 9500.0)), ValueError, r"Invalid time range"),
    (lambda r, s, p: vb.io.read_window(p, 300, 400, 0, N + 1), IndexError, r"outside the 63 signals"),
]


@pytest.mark.parametrize("call, error, message", ERRORS, ids=[m[:40] for _, _, m in ERRORS])
def test_arguments_outside_the_file_are_refused_with_the_valid_range(files, call, error, message):
    path = files["rows8_deflate"][0]
    with pytest.raises(error, match=message):
        call(vk.io.RowReader(path), vk.open_scan(path), path)


def test_a_closed_reader_and_a_reader_of_a_missing_file(tmp_path, files):
    reader = vk.io.RowReader(files["ours"][0])
    native = reader._reader()
    native.close()
    native.close()
    with pytest.raises(RuntimeError, match="the file is closed"):
        native.read(0, 1)
    with pytest.raises(FileNotFoundError):
        vk.io.RowReader(tmp_path / "missing.h5vek")
