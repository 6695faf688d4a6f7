"""``vekbase info``: the header, grid, labels and provenance of scan and dataset
files, read without their samples."""

from __future__ import annotations

import argparse
from types import SimpleNamespace

from .. import _vekbase as vb
from ._common import add_timeout, is_dataset_file, isolated, require_file


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("info", help="header, grid, labels and provenance of .h5vek/.h5vekd files")
    p.add_argument("paths", nargs="+", metavar="PATH")
    add_timeout(p)
    return p


def run(args: argparse.Namespace) -> None:
    # Every file is described before anything is printed: a file that fails
    # leaves no partial listing.
    described = []
    for path in args.paths:
        require_file(path)
        described.append("\n".join(_dataset_info(args, path) if is_dataset_file(path) else _scan_info(args, path)))
    print("\n\n".join(described))


def _format_counts(counts: dict[str, int]) -> str:
    return ", ".join(f"{name} {count}" for name, count in counts.items()) or "none"


HEADER_FIELDS = ("scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated", "quality",
                 "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor")


def _scan_info(args: argparse.Namespace, path: str) -> list[str]:
    def read():
        scan = vb.VEKScan(path, mmap=True)  # header, labels and starts only: the samples stay on disk
        header, labels = scan.header, scan.veklabels
        # Plain values: they come back from the reading child by pickle.
        fields = {name: getattr(header, name) for name in HEADER_FIELDS}
        return fields, len(scan), header.extra, labels.class_distribution(), labels.label_names, scan.starts

    fields, n_signals, extra, distribution, names, starts = isolated(args, path, read)
    h = SimpleNamespace(**fields)
    lines = [f"{path}: scan file"]
    size = ""
    if h.resolution > 0:
        size = (f", resolution {h.resolution:g} um/pixel "
                f"({h.scanspline * h.resolution / 1000:g} x {h.nlines * h.resolution / 1000:g} mm)")
    lines.append(f"  grid: {h.nlines} lines x {h.scanspline} columns = {n_signals} signals{size}")
    duration = f" = {h.scanlen / h.samplerate:g} us" if h.samplerate > 0 else ""
    lines.append(f"  signals: {h.scanlen} samples at {h.samplerate:g} MHz{duration}, tzero {h.tzero} ns, "
                 f"downsample factor {h.downsample_factor}")
    fields = [("mode", h.mode), ("transducer in", h.transducer_in), ("transducer through", h.transducer_through),
              ("cell", h.cellid)]
    described = ", ".join(f"{k} {v!r}" for k, v in fields if v)
    flags = f"quality {'high' if h.quality else 'low'}, {'' if h.interpolated else 'not '}interpolated"
    lines.append(f"  acquisition: {described + ', ' if described else ''}{flags}")
    if extra:
        lines.append("  extra: " + ", ".join(f"{k}={v!r}" for k, v in extra.items()))
    lines.append(f"  labels: {_format_counts(distribution)}")
    lines.append(f"  classes: {names}")
    if starts is None:
        lines.append("  start indices: none")
    else:
        aligned = starts[starts >= 0]
        span = f", {aligned.min()}..{aligned.max()}" if aligned.size else ""
        lines.append(f"  start indices: {starts.size} ({aligned.size} aligned{span})")
    return lines


def _dataset_info(args: argparse.Namespace, path: str) -> list[str]:
    info = isolated(args, path, vb.io._h5vekd_info, path)  # everything but the matrices, whose shapes it reports
    rows, cols = info["X"]
    lines = [f"{path}: dataset file", f"  X: {rows} signals x {cols} samples (float32)"]
    for name in ("Z", "V"):
        if info[name] is not None:
            lines.append(f"  {name}: {info[name][0]} x {info[name][1]}")
    if info["unsupervised"]:
        lines.append("  labels: none (unsupervised)")
    else:
        lines.append(f"  labels: {_format_counts(info['class_distribution'])}")
        lines.append(f"  classes: {info['label_names']}")
    shapes, resolutions, scanlens = info["cube_shapes"], info["cube_resolutions"], info["scanlens"]
    provenance = info.get("provenance")
    lines.append(f"  cubes: {len(shapes)}" + ("" if provenance else " (sampling rates, time origins and sources "
                                                                    "not recorded in this file)"))
    for k, (nlines, ncols) in enumerate(shapes):
        res = f", {resolutions[k]:g} um/pixel" if k < len(resolutions) else ""
        length = f", scan length {scanlens[k]}" if k < len(scanlens) else ""
        origin = ""
        if provenance:
            rate, tzero, source = provenance["samplerate"][k], provenance["tzero"][k], provenance["source"][k]
            origin = f", {rate:g} MHz, tzero {tzero} ns, from {source or 'a scan built in memory'}"
        lines.append(f"    cube {k}: {nlines} x {ncols} grid = {nlines * ncols} signals{res}{length}{origin}")
    return lines
