"""The gates: up to MAX_GATES time windows, each placed on the time axis
(tzero), on each A-scan's interface crossing or on an earlier gate's peak, as
:class:`vekbase.Gate` takes them; their fields, a drag of one on the A-scan,
their colours, and the read-out of what each measures at the cursor.

The numbers all come from the library (`data.at_cell`: the gate maps of the
cursor's A-scan); this module only shows them.
"""

from __future__ import annotations

import math
from typing import Callable, Optional

from bokeh.models import (Button, ColumnDataSource, CustomJS, DataTable, HTMLTemplateFormatter, NumericInput, Select,
                          StringFormatter, TableColumn)

from ..gates import Gate
from . import data
from .page import Page

__all__ = ["GatePanel", "GATE_COLOURS", "MAX_GATES", "describe_gate", "full_scale", "gate_name"]

#: Gates a page measures in at most: the surface, the echoes below it, the back wall.
MAX_GATES = 4
#: Each gate's colour on the A-scan, the B-scans and in the read-out.
GATE_COLOURS = ("#ff7f0e", "#e377c2", "#17becf", "#bcbd22")
#: Full scale of the samples (int8): 100% of the screen height, 0 dB.
FULL_SCALE = 127.0
# The read-out's columns at the cursor: (title, width in pixels).  A time of
# flight counts from the gate's reference.
READOUT_COLUMNS = {"gate": ("at the cursor", 95), "window": ("window (ns)", 100), "amplitude": ("amplitude", 62),
                   "percent": ("% FS", 40), "db": ("dB", 40), "peak": ("peak", 38), "polarity": ("polarity", 68),
                   "tof": ("tof (ns)", 55)}
NO_VALUE = "\u2013"
# The window a gate added gets, in ns after the last gate's peak.
NEW_GATE = (50.0, 300.0)


def gate_name(index: int) -> str:
    return f"gate {index + 1}"


def full_scale(amplitude: float) -> tuple[float, float]:
    """`amplitude` (counts) as a percentage of full scale and in dB below it."""
    magnitude = abs(float(amplitude))
    percent = 100.0 * magnitude / FULL_SCALE
    return percent, (20.0 * math.log10(magnitude / FULL_SCALE) if magnitude > 0 else -math.inf)


def _placed_on(reference: object) -> str:
    if reference == "tzero":
        return "the time axis"
    if reference == "interface":
        return "the interface echo"
    return f"the peak of {gate_name(int(reference))}"  # type: ignore[call-overload]


def describe_gate(index: int, gate: Gate) -> str:
    """Gate `index` in words: 'gate 2: 150 to 400 ns on the peak of gate 1'."""
    return f"{gate_name(index)}: {gate.start:g} to {gate.end:g} ns on {_placed_on(gate.reference)}"


class GatePanel:
    """The gates' fields; `on_change` is called after each change of the
    gates, with the change in words."""

    def __init__(self, page: Page, on_change: Callable[[str], None]) -> None:
        self.page = page
        self._on_change = on_change
        # Until a file offers its own (see offer).
        self.gates: list[Gate] = [Gate(*NEW_GATE, "interface")]
        self.follow_level = data.FOLLOW
        self.velocity_value: Optional[float] = None
        self.touched = False  # the gates were set on the page: files no longer offer theirs
        self._placing = False

        self.gate_select = Select(title="Gate", name="gate", width=90)
        self.gate_start = NumericInput(title="Start (ns)", mode="float", name="gate_start", width=80)
        self.gate_end = NumericInput(title="End (ns)", mode="float", name="gate_end", width=80)
        self.gate_reference = Select(title="Placed on", name="gate_reference", width=140)
        self.add_button = Button(label="Add gate", name="add_gate", width=80, align="end")
        self.remove_button = Button(label="Remove", name="remove_gate", width=70, align="end")
        self.follow = NumericInput(title="Interface (x full scale)", value=data.FOLLOW, mode="float",
                                   name="follow", width=130)
        self.velocity = NumericInput(title="Sound speed (m/s)", value=None, mode="float", name="velocity",
                                     width=110)
        self.controls = [self.gate_select, self.gate_start, self.gate_end, self.gate_reference, self.add_button,
                         self.remove_button, self.follow, self.velocity]
        # A table, not a text: a text changed makes the browser lay the page out again.
        self.readout_source = ColumnDataSource({column: [] for column in (*READOUT_COLUMNS, "colour")},
                                               name="readout_source")
        swatch = HTMLTemplateFormatter(template='<span style="color:<%= colour %>">\u25a0</span> <%= value %>')
        self.readout = DataTable(
            source=self.readout_source, name="readout", index_position=None, sortable=False, reorderable=False,
            selectable=False, row_height=22, columns=[
                TableColumn(field=column, title=title, width=width, formatter=swatch if column == "gate" else
                            StringFormatter(text_align="left" if column in ("gate", "window") else "right"))
                for column, (title, width) in READOUT_COLUMNS.items()])
        # A table redraws its rows when their number changes: new values in as
        # many rows are drawn here.
        self.readout_source.js_on_change("data", CustomJS(args=dict(table=self.readout), code="""
            const view = Bokeh.index.find_one(table);
            if (view != null) { view.updateGrid(); }"""))

        self.gate_select.on_change("value", page.guarded(lambda attr, old, new: self._show_fields()))
        for widget in (self.gate_start, self.gate_end, self.gate_reference):
            widget.on_change("value", page.guarded(lambda attr, old, new: self._on_fields()))
        for widget in (self.follow, self.velocity):
            widget.on_change("value", page.guarded(lambda attr, old, new: self._on_levels()))
        self.add_button.on_click(page.guarded(self._on_add))
        self.remove_button.on_click(page.guarded(self._on_remove))
        self._show_fields()

    # --- what is measured ------------------------------------------------------------------------

    def offer(self, gates: data.GateSet) -> None:
        """The gates a file opens with, taken unless the page set its own
        (they then stay from file to file)."""
        if self.touched:
            return
        self.gates = list(gates.gates)
        self.follow_level = gates.follow
        self._placing = True
        try:
            self.follow.value = gates.follow
        finally:
            self._placing = False
        self._show_fields(0)

    def gate_set(self) -> data.GateSet:
        return data.GateSet(tuple(self.gates), self.follow_level, self.velocity_value)

    def describe(self, index: int) -> str:
        return describe_gate(index, self.gates[index])

    @property
    def selected(self) -> int:
        try:
            index = int(self.gate_select.value)
        except (TypeError, ValueError):
            index = 0
        return min(max(index, 0), len(self.gates) - 1)

    # --- the fields ------------------------------------------------------------------------------

    def _show_fields(self, index: Optional[int] = None) -> None:
        """The fields of gate `index` (the one chosen by default)."""
        index = self.selected if index is None else index
        gate = self.gates[index]
        references = [("tzero", "the time axis"), ("interface", "the interface echo")]
        references += [(str(k), f"the peak of {gate_name(k)}") for k in range(index)]
        self._placing = True
        try:
            self.gate_select.update(options=[(str(k), gate_name(k)) for k in range(len(self.gates))],
                                    value=str(index))
            self.gate_reference.update(options=references, value=str(gate.reference))
            self.gate_start.value, self.gate_end.value = gate.start, gate.end
        finally:
            self._placing = False
        self.remove_button.disabled = len(self.gates) == 1
        self.add_button.disabled = len(self.gates) >= MAX_GATES

    def _on_fields(self) -> None:
        if self._placing:
            return
        index = self.selected
        start, end, reference = self.gate_start.value, self.gate_end.value, self.gate_reference.value
        try:
            for name, value in (("start", start), ("end", end)):
                if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value):
                    raise ValueError(f"the gate's {name} must be a number of ns")
            if reference not in ("tzero", "interface") and reference not in {str(k) for k in range(index)}:
                raise ValueError("a gate is placed on the time axis, the interface echo or an earlier gate's peak")
            placed: object = reference if reference in ("tzero", "interface") else int(reference)
        except (ValueError, TypeError):
            self._show_fields(index)  # the fields show the gate measured
            raise
        if not start < end:
            # Kept as typed: moving a gate later takes its end first, then its start.
            old = self.gates[index]
            raise ValueError(f"the gate [{start:g}, {end:g}] ns is empty or reversed: its start must come before "
                             f"its end; {gate_name(index)} stays {old.start:g} to {old.end:g} ns")
        gate = Gate(float(start), float(end), placed)  # type: ignore[arg-type]
        self._set(index, gate)

    def _set(self, index: int, gate: Gate) -> None:
        if gate == self.gates[index]:
            return
        self.gates[index] = gate
        self.touched = True
        self._show_fields(index)
        self._on_change(self.describe(index))

    def dragged(self, index: int, left: float, right: float, window: tuple[float, float]) -> None:
        """Gate `index` dragged on the A-scan to [left, right] ns, where it lay
        at `window` (so the drag moves its bounds by as much)."""
        if not 0 <= index < len(self.gates):
            raise ValueError("that gate is not on the page")
        if not all(math.isfinite(v) for v in (left, right, *window)):
            raise ValueError("drag a gate where the A-scan shows it")
        gate = self.gates[index]
        base = window[0] - gate.start
        self.gate_select.value = str(index)
        # To a tenth of a ns: the mouse places a gate to about a pixel, finer than its fields need.
        self._set(index, Gate(round(left - base, 1), round(right - base, 1), gate.reference))

    def _on_add(self) -> None:
        if len(self.gates) >= MAX_GATES:
            raise ValueError(f"a page measures in {MAX_GATES} gates at most")
        self.gates.append(Gate(*NEW_GATE, len(self.gates) - 1))
        self.touched = True
        self._show_fields(len(self.gates) - 1)
        self._on_change(f"added {self.describe(len(self.gates) - 1)}")

    def _on_remove(self) -> None:
        index = self.selected
        if len(self.gates) == 1:
            raise ValueError("the last gate stays: remove another one, or move this one")
        later = [k for k in range(index + 1, len(self.gates)) if self.gates[k].reference == index]
        if later:
            raise ValueError(f"{gate_name(later[0])} is placed on the peak of {gate_name(index)}: place it "
                             f"elsewhere first")
        removed = self.describe(index)
        kept = self.gates[:index] + self.gates[index + 1:]
        # Later gates placed on still earlier gates move up one place.
        self.gates = [Gate(g.start, g.end, g.reference - 1 if isinstance(g.reference, int) and g.reference > index
                           else g.reference) for g in kept]
        self.touched = True
        self._show_fields(min(index, len(self.gates) - 1))
        self._on_change(f"removed {removed}")

    def _on_levels(self) -> None:
        if self._placing:
            return
        follow, velocity = self.follow.value, self.velocity.value
        try:
            if not isinstance(follow, (int, float)) or not 0 < follow <= 1:
                raise ValueError(f"the interface level is a fraction of full scale in (0, 1], not {follow}")
            if velocity is not None and not (isinstance(velocity, (int, float)) and 0 < velocity < math.inf):
                raise ValueError(f"the speed of sound is a positive number of m/s, not {velocity}")
        except ValueError:
            self.follow.value, self.velocity.value = self.follow_level, self.velocity_value
            raise
        if (float(follow), velocity) == (self.follow_level, self.velocity_value):
            return
        self.follow_level = float(follow)
        self.velocity_value = float(velocity) if velocity is not None else None
        self.touched = True
        speed = f"{self.velocity_value:g} m/s" if self.velocity_value is not None else "not given"
        self._on_change(f"interface at {self.follow_level:g} x full scale; speed of sound {speed}")

    # --- the read-out at the cursor --------------------------------------------------------------

    def show_readout(self, measures: Optional[data.CellMeasures]) -> None:
        """What each gate measures at the cursor, and the thickness between
        each two (None: nothing measured yet)."""
        rows: dict[str, list[str]] = {column: [] for column in READOUT_COLUMNS}
        rows["colour"] = []
        if measures is not None:
            values = measures.values
            for g in range(len(self.gates)):
                amplitude = values[("amplitude", g)]
                found = math.isfinite(amplitude)
                percent, db = full_scale(amplitude) if found else (math.nan, math.nan)
                start, end = measures.windows[g]
                polarity = {1: "+", -1: "\u2212 inverted", 0: "0"}.get(int(values[("polarity", g)]), "?")
                for column, text in (("gate", gate_name(g)), ("colour", GATE_COLOURS[g]),
                                     ("window", f"{start:.1f}\u2013{end:.1f}" if math.isfinite(start) else "not here"),
                                     ("amplitude", _number(amplitude, "{:.0f}")), ("percent", _number(percent, "{:.1f}")),
                                     ("db", _number(db, "{:.1f}")), ("peak", _number(values[("peak", g)], "{:.0f}")),
                                     ("polarity", polarity if found else NO_VALUE),
                                     ("tof", _number(values[("tof", g)], "{:.2f}"))):
                    rows[column].append(text)
            for key, value in values.items():
                if key[0] == "thickness":
                    i, j = int(key[1]), int(key[2])
                    texts = {"gate": f"{gate_name(i)} \u2192 {j + 1}", "colour": "#888888", "window": "thickness",
                             "amplitude": f"{_number(value, '{:.1f}')} \u00b5m"}
                    for column in rows:
                        rows[column].append(texts.get(column, ""))
        self.readout_source.data = rows


def _number(value: float, form: str) -> str:
    return form.format(value) if math.isfinite(value) else NO_VALUE
