"""One viewer session: the page a browser tab shows, laid out from its views.

The C-scan of the chosen map (`cscan`: with the label overlay, the selection
and the cursor), the A-scan at the cursor with the gates dragged on it
(`ascan`), the B-scans along the cursor's line and column (`bscans`), the
gates' fields and read-out (`gates`), the cursor's fields (`cursor`), the
label panel (`labels`) with a model's predictions in it (`predictions`) and
the map's export (`export`), each sized to the window (`layout`).  The session holds what they share (the file shown,
whether it is being read, the gates the map was measured with) and opens
files.  Everything the page asks for is checked before it reaches the data
adapter (`data`): a request the viewer cannot serve gets a message in the
page (`page`), never an error that ends the session.
"""

from __future__ import annotations

import html
import os
import time
from typing import Callable, Optional

import numpy as np
from bokeh.document import Document
from bokeh.events import DocumentReady
from bokeh.layouts import column, row
from bokeh.models import CustomJS, Div, Select

from ..gates import UNITS
from . import data
from .ascan import AScan
from .bscans import BScans
from .cscan import MAP_TITLES, CScan
from .cursor import Cursor
from .export import MapExport, Shown
from .gates import GatePanel, describe_gate, gate_name
from .labelling import Grid
from .labels import LabelPanel
from .layout import DEFAULT_VIEWPORT, REPORT_JS, Viewport, sizes
from .page import Page
from .predictions import PredictionPanel

__all__ = ["make_document_factory"]


def make_document_factory(files: list[data.FileInfo]) -> Callable[[Document], None]:
    """The function that builds a session's document for the files the viewer serves."""

    def make_document(doc: Document) -> None:
        with doc.models.freeze():  # the document's models found once they are all made (see _show_file)
            Session(doc, files)

    return make_document


def key_name(key: data.MapKey) -> str:
    """A map in a file name: 'absmax', 'tof-gate2', 'thickness-gate1-gate2'."""
    return "-".join([str(key[0])] + [f"gate{int(g) + 1}" for g in key[1:]])


def map_title(key: data.MapKey, gates: data.GateSet, samplerate: float) -> str:
    """What the map `key` of `gates` shows, for its title (`samplerate`, in
    MHz, places a band energy's band)."""
    quantity = str(key[0])
    if quantity in data.IMAGE_MODES:
        return MAP_TITLES[quantity]
    if quantity == "thickness":
        first, second = int(key[1]), int(key[2])
        return (f"thickness from the peak of {gate_name(first)} to that of {gate_name(second)} at "
                f"{gates.velocity:g} m/s (\u00b5m)")
    g = int(key[1])
    low, high = data.whole_band(samplerate)
    title = MAP_TITLES[quantity].format(band=f"{low:g}-{high:g} MHz")
    return f"{gate_name(g)}: {title}\n{describe_gate(g, gates.gates[g]).split(': ', 1)[1]}"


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
        # The gates the map shown was measured with (None for a map of whole A-scans).
        self.map_gates: Optional[data.GateSet] = None
        self.measures: Optional[data.CellMeasures] = None  # the gates at the cursor

        self.page = Page(doc)
        self.viewport = Viewport(name="viewport", width=DEFAULT_VIEWPORT[0], height=DEFAULT_VIEWPORT[1])
        doc.add_root(self.viewport)
        doc.js_on_event(DocumentReady, CustomJS(args=dict(viewport=self.viewport), code=REPORT_JS))
        for side in ("width", "height"):
            self.viewport.on_change(side, self.page.guarded(lambda attr, old, new: self._relayout()))
        self.cursor = Cursor(self.page, on_move=self._cursor_moved)
        self.cscan = CScan(self.page, self.cursor, on_select=lambda mask: self.labels.select(mask),
                           on_map=self._on_map)
        self.gates = GatePanel(self.page, on_change=self._on_gates)
        self.ascan = AScan(self.page, on_drag=self._on_drag)
        self.bscans = BScans(self.page, self.cursor, self.cscan.figure.x_range, self.cscan.figure.y_range)
        self.bscans.redraw = lambda: self._draw_cursor_views(force=True)
        self.labels = LabelPanel(self.page, self.cscan, busy=lambda: self.busy)
        self.predictions = PredictionPanel(self.page, self.cscan, self.cursor, self.labels, busy=lambda: self.busy)
        self.labels.predictions.children = [self.predictions.layout]  # the place the label panel keeps for them
        self.export = MapExport(self.page, shown=self._shown_map)
        line = {"white-space": "nowrap", "font-size": "12px"}
        self.info = Div(disable_math=True, text="", name="info", height=16, styles=line)
        self.map_note = Div(disable_math=True, text="", name="map_note", height=16, styles={**line, "color": "#8d4004"})
        self.file_select = Select(title="File", options=[(str(i), os.path.basename(f.path))
                                                         for i, f in enumerate(self.files)],
                                  value="0", name="file", width=180)
        self.file_select.on_change("value", self.page.guarded(lambda attr, old, new: self._on_file()))

        controls = row(self.file_select, *self.cscan.controls, self.cursor.line_input, self.cursor.col_input,
                       *self.export.controls)
        fields = row(*self.gates.controls, *self.bscans.controls)
        views = row(column(row(self.cscan.figure, *self.bscans.figures), row(self.ascan.figure, self.gates.readout)),
                    self.labels.layout)
        doc.add_root(column(row(self.info, self.map_note), controls, fields, self.page.message, views))
        doc.title = "vekbase view"
        self.page.install_shortcuts()
        self._offer_maps()
        self._relayout()
        self._open(0)

    # --- the layout ------------------------------------------------------------------------------

    def _relayout(self) -> None:
        grid = self.cursor.grid
        found = sizes(self.viewport.width, self.viewport.height, grid.nlines, grid.cols)
        self.cscan.resize(*found.cscan, found.cscan_toolbar)
        self.bscans.resize(*found.bscan)
        self.ascan.resize(*found.ascan)
        self.gates.readout.update(width=found.readout[0], height=found.readout[1])
        self.labels.resize(*found.panel)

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
            self._show_file(info, known, started)
            return
        self.page.run(self.page.job(lambda: data.first_map(info.path),
                                    lambda view: self._show_file(info, view, started), self._failed))

    def _failed(self, message: str) -> None:
        self.busy = False
        self.page.say(message, error=True)

    def _show_file(self, info: data.FileInfo, view: data.FirstView, started: float) -> None:
        if info is not self.file:
            return  # another file was chosen meanwhile
        # Bokeh works out which models the document holds after every change
        # of a property that refers to models (a few here, each a walk of the
        # page's hundreds of models): once, at the end, is enough.
        with self.page.doc.models.freeze():
            self._show_views(info, view, started)

    def _show_views(self, info: data.FileInfo, view: data.FirstView, started: float) -> None:
        self.busy = False
        self.samples_pending = True
        self.measures = None
        step = info.resolution / 1000.0 if info.resolution > 0 else 1.0
        unit = "mm" if info.resolution > 0 else "grid steps"
        grid = Grid(info.nlines, info.cols, step)
        self.cursor.show_grid(grid)
        self.cscan.show_grid(grid, unit)
        self.bscans.show_file(info, step, unit)
        self.ascan.show_file(info)
        # A picture's title says where it is; its file name, which view of which file.
        stem = os.path.splitext(os.path.basename(info.path))[0]
        self.ascan.save.filename = f"{stem}-ascan"
        self.bscans.along_line.save.filename = f"{stem}-bscan-along-line"
        self.bscans.along_column.save.filename = f"{stem}-bscan-along-column"
        self._relayout()
        invalid, unsaved = self.labels.show_file(info, view.values, view.names, view.stored)
        self.predictions.show_file(info)
        self.info.text = html.escape(
            f"{os.path.basename(info.path)}: {info.nlines} lines x {info.cols} columns, {info.scanlen} samples at "
            f"{info.samplerate:g} MHz from {info.tzero:g} ns" +
            (f", {info.resolution:g} \u00b5m per step" if info.resolution > 0 else ""))
        self.gates.offer(view.gates)
        self._offer_maps()
        self.map_gates = view.gates if view.key[0] not in data.IMAGE_MODES else None
        self._draw_map(view.image, view.key, self.map_gates or self.gates.gate_set())
        self.map_note.text = html.escape(view.note)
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
        shown, now = self.map_gates, self.gates.gate_set()
        if shown is not None and (shown.gates, shown.follow) != (now.gates, now.follow):
            self._compute_map()  # measured in the gates the file opens with; the page's own differ
        self.cursor.move(*self.cursor.at)  # where the user put it while the samples were read
        self.page.say(f"{os.path.basename(info.path)} shown in {time.perf_counter() - started:.2f} s{note}",
                      error=bool(note))

    # --- the map -----------------------------------------------------------------------------------

    def _offer_maps(self) -> None:
        n = len(self.gates.gates)
        maps: list[tuple[data.MapKey, str]] = [((mode,), f"{mode}: {MAP_TITLES[mode].split(' (')[0]}")
                                               for mode in data.IMAGE_MODES]
        maps += [((q, g), f"{gate_name(g)}: {q.replace('_', ' ')}") for g in range(n)
                 for q in data.GATE_QUANTITIES + data.SPECTRAL_QUANTITIES]
        maps += [(("thickness", i, j), f"thickness {gate_name(i)} \u2192 {j + 1}")
                 for i in range(n) for j in range(i + 1, n)]
        self.cscan.offer_maps(maps)

    def _draw_map(self, image: np.ndarray, key: data.MapKey, gates: data.GateSet) -> str:
        stem = os.path.splitext(os.path.basename(self.file.path))[0]
        note = self.cscan.draw_map(image, key, map_title(key, gates, self.file.samplerate))
        self.cscan.save.filename = f"{stem}-cscan-{key_name(key)}"
        return note

    def _shown_map(self) -> Optional[Shown]:
        image = self.cscan.current_map
        if image is None:
            return None
        key = self.cscan.key
        stem = os.path.splitext(os.path.basename(self.file.path))[0]
        attrs: dict[str, object] = {"quantity": str(key[0]), "description": self.cscan.figure.title.text}
        gates = self.map_gates
        if gates is not None:
            attrs["units"] = UNITS[str(key[0])]
            attrs["gate_windows"] = [describe_gate(int(g), gates.gates[int(g)]) for g in key[1:]]
            attrs["follow"] = gates.follow
            if key[0] == "band_energy":
                attrs["band_mhz"] = list(data.whole_band(self.file.samplerate))
        else:
            attrs["units"] = "counts\u00b2" if key[0] == "power" else "counts"
        return image, stem, key_name(key), self.file.resolution, attrs

    def _on_map(self) -> None:
        if self.busy or self.samples_pending:
            self.cscan.show_key(self.cscan.key)
            raise ValueError("the file's samples are still being read: choose the map again in a moment")
        self.page.say(self._compute_map(self.cscan.map_key))

    def _compute_map(self, key: Optional[data.MapKey] = None) -> str:
        """Computes and draws the map `key` (the one shown by default); returns what was done, in words."""
        key = key or self.cscan.key
        gates = self.gates.gate_set()
        if key[0] == "thickness" and gates.velocity is None:
            self.cscan.show_key(self.cscan.key)  # the list stays on the map shown
            raise ValueError("a thickness needs the speed of sound: type it in m/s first")
        started = time.perf_counter()
        image = data.map_image(self.file.path, key, gates)
        self.map_gates = gates if key[0] not in data.IMAGE_MODES else None
        note = self._draw_map(image, key, gates)
        self.map_note.text = ""
        return (f"map '{key_name(key)}' computed in {1000 * (time.perf_counter() - started):.0f} ms" +
                (f"; {note}" if note else ""))

    # --- the gates ---------------------------------------------------------------------------------

    def _on_gates(self, change: str) -> None:
        self._offer_maps()
        if self.busy or self.samples_pending:
            self.page.say(f"{change}; the map follows once the samples are read")
            return
        key = self.cscan.key
        gates = self.gates.gate_set()
        n = len(gates.gates)
        if key[0] in data.GATE_QUANTITIES + data.SPECTRAL_QUANTITIES and int(key[1]) >= n:
            key = (key[0], n - 1)
        elif key[0] == "thickness" and (int(key[2]) >= n or gates.velocity is None):
            key = ("amplitude", n - 1)
        done = self._compute_map(key) if key[0] not in data.IMAGE_MODES else ""
        self._draw_cursor_views(force=True)
        self.page.say(f"{change}; {done}" if done else change)

    def _on_drag(self, gate: int, left: float, right: float) -> None:
        if self.measures is None or not 0 <= gate < len(self.measures.windows):
            raise ValueError("the gates are not measured yet: drag again once the A-scan is shown")
        self.gates.dragged(gate, left, right, self.measures.windows[gate])

    # --- the views at the cursor -------------------------------------------------------------------

    def _cursor_moved(self, line: int, col: int) -> None:
        self.cscan.show_cursor(line, col)
        self._draw_cursor_views()

    def _draw_cursor_views(self, force: bool = False) -> None:
        if self.busy or self.samples_pending:
            return
        line, col = self.cursor.at
        path = self.file.path
        gates = self.gates.gate_set()
        with self.page.batch():
            self.ascan.draw(path, line, col)
            self.measures = data.at_cell(path, gates, line, col)
            self.ascan.show_gates(self.measures)
            self.gates.show_readout(self.measures)
            self.bscans.draw(path, line, col, gates, force)
