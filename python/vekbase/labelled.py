"""Scans and maps outside the library: their coordinates in mm and ns, the
header as attributes, class names as attributes, and the names of maps.

Every export (xarray, Zarr, NetCDF, TIFF) takes its coordinates and attributes
from here, so a scan reads the same wherever it goes:

- a grid point ``(line, col)`` lies at the centre of its cell, ``y = (line +
  0.5) * resolution / 1000`` and ``x = (col + 0.5) * resolution / 1000`` mm,
  as the viewer and ``vekbase cscan`` draw it (cell edges at whole multiples
  of the grid step); without a resolution (0) the coordinates count grid steps
  the same way, ``line + 0.5``;
- sample ``k`` of a signal lies at ``tzero + (start + k) * 1000 / samplerate``
  ns on the sample clock, ``start`` its start index where above 0 (the ``t``
  coordinate is the clock of a signal without one: ``start = 0``);
- the header's fields and ``extra`` entries are attributes, flags as the
  integers 0 and 1 and lists or dicts as JSON text, as the scan file stores
  them (so NetCDF, which has no booleans, takes them too).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._vekbase import VEKHeader
from .header import Header, check_extra_keys, native_header, sample_times

if TYPE_CHECKING:
    from .gates import GateMaps, MapKey

__all__ = ["grid_axis", "grid_units", "sample_clock", "grid_coordinates", "scan_coordinates", "starts_attributes", "header_attributes", "header_from_attributes",
           "class_attributes", "class_names", "map_name", "map_attributes", "SIGNAL_ATTRIBUTES", "UNLABELED", "HEADER_FIELDS"]

#: The label value of an unlabeled signal.
UNLABELED = -1

#: Attributes of a scan's signals.
SIGNAL_ATTRIBUTES = {"units": "counts", "long_name": "A-scan samples"}

#: The header's fields, in the order the scan file writes them.
HEADER_FIELDS = ("scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality", "resolution",
                 "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor")
_FLAGS = ("interpolated", "quality")


def grid_units(resolution: float) -> str:
    """The unit of the grid coordinates: 'mm', or 'grid steps' without a resolution."""
    return "mm" if resolution > 0 else "grid steps"


def grid_axis(n: int, resolution: float) -> npt.NDArray[np.float64]:
    """The centres of ``n`` grid cells along one axis, in mm for a ``resolution``
    in um per grid step (in grid steps when it is 0)."""
    step = resolution / 1000.0 if resolution > 0 else 1.0
    return (np.arange(n, dtype=np.float64) + 0.5) * step


def sample_clock(header: Header | VEKHeader, start: int = 0) -> npt.NDArray[np.float64]:
    """The time in ns of every sample of a signal with start index ``start``:
    ``tzero + (start + k) * 1000 / samplerate`` for sample ``k``."""
    h = native_header(header)
    return sample_times(h, max(int(start), 0), h.scanlen)


def grid_coordinates(nlines: int, cols: int, resolution: float
                     ) -> dict[str, tuple[str, npt.NDArray[np.float64], dict[str, str]]]:
    """The coordinates ``y`` and ``x`` of a grid, each as ``(dimension,
    values, attributes)``."""
    units = grid_units(resolution)
    return {"y": ("y", grid_axis(nlines, resolution), {"units": units, "long_name": "grid line centre"}),
            "x": ("x", grid_axis(cols, resolution), {"units": units, "long_name": "grid column centre"})}


def scan_coordinates(header: Header | VEKHeader) -> dict[str, tuple[str, npt.NDArray[np.float64], dict[str, str]]]:
    """The coordinates ``y``, ``x`` (grid) and ``t`` (the sample clock) of a scan."""
    h = native_header(header)
    return {**grid_coordinates(h.nlines, h.scanspline, h.resolution),
            "t": ("t", sample_clock(h), {"units": "ns", "long_name": "sample clock"})}


def starts_attributes() -> dict[str, str]:
    """Attributes of a start-index variable, saying how it moves the sample clock."""
    return {"units": "samples", "long_name": "start index",
            "description": "sample k of the A-scan lies at t[k] + max(starts, 0) * 1000 / samplerate ns; "
                           "-1: unaligned"}


def header_attributes(header: Header | VEKHeader) -> dict[str, Any]:
    """The header's fields and ``extra`` entries as plain attributes (numbers
    and texts only), fields first."""
    attrs = Header.wrap(native_header(header)).to_dict()
    ordered = {name: attrs.pop(name) for name in HEADER_FIELDS}
    for flag in _FLAGS:
        ordered[flag] = int(ordered[flag])
    for key, value in attrs.items():
        ordered[key] = int(value) if isinstance(value, bool) else value
    return ordered


def header_from_attributes(attrs: Mapping[str, Any]) -> Header:
    """The header that :func:`header_attributes` describes; attributes besides
    the fields are its ``extra`` entries.

    Raises
    ------
    ValueError
        When a field is missing (the attributes are not a scan's).
    """
    missing = [name for name in HEADER_FIELDS if name not in attrs]
    if missing:
        raise ValueError(f"not the attributes of a scan header: {', '.join(missing)} missing")
    a = {k: _plain(v) for k, v in attrs.items()}
    extra = {k: v for k, v in a.items() if k not in HEADER_FIELDS}
    # As a file's header is read: what was stored comes back, a resolution of 0
    # (unknown, as other programs' files hold it) included.
    check_extra_keys(extra)
    return Header.wrap(VEKHeader(int(a["scanspline"]), int(a["nlines"]), int(a["scanlen"]), float(a["samplerate"]),
                                 int(a["tzero"]), float(a["resolution"]), bool(a["interpolated"]),
                                 bool(a["quality"]), str(a["mode"]), str(a["transducer_in"]),
                                 str(a["transducer_through"]), str(a["cellid"]), int(a["downsample_factor"]),
                                 extra))


def _plain(value: Any) -> Any:
    """A NumPy scalar read back from a file as the Python number it was."""
    return value.item() if isinstance(value, np.generic) else value


def class_attributes(names: Sequence[str]) -> dict[str, Any]:
    """Attributes of a label variable: the class names by value, and the same
    as the CF conventions' ``flag_values`` and ``flag_meanings`` (unlabeled
    included, spaces in names replaced by underscores)."""
    names = list(names)
    return {"long_name": "class label", "class_names": names, "unlabeled": UNLABELED,
            "flag_values": np.arange(UNLABELED, len(names), dtype=np.int8),
            "flag_meanings": " ".join(["unlabeled"] + [n.replace(" ", "_") or "_" for n in names])}


def class_names(attrs: Mapping[str, Any]) -> list[str]:
    """The class names of a label variable's attributes (none when absent)."""
    names = attrs.get("class_names", [])
    if isinstance(names, str):  # one name read back from NetCDF as a plain text
        names = [names]
    return [str(n) for n in np.asarray(names, dtype=object).ravel()]


def map_name(key: Sequence[Any]) -> str:
    """A variable name for a map key: ``('tof', 'bond')`` is 'tof_bond',
    ``('thickness', 0, 1)`` is 'thickness_0_1'."""
    return "_".join(str(part) for part in key)


def map_attributes(maps: GateMaps, key: MapKey) -> dict[str, Any]:
    """What one map of a :class:`vekbase.GateMaps` holds, as attributes: its
    quantity and units, its gates (by name or index) and their windows in words."""
    from .gates import UNITS

    quantity = str(key[0])
    return {"quantity": quantity, "units": UNITS[quantity], "gates": [str(g) for g in key[1:]],
            "gate_windows": [g.describe() for g in maps.gates_of(key)]}


def __dir__() -> list[str]:
    return list(__all__)
