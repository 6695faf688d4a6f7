"""``vekbase cscan``: the C-scan image of a scan file (a reduction of each whole
A-scan, or of a time window), or one gate map, with the labelled classes
outlined on request."""

from __future__ import annotations

import argparse
import os
import sys

from .. import _vekbase as vb
from ..gates import QUANTITIES
from ..inspection.pictures import OUTLINE_COLORS, outline
from ..labels import Labels
from ..scan import SATURATED_SHARE
from ._common import (FILE_ERRORS, PROG, CommandError, MissingExtra, add_timeout, extra, guard, isolated, nanoseconds,
                      pyplot, require_file, save)
from ._pictures import (DIVERGING, NO_VALUE, PICTURES, add_gate_options, add_map_options, add_picture_options,
                        check_band, check_cmap, check_gates, check_gates_inside, follow_level, gate_text, gates_of)



def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("cscan", help="draw the C-scan image of a .h5vek file, or a gate map")
    p.add_argument("path", metavar="PATH")
    p.add_argument("-o", "--output", required=True,
                   help="the picture to draw (.png, .pdf, .svg), or the file of values to write (.tiff, .npy, "
                        ".npz, .csv, .nc)")
    p.add_argument("--mode", choices=("absmax", "max", "power"),
                   help="reduction of each whole A-scan (default absmax); not with --gate")
    p.add_argument("--window", nargs=2, type=nanoseconds, metavar=("T0", "T1"),
                   help="time window in ns, cut before the image is taken; not with --gate")
    p.add_argument("--map", choices=QUANTITIES,
                   help="quantity measured in the gate (default amplitude); needs --gate")
    add_gate_options(p)
    add_map_options(p)
    add_picture_options(p)
    p.add_argument("--labels", action="store_true", help="outline the labelled classes, with a legend of their names")
    p.add_argument("--rois", metavar="ROIS.json", help="draw the regions of interest of a regions file (mm)")
    add_timeout(p)
    return p


# The values themselves, as vekbase.exports writes them, and the extra each needs.
DATA = {".tiff": "tifffile", ".tif": "tifffile", ".npy": None, ".npz": None, ".csv": None, ".nc": "h5netcdf"}
EXTRAS = {"tifffile": "tiff", "h5netcdf": "netcdf"}


def _writes_data(args: argparse.Namespace) -> bool:
    return os.path.splitext(args.output)[1].lower() in DATA


def check_options(args: argparse.Namespace) -> None:
    check_gates(args)
    check_band(args)
    parser = args.parser
    ext = os.path.splitext(args.output)[1].lower()
    if ext not in PICTURES and ext not in DATA:
        parser.error(f"-o {args.output}: draw a picture (-o .png, .pdf or .svg) or write the values "
                     f"(-o .tiff, .npy, .npz, .csv or .nc)")
    if ext in DATA:
        for option, value in (("--cmap", args.cmap), ("--vmin", args.vmin), ("--vmax", args.vmax),
                              ("--labels", args.labels or None), ("--rois", args.rois)):
            if value is not None:
                parser.error(f"{option} styles a picture; -o {args.output} writes the values")
    if args.gate:
        for option, value in (("--mode", args.mode), ("--window", args.window)):
            if value is not None:
                parser.error(f"{option} does not combine with --gate (a gate is the time window of a map)")
        args.map = args.map or "amplitude"
        if args.map == "thickness" and (len(args.gate) != 2 or args.velocity is None):
            parser.error("--map thickness needs two gates (--gate T0 T1 twice) and --velocity V")
        if args.map == "band_energy" and args.band is None:
            parser.error("--map band_energy needs --band LOW HIGH (MHz)")
    else:
        for option, value in (("--map", args.map), ("--follow", args.follow), ("--velocity", args.velocity),
                              ("--band", args.band), ("--nfft", args.nfft)):
            if value is not None:
                parser.error(f"{option} needs a gate: --gate T0 T1")
        args.mode = args.mode or "absmax"


COLORBAR_LABELS = {
    "absmax": "peak amplitude |x| (counts)",
    "max": "maximum sample (counts)",
    "power": "energy: sum of x\u00b2 (counts\u00b2)",
}

def run(args: argparse.Namespace) -> None:
    import numpy as np

    data = _writes_data(args)
    if data:
        needed = DATA[os.path.splitext(args.output)[1].lower()]
        if needed:
            try:
                extra(needed)
            except MissingExtra as e:
                raise MissingExtra(needed, EXTRAS[needed]) from e
    else:
        plt = pyplot()
        check_cmap(plt, args)

    def compute():
        from ..scan import open_scan

        # Chunk by chunk from the file (and only the window's samples kept):
        # memory is the image plus a few chunks, whatever the file's size.
        scan = open_scan(args.path)
        image = scan.image(args.mode, tuple(args.window) if args.window else None)
        return scan.header.resolution, scan.cols, scan.nlines, image

    require_file(args.path)
    regions = _regions(args.rois) if args.rois else []
    given = [option for option, value in (("--vmin", args.vmin), ("--vmax", args.vmax)) if value is not None]
    if args.gate and args.map == "polarity" and given:
        print(f"{PROG}: note: {' and '.join(given)} ignored: a polarity map has three fixed colours, "
              f"-1 (inverted), 0 (silent) and +1", file=sys.stderr)
    if args.gate:
        res, cols, nlines, image = isolated(args, args.path, _gated_image, args)
    else:
        res, cols, nlines, image = isolated(args, args.path, compute)
    # Label regions are drawn from the file's labels too.
    wanted = args.labels or any(r.kind == "label" for r in regions)
    labels = isolated(args, args.path, _file_labels, args.path) if wanted else None
    if not args.gate and not data:
        _note_saturation(args, image)
    elif image.dtype.kind == "f" and image.size and np.isnan(image).all():
        print(f"{PROG}: note: {args.path}: no A-scan has a value in this gate (it lies outside the signals, "
              f"no A-scan reaches the follow level, or the gate it is placed on is empty)", file=sys.stderr)
    if data:
        _save_values(args, res, image)
    else:
        if regions and not res > 0:
            raise CommandError(args.path, f"the regions of {args.rois} are in mm, and the file's header gives no "
                                          "resolution (um per grid step)")
        _draw_cscan(plt, args, res, image, labels, regions)


def _regions(path: str) -> list:
    from ..inspection import load_regions

    try:
        return load_regions(path)
    except FILE_ERRORS as e:
        raise CommandError(path, str(e)) from e


def _save_values(args: argparse.Namespace, res: float, image) -> None:
    """The map or image itself, named for what it holds, with its units and window."""
    from ..exports import save_map
    from ..gates import UNITS

    if args.gate:
        name = args.map
        attrs = {"quantity": args.map, "units": UNITS[args.map],
                 "gate_windows": [gate_text(args, i) for i in range(len(args.gate))]}
    else:
        name = args.mode
        attrs = {"quantity": args.mode, "units": "counts²" if args.mode == "power" else "counts",
                 "description": COLORBAR_LABELS[args.mode]}
        if args.window:
            attrs["window_ns"] = [float(args.window[0]), float(args.window[1])]
    guard(args.output, lambda: save_map(args.output, image, resolution=res, name=name, attrs=attrs))


def _gated_image(args: argparse.Namespace):
    """(In the reading child) the one map the command draws, with the grid it
    lies on: the data gate's quantity (the last gate), or the thickness
    between the two gates."""
    from ..scan import open_scan

    scan = open_scan(args.path)
    check_gates_inside(scan, args)
    gates = gates_of(args)
    request = ("thickness", 0, 1) if args.map == "thickness" else (args.map, len(gates) - 1)
    maps = scan.gate_maps(gates, [request], follow=follow_level(args), threshold=args.threshold,
                          velocity=args.velocity, band=tuple(args.band) if args.band else None, nfft=args.nfft)
    return scan.header.resolution, scan.cols, scan.nlines, maps[request]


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
              f"mostly the clipped surface echo; gate below it, for example --map amplitude --follow "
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
        "peak_frequency": "peak frequency of the gated echo (MHz)",
        "centroid_frequency": "centroid frequency of the gated echo (MHz)",
        "band_energy": (f"energy of the gated echo in {args.band[0]:g}-{args.band[1]:g} MHz (counts\u00b2)"
                        if args.band else ""),
    }[quantity]


SEQUENTIAL = {"absmax": "inferno", "max": "inferno", "power": "inferno", "amplitude": "inferno", "tof": "viridis",
              "crossing": "viridis", "thickness": "cividis", "peak_frequency": "plasma",
              "centroid_frequency": "plasma", "band_energy": "inferno"}


def _extent(res: float, nlines: int, cols: int) -> tuple[float, float, float, float]:
    """Image edges in mm when the grid step is known, else in grid steps around pixel centres."""
    if res > 0:
        return (0.0, cols * res / 1000.0, nlines * res / 1000.0, 0.0)
    return (-0.5, cols - 0.5, nlines - 0.5, -0.5)


def _draw_cscan(plt, args: argparse.Namespace, res: float, image, labels, regions=()) -> None:
    import numpy as np

    colors = extra("matplotlib.colors")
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
        handles.append(extra("matplotlib.patches").Patch(color=NO_VALUE, label=f"no value ({undefined} A-scans)"))
    if labels is not None and args.labels:
        handles += _draw_labels(ax, labels, extent)
    if regions:
        from ..inspection import Grid
        from ..inspection.pictures import draw_regions

        values, names = labels[:2] if labels is not None else (None, [])
        handles += draw_regions(ax, regions, Grid(nlines, cols, res / 1000.0),
                                None if values is None else Labels(values, names))
    if handles:
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0.0, -0.12), ncol=min(len(handles), 3),
                  frameon=False, fontsize="small")
    name = os.path.basename(args.path)
    if args.gate:
        gates = "\n".join(gate_text(args, i) for i in range(len(args.gate)))
        ax.set_title(f"{name}: {quantity} map\n{gates}", fontsize="small")
    else:
        window = f", {args.window[0]:g}-{args.window[1]:g} ns" if args.window else ""
        ax.set_title(f"{name}: C-scan '{args.mode}'{window}")
    save(fig, args.output, args.dpi)
    plt.close(fig)


def _draw_labels(ax, labels, extent) -> list:
    """Outlines of every labelled class but 'healthy', and their legend entries."""
    import numpy as np

    collections = extra("matplotlib.collections")
    effects = extra("matplotlib.patheffects")
    lines = extra("matplotlib.lines")
    values, names, nlines, cols = labels
    grid = np.asarray(values).reshape(nlines, cols)
    handles = []
    classes = [int(v) for v in np.unique(grid) if v > 0]
    for k, value in enumerate(classes):
        color = OUTLINE_COLORS[k % len(OUTLINE_COLORS)]
        name = names[value] if value < len(names) else f"label{value}"
        halo = [effects.withStroke(linewidth=2.6, foreground="black")]
        ax.add_collection(collections.LineCollection(outline(grid == value, extent), colors=color, linewidths=1.2,
                                                     path_effects=halo))
        count = int((grid == value).sum())
        handles.append(lines.Line2D([], [], color=color, linewidth=1.6, path_effects=halo,
                                    label=f"{name} ({count} A-scans)"))
    if not classes:
        said = "every A-scan unlabeled" if (grid < 0).all() else "no class besides healthy"
        handles.append(lines.Line2D([], [], color="none", label=f"labels: {said}"))
    return handles
