"""``vekbase ascan``: one A-scan with its time axis, its gates and their peaks,
and its interface crossing."""

from __future__ import annotations

import argparse
import os

from ._common import add_timeout, isolated, pyplot, require_file, save
from ._pictures import (GATE_COLORS, add_dpi_option, add_gate_options, check_gates, check_output, follow_level,
                        gate_text, index, read_section)


def check_options(args: argparse.Namespace) -> None:
    check_gates(args)
    check_output(args)


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("ascan", help="draw one A-scan with its time axis, gates and interface crossing")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="picture to write (.png, .pdf, .svg ...)")
    p.add_argument("--at", nargs=2, type=index, required=True, metavar=("LINE", "COL"), help="grid position")
    add_gate_options(p)
    add_dpi_option(p)
    add_timeout(p)
    return p


def run(args: argparse.Namespace) -> None:
    import numpy as np

    plt = pyplot()
    require_file(args.path)
    line, col = args.at
    s = isolated(args, args.path, read_section, args, line, col)
    x, times = s.samples[0], s.times
    fig, ax = plt.subplots(figsize=(8.0, 4.0))
    ax.plot(times, x, color="#1f3b73", linewidth=0.9)
    for g, (start, end) in enumerate(s.windows):
        color = GATE_COLORS[g % len(GATE_COLORS)]
        if np.isfinite(start[0]):
            ax.axvspan(start[0], end[0], color=color, alpha=0.18, linewidth=0, label=gate_text(args, g))
        peak, value = s.peaks[g][0], s.values[g][0]
        if np.isfinite(peak):
            ax.plot([peak], [value], marker="v" if value >= 0 else "^", color=color, markeredgecolor="black",
                    markersize=8, linestyle="none", label=f"gate {g + 1}'s peak: {value:.0f} at {peak:.1f} ns")
    level = follow_level(args) * 127
    crossing = s.interface[0]
    ax.axhline(level, color="grey", linewidth=0.7, linestyle=":")
    ax.axhline(-level, color="grey", linewidth=0.7, linestyle=":", label=f"follow level \u00b1{level:.4g}")
    if np.isfinite(crossing):
        ax.axvline(crossing, color="black", linewidth=1.0, linestyle="--",
                   label=f"interface crossing {crossing:.1f} ns")
    ax.set_xlim(times[0], times[-1])
    ax.set_ylim(-132, 131)
    ax.set_xlabel("time (ns)")
    ax.set_ylabel("sample (counts)")
    ax.grid(True, alpha=0.3)
    ax.set_title(f"{os.path.basename(args.path)}: A-scan at line {line}, column {col}")
    ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.14), ncol=2, frameon=False, fontsize="small")
    save(fig, args.output, args.dpi)
    plt.close(fig)
