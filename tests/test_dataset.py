"""VEKDataset: pooling scans into one padded float32 matrix, provenance,
per-cube views, feature matrices, splits and the forwarded label operations."""

import gc
import re

import numpy as np
import pytest

from vekbase import _vekbase as vb
from synthetic import cube_message
from synthetic import make_scan as _make_scan

VEKHeader, VEKLabels, VEKScan, VEKDataset = vb.VEKHeader, vb.VEKLabels, vb.VEKScan, vb.VEKDataset

UNSUPERVISED = "This dataset is unsupervised. Labels are not available."
CUBE_OUT = "cube index out of range"


def make_scan(nlines, cols, scanlen, labels=None, names=(), resolution=50.0, seed=0):
    """Uniformly random samples: every int8 value, -128 included, reaches X."""
    data = np.random.default_rng(seed).integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    return _make_scan(nlines, cols, scanlen, labels, names, resolution, data=data)


@pytest.fixture
def two_cubes():
    a = make_scan(2, 3, 300, [0, 1, 1, 0, -1, 1], ["healthy", "Crack"], resolution=50.0, seed=1)
    b = make_scan(4, 5, 500, [2] * 10 + [0] * 10, ["healthy", "void", "crack"], resolution=20.0, seed=2)
    return a, b


def test_pooling_pads_and_merges(two_cubes):
    a, b = two_cubes
    ds = VEKDataset([a, b], pad_value=-7.5)
    assert ds.X.dtype == np.float32 and ds.X.shape == (26, 500)
    assert (ds.num_samples, ds.maxlen, ds.pad_value, ds.unsupervised) == (26, 500, -7.5, False)
    np.testing.assert_array_equal(ds.X[:6, :300], a.data.astype(np.float32))
    assert (ds.X[:6, 300:] == -7.5).all()
    np.testing.assert_array_equal(ds.X[6:], b.data.astype(np.float32))
    assert ds.labels.labels.tolist() == [0, 1, 1, 0, -1, 1] + [1] * 10 + [0] * 10
    assert ds.labels.label_names == ["healthy", "Crack"]  # 'crack' joins 'Crack' by name
    assert ds.cube_shapes == [(2, 3), (4, 5)] and ds.cube_resolutions == [50.0, 20.0] and ds.scanlens == [300, 500]
    assert ds.train_indices.tolist() == list(range(26)) and ds.test_indices.tolist() == [] and not ds.shuffled
    assert ds.num_classes == 2


def test_single_cube_keeps_its_labels_and_needs_no_padding():
    s = make_scan(3, 3, 64, [0, 5, 5, 0, 0, 0, 0, 0, 0], ["healthy", "a", "b", "c", "d", "e"])
    s.data[0, 0] = -128
    ds = VEKDataset([s], pad_value=-1.5)
    assert ds.labels.labels.tolist() == s.labels.tolist() and ds.labels.label_names == s.label_names
    assert ds.X[0, 0] == -128.0 and not (ds.X == -1.5).any()


@pytest.mark.parametrize("unsupervised, error", [(None, None), (True, None), (False, cube_message(0))])
def test_supervision_rules(unsupervised, error):
    unlabeled = make_scan(2, 2, 8)
    labeled = make_scan(2, 2, 8, [0, 0, 0, 0])  # all healthy counts as labeled
    if error:
        with pytest.raises(ValueError, match=re.escape(error)):
            VEKDataset([unlabeled, labeled], unsupervised=unsupervised)
        return
    ds = VEKDataset([unlabeled, labeled], unsupervised=unsupervised)
    assert ds.unsupervised and ds.labels is None


@pytest.mark.parametrize(
    "call",
    [lambda d: d.num_classes, lambda d: d.dataset_label_names, lambda d: d.class_distribution(),
     lambda d: d.to_binary(1), lambda d: d.to_one_hot(), lambda d: d.get_cube_labels(0), lambda d: d._relabel({})],
)
def test_label_access_requires_labels(call):
    ds = VEKDataset([make_scan(2, 2, 8, [0, 1, 1, 0])], unsupervised=True)
    with pytest.raises(RuntimeError, match=re.escape(UNSUPERVISED)):
        call(ds)


@pytest.mark.parametrize(
    "handlers, error, message",
    [
        ([], ValueError, "VEKDataset must be initialized with at least one VEKHandler."),
        ([None], TypeError, "incompatible function arguments"),
        (["scan"], TypeError, "incompatible function arguments"),
    ],
)
def test_construction_errors(handlers, error, message):
    with pytest.raises(error, match=re.escape(message)):
        VEKDataset(handlers)


def test_unsupervised_accepts_only_bool_or_none():
    with pytest.raises(TypeError):
        VEKDataset([make_scan(1, 1, 4)], unsupervised=1)


def test_scans_that_do_not_fit_their_header_or_labels_are_refused():
    s = make_scan(2, 3, 16, [0, 1, 0, 1, 0, 1])
    s.header.nlines = 3  # the setter does not compare
    with pytest.raises(ValueError, match=re.escape("Data mismatch with header.")):
        VEKDataset([s])
    t = make_scan(2, 3, 16)
    t.veklabels = VEKLabels([0, 1])
    with pytest.raises(ValueError, match=re.escape("Cube 0: the label set has 2 entries for 6 signals.")):
        VEKDataset([t], unsupervised=False)
    assert VEKDataset([t], unsupervised=True).num_samples == 6  # unused labels are not checked


def test_empty_cube_adds_provenance_and_no_rows():
    empty = VEKScan.from_data(np.zeros((0, 10), np.int8), VEKHeader(0, 3, 10, 1.0, 0, 1.0),
                              veklabels=VEKLabels([0]))
    ds = VEKDataset([make_scan(1, 2, 4, [0, 0]), empty], unsupervised=True)
    assert ds.X.shape == (2, 10) and ds.cube_shapes == [(1, 2), (3, 0)] and ds.cube_counts == {0: 2, 1: 0}
    assert ds.get_cube_X(1).shape == (3, 0, 10)


def test_x_is_a_view_and_copies_are_deep(two_cubes):
    ds = VEKDataset(list(two_cubes))
    earlier = ds.copy()
    ds.X[0, 0] = 7.0
    assert ds.X[0, 0] == 7.0 and earlier.X[0, 0] != 7.0
    ds.Z = np.ones((26, 2), np.float32)
    ds.train_indices = [1, 2]
    c = ds.copy()
    c.Z[0, 0] = 5.0
    c.labels.labels[0] = 1
    assert ds.Z[0, 0] == 1.0 and ds.labels.labels[0] == 0 and c.train_indices.tolist() == [1, 2]
    x = ds.X
    del ds
    gc.collect()
    assert x[0, 0] == 7.0  # the view keeps the dataset alive


def test_scans_are_not_changed(two_cubes):
    a, b = two_cubes
    before = a.data.copy(), a.labels.copy()
    ds = VEKDataset([a, b])
    ds.X[...] = 0
    ds._relabel({1: 2})
    np.testing.assert_array_equal(a.data, before[0])
    np.testing.assert_array_equal(a.labels, before[1])


# --- provenance and per-cube views ----------------------------------------------------


def test_provenance(two_cubes):
    ds = VEKDataset(list(two_cubes))
    assert ds.cube_counts == {0: 6, 1: 20}
    assert ds.handler_ids.dtype == np.int32 and ds.handler_ids.tolist() == [0] * 6 + [1] * 20
    sp = ds.spatial
    assert isinstance(sp, np.recarray) and sp.dtype.names == ("idx", "x", "y")
    assert sp.x.dtype == np.float32 and sp.idx.dtype == np.int32
    assert (sp.idx[4], sp.x[4], sp.y[4]) == (0, np.float32(0.05), np.float32(0.05))  # 50 um, 3 columns
    assert (sp.x[2], sp.y[2]) == (np.float32(0.1), np.float32(0.0))
    np.testing.assert_allclose(sp.x[6:11], np.arange(5) * 0.02, rtol=1e-6)  # second cube: 20 um, 5 columns
    np.testing.assert_allclose(sp.y[6:26:5], np.arange(4) * 0.02, rtol=1e-6)


def test_per_cube_views(two_cubes):
    ds = VEKDataset(list(two_cubes))
    cube = ds.get_cube_X(1)
    assert cube.shape == (4, 5, 500)
    np.testing.assert_array_equal(cube.reshape(20, 500), ds.X[6:26])
    assert ds.get_cube_X(0).shape == (2, 3, 500)  # padded length
    np.testing.assert_array_equal(ds.get_cube_labels(0), [[0, 1, 1], [0, -1, 1]])
    for idx in (2, -1):
        with pytest.raises(IndexError, match=re.escape(CUBE_OUT)):
            ds.get_cube_X(idx)


def test_feature_matrices(two_cubes):
    ds = VEKDataset(list(two_cubes))
    assert ds.Z is None and ds.V is None and ds.num_features is None
    with pytest.raises(RuntimeError, match=re.escape("Z has not been built yet.")):
        ds.get_cube_Z(99)  # presence is checked before the index
    with pytest.raises(RuntimeError, match=re.escape("V has not been set.")):
        ds.get_cube_V(0)
    z = np.arange(26 * 16, dtype=np.float32).reshape(26, 16)
    ds.Z = z
    z[0, 0] = -1
    assert ds.num_features == 16 and ds.Z[0, 0] == 0  # the setter copies
    np.testing.assert_array_equal(ds.get_cube_Z(1).reshape(20, 16), ds.Z[6:])
    view = ds.Z
    ds.Z = None
    gc.collect()
    assert ds.Z is None and ds.num_features is None and view[1, 1] == 17  # the old view stays valid
    ds.V = np.ones((8, 2), np.float32)  # fewer rows than the second cube needs
    assert ds.get_cube_V(0).shape == (2, 3, 2)
    with pytest.raises(ValueError, match=re.escape("V has 8 rows; the cube needs rows 6 to 26.")):
        ds.get_cube_V(1)
    with pytest.raises(TypeError):
        ds.Z = np.ones(5, np.float32)


def test_splits_and_shuffled(two_cubes):
    ds = VEKDataset(list(two_cubes))
    ds.train_indices = [5, 1]
    got = ds.train_indices
    assert got.dtype == np.int64 and got.tolist() == [5, 1]
    got[0] = 9
    assert ds.train_indices.tolist() == [5, 1]
    ds.test_indices = np.array([[3, 4], [6, 7]], dtype=np.int64)
    assert ds.test_indices.tolist() == [3, 4, 6, 7]
    ds.shuffled = True
    assert ds.shuffled is True
    with pytest.raises(TypeError):
        ds.shuffled = 1
    with pytest.raises(TypeError):
        ds.train_indices = ["a"]


def test_forwarded_label_operations(two_cubes):
    ds = VEKDataset(list(two_cubes))
    assert ds.dataset_label_names == ["healthy", "Crack"]
    assert ds.class_distribution() == {"Crack": 13, "healthy": 12, "unlabeled": 1}
    np.testing.assert_array_equal(ds.to_binary("crack"), ds.labels.to_binary(1))
    assert ds.to_one_hot().shape == (26, 2)
    ds._relabel({"Crack": "tumour"})
    assert ds.dataset_label_names == ["healthy", "tumour"]
    with pytest.raises(IndexError, match=re.escape("Label name not found: nothing")):
        ds._relabel({"nothing": 1})
    with pytest.raises(TypeError):
        ds._relabel([(1, 2)])
