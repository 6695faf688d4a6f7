"""The ``vekbase`` command line: look at scan and dataset files, draw C-scans and
spectra, and convert folders of scans into one dataset file.

    vekbase info PATH...
    vekbase cscan PATH -o image.png [--mode absmax|max|power] [--window T0 T1]
    vekbase psd PATH -o psd.png [--nperseg N]
    vekbase convert IN... -o OUT.h5vekd [--pad-value V] [--unsupervised] [--strict] [--allow-mixed]
    vekbase check PATH... [--timeout SECONDS]
    vekbase view PATH... [--port N] [--no-browser]
    vekbase --version

A problem with a file ends the command with status 1 and one line naming the
file and the problem, and so does a missing optional dependency (the ``cli``
extra); a usage error ends it with status 2.  Files are read in a child process
(vekbase.isolation): a file that crashes the HDF5 library ends the command with
"<path>: the file is damaged: the HDF5 library failed reading it", and nothing
else is written.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from types import ModuleType, SimpleNamespace
from typing import Any, Callable, Sequence

from . import _vekbase as vb
from . import isolation

PROG = "vekbase"

# Failures of the library and the file system that are the input's fault, not ours.
FILE_ERRORS = (ValueError, RuntimeError, OSError, IndexError, OverflowError, MemoryError, KeyError)


class CommandError(Exception):
    """A problem with one file, reported on one line that names the file (the
    library's own messages often do already)."""

    def __init__(self, path: str, message: str):
        message = " ".join(message.split())
        super().__init__(message if path in message else f"{path}: {message}")


class MissingExtra(Exception):
    """A module of an extra (by default ``cli``) is not installed."""

    def __init__(self, module: str, extra: str = "cli"):
        super().__init__(f"this command needs {module}, which is not installed: pip install 'vekbase[{extra}]'")


def _extra(module: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as e:
        raise MissingExtra(e.name or module) from e


def _require_file(path: str) -> None:
    if not os.path.exists(path):
        raise CommandError(path, "no such file")


def _guard(path: str, action: Callable[[], object]) -> object:
    """Runs the library calls of `action`, turning their failures into a problem with `path`.

    Only library calls belong in `action`: an error of the command's own code must
    surface as what it is, not as a fault of the user's file.
    """
    try:
        return action()
    except isolation.Damaged as e:
        raise CommandError(e.path or path, isolation.DAMAGED) from e
    except FILE_ERRORS as e:
        message = str(e) or type(e).__name__
        if isinstance(e, KeyError) and e.args:
            message = str(e.args[0])
        raise CommandError(path, message) from e


def _is_dataset_file(path: str) -> bool:
    return path.endswith(".h5vekd")


# --- info ---------------------------------------------------------------------------


def _format_counts(counts: dict[str, int]) -> str:
    return ", ".join(f"{name} {count}" for name, count in counts.items()) or "none"


HEADER_FIELDS = ("scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated", "quality",
                 "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor")


def _scan_info(path: str) -> list[str]:
    def read():
        scan = vb.VEKScan(path, mmap=True)  # header, labels and starts only: the samples stay on disk
        header, labels = scan.header, scan.veklabels
        # Plain values: they come back from the reading child by pickle.
        fields = {name: getattr(header, name) for name in HEADER_FIELDS}
        return fields, len(scan), header.extra, labels.class_distribution(), labels.label_names, scan.starts

    fields, n_signals, extra, distribution, names, starts = _guard(path, lambda: isolation.run(read, path=path))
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


def _dataset_info(path: str) -> list[str]:
    info = _guard(path, lambda: isolation.run(vb.io._h5vekd_info, path, path=path))  # everything but the matrices, whose shapes it reports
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
    lines.append(f"  cubes: {len(shapes)}")
    for k, (nlines, ncols) in enumerate(shapes):
        res = f", {resolutions[k]:g} um/pixel" if k < len(resolutions) else ""
        length = f", scan length {scanlens[k]}" if k < len(scanlens) else ""
        lines.append(f"    cube {k}: {nlines} x {ncols} grid = {nlines * ncols} signals{res}{length}")
    return lines


def cmd_info(args: argparse.Namespace) -> None:
    # Every file is described before anything is printed: a file that fails
    # leaves no partial listing.
    described = []
    for path in args.paths:
        _require_file(path)
        described.append("\n".join(_dataset_info(path) if _is_dataset_file(path) else _scan_info(path)))
    print("\n\n".join(described))


# --- pictures ------------------------------------------------------------------------


def _pyplot() -> ModuleType:
    matplotlib = _extra("matplotlib")
    matplotlib.use("Agg")  # files only: no display is needed or wanted
    return _extra("matplotlib.pyplot")


def _save(fig, path: str) -> None:
    _guard(path, lambda: fig.savefig(path, dpi=120, bbox_inches="tight"))


COLORBAR_LABELS = {
    "absmax": "peak amplitude |x| (counts)",
    "max": "maximum sample (counts)",
    "power": "energy: sum of x\u00b2 (counts\u00b2)",
}


def cmd_cscan(args: argparse.Namespace) -> None:
    plt = _pyplot()

    def compute():
        scan = vb.VEKScan(args.path, mmap=True)
        if args.window:
            scan = scan._time_range_select(*args.window)
        return scan.header.resolution, scan.cols, scan.nlines, scan.image(args.mode)

    _require_file(args.path)
    res, cols, nlines, image = _guard(args.path, lambda: isolation.run(compute, path=args.path))
    fig, ax = plt.subplots(figsize=(6.4, 5.2))
    if res > 0:
        extent = (0.0, cols * res / 1000.0, nlines * res / 1000.0, 0.0)
        ax.set_xlabel("x (mm)")
        ax.set_ylabel("y (mm)")
    else:
        extent = None
        ax.set_xlabel("column")
        ax.set_ylabel("line")
    shown = ax.imshow(image, cmap="inferno", extent=extent, interpolation="nearest", aspect="equal")
    fig.colorbar(shown, ax=ax, label=COLORBAR_LABELS[args.mode])
    window = f", {args.window[0]:g}-{args.window[1]:g} ns" if args.window else ""
    ax.set_title(f"{os.path.basename(args.path)}: C-scan '{args.mode}'{window}")
    _save(fig, args.output)
    plt.close(fig)


def cmd_psd(args: argparse.Namespace) -> None:
    import numpy as np

    plt = _pyplot()

    def compute():
        # Only the curves drawn come back from the child, not every signal's spectrum.
        scan = vb.VEKScan(args.path, mmap=True)
        freqs, psd = scan.psd(args.nperseg, args.nperseg // 2)
        if psd.shape[0] == 0:
            return 0, freqs, None, None, None
        tiny = np.finfo(np.float32).tiny  # a silent bin has no level in dB; show it at the floor
        db = 10.0 * np.log10(np.maximum(psd, tiny))
        mean_db = 10.0 * np.log10(np.maximum(psd.mean(axis=0), tiny))
        low, high = np.percentile(db, [10, 90], axis=0)
        return psd.shape[0], freqs, mean_db, low, high

    _require_file(args.path)
    count, freqs, mean_db, low, high = _guard(args.path, lambda: isolation.run(compute, path=args.path))
    if count == 0:
        raise CommandError(args.path, "the file holds no signals")
    mhz = freqs / 1e6
    fig, ax = plt.subplots(figsize=(7.0, 4.2))
    ax.fill_between(mhz, low, high, color="tab:blue", alpha=0.25, linewidth=0, label="10th-90th percentile")
    ax.plot(mhz, mean_db, color="tab:blue", linewidth=1.5, label=f"mean of {count} signals")
    ax.set_xlabel("frequency (MHz)")
    ax.set_ylabel("power spectral density (dB, counts\u00b2/Hz)")
    ax.set_xlim(mhz[0], mhz[-1])
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right")
    ax.set_title(f"{os.path.basename(args.path)}: Welch PSD, nperseg {args.nperseg}")
    _save(fig, args.output)
    plt.close(fig)


# --- conversion ------------------------------------------------------------------------


def _temporaries(output: str) -> set[str]:
    """The hidden temporaries a writer of `output` makes beside it."""
    folder = os.path.dirname(os.path.abspath(output))
    prefix = "." + os.path.basename(output) + "."
    try:
        return {os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(prefix) and n.endswith(".tmp")}
    except OSError:
        return set()


def cmd_convert(args: argparse.Namespace) -> None:
    _extra("tqdm")  # the progress bar is part of the command line's extra

    def convert() -> None:
        # In the child, with its progress bars and warnings: each step names the
        # input file it reads next, so that a crash names that file.
        import warnings

        from tqdm import tqdm

        from . import io as vio
        from ._errors import VekbaseWarning

        bars: dict[int, Any] = {}
        titles = {0: "checking", 1: "sizing", 2: "writing"}

        def progress(stage: int, done: int, total: int) -> None:
            isolation.reading(args.inputs[done] if done < total else None)
            bar = bars.get(stage)
            if bar is None:
                bar = bars[stage] = tqdm(total=total, desc=f"pass {stage}: {titles.get(stage, '')}", unit="file",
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

    before = _temporaries(args.output)
    try:
        isolation.run(convert, path=args.inputs[0])
    except isolation.Damaged as e:
        # The child died before it could remove its temporary output.
        for leftover in _temporaries(args.output) - before:
            try:
                os.unlink(leftover)
            except OSError:
                pass
        raise CommandError(e.path or args.output, isolation.DAMAGED) from e
    except OSError as e:
        # The file system's errors name the path they concern.
        raise CommandError(e.filename or args.output, e.strerror or str(e)) from e
    except FILE_ERRORS as e:
        # Reading errors name their input file; the others concern the output.
        raise CommandError(args.output, str(e) or type(e).__name__) from e
    if not args.quiet:
        print(f"wrote {args.output}", file=sys.stderr)


# --- check -------------------------------------------------------------------------------


def cmd_check(args: argparse.Namespace) -> None:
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


# --- view --------------------------------------------------------------------------------


def cmd_view(args: argparse.Namespace) -> None:
    from .viewer import data

    # Every file is read whole in a child first, as the viewer reads it: a file
    # the library cannot read, or that would crash it, ends the command before
    # anything is served.  What the child finds (first map, labels) spares the
    # server those reads while the page opens.
    first_views = {}
    for path in args.paths:
        _require_file(path)
        if _is_dataset_file(path):
            raise CommandError(path, "the viewer shows scan files (.h5vek), not datasets")
    for path in args.paths:
        first_views[path] = _guard(path, lambda: isolation.run(data.checked_first_view, path, path=path))
    try:
        from .viewer import Viewer
        viewer = Viewer(args.paths, port=args.port, first_views=first_views)
    except ModuleNotFoundError as e:
        raise MissingExtra(e.name or "bokeh", "view") from e
    except OSError as e:
        raise CommandError(f"port {args.port}", e.strerror or str(e)) from e
    names = ", ".join(os.path.basename(f.path) for f in viewer.files)
    print(f"{PROG} view: {names} at {viewer.url}", flush=True)
    print("Open that address in a browser on this machine; Ctrl-C stops the viewer.", flush=True)
    if not args.no_browser:
        _open_browser(viewer.url)
    viewer.run()


def _open_browser(url: str) -> None:
    """Opens `url` where a browser can show it, through a page only this user can
    read, so the token never appears in the browser's command line."""
    import tempfile
    import webbrowser

    if sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return
    try:
        browser = webbrowser.get()
    except webbrowser.Error:
        return
    handle, page = tempfile.mkstemp(prefix="vekbase-view-", suffix=".html")  # mode 0600
    with os.fdopen(handle, "w") as f:
        f.write(f'<!doctype html><meta http-equiv="refresh" content="0;url={url}"><a href="{url}">{url}</a>')
    try:
        browser.open("file://" + page)
    except webbrowser.Error:
        pass


# --- entry point ------------------------------------------------------------------------


def _window(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a time in ns: {text!r}") from None


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not value > 0:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number (0-65535): {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = argparse.ArgumentParser(prog=PROG, description="Scanning-acoustic-microscopy scans and datasets.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser("info", help="header, grid, labels and provenance of .h5vek/.h5vekd files")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.set_defaults(run=cmd_info)

    p = commands.add_parser("cscan", help="draw the C-scan image of a .h5vek file")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    p.add_argument("--mode", choices=("absmax", "max", "power"), default="absmax")
    p.add_argument("--window", nargs=2, type=_window, metavar=("T0", "T1"),
                   help="time window in ns, cut before the image is taken")
    p.set_defaults(run=cmd_cscan)

    p = commands.add_parser("psd", help="draw the mean power spectral density of a .h5vek file")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    p.add_argument("--nperseg", type=_positive, default=256, help="samples per segment (overlap: half of it)")
    p.set_defaults(run=cmd_psd)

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
    p.set_defaults(run=cmd_convert)

    p = commands.add_parser("check", help="read files in isolated children: readable, refused (why) or damaged")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--timeout", type=_seconds, default=60.0, metavar="SECONDS",
                   help="time allowed for reading one file (default 60); a file still being read then is damaged")
    p.set_defaults(run=cmd_check)

    p = commands.add_parser("view", help="look at .h5vek files in the browser (C-, B- and A-scans, gate maps) and "
                                         "label them; needs the 'view' extra")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--port", type=_port, default=0, help="port on 127.0.0.1 (default: a free one)")
    p.add_argument("--no-browser", action="store_true", help="print the address only; open no browser")
    p.set_defaults(run=cmd_view)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except (CommandError, MissingExtra) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
