"""The B-scans through the cursor: the A-scans along its grid line and along
its column, time down, with each gate and the interface crossing along them,
the cursor's place, a colour bar and a read-out under the pointer (position,
time, amplitude).  Their time window follows the gates or is typed; their
position axis zooms with the C-scan's.  A click on one moves the cursor along
it."""

from __future__ import annotations

import math
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.events import Tap
from bokeh.models import (ColorBar, ColumnDataSource, CustomJS, CustomJSHover, DataRange1d, HoverTool,
                          LinearColorMapper, NumericInput, Range1d, SaveTool, Select, Span, WheelZoomTool)
from bokeh.palettes import interp_palette
from bokeh.plotting import figure

from . import data
from .cscan import DIVERGING, PALETTES
from .cursor import Cursor
from .gates import GATE_COLOURS
from .page import Page

__all__ = ["BScans", "for_display", "time_window"]

# Image pixels of a B-scan (positions, samples) sent to the page at most.
BSCAN_PIXELS = (500, 400)
# Signed samples, in the C-scan's diverging colours (white at zero).
PALETTE = interp_palette(PALETTES[DIVERGING], 256)
#: How the time window is chosen: around the gates, the whole A-scan, or as typed.
TIME_MODES = (("gates", "around the gates"), ("all", "whole A-scan"), ("typed", "as typed"))
# Room left above and below the gates, as a share of the time they span.
MARGIN = 0.15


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


def time_window(info: data.FileInfo, times: list[npt.NDArray[np.floating]]) -> tuple[int, int]:
    """The samples [first, stop) the B-scans show to hold every time in
    `times` (NaN ignored) with a margin; the whole A-scan when none is finite."""
    finite = np.concatenate([np.asarray(t, dtype=np.float64).ravel() for t in times] or [np.zeros(0)])
    finite = finite[np.isfinite(finite)]
    if finite.size == 0:
        return 0, info.scanlen
    low, high = float(finite.min()), float(finite.max())
    margin = max(MARGIN * (high - low), 4 * info.sample_ns)
    return samples_between(info, low - margin, high + margin)


def samples_between(info: data.FileInfo, t0: float, t1: float) -> tuple[int, int]:
    """The samples [first, stop) of the scan's time axis between t0 and t1 ns, at least one."""
    first = int(np.clip(math.floor((t0 - info.tzero) / info.sample_ns), 0, info.scanlen - 1))
    stop = int(np.clip(math.ceil((t1 - info.tzero) / info.sample_ns) + 1, first + 1, info.scanlen))
    return first, stop


class BScan:
    """The B-scan along one grid line or column (`along`), drawn with `mapper`
    on `x_range`; a click on it calls `on_tap` with the position along it."""

    def __init__(self, page: Page, name: str, along: str, axis: str, read: Callable[[str, int], np.ndarray],
                 mapper: LinearColorMapper, x_range: Range1d, on_tap: Callable[[int], None]) -> None:
        self.along, self.axis, self.read = along, axis, read
        self.step = 1.0
        self.shown: Optional[tuple[int, int, int]] = None  # the line or column and the samples drawn
        # Each change is a message to the page: the image and where it lies in
        # time change together, and so do the gates and the interface crossing.
        self.source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.int8)], y=[0.0], dh=[1.0]),
                                       name=f"{name}_source")
        self.gate_source = ColumnDataSource(dict(xs=[], ys=[], colour=[], width=[]), name=f"{name}_gate")
        wheel = WheelZoomTool(dimensions="width")
        # The time axis fits the image in the page (no message of its own at each click), time down.
        time_range = DataRange1d(flipped=True, range_padding=0)
        self.figure = figure(name=name, width=300, height=300, tools=["xpan", wheel, "reset"],
                             x_range=x_range, y_range=time_range, y_axis_label="time (ns)",
                             toolbar_location="right")
        self.figure.toolbar.active_scroll = wheel
        self.figure.grid.visible = False
        self.image = self.figure.image(image="image", source=self.source, x=0, y="y", dw=1, dh="dh",
                                       color_mapper=mapper, name=f"{name}_image")
        time_range.renderers = [self.image]
        self.figure.multi_line("xs", "ys", source=self.gate_source, line_color="colour", line_width="width")
        self.cursor = Span(location=0, dimension="height", line_color="black", line_dash="dashed")
        self.figure.add_layout(self.cursor)
        self.figure.add_layout(ColorBar(color_mapper=mapper, width=10), "right")
        self.save = SaveTool(filename=name)
        # The cell under the pointer (its index, or its centre along the grid)
        # and the time of the sample there.
        self.cell = CustomJSHover(args=dict(step=1.0), code="""
            const cell = Math.floor(value / step);
            return format == 'cell' ? cell.toString() : ((cell + 0.5) * step).toFixed(3)""")
        self.sample = CustomJSHover(args=dict(t0=0.0, dt=1.0), code="""
            return (t0 + Math.round((value - t0) / dt) * dt).toFixed(2) + ' ns'""")
        self.figure.toolbar.logo = None
        self.figure.add_tools(self.save, HoverTool(
            renderers=[self.image], name=f"{name}_hover", visible=False,
            tooltips=[(axis, "$x{centre}"), ("column" if along == "line" else "line", "$x{cell}"),
                      ("time", "$y{sample}"), ("amplitude", "@image")],
            formatters={"$x": self.cell, "$y": self.sample}))
        self.figure.on_event(Tap, page.guarded(lambda event: on_tap(self._position(float(event.x)))))

    def _position(self, x: float) -> int:
        if not math.isfinite(x):
            raise IndexError("that point lies outside the B-scan")
        return int(math.floor(x / self.step))

    def show_axes(self, info: data.FileInfo, length: float, step: float, unit: str) -> None:
        """A new file: `length` along the grid in steps of `step`."""
        self.step = step
        self.shown = None
        self.image.glyph.update(dw=length)
        self.cell.args = dict(step=step)
        self.sample.args = dict(t0=info.tzero, dt=info.sample_ns)
        self.figure.xaxis.axis_label = f"{self.axis} along the {self.along} ({unit})"

    def resize(self, width: int, height: int) -> None:
        self.figure.update(width=width, height=height)

    def draw(self, info: data.FileInfo, index: int, position: int, samples: tuple[int, int],
             windows: list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]],
             crossing: npt.NDArray[np.float32], force: bool) -> None:
        """The A-scans of line or column `index`, their `samples` [first,
        stop) (read again only if another part was drawn, or `force`), the
        cursor at `position` along it, each gate's `windows` and the interface
        `crossing` along it."""
        first, stop = samples
        if force or self.shown != (index, first, stop):
            signals = self.read(info.path, index)[:, first:stop]
            t0 = info.tzero + (first - 0.5) * info.sample_ns
            dh = (stop - first) * info.sample_ns
            self.source.data = dict(image=[for_display(signals)], y=[t0], dh=[dh])
            self.shown = (index, first, stop)
        self.figure.title.text = f"B-scan along {self.along} {index}"
        self.cursor.location = (position + 0.5) * self.step
        x = (np.arange(crossing.size) + 0.5) * self.step
        xs, ys, colours, widths = [], [], [], []
        for g, (start, end) in enumerate(windows):
            xs += [x, x]
            ys += [start, end]
            colours += [GATE_COLOURS[g]] * 2
            widths += [2, 2]
        # The interface crossing last, thin and red as on the A-scan.
        self.gate_source.data = dict(xs=xs + [x], ys=ys + [crossing], colour=colours + ["red"], width=widths + [1])


class BScans:
    """The B-scan along the cursor's line and the one along its column, with
    their colour scale and time window controls.  The one along the line
    shares the C-scan's x axis; the one along the column follows its y axis."""

    def __init__(self, page: Page, cursor: Cursor, cscan_x: Range1d, cscan_y: Range1d) -> None:
        self.page = page
        self.info: Optional[data.FileInfo] = None
        self.mapper = LinearColorMapper(palette=PALETTE, low=-128, high=128)
        self.contrast = NumericInput(title="B-scan \u00b1 (counts)", value=128, mode="int", name="bscan_contrast",
                                     width=100)
        self.time_mode = Select(title="B-scan time", options=list(TIME_MODES), value="gates", name="bscan_time",
                                width=140)
        self.time_from = NumericInput(title="from (ns)", mode="float", name="bscan_from", width=80)
        self.time_to = NumericInput(title="to (ns)", mode="float", name="bscan_to", width=80)
        self.controls = [self.time_mode, self.time_from, self.time_to, self.contrast]
        self._placing = False
        self.samples = (0, 1)
        self._window_shown: tuple[object, object] = (None, None)  # the times the fields were given
        self.redraw: Callable[[], None] = lambda: None  # set by the session: the B-scans drawn again

        column_x = Range1d(0, 1)
        # The column's positions run along the C-scan's y axis, which points down.
        cscan_y.js_on_change("start", CustomJS(args=dict(a=cscan_y, b=column_x), code="b.end = a.start"))
        cscan_y.js_on_change("end", CustomJS(args=dict(a=cscan_y, b=column_x), code="b.start = a.end"))
        column_x.js_on_change("start", CustomJS(args=dict(a=cscan_y, b=column_x), code="a.end = b.start"))
        column_x.js_on_change("end", CustomJS(args=dict(a=cscan_y, b=column_x), code="a.start = b.end"))
        self.along_line = BScan(page, "bline", "line", "x", data.bscan_line, self.mapper, cscan_x,
                                lambda position: cursor.move(cursor.at[0], position))
        self.along_column = BScan(page, "bcol", "column", "y", data.bscan_column, self.mapper, column_x,
                                  lambda position: cursor.move(position, cursor.at[1]))
        self.figures = [self.along_line.figure, self.along_column.figure]

        self.contrast.on_change("value", page.guarded(lambda attr, old, new: self._on_contrast(old)))
        self.time_mode.on_change("value", page.guarded(lambda attr, old, new: self._on_mode()))
        for widget in (self.time_from, self.time_to):
            widget.on_change("value", page.guarded(lambda attr, old, new: self._on_typed()))

    def show_file(self, info: data.FileInfo, step: float, unit: str) -> None:
        self.info = info
        self.along_line.show_axes(info, info.cols * step, step, unit)
        self.along_column.show_axes(info, info.nlines * step, step, unit)
        self.along_column.figure.x_range.update(start=0, end=info.nlines * step, reset_start=0,
                                                reset_end=info.nlines * step)

    def resize(self, width: int, height: int) -> None:
        for b in (self.along_line, self.along_column):
            b.resize(width, height)

    # --- drawing ---------------------------------------------------------------------------------

    def draw(self, path: str, line: int, col: int, gates: data.GateSet, force: bool = False) -> None:
        """Both B-scans through (line, col) with `gates` along them."""
        info = self.info
        if info is None:
            return
        line_windows, line_crossing = data.along(path, gates, line=line)
        col_windows, col_crossing = data.along(path, gates, col=col)
        mode = self.time_mode.value
        if mode == "gates":
            self.samples = time_window(info, [w for pair in line_windows + col_windows for w in pair] +
                                       [line_crossing, col_crossing])
        elif mode == "all":
            self.samples = (0, info.scanlen)
        self._show_window()
        self.along_line.draw(info, line, col, self.samples, line_windows, line_crossing, force)
        self.along_column.draw(info, col, line, self.samples, col_windows, col_crossing, force)

    def _show_window(self) -> None:
        info = self.info
        assert info is not None
        first, stop = self.samples
        self._window_shown = (round(info.tzero + first * info.sample_ns, 3),
                              round(info.tzero + (stop - 1) * info.sample_ns, 3))
        self._placing = True
        try:
            self.time_from.value, self.time_to.value = self._window_shown
        finally:
            self._placing = False

    # --- the controls ----------------------------------------------------------------------------

    def _on_contrast(self, old: object) -> None:
        value = self.contrast.value
        if not isinstance(value, int) or not 1 <= value <= 128:
            self.contrast.value = old if isinstance(old, int) else 128
            raise ValueError("the B-scans' colour scale runs from -N to +N counts, N a whole number from 1 to 128")
        self.mapper.update(low=-value, high=value)

    def _on_mode(self) -> None:
        if self._placing:
            return
        if self.time_mode.value not in dict(TIME_MODES):
            self.time_mode.value = "gates"
            raise ValueError("choose one of the time windows listed")
        self.redraw()

    def _on_typed(self) -> None:
        t0, t1 = self.time_from.value, self.time_to.value
        # Drawing sets the fields too (their handlers may run once it is done).
        if self._placing or self.info is None or (t0, t1) == self._window_shown:
            return
        if not all(isinstance(v, (int, float)) and math.isfinite(v) for v in (t0, t1)) or not t0 < t1:
            self._show_window()
            raise ValueError("the B-scans' time window runs from an earlier to a later time, in ns")
        self.samples = samples_between(self.info, float(t0), float(t1))
        self._placing = True
        try:
            self.time_mode.value = "typed"
        finally:
            self._placing = False
        self.redraw()
