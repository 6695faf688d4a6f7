"""Bad input refused by the public layer as a user meets it: headers that cannot
describe an acquisition, arguments of the wrong type named by their parameter
(never the binding layer's list of signatures), and boolean row selections
read as masks by every reader."""

import re

import numpy as np
import pytest

import vekbase
from vekbase import Dataset, Header, Labels, Scan, preprocessing, utils
from vekbase.training import TrainingSet

SIGNATURE_DUMP = "incompatible function arguments"
FIELDS = dict(nlines=2, cols=3, scanlen=8, samplerate=250.0, tzero=1500, resolution=25.0)


@pytest.fixture
def scan():
    data = np.random.default_rng(0).integers(-60, 60, (6, 8)).astype(np.int8)
    return Scan.from_array(data, Header(**FIELDS), Labels([0, 1, 0, 1, -1, 0], ["healthy", "void"]))


@pytest.fixture
def scan_file(scan, tmp_path):
    path = tmp_path / "s.h5vek"
    scan.save(path)
    return path


@pytest.mark.parametrize("field, value, message", [
    ("nlines", -2, "Header nlines must be at least 1 (the number of grid lines), not -2"),
    ("cols", 0, "Header cols must be at least 1 (the number of A-scans per grid line), not 0"),
    ("scanlen", 0, "Header scanlen must be at least 1 (the number of samples per A-scan), not 0"),
    ("samplerate", -250, "Header samplerate must be a finite number above 0 (the sampling rate in MHz), not -250.0"),
    ("samplerate", 0, "Header samplerate must be a finite number above 0 (the sampling rate in MHz), not 0.0"),
    ("samplerate", float("inf"), "Header samplerate must be a finite number above 0"),
    ("resolution", float("nan"), "Header resolution must be a finite number above 0 (the grid step in um), not nan"),
    ("resolution", 0.0, "Header resolution must be a finite number above 0 (the grid step in um), not 0.0"),
    ("downsample_factor", 0, "Header downsample_factor must be at least 1"),
])
def test_headers_that_cannot_describe_an_acquisition_are_refused(field, value, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        Header(**dict(FIELDS, **{field: value}))
    header = Header(**FIELDS)
    with pytest.raises(ValueError, match=re.escape(message)):
        setattr(header, field, value)
    assert getattr(header, field) == FIELDS.get(field, 1)  # unchanged


def test_a_native_header_is_checked_where_a_scan_is_built(tmp_path):
    native = vekbase.VEKHeader(3, 2, 8, -250.0, 0, 25.0)  # the module's record holds anything
    with pytest.raises(ValueError, match=re.escape("the scan's header: Header samplerate must be a finite number "
                                                   "above 0 (the sampling rate in MHz), not -250.0")):
        Scan.from_array(np.zeros((6, 8), np.int8), native)
    with pytest.raises(ValueError, match="samplerate must be a finite number above 0"):
        vekbase.io.write_scan(tmp_path / "x.h5vek", np.zeros((6, 8), np.int8), native)
    assert not (tmp_path / "x.h5vek").exists()


@pytest.mark.parametrize("call, named", [
    (lambda s, p: s.time_window("1200", 2100), r"time_window\(\) start takes a number \(a time in ns\), not '1200' "
                                               r"\(str\)"),
    (lambda s, p: Header(**dict(FIELDS, samplerate="250")), r"Header samplerate takes a number \(the sampling rate "
                                                            r"in MHz\), not '250' \(str\)"),
    (lambda s, p: Header(**dict(FIELDS, cols=3.0)), r"Header cols takes an integer"),
    (lambda s, p: Header(**dict(FIELDS, quality=1)), r"Header quality takes True or False"),
    (lambda s, p: vekbase.io.write_labels(p, np.zeros((2, 3), np.float32)), r"label values are int8, not float32"),
    (lambda s, p: s.rows([1.5]), r"rows\(\) takes integer indices or a boolean mask, not float64 values \(such as "
                                 r"1.5\)"),
    (lambda s, p: s.rows(np.array(["a"])), r"rows\(\) takes integer indices or a boolean mask"),
    (lambda s, p: s.signal(0, "1"), r"signal\(\) col takes an integer"),
    (lambda s, p: s.crop(("0", 1)), r"crop\(\) lines takes an integer"),
    (lambda s, p: s.crop(3), r"crop\(\) lines takes a pair \(start, stop\) of grid lines, not 3 \(int\)"),
    (lambda s, p: s.region(cols=(0, 1.0)), r"region\(\) cols takes an integer"),
    (lambda s, p: s.window(1500, "x"), r"window\(\) end takes a number"),
    (lambda s, p: s.image("absmax", window=(1500, None)), r"image\(\) window end takes a number"),
    (lambda s, p: s.image(3), r"image\(\) mode takes a str"),
    (lambda s, p: s.zgate("0.2"), r"zgate\(\) threshold takes a number"),
    (lambda s, p: s.downsample(2.0), r"downsample\(\) factor takes an integer"),
    (lambda s, p: s.rotate("90"), r"rotate\(\) degrees takes an integer"),
    (lambda s, p: s.mirror(0), r"mirror\(\) axis takes a str"),
    (lambda s, p: s.psd(nperseg=64.0), r"psd\(\) nperseg takes an integer"),
    (lambda s, p: s[1.0], r"scan\[\.\.\.\] takes a signal index, a slice or \(line, col\)"),
    (lambda s, p: s.labels.mask(1.0), r"mask\(\) class takes an integer \(a class value or name\)"),
    (lambda s, p: s.labels.name_of("void"), r"name_of\(\) class takes an integer"),
    (lambda s, p: s.preprocessed("bp", cutoff_low="15e6", cutoff_high=45e6), r"bp: cutoff_low takes a number \(a "
                                                                             r"frequency in Hz\)"),
    (lambda s, p: Dataset.from_scans([s]).preprocess("savgol", window_length=5.0), r"savgol: window_length takes an "
                                                                                   r"integer"),
    (lambda s, p: Dataset.from_scans([s]).cube("0"), r"cube\(\) k takes an integer"),
    (lambda s, p: preprocessing.bp(np.zeros((2, 64), np.float32), 15e6, "45e6", 250e6), r"bp: cutoff_high takes a "
                                                                                        r"number"),
    (lambda s, p: preprocessing.envelope("x"), r"envelope: data takes an array of signals, not 'x' \(str\)"),
    (lambda s, p: utils.spectral_centroid(np.zeros(3), "psd"), r"spectral_centroid: data takes an array of signals"),
    (lambda s, p: utils.time_index(0.0, "4", 3), r"time_index: delta_t takes a number"),
    (lambda s, p: vekbase.io.RowReader(p).read("0", 2), r"read\(\) start takes an integer"),
    (lambda s, p: vekbase.io.RowReader(p).take([0.5]), r"take\(\) rows takes integer indices or a boolean mask"),
    (lambda s, p: vekbase.io.RowReader(p).read_chunks([True]), r"read_chunks\(\) chunks takes integer indices"),
])
def test_type_errors_name_the_argument(scan, scan_file, call, named):
    with pytest.raises(TypeError, match=named) as e:
        call(scan, scan_file)
    assert SIGNATURE_DUMP not in str(e.value)


@pytest.mark.parametrize("call, message", [
    (lambda s: preprocessing.envelope(np.zeros(64, np.float32)), r"envelope: data takes signals of shape "
                                                                  r"\(n_signals, scanlen\), not an array of shape "
                                                                  r"\(64,\); for one signal x pass x\[None, :\]"),
    (lambda s: utils.spectral_centroid(np.zeros(3), np.zeros((2, 4))), r"spectral_centroid: 3 frequencies for a PSD "
                                                                       r"of 4 bins per signal"),
    (lambda s: s.preprocessed("hp"), r"preprocess\(\) strategy 'hp' is none of 'lp', 'bp', 'lp_filtfilt'"),
    (lambda s: s.psd(noverlap=-1), r"psd\(\) noverlap must be at least 0"),
])
def test_shapes_and_choices_are_value_errors_that_say_what_fits(scan, call, message):
    with pytest.raises(ValueError, match=message):
        call(scan)


def test_booleans_are_masks_for_every_reader(scan, scan_file, tmp_path):
    mask = np.array([True, False, False, True, True, False])
    rows = [0, 3, 4]
    np.testing.assert_array_equal(scan.rows(mask), scan.data[rows])
    np.testing.assert_array_equal(scan.rows(mask.tolist()), scan.data[rows])
    with vekbase.io.RowReader(scan_file) as reader:
        np.testing.assert_array_equal(reader.take(mask), scan.data[rows])
        np.testing.assert_array_equal(reader[mask], scan.data[rows])
        # Two booleans are not rows 1 and 0.
        with pytest.raises(ValueError, match=r"take\(\) rows as a boolean mask has 2 entries in shape \(2,\); a mask "
                                             r"has one per row, 6"):
            reader.take([True, False])
    pooled = tmp_path / "pooled.h5vekd"
    Dataset.from_scans([scan]).save(pooled)
    rows_set = TrainingSet(pooled)
    np.testing.assert_array_equal(rows_set.rows(mask).rows, rows)
    np.testing.assert_array_equal(rows_set.rows(mask).X, scan.data[rows].astype(np.float32))
    assert [b.rows.tolist() for b in rows_set.batches(2, rows=mask)] == [[0, 3], [4]]
    with pytest.raises(ValueError, match="as a boolean mask has 2 entries"):
        rows_set.rows([True, False])
    ds = Dataset.from_scans([scan])
    ds.test_indices = mask
    assert ds.test_indices.tolist() == rows
    with pytest.raises(TypeError, match="train_indices takes integer indices or a boolean mask, not float64"):
        ds.train_indices = [0.5]


def test_stored_headers_without_a_resolution_still_read():
    """Files of other programs may hold resolution 0 (not known): read back, as
    a scan and through xarray, they stay what they were; only a header made
    here must state one."""
    pytest.importorskip("xarray")
    from vekbase import arrays

    native = vekbase.VEKScan.from_data(np.arange(96, dtype=np.int8).reshape(12, 8), vekbase.VEKHeader(4, 3, 8,
                                                                                                     100.0, 0, 0.0))
    back = arrays.xarray_to_scan(Scan(native).to_xarray())
    assert back.header.resolution == 0.0 and back.header == Scan(native).header
    np.testing.assert_array_equal(back.data, native.data)
    with pytest.raises(ValueError, match=r"the scan's header: Header resolution must be a finite number of 0 \(not "
                                         r"known\) or above"):
        Scan.from_array(native.data, vekbase.VEKHeader(4, 3, 8, 100.0, 0, -1.0))
