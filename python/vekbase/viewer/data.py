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

import fcntl
import hashlib
import json
import os
import secrets
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from .. import io as vio
from ..gates import SPECTRAL, Gate
from ..labels import Labels
from ..scan import FOLLOW, Scan, behind_first_echo, open_scan, saturated_share
from . import labelling

__all__ = ["FileInfo", "GateSet", "MapKey", "FirstView", "CellMeasures", "Stored", "IMAGE_MODES",
           "GATE_QUANTITIES", "SPECTRAL_QUANTITIES", "FOLLOW", "whole_band", "describe", "first_map",
           "checked_first_view", "remember_first_view", "first_view", "load", "map_image", "at_cell", "along",
           "ascan", "bscan_line", "bscan_column", "labels",
           "begin_save", "save_labels", "SaveBusy", "map_file", "MAP_FORMATS", "Journal", "Found", "journals"]

#: Maps of the whole A-scan (the image modes of a scan).
IMAGE_MODES = ("absmax", "max", "power")
#: Maps of one gate: its largest magnitude, signed peak, the peak's sign and time.
GATE_QUANTITIES = ("amplitude", "peak", "polarity", "tof")
#: Maps of one gate's spectrum, measured only when shown: a transform per
#: A-scan costs more than a gate drag or a click may take.
SPECTRAL_QUANTITIES = SPECTRAL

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
        """Every map of these gates: each quantity of each gate, its spectral
        ones, then the thickness between each pair (with a speed of sound)."""
        n = len(self.gates)
        return ([(q, g) for g in range(n) for q in GATE_QUANTITIES + SPECTRAL_QUANTITIES]
                + self._thicknesses())

    def at_cursor(self) -> list[MapKey]:
        """The maps read out at the cursor: each gate's echo (not its
        spectrum) and the thicknesses."""
        return [(q, g) for g in range(len(self.gates)) for q in GATE_QUANTITIES] + self._thicknesses()

    def _thicknesses(self) -> list[MapKey]:
        if self.velocity is None:
            return []
        n = len(self.gates)
        return [("thickness", i, j) for i in range(n) for j in range(i + 1, n)]


def whole_band(samplerate: float) -> tuple[float, float]:
    """The band a band-energy map sums over, in MHz: the whole one-sided
    spectrum, from 0 to the Nyquist frequency, so that the map is all of the
    gated echo's energy (its window's sum of squares) whatever the probe.
    The library takes no default band; this one needs no knowledge of the
    transducer, which a file does not record."""
    return 0.0, samplerate / 2.0


#: The labels as a file holds them (values, names): what a save of labels
#: changed from them expects to find there still.
Stored = tuple[npt.NDArray[np.int8], list[str]]


@dataclass(frozen=True)
class FirstView:
    """What a file opens with: its gates (behind the first echo), the map
    `image` of `key` (of those gates, or of the whole A-scans), the line
    saying why that map (or ''), the labels as a grid, the class names shown
    and the labels as stored."""

    gates: GateSet
    image: npt.NDArray[np.float32]
    key: MapKey
    note: str
    values: npt.NDArray[np.int8]
    names: list[str]
    stored: Stored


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


def _opening(scan: Scan, values: npt.NDArray[np.int8], names: list[str], stored: Stored) -> FirstView:
    """The first view of `scan`: its absmax map, or, when that shows only the
    clipped surface echo (the rule ``vekbase cscan`` warns by and a notebook's
    picture follows), the largest magnitude behind the first echo, with the
    line saying so."""
    image = np.asarray(scan.image("absmax"), dtype=np.float32)
    gates = GateSet((behind_first_echo(scan),))
    share = saturated_share(image)
    if share is None:
        return FirstView(gates, image, ("absmax",), "", values, names, stored)
    amplitude = _measured(scan, gates, [("amplitude", 0)])[0]
    note = (f"absmax is flat here: {share:.0%} of the A-scans reach full scale (the clipped surface echo), so the "
            "map is the largest magnitude behind that echo, in gate 1")
    return FirstView(gates, amplitude, ("amplitude", 0), note, values, names, stored)


def first_map(path: str) -> FirstView:
    """What `path` opens with: its first map (found before serving if it
    was), labels and class names.  Not found before, the samples are read
    into memory here (the views need them next)."""
    known = first_view(path)
    if known is not None:
        return known
    values, names, stored = labels(path)
    return _opening(_scan(path), values, names, stored)


def _labels_of(scan: Scan) -> tuple[npt.NDArray[np.int8], list[str], Stored]:
    stored = (np.array(scan.labels.values, dtype=np.int8), list(scan.labels.names))
    return stored[0].reshape(scan.nlines, scan.cols), stored[1] or ["healthy"], stored


def checked_first_view(path: str) -> FirstView:
    """Reads all of `path` as the viewer does and returns what it opens with.
    Run in a child process before serving (vekbase.isolation), this is the
    check that the library reads the file without failing, and its result
    spares the server those reads while the page opens.  The samples are
    read whole, once: a gated first map needs them, and the server holds as
    much once the page is open."""
    scan = open_scan(path, lazy=True)
    return _opening(scan.load(), *_labels_of(scan))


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
    band = whole_band(scan.samplerate) if any(key[0] == "band_energy" for key in keys) else None
    found = scan.gate_maps(list(gates.gates), keys, follow=gates.follow, threshold=gates.follow,
                           velocity=gates.velocity, band=band)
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
    """The maps of `gates` read out at (line, col), where each gate lies
    there and the interface crossing: the library's maps of that one A-scan."""
    scan = _scan(path)
    _check_cell(scan, line, col)
    cell = scan.crop(lines=(line, line + 1), cols=(col, col + 1))
    keys = gates.at_cursor()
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


def labels(path: str) -> tuple[npt.NDArray[np.int8], list[str], Stored]:
    """The file's labels as an (nlines, cols) int8 grid, its class names
    ('healthy' first) and the labels as stored, read from the file as it is
    now."""
    with _file_lock:
        return _labels_of(open_scan(path, lazy=True))


def begin_save() -> None:
    """Reserves the one save that may run; raises SaveBusy while another runs.
    The save_labels call that follows gives the reservation back."""
    if not _save_lock.acquire(blocking=False):
        raise SaveBusy("a save is already running; wait for it to finish")


def save_labels(path: str, values: npt.NDArray[np.int8], names: list[str], output: Optional[str] = None,
                expected: Optional[Stored] = None) -> tuple[bool, Stored]:
    """Writes the labels into `path`, or into the new file `output`, in the save
    reserved by begin_save; returns whether the samples were copied as stored,
    and the labels as the file written now stores them.  With `expected` (the
    labels as stored that these were painted on), `path` is written only while
    it holds those still: else FileChangedError, and nothing is written."""
    try:
        labels_ = Labels(np.ascontiguousarray(values, dtype=np.int8).ravel(), names)
        before = None if expected is None else Labels(*expected)
        with _file_lock:
            with _cache_lock:  # the labels found before serving are no longer the file's
                _first_views.pop(path, None)
                _first_views.pop(output or path, None)
            copied = vio.write_labels(path, labels_, output, expected=before if output is None else None)
        written = labels_.native
        return copied, (np.array(written.labels, dtype=np.int8), list(written.label_names))
    finally:
        _save_lock.release()


# --- the journal of painted labels ----------------------------------------------------------------
#
# Every change painted on a file is appended to a journal beside it as it is
# made, so that a browser or a server that dies loses none: the next viewer of
# the file finds the journal and offers to restore the changes.  A journal is
# one JSON object per line: first what it was painted on, then each change
# ("set": the cells as runs of flat indices, "name": the class, null to
# unlabel) and each "undo" and "redo".  Its session holds a lock on it while it
# lives (the kernel drops the lock when the server dies); a journal nobody
# holds is one to restore.  A save of the changes removes it.

JOURNAL_SUFFIX = ".vekbase-labels"


def _runs(cells: npt.NDArray[np.intp]) -> list[list[int]]:
    """Sorted flat indices as [start, length] runs (a box is a run per line)."""
    if cells.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(cells) != 1) + 1
    starts = np.concatenate([[0], breaks])
    stops = np.concatenate([breaks, [cells.size]])
    return [[int(cells[a]), int(b - a)] for a, b in zip(starts, stops)]


def _cells(runs: list[list[int]]) -> npt.NDArray[np.intp]:
    if not runs:
        return np.empty(0, np.intp)
    return np.concatenate([np.arange(int(a), int(a) + int(n), dtype=np.intp) for a, n in runs])


def _journal_glob(path: str) -> tuple[str, str]:
    folder, name = os.path.split(os.path.abspath(path))
    return folder, "." + name + "."


class Journal:
    """The journal of one page's changes to `path`, created with the first one."""

    def __init__(self, path: str, stored: Stored) -> None:
        self.path = path
        folder, prefix = _journal_glob(path)
        self.file = os.path.join(folder, prefix + secrets.token_hex(8) + JOURNAL_SUFFIX)
        self._fd = os.open(self.file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_CLOEXEC, 0o600)
        fcntl.flock(self._fd, fcntl.LOCK_EX)
        values, names = stored
        self._write({"journal": 1, "file": os.path.basename(path), "names": names,
                     "labels": hashlib.sha256(np.ascontiguousarray(values, np.int8).tobytes()).hexdigest(),
                     "started": time.time()})

    def _write(self, record: dict) -> None:
        line = (json.dumps(record, separators=(",", ":")) + "\n").encode()
        os.write(self._fd, line)
        # On disk before the page says it is done: a power cut loses nothing either.
        os.fsync(self._fd)

    def changed(self, change: labelling.Change) -> None:
        if len(change) == 1:
            cells, name = change[0]
            self._write({"set": _runs(np.asarray(cells)), "name": name})
        else:  # several classes at once (predictions accepted): undone as one
            self._write({"each": [[_runs(np.asarray(cells)), name] for cells, name in change]})

    def undone(self) -> None:
        self._write({"undo": 1})

    def redone(self) -> None:
        self._write({"redo": 1})

    def close(self) -> None:
        """Lets the journal go, kept: its changes were not saved."""
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def discard(self) -> None:
        """Removes the journal: its changes were saved, or dropped."""
        try:
            os.unlink(self.file)
        except FileNotFoundError:
            pass
        self.close()


@dataclass(frozen=True)
class Found:
    """A journal of changes nobody saved, left by a page that is gone."""

    file: str
    history: list[labelling.Change]
    started: float
    labels_digest: str  #: of the labels the changes were painted on
    names: list[str]

    def painted_on(self, stored: Stored) -> bool:
        """Whether `stored` are the labels the changes were painted on."""
        digest = hashlib.sha256(np.ascontiguousarray(stored[0], np.int8).tobytes()).hexdigest()
        return digest == self.labels_digest and list(stored[1]) == self.names

    def discard(self) -> None:
        try:
            os.unlink(self.file)
        except FileNotFoundError:
            pass


def _read_journal(file: str) -> Optional[Found]:
    with open(file, "rb") as f:
        try:
            # Held by a live page: not one to restore.
            fcntl.flock(f.fileno(), fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            return None
        lines = f.read().splitlines()
    try:
        head = json.loads(lines[0]) if lines else {}
    except ValueError:
        head = {}  # cut short before its first change: nothing to restore
    done: list[labelling.Change] = []
    undone: list[labelling.Change] = []
    for line in lines[1:]:
        try:
            record = json.loads(line)
        except ValueError:
            break  # a line cut short by the crash ends it; what came before stands
        if "set" in record or "each" in record:
            groups = record["each"] if "each" in record else [[record["set"], record.get("name")]]
            done.append([(_cells(runs), None if name is None else str(name)) for runs, name in groups])
            undone.clear()
        elif "undo" in record and done:
            undone.append(done.pop())
        elif "redo" in record and undone:
            done.append(undone.pop())
    return Found(file, done, float(head.get("started", 0.0)), str(head.get("labels", "")),
                 [str(n) for n in head.get("names", [])])


def journals(path: str) -> list[Found]:
    """The journals of changes to `path` that pages which are gone left
    unsaved, the newest first (journals with nothing left to restore are
    removed)."""
    folder, prefix = _journal_glob(path)
    found = []
    try:
        names = [n for n in os.listdir(folder) if n.startswith(prefix) and n.endswith(JOURNAL_SUFFIX)]
    except OSError:
        return []
    for name in names:
        file = os.path.join(folder, name)
        try:
            journal = _read_journal(file)
        except OSError:
            continue
        if journal is not None and journal.history:
            found.append(journal)
        elif journal is not None:
            journal.discard()
    return sorted(found, key=lambda j: -j.started)
