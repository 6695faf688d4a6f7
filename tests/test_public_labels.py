"""Labels as a user meets them: boolean masks, class names that must exist,
class 0 always 'healthy' (refused otherwise, nothing printed), and label
values in the shapes people have them."""

import re
import subprocess
import sys

import h5py
import numpy as np
import pytest

import vekbase
from vekbase import Dataset, Header, Labels, Scan


@pytest.fixture
def labels():
    return Labels([0, 1, 2, 1, -1, 0], names=["healthy", "void", "crack"])


def small_scan(values=None, names=(), nlines=2, cols=3):
    data = np.arange(nlines * cols * 8, dtype=np.int64).reshape(nlines * cols, 8) % 100
    header = Header(nlines=nlines, cols=cols, scanlen=8, samplerate=100.0, resolution=10.0)
    scan = Scan.from_array(data.astype(np.int8), header)
    if values is not None:
        scan.set_labels(values, names)
    return scan


def test_masks_are_boolean_and_select_rows(labels):
    x = np.arange(60).reshape(6, 10)
    for mask, rows in ((labels.mask("void"), [1, 3]), (labels.mask(2), [2]), (labels.healthy_mask(), [0, 5]),
                       (labels.labeled_mask(), [0, 1, 2, 3, 5]), (labels.unlabeled_mask(), [4]),
                       (labels.mask("unlabeled"), [4])):
        assert mask.dtype == np.bool_ and mask.shape == (6,)
        np.testing.assert_array_equal(x[mask], x[rows])  # a 0/1 integer array would take rows 0 and 1
    assert labels.mask("VOID").tolist() == labels.mask("void").tolist()  # names are case-insensitive
    assert not labels.mask(7).any()  # a value no signal has


@pytest.mark.parametrize("call", [
    lambda l: l.mask("viod"), lambda l: l.value_of("viod"), lambda l: l.to_binary("viod"),
])
def test_a_class_name_that_does_not_exist_is_a_key_error(labels, call):
    with pytest.raises(KeyError, match=r"no class is named 'viod'; the classes are 'healthy', 'void', 'crack', "
                                       r"'unlabeled'"):
        call(labels)


def test_known_names_still_resolve(labels):
    assert labels.value_of("unlabeled") == -1 and labels.value_of("Healthy") == 0 and labels.value_of("crack") == 2
    unnamed = Labels([0, 3, 3])
    assert unnamed.value_of("label3") == 3 and unnamed.mask("LABEL3").tolist() == [False, True, True]
    with pytest.raises(KeyError, match="the classes are 'healthy', 'label3', 'unlabeled'"):
        unnamed.mask("label4")
    assert labels.to_binary("void").tolist() == [0, 1, 0, 1, -1, 0]
    with pytest.raises(ValueError, match=r"class values run from -1 \(unlabeled\) to 127, not 300"):
        labels.mask(300)


def test_dataset_to_binary_refuses_a_misspelt_class(labels):
    scan = small_scan(labels.values, labels.names)
    ds = Dataset.from_scans([scan])
    assert ds.to_binary("crack").tolist() == [0, 0, 1, 0, -1, 0]
    with pytest.raises(KeyError, match="no class is named 'delamintion'"):
        ds.to_binary("delamintion")


def test_class_zero_is_never_renamed_and_nothing_is_printed():
    code = ("import vekbase\n"
            "try:\n"
            "    vekbase.Labels([0, 1, 2, 1], names=['void', 'crack', 'delam'])\n"
            "except ValueError as e:\n"
            "    import sys; sys.stderr.write(str(e))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == ""  # the module's constructor would print its warning here, at the C level
    assert "class 0 is always 'healthy', so names[0] must be 'healthy', not 'void'" in out.stderr
    assert "Pass names=['healthy', 'void', 'crack', 'delam'] and number the classes from 1" in out.stderr


@pytest.mark.parametrize("call", [
    lambda: Labels([0, 1], ["background", "void"]),
    lambda: Labels.from_dict({"labels": [0, 1], "label_names": ["Background", "void"]}),
    lambda: small_scan([0, 1, 0, 1, 0, 1], ["void", "crack"]),
])
def test_names_that_rename_class_zero_are_refused_everywhere(call):
    with pytest.raises(ValueError, match="class 0 is always 'healthy'"):
        call()


def test_names_take_a_list_of_texts():
    assert Labels([0, 1], ["HEALTHY", "void"]).names == ["healthy", "void"]
    with pytest.raises(TypeError, match=r"names takes a list of str \(one per class value\), not 'healthy' \(str\)"):
        Labels([0, 0], "healthy")  # would be read as the names 'h', 'e', 'a', ...
    with pytest.raises(TypeError, match="each class name takes a str"):
        Labels([0, 1], ["healthy", 1])


def test_painted_maps_and_boolean_masks_are_label_values():
    painted = np.array([[0, 0, 1], [1, 0, -1]])
    assert Labels(painted, ["healthy", "void"]).values.tolist() == [0, 0, 1, 1, 0, -1]  # line by line
    mask = np.array([True, False, False, True, True, False])
    assert Labels(mask, ["healthy", "void"]).values.tolist() == [1, 0, 0, 1, 1, 0]
    scan = small_scan()
    scan.labels = painted
    assert scan.labels.values.tolist() == [0, 0, 1, 1, 0, -1]
    scan.set_labels(painted.astype(bool), ["healthy", "defect"])
    assert scan.labels.mask("defect").tolist() == [False, False, True, True, False, True]
    np.testing.assert_array_equal(scan.rows(scan.labels.mask("defect")), scan.data[[2, 3, 5]])


def test_a_map_of_another_shape_or_count_is_refused_with_both(tmp_path):
    scan = small_scan()
    with pytest.raises(ValueError, match=re.escape("labels form a map of shape (3, 2) for a grid of 2 lines x 3 "
                                                   "columns; a map has the grid's shape (2, 3)")):
        scan.labels = np.zeros((3, 2), np.int8)  # transposed: read line by line, the classes would move
    with pytest.raises(ValueError, match=re.escape("labels hold 5 values for the 6 signals of the scan (2 x 3); "
                                                   "give one per signal")):
        scan.labels = [0, 0, 0, 0, 0]
    with pytest.raises(ValueError, match="set_labels\\(\\): the labels hold 7 values for the 6 signals"):
        scan.set_labels([0] * 7, ["healthy"])
    header = Header(nlines=2, cols=3, scanlen=8, samplerate=100.0, resolution=10.0)
    with pytest.raises(ValueError, match="labels hold 4 values for the 6 signals"):
        Scan.from_array(np.zeros((6, 8), np.int8), header, [0, 1, 0, 1])


def test_write_labels_takes_a_painted_map(tmp_path):
    path = tmp_path / "s.h5vek"
    small_scan().save(path)
    painted = np.array([[1, 0, 0], [0, 0, 1]])
    vekbase.io.write_labels(path, painted)
    with h5py.File(path, "r") as f:
        assert f["labels"][:].tolist() == [1, 0, 0, 0, 0, 1]
    with pytest.raises(ValueError, match=r"write_labels\(\): the labels form a map of shape \(3, 2\)"):
        vekbase.io.write_labels(path, painted.T)
    with h5py.File(path, "r") as f:
        assert f["labels"][:].tolist() == [1, 0, 0, 0, 0, 1]  # the refused call left the file alone


def test_take_reads_a_boolean_mask_as_numpy_does(labels):
    picked = labels.take(labels.mask("void"))
    assert picked.values.tolist() == [1, 1] and picked.names == labels.names
    assert labels.take([4, 0]).values.tolist() == [-1, 0]
    with pytest.raises(ValueError, match="as a boolean mask has 2 entries"):
        labels.take([True, False])
