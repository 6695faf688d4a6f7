"""The .h5vekd dataset file: its layout (checked with h5py as an independent
reader), round trips and what a load resets, files other programs wrote, error
messages, refusal of malformed files and of files that reach outside
themselves, and replacement of an existing file only by a complete new one."""

import os
import re

import h5py
import numpy as np
import pytest

from vekbase import _vekbase as vb
from synthetic import echoes, make_scan

VEKHeader, VEKLabels, VEKScan, VEKDataset = vb.VEKHeader, vb.VEKLabels, vb.VEKScan, vb.VEKDataset

EXTENSION = "Path must end with .h5vekd"


@pytest.fixture
def dataset():
    """Two cubes of different scan lengths and class spellings, padded, with Z and V."""
    a = make_scan(2, 3, 300, [0, 1, 1, 0, -1, 1], ["healthy", "Crack"], resolution=50.0, seed=1)
    b = make_scan(4, 5, 500, [2] * 10 + [0] * 10, ["healthy", "void", "crack"], resolution=20.0, seed=2)
    ds = VEKDataset([a, b], pad_value=-7.5)
    ds.Z = np.arange(26 * 4, dtype=np.float32).reshape(26, 4)
    ds.V = np.full((26, 3), 0.25, np.float32)
    return ds


def saved(ds, tmp_path, name="d.h5vekd"):
    path = tmp_path / name
    ds.save(str(path))
    return path


def minimal_file(path, **datasets):
    """A dataset file as another program may write it: only the datasets given."""
    with h5py.File(path, "w") as f:
        for name, value in datasets.items():
            f[name] = value
    return path


def load(path):
    return VEKDataset.load(str(path))


# --- layout --------------------------------------------------------------------------


def test_layout_seen_by_h5py(dataset, tmp_path):
    path = saved(dataset, tmp_path)
    with h5py.File(path, "r") as f:
        assert sorted(f) == ["V", "X", "Z", "cube_resolutions", "cube_shapes", "label_names", "labels", "scanlens",
                             "unsupervised"]
        assert len(f.attrs) == 0 and all(isinstance(f[k], h5py.Dataset) and len(f[k].attrs) == 0 for k in f)
        for name, shape, chunks in [("X", (26, 500), (26, 500)), ("Z", (26, 4), (26, 4)), ("V", (26, 3), (26, 3))]:
            d = f[name]
            assert d.dtype == np.float32 and d.shape == shape and d.chunks == chunks
            assert d.compression == "gzip" and d.compression_opts == 3 and not d.shuffle and not d.fletcher32
        np.testing.assert_array_equal(f["X"][()], dataset.X)
        np.testing.assert_array_equal(f["Z"][()], dataset.Z)
        labels = f["labels"]
        assert labels.dtype == np.int8 and labels.chunks == (26,) and labels.compression_opts == 3
        assert labels[()].tolist() == dataset.labels.labels.tolist()
        names = f["label_names"]
        t = names.id.get_type()
        assert not t.is_variable_str() and t.get_size() == len("healthy") and t.get_cset() == h5py.h5t.CSET_ASCII
        assert names.chunks == (1,) and names[()].tolist() == [b"healthy", b"Crack"]
        for name, dtype, value in [("cube_shapes", np.int32, [[2, 3], [4, 5]]), ("cube_resolutions", np.float64,
                                   [50.0, 20.0]), ("scanlens", np.int32, [300, 500])]:
            d = f[name]
            assert d.dtype == dtype and d.chunks is None and d.compression is None  # contiguous
            assert d[()].tolist() == value
        flag = f["unsupervised"]
        assert flag.dtype == np.uint8 and flag.shape == () and flag[()] == 0


def test_unsupervised_layout_stores_unlabeled_values_and_no_names(dataset, tmp_path):
    ds = VEKDataset([make_scan(3, 4, 16, [0, 1] * 6, ["healthy", "a"])], unsupervised=True)
    path = saved(ds, tmp_path)
    with h5py.File(path, "r") as f:
        assert sorted(f) == ["X", "cube_resolutions", "cube_shapes", "label_names", "labels", "scanlens",
                             "unsupervised"]  # neither Z nor V
        assert f["labels"][()].tolist() == [-1] * 12
        assert f["label_names"].shape == (0,) and f["label_names"].chunks is None
        assert f["label_names"].dtype.kind == "S"
        assert f["unsupervised"][()] == 1


@pytest.mark.parametrize(
    "shape, chunk",
    [
        ((1000, 512), (512, 512)),
        ((10, 300_000), (1, 300_000)),
        ((5, 100), (5, 100)),
        ((3, 262_144), (1, 262_144)),  # one row of exactly 1 MiB
        ((9, 262_143), (1, 262_143)),
        ((0, 100), (1, 100)),
        ((4, 0), (1, 1)),  # HDF5 refuses a chunk extent of 0
    ],
)
def test_float_chunk_rule(tmp_path, shape, chunk):
    ds = VEKDataset([make_scan(1, 2, 4, [0, 0])])
    ds.Z = np.ones(shape, np.float32)
    path = saved(ds, tmp_path)
    with h5py.File(path, "r") as f:
        assert f["Z"].chunks == chunk and f["Z"].shape == shape
    assert load(path).Z.shape == shape


def test_labels_chunk_is_capped(tmp_path):
    ds = VEKDataset([make_scan(700, 100, 1, np.arange(70_000) % 2, ["healthy", "x"])])
    path = saved(ds, tmp_path)
    with h5py.File(path, "r") as f:
        assert f["labels"].chunks == (65_536,) and f["X"].chunks == (70_000, 1)
    assert load(path).labels.labels.tolist() == ds.labels.labels.tolist()


# --- round trips ------------------------------------------------------------------------


def test_round_trip_and_what_a_load_resets(dataset, tmp_path):
    dataset.train_indices = [3, 1]
    dataset.test_indices = [0, 2]
    dataset.shuffled = True
    path = saved(dataset, tmp_path)
    for loaded in (load(path), vb.io.read_h5vekd(str(path))):
        assert isinstance(loaded, VEKDataset)
        np.testing.assert_array_equal(loaded.X, dataset.X)
        assert loaded.X.flags.writeable and loaded.X.dtype == np.float32
        np.testing.assert_array_equal(loaded.labels.labels, dataset.labels.labels)
        assert loaded.labels.label_names == dataset.labels.label_names
        assert loaded.cube_shapes == dataset.cube_shapes
        assert loaded.cube_resolutions == dataset.cube_resolutions and loaded.scanlens == dataset.scanlens
        assert loaded.unsupervised is False
        np.testing.assert_array_equal(loaded.Z, dataset.Z)
        np.testing.assert_array_equal(loaded.V, dataset.V)
        assert loaded.pad_value == 0.0 and loaded.shuffled is False
        assert loaded.train_indices.tolist() == list(range(26)) and loaded.test_indices.tolist() == []
        np.testing.assert_array_equal(loaded.get_cube_X(0)[..., :300], dataset.get_cube_X(0)[..., :300])


def test_unsupervised_round_trip(tmp_path):
    ds = VEKDataset([make_scan(2, 2, 8, [0, 1, 0, 1], ["healthy", "a"]), make_scan(1, 2, 8)])
    assert ds.unsupervised and ds.labels is None
    loaded = load(saved(ds, tmp_path))
    assert loaded.unsupervised is True and loaded.labels is None and loaded.Z is None and loaded.V is None
    np.testing.assert_array_equal(loaded.X, ds.X)
    with pytest.raises(RuntimeError, match=re.escape("This dataset is unsupervised. Labels are not available.")):
        loaded.num_classes


def test_round_trip_through_the_parallel_codec(tmp_path):
    """24 MB of X: chunks of 128 rows, more than one batch, a partial last
    chunk, and noise rows that do not compress (stored without deflate)."""
    rng = np.random.default_rng(3)
    ds = VEKDataset([make_scan(3000, 1, 2048, seed=4)], unsupervised=True)
    ds.X[:128] = rng.integers(0, 256, (128, 2048 * 4), dtype=np.uint8).view(np.float32)  # random bits
    path = saved(ds, tmp_path)
    with h5py.File(path, "r") as f:
        x = f["X"]
        assert x.chunks == (128, 2048)
        masks = [x.id.get_chunk_info(i).filter_mask for i in range(x.id.get_num_chunks())]
        assert masks == [1] + [0] * 23
        np.testing.assert_array_equal(x[()], ds.X)
    np.testing.assert_array_equal(load(path).X, ds.X)
    assert os.path.getsize(path) < ds.X.nbytes * 0.5


def test_save_leaves_the_dataset_unchanged(dataset, tmp_path):
    before = [dataset.X.copy(), dataset.Z.copy(), dataset.V.copy(), dataset.labels.labels.copy()]
    saved(dataset, tmp_path)
    for a, b in zip(before, [dataset.X, dataset.Z, dataset.V, dataset.labels.labels]):
        np.testing.assert_array_equal(a, b)
    assert dataset.pad_value == -7.5


def test_overwrite_replaces_the_file(dataset, tmp_path):
    path = saved(dataset, tmp_path)
    small = VEKDataset([make_scan(1, 1, 3, [0])])
    small.save(str(path))
    assert load(path).X.shape == (1, 3) and os.listdir(tmp_path) == ["d.h5vekd"]


# --- files other programs wrote ------------------------------------------------------------


def test_only_x(tmp_path):
    x = np.arange(12, dtype=np.float32).reshape(4, 3)
    ds = load(minimal_file(tmp_path / "x.h5vekd", X=x))
    np.testing.assert_array_equal(ds.X, x)
    assert ds.labels is None and ds.unsupervised is False
    assert ds.cube_shapes == [] and ds.cube_resolutions == [] and ds.scanlens == []
    assert ds.train_indices.tolist() == [0, 1, 2, 3] and ds.Z is None and ds.V is None


def test_no_x(tmp_path):
    ds = load(minimal_file(tmp_path / "e.h5vekd", cube_resolutions=np.array([1.5])))
    assert ds.X.shape == (0, 0) and ds.num_samples == 0 and ds.maxlen == 0
    assert ds.train_indices.tolist() == [] and ds.cube_resolutions == [1.5]


def test_cube_shapes_without_scanlens(tmp_path):
    path = minimal_file(tmp_path / "c.h5vekd", X=np.zeros((6, 7), np.float32),
                        cube_shapes=np.array([[1, 2], [2, 2]], np.int64))
    ds = load(path)
    assert ds.cube_shapes == [(1, 2), (2, 2)] and ds.scanlens == [7, 7]


@pytest.mark.parametrize(
    "flag, labels_expected",
    [
        (None, True),  # no unsupervised dataset: supervised
        (np.uint8(0), True),
        (np.uint8(1), False),
        (True, False),  # h5py's bool (an enum)
        (np.array([2], np.int64), False),  # one element of another shape and type
    ],
)
def test_unsupervised_flag_forms(tmp_path, flag, labels_expected):
    datasets = dict(X=np.zeros((3, 2), np.float32), labels=np.array([0, 1, -1], np.int8),
                    label_names=np.array([b"healthy", b"pore"]))
    if flag is not None:
        datasets["unsupervised"] = flag
    ds = load(minimal_file(tmp_path / "u.h5vekd", **datasets))
    assert ds.unsupervised is not labels_expected
    if labels_expected:
        assert ds.labels.labels.tolist() == [0, 1, -1] and ds.labels.label_names == ["healthy", "pore"]
    else:
        assert ds.labels is None


def test_supervised_file_without_labels(tmp_path):
    """No labels while supervised: the dataset has none, and saving it again
    writes unlabeled values."""
    path = minimal_file(tmp_path / "n.h5vekd", X=np.zeros((2, 2), np.float32), unsupervised=np.uint8(0))
    ds = load(path)
    assert ds.labels is None and ds.unsupervised is False
    again = saved(ds, tmp_path, "again.h5vekd")
    with h5py.File(again, "r") as f:
        assert f["labels"][()].tolist() == [-1, -1] and f["unsupervised"][()] == 0


def test_labels_names_from_other_writers(tmp_path, capfd):
    names = np.array(["normal", "crack", "ünï"], dtype=h5py.string_dtype())
    path = minimal_file(tmp_path / "l.h5vekd", X=np.zeros((3, 1), np.float32), labels=np.array([0, 2, 1], np.int16),
                        label_names=names)
    ds = load(path)
    assert ds.labels.labels.tolist() == [0, 2, 1] and ds.labels.label_names == ["healthy", "crack", "ünï"]
    assert "Changing first label name to 'healthy'" in capfd.readouterr().out


@pytest.mark.parametrize(
    "storage",
    [
        dict(),  # contiguous
        dict(dtype=np.float64, chunks=(4, 300), compression="gzip"),
        dict(dtype=">f4", chunks=(4, 300), compression="gzip"),
        dict(dtype=np.int16),
        dict(chunks=(4, 300), compression="gzip", compression_opts=9, shuffle=True),
        dict(chunks=(3, 100), compression="gzip"),  # chunks that split the rows
        dict(chunks=(4, 300), compression="gzip", compression_opts=1),  # fast path, edge chunk
    ],
    ids=["contiguous", "float64", "float32-be", "int16", "shuffle", "split-rows", "deflate-1"],
)
def test_matrices_written_by_h5py_read_as_h5py_reads_them(tmp_path, storage):
    storage = dict(storage)
    dtype = storage.pop("dtype", np.float32)
    x = echoes(np.random.default_rng(5), 14, 300).astype(dtype)
    path = tmp_path / "h.h5vekd"
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=x, **storage)
        f.create_dataset("V", data=x[:5], **storage)
    ds = load(path)
    np.testing.assert_array_equal(ds.X, x.astype(np.float32))
    np.testing.assert_array_equal(ds.V, x[:5].astype(np.float32))


# --- extensions and errors -----------------------------------------------------------------


@pytest.mark.parametrize("name", ["d.H5VEKD", "d.h5vek", "d", ".h5vekd", "d.h5vekd.bak"])
def test_extension_is_compared_exactly(dataset, tmp_path, name):
    path = str(tmp_path / name)
    for call in (lambda: dataset.save(path), lambda: VEKDataset.load(path), lambda: vb.io.read_h5vekd(path)):
        with pytest.raises(ValueError, match="^" + re.escape(EXTENSION) + "$"):
            call()
    assert os.listdir(tmp_path) == []


def test_missing_file(tmp_path, capfd):
    path = str(tmp_path / "missing.h5vekd")
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vekd({path}): ")):
        load(path)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "datasets, error, message",
    [
        (dict(cube_shapes=np.array([1, 2], np.int32)), RuntimeError, "'cube_shapes' dataset must be 2-D"),
        (dict(X=np.zeros((2, 2, 2), np.float32)), RuntimeError, "expected a 2-D dataset"),
        (dict(X=np.zeros(3, np.float32)), RuntimeError, "expected a 2-D dataset"),
        (dict(Z=np.zeros(3, np.float32)), RuntimeError, "expected a 2-D dataset"),
        (dict(X=np.zeros((1, 1)), labels=np.array([1], np.int8), label_names=np.zeros(2)), RuntimeError,
         "expected a string dataset"),
    ],
)
def test_messages_without_prefix(tmp_path, datasets, error, message):
    path = minimal_file(tmp_path / "m.h5vekd", **datasets)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        load(path)


@pytest.mark.parametrize(
    "datasets, detail",
    [
        # Shapes the reader's buffers are not made for.
        (dict(cube_shapes=np.zeros((2, 3), np.int32)), "'cube_shapes' must have 2 columns (nlines, cols), not 3"),
        (dict(unsupervised=np.array([0, 1], np.uint8)), "'unsupervised' holds 2 values instead of one"),
        (dict(unsupervised=np.zeros(0, np.uint8)), "'unsupervised' holds 0 values instead of one"),
        (dict(X=np.zeros((4, 2), np.float32), labels=np.array([0, 1, 1, 0, 1], np.int8)),
         "'labels' holds 5 values for the 4 rows of 'X'"),
        (dict(labels=np.array([0, 1], np.int8)), "'labels' holds 2 values for the 0 rows of 'X'"),
        # Types that are not what the layout stores.
        (dict(X=np.array([[b"ab"]])), "'X' must be a numeric dataset"),
        (dict(Z=np.array([[b"ab"]])), "'Z' must be a numeric dataset"),
        (dict(labels=np.zeros(2, np.float32)), "'labels' must be an integer dataset"),
        (dict(cube_shapes=np.zeros((1, 2))), "'cube_shapes' must be an integer dataset"),
        (dict(scanlens=np.zeros(2)), "'scanlens' must be an integer dataset"),
        (dict(cube_resolutions=np.array([b"x"])), "'cube_resolutions' must be a numeric dataset"),
        (dict(unsupervised=np.float64(1.0)), "'unsupervised' must be an integer dataset"),
        (dict(unsupervised=b"yes"), "'unsupervised' must be an integer dataset"),
    ],
)
def test_malformed_files_are_refused_naming_path_and_object(tmp_path, capfd, datasets, detail):
    path = minimal_file(tmp_path / "bad.h5vekd", **datasets)
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vekd({path}): {detail}")):
        load(path)
    assert capfd.readouterr() == ("", "")


def test_labels_of_another_length_are_ignored_when_unsupervised(tmp_path):
    path = minimal_file(tmp_path / "u.h5vekd", X=np.zeros((4, 2), np.float32), labels=np.zeros(9, np.int8),
                        unsupervised=np.uint8(1))
    assert load(path).labels is None


def test_groups_are_not_datasets(tmp_path):
    path = tmp_path / "g.h5vekd"
    with h5py.File(path, "w") as f:
        f.create_group("X")
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vekd({path}): 'X' is not a dataset")):
        load(path)


def other_file(tmp_path):
    path = tmp_path / "other.h5"
    with h5py.File(path, "w") as f:
        f["X"] = np.ones((2, 2), np.float32)
    return path


@pytest.mark.parametrize("name", ["X", "labels", "cube_shapes", "unsupervised", "V"])
@pytest.mark.parametrize(
    "kind, detail",
    [
        ("external", "is an external link; links are not followed"),
        ("soft", "is a soft link; links are not followed"),
        ("raw", "keeps its values in external files; it is not read"),
        ("virtual", "is a virtual dataset, whose values lie in other files; it is not read"),
        ("plugin", "needs filter 32000, which is not built into HDF5; filter plugins are not loaded"),
    ],
)
def test_files_reaching_outside_are_refused(tmp_path, capfd, name, kind, detail):
    path = tmp_path / "d.h5vekd"
    with h5py.File(path, "w") as f:
        if kind == "external":
            f[name] = h5py.ExternalLink(str(other_file(tmp_path)), "/X")
        elif kind == "soft":
            f["stored"] = np.zeros((2, 2), np.float32)
            f[name] = h5py.SoftLink("/stored")
        elif kind == "raw":
            raw = tmp_path / "raw.bin"
            raw.write_bytes(bytes(16))
            f.create_dataset(name, shape=(2, 2), dtype=np.float32, external=[(str(raw), 0, 16)])
        elif kind == "plugin":
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((2, 2))
            dcpl.set_filter(32000, h5py.h5z.FLAG_OPTIONAL, ())
            h5py.h5d.create(f.id, name.encode(), h5py.h5t.NATIVE_FLOAT, h5py.h5s.create_simple((2, 2)), dcpl=dcpl)
        else:
            layout = h5py.VirtualLayout(shape=(2, 2), dtype=np.float32)
            layout[:] = h5py.VirtualSource(str(other_file(tmp_path)), "X", shape=(2, 2))
            f.create_virtual_dataset(name, layout)
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=re.escape(f"read_h5vekd({path}): '{name}' {detail}")):
        load(path)
    assert capfd.readouterr().err == ""


# --- replacing a file ---------------------------------------------------------------------------


def failing_save(ds, path):
    """A Z of 0 rows by 2^31 columns needs a chunk beyond HDF5's 4 GiB limit:
    the save fails after X is written to the temporary."""
    ds.Z = np.zeros((0, 2**31), np.float32)
    with pytest.raises(RuntimeError, match=re.escape(f"write_h5vekd({path}): ")):
        ds.save(str(path))


def test_failed_save_keeps_the_existing_file(dataset, tmp_path):
    path = saved(dataset, tmp_path)
    before = path.read_bytes()
    failing_save(dataset.copy(), path)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["d.h5vekd"]  # no temporary left behind
    np.testing.assert_array_equal(load(path).X, dataset.X)


def test_failed_save_creates_nothing(dataset, tmp_path):
    failing_save(dataset, tmp_path / "new.h5vekd")
    assert os.listdir(tmp_path) == []


def test_write_errors_carry_the_target_path(dataset, tmp_path):
    path = str(tmp_path / "no" / "such" / "dir.h5vekd")
    with pytest.raises(RuntimeError, match=re.escape(f"write_h5vekd({path}): ")):
        dataset.save(path)


# --- the Python surface --------------------------------------------------------------------------


def test_docstrings_and_signatures():
    assert VEKDataset.save.__doc__.startswith("save(self, path: str) -> None\n\nSave the dataset to a .h5vekd file.")
    assert re.match(r"load\(path: str\) -> (vekbase\._vekbase\.)?VEKDataset\n\nLoad a dataset from a \.h5vekd file\.",
                    VEKDataset.load.__doc__)
    assert re.match(r"read_h5vekd\(path: str\) -> (vekbase\._vekbase\.)?VEKDataset\n\n"
                    r"Read a \.h5vekd file as a :class:`VEKDataset`\.", vb.io.read_h5vekd.__doc__)


def test_arguments(dataset, tmp_path):
    path = tmp_path / "a.h5vekd"
    dataset.save(path=str(path))
    assert VEKDataset.load(path=str(path)).num_samples == 26
    for bad in [lambda: dataset.save(path), lambda: VEKDataset.load(path), lambda: dataset.save(b"x.h5vekd")]:
        with pytest.raises(TypeError):
            bad()
