"""``vekbase export``: a scan or dataset file written as a Zarr v3 store,
streamed chunk by chunk with a progress bar."""

from __future__ import annotations

import argparse
import os
import sys

from ._common import MissingExtra, add_timeout, extra, require_file, write_isolated

FORMATS = (".zarr",)


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("export", help="write a .h5vek or .h5vekd file as a Zarr v3 store (part.zarr)")
    p.add_argument("path", metavar="FILE")
    p.add_argument("-o", "--output", required=True, metavar="OUT.zarr",
                   help="the store (a folder); an older store there is replaced once the new one is complete")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_timeout(p)
    return p


def check_options(args: argparse.Namespace) -> None:
    if os.path.splitext(args.output.rstrip("/\\"))[1].lower() not in FORMATS:
        args.parser.error(f"-o {args.output}: the output is a Zarr store, named like part.zarr")
    args.output = args.output.rstrip("/\\") or args.output


def run(args: argparse.Namespace) -> None:
    extra("tqdm")
    try:
        extra("zarr")
    except MissingExtra as e:
        raise MissingExtra("zarr", "zarr") from e
    require_file(args.path)

    def export() -> None:
        # In the child: a file that crashes the HDF5 library ends it, not the command.
        from tqdm import tqdm

        from ..zarr_store import export_zarr

        with tqdm(desc="exporting", unit="signal", file=sys.stderr, disable=args.quiet) as bar:
            def progress(done: int, total: int) -> None:
                bar.total = total
                bar.update(done - bar.n)

            export_zarr(args.path, args.output, progress=progress)

    write_isolated(args, export, [args.path], args.output)
    if not args.quiet:
        print(f"wrote {args.output}", file=sys.stderr)
