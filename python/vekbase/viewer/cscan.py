"""The C-scan: the map chosen in its colours, the labels over it, the cells
selected and the cursor.  A click moves the cursor; the box and the lasso
select cells; the read-out under the pointer names the cell, its value and its
class."""

from __future__ import annotations

import math
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.events import SelectionGeometry, Tap
from bokeh.models import (BoxSelectTool, ColorBar, ColumnDataSource, CustomJSHover, HoverTool, LassoSelectTool,
                          LinearColorMapper, NumericInput, Range1d, Select, Span, TapTool)
from bokeh.palettes import Category10, Cividis256, Greys256, Inferno256, RdBu11, Viridis256
from bokeh.plotting import figure

from . import data
from .cursor import Cursor
from .labelling import Grid
from .page import Page

__all__ = ["CScan", "class_colour"]

# The diverging map runs from blue (low) to red (high), as the command line's
# pictures draw signed maps: an inverted echo (polarity -1) is blue in both.
PALETTES = {"Viridis": Viridis256, "Inferno": Inferno256, "Cividis": Cividis256, "Greys": Greys256,
            "RdBu (diverging)": RdBu11}
# Maps whose values have a sign: drawn on a diverging scale centred on zero.
SIGNED = ("peak", "polarity")
MAP_TITLES = {
    "absmax": "largest |x| of the A-scan (counts)", "max": "largest sample (counts)",
    "power": "energy: sum of x\u00b2 (counts\u00b2)", "amplitude": "gate: largest |x| (counts)",
    "peak": "gate: signed peak (counts)", "polarity": "gate: polarity of the peak",
    "tof": "gate: time of flight of the peak (ns)",
}
# Class colours by value: healthy green, then the others; unlabeled draws nothing.
HEALTHY_COLOUR = "#2ca02c"
CLASS_COLOURS = [c for c in Category10[10] if c != HEALTHY_COLOUR]
UNLABELED_COLOUR = "#00000000"
# Width of the C-scan figure in pixels; its height follows the grid's aspect.
CSCAN_WIDTH = 620


def class_colour(value: int) -> str:
    """The colour the labels of class `value` are drawn in (-1: unlabeled)."""
    if value < 0:
        return UNLABELED_COLOUR
    if value == 0:
        return HEALTHY_COLOUR
    return CLASS_COLOURS[(value - 1) % len(CLASS_COLOURS)]


class CScan:
    """The C-scan figure and its map controls (map, colours, colour scale).

    A click moves `cursor`; a box or lasso gives `on_select` the cells it
    takes; a map chosen from the list calls `on_map`, which draws it with
    :meth:`draw_map`.
    """

    def __init__(self, page: Page, cursor: Cursor, on_select: Callable[[npt.NDArray[np.bool_]], None],
                 on_map: Callable[[], None]) -> None:
        self.cursor = cursor
        self.grid = Grid(1, 1, 1.0)
        self.current_map: Optional[npt.NDArray[np.float32]] = None
        self.labels = np.full((1, 1), -1, np.int8)  # drawn over the map, and named by the read-out
        self.hover_cells: dict[str, CustomJSHover] = {}
        self.hover_names: Optional[list[str]] = None
        self._on_select = on_select
        self._on_map_chosen = on_map
        self._naming_map = False

        self.map_select = Select(title="Map", options=list(data.IMAGE_MODES + data.GATE_QUANTITIES),
                                 value="absmax", name="map", width=120)
        self.palette_select = Select(title="Colours", options=list(PALETTES), value="Viridis", name="palette",
                                     width=140)
        self.vmin = NumericInput(title="Low (blank: auto)", value=None, mode="float", name="vmin", width=120)
        self.vmax = NumericInput(title="High (blank: auto)", value=None, mode="float", name="vmax", width=120)
        self.controls = [self.map_select, self.palette_select, self.vmin, self.vmax]

        self.map_mapper = LinearColorMapper(palette=Viridis256, low=0, high=1, nan_color="#d9d9d9")
        self.label_mapper = LinearColorMapper(palette=[UNLABELED_COLOUR, HEALTHY_COLOUR], low=-1.5, high=0.5)
        self.map_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.float32)],
                                                label=[np.full((1, 1), -1, np.int8)]), name="map_source")
        self.overlay_source = ColumnDataSource(dict(image=[np.full((1, 1), -1, np.int8)]), name="overlay_source")
        self.selection_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.uint8)]), name="selection_source")
        self.figure = figure(name="cscan", width=CSCAN_WIDTH, height=CSCAN_WIDTH, tools="pan,wheel_zoom,reset",
                             toolbar_location="above", x_range=Range1d(0, 1), y_range=Range1d(1, 0))
        self.figure.grid.visible = False
        self.map_renderer = self.figure.image(image="image", source=self.map_source, x=0, y=0, dw=1, dh=1,
                                              color_mapper=self.map_mapper, name="map_image")
        self.overlay_renderer = self.figure.image(image="image", source=self.overlay_source, x=0, y=0, dw=1, dh=1,
                                                  color_mapper=self.label_mapper, global_alpha=0.45,
                                                  name="overlay_image")
        self.selection_renderer = self.figure.image(
            image="image", source=self.selection_source, x=0, y=0, dw=1, dh=1, global_alpha=0.5,
            color_mapper=LinearColorMapper(palette=["#00000000", "#00e5ff"], low=0, high=1), name="selection_image")
        self.cursor_x = Span(location=0, dimension="height", line_color="white", line_dash="dashed", line_width=1)
        self.cursor_y = Span(location=0, dimension="width", line_color="white", line_dash="dashed", line_width=1)
        self.figure.add_layout(self.cursor_x)
        self.figure.add_layout(self.cursor_y)
        self.figure.add_layout(ColorBar(color_mapper=self.map_mapper, width=12), "right")
        self.hover = HoverTool(renderers=[self.map_renderer], tooltips=[("value", "@image"), ("label", "@label")])
        box = BoxSelectTool(name="box_select")
        lasso = LassoSelectTool(name="lasso_select")
        tap = TapTool(name="tap")
        self.figure.add_tools(self.hover, box, lasso, tap)
        self.figure.toolbar.active_drag = box

        self.figure.on_event(Tap, page.guarded(self._on_tap))
        self.figure.on_event(SelectionGeometry, page.guarded(self._on_selection))
        self.map_select.on_change("value", page.guarded(lambda attr, old, new: self._on_map()))
        for widget in (self.palette_select, self.vmin, self.vmax):
            widget.on_change("value", page.guarded(lambda attr, old, new: self._on_colours()))

    # --- a new file ------------------------------------------------------------------------------

    def show_grid(self, grid: Grid, unit: str) -> None:
        """The frame of a new file's grid; its map and labels follow."""
        self.grid = grid
        self.current_map = None
        self.labels = np.full((grid.nlines, grid.cols), -1, np.int8)
        width, height = grid.cols * grid.step, grid.nlines * grid.step
        # The frame's height follows the grid's aspect (square cells), within limits.
        self.figure.height = int(np.clip((CSCAN_WIDTH - 120) * height / width + 90, 250, 900))
        self.figure.x_range.update(start=0, end=width, reset_start=0, reset_end=width)
        self.figure.y_range.update(start=height, end=0, reset_start=height, reset_end=0)
        self.figure.xaxis.axis_label = f"x ({unit})"
        self.figure.yaxis.axis_label = f"y ({unit})"
        for renderer in (self.map_renderer, self.overlay_renderer, self.selection_renderer):
            renderer.glyph.update(dw=width, dh=height)
        cell = CustomJSHover(code="return Math.floor(value / %r).toString()" % grid.step)
        self.hover_cells = {"$x": cell, "$y": cell}
        self.hover_names = None

    # --- the map ---------------------------------------------------------------------------------

    @property
    def map_name(self) -> str:
        """The map chosen in the list."""
        return str(self.map_select.value)

    def _on_map(self) -> None:
        if self._naming_map:
            return
        if self.map_select.value not in data.IMAGE_MODES + data.GATE_QUANTITIES:
            self.map_select.value = "absmax"
            raise ValueError("choose one of the maps listed")
        self._on_map_chosen()

    def draw_map(self, image: npt.NDArray[np.float32], name: str) -> None:
        """Shows `image` as the map `name` (the list names it; nothing is computed)."""
        self._naming_map = True
        try:
            self.map_select.value = name
        finally:
            self._naming_map = False
        self.current_map = image
        self.map_source.data = dict(image=[image], label=[self.labels])
        self.figure.title.text = MAP_TITLES.get(name, name)
        if name in SIGNED and self.palette_select.value != "RdBu (diverging)":
            self.palette_select.value = "RdBu (diverging)"  # redraws the colours
        else:
            self._on_colours()

    def _on_colours(self) -> None:
        name = self.palette_select.value
        if name not in PALETTES:
            self.palette_select.value = "Viridis"
            raise ValueError("choose one of the colour maps listed")
        image = self.current_map
        finite = image[np.isfinite(image)] if image is not None else np.zeros(0)
        low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        if self.map_select.value in SIGNED:
            bound = max(abs(low), abs(high), 1.0)
            low, high = -bound, bound
        for given, which in ((self.vmin.value, "low"), (self.vmax.value, "high")):
            if given is not None:
                if not isinstance(given, (int, float)) or not math.isfinite(given):
                    raise ValueError(f"the colour scale's {which} end must be a number")
        low = float(self.vmin.value) if self.vmin.value is not None else low
        high = float(self.vmax.value) if self.vmax.value is not None else high
        if not low < high:
            high = low + 1.0
        self.map_mapper.update(palette=PALETTES[name], low=low, high=high)

    # --- labels and selection --------------------------------------------------------------------

    def draw_labels(self, values: npt.NDArray[np.int8], names: list[str]) -> None:
        """The labels `values` (class values of `names`; -1 unlabeled) over the map."""
        self.labels = values.copy()
        self.overlay_source.data = dict(image=[values.copy()])
        if self.current_map is not None:
            self.map_source.data = dict(image=[self.current_map], label=[self.labels])
        self.label_mapper.update(palette=[class_colour(v) for v in range(-1, len(names))], low=-1.5,
                                 high=len(names) - 0.5)
        if names != self.hover_names:  # the read-out names the class under the pointer
            self.hover_names = list(names)
            label = CustomJSHover(args=dict(names=self.hover_names),
                                  code="return value < 0 ? 'unlabeled' : (names[value] ?? String(value))")
            self.hover.update(tooltips=[("line", "$y{cell}"), ("column", "$x{cell}"), ("value", "@image"),
                                        ("label", "@label{name}")],
                              formatters={**self.hover_cells, "@label": label})

    def show_labels(self, visible: bool) -> None:
        self.overlay_renderer.visible = visible

    def draw_selection(self, selection: npt.NDArray[np.bool_]) -> None:
        self.selection_source.data = dict(image=[selection.astype(np.uint8)])

    def _on_selection(self, event: SelectionGeometry) -> None:
        if not event.final:
            return
        geometry = event.geometry if isinstance(event.geometry, dict) else {}
        kind = geometry.get("type")
        if kind == "point":  # a click: it moves the cursor (Tap) and leaves the selection as it is
            return
        if kind == "rect":
            mask = self.grid.box(*(float(geometry[k]) for k in ("x0", "x1", "y0", "y1")))
        elif kind == "poly":
            mask = self.grid.polygon(geometry.get("x", []), geometry.get("y", []))
        else:
            raise ValueError("select cells with the box or the lasso")
        self._on_select(mask)

    # --- the cursor ------------------------------------------------------------------------------

    def _on_tap(self, event: Tap) -> None:
        cell = self.grid.cell_at(float(event.x), float(event.y))  # type: ignore[arg-type]
        if cell is None:
            raise IndexError("that point lies outside the grid")
        self.cursor.move(*cell)

    def show_cursor(self, line: int, col: int) -> None:
        self.cursor_x.location = (col + 0.5) * self.grid.step
        self.cursor_y.location = (line + 0.5) * self.grid.step
