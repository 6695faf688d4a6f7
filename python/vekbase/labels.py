"""Per-signal class labels: one int8 value per signal (-1 unlabeled, 0 healthy,
1... further classes) and the names of the classes."""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Union, cast

import numpy as np
import numpy.typing as npt

from ._vekbase import VEKLabels, merge_labels

__all__ = ["Labels", "LabelsLike", "as_int8"]

#: What the package takes as labels: a ``Labels``, a native ``VEKLabels``, or
#: the values alone (unnamed classes).
LabelsLike = Union["Labels", VEKLabels, npt.ArrayLike]


class Labels:
    """Class labels of a set of signals: one int8 value per signal and the class
    names.

    -1 marks an unlabeled signal and 0 a healthy one (always named 'healthy');
    a positive value ``v`` is named ``names[v]``, or 'label<v>' when no name
    is given.  ``scan.labels`` returns labels that refer to the scan's own,
    so changing them changes the scan.

    Parameters
    ----------
    values : array_like of int
        One class value per signal.
    names : sequence of str
        Name of each class value by index; ``names[0]`` is 'healthy'.
    """

    __slots__ = ("_native",)
    _native: VEKLabels

    def __init__(self, values: npt.ArrayLike, names: Sequence[str] = ()) -> None:
        self._native = VEKLabels(as_int8(values, "label values"), list(names))

    @classmethod
    def wrap(cls, native: VEKLabels) -> Labels:
        """The public face of a native label set (no copy: both are the same set)."""
        labels = cls.__new__(cls)
        labels._native = native
        return labels

    @classmethod
    def unlabeled(cls, n: int) -> Labels:
        """``n`` unlabeled signals (every value -1)."""
        return cls.wrap(VEKLabels.create_unlabeled(n))

    @classmethod
    def merged(cls, label_sets: Iterable[Labels | VEKLabels]) -> Labels:
        """One label set holding the given sets one after the other, classes
        matched by name (case-insensitive) and renumbered."""
        return cls.wrap(merge_labels([native_labels(x) for x in label_sets]))

    @property
    def native(self) -> VEKLabels:
        """The native ``VEKLabels`` this object works on."""
        return self._native

    # --- values and names ---------------------------------------------------------------

    @property
    def values(self) -> npt.NDArray[np.int8]:
        """The label values as an int8 array; a view, so writing into it changes the labels."""
        return self._native.labels

    @property
    def names(self) -> list[str]:
        """The class names by value (a new list)."""
        return self._native.label_names

    def __len__(self) -> int:
        return len(self._native)

    def __getitem__(self, index: int) -> int:
        return self._native[index]

    def name_of(self, value: int) -> str:
        """The name of a class value ('unlabeled' for -1)."""
        return self._native.label_name_val(value)

    def value_of(self, name: str) -> int:
        """The class value of a name (case-insensitive); -1 for 'unlabeled' and for unknown names."""
        return self._native.name_to_value(name)

    def has_name(self, name: str) -> bool:
        """Whether ``name`` (case-insensitive) is a class name, 'healthy' and 'unlabeled' included."""
        return self._native.has_name(name)

    @property
    def labeled(self) -> bool:
        """Whether any signal carries a label other than -1."""
        return self._native.is_labeled()

    @property
    def num_classes(self) -> int:
        """Number of distinct classes present, unlabeled excluded."""
        return self._native.num_classes

    @property
    def classes(self) -> list[int]:
        """The distinct class values present, unlabeled (-1) excluded."""
        return self._native.unique_labels

    def counts(self) -> dict[str, int]:
        """Number of signals per class name, unlabeled ones under 'unlabeled'."""
        return self._native.class_distribution()

    # --- conversions ------------------------------------------------------------------------

    def mask(self, label: int | str) -> npt.NDArray[np.uint8]:
        """1 where a signal has the class ``label`` (a value or a name), else 0."""
        return cast("npt.NDArray[np.uint8]", self._native._mask(label))

    def healthy_mask(self) -> npt.NDArray[np.uint8]:
        """1 where a signal is healthy (0), else 0."""
        return cast("npt.NDArray[np.uint8]", self._native._healthy_mask())

    def labeled_mask(self) -> npt.NDArray[np.uint8]:
        """1 where a signal is labeled (not -1), else 0."""
        return cast("npt.NDArray[np.uint8]", self._native._labeled_mask())

    def unlabeled_mask(self) -> npt.NDArray[np.uint8]:
        """1 where a signal is unlabeled (-1), else 0."""
        return cast("npt.NDArray[np.uint8]", self._native._unlabeled_mask())

    def to_binary(self, positive: int | str) -> npt.NDArray[np.int8]:
        """1 for the class ``positive`` (value or name), 0 for every other class, -1 for unlabeled."""
        return self._native.to_binary(positive)

    def to_one_hot(self) -> npt.NDArray[np.float32]:
        """One-hot matrix (n, num_classes) float32; unlabeled rows are all zero."""
        return self._native.to_one_hot()

    def to_dict(self) -> dict[str, Any]:
        """``{'labels': [...], 'label_names': [...]}``."""
        return self._native.to_dict()

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Labels:
        """Labels from the dict of :meth:`to_dict`."""
        return cls.wrap(VEKLabels.from_dict(dict(data)))

    # --- changes --------------------------------------------------------------------------------

    def relabel(self, mapping: Mapping[int | str, int | str]) -> None:
        """Map classes (values or names) to other values or names, in place, then compact."""
        self._native.relabel(dict(mapping))

    def compact(self) -> None:
        """Renumber the classes present as 1, 2, 3... in place (healthy stays 0,
        unlabeled -1); names of absent classes are dropped."""
        self._native.clean_labels()

    def take(self, indices: Sequence[int] | npt.NDArray[np.integer[Any]]) -> Labels:
        """The labels of the given signals, as a new label set."""
        return Labels.wrap(self._native.take(cast("Sequence[int]", indices)))  # arrays convert element by element

    def merge(self, other: Labels | VEKLabels) -> Labels:
        """These labels followed by ``other``'s, classes matched by name."""
        return Labels.wrap(self._native.merge(native_labels(other)))

    def verify(self) -> None:
        """Raise ``ValueError`` when values and names disagree."""
        self._native.verify_integrity()

    def copy(self) -> Labels:
        """An independent copy."""
        return Labels.wrap(self._native.copy())

    def __repr__(self) -> str:
        counts = ", ".join(f"{name} {n}" for name, n in self._native.class_distribution().items())
        return f"Labels({len(self._native)} signals: {counts or 'none'}; names {self._native.label_names})"


def native_labels(labels: LabelsLike) -> VEKLabels:
    """The native label set behind public or native labels, or built from values."""
    if isinstance(labels, Labels):
        return labels.native
    if isinstance(labels, VEKLabels):
        return labels
    return VEKLabels(as_int8(labels, "label values"), [])


def as_int8(values: npt.ArrayLike, what: str) -> npt.NDArray[np.int8]:
    """``values`` as int8 without changing one: the module converts other
    dtypes itself, and would drop fractions of floats without a word."""
    a = np.asarray(values)
    if a.dtype == np.int8:
        return a
    if a.dtype.kind not in "iub":
        raise TypeError(f"{what} are int8, not {a.dtype}: convert them first, for example with "
                        "np.clip(np.rint(x), -128, 127).astype(np.int8)")
    if a.size and (a.min() < -128 or a.max() > 127):
        raise ValueError(f"{what} are int8; these range from {a.min()} to {a.max()}")
    return a.astype(np.int8)
