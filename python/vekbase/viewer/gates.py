"""The gate: its fields (start, end, what it is placed from, the interface
level), the gate as the data adapter takes it, its maps, and where it lies in
time at each cell.
"""

from __future__ import annotations

import math
from typing import Callable, Union

import numpy as np
import numpy.typing as npt
from bokeh.models import NumericInput, Select

from . import data
from .page import Page

__all__ = ["GateControls", "window"]


def window(gate: data.Gate, crossing: Union[float, npt.NDArray[np.floating]]
           ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Start and end (ns, on the scan's time axis) of `gate` at cells whose
    interface crossings are `crossing`: NaN where the gate follows a crossing
    that is not there."""
    crossing = np.asarray(crossing, dtype=np.float64)
    base = crossing if gate.reference == "interface" else np.zeros_like(crossing)
    return base + gate.start_ns, base + gate.end_ns


class GateControls:
    """The gate's fields; `on_change` is called with each valid gate typed."""

    def __init__(self, page: Page, on_change: Callable[[data.Gate], None]) -> None:
        self.page = page
        self.gate_start = NumericInput(title="Gate start (ns)", value=100.0, mode="float", name="gate_start",
                                       width=120)
        self.gate_end = NumericInput(title="Gate end (ns)", value=400.0, mode="float", name="gate_end", width=120)
        self.gate_reference = Select(title="Gate from", options=[("interface", "interface echo"),
                                                                 ("tzero", "tzero")],
                                     value="interface", name="gate_reference", width=130)
        self.follow = NumericInput(title="Interface level (x full scale)", value=data.FOLLOW, mode="float",
                                   name="follow", width=170)
        self.controls = [self.gate_start, self.gate_end, self.gate_reference, self.follow]
        for widget in self.controls:
            widget.on_change("value", page.guarded(lambda attr, old, new: on_change(self.gate())))

    def gate(self) -> data.Gate:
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

    def map(self, path: str, quantity: str) -> npt.NDArray[np.float32]:
        """The map of `quantity` of the gate typed."""
        return data.gate_map(path, quantity, self.gate())

    def note(self, gate: data.Gate) -> None:
        where = "each A-scan's interface echo" if gate.reference == "interface" else "tzero"
        self.page.say(f"gate {gate.start_ns:g} to {gate.end_ns:g} ns from {where}")
