"""Taking views and maps out of the page.

A picture: each figure's toolbar has Bokeh's save tool, which draws the
figure's canvas (frame, axes, title and colour bar, as shown) into a PNG the
browser downloads; its file name says which view and map it is.  The map as
data: the map shown, as the values the page holds (float32, NaN where
undefined), written here in the format chosen and downloaded by the browser.
"""

from __future__ import annotations

import base64
import io
import os
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.core.properties import Int, String
from bokeh.model import DataModel
from bokeh.models import Button, CustomJS, Select

from .page import Page

__all__ = ["Download", "MapExport", "FORMATS", "map_bytes"]

#: The formats of a map's data: NumPy's own, and text a spreadsheet reads (one row per grid line).
FORMATS = (("npy", ".npy"), ("csv", ".csv"))


class Download(DataModel):
    """A file for the browser to download: its name and its bytes (base64)."""

    filename = String("")
    content = String("")
    serial = Int(0)


DOWNLOAD_JS = """
const bytes = Uint8Array.from(atob(download.content), (c) => c.charCodeAt(0));
const link = document.createElement('a');
link.href = URL.createObjectURL(new Blob([bytes], {type: 'application/octet-stream'}));
link.download = download.filename;
document.body.appendChild(link);
link.click();
link.remove();
setTimeout(() => URL.revokeObjectURL(link.href), 60000);
"""


def map_bytes(image: npt.NDArray[np.float32], form: str) -> bytes:
    """`image` (nlines, cols) as a .npy file or as CSV text (one line per grid
    line, NaN written 'nan', each value as float32 prints it exactly)."""
    buffer = io.BytesIO()
    if form == "npy":
        np.save(buffer, np.asarray(image, dtype=np.float32))
    elif form == "csv":
        np.savetxt(buffer, np.asarray(image, dtype=np.float32), fmt="%.9g", delimiter=",")
    else:
        raise ValueError(f"a map is exported as {' or '.join(f for f, _ in FORMATS)}, not {form!r}")
    return buffer.getvalue()


class MapExport:
    """The format list and the button that exports `shown()`: the map on
    the page and a name for its file (None while there is none)."""

    def __init__(self, page: Page, shown: Callable[[], Optional[tuple[npt.NDArray[np.float32], str]]]) -> None:
        self.page = page
        self.shown = shown
        self.format = Select(title="Map as", options=list(FORMATS), value="npy", name="export_format", width=70)
        self.button = Button(label="Export map", name="export_map", width=90, align="end")
        self.download = Download(name="download")
        page.doc.add_root(self.download)
        self.download.js_on_change("serial", CustomJS(args=dict(download=self.download), code=DOWNLOAD_JS))
        self.button.on_click(page.guarded(self._on_export))
        self.controls = [self.format, self.button]

    def _on_export(self) -> None:
        shown = self.shown()
        if shown is None:
            raise ValueError("no map is shown yet")
        image, stem = shown
        form = str(self.format.value)
        content = map_bytes(image, form)
        name = f"{os.path.basename(stem)}.{form}"
        self.download.update(filename=name, content=base64.b64encode(content).decode("ascii"),
                             serial=self.download.serial + 1)
        self.page.say(f"exported the map shown as {name} ({len(content) / 1e6:.1f} MB)")
