"""Measuring a defect map: its connected regions (8-connected, labelled by
SciPy's ``ndimage``), each one's area, size and place in mm, its peak on the
sizing map and its size at the 6 dB drop, the regions of interest it lies in
and whose edge it touches; per region of interest the defect fraction, the
count and the largest defect.

6 dB-drop sizing.  On the sizing map (the amplitude of the gate, as a rule) a
defect's level is half-way between its peak and the background, the median of
the map outside every defect: the level where its echo falls to half its
contrast (6 dB down).  With ``background=0`` that is half its peak, the sizing
of a defect over a silent background.  The cells beyond the level that connect
to the defect (not those of another defect) form its 6 dB extent; along each
grid line and column, the extent ends where the map crosses the level,
interpolated linearly between two cell centres (at the cell's outer edge where
the next cell is another defect's, undefined or off the grid).  A defect
darker than the background (a lost back-wall echo) is sized the same way with
its lowest value as its peak.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Sequence, cast

import numpy as np
import numpy.typing as npt

from .regions import Grid, Region, checked_regions

__all__ = ["Defect", "RegionResult", "Measurement", "measure"]

#: 8-connectivity: cells that share an edge or a corner belong to one defect.
EIGHT = np.ones((3, 3), bool)


@dataclass(frozen=True)
class Defect:
    """One connected defect region, numbered from 1 by decreasing area."""

    number: int
    cells: int
    area_mm2: float
    equivalent_diameter_mm: float  #: of the disc of the same area
    bbox_mm: tuple[float, float, float, float]  #: x0, y0, x1, y1: the outer edges of its cells
    centroid_mm: tuple[float, float]  #: x, y of its cells' centres' mean
    region: str | None  #: the region of interest holding most of it (None: in none)
    areas_mm2: dict[str, float]  #: its area inside each region it overlaps
    edges: tuple[str, ...]  #: regions whose edge it touches or crosses
    peak: float | None = None  #: its extreme value on the sizing map
    size_6db_mm: tuple[float, float] | None = None  #: (x, y) extent at the 6 dB drop
    area_6db_mm2: float | None = None  #: area inside the 6 dB level, interpolated along grid lines

    def to_dict(self) -> dict[str, Any]:
        return {"number": self.number, "cells": self.cells, "area_mm2": self.area_mm2,
                "equivalent_diameter_mm": self.equivalent_diameter_mm, "bbox_mm": list(self.bbox_mm),
                "centroid_mm": list(self.centroid_mm), "region": self.region, "areas_mm2": dict(self.areas_mm2),
                "edges": list(self.edges), "peak": self.peak,
                "size_6db_mm": None if self.size_6db_mm is None else list(self.size_6db_mm),
                "area_6db_mm2": self.area_6db_mm2}


@dataclass(frozen=True)
class RegionResult:
    """What one region of interest holds."""

    name: str
    description: str
    cells: int
    area_mm2: float
    defect_cells: int
    defect_area_mm2: float
    defect_percent: float  #: defect area over the region's, in %
    count: int  #: defects with a cell in the region
    largest_mm2: float  #: the largest area one defect has inside the region
    largest: int | None  #: that defect's number
    edge_defects: int  #: defects touching or crossing the region's edge

    def to_dict(self) -> dict[str, Any]:
        return {k: getattr(self, k) for k in self.__dataclass_fields__}


@dataclass
class Measurement:
    """The defects of one defect map and the regions they lie in."""

    grid: Grid
    regions: list[RegionResult]
    defects: list[Defect]
    #: Each cell's defect number (0: none), int32 (nlines, cols).
    numbers: npt.NDArray[np.int32] = field(repr=False)
    #: The sizing map's background (None without a sizing map).
    background: float | None = None

    @property
    def largest(self) -> Defect | None:
        return self.defects[0] if self.defects else None

    def region(self, name: str) -> RegionResult:
        for r in self.regions:
            if r.name == name:
                return r
        raise KeyError(f"no region {name!r}; the regions are {', '.join(repr(r.name) for r in self.regions)}")


def measure(defects: npt.ArrayLike, grid: Grid, regions: Sequence[Region] | None = None, *,
            sizing: npt.ArrayLike | None = None, labels: Any = None, background: float | None = None,
            min_area_mm2: float = 0.0) -> Measurement:
    """Measures the defect map `defects` (bool ``(nlines, cols)``) on `grid`.

    Parameters
    ----------
    defects : array_like of bool
        Where the defects are.
    grid : Grid
        The cells in mm.
    regions : sequence of Region, optional
        The regions of interest (default: the whole part).
    sizing : array_like of float, optional
        The map a defect's peak and 6 dB size are read from, usually a gate's
        amplitude; without it those stay None.
    labels : Labels, optional
        The scan's labels, for label regions.
    background : float, optional
        The sizing map's background (default: its median outside every defect).
    min_area_mm2 : float
        Defects smaller than this are left out (specks of noise).
    """
    mask = np.asarray(defects, bool)
    if mask.shape != grid.shape:
        raise ValueError(f"a defect map of shape {mask.shape} for a grid of {grid.nlines} x {grid.cols}")
    chosen = checked_regions(regions)
    masks = [r.mask(grid, labels) for r in chosen]
    numbers = _numbered(mask, grid, min_area_mm2)
    n = int(numbers.max(initial=0))
    cell = grid.cell_area_mm2
    flat = numbers.ravel()
    cells = np.bincount(flat, minlength=n + 1)
    inside = [np.bincount(numbers[m], minlength=n + 1) for m in masks]
    touching = [np.unique(numbers[_edge(m)]) for m in masks]

    # The map as given (float32 for gate maps): copies of a whole grid cost
    # more than the samples' chunks do; each defect's window is taken in float64.
    values = None if sizing is None else np.asarray(sizing)
    if values is not None:
        if values.shape != grid.shape:
            raise ValueError(f"a sizing map of shape {values.shape} for a grid of {grid.nlines} x {grid.cols}")
        if background is None:
            outside = values[(numbers == 0) & np.isfinite(values)]
            finite = outside if outside.size else values[np.isfinite(values)]
            background = float(np.median(finite)) if finite.size else None
    from scipy import ndimage  # type: ignore[import-untyped]

    found = []
    step = grid.step_mm
    for k, where in enumerate(ndimage.find_objects(numbers), start=1):
        assert where is not None
        area = float(cells[k]) * cell
        share = {r.name: float(c[k]) * cell for r, c in zip(chosen, inside) if c[k]}
        home = max(share, key=lambda name: share[name]) if share else None
        sized = _size_6db(values, numbers, k, where, background, grid) if values is not None else (None, None, None)
        lines, columns = np.nonzero(numbers[where] == k)
        found.append(Defect(
            number=k, cells=int(cells[k]), area_mm2=area, equivalent_diameter_mm=math.sqrt(4.0 * area / math.pi),
            bbox_mm=(where[1].start * step, where[0].start * step, where[1].stop * step, where[0].stop * step),
            centroid_mm=(float(where[1].start + columns.mean() + 0.5) * step,
                         float(where[0].start + lines.mean() + 0.5) * step),
            region=home, areas_mm2=share, edges=tuple(r.name for r, t in zip(chosen, touching) if k in t),
            peak=sized[0], size_6db_mm=sized[1], area_6db_mm2=sized[2]))

    results = []
    for r, m, c, t in zip(chosen, masks, inside, touching):
        region_cells = int(m.sum())
        defect_cells = int(c[1:].sum())
        largest = int(np.argmax(c[1:])) + 1 if n and c[1:].any() else None
        results.append(RegionResult(
            name=r.name, description=r.describe(), cells=region_cells, area_mm2=region_cells * cell,
            defect_cells=defect_cells, defect_area_mm2=defect_cells * cell,
            defect_percent=100.0 * defect_cells / region_cells if region_cells else 0.0,
            count=int(np.count_nonzero(c[1:])), largest_mm2=float(c[largest]) * cell if largest else 0.0,
            largest=largest, edge_defects=int(np.count_nonzero(t))))
    return Measurement(grid, results, found, numbers, background)


def _numbered(mask: npt.NDArray[np.bool_], grid: Grid, min_area_mm2: float) -> npt.NDArray[np.int32]:
    """Each cell's defect number: 8-connected regions of at least `min_area_mm2`,
    numbered from 1 by decreasing area (ties: the first in the grid's order)."""
    from scipy import ndimage

    found, n = ndimage.label(mask, structure=EIGHT)
    if n == 0:
        return np.zeros(mask.shape, np.int32)
    sizes = np.bincount(found.ravel(), minlength=n + 1)
    kept = [k for k in range(1, n + 1) if sizes[k] * grid.cell_area_mm2 >= min_area_mm2]
    kept.sort(key=lambda k: (-sizes[k], k))
    renumber = np.zeros(n + 1, np.int32)
    renumber[kept] = np.arange(1, len(kept) + 1, dtype=np.int32)
    return cast("npt.NDArray[np.int32]", renumber[found])


def _edge(region: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
    """The region's cells next to a cell outside it (or to the grid's border):
    those whose 8 neighbours are not all in it."""
    padded = np.pad(region, 1)
    inner = region.copy()
    nlines, cols = region.shape
    for dy in range(3):
        for dx in range(3):
            inner &= padded[dy:dy + nlines, dx:dx + cols]
    return region & ~inner


def _size_6db(values: npt.NDArray[np.float64], numbers: npt.NDArray[np.int32], k: int, where: tuple[slice, slice],
              background: float | None, grid: Grid
              ) -> tuple[float | None, tuple[float, float] | None, float | None]:
    """(peak, (x, y) extent in mm, area in mm²) of defect k at the 6 dB drop."""
    from scipy import ndimage

    own_values = values[where][numbers[where] == k].astype(np.float64)
    own_values = own_values[np.isfinite(own_values)]
    if not own_values.size:
        return None, None, None
    bright = background is None or own_values.mean() >= background
    peak = float(own_values.max() if bright else own_values.min())
    if background is None or peak == background:
        return peak, None, None
    level = background + 0.5 * (peak - background)
    sign = 1.0 if bright else -1.0
    # A window around the defect, wide enough for its extent beyond the
    # thresholded cells (what lies beyond the window is not searched).
    rows, cols = where
    margin = max(3, (rows.stop - rows.start) // 2, (cols.stop - cols.start) // 2)
    r0, r1 = max(rows.start - margin, 0), min(rows.stop + margin, grid.nlines)
    c0, c1 = max(cols.start - margin, 0), min(cols.stop + margin, grid.cols)
    v = values[r0:r1, c0:c1].astype(np.float64)
    mine = numbers[r0:r1, c0:c1] == k
    free = (numbers[r0:r1, c0:c1] == 0) | mine
    with np.errstate(invalid="ignore"):
        beyond = (sign * (v - level) >= 0) & free
    parts, _ = ndimage.label(beyond | mine, structure=EIGHT)
    grown = np.isin(parts, np.unique(parts[mine]))
    # Where the extent ends on each side of a run of cells: `blocked` cells
    # stop it at the cell's edge, the others by the crossing of the level.
    blocked = ~free | ~np.isfinite(v)
    across, x_lo, x_hi = _runs(grown, sign * v, sign * level, blocked)
    _, y_lo, y_hi = _runs(grown.T, sign * v.T, sign * level, blocked.T)
    step = grid.step_mm
    return peak, ((x_hi - x_lo) * step, (y_hi - y_lo) * step), across * step * step


def _runs(grown: npt.NDArray[np.bool_], s: npt.NDArray[np.float64], level: float,
          blocked: npt.NDArray[np.bool_]) -> tuple[float, float, float]:
    """Along each row of `grown`: the total length of its runs, from crossing
    to crossing (in cells), and the first and last crossing over all rows.
    `s` is the map signed so that the inside lies above `level`."""
    padded = np.pad(grown, ((0, 0), (1, 1)))
    change = np.diff(padded.astype(np.int8), axis=1)
    r_start, c_start = np.nonzero(change == 1)  # the run's first cell
    r_end, c_end = np.nonzero(change == -1)     # one past its last
    width = s.shape[1]

    def crossing(row: npt.NDArray[np.intp], inner: npt.NDArray[np.intp], outer: npt.NDArray[np.intp]) -> Any:
        """Offset in cells from the inner cell's centre towards the outer one where the level is crossed."""
        off_grid = (outer < 0) | (outer >= width)
        o = np.clip(outer, 0, width - 1)
        s_in, s_out = s[row, inner], s[row, o]
        with np.errstate(invalid="ignore", divide="ignore"):
            t = (s_in - level) / (s_in - s_out)
        # The inner cell below the level (a defect cell the threshold took in
        # and the 6 dB level does not) or no crossing to interpolate: its edge.
        plain = off_grid | blocked[row, o] | ~(s_in >= level) | ~np.isfinite(t)
        return np.where(plain, 0.5, np.clip(t, 0.0, 1.0))

    first = c_start - crossing(r_start, c_start, c_start - 1)
    last = (c_end - 1) + crossing(r_end, c_end - 1, c_end)
    return float((last - first).sum()), float(first.min()), float(last.max())
