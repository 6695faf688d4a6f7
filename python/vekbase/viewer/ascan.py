"""The A-scan at the cursor: its samples against time with a read-out under
the pointer (time, sample, counts, % of full scale, dB), the interface
crossing, and each gate as a box dragged by its edges (or whole) with the
mouse."""

from __future__ import annotations

import math
from typing import Callable

import numpy as np
from bokeh.core.properties import Float, Int
from bokeh.events import DocumentReady
from bokeh.model import DataModel
from bokeh.models import (BoxAnnotation, ColumnDataSource, CustomJS, HoverTool, Range1d, SaveTool, Span,
                          WheelZoomTool)
from bokeh.plotting import figure

from . import data
from .gates import FULL_SCALE, GATE_COLOURS, MAX_GATES
from .page import Page

__all__ = ["AScan", "GateDrag"]


class GateDrag(DataModel):
    """The gate the mouse let go of on the A-scan, and where: set by the page
    once a drag ends (the bounds are synchronised while it runs, but the maps
    are measured once)."""

    gate = Int(-1)
    left = Float(0.0)
    right = Float(0.0)
    serial = Int(0)


DRAG_JS = """
for (const [i, box] of boxes.entries()) {
  box.pan.connect(([phase]) => {
    if (phase == 'pan:end') {
      drag.setv({gate: i, left: box.left, right: box.right, serial: drag.serial + 1});
    }
  });
}
"""


class AScan:
    """The A-scan figure; `on_drag(gate, left, right)` is called with a gate
    dragged to [left, right] ns."""

    def __init__(self, page: Page, on_drag: Callable[[int, float, float], None]) -> None:
        self.source = ColumnDataSource(dict(t=np.zeros(1), x=np.zeros(1, np.int8), k=np.zeros(1, np.int32),
                                            percent=np.zeros(1), db=np.zeros(1)), name="ascan_source")
        wheel = WheelZoomTool(dimensions="width")
        self.figure = figure(name="ascan", width=600, height=200, x_range=Range1d(0, 1),
                             y_range=Range1d(-130, 130),
                             tools=["xpan", wheel, "reset"], x_axis_label="time (ns)", y_axis_label="counts",
                             toolbar_location="right")
        self.figure.toolbar.active_scroll = wheel
        self.figure.toolbar.logo = None
        self.save = SaveTool(filename="ascan")
        line = self.figure.line("t", "x", source=self.source, line_width=1, name="ascan_line")
        self.figure.add_tools(self.save, HoverTool(
            renderers=[line], mode="vline", name="ascan_hover", visible=False,
            tooltips=[("time", "@t{0.00} ns"), ("sample", "@k"), ("value", "@x"), ("of full scale", "@percent{0.0}%"),
                      ("level", "@db{0.0} dB")]))
        self.boxes = [BoxAnnotation(left=0, right=1, fill_color=colour, fill_alpha=0.22, line_color=colour,
                                    line_alpha=0.9, editable=True, resizable="x", movable="x", visible=False,
                                    name=f"gate_box_{i}") for i, colour in enumerate(GATE_COLOURS[:MAX_GATES])]
        self.crossing_span = Span(location=0, dimension="height", line_color="red", line_dash="dotted",
                                  line_width=2, visible=False, name="crossing_span")
        for box in self.boxes:
            self.figure.add_layout(box)
        self.figure.add_layout(self.crossing_span)
        self.drag = GateDrag(name="gate_drag")
        page.doc.add_root(self.drag)
        page.doc.js_on_event(DocumentReady, CustomJS(args=dict(boxes=self.boxes, drag=self.drag), code=DRAG_JS))
        self.drag.on_change("serial", page.guarded(
            lambda attr, old, new: on_drag(self.drag.gate, float(self.drag.left), float(self.drag.right))))

    def show_file(self, info: data.FileInfo) -> None:
        """The time axis of a new file (z-gated A-scans may lie later on it)."""
        t0 = info.tzero - info.sample_ns
        t1 = info.tzero + info.scanlen * info.sample_ns
        self.figure.x_range.update(start=t0, end=t1, reset_start=t0, reset_end=t1)

    def resize(self, width: int, height: int) -> None:
        self.figure.update(width=width, height=height)

    def draw(self, path: str, line: int, col: int) -> None:
        """The A-scan at (line, col)."""
        times, samples = data.ascan(path, line, col)
        magnitude = np.abs(samples.astype(np.float64))
        with np.errstate(divide="ignore"):
            db = 20.0 * np.log10(magnitude / FULL_SCALE)
        self.source.data = dict(t=times, x=samples, k=np.arange(samples.size, dtype=np.int32),
                                percent=100.0 * samples / FULL_SCALE, db=db)
        self.figure.title.text = f"A-scan at line {line}, column {col}"

    def show_gates(self, measures: data.CellMeasures) -> None:
        """Each gate where it lies in this A-scan, and the interface crossing."""
        found = math.isfinite(measures.crossing)
        self.crossing_span.update(location=measures.crossing if found else 0.0, visible=found)
        for g, box in enumerate(self.boxes):
            start, end = measures.windows[g] if g < len(measures.windows) else (math.nan, math.nan)
            shown = math.isfinite(start) and math.isfinite(end)
            box.update(left=start if shown else 0.0, right=end if shown else 0.0, visible=shown)
