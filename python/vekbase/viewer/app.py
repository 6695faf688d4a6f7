"""One viewer session: the page a browser tab shows, laid out from its views.

The C-scan of the chosen map (`cscan`: with the label overlay, the selection
and the cursor), the A-scan at the cursor with the gate and the interface
crossing (`ascan`), the B-scans along the cursor's line and column (`bscans`),
the gate's fields (`gates`), the cursor's (`cursor`) and the label panel
(`labels`) with a model's predictions under it (`predictions`).  The session
holds what they share (the file shown, whether it is being read) and opens
files.  Everything the page asks for is checked before it
reaches the data adapter (`data`): a request the viewer cannot serve gets a
message in the page (`page`), never an error that ends the session.
"""

from __future__ import annotations

import html
import math
import os
import time
from typing import Callable, Optional

import numpy as np
from bokeh.document import Document
from bokeh.layouts import column, row
from bokeh.models import Div, Select

from . import data
from .ascan import AScan
from .bscans import BScans
from .cscan import CScan
from .cursor import Cursor
from .gates import GateControls
from .labelling import Grid
from .labels import LabelPanel
from .page import Page
from .predictions import PredictionPanel

__all__ = ["make_document_factory"]


def make_document_factory(files: list[data.FileInfo]) -> Callable[[Document], None]:
    """The function that builds a session's document for the files the viewer serves."""

    def make_document(doc: Document) -> None:
        Session(doc, files)

    return make_document


class Session:
    """The views and shared state of one browser tab."""

    def __init__(self, doc: Document, files: list[data.FileInfo]) -> None:
        self.files = files
        self.file: data.FileInfo = files[0]
        self.drop_asked: Optional[int] = None  # the file chosen while painted labels were unsaved
        self.busy = False
        # Set from the first map until the samples are in memory: the cursor may
        # move meanwhile (a click is never lost), its views are drawn once they are.
        self.samples_pending = False

        self.page = Page(doc)
        self.cursor = Cursor(self.page, on_move=self._cursor_moved)
        self.cscan = CScan(self.page, self.cursor, on_select=lambda mask: self.labels.select(mask),
                           on_map=self._on_map)
        self.ascan = AScan()
        self.bscans = BScans(self.page, self.cursor)
        self.gates = GateControls(self.page, on_change=self._on_gate)
        self.labels = LabelPanel(self.page, self.cscan, busy=lambda: self.busy)
        self.predictions = PredictionPanel(self.page, self.cscan, self.cursor, self.labels, busy=lambda: self.busy)
        self.info = Div(text="", name="info", width=900)
        self.file_select = Select(title="File", options=[(str(i), os.path.basename(f.path))
                                                         for i, f in enumerate(self.files)],
                                  value="0", name="file", width=260)
        self.file_select.on_change("value", self.page.guarded(lambda attr, old, new: self._on_file()))

        controls = row(self.file_select, *self.cscan.controls)
        fields = row(*self.gates.controls, self.cursor.line_input, self.cursor.col_input)
        views = row(column(self.cscan.figure, self.ascan.figure), self.bscans.layout,
                    column(self.labels.layout, self.predictions.layout))
        doc.add_root(column(self.info, controls, fields, self.page.message, views))
        doc.title = "vekbase view"
        self._open(0)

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
        if self.labels.edits.changed and self.drop_asked != index:
            # Painted labels are not lost on one click: the switch is refused
            # once, and choosing the file again drops them.
            self.drop_asked = index
            self.file_select.value = str(self.files.index(self.file))
            raise ValueError(f"the labels painted on {os.path.basename(self.file.path)} are not saved: save them, "
                             f"or choose {os.path.basename(self.files[index].path)} again to drop them")
        self.labels.drop()
        self._open(index)

    def _open(self, index: int) -> None:
        """Shows file `index`: its first map, its labels, the A- and B-scans at (0, 0).
        The samples are read by the worker; the page keeps answering meanwhile."""
        info = self.files[index]
        self.file = info
        self.drop_asked = None
        self.busy = True
        self.page.say(f"reading {os.path.basename(info.path)} ...")
        started = time.perf_counter()
        known = data.first_view(info.path)
        if known is not None:  # found before serving: shown at once
            self._show_file(info, *known, started)
            return

        def read() -> data.FirstView:
            image = data.first_map(info.path)
            return (image, *data.labels(info.path))

        self.page.run(self.page.job(read, lambda view: self._show_file(info, *view, started), self._failed))

    def _failed(self, message: str) -> None:
        self.busy = False
        self.page.say(message, error=True)

    def _show_file(self, info: data.FileInfo, image: np.ndarray, values: np.ndarray, names: list[str],
                   stored: data.Stored, started: float) -> None:
        if info is not self.file:
            return  # another file was chosen meanwhile
        self.busy = False
        self.samples_pending = True
        step = info.resolution / 1000.0 if info.resolution > 0 else 1.0
        unit = "mm" if info.resolution > 0 else "grid steps"
        grid = Grid(info.nlines, info.cols, step)
        self.cursor.show_grid(grid)
        self.cscan.show_grid(grid, unit)
        self.bscans.show_file(info, step, unit)
        invalid, unsaved = self.labels.show_file(info, values, names, stored)
        self.predictions.show_file(info)
        self.info.text = html.escape(
            f"{os.path.basename(info.path)}: {info.nlines} lines x {info.cols} columns, {info.scanlen} samples at "
            f"{info.samplerate:g} MHz from {info.tzero:g} ns" +
            (f", {info.resolution:g} \u00b5m per step" if info.resolution > 0 else ""))
        self.cscan.draw_map(image, "absmax")
        self.cursor.move(0, 0)  # its views follow with the samples
        note = f"; {invalid} label values below -1 are shown unlabeled" if invalid else ""
        note += f"; {unsaved}" if unsaved else ""
        self.page.say(f"{os.path.basename(info.path)} shown in {time.perf_counter() - started:.2f} s{note}; "
                      "reading its A-scans ...", error=bool(note))
        self.page.run_once_drawn(self.page.job(lambda: data.load(info.path),
                                               lambda _: self._samples_ready(info, started, note), self._failed))

    def _samples_ready(self, info: data.FileInfo, started: float, note: str) -> None:
        if info is not self.file:
            return
        self.busy = False
        self.samples_pending = False
        self.cursor.move(*self.cursor.at)  # where the user put it while the samples were read
        self.page.say(f"{os.path.basename(info.path)} shown in {time.perf_counter() - started:.2f} s{note}",
                      error=bool(note))

    # --- the map -----------------------------------------------------------------------------------

    def _on_map(self) -> None:
        if self.busy:
            raise ValueError("the file is still being read")
        self._compute_map()

    def _on_gate(self, gate: data.Gate) -> None:
        if self.busy:
            raise ValueError("the file is still being read")
        if self.cscan.map_name in data.GATE_QUANTITIES:
            self._compute_map()
        self._draw_cursor_views(force=True)
        self.gates.note(gate)

    def _compute_map(self) -> None:
        name = self.cscan.map_name
        started = time.perf_counter()
        if name in data.IMAGE_MODES:
            image = data.image_map(self.file.path, name)
        else:
            image = self.gates.map(self.file.path, name)
        self.cscan.draw_map(image, name)
        self.page.say(f"map '{name}' computed in {1000 * (time.perf_counter() - started):.0f} ms")

    # --- the views at the cursor -------------------------------------------------------------------

    def _cursor_moved(self, line: int, col: int) -> None:
        self.cscan.show_cursor(line, col)
        self._draw_cursor_views()

    def _draw_cursor_views(self, force: bool = False) -> None:
        if self.busy or self.samples_pending:
            return
        line, col = self.cursor.at
        path = self.file.path
        try:
            gate: Optional[data.Gate] = self.gates.gate()
        except ValueError:
            gate = None
        crossing = data.interface_map(path, gate.follow) if gate is not None else None
        self.ascan.draw(path, line, col, gate, float(crossing[line, col]) if crossing is not None else math.nan)
        self.bscans.draw(path, line, col, gate, crossing, force)
