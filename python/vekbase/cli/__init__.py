"""The ``vekbase`` command line: look at scan and dataset files, draw C-scans and
spectra, and convert folders of scans into one dataset file::

    vekbase info PATH... [--timeout SECONDS]
    vekbase cscan PATH -o image.png|map.tiff|.npy|.npz|.csv|.nc [--mode absmax|max|power] [--window T0 T1]
                  [--labels]
    vekbase cscan PATH -o map.png --map amplitude|peak|polarity|tof|crossing|thickness --gate T0 T1
                  [--gate T0 T1] [--follow [RATIO]] [--threshold R] [--velocity V] [--labels]
    vekbase bscan PATH -o bscan.png (--line N | --col N) [--gate T0 T1]... [--follow [RATIO]]
    vekbase ascan PATH -o ascan.png --at LINE COL [--gate T0 T1]... [--follow [RATIO]]
    vekbase psd PATH -o psd.png [--nperseg N] [--window T0 T1]
    vekbase convert IN... -o OUT.h5vekd [--pad-value V] [--unsupervised] [--strict] [--allow-mixed]
    vekbase train DATASET... -o MODEL [--kind cnn|features] [--gate T0 T1]... [--follow RATIO]
                  [--split block|scan] [--seed N] [--epochs N] [--threads N] ...
    vekbase predict FILE... --model MODEL [-o LAYER] [--png PNG [--labels]]
    vekbase export FILE -o part.zarr [-q]
    vekbase check PATH... [--timeout SECONDS]
    vekbase inspect FILES... --gate T0 T1 [--gate T0 T1] [--follow RATIO] [--defects CONDITION]
                  [--rois ROIS.json] [--rules RULES.toml] [-o REPORT.html] [--json OUT.json] [--csv OUT.csv]
                  [--pdf REPORT.pdf] [-j N]
    vekbase view PATH... [--port N] [--no-browser] [--timeout SECONDS]
    vekbase --version

Pictures take --cmap, --vmin, --vmax and --dpi (ascan: --dpi), and -o in any
format matplotlib writes (.png, .pdf, .svg ...); cscan writes the values
themselves for -o .tiff, .npy, .npz, .csv or .nc (vekbase.exports).  A gate
runs from T0 to T1 ns on the scan's time axis, or after each A-scan's
interface crossing (where it first reaches RATIO of full scale, by default
0.2) with --follow; a second
--gate is placed on the first gate's peak (for a thickness map, or to measure
an echo below the one the first gate finds).

A problem with a file ends the command with status 1 and one line naming the
file and the problem, and so does a missing optional dependency (the ``cli``
extra; ``inspect`` also needs the ``inspect`` extra); a usage error ends it
with status 2.  ``inspect`` ends with status 0 when every part passes its
rules and 3 when a part fails them.  Files are read in a child process
(vekbase.isolation) with a limit on its processor time (--timeout on every
command that reads a file; by default 60 s and 300 s more per GiB read): a file
that crashes the HDF5 library, or is still being read then, ends the command with
"<path>: the file is damaged: the HDF5 library failed reading it", and nothing
else is written.  The child ends with the command, however the command is
stopped.
"""

from __future__ import annotations

import argparse
import sys
from typing import Sequence

from . import ascan, bscan, check, convert, cscan, export, info, inspect, predict, psd, train, view
from ._common import PROG, CommandError, MissingExtra

__all__ = ["main", "build_parser", "COMMANDS"]

# The commands, in the order of the help.  Each module has add_parser(commands),
# which adds its subparser and returns it, and run(args), which may return the
# exit status; and check_options(args) where a usage error shows only in options
# taken together.
COMMANDS = (info, cscan, bscan, ascan, psd, convert, export, train, predict, check, inspect, view)


def build_parser() -> argparse.ArgumentParser:
    from .. import __version__

    parser = argparse.ArgumentParser(prog=PROG, description="Scanning-acoustic-microscopy scans and datasets.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        p = command.add_parser(commands)
        p.set_defaults(run=command.run, check_options=getattr(command, "check_options", None), parser=p)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.check_options:
        args.check_options(args)
    try:
        status = args.run(args)
    except (CommandError, MissingExtra) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return status or 0


def __dir__() -> list[str]:
    return list(__all__)
