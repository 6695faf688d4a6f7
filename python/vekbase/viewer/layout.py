"""Where the views go: every view sized so that the page fits the browser
window without scrolling, from 1400 x 900 up.

The page reports the window's inner size (:class:`Viewport`, at once and on
each resize); :func:`sizes` turns it and the grid's aspect into the size of
each view:

    controls (two rows) and the message line
    [ C-scan ][ B-scan along the line ][ B-scan along the column ] [ label ]
    [ A-scan                      ][ read-out at the cursor       ] [ panel ]

The C-scan keeps square cells: a wide grid gives the B-scans room, a tall
one takes it from them.  The pixels around each frame (axes, title, toolbar,
colour bar) are allowances measured on the page; the browser tests check
that every view lies inside the window at both sizes.
"""

from __future__ import annotations

from dataclasses import dataclass

from bokeh.core.properties import Int
from bokeh.model import DataModel

__all__ = ["Viewport", "Sizes", "sizes", "REPORT_JS", "PANEL_WIDTH"]


class Viewport(DataModel):
    """The browser window's inner size in CSS pixels, as the page reports it."""

    width = Int(0)
    height = Int(0)


# On load and (once the resizing stops) on each resize.
REPORT_JS = """
const report = () => viewport.setv({width: window.innerWidth, height: window.innerHeight});
report();
let pending = null;
window.addEventListener('resize', () => { clearTimeout(pending); pending = setTimeout(report, 150); });
"""

#: The window the page is laid out for until it reports its own (1400 x 900 less a browser's bars).
DEFAULT_VIEWPORT = (1400, 757)
#: Width of the label panel at the right (its widgets and their margins).
PANEL_WIDTH = 262
# Height of the controls above the views (two rows of fields, the file's line and the message).
CONTROLS_HEIGHT = 175
# Pixels around the C-scan's frame (across, down) for its axes, title, toolbar and colour bar.
CSCAN_AROUND = (150, 90)
# A box's margins (5 pixels on each side), for the read-out and the panel.
MARGINS = 10
# The read-out's width at least (its columns' widths and a margin).
READOUT_WIDTH = 510
# Kept free at the right and the bottom: scroll bars must never be needed.
SLACK = (24, 10)
# The C-scan's toolbar at its side needs this height, and takes this width (or height above it).
TOOLBAR_HEIGHT = 200
TOOLBAR_WIDTH = 32
# Shares of the room: the top row's height, and the C-scan's width at most.
TOP_SHARE = 0.6
CSCAN_SHARE = 0.45
# Smallest frame a view is given.
SMALLEST = 80


@dataclass(frozen=True)
class Sizes:
    """Sizes (width, height) in pixels: the C-scan's frame (its cells are
    square), and the whole of each other view (B-scans, A-scan, the read-out's
    box and the label panel)."""

    cscan: tuple[int, int]
    cscan_toolbar: str  #: where the C-scan's toolbar goes: 'right' or 'above'
    bscan: tuple[int, int]
    ascan: tuple[int, int]
    readout: tuple[int, int]
    panel: tuple[int, int]


def sizes(width: int, height: int, nlines: int, cols: int) -> Sizes:
    """The views' sizes in a window `width` x `height` for a grid of `nlines` x `cols` square cells."""
    width, height = max(width, DEFAULT_VIEWPORT[0]), max(height, 600)
    room_w = width - PANEL_WIDTH - SLACK[0]
    room_h = height - CONTROLS_HEIGHT - SLACK[1]
    top = int(room_h * TOP_SHARE)
    bottom = room_h - top

    aspect = nlines / max(cols, 1)
    toolbar = "right"
    around = CSCAN_AROUND
    frame_w, frame_h = _fitted(room_w * CSCAN_SHARE - around[0], top - around[1], aspect)
    if frame_h < TOOLBAR_HEIGHT:  # too short for its toolbar at its side: the toolbar goes above
        toolbar, around = "above", (around[0] - TOOLBAR_WIDTH, around[1] + TOOLBAR_WIDTH)
        frame_w, frame_h = _fitted(room_w * CSCAN_SHARE - around[0], top - around[1], aspect)
    cscan = (frame_w, frame_h)

    bscan = (max((room_w - cscan[0] - around[0]) // 2, SMALLEST), top)
    readout_w = max(room_w // 3, READOUT_WIDTH)
    ascan = (max(room_w - readout_w, SMALLEST), bottom)
    return Sizes(cscan=cscan, cscan_toolbar=toolbar, bscan=bscan, ascan=ascan,
                 readout=(readout_w - MARGINS, bottom - MARGINS), panel=(PANEL_WIDTH, room_h - MARGINS))


def _fitted(width: float, height: float, aspect: float) -> tuple[int, int]:
    """The largest frame of `aspect` (height / width) within width x height, at least a pixel each way."""
    if height / aspect > width:
        height = width * aspect
    else:
        width = height / aspect
    return max(int(width), 1), max(int(height), 1)
