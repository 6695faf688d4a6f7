"""Checks that run before scans are pooled into one dataset, so that pooling
never goes silently wrong, and the streaming conversion of scan files behind
them.

The module pools whatever it is given by its own rules: one unlabeled scan among
labelled ones makes the whole dataset unsupervised, scans of any sampling rate
or time origin share one matrix, z-gated scans (whose signals start at each
A-scan's first echo) share columns with raw ones, and a file given twice, or
copied, is pooled twice.  The layer looks at the scans first and warns (labels
about to be dropped, z-gated and raw scans mixed, identical signals in
different scans) or refuses (everything else), with the files concerned named.
"""

from __future__ import annotations

import importlib
import os
import warnings
from collections import defaultdict
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import PurePath
from typing import Any, Union, cast

import numpy as np
import numpy.typing as npt

from ._errors import FileChangedError, PoolingError, PoolingWarning, StrPath, readable, writable
from ._vekbase import VEKHeader, VEKLabels, VEKScan, merge_labels
from ._vekbase import io as _io
from ._vekbase import utils as _utils

__all__ = ["Source", "describe", "describe_file", "outline_file", "check", "check_duplicates", "signal_hashes",
           "file_hashes", "pooled_labels", "convert", "ProgressCallback", "Progress", "progress_bars", "Check",
           "checked_files"]

#: Told ``(stage, done, total)`` as a long call proceeds.
ProgressCallback = Callable[[int, int, int], None]
#: ``True`` for tqdm bars (when tqdm is installed), ``False`` for none, or a callback.
Progress = Union[bool, ProgressCallback]


@dataclass(frozen=True)
class Source:
    """What the checks need to know about one scan to be pooled."""

    name: str  # how messages name it: its file, or its place in the list
    header: VEKHeader
    labeled: bool
    identity: object  # equal for two inputs that are the same acquisition
    file: bool = False  # whether `name` is the path of its file
    gated: bool = False  # whether its signals carry start indices (z-gated)
    version: tuple[int, ...] | None = None  # of the file, the version these were read from


def _acquisition(version: Sequence[int]) -> object:
    """What tells two inputs of one acquisition, from a file's version: the same
    file (device, inode and the inode's generation, so that an inode number
    used again by a file written since is another file)."""
    return ("file", *version[:3])


def _file_identity(path: str) -> object:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return _acquisition(_io._file_identity(fd))
    finally:
        os.close(fd)


def describe(index: int, scan: VEKScan, file: str | None) -> Source:
    """The source of a scan in memory; ``file`` is the file whose signals it
    still holds, if any."""
    if file is not None:
        try:
            return Source(file, scan.header, scan.veklabels.is_labeled(), _file_identity(file), file=True,
                          gated=scan.starts is not None)
        except OSError:  # its file has gone since it was read: the scan stands for itself
            pass
    where = f" (read from {scan.path})" if scan.path else ""
    return Source(f"scan {index}{where}", scan.header, scan.veklabels.is_labeled(), ("object", id(scan)),
                  gated=scan.starts is not None)


#: A reader's ``check``: False, True (each file read in a child first, within
#: the default time limit) or the processor seconds allowed per file.
Check = Union[bool, float]


def checked_files(paths: Sequence[str], check: Check) -> dict[str, tuple[int, ...] | None]:
    """With `check`, each of `paths` read whole in a child process first
    (:func:`vekbase.isolation.check_files`): :class:`vekbase.isolation.Damaged`
    for a file the HDF5 library fails on, before anything is read here; returns
    the version of each file checked (None where the check could not tell),
    empty without `check`."""
    if check is False:
        return {}
    from . import isolation

    return isolation.require_undamaged(paths, None if check is True else float(check))


def outline_file(path: str, checked: Mapping[str, tuple[int, ...] | None] | None = None) -> tuple[Source, VEKLabels]:
    """The source of a scan file and its labels, read in one opening without
    its samples (the source's version is that opening's); with `checked`
    (:func:`checked_files`), only the version that was checked."""
    outline, version = _io._read_h5vek_versioned(path, True)  # header and labels; the samples stay on disk
    expected = (checked or {}).get(path)
    if expected is not None and tuple(version) != expected:
        raise FileChangedError(f"{path} changed since it was checked (it was replaced or rewritten): check it again")
    labels = outline.veklabels
    # Copies: the scan's own header and labels would keep the scan, and its open file, alive.
    source = Source(path, outline.header.copy(), labels.is_labeled(), _acquisition(version), file=True,
                    gated=outline.starts is not None, version=tuple(version))
    return source, VEKLabels(labels.labels, labels.label_names)


def describe_file(path: str) -> Source:
    """The source of a scan file, read without its samples."""
    return outline_file(path)[0]


def _listing(groups: dict[Any, list[str]], unit: str) -> str:
    return "; ".join(f"{value:g} {unit}: {', '.join(names)}" for value, names in groups.items())


def check(sources: Sequence[Source], unsupervised: bool | None, strict: bool, allow_mixed: bool,
          stacklevel: int = 2) -> None:
    """Refuse or warn before ``sources`` are pooled.

    Raises
    ------
    PoolingError
        The same acquisition given twice; different sampling rates or time
        origins without ``allow_mixed``; labelled and unlabeled scans mixed
        under ``strict`` (or any unlabeled scan with ``unsupervised=False``).

    Warns
    -----
    PoolingWarning
        Labelled and unlabeled scans mixed: the dataset becomes unsupervised
        and the labels are dropped.  Z-gated scans (with per-signal start
        indices) mixed with raw ones: a column of the pooled matrix then holds
        different times in the two kinds.  Under ``strict`` both are
        ``PoolingError`` instead.
    """
    seen: dict[object, tuple[int, str]] = {}
    for i, s in enumerate(sources):
        if s.identity in seen:
            j, first = seen[s.identity]
            # Files may be named two ways (links, relative paths); a scan in
            # memory is named by its place, so the first name says it all.
            same = f"{first} and {s.name}" if s.name != first and s.file else first
            raise PoolingError(f"the same acquisition is given twice: {same} (inputs {j} and {i}); "
                               "give each one once")
        seen[s.identity] = (i, s.name)

    if not allow_mixed:
        rates: dict[float, list[str]] = defaultdict(list)
        origins: dict[int, list[str]] = defaultdict(list)
        for s in sources:
            rates[s.header.samplerate].append(s.name)
            origins[s.header.tzero].append(s.name)
        if len(rates) > 1:
            raise PoolingError("scans of different sampling rates would share one time base in the pooled matrix: "
                               f"{_listing(rates, 'MHz')}. Bring them to one rate first (Scan.downsample), or pass "
                               "allow_mixed=True to pool them anyway")
        if len(origins) > 1:
            raise PoolingError("scans of different time origins (tzero) would share one time base in the pooled "
                               f"matrix: {_listing(origins, 'ns')}. Cut them to a common window first "
                               "(Scan.time_window), or pass allow_mixed=True to pool them anyway")

    unlabeled = [s.name for s in sources if not s.labeled]
    if unsupervised is False and unlabeled:
        raise PoolingError("unsupervised=False needs labels on every scan, and these have none: "
                           f"{', '.join(unlabeled)}")
    if unsupervised is None and unlabeled and len(unlabeled) < len(sources):
        message = (f"pooling {len(sources) - len(unlabeled)} labelled and {len(unlabeled)} unlabeled scans: the "
                   "dataset is unsupervised and every label is dropped. Unlabeled: "
                   f"{', '.join(unlabeled)}. Label them, or pass unsupervised=True to pool without labels")
        _warn_or_refuse(message, strict, stacklevel + 1)

    gated = [s.name for s in sources if s.gated]
    if gated and len(gated) < len(sources):
        raw = [s.name for s in sources if not s.gated]
        _warn_or_refuse(f"pooling {len(gated)} z-gated and {len(raw)} raw scans: the z-gated signals start at each "
                        "A-scan's first echo (their start indices are not pooled), the raw ones at tzero, so a "
                        f"column of the pooled matrix holds different times in the two. Z-gated: {', '.join(gated)}; "
                        f"raw: {', '.join(raw)}. Z-gate them all alike (Scan.zgate) or pool one kind",
                        strict, stacklevel + 1)


def _warn_or_refuse(message: str, strict: bool, stacklevel: int) -> None:
    if strict:
        raise PoolingError(message)
    warnings.warn(message + " (strict=True refuses instead of warning)", PoolingWarning, stacklevel=stacklevel + 1)


# --- identical signals in different scans ------------------------------------------------

# Rows hashed at once when a file is read for its hashes.
_HASH_ROWS = 8192
# Pairs of scans a message names before it counts the rest.
_LISTED_PAIRS = 5


def signal_hashes(data: npt.NDArray[np.int8]) -> npt.NDArray[np.uint64]:
    """The row hashes of int8 signals, with the constant ones (all samples
    equal, such as silent signals, which match each other in any two scans)
    left out: their hash is replaced by 0 and never counted."""
    hashes = np.zeros(data.shape[0], np.uint64)
    if not data.shape[1]:
        return hashes
    # A block of rows at a time: the hashes take float32 rows (converted
    # exactly), four times the bytes of the signals.
    for start in range(0, data.shape[0], _HASH_ROWS):
        block = data[start:start + _HASH_ROWS]
        hashes[start:start + len(block)] = _utils.row_hashes(cast(Any, block))
        hashes[start:start + len(block)][block.min(axis=1) == block.max(axis=1)] = 0
    return hashes


def file_hashes(path: str) -> npt.NDArray[np.uint64]:
    """:func:`signal_hashes` of a scan file's signals, read a block of rows at a time."""
    reader = _io.RowReader(path, None)
    try:
        out = np.empty(reader.rows, np.uint64)
        for start in range(0, reader.rows, _HASH_ROWS):
            stop = min(start + _HASH_ROWS, reader.rows)
            out[start:stop] = signal_hashes(reader.read(start, stop, 0, None, None))
        return out
    finally:
        reader.close()


def check_duplicates(names: Sequence[str], hashes: Sequence[npt.NDArray[np.uint64]],
                     rows: Callable[[int, npt.NDArray[np.int64]], npt.NDArray[np.int8]], strict: bool,
                     stacklevel: int = 2) -> None:
    """Warn (``PoolingError`` under ``strict``) when scans share identical
    signals: a copied file, or one acquisition exported twice, would put the
    same signals on both sides of any split.  ``hashes[i]`` are the
    :func:`signal_hashes` of scan ``i``; ``rows(i, indices)`` reads signals of
    scan ``i``, to confirm matching hashes by their samples."""
    if len(hashes) < 2:
        return
    owner = np.concatenate([np.full(h.size, i, np.int64) for i, h in enumerate(hashes)])
    local = np.concatenate([np.arange(h.size, dtype=np.int64) for h in hashes])
    flat = np.concatenate(hashes)
    keep = flat != 0
    flat, owner, local = flat[keep], owner[keep], local[keep]
    if not flat.size:  # every signal constant (blank scans): nothing to compare
        return
    order = np.lexsort((owner, flat))
    flat, owner, local = flat[order], owner[order], local[order]
    # Runs of equal hashes that span two scans or more.
    starts = np.flatnonzero(np.r_[True, flat[1:] != flat[:-1]])
    ends = np.r_[starts[1:], flat.size]
    shared = [(a, b) for a, b in zip(starts, ends) if owner[a] != owner[b - 1]]
    if not shared:
        return
    mine: dict[tuple[int, int], set[int]] = defaultdict(set)
    theirs: dict[tuple[int, int], set[int]] = defaultdict(set)
    for first, end in shared:
        members: dict[int, list[int]] = defaultdict(list)
        for k in range(first, end):
            members[int(owner[k])].append(int(local[k]))
        held = sorted(members)
        for x, i in enumerate(held):
            for j in held[x + 1:]:
                mine[(i, j)].update(members[i])
                theirs[(i, j)].update(members[j])
    found: list[tuple[int, int, int, int]] = []  # (i, j, signals of i, signals of j)
    for i, j in sorted(mine):
        ours = np.ascontiguousarray(rows(i, np.array(sorted(mine[(i, j)]), np.int64)))
        others = np.ascontiguousarray(rows(j, np.array(sorted(theirs[(i, j)]), np.int64)))
        # The same bytes, not only the same hash.
        row = np.dtype((np.void, ours.shape[1]))
        a_rows, b_rows = ours.view(row).ravel(), others.view(row).ravel()
        common = np.intersect1d(a_rows, b_rows)
        if common.size:
            found.append((i, j, int(np.isin(a_rows, common).sum()), int(np.isin(b_rows, common).sum())))
    if not found:
        return
    total = [h.size for h in hashes]
    listed = "; ".join(f"{names[i]} ({n_i} of its {total[i]} signals) and {names[j]} ({n_j} of {total[j]})"
                       for i, j, n_i, n_j in found[:_LISTED_PAIRS])
    more = f"; and {len(found) - _LISTED_PAIRS} more pairs of scans" if len(found) > _LISTED_PAIRS else ""
    _warn_or_refuse(f"identical signals in different scans, a copied file or the same acquisition exported twice: "
                    f"{listed}{more}. Pooled, they would fall on both sides of a train/test split; pool each "
                    "acquisition once", strict, stacklevel + 1)


# The rules under another name, for the conversion, whose parameter `check` hides them.
_rules = check


def pooled_labels(labels: Sequence[VEKLabels], unsupervised: bool | None) -> tuple[VEKLabels, bool]:
    """The labels of scans pooled in this order, and whether the pool is
    unsupervised, by the dataset's rules: two or more label sets merged by
    class name, a single one copied; unsupervised as given, or as soon as one
    scan is unlabeled.  (Readers of scan files that never write a dataset
    file pool their labels with this.)"""
    merged = merge_labels(list(labels)) if len(labels) > 1 else VEKLabels(labels[0].labels, labels[0].label_names)
    if unsupervised is None:
        unsupervised = not all(item.is_labeled() for item in labels)
    return merged, bool(unsupervised)


# --- progress ------------------------------------------------------------------------------

_STAGES = {0: "checking files", 1: "pass 1: sizing", 2: "pass 2: writing", 3: "loading scans"}


@contextmanager
def progress_bars(progress: Progress) -> Iterator[ProgressCallback | None]:
    """A callback for ``progress``: tqdm bars per stage when it is True and
    tqdm is installed, the caller's own callback, or None."""
    if callable(progress):
        yield progress
        return
    if not progress:
        yield None
        return
    try:
        tqdm = importlib.import_module("tqdm.auto").tqdm
    except ImportError:  # bars are a convenience: without tqdm the call runs quietly
        yield None
        return
    bars: dict[int, Any] = {}

    def tell(stage: int, done: int, total: int) -> None:
        bar = bars.get(stage)
        if bar is None:
            # The conversion's writing stage counts signals; the others count files or scans.
            bar = bars[stage] = tqdm(total=total, desc=_STAGES.get(stage, f"stage {stage}"),
                                     unit="signal" if stage == 2 else "file")
        bar.update(done - bar.n)
        if done == total:
            bar.close()

    try:
        yield tell
    finally:
        for bar in bars.values():
            bar.close()


# --- the streaming conversion ------------------------------------------------------------------


def convert(paths: Sequence[StrPath], output: StrPath, pad_value: float = 0.0, unsupervised: bool | None = None, *,
            strict: bool = False, allow_mixed: bool = False, progress: Progress = False, check: Check = False,
            _stacklevel: int = 1) -> None:
    """Pool the signals of .h5vek files into a .h5vekd dataset file without
    holding them all in memory.

    The files are checked first, by the rules and with the parameters
    ``pad_value``, ``unsupervised``, ``strict`` and ``allow_mixed`` of
    :meth:`vekbase.Dataset.from_scans` (their signals are read once for their
    row hashes, to find identical signals in different files); then their
    headers and labels are read to size the output and their signals are
    streamed into it in blocks of a few MiB, so memory does not grow with the
    files.  The output keeps each file's sampling rate, time origin and path
    (:meth:`vekbase.Dataset.load` gives them back).  An existing output file
    is replaced only once the new one is complete.  Every file is converted as
    the version its pooling checks read: one replaced or rewritten meanwhile
    raises :class:`vekbase.FileChangedError` naming it, and nothing is written.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The .h5vek files, in the order their signals take in ``X``.
    output : str or os.PathLike
        The dataset file to write (ending in .h5vekd).
    progress : bool or callable
        True shows progress bars (with tqdm, when installed); a callable is
        told ``(stage, done, total)``: stage 0 checks the files and stage 1
        sizes the output (both count files), stage 2 writes it (counting
        signals, told after every block of a few thousand).  Ctrl-C stops the
        conversion within a block and leaves no output.
    check : bool or float
        Read each file whole in a child process first (True, or the processor
        seconds allowed per file): a file the HDF5 library would crash or hang
        on raises :class:`vekbase.isolation.Damaged` naming it, and nothing is
        read in this process (the HDF5 library of Debian 12 cannot survive every
        crafted file: see the README).  Each file is then converted as the
        version that was checked.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError(f"convert() takes a list of scan files, not one path ({paths!r}): pass [path]")
    inputs = [readable(p) for p in paths]
    out = writable(output)
    # The conversion's own checks of the names, made before the files are read
    # for the pooling checks.
    if PurePath(out).suffix != ".h5vekd":
        raise ValueError("Output path must end with .h5vekd")
    for p in inputs:
        if PurePath(p).suffix != ".h5vek":
            raise ValueError(f"Input path must be a .h5vek file: {p}")
    with progress_bars(progress) as tell:
        checked = checked_files(inputs, check)
        sources = []
        if tell:
            tell(0, 0, len(inputs))
        for i, p in enumerate(inputs):
            sources.append(outline_file(p, checked)[0])
            if tell:
                tell(0, i + 1, len(inputs))
        _rules(sources, unsupervised, strict, allow_mixed, stacklevel=_stacklevel + 1)
        hashes = [file_hashes(p) for p in inputs]
        check_duplicates(inputs, hashes, lambda i, r: VEKScan(inputs[i], mmap=True)._take_rows(r), strict,
                         stacklevel=_stacklevel + 1)
        # With the provenance group (each file's sampling rate, time origin and
        # path), from the versions just checked: a file replaced since is
        # refused, not pooled unchecked.
        _io._convert_h5vek_to_h5vekd_versions(inputs, out, pad_value, unsupervised,
                                              [cast(Any, s.version) for s in sources], progress=tell)


def __dir__() -> list[str]:
    return list(__all__)
