"""The A-scan at the cursor, with the gate over it and the interface crossing
it is placed from."""

from __future__ import annotations

import math
from typing import Optional

import numpy as np
from bokeh.models import BoxAnnotation, ColumnDataSource, Range1d, Span
from bokeh.plotting import figure

from . import data
from .gates import window

__all__ = ["AScan"]


class AScan:
    def __init__(self) -> None:
        self.source = ColumnDataSource(dict(t=np.zeros(1), x=np.zeros(1, np.int8)), name="ascan_source")
        self.figure = figure(name="ascan", width=620, height=250, y_range=Range1d(-130, 130),
                             tools="pan,xwheel_zoom,reset", x_axis_label="time (ns)", y_axis_label="sample")
        self.figure.line("t", "x", source=self.source, line_width=1, name="ascan_line")
        self.gate_box = BoxAnnotation(left=0, right=1, fill_color="orange", fill_alpha=0.2, name="gate_box")
        self.crossing_span = Span(location=0, dimension="height", line_color="red", line_dash="dotted",
                                  line_width=2, visible=False, name="crossing_span")
        self.figure.add_layout(self.gate_box)
        self.figure.add_layout(self.crossing_span)

    def draw(self, path: str, line: int, col: int, gate: Optional[data.Gate], crossing: float) -> None:
        """The A-scan at (line, col), whose interface crossing is `crossing`
        (NaN where there is none), with `gate` (None: the gate is left where
        it was)."""
        times, samples = data.ascan(path, line, col)
        self.source.data = dict(t=times, x=samples)
        self.figure.title.text = f"A-scan at line {line}, column {col}"
        found = math.isfinite(crossing)
        self.crossing_span.update(location=crossing if found else 0.0, visible=found)
        if gate is not None:
            start, end = window(gate, crossing)
            visible = bool(np.isfinite(start))
            self.gate_box.update(left=float(start) if visible else 0.0, right=float(end) if visible else 0.0,
                                 visible=visible)
