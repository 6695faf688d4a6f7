"""What the picture commands (cscan, bscan, ascan) share: the gate and picture
options and their checks, the gates in words, the colours, and the A-scans of
one grid line, column or position (bscan, ascan)."""

from __future__ import annotations

import argparse
import math
import os
from typing import Any

from ..inspection.pictures import DIVERGING, GATE_COLORS, NO_VALUE  # noqa: F401  (the pictures' shared colours)
from ..scan import FOLLOW
from ._common import checked, nanoseconds

ratio = checked(float, lambda v: 0.0 <= v <= 1.0, "a fraction of full scale between 0 and 1")
index = checked(int, lambda v: v >= 0, "a grid index (0 or more)")
_dpi = checked(float, lambda v: 10 <= v <= 2400, "a resolution between 10 and 2400 dpi")
_speed = checked(float, lambda v: 0 < v < math.inf, "a positive speed of sound in m/s")
_mhz = checked(float, lambda v: 0 <= v < math.inf, "a frequency of at least 0 MHz")
_points = checked(int, lambda v: v >= 1, "a number of points (1 or more)")

MAX_GATES = 2


def add_gate_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--gate", nargs=2, type=nanoseconds, action="append", metavar=("T0", "T1"),
                   help="a gate from T0 to T1 ns: on the time axis, or after each A-scan's interface crossing "
                        "with --follow; given twice, the second gate is placed on the first gate's peak")
    p.add_argument("--follow", type=ratio, nargs="?", const=FOLLOW, metavar="RATIO",
                   help="the first gate follows the interface: where each A-scan first reaches RATIO of full scale "
                        f"(default {FOLLOW:g}, the library's)")


def add_map_options(p: argparse.ArgumentParser) -> None:
    """The settings of the gate maps besides the gates."""
    p.add_argument("--threshold", type=ratio, default=0.5, metavar="R",
                   help="level of the 'crossing' map, a fraction of full scale (default 0.5)")
    p.add_argument("--velocity", type=_speed, metavar="V", help="speed of sound in m/s, for thickness maps")
    p.add_argument("--band", nargs=2, type=_mhz, metavar=("LOW", "HIGH"), help="MHz, for band_energy maps")
    p.add_argument("--nfft", type=_points, metavar="N",
                   help="points of the spectral maps' zero-padded transforms (default: 4 times the gate's samples)")


def check_band(args: argparse.Namespace) -> None:
    if args.band and not args.band[0] < args.band[1]:
        args.parser.error(f"--band {args.band[0]:g} {args.band[1]:g}: a band needs LOW < HIGH")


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


#: The picture formats the commands draw.
PICTURES = (".png", ".pdf", ".svg")


def check_output(args: argparse.Namespace) -> None:
    """A usage error for an -o that is no picture (such as .npy), before any
    file is read."""
    extension = os.path.splitext(args.output)[1].lower()
    if extension not in PICTURES:
        shown = f"'{extension}' is not a picture format" if extension else "it has no extension"
        args.parser.error(f"-o {args.output}: {shown}; this command draws a picture: give a file ending in .png, "
                          ".pdf or .svg")


def check_gates_inside(scan: Any, args: argparse.Namespace) -> None:
    """(In the reading child) refuse a first gate on the time axis that holds no
    sample of any A-scan, as a time window outside the signals is refused."""
    import numpy as np

    if not args.gate or args.follow is not None:
        return
    t0, t1 = args.gate[0]
    h = scan.header
    starts = scan.starts
    aligned = starts[starts >= 0] if starts is not None else np.zeros(0, np.int32)
    first = int(aligned.min()) if aligned.size else 0
    last = (int(aligned.max()) if aligned.size else 0) + h.scanlen  # exclusive, in samples from tzero
    spacing = scan.samplespacing
    # Rounded to samples as the gates round them; a gate narrower than a sample
    # is the library's to refuse.
    d0, d1 = np.rint((t0 - h.tzero) / spacing), np.rint((t1 - h.tzero) / spacing)
    if d0 < d1 and not max(d0, first) < min(d1, last):
        span = (f"{h.tzero + first * spacing:g} to {h.tzero + (last - 1) * spacing:g} ns ({h.scanlen} samples, one "
                f"every {spacing:g} ns from tzero {h.tzero} ns{', start indices included' if aligned.size else ''})")
        raise ValueError(f"--gate {t0:g} {t1:g} holds no sample: the signals span {span}; choose T0 < T1 within "
                         "it, or place the gate after the interface with --follow")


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
    return FOLLOW if args.follow is None else args.follow


def gate_text(args: argparse.Namespace, i: int) -> str:
    """Gate i (0-based) in words, numbered as on the command line."""
    t0, t1 = args.gate[i]
    span = f"{t0:g} to {t1:g} ns"
    if i > 0:
        return f"gate {i + 1}: {span} after gate {i}'s peak"
    if args.follow is not None:
        return f"gate 1: {span} after the interface ({args.follow * 100:g}% of full scale)"
    return f"gate 1: {span}"


def read_section(args: argparse.Namespace, line: int | None, col: int | None) -> Any:
    """(In the reading child) the A-scans of grid line `line`, of column `col`,
    or the one A-scan at both, with the gates of the options over them
    (vekbase.inspection.Section)."""
    from ..inspection.sections import section
    from ..scan import open_scan

    scan = open_scan(args.path)
    check_gates_inside(scan, args)
    return section(scan, line, col, gates_of(args), follow_level(args))
