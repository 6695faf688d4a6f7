"""Training a baseline: the project's split (neighbours or whole scans kept
apart, checked for leakage), epochs read through the training reader, early
stopping on the held-out side, and the report of how well it did there.

The same seed and thread count give the same model: the split and the order
of the batches are drawn from the seed, torch's generator is seeded, its
deterministic algorithms are asked for and its threads set (one by default,
so the result does not depend on the machine's core count; a float sum split
among more threads is added up in another order).  Under
``torch.distributed`` the network is wrapped for data-parallel training and
each rank reads its share of every epoch (see :mod:`vekbase.torch`).
"""

from __future__ import annotations

import contextlib
import copy
import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Literal

import numpy as np
import numpy.typing as npt
import torch
import torch.nn.functional as F

from .. import __version__
from .._errors import fspath
from ..dataset import Dataset
from ..training import Source, TrainingSet
from .features import FeatureSpec
from .files import KINDS, Model, build_network
from .report import Report, class_balance, scores

__all__ = ["train", "TrainingSettings", "LeakageError"]

Kind = Literal["cnn", "features"]
#: Rows whose features are measured at once.
_FEATURE_ROWS = 4096
#: Rows of the held-out side predicted at once.
_EVAL_ROWS = 2048


class LeakageError(ValueError):
    """Held-out signals equal to training signals: the held-out scores would flatter the model."""


@dataclass
class TrainingSettings:
    """How a model is trained (recorded in the model file and the report)."""

    kind: Kind = "cnn"
    split: Literal["block", "scan"] = "block"
    test_size: float = 0.25
    block_size: int = 8
    seed: int = 0
    epochs: int = 40
    patience: int = 6
    batch_size: int = 64
    learning_rate: float = 3e-3
    width: int = 4
    hidden: int = 32
    threads: int = 1
    allow_leakage: bool = False
    features: dict[str, Any] | None = field(default=None)

    def __post_init__(self) -> None:
        if self.kind not in KINDS:
            raise ValueError(f"kind is one of {', '.join(KINDS)}, not {self.kind!r}")
        if self.split not in ("block", "scan"):
            raise ValueError(f"split is 'block' or 'scan' (neighbours or whole scans kept apart), not {self.split!r}")
        for name in ("epochs", "batch_size", "threads", "block_size", "width", "hidden"):
            if int(getattr(self, name)) < 1:
                raise ValueError(f"{name} must be at least 1, not {getattr(self, name)}")
        if self.patience < 0:
            raise ValueError(f"patience must be 0 or more, not {self.patience}")


@contextlib.contextmanager
def _torch_settings(seed: int, threads: int) -> Iterator[None]:
    """Torch seeded, deterministic and on `threads` threads; as it was after."""
    before = (torch.get_num_threads(), torch.are_deterministic_algorithms_enabled(), torch.get_rng_state())
    torch.manual_seed(seed)
    torch.use_deterministic_algorithms(True)
    torch.set_num_threads(threads)
    try:
        yield
    finally:
        torch.set_num_threads(before[0])
        torch.use_deterministic_algorithms(before[1])
        torch.set_rng_state(before[2])


def _sampling(rows: TrainingSet, samplerate: float | None, tzero: int | None) -> tuple[float, int]:
    """The sampling rate and time origin of the set's A-scans."""
    from .._vekbase import VEKScan

    if rows.paths[0].lower().endswith(".h5vek"):
        header = VEKScan(rows.paths[0], mmap=True).header  # the pooling checks made the files agree
        if samplerate is not None and not np.isclose(samplerate, header.samplerate):
            raise ValueError(f"samplerate {samplerate:g} MHz given for {rows.paths[0]}, which is sampled at "
                             f"{header.samplerate:g} MHz")
        return float(header.samplerate), int(header.tzero)
    if samplerate is None or not samplerate > 0:
        raise ValueError(f"{rows.paths[0]}: a dataset file does not record its sampling rate; give it "
                         "(samplerate in MHz)")
    return float(samplerate), int(tzero or 0)


def _split(rows: TrainingSet, s: TrainingSettings) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], str, str]:
    """Training and held-out rows (labelled ones only) and the split's description."""
    paths = rows.paths
    if paths[0].lower().endswith(".h5vek"):
        pooled = Dataset.from_scans(paths)
        stored = None
    else:
        pooled = Dataset.load(paths[0]) if len(paths) == 1 else None
        stored = rows.split
        if pooled is None:
            raise ValueError("training reads scan files or one dataset file (a sharded dataset has no grid to "
                             "split by)")
    if stored is not None and stored[1].size:
        pooled.train_indices, pooled.test_indices = stored
        how = "the dataset file's stored split"
    else:
        pooled.split(s.test_size, by=s.split, seed=s.seed, block_size=s.block_size)
        how = f"by {s.split}" + (f" ({s.block_size} x {s.block_size} grid points)" if s.split == "block" else "")
    leakage = pooled.check_leakage()
    if leakage and not s.allow_leakage:
        raise LeakageError(f"{leakage!r}: the held-out scores would count remembered signals; remove the "
                           "duplicates, or allow the leakage")
    train, test = pooled.train_indices, pooled.test_indices
    del pooled
    labelled = rows.labels >= 0
    train, test = train[labelled[train]], test[labelled[test]]
    for side, r in (("training", train), ("held-out", test)):
        if not r.size:
            raise ValueError(f"the {side} side of the split ({how}) holds no labelled signal; label more, or "
                             "split otherwise")
    return train, test, how, repr(leakage)


def _features(rows: TrainingSet, spec: FeatureSpec, wanted: npt.NDArray[np.int64], samplerate: float,
              tzero: int) -> npt.NDArray[np.float32]:
    """Features of the rows `wanted` (ascending), in that order."""
    out = np.empty((wanted.size, spec.size), np.float32)
    at = 0
    for batch in rows.batches(_FEATURE_ROWS, rows=wanted):
        out[at:at + len(batch.rows)] = spec.compute(batch.X, samplerate, tzero)
        at += len(batch.rows)
    return out


class _Inputs:
    """Batches of (samples, features, labels) for a set of rows."""

    def __init__(self, rows: TrainingSet, model: Model, features: npt.NDArray[np.float32] | None,
                 feature_rows: npt.NDArray[np.int64]) -> None:
        self.rows, self.model = rows, model
        self.features, self.feature_rows = features, feature_rows
        self.labels = torch.from_numpy(rows.labels.astype(np.int64))

    def extra(self, rows: npt.NDArray[np.int64]) -> torch.Tensor | None:
        if self.features is None:
            return None
        return torch.from_numpy(self.features[np.searchsorted(self.feature_rows, rows)])

    def epoch(self, train: npt.NDArray[np.int64], s: TrainingSettings, epoch: int
              ) -> Iterator[tuple[torch.Tensor | None, torch.Tensor | None, torch.Tensor]]:
        if self.model.kind == "features":  # the features are at hand: no samples need reading
            distributed = torch.distributed.is_available() and torch.distributed.is_initialized()
            share = (torch.distributed.get_rank(), torch.distributed.get_world_size()) if distributed else (0, 1)
            for r in self.rows.batch_rows(s.batch_size, True, s.seed, epoch=epoch, rows=train, share=share):
                rows = np.asarray(r, np.int64)
                yield None, self.extra(rows), self.labels[rows]
            return
        from ..torch import ChunkedBatches

        batches = ChunkedBatches(self.rows, s.batch_size, shuffle=True, seed=s.seed, rows=train, with_rows=True)
        batches.set_epoch(epoch)
        for x, y, r in batches:
            yield x, self.extra(r.numpy()), y

    def logits(self, network: torch.nn.Module, rows: npt.NDArray[np.int64]) -> torch.Tensor:
        """Logits of `rows` (ascending), in that order, without gradients."""
        out = []
        with torch.no_grad():
            if self.model.kind == "features":
                for a in range(0, rows.size, _EVAL_ROWS):
                    out.append(network(None, self.extra(rows[a:a + _EVAL_ROWS])))
            else:
                for batch in self.rows.batches(_EVAL_ROWS, rows=rows):
                    out.append(network(torch.from_numpy(batch.X), self.extra(batch.rows)))
        return torch.cat(out) if out else torch.empty(0, len(self.model.classes))


Progress = Callable[[int, int, dict[str, float]], None]


def train(source: Source | TrainingSet, *, kind: Kind = "cnn", features: FeatureSpec | None = None,
          samplerate: float | None = None, tzero: int | None = None, name: str | None = None,
          progress: Progress | None = None, **settings: Any) -> tuple[Model, Report]:
    """Train a baseline on the labelled signals of ``source`` and report how
    it does on the held-out side.

    Parameters
    ----------
    source : str or os.PathLike, a sequence of them, or TrainingSet
        Scan files (.h5vek) or one dataset file (.h5vekd; its stored split is
        used when it has one), as :class:`~vekbase.training.TrainingSet` reads
        them.  Unlabeled signals are left out.
    kind : {'cnn', 'features'}
        The 1-D CNN over the A-scans (with ``features`` as extra inputs, when
        given), or the feature baseline (a small classifier of ``features``,
        by default the spectral ones).
    features : FeatureSpec, optional
        Gate-map quantities and spectral features measured in each A-scan.
    samplerate, tzero : optional
        MHz and ns; a dataset file does not record them (scan files do).
    name : str, optional
        The model's name (default: the kind and the source's first file).
    progress : callable, optional
        ``progress(epoch, epochs, metrics)`` after every epoch: training loss
        and accuracy, held-out loss and accuracy.
    **settings
        Fields of :class:`TrainingSettings`: ``split`` ('block' or 'scan'),
        ``test_size``, ``block_size``, ``seed``, ``epochs``, ``patience``
        (epochs without a better held-out loss before stopping),
        ``batch_size``, ``learning_rate``, ``width``, ``hidden``,
        ``threads``, ``allow_leakage``.

    Returns
    -------
    (Model, Report)
        The model as it was at its best held-out loss, and its report.

    Raises
    ------
    LeakageError
        Held-out signals equal to training ones (unless ``allow_leakage``).
    ValueError
        An unsupervised source, a side of the split without labelled
        signals, a dataset file without ``samplerate``, features that need
        int8 A-scans on a preprocessed dataset.
    """
    s = TrainingSettings(kind=kind, **settings)
    if kind == "features" and features is None:
        features = FeatureSpec()
    s.features = None if features is None else features.to_dict()
    rows = source if isinstance(source, TrainingSet) else TrainingSet(source)
    if rows.unsupervised or not rows.label_names:
        raise ValueError(f"{rows.paths[0]}: training needs labelled signals, and the set is unsupervised")
    fs, t0 = _sampling(rows, samplerate, tzero)
    started = time.perf_counter()
    train_rows, held, how, leakage = _split(rows, s)
    classes = rows.label_names
    config: dict[str, Any] = {
        "name": name or f"{kind}-{os.path.splitext(os.path.basename(rows.paths[0]))[0]}",
        "architecture": {"kind": kind, "width": s.width, "hidden": s.hidden,
                         "extra": 0 if features is None else features.size},
        "classes": classes, "input_length": rows.shape[1], "samplerate": fs, "tzero": t0,
        "preprocessing": {"scale": "int8 / 128" if kind == "cnn" else None,
                          "features": None if features is None else features.to_dict()},
        "vekbase": __version__,
    }
    needed = np.union1d(train_rows, held)
    with _torch_settings(s.seed, s.threads):
        network = build_network(config)
        model = Model(network, config)
        measured = None if features is None else _features(rows, features, needed, fs, t0)
        inputs = _Inputs(rows, model, measured, needed)
        if measured is not None:
            standardize = getattr(network, "extra")
            standardize.fit(torch.from_numpy(measured[np.searchsorted(needed, train_rows)]))
        history, best_epoch = _fit(network, inputs, train_rows, held, s, progress)
        logits = inputs.logits(network.eval(), held)
    seconds = time.perf_counter() - started
    truth = rows.labels[held].astype(np.int64)
    predicted = logits.argmax(1).numpy() if len(held) else np.empty(0, np.int64)
    metrics = scores(truth, predicted, len(classes))
    settings_record = {k: v for k, v in vars(s).items()}
    settings_record.update(source=[fspath(p) for p in rows.paths], split_how=how, samplerate=fs, tzero=t0)
    report = Report(classes=classes, confusion=metrics["confusion"], precision=metrics["precision"],
                    recall=metrics["recall"], f1=metrics["f1"], accuracy=metrics["accuracy"],
                    balance=class_balance(rows.labels, train_rows, held, classes), settings=settings_record,
                    history=history, best_epoch=best_epoch, seconds=seconds, leakage=leakage,
                    train_rows=int(train_rows.size), held_out_rows=int(held.size))
    config["training"] = settings_record | {"best_epoch": best_epoch, "seconds": round(seconds, 3)}
    config["metrics"] = {"accuracy": report.accuracy,
                         "f1": dict(zip(classes, report.f1))}
    return model, report


def _class_weights(labels: npt.NDArray[np.int8], classes: int) -> torch.Tensor:
    """Inverse class frequencies of the training side (balanced), 0 for an absent class."""
    counts = np.bincount(labels.astype(np.int64), minlength=classes).astype(np.float64)
    present = counts > 0
    weights = np.zeros(classes)
    weights[present] = counts.sum() / (present.sum() * counts[present])
    return torch.tensor(weights, dtype=torch.float32)


def _fit(network: torch.nn.Module, inputs: _Inputs, train_rows: npt.NDArray[np.int64], held: npt.NDArray[np.int64],
         s: TrainingSettings, progress: Progress | None) -> tuple[list[dict[str, float]], int]:
    weights = _class_weights(inputs.rows.labels[train_rows], len(inputs.model.classes))
    distributed = torch.distributed.is_available() and torch.distributed.is_initialized()
    trained: torch.nn.Module = network
    if distributed:
        from torch.nn.parallel import DistributedDataParallel

        trained = DistributedDataParallel(network)
    optimizer = torch.optim.Adam(network.parameters(), lr=s.learning_rate)
    held_y = inputs.labels[held]
    best = (float("inf"), 0, copy.deepcopy(network.state_dict()))
    history: list[dict[str, float]] = []
    for epoch in range(s.epochs):
        trained.train()
        total, correct, loss_sum = 0, 0, 0.0
        with _joined(trained, distributed):
            for x, extra, y in inputs.epoch(train_rows, s, epoch):
                optimizer.zero_grad(set_to_none=True)
                logits = trained(x, extra)
                loss = F.cross_entropy(logits, y, weight=weights)
                loss.backward()
                optimizer.step()
                loss_sum += loss.item() * len(y)
                total += len(y)
                correct += int((logits.argmax(1) == y).sum())
        network.eval()
        held_logits = inputs.logits(network, held)
        held_loss = float(F.cross_entropy(held_logits, held_y, weight=weights))
        record = {"epoch": epoch + 1, "loss": loss_sum / max(total, 1), "accuracy": correct / max(total, 1),
                  "held_out_loss": held_loss,
                  "held_out_accuracy": float((held_logits.argmax(1) == held_y).float().mean())}
        history.append(record)
        if progress is not None:
            progress(epoch + 1, s.epochs, record)
        if held_loss < best[0]:
            best = (held_loss, epoch + 1, copy.deepcopy(network.state_dict()))
        elif epoch + 1 - best[1] >= s.patience:
            break
    network.load_state_dict(best[2])
    return history, best[1]


def _joined(trained: torch.nn.Module, distributed: bool) -> contextlib.AbstractContextManager[Any]:
    """Ranks with fewer batches this epoch wait for the others (their shares differ by up to a buffer)."""
    if not distributed:
        return contextlib.nullcontext()
    from torch.distributed.algorithms.join import Join

    return Join([trained])  # type: ignore[list-item]

