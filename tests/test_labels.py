"""VEKLabels (per-signal int8 class labels with names) and merge_labels."""

import enum
import gc
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from vekbase import _vekbase as vb
from conftest import mismatch

VEKLabels = vb.VEKLabels
merge_labels = vb.merge_labels

WARNING = (
    "Warning: label_names provided but label 0 name is not 'healthy'. "
    "Changing first label name to 'healthy'.\n"
)
EMPTY = "Labels array cannot be empty."
OUT_OF_RANGE = "label index out of range"
TOO_MANY = "Too many label classes: values above 127 do not fit in int8."


def state(lab):
    """Everything a failed in-place operation must leave as it was."""
    return lab.labels.tolist(), lab.label_names


# A realistic label vector: mostly healthy, some unlabeled, three defect classes
# whose values are not compact (7 has no name and goes by its generated name).
RANDOM_VALUES = np.array([-1, 0, 2, 3, 7], dtype=np.int8)
RANDOM_NAMES = ["healthy", "Crack", "void", "Delam"]


class Klass(enum.IntEnum):
    """int subclasses count as integers in a relabel mapping."""

    A = 1
    B = 2


@pytest.fixture
def random_labels():
    rng = np.random.default_rng(20240611)
    values = rng.choice(RANDOM_VALUES, size=4000, p=[0.2, 0.5, 0.1, 0.15, 0.05])
    return values.astype(np.int8)


@pytest.fixture
def abc():
    return VEKLabels([0, 1, 2], ["healthy", "a", "b"])


# --------------------------------------------------------------------------
# construction and simple queries


def test_small_set_queries():
    lab = VEKLabels([0, 1, -1], ["healthy", "crack"])
    assert len(lab) == 3
    assert lab.labels.dtype == np.int8
    assert lab.labels.tolist() == [0, 1, -1]
    assert lab.label_names == ["healthy", "crack"]
    assert [lab.label_name(i) for i in range(3)] == ["healthy", "crack", "unlabeled"]
    assert lab.num_classes == 2
    assert lab.unique_labels == [0, 1]
    assert lab.max_label() == 1
    assert lab.is_labeled()
    lab.verify_integrity()


def test_default_constructed_set():
    lab = VEKLabels()
    assert len(lab) == 0
    assert lab.labels.dtype == np.int8 and lab.labels.shape == (0,)
    assert lab.label_names == []
    assert not lab.is_labeled()
    assert lab.num_classes == 0
    assert lab.unique_labels == []
    with pytest.raises(ValueError, match=re.escape("Labels array empty.")):
        lab.verify_integrity()
    with pytest.raises(ValueError, match=re.escape(EMPTY)):
        lab.copy()
    # There is no value to report, so this must not read past the (absent) labels.
    with pytest.raises(ValueError, match=re.escape("max_label: the label set has no labels.")):
        lab.max_label()


@pytest.mark.parametrize(
    "make",
    [
        lambda: VEKLabels([], []),
        lambda: VEKLabels([], ["healthy", "a"]),
        lambda: VEKLabels(np.array([], dtype=np.int64)),
        lambda: VEKLabels.create_unlabeled(0),
        lambda: VEKLabels.from_dict({}),
        lambda: VEKLabels.from_dict({"labels": (1,)}),  # only a list counts
    ],
    ids=["list", "with-names", "array", "create_unlabeled", "from_dict", "from_dict-tuple"],
)
def test_empty_label_sets_are_rejected(make):
    with pytest.raises(ValueError, match=re.escape(EMPTY)):
        make()


@pytest.mark.parametrize(
    "labels, names",
    [
        ([200], []),
        ([-129], []),
        ([1.0], []),
        ("01", []),
        (b"\x00\x01", []),
        (np.array([0.0, 1.0]), []),
        (np.array([0, 128], dtype=np.int16), []),
        (np.array([0, -129], dtype=np.int64), []),
        (np.array([0, 200], dtype=np.uint8), []),
        (np.array([2**63], dtype=np.uint64), []),
        ([0], "healthy"),  # a str is not a sequence of names
        ([0], [b"healthy"]),
    ],
    ids=[
        "int-too-big", "int-too-small", "float", "str", "bytes", "float-array",
        "int16-out-of-range", "int64-out-of-range", "uint8-out-of-range",
        "uint64-huge", "names-str", "names-bytes",
    ],
)
def test_constructor_argument_mismatch(labels, names):
    with pytest.raises(TypeError, match=mismatch("__init__")):
        VEKLabels(labels, names)


@pytest.mark.parametrize(
    "array",
    [
        *(np.array([3, -1, 0, 127, -128], dtype=t) for t in (np.int8, np.int16, np.int32, np.int64, np.longlong)),
        *(np.array([3, 0, 127], dtype=t) for t in (np.uint8, np.uint16, np.uint32, np.uint64, np.ulonglong)),
        np.array([3, -1, 0, 127], dtype=">i4"),  # non-native byte order
        np.arange(-20, 20, dtype=np.int64)[::3],  # strided
        np.arange(-20, 20, dtype=np.int16)[::-2],  # negative stride
        np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32)[:, 1],  # column of a 2-D array
    ],
    ids=lambda a: f"{a.dtype.str}-stride{a.strides[0]}",
)
def test_integer_arrays_are_copied_in(array):
    before = array.copy()
    lab = VEKLabels(array)
    assert lab.labels.dtype == np.int8
    assert lab.labels.tolist() == array.tolist()
    np.testing.assert_array_equal(array, before)
    # The set keeps its own copy: later writes on either side stay separate.
    assert not np.shares_memory(lab.labels, array)


def test_list_of_numpy_scalars_and_tuple_names():
    lab = VEKLabels([np.int64(3), np.uint8(2), -1], ("healthy", "a"))
    assert lab.labels.tolist() == [3, 2, -1]
    assert lab.label_names == ["healthy", "a"]


def test_keywords_and_name_list_copy():
    names = ["healthy", "a"]
    lab = VEKLabels(labels=[0, 1], label_names=names)
    lab.label_names.append("b")  # a fresh list each time
    names.append("c")
    assert lab.label_names == ["healthy", "a"]


def test_first_name_is_forced_to_healthy_with_one_warning(capfd):
    lab = VEKLabels([0, 2], ["Background", "a", "b"])
    out, err = capfd.readouterr()
    assert out == WARNING
    assert err == ""
    assert lab.label_names == ["healthy", "a", "b"]
    lab.verify_integrity()


def test_first_name_in_other_case_is_kept_silently(capfd):
    lab = VEKLabels([0], ["HEALTHY"])
    assert capfd.readouterr() == ("", "")
    assert lab.label_names == ["HEALTHY"]
    # The naming rules still call value 0 healthy ...
    assert lab.label_name_val(0) == "healthy"
    assert lab.name_to_value("healthy") == 0
    # ... but the integrity check wants the exact spelling.
    with pytest.raises(
        ValueError, match=re.escape("First label name must be 'healthy' if label names are provided.")
    ):
        lab.verify_integrity()
    # Copies go through the constructor too and must not warn about it.
    assert lab.copy().label_names == ["HEALTHY"]
    assert lab.take([0]).label_names == ["HEALTHY"]
    assert capfd.readouterr() == ("", "")


def test_warning_keeps_its_place_among_python_output():
    # Through a pipe both Python's and C's standard output are block-buffered;
    # the warning must still come between the two prints.
    code = (
        "from vekbase import VEKLabels\n"
        "print('before')\n"
        "VEKLabels([0], ['Background'])\n"
        "VEKLabels.from_dict({'labels': [0], 'label_names': ['x']})\n"
        "print('after')\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert out.stdout == "before\n" + WARNING + WARNING + "after\n"


def test_from_dict_applies_the_first_name_rule(capfd):
    lab = VEKLabels.from_dict({"labels": [1, 0], "label_names": ["Normal", "a"]})
    assert capfd.readouterr().out == WARNING
    assert lab.label_names == ["healthy", "a"]


def test_sets_built_internally_do_not_warn(capfd):
    # Sets without names, unlabelled sets and merge results start with healthy
    # already; a stray warning here would flood the output of large pipelines.
    VEKLabels([0, 5])
    VEKLabels.create_unlabeled(3)
    merge_labels([VEKLabels([1], ["healthy", "a"]), VEKLabels([2])])
    assert capfd.readouterr() == ("", "")


def test_create_unlabeled():
    lab = VEKLabels.create_unlabeled(num_signals=5)
    assert lab.labels.dtype == np.int8
    assert lab.labels.tolist() == [-1] * 5
    assert lab.label_names == ["healthy"]
    assert not lab.is_labeled()
    assert lab.num_classes == 0
    assert lab.unique_labels == []
    assert lab.max_label() == -1
    lab.verify_integrity()
    with pytest.raises(TypeError, match=mismatch("create_unlabeled")):
        VEKLabels.create_unlabeled(-1)


def test_copy_is_independent(abc):
    dup = abc.copy()
    assert state(dup) == state(abc)
    assert not np.shares_memory(dup.labels, abc.labels)
    abc.labels[0] = 2
    abc.relabel({"a": "renamed"})
    assert state(dup) == ([0, 1, 2], ["healthy", "a", "b"])


def test_queries_with_values_below_unlabeled():
    # Such values are invalid but accepted; the queries must still be sane.
    lab = VEKLabels([-3, -1, 0, 2, -3])
    assert lab.num_classes == 2  # only 0 and 2 are classes
    assert lab.unique_labels == [-3, 0, 2]
    assert lab.max_label() == 2
    assert VEKLabels([-5, -2]).max_label() == -2
    assert VEKLabels([-5, -2]).is_labeled()


def test_queries_against_numpy(random_labels):
    lab = VEKLabels(random_labels, RANDOM_NAMES)
    present = np.unique(random_labels)
    assert lab.unique_labels == present[present != -1].tolist()
    assert lab.num_classes == int((present >= 0).sum())
    assert lab.max_label() == int(random_labels.max())
    assert len(lab) == random_labels.size
    assert list(lab) == random_labels.tolist()


# --------------------------------------------------------------------------
# integrity check


@pytest.mark.parametrize(
    "labels, names, message",
    [
        ([0, 3], ["healthy", "a"], "Label names list does not cover all label indices."),
        ([-2], [], "Labels array contains invalid values (less than -1)."),
        # The value check comes before any check on the names.
        ([-2, 0], ["HEALTHY"], "Labels array contains invalid values (less than -1)."),
        # Coverage is checked before the spelling of the first name.
        ([0, 3], ["HEALTHY"], "Label names list does not cover all label indices."),
        ([0, 1], ["healthy", "a", "a"], "Duplicate label name found: a"),
        # Names beyond the largest label are still checked for duplicates.
        ([0], ["healthy", "a", "b", "b", "a"], "Duplicate label name found: b"),
        ([1], ["healthy", "a", "healthy"], "Duplicate label name found: healthy"),
        ([0, 1], ["healthy", "A", "a"], None),  # case-sensitive: no duplicate
        ([-1, -1], ["healthy"], None),  # no labelled value to cover
        ([5, 7], [], None),  # without names only the values are checked
        ([0, 2], ["healthy", "a", "b"], None),
    ],
)
def test_verify_integrity(labels, names, message):
    lab = VEKLabels(labels, names)
    if message is None:
        lab.verify_integrity()
    else:
        with pytest.raises(ValueError, match=re.escape(message)):
            lab.verify_integrity()


# --------------------------------------------------------------------------
# naming and indexing


@pytest.mark.parametrize(
    "value, name",
    [
        (-1, "unlabeled"),
        (0, "healthy"),  # even though label_names[0] is spelled otherwise
        (1, "Crack"),
        (2, "unlabeled"),  # just a name here; value 2 is not unlabelled
        (3, "label3"),
        (7, "label7"),
        (127, "label127"),
        (-2, "N/A"),
        (-128, "N/A"),
    ],
)
def test_label_name_val(value, name):
    lab = VEKLabels([0, 1, 7], ["HEALTHY", "Crack", "unlabeled"])
    assert lab.label_name_val(value) == name
    assert lab.label_name_val(label_value=value) == name


@pytest.mark.parametrize("value", [128, -129, 1.0, "1"])
def test_label_name_val_rejects_non_int8(value):
    with pytest.raises(TypeError, match=mismatch("label_name_val")):
        VEKLabels([0]).label_name_val(value)


def test_item_access_and_iteration():
    lab = VEKLabels([4, -1, 0, 9])
    assert lab[0] == 4 and lab[3] == 9
    assert lab[-1] == 9 and lab[-4] == 4
    assert type(lab[0]) is int
    assert list(lab) == [4, -1, 0, 9]
    assert lab.label_name(index=3) == "label9"
    assert [lab.label_name(i) for i in range(4)] == ["label4", "unlabeled", "healthy", "label9"]


@pytest.mark.parametrize("index", [4, 100, -5])
def test_item_access_out_of_range(index):
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        VEKLabels([4, -1, 0, 9])[index]


@pytest.mark.parametrize("index", [4, 2**40, -1, -4])
def test_label_name_out_of_range(index):
    # label_name does not count negative indices from the end.
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        VEKLabels([4, -1, 0, 9]).label_name(index)


def test_item_access_on_empty_set():
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        VEKLabels()[0]
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        VEKLabels().label_name(0)
    assert list(VEKLabels()) == []


# --------------------------------------------------------------------------
# name lookup


@pytest.fixture
def lookup_set():
    # label5 is a real entry at index 2, so it must win over the generated name.
    return VEKLabels([0, 1, 2, 7, 127, 5, -1], ["healthy", "Crack", "label5"])


@pytest.mark.parametrize(
    "name, value",
    [
        ("", -1),
        ("Unlabeled", -1),
        ("HEALTHY", 0),
        ("crack", 1),
        ("CRACK", 1),
        ("LABEL5", 2),  # the name list is searched before generated names
        ("label7", 7),
        ("Label7", 7),
        ("label07", 7),
        ("label+7", 7),
        ("label 7", 7),  # leading white space before the digits is skipped
        ("label7th", 7),  # trailing characters are ignored
        ("label127", 127),
        ("label8", -1),  # generated name of a value that does not occur
        ("label0", -1),  # only positive values have generated names
        ("label-1", -1),
        ("label", -1),
        ("labelx", -1),
        ("label383", -1),  # 383 is no int8 (and must not wrap to 127)
        ("label300", -1),
        ("label4294967303", -1),  # outside 32 bits (and must not wrap to 7)
        ("nothing", -1),
        ("crack ", -1),
    ],
)
def test_name_to_value(lookup_set, name, value):
    assert lookup_set.name_to_value(name) == value
    assert lookup_set.name_to_value(name=name) == value


@pytest.mark.parametrize(
    "name, expected",
    [
        ("UNLABELED", True),
        ("Healthy", True),
        ("crack", True),
        ("LABEL5", True),
        ("label7", False),  # generated names are not registered names
        ("nothing", False),
        ("", False),
    ],
)
def test_has_name(lookup_set, name, expected):
    assert lookup_set.has_name(name) is expected


def test_names_compare_by_ascii_case_only():
    # Only A-Z fold; other bytes (UTF-8 included) must match exactly, and the
    # first of several case-insensitive matches wins.
    lab = VEKLabels([0, 1, 2, 3], ["healthy", "Äpfel", "Delam", "delam"])
    assert lab.name_to_value("ÄPFEL") == 1
    assert lab.name_to_value("äpfel") == -1
    assert lab.has_name("äpfel") is False
    assert lab.name_to_value("DELAM") == 2
    assert lab.name_to_value("delam") == 2
    merged = merge_labels([lab, VEKLabels([1, 1], ["healthy", "äpfel"])])
    # Delam and delam fold into one class even within one set; äpfel stays apart.
    assert merged.labels.tolist() == [0, 1, 2, 2, 3, 3]
    assert merged.label_names == ["healthy", "Äpfel", "Delam", "äpfel"]


def test_reserved_names_on_default_constructed_set():
    lab = VEKLabels()
    assert lab.has_name("UNLABELED") and lab.has_name("healthy")
    assert not lab.has_name("a")
    assert lab.name_to_value("Unlabeled") == -1
    assert lab.name_to_value("HEALTHY") == 0
    assert lab.name_to_value("label1") == -1


def test_name_lookup_is_limited_to_int8_indices():
    names = ["healthy"] + [f"n{i}" for i in range(1, 200)]
    names[150] = "label5"
    lab = VEKLabels([0, 5, 127], names)
    assert lab.name_to_value("N127") == 127
    # Entries at 128 and beyond have no int8 value ...
    assert lab.name_to_value("n128") == -1
    assert lab.name_to_value("n199") == -1
    # ... but are still registered names ...
    assert lab.has_name("N199")
    # ... and the generated-name rule still resolves label5 (value 5 occurs).
    assert lab.name_to_value("label5") == 5


# --------------------------------------------------------------------------
# the labels view


def test_labels_view_writes_through_without_checks():
    lab = VEKLabels([0, 1, -1], ["healthy", "a"])
    view = lab.labels
    assert view.flags.writeable
    assert np.shares_memory(view, lab.labels)
    view[0] = 5
    view[2] = -7
    assert lab[0] == 5 and lab[2] == -7
    assert lab.labels.tolist() == [5, 1, -7]
    assert lab.label_name(0) == "label5"
    with pytest.raises(AttributeError):
        lab.labels = np.zeros(3, np.int8)


def test_labels_view_follows_in_place_operations():
    lab = VEKLabels([0, 3, 3, 5, -1])
    view = lab.labels
    lab.clean_labels()
    assert np.shares_memory(view, lab.labels)
    assert view.tolist() == [0, 1, 1, 2, -1]
    lab.relabel({1: 2, 2: 1})
    assert np.shares_memory(view, lab.labels)
    assert view.tolist() == [0, 2, 2, 1, -1]


def test_labels_view_outlives_the_object():
    lab = VEKLabels([0, 1, 2, -1], ["healthy", "a", "b"])
    view = lab.labels
    del lab
    gc.collect()
    assert view.tolist() == [0, 1, 2, -1]
    view[1] = 9  # still backed by live memory
    assert view.tolist() == [0, 9, 2, -1]


# --------------------------------------------------------------------------
# compaction


@pytest.mark.parametrize(
    "labels, names, new_labels, new_names",
    [
        ([0, 3, 3, 5, -1], [], [0, 1, 1, 2, -1], ["healthy", "label3", "label5"]),
        ([2, 0], ["healthy", "a", "b"], [1, 0], ["healthy", "b"]),
        ([-1, -1], ["healthy", "x"], [-1, -1], ["healthy"]),
        ([-1, -1], [], [-1, -1], ["healthy"]),
        # Class order follows the old values, not the old name order.
        ([3, 1, 2], ["healthy", "c", "a", "b"], [3, 1, 2], ["healthy", "c", "a", "b"]),
        ([5, 1], ["healthy", "x", "y"], [2, 1], ["healthy", "x", "label5"]),
        # A differently spelt first name is replaced; unused names are dropped.
        ([0, 2], ["HEALTHY", "a", "b"], [0, 1], ["healthy", "b"]),
        # Invalid values become regular classes named with their sign.
        ([-3, 0, -2, -1], [], [1, 0, 2, -1], ["healthy", "label-3", "label-2"]),
        ([4, 4], ["healthy"], [1, 1], ["healthy", "label4"]),
    ],
)
def test_clean_labels(labels, names, new_labels, new_names):
    lab = VEKLabels(labels, names)
    assert lab.clean_labels() is None
    assert lab.labels.tolist() == new_labels
    assert lab.label_names == new_names
    assert lab.labels.dtype == np.int8


def test_clean_labels_against_numpy(random_labels):
    lab = VEKLabels(random_labels, RANDOM_NAMES)
    names_before = [lab.label_name(i) for i in range(len(lab))]
    lab.clean_labels()
    classes = np.unique(random_labels[random_labels >= 0])  # includes 0
    expected = np.where(random_labels == -1, -1, np.searchsorted(classes, random_labels))
    np.testing.assert_array_equal(lab.labels, expected)
    assert lab.label_names == ["healthy", "void", "Delam", "label7"]  # Crack is unused
    # Every signal keeps the name of its class.
    assert [lab.label_name(i) for i in range(len(lab))] == names_before
    lab.verify_integrity()


def test_clean_labels_at_the_int8_limit():
    # 127 invalid values plus healthy: new values 1..127 still fit.
    lab = VEKLabels(list(range(-128, -1)) + [0])
    lab.clean_labels()
    assert lab.labels.tolist() == list(range(1, 128)) + [0]
    assert lab.label_names[1] == "label-128" and lab.label_names[127] == "label-2"
    assert len(lab.label_names) == 128


def test_clean_labels_with_too_many_classes_leaves_set_unchanged():
    lab = VEKLabels(list(range(-128, 127)), ["healthy", "a"])
    before = state(lab)
    with pytest.raises(ValueError, match=re.escape(TOO_MANY)):
        lab.clean_labels()
    assert state(lab) == before


# --------------------------------------------------------------------------
# relabelling


@pytest.mark.parametrize(
    "labels, names, mapping, new_labels, new_names",
    [
        # Values are remapped all at once, so two classes can swap.
        ([0, 1, 2], ["healthy", "a", "b"], {1: 2, 2: 1}, [0, 2, 1], ["healthy", "a", "b"]),
        ([0, 1, 2], ["healthy", "a", "b"], {"A": "b"}, [0, 1, 1], ["healthy", "b"]),
        # The target class takes the letter case given in the mapping.
        ([0, 1, 2], ["healthy", "a", "b"], {"a": "B"}, [0, 1, 1], ["healthy", "B"]),
        ([0, 1, 2], ["healthy", "a", "b"], {"b": "tumor"}, [0, 1, 2], ["healthy", "a", "tumor"]),
        ([0, 1, 2], ["healthy", "a", "b"], {"a": "b", "b": "a"}, [0, 2, 1], ["healthy", "a", "b"]),
        # A value "unlabeled" is a rename, an integer -1 unlabels.
        ([0, 1, 2], ["healthy", "a", "b"], {1: "unlabeled"}, [0, 1, 2], ["healthy", "unlabeled", "b"]),
        ([0, 1, 2], ["healthy", "a", "b"], {1: -1}, [0, -1, 1], ["healthy", "b"]),
        ([0, 1, 2], ["healthy", "a", "b"], {"B": "Unlabeled"}, [0, 1, 2], ["healthy", "a", "Unlabeled"]),
        ([0, -1, 2, -1], ["healthy", "a", "b"], {"unlabeled": 1}, [0, 1, 2, 1], ["healthy", "a", "b"]),
        ([0, -1, 2, -1], ["healthy", "a", "b"], {"UNLABELED": "b"}, [0, 1, 1, 1], ["healthy", "b"]),
        ([0, 1, 2], ["healthy", "a", "b"], {2: 0}, [0, 1, 0], ["healthy", "a"]),
        ([0, 1, 2], ["healthy", "a", "b"], {"b": "healthy"}, [0, 1, 0], ["healthy", "a"]),
        # healthy keeps its name whatever the mapping says.
        ([0, 1, 2], ["healthy", "a", "b"], {"healthy": "Normal"}, [0, 1, 2], ["healthy", "a", "b"]),
        ([0, 1, 2], ["healthy", "a", "b"], {True: 2}, [0, 1, 1], ["healthy", "b"]),
        ([0, 1, 2], ["healthy", "a", "b"], {Klass.A: Klass.B}, [0, 1, 1], ["healthy", "b"]),
        # A target value without a name gets its generated name.
        ([0, 1, 2], ["healthy", "a", "b"], {1: 5}, [0, 2, 1], ["healthy", "b", "label5"]),
        # Integer keys are applied before names, whatever the dict order:
        # 'a' (= 1) -> 5 replaces 1 -> 2, and the rename by name wins.
        ([0, 1, 2], ["healthy", "a", "b"], {"a": 5, 1: 2}, [0, 2, 1], ["healthy", "b", "label5"]),
        ([0, 1, 2], ["healthy", "a", "b"], {"a": "X", 1: "Y"}, [0, 1, 2], ["healthy", "X", "b"]),
        # Renames of classes without a name entry are dropped.
        ([0, 3], [], {3: "crack"}, [0, 1], ["healthy", "label3"]),
        ([0, 3], ["healthy"], {"label3": "crack"}, [0, 1], ["healthy", "label3"]),
        ([0, 1, 2], ["healthy", "a", "b"], {}, [0, 1, 2], ["healthy", "a", "b"]),
        ([0, 3, 3], [], {}, [0, 1, 1], ["healthy", "label3"]),  # always compacts
    ],
)
def test_relabel(labels, names, mapping, new_labels, new_names):
    lab = VEKLabels(labels, names)
    assert lab.relabel(mapping) is None
    assert lab.labels.tolist() == new_labels
    assert lab.label_names == new_names


def test_relabel_leaves_the_mapping_untouched(abc):
    mapping = {1: 2, 2: 1}
    abc.relabel(mapping)
    assert mapping == {1: 2, 2: 1}


@pytest.mark.parametrize(
    "mapping, exc, message",
    [
        ({"nothing": 1}, KeyError, "Label name not found: nothing"),
        # A failure late in the walk must not apply the earlier entries.
        ({1: 2, "zzz": 1}, KeyError, "Label name not found: zzz"),
        ({"label7": 1}, KeyError, "Label name not found: label7"),
        ({1: 200}, ValueError, "Label value out of int8 range: 200"),
        ({300: 1}, ValueError, "Label value out of int8 range: 300"),
        ({-129: 0}, ValueError, "Label value out of int8 range: -129"),
        ({1: 2, 2: -200}, ValueError, "Label value out of int8 range: -200"),
        ({1.5: 1}, RuntimeError, "std::bad_cast"),
        ({1: 2.0}, RuntimeError, "std::bad_cast"),
        ({1: None}, RuntimeError, "std::bad_cast"),
        ({b"a": 1}, RuntimeError, "std::bad_cast"),
        ({1: 2**70}, RuntimeError, "std::bad_cast"),
        ({np.int64(1): 2}, RuntimeError, "std::bad_cast"),  # not an int subclass
    ],
)
def test_relabel_failures_leave_set_unchanged(abc, mapping, exc, message):
    before = state(abc)
    with pytest.raises(exc, match=re.escape(message)):
        abc.relabel(mapping)
    assert state(abc) == before


def test_relabel_into_too_many_classes_leaves_set_unchanged():
    # Classes -128..-2 and 0 fit after compaction; one more does not.
    lab = VEKLabels(list(range(-128, 1)), ["healthy"])
    before = state(lab)
    with pytest.raises(ValueError, match=re.escape(TOO_MANY)):
        lab.relabel({-1: 1})
    assert state(lab) == before


@pytest.mark.parametrize("call", [lambda lab: lab.relabel([(1, 2)]), lambda lab: lab.relabel(mapping={1: 2})])
def test_relabel_argument_mismatch(abc, call):
    with pytest.raises(TypeError, match=mismatch("relabel")):
        call(abc)


# --------------------------------------------------------------------------
# merging


@pytest.fixture
def crack_void():
    a = VEKLabels([0, 1], ["healthy", "Crack"])
    b = VEKLabels([2, -1, 1], ["healthy", "void", "crack"])
    return a, b


def test_merge_by_class_name(crack_void):
    a, b = crack_void
    merged = merge_labels([a, b])
    assert merged.labels.dtype == np.int8
    assert merged.labels.tolist() == [0, 1, 1, -1, 2]
    # Names are kept as the first instance that uses them writes them.
    assert merged.label_names == ["healthy", "Crack", "void"]
    assert state(a) == ([0, 1], ["healthy", "Crack"])
    assert state(b) == ([2, -1, 1], ["healthy", "void", "crack"])
    assert not np.shares_memory(merged.labels, a.labels)
    assert not np.shares_memory(merged.labels, b.labels)


def test_merge_method_matches_function(crack_void):
    a, b = crack_void
    merged = a.merge(b)
    assert state(merged) == state(merge_labels((a, b)))
    assert state(a) == ([0, 1], ["healthy", "Crack"])
    assert state(b.merge(a)) == ([2, -1, 1, 0, 2], ["healthy", "void", "crack"])


@pytest.mark.parametrize(
    "sets, labels, names",
    [
        # Within a set, classes are visited by ascending value, not by position.
        (
            [([2, 1], ["healthy", "x", "y"]), ([1], ["healthy", "Y"])],
            [2, 1, 2],
            ["healthy", "x", "y"],
        ),
        # A class called healthy in any case joins class 0.
        ([([0, 1], ["healthy", "a"]), ([1, 2], ["healthy", "HEALTHY", "a"])], [0, 1, 0, 1], ["healthy", "a"]),
        # Generated names match real ones.
        ([([3], []), ([1], ["healthy", "LABEL3"])], [1, 1], ["healthy", "label3"]),
        ([([7, 7], []), ([7], [])], [1, 1, 1], ["healthy", "label7"]),
        # Invalid values merge through their generated names too.
        ([([-2, 0], []), ([-2, -1], [])], [1, 0, 1, -1], ["healthy", "label-2"]),
        # Unused names are not carried over.
        ([([2], ["healthy", "a", "b"]), ([-1], ["healthy", "c"])], [1, -1], ["healthy", "b"]),
        ([([-1], ["healthy", "a"]), ([-1, -1], [])], [-1, -1, -1], ["healthy"]),
        # An empty set contributes nothing.
        ([([0, 4], []), None], [0, 1], ["healthy", "label4"]),
        (
            [([1], ["healthy", "a"]), ([1], ["healthy", "b"]), ([1, 2], ["healthy", "B", "A"])],
            [1, 2, 2, 1],
            ["healthy", "a", "b"],
        ),
    ],
)
def test_merge_cases(sets, labels, names):
    instances = [VEKLabels() if s is None else VEKLabels(*s) for s in sets]
    merged = merge_labels(instances=instances)
    assert merged.labels.tolist() == labels
    assert merged.label_names == names


def test_merge_against_names(random_labels):
    rng = np.random.default_rng(7)
    parts = np.array_split(random_labels, 3)
    instances = [
        VEKLabels(parts[0], RANDOM_NAMES),
        VEKLabels(parts[1], ["healthy", "VOID", "crack", "delam"]),  # same classes, other values
        VEKLabels(rng.choice(np.array([-1, 0, 1, 4], dtype=np.int8), size=500), ["healthy", "Pore"]),
    ]
    before = [state(x) for x in instances]
    merged = merge_labels(instances)
    assert [state(x) for x in instances] == before

    expected_names = [
        instance.label_name(i).lower() for instance in instances for i in range(len(instance))
    ]
    values = merged.labels
    assert values.dtype == np.int8 and values.size == len(expected_names)
    got_names = [merged.label_name(i).lower() for i in range(len(merged))]
    # Every signal keeps its class (by name), classes with one name share a value,
    # and the value space is compact.
    assert got_names == expected_names
    assert len(set(merged.label_names)) == len(merged.label_names)
    assert merged.unique_labels == list(range(len(merged.label_names)))
    merged.verify_integrity()


def test_merge_at_the_int8_limit():
    many = VEKLabels(list(range(1, 128)), ["healthy"] + [f"n{i}" for i in range(1, 128)])
    merged = merge_labels([many, VEKLabels([1, 0], ["healthy", "N5"])])
    assert merged.max_label() == 127
    assert merged.labels.tolist()[-2:] == [5, 0]
    with pytest.raises(ValueError, match=re.escape(TOO_MANY)):
        merge_labels([many, VEKLabels([1], ["healthy", "other"])])
    with pytest.raises(ValueError, match=re.escape(TOO_MANY)):
        many.merge(VEKLabels([1], ["healthy", "other"]))


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda a, b: merge_labels([a]), ValueError, "At least two VEKLabels instances are required to merge."),
        (lambda a, b: merge_labels([]), ValueError, "At least two VEKLabels instances are required to merge."),
        (lambda a, b: merge_labels([VEKLabels(), VEKLabels()]), ValueError, EMPTY),
        (lambda a, b: VEKLabels().merge(VEKLabels()), ValueError, EMPTY),
        (lambda a, b: merge_labels([a, 1]), TypeError, None),
        (lambda a, b: merge_labels(a), TypeError, None),
        (lambda a, b: a.merge([0, 1]), TypeError, None),
        (lambda a, b: a.merge(other=b), TypeError, None),
    ],
)
def test_merge_errors(crack_void, call, exc, message):
    a, b = crack_void
    pattern = re.escape(message) if message else "incompatible function arguments"
    with pytest.raises(exc, match=pattern):
        call(a, b)


# --------------------------------------------------------------------------
# selection


def test_take():
    lab = VEKLabels([5, 6, 7], ["healthy", "a"])
    taken = lab.take([2, 0, 0])
    assert taken.labels.dtype == np.int8
    assert taken.labels.tolist() == [7, 5, 5]
    assert taken.label_names == ["healthy", "a"]  # copied, not compacted
    assert state(lab) == ([5, 6, 7], ["healthy", "a"])
    assert not np.shares_memory(taken.labels, lab.labels)


@pytest.mark.parametrize(
    "indices",
    [
        np.array([3, 0, 3], dtype=np.int8),
        np.array([3, 0, 3], dtype=np.uint16),
        np.array([3, 0, 3], dtype=np.int64),
        np.array([3, 0, 3], dtype=np.uint64),
        np.array([3, 1, 0, 2, 3, 9], dtype=np.int32)[::2],
        (3, 0, 3),
    ],
    ids=["int8", "uint16", "int64", "uint64", "strided", "tuple"],
)
def test_take_with_index_arrays(indices):
    lab = VEKLabels([10, 11, 12, 13])
    before = np.array(indices).copy()
    assert lab.take(indices).labels.tolist() == [13, 10, 13]
    np.testing.assert_array_equal(np.array(indices), before)


def test_take_against_numpy(random_labels):
    lab = VEKLabels(random_labels, RANDOM_NAMES)
    idx = np.random.default_rng(3).integers(0, random_labels.size, size=2500)
    taken = lab.take(idx)
    np.testing.assert_array_equal(taken.labels, random_labels[idx])
    assert taken.label_names == RANDOM_NAMES


@pytest.mark.parametrize(
    "indices, exc, message",
    [
        ([], ValueError, "Cannot take an empty index set."),
        (np.array([], dtype=np.int64), ValueError, "Cannot take an empty index set."),
        ([3], IndexError, OUT_OF_RANGE),
        ([0, 1, 2**40], IndexError, OUT_OF_RANGE),
        (np.array([0, 3], dtype=np.uint8), IndexError, OUT_OF_RANGE),
        ([-1], TypeError, None),
        (np.array([0, -1], dtype=np.int64), TypeError, None),
        (np.array([0.0]), TypeError, None),
        ([0.0], TypeError, None),
        ([2**64], TypeError, None),
        ("0", TypeError, None),
    ],
)
def test_take_errors(indices, exc, message):
    lab = VEKLabels([1, 2, 3], ["healthy", "a"])
    pattern = re.escape(message) if message else mismatch("take")
    with pytest.raises(exc, match=pattern):
        lab.take(indices)


def test_take_is_positional_only():
    with pytest.raises(TypeError, match=mismatch("take")):
        VEKLabels([1]).take(indices=[0])


# --------------------------------------------------------------------------
# masks and binary labels


def test_masks_against_numpy(random_labels):
    lab = VEKLabels(random_labels, RANDOM_NAMES)
    before = random_labels.copy()
    cases = {
        "healthy": (lab._healthy_mask(), random_labels == 0),
        "labeled": (lab._labeled_mask(), random_labels != -1),
        "unlabeled": (lab._unlabeled_mask(), random_labels == -1),
        "value 3": (lab._mask(3), random_labels == 3),
        "value -1": (lab._mask(-1), random_labels == -1),
        "absent value": (lab._mask(5), np.zeros(random_labels.size, bool)),
        "name": (lab._mask("VOID"), random_labels == 2),
        "generated name": (lab._mask("label7"), random_labels == 7),
        "healthy name": (lab._mask("Healthy"), random_labels == 0),
        # An unknown name resolves to -1 and so selects the unlabelled signals.
        "unknown name": (lab._mask("nothing"), random_labels == -1),
    }
    for what, (mask, expected) in cases.items():
        assert mask.dtype == np.uint8, what
        assert mask.flags.c_contiguous and mask.flags.writeable, what
        np.testing.assert_array_equal(mask, expected.astype(np.uint8), err_msg=what)
        assert not np.shares_memory(mask, lab.labels), what
    np.testing.assert_array_equal(lab.labels, before)


def test_small_masks():
    lab = VEKLabels([0, -1, 0])
    assert lab._healthy_mask().tolist() == [1, 0, 1]
    assert lab._labeled_mask().tolist() == [1, 0, 1]
    assert lab._unlabeled_mask().tolist() == [0, 1, 0]
    assert lab._mask("nothing").tolist() == [0, 1, 0]
    empty = VEKLabels()
    for mask in (empty._healthy_mask(), empty._mask(0), empty._mask("a")):
        assert mask.dtype == np.uint8 and mask.shape == (0,)


@pytest.mark.parametrize("call", [lambda l: l._mask(128), lambda l: l._mask(1.0), lambda l: l._mask(value=1)])
def test_mask_argument_mismatch(call):
    with pytest.raises(TypeError, match=mismatch("_mask")):
        call(VEKLabels([0, 1]))


@pytest.mark.parametrize(
    "positive, expected",
    [
        (1, [0, 1, 0, -1, 0]),
        (0, [1, 0, 0, -1, 1]),
        (-1, [0, 0, 0, 1, 0]),
        (5, [0, 0, 0, -1, 0]),
        ("A", [0, 1, 0, -1, 0]),
        ("healthy", [1, 0, 0, -1, 1]),
        ("Unlabeled", [0, 0, 0, 1, 0]),
        ("label2", [0, 0, 1, -1, 0]),
        ("no such name", [0, 0, 0, -1, 0]),  # marks nothing, not the unlabelled
        ("", [0, 0, 0, -1, 0]),
        (True, [0, 1, 0, -1, 0]),
        (np.int64(2), [0, 0, 1, -1, 0]),
    ],
)
def test_to_binary(positive, expected):
    lab = VEKLabels([0, 1, 2, -1, 0], ["healthy", "a"])
    out = lab.to_binary(positive)
    assert out.dtype == np.int8
    assert out.tolist() == expected
    assert lab.labels.tolist() == [0, 1, 2, -1, 0]
    assert not np.shares_memory(out, lab.labels)


def test_to_binary_against_numpy(random_labels):
    lab = VEKLabels(random_labels, RANDOM_NAMES)
    for positive, value in [(3, 3), ("delam", 3), ("crack", 1), ("LABEL7", 7), (7, 7)]:
        expected = np.where(random_labels == -1, -1, 0).astype(np.int8)
        expected[random_labels == value] = 1
        np.testing.assert_array_equal(lab.to_binary(positive_label=positive), expected)


@pytest.mark.parametrize("positive", [300, -129, 1.0, None])
def test_to_binary_argument_mismatch(positive):
    with pytest.raises(TypeError, match=mismatch("to_binary")):
        VEKLabels([0, 1]).to_binary(positive)


# --------------------------------------------------------------------------
# class counts and one-hot


def test_class_distribution_against_numpy(random_labels):
    lab = VEKLabels(random_labels, RANDOM_NAMES)
    values, counts = np.unique(random_labels, return_counts=True)
    names = {-1: "unlabeled", 0: "healthy", 2: "void", 3: "Delam", 7: "label7"}
    expected = {names[int(v)]: int(c) for v, c in zip(values, counts)}
    dist = lab.class_distribution()
    assert dist == expected
    # Ordered byte-wise by name: capitals first.
    assert list(dist) == sorted(expected)
    assert list(dist) == ["Delam", "healthy", "label7", "unlabeled", "void"]
    assert all(type(c) is int for c in dist.values())


@pytest.mark.parametrize(
    "labels, names, expected",
    [
        ([1, -1, 1], ["healthy", "a"], {"a": 2, "unlabeled": 1}),
        ([-1], [], {"unlabeled": 1}),
        # Values sharing a name (sets that fail the integrity check) are summed.
        ([1, 2, 2, 0], ["healthy", "a", "a"], {"a": 3, "healthy": 1}),
        ([1, -1, -1], ["healthy", "unlabeled"], {"unlabeled": 3}),
        ([1, 0], ["healthy", "healthy"], {"healthy": 2}),
        ([-2, -3, -2, 0], [], {"N/A": 3, "healthy": 1}),
    ],
)
def test_class_distribution(labels, names, expected):
    lab = VEKLabels(labels, names)
    dist = lab.class_distribution()
    assert dist == expected
    assert list(dist) == sorted(dist)


def test_class_distribution_of_empty_set():
    assert VEKLabels().class_distribution() == {}


def test_one_hot_against_numpy(random_labels):
    lab = VEKLabels(random_labels, RANDOM_NAMES)
    lab.clean_labels()
    compact = lab.labels.copy()
    k = lab.num_classes
    onehot = lab.to_one_hot()
    assert onehot.dtype == np.float32
    assert onehot.shape == (compact.size, k)
    assert onehot.flags.c_contiguous
    expected = np.eye(k, dtype=np.float32)[np.clip(compact, 0, None)]
    expected[compact == -1] = 0
    np.testing.assert_array_equal(onehot, expected)
    np.testing.assert_array_equal(lab.labels, compact)


@pytest.mark.parametrize(
    "labels, expected",
    [
        # Columns are values, not ranks: 5 has no column among two classes.
        ([0, 5], [[1, 0], [0, 0]]),
        ([1, 0, -1], [[0, 1], [1, 0], [0, 0]]),
        ([1, 2], [[0, 1], [0, 0]]),
        ([-1, -1], [[0], [0]]),
        ([-3, -1], [[0], [0]]),  # invalid values are no classes
        ([-3, 0], [[0], [1]]),
    ],
)
def test_one_hot(labels, expected):
    onehot = VEKLabels(labels).to_one_hot()
    assert onehot.dtype == np.float32
    assert onehot.tolist() == expected


def test_one_hot_of_empty_set():
    onehot = VEKLabels().to_one_hot()
    assert onehot.dtype == np.float32 and onehot.shape == (0, 1)


# --------------------------------------------------------------------------
# dictionary form


def test_dict_round_trip(random_labels):
    for lab in (
        VEKLabels(random_labels, RANDOM_NAMES),
        VEKLabels([3, -2, 0]),
        VEKLabels([0], ["HEALTHY", "a", "a"]),
        VEKLabels.create_unlabeled(2),
    ):
        d = lab.to_dict()
        assert list(d) == ["labels", "label_names"]
        assert type(d["labels"]) is list and all(type(v) is int for v in d["labels"])
        assert d["labels"] == lab.labels.tolist()
        assert d["label_names"] == lab.label_names
        assert state(VEKLabels.from_dict(d)) == state(lab)


def test_to_dict_is_a_copy(abc):
    d = abc.to_dict()
    d["labels"][0] = 2
    d["label_names"].append("c")
    assert state(abc) == ([0, 1, 2], ["healthy", "a", "b"])


@pytest.mark.parametrize(
    "data, labels, names",
    [
        ({"labels": [1]}, [1], ["healthy"]),
        ({"labels": [1], "label_names": ("x", "a")}, [1], ["healthy"]),  # tuple ignored
        ({"labels": [1], "label_names": []}, [1], []),
        ({"labels": [1, -1], "label_names": ["healthy", "a"], "extra": 1}, [1, -1], ["healthy", "a"]),
    ],
)
def test_from_dict(data, labels, names):
    lab = VEKLabels.from_dict(data=data)
    assert state(lab) == (labels, names)


@pytest.mark.parametrize(
    "data",
    [
        [("labels", [1])],
        None,
        {"labels": [1.5]},
        {"labels": [300]},
        {"labels": ["1"]},
        {"labels": [1], "label_names": [1]},
    ],
)
def test_from_dict_conversion_failures(data):
    with pytest.raises(RuntimeError, match=re.escape("std::bad_cast")):
        VEKLabels.from_dict(data)


# --------------------------------------------------------------------------
# Python surface


@pytest.mark.parametrize(
    "member, text",
    [
        ("__init__", "__init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                     "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
        ("relabel", "relabel(self, mapping: dict[int | str, int | str]) -> None"),
        ("to_binary", "to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
        ("to_one_hot", "to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
        ("to_dict", "to_dict(self) -> dict[str, object]"),
        ("from_dict", "from_dict(data: dict[str, object]) -> VEKLabels"),
        ("__init__", "Create labels from an array of int8 class ids and an optional list of label names."),
        ("name_to_value", "Resolve a label name (case-insensitive) to its integer label value."),
        ("clean_labels", "Compact the label space in place so label values are consecutive integers "
                         "starting from 0."),
        ("merge", "Merge ``other`` into this object by label name (case-insensitive); labels sharing a "
                  "name keep the same value in the result."),
        ("take", "Return the labels at the given scan indices."),
        ("labels", "The per-scan label values as an int8 array."),
        ("num_classes", "Number of distinct labeled classes (excludes unlabeled)."),
    ],
)
def test_signatures_and_docstrings(member, text):
    assert text in getattr(VEKLabels, member).__doc__


def test_class_surface():
    assert VEKLabels.__doc__.startswith(
        "Per-scan class labels (int8; -1 = unlabeled) together with their names."
    )
    # The constants are documented on the class but deliberately not defined there.
    for name in ("LABEL_UNLABELED", "LABEL_NAME_UNLABELED", "LABEL_HEALTHY", "LABEL_NAME_HEALTHY"):
        assert not hasattr(VEKLabels, name)
    assert "Merge a list of label objects into a single one." in merge_labels.__doc__
    assert not hasattr(VEKLabels, "merge_labels")
