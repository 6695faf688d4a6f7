"""What the feature baseline (and the CNN's optional extra inputs) measure in
each A-scan: gate-map quantities and the module's spectral features.

The numbers are the compiled module's: a block of int8 A-scans becomes a scan
of one grid line, whose gate maps and Welch spectra the module computes.  The
A-scans are taken as the training reader and the predictor read them, without
start indices, so the same A-scan gives the same features in training and in
prediction; gates placed on the interface crossing or on an earlier gate do
not depend on them anyway.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, field
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from .. import utils
from ..gates import Gate
from ..header import Header
from ..scan import Scan

__all__ = ["FeatureSpec"]

GateSpec = tuple[float, float, Union[str, int]]
#: What is measured in each gate by default.
GATE_QUANTITIES = ("amplitude", "polarity", "tof")
_SPECTRAL = ("kurtosis", "spectral centroid (MHz)", "spectral entropy", "spectral flatness", "high/low energy")


@dataclass(frozen=True)
class FeatureSpec:
    """Which numbers describe an A-scan.

    Parameters
    ----------
    gates : sequence of (start_ns, end_ns, reference)
        Gates as :class:`vekbase.Gate` takes them; in each, ``quantities``
        are measured.
    quantities : sequence of str
        Gate-map quantities measured in every gate (see
        :meth:`vekbase.Scan.gate_maps`).
    follow : float
        Level of the interface crossing, a fraction of full scale.
    spectral : bool
        Add the kurtosis and the Welch spectrum's centroid, entropy, flatness
        and high-to-low energy ratio of the whole A-scan.
    nperseg : int
        Welch segment length (samples; at most the A-scan's length is used).
    split_mhz : float
        Frequency dividing high from low energy; 0 takes a tenth of the
        sampling rate.
    """

    gates: tuple[GateSpec, ...] = ()
    quantities: tuple[str, ...] = GATE_QUANTITIES
    follow: float = 0.2
    spectral: bool = True
    nperseg: int = 64
    split_mhz: float = 0.0
    names: tuple[str, ...] = field(default=(), compare=False)

    def __post_init__(self) -> None:
        checked = tuple(Gate.of(tuple(g)) for g in self.gates)  # type: ignore[arg-type]
        object.__setattr__(self, "gates", tuple((g.start, g.end, g.reference) for g in checked))
        object.__setattr__(self, "quantities", tuple(self.quantities))
        names = [f"{q} in gate {i}" for i in range(len(self.gates)) for q in self.quantities]
        if self.spectral:
            names += _SPECTRAL
        object.__setattr__(self, "names", tuple(names))

    @property
    def size(self) -> int:
        """Numbers per A-scan."""
        return len(self.names)

    def to_dict(self) -> dict[str, Any]:
        d = asdict(self)
        d.pop("names")
        d["gates"] = [list(g) for g in self.gates]
        return d

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> FeatureSpec:
        return cls(gates=tuple(tuple(g) for g in d.get("gates", ())),  # type: ignore[misc]
                   quantities=tuple(d.get("quantities", GATE_QUANTITIES)), follow=float(d.get("follow", 0.2)),
                   spectral=bool(d.get("spectral", True)), nperseg=int(d.get("nperseg", 64)),
                   split_mhz=float(d.get("split_mhz", 0.0)))

    def compute(self, rows: npt.NDArray[Any], samplerate: float, tzero: int = 0) -> npt.NDArray[np.float32]:
        """The (n, size) float32 features of the A-scans ``rows`` (n, scanlen),
        int8 or float values that are int8 (as the training reader gives
        them); NaN where a gate quantity is undefined."""
        signals = _int8(rows)
        n, length = signals.shape
        out = np.empty((n, self.size), np.float32)
        if n == 0:
            return out
        # One grid line of A-scans; the grid step (1 um) plays no part in these numbers.
        scan = Scan.from_array(signals, Header(nlines=1, cols=n, scanlen=length, samplerate=samplerate,
                                               tzero=int(tzero), resolution=1.0))
        k = 0
        if self.gates:
            maps = scan.gate_maps(list(self.gates), [(q, g) for g in range(len(self.gates)) for q in self.quantities],
                                  follow=self.follow)
            for values in maps.values():
                out[:, k] = values.reshape(n)
                k += 1
        if self.spectral:
            x = signals.astype(np.float32)
            out[:, k] = utils.kurt(x)
            segment = min(self.nperseg, length)
            freqs, psd = scan.psd(segment, segment // 2)
            split = (self.split_mhz or samplerate / 10.0) * 1e6
            out[:, k + 1] = utils.spectral_centroid(freqs, psd) / 1e6
            out[:, k + 2] = utils.spectral_entropy(psd)
            out[:, k + 3] = utils.spectral_flatness(psd)
            out[:, k + 4] = utils.spectral_energy_ratio(freqs, psd, split)
        return out


def _int8(rows: npt.NDArray[Any]) -> npt.NDArray[np.int8]:
    a = np.asarray(rows)
    if a.dtype == np.int8:
        return np.ascontiguousarray(a)
    as_int = a.astype(np.int8)
    if not np.array_equal(as_int, a):
        raise ValueError("gate maps and spectral features are measured on the int8 A-scans: these rows hold other "
                         "values (a preprocessed dataset?); train on the scan files, or a dataset converted from "
                         "them without preprocessing")
    return as_int

