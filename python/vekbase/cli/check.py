"""``vekbase check``: each file read whole in an isolated child, and said to be
readable, refused (why) or damaged (how); and the temporaries that stopped
writers left in their folders."""

from __future__ import annotations

import argparse
import os

from .. import io, isolation
from ._common import CommandError, add_timeout


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("check", help="read files in isolated children: readable, refused (why) or damaged")
    p.add_argument("paths", nargs="+", metavar="PATH")
    add_timeout(p)
    return p


def run(args: argparse.Namespace) -> None:
    unreadable = 0
    for path in args.paths:
        if not os.path.exists(path):
            verdict = isolation.Verdict(path, "refused", "no such file")
        else:
            verdict = isolation.check(path, timeout=args.timeout)
        unreadable += verdict.status != "readable"
        print(verdict, flush=True)
    # Not a fault of the files checked: reported, and the status left to them.
    folders = dict.fromkeys(os.path.dirname(path) or "." for path in args.paths)
    for folder in folders:
        for temporary in io.stale_temporaries(folder):
            print(f"{temporary}: stale temporary: left by a writer that was stopped midway "
                  f"({_size(temporary)}); no reader takes it for data, and the next write into this folder "
                  "removes it", flush=True)
    if unreadable:
        raise CommandError(f"{unreadable} of {len(args.paths)} files", "not readable")


def _size(path: str) -> str:
    try:
        size = float(os.path.getsize(path))
    except OSError:
        return "removed meanwhile"
    units = ("bytes", "KiB", "MiB", "GiB")
    k = 0
    while size >= 1024 and k < len(units) - 1:
        size /= 1024
        k += 1
    return f"{size:.0f} bytes" if k == 0 else f"{size:.1f} {units[k]}"
