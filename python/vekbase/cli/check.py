"""``vekbase check``: each file read whole in an isolated child, and said to be
readable, refused (why) or damaged (how)."""

from __future__ import annotations

import argparse
import os

from .. import isolation
from ._common import CommandError, checked

_seconds = checked(float, lambda v: v > 0, "a positive number of seconds")


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("check", help="read files in isolated children: readable, refused (why) or damaged")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--timeout", type=_seconds, default=60.0, metavar="SECONDS",
                   help="time allowed for reading one file (default 60); a file still being read then is damaged")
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
    if unreadable:
        raise CommandError(f"{unreadable} of {len(args.paths)} files", "not readable")
