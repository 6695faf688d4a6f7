"""``vekbase train``: a baseline classifier trained on labelled scans (or a
dataset file), with a progress bar, early stopping on the held-out side and a
report (per-class scores, confusion matrix as numbers and a PNG, class
balance, settings) beside the model file."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from .. import isolation
from ._common import (FILE_ERRORS, CommandError, add_timeout, checked, extra, nanoseconds, passive_torch_threads,
                      remove_temporaries, require_file, temporaries)
from ._pictures import ratio

_count = checked(int, lambda v: v >= 1, "a whole number of at least 1")
_natural = checked(int, lambda v: v >= 0, "a whole number of at least 0")
_share = checked(float, lambda v: 0 < v < 1, "a share between 0 and 1")
_positive = checked(float, lambda v: v > 0, "a positive number")

#: Gates of the feature inputs: the first, and each later one on the one before.
MAX_GATES = 4


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = commands.add_parser("train", help="train a defect classifier on labelled .h5vek files or a .h5vekd file")
    p.add_argument("inputs", nargs="+", metavar="DATASET", help="labelled .h5vek files, or one .h5vekd file")
    p.add_argument("-o", "--output", required=True, metavar="MODEL",
                   help="model file to write (safetensors weights, JSON configuration); the report goes beside it "
                        "as MODEL's name + .report.json and .confusion.png")
    p.add_argument("--kind", choices=("cnn", "features"), default="cnn",
                   help="a 1-D CNN over the A-scans (default), or a classifier of gate maps and spectral features")
    p.add_argument("--gate", nargs=2, type=nanoseconds, action="append", metavar=("T0", "T1"),
                   help="a gate whose amplitude, polarity and time of flight are features (for --kind cnn: extra "
                        "inputs): the first on the time axis or, with --follow, after each A-scan's interface "
                        f"crossing; each later one after the previous gate's peak (at most {MAX_GATES})")
    p.add_argument("--follow", type=ratio, metavar="RATIO",
                   help="the first gate follows the interface: where each A-scan first reaches RATIO of full scale")
    p.add_argument("--split", choices=("block", "scan"), default="block",
                   help="keep square blocks of neighbours (default) or whole scans on one side of the split "
                        "(a dataset file's stored split is used when it has one)")
    p.add_argument("--block-size", type=_count, default=8, metavar="N", help="side of the blocks (default 8)")
    p.add_argument("--test-size", type=_share, default=0.25, metavar="SHARE",
                   help="held-out share of the signals (default 0.25)")
    p.add_argument("--seed", type=_natural, default=0, help="seed of the split, the order and the weights")
    p.add_argument("--epochs", type=_count, default=40, help="at most this many epochs (default 40)")
    p.add_argument("--patience", type=_natural, default=6,
                   help="stop after this many epochs without a better held-out loss (default 6)")
    p.add_argument("--batch-size", type=_count, default=64)
    p.add_argument("--learning-rate", type=_positive, default=3e-3)
    p.add_argument("--threads", type=_count, default=1,
                   help="torch threads (default 1: the same model on any machine)")
    p.add_argument("--samplerate", type=_positive, metavar="MHZ",
                   help="sampling rate of a dataset file's signals (scan files record theirs)")
    p.add_argument("--name", help="the model's name (default: the kind and the first input's name)")
    p.add_argument("--allow-leakage", action="store_true",
                   help="train even when held-out signals equal training signals")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_timeout(p)
    return p


def check_options(args: argparse.Namespace) -> None:
    for t0, t1 in args.gate or []:
        if not t0 < t1:
            args.parser.error(f"--gate {t0:g} {t1:g}: a gate needs T0 < T1")
    if args.gate and len(args.gate) > MAX_GATES:
        args.parser.error(f"at most {MAX_GATES} gates")
    if args.follow is not None and not args.gate:
        args.parser.error("--follow needs a gate: --gate T0 T1")


def report_paths(model: str) -> tuple[str, str]:
    """Where the report of the model file `model` goes: JSON and PNG."""
    root = os.path.splitext(model)[0]
    return root + ".report.json", root + ".confusion.png"


def run(args: argparse.Namespace) -> None:
    extra("tqdm")
    extra("matplotlib")
    passive_torch_threads()  # before torch is first imported, here
    extra("torch", "torch")
    extra("safetensors", "torch")
    for path in args.inputs:
        require_file(path)
    outputs = [args.output, *report_paths(args.output)]
    before = {p: temporaries(p) for p in outputs}
    try:
        # Training takes as long as it takes: the files are read first, each in a
        # child with the time limit of reading it, and then trained on unlimited.
        isolation.require_undamaged(args.inputs, isolation.time_limit(args.inputs, args.timeout))
        text = isolation.run(_train, args, path=args.inputs[0])
    except BaseException as e:
        for p in outputs:
            remove_temporaries(p, before[p])
        if isinstance(e, isolation.Damaged):
            raise CommandError(e.path or args.inputs[0], isolation.DAMAGED) from e
        if isinstance(e, FILE_ERRORS) and not isinstance(e, KeyboardInterrupt):
            where = getattr(e, "filename", None) or args.inputs[0]
            raise CommandError(where, str(e) or type(e).__name__) from e
        raise
    print(text)


def _train(args: argparse.Namespace) -> str:
    """(In the child) train, write the model and its report; the report's text."""
    from tqdm import tqdm

    from ..models import FeatureSpec, train

    features = None
    if args.gate:
        first = "interface" if args.follow is not None else "tzero"
        gates = tuple((t0, t1, first if i == 0 else i - 1) for i, (t0, t1) in enumerate(args.gate))
        features = FeatureSpec(gates=gates, follow=0.2 if args.follow is None else args.follow)
    bar: Any = tqdm(total=args.epochs, desc="training", unit="epoch", file=sys.stderr, disable=args.quiet)

    def progress(epoch: int, epochs: int, metrics: dict[str, float]) -> None:
        bar.set_postfix(loss=f"{metrics['loss']:.4f}", acc=f"{metrics['accuracy']:.3f}",
                        held_loss=f"{metrics['held_out_loss']:.4f}", held_acc=f"{metrics['held_out_accuracy']:.3f}")
        bar.update(1)

    try:
        model, report = train(args.inputs if len(args.inputs) > 1 else args.inputs[0], kind=args.kind,
                              features=features, samplerate=args.samplerate, name=args.name, progress=progress,
                              split=args.split, test_size=args.test_size, block_size=args.block_size,
                              seed=args.seed, epochs=args.epochs, patience=args.patience,
                              batch_size=args.batch_size, learning_rate=args.learning_rate, threads=args.threads,
                              allow_leakage=args.allow_leakage)
    finally:
        bar.close()
    digest = model.save(args.output)
    json_path, png_path = report_paths(args.output)
    report.save(json_path)
    report.confusion_png(png_path)
    return (f"{report.text()}\nwrote {args.output} (model {model.name!r}, sha256 {digest[:16]}...), {json_path}, "
            f"{png_path}")
