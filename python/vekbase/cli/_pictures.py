"""What the picture commands (cscan, bscan, ascan) share: the gate and picture
options and their checks, the gates in words, the colours, and the A-scans of
one grid line, column or position (bscan, ascan)."""

from __future__ import annotations

import argparse
from typing import Any

from ._common import checked, nanoseconds

ratio = checked(float, lambda v: 0.0 <= v <= 1.0, "a fraction of full scale between 0 and 1")
index = checked(int, lambda v: v >= 0, "a grid index (0 or more)")
_dpi = checked(float, lambda v: 10 <= v <= 2400, "a resolution between 10 and 2400 dpi")

DIVERGING = "RdBu_r"
NO_VALUE = "#b0b0b0"
GATE_COLORS = ("#1a9850", "#ff7f00", "#6a3d9a")

MAX_GATES = 2


def add_gate_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--gate", nargs=2, type=nanoseconds, action="append", metavar=("T0", "T1"),
                   help="a gate from T0 to T1 ns: on the time axis, or after each A-scan's interface crossing "
                        "with --follow; given twice, the second gate is placed on the first gate's peak")
    p.add_argument("--follow", type=ratio, metavar="RATIO",
                   help="the first gate follows the interface: where each A-scan first reaches RATIO of full scale")


def add_dpi_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--dpi", type=_dpi, default=120, help="resolution of the PNG (default 120)")


def add_picture_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--cmap", help="matplotlib colour map (default: diverging for signed values)")
    p.add_argument("--vmin", type=float, help="value at the bottom of the colour scale")
    p.add_argument("--vmax", type=float, help="value at the top of the colour scale")
    add_dpi_option(p)


def check_gates(args: argparse.Namespace) -> None:
    parser = args.parser
    for t0, t1 in args.gate or []:
        if not t0 < t1:
            parser.error(f"--gate {t0:g} {t1:g}: a gate needs T0 < T1")
    if args.gate and len(args.gate) > MAX_GATES:
        parser.error(f"at most {MAX_GATES} gates: the first, and a second placed on its peak")


def check_cmap(plt: Any, args: argparse.Namespace) -> None:
    """A usage error for an unknown --cmap, before any file is read (needs matplotlib)."""
    if args.cmap and args.cmap not in plt.colormaps():
        args.parser.error(f"--cmap {args.cmap!r} is not a matplotlib colour map (for example viridis, RdBu_r, gray)")


def gates_of(args: argparse.Namespace) -> list:
    """The gates of --gate and --follow: the first on each A-scan's interface
    crossing with --follow, else on the time axis; a second on the first's peak."""
    from ..gates import Gate

    first = "interface" if args.follow is not None else "tzero"
    return [Gate(t0, t1, first if i == 0 else 0) for i, (t0, t1) in enumerate(args.gate or [])]


def follow_level(args: argparse.Namespace) -> float:
    return 0.2 if args.follow is None else args.follow


def gate_text(args: argparse.Namespace, i: int) -> str:
    """Gate i (0-based) in words, numbered as on the command line."""
    t0, t1 = args.gate[i]
    span = f"{t0:g} to {t1:g} ns"
    if i > 0:
        return f"gate {i + 1}: {span} after gate {i}'s peak"
    if args.follow is not None:
        return f"gate 1: {span} after the interface ({args.follow * 100:g}% of full scale)"
    return f"gate 1: {span}"


def read_section(args: argparse.Namespace, line: int | None, col: int | None) -> dict[str, Any]:
    """(In the reading child) the A-scans of grid line `line`, of column `col`,
    or the one A-scan at both, with their time axis and where the gates and the
    interface lie."""
    import numpy as np

    from ..scan import open_scan

    scan = open_scan(args.path)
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
    follow = follow_level(args)
    interface = part.interface_times(follow).ravel()
    gates = gates_of(args)
    windows, peaks, values = [], [], []
    if gates:
        windows = [(a.ravel(), b.ravel()) for a, b in part.gate_windows(gates, follow=follow)]
        found = part.gate_maps(gates, ["tof", "peak"], follow=follow)
        for g, (start, _) in enumerate(windows):
            tof = found["tof", g].ravel().astype(np.float64)
            # A tof counts from the gate's reference: a time on the axis for gates on it.
            peaks.append(tof if gates[g].reference == "tzero" else start - gates[g].start + tof)
            values.append(found["peak", g].ravel())
    return dict(samples=samples, times=times, interface=interface, windows=windows, peaks=peaks, values=values,
                res=scan.header.resolution)
