"""Scans and dataset files as Zarr v3 stores, written chunk by chunk, and scans
read back from them.

A scan's store holds the arrays of its xarray Dataset (see
:mod:`vekbase.arrays`) under the same names and dimension names:
``signals (y, x, t)`` int8, ``labels (y, x)`` with the class names in its
attributes, ``starts (y, x)`` where the scan has start indices, and the
coordinates ``y``, ``x`` (mm) and ``t`` (ns); the header is the root group's
attributes.  A dataset file's store holds ``X (signal, sample)``, ``Z``,
``V``, ``labels`` and the provenance and split variables of its Dataset.  So
``xarray.open_zarr(store)`` gives what ``xarray.open_dataset(file,
engine="vekbase")`` gives, and zarr-python reads every array directly.

Signals are chunked along the signals (whole A-scans, about 1 MiB a chunk as
in the scan file), compressed with Zstandard, and grouped into shards of
:data:`SHARD_CHUNKS` chunks when the array holds more than that, so a large
scan is a few hundred objects, not a hundred thousand.  Writing reads the
source one shard at a time through the library's partial reader: memory is a
few shards whatever the file's size.

This module imports zarr (the ``zarr`` extra).
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import tempfile
import warnings
from collections.abc import Callable, Iterator, Mapping
from typing import Any, cast

import numpy as np
import numpy.typing as npt
import zarr
from zarr.codecs import BloscCodec, ZstdCodec

from . import labelled
from ._errors import StrPath, fspath, readable
from .io import RowReader, dataset_info
from .labels import Labels
from .scan import Scan

__all__ = ["export_zarr", "read_zarr", "CHUNK_BYTES", "SHARD_CHUNKS"]

#: About the bytes of signals in one chunk: as a scan file's chunks hold.
CHUNK_BYTES = 1 << 20
#: Chunks in one shard; an array of more chunks than this is sharded.
SHARD_CHUNKS = 32
# Zstandard's default level: as small as deflate's level 3 and several times faster.
ZSTD_LEVEL = 3

#: A progress callback: (signals written, signals in all).
Progress = Callable[[int, int], None]


def _compressor(dtype: np.dtype[Any]) -> Any:
    if dtype.itemsize == 1:
        return ZstdCodec(level=ZSTD_LEVEL)
    # Bytes of the same significance side by side: float32 signals of int8
    # samples then compress as well as the samples themselves.
    return BloscCodec(cname="zstd", clevel=ZSTD_LEVEL, shuffle="shuffle", typesize=dtype.itemsize)


def _layout(shape: tuple[int, ...], itemsize: int) -> tuple[tuple[int, ...], tuple[int, ...] | None]:
    """Chunks and shards of an array of signals whose last axis is the samples:
    whole signals, about CHUNK_BYTES of them a chunk (whole grid lines where
    one fits, else runs of one line's columns), SHARD_CHUNKS chunks a shard
    along the first axis when the array holds more."""
    *lead, length = shape
    row = max(1, length * itemsize)  # bytes of one signal
    rows_per_chunk = max(1, CHUNK_BYTES // row)
    if len(lead) == 2 and rows_per_chunk < lead[1]:
        chunk: tuple[int, ...] = (1, rows_per_chunk, max(1, length))
    elif len(lead) == 2:
        chunk = (min(max(1, lead[0]), rows_per_chunk // max(1, lead[1])), max(1, lead[1]), max(1, length))
    else:
        chunk = (min(max(1, lead[0]), rows_per_chunk), max(1, length))
    counts = [-(-n // c) for n, c in zip(shape, chunk)]
    if int(np.prod(counts)) <= SHARD_CHUNKS:
        return chunk, None
    # A shard spans the whole of every axis but the first (the lead axis's
    # chunks may not divide the columns: the last shard reaches past them).
    inner = [c * k for c, k in zip(chunk[1:], counts[1:])]
    per_shard = max(1, SHARD_CHUNKS // int(np.prod(counts[1:])))
    return chunk, (chunk[0] * per_shard, *inner)


def _write_rows(group: Any, name: str, dims: tuple[str, ...], shape: tuple[int, ...], dtype: np.dtype[Any],
                read: Callable[[int, int], npt.NDArray[Any]], attrs: dict[str, Any],
                step: Callable[[int], None]) -> None:
    """An array of signals, written one shard (or chunk) of rows at a time from
    ``read(first_row, stop_row)`` of the flat (rows, samples) matrix."""
    chunk, shard = _layout(shape, dtype.itemsize)
    array = group.create_array(name, shape=shape, dtype=dtype, chunks=chunk, shards=shard,
                               compressors=[_compressor(dtype)], dimension_names=list(dims), fill_value=0,
                               attributes=attrs)
    per_line = int(np.prod(shape[1:-1]))  # signals of one step along the first axis
    lines = (shard or chunk)[0]
    for first in range(0, shape[0], lines):
        stop = min(shape[0], first + lines)
        block = read(first * per_line, stop * per_line)
        array[first:stop] = block.reshape((stop - first, *shape[1:]))
        step((stop - first) * per_line)


def _write_small(group: Any, name: str, dims: tuple[str, ...], values: npt.ArrayLike,
                 attrs: Mapping[str, Any] | None = None) -> None:
    data = np.asarray(values)
    shape = tuple(max(1, n) for n in data.shape)
    array = group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=shape, dimension_names=list(dims),
                               fill_value=0, attributes=_json(dict(attrs or {})))
    if data.size:
        array[...] = data


def _json(attrs: dict[str, Any]) -> dict[str, Any]:
    """Attributes as JSON takes them (NumPy arrays and scalars as lists and numbers)."""
    return {k: v.tolist() if isinstance(v, (np.ndarray, np.generic)) else v for k, v in attrs.items()}


def _coordinates(group: Any, ds_coords: Mapping[str, tuple[str, npt.NDArray[Any], dict[str, Any]]]) -> None:
    for name, (dim, values, attrs) in ds_coords.items():
        _write_small(group, name, (dim,), values, attrs)


# --- scans --------------------------------------------------------------------------------


def _write_scan(group: Any, scan: Scan, read: Callable[[int, int], npt.NDArray[np.int8]],
                step: Callable[[int], None]) -> None:
    header = scan.native.header
    nlines, cols, length = scan.nlines, scan.cols, scan.scanlen
    group.attrs.update(_json(labelled.header_attributes(header)))
    _coordinates(group, labelled.scan_coordinates(header))
    labels = scan.labels
    _write_small(group, "labels", ("y", "x"), labels.values.reshape(nlines, cols),
                 labelled.class_attributes(labels.names))
    starts = scan.starts
    if starts is not None:
        _write_small(group, "starts", ("y", "x"), starts.reshape(nlines, cols), labelled.starts_attributes())
    _write_rows(group, "signals", ("y", "x", "t"), (nlines, cols, length), np.dtype(np.int8), read,
                dict(labelled.SIGNAL_ATTRIBUTES), step)


def read_zarr(store: Any) -> Scan:
    """The scan a store written by :func:`export_zarr` holds, read whole into
    memory: signals, header, labels and start indices as written.

    Parameters
    ----------
    store : str, os.PathLike or zarr store
        The store (a folder ``part.zarr``, or any store zarr-python opens).

    Raises
    ------
    FileNotFoundError
        When there is no store at the path.
    ValueError
        When the store does not hold a scan (its ``signals``, ``labels`` or
        header attributes are missing or do not fit together).
    """
    if isinstance(store, (str, bytes, os.PathLike)):
        path = fspath(store)
        if not os.path.isdir(path):
            raise FileNotFoundError(errno.ENOENT, "No Zarr store", path)
        store = path
    group = zarr.open_group(store, mode="r", zarr_format=3)
    names = set(group.array_keys())
    for name in ("signals", "labels"):
        if name not in names:
            raise ValueError(f"{store}: not a scan's store: no {name!r} array")
    header = labelled.header_from_attributes(dict(group.attrs))
    signals, label_array = (cast("zarr.Array[Any]", group[name]) for name in ("signals", "labels"))
    expected = (header.nlines, header.cols, header.scanlen)
    if signals.shape != expected or signals.dtype != np.int8:
        raise ValueError(f"{store}: the signals are {signals.dtype} of shape {signals.shape}; the header asks for "
                         f"int8 of shape {expected}")
    n = header.nlines * header.cols
    labels = Labels(np.asarray(label_array[...]).reshape(n), labelled.class_names(dict(label_array.attrs)))
    starts = np.asarray(cast("zarr.Array[Any]", group["starts"])[...]).reshape(n) if "starts" in names else None
    data = np.asarray(signals[...]).reshape(n, header.scanlen)
    return Scan.from_array(data, header, labels, starts)


# --- dataset files ------------------------------------------------------------------------


def _write_dataset(group: Any, path: str, step: Callable[[int], None]) -> None:
    from .arrays import open_file  # the provenance and split variables, as the Dataset names them

    with contextlib.closing(open_file(path)) as ds:
        attrs = dict(ds.attrs)
        group.attrs.update(_json(attrs))
        for name, variable in ds.variables.items():
            if name in ("X", "Z", "V"):
                continue
            _write_small(group, str(name), tuple(map(str, variable.dims)), variable.values, variable.attrs)
        coordinates = " ".join(str(c) for c in ds.coords if ds[c].dims == ("signal",))
        for name in ("X", "Z", "V"):
            if name not in ds.variables:
                continue
            reader = RowReader(path, name)
            dims = tuple(map(str, ds[name].dims))
            try:
                _write_rows(group, name, dims, reader.shape, reader.dtype, reader.read,
                            {"coordinates": coordinates} if coordinates else {},
                            step if name == "X" else (lambda _: None))
            finally:
                reader.close()


# --- writing a store in place of another --------------------------------------------------


def _is_store(path: str) -> bool:
    return os.path.isfile(os.path.join(path, "zarr.json"))


@contextlib.contextmanager
def _replacing(target: str) -> Iterator[str]:
    """A hidden temporary folder beside ``target`` to write the store into,
    moved to ``target`` once complete; an older store there is removed only
    then, and nothing but a Zarr store is ever replaced."""
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, f"No such folder to write {target!r} into", folder)
    if os.path.lexists(target) and not (os.path.isdir(target) and _is_store(target)):
        raise FileExistsError(errno.EEXIST, "Exists and is not a Zarr store (it is left alone)", target)
    temporary = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.", suffix=".tmp", dir=folder)
    try:
        yield temporary
        if os.path.lexists(target):
            old = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.", suffix=".old", dir=folder)
            os.rename(target, os.path.join(old, "store"))
            os.rename(temporary, target)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise


def export_zarr(source: Scan | StrPath, store: Any, *, progress: Progress | None = None) -> None:
    """Write a scan or a dataset file as a Zarr v3 store.

    Parameters
    ----------
    source : Scan, str or os.PathLike
        A scan file (.h5vek), a dataset file (.h5vekd) or a scan (a lazy one
        is read from its file, a loaded one from memory).
    store : str, os.PathLike or zarr store
        A folder path (``part.zarr``): the store is written into a hidden
        temporary folder beside it and moved there once complete, replacing
        an older store (but nothing else) at that path.  Any other store
        zarr-python writes to (object stores, memory) is written in place.
    progress : callable, optional
        Called as ``progress(done, total)`` in signals as the signals are
        written.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        When the source is missing, or the store's folder is.
    FileExistsError
        When something other than a Zarr store lies at the store's path.
    ValueError, RuntimeError
        When the source is not a scan or dataset file, or is damaged.
    """
    if isinstance(source, Scan):
        scan: Scan | None = source
        path = None if source.loaded or not source.native.path else source.native.path
        total = len(source)
    else:
        path = readable(source)
        scan = None
        if path.endswith(".h5vekd"):
            total = int(dataset_info(path)["X"][0])
        else:
            scan = Scan.open(path)
            total = len(scan)
    done = 0

    def step(n: int) -> None:
        nonlocal done
        done += n
        if progress is not None:
            progress(done, total)

    def write(target: Any) -> None:
        group = zarr.open_group(target, mode="w", zarr_format=3)
        if scan is None:
            assert path is not None
            _write_dataset(group, path, step)
        elif path is None:
            data = scan.data
            _write_scan(group, scan, lambda a, b: data[a:b], step)
        else:
            with RowReader(path) as reader:
                _write_scan(group, scan, reader.read, step)
        # The metadata of every array in one object: xarray.open_zarr reads
        # it by default (and warns when it is missing).  zarr-python warns that
        # the v3 specification does not name it yet; readers that do not know
        # it read each array's own metadata, which is written as well.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Consolidated metadata", category=UserWarning)
            zarr.consolidate_metadata(target)

    if progress is not None:
        progress(0, total)
    if isinstance(store, (str, bytes, os.PathLike)):
        with _replacing(fspath(store)) as temporary:
            write(temporary)
    else:
        write(store)


def __dir__() -> list[str]:
    return list(__all__)
