"""``vekbase predict``: a trained model's class probabilities for every A-scan
of scan files, stored as each scan's prediction layer (beside it), with a
summary and, on request, a picture of the prediction map."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from .. import isolation
from ._common import (FILE_ERRORS, CommandError, add_timeout, checked, extra, passive_torch_threads, pyplot,
                      remove_temporaries, require_file, save, temporaries)
from ._pictures import add_dpi_option

_count = checked(int, lambda v: v >= 1, "a whole number of at least 1")

# Class colours of the prediction map: healthy grey-green, defects strong.
CLASS_COLORS = ("#9ecae1", "#d62728", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf")


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("predict", help="class probabilities of every A-scan by a trained model")
    p.add_argument("paths", nargs="+", metavar="FILE", help=".h5vek scan files")
    p.add_argument("--model", required=True, metavar="MODEL", help="model file (vekbase train)")
    p.add_argument("-o", "--output", metavar="LAYER",
                   help="where to write the prediction layer (one FILE only; default: beside the scan, "
                        "NAME.predictions.safetensors, where the viewer finds it)")
    p.add_argument("--png", metavar="PNG", help="draw the prediction map (one FILE only)")
    p.add_argument("--labels", action="store_true", help="outline the scan's labelled classes on the picture")
    p.add_argument("--threads", type=_count, help="torch threads (default: torch's)")
    add_dpi_option(p)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_timeout(p)
    return p


def check_options(args: argparse.Namespace) -> None:
    for option, value in (("--output", args.output), ("--png", args.png)):
        if value is not None and len(args.paths) > 1:
            args.parser.error(f"{option} takes one FILE (the layers of several go beside each)")
    if args.labels and not args.png:
        args.parser.error("--labels needs --png")


def run(args: argparse.Namespace) -> None:
    from ..predictions import layer_path

    passive_torch_threads()  # before torch is first imported, here
    extra("torch", "torch")
    extra("safetensors", "torch")
    extra("tqdm")
    plt = pyplot() if args.png else None
    require_file(args.model)
    for path in args.paths:
        require_file(path)
        target = args.output or layer_path(path)
        before = temporaries(target)
        try:
            summary, drawn = isolation.run(_predict, args, path, target, path=path,
                                           timeout=isolation.time_limit([path], args.timeout))
        except BaseException as e:
            remove_temporaries(target, before)
            if isinstance(e, isolation.Damaged):
                raise CommandError(e.path or path, isolation.DAMAGED) from e
            if isinstance(e, FILE_ERRORS):
                raise CommandError(getattr(e, "filename", None) or path, str(e) or type(e).__name__) from e
            raise
        print(summary, flush=True)
        if plt is not None:
            _draw(plt, args, path, drawn)


def _predict(args: argparse.Namespace, path: str, target: str) -> tuple[str, Any]:
    """(In the child) predict and store the layer; a summary line and what the picture needs."""
    import numpy as np
    from tqdm import tqdm

    from ..models import load_model, predict
    from ..scan import open_scan

    isolation.reading(args.model)
    model = load_model(args.model)
    isolation.reading(path)
    scan = open_scan(path)
    bars: list[Any] = []

    def progress(done: int, total: int) -> None:
        # Made at the first block: a scan the model refuses shows no bar.
        if not bars:
            bars.append(tqdm(total=total, desc=os.path.basename(path), unit="A-scan", file=sys.stderr,
                             disable=args.quiet))
        bars[0].update(done - bars[0].n)

    try:
        prediction = predict(scan, model, save=target, threads=args.threads, progress=progress)
    finally:
        for bar in bars:
            bar.close()
    predicted = prediction.predicted
    counts = np.bincount(predicted.ravel(), minlength=len(prediction.classes))
    rate = len(scan) * scan.scanlen / max(prediction.settings["seconds"], 1e-9) / 1e6
    summary = (f"{path}: {scan.nlines} x {scan.cols} A-scans by model {model.name!r}: "
               + ", ".join(f"{name} {int(c)}" for name, c in zip(prediction.classes, counts))
               + f"; mean confidence {float(prediction.confidence.mean()):.3f}; {rate:.0f} MB/s; wrote {target}")
    labels = None
    if args.labels:
        labels = scan.labels.values, scan.labels.names, scan.nlines, scan.cols
    return summary, (prediction.probabilities, prediction.classes, model.name, scan.header.resolution, labels)


def _draw(plt: Any, args: argparse.Namespace, path: str, drawn: Any) -> None:
    """The predicted class of each A-scan, paler the less sure the model is."""
    import numpy as np

    from .cscan import _draw_labels, _extent

    colors = extra("matplotlib.colors")
    patches = extra("matplotlib.patches")
    probabilities, classes, name, res, labels = drawn
    nlines, cols, k = probabilities.shape
    predicted = probabilities.argmax(2)
    confidence = probabilities.max(2)
    palette = np.array([colors.to_rgb(CLASS_COLORS[c % len(CLASS_COLORS)]) for c in range(k)])
    # Blended towards white by how unsure: a cell at 1/k (a guess) is white.
    sure = np.clip((confidence - 1.0 / k) / (1.0 - 1.0 / k), 0.0, 1.0)[:, :, None]
    image = palette[predicted] * sure + (1.0 - sure)
    fig, ax = plt.subplots(figsize=(6.4, 5.4))
    extent = _extent(res, nlines, cols)
    ax.imshow(image, extent=extent, interpolation="nearest", aspect="equal")
    ax.set_xlabel("x (mm)" if res > 0 else "column")
    ax.set_ylabel("y (mm)" if res > 0 else "line")
    handles = [patches.Patch(color=palette[c], label=f"{classes[c]} ({int((predicted == c).sum())})")
               for c in range(k)]
    if labels is not None:
        handles += _draw_labels(ax, labels, extent)
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0.0, -0.12), ncol=min(len(handles), 3),
              frameon=False, fontsize="small")
    ax.set_title(f"{os.path.basename(path)}: predicted by {name!r}\n(paler where the model is less sure)",
                 fontsize="small")
    save(fig, args.png, args.dpi)
    plt.close(fig)
