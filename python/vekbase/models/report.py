"""How a model did on the held-out side: per-class precision, recall and F1,
the confusion matrix (numbers and a picture), the class balance of both sides
and the settings it was trained with."""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .._errors import StrPath, fspath
from .._replace import replacing

__all__ = ["Report", "scores", "class_balance"]


def scores(truth: npt.NDArray[np.int64], predicted: npt.NDArray[np.int64], classes: int) -> dict[str, Any]:
    """Confusion matrix (rows: true class, columns: predicted) and per-class
    precision, recall and F1 (0 where undefined), and the accuracy."""
    confusion = np.zeros((classes, classes), np.int64)
    np.add.at(confusion, (truth, predicted), 1)
    hits = np.diag(confusion).astype(np.float64)
    said, true = confusion.sum(0), confusion.sum(1)
    precision = np.divide(hits, said, out=np.zeros(classes), where=said > 0)
    recall = np.divide(hits, true, out=np.zeros(classes), where=true > 0)
    both = precision + recall
    f1 = np.divide(2 * precision * recall, both, out=np.zeros(classes), where=both > 0)
    return {"confusion": confusion.tolist(), "precision": precision.tolist(), "recall": recall.tolist(),
            "f1": f1.tolist(), "accuracy": float(hits.sum() / max(len(truth), 1))}


def class_balance(labels: npt.NDArray[np.int8], train: npt.NDArray[np.int64], held: npt.NDArray[np.int64],
                  classes: list[str]) -> dict[str, dict[str, int]]:
    """Signals per class on each side, and unlabeled ones left out."""
    def counts(rows: npt.NDArray[np.int64]) -> dict[str, int]:
        c = np.bincount(labels[rows].astype(np.int64), minlength=len(classes))
        return {name: int(c[k]) for k, name in enumerate(classes)}

    return {"training": counts(train), "held-out": counts(held), "unlabeled": {"all": int((labels < 0).sum())}}


@dataclass
class Report:
    """The held-out scores of a trained model, with what it was trained on and how."""

    classes: list[str]
    confusion: list[list[int]]
    precision: list[float]
    recall: list[float]
    f1: list[float]
    accuracy: float
    balance: dict[str, dict[str, int]]
    settings: dict[str, Any]
    history: list[dict[str, float]] = field(default_factory=list)
    best_epoch: int = 0
    seconds: float = 0.0
    leakage: str = ""
    train_rows: int = 0
    held_out_rows: int = 0

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)

    def save(self, path: StrPath) -> str:
        """Write the report as JSON (replacing an older one once complete)."""
        target = fspath(path)
        with replacing(target) as temporary, open(temporary, "w", encoding="utf-8") as f:
            json.dump(self.to_dict(), f, indent=1)
        return target

    def text(self) -> str:
        """The report as a table, for a terminal."""
        width = max(12, *(len(c) for c in self.classes))
        lines = [f"held-out: {self.held_out_rows} signals, accuracy {self.accuracy:.4f}; trained on "
                 f"{self.train_rows} signals in {self.seconds:.1f} s (best epoch {self.best_epoch} of "
                 f"{len(self.history)}); split {self.settings.get('split_how', '')}; {self.leakage}",
                 f"{'class':<{width}} {'precision':>9} {'recall':>9} {'f1':>9} {'training':>9} {'held-out':>9}"]
        for k, name in enumerate(self.classes):
            lines.append(f"{name:<{width}} {self.precision[k]:9.4f} {self.recall[k]:9.4f} {self.f1[k]:9.4f} "
                         f"{self.balance['training'][name]:9d} {self.balance['held-out'][name]:9d}")
        lines.append("confusion matrix (rows: true class, columns: predicted):")
        lines.append(" " * width + "".join(f" {name[:9]:>9}" for name in self.classes))
        for name, row in zip(self.classes, self.confusion):
            lines.append(f"{name:<{width}}" + "".join(f" {v:9d}" for v in row))
        shown = {k: v for k, v in self.settings.items() if k not in ("source", "split_how", "features")}
        lines.append("settings: " + ", ".join(f"{k} {v}" for k, v in shown.items()))
        return "\n".join(lines)

    def confusion_png(self, path: StrPath, dpi: float = 120) -> str:
        """Draw the confusion matrix (counts, shaded by each true class's share) into a PNG."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        counts = np.array(self.confusion, np.float64)
        share = counts / np.maximum(counts.sum(1, keepdims=True), 1)
        n = len(self.classes)
        fig, ax = plt.subplots(figsize=(1.4 * n + 2.2, 1.2 * n + 1.6))
        ax.imshow(share, cmap="Blues", vmin=0, vmax=1)
        for i in range(n):
            for j in range(n):
                ax.text(j, i, f"{int(counts[i, j])}", ha="center", va="center",
                        color="white" if share[i, j] > 0.5 else "black")
        ax.set_xticks(range(n), self.classes, rotation=30, ha="right")
        ax.set_yticks(range(n), self.classes)
        ax.set_xlabel("predicted class")
        ax.set_ylabel("true class")
        ax.set_title(f"held-out: {self.held_out_rows} signals, accuracy {self.accuracy:.3f}")
        target = fspath(path)
        with replacing(target) as temporary:
            fig.savefig(temporary, dpi=dpi, bbox_inches="tight", format="png")
        plt.close(fig)
        return target
