"""The ``vekbase`` command line: look at scan and dataset files, draw C-scans and
spectra, and convert folders of scans into one dataset file.

    vekbase info PATH...
    vekbase cscan PATH -o image.png [--mode absmax|max|power] [--window T0 T1] [--labels]
    vekbase cscan PATH -o map.png --map amplitude|peak|polarity|tof|crossing|thickness --gate T0 T1
                  [--gate T0 T1] [--follow RATIO] [--threshold R] [--velocity V] [--labels]
    vekbase bscan PATH -o bscan.png (--line N | --col N) [--gate T0 T1]... [--follow RATIO]
    vekbase ascan PATH -o ascan.png --at LINE COL [--gate T0 T1]... [--follow RATIO]
    vekbase psd PATH -o psd.png [--nperseg N] [--window T0 T1]
    vekbase convert IN... -o OUT.h5vekd [--pad-value V] [--unsupervised] [--strict] [--allow-mixed]
    vekbase check PATH... [--timeout SECONDS]
    vekbase view PATH... [--port N] [--no-browser]
    vekbase --version

Pictures take --cmap, --vmin, --vmax and --dpi (ascan: --dpi).  A gate runs
from T0 to T1 ns on the scan's time axis, or after each A-scan's interface
crossing (where it first reaches RATIO of full scale) with --follow; a second
--gate is placed on the first gate's peak (for a thickness map, or to measure
an echo below the one the first gate finds).

A problem with a file ends the command with status 1 and one line naming the
file and the problem, and so does a missing optional dependency (the ``cli``
extra); a usage error ends it with status 2.  Files are read in a child process
(vekbase.isolation): a file that crashes the HDF5 library ends the command with
"<path>: the file is damaged: the HDF5 library failed reading it", and nothing
else is written.
"""

from __future__ import annotations

import argparse
import bisect
import importlib
import math
import os
import sys
from types import ModuleType, SimpleNamespace
from typing import Any, Callable, Sequence

from . import _vekbase as vb
from . import isolation
from .gates import QUANTITIES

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


def _save(fig, path: str, dpi: float = 120) -> None:
    _guard(path, lambda: fig.savefig(path, dpi=dpi, bbox_inches="tight"))


COLORBAR_LABELS = {
    "absmax": "peak amplitude |x| (counts)",
    "max": "maximum sample (counts)",
    "power": "energy: sum of x\u00b2 (counts\u00b2)",
}

# A plain C-scan in which most A-scans reach full scale shows the clipped surface echo.
SATURATED_SHARE = 0.5


def cmd_cscan(args: argparse.Namespace) -> None:
    import numpy as np

    plt = _pyplot()
    _check_cmap(plt, args)

    def compute():
        # Chunk by chunk from the file (and only the window's samples kept):
        # memory is the image plus a few chunks, whatever the file's size.
        scan = vb.VEKScan(args.path, mmap=True)
        image = scan._cscan(args.mode, tuple(args.window) if args.window else None)
        return scan.header.resolution, scan.cols, scan.nlines, image

    _require_file(args.path)
    given = [option for option, value in (("--vmin", args.vmin), ("--vmax", args.vmax)) if value is not None]
    if args.gate and args.map == "polarity" and given:
        print(f"{PROG}: note: {' and '.join(given)} ignored: a polarity map has three fixed colours, "
              f"-1 (inverted), 0 (silent) and +1", file=sys.stderr)
    if args.gate:
        res, cols, nlines, image = _guard(args.path, lambda: isolation.run(_gated_image, args, path=args.path))
    else:
        res, cols, nlines, image = _guard(args.path, lambda: isolation.run(compute, path=args.path))
    labels = _guard(args.path, lambda: isolation.run(_file_labels, args.path, path=args.path)) if args.labels else None
    if not args.gate:
        _note_saturation(args, image)
    elif image.dtype.kind == "f" and image.size and np.isnan(image).all():
        print(f"{PROG}: note: {args.path}: no A-scan has a value in this gate (it lies outside the signals, "
              f"no A-scan reaches the follow level, or the gate it is placed on is empty)", file=sys.stderr)
    _draw_cscan(plt, args, res, image, labels)


# --- gates on the command line ----------------------------------------------------------


def _gates_of(args: argparse.Namespace) -> list:
    """The gates of --gate and --follow: the first on each A-scan's interface
    crossing with --follow, else on the time axis; a second on the first's peak."""
    from .gates import Gate

    first = "interface" if args.follow is not None else "tzero"
    return [Gate(t0, t1, first if i == 0 else 0) for i, (t0, t1) in enumerate(args.gate or [])]


def _gate_text(args: argparse.Namespace, i: int) -> str:
    """Gate i (0-based) in words, numbered as on the command line."""
    t0, t1 = args.gate[i]
    span = f"{t0:g} to {t1:g} ns"
    if i > 0:
        return f"gate {i + 1}: {span} after gate {i}'s peak"
    if args.follow is not None:
        return f"gate 1: {span} after the interface ({args.follow * 100:g}% of full scale)"
    return f"gate 1: {span}"


def _gated_image(args: argparse.Namespace):
    """(In the reading child) the one map the command draws, with the grid it
    lies on: the data gate's quantity (the last gate), or the thickness
    between the two gates."""
    from .scan import open_scan

    scan = open_scan(args.path)
    gates = _gates_of(args)
    request = ("thickness", 0, 1) if args.map == "thickness" else (args.map, len(gates) - 1)
    maps = scan.gate_maps(gates, [request], follow=_follow(args), threshold=args.threshold, velocity=args.velocity)
    return scan.header.resolution, scan.cols, scan.nlines, maps[request]


def _follow(args: argparse.Namespace) -> float:
    return 0.2 if args.follow is None else args.follow


def _file_labels(path: str):
    """(In the reading child) label values and class names; no samples are read."""
    scan = vb.VEKScan(path, mmap=True)
    return scan.labels, list(scan.label_names), scan.nlines, scan.cols


def _note_saturation(args: argparse.Namespace, image) -> None:
    if args.mode not in ("absmax", "max") or image.size == 0:
        return
    share = float((image >= 127).mean())
    if share > SATURATED_SHARE:
        print(f"{PROG}: note: {args.path}: {share:.0%} of the A-scans reach full scale (127), so this picture shows "
              f"mostly the clipped surface echo; gate below it, for example --map amplitude --follow 0.5 "
              f"--gate 100 400", file=sys.stderr)


def _map_label(args: argparse.Namespace) -> str:
    quantity = args.map
    if quantity == "thickness":
        return f"thickness from gate 1's to gate 2's peak at {args.velocity:g} m/s (\u00b5m)"
    since = ("on the scan's time axis" if len(args.gate) == 1 and args.follow is None
             else "after the interface crossing" if len(args.gate) == 1 else "after gate 1's peak")
    return {
        "amplitude": "peak amplitude |x| in the gate (counts)",
        "peak": "peak sample in the gate (counts)",
        "polarity": "polarity of the gate's peak",
        "tof": f"time of flight of the peak {since} (ns)",
        "crossing": f"time |x| reaches {args.threshold * 127:.4g} {since} (ns)",
    }[quantity]


DIVERGING = "RdBu_r"
SEQUENTIAL = {"absmax": "inferno", "max": "inferno", "power": "inferno", "amplitude": "inferno", "tof": "viridis",
              "crossing": "viridis", "thickness": "cividis"}
NO_VALUE = "#b0b0b0"


def _extent(res: float, nlines: int, cols: int) -> tuple[float, float, float, float]:
    """Image edges in mm when the grid step is known, else in grid steps around pixel centres."""
    if res > 0:
        return (0.0, cols * res / 1000.0, nlines * res / 1000.0, 0.0)
    return (-0.5, cols - 0.5, nlines - 0.5, -0.5)


def _draw_cscan(plt, args: argparse.Namespace, res: float, image, labels) -> None:
    import numpy as np

    colors = _extra("matplotlib.colors")
    quantity = args.map if args.gate else args.mode
    nlines, cols = image.shape
    fig, ax = plt.subplots(figsize=(6.4, 5.2))
    extent = _extent(res, nlines, cols)
    ax.set_xlabel("x (mm)" if res > 0 else "column")
    ax.set_ylabel("y (mm)" if res > 0 else "line")
    signed = quantity in ("peak", "polarity")
    cmap = plt.get_cmap(args.cmap or (DIVERGING if signed else SEQUENTIAL[quantity]))
    norm, ticks = None, None
    vmin, vmax = args.vmin, args.vmax
    if quantity == "polarity":
        # Three classes: -1 (inverted), 0 (silent or undefined), +1.
        cmap = colors.ListedColormap([cmap(0.1), cmap(0.5), cmap(0.9)])
        norm, ticks = colors.BoundaryNorm([-1.5, -0.5, 0.5, 1.5], 3), [-1, 0, 1]
        vmin = vmax = None
    elif signed and vmin is None and vmax is None:
        # Centred on zero, so that the sign reads from the colour.
        finite = image[np.isfinite(image)]
        vmax = float(np.abs(finite).max()) if finite.size else 1.0
        vmin = -vmax
    cmap = cmap.with_extremes(bad=NO_VALUE)
    shown = ax.imshow(image, cmap=cmap, norm=norm, vmin=vmin, vmax=vmax, extent=extent, interpolation="nearest",
                      aspect="equal")
    label = _map_label(args) if args.gate else COLORBAR_LABELS[args.mode]
    bar = fig.colorbar(shown, ax=ax, label=label, ticks=ticks)
    if quantity == "polarity":
        bar.ax.set_yticklabels(["-1 inverted", "0 silent", "+1"])
    handles = []
    undefined = int(np.isnan(image).sum()) if image.dtype.kind == "f" else 0
    if undefined:
        handles.append(_extra("matplotlib.patches").Patch(color=NO_VALUE, label=f"no value ({undefined} A-scans)"))
    if labels is not None:
        handles += _draw_labels(ax, labels, extent)
    if handles:
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0.0, -0.12), ncol=min(len(handles), 3),
                  frameon=False, fontsize="small")
    name = os.path.basename(args.path)
    if args.gate:
        gates = "\n".join(_gate_text(args, i) for i in range(len(args.gate)))
        ax.set_title(f"{name}: {quantity} map\n{gates}", fontsize="small")
    else:
        window = f", {args.window[0]:g}-{args.window[1]:g} ns" if args.window else ""
        ax.set_title(f"{name}: C-scan '{args.mode}'{window}")
    _save(fig, args.output, args.dpi)
    plt.close(fig)


# Outline colours that stand out on every colour map (each drawn over a dark halo).
OUTLINE_COLORS = ("#ff4dff", "#39ff14", "#ffffff", "#ffd700", "#00e5ff", "#ff7f00")


def _outline(mask, extent):
    """Line segments along the pixel edges between `mask` and its outside."""
    import numpy as np

    nlines, cols = mask.shape
    left, right, bottom, top = extent  # line 0 at the top, as imshow draws it
    xs = left + (right - left) * np.arange(cols + 1) / cols
    ys = top + (bottom - top) * np.arange(nlines + 1) / nlines
    m = np.pad(mask, 1)
    # Edge above pixel row i (between rows i-1 and i), and left of column j.
    rows, at = np.nonzero(m[1:, 1:-1] != m[:-1, 1:-1])
    horizontal = np.stack([np.c_[xs[at], ys[rows]], np.c_[xs[at + 1], ys[rows]]], axis=1)
    rows2, at2 = np.nonzero(m[1:-1, 1:] != m[1:-1, :-1])
    vertical = np.stack([np.c_[xs[at2], ys[rows2]], np.c_[xs[at2], ys[rows2 + 1]]], axis=1)
    return np.concatenate([horizontal, vertical])


def _draw_labels(ax, labels, extent) -> list:
    """Outlines of every labelled class but 'healthy', and their legend entries."""
    import numpy as np

    collections = _extra("matplotlib.collections")
    effects = _extra("matplotlib.patheffects")
    lines = _extra("matplotlib.lines")
    values, names, nlines, cols = labels
    grid = np.asarray(values).reshape(nlines, cols)
    handles = []
    classes = [int(v) for v in np.unique(grid) if v > 0]
    for k, value in enumerate(classes):
        color = OUTLINE_COLORS[k % len(OUTLINE_COLORS)]
        name = names[value] if value < len(names) else f"label{value}"
        halo = [effects.withStroke(linewidth=2.6, foreground="black")]
        ax.add_collection(collections.LineCollection(_outline(grid == value, extent), colors=color, linewidths=1.2,
                                                     path_effects=halo))
        count = int((grid == value).sum())
        handles.append(lines.Line2D([], [], color=color, linewidth=1.6, path_effects=halo,
                                    label=f"{name} ({count} A-scans)"))
    if not classes:
        said = "every A-scan unlabeled" if (grid < 0).all() else "no class besides healthy"
        handles.append(lines.Line2D([], [], color="none", label=f"labels: {said}"))
    return handles


# --- B-scans and A-scans ------------------------------------------------------------------


def _section(args: argparse.Namespace):
    """(In the reading child) the A-scans of one grid line or column, or one
    A-scan, with their time axis and where the gates and the interface lie."""
    import numpy as np

    from .scan import open_scan

    scan = open_scan(args.path)
    nlines, cols = scan.shape
    if args.command == "ascan":
        line, col = args.at
        along = None
    elif args.line is not None:
        line, col, along = args.line, None, "line"
    else:
        line, col, along = None, args.col, "col"
    for what, value, size, unit in (("line", line, nlines, "lines"), ("column", col, cols, "columns")):
        if value is not None and not 0 <= value < size:
            raise ValueError(f"{what} {value} lies outside the grid of {nlines} lines x {cols} columns "
                             f"(0 to {size - 1})")
    part = scan.crop(lines=None if line is None else (line, line + 1), cols=None if col is None else (col, col + 1))
    data = part.data
    # Each A-scan on the scan's time axis: a start index shifts it (z-gated scans).
    starts = part.starts
    first = np.zeros(len(data), np.int64) if starts is None else np.maximum(starts.astype(np.int64), 0)
    width = int(first.max() - first.min()) + part.scanlen if len(data) else 0
    samples = np.full((len(data), width), np.nan, np.float32)
    for i, row in enumerate(data):
        at = int(first[i] - first.min())
        samples[i, at:at + part.scanlen] = row
    times = part.tzero + (first.min() + np.arange(width)) * part.samplespacing
    follow = _follow(args)
    interface = part.interface_times(follow).ravel()
    gates = _gates_of(args)
    windows, peaks, values = [], [], []
    if gates:
        windows = [(a.ravel(), b.ravel()) for a, b in part.gate_windows(gates, follow=follow)]
        found = part.gate_maps(gates, ["tof", "peak"], follow=follow)
        for g, (start, _) in enumerate(windows):
            tof = found["tof", g].ravel().astype(np.float64)
            # A tof counts from the gate's reference: a time on the axis for gates on it.
            peaks.append(tof if gates[g].reference == "tzero" else start - gates[g].start + tof)
            values.append(found["peak", g].ravel())
    return dict(samples=samples, times=times, interface=interface, windows=windows, peaks=peaks, values=values,
                along=along, line=line, col=col, res=scan.header.resolution)


GATE_COLORS = ("#1a9850", "#ff7f00", "#6a3d9a")


def cmd_bscan(args: argparse.Namespace) -> None:
    import numpy as np

    plt = _pyplot()
    _check_cmap(plt, args)
    _require_file(args.path)
    s = _guard(args.path, lambda: isolation.run(_section, args, path=args.path))
    samples, times = s["samples"], s["times"]
    n = samples.shape[0]
    res = s["res"]
    step = res / 1000.0 if res > 0 else 1.0
    positions = np.arange(n) * step
    fig, ax = plt.subplots(figsize=(8.0, 4.8))
    dt = float(times[1] - times[0]) if times.size > 1 else 1.0
    extent = (-0.5 * step, (n - 0.5) * step, float(times[-1]) + 0.5 * dt, float(times[0]) - 0.5 * dt)
    cmap = plt.get_cmap(args.cmap or DIVERGING).with_extremes(bad=NO_VALUE)
    vmin = -128.0 if args.vmin is None else args.vmin
    vmax = 127.0 if args.vmax is None else args.vmax
    shown = ax.imshow(samples.T, cmap=cmap, vmin=vmin, vmax=vmax, extent=extent, aspect="auto",
                      interpolation="nearest")
    low, high = bool(np.nanmin(samples, initial=0) < vmin), bool(np.nanmax(samples, initial=0) > vmax)
    fig.colorbar(shown, ax=ax, label="sample (counts)",
                 extend={(True, True): "both", (True, False): "min", (False, True): "max"}.get((low, high), "neither"))
    for g, (start, end) in enumerate(s["windows"]):
        color = GATE_COLORS[g % len(GATE_COLORS)]
        ax.plot(positions, start, color=color, linewidth=1.4, drawstyle="steps-mid", label=_gate_text(args, g))
        ax.plot(positions, end, color=color, linewidth=1.4, drawstyle="steps-mid")
    if args.follow is not None:
        # It runs through the strongest echo, so a light halo keeps it visible there.
        halo = [_extra("matplotlib.patheffects").withStroke(linewidth=2.6, foreground="white")]
        ax.plot(positions, s["interface"], color="black", linewidth=1.0, linestyle=(0, (2, 2)), drawstyle="steps-mid",
                path_effects=halo, label=f"interface crossing ({args.follow * 100:g}% of full scale)")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    along = "x" if s["along"] == "line" else "y"
    ax.set_xlabel(f"{along} (mm)" if res > 0 else ("column" if s["along"] == "line" else "line"))
    ax.set_ylabel("time (ns)")
    which = f"line {s['line']}" if s["along"] == "line" else f"column {s['col']}"
    ax.set_title(f"{os.path.basename(args.path)}: B-scan along {which}")
    if s["windows"] or args.follow is not None:
        ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.14), frameon=False, fontsize="small")
    _save(fig, args.output, args.dpi)
    plt.close(fig)


def cmd_ascan(args: argparse.Namespace) -> None:
    import numpy as np

    plt = _pyplot()
    _require_file(args.path)
    s = _guard(args.path, lambda: isolation.run(_section, args, path=args.path))
    x, times = s["samples"][0], s["times"]
    fig, ax = plt.subplots(figsize=(8.0, 4.0))
    ax.plot(times, x, color="#1f3b73", linewidth=0.9)
    for g, (start, end) in enumerate(s["windows"]):
        color = GATE_COLORS[g % len(GATE_COLORS)]
        if np.isfinite(start[0]):
            ax.axvspan(start[0], end[0], color=color, alpha=0.18, linewidth=0, label=_gate_text(args, g))
        peak, value = s["peaks"][g][0], s["values"][g][0]
        if np.isfinite(peak):
            ax.plot([peak], [value], marker="v" if value >= 0 else "^", color=color, markeredgecolor="black",
                    markersize=8, linestyle="none", label=f"gate {g + 1}'s peak: {value:.0f} at {peak:.1f} ns")
    follow = _follow(args)
    level = follow * 127
    crossing = s["interface"][0]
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
    ax.set_title(f"{os.path.basename(args.path)}: A-scan at line {s['line']}, column {s['col']}")
    ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.14), ncol=2, frameon=False, fontsize="small")
    _save(fig, args.output, args.dpi)
    plt.close(fig)


def cmd_psd(args: argparse.Namespace) -> None:
    import numpy as np

    from .scan import open_scan

    plt = _pyplot()

    def compute():
        # Only the curves drawn come back from the child, not every signal's
        # spectrum; the file is read chunk by chunk, never held whole.
        scan = open_scan(args.path)
        if args.window:
            scan = scan.time_window(*args.window)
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
    window = f", {args.window[0]:g}-{args.window[1]:g} ns" if args.window else ""
    ax.set_title(f"{os.path.basename(args.path)}: Welch PSD, nperseg {args.nperseg}{window}")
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

    before = _temporaries(args.output)

    def remove_temporaries() -> None:
        for leftover in _temporaries(args.output) - before:
            try:
                os.unlink(leftover)
            except OSError:
                pass

    try:
        isolation.run(convert, path=args.inputs[0])
    except KeyboardInterrupt:
        # The child was stopped before it could remove its temporary output.
        remove_temporaries()
        raise
    except isolation.Damaged as e:
        # The child died before it could remove its temporary output.
        remove_temporaries()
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


def _checked(convert: Callable[[str], Any], accept: Callable[[Any], bool], what: str) -> Callable[[str], Any]:
    """An argparse type: ``convert(text)`` when the value is accepted, else the usage error 'not <what>'."""

    def parse(text: str) -> Any:
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not accept(value):
            raise argparse.ArgumentTypeError(f"not {what}: {text!r}")
        return value

    return parse


_seconds = _checked(float, lambda v: v > 0, "a positive number of seconds")
_positive = _checked(int, lambda v: v >= 1, "a positive integer")
_ratio = _checked(float, lambda v: 0.0 <= v <= 1.0, "a fraction of full scale between 0 and 1")
_speed = _checked(float, lambda v: 0 < v < math.inf, "a positive speed of sound in m/s")
_index = _checked(int, lambda v: v >= 0, "a grid index (0 or more)")
_dpi = _checked(float, lambda v: 10 <= v <= 2400, "a resolution between 10 and 2400 dpi")


def _add_gate_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--gate", nargs=2, type=_window, action="append", metavar=("T0", "T1"),
                   help="a gate from T0 to T1 ns: on the time axis, or after each A-scan's interface crossing "
                        "with --follow; given twice, the second gate is placed on the first gate's peak")
    p.add_argument("--follow", type=_ratio, metavar="RATIO",
                   help="the first gate follows the interface: where each A-scan first reaches RATIO of full scale")


def _add_picture_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--cmap", help="matplotlib colour map (default: diverging for signed values)")
    p.add_argument("--vmin", type=float, help="value at the bottom of the colour scale")
    p.add_argument("--vmax", type=float, help="value at the top of the colour scale")
    p.add_argument("--dpi", type=_dpi, default=120, help="resolution of the PNG (default 120)")


MAX_GATES = 2


def _check_gates(args: argparse.Namespace) -> None:
    parser = args.parser
    for t0, t1 in args.gate or []:
        if not t0 < t1:
            parser.error(f"--gate {t0:g} {t1:g}: a gate needs T0 < T1")
    if args.gate and len(args.gate) > MAX_GATES:
        parser.error(f"at most {MAX_GATES} gates: the first, and a second placed on its peak")


def _check_cmap(plt, args: argparse.Namespace) -> None:
    """A usage error for an unknown --cmap, before any file is read (needs matplotlib)."""
    if args.cmap and args.cmap not in plt.colormaps():
        args.parser.error(f"--cmap {args.cmap!r} is not a matplotlib colour map (for example viridis, RdBu_r, gray)")


def _check_cscan(args: argparse.Namespace) -> None:
    _check_gates(args)
    parser = args.parser
    if args.gate:
        for option, value in (("--mode", args.mode), ("--window", args.window)):
            if value is not None:
                parser.error(f"{option} does not combine with --gate (a gate is the time window of a map)")
        args.map = args.map or "amplitude"
        if args.map == "thickness" and (len(args.gate) != 2 or args.velocity is None):
            parser.error("--map thickness needs two gates (--gate T0 T1 twice) and --velocity V")
    else:
        for option, value in (("--map", args.map), ("--follow", args.follow), ("--velocity", args.velocity)):
            if value is not None:
                parser.error(f"{option} needs a gate: --gate T0 T1")
        args.mode = args.mode or "absmax"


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

    p = commands.add_parser("cscan", help="draw the C-scan image of a .h5vek file, or a gate map")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    p.add_argument("--mode", choices=("absmax", "max", "power"),
                   help="reduction of each whole A-scan (default absmax); not with --gate")
    p.add_argument("--window", nargs=2, type=_window, metavar=("T0", "T1"),
                   help="time window in ns, cut before the image is taken; not with --gate")
    p.add_argument("--map", choices=QUANTITIES,
                   help="quantity measured in the gate (default amplitude); needs --gate")
    _add_gate_options(p)
    p.add_argument("--threshold", type=_ratio, default=0.5, metavar="R",
                   help="level of the 'crossing' map, a fraction of full scale (default 0.5)")
    p.add_argument("--velocity", type=_speed, metavar="V", help="speed of sound in m/s, for --map thickness")
    _add_picture_options(p)
    p.add_argument("--labels", action="store_true", help="outline the labelled classes, with a legend of their names")
    p.set_defaults(run=cmd_cscan, check=_check_cscan, parser=p)

    p = commands.add_parser("bscan", help="draw a B-scan (time against position) of one grid line or column")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--line", type=_index, metavar="N", help="the A-scans of grid line N (along x)")
    where.add_argument("--col", type=_index, metavar="N", help="the A-scans of grid column N (along y)")
    _add_gate_options(p)
    _add_picture_options(p)
    p.set_defaults(run=cmd_bscan, check=_check_gates, parser=p)

    p = commands.add_parser("ascan", help="draw one A-scan with its time axis, gates and interface crossing")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    p.add_argument("--at", nargs=2, type=_index, required=True, metavar=("LINE", "COL"), help="grid position")
    _add_gate_options(p)
    p.add_argument("--dpi", type=_dpi, default=120, help="resolution of the PNG (default 120)")
    p.set_defaults(run=cmd_ascan, check=_check_gates, parser=p)

    p = commands.add_parser("psd", help="draw the mean power spectral density of a .h5vek file")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True, help="PNG file to write")
    p.add_argument("--nperseg", type=_positive, default=256, help="samples per segment (overlap: half of it)")
    p.add_argument("--window", nargs=2, type=_window, metavar=("T0", "T1"),
                   help="time window in ns, cut before the spectra are taken")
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
    if getattr(args, "check", None):
        args.check(args)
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
