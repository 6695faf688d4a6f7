"""VEKScan built from arrays: construction, properties, indexing views, time
axes, labels, copies, and the rule that no view outlives the memory it shows."""

import gc
import re

import numpy as np
import pytest

from vekbase import _vekbase as vb

VEKHeader, VEKLabels, VEKScan = vb.VEKHeader, vb.VEKLabels, vb.VEKScan

MISMATCH = "Data mismatch with header."
OUT_OF_RANGE = "scan index out of range"


def make_scan(nlines=2, cols=3, scanlen=5, seed=0, **header_kw):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = VEKHeader(cols, nlines, scanlen, 100.0, 50, 1.5, **header_kw)
    return VEKScan.from_data(data, header), data


# --- construction ---------------------------------------------------------------


def test_from_data_copies_and_defaults_to_unlabeled():
    s, data = make_scan()
    assert s.data.dtype == np.int8 and s.data.shape == (6, 5)
    np.testing.assert_array_equal(s.data, data)
    assert s.labels.tolist() == [-1] * 6 and s.label_names == ["healthy"]
    assert s.starts is None and s.path == "" and s.loaded
    data[0, 0] = 99 if data[0, 0] != 99 else 98
    assert s.data[0, 0] != data[0, 0]  # the scan owns a copy


def test_from_data_accepts_read_only_arrays_and_keeps_given_labels_and_starts():
    data = np.arange(6 * 4, dtype=np.int8).reshape(6, 4)
    data.setflags(write=False)
    labels = VEKLabels([0, 1, 1, 0, -1, 1], ["healthy", "crack"])
    s = VEKScan.handler_from_data(data, VEKHeader(3, 2, 4, 50.0, 0, 1.0), [1, 2, 3, 4, 5, 6], labels)
    assert s.labels.tolist() == [0, 1, 1, 0, -1, 1] and s.label_names == ["healthy", "crack"]
    assert s.starts.dtype == np.int32 and s.starts.tolist() == [1, 2, 3, 4, 5, 6]
    labels.labels[0] = 5
    assert s.labels[0] == 0  # labels were copied


@pytest.mark.parametrize(
    "shape, header",
    [
        ((6, 100), VEKHeader(3, 2, 99, 100.0, 0, 1.0)),
        ((5, 100), VEKHeader(3, 2, 100, 100.0, 0, 1.0)),
        ((6, 100), VEKHeader(-3, -2, 100, 100.0, 0, 1.0)),
        # nlines * scanspline beyond int64 must not wrap around to the row count
        ((0, 4), VEKHeader(2**62, 4, 4, 100.0, 0, 1.0)),
    ],
)
def test_from_data_rejects_a_matrix_that_does_not_fit_the_header(shape, header):
    with pytest.raises(ValueError, match=re.escape(MISMATCH)):
        VEKScan.from_data(np.zeros(shape, np.int8), header)


def test_from_data_with_no_signals_needs_labels():
    with pytest.raises(ValueError, match=re.escape("Labels array cannot be empty.")):
        VEKScan.from_data(np.zeros((0, 100), np.int8), VEKHeader(0, 0, 100, 100.0, 0, 1.0))


def test_default_scan():
    s = VEKScan()
    assert len(s) == 0 and s.data.shape == (0, 0) and s.shape == (0, 0)
    assert s.header == VEKHeader() and len(s.veklabels) == 0 and s.starts is None and s.loaded


def test_metadata_properties_follow_the_header():
    s, _ = make_scan(nlines=2, cols=3, scanlen=5, downsample_factor=4)
    assert (s.nlines, s.rows, s.cols, s.scanlen, s.shape) == (2, 2, 3, 5, (2, 3))
    assert s.samplerate == 100.0 and s.samplespacing == 10.0 and s.downsample_factor == 4
    assert s.header_hash() == s.header.__hash__()
    np.testing.assert_array_equal(s.timescale, s.header.time())


def test_header_and_veklabels_refer_into_the_scan():
    s, _ = make_scan()
    s.header.tzero = 500
    assert s.timescale[0] == 500.0
    h = s.header.copy()
    h.tzero = 7
    assert s.header.tzero == 500
    s.veklabels.labels[2] = 0
    assert s.labels[2] == 0
    other = VEKLabels([1] * 6, ["healthy", "a"])
    s.veklabels = other
    other.labels[0] = 0
    assert s.labels[0] == 1  # the setter copies
    lab = s.veklabels
    del s
    gc.collect()
    assert lab.labels.tolist() == [1] * 6  # the reference keeps its scan alive


# --- indexing -------------------------------------------------------------------


def test_int_and_slice_indexing():
    s, data = make_scan(nlines=3, cols=3)
    np.testing.assert_array_equal(s[-1], data[-1])
    np.testing.assert_array_equal(s[4], data[4])
    view = s[1:3]
    assert view.shape == (2, 5)
    view[0, 0] = 7
    assert s.data[1, 0] == 7  # step 1 is a view
    stepped = s[::2]
    np.testing.assert_array_equal(stepped, s.data[::2])
    stepped[0, 0] = 3 if stepped[0, 0] != 3 else 4
    assert s.data[0, 0] != stepped[0, 0]  # other steps copy
    np.testing.assert_array_equal(s[::-3], s.data[::-3])
    assert s[5:2].shape == (0, 5) and s[5:2].dtype == np.int8
    np.testing.assert_array_equal(s[np.int64(2)], data[2])


@pytest.mark.parametrize(
    "index", [lambda n: n, lambda n: -n - 1, lambda n: (0, -1), lambda n: (-1, 0), lambda n: (2, 0), lambda n: (0, 3)]
)
def test_indices_outside_the_grid_raise(index):
    s, _ = make_scan(nlines=2, cols=3)
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        s[index(len(s))]


@pytest.mark.parametrize("call", [lambda s: s.scan(6), lambda s: s.scan(2, 0), lambda s: s.scan(0, 3),
                                  lambda s: s.scan(-1, 0), lambda s: s.scan(0, -1), lambda s: s.time(6)])
def test_scan_and_time_reject_indices_outside_the_grid(call):
    s, _ = make_scan(nlines=2, cols=3)
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        call(s)


def test_scan_views():
    s, data = make_scan(nlines=2, cols=3)
    np.testing.assert_array_equal(s.scan(4), data[4])
    np.testing.assert_array_equal(s.scan(1, 2), data[5])
    np.testing.assert_array_equal(s[(1, 0)], data[3])
    s.scan(1, 1)[0] = 1 if data[4, 0] != 1 else 2
    assert s.data[4, 0] != data[4, 0]
    with pytest.raises(TypeError):
        s.scan(-1)


def test_indexing_a_header_grid_larger_than_the_matrix_never_reads_past_it():
    s, _ = make_scan(nlines=2, cols=3)
    s.header.nlines = 1000  # the setter does not compare the header with the matrix
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        s[(999, 0)]
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        s.scan(500, 2)


# --- starts and time axes ----------------------------------------------------------


def test_starts_setter_forms():
    s, _ = make_scan()
    s.starts = []
    assert s.starts.dtype == np.int32 and s.starts.size == 0
    s.starts = None
    assert s.starts is None
    s.starts = np.arange(6, dtype=np.int32).reshape(2, 3).T  # any shape, C order of the array's elements
    assert s.starts.tolist() == [0, 3, 1, 4, 2, 5]
    s.starts = np.array([1, -1, 2], dtype=np.int64)
    got = s.starts
    got[0] = 9
    assert s.starts.tolist() == [1, -1, 2]  # the getter returns a copy
    with pytest.raises(TypeError):
        s.starts = [2**31]
    with pytest.raises(TypeError):
        s.starts = "abc"


def test_time_of_one_signal_follows_its_start():
    s, _ = make_scan(scanlen=5)  # samplerate 100 MHz, tzero 50 ns
    np.testing.assert_array_equal(s.time(), s.timescale)
    np.testing.assert_array_equal(s.time(0), s.timescale)  # no starts
    s.starts = [0, -1, 40, 0, 0, 0]
    np.testing.assert_array_equal(s.time(0), s.timescale)
    np.testing.assert_array_equal(s.time(1), s.timescale)
    np.testing.assert_array_equal(s.time(2), s.header.time(40, 45))
    s.starts = [1, 2]  # shorter than the signal list
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        s.time(3)


# --- labels ---------------------------------------------------------------------------


def test_set_labels():
    s, _ = make_scan()
    s.set_labels(np.array([0, 1, 1, 2, -1, 0]), ["healthy", "a", "b"])
    assert s.labels.tolist() == [0, 1, 1, 2, -1, 0] and s.label_names == ["healthy", "a", "b"]
    s.set_labels([0, 2, 0, 0, 0, 0])  # no names: no name count check
    assert s.label_names == []


@pytest.mark.parametrize(
    "values, names, error, message",
    [
        ([0, 1], [], ValueError, "Length of labels must match the number of scans (nlines * cols)."),
        ([0, 2, 0, 0, 0, 0], ["healthy", "a"], ValueError,
         "Length of label_names must be greater than the maximum label index."),
        ([0, -2, 0, 0, 0, 0], [], ValueError, "Labels array contains invalid values (less than -1)."),
        ([0, 1, 0, 0, 0, 0], ["healthy", "a", "a"], ValueError, "Duplicate label name found: a"),
        ([], [], ValueError, "Labels array cannot be empty."),
        ([200] * 6, [], TypeError, None),
    ],
)
def test_set_labels_failures_leave_the_labels(values, names, error, message):
    s, _ = make_scan()
    s.set_labels([1] * 6, ["healthy", "x"])
    with pytest.raises(error, match=re.escape(message) if message else None):
        s.set_labels(values, names)
    assert s.labels.tolist() == [1] * 6 and s.label_names == ["healthy", "x"]


# --- copies ---------------------------------------------------------------------------


def test_copy_and_assign_are_independent():
    s, data = make_scan()
    s.starts = [1, 2, 3, 4, 5, 6]
    s.path = "somewhere.h5vek"
    c = s.copy()
    c.data[0, 0] = 1 if data[0, 0] != 1 else 2
    c.starts = None
    c.header.tzero = 1
    assert s.data[0, 0] == data[0, 0] and s.starts is not None and s.header.tzero == 50
    assert c.path == "somewhere.h5vek"
    t = VEKScan()
    t._assign(s)
    assert t.path == s.path and t.header == s.header and t.starts.tolist() == s.starts.tolist()
    np.testing.assert_array_equal(t.data, s.data)
    t._assign(t)  # self-assignment changes nothing
    np.testing.assert_array_equal(t.data, s.data)


# --- views outlive the buffers they show ------------------------------------------------

REPLACING_OPERATIONS = {
    "rotate": lambda s: s._rotate(90),
    "mirror": lambda s: s._mirror("x"),
    "crop": lambda s: s._rectangle_select_ip(0, 1, 0, 2),
    "assign": lambda s: s._assign(make_scan(seed=9)[0]),
    "set_labels": lambda s: s.set_labels([0] * len(s)),
    "veklabels": lambda s: setattr(s, "veklabels", VEKLabels([1] * len(s))),
}


@pytest.mark.parametrize("operation", REPLACING_OPERATIONS.values(), ids=REPLACING_OPERATIONS.keys())
def test_views_taken_before_a_replacing_operation_stay_valid(operation):
    s, data = make_scan(nlines=2, cols=3, scanlen=4096)
    s.set_labels([1, 0, 1, 0, 1, 0], ["healthy", "a"])
    views = [s.data, s[1], s[0:2], s.scan(1, 1), s.labels]
    before = [v.copy() for v in views]
    operation(s)
    gc.collect()
    filler = [np.full(v.shape, 77, v.dtype) for v in views for _ in range(4)]  # reuse freed memory if any
    for v, b in zip(views, before):
        np.testing.assert_array_equal(v, b)
    for v in views:
        v[...] = 1  # still writable memory
    del filler


def test_views_keep_the_scan_alive():
    s, data = make_scan()
    view = s.data
    del s
    gc.collect()
    np.testing.assert_array_equal(view, data)


def test_class_surface_order_and_docstring():
    assert VEKScan.__doc__.startswith(
        "A single VEK acquisition: a rectangular grid of int8 A-scans together with its header, labels and "
        "optional per-scan start indices."
    )
    names = [n for n in VEKScan.__dict__ if not n.startswith("__") or n in ("__len__", "__getitem__")]
    first = ["from_file", "from_data", "handler_from_data", "data", "header", "veklabels", "labels", "label_names",
             "starts", "timescale", "downsample_factor", "path", "loaded", "load", "nlines", "rows", "cols",
             "scanlen", "samplerate", "shape", "__len__", "__getitem__", "scan", "time", "samplespacing",
             "header_hash", "image", "normalized_data", "set_labels"]
    assert names[: len(first)] == first
    end = names.index("_load_file") + 1
    assert names[end - 4:end] == ["to_h5vek", "copy", "_assign", "_load_file"]
    # Later capabilities come after the specified surface.
    assert names[end:] == ["_gate_maps", "_read_rows", "_take_rows", "_signal", "_region", "_window", "_cscan",
                           "_stream_time_range_select", "_stream_time_range_select_ip", "_stream_zgate",
                           "_stream_zgate_ip", "_stream_downsample", "_stream_downsample_ip", "_stream_stft",
                           "_stream_psd", "_stream_power_spectrogram"]
