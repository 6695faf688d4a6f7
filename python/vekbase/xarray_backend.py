"""Scans, dataset files and gate maps as xarray Datasets, and the backend that
opens files with ``xarray.open_dataset(path, engine="vekbase")``.

A scan file opens as a Dataset with the signals ``signals (y, x, t)``, the
labels ``labels (y, x)`` (class names in their attributes), the start indices
``starts (y, x)`` where the file has them, coordinates ``y`` and ``x`` in mm
(cell centres) and ``t`` in ns (the sample clock), and the header as the
Dataset's attributes (see :mod:`vekbase.labelled` for the conventions).  A
dataset file (.h5vekd) opens with ``X (signal, sample)``, ``Z`` and ``V``
where present, ``labels (signal)``, the provenance of each row (``cube``,
``line``, ``col``) and of each pooled scan (``cube_nlines``, ``cube_cols``,
``cube_resolution``, ``scanlen``), and its split (``train_indices``,
``test_indices``, settings in the attributes).

The matrices stay in the file: indexing reads through the library's partial
reader (:class:`vekbase.io.RowReader`), inflating only the chunks that hold
the rows asked for, so ``ds.signals.isel(y=10, x=20).values`` reads one chunk;
``ds.chunk()`` (or ``open_dataset(..., chunks={})``) makes Dask arrays whose
chunks follow the file's.

This module imports xarray; the backend is registered as an entry point of the
package, which names it without importing it.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import labelled
from ._vekbase import VEKHeader
from .io import RowReader, dataset_info
from .scan import Scan, open_scan

if TYPE_CHECKING:
    from .gates import GateMaps

__all__ = ["VekbaseBackendEntrypoint", "open_file", "scan_to_xarray", "maps_to_xarray", "map_to_xarray",
           "xarray_to_scan", "FileMatrix"]

SCAN_EXTENSIONS = (".h5vek",)
DATASET_EXTENSIONS = (".h5vekd",)


class FileMatrix(BackendArray):
    """A file's matrix seen as an array whose last axis is the matrix's
    columns and whose leading axes split its rows: a scan's ``(n_signals,
    scanlen)`` signals as ``(nlines, cols, scanlen)``, a dataset's ``X`` as it
    is.  Reads go through a :class:`vekbase.io.RowReader`, which pickles as its
    path, so Dask tasks holding this array open the file in their worker."""

    def __init__(self, reader: RowReader, shape: tuple[int, ...]):
        rows, cols = reader.shape
        if int(np.prod(shape[:-1])) != rows or shape[-1] != cols:
            raise ValueError(f"{reader.path}: a matrix of {rows} x {cols} cannot be seen as {shape}")
        self.reader = reader
        self.shape = tuple(int(n) for n in shape)
        self.dtype = reader.dtype

    def __getitem__(self, key: indexing.ExplicitIndexer) -> npt.NDArray[Any]:
        return cast("npt.NDArray[Any]", indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._read))

    def _read(self, key: tuple[Any, ...]) -> npt.NDArray[Any]:
        # Each axis's selection as indices (an integer drops its axis at the end).
        picks = [_indices(k, n) for k, n in zip(key, self.shape)]
        lead, samples = picks[:-1], picks[-1]
        shape = tuple(len(p) for p in picks)
        out_shape = tuple(len(p) for p, k in zip(picks, key) if not isinstance(k, (int, np.integer)))
        if 0 in shape:
            return np.empty(out_shape, self.dtype)
        rows = np.ravel_multi_index(np.ix_(*lead), self.shape[:-1]).ravel() if len(lead) > 1 else lead[0]
        c0, c1 = int(samples[0]), int(samples[-1]) + 1
        plain_samples = c1 - c0 == len(samples)  # a run of columns, read as it is
        first, last = int(rows.min()), int(rows.max()) + 1
        if last - first == len(rows) and np.all(np.diff(rows) == 1):
            block = self.reader.read(first, last, cols=(c0, c1))
        elif (last - first) * (c1 - c0) <= len(rows) * self.shape[-1]:
            # The span holding the rows, cut to the columns, is smaller than the rows whole.
            block = self.reader.read(first, last, cols=(c0, c1))[rows - first]
        else:
            block = self.reader.take(rows)[:, c0:c1]
        if not plain_samples:
            block = block[:, samples - c0]
        return cast("npt.NDArray[Any]", block.reshape(shape).reshape(out_shape))


def _indices(key: Any, n: int) -> npt.NDArray[np.int64]:
    if isinstance(key, (int, np.integer)):
        return np.array([int(key) % n if n else 0], np.int64)
    if isinstance(key, slice):
        return np.arange(*key.indices(n), dtype=np.int64)
    picked = np.asarray(key, np.int64)
    return np.where(picked < 0, picked + n, picked)


def _lazy(reader: RowReader, shape: tuple[int, ...]) -> indexing.LazilyIndexedArray:
    return indexing.LazilyIndexedArray(FileMatrix(reader, shape))


def _preferred_chunks(dims: tuple[str, ...], shape: tuple[int, ...], chunk_rows: int) -> dict[str, int]:
    """Dask chunks that hold whole file chunks: whole grid lines where a chunk of
    the file holds at least one, else runs of columns of one line."""
    if len(dims) == 2:
        return {dims[0]: chunk_rows, dims[1]: shape[1]}
    cols = shape[1]
    if chunk_rows >= cols:
        return {dims[0]: chunk_rows // cols, dims[1]: cols, dims[2]: shape[2]}
    return {dims[0]: 1, dims[1]: chunk_rows, dims[2]: shape[2]}


# --- scans --------------------------------------------------------------------------------


def _scan_dataset(header: VEKHeader, labels: npt.NDArray[np.int8], names: list[str],
                  starts: npt.NDArray[np.int32] | None, signals: Any, encoding: dict[str, Any] | None = None
                  ) -> xr.Dataset:
    nlines, cols = header.nlines, header.scanspline
    coords = labelled.scan_coordinates(header)
    variables: dict[str, Any] = {
        "signals": xr.Variable(("y", "x", "t"), signals, dict(labelled.SIGNAL_ATTRIBUTES),
                               encoding or None),
        "labels": (("y", "x"), np.asarray(labels, np.int8).reshape(nlines, cols),
                   labelled.class_attributes(names)),
    }
    if starts is not None:
        variables["starts"] = (("y", "x"), np.asarray(starts, np.int32).reshape(nlines, cols),
                               labelled.starts_attributes())
    return xr.Dataset(variables, coords, labelled.header_attributes(header))


def _scan_file(path: str) -> xr.Dataset:
    scan = open_scan(path)  # header, labels and start indices; the samples stay in the file
    reader = RowReader(path)
    shape = (scan.nlines, scan.cols, scan.scanlen)
    encoding = {"preferred_chunks": _preferred_chunks(("y", "x", "t"), shape, reader.chunk_rows)}
    labels = scan.labels
    ds = _scan_dataset(scan.native.header, labels.values, labels.names, scan.starts, _lazy(reader, shape), encoding)
    ds.set_close(reader.close)
    return ds


def scan_to_xarray(scan: Scan) -> xr.Dataset:
    """:meth:`vekbase.Scan.to_xarray`."""
    native = scan.native
    if not native.loaded and native.path:
        # A lazy scan stays lazy: its file is read as the Dataset is indexed.
        reader = RowReader(native.path)
        shape = (scan.nlines, scan.cols, scan.scanlen)
        signals: Any = _lazy(reader, shape)
        encoding = {"preferred_chunks": _preferred_chunks(("y", "x", "t"), shape, reader.chunk_rows)}
    else:
        signals, encoding = scan.data.reshape(scan.nlines, scan.cols, scan.scanlen), None
    labels = scan.labels
    return _scan_dataset(native.header, labels.values, labels.names, scan.starts, signals, encoding)


def xarray_to_scan(ds: xr.Dataset) -> Scan:
    """The scan a Dataset of :func:`scan_to_xarray`'s layout holds (its signals
    read whole), as written by :func:`vekbase.zarr_store.export_zarr` or
    opened from a scan file.

    Raises
    ------
    ValueError
        When the Dataset lacks the signals, the labels or the header.
    """
    for name in ("signals", "labels"):
        if name not in ds.variables:
            raise ValueError(f"not a scan's Dataset: no {name!r} variable")
    header = labelled.header_from_attributes(ds.attrs)
    signals = ds["signals"].transpose("y", "x", "t").values
    n = signals.shape[0] * signals.shape[1]
    labels = ds["labels"].transpose("y", "x").values.reshape(n)
    from .labels import Labels

    names = labelled.class_names(ds["labels"].attrs)
    starts = ds["starts"].transpose("y", "x").values.reshape(n) if "starts" in ds.variables else None
    return Scan.from_array(signals.reshape(n, signals.shape[2]), header, Labels(labels, names), starts)


# --- dataset files ------------------------------------------------------------------------


def _dataset_file(path: str) -> xr.Dataset:
    from ._vekbase import io as _io

    info = dataset_info(path)
    rows = info["X"][0]
    readers = {"X": RowReader(path, "X")}
    for name in ("Z", "V"):
        if info[name] is not None:
            readers[name] = RowReader(path, name)
    dims = {"X": ("signal", "sample"), "Z": ("signal", "feature"), "V": ("signal", "vector")}
    variables: dict[str, Any] = {}
    for name, reader in readers.items():
        shape = reader.shape
        variables[name] = xr.Variable(dims[name], _lazy(reader, shape), None,
                                      {"preferred_chunks": _preferred_chunks(dims[name], shape, reader.chunk_rows)})
    shapes = np.asarray(info["cube_shapes"], np.int64).reshape(-1, 2)
    per_cube = shapes[:, 0] * shapes[:, 1]
    cube = np.repeat(np.arange(len(shapes), dtype=np.int32), per_cube)
    within = np.arange(rows, dtype=np.int64) - np.repeat(np.cumsum(per_cube) - per_cube, per_cube)
    cols = np.repeat(shapes[:, 1], per_cube)
    coords: dict[str, Any] = {
        "cube": ("signal", cube, {"long_name": "pooled scan of the signal"}),
        "line": ("signal", (within // np.maximum(cols, 1)).astype(np.int32), {"long_name": "grid line in its scan"}),
        "col": ("signal", (within % np.maximum(cols, 1)).astype(np.int32), {"long_name": "grid column in its scan"}),
    }
    variables["cube_nlines"] = ("cube", shapes[:, 0].astype(np.int32), {"long_name": "grid lines of the scan"})
    variables["cube_cols"] = ("cube", shapes[:, 1].astype(np.int32), {"long_name": "grid columns of the scan"})
    variables["cube_resolution"] = ("cube", np.asarray(info["cube_resolutions"], np.float64),
                                    {"units": "um", "long_name": "grid step of the scan"})
    variables["scanlen"] = ("cube", np.asarray(info["scanlens"], np.int32),
                            {"units": "samples", "long_name": "signal length of the scan"})
    attrs: dict[str, Any] = {"unsupervised": int(info["unsupervised"])}
    if not info["unsupervised"]:
        with RowReader(path, "labels") as labels:
            values = labels.read(0, len(labels)).reshape(-1)
        variables["labels"] = ("signal", values, labelled.class_attributes(info["label_names"] or []))
    split = cast("tuple[list[int], list[int], str] | None", _io._h5vekd_split(path))
    if split is not None:
        train, test, settings = split
        variables["train_indices"] = ("train", np.asarray(train, np.int64), {"long_name": "training rows"})
        variables["test_indices"] = ("test", np.asarray(test, np.int64), {"long_name": "test rows"})
        attrs["split_settings"] = settings
    ds = xr.Dataset(variables, coords, attrs)

    def close() -> None:
        for reader in readers.values():
            reader.close()

    ds.set_close(close)
    return ds


# --- gate maps and images -----------------------------------------------------------------


def map_to_xarray(values: npt.ArrayLike, resolution: float = 0.0, name: str = "map",
                  attrs: dict[str, Any] | None = None) -> xr.DataArray:
    """One ``(nlines, cols)`` map or C-scan image as a DataArray with the grid's
    coordinates (``resolution`` in um per grid step; 0: in grid steps)."""
    image = np.asarray(values)
    if image.ndim != 2:
        raise ValueError(f"a map has two axes (nlines, cols), not the shape {image.shape}")
    return xr.DataArray(image, dims=("y", "x"), coords=labelled.grid_coordinates(image.shape[0], image.shape[1], resolution), name=name,
                        attrs=dict(attrs or {}))


def maps_to_xarray(maps: GateMaps) -> xr.Dataset:
    """:meth:`vekbase.GateMaps.to_xarray`."""
    variables = {}
    for key in maps:
        name = labelled.map_name(key)
        variables[name] = map_to_xarray(maps[key], maps.resolution, name, labelled.map_attributes(maps, key))
    if not variables:
        return xr.Dataset(attrs={"resolution": maps.resolution})
    return xr.Dataset(variables, attrs={"resolution": maps.resolution})


# --- the backend --------------------------------------------------------------------------


def _kind(path: str) -> str | None:
    lower = path.lower()
    if lower.endswith(SCAN_EXTENSIONS):
        return "scan"
    # The dataset file's extension is compared as it is, as its reader does.
    if path.endswith(DATASET_EXTENSIONS):
        return "dataset"
    return None


def open_file(path: str | os.PathLike[str], drop_variables: str | Iterable[str] | None = None) -> xr.Dataset:
    """A scan file (.h5vek) or a dataset file (.h5vekd) as a lazy Dataset (what
    ``xarray.open_dataset(path, engine="vekbase")`` returns, without xarray's
    own decoding and chunking options).

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        When the path is missing, a folder, or may not be read.
    ValueError, RuntimeError
        When the file is not a scan or dataset file, or is damaged.
    """
    p = os.fsdecode(os.fspath(path))
    kind = _kind(p)
    if kind is None:
        raise ValueError(f"{p}: not a scan file (.h5vek) or a dataset file (.h5vekd)")
    ds = _scan_file(p) if kind == "scan" else _dataset_file(p)
    if drop_variables is not None:
        ds = ds.drop_vars([drop_variables] if isinstance(drop_variables, str) else list(drop_variables),
                          errors="ignore")
    return ds


class VekbaseBackendEntrypoint(BackendEntrypoint):
    """xarray's backend for scan files (.h5vek) and dataset files (.h5vekd):
    ``xarray.open_dataset(path, engine="vekbase")``."""

    description = "Scanning-acoustic-microscopy scan (.h5vek) and dataset (.h5vekd) files of vekbase"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: str | Iterable[str] | None = None
                     ) -> xr.Dataset:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError(f"the vekbase engine opens files by path, not {type(filename_or_obj).__name__}")
        return open_file(filename_or_obj, drop_variables)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        return _kind(os.fsdecode(os.fspath(filename_or_obj))) is not None

