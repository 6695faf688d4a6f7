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

import fcntl
import hashlib
import json
import os
import secrets
import threading
import time
from dataclasses import dataclass
from typing import Literal, Optional

import numpy as np
import numpy.typing as npt

from .. import io as vio
from . import labelling
from ..gates import Gate as _ScanGate
from ..labels import Labels
from ..scan import FOLLOW, Scan, open_scan

__all__ = ["FileInfo", "Gate", "IMAGE_MODES", "GATE_QUANTITIES", "describe", "first_map", "checked_first_view",
           "remember_first_view", "first_view", "load", "image_map", "gate_map",
           "interface_map", "ascan", "bscan_line", "bscan_column", "labels", "begin_save", "save_labels",
           "SaveBusy", "Stored", "Journal", "Found", "journals"]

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


#: The labels as a file holds them (values, names): what a save of labels
#: changed from them expects to find there still.
Stored = tuple[npt.NDArray[np.int8], list[str]]
#: What a file opens with: the first map, the labels as a grid, the class names
#: shown, and the labels as stored.
FirstView = tuple[npt.NDArray[np.float32], npt.NDArray[np.int8], list[str], Stored]


def _labels_of(scan: Scan) -> tuple[npt.NDArray[np.int8], list[str], Stored]:
    stored = (np.array(scan.labels.values, dtype=np.int8), list(scan.labels.names))
    return stored[0].reshape(scan.nlines, scan.cols), stored[1] or ["healthy"], stored


def checked_first_view(path: str) -> FirstView:
    """Reads all of `path` as the viewer does and returns what it opens with:
    the first map, the labels as a grid, the class names and the labels as
    stored.  Run in a child process before serving (vekbase.isolation), this is
    the check that the library reads the file without failing, and its result
    spares the server those reads while the page opens."""
    scan = open_scan(path, lazy=True)
    image = np.asarray(scan.image("absmax"), dtype=np.float32)  # chunk by chunk, never the whole matrix
    return (image, *_labels_of(scan))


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
