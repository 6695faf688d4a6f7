"""The B-scans through the cursor: the A-scans along its grid line and along
its column, time down, with the gate and the cursor's place on each.  A click
on one moves the cursor along it."""

from __future__ import annotations

import math
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.events import Tap
from bokeh.layouts import column
from bokeh.models import ColumnDataSource, LinearColorMapper, Range1d, Span
from bokeh.palettes import RdBu11
from bokeh.plotting import figure

from . import data
from .cursor import Cursor
from .gates import window
from .page import Page

__all__ = ["BScans", "for_display"]

# Image pixels of a B-scan (positions, samples) sent to the page at most.
BSCAN_PIXELS = (500, 400)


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


class BScan:
    """The B-scan along one grid line or column (`along`), drawn with `mapper`;
    a click on it calls `on_tap` with the position along it."""

    def __init__(self, page: Page, name: str, along: str, axis: str, read: Callable[[str, int], np.ndarray],
                 mapper: LinearColorMapper, on_tap: Callable[[int], None]) -> None:
        self.along, self.axis, self.read = along, axis, read
        self.step = 1.0
        self.shown: Optional[int] = None  # the line or column drawn
        self.source = ColumnDataSource(dict(image=[np.zeros((1, 1), np.int8)]), name=f"{name}_source")
        self.gate_source = ColumnDataSource(dict(xs=[], ys=[]), name=f"{name}_gate")
        self.figure = figure(name=name, width=560, height=380, tools="pan,wheel_zoom,reset,tap",
                             x_range=Range1d(0, 1), y_range=Range1d(1, 0), y_axis_label="time (ns)")
        self.figure.grid.visible = False
        self.image = self.figure.image(image="image", source=self.source, x=0, y=0, dw=1, dh=1,
                                       color_mapper=mapper, name=f"{name}_image")
        self.figure.multi_line("xs", "ys", source=self.gate_source, line_color="orange", line_width=2)
        self.cursor = Span(location=0, dimension="height", line_color="black", line_dash="dashed")
        self.figure.add_layout(self.cursor)
        self.figure.on_event(Tap, page.guarded(lambda event: on_tap(int(math.floor(float(event.x) / self.step)))))

    def show_axes(self, length: float, t0: float, t1: float, step: float, unit: str) -> None:
        """Axes of a new file: `length` along the grid, time from `t0` to `t1` ns."""
        self.step = step
        self.shown = None
        self.figure.x_range.update(start=0, end=length, reset_start=0, reset_end=length)
        self.figure.y_range.update(start=t1, end=t0, reset_start=t1, reset_end=t0)
        self.image.glyph.update(y=t0, dw=length, dh=t1 - t0)
        self.figure.xaxis.axis_label = f"{self.axis} along {self.along} ({unit})"

    def draw(self, path: str, index: int, position: int, gate: Optional[data.Gate],
             crossing: Optional[npt.NDArray[np.float32]], force: bool) -> None:
        """The A-scans of line or column `index` (read again only if another
        was drawn, or `force`), the cursor at `position` along it, the gate
        over it from the interface `crossing` of each."""
        if force or self.shown != index:
            self.source.data = dict(image=[for_display(self.read(path, index))])
            self.shown = index
        self.figure.title.text = f"B-scan along {self.along} {index}"
        self.cursor.location = (position + 0.5) * self.step
        if gate is not None and crossing is not None:
            x = (np.arange(crossing.size) + 0.5) * self.step
            start, end = window(gate, crossing)
            self.gate_source.data = dict(xs=[x, x], ys=[start, end])


class BScans:
    """The B-scan along the cursor's line and the one along its column."""

    def __init__(self, page: Page, cursor: Cursor) -> None:
        self.mapper = LinearColorMapper(palette=tuple(reversed(RdBu11)), low=-128, high=127)
        self.along_line = BScan(page, "bline", "line", "x", data.bscan_line, self.mapper,
                                lambda position: cursor.move(cursor.at[0], position))
        self.along_column = BScan(page, "bcol", "column", "y", data.bscan_column, self.mapper,
                                  lambda position: cursor.move(position, cursor.at[1]))
        self.layout = column(self.along_line.figure, self.along_column.figure)

    def show_file(self, info: data.FileInfo, step: float, unit: str) -> None:
        time_axis = info.tzero + np.arange(info.scanlen) * info.sample_ns
        t0, t1 = float(time_axis[0] - info.sample_ns / 2), float(time_axis[-1] + info.sample_ns / 2)
        self.along_line.show_axes(info.cols * step, t0, t1, step, unit)
        self.along_column.show_axes(info.nlines * step, t0, t1, step, unit)

    def draw(self, path: str, line: int, col: int, gate: Optional[data.Gate],
             crossing: Optional[npt.NDArray[np.float32]], force: bool = False) -> None:
        """Both B-scans through (line, col); `crossing`: the interface crossings of the grid."""
        self.along_line.draw(path, line, col, gate, crossing[line, :] if crossing is not None else None, force)
        self.along_column.draw(path, col, line, gate, crossing[:, col] if crossing is not None else None, force)
