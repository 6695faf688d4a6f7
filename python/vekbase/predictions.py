"""A model's predictions for a scan: class probabilities of every A-scan, kept
in a file beside the scan (the prediction layer).

A scan ``part.h5vek`` has its layer in ``part.predictions.safetensors``: one
float32 tensor ``probabilities`` of shape (nlines, cols, classes) and, as the
file's metadata, the class names, the model's name and SHA-256, and the scan's
grid and header hash.  The layer lives beside the scan rather than inside it:
writing it never rewrites the samples (a gigabyte scan gains a few megabytes in
a moment), and saving labels into the scan, which rewrites the file, keeps it.
The viewer finds it there.  It is written through a temporary and a rename, and
read with safetensors and JSON alone: no code runs when it is opened.

Reading and writing need ``safetensors`` (the ``torch`` extra); :mod:`vekbase.models`
makes predictions.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import StrPath, fspath, readable
from ._replace import replacing

__all__ = ["Prediction", "layer_path", "load_prediction", "FORMAT"]

#: The ``format`` entry of a prediction layer's metadata.
FORMAT = "vekbase-predictions"
_VERSION = 1
_SUFFIX = ".predictions.safetensors"


def layer_path(scan_path: StrPath) -> str:
    """Where the prediction layer of the scan file ``scan_path`` lies."""
    root, _ = os.path.splitext(fspath(scan_path))
    return root + _SUFFIX


@dataclass(frozen=True, eq=False)
class Prediction:
    """Class probabilities of every A-scan of a scan, from one model."""

    probabilities: npt.NDArray[np.float32]
    """(nlines, cols, classes) float32, each cell's probabilities summing to 1."""
    classes: list[str]
    """The class name of each probability, by index (the model's classes)."""
    model_name: str
    model_sha256: str
    """SHA-256 of the model file the probabilities came from."""
    header_hash: int = 0
    """:meth:`vekbase.Header.stable_hash` of the scan predicted (0: unknown)."""
    settings: dict[str, Any] = field(default_factory=dict)
    """What else the predicting call recorded (batch size, threads, timing)."""

    def __post_init__(self) -> None:
        p = self.probabilities
        if p.ndim != 3 or p.dtype != np.float32 or p.shape[2] != len(self.classes):
            raise ValueError(f"probabilities must be float32 (nlines, cols, {len(self.classes)}), "
                             f"not {p.dtype} {p.shape}")

    @property
    def shape(self) -> tuple[int, int]:
        """The grid, ``(nlines, cols)``."""
        return int(self.probabilities.shape[0]), int(self.probabilities.shape[1])

    @property
    def predicted(self) -> npt.NDArray[np.int8]:
        """The most probable class of each A-scan, an int8 map of the grid."""
        return np.argmax(self.probabilities, axis=2).astype(np.int8)

    @property
    def confidence(self) -> npt.NDArray[np.float32]:
        """The probability of each A-scan's predicted class, a float32 map of the grid."""
        return self.probabilities.max(axis=2)

    def probability(self, name: str) -> npt.NDArray[np.float32]:
        """The probability of the class ``name`` (case-insensitive) in each A-scan, a map of the grid."""
        return self.probabilities[:, :, self.class_index(name)]

    def class_index(self, name: str) -> int:
        wanted = name.lower()
        for k, n in enumerate(self.classes):
            if n.lower() == wanted:
                return k
        raise KeyError(f"no class {name!r} among the predicted classes {self.classes}")

    def save(self, path: StrPath) -> str:
        """Write the layer to ``path`` (see :func:`layer_path`), replacing an
        older one only once the new one is complete; returns the path."""
        from safetensors.numpy import save_file

        target = fspath(path)
        metadata = {"format": FORMAT, "version": str(_VERSION), "classes": json.dumps(self.classes),
                    "model_name": self.model_name, "model_sha256": self.model_sha256,
                    "header_hash": str(int(self.header_hash)), "settings": json.dumps(self.settings)}
        with replacing(target) as temporary:
            save_file({"probabilities": np.ascontiguousarray(self.probabilities)}, temporary, metadata=metadata)
        return target

    def __repr__(self) -> str:
        nlines, cols = self.shape
        return (f"<Prediction {nlines} x {cols} of {len(self.classes)} classes {self.classes} by model "
                f"{self.model_name!r} ({self.model_sha256[:12]})>")


def load_prediction(path: StrPath) -> Prediction:
    """Read a prediction layer (a file :meth:`Prediction.save` wrote), or the
    layer of a scan file when given the scan's path.

    Raises
    ------
    FileNotFoundError
        No such file (for a scan: it has no prediction layer).
    ValueError
        The file is not a prediction layer (the message names it).
    """
    from safetensors import SafetensorError, safe_open

    p = fspath(path)
    if not p.endswith(_SUFFIX):
        p = layer_path(p)
    p = readable(p)
    try:
        with safe_open(p, framework="np") as f:
            meta = f.metadata() or {}
            if meta.get("format") != FORMAT:
                raise ValueError("not a prediction layer")
            if int(meta.get("version", "0")) > _VERSION:
                raise ValueError(f"a prediction layer of version {meta['version']}, newer than this vekbase reads")
            probabilities = f.get_tensor("probabilities")
        return Prediction(probabilities.astype(np.float32, copy=False), [str(c) for c in json.loads(meta["classes"])],
                          meta["model_name"], meta["model_sha256"], int(meta.get("header_hash", "0")),
                          json.loads(meta.get("settings", "{}")))
    except (SafetensorError, KeyError, ValueError, TypeError, OSError) as e:
        raise ValueError(f"{p}: not a readable prediction layer ({e})") from e


def __dir__() -> list[str]:
    return list(__all__)
