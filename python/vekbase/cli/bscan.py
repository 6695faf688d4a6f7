"""``vekbase bscan``: a B-scan (time against position) of one grid line or
column, with the gates and the interface crossing over it."""

from __future__ import annotations

import argparse
import os

from .. import isolation
from ._common import extra, guard, pyplot, require_file, save
from ._pictures import (DIVERGING, GATE_COLORS, NO_VALUE, add_gate_options, add_picture_options, check_cmap,
                        check_gates, gate_text, index, read_section)

check_options = check_gates


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("bscan", help="draw a B-scan (time against position) of one grid line or column")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--line", type=index, metavar="N", help="the A-scans of grid line N (along x)")
    where.add_argument("--col", type=index, metavar="N", help="the A-scans of grid column N (along y)")
    add_gate_options(p)
    add_picture_options(p)
    return p


def run(args: argparse.Namespace) -> None:
    import numpy as np

    plt = pyplot()
    check_cmap(plt, args)
    require_file(args.path)
    s = guard(args.path, lambda: isolation.run(read_section, args, args.line, args.col, path=args.path))
    along_line = args.line is not None
    samples, times = s["samples"], s["times"]
    n = samples.shape[0]
    res = s["res"]
    step = res / 1000.0 if res > 0 else 1.0
    positions = np.arange(n) * step
    fig, ax = plt.subplots(figsize=(8.0, 4.8))
    dt = float(times[1] - times[0]) if times.size > 1 else 1.0
    extent = (-0.5 * step, (n - 0.5) * step, float(times[-1]) + 0.5 * dt, float(times[0]) - 0.5 * dt)
    cmap = plt.get_cmap(args.cmap or DIVERGING).with_extremes(bad=NO_VALUE)
    vmin = -128.0 if args.vmin is None else args.vmin
    vmax = 127.0 if args.vmax is None else args.vmax
    shown = ax.imshow(samples.T, cmap=cmap, vmin=vmin, vmax=vmax, extent=extent, aspect="auto",
                      interpolation="nearest")
    low, high = bool(np.nanmin(samples, initial=0) < vmin), bool(np.nanmax(samples, initial=0) > vmax)
    fig.colorbar(shown, ax=ax, label="sample (counts)",
                 extend={(True, True): "both", (True, False): "min", (False, True): "max"}.get((low, high), "neither"))
    for g, (start, end) in enumerate(s["windows"]):
        color = GATE_COLORS[g % len(GATE_COLORS)]
        ax.plot(positions, start, color=color, linewidth=1.4, drawstyle="steps-mid", label=gate_text(args, g))
        ax.plot(positions, end, color=color, linewidth=1.4, drawstyle="steps-mid")
    if args.follow is not None:
        # It runs through the strongest echo, so a light halo keeps it visible there.
        halo = [extra("matplotlib.patheffects").withStroke(linewidth=2.6, foreground="white")]
        ax.plot(positions, s["interface"], color="black", linewidth=1.0, linestyle=(0, (2, 2)), drawstyle="steps-mid",
                path_effects=halo, label=f"interface crossing ({args.follow * 100:g}% of full scale)")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    along = "x" if along_line else "y"
    ax.set_xlabel(f"{along} (mm)" if res > 0 else ("column" if along_line else "line"))
    ax.set_ylabel("time (ns)")
    which = f"line {args.line}" if along_line else f"column {args.col}"
    ax.set_title(f"{os.path.basename(args.path)}: B-scan along {which}")
    if s["windows"] or args.follow is not None:
        ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.14), frameon=False, fontsize="small")
    save(fig, args.output, args.dpi)
    plt.close(fig)
