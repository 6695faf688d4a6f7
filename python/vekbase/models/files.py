"""Model files: the weights as safetensors tensors and the configuration as
JSON text in the same file's metadata (under ``vekbase``), so a model loads
without running any code: no pickle anywhere.

The configuration says what the model takes (architecture, classes, input
length, sampling rate, preprocessing) and how it was trained (settings,
held-out metrics); a model refuses A-scans of another length or sampling rate.
"""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np
import numpy.typing as npt
import torch
from torch import nn

from .._errors import StrPath, fspath, readable
from .._replace import replacing
from ..training import file_checksum
from .features import FeatureSpec
from .networks import AScanCNN, FeatureNet

__all__ = ["Model", "load_model", "FORMAT"]

#: The ``format`` entry of a model file's configuration.
FORMAT = "vekbase-model"
_VERSION = 1
#: The metadata key that holds the configuration.
CONFIG_KEY = "vekbase"
KINDS = ("cnn", "features")


def build_network(config: dict[str, Any]) -> nn.Module:
    arch = config["architecture"]
    classes = len(config["classes"])
    kind = arch["kind"]
    if kind == "cnn":
        return AScanCNN(classes, int(config["input_length"]), int(arch.get("width", 4)), int(arch.get("extra", 0)),
                        int(arch.get("hidden", 32)))
    if kind == "features":
        return FeatureNet(classes, int(arch["extra"]), int(arch.get("hidden", 32)))
    raise ValueError(f"unknown architecture {kind!r} (known: {', '.join(KINDS)})")


class Model:
    """A trained classifier of A-scans: its network and its configuration.

    Make one with :func:`vekbase.models.train`, or read one with
    :func:`load_model`.  ``model.probabilities(rows)`` gives the class
    probabilities of A-scans; :func:`vekbase.models.predict` those of a whole
    scan, chunk by chunk.
    """

    def __init__(self, network: nn.Module, config: dict[str, Any], path: str | None = None,
                 sha256: str | None = None) -> None:
        self.network = network.eval()
        self.config = config
        self.path = path
        self.sha256 = sha256 or ""

    # --- what the model takes -------------------------------------------------------------

    @property
    def name(self) -> str:
        return str(self.config.get("name", ""))

    @property
    def kind(self) -> str:
        """'cnn' or 'features'."""
        return str(self.config["architecture"]["kind"])

    @property
    def classes(self) -> list[str]:
        return list(self.config["classes"])

    @property
    def input_length(self) -> int:
        """Samples per A-scan."""
        return int(self.config["input_length"])

    @property
    def samplerate(self) -> float:
        """MHz."""
        return float(self.config["samplerate"])

    @property
    def features(self) -> FeatureSpec | None:
        """What is measured in each A-scan beside (or, for the feature
        baseline, instead of) its samples; None for a CNN of samples alone."""
        spec = self.config["preprocessing"].get("features")
        return None if spec is None else FeatureSpec.from_dict(spec)

    def check(self, scanlen: int, samplerate: float, what: str) -> None:
        """ValueError naming both unless A-scans of ``scanlen`` samples at
        ``samplerate`` MHz are what this model takes."""
        if int(scanlen) != self.input_length or not np.isclose(float(samplerate), self.samplerate, rtol=1e-9):
            raise ValueError(f"model {self.name!r} takes A-scans of {self.input_length} samples at "
                             f"{self.samplerate:g} MHz; {what} holds A-scans of {int(scanlen)} samples at "
                             f"{float(samplerate):g} MHz")

    # --- using it ---------------------------------------------------------------------------

    def extra_inputs(self, rows: npt.NDArray[Any], tzero: int) -> npt.NDArray[np.float32] | None:
        spec = self.features
        return None if spec is None else spec.compute(rows, self.samplerate, tzero)

    def logits(self, x: torch.Tensor | None, extra: torch.Tensor | None) -> torch.Tensor:
        return self.network(x, extra)

    def probabilities(self, rows: npt.NDArray[Any], tzero: int = 0) -> npt.NDArray[np.float32]:
        """(n, classes) float32 class probabilities of the A-scans ``rows``
        (n, input_length), int8 or float32 of int8 values."""
        rows = np.asarray(rows)
        if rows.ndim != 2 or rows.shape[1] != self.input_length:
            raise ValueError(f"model {self.name!r} takes rows of {self.input_length} samples, not an array of "
                             f"shape {rows.shape}")
        extra = self.extra_inputs(rows, tzero)
        with torch.inference_mode():
            x = None if self.kind == "features" else torch.from_numpy(rows).to(torch.float32)
            e = None if extra is None else torch.from_numpy(extra)
            out: npt.NDArray[np.float32] = torch.softmax(self.logits(x, e), dim=1).numpy()
        return out

    def predict(self, scan: Any, *, save: bool | StrPath = False, threads: int | None = None) -> Any:
        """The class probabilities of every A-scan of ``scan`` (a Scan or the
        path of a scan file): :func:`vekbase.models.predict` with this model."""
        from .predict import predict

        return predict(scan, self, save=save, threads=threads)

    # --- the file ---------------------------------------------------------------------------

    def save(self, path: StrPath) -> str:
        """Write the model file (an older one is replaced once the new one is
        complete); returns its SHA-256, which :attr:`sha256` then holds."""
        from safetensors.torch import save_file

        target = fspath(path)
        state = {k: v.detach().contiguous() for k, v in self.network.state_dict().items()}
        config = dict(self.config, format=FORMAT, version=_VERSION)
        with replacing(target) as temporary:
            save_file(state, temporary, metadata={CONFIG_KEY: json.dumps(config, sort_keys=True)})
        self.config, self.path, self.sha256 = config, target, file_checksum(target)
        return self.sha256

    def __repr__(self) -> str:
        where = f" from {os.path.basename(self.path)}" if self.path else ""
        return (f"<Model {self.name!r} ({self.kind}){where}: {len(self.classes)} classes {self.classes}, A-scans "
                f"of {self.input_length} samples at {self.samplerate:g} MHz>")


def read_config(path: str) -> dict[str, Any]:
    """The configuration of a model file, read without its weights."""
    from safetensors import SafetensorError, safe_open

    try:
        with safe_open(path, framework="np") as f:
            meta = f.metadata() or {}
        config = json.loads(meta[CONFIG_KEY])
        if config.get("format") != FORMAT:
            raise ValueError("no vekbase model configuration")
    except (SafetensorError, KeyError, ValueError, TypeError, OSError) as e:
        raise ValueError(f"{path}: not a vekbase model file ({e})") from e
    if int(config.get("version", 0)) > _VERSION:
        raise ValueError(f"{path}: a model file of version {config['version']}, newer than this vekbase reads")
    return dict(config)


def load_model(path: StrPath) -> Model:
    """Read a model file: its JSON configuration and its safetensors weights
    (nothing in it is executed).

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        The file is missing, a folder or not readable.
    ValueError
        Not a model file, or weights that do not fit its configuration (the
        message names the file).
    """
    from safetensors import SafetensorError
    from safetensors.torch import load_file

    p = readable(path)
    config = read_config(p)
    try:
        network = build_network(config)
        state = load_file(p)
        network.load_state_dict(state, strict=True)
    except (SafetensorError, RuntimeError, KeyError, ValueError, TypeError) as e:
        raise ValueError(f"{p}: the weights do not fit the model's configuration ({' '.join(str(e).split())})") from e
    return Model(network, config, p, file_checksum(p))
