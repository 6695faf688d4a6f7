"""Notebook display of scans: an HTML table of the header and a small C-scan
picture, encoded as PNG by hand (NumPy and zlib), so no picture library is
imported to show a scan."""

from __future__ import annotations

import base64
import html
import struct
import zlib
from typing import Iterable

import numpy as np
import numpy.typing as npt

__all__ = ["png_bytes", "thumbnail", "table"]

# Colour stops of a perceptually ordered dark-to-bright map (black, purple, red,
# orange, pale yellow), interpolated into 256 entries.
_STOPS = np.array([(0, 0, 4), (40, 11, 84), (101, 21, 110), (159, 42, 99), (212, 72, 66), (245, 125, 21),
                   (250, 193, 39), (252, 255, 164)], dtype=np.float64)
_LUT = np.stack([np.interp(np.linspace(0, 1, 256), np.linspace(0, 1, len(_STOPS)), _STOPS[:, c]) for c in range(3)],
                axis=1).round().astype(np.uint8)

#: Longest side of a thumbnail in image pixels (larger grids are reduced by block maxima).
MAX_PIXELS = 160
#: Longest side on screen in CSS pixels (small grids are enlarged without smoothing).
SCREEN_PIXELS = 240


def png_bytes(rgb: npt.NDArray[np.uint8]) -> bytes:
    """A PNG file of an (h, w, 3) uint8 image: 8-bit RGB, no filtering."""
    h, w, _ = rgb.shape

    def chunk(tag: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    rows = np.zeros((h, 1 + 3 * w), dtype=np.uint8)  # each row starts with filter type 0
    rows[:, 1:] = rgb.reshape(h, 3 * w)
    header = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows.tobytes(), 6))
            + chunk(b"IEND", b""))


def _block_max(image: npt.NDArray[np.float64], axis: int, limit: int) -> npt.NDArray[np.float64]:
    n = image.shape[axis]
    if n <= limit:
        return image
    step = -(-n // limit)  # ceil: at most `limit` blocks
    return np.maximum.reduceat(image, np.arange(0, n, step), axis=axis)


def thumbnail(image: npt.NDArray[np.generic]) -> str:
    """An ``<img>`` element showing a C-scan image, brightest where it is largest."""
    values = np.asarray(image, dtype=np.float64)
    if values.size == 0:
        return ""
    # Block maxima keep small bright defects visible when a large grid is reduced.
    values = _block_max(_block_max(values, 0, MAX_PIXELS), 1, MAX_PIXELS)
    finite = np.isfinite(values)
    low = values[finite].min() if finite.any() else 0.0
    high = values[finite].max() if finite.any() else 0.0
    span = high - low if high > low else 1.0
    levels = np.clip((np.where(finite, values, low) - low) / span * 255.0, 0, 255).astype(np.uint8)
    encoded = base64.b64encode(png_bytes(_LUT[levels])).decode("ascii")
    h, w = levels.shape
    scale = max(1, SCREEN_PIXELS // max(h, w))
    return (f'<img src="data:image/png;base64,{encoded}" width="{w * scale}" height="{h * scale}" '
            f'style="image-rendering: pixelated" alt="C-scan">')


def table(rows: Iterable[tuple[str, object]]) -> str:
    """A two-column HTML table of names and values (escaped)."""
    cells = "".join(f'<tr><th style="text-align:left">{html.escape(name)}</th>'
                    f'<td style="text-align:left">{html.escape(str(value))}</td></tr>' for name, value in rows)
    return f"<table>{cells}</table>"
