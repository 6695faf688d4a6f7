"""One part inspected: the gate maps a defect condition and the sizing need, in
one pass over the samples (chunk by chunk from a lazy scan's file); the
defect map; its measurement in the regions of interest; the rules' verdicts;
and what a report tells beside the numbers (header, gates, settings, the
file's checksum, the B-scan through the largest defect)."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

from .._errors import StrPath, fspath
from ..gates import UNITS, Gate, GateLike
from .conditions import Condition, as_condition, defect_map
from .measurement import Measurement, measure
from .regions import Grid, Region, checked_regions
from .rules import RuleResult, Rules
from .sections import Section, section

__all__ = ["Inspection", "inspect"]


@dataclass
class Inspection:
    """The result of inspecting one part (:func:`inspect`); the report writers
    take a list of them.  ``to_dict()`` holds every number of the report."""

    name: str
    path: str | None
    checksum: str | None  #: SHA-256 of the file's bytes (hex)
    passed: bool  #: every rule holds (a part without rules passes)
    measurement: Measurement
    rules: list[RuleResult]
    condition: str  #: what counted as a defect, as text
    gates: tuple[Gate, ...]
    regions: list[Region]
    settings: dict[str, Any]
    header: dict[str, Any]
    version: str
    #: The map drawn ("shown"), (nlines, cols) float32; dropped by :meth:`lighten`.
    maps: dict[str, npt.NDArray[Any]] = field(default_factory=dict, repr=False)
    #: Its request, (quantity, gate...), or () without gate maps.
    shown: tuple[Any, ...] = ()
    section: Section | None = field(default=None, repr=False)
    labels: Any = field(default=None, repr=False)
    #: PNG pictures by name ("map", "bscan"), drawn by :meth:`draw`.
    pictures: dict[str, bytes] = field(default_factory=dict, repr=False)

    @property
    def defects(self) -> list[Any]:
        return self.measurement.defects

    @property
    def failed(self) -> list[RuleResult]:
        return [r for r in self.rules if not r.passed]

    @property
    def shown_label(self) -> str:
        """The drawn map in words, with its unit."""
        if not self.shown:
            return "defect cells"
        quantity, *gates = self.shown
        of = " to ".join(f"gate {self.gates[g].name or g}" if isinstance(g, int) else f"gate {g}" for g in gates)
        return f"{quantity.replace('_', ' ')} of {of} ({UNITS[quantity]})"

    def draw(self, dpi: float = 110) -> Inspection:
        """Draws the pictures (matplotlib) into ``pictures``; returns self."""
        from .pictures import bscan_picture, map_picture

        self.pictures["map"] = map_picture(self, dpi)
        bscan = bscan_picture(self, dpi)
        if bscan is not None:
            self.pictures["bscan"] = bscan
        return self

    def lighten(self) -> Inspection:
        """Drops the maps, the B-scan's samples and the defect numbers map
        (after :meth:`draw`), keeping the numbers and pictures; returns self."""
        self.maps = {}
        self.section = None
        self.labels = None
        self.measurement.numbers = np.zeros((0, 0), np.int32)
        return self

    def to_dict(self) -> dict[str, Any]:
        """Every number of the inspection, JSON-ready."""
        m = self.measurement
        return {"name": self.name, "file": self.path, "sha256": self.checksum, "passed": self.passed,
                "condition": self.condition, "grid": {"nlines": m.grid.nlines, "cols": m.grid.cols,
                                                      "step_mm": m.grid.step_mm},
                "background": m.background, "gates": [_gate_dict(g) for g in self.gates],
                "settings": self.settings, "header": self.header, "vekbase": self.version,
                "regions": [dict(r.to_dict(), shape=region.to_dict()) for r, region in zip(m.regions, self.regions)],
                "rules": [r.to_dict() for r in self.rules], "defects": [d.to_dict() for d in m.defects]}


def _gate_dict(g: Gate) -> dict[str, Any]:
    return {"name": g.name, "start_ns": g.start, "end_ns": g.end, "reference": g.reference,
            "described": g.describe()}


class _Checksum:
    """The file's SHA-256, computed by a helper process beside the gate maps' pass
    (a thread would wait for the interpreter lock, which the pass holds)."""

    def __init__(self, path: str) -> None:
        import subprocess
        import sys

        from .. import _checksum

        self.process = subprocess.Popen([sys.executable, "-I", _checksum.__file__, path], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def result(self) -> str:
        out, err = self.process.communicate()
        if self.process.returncode != 0:
            raise OSError(f"the checksum of the file could not be computed: {err.strip().splitlines()[-1:]}")
        return out.strip()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


def inspect(scan: Any, gates: Sequence[GateLike] = (), where: Condition | str | None = None, *,
            rules: Rules | None = None, regions: Sequence[Region] | None = None,
            sizing: Sequence[Any] | str | None = None, follow: float = 0.2, threshold: float = 0.5,
            velocity: float | None = None, band: tuple[float, float] | None = None, nfft: int | None = None,
            background: float | None = None, min_area_mm2: float | None = None,
            resolution_um: float | None = None, name: str | None = None, checksum: bool = True,
            bscan: bool = True) -> Inspection:
    """Inspects one part: its defects measured in its regions, and the rules' verdicts.

    Parameters
    ----------
    scan : Scan, str or os.PathLike
        The part; a path is opened lazily and read chunk by chunk.
    gates : sequence of Gate
        The gates of the maps the condition and the sizing use (see
        :meth:`vekbase.Scan.gate_maps`); the last is the data gate, which a
        quantity in a condition means when it names no gate.
    where : Condition or str, optional
        What counts as a defect (:mod:`vekbase.inspection.conditions`); by
        default the rules' own.
    rules : Rules, optional
        The acceptance rules (:func:`load_rules`).
    regions : sequence of Region, optional
        The regions of interest (default: the whole part).
    sizing : str or tuple, optional
        The map defects are sized and drawn on, a gate map request such as
        ``"amplitude"`` (of the data gate) or ``("amplitude", "bond")``;
        default the data gate's amplitude, none without gates.
    follow, threshold, velocity, band, nfft
        The gate maps' settings (:meth:`vekbase.Scan.gate_maps`).
    background : float, optional
        The sizing map's background for the 6 dB drop (default: its median
        outside the defects).
    min_area_mm2 : float, optional
        Defects smaller than this are not counted (default: the rules', else 0).
    resolution_um : float, optional
        µm per grid step where the header has no resolution.
    name : str, optional
        The part's name in reports (default: the file's name).
    checksum : bool
        Compute the file's SHA-256 (beside the gate maps' pass).
    bscan : bool
        Read the grid line through the largest defect for the B-scan picture.
    """
    from .. import __version__
    from ..scan import as_scan

    opened = as_scan(scan, lazy=True)
    path = None if opened.path is None else fspath(opened.path)
    hashing = _Checksum(path) if checksum and path is not None else None
    try:
        condition = as_condition(where) if where is not None else rules.where if rules is not None else None
        if condition is None:
            raise ValueError("no defect condition: give where= (for example 'polarity < 0') or rules with a "
                             "[defects] where")
        checked = [Gate.of(g) for g in gates]
        chosen = checked_regions(regions)
        if rules is not None:
            rules.check_regions([r.name for r in chosen])
        grid = Grid.of(opened.header, resolution_um)
        requests: list[tuple[Any, ...]] = [c.request(len(checked)) for c in condition.comparisons()]
        shown = _sizing(sizing, len(checked))
        if shown:
            requests.append(shown)
        maps = (opened.gate_maps(checked, list(dict.fromkeys(requests)), follow=follow, threshold=threshold,
                                 velocity=velocity, band=band, nfft=nfft) if requests else None)
        needs_labels = condition.classes() or any(r.kind == "label" for r in chosen)
        labels = opened.labels if needs_labels else None
        mask = defect_map(condition, maps, labels, grid.shape)
        area = min_area_mm2 if min_area_mm2 is not None else (rules.min_area_mm2 if rules is not None else None)
        sized = maps[shown] if maps is not None and shown else None
        measurement = measure(mask, grid, chosen, sizing=sized, labels=labels, background=background,
                              min_area_mm2=area or 0.0)
        verdicts = rules.evaluate(measurement) if rules is not None else []
        cut = None
        if bscan and measurement.largest is not None:
            line = min(int(measurement.largest.centroid_mm[1] / grid.step_mm), grid.nlines - 1)
            cut = section(opened, line=line, gates=checked, follow=follow, marks=False)
        digest = hashing.result() if hashing is not None else None
    finally:
        if hashing is not None:
            hashing.stop()
    settings = {"follow": follow, "threshold": threshold, "velocity": velocity,
                "band_mhz": None if band is None else list(band), "nfft": nfft,
                "sizing": list(shown) if shown else None, "background": background, "min_area_mm2": area or 0.0,
                "resolution_um": grid.step_mm * 1000.0}
    header = opened.header.to_dict()
    return Inspection(
        name=name or (os.path.basename(path) if path else "part"), path=path, checksum=digest,
        passed=all(v.passed for v in verdicts), measurement=measurement, rules=verdicts, condition=str(condition),
        gates=tuple(checked), regions=chosen, settings=settings, header=header, version=__version__,
        maps={} if sized is None else {"shown": np.asarray(sized, np.float32)}, shown=shown or (), section=cut,
        labels=labels)


def _sizing(sizing: Sequence[Any] | str | None, n_gates: int) -> tuple[Any, ...] | None:
    """The sizing map's request: `sizing` with its gate filled in."""
    if n_gates == 0:
        if sizing is not None:
            raise ValueError("a sizing map is a gate map, which needs a gate")
        return None
    if sizing is None:
        return ("amplitude", n_gates - 1)
    request = (sizing,) if isinstance(sizing, str) else tuple(sizing)
    if len(request) == 1:
        request = (*request, *((0, n_gates - 1) if request[0] == "thickness" else (n_gates - 1,)))
    return request


def inspect_file(path: StrPath, draw: bool = True, **settings: Any) -> Inspection:
    """:func:`inspect` of one file, its pictures drawn (with `draw`) and its maps
    dropped: what a worker returns for a report of many files."""
    result = inspect(path, bscan=draw, **settings)
    return (result.draw() if draw else result).lighten()
