"""The .h5vek scan file: its layout (checked with h5py as an independent reader),
files other programs wrote, the fast chunk codec against HDF5's own, error
messages, refusal of files that reach outside themselves, and replacement of an
existing file only by a complete new one."""

import ctypes
import os
import re
import stat
import subprocess
import sys
import textwrap
import zlib

import h5py
import numpy as np
import pytest

import hdf5_library
from vekbase import _vekbase as vb
from conftest import UNDER_ASAN, shared_library
from synthetic import echoes

FIXED_ATTRIBUTES = ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
                    "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor"]


def header_for(rows, cols, **extra):
    return vb.VEKHeader(rows, 1, cols, 250.0, -40, 12.5, True, False, "echo", "in", "through", "cell-7", 2,
                        extra or None)


def write(path, data, labels=None, starts=None, header=None):
    rows, cols = data.shape
    if labels is None:
        labels = vb.VEKLabels.create_unlabeled(max(rows, 1))
    vb.io.write_h5vek(str(path), data, header or header_for(rows, cols), labels, starts)


def read(path):
    return vb.io.read_h5vek(str(path))


def h5py_data(path):
    with h5py.File(path, "r") as f:
        return f["data"][()]


def minimal_file(path, data=None, **datasets):
    """A file as another program may write it: a header group and whatever it is given."""
    with h5py.File(path, "w") as f:
        f.create_group("header")
        if data is not None:
            f["data"] = data
        for name, value in datasets.items():
            f[name] = value


@pytest.fixture
def rng():
    return np.random.default_rng(42)


@pytest.fixture
def scan_file(tmp_path, rng):
    data = echoes(rng, 12, 300)
    labels = vb.VEKLabels(np.array([0, 1, 2, -1] * 3, np.int8), ["healthy", "crack", "void"])
    path = tmp_path / "scan.h5vek"
    header = header_for(12, 300, zeta="last", alpha=1, beta=2.5, gamma=True)
    vb.io.write_h5vek(str(path), data, header, labels, [5, -1, 0] * 4)
    return path, data, header, labels


# --- layout --------------------------------------------------------------------------


def test_layout_seen_by_h5py(scan_file):
    path, data, _, _ = scan_file
    with h5py.File(path, "r") as f:
        assert sorted(f) == ["data", "header", "label_names", "labels", "starts"]
        d = f["data"]
        assert d.dtype == np.int8 and d.shape == (12, 300) and d.chunks == (12, 300)
        assert d.compression == "gzip" and d.compression_opts == 3 and not d.shuffle and not d.fletcher32
        np.testing.assert_array_equal(d[()], data)
        for name, dtype, values in [("labels", np.int8, [0, 1, 2, -1] * 3), ("starts", np.int32, [5, -1, 0] * 4)]:
            ds = f[name]
            assert ds.dtype == dtype and ds.chunks == (12,) and ds.compression_opts == 3
            assert ds[()].tolist() == values
        names = f["label_names"]
        t = names.id.get_type()
        assert not t.is_variable_str() and t.get_size() == 7
        assert t.get_cset() == h5py.h5t.CSET_ASCII and t.get_strpad() == h5py.h5t.STR_NULLTERM
        assert names.chunks == (1,) and names.compression_opts == 3
        assert names[()].tolist() == [b"healthy", b"crack", b"void"]


def test_header_attributes_types_and_order(scan_file):
    path = scan_file[0]
    with h5py.File(path, "r") as f:
        g = f["header"]
        order = []
        h5py.h5a.iterate(g.id, lambda name, *_: order.append(name.decode()), index_type=h5py.h5.INDEX_CRT_ORDER)
        assert order == FIXED_ATTRIBUTES + ["alpha", "beta", "gamma", "zeta"]
        for name in order:
            assert g.attrs.get_id(name).shape == ()  # scalar dataspace
        types = {name: g.attrs.get_id(name).get_type() for name in order}
        for name in ["scanspline", "nlines", "scanlen", "tzero", "downsample_factor", "alpha"]:
            assert types[name].dtype == np.int64
        for name in ["samplerate", "resolution", "beta"]:
            assert types[name].dtype == np.float64
        for name in ["interpolated", "quality", "gamma"]:
            assert types[name].dtype == np.uint8
        for name in ["mode", "transducer_in", "transducer_through", "cellid", "zeta"]:
            assert types[name].is_variable_str() and types[name].get_cset() == h5py.h5t.CSET_UTF8
        assert (g.attrs["interpolated"], g.attrs["quality"], g.attrs["tzero"]) == (1, 0, -40)
        assert g.attrs["cellid"] == "cell-7" and g.attrs["zeta"] == "last"


@pytest.mark.parametrize(
    "shape, chunk",
    [
        ((4, 300_000), (3, 300_000)),
        ((10_000, 512), (2048, 512)),
        ((5, 100), (5, 100)),
        ((2, 1_048_577), (1, 1_048_577)),  # one signal beyond 1 MiB: one row per chunk
        ((0, 100), (1, 100)),
        ((3, 0), (1, 1)),  # HDF5 refuses a chunk extent of 0
    ],
)
def test_chunk_shape_rule(tmp_path, shape, chunk):
    path = tmp_path / "c.h5vek"
    write(path, np.zeros(shape, np.int8))
    with h5py.File(path, "r") as f:
        assert f["data"].chunks == chunk and f["data"].shape == shape
    assert read(path)[0].shape == shape


def test_empty_lists_are_contiguous_datasets(tmp_path):
    path = tmp_path / "e.h5vek"
    write(path, np.zeros((0, 4), np.int8), labels=vb.VEKLabels(), starts=[])
    with h5py.File(path, "r") as f:
        for name in ["labels", "label_names", "starts"]:
            assert f[name].shape == (0,) and f[name].chunks is None
        assert f["label_names"].dtype.itemsize == 1


def test_names_keep_empty_and_full_width_strings(tmp_path):
    path = tmp_path / "n.h5vek"
    labels = vb.VEKLabels(np.array([0, 1, 2], np.int8), ["healthy", "", "delamination"])
    write(path, np.zeros((3, 2), np.int8), labels=labels)
    with h5py.File(path, "r") as f:
        assert f["label_names"].dtype.itemsize == len("delamination")
    assert read(path)[2].label_names == ["healthy", "", "delamination"]


# --- round trips ------------------------------------------------------------------------


def test_round_trip(scan_file):
    path, data, header, labels = scan_file
    d, h, lab, starts = read(path)
    np.testing.assert_array_equal(d, data)
    assert d.flags.writeable and d.flags.c_contiguous
    expected = header.copy()
    expected.extra = {"alpha": 1, "beta": 2.5, "gamma": 1, "zeta": "last"}  # booleans come back as 0/1
    assert h == expected
    np.testing.assert_array_equal(lab.labels, labels.labels)
    assert lab.label_names == labels.label_names
    assert starts.dtype == np.int32 and starts.tolist() == [5, -1, 0] * 4


def test_write_leaves_its_input_unchanged(tmp_path, rng):
    data = echoes(rng, 9, 64)
    before = data.copy()
    write(tmp_path / "u.h5vek", data)
    np.testing.assert_array_equal(data, before)


def many_chunks(rng):
    """25 rows of 262,144 samples: chunks of 4 rows, the last one partial, the
    first one noise that does not compress (stored raw), the rest echoes."""
    data = echoes(rng, 25, 262_144, noise=2.0)
    data[:4] = rng.integers(-128, 128, (4, 262_144), dtype=np.int8)
    return data


def test_round_trip_through_the_parallel_codec(tmp_path, rng):
    data = many_chunks(rng)
    path = tmp_path / "big.h5vek"
    write(path, data)
    with h5py.File(path, "r") as f:
        d = f["data"]
        assert d.chunks == (4, 262_144)
        masks = [d.id.get_chunk_info(i).filter_mask for i in range(d.id.get_num_chunks())]
        assert masks == [1] + [0] * 6  # noise stored without deflate
        np.testing.assert_array_equal(d[()], data)
    np.testing.assert_array_equal(read(path)[0], data)
    assert os.path.getsize(path) < data.nbytes * 0.75


@pytest.mark.parametrize(
    "storage",
    [
        dict(chunks=(4, 300), compression="gzip", compression_opts=3),  # fast path, edge chunk
        dict(chunks=(4, 300), compression="gzip", compression_opts=9, shuffle=True),
        dict(chunks=(4, 300), compression="gzip", fletcher32=True),
        dict(chunks=(5, 300)),  # chunked, no filter
        dict(chunks=(3, 100), compression="gzip"),  # chunks that split the rows
        dict(),  # contiguous
        dict(dtype=">i2"),  # another stored integer type
        dict(dtype="<u1", chunks=(4, 300), compression="gzip"),
        dict(chunks=(4, 300), compression="gzip", scaleoffset=0),
    ],
    ids=["deflate", "shuffle", "fletcher32", "no-filter", "split-rows", "contiguous", "int16-be", "uint8",
         "scaleoffset"],
)
def test_files_written_by_h5py_read_as_h5py_reads_them(tmp_path, rng, storage):
    storage = dict(storage)
    dtype = storage.pop("dtype", np.int8)
    data = echoes(rng, 14, 300)
    if np.dtype(dtype).kind == "u":
        data = np.abs(data)
    path = tmp_path / "h.h5vek"
    with h5py.File(path, "w") as f:
        f.create_group("header")
        f.create_dataset("data", data=data.astype(dtype), **storage)
    if "scaleoffset" in storage and hdf5_library.version() == (1, 14, 5):
        # The fault of libhdf5 1.14.5 itself: its scale-offset filter fails on
        # such int8 data (a plain C program shows it, also on a file 1.14.5
        # wrote).  What is ours to ensure is the clear error.
        with pytest.raises(RuntimeError, match=re.escape(f"read_h5vek({path}): ") + ".*filter returned failure"):
            read(path)
        return
    np.testing.assert_array_equal(read(path)[0], h5py_data(path).astype(np.int8))
    np.testing.assert_array_equal(read(path)[0], data)


@pytest.mark.parametrize("fill", [None, 7])
@pytest.mark.parametrize("compression", [None, "gzip"])
def test_unwritten_chunks_read_as_h5py_reads_them(tmp_path, rng, fill, compression):
    path = tmp_path / "u.h5vek"
    data = echoes(rng, 4, 50)
    with h5py.File(path, "w") as f:
        f.create_group("header")
        ds = f.create_dataset("data", shape=(14, 50), dtype=np.int8, chunks=(4, 50), compression=compression,
                              fillvalue=fill)
        ds[4:8] = data  # chunks 0, 2 and 3 are never written
    expected = h5py_data(path)
    assert (expected[:4] == (fill or 0)).all()
    np.testing.assert_array_equal(read(path)[0], expected)


def test_h5py_rewrite_of_our_file_reads_back(tmp_path, rng):
    """Our file, rewritten by h5py with shuffle (the plain path), reads equal."""
    data = many_chunks(rng)[:9]
    ours = tmp_path / "ours.h5vek"
    write(ours, data)
    other = tmp_path / "other.h5vek"
    with h5py.File(ours, "r") as src, h5py.File(other, "w") as dst:
        src.copy("header", dst)
        dst.create_dataset("data", data=src["data"][()], chunks=(2, 262_144), compression="gzip", shuffle=True)
    np.testing.assert_array_equal(read(other)[0], data)


# --- files other programs wrote ----------------------------------------------------------


def test_header_without_attributes_and_no_optional_objects(tmp_path):
    path = tmp_path / "m.h5vek"
    minimal_file(path, np.ones((3, 4), np.int8))
    d, h, lab, starts = read(path)
    assert h == vb.VEKHeader() and h.extra == {}
    assert lab.labels.tolist() == [-1, -1, -1] and lab.label_names == ["healthy"]
    assert starts is None
    assert d.tolist() == [[1] * 4] * 3


def test_empty_labels_and_starts_datasets(tmp_path):
    path = tmp_path / "m.h5vek"
    minimal_file(path, np.ones((2, 4), np.int8), labels=np.zeros(0, np.int8), starts=np.zeros(0, np.int32))
    _, _, lab, starts = read(path)
    assert lab.labels.tolist() == [-1, -1] and lab.label_names == ["healthy"]
    assert starts.dtype == np.int32 and starts.shape == (0,)


@pytest.mark.parametrize(
    "names",
    [
        np.array(["healthy", "crack", "ünïcode"], dtype=h5py.string_dtype()),  # variable length, UTF-8
        np.array([b"healthy", b"crack", b"x\0y"], dtype="S10"),  # fixed width, NUL padded, embedded NUL kept
        np.array([[b"healthy", b"crack"], [b"void", b"dent"]], dtype="S7"),  # any rank
    ],
)
def test_string_datasets_written_by_h5py(tmp_path, names):
    path = tmp_path / "s.h5vek"
    minimal_file(path, np.zeros((3, 1), np.int8), labels=np.array([0, 1, 2], np.int8), label_names=names)
    expected = [n.decode() if isinstance(n, bytes) else n for n in names.ravel().tolist()]
    assert read(path)[2].label_names == expected


def test_labels_in_several_chunks_and_of_any_rank(tmp_path, rng):
    path = tmp_path / "l.h5vek"
    values = rng.integers(-1, 4, 70_000).astype(np.int8)
    labels = vb.VEKLabels(values, ["healthy", "a", "b", "c"])
    write(path, np.zeros((70_000, 1), np.int8), labels=labels)
    with h5py.File(path, "r") as f:
        assert f["labels"].chunks == (65_536,)  # the second chunk is partial
    np.testing.assert_array_equal(read(path)[2].labels, values)
    with h5py.File(path, "a") as f:
        del f["labels"]
        f["labels"] = values.reshape(700, 100)
    np.testing.assert_array_equal(read(path)[2].labels, values)


@pytest.mark.parametrize(
    "name, value, field, expected",
    [
        ("scanlen", 512.9, "scanlen", 512),
        ("tzero", -7.9, "tzero", -7),
        ("nlines", np.int16(-3), "nlines", -3),
        ("scanspline", "12", "scanspline", 0),
        ("samplerate", 100, "samplerate", 100.0),
        ("resolution", np.float32(0.5), "resolution", 0.5),
        ("resolution", "x", "resolution", 0.0),
        ("quality", 0.5, "quality", False),
        ("quality", np.uint8(0), "quality", False),
        ("interpolated", 2, "interpolated", True),
        ("interpolated", -1.5, "interpolated", True),
        ("interpolated", "yes", "interpolated", False),
        ("mode", np.bytes_(b"through\0\0"), "mode", "through"),  # fixed width, NULs dropped
        ("cellid", "c\u00e9ll", "cellid", "c\u00e9ll"),
    ],
)
def test_header_attribute_conversion(tmp_path, name, value, field, expected):
    path = tmp_path / "a.h5vek"
    minimal_file(path, np.zeros((1, 1), np.int8))
    with h5py.File(path, "a") as f:
        f["header"].attrs[name] = value
    h = read(path)[1]
    got = getattr(h, field)
    assert got == expected and type(got) is type(expected)
    assert h.extra == {}


def test_header_attributes_of_other_kinds(tmp_path):
    path = tmp_path / "a.h5vek"
    minimal_file(path, np.zeros((1, 1), np.int8))
    with h5py.File(path, "a") as f:
        a = f["header"].attrs
        a["mode"] = 3  # not text: mode stays empty and is not kept in extra
        a["version"] = 2
        a["headerlen"] = 512
        a["bytes_p_sample"] = 1
        a["flag"] = True  # h5py's boolean (an enum) reads as an integer
        a["small"] = np.int8(-5)
        a["big"] = np.uint64(2**63 + 1)  # beyond int64: saturates
        a["ratio"] = np.float32(0.25)
        a["note"] = np.bytes_(b"fixed")
        a["json"] = "[1, 2]"
    h = read(path)[1]
    assert h.mode == ""
    assert h.extra == {"big": 2**63 - 1, "flag": 1, "json": [1, 2], "note": "fixed", "ratio": 0.25, "small": -5}


def test_our_reserved_attributes_are_written_and_dropped(tmp_path):
    path = tmp_path / "r.h5vek"
    write(path, np.zeros((1, 1), np.int8), header=header_for(1, 1, version=3, keep="yes"))
    with h5py.File(path, "r") as f:
        assert f["header"].attrs["version"] == 3
    assert read(path)[1].extra == {"keep": "yes"}


# --- extensions and errors -------------------------------------------------------------------


@pytest.mark.parametrize("name", ["scan.h5", "scan", ".h5vek", "scan.h5vek.bak", "scan.h5vekd"])
def test_extension_is_checked_before_the_file(tmp_path, name):
    path = str(tmp_path / name)
    message = "Unsupported file extension for path: " + path
    with pytest.raises(ValueError, match=re.escape(message)):
        read(path)
    with pytest.raises(ValueError, match=re.escape(message)):
        vb.io.write_h5vek(path, np.zeros((1, 1), np.int8), vb.VEKHeader(), vb.VEKLabels([0]))
    assert not os.path.exists(path)


def test_extension_is_compared_lower_cased(tmp_path, rng):
    path = tmp_path / "SCAN.H5VEK"
    data = echoes(rng, 3, 20)
    write(path, data)
    np.testing.assert_array_equal(read(path)[0], data)


def test_missing_file(tmp_path, capfd):
    path = str(tmp_path / "missing.h5vek")
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vek({path}): ")):
        read(path)
    assert capfd.readouterr().err == ""  # HDF5's own error printing stays off


def file_with(tmp_path, build):
    path = tmp_path / "bad.h5vek"
    with h5py.File(path, "w") as f:
        build(f)
    return path


def no_header(f):
    f["data"] = np.zeros((2, 2), np.int8)


def header_dataset(f):
    f["header"] = np.zeros(3)
    f["data"] = np.zeros((2, 2), np.int8)


def no_data(f):
    f.create_group("header")


def data_group(f):
    f.create_group("header")
    f.create_group("data")


def float_data(f):
    f.create_group("header")
    f["data"] = np.zeros((2, 2), np.float32)


def string_labels(f):
    no_data(f)
    f["data"] = np.zeros((2, 2), np.int8)
    f["labels"] = np.array([b"a", b"b"])


def array_attribute(f):
    f.create_group("header").attrs["scanlen"] = np.arange(3)
    f["data"] = np.zeros((2, 2), np.int8)


@pytest.mark.parametrize(
    "build, detail",
    [
        (no_header, "no 'header' group"),
        (header_dataset, "'header' is not a group"),
        (no_data, "no 'data' dataset"),
        (data_group, "'data' is not a dataset"),
        (float_data, "'data' must be an integer dataset"),
        (string_labels, "'labels' must be an integer dataset"),
        (array_attribute, "header attribute 'scanlen' holds 3 values instead of one"),
    ],
)
def test_malformed_files_are_refused_naming_path_and_object(tmp_path, capfd, build, detail):
    path = file_with(tmp_path, build)
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vek({path}): {detail}")):
        read(path)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "datasets, error, message",
    [
        (dict(data=np.zeros((2, 2, 2), np.int8)), RuntimeError, "'data' dataset must be 2-D"),
        (dict(data=np.zeros(4, np.int8)), RuntimeError, "'data' dataset must be 2-D"),
        (dict(data=np.zeros((2, 2), np.int8), labels=np.zeros(2, np.int8), label_names=np.zeros(2)),
         RuntimeError, "expected a string dataset"),
        (dict(data=np.zeros((0, 3), np.int8)), ValueError, "Labels array cannot be empty."),
    ],
)
def test_messages_without_prefix(tmp_path, datasets, error, message):
    path = tmp_path / "m.h5vek"
    minimal_file(path, **datasets)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        read(path)


@pytest.mark.parametrize(
    "shape, error, message",
    [
        ((2**62, 4), OverflowError, "array2d: rows*cols overflows size_t"),
        pytest.param((2**56, 1), MemoryError, None,  # 64 PiB: beyond any address space
                     marks=pytest.mark.skipif(UNDER_ASAN,
                                              reason="AddressSanitizer aborts where operator new would throw")),
    ],
)
def test_absurd_extents_fail_cleanly(tmp_path, shape, error, message):
    path = tmp_path / "x.h5vek"
    with h5py.File(path, "w") as f:
        f.create_group("header")
        f.create_dataset("data", shape=shape, dtype=np.int8, chunks=(1, 1))
    with pytest.raises(error, match=message and re.escape(message)):
        read(path)


def test_a_file_of_many_small_chunks_reads_in_one_pass(tmp_path, sandbox):
    # Other programs may store one chunk per row.  Planning the read asked HDF5
    # 1.10 for each chunk with a call that walks the whole chunk index: 100,000
    # chunks took minutes (the sandbox's deadline ends such a read); one lookup
    # per chunk takes a fraction of a second.
    rows, cols = 100_000, 24
    data = echoes(np.random.default_rng(3), rows, cols)
    path = tmp_path / "rows.h5vek"
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        g.attrs["nlines"], g.attrs["scanspline"], g.attrs["scanlen"] = rows, 1, cols
        f.create_dataset("data", data=data, chunks=(1, cols), compression="gzip")
    outcome = sandbox.run("sandbox:read", "io.read_h5vek", str(path))
    assert outcome.status == "ok", outcome.describe()
    np.testing.assert_array_equal(vb.io.read_h5vek(str(path))[0], data)


def rewrite_chunk(path, index, data, mask=0):
    with h5py.File(path, "a") as f:
        ds = f["data"]
        ds.id.write_direct_chunk(ds.id.get_chunk_info(index).chunk_offset, data, filter_mask=mask)


@pytest.mark.parametrize(
    "chunk, mask, why",
    [
        (b"\x78\x9c garbage", 0, "its deflate stream is damaged"),
        (zlib.compress(bytes(4 * 300 - 1)), 0, "it inflates to less than the chunk size"),
        (zlib.compress(bytes(4 * 300 + 1)), 0, "it inflates to more than the chunk size"),
        (bytes(4 * 300 - 5), 1, "its stored size is not the chunk size"),
    ],
)
def test_corrupt_chunks_are_errors_not_overruns(tmp_path, rng, chunk, mask, why):
    path = tmp_path / "c.h5vek"
    with h5py.File(path, "w") as f:
        f.create_group("header")
        f.create_dataset("data", data=echoes(rng, 10, 300), chunks=(4, 300), compression="gzip")
    rewrite_chunk(path, 1, chunk, mask)
    message = f"read_h5vek({path}): chunk at row 4 of 'data' is corrupt ({why})"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        read(path)


def test_write_errors_carry_the_target_path(tmp_path):
    path = str(tmp_path / "no" / "such" / "dir.h5vek")
    with pytest.raises(RuntimeError, match=re.escape(f"write_h5vek({path}): ")):
        write(path, np.zeros((1, 1), np.int8))


# --- files that reach outside themselves --------------------------------------------------------


def other_file(tmp_path):
    path = tmp_path / "other.h5"
    with h5py.File(path, "w") as f:
        f["data"] = np.ones((2, 2), np.int8)
    return path


def external_link(tmp_path, f):
    f["data"] = h5py.ExternalLink(str(other_file(tmp_path)), "/data")


def soft_link(tmp_path, f):
    f["stored"] = np.zeros((2, 2), np.int8)
    f["data"] = h5py.SoftLink("/stored")


def external_storage(tmp_path, f):
    raw = tmp_path / "raw.bin"
    raw.write_bytes(bytes(range(4)))
    f.create_dataset("data", shape=(2, 2), dtype=np.int8, external=[(str(raw), 0, 4)])


def virtual_dataset(tmp_path, f):
    layout = h5py.VirtualLayout(shape=(2, 2), dtype=np.int8)
    layout[:] = h5py.VirtualSource(str(other_file(tmp_path)), "data", shape=(2, 2))
    f.create_virtual_dataset("data", layout)


def plugin_filter(tmp_path, f):
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk((2, 2))
    dcpl.set_filter(32000, h5py.h5z.FLAG_OPTIONAL, ())
    space = h5py.h5s.create_simple((2, 2))
    h5py.h5d.create(f.id, b"data", h5py.h5t.NATIVE_INT8, space, dcpl=dcpl)


def external_labels(tmp_path, f):
    f["data"] = np.zeros((2, 2), np.int8)
    f["labels"] = h5py.ExternalLink(str(other_file(tmp_path)), "/data")


@pytest.mark.parametrize(
    "build, detail",
    [
        (external_link, "'data' is an external link; links are not followed"),
        (soft_link, "'data' is a soft link; links are not followed"),
        (external_labels, "'labels' is an external link; links are not followed"),
        (external_storage, "'data' keeps its values in external files; it is not read"),
        (virtual_dataset, "'data' is a virtual dataset, whose values lie in other files; it is not read"),
        (plugin_filter, "'data' needs filter 32000, which is not built into HDF5; filter plugins are not loaded"),
    ],
)
def test_files_reaching_outside_are_refused(tmp_path, capfd, build, detail):
    path = tmp_path / "scan.h5vek"
    with h5py.File(path, "w") as f:
        f.create_group("header")
        build(tmp_path, f)
    capfd.readouterr()
    for reader, operation in [(read, "read_h5vek"), (lambda p: vb.VEKScan(str(p), mmap=True), "read_h5vek_lazy")]:
        with pytest.raises(RuntimeError, match=re.escape(f"{operation}({path}): {detail}")):
            reader(path)
    assert capfd.readouterr().err == ""


def test_error_printing_setting_is_restored(tmp_path):
    lib = hdf5_library.load()
    func, data = ctypes.c_void_p(), ctypes.c_void_p()
    lib.H5Eget_auto2.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]

    def printing():
        assert lib.H5Eget_auto2(0, ctypes.byref(func), ctypes.byref(data)) >= 0
        return func.value

    before = printing()
    assert before  # HDF5 prints errors unless told otherwise
    with pytest.raises(RuntimeError):
        read(tmp_path / "missing.h5vek")
    assert printing() == before


def test_no_filter_plugin_is_loaded(tmp_path):
    """A plugin in HDF5's search path would be loaded (and its code run) if HDF5
    looked for filter 32000; refusing the file never makes it look."""
    plugin_dir = tmp_path / "plugins"
    plugin_dir.mkdir()
    source = plugin_dir / "marker.c"
    source.write_text(textwrap.dedent("""
        #include <stdio.h>
        #include <stdlib.h>
        __attribute__((constructor)) static void mark(void) {
            FILE *f = fopen(getenv("VEK_PLUGIN_MARKER"), "w");
            if (f) fclose(f);
        }
    """))
    shared_library(source, plugin_dir / "libmarker.so")
    path = tmp_path / "scan.h5vek"
    with h5py.File(path, "w") as f:
        f.create_group("header")
        plugin_filter(tmp_path, f)
    marker = tmp_path / "loaded"
    code = textwrap.dedent(f"""
        import ctypes, os, sys
        from vekbase import _vekbase as vb
        try:
            vb.io.read_h5vek({str(path)!r})
        except RuntimeError:
            pass
        refused_without_loading = not os.path.exists({str(marker)!r})
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import hdf5_library
        hdf5_library.load().H5Zfilter_avail(32000)  # makes HDF5 search its plugin path
        print(refused_without_loading, os.path.exists({str(marker)!r}))
    """)
    env = dict(os.environ, HDF5_PLUGIN_PATH=str(plugin_dir), VEK_PLUGIN_MARKER=str(marker))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.split() == ["True", "True"]  # not loaded by us; loaded when HDF5 is asked


# --- replacing a file -------------------------------------------------------------------------


def failing_write(path):
    """An extra key equal to a fixed attribute name makes the write fail."""
    vb.io.write_h5vek(str(path), np.ones((3, 3), np.int8), header_for(3, 3, nlines=5), vb.VEKLabels([0, 0, 0]))


def test_failed_write_keeps_the_existing_file(scan_file):
    path = scan_file[0]
    before = path.read_bytes()
    listing = sorted(os.listdir(path.parent))
    with pytest.raises(RuntimeError, match=re.escape(f"write_h5vek({path}): ")):
        failing_write(path)
    assert path.read_bytes() == before
    assert sorted(os.listdir(path.parent)) == listing  # no temporary left behind
    np.testing.assert_array_equal(read(path)[0], scan_file[1])


def test_failed_write_creates_nothing(tmp_path):
    path = tmp_path / "new.h5vek"
    with pytest.raises(RuntimeError, match=re.escape(f"write_h5vek({path}): ")):
        failing_write(path)
    assert os.listdir(tmp_path) == []


def test_overwrite_replaces_content_and_keeps_permissions(scan_file, rng):
    path = scan_file[0]
    os.chmod(path, 0o640)
    data = echoes(rng, 2, 5)
    write(path, data)
    np.testing.assert_array_equal(read(path)[0], data)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert os.listdir(path.parent) == ["scan.h5vek"]


FSYNC_LOGGER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* Logs the permissions and path of every file at the moment it is synced. */
int fsync(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    char link[64], path[4096];
    struct stat st;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    FILE* log = fopen(getenv("FSYNC_LOG"), "a");
    if (n > 0 && fstat(fd, &st) == 0 && log) {
        path[n] = 0;
        fprintf(log, "%o %s\n", (unsigned)(st.st_mode & 07777), path);
    }
    if (log) fclose(log);
    return real(fd);
}
"""


def test_replacing_file_is_synced_with_its_final_permissions(scan_file, tmp_path):
    # The temporary gets the replaced file's permissions before it is synced, so
    # what reaches the disk is the final file, not one that changes afterwards.
    source = tmp_path / "fsync_logger.c"
    source.write_text(FSYNC_LOGGER)
    logger = shared_library(source, tmp_path / "fsync_logger.so", "-ldl")
    path = scan_file[0]
    os.chmod(path, 0o640)
    log = tmp_path / "fsync.log"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(logger)]))
    code = ("import sys, numpy as np; from vekbase import _vekbase as vb; "
            "vb.io.write_h5vek(sys.argv[1], np.ones((2, 5), np.int8), vb.VEKHeader(2, 1, 5, 1.0, 0, 1.0), "
            "vb.VEKLabels([0, 0]))")
    subprocess.run([sys.executable, "-c", code, str(path)], check=True,
                   env=dict(os.environ, LD_PRELOAD=preload, FSYNC_LOG=str(log)))
    synced = [line.split(" ", 1) for line in log.read_text().splitlines()]
    # The temporary has no name while it is written ("#<inode> (deleted)" to
    # /proc), or a hidden one beside the target: every file synced in the folder.
    temporaries = [mode for mode, name in synced if os.path.dirname(name) == str(path.parent)]
    assert temporaries == ["640"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_overwrite_through_a_symbolic_link_replaces_its_target(tmp_path, rng):
    target = tmp_path / "real.h5vek"
    write(target, np.zeros((1, 1), np.int8))
    link = tmp_path / "link.h5vek"
    link.symlink_to(target)
    data = echoes(rng, 2, 5)
    write(link, data)
    assert link.is_symlink()
    np.testing.assert_array_equal(read(target)[0], data)


def test_relative_path_in_the_working_directory(tmp_path, monkeypatch, rng):
    monkeypatch.chdir(tmp_path)
    data = echoes(rng, 2, 5)
    write("rel.h5vek", data)
    np.testing.assert_array_equal(read("rel.h5vek")[0], data)
    assert os.listdir(tmp_path) == ["rel.h5vek"]


# --- the io submodule --------------------------------------------------------------------------


def test_io_submodule_docstrings():
    assert vb.io.__doc__ == "Reading and writing .h5vek / .h5vekd files."
    assert "\n\nRead a .h5vek file.\n" in vb.io.read_h5vek.__doc__
    assert "Path to the .h5vek file." in vb.io.read_h5vek.__doc__
    assert ("\n\nWrite an int8 signal array plus header, labels and optional starts to a .h5vek file.\n"
            in vb.io.write_h5vek.__doc__)


def test_write_arguments(tmp_path):
    path = str(tmp_path / "w.h5vek")
    h, lab = vb.VEKHeader(), vb.VEKLabels([0, 0])
    vb.io.write_h5vek(path, np.zeros((2, 3), np.float64), h, lab)  # converted to int8
    vb.io.write_h5vek(path=path, data=np.zeros((2, 3), np.int8)[:, ::-1], header=h, veklabels=lab,
                      starts=np.array([3, 4], np.int64))
    assert read(path)[3].tolist() == [3, 4]
    vb.io.write_h5vek(path, np.zeros((2, 3), np.int8), h, lab, (1, 2))
    assert read(path)[3].tolist() == [1, 2]
    for bad in [lambda: vb.io.write_h5vek(path, [[1, 2]], h, lab),
                lambda: vb.io.write_h5vek(path, np.zeros(3, np.int8), h, lab),
                lambda: vb.io.write_h5vek(path, np.zeros((1, 1), np.int8), h, lab, [2**31])]:
        with pytest.raises(TypeError):
            bad()
