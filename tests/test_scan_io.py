"""Scans and their files: opening eagerly and deferred (mmap=True), loading on
first use, failures of the deferred read, _load_file, to_h5vek and round trips."""

import os
import re

import h5py
import numpy as np
import pytest

from vekbase import _vekbase as vb
from synthetic import echoes


NLINES, COLS, SCANLEN = 3, 4, 200


@pytest.fixture
def scan(tmp_path):
    """A scan written to scan.h5vek: 12 signals in 3 chunks of 5 rows (the last partial)."""
    rng = np.random.default_rng(3)
    data = echoes(rng, NLINES * COLS, SCANLEN)
    header = vb.VEKHeader(COLS, NLINES, SCANLEN, 100.0, 500, 2.0, cellid="c1", extra={"lab": "x"})
    labels = vb.VEKLabels(np.array([0, 1, -1, 0] * 3, np.int8), ["healthy", "crack"])
    s = vb.VEKScan.from_data(data, header, [0, 40, -1, 7] * 3, labels)
    path = tmp_path / "scan.h5vek"
    s.to_h5vek(str(path))
    with h5py.File(path, "a") as f:  # chunks of 5 rows, so that there are several
        del f["data"]
        f.create_dataset("data", data=data, chunks=(5, SCANLEN), compression="gzip", compression_opts=3)
    return str(path), data, s


def same_scan(a, b):
    np.testing.assert_array_equal(a.data, b.data)
    assert a.header == b.header
    np.testing.assert_array_equal(a.labels, b.labels)
    assert a.label_names == b.label_names
    np.testing.assert_array_equal(a.starts, b.starts)


def metadata(s):
    return (len(s), s.nlines, s.cols, s.scanlen, s.shape, s.path, s.label_names, s.labels.tolist(),
            s.starts.tolist(), s.header.cellid, s.timescale.tolist(), s.time(1).tolist())


def test_deferred_open_gives_metadata_without_reading(scan):
    path, data, original = scan
    s = vb.VEKScan(path, mmap=True)
    assert not s.loaded
    assert metadata(s)[:6] == (12, NLINES, COLS, SCANLEN, original.shape, path)
    assert metadata(s)[6:] == metadata(vb.VEKScan(path))[6:]
    assert s.header.extra == {"lab": "x"}
    assert not s.loaded
    np.testing.assert_array_equal(s[5], data[5])  # the first sample access loads
    assert s.loaded
    np.testing.assert_array_equal(s.data, data)


@pytest.mark.parametrize(
    "touch",
    [lambda s: s.data, lambda s: s[-1], lambda s: s[1:3], lambda s: s[(1, 2)], lambda s: s.scan(0),
     lambda s: s.load(), lambda s: s.image("max")],
    ids=["data", "int", "slice", "pair", "scan", "load", "image"],
)
def test_sample_access_loads(scan, touch):
    s = vb.VEKScan.from_file(scan[0], mmap=True)
    touch(s)
    assert s.loaded
    np.testing.assert_array_equal(s.data, scan[1])


def test_copy_of_a_deferred_scan_loads_both(scan):
    s = vb.VEKScan(scan[0], mmap=True)
    c = s.copy()
    assert s.loaded and c.loaded
    assert c.path == scan[0]
    same_scan(c, s)


def test_index_errors_do_not_load(scan):
    s = vb.VEKScan(scan[0], mmap=True)
    for bad in [lambda: s[12], lambda: s[-13], lambda: s[(0, -1)], lambda: s[(NLINES, 0)]]:
        with pytest.raises(IndexError, match="scan index out of range"):
            bad()
    assert not s.loaded


def corrupt_chunk(path, index):
    """Overwrites a chunk in place, past the lock the deferred scan holds."""
    with h5py.File(path, "a", locking=False) as f:
        ds = f["data"]
        info = ds.id.get_chunk_info(index)
        original = ds.id.read_direct_chunk(info.chunk_offset)[1]
        ds.id.write_direct_chunk(info.chunk_offset, b"\x78\x9c" + bytes(len(original) - 2))
        return info.chunk_offset, original


def test_failed_deferred_read_keeps_the_scan_deferred(scan):
    path, data, _ = scan
    s = vb.VEKScan(path, mmap=True)
    offset, original = corrupt_chunk(path, 1)
    message = f"read_h5vek_lazy({path}): chunk at row 5 of 'data' is corrupt"
    for touch in [lambda: s.data, lambda: s[0], lambda: s.copy(), lambda: s.load()]:
        with pytest.raises(RuntimeError, match=re.escape(message)):
            touch()
        assert not s.loaded and len(s) == 12
    with h5py.File(path, "a", locking=False) as f:  # mended: the same source reads again
        f["data"].id.write_direct_chunk(offset, original)
    s.load()
    assert s.loaded
    np.testing.assert_array_equal(s.data, data)


def test_deferred_read_of_a_truncated_file(scan):
    path = scan[0]
    s = vb.VEKScan(path, mmap=True)
    os.truncate(path, 2048)
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vek_lazy({path}): ")):
        s.load()
    assert not s.loaded and len(s) == 12


def test_deferred_scan_keeps_reading_the_file_it_opened(scan, tmp_path):
    """A file replaced after opening (writes go through a temporary renamed over
    the path) leaves a deferred scan with the file it opened."""
    path, data, original = scan
    s = vb.VEKScan(path, mmap=True)
    vb.io.write_h5vek(path, np.zeros((2, 3), np.int8), vb.VEKHeader(), vb.VEKLabels([0, 0]))
    np.testing.assert_array_equal(s.data, data)
    assert vb.io.read_h5vek(path)[0].shape == (2, 3)


def test_to_h5vek_over_its_own_deferred_file(scan):
    path, data, _ = scan
    s = vb.VEKScan(path, mmap=True)
    s.to_h5vek(path)
    assert s.loaded
    same_scan(vb.VEKScan(path), s)


def test_eager_open_checks_the_header_deferred_does_not(tmp_path):
    path = str(tmp_path / "m.h5vek")
    vb.io.write_h5vek(path, np.ones((6, 4), np.int8), vb.VEKHeader(2, 2, 4, 1.0, 0, 1.0),
                      vb.VEKLabels.create_unlabeled(6))
    with pytest.raises(ValueError, match=re.escape("Data mismatch with header.")):
        vb.VEKScan(path)
    with pytest.raises(ValueError, match=re.escape("Data mismatch with header.")):
        vb.VEKScan.from_file(path)
    s = vb.VEKScan(path, mmap=True)
    assert len(s) == 6 and s.shape[:2] == (2, 2)


@pytest.mark.parametrize("mmap", [False, True])
def test_file_entry_point_errors(tmp_path, mmap):
    bad = str(tmp_path / "scan.h5")
    for call in [lambda: vb.VEKScan(bad, mmap=mmap), lambda: vb.VEKScan.from_file(bad, mmap=mmap)]:
        with pytest.raises(ValueError, match=re.escape("File format not supported: " + bad)):
            call()
    missing = str(tmp_path / "missing.h5vek")
    operation = "read_h5vek_lazy" if mmap else "read_h5vek"
    with pytest.raises(RuntimeError, match=re.escape(f"{operation}({missing}): ")):
        vb.VEKScan(missing, mmap=mmap)
    with pytest.raises(TypeError):
        vb.VEKScan(missing, mmap=1)


def test_load_file_failure_leaves_the_scan_unchanged(scan, tmp_path):
    path, data, original = scan
    s = original.copy()
    view = s.data
    missing = str(tmp_path / "missing.h5vek")
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vek({missing}): ")):
        s._load_file(missing)
    with pytest.raises(ValueError, match=re.escape("File format not supported: x.h5")):
        s._load_file("x.h5")
    same_scan(s, original)
    assert s.path == original.path == ""
    assert view.base is not None and np.shares_memory(view, s.data)


def test_load_file_replaces_everything(scan):
    path, data, original = scan
    s = vb.VEKScan.from_data(np.zeros((1, 2), np.int8), vb.VEKHeader(1, 1, 2, 1.0, 0, 1.0))
    old_view = s.data
    s._load_file(path)
    assert s.loaded and s.path == path
    same_scan(s, original)
    assert old_view.tolist() == [[0, 0]]  # an earlier view keeps its memory


@pytest.mark.parametrize("name", ["out.h5vek", "OUT.H5VEK", "out.H5Vek"])
def test_to_h5vek_round_trip(scan, tmp_path, name):
    original = scan[2]
    out = str(tmp_path / name)
    original.to_h5vek(out)
    for mmap in [False, True]:
        back = vb.VEKScan(out, mmap=mmap)
        assert back.path == out
        same_scan(back, original)


@pytest.mark.parametrize("name", ["out.h5", "out", ".h5vek", "out.h5vekd"])
def test_to_h5vek_extension(scan, tmp_path, name):
    s = vb.VEKScan(scan[0], mmap=True)
    out = str(tmp_path / name)
    with pytest.raises(ValueError, match="^" + re.escape("Output path must end with .h5vek") + "$"):
        s.to_h5vek(out)
    assert s.loaded  # loaded before the extension is looked at
    assert not os.path.exists(out)


def test_to_h5vek_without_starts_and_with_empty_starts(scan, tmp_path):
    s = scan[2].copy()
    out = str(tmp_path / "o.h5vek")
    s.starts = None
    s.to_h5vek(out)
    assert vb.VEKScan(out).starts is None
    s.starts = []
    s.to_h5vek(out)
    back = vb.VEKScan(out, mmap=True).starts
    assert back.dtype == np.int32 and back.shape == (0,)
