"""Gates: time windows of every A-scan, placed on the time axis, on each
A-scan's interface crossing or on an earlier gate's echo, and the maps measured
in them (amplitude, peak, polarity, time of flight, threshold crossing,
thickness, and the peak frequency, centroid frequency and band energy of the
gated echo's spectrum).

A :class:`Gate` describes one window; :meth:`vekbase.Scan.gate_maps` computes
any number of maps of any number of gates in one pass over the samples and
returns them as :class:`GateMaps`, keyed by quantity and gate.

>>> from vekbase import Gate
>>> gates = [Gate(-20, 80, "interface", name="surface"),  # follows each A-scan's front surface
...          Gate(150, 400, "surface", name="bond")]      # placed on the surface echo's peak
>>> # maps = scan.gate_maps(gates, ["tof", "polarity"])
>>> # maps["polarity", "bond"]   -> int8 (nlines, cols): -1 where the echo is inverted

Which numbers a quantity holds, and where it is undefined (NaN), is told by
:meth:`vekbase.Scan.gate_maps`; the computation itself is the compiled
module's.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Literal, Sequence, Union, cast, get_args

import numpy as np
import numpy.typing as npt

from ._vekbase import VEKScan

__all__ = ["Gate", "GateMaps", "GateLike", "MapRequest", "MapKey", "Quantity", "QUANTITIES", "SIGNED", "SPECTRAL"]

Quantity = Literal["amplitude", "peak", "polarity", "tof", "crossing", "thickness", "peak_frequency",
                   "centroid_frequency", "band_energy"]
#: Every quantity, in the module's order.
QUANTITIES: tuple[str, ...] = get_args(Quantity)
#: Quantities of the gated window's spectrum (zero-padded FFT), in MHz but the band's energy.
SPECTRAL: tuple[str, ...] = ("peak_frequency", "centroid_frequency", "band_energy")
#: The maps computed when none are named: the echo's own quantities of every gate.
_DEFAULT = ("amplitude", "peak", "polarity", "tof", "crossing")
#: Quantities whose sign matters: drawn on a colour scale centred on zero.
SIGNED: frozenset[str] = frozenset({"peak", "polarity"})
#: Units of each quantity's values.
UNITS: dict[str, str] = {"amplitude": "counts", "peak": "counts", "polarity": "sign", "tof": "ns",
                         "crossing": "ns", "thickness": "\u00b5m", "peak_frequency": "MHz",
                         "centroid_frequency": "MHz", "band_energy": "counts\u00b2"}

_ANCHORS = ("tzero", "interface")
_MEANING = {"follow": "a fraction of full scale", "threshold": "a fraction of full scale",
            "velocity": "a speed of sound in m/s", "nfft": "a number of points"}

#: A gate, or a tuple ``(start, end)`` or ``(start, end, reference)`` read as one.
GateLike = Union["Gate", tuple[float, float], tuple[float, float, Union[str, int]]]
#: A map to compute: a quantity of every gate ("tof"), of one gate (("tof", gate))
#: or a thickness between two gates (("thickness", first, second)); gates by index or name.
MapRequest = Union[str, tuple[str, Union[int, str]], tuple[str, Union[int, str], Union[int, str]]]
#: The key of one map in :class:`GateMaps`: ``(quantity, gate)`` or
#: ``("thickness", first, second)``, a gate given by its name or (unnamed) its index.
MapKey = tuple[Union[str, int], ...]


@dataclass(frozen=True)
class Gate:
    """A time window of every A-scan: the samples from ``start`` (inclusive) to
    ``end`` (exclusive) ns after its reference, rounded to whole samples.

    Parameters
    ----------
    start, end : float
        Bounds in ns, ``start < end``; negative values lie before the reference.
    reference : str or int
        What the window is placed on, A-scan by A-scan:

        - ``'tzero'`` (default): the scan's sample clock, on which sample k of
          an A-scan lies at ``tzero + (s + k) * samplespacing`` ns (``s`` its
          start index, if above 0), the times :meth:`vekbase.Scan.time_window`
          takes; ``start`` and ``end`` are times on it, the same stretch of
          time in every A-scan however z-gating cut them;
        - ``'interface'``: the A-scan's interface crossing, where its magnitude
          first reaches the follow level (the front-surface echo of a tilted or
          warped part); the window starts at that sample, times count from the
          crossing interpolated between it and the sample before;
        - the index or the name of an earlier gate: that gate's echo, the peak
          it found in this A-scan (the window starts at the sample nearest it,
          times count from the refined peak).
    name : str, optional
        A name by which maps and later gates refer to this gate.

    Raises
    ------
    ValueError
        For bounds that are not finite numbers with ``start < end``, or a
        reference or name that is none of the above.

    Notes
    -----
    Windows reaching past an A-scan are clipped to it; one wholly outside it
    yields undefined values (NaN) there.
    """

    start: float
    end: float
    reference: Union[str, int] = "tzero"
    name: Union[str, None] = None

    def __post_init__(self) -> None:
        try:
            start, end = float(self.start), float(self.end)
        except (TypeError, ValueError):
            raise TypeError(f"a gate's start and end are times in ns, not {self.start!r} and {self.end!r}") from None
        if not (math.isfinite(start) and math.isfinite(end)):
            raise ValueError(f"gate [{start:g}, {end:g}] ns: start and end must be finite times in ns")
        if not start < end:
            raise ValueError(f"gate [{start:g}, {end:g}] ns is empty or reversed; a gate needs start < end")
        reference = self.reference
        if isinstance(reference, (bool, np.bool_)) or not isinstance(reference, (str, int, np.integer)):
            raise TypeError(f"a gate's reference is 'tzero', 'interface' or an earlier gate's index or name, "
                            f"not {reference!r}")
        if isinstance(reference, np.integer):
            reference = int(reference)
        if isinstance(reference, int) and reference < 0:
            raise ValueError(f"gate reference {reference}: an earlier gate's index counts from 0")
        if isinstance(reference, str) and not reference:
            raise ValueError("a gate's reference is 'tzero', 'interface' or an earlier gate's index or name, not ''")
        if self.name is not None and (not isinstance(self.name, str) or not self.name or self.name in _ANCHORS):
            raise ValueError(f"a gate's name is a non-empty text other than 'tzero' and 'interface', "
                             f"not {self.name!r}")
        object.__setattr__(self, "start", start)
        object.__setattr__(self, "end", end)
        object.__setattr__(self, "reference", reference)

    @classmethod
    def of(cls, gate: GateLike) -> Gate:
        """``gate`` itself, or the gate a tuple ``(start, end[, reference])`` describes."""
        if isinstance(gate, Gate):
            return gate
        if isinstance(gate, tuple) and len(gate) in (2, 3):
            return cls(*gate)
        raise TypeError(f"a gate is a vekbase.Gate or a tuple (start_ns, end_ns[, reference]), not {gate!r}")

    def describe(self) -> str:
        """The gate in words, for titles and messages: '150-400 ns after gate 'surface''."""
        span = f"{self.start:g} to {self.end:g} ns"
        if self.reference == "tzero":
            return span
        if self.reference == "interface":
            return f"{span} from the interface crossing"
        return f"{span} from the peak of gate {self.reference!r}"


class GateMaps(Mapping[MapKey, npt.NDArray[Any]]):
    """The maps of one :meth:`vekbase.Scan.gate_maps` call, by key.

    A key is ``(quantity, gate)`` or ``("thickness", first, second)``; a gate
    is named by its ``name`` or its index in the list of gates (both work for
    every gate; iteration yields names where gates have them).  Each map is an
    ``(nlines, cols)`` array: int8 for ``'polarity'``, float32 otherwise.

    Attributes
    ----------
    gates : tuple of Gate
        The gates the maps were measured in.
    resolution : float
        The grid step of the scan in um (0 when unknown), for the maps'
        coordinates in exports.
    """

    __slots__ = ("gates", "resolution", "_maps", "_names")
    gates: tuple[Gate, ...]
    resolution: float

    def __init__(self, gates: Sequence[Gate], maps: Mapping[tuple[str, ...] | tuple[Any, ...], npt.NDArray[Any]],
                 resolution: float = 0.0):
        self.gates = tuple(gates)
        self.resolution = float(resolution)
        self._names = [g.name if g.name is not None else i for i, g in enumerate(self.gates)]
        # Stored under canonical keys: (quantity, index[, index]).
        self._maps: dict[tuple[Any, ...], npt.NDArray[Any]] = dict(maps)

    def _canonical(self, key: object) -> tuple[Any, ...]:
        if isinstance(key, str):
            key = (key,)
        if not isinstance(key, tuple) or not key or not isinstance(key[0], str):
            raise KeyError(key)
        return (key[0], *(_gate_index(g, self.gates, len(self.gates), "the map key") for g in key[1:]))

    def __getitem__(self, key: MapKey) -> npt.NDArray[Any]:
        try:
            canonical = self._canonical(key)
        except (ValueError, IndexError, TypeError):
            canonical = None
        if canonical not in self._maps:
            raise KeyError(f"no map {key!r}; these were computed: {', '.join(map(repr, self))}")
        return self._maps[canonical]

    def __iter__(self) -> Iterator[MapKey]:
        for quantity, *gates in self._maps:
            yield (quantity, *(self._names[g] for g in gates))

    def __len__(self) -> int:
        return len(self._maps)

    def gates_of(self, key: MapKey) -> tuple[Gate, ...]:
        """The gates a map was measured in: one, or the two of a thickness."""
        self[key]  # KeyError for a map not computed
        return tuple(self.gates[g] for g in self._canonical(key)[1:])

    def to_xarray(self) -> Any:
        """The maps as an ``xarray.Dataset``: one ``(y, x)`` variable per map,
        named ``<quantity>_<gate>`` (``tof_bond``, ``thickness_0_1``), with the
        grid's coordinates in mm at the cell centres (as
        :mod:`vekbase.labelled` places them) and each map's quantity, units and
        gates as attributes.  Needs xarray (the ``xarray`` extra)."""
        from .arrays import maps_to_xarray

        return maps_to_xarray(self)

    def __repr__(self) -> str:
        shape = next(iter(self._maps.values())).shape if self._maps else None
        grid = f" of {shape[0]} x {shape[1]}" if shape else ""
        listed = ", ".join(f"{k[0]}[{', '.join(map(str, k[1:]))}] ({UNITS[str(k[0])]})" for k in self)
        return f"<GateMaps {len(self)} maps{grid}: {listed or 'none'}>"


# --- turning the users' gates and maps into the module's arguments ----------------------


def _gate_index(gate: object, gates: Sequence[Gate], before: int, who: str) -> int:
    """Index of the gate named or numbered `gate` among gates[:before]."""
    if isinstance(gate, (bool, np.bool_)):
        raise TypeError(f"{who} names gate {gate!r}; give a gate's index or name")
    if isinstance(gate, (int, np.integer)):
        if not 0 <= gate < before:
            where = f"gates 0 to {before - 1}" if before else "none"
            raise IndexError(f"{who} names gate {int(gate)}, which does not exist ({where})")
        return int(gate)
    if isinstance(gate, str):
        for i, g in enumerate(gates[:before]):
            if g.name == gate:
                return i
        names = [g.name for g in gates[:before] if g.name is not None]
        known = f"named gates: {', '.join(map(repr, names))}" if names else "no gate has a name"
        raise ValueError(f"{who} names gate {gate!r}, which is not {'an earlier' if before < len(gates) else 'a'} "
                         f"gate ({known})")
    raise TypeError(f"{who} names gate {gate!r}; give a gate's index or name")


def native_gates(gates: Sequence[GateLike]) -> tuple[list[Gate], list[tuple[float, float, Union[str, int]]]]:
    """The gates as :class:`Gate` and as the module takes them (references to
    earlier gates by index)."""
    if isinstance(gates, (Gate, str)) or not isinstance(gates, Sequence):
        raise TypeError(f"gates are a sequence of vekbase.Gate (or (start_ns, end_ns[, reference]) tuples), "
                        f"not {type(gates).__name__}")
    checked = [Gate.of(g) for g in gates]
    if not checked:
        raise ValueError("no gates given; a gate is vekbase.Gate(start_ns, end_ns, reference)")
    names = [g.name for g in checked if g.name is not None]
    if len(set(names)) != len(names):
        raise ValueError(f"gate names must differ: {names}")
    out: list[tuple[float, float, Union[str, int]]] = []
    for i, g in enumerate(checked):
        reference: Union[str, int] = g.reference
        if reference not in _ANCHORS:
            reference = _gate_index(reference, checked, i, f"gate {g.name or i}: its reference")
        out.append((g.start, g.end, reference))
    return checked, out


def native_maps(maps: Sequence[MapRequest] | str | None, gates: Sequence[Gate]) -> list[tuple[Any, ...]]:
    """The requested maps as the module takes them, each once, in the order asked."""
    if maps is None:
        maps = list(_DEFAULT)
    elif isinstance(maps, str):
        maps = [maps]
    out: dict[tuple[Any, ...], None] = {}
    for request in maps:
        parts = (request,) if isinstance(request, str) else request
        if not isinstance(parts, tuple) or not parts or not isinstance(parts[0], str):
            raise TypeError(f"a map is 'quantity', ('quantity', gate) or ('thickness', first, second), "
                            f"not {request!r}")
        quantity, *named = parts
        if quantity not in QUANTITIES:
            raise ValueError(f"unknown quantity {quantity!r}; choose from {', '.join(map(repr, QUANTITIES))}")
        wanted = 2 if quantity == "thickness" else 1
        if named and len(named) != wanted:
            raise ValueError(f"a {quantity!r} map takes {wanted} gate{'s' if wanted > 1 else ''}: "
                             + ("('thickness', first, second)" if wanted > 1 else f"({quantity!r}, gate)"))
        if not named:
            if wanted > 1:
                raise ValueError("a 'thickness' map takes 2 gates: ('thickness', first, second)")
            for g in range(len(gates)):
                out[(quantity, g)] = None
            continue
        out[(quantity, *(_gate_index(g, gates, len(gates), f"the {quantity!r} map") for g in named))] = None
    return list(out)


def _band(band: object) -> tuple[float, float] | None:
    if band is None:
        return None
    if (isinstance(band, (str, bytes)) or not isinstance(band, Sequence) or len(band) != 2
            or not all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) for v in band)):
        raise TypeError(f"a band is (low, high) in MHz, not {band!r}")
    return float(band[0]), float(band[1])


def _computed(scan: VEKScan, gates: list[tuple[float, float, Union[str, int]]], maps: list[tuple[Any, ...]],
              follow: float, threshold: float, velocity: float | None, band: object = None,
              nfft: int | None = None) -> list[npt.NDArray[Any]]:
    """Every map of the scan, in one pass over its samples.

    The one place the numbers come from: here the samples in memory (a lazy scan
    loads them); the arguments are already what the module takes.
    """
    for what, value in (("follow", follow), ("threshold", threshold), ("velocity", velocity)):
        if not (isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))
                or value is None and what == "velocity"):
            raise TypeError(f"{what} is a number ({_MEANING[what]}), not {value!r}")
    if nfft is not None and (not isinstance(nfft, numbers.Integral) or isinstance(nfft, (bool, np.bool_))):
        raise TypeError(f"nfft is a whole number ({_MEANING['nfft']}), not {nfft!r}")
    return scan._gate_maps(gates, cast(Any, maps), float(follow), float(threshold),
                           None if velocity is None else float(velocity), _band(band),
                           None if nfft is None else int(nfft))


def compute_maps(scan: VEKScan, gates: Sequence[GateLike], maps: Sequence[MapRequest] | str | None, follow: float,
                 threshold: float, velocity: float | None, band: object = None,
                 nfft: int | None = None) -> GateMaps:
    """:meth:`vekbase.Scan.gate_maps` of the native scan ``scan``."""
    checked, native = native_gates(gates)
    requests = native_maps(maps, checked)
    computed = _computed(scan, native, requests, follow, threshold, velocity, band, nfft)
    return GateMaps(checked, dict(zip(requests, computed)), scan.header.resolution)


def _whole_axis(scan: VEKScan) -> tuple[float, float, str]:
    """A gate on the time axis holding every sample of every A-scan, start indices included."""
    starts = scan.starts
    last = max(int(starts.max()), 0) if starts is not None and starts.size else 0
    spacing = scan.samplespacing
    tzero = float(scan.header.tzero)
    return (tzero, tzero + (last + scan.scanlen + 1) * spacing, "tzero")


def compute_interface_times(scan: VEKScan, follow: float) -> npt.NDArray[np.float32]:
    """:meth:`vekbase.Scan.interface_times`."""
    # The crossing of a gate holding the whole A-scan, at the follow level, is
    # the interface crossing: the same first sample, interpolated the same way.
    (times,) = _computed(scan, [_whole_axis(scan)], [("crossing", 0)], follow, follow, None)
    return cast("npt.NDArray[np.float32]", times)


def compute_windows(scan: VEKScan, gates: Sequence[GateLike], follow: float
                    ) -> list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]]:
    """:meth:`vekbase.Scan.gate_windows`."""
    checked, native = native_gates(gates)
    n = len(native)
    # Where each reference lies: the interface crossing (the crossing of a gate
    # holding the whole A-scan at the follow level) and the peaks of the gates
    # others are placed on.
    anchors = sorted({r for _, _, r in native if isinstance(r, int)})
    requests: list[tuple[Any, ...]] = [("crossing", n)] + [("tof", a) for a in anchors]
    found = _computed(scan, native + [_whole_axis(scan)], requests, follow, follow, None)
    interface = found[0].astype(np.float64)
    tof = dict(zip(anchors, (m.astype(np.float64) for m in found[1:])))
    origin = np.zeros(scan.shape)
    # The time on the axis from which each gate's start and end count.
    base: list[npt.NDArray[np.float64]] = []
    peak: dict[int, npt.NDArray[np.float64]] = {}
    for g, (_, _, reference) in enumerate(native):
        if reference == "tzero":
            base.append(origin)
        elif reference == "interface":
            base.append(interface)
        else:
            base.append(peak[cast(int, reference)])
        if g in tof:
            # A tof counts from its gate's reference; on the time axis itself for 'tzero'.
            peak[g] = tof[g] + (0.0 if reference == "tzero" else base[g])
    return [((b + start).astype(np.float32), (b + end).astype(np.float32))
            for b, (start, end, _) in zip(base, native)]


def __dir__() -> list[str]:
    return list(__all__)
