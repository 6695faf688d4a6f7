"""Pictures of an inspection (matplotlib, imported here only): a map with the
regions of interest and the defects outlined and numbered, a B-scan through
the largest defect; and the pieces they are drawn from, which the command
line's pictures share (regions over any map, label outlines, B-scans)."""

from __future__ import annotations

import io
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from ..labels import Labels
    from .measurement import Measurement
    from .part import Inspection
    from .regions import Grid, Region
    from .sections import Section

__all__ = ["outline", "draw_regions", "draw_defects", "draw_bscan", "map_picture", "bscan_picture", "png"]

DIVERGING = "RdBu_r"
NO_VALUE = "#b0b0b0"
GATE_COLORS = ("#1a9850", "#ff7f00", "#6a3d9a")
# Outline colours that stand out on every colour map (each drawn over a dark halo).
OUTLINE_COLORS = ("#ff4dff", "#39ff14", "#ffffff", "#ffd700", "#00e5ff", "#ff7f00")
DEFECT_COLOR = "#00e5ff"
#: Defects numbered on a map, the largest first (all are outlined).
NUMBERED = 40


def outline(mask: npt.NDArray[np.bool_], extent: Sequence[float]) -> npt.NDArray[np.float64]:
    """Line segments along the cell edges between `mask` and its outside, in the
    coordinates of `extent` (left, right, bottom, top; line 0 at the top)."""
    nlines, cols = mask.shape
    left, right, bottom, top = extent
    xs = left + (right - left) * np.arange(cols + 1) / cols
    ys = top + (bottom - top) * np.arange(nlines + 1) / nlines
    m = np.pad(mask, 1)
    # Edge above pixel row i (between rows i-1 and i), and left of column j.
    rows, at = np.nonzero(m[1:, 1:-1] != m[:-1, 1:-1])
    horizontal = np.stack([np.c_[xs[at], ys[rows]], np.c_[xs[at + 1], ys[rows]]], axis=1)
    rows2, at2 = np.nonzero(m[1:-1, 1:] != m[1:-1, :-1])
    vertical = np.stack([np.c_[xs[at2], ys[rows2]], np.c_[xs[at2], ys[rows2 + 1]]], axis=1)
    return np.concatenate([horizontal, vertical])


def _outline_patch(mask: npt.NDArray[np.bool_], extent: Sequence[float], **style: Any) -> Any:
    """The outline of `mask` as one path (drawn in one call, however many
    cells it borders)."""
    from matplotlib.patches import PathPatch
    from matplotlib.path import Path

    segments = outline(mask, extent)
    codes = np.tile(np.array([Path.MOVETO, Path.LINETO], np.uint8), len(segments))
    return PathPatch(Path(segments.reshape(-1, 2), codes), **{"fill": False, **style})


def _halo(width: float = 2.6) -> list[Any]:
    from matplotlib import patheffects

    return [patheffects.withStroke(linewidth=width, foreground="black")]


def draw_regions(ax: Any, regions: Sequence[Region], grid: Grid, labels: Labels | None = None) -> list[Any]:
    """Draws the regions' outlines and names over a map drawn on `grid`'s extent
    (in mm); returns legend handles."""
    from matplotlib import lines, patches

    handles = []
    for k, region in enumerate(regions):
        color = OUTLINE_COLORS[(k + 1) % len(OUTLINE_COLORS)]
        style: dict[str, Any] = dict(fill=False, edgecolor=color, linewidth=1.6, linestyle="--",
                                     path_effects=_halo())
        if region.kind == "rectangle":
            (x0, y0), (x1, y1) = region.points
            ax.add_patch(patches.Rectangle((x0, y0), x1 - x0, y1 - y0, **style))
        elif region.kind == "polygon":
            ax.add_patch(patches.Polygon(np.asarray(region.points), closed=True, **style))
        elif region.kind == "circle":
            ax.add_patch(patches.Circle(region.points[0], region.radius, **style))
        elif region.kind == "label":
            ax.add_patch(_outline_patch(region.mask(grid, labels), grid.extent, **style))
        else:
            continue  # the whole grid is the picture's frame
        handles.append(lines.Line2D([], [], color=color, linewidth=1.6, linestyle="--", path_effects=_halo(),
                                    label=f"region {region.name}"))
    return handles


def draw_defects(ax: Any, measurement: Measurement, numbered: int = NUMBERED) -> list[Any]:
    """Outlines every defect and writes the numbers of the `numbered` largest at
    their centroids; returns legend handles."""
    from matplotlib import lines

    grid = measurement.grid
    if not measurement.defects:
        return [lines.Line2D([], [], color="none", label="no defects")]
    ax.add_patch(_outline_patch(measurement.numbers > 0, grid.extent, edgecolor=DEFECT_COLOR, linewidth=1.1,
                                path_effects=_halo(2.2)))
    for d in measurement.defects[:numbered]:
        ax.annotate(str(d.number), d.centroid_mm, color="white", fontsize=7, fontweight="bold", ha="center",
                    va="center", path_effects=_halo(2.0))
    shown = len(measurement.defects)
    said = f"{shown} defect{'s' if shown > 1 else ''}" + (f" ({numbered} largest numbered)" if shown > numbered else "")
    return [lines.Line2D([], [], color=DEFECT_COLOR, linewidth=1.4, path_effects=_halo(2.2), label=said)]


def draw_bscan(fig: Any, ax: Any, s: Section, gate_labels: Sequence[str] = (), interface_label: str | None = None,
               cmap: str | None = None, vmin: float | None = None, vmax: float | None = None) -> None:
    """A B-scan (time down, position across) of the section's A-scans with the
    gates' windows over it and, with `interface_label`, the interface crossing."""
    import matplotlib

    samples, times = s.samples, s.times
    n = samples.shape[0]
    # Positions as on a C-scan: cell centres in mm from the grid's edge, or grid steps.
    step, origin = (s.resolution / 1000.0, 0.5) if s.resolution > 0 else (1.0, 0.0)
    positions = (np.arange(n) + origin) * step
    dt = float(times[1] - times[0]) if times.size > 1 else 1.0
    extent = ((origin - 0.5) * step, (n + origin - 0.5) * step, float(times[-1]) + 0.5 * dt,
              float(times[0]) - 0.5 * dt)
    colours = matplotlib.colormaps[cmap or DIVERGING].with_extremes(bad=NO_VALUE)
    low_end = -128.0 if vmin is None else vmin
    high_end = 127.0 if vmax is None else vmax
    shown = ax.imshow(samples.T, cmap=colours, vmin=low_end, vmax=high_end, extent=extent, aspect="auto",
                      interpolation="nearest")
    low, high = bool(np.nanmin(samples, initial=0) < low_end), bool(np.nanmax(samples, initial=0) > high_end)
    fig.colorbar(shown, ax=ax, label="sample (counts)",
                 extend={(True, True): "both", (True, False): "min", (False, True): "max"}.get((low, high), "neither"))
    for g, (start, end) in enumerate(s.windows):
        color = GATE_COLORS[g % len(GATE_COLORS)]
        label = gate_labels[g] if g < len(gate_labels) else f"gate {g + 1}"
        ax.plot(positions, start, color=color, linewidth=1.4, drawstyle="steps-mid", label=label)
        ax.plot(positions, end, color=color, linewidth=1.4, drawstyle="steps-mid")
    if interface_label is not None and s.interface is not None:
        # It runs through the strongest echo, so a light halo keeps it visible there.
        from matplotlib import patheffects

        halo = [patheffects.withStroke(linewidth=2.6, foreground="white")]
        ax.plot(positions, s.interface, color="black", linewidth=1.0, linestyle=(0, (2, 2)), drawstyle="steps-mid",
                path_effects=halo, label=interface_label)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    along = "x" if s.line is not None else "y"
    ax.set_xlabel(f"{along} (mm)" if s.resolution > 0 else ("column" if s.line is not None else "line"))
    ax.set_ylabel("time (ns)")


# --- the pictures of a report ---------------------------------------------------------------


def png(fig: Any, dpi: float = 110) -> bytes:
    """The figure as PNG bytes (laid out by its layout engine: drawn once)."""
    out = io.BytesIO()
    fig.savefig(out, format="png", dpi=dpi)
    return out.getvalue()


def map_picture(inspection: Inspection, dpi: float = 110) -> bytes:
    """The inspection's map with its regions and defects outlined and numbered, as PNG."""
    import matplotlib
    from matplotlib.figure import Figure

    m = inspection.measurement
    grid = m.grid
    fig = Figure(figsize=(7.0, 5.8), layout="constrained")
    ax = fig.subplots()
    image = inspection.maps.get("shown")
    if image is None:  # no gate map: the defect cells themselves
        image, cmap, label = (m.numbers > 0).astype(np.float32), "Greys", "defect cells"
        norm: dict[str, Any] = dict(vmin=0.0, vmax=1.5)
    else:
        signed = inspection.shown[0] in ("peak", "polarity")
        cmap = DIVERGING if signed else "inferno"
        finite = image[np.isfinite(image)]
        top = float(np.abs(finite).max()) if finite.size else 1.0
        norm = dict(vmin=-top, vmax=top) if signed else {}
        label = inspection.shown_label
    colours = matplotlib.colormaps[cmap].with_extremes(bad=NO_VALUE)
    shown = ax.imshow(image, cmap=colours, extent=grid.extent, interpolation="nearest", aspect="equal", **norm)
    if inspection.maps.get("shown") is not None:
        fig.colorbar(shown, ax=ax, label=label)
    handles = draw_regions(ax, inspection.regions, grid, inspection.labels) + draw_defects(ax, m)
    ax.set_xlim(0, grid.cols * grid.step_mm)
    ax.set_ylim(grid.nlines * grid.step_mm, 0)
    ax.set_xlabel("x (mm)")
    ax.set_ylabel("y (mm)")
    ax.set_title(f"{inspection.name}: {label}", fontsize="small")
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0.0, -0.1), ncol=min(len(handles), 3),
              frameon=False, fontsize="small")
    return png(fig, dpi)


def bscan_picture(inspection: Inspection, dpi: float = 110) -> bytes | None:
    """The B-scan along the grid line through the largest defect, its extent
    marked, as PNG (None without a defect)."""
    from matplotlib.figure import Figure

    s, largest = inspection.section, inspection.measurement.largest
    if s is None or largest is None or s.line is None:
        return None
    fig = Figure(figsize=(8.0, 4.8), layout="constrained")
    ax = fig.subplots()
    labels = [f"gate {g.name or i}: {g.describe()}" for i, g in enumerate(inspection.gates)]
    draw_bscan(fig, ax, s, labels)
    step = inspection.measurement.grid.step_mm
    x0, _, x1, _ = largest.bbox_mm
    for x in (x0, x1):
        ax.axvline(x, color=DEFECT_COLOR, linewidth=1.2, linestyle="--", path_effects=_halo(2.2))
    ax.plot([], [], color=DEFECT_COLOR, linestyle="--", label=f"defect {largest.number}'s extent")
    ax.set_title(f"{inspection.name}: B-scan along line {s.line} (y = {(s.line + 0.5) * step:.4g} mm), "
                 f"through defect {largest.number}", fontsize="small")
    ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.14), frameon=False, fontsize="small", ncol=2)
    return png(fig, dpi)
