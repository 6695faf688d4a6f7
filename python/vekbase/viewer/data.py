"""Everything the viewer reads from or writes to scan files, one function per need.

The viewer's pages and handlers never touch a file or a native object: they ask
here.  Today the samples of a file are read whole, once, into the single scan
this module keeps loaded (the file being looked at; opening another one lets it
go), and the maps, A-scans and B-scans come from that matrix: a gate moved or a
cell clicked is answered in milliseconds, where reading the file again would take
as long as inflating all of it.  Only the first map, shown before the samples
are loaded, is computed from the file chunk by chunk.

Every function takes the path of one of the files the viewer was started with
(the server never takes a path from the browser) and is safe to call from the
server's worker thread: file access is serialised here, since the HDF5 library
serves one thread at a time.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass
from typing import Literal, Optional

import numpy as np
import numpy.typing as npt

from .. import io as vio
from ..gates import Gate as _ScanGate
from ..labels import Labels
from ..scan import FOLLOW, Scan, open_scan

__all__ = ["FileInfo", "Gate", "IMAGE_MODES", "GATE_QUANTITIES", "describe", "first_map", "checked_first_view",
           "remember_first_view", "first_view", "load", "image_map", "gate_map",
           "interface_map", "ascan", "bscan_line", "bscan_column", "labels", "begin_save", "save_labels",
           "SaveBusy"]

#: Maps of the whole A-scan (the image modes of a scan).
IMAGE_MODES = ("absmax", "max", "power")
#: Maps of a gate: its largest magnitude, signed peak, the peak's sign and time.
GATE_QUANTITIES = ("amplitude", "peak", "polarity", "tof")

Reference = Literal["tzero", "interface"]


@dataclass(frozen=True)
class FileInfo:
    """What the viewer shows of a file before any sample is read."""

    path: str
    nlines: int
    cols: int
    scanlen: int
    samplerate: float  #: MHz
    tzero: float  #: ns
    resolution: float  #: µm per grid step; 0 when the file does not say

    @property
    def sample_ns(self) -> float:
        return 1000.0 / self.samplerate if self.samplerate > 0 else 1.0


@dataclass(frozen=True)
class Gate:
    """A time window in ns from `tzero` (the scan's time axis) or from each
    A-scan's interface crossing at `follow` x full scale."""

    start_ns: float
    end_ns: float
    reference: Reference = "interface"
    follow: float = FOLLOW


class SaveBusy(RuntimeError):
    """Another save is still running."""


# The HDF5 library is not thread-safe: one file operation at a time.
_file_lock = threading.Lock()
# Saves are refused, not queued, while one runs.
_save_lock = threading.Lock()
# The one scan held in memory: (path, scan).
_cache_lock = threading.Lock()
_loaded: Optional[tuple[str, Scan]] = None
# Interface crossings of the loaded scan by follow ratio (they do not depend on the gate).
_crossings: dict[float, npt.NDArray[np.float32]] = {}
# What a file opens with, found before serving, by path.
_first_views: dict[str, tuple] = {}


def describe(path: str) -> FileInfo:
    """Grid, sampling and resolution of a file (its samples stay on disk)."""
    with _file_lock:
        scan = open_scan(path, lazy=True)
        h = scan.header
        return FileInfo(path=path, nlines=scan.nlines, cols=scan.cols, scanlen=scan.scanlen,
                        samplerate=scan.samplerate, tzero=float(scan.tzero), resolution=float(h.resolution))


def _scan(path: str) -> Scan:
    """The loaded scan of `path`, reading it when another one (or none) is loaded."""
    global _loaded
    with _cache_lock:
        if _loaded is not None and _loaded[0] == path:
            return _loaded[1]
    with _file_lock:
        with _cache_lock:
            if _loaded is not None and _loaded[0] == path:
                return _loaded[1]
            # The previous matrix goes before the next one is read.
            _loaded = None
            _crossings.clear()
        scan = open_scan(path, lazy=True).load()
        with _cache_lock:
            _loaded = (path, scan)
        return scan


# --- maps -------------------------------------------------------------------------------------------


def first_map(path: str) -> npt.NDArray[np.float32]:
    """The map a file opens with: the largest magnitude of each A-scan."""
    known = first_view(path)
    if known is not None:
        return known[0]
    with _file_lock:
        return np.asarray(open_scan(path, lazy=True).image("absmax"), dtype=np.float32)


FirstView = tuple[npt.NDArray[np.float32], npt.NDArray[np.int8], list[str]]


def checked_first_view(path: str) -> FirstView:
    """Reads all of `path` as the viewer does and returns what it opens with:
    the first map, the labels as a grid and the class names.  Run in a child
    process before serving (vekbase.isolation), this is the check that the
    library reads the file without failing, and its result spares the server
    those reads while the page opens."""
    scan = open_scan(path, lazy=True)
    values = np.array(scan.labels.values, dtype=np.int8).reshape(scan.nlines, scan.cols)
    names = scan.labels.names or ["healthy"]
    image = np.asarray(scan.image("absmax"), dtype=np.float32)  # chunk by chunk, never the whole matrix
    return image, values, names


def remember_first_view(path: str, view: FirstView) -> None:
    """Keeps what checked_first_view found in `path`."""
    with _cache_lock:
        _first_views[path] = view


def first_view(path: str) -> Optional[FirstView]:
    """The first map, labels and names of `path` found before serving, while
    the labels are still the file's."""
    with _cache_lock:
        return _first_views.get(path)


def load(path: str) -> None:
    """Reads the samples of `path` into memory now (letting the previous file's go)."""
    _scan(path)


def image_map(path: str, mode: str) -> npt.NDArray[np.float32]:
    """An image mode of the whole A-scans ('absmax', 'max', 'power') as float32 (nlines, cols)."""
    if mode not in IMAGE_MODES:
        raise ValueError(f"unknown map {mode!r}; the image maps are {', '.join(IMAGE_MODES)}")
    return np.asarray(_scan(path).image(mode), dtype=np.float32)  # type: ignore[arg-type]


def interface_map(path: str, follow: float) -> npt.NDArray[np.float32]:
    """Time in ns (on the scan's axis) at which each A-scan's magnitude first
    reaches ``follow`` x full scale, interpolated; NaN where it never does."""
    scan = _scan(path)
    key = float(follow)
    with _cache_lock:
        known = _crossings.get(key)
    if known is not None:
        return known
    crossing = scan.interface_times(key)
    with _cache_lock:
        _crossings[key] = crossing
    return crossing


def gate_map(path: str, quantity: str, gate: Gate) -> npt.NDArray[np.float32]:
    """A quantity of `gate` ('amplitude', 'peak', 'polarity', 'tof') as float32
    (nlines, cols), NaN where undefined (polarity: 0)."""
    if quantity not in GATE_QUANTITIES:
        raise ValueError(f"unknown map {quantity!r}; the gate maps are {', '.join(GATE_QUANTITIES)}")
    if gate.reference not in ("tzero", "interface"):
        raise ValueError(f"a gate's reference is 'tzero' or 'interface', not {gate.reference!r}")
    scan = _scan(path)
    found = scan.gate_maps([_ScanGate(gate.start_ns, gate.end_ns, gate.reference)], [(quantity, 0)],
                           follow=gate.follow, threshold=gate.follow)
    return np.asarray(found[quantity, 0], dtype=np.float32)


# --- signals ----------------------------------------------------------------------------------------


def _check_cell(scan: Scan, line: int, col: int) -> None:
    if not (0 <= line < scan.nlines and 0 <= col < scan.cols):
        raise IndexError(f"no A-scan at line {line}, column {col}: the grid has lines 0..{scan.nlines - 1} and "
                         f"columns 0..{scan.cols - 1}")


def ascan(path: str, line: int, col: int) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int8]]:
    """The time axis (ns) and samples of the A-scan at (line, col)."""
    scan = _scan(path)
    _check_cell(scan, line, col)
    return scan.time(line * scan.cols + col), scan[line, col]


def bscan_line(path: str, line: int) -> npt.NDArray[np.int8]:
    """The A-scans of grid line `line`, (cols, scanlen)."""
    scan = _scan(path)
    _check_cell(scan, line, 0)
    return scan[line * scan.cols:(line + 1) * scan.cols]


def bscan_column(path: str, col: int) -> npt.NDArray[np.int8]:
    """The A-scans of grid column `col`, (nlines, scanlen)."""
    scan = _scan(path)
    _check_cell(scan, 0, col)
    return scan[col::scan.cols]


# --- labels -----------------------------------------------------------------------------------------


def labels(path: str) -> tuple[npt.NDArray[np.int8], list[str]]:
    """The file's labels as an (nlines, cols) int8 grid and its class names
    ('healthy' first), read from the file as it is now."""
    with _file_lock:
        scan = open_scan(path, lazy=True)
        values = np.array(scan.labels.values, dtype=np.int8)
        names = scan.labels.names or ["healthy"]
        return values.reshape(scan.nlines, scan.cols), names


def begin_save() -> None:
    """Reserves the one save that may run; raises SaveBusy while another runs.
    The save_labels call that follows gives the reservation back."""
    if not _save_lock.acquire(blocking=False):
        raise SaveBusy("a save is already running; wait for it to finish")


def save_labels(path: str, values: npt.NDArray[np.int8], names: list[str], output: Optional[str] = None) -> bool:
    """Writes the labels into `path`, or into the new file `output`, in the save
    reserved by begin_save; returns whether the samples were copied as stored."""
    try:
        labels_ = Labels(np.ascontiguousarray(values, dtype=np.int8).ravel(), names)
        with _file_lock:
            with _cache_lock:  # the labels found before serving are no longer the file's
                _first_views.pop(path, None)
                _first_views.pop(output or path, None)
            return vio.write_labels(path, labels_, output)
    finally:
        _save_lock.release()
