"""Scans, dataset files and gate maps as other libraries' arrays: xarray
Datasets and DataArrays, and Dask arrays, whose samples stay in the file.

A scan is a Dataset with the signals ``signals (y, x, t)``, the labels
``labels (y, x)`` (class names in their attributes), the start indices
``starts (y, x)`` where the scan has them, coordinates ``y`` and ``x`` in mm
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
``ds.chunk()`` makes Dask arrays whose chunks follow the file's, as do the
Dask arrays of :func:`scan_array`.

xarray and Dask are imported by the functions that use them (the ``xarray``
and ``distributed`` extras), so importing this module imports neither.
``xarray.open_dataset(path, engine="vekbase")`` reaches :func:`open_file`
through :mod:`vekbase.xarray_backend`.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from . import labelled
from ._errors import fspath, readable
from .io import RowReader, dataset_info
from .labels import Labels
from .scan import Scan, open_scan

if TYPE_CHECKING:
    import xarray as xr
    from xarray.core import indexing

    from .gates import GateMaps

__all__ = ["open_file", "file_kind", "scan_to_xarray", "xarray_to_scan", "map_to_xarray", "maps_to_xarray",
           "scan_array", "SCAN_EXTENSIONS", "DATASET_EXTENSIONS"]

#: The extensions of scan files (compared in any case) and of dataset files (compared as they are).
SCAN_EXTENSIONS = (".h5vek",)
DATASET_EXTENSIONS = (".h5vekd",)

# Rows of a Dask chunk of a scan held in memory: as many as a chunk of its file
# holds (signals of at most 1 MiB together).
_CHUNK_BYTES = 1 << 20


# --- a file's matrix read lazily through the partial reader ------------------------------------


@functools.cache
def _file_matrix() -> type:
    # xarray's lazy indexing wants a subclass of its BackendArray: the class is
    # made on first use so that importing this module does not import xarray.
    from xarray.backends import BackendArray
    from xarray.core import indexing

    class FileMatrix(BackendArray):
        """A file's matrix seen as an array whose last axis is the matrix's
        columns and whose leading axes split its rows: a scan's ``(n_signals,
        scanlen)`` signals as ``(nlines, cols, scanlen)``, a dataset's ``X`` as
        it is.  Reads go through a :class:`vekbase.io.RowReader`, which pickles
        as its path, so Dask tasks holding this array open the file in their
        worker."""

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
            return _read_outer(self.reader, self.shape, key)

    # Pickle finds the class by this name, through the module's __getattr__.
    FileMatrix.__qualname__ = "FileMatrix"
    return FileMatrix


def __getattr__(name: str) -> Any:
    # FileMatrix is left out of __all__: a star import would import xarray.
    if name == "FileMatrix":
        return _file_matrix()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _read_outer(reader: RowReader, shape: tuple[int, ...], key: tuple[Any, ...]) -> npt.NDArray[Any]:
    """The block of a matrix seen as ``shape`` that an outer key selects (an
    integer, a slice or indices per axis), read with as few chunks as it spans."""
    # Each axis's selection as indices (an integer drops its axis at the end).
    picks = [_indices(k, n) for k, n in zip(key, shape)]
    lead, samples = picks[:-1], picks[-1]
    picked = tuple(len(p) for p in picks)
    out_shape = tuple(len(p) for p, k in zip(picks, key) if not isinstance(k, (int, np.integer)))
    if 0 in picked:
        return np.empty(out_shape, reader.dtype)
    rows = np.ravel_multi_index(np.ix_(*lead), shape[:-1]).ravel() if len(lead) > 1 else lead[0]
    c0, c1 = int(samples[0]), int(samples[-1]) + 1
    plain_samples = c1 - c0 == len(samples)  # a run of columns, read as it is
    first, last = int(rows.min()), int(rows.max()) + 1
    if last - first == len(rows) and np.all(np.diff(rows) == 1):
        block = reader.read(first, last, cols=(c0, c1))
    elif (last - first) * (c1 - c0) <= len(rows) * shape[-1]:
        # The span holding the rows, cut to the columns, is smaller than the rows whole.
        block = reader.read(first, last, cols=(c0, c1))[rows - first]
    else:
        block = reader.take(rows)[:, c0:c1]
    if not plain_samples:
        block = block[:, samples - c0]
    return cast("npt.NDArray[Any]", block.reshape(picked).reshape(out_shape))


def _indices(key: Any, n: int) -> npt.NDArray[np.int64]:
    if isinstance(key, (int, np.integer)):
        return np.array([int(key) % n if n else 0], np.int64)
    if isinstance(key, slice):
        return np.arange(*key.indices(n), dtype=np.int64)
    picked = np.asarray(key, np.int64)
    return np.where(picked < 0, picked + n, picked)


def _lazy(reader: RowReader, shape: tuple[int, ...]) -> indexing.LazilyIndexedArray:
    from xarray.core import indexing

    return indexing.LazilyIndexedArray(_file_matrix()(reader, shape))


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


def _scan_dataset(scan: Scan) -> tuple[xr.Dataset, RowReader | None]:
    """A scan's Dataset, and the reader its signals are read through (none for
    a scan in memory, whose signals are a view of its samples)."""
    import xarray as xr

    native = scan.native
    shape = (scan.nlines, scan.cols, scan.scanlen)
    reader = None
    if not native.loaded and native.path:
        # A lazy scan stays lazy: its file is read as the Dataset is indexed.
        reader = RowReader(native.path)
        signals: Any = _lazy(reader, shape)
        encoding = {"preferred_chunks": _preferred_chunks(("y", "x", "t"), shape, reader.chunk_rows)}
    else:
        signals, encoding = scan.data.reshape(shape), None
    grid = shape[:2]
    labels = scan.labels
    variables: dict[str, Any] = {
        "signals": xr.Variable(("y", "x", "t"), signals, dict(labelled.SIGNAL_ATTRIBUTES), encoding),
        "labels": (("y", "x"), np.asarray(labels.values, np.int8).reshape(grid),
                   labelled.class_attributes(labels.names)),
    }
    starts = scan.starts
    if starts is not None:
        variables["starts"] = (("y", "x"), np.asarray(starts, np.int32).reshape(grid), labelled.starts_attributes())
    ds = xr.Dataset(variables, labelled.scan_coordinates(native.header), labelled.header_attributes(native.header))
    return ds, reader


def scan_to_xarray(scan: Scan) -> xr.Dataset:
    """:meth:`vekbase.Scan.to_xarray`."""
    return _scan_dataset(scan)[0]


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
    names = labelled.class_names(ds["labels"].attrs)
    starts = ds["starts"].transpose("y", "x").values.reshape(n) if "starts" in ds.variables else None
    return Scan.from_array(signals.reshape(n, signals.shape[2]), header, Labels(labels, names), starts)


def _scan_file(path: str) -> xr.Dataset:
    ds, reader = _scan_dataset(open_scan(path))  # header, labels and start indices; the samples stay in the file
    if reader is not None:
        ds.set_close(reader.close)
    return ds


# --- dataset files ------------------------------------------------------------------------


def _dataset_file(path: str) -> xr.Dataset:
    import xarray as xr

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


def file_kind(path: str) -> str | None:
    """'scan' for a scan file's path (.h5vek), 'dataset' for a dataset file's
    (.h5vekd), None for any other, judged by the extension alone."""
    if path.lower().endswith(SCAN_EXTENSIONS):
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
    kind = file_kind(p)
    if kind is None:
        raise ValueError(f"{p}: not a scan file (.h5vek) or a dataset file (.h5vekd)")
    ds = _scan_file(p) if kind == "scan" else _dataset_file(p)
    if drop_variables is not None:
        ds = ds.drop_vars([drop_variables] if isinstance(drop_variables, str) else list(drop_variables),
                          errors="ignore")
    return ds


# --- gate maps and images -----------------------------------------------------------------


def map_to_xarray(values: npt.ArrayLike, resolution: float = 0.0, name: str = "map",
                  attrs: dict[str, Any] | None = None) -> xr.DataArray:
    """One ``(nlines, cols)`` map or C-scan image as a DataArray with the grid's
    coordinates (``resolution`` in um per grid step; 0: in grid steps)."""
    import xarray as xr

    image = np.asarray(values)
    if image.ndim != 2:
        raise ValueError(f"a map has two axes (nlines, cols), not the shape {image.shape}")
    return xr.DataArray(image, dims=("y", "x"),
                        coords=labelled.grid_coordinates(image.shape[0], image.shape[1], resolution), name=name,
                        attrs=dict(attrs or {}))


def maps_to_xarray(maps: GateMaps) -> xr.Dataset:
    """:meth:`vekbase.GateMaps.to_xarray`."""
    import xarray as xr

    variables = {}
    for key in maps:
        name = labelled.map_name(key)
        variables[name] = map_to_xarray(maps[key], maps.resolution, name, labelled.map_attributes(maps, key))
    return xr.Dataset(variables, attrs={"resolution": maps.resolution})


# --- the signals of one scan as a Dask array ----------------------------------------------


class _FileRows:
    """A file's matrix as ``dask.array.from_array`` reads it: by a pair of
    slices, each read inflating only its chunks.  It pickles as the reader,
    that is as the file's path: a worker opens the file itself, once."""

    def __init__(self, reader: RowReader):
        self.reader = reader
        self.shape = reader.shape
        self.dtype = reader.dtype
        self.ndim = 2

    def __getitem__(self, key: tuple[slice, slice]) -> npt.NDArray[Any]:
        rows, cols = key
        r0, r1, _ = rows.indices(self.shape[0])
        c0, c1, _ = cols.indices(self.shape[1])
        return self.reader.read(r0, max(r0, r1), cols=(c0, max(c0, c1)))


def _row_chunks(rows: int, per_chunk: int) -> tuple[int, ...]:
    full, rest = divmod(rows, per_chunk)
    return (per_chunk,) * full + ((rest,) if rest else ()) or (0,)


def scan_array(source: Scan | str | os.PathLike[str], chunks: int = 1) -> Any:
    """The signals of a scan as a Dask array of shape (n_signals, scanlen), int8
    (:meth:`vekbase.Scan.to_dask`).

    Parameters
    ----------
    source : Scan or str or os.PathLike
        A scan file, or a scan: a lazy one is read from its file, a loaded one
        from its samples in memory (a view, not a copy).
    chunks : int
        Whole chunks of the file in each Dask chunk (1: the file's chunks;
        each chunk holds at most 1 MiB of signals).

    Returns
    -------
    dask.array.Array
        Chunk ``c`` holds the signals of ``chunks`` chunks of the file.  Its
        tasks read through :class:`vekbase.io.RowReader` (the parallel codec,
        not h5py); sent to distributed workers they carry only the file's path
        and open the file there.  Computed, it equals the scan's signals.
    """
    import dask.array as da
    from dask.base import tokenize

    from_array: Callable[..., Any] = da.from_array  # Dask's functions carry no type hints

    if isinstance(chunks, bool) or not isinstance(chunks, int) or chunks < 1:
        raise ValueError(f"chunks counts the file's chunks in each Dask chunk (1 or more), not {chunks!r}")
    if isinstance(source, Scan) and (source.loaded or not source.native.path):
        data = source.data
        per_chunk = chunks * max(1, _CHUNK_BYTES // max(1, data.shape[1]))
        return from_array(data, chunks=(_row_chunks(data.shape[0], per_chunk), (data.shape[1],)))
    path = readable(source.native.path if isinstance(source, Scan) else fspath(source))
    reader = RowReader(path)
    rows, length = reader.shape
    st = os.stat(path)
    # Named by the file's identity and state: a rewritten file is a new array.
    name = "vekbase-signals-" + tokenize(path, st.st_ino, st.st_size, st.st_mtime_ns, chunks)
    return from_array(_FileRows(reader), chunks=(_row_chunks(rows, reader.chunk_rows * chunks), (length,)),
                         name=name, meta=np.empty((0, 0), reader.dtype), asarray=False, fancy=False)


def __dir__() -> list[str]:
    return list(__all__)
