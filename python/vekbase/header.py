"""The acquisition header: grid, sampling, timing and acquisition settings of one
scan, and the ``extra`` metadata stored beside them."""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from . import _arguments as arg
from ._vekbase import VEKHeader

__all__ = ["Header", "FIELDS", "check_extra_keys", "check_header", "sample_times"]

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


def _count(what: str) -> Callable[[str, object], int]:
    return lambda name, v: arg.integer(v, name, what, minimum=1)


def _rate(what: str) -> Callable[[str, object], float]:
    return lambda name, v: arg.finite(v, name, what, positive=True)


def _texts(name: str, v: object) -> str:
    return arg.text(v, name)


# What each field takes, checked where a header is built or changed in this
# layer: a header that cannot describe an acquisition (no grid, no samples, no
# sampling rate) would be written to disk and fail only where it is used.
_CHECKS: dict[str, Callable[[str, object], Any]] = {
    "nlines": _count("the number of grid lines"),
    "scanspline": _count("the number of A-scans per grid line"),
    "scanlen": _count("the number of samples per A-scan"),
    "samplerate": _rate("the sampling rate in MHz"),
    "tzero": lambda name, v: arg.integer(v, name, "the time of sample 0 in ns"),
    "resolution": _rate("the grid step in um"),
    "interpolated": lambda name, v: arg.flag(v, name),
    "quality": lambda name, v: arg.flag(v, name),
    "mode": _texts, "transducer_in": _texts, "transducer_through": _texts, "cellid": _texts,
    "downsample_factor": lambda name, v: arg.integer(v, name, "the factor of earlier downsampling", minimum=1),
}


def _check(field: str, value: object, name: str | None = None) -> Any:
    return _CHECKS[field](f"Header {name or field}", value)


def check_header(header: VEKHeader, who: str) -> None:
    """Refuse a native header that cannot describe an acquisition (no grid, no
    samples, a sampling rate that is not a positive number), naming the field
    and its value.  A resolution of 0 passes: it is how files of other
    programs say that the grid step is not known (a header made with
    :class:`Header` always states one)."""
    for field, name in (("nlines", "nlines"), ("scanspline", "cols"), ("scanlen", "scanlen"),
                        ("samplerate", "samplerate"), ("downsample_factor", "downsample_factor")):
        try:
            _check(field, getattr(header, field), name)
        except ValueError as e:
            raise ValueError(f"{who}: {e}") from None
    resolution = header.resolution
    if not (math.isfinite(resolution) and resolution >= 0):
        raise ValueError(f"{who}: Header resolution must be a finite number of 0 (not known) or above (the grid "
                         f"step in um), not {resolution!r}")


def sample_times(header: VEKHeader, start: int, count: int) -> npt.NDArray[np.float64]:
    """The times in ns of samples ``start`` to ``start + count - 1`` on the
    sample clock, ``tzero + k * 1000 / samplerate`` for sample k."""
    rate = header.samplerate
    if not (math.isfinite(rate) and rate > 0):
        raise ValueError(f"the header's samplerate is {rate!r} MHz: samples have no times without a positive "
                         "sampling rate")
    k = np.arange(start, start + max(count, 0), dtype=np.float64)
    times: npt.NDArray[np.float64] = header.tzero + k * (1000.0 / rate)
    return times


class Header:
    """Metadata of one acquisition: grid geometry, sampling, timing and settings.

    A header made here is independent; ``scan.header`` returns one that refers
    to the scan's own header, so assigning its fields changes the scan.

    Parameters
    ----------
    nlines : int
        Number of grid lines (rows), at least 1.
    cols : int
        Number of A-scans per grid line (columns), at least 1; stored as
        ``scanspline``.
    scanlen : int
        Samples per A-scan, at least 1.
    samplerate : float
        Sampling rate in MHz, a finite number above 0.
    tzero : int
        Time of the first sample in ns.
    resolution : float
        Lateral resolution in um per grid step, a finite number above 0.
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

    Raises
    ------
    TypeError
        For a field of the wrong type (the message names it).
    ValueError
        For a grid extent or ``scanlen`` below 1, a ``samplerate`` or
        ``resolution`` that is not a finite number above 0, or a
        ``downsample_factor`` below 1 (the message names the field and value).
        Setting a field checks it the same way.

    Examples
    --------
    >>> h = Header(nlines=48, cols=64, scanlen=512, samplerate=250.0, tzero=1500, resolution=25.0)
    >>> h.time()[:3]
    array([1500., 1504., 1508.])
    """

    __slots__ = ("_native",)
    _native: VEKHeader

    def __init__(self, *, nlines: int, cols: int, scanlen: int, samplerate: float, resolution: float,
                 tzero: int = 0, interpolated: bool = False, quality: bool = True, mode: str = "",
                 transducer_in: str = "", transducer_through: str = "", cellid: str = "",
                 downsample_factor: int = 1, extra: Mapping[str, Any] | None = None) -> None:
        values = dict(scanspline=_check("scanspline", cols, "cols"), nlines=_check("nlines", nlines),
                      scanlen=_check("scanlen", scanlen), samplerate=_check("samplerate", samplerate),
                      tzero=_check("tzero", tzero), resolution=_check("resolution", resolution),
                      interpolated=_check("interpolated", interpolated), quality=_check("quality", quality),
                      mode=_check("mode", mode), transducer_in=_check("transducer_in", transducer_in),
                      transducer_through=_check("transducer_through", transducer_through),
                      cellid=_check("cellid", cellid), downsample_factor=_check("downsample_factor",
                                                                                 downsample_factor))
        if extra is not None and not isinstance(extra, Mapping):
            raise TypeError(f"Header extra is a mapping of names to values, not {arg.describe(extra)}")
        check_extra_keys(extra)
        self._native = VEKHeader(**values, extra=dict(extra) if extra is not None else None)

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
        self._native.nlines = _check("nlines", value)

    @property
    def cols(self) -> int:
        """Number of A-scans per grid line (columns); the same as ``scanspline``."""
        return self._native.scanspline

    @cols.setter
    def cols(self, value: int) -> None:
        self._native.scanspline = _check("scanspline", value, "cols")

    @property
    def scanspline(self) -> int:
        """Number of A-scans per grid line (columns), the name scan files use."""
        return self._native.scanspline

    @scanspline.setter
    def scanspline(self, value: int) -> None:
        self._native.scanspline = _check("scanspline", value)

    @property
    def scanlen(self) -> int:
        """Samples per A-scan."""
        return self._native.scanlen

    @scanlen.setter
    def scanlen(self, value: int) -> None:
        self._native.scanlen = _check("scanlen", value)

    @property
    def samplerate(self) -> float:
        """Sampling rate in MHz."""
        return self._native.samplerate

    @samplerate.setter
    def samplerate(self, value: float) -> None:
        self._native.samplerate = _check("samplerate", value)

    @property
    def tzero(self) -> int:
        """Time of the first sample in ns."""
        return self._native.tzero

    @tzero.setter
    def tzero(self, value: int) -> None:
        self._native.tzero = _check("tzero", value)

    @property
    def resolution(self) -> float:
        """Lateral resolution in um per grid step."""
        return self._native.resolution

    @resolution.setter
    def resolution(self, value: float) -> None:
        self._native.resolution = _check("resolution", value)

    @property
    def interpolated(self) -> bool:
        """Whether the acquisition was interpolated."""
        return self._native.interpolated

    @interpolated.setter
    def interpolated(self, value: bool) -> None:
        self._native.interpolated = _check("interpolated", value)

    @property
    def quality(self) -> bool:
        """True for high acquisition quality, False for low."""
        return self._native.quality

    @quality.setter
    def quality(self, value: bool) -> None:
        self._native.quality = _check("quality", value)

    @property
    def mode(self) -> str:
        """Acquisition mode ('echo', 'through' or '')."""
        return self._native.mode

    @mode.setter
    def mode(self, value: str) -> None:
        self._native.mode = _check("mode", value)

    @property
    def transducer_in(self) -> str:
        """Description of the input transducer."""
        return self._native.transducer_in

    @transducer_in.setter
    def transducer_in(self, value: str) -> None:
        self._native.transducer_in = _check("transducer_in", value)

    @property
    def transducer_through(self) -> str:
        """Description of the through transducer."""
        return self._native.transducer_through

    @transducer_through.setter
    def transducer_through(self, value: str) -> None:
        self._native.transducer_through = _check("transducer_through", value)

    @property
    def cellid(self) -> str:
        """Identifier of the scanned cell."""
        return self._native.cellid

    @cellid.setter
    def cellid(self, value: str) -> None:
        self._native.cellid = _check("cellid", value)

    @property
    def downsample_factor(self) -> int:
        """Factor by which the acquisition was downsampled."""
        return self._native.downsample_factor

    @downsample_factor.setter
    def downsample_factor(self, value: int) -> None:
        self._native.downsample_factor = _check("downsample_factor", value)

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
        """Time between two samples in ns (``1000 / samplerate``)."""
        rate = self._native.samplerate
        if not (math.isfinite(rate) and rate > 0):
            raise ValueError(f"the header's samplerate is {rate!r} MHz: samples have no spacing without a "
                             "positive sampling rate")
        return 1000.0 / rate

    def time(self, start: int = 0, end: int = -1) -> npt.NDArray[np.float64]:
        """The times in ns of samples ``start`` to ``end - 1`` (``end`` -1, or
        any ``end`` below ``start``: to the last sample), on the sample clock:
        sample k lies at ``tzero + k * 1000 / samplerate``, the times gates,
        windows and :meth:`vekbase.Scan.time_window` count in.

        (The compiled module's ``VEKHeader.time`` spreads ``end - start``
        points evenly from the time of ``start`` to the time of ``end``, both
        included, which is not the sample clock.)
        """
        first = arg.integer(start, "time() start", "a sample index")
        last = arg.integer(end, "time() end", "a sample index")
        if last < first:
            last = self._native.scanlen
        return sample_times(self._native, first, last - first)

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


def __dir__() -> list[str]:
    return list(__all__)
