"""Scan and dataset files: opening, writing, converting and describing them.

Every function takes ``str`` or ``os.PathLike`` paths and raises
``FileNotFoundError``, ``IsADirectoryError`` or ``PermissionError`` (naming the
path) for those causes; a file that is not of the expected kind, or is damaged,
raises the module's own ``ValueError`` or ``RuntimeError`` naming it.
"""

from __future__ import annotations

import os
from typing import Any, Sequence, cast

import numpy as np
import numpy.typing as npt

from . import _arguments as arg
from ._errors import FileChangedError, StrPath, readable, writable
from ._vekbase import VEKHeader, VEKLabels, VEKScan
from ._vekbase import io as _io
from .dataset import Dataset
from .header import Header
from .labels import Labels, LabelsLike, labels_for_grid, native_labels
from .pooling import convert
from .scan import checked_parts, open_scan

__all__ = ["open_scan", "write_scan", "write_labels", "load_dataset", "convert", "dataset_info", "RowReader",
           "stale_temporaries"]


def write_scan(path: StrPath, data: npt.ArrayLike, header: Header | VEKHeader, labels: LabelsLike | None = None,
               starts: Sequence[int] | npt.NDArray[np.integer[Any]] | None = None) -> None:
    """Write signals, header, labels and start indices to a .h5vek file without
    building a scan first (the checks of :meth:`vekbase.Scan.from_array` apply).

    An existing file is replaced only once the new one is complete.
    """
    signals, h, veklabels, checked_starts = checked_parts(data, header, labels, starts)
    if veklabels is None:
        veklabels = VEKLabels.create_unlabeled(signals.shape[0])
    # The module writes straight from the caller's samples (no copy of the matrix).
    _io.write_h5vek(writable(path), np.ascontiguousarray(signals), h, veklabels, cast(Any, checked_starts))


def write_labels(path: StrPath, labels: LabelsLike, output: StrPath | None = None, *,
                 expected: LabelsLike | None = None) -> bool:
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
        One class value per signal (-1 unlabeled, 0 healthy) with the class
        names, or the values alone: one per signal, a painted ``(nlines,
        cols)`` map of them or a boolean mask.
    output : str or os.PathLike, optional
        Where to write; the default replaces ``path``.
    expected : Labels, optional
        The labels ``path`` held when they were read to be changed: the file is
        written only while it still holds them, so that labels another writer
        saved meanwhile are never overwritten unseen (such writes of one
        folder run one at a time).

    Returns
    -------
    bool
        True when the samples were copied as stored.

    Raises
    ------
    ValueError
        When the labels do not hold one valid value per signal of the file
        (the message gives both counts), or a map of them has another shape
        than the file's grid.
    FileChangedError
        With ``expected``, when ``path`` holds other labels now; nothing is
        written.
    """
    source = readable(path)
    target = writable(output if output is not None else path)
    if isinstance(labels, (Labels, VEKLabels)):
        native = native_labels(labels)  # the module checks their count against the file's signals
    else:
        outline = VEKScan(source, mmap=True)  # the grid from the header; no samples are read
        grid = outline.shape
        del outline
        native = labels_for_grid(labels, grid, who="write_labels(): the labels")
    if expected is None:
        return _io.write_h5vek_labels(source, target, native)
    return _io._write_h5vek_labels_if(source, target, native, native_labels(expected))


def stale_temporaries(folder: StrPath) -> list[str]:
    """The temporaries in ``folder`` that writers stopped midway (killed, or
    their machine powered off) left behind, as paths: hidden
    ``.<name>.<16 hex digits>.tmp`` files no live writer holds.  No reader takes
    them for data and removing them loses nothing; the next write into the
    folder removes them.  (Where the file system has unnamed files, a stopped
    writer leaves none.)"""
    return list(_io._stale_temporaries(os.fsdecode(os.fspath(folder))))


def load_dataset(path: StrPath) -> Dataset:
    """Read a .h5vekd dataset file with its stored split (see :meth:`Dataset.load`)."""
    return Dataset.load(path)


def dataset_info(path: StrPath) -> dict[str, Any]:
    """What a .h5vekd file holds, read without its matrices: the shapes of
    ``X``, ``Z`` and ``V``, supervision, label names and class counts, and the
    provenance of its pooled scans: ``cube_shapes``, ``cube_resolutions`` (um),
    ``scanlens`` and, for files written by this package, ``provenance``
    (``{'samplerate': MHz, 'tzero': ns, 'source': paths}`` per cube; None for
    files without it)."""
    return cast("dict[str, Any]", _io._h5vekd_info(readable(path)))


class RowReader:
    """Rows of a file's matrix, read a few at a time without loading the file:
    the signals of a .h5vek scan file or the pooled matrix of a .h5vekd dataset
    file.

    Each read inflates only the chunks that hold its rows, each once and on
    every core (:mod:`vekbase.threads` sets how many), so drawing random rows
    or whole chunks is fast and memory is the rows read plus a few chunks.  The
    file is opened in the process that reads: a reader pickles as its path,
    matrix name and the version of the file it opened, and opens the file again
    in a worker process (forked, spawned or forkserver), never sharing an open
    HDF5 file with it.  Its rows all come from that one version: a file replaced
    or rewritten since is refused there (:class:`vekbase.FileChangedError`).

    Parameters
    ----------
    path : str or os.PathLike
        A .h5vek file (extension in any case) or a .h5vekd file.
    name : str, optional
        The matrix: of a .h5vek file ``'data'`` (default, int8) or ``'labels'``;
        of a .h5vekd file ``'X'`` (default, float32), ``'Z'``, ``'V'`` or
        ``'labels'`` (int8).  Labels read as one column.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        When the path is missing, a folder, or may not be read.
    ValueError, RuntimeError
        When the file is not of that kind or its matrix is damaged (the message
        names it).
    """

    __slots__ = ("_path", "_name", "_native", "_pid", "_identity")

    def __init__(self, path: StrPath, name: str | None = None) -> None:
        self._path = readable(path)
        self._name = name
        self._native: _io.RowReader | None = None
        self._pid = 0
        self._identity: tuple[int, ...] | None = None
        self._reader()  # the file is checked now, not at the first read

    def _reader(self) -> _io.RowReader:
        if self._native is None or self._pid != os.getpid():
            # In a forked child the parent's open file is left alone: this
            # process opens its own, of the same version.
            native = _io.RowReader(self._path, self._name)
            identity = tuple(native.identity)
            if self._identity is not None and identity != self._identity:
                native.close()
                raise FileChangedError(f"{self._path} changed since this reader opened it (it was replaced or "
                                       "rewritten): open a new reader")
            self._native, self._pid, self._identity = native, os.getpid(), identity
        return self._native

    def __getstate__(self) -> tuple[str, str | None, tuple[int, ...] | None]:
        return self._path, self._name, self._identity

    def __setstate__(self, state: tuple[str, str | None, tuple[int, ...] | None]) -> None:
        self._path, self._name, self._identity = state
        self._native, self._pid = None, 0  # opened where it is first read

    @property
    def identity(self) -> tuple[int, ...]:
        """The version of the file read: (device, inode, generation, size,
        modified_ns, changed_ns) of the file when it was opened."""
        self._reader()
        return cast("tuple[int, ...]", self._identity)

    @property
    def path(self) -> str:
        """The file."""
        return self._path

    @property
    def name(self) -> str:
        """The matrix read: 'data', 'X', 'Z', 'V' or 'labels'."""
        return self._reader().name

    @property
    def shape(self) -> tuple[int, int]:
        """``(rows, values per row)`` of the matrix."""
        r = self._reader()
        return r.rows, r.cols

    def __len__(self) -> int:
        return self._reader().rows

    @property
    def dtype(self) -> np.dtype[Any]:
        """int8 (signals, labels) or float32 (a dataset's matrices)."""
        return self._reader().dtype

    @property
    def chunk_rows(self) -> int:
        """Rows stored and inflated together (a chunk); chunk ``c`` holds rows
        ``c * chunk_rows`` up to the next chunk's (the last may hold fewer)."""
        return self._reader().chunk_rows

    @property
    def chunks(self) -> int:
        """Number of chunks."""
        return self._reader().chunks

    def read(self, start: int, stop: int, *, cols: tuple[int, int] | None = None,
             out: npt.NDArray[Any] | None = None) -> npt.NDArray[Any]:
        """Rows ``start`` to ``stop - 1`` (and values ``cols = (start, stop)``
        of each), into a new array or into ``out``, a C-contiguous array of
        :attr:`dtype` and the result's shape (returned).

        Raises
        ------
        IndexError, ValueError
            A range outside the matrix or reversed (the message gives the
            valid range), or an ``out`` of the wrong dtype or shape.
        """
        c0, c1 = cols if cols is not None else (0, None)
        return self._reader().read(arg.integer(start, "read() start", "a row index"),
                                   arg.integer(stop, "read() stop", "a row index"),
                                   arg.integer(c0, "read() cols", "a column index"),
                                   None if c1 is None else arg.integer(c1, "read() cols", "a column index"), out)

    def take(self, rows: Sequence[int] | npt.NDArray[np.integer[Any]], *,
             out: npt.NDArray[Any] | None = None) -> npt.NDArray[Any]:
        """The rows ``rows`` in that order (repeats allowed, negative ones
        counted from the end), or the rows where a boolean mask of one entry
        per row is True; each chunk holding any of them inflated once; into a
        new array or into ``out``."""
        return self._reader().take(cast(Any, arg.row_selection(rows, len(self), "take() rows")), out)

    def read_chunks(self, chunks: Sequence[int] | npt.NDArray[np.integer[Any]], *,
                    out: npt.NDArray[Any] | None = None) -> npt.NDArray[Any]:
        """The rows of whole chunks, chunk after chunk in the order given, each
        inflated once; into a new array or into ``out``.  The way to read a
        file in a random order at the speed of reading it whole."""
        return self._reader().read_chunks(cast(Any, _indices(chunks, "read_chunks() chunks")), out)

    def chunk_range(self, chunk: int) -> range:
        """The rows of chunk ``chunk`` (negative counts from the end)."""
        n, size, rows = self.chunks, self.chunk_rows, len(self)
        chunk = arg.integer(chunk, "chunk_range() chunk", "a chunk index")
        if not -n <= chunk < n:
            raise IndexError(f"chunk {chunk} outside the {n} chunks of {self.name!r}"
                             + (f"; indices run from -{n} to {n - 1}" if n else ", which has none"))
        chunk %= n
        return range(chunk * size, min(rows, (chunk + 1) * size))

    def __getitem__(self, key: int | slice | Sequence[int] | npt.NDArray[np.integer[Any]]) -> npt.NDArray[Any]:
        """``reader[i]`` one row (1-D), ``reader[a:b]`` a run of rows (any
        step), ``reader[[i, j, ...]]`` rows in that order."""
        if isinstance(key, (int, np.integer)) and not isinstance(key, (bool, np.bool_)):
            row: npt.NDArray[Any] = self._reader().take([int(key)], None)[0]
            return row
        if isinstance(key, slice):
            start, stop, step = key.indices(len(self))
            if step == 1:
                return self._reader().read(start, max(start, stop), 0, None, None)
            return self._reader().take(np.arange(start, stop, step, dtype=np.int64), None)
        return self._reader().take(cast(Any, arg.row_selection(key, len(self), "reader[...]")), None)

    def close(self) -> None:
        """Close the file; a later read opens it again."""
        if self._native is not None and self._pid == os.getpid():
            self._native.close()
        self._native = None

    def __enter__(self) -> RowReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        rows, cols = self.shape
        return (f"<RowReader {rows} x {cols} {self.dtype} {self.name!r} of {self._path!r}, chunks of "
                f"{self.chunk_rows} rows>")


def _indices(values: object, name: str) -> npt.NDArray[np.int64]:
    """Integer indices (booleans are refused here: there is no mask of chunks)."""
    a = np.asarray(values)
    if a.size and a.dtype.kind not in "iu" or isinstance(values, (str, bytes)):
        raise TypeError(f"{name} takes integer indices, not {arg.describe(values)}")
    return a.reshape(-1).astype(np.int64, copy=False)


def __dir__() -> list[str]:
    return list(__all__)
