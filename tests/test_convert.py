"""The streaming conversion of .h5vek scan files into one .h5vekd dataset file:
its output against a dataset built in memory from the same scans and saved,
the checks before any output exists, the supervision rules, refusal of files
whose grid or size does not fit, the progress callback, and replacement of an
existing output only by a complete new one."""

import os
import re
import signal
from pathlib import Path

import h5py
import numpy as np
import pytest

from vekbase import _vekbase as vb
from synthetic import cube_message, echoes
from synthetic import make_scan as _make_scan

VEKHeader, VEKLabels, VEKScan, VEKDataset = vb.VEKHeader, vb.VEKLabels, vb.VEKScan, vb.VEKDataset
convert = vb.io.convert_h5vek_to_h5vekd


def make_scan(nlines, cols, scanlen, labels=None, names=(), resolution=50.0, seed=0):
    """Echo scans whose first sample is -128, the one value a scaling would change."""
    data = echoes(np.random.default_rng(seed), nlines * cols, scanlen)
    data[0, 0] = -128
    return _make_scan(nlines, cols, scanlen, labels, names, resolution, data=data)


def write_scans(tmp_path, scans, stem="s"):
    paths = []
    for i, s in enumerate(scans):
        path = str(tmp_path / f"{stem}{i}.h5vek")
        s.to_h5vek(path)
        paths.append(path)
    return paths


def classes(n, values, seed):
    return np.random.default_rng(seed).choice(np.array(values, np.int8), n)


@pytest.fixture
def three_files(tmp_path):
    """100, 200 and 50 signals of 512, 1024 and 512 samples, classes spelled differently."""
    scans = [
        make_scan(10, 10, 512, classes(100, [0, 1, 2, -1], 1), ["healthy", "crack", "void"], 50.0, 1),
        make_scan(20, 10, 1024, classes(200, [0, 1, 2], 2), ["Healthy", "Void", "delamination"], 20.0, 2),
        make_scan(5, 10, 512, classes(50, [0, 3], 3), ["healthy", "a", "b", "CRACK"], 12.5, 3),
    ]
    return scans, write_scans(tmp_path, scans)


def file_contents(path):
    """Every dataset of a file with its type, shape, storage and values."""
    out = {}
    with h5py.File(path, "r") as f:
        for name, d in f.items():
            out[name] = (d.dtype, d.shape, d.chunks, d.compression, d.compression_opts, d[()].tolist())
    return out


# --- the output -------------------------------------------------------------------------------


def test_three_files_pad_to_the_longest(tmp_path, three_files):
    scans, paths = three_files
    out = tmp_path / "out.h5vekd"
    assert convert(paths, str(out), pad_value=3.5) is None
    with h5py.File(out, "r") as f:
        x = f["X"][()]
        assert x.shape == (350, 1024) and f["X"].chunks == (256, 1024)
        assert (x[:100, 512:] == 3.5).all() and (x[300:, 512:] == 3.5).all() and not (x[100:300] == 3.5).any()
        np.testing.assert_array_equal(x[:100, :512], scans[0].data)
        np.testing.assert_array_equal(x[100:300], scans[1].data)
        np.testing.assert_array_equal(x[300:, :512], scans[2].data)
        assert x[0, 0] == -128.0
        assert f["scanlens"][()].tolist() == [512, 1024, 512]
        assert f["cube_shapes"][()].tolist() == [[10, 10], [20, 10], [5, 10]]
        assert f["cube_resolutions"][()].tolist() == [50.0, 20.0, 12.5]
        assert f["unsupervised"][()] == 0


@pytest.mark.parametrize("unsupervised", [None, False])
def test_output_equals_a_saved_dataset(tmp_path, three_files, unsupervised):
    scans, paths = three_files
    ours, saved = tmp_path / "convert.h5vekd", tmp_path / "save.h5vekd"
    convert(paths, str(ours), -1.0, unsupervised)
    VEKDataset(scans, pad_value=-1.0, unsupervised=unsupervised).save(str(saved))
    assert file_contents(ours) == file_contents(saved)


def test_unsupervised_output_differs_from_a_saved_dataset_only_in_its_labels(tmp_path, three_files):
    scans, paths = three_files
    ours, saved = tmp_path / "convert.h5vekd", tmp_path / "save.h5vekd"
    convert(paths, str(ours), unsupervised=True)
    VEKDataset(scans, unsupervised=True).save(str(saved))
    a, b = file_contents(ours), file_contents(saved)
    merged = vb.merge_labels([s.veklabels for s in scans])
    assert a.pop("labels")[-1] == merged.labels.tolist() and b.pop("labels")[-1] == [-1] * 350
    assert a.pop("label_names")[-1] == [n.encode() for n in merged.label_names] and b.pop("label_names")[-1] == []
    assert a == b


def test_chunks_shared_by_neighbouring_files(tmp_path):
    """Files of 300, 77 and 500 rows of 2048 samples: chunks of 128 rows that
    straddle the files' boundaries, several batches of the codec."""
    scans = [make_scan(n, 1, 2048, seed=n) for n in (300, 77, 500)]
    paths = write_scans(tmp_path, scans)
    out = tmp_path / "big.h5vekd"
    ds = VEKDataset.convert_from_paths(paths, str(out), unsupervised=True)
    expected = np.concatenate([s.data for s in scans]).astype(np.float32)
    np.testing.assert_array_equal(ds.X, expected)
    with h5py.File(out, "r") as f:
        assert f["X"].chunks == (128, 2048)
        np.testing.assert_array_equal(f["X"][()], expected)


def test_convert_from_paths_reads_the_output_back(tmp_path, three_files):
    scans, paths = three_files
    out = str(tmp_path / "out.h5vekd")
    ds = VEKDataset.convert_from_paths(paths, out, pad_value=5.0)
    assert isinstance(ds, VEKDataset) and ds.pad_value == 0.0 and ds.X.shape == (350, 1024)
    assert (ds.X[:100, 512:] == 5.0).all()
    assert ds.train_indices.tolist() == list(range(350)) and ds.test_indices.tolist() == []
    reference = VEKDataset(scans)
    np.testing.assert_array_equal(ds.labels.labels, reference.labels.labels)
    assert ds.labels.label_names == reference.labels.label_names
    assert ds.cube_shapes == reference.cube_shapes and ds.scanlens == reference.scanlens


def test_one_unlabeled_file_makes_it_unsupervised(tmp_path, three_files):
    scans, _ = three_files
    scans = [scans[0], make_scan(2, 3, 64, seed=9), scans[2]]
    paths = write_scans(tmp_path, scans, "u")
    out = tmp_path / "out.h5vekd"
    ds = VEKDataset.convert_from_paths(paths, str(out))
    assert ds.unsupervised is True and ds.labels is None
    merged = vb.merge_labels([s.veklabels for s in scans])
    with h5py.File(out, "r") as f:
        assert f["unsupervised"][()] == 1
        assert f["labels"][()].tolist() == merged.labels.tolist()  # the merged labels are still stored
        assert [n.decode() for n in f["label_names"][()]] == merged.label_names


def test_single_file_keeps_its_labels_unmerged(tmp_path):
    scan = make_scan(2, 2, 16, [0, 3, 3, -1], ["healthy", "a", "b", "Crack"])
    out = tmp_path / "one.h5vekd"
    ds = VEKDataset.convert_from_paths(write_scans(tmp_path, [scan]), str(out))
    assert ds.labels.labels.tolist() == [0, 3, 3, -1] and ds.labels.label_names == ["healthy", "a", "b", "Crack"]


def test_existing_output_is_replaced(tmp_path, three_files):
    _, paths = three_files
    out = tmp_path / "out.h5vekd"
    out.write_bytes(b"not a dataset file")
    os.chmod(out, 0o640)
    convert(paths[:1], str(out))
    assert VEKDataset.load(str(out)).X.shape == (100, 512)
    assert os.stat(out).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["out.h5vekd", "s0.h5vek", "s1.h5vek", "s2.h5vek"]


def test_inputs_are_left_unchanged(tmp_path, three_files):
    _, paths = three_files
    before = [Path(p).read_bytes() for p in paths]
    convert(paths, str(tmp_path / "out.h5vekd"))
    assert [Path(p).read_bytes() for p in paths] == before


# --- checks before any file is opened ------------------------------------------------------------


@pytest.mark.parametrize(
    "inputs, output, message",
    [
        (["a.h5vek"], "out.H5VEKD", "Output path must end with .h5vekd"),
        ([], "out.h5vek", "Output path must end with .h5vekd"),  # the output is checked first
        ([], "out.h5vekd", "At least one input path is required."),
        (["a.h5vek", "b.H5VEK", "c.txt"], "out.h5vekd", "Input path must be a .h5vek file: {}/b.H5VEK"),
        (["a.h5vek", ".h5vek"], "out.h5vekd", "Input path must be a .h5vek file: {}/.h5vek"),
    ],
)
def test_argument_checks_come_before_any_file(tmp_path, inputs, output, message):
    """None of the inputs exists: a file opened would fail with a reader's message."""
    inputs = [str(tmp_path / p) for p in inputs]
    for call in (convert, VEKDataset.convert_from_paths):
        with pytest.raises(ValueError, match="^" + re.escape(message.format(tmp_path)) + "$"):
            call(inputs, str(tmp_path / output))
    assert os.listdir(tmp_path) == []


def test_unlabeled_second_file_fails_before_any_output(tmp_path, three_files):
    scans, _ = three_files
    paths = write_scans(tmp_path, [scans[0], make_scan(2, 3, 64, seed=9)], "u")
    out = tmp_path / "out.h5vekd"
    calls = []
    with pytest.raises(ValueError, match="^" + re.escape(cube_message(1)) + "$"):
        convert(paths, str(out), unsupervised=False, progress=lambda *a: calls.append(a))
    assert calls == [(1, 0, 2), (1, 1, 2), (1, 2, 2)] and not out.exists()


def test_missing_input(tmp_path, three_files):
    _, paths = three_files
    missing = str(tmp_path / "missing.h5vek")
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vek({missing}): ")):
        convert([paths[0], missing], str(tmp_path / "out.h5vekd"))
    assert not (tmp_path / "out.h5vekd").exists()


# --- files that do not fit ----------------------------------------------------------------------------


def write_raw(path, data, nlines, cols, labels=None):
    """A scan file whose header and labels need not fit its signals."""
    rows, scanlen = data.shape
    vb.io.write_h5vek(str(path), data, VEKHeader(cols, nlines, scanlen, 100.0, 0, 1.0),
                      labels or VEKLabels.create_unlabeled(rows))


@pytest.mark.parametrize("nlines, cols", [(3, 5), (-3, -4), (2**40, 2**40)])
def test_grid_that_does_not_describe_the_rows_is_refused(tmp_path, nlines, cols):
    path = tmp_path / "g.h5vek"
    write_raw(path, np.zeros((12, 8), np.int8), nlines, cols)
    out = tmp_path / "out.h5vekd"
    message = f"Data mismatch with header: {path} holds 12 signals for a grid of {nlines} x {cols}."
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        convert([str(path)], str(out), unsupervised=True)
    assert not out.exists()


def test_scan_length_comes_from_the_data(tmp_path):
    """Only the grid is compared: the header's scanlen is not used."""
    path = tmp_path / "l.h5vek"
    write_raw(path, np.ones((6, 8), np.int8), 2, 3)
    with h5py.File(path, "a") as f:
        f["header"].attrs.modify("scanlen", 99)
    ds = VEKDataset.convert_from_paths([str(path)], str(tmp_path / "out.h5vekd"), unsupervised=True)
    assert ds.scanlens == [8] and ds.X.shape == (6, 8)


@pytest.mark.parametrize("unsupervised", [None, True])
def test_labels_out_of_step_with_the_signals_are_refused(tmp_path, unsupervised):
    path = tmp_path / "c.h5vek"
    write_raw(path, np.ones((4, 8), np.int8), 2, 2, VEKLabels([0, 1, 1], ["healthy", "x"]))
    out = tmp_path / "out.h5vekd"
    message = f"read_h5vek({path}): 'labels' holds 3 values for 4 signals"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        convert([str(path)], str(out), unsupervised=unsupervised)
    assert not out.exists()


def test_label_count_must_fit_a_supervised_output(tmp_path):
    """A file without signals still has one label: a label set is never empty."""
    path = tmp_path / "c.h5vek"
    write_raw(path, np.ones((0, 8), np.int8), 0, 2, VEKLabels([0], ["healthy"]))
    out = tmp_path / "out.h5vekd"
    with pytest.raises(ValueError, match="^" + re.escape("Cube 0: the label set has 1 entries for 0 signals.")):
        convert([str(path)], str(out))
    assert not out.exists()
    assert VEKDataset.convert_from_paths([str(path)], str(out), unsupervised=True).labels is None


@pytest.mark.parametrize("shape", [(30, 64), (20, 80), (10, 64), (20, 32), (20, 64)])
def test_file_that_changes_between_the_passes_is_refused(tmp_path, shape):
    # Of the same size it is another version all the same: its rows would not
    # belong to the labels read in pass 1.
    paths = write_scans(tmp_path, [make_scan(4, 5, 64, seed=1), make_scan(4, 5, 64, seed=2)])
    out = tmp_path / "out.h5vekd"
    out.write_bytes(b"old")

    def progress(step, done, total):
        if (step, done) == (1, total):  # sized: now the second file grows or shrinks
            rows, scanlen = shape
            write_raw(paths[1], np.ones(shape, np.int8), rows, 1)

    how = ("replaced or rewritten after its labels were read" if shape == (20, 64) else
           f"20 x 64 samples when sized, {shape[0]} x {shape[1]} now")
    message = f"convert_h5vek_to_h5vekd({out}): {paths[1]} changed during the conversion: {how}"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        convert(paths, str(out), unsupervised=True, progress=progress)
    assert out.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["out.h5vekd", "s0.h5vek", "s1.h5vek"]


def test_unreadable_file_in_pass_two_keeps_the_existing_output(tmp_path, three_files):
    """A damaged chunk is found when the signals are read: the output written so
    far is dropped and the old file stays as it was."""
    scans, paths = three_files
    out = tmp_path / "out.h5vekd"
    VEKDataset(scans[:1]).save(str(out))
    before = out.read_bytes()
    with h5py.File(paths[2], "a") as f:
        d = f["data"]
        d.id.write_direct_chunk(d.id.get_chunk_info(0).chunk_offset, b"\x78\x9c garbage")
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vek({paths[2]}): chunk at row 0 of 'data' is corrupt")):
        convert(paths, str(out))
    assert out.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["out.h5vekd", "s0.h5vek", "s1.h5vek", "s2.h5vek"]


# --- progress --------------------------------------------------------------------------------------


def test_progress_calls(tmp_path, three_files):
    _, paths = three_files
    calls = []
    ds = VEKDataset.convert_from_paths(paths, str(tmp_path / "o.h5vekd"), progress=lambda *a: calls.append(a))
    # Files while sizing, signals while writing (one block here).
    assert calls == [(1, 0, 3), (1, 1, 3), (1, 2, 3), (1, 3, 3), (2, 0, 350), (2, 350, 350)]
    assert all(type(v) is int for call in calls for v in call) and ds.num_samples == 350


class Stop(Exception):
    pass


@pytest.mark.parametrize("at", [(1, 0), (1, 2), (2, 0), (2, 350)])
@pytest.mark.parametrize("existing", [False, True])
def test_exception_from_progress_stops_cleanly(tmp_path, three_files, at, existing):
    _, paths = three_files
    out = tmp_path / "out.h5vekd"
    if existing:
        out.write_bytes(b"old")
    stop = Stop("enough")

    def progress(step, done, total):
        if (step, done) == at:
            raise stop

    for call in (convert, VEKDataset.convert_from_paths):
        with pytest.raises(Stop) as info:
            call(paths, str(out), progress=progress)
        assert info.value is stop  # the very exception, unchanged
    listing = sorted(os.listdir(tmp_path))
    assert listing == (["out.h5vekd"] if existing else []) + ["s0.h5vek", "s1.h5vek", "s2.h5vek"]
    if existing:
        assert out.read_bytes() == b"old"


def test_arguments(tmp_path, three_files):
    _, paths = three_files
    out = str(tmp_path / "o.h5vekd")
    convert(tuple(paths[:1]), out, 1, None)  # a tuple; an int for the float
    convert(input_paths=paths[:1], output_path=out, pad_value=0.5, unsupervised=True, progress=None)
    for bad in [lambda: convert(paths[0], out),  # a str is not a sequence of paths here
                lambda: convert(paths, out, 0.0, 1),
                lambda: convert(paths, out, 0.0, None, print),  # progress is keyword-only
                lambda: convert(paths, out, progress=3),
                lambda: convert([tmp_path / "s0.h5vek"], out)]:
        with pytest.raises(TypeError):
            bad()


def test_docstrings():
    assert convert.__doc__.startswith(
        "convert_h5vek_to_h5vekd(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: float = "
        "0.0, unsupervised: bool | None = None, *, progress: collections.abc.Callable | None = None) -> None\n\n"
        "Convert one or more .h5vek files into a .h5vekd dataset, padding to the longest scan length.\n")
    doc = VEKDataset.convert_from_paths.__doc__
    assert ("\n\nConvert multiple .h5vek files into a single .h5vekd file.\n\nReads headers and labels from all files "
            "first to pre-size the output, then streams signal data one file at a time to bound memory usage.\n"
            in doc)
    assert "Destination .h5vekd path (must end with ``.h5vekd``)." in doc
    assert "The converted dataset, loaded from ``output_path``." in doc


@pytest.fixture(scope="module")
def blocks_of_files(tmp_path_factory):
    """160,000 signals in three files (100,000 and 20,000 of 64 samples, 40,000 of
    48 between them): written in blocks of 131,072 rows of X, the first block ends
    inside the second file and the second block takes the rest of it and the third."""
    rng = np.random.default_rng(20)
    scans = [_make_scan(400, 250, 64, data=echoes(rng, 100_000, 64)),
             _make_scan(200, 200, 48, data=echoes(rng, 40_000, 48)),
             _make_scan(100, 200, 64, data=echoes(rng, 20_000, 64))]
    return scans, write_scans(tmp_path_factory.mktemp("blocks"), scans)


def test_conversion_in_blocks_spanning_files(tmp_path, blocks_of_files):
    scans, paths = blocks_of_files
    calls = []
    out = tmp_path / "o.h5vekd"
    convert(paths, str(out), pad_value=-2.5, unsupervised=True, progress=lambda *a: calls.append(a))
    assert calls[4:] == [(2, 0, 160_000), (2, 131_072, 160_000), (2, 160_000, 160_000)]
    with h5py.File(out, "r") as f:
        x = f["X"][()]
    expected = np.full((160_000, 64), -2.5, np.float32)
    expected[:100_000] = scans[0].data
    expected[100_000:140_000, :48] = scans[1].data
    expected[140_000:] = scans[2].data
    np.testing.assert_array_equal(x, expected)


def test_ctrl_c_between_blocks_leaves_no_output(tmp_path, blocks_of_files):
    _, paths = blocks_of_files
    out = tmp_path / "o.h5vekd"

    def progress(step, done, total):
        if (step, done) == (2, 131_072):
            signal.raise_signal(signal.SIGINT)  # as Ctrl-C: Python's handler raises KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        convert(paths, str(out), unsupervised=True, progress=progress)
    assert os.listdir(tmp_path) == []
