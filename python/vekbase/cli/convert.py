"""``vekbase convert``: scan files streamed into one dataset file, with progress
bars and each warning of the pooling checks on one line."""

from __future__ import annotations

import argparse
import bisect
import os
import sys
from typing import Any

from .. import _vekbase as vb
from .. import isolation
from ._common import PROG, add_timeout, extra, write_isolated


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("convert", help="stream .h5vek files into one .h5vekd dataset file")
    p.add_argument("inputs", nargs="+", metavar="IN")
    p.add_argument("-o", "--output", required=True, metavar="OUT.h5vekd")
    p.add_argument("--pad-value", type=float, default=0.0, help="value padding shorter signals")
    p.add_argument("--unsupervised", action="store_true", help="store no labels (default: detect)")
    p.add_argument("--strict", action="store_true",
                   help="refuse labelled and unlabeled files mixed (default: warn and drop the labels)")
    p.add_argument("--allow-mixed", action="store_true",
                   help="pool files of different sampling rates or time origins (default: refuse)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bars")
    add_timeout(p)
    return p


def check_options(args: argparse.Namespace) -> None:
    for path in args.inputs:
        if os.path.isdir(path):
            args.parser.error(f"{path} is a folder: give the scan files in it, for example "
                              f"'{PROG} convert {os.path.join(path, '*.h5vek')} -o {args.output}' (the shell "
                              "expands the pattern), or list the files")


def run(args: argparse.Namespace) -> None:
    extra("tqdm")  # the progress bar is part of the command line's extra

    def convert() -> None:
        # In the child, with its progress bars and warnings: each step names the
        # input file it reads next, so that a crash names that file.
        import warnings

        from tqdm import tqdm

        from .. import io as vio
        from .._errors import VekbaseWarning

        bars: dict[int, Any] = {}
        titles = {0: "checking", 1: "sizing", 2: "writing"}
        firsts: list[int] = []  # each input's first signal in the output

        def progress(stage: int, done: int, total: int) -> None:
            if stage == 2 and not firsts:
                # Writing counts signals: the file read next is the one holding signal `done`.
                first = 0
                for path in args.inputs:
                    isolation.reading(path)
                    firsts.append(first)
                    first += len(vb.VEKScan(path, mmap=True))  # its outline only
            current = (bisect.bisect_right(firsts, done) - 1) if stage == 2 else done
            isolation.reading(args.inputs[current] if done < total else None)
            bar = bars.get(stage)
            if bar is None:
                bar = bars[stage] = tqdm(total=total, desc=f"pass {stage}: {titles.get(stage, '')}",
                                         unit="signal" if stage == 2 else "file",
                                         file=sys.stderr, disable=args.quiet)
            bar.update(done - bar.n)
            if done == total:
                bar.close()

        def show(message, category, filename, lineno, file=None, line=None):
            if issubclass(category, VekbaseWarning):
                print(f"{PROG}: warning: {' '.join(str(message).split())}", file=sys.stderr)
            else:
                default_show(message, category, filename, lineno, file, line)

        unsupervised = True if args.unsupervised else None
        with warnings.catch_warnings():
            default_show = warnings.showwarning
            warnings.showwarning = show
            warnings.simplefilter("always", VekbaseWarning)
            try:
                vio.convert(args.inputs, args.output, args.pad_value, unsupervised, strict=args.strict,
                            allow_mixed=args.allow_mixed, progress=progress)
            finally:
                for bar in bars.values():
                    bar.close()

    # The time limit grows with the inputs together: the child reads them all.
    write_isolated(args, convert, args.inputs, args.output)
    if not args.quiet:
        print(f"wrote {args.output}", file=sys.stderr)

