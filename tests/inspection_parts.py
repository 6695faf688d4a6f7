"""Synthetic parts with known defects for the inspection tests: shapes in mm on
a 4 x 3 mm part (an ellipse, a rectangle, a ring, small voids, and an ellipse
straddling the boundary between two regions), their exact areas and extents,
and the amplitude map an acoustic microscope would record at any grid step
(each defect's contrast blurred by a Gaussian beam), as a map or as a scan of
A-scans whose echo has that amplitude."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy import ndimage

from vekbase import Header, Scan, synthetic

WIDTH_MM, HEIGHT_MM = 4.0, 3.0
BACKGROUND, PEAK = 40.0, 110.0
#: The beam's Gaussian width in grid steps (scanned at about the beam's width):
#: the amplitude map's edges are blurred by it.
BEAM_STEPS = 0.5
#: The two regions the straddling ellipse crosses from one into the other.
SPLIT_X = 2.0


@dataclass(frozen=True)
class Shape:
    kind: str
    x: float
    y: float
    a: float  # semi-axis along x, or outer radius, or half width
    b: float  # semi-axis along y, or inner radius, or half height

    def inside(self, x, y):
        dx, dy = x - self.x, y - self.y
        if self.kind == "ellipse":
            return (dx / self.a) ** 2 + (dy / self.b) ** 2 <= 1.0
        if self.kind == "ring":
            r2 = dx ** 2 + dy ** 2
            return (r2 <= self.a ** 2) & (r2 >= self.b ** 2)
        return (np.abs(dx) <= self.a) & (np.abs(dy) <= self.b)

    @property
    def area(self):
        if self.kind == "ellipse":
            return math.pi * self.a * self.b
        if self.kind == "ring":
            return math.pi * (self.a ** 2 - self.b ** 2)
        return 4.0 * self.a * self.b

    @property
    def perimeter(self):
        if self.kind == "ellipse":  # Ramanujan's
            a, b = self.a, self.b
            return math.pi * (3 * (a + b) - math.sqrt((3 * a + b) * (a + 3 * b)))
        if self.kind == "ring":
            return 2 * math.pi * (self.a + self.b)
        return 4.0 * (self.a + self.b)

    @property
    def extent(self):
        """Width along x and height along y."""
        return (2 * self.a, 2 * self.b) if self.kind != "ring" else (2 * self.a, 2 * self.a)

    def area_left_of(self, x):
        """Area of the part of an ellipse left of the vertical line at x."""
        t = min(max((x - self.x) / self.a, -1.0), 1.0)
        return self.a * self.b * (t * math.sqrt(1 - t * t) + math.asin(t) + math.pi / 2)


VOIDS = [Shape("ellipse", 0.3 + 0.3 * k, 2.65, r, r) for k, r in enumerate([0.08, 0.1, 0.12, 0.09, 0.11, 0.1])]
SHAPES = [Shape("ellipse", 0.9, 0.8, 0.6, 0.4), Shape("rectangle", 3.2, 0.6, 0.45, 0.3),
          Shape("ring", 3.35, 1.95, 0.4, 0.2), *VOIDS, Shape("ellipse", SPLIT_X + 0.1, 1.75, 0.5, 0.3)]
STRADDLING = SHAPES[-1]


def grid_shape(step_mm):
    return round(HEIGHT_MM / step_mm), round(WIDTH_MM / step_mm)


def amplitude_map(step_mm, shapes=SHAPES, supersample=9):
    """The amplitude of each cell: the background, and over each defect the peak,
    blurred by the beam; computed on a grid `supersample` times finer (a
    sample at each cell's centre) and sampled at the centres."""
    nlines, cols = grid_shape(step_mm)
    fine = step_mm / supersample
    x = (np.arange(cols * supersample) + 0.5) * fine
    y = (np.arange(nlines * supersample) + 0.5) * fine
    xx, yy = np.meshgrid(x, y)
    defect = np.zeros(xx.shape)
    for s in shapes:
        defect[s.inside(xx, yy)] = 1.0
    blurred = ndimage.gaussian_filter(defect, BEAM_STEPS * supersample, mode="constant")
    centre = supersample // 2
    return BACKGROUND + (PEAK - BACKGROUND) * blurred[centre::supersample, centre::supersample]


def scan_of(amplitude, step_mm, inverted=None, frequency=None):
    """A scan whose A-scans each hold one echo (the synthetic transducer's pulse)
    of the map's amplitude at 600 ns, inverted where `inverted` holds; the pulse
    at `frequency` MHz (a map, or the transducer's 25 MHz)."""
    nlines, cols = amplitude.shape
    samplerate, scanlen = 250.0, 256
    t = np.arange(scanlen) * 1000.0 / samplerate - 600.0
    f = np.full(amplitude.shape, 25.0) if frequency is None else np.broadcast_to(frequency, amplitude.shape)
    sign = np.where(inverted, -1.0, 1.0) if inverted is not None else 1.0
    echo = (amplitude * sign).reshape(-1, 1) * synthetic.pulse(t[None, :], f.reshape(-1, 1))
    data = np.clip(np.rint(echo), -128, 127).astype(np.int8)
    header = Header(nlines=nlines, cols=cols, scanlen=scanlen, samplerate=samplerate, tzero=0,
                    resolution=step_mm * 1000.0)
    return Scan.from_array(data, header)
