"""Everything the viewer reads from or writes to scan files, one function per need.

The viewer's pages and handlers never touch a file or a native object: they ask
here.  Today the samples of a file are read whole, once, into the single scan
this module keeps loaded (the file being looked at; opening another one lets it
go), and the maps, A-scans and B-scans come from that matrix: a gate moved or a
cell clicked is answered in milliseconds, where reading the file again would take
as long as inflating all of it.  The measures at the cursor and along its line
and column are the library's gate maps of those A-scans alone (a crop of the
matrix), so a click costs what those few A-scans cost.

Every function takes the path of one of the files the viewer was started with
(the server never takes a path from the browser) and is safe to call from the
server's worker thread: file access is serialised here, since the HDF5 library
serves one thread at a time.
"""

from __future__ import annotations

import os
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from .. import io as vio
from ..gates import Gate
from ..labels import Labels
from ..scan import FOLLOW, Scan, behind_first_echo, open_scan, saturated_share

__all__ = ["FileInfo", "GateSet", "MapKey", "FirstView", "CellMeasures", "IMAGE_MODES", "GATE_QUANTITIES",
           "FOLLOW", "describe", "first_map", "checked_first_view", "remember_first_view", "first_view",
           "load", "map_image", "at_cell", "along", "ascan", "bscan_line", "bscan_column", "labels", "begin_save",
           "save_labels", "SaveBusy", "map_file", "MAP_FORMATS"]

#: Maps of the whole A-scan (the image modes of a scan).
IMAGE_MODES = ("absmax", "max", "power")
#: Maps of one gate: its largest magnitude, signed peak, the peak's sign and time.
GATE_QUANTITIES = ("amplitude", "peak", "polarity", "tof")

#: The formats a map is exported in (vekbase.exports), with what each needs.
MAP_FORMATS = {".npy": "", ".csv": "", ".tiff": "tifffile (the 'tiff' extra)",
               ".nc": "xarray and h5netcdf (the 'netcdf' extra)"}

#: A map: an image mode ``("absmax",)``, a quantity of gate g ``("tof", g)``
#: or the thickness between gates i < j ``("thickness", i, j)``.
MapKey = tuple[Union[str, int], ...]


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
class GateSet:
    """The gates the viewer measures in (each a :class:`vekbase.Gate` on tzero,
    on the interface or on an earlier gate's peak, by index), the interface
    level `follow` (a fraction of full scale) and the speed of sound
    `velocity` in m/s (None: no thickness is measured)."""

    gates: tuple[Gate, ...]
    follow: float = FOLLOW
    velocity: Optional[float] = None

    def maps(self) -> list[MapKey]:
        """Every map of these gates: each quantity of each gate, then the
        thickness between each pair (with a speed of sound)."""
        keys: list[MapKey] = [(q, g) for g in range(len(self.gates)) for q in GATE_QUANTITIES]
        if self.velocity is not None:
            keys += [("thickness", i, j) for i in range(len(self.gates)) for j in range(i + 1, len(self.gates))]
        return keys


@dataclass(frozen=True)
class FirstView:
    """What a file opens with: its gates (behind the first echo), the map
    `image` of `key` (of those gates, or of the whole A-scans), the line
    saying why that map (or ''), the labels as a grid and the class names."""

    gates: GateSet
    image: npt.NDArray[np.float32]
    key: MapKey
    note: str
    values: npt.NDArray[np.int8]
    names: list[str]


@dataclass
class CellMeasures:
    """The gates at one cell: each map's value (`values`, by key), each gate's
    window ``(start, end)`` in ns on the time axis (NaN where its reference is
    not there) and the interface crossing (NaN where there is none)."""

    values: dict[MapKey, float] = field(default_factory=dict)
    windows: list[tuple[float, float]] = field(default_factory=list)
    crossing: float = float("nan")


class SaveBusy(RuntimeError):
    """Another save is still running."""


# The HDF5 library is not thread-safe: one file operation at a time.
_file_lock = threading.Lock()
# Saves are refused, not queued, while one runs.
_save_lock = threading.Lock()
# The one scan held in memory: (path, scan).
_cache_lock = threading.Lock()
_loaded: Optional[tuple[str, Scan]] = None
# What a file opens with, found before serving, by path.
_first_views: dict[str, FirstView] = {}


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
        scan = open_scan(path, lazy=True).load()
        with _cache_lock:
            _loaded = (path, scan)
        return scan


# --- maps -------------------------------------------------------------------------------------------


def _opening(scan: Scan, values: npt.NDArray[np.int8], names: list[str]) -> FirstView:
    """The first view of `scan`: its absmax map, or, when that shows only the
    clipped surface echo (the rule ``vekbase cscan`` warns by and a notebook's
    picture follows), the largest magnitude behind the first echo, with the
    line saying so."""
    image = np.asarray(scan.image("absmax"), dtype=np.float32)
    gates = GateSet((behind_first_echo(scan),))
    share = saturated_share(image)
    if share is None:
        return FirstView(gates, image, ("absmax",), "", values, names)
    amplitude = _measured(scan, gates, [("amplitude", 0)])[0]
    note = (f"absmax is flat here: {share:.0%} of the A-scans reach full scale (the clipped surface echo), so the "
            "map is the largest magnitude behind that echo, in gate 1")
    return FirstView(gates, amplitude, ("amplitude", 0), note, values, names)


def first_map(path: str) -> FirstView:
    """What `path` opens with: its first map (found before serving if it
    was), labels and class names.  Not found before, the samples are read
    into memory here (the views need them next)."""
    known = first_view(path)
    if known is not None:
        return known
    values, names = labels(path)
    return _opening(_scan(path), values, names)


def checked_first_view(path: str) -> FirstView:
    """Reads all of `path` as the viewer does and returns what it opens with.
    Run in a child process before serving (vekbase.isolation), this is the
    check that the library reads the file without failing, and its result
    spares the server those reads while the page opens.  The samples are
    read whole, once: a gated first map needs them, and the server holds as
    much once the page is open."""
    scan = open_scan(path, lazy=True)
    values = np.array(scan.labels.values, dtype=np.int8).reshape(scan.nlines, scan.cols)
    names = scan.labels.names or ["healthy"]
    return _opening(scan.load(), values, names)


def remember_first_view(path: str, view: FirstView) -> None:
    """Keeps what checked_first_view found in `path`."""
    with _cache_lock:
        _first_views[path] = view


def first_view(path: str) -> Optional[FirstView]:
    """The first view of `path` found before serving, while the labels are
    still the file's."""
    with _cache_lock:
        return _first_views.get(path)


def load(path: str) -> None:
    """Reads the samples of `path` into memory now (letting the previous file's go)."""
    _scan(path)


def _measured(scan: Scan, gates: GateSet, keys: list[MapKey]) -> list[npt.NDArray[np.float32]]:
    """The maps `keys` of `gates` in `scan` (all in one pass), as float32."""
    found = scan.gate_maps(list(gates.gates), keys, follow=gates.follow, threshold=gates.follow,
                           velocity=gates.velocity)
    return [np.asarray(found[key], dtype=np.float32) for key in keys]


def map_image(path: str, key: MapKey, gates: GateSet) -> npt.NDArray[np.float32]:
    """The map `key` of the file as float32 (nlines, cols): an image mode of
    the whole A-scans, or a map of `gates` (NaN where undefined; polarity 0)."""
    scan = _scan(path)
    if key[0] in IMAGE_MODES:
        return np.asarray(scan.image(key[0]), dtype=np.float32)  # type: ignore[arg-type]
    if key not in gates.maps():
        raise ValueError(f"no map {key!r} of these gates")
    return _measured(scan, gates, [key])[0]


def at_cell(path: str, gates: GateSet, line: int, col: int) -> CellMeasures:
    """Every map of `gates` at (line, col), where each gate lies there and
    the interface crossing: the library's maps of that one A-scan."""
    scan = _scan(path)
    _check_cell(scan, line, col)
    cell = scan.crop(lines=(line, line + 1), cols=(col, col + 1))
    keys = gates.maps()
    values = {key: float(m[0, 0]) for key, m in zip(keys, _measured(cell, gates, keys))}
    windows = [(float(a[0, 0]), float(b[0, 0])) for a, b in cell.gate_windows(list(gates.gates),
                                                                                follow=gates.follow)]
    return CellMeasures(values, windows, float(cell.interface_times(gates.follow)[0, 0]))


def along(path: str, gates: GateSet, line: Optional[int] = None, col: Optional[int] = None
          ) -> tuple[list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]], npt.NDArray[np.float32]]:
    """Where each gate lies along grid line `line` (or column `col`): its
    start and end at each cell, and the interface crossings there."""
    scan = _scan(path)
    _check_cell(scan, line or 0, col or 0)
    part = scan.crop(lines=(line, line + 1)) if line is not None else scan.crop(cols=(col, col + 1))
    windows = [(a.ravel(), b.ravel()) for a, b in part.gate_windows(list(gates.gates), follow=gates.follow)]
    return windows, part.interface_times(gates.follow).ravel()


def map_file(image: npt.NDArray[np.float32], form: str, name: str, resolution: float,
             attrs: dict[str, object]) -> bytes:
    """The map `image` as a file of the format `form` (a MAP_FORMATS
    extension), named `name` where the format keeps names, with `attrs`; its
    bytes, for the browser to download (vekbase.exports writes it, into a
    folder of its own that goes once read)."""
    from ..exports import save_map

    if form not in MAP_FORMATS:
        raise ValueError(f"a map is exported as {', '.join(MAP_FORMATS)}, not {form!r}")
    with tempfile.TemporaryDirectory(prefix="vekbase-view-") as folder:
        target = os.path.join(folder, "map" + form)
        try:
            save_map(target, image, resolution=resolution, name=name, attrs=attrs)
        except ImportError as e:
            raise ValueError(f"the {form} format needs {MAP_FORMATS[form]}, which is not installed") from e
        with open(target, "rb") as f:
            return f.read()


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
