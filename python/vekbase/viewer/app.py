"""One viewer session: the page a browser tab shows, its linked views and its
handlers.

The C-scan of the chosen map (with the label overlay, the selection and the
cursor), the A-scan at the cursor with the gate and the interface crossing,
and the B-scans along the cursor's line and column.  Everything the page asks
for is checked here before it reaches the data adapter (`data`): a request the
viewer cannot serve gets a message in the page, never an error that ends the
session.
"""

from __future__ import annotations

import functools
import html
import math
import os
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Optional

import numpy as np
from bokeh.document import Document, without_document_lock
from bokeh.events import DocumentReady, SelectionGeometry, Tap
from bokeh.layouts import column, row
from bokeh.models import (BoxAnnotation, BoxSelectTool, Button, Checkbox, ColorBar, ColumnDataSource, CustomJS,
                          CustomJSHover, Div,
                          HoverTool, LassoSelectTool, LinearColorMapper, NumericInput, Range1d, Select, Span,
                          TapTool, TextInput)
from bokeh.palettes import Category10, Cividis256, Greys256, Inferno256, RdBu11, Viridis256
from bokeh.plotting import figure

from . import data
from .labelling import Grid, LabelEdits, check_class_name

__all__ = ["make_document_factory"]

PALETTES = {"Viridis": Viridis256, "Inferno": Inferno256, "Cividis": Cividis256, "Greys": Greys256,
            "RdBu (diverging)": tuple(reversed(RdBu11))}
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
# Image pixels of a B-scan (positions, samples) sent to the page at most.
BSCAN_PIXELS = (500, 400)
# Width of the C-scan figure in pixels; its height follows the grid's aspect.
CSCAN_WIDTH = 620
# Longest "save as" name taken from the page.
MAX_FILE_NAME = 200

# Heavy work (reading a file, saving) runs here, one job at a time, so the
# server keeps answering while it runs.
_worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="vekbase-view")

# Arrow keys move the cursor unless a text field has the focus.
ARROW_KEYS_JS = """
if (window.__vekbase_arrows) { return; }
window.__vekbase_arrows = true;
document.addEventListener('keydown', (event) => {
  const target = event.composedPath()[0];
  if (target && ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName)) { return; }
  const step = {ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1]}[event.key];
  if (!step) { return; }
  event.preventDefault();
  const clamp = (v, hi) => Math.min(Math.max(v, 0), hi);
  if (step[0] !== 0) { line.value = clamp((line.value ?? 0) + step[0], line.high ?? 0); }
  if (step[1] !== 0) { col.value = clamp((col.value ?? 0) + step[1], col.high ?? 0); }
});
"""


def for_display(signals: np.ndarray) -> np.ndarray:
    """A B-scan (positions, samples) as the image drawn: time down the rows.
    Beyond about two image pixels per screen pixel, each block of samples is
    shown by its sample of largest magnitude (an echo is never thinned away)."""
    positions, samples = signals.shape
    fp, ft = -(-positions // BSCAN_PIXELS[0]), -(-samples // BSCAN_PIXELS[1])
    if fp == 1 and ft == 1:
        return np.ascontiguousarray(signals.T)
    padded = np.zeros((-(-positions // fp) * fp, -(-samples // ft) * ft), dtype=signals.dtype)
    padded[:positions, :samples] = signals
    blocks = padded.reshape(padded.shape[0] // fp, fp, padded.shape[1] // ft, ft).transpose(2, 0, 1, 3)
    blocks = blocks.reshape(blocks.shape[0], blocks.shape[1], fp * ft)
    strongest = np.abs(blocks.astype(np.int16)).argmax(axis=2)
    return np.ascontiguousarray(np.take_along_axis(blocks, strongest[..., None], axis=2)[..., 0])


def class_colour(value: int) -> str:
    if value < 0:
        return UNLABELED_COLOUR
    if value == 0:
        return HEALTHY_COLOUR
    return CLASS_COLOURS[(value - 1) % len(CLASS_COLOURS)]


def make_document_factory(files: list[data.FileInfo]) -> Callable[[Document], None]:
    """The function that builds a session's document for the files the viewer serves."""

    def make_document(doc: Document) -> None:
        Session(doc, files)

    return make_document


class Session:
    """The models and state of one browser tab."""

    def __init__(self, doc: Document, files: list[data.FileInfo]) -> None:
        self.doc = doc
        self.files = files
        self.file: data.FileInfo = files[0]
        self.grid = Grid(1, 1, 1.0)
        self.edits = LabelEdits(np.full((1, 1), -1, np.int8), ["healthy"])
        self.selection = np.zeros((1, 1), dtype=bool)
        self.cursor = (0, 0)
        self.placing_cursor = False
        self.naming_map = False
        self.drop_asked: Optional[int] = None  # the file chosen while painted labels were unsaved
        self.hover_cells: dict[str, CustomJSHover] = {}
        self.hover_names: Optional[list[str]] = None
        self.crossing: Optional[np.ndarray] = None  # interface crossings of the current follow ratio
        self.shown_line: Optional[int] = None
        self.shown_col: Optional[int] = None
        self.busy = False
        # Set from the first map until the samples are in memory: the cursor may
        # move meanwhile (a click is never lost), its views are drawn once they are.
        self.samples_pending = False
        self.page_ready = False
        self.after_ready: Optional[Callable[[], Any]] = None
        self._build()
        doc.add_root(self.layout)
        doc.title = "vekbase view"
        self._open(0)

    # --- models ------------------------------------------------------------------------------------

    def _build(self) -> None:
        self.message = Div(text="", name="message", width=900, styles={"min-height": "1.5em"})
        self.info = Div(text="", name="info", width=900)
        self.file_select = Select(title="File", options=[(str(i), os.path.basename(f.path))
                                                         for i, f in enumerate(self.files)],
                                  value="0", name="file", width=260)
        self.map_select = Select(title="Map", options=list(data.IMAGE_MODES + data.GATE_QUANTITIES),
                                 value="absmax", name="map", width=120)
        self.palette_select = Select(title="Colours", options=list(PALETTES), value="Viridis", name="palette",
                                     width=140)
        self.vmin = NumericInput(title="Low (blank: auto)", value=None, mode="float", name="vmin", width=120)
        self.vmax = NumericInput(title="High (blank: auto)", value=None, mode="float", name="vmax", width=120)
        self.gate_start = NumericInput(title="Gate start (ns)", value=100.0, mode="float", name="gate_start",
                                       width=120)
        self.gate_end = NumericInput(title="Gate end (ns)", value=400.0, mode="float", name="gate_end", width=120)
        self.gate_reference = Select(title="Gate from", options=[("interface", "interface echo"),
                                                                 ("tzero", "tzero")],
                                     value="interface", name="gate_reference", width=130)
        self.follow = NumericInput(title="Interface level (x full scale)", value=0.5, mode="float", name="follow",
                                   width=170)
        self.line_input = NumericInput(title="Line", value=0, mode="int", low=0, name="line", width=90)
        self.col_input = NumericInput(title="Column", value=0, mode="int", low=0, name="col", width=90)

        self.class_select = Select(title="Class", options=[("0", "healthy")], value="0", name="class", width=160)
        self.new_class = TextInput(title="or a new class", value="", name="new_class", width=160)
        self.assign_button = Button(label="Assign to selection", name="assign", button_type="primary", width=150)
        self.erase_button = Button(label="Erase (unlabel)", name="erase", width=120)
        self.clear_button = Button(label="Clear selection", name="clear", width=120)
        self.undo_button = Button(label="Undo", name="undo", width=70, disabled=True)
        self.redo_button = Button(label="Redo", name="redo", width=70, disabled=True)
        self.overlay_toggle = Checkbox(label="Show labels", active=True, name="overlay")
        self.legend = Div(text="", name="legend", width=260)
        self.save_button = Button(label="Save labels", name="save", button_type="success", width=120)
        self.save_as_name = TextInput(title="Save as (a new file beside it)", value="", name="save_as_name",
                                      width=260)
        self.save_as_button = Button(label="Save as", name="save_as", width=90)

        # C-scan: the map, the labels over it, the selection, the cursor.
        self.map_mapper = LinearColorMapper(palette=Viridis256, low=0, high=1, nan_color="#d9d9d9")
        self.label_mapper = LinearColorMapper(palette=[UNLABELED_COLOUR, HEALTHY_COLOUR], low=-1.5, high=0.5)
        self.map_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.float32)],
                                                label=[np.full((1, 1), -1, np.int8)]), name="map_source")
        self.overlay_source = ColumnDataSource(dict(image=[np.full((1, 1), -1, np.int8)]), name="overlay_source")
        self.selection_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.uint8)]), name="selection_source")
        self.cscan = figure(name="cscan", width=CSCAN_WIDTH, height=CSCAN_WIDTH, tools="pan,wheel_zoom,reset",
                            toolbar_location="above", x_range=Range1d(0, 1), y_range=Range1d(1, 0))
        self.cscan.grid.visible = False
        self.map_renderer = self.cscan.image(image="image", source=self.map_source, x=0, y=0, dw=1, dh=1,
                                             color_mapper=self.map_mapper, name="map_image")
        self.overlay_renderer = self.cscan.image(image="image", source=self.overlay_source, x=0, y=0, dw=1, dh=1,
                                                 color_mapper=self.label_mapper, global_alpha=0.45,
                                                 name="overlay_image")
        self.selection_renderer = self.cscan.image(
            image="image", source=self.selection_source, x=0, y=0, dw=1, dh=1, global_alpha=0.5,
            color_mapper=LinearColorMapper(palette=["#00000000", "#00e5ff"], low=0, high=1), name="selection_image")
        self.cursor_x = Span(location=0, dimension="height", line_color="white", line_dash="dashed", line_width=1)
        self.cursor_y = Span(location=0, dimension="width", line_color="white", line_dash="dashed", line_width=1)
        self.cscan.add_layout(self.cursor_x)
        self.cscan.add_layout(self.cursor_y)
        self.cscan.add_layout(ColorBar(color_mapper=self.map_mapper, width=12), "right")
        hover = HoverTool(renderers=[self.map_renderer], tooltips=[("value", "@image"), ("label", "@label")])
        self.hover = hover
        box = BoxSelectTool(name="box_select")
        lasso = LassoSelectTool(name="lasso_select")
        tap = TapTool(name="tap")
        self.cscan.add_tools(hover, box, lasso, tap)
        self.cscan.toolbar.active_drag = box
        self.cscan.on_event(Tap, self._guarded(self._on_tap))
        self.cscan.on_event(SelectionGeometry, self._guarded(self._on_selection))

        # A-scan at the cursor.
        self.ascan_source = ColumnDataSource(dict(t=np.zeros(1), x=np.zeros(1, np.int8)), name="ascan_source")
        self.ascan = figure(name="ascan", width=620, height=250, y_range=Range1d(-130, 130),
                            tools="pan,xwheel_zoom,reset", x_axis_label="time (ns)", y_axis_label="sample")
        self.ascan.line("t", "x", source=self.ascan_source, line_width=1, name="ascan_line")
        self.gate_box = BoxAnnotation(left=0, right=1, fill_color="orange", fill_alpha=0.2, name="gate_box")
        self.crossing_span = Span(location=0, dimension="height", line_color="red", line_dash="dotted",
                                  line_width=2, visible=False, name="crossing_span")
        self.ascan.add_layout(self.gate_box)
        self.ascan.add_layout(self.crossing_span)

        # B-scans through the cursor: along its line and along its column.
        self.bscan_mapper = LinearColorMapper(palette=tuple(reversed(RdBu11)), low=-128, high=127)
        self.bline_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.int8)]), name="bline_source")
        self.bcol_source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.int8)]), name="bcol_source")
        self.bline_gate = ColumnDataSource(dict(xs=[], ys=[]), name="bline_gate")
        self.bcol_gate = ColumnDataSource(dict(xs=[], ys=[]), name="bcol_gate")
        self.bline, self.bline_cursor = self._bscan("bline", self.bline_source, self.bline_gate)
        self.bcol, self.bcol_cursor = self._bscan("bcol", self.bcol_source, self.bcol_gate)
        self.bline.on_event(Tap, self._guarded(lambda e: self._on_bscan_tap(e, along_line=True)))
        self.bcol.on_event(Tap, self._guarded(lambda e: self._on_bscan_tap(e, along_line=False)))

        for widget, handler in ((self.file_select, self._on_file), (self.map_select, self._on_map),
                                (self.palette_select, self._on_colours), (self.vmin, self._on_colours),
                                (self.vmax, self._on_colours), (self.gate_start, self._on_gate),
                                (self.gate_end, self._on_gate), (self.gate_reference, self._on_gate),
                                (self.follow, self._on_gate), (self.line_input, self._on_cursor_input),
                                (self.col_input, self._on_cursor_input), (self.overlay_toggle, self._on_overlay)):
            prop = "active" if widget is self.overlay_toggle else "value"
            widget.on_change(prop, self._guarded(lambda attr, old, new, h=handler: h()))
        self.assign_button.on_click(self._guarded(self._on_assign))
        self.erase_button.on_click(self._guarded(self._on_erase))
        self.clear_button.on_click(self._guarded(self._on_clear))
        self.undo_button.on_click(self._guarded(self._on_undo))
        self.redo_button.on_click(self._guarded(self._on_redo))
        self.save_button.on_click(self._guarded(lambda: self._save(None)))
        self.save_as_button.on_click(self._guarded(self._on_save_as))
        self.doc.on_event(DocumentReady, self._guarded(lambda event: self._on_document_ready()))
        self.doc.js_on_event(DocumentReady, CustomJS(args=dict(line=self.line_input, col=self.col_input),
                                                     code=ARROW_KEYS_JS))

        controls = row(self.file_select, self.map_select, self.palette_select, self.vmin, self.vmax)
        gate = row(self.gate_start, self.gate_end, self.gate_reference, self.follow, self.line_input,
                   self.col_input)
        labelling = column(Div(text="<b>Labels</b>"), self.overlay_toggle, self.class_select, self.new_class,
                           self.assign_button, row(self.erase_button, self.clear_button),
                           row(self.undo_button, self.redo_button), self.legend, self.save_button,
                           row(self.save_as_name, self.save_as_button))
        left = column(self.cscan, self.ascan)
        right = column(self.bline, self.bcol)
        self.layout = column(self.info, controls, gate, self.message, row(left, right, labelling))

    def _bscan(self, name: str, source: ColumnDataSource, gate: ColumnDataSource) -> tuple[Any, Span]:
        fig = figure(name=name, width=560, height=380, tools="pan,wheel_zoom,reset,tap",
                     x_range=Range1d(0, 1), y_range=Range1d(1, 0), y_axis_label="time (ns)")
        fig.grid.visible = False
        fig.image(image="image", source=source, x=0, y=0, dw=1, dh=1, color_mapper=self.bscan_mapper,
                  name=f"{name}_image")
        fig.multi_line("xs", "ys", source=gate, line_color="orange", line_width=2)
        cursor = Span(location=0, dimension="height", line_color="black", line_dash="dashed")
        fig.add_layout(cursor)
        return fig, cursor

    # --- messages ----------------------------------------------------------------------------------

    def say(self, text: str, error: bool = False) -> None:
        colour = "#b00020" if error else "#1b5e20"
        self.message.text = f'<span style="color:{colour}">{html.escape(text, quote=False)}</span>'

    def _guarded(self, handler: Callable[..., None]) -> Callable[..., None]:
        """`handler` whose failures become a message in the page."""

        @functools.wraps(handler)
        def run(*args: Any) -> None:
            try:
                handler(*args)
            except (ValueError, IndexError, KeyError, TypeError, RuntimeError, OSError, MemoryError,
                    OverflowError) as e:
                self.say(" ".join(str(e).split()) or type(e).__name__, error=True)
            except Exception as e:  # noqa: BLE001 - the session goes on; the message says what happened
                traceback.print_exc()
                self.say(f"internal error: {type(e).__name__}: {e}", error=True)

        return run

    # --- files -------------------------------------------------------------------------------------

    def _on_file(self) -> None:
        try:
            index = int(self.file_select.value)
        except (TypeError, ValueError):
            index = -1
        if not 0 <= index < len(self.files):
            self.file_select.value = str(self.files.index(self.file))
            raise ValueError("choose one of the files listed")
        if self.files[index] is self.file:
            return
        if self.edits.changed and self.drop_asked != index:
            # Painted labels are not lost on one click: the switch is refused
            # once, and choosing the file again drops them.
            self.drop_asked = index
            self.file_select.value = str(self.files.index(self.file))
            raise ValueError(f"the labels painted on {os.path.basename(self.file.path)} are not saved: save them, "
                             f"or choose {os.path.basename(self.files[index].path)} again to drop them")
        self._open(index)

    def _open(self, index: int) -> None:
        """Shows file `index`: its first map, its labels, the A- and B-scans at (0, 0).
        The samples are read by the worker; the page keeps answering meanwhile."""
        info = self.files[index]
        self.file = info
        self.drop_asked = None
        self.busy = True
        self.say(f"reading {os.path.basename(info.path)} ...")
        started = time.perf_counter()
        known = data.first_view(info.path)
        if known is not None:  # found before serving: shown at once
            self._show_file(info, *known, started)
            return

        @without_document_lock
        async def load() -> None:
            import asyncio

            loop = asyncio.get_running_loop()
            try:
                image = await loop.run_in_executor(_worker, data.first_map, info.path)
                values, names = await loop.run_in_executor(_worker, data.labels, info.path)
            except Exception as e:  # noqa: BLE001 - reported in the page
                message = " ".join(str(e).split()) or type(e).__name__
                self.doc.add_next_tick_callback(lambda: self._failed(message))
                return
            self.doc.add_next_tick_callback(lambda: self._show_file(info, image, values, names, started))

        self.doc.add_next_tick_callback(load)

    def _failed(self, message: str) -> None:
        self.busy = False
        self.say(message, error=True)

    def _show_file(self, info: data.FileInfo, image: np.ndarray, values: np.ndarray, names: list[str],
                   started: float) -> None:
        if info is not self.file:
            return  # another file was chosen meanwhile
        self.busy = False
        step = info.resolution / 1000.0 if info.resolution > 0 else 1.0
        self.grid = Grid(info.nlines, info.cols, step)
        values = np.array(values, dtype=np.int8)
        invalid = int((values < -1).sum())
        values[values < -1] = -1
        names = list(names) or ["healthy"]
        top = int(values.max(initial=-1))
        while len(names) <= top:  # classes without a name keep the name they go by
            names.append(f"label{len(names)}")
        self.edits = LabelEdits(values, names)
        self.selection = np.zeros((info.nlines, info.cols), dtype=bool)
        self.crossing = None
        self.shown_line = self.shown_col = None
        self.samples_pending = True
        width, height = info.cols * step, info.nlines * step
        unit = "mm" if info.resolution > 0 else "grid steps"
        # The frame's height follows the grid's aspect (square cells), within limits.
        self.cscan.height = int(np.clip((CSCAN_WIDTH - 120) * height / width + 90, 250, 900))
        self.cscan.x_range.update(start=0, end=width, reset_start=0, reset_end=width)
        self.cscan.y_range.update(start=height, end=0, reset_start=height, reset_end=0)
        self.cscan.xaxis.axis_label = f"x ({unit})"
        self.cscan.yaxis.axis_label = f"y ({unit})"
        for renderer in (self.map_renderer, self.overlay_renderer, self.selection_renderer):
            renderer.glyph.update(dw=width, dh=height)
        cell = CustomJSHover(code="return Math.floor(value / %r).toString()" % step)
        self.hover_cells = {"$x": cell, "$y": cell}
        self.hover_names = None
        self.line_input.update(high=info.nlines - 1)
        self.col_input.update(high=info.cols - 1)
        self.save_as_name.value = _free_name(info.path)
        time_axis = info.tzero + np.arange(info.scanlen) * info.sample_ns
        t0, t1 = float(time_axis[0] - info.sample_ns / 2), float(time_axis[-1] + info.sample_ns / 2)
        for fig, length in ((self.bline, width), (self.bcol, height)):
            fig.x_range.update(start=0, end=length, reset_start=0, reset_end=length)
            fig.y_range.update(start=t1, end=t0, reset_start=t1, reset_end=t0)
            fig.renderers[0].glyph.update(y=t0, dw=length, dh=t1 - t0)
        self.bline.xaxis.axis_label = f"x along line ({unit})"
        self.bcol.xaxis.axis_label = f"y along column ({unit})"
        self.info.text = html.escape(
            f"{os.path.basename(info.path)}: {info.nlines} lines x {info.cols} columns, {info.scanlen} samples at "
            f"{info.samplerate:g} MHz from {info.tzero:g} ns" +
            (f", {info.resolution:g} \u00b5m per step" if info.resolution > 0 else ""))
        self.naming_map = True  # the list names the map just read; nothing to compute
        try:
            self.map_select.value = "absmax"
        finally:
            self.naming_map = False
        self._draw_map(image, "absmax")
        self._draw_labels()
        self._set_cursor(0, 0)  # its views follow with the samples
        note = f"; {invalid} label values below -1 are shown unlabeled" if invalid else ""
        self.say(f"{os.path.basename(info.path)} shown in {time.perf_counter() - started:.2f} s{note}; "
                 "reading its A-scans ...", error=bool(invalid))

        @without_document_lock
        async def samples() -> None:
            import asyncio

            try:
                await asyncio.get_running_loop().run_in_executor(_worker, data.load, info.path)
            except Exception as e:  # noqa: BLE001 - reported in the page
                message = " ".join(str(e).split()) or type(e).__name__
                self.doc.add_next_tick_callback(lambda: self._failed(message))
                return
            self.doc.add_next_tick_callback(lambda: self._samples_ready(info, started, note))

        # Read once the page has drawn what it has: the read holds the interpreter
        # for its whole length, and the page would wait for it otherwise.
        if self.page_ready:
            self.doc.add_next_tick_callback(samples)
        else:
            self.after_ready = samples

    def _on_document_ready(self) -> None:
        self.page_ready = True
        if self.after_ready is not None:
            self.doc.add_next_tick_callback(self.after_ready)
            self.after_ready = None

    def _samples_ready(self, info: data.FileInfo, started: float, note: str) -> None:
        if info is not self.file:
            return
        self.busy = False
        self.samples_pending = False
        self._set_cursor(*self.cursor)  # where the user put it while the samples were read
        self.say(f"{os.path.basename(info.path)} shown in {time.perf_counter() - started:.2f} s{note}",
                 error=bool(note))

    # --- the map -----------------------------------------------------------------------------------

    def _gate(self) -> data.Gate:
        start, end, follow = self.gate_start.value, self.gate_end.value, self.follow.value
        for name, value in (("gate start", start), ("gate end", end), ("interface level", follow)):
            if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value):
                raise ValueError(f"the {name} must be a number")
        if not start < end:
            raise ValueError(f"the gate [{start:g}, {end:g}] ns is empty or reversed: its start must come before "
                             "its end")
        if not 0 < follow <= 1:
            raise ValueError(f"the interface level is a fraction of full scale in (0, 1], not {follow:g}")
        reference = self.gate_reference.value
        if reference not in ("interface", "tzero"):
            raise ValueError("the gate is placed from the interface echo or from tzero")
        return data.Gate(float(start), float(end), reference, float(follow))  # type: ignore[arg-type]

    def _on_map(self) -> None:
        if self.naming_map:
            return
        if self.map_select.value not in data.IMAGE_MODES + data.GATE_QUANTITIES:
            self.map_select.value = "absmax"
            raise ValueError("choose one of the maps listed")
        if self.busy:
            raise ValueError("the file is still being read")
        self._compute_map()

    def _on_gate(self) -> None:
        gate = self._gate()
        if self.busy:
            raise ValueError("the file is still being read")
        self.crossing = None
        if self.map_select.value in data.GATE_QUANTITIES:
            self._compute_map()
        self._draw_cursor_views(force=True)
        self._note_gate(gate)

    def _note_gate(self, gate: data.Gate) -> None:
        where = "each A-scan's interface echo" if gate.reference == "interface" else "tzero"
        self.say(f"gate {gate.start_ns:g} to {gate.end_ns:g} ns from {where}")

    def _compute_map(self) -> None:
        name = self.map_select.value
        started = time.perf_counter()
        if name in data.IMAGE_MODES:
            image = data.image_map(self.file.path, name)
        else:
            image = data.gate_map(self.file.path, name, self._gate())
        self._draw_map(image, name)
        self.say(f"map '{name}' computed in {1000 * (time.perf_counter() - started):.0f} ms")

    def _draw_map(self, image: np.ndarray, name: str) -> None:
        self.map_source.data = dict(image=[image], label=[self.edits.values])
        self.current_map = image
        self.cscan.title.text = MAP_TITLES.get(name, name)
        if name in SIGNED and self.palette_select.value != "RdBu (diverging)":
            self.palette_select.value = "RdBu (diverging)"  # redraws the colours
        else:
            self._on_colours()

    def _on_colours(self) -> None:
        name = self.palette_select.value
        if name not in PALETTES:
            self.palette_select.value = "Viridis"
            raise ValueError("choose one of the colour maps listed")
        image = getattr(self, "current_map", None)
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

    # --- the cursor, the A-scan and the B-scans ----------------------------------------------------

    def _on_tap(self, event: Tap) -> None:
        cell = self.grid.cell_at(float(event.x), float(event.y))
        if cell is None:
            raise IndexError("that point lies outside the grid")
        self._set_cursor(*cell)

    def _on_bscan_tap(self, event: Tap, along_line: bool) -> None:
        line, col = self.cursor
        position = int(math.floor(float(event.x) / self.grid.step))
        if along_line:
            self._set_cursor(line, position)
        else:
            self._set_cursor(position, col)

    def _on_cursor_input(self) -> None:
        if self.placing_cursor:
            return
        line, col = self.line_input.value, self.col_input.value
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in (line, col)):
            self._show_cursor(*self.cursor)
            raise ValueError("the cursor's line and column are whole numbers")
        if (line, col) != self.cursor:
            self._set_cursor(line, col)

    def _show_cursor(self, line: int, col: int) -> None:
        """Puts (line, col) in the cursor's fields.  Their change handler runs
        at each assignment and would move the cursor to the new line and the
        old column on the way: it stands aside meanwhile."""
        self.placing_cursor = True
        try:
            self.line_input.value, self.col_input.value = line, col
        finally:
            self.placing_cursor = False

    def _set_cursor(self, line: int, col: int) -> None:
        if not (0 <= line < self.grid.nlines and 0 <= col < self.grid.cols):
            self._show_cursor(*self.cursor)
            raise IndexError(f"no A-scan at line {line}, column {col}: the grid has lines 0..{self.grid.nlines - 1} "
                             f"and columns 0..{self.grid.cols - 1}")
        self.cursor = (line, col)
        self._show_cursor(line, col)
        step = self.grid.step
        self.cursor_x.location = (col + 0.5) * step
        self.cursor_y.location = (line + 0.5) * step
        self._draw_cursor_views()

    def _interface(self, gate: data.Gate) -> np.ndarray:
        if self.crossing is None:
            self.crossing = data.interface_map(self.file.path, gate.follow)
        return self.crossing

    def _draw_cursor_views(self, force: bool = False) -> None:
        if self.busy or self.samples_pending:
            return
        line, col = self.cursor
        path = self.file.path
        times, samples = data.ascan(path, line, col)
        self.ascan_source.data = dict(t=times, x=samples)
        self.ascan.title.text = f"A-scan at line {line}, column {col}"
        try:
            gate: Optional[data.Gate] = self._gate()
        except ValueError:
            gate = None
        crossing = self._interface(gate) if gate is not None else None
        here = float(crossing[line, col]) if crossing is not None else math.nan
        self.crossing_span.update(location=here if math.isfinite(here) else 0.0, visible=math.isfinite(here))
        if gate is not None:
            base = here if gate.reference == "interface" else 0.0
            visible = math.isfinite(base)
            self.gate_box.update(left=base + gate.start_ns if visible else 0.0,
                                 right=base + gate.end_ns if visible else 0.0, visible=visible)
        if force or self.shown_line != line:
            self.bline_source.data = dict(image=[for_display(data.bscan_line(path, line))])
            self.shown_line = line
        if force or self.shown_col != col:
            self.bcol_source.data = dict(image=[for_display(data.bscan_column(path, col))])
            self.shown_col = col
        step = self.grid.step
        self.bline.title.text = f"B-scan along line {line}"
        self.bcol.title.text = f"B-scan along column {col}"
        self.bline_cursor.location = (col + 0.5) * step
        self.bcol_cursor.location = (line + 0.5) * step
        if gate is not None:
            self.bline_gate.data = self._gate_lines(gate, crossing[line, :] if crossing is not None else None)
            self.bcol_gate.data = self._gate_lines(gate, crossing[:, col] if crossing is not None else None)

    def _gate_lines(self, gate: data.Gate, crossing: Optional[np.ndarray]) -> dict:
        n = crossing.size if crossing is not None else 2
        x = (np.arange(n) + 0.5) * self.grid.step
        base = crossing.astype(np.float64) if gate.reference == "interface" and crossing is not None else np.zeros(n)
        return dict(xs=[x, x], ys=[base + gate.start_ns, base + gate.end_ns])

    # --- labels ------------------------------------------------------------------------------------

    def _on_overlay(self) -> None:
        self.overlay_renderer.visible = bool(self.overlay_toggle.active)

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
        self.selection = mask
        self._draw_selection()
        self.say(f"{int(mask.sum())} cells selected")

    def _draw_selection(self) -> None:
        self.selection_source.data = dict(image=[self.selection.astype(np.uint8)])

    def _on_clear(self) -> None:
        self.selection = np.zeros_like(self.selection)
        self._draw_selection()
        self.say("selection cleared")

    def _chosen_class(self) -> int:
        typed = self.new_class.value
        if isinstance(typed, str) and typed.strip():
            value = self.edits.class_value(typed)
            self.new_class.value = ""
            return value
        try:
            value = int(self.class_select.value)
        except (TypeError, ValueError):
            value = -2
        if not 0 <= value < len(self.edits.names):
            raise ValueError("choose one of the classes listed, or type a new one")
        return value

    def _on_assign(self) -> None:
        if not self.selection.any():
            raise ValueError("select cells first (box or lasso on the C-scan)")
        value = self._chosen_class()
        changed = self.edits.set(self.selection, value)
        self._draw_labels()
        self.class_select.value = str(value)
        self.say(f"{changed} cells labelled '{self.edits.names[value]}'")

    def _on_erase(self) -> None:
        if not self.selection.any():
            raise ValueError("select cells first (box or lasso on the C-scan)")
        changed = self.edits.set(self.selection, -1)
        self._draw_labels()
        self.say(f"{changed} cells unlabeled")

    def _on_undo(self) -> None:
        if not self.edits.undo():
            raise ValueError("nothing to undo")
        self._draw_labels()
        self.say("undone")

    def _on_redo(self) -> None:
        if not self.edits.redo():
            raise ValueError("nothing to redo")
        self._draw_labels()
        self.say("redone")

    def _draw_labels(self) -> None:
        names = self.edits.names
        values = self.edits.values
        self.overlay_source.data = dict(image=[values.copy()])
        image = getattr(self, "current_map", None)
        if image is not None:
            self.map_source.data = dict(image=[image], label=[values.copy()])
        self.label_mapper.update(palette=[class_colour(v) for v in range(-1, len(names))], low=-1.5,
                                 high=len(names) - 0.5)
        self.class_select.options = [(str(v), name) for v, name in enumerate(names)]
        if names != self.hover_names:  # the read-out names the class under the pointer
            self.hover_names = list(names)
            label = CustomJSHover(args=dict(names=self.hover_names),
                                  code="return value < 0 ? 'unlabeled' : (names[value] ?? String(value))")
            self.hover.update(tooltips=[("line", "$y{cell}"), ("column", "$x{cell}"), ("value", "@image"),
                                        ("label", "@label{name}")],
                              formatters={**self.hover_cells, "@label": label})
        if self.class_select.value not in {str(v) for v in range(len(names))}:
            self.class_select.value = "0"
        rows = []
        for value, name, count in self.edits.counts():
            swatch = class_colour(value) if value >= 0 else "transparent"
            rows.append(f'<div><span style="display:inline-block;width:0.9em;height:0.9em;background:{swatch};'
                        f'border:1px solid #888;margin-right:0.4em"></span>{html.escape(name)}: {count}</div>')
        self.legend.text = "".join(rows)
        self.undo_button.disabled = not self.edits.can_undo
        self.redo_button.disabled = not self.edits.can_redo

    # --- saving ------------------------------------------------------------------------------------

    def _on_save_as(self) -> None:
        name = self.save_as_name.value
        folder = os.path.dirname(os.path.abspath(self.file.path))
        target = os.path.join(folder, _check_file_name(name))
        if os.path.lexists(target):
            raise ValueError(f"{name} exists already; save as writes a new file only: choose another name")
        self._save(target)

    def _save(self, target: Optional[str]) -> None:
        if self.busy:
            raise ValueError("the file is still being read")
        data.begin_save()  # refuses at once while another save runs
        values, names = self.edits.values.copy(), list(self.edits.names)
        path = self.file.path
        shown = os.path.basename(target or path)
        self.say(f"saving the labels to {shown} ...")
        started = time.perf_counter()

        @without_document_lock
        async def save() -> None:
            import asyncio

            loop = asyncio.get_running_loop()
            try:
                copied = await loop.run_in_executor(None, data.save_labels, path, values, names, target)
            except Exception as e:  # noqa: BLE001 - reported in the page
                message = " ".join(str(e).split()) or type(e).__name__
                self.doc.add_next_tick_callback(
                    lambda: self.say(f"not saved, {shown} is as it was: {message}", error=True))
                return
            seconds = time.perf_counter() - started
            self.doc.add_next_tick_callback(lambda: self._saved(shown, target, copied, seconds))

        self.doc.add_next_tick_callback(save)

    def _saved(self, shown: str, target: Optional[str], copied: bool, seconds: float) -> None:
        if target is None:
            self.edits.changed = False
        else:
            self.save_as_name.value = _free_name(self.file.path)
        how = "samples copied as stored" if copied else "samples written anew"
        self.say(f"saved the labels to {shown} in {seconds:.2f} s ({how})")


def _check_file_name(name: object) -> str:
    """A "save as" name from the page: a plain file name ending in .h5vek."""
    if not isinstance(name, str) or not name.strip():
        raise ValueError("type the name of the new file")
    name = name.strip()
    if len(name) > MAX_FILE_NAME:
        raise ValueError(f"a file name of {len(name)} characters is longer than the {MAX_FILE_NAME} allowed")
    if (os.sep in name or (os.altsep and os.altsep in name) or name.startswith(".") or not name.isprintable()
            or "\\" in name):
        raise ValueError("save as takes a plain file name (no folder), written beside the file shown")
    if not name.lower().endswith(".h5vek"):
        raise ValueError("the new file's name must end in .h5vek")
    return name


def _free_name(path: str) -> str:
    """A name for "save as" beside `path` that no file has yet."""
    folder = os.path.dirname(os.path.abspath(path))
    stem = os.path.splitext(os.path.basename(path))[0]
    for k in range(1, 1000):
        name = f"{stem}-labels{'' if k == 1 else f'-{k}'}.h5vek"
        if not os.path.lexists(os.path.join(folder, name)):
            return name
    return f"{stem}-labels.h5vek"
