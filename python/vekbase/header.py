"""The acquisition header: grid, sampling, timing and acquisition settings of one
scan, and the ``extra`` metadata stored beside them."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from ._vekbase import VEKHeader

__all__ = ["Header", "FIELDS", "check_extra_keys"]

#: The header's own fields, stored as attributes of the scan file's ``header``
#: group beside the ``extra`` entries.
FIELDS = ("scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality", "resolution", "mode",
          "transducer_in", "transducer_through", "cellid", "downsample_factor")

# Attribute names the scan file reader skips: an extra entry of that name would
# be written and then silently lost when the file is read back.
_DROPPED_ON_READ = ("headerlen", "bytes_p_sample", "version")


def check_extra_keys(extra: Mapping[Any, Any] | None) -> None:
    """Refuse ``extra`` keys that a scan file cannot store beside the fields
    (``ValueError`` naming the key and the field)."""
    if not extra:
        return
    for key in extra:
        if key in FIELDS:
            raise ValueError(f"header extra key {key!r} collides with the header field {key!r} (stored under the "
                             f"same name in scan files): set header.{key} instead, or choose another key")
        if key in _DROPPED_ON_READ:
            raise ValueError(f"header extra key {key!r} is reserved: scan files do not keep it (their reader drops "
                             "it); choose another key")


class Header:
    """Metadata of one acquisition: grid geometry, sampling, timing and settings.

    A header made here is independent; ``scan.header`` returns one that refers
    to the scan's own header, so assigning its fields changes the scan.

    Parameters
    ----------
    nlines : int
        Number of grid lines (rows).
    cols : int
        Number of A-scans per grid line (columns); stored as ``scanspline``.
    scanlen : int
        Samples per A-scan.
    samplerate : float
        Sampling rate in MHz.
    tzero : int
        Time of the first sample in ns.
    resolution : float
        Lateral resolution in um per grid step.
    interpolated, quality : bool
        Acquisition flags (``quality`` True for high quality).
    mode : str
        Acquisition mode, 'echo', 'through' or ''.
    transducer_in, transducer_through, cellid : str
        Descriptions of the transducers and the scanned cell.
    downsample_factor : int
        Factor by which the acquisition was downsampled.
    extra : mapping, optional
        Further metadata: int, float, bool, str, or lists and dicts (kept as
        JSON).  A key that names one of the fields is refused.

    Examples
    --------
    >>> h = Header(nlines=48, cols=64, scanlen=512, samplerate=250.0, tzero=1500, resolution=25.0)
    >>> h.time()[:2]
    array([1500.        , 1504.00782779])
    """

    __slots__ = ("_native",)
    _native: VEKHeader

    def __init__(self, *, nlines: int, cols: int, scanlen: int, samplerate: float, tzero: int = 0,
                 resolution: float = 0.0, interpolated: bool = False, quality: bool = True, mode: str = "",
                 transducer_in: str = "", transducer_through: str = "", cellid: str = "",
                 downsample_factor: int = 1, extra: Mapping[str, Any] | None = None) -> None:
        check_extra_keys(extra)
        self._native = VEKHeader(cols, nlines, scanlen, samplerate, tzero, resolution, interpolated, quality, mode,
                                 transducer_in, transducer_through, cellid, downsample_factor,
                                 dict(extra) if extra is not None else None)

    @classmethod
    def wrap(cls, native: VEKHeader) -> Header:
        """The public face of a native header (no copy: both are the same record)."""
        header = cls.__new__(cls)
        header._native = native
        return header

    @property
    def native(self) -> VEKHeader:
        """The native ``VEKHeader`` this object works on."""
        return self._native

    # --- fields -------------------------------------------------------------------------

    @property
    def nlines(self) -> int:
        """Number of grid lines (rows)."""
        return self._native.nlines

    @nlines.setter
    def nlines(self, value: int) -> None:
        self._native.nlines = value

    @property
    def cols(self) -> int:
        """Number of A-scans per grid line (columns); the same as ``scanspline``."""
        return self._native.scanspline

    @cols.setter
    def cols(self, value: int) -> None:
        self._native.scanspline = value

    @property
    def scanspline(self) -> int:
        """Number of A-scans per grid line (columns), the name scan files use."""
        return self._native.scanspline

    @scanspline.setter
    def scanspline(self, value: int) -> None:
        self._native.scanspline = value

    @property
    def scanlen(self) -> int:
        """Samples per A-scan."""
        return self._native.scanlen

    @scanlen.setter
    def scanlen(self, value: int) -> None:
        self._native.scanlen = value

    @property
    def samplerate(self) -> float:
        """Sampling rate in MHz."""
        return self._native.samplerate

    @samplerate.setter
    def samplerate(self, value: float) -> None:
        self._native.samplerate = value

    @property
    def tzero(self) -> int:
        """Time of the first sample in ns."""
        return self._native.tzero

    @tzero.setter
    def tzero(self, value: int) -> None:
        self._native.tzero = value

    @property
    def resolution(self) -> float:
        """Lateral resolution in um per grid step."""
        return self._native.resolution

    @resolution.setter
    def resolution(self, value: float) -> None:
        self._native.resolution = value

    @property
    def interpolated(self) -> bool:
        """Whether the acquisition was interpolated."""
        return self._native.interpolated

    @interpolated.setter
    def interpolated(self, value: bool) -> None:
        self._native.interpolated = value

    @property
    def quality(self) -> bool:
        """True for high acquisition quality, False for low."""
        return self._native.quality

    @quality.setter
    def quality(self, value: bool) -> None:
        self._native.quality = value

    @property
    def mode(self) -> str:
        """Acquisition mode ('echo', 'through' or '')."""
        return self._native.mode

    @mode.setter
    def mode(self, value: str) -> None:
        self._native.mode = value

    @property
    def transducer_in(self) -> str:
        """Description of the input transducer."""
        return self._native.transducer_in

    @transducer_in.setter
    def transducer_in(self, value: str) -> None:
        self._native.transducer_in = value

    @property
    def transducer_through(self) -> str:
        """Description of the through transducer."""
        return self._native.transducer_through

    @transducer_through.setter
    def transducer_through(self, value: str) -> None:
        self._native.transducer_through = value

    @property
    def cellid(self) -> str:
        """Identifier of the scanned cell."""
        return self._native.cellid

    @cellid.setter
    def cellid(self, value: str) -> None:
        self._native.cellid = value

    @property
    def downsample_factor(self) -> int:
        """Factor by which the acquisition was downsampled."""
        return self._native.downsample_factor

    @downsample_factor.setter
    def downsample_factor(self, value: int) -> None:
        self._native.downsample_factor = value

    @property
    def extra(self) -> dict[str, Any]:
        """Further metadata as a new dict (changing the dict changes nothing;
        assign a whole dict to change the header).  Keys that name a field of
        the header are refused."""
        return cast("dict[str, Any]", self._native.extra)

    @extra.setter
    def extra(self, value: Mapping[str, Any] | None) -> None:
        check_extra_keys(value)
        self._native.extra = dict(value) if value is not None else None

    # --- derived values -------------------------------------------------------------------

    @property
    def shape(self) -> tuple[int, int]:
        """Grid shape ``(nlines, cols)``."""
        return (self._native.nlines, self._native.scanspline)

    @property
    def samplespacing(self) -> float:
        """Time between two samples in ns."""
        return 1000.0 / self._native.samplerate

    def time(self, start: int = 0, end: int = -1) -> npt.NDArray[np.float64]:
        """Time axis in ns for samples ``start`` to ``end`` (exclusive; -1 for
        the full length), running from ``tzero + start / samplerate * 1e3`` to
        ``tzero + end / samplerate * 1e3`` with both ends included."""
        return self._native.time(start, end)

    def to_dict(self) -> dict[str, Any]:
        """Every field and ``extra`` as a JSON-compatible dict."""
        return self._native.to_json()

    def to_json(self) -> str:
        """The header as compact JSON text."""
        return self._native.json_str()

    def copy(self) -> Header:
        """An independent copy."""
        return Header.wrap(self._native.copy())

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Header):
            return self._native == other._native
        if isinstance(other, VEKHeader):
            return self._native == other
        return NotImplemented

    def stable_hash(self) -> int:
        """A 64-bit hash of every field and ``extra`` entry, the same in every
        run and on every machine of the same platform (equal headers hash equally)."""
        return self._native.__hash__()

    def __hash__(self) -> int:
        return self._native.__hash__()

    def __repr__(self) -> str:
        h = self._native
        text = (f"Header(nlines={h.nlines}, cols={h.scanspline}, scanlen={h.scanlen}, samplerate={h.samplerate:g}, "
                f"tzero={h.tzero}, resolution={h.resolution:g}")
        for name in ("mode", "transducer_in", "transducer_through", "cellid"):
            value = getattr(h, name)
            if value:
                text += f", {name}={value!r}"
        if h.downsample_factor != 1:
            text += f", downsample_factor={h.downsample_factor}"
        if h.interpolated:
            text += ", interpolated=True"
        if not h.quality:
            text += ", quality=False"
        extra = h.extra
        if extra:
            text += f", extra={extra!r}"
        return text + ")"


def native_header(header: Header | VEKHeader) -> VEKHeader:
    """The native record behind a public or native header."""
    if isinstance(header, Header):
        return header.native
    if isinstance(header, VEKHeader):
        return header
    raise TypeError(f"expected a Header, not {type(header).__name__}")
