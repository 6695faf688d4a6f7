"""Synthetic acquisitions with known geometry, for tests, demonstrations and benchmarks.

A part is scanned through water: its front surface is tilted and slightly bowed;
under a moulded top layer (sound velocity ``velocity``) lies a bonded interface
whose depth steps once across the grid (the thickness step); under that a
300 µm die gives a weak back-wall echo.  An elliptic patch of the interface is
delaminated: the air gap reflects almost everything, so its echo is stronger
and inverted, and the back wall behind it is silent.

Every echo is the transducer's band-limited pulse (a Gaussian-modulated cosine
at ``frequency``), peaking exactly at its delay; the surface echo is strong
enough that its main lobe clips at full scale (+127) as a real digitiser's does.
Gaussian noise is added and the samples are rounded to int8.

>>> from vekbase import synthetic
>>> acq = synthetic.acquisition(32, 48)
>>> scan = acq.to_scan(labelled=True)   # a vekbase.Scan: 'delamination' where the interface is inverted
>>> scan.shape, acq.truth.interface_ns.shape
((32, 48), (32, 48))
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from .header import Header
    from .scan import Scan

__all__ = ["Acquisition", "Truth", "acquisition", "pulse", "LAYER_UM", "STEP_AT", "DIE_UM", "DIE_VELOCITY",
           "SURFACE_AMPLITUDE", "INTERFACE_AMPLITUDE", "DELAMINATION_AMPLITUDE", "BACKWALL_AMPLITUDE",
           "PULSE_SIGMA_PERIODS", "PULSE_SUPPORT", "DELAMINATION"]

#: The class name of the delaminated patch in :meth:`Acquisition.to_scan`.
DELAMINATION = "delamination"

#: Thickness of the top layer (µm) before and after the step.
LAYER_UM = (400.0, 480.0)
#: Fraction of the grid's width at which the top layer thickens.
STEP_AT = 0.6
#: The die under the interface: thickness (µm) and sound velocity (m/s).
DIE_UM, DIE_VELOCITY = 300.0, 8400.0
#: Echo amplitudes before clipping (full scale is 127).
SURFACE_AMPLITUDE = 190.0
INTERFACE_AMPLITUDE, DELAMINATION_AMPLITUDE = 60.0, -100.0
BACKWALL_AMPLITUDE = 30.0
#: Envelope width of the pulse in periods of the carrier: short enough that the
#: lobes beside a clipped main lobe stay below full scale.
PULSE_SIGMA_PERIODS = 0.45
#: The pulse is computed out to this many envelope widths (beyond: below 1e-3).
PULSE_SUPPORT = 4.0


@dataclass(frozen=True)
class Truth:
    """What the acquisition was made from; maps are (nlines, cols)."""

    surface_ns: np.ndarray  #: peak time of the front-surface echo on the scan's time axis (float64)
    interface_ns: np.ndarray  #: peak time of the interface echo (float64)
    backwall_ns: np.ndarray  #: peak time of the die's back-wall echo, NaN under the delamination
    delaminated: np.ndarray  #: bool: the interface echo is inverted here
    thickness_um: np.ndarray  #: top layer, from the front surface to the interface (float64)
    velocity: float  #: sound velocity of the top layer in m/s
    frequency: float  #: pulse centre frequency in MHz


@dataclass(frozen=True)
class Acquisition:
    """An int8 signal matrix, the header fields to describe it and the ground truth."""

    data: np.ndarray  #: (nlines * cols, scanlen) int8; row = line * cols + col
    #: keyword arguments of the compiled module's ``VEKHeader`` (scanspline,
    #: nlines, scanlen, samplerate, tzero, resolution); :meth:`to_header` gives
    #: the public :class:`vekbase.Header`
    header: dict
    truth: Truth

    def to_header(self) -> Header:
        """The acquisition's header as a :class:`vekbase.Header`."""
        from .header import Header

        h = self.header
        return Header(nlines=h["nlines"], cols=h["scanspline"], scanlen=h["scanlen"], samplerate=h["samplerate"],
                      tzero=h["tzero"], resolution=h["resolution"])

    def to_scan(self, labelled: bool = False) -> Scan:
        """The acquisition as a :class:`vekbase.Scan` (its samples copied); with
        ``labelled``, every A-scan labelled 'healthy' (0) or, where the
        interface is delaminated, ``'delamination'`` (1)."""
        from .labels import Labels
        from .scan import Scan

        labels = Labels(self.truth.delaminated.astype(np.int8), ["healthy", DELAMINATION]) if labelled else None
        return Scan.from_array(self.data, self.to_header(), labels)


def pulse(t_ns: np.ndarray, frequency: float) -> np.ndarray:
    """The transducer's pulse at times ``t_ns`` from its peak: unit height at 0."""
    period = 1000.0 / frequency
    sigma = PULSE_SIGMA_PERIODS * period
    return np.exp(-0.5 * (t_ns / sigma) ** 2) * np.cos(2.0 * np.pi * t_ns / period)


def acquisition(nlines: int = 64, cols: int = 64, scanlen: int = 512, *, samplerate: float = 250.0,
                frequency: float = 25.0, tzero: int = 1000, velocity: float = 3000.0, noise: float = 2.0,
                resolution: float = 50.0, seed: int = 0) -> Acquisition:
    """A synthetic acquisition of ``nlines`` x ``cols`` A-scans of ``scanlen`` samples.

    Parameters
    ----------
    nlines, cols, scanlen : int
        Grid and samples per A-scan.  The echoes lie between about 200 and 1,000
        ns after ``tzero``; at the default 250 MHz, 256 samples hold them all.
    samplerate : float
        MHz.
    frequency : float
        Pulse centre frequency in MHz.
    tzero : int
        Time origin of the scan in ns (the time of sample 0).
    velocity : float
        Sound velocity of the top layer in m/s.
    noise : float
        Standard deviation of the added noise, in int8 steps.
    resolution : float
        Grid step in µm (header only).
    seed : int
        Seed of the noise.
    """
    if nlines < 1 or cols < 1 or scanlen < 1:
        raise ValueError("synthetic.acquisition: nlines, cols and scanlen must be at least 1")
    if not (samplerate > 0 and frequency > 0 and velocity > 0 and noise >= 0):
        raise ValueError("synthetic.acquisition: samplerate, frequency and velocity must be positive, noise >= 0")
    v, u = np.meshgrid(np.linspace(0.0, 1.0, nlines), np.linspace(0.0, 1.0, cols), indexing="ij")

    # Tilted (both ways) and slightly bowed front surface.
    surface = tzero + 200.0 + 250.0 * u + 120.0 * v + 60.0 * ((u - 0.5) ** 2 + (v - 0.5) ** 2)
    thickness = np.where(u >= STEP_AT, LAYER_UM[1], LAYER_UM[0])
    # Two ways through the layer: 2 h / c, with h in µm and c in m/s, is 2e3 h / c ns.
    interface = surface + 2e3 * thickness / velocity
    delaminated = ((u - 0.3) / 0.18) ** 2 + ((v - 0.4) / 0.22) ** 2 <= 1.0
    backwall = np.where(delaminated, np.nan, interface + 2e3 * DIE_UM / DIE_VELOCITY)

    surface_amp = SURFACE_AMPLITUDE * (1.0 - 0.1 * u)
    interface_amp = np.where(delaminated, DELAMINATION_AMPLITUDE, INTERFACE_AMPLITUDE)
    backwall_amp = np.where(delaminated, 0.0, BACKWALL_AMPLITUDE)

    rng = np.random.default_rng(seed)
    n = nlines * cols
    dt = 1000.0 / samplerate
    half = int(np.ceil(PULSE_SUPPORT * PULSE_SIGMA_PERIODS * 1000.0 / frequency / dt)) + 1
    offsets = np.arange(-half, half + 1)
    # Echoes are added into a matrix padded on both sides, so that a pulse cut by
    # either end of the record needs no special case.
    pad = 2 * half + 1
    width = scanlen + 2 * pad
    x = rng.standard_normal((n, width), dtype=np.float32)
    x *= np.float32(noise)
    rows = np.arange(n)[:, None]
    for delay, amp in ((surface, surface_amp), (interface, interface_amp), (backwall, backwall_amp)):
        at = np.nan_to_num((delay.ravel() - tzero) / dt)  # in samples from sample 0 (amplitude 0 where NaN)
        k = np.rint(at).astype(np.int64)[:, None] + offsets
        # Only a pulse lying wholly outside the record is clipped, into the padding.
        k = np.clip(k + pad, 0, width - 1)
        wave = amp.ravel()[:, None] * pulse((k - pad - at[:, None]) * dt, frequency)
        # Indices inside the record are distinct within a row, so each is added once.
        x[rows, k] += wave.astype(np.float32)
    x = x[:, pad:pad + scanlen]
    data = np.clip(np.rint(x), -128, 127).astype(np.int8)

    header = dict(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=float(samplerate), tzero=int(tzero),
                  resolution=float(resolution))
    truth = Truth(surface_ns=surface, interface_ns=interface, backwall_ns=backwall, delaminated=delaminated,
                  thickness_um=thickness, velocity=float(velocity), frequency=float(frequency))
    return Acquisition(data=data, header=header, truth=truth)


def __dir__() -> list[str]:
    return list(__all__)
