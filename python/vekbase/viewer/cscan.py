"""The C-scan: the map chosen in its colours, the labels over it (tinted,
opaque or as outlines; each class shown or hidden), the cells selected and the
cursor.  A click moves the cursor to the nearest cell at any zoom; the box and
the lasso select cells; the read-out under the pointer names the cell, its
value and its class."""

from __future__ import annotations

import math
from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.events import SelectionGeometry, Tap
from bokeh.models import (BoxSelectTool, ColorBar, ColumnDataSource, CustomJSHover, HoverTool, LassoSelectTool,
                          LinearColorMapper, NumericInput, Range1d, SaveTool, Select, WheelZoomTool)
from bokeh.palettes import Category10, Cividis256, Greys256, Inferno256, RdBu11, Viridis256
from bokeh.plotting import figure

from ..gates import SIGNED
from . import data
from .cursor import Cursor
from .labelling import HALO, Grid, overlay
from .page import Page

__all__ = ["CScan", "class_colour", "key_value", "parse_key", "OVERLAY_MODES"]

# The diverging map runs from blue (low) to red (high), as the command line's
# pictures draw signed maps: an inverted echo (polarity -1) is blue in both.
PALETTES = {"Viridis": Viridis256, "Inferno": Inferno256, "Cividis": Cividis256, "Greys": Greys256,
            "RdBu (diverging)": RdBu11}
DIVERGING = "RdBu (diverging)"
MAP_TITLES = {
    "absmax": "largest |x| of the A-scan (counts)", "max": "largest sample (counts)",
    "power": "energy: sum of x\u00b2 (counts\u00b2)", "amplitude": "largest |x| (counts)",
    "peak": "signed peak (counts)", "polarity": "polarity of the peak",
    "tof": "time of flight of the peak from its reference (ns)", "thickness": "thickness (\u00b5m)",
    "peak_frequency": "peak frequency of the gated echo (MHz)",
    "centroid_frequency": "centroid frequency of the gated echo (MHz)",
    "band_energy": "energy of the gated echo in {band} (counts\u00b2)",
}
# Class colours by value: healthy green, then the others; unlabeled draws nothing.
HEALTHY_COLOUR = "#2ca02c"
CLASS_COLOURS = [c for c in Category10[10] if c != HEALTHY_COLOUR]
UNLABELED_COLOUR = "#00000000"
# Just inside a class's outline.
HALO_COLOUR = "#000000"
#: How the labels are drawn over the map: see-through, opaque, or only the edges of each class.
OVERLAY_MODES = (("tint", "tinted"), ("opaque", "opaque"), ("outline", "outlines"))
OVERLAY_ALPHA = {"tint": 0.45, "opaque": 1.0, "outline": 1.0}


def class_colour(value: int) -> str:
    """The colour the labels of class `value` are drawn in (-1: unlabeled)."""
    if value < 0:
        return UNLABELED_COLOUR
    if value == 0:
        return HEALTHY_COLOUR
    return CLASS_COLOURS[(value - 1) % len(CLASS_COLOURS)]


def key_value(key: data.MapKey) -> str:
    """A map's key as the value of the map list: 'absmax', 'tof/1', 'thickness/0/1'."""
    return "/".join(str(part) for part in key)


def parse_key(value: object) -> Optional[data.MapKey]:
    if not isinstance(value, str):
        return None
    name, *gates = value.split("/")
    try:
        return (name, *(int(g) for g in gates))
    except ValueError:
        return None


class CScan:
    """The C-scan figure and its map controls (map, colours, colour scale).

    A click moves `cursor`; a box or lasso gives `on_select` the cells it
    takes; a map chosen from the list calls `on_map`, which draws it with
    :meth:`draw_map`.
    """

    def __init__(self, page: Page, cursor: Cursor, on_select: Callable[[npt.NDArray[np.bool_]], None],
                 on_map: Callable[[], None]) -> None:
        self.page = page
        self.cursor = cursor
        self.grid = Grid(1, 1, 1.0)
        self.current_map: Optional[npt.NDArray[np.float32]] = None
        self.key: data.MapKey = ("absmax",)
        self.labels = np.full((1, 1), -1, np.int8)  # drawn over the map, and named by the read-out
        self.hover_names: list[str] = []
        self._on_select = on_select
        self._on_map_chosen = on_map
        self._placing = False
        self.palette_chosen = "Viridis"  # for maps without a sign
        self.frame = (400, 400)

        self.map_select = Select(title="Map", options=[key_value(("absmax",))], value="absmax", name="map",
                                 width=190)
        self.palette_select = Select(title="Colours", options=list(PALETTES), value="Viridis", name="palette",
                                     width=120)
        self.vmin = NumericInput(title="Low (blank: auto)", value=None, mode="float", name="vmin", width=100)
        self.vmax = NumericInput(title="High (blank: auto)", value=None, mode="float", name="vmax", width=100)
        self.controls = [self.map_select, self.palette_select, self.vmin, self.vmax]

        self.map_mapper = LinearColorMapper(palette=Viridis256, low=0, high=1, nan_color="#d9d9d9")
        self.label_mapper = LinearColorMapper(palette=[HALO_COLOUR, UNLABELED_COLOUR, HEALTHY_COLOUR], low=HALO - 0.5,
                                              high=0.5)
        # Each its own source, so that a change sends only what changed: the map
        # when it is measured, the labels (read out under the pointer) and their
        # drawing when painted, the selection when made.  A grid with nothing
        # in it is sent as one cell.
        self.map_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.float32)]), name="map_source")
        self.labels_source = ColumnDataSource(dict(image=[np.full((1, 1), -1, np.int8)]), name="labels_source")
        self.overlay_source = ColumnDataSource(dict(image=[np.full((1, 1), -1, np.int8)]), name="overlay_source")
        self.selection_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.uint8)]), name="selection_source")
        wheel = WheelZoomTool(name="wheel_zoom")
        self.figure = figure(name="cscan", frame_width=400, frame_height=400, tools=["pan", wheel, "reset"],
                             toolbar_location="right", x_range=Range1d(0, 1), y_range=Range1d(1, 0))
        self.figure.grid.visible = False
        self.map_renderer = self.figure.image(image="image", source=self.map_source, x=0, y=0, dw=1, dh=1,
                                              color_mapper=self.map_mapper, name="map_image")
        self.overlay_renderer = self.figure.image(image="image", source=self.overlay_source, x=0, y=0, dw=1, dh=1,
                                                  color_mapper=self.label_mapper, global_alpha=OVERLAY_ALPHA["tint"],
                                                  name="overlay_image")
        self.selection_renderer = self.figure.image(
            image="image", source=self.selection_source, x=0, y=0, dw=1, dh=1, global_alpha=0.5,
            color_mapper=LinearColorMapper(palette=["#00000000", "#00e5ff"], low=0, high=1), name="selection_image")
        # The cursor's lines from one source: a move is one message to the page, one redraw.
        self.cursor_source = ColumnDataSource(dict(x=[0.5], y=[0.5]), name="cursor_source")
        for glyph in (self.figure.vspan, self.figure.hspan):
            glyph(source=self.cursor_source, line_color="white", line_dash="dashed", line_width=1,
                  **({"x": "x"} if glyph == self.figure.vspan else {"y": "y"}))
        self.figure.add_layout(ColorBar(color_mapper=self.map_mapper, width=12, name="map_colour_bar"), "right")
        # The read-out and the click need no button of their own.
        # The cell under the pointer, and its class from the labels' source.
        self.cell_hover = CustomJSHover(args=dict(step=1.0, cols=1, labels=self.labels_source, names=[]), code="""
            const cell = Math.floor(value / step);
            if (format != 'label') { return cell.toString(); }
            const line = Math.floor(special_vars.y / step), col = Math.floor(special_vars.x / step);
            const v = labels.data.image[0][line * cols + col];
            return v == null || v < 0 ? 'unlabeled' : (names[v] ?? String(v));""")
        self.hover = HoverTool(renderers=[self.map_renderer], visible=False,
                               tooltips=[("line", "$y{cell}"), ("column", "$x{cell}"), ("value", "@image"),
                                         ("label", "$x{label}")],
                               formatters={"$x": self.cell_hover, "$y": self.cell_hover})
        box = BoxSelectTool(name="box_select")
        lasso = LassoSelectTool(name="lasso_select")
        self.save = SaveTool(filename="cscan")
        self.figure.add_tools(self.hover, box, lasso, self.save)
        self.figure.toolbar.active_drag = box
        self.figure.toolbar.logo = None
        self.figure.toolbar.active_scroll = wheel

        self.figure.on_event(Tap, page.guarded(self._on_tap))
        self.figure.on_event(SelectionGeometry, page.guarded(self._on_selection))
        self.map_select.on_change("value", page.guarded(lambda attr, old, new: self._on_map()))
        self.palette_select.on_change("value", page.guarded(lambda attr, old, new: self._on_palette()))
        self.vmin.on_change("value", page.guarded(lambda attr, old, new: self._on_scale(self.vmin, old)))
        self.vmax.on_change("value", page.guarded(lambda attr, old, new: self._on_scale(self.vmax, old)))

    # --- a new file, a new size ------------------------------------------------------------------

    def show_grid(self, grid: Grid, unit: str) -> None:
        """The frame of a new file's grid; its map and labels follow."""
        self.grid = grid
        self.current_map = None
        self.labels = np.full((grid.nlines, grid.cols), -1, np.int8)
        width, height = grid.cols * grid.step, grid.nlines * grid.step
        self.figure.x_range.update(start=0, end=width, reset_start=0, reset_end=width)
        self.figure.y_range.update(start=height, end=0, reset_start=height, reset_end=0)
        self.figure.xaxis.axis_label = f"x ({unit})"
        self.figure.yaxis.axis_label = f"y ({unit})"
        for renderer in (self.map_renderer, self.overlay_renderer, self.selection_renderer):
            renderer.glyph.update(dw=width, dh=height)
        self.hover_names = []
        self.cell_hover.args = dict(step=grid.step, cols=grid.cols, labels=self.labels_source, names=[])

    def resize(self, width: int, height: int, toolbar: str) -> None:
        """The map's frame: `width` x `height` pixels, with the toolbar 'right' of it or 'above'."""
        self.frame = (width, height)
        self.figure.update(frame_width=width, frame_height=height, toolbar_location=toolbar)

    # --- the map ---------------------------------------------------------------------------------

    def offer_maps(self, maps: list[tuple[data.MapKey, str]]) -> None:
        """The maps the list offers: (key, what it is)."""
        self._placing = True
        try:
            self.map_select.options = [(key_value(k), text) for k, text in maps]
        finally:
            self._placing = False

    def offered(self) -> list[data.MapKey]:
        keys = (parse_key(e[0] if isinstance(e, tuple) else e) for e in self.map_select.options)
        return [key for key in keys if key is not None]

    @property
    def map_key(self) -> Optional[data.MapKey]:
        """The map chosen in the list, if it is one offered."""
        key = parse_key(self.map_select.value)
        return key if key in self.offered() else None

    def _on_map(self) -> None:
        if self._placing:
            return
        if self.map_key is None:
            self.show_key(self.key)
            raise ValueError("choose one of the maps listed")
        self._on_map_chosen()

    def show_key(self, key: data.MapKey) -> None:
        """Puts `key` in the map list (nothing is drawn)."""
        self._placing = True
        try:
            self.map_select.value = key_value(key)
        finally:
            self._placing = False

    def draw_map(self, image: npt.NDArray[np.float32], key: data.MapKey, title: str) -> str:
        """Shows `image` as the map `key`, titled `title` (nothing is computed).
        Returns a note when the colour scale typed was let go (it does not fit
        this map)."""
        self.show_key(key)
        self.key = key
        self.current_map = image
        self.map_source.data = dict(image=[image])
        self.figure.title.text = title
        wanted = DIVERGING if key[0] in SIGNED else self.palette_chosen
        if self.palette_select.value != wanted:
            self._placing = True
            try:
                self.palette_select.value = wanted
            finally:
                self._placing = False
        low, high = self._auto_scale()
        given = (self.vmin.value if self.vmin.value is not None else low,
                 self.vmax.value if self.vmax.value is not None else high)
        note = ""
        if not given[0] < given[1]:
            self._placing = True
            try:
                self.vmin.value = self.vmax.value = None
            finally:
                self._placing = False
            note = "the colour scale typed does not fit this map: it is automatic again"
        self._draw_colours()
        return note

    def _auto_scale(self) -> tuple[float, float]:
        """The colour scale's ends for the map shown: its range, centred on zero for a signed map."""
        image = self.current_map
        finite = image[np.isfinite(image)] if image is not None else np.zeros(0)
        low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        if self.key[0] in SIGNED:
            bound = max(abs(low), abs(high), 1.0)
            low, high = -bound, bound
        if not low < high:
            high = low + 1.0
        return low, high

    def _on_palette(self) -> None:
        if self._placing:
            return
        name = self.palette_select.value
        if name not in PALETTES:
            self.palette_select.value = DIVERGING if self.key[0] in SIGNED else self.palette_chosen
            raise ValueError("choose one of the colour maps listed")
        if self.key[0] not in SIGNED:
            self.palette_chosen = name
        self._draw_colours()

    def _on_scale(self, widget: NumericInput, old: object) -> None:
        if self._placing:
            return
        value = widget.value
        which = "low" if widget is self.vmin else "high"
        try:
            if value is not None and (not isinstance(value, (int, float)) or not math.isfinite(value)):
                raise ValueError(f"the colour scale's {which} end must be a number")
            auto = self._auto_scale()
            low = self.vmin.value if self.vmin.value is not None else auto[0]
            high = self.vmax.value if self.vmax.value is not None else auto[1]
            if not low < high:
                raise ValueError(f"the colour scale's low end ({low:g}) must lie below its high end ({high:g}): "
                                 f"the {which} end stays as it was")
        except ValueError:
            self._placing = True
            try:
                widget.value = old  # type: ignore[assignment]
            finally:
                self._placing = False
            raise
        self._draw_colours()

    def _draw_colours(self) -> None:
        low, high = self._auto_scale()
        low = float(self.vmin.value) if self.vmin.value is not None else low
        high = float(self.vmax.value) if self.vmax.value is not None else high
        self.map_mapper.update(palette=PALETTES[self.palette_select.value], low=low, high=high)

    # --- labels and selection --------------------------------------------------------------------

    def draw_labels(self, values: npt.NDArray[np.int8], names: list[str], hidden: frozenset[int] = frozenset(),
                    mode: str = "tint") -> None:
        """The labels `values` (class values of `names`; -1 unlabeled) over
        the map, but the classes `hidden`, drawn as `mode` (OVERLAY_MODES)."""
        self.labels = values.copy()
        self.labels_source.data = dict(image=[_sent(values, -1)])
        cells_per_pixel = max(self.grid.cols / max(self.frame[0], 1), self.grid.nlines / max(self.frame[1], 1))
        drawn = overlay(values, hidden, mode == "outline", max(1, math.ceil(cells_per_pixel)))
        self.overlay_source.data = dict(image=[_sent(drawn, -1)])
        self.overlay_renderer.glyph.global_alpha = OVERLAY_ALPHA[mode]
        self.label_mapper.update(palette=[HALO_COLOUR] + [class_colour(v) for v in range(-1, len(names))],
                                 low=HALO - 0.5, high=len(names) - 0.5)
        if names != self.hover_names:  # the read-out names the class under the pointer
            self.hover_names = list(names)
            self.cell_hover.args = {**self.cell_hover.args, "names": self.hover_names}

    def show_labels(self, visible: bool) -> None:
        self.overlay_renderer.visible = visible

    def draw_selection(self, selection: npt.NDArray[np.bool_]) -> None:
        self.selection_source.data = dict(image=[_sent(selection.astype(np.uint8), 0)])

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
        self.cursor.move(*self.grid.nearest(float(event.x), float(event.y)))  # type: ignore[arg-type]

    def show_cursor(self, line: int, col: int) -> None:
        self.cursor_source.data = dict(x=[(col + 0.5) * self.grid.step], y=[(line + 0.5) * self.grid.step])


def _sent(grid: npt.NDArray[Any], empty: int) -> npt.NDArray[Any]:
    """`grid` as sent to the page: one cell when every cell holds `empty`
    (drawn over the whole grid all the same; a 1,000 x 1,000 grid is a
    megabyte otherwise)."""
    return np.full((1, 1), empty, grid.dtype) if not (grid != empty).any() else grid
