"""``vekbase inspect``: parts inspected against acceptance rules, many files in
parallel (each read chunk by chunk in an isolated child), with a report.

Exit status: 0 when every part passes, 3 when any part fails its rules (and
every file could be inspected), 1 when a file could not be inspected (or
another error), 2 for a usage error."""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import Any

from .. import isolation
from ..gates import QUANTITIES
from ._common import FILE_ERRORS, PROG, CommandError, MissingExtra, add_timeout, checked
from ._pictures import add_gate_options, add_map_options, check_band, check_gates, follow_level, gates_of

#: The exit status of a run in which some part fails its rules.
FAILED = 3

_positive = checked(float, lambda v: 0 < v < math.inf, "a positive number")
_area = checked(float, lambda v: 0 <= v < math.inf, "an area of at least 0 mm\u00b2")
_jobs = checked(int, lambda v: v >= 1, "a number of parallel jobs (1 or more)")
_number = checked(float, math.isfinite, "a number")


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser(
        "inspect", help="measure the defects of parts in regions of interest, apply acceptance rules, write a report",
        description="Measure the defects of each part (FILES) in its regions of interest and evaluate the "
                    f"acceptance rules. Exit status 0: every part passes; {FAILED}: a part fails; 1: a file "
                    "could not be inspected; 2: a usage error.")
    p.add_argument("paths", nargs="+", metavar="FILES")
    add_gate_options(p)
    p.add_argument("--defects", metavar="CONDITION",
                   help="what counts as a defect, e.g. 'polarity < 0', 'amplitude > 90', 'label == \"void\"' "
                        "(default: the rules file's [defects] where); a quantity without [gate] is the last gate's")
    p.add_argument("--rois", metavar="ROIS.json", help="regions of interest in mm (default: the whole part)")
    p.add_argument("--rules", metavar="RULES.toml", help="acceptance rules per region (TOML or JSON)")
    p.add_argument("--sizing", choices=QUANTITIES, default=None,
                   help="the last gate's map defects are sized (6 dB drop) and drawn on (default amplitude)")
    p.add_argument("--background", type=_number, metavar="V",
                   help="the sizing map's background for the 6 dB drop (default: its median outside the defects)")
    p.add_argument("--min-area", type=_area, metavar="MM2", help="defects smaller than this are not counted")
    add_map_options(p)
    p.add_argument("--resolution", type=_positive, metavar="UM",
                   help="um per grid step, for files whose header has no resolution")
    p.add_argument("-o", "--output", metavar="REPORT.html", help="the report, one self-contained HTML file")
    p.add_argument("--json", metavar="OUT.json", help="every number of the report as JSON")
    p.add_argument("--csv", metavar="SUMMARY.csv", help="one row per part and region")
    p.add_argument("--pdf", metavar="REPORT.pdf", help="the report printed to PDF (needs Chromium and -o)")
    p.add_argument("--title", default="Inspection report", help="the report's title")
    p.add_argument("-j", "--jobs", type=_jobs, metavar="N",
                   help="files inspected at once (default: one per core, at most one per file)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_timeout(p)
    return p


def check_options(args: argparse.Namespace) -> None:
    check_gates(args)
    check_band(args)
    if args.pdf and not args.output:
        args.parser.error("--pdf prints the HTML report: give -o REPORT.html too")
    if args.sizing and not args.gate:
        args.parser.error("--sizing names a gate map: give --gate T0 T1")


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _inspect_one(task: tuple[str, dict[str, Any], int]) -> Any:
    """(In the reading child) one part inspected on its share of the cores,
    its pictures drawn where there is a report, and its maps dropped."""
    from ..inspection import inspect_file
    from ..threads import set_threads

    path, settings, threads = task
    set_threads(threads)
    return inspect_file(path, **settings)


def run(args: argparse.Namespace) -> int:
    for module in ("scipy", "matplotlib"):
        try:
            __import__(module)
        except ModuleNotFoundError as e:
            raise MissingExtra(e.name or module, "inspect") from e
    from ..inspection import load_regions, load_rules, parse_condition, write_csv, write_json, write_report

    regions = _read(args.rois, load_regions) if args.rois else []
    rules = _read(args.rules, load_rules) if args.rules else None
    try:
        where = parse_condition(args.defects) if args.defects else rules.where if rules else None
    except ValueError as e:
        args.parser.error(f"--defects: {e}")
    if where is None:
        args.parser.error("no defect condition: give --defects CONDITION or --rules with a [defects] where")
    if rules is not None:
        try:
            rules.check_regions([r.name for r in regions] or ["part"])
        except ValueError as e:
            raise CommandError(args.rules, str(e)) from e
    gates = gates_of(args)
    settings = dict(gates=gates, where=where, rules=rules, regions=regions, follow=follow_level(args),
                    threshold=args.threshold, velocity=args.velocity, band=tuple(args.band) if args.band else None,
                    nfft=args.nfft, background=args.background, min_area_mm2=args.min_area,
                    resolution_um=args.resolution, sizing=args.sizing, draw=bool(args.output))
    parts, errors = _inspect_all(args, settings)
    for p in parts:
        print(_summary(p), flush=True)
    for path, message in errors:
        print(f"{PROG}: error: {message}", file=sys.stderr)
    writers = ((args.output, lambda: write_report(parts, args.output, args.title, errors, pdf=args.pdf)),
               (args.json, lambda: write_json(parts, args.json, errors)),
               (args.csv, lambda: write_csv(parts, args.csv, errors)))
    for target, write in writers:
        if target:
            try:
                write()
            except FILE_ERRORS as e:
                raise CommandError(getattr(e, "filename", None) or target, str(e)) from e
    if errors:
        raise CommandError(f"{len(errors)} of {len(args.paths)} files", "not inspected")
    return 0 if all(p.passed for p in parts) else FAILED


def _read(path: str, reader: Any) -> Any:
    try:
        return reader(path)
    except FILE_ERRORS as e:
        raise CommandError(path, str(e)) from e


def _inspect_all(args: argparse.Namespace, settings: dict[str, Any]) -> tuple[list[Any], list[tuple[str, str]]]:
    """Every file in a child of its own, as many at once as there are jobs, each
    child on its share of the cores; the parts in the order of the files."""
    # What the children use, imported once here so that each forked child has it.
    import matplotlib.figure  # noqa: F401
    import scipy.ndimage  # noqa: F401
    from matplotlib.backends import backend_agg  # noqa: F401
    from tqdm import tqdm

    paths = list(args.paths)
    cores = _cores()
    jobs = min(args.jobs or cores, len(paths))
    threads = max(1, cores // jobs)
    found: dict[int, Any] = {}
    errors: dict[int, tuple[str, str]] = {}
    missing = [i for i, p in enumerate(paths) if not os.path.exists(p)]
    for i in missing:
        errors[i] = (paths[i], f"{paths[i]}: no such file")
    tasks = [(p, settings, threads) for i, p in enumerate(paths) if i not in errors]
    indices = [i for i in range(len(paths)) if i not in errors]
    # No monitor thread: the children are forked from this process, which
    # keeps to one thread so that forking stays safe.
    tqdm.monitor_interval = 0
    bar = tqdm(total=len(tasks), desc="inspecting", unit="file", file=sys.stderr,
               disable=args.quiet or len(tasks) < 2)
    # Each file gets the time its size calls for; the largest file's limit serves for all.
    limit = max((isolation.time_limit([task[0]], args.timeout) for task in tasks), default=None)
    calls = isolation.run_many(_inspect_one, tasks, jobs, path=lambda task: task[0], timeout=limit)
    try:
        for k, value, error in calls:
            i = indices[k]
            if error is None:
                found[i] = value
            elif isinstance(error, isolation.Damaged):
                errors[i] = (paths[i], f"{error.path or paths[i]}: {isolation.DAMAGED}")
            elif isinstance(error, FILE_ERRORS):
                errors[i] = (paths[i], str(CommandError(paths[i], str(error) or type(error).__name__)))
            else:
                raise error  # a fault of the command itself, not of the file
            bar.update(1)
    finally:
        calls.close()
        bar.close()
    return [found[i] for i in sorted(found)], [errors[i] for i in sorted(errors)]


def _summary(p: Any) -> str:
    """One line per part: its verdict, its defects and the rules it fails."""
    largest = p.measurement.largest
    said = f"{len(p.defects)} defect{'s' if len(p.defects) != 1 else ''}"
    if largest is not None:
        said += f", largest {largest.area_mm2:.4g} mm\u00b2 in {largest.region or 'no region'}"
    failed = "; ".join(r.text.replace(": FAIL", "") for r in p.failed)
    return f"{p.path}: {'PASS' if p.passed else 'FAIL'} ({said}){': ' + failed if failed else ''}"
