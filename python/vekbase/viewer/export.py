"""Taking views and maps out of the page.

A picture: each figure's toolbar has Bokeh's save tool, which draws the
figure's canvas (frame, axes, title and colour bar, as shown) into a PNG the
browser downloads; its file name says which view and map it is.  The map as
data: the map shown, as the values the page holds (float32, NaN where
undefined), in a format of :mod:`vekbase.exports` (with its quantity, units
and gates where the format keeps them), downloaded by the browser.
"""

from __future__ import annotations

import base64
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt
from bokeh.core.properties import Int, String
from bokeh.model import DataModel
from bokeh.models import Button, CustomJS, Select

from . import data
from .page import Page

__all__ = ["Download", "MapExport", "Shown"]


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

#: The map shown: its values, the file's stem for a name, the map's name, the
#: grid step (µm) and what the map holds.
Shown = tuple[npt.NDArray[np.float32], str, str, float, dict[str, object]]


class MapExport:
    """The format list and the button that exports `shown()` (None while no map is shown)."""

    def __init__(self, page: Page, shown: Callable[[], Optional[Shown]]) -> None:
        self.page = page
        self.shown = shown
        self.format = Select(title="Map as", options=list(data.MAP_FORMATS), value=".npy", name="export_format",
                             width=70)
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
        image, stem, name, resolution, attrs = shown
        form = str(self.format.value)
        content = data.map_file(image, form, name, resolution, attrs)
        filename = f"{stem}-{name}{form}"
        self.download.update(filename=filename, content=base64.b64encode(content).decode("ascii"),
                             serial=self.download.serial + 1)
        size = f"{len(content) / 1e6:.1f} MB" if len(content) >= 1e6 else f"{len(content) / 1e3:.0f} kB"
        self.page.say(f"exported the map shown as {filename} ({size})")
