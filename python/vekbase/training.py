"""Rows of a dataset read lazily for training: in batches, shuffled chunk by chunk.

A :class:`TrainingSet` reads the float32 rows of a .h5vekd dataset file, of a
sharded dataset (the manifest :func:`vekbase.distributed.convert_shards`
writes), or of a set of .h5vek scan files read directly: their int8 signals are
padded to the longest and converted to float32 as they are read, with the
labels and supervision the conversion into a dataset file would give them, so
no float32 copy (four times the size of the scans) has to be written first.

Files are stored in compressed chunks of rows.  A random row costs a whole
chunk, so a shuffled epoch here is read chunk-aware: the chunks come in a
random order, a few at a time (the shuffle buffer), and the rows of those
chunks are shuffled among themselves.  Every chunk is inflated once per epoch
and memory stays at the buffer plus one batch.  The same seed gives the same
batches.

Every file is read as one version: its labels, rows and split come from the
version the set opened.  At most ``open_files`` files are kept open (a set of
thousands of files stays within the process's limit of descriptors); a file
closed to make room is opened again when its rows are read, and refused
(:class:`vekbase.FileChangedError`, naming it) if it is no longer that version.
An open file keeps serving the version it opened even when a writer replaces
it meanwhile.

A set pickles as its paths and settings and opens its files again, lazily, in
the process that reads: it can be handed to worker processes started by fork,
spawn or forkserver (as a PyTorch DataLoader does, see ``vekbase.torch``)::

    from vekbase.training import TrainingSet

    rows = TrainingSet("pooled.h5vekd")
    for batch in rows.batches(256, shuffle=True, seed=0):
        fit(batch.X, batch.labels)
"""

from __future__ import annotations

import json
import os
from collections import OrderedDict
from dataclasses import dataclass
from pathlib import PurePath
from typing import Any, Callable, Iterator, NamedTuple, Sequence, Union, cast

import numpy as np
import numpy.typing as npt

from . import pooling
from ._arguments import row_selection
from ._checksum import file_checksum, file_digest
from ._errors import FileChangedError, StrPath, fspath, readable
from ._vekbase import io as _io
from .io import RowReader

__all__ = ["Batch", "TrainingSet", "MANIFEST_FORMAT", "file_checksum"]

#: The ``format`` entry of a shard manifest.
MANIFEST_FORMAT = "vekbase-shards"

IndexArray = npt.NDArray[np.int64]
Allocator = Callable[[tuple[int, int]], npt.NDArray[np.float32]]
Source = Union[StrPath, Sequence[StrPath]]


class Batch(NamedTuple):
    """Rows read together.

    ``X`` holds them as float32 (rows, maxlen); ``labels`` their class values
    (int8, -1 for unlabeled rows and for every row of an unsupervised set);
    ``rows`` their indices in the set; ``Z`` and ``V`` their rows of those
    matrices when they were asked for (else None)."""

    X: npt.NDArray[np.float32]
    labels: npt.NDArray[np.int8]
    rows: IndexArray
    Z: npt.NDArray[np.float32] | None = None
    V: npt.NDArray[np.float32] | None = None


#: Files a set keeps open at most, unless told otherwise.
OPEN_FILES = 64
# Openings of a set whose files are being replaced meanwhile, before it gives up.
OPENING_ATTEMPTS = 3


def _checksum(path: str) -> tuple[str, tuple[int, ...]]:
    """SHA-256 of a file's bytes and the identity of the version they were read from."""
    with open(path, "rb") as f:
        return file_digest(f), _io._file_identity(f.fileno())


@dataclass
class _Part:
    """One file of the set: its rows are rows ``offset`` on of the set, read
    from the version ``identity`` names."""

    path: str
    kind: str  # "dataset" (float32 X of maxlen values) or "scan" (int8 data, padded)
    rows: int
    width: int
    offset: int
    identity: tuple[int, ...]
    chunk_rows: int = 1


def changed(path: str, since: str = "the training set read it") -> FileChangedError:
    return FileChangedError(f"{path} changed since {since} (it was replaced or rewritten): its rows would not "
                            "belong to the labels read with them; open the files again")


def _naming(error: Exception, path: str) -> Exception:
    """`error` as is when its message names `path`, else one of its type (or a
    RuntimeError) whose message does."""
    if path in str(error):
        return error
    if isinstance(error, OSError) and error.errno is not None:
        return type(error)(error.errno, error.strerror, path)
    try:
        return type(error)(f"{path}: {error}")
    except TypeError:
        return RuntimeError(f"{path}: {error}")


class TrainingSet:
    """The rows of a dataset file, a sharded dataset or a set of scan files,
    read a batch at a time.

    Parameters
    ----------
    source : str or os.PathLike, or a sequence of them
        A .h5vekd dataset file, a shard manifest (.json), or one or more
        .h5vek scan files (read directly, padded to the longest signal with
        ``pad_value``).
    pad_value, unsupervised, strict, allow_mixed
        For scan files: the padding and the pooling rules of
        :func:`vekbase.io.convert` (labels merged by class name; a set with an
        unlabeled file is unsupervised unless ``unsupervised=False``, which
        refuses it; files of different sampling rates or time origins are
        refused unless ``allow_mixed``).
    features : sequence of 'Z' and 'V'
        Matrices of a dataset file to read with ``X`` (into :attr:`Batch.Z`
        and :attr:`Batch.V`).
    buffer_chunks : int
        Chunks read and shuffled together by :meth:`batches` (the shuffle
        buffer); more mixes the rows better and costs memory.
    verify : bool
        Check each shard of a manifest against its checksum when the set is
        opened (reads every shard once).
    open_files : int
        Files kept open at most (64 by default): others are opened again when
        their rows are read.
    check : bool or float
        Read each file (each shard of a manifest) whole in a child process
        first (True, or the processor seconds allowed per file): a file the
        HDF5 library would crash or hang on raises
        :class:`vekbase.isolation.Damaged` naming it before anything is read in
        this process (the HDF5 library of Debian 12 cannot survive every crafted
        file: see the README); each file is then read as the version checked.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        A file (or a manifest's shard) missing, a folder, or not readable.
    vekbase.isolation.Damaged
        With ``check``, a file the HDF5 library fails on.
    ValueError, RuntimeError
        A file that is damaged or not of its kind, a manifest whose shard was
        changed or holds rows of another length or count, or scan files that
        may not be pooled (:class:`vekbase.PoolingError`); the message names the
        file.
    FileChangedError
        A file replaced or rewritten while the set opened it, or (when read)
        since (a RuntimeError).
    """

    def __init__(self, source: Source, *, pad_value: float = 0.0, unsupervised: bool | None = None,
                 strict: bool = False, allow_mixed: bool = False, features: Sequence[str] = (),
                 buffer_chunks: int = 8, verify: bool = True, open_files: int = OPEN_FILES,
                 check: pooling.Check = False) -> None:
        if isinstance(source, (str, bytes, os.PathLike)):
            paths = [readable(source)]
        else:
            paths = [readable(p) for p in source]
        if not paths:
            raise ValueError("TrainingSet needs at least one file")
        if int(buffer_chunks) < 1:
            raise ValueError(f"buffer_chunks must be at least 1, not {buffer_chunks}")
        self._buffer_chunks = int(buffer_chunks)
        if int(open_files) < 1:
            raise ValueError(f"open_files must be at least 1, not {open_files}")
        self._open_files = int(open_files)
        self._files: OrderedDict[int, dict[str, RowReader]] = OrderedDict()
        self._files_pid = os.getpid()
        self._features = tuple(features)
        for name in self._features:
            if name not in ("Z", "V"):
                raise ValueError(f"features are 'Z' and 'V', not {name!r}")
        suffixes = {PurePath(p).suffix.lower() for p in paths}
        self._pad_value = float(pad_value)
        self._split: tuple[IndexArray, IndexArray] | None = None
        self._check = check
        if not (suffixes <= {".h5vek"} or (len(paths) == 1 and suffixes <= {".json", ".h5vekd"})):
            raise ValueError("TrainingSet reads one .h5vekd file, one shard manifest (.json) or .h5vek files, "
                             f"not {', '.join(paths)}")
        # Nothing has been read from the set yet: a file replaced while it is
        # opened (a save landing between two of its readings) is opened again,
        # as its new version, a few times before that is given up.
        for attempt in range(OPENING_ATTEMPTS):
            try:
                self._open(paths, suffixes, unsupervised, strict, allow_mixed, verify)
                break
            except FileChangedError:
                self.close()
                if attempt == OPENING_ATTEMPTS - 1:
                    raise
        self._index()

    # --- opening ------------------------------------------------------------------------------

    def _open(self, paths: list[str], suffixes: set[str], unsupervised: bool | None, strict: bool,
              allow_mixed: bool, verify: bool) -> None:
        if suffixes <= {".h5vek"}:
            self._open_scans(paths, unsupervised, strict, allow_mixed)
        elif suffixes == {".json"}:
            self._open_manifest(paths[0], verify)
        else:
            stored = self._open_datasets(paths, None)
            if stored is not None:
                train, test, _ = cast("tuple[Any, Any, str]", stored)
                self._split = (np.asarray(train, np.int64), np.asarray(test, np.int64))

    def _open_datasets(self, paths: list[str], expected: list[dict[str, Any]] | None,
                       versions: list[tuple[int, ...]] | None = None) -> Any:
        """Dataset files (one, or the shards of a manifest, which gives each one's
        rows and the agreed row length, labels and supervision, and the versions
        whose checksums were verified); returns the first file's stored split."""
        checked = pooling.checked_files(paths, self._check)
        self._parts: list[_Part] = []
        labels: list[npt.NDArray[np.int8]] = []
        offset = 0
        names: list[str] | None = None
        unsupervised = False
        split = None
        for k, p in enumerate(paths):
            try:
                # Shapes, labels and split from one opening, the version its rows must come from.
                info = _io._h5vekd_outline(p)
            except (ValueError, RuntimeError) as e:
                raise _naming(e, p) from e
            if versions is not None and tuple(info["identity"]) != versions[k]:
                raise changed(p, "its checksum was verified")
            if checked.get(p) not in (None, tuple(info["identity"])):
                raise changed(p, "it was checked")
            rows, width = (int(v) for v in info["X"])
            if expected is not None:
                want = expected[k]
                if rows != want["rows"] or width != want["maxlen"]:
                    raise ValueError(f"shard {p} holds {rows} rows of {width} values where the manifest says "
                                     f"{want['rows']} rows of {want['maxlen']}")
                if not info["unsupervised"] and list(info["label_names"] or []) != want["label_names"]:
                    raise ValueError(f"shard {p} names its classes {info['label_names']} where the manifest says "
                                     f"{want['label_names']}")
            for f in self._features:
                if info[f] is None or int(info[f][0]) != rows:
                    raise ValueError(f"{p} has no {f!r} matrix of its {rows} rows")
            if k == 0:
                names, unsupervised, split = list(info["label_names"] or []), bool(info["unsupervised"]), info["split"]
            if info["unsupervised"] or info["labels"] is None:
                values = np.full(rows, -1, np.int8)
            else:
                values = np.asarray(info["labels"], np.int8).reshape(rows)
            labels.append(values)
            self._add_part(_Part(p, "dataset", rows, width, offset, tuple(info["identity"])))
            offset += rows
        self._labels = np.concatenate(labels) if labels else np.empty(0, np.int8)
        self._maxlen = self._parts[0].width
        self._label_names = names or []
        self._unsupervised = unsupervised
        return split

    def _open_manifest(self, path: str, verify: bool) -> None:
        try:
            with open(path, encoding="utf-8") as f:
                manifest = json.load(f)
            if manifest.get("format") != MANIFEST_FORMAT:
                raise ValueError(f"not a {MANIFEST_FORMAT} manifest")
            shards = manifest["shards"]
            maxlen = int(manifest["maxlen"])
            label_names = [str(n) for n in manifest["label_names"]]
            unsupervised = bool(manifest["unsupervised"])
            entries = [(str(s["path"]), int(s["rows"]), str(s["sha256"])) for s in shards]
        except (ValueError, KeyError, TypeError) as e:
            raise ValueError(f"{path}: not a readable shard manifest ({e})") from e
        if not entries:
            raise ValueError(f"{path}: the manifest lists no shard")
        folder = os.path.dirname(os.path.abspath(path))
        paths, versions = [], []
        for name, _, checksum in entries:
            shard = readable(os.path.join(folder, name))
            if verify:
                found, version = _checksum(shard)
                if found != checksum:
                    raise ValueError(f"shard {shard} of {path} has changed since the manifest was written "
                                     "(its checksum differs)")
                versions.append(version)
            paths.append(shard)
        self._open_datasets(paths, [{"rows": rows, "maxlen": maxlen, "label_names": label_names}
                                    for _, rows, _ in entries], versions if verify else None)
        self._label_names, self._unsupervised = label_names, unsupervised
        if unsupervised:
            self._labels[:] = -1

    def _open_scans(self, paths: list[str], unsupervised: bool | None, strict: bool, allow_mixed: bool) -> None:
        if self._features:
            raise ValueError("scan files have no 'Z' or 'V' matrix")
        checked = pooling.checked_files(paths, self._check)
        outlines = []
        for p in paths:
            try:
                # Header, labels and version from one opening (the version checked, with check).
                outlines.append(pooling.outline_file(p, checked))
            except (ValueError, RuntimeError) as e:
                raise _naming(e, p) from e
        pooling.check([source for source, _ in outlines], unsupervised, strict, allow_mixed, stacklevel=5)
        merged, self._unsupervised = pooling.pooled_labels([labels for _, labels in outlines], unsupervised)
        self._parts = []
        offset = 0
        for (source, labels), p in zip(outlines, paths):
            part = self._add_part(_Part(p, "scan", 0, 0, offset, cast("tuple[int, ...]", source.version)))
            if part.rows != labels.labels.size:
                raise ValueError(f"the labels of {p} do not count one per signal")
            offset += part.rows
        if merged.labels.size != offset:
            raise ValueError("the labels of " + ", ".join(paths) + " do not count one per signal")
        self._labels = np.full(offset, -1, np.int8) if self._unsupervised else np.array(merged.labels, np.int8)
        self._label_names = [] if self._unsupervised else list(merged.label_names)
        self._maxlen = max(part.width for part in self._parts)

    def _add_part(self, part: _Part) -> _Part:
        """`part` joined to the set, its matrix opened (the version its labels
        came from) to learn its extents and chunks."""
        self._parts.append(part)
        r = self._reader(len(self._parts) - 1, self._matrix(part))
        if part.kind == "scan":
            part.rows, part.width = r.shape
        part.chunk_rows = max(1, r.chunk_rows)
        return part

    def _reader(self, k: int, name: str) -> RowReader:
        """The reader of matrix `name` of part `k`, from the open files (at most
        open_files of them, the least recently read closed first), opened
        anew when needed: only the version the part was opened as."""
        if self._files_pid != os.getpid():
            # A forked process opens files of its own; the parent's stay the parent's.
            self._files, self._files_pid = OrderedDict(), os.getpid()
        readers = self._files.get(k)
        if readers is None:
            while len(self._files) >= self._open_files:
                _, oldest = self._files.popitem(last=False)
                for r in oldest.values():
                    r.close()
            readers = self._files[k] = {}
        else:
            self._files.move_to_end(k)
        r = readers.get(name)
        if r is None:
            part = self._parts[k]
            try:
                r = RowReader(part.path, name)
            except (OSError, ValueError, RuntimeError) as e:
                raise _naming(e, part.path) from e
            if r.identity != part.identity:
                r.close()
                raise changed(part.path)
            readers[name] = r
        return r

    def close(self) -> None:
        """Closes the files held open; a later read opens them again (as the
        versions the set read)."""
        if self._files_pid == os.getpid():
            for readers in self._files.values():
                for r in readers.values():
                    r.close()
        self._files = OrderedDict()

    def _index(self) -> None:
        """The chunk table: chunk g holds rows _chunk_start[g] to _chunk_start[g + 1] - 1."""
        starts, owners, local = [], [], []
        for k, part in enumerate(self._parts):
            first = np.arange(0, part.rows, part.chunk_rows, dtype=np.int64)
            starts.append(first + part.offset)
            owners.append(np.full(first.size, k, np.int64))
            local.append(np.arange(first.size, dtype=np.int64))
        self._chunk_start = np.concatenate(starts + [np.array([len(self._labels)], np.int64)])
        self._chunk_part = np.concatenate(owners)
        self._chunk_local = np.concatenate(local)
        self._part_offsets = np.array([p.offset for p in self._parts] + [len(self._labels)], np.int64)

    @staticmethod
    def _matrix(part: _Part) -> str:
        return "X" if part.kind == "dataset" else "data"

    # --- what the set holds -------------------------------------------------------------------

    def __len__(self) -> int:
        return int(self._labels.size)

    @property
    def shape(self) -> tuple[int, int]:
        """``(rows, maxlen)`` of the float32 rows the set delivers."""
        return len(self), self._maxlen

    @property
    def paths(self) -> list[str]:
        """The files read, in the order of their rows."""
        return [p.path for p in self._parts]

    @property
    def labels(self) -> npt.NDArray[np.int8]:
        """Every row's class value (-1 unlabeled), held in memory (one byte a row)."""
        view = self._labels.view()
        view.flags.writeable = False
        return view

    @property
    def label_names(self) -> list[str]:
        """The class names (empty for an unsupervised set)."""
        return list(self._label_names)

    @property
    def unsupervised(self) -> bool:
        """Whether the rows carry no labels."""
        return self._unsupervised

    @property
    def split(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]] | None:
        """``(train_rows, test_rows)`` stored with a dataset file (see
        :meth:`vekbase.Dataset.split`), or None; give either to
        :meth:`batches` as ``rows``."""
        return None if self._split is None else (self._split[0].copy(), self._split[1].copy())

    @property
    def chunks(self) -> int:
        """Chunks of rows the files are stored in, all files together."""
        return int(self._chunk_part.size)

    def __repr__(self) -> str:
        kind = self._parts[0].kind if len(self._parts) == 1 else f"{len(self._parts)} {self._parts[0].kind} files"
        return (f"<TrainingSet {len(self)} x {self._maxlen} float32 rows of {kind}, {self.chunks} chunks"
                f"{', unsupervised' if self._unsupervised else ''}>")

    def __getstate__(self) -> dict[str, Any]:
        # Open files stay with the process that opened them.
        return {k: getattr(self, k) for k in _STATE}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for k, v in state.items():
            setattr(self, k, v)
        self._files, self._files_pid = OrderedDict(), os.getpid()

    # --- reading ------------------------------------------------------------------------------

    def rows(self, indices: Sequence[int] | npt.NDArray[np.integer[Any]]) -> Batch:
        """The rows ``indices`` in that order (negative ones count from the
        end), or the rows where a boolean mask of one entry per row is True;
        each chunk holding any of them inflated once.

        Raises IndexError, naming the valid range, before anything is read."""
        n = len(self)
        wanted = row_selection(indices, n, "rows()")
        bad = (wanted < -n) | (wanted >= n)
        if bad.any():
            raise IndexError(f"row {int(wanted[bad][0])} outside the {n} rows of the set; indices run from "
                             f"{-n} to {n - 1}")
        wanted = np.where(wanted < 0, wanted + n, wanted)
        X = np.empty((wanted.size, self._maxlen), np.float32)
        feats: dict[str, npt.NDArray[np.float32] | None] = {"Z": None, "V": None}
        owner = np.searchsorted(self._part_offsets, wanted, side="right") - 1
        for k in np.unique(owner):
            at = np.flatnonzero(owner == k)
            part = self._parts[int(k)]
            local = wanted[at] - part.offset
            self._fill(X, at, part, self._reader(int(k), self._matrix(part)).take(local))
            for f in self._features:
                block = self._reader(int(k), f).take(local)
                if feats[f] is None:
                    feats[f] = np.empty((wanted.size, block.shape[1]), np.float32)
                cast(Any, feats[f])[at] = block
        return Batch(X, self._labels[wanted], wanted, feats["Z"], feats["V"])

    def __getitem__(self, index: int | slice | Sequence[int] | npt.NDArray[np.integer[Any]]) -> Batch:
        """``rows[i]`` one row (its ``X`` 1-D, its label a scalar array),
        ``rows[a:b]`` or ``rows[[i, j, ...]]`` rows as :meth:`rows` reads them."""
        if isinstance(index, (int, np.integer)) and not isinstance(index, (bool, np.bool_)):
            b = self.rows([int(index)])
            return Batch(b.X[0], b.labels[0], b.rows[0], None if b.Z is None else b.Z[0],
                         None if b.V is None else b.V[0])
        if isinstance(index, slice):
            return self.rows(np.arange(*index.indices(len(self)), dtype=np.int64))
        return self.rows(index)

    def _fill(self, X: npt.NDArray[np.float32], at: npt.NDArray[np.int64] | slice, part: _Part,
              block: npt.NDArray[Any]) -> None:
        """Rows of `part` into rows `at` of X: padded to maxlen, int8 converted exactly."""
        X[at, :part.width] = block
        if part.width < self._maxlen:
            X[at, part.width:] = self._pad_value

    def batches(self, batch_size: int, shuffle: bool = False, seed: int | None = None, drop_last: bool = False, *,
                epoch: int = 0, rows: Sequence[int] | npt.NDArray[np.integer[Any]] | None = None,
                share: tuple[int, int] = (0, 1), alloc: Allocator | None = None) -> Iterator[Batch]:
        """The rows in batches of ``batch_size`` (the last smaller unless
        ``drop_last``), every row once.

        Without ``shuffle`` the rows come in order.  With it the chunks come in
        a random order, :attr:`buffer_chunks` at a time, and the rows of those
        chunks are shuffled among themselves, so each chunk is read once.  The
        same ``seed`` and ``epoch`` give the same batches; ``seed=None`` draws
        a new order each time.

        ``rows`` limits the epoch to those rows (a training split, say; each
        counted once).  ``share=(i, n)`` gives the ``i``-th of ``n`` disjoint
        shares of the epoch (worker ``i`` of ``n``), a buffer of chunks at a
        time: the shares together hold every row once, each batch comes from
        one share (and ``drop_last`` drops the short last batch of each).

        ``alloc(shape)`` gives the float32 array each batch's ``X`` is
        gathered into (a DataLoader worker gives shared memory, which then
        reaches the main process without another copy).
        """
        size = int(batch_size)
        if size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        index, count = (int(v) for v in share)
        if count < 1 or not 0 <= index < count:
            raise ValueError(f"share must be (i, n) with 0 <= i < n, not {share}")
        selection = None if rows is None else self._selection(rows)
        windows = self._windows(shuffle, seed, epoch, selection)
        return self._stream(windows[index::count], size, drop_last, selection, alloc)

    def batch_rows(self, batch_size: int, shuffle: bool = False, seed: int | None = None, drop_last: bool = False,
                   *, epoch: int = 0, rows: Sequence[int] | npt.NDArray[np.integer[Any]] | None = None,
                   share: tuple[int, int] = (0, 1)) -> Iterator[list[int]]:
        """The row indices of the batches :meth:`batches` would read with the
        same arguments, without reading them (a batch sampler's order)."""
        size = int(batch_size)
        if size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        index, count = (int(v) for v in share)
        selection = None if rows is None else self._selection(rows)
        pending: list[int] = []
        for chunks, window_seed in self._windows(shuffle, seed, epoch, selection)[index::count]:
            window = self._chunk_rows(chunks)
            pending.extend(window[self._order(window, selection, window_seed)].tolist())
            while len(pending) >= size:
                yield pending[:size]
                pending = pending[size:]
        if pending and not drop_last:
            yield pending

    def _selection(self, rows: Sequence[int] | npt.NDArray[np.integer[Any]]) -> IndexArray:
        n = len(self)
        r = np.unique(row_selection(rows, n, "rows"))
        if r.size and (r[0] < 0 or r[-1] >= n):
            raise IndexError(f"row {int(r[0] if r[0] < 0 else r[-1])} outside the {n} rows of the set "
                             f"(0 to {n - 1})")
        return r

    def _windows(self, shuffle: bool, seed: int | None, epoch: int,
                 selection: IndexArray | None) -> list[tuple[IndexArray, int | None]]:
        """The epoch's plan: groups of chunk numbers (ascending), each with the
        seed that shuffles its rows (None in order)."""
        chunks = np.arange(self.chunks, dtype=np.int64)
        if selection is not None:
            chunks = np.unique(np.searchsorted(self._chunk_start, selection, side="right") - 1)
        k = self._buffer_chunks
        if not shuffle:
            return [(chunks[i:i + k], None) for i in range(0, chunks.size, k)]
        rng = np.random.default_rng(None if seed is None else [int(seed), int(epoch)])
        order = rng.permutation(chunks)
        groups = [np.sort(order[i:i + k]) for i in range(0, order.size, k)]
        seeds = rng.integers(0, 2**63 - 1, size=len(groups))
        return [(g, int(s)) for g, s in zip(groups, seeds)]

    def _chunk_rows(self, chunks: IndexArray) -> IndexArray:
        starts, stops = self._chunk_start[chunks], self._chunk_start[chunks + 1]
        if not chunks.size:
            return np.empty(0, np.int64)
        return np.concatenate([np.arange(a, b, dtype=np.int64) for a, b in zip(starts, stops)])

    @staticmethod
    def _order(rows: IndexArray, selection: IndexArray | None, seed: int | None) -> IndexArray:
        """Positions in a window's `rows` of the rows it yields, in their order."""
        keep = np.arange(rows.size) if selection is None else np.flatnonzero(np.isin(rows, selection))
        return keep if seed is None else np.random.default_rng(seed).permutation(keep)

    def _read_window(self, chunks: IndexArray, scratch: list[npt.NDArray[np.float32]]
                     ) -> tuple[npt.NDArray[np.float32], IndexArray, dict[str, Any]]:
        """The rows of `chunks` (ascending): their matrix (in scratch[0], which
        is grown as needed and reused: batches are copies), their row numbers."""
        starts, stops = self._chunk_start[chunks], self._chunk_start[chunks + 1]
        total = int((stops - starts).sum())
        if not scratch or scratch[0].shape[0] < total:
            scratch[:] = [np.empty((total, self._maxlen), np.float32)]  # reused pages: no faults per window
        X = scratch[0][:total]
        rows = self._chunk_rows(chunks)
        feats: dict[str, Any] = {}
        at = 0
        owners = self._chunk_part[chunks]
        for k in np.unique(owners):
            mine = owners == k
            part = self._parts[int(k)]
            n = int((stops[mine] - starts[mine]).sum())
            reader = self._reader(int(k), self._matrix(part))
            local = self._chunk_local[chunks[mine]]
            if part.kind == "dataset":
                reader.read_chunks(local, out=X[at:at + n])
            else:
                self._fill(X, slice(at, at + n), part, reader.read_chunks(local))
            for f in self._features:
                block = self._reader(int(k), f).take(rows[at:at + n] - part.offset)
                feats.setdefault(f, np.empty((total, block.shape[1]), np.float32))[at:at + n] = block
            at += n
        return X, rows, feats

    def _stream(self, windows: list[tuple[IndexArray, int | None]], size: int, drop_last: bool,
                selection: IndexArray | None, alloc: Allocator | None) -> Iterator[Batch]:
        carry: list[Batch] = []
        carried = 0
        scratch: list[npt.NDArray[np.float32]] = []
        for chunks, window_seed in windows:
            X, rows, feats = self._read_window(chunks, scratch)
            keep = self._order(rows, selection, window_seed)
            at = 0
            while at < keep.size:
                take = keep[at:at + size - carried]
                at += take.size
                if carried + take.size < size:
                    carry.append(self._piece(X, rows, feats, take, None))
                    carried += take.size
                    continue
                if carry:
                    yield _joined(carry + [self._piece(X, rows, feats, take, None)], alloc)
                else:
                    yield self._piece(X, rows, feats, take, alloc)
                carry, carried = [], 0
            del X, feats
        if carry and not drop_last:
            yield _joined(carry, alloc)

    def _piece(self, X: npt.NDArray[np.float32], rows: IndexArray, feats: dict[str, Any], take: IndexArray,
               alloc: Allocator | None) -> Batch:
        if alloc is None:
            batch_X = X[take]
        else:
            batch_X = alloc((take.size, X.shape[1]))
            np.take(X, take, axis=0, out=batch_X)
        return Batch(batch_X, self._labels[rows[take]], rows[take], feats["Z"][take] if "Z" in feats else None,
                     feats["V"][take] if "V" in feats else None)


_STATE = ("_buffer_chunks", "_open_files", "_split", "_features", "_pad_value", "_parts", "_labels", "_maxlen",
          "_label_names", "_unsupervised", "_chunk_start", "_chunk_part", "_chunk_local", "_part_offsets")


def _joined(pieces: list[Batch], alloc: Allocator | None) -> Batch:
    def cat(values: list[Any]) -> Any:
        return None if values[0] is None else np.concatenate(values)

    X = [p.X for p in pieces]
    out = None if alloc is None else alloc((sum(len(x) for x in X), X[0].shape[1]))
    return Batch(np.concatenate(X, out=out), *(cat([getattr(p, f) for p in pieces]) for f in Batch._fields[1:]))


def __dir__() -> list[str]:
    return list(__all__)
