"""The labels a viewer session paints: one class value per grid cell with the
class names, cells chosen by box or lasso, assignments undone and redone.

Pure NumPy on the grid; the session turns pointer geometry into cells here and
shows what this module holds.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional

import numpy as np
import numpy.typing as npt

__all__ = ["Grid", "LabelEdits", "MAX_CLASS_NAME", "MAX_POLYGON_POINTS", "Change", "Stroke", "check_class_name",
           "replayed", "stored_labels"]

#: Longest class name accepted from the page.
MAX_CLASS_NAME = 64
#: Most vertices of a lasso accepted from the page.
MAX_POLYGON_POINTS = 20_000
# Class values are int8: 0 (healthy) to 127.
MAX_CLASSES = 128


@dataclass(frozen=True)
class Grid:
    """Where the cells of an (nlines, cols) grid lie on the page: cell (l, c)
    covers [c, c + 1) x [l, l + 1) times `step` (mm per grid step, or 1)."""

    nlines: int
    cols: int
    step: float

    def cell_at(self, x: float, y: float) -> tuple[int, int] | None:
        """The (line, col) under the point, or None outside the grid."""
        if not (np.isfinite(x) and np.isfinite(y)):
            return None
        col, line = int(np.floor(x / self.step)), int(np.floor(y / self.step))
        if 0 <= line < self.nlines and 0 <= col < self.cols:
            return line, col
        return None

    def _centres_within(self, low: float, high: float, n: int) -> tuple[int, int]:
        """Indices [first, stop) of the cells whose centres lie in [low, high]."""
        first = int(np.ceil(np.clip(low / self.step - 0.5, -1, n)))
        last = int(np.floor(np.clip(high / self.step - 0.5, -1, n)))
        return max(first, 0), min(last, n - 1) + 1

    def box(self, x0: float, x1: float, y0: float, y1: float) -> npt.NDArray[np.bool_]:
        """Cells whose centres lie in the box (any corner order)."""
        mask = np.zeros((self.nlines, self.cols), dtype=bool)
        values = np.array([x0, x1, y0, y1], dtype=float)
        if not np.isfinite(values).all():
            raise ValueError("a selection box needs finite corners")
        c0, c1 = self._centres_within(min(x0, x1), max(x0, x1), self.cols)
        l0, l1 = self._centres_within(min(y0, y1), max(y0, y1), self.nlines)
        if c0 < c1 and l0 < l1:
            mask[l0:l1, c0:c1] = True
        return mask

    def polygon(self, xs: npt.ArrayLike, ys: npt.ArrayLike) -> npt.NDArray[np.bool_]:
        """Cells whose centres lie inside the polygon (even-odd rule)."""
        px, py = np.asarray(xs, dtype=float).ravel(), np.asarray(ys, dtype=float).ravel()
        if px.size != py.size or px.size < 3:
            raise ValueError("a lasso needs at least three points")
        if px.size > MAX_POLYGON_POINTS:
            raise ValueError(f"a lasso of {px.size} points is more than the {MAX_POLYGON_POINTS} taken")
        if not (np.isfinite(px).all() and np.isfinite(py).all()):
            raise ValueError("a lasso needs finite points")
        mask = np.zeros((self.nlines, self.cols), dtype=bool)
        c0, c1 = self._centres_within(px.min(), px.max(), self.cols)
        l0, l1 = self._centres_within(py.min(), py.max(), self.nlines)
        if not (c0 < c1 and l0 < l1):
            return mask
        cx = (np.arange(c0, c1) + 0.5) * self.step
        cy = (np.arange(l0, l1) + 0.5) * self.step
        inside = np.zeros((l1 - l0, c1 - c0), dtype=bool)
        # Each edge flips the cells to the left of where it crosses their row.
        for (xa, ya), (xb, yb) in zip(zip(px, py), zip(np.roll(px, -1), np.roll(py, -1))):
            rows = (ya > cy) != (yb > cy)
            if not rows.any():
                continue
            at = xa + (cy[rows] - ya) * (xb - xa) / (yb - ya)
            inside[rows] ^= cx[None, :] < at[:, None]
        mask[l0:l1, c0:c1] = inside
        return mask


def check_class_name(name: object) -> str:
    """A class name typed in the page, trimmed, or ValueError saying what is wrong."""
    if not isinstance(name, str):
        raise ValueError("a class name is text")
    text = name.strip()
    if not text:
        raise ValueError("type a class name first")
    if len(text) > MAX_CLASS_NAME:
        raise ValueError(f"a class name of {len(text)} characters is longer than the {MAX_CLASS_NAME} allowed")
    if not text.isprintable():
        raise ValueError("a class name holds printable characters only")
    if text.lower() == "unlabeled":
        raise ValueError("'unlabeled' is not a class: use Erase to unlabel cells")
    return text


@dataclass
class _Change:
    cells: npt.NDArray[np.intp]  # those it changed
    before: npt.NDArray[np.int8]
    after: int | npt.NDArray[np.int8]  # one class for every cell, or each cell's own
    # Every cell the user gave a class, by class value: what is made again on other labels.
    strokes: list[tuple[npt.NDArray[np.intp], int]]


#: A painted change as it is kept (journalled, or made again on other labels):
#: the cells given a class (flat indices) and the class's name (None: unlabeled).
#: One change gives one or more such groups of cells a class each.
Stroke = tuple[npt.NDArray[np.intp], Optional[str]]
Change = list[Stroke]


@dataclass
class LabelEdits:
    """Label values of an (nlines, cols) grid (-1 unlabeled, 0 healthy, 1...
    named classes) and the names by value; every change can be undone."""

    values: npt.NDArray[np.int8]  #: (nlines, cols)
    names: list[str]
    _undo: list[_Change] = field(default_factory=list)
    _redo: list[_Change] = field(default_factory=list)
    changed: bool = False

    def class_value(self, name: str) -> int:
        """The value of class `name` (case-insensitive), added as a new class when unknown."""
        text = check_class_name(name)
        lowered = [n.lower() for n in self.names]
        if text.lower() in lowered:
            return lowered.index(text.lower())
        if len(self.names) >= MAX_CLASSES:
            raise ValueError(f"a scan holds at most {MAX_CLASSES - 1} classes besides 'healthy'")
        self.names.append(text)
        return len(self.names) - 1

    def _apply(self, change: _Change) -> None:
        self.values.ravel()[change.cells] = change.after

    def set(self, mask: npt.NDArray[np.bool_], value: int) -> int:
        """Gives the cells of `mask` the class `value` (-1 unlabels); returns how many changed."""
        if not -1 <= value < len(self.names):
            raise ValueError(f"no class with the value {value}")
        cells = np.flatnonzero(mask.ravel() & (self.values.ravel() != value))
        if cells.size == 0:
            return 0
        change = _Change(cells, self.values.ravel()[cells].copy(), int(value),
                         [(np.flatnonzero(mask.ravel()), int(value))])
        self._apply(change)
        self._undo.append(change)
        self._redo.clear()
        self.changed = True
        return int(cells.size)

    def set_each(self, mask: npt.NDArray[np.bool_], values: npt.NDArray[np.integer]) -> int:
        """Gives each cell of `mask` its class in `values` (an (nlines, cols)
        grid of class values) as one change, undone at once; returns how many
        changed."""
        grid = np.asarray(values).ravel()
        if grid.size != self.values.size:
            raise ValueError(f"{grid.size} class values for a grid of {self.values.size} cells")
        cells = np.flatnonzero(mask.ravel() & (self.values.ravel() != grid))
        after = grid[cells].astype(np.int8)
        if after.size and not (after.min() >= -1 and after.max() < len(self.names)):
            raise ValueError("class values outside the classes named")
        if cells.size == 0:
            return 0
        given = np.flatnonzero(mask.ravel())
        strokes = [(given[grid[given] == v], int(v)) for v in np.unique(grid[given])]
        change = _Change(cells, self.values.ravel()[cells].copy(), after, strokes)
        self._apply(change)
        self._undo.append(change)
        self._redo.clear()
        self.changed = True
        return int(cells.size)

    def undo(self) -> bool:
        if not self._undo:
            return False
        change = self._undo.pop()
        self.values.ravel()[change.cells] = change.before
        self._redo.append(change)
        self.changed = True
        return True

    def redo(self) -> bool:
        if not self._redo:
            return False
        change = self._redo.pop()
        self._apply(change)
        self._undo.append(change)
        self.changed = True
        return True

    @property
    def can_undo(self) -> bool:
        return bool(self._undo)

    @property
    def can_redo(self) -> bool:
        return bool(self._redo)

    def _kept(self, change: _Change) -> Change:
        return [(cells, None if value < 0 else self.names[value]) for cells, value in change.strokes]

    def last_change(self) -> Change:
        """The change made last (set or redone), as it is kept."""
        return self._kept(self._undo[-1])

    def history(self) -> list[Change]:
        """The changes made and not undone, in their order."""
        return [self._kept(c) for c in self._undo]

    def counts(self) -> list[tuple[int, str, int]]:
        """(value, name, cells) of every named class and of unlabeled (-1), in value order."""
        found = np.bincount(self.values.ravel().astype(np.int64) + 1, minlength=len(self.names) + 1)
        rows = [(-1, "unlabeled", int(found[0]))]
        rows += [(v, name, int(found[v + 1])) for v, name in enumerate(self.names)]
        return rows


def stored_labels(values: npt.ArrayLike, names: list[str]) -> tuple[LabelEdits, int]:
    """The labels a file holds, ready to paint, and how many of its values
    (below -1) are taken as unlabeled.  A file naming no class has 'healthy';
    a class value without a name keeps the name it goes by."""
    grid = np.array(values, dtype=np.int8)
    invalid = int((grid < -1).sum())
    grid[grid < -1] = -1
    names = list(names) or ["healthy"]
    top = int(grid.max(initial=-1))
    while len(names) <= top:
        names.append(f"label{len(names)}")
    return LabelEdits(grid, names), invalid


def replayed(values: npt.ArrayLike, names: list[str], history: list[Change]) -> LabelEdits:
    """The labels `values` and `names` (as a file holds them) with the changes
    of `history` made again on them, each undoable as one: a page's painting
    carried over onto labels saved by someone else meanwhile, or restored from
    its journal.  Classes are matched by name; a class they lack is added."""
    edits, _ = stored_labels(values, names)
    flat = edits.values.size
    for change in history:
        mask = np.zeros(flat, dtype=bool)
        grid = edits.values.ravel().astype(np.int64)
        for cells, name in change:
            cells = cells[(cells >= 0) & (cells < flat)]
            value = -1 if name is None else edits.class_value(name)
            mask[cells] = True
            grid[cells] = value
        if len(change) == 1:
            edits.set(mask.reshape(edits.values.shape), value)
        else:
            edits.set_each(mask.reshape(edits.values.shape), grid.reshape(edits.values.shape))
    return edits
