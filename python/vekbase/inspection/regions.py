"""Regions of interest in mm on a scan's grid: rectangles, polygons, circles or
the cells of a label class, each named; read from and written to a small JSON
file.

Coordinates: x along the grid's columns and y along its lines, in mm from the
grid's corner, so cell (line, col) covers x in [col, col + 1] and y in [line,
line + 1] grid steps (the C-scan pictures' axes).  A cell belongs to a shape
when its centre lies inside it or on its outline.
"""

from __future__ import annotations

import json
import math
import numbers
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Sequence

import numpy as np
import numpy.typing as npt

from .._errors import StrPath, readable
from .._replace import replace_with

if TYPE_CHECKING:
    from ..header import Header
    from ..labels import Labels

__all__ = ["Grid", "Region", "load_regions", "save_regions", "checked_regions"]

#: The region of a part measured without regions of its own: every cell.
WHOLE = "part"
_KINDS = ("rectangle", "polygon", "circle", "label", "whole")


@dataclass(frozen=True)
class Grid:
    """The cells of a scan's grid in mm: ``nlines`` x ``cols`` cells of
    ``step_mm`` (the header's resolution, µm per grid step, over 1000)."""

    nlines: int
    cols: int
    step_mm: float

    @classmethod
    def of(cls, header: Header, resolution_um: float | None = None) -> Grid:
        """The grid of `header`, at `resolution_um` µm per step where the header has no resolution."""
        step = resolution_um if resolution_um is not None else header.resolution
        if not (isinstance(step, numbers.Real) and math.isfinite(step) and step > 0):
            raise ValueError(f"the grid step is unknown (the header's resolution is {header.resolution:g} um): "
                             "give the resolution in um per grid step")
        return cls(int(header.nlines), int(header.cols), float(step) / 1000.0)

    @property
    def shape(self) -> tuple[int, int]:
        return self.nlines, self.cols

    @property
    def cell_area_mm2(self) -> float:
        return self.step_mm ** 2

    @property
    def extent(self) -> tuple[float, float, float, float]:
        """(left, right, bottom, top) in mm, as matplotlib's imshow takes it (line 0 at the top)."""
        return 0.0, self.cols * self.step_mm, self.nlines * self.step_mm, 0.0

    def centres(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """x of each column's centres and y of each line's, in mm."""
        return (np.arange(self.cols) + 0.5) * self.step_mm, (np.arange(self.nlines) + 0.5) * self.step_mm


def _number(value: object, what: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise ValueError(f"{what} is a finite number of mm, not {value!r}")
    return float(value)


def _point(value: Any, what: str) -> tuple[float, float]:
    if isinstance(value, (str, bytes)) or np.ndim(value) != 1 or len(value) != 2:
        raise ValueError(f"{what} is a point [x, y] in mm, not {value!r}")
    return _number(value[0], what), _number(value[1], what)


@dataclass(frozen=True)
class Region:
    """A named region of interest.

    Made by :meth:`rectangle`, :meth:`polygon`, :meth:`circle`,
    :meth:`label_class` or :meth:`whole`; ``points`` are the rectangle's two
    corners, the polygon's vertices or the circle's centre, in mm.
    """

    name: str
    kind: str
    points: tuple[tuple[float, float], ...] = ()
    radius: float = 0.0
    label: str | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name.strip():
            raise ValueError(f"a region's name is a non-empty text, not {self.name!r}")
        if self.kind not in _KINDS:
            raise ValueError(f"a region is a {', '.join(_KINDS[:-1])} or the whole grid, not {self.kind!r}")

    @classmethod
    def rectangle(cls, name: str, x0: float, y0: float, x1: float, y1: float) -> Region:
        """The rectangle between corners (x0, y0) and (x1, y1), in mm."""
        (a, b), (c, d) = _point((x0, y0), f"region {name!r}: a corner"), _point((x1, y1), f"region {name!r}: a corner")
        if not (a != c and b != d):
            raise ValueError(f"region {name!r}: a rectangle has two corners that differ in x and in y")
        return cls(name, "rectangle", ((min(a, c), min(b, d)), (max(a, c), max(b, d))))

    @classmethod
    def polygon(cls, name: str, points: Iterable[Sequence[float]]) -> Region:
        """The polygon through `points` [(x, y), ...] in mm (closed; even-odd rule where it crosses itself)."""
        vertices = tuple(_point(p, f"region {name!r}: a vertex") for p in points)
        if len(vertices) < 3:
            raise ValueError(f"region {name!r}: a polygon has at least 3 vertices, not {len(vertices)}")
        return cls(name, "polygon", vertices)

    @classmethod
    def circle(cls, name: str, x: float, y: float, radius: float) -> Region:
        """The disc of `radius` mm around (x, y)."""
        centre = _point((x, y), f"region {name!r}: the centre")
        r = _number(radius, f"region {name!r}: the radius")
        if r <= 0:
            raise ValueError(f"region {name!r}: a circle's radius is positive, not {radius!r}")
        return cls(name, "circle", (centre,), r)

    @classmethod
    def label_class(cls, name: str, label: str) -> Region:
        """The cells labelled with class `label` (its name) in the scan's labels."""
        if not isinstance(label, str) or not label:
            raise ValueError(f"region {name!r}: a label region names a class, not {label!r}")
        return cls(name, "label", label=label)

    @classmethod
    def whole(cls, name: str = WHOLE) -> Region:
        """Every cell of the grid."""
        return cls(name, "whole")

    # --- cells --------------------------------------------------------------------------------

    def mask(self, grid: Grid, labels: Labels | None = None) -> npt.NDArray[np.bool_]:
        """The cells of `grid` in the region, a bool ``(nlines, cols)`` map
        (`labels`: the scan's, for a label region)."""
        x, y = grid.centres()
        if self.kind == "whole":
            return np.ones(grid.shape, bool)
        if self.kind == "label":
            if labels is None or not labels.has_name(str(self.label)):
                known = ", ".join(map(repr, labels.names)) if labels is not None else "the scan has no labels"
                raise ValueError(f"region {self.name!r}: the scan has no label class {self.label!r} ({known})")
            return np.asarray(labels.mask(str(self.label)), bool).reshape(grid.shape)
        if self.kind == "rectangle":
            (x0, y0), (x1, y1) = self.points
            return ((y >= y0) & (y <= y1))[:, None] & ((x >= x0) & (x <= x1))[None, :]
        if self.kind == "circle":
            (cx, cy), r = self.points[0], self.radius
            return (x[None, :] - cx) ** 2 + (y[:, None] - cy) ** 2 <= r * r
        return _inside_polygon(np.asarray(self.points), x, y)

    # --- files --------------------------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """The region as the regions file writes it."""
        if self.kind == "rectangle":
            (x0, y0), (x1, y1) = self.points
            return {"name": self.name, "rectangle": [x0, y0, x1, y1]}
        if self.kind == "polygon":
            return {"name": self.name, "polygon": [list(p) for p in self.points]}
        if self.kind == "circle":
            (cx, cy), r = self.points[0], self.radius
            return {"name": self.name, "circle": [cx, cy, r]}
        if self.kind == "label":
            return {"name": self.name, "label": self.label}
        return {"name": self.name, "whole": True}

    @classmethod
    def from_dict(cls, entry: Any) -> Region:
        """A region from its entry in a regions file: ``{"name": ..., "rectangle":
        [x0, y0, x1, y1]}``, ``"polygon": [[x, y], ...]``, ``"circle": [x, y, r]``,
        ``"label": "class name"`` or ``"whole": true``."""
        if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
            raise ValueError(f"a region is an object with a \"name\" and one shape, not {entry!r}")
        name = entry["name"]
        shapes = [k for k in _KINDS if k in entry]
        unknown = sorted(set(entry) - {"name", *_KINDS})
        if unknown:
            raise ValueError(f"region {name!r} has the unknown keys {', '.join(map(repr, unknown))}; a region has "
                             f"a name and one of {', '.join(_KINDS)}")
        if len(shapes) != 1:
            raise ValueError(f"region {name!r} has {len(shapes)} shapes; give one of {', '.join(_KINDS)}")
        kind, value = shapes[0], entry[shapes[0]]
        if kind == "rectangle":
            if not isinstance(value, list) or len(value) != 4:
                raise ValueError(f"region {name!r}: a rectangle is [x0, y0, x1, y1] in mm, not {value!r}")
            return cls.rectangle(name, *value)
        if kind == "polygon":
            if not isinstance(value, list):
                raise ValueError(f"region {name!r}: a polygon is [[x, y], ...] in mm, not {value!r}")
            return cls.polygon(name, value)
        if kind == "circle":
            if not isinstance(value, list) or len(value) != 3:
                raise ValueError(f"region {name!r}: a circle is [x, y, radius] in mm, not {value!r}")
            return cls.circle(name, *value)
        if kind == "label":
            return cls.label_class(name, value)
        if value is not True:
            raise ValueError(f"region {name!r}: \"whole\" is true, not {value!r}")
        return cls.whole(name)

    def describe(self) -> str:
        """The region in words, for reports."""
        if self.kind == "rectangle":
            (x0, y0), (x1, y1) = self.points
            return f"rectangle x {x0:g} to {x1:g} mm, y {y0:g} to {y1:g} mm"
        if self.kind == "polygon":
            return f"polygon of {len(self.points)} vertices"
        if self.kind == "circle":
            (cx, cy), r = self.points[0], self.radius
            return f"circle of radius {r:g} mm around ({cx:g}, {cy:g}) mm"
        if self.kind == "label":
            return f"cells labelled {self.label!r}"
        return "the whole grid"


def _inside_polygon(vertices: npt.NDArray[np.float64], x: npt.NDArray[np.float64],
                    y: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """Cells whose centre (x[col], y[line]) lies inside the polygon (even-odd rule,
    the outline included), one scan line at a time: where the line meets the
    edges, and the centres between each pair of meeting points."""
    a, b = vertices, np.roll(vertices, -1, axis=0)
    out = np.zeros((y.size, x.size), bool)
    for line, yc in enumerate(y):
        crosses = (a[:, 1] > yc) != (b[:, 1] > yc)
        if crosses.any():
            pa, pb = a[crosses], b[crosses]
            meets = np.sort(pa[:, 0] + (yc - pa[:, 1]) * (pb[:, 0] - pa[:, 0]) / (pb[:, 1] - pa[:, 1]))
            starts = np.searchsorted(x, meets[0::2], side="left")
            ends = np.searchsorted(x, meets[1::2], side="right")
            for s, e in zip(starts, ends):
                out[line, s:e] = True
        # Edges along this very line, and vertices on it, belong to the outline.
        flat = (a[:, 1] == yc) & (b[:, 1] == yc)
        for p, q in zip(a[flat], b[flat]):
            out[line] |= (x >= min(p[0], q[0])) & (x <= max(p[0], q[0]))
    return out


def checked_regions(regions: Sequence[Region] | None) -> list[Region]:
    """`regions`, or the whole part where there are none; names must differ."""
    chosen = list(regions) if regions else [Region.whole()]
    for r in chosen:
        if not isinstance(r, Region):
            raise TypeError(f"regions are vekbase.inspection.Region, not {type(r).__name__}")
    names = [r.name for r in chosen]
    if len(set(names)) != len(names):
        raise ValueError(f"region names must differ: {names}")
    return chosen


def load_regions(path: StrPath) -> list[Region]:
    """The regions of a JSON file: ``{"regions": [{"name": ..., <shape>}, ...]}``
    (see :meth:`Region.from_dict`), coordinates in mm."""
    source = readable(path)
    try:
        with open(source, encoding="utf-8") as f:
            document = json.load(f)
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise ValueError(f"{source}: not a regions file (JSON): {e}") from None
    entries = document.get("regions") if isinstance(document, dict) else None
    if not isinstance(entries, list):
        raise ValueError(f"{source}: a regions file is {{\"regions\": [...]}}")
    if document.get("units", "mm") != "mm":
        raise ValueError(f"{source}: regions are given in mm, not {document['units']!r}")
    try:
        return checked_regions([Region.from_dict(e) for e in entries]) if entries else []
    except ValueError as e:
        raise ValueError(f"{source}: {e}") from None


def save_regions(path: StrPath, regions: Sequence[Region]) -> None:
    """Writes `regions` as a regions file (replacing `path` once complete)."""
    document = {"units": "mm", "regions": [r.to_dict() for r in checked_regions(regions)]}
    replace_with(path, json.dumps(document, indent=2) + "\n")
