"""One acquisition: a grid of int8 A-scans with its header, labels and start
indices, the operations on its grid and signals, its pictures and spectra.

A :class:`Scan` holds a native ``VEKScan`` and calls it; every array it hands
out is the module's own (a view into the scan, or the result the module
computed), never a copy made here.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Literal, Sequence, cast

import numpy as np
import numpy.typing as npt

from . import _arguments as arg
from . import _display
from . import _vekbase
from . import gates as _gates
from . import preprocessing as _preprocessing
from ._errors import StrPath, readable, writable
from ._vekbase import VEKHeader, VEKLabels, VEKScan
from .gates import Gate, GateLike, GateMaps, MapRequest
from .header import Header, check_extra_keys, check_header, native_header, sample_times
from .labels import Labels, LabelsLike, as_int8, labels_for_grid

__all__ = ["Scan", "open_scan", "ImageMode", "DownsampleMode", "IMAGE_MODES", "DOWNSAMPLE_MODES", "SATURATED_SHARE",
           "FOLLOW", "saturated_share", "behind_first_echo"]

ImageMode = Literal["absmax", "max", "power"]
DownsampleMode = Literal["decimate", "mean", "median", "sample"]
#: The reductions of :meth:`Scan.image`.
IMAGE_MODES = ("absmax", "max", "power")
#: The modes of :meth:`Scan.downsample`.
DOWNSAMPLE_MODES = ("decimate", "mean", "median", "sample")
#: The default level of an A-scan's interface crossing, a fraction of full
#: scale (127): the first sample whose magnitude reaches it, as z-gating finds it.
FOLLOW = 0.2
#: A C-scan of whole A-scans in which more than this share of the A-scans
#: reach full scale shows little but the clipped front-surface echo.
SATURATED_SHARE = 0.5
# Where the picture of such a scan starts after each A-scan's interface
# crossing: past the front-surface echo of common transducers (a few periods
# at 4 to 10 samples per period).
_PAST_FIRST_ECHO_SAMPLES = 32


def saturated_share(image: npt.ArrayLike) -> float | None:
    """The share of the A-scans that reach full scale (127) in a C-scan of
    whole A-scans ('absmax' or 'max'), when it is more than
    ``SATURATED_SHARE``: such a picture shows little but the clipped
    front-surface echo.  None otherwise, and for an empty image."""
    values = np.asarray(image)
    if values.size == 0:
        return None
    share = float((values >= 127).mean())
    return share if share > SATURATED_SHARE else None


def behind_first_echo(scan: Scan) -> Gate:
    """The gate to look through when the C-scan of whole A-scans is flat
    (see :func:`saturated_share`): from a few periods past each A-scan's
    interface crossing (at ``FOLLOW`` of full scale) to the end of the A-scan,
    whatever its start index.  Its amplitude is the largest magnitude behind
    the first echo."""
    h = scan.native.header
    if not (np.isfinite(h.samplerate) and h.samplerate > 0):
        raise ValueError(f"a scan sampled at {h.samplerate:g} MHz has no time axis to place a gate on")
    spacing = 1000.0 / h.samplerate
    skip = _PAST_FIRST_ECHO_SAMPLES * spacing
    starts = scan.native.starts
    span = (scan.native.scanlen + (int(starts.max()) if starts is not None and starts.size else 0) + 1) * spacing
    return Gate(skip, skip + span, "interface")


def open_scan(path: StrPath, lazy: bool = True) -> Scan:
    """Open a .h5vek scan file.

    Parameters
    ----------
    path : str or os.PathLike
        The scan file.
    lazy : bool
        True (default): read the header, labels and start indices now and the
        samples when an operation first needs them; False: read everything now.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        When the path is missing, a folder, or may not be read.
    ValueError, RuntimeError
        When the file is not a scan file or is damaged (the message names it).
    """
    return Scan.open(path, lazy=lazy)


class Scan:
    """One acquisition: a grid of ``nlines x cols`` A-scans of ``scanlen`` int8
    samples, with its header, labels and per-signal start indices.

    Signal ``line * cols + col`` is the A-scan at grid position (line, col).
    Open one with :func:`open_scan` or build one with :meth:`from_array`.
    Operations that change the grid or the signals return a new scan, or
    change this one when called with ``inplace=True`` (and then return it).

    Parameters
    ----------
    native : VEKScan
        The native scan to work on (not copied).
    """

    __slots__ = ("_native", "_file")
    _native: VEKScan
    # The file this scan was opened from, kept while its grid and signals are
    # still that file's (no operation of this layer has changed them), so the
    # file can stand in for the scan: pooling refuses it twice.
    _file: str | None

    def __init__(self, native: VEKScan) -> None:
        if not isinstance(native, VEKScan):
            raise TypeError(f"expected a VEKScan; open a file with vekbase.open_scan or build a scan with "
                            f"Scan.from_array, not {type(native).__name__}")
        self._native = native
        self._file = None

    # --- making scans ---------------------------------------------------------------------

    @classmethod
    def open(cls, path: StrPath, lazy: bool = True) -> Scan:
        """Open a .h5vek scan file (see :func:`open_scan`)."""
        p = readable(path)
        scan = cls(VEKScan(p, mmap=lazy))
        scan._file = p
        return scan

    @classmethod
    def from_array(cls, data: npt.ArrayLike, header: Header | VEKHeader, labels: LabelsLike | None = None,
                   starts: Sequence[int] | npt.NDArray[np.integer[Any]] | None = None) -> Scan:
        """A scan of the signals ``data`` (copied), one row per grid point.

        Parameters
        ----------
        data : array_like of int8
            Signals of shape (nlines * cols, scanlen); other integer types are
            accepted when every value fits in int8.
        header : Header
            Grid and sampling; ``nlines * cols`` rows of ``scanlen`` samples.
        labels : Labels or array_like of int, optional
            One class value per signal; all unlabeled (-1) when omitted.
        starts : sequence of int, optional
            Per-signal start indices (-1 for an unaligned signal).
        """
        signals, h, veklabels, checked_starts = checked_parts(data, header, labels, starts)
        # Any integer sequence or array converts element by element.
        return cls(VEKScan.from_data(signals, h, starts=cast(Any, checked_starts), veklabels=veklabels))

    @property
    def native(self) -> VEKScan:
        """The native ``VEKScan`` this object works on."""
        return self._native

    def copy(self) -> Scan:
        """An independent copy (a lazy scan is loaded first)."""
        copy = Scan(self._native.copy())
        copy._file = self._file
        return copy

    def _derived(self, native: VEKScan) -> Scan:
        return Scan(native)

    def _changed(self) -> Scan:
        self._file = None
        return self

    # --- what the scan is -------------------------------------------------------------------

    @property
    def header(self) -> Header:
        """The acquisition header; assigning its fields changes this scan."""
        return Header.wrap(self._native.header)

    @header.setter
    def header(self, header: Header | VEKHeader) -> None:
        h = native_header(header)
        check_header(h, "Scan.header")
        check_extra_keys(cast("dict[str, Any]", h.extra))
        if h.nlines * h.scanspline != len(self._native):
            raise ValueError(f"the header describes a grid of {h.nlines} x {h.scanspline} = "
                             f"{h.nlines * h.scanspline} signals; this scan holds {len(self._native)}")
        if self._native.loaded and h.scanlen != self._native.data.shape[1]:
            raise ValueError(f"the header gives {h.scanlen} samples per signal; this scan's signals hold "
                             f"{self._native.data.shape[1]}")
        self._native.header = h

    @property
    def labels(self) -> Labels:
        """The class labels of the signals; changing them changes this scan."""
        return Labels.wrap(self._native.veklabels)

    @labels.setter
    def labels(self, labels: LabelsLike) -> None:
        # Labels, or their values alone: one per signal, or a painted (nlines, cols) map.
        self._native.veklabels = labels_for_grid(labels, self.shape)

    def set_labels(self, values: npt.ArrayLike, names: Sequence[str] = ()) -> None:
        """Replace the labels: one class value per signal (or a painted
        ``(nlines, cols)`` map of them, or a boolean mask) and the class names
        (``names[0]`` is 'healthy'; see :class:`Labels`)."""
        labels = labels_for_grid(values, self.shape, names=names, who="set_labels(): the labels")
        self._native.set_labels(labels.labels, labels.label_names)

    @property
    def starts(self) -> npt.NDArray[np.int32] | None:
        """Per-signal start indices (a new int32 array) or None; -1 marks an unaligned signal."""
        return self._native.starts

    @starts.setter
    def starts(self, starts: Sequence[int] | npt.NDArray[np.integer[Any]] | None) -> None:
        self._native.starts = _checked_starts(starts, len(self._native))

    @property
    def path(self) -> Path | None:
        """The file the scan was read from, or None for a scan built from data.
        Copies keep it; cuts in time and space (which no longer match the
        file's grid or signals) drop it."""
        path = self._native.path
        return Path(path) if path else None

    @property
    def loaded(self) -> bool:
        """Whether the samples are in memory (False for a lazy scan until first use)."""
        return self._native.loaded

    def load(self) -> Scan:
        """Read the samples of a lazy scan into memory now; returns the scan."""
        self._native.load()
        return self

    @property
    def data(self) -> npt.NDArray[np.int8]:
        """The signals as an (n_signals, scanlen) int8 array; a view, so writing
        into it changes the scan.  Loads a lazy scan."""
        return self._native.data

    def __len__(self) -> int:
        """Number of signals (read without loading a lazy scan)."""
        return len(self._native)

    def __getitem__(self, key: int | slice | tuple[int, int]) -> npt.NDArray[np.int8]:
        """Signal ``i`` (negative counts from the end), a run of signals
        (``scan[a:b]``, a view for step 1) or the signal at ``(line, col)``."""
        if isinstance(key, tuple):
            key = (arg.integer(key[0], "scan[line, col] line", "a grid line"),
                   arg.integer(key[1], "scan[line, col] col", "a grid column")) if len(key) == 2 else key
        elif not isinstance(key, slice):
            if isinstance(key, (bool, np.bool_)) or not isinstance(key, (int, np.integer)):
                raise TypeError(f"scan[...] takes a signal index, a slice or (line, col), not {arg.describe(key)}; "
                                "for a list of signals or a mask use scan.rows(...)")
            key = int(key)
        if isinstance(key, tuple) and len(key) != 2:
            raise TypeError(f"scan[...] takes (line, col), not {len(key)} indices")
        return cast("npt.NDArray[np.int8]", self._native[key])

    @property
    def shape(self) -> tuple[int, int]:
        """Grid shape ``(nlines, cols)``."""
        return self._native.shape

    @property
    def nlines(self) -> int:
        """Number of grid lines (rows)."""
        return self._native.nlines

    @property
    def cols(self) -> int:
        """Number of A-scans per grid line (columns)."""
        return self._native.cols

    @property
    def scanlen(self) -> int:
        """Samples per A-scan."""
        return self._native.scanlen

    @property
    def samplerate(self) -> float:
        """Sampling rate in MHz."""
        return self._native.samplerate

    @property
    def samplespacing(self) -> float:
        """Time between two samples in ns."""
        return self._native.samplespacing

    @property
    def tzero(self) -> int:
        """Time of the first sample in ns."""
        return self._native.header.tzero

    @property
    def timescale(self) -> npt.NDArray[np.float64]:
        """The times in ns of the samples of an A-scan, on the sample clock:
        sample k at ``tzero + k * samplespacing`` (see :meth:`time`)."""
        return sample_times(self._native.header, 0, self._native.scanlen)

    def time(self, index: int | None = None) -> npt.NDArray[np.float64]:
        """The times in ns of the samples of an A-scan, on the sample clock.

        Sample k lies at ``tzero + k * samplespacing``; of signal ``index``
        (negative counts from the end) whose start index s is above 0 (a
        z-gated scan), at ``tzero + (s + k) * samplespacing``: the times gates,
        windows and :meth:`time_window` count in.  (The compiled module's
        ``VEKScan.time`` spreads the points evenly from the first sample's time
        to the time one past the last, which is not the sample clock.)
        """
        first = 0
        if index is not None:
            n = len(self._native)
            i = arg.integer(index, "time() index", "a signal index")
            if not -n <= i < n:
                raise IndexError(f"time(): signal {i} outside the {n} signals of the scan; indices run from "
                                 f"{-n} to {n - 1}")
            starts = self._native.starts
            if starts is not None and starts.size == n:
                first = max(int(starts[i]), 0)
        return sample_times(self._native.header, first, self._native.scanlen)

    # --- grid operations ----------------------------------------------------------------------

    def rotate(self, degrees: int, *, inplace: bool = False) -> Scan:
        """The grid turned clockwise by 90, 180 or 270 degrees (multiples of 360
        added or taken away are the same turn); signals, labels and start
        indices move with their grid points.

        Every signal changes place, so a lazy scan is loaded first (the whole
        file is read into memory)."""
        degrees = arg.integer(degrees, "rotate() degrees", "90, 180 or 270")
        if not -2**31 <= degrees < 2**31:
            degrees %= 360  # the same turn, in the 32-bit range the module takes
        if inplace:
            self._native._rotate(degrees)
            return self._changed()
        return self._derived(self._native._rotated(degrees))

    def mirror(self, axis: Literal["x", "y"], *, inplace: bool = False) -> Scan:
        """The grid mirrored: 'x' reverses the columns (left/right), 'y' the lines (top/bottom).

        Every signal changes place, so a lazy scan is loaded first (the whole
        file is read into memory)."""
        arg.text(axis, "mirror() axis", "'x' or 'y'")
        if inplace:
            self._native._mirror(axis)
            return self._changed()
        return self._derived(self._native._mirrored(axis))

    def crop(self, lines: tuple[int, int] | None = None, cols: tuple[int, int] | None = None, *,
             inplace: bool = False) -> Scan:
        """The rectangle of grid lines ``lines = (start, stop)`` and columns
        ``cols = (start, stop)`` (stops exclusive; None keeps all).

        A lazy scan is not loaded: only the chunks of its file that hold the
        rectangle's rows are read (the result is in memory).

        Raises
        ------
        ValueError
            For a range that is empty, reversed or outside the grid (the
            message says which bound and gives the grid).
        """
        l0, l1 = _grid_range(lines, self._native.nlines, "crop() lines", "lines")
        c0, c1 = _grid_range(cols, self._native.cols, "crop() cols", "columns")
        if inplace:
            _vekbase._crop_ip(self._native, l0, l1, c0, c1)
            return self._changed()
        return self._derived(_vekbase._crop(self._native, l0, l1, c0, c1))

    # --- time operations ----------------------------------------------------------------------

    def time_window(self, start: float, end: float, *, inplace: bool = False) -> Scan:
        """The samples between ``start`` and ``end`` ns of every signal (each
        time rounded to the nearest sample; the end's sample excluded).  The
        result has no start indices and ``tzero`` at its first sample.

        A lazy scan stays lazy: only the window's samples are read from its
        file, chunk by chunk (with ``inplace=True`` the scan then holds them).

        Raises
        ------
        ValueError
            When no sample lies in the window; the message gives the times the
            signals span.
        """
        start, end = _times(start, end, "time_window()")
        try:
            if inplace:
                self._native._stream_time_range_select_ip(start, end)
                return self._changed()
            return self._derived(self._native._stream_time_range_select(start, end))
        except ValueError as e:
            raise self._window_error(e) from None

    def _time_span(self) -> str:
        h = self._native.header
        if h.scanlen <= 0 or not h.samplerate > 0:
            return f"the signals hold no samples on a time axis ({h.scanlen} samples at {h.samplerate:g} MHz)"
        spacing = 1000.0 / h.samplerate
        last = h.tzero + (h.scanlen - 1) * spacing
        return (f"the signals span {h.tzero:g} to {last:g} ns ({h.scanlen} samples, one every {spacing:g} ns "
                f"from tzero {h.tzero} ns)")

    def zgate(self, threshold: float = FOLLOW, length: int = 2000, *, inplace: bool = False) -> Scan:
        """Align every signal on its first echo: ``length`` samples from the
        first sample whose magnitude reaches ``threshold * 127`` (clamped so the
        window fits).  Start indices record where each window began (-1 and a
        silent signal where none crossed); when all windows began at the same
        sample, ``tzero`` moves instead.

        A lazy scan stays lazy: its file is read chunk by chunk, each chunk
        gated as it arrives, so memory is the result plus a few chunks."""
        threshold = arg.number(threshold, "zgate() threshold", "a fraction of full scale")
        length = arg.integer(length, "zgate() length", "a number of samples")
        try:
            if inplace:
                self._native._stream_zgate_ip(threshold, length)
                return self._changed()
            return self._derived(self._native._stream_zgate(threshold, length))
        except ValueError as e:
            if str(e) == "Zgate length cannot be greater than scan length.":
                raise ValueError(f"{e} (length {length}, scan length {self._native.scanlen})") from None
            raise

    def downsample(self, factor: int, mode: DownsampleMode = "decimate", *, inplace: bool = False) -> Scan:
        """Signals with ``factor`` times fewer samples: 'decimate' (anti-alias
        filter, then every factor-th sample), 'mean' or 'median' of each run of
        ``factor`` samples, or 'sample' (its first sample).  ``samplerate``,
        ``scanlen`` and ``downsample_factor`` follow; start indices are divided.

        A lazy scan stays lazy: its file is read chunk by chunk, each chunk
        downsampled as it arrives, so memory is the result plus a few chunks."""
        factor = arg.integer(factor, "downsample() factor", "a whole number of samples", minimum=1)
        arg.text(mode, "downsample() mode", "'decimate', 'mean', 'median' or 'sample'")
        if mode not in DOWNSAMPLE_MODES:
            raise ValueError(f"Invalid mode {mode!r}. Choose from 'decimate', 'mean', 'median', or 'sample'.")
        try:
            if inplace:
                self._native._stream_downsample_ip(factor, mode)
                return self._changed()
            return self._derived(self._native._stream_downsample(factor, mode))
        except ValueError as e:
            if str(e) == "Downsampling factor cannot be greater than scan length.":
                raise ValueError(f"{e} (factor {factor}, scan length {self._native.scanlen})") from None
            raise

    # --- pictures and spectra ------------------------------------------------------------------

    def image(self, mode: ImageMode = "absmax", window: tuple[float, float] | None = None
              ) -> npt.NDArray[np.int8] | npt.NDArray[np.float32]:
        """The C-scan image, one value per grid point, shape (nlines, cols):
        'absmax' (largest magnitude, int8, -128 counted as 127), 'max' (largest
        sample, int8) or 'power' (sum of squared samples, float32).

        ``window = (start, end)`` in ns takes only the samples between two
        times (rounded as :meth:`time_window` rounds them).  A lazy scan is not
        loaded: its file is read chunk by chunk, so memory is the image plus a
        few chunks.

        Raises
        ------
        ValueError
            For a mode that is none of the three (the message lists them), or
            a window that holds no sample (the message gives the times the
            signals span).
        """
        arg.text(mode, "image() mode", "'absmax', 'max' or 'power'")
        if mode not in IMAGE_MODES:
            raise ValueError(f"image(): unknown mode {mode!r}; choose 'absmax' (largest magnitude), 'max' "
                             "(largest sample) or 'power' (sum of squared samples)")
        if window is not None:
            window = _times(*_pair(window, "image() window", "(start_ns, end_ns)"), "image() window")
        try:
            return self._native._cscan(mode, window)
        except ValueError as e:
            raise self._window_error(e) from None

    # --- parts of the signals -------------------------------------------------------------------
    # New arrays, copied from memory when the scan is loaded; a lazy scan reads
    # only the chunks of its file that hold them (in parallel) and stays lazy.

    def signal(self, line: int, col: int) -> npt.NDArray[np.int8]:
        """The A-scan at grid position (line, col) as a new 1-D array.

        Raises
        ------
        IndexError
            Outside the grid (no counting from the end); the message gives it.
        """
        return self._native._signal(arg.integer(line, "signal() line", "a grid line"),
                                    arg.integer(col, "signal() col", "a grid column"))

    def rows(self, rows: int | slice | Sequence[int] | npt.NDArray[np.integer[Any]], stop: int | None = None
             ) -> npt.NDArray[np.int8]:
        """Signals by their index ``line * cols + col``, as a new (n, scanlen) array.

        ``rows(start, stop)``: signals ``start`` to ``stop - 1`` (``0 <= start
        <= stop <= len(scan)``); ``rows(slice)``: as slicing a list (any step);
        ``rows(indices)``: those signals in that order, repeats allowed, negative
        ones counted from the end; ``rows(mask)``: the signals where a boolean
        mask of one entry per signal is True (``labels.mask("void")``).

        Raises
        ------
        IndexError, ValueError
            An index or range outside the signals (or a reversed range), or a
            mask of another length; the message gives the valid range.
        TypeError
            For indices that are not integers (or booleans).
        """
        if stop is not None:
            if isinstance(rows, (bool, np.bool_)) or not isinstance(rows, (int, np.integer)):
                raise TypeError("rows(start, stop) takes two integers; pass a slice or a list of indices alone")
            return self._native._read_rows(int(rows), arg.integer(stop, "rows() stop", "a signal index"))
        if isinstance(rows, slice):
            start, end, step = rows.indices(len(self._native))
            if step == 1:
                return self._native._read_rows(start, max(start, end))
            return self._native._take_rows(np.arange(start, end, step, dtype=np.int64))
        if isinstance(rows, (int, np.integer, bool, np.bool_)):
            raise TypeError("rows() takes start and stop, a slice or a list of indices; for one signal use "
                            "scan[i] or scan.rows([i])")
        return self._native._take_rows(cast(Any, arg.row_selection(rows, len(self._native), "rows()")))

    def region(self, lines: tuple[int, int] | None = None, cols: tuple[int, int] | None = None
               ) -> npt.NDArray[np.int8]:
        """The A-scans of grid lines ``lines = (start, stop)`` and columns
        ``cols = (start, stop)`` (stops exclusive; None takes all) as a new array
        of shape (lines, cols, scanlen): element ``[i, j]`` is the A-scan at
        (line start + i, column start + j).

        Raises
        ------
        IndexError, ValueError
            A range outside the grid or reversed; the message gives the grid.
        """
        l0, l1 = _pair(lines, "region() lines", "(start, stop)") if lines is not None else (0, self._native.nlines)
        c0, c1 = _pair(cols, "region() cols", "(start, stop)") if cols is not None else (0, self._native.cols)
        l0, l1 = (arg.integer(v, "region() lines", "grid lines") for v in (l0, l1))
        c0, c1 = (arg.integer(v, "region() cols", "grid columns") for v in (c0, c1))
        flat = self._native._region(l0, l1, c0, c1)
        return flat.reshape(max(l1 - l0, 0), max(c1 - c0, 0), flat.shape[1])

    def window(self, start: float, end: float, rows: slice | None = None) -> npt.NDArray[np.int8]:
        """The samples between ``start`` and ``end`` ns of every signal (or of
        the signals ``rows``, a slice of step 1) as a new (n, samples) array:
        the samples :meth:`time_window` keeps, without cutting the scan.

        A lazy scan inflates each chunk of its file once and keeps only the
        window, so memory is the result plus a few chunks.

        Raises
        ------
        ValueError
            When no sample lies in the window (the message gives the times the
            signals span), or for a slice with another step.
        """
        start, end = _times(start, end, "window()")
        first, last = 0, len(self._native)
        if rows is not None:
            if not isinstance(rows, slice):
                raise TypeError(f"window() rows takes a slice of signals (such as slice(0, 100)), not "
                                f"{arg.describe(rows)}")
            first, last, step = rows.indices(len(self._native))
            if step != 1:
                raise ValueError(f"window() reads a run of signals: rows must be a slice of step 1, not {step}")
            last = max(first, last)
        try:
            return self._native._window(start, end, first, last)
        except ValueError as e:
            raise self._window_error(e) from None

    def _window_error(self, e: ValueError) -> ValueError:
        if str(e).startswith("Invalid time range"):
            return ValueError(f"{e}: {self._time_span()}; choose start < end within it")
        return e

    def normalized_data(self) -> npt.NDArray[np.float32]:
        """The signals as float32 divided by 128, in [-1, 127/128]."""
        return self._native.normalized_data()

    def stft(self, nperseg: int = 256, noverlap: int = 128) -> tuple[npt.NDArray[np.float32],
                                                                     npt.NDArray[np.float32],
                                                                     npt.NDArray[np.complex64]]:
        """Short-time Fourier transform of every signal over segments of
        ``nperseg`` samples overlapping by ``noverlap``: ``(freqs, times, zxx)``,
        freqs in Hz, times in s (each segment's centre on the sample clock,
        ``tzero`` included), zxx of shape (n_signals, n_freqs, n_segments).

        A lazy scan stays lazy: its file is read chunk by chunk, so memory is
        the result plus a few chunks (as for :meth:`psd` and
        :meth:`power_spectrogram`)."""
        return self._native._stream_stft(*_segments(nperseg, noverlap, "stft()"))

    def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[npt.NDArray[np.float32],
                                                                    npt.NDArray[np.float32]]:
        """Welch power spectral density of every signal over segments of
        ``nperseg`` samples overlapping by ``noverlap``: ``(freqs, psd)``,
        freqs in Hz, psd in counts squared per Hz."""
        return self._native._stream_psd(*_segments(nperseg, noverlap, "psd()"))

    def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> tuple[npt.NDArray[np.float32],
                                                                                  npt.NDArray[np.float32],
                                                                                  npt.NDArray[np.float32]]:
        """Power spectrogram of every signal: ``(freqs, times, sxx)``, freqs in
        Hz, times in s from the first sample (each segment's centre), sxx in
        counts squared per Hz."""
        return self._native._stream_power_spectrogram(*_segments(nperseg, noverlap, "power_spectrogram()"))

    def preprocessed(self, strategy: str, *, cutoff: float = 0.0, cutoff_low: float = 0.0, cutoff_high: float = 0.0,
                     fs: float | None = None, mode: str = "minmax", window_length: int = 5, polyorder: int = 2,
                     kernel_size: int = 3, start: int = 0, end: int = 0, window: int = 5
                     ) -> npt.NDArray[np.float32]:
        """The signals as a new float32 (n_signals, scanlen) array through one
        preprocessing strategy (the functions of :mod:`vekbase.preprocessing`
        by name, with the parameters of :meth:`vekbase.Dataset.preprocess`);
        the scan is unchanged.

        Frequencies are in Hz: ``cutoff`` (``lp``, ``lp_filtfilt``),
        ``cutoff_low`` and ``cutoff_high`` (``bp``, ``bp_filtfilt``), and ``fs``,
        which is the header's ``samplerate * 1e6`` when not given.  For timing
        echoes use the zero-phase filters ``lp_filtfilt`` and ``bp_filtfilt``:
        the causal ``lp`` and ``bp`` delay them.

        >>> # envelope = preprocessing.envelope(scan.preprocessed("bp_filtfilt", cutoff_low=15e6, cutoff_high=45e6))
        """
        call, _ = _preprocessing.strategy(strategy, dict(
            cutoff=cutoff, cutoff_low=cutoff_low, cutoff_high=cutoff_high, fs=fs, mode=mode,
            window_length=window_length, polyorder=polyorder, kernel_size=kernel_size, start=start, end=end,
            window=window), self._sampling_rate_hz)
        return call(self._native.data.astype(np.float32))

    def _sampling_rate_hz(self) -> float:
        rate = self._native.header.samplerate
        if not (np.isfinite(rate) and rate > 0):
            raise ValueError(f"the scan's header gives no sampling rate ({rate!r} MHz); give fs in Hz")
        return rate * 1e6

    # --- gates ------------------------------------------------------------------------------------

    def gate_maps(self, gates: Sequence[GateLike], maps: Sequence[MapRequest] | str | None = None, *,
                  follow: float = FOLLOW, threshold: float = 0.5, velocity: float | None = None,
                  band: tuple[float, float] | None = None, nfft: int | None = None) -> GateMaps:
        """Maps of what the echoes in each gate hold, A-scan by A-scan, all in
        one pass over the samples.

        Parameters
        ----------
        gates : sequence of Gate
            The time windows (:class:`vekbase.Gate`; a tuple ``(start_ns,
            end_ns[, reference])`` reads as one).  A gate may be placed on the
            time axis, on each A-scan's interface crossing or on an earlier
            gate's peak.
        maps : sequence or str, optional
            What to measure, each entry a quantity of every gate
            (``'tof'``), of one gate (``('tof', gate)``) or the thickness
            between two (``('thickness', first, second)``); gates by index or
            name.  Default: every quantity but thickness, of every gate.  The
            quantities:

            - ``'amplitude'``: the largest magnitude in the gate (counts);
            - ``'peak'``: the signed sample of largest magnitude (the first of
              several);
            - ``'polarity'``: its sign, int8: +1, -1 (an echo inverted, as
              from an air gap), 0 for a silent gate;
            - ``'tof'``: time of flight, the time of the peak in ns, refined to
              a fraction of a sample by a parabola through the peak and its
              neighbours (an echo clipped at full scale: from its flanks);
              counted from the gate's reference (for 'tzero' a time on the
              sample clock, ``tzero + (start index + k) * samplespacing`` for
              sample k);
            - ``'crossing'``: the time in ns at which the magnitude first
              reaches ``threshold * 127`` in the gate, interpolated between two
              samples, from the gate's reference;
            - ``'thickness'``: the time from the first gate's peak to the
              second's times ``velocity / 2``, in micrometres;
            - ``'peak_frequency'``, ``'centroid_frequency'`` (MHz) and
              ``'band_energy'`` (counts²) of the gated echo: the window's
              samples, zero-padded to ``nfft`` points, through a real FFT.
              The peak is the first bin of largest magnitude, refined by the
              vertex of the parabola through it and its two neighbours; the
              centroid is the mean frequency weighted by the one-sided energy
              spectrum ``|X_k|²`` (doubled but at 0 and Nyquist); the band
              energy is that spectrum's sum over the bins in ``band``, over
              ``nfft`` (over every bin it is the window's sum of squares).  A
              silent window has no peak or centroid (NaN) and no energy (0).
        follow : float
            Level of the interface crossing, a fraction of full scale (127):
            the first sample whose magnitude reaches ``follow * 127``, as
            :meth:`zgate` finds it.
        threshold : float
            Level of ``'crossing'``, a fraction of full scale.
        velocity : float, optional
            Speed of sound in m/s; needed by ``'thickness'``.
        band : (float, float), optional
            ``(low, high)`` in MHz, both included; needed by ``'band_energy'``.
        nfft : int, optional
            Points of the spectral maps' transforms, at least the samples of
            each gate's window.  By default, per gate, the smallest power of
            two at least four times its samples and at least 256 (a bin of
            about 1 MHz at 250 MHz).

        Returns
        -------
        GateMaps
            One ``(nlines, cols)`` map per request, by key (``maps['tof',
            'bond']``): float32, NaN where undefined (no interface crossing, a
            gate outside the A-scan or placed on an undefined gate, a silent
            gate's time of flight, no crossing); int8 for ``'polarity'`` (0
            where undefined).

        Raises
        ------
        ValueError
            For an empty or reversed gate, one that holds no sample at this
            sampling rate, an unknown quantity or gate name, a level outside
            [0, 1], a missing or non-positive velocity, a missing or reversed
            band, an ``nfft`` shorter than a gate's window.
        IndexError
            For a gate index that does not exist (or, as a reference, is not
            an earlier gate).
        """
        return _gates.compute_maps(self._native, gates, maps, follow, threshold, velocity, band, nfft)

    def interface_times(self, follow: float = FOLLOW) -> npt.NDArray[np.float32]:
        """Each A-scan's interface crossing in ns: where its magnitude first
        reaches ``follow * 127`` (the sample z-gating cuts at), interpolated
        between that sample and the one before, as a time on the sample clock
        (sample k at ``tzero + (start index + k) * samplespacing``).

        Returns a float32 ``(nlines, cols)`` map, NaN where an A-scan never
        reaches the level.  Gates on ``'interface'`` count from these times.
        """
        return _gates.compute_interface_times(self._native, follow)

    def gate_windows(self, gates: Sequence[GateLike], *, follow: float = FOLLOW
                     ) -> list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]]:
        """Where each gate lies in each A-scan, for drawing gates over A-scans
        and B-scans: per gate, its start and end as times on the sample clock
        in ns (as :meth:`interface_times`), two float32 ``(nlines, cols)``
        maps, NaN where its reference is undefined.  These are the bounds from
        the reference; the samples a gate takes are those bounds rounded to
        whole samples.
        """
        return _gates.compute_windows(self._native, gates, follow)

    # --- other libraries' arrays -----------------------------------------------------------------

    def to_xarray(self) -> Any:
        """The scan as an ``xarray.Dataset``: ``signals (y, x, t)``, ``labels
        (y, x)`` with the class names in its attributes, ``starts (y, x)``
        where the scan has start indices, coordinates in mm (grid cell
        centres) and ns (the sample clock), the header as attributes (see
        :mod:`vekbase.arrays`).  A loaded scan's signals are a view
        of its samples; a lazy scan's are read from its file as the Dataset is
        indexed.  Needs xarray (the ``xarray`` extra)."""
        from .arrays import scan_to_xarray

        return scan_to_xarray(self)

    def to_dask(self, chunks: int = 1) -> Any:
        """The signals as a Dask array of shape (n_signals, scanlen), each Dask
        chunk ``chunks`` whole chunks of the file (see
        :func:`vekbase.arrays.scan_array`).  A lazy scan's tasks read its
        file through the library's partial reader, opening it in the worker
        that runs them; a loaded scan's array holds its samples.  Needs Dask
        (the ``distributed`` extra)."""
        from .arrays import scan_array

        return scan_array(self, chunks)

    # --- models ---------------------------------------------------------------------------------

    def predict(self, model: Any, *, save: bool | StrPath = False, threads: int | None = None) -> Any:
        """The class probabilities of every A-scan by a trained model: a
        :class:`vekbase.models.Model` (``vekbase.models.load_model`` reads a
        model file; the ``torch`` extra).

        A scan still on disk is read chunk by chunk.  Returns a
        :class:`vekbase.predictions.Prediction` whose ``probabilities`` are
        (nlines, cols, classes); ``save=True`` also stores them as the scan
        file's prediction layer (``save=path``: there).

        Raises ValueError, naming both, for a model that takes A-scans of
        another length or sampling rate; TypeError for anything but a model.
        """
        # The model predicts: this layer knows no model code (nor PyTorch).
        run = getattr(model, "predict", None)
        if not callable(run) or not hasattr(model, "classes"):
            raise TypeError(f"predict takes a trained model (vekbase.models.Model; load a model file with "
                            f"vekbase.models.load_model), not {type(model).__name__}")
        return run(self, save=save, threads=threads)

    # --- files ----------------------------------------------------------------------------------

    def save(self, path: StrPath) -> None:
        """Write the scan to a .h5vek file (replacing an existing one only once
        the new one is complete).

        Raises
        ------
        ValueError
            When the path does not end in .h5vek, or a header ``extra`` key names
            a header field (the file keeps both under one name).
        FileNotFoundError, IsADirectoryError, PermissionError
            When the file cannot be created at that path.
        """
        check_extra_keys(cast("dict[str, Any]", self._native.header.extra))
        self._native.to_h5vek(writable(path))

    # --- display ----------------------------------------------------------------------------------

    def _describe(self) -> list[tuple[str, object]]:
        h = self._native.header
        rows: list[tuple[str, object]] = [
            ("grid", f"{h.nlines} lines x {h.scanspline} columns = {len(self._native)} signals"),
            ("signals", f"{h.scanlen} samples at {h.samplerate:g} MHz from {h.tzero} ns"),
        ]
        if h.resolution > 0:
            rows.append(("resolution", f"{h.resolution:g} um per grid step"))
        for name in ("mode", "transducer_in", "transducer_through", "cellid"):
            if getattr(h, name):
                rows.append((name, getattr(h, name)))
        if h.downsample_factor != 1:
            rows.append(("downsample factor", h.downsample_factor))
        extra = cast("dict[str, Any]", h.extra)
        if extra:
            rows.append(("extra", ", ".join(f"{k}={v!r}" for k, v in extra.items())))
        rows.append(("labels", _counts(self._native.veklabels.class_distribution())))
        starts = self._native.starts
        if starts is not None:
            rows.append(("start indices", f"{int((starts >= 0).sum())} of {starts.size} aligned"))
        where = self._native.path
        state = "loaded" if self._native.loaded else "lazy (samples on disk until first use)"
        rows.append(("state", f"{state}{', from ' + where if where else ''}"))
        return rows

    def __repr__(self) -> str:
        h = self._native.header
        labels = _counts(self._native.veklabels.class_distribution())
        where = self._native.path
        state = "loaded" if self._native.loaded else "lazy"
        return (f"<Scan {h.nlines} x {h.scanspline} grid, {len(self._native)} signals of {h.scanlen} samples at "
                f"{h.samplerate:g} MHz from {h.tzero} ns; labels: {labels}; {state}"
                f"{' from ' + repr(where) if where else ''}>")

    def _repr_html_(self) -> str:
        # A lazy scan shows only what is already in memory: printing it never
        # reads the samples.
        picture = ""
        if self._native.loaded and len(self._native) > 0 and self._native.scanlen > 0:
            caption, image = self._picture()
            picture = f"<div>{caption}</div>{_display.thumbnail(image)}"
        return f"<div><strong>Scan</strong>{_display.table(self._describe())}{picture}</div>"

    def _picture(self) -> tuple[str, npt.NDArray[Any]]:
        """The notebook's picture of a loaded scan and what it shows.

        The largest magnitude of each A-scan, unless most of them reach full
        scale: that picture is flat (the clipped front-surface echo), so the
        largest magnitude behind the first echo is shown instead."""
        image = self._native.image("absmax")
        share = saturated_share(image)
        h = self._native.header
        if share is None or not (np.isfinite(h.samplerate) and h.samplerate > 0):
            return "C-scan: largest magnitude of each A-scan (absmax, counts)", image
        behind = behind_first_echo(self)
        amplitude = self.gate_maps([behind], [("amplitude", 0)])["amplitude", 0]
        return (f"Largest magnitude behind the first echo (counts), from {_PAST_FIRST_ECHO_SAMPLES} samples "
                f"({behind.start:g} ns) after each A-scan first reaches {FOLLOW:.0%} of full scale to its end; "
                f"{share:.0%} of the A-scans reach full scale, so their absmax C-scan is flat"), amplitude


def checked_parts(data: npt.ArrayLike, header: Header | VEKHeader, labels: LabelsLike | None,
                  starts: Sequence[int] | npt.NDArray[np.integer[Any]] | None
                  ) -> tuple[npt.NDArray[np.int8], VEKHeader, VEKLabels | None, npt.NDArray[np.int32] | None]:
    """The parts of a scan, checked as the module does not: a header that
    describes an acquisition, int8 samples that fill its grid, labels (or a
    painted map of them) and start indices one per signal, and ``extra`` keys
    a scan file can store."""
    signals = as_int8(data, "scan samples")
    h = native_header(header)
    check_header(h, "the scan's header")
    check_extra_keys(cast("dict[str, Any]", h.extra))
    rows, cols = signals.shape if signals.ndim == 2 else (-1, -1)
    if (rows, cols) != (h.nlines * h.scanspline, h.scanlen):
        raise ValueError(f"Data mismatch with header: the samples have shape {signals.shape}, the header asks for "
                         f"({h.nlines} x {h.scanspline} = {h.nlines * h.scanspline}, {h.scanlen})")
    veklabels = None if labels is None else labels_for_grid(labels, (h.nlines, h.scanspline))
    return signals, h, veklabels, _checked_starts(starts, rows)


def _counts(distribution: dict[str, int]) -> str:
    return ", ".join(f"{name} {n}" for name, n in distribution.items()) or "none"


def _check_count(what: str, n: int, signals: int) -> None:
    if n != signals:
        raise ValueError(f"{what} hold {n} values for the {signals} signals of the scan; give one per signal")


def _checked_starts(starts: object, n: int) -> npt.NDArray[np.int32] | None:
    """Start indices as int32, one per signal, or None."""
    if starts is None:
        return None
    a = np.asarray(starts)
    if a.dtype.kind not in "iu" and a.size:
        raise TypeError(f"start indices take integers (-1 for an unaligned signal), not {a.dtype} values")
    if a.ndim != 1:
        raise ValueError(f"start indices come one per signal (1-D), not in shape {a.shape}")
    _check_count("start indices", a.size, n)
    limits = np.iinfo(np.int32)
    if a.size and (a.min() < limits.min or a.max() > limits.max):
        raise ValueError(f"start indices are int32; these range from {a.min()} to {a.max()}")
    return a.astype(np.int32)


def _pair(value: object, name: str, form: str) -> tuple[Any, Any]:
    if not isinstance(value, (str, bytes, dict)):
        try:
            first, second = cast("tuple[Any, Any]", value)
            return first, second
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{name} takes a pair {form}, not {arg.describe(value)}")


def _times(start: object, end: object, who: str) -> tuple[float, float]:
    return (arg.number(start, f"{who} start", "a time in ns"), arg.number(end, f"{who} end", "a time in ns"))


def _segments(nperseg: object, noverlap: object, who: str) -> tuple[int, int]:
    return (arg.integer(nperseg, f"{who} nperseg", "samples per segment", minimum=0),
            arg.integer(noverlap, f"{who} noverlap", "samples shared by neighbouring segments", minimum=0))


def _grid_range(bounds: object, extent: int, name: str, unit: str) -> tuple[int, int]:
    """``bounds`` (start, stop) of a grid's ``extent`` lines or columns, checked
    bound by bound (None: all of them)."""
    if bounds is None:
        return 0, extent
    start, stop = (arg.integer(v, name, f"{unit} of the grid")
                   for v in _pair(bounds, name, "(start, stop) of grid " + unit))
    where = f"the grid has {extent} {unit}, {0} to {extent - 1}" if extent > 0 else f"the grid has no {unit}"
    if start < 0 or start >= extent:
        raise ValueError(f"{name} ({start}, {stop}): start {start} lies outside the grid; {where}")
    if stop > extent:
        raise ValueError(f"{name} ({start}, {stop}): stop {stop} lies beyond the grid ({extent} {unit}; stop is "
                         f"exclusive, at most {extent})")
    if stop <= start:
        raise ValueError(f"{name} ({start}, {stop}): stop {stop} is not after start {start}; give "
                         f"(start, stop) with start < stop")
    return start, stop

def as_scan(item: Scan | VEKScan | StrPath, lazy: bool = True) -> Scan:
    """A public scan for a public or native scan (not copied) or a path (opened)."""
    if isinstance(item, Scan):
        return item
    if isinstance(item, VEKScan):
        return Scan(item)
    if isinstance(item, (str, bytes, os.PathLike)):
        return Scan.open(item, lazy=lazy)
    raise TypeError(f"expected a Scan or the path of a scan file, not {type(item).__name__}")


def __dir__() -> list[str]:
    return list(__all__)
