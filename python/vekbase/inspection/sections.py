"""The A-scans of one grid line or column (a B-scan) or position (an A-scan) on
the scan's time axis, with where the gates, their peaks and the interface
crossing lie in each: what a B-scan or A-scan picture draws.  Only the rows of
that line or column are read from a lazy scan's file."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Sequence

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from ..gates import GateLike
    from ..scan import Scan

__all__ = ["Section", "section"]


@dataclass(frozen=True)
class Section:
    """A-scans side by side on the common time axis (see :func:`section`)."""

    line: int | None
    col: int | None
    #: float32 (n, width): each A-scan placed by its start index, NaN where it has no sample.
    samples: npt.NDArray[np.float32] = field(repr=False)
    #: Times of the columns of `samples` in ns.
    times: npt.NDArray[np.float64] = field(repr=False)
    #: Per gate, its start and end in each A-scan, in ns on the time axis.
    windows: list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]] = field(repr=False)
    #: Each A-scan's interface crossing in ns (NaN: none; None unless asked for).
    interface: npt.NDArray[np.float32] | None = field(default=None, repr=False)
    #: Per gate, the time of its peak in each A-scan (ns on the time axis) and
    #: the peak's sample (empty unless asked for).
    peaks: list[npt.NDArray[np.float64]] = field(default_factory=list, repr=False)
    values: list[npt.NDArray[np.float32]] = field(default_factory=list, repr=False)
    #: µm per grid step (0: unknown).
    resolution: float = 0.0


def section(scan: Scan, line: int | None = None, col: int | None = None, gates: Sequence[GateLike] = (),
            follow: float = 0.2, marks: bool = True) -> Section:
    """The A-scans of grid line `line`, of column `col`, or the one A-scan at
    both, with their time axis and where the gates (placed with the follow
    level `follow`) lie; with `marks`, also the interface crossing and the
    gates' peaks."""
    from ..gates import Gate

    nlines, cols = scan.shape
    for what, value, size in (("line", line, nlines), ("column", col, cols)):
        if value is not None and not 0 <= value < size:
            raise ValueError(f"{what} {value} lies outside the grid of {nlines} lines x {cols} columns "
                             f"(0 to {size - 1})")
    part = scan.crop(lines=None if line is None else (line, line + 1), cols=None if col is None else (col, col + 1))
    data = part.data
    # Each A-scan on the scan's time axis: a start index shifts it (z-gated scans).
    starts = part.starts
    first = np.zeros(len(data), np.int64) if starts is None else np.maximum(starts.astype(np.int64), 0)
    width = int(first.max() - first.min()) + part.scanlen if len(data) else 0
    samples = np.full((len(data), width), np.nan, np.float32)
    for i, row in enumerate(data):
        at = int(first[i] - first.min())
        samples[i, at:at + part.scanlen] = row
    times = part.tzero + (first.min() + np.arange(width)) * part.samplespacing
    interface = part.interface_times(follow).ravel() if marks else None
    checked = [Gate.of(g) for g in gates]
    windows, peaks, values = [], [], []
    if checked:
        windows = [(a.ravel(), b.ravel()) for a, b in part.gate_windows(checked, follow=follow)]
    if checked and marks:
        found = part.gate_maps(checked, ["tof", "peak"], follow=follow)
        for g, (start, _) in enumerate(windows):
            tof = found["tof", g].ravel().astype(np.float64)
            # A tof counts from the gate's reference: a time on the axis for gates on it.
            peaks.append(tof if checked[g].reference == "tzero" else start - checked[g].start + tof)
            values.append(found["peak", g].ravel())
    return Section(line, col, samples, times, windows, interface, peaks, values, scan.header.resolution)
