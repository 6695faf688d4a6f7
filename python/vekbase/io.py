"""Scan and dataset files: opening, writing, converting and describing them.

Every function takes ``str`` or ``os.PathLike`` paths and raises
``FileNotFoundError``, ``IsADirectoryError`` or ``PermissionError`` (naming the
path) for those causes; a file that is not of the expected kind, or is damaged,
raises the module's own ``ValueError`` or ``RuntimeError`` naming it.
"""

from __future__ import annotations

from typing import Any, Sequence, cast

import numpy as np
import numpy.typing as npt

from ._errors import StrPath, readable, writable
from ._vekbase import VEKHeader, VEKLabels
from ._vekbase import io as _io
from .dataset import Dataset
from .header import Header
from .labels import LabelsLike, native_labels
from .pooling import convert
from .scan import checked_parts, open_scan

__all__ = ["open_scan", "write_scan", "write_labels", "load_dataset", "convert", "dataset_info"]


def write_scan(path: StrPath, data: npt.ArrayLike, header: Header | VEKHeader, labels: LabelsLike | None = None,
               starts: Sequence[int] | npt.NDArray[np.integer[Any]] | None = None) -> None:
    """Write signals, header, labels and start indices to a .h5vek file without
    building a scan first (the checks of :meth:`vekbase.Scan.from_array` apply).

    An existing file is replaced only once the new one is complete.
    """
    signals, h, veklabels = checked_parts(data, header, labels, starts)
    if veklabels is None:
        veklabels = VEKLabels.create_unlabeled(signals.shape[0])
    # The module writes straight from the caller's samples (no copy of the matrix).
    _io.write_h5vek(writable(path), np.ascontiguousarray(signals), h, veklabels, cast(Any, starts))


def write_labels(path: StrPath, labels: LabelsLike, output: StrPath | None = None) -> bool:
    """Write new labels into the scan file ``path``, or into a new file ``output``
    that is ``path`` with these labels.

    The file is replaced only once the new one is complete.  Header, samples and
    start indices stay as they are; the samples are copied chunk by chunk as
    stored, without decompressing them, when the file has the layout this library
    writes (so saving the labels of a large scan takes about as long as copying
    it), and are rewritten otherwise.

    Parameters
    ----------
    path : str or os.PathLike
        The scan file.
    labels : Labels or array_like of int
        One class value per signal (-1 unlabeled, 0 healthy) with the class names.
    output : str or os.PathLike, optional
        Where to write; the default replaces ``path``.

    Returns
    -------
    bool
        True when the samples were copied as stored.

    Raises
    ------
    ValueError
        When the labels do not hold one valid value per signal of the file.
    """
    target = writable(output if output is not None else path)
    return _io.write_h5vek_labels(readable(path), target, native_labels(labels))


def load_dataset(path: StrPath) -> Dataset:
    """Read a .h5vekd dataset file with its stored split (see :meth:`Dataset.load`)."""
    return Dataset.load(path)


def dataset_info(path: StrPath) -> dict[str, Any]:
    """What a .h5vekd file holds, read without its matrices: the shapes of
    ``X``, ``Z`` and ``V``, supervision, label names and class counts, and the
    provenance of its pooled scans."""
    return cast("dict[str, Any]", _io._h5vekd_info(readable(path)))
