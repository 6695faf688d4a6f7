"""``vekbase bscan``: a B-scan (time against position) of one grid line or
column, with the gates and the interface crossing over it."""

from __future__ import annotations

import argparse
import os

from ._common import add_timeout, isolated, pyplot, require_file, save
from ._pictures import (add_gate_options, add_picture_options, check_cmap, check_gates, check_output, gate_text, index,
                        read_section)


def check_options(args: argparse.Namespace) -> None:
    check_gates(args)
    check_output(args)


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("bscan", help="draw a B-scan (time against position) of one grid line or column")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="picture to write (.png, .pdf, .svg ...)")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--line", type=index, metavar="N", help="the A-scans of grid line N (along x)")
    where.add_argument("--col", type=index, metavar="N", help="the A-scans of grid column N (along y)")
    add_gate_options(p)
    add_picture_options(p)
    add_timeout(p)
    return p


def run(args: argparse.Namespace) -> None:
    from ..inspection.pictures import draw_bscan

    plt = pyplot()
    check_cmap(plt, args)
    require_file(args.path)
    s = isolated(args, args.path, read_section, args, args.line, args.col)
    fig, ax = plt.subplots(figsize=(8.0, 4.8))
    interface = None if args.follow is None else f"interface crossing ({args.follow * 100:g}% of full scale)"
    draw_bscan(fig, ax, s, [gate_text(args, g) for g in range(len(s.windows))], interface, args.cmap, args.vmin,
               args.vmax)
    which = f"line {args.line}" if args.line is not None else f"column {args.col}"
    ax.set_title(f"{os.path.basename(args.path)}: B-scan along {which}")
    if s.windows or args.follow is not None:
        ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.14), frameon=False, fontsize="small")
    save(fig, args.output, args.dpi)
    plt.close(fig)
