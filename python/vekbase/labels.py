"""Per-signal class labels: one int8 value per signal (-1 unlabeled, 0 healthy,
1... further classes) and the names of the classes."""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Union, cast

import numpy as np
import numpy.typing as npt

from . import _arguments as arg
from ._vekbase import VEKLabels, merge_labels

__all__ = ["Labels", "LabelsLike", "as_int8", "labels_for_grid", "checked_names"]

#: What the package takes as labels: a ``Labels``, a native ``VEKLabels``, or
#: the values alone (unnamed classes): one per signal, a painted
#: ``(nlines, cols)`` map of them, or a boolean mask (True: class 1).
LabelsLike = Union["Labels", VEKLabels, npt.ArrayLike]

_HEALTHY, _UNLABELED = "healthy", "unlabeled"


class Labels:
    """Class labels of a set of signals: one int8 value per signal and the class
    names.

    -1 marks an unlabeled signal and 0 a healthy one (always named 'healthy');
    a positive value ``v`` is named ``names[v]``, or 'label<v>' when no name
    is given.  ``scan.labels`` returns labels that refer to the scan's own,
    so changing them changes the scan.

    Parameters
    ----------
    values : array_like of int or bool
        One class value per signal (-1 to 127): a 1-D array, a painted
        ``(nlines, cols)`` map (read line by line, as the signals are
        numbered), or a boolean mask (True is class 1, False healthy).
    names : sequence of str
        Name of each class value by index; ``names[0]`` is 'healthy', since
        class 0 always is.  Every value present must have a name when names
        are given.

    Raises
    ------
    ValueError
        For ``names[0]`` other than 'healthy' (a value 0 meant as another
        class: shift the values by one), values below -1, or names that do
        not cover every value or name a class twice.
    TypeError
        For values that are not integers or booleans, or names that are not
        a list of str.

    Examples
    --------
    >>> labels = Labels([0, 1, 2, 1], names=["healthy", "void", "crack"])
    >>> labels.mask("void")
    array([False,  True, False,  True])
    """

    __slots__ = ("_native",)
    _native: VEKLabels

    def __init__(self, values: npt.ArrayLike, names: Sequence[str] = ()) -> None:
        native = VEKLabels(label_values(values), checked_names(names, "Labels"))
        native.verify_integrity()
        self._native = native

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
        """The name of a class value ('unlabeled' for -1, 'label<v>' for a
        value without a name)."""
        return self._native.label_name_val(_class_value(value, "name_of()"))

    def value_of(self, name: str) -> int:
        """The class value of a name (case-insensitive): -1 for 'unlabeled', 0
        for 'healthy'.

        Raises
        ------
        KeyError
            For a name that is no class of these labels (the message lists them).
        """
        return self._value(name, "value_of()")

    def _value(self, name: str, who: str) -> int:
        arg.text(name, f"{who} name", "a class name")
        value = self._native.name_to_value(name)
        if value == -1 and name.lower() != _UNLABELED:
            raise KeyError(f"{who}: no class is named {name!r}; the classes are {self._known_names()}")
        return value

    def _known_names(self) -> str:
        names = [_HEALTHY] + [self._native.label_name_val(v) for v in self._native.unique_labels if v > 0]
        names += [n for n in self._native.label_names[1:] if n not in names]
        return ", ".join(map(repr, names + [_UNLABELED]))

    def has_name(self, name: str) -> bool:
        """Whether ``name`` (case-insensitive) is a class name, 'healthy' and 'unlabeled' included."""
        return self._native.has_name(arg.text(name, "has_name() name", "a class name"))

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

    # Masks are boolean, so that x[labels.mask("void")] selects the masked rows
    # (a 0/1 integer array would pick rows 0 and 1).

    def mask(self, label: int | str) -> npt.NDArray[np.bool_]:
        """True where a signal has the class ``label`` (a value, or a name
        matched case-insensitively), as a new boolean array.

        Raises
        ------
        KeyError
            For a name that is no class of these labels (the message lists them).
        """
        return _boolean(self._native._mask(self._class(label, "mask()")))

    def _class(self, label: int | str, who: str) -> int:
        if isinstance(label, str):
            return self._value(label, who)
        return _class_value(label, who)

    def healthy_mask(self) -> npt.NDArray[np.bool_]:
        """True where a signal is healthy (0)."""
        return _boolean(self._native._healthy_mask())

    def labeled_mask(self) -> npt.NDArray[np.bool_]:
        """True where a signal is labeled (not -1)."""
        return _boolean(self._native._labeled_mask())

    def unlabeled_mask(self) -> npt.NDArray[np.bool_]:
        """True where a signal is unlabeled (-1)."""
        return _boolean(self._native._unlabeled_mask())

    def to_binary(self, positive: int | str) -> npt.NDArray[np.int8]:
        """1 for the class ``positive`` (value or name), 0 for every other class, -1 for unlabeled.

        Raises
        ------
        KeyError
            For a name that is no class of these labels (the message lists them).
        """
        return self._native.to_binary(self._class(positive, "to_binary()"))

    def to_one_hot(self) -> npt.NDArray[np.float32]:
        """One-hot matrix (n, num_classes) float32; unlabeled rows are all zero."""
        return self._native.to_one_hot()

    def to_dict(self) -> dict[str, Any]:
        """``{'labels': [...], 'label_names': [...]}``."""
        return self._native.to_dict()

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Labels:
        """Labels from the dict of :meth:`to_dict` (checked as the constructor checks them)."""
        if not isinstance(data, Mapping) or "labels" not in data:
            raise TypeError(f"from_dict() takes a dict {{'labels': [...], 'label_names': [...]}}, "
                            f"not {arg.describe(data)}")
        return cls(data["labels"], data.get("label_names", ()))

    # --- changes --------------------------------------------------------------------------------

    def relabel(self, mapping: Mapping[int | str, int | str]) -> None:
        """Map classes (values or names) to other values or names, in place, then compact."""
        self._native.relabel(dict(mapping))

    def compact(self) -> None:
        """Renumber the classes present as 1, 2, 3... in place (healthy stays 0,
        unlabeled -1); names of absent classes are dropped."""
        self._native.clean_labels()

    def take(self, indices: Sequence[int] | npt.NDArray[np.integer[Any]]) -> Labels:
        """The labels of the given signals (indices, or a boolean mask of one
        entry per signal), as a new label set."""
        rows = arg.row_selection(indices, len(self._native), "take() indices")
        return Labels.wrap(self._native.take(cast("Sequence[int]", rows)))  # arrays convert element by element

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
    return VEKLabels(label_values(labels), [])


def labels_for_grid(labels: LabelsLike, shape: tuple[int, int], *, names: Sequence[str] | None = None,
                    who: str = "labels") -> VEKLabels:
    """The native label set for the signals of a grid of ``shape``: labels with
    one value per signal, or values (with ``names``) one per signal or painted
    as a map of that shape.  A map of another shape, such as the transposed
    one, is refused: read line by line it would put the classes on the wrong
    signals."""
    n = shape[0] * shape[1]
    if isinstance(labels, (Labels, VEKLabels)):
        native = native_labels(labels)
    else:
        a = np.asarray(labels)
        if a.ndim == 2 and a.shape != tuple(shape):
            raise ValueError(f"{who} form a map of shape {a.shape} for a grid of {shape[0]} lines x "
                             f"{shape[1]} columns; a map has the grid's shape {tuple(shape)}")
        native = Labels(a, () if names is None else names).native
    if len(native) != n:
        raise ValueError(f"{who} hold {len(native)} values for the {n} signals of the scan ({shape[0]} x "
                         f"{shape[1]}); give one per signal")
    return native


def checked_names(names: Sequence[str], who: str) -> list[str]:
    """Class names as the module takes them, refused where it would rename or
    misread them: a text given for the list, a first name other than
    'healthy' (which the module would rename, printing a line no program can
    catch)."""
    if isinstance(names, (str, bytes)) or not isinstance(names, Iterable):
        raise TypeError(f"{who}: names takes a list of str (one per class value), not {arg.describe(names)}")
    checked = list(names)
    for name in checked:
        arg.text(name, f"{who}: each class name", "a class name")
    if checked and checked[0].lower() != _HEALTHY:
        raise ValueError(f"{who}: class 0 is always 'healthy', so names[0] must be 'healthy', not {checked[0]!r} "
                         f"(names[v] names class value v). Pass names=['healthy', {', '.join(map(repr, checked))}] "
                         f"and number the classes from 1 (for values that start at 0, add 1 to them)")
    if checked:
        checked[0] = _HEALTHY
    return checked


def label_values(values: npt.ArrayLike) -> npt.NDArray[np.int8]:
    """Label values as int8, one per signal: a 1-D array as it is, a 2-D
    ``(nlines, cols)`` map line by line, booleans as 1 (True) and 0."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"label values take integers or booleans, not {arg.describe(values)}")
    a = np.asarray(values)
    if a.ndim > 2:
        raise ValueError(f"label values come one per signal (1-D) or as an (nlines, cols) map, not in shape "
                         f"{a.shape}")
    return as_int8(a.reshape(-1), "label values")


def _class_value(value: object, who: str) -> int:
    v = arg.integer(value, f"{who} class", "a class value or name")
    if not -1 <= v <= 127:
        raise ValueError(f"{who}: class values run from -1 (unlabeled) to 127, not {v}")
    return v


def _boolean(mask: Any) -> npt.NDArray[np.bool_]:
    # The module's masks hold 0 and 1, which are NumPy's bytes of False and True.
    return cast("npt.NDArray[np.bool_]", np.asarray(mask, dtype=np.uint8).view(np.bool_))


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


def __dir__() -> list[str]:
    return list(__all__)
