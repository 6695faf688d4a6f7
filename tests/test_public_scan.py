"""The public scan, header and labels: the package's names over the module, as a
user meets them (paths of every kind, Python's file errors, errors that say how
to fix them, reprs that never read gigabytes, arrays shared with the module)."""

import base64
import os
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import pytest

import vekbase
from vekbase import Header, Labels, Scan, open_scan, synthetic
from vekbase import _vekbase as vb
from synthetic import echoes


def make(nlines=5, cols=7, scanlen=300, labels=True, seed=0, **header):
    """A public scan of echo signals; one class 'void' on the first column when labelled."""
    fields = dict(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=250.0, tzero=1500, resolution=25.0)
    fields.update(header)
    values = None
    if labels:
        values = Labels(np.tile(np.r_[1, np.zeros(cols - 1, int)], nlines), ["healthy", "void"])
    return Scan.from_array(echoes(np.random.default_rng(seed), nlines * cols, scanlen), Header(**fields), values)


@pytest.fixture
def scan_path(tmp_path):
    path = tmp_path / "a.h5vek"
    make().save(path)
    return path


# --- paths and file errors ---------------------------------------------------------------


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode, pathlib.PurePosixPath])
def test_every_kind_of_path_opens_and_saves(scan_path, tmp_path, kind):
    scan = open_scan(kind(str(scan_path)))
    assert scan.path == scan_path and not scan.loaded
    out = tmp_path / "b.h5vek"
    scan.save(kind(str(out)))
    assert np.array_equal(open_scan(out, lazy=False).data, scan.data)


def test_file_errors_name_the_path(scan_path, tmp_path):
    missing = tmp_path / "missing.h5vek"
    with pytest.raises(FileNotFoundError, match=re.escape(str(missing))):
        open_scan(missing)
    with pytest.raises(IsADirectoryError, match=re.escape(str(tmp_path))):
        open_scan(tmp_path)
    with pytest.raises(FileNotFoundError, match="No such folder.*" + re.escape(str(tmp_path / "nope"))):
        open_scan(scan_path).save(tmp_path / "nope" / "x.h5vek")
    with pytest.raises(IsADirectoryError):
        open_scan(scan_path).save(tmp_path)
    with pytest.raises(FileNotFoundError, match="missing.h5vekd"):
        vekbase.Dataset.load(tmp_path / "missing.h5vekd")
    not_a_scan = tmp_path / "x.h5vek"
    not_a_scan.write_bytes(b"nothing")
    with pytest.raises(RuntimeError, match=re.escape(str(not_a_scan))):  # the module's own error otherwise
        open_scan(not_a_scan, lazy=False)


PERMISSION_SCRIPT = """
import os, sys, vekbase
os.setgid(65534); os.setuid(65534)
for call in (lambda: vekbase.open_scan(sys.argv[1]), lambda: vekbase.open_scan(sys.argv[2], lazy=False).save(sys.argv[3])):
    try:
        call()
    except PermissionError as e:
        print("PermissionError", e.filename)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a child as an unprivileged user")
def test_permission_errors_name_the_path(scan_path):
    with tempfile.TemporaryDirectory() as folder:  # pytest's own folders are closed to other users
        os.chmod(folder, 0o755)
        check_permission_errors(scan_path, pathlib.Path(folder))


def check_permission_errors(scan_path, tmp_path):
    locked = tmp_path / "locked.h5vek"
    locked.write_bytes(scan_path.read_bytes())
    locked.chmod(0)
    closed = tmp_path / "closed"
    closed.mkdir(mode=0o555)
    readable = tmp_path / "open.h5vek"
    readable.write_bytes(scan_path.read_bytes())
    readable.chmod(0o644)
    done = subprocess.run([sys.executable, "-c", PERMISSION_SCRIPT, str(locked), str(readable),
                           str(closed / "out.h5vek")], capture_output=True, text=True, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == [f"PermissionError {locked}", f"PermissionError {closed}"]


# --- operations: the module's results, copies and in-place forms ---------------------------


@pytest.mark.parametrize("call, native", [
    (lambda s, **k: s.rotate(90, **k), lambda n: n._rotated(90)),
    (lambda s, **k: s.rotate(-180, **k), lambda n: n._rotated(180)),
    (lambda s, **k: s.mirror("x", **k), lambda n: n._mirrored("x")),
    (lambda s, **k: s.crop((1, 4), (2, 7), **k), lambda n: n._rectangle_select(1, 4, 2, 7)),
    (lambda s, **k: s.crop(cols=(0, 3), **k), lambda n: n._rectangle_select(0, 5, 0, 3)),
    (lambda s, **k: s.time_window(1600.0, 2000.0, **k), lambda n: n._time_range_select(1600.0, 2000.0)),
    (lambda s, **k: s.zgate(0.5, 64, **k), lambda n: n._zgate_copy(0.5, 64)),
    (lambda s, **k: s.downsample(3, "median", **k), lambda n: n._downsampled(3, "median")),
    (lambda s, **k: s.downsample(4, **k), lambda n: n._downsampled(4, "decimate")),
])
def test_operations_equal_the_module_in_both_forms(scan_path, call, native):
    expected = native(vb.VEKScan(str(scan_path)))
    for scan in (open_scan(scan_path), open_scan(scan_path, lazy=False)):
        before = scan.data.copy()
        copy = call(scan)
        assert isinstance(copy, Scan) and copy is not scan and np.array_equal(scan.data, before)
        same = call(scan, inplace=True)
        assert same is scan
        for result in (copy, scan):
            assert np.array_equal(result.data, expected.data)
            assert result.header == Header.wrap(expected.header)
            assert np.array_equal(result.labels.values, expected.labels)
            assert (result.starts is None) == (expected.starts is None)


def test_arrays_are_the_modules_own_no_copies(scan_path):
    scan = open_scan(scan_path)
    data = scan.data
    assert np.shares_memory(data, scan.native.data) and data.flags.writeable
    assert np.shares_memory(scan[2], data) and np.shares_memory(scan[1:3], data)
    assert np.shares_memory(scan[(1, 2)], data[1 * 7 + 2])
    assert np.shares_memory(scan.labels.values, scan.native.labels)
    data[0, 0] = 99
    assert scan.native.data[0, 0] == 99
    scan.labels.values[3] = 1  # the labels a scan hands out are its own
    assert scan.native.labels[3] == 1
    scan.header.tzero = 10  # and so is its header
    assert scan.native.header.tzero == 10 and scan.tzero == 10


def test_lazy_scan_reads_nothing_until_samples_are_needed(scan_path):
    scan = open_scan(scan_path)
    assert len(scan) == 35 and scan.shape == (5, 7) and scan.scanlen == 300 and scan.samplerate == 250.0
    assert scan.labels.counts() == {"healthy": 30, "void": 5}
    repr(scan), scan._repr_html_(), scan.header, scan.timescale, scan.time(3)
    assert not scan.loaded
    assert scan.image().shape == (5, 7) and not scan.loaded  # computed from the file, chunk by chunk
    assert scan.data.shape == (35, 300) and scan.loaded


# --- errors that say how to fix them ---------------------------------------------------------


@pytest.mark.parametrize("window", [(2800.0, 3000.0), (100.0, 1000.0), (1800.0, 1700.0)])
def test_time_window_outside_the_signals_states_the_valid_range(scan_path, window):
    scan = open_scan(scan_path)
    with pytest.raises(ValueError) as e:
        scan.time_window(*window)
    text = str(e.value)
    # 300 samples at 250 MHz from 1500 ns: the last sample is at 1500 + 299 * 4 ns.
    assert text.startswith(f"Invalid time range [{window[0]:f}, {window[1]:f}] ns: ")
    assert "the signals span 1500 to 2696 ns (300 samples, one every 4 ns from tzero 1500 ns)" in text
    assert scan.scanlen == 300


@pytest.mark.parametrize("call, message", [
    (lambda s: s.zgate(0.2, 400), "Zgate length cannot be greater than scan length. (length 400, scan length 300)"),
    (lambda s: s.downsample(301), "Downsampling factor cannot be greater than scan length. (factor 301, scan "
                                  "length 300)"),
    (lambda s: s.downsample(2, "Mean"), "Invalid mode 'Mean'. Choose from 'decimate', 'mean', 'median', or "
                                        "'sample'."),
    (lambda s: s.rotate(45), "degrees must be 90, 180, or 270."),
    (lambda s: s.crop((0, 9)), "crop() lines (0, 9): stop 9 lies beyond the grid (5 lines; stop is exclusive, at "
                               "most 5)"),
])
def test_argument_errors(scan_path, call, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(open_scan(scan_path))


FIELD_KEYS = ["mode", "nlines", "scanspline", "samplerate", "downsample_factor"]


@pytest.mark.parametrize("key", FIELD_KEYS)
def test_header_extra_key_naming_a_field_is_refused_when_set(key):
    message = f"header extra key '{key}' collides with the header field '{key}'"
    with pytest.raises(ValueError, match=re.escape(message)):
        Header(nlines=1, cols=1, scanlen=1, samplerate=1.0, resolution=1.0, extra={key: 1})
    header = Header(nlines=1, cols=1, scanlen=1, samplerate=1.0, resolution=1.0, extra={"gain": 2})
    with pytest.raises(ValueError, match=re.escape(message)):
        header.extra = {"ok": 1, key: "x"}
    assert header.extra == {"gain": 2}


def test_reserved_extra_key_is_refused():
    with pytest.raises(ValueError, match="'version' is reserved: scan files do not keep it"):
        Header(nlines=1, cols=1, scanlen=1, samplerate=1.0, resolution=1.0, extra={"version": 3})


def test_writer_refuses_a_native_header_with_a_field_key(tmp_path):
    """The module's header keeps accepting such keys; the public writer paths
    refuse them before writing, naming the field, and write nothing."""
    native = vb.VEKHeader(2, 1, 8, 100.0, 0, 1.0, extra={"mode": "x"})
    assert native.extra == {"mode": "x"}
    data = np.zeros((2, 8), np.int8)
    message = "header extra key 'mode' collides with the header field 'mode'"
    with pytest.raises(ValueError, match=re.escape(message)):
        Scan.from_array(data, native)
    scan = Scan(vb.VEKScan.from_data(data, native))
    with pytest.raises(ValueError, match=re.escape(message)):
        scan.save(tmp_path / "x.h5vek")
    with pytest.raises(ValueError, match=re.escape(message)):
        vekbase.io.write_scan(tmp_path / "x.h5vek", data, native)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("data, error, message", [
    (np.zeros((6, 8)), TypeError, "scan samples are int8, not float64"),
    (np.full((6, 8), 200), ValueError, "scan samples are int8; these range from 200 to 200"),
    (np.full((6, 8), -3, np.int16), None, ""),
])
def test_samples_are_never_converted_silently(data, error, message):
    header = Header(nlines=2, cols=3, scanlen=8, samplerate=100.0, resolution=1.0)
    if error is None:
        assert (Scan.from_array(data, header).data == -3).all()
        return
    with pytest.raises(error, match=re.escape(message)):
        Scan.from_array(data, header)


def test_labels_and_starts_must_have_one_value_per_signal():
    header = Header(nlines=2, cols=3, scanlen=8, samplerate=100.0, resolution=1.0)
    data = np.zeros((6, 8), np.int8)
    with pytest.raises(ValueError, match=re.escape("Data mismatch with header: the samples have shape (5, 8), the "
                                                   "header asks for (2 x 3 = 6, 8)")):
        vekbase.io.write_scan("never.h5vek", data[:5], header)
    with pytest.raises(ValueError, match="labels hold 5 values for the 6 signals"):
        Scan.from_array(data, header, labels=[0] * 5)
    with pytest.raises(ValueError, match="start indices hold 7 values for the 6 signals"):
        Scan.from_array(data, header, starts=[0] * 7)
    scan = Scan.from_array(data, header)
    with pytest.raises(ValueError, match="labels hold 2 values"):
        scan.labels = Labels([0, 1])
    with pytest.raises(ValueError, match="grid of 3 x 3 = 9 signals; this scan holds 6"):
        scan.header = Header(nlines=3, cols=3, scanlen=8, samplerate=100.0, resolution=1.0)


# --- reprs and the notebook ----------------------------------------------------------------------


def png_pixels(html):
    """Width, height and RGB pixels of the (unfiltered, 8-bit RGB) PNG in an <img>."""
    data = base64.b64decode(re.search(r'base64,([^"]+)"', html).group(1))
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    raw, at = b"", 8
    while at < len(data):
        n, tag = struct.unpack(">I4s", data[at:at + 8])
        if tag == b"IDAT":
            raw += data[at + 8:at + 8 + n]
        at += 12 + n
    rows = np.frombuffer(zlib.decompress(raw), np.uint8).reshape(height, 1 + 3 * width)
    return width, height, rows[:, 1:].reshape(height, width, 3)


def test_reprs_say_what_the_scan_is(scan_path):
    lazy = open_scan(scan_path)
    text = repr(lazy)
    assert "5 x 7 grid, 35 signals of 300 samples at 250 MHz from 1500 ns" in text
    assert "labels: healthy 30, void 5; lazy from" in text and str(scan_path) in text
    assert "; loaded" in repr(lazy.load())
    header = repr(lazy.header)
    assert header.startswith("Header(nlines=5, cols=7, scanlen=300, samplerate=250, tzero=1500, resolution=25")
    assert repr(lazy.labels) == "Labels(35 signals: healthy 30, void 5; names ['healthy', 'void'])"


def test_notebook_shows_header_only_for_a_lazy_scan_and_a_picture_when_loaded(scan_path):
    lazy = open_scan(scan_path)
    html = lazy._repr_html_()
    assert "<img" not in html and "lazy (samples on disk until first use)" in html and not lazy.loaded
    scan = make(nlines=12, cols=20)
    scan.data[:] = 0
    scan.data[5 * 20 + 7] = 100  # one bright grid point
    width, height, pixels = png_pixels(scan._repr_html_())
    assert (width, height) == (20, 12)
    brightness = pixels.astype(int).sum(axis=2)
    assert np.unravel_index(brightness.argmax(), brightness.shape) == (5, 7)
    assert (brightness == brightness.min()).sum() == 12 * 20 - 1


def test_large_grid_picture_is_reduced_keeping_small_bright_spots():
    scan = make(nlines=400, cols=330, scanlen=16, labels=False)
    scan.data[:] = 0
    scan.data[123 * 330 + 301] = 90
    width, height, pixels = png_pixels(scan._repr_html_())
    assert max(width, height) <= 160
    brightness = pixels.astype(int).sum(axis=2)
    assert (brightness > brightness.min()).sum() == 1


def test_import_and_display_never_import_matplotlib(scan_path):
    code = (f"import sys, vekbase; s = vekbase.open_scan({str(scan_path)!r}, lazy=False); "
            "s._repr_html_(); repr(s); print('matplotlib' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "False", out.stderr


# --- header and labels ------------------------------------------------------------------------------


def test_header_is_keyword_only_and_matches_the_modules():
    with pytest.raises(TypeError):
        Header(5, 7, 300, 250.0)  # grid given by position could be swapped unnoticed
    h = Header(nlines=5, cols=7, scanlen=4, samplerate=100.0, tzero=50, resolution=2.0, extra={"a": [1, 2]})
    native = vb.VEKHeader(7, 5, 4, 100.0, 50, 2.0, extra={"a": [1, 2]})
    assert h == native and h == Header.wrap(native) and hash(h) == hash(native)
    assert h.shape == (5, 7) and h.samplespacing == 10.0
    copy = h.copy()
    copy.cellid = "c"
    assert copy != h and h.cellid == ""


def test_labels_public_names_match_the_modules():
    labels = Labels([0, 2, 2, -1, 1], ["healthy", "crack", "void"])
    native = labels.native
    assert labels.names == ["healthy", "crack", "void"] and len(labels) == 5 and labels[1] == 2
    assert labels.counts() == native.class_distribution()
    assert labels.mask("void").tolist() == [0, 1, 1, 0, 0] and labels.mask(1).tolist() == [0, 0, 0, 0, 1]
    assert labels.unlabeled_mask().tolist() == [0, 0, 0, 1, 0] and labels.healthy_mask().tolist() == [1, 0, 0, 0, 0]
    assert labels.labeled_mask().tolist() == [1, 1, 1, 0, 1] and labels.labeled
    assert labels.name_of(2) == "void" and labels.value_of("Crack") == 1 and labels.classes == [0, 1, 2]
    assert labels.to_binary("void").tolist() == [0, 1, 1, -1, 0]
    merged = Labels.merged([labels, Labels([0, 1], ["healthy", "VOID"])])
    assert merged.values.tolist()[-2:] == [0, merged.value_of("void")]
    assert not Labels.unlabeled(3).labeled
    with pytest.raises(TypeError, match="label values are int8, not float64"):
        Labels([0.0, 1.5])
    with pytest.raises(ValueError, match="label values are int8; these range from 0 to 300"):
        Labels([0, 300])


# --- crops, modes and the notebook picture -------------------------------------------------------


@pytest.mark.parametrize("lines, cols, message", [
    ((3, 1), None, "crop() lines (3, 1): stop 1 is not after start 3; give (start, stop) with start < stop"),
    ((2, 2), None, "crop() lines (2, 2): stop 2 is not after start 2"),
    ((-1, 2), None, "crop() lines (-1, 2): start -1 lies outside the grid; the grid has 5 lines, 0 to 4"),
    ((5, 6), None, "crop() lines (5, 6): start 5 lies outside the grid; the grid has 5 lines, 0 to 4"),
    (None, (0, 8), "crop() cols (0, 8): stop 8 lies beyond the grid (7 columns; stop is exclusive, at most 7)"),
])
def test_a_crop_says_which_bound_is_wrong(scan_path, lines, cols, message):
    scan = open_scan(scan_path)
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        scan.crop(lines, cols)
    assert not scan.loaded


def test_the_lazy_crop_reads_the_rectangle_and_the_modules_cut_loads_first(scan_path):
    lazy = open_scan(scan_path)
    cut = lazy.crop((1, 3), (2, 5))
    assert not lazy.loaded and cut.shape == (2, 3)
    eager = open_scan(scan_path, lazy=False)
    np.testing.assert_array_equal(cut.data, eager.data.reshape(5, 7, -1)[1:3, 2:5].reshape(6, -1))
    native = vb.VEKScan(str(scan_path), mmap=True)
    assert not native.loaded
    native._rectangle_select(1, 3, 2, 5)
    assert native.loaded  # the module's own cut loads a deferred scan first
    failed = vb.VEKScan(str(scan_path), mmap=True)
    with pytest.raises(ValueError, match="^Line range out of bounds for nlines=5$"):
        failed._rectangle_select(4, 9, 0, 1)
    assert failed.loaded  # ... even when it then refuses the range


def test_an_unknown_image_mode_lists_the_modes(scan_path):
    with pytest.raises(ValueError, match=re.escape("image(): unknown mode 'rms'; choose 'absmax' (largest "
                                                   "magnitude), 'max' (largest sample) or 'power' (sum of squared "
                                                   "samples)")):
        open_scan(scan_path).image("rms")


def test_the_notebook_picture_of_a_clipped_scan_has_contrast():
    """Every A-scan's surface echo clips at full scale, so its absmax C-scan is
    127 everywhere: the picture shows the echoes behind the first one instead,
    and says so."""
    acq = synthetic.acquisition(24, 30, 300, seed=2)
    scan = acq.to_scan()
    assert (scan.image("absmax") == 127).all()
    html = scan._repr_html_()
    assert "Largest magnitude behind the first echo (counts)" in html and "100% of the A-scans reach full" in html
    width, height, pixels = png_pixels(html)
    assert (width, height) == (30, 24)  # one pixel per grid point
    shown = pixels.astype(int).sum(axis=2)
    # The delaminated interface echoes (100 counts against 60) are the bright patch.
    bright = shown > (shown.min() + shown.max()) / 2
    assert (bright == acq.truth.delaminated).mean() > 0.95
    quiet = Scan.from_array(np.clip(acq.data // 2, -128, 127).astype(np.int8), acq.to_header())
    assert "C-scan: largest magnitude of each A-scan (absmax, counts)" in quiet._repr_html_()


def test_synthetic_acquisitions_are_public_scans_in_one_call():
    acq = synthetic.acquisition(6, 9, 128, seed=4)
    scan = acq.to_scan(labelled=True)
    assert isinstance(scan, Scan) and scan.shape == (6, 9) and scan.header == acq.to_header()
    np.testing.assert_array_equal(scan.data, acq.data)
    np.testing.assert_array_equal(scan.labels.mask("delamination"), acq.truth.delaminated.ravel())
    assert acq.to_header().cols == acq.header["scanspline"] and acq.to_scan().labels.classes == []
