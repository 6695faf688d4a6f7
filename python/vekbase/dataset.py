"""Signals of many acquisitions pooled into one padded float32 matrix for
machine learning: pooling checks, train/test splits that keep neighbouring
signals together, a leakage check, and files that keep the split.

A :class:`Dataset` holds a native ``VEKDataset``; ``X``, ``Z``, ``V`` and the
label values it hands out are views into it, never copies made here.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, cast

import numpy as np
import numpy.typing as npt

from . import _arguments as arg
from . import pooling
from . import preprocessing as _preprocessing
from ._errors import FileChangedError, StrPath, readable, writable
from ._vekbase import VEKDataset, VEKScan
from ._vekbase import io as _io
from ._vekbase import utils as _utils
from .labels import Labels
from .scan import Scan, as_scan

__all__ = ["Dataset", "LeakageReport", "SplitBy", "PreprocessStrategy"]

SplitBy = Literal["scan", "block", "random"]
PreprocessStrategy = Literal["lp", "bp", "lp_filtfilt", "bp_filtfilt", "normalize", "savgol", "medfilt", "gate",
                             "detrend", "envelope", "moving_average"]

# Where each pooled scan came from, beyond what the module's dataset keeps:
# sampling rates (MHz), time origins (ns, the time of X's first column) and
# source files ('' for a scan built in memory), one entry per cube.
_Provenance = tuple[list[float], list[int], list[str]]

IndexArray = npt.NDArray[np.int64]

# Random group assignments tried by a scan or block split; the one closest to
# the asked test size (and class balance) is kept.
_GROUP_SPLIT_TRIES = 64
# Rows compared at once by the leakage check.
_COMPARE_ROWS = 4096


@dataclass(frozen=True, eq=False)
class LeakageReport:
    """Signals of the test side identical (byte for byte) to a signal of the
    training side.  ``len(report)`` counts them, so ``if report:`` means leakage."""

    test_rows: IndexArray = field(repr=False)
    """Rows of ``X`` on the test side that equal a training row, ascending."""
    train_rows: IndexArray = field(repr=False)
    """For each of ``test_rows``, one training row it equals."""
    num_train: int = 0
    """Rows on the training side."""
    num_test: int = 0
    """Rows on the test side."""

    def __len__(self) -> int:
        return int(self.test_rows.size)

    def __repr__(self) -> str:
        if not len(self):
            return (f"LeakageReport(no test signal equals a training signal; {self.num_test} test, "
                    f"{self.num_train} training signals)")
        return (f"LeakageReport({len(self)} of {self.num_test} test signals equal a training signal, e.g. test row "
                f"{self.test_rows[0]} = training row {self.train_rows[0]})")


def _read_checked(path: str, source: pooling.Source) -> VEKScan:
    """The scan file `path` read whole: the version `source` describes (the
    one the pooling checks looked at), else FileChangedError naming it."""
    native, version = _io._read_h5vek_versioned(path, False)
    if tuple(version) != source.version:
        raise FileChangedError(f"{path} changed since it was checked for pooling (it was replaced or rewritten); "
                               "pool the files again")
    return native


class Dataset:
    """Signals of one or more scans pooled into one float32 matrix ``X``
    (``num_samples x maxlen``, shorter signals padded at the end), with merged
    labels, per-row provenance, optional feature matrices and a train/test split.

    Build one with :meth:`from_scans` or :meth:`from_files`, or :meth:`load` a
    .h5vekd file.

    Parameters
    ----------
    native : VEKDataset
        The native dataset to work on (not copied).
    """

    __slots__ = ("_native", "_split", "_provenance")
    _native: VEKDataset
    # How the current split was drawn (None: every row in training, as built).
    _split: dict[str, Any] | None
    # None for a dataset whose origin is not known (a file written without it).
    _provenance: _Provenance | None

    def __init__(self, native: VEKDataset) -> None:
        if not isinstance(native, VEKDataset):
            raise TypeError(f"expected a VEKDataset; build a dataset with Dataset.from_scans, Dataset.from_files "
                            f"or Dataset.load, not {type(native).__name__}")
        self._native = native
        self._split = None
        self._provenance = None

    # --- making datasets -----------------------------------------------------------------------

    @classmethod
    def from_scans(cls, scans: Sequence[Scan | VEKScan | StrPath], pad_value: float = 0.0,
                   unsupervised: bool | None = None, *, strict: bool = False, allow_mixed: bool = False,
                   progress: pooling.Progress = False, check: pooling.Check = False) -> Dataset:
        """Pool scans (or scan files, which are opened) into a dataset in memory.

        Before anything is pooled the scans are checked:

        - the same acquisition (file or scan) given twice is refused;
        - scans of different sampling rates or time origins (``tzero``) are
          refused unless ``allow_mixed=True``;
        - labelled scans mixed with unlabeled ones make the dataset
          unsupervised and drop every label: a :class:`PoolingWarning` names the
          unlabeled scans, or with ``strict=True`` a :class:`PoolingError`;
        - z-gated scans (with per-signal start indices) mixed with raw ones,
          whose columns would hold different times: a :class:`PoolingWarning`
          naming both kinds (``PoolingError`` with ``strict=True``);
        - identical signals in different scans (a copied file, one acquisition
          exported twice; found by row hashes, constant signals left out): a
          :class:`PoolingWarning` with their counts and the scans' names
          (``PoolingError`` with ``strict=True``).

        The dataset keeps each scan's sampling rate, time origin and file
        (:attr:`cube_samplerates`, :attr:`cube_tzeros`, :attr:`cube_sources`).

        A scan file is read as the version its pooling checks looked at: one
        replaced or rewritten meanwhile raises :class:`vekbase.FileChangedError`.

        Parameters
        ----------
        scans : sequence of Scan, str or os.PathLike
            The scans, in the order their signals take in ``X``.
        pad_value : float
            Value padding shorter signals to the longest.
        unsupervised : bool or None
            True drops the labels, False requires them on every scan, None
            (default) keeps them when every scan is labelled.
        strict : bool
            Refuse instead of warning (labelled and unlabeled scans mixed,
            z-gated and raw scans mixed, identical signals).
        allow_mixed : bool
            Pool scans of different sampling rates or time origins.
        progress : bool or callable
            True shows a progress bar (tqdm, when installed) while the scans
            are read; a callable is told ``(3, done, total)``.
        check : bool or float
            Read each scan file whole in a child process first (True, or the
            processor seconds allowed per file), as :func:`vekbase.io.convert`
            does with ``check``.
        """
        given = list(scans)
        checked = pooling.checked_files([readable(item) for item in given
                                         if isinstance(item, (str, bytes, os.PathLike))], check)
        items: list[Scan | str] = []
        sources = []
        for i, item in enumerate(given):
            # Files are checked from their headers and labels (and closed again,
            # so thousands of them never hold a descriptor each) before any
            # samples are read.
            if isinstance(item, (str, bytes, os.PathLike)):
                path = readable(item)
                items.append(path)
                sources.append(pooling.outline_file(path, checked)[0])
            else:
                scan = as_scan(item)
                items.append(scan)
                sources.append(pooling.describe(i, scan.native, scan._file))
        pooling.check(sources, unsupervised, strict, allow_mixed)
        with pooling.progress_bars(progress) as tell:
            natives: list[VEKScan] = []
            if tell:
                tell(3, 0, len(items))
            for i, item in enumerate(items):
                # Read here, where a bar can follow it; pooling would read it anyway.
                natives.append(_read_checked(item, sources[i]) if isinstance(item, str) else item.load().native)
                if tell:
                    tell(3, i + 1, len(items))
        pooling.check_duplicates([s.name for s in sources], [pooling.signal_hashes(n.data) for n in natives],
                                 lambda i, rows: natives[i].data[rows], strict)
        dataset = cls(VEKDataset(natives, pad_value, unsupervised))
        dataset._provenance = ([n.header.samplerate for n in natives], [n.header.tzero for n in natives],
                               [item if isinstance(item, str) else item._file or item.native.path for item in items])
        return dataset

    @classmethod
    def from_files(cls, paths: Sequence[StrPath], output: StrPath, pad_value: float = 0.0,
                   unsupervised: bool | None = None, *, strict: bool = False, allow_mixed: bool = False,
                   progress: pooling.Progress = False, check: pooling.Check = False) -> Dataset:
        """Pool .h5vek files into the dataset file ``output`` by the streaming
        conversion (one file's signals in memory at a time), then load it.

        The checks and parameters are those of :meth:`from_scans` and
        :func:`vekbase.io.convert`.
        """
        pooling.convert(paths, output, pad_value, unsupervised, strict=strict, allow_mixed=allow_mixed,
                        progress=progress, check=check, _stacklevel=2)
        return cls.load(output)

    @classmethod
    def load(cls, path: StrPath) -> Dataset:
        """Read a .h5vekd dataset file, with the train/test split and the
        provenance (each cube's sampling rate, time origin and source file)
        stored in it."""
        p = readable(path)
        native, settings = _io.read_h5vekd_split(p)
        dataset = cls(native)
        provenance = cast("dict[str, Any] | None", _io._h5vekd_provenance(p))
        if provenance is not None:
            dataset._provenance = (provenance["samplerate"], provenance["tzero"], provenance["source"])
        if settings is not None:
            try:
                parsed = json.loads(settings)
            except ValueError:
                parsed = None
            split = parsed if isinstance(parsed, dict) else {"by": "unknown", "text": settings}
            native.shuffled = split.pop("shuffled", False) is True
            dataset._split = split
        return dataset

    def save(self, path: StrPath) -> None:
        """Write the dataset to a .h5vekd file, with its train/test split and
        its provenance (kept in groups ``split`` and ``provenance`` that plain
        readers of the layout ignore).  An existing file is replaced only once
        the new one is complete."""
        p = writable(path)
        settings = None
        if not (self._split is None and not self._native.test_indices.size and not self._native.shuffled and
                np.array_equal(self._native.train_indices, np.arange(self._native.num_samples))):
            # Not the split a file without one loads with.
            settings = json.dumps(dict(self._split or {"by": "manual"}, shuffled=self._native.shuffled),
                                  sort_keys=True)
        _io._write_h5vekd(p, self._native, settings, self._provenance)

    @property
    def native(self) -> VEKDataset:
        """The native ``VEKDataset`` this object works on."""
        return self._native

    def copy(self) -> Dataset:
        """An independent copy, split included."""
        copy = Dataset(self._native.copy())
        copy._split = dict(self._split) if self._split is not None else None
        copy._provenance = _copied(self._provenance)
        return copy

    # --- the pooled matrix -------------------------------------------------------------------------

    @property
    def X(self) -> npt.NDArray[np.float32]:
        """The signals, (num_samples, maxlen) float32; a view, so writing into it changes the dataset."""
        return self._native.X

    def __len__(self) -> int:
        return self._native.num_samples

    @property
    def num_samples(self) -> int:
        """Number of signals (rows of ``X``)."""
        return self._native.num_samples

    @property
    def maxlen(self) -> int:
        """Padded signal length (columns of ``X``)."""
        return self._native.maxlen

    @property
    def pad_value(self) -> float:
        """Value that pads shorter signals."""
        return self._native.pad_value

    def preprocess(self, strategy: PreprocessStrategy, *, cutoff: float = 0.0, cutoff_low: float = 0.0,
                   cutoff_high: float = 0.0, fs: float | None = None, mode: str = "minmax", window_length: int = 5,
                   polyorder: int = 2, kernel_size: int = 3, start: int = 0, end: int = 0,
                   window: int = 5) -> Dataset:
        """Apply one preprocessing strategy to ``X`` in place; returns the dataset.

        The strategies are the functions of :mod:`vekbase.preprocessing` by
        name, applied to the whole matrix: 'lp' and 'lp_filtfilt'
        (``cutoff``), 'bp' and 'bp_filtfilt' (``cutoff_low``,
        ``cutoff_high``), 'normalize' (``mode`` 'max', 'zscore' or 'minmax'),
        'savgol' (``window_length``, ``polyorder``), 'medfilt'
        (``kernel_size``), 'gate' (samples ``start`` to ``end``, which changes
        ``maxlen`` and moves :attr:`cube_tzeros` to the first kept sample),
        'detrend', 'envelope' or 'moving_average' (``window``).

        Frequencies are in Hz: the cutoffs and ``fs``, which is taken from the
        pooled scans' sampling rate (``samplerate * 1e6``) when not given.  The
        '_filtfilt' filters are zero phase (echoes keep their times); 'lp' and
        'bp' are causal and delay them.

        Raises
        ------
        ValueError
            For an unknown strategy (the message lists them), or no ``fs``
            where the dataset does not know one rate of its scans.
        """
        call, used = _preprocessing.strategy(strategy, dict(
            cutoff=cutoff, cutoff_low=cutoff_low, cutoff_high=cutoff_high, fs=fs, mode=mode,
            window_length=window_length, polyorder=polyorder, kernel_size=kernel_size, start=start, end=end,
            window=window), self._sampling_rate_hz)
        if strategy.endswith("_filtfilt"):
            self._native.X[...] = call(self._native.X)
        else:
            self._native._preprocess(strategy, **used)
        if strategy == "gate" and self._provenance is not None:
            rates, tzeros, sources = self._provenance
            # As a time window of a scan moves its tzero: to the first kept sample, in whole ns.
            self._provenance = (rates, [t + int(np.rint(used["start"] * 1000.0 / r)) if r > 0 else t
                                        for t, r in zip(tzeros, rates)], sources)
        return self

    def _sampling_rate_hz(self) -> float:
        rates = self.cube_samplerates
        if rates is None:
            raise ValueError("this dataset does not know the sampling rate of its scans (its file was written "
                             "without provenance); give fs in Hz")
        distinct = sorted(set(rates))
        if len(distinct) != 1 or not distinct[0] > 0:
            raise ValueError(f"the pooled scans were sampled at {', '.join(f'{r:g}' for r in distinct)} MHz; "
                             "give fs in Hz")
        return distinct[0] * 1e6

    # --- labels --------------------------------------------------------------------------------------

    @property
    def labels(self) -> Labels | None:
        """The merged labels (a view into the dataset), or None when unsupervised."""
        native = self._native.labels
        return Labels.wrap(native) if native is not None else None

    @property
    def unsupervised(self) -> bool:
        """Whether the dataset carries no labels."""
        return self._native.unsupervised

    @property
    def label_names(self) -> list[str]:
        """Class names by value (RuntimeError when unsupervised)."""
        return self._native.dataset_label_names

    @property
    def num_classes(self) -> int:
        """Number of labelled classes (RuntimeError when unsupervised)."""
        return self._native.num_classes

    def counts(self) -> dict[str, int]:
        """Signals per class name (RuntimeError when unsupervised)."""
        return self._native.class_distribution()

    def to_binary(self, positive: int | str) -> npt.NDArray[np.int8]:
        """1 for the class ``positive`` (a value or a name), 0 for the others,
        -1 for unlabeled signals.

        Raises
        ------
        KeyError
            For a name that is no class of the dataset (the message lists them).
        RuntimeError
            When the dataset is unsupervised.
        """
        labels = self.labels
        if labels is None:
            return self._native.to_binary(positive)  # the module's message for an unsupervised dataset
        return labels.to_binary(positive)

    def to_one_hot(self) -> npt.NDArray[np.float32]:
        """One-hot matrix (num_samples, num_classes) float32."""
        return self._native.to_one_hot()

    def relabel(self, mapping: Mapping[int | str, int | str]) -> None:
        """Map classes (values or names) to other values or names, in place."""
        self._native._relabel(dict(mapping))

    # --- provenance ------------------------------------------------------------------------------------

    @property
    def cube_shapes(self) -> list[tuple[int, int]]:
        """Grid shape ``(nlines, cols)`` of each pooled scan."""
        return self._native.cube_shapes

    @property
    def cube_resolutions(self) -> list[float]:
        """Lateral resolution (um per grid step) of each pooled scan."""
        return self._native.cube_resolutions

    @property
    def scanlens(self) -> list[int]:
        """Original signal length of each pooled scan."""
        return self._native.scanlens

    @property
    def cube_samplerates(self) -> list[float] | None:
        """Sampling rate (MHz) of each pooled scan, or None when not known (a
        file written without provenance)."""
        return None if self._provenance is None else list(self._provenance[0])

    @property
    def cube_tzeros(self) -> list[int] | None:
        """Time (ns) of the first column of ``X`` in each pooled scan, or None
        when not known."""
        return None if self._provenance is None else list(self._provenance[1])

    @property
    def cube_sources(self) -> list[str | None] | None:
        """The file each pooled scan was read from (None for a scan built in
        memory), or None when not known."""
        return None if self._provenance is None else [p or None for p in self._provenance[2]]

    def time(self) -> npt.NDArray[np.float64]:
        """The times in ns of the columns of ``X``, on the sample clock of the
        pooled scans (column k at ``tzero + k * 1000 / samplerate``).

        Raises
        ------
        ValueError
            When the scans do not share one sampling rate and time origin
            (pooled with ``allow_mixed=True``), or they are not known.
        """
        rates, tzeros = self.cube_samplerates, self.cube_tzeros
        if rates is None or tzeros is None:
            raise ValueError("this dataset does not know the sampling rate and time origin of its scans (its file "
                             "was written without provenance)")
        if len(set(rates)) != 1 or len(set(tzeros)) != 1 or not rates[0] > 0:
            raise ValueError(f"the pooled scans do not share one time axis: sampling rates "
                             f"{sorted(set(rates))} MHz, time origins {sorted(set(tzeros))} ns")
        return tzeros[0] + np.arange(self._native.maxlen, dtype=np.float64) * (1000.0 / rates[0])

    @property
    def cube_ids(self) -> npt.NDArray[np.int32]:
        """Index of the pooled scan each row comes from."""
        return self._native.handler_ids

    @property
    def cube_counts(self) -> dict[int, int]:
        """Number of signals of each pooled scan."""
        return self._native.cube_counts

    @property
    def positions(self) -> np.recarray[Any, Any]:
        """Per row: ``idx`` (pooled scan), ``x`` and ``y`` (position on its grid in mm)."""
        return self._native.spatial

    def cube(self, k: int) -> npt.NDArray[np.float32]:
        """The rows of pooled scan ``k`` as a (nlines, cols, maxlen) array (a copy)."""
        return self._native.get_cube_X(arg.integer(k, "cube() k", "a pooled scan's index"))

    def cube_labels(self, k: int) -> npt.NDArray[np.int8]:
        """The labels of pooled scan ``k`` as a (nlines, cols) array."""
        return self._native.get_cube_labels(arg.integer(k, "cube_labels() k", "a pooled scan's index"))

    # --- feature matrices --------------------------------------------------------------------------------

    @property
    def Z(self) -> npt.NDArray[np.float32] | None:
        """A feature matrix set by the user (a view), or None."""
        return self._native.Z

    @Z.setter
    def Z(self, value: npt.NDArray[np.float32] | None) -> None:
        self._native.Z = value

    @property
    def V(self) -> npt.NDArray[np.float32] | None:
        """Further per-row vectors set by the user (a view), or None."""
        return self._native.V

    @V.setter
    def V(self, value: npt.NDArray[np.float32] | None) -> None:
        self._native.V = value

    @property
    def num_features(self) -> int | None:
        """Columns of ``Z``, or None."""
        return self._native.num_features

    def cube_Z(self, k: int) -> npt.NDArray[np.float32]:
        """The rows of ``Z`` of pooled scan ``k`` as (nlines, cols, features)."""
        return self._native.get_cube_Z(k)

    def cube_V(self, k: int) -> npt.NDArray[np.float32]:
        """The rows of ``V`` of pooled scan ``k`` as (nlines, cols, features)."""
        return self._native.get_cube_V(k)

    # --- the train/test split ------------------------------------------------------------------------------

    @property
    def train_indices(self) -> IndexArray:
        """Rows of ``X`` for training (a new array)."""
        return self._native.train_indices

    @train_indices.setter
    def train_indices(self, rows: Sequence[int] | npt.NDArray[np.integer[Any]]) -> None:
        self._set_by_hand("train_indices", rows)

    @property
    def test_indices(self) -> IndexArray:
        """Rows of ``X`` for testing (a new array)."""
        return self._native.test_indices

    @test_indices.setter
    def test_indices(self, rows: Sequence[int] | npt.NDArray[np.integer[Any]]) -> None:
        self._set_by_hand("test_indices", rows)

    def _set_by_hand(self, which: str, rows: Sequence[int] | npt.NDArray[np.integer[Any]]) -> None:
        setattr(self._native, which, _rows(rows, self._native.num_samples, which))
        self._native.shuffled = False
        self._split = {"by": "manual"}

    @property
    def shuffled(self) -> bool:
        """Whether the last split assigned single rows at random."""
        return self._native.shuffled

    @property
    def split_settings(self) -> dict[str, Any] | None:
        """How the current split was drawn (``by``, ``test_size``, ``seed``,
        ``stratify``...), or None for the split a dataset is built with (every
        row in training)."""
        return dict(self._split) if self._split is not None else None

    def split(self, test_size: float | int = 0.2, *, by: SplitBy = "scan", seed: int | None = None,
              stratify: bool = True, block_size: int = 16) -> tuple[IndexArray, IndexArray]:
        """Divide the rows into a training and a test side, store the split and
        return ``(train_indices, test_indices)`` (each ascending).

        Parameters
        ----------
        test_size : float or int
            The test side's share of the rows (0 < test_size < 1) or its number
            of rows.  Scan and block splits come as close as whole groups allow.
        by : {'scan', 'block', 'random'}
            'scan' keeps every pooled acquisition wholly on one side; 'block'
            cuts each grid into squares of ``block_size`` grid points a side and
            keeps every square wholly on one side, so neighbouring signals (which
            look alike) rarely straddle the split; 'random' assigns single rows.
        seed : int, optional
            Seed of the random assignment; the same seed gives the same split.
        stratify : bool
            Keep the class proportions of both sides close to the dataset's
            (exactly, up to rounding, for 'random'); ignored when unsupervised.
        block_size : int
            Side of the squares of a 'block' split, in grid points.

        Raises
        ------
        ValueError
            For a test size that leaves a side empty, or too few scans or blocks
            to put some on each side.
        """
        n = self._native.num_samples
        n_test = _test_rows(test_size, n)
        rng = np.random.default_rng(seed)
        labels = None
        if stratify and self._native.labels is not None:
            labels = self._native.labels.labels
        if by == "random":
            test = _random_rows(n, n_test, labels, rng)
        elif by in ("scan", "block"):
            if block_size < 1:
                raise ValueError(f"block_size must be at least 1, not {block_size}")
            groups = self._native.handler_ids.astype(np.int64) if by == "scan" else self._blocks(block_size)
            test = _group_rows(groups, n_test, labels, rng, by)
        else:
            raise ValueError(f"by must be 'scan', 'block' or 'random', not {by!r}")
        mask = np.zeros(n, dtype=bool)
        mask[test] = True
        train_rows, test_rows = np.flatnonzero(~mask), np.flatnonzero(mask)
        self._native.train_indices = train_rows
        self._native.test_indices = test_rows
        self._native.shuffled = by == "random"
        self._split = {"by": by, "test_size": test_size, "seed": seed, "stratify": labels is not None}
        if by == "block":
            self._split["block_size"] = block_size
        return train_rows, test_rows

    def _blocks(self, size: int) -> IndexArray:
        """Per row, the number of its ``size`` x ``size`` block among all blocks of all grids."""
        shapes = np.array(self._native.cube_shapes, dtype=np.int64).reshape(-1, 2)
        lines, cols = shapes[:, 0], shapes[:, 1]
        first_row = np.concatenate(([0], np.cumsum(lines * cols)[:-1]))
        block_cols = -(-cols // size)
        first_block = np.concatenate(([0], np.cumsum(-(-lines // size) * block_cols)[:-1]))
        k = self._native.handler_ids.astype(np.int64)
        local = np.arange(k.size, dtype=np.int64) - first_row[k]
        ncols = np.maximum(cols[k], 1)
        line, col = local // ncols, local % ncols
        return cast(IndexArray, first_block[k] + (line // size) * block_cols[k] + col // size)

    def check_leakage(self) -> LeakageReport:
        """Find test signals identical to a training signal (rows of ``X``
        compared byte for byte, found through row hashes).

        Identical signals on both sides let a model score on the test side by
        remembering the training side: duplicated files, silent (all-zero)
        signals, or rows put on both sides by hand.
        """
        train, test = self._native.train_indices, self._native.test_indices
        x = self._native.X
        hashes = _utils.row_hashes(x)
        order = train[np.argsort(hashes[train], kind="stable")]
        sorted_hashes = hashes[order]
        test_hashes = hashes[test]
        first = np.searchsorted(sorted_hashes, test_hashes)
        hit = first < sorted_hashes.size
        hit[hit] = sorted_hashes[first[hit]] == test_hashes[hit]
        test_rows, first, test_hashes = test[hit], first[hit], test_hashes[hit]
        # Equal hashes are confirmed by the bytes (in blocks of rows, to bound
        # memory); a rare collision tries the other training rows of that hash.
        raw = x.view(np.uint32)
        matches = order[first]
        equal = np.empty(test_rows.size, dtype=bool)
        for s in range(0, test_rows.size, _COMPARE_ROWS):
            e = s + _COMPARE_ROWS
            equal[s:e] = (raw[test_rows[s:e]] == raw[matches[s:e]]).all(axis=1)
        for i in np.flatnonzero(~equal):
            at = first[i] + 1
            while at < sorted_hashes.size and sorted_hashes[at] == test_hashes[i]:
                if np.array_equal(raw[test_rows[i]], raw[order[at]]):
                    equal[i], matches[i] = True, order[at]
                    break
                at += 1
        leaked = np.argsort(test_rows[equal], kind="stable")
        return LeakageReport(test_rows[equal][leaked], matches[equal][leaked], int(train.size), int(test.size))

    # --- display -------------------------------------------------------------------------------------

    def __repr__(self) -> str:
        d = self._native
        labels = ("unsupervised" if d.labels is None else
                  "labels: " + (", ".join(f"{k} {v}" for k, v in d.class_distribution().items()) or "none"))
        split = ""
        if self._split is not None or d.test_indices.size:
            split = f"; split by {(self._split or {}).get('by', 'hand')}: {d.train_indices.size} train, " \
                    f"{d.test_indices.size} test"
        return (f"<Dataset {d.num_samples} signals x {d.maxlen} samples (float32) from {len(d.cube_shapes)} "
                f"scans; {labels}{split}>")


def _copied(provenance: _Provenance | None) -> _Provenance | None:
    return None if provenance is None else (list(provenance[0]), list(provenance[1]), list(provenance[2]))


def _rows(rows: Sequence[int] | npt.NDArray[np.integer[Any]], n: int, what: str) -> IndexArray:
    """Row indices (or a boolean mask of the rows) checked against the rows of
    X (the module stores any integers)."""
    a = arg.row_selection(rows, n, what)
    if a.size and (a.min() < 0 or a.max() >= n):
        bad = a[(a < 0) | (a >= n)][0]
        raise IndexError(f"{what} holds the row {bad}; the dataset has rows 0 to {n - 1}")
    return a


def _test_rows(test_size: float | int, n: int) -> int:
    if isinstance(test_size, (int, np.integer)) and not isinstance(test_size, bool):
        count = int(test_size)
        if not 1 <= count < n:
            raise ValueError(f"test_size as a number of rows must be between 1 and {n - 1}, not {count}")
        return count
    fraction = float(test_size)
    if not 0.0 < fraction < 1.0:
        raise ValueError(f"test_size as a share of the rows must lie between 0 and 1 (exclusive), not {fraction}")
    count = int(round(fraction * n))
    if not 1 <= count < n:
        raise ValueError(f"a test share of {fraction} of {n} rows leaves one side empty")
    return count


def _random_rows(n: int, n_test: int, labels: npt.NDArray[np.int8] | None,
                 rng: np.random.Generator) -> IndexArray:
    if labels is None:
        return rng.permutation(n)[:n_test]
    classes, inverse, sizes = np.unique(labels, return_inverse=True, return_counts=True)
    # Largest remainder: each class gets its share of n_test, the shares summing exactly.
    ideal = sizes * (n_test / n)
    take = np.floor(ideal).astype(np.int64)
    rest = n_test - int(take.sum())
    take[np.argsort(-(ideal - take), kind="stable")[:rest]] += 1
    chosen = [rng.permutation(np.flatnonzero(inverse == c))[:take[c]] for c in range(classes.size)]
    return np.concatenate(chosen)


def _group_rows(groups: IndexArray, n_test: int, labels: npt.NDArray[np.int8] | None, rng: np.random.Generator,
                by: str) -> IndexArray:
    """Rows of the whole groups whose sum comes closest to ``n_test`` rows (and,
    with labels, to the dataset's class proportions), over several random
    orders of the groups."""
    names, group_of_row = np.unique(groups, return_inverse=True)
    sizes = np.bincount(group_of_row)
    if names.size < 2:
        kind = "scans" if by == "scan" else "blocks"
        advice = "; split by 'block' to cut one acquisition spatially" if by == "scan" else \
            "; use a smaller block_size"
        raise ValueError(f"a split by {by!r} needs at least two {kind}, and this dataset has {names.size}{advice}")
    n = groups.size
    if labels is not None:
        _, label_of_row = np.unique(labels, return_inverse=True)
        per_group = np.zeros((names.size, label_of_row.max() + 1), dtype=np.int64)
        np.add.at(per_group, (group_of_row, label_of_row), 1)
        share = per_group.sum(axis=0) / n
    best, best_cost = None, math.inf
    for _ in range(_GROUP_SPLIT_TRIES):
        order = rng.permutation(names.size)
        chosen = np.zeros(names.size, dtype=bool)
        total = 0
        for g in order:
            if abs(total + sizes[g] - n_test) < abs(total - n_test):
                chosen[g] = True
                total += int(sizes[g])
        if total == 0 or total == n:
            continue
        cost = abs(total - n_test) / n
        if labels is not None:
            cost += 0.5 * float(np.abs(per_group[chosen].sum(axis=0) / total - share).sum())
        if cost < best_cost:
            best, best_cost = chosen, cost
    if best is None:
        raise ValueError(f"no split by {by!r} puts rows on both sides with a test size of {n_test} of {n} rows")
    return np.flatnonzero(best[group_of_row])


def __dir__() -> list[str]:
    return list(__all__)
